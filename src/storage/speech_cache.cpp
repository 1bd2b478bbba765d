// Speech cache rows, speech generations and their retention plans.
#include "storage/speech_cache.h"

#include <algorithm>
#include <mutex>

#include "domain/base/hash.h"
#include "domain/base/thread.h"
#include "storage/audio_assets.h"
#include "storage/audio_paths.h"
#include "storage/repository.h"

// ---------------------------------------------------------------------------------------------------------
// Keys and references
// ---------------------------------------------------------------------------------------------------------

static void append_length_prefixed(std::string* out, std::string_view text) {
    *out += std::to_string(text.size());
    *out += ':';
    // The count is in bytes, and it is what lets a text hold the separator without ambiguity:
    // "a|b" becomes "3:a|b". Without it, two different sets of fields could join into the same
    // material and share one key.
    out->append(text);
}

// Text "Hi", language "en", rate 100, an empty identity and voice "v" give the material
// "quenlith-source-speech-v3|2:Hi|2:en|100|0:|1:v", which is then hashed. Lookup and storing both
// build their key here, so a caller has to pass the same five values to both to find its speech
// again.
std::string speech_cache_key(std::string_view text, std::string_view language, int32_t rate_percent,
                             std::string_view identity, std::string_view voice_id) {
    // Identity and voice may be empty and then add "0:" to the material. An empty text or language
    // gives no key, which both callers turn into an error.
    if (text.empty() || language.empty()) return {};
    // The prefix is part of the hashed material, so changing it, the field order or a separator
    // makes every row stored so far unreachable.
    std::string material = "quenlith-source-speech-v3|";
    append_length_prefixed(&material, text);
    material += '|';
    append_length_prefixed(&material, language);
    material += '|';
    // The rate needs no length prefix, since its digits and sign cannot contain the separator.
    material += std::to_string(rate_percent);
    material += '|';
    append_length_prefixed(&material, identity);
    material += '|';
    append_length_prefixed(&material, voice_id);
    return sha256_hex(material);
}

