// Reader views: a warm and a cold frame of the result pane on a typical page (40 units, about 6 KB of mixed
// scripts, 30 underlines, a selection) at UI scale 100 % and 150 %, a frame of a streamed preview, one hit test
// per mouse move in a document of 1,000 units, and matching 8,000 code points against 10,000 saved terms.
// Targets: a warm frame at most 4 ms, a hit test at most 50 us. Software renderer on an SDL surface.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/scan_controller.h"
#include "domain/normalize.h"
#include "storage/cards.h"
#include "storage/repository.h"
#include "software_ui.h"
#include "ui/reader/reader.h"

namespace {

// Plain ASCII, so a byte count of these is also a code point count. Each of the five terms
// page_with_selection saves occurs once in exactly one sentence: "committee" and "New York" in the
// first, "river", "train" and "report" in one each.
const char* const latin[] = {
    "The committee met in New York to discuss the budget for the coming year and its many open questions.",
    "After the meeting, several members walked along the river and talked about their families.",
    "Nobody expected the train to arrive on time, yet it came exactly at noon.",
    "She wrote the report in one evening, then sent it to every department head.",
};
const char* const japanese[] = {
    "東京の朝はとても静かで、駅の前には小さな喫茶店が並んでいます。",
    "週末には友達と一緒に美術館へ行き、新しい展示を見ました。",
};

struct Bench_Reader {
    Software_UI software;
    UI_State ui{};
    UI_View_State views{};
    Text_Draw_Cache cache{};
    App app{};
    Repository repository;
    int32_t percent = 100;
    int32_t zoom = 100;
    Rect pane{0, 0, 1000, 800};

