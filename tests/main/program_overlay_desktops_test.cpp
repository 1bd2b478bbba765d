// The overlay over the capture region and the border around it, in the whole program on desktops that composite, as
// people run them: openbox with picom drawing shadows, metacity with its XRender compositor (GNOME Flashback), xfwm4
// with its own (Xfce), and xcompmgr with its shadows beside no window manager. The region's bottom lies less than 52 px
// above the screen's bottom edge, within the caption's room below it, over a window of another program that the
// manager takes on and that shows a line of text. "OCR to text" is clicked several times: each capture hides the
// overlay and shows it again. The overlay is followed every millisecond from each click on, and must never be seen
// anywhere but exactly over the region at its size (a manager placed it anew after each capture, or pushed it up onto
// the screen); after each capture and after a click on the window under the region (which the manager raises), it lies
// above that window, in no manager's client list and without the keyboard; and no pixel inside the region next to the
// border differs from the window under it (the border's shadows fell inside the region and into every capture).
// Skipped for a desktop that is not installed; without the OCR worker the captures are left out.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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
// The window under the region, where it asks to be; the region lies around its line of text (from about 37 to 80 px
// below the window's top), wherever the manager put it, its bottom less than 52 px above the screen's bottom edge.
const Rect text_place{200, 950, 900, 120};
Rect region_over(Rect text) { return Rect{text.x + 10, text.y + 25, 760, 70}; }
// How long the overlay must have been on the screen before a trace of it ends.
constexpr int settled_ms = 400;

int count_of(const std::string& text, const std::string& what) {
    int count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) count++;
    return count;
}

std::string describe(Rect r) {
    if (r.width == 0) return "not viewable";
    return std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) + "+" +
           std::to_string(r.y);
}

struct Desktop {
    const char* name;
    Manager manager;
    Compositor compositor;  // the manager's own, or a compositing manager beside it
};

// Each change of the overlay's area on the screen (zeros while it is not viewable), in ms from the trace's start.
struct Sighting {
    double ms = 0;
    Rect area;
};

class Program_Overlay_Desktops : public testing::TestWithParam<Desktop> {};

