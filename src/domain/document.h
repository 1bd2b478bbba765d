// The document model: the one record in which text travels from recognition or typing through segmentation and
// translation to the views, and the procedures that build, copy, free and cut it into translation units.
//
// Invariants:
// - All text is UTF-8; every offset is a byte offset into the string it names and lies on a character boundary
//   (an invalid byte counts as one character of its own).
// - `units` are in text order and never overlap. For an OCR document 0 <= first_line <= last_line < lines.size(),
//   except for the whole-text unit of a document without lines (both 0).
// - For typed text (`Input_Source::Text`) `lines` stays empty; the line indexes and offsets of its sentence and
//   line units refer to the temporary lines `text_document` cut from the text, and only `source_text` and
//   `translation` of such units mean anything. Their quads are zero.
// - `translation_cache_namespace` is absent whenever the units were rebuilt since the last translation.
// - A document has one holder at a time; it crosses threads as a `clone_document` copy or moved whole.
//
// Every procedure here is pure over its arguments and may run on any thread that holds the document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/base/types.h"

// ==== Records ===================================================================================

struct Quad_Point {
    int32_t x = 0;
    int32_t y = 0;

    bool operator==(const Quad_Point&) const = default;
};

// Four corners in virtual-desktop pixels: top-left, top-right, bottom-right, bottom-left for boxes; an OCR line
// keeps the corner order the OCR worker reported. All zeros: the text has no screen position (typed text).
struct Quad {
    Quad_Point points[4] = {};

    bool operator==(const Quad&) const = default;
};

// The OCR worker's reply metrics.
struct Worker_Metrics {
    double detection_ms = 0;
    double recognition_ms = 0;
    double total_ms = 0;
    int32_t detected_boxes = 0;
    int32_t recognized_count = 0;
};

// One word-like piece of a line.
struct Document_Token {
    std::string text;        // copy of the line text [start, end)
    std::string normalized;  // normalize_for_match(text)
    float score = 0;         // the line's recognition score
    Quad quad;               // line_quad_span of the line quad over the token's code points
    int64_t start = 0;       // byte offsets in the line text, start < end
    int64_t end = 0;
    int64_t saved_card_id = 0;  // matching saved vocabulary card, 0 for none
};

// One recognised line.
struct Document_Line {
    std::string text;  // never empty for an OCR line
    float score = 0;
    Quad quad;
    Reading_Direction reading_direction = Reading_Direction::Horizontal_Left_To_Right;
    std::vector<Document_Token> tokens;  // in text order
};

// One segment to translate and show.
struct Translation_Unit {
    std::string source_text;
    std::string translation;        // empty until translated
    std::string detected_language;  // reported with the translation
    Quad quad;                      // axis-aligned box of the segment; zero for typed text
    int64_t first_line = 0;         // indexes into the document's lines
    int64_t last_line = 0;
    int64_t start = 0;  // byte offset of the start in the first line's text
    int64_t end = 0;    // byte offset of the end in the last line's text
};

struct Document {
    int64_t id = 0;  // Reader ids are positive and grow; History ids count up from INT64_MIN; 0 = temporary
    Input_Source input_source = Input_Source::OCR;
    Text_Segmentation segmentation = Text_Segmentation::Sentence;
    std::optional<std::string> translation_cache_namespace;  // provider identity of the current translations
    std::string text;               // OCR: line texts joined by "\n" in reading order; typed: the normalised input
    std::string detected_language;  // empty until a translation reports one or a setting gives one
    float detection_confidence = 0; // 1.0 when the language was given
    bool detected = false;          // the translation service detected the language itself
    std::vector<Document_Line> lines;     // OCR lines in reading order; empty for typed text
    std::vector<Translation_Unit> units;  // in text order
    double ocr_startup_ms = 0;  // worker start and model load, as last measured by the OCR client
    double ocr_ipc_ms = 0;      // request time outside the worker, never below 0
    Worker_Metrics metrics;
};

// The result of normalize_text_input: `error` is empty on success, and then `text` holds the normalised text.
struct Normalized_Text_Input {
    std::string text;
    std::string error;
};

// ==== Documents =================================================================================

// A document of input source Text built from already normalised text, cut into units by `segmentation`
// (Sentence: per paragraph, blank lines close a paragraph; Newline: one unit per non-blank line; Whole_Text:
// the untrimmed text as one unit). Never fails; the caller owns the result.
Document text_document(std::string_view text, int64_t id, Text_Segmentation segmentation);

