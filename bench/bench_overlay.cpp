// Figures of the overlay over the capture region, in-process under a private X server with a compositing manager
// (xcompmgr), where the overlay is shown: what the overlay step (`update_overlay`, with the capture border it raises)
// costs the UI thread in a pass that drew the main window while nothing the overlay shows changed, and in a pass in
// which it changed (the region's size, so its caption, alternating). Each is given as the UI thread's CPU time, the
// whole process's CPU time (a renderer's own threads included) and the wall time per pass. Also what the process
// spends per second while the region is shown and nothing happens (the set's watch of the compositing looks every
// 100 ms then). Prints figures; asserts nothing. Skipped without xcompmgr.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "../tests/support/temp_dir.h"
#include "../tests/support/window_manager.h"
#include "../tests/support/xvfb.h"
#include "app/app.h"
#include "ui/toolkit/bitmap_font_scale.h"
#include "ui/ui_run.h"

namespace {

using Clock = std::chrono::steady_clock;

double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

double process_cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

// Twenty recognized words over the region, every other one saved as vocabulary: the overlay boxes ten of them.
void recognized_document(App* app, Rect region) {
    free_document(app->document);
    std::string text;
    Document_Line line;
    for (int i = 0; i < 20; i++) {
        Document_Token token;
        token.text = "word" + std::to_string(i);
        int32_t x = region.x + 10 + (i % 10) * 58, y = region.y + 20 + (i / 10) * 40;
        token.quad = Quad{{{x, y}, {x + 50, y}, {x + 50, y + 24}, {x, y + 24}}};
        token.saved_card_id = i % 2 ? i : 0;
        line.tokens.push_back(token);
        text += (i ? " " : "") + token.text;
    }
    line.text = text;
    app->document = text_document(text, 7, Text_Segmentation::Sentence);
    app->document.input_source = Input_Source::OCR;
    app->document.lines.push_back(line);
}

struct Overlay_Run {
    App app;
    std::unique_ptr<UI_Shell> shell = std::make_unique<UI_Shell>();
    int32_t scale_percent = 100;

    bool open(Rect region) {
        SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
        if (!SDL_Init(SDL_INIT_VIDEO) || !TTF_Init()) return false;
        UI_State* ui = &shell->ui;
        shell->app = &app;
        ui->app = &app;
        ui_fill_theme(ui);
        ui->text_cache = &shell->text_cache;
        ui->settings.ui_scale_percent = &scale_percent;
        if (!open_ui_fonts(ui, find_font()).empty()) return false;
        bind_view_state(ui, &shell->view_state);
        wait_for_bitmap_copies(120000);
        take_ready_bitmap_fonts(ui);
        app.capture_region = region;
        recognized_document(&app, region);
        Reader_View_State& reader = shell->view_state.reader;
        reader.synced_ocr_document_id = 7;
        reader.synced_ocr_region = region;
        reader.reader_text = app.document.text;
        create_capture_boundary_windows(&shell->boundary);
        create_overlay_window(shell.get());
        return true;
    }
    void close() {
        destroy_overlay_window(shell.get());
        destroy_capture_boundary_windows(&shell->boundary);
        release_view_state(&shell->ui, &shell->view_state);
        release_ui_toolkit(&shell->ui);
        app_destroy(&app);
        free_settings(&app.settings);
        TTF_Quit();
        SDL_Quit();
    }
};

struct Pass_Costs {
    double thread_ms = 0, process_ms = 0, wall_ms = 0;
};

// `passes` overlay steps of a pass that drew the main window; `change` makes the region alternate between two sizes.
Pass_Costs time_passes(Overlay_Run& run, Rect region, int passes, bool change) {
    double thread = thread_cpu_ms(), process = process_cpu_ms();
    Clock::time_point start = Clock::now();
    for (int i = 0; i < passes; i++) {
        if (change) {
            run.app.capture_region = Rect{region.x, region.y, region.width + (i % 2), region.height};
            run.shell->view_state.reader.synced_ocr_region = run.app.capture_region;
        }
        update_overlay(run.shell.get(), true);
    }
    double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return Pass_Costs{(thread_cpu_ms() - thread) / passes, (process_cpu_ms() - process) / passes, wall / passes};
}

void BM_overlay_pass(benchmark::State& state) {
    Xvfb_Server server(1920, 1080);
    if (!server.ok()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    Temp_Dir temp;
    Window_Manager compositor;
    if (!compositor.start(Manager::No_Manager, temp.file("home"), Compositor::Xcompmgr_Plain)) {
        state.SkipWithError("xcompmgr did not start");
        return;
    }
    const Rect region{300, 400, 640, 120};
    Overlay_Run run;
    Pass_Costs same, changed;
    double idle_ms_per_second = 0;
    bool boxed = false;
    for (auto _ : state) {
        if (!run.open(region)) {
            state.SkipWithError("the UI could not be set up");
            break;
        }
        // Shown once, then measured.
        time_passes(run, region, 20, false);
        boxed = overlay_draws_saved_words(run.shell.get());
        same = time_passes(run, region, 500, false);
        changed = time_passes(run, region, 200, true);
        update_overlay(run.shell.get(), true);
        double process = process_cpu_ms();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        idle_ms_per_second = (process_cpu_ms() - process) / 5;
        run.close();
    }
    std::printf("overlay step per pass that drew the main window (region 640 x 120%s):\n",
                boxed ? ", ten saved words boxed" : "; the saved words were not boxed");
    std::printf("  %-34s UI thread %7.3f ms  process %7.3f ms  wall %7.3f ms\n", "nothing it shows changed",
                same.thread_ms, same.process_ms, same.wall_ms);
    std::printf("  %-34s UI thread %7.3f ms  process %7.3f ms  wall %7.3f ms\n", "its content changed (the caption)",
                changed.thread_ms, changed.process_ms, changed.wall_ms);
    std::printf("  %-34s process %7.3f ms a second\n", "shown, nothing happening", idle_ms_per_second);
    state.counters["same_ui_thread_ms"] = same.thread_ms;
    state.counters["same_process_ms"] = same.process_ms;
    state.counters["same_wall_ms"] = same.wall_ms;
    state.counters["changed_ui_thread_ms"] = changed.thread_ms;
    state.counters["changed_process_ms"] = changed.process_ms;
    state.counters["changed_wall_ms"] = changed.wall_ms;
    state.counters["idle_process_ms_per_s"] = idle_ms_per_second;
}
BENCHMARK(BM_overlay_pass)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
