// The Reader views: the result pane that shows a Document's source and translation in the chosen arrangement
// (the Reader page and the History editor share it), its layout, the text selection with hit testing and
// copying, the saved-vocabulary underlines, and the definition popup's open state.
//
// The records are in reader_records.h; their state lives in `UI_View_State` (views.h), reached through
// `ui->views`. Everything here runs on the UI thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"
#include "ui/reader/definition_popup.h"
#include "ui/views.h"

// =====================================================================================================
// Result layout (result_layout.cpp)
// =====================================================================================================

struct Result_Widths {
    int32_t source = 1;       // wrap widths of the two sides, logical pixels, at least 1
    int32_t translation = 1;
};

struct Wrapped_Text {
    int32_t height = 0;
    TTF_Text* object = nullptr;  // none when the text is empty or SDL_ttf failed
};

// A streamed preview's changes: the revision at which its document was last replaced whole, and the units
// whose translation changed since then, in order.
struct Result_Changes {
    int64_t full_preview_revision = 0;
    std::span<const int64_t> changed_units;
};

// Half-open range of rows.
struct Row_Range {
    int64_t first = 0;
    int64_t last = 0;
};

// The word being spoken (unit -1: none), as the speech views give it.
struct Result_Spoken {
    int64_t unit = -1;
    int64_t start = 0;  // byte range in the unit's source text
    int64_t end = 0;
    bool maps = false;  // the word maps onto that unit
};

// Where the column cards, the text of both sides and the scroll bar go this frame (screen positions).
struct Result_Pane_Geometry {
    bool cards = false;
    Rect source_card{}, translation_card{};
    Rect source_box{}, translation_box{};     // text boxes relative to the content origin
    float source_x = 0, source_y = 0;         // text origins on screen (the column's top, scrolled)
    float translation_x = 0, translation_y = 0;
    int32_t source_width = 1, translation_width = 1;
    int32_t content_height = 0;
    Rect track{};
    Scrollbar_Geometry scroll;
    float offset = 0;
};

// The arrangement for the shown document under the layout settings; `stacked` (optional) receives whether two
// cards stand one above the other (whole text Above, Separate).
Result_Arrangement result_arrangement(const Settings& settings, const Document& document, bool* stacked);
// The wrap widths of both sides for a content width (the pane width - 64, at least 80).
Result_Widths result_column_widths(Result_Arrangement arrangement, bool stacked, int32_t content_width);
// A wrapped text object of `text` at `width` made with `engine` (visible wrapping white space off).
Wrapped_Text measure_wrapped_text(TTF_Font* font, std::string_view text, int32_t width, TTF_TextEngine* engine);
// Brings one block up to date: an unchanged text keeps its objects unless forced.
void refresh_result_block(Result_Layout* layout, Result_Block* block, std::string_view text, int32_t width, bool force);
// The layout and the pane state of the page shown (the History editor's on the History page, else the Reader's).
Result_Layout* page_result_layout(UI_State* ui);
Result_Pane_Page* page_result_pane(UI_State* ui);
// Lays the document out (none: the App's current document) for the arrangement and widths and returns the
// page's layout, or none without an App. `revision` (0: none) and `changes` come from a streamed preview.
Result_Layout* ensure_result_layout(UI_State* ui, Result_Arrangement arrangement, int32_t source_width,
                                    int32_t translation_width, const Document* document, int64_t revision,
                                    const Result_Changes* changes);
// Sum of the Fenwick tree's height changes of the first `rows_above` rows.
int32_t result_height_prefix(std::span<const int32_t> tree, size_t rows_above);
// The rows of one side that meet the viewport, with the row tops moved by `origin_y` and the tree's sums.
Row_Range visible_result_rows(std::span<const Result_Row> rows, bool translation_side, float origin_y, Rect viewport,
                              std::span<const int32_t> height_deltas);
// The cards, text origins, content height and scroll bar; clamps (and drags) the page's scroll offset.
Result_Pane_Geometry result_pane_geometry(UI_State* ui, Result_Layout* layout, Rect pane, Rect content, bool stacked,
                                          const Result_Spoken* spoken, bool auto_scroll);
// Frees what a block owns (text objects, flows, text copy, spans) and zeroes it.
void clear_result_block(Result_Block* block);
// Frees every row, the Fenwick tree and the text engine and zeroes the layout. A zeroed layout is a no-op.
void clear_result_layout(Result_Layout* layout);
// Clears both pages' layouts (their text objects were made with fonts about to be closed).
void release_result_layouts(UI_State* ui);

// =====================================================================================================
// Words (reader_words.cpp)
// =====================================================================================================

