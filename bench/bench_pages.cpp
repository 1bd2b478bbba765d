// Frame times of the main window on SDL's software renderer: draw_frame with the Reader page and with the
// Settings page, at 100 % (1280 x 900) and 150 % (1920 x 1350), cold (first frame: text renderings, layouts and
// tiles made) and warm (the same frame again); and the History editor with a capture of forty translated sentences
// open, in that window and in the smallest one (900 x 720 interface pixels, where its page scrolls). The frame loop
// holds 8 ms per frame; the warm target is 4 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "../tests/support/numbered_capture.h"
#include "app/app.h"
#include "software_ui.h"
#include "storage/storage.h"
#include "ui/history/history_editor.h"
#include "ui/pages.h"

namespace {

struct Window_Frame {
    Software_UI software;
    UI_Shell* shell = new UI_Shell();
    App app{};

    explicit Window_Frame(int32_t percent, int32_t width = 1280, int32_t height = 900) {
        shell->ui.app = &app;
        shell->app = &app;
        app.settings.ui_scale_percent = percent;
        software = open_software_ui(&shell->ui, &shell->text_cache, &shell->view_state,
                                    &app.settings.ui_scale_percent, width * percent / 100, height * percent / 100);
        install_main_window(shell);
    }
    ~Window_Frame() {
        close_software_ui(&software);
        delete shell;
        app_destroy(&app);
    }

    void frame() {
        begin_ui_input_frame(&shell->ui);
        ui_begin_frame(&shell->ui);
        draw_frame(shell);
        SDL_FlushRenderer(shell->ui.renderer);  // the queued drawing is done within the frame
        end_document_texture_frame(&shell->text_cache);
        frame_arena_reset(&shell->ui.frame);
    }
};

void page_frames(benchmark::State& state, UI_Page page) {
    int32_t percent = static_cast<int32_t>(state.range(0));
    Window_Frame window(percent);
    window.shell->ui.page = page;
    auto cold_start = std::chrono::steady_clock::now();
    window.frame();
    double cold_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - cold_start).count();
    window.frame();
    for (auto _ : state) window.frame();
    state.counters["cold_ms"] = cold_ms;
    state.SetLabel("warm target: <= 4 ms per frame");
}

void BM_ReaderPageFrame(benchmark::State& state) { page_frames(state, UI_Page::Reader); }
void BM_SettingsPageFrame(benchmark::State& state) { page_frames(state, UI_Page::Settings); }
BENCHMARK(BM_ReaderPageFrame)->Arg(100)->Arg(150)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SettingsPageFrame)->Arg(100)->Arg(150)->Unit(benchmark::kMillisecond);

// Arguments: the scale in percent and the window's width in interface pixels (1280: 1280 x 900, else 900 x 720).
void BM_HistoryEditorFrame(benchmark::State& state) {
    int32_t percent = static_cast<int32_t>(state.range(0));
    bool small = state.range(1) != 1280;
    Repository repository;
    if (!repository_open(&repository, ":memory:").empty()) {
        state.SkipWithError("no database");
        return;
    }
    {
        std::lock_guard<std::mutex> guard(repository.lock);
        execute(&repository, numbered_capture_sql(1, 1765000000000, 40));
    }
    {
        Window_Frame window(percent, small ? 900 : 1280, small ? 720 : 900);
        window.app.repository = &repository;
        window.app.settings.target_language = "en";
        window.shell->ui.page = UI_Page::History;
        if (!begin_history_edit(&window.shell->ui, History_Selection{1, 1765000000000})) {
            state.SkipWithError("the capture did not open");
        } else {
            auto cold_start = std::chrono::steady_clock::now();
            window.frame();
            double cold_ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - cold_start).count();
            window.frame();
            for (auto _ : state) window.frame();
            state.counters["cold_ms"] = cold_ms;
            state.SetLabel("warm target: <= 4 ms per frame");
        }
        reset_history_editor(&window.shell->ui);
        window.app.repository = nullptr;
    }
    repository_close(&repository);
}
BENCHMARK(BM_HistoryEditorFrame)
    ->Args({100, 1280})
    ->Args({150, 1280})
    ->Args({100, 900})
    ->Args({150, 900})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
