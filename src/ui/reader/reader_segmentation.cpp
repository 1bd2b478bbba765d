// The segmentation switch with its three parked Reader results, and the re-marking of saved words.
//
// A slot holds nothing, a parked document (event kind Recognizing) or a finished Translated event that the scan
// step parked because it arrived for another segmentation. Switching parks the shown document and takes the
// new segmentation's slot out, so that switching back shows the earlier translation without a request.
#include <climits>

#include "app/reader_term_index.h"
#include "app/scan_controller.h"
#include "ui/reader/reader_state.h"
#include "ui/reader/reader_translate.h"
#include "ui/views.h"

namespace {

// The text carries no full stop because the caller appends the rest: Newline with a provider
// enabled gives "Translation will be segmented by newlines. Choose Translate when ready". A value
// without its own case gets the sentence wording.
const char* segmentation_prompt(Text_Segmentation segmentation) {
    switch (segmentation) {
    case Text_Segmentation::Newline: return "Translation will be segmented by newlines";
    case Text_Segmentation::Whole_Text: return "Whole text will join single line breaks and preserve paragraph breaks";
    default: return "Translation will be segmented by sentences";
    }
}

// Recognize_And_Translate counts only once the status has reached Translating; while it still
// recognizes, the switch is refused. reader_translate_state enables the switch by the same test,
// so the two must change together.
bool translation_running(const Scan_Controller& scan, const App& app) {
    Scan_Request_Kind kind = scan.current_kind;
    return kind == Scan_Request_Kind::Translate_Recognized || kind == Scan_Request_Kind::Translate_Text ||
           (kind == Scan_Request_Kind::Recognize_And_Translate && app.status == App_Status::Translating);
}

// Whether a parked Translated result may be shown again, and whether it is stale against the Reader text.
enum class Slot_Use { Keep, Take_Fresh, Take_Stale };

// Called after the settings already hold the new segmentation. A text input that was not cleaned
// up passes without a look at the region or the Reader text; other results must also belong to the
// current capture region. If the Reader text no longer normalises to the parked source, the
// translation is still taken, but as stale.
Slot_Use judge_translated_slot(const Reader_Mode& mode, const App& app, std::string_view reader_text) {
    const Scan_Event& event = mode.result;
    if (!scan_settings_current(event.settings, &app)) return Slot_Use::Keep;
    if (event.text_input && !event.ocr_text_cleaned) return Slot_Use::Take_Fresh;
    if (!(event.region == app.capture_region)) return Slot_Use::Keep;
    std::string_view source =
        !event.prior_text.empty() && !event.fresh_scan ? std::string_view(event.prior_text) : event.document.text;
    Normalized_Text_Input shown = normalize_text_input(reader_text);
    Normalized_Text_Input parked = normalize_text_input(source);
    // A Reader text that normalize_text_input rejects counts as different, so it gives Take_Stale
    // and not Keep.
    if (!shown.error.empty() || shown.text != parked.text) return Slot_Use::Take_Stale;
    return Slot_Use::Take_Fresh;
}

}  // namespace

// Whatever is not copied here falls back to its default, so a new controller pointer or shell slot
// in the record has to be added to this list, or a release loses it.
void release_reader_view_state(Reader_View_State* reader) {
    if (!reader) return;
    Reader_View_State empty;
    empty.scan = reader->scan;
    empty.dictionary = reader->dictionary;
    empty.speech = reader->speech;
    empty.vocabulary_save = reader->vocabulary_save;
    empty.credentials = reader->credentials;
    empty.shell = reader->shell;
    empty.hide_capture_overlay = reader->hide_capture_overlay;
    empty.select_capture_region = reader->select_capture_region;
    empty.clear_capture_region = reader->clear_capture_region;
    empty.start_scan = reader->start_scan;
    *reader = std::move(empty);
}

