// History storage. Every write that belongs to one user action is one BEGIN IMMEDIATE transaction under the
// repository lock; any failure rolls back and returns the first error, so nothing of a failed save remains.
#include "storage/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "domain/base/hash.h"
#include "storage/cards.h"
#include "storage/audio_files.h"
#include "storage/card_audio.h"

// ---------------------------------------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------------------------------------

static bool repository_is_open(const Repository* repository) {
    // Tests the pointer before its db field, so a null repository reads as closed. It takes no
    // lock itself.
    return repository != nullptr && repository->db != nullptr;
}

// Only a stored 1 reads as Text; 0 and any number not known here read as OCR, so an unexpected
// value still loads.
static Input_Source input_source_from_column(int64_t value) {
    return value == 1 ? Input_Source::Text : Input_Source::OCR;
}

// Numbers other than 1 and 2 become Sentence, so a row with an unknown value still loads with a
// usable segmentation.
static Text_Segmentation segmentation_from_column(int64_t value) {
    if (value == 1) {
        return Text_Segmentation::Newline;
    }
    if (value == 2) {
        return Text_Segmentation::Whole_Text;
    }
    return Text_Segmentation::Sentence;
}

// Gives the position of a segmentation in the three-element translation arrays: 0 sentence, 1
// newline, 2 whole text, the order the SQL column lists use. An enum value outside 0 to 2 falls
// back to 0, which keeps the array access in range.
static size_t segmentation_index(Text_Segmentation segmentation) {
    int64_t value = static_cast<int64_t>(segmentation);
    return value >= 0 && value <= 2 ? static_cast<size_t>(value) : 0;
}

// The result points at the translations inside `entry` instead of copying them, so it must not
// outlive the entry. The callers here use it within a single expression.
History_Translation_Source history_translation_source(const History_Entry& entry) {
    History_Translation_Source source{};
    source.source_text = entry.source_text;
    source.text_segmentation = entry.text_segmentation;
    source.translations = &entry.translations;
    return source;
}

// ---------------------------------------------------------------------------------------------------------
// Revision
// ---------------------------------------------------------------------------------------------------------

// The digest of every column of the capture's row and its audio row, each written as "<byte length>:<text>".
static std::string reader_history_revision_locked(Repository* repository, int64_t id, History_Revision* revision,
                                                  bool* found) {
    *revision = History_Revision{};
    *found = false;
    Statement statement;
    // `h.*` brings in each history column without naming it, so a column added to the table
    // changes the digest as well. The LEFT JOIN keeps a capture that has no audio; its audio
    // columns are then NULL, and adding or removing audio changes the revision.
    std::string error = prepare(repository,
                                "SELECT h.*, ha.cache_key, ha.mime_type, ha.voice_id, ha.locale, ha.rate_percent, "
                                "ha.created_at, ha.spoken_text, ha.alignment_json FROM history h "
                                "LEFT JOIN history_audio ha ON ha.history_id=h.id WHERE h.id=?;",
                                &statement);
    if (!error.empty()) {
        return error;
    }
    sqlite3_stmt* s = statement.get();
    sqlite3_bind_int64(s, 1, id);
    bool row = false;
    error = step_row(repository, s, &row);
    // No row is not an error: the empty error is returned with `found` still false and the
    // revision still at its default.
    if (!error.empty() || !row) {
        return error;
    }
    // The length prefix keeps the borders between columns in the digest. The values "ab" and "c"
    // give "2:ab1:c", while "a" and "bc" give "1:a2:bc"; joined without lengths, both would be
    // "abc".
    std::string text;
    int columns = sqlite3_column_count(s);
    for (int column = 0; column < columns; ++column) {
        const unsigned char* value = sqlite3_column_text(s, column);
        // A null pointer can mean an SQL NULL or a failed conversion, and the column type tells
        // them apart. A NULL adds "0:", the same as an empty text, so the two give the same
        // digest.
        if (value == nullptr) {
            if (sqlite3_column_type(s, column) != SQLITE_NULL) {
                return history_snapshot_error;  // out of memory converting the value
            }
            text.append("0:");
            continue;
        }
        // Must be read after sqlite3_column_text: that call converts numbers to text, and the byte
        // count then belongs to the converted text.
        int bytes = sqlite3_column_bytes(s, column);
        text.append(std::to_string(bytes));
        text.push_back(':');
        text.append(reinterpret_cast<const char*>(value), static_cast<size_t>(bytes));
    }
    *revision = sha256(text);
    *found = true;
    return {};
}

// For callers that already hold the repository lock. The digest is computed by the same function
// as in store_history_capture, so a revision taken here can be passed back there as
// `expected_revision`.
std::string snapshot_history_entry_locked(Repository* repository, int64_t id, History_Revision* revision,
                                          bool* found) {
    if (!repository_is_open(repository)) {
        *revision = History_Revision{};
        *found = false;
        return database_not_open_error;
    }
    return reader_history_revision_locked(repository, id, revision, found);
}

// ---------------------------------------------------------------------------------------------------------
// Writing an entry's texts
// ---------------------------------------------------------------------------------------------------------

struct Encoded_Segments {
    // The encoded form of the three translations, in the same order as segmentation_index:
    // sentence, newline, whole text.
    std::array<std::string, 3> segments;
};

// Stops at the first translation that cannot be encoded, which leaves the later texts empty. Both
// callers encode before they prepare their statement, so a failure here means that they have
// written nothing.
static bool encode_all_segments(const History_Translations& translations, Encoded_Segments* encoded) {
    for (size_t index = 0; index < 3; ++index) {
        if (!encode_history_translation(translations[index], &encoded->segments[index])) {
            return false;
        }
    }
    return true;
}