std::string new_speech_generation_id() {
    uint8_t bytes[16];
    if (!random_bytes(bytes, sizeof bytes)) return {};
    // The low four bits stay random and the high four become 4, so 0xab turns into 0x4b.
    bytes[6] = uint8_t((bytes[6] & 0x0f) | 0x40);  // version 4
    // The low six bits stay random and the top two become 10, so 0xff turns into 0xbf and 0x12
    // into 0x92.
    bytes[8] = uint8_t((bytes[8] & 0x3f) | 0x80);  // variant 10xx
    // Sixteen bytes give 32 digits; cut into 8, 4, 4, 4 and 12 with four hyphens they make 36
    // characters, exactly the size of the id field in Speech_Generation_Ref.
    std::string hex = hex_lower(bytes, sizeof bytes);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

Speech_Generation_Ref speech_generation_ref(std::string_view request_key, std::string_view generation_id) {
    // The arrays start zeroed, so a text shorter than its field is followed by zero bytes.
    // discard_speech_generation relies on this to find the end.
    Speech_Generation_Ref ref;
    // The smaller of the two sizes bounds the copy. A full 64-digit key fills the field and leaves
    // no terminating zero, so the field must not be read as a C string.
    std::copy_n(request_key.begin(), std::min(request_key.size(), ref.request_key.size()), ref.request_key.begin());
    std::copy_n(generation_id.begin(), std::min(generation_id.size(), ref.generation_id.size()),
                ref.generation_id.begin());
    return ref;
}

bool speech_generation_ref_empty(const Speech_Generation_Ref& ref) {
    // Looking at the first byte is enough because texts are copied from the start of the field.
    // One missing half makes the whole reference empty, as an update needs both key and id.
    return ref.request_key[0] == '\0' || ref.generation_id[0] == '\0';
}

// ---------------------------------------------------------------------------------------------------------
// Cached speech
// ---------------------------------------------------------------------------------------------------------

static bool bind_int64(sqlite3_stmt* statement, int index, int64_t value) {
    return sqlite3_bind_int64(statement, index, value) == SQLITE_OK;
}

// The row is found through the request key, its audio through the joined audio_cache row, and the
// sound itself is read from the file. The result is handed over only after all three succeeded, so
// on a miss or an error *speech stays empty and *found false.
std::string load_cached_speech(Repository* repository, std::string_view text, std::string_view language,
                               int32_t rate_percent, int64_t now_ms, std::string_view identity,
                               std::string_view voice_id, Cached_Speech* speech, bool* found) {
    *speech = Cached_Speech{};
    *found = false;
    if (repository == nullptr || repository->db == nullptr) return database_not_open_error;
    // The key is hashed before the lock is taken, which keeps that work from holding up other
    // users of the repository.
    std::string key = speech_cache_key(text, language, rate_percent, identity, voice_id);
    if (key.empty()) return "speech cache key is invalid";

    std::lock_guard<std::mutex> guard(repository->lock);
    // The handle is tested again because the repository may have been closed while this thread
    // waited for the lock.
    if (repository->db == nullptr) return database_not_open_error;
    Statement statement;
    // The inner join makes a speech row without its audio_cache row look like no row at all, hence
    // a miss and not an error.
    std::string error = prepare(repository,
                                "\nSELECT sc.voice_id, sc.voice_display_name, sc.locale, sc.rate_percent, "
                                "sc.alignment_json,\n       ac.relative_path, ac.cache_key\nFROM speech_cache sc\n"
                                "JOIN audio_cache ac ON ac.cache_key=sc.cache_key\nWHERE sc.request_key=?;\n",
                                &statement);
    if (!error.empty()) return error;
    if (!bind_text(statement.get(), 1, key)) return database_error(repository);
    bool row = false;
    error = step_row(repository, statement.get(), &row);
    // Two outcomes leave here: a failed step returns its text, and a plain miss returns an empty
    // text with *found still false.
    if (!error.empty() || !row) return error;
    // The values are gathered in a local record, so a file that cannot be read later leaves
    // nothing half filled in *speech.
    Cached_Speech hit;
    hit.voice_id = column_string(statement.get(), 0);
    hit.voice_display_name = column_string(statement.get(), 1);
    hit.locale = column_string(statement.get(), 2);
    hit.rate_percent = int32_t(sqlite3_column_int64(statement.get(), 3));
    hit.alignment_json = column_string(statement.get(), 4);
    std::string relative_path = column_string(statement.get(), 5);
    std::string audio_key = column_string(statement.get(), 6);
    // All columns have been copied into strings by now; column data must not be used once its
    // statement is gone.
    statement.reset();

    Stored_Audio_Read read = read_stored_audio(repository, relative_path, &hit.audio);
    // The row is left in place on this miss. Storing the same request again upserts it and points
    // it at newly published audio.
    if (read == Stored_Audio_Read::Unavailable) return {};
    // An empty file counts as a read failure, since no valid WAV has zero bytes.
    if (read == Stored_Audio_Read::Failed || hit.audio.empty()) return "could not read cached source speech";

    // Marking the use is best effort: a failure only leaves an older use time.
    run_statement(repository, "\nUPDATE speech_cache SET last_used_at=? WHERE request_key=?;\n", {key}, {now_ms}, true);
    // The audio row is keyed by the sound alone and can serve several requests, so its time must
    // not move back: with 500 stored and now_ms 400 it stays 500, while the speech row above
    // simply takes 400.
    run_statement(repository, "\nUPDATE audio_cache SET last_used_at=MAX(last_used_at,?) WHERE cache_key=?;\n",
                  {audio_key}, {now_ms}, true);
    *speech = std::move(hit);
    *found = true;
    return {};
}

// The voice that goes into the key and the voice written to the row are separate parameters:
// key_voice_id must equal what load_cached_speech will be given, while voice_id is what a hit
// reports back.
std::string store_cached_speech(Repository* repository, std::string_view text, std::string_view language,
                                std::string_view wav, std::string_view voice_id,
                                std::string_view voice_display_name, std::string_view locale,
                                int32_t rate_percent, int64_t now_ms, std::string_view alignment_json,
                                std::string_view identity, std::string_view key_voice_id,
                                const Speech_Generation_Target* generation) {
    if (repository == nullptr || repository->db == nullptr) return database_not_open_error;
    // Display name, alignment, identity and key_voice_id are not checked here and may be empty.
    if (wav.empty() || text.empty() || language.empty() || voice_id.empty() || locale.empty())
        return "source speech text, audio, voice, language, and locale are required";
    std::string request_key = speech_cache_key(text, language, rate_percent, identity, key_voice_id);
    // The audio key depends on the WAV alone, so two requests that yield identical bytes share one
    // audio asset.
    std::string audio_key = audio_cache_key(wav);
    if (request_key.empty() || audio_key.empty()) return "could not create the source speech cache key";

    std::lock_guard<std::mutex> guard(repository->lock);
    if (repository->db == nullptr) return database_not_open_error;
    // An immediate transaction takes SQLite's write lock at once, so a competing writer shows up
    // here, before anything has been published, and not halfway through.
    std::string error = execute(repository, "BEGIN IMMEDIATE;");
    if (!error.empty()) return error;
    std::string relative_path;
    error = publish_audio_asset(repository, audio_key, wav, now_ms, &relative_path);
    if (!error.empty()) return rollback_with(repository, error);

    Statement statement;
    // created_at is missing from the update list on purpose of the upsert: a row stored at 100 and
    // stored again at 900 keeps created_at 100 and gets last_used_at 900. Everything else
    // describing the recording is replaced.
    error = prepare(repository,
                    "\nINSERT INTO speech_cache(\n    request_key, cache_key, voice_id, voice_display_name, locale,\n"
                    "    rate_percent, alignment_json, created_at, last_used_at\n)\n"
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)\nON CONFLICT(request_key) DO UPDATE SET\n"
                    "    cache_key=excluded.cache_key,\n    voice_id=excluded.voice_id,\n"
                    "    voice_display_name=excluded.voice_display_name,\n    locale=excluded.locale,\n"
                    "    rate_percent=excluded.rate_percent,\n    alignment_json=excluded.alignment_json,\n"
                    "    last_used_at=excluded.last_used_at;\n",
                    &statement);
    if (!error.empty()) return rollback_with(repository, error);
    // Parameters 8 and 9 are both now_ms, so a new row starts with equal creation and use times.
    bool bound = bind_text(statement.get(), 1, request_key) && bind_text(statement.get(), 2, audio_key) &&
                 bind_text(statement.get(), 3, voice_id) && bind_text(statement.get(), 4, voice_display_name) &&
                 bind_text(statement.get(), 5, locale) && bind_int64(statement.get(), 6, rate_percent) &&
                 bind_text(statement.get(), 7, alignment_json) && bind_int64(statement.get(), 8, now_ms) &&
                 bind_int64(statement.get(), 9, now_ms);
    if (!bound || sqlite3_step(statement.get()) != SQLITE_DONE)
        return rollback_after_statement(repository, &statement);
    statement.reset();

    // Completion belongs to the same transaction, so no other connection can see the speech row
    // without the finished generation, or the reverse.
    if (generation != nullptr && !generation->request_key.empty()) {
        bool applied = false;
        error = complete_speech_generation_locked(repository, generation->request_key, generation->generation_id,
                                                  audio_key, &applied);
        // No error but nothing applied means the id was replaced or discarded meanwhile. The
        // rollback then takes the speech row back too, so a superseded job leaves no cache entry.
        if (!applied)
            return rollback_with(repository, error.empty() ? "Audio generation changed in another window" : error);
    }
    return commit_or_rollback(repository);
}

