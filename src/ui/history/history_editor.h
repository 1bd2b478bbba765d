// The History editor: one capture of the History list opened by (id, captured_at), edited as a draft beside
// its saved state, translated again on the scan controller's translation thread (or cut locally while the
// services are disabled), shown in the Reader's result pane and written back to the same row with Save.
// Leaving with unsaved changes asks Save / Don't save / Cancel first.
//
// The record is in history_editor_state.h (`UI_View_State::history_editor`). Everything here runs on the UI
// thread. Long work goes elsewhere and comes back through the frame loop: a History translation is matched to
// the editor by capture id and request serial only (take_history_translation, once per frame).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ui/views.h"

// ---- Records' rules (pure) -------------------------------------------------------------------------------

// What the has-changes rule reads, tested in this order (see history_editor_has_changes).
struct History_Change_Inputs {
    bool open = false;                  // a capture is open
    bool translation_edit_changed = false;  // an inline translation edit of the History text has changed text
    bool audio_pending = false;         // an updated audio preview exists or an audio preview is being made
    uint64_t translation_serial = 0;    // a History translation in flight
    std::string_view target_language, saved_target_language;
    std::string_view source_text, saved_source_text;
    const History_Translations* translations = nullptr;
    const History_Translations* saved_translations = nullptr;
};
bool history_changes_pending(const History_Change_Inputs& inputs);

// ---- Opening and closing ----------------------------------------------------------------------------------

// Opens the capture (id, captured_at): the pending click is consumed and the row becomes the list's focused
// pair; the row is read under the repository lock. A vanished row says "This capture is no longer in History"
// and marks the list snapshot invalid; a database error goes to the status line. True when the editor opened.
bool begin_history_edit(UI_State* ui, History_Selection capture);
// Closes the editor: frees its strings, translations, document and the History text's undo history, closes
// the definition popup and the target-language list, ends editing of its text and zeroes the record (the
// test hook of the leave box stays).
void reset_history_editor(UI_State* ui);
bool history_editor_open(const UI_State* ui);
// A scan request runs (History translation included), so the editor is read-only.
bool history_editor_busy(UI_State* ui);

// ---- Changes and Save ------------------------------------------------------------------------------------

// An inline translation edit is open on the History text (History page, capture open).
bool history_translation_edit_open(UI_State* ui);
// That edit's text differs from the translation it started with, and it still names a segment on screen.
bool history_translation_edit_changed(UI_State* ui);
bool history_editor_has_changes(UI_State* ui);
// Save: an open inline translation edit of the History text is applied first (when it cannot be, nothing is
// saved, the edit stays open and the status asks for a translation or Cancel); then a text-only save on the UI
// thread, or, with an updated recording that matches the draft, a save with audio queued on the speech thread
// (finished when its answer arrives). True when the row was written or the save queued; on failure the draft
// stays and the status line says why.
bool save_history_edit(UI_State* ui);
// The draft becomes the saved state; status "History changes saved".
void accept_history_saved_draft(UI_State* ui);

// ---- The History document -------------------------------------------------------------------------------

// A new generation for the History document (next_history_document_generation: a negative one goes up by one,
// anything else becomes the most negative 64-bit value, so History documents never meet the Reader's); closes the definition
// popup and clears the result pane's selection and hover state.
void invalidate_history_document(UI_State* ui);
// The draft of the shown segmentation as a Document (id = the History document generation). Owned by the
// editor; valid until the next call or the editor closes. An empty document when no capture is open.
const Document* history_editor_document(UI_State* ui);

// The shown translation no longer belongs to the draft source text (the stale bar of the pane); false while no
// capture is open. Inside or outside the pane's swap.
bool history_translation_stale(UI_State* ui);

// ---- Translation ----------------------------------------------------------------------------------------

