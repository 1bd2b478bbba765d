// The capture region in the whole program under openbox with picom drawing shadows and unredirecting the screen
// whenever a fullscreen window lies on top of everything (--unredir-if-possible, as many run it), with a plain window
// of another program under the region, and with a fullscreen one (a game, a video: what the program is for) under the
// region and the main window:
// - the main window does not ask compositing managers to leave it out (_NET_WM_BYPASS_COMPOSITOR = 1, SDL's default,
//   had picom stop compositing the whole screen for as long as the program was open), and the screen stays composited
//   with the program open;
// - the region is marked and reads as what lies under it, from the start and after a selection dragged over the text
//   (picom stops compositing while the selection covers the screen over a fullscreen window): read every millisecond
//   from the end of the drag on, the program's windows of the border and the overlay follow picom's compositing within
//   what its watch needs (the frame's inside read black where picom had stopped compositing, and nothing showed the
//   border for as long as picom did not composite), and every reading that shows them as they are reads what lies
//   under the region, with the border (where the fullscreen window lies over the sampler's marker too, no reading
//   tells that, and the program's windows alone are judged);
// - "OCR to text" reads the line (it came back empty).
// Skipped without openbox, picom or the OCR worker.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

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
constexpr uint32_t border_rgb = 0x4f90f7;

struct Beneath {
    const char* name;
    bool fullscreen;  // a window over the whole screen, under the main window, with the text near its bottom
    Session session = Session::Bare;
};

// The window under the region and where its line of text lies (about 37 to 80 px below the top of the line's row).
struct Under_Region {
    Rect place;
    std::vector<std::string> lines;
    Rect region;
};

Under_Region under_region(bool fullscreen) {
    if (!fullscreen) return {Rect{200, 950, 640, 90}, {words}, Rect{200, 950, 640, 90}};
    // Lines every 80 px from 70 px down: the twelfth row, below the main window.
    std::vector<std::string> lines(12, "");
    lines.push_back(words);
    return {Rect{0, 0, screen_width, screen_height}, lines, Rect{10, 985, 640, 70}};
}

// The bands of the region next to the border that the text does not reach and the overlay's caption (its backdrop
// begins at 7, 6) leaves alone: the top 6 rows, the left 7 columns, the bottom 5 rows and the right 30 columns.
std::function<bool(int, int)> next_to_the_border(Rect region) {
    return [region](int x, int y) {
        return y < 6 || y >= region.height - 5 || x < 7 || x >= region.width - 30;
    };
}

// The border shows 2 px outside the middle of each side, and the bands next to it read white.
bool marked_and_clean(Rect region) {
    Capture_Frame shot = capture_screen(Rect{region.x - 4, region.y - 4, region.width + 8, region.height + 8});
    if (shot.width != region.width + 8) return false;
    auto at = [&](int x, int y) { return frame_rgb(shot, x + 4, y + 4); };
    if (at(region.width / 2, -2) != border_rgb || at(region.width / 2, region.height + 1) != border_rgb ||
        at(-2, region.height / 2) != border_rgb || at(region.width + 1, region.height / 2) != border_rgb)
        return false;
    auto band = next_to_the_border(region);
    for (int y = 0; y < region.height; y++)
        for (int x = 0; x < region.width; x++)
            if (band(x, y) && at(x, y) != 0xffffffu) return false;
    return true;
}

bool overlay_shown() { return !command_output("xdotool search --onlyvisible --name '^Quenlith overlay$'").empty(); }

// How long after the sampler's reading that saw picom composite again or stop the program's windows may still not suit
// it: beside idle processors its watch follows before the next reading, beside busy ones it may wait for a processor a
// while.
constexpr double told_within_ms = 100;
// The program's windows over the region: the border (its strips and its frame) and the overlay.
const std::vector<Set_Window> program_set = {{"Quenlith capture border", true}, {"Quenlith overlay", false}};

// The session's environment (none in a bare one), and the OCR worker on two threads.
std::vector<std::string> program_environment(const Window_Manager& wm) {
    std::vector<std::string> environment = wm.session_environment;
    environment.push_back("QUENLITH_OCR_THREADS=2");
    return environment;
}

class Program_Unredirect : public testing::TestWithParam<Beneath> {};