void set_reader_text_segmentation(UI_State* ui, Text_Segmentation segmentation) {
    App* app = ui->app;
    Reader_View_State* reader = ui->views ? &ui->views->reader : nullptr;
    if (!app || !reader) return;
    // The refusals come before the first change, so a refused switch leaves the document, the
    // slots and the setting as they were.
    bool scan_busy = reader->scan && reader->scan->running && reader->scan->busy;
    if (scan_busy && !translation_running(*reader->scan, *app)) return;
    if (app->settings.text_segmentation == segmentation) return;

    // 1. Park the shown result in the slot of its own segmentation.
    if (!app->document.text.empty()) {
        // The slot follows the document's own segmentation and not the setting, since the two can
        // differ. Anything already parked there is dropped in favour of the shown document.
        Reader_Mode& slot = app->reader_modes[static_cast<size_t>(app->document.segmentation)];
        free_reader_mode(&slot);
        slot.result.kind = Scan_Event_Kind::Recognizing;
        slot.result.captured_at = app->captured_at;
        slot.local_segmentation = reader->local_segmentation_document_id != 0 &&
                                  reader->local_segmentation_document_id == app->document.id;
        slot.result.document = std::move(app->document);
        slot.translated_source_text = std::move(reader->translated_source_text);
        slot.repeat_guard_text = std::move(reader->repeat_guard_text);
        slot.scroll = 0;
    } else {
        free_document(app->document);
    }
    app->document = Document{};
    reader->translated_source_text.clear();
    reader->repeat_guard_text.clear();

    app->settings.text_segmentation = segmentation;
    if (!scan_busy) app->request_serial++;
    reset_reader_result_view(ui);

    // 2. Take the new segmentation's slot out, unless it holds a result that no longer fits.
    Reader_Mode& slot = app->reader_modes[static_cast<size_t>(segmentation)];
    Reader_Mode taken;
    // An empty or Recognizing slot is taken without judging. Keep leaves `taken` empty and clears
    // `translated`, so an empty document is installed while the parked result stays in its slot
    // for a later switch.
    Slot_Use use = Slot_Use::Take_Fresh;
    bool translated = slot.result.kind == Scan_Event_Kind::Translated;
    if (translated) use = judge_translated_slot(slot, *app, reader->reader_text);
    if (use != Slot_Use::Keep) {
        taken = std::move(slot);
        slot = Reader_Mode{};
    } else {
        translated = false;
    }

    // 3. Install it (an empty record installs an empty document).
    app->document = std::move(taken.result.document);
    // A move copies plain fields such as the id; the reset leaves nothing of the installed
    // document for free_reader_mode to work on at the end.
    taken.result.document = Document{};
    app->captured_at = taken.result.captured_at;
    app->document.segmentation = segmentation;
    reader->repeat_guard_text = std::move(taken.repeat_guard_text);
    reader->translated_source_text = std::move(taken.translated_source_text);
    reader->translated_document_id = app->document.id;
    reader->local_segmentation_document_id = taken.local_segmentation ? app->document.id : 0;
    Result_Document_View& pane = ui->views->areas.reader_result;
    if (pane.offset) *pane.offset = 0;

    if (translated) {
        if (pane.offset) *pane.offset = taken.scroll;
        // Must be set before accept_reader_result, which reads this flag to decide whether the
        // document text replaces the Reader text.
        if (reader->scan) reader->scan->shown_text_cleaned = taken.result.ocr_text_cleaned;
        if (use == Slot_Use::Take_Stale) {
            reader->local_segmentation_document_id = 0;
            // The parked source is remembered, not the Reader text, which stays untouched. As the
            // two differ, the translation shows as outdated.
            if (!remember_last_translated_text(ui, app->document.text)) {
                reader->repeat_guard_text.clear();
                reader->translated_source_text.clear();
                reader->translated_document_id = 0;
            }
        } else {
            const Scan_Event& event = taken.result;
            std::string_view text;
            // For other events the text stays empty, and remember_last_translated_text then falls
            // back to the Reader text, which accept_reader_result has updated by that point where
            // needed.
            if (event.text_input && !event.ocr_text_cleaned && !event.fresh_scan)
                text = !event.prior_text.empty() ? std::string_view(event.prior_text)
                                                 : std::string_view(app->document.text);
            std::string kept(text);
            accept_reader_result(ui, kept);
        }
    } else if (!reader->reader_text_typed && app->document.input_source == Input_Source::OCR &&
               !app->document.text.empty() && app->document.text == reader->reader_text) {
        // The parked document has its own id, so the mirror link is moved to it; otherwise
        // find_reader_document would not recognise it as the source of the Reader text.
        reader->synced_ocr_document_id = app->document.id;
    }
    free_reader_mode(&taken);

    // 4. The status, only when no translation runs on.
    if (scan_busy) return;
    if (reader_document_has_translation(app->document)) {
        set_status(app, App_Status::Ready, "Translation ready");
        return;
    }
    const char* button = app->settings.provider_mode == Provider_Mode::Disabled ? "Segment text" : "Translate";
    set_status(app, App_Status::Idle, std::string(segmentation_prompt(segmentation)) + ". Choose " + button + " when ready");
}

void refresh_reader_saved_marks(UI_State* ui) {
    App* app = ui->app;
    if (!app) return;
    app->vocabulary_marks_revision++;
    mark_saved_tokens_for_document(app->repository, app->document, app->settings.target_language,
                                   app->settings.manual_source_language);
    // The selection and the hovered match may refer to marks that were just rebuilt.
    clear_reader_result_selection(ui);
}

int64_t next_history_document_generation(int64_t generation) {
    // Zero and positive values restart at INT64_MIN, so the addition only ever sees negative
    // numbers and cannot overflow: 5 gives INT64_MIN, and INT64_MIN gives INT64_MIN + 1.
    return generation < 0 ? generation + 1 : INT64_MIN;
}
