// The History editor's translation document.
#include "app/history_document.h"

// Builds a Document from a stored draft translation and keeps it in a cache the caller passes in,
// so calls with an unchanged key get the same pointer without normalizing or cutting the text
// again. A rebuild frees the old document first, fills a local one, then moves it in and records
// the new key. Freeing resets the whole cache, so built turns false and the next call rebuilds.
void free_history_document_cache(History_Document_Cache* cache) {
    if (!cache) return;
    free_document(cache->document);
    *cache = History_Document_Cache{};
}

const Document* history_translation_document(History_Document_Cache* cache, const History_Document_Source& source) {
    if (!cache) return nullptr;
    static const History_Translation empty_draft;
    const History_Translation& draft = source.draft ? *source.draft : empty_draft;
    int64_t segment_count = int64_t(draft.segments.size());
    // The key holds the number of segments, not their text: an edit that keeps the count shows up
    // only with a new document_generation.
    if (cache->built && cache->entry_id == source.entry_id && cache->document_generation == source.document_generation &&
        cache->segmentation == source.segmentation && cache->segment_count == segment_count) {
        return &cache->document;
    }
    free_document(cache->document);

    Document document;
    if (source.entry_id != 0) {
        std::string_view text;
        // The draft's own text wins; the entry's text counts only when recorded under the same
        // segmentation.
        if (!draft.source_text.empty()) text = draft.source_text;
        else if (source.entry_segmentation_set && source.entry_segmentation == source.segmentation)
            text = source.entry_source_text;
        Normalized_Text_Input normalized = normalize_text_input(text);
        if (normalized.error.empty()) {
            document = text_document(normalized.text, source.document_generation, source.segmentation);
            document.detected_language = std::string(source.entry_detected_language);
            // The draft's segments belong to this text only when it is the very text they were made from
            // and cuts into as many units.
            if (normalized.text == draft.source_text && document.units.size() == draft.segments.size()) {
                for (size_t i = 0; i < document.units.size(); i++) {
                    const Stored_History_Segment& segment = draft.segments[i];
                    // An empty stored source keeps the text the unit was cut with.
                    if (!segment.source_text.empty()) document.units[i].source_text = segment.source_text;
                    document.units[i].translation = segment.translated_text;
                }
                document.detection_confidence = draft.detection_confidence;
                document.detected = draft.has_detection_confidence;
            }
        }
    }
    // Set outside the branch, so an empty document also carries the current generation and
    // settings.
    document.id = source.document_generation;
    document.input_source = source.entry_input_source;
    document.segmentation = source.segmentation;

    cache->document = std::move(document);
    cache->built = true;
    cache->entry_id = source.entry_id;
    cache->document_generation = source.document_generation;
    cache->segmentation = source.segmentation;
    cache->segment_count = segment_count;
    return &cache->document;
}
