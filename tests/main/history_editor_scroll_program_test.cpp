// The History editor under the wheel in the whole desktop program, on a private X server at 100 % and 150 %,
// driven with xdotool as a user would: a capture of forty translated sentences opened from the History list
//   - in the 1280 x 900 window, the wheel over the result pane scrolls its translation down and back up, and the
//     page around it stays;
//   - in the smallest window (900 x 720 interface pixels) the stacked page is taller than the room below the
//     header: it shows its scroll bar, and the wheel over the page brings the bottom of the translation panel into
//     view above the status line; side by side the page fits that window.
// Screenshots of each step are kept in the test's folder (and in $QUENLITH_SCREENSHOT_DIR when set).
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "numbered_capture.h"
#include "program_layout.h"
#include "storage/storage.h"
#include "temp_dir.h"
#include "ui/history/history_editor.h"
#include "ui/page_layouts.h"
#include "ui/views.h"
#include "ui/vocabulary/vocabulary.h"
#include "whole_program.h"
#include "xvfb.h"

namespace {

constexpr int64_t captured_at = 1'765'000'060'000;
constexpr int sentence_count = 40;

// One German capture of forty sentences with its stored English translation, one segment per sentence.
void seed_capture(const std::string& profile) {
    std::filesystem::create_directories(profile);
    Repository repository;
    ASSERT_EQ(repository_open(&repository, profile + "/quenlith.db"), "");
    {
        std::lock_guard lock(repository.lock);
        ASSERT_EQ(execute(&repository, numbered_capture_sql(1, captured_at, sentence_count)), "");
    }
    repository_close(&repository);
}

// Where the list and the editor put things (logical pixels), measured with the program's own fonts: the list's
// first row; the editor's content, options panel and result pane's text in the 1280 x 900 window; in the 900 x 720
// window the page's viewport and content, and the header's "Side by side". And the theme's panel border and scroll
// thumb colours (0xRRGGBB).
struct Places {
    Rect list{};
    Rect wide_content{};  // the editor's content in the 1280 x 900 window
    Rect wide_options{};  // its translation options panel
    Rect pane{};
    Rect viewport{};
    Rect content{};
    Rect side_by_side{};
    uint32_t border = 0, thumb = 0;
    Places() {
        measure_program_layout(1280, 900, [&](UI_State* ui) {
            auto* views = new UI_View_State();
            bind_view_state(ui, views);
            list = vocabulary_content_rect(ui, 1280, 900);
            views->header.history_editor_items = history_toolbar_layout(1280, ui).items;
            History_Page_Layout wide = history_page_layout(ui, 1280, 900, 0);
            pane = wide.result_text;
            wide_content = wide.content;
            wide_options = wide.options[0];
            History_Toolbar narrow = history_toolbar_layout(900, ui);
            views->header.history_editor_items = narrow.items;
            History_Page_Layout small = history_page_layout(ui, 900, 720, 0);
            viewport = small.viewport;
            content = small.content;
            side_by_side = narrow.side_by_side;
            border = rgb(ui_colour(ui, 5));
            thumb = rgb(ui_colour(ui, 16));
            release_view_state(ui, views);
            delete views;
        });
    }
    static uint32_t rgb(uint32_t colour) {  // red is the low byte of a theme colour
        return ((colour & 0xffu) << 16) | (colour & 0xff00u) | ((colour >> 16) & 0xffu);
    }
};

class Program_History_Editor_Scroll : public ::testing::TestWithParam<int> {};

TEST_P(Program_History_Editor_Scroll, TheWheelScrollsTheResultPaneAndTheSmallestWindowsPage) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const int percent = GetParam();
    const float s = float(percent) / 100.0f;
    const std::string tag = std::to_string(percent);
    Xvfb_Server server(2000, 1400);
    ASSERT_TRUE(server.ok());
    Temp_Dir temp;
    std::string data_home = temp.file("data");
    std::string profile = data_home + "/Quenlith";
    seed_capture(profile);
    std::ofstream(profile + "/settings.json")
        << "{\"version\":18,\"updateRemindersDisabled\":true,\"uiScalePercent\":" << percent << "}";
    Places places;

