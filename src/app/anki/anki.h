// Anki export and sync: saved vocabulary cards of one source language become an `Anki_Export` (card fronts,
// backs, tags, identities and the pronunciation files they refer to), which is either written as an Anki
// package (".apkg": a stored ZIP of a fresh schema-11 collection database plus the media files) or added to a
// running Anki through AnkiConnect on the loopback interface.
//
// Invariants:
// - Nothing here ever deletes or edits anything in Anki, and nothing is written to the profile database: the
//   package writer uses its own SQLite connection to a temporary file; the sync only adds notes and moves cards
//   out of the old deck naming.
// - A card's sync identity "tw1|<len>:<source>|<len>:<target>|<len>:<normalized source>" names the word across
//   runs; a sync skips every exported word whose identity Anki already holds, so running it again continues
//   where a failed run stopped.
// - Errors are texts; an empty text means success. The first failure stops a job and is reported once.
//
// Threads: the export is built on the calling thread (the UI thread). The package is written by the save
// dialog's callback on whatever thread the dialog uses; it shares only its `Vocabulary_Export_Dialog` with the
// page (reference count, and `done` stored last). The sync runs on its own "Quenlith Anki sync" thread; it
// shares only its `Anki_Sync_Task` with the page (`done` stored last, then the page joins and frees).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "providers/http_transport.h"
#include "storage/cards.h"
#include "storage/repository.h"

// ---------------------------------------------------------------------------------------------------------
// Export record
// ---------------------------------------------------------------------------------------------------------

struct Anki_Export_Card {
    std::string front;          // HTML of the source text
    std::string back;           // HTML: translation, sections, then "<br><br>[sound:<file>]" when it has audio
    std::string tags;           // "quenlith source_ja target_en"
    std::string note_key;       // "<card id>:<source>:<target>:<normalized source>"
    std::string sync_identity;  // "tw1|<len>:<source>|<len>:<target>|<len>:<normalized source>"
    std::string sound_file;     // file name inside "[sound:...]"; empty without audio
};

struct Anki_Export_Media {
    std::string file_name;  // last part of the stored relative path ("quenlith-<64 hex>.wav")
    std::string cache_key;  // audio key of the saved recording; media entries are unique by it
    std::string data;       // the WAV bytes
};

// Owns everything it holds. Valid when value-initialised.
struct Anki_Export {
    std::string language;                   // the source language code the caller chose
    std::vector<Anki_Export_Card> cards;    // in the order of the input list
    std::vector<Anki_Export_Media> media;   // distinct recordings, in order of first use
    int64_t card_count = 0;                 // cards exported
    int64_t incomplete_count = 0;           // cards of the language without translation and definition
    int64_t audio_count = 0;                // exported cards that carry a sound
    int64_t audio_unavailable_count = 0;    // exported cards whose saved recording could not be used
};

// Builds the export of the cards whose source language equals `source_language` byte for byte, loading each
// card's recording through `repository` (none: no card gets a sound). On failure `*out` stays empty and the
// text says why. Any thread that may use the repository.
std::string build_anki_vocabulary_export(std::span<const Card> cards, std::string_view source_language,
                                         Repository* repository, Anki_Export* out);
// Frees everything and leaves the record zeroed. Safe on a zeroed record.
void free_anki_export(Anki_Export* export_);

// Appends "<br><br>" when `*has_content`, then "<b>title</b><br>"; sets `*has_content`.
void write_anki_section_start(std::string* builder, std::string_view title, bool* has_content);
// Appends `text` HTML-escaped: & < > " ' and tab as entities, CR, LF and CR LF as one "<br>", invalid bytes as
// U+FFFD. Other C0 controls and DEL are dropped: a U+001F would split the note's fields.
void write_anki_html_text(std::string* builder, std::string_view text);
// Appends prefix + the language's tag form (ASCII letters lower-cased, digits, '_' and '-' kept, other bytes
// '_' once something was kept); nothing when the language is blank.
void write_anki_language_tag(std::string* builder, std::string_view prefix, std::string_view language);
// The identifier form of a language code for deck names and ids: bytes 0-9 A-Z a-z _ - kept, any other byte
// '_' once the output is not empty, dropped before that.
std::string anki_safe_identifier(std::string_view name);

