// Capture and recognition figures: X11 capture of a 1280 × 720 region (shared memory and plain), the change
// detector's signature, monitor mode's whole check (capture, signature, detector; target at most 10 ms), one OCR
// round trip through the client on that frame with the worker already running, split as the Reader's timing
// line splits it: capture, transfer (client time outside the worker) and recognition (the worker's own total,
// with detection and recognition inside it), the same round trip as the UI sees it (capture, then the scan
// controller and its OCR thread, until the Recognized event is taken; median of 10 with a warm worker), and the
// selection's freeze of a 1920 × 1080 screen (from the call until the frozen picture is on screen), and the
// selection's processor time while it stays open about 3 s beside another client's window (none, one that raises
// itself whenever it hears of a restack, one raised every 50 ms), with how often the selection was raised over it.
// Runs its own Xvfb; the OCR benchmarks are skipped when quenlith-ocr-worker or its models are not built.
#include <benchmark/benchmark.h>

#include <SDL3/SDL.h>
#include <fcntl.h>
#include <opencv2/imgproc.hpp>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <xcb/xcb.h>

#include "../tests/support/temp_dir.h"
#include "../tests/support/window_manager.h"
#include "../tests/support/xvfb.h"
#include "app/app.h"
#include "app/scan_controller.h"
#include "domain/base/thread.h"
#include "domain/capture/change_detection.h"
#include "ocr/ocr_engine.h"
#include "platform/screen_capture.h"
#include "platform/x11_window.h"

// Last: Xlib defines macros such as None that clash with our names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

static constexpr int frame_width = 1280;
static constexpr int frame_height = 720;

// A private screen showing a window of rendered text where the benchmarks capture.
struct Text_Screen {
    Xvfb_Server server{1920, 1080};
    Display* display = nullptr;
    Window window = 0;
    cv::Mat pixels;
};

// Draws the text into its window again: the server keeps nothing of a window that another covered (the selection's).
static void paint_text_screen(Text_Screen& screen) {
    Display* display = screen.display;
    XImage* image = XCreateImage(display, DefaultVisual(display, DefaultScreen(display)), 24, ZPixmap, 0,
                                 reinterpret_cast<char*>(screen.pixels.data), frame_width, frame_height, 32,
                                 frame_width * 4);
    GC gc = XCreateGC(display, screen.window, 0, nullptr);
    XPutImage(display, screen.window, gc, image, 0, 0, 0, 0, frame_width, frame_height);
    XSync(display, False);
    image->data = nullptr;
    XDestroyImage(image);
    XFreeGC(display, gc);
}

static Text_Screen& text_screen() {
    static Text_Screen* screen = [] {
        auto* made = new Text_Screen();
        if (!made->server.ok()) return made;
        made->display = XOpenDisplay(nullptr);
        if (!made->display) return made;
        cv::Mat bgr(frame_height, frame_width, CV_8UC3, cv::Scalar(255, 255, 255));
        const char* lines[] = {"The quick brown fox jumps over the lazy dog.", "Reading text anywhere on the screen.",
                               "Capture, recognize, translate.", "Monitor mode watches this region."};
        for (int i = 0; i < 4; ++i)
            cv::putText(bgr, lines[i], cv::Point(40, 120 + i * 130), cv::FONT_HERSHEY_SIMPLEX, 1.4,
                        cv::Scalar(0, 0, 0), 3, cv::LINE_AA);
        cv::cvtColor(bgr, made->pixels, cv::COLOR_BGR2BGRA);
        Display* display = made->display;
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.event_mask = ExposureMask;
        Window window = XCreateWindow(display, DefaultRootWindow(display), 100, 100, frame_width, frame_height, 0,
                                      CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask,
                                      &attributes);
        XMapWindow(display, window);
        XEvent event;
        do XWindowEvent(display, window, ExposureMask, &event);
        while (event.type != Expose);
        made->window = window;
        paint_text_screen(*made);
        return made;
    }();
    return *screen;
}

static const Rect region{100, 100, frame_width, frame_height};

