// A capture through to the real OCR worker under a private Xvfb: the user drags over a window showing English
// text while the region selection runs, the accepted rectangle is captured and sent through a running scan
// controller as Recognize, and the Recognized document holds the words. A worker killed during a Recognize
// gives Failed with the client's message, and the next Recognize goes through a new process. Skipped when the
// worker or its models are not built.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>
#include <opencv2/imgproc.hpp>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "../support/xvfb.h"
#include "../support/wait_until.h"
#include "text_window.h"
#include "app/app.h"
#include "app/scan_controller.h"
#include "domain/base/thread.h"
#include "ocr/ocr_engine.h"
#include "platform/screen_capture.h"

// Last: Xlib defines macros such as None that clash with our names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[256];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
        pclose(pipe);
    }
    return out;
}

bool is_folder(const std::string& path) {
    struct stat info{};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

struct Scan_Capture : ::testing::Test {
    Native_Ocr_Worker worker;
    App app;
    Scan_Controller controller;

    void SetUp() override {
        native_ocr_worker_init(worker);
        if (worker.executable_path.empty() || worker.arguments.empty() || !is_folder(worker.arguments[0])) {
#ifdef QUENLITH_OCR_WORKER_BUILT
            FAIL() << "quenlith-ocr-worker or its models are not beside the test";
#else
            GTEST_SKIP() << "quenlith-ocr-worker or its models are not built";
#endif
        }
        setenv("QUENLITH_OCR_THREADS", "2", 0);
        app.settings.target_language = "en";
        app.settings.text_segmentation = Text_Segmentation::Newline;
        app.ocr = native_ocr_engine(&worker);
        ASSERT_TRUE(scan_controller_init(&controller, &app));
    }
    void TearDown() override {
        scan_controller_destroy(&controller);
        native_ocr_worker_destroy(&worker);
        app_destroy(&app);
        free_settings(&app.settings);
    }

    // One Recognize of `frame`, its events applied by the frame's scan step until it ended: the document or
    // the failure is then in the App as the Reader sees it.
    void recognize(Capture_Frame* frame) {
        app.capture_region = frame->region;
        ASSERT_TRUE(scan_controller_submit(&controller, frame, 1.0, monotonic_ns(), false, ""));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (controller.busy && std::chrono::steady_clock::now() < deadline) {
            apply_scan_events(&controller, nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_FALSE(controller.busy) << "no final event";
    }
};

TEST_F(Scan_Capture, ADraggedRegionIsRecognizedByTheRealWorker) {
    Xvfb_Server server(1024, 768);
    ASSERT_TRUE(server.ok());
    SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
    ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
    Text_Window text;
    ASSERT_TRUE(text.open(Rect{100, 100, 700, 200}));
    text.paint({"Quiet rivers carry", "golden leaves home"});

    X11_Capture capture;
    capture.use_shared_memory = false;
    Screen_Capture table = x11_screen_capture(&capture);
    app.capture = table;
    std::atomic<bool> shown{false};
    std::thread driver([&] {
        shown = wait_until([] { return !run("xdotool search --onlyvisible --name '^Select a text region$'").empty(); },
                           30000);
        run("xdotool mousemove 90 90 sleep 0.3 mousedown 1 sleep 0.1 mousemove 400 200 sleep 0.1 mousemove 810 310 "
            "sleep 0.1 mouseup 1");
    });
    Rect region{};
    Provider_Error failure = provider_error(Provider_Error_Kind::Internal, "left as it was");
    bool accepted = table.select_region(table.data, nullptr, region, &failure);
    driver.join();
    ASSERT_TRUE(shown.load());
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(failure.ok()) << failure.message;
    EXPECT_EQ(region, (Rect{90, 90, 720, 220}));
    // The selection window is gone before anything is captured.
    EXPECT_TRUE(wait_until([] { return run("xdotool search --onlyvisible --name '^Select a text region$'").empty(); },
                           10000));

    Capture_Frame frame;
    ASSERT_TRUE(table.capture(table.data, region, frame).ok());
    recognize(&frame);
    ASSERT_EQ(app.status, App_Status::Ready) << app.status_message;
    const Document& document = app.document;
    EXPECT_EQ(document.input_source, Input_Source::OCR);
    for (const char* word : {"Quiet", "rivers", "carry", "golden", "leaves", "home"})
        EXPECT_NE(document.text.find(word), std::string::npos) << word << " in " << document.text;
    EXPECT_EQ(document.segmentation, Text_Segmentation::Newline);
    EXPECT_GE(document.units.size(), 2u);
    ASSERT_FALSE(document.lines.empty());
    EXPECT_GE(document.lines[0].quad.points[0].x, region.x) << "screen coordinates";
    x11_capture_close(capture);
    SDL_Quit();
}

TEST_F(Scan_Capture, AWorkerKilledDuringARecognizeFailsItAndTheNextOneStartsANewProcess) {
    // A large frame keeps the worker busy long enough to be killed mid-request.
    cv::Mat bgr(1400, 1800, CV_8UC3, cv::Scalar(255, 255, 255));
    for (int i = 0; i < 12; ++i)
        cv::putText(bgr, "Many lines keep the worker busy", cv::Point(30, 90 + i * 110), cv::FONT_HERSHEY_SIMPLEX,
                    1.6, cv::Scalar(0, 0, 0), 3, cv::LINE_AA);
    cv::Mat bgra;
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    auto frame_of = [&] {
        Capture_Frame frame;
        frame.width = bgra.cols;
        frame.height = bgra.rows;
        frame.stride = bgra.cols * 4;
        frame.pixels.assign(bgra.data, bgra.data + size_t(frame.stride) * size_t(frame.height));
        frame.region = Rect{0, 0, bgra.cols, bgra.rows};
        return frame;
    };
    // Warm the worker first, so that the kill lands in a request rather than in the start-up.
    Capture_Frame first = frame_of();
    recognize(&first);
    ASSERT_EQ(app.status, App_Status::Ready) << app.status_message;
    pid_t old_pid = 0;
    {
        std::lock_guard lock(worker.state_lock);
        old_pid = worker.process.process_id;
    }
    ASSERT_GT(old_pid, 0);

    for (int attempt = 0; attempt < 3; ++attempt) {
        Capture_Frame frame = frame_of();
        std::thread killer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            std::lock_guard lock(worker.state_lock);
            if (worker.process.process_id > 0) kill(worker.process.process_id, SIGKILL);
        });
        recognize(&frame);
        killer.join();
        if (app.status == App_Status::Error) break;
    }
    EXPECT_EQ(app.status, App_Status::Error);
    // Killed while the reply was awaited, or (on a slow machine) while the frame was still being written.
    EXPECT_TRUE(app.status_message == "The local OCR worker stopped before returning a result" ||
                app.status_message == "The local OCR worker stopped accepting requests")
        << app.status_message;
    EXPECT_FALSE(controller.busy);

    free_document(app.document);
    Capture_Frame again = frame_of();
    recognize(&again);
    ASSERT_EQ(app.status, App_Status::Ready) << app.status_message;
    EXPECT_NE(app.document.text.find("Many lines"), std::string::npos) << app.document.text;
    EXPECT_GT(app.document.ocr_startup_ms, 0.0) << "a new process";
    {
        std::lock_guard lock(worker.state_lock);
        EXPECT_NE(worker.process.process_id, old_pid);
    }
}

}  // namespace
