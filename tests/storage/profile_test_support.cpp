/*
 * Builds small profiles on disk and fills them with audio files and with the rows that refer to
 * them. A test makes WAV bytes, publishes them through put_asset and passes the returned key to
 * the add_ helpers, whose rows decide how that audio is classified. The SQL helpers and put_asset
 * take the repository lock themselves, so a caller must not already hold it. Rows are written as
 * plain SQL, with arguments pasted in unescaped, so keys and ids must not contain quotes.
 */
#include "profile_test_support.h"

#include <sys/stat.h>

#include <mutex>

#include "platform/paths.h"
#include "storage/audio_assets.h"
#include "storage/audio_paths.h"

std::string test_wav(int seed, size_t samples) {
    // Shifting out the lowest byte first gives the little-endian order WAV needs, whatever the
    // byte order of the host.
    auto le32 = [](uint32_t v) {
        std::string out(4, '\0');
        for (int i = 0; i < 4; ++i) out[size_t(i)] = char((v >> (8 * i)) & 0xff);
        return out;
    };
    auto le16 = [](uint16_t v) { return std::string{char(v & 0xff), char(v >> 8)}; };
    // Two bytes per sample: the default 64 samples give 128 data bytes, a RIFF size of 36 + 128 =
    // 164 and a file of 172 bytes.
    uint32_t data_bytes = uint32_t(samples * 2);
    // The format fields must agree with each other: 16000 samples per second of 2 bytes each make
    // the byte rate 32000 and the block size 2.
    std::string wav = "RIFF" + le32(36 + data_bytes) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(1) + le32(16000) +
                      le32(32000) + le16(2) + le16(16) + "data" + le32(data_bytes);
    // The seed shifts the whole series, cut to 16 bits. Seed 1 starts with 7919, 7950 and seed 2
    // with 15838.
    for (size_t i = 0; i < samples; ++i) wav += le16(uint16_t(seed * 7919 + int(i) * 31));
    return wav;
}

Test_Profile::Test_Profile() {
    database_path = temp.file("quenlith.db");
    std::string error = repository_open(&repository, database_path);
    // The ASSERT macros return from the function and cannot be used in a constructor, so the test
    // goes on after a failed open.
    EXPECT_EQ(error, "");
}

// The body runs before the members are destroyed, so the database is closed while temp still
// exists.
Test_Profile::~Test_Profile() { repository_close(&repository); }

std::string Test_Profile::audio_folder() const { return temp.file("audio"); }

std::string Test_Profile::audio_file(const std::string& key, bool staging) const {
    return audio_folder() + "/" + audio_asset_file_name(key) + (staging ? ".part" : "");
}

void exec_sql(Repository* repository, const std::string& sql) {
    std::lock_guard<std::mutex> guard(repository->lock);
    std::string error = execute(repository, sql);
    // ASSERT leaves only this helper. The calling test is marked as failed but continues.
    ASSERT_EQ(error, "") << sql;
}

int64_t sql_int(Repository* repository, const std::string& sql) {
    std::lock_guard<std::mutex> guard(repository->lock);
    int64_t value = 0;
    std::string error = query_int64(repository, sql, &value);
    EXPECT_EQ(error, "") << sql;
    return value;
}

std::string sql_text(Repository* repository, const std::string& sql) {
    std::lock_guard<std::mutex> guard(repository->lock);
    // Declared after the guard, so it is released while the lock is still held.
    Statement statement;
    std::string error = prepare(repository, sql, &statement);
    EXPECT_EQ(error, "") << sql;
    if (!error.empty() || sqlite3_step(statement.get()) != SQLITE_ROW) return {};
    return column_string(statement.get(), 0);
}

bool path_exists_nofollow(const std::string& path) {
    struct stat info;
    // lstat looks at the link itself, so a link whose target is gone still counts as existing.
    return lstat(path.c_str(), &info) == 0;
}

std::string put_asset(Repository* repository, const std::string& wav, int64_t now) {
    std::string key = audio_cache_key(wav);
    std::lock_guard<std::mutex> guard(repository->lock);
    // Uses execute and not exec_sql, which would lock the same mutex a second time.
    EXPECT_EQ(execute(repository, "BEGIN IMMEDIATE;"), "");
    std::string relative;
    std::string error = publish_audio_asset(repository, key, wav, now, &relative);
    EXPECT_EQ(error, "");
    // The transaction has to be ended on failure too, or the next BEGIN on this connection would
    // fail.
    if (!error.empty()) {
        rollback_with(repository, error);
        return key;
    }
    EXPECT_EQ(execute(repository, "COMMIT;"), "");
    return key;
}

void add_card_with_audio(Repository* repository, int64_t card_id, const std::string& key) {
    std::string id = std::to_string(card_id);
    // The card goes in before the card_audio row that names it. The id is part of the source text,
    // so several cards do not clash.
    exec_sql(repository,
             "INSERT INTO cards(id,source_text,normalized_source,source_language,target_language,created_at,"
             "updated_at,last_seen_at) VALUES(" + id + ",'w" + id + "','w" + id + "','de','en',1,1,1);"
             "INSERT INTO card_audio(card_id,cache_key,mime_type,voice_id,locale,created_at) VALUES(" + id + ",'" +
             key + "','audio/wav','v','de-DE',1);");
}

void add_history_with_audio(Repository* repository, int64_t history_id, const std::string& key) {
    std::string id = std::to_string(history_id);
    exec_sql(repository,
             "INSERT INTO history(id,source_text,translated_text,source_language,target_language,captured_at,"
             "region_x,region_y,region_width,region_height) VALUES(" + id + ",'s','t','de','en',1,0,0,0,0);"
             "INSERT INTO history_audio(history_id,cache_key,mime_type,voice_id,locale,created_at) VALUES(" + id +
             ",'" + key + "','audio/wav','v','de-DE',1);");
}

void add_speech_row(Repository* repository, const std::string& request_key, const std::string& key, int64_t last_used) {
    exec_sql(repository,
             "INSERT INTO speech_cache(request_key,cache_key,voice_id,voice_display_name,locale,created_at,"
             "last_used_at) VALUES('" + request_key + "','" + key + "','v','V','de-DE',1," +
             std::to_string(last_used) + ");");
}

void add_generation(Repository* repository, const std::string& request_key, const std::string& generation_id,
                    bool complete, bool discarded, const std::string& audio_key, int64_t preview_kind,
                    const std::string& full_request_key, const std::vector<std::string>& chunk_keys) {
    // The generation and its plan share the generation id. The number of chunk keys also becomes
    // total_chunks, so the two cannot disagree.
    std::string sql = "INSERT INTO speech_generations(request_key,generation_id,voice_id,complete,discarded,audio_key,"
                      "total_chunks) VALUES('" + request_key + "','" + generation_id + "','v'," +
                      (complete ? "1" : "0") + "," + (discarded ? "1" : "0") + ",'" + audio_key + "'," +
                      std::to_string(chunk_keys.size()) + ");"
                      "INSERT INTO retention_plans(generation_id,request_key,full_request_key,preview_kind,item_id) "
                      "VALUES('" + generation_id + "','" + request_key + "','" + full_request_key + "'," +
                      std::to_string(preview_kind) + ",0);";
    // A chunk row holds the chunk's own request key, the one used in add_speech_row, and not the
    // key of the whole generation.
    for (const std::string& chunk : chunk_keys)
        sql += "INSERT INTO retention_chunks(request_key,generation_id) VALUES('" + chunk + "','" + generation_id + "');";
    exec_sql(repository, sql);
}