static void BM_capture_1280x720(benchmark::State& state) {
    Text_Screen& screen = text_screen();
    if (!screen.display) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    X11_Capture capture;
    capture.use_shared_memory = state.range(0) != 0;
    Capture_Frame frame;
    for (auto _ : state) {
        Provider_Error error = x11_capture_region(capture, region, frame);
        if (!error.ok()) {
            state.SkipWithError(error.message.c_str());
            break;
        }
        benchmark::DoNotOptimize(frame.pixels.data());
    }
    state.SetLabel(x11_capture_used_shared_memory(capture) ? "shared memory" : "XGetImage");
    state.SetBytesProcessed(int64_t(state.iterations()) * frame_width * frame_height * 4);
    x11_capture_close(capture);
}
BENCHMARK(BM_capture_1280x720)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

static void BM_frame_signature_and_update_1280x720(benchmark::State& state) {
    Capture_Frame frame;
    frame.width = frame_width;
    frame.height = frame_height;
    frame.stride = frame_width * 4;
    frame.pixels.assign(size_t(frame_width) * frame_height * 4, 128);
    Change_Detector detector;
    change_detector_reset(detector, 350);
    int64_t now = 0;
    for (auto _ : state) {
        Region_Signature signature = frame_signature(frame);
        benchmark::DoNotOptimize(change_detector_update(detector, signature, now += 500));
    }
}
BENCHMARK(BM_frame_signature_and_update_1280x720)->Unit(benchmark::kMicrosecond);

static void BM_ocr_round_trip_1280x720(benchmark::State& state) {
    Text_Screen& screen = text_screen();
    if (!screen.display) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    Native_Ocr_Worker worker;
    native_ocr_worker_init(worker);
    struct stat info{};
    if (worker.executable_path.empty() || worker.arguments.empty() || stat(worker.arguments[0].c_str(), &info) != 0) {
        state.SkipWithError("quenlith-ocr-worker or its models are not built");
        return;
    }
    // Start-up is not part of the figure.
    Provider_Error error = native_ocr_worker_prepare(&worker);
    if (!error.ok()) {
        state.SkipWithError(error.message.c_str());
        native_ocr_worker_destroy(&worker);
        return;
    }
    X11_Capture capture;
    std::vector<std::string> languages = {"en"};
    double capture_ms = 0, transfer_ms = 0, recognition_ms = 0, detection_ms = 0, text_ms = 0;
    int64_t lines = 0;
    for (auto _ : state) {
        int64_t start = monotonic_ns();
        Capture_Frame frame;
        error = x11_capture_region(capture, region, frame);
        capture_ms += double(monotonic_ns() - start) / 1e6;
        if (!error.ok()) break;
        Document document;
        error = native_ocr_worker_recognize(&worker, frame, languages, 1, document);
        if (!error.ok()) break;
        transfer_ms += document.ocr_ipc_ms;
        recognition_ms += document.metrics.total_ms;
        detection_ms += document.metrics.detection_ms;
        text_ms += document.metrics.recognition_ms;
        lines += int64_t(document.lines.size());
    }
    if (!error.ok()) state.SkipWithError(error.message.c_str());
    double n = double(std::max<int64_t>(state.iterations(), 1));
    state.counters["capture_ms"] = capture_ms / n;
    state.counters["transfer_ms"] = transfer_ms / n;
    state.counters["recognition_ms"] = recognition_ms / n;
    state.counters["detection_ms"] = detection_ms / n;
    state.counters["text_recognition_ms"] = text_ms / n;
    state.counters["lines"] = double(lines) / n;
    x11_capture_close(capture);
    native_ocr_worker_destroy(&worker);
}
BENCHMARK(BM_ocr_round_trip_1280x720)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();