void free_cached_speech(Cached_Speech* speech) { *speech = Cached_Speech{}; }

// ---------------------------------------------------------------------------------------------------------
// Generations
// ---------------------------------------------------------------------------------------------------------

// The retention plan of a generation that is current: its old plan rows go, its plan and chunk rows are
// written. Runs in its own immediate transaction; returns its error text.
static std::string record_retention_plan_locked(Repository* repository, std::string_view request_key,
                                                std::string_view generation_id, Preview_Kind preview_kind,
                                                int64_t item_id, std::string_view full_request_key,
                                                std::span<const std::string> chunk_request_keys) {
    std::string error = execute(repository, "BEGIN IMMEDIATE;");
    if (!error.empty()) return error;
    // The EXISTS test protects the plans of a newer generation. If A has been replaced by B, a
    // late call for A finds no current row for A and deletes nothing; a call for B removes the
    // plan rows of A.
    error = run_statement(repository,
                          "DELETE FROM retention_plans WHERE request_key=?1 AND generation_id<>?2\n"
                          "AND EXISTS(SELECT 1 FROM speech_generations WHERE request_key=?1 AND generation_id=?2 "
                          "AND discarded=0);",
                          {request_key, generation_id}, {}, false);
    if (!error.empty()) return rollback_with(repository, error);

    Statement statement;
    // The values are selected from the generation's own row, so a replaced or discarded id selects
    // nothing and inserts nothing. A repeated plan for the same id, as after a resume, updates
    // kind, item and full key in place.
    error = prepare(repository,
                    "INSERT INTO retention_plans(generation_id,request_key,preview_kind,item_id,full_request_key)\n"
                    "SELECT generation_id,request_key,?1,?2,?5 FROM speech_generations WHERE request_key=?3 AND "
                    "generation_id=?4 AND discarded=0\nON CONFLICT(generation_id) DO UPDATE SET "
                    "preview_kind=excluded.preview_kind,item_id=excluded.item_id,"
                    "full_request_key=excluded.full_request_key;",
                    &statement);
    if (!error.empty()) return rollback_with(repository, error);
    bool bound = bind_int64(statement.get(), 1, int64_t(preview_kind)) && bind_int64(statement.get(), 2, item_id) &&
                 bind_text(statement.get(), 3, request_key) && bind_text(statement.get(), 4, generation_id) &&
                 bind_text(statement.get(), 5, full_request_key);
    if (!bound || sqlite3_step(statement.get()) != SQLITE_DONE)
        return rollback_after_statement(repository, &statement);
    // Inserting zero rows still ends in SQLITE_DONE, so only the change count reveals a generation
    // that is no longer current. An insert and an update both count as 1. The rollback also
    // restores the plan rows deleted above.
    if (sqlite3_changes64(repository->db) != 1) {
        statement.reset();
        return rollback_with(repository, "Audio generation changed in another window");
    }
    statement.reset();

    // Chunk rows are added and none removed, so a resumed generation keeps those it had. OR IGNORE
    // lets a chunk key that is already recorded, or that occurs twice in the list, pass without
    // failing the plan.
    error = prepare(repository, "INSERT OR IGNORE INTO retention_chunks(request_key,generation_id) VALUES(?,?);",
                    &statement);
    if (!error.empty()) return rollback_with(repository, error);
    for (const std::string& chunk_key : chunk_request_keys) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset has to come before the binds. In the first round it has no effect.
        sqlite3_reset(statement.get());
        if (!bind_text(statement.get(), 1, chunk_key) || !bind_text(statement.get(), 2, generation_id) ||
            sqlite3_step(statement.get()) != SQLITE_DONE)
            return rollback_after_statement(repository, &statement);
    }
    statement.reset();
    return commit_or_rollback(repository);
}