TEST_P(Program_Overlay_Desktops, LiesExactlyOverTheRegionAboveAClickedWindowAfterEveryCaptureWithNoShadowInside) {
    const Desktop& desktop = GetParam();
    const std::string name = desktop.name;
    if (!manager_installed(desktop.manager) || !compositor_installed(desktop.compositor))
        GTEST_SKIP() << name << " is not installed";
    bool ocr = ocr_worker_built(QUENLITH_PROGRAM_PATH);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Xvfb_Server server(screen_width, screen_height);
    ASSERT_TRUE(server.ok());
    Temp_Dir temp;
    Window_Manager wm;
    ASSERT_TRUE(wm.start(desktop.manager, temp.file("home"), desktop.compositor, Session::Desktop))
        << name << ": the desktop did not start";
    // A connection of the test's own for looking at windows.
    X11_Test_Display x;
    ASSERT_NE(x.display, nullptr);
    Text_Window text;
    ASSERT_TRUE(text.open(text_place, true));
    text.paint({words});
    Window below = Window(text.window_id());
    XSelectInput(x.display, below, ButtonPressMask);
    XSync(x.display, False);
    Rect placed_text{};
    ASSERT_TRUE(wait_until([&] {
        placed_text = x.area(below);
        return placed_text.width > 0;
    }, 10000));
    // A manager with a title bar puts the window lower; one that keeps windows on the screen pulls it back up.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    placed_text = x.area(below);
    const Rect region = region_over(placed_text);
    const Rect overlay_place{region.x, region.y, region.width, region.height + 52};
    ASSERT_TRUE(region.y + region.height <= screen_height && region.y + region.height > screen_height - 52)
        << "the manager put the window under the region at " << describe(placed_text);

    std::string data_home = temp.file("data");
    ASSERT_TRUE(write_window_settings(data_home, main_place, region));
    std::string out_path = temp.file("stdout.txt");
    Program program;
    ASSERT_TRUE(program.start(Program_Options{.program = QUENLITH_PROGRAM_PATH,
                                              .data_home = data_home,
                                              .errors_path = temp.file("stderr.txt"),
                                              .output_path = out_path,
                                              .environment = {"QUENLITH_OCR_THREADS=2"},
                                              .ocr_worker = ocr}));
    Window_Geometry geometry;
    std::string main_id = main_window_of_size(main_place.width, main_place.height, 60000, &geometry);
    ASSERT_FALSE(main_id.empty()) << "the main window did not come";
    Window main_window = Window(std::stoul(main_id));
    std::string overlay_id;
    ASSERT_TRUE(wait_until([&] {
        overlay_id = command_output("xdotool search --onlyvisible --name '^Quenlith overlay$'");
        return !overlay_id.empty() && overlay_id.find('\n') == std::string::npos;
    }, 60000)) << "the overlay was not shown";
    const Window overlay = Window(std::stoul(overlay_id));

    // Follows the overlay about every millisecond from `input` on, until `done` holds and the overlay has been
    // on the screen for settled_ms in a row, or `limit_ms` passed; what was wrong, empty when nothing was.
    auto follow = [&](const std::function<void()>& input, const std::function<bool()>& done, int limit_ms) {
        using Clock = std::chrono::steady_clock;
        std::vector<Sighting> changes;
        Clock::time_point start = Clock::now(), viewable_since{};
        input();
        bool settled = false;
        std::string wrong;
        for (;;) {
            Rect now = x.area(overlay);
            Clock::time_point at = Clock::now();
            double ms = std::chrono::duration<double, std::milli>(at - start).count();
            if (changes.empty() || !(now == changes.back().area)) changes.push_back({ms, now});
            if (now.width > 0 && !(now == overlay_place) && wrong.empty())
                wrong = "shown at " + describe(now) + " " + std::to_string(int(ms)) + " ms after the click";
            if (now.width == 0) viewable_since = {};
            else if (viewable_since == Clock::time_point{}) viewable_since = at;
            if (viewable_since != Clock::time_point{} && at - viewable_since >= std::chrono::milliseconds(settled_ms) &&
                done()) {
                settled = true;
                break;
            }
            if (ms >= limit_ms) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (wrong.empty() && !settled) wrong = "not on the screen and settled within " + std::to_string(limit_ms) + " ms";
        if (wrong.empty()) return wrong;
        std::string seen;
        for (size_t i = 0; i < changes.size() && i < 12; i++)
            seen += (i ? ", " : "") + describe(changes[i].area) + " from " + std::to_string(int(changes[i].ms)) + " ms";
        return wrong + "; seen: " + seen;
    };
    // Where the overlay is, what lies over it and who lists it, after `after`.
    auto expect_in_place = [&](const std::string& after) {
        Rect now = x.area(overlay);
        EXPECT_EQ(now, overlay_place) << after << ": the overlay is at " << describe(now);
        EXPECT_TRUE(wait_until([&] { return x.stacking_index(overlay) > x.stacking_index(below); }, 3000))
            << after << ": the window under the region lies over the overlay";
        std::vector<Window> clients = x.client_list();
        EXPECT_EQ(std::count(clients.begin(), clients.end(), overlay), 0) << after << ": in _NET_CLIENT_LIST";
        EXPECT_NE(x.focus(), overlay) << after << ": the overlay has the keyboard";
        EXPECT_EQ(x.top_level(overlay), overlay) << after << ": a manager framed the overlay";
    };
    // No pixel inside the region next to the border differs from the window under it (white there): the top 6 rows
    // and the left 7 columns (the caption's backdrop begins at 7, 6), the bottom 5 rows and the right 30 columns (the
    // text ends before), each band away from the text and the caption.
    auto expect_no_shadow = [&](const std::string& after, const std::string& file) {
        Capture_Frame shot;
        std::string first;
        int differing = 0;
        // The compositor repaints a moment after a change.
        wait_until([&] {
            shot = screenshot(region, temp.file(file));
            differing = 0;
            first.clear();
            for (int y = 0; y < region.height; y++)
                for (int x_at = 0; x_at < region.width; x_at++) {
                    bool band = y < 6 || y >= region.height - 5 || x_at < 7 || x_at >= region.width - 30;
                    if (!band || shot.width != region.width || frame_rgb(shot, x_at, y) == 0xffffffu) continue;
                    if (differing++ == 0) {
                        char text_at[64];
                        std::snprintf(text_at, sizeof text_at, "%06x at %d, %d", frame_rgb(shot, x_at, y), x_at, y);
                        first = text_at;
                    }
                }
            return shot.width == region.width && differing == 0;
        }, 3000);
        EXPECT_EQ(differing, 0) << after << ": pixels inside the region next to the border are not the white of the "
                                << "window under it (a shadow), the first " << first;
    };

    screenshot(Rect{0, 0, screen_width, screen_height}, temp.file(name + "-start.png"));
    expect_in_place("at the start");
    expect_no_shadow("at the start", name + "-region-start.png");
    // The border: 4 px outside the region, in its blue.
    Capture_Frame framed = screenshot(Rect{region.x - 8, region.y - 8, region.width + 16, region.height + 16},
                                      temp.file(name + "-border.png"));
    EXPECT_EQ(frame_rgb(framed, 100, 5), 0x4f90f7u) << "no border above the region";
    EXPECT_EQ(frame_rgb(framed, 5, 30), 0x4f90f7u) << "no border left of the region";
    EXPECT_EQ(frame_rgb(framed, region.width + 10, 30), 0x4f90f7u) << "no border right of the region";
    EXPECT_EQ(frame_rgb(framed, 100, region.height + 10), 0x4f90f7u) << "no border below the region";

    const int captures = ocr ? 4 : 0;
    if (!ocr) std::printf("The OCR worker is not built: no capture hides and shows the overlay\n");
    Rect home = x.area(main_window);
    for (int round = 1; round <= std::max(captures, 1); round++) {
        const std::string label = name + ", round " + std::to_string(round);
        Time_Limit limit(240000, label);
        if (round <= captures) {
            // OCR to text: the overlay goes for the capture and comes back, exactly over the region.
            std::string wrong = follow([&] { click_screen(home.x + ocr_to_text_x, home.y + toolbar_y); },
                                       [&] { return count_of(read_file_bytes(out_path), "Quenlith OCR ") >= round; },
                                       180000);
            EXPECT_TRUE(wrong.empty()) << label << ", after OCR to text: " << wrong;
            if (round == 1) {
                std::string out = read_file_bytes(out_path);
                EXPECT_NE(out.find("Quenlith OCR "), std::string::npos) << "no recognition";
            }
            expect_in_place(label + ", after the capture");
            expect_no_shadow(label + ", after the capture", name + "-region-" + std::to_string(round) + ".png");
        }
        // A click on the window under the region: it reaches that window, which the manager raises and focuses;
        // the overlay stays (or is put back) over it, where it was.
        XEvent event;
        while (XCheckWindowEvent(x.display, below, ButtonPressMask, &event)) {
        }
        std::string wrong = follow([&] { click_screen(region.x + 400, region.y + 30); }, [] { return true; }, 5000);
        EXPECT_TRUE(wrong.empty()) << label << ", after a click on the window under the region: " << wrong;
        EXPECT_TRUE(wait_until([&] { return XCheckWindowEvent(x.display, below, ButtonPressMask, &event); }, 10000))
            << label << ": the click did not reach the window under the region";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        expect_in_place(label + ", after a click on the window under the region");
        expect_no_shadow(label + ", after the click", name + "-region-clicked-" + std::to_string(round) + ".png");
        // The main window gets the keyboard back for the next click on its toolbar, as a click on it gives it.
        click_screen(home.x + 100, home.y + 600);
    }
    screenshot(Rect{0, 0, screen_width, screen_height}, temp.file(name + "-end.png"));
    ASSERT_TRUE(program.running()) << "the program ended";
    ASSERT_TRUE(wait_until([&] { return send_delete_window(find_main_window()); }, 30000));
    ASSERT_TRUE(program.wait_exit(60000));
    EXPECT_TRUE(WIFEXITED(program.status) && WEXITSTATUS(program.status) == 0)
        << read_file_bytes(temp.file("stderr.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Desktops, Program_Overlay_Desktops,
    testing::Values(Desktop{"openbox_picom", Manager::Openbox, Compositor::Picom_Shadow},
                    Desktop{"metacity_xrender", Manager::Metacity, Compositor::Own},
                    Desktop{"xfwm4_composited", Manager::Xfwm4, Compositor::Own},
                    Desktop{"xcompmgr_shadows", Manager::No_Manager, Compositor::Xcompmgr}),
    [](const testing::TestParamInfo<Desktop>& info) { return std::string(info.param.name); });

}  // namespace
