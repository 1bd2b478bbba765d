// Segment targets, the segment menu and the inline translation edit of the Reader's result pane.
//
// A right-click on a translated segment makes it the menu target: a `Segment_Target` that copies enough of
// the text it was taken from to tell later whether it still names what is on screen. The menu offers editing
// the translation inline, a new translation of the segment, and the segment's audio (disabled with its reason
// until speech can make it). Moving a target into another instance (the segment being re-translated) copies
// it and empties the source. UI thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/base/types.h"
#include "domain/document.h"
#include "ui/toolkit/toolkit.h"

// The last question asked of segment_timing_playable and its answer.
struct Segment_Timing_Memo {
    std::string text;
    std::string alignment;
    int64_t start = 0;
    int64_t end = 0;
    bool playable = false;
};

// Where playback from the clicked word starts in one recording; computed once per target and recording.
struct Word_Playback_Cache {
    std::string spoken_text;     // the recording's spoken text the result was computed for
    std::string alignment_json;  // and its alignment
    bool valid = false;          // the fields below belong to these two strings
    bool has_timing = false;     // a recorded unit was found for the clicked word
    bool from_unit_start = false;  // the word lies inside a longer unit; playback starts at the unit's start
    uint64_t start_ms = 0;       // start of that unit
};

struct Segment_Target {
    bool active = false;
    bool edit_open = false;          // the inline edit panel is open (menu/edit instance)
    bool scroll_into_view = false;   // the panel asks the result pane to bring it into view once
    int64_t pending_edit_command = 0;  // 0 none, 1 apply, 2 cancel; run after the page is drawn
    int64_t page = 0;                // UI_Page of the segment
    int64_t document_id = 0;         // Reader: the Document id; History: the editor's document generation
    int64_t history_entry_id = 0;
    int64_t history_captured_at = 0;
    int64_t segmentation = 0;        // Text_Segmentation
    int64_t segment_index = 0;
    int64_t word_start = 0;          // the selected word in the segment's source text; equal: none
    int64_t word_end = 0;
    std::string translation;         // the segment's translation when taken
    std::string edit_text;           // the inline editor's text
    std::string page_source_text;    // the Reader text (or History source text) when taken
    std::string target_language;
    std::string segment_source_text;
    std::string source_language;     // unit's, else the document's, else the manual source language
    std::string document_text;
    std::string voice_id;            // filled when moved into a segment-audio instance
    std::string speech_identity;
    int64_t request_serial = 0;      // the App's request serial when taken
    int32_t menu_x = 0, menu_y = 0;  // where the right-click happened
    Rect edit_panel_rect{};          // where the panel was last drawn, clipped
    // Segment and word playback from the saved (original) and the updated recording.
    Segment_Timing_Memo original_timing;
    Segment_Timing_Memo updated_timing;
    Word_Playback_Cache original_word;
    Word_Playback_Cache updated_word;
    bool play_from_word = false;     // History segment-playback slot: play from the word once the recording loads
};

void free_segment_target(Segment_Target* target);
// Copies `from` into `to` (freed first) and empties `from`.
void move_segment_target(Segment_Target* to, Segment_Target* from);

// The result pane's segment under the mouse: a right-click of this frame on it becomes the menu target.
// `word_start`/`word_end`: the Reader selection inside the unit's source text when it holds a word, else equal.
void translation_edit_hit(UI_State* ui, int64_t segment_index, Rect segment_rect, int64_t word_start, int64_t word_end);
// The storage of the targeted segment's translation (the menu target when `target` is null), or null when the
// target no longer names a segment on screen.
std::string* translation_edit_target(UI_State* ui, Segment_Target* target, bool materialise);
// The menu target still names a segment and its translation is unchanged.
bool translation_edit_active(UI_State* ui);
// Whether a result may still be applied to `target`.
bool segment_target_matches_text(UI_State* ui, const Segment_Target& target, bool compare_translation);

// ---- The menu --------------------------------------------------------------------------------------

struct Segment_Menu_Row {
    std::string label;
    UI_Icon icon = UI_Icon::None;
    bool enabled = false;
    std::string tooltip;
    int32_t style = 3;      // button style
    bool word = false;      // a play-from-word row (shown only when a word was clicked)
};
// The rows of the menu target's page: the Reader's (edit, re-translate, regenerate audio, replay, play from
// the word) or the History editor's (the same first three, then the saved and updated recording of the
// segment, saving only its audio, and playing either recording from the word).
std::vector<Segment_Menu_Row> segment_menu_rows(UI_State* ui);
Rect segment_context_menu_rect(UI_State* ui, int32_t window_width, int32_t window_height);
// Draws the open menu over the page (its clicks were resolved before the page); resets a target that stopped
// being active ("The translation changed. Right-click it again to edit.").
void draw_segment_context_menu(UI_State* ui, int32_t window_width, int32_t window_height);
// The frame's first word on this frame's clicks, before the page is drawn: a target that stopped being active
// is reset; with the edit open a click outside its panel applies it; with the menu open a left click runs the
// row under it (or closes the menu) and is consumed, a right click closes the menu and goes on to the page.
void resolve_segment_menu_input(UI_State* ui, int32_t window_width, int32_t window_height);
// Runs row `row` of the menu (a disabled row does nothing).
void run_segment_menu_row(UI_State* ui, int64_t row);

// The unit of `document` whose translation the open edit panel replaces on the current page, or -1.
int64_t translation_edit_row(UI_State* ui, const Document& document);

// ---- The inline edit ------------------------------------------------------------------------------

void begin_translation_edit(UI_State* ui);
// The edit panel where the translation would be drawn; true when a click fell outside it.
bool draw_translation_edit_panel(UI_State* ui, Rect rect);
bool apply_translation_edit(UI_State* ui);
void replace_segment_translation(UI_State* ui, int64_t page, std::string* storage, std::string_view text);
// Applies a finished re-translation of one segment (the frame loop, once per frame): when its target still
// matches the text shown and the translation services did not change, its one translated unit replaces the
// segment's translation; otherwise it is dropped with a status saying why. The target and the event are freed.
void take_segment_retranslation(UI_State* ui);
void reset_translation_edit(UI_State* ui);
// After the page is drawn: the pending command (2 cancel, 1 apply); then cleared.
void run_translation_edit_command(UI_State* ui);
// A click outside the open panel: applies; a refused apply consumes the click and explains.
void translation_edit_click_outside(UI_State* ui);
// Why the Reader segment cannot be replayed from the full recording; empty when it can.
std::string reader_segment_replay_error(UI_State* ui);
