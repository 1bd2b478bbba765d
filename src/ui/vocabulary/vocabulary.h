// The Vocabulary page: the saved words of one source language as a virtualised list with search, collection
// filter and sort; selection for export and deletion; the word editor with its automatic save; the Anki export
// and sync actions. Records are in vocabulary_state.h, reached through `ui->views`.
//
// Everything here runs on the UI thread. The lists read the repository only when its vocabulary revision
// moved or the change poll cleared `valid`; a frame in which nothing changed touches no database. Saves go
// through Storage's validated card edit; every leave action (another row, language, selection mode, page,
// quit, a click outside) saves first and is cancelled when the save fails.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/cards.h"
#include "ui/views.h"

struct App;

// =====================================================================================================
// Lists and word order (vocabulary_lists.cpp)
// =====================================================================================================

// The cards, reloaded first when the revision moved or `valid` was cleared. On error the text is returned
// and `*cards` is null; the page shows the text and the next frame tries again.
std::string refresh_vocabulary_lists(UI_State* ui, const std::vector<Card>** cards);
// Installs a freshly loaded list (taking it), keeps the word order and the search texts in step, and
// invalidates the visible list.
void replace_vocabulary_cards(Vocabulary_Lists* lists, std::vector<Card>* new_cards);
void build_vocabulary_word_order(Vocabulary_Lists* lists);
void free_vocabulary_word_order(Vocabulary_Lists* lists);
bool vocabulary_word_less(const Vocabulary_Word_Entry& a, const Vocabulary_Word_Entry& b);
bool vocabulary_recently_edited_less(const Card& a, const Card& b);
bool vocabulary_newest_less(const Card& a, const Card& b);
// The normalised search text of a card: every searched field through normalize_for_match, joined by NUL.
std::string vocabulary_search_text(const Card& card);
// Whether the normalised search occurs in one of the fields of a search text.
bool vocabulary_search_contains(std::string_view search_text, std::string_view normalized_search);
// The visible list (indexes into the cards), rebuilt only when its key changed.
const std::vector<int64_t>& filtered_vocabulary_snapshot(UI_State* ui);
// The same over explicit inputs (tests and the benchmark): `held_index` is read and, when -1, recorded.
const std::vector<int64_t>& vocabulary_visible_cards(Vocabulary_Lists* lists, const Vocabulary_View& view,
                                                     int64_t held_card_id, int64_t* held_index);
std::vector<std::string> vocabulary_languages(std::span<const Card> cards);
void prune_vocabulary_selection(Vocabulary_View* view, std::span<const Card> cards);
void set_vocabulary_language(UI_State* ui, std::string_view code);
// "Japanese (ja)", the bare code outside the language table, "No saved languages" for an empty code.
std::string language_filter_label(std::string_view code);
// Rows of the page's three drop-downs (language, collection, sort) and the selected row.
struct Vocabulary_Menu {
    std::vector<std::string> rows;
    int64_t selected = -1;
    Rect anchor{};
    std::string footer;
};
Vocabulary_Menu vocabulary_menu_model(UI_State* ui, Dropdown_Kind kind);
// Applies a chosen row of one of the page's drop-downs.
void commit_vocabulary_dropdown(UI_State* ui, Dropdown_Kind kind, int64_t row);
void free_library_lists(Library_Lists* lists);

inline constexpr const char* vocabulary_collection_labels[3] = {"All words", "With audio", "Without audio"};
inline constexpr const char* vocabulary_sort_labels[3] = {"Recently edited", "Date added (newest)", "Word (A–Z)"};

// =====================================================================================================
// The page (vocabulary_page.cpp)
// =====================================================================================================

// Draws the page into the content area and, last, the popup of its open drop-down.
void draw_vocabulary(UI_State* ui, int32_t width, int32_t height);
// The content rectangle of a list page in a window of that size: right of the sidebar, below the page
// header, above the status line.
Rect vocabulary_content_rect(const UI_State* ui, int32_t width, int32_t height);
// The same into a content rectangle (right of the sidebar, below the page header, above the status line).
void draw_vocabulary_in(UI_State* ui, Rect content);
// The page's panels in a content rectangle; `first_row` is where the list's first row is drawn when the list
// is scrolled to the top.
struct Vocabulary_Panels {
    Rect language, sync, search, list, editor, first_row;
    int32_t button_width = 0, columns = 1;
};
Vocabulary_Panels vocabulary_panels_layout(UI_State* ui, Rect content);
void set_vocabulary_selection_mode(UI_State* ui, bool on);
void toggle_vocabulary_selection(UI_State* ui, int64_t card_id);
void select_all_vocabulary_cards(UI_State* ui);
// "Delete selected": the first call asks for confirmation, the second deletes.
void delete_selected_vocabulary_cards(UI_State* ui);
// "Delete" of the open word: the first call asks for confirmation, the second deletes.
void delete_open_vocabulary_card(UI_State* ui);
// A row click outside selection mode (`click_count` 2 = double click).
void open_vocabulary_row(UI_State* ui, const Card& card, int click_count);
// Whether a press at (x, y) leaves the open word: outside the list, its scroll bar and the editor.
bool vocabulary_press_leaves_editor(const UI_State* ui, int32_t x, int32_t y);

// =====================================================================================================
// The word editor (vocabulary_editor.cpp)
// =====================================================================================================