    Program program;
    Program_Options options;
    options.program = QUENLITH_PROGRAM_PATH;
    options.data_home = data_home;
    options.errors_path = temp.file("stderr-" + tag + ".txt");
    ASSERT_TRUE(program.start(options));
    Window_Geometry g;
    std::string window = main_window_of_size(int(1280 * s), int(900 * s), 60000, &g);
    ASSERT_FALSE(window.empty());
    command_output("xdotool windowmove " + window + " 0 0");
    ASSERT_TRUE(wait_until([&] { g = window_geometry(window); return g.x == 0 && g.y == 0; }, 30000));

    // Logical pixels of the window on the screen; screenshots of the window, of a logical rectangle of it.
    auto screen = [&](Rect r) {
        return Rect{g.x + int(float(r.x) * s), g.y + int(float(r.y) * s), int(float(r.width) * s),
                    int(float(r.height) * s)};
    };
    auto point = [&](int x, int y) {
        return std::to_string(g.x + int(float(x) * s)) + " " + std::to_string(g.y + int(float(y) * s));
    };
    auto click = [&](int x, int y, int count = 1) {
        command_output("xdotool mousemove " + point(x, y) + " click --repeat " + std::to_string(count) +
                       " --delay 80 1");
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    };
    // Notches away from the user (`notches` > 0) or toward the user.
    auto wheel = [&](int x, int y, int notches) {
        command_output("xdotool mousemove " + point(x, y) + " click --repeat " + std::to_string(std::abs(notches)) +
                       " --delay 40 " + (notches > 0 ? "4" : "5"));
    };
    auto shot = [&](const std::string& name) {
        return screenshot(Rect{g.x, g.y, g.width, g.height}, temp.file(name + "-" + tag + ".png"));
    };
    auto rgb_at = [&](const Capture_Frame& frame, int x, int y) {  // a logical point of a window screenshot
        return frame_rgb(frame, int(float(x) * s), int(float(y) * s));
    };

    ASSERT_TRUE(wait_until([&] {
        Capture_Frame frame = shot("start");
        return frame.width == g.width && rgb_at(frame, 20, 130) == 0x2b80ff;
    }, 60000)) << "the Reader page was not drawn";

