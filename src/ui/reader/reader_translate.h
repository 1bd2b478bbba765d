// The Reader's Translate action and the bookkeeping around its source text: which OCR document the text still
// mirrors (so that a translation of unchanged OCR text keeps its screen positions), the repeat guard that keeps
// the same text from being translated twice, taking a new current document into the text field, "Segment
// text" when the translation services are disabled, and the switch between the three per-segmentation results.
//
// Everything here runs on the UI thread and reads the Reader's state through `ui->views->reader` and the App
// through `ui->app`; without either, the procedures do nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/app.h"
#include "ui/toolkit/toolkit.h"

// =====================================================================================================
// Documents the Reader text mirrors, and taking a new document in
// =====================================================================================================

// A document of the App (the current one or a parked per-segmentation result) and its capture time.
struct Reader_Document_Ref {
    int64_t captured_at = 0;      // Unix ms; 0 when none was found
    Document* document = nullptr; // owned by the App; valid until the App's documents change
};

// The OCR document whose text the Reader text still mirrors: none while the text counts as typed or the capture
// region moved since it was mirrored; else the current document, then the three parked results in
// segmentation order, whichever is an OCR document with the mirrored id and non-empty text equal to the Reader
// text byte for byte.
Reader_Document_Ref find_reader_document(UI_State* ui);

// Takes the App's current document into the Reader text field (called when its id changed, with an empty
// `text`, and by the segmentation switch): a document whose text the hyphen clean-up rewrote replaces the
// text as typed; a new OCR document is mirrored; then the repeat guard is armed from `text` (or disarmed).
void accept_reader_result(UI_State* ui, std::string_view text);

// The scan step's last step, after the frame's scan events: a new capture whose translation was parked in the
// slot of another segmentation (`fresh_result_segmentation`) still becomes the Reader text. The mark is taken
// (cleared); when its slot holds a Translated event of a fresh scan, the Reader text becomes a copy of that
// document's text unless it already is (then the field starts over: no undo history, caret and anchor at the
// end), the text counts as typed when the hyphen clean-up rewrote it, and otherwise it mirrors that document
// and the capture region. UI thread only.
void take_fresh_scan_result(UI_State* ui);

// Arms the repeat guard and records the translated source: the normalised `text` (else the Reader text, else
// the document's text). False, with nothing changed, without an App, when no unit has a non-blank translation,
// or when the source text is refused by normalize_text_input.
bool remember_last_translated_text(UI_State* ui, std::string_view text);

// Disarms the repeat guard of the Reader and of the three parked results (the same text may be translated
// again, e.g. under a new source language). Nothing else changes.
void clear_reader_repeat_sources(UI_State* ui);

// Whether some unit has a translation that is not blank after trimming.
bool reader_document_has_translation(const Document& document);

// What a change of the shown text's segments or marks does to the result pane (a segment picked for its menu,
// a translation edited or translated again, saved vocabulary changed): the definition popup closes, the
// selection and the hovered saved word are cleared. The scroll position stays where the user left it.
void clear_reader_result_selection(UI_State* ui);
// What a new document, a target or option change does to the result pane: the above, and the Reader's pane
// scrolls back to the top.
void reset_reader_result_view(UI_State* ui);

// =====================================================================================================
// Translate
// =====================================================================================================

// The repeat condition: services not Disabled, the guard switched on, the current document in the chosen
// segmentation, a non-empty guard text, and the Reader text normalising to it.
bool reader_repeat_guard_holds(UI_State* ui);

// How the Reader's translation options look this frame. `busy`: the scan controller is running and busy.
struct Reader_Translate_State {
    std::string_view action_label = "Translate";  // or "Translating…"
    bool translate_enabled = false;
    bool options_enabled = false;
    bool segmentation_enabled = false;
    bool already_translated = false;
};
Reader_Translate_State reader_translate_state(UI_State* ui, bool busy);

// The Translate click: "Segment text" (segment_reader_draft) when the services are Disabled; else the repeat
// guard, then the mirrored OCR document as Translate_Recognized (screen positions kept) or the typed text as
// Translate_Text. Every refusal sets the status line (kind Error; the repeat guard's kind Ready).
void reader_translate(UI_State* ui);

// "Segment text": the Reader text becomes the current document locally, with no request, unless a scan, a
// speech request, a dictionary lookup or a vocabulary save is under way (then silently nothing).
void segment_reader_draft(UI_State* ui);

// =====================================================================================================
// Segmentation switch and invalidation (reader_segmentation.cpp)
// =====================================================================================================

// Parks the shown result in its segmentation's slot and brings back the new segmentation's one (or the bare
// source text), with its status. Nothing while a scan request other than a translation runs, or when the
// segmentation is already chosen.
void set_reader_text_segmentation(UI_State* ui, Text_Segmentation segmentation);

// After the vocabulary changed: the saved-marks revision rises, the current document's words are marked again,
// the popup closes and the selection goes.
void refresh_reader_saved_marks(UI_State* ui);

// The next History document generation: a negative one is incremented, any other becomes INT64_MIN.
int64_t next_history_document_generation(int64_t generation);