// A letter, a number (in Latin-1 only 0-9 and the superscripts 2, 3, 1), a mark Mn or Mc up to U+302F, or an
// enclosing mark.
bool reader_word_character(char32_t rune);
// The Reader word spans of a text: a kana, ideograph or Hangul syllable is a span of its own; runs of word
// characters, apostrophes (U+0027, U+2019) and hyphen-minus form the others.
std::vector<Span> reader_word_spans(std::string_view text);
// The block's Reader word spans, computed once per text and kept in the block.
std::span<const Span> append_reader_word_spans(Result_Block* block);
struct Trimmed_Range {
    int64_t start = 0;
    int64_t end = 0;
};
// [start, end) clamped to the text and moved inwards past runes that are not word characters (an invalid
// trailing byte counts as one non-word byte). May come back empty.
Trimmed_Range trim_reader_selection(std::string_view text, int64_t start, int64_t end);

// =====================================================================================================
// The result pane (result_pane.cpp)
// =====================================================================================================

// Draws the pane of the Reader page (`history` false) or of the History editor (true) for the App's current
// document with the current settings; the History editor swaps its own document and settings in around the
// call. Handles the pane's pointer input: the text-size stepper, selection, the scroll bar.
void draw_result_pane(UI_State* ui, Rect pane, bool history);
// Draws the popup or preview that the pane left for the end of the page (see Result_Pane_State), with the
// click the page withheld for the popup given back first, then clears the request and stops deferring. UI
// thread only.
void draw_result_pane_overlays(UI_State* ui);
// The content rectangle of a pane: inset 24 px left and top, pane width - 64 (at least 80) wide, pane height - 72
// (at least 40) high.
Rect result_content_rect(Rect pane);
// Fills both cards, draws the 3-px bars along their left edges and the captions "Original" and "Translation",
// clipped to `clip` within the clip in force.
void draw_result_column_headers(UI_State* ui, Rect source_card, Rect translation_card, Rect clip);
// A translation block: its text in the translation colour, then its word-boundary marks.
void draw_segment_text_with_boundaries(UI_State* ui, Result_Block* block, float x, float y, int32_t width, int64_t unit);
// For each sub-string box of [start, end) in the text object (at `scale`, placed at (x, y)): filled when
// `fill`, a 2-px bar along its bottom when `underline`. Returns the last box; with neither flag it only measures.
// `united`, when given, grows to hold every box (an empty one is replaced by the first box).
Rect draw_text_range_rects(UI_State* ui, TTF_Text* object, float x, float y, int64_t start, int64_t end,
                           uint32_t colour, bool fill, bool underline, float scale, Rect* united = nullptr);
// The flow of runs a block holding right-to-left text is drawn with (device pixels when the pane has a scaled
// font) and its scale; no flow for a block of left-to-right text alone.
struct Block_Flow {
    const Editor_Flow* flow = nullptr;
    float scale = 1;
};
Block_Flow block_bidi_flow(UI_State* ui, const Result_Block& block);

// =====================================================================================================
// The pane's texts (result_pane_text.cpp)
// =====================================================================================================

struct Language_Line_Inputs {
    Input_Source input_source = Input_Source::Text;
    std::string_view detected_language;
    float confidence = 0;
    bool has_confidence = false;
    std::string_view readiness_label;  // the audio readiness label; empty: none
    std::string_view audio_status;     // put before the label on the Reader page; empty: none
};
// "Unknown" for an empty or "auto" code; else the table's English name of the code (or of its part before
// the first "_" or "-") with the full code in parentheses; else "Chinese (zh)", "Norwegian (no)" or
// "Unknown language (code)".
std::string result_language_name(std::string_view detected, const Language_Names& names);
// "Source: Text    Detected: German (de-AT)  97%" and the audio readiness, as the pane shows it.
std::string result_language_line(const Language_Line_Inputs& inputs, const Language_Names& names);
// The program's language table as a name lookup.
Language_Names language_table_names();
struct Audio_Generation_View;
// The language line of the App's current document as the pane draws it, with the readiness of `audio` (the
// audio-generation view current while the pane draws; none: no readiness).
std::string result_pane_language_line(UI_State* ui, const Audio_Generation_View* audio);

struct Empty_State_Inputs {
    bool history = false;           // the History editor's pane
    bool has_text = false;          // the shown document has text
    bool ocr = false;               // it came from OCR
    bool hide_original = false;
    bool segmented_only = false;    // made by local segmentation without translation
    bool side_by_side = false;      // the Reader's source editor stands beside the pane
    bool services_disabled = false;
    int32_t pane_width = 0;
};
struct Empty_State_Text {
    std::string_view prompt;
    std::string_view privacy;
};
// The prompt and the privacy line of an empty pane.
Empty_State_Text result_empty_state_text(const Empty_State_Inputs& inputs);

// =====================================================================================================
// Word boundaries and hit testing (reader_hit_test.cpp)
// =====================================================================================================

// The language whose segmenter cuts a Reader text: for a translation (side 1) the target language; for a
// source text the unit's detected language, else the document's (none: the App's current one), else the
// manual source language in Manual mode; empty when none is known.
std::string_view reader_boundary_language(UI_State* ui, std::string_view text, int64_t side, int64_t unit,
                                          const Document* document);
