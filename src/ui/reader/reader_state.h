// The Reader page's own state beyond the toolkit's record: the source text the user translates and what the
// Reader remembers about it (which OCR document it mirrors, what was translated last), the search texts of the
// language drop-downs, and the controllers the Reader's actions reach.
//
// One record lives in the views' record (`UI_View_State::reader`); everything here belongs to the UI thread.
// The controllers are owned by the UI shell and bound at UI start; any may be missing (headless tests, a
// worker that could not start), and every procedure that needs one checks it first.
#pragma once

#include <cstdint>
#include <string>

#include "app/translation_freshness.h"
#include "domain/base/types.h"
#include "ui/reader/definition_popup.h"
#include "ui/reader/segment_menu.h"

struct Scan_Controller;
struct Dictionary_Controller;
struct Speech_Controller;
struct Credentials_State;

struct Reader_View_State {
    // Controllers the Reader's actions use; owned by the UI shell.
    Scan_Controller* scan = nullptr;
    Dictionary_Controller* dictionary = nullptr;
    Speech_Controller* speech = nullptr;            // the main speech controller (started with the UI)
    Speech_Controller* vocabulary_save = nullptr;   // the vocabulary-save controller (started by the first save)
    const Credentials_State* credentials = nullptr; // the saved service keys (has_key); none: keys count as present
    void* shell = nullptr;                          // data of the shell's slots below
    void (*hide_capture_overlay)(void* shell) = nullptr;  // hides the overlay over the capture region
    // The toolbar's Select region: hides the program's windows, runs the selection and keeps an accepted region
    // (status line, region generation, monitor-mode state), then shows the main window again.
    void (*select_capture_region)(void* shell) = nullptr;
    void (*clear_capture_region)(void* shell) = nullptr;  // the toolbar's Clear
    // Starts a scan of the capture region, with or without translation.
    void (*start_scan)(void* shell, bool translate) = nullptr;

    // The language drop-downs' search texts: one shared by the Reader's and the History editor's target
    // language, one for the manual source language of the Settings page.
    std::string target_language_search;
    std::string source_language_search;

    // The Reader's source text (the value of Input_Field::Manual_Text).
    std::string reader_text;
    // Normalised source text of the last translation; Translate refuses the same text again while it holds.
    std::string repeat_guard_text;
    // Normalised source text of the translation on screen and the id of its document (0: none); a translation
    // whose source no longer matches the editor is drawn as outdated.
    std::string translated_source_text;
    int64_t translated_document_id = 0;
    Translation_Freshness translation_freshness;  // memo of the last comparison of the two texts above
    bool reader_text_typed = false;        // typed or replaced: it no longer mirrors an OCR document
    int64_t synced_ocr_document_id = 0;    // the OCR document whose text reader_text mirrors
    Rect synced_ocr_region{};              // the capture region when it was mirrored
    int64_t local_segmentation_document_id = 0;  // the document "Segment text" made; 0 when the shown one was not

    // The definition popup of the selected word.
    Reader_Definition_Popup popup;
    // Segment targets: the menu and inline-edit target, the segment being re-translated, and the segments whose
    // audio is generated (Reader, History).
    Segment_Target segment_menu;
    Segment_Target retranslation;
    Segment_Target reader_segment_audio;
    Segment_Target history_segment_audio;
};

// Frees the strings and the memo; the controller pointers are left as they are.
void release_reader_view_state(Reader_View_State* reader);