void begin_vocabulary_edit(UI_State* ui, const Card& card, bool focus);
void reset_vocabulary_editor(UI_State* ui);
void mark_vocabulary_edit_dirty(UI_State* ui, Card_Edit_Field bit);
// True when nothing remains to save (saved, or nothing dirty); false when the save failed or was refused.
bool save_vocabulary_edit(UI_State* ui);
// The frame loop's timed save: when a word is open, dirty, and its save time has come.
void run_vocabulary_auto_save(UI_State* ui);
// The leave rule (quit, page switch, outside click): save and close; false cancels the action.
bool leave_vocabulary_editor(UI_State* ui);
void add_vocabulary_edit_alias(UI_State* ui);
void add_vocabulary_sense(UI_State* ui);
void remove_vocabulary_sense(UI_State* ui, size_t index);
void back_from_vocabulary_advanced_edit(UI_State* ui);
void open_vocabulary_advanced_edit(UI_State* ui);
// Picks up edits of the editor's fields that the fields reported since the last call (dirty bits, save time).
void collect_vocabulary_field_changes(UI_State* ui);
// Draws the editor panel's body for the open card.
void draw_vocabulary_editor(UI_State* ui, Rect panel, const Card* card);
// The dirty bit a field sets; -1 for fields of no bit.
int32_t vocabulary_field_dirty_bit(Input_Field field);

// =====================================================================================================
// Pronunciation audio of the open word and the rows' play buttons (vocabulary_audio.cpp)
// =====================================================================================================

// Draws the section and performs at most one of its actions; returns its height.
int32_t draw_vocabulary_audio_section(UI_State* ui, int32_t x, int32_t y, int32_t width);
// Audio_Load, Audio_Preview or Audio_Update for the open word; refusals become the section's error.
void start_vocabulary_audio_request(UI_State* ui, Speech_Request_Kind kind);
// Plays (or, when it already plays, stops) the saved audio or the preview.
void play_vocabulary_audio(UI_State* ui, bool preview);
void discard_vocabulary_audio_preview(UI_State* ui, bool free_view, bool keep_playback);
// "Discard": both generations (the view's and the preview's) are marked discarded in storage, then dropped.
void discard_vocabulary_audio(UI_State* ui);
void vocabulary_audio_error(UI_State* ui, std::string_view text);
// A preview exists and was made for the open word and language as they are now (trimmed).
bool vocabulary_audio_preview_current(UI_State* ui);
// The view holds an unfinished generation of exactly this text and language in the current voice, so that
// "Generate remaining" resumes it (the History editor asks the same).
bool audio_view_matches_text(UI_State* ui, Audio_Generation_View* view, std::string_view text,
                             std::string_view language);
std::string_view vocabulary_audio_status_text(UI_State* ui);
// Part of reset_vocabulary_editor: stops the section's playback and frees its state and generation view.
void reset_vocabulary_audio_editor(UI_State* ui);
// An Audio_Update of the open word is in flight: the word can be neither saved nor left, nor deleted.
bool vocabulary_audio_update_pending(UI_State* ui);
// At least one service key is saved (or the shell keeps no credentials): new audio may be asked for.
bool audio_service_keys_present(const UI_State* ui);
// A row's play button: stops the row's load or sound, else asks for the card's saved audio.
void toggle_vocabulary_row_audio(UI_State* ui, const Card& card);
// The row's load is pending or its sound plays.
bool vocabulary_row_audio_busy(UI_State* ui, int64_t card_id);
// Audio_Load, Audio_Preview and Audio_Update events of the Vocabulary page (rows and the editor section).
void poll_vocabulary_audio_event(UI_State* ui, Speech_Event* event);
// Joins the library pages to the speech poll: their saved-audio events and the ready-part playback of their
// generation views.
void install_library_speech_routes(UI_State* ui);

// =====================================================================================================
// Export and sync (vocabulary_export.cpp)
// =====================================================================================================

void start_vocabulary_export(UI_State* ui, std::span<const Card> cards, bool selected_only);
std::vector<Card> selected_vocabulary_cards(const Vocabulary_View& view, std::span<const Card> cards);
void start_anki_sync(UI_State* ui, std::span<const Card> cards);
// The frame loop's hand-over of a finished export dialog and a finished sync (status line, release, join).
void finish_vocabulary_export(UI_State* ui);
void finish_vocabulary_sync(UI_State* ui);
// Teardown: drops the page's reference of an open dialog and joins a running sync.
void release_vocabulary_tasks(UI_State* ui);
// The default file name offered by the save dialog.
std::string vocabulary_export_file_name(std::string_view language, bool selected_only);

// =====================================================================================================
// The frame loop's part of the list pages (library_frame.cpp)
// =====================================================================================================

// Timed work, once per frame: a finished export dialog, a finished sync, then the vocabulary auto-save.
void run_library_frame_work(UI_State* ui);
// The database change poll (the frame loop runs it at most every 500 ms on the list pages): when another
// connection wrote, both list snapshots reload. False when the lock was busy or the database is closed.
bool poll_library_database_changes(UI_State* ui);
// Teardown of both list pages: the open word is closed without saving, an open dialog is let go, a running
// sync is cancelled and joined, and the snapshots are freed.
void release_library_pages(UI_State* ui);