TEST_P(Program_Unredirect, TheRegionIsMarkedAndReadRightAndTheDesktopStaysComposited) {
    const Beneath& beneath = GetParam();
    if (!manager_installed(Manager::Openbox) || !compositor_installed(Compositor::Picom_Unredirect))
        GTEST_SKIP() << "openbox or picom is not installed";
    if (!ocr_worker_built(QUENLITH_PROGRAM_PATH))
        GTEST_SKIP() << "quenlith-ocr-worker or its models are not built";
    Time_Limit limit(300000, beneath.name);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Xvfb_Server server(screen_width, screen_height);
    ASSERT_TRUE(server.ok());
    Temp_Dir temp;
    Window_Manager wm;
    ASSERT_TRUE(wm.start(Manager::Openbox, temp.file("home"), Compositor::Picom_Unredirect, beneath.session))
        << "the desktop did not start";
    X11_Test_Display x;
    ASSERT_NE(x.display, nullptr);
    const Under_Region under = under_region(beneath.fullscreen);
    const Rect region = under.region;
    Text_Window text;
    // The fullscreen window is a managed one the user made fullscreen, as a video player's or a game's: the manager
    // keeps it on top while it has the focus, and under the main window once that comes.
    ASSERT_TRUE(text.open(under.place, beneath.fullscreen));
    if (beneath.fullscreen) {
        Window fullscreen = Window(text.window_id());
        x.change_states(fullscreen, true, {"_NET_WM_STATE_FULLSCREEN"});
        ASSERT_TRUE(wait_until([&] { return x.area(fullscreen) == under.place; }, 10000))
            << "the window was not made fullscreen";
    }
    text.paint(under.lines);
    if (beneath.fullscreen) {
        EXPECT_TRUE(wait_until([] { return !windows_redirected(); }, 10000))
            << "picom went on compositing with a fullscreen window on top";
    }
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
                                              .environment = program_environment(wm),
                                              .ocr_worker = true}));
    Window_Geometry geometry;
    std::string main_id = main_window_of_size(main_place.width, main_place.height, 60000, &geometry);
    ASSERT_FALSE(main_id.empty()) << "the main window did not come";
    const Rect home = x.area(Window(std::stoul(main_id)));
    const Rect whole_screen{0, 0, screen_width, screen_height};

    // The program open: nothing of it asks picom to stop compositing, and the region is marked by the frame with the
    // overlay over it, reading what lies under it.
    std::string bypass = command_output("xprop -id " + main_id + " _NET_WM_BYPASS_COMPOSITOR");
    EXPECT_EQ(bypass.find("= 1"), std::string::npos) << "the main window asks to be left out: " << bypass;
    EXPECT_TRUE(wait_until([&] { return windows_redirected() && overlay_shown() && marked_and_clean(region); }, 60000))
        << "the region was not marked over a clean picture, composited, with the program open";
    screenshot(whole_screen, temp.file("open.png"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_TRUE(windows_redirected()) << "picom stopped compositing with the program open";

    // A selection dragged over the text: the main window goes, and the selection covers the screen.
    click_screen(home.x + select_region_x, home.y + toolbar_y);
    ASSERT_TRUE(wait_until([&] { return !find_window("^Select a text region$", 100).empty(); }, 30000))
        << "no selection opened";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (beneath.fullscreen) {
        EXPECT_FALSE(windows_redirected()) << "picom went on compositing under the selection over a fullscreen window";
    }
    command_output("xdotool mousemove " + std::to_string(region.x) + " " + std::to_string(region.y) +
                   " mousedown 1 mousemove " + std::to_string(region.x + region.width / 2) + " " +
                   std::to_string(region.y + region.height / 2) + " mousemove " +
                   std::to_string(region.x + region.width) + " " + std::to_string(region.y + region.height));
    {
        Region_Sampler sampler(region, 0xffffff, program_set, next_to_the_border(region), border_rgb);
        command_output("xdotool mouseup 1");
        bool marked = wait_until([&] {
            return windows_redirected() && overlay_shown() && marked_and_clean(region);
        }, 30000);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        sampler.finish();
        screenshot(whole_screen, temp.file("selected.png"));
        EXPECT_TRUE(marked) << "the region was not marked over a clean picture, composited, after the selection";
        EXPECT_GT(sampler.samples(), 100) << "the region was read too seldom to tell";
        if (!beneath.fullscreen) {
            EXPECT_GT(sampler.painted(), 0) << beneath.name << ": no reading was judged on its pixels";
        }
        EXPECT_TRUE(read_right(sampler, told_within_ms, std::string(beneath.name) + ", after the selection"));
    }

    // OCR to text reads the line.
    click_screen(home.x + ocr_to_text_x, home.y + toolbar_y);
    bool recognized = wait_until([&] { return read_file_bytes(out_path).find("Quenlith OCR ") != std::string::npos; },
                                 180000);
    EXPECT_TRUE(recognized) << "no recognition";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    screenshot(whole_screen, temp.file("recognized.png"));
    Capture_Frame line = screenshot(Rect{home.x + source_line.x, home.y + source_line.y, source_line.width,
                                         source_line.height},
                                    temp.file("source-line.png"));
    std::string read = reader.read_band(line);
    EXPECT_TRUE(reads_like(read, words)) << "the source text read is \"" << read << "\"";
    EXPECT_TRUE(windows_redirected() && marked_and_clean(region)) << "the region is not marked after the capture";

    ASSERT_TRUE(program.running()) << "the program ended";
    ASSERT_TRUE(wait_until([&] { return send_delete_window(find_main_window()); }, 30000));
    ASSERT_TRUE(program.wait_exit(60000));
    EXPECT_TRUE(WIFEXITED(program.status) && WEXITSTATUS(program.status) == 0)
        << read_file_bytes(temp.file("stderr.txt"));
}

INSTANTIATE_TEST_SUITE_P(Beneath, Program_Unredirect,
                         testing::Values(Beneath{"plain_window", false}, Beneath{"fullscreen_window", true},
                                         Beneath{"fullscreen_window_desktop", true, Session::Desktop}),
                         [](const testing::TestParamInfo<Beneath>& info) { return std::string(info.param.name); });

}  // namespace