// The repeat guard: the shown segmentation's draft already translates the current source text.
bool history_translation_is_current(UI_State* ui);
// The Translate action of the editor's Translation options: the local segmentation while the services are
// disabled, else a Translate_History_Text request (source language only when chosen by hand).
void translate_history_text(UI_State* ui);
// The local segmentation of the draft (services disabled): refused while a scan, a dictionary lookup, speech, a
// save with audio or a Reader vocabulary save is under way; resets the inline translation edit. True when the
// draft translation was replaced.
bool segment_history_draft(UI_State* ui);
// The frame loop's step after the scan events: takes a waiting History translation when the editor still
// shows that capture and waits for that serial; otherwise drops it. Also clears the serial after a failure.
void take_history_translation(UI_State* ui);
// Sentence, Newline or Whole_Text chosen in the editor's Translation options.
void set_history_segmentation(UI_State* ui, Text_Segmentation segmentation);
// Row `index` of the 138-row language table chosen as the draft target; codes outside the 26 targets are
// refused. Going back to the saved target restores the saved translations.
void set_history_target_language(UI_State* ui, int64_t index);

// ---- Leaving ---------------------------------------------------------------------------------------------

// The "Unsaved changes" box: Save, Don't save, Cancel (the default for Enter and Escape); a failed box is
// Cancel.
Unsaved_Changes_Choice history_leave_dialog(UI_State* ui);
// The guard before leaving the editor for `target` (1 list, 2 Reader, 3 Vocabulary, 4 Settings, 5 quit).
// True when the editor is closed and the page switched (or there was nothing to guard); code 5 then sets the
// editor's quit_requested.
bool leave_history_editor(UI_State* ui, int32_t target);

// ---- The result pane's swap -----------------------------------------------------------------------------

// While the Reader's result pane draws (or copies) the History document, the App's current document is the
// History document and the settings' target language, language mode, manual source language and
// segmentation hold the editor's values; the History pane's scroll comes from the editor. The end puts
// everything back, so that the Reader keeps its own document and values.
struct History_Pane_Swap {
    bool active = false;
    std::string target_language;
    std::string manual_source_language;
    Language_Mode language_mode = Language_Mode::Auto;
    Text_Segmentation text_segmentation = Text_Segmentation::Sentence;
};
void begin_history_pane_swap(UI_State* ui, History_Pane_Swap* swap);
void end_history_pane_swap(UI_State* ui, History_Pane_Swap* swap);

// ---- Copying ---------------------------------------------------------------------------------------------

// Ctrl+C while the editor is open: the History selection through the Reader's copy, with the History
// document and settings swapped in for the call; the Reader's own state is unchanged afterwards.
bool copy_history_selection(UI_State* ui);

// ---- The page ---------------------------------------------------------------------------------------------

// The editor's header in a window `window_width` logical pixels wide: the title, Back and Save (each an icon
// button when the row is too narrow), the arrangement switch, and the five audio buttons on the first row
// when they leave room, else on a second row.
struct History_Toolbar {
    Rect title{};
    Rect back{}, save{};
    bool back_icon = false, save_icon = false;
    Rect above{}, side_by_side{};
    std::array<Rect, 5> audio{};
    bool audio_icons = false;
    Rect voice{};             // the page toolbar's voice control, leading the audio row (none without services)
    Rect audio_status{};      // the audio status line under the buttons
    std::vector<Rect> items;  // what the configuration bar frames
};
History_Toolbar history_toolbar_layout(int32_t window_width, UI_State* ui);

// ---- Drawing --------------------------------------------------------------------------------------------

// Draws the editor into the History page: the toolbar in the page header, then, scrolled through the page's
// viewport with its scroll bar when taller, the source pane, the translation options and the result pane.
// Called by the History page while a capture is open. What lies over the page's controls waits for
// draw_history_editor_overlays.
void draw_history_editor(UI_State* ui, int32_t width, int32_t height);
// After the whole History page and its voice control: the result pane's definition popup or saved-word
// preview (with the click withheld for the popup), then an open target-language list over it. Clears what was
// left for it when the editor closed meanwhile.
void draw_history_editor_overlays(UI_State* ui);
