// Capture and recognition figures: X11 capture of a 1280 × 720 region (shared memory and plain), the change
// detector's signature, monitor mode's whole check (capture, signature, detector; target at most 10 ms), one OCR
// round trip through the client on that frame with the worker already running, split as the Reader's timing
// line splits it: capture, transfer (client time outside the worker) and recognition (the worker's own total,
// with detection and recognition inside it), the same round trip as the UI sees it (capture, then the scan
// controller and its OCR thread, until the Recognized event is taken; median of 10 with a warm worker), and the
// selection's freeze of a 1920 × 1080 screen (from the call until the frozen picture is on screen). Runs its own
// Xvfb; the OCR benchmarks are skipped when quenlith-ocr-worker or its models are not built.
#include <benchmark/benchmark.h>

#include <SDL3/SDL.h>
#include <opencv2/imgproc.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>
#include <xcb/xcb.h>

#include "../tests/support/xvfb.h"
#include "app/app.h"
#include "app/scan_controller.h"
#include "domain/base/thread.h"
#include "domain/capture/change_detection.h"
#include "ocr/ocr_engine.h"
#include "platform/screen_capture.h"

// Last: Xlib defines macros such as None that clash with our names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

static constexpr int frame_width = 1280;
static constexpr int frame_height = 720;

// A private screen showing a window of rendered text where the benchmarks capture.
struct Text_Screen {
    Xvfb_Server server{1920, 1080};
    Display* display = nullptr;
    cv::Mat pixels;
};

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
        XImage* image = XCreateImage(display, DefaultVisual(display, DefaultScreen(display)), 24, ZPixmap, 0,
                                     reinterpret_cast<char*>(made->pixels.data), frame_width, frame_height, 32,
                                     frame_width * 4);
        GC gc = XCreateGC(display, window, 0, nullptr);
        XPutImage(display, window, gc, image, 0, 0, 0, 0, frame_width, frame_height);
        XSync(display, False);
        image->data = nullptr;
        XDestroyImage(image);
        XFreeGC(display, gc);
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

// The selection's freeze of the whole 1920 × 1080 screen: from the call until the dimmed frozen picture is shown
// (the selection window is viewable). A helper connection watches for the window and then cancels with Escape.
static void BM_selection_freeze_1920x1080(benchmark::State& state) {
    Text_Screen& screen = text_screen();
    if (!screen.display || !SDL_Init(SDL_INIT_VIDEO)) {
        state.SkipWithError("Xvfb or SDL did not start");
        return;
    }
    X11_Capture capture;
    std::vector<double> shown_ms;
    for (auto _ : state) {
        std::atomic<int64_t> shown_at{0};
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
            xcb_disconnect(connection);
            // The keyboard is grabbed by the selection window: Escape reaches it and cancels.
            for (int i = 0; i < 3 && std::system("xdotool key Escape >/dev/null 2>&1") != 0; ++i) {
            }
        });
        Rect selected;
        x11_select_region(capture, selected);
        watcher.join();
        if (shown_at.load() == 0) {
            state.SkipWithError("the selection window was not shown");
            break;
        }
        shown_ms.push_back(double(shown_at.load() - started) / 1e6);
    }
    state.counters["shown_ms_median"] = median(shown_ms);
    x11_capture_close(capture);
}
BENCHMARK(BM_selection_freeze_1920x1080)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
