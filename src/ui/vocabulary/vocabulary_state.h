// The Vocabulary page's records inside the views' record: the page view (language, search, filters,
// selection, the export and sync in flight), the card lists with their alphabetical word order and search
// texts, and the word editor. Procedures are in vocabulary.h. UI thread only.
//
// Invariants of `Vocabulary_Lists`:
//   - `word_order` entries and `visible` hold indexes into `cards`; whoever replaces `cards` rebuilds or
//     clears both (replace_vocabulary_cards), so no index outlives its list.
//   - `search_texts` is empty (not built) or parallel to `cards`: entry i is the normalised search text of
//     cards[i], its fields joined by NUL bytes so that a search never matches across two fields.
//   - `word_order` is empty (not built) or holds exactly one entry per card, sorted by vocabulary_word_less.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "app/speech_controller.h"
#include "domain/dictionary_result.h"
#include "providers/http_transport.h"
#include "storage/cards.h"
#include "storage/vocabulary_edit.h"
#include "ui/toolkit/toolkit.h"

struct Vocabulary_Export_Dialog;  // app/anki/anki.h
struct Anki_Sync_Task;            // app/anki/anki.h

enum class Vocabulary_Collection : int32_t { All_Words = 0, With_Audio = 1, Without_Audio = 2 };
enum class Vocabulary_Sort : int32_t { Recently_Edited = 0, Newest = 1, Word = 2 };

struct Vocabulary_Word_Entry {
    int64_t card_id = 0;
    std::string word;   // normalize_for_match of the card's source_text
    int64_t index = 0;  // position of the card in Vocabulary_Lists::cards
};

// The inputs of the last visible-list rebuild.
struct Vocabulary_Visible_Key {
    std::string language;
    std::string search;
    Vocabulary_Collection collection = Vocabulary_Collection::All_Words;
    Vocabulary_Sort sort = Vocabulary_Sort::Recently_Edited;
    int64_t held_card_id = 0;
    int64_t held_index = -1;
    bool valid = false;
};

// The Vocabulary half of the library lists.
struct Vocabulary_Lists {
    std::vector<Card> cards;  // list_cards order: updated_at descending, then id descending
    bool valid = false;       // cleared by the database change poll when another connection wrote
    int64_t revision = 0;     // the repository's vocabulary revision at the last load
    std::vector<std::string> languages;                 // distinct source languages, first appearance first
    std::vector<Vocabulary_Word_Entry> word_order;      // empty until the Word sort is first used
    std::vector<std::string> search_texts;              // empty until the first search
    std::vector<int64_t> visible;                       // indexes into cards
    Vocabulary_Visible_Key visible_key;
    uint64_t loads = 0;       // list_cards calls that succeeded (the benchmark counts them)
};

// One dictionary sense row's two editing slots.
struct Vocabulary_Sense_Inputs {
    Text_Input_State meaning;
    Text_Input_State part_of_speech;
};

// The word editor. `values` are indexed by Input_Field (only Alias and the vocabulary fields are used).
struct Vocabulary_Editor {
    int64_t card_id = 0;  // the open word; 0 = none
    std::array<std::string, input_field_count> values;
    Dictionary_Result dictionary;  // edited copy; lemma, reading and grammar note live in values meanwhile
    std::vector<Vocabulary_Sense_Inputs> sense_inputs;
    Card_Audio audio;             // the card's audio as it was when the word was opened
    bool include_audio = false;   // "Include audio in Anki"
    int32_t encounter_count = 0;  // of the open card, for the caption
    bool pristine = false;        // opened without focus and not touched since
    Card_Edit_Fields dirty = 0;
    std::string aliases_before;   // aliases text before the first alias change since the last save
    bool has_aliases_before = false;
    uint64_t save_at = 0;         // SDL tick (ms) of the auto-save; 0 = none
    bool advanced = false;
    bool mode_chosen = false;
    Scrollbar_State scroll;
    int32_t content_height = 0;   // of the panel's body as last drawn (sizes its scroll bar)
    int64_t held_index = -1;      // list position the open word is held at; -1 = not recorded
    bool scroll_to_row = false;
    uint64_t (*now_ms)() = nullptr;   // the tick clock; empty = SDL_GetTicks (tests inject their own)
    int64_t (*wall_ms)() = nullptr;   // Unix ms; empty = the system clock
};

// The word editor's "Pronunciation audio" section: the one pending request of the open word, its saved audio
// once loaded, and the unsaved preview. The preview's generation view and the section's playback markers live
// with the speech views (`Speech_View_State`: views[1], owners.vocabulary_*).
struct Vocabulary_Audio_State {
    Speech_Job_Progress preview_progress;  // generation of the last finished preview (kept for Discard)
    uint64_t request_id = 0;               // the pending request; 0 = none (one at a time)
    Speech_Request_Kind request_kind = Speech_Request_Kind::Audio_Load;
    std::string request_text;              // word and language sent with the pending request
    std::string request_language;
    std::string saved_wav;                 // the word's saved audio once loaded
    std::string preview_wav;               // the unsaved preview
    Card_Audio preview_audio;              // its description (voice, locale, size)
    std::string preview_text;              // word and language the preview was made for
    std::string preview_language;
    std::string error;                     // the section's last error; empty = none
    std::array<Rect, 5> buttons{};         // generate, play current, play updated, Update audio, Discard as last drawn
};

struct Vocabulary_View {
    std::string language;  // selected source language; empty when nothing is saved
    std::string search;    // bound to Vocabulary_Search
    Vocabulary_Collection collection = Vocabulary_Collection::All_Words;
    Vocabulary_Sort sort = Vocabulary_Sort::Recently_Edited;
    int64_t selected_card_id = 0;
    int64_t delete_card_id = 0;
    bool selection_mode = false;
    std::vector<int64_t> selected_ids;  // in the order they were selected
    bool confirm_delete_selected = false;
    Vocabulary_Export_Dialog* export_dialog = nullptr;  // one reference is the page's
    Anki_Sync_Task* sync_task = nullptr;
    Http_Transport anki_transport;  // copy of the AnkiConnect transport table
    std::string anki_url;           // AnkiConnect's address; empty = the fixed one
    Scrollbar_State list_scroll;
    Rect list_rect{}, editor_rect{}, list_scrollbar_rect{};
    Rect language_anchor{}, collection_anchor{}, sort_anchor{};
};
