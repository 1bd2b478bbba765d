// Frame times of the main window on SDL's software renderer: draw_frame with the Reader page and with the
// Settings page, at 100 % (1280 x 900) and 150 % (1920 x 1350), cold (first frame: text renderings, layouts and
// tiles made) and warm (the same frame again). The frame loop holds 8 ms per frame; the warm target is 4 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "app/app.h"
#include "software_ui.h"
#include "ui/pages.h"

namespace {

struct Window_Frame {
    Software_UI software;
    UI_Shell* shell = new UI_Shell();
    App app{};

    Window_Frame(int32_t percent) {
        shell->ui.app = &app;
        shell->app = &app;
        app.settings.ui_scale_percent = percent;
        software = open_software_ui(&shell->ui, &shell->text_cache, &shell->view_state,
                                    &app.settings.ui_scale_percent, 1280 * percent / 100, 900 * percent / 100);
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

}  // namespace

BENCHMARK_MAIN();
