// Frame times of the Vocabulary and History pages on SDL's software renderer at 1280 x 900 over 10,000 saved
// cards (one language) and 100 History captures: a warm scroll frame of the Vocabulary page, the repository
// loads in frames where nothing changed, the rebuild after one search keystroke, the reload after one edited
// word in the Word sort, and a History list frame. The frame loop holds 8 ms per frame.
#include <benchmark/benchmark.h>

#include <string>

#include "app/app.h"
#include "storage/storage.h"
#include "software_ui.h"
#include "ui/history/history_list.h"
#include "ui/vocabulary/vocabulary.h"

namespace {

// Times the library pages against one shared fixture: a software-rendered UI over an in-memory
// database, seeded once and kept for the whole process. Page, sort, search, scroll offset and
// edited rows therefore carry over from one benchmark to the next, and each benchmark sets the
// state it depends on before its loop. The two frame benchmarks draw, flush and then end the
// frame's caches, while the search and reload benchmarks call the list functions directly and draw
// nothing inside their loops.
constexpr int card_count = 10'000;

struct Bench_Pages {
    Software_UI software;
    UI_State ui{};
    Text_Draw_Cache cache{};
    UI_View_State views{};
    Repository repository;
    App app;
    int32_t percent = 100;

    // ui.app and app.repository point at members of this same object, so it has to stay at one
    // address.
    Bench_Pages() {
        software = open_software_ui(&ui, &cache, &views, &percent, 1280, 900);
        repository_open(&repository, ":memory:");
        app.repository = &repository;
        ui.app = &app;
        std::string sql = "BEGIN;";
        const char* stems[] = {"haus", "baum", "wasser", "straße", "fenster", "zeitung", "schule", "abend"};
        for (int i = 1; i <= card_count; i++) {
            // 7919 shares no factor with 10,000, so each card gets a different number, and word
            // order is unrelated to id order: card 1 is "baum7919", card 2 "wasser5838", card
            // 10,000 "haus0".
            std::string word = std::string(stems[i % 8]) + std::to_string(i * 7919 % card_count);
            sql += "INSERT INTO cards(id, source_text, normalized_source, translation, definition, source_language, "
                   "target_language, source_context, state, created_at, updated_at, last_seen_at) VALUES(" +
                   std::to_string(i) + ",'" + word + "','" + word + "','translation of " + word +
                   "','a longer definition text for the word','de','en','Ein Satz mit dem Wort " + word + ".',0," +
                   std::to_string(i) + "," + std::to_string(i) + "," + std::to_string(i) + ");";
        }
        for (int i = 1; i <= 100; i++)
            sql += "INSERT INTO history(id, source_text, translated_text, source_language, target_language, "
                   "captured_at, region_x, region_y, region_width, region_height) VALUES(" +
                   std::to_string(i) + ",'Ein längerer Quelltext der Aufnahme Nummer " + std::to_string(i) +
                   "','A longer translated text','de','en'," + std::to_string(1'700'000'000'000 + i) +
                   ",0,0,640,480);";
        sql += "COMMIT;";
        std::lock_guard<std::mutex> guard(repository.lock);
        execute(&repository, sql);
    }
    // The app points at the repository and the UI at the app, so teardown runs from the pages down
    // and closes the repository last.
    ~Bench_Pages() {
        release_library_pages(&ui);
        close_software_ui(&software);
        ui.app = nullptr;
        app_destroy(&app);
        repository_close(&repository);
    }
    void frame() {
        ui_begin_frame(&ui);
        draw_vocabulary_in(&ui, Rect{0, 0, 1280, 900});
        SDL_FlushRenderer(ui.renderer);  // the queued drawing is done within the frame
        end_document_texture_frame(&cache);
        frame_arena_reset(&ui.frame);
    }
};

// Built on the first call, which each benchmark makes before its loop, so seeding is in no
// measured time.
Bench_Pages& pages() {
    static Bench_Pages instance;
    return instance;
}

void BM_VocabularyWarmScrollFrame(benchmark::State& state) {
    Bench_Pages& p = pages();
    p.ui.page = UI_Page::Vocabulary;
    p.views.vocabulary.sort = Vocabulary_Sort::Recently_Edited;
    p.views.vocabulary.search.clear();
    // Untimed frames first, so the load count below starts from lists that are already filled.
    for (int i = 0; i < 3; i++) p.frame();
    uint64_t loads = p.views.lists.vocabulary.loads;
    float step = 0;
    for (auto _ : state) {
        // One row per frame, the way a wheel notch or a dragged thumb moves the list.
        step = step > 40.0f * 200 ? 0 : step + 40;
        // The offset climbs 40 at a time to 8040, the first value above 8000, and then starts
        // again at 0.
        p.views.vocabulary.list_scroll.offset = step;
        p.frame();
    }
    // The counter runs on across benchmark runs, so only the difference belongs to this one.
    state.counters["repository_loads_in_unchanged_frames"] =
        static_cast<double>(p.views.lists.vocabulary.loads - loads);
    state.SetLabel("target: <= 8 ms per frame, 0 repository loads");
}
BENCHMARK(BM_VocabularyWarmScrollFrame)->Unit(benchmark::kMillisecond);

void BM_VocabularySearchKeystroke(benchmark::State& state) {
    Bench_Pages& p = pages();
    p.views.vocabulary.sort = Vocabulary_Sort::Recently_Edited;
    p.views.vocabulary.search = "warm";
    filtered_vocabulary_snapshot(&p.ui);  // the search texts exist from the first search on
    bool longer = false;
    for (auto _ : state) {
        // Alternating makes every pass a changed search. Among the seeded words 1,250 contain
        // "haus" and 138 contain "haus1", so the result narrows and widens in turn.
        longer = !longer;
        p.views.vocabulary.search = longer ? "haus1" : "haus";
        benchmark::DoNotOptimize(filtered_vocabulary_snapshot(&p.ui).size());
    }
    p.views.vocabulary.search.clear();
    state.SetLabel("target: <= 8 ms per keystroke rebuild");
}
BENCHMARK(BM_VocabularySearchKeystroke)->Unit(benchmark::kMillisecond);

void BM_VocabularyReloadAfterOneEditWordSort(benchmark::State& state) {
    Bench_Pages& p = pages();
    p.views.vocabulary.sort = Vocabulary_Sort::Word;
    p.views.vocabulary.search.clear();
    // Builds the Word order before timing, leaving the loop to measure reloads only.
    p.frame();
    int edit = 0;
    for (auto _ : state) {
        state.PauseTiming();
        edit++;
        {
            // The inner scope releases the lock before timing resumes and the refresh runs.
            std::lock_guard<std::mutex> guard(p.repository.lock);
            // Edits go round ids 1 to 500: edit 1 changes card 2, edit 500 card 1. Seeded
            // updated_at values end at 10,000, so 100,000 + edit is later than all of them.
            execute(&p.repository, "UPDATE cards SET source_text='edited" + std::to_string(edit) + "', updated_at=" +
                                       std::to_string(100'000 + edit) + " WHERE id=" + std::to_string(1 + edit % 500) +
                                       ";");
        }
        state.ResumeTiming();
        const std::vector<Card>* cards = nullptr;
        refresh_vocabulary_lists(&p.ui, &cards);
        benchmark::DoNotOptimize(filtered_vocabulary_snapshot(&p.ui).size());
    }
    p.views.vocabulary.sort = Vocabulary_Sort::Recently_Edited;
    state.SetLabel("reload of 10,000 cards with the word order kept incrementally (list_cards included)");
}
BENCHMARK(BM_VocabularyReloadAfterOneEditWordSort)->Unit(benchmark::kMillisecond);

void BM_HistoryListFrame(benchmark::State& state) {
    Bench_Pages& p = pages();
    p.ui.page = UI_Page::History;
    for (auto _ : state) {
        ui_begin_frame(&p.ui);
        draw_history_in(&p.ui, Rect{0, 0, 1280, 900});
        SDL_FlushRenderer(p.ui.renderer);
        end_document_texture_frame(&p.cache);
        frame_arena_reset(&p.ui.frame);
    }
    // A running total since the fixture was built, not a difference as in the scroll benchmark.
    state.counters["row_loads"] = static_cast<double>(p.views.lists.history.loads);
    state.SetLabel("100 rows; target: <= 8 ms per frame");
}
BENCHMARK(BM_HistoryListFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
