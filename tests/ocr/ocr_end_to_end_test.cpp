// The OCR client with the real quenlith-ocr-worker and its installed models: rendered text comes back as
// Document lines, a cancel mid-request restarts the worker, and a capture under Xvfb is read back. Skipped
// when the worker or its models are not there ($QUENLITH_OCR_WORKER, else beside the test program).
#include <gtest/gtest.h>

#include <cstdlib>
#include <opencv2/imgproc.hpp>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "../support/xvfb.h"
#include "domain/base/thread.h"
#include "ocr/ocr_engine.h"
#include "platform/screen_capture.h"

// Last: Xlib defines macros such as None that clash with our names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

bool is_folder(const std::string& path) {
    struct stat info{};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Fills the worker from the program's own search; false when the real worker or its models are missing.
bool configure_real_worker(Native_Ocr_Worker& worker) {
    native_ocr_worker_init(worker);
    if (worker.executable_path.empty() || worker.arguments.empty() || !is_folder(worker.arguments[0])) return false;
    // Keep the model runs small while other tests run beside this one.
    setenv("QUENLITH_OCR_THREADS", "2", 0);
    return true;
}

// Black text on white, as top-down BGRA, drawn with OpenCV's plain font.
cv::Mat rendered_text(const std::vector<std::string>& lines, int width, int height) {
    cv::Mat bgr(height, width, CV_8UC3, cv::Scalar(255, 255, 255));
    for (size_t i = 0; i < lines.size(); ++i)
        cv::putText(bgr, lines[i], cv::Point(28, 80 + int(i) * 90), cv::FONT_HERSHEY_SIMPLEX, 1.55,
                    cv::Scalar(0, 0, 0), 3, cv::LINE_AA);
    cv::Mat bgra;
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    return bgra;
}

Capture_Frame frame_of(const cv::Mat& bgra, int32_t x, int32_t y) {
    Capture_Frame frame;
    frame.width = bgra.cols;
    frame.height = bgra.rows;
    frame.stride = bgra.cols * 4;
    frame.pixels.assign(bgra.data, bgra.data + size_t(bgra.cols) * size_t(bgra.rows) * 4);
    frame.region = Rect{x, y, bgra.cols, bgra.rows};
    return frame;
}

const Document_Line* line_with(const Document& document, const std::string& text) {
    for (const Document_Line& line : document.lines)
        if (line.text == text) return &line;
    return nullptr;
}

class Ocr_End_To_End : public ::testing::Test {
protected:
    Native_Ocr_Worker worker;
    void SetUp() override {
#ifdef QUENLITH_OCR_WORKER_BUILT
        if (!configure_real_worker(worker)) FAIL() << "quenlith-ocr-worker or its models are not beside the test";
#else
        if (!configure_real_worker(worker)) GTEST_SKIP() << "quenlith-ocr-worker or its models are not built";
#endif
    }
    void TearDown() override { native_ocr_worker_destroy(&worker); }
};

}  // namespace

TEST_F(Ocr_End_To_End, rendered_text_becomes_document_lines_and_cancel_restarts_the_worker) {
    Capture_Frame frame = frame_of(rendered_text({"Hello Quenlith", "Second line here"}, 800, 220), 50, 60);
    std::vector<std::string> languages = {"en"};
    Document document;
    Provider_Error error = native_ocr_worker_recognize(&worker, frame, languages, 5, document);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(document.id, 5);
    const Document_Line* hello = line_with(document, "Hello Quenlith");
    ASSERT_NE(hello, nullptr) << document.text;
    ASSERT_NE(line_with(document, "Second line here"), nullptr) << document.text;
    EXPECT_EQ(document.text, "Hello Quenlith\nSecond line here");  // reading order
    // Screen coordinates: inside the frame's region.
    EXPECT_GE(hello->quad.points[0].x, 50);
    EXPECT_LE(hello->quad.points[2].x, 850);
    EXPECT_GE(hello->quad.points[0].y, 60);
    EXPECT_EQ(hello->tokens.size(), 2u);
    EXPECT_FALSE(document.units.empty());
    EXPECT_GT(document.ocr_startup_ms, 0.0);
    EXPECT_GT(document.metrics.total_ms, 0.0);
    EXPECT_EQ(document.metrics.recognized_count, 2);

    // Cancel while a request runs: a large frame keeps the worker busy long enough. Should a request finish
    // before the cancel lands, the cancel restarts the worker anyway and the next attempt is cancelled.
    Capture_Frame large = frame_of(rendered_text({"Hello Quenlith", "Second line here", "Third line"}, 1800, 1400), 0, 0);
    Provider_Error cancelled;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::thread canceller([&] {
            usleep(150000);
            native_ocr_worker_cancel(&worker);
        });
        Document busy;
        cancelled = native_ocr_worker_recognize(&worker, large, languages, 6, busy);
        canceller.join();
        if (!cancelled.ok()) break;
    }
    EXPECT_EQ(cancelled.kind, Provider_Error_Kind::Cancelled);
    EXPECT_EQ(cancelled.message, "OCR was cancelled");
    EXPECT_FALSE(worker.running);

    Document again;
    error = native_ocr_worker_recognize(&worker, frame, languages, 7, again);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_GT(again.ocr_startup_ms, 0.0);  // a new worker
    EXPECT_NE(line_with(again, "Hello Quenlith"), nullptr) << again.text;
}

TEST_F(Ocr_End_To_End, capture_under_xvfb_is_read_back) {
    Xvfb_Server server(1024, 768);
    ASSERT_TRUE(server.ok());
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    // Started from this thread: the worker is tied to the thread that spawned it and ends with it.
    Provider_Error prepared = native_ocr_worker_prepare(&worker);
    ASSERT_TRUE(prepared.ok()) << prepared.message;

    cv::Mat text = rendered_text({"Hello Quenlith"}, 800, 180);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = ExposureMask;
    Window window = XCreateWindow(display, DefaultRootWindow(display), 40, 30, 800, 180, 0, CopyFromParent,
                                  InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapWindow(display, window);
    XEvent event;
    do XWindowEvent(display, window, ExposureMask, &event);
    while (event.type != Expose);
    // The rendered BGRA rows are exactly the layout of a 24-bit TrueColor ZPixmap on this server.
    XImage* image = XCreateImage(display, DefaultVisual(display, DefaultScreen(display)), 24, ZPixmap, 0,
                                 reinterpret_cast<char*>(text.data), 800, 180, 32, 800 * 4);
    ASSERT_NE(image, nullptr);
    GC gc = XCreateGC(display, window, 0, nullptr);
    XPutImage(display, window, gc, image, 0, 0, 0, 0, 800, 180);
    XSync(display, False);
    image->data = nullptr;  // owned by the cv::Mat
    XDestroyImage(image);

    X11_Capture capture;
    Capture_Frame frame;
    Provider_Error error = x11_capture_region(capture, Rect{40, 30, 800, 180}, frame);
    ASSERT_TRUE(error.ok()) << error.message;

    Document document;
    error = native_ocr_worker_recognize(&worker, frame, std::vector<std::string>{"en"}, 9, document);
    ASSERT_TRUE(error.ok()) << error.message;
    const Document_Line* hello = line_with(document, "Hello Quenlith");
    ASSERT_NE(hello, nullptr) << document.text;
    EXPECT_GE(hello->quad.points[0].x, 40);
    EXPECT_GE(hello->quad.points[0].y, 30);
    EXPECT_LE(hello->quad.points[2].y, 210);

    x11_capture_close(capture);
    XFreeGC(display, gc);
    XDestroyWindow(display, window);
    XCloseDisplay(display);
}
