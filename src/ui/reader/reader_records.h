// The Reader views' records: the laid-out result text of a result pane (`Result_Layout` with its rows and
// blocks), the one text selection of the result panes (`Reader_Selection`), a hit test's answer, the saved-
// vocabulary matches of the shown document with the term index they come from, and the per-page pane state.
// The procedures over them are in reader.h; views.h holds the records in `UI_View_State`.
//
// Invariants:
//   - a `Result_Layout` has exactly as many rows as the document it was laid out for has units (one for the
//     whole-text arrangement, none for an empty document); `height_deltas` is empty or has rows + 1 entries;
//   - a layout owns its text copies, text objects, flows, spans and its surface text engine; blocks never
//     share text objects; a cleared block or layout is zeroed;
//   - byte offsets of positions, hits and matches are UTF-8 offsets into a unit's source text (side 0) or its
//     translation (side 1), and a stale one is clamped to its block before use.
//
// UI thread only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/dictionary_controller.h"
#include "app/reader_term_index.h"
#include "ui/toolkit/toolkit.h"

// =====================================================================================================
// Result layout
// =====================================================================================================

// How a result pane arranges source and translation. Stored values are fixed.
enum class Result_Arrangement : int64_t {
    Interleaved = 0,       // source, then its translation 8 px below it, one column
    Translation_Only = 1,  // translation only
    Aligned = 2,           // two columns side by side, each row as tall as its taller side
    Separate = 3,          // all source rows in one card, all translations in a second card below it
    Whole = 4,             // one row: the document text and the joined translations
};

// One wrapped text of a result row.
struct Result_Block {
    std::string text;                        // owned copy of the text it was laid out for
    TTF_Text* text_object = nullptr;         // logical size, made with the layout's engine
    TTF_Text* scaled_text_object = nullptr;  // device size; equal to text_object without a scaled font
    // The whole-text preview's flows (logical size in `flow`, device size in `scaled_flow`); set only while
    // the block shows a long streamed whole-text translation.
    std::unique_ptr<Editor_Layout> preview_flows;
    // A text holding right-to-left text is also laid out as flows of runs (Editor_Flow pieces placed side by
    // side on one baseline), which draw it and place hits, selections and highlights; the objects above would
    // lay its lines out in one direction, numbers reversed.
    std::unique_ptr<Editor_Layout> bidi_flows;
    int32_t height = 0;                      // logical pixels
    Rect first_line{};                       // first laid-out line without its line break (auto-scroll)
    bool first_line_ready = false;
    std::vector<Span> word_spans;            // the Reader word spans of `text`, computed once per text
    bool word_spans_ready = false;
    Word_Segmenter_Memo segmenter_memo;      // script detection of a text without a language, done once
};

struct Result_Row {
    Result_Block source;
    Result_Block translation;
    int32_t source_y = 0;            // top of each side relative to its column, as of the last position pass
    int32_t translation_y = 0;
    int32_t translation_extent = 0;  // height the translation side takes (the edit panel's while edited)
};

struct Result_Layout {
    std::vector<Result_Row> rows;
    int64_t revision = 0;            // content revision the rows were brought up to date with (0: none)
    int64_t applied_changes = 0;     // entries of the caller's changed-unit list already applied
    bool heights_changed = false;    // a streamed update changed a row height since the last position pass
    std::vector<int32_t> height_deltas;  // Fenwick tree of height changes, rows + 1 entries, or empty
    TTF_TextEngine* engine = nullptr;    // surface text engine owning every text object of the rows
    TTF_Font* font = nullptr;            // Translation content font, logical size (not owned)
    TTF_Font* scaled_font = nullptr;     // device size when the display scale is not 1, else none
    uint32_t font_generation = 0;
    uint32_t scaled_font_generation = 0;
    float display_scale = 0;         // the scale the rows were measured for (non-positive counts as 1)
    Result_Arrangement arrangement = Result_Arrangement::Interleaved;
    int32_t source_width = 0;        // wrap widths, logical pixels
    int32_t translation_width = 0;
    int32_t source_height = 0;       // column totals
    int32_t translation_height = 0;
    // Column geometry cache (Aligned, Separate, Whole), relative to the content origin.
    Rect source_card{};
    Rect translation_card{};
    Rect source_text_box{};
    Rect translation_text_box{};
    int32_t content_height = 0;
    int32_t geometry_width = 0;      // content width the cache was computed for; 0 = invalid
    bool geometry_stacked = false;
};

// =====================================================================================================
// Selection and hit testing
// =====================================================================================================

// One end of a selection. In character mode start == end == the caret; in word mode the word or phrase.
struct Reader_Position {
    bool valid = false;
    int64_t unit = 0;
    int64_t side = 0;  // 0 source, 1 translation
    int64_t start = 0;
    int64_t end = 0;

    bool operator==(const Reader_Position&) const = default;
};

