// Cache figures, linked into bench_storage: a translation-cache lookup of 100 keys against 10,000 rows, and
// one retention pass over 10,000 translation rows and 1,000 audio files. Prints timings; asserts nothing.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "../tests/support/temp_dir.h"
#include "storage/storage.h"

namespace {

// A profile with `rows` translation-cache rows and `files` reusable audio assets (each with its row and one
// speech-cache row), written directly so that set-up stays fast.
struct Cache_Profile {
    Temp_Dir dir;
    Repository repository{};
    std::vector<std::string> audio_keys;

    Cache_Profile(int rows, int files) {
        if (!repository_open(&repository, dir.file("quenlith.db")).empty()) return;
        std::lock_guard<std::mutex> guard(repository.lock);
        execute(&repository,
                "BEGIN IMMEDIATE;"
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(rows) + ") "
                "INSERT INTO translation_cache SELECT 'auto|en|Satz Nummer '||i, 'Sentence number '||i, 'de', 'en', "
                "i, i FROM n;"
                "COMMIT;");
        std::string folder = dir.file("audio");
        mkdir(folder.c_str(), 0700);
        execute(&repository, "BEGIN IMMEDIATE;");
        for (int i = 0; i < files; ++i) {
            std::string wav = "RIFF-bench-" + std::to_string(i) + std::string(2048, char('a' + i % 26));
            std::string key = audio_cache_key(wav);
            audio_keys.push_back(key);
            int fd = open((folder + "/" + audio_asset_file_name(key)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                if (write(fd, wav.data(), wav.size()) < 0) {
                    // A short set-up only changes the figures.
                }
                close(fd);
            }
            execute(&repository, "INSERT INTO audio_cache VALUES('" + key + "','audio/" + audio_asset_file_name(key) +
                                     "'," + std::to_string(wav.size()) + "," + std::to_string(i) + "," +
                                     std::to_string(i) + ");"
                                     "INSERT INTO speech_cache(request_key,cache_key,voice_id,voice_display_name,locale,"
                                     "created_at,last_used_at) VALUES('req" + std::to_string(i) + "','" + key +
                                     "','v','V','de-DE',1,1);");
        }
        execute(&repository, "COMMIT;");
    }
    ~Cache_Profile() { repository_close(&repository); }
};

void BM_Translation_Cache_Lookup_100(benchmark::State& state) {
    Cache_Profile profile(10'000, 0);
    std::vector<Translation_Cache_Query> queries;
    for (int i = 0; i < 100; ++i) {
        // Every other key is a hit, spread over the table.
        std::string text = i % 2 == 0 ? "Satz Nummer " + std::to_string(1 + i * 97) : "Fehlt " + std::to_string(i);
        queries.push_back(Translation_Cache_Query{text, "auto", "en", Text_Segmentation::Sentence, ""});
    }
    std::vector<Translation_Cache_Result> results;
    int64_t now = 1'000'000;
    for (auto _ : state) {
        std::string error = get_cached_translations(&profile.repository, queries, ++now, &results);
        benchmark::DoNotOptimize(error);
        benchmark::DoNotOptimize(results.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(queries.size()));
}
BENCHMARK(BM_Translation_Cache_Lookup_100)->Unit(benchmark::kMicrosecond);

// An idle pass: nothing to trim or evict, so the figure is the inventory and the checks themselves.
void BM_Retention_Pass_Idle(benchmark::State& state) {
    Cache_Profile profile(10'000, 1'000);
    Repository connection{};
    if (!open_retention_connection(&connection, profile.repository.file_name).empty()) {
        state.SkipWithError("retention connection");
        return;
    }
    for (auto _ : state) {
        Retention_Pass_Result result = cache_retention_pass(&connection, int64_t(1) << 40);
        benchmark::DoNotOptimize(result);
    }
    repository_close(&connection);
}
BENCHMARK(BM_Retention_Pass_Idle)->Unit(benchmark::kMillisecond);

// A working pass: 256 translation rows above the limit and the budget forcing 32 reusable files out. The
// deleted translation rows are put back between iterations, outside the timing; each pass evicts another 32 files.
void BM_Retention_Pass_Evicting(benchmark::State& state) {
    Cache_Profile profile(10'256, 1'000);
    Repository connection{};
    if (!open_retention_connection(&connection, profile.repository.file_name).empty()) {
        state.SkipWithError("retention connection");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        {
            std::lock_guard<std::mutex> guard(profile.repository.lock);
            execute(&profile.repository,
                    "BEGIN IMMEDIATE;"
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<10256) "
                    "INSERT OR IGNORE INTO translation_cache SELECT 'auto|en|Satz Nummer '||i, 'x', 'de', 'en', i, i "
                    "FROM n;"
                    "COMMIT;");
        }
        state.ResumeTiming();
        Retention_Pass_Result result = cache_retention_pass(&connection, 1);
        benchmark::DoNotOptimize(result);
    }
    repository_close(&connection);
}
BENCHMARK(BM_Retention_Pass_Evicting)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