// Deep copy with `id` replaced by `new_id`; the namespace is copied when present (also when empty).
Document clone_document(const Document& document, int64_t new_id);

// Frees everything the document owns and resets it to Document{}. A reset document may be freed again.
void free_document(Document& document);

// Drops the units and the translation-cache namespace (the next units start a new array).
void clear_document_sentences(Document& document);

// The check every typed-text action runs before it builds a document: rejects empty and invalid UTF-8 text,
// turns "\r\n" and lone "\r" into "\n", trims Unicode White_Space at both ends and limits the result to 8,000
// code points. Errors are the user-visible messages.
Normalized_Text_Input normalize_text_input(std::string_view text);

// ==== OCR lines and tokens ======================================================================
// What `document_from_worker` uses to form an OCR document from a worker reply.

// Vertical when 2 x width < height of the quad's bounding box; otherwise right-to-left when the text holds a
// code point of the Hebrew/Arabic blocks (U+0590-U+08FF, U+FB1D-U+FDFF, U+FE70-U+FEFF); else left-to-right.
Reading_Direction line_reading_direction(const Quad& quad, std::string_view text);

// Byte ranges [start, end) of the word-like tokens of a line: maximal runs of letters, digits, '-' and '\'';
// each kana, Han or Hangul code point is a token of its own; anything else belongs to no token.
struct Token_Range {
    int64_t start = 0;
    int64_t end = 0;
};
std::vector<Token_Range> token_spans(std::string_view text);

// The tokens of a line (text, normalized form, the line score, the token's share of the line quad).
std::vector<Document_Token> tokens_for_line(const Document_Line& line);

// True when line `b`, placed after line `a`, must move before it in reading order.
bool line_comes_before(const Document_Line& b, const Document_Line& a);

// Stable insertion sort of OCR lines into reading order (rows top to bottom, columns of vertical text right to
// left, right-to-left rows from the right).
void sort_lines_in_reading_order(std::vector<Document_Line>& lines);

// ==== Segmentation into translation units =======================================================

// Sentence segmentation over lines; sentences may run across lines. The caller owns the units.
std::vector<Translation_Unit> sentences_for_lines(const std::vector<Document_Line>& lines);

// One unit per non-blank line.
std::vector<Translation_Unit> newline_units_for_lines(const std::vector<Document_Line>& lines);

// Appends the whole-text unit (untrimmed text, box over every line) unless the text is only white space.
void append_fallback_translation_unit(Document& document);

// Re-cuts a document in place: units and namespace are dropped, then rebuilt from the lines; a document without
// lines (typed text) and Whole_Text get the whole-text unit.
void resegment_document(Document& document, Text_Segmentation segmentation);

// Closes one sentence: trims `buffer` of Unicode White_Space and, when anything remains, appends a unit with
// its box; empties the buffer in every case.
void finish_sentence(std::vector<Translation_Unit>& units, std::string& buffer, const std::vector<Document_Line>& lines,
                     int64_t first_line, int64_t first_start, int64_t last_line, int64_t last_end);

struct Sentence_End {
    bool ended = false;
    int64_t next = 0;  // byte offset after the terminators (and closing marks); the text length when not ended
};
// Finds the end of the sentence that runs at `start`: after terminators such as "." "?" "。" (with the
// abbreviation, initial, number and lower-case rules for "."), taking along repeated terminators and the
// closing quotation marks and brackets that follow.
Sentence_End next_sentence_end(std::string_view text, int64_t start);

// Offset of the first code point at or after `offset` that is not segmentation white space.
int64_t skip_leading_spaces(std::string_view text, int64_t offset);
// `offset` moved back over segmentation white space (clamped to the text first).
int64_t trim_trailing_spaces(std::string_view text, int64_t offset);

// The axis-aligned box of a unit: the tokens it touches on each line, or the line's share when no token does.
Quad unit_quad_for_lines(const std::vector<Document_Line>& lines, int64_t first_line, int64_t start, int64_t last_line,
                         int64_t end);

// The part of a line quad covering code points [first, end) of `count`, following the reading direction.
Quad line_quad_span(const Quad& quad, int64_t first, int64_t end, int64_t count, Reading_Direction direction);
