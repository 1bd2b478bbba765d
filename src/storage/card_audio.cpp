// Card and History recordings (see card_audio.h).
#include "storage/card_audio.h"

#include <mutex>

#include "storage/audio_assets.h"
#include "storage/speech_cache.h"

// ---------------------------------------------------------------------------------------------------------
// Checking the expected source
// ---------------------------------------------------------------------------------------------------------

std::string load_saved_audio_source_locked(Repository* repository, Saved_Audio_Owner owner, int64_t item_id,
                                           const Saved_Audio_Source& source, bool* ok) {
    *ok = false;
    // With a snapshot, the whole comparison is left to history_capture_unchanged_locked and
    // check_captured_at is not consulted. A card owner never takes this branch, even if a snapshot
    // is set, and is compared by the query below.
    if (owner == Saved_Audio_Owner::History && source.history_snapshot != nullptr) {
        bool unchanged = false;
        std::string error = history_capture_unchanged_locked(repository, item_id, source.captured_at,
                                                             source.source_text, source.source_language,
                                                             source.audio_key, *source.history_snapshot, &unchanged);
        // A text here means that the comparison itself failed. *ok is still false, so the caller
        // has to look at the text to tell a failure from a changed capture.
        if (!error.empty()) return error;
        // A capture deleted (or deleted and replaced) since the editor opened it has changed as well.
        if (!unchanged) return history_edit_changed_error;
        *ok = true;
        return {};
    }

    bool history = owner == Saved_Audio_Owner::History;
    Statement statement;
    // The LEFT JOIN keeps an item that has no recording yet, and COALESCE turns its missing key
    // into '', which equals an empty source.audio_key. An inner join would return no row for such
    // an item, and its first recording could never be saved. Both queries put text, language and
    // key in columns 0 to 2; only the History one has a column 3.
    std::string error = prepare(repository,
                                history ? "SELECT h.source_text,h.source_language,COALESCE(ha.cache_key,''),"
                                          "h.captured_at FROM history h LEFT JOIN history_audio ha ON "
                                          "ha.history_id=h.id WHERE h.id=?;"
                                        : "SELECT c.source_text,c.source_language,COALESCE(ca.cache_key,'') FROM "
                                          "cards c LEFT JOIN card_audio ca ON ca.card_id=c.id WHERE c.id=?;",
                                &statement);
    if (!error.empty()) return error;
    if (sqlite3_bind_int64(statement.get(), 1, item_id) != SQLITE_OK) return database_error(repository);
    // A deleted item gives no row. *ok stays false with an empty text, which
    // save_pronunciation_audio reports as saved_audio_changed_error.
    if (sqlite3_step(statement.get()) != SQLITE_ROW) return {};
    // All three values must be equal byte for byte. If a preview was made while the item had no
    // recording (key "") and another save has since stored key "k1", then "k1" differs from "" and
    // the older preview is refused, although text and language still match.
    bool same = column_string(statement.get(), 0) == source.source_text &&
                column_string(statement.get(), 1) == source.source_language &&
                column_string(statement.get(), 2) == source.audio_key;
    // The history test also guards the column number, because the card query has no column 3 to
    // read.
    if (same && history && source.check_captured_at)
        same = sqlite3_column_int64(statement.get(), 3) == source.captured_at;
    *ok = same;
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// Saving
// ---------------------------------------------------------------------------------------------------------

// Steps 10 to 12 of a save: the owner's row, the History timing, the discarded previews.
static std::string write_saved_audio_rows_locked(Repository* repository, Saved_Audio_Owner owner, int64_t item_id,
                                                 const std::string& audio_key, std::string_view voice_id,
                                                 std::string_view locale, int32_t rate_percent, int64_t now_ms,
                                                 const History_Audio_Timing* timing) {
    bool history = owner == Saved_Audio_Owner::History;
    Statement statement;
    // There is one recording row per item: the first save inserts it, and a later one hits the
    // conflict on the owner's id and overwrites every other column listed. Both variants take
    // their six parameters in the same order, so one set of binds serves either table.
    std::string error = prepare(repository,
                                history ? "\nINSERT INTO history_audio(history_id, cache_key, mime_type, voice_id, "
                                          "locale, rate_percent, created_at)\nVALUES (?, ?, 'audio/wav', ?, ?, ?, ?)\n"
                                          "ON CONFLICT(history_id) DO UPDATE SET\n    cache_key=excluded.cache_key,\n"
                                          "    mime_type=excluded.mime_type,\n    voice_id=excluded.voice_id,\n"
                                          "    locale=excluded.locale,\n    rate_percent=excluded.rate_percent,\n"
                                          "    created_at=excluded.created_at;\n"
                                        : "\nINSERT INTO card_audio(card_id, cache_key, mime_type, voice_id, locale, "
                                          "rate_percent, created_at)\nVALUES (?, ?, 'audio/wav', ?, ?, ?, ?)\n"
                                          "ON CONFLICT(card_id) DO UPDATE SET\n    cache_key=excluded.cache_key,\n"
                                          "    mime_type=excluded.mime_type,\n    voice_id=excluded.voice_id,\n"
                                          "    locale=excluded.locale,\n    rate_percent=excluded.rate_percent,\n"
                                          "    created_at=excluded.created_at;\n",
                                &statement);
    if (!error.empty()) return error;
    if (sqlite3_bind_int64(statement.get(), 1, item_id) != SQLITE_OK || !bind_text(statement.get(), 2, audio_key) ||
        !bind_text(statement.get(), 3, voice_id) || !bind_text(statement.get(), 4, locale) ||
        sqlite3_bind_int64(statement.get(), 5, rate_percent) != SQLITE_OK ||
        sqlite3_bind_int64(statement.get(), 6, now_ms) != SQLITE_OK || sqlite3_step(statement.get()) != SQLITE_DONE)
        return database_error(repository);
    // The upsert is finished with before the same variable receives the timing update.
    statement.reset();

    // The upsert does not touch spoken_text and alignment_json, so a replaced row would still
    // carry the timings of the previous recording. This update therefore runs for History even
    // without a timing and then writes two empty texts.
    if (history) {
        error = prepare(repository, "UPDATE history_audio SET spoken_text=?,alignment_json=? WHERE history_id=?;",
                        &statement);
        if (!error.empty()) return error;
        std::string_view spoken = timing ? std::string_view(timing->spoken_text) : std::string_view();
        std::string_view alignment = timing ? std::string_view(timing->alignment_json) : std::string_view();
        if (!bind_text(statement.get(), 1, spoken) || !bind_text(statement.get(), 2, alignment) ||
            sqlite3_bind_int64(statement.get(), 3, item_id) != SQLITE_OK ||
            sqlite3_step(statement.get()) != SQLITE_DONE)
            return database_error(repository);
        statement.reset();
    }
    // Being the last step, its error becomes the result of this function. The caller has not
    // committed yet, so a failure here undoes the rows written above as well.
    return discard_audio_previews_locked(repository, owner, item_id, audio_key);
}

// Argument checks and the key come first, without the lock. From BEGIN IMMEDIATE on, the order is:
// compare with the source, store the edited capture, publish the asset, write the owner's rows,
// commit. Every failure after BEGIN leaves through rollback_with, so the item's old recording row
// stays in place when a step fails.
std::string save_pronunciation_audio(Repository* repository, Saved_Audio_Owner owner, int64_t item_id,
                                     std::string_view wav, std::string_view voice_id, std::string_view locale,
                                     int32_t rate_percent, int64_t now_ms, const Saved_Audio_Source* source,
                                     const History_Audio_Timing* timing, const History_Entry* edited,
                                     Card_Audio* saved) {
    *saved = Card_Audio{};
    if (repository == nullptr || repository->db == nullptr || item_id <= 0)
        return "database is not open or card is invalid";
    if (wav.empty() || voice_id.empty() || locale.empty())
        return "pronunciation audio, voice, and locale are required";
    // Without the id test, one transaction could edit one capture and attach the recording to
    // another.
    if (edited != nullptr && (owner != Saved_Audio_Owner::History || edited->id != item_id))
        return "History audio does not belong to this capture";
    // When both are given, the edited text takes precedence over the source's text. With neither,
    // there is nothing to compare and the timing check below is skipped.
    const std::string* expected_text =
        edited != nullptr ? &edited->source_text : (source != nullptr ? &source->source_text : nullptr);
    // Unit timings only make sense for the exact text that was spoken. A timing for "good morning"
    // is refused when the capture's text is "good evening". A timing with an empty alignment_json
    // passes whatever its spoken text is.
    if (owner == Saved_Audio_Owner::History && expected_text != nullptr && timing != nullptr &&
        !timing->alignment_json.empty() && timing->spoken_text != *expected_text)
        return "Audio timings do not match the source text. Generate a new preview";
    // The key is made from the audio bytes alone, not from voice or locale, and before the lock is
    // taken, so other threads do not wait for this work.
    std::string audio_key = audio_cache_key(wav);
    if (audio_key.empty()) return "could not create the pronunciation audio key";

    std::lock_guard<std::mutex> guard(repository->lock);
    // The state is tested again because it may have changed while this thread waited for the lock.
    if (repository->db == nullptr) return "database is not open or card is invalid";
    // IMMEDIATE takes SQLite's write lock at once instead of at the first write. No other
    // connection can then change the item between the comparison with the source and the writes
    // that rely on it.
    std::string error = execute(repository, "BEGIN IMMEDIATE;");
    if (!error.empty()) return error;
    // This comparison has to come before the edit below. The source describes the stored state
    // before the save, and an edit written first could make the item differ from it.
    if (source != nullptr) {
        bool ok = false;
        error = load_saved_audio_source_locked(repository, owner, item_id, *source, &ok);
        // The flag decides, not the text: false with an empty text means that the item changed or
        // is gone, and false with a text means that the check failed.
        if (!ok) return rollback_with(repository, error.empty() ? saved_audio_changed_error : error);
    }
    // The edit shares the transaction with the audio, so neither is stored without the other. No
    // applied row and no error means that the capture does not exist.
    if (edited != nullptr) {
        bool applied = false;
        error = update_history_translations_locked(repository, *edited, &applied);
        if (!applied) return rollback_with(repository, error.empty() ? history_not_found_error : error);
    }
    std::string relative_path;
    // The asset is published before the owner's row that refers to it by key. load_card_audio
    // joins the two on that key and finds nothing when the asset's row is missing.
    error = publish_audio_asset(repository, audio_key, wav, now_ms, &relative_path);
    if (!error.empty()) return rollback_with(repository, error);
    error = write_saved_audio_rows_locked(repository, owner, item_id, audio_key, voice_id, locale, rate_percent,
                                          now_ms, timing);
    // A failed COMMIT is handled like a failed write, so the connection is not left inside an open
    // transaction.
    if (error.empty()) error = execute(repository, "COMMIT;");
    if (!error.empty()) return rollback_with(repository, error);

    // The result is filled in only after the commit, so on every failure *saved keeps the empty
    // value set at the start.
    saved->cache_key = audio_key;
    saved->relative_path = relative_path;
    saved->mime_type = "audio/wav";
    saved->voice_id = std::string(voice_id);
    saved->locale = std::string(locale);
    saved->rate_percent = rate_percent;
    saved->byte_count = int64_t(wav.size());
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// Loading
// ---------------------------------------------------------------------------------------------------------

std::string load_card_audio(Repository* repository, int64_t card_id, Card_Audio* audio, std::string* wav,
                            bool* found) {
    *audio = Card_Audio{};
    wav->clear();
    *found = false;
    if (repository == nullptr) return database_not_open_error;
    std::lock_guard<std::mutex> guard(repository->lock);
    if (repository->db == nullptr) return database_not_open_error;
    Statement statement;
    // The inner join treats a recording whose asset row is missing as no recording at all. Path
    // and size come from the asset, while voice, locale and rate come from the card's own row.
    std::string error = prepare(repository,
                                "\nSELECT ac.cache_key, ac.relative_path, ca.mime_type, ca.voice_id, ca.locale,\n"
                                "       ca.rate_percent, ac.byte_count\nFROM card_audio ca\n"
                                "JOIN audio_cache ac ON ac.cache_key=ca.cache_key\nWHERE ca.card_id=?;\n",
                                &statement);
    if (!error.empty()) return error;
    if (sqlite3_bind_int64(statement.get(), 1, card_id) != SQLITE_OK) return database_error(repository);
    bool row = false;
    error = step_row(repository, statement.get(), &row);
    if (!error.empty() || !row) return error;
    // The row goes into a local first. The caller's outputs are set together once the bytes have
    // been read, so it never gets a description without its audio.
    Card_Audio loaded;
    loaded.cache_key = column_string(statement.get(), 0);
    loaded.relative_path = column_string(statement.get(), 1);
    loaded.mime_type = column_string(statement.get(), 2);
    loaded.voice_id = column_string(statement.get(), 3);
    loaded.locale = column_string(statement.get(), 4);
    loaded.rate_percent = int32_t(sqlite3_column_int64(statement.get(), 5));
    loaded.byte_count = sqlite3_column_int64(statement.get(), 6);
    statement.reset();

    std::string bytes;
    Stored_Audio_Read read = read_stored_audio(repository, loaded.relative_path, &bytes);
    // An unavailable file returns with *found false and no error, just like a missing row. Only a
    // failed read of the file produces an error text.
    if (read == Stored_Audio_Read::Unavailable) return {};
    if (read == Stored_Audio_Read::Failed) return "could not read the saved pronunciation audio";
    *audio = std::move(loaded);
    *wav = std::move(bytes);
    *found = true;
    return {};
}

// Both the capture and the audio key must match the stored row. If a caller still plays key "k1"
// after the recording was replaced by "k2", no row comes back, and the new timings are not applied
// to the old audio.
std::string load_history_audio_alignment(Repository* repository, int64_t history_id, std::string_view audio_key,
                                         std::string* spoken_text, std::string* alignment_json, bool* found) {
    spoken_text->clear();
    alignment_json->clear();
    *found = false;
    if (repository == nullptr) return database_not_open_error;
    std::lock_guard<std::mutex> guard(repository->lock);
    if (repository->db == nullptr) return database_not_open_error;
    Statement statement;
    std::string error = prepare(
        repository, "SELECT spoken_text,alignment_json FROM history_audio WHERE history_id=? AND cache_key=?;",
        &statement);
    if (!error.empty()) return error;
    if (sqlite3_bind_int64(statement.get(), 1, history_id) != SQLITE_OK || !bind_text(statement.get(), 2, audio_key))
        return database_error(repository);
    bool row = false;
    error = step_row(repository, statement.get(), &row);
    // No row is a normal outcome: the error is empty and *found stays false.
    if (!error.empty() || !row) return error;
    *spoken_text = column_string(statement.get(), 0);
    *alignment_json = column_string(statement.get(), 1);
    *found = true;
    return {};
}
