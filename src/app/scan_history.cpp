// The Save_History work of the "Quenlith translation" thread: the translations of the other two
// segmentations that the translation cache already holds are added to the capture, the capture is stored in
// one transaction (updating the entry this Reader result was saved as, unless it changed meanwhile), History is
// trimmed, and one History_Saved event answers, carrying either the stored entry or the error.
#include <array>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/document_translation.h"
#include "app/scan_controller.h"
#include "domain/base/thread.h"
#include "storage/history_translation.h"
#include "storage/speech_cache.h"
#include "storage/translation_cache.h"

namespace {

bool has_translation(const History_Translation& translation) {
    for (const Stored_History_Segment& segment : translation.segments)
        if (!segment.translated_text.empty()) return true;
    return false;
}

}  // namespace

std::string cached_history_translation(Repository* repository, Scan_History_Work* work) {
    History_Entry& entry = work->entry;
    constexpr std::array<Text_Segmentation, 3> order = {Text_Segmentation::Sentence, Text_Segmentation::Newline,
                                                        Text_Segmentation::Whole_Text};
    for (Text_Segmentation segmentation : order) {
        if (segmentation == entry.text_segmentation) continue;
        History_Translation& slot = entry.translations[static_cast<size_t>(segmentation)];
        if (has_translation(slot) || !work->cache_namespace || !repository) continue;
        Document document = text_document(entry.source_text, static_cast<int64_t>(work->serial), segmentation);
        std::vector<Translation_Cache_Query> queries;
        queries.reserve(document.units.size());
        for (const Translation_Unit& unit : document.units)
            queries.push_back(whole_text_translation_input(unit, work->settings, segmentation, *work->cache_namespace));
        std::vector<Translation_Cache_Result> cached;
        std::string error = get_cached_translations(repository, queries, unix_time_ms(), &cached);
        if (!error.empty()) {
            free_document(document);
            return "Could not read the translation cache: " + error;
        }
        bool language_set = false;
        for (size_t i = 0; i < cached.size() && i < document.units.size(); ++i) {
            if (!cached[i].found) continue;
            Translation_Result hit;
            hit.text = std::move(cached[i].translated_text);
            hit.source_language = std::move(cached[i].source_language);
            hit.score = 1.0f;
            apply_translation(document, document.units[i], hit, &language_set);
        }
        free_translation_cache_results(&cached);
        // Only a segmentation the cache holds whole is stored: a partial one would show as translated.
        free_history_translation(&slot);
        slot = history_translation_from_document(document, false);
        free_document(document);
    }
    return {};
}

void run_history_work(Scan_Controller* controller, Scan_Request* request) {
    Repository* repository = controller->app->repository;
    Scan_History_Work& work = request->history;
    Scan_Event event;
    event.kind = Scan_Event_Kind::History_Saved;
    event.serial = work.serial;

    std::string error = repository ? cached_history_translation(repository, &work)
                                   : std::string("database is not open or capture is nil");
    if (error.empty()) {
        History_Capture capture;
        capture.entry = std::move(work.entry);
        work.entry = History_Entry{};
        capture.entry.id = work.existing_id;
        capture.expected_revision = work.existing_revision;
        capture.source_speech_key =
            speech_cache_key(work.spoken_text, work.spoken_language, 0, work.speech_identity, work.voice);
        capture.saved_at = unix_time_ms();
        capture.trim_cutoff = work.trim_before;
        capture.trim_max_entries = work.max_entries;
        int64_t id = 0;
        History_Revision revision{};
        bool updated = false;
        error = store_history_capture(repository, capture, &id, &revision, &updated);
        if (error.empty()) {
            event.history_id = id;
            // An updated entry keeps its own capture time.
            event.history_captured_at = updated ? work.existing_captured_at : capture.entry.captured_at;
            event.history_revision = revision;
        }
        free_history_entry(&capture.entry);
    }
    if (!error.empty()) event.error = provider_error(Provider_Error_Kind::Internal, error);
    post_scan_event(controller, &event);
}