// ---------------------------------------------------------------------------------------------------------
// Package archive (stored ZIP, built in one buffer)
// ---------------------------------------------------------------------------------------------------------

inline constexpr int64_t anki_max_media_files = 65533;  // entry counts are 16 bits; two entries are fixed

// "collection.anki2", "media", then "0", "1", ... with the media bytes. On failure `*archive` is empty.
std::string build_anki_package_archive(std::string_view collection, const Anki_Export& export_,
                                       std::string* archive);
// {"0":"<file name>","1":...}; "{}" without media.
std::string build_anki_media_map(const Anki_Export& export_);
// Appends `text` as the inside of a JSON string, byte by byte: quote, backslash and C0 controls escaped;
// every other byte (DEL and UTF-8 sequences included) as it is.
void write_anki_json_string_content(std::string* builder, std::string_view text);
void anki_zip_write_u16(std::string* builder, uint16_t value);
void anki_zip_write_u32(std::string* builder, uint32_t value);

// ---------------------------------------------------------------------------------------------------------
// Package file (collection database and the written file)
// ---------------------------------------------------------------------------------------------------------

// The save dialog's record, shared by the Vocabulary page and the dialog's callback. The page creates it with
// both references, moves the export in and opens the dialog; the callback writes `cancelled`, `path` and
// `error`, then stores `done`; the page reads them only after it saw `done`.
struct Vocabulary_Export_Dialog {
    std::atomic<int32_t> reference_count{2};  // the page's and the callback's
    std::atomic<int32_t> done{0};             // stored 1 (exchange) after every outcome field is written
    bool cancelled = false;                   // the dialog closed without a file
    std::string file_name;                    // default file name offered by the dialog
    Anki_Export export_;                      // read only once the dialog is open
    std::string path;                         // the path written (".apkg" appended where needed)
    std::string error;                        // empty on success and on cancel
};

// The dialog's completion. `files` is the dialog's list: null when the dialog failed (`dialog_error` says why),
// empty or holding one empty path when the user cancelled. Writes the package for the first path, stores
// `done` and releases the callback's reference. Any thread.
void vocabulary_export_dialog_callback(Vocabulary_Export_Dialog* dialog, const char* const* files,
                                       std::string_view dialog_error);
// Drops one reference; the last one frees the record. Null is ignored. Any thread.
void release_vocabulary_export_dialog(Vocabulary_Export_Dialog* dialog);

// Clock of one package: nanoseconds since 1970 (UTC). 0 reads the system clock.
struct Anki_Package_Options {
    int64_t now_ns = 0;
};

// Writes the package for `chosen_path` (".apkg" appended unless it already ends in it, any case). The
// collection is built in a fresh "quenlith-anki-XXXXXX" folder under $TMPDIR (else /tmp), which is always
// removed; the package goes to a temporary file beside the target and is renamed over it, so a failure leaves
// an existing file untouched. `*written_path` is set whenever the path was computed. Any thread.
std::string write_anki_package_file(const Anki_Export& export_, std::string_view chosen_path,
                                    std::string* written_path, Anki_Package_Options options = {});
// The path a chosen name is written to: unchanged when its extension is ".apkg" in any case, else + ".apkg".
// A dot before the last '/' or '\' is no extension.
std::string anki_package_path(std::string_view chosen_path);
// Fills an open, empty SQLite database with the collection of `export_` (schema, col row, notes, cards).
std::string create_anki_collection_database(sqlite3* connection, const Anki_Export& export_, int64_t now_ns);
// First four bytes of the SHA-1 of the text, big-endian.
uint32_t anki_field_checksum(std::string_view text);

// The collection's JSON texts (no white space between tokens).
struct Anki_Collection_Ids {
    std::string lang;       // anki_safe_identifier of the language, "unknown" when that is empty
    int64_t deck_id = 0;    // CRC-32 of lang + 1,700,000,000,000
    int64_t model_id = 0;   // CRC-32 of lang + 1,710,000,000,000
    std::string deck_name;  // "Quenlith <lang>"
};
Anki_Collection_Ids anki_collection_ids(std::string_view language);
std::string anki_model_json(const Anki_Collection_Ids& ids, int64_t seconds);
std::string anki_decks_json(const Anki_Collection_Ids& ids, int64_t seconds);
std::string anki_collection_config_json(const Anki_Collection_Ids& ids);
std::string anki_deck_config_json();

