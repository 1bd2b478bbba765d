// The History page's editor in the whole desktop program under a private X server, with 101 captures seeded by
// SQL and driven with xdotool: the newest 100 are listed newest first; a double click opens the newest, typed
// text is saved to its row; Back with unsaved changes asks, and Escape stays in the editor; a row's Delete
// asks, Escape deletes nothing and the box's Delete removes exactly that capture. Screenshots of each step are
// kept in the test's folder (and in $QUENLITH_SCREENSHOT_DIR when set).
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "program_layout.h"
#include "storage/storage.h"
#include "ui/history/history_editor.h"
#include "ui/page_layouts.h"
#include "ui/toolkit/toolkit.h"
#include "ui/vocabulary/vocabulary.h"
#include "temp_dir.h"
#include "whole_program.h"
#include "xvfb.h"

namespace {

constexpr int64_t first_capture_ms = 1'765'000'000'000;

// 101 German captures one minute apart; capture i reads "Quelltext i".
struct History_Profile {
    Temp_Dir temp;
    std::string data_home = temp.file("data");
    std::string profile = data_home + "/Quenlith";
    std::string database = profile + "/quenlith.db";

    History_Profile() {
        std::filesystem::create_directories(profile);
        Repository repository;
        EXPECT_EQ(repository_open(&repository, database), "");
        std::string sql = "BEGIN;";
        for (int i = 1; i <= 101; i++)
            sql += "INSERT INTO history(id, source_text, translated_text, source_language, target_language, "
                   "captured_at, region_x, region_y, region_width, region_height) VALUES(" +
                   std::to_string(i) + ",'Quelltext " + std::to_string(i) + "','Source text " + std::to_string(i) +
                   "','de','en'," + std::to_string(first_capture_ms + int64_t(i) * 60'000) + ",0,0,640,480);";
        sql += "COMMIT;";
        {
            std::lock_guard<std::mutex> guard(repository.lock);
            EXPECT_EQ(execute(&repository, sql), "");
        }
        repository_close(&repository);
    }
    std::string query(const std::string& sql) const { return sqlite_query(database, sql); }
};

// Where the History list and the editor's header put their controls in the 1280 x 900 window, measured with
// the program's own fonts.
struct History_Geometry {
    Rect content{};
    History_Toolbar toolbar;
    Rect source_text{};  // the editor's text area
    History_Geometry() {
        measure_program_layout(1280, 900, [&](UI_State* ui) {
            content = vocabulary_content_rect(ui, 1280, 900);
            toolbar = history_toolbar_layout(1280, ui);
            auto* views = new UI_View_State();
            bind_view_state(ui, views);
            views->header.history_editor_items = toolbar.items;
            source_text = history_page_layout(ui, 1280, 900, 0).source_layout.text;
            release_view_state(ui, views);
            delete views;
        });
    }
    // The first row of the list: its text, and its Delete button (left of the list's scroll bar).
    int row_text_x() const { return content.x + 200; }
    int row_text_y() const { return content.y + 136 + 60; }
    int delete_x() const { return content.x + content.width - 54; }
    int delete_y() const { return content.y + 136 + 12 + 19; }
};

constexpr int history_tab_x = 107, history_tab_y = 239;

// xdotool steps inside the window (window-relative logical pixels at 100 %).
struct Driver {
    std::string window;
    void click(int x, int y, int repeat = 1) {
        command_output("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
                       " click --repeat " + std::to_string(repeat) + " --delay 80 1");
        // A loaded machine draws the next frame late: give the program time to take the click.
        std::this_thread::sleep_for(std::chrono::milliseconds(repeat > 1 ? 1500 : 1000));
    }
    void click_center(Rect r) { click(r.x + r.width / 2, r.y + r.height / 2); }
    void type(const std::string& text) {
        command_output("xdotool type --delay 150 '" + text + "'");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    void key(const std::string& keys) {
        command_output("xdotool key " + keys);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
};

// Clicks button `index` (left to right) of a message box. SDL's box on X11 draws its buttons in one row along
// its bottom edge, filled lighter than the box: they are found as the runs of that row that differ from the
// box's background.
void click_box_button(const std::string& box, int index, const std::string& shot_path) {
    Window_Geometry g = window_geometry(box);
    ASSERT_GT(g.width, 0);
    Capture_Frame frame = screenshot(Rect{g.x, g.y, g.width, g.height}, shot_path);
    ASSERT_GT(frame.width, 0);
    int y = frame.height - 25;
    uint32_t background = frame_rgb(frame, 2, y);
    std::vector<std::pair<int, int>> runs;
    for (int x = 0; x < frame.width;) {
        if (frame_rgb(frame, x, y) == background) {
            x++;
            continue;
        }
        int start = x;
        while (x < frame.width && frame_rgb(frame, x, y) != background) x++;
        if (x - start >= 30) runs.emplace_back(start, x);
    }
    ASSERT_GT(static_cast<int>(runs.size()), index) << "buttons found: " << runs.size();
    click_screen(g.x + (runs[static_cast<size_t>(index)].first + runs[static_cast<size_t>(index)].second) / 2, g.y + y);
}

struct History_Program : ::testing::Test {
    Xvfb_Server server{1400, 1000};
    History_Profile profile;
    Program program;
    Driver driver;
    std::string shots = profile.temp.path();
    void SetUp() override {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        ASSERT_TRUE(server.ok());
        ASSERT_TRUE(program.start(Program_Options{.program = QUENLITH_PROGRAM_PATH,
                                                  .data_home = profile.data_home,
                                                  .errors_path = profile.temp.file("stderr.txt")}));
        driver.window = main_window_of_size(1280, 900, 60000, nullptr);
        ASSERT_FALSE(driver.window.empty());
        command_output("xdotool windowmove " + driver.window + " 0 0");
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
    }
    void shot(const std::string& name) { screenshot(Rect{0, 0, 1400, 1000}, shots + "/" + name + ".png"); }
    void finish() {
        send_delete_window(driver.window);
        ASSERT_TRUE(program.wait_exit(60000));
        std::ifstream errors(profile.temp.file("stderr.txt"));
        std::string text((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
        EXPECT_EQ(program.exit_code(), 0) << text;
    }
};

TEST_F(History_Program, EditorSavesTheNewestCaptureAndDeleteBoxDeletesOnlyOnDelete) {
    History_Geometry geometry;
    driver.click(history_tab_x, history_tab_y);
    shot("history-list");

    // A double click on the first row opens the newest capture with the caret at the end of its text.
    driver.click(geometry.row_text_x(), geometry.row_text_y(), 2);
    shot("history-editor-open");
    driver.type(" neu");
    driver.click_center(geometry.toolbar.save);
    ASSERT_TRUE(wait_until([&] {
        return profile.query("SELECT source_text FROM history WHERE id=101") == "Quelltext 101 neu";
    }, 30000)) << profile.query("SELECT id, source_text FROM history ORDER BY id DESC LIMIT 3");
    shot("history-editor-saved");
    EXPECT_EQ(profile.query("SELECT source_text FROM history WHERE id=100"), "Quelltext 100");
    EXPECT_EQ(profile.query("SELECT COUNT(*) FROM history WHERE source_text LIKE '%neu'"), "1");

    // Back with unsaved changes asks; Escape keeps the editor and its text. (Save took the keyboard from the
    // text: a click at its end gives it back.)
    driver.click(geometry.source_text.x + geometry.source_text.width - 40, geometry.source_text.y + 30);
    driver.key("End");
    driver.type("X");
    driver.click_center(geometry.toolbar.back);
    std::string box = find_window("^Unsaved changes$", 30000);
    ASSERT_FALSE(box.empty()) << "no unsaved-changes box";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    shot("history-editor-leave-box");
    ASSERT_TRUE(press_keys_in(box, "Escape"));
    ASSERT_TRUE(wait_until([&] { return !window_exists("^Unsaved changes$"); }, 30000));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    shot("history-editor-stayed");
    // Still in the editor, with the typed letter: taking it back leaves nothing to ask about, and Back goes.
    driver.click(geometry.source_text.x + geometry.source_text.width - 40, geometry.source_text.y + 30);
    driver.key("End BackSpace");
    driver.click_center(geometry.toolbar.back);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_FALSE(window_exists("^Unsaved changes$"));
    EXPECT_EQ(profile.query("SELECT source_text FROM history WHERE id=101"), "Quelltext 101 neu");
    shot("history-list-after-editor");

    // The first row's Delete: Escape deletes nothing; the box's Delete removes that capture alone.
    driver.click(geometry.delete_x(), geometry.delete_y());
    box = find_window("^Delete saved history\\?$", 30000);
    ASSERT_FALSE(box.empty()) << "no delete box";
    ASSERT_TRUE(press_keys_in(box, "Escape"));
    ASSERT_TRUE(wait_until([&] { return !window_exists("^Delete saved history\\?$"); }, 30000));
    EXPECT_EQ(profile.query("SELECT COUNT(*) FROM history"), "101");

    driver.click(geometry.delete_x(), geometry.delete_y());
    box = find_window("^Delete saved history\\?$", 30000);
    ASSERT_FALSE(box.empty()) << "no delete box";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    shot("history-delete-box");
    click_box_button(box, 1, shots + "/history-delete-box-buttons.png");
    ASSERT_TRUE(wait_until([&] { return profile.query("SELECT COUNT(*) FROM history") == "100"; }, 30000));
    EXPECT_EQ(profile.query("SELECT COUNT(*) FROM history WHERE id=101"), "0");
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    shot("history-after-delete");

    finish();
}

}  // namespace