// The language-aware word spans of a Reader text (languages written without spaces, and Vietnamese), through
// the UI record's word-boundary cache; empty while the setting "show word boundaries" is off, without an App,
// or for a language without a segmenter. A source text without a language is detected by its script (once,
// through `memo`). The spans belong to the cache and stay valid until its next call.
std::span<const Span> cached_word_boundaries(UI_State* ui, std::string_view text, int64_t side, int64_t unit,
                                             Word_Segmenter_Memo* memo, const Document* document);

struct Gap_Word {
    bool found = false;
    TTF_SubString substring{};
};
// For a point in the horizontal gap between two sub-strings that are adjacent in the text, on one line, each
// containing a word character and with the point's y inside both boxes: the nearer of the two (the left one
// only when strictly nearer). Coordinates are the text object's pixels.
Gap_Word nearest_word_in_gap(std::string_view text, const TTF_SubString& a, const TTF_SubString& b, int32_t x,
                             int32_t y);
// What the pointer hits in a block whose text origin is (x, y) on screen, inside the row rectangle `row`
// (empty outside it). `side` 0 is the source, 1 the translation.
Reader_Hit reader_hit_test(UI_State* ui, Result_Block* block, int64_t unit, float x, float y, Rect row, int64_t side);

// =====================================================================================================
// Selection and copying (reader_selection.cpp)
// =====================================================================================================

// Zeroes the selection and the popup anchor.
void clear_reader_selection(UI_State* ui);

// Whether blocks of `side` are ordered in columns (all sources before all translations) rather than unit by
// unit: whole-text documents, layouts other than line by line, and with the source hidden the translations
// (and, for copying, everything).
bool reader_column_order(const Settings& settings, const Document& document, int64_t side, bool copying);
// Both ends valid and the selection belongs to `document_id`.
bool reader_selection_complete(const Reader_Selection& selection, int64_t document_id);
struct Block_Selection {
    bool non_empty = false;
    int64_t start = 0;
    int64_t end = 0;
};
// The part of a complete selection of `document_id` that lies in one block, clamped to its length.
Block_Selection reader_selection_in_block(const Reader_Selection& selection, int64_t document_id, int64_t unit,
                                          int64_t side, int64_t block_length, bool column_order, int64_t unit_count);
// Index into the match list of the longest saved match of `unit` containing `offset` (the first of equally
// long ones), or -1.
int64_t saved_match_at_offset(UI_State* ui, int64_t unit, int64_t offset);

// A left press this frame on a hit starts a selection (at most one per frame: `press_handled`), not while
// the pointer is over the open popup: the popup closes, a text field is left; a double click selects the
// word, or on the source side the saved phrase `match_index` (-1: none).
void begin_reader_selection(UI_State* ui, int64_t unit, int64_t side, const Reader_Hit& hit, int64_t match_index,
                            bool over_popup, bool* press_handled);
// While selecting, a held or released button moves the focus to the hit.
void extend_reader_selection(UI_State* ui, int64_t unit, int64_t side, const Reader_Hit& hit);
// The release: a plain click clears; exactly one trimmed word or phrase of one source segment opens the
// definition popup (a saved card's entry with "Saved vocabulary" when the selection is exactly that match).
void finish_reader_selection(UI_State* ui);

// Appends the selected part of one block to `out`, a line feed before it when something was appended.
void reader_append_selection_block(std::string* out, bool* appended, std::string_view text,
                                   const Reader_Selection& selection, int64_t document_id, int64_t unit, int64_t side,
                                   bool column_order, int64_t unit_count);
// The selected text of the current document in display order (whole text, column or interleaved order);
// empty without a complete selection.
std::string reader_selection_text(UI_State* ui);
// Ctrl+C on the Reader page: puts the selected text on the clipboard; false when nothing was copied.
bool copy_reader_selection(UI_State* ui);

// =====================================================================================================
// Saved-vocabulary matches (reader_matches.cpp)
// =====================================================================================================

// The saved words and phrases of the term index found in the document's source texts, by unit and position:
// a match starts where a token starts, folds case and width, takes any run of white space for one space,
// ends on a token boundary, is the longest term there, and the scan resumes at its end. A unit's language
// pair is its detected language (else the document's, else the manual source language) and the target.
std::vector<Reader_Saved_Match> indexed_reader_saved_matches(const Document& document, const Reader_Word_Index& index,
                                                             std::string_view target_language,
                                                             std::string_view manual_source_language);
// Once per frame in which the current document is drawn: keeps the match identity, the term index (its job,
// retries and take-over) and the match list up to date. Never blocks.
void ensure_reader_cache(UI_State* ui);
// The non-blocking database change poll: stores a changed data version in the views' record; false when it
// could not run (busy, closed, no repository).
bool poll_reader_database(UI_State* ui);
// The matches are computed again for the shown document (zoom change, new document).
void invalidate_reader_matches(UI_State* ui);

// =====================================================================================================
// Teardown
// =====================================================================================================

// Frees the Reader views' state: layouts, the popup entry, the term-index job (joining its thread), the term
// index, the match list and the hover-preview data. The state stays reusable.
void release_reader_views(UI_State* ui);
