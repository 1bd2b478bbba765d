// One segmentation's stored translation of a History capture, and the text format of its segments in the
// history table: a compact JSON array of {"source","translation"} objects, or, in captures stored by older
// versions, plain text with one translated line per segment. Pure procedures, any thread; records are plain
// values owned by whoever holds them.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "domain/base/types.h"
#include "domain/document.h"

// ---------------------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------------------

// One translation unit as stored.
struct Stored_History_Segment {
    std::string source_text;      // JSON key "source"
    std::string translated_text;  // JSON key "translation"

    bool operator==(const Stored_History_Segment&) const = default;
};

struct History_Translation {
    std::string source_text;                       // the source text as this segmentation saw it
    std::vector<Stored_History_Segment> segments;  // one per translation unit, in document order
    float detection_confidence = 0;                // in memory only
    bool has_detection_confidence = false;         // in memory only

    bool operator==(const History_Translation&) const = default;
};

// The three records of a capture, indexed by Text_Segmentation (Sentence 0, Newline 1, Whole_Text 2).
using History_Translations = std::array<History_Translation, 3>;

// What history_translation_text needs of a capture.
struct History_Translation_Source {
    std::string_view source_text;
    Text_Segmentation text_segmentation = Text_Segmentation::Sentence;
    const History_Translations* translations = nullptr;
};

// ---------------------------------------------------------------------------------------------------------
// Procedures
// ---------------------------------------------------------------------------------------------------------

// The record of a translated document. With keep_partial false, a document without units or with a unit
// whose translation is blank gives an empty record.
History_Translation history_translation_from_document(const Document& document, bool keep_partial);
History_Translation clone_history_translation(const History_Translation& translation);
// Frees and zeroes; a null record is ignored.
void free_history_translation(History_Translation* translation);
// Segments as compact JSON; no segments give "" and true. False only when the text cannot be produced.
bool encode_history_translation(const History_Translation& translation, std::string* segments_text);
// A stored segmentation: JSON array when the trimmed text starts with "[" and parses, else the line form
// (one segment per line, empty source). The confidence fields stay zero.
History_Translation decode_history_translation(std::string_view source_text, std::string_view segments_text);
// The one translated text that represents a capture: the joined translations of the first record, trying
// the capture's own segmentation, then Sentence, Newline, Whole_Text, whose trimmed source equals the
// capture's trimmed source and whose joined translation is not blank. "" when none qualifies.
std::string history_translation_text(const History_Translation_Source& capture);
bool stored_history_segment_equal(const Stored_History_Segment& a, const Stored_History_Segment& b);
// Every field compared (the in-memory confidence included).
bool history_translation_equal(const History_Translation& a, const History_Translation& b);
