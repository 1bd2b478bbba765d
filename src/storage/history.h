// History: translated captures with their three segmentations, languages, region, time and optional audio.
// Storing a capture from the Reader (with the optimistic revision check against concurrent edits), trimming
// to the user's limits, listing, loading into the History editor, saving the editor's changes, deleting.
//
// Every procedure takes the shared Repository and returns an error text (empty for success). Procedures
// ending in _locked expect the caller to hold repository->lock (and, for writes, an open transaction);
// the others take the lock themselves. Returned records are owned by the caller.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/base/types.h"
#include "storage/audio_paths.h"
#include "storage/history_translation.h"
#include "storage/repository.h"

// ---------------------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------------------

// SHA-256 of the exact stored state of one capture and its audio row. Compared for equality only, never
// stored; all zero means "no revision" (a new capture).
using History_Revision = std::array<uint8_t, 32>;

// One capture as the History editor works on it.
struct History_Entry {
    int64_t id = 0;
    Input_Source input_source = Input_Source::OCR;  // a stored 1 reads as Text, anything else as OCR
    std::string source_text;
    std::string translated_text;
    Text_Segmentation text_segmentation = Text_Segmentation::Sentence;  // unknown stored values read as Sentence
    History_Translations translations;  // indexed Sentence, Newline, Whole_Text
    std::string source_language;
    std::string target_language;
    bool language_overridden = false;  // the user chose the source language
    int64_t captured_at = 0;           // Unix ms; with id, identifies the capture
    int32_t region_x = 0;
    int32_t region_y = 0;
    int32_t region_width = 0;
    int32_t region_height = 0;
    Card_Audio audio;  // history_audio joined with audio_cache; empty when the capture has no audio
};

// One line of the History list.
struct History_Row {
    int64_t id = 0;
    int64_t captured_at = 0;
    int32_t input_source = 0;
    int32_t region_width = 0;
    int32_t region_height = 0;
    std::string source_language;
    std::string target_language;
    std::string source_preview;       // first 1,024 characters after leading blanks and line breaks
    std::string translation_preview;  // likewise
    bool has_audio = false;           // a history_audio row whose asset row has a path
};

// What the "Quenlith translation" thread stores for a Save_History request.
struct History_Capture {
    History_Entry entry;                  // entry.id: the capture to update, 0 for a new one; entry.audio unused
    History_Revision expected_revision{};  // the revision the Reader last saw of entry.id
    std::string source_speech_key;        // speech_cache request key of the source text in the current voice; may be empty
    int64_t saved_at = 0;                 // Unix ms
    int64_t trim_cutoff = 0;              // captures older than this (Unix ms) are trimmed after the save
    int64_t trim_max_entries = 0;         // at most this many captures are kept
};

// One selected capture for deletion: the id and the capture time together identify it.
struct History_Selection {
    int64_t id = 0;
    int64_t captured_at = 0;
};

// A generated recording the History editor keeps with its save. The save itself goes through the saved-audio
// procedure of the audio storage, which writes the recording and the texts in one transaction.
struct History_Audio_Update {
    std::string wav_bytes;
    std::string voice_id;
    std::string locale;
    int32_t rate_percent = 0;
    std::string spoken_text;     // the text the recording speaks
    std::string alignment_json;  // its unit timings; may be empty
};

inline constexpr const char* history_changed_error =
    "The saved History entry changed. Open it in History to review your changes before saving";
inline constexpr const char* history_edit_changed_error = "The History capture changed. Reopen it before saving";
inline constexpr const char* history_not_found_error = "History capture was not found";
inline constexpr const char* history_encode_error = "could not encode History translations";
inline constexpr const char* history_snapshot_error = "Could not snapshot the History entry";

// ---------------------------------------------------------------------------------------------------------
// Reader saves ("Quenlith translation" thread)
// ---------------------------------------------------------------------------------------------------------

// Stores a new capture or updates entry.id in one BEGIN IMMEDIATE transaction: the revision check, the cached
// source speech (verified on disk) as the capture's audio, the texts, the new revision. Then trims History
// (its own lock section, failure ignored). Returns the capture id and its new revision, and in `updated`
// (when given) whether entry.id was updated in place (false: a new capture was inserted).
std::string store_history_capture(Repository* repository, const History_Capture& capture, int64_t* id,
                                  History_Revision* revision, bool* updated = nullptr);
// now - max_days days, in 64 bits (clamped instead of overflowing): the trim cut-off a History save sends.
int64_t history_trim_cutoff(int64_t now_ms, int64_t max_days);
// Deletes captures older than `cutoff` and all but the `max_entries` newest (by capture time, then id).
// Autocommit; callers ignore the result.
std::string trim_history(Repository* repository, int64_t cutoff, int64_t max_entries);
// The revision of one capture; no row: found false and no error.
std::string snapshot_history_entry_locked(Repository* repository, int64_t id, History_Revision* revision,
                                          bool* found);

// ---------------------------------------------------------------------------------------------------------
// The History page (UI thread)
// ---------------------------------------------------------------------------------------------------------

// Newest first; an empty filter lists every source language.
std::string list_history_rows(Repository* repository, std::string_view language_filter, int64_t limit,
                              std::vector<History_Row>* rows);
// Distinct non-empty source languages, ascending.
std::string list_history_languages(Repository* repository, std::vector<std::string>* languages);
// The capture with this id and capture time, its segmentations decoded and its audio joined. No row: found
// false, no error.
std::string load_history_entry_locked(Repository* repository, int64_t id, int64_t captured_at,
                                      History_Entry* entry, bool* found);
// Writes the entry's source text, translated text (history_translation_text), segmentation, the three
// segmentations and the target language (an empty one keeps the stored). Inside the caller's transaction.
std::string update_history_translations_locked(Repository* repository, const History_Entry& entry, bool* applied);
// True when the stored capture (id, captured_at) still has `source_text`, `source_language` and the saved
// audio key `audio_key`, and the target language, segmentation and three segmentations of `snapshot` (the
// capture as the editor opened it). No row: false. The check of every save from the History editor.
std::string history_capture_unchanged_locked(Repository* repository, int64_t id, int64_t captured_at,
                                             std::string_view source_text, std::string_view source_language,
                                             std::string_view audio_key, const History_Entry& snapshot,
                                             bool* unchanged);
// The History editor's Save. Without an audio update: one transaction that refuses a capture changed since
// `opened` and writes the edited texts. With one: the audio and the texts in one transaction through the
// saved-audio procedure; `saved_audio` then describes the stored recording.
std::string store_history_edit(Repository* repository, const History_Entry& edited, const History_Entry& opened,
                               const History_Audio_Update* audio_update, int64_t now, Card_Audio* saved_audio,
                               bool* saved);
// All or nothing; `deleted_count` is the number of selected captures on success, 0 on failure.
std::string delete_history_entries(Repository* repository, std::span<const History_Selection> selection,
                                   int64_t* deleted_count);

// ---------------------------------------------------------------------------------------------------------
// Copying and freeing
// ---------------------------------------------------------------------------------------------------------

History_Entry clone_history_entry(const History_Entry& entry);
void free_history_entry(History_Entry* entry);
void free_history_rows(std::vector<History_Row>* rows);
void free_history_languages(std::vector<std::string>* languages);

// The translation source view of an entry, for history_translation_text.
History_Translation_Source history_translation_source(const History_Entry& entry);