// ---------------------------------------------------------------------------------------------------------
// AnkiConnect client
// ---------------------------------------------------------------------------------------------------------

// AnkiConnect's own address: fixed, never a setting. Tests aim a task at a loopback fake instead.
inline constexpr const char* ankiconnect_url = "http://127.0.0.1:8765/";

struct Anki_Sync_Card_Info {
    int64_t card_id = 0;    // cardId
    int64_t note_id = 0;    // note
    std::string deck_name;  // deckName
};

struct Anki_Sync_Note_Info {
    std::string model_name;     // modelName
    std::string key;            // fields.QuenlithKey.value
    std::vector<int64_t> cards;  // cards
};

struct Anki_Sync_Audio {
    std::string filename;
    std::string data;  // Base64 of the file bytes
    std::vector<std::string> fields;
};

struct Anki_Sync_Add_Note {
    std::string deck_name;
    std::string model_name;
    std::string key;    // fields.QuenlithKey
    std::string front;  // fields.Front
    std::string back;   // fields.Back
    std::vector<std::string> tags;
    std::vector<Anki_Sync_Audio> audio;  // left out of the JSON when empty
};

// POSTs {"action":<action>,"version":6,"params":<params>} to `url` with Content-Type as the only header it
// adds, and checks the reply envelope. On success `*response` holds the reply (its "result" is the caller's to
// read); on failure it is empty. The sync thread.
std::string anki_sync_call(const Http_Transport& transport, std::string_view url, std::string_view action,
                           std::string_view params, Http_Response* response);
std::string anki_sync_cards_info(const Http_Transport& transport, std::string_view url,
                                 std::span<const int64_t> card_ids, std::vector<Anki_Sync_Card_Info>* cards);
std::string anki_sync_change_deck(const Http_Transport& transport, std::string_view url,
                                  std::span<const int64_t> card_ids, std::string_view deck);
// The "params" JSON of addNote; empty when a text is not valid UTF-8.
std::string anki_add_note_params(const Anki_Sync_Add_Note& note);

// ---------------------------------------------------------------------------------------------------------
// Sync
// ---------------------------------------------------------------------------------------------------------

struct Anki_Sync_Result {
    int64_t added = 0;               // notes added and verified in this run
    int64_t already_present = 0;     // exported words whose identity Anki already had
    int64_t moved = 0;               // cards moved from the old deck into the language deck
    int64_t incomplete_skipped = 0;  // the export's incomplete_count
    int64_t audio_unavailable = 0;   // the export's audio_unavailable_count
    std::string error;               // empty on success, else the message that stopped the run
};

// Shared by the page and the sync thread. The thread owns `export_` and `result` while it runs; the page reads
// them only after it saw `done`, and frees the task through finish_anki_sync_task.
struct Anki_Sync_Task {
    pthread_t thread{};
    bool thread_started = false;   // `thread` is running or waits to be joined
    std::atomic<int32_t> done{0};  // stored 1 (exchange) by the thread as its last step
    Http_Transport transport;     // copy of the AnkiConnect transport's table
    std::string url;              // ankiconnect_url in the program
    Anki_Export export_;
    Anki_Sync_Result result;
};

// The run itself: writes `task->result`, then stores `done`. Called on the sync thread (or directly in tests).
void sync_anki_vocabulary(Anki_Sync_Task* task);
// Starts the "Quenlith Anki sync" thread over a new task that takes the export (moved out of `*export_`).
// Null with `*error` "Could not start Anki sync" when the thread cannot start; the export is then freed.
Anki_Sync_Task* start_anki_sync_task(const Http_Transport& transport, std::string_view url, Anki_Export* export_,
                                     std::string* error);
// Joins the thread (waiting for it to end) and frees the task with its export and result. Null is ignored.
void finish_anki_sync_task(Anki_Sync_Task* task);
// "Quenlith Sync - Japanese (ja)" for a code of the language table, else "Quenlith Sync - <safe code>".
std::string anki_sync_deck_name(std::string_view code);
