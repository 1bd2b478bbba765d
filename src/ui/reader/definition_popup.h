// The Reader's definition popup: the word entry of a selected word (its translation, dictionary entry and the
// user's notes), the dictionary lookup behind it, the form that edits it, the Refresh with its confirmation and
// the vocabulary save.
//
// The popup's state lives in `Reader_View_State::popup`. Lookups go to the dictionary controller and come back
// through its event channel, drained once per frame by `poll_dictionary_controller`; a save goes to the
// vocabulary-save controller as a Vocabulary_Save speech request and comes back through
// `poll_reader_vocabulary_save`. Nothing here waits for a worker. UI thread only.
//
// Pronunciation audio: the speaker button pronounces the word (src/ui/speech/pronunciation.h); the audio it
// prepared is saved with the card as it is, and without it the save synthesizes the word on the speech thread.
// While new audio cannot be made (no speech key, services disabled), the controls that need it are disabled
// with the reason.
#pragma once

#include <SDL3/SDL.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/dictionary_controller.h"
#include "storage/card_audio.h"
#include "ui/speech/pronunciation.h"
#include "ui/speech/speech_views.h"
#include "ui/toolkit/toolkit.h"

enum class Dictionary_Refresh_Choice : int64_t { Ask = 0, Cancel = 1, Refresh = 2 };

// The editing slots of one dictionary sense: meaning and part of speech.
struct Reader_Sense_Editor {
    Text_Input_State meaning;
    Text_Input_State part_of_speech;
};

struct Reader_Definition_Popup {
    Reader_Definition definition;  // the entry shown and edited
    Reader_Definition unedited;    // deep copy taken when the entry was opened; edits are found against it
    bool open = false;
    bool save_audio = false;       // "Save pronunciation audio"
    bool save_audio_at_open = false;
    bool editing = false;          // Edit pressed, not yet Done or Cancel
    bool details_expanded = false; // "Dictionary details" open
    bool dictionary_pending = false;
    int64_t dictionary_pending_id = 0;
    bool edited_during_lookup = false;  // a meaning was added or removed while the lookup ran
    std::string dictionary_notice;      // last lookup failure or refusal
    Card_Audio pronunciation_audio;     // the WAV prepared for this word, when there is one
    std::string pronunciation_wav;
    // Word pronunciation (src/ui/speech/pronunciation.h): the user waits for it, the job preparing it (it
    // outlives a dismissal until the frame step frees it), the stream playing it and the identity of the
    // remembered audio.
    bool pronunciation_wanted = false;
    Pronunciation_Job* pronunciation_job = nullptr;
    SDL_AudioStream* pronunciation_stream = nullptr;
    uint64_t pronunciation_end_ticks = 0;  // tick of the playback's clock at which the stream has played out
    Audio_Drain pronunciation_drain;       // the stream's device past that tick
    Kept_Pronunciation_Target pronunciation_target;
    uint64_t pending_save_id = 0;       // the vocabulary save under way (speech request id); 0 when none
    Speech_Selection pending_save_selection;
    std::vector<Reader_Sense_Editor> sense_editors;  // parallel to definition.dictionary.senses
    int64_t sense_selected = 0;          // the sense whose field was last clicked
    int64_t remove_sense = -1;           // "Remove meaning" clicked this frame; applied after the layout pass
    // Asks before a Refresh replaces unsaved edits; tests put their own answer here.
    Dictionary_Refresh_Choice (*confirm_refresh)(SDL_Window* window) = nullptr;

    // From the previous frame: where the popup and its buttons were, and the form's scroll state.
    Rect anchor{};
    Rect rect{};
    Rect save_button{}, edit_button{}, cancel_button{}, details_toggle{};
    float form_scroll = 0;
    float form_scroll_max = 0;
    bool form_scroll_dragging = false;
    int32_t form_scroll_anchor = 0;
    int32_t definition_height = 0;       // measured height of the notes area; 0 before the first measure

