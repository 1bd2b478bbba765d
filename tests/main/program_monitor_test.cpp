// Monitor mode in the whole program under a private X server, with the real OCR worker: with monitoring on and
// the capture region over a window of English text, the program recognizes the region once after start; a
// change of the text gives exactly one more recognition, at least the settle time after the change. Each
// recognition is a
// "Quenlith OCR <n> timings: ..." line on the program's standard output. Skipped when the OCR worker or its
// models are not built.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>

#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "whole_program.h"
#include "xvfb.h"

// Last: Xlib defines macros (None, Status) that clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using Clock = std::chrono::steady_clock;

// The program's timing lines as they arrive, each with the time it was first seen.
struct Timing_Lines {
    std::string path;
    size_t seen = 0;
    std::vector<Clock::time_point> arrivals;

    size_t count() {
        std::ifstream in(path);
        std::string line;
        size_t lines = 0;
        while (std::getline(in, line))
            if (line.starts_with("Quenlith OCR ") && line.find(" timings: total=") != std::string::npos) lines++;
        while (arrivals.size() < lines) arrivals.push_back(Clock::now());
        return lines;
    }
};

// The window the region lies over: text or a shade drawn into it whenever asked.
struct Painted_Window {
    Display* display = nullptr;
    Window window = 0;
    GC gc = nullptr;
    int width = 0, height = 0;

    void open(int x, int y, int w, int h) {
        width = w;
        height = h;
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = 0xffffff;
        attributes.event_mask = ExposureMask;
        window = XCreateWindow(display, DefaultRootWindow(display), x, y, unsigned(w), unsigned(h), 0,
                               CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
        XMapRaised(display, window);
        XEvent event;
        do XWindowEvent(display, window, ExposureMask, &event);
        while (event.type != Expose);
        gc = XCreateGC(display, window, 0, nullptr);
    }
    void paint(const std::string& text, int shade) {
        cv::Mat bgr(height, width, CV_8UC3, cv::Scalar(shade, shade, shade));
        cv::putText(bgr, text, cv::Point(24, height / 2 + 18), cv::FONT_HERSHEY_SIMPLEX, 1.5,
                    shade > 128 ? cv::Scalar(0, 0, 0) : cv::Scalar(255, 255, 255), 3, cv::LINE_AA);
        cv::Mat bgra;
        cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
        XImage* image = XCreateImage(display, DefaultVisual(display, DefaultScreen(display)), 24, ZPixmap, 0,
                                     reinterpret_cast<char*>(bgra.data), unsigned(width), unsigned(height), 32,
                                     width * 4);
        XPutImage(display, window, gc, image, 0, 0, 0, 0, unsigned(width), unsigned(height));
        XSync(display, False);
        image->data = nullptr;  // owned by the cv::Mat
        XDestroyImage(image);
    }
    ~Painted_Window() {
        if (!display) return;
        XFreeGC(display, gc);
        XCloseDisplay(display);
    }
};

bool ocr_worker_built() {
    std::filesystem::path folder = std::filesystem::path(QUENLITH_PROGRAM_PATH).parent_path();
    return std::filesystem::is_regular_file(folder / "quenlith-ocr-worker") &&
           std::filesystem::is_directory(folder / "models");
}

TEST(Program_Monitor, RecognizesTheRegionOnceAfterEachSettledChange) {
    if (!ocr_worker_built()) GTEST_SKIP() << "quenlith-ocr-worker or its models are not built";
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Xvfb_Server server(2560, 1600);
    ASSERT_TRUE(server.ok());
    const int x = 100, y = 1200, width = 700, height = 160;
    Painted_Window text;
    text.open(x, y, width, height);
    text.paint("Quiet rivers carry leaves", 255);

    Temp_Dir temp;
    std::string data_home = temp.file("data");
    std::filesystem::create_directories(data_home + "/Quenlith");
    std::ofstream(data_home + "/Quenlith/settings.json")
        << "{\"version\":18,\"monitorEnabled\":true,"
           "\"windowBounds\":{\"x\":1200,\"y\":100,\"width\":1280,\"height\":900},"
           "\"activeRegion\":{\"x\":" << x << ",\"y\":" << y << ",\"width\":" << width << ",\"height\":" << height
        << "}}";
    Timing_Lines lines{temp.file("stdout.txt")};
    Program program;
    ASSERT_TRUE(program.start(Program_Options{.program = QUENLITH_PROGRAM_PATH,
                                              .data_home = data_home,
                                              .errors_path = temp.file("stderr.txt"),
                                              .output_path = lines.path,
                                              .environment = {"QUENLITH_OCR_THREADS=2"}}));

    // One recognition after start (the worker starts and loads its models first).
    ASSERT_TRUE(wait_until([&] { return lines.count() >= 1; }, 180000, 20)) << "no timing line after start";
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(lines.count(), 1u) << "a still region is not recognized again";

    // One change: exactly one more recognition, not before the change has settled.
    auto changed_at = Clock::now();
    text.paint("Golden light on hills", 255);
    ASSERT_TRUE(wait_until([&] { return lines.count() >= 2; }, 120000, 20)) << "the change was not recognized";
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(lines.arrivals[1] - changed_at).count(), 350);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(lines.count(), 2u);

    kill(program.pid, SIGTERM);
    EXPECT_TRUE(program.wait_exit(30000));
    std::ifstream errors(temp.file("stderr.txt"));
    std::string error_text((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
    std::ifstream out(lines.path);
    std::string out_text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    RecordProperty("stdout", out_text);
    std::printf("%s", out_text.c_str());
}

}  // namespace
