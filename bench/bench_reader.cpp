// Reader views: the language search per keystroke, the translation options row and the capture toolbar in the
// frame after a one-character edit of an 8,000-code-point Reader text (target: at most 1 ms), and one frame of
// the definition popup with five senses. Headless on SDL's software renderer at 100 %.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "app/app.h"
#include "software_ui.h"
#include "ui/reader/capture_toolbar.h"
#include "ui/reader/definition_popup.h"
#include "ui/reader/definition_popup_draw.h"
#include "ui/reader/language_picker.h"
#include "ui/reader/translation_options.h"
#include "ui/views.h"

namespace {

struct Bench_Reader {
    Software_UI software;
    UI_State ui{};
    UI_View_State views{};
    Text_Draw_Cache cache{};
    App app{};
    int32_t percent = 100;

    Bench_Reader() {
        software = open_software_ui(&ui, &cache, &views, &percent, 1280, 900);
        ui.app = &app;
        app.settings.target_language = "de";
        for (int i = 0; views.reader.reader_text.size() < 8000; ++i) views.reader.reader_text += char('a' + i % 26);
        ui.mouse_x = ui.mouse_y = -100;
    }
    ~Bench_Reader() {
        close_software_ui(&software);
        app_destroy(&app);
    }
};

void BM_FilteredTargetLanguagesPerKeystroke(benchmark::State& state) {
    const char* queries[] = {"e", "en", "eng", "engl", "engli", "englis", "english", "united k", "zh-Hans", "!!"};
    size_t i = 0;
    for (auto _ : state) {
        std::vector<int64_t> rows = filtered_target_languages(queries[i++ % std::size(queries)]);
        benchmark::DoNotOptimize(rows.data());
    }
}
BENCHMARK(BM_FilteredTargetLanguagesPerKeystroke);

void BM_OptionsAndToolbarAfterOneCharacterEdit(benchmark::State& state) {
    Bench_Reader b;
    Translation_Options_Layout layout;
    layout.panel = Rect{262, 140, 620, 250};
    layout.segmentation_group = Rect{278, 250, 290, 104};
    layout.layout_group = Rect{576, 250, 290, 104};
    size_t edit = 0;
    for (auto _ : state) {
        // One character changes, as typing does, then the frame draws the options and the toolbar.
        b.views.reader.reader_text[edit++ % 8000] ^= 1;
        ui_begin_frame(&b.ui);
        translation_options_layout(&b.ui, &layout);
        start_translation(&b.ui, layout, false);
        Capture_Toolbar_Layout toolbar = capture_toolbar_layout(&b.ui, 262, 20, 620);
        draw_capture_toolbar(&b.ui, toolbar, false);
        frame_arena_reset(&b.ui.frame);
    }
    state.counters["target_ms"] = 1.0;
}
BENCHMARK(BM_OptionsAndToolbarAfterOneCharacterEdit)->Unit(benchmark::kMicrosecond);

void BM_PopupFrameWithFiveSenses(benchmark::State& state) {
    Bench_Reader b;
    Reader_Definition entry;
    entry.document_id = 1;
    entry.selection_end = 4;
    entry.selected_text = "Hund";
    entry.source_language = "de";
    entry.target_language = "en";
    entry.translation = "dog";
    for (const char* meaning : {"dog", "hound", "cur", "mutt", "pooch"}) entry.dictionary.senses.push_back({meaning, "noun"});
    open_reader_definition(&b.ui, &entry);
    for (auto _ : state) {
        ui_begin_frame(&b.ui);
        draw_reader_definition_popup(&b.ui, Rect{262, 300, 900, 560}, Rect{300, 330, 60, 24});
        frame_arena_reset(&b.ui.frame);
    }
}
BENCHMARK(BM_PopupFrameWithFiveSenses)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