// The one text selection of the result panes (shared by the Reader page and the History editor). Complete
// when both positions are valid and `document_id` is the shown document's.
struct Reader_Selection {
    bool selecting = false;   // a drag is under way
    bool moved = false;       // the focus changed since the press
    bool word_mode = false;   // the press was a double (or further) click
    int64_t document_id = 0;
    Reader_Position anchor;
    Reader_Position focus;
};

// What a pointer position hits in one block; all zero when nothing.
struct Reader_Hit {
    bool hit = false;      // a character was found
    bool inside = false;   // the pointer lies inside that character's box
    bool edge = false;     // a right-click between two letters went to the nearer one
    int64_t unit = 0;
    int64_t char_start = 0;
    int64_t char_end = 0;
    int64_t caret = 0;     // char_start or char_end, by the side of the character the pointer is on
    int64_t word_start = 0;
    int64_t word_end = 0;
};

// =====================================================================================================
// Saved-vocabulary matches
// =====================================================================================================

struct Reader_Saved_Match {
    int64_t document_id = 0;
    int64_t unit = 0;
    int64_t start = 0;  // byte offsets in the unit's source text
    int64_t end = 0;
    int64_t card_id = 0;
};

// The match list of the shown document, what it was computed for, and the term index behind it.
struct Reader_Match_State {
    std::vector<Reader_Saved_Match> saved_matches;  // by unit, then by position
    bool saved_matches_valid = false;
    // Identity of the shown document the matches belong to.
    bool identity_set = false;
    int64_t document_id = 0;
    int64_t vocabulary_generation = 0;      // App::vocabulary_marks_revision
    std::string target_language;
    std::string source_language;
    // The term index in use and the job building the next one.
    Reader_Word_Index reader_index;
    bool reader_index_ready = false;
    uint64_t reader_index_key[2] = {0, 0};  // (repository vocabulary revision, last seen data version)
    Reader_Index_Job* reader_index_job = nullptr;
    uint64_t reader_index_retry_at = 0;     // SDL ticks (ms) before which no job starts
};

// =====================================================================================================
// Result pane state
// =====================================================================================================

// A page's result pane as last drawn.
struct Result_Pane_Page {
    Rect pane{};              // clipped to the clip in force when drawn
    Scrollbar_State scroll;   // offset (logical px from the top), track, thumb drag
    float largest = 0;        // largest scroll offset
    Rect spoken_row{};        // the spoken unit's source row on screen as last drawn; empty when none
};

// The streamed preview's own scroll state and the request it belongs to.
struct Result_Preview_State {
    Scrollbar_State scroll;
    float largest = 0;
    bool drawn = false;       // a preview was drawn; the identity below is its own
    uint64_t request_id = 0;
    uint64_t history_entry = 0;
    Text_Segmentation segmentation = Text_Segmentation::Sentence;
};

// Names language codes for the language line; the slot may be empty (then the program's language table names
// them).
struct Language_Names {
    void* data = nullptr;
    // The English name of the row whose code matches `code` as the language pickers match codes; empty when
    // none does. The view must stay valid for the frame.
    std::string_view (*name_for_code)(void* data, std::string_view code) = nullptr;
};

// The saved match under the pointer this frame (-1: none) and its box, for the hover preview.
struct Hovered_Match {
    int64_t index = -1;
    Rect box{};
};

// What the pane draws over the page: the definition popup at its anchor, or the preview of the saved word
// whose underline is hovered.
enum class Result_Overlay_Kind : int32_t { None = 0, Popup = 1, Saved_Preview = 2 };
struct Result_Pane_Overlay {
    Result_Overlay_Kind kind = Result_Overlay_Kind::None;
    Rect pane{};
    Rect anchor{};  // the selection's last box, or the hovered word's box
    int64_t unit = 0, start = 0, end = 0, card_id = 0;  // the hovered saved word
};

struct Result_Pane_State {
    Result_Layout reader_layout;
    Result_Layout history_layout;
    Result_Pane_Page reader_page;
    Result_Pane_Page history_page;
    Result_Preview_State preview;
    int64_t shown_document_id = 0;  // the document last drawn on the Reader page
    Language_Names language_names;  // empty: the language table
    Hovered_Match hovered;          // per frame
    bool anchor_visible = false;    // per frame: the popup anchor was taken this frame
    // A page that draws more of itself after the pane sets `defer_overlays` before drawing it; the pane then
    // leaves the definition popup or the saved-word preview in `overlay` for draw_result_pane_overlays, which
    // the page calls last, so that nothing of the page covers them.
    bool defer_overlays = false;
    Result_Pane_Overlay overlay;    // per frame
    // A click over the open popup that the page kept from everything it drew (the popup lies over all of it);
    // draw_result_pane_overlays gives it back for the popup.
    bool click_withheld = false;
};