// Writes the source text, all three translations and the chosen segmentation of an existing
// capture. Both the repeated Reader save and the History editor's save use it. It opens no
// transaction and takes no lock, so the caller must have done both. The capture time, region and
// source language stay as they are.
std::string update_history_translations_locked(Repository* repository, const History_Entry& entry, bool* applied) {
    *applied = false;
    Encoded_Segments encoded;
    if (!encode_all_segments(entry.translations, &encoded)) {
        return history_encode_error;
    }
    // The stored translated text is built again from the translations. `entry.translated_text` is
    // not used on this path, unlike in insert_new_capture_locked.
    std::string translated_text = history_translation_text(history_translation_source(entry));
    Statement statement;
    // An empty target language means "keep the stored one". The CASE needs the value twice, once
    // for the test and once for the assignment, which is why parameters 10 and 11 are bound to the
    // same text.
    std::string error = prepare(
        repository,
        "UPDATE history SET source_text=?, translated_text=?, text_segmentation=?, sentence_source_text=?, "
        "sentence_segments=?, newline_source_text=?, newline_segments=?, whole_text_source_text=?, "
        "whole_text_segments=?, target_language=CASE WHEN ?='' THEN target_language ELSE ? END WHERE id=?;",
        &statement);
    if (!error.empty()) {
        return error;
    }
    sqlite3_stmt* s = statement.get();
    // The chain stops at the first bind that fails, so the error text read from the connection
    // below belongs to that bind.
    bool bound = bind_text(s, 1, entry.source_text) && bind_text(s, 2, translated_text) &&
                 sqlite3_bind_int64(s, 3, static_cast<int64_t>(entry.text_segmentation)) == SQLITE_OK &&
                 bind_text(s, 4, entry.translations[0].source_text) && bind_text(s, 5, encoded.segments[0]) &&
                 bind_text(s, 6, entry.translations[1].source_text) && bind_text(s, 7, encoded.segments[1]) &&
                 bind_text(s, 8, entry.translations[2].source_text) && bind_text(s, 9, encoded.segments[2]) &&
                 bind_text(s, 10, entry.target_language) && bind_text(s, 11, entry.target_language) &&
                 sqlite3_bind_int64(s, 12, entry.id) == SQLITE_OK;
    if (!bound) {
        return database_error(repository);
    }
    // SQLite counts the rows the WHERE clause matched, even when the new values equal the old
    // ones. `applied` false therefore means that no row has this id, not that nothing differed.
    error = step_done(repository, s);
    if (!error.empty()) {
        return error;
    }
    *applied = sqlite3_changes(repository->db) > 0;
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// Cached source speech for a Reader save
// ---------------------------------------------------------------------------------------------------------

struct Source_Speech {
    // Set only after each check in load_source_speech_locked has passed. While it is false the
    // other fields keep their defaults and must not be written to history_audio.
    bool found = false;
    std::string cache_key;
    std::string voice_id;
    std::string locale;
    int32_t rate_percent = 0;
    std::string alignment_json;
};

// True when the timings speak `text`: the units (or characters) joined equal the text, blanks at both ends
// aside. Speech without timings cannot be checked and is accepted; timings that do not parse are refused.
static bool alignment_speaks_text(std::string_view alignment_json, std::string_view text) {
    if (alignment_json.empty()) {
        return true;
    }
    // The last argument turns exceptions off: text that does not parse comes back as a discarded
    // value, which the next line tests.
    nlohmann::json object = nlohmann::json::parse(alignment_json.begin(), alignment_json.end(), nullptr, false);
    if (object.is_discarded() || !object.is_object()) {
        return false;
    }
    // "units" wins when both lists are present; "characters" is read only when there is no "units"
    // key. A "units" value that is not an array is refused and does not fall back to "characters".
    auto pieces = object.find("units");
    if (pieces == object.end()) {
        pieces = object.find("characters");
    }
    if (pieces == object.end() || !pieces->is_array()) {
        return false;
    }
    // The pieces are joined with nothing between them, so they must carry their own blanks. For
    // example, "Hello", " " and "world" give "Hello world", which matches the text "Hello world"
    // followed by a line feed, because the ends are trimmed. The pieces "Hello" and "world" give
    // "Helloworld" and do not match.
    std::string spoken;
    for (const nlohmann::json& piece : *pieces) {
        if (!piece.is_string()) {
            return false;
        }
        spoken.append(piece.get_ref<const std::string&>());
    }
    return trim_white_space(spoken) == trim_white_space(text);
}

// Looks up and verifies the cached speech of the capture's source text. No row, or a file that is gone,
// means no audio (found false, no error).
static std::string load_source_speech_locked(Repository* repository, const History_Capture& capture,
                                             Source_Speech* speech) {
    *speech = Source_Speech{};
    // An empty key means the capture was made without cached speech, so the database is not asked.
    if (capture.source_speech_key.empty()) {
        return {};
    }
    Statement statement;
    // The LEFT JOIN keeps a speech row whose audio_cache row is gone. Such a row goes on to the
    // checks below and is not mistaken for a request that has no cached speech.
    std::string error = prepare(repository,
                                "SELECT sc.cache_key, ac.relative_path, ac.byte_count, sc.voice_id, sc.locale, "
                                "sc.rate_percent, sc.alignment_json FROM speech_cache sc "
                                "LEFT JOIN audio_cache ac USING(cache_key) WHERE sc.request_key=?;",
                                &statement);
    if (!error.empty()) {
        return error;
    }
    sqlite3_stmt* s = statement.get();
    if (!bind_text(s, 1, capture.source_speech_key)) {
        return database_error(repository);
    }
    bool row = false;
    error = step_row(repository, s, &row);
    if (!error.empty() || !row) {
        return error;
    }
    // The values are copied out here because the memory SQLite returns for a column does not
    // outlive the statement's current row, and the statement is reset before the files are
    // examined.
    std::string cache_key = column_string(s, 0);
    std::string relative_path = column_string(s, 1);
    int64_t byte_count = sqlite3_column_int64(s, 2);
    std::string voice_id = column_string(s, 3);
    std::string locale = column_string(s, 4);
    int32_t rate_percent = sqlite3_column_int(s, 5);
    std::string alignment_json = column_string(s, 6);
    statement.reset();

    // The stored path must name this key's asset inside the audio folder: a row edited to point anywhere
    // else is refused rather than followed.
    std::string path;
    // Both tests must pass: the path has to belong to this cache key, and it has to resolve within
    // the repository. The resolved `path` is not used further; the file is reached below through
    // the directory and the relative path.
    if (!audio_asset_path_matches(relative_path, cache_key) ||
        !resolve_audio_asset_path(repository, relative_path, &path)) {
        return "Cached speech has an invalid file path";
    }
    // Examined and opened one component at a time without following links, so that a link in place of
    // the audio folder or of the file is never followed out of the profile.
    File_Status status = file_status_beneath(repository->directory, relative_path);
    if (status.kind == File_Kind::Missing) {
        return {};
    }
    // The size on disk must equal the recorded byte count, so a file that was cut short or
    // replaced by one of another length is refused. A count below 1 is refused too, which covers a
    // missing audio_cache row, since SQLite reads its NULL as 0.
    if (status.kind != File_Kind::Regular || byte_count < 1 || status.size != byte_count) {
        return "Could not verify cached source speech";
    }
    // Opening only proves that the file can be read; it is closed again at once and its content is
    // not looked at. O_NONBLOCK keeps the open from waiting for a writer if a FIFO has taken the
    // file's place, which would otherwise hold the repository lock.
    int fd = open_beneath_nofollow(repository->directory, relative_path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        // A negative result carries the error number, so a missing file is told apart from one
        // that exists but cannot be opened.
        if (fd == -ENOENT) {
            return {};  // removed between the check and the open
        }
        return "Could not open cached source speech for reading";
    }
    close_file(fd);
    // These three values go into the capture's history_audio row. The rate and the timings may be
    // missing: an empty timing text passes the next check.
    if (cache_key.empty() || voice_id.empty() || locale.empty()) {
        return "saved source audio, voice, and locale are required";
    }
    // The comparison uses the text that is about to be stored, not the one in the database. If the
    // user changed the text after the speech was made, the whole save fails and the new text is
    // not linked to the old recording.
    if (!alignment_speaks_text(alignment_json, capture.entry.source_text)) {
        return "Audio timings do not match the History source text";
    }
    speech->found = true;
    speech->cache_key = std::move(cache_key);
    speech->voice_id = std::move(voice_id);
    speech->locale = std::move(locale);
    speech->rate_percent = rate_percent;
    speech->alignment_json = std::move(alignment_json);
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// Storing a capture
// ---------------------------------------------------------------------------------------------------------

static std::string update_existing_capture_locked(Repository* repository, const History_Capture& capture,
                                                  bool audio_found) {
    const History_Entry& entry = capture.entry;
    Statement statement;
    std::string error;
    // With new speech no delete is needed, because write_source_audio_locked replaces the existing
    // audio row afterwards.
    if (!audio_found) {
        // Saved audio of a capture whose text or language changes no longer fits it.
        error = prepare(repository,
                        "DELETE FROM history_audio WHERE history_id=? AND EXISTS (SELECT 1 FROM history WHERE id=? "
                        "AND (source_text<>? OR source_language<>?));",
                        &statement);
        if (!error.empty()) {
            return error;
        }
        // The delete has to run before the texts are updated. It compares the stored text and
        // language with the new ones; after the update they would be equal and outdated audio
        // would stay linked.
        sqlite3_stmt* s = statement.get();
        bool bound = sqlite3_bind_int64(s, 1, entry.id) == SQLITE_OK && sqlite3_bind_int64(s, 2, entry.id) == SQLITE_OK &&
                     bind_text(s, 3, entry.source_text) && bind_text(s, 4, entry.source_language);
        if (!bound) {
            return database_error(repository);
        }
        error = step_done(repository, s);
        if (!error.empty()) {
            return error;
        }
        // Finishes the delete before the same Statement object is used for the UPDATE below.
        statement.reset();
    }
    bool applied = false;
    // `applied` is not examined here. The next UPDATE addresses the same id, and its row count
    // answers whether the capture exists.
    error = update_history_translations_locked(repository, entry, &applied);
    if (!error.empty()) {
        return error;
    }
    // Covers the columns that update_history_translations_locked leaves alone. Neither statement
    // sets `captured_at`, so a capture saved again keeps its time and its place in the History
    // list.
    error = prepare(repository,
                    "UPDATE history SET input_source=?,source_language=?,language_overridden=?,region_x=?,region_y=?,"
                    "region_width=?,region_height=? WHERE id=?;",
                    &statement);
    if (!error.empty()) {
        return error;
    }
    sqlite3_stmt* s = statement.get();
    bool bound = sqlite3_bind_int64(s, 1, static_cast<int64_t>(entry.input_source)) == SQLITE_OK &&
                 bind_text(s, 2, entry.source_language) &&
                 sqlite3_bind_int(s, 3, entry.language_overridden ? 1 : 0) == SQLITE_OK &&
                 sqlite3_bind_int(s, 4, entry.region_x) == SQLITE_OK &&
                 sqlite3_bind_int(s, 5, entry.region_y) == SQLITE_OK &&
                 sqlite3_bind_int(s, 6, entry.region_width) == SQLITE_OK &&
                 sqlite3_bind_int(s, 7, entry.region_height) == SQLITE_OK &&
                 sqlite3_bind_int64(s, 8, entry.id) == SQLITE_OK;
    if (!bound) {
        return database_error(repository);
    }
    error = step_done(repository, s);
    if (!error.empty()) {
        return error;
    }
    // The count belongs to the UPDATE just run. Zero means no row has this id; the error makes
    // store_history_capture roll back, including any audio row deleted above.
    if (sqlite3_changes(repository->db) == 0) {
        return history_not_found_error;
    }
    return {};
}

// Adds a row for a capture that has no id yet or whose row was deleted. `id` is written only after
// the insert has succeeded.
static std::string insert_new_capture_locked(Repository* repository, const History_Capture& capture, int64_t* id) {
    const History_Entry& entry = capture.entry;
    Encoded_Segments encoded;
    if (!encode_all_segments(entry.translations, &encoded)) {
        return history_encode_error;
    }
    // Copied because one of them may be replaced below, while the capture itself is const.
    std::array<std::string, 3> sources = {entry.translations[0].source_text, entry.translations[1].source_text,
                                          entry.translations[2].source_text};
    size_t chosen = segmentation_index(entry.text_segmentation);
    std::string translated_text;
    // Three cases decide what is stored as the translated text. With segments, the text given by
    // the caller wins and the joined segments are used only when it is empty. Without segments, a
    // given text also fills the chosen segmentation. With neither, the text is built from the
    // entry's translations.
    if (!entry.translations[chosen].segments.empty()) {
        translated_text = !entry.translated_text.empty() ? entry.translated_text
                                                         : history_translation_text(history_translation_source(entry));
    } else if (!entry.translated_text.empty()) {
        // No segments for the chosen segmentation: the translated text itself becomes its segments, in the
        // line form that decode_history_translation reads back one segment per line.
        translated_text = entry.translated_text;
        // For example, with Newline segmentation, no segments and the translated text "uno", line
        // feed, "dos", `chosen` is 1: newline_segments receives those two lines and
        // newline_source_text the capture's source text. The sentence and whole-text columns keep
        // what the entry held for them.
        encoded.segments[chosen] = entry.translated_text;
        // The source text is stored next to the segments so that the pair records which text these
        // segments translate.
        sources[chosen] = entry.source_text;
    } else {
        translated_text = history_translation_text(history_translation_source(entry));
    }

    Statement statement;
    // The id is not in the column list, so SQLite assigns it. A capture that was deleted and is
    // saved again therefore goes in as a new row, with its original `captured_at`.
    std::string error = prepare(
        repository,
        "INSERT INTO history(input_source, source_text, translated_text, text_segmentation, sentence_source_text, "
        "sentence_segments, newline_source_text, newline_segments, whole_text_source_text, whole_text_segments, "
        "source_language, target_language, language_overridden, captured_at, region_x, region_y, region_width, "
        "region_height) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?);",
        &statement);
    if (!error.empty()) {
        return error;
    }
    sqlite3_stmt* s = statement.get();
    // The numbers follow the column list of the INSERT. Parameters 5 to 10 alternate source text
    // and segments for sentence, newline and whole text; a change to the column list must be
    // matched here.
    bool bound = sqlite3_bind_int64(s, 1, static_cast<int64_t>(entry.input_source)) == SQLITE_OK &&
                 bind_text(s, 2, entry.source_text) && bind_text(s, 3, translated_text) &&
                 sqlite3_bind_int64(s, 4, static_cast<int64_t>(entry.text_segmentation)) == SQLITE_OK &&
                 bind_text(s, 5, sources[0]) && bind_text(s, 6, encoded.segments[0]) && bind_text(s, 7, sources[1]) &&
                 bind_text(s, 8, encoded.segments[1]) && bind_text(s, 9, sources[2]) &&
                 bind_text(s, 10, encoded.segments[2]) && bind_text(s, 11, entry.source_language) &&
                 bind_text(s, 12, entry.target_language) &&
                 sqlite3_bind_int(s, 13, entry.language_overridden ? 1 : 0) == SQLITE_OK &&
                 sqlite3_bind_int64(s, 14, entry.captured_at) == SQLITE_OK &&
                 sqlite3_bind_int(s, 15, entry.region_x) == SQLITE_OK &&
                 sqlite3_bind_int(s, 16, entry.region_y) == SQLITE_OK &&
                 sqlite3_bind_int(s, 17, entry.region_width) == SQLITE_OK &&
                 sqlite3_bind_int(s, 18, entry.region_height) == SQLITE_OK;
    if (!bound) {
        return database_error(repository);
    }
    // The new row's id is read from the connection right after this step. The lock is still held,
    // so no other save can insert through this connection in between.
    error = step_done(repository, s);
    if (!error.empty()) {
        return error;
    }
    *id = sqlite3_last_insert_rowid(repository->db);
    return {};
}

// Runs after the capture itself is written, since a new capture gets the id used here only from
// its insert. `speech` must have passed load_source_speech_locked with `found` true.
static std::string write_source_audio_locked(Repository* repository, int64_t id, const History_Capture& capture,
                                             const Source_Speech& speech) {
    Statement statement;
    // A capture has at most one audio row. If one exists, the conflict clause overwrites its other
    // columns, so nothing of the previous recording's voice, rate or timings is left beside the
    // new cache key.
    std::string error = prepare(
        repository,
        "INSERT INTO history_audio(history_id, cache_key, mime_type, voice_id, locale, rate_percent, created_at, "
        "spoken_text, alignment_json) VALUES (?, ?, 'audio/wav', ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(history_id) DO UPDATE SET cache_key=excluded.cache_key, mime_type=excluded.mime_type, "
        "voice_id=excluded.voice_id, locale=excluded.locale, rate_percent=excluded.rate_percent, "
        "created_at=excluded.created_at, spoken_text=excluded.spoken_text, alignment_json=excluded.alignment_json;",
        &statement);
    if (!error.empty()) {
        return error;
    }
    sqlite3_stmt* s = statement.get();
    // The creation time is the time of this save, not of the capture. The spoken text is the
    // capture's source text, which the timings, if there were any, have been checked against.
    bool bound = sqlite3_bind_int64(s, 1, id) == SQLITE_OK && bind_text(s, 2, speech.cache_key) &&
                 bind_text(s, 3, speech.voice_id) && bind_text(s, 4, speech.locale) &&
                 sqlite3_bind_int(s, 5, speech.rate_percent) == SQLITE_OK &&
                 sqlite3_bind_int64(s, 6, capture.saved_at) == SQLITE_OK &&
                 bind_text(s, 7, capture.entry.source_text) && bind_text(s, 8, speech.alignment_json);
    if (!bound) {
        return database_error(repository);
    }
    return step_done(repository, s);
}

// Checks the expected revision, verifies the cached speech, writes the texts, then the audio, and
// computes the new revision, all in one transaction. `id`, `revision` and `updated` receive their
// results only after the commit, so on failure they hold their defaults. Trimming follows as a
// separate step.
std::string store_history_capture(Repository* repository, const History_Capture& capture, int64_t* id,
                                  History_Revision* revision, bool* updated) {
    *id = 0;
    *revision = History_Revision{};
    // `updated` may be null when the caller does not need it; `id` and `revision` must point to
    // something.
    if (updated) *updated = false;
    if (!repository_is_open(repository)) {
        return "database is not open or capture is nil";
    }
    {
        std::lock_guard<std::mutex> guard(repository->lock);
        // The first test ran without the lock. The handle is read again here, since it may have
        // been closed while this thread waited.
        if (repository->db == nullptr) {
            return "database is not open or capture is nil";
        }
        // IMMEDIATE takes SQLite's write lock at the start. No other connection can then change
        // the capture between the revision check and the update.
        std::string error = execute(repository, "BEGIN IMMEDIATE;");
        if (!error.empty()) {
            return error;
        }
        bool update = false;
        // An id below 1 marks a capture that has not been stored yet; it has no revision to
        // compare and goes straight to the insert.
        if (capture.entry.id >= 1) {
            History_Revision stored{};
            bool found = false;
            error = reader_history_revision_locked(repository, capture.entry.id, &stored, &found);
            if (!error.empty()) {
                return rollback_with(repository, error);
            }
            // The revision covers each column and the audio row, so any change made since the
            // caller read the capture stops the save, even one to the audio alone.
            if (found && stored != capture.expected_revision) {
                return rollback_with(repository, history_changed_error);
            }
            update = found;  // deleted meanwhile: stored again as a new capture
        }
        Source_Speech speech;
        // Loaded before the texts are written because the update needs to know whether new audio
        // will follow: `speech.found` decides whether outdated audio is deleted.
        error = load_source_speech_locked(repository, capture, &speech);
        if (!error.empty()) {
            return rollback_with(repository, error);
        }
        int64_t capture_id = 0;
        if (update) {
            capture_id = capture.entry.id;
            error = update_existing_capture_locked(repository, capture, speech.found);
        } else {
            error = insert_new_capture_locked(repository, capture, &capture_id);
        }
        if (!error.empty()) {
            return rollback_with(repository, error);
        }
        if (speech.found) {
            error = write_source_audio_locked(repository, capture_id, capture, speech);
            if (!error.empty()) {
                return rollback_with(repository, error);
            }
        }
        // Computed after both the texts and the audio are written, so it describes the finished
        // capture. It is also read before the commit: a failure can still roll back, and no other
        // writer's change can get into the digest the caller will use for its next save.
        History_Revision new_revision{};
        bool found = false;
        error = reader_history_revision_locked(repository, capture_id, &new_revision, &found);
        if (!error.empty()) {
            return rollback_with(repository, error);
        }
        if (!found) {
            return rollback_with(repository, history_not_found_error);
        }
        error = commit_or_rollback(repository);
        if (!error.empty()) {
            return error;
        }
        *id = capture_id;
        *revision = new_revision;
        if (updated) *updated = update;
    }
    // Called outside the block above because trim_history takes the same mutex, and std::mutex
    // cannot be locked twice by one thread. Its error is dropped: the capture is already
    // committed, and a failed trim must not report the save as failed.
    trim_history(repository, capture.trim_cutoff, capture.trim_max_entries);
    return {};
}

// Gives the capture time below which entries are too old. For example, 30 days are 2,592,000,000
// ms, so at now_ms 1,700,000,000,000 the cut-off is 1,697,408,000,000. With 0 days the cut-off is
// the current time.
int64_t history_trim_cutoff(int64_t now_ms, int64_t max_days) {
    constexpr int64_t day_ms = 86'400'000;
    constexpr int64_t max_days_in_range = INT64_MAX / day_ms;
    // Limits the number of days to 106,751,991,167, the largest whole number whose milliseconds
    // fit in int64_t. Without this the multiplication below could overflow for a very large
    // setting.
    if (max_days > max_days_in_range) {
        max_days = max_days_in_range;
    }
    int64_t span = max_days * day_ms;
    // Tests whether now_ms - span would fall below the smallest int64_t, written as a sum that
    // cannot itself overflow for a positive span. The result then stops at INT64_MIN, and no
    // capture is older than that.
    if (span > 0 && now_ms < INT64_MIN + span) {
        return INT64_MIN;
    }
    return now_ms - span;
}

// Deletes captures older than `cutoff` and those beyond the newest `max_entries`. It takes the
// repository lock itself, so the caller must not hold it. The single DELETE needs no explicit
// transaction: SQLite applies it completely or not at all.
std::string trim_history(Repository* repository, int64_t cutoff, int64_t max_entries) {
    if (!repository_is_open(repository)) {
        return database_not_open_error;
    }
    std::lock_guard<std::mutex> guard(repository->lock);
    // Below both limits (the usual case) the delete below would remove nothing, yet it still walks the table.
    // Two index reads answer first whether it could remove anything: is any capture older than the cut-off,
    // and are there more captures than the limit (a limit of 0 keeps nothing; a negative one is no limit).
    // Both are read in this lock section, so no save can slip in between the check and the delete.
    bool anything_to_delete = true;
    {
        // The inner block ends this statement's life before the delete is prepared.
        Statement check;
        std::string error = prepare(repository,
                                    "SELECT EXISTS (SELECT 1 FROM history WHERE captured_at < ?1) OR "
                                    "(?2 >= 0 AND (SELECT count(*) FROM history) > ?2);",
                                    &check);
        if (!error.empty()) {
            return error;
        }
        sqlite3_bind_int64(check.get(), 1, cutoff);
        sqlite3_bind_int64(check.get(), 2, max_entries);
        bool row = false;
        error = step_row(repository, check.get(), &row);
        if (!error.empty()) {
            return error;
        }
        // If the query gives no row, the answer is taken as yes and the delete decides for itself,
        // since its own conditions protect rows within the limits.
        anything_to_delete = !row || sqlite3_column_int64(check.get(), 0) != 0;
    }
    if (!anything_to_delete) {
        return {};
    }
    // Example: ids 1 to 5 with times 10, 20, 20, 20, 30 and max_entries 2. The total is 5, so 3
    // must go. The cut time is at offset 5-2-1=2, which is 20. One row is older, so the last id to
    // go is at offset 5-2-1-1=1 among ids 2, 3, 4, which is 3. The bound becomes (20, 4): ids 1, 2
    // and 3 are deleted, 4 and 5 stay.
    Statement statement;
    // Keeping the newest max_entries by (captured_at DESC, id DESC) is deleting the `excess` oldest by
    // (captured_at, id), where excess = rows - max_entries. Every step reads the capture-time index in an order
    // it already has, so nothing is sorted: the row count comes from the index's pages, the cut time is the
    // excess-th oldest capture time, and among the captures at exactly the cut time the ones to go are those
    // with the smallest ids. The age limit and the count limit both delete a run of the oldest rows, so the
    // statement deletes below the later of the two bounds, computed once before any row goes. With no excess
    // the count bound is NULL and only the age limit deletes.
    std::string error =
        max_entries >= 1
            ? prepare(repository,
                      "WITH total(n) AS (SELECT count(*) FROM history), "
                      "cut(at) AS (SELECT captured_at FROM history WHERE (SELECT n FROM total) > ?2 "
                      "ORDER BY captured_at LIMIT 1 OFFSET (SELECT n FROM total) - ?2 - 1), "
                      "older(n) AS (SELECT count(*) FROM history WHERE captured_at < (SELECT at FROM cut)), "
                      "last(id) AS (SELECT id FROM history WHERE captured_at = (SELECT at FROM cut) ORDER BY id "
                      "LIMIT 1 OFFSET (SELECT n FROM total) - ?2 - (SELECT n FROM older) - 1), "
                      "counted(at, id) AS (SELECT (SELECT at FROM cut), (SELECT id FROM last)), "
                      "bound(at, id) AS (SELECT CASE WHEN at IS NULL OR ?1 > at THEN ?1 ELSE at END, "
                      "CASE WHEN at IS NULL OR ?1 > at THEN NULL ELSE id + 1 END FROM counted) "
                      "DELETE FROM history WHERE (captured_at, id) < (SELECT at, id FROM bound);",
                      &statement)
            // A limit of 0 keeps nothing; a negative limit means no limit, as SQLite reads LIMIT.
            // (?2 repeats the limit the branch was chosen by, so both texts take the same two parameters.)
            : max_entries == 0 ? prepare(repository, "DELETE FROM history WHERE ?2 = 0;", &statement)
                               : prepare(repository, "DELETE FROM history WHERE captured_at < ?1 AND ?2 < 0;", &statement);
    // When the age limit is the later bound, or there is no excess, the bound's id is NULL. A row
    // captured exactly at the cut-off then compares as NULL, which is not true, so it stays, just
    // as with `captured_at < ?1`. In the example, a cut-off of 25 gives the bound (25, NULL), and
    // id 4 goes as well.
    if (!error.empty()) {
        return error;
    }
    // Both values are bound whichever text was prepared. The text that names only ?2 still has a
    // slot 1, because SQLite counts parameters up to the highest number used.
    sqlite3_bind_int64(statement.get(), 1, cutoff);
    sqlite3_bind_int64(statement.get(), 2, max_entries);
    return step_done(repository, statement.get());
}

// ---------------------------------------------------------------------------------------------------------
// Listing and loading
// ---------------------------------------------------------------------------------------------------------

std::string list_history_rows(Repository* repository, std::string_view language_filter, int64_t limit,
                              std::vector<History_Row>* rows) {
    // Emptied before anything can fail, so an early error return does not leave rows from an
    // earlier call.
    free_history_rows(rows);
    if (!repository_is_open(repository)) {
        return database_not_open_error;
    }
    std::lock_guard<std::mutex> guard(repository->lock);
    Statement statement;
    // The previews drop leading tabs, line breaks and spaces and are cut at 1024 characters, so
    // long captures are not copied whole for the list. An empty filter matches any language, and a
    // negative limit means no limit to SQLite. The audio column is true only when the capture has
    // an audio row whose asset has a recorded path; the file itself is not checked.
    std::string error = prepare(
        repository,
        "SELECT h.id, h.captured_at, h.input_source, h.region_width, h.region_height, h.source_language, "
        "h.target_language, substr(ltrim(h.source_text,char(9,10,13,32)),1,1024), "
        "substr(ltrim(h.translated_text,char(9,10,13,32)),1,1024), coalesce(ac.relative_path,'')<>'' "
        "FROM history h LEFT JOIN history_audio ha ON ha.history_id=h.id "
        "LEFT JOIN audio_cache ac ON ac.cache_key=ha.cache_key "
        "WHERE (?1='' OR h.source_language=?1) ORDER BY h.captured_at DESC,h.id DESC LIMIT ?2;",
        &statement);
    if (!error.empty()) {
        return error;
    }
    sqlite3_stmt* s = statement.get();
    if (!bind_text(s, 1, language_filter) || sqlite3_bind_int64(s, 2, limit) != SQLITE_OK) {
        return database_error(repository);
    }
    // The callback runs once per row and reads the columns through `s`, the same statement that
    // step_rows advances, so its own parameter is left unnamed.
    error = step_rows(repository, s, [&](sqlite3_stmt*) {
        History_Row row{};
        row.id = sqlite3_column_int64(s, 0);
        row.captured_at = sqlite3_column_int64(s, 1);
        row.input_source = sqlite3_column_int(s, 2);
        row.region_width = sqlite3_column_int(s, 3);
        row.region_height = sqlite3_column_int(s, 4);
        row.source_language = column_string(s, 5);
        row.target_language = column_string(s, 6);
        row.source_preview = column_string(s, 7);
        row.translation_preview = column_string(s, 8);
        row.has_audio = sqlite3_column_int(s, 9) != 0;
        rows->push_back(std::move(row));
    });
    // A failure part way through would leave a list that looks complete, so the rows collected so
    // far are dropped.
    if (!error.empty()) {
        free_history_rows(rows);
    }
    return error;
}

// Lists the distinct source languages in sorted order, suited to the `language_filter` of
// list_history_rows. Captures without a language are left out, because an empty filter there
// selects everything.
std::string list_history_languages(Repository* repository, std::vector<std::string>* languages) {
    free_history_languages(languages);
    if (!repository_is_open(repository)) {
        return database_not_open_error;
    }
    std::lock_guard<std::mutex> guard(repository->lock);
    Statement statement;
    std::string error = prepare(
        repository, "SELECT DISTINCT source_language FROM history WHERE source_language<>'' ORDER BY source_language;",
        &statement);
    if (!error.empty()) {
        return error;
    }
    error = step_rows(repository, statement.get(),
                      [&](sqlite3_stmt* row) { languages->push_back(column_string(row, 0)); });
    // As with the rows, a partly read list is not handed out.
    if (!error.empty()) {
        free_history_languages(languages);
    }
    return error;
}

// Loads one complete capture; the caller holds the lock. Both the id and the capture time must
// match, so a row with this id but another time counts as not found. That case returns no error
// and leaves `entry` at its defaults.
std::string load_history_entry_locked(Repository* repository, int64_t id, int64_t captured_at,
                                      History_Entry* entry, bool* found) {
    *entry = History_Entry{};
    *found = false;
    if (!repository_is_open(repository)) {
        return database_not_open_error;
    }
    Statement statement;
    // The LEFT JOINs keep captures without audio, and COALESCE turns their missing values into
    // empty texts and zeros. An empty `audio.cache_key` therefore means no saved audio. The reads
    // below go by position, so the column order matters.
    std::string error = prepare(
        repository,
        "SELECT h.id, input_source, source_text, translated_text, text_segmentation, sentence_source_text, "
        "sentence_segments, newline_source_text, newline_segments, whole_text_source_text, whole_text_segments, "
        "source_language, target_language, language_overridden, captured_at, region_x, region_y, region_width, "
        "region_height, COALESCE(ha.cache_key,''), COALESCE(ac.relative_path,''), COALESCE(ha.mime_type,''), "
        "COALESCE(ha.voice_id,''), COALESCE(ha.locale,''), COALESCE(ha.rate_percent,0), COALESCE(ac.byte_count,0) "
        "FROM history h LEFT JOIN history_audio ha ON ha.history_id=h.id "
        "LEFT JOIN audio_cache ac ON ac.cache_key=ha.cache_key WHERE h.id=? AND h.captured_at=?;",
        &statement);
    if (!error.empty()) {
        return error;
    }
    sqlite3_stmt* s = statement.get();
    sqlite3_bind_int64(s, 1, id);
    sqlite3_bind_int64(s, 2, captured_at);
    bool row = false;
    error = step_row(repository, s, &row);
    if (!error.empty() || !row) {
        return error;
    }
    // Filled in a local entry and moved out at the end, so the caller does not see a half-read
    // capture.
    History_Entry loaded{};
    loaded.id = sqlite3_column_int64(s, 0);
    loaded.input_source = input_source_from_column(sqlite3_column_int64(s, 1));
    loaded.source_text = column_string(s, 2);
    loaded.translated_text = column_string(s, 3);
    loaded.text_segmentation = segmentation_from_column(sqlite3_column_int64(s, 4));
    // Each translation takes two neighbouring columns, source text and segments: index 0 reads 5
    // and 6, index 1 reads 7 and 8, index 2 reads 9 and 10.
    for (int index = 0; index < 3; ++index) {
        loaded.translations[static_cast<size_t>(index)] =
            decode_history_translation(column_string(s, 5 + index * 2), column_string(s, 6 + index * 2));
    }
    loaded.source_language = column_string(s, 11);
    loaded.target_language = column_string(s, 12);
    loaded.language_overridden = sqlite3_column_int64(s, 13) != 0;
    loaded.captured_at = sqlite3_column_int64(s, 14);
    loaded.region_x = sqlite3_column_int(s, 15);
    loaded.region_y = sqlite3_column_int(s, 16);
    loaded.region_width = sqlite3_column_int(s, 17);
    loaded.region_height = sqlite3_column_int(s, 18);
    loaded.audio.cache_key = column_string(s, 19);
    loaded.audio.relative_path = column_string(s, 20);
    loaded.audio.mime_type = column_string(s, 21);
    loaded.audio.voice_id = column_string(s, 22);
    loaded.audio.locale = column_string(s, 23);
    loaded.audio.rate_percent = sqlite3_column_int(s, 24);
    loaded.audio.byte_count = sqlite3_column_int64(s, 25);
    *entry = std::move(loaded);
    *found = true;
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// The History editor's save
// ---------------------------------------------------------------------------------------------------------

static bool same_stored_translation(const History_Translation& a, const History_Translation& b) {
    // A translation counts as unchanged only if both its segments and the source text they were
    // made from are equal.
    return a.source_text == b.source_text && a.segments == b.segments;
}

// Compares the stored capture with the caller's expectation, for use inside a transaction just
// before a write. Unlike the revision digest it looks only at the texts, both languages, the
// segmentation, the audio key and the three translations; a different region, for example, does
// not count as a change. A capture that no longer exists gives `unchanged` false without an error.
std::string history_capture_unchanged_locked(Repository* repository, int64_t id, int64_t captured_at,
                                             std::string_view source_text, std::string_view source_language,
                                             std::string_view audio_key, const History_Entry& snapshot,
                                             bool* unchanged) {
    *unchanged = false;
    History_Entry stored{};
    bool found = false;
    std::string error = load_history_entry_locked(repository, id, captured_at, &stored, &found);
    if (!error.empty() || !found) {
        return error;
    }
    bool same = stored.source_text == source_text && stored.source_language == source_language &&
                stored.audio.cache_key == audio_key && stored.target_language == snapshot.target_language &&
                stored.text_segmentation == snapshot.text_segmentation;
    // `same` is part of the loop condition, so the comparison ends at the first difference.
    for (size_t index = 0; index < 3 && same; ++index) {
        same = same_stored_translation(stored.translations[index], snapshot.translations[index]);
    }
    *unchanged = same;
    return {};
}

std::string store_history_edit(Repository* repository, const History_Entry& edited, const History_Entry& opened,
                               const History_Audio_Update* audio_update, int64_t now, Card_Audio* saved_audio,
                               bool* saved) {
    *saved_audio = Card_Audio{};
    *saved = false;
    // `edited.id` names the row to write and `opened` describes what the editor started from; both
    // must belong to the same capture, which is not compared here.
    if (!repository_is_open(repository) || edited.id < 1) {
        return "History storage or capture is unavailable";
    }
    if (audio_update != nullptr) {
        // The recording and the texts are saved together in one transaction: the opened capture is the
        // expected source, and the edited entry is written before the recording.
        Saved_Audio_Source source;
        // `source` holds a pointer to `opened`, and the call below receives pointers to `source`,
        // `timing` and `edited`; all of them stay alive until it returns.
        source.history_snapshot = &opened;
        source.source_text = opened.source_text;
        source.source_language = opened.source_language;
        source.audio_key = opened.audio.cache_key;
        source.captured_at = opened.captured_at;
        // Asks for the capture time to be compared as well as the texts, matching the id and time
        // test of the path without audio.
        source.check_captured_at = true;
        History_Audio_Timing timing{audio_update->spoken_text, audio_update->alignment_json};
        std::string error = save_pronunciation_audio(repository, Saved_Audio_Owner::History, edited.id,
                                                     audio_update->wav_bytes, audio_update->voice_id,
                                                     audio_update->locale, audio_update->rate_percent, now, &source,
                                                     &timing, &edited, saved_audio);
        *saved = error.empty();
        return error;
    }
    // From here on only the texts are saved. The branch with a recording has already returned,
    // without taking the lock in this function.
    std::lock_guard<std::mutex> guard(repository->lock);
    if (repository->db == nullptr) {
        return "History storage or capture is unavailable";
    }
    std::string error = execute(repository, "BEGIN IMMEDIATE;");
    if (!error.empty()) {
        return error;
    }
    bool unchanged = false;
    // The check is made inside the transaction, so the state it confirms is the state the update
    // below overwrites. The expected values all come from `opened`; comparing with `edited` would
    // report the user's own changes as a conflict.
    error = history_capture_unchanged_locked(repository, opened.id, opened.captured_at, opened.source_text,
                                             opened.source_language, opened.audio.cache_key, opened, &unchanged);
    if (!error.empty()) {
        return rollback_with(repository, error);
    }
    // Also reached when the capture was deleted while the editor was open, since a missing row is
    // reported as not unchanged.
    if (!unchanged) {
        return rollback_with(repository, history_edit_changed_error);
    }
    bool applied = false;
    error = update_history_translations_locked(repository, edited, &applied);
    if (!error.empty()) {
        return rollback_with(repository, error);
    }
    // No row has the id in `edited`, so there is nothing to keep and the caller is told that the
    // capture was not found.
    if (!applied) {
        return rollback_with(repository, history_not_found_error);
    }
    error = commit_or_rollback(repository);
    if (!error.empty()) {
        return error;
    }
    *saved = true;
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// Deleting
// ---------------------------------------------------------------------------------------------------------

std::string delete_history_entries(Repository* repository, std::span<const History_Selection> selection,
                                   int64_t* deleted_count) {
    *deleted_count = 0;
    if (!repository_is_open(repository)) {
        return database_not_open_error;
    }
    // Nothing selected is a success with a count of 0, and no transaction is started for it.
    if (selection.empty()) {
        return {};
    }
    std::lock_guard<std::mutex> guard(repository->lock);
    std::string error = execute(repository, "BEGIN IMMEDIATE;");
    if (!error.empty()) {
        return error;
    }
    {
        Statement statement;
        // The capture time is part of the condition, so a row is deleted only if it is still the
        // capture the user selected. One prepared statement serves the whole selection.
        error = prepare(repository, "DELETE FROM history WHERE id=? AND captured_at=?;", &statement);
        if (!error.empty()) {
            return rollback_with(repository, error);
        }
        sqlite3_stmt* s = statement.get();
        for (const History_Selection& item : selection) {
            if (item.id < 1) {
                // The statement is finished first so that it is not still open on the connection
                // when the rollback runs. Captures deleted earlier in this loop come back with the
                // rollback.
                statement.reset();
                return rollback_with(repository, "Invalid History capture");
            }
            sqlite3_bind_int64(s, 1, item.id);
            sqlite3_bind_int64(s, 2, item.captured_at);
            if (sqlite3_step(s) != SQLITE_DONE) {
                return rollback_after_statement(repository, &statement);
            }
            // Each selected item must remove exactly one row. An item listed twice fails here the
            // second time, because its row is already gone, and the whole deletion is undone.
            if (sqlite3_changes(repository->db) != 1) {
                statement.reset();
                return rollback_with(repository,
                                     "A History capture changed or was removed. Review your selection and try again.");
            }
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // this must come before the next round.
            sqlite3_reset(s);
        }
    }
    // The block above has ended, so the delete statement is gone before the commit. Each item
    // removed exactly one row, which is why the size of the selection can be reported as the
    // count.
    error = commit_or_rollback(repository);
    if (!error.empty()) {
        return error;
    }
    *deleted_count = static_cast<int64_t>(selection.size());
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// Copying and freeing
// ---------------------------------------------------------------------------------------------------------

History_Entry clone_history_entry(const History_Entry& entry) {
    return entry;
}

// Assigning a fresh entry releases the old contents and restores the defaults, so the object can
// be used or freed again afterwards. Null is accepted.
void free_history_entry(History_Entry* entry) {
    if (entry == nullptr) {
        return;
    }
    *entry = History_Entry{};
}

void free_history_rows(std::vector<History_Row>* rows) {
    if (rows == nullptr) {
        return;
    }
    // clear() alone would keep the allocated capacity; shrink_to_fit() asks the vector to give it
    // back. The list functions also call this to empty their output before they fill it.
    rows->clear();
    rows->shrink_to_fit();
}

void free_history_languages(std::vector<std::string>* languages) {
    if (languages == nullptr) {
        return;
    }
    // Empties the list and asks for its memory back, as free_history_rows does; the vector stays
    // usable.
    languages->clear();
    languages->shrink_to_fit();
}