// Monitor mode's check as the frame loop runs it every period: capture the region (a fresh frame each time, as
// the frame loop takes it), reduce it to its signature, ask the detector. Target: at most 10 ms. The label names
// the capture path; a check that fell back to plain XGetImage costs tens of milliseconds.
static void BM_monitor_check_1280x720(benchmark::State& state) {
    Text_Screen& screen = text_screen();
    if (!screen.display) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    X11_Capture capture;
    Change_Detector detector;
    change_detector_reset(detector, 350);
    int64_t now = 0;
    double capture_ms = 0, detection_ms = 0;
    for (auto _ : state) {
        int64_t started = monotonic_ns();
        Capture_Frame frame;
        Provider_Error error = x11_capture_region(capture, region, frame);
        int64_t captured = monotonic_ns();
        if (!error.ok()) {
            state.SkipWithError(error.message.c_str());
            break;
        }
        benchmark::DoNotOptimize(change_detector_update(detector, frame_signature(frame), now += 500));
        detection_ms += double(monotonic_ns() - captured) / 1e6;
        capture_ms += double(captured - started) / 1e6;
    }
    double n = double(std::max<int64_t>(state.iterations(), 1));
    state.counters["capture_ms"] = capture_ms / n;
    state.counters["signature_and_detector_ms"] = detection_ms / n;
    state.SetLabel(x11_capture_used_shared_memory(capture) ? "target <= 10 ms; shared memory"
                                                            : "target <= 10 ms; XGetImage");
    x11_capture_close(capture);
}
BENCHMARK(BM_monitor_check_1280x720)->Unit(benchmark::kMillisecond);

static double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The Reader's "OCR to text" as the UI thread sees it: capture, submit to the scan controller, then take events
// without blocking (as each frame does) until the Recognized event arrives. The worker is warm (the controller's
// warm-up ran first). Medians of 10 rounds.
static void BM_scan_round_trip_ui_1280x720(benchmark::State& state) {
    Text_Screen& screen = text_screen();
    if (!screen.display) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    Native_Ocr_Worker worker;
    native_ocr_worker_init(worker);
    struct stat info{};
    if (worker.executable_path.empty() || worker.arguments.empty() || stat(worker.arguments[0].c_str(), &info) != 0) {
        state.SkipWithError("quenlith-ocr-worker or its models are not built");
        return;
    }
    X11_Capture capture;
    auto* app = new App();
    app->settings.target_language = "en";
    app->settings.source_languages = {"en"};
    app->capture = x11_screen_capture(&capture);
    app->ocr = native_ocr_engine(&worker);
    app->capture_region = region;
    auto* controller = new Scan_Controller();
    std::string failure;
    if (!scan_controller_init(controller, app)) failure = "the scan controller did not start";
    // Warm: the warm-up starts the worker; a first recognition waits for it.
    scan_controller_warm_up(controller);
    std::vector<double> totals, captures, transfers, recognitions;
    auto round = [&]() -> bool {
        int64_t started = monotonic_ns();
        Capture_Frame frame;
        Provider_Error error = app->capture.capture(app->capture.data, app->capture_region, frame);
        double capture_ms = double(monotonic_ns() - started) / 1e6;
        if (!error.ok()) {
            failure = error.message;
            return false;
        }
        if (!scan_controller_submit(controller, &frame, capture_ms, started, false, "")) {
            free_capture_frame(frame);
            failure = "the scan was refused";
            return false;
        }
        for (;;) {
            std::optional<Scan_Event> event = controller->events->try_receive();
            if (!event) {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
                continue;
            }
            Scan_Event taken = std::move(*event);
            if (taken.kind == Scan_Event_Kind::Recognized || taken.kind == Scan_Event_Kind::Failed) {
                controller->busy = false;
                double total = double(monotonic_ns() - started) / 1e6;
                bool ok = taken.kind == Scan_Event_Kind::Recognized;
                if (!ok) failure = taken.error.message;
                totals.push_back(total);
                captures.push_back(taken.timings.capture_ms);
                transfers.push_back(taken.timings.ipc_ms);
                recognitions.push_back(taken.timings.detection_ms + taken.timings.recognition_ms);
                free_scan_event(&taken);
                return ok;
            }
            free_scan_event(&taken);
        }
    };
    if (failure.empty() && !round()) state.SkipWithError(failure.c_str());  // the first one waits for the worker
    totals.clear();
    captures.clear();
    transfers.clear();
    recognitions.clear();
    for (auto _ : state) {
        if (!failure.empty() || !round()) {
            state.SkipWithError(failure.c_str());
            break;
        }
    }
    state.counters["total_ms_median"] = median(totals);
    state.counters["capture_ms_median"] = median(captures);
    state.counters["transfer_ms_median"] = median(transfers);
    state.counters["recognition_ms_median"] = median(recognitions);
    scan_controller_destroy(controller);
    delete controller;
    app_destroy(app);
    delete app;
    x11_capture_close(capture);
    native_ocr_worker_destroy(&worker);
}
BENCHMARK(BM_scan_round_trip_ui_1280x720)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// Whether a viewable window named `name` is a child of the root now. Asked through XCB, where a failed request
// is a value: windows of other clients (the selection's own, SDL's short-lived helper windows) may vanish
// between the listing and the questions about them, and under Xlib's default handler that error ends the
// process. All questions go out before the first answer is read: one round trip per look.
static bool window_shown(xcb_connection_t* connection, xcb_window_t root, std::string_view name) {
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
    if (!tree) return false;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    int count = xcb_query_tree_children_length(tree);
    std::vector<xcb_get_property_cookie_t> titles(size_t(std::max(count, 0)));
    std::vector<xcb_get_window_attributes_cookie_t> attributes(titles.size());
    for (int i = 0; i < count; ++i) {
        titles[size_t(i)] = xcb_get_property(connection, 0, children[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY,
                                             0, uint32_t(name.size() + 3) / 4 + 1);
        attributes[size_t(i)] = xcb_get_window_attributes(connection, children[i]);
    }
    bool found = false;
    for (int i = 0; i < count; ++i) {
        xcb_generic_error_t* error = nullptr;
        xcb_get_property_reply_t* title = xcb_get_property_reply(connection, titles[size_t(i)], &error);
        free(error);
        error = nullptr;
        xcb_get_window_attributes_reply_t* state =
            xcb_get_window_attributes_reply(connection, attributes[size_t(i)], &error);
        free(error);
        if (title && state && state->map_state == XCB_MAP_STATE_VIEWABLE) {
            std::string_view text(static_cast<const char*>(xcb_get_property_value(title)),
                                  size_t(std::max(xcb_get_property_value_length(title), 0)));
            found = found || text == name;
        }
        free(title);
        free(state);
    }
    free(tree);
    return found;
}

// Whether the root's pixel at (x, y), white in the text window, reads as white dimmed (255 * (255 - 135) / 255 =
// 120): what lies over it is the selection's picture, not a window shown before its picture (whose contents the
// server leaves undefined).
static bool pixel_dimmed(xcb_connection_t* connection, xcb_window_t root, int16_t x, int16_t y) {
    xcb_get_image_reply_t* image = xcb_get_image_reply(
        connection, xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, root, x, y, 1, 1, ~0u), nullptr);
    if (!image) return false;
    bool dimmed = xcb_get_image_data_length(image) >= 3;
    for (int channel = 0; dimmed && channel < 3; channel++)
        dimmed = std::abs(int(xcb_get_image_data(image)[channel]) - 120) <= 8;
    free(image);
    return dimmed;
}

