// Storage figures: saving one History capture and listing the History page from a 10,000-capture database,
// and looking up saved cards by normalized source. Prints timings, with the target beside the save; asserts
// nothing.
//
// The save is measured twice: with the database in the temporary folder, where each commit waits for the disk,
// and in /dev/shm, a memory file system where the same commits return at once, which leaves the save's own work
// (the figure the target is for).
#include <benchmark/benchmark.h>

#include <memory>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "../tests/support/temp_dir.h"
#include "storage/storage.h"

namespace {

// One profile database per benchmark run, filled with `captures` History rows and `cards` cards.
struct Filled_Database {
    Temp_Dir dir;
    Repository repository{};

    Filled_Database(int captures, int cards) {
        if (!repository_open(&repository, dir.file("quenlith.db")).empty()) {
            return;
        }
        std::lock_guard<std::mutex> guard(repository.lock);
        std::string sql =
            "BEGIN IMMEDIATE;"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(captures) + ") "
            "INSERT INTO history(source_text, translated_text, sentence_source_text, sentence_segments, "
            "source_language, target_language, captured_at, region_x, region_y, region_width, region_height) "
            "SELECT 'Quelltext Nummer '||i||' mit einem Satz, der so lang ist wie eine typische Aufnahme.', "
            "'Source text number '||i, 'Quelltext Nummer '||i, "
            "'[{\"source\":\"Quelltext Nummer '||i||'\",\"translation\":\"Source text number '||i||'\"}]', "
            "CASE WHEN i%3=0 THEN 'ja' ELSE 'de' END, 'en', 1700000000000+i*1000, 0, 0, 640, 80 FROM n;"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(cards) + ") "
            "INSERT INTO cards(source_text, normalized_source, translation, source_language, target_language, state, "
            "created_at, updated_at, last_seen_at) SELECT 'Wort'||i, 'wort'||i, 'word '||i, 'de', 'en', 0, i, i, i "
            "FROM n;"
            "INSERT INTO aliases SELECT id, 'Alias'||id, 'alias'||id FROM cards;"
            "COMMIT;";
        execute(&repository, sql);
    }
    ~Filled_Database() { repository_close(&repository); }
};

History_Capture capture_for(int64_t index) {
    History_Capture capture{};
    History_Entry& entry = capture.entry;
    entry.source_text = "Ein neuer Satz " + std::to_string(index) + ".";
    entry.translations[0] = {entry.source_text, {{entry.source_text, "A new sentence."}}};
    entry.source_language = "de";
    entry.target_language = "en";
    entry.captured_at = 1800000000000 + index;
    capture.saved_at = entry.captured_at;
    capture.trim_cutoff = 0;
    capture.trim_max_entries = 10'000;  // steady size: each save trims the oldest
    return capture;
}

// Runs the rest of the scope with $TMPDIR set to `folder` (when it exists), so that Temp_Dir makes its folder there.
struct Temporary_Folder_In {
    std::string previous;
    bool had_previous = false;
    bool moved = false;

    explicit Temporary_Folder_In(const char* folder) {
        struct stat info {};
        if (stat(folder, &info) != 0 || !S_ISDIR(info.st_mode)) return;
        if (const char* value = std::getenv("TMPDIR")) {
            previous = value;
            had_previous = true;
        }
        setenv("TMPDIR", folder, 1);
        moved = true;
    }
    ~Temporary_Folder_In() {
        if (!moved) return;
        if (had_previous) setenv("TMPDIR", previous.c_str(), 1);
        else unsetenv("TMPDIR");
    }
};

// range(0): 0 = the temporary folder (commits wait for the disk), 1 = /dev/shm (they do not).
// range(1): 0 = History at its count limit of 10,000 (each save trims the oldest), 1 = History below both limits
// (5,000 captures and more with every save, none past the age limit: the usual case, in which the trim deletes
// nothing).
void BM_Save_History_Capture(benchmark::State& state) {
    bool in_memory = state.range(0) == 1;
    bool below_limits = state.range(1) == 1;
    std::unique_ptr<Temporary_Folder_In> folder;
    if (in_memory) {
        folder = std::make_unique<Temporary_Folder_In>("/dev/shm");
        if (!folder->moved) {
            state.SkipWithError("no /dev/shm");
            return;
        }
    }
    Filled_Database database(below_limits ? 5'000 : 10'000, 0);
    folder.reset();
    std::string label = in_memory ? "memory file system, no disk wait" : "temporary folder, with disk wait";
    label += below_limits ? ", below both limits" : ", at the count limit";
    if (in_memory) label += below_limits ? "; target <= 0.1 ms" : "; target <= 0.5 ms";
    state.SetLabel(label);
    int64_t index = 0;
    for (auto _ : state) {
        int64_t id = 0;
        History_Revision revision{};
        History_Capture capture = capture_for(index++);
        if (below_limits) capture.trim_max_entries = 1'000'000;  // never reached however many iterations run
        std::string error = store_history_capture(&database.repository, capture, &id, &revision);
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
}
BENCHMARK(BM_Save_History_Capture)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond)->UseRealTime();

// The trim that follows every save, on 10,000 captures with the limit at 10,000.
void BM_Trim_History(benchmark::State& state) {
    Filled_Database database(10'000, 0);
    for (auto _ : state) {
        trim_history(&database.repository, 0, 10'000);
    }
}
BENCHMARK(BM_Trim_History)->Unit(benchmark::kMicrosecond);

void BM_List_100_History_Rows(benchmark::State& state) {
    Filled_Database database(10'000, 0);
    std::string filter = state.range(0) == 0 ? "" : "ja";
    for (auto _ : state) {
        std::vector<History_Row> rows;
        std::string error = list_history_rows(&database.repository, filter, 100, &rows);
        if (!error.empty() || rows.size() != 100) {
            state.SkipWithError("list failed");
            break;
        }
        benchmark::DoNotOptimize(rows.data());
    }
}
BENCHMARK(BM_List_100_History_Rows)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// 1,000 lookups of a Reader word by its normalized text, one call each.
void BM_Find_1000_Cards_By_Source(benchmark::State& state) {
    Filled_Database database(0, 10'000);
    for (auto _ : state) {
        for (int index = 1; index <= 1000; ++index) {
            Card card{};
            bool found = false;
            find_saved_card(&database.repository, "Wort" + std::to_string(index * 7), "de", "en", 0, &card, &found);
            benchmark::DoNotOptimize(found);
        }
    }
}
BENCHMARK(BM_Find_1000_Cards_By_Source)->Unit(benchmark::kMillisecond);

// The Reader's saved-word marks: 1,000 normalized words resolved in one batch.
void BM_Resolve_1000_Saved_Words(benchmark::State& state) {
    Filled_Database database(0, 10'000);
    std::vector<std::string> words;
    for (int index = 1; index <= 1000; ++index) {
        words.push_back(index % 2 == 0 ? "wort" + std::to_string(index * 7) : "alias" + std::to_string(index));
    }
    for (auto _ : state) {
        std::unordered_map<std::string, int64_t> ids;
        resolve_saved_card_ids(&database.repository, "de", "en", words, &ids);
        benchmark::DoNotOptimize(ids.size());
    }
}
BENCHMARK(BM_Resolve_1000_Saved_Words)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