    explicit Bench_Reader(int32_t scale_percent) : percent(scale_percent) {
        ui.settings.translation_text_scale_percent = &zoom;
        // The window is in device pixels while pane stays in unscaled units: at 150 % it is 1500 x
        // 1200 for the same 1000 x 800 pane, so both scales show the same content.
        software = open_software_ui(&ui, &cache, &views, &percent, 1000 * percent / 100, 800 * percent / 100);
        ui.app = &app;
        app.settings.target_language = "de";
        // A database in memory starts without saved terms and leaves no file behind for the next
        // benchmark.
        repository_open(&repository, ":memory:");
        app.repository = &repository;
    }
    // The repository is closed last, because app holds a pointer to it until app_destroy has run.
    ~Bench_Reader() {
        close_software_ui(&software);
        app_destroy(&app);
        repository_close(&repository);
    }
    void save_terms(const std::vector<std::string>& terms) {
        for (const std::string& text : terms) {
            Card card;
            card.source_text = text;
            // The languages set below agree with the "en" pages and with the "de" target in the
            // constructor; a term saved for another pair would not stand for this page.
            card.normalized_source = normalize_for_match(text);
            card.translation = "x";
            card.source_language = "en";
            card.target_language = "de";
            int64_t id = 0;
            int32_t count = 0;
            upsert_card(&repository, card, 1, &id, &count);
        }
    }
    void frame() {
        SDL_SetRenderDrawColor(ui.renderer, 8, 16, 29, 255);
        SDL_RenderClear(ui.renderer);
        ui_begin_frame(&ui);
        draw_result_pane(&ui, pane, false);
        // SDL queues draw commands; flushing runs them here, so their cost falls into this frame
        // and not a later one.
        SDL_FlushRenderer(ui.renderer);
        end_document_texture_frame(&cache);
        // Comes last, since memory taken from the frame arena while drawing must not be used after
        // the reset.
        frame_arena_reset(&ui.frame);
    }
    // Frames until the term index is built and the matches are in.
    void settle() {
        // Both flags have to be set. After 2,000 rounds, at least 4 s of pauses alone, it returns
        // anyway, and the caller goes on with the matches present by then.
        for (int i = 0; i < 2000 && !(views.reader_matches.saved_matches_valid && views.reader_matches.reader_index_ready); i++) {
            frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
};

// 40 units, about 6 KB: latin sentences with "New York" and "train" among them, and Japanese ones.
Document typical_page() {
    Document document;
    document.id = 7;
    document.input_source = Input_Source::Text;
    document.detected_language = "en";
    for (int i = 0; i < 40; i++) {
        Translation_Unit unit;
        // Units 2, 5, ... 38 are Japanese, 13 of the 40; the other 27 are Latin. Unit 5 takes
        // japanese[1] as its source and latin[2] in its translation.
        bool jp = i % 3 == 2;
        unit.source_text = jp ? japanese[i % 2] : latin[i % 4];
        unit.detected_language = jp ? "ja" : "en";
        // The number makes each translation different, so no two units share the same translated
        // text.
        unit.translation = "Übersetzung " + std::to_string(i) + ": " + std::string(latin[(i + 1) % 4]);
        if (i > 0) document.text += "\n";
        // The source is appended before the unit is moved into the list, as the move may leave it
        // empty.
        document.text += unit.source_text;
        document.units.push_back(std::move(unit));
    }
    return document;
}

// Terms are saved before the page is settled, so the matches are found with them present. The 27
// Latin sources hold 34 occurrences: seven each of "committee", "New York", "river" and "report",
// and six of "train".
void page_with_selection(Bench_Reader& reader) {
    reader.save_terms({"new york", "train", "committee", "river", "report"});
    reader.app.document = typical_page();
    reader.settle();
    Reader_Selection& selection = reader.views.reader_selection;
    selection.document_id = reader.app.document.id;
    // 4 and 13 are the start and end of "committee" in latin[0], the source of the first unit.
    selection.anchor = Reader_Position{true, 0, 0, 4, 13};
    selection.focus = Reader_Position{true, 1, 0, 3, 3};
}

void BM_WarmFrame(benchmark::State& state) {
    Bench_Reader reader(static_cast<int32_t>(state.range(0)));
    page_with_selection(reader);
    // The selection was set after settling, so one untimed frame draws it first and the loop
    // measures only repeated frames.
    reader.frame();
    for (auto _ : state) reader.frame();
    state.counters["underlines"] = static_cast<double>(reader.views.reader_matches.saved_matches.size());
    // Shown beside the measured time for comparison; nothing checks it.
    state.counters["target_ms"] = 4;
}
BENCHMARK(BM_WarmFrame)->Arg(100)->Arg(150)->Unit(benchmark::kMillisecond);

void BM_ColdFrame(benchmark::State& state) {
    Bench_Reader reader(static_cast<int32_t>(state.range(0)));
    page_with_selection(reader);
    for (auto _ : state) {
        // The caches are emptied inside the timed loop, so the figure includes releasing them as
        // well as rebuilding them in the frame. The document and the saved terms are kept.
        release_result_layouts(&reader.ui);
        clear_text_draw_entries(&reader.cache);
        clear_document_textures(&reader.cache);
        free_word_boundary_cache(reader.ui.word_boundaries);
        reader.frame();
    }
}
BENCHMARK(BM_ColdFrame)->Arg(100)->Arg(150)->Unit(benchmark::kMillisecond);

// A streamed preview: every frame one unit's translation grows by a few words.
void BM_StreamedPreviewFrame(benchmark::State& state) {
    Bench_Reader reader(100);
    // A controller filled in by hand: no scan is started, and the benchmark itself plays the part
    // of the incoming preview.
    Scan_Controller scan;
    scan.running = true;
    scan.busy = true;
    scan.current_kind = Scan_Request_Kind::Translate_Text;
    scan.held_preview.kind = Scan_Event_Kind::Preview;
    scan.held_preview.document = typical_page();
    // The preview carries the generations the app has right now, so it counts as belonging to the
    // current settings and request. The snapshot owns memory and is freed once its number is
    // copied.
    Scan_Settings now = snapshot_scan_settings(&reader.app);
    scan.held_preview.settings.translation_generation = now.translation_generation;
    scan.held_preview.settings.region_generation = static_cast<uint64_t>(reader.app.request_serial);
    free_scan_settings(&now);
    scan.preview_revision = 1;
    scan.full_preview_revision = 1;
    reader.views.reader.scan = &scan;
    // Lays out the whole preview once, untimed, so the loop measures updates to it.
    reader.frame();
    int64_t unit = 0;
    for (auto _ : state) {
        Translation_Unit& changed = scan.held_preview.document.units[static_cast<size_t>(unit)];
        // Adds 11 bytes per visit and never takes them back, so the text gets longer as the run
        // goes on.
        changed.translation += " und weiter";
        scan.changed_units.push_back(unit);
        // Only preview_revision moves on; full_preview_revision stays at 1, as the change is
        // confined to the unit listed in changed_units.
        scan.preview_revision++;
        // 7 and 40 have no common factor, so the steps 0, 7, 14, 21, 28, 35, 2, ... reach all 40
        // units before one repeats.
        unit = (unit + 7) % 40;
        reader.frame();
    }
    // scan is declared after reader and so is destroyed first; the view must let go of it before
    // that.
    reader.views.reader.scan = nullptr;
    free_scan_event(&scan.held_preview);
}
BENCHMARK(BM_StreamedPreviewFrame)->Unit(benchmark::kMillisecond);

// One hit test per mouse move over the visible rows of a document of 1,000 units.
void BM_HitTestPerMouseMove(benchmark::State& state) {
    Bench_Reader reader(100);
    Document document;
    document.id = 9;
    document.input_source = Input_Source::Text;
    for (int i = 0; i < 1000; i++) {
        Translation_Unit unit;
        unit.source_text = latin[i % 4];
        unit.translation = latin[(i + 2) % 4];
        document.units.push_back(std::move(unit));
    }
    reader.app.document = std::move(document);
    // The layout read below is filled by drawing, so a frame has to come before the first hit
    // test.
    reader.frame();
    Result_Layout& layout = reader.views.result_pane.reader_layout;
    Rect content = result_content_rect(reader.pane);
    int32_t x = content.x;
    for (auto _ : state) {
        reader.ui.mouse_x = x;
        reader.ui.mouse_y = content.y + 10;
        Row_Range rows = visible_result_rows(layout.rows, false, static_cast<float>(content.y), content, {});
        // One timed round finds the visible rows and tests the source side of each, last excluded,
        // so the time covers all of them together.
        for (int64_t i = rows.first; i < rows.last; i++) {
            Result_Row& row = layout.rows[static_cast<size_t>(i)];
            float y = static_cast<float>(content.y + row.source_y);
            Reader_Hit hit = reader_hit_test(&reader.ui, &row.source, i, static_cast<float>(content.x), y,
                                             Rect{content.x, static_cast<int32_t>(y), content.width, row.source.height}, 0);
            benchmark::DoNotOptimize(hit);
        }
        // Moves 7 px a round and wraps within 600 px of the content's left edge: offset 595 is
        // followed by 602 % 600 = 2, so later sweeps land on other pixels.
        x = content.x + (x - content.x + 7) % 600;
    }
    state.counters["target_us"] = 50;
}
BENCHMARK(BM_HitTestPerMouseMove)->Unit(benchmark::kMicrosecond);

// 8,000 code points of text against an index of 10,000 terms.
void BM_Match8000CodePointsAgainst10000Terms(benchmark::State& state) {
    std::vector<Reader_Term> terms;
    for (int i = 0; i < 10000; i++) {
        Reader_Term term;
        term.card_id = i + 1;
        term.source_language = "en";
        term.target_language = "de";
        // Every fifth term has two words, such as "word185 phrase", which gives 2,000 phrases
        // among 8,000 single words.
        term.term = i % 5 == 0 ? "word" + std::to_string(i) + " phrase" : "word" + std::to_string(i);
        terms.push_back(std::move(term));
    }
    // Replaces "word0 phrase" and "word1", so the count stays at 10,000 while words from the
    // sentences can match too.
    terms[0].term = "new york";
    terms[1].term = "train";
    Reader_Word_Index index = build_reader_term_index(terms);
    Document document;
    document.id = 3;
    document.detected_language = "en";
    size_t code_points = 0;
    for (int i = 0; code_points < 8000; i++) {
        Translation_Unit unit;
        // Unit 1 holds "word37", a single-word term, and unit 5 holds "word185 phrase", a two-word
        // one. Unit 0 holds "word0 phrase", which is no longer a term, but its sentence has "New
        // York".
        unit.source_text = std::string(latin[i % 4]) + " word" + std::to_string(i * 37 % 10000) + " phrase.";
        // Bytes equal code points here, the text being ASCII. The loop adds whole units, so the
        // total ends slightly above 8,000.
        code_points += unit.source_text.size();
        document.units.push_back(std::move(unit));
    }
    size_t found = 0;
    for (auto _ : state) {
        std::vector<Reader_Saved_Match> matches = indexed_reader_saved_matches(document, index, "de", "");
        // Overwritten each round, so the counter gives the matches of one pass and not a sum.
        found = matches.size();
        benchmark::DoNotOptimize(matches.data());
    }
    state.counters["matches"] = static_cast<double>(found);
    // The index is released by hand, after the last pass that reads it.
    free_reader_word_index(&index);
}
BENCHMARK(BM_Match8000CodePointsAgainst10000Terms)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