// The selection's freeze of the whole 1920 × 1080 screen: from the call until the selection window is viewable
// (shown_ms_median) and until the screen reads dimmed where the text window was white (dimmed_ms_median), which is
// when the user sees the frozen picture. A helper connection watches for both and then cancels with Escape. The
// selection hears Escape through the system-wide key watch, as in the program.
static void BM_selection_freeze_1920x1080(benchmark::State& state) {
    Text_Screen& screen = text_screen();
    if (!screen.display || !SDL_Init(SDL_INIT_VIDEO)) {
        state.SkipWithError("Xvfb or SDL did not start");
        return;
    }
    X11_Capture capture;
    X11_Key_Watch* watch = x11_key_watch_open();
    std::vector<double> shown_ms, dimmed_ms;
    for (auto _ : state) {
        state.PauseTiming();
        paint_text_screen(screen);
        state.ResumeTiming();
        std::atomic<int64_t> shown_at{0}, dimmed_at{0};
        int64_t started = monotonic_ns();
        std::thread watcher([&] {
            int screen_number = 0;
            xcb_connection_t* connection = xcb_connect(nullptr, &screen_number);
            if (xcb_connection_has_error(connection)) {
                xcb_disconnect(connection);
                return;
            }
            xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
            for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
            xcb_window_t root = screens.data->root;
            int64_t deadline = monotonic_ns() + int64_t(30) * 1000000000;
            bool shown = false;
            while (!(shown = window_shown(connection, root, "Select a text region")) && monotonic_ns() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            if (shown) shown_at = monotonic_ns();
            // Inside the text window, below the banner.
            const int16_t x = 100 + frame_width - 80, y = 100 + frame_height - 20;
            bool dimmed = false;
            while (shown && !(dimmed = pixel_dimmed(connection, root, x, y)) && monotonic_ns() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            if (dimmed) dimmed_at = monotonic_ns();
            xcb_disconnect(connection);
            // The keyboard is grabbed by the selection window: Escape reaches it and cancels.
            for (int i = 0; i < 3 && std::system("xdotool key Escape >/dev/null 2>&1") != 0; ++i) {
            }
        });
        Rect selected;
        x11_key_watch_take_presses(watch);
        x11_select_region(capture, watch, selected);
        watcher.join();
        if (shown_at.load() == 0) {
            state.SkipWithError("the selection window was not shown");
            break;
        }
        shown_ms.push_back(double(shown_at.load() - started) / 1e6);
        if (dimmed_at.load() != 0) dimmed_ms.push_back(double(dimmed_at.load() - started) / 1e6);
    }
    state.counters["shown_ms_median"] = median(shown_ms);
    state.counters["dimmed_ms_median"] = median(dimmed_ms);
    x11_key_watch_close(watch);
    x11_capture_close(capture);
}
BENCHMARK(BM_selection_freeze_1920x1080)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- The main window hidden for a selection and shown again ----------------------------------------------------
//
// What Select region costs before the screen is frozen (the main window hidden: off the screen, frame and all) and
// after the selection ends (the main window shown again at its place with the keyboard), under each window manager,
// on a screen of its own: a 1280 x 900 window, hidden and shown ten times, as the program does it.
static void BM_main_window_hide_show(benchmark::State& state) {
    const Manager manager = Manager(state.range(0));
    state.SetLabel(manager_name(manager));
    if (!manager_installed(manager)) {
        state.SkipWithError("the window manager is not installed");
        return;
    }
    Xvfb_Server server(1920, 1080);
    Temp_Dir home;
    Window_Manager wm;
    SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
    if (!server.ok() || !wm.start(manager, home.file("home")) || !SDL_Init(SDL_INIT_VIDEO)) {
        state.SkipWithError("Xvfb, the window manager or SDL did not start");
        return;
    }
    x11_tolerate_stale_wakeups();
    SDL_Window* window = SDL_CreateWindow("Quenlith hide and show", 1280, 900, SDL_WINDOW_RESIZABLE);
    SDL_SetWindowPosition(window, 40, 40);
    SDL_ShowWindow(window);
    SDL_SyncWindow(window);
    for (int i = 0; i < 100; ++i) {  // a second for the manager to frame, place and focus it
        SDL_PumpEvents();
        SDL_Delay(10);
    }
    std::vector<double> hide_ms, show_ms;
    for (auto _ : state) {
        X11_Window_Place place{};
        int64_t started = monotonic_ns();
        if (!x11_window_place(window, &place)) {
            state.SkipWithError("the window is not on the screen");
            break;
        }
        x11_window_hide(window, &place, Rect{});
        int64_t hidden = monotonic_ns();
        x11_window_show_at(window, place, Rect{});
        int64_t shown = monotonic_ns();
        hide_ms.push_back(double(hidden - started) / 1e6);
        show_ms.push_back(double(shown - hidden) / 1e6);
        for (int i = 0; i < 20; ++i) {  // the program's frames between two selections
            SDL_PumpEvents();
            SDL_Delay(10);
        }
    }
    state.counters["hide_ms_median"] = median(hide_ms);
    state.counters["show_ms_median"] = median(show_ms);
    SDL_DestroyWindow(window);
    SDL_Quit();
}
BENCHMARK(BM_main_window_hide_show)
    ->DenseRange(int(Manager::No_Manager), int(Manager::Xfwm4))
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- The selection beside another client's window -----------------------------------------------------------------
//
// The other client is this program run again (other_client_flag), so that neither its window's raising nor its
// watching is counted in the selection's processor time. It makes its window (none in the idle case), listens to
// the root's restacking, says "ready" on its standard output, and from the moment the selection's window is mapped
// plays its part for selection_beside_ns: the fighter raises its window at every configure, map or circulate of
// another window, without limit, as an on-screen display that keeps itself on top does; the timer raises it every
// 50 ms. Then it stops, cancels the selection with Escape and writes what it saw. The selection's window is mapped
// before its first picture is made: the client says when selection_settle_ns have passed since, and the bench times
// the selection's steady state from there to Escape.

enum class Other_Window : int { none = 0, fighter = 1, timer = 2 };

static constexpr const char* other_client_flag = "--selection-other-client";
static constexpr const char* selection_title = "Select a text region";
static constexpr int64_t selection_beside_ns = 3000000000;
static constexpr int64_t selection_settle_ns = 1000000000;  // the first picture is made well within it
static constexpr int64_t timer_raise_ns = 50000000;
static constexpr int64_t selection_wait_ns = 30000000000;  // for the selection's window to map, then it gives up

static bool window_named(xcb_connection_t* connection, xcb_window_t window, std::string_view name) {
    xcb_get_property_reply_t* title = xcb_get_property_reply(
        connection,
        xcb_get_property(connection, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0,
                         uint32_t(name.size() + 3) / 4 + 1),
        nullptr);
    if (!title) return false;
    std::string_view text(static_cast<const char*>(xcb_get_property_value(title)),
                          size_t(std::max(xcb_get_property_value_length(title), 0)));
    bool same = text == name;
    free(title);
    return same;
}

static void raise_window(xcb_connection_t* connection, xcb_window_t window) {
    uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(connection, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_flush(connection);
}

// The other client's whole run. It writes a line "settled" selection_settle_ns after it saw the selection's window
// mapped, "escape" as it stops, before it sends Escape, and then "raises N seconds S settled T": S seconds since the
// map, T since "settled". A raise is counted when the selection's window is restacked while this client's window lay
// above it, which only this client's own raises bring about: the selection's window came back over it.
static int run_other_client(Other_Window kind) {
    int screen_number = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return 1;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    xcb_screen_t* screen = screens.data;
    uint32_t root_events = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection, screen->root, XCB_CW_EVENT_MASK, &root_events);
    xcb_window_t own = 0;
    if (kind != Other_Window::none) {
        // A strip where an on-screen display shows, over the lower middle of the selection's 1920 × 1080 window.
        own = xcb_generate_id(connection);
        uint32_t values[] = {screen->black_pixel, 1};
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, own, screen->root, 720, 900, 480, 64, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(connection, own);
    }
    // One round trip: the window is mapped and the root's events are heard before the selection starts.
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    std::printf("ready\n");
    std::fflush(stdout);

    xcb_window_t selection = 0;
    int64_t shown_at = 0, settled_at = 0, next_raise = 0, raises = 0;
    int64_t give_up = monotonic_ns() + selection_wait_ns;
    bool above_selection = false;
    // The events read may show the selection, which moves the end; a fight that never lets the queue run dry is
    // bounded by it too.
    auto end = [&] { return shown_at ? shown_at + selection_beside_ns : give_up; };
    int fd = xcb_get_file_descriptor(connection);
    for (;;) {
        int64_t now = monotonic_ns();
        if (now >= end() || xcb_connection_has_error(connection)) break;
        if (shown_at && !settled_at && now >= shown_at + selection_settle_ns) {
            settled_at = now;
            std::printf("settled\n");
            std::fflush(stdout);
        }
        if (kind == Other_Window::timer && shown_at && now >= next_raise) {
            raise_window(connection, own);
            next_raise += timer_raise_ns;
        }
        xcb_generic_event_t* event = nullptr;
        while (monotonic_ns() < end() && (event = xcb_poll_for_event(connection))) {
            bool stirred = false;  // another window was mapped or moved in the stacking
            switch (event->response_type & 0x7f) {
            case XCB_MAP_NOTIFY: {
                xcb_window_t window = reinterpret_cast<xcb_map_notify_event_t*>(event)->window;
                if (window == own) break;
                stirred = true;
                if (!selection && window_named(connection, window, selection_title)) {
                    selection = window;
                    shown_at = next_raise = monotonic_ns();
                }
                break;
            }
            case XCB_CONFIGURE_NOTIFY: {
                xcb_window_t window = reinterpret_cast<xcb_configure_notify_event_t*>(event)->window;
                if (window == own) {
                    above_selection = true;  // it only moves when raised to the top
                    break;
                }
                stirred = true;
                if (window == selection && above_selection) {
                    ++raises;
                    above_selection = false;
                }
                break;
            }
            case XCB_CIRCULATE_NOTIFY:
                stirred = reinterpret_cast<xcb_circulate_notify_event_t*>(event)->window != own;
                break;
            default: break;
            }
            free(event);
            if (stirred && kind == Other_Window::fighter) raise_window(connection, own);
        }
        int64_t wake = end();
        if (kind == Other_Window::timer && shown_at) wake = std::min(wake, next_raise);
        if (shown_at && !settled_at) wake = std::min(wake, shown_at + selection_settle_ns);
        pollfd readable{fd, POLLIN, 0};
        poll(&readable, 1, int(std::max<int64_t>((wake - monotonic_ns() + 999999) / 1000000, 0)));
    }
    int64_t stopped = monotonic_ns();
    double seconds = shown_at ? double(std::min(stopped, shown_at + selection_beside_ns) - shown_at) / 1e9 : 0;
    double settled_seconds = settled_at ? double(stopped - settled_at) / 1e9 : 0;
    // The keyboard is grabbed by the selection window: Escape reaches it and cancels. Sent even when the window was
    // never seen, so that a selection that is open but unnamed does not wait for ever.
    std::printf("escape\n");
    std::fflush(stdout);
    for (int i = 0; i < 3 && std::system("xdotool key Escape >/dev/null 2>&1") != 0; ++i) {
    }
    std::printf("raises %lld seconds %.6f settled %.6f\n", static_cast<long long>(raises), seconds, settled_seconds);
    std::fflush(stdout);
    xcb_disconnect(connection);
    return 0;
}

struct Other_Client {
    pid_t pid = 0;
    int output = -1;  // the read end of the client's standard output
};

// Reads what the client writes into `text` until `until` is in it (empty: until the client closes its output), the
// client closed its output or `deadline` passed. True when `until` is in it.
static bool read_client_into(int fd, std::string& text, std::string_view until, int64_t deadline) {
    for (;;) {
        if (!until.empty() && text.find(until) != std::string::npos) return true;
        int64_t left_ms = (deadline - monotonic_ns()) / 1000000;
        if (left_ms <= 0) return false;
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, int(left_ms)) <= 0) continue;
        char buffer[256];
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) return false;
        text.append(buffer, size_t(got));
    }
}