std::string begin_speech_generation(Repository* repository, std::string_view request_key,
                                    std::string_view voice_id, int64_t total_chunks, bool restart,
                                    Preview_Kind preview_kind, int64_t item_id, std::string_view full_request_key,
                                    std::span<const std::string> chunk_request_keys, std::string* generation_id,
                                    std::string* plan_error) {
    generation_id->clear();
    plan_error->clear();
    if (repository == nullptr || repository->db == nullptr) return database_not_open_error;
    // The id is made before it is known whether it will be needed, because the choice falls inside
    // the upsert. When a job is resumed this id is simply dropped.
    std::string fresh_id = new_speech_generation_id();
    if (fresh_id.empty()) return "Could not create a speech generation id";

    std::lock_guard<std::mutex> guard(repository->lock);
    if (repository->db == nullptr) return database_not_open_error;
    std::string error = execute(repository, "BEGIN IMMEDIATE;");
    if (!error.empty()) return error;
    Statement statement;
    // Every CASE sees the row as it was before the update, so "complete=0" further down does not
    // disturb the tests. An unfinished row with id A and 3 ready chunks keeps both in the same
    // voice; in another voice it takes the fresh id and 0. A complete row in the same voice
    // without restart keeps its id, yet its progress goes to 0 and its audio key is cleared.
    error = prepare(repository,
                    "INSERT INTO speech_generations(request_key,generation_id,voice_id,complete,total_chunks) "
                    "VALUES(?,?,?,0,?)\nON CONFLICT(request_key) DO UPDATE SET\n"
                    "generation_id=CASE WHEN discarded=1 OR (complete=1 AND ?) OR voice_id!=excluded.voice_id "
                    "THEN excluded.generation_id ELSE generation_id END,\n"
                    "ready_chunks=CASE WHEN discarded=1 OR complete=1 OR voice_id!=excluded.voice_id THEN 0 "
                    "ELSE ready_chunks END,\n"
                    "ready_utf8=CASE WHEN discarded=1 OR complete=1 OR voice_id!=excluded.voice_id THEN 0 "
                    "ELSE ready_utf8 END,\ncomplete=0,\naudio_key='',\ndiscarded=0,\n"
                    "total_chunks=excluded.total_chunks,\nvoice_id=excluded.voice_id;",
                    &statement);
    if (!error.empty()) return rollback_with(repository, error);
    bool bound = bind_text(statement.get(), 1, request_key) && bind_text(statement.get(), 2, fresh_id) &&
                 bind_text(statement.get(), 3, voice_id) && bind_int64(statement.get(), 4, total_chunks) &&
                 bind_int64(statement.get(), 5, restart ? 1 : 0);
    if (!bound || sqlite3_step(statement.get()) != SQLITE_DONE)
        return rollback_after_statement(repository, &statement);
    statement.reset();
    // The upsert does not report which id won, so it is read back inside the same transaction,
    // before another connection can change it.
    error = prepare(repository, "SELECT generation_id FROM speech_generations WHERE request_key=?;", &statement);
    if (!error.empty()) return rollback_with(repository, error);
    if (!bind_text(statement.get(), 1, request_key) || sqlite3_step(statement.get()) != SQLITE_ROW)
        return rollback_after_statement(repository, &statement);
    std::string current_id = column_string(statement.get(), 0);
    // The SELECT still stands on its row; releasing it first keeps its read from outlasting the
    // commit.
    statement.reset();
    error = commit_or_rollback(repository);
    // *generation_id is set after the commit alone, so a failed start leaves it empty and no
    // caller works with an id that was rolled back.
    if (!error.empty()) return error;
    *generation_id = current_id;

    *plan_error = record_retention_plan_locked(repository, request_key, current_id, preview_kind, item_id,
                                               full_request_key, chunk_request_keys);
    // Success is reported even if the plan failed. Both transactions run under one hold of the
    // lock, but another connection can still write between them, which is why the plan checks the
    // generation again.
    return {};
}