    // The hover preview of a saved word: the card it shows and its texts.
    int64_t preview_card_id = 0;
    std::string preview_translation;
    std::string preview_definition;
};

// =====================================================================================================
// Opening, closing, looking up (definition_popup.cpp)
// =====================================================================================================

// Opens `definition` (moved from) in place of what is open; the anchor stays.
void open_reader_definition(UI_State* ui, Reader_Definition* definition);
// Closes the popup and forgets its entry, edits, lookup state and remembered rectangles.
void dismiss_reader_definition(UI_State* ui);
// Asks the dictionary for the open entry's word; every refusal is shown (notice and status line).
void start_reader_dictionary_lookup(UI_State* ui, bool force);
// Once per frame: takes every dictionary answer, applies the one the open popup waits for.
void poll_dictionary_controller(UI_State* ui);

// The document the result pane shows on the page now, the same inside and outside the History editor's pane
// swap: on the History page with an open capture the editor's document (its generation), target language and
// entry; elsewhere the App's current document and the settings' target language (entry 0). The popup's
// answers, Refresh, Cancel and pronunciation are matched against it.
struct Shown_Result_Document {
    int64_t id = 0;
    std::string_view target_language;
    int64_t history_entry_id = 0;  // 0: the Reader's document
};
Shown_Result_Document shown_result_document(UI_State* ui);
// The popup's page shows a result document: the Reader, or the History page with an open capture.
bool popup_page_shows_result(UI_State* ui);

// =====================================================================================================
// The form's state (definition_popup.cpp)
// =====================================================================================================

// At least one sense, one editor pair per sense, and a source language code.
void init_reader_dictionary_fields(UI_State* ui);
void reset_reader_definition_edit(UI_State* ui, bool editing);
void cancel_reader_dictionary_edit(UI_State* ui);
void add_reader_dictionary_meaning(UI_State* ui);
// Applies a "Remove meaning" clicked this frame (`remove_sense`); at most one per frame.
void apply_reader_meaning_removal(UI_State* ui);
// Whether the entry or the audio toggle differ from what was opened.
bool reader_definition_has_unsaved_edits(const Reader_Definition_Popup& popup);
void refresh_reader_dictionary(UI_State* ui, Dictionary_Service_Provider provider, bool force);
// The confirmation box: Refresh only when that button was pressed; Cancel without a window or a box.
Dictionary_Refresh_Choice confirm_dictionary_refresh(SDL_Window* window);
// Drops the prepared pronunciation audio and switches saving audio off.
void invalidate_reader_dictionary_audio(UI_State* ui);

// Whether new pronunciation audio can be made for the open word now; when not, `reason` says why.
bool reader_pronunciation_available(UI_State* ui, std::string* reason);

// =====================================================================================================
// Vocabulary save (reader_vocabulary_save.cpp)
// =====================================================================================================

// At least one sense, whose meaning becomes the trimmed primary translation.
void prepare_reader_dictionary_save(UI_State* ui);

// The entry checked against the text on screen and copied with fresh word, key, languages and contexts. On
// failure `error` holds the status text and `prepared` is empty.
struct Prepared_Vocabulary_Save {
    Reader_Definition prepared;
    std::string error;
};
Prepared_Vocabulary_Save prepare_reader_vocabulary_save(const App* app, const Reader_Definition& definition);

// The Save button's label and whether it can be pressed; `hint` is the tooltip while it cannot.
struct Reader_Save_Button {
    std::string_view label;
    bool enabled = false;
    std::string_view hint;
};
Reader_Save_Button reader_save_button(UI_State* ui, int32_t button_width);

// The Save click: checks, prepares and queues the save; every failure is on the status line.
void save_reader_vocabulary(UI_State* ui);

// Once per frame: takes at most one answer of the vocabulary-save controller and applies it.
void poll_reader_vocabulary_save(UI_State* ui);
