// The History editor's translation document: the draft translation of the editor's segmentation, rebuilt
// as a Document for the result pane only when what it is built from changed.
#pragma once

#include <cstdint>
#include <string_view>

#include "domain/document.h"
#include "storage/history_translation.h"

// What the document is built from; the History editor fills it from its state each frame.
struct History_Document_Source {
    int64_t entry_id = 0;                   // the open History entry; 0 = none open
    int64_t document_generation = 0;        // the History document generation: the document's id
    Text_Segmentation segmentation = Text_Segmentation::Sentence;  // the editor's segmentation
    const History_Translation* draft = nullptr;  // the draft part of that segmentation; null reads as empty
    std::string_view entry_source_text;     // the entry's stored source text
    bool entry_segmentation_set = false;    // the entry recorded the segmentation of that text
    Text_Segmentation entry_segmentation = Text_Segmentation::Sentence;
    std::string_view entry_detected_language;
    Input_Source entry_input_source = Input_Source::OCR;
};

// The cached document and the key it was built for. Owned by the UI state; freed when the editor closes.
struct History_Document_Cache {
    bool built = false;
    int64_t entry_id = 0;
    int64_t document_generation = 0;
    Text_Segmentation segmentation = Text_Segmentation::Sentence;
    int64_t segment_count = 0;  // stored segments of the draft part
    Document document;
};

// The document for `source`: the cached one when the key (entry id, generation, segmentation, number of
// stored segments) is unchanged, otherwise rebuilt. The result is owned by the cache and valid until the
// next call that rebuilds it or free_history_document_cache. UI thread.
const Document* history_translation_document(History_Document_Cache* cache, const History_Document_Source& source);

// Drops the cached document and its key (forces the next call to rebuild).
void free_history_document_cache(History_Document_Cache* cache);
