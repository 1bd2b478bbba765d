// Anki figures: the export of 5,000 cards with audio (3,000 distinct 48 KB recordings) from a real repository
// into a package, with its peak memory, and the sync of 500 new words against a loopback AnkiConnect.
// Prints figures and the targets; asserts nothing.
//
// The repository is filled by a child process, so the peak resident size of this process is the export's own.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_ankiconnect.h"
#include "../tests/support/temp_dir.h"
#include "app/anki/anki.h"
#include "storage/audio_assets.h"
#include "storage/storage.h"

namespace {

// With these sizes the distinct recordings come to 3,000 × 48 KB = 140.6 MB. More cards than
// recordings means some recordings are shared: recordings 0 to 1,999 belong to two cards each,
// recordings 2,000 to 2,999 to one.
constexpr int export_cards = 5000;
constexpr int distinct_recordings = 3000;
constexpr size_t recording_bytes = 48 * 1024;

// Only the first four bytes of the 44-byte header are written; the rest stays zero. From byte 44
// on, the data is pseudo-random noise that depends on the seed alone. The odd multiplier maps
// different seeds to different start states, so each recording has its own contents, and noise
// leaves a compressor next to nothing to save.
std::string bench_wav(int seed) {
    std::string wav(recording_bytes, '\0');
    std::memcpy(wav.data(), "RIFF", 4);
    uint32_t state = uint32_t(seed) * 2654435761u + 7;
    for (size_t i = 44; i + 1 < wav.size(); i += 2) {
        state = state * 1103515245u + 12345u;
        // Takes the upper 16 bits of the state: in a generator modulo a power of two the low bits
        // repeat after short periods.
        wav[i] = char(state >> 16);
        wav[i + 1] = char(state >> 24);
    }
    return wav;
}

// 5,000 cards; card i refers to recording i % 3,000.
void fill_profile(const std::string& database_path) {
    Repository repository{};
    // Runs in the forked child, so it leaves with _exit: exit handlers and buffered output
    // inherited from the parent must not run or be flushed twice. The non-zero code is what tells
    // the parent that filling failed.
    if (!repository_open(&repository, database_path).empty()) _exit(1);
    {
        // Held for the whole fill; the inner block ends the guard before repository_close is
        // called, since the lock is a member of the repository.
        std::lock_guard guard(repository.lock);
        // One transaction around all the inserts, so that the fill does not pay for a commit per
        // statement.
        execute(&repository, "BEGIN IMMEDIATE;");
        // The recursive query counts i from 0 to 4,999, and the card's id is i + 1, because ids
        // start at 1 here. The card_audio rows below must add the same 1 to find their card.
        execute(&repository,
                "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                    std::to_string(export_cards - 1) +
                    ") INSERT INTO cards(id, source_text, normalized_source, translation, definition, source_language,"
                    " target_language, source_context, translated_context, created_at, updated_at, last_seen_at) "
                    "SELECT i + 1, 'word ' || i, 'word ' || i, 'meaning of word ' || i, 'a definition', 'ja', 'en',"
                    " 'a sentence with word ' || i, 'its translation', 1, 1, 1 FROM n;");
        for (int r = 0; r < distinct_recordings; ++r) {
            std::string wav = bench_wav(r);
            std::string key = audio_cache_key(wav);
            std::string relative;
            if (!publish_audio_asset(&repository, key, wav, 1, &relative).empty()) _exit(2);
            // Steps through the cards that share recording r. For r = 0 these are cards 0 and
            // 3,000 (ids 1 and 3,001); for r = 2,000 the next would be 5,000, past the end, so
            // only card 2,000 gets it.
            for (int card = r; card < export_cards; card += distinct_recordings) {
                execute(&repository, "INSERT INTO card_audio(card_id, cache_key, mime_type, voice_id, locale, "
                                     "created_at) VALUES(" + std::to_string(card + 1) + ", '" + key +
                                         "', 'audio/wav', 'v', 'ja-JP', 1);");
            }
        }
        execute(&repository, "COMMIT;");
    }
    repository_close(&repository);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Anki_Export_5000_Cards_With_Audio(benchmark::State& state) {
    Temp_Dir profile;
    std::string database_path = profile.file("quenlith.db");
    // Forks before this process opens the repository: an SQLite connection must not be carried
    // across a fork. The parent opens the database only after the child has closed it and ended.
    pid_t child = fork();
    if (child == 0) {
        fill_profile(database_path);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // The exit code means something only if the child ended by itself, so a child killed by a
    // signal is caught by the first test. Codes 1 and 2 come from fill_profile.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        state.SkipWithError("could not fill the profile");
        return;
    }
    Repository repository{};
    if (!repository_open(&repository, database_path).empty()) {
        state.SkipWithError("could not open the profile");
        return;
    }
    double build_s = 0;
    double package_s = 0;
    double total_s = 0;
    double media_bytes = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::vector<Card> cards;
        list_cards(&repository, &cards);
        Anki_Export export_;
        std::string error = build_anki_vocabulary_export(cards, "ja", &repository, &export_);
        // Clearing alone keeps the vector's capacity; shrink_to_fit asks for that memory back too,
        // so the card list does not add to the peak while the package is written. The time this
        // takes counts towards build_s.
        cards.clear();
        cards.shrink_to_fit();
        build_s = seconds_since(start);
        auto package_start = std::chrono::steady_clock::now();
        std::string path;
        // Skipped when the build failed; the first error is then the one reported below.
        if (error.empty()) error = write_anki_package_file(export_, profile.file("export.apkg"), &path);
        package_s = seconds_since(package_start);
        total_s = seconds_since(start);
        if (!error.empty()) state.SkipWithError(error.c_str());
        media_bytes = 0;
        for (const Anki_Export_Media& media : export_.media) media_bytes += double(media.data.size());
    }
    repository_close(&repository);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in kilobytes. It is the high-water mark of the whole process so far,
    // not of this function, which is why the export is registered ahead of the sync benchmark.
    double peak_mb = double(usage.ru_maxrss) / 1024.0;
    double media_mb = media_bytes / (1024.0 * 1024.0);
    state.counters["build_s"] = build_s;
    state.counters["package_s"] = package_s;
    state.counters["total_s"] = total_s;
    state.counters["total_target_s"] = 5.0;
    state.counters["media_MB"] = media_mb;
    state.counters["peak_rss_MB"] = peak_mb;
    // The allowance grows with the media: if the export holds each recording once, 2.5 × 140.6 +
    // 100 is about 452 MB.
    state.counters["peak_rss_target_MB"] = 2.5 * media_mb + 100.0;
}
BENCHMARK(BM_Anki_Export_5000_Cards_With_Audio)->Iterations(1)->Unit(benchmark::kSecond);

void BM_Anki_Sync_500_New_Words(benchmark::State& state) {
    double words_per_second = 0;
    for (auto _ : state) {
        // Starting the server and building the cards stay outside the measured time, as does the
        // teardown after the sync.
        state.PauseTiming();
        auto anki = std::make_unique<Fake_Anki>();
        anki->start();
        auto curl = std::make_unique<Curl_Transport>();
        curl_transport_init(curl.get(), 2000, 15000);
        Anki_Sync_Task task;
        task.transport = curl_transport_table(curl.get());
        task.url = anki->url();
        task.export_.language = "ja";
        for (int i = 0; i < 500; ++i) {
            Anki_Export_Card card;
            card.front = "word " + std::to_string(i);
            card.back = "meaning " + std::to_string(i);
            card.tags = "quenlith source_ja target_en";
            // Each part is preceded by its length, so a separator inside a word cannot be mistaken
            // for the end of a part. For i = 42 the front is "word 42", seven bytes, which gives
            // "tw1|2:ja|2:en|7:word 42".
            card.sync_identity = "tw1|2:ja|2:en|" + std::to_string(card.front.size()) + ":" + card.front;
            task.export_.cards.push_back(card);
        }
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        sync_anki_vocabulary(&task);
        // Counts only the words reported as added, so words that were not added lower the rate.
        words_per_second = double(task.result.added) / seconds_since(start);
        state.PauseTiming();
        if (!task.result.error.empty()) state.SkipWithError(task.result.error.c_str());
        // The transport first: its keep-alive connections would hold the server's workers.
        curl_transport_destroy(curl.get());
        anki.reset();
        state.ResumeTiming();
    }
    state.counters["words_per_s"] = words_per_second;
}
BENCHMARK(BM_Anki_Sync_500_New_Words)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
