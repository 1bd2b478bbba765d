// Frame times of the main window on SDL's software renderer: draw_frame with the Reader page and with the
// Settings page, at 100 % (1280 x 900) and 150 % (1920 x 1350), cold (first frame: text renderings, layouts and
// tiles made) and warm (the same frame again). The frame loop holds 8 ms per frame; the warm target is 4 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "app/app.h"
#include "ui/pages.h"

namespace {

struct Window_Frame {
    SDL_Surface* surface = nullptr;
    UI_Shell* shell = new UI_Shell();
    App app{};

    Window_Frame(int32_t percent) {
        SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "dummy");
        SDL_Init(SDL_INIT_VIDEO);
        TTF_Init();
        int32_t width = 1280 * percent / 100, height = 900 * percent / 100;
        surface = SDL_CreateSurface(width, height, SDL_PIXELFORMAT_ABGR8888);
        UI_State& ui = shell->ui;
        ui.renderer = SDL_CreateSoftwareRenderer(surface);
        SDL_SetRenderDrawBlendMode(ui.renderer, SDL_BLENDMODE_BLEND);
        ui_fill_theme(&ui);
        ui.text_cache = &shell->text_cache;
        ui.app = &app;
        shell->app = &app;
        app.settings.ui_scale_percent = percent;
        ui.settings.ui_scale_percent = &app.settings.ui_scale_percent;
        load_ui_icons(&ui, "");
        open_ui_fonts(&ui, find_font());
        bind_view_state(&ui, &shell->view_state);
        apply_ui_scale(&ui, percent);
        install_main_window(shell);
    }
    ~Window_Frame() {
        UI_State& ui = shell->ui;
        release_view_state(&ui, &shell->view_state);
        clear_text_draw_entries(&shell->text_cache);
        clear_document_textures(&shell->text_cache);
        free_all_text_histories(&ui);
        close_ui_fonts(&ui);
        free_ui_icons(&ui);
        SDL_DestroyRenderer(ui.renderer);
        ui.renderer = nullptr;
        SDL_DestroySurface(surface);
        free_frame_arena(&ui.frame);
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
