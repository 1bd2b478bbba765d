/*
 * Builds repeatable WAV bytes and gives tests direct access to a profile's database and audio
 * paths. Test_Profile opens the repository when it is built and closes it when it goes. The SQL
 * helpers take the repository's lock themselves, so a caller must not already hold it.
 */
#include "storage2_test_support.h"

#include <sys/stat.h>

#include <mutex>

#include "platform/paths.h"
#include "storage/audio_paths.h"

std::string test_wav(int seed, size_t samples) {
    auto le32 = [](uint32_t v) {
        std::string out(4, '\0');
        for (int i = 0; i < 4; ++i) out[size_t(i)] = char((v >> (8 * i)) & 0xff);
        return out;
    };
    auto le16 = [](uint16_t v) { return std::string{char(v & 0xff), char(v >> 8)}; };
    uint32_t data_bytes = uint32_t(samples * 2);
    // The RIFF size leaves out its own first 8 bytes: 64 samples give 128 data bytes, a size field
    // of 164 and a file of 172 bytes.
    std::string wav = "RIFF" + le32(36 + data_bytes) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(1) + le32(16000) +
                      le32(32000) + le16(2) + le16(16) + "data" + le32(data_bytes);
    // Seed 1 gives 7919, 7950, 7981 and so on, cut to 16 bits; with zero samples the seed has no
    // effect.
    for (size_t i = 0; i < samples; ++i) wav += le16(uint16_t(seed * 7919 + int(i) * 31));
    return wav;
}

Test_Profile::Test_Profile() {
    database_path = temp.file("quenlith.db");
    std::string error = repository_open(&repository, database_path);
    EXPECT_EQ(error, "");
}

// The body runs before the members are destroyed, so the repository is closed while `temp` still
// exists.
Test_Profile::~Test_Profile() { repository_close(&repository); }

std::string Test_Profile::audio_folder() const { return temp.file("audio"); }

std::string Test_Profile::audio_file(const std::string& key, bool staging) const {
    return audio_folder() + "/" + audio_asset_file_name(key) + (staging ? ".part" : "");
}

void exec_sql(Repository* repository, const std::string& sql) {
    std::lock_guard<std::mutex> guard(repository->lock);
    std::string error = execute(repository, sql);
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
    // Declared after the guard, so it is destroyed while the lock is still held.
    Statement statement;
    std::string error = prepare(repository, sql, &statement);
    EXPECT_EQ(error, "") << sql;
    if (!error.empty() || sqlite3_step(statement.get()) != SQLITE_ROW) return {};
    return column_string(statement.get(), 0);
}

bool path_exists_nofollow(const std::string& path) {
    struct stat info;
    // lstat looks at the link itself, so a symbolic link whose target is gone still counts as
    // existing.
    return lstat(path.c_str(), &info) == 0;
}
