// The History editor's record: one saved capture opened from the History list, its draft (source text, target
// language, one translation per segmentation) beside the state it was last saved in, the translation in flight
// and the result pane's own view values. Procedures are in history_editor.h; the record lives in the views'
// record (`UI_View_State::history_editor`). UI thread only.
//
// Invariants:
//   - id 0 means no capture is open; then every string is empty and every translation empty;
//   - (id, captured_at) names the row that Save must find unchanged; a row re-created under the same id is
//     another capture;
//   - `document_generation` is 0 or negative: Reader documents use positive ids, so a view that remembers a
//     document id never takes the History document for a Reader document;
//   - `source_text` is the History_Source field's value (bound while the editor is open);
//   - nothing of the draft reaches the database before Save.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "app/history_document.h"
#include "storage/history.h"

// The answer of the "Unsaved changes" box. Stored values are fixed.
enum class Unsaved_Changes_Choice : int32_t { Ask = 0, Save = 1, Discard = 2, Cancel = 3 };

// Targets of leave_history_editor (and of a page switch that waits for a save with audio).
enum class History_Leave_Target : int32_t { None = 0, List = 1, Reader = 2, Vocabulary = 3, Settings = 4, Quit = 5 };

// The History result pane's view values, kept apart from the Reader's and swapped in while the pane draws.
struct History_Result_View {
    float largest = 0;        // largest scroll offset as last drawn
    bool dragging = false;    // the pane's scroll bar thumb is held
    int32_t grab = 0;         // where the thumb was grabbed
};

struct History_Editor {
    int64_t id = 0;                  // the open capture; 0 = none
    int64_t captured_at = 0;         // Unix ms; with id, the row Save must find unchanged
    Card_Audio saved_audio;          // the capture's recording as loaded
    int64_t pending_page = 0;        // History_Leave_Target to perform once a save with audio finished; 0 none
    bool quit_requested = false;     // the editor was left for quitting; the frame loop ends the program
    std::string saved_target_language;
    uint64_t translation_serial = 0; // serial of the History translation in flight; 0 = none
    float translation_scroll = 0;    // result scroll when that translation was sent (restored with its result)
    bool translation_scroll_set = false;
    Input_Source input_source = Input_Source::OCR;
    bool language_overridden = false;  // the capture's source language was chosen by hand
    int32_t region_x = 0, region_y = 0, region_width = 0, region_height = 0;
    std::string source_language;     // the capture's source language
    std::string target_language;     // draft
    std::string source_text;         // draft (the text area's value)
    std::optional<Text_Segmentation> legacy_segmentation;  // kept only while no stored translation has segments
    std::string saved_source_text;
    Text_Segmentation saved_segmentation = Text_Segmentation::Sentence;
    Text_Segmentation segmentation = Text_Segmentation::Sentence;  // draft; the one shown
    History_Translations translations;        // draft, by segmentation
    History_Translations saved_translations;  // as last saved
    // The three translations exactly as the row stores them (a capture of the old single-translation form is
    // decoded into saved_translations but stored without segments): what Save expects to find unchanged.
    History_Translations stored_translations;
    int64_t document_generation = 0; // 0 until first bumped, then always negative
    float result_scroll = 0;         // scroll offset of the History result pane
    std::array<float, 3> pending_scroll{};  // per segmentation: restored when that segmentation is shown next
    History_Result_View result_view;
    History_Document_Cache document; // the draft of the shown segmentation as a Document (result pane, copy)
    // The "Unsaved changes" box; empty = SDL's message box over the main window. Tests answer it themselves.
    Unsaved_Changes_Choice (*confirm_leave)(void* data) = nullptr;
    void* confirm_leave_data = nullptr;
};
