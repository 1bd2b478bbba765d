// The Reader page where its translation options wrap, in the whole program under a private X server: a 900 x 720
// window at 100 % (stacked), and 150 % on a 1366 x 768 screen (side by side). The segmentation group's buttons
// wrap onto a second row; the group grows, and what lies below it moves down instead of being drawn over. Seen
// on a screenshot down one column just inside the page's left edge: every block (the page header, the capture
// toolbar, the source pane, the segmentation group, the translation pane) ends in the page background's 12-px
// gap before the next one starts. Screenshots are kept with the test (and in $QUENLITH_SCREENSHOT_DIR when set).
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "whole_program.h"
#include "xvfb.h"

namespace {

constexpr uint32_t background_rgb = 0x08101d;  // theme colour 0: the page between its blocks
constexpr uint32_t group_rgb = 0x0d1c31;       // theme colour 1: the option groups
constexpr uint32_t panel_rgb = 0x101e31;       // theme colour 2: the capture toolbar, the source and result panes
constexpr uint32_t status_rgb = 0x172941;      // theme colour 3: the status line under the page

struct Run {
    uint32_t rgb = 0;
    int first = 0;
    int length = 0;
};

// The runs of equal colour down column `x` of a screenshot, from row `top` to the bottom.
std::vector<Run> column_runs(const Capture_Frame& shot, int x, int top) {
    std::vector<Run> runs;
    for (int y = top; y < shot.height; y++) {
        uint32_t rgb = frame_rgb(shot, x, y);
        if (!runs.empty() && runs.back().rgb == rgb) runs.back().length++;
        else runs.push_back(Run{rgb, y, 1});
    }
    return runs;
}

// What the column shows: how many blocks it crosses (filled runs of 40 px or more), whether an option group
// grew past the 104 px of an unwrapped one, and the first block that runs into the next one without the
// background gap between them (a block may run on under the status line: the panes keep a minimum height).
struct Column_Check {
    int blocks = 0;
    bool wrapped_group = false;
    int overlapping_row = -1;  // screenshot row where a block ends without a gap; -1 none
};

Column_Check check_column(const Capture_Frame& shot, int x, int top, float scale) {
    Column_Check check;
    std::vector<Run> runs = column_runs(shot, x, top);
    for (size_t i = 0; i < runs.size(); i++) {
        bool block = (runs[i].rgb == group_rgb || runs[i].rgb == panel_rgb) && runs[i].length >= int(40 * scale);
        if (!block) continue;
        check.blocks++;
        if (runs[i].rgb == group_rgb && runs[i].length > int(110 * scale)) check.wrapped_group = true;
        // A block's own outline (a line or two) belongs to it.
        size_t next = i + 1;
        while (next < runs.size() && runs[next].rgb != background_rgb && runs[next].length <= int(2 * scale)) next++;
        bool at_end = next == runs.size() || runs[next].rgb == status_rgb;
        bool gap_follows = next < runs.size() && runs[next].rgb == background_rgb && runs[next].length >= int(10 * scale);
        if (!at_end && !gap_follows && check.overlapping_row < 0) check.overlapping_row = runs[next - 1].first + runs[next - 1].length;
    }
    return check;
}

struct Layout_Case {
    int screen_width, screen_height;
    int percent;
    bool side_by_side;
    const char* name;
};

class Program_Reader_Layout : public ::testing::TestWithParam<Layout_Case> {};

TEST_P(Program_Reader_Layout, WrappedTranslationOptionsPushThePanesDown) {
    const Layout_Case& c = GetParam();
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Xvfb_Server server(c.screen_width, c.screen_height);
    ASSERT_TRUE(server.ok());
    Temp_Dir temp;
    std::string data_home = temp.file("data");
    std::filesystem::create_directories(data_home + "/Quenlith");
    // 900 x 720, or as large as the small screen allows (the program fits the window to the display).
    int width = c.percent == 100 ? 900 : c.screen_width, height = c.percent == 100 ? 720 : c.screen_height - 28;
    std::ofstream(data_home + "/Quenlith/settings.json")
        << "{\"version\":18,\"updateRemindersDisabled\":true,\"uiScalePercent\":" << c.percent
        << ",\"readerSideBySide\":" << (c.side_by_side ? "true" : "false")
        << ",\"windowBounds\":{\"x\":0,\"y\":0,\"width\":" << width << ",\"height\":" << height << "}}";
    Program program;
    ASSERT_TRUE(program.start(Program_Options{.program = QUENLITH_PROGRAM_PATH,
                                              .data_home = data_home,
                                              .errors_path = temp.file("stderr.txt")}));
    std::string window = find_main_window();
    ASSERT_FALSE(window.empty());
    float scale = c.percent / 100.0f;
    // Just inside the page content's left edge (x 230 with the sidebar expanded), below the page header.
    int column = int(233 * scale), top = int(80 * scale);
    Window_Geometry g;
    Capture_Frame shot;
    Column_Check check;
    std::string shot_path = temp.file(std::string(c.name) + "-reader.png");
    // The frames of a fitted window come late: wait until the page shows its blocks, the page header's
    // included, and a wrapped option group.
    bool drawn = wait_until([&] {
        g = window_geometry(find_main_window(1000));
        if (g.width <= 0) return false;
        shot = screenshot(Rect{g.x, g.y, g.width, g.height}, shot_path);
        if (shot.width != g.width) return false;
        check = check_column(shot, column, top, scale);
        return check.blocks >= 4 && check.wrapped_group;
    }, 60000, 250);
    EXPECT_TRUE(drawn) << "the page with a wrapped option group was not seen (" << check.blocks << " blocks, "
                       << g.width << " x " << g.height << ")";
    EXPECT_EQ(check.overlapping_row, -1) << "a block runs into the one below it at row " << check.overlapping_row;

    ASSERT_TRUE(send_delete_window(find_main_window(1000)));
    ASSERT_TRUE(program.wait_exit(60000));
    EXPECT_EQ(program.exit_code(), 0);
}

INSTANTIATE_TEST_SUITE_P(Narrow, Program_Reader_Layout,
                         ::testing::Values(Layout_Case{1600, 1000, 100, false, "stacked900x720"},
                                           Layout_Case{1366, 768, 150, true, "sideBySide150"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
