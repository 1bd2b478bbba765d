// The capture region's border and overlay in the whole program while the compositing manager ends and starts again,
// under openbox with picom drawing shadows: a region around a line of text, the overlay over it and the frame around
// it. The region is read every millisecond from before picom is killed (as in a crash) until the line was read, and
// from before it is started again until the overlay is back. The program's windows of the border and the overlay
// follow each change of the redirection within what its watch needs (the frame's and the overlay's transparent inside
// were drawn black by the server until the program looked again, up to a second later; and nothing marked the region
// from picom's start until it had redirected the windows and the program looked again), and every reading that shows
// them as they are (the sampler's marker tells which, however late picom paints) reads, next to the border, where the
// overlay's caption and the text leave the window under the region white, that white, with the border around it.
// "OCR to text" clicked right after the end reads the line (it read a black region, and came back empty). Skipped
// without openbox, picom or the OCR worker.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "region_sampler.h"
#include "status_line_reader.h"
#include "temp_dir.h"
#include "text_window.h"
#include "time_limit.h"
#include "reader_places.h"
#include "whole_program.h"
#include "window_manager.h"
#include "xvfb.h"

// Last: Xlib defines macros such as None that clash with our names.
#include <X11/Xlib.h>

#include "x11_test_display.h"

namespace {

constexpr int screen_width = 1920, screen_height = 1080;
constexpr const char* words = "Quiet rivers carry leaves";
// A window no manager takes on, below the main window, with the line of text from about 37 to 80 px below its top
// and 24 to 600 px from its left; the region is the window.
const Rect text_place{200, 950, 640, 90};
const Rect region = text_place;
// How long after the sampler's reading that saw the redirection change the program's windows may still not suit it:
// beside idle processors its watch follows before the next reading, beside a whole test suite at once it may wait for
// a processor a while. The program before the watch left the region dark until its next look, up to a second later.
constexpr double told_within_ms = 100;
constexpr uint32_t border_rgb = 0x4f90f7;
// The program's windows over the region: the border (its strips and its frame) and the overlay.
const std::vector<Set_Window> program_set = {{"Quenlith capture border", true}, {"Quenlith overlay", false}};

// The bands of the region next to the border that neither the text nor the overlay's caption (its backdrop begins at
// 7, 6) reach: the top 6 rows, the left 7 columns, the bottom 5 rows and the right 30 columns.
bool next_to_the_border(int x, int y) {
    return y < 6 || y >= region.height - 5 || x < 7 || x >= region.width - 30;
}

bool bands_white() {
    Capture_Frame shot = capture_screen(region);
    if (shot.width != region.width) return false;
    for (int y = 0; y < region.height; y++)
        for (int x = 0; x < region.width; x++)
            if (next_to_the_border(x, y) && frame_rgb(shot, x, y) != 0xffffffu) return false;
    return true;
}

bool overlay_shown() { return !command_output("xdotool search --onlyvisible --name '^Quenlith overlay$'").empty(); }

TEST(Program_Compositor_Change, NothingOfTheProgramDarkensTheRegionWhileTheCompositingManagerEndsAndStarts) {
    if (!manager_installed(Manager::Openbox) || !compositor_installed(Compositor::Picom_Shadow))
        GTEST_SKIP() << "openbox or picom is not installed";
    if (!ocr_worker_built(QUENLITH_PROGRAM_PATH))
        GTEST_SKIP() << "quenlith-ocr-worker or its models are not built";
    Time_Limit limit(300000, "the compositing manager's end and start");
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Xvfb_Server server(screen_width, screen_height);
    ASSERT_TRUE(server.ok());
    Temp_Dir temp;
    Window_Manager wm;
    ASSERT_TRUE(wm.start(Manager::Openbox, temp.file("home"), Compositor::Picom_Shadow)) << "the desktop did not start";
    X11_Test_Display x;
    ASSERT_NE(x.display, nullptr);
    Text_Window text;
    ASSERT_TRUE(text.open(text_place));
    text.paint({words});
    Status_Reader reader;
    reader.start();
    ASSERT_TRUE(reader.available()) << "the OCR worker did not start for the test";

    std::string data_home = temp.file("data");
    ASSERT_TRUE(write_window_settings(data_home, main_place, region));
    std::string out_path = temp.file("stdout.txt");
    Program program;
    ASSERT_TRUE(program.start(Program_Options{.program = QUENLITH_PROGRAM_PATH,
                                              .data_home = data_home,
                                              .errors_path = temp.file("stderr.txt"),
                                              .output_path = out_path,
                                              .environment = {"QUENLITH_OCR_THREADS=2"},
                                              .ocr_worker = true}));
    Window_Geometry geometry;
    std::string main_id = main_window_of_size(main_place.width, main_place.height, 60000, &geometry);
    ASSERT_FALSE(main_id.empty()) << "the main window did not come";
    const Rect home = x.area(Window(std::stoul(main_id)));
    ASSERT_TRUE(wait_until([] { return overlay_shown() && bands_white(); }, 60000))
        << "the overlay was not shown over a clean region";
    const Rect around{region.x - 10, region.y - 10, region.width + 20, region.height + 20};
    screenshot(around, temp.file("composited.png"));
    screenshot(Rect{0, 0, screen_width, screen_height}, temp.file("composited-screen.png"));

    Region_Sampler ending(region, 0xffffff, program_set, next_to_the_border, border_rgb);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(wm.end_compositor(SIGKILL));
    // OCR to text at once: the capture must read the line, not a black region.
    click_screen(home.x + ocr_to_text_x, home.y + toolbar_y);
    bool recognized = wait_until([&] { return read_file_bytes(out_path).find("Quenlith OCR ") != std::string::npos; },
                                 180000);
    EXPECT_TRUE(recognized) << "no recognition";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    screenshot(around, temp.file("ended.png"));
    screenshot(Rect{0, 0, screen_width, screen_height}, temp.file("ended-screen.png"));
    Capture_Frame line = screenshot(Rect{home.x + source_line.x, home.y + source_line.y, source_line.width,
                                         source_line.height},
                                    temp.file("source-line.png"));
    std::string read = reader.read_band(line);
    EXPECT_TRUE(reads_like(read, words)) << "the source text read after the compositing manager's end is \"" << read
                                         << "\"";

    ending.finish();
    EXPECT_GT(ending.samples(), 1000) << "the region was read too seldom to tell";
    EXPECT_GT(ending.painted(), 0) << "After the end: no reading was judged on its pixels";
    EXPECT_TRUE(read_right(ending, told_within_ms, "After the end"));

    Region_Sampler starting(region, 0xffffff, program_set, next_to_the_border, border_rgb);
    ASSERT_TRUE(wm.start_compositor(Compositor::Picom_Shadow)) << "picom did not start again";
    EXPECT_TRUE(wait_until([] { return overlay_shown() && bands_white(); }, 30000))
        << "the overlay did not come back over a clean region";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    starting.finish();
    screenshot(around, temp.file("composited-again.png"));
    screenshot(Rect{0, 0, screen_width, screen_height}, temp.file("composited-again-screen.png"));
    EXPECT_GE(starting.redirection_changes(), 1) << "At the start: picom's redirection was not seen";
    EXPECT_GT(starting.painted(), 0) << "At the start: no reading was judged on its pixels";
    EXPECT_TRUE(read_right(starting, told_within_ms, "At the start"));

    ASSERT_TRUE(program.running()) << "the program ended";
    ASSERT_TRUE(wait_until([&] { return send_delete_window(find_main_window()); }, 30000));
    ASSERT_TRUE(program.wait_exit(60000));
    EXPECT_TRUE(WIFEXITED(program.status) && WEXITSTATUS(program.status) == 0)
        << read_file_bytes(temp.file("stderr.txt"));
}

}  // namespace