static void stop_client(Other_Client& client) {
    if (client.pid > 0) {
        kill(client.pid, SIGKILL);
        waitpid(client.pid, nullptr, 0);
    }
    if (client.output >= 0) close(client.output);
    client = Other_Client{};
}

// Starts the other client and waits until it is ready; pid 0 when it did not start or did not get ready.
static Other_Client start_other_client(Other_Window kind) {
    Other_Client client;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return client;
    std::string kind_text = std::to_string(int(kind));
    const char* argv[] = {"bench_capture", other_client_flag, kind_text.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    pid_t pid = 0;
    int failed = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    client.output = ends[0];
    if (failed != 0) {
        close(client.output);
        return Other_Client{};
    }
    client.pid = pid;
    std::string said;
    if (!read_client_into(client.output, said, "ready\n", monotonic_ns() + int64_t(10000) * 1000000))
        stop_client(client);
    return client;
}

struct Other_Client_Report {
    bool settled = false;  // the client saw the selection's window and stayed beside it past the settling
    long long raises = 0;
    double seconds = 0;           // that the client played its part
    double settled_seconds = 0;   // from "settled" to "escape"
    int64_t settled_cpu_ns = -1;  // the selecting thread's processor time as the client said "settled"
    int64_t escape_cpu_ns = -1;   // and as it said "escape"
};

static int64_t cpu_clock_ns(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Reads the client's output to its end while the selection runs on the thread whose processor clock is
// `selecting`, and notes that clock as the client says "settled" and "escape". The pipe's delay is microseconds.
static Other_Client_Report listen_to_client(int fd, clockid_t selecting, int timeout_ms) {
    Other_Client_Report report;
    std::string text;
    int64_t deadline = monotonic_ns() + int64_t(timeout_ms) * 1000000;
    if (read_client_into(fd, text, "settled\n", deadline)) report.settled_cpu_ns = cpu_clock_ns(selecting);
    if (read_client_into(fd, text, "escape\n", deadline)) report.escape_cpu_ns = cpu_clock_ns(selecting);
    read_client_into(fd, text, {}, deadline);  // the report, to the end
    report.settled = report.settled_cpu_ns >= 0 && report.escape_cpu_ns >= 0;
    size_t at = text.find("raises ");
    if (at != std::string::npos)
        std::sscanf(text.c_str() + at, "raises %lld seconds %lf settled %lf", &report.raises, &report.seconds,
                    &report.settled_seconds);
    return report;
}

static int64_t process_cpu_ns() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ns = [](timeval t) { return int64_t(t.tv_sec) * 1000000000 + int64_t(t.tv_usec) * 1000; };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// The selection kept open about 3 s beside another client's window, then cancelled with Escape. Per second of wall
// time: open_cpu_ms_per_s is the selecting thread's processor time while the selection stood open with its picture
// made (from selection_settle_ns after its window's map, as the other client saw it, until Escape), which is what
// the other client's part changes; cpu_ms_per_s is the process's during the whole call and thread_cpu_ms_per_s the
// selecting thread's, both with the freeze and the first picture, as the idle case shows them alone (the process's
// other threads meanwhile wait on the client's pipe and, as the program's key watch does, on the X server for keys;
// the other client is a process of its own). raises_per_s: how often the selection's window came back over the other
// window, per second that the other client played its part. The X server's own work is in no figure.
static void BM_selection_beside_other_window(benchmark::State& state) {
    Text_Screen& screen = text_screen();
    if (!screen.display || !SDL_Init(SDL_INIT_VIDEO)) {
        state.SkipWithError("Xvfb or SDL did not start");
        return;
    }
    auto kind = Other_Window(state.range(0));
    clockid_t selecting{};
    pthread_getcpuclockid(pthread_self(), &selecting);
    X11_Capture capture;
    X11_Key_Watch* watch = x11_key_watch_open();
    int64_t wall_ns = 0, cpu_ns = 0, thread_ns = 0, open_ns = 0;
    double raises = 0, beside_s = 0, open_s = 0;
    for (auto _ : state) {
        Other_Client client = start_other_client(kind);
        if (client.pid == 0) {
            state.SkipWithError("the other client did not start");
            break;
        }
        Other_Client_Report report;
        std::thread listener([&] { report = listen_to_client(client.output, selecting, 60000); });
        int64_t wall_started = monotonic_ns(), cpu_started = process_cpu_ns();
        int64_t thread_started = cpu_clock_ns(selecting);
        Rect selected;
        x11_key_watch_take_presses(watch);
        x11_select_region(capture, watch, selected);
        thread_ns += cpu_clock_ns(selecting) - thread_started;
        cpu_ns += process_cpu_ns() - cpu_started;
        wall_ns += monotonic_ns() - wall_started;
        listener.join();
        stop_client(client);  // it has ended unless the listener gave up on it: mostly this only reaps it
        if (!report.settled) {
            state.SkipWithError("the other client did not see the selection window");
            break;
        }
        raises += double(report.raises);
        beside_s += report.seconds;
        open_s += report.settled_seconds;
        open_ns += report.escape_cpu_ns - report.settled_cpu_ns;
    }
    double wall_s = double(std::max<int64_t>(wall_ns, 1)) / 1e9;
    state.counters["open_cpu_ms_per_s"] = open_s > 0 ? double(open_ns) / 1e6 / open_s : 0;
    state.counters["cpu_ms_per_s"] = double(cpu_ns) / 1e6 / wall_s;
    state.counters["thread_cpu_ms_per_s"] = double(thread_ns) / 1e6 / wall_s;
    state.counters["raises_per_s"] = beside_s > 0 ? raises / beside_s : 0;
    const char* labels[] = {"alone", "beside a window raised at every restack", "beside a window raised every 50 ms"};
    state.SetLabel(labels[std::clamp(int(kind), 0, 2)]);
    x11_key_watch_close(watch);
    x11_capture_close(capture);
}
BENCHMARK(BM_selection_beside_other_window)
    ->ArgName("other")
    ->Arg(int(Other_Window::none))
    ->Arg(int(Other_Window::fighter))
    ->Arg(int(Other_Window::timer))
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The bench is also the other client of the selection benchmarks, run again with other_client_flag.
int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == other_client_flag)
        return run_other_client(Other_Window(std::atoi(argv[2])));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
