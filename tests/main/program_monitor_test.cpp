// Monitor mode in the whole program under a private X server, with the real OCR worker: with monitoring on and
// the capture region over a window of English text, the program recognizes the region once after start; a
// change of the text gives exactly one more recognition, at least the settle time after the change; a region
// that keeps changing (a counter redrawn every 200 ms) gives none until it stops; and with a compositing
// manager, the overlay shown over a still region never makes the region look changed. Each recognition is a
// "Quenlith OCR <n> timings: ..." line on the program's standard output. Skipped when the OCR worker or its
// models are not built.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "text_window.h"
#include "whole_program.h"
#include "window_manager.h"
#include "xvfb.h"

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

TEST(Program_Monitor, RecognizesTheRegionOnceAfterEachSettledChange) {
    if (!ocr_worker_built(QUENLITH_PROGRAM_PATH)) GTEST_SKIP() << "quenlith-ocr-worker or its models are not built";
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Xvfb_Server server(2560, 1600);
    ASSERT_TRUE(server.ok());
    const int x = 100, y = 1200, width = 700, height = 160;
    Text_Window text;
    ASSERT_TRUE(text.open(Rect{x, y, width, height}));
    text.paint({"Quiet rivers carry leaves"});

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
                                              .environment = {"QUENLITH_OCR_THREADS=2"},
                                              .ocr_worker = true}));

    // One recognition after start (the worker starts and loads its models first).
    ASSERT_TRUE(wait_until([&] { return lines.count() >= 1; }, 180000, 20)) << "no timing line after start";
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(lines.count(), 1u) << "a still region is not recognized again";

    // One change: exactly one more recognition, not before the change has settled.
    auto changed_at = Clock::now();
    text.paint({"Golden light on hills"});
    ASSERT_TRUE(wait_until([&] { return lines.count() >= 2; }, 120000, 20)) << "the change was not recognized";
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(lines.arrivals[1] - changed_at).count(), 350);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(lines.count(), 2u);

    // A counter redrawn every 200 ms for 5 s: never still, never recognized. It counts in grey levels over the
    // whole region, 21 levels 12 apart visited in a shuffled order, so that every cell differs by more than the
    // detector's tolerance of 11 between any two counts a few checks apart. (Drawn digits would not do: where a
    // stroke half covers a cell, two different counts can give that cell nearly the same grey, and a handful
    // of such cells is a settled change.) The region only counts as never still while the drawing kept its
    // pace: a loaded machine that held this thread back for a whole check period would have shown the program
    // a still region.
    auto started = Clock::now();
    auto last_paint = started;
    auto longest_pause = Clock::duration::zero();
    for (int n = 0; Clock::now() - started < std::chrono::seconds(5); ++n) {
        int level = 6 + 12 * ((n * 8) % 21);
        text.paint({}, level, level);
        longest_pause = std::max(longest_pause, Clock::now() - last_paint);
        last_paint = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (longest_pause < std::chrono::milliseconds(450))
        EXPECT_EQ(lines.count(), 2u) << "recognized while changing";
    else
        std::printf("the counter paused for %lld ms: recognitions while it ran are not counted\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longest_pause).count()));
    size_t before_stop = lines.count();
    // Once it stops, one recognition.
    text.paint({"The counter stopped"});
    ASSERT_TRUE(wait_until([&] { return lines.count() >= before_stop + 1; }, 120000, 20))
        << "the last count was not recognized";
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    size_t still = lines.count();
    EXPECT_EQ(still, before_stop + 1);

    // With a compositing manager the overlay lies over the region (its caption inside it): every capture hides
    // it first and waits until it has left the screen, so a still region stays still.
    Window_Manager compositor;
    ASSERT_TRUE(compositor.start(Manager::No_Manager, temp.file("home"), Compositor::Xcompmgr_Plain))
        << "xcompmgr did not start";
    EXPECT_TRUE(wait_until([] {
        return !command_output("xdotool search --onlyvisible --name '^Quenlith overlay$'").empty();
    }, 30000)) << "the overlay was not shown";
    screenshot(Rect{x - 20, y - 20, width + 40, height + 92}, temp.file("monitor-overlay.png"));
    std::this_thread::sleep_for(std::chrono::milliseconds(6000));
    EXPECT_EQ(lines.count(), still) << "the overlay made the region look changed";

    kill(program.pid, SIGTERM);
    EXPECT_TRUE(program.wait_exit(30000));
    std::ifstream errors(temp.file("stderr.txt"));
    std::string error_text((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
    EXPECT_EQ(error_text, "");
    std::ifstream out(lines.path);
    std::string out_text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    RecordProperty("stdout", out_text);
    std::printf("%s", out_text.c_str());
}

}  // namespace
