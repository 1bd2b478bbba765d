// Figures of the overlay over the capture region, in-process under a private X server with a compositing manager
// (xcompmgr), where the overlay is shown: what the overlay step (`update_overlay`, with the capture border it raises)
// costs the UI thread in a pass that drew the main window while nothing the overlay shows changed, and in a pass in
// which it changed (the region's size, so its caption, alternating). Each is given as the UI thread's CPU time, the
// whole process's CPU time (a renderer's own threads included) and the wall time per pass. Also what the process
// spends per second while the region is shown and nothing happens (the set's watch of the compositing looks every
// 100 ms then). Prints figures; asserts nothing. Skipped without xcompmgr.
//
// And how long a scan waits for the overlay to leave the screen under each compositing manager, those that fade
// windows in and out among them: from the Reader's "OCR to text" (`start_scan`, which takes the overlay off the screen)
// to the capture, with the frame loop's passes every 8 ms between, over a window of text, the overlay shown and
// painted before each round; also how many captures held any of the overlay (read against the region captured before
// the overlay was first shown). A desktop whose programs are not installed is skipped.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/temp_dir.h"
#include "../tests/support/whole_program/text_window.h"
#include "../tests/support/window_manager.h"
#include "../tests/support/xvfb.h"
#include "app/app.h"
#include "domain/base/thread.h"
#include "ui/toolkit/bitmap_font_scale.h"
#include "platform/screen_capture.h"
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

// ---- From the hide to the capture -------------------------------------------------------------------------

// The overlay's opaque pixels (its caption's letters), in screen coordinates, with their colour 0xRRGGBB.
struct Caption_Pixel {
    int32_t x = 0, y = 0;
    uint32_t rgb = 0;
};

std::vector<Caption_Pixel> caption_pixels(const Overlay_Window& overlay, Rect region) {
    std::vector<Caption_Pixel> found;
    const SDL_Surface* picture = overlay.picture;
    if (!picture) return found;
    for (int y = 0; y < picture->h && y < region.height; y++) {
        const auto* row = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(picture->pixels) +
                                                            size_t(y) * size_t(picture->pitch));
        for (int x = 0; x < picture->w && x < region.width; x++)
            if ((row[x] >> 24) == 0xff) found.push_back(Caption_Pixel{region.x + x, region.y + y, row[x] & 0xffffff});
    }
    return found;
}

bool near_rgb(uint32_t a, uint32_t b) {
    for (int shift : {0, 8, 16})
        if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > 4) return false;
    return true;
}

// Whether `frame` differs from `clean`, the same region captured without the overlay: some pixel further off than a
// compositor's rounding.
bool frame_holds_overlay(const Capture_Frame& frame, const Capture_Frame& clean) {
    if (frame.width != clean.width || frame.height != clean.height) return true;
    for (int y = 0; y < frame.height; y++) {
        const uint8_t* a = frame.pixels.data() + size_t(y) * size_t(frame.stride);
        const uint8_t* b = clean.pixels.data() + size_t(y) * size_t(clean.stride);
        for (int x = 0; x < frame.width * 4; x++)
            if ((x & 3) != 3 && std::abs(int(a[x]) - int(b[x])) > 3) return true;
    }
    return false;
}

// Whether most of the caption's letters show in `frame` (a capture of the region).
bool frame_holds_caption(const Capture_Frame& frame, const std::vector<Caption_Pixel>& caption) {
    if (caption.empty() || frame.width <= 0) return false;
    size_t showing = 0;
    for (const Caption_Pixel& p : caption) {
        int x = p.x - frame.region.x, y = p.y - frame.region.y;
        if (x < 0 || y < 0 || x >= frame.width || y >= frame.height) continue;
        const uint8_t* at = frame.pixels.data() + size_t(y) * size_t(frame.stride) + size_t(x) * 4;
        if (near_rgb(uint32_t(at[0]) | (uint32_t(at[1]) << 8) | (uint32_t(at[2]) << 16), p.rgb)) showing++;
    }
    return showing * 2 > caption.size();
}

// The program's capture, timed, and each frame looked at for the caption.
struct Timed_Capture {
    X11_Capture capture;
    Screen_Capture real{};
    const Capture_Frame* clean = nullptr;  // the region without the overlay
    int64_t taken_ns = 0;  // when the last capture began
    bool held_overlay = false;
};

Provider_Error timed_capture(void* data, Rect region, Capture_Frame& frame) {
    auto* timed = static_cast<Timed_Capture*>(data);
    timed->taken_ns = monotonic_ns();
    Provider_Error error = timed->real.capture(timed->real.data, region, frame);
    timed->held_overlay = error.ok() && timed->clean && frame_holds_overlay(frame, *timed->clean);
    return error;
}

Provider_Error no_recognition(void*, const Capture_Frame&, std::span<const std::string>, int64_t, Document&) {
    return Provider_Error{};
}

