// Capture and recognition figures: X11 capture of a 1280 × 720 region (shared memory and plain), the change
// detector's signature, and one OCR round trip through the client on that frame with the worker already
// running, split as the Reader's timing line splits it: capture, transfer (client time outside the worker) and
// recognition (the worker's own total, with detection and recognition inside it). Runs its own Xvfb; the OCR
// benchmark is skipped when quenlith-ocr-worker or its models are not built.
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>
#include <sys/stat.h>

#include "../tests/support/xvfb.h"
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

BENCHMARK_MAIN();