    // The History page (the Reader's tab then no longer shows selected), then the capture opened by a double click
    // on its row: its translation fills the pane. A loaded machine may take a click before it drew what the click
    // aims at: each step is clicked again until its outcome shows.
    ASSERT_TRUE(wait_until([&] {
        click(107, 239);
        return rgb_at(shot("history"), 20, 130) != 0x2b80ff;
    }, 60000)) << "the History page was not shown";
    Rect pane = places.pane;
    auto pane_shows_text = [&](const Capture_Frame& frame) {
        for (int y = pane.y; y < pane.y + pane.height; y += 2)
            for (int x = pane.x; x < pane.x + pane.width / 2; x += 2)
                if (rgb_at(frame, x, y) == 0xeef3fb) return true;
        return false;
    };
    ASSERT_TRUE(wait_until([&] {
        click(places.list.x + 200, places.list.y + 196, 2);
        return wait_until([&] { return pane_shows_text(shot("editor-open")); }, 5000);
    }, 60000)) << "the editor did not open";
    // A click on the options panel's empty title row takes the keyboard from the source text (no caret blinks in
    // the screenshots).
    click(places.wide_content.x + 400, places.wide_content.y + 14);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));

    // The wheel over the result pane: three notches down move the translation; three up bring the same picture
    // back. The page around the pane does not move.
    Rect pane_on_screen = screen(pane);
    Rect above_pane = screen(places.wide_options);
    Capture_Frame pane_before = capture_screen(pane_on_screen);
    Capture_Frame page_before = capture_screen(above_pane);
    wheel(pane.x + pane.width / 2, pane.y + pane.height / 2, -3);
    ASSERT_TRUE(wait_for_settled_change(pane_on_screen, pane_before, 15000)) << "the wheel did not scroll the pane";
    shot("pane-scrolled");
    EXPECT_TRUE(same_picture(capture_screen(above_pane), page_before)) << "the page moved with the pane";
    Capture_Frame pane_down = capture_screen(pane_on_screen);
    wheel(pane.x + pane.width / 2, pane.y + pane.height / 2, 3);
    ASSERT_TRUE(wait_for_settled_change(pane_on_screen, pane_down, 15000)) << "the wheel did not scroll the pane back";
    EXPECT_TRUE(same_picture(capture_screen(pane_on_screen), pane_before))
        << "three notches up did not undo three down";
    shot("pane-back");

    // The smallest window: the page is taller than its viewport.
    command_output("xdotool windowsize " + window + " " + std::to_string(int(900 * s)) + " " +
                   std::to_string(int(720 * s)));
    ASSERT_TRUE(wait_until([&] {
        g = window_geometry(window);
        return g.width == int(900 * s) && g.height == int(720 * s);
    }, 30000)) << g.width << " x " << g.height;
    Rect viewport = places.viewport;
    Rect content = places.content;
    int viewport_bottom = viewport.y + viewport.height;
    int track_x = viewport.x + viewport.width - 4;
    // The thumb of the page's scroll bar: its first and last row in the track (logical), -1 when none shows.
    auto thumb_rows = [&](const Capture_Frame& frame) {
        int first = -1, last = -1;
        for (int y = viewport.y; y < viewport_bottom; y++)
            if (rgb_at(frame, track_x, y) == places.thumb) {
                if (first < 0) first = y;
                last = y;
            }
        return std::pair<int, int>{first, last};
    };
    // A panel's bottom border in the lowest 40 rows of the viewport: a row of the border colour across the whole
    // content, from its first pixels to its last (the boxes inside the panels start 16 pixels in).
    auto panel_bottom_in_view = [&](const Capture_Frame& frame) {
        int left = int(float(content.x + 2) * s), right = int(float(content.x + content.width - 2) * s);
        for (int y = int(float(viewport_bottom - 40) * s); y < int(float(viewport_bottom) * s); y++) {
            bool ends = true;
            for (int i = 0; i < int(8 * s); i++)
                ends = ends && frame_rgb(frame, left + i, y) == places.border &&
                       frame_rgb(frame, right - i, y) == places.border;
            int border = 0, total = 0;
            for (int x = left; x < right; x += 2, total++) border += frame_rgb(frame, x, y) == places.border;
            if (ends && border * 10 >= total * 9) return true;
        }
        return false;
    };
    Capture_Frame frame;
    ASSERT_TRUE(wait_until([&] {
        frame = shot("small-top");
        return frame.width == g.width && thumb_rows(frame).first == viewport.y;
    }, 30000)) << "no page scroll bar at the top of its track";
    EXPECT_FALSE(panel_bottom_in_view(frame)) << "the panels end inside the viewport already";

    // Over the options panel's title, the wheel scrolls the page to its end: the bottom of the translation panel,
    // with its footer, above the status line. (Its scroll bar shows when it moved.)
    Rect region = screen(Rect{viewport.x + viewport.width - 7, viewport.y, 7, viewport.height});
    Capture_Frame before = capture_screen(region);
    wheel(content.x + 40, content.y + 20, -20);
    ASSERT_TRUE(wait_for_settled_change(region, before, 15000)) << "the page did not scroll";
    frame = shot("small-end");
    auto [first, last] = thumb_rows(frame);
    EXPECT_GT(first, viewport.y);
    EXPECT_GE(last, viewport_bottom - 2) << "the thumb is not at the end of its track";
    EXPECT_TRUE(panel_bottom_in_view(frame)) << "the panels' bottom is not in view";

    // Back to the top with the wheel.
    before = capture_screen(region);
    wheel(content.x + 40, viewport.y + viewport.height / 2, 20);
    ASSERT_TRUE(wait_for_settled_change(region, before, 15000)) << "the page did not scroll back";
    EXPECT_EQ(thumb_rows(shot("small-back")).first, viewport.y);

    // Side by side the same window holds the whole page: no scroll bar, and the panels' bottom in view.
    EXPECT_TRUE(wait_until([&] {
        click(places.side_by_side.x + 20, places.side_by_side.y + places.side_by_side.height / 2);
        frame = shot("small-side-by-side");
        return frame.width == g.width && thumb_rows(frame).first < 0 && panel_bottom_in_view(frame);
    }, 30000)) << "side by side, the page does not fit the smallest window";

    ASSERT_TRUE(send_delete_window(window));
    ASSERT_TRUE(program.wait_exit(60000));
    EXPECT_EQ(program.exit_code(), 0);
}

INSTANTIATE_TEST_SUITE_P(Scales, Program_History_Editor_Scroll, ::testing::Values(100, 150),
                         [](const auto& info) { return "percent" + std::to_string(info.param); });

}  // namespace