std::string record_speech_generation_progress(Repository* repository, std::string_view request_key,
                                              std::string_view generation_id, int64_t total_chunks,
                                              int64_t ready_chunks, int64_t ready_utf8, int64_t* changed) {
    *changed = 0;
    if (repository == nullptr) return database_not_open_error;
    std::lock_guard<std::mutex> guard(repository->lock);
    if (repository->db == nullptr) return database_not_open_error;
    // MAX absorbs reports that arrive late: with 5 chunks ready, a report of 4 leaves 5.
    // total_chunks is overwritten as given. An id that is no longer current is not an error; it
    // shows as *changed being 0.
    return run_statement(repository,
                         "UPDATE speech_generations SET total_chunks=?,ready_chunks=MAX(ready_chunks,?),"
                         "ready_utf8=MAX(ready_utf8,?) WHERE request_key=? AND generation_id=? AND discarded=0;",
                         {request_key, generation_id}, {total_chunks, ready_chunks, ready_utf8}, true, changed);
}

bool load_speech_generation(Repository* repository, std::string_view request_key, Speech_Generation* generation) {
    *generation = Speech_Generation{};
    if (repository == nullptr) return false;
    std::lock_guard<std::mutex> guard(repository->lock);
    if (repository->db == nullptr) return false;
    Statement statement;
    if (!prepare(repository,
                 "SELECT total_chunks,ready_chunks,ready_utf8,complete,discarded,generation_id,audio_key,voice_id "
                 "FROM speech_generations WHERE request_key=?;",
                 &statement)
             .empty())
        return false;
    // A missing row and a failed step look the same to the caller. The record is filled only after
    // this point, so it still holds its defaults.
    if (!bind_text(statement.get(), 1, request_key) || sqlite3_step(statement.get()) != SQLITE_ROW) return false;
    generation->total_chunks = sqlite3_column_int64(statement.get(), 0);
    generation->ready_chunks = sqlite3_column_int64(statement.get(), 1);
    generation->ready_utf8 = sqlite3_column_int64(statement.get(), 2);
    generation->complete = sqlite3_column_int64(statement.get(), 3) != 0;
    generation->discarded = sqlite3_column_int64(statement.get(), 4) != 0;
    generation->generation_id = column_string(statement.get(), 5);
    generation->audio_key = column_string(statement.get(), 6);
    generation->voice_id = column_string(statement.get(), 7);
    return true;
}