// One pass of the frame loop as far as the overlay and a waiting capture go, paced as the loop paces itself.
void overlay_loop_pass(UI_Shell* shell) {
    uint64_t start = SDL_GetTicks();
    run_scan_step(shell, start);
    update_overlay(shell, false);
    int64_t sleep = frame_loop_sleep_ms(shell, int64_t(SDL_GetTicks() - start));
    if (sleep > 0) SDL_Delay(uint32_t(sleep));
}

struct Capture_Desktop {
    const char* name;
    Manager manager;
    Compositor compositor;
    Session session;
};

const Capture_Desktop capture_desktops[] = {
    {"xcompmgr", Manager::No_Manager, Compositor::Xcompmgr_Plain, Session::Bare},
    {"openbox + picom --shadow", Manager::Openbox, Compositor::Picom_Shadow, Session::Bare},
    {"metacity composited", Manager::Metacity, Compositor::Own, Session::Desktop},
    {"xfwm4 composited", Manager::Xfwm4, Compositor::Own, Session::Desktop},
    {"openbox + picom --fading", Manager::Openbox, Compositor::Picom_Fading, Session::Bare},
    {"openbox + xcompmgr -c -f", Manager::Openbox, Compositor::Xcompmgr_Fading, Session::Bare},
};

double percentile(std::vector<double> values, double at) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(at * double(values.size() - 1) + 0.5))];
}

void BM_hide_to_capture(benchmark::State& state) {
    const Capture_Desktop& desktop = capture_desktops[state.range(0)];
    if (!manager_installed(desktop.manager) || !compositor_installed(desktop.compositor)) {
        state.SkipWithError((std::string(desktop.name) + " is not installed").c_str());
        return;
    }
    Xvfb_Server server(1920, 1080);
    if (!server.ok()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    Temp_Dir temp;
    Window_Manager wm;
    if (!wm.start(desktop.manager, temp.file("home"), desktop.compositor, desktop.session)) {
        state.SkipWithError((std::string(desktop.name) + " did not start").c_str());
        return;
    }
    const Rect region{300, 400, 640, 120};
    Text_Window text;
    if (!text.open(Rect{250, 350, 800, 300})) {
        state.SkipWithError("the text window did not open");
        return;
    }
    text.paint({"Quiet rivers carry leaves"});
    constexpr int rounds = 30;
    std::vector<double> waits;
    int held = 0;
    for (auto _ : state) {
        Overlay_Run run;
        if (!run.open(region)) {
            state.SkipWithError("the UI could not be set up");
            break;
        }
        UI_Shell* shell = run.shell.get();
        Timed_Capture timed;
        timed.real = x11_screen_capture(&timed.capture);
        run.app.capture = Screen_Capture{&timed, timed_capture, nullptr};
        run.app.ocr.recognize = no_recognition;
        // The region as it is before the overlay was ever shown (the frame loop's passes show it).
        Capture_Frame clean;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (!timed.real.capture(timed.real.data, region, clean).ok()) {
            state.SkipWithError("the region could not be captured");
            break;
        }
        timed.clean = &clean;
        std::vector<Caption_Pixel> caption;
        for (int round = 0; round < rounds; round++) {
            // The overlay on the screen, painted, before the scan.
            bool painted = false;
            for (int pass = 0; pass < 1250 && !painted; pass++) {
                overlay_loop_pass(shell);
                if (caption.empty()) caption = caption_pixels(shell->overlay, region);
                Capture_Frame shot;
                if (shell->overlay.shown && timed.real.capture(timed.real.data, region, shot).ok())
                    painted = frame_holds_caption(shot, caption);
                free_capture_frame(shot);
            }
            if (!painted) {
                state.SkipWithError("the overlay did not show");
                break;
            }
            for (int pass = 0; pass < 25; pass++) overlay_loop_pass(shell);
            timed.taken_ns = 0;
            int64_t asked = monotonic_ns();
            start_scan(shell, false);
            for (int pass = 0; pass < 1250 && timed.taken_ns == 0; pass++) overlay_loop_pass(shell);
            if (timed.taken_ns == 0) {
                state.SkipWithError("no capture was taken");
                break;
            }
            waits.push_back(double(timed.taken_ns - asked) / 1e6);
            if (timed.held_overlay) held++;
        }
        x11_capture_close(timed.capture);
        run.close();
    }
    std::printf("%s: from OCR to text to the capture, %d rounds: median %.1f ms, 90th percentile %.1f ms, "
                "most %.1f ms; %d captures held any of the overlay\n",
                desktop.name, int(waits.size()), percentile(waits, 0.5), percentile(waits, 0.9),
                percentile(waits, 1.0), held);
    state.counters["hide_to_capture_median_ms"] = percentile(waits, 0.5);
    state.counters["hide_to_capture_p90_ms"] = percentile(waits, 0.9);
    state.counters["captures_with_overlay"] = held;
}
BENCHMARK(BM_hide_to_capture)->DenseRange(0, 5)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