// It opens no transaction and takes no lock, so that store_cached_speech can make it part of its
// own. The caller must hold the lock.
std::string complete_speech_generation_locked(Repository* repository, std::string_view request_key,
                                              std::string_view generation_id, std::string_view audio_key,
                                              bool* applied) {
    *applied = false;
    if (repository == nullptr || repository->db == nullptr) return database_not_open_error;
    int64_t changed = 0;
    // There is no test on complete, so completing the same current id twice succeeds both times
    // and the later audio key stays. The progress counts are not touched.
    std::string error = run_statement(repository,
                                      "UPDATE speech_generations SET complete=1,audio_key=? WHERE request_key=? AND "
                                      "generation_id=? AND discarded=0;",
                                      {audio_key, request_key, generation_id}, {}, false, &changed);
    *applied = error.empty() && changed == 1;
    return error;
}

std::string complete_speech_generation(Repository* repository, std::string_view request_key,
                                       std::string_view generation_id, std::string_view audio_key, bool* applied) {
    *applied = false;
    if (repository == nullptr) return database_not_open_error;
    // The mutex is not recursive; code that already holds it, such as store_cached_speech, has to
    // call the _locked form or it would block on itself.
    std::lock_guard<std::mutex> guard(repository->lock);
    if (repository->db == nullptr) return database_not_open_error;
    return complete_speech_generation_locked(repository, request_key, generation_id, audio_key, applied);
}

void discard_speech_generation(Repository* repository, const Speech_Generation_Ref& ref) {
    if (repository == nullptr || speech_generation_ref_empty(ref)) return;
    // The fixed fields hold up to their size; a shorter text ends at its first zero byte.
    auto field_text = [](const auto& field) {
        // The size test comes first because a full 64-byte key has no zero byte to stop at.
        size_t length = 0;
        while (length < field.size() && field[length] != '\0') ++length;
        // The view points into the caller's reference and is valid only as long as that lives,
        // which covers the update below.
        return std::string_view(field.data(), length);
    };
    std::lock_guard<std::mutex> guard(repository->lock);
    if (repository->db == nullptr) return;
    // Matching the id as well means a view holding an old generation cannot discard its successor.
    // The row itself stays; the next begin_speech_generation for the key gives it a fresh id and
    // clears the mark.
    run_statement(repository, "UPDATE speech_generations SET discarded=1 WHERE request_key=? AND generation_id=?;",
                  {field_text(ref.request_key), field_text(ref.generation_id)}, {}, false);
}

std::string discard_audio_previews_locked(Repository* repository, Saved_Audio_Owner owner, int64_t item_id,
                                          std::string_view audio_key) {
    if (repository == nullptr || repository->db == nullptr) return database_not_open_error;
    // These are the stored values of Preview_Kind: 2 for History, and 1, Vocabulary, for any other
    // owner.
    int64_t preview_kind = owner == Saved_Audio_Owner::History ? 2 : 1;
    // The item is known only to the retention plan, so a generation without a plan is not found.
    // Unfinished previews and those with other audio stay as they are, and matching none is no
    // error. The calls that pass true have their numbers first in the statement and their texts
    // after them; here the audio key is therefore ?3.
    return run_statement(repository,
                         "UPDATE speech_generations SET discarded=1 WHERE complete=1 AND audio_key=?3\n"
                         "AND generation_id IN (SELECT generation_id FROM retention_plans WHERE preview_kind=?1 AND "
                         "item_id=?2);",
                         {audio_key}, {preview_kind, item_id}, true, nullptr);
}
