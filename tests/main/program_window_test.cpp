// The whole desktop program under a private X server, driven as a user would: its window opens at its size with
// the sidebar, page and status line drawn, is moved with xdotool, and is closed by the window manager's delete message;
// the program then ends with 0, having written its settings (a new file put in place by a rename) with the
// moved bounds, and leaves no process behind. Screenshots of each run are kept in the test's folder (and in
// $QUENLITH_SCREENSHOT_DIR when set).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bidi_text_cases.h"
#include "clipboard_owner.h"
#include "fake_http_server.h"
#include "status_line_reader.h"
#include "storage/repository.h"
#include "temp_dir.h"
#include "whole_program.h"
#include "window_manager.h"
#include "xvfb.h"

// Last: Xlib defines macros (None, Status) that clash with names above.
#include <X11/Xlib.h>

namespace {

using Clock = std::chrono::steady_clock;

ino_t inode_of(const std::string& path) {
    struct stat info{};
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

Program_Options program_options(const std::string& data_home, const std::string& errors_path) {
    return Program_Options{.program = QUENLITH_PROGRAM_PATH, .data_home = data_home, .errors_path = errors_path};
}

// A profile below `temp` whose settings.json holds `settings`; returns its data home (XDG_DATA_HOME).
std::string profile_with_settings(const Temp_Dir& temp, const std::string& settings) {
    std::string data_home = temp.file("data");
    std::filesystem::create_directories(data_home + "/Quenlith");
    std::ofstream(data_home + "/Quenlith/settings.json") << settings;
    return data_home;
}

// Settings at a UI scale with no update check at start (nothing answers in most tests).
std::string quiet_settings(int scale_percent) {
    return "{\"version\":18,\"updateRemindersDisabled\":true,\"uiScalePercent\":" + std::to_string(scale_percent) + "}";
}

// The keyring cases run only inside tests/support/with-keyring, which gives the program a private keyring.
bool in_keyring_session() {
    const char* session = std::getenv("QUENLITH_IN_KEYRING_SESSION");
    return session && std::string(session) == "1";
}

nlohmann::json read_json(const std::string& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return nlohmann::json::parse(text, nullptr, false);
}

struct Window_Case {
    int scale_percent;  // 0: no settings file
    int width, height;  // the expected window
    const char* name;
};

class Program_Window : public ::testing::TestWithParam<Window_Case> {};

TEST_P(Program_Window, OpensInTheBackgroundColourMovesAndClosesWithItsBoundsSaved) {
    const Window_Case& c = GetParam();
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Xvfb_Server server(2560, 1600);
    ASSERT_TRUE(server.ok());
    Temp_Dir temp;
    std::string data_home = temp.file("data");
    std::string profile = data_home + "/Quenlith";
    std::filesystem::create_directories(profile);
    std::string settings_path = profile + "/settings.json";
    if (c.scale_percent != 0)
        std::ofstream(settings_path) << "{\"version\":18,\"uiScalePercent\":" << c.scale_percent << "}";
    ino_t inode_before = inode_of(settings_path);

    Program program;
    ASSERT_TRUE(program.start(program_options(data_home, temp.file("stderr.txt"))));
    std::string window = find_main_window();
    ASSERT_FALSE(window.empty()) << "no window named Quenlith appeared";

    // SDL may replace the first X window by one with another visual for its renderer: look again until the
    // window found has its size.
    Window_Geometry g;
    window = main_window_of_size(c.width, c.height, 30000, &g);
    ASSERT_FALSE(window.empty()) << g.width << " x " << g.height;

    // The dictionary worker runs beside the window.
    EXPECT_TRUE(wait_until([&] { return has_thread_named(program.pid, "Quenlith dictio"); }, 30000))
        << "no thread named \"Quenlith dictio\"";

    // The first frames draw the main window: the sidebar's colour at the left, the status line's at the
    // bottom, the background (theme colour 0) above the page header at the right.
    Capture_Frame shot;
    ASSERT_TRUE(wait_until([&] {
        g = window_geometry(window);
        shot = screenshot(Rect{g.x, g.y, g.width, g.height}, temp.file(std::string(c.name) + "-opened.png"));
        return shot.width == g.width && frame_rgb(shot, 2, 2) == 0x0d1c31 &&
               frame_rgb(shot, g.width - 3, 3) == 0x08101d && frame_rgb(shot, g.width - 3, g.height - 3) == 0x172941;
    }, 30000)) << "main window not drawn";

    // Moved as a user would move it; the program records the new place every frame.
    command_output("xdotool windowmove " + window + " 140 90");
    ASSERT_TRUE(wait_until([&] { g = window_geometry(window); return g.x == 140 && g.y == 90; }, 30000))
        << g.x << ", " << g.y;
    screenshot(Rect{0, 0, 2560, 1600}, temp.file(std::string(c.name) + "-moved.png"));
    // Give the program a few frames to see the move before asking it to close.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    auto close_started = Clock::now();
    ASSERT_TRUE(send_delete_window(window));
    ASSERT_TRUE(program.wait_exit(60000)) << "the program did not end after the delete message";
    auto close_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - close_started).count();
    RecordProperty("close_ms", std::to_string(close_ms));
    std::printf("closed %lld ms after the delete message\n", static_cast<long long>(close_ms));
    ASSERT_TRUE(WIFEXITED(program.status));
    EXPECT_EQ(WEXITSTATUS(program.status), 0);
    std::ifstream errors(temp.file("stderr.txt"));
    std::string error_text((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
    EXPECT_EQ(error_text, "");

    EXPECT_NE(inode_of(settings_path), inode_before) << "settings.json is replaced by a rename";
    nlohmann::json settings = read_json(settings_path);
    ASSERT_TRUE(settings.is_object());
    EXPECT_EQ(settings["windowBounds"]["x"], 140);
    EXPECT_EQ(settings["windowBounds"]["y"], 90);
    EXPECT_EQ(settings["windowBounds"]["width"], c.width);
    EXPECT_EQ(settings["windowBounds"]["height"], c.height);
    EXPECT_EQ(settings["windowMaximized"], false);

    EXPECT_TRUE(wait_until([&] {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {}
        return other_children(-1).size() <= 1;  // the X server only
    }, 10000)) << "a process of the program outlived it";
}

INSTANTIATE_TEST_SUITE_P(Scales, Program_Window,
                         ::testing::Values(Window_Case{0, 1280, 900, "default"},
                                           Window_Case{150, 1920, 1350, "scale150"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The Reader and Settings pages as a user reaches them: the Reader first, the Settings page after a click on
// its sidebar tab (xdotool) with its About tab, then the History list, also in a narrow window, at 100 % and
// 150 %. Screenshots are kept like the window's.
class Program_Pages : public ::testing::TestWithParam<Window_Case> {};

// Whether a screenshot of `area` matches tests/main/reference/<name>.png within a tolerance: the screenshot is
// reduced by `shrink` (the reference is stored so), and at most 0.3 % of its pixels may differ beyond what font
// hinting moves. Frames drawn late are waited for, up to `timeout_ms`.
void expect_reference(Rect area, const std::string& shot_path, const std::string& name, int shrink,
                      int timeout_ms = 30000) {
    Reference_Match match;
    std::string reference = std::string(QUENLITH_MAIN_REFERENCE_DIR) + "/" + name + ".png";
    bool matched = wait_until([&] {
        if (screenshot(area, shot_path).width != area.width) return false;
        match = compare_with_reference(shot_path, reference, 24, 1, shrink);
        return match.compared && match.differing <= 0.003;
    }, timeout_ms, 500);
    EXPECT_TRUE(matched) << match.detail << " (" << match.differing * 100
                         << " %); when the page changed on purpose, rerun with QUENLITH_UPDATE_REFERENCES=1 and look "
                            "at the new reference";
}

TEST_P(Program_Pages, ReaderFirstThenSettingsThenHistoryFromTheSidebar) {
    const Window_Case& c = GetParam();
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Xvfb_Server server(2560, 1600);
    ASSERT_TRUE(server.ok());
    Temp_Dir temp;
    std::string data_home = profile_with_settings(temp, quiet_settings(c.scale_percent));
    Program program;
    ASSERT_TRUE(program.start(program_options(data_home, temp.file("stderr.txt"))));
    Window_Geometry g;
    std::string window = main_window_of_size(c.width, c.height, 30000, &g);
    ASSERT_FALSE(window.empty()) << g.width << " x " << g.height;
    float scale = c.scale_percent / 100.0f;
    auto at = [&](int x, int y) { return std::to_string(g.x + int(x * scale)) + " " + std::to_string(g.y + int(y * scale)); };

    // The Reader: the selected tab in the sidebar and the header bar's panel colour beside the title.
    Capture_Frame shot;
    ASSERT_TRUE(wait_until([&] {
        shot = screenshot(Rect{g.x, g.y, g.width, g.height}, temp.file(std::string(c.name) + "-reader.png"));
        return shot.width == g.width && frame_rgb(shot, int(20 * scale), int(130 * scale)) == 0x2b80ff &&
               frame_rgb(shot, int(232 * scale), int(16 * scale)) == 0x101e31;
    }, 30000)) << "the Reader page was not drawn";
    expect_reference(Rect{g.x, g.y, g.width, g.height}, temp.file(std::string(c.name) + "-reader.png"),
                     std::string(c.name) + "-reader", c.scale_percent / 50);

    // Settings through its tab: the tab turns selected and the page shows its cards.
    command_output("xdotool mousemove " + at(100, 292) + " click 1");
    ASSERT_TRUE(wait_until([&] {
        shot = screenshot(Rect{g.x, g.y, g.width, g.height}, temp.file(std::string(c.name) + "-settings.png"));
        // The Reader tab is no longer selected; the Settings tab (under the pointer) is lit.
        return shot.width == g.width && frame_rgb(shot, int(20 * scale), int(130 * scale)) != 0x2b80ff &&
               frame_rgb(shot, int(20 * scale), int(292 * scale)) != frame_rgb(shot, int(20 * scale), int(130 * scale));
    }, 30000)) << "the Settings page was not shown";
    expect_reference(Rect{g.x, g.y, g.width, g.height}, temp.file(std::string(c.name) + "-settings.png"),
                     std::string(c.name) + "-settings", c.scale_percent / 50);

    // Its About tab: the two links, each underlined across its whole text.
    command_output("xdotool mousemove " + at(556, 263) + " click 1");
    ASSERT_TRUE(wait_until([&] {
        shot = screenshot(Rect{g.x, g.y, g.width, g.height}, temp.file(std::string(c.name) + "-about.png"));
        for (int y = int(410 * scale); shot.width == g.width && y < int(450 * scale); y++)
            for (int x = int(242 * scale); x < int(520 * scale); x++)
                if (frame_rgb(shot, x, y) == 0x69afff) return true;
        return false;
    }, 30000)) << "the About tab was not shown";
    expect_reference(Rect{g.x, g.y, g.width, g.height}, temp.file(std::string(c.name) + "-about.png"),
                     std::string(c.name) + "-about", c.scale_percent / 50);

    // The History list through its tab: the Manage captures bar holds every one of its buttons.
    command_output("xdotool mousemove " + at(100, 238) + " click 1");
    ASSERT_TRUE(wait_until([&] {
        shot = screenshot(Rect{g.x, g.y, g.width, g.height}, temp.file(std::string(c.name) + "-history.png"));
        return shot.width == g.width &&
               frame_rgb(shot, int(20 * scale), int(292 * scale)) != frame_rgb(shot, int(20 * scale), int(238 * scale));
    }, 30000)) << "the History page was not shown";
    expect_reference(Rect{g.x, g.y, g.width, g.height}, temp.file(std::string(c.name) + "-history.png"),
                     std::string(c.name) + "-history", c.scale_percent / 50);

    // In a window 900 x 720 interface pixels large the bar's buttons wrap onto a second row, and the bar grows to
    // hold them: its fill reaches below the one-row bar.
    Rect narrow{g.x, g.y, int(900 * scale), int(720 * scale)};
    command_output("xdotool windowsize " + window + " " + std::to_string(narrow.width) + " " + std::to_string(narrow.height));
    ASSERT_TRUE(wait_until([&] {
        shot = screenshot(narrow, temp.file(std::string(c.name) + "-history-wrapped.png"));
        return shot.width == narrow.width && frame_rgb(shot, int(300 * scale), int(170 * scale)) == 0x101e31;
    }, 30000)) << "the History bar did not grow around its wrapped buttons";
    expect_reference(narrow, temp.file(std::string(c.name) + "-history-wrapped.png"),
                     std::string(c.name) + "-history-wrapped", c.scale_percent / 50);

    ASSERT_TRUE(send_delete_window(window));
    ASSERT_TRUE(program.wait_exit(60000));
    EXPECT_EQ(WEXITSTATUS(program.status), 0);
}

INSTANTIATE_TEST_SUITE_P(Scales, Program_Pages,
                         ::testing::Values(Window_Case{100, 1280, 900, "pages100"},
                                           Window_Case{150, 1920, 1350, "pages150"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The program at the case's scale with a quiet profile on a private X server, its main window showing the
// Reader: where the Reader's whole-program tests below start.
class Reader_Program : public ::testing::TestWithParam<Window_Case> {
protected:
    // `extra_settings` join the quiet settings ("key":value pairs, each after a comma); `seed` may fill the
    // profile folder before the program starts; `environment`: further "NAME=value" entries for the program.
    void start(const std::string& extra_settings = "", const std::function<void(const std::string&)>& seed = {},
               const std::vector<std::string>& environment = {}) {
        const Window_Case& c = GetParam();
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        ASSERT_TRUE(server.ok());
        std::string settings = quiet_settings(c.scale_percent);
        settings.insert(settings.size() - 1, extra_settings);
        std::string data_home = profile_with_settings(temp, settings);
        if (seed) seed(data_home + "/Quenlith");
        ASSERT_FALSE(HasFailure()) << "the profile could not be filled";
        Program_Options options = program_options(data_home, temp.file("stderr.txt"));
        options.environment = environment;
        ASSERT_TRUE(program.start(options));
        window = main_window_of_size(c.width, c.height, 30000, &g);
        ASSERT_FALSE(window.empty()) << g.width << " x " << g.height;
        scale = c.scale_percent / 100.0f;
        ASSERT_TRUE(wait_until([&] {
            Capture_Frame shot = screenshot(Rect{g.x, g.y, g.width, g.height}, temp.file("reader.png"));
            return shot.width == g.width && frame_rgb(shot, int(20 * scale), int(130 * scale)) == 0x2b80ff;
        }, 30000)) << "the Reader page was not drawn";
    }
    // A point of the window in logical pixels, as xdotool takes it.
    std::string at(int x, int y) const {
        return std::to_string(g.x + int(x * scale)) + " " + std::to_string(g.y + int(y * scale));
    }
    // The source text card, below the capture and translation option cards.
    Rect source_card() const {
        return Rect{g.x + int(232 * scale), g.y + int(240 * scale), int(1030 * scale), int(170 * scale)};
    }
    void quit() {
        ASSERT_TRUE(send_delete_window(window));
        ASSERT_TRUE(program.wait_exit(60000));
    }

    Xvfb_Server server{2560, 1600};
    Temp_Dir temp;
    Program program;
    Window_Geometry g;
    std::string window;
    float scale = 1;
};

// Text pasted into the Reader's source editor that holds both writing directions and colour emoji, among them a
// ZWJ family, a flag and a thumbs-up with its skin tone: the editor card is compared with stored screenshots at
// 100 % and 150 %, which show the English sentence reading left to right inside the Arabic paragraph and each
// emoji as one glyph at the line's size, its line no taller than a line of text. The program starts with an
// empty font cache folder, as a first start does: its emoji copies are made while it runs, and drawn once made.
class Program_Reader_Emoji : public Reader_Program {};

TEST_P(Program_Reader_Emoji, SourceEditorDrawsMixedTextAndEmojiClustersAtTheLineSize) {
    const Window_Case& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start("", {}, {"XDG_CACHE_HOME=" + temp.file("cache")}));
    Rect card = source_card();
    Capture_Frame empty = capture_screen(card);
    command_output("xdotool mousemove " + at(600, 320) + " click 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // Pasted from a clipboard the test owns: xdotool cannot type characters it has no key for reliably.
    Clipboard_Owner clipboard(
        "\xd9\x87\xd8\xb0\xd8\xa7 \xd9\x86\xd8\xb5 \xd8\xaa\xd8\xac\xd8\xb1\xd9\x8a\xd8\xa8\xd9\x8a. The word means peace.\n"
        "A family \xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7\xe2\x80\x8d\xf0\x9f\x91\xa6, "
        "a flag \xf0\x9f\x87\xaf\xf0\x9f\x87\xb5, a thumb \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd and a smile \xf0\x9f\x98\x80.");
    ASSERT_TRUE(clipboard.ok()) << "the clipboard could not be taken";
    ASSERT_TRUE(clipboard.paste()) << "the program did not paste";
    // A click on the sidebar's empty part leaves the editor, so that neither the blinking caret nor a hover is
    // caught in the comparison.
    command_output("xdotool mousemove " + at(40, 600) + " click 1");
    ASSERT_TRUE(wait_for_settled_change(card, empty, 30000, 1200)) << "the pasted text was not drawn";
    // The emoji copies are made beside the window, at a priority below it: on a busy machine that takes a while.
    expect_reference(card, temp.file(std::string(c.name) + "-source.png"), std::string(c.name) + "-source-emoji", 1,
                     120000);
    // The copies were kept in the cache folder for the next start.
    int copies = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(temp.file("cache/quenlith/fonts"), error))
        copies += entry.path().string().ends_with(".ttf");
    EXPECT_GE(copies, 3);

    quit();
}

INSTANTIATE_TEST_SUITE_P(Scales, Program_Reader_Emoji,
                         ::testing::Values(Window_Case{100, 1280, 900, "reader100"},
                                           Window_Case{150, 1920, 1350, "reader150"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Lines with right-to-left text (prices, dates, decimal points, Arabic-Indic digits, runs of both directions,
// a paragraph that wraps) as a user meets them: pasted into the Reader's source editor, shown in the result pane
// by Segment text a line at a time (translation services are off), and in the History list, where they were
// saved as captures (one of them all the lines in one, which its previews shorten). Each is compared with stored
// screenshots at 100 % and 150 %, which show the numbers reading left to right inside Hebrew and Arabic, every
// run on its row's baseline with the spaces between runs, and nothing of a row cut off (each row of the wrapped
// paragraph keeps its first words, at its right). The window is tall, so that the pane shows the rows.
class Program_Reader_Bidi : public Reader_Program {};

TEST_P(Program_Reader_Bidi, SourceEditorResultPaneAndHistoryListReadRightToLeftLines) {
    const Window_Case& c = GetParam();
    // The second line is a Hebrew paragraph that wraps into rows in the editor and the pane; each row must hold
    // its start, at its right.
    std::string lines;
    for (const Bidi_Text_Case& line : bidi_text_cases()) {
        lines += std::string(lines.empty() ? "" : "\n") + line.text;
        if (&line == &bidi_text_cases().front()) lines += std::string("\n") + bidi_wrapping_paragraphs().front().text;
    }
    // The History list shows the newest first: all lines in one (its previews shortened), a sentence of both
    // directions, runs with spaces between them, then the numbers.
    auto seed = [&lines](const std::string& profile) {
        const std::vector<Bidi_Text_Case>& cases = bidi_text_cases();
        std::vector<std::string> texts{lines, cases[9].text, cases[8].text};
        for (size_t i = 0; i < cases.size(); i++)
            if (i != 8 && i != 9) texts.emplace_back(cases[i].text);
        Repository repository;
        ASSERT_EQ(repository_open(&repository, profile + "/quenlith.db"), "");
        {
            std::lock_guard lock(repository.lock);
            for (size_t i = 0; i < texts.size(); i++) {
                // None of the texts holds a quote.
                std::string id = std::to_string(i + 1), at = std::to_string(1'700'000'000'000 - int64_t(i) * 60'000);
                EXPECT_EQ(execute(&repository, "INSERT INTO history(id, source_text, translated_text, source_language, "
                                               "target_language, captured_at, region_x, region_y, region_width, "
                                               "region_height) VALUES(" + id + ", '" + texts[i] + "', '" + texts[i] +
                                               "', 'he', 'en', " + at + ", 0, 0, 640, 480);"),
                          "");
            }
        }
        repository_close(&repository);  // takes the lock
    };
    std::string bounds = ",\"providerMode\":2,\"windowBounds\":{\"x\":0,\"y\":0,\"width\":" + std::to_string(c.width) +
                         ",\"height\":" + std::to_string(c.height) + "}";
    ASSERT_NO_FATAL_FAILURE(start(bounds, seed));
    Rect card = source_card();
    Capture_Frame empty = capture_screen(card);
    command_output("xdotool mousemove " + at(600, 320) + " click 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    Clipboard_Owner clipboard(lines);
    ASSERT_TRUE(clipboard.ok()) << "the clipboard could not be taken";
    ASSERT_TRUE(clipboard.paste()) << "the program did not paste";
    ASSERT_TRUE(wait_for_settled_change(card, empty, 30000, 1200)) << "the pasted text was not drawn";
    // Scrolled back to the text's start with the wheel, so that the editor shows its first lines, then out of
    // the editor (no caret).
    Capture_Frame pasted = capture_screen(card);
    command_output("xdotool mousemove " + at(600, 320) + " click --repeat 20 --delay 20 4");
    command_output("xdotool mousemove " + at(40, 600) + " click 1");
    ASSERT_TRUE(wait_for_settled_change(card, pasted, 30000, 1200)) << "the editor did not show the text's start";
    expect_reference(card, temp.file(std::string(c.name) + "-source.png"), std::string(c.name) + "-source-bidi", 1);

    // Segmented by lines, the result pane shows each line as a row of its own.
    Rect pane{g.x + int(232 * scale), g.y + int(420 * scale), int(1030 * scale), g.height - int(460 * scale)};
    Capture_Frame before = capture_screen(pane);
    command_output("xdotool mousemove " + at(418, 544) + " click 1");
    command_output("xdotool mousemove " + at(850, 162) + " click 1");
    command_output("xdotool mousemove " + at(40, 600));
    ASSERT_TRUE(wait_for_settled_change(pane, before, 30000, 1200)) << "Segment text did not fill the result pane";
    expect_reference(pane, temp.file(std::string(c.name) + "-pane.png"), std::string(c.name) + "-pane-bidi", 1);

    // The History list with the saved captures.
    Rect list{g.x + int(232 * scale), g.y, g.width - int(232 * scale), g.height - int(40 * scale)};
    before = capture_screen(list);
    command_output("xdotool mousemove " + at(100, 238) + " click 1");
    command_output("xdotool mousemove " + at(40, 600));
    ASSERT_TRUE(wait_for_settled_change(list, before, 30000, 1200)) << "the History list was not shown";
    expect_reference(list, temp.file(std::string(c.name) + "-history.png"), std::string(c.name) + "-history-bidi", 1);

    quit();
}

// As tall as the screen allows (the program fits its window to the display).
INSTANTIATE_TEST_SUITE_P(Scales, Program_Reader_Bidi,
                         ::testing::Values(Window_Case{100, 1280, 1400, "reader100"},
                                           Window_Case{150, 1920, 1572, "reader150"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The caret blinking in the Reader's source editor: a blink redraws only the caret, and a frame drawn whole
// for an event (the pointer moved) shows the same window. Blinking by itself and then with whole frames now and
// then, the window must show exactly two pictures, which differ in a caret-sized strip at the typed text's end,
// at 100 % and 150 %.
class Program_Reader_Caret : public Reader_Program {};

TEST_P(Program_Reader_Caret, BlinksAloneOverTheSamePictureAWholeFrameShows) {
    const Window_Case& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start());
    Rect whole{g.x, g.y, g.width, g.height};
    Rect card = source_card();
    Capture_Frame empty = capture_screen(card);
    command_output("xdotool mousemove " + at(600, 320) + " click 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // keys sent with the click would not be typed
    command_output("xdotool type --delay 30 'Hello caret'");
    command_output("xdotool mousemove " + at(40, 600));
    ASSERT_TRUE(wait_until([&] {
        Capture_Frame now = capture_screen(card);
        return now.width > 0 && !same_picture(now, empty);
    }, 30000)) << "the typed text was not drawn";
    std::this_thread::sleep_for(std::chrono::milliseconds(600));

    // First the blinks alone (no event, so no whole frame), then with the pointer moving now and then.
    std::vector<Capture_Frame> pictures;
    auto watch = [&](int milliseconds, bool moving) {
        auto begun = std::chrono::steady_clock::now();
        for (int i = 0; std::chrono::steady_clock::now() - begun < std::chrono::milliseconds(milliseconds); i++) {
            if (!moving && pictures.size() == 2) return;
            if (moving && i % 4 == 0) command_output("xdotool mousemove " + at(40 + (i / 4) % 2, 600));
            Capture_Frame shot = capture_screen(whole);
            ASSERT_EQ(shot.width, g.width);
            bool known = false;
            for (const Capture_Frame& picture : pictures) known = known || same_picture(picture, shot);
            if (!known) pictures.push_back(shot);
            if (pictures.size() > 2) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    };
    watch(6000, false);
    if (pictures.size() != 2) screenshot(whole, temp.file(std::string(c.name) + "-not-blinking.png"));
    ASSERT_EQ(pictures.size(), 2u) << "the caret did not blink by itself (" << pictures.size() << " pictures)";
    watch(2500, true);
    ASSERT_EQ(pictures.size(), 2u) << "the window showed " << pictures.size() << " pictures while the caret blinked";
    screenshot(whole, temp.file(std::string(c.name) + "-caret-a.png"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    screenshot(whole, temp.file(std::string(c.name) + "-caret-b.png"));
    int left = g.width, top = g.height, right = -1, bottom = -1;
    for (int y = 0; y < g.height; y++) {
        for (int x = 0; x < g.width; x++) {
            if (frame_rgb(pictures[0], x, y) == frame_rgb(pictures[1], x, y)) continue;
            left = std::min(left, x), right = std::max(right, x);
            top = std::min(top, y), bottom = std::max(bottom, y);
        }
    }
    EXPECT_LE(right - left + 1, int(std::ceil(scale))) << "more than a caret changed: x " << left << ".." << right;
    EXPECT_GE(bottom - top + 1, int(14 * scale)) << "y " << top << ".." << bottom;
    // At the end of the typed text, in the source editor.
    EXPECT_GT(left, int(300 * scale));
    EXPECT_LT(right, int(700 * scale));
    EXPECT_GT(top, int(240 * scale));
    EXPECT_LT(bottom, int(420 * scale));

    quit();
}

INSTANTIATE_TEST_SUITE_P(Scales, Program_Reader_Caret,
                         ::testing::Values(Window_Case{100, 1280, 900, "caret100"},
                                           Window_Case{150, 1920, 1350, "caret150"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A drag that selects the Reader's source text past the bottom of its editor, the pointer then resting below it:
// no event comes while it rests, yet the text goes on scrolling to its end, as the editor's scroll bar shows
// (at its end, as right after a paste left the caret there), at 100 % and 150 %.
class Program_Reader_Drag : public Reader_Program {};

TEST_P(Program_Reader_Drag, SelectingPastTheEditorsBottomScrollsToTheTextsEndWhileThePointerRests) {
    const Window_Case& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start());
    Rect card = source_card();
    Capture_Frame empty = capture_screen(card);
    std::string text;
    for (int line = 1; line <= 80; line++) text += "Line " + std::to_string(line) + " of a long source text\n";
    text += "The end of the source text.";
    // The strip at the editor's right edge, with its scroll bar (and no text of these short lines).
    Rect bar{card.x + card.width - int(40 * scale), card.y, int(40 * scale), card.height};
    command_output("xdotool mousemove " + at(600, 320) + " click 1");
    ASSERT_TRUE(wait_until([&] { return !same_picture(capture_screen(card), empty); }, 30000)) << "no focus";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Capture_Frame focused = capture_screen(bar);
    Clipboard_Owner clipboard(text);
    ASSERT_TRUE(clipboard.ok()) << "the clipboard could not be taken";
    ASSERT_TRUE(clipboard.paste()) << "the program did not paste";
    // The caret at the end of the paste: the editor shows the text's end, and its scroll bar says so.
    ASSERT_TRUE(wait_for_settled_change(bar, focused, 30000, 600)) << "the pasted text got no scroll bar";
    Capture_Frame at_end = capture_screen(bar);
    screenshot(card, temp.file(std::string(c.name) + "-pasted.png"));

    // The wheel takes the text back to its start.
    command_output("xdotool mousemove " + at(600, 320) + " click --repeat 80 --delay 5 4");
    ASSERT_TRUE(wait_for_settled_change(bar, at_end, 30000, 600)) << "the wheel did not scroll the text";
    screenshot(card, temp.file(std::string(c.name) + "-top.png"));

    // A press on the text, one move below the editor, and the pointer rests there.
    command_output("xdotool mousemove " + at(600, 320) + " mousedown 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    command_output("xdotool mousemove " + at(600, 470));
    bool reached = wait_until([&] { return same_picture(capture_screen(bar), at_end); }, 20000, 100);
    screenshot(card, temp.file(std::string(c.name) + "-dragged.png"));
    screenshot(Rect{g.x, g.y, g.width, g.height}, temp.file(std::string(c.name) + "-dragged-window.png"));
    command_output("xdotool mouseup 1");
    EXPECT_TRUE(reached) << "the text did not scroll to its end while the pointer rested";

    quit();
}

INSTANTIATE_TEST_SUITE_P(Scales, Program_Reader_Drag,
                         ::testing::Values(Window_Case{100, 1280, 900, "drag100"},
                                           Window_Case{150, 1920, 1350, "drag150"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The empty Reader as a user first sees it: the translation pane asks for text and says where the text goes;
// with the translation services switched to Disabled on the Settings page it asks for Segment text instead and
// says segmentation runs locally. The pane is compared with stored screenshots at 100 % and 150 %, and the
// choice is kept in settings.json.
class Program_Reader_Empty : public ::testing::TestWithParam<Window_Case> {};

// Pixels close to the pane's caption colour #8fa2c2 in a band of rows (pane coordinates, logical pixels).
int caption_pixels(const Capture_Frame& pane, float scale, int top, int bottom) {
    int count = 0;
    for (int y = int(top * scale); y < std::min(pane.height, int(bottom * scale)); y++)
        for (int x = 0; x < pane.width; x++) {
            uint32_t rgb = frame_rgb(pane, x, y);
            int r = (rgb >> 16) & 0xff, gr = (rgb >> 8) & 0xff, b = rgb & 0xff;
            count += std::abs(r - 0x8f) <= 24 && std::abs(gr - 0xa2) <= 24 && std::abs(b - 0xc2) <= 24;
        }
    return count;
}

TEST_P(Program_Reader_Empty, AsksForTextAndNamesWhereItGoesThenAsksForSegmentTextWhenServicesAreOff) {
    const Window_Case& c = GetParam();
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Xvfb_Server server(2560, 1600);
    ASSERT_TRUE(server.ok());
    Temp_Dir temp;
    std::string data_home = profile_with_settings(temp, quiet_settings(c.scale_percent));
    std::string settings_path = data_home + "/Quenlith/settings.json";
    Program program;
    ASSERT_TRUE(program.start(program_options(data_home, temp.file("stderr.txt"))));
    Window_Geometry g;
    std::string window = main_window_of_size(c.width, c.height, 60000, &g);
    ASSERT_FALSE(window.empty()) << g.width << " x " << g.height;
    float scale = c.scale_percent / 100.0f;
    auto click = [&](int x, int y) { click_screen(g.x + int(x * scale), g.y + int(y * scale)); };
    // Whether the sidebar shows the page of the tab at height `y` (selected tabs are drawn in the accent blue).
    auto page_shown = [&](int y, const std::string& shot_name) {
        return wait_until([&] {
            Capture_Frame page = screenshot(Rect{g.x, g.y, g.width, g.height}, temp.file(shot_name));
            auto lit = [&](int tab_y) { return (frame_rgb(page, int(20 * scale), int(tab_y * scale)) & 0xff) > 0xc0; };
            return page.width == g.width && lit(y) && !lit(y == 130 ? 292 : 130);
        }, 60000);
    };
    // The translation pane of the empty Reader in the 1280 x 900 logical window.
    Rect pane{g.x + int(246 * scale), g.y + int(638 * scale), int(1002 * scale), int(188 * scale)};
    std::string name = std::string(c.name);

    // Services on (the default): the prompt 28 px below the pane's top, the privacy line under it.
    Capture_Frame shot;
    ASSERT_TRUE(wait_until([&] {
        shot = screenshot(pane, temp.file(name + "-empty.png"));
        return shot.width == pane.width && caption_pixels(shot, scale, 28, 60) > 100 &&
               caption_pixels(shot, scale, 68, 96) > 50;
    }, 60000)) << "no prompt and privacy line in the empty pane";
    expect_reference(pane, temp.file(name + "-empty.png"), name + "-empty-pane", 1);

    // Services off on the Settings page, then back to the Reader.
    click(100, 292);
    ASSERT_TRUE(page_shown(292, name + "-settings.png")) << "the Settings page was not shown";
    click(372, 161);  // "Disabled"
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    click(100, 130);
    ASSERT_TRUE(page_shown(130, name + "-back.png")) << "the Reader page did not come back";
    ASSERT_TRUE(wait_until([&] {
        shot = screenshot(pane, temp.file(name + "-disabled.png"));
        Reference_Match against_default = compare_images(temp.file(name + "-disabled.png"), temp.file(name + "-empty.png"));
        return shot.width == pane.width && caption_pixels(shot, scale, 28, 60) > 100 &&
               caption_pixels(shot, scale, 68, 96) > 50 && against_default.differing > 0.005;
    }, 60000)) << "the pane did not change to the Segment text prompt";
    expect_reference(pane, temp.file(name + "-disabled.png"), name + "-disabled-pane", 1);

    ASSERT_TRUE(send_delete_window(window));
    ASSERT_TRUE(program.wait_exit(60000));
    EXPECT_EQ(program.exit_code(), 0);
    nlohmann::json settings = read_json(settings_path);
    EXPECT_EQ(settings.value("providerMode", -1), 2) << "services off is not kept";
}

INSTANTIATE_TEST_SUITE_P(Scales, Program_Reader_Empty,
                         ::testing::Values(Window_Case{100, 1280, 900, "reader100"},
                                           Window_Case{150, 1920, 1350, "reader150"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Service keys typed on the Settings page, saved to the Secret Service and shown again after a restart. Runs
// only inside tests/support/with-keyring (its own CTest entry), which gives the program a private, unlocked
// keyring; elsewhere it is skipped.
struct Keyring_Run {
    Program program;
    std::string window;
    Window_Geometry g;
};

std::string stored_openai_key() {
    return command_output("secret-tool lookup target Quenlith/openai-api-key user Quenlith");
}

// Whether the sidebar tab at height `y` (100 %) is lit, selected or under the pointer: drawn in the accent blue.
bool tab_lit(const Capture_Frame& shot, int y, float scale = 1) {
    return (frame_rgb(shot, int(20 * scale), int(y * scale)) & 0xff) > 0xc0;
}

// Starts the program at 100 % and opens its Settings page with a click on the sidebar tab.
void open_settings(Keyring_Run& run, const std::string& data_home, const std::string& errors_path,
                   const std::string& shot_path) {
    Program_Options options = program_options(data_home, errors_path);
    options.keep_session_bus = true;
    ASSERT_TRUE(run.program.start(options));
    run.window = main_window_of_size(1280, 900, 60000, &run.g);
    ASSERT_FALSE(run.window.empty()) << run.g.width << " x " << run.g.height;
    Capture_Frame shot;
    ASSERT_TRUE(wait_until([&] {
        shot = screenshot(Rect{run.g.x, run.g.y, run.g.width, run.g.height}, shot_path);
        return shot.width == run.g.width && frame_rgb(shot, 232, 16) == 0x101e31;
    }, 60000)) << "the main window was not drawn";
    ASSERT_TRUE(wait_until([&] {
        command_output("xdotool mousemove " + std::to_string(run.g.x + 100) + " " + std::to_string(run.g.y + 292) +
                       " click 1");
        shot = screenshot(Rect{run.g.x, run.g.y, run.g.width, run.g.height}, shot_path);
        return shot.width == run.g.width && tab_lit(shot, 292) && !tab_lit(shot, 130);
    }, 60000)) << "the Settings page was not shown";
}

// Clicks at a point of the window (100 % coordinates).
void click_at(const Keyring_Run& run, int x, int y) {
    command_output("xdotool mousemove " + std::to_string(run.g.x + x) + " " + std::to_string(run.g.y + y) + " click 1");
}

// Clicks into a text field, then gives the program time to take the click: keys that reach it together with the
// click, before the field has the keyboard, are not typed.
void click_into(const Keyring_Run& run, int x, int y) {
    click_at(run, x, y);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
}

// The columns of an area of a screenshot that hold pixels brighter than a field's placeholder (#8fa2c2, sum 499):
// a typed or masked key, or the caret.
int bright_columns(const Capture_Frame& shot, Rect area) {
    int columns = 0;
    for (int x = area.x; x < area.x + area.width; x++) {
        bool bright = false;
        for (int y = area.y; y < area.y + area.height; y++) {
            uint32_t rgb = frame_rgb(shot, x, y);
            if (((rgb >> 16) & 0xff) + ((rgb >> 8) & 0xff) + (rgb & 0xff) > 600) bright = true;
        }
        columns += bright;
    }
    return columns;
}

// Whether the row of the OpenAI key field holds a typed or masked key.
int bright_columns_in_key_field(const Capture_Frame& shot, float scale = 1) {
    return bright_columns(shot, Rect{int(262 * scale), int(390 * scale), int(458 * scale), int(20 * scale)});
}

TEST(Program_Credentials, KeySavedToTheKeyringComesBackMaskedAfterARestart) {
    if (!in_keyring_session()) GTEST_SKIP() << "runs inside tests/support/with-keyring";
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Xvfb_Server server(2560, 1600);
    ASSERT_TRUE(server.ok());
    Temp_Dir temp;
    std::string data_home = profile_with_settings(temp, quiet_settings(100));
    std::string settings_path = data_home + "/Quenlith/settings.json";
    const std::string key = "sk-test-quenlith-0123456789";
    ASSERT_EQ(stored_openai_key(), "");

    {
        Keyring_Run run;
        ASSERT_NO_FATAL_FAILURE(open_settings(run, data_home, temp.file("stderr-1.txt"), temp.file("keys-1.png")));
        click_into(run, 490, 400);
        command_output("xdotool type --delay 30 '" + key + "'");
        Capture_Frame shot;
        ASSERT_TRUE(wait_until([&] {
            shot = screenshot(Rect{run.g.x, run.g.y, run.g.width, run.g.height}, temp.file("keys-typed.png"));
            return shot.width == run.g.width && bright_columns_in_key_field(shot) > 100;
        }, 60000)) << "the typed key was not shown";
        click_at(run, 330, 637);
        ASSERT_TRUE(wait_until([&] { return stored_openai_key() == key; }, 60000))
            << "the key did not reach the Secret Service: " << stored_openai_key();
        // The saved keys leave nothing to ask about: the window closes at once.
        ASSERT_TRUE(send_delete_window(run.window));
        ASSERT_TRUE(run.program.wait_exit(60000)) << "the program did not end after the delete message";
        EXPECT_FALSE(window_exists("^Unsaved credentials$"));
        ASSERT_TRUE(WIFEXITED(run.program.status));
        EXPECT_EQ(WEXITSTATUS(run.program.status), 0);
    }
    std::ifstream saved(settings_path);
    std::string settings_text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(read_json(settings_path).is_object()) << settings_text;
    EXPECT_EQ(settings_text.find("sk-test"), std::string::npos) << "settings.json holds the key";

    {
        // After a restart the field shows the stored key masked; leaving Settings asks nothing.
        Keyring_Run run;
        ASSERT_NO_FATAL_FAILURE(open_settings(run, data_home, temp.file("stderr-2.txt"), temp.file("keys-2.png")));
        Capture_Frame shot;
        ASSERT_TRUE(wait_until([&] {
            shot = screenshot(Rect{run.g.x, run.g.y, run.g.width, run.g.height}, temp.file("keys-restarted.png"));
            return shot.width == run.g.width && bright_columns_in_key_field(shot) > 100;
        }, 60000)) << "the stored key was not shown";
        click_at(run, 100, 130);  // the Reader tab
        ASSERT_TRUE(wait_until([&] {
            shot = screenshot(Rect{run.g.x, run.g.y, run.g.width, run.g.height}, temp.file("keys-left.png"));
            return shot.width == run.g.width && tab_lit(shot, 130) && !tab_lit(shot, 292);
        }, 60000)) << "leaving Settings was held up";
        EXPECT_FALSE(window_exists("^Unsaved credentials$"));

        ASSERT_TRUE(send_delete_window(run.window));
        ASSERT_TRUE(run.program.wait_exit(60000)) << "the program did not end after the delete message";
        EXPECT_EQ(WEXITSTATUS(run.program.status), 0);
        EXPECT_EQ(stored_openai_key(), key);
    }
}

// The "Unsaved credentials" box once it is shown: its window and its buttons on the screen (Save, Don't save,
// Cancel from left to right). No buttons when it did not appear.
struct Unsaved_Box {
    std::string window;
    std::vector<Rect> buttons;
};

Unsaved_Box wait_for_unsaved_box(const std::string& shot_path) {
    Unsaved_Box box;
    box.window = find_window("^Unsaved credentials$", 60000);
    if (box.window.empty()) return box;
    wait_until([&] {
        Window_Geometry g = window_geometry(box.window);
        box.buttons = message_box_buttons(screenshot(Rect{g.x, g.y, g.width, g.height}, shot_path));
        for (Rect& button : box.buttons) {
            button.x += g.x;
            button.y += g.y;
        }
        return box.buttons.size() == 3;
    }, 30000, 200);
    return box;
}

void click_button(const Rect& button) { click_screen(button.x + button.width / 2, button.y + button.height / 2); }

bool unsaved_box_gone() {
    return wait_until([] { return !window_exists("^Unsaved credentials$"); }, 30000);
}

// For the message of a box that stayed: SDL shows a message box from a child process of the program; the call
// stacks of the program's children then say where the box's loop waits.
std::string box_stacks(pid_t program) {
    std::string text;
    for (pid_t child : child_processes(program))
        text += "\nprocess " + std::to_string(child) + ":\n" + process_stacks(child);
    return text;
}

// Every way out of the Settings page with a typed, unsaved key asks first, and each answer keeps its word:
// Escape, Return and the box's own close keep the page (and the window); "Don't save" leaves with the saved
// keys back in the fields and nothing to undo; "Save" stores the key and leaves; on a window close the program
// then ends normally.
TEST(Program_Credentials, UnsavedKeyIsAskedAboutAtEveryWayOutAndEachAnswerKeepsItsWord) {
    if (!in_keyring_session()) GTEST_SKIP() << "runs inside tests/support/with-keyring";
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Xvfb_Server server(2560, 1600);
    ASSERT_TRUE(server.ok());
    Temp_Dir temp;
    std::string data_home = profile_with_settings(temp, quiet_settings(100));
    const std::string first = "sk-unsaved-first-0123", second = "sk-saved-second-4567", third = "sk-saved-third-89";
    // The keyring session may hold a key from another case: start without one.
    command_output("secret-tool clear target Quenlith/openai-api-key user Quenlith");
    ASSERT_EQ(stored_openai_key(), "");

    Keyring_Run run;
    auto window_shot = [&](const std::string& name) {
        return screenshot(Rect{run.g.x, run.g.y, run.g.width, run.g.height}, temp.file(name));
    };
    // The page shown, by its lit sidebar tab, and whether the OpenAI key field holds text.
    auto shows = [&](int tab_y, bool key_shown, const std::string& name) {
        return wait_until([&] {
            Capture_Frame shot = window_shot(name);
            if (shot.width != run.g.width || !tab_lit(shot, tab_y) || tab_lit(shot, tab_y == 130 ? 292 : 130))
                return false;
            if (tab_y != 292) return true;
            int columns = bright_columns_in_key_field(shot);
            return key_shown ? columns > 100 : columns < 10;
        }, 60000);
    };
    ASSERT_NO_FATAL_FAILURE(open_settings(run, data_home, temp.file("stderr-1.txt"), temp.file("unsaved-1.png")));
    click_into(run, 490, 400);
    command_output("xdotool type --delay 30 '" + first + "'");
    ASSERT_TRUE(shows(292, true, "unsaved-typed.png")) << "the typed key was not shown";

    // Closing the window asks; Escape keeps the window, the page and the typed key.
    ASSERT_TRUE(send_delete_window(run.window));
    Unsaved_Box box = wait_for_unsaved_box(temp.file("unsaved-box-close.png"));
    ASSERT_EQ(box.buttons.size(), 3u) << "no \"Unsaved credentials\" box after the window close";
    ASSERT_TRUE(press_keys_in(box.window, "Escape"));
    ASSERT_TRUE(unsaved_box_gone()) << "Escape did not close the box" << box_stacks(run.program.pid);
    // One window close asks once: the box does not come back.
    EXPECT_FALSE(wait_until([] { return window_exists("^Unsaved credentials$"); }, 3000))
        << "the box came back after Escape: the one window close was asked about twice";
    ASSERT_TRUE(focus_window(run.window));  // as a window manager gives it back
    ASSERT_TRUE(shows(292, true, "unsaved-escaped.png"));
    EXPECT_TRUE(run.program.running()) << "the program ended although the box was cancelled";

    // A service tab asks too (About: the OpenAI tab is off without a saved OpenAI key); Return is Cancel: the API
    // keys tab stays with the key.
    click_at(run, 555, 263);
    box = wait_for_unsaved_box(temp.file("unsaved-box-tab.png"));
    ASSERT_EQ(box.buttons.size(), 3u) << "no box when switching the service tab";
    ASSERT_TRUE(press_keys_in(box.window, "Return"));
    ASSERT_TRUE(unsaved_box_gone()) << "Return did not close the box" << box_stacks(run.program.pid);
    ASSERT_TRUE(focus_window(run.window));
    ASSERT_TRUE(shows(292, true, "unsaved-returned.png")) << "the API keys tab was left";

    // The sidebar asks; closing the box itself is Cancel.
    click_at(run, 100, 130);
    box = wait_for_unsaved_box(temp.file("unsaved-box-sidebar.png"));
    ASSERT_EQ(box.buttons.size(), 3u) << "no box when leaving by the sidebar";
    ASSERT_TRUE(send_delete_window(box.window));
    ASSERT_TRUE(unsaved_box_gone()) << "the box's close did not close it" << box_stacks(run.program.pid);
    ASSERT_TRUE(shows(292, true, "unsaved-box-closed.png")) << "the Settings page was left";

    // "Don't save": the Reader page, nothing stored; back on Settings the field is empty and undo brings
    // nothing back.
    click_at(run, 100, 130);
    box = wait_for_unsaved_box(temp.file("unsaved-box-discard.png"));
    ASSERT_EQ(box.buttons.size(), 3u);
    click_button(box.buttons[1]);
    ASSERT_TRUE(unsaved_box_gone());
    ASSERT_TRUE(shows(130, false, "unsaved-discarded.png")) << "\"Don't save\" did not leave for the Reader";
    EXPECT_EQ(stored_openai_key(), "");
    click_at(run, 100, 292);
    ASSERT_TRUE(shows(292, false, "unsaved-discarded-settings.png")) << "the discarded key is still shown";
    click_into(run, 490, 400);
    press_keys("ctrl+z");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(shows(292, false, "unsaved-undone.png")) << "undo brought the discarded key back";

    // "Save" from the sidebar: the key is stored and the Reader page shows.
    command_output("xdotool type --delay 30 '" + second + "'");
    ASSERT_TRUE(shows(292, true, "unsaved-typed-2.png"));
    click_at(run, 100, 130);
    box = wait_for_unsaved_box(temp.file("unsaved-box-save.png"));
    ASSERT_EQ(box.buttons.size(), 3u);
    click_button(box.buttons[0]);
    ASSERT_TRUE(unsaved_box_gone());
    ASSERT_TRUE(shows(130, false, "unsaved-saved.png")) << "\"Save\" did not leave for the Reader";
    EXPECT_TRUE(wait_until([&] { return stored_openai_key() == second; }, 60000)) << stored_openai_key();

    // A changed key and a window close, "Save": stored, and the program ends normally.
    click_at(run, 100, 292);
    ASSERT_TRUE(shows(292, true, "unsaved-settings-3.png"));
    click_into(run, 490, 400);
    press_keys("ctrl+a BackSpace");
    command_output("xdotool type --delay 30 '" + third + "'");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(send_delete_window(run.window));
    box = wait_for_unsaved_box(temp.file("unsaved-box-close-save.png"));
    ASSERT_EQ(box.buttons.size(), 3u);
    click_button(box.buttons[0]);
    ASSERT_TRUE(run.program.wait_exit(60000)) << "the program did not end after \"Save\"";
    EXPECT_EQ(run.program.exit_code(), 0);
    EXPECT_EQ(stored_openai_key(), third);

    // After a restart: a changed key and a window close, "Don't save": the program ends, the stored key stays.
    Keyring_Run again;
    ASSERT_NO_FATAL_FAILURE(open_settings(again, data_home, temp.file("stderr-2.txt"), temp.file("unsaved-2.png")));
    click_into(again, 490, 400);
    command_output("xdotool type --delay 30 'x'");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(send_delete_window(again.window));
    box = wait_for_unsaved_box(temp.file("unsaved-box-close-discard.png"));
    ASSERT_EQ(box.buttons.size(), 3u);
    click_button(box.buttons[1]);
    ASSERT_TRUE(again.program.wait_exit(60000)) << "the program did not end after \"Don't save\"";
    EXPECT_EQ(again.program.exit_code(), 0);
    EXPECT_EQ(stored_openai_key(), third);
}

// The update reminder at 150 % against a loopback update service named by "updateServiceUrl". The service
// answers the start-up check with a newer release (0.1.10 against 0.1.6), once the test lets it.
struct Update_Service {
    Fake_Http_Server server;
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    bool asked = false;

    explicit Update_Service(bool hold) : released(!hold) {
        server.server().Get("/updates/beta/linux-x64.json", [this](const httplib::Request&, httplib::Response& reply) {
            std::unique_lock<std::mutex> guard(lock);
            asked = true;
            changed.notify_all();
            changed.wait_for(guard, std::chrono::seconds(20), [&] { return released; });
            std::string base = server.base_url();
            reply.set_content("{\"schema_version\":1,\"channel\":\"beta\",\"platform\":\"linux-x64\",\"release\":"
                              "{\"version\":\"0.1.10\",\"download_page_url\":\"" + base +
                                  "/downloads/beta/linux-x64/0.1.10?download=1\"}}",
                              "application/json");
        });
    }
    bool wait_asked(int timeout_ms) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] { return asked; });
    }
    void release() {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    }
    ~Update_Service() {
        release();
        server.stop();
    }
};

// A profile at 150 % with update reminders on and the update service on loopback.
std::string write_update_profile(const Temp_Dir& temp, const Update_Service& service) {
    return profile_with_settings(
        temp, "{\"version\":18,\"uiScalePercent\":150,\"updateServiceUrl\":\"" + service.server.base_url() + "\"}");
}

TEST(Program_Update_Reminder, ShowsAt960PixelsAndEscapeIsLater) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Xvfb_Server server(2560, 1600);
    ASSERT_TRUE(server.ok());
    Update_Service service(false);
    ASSERT_TRUE(service.server.start());
    Temp_Dir temp;
    std::string data_home = write_update_profile(temp, service);
    Program program;
    ASSERT_TRUE(program.start(program_options(data_home, temp.file("stderr.txt"))));
    Window_Geometry g;
    std::string window = main_window_of_size(1920, 1350, 60000, &g);
    ASSERT_FALSE(window.empty()) << g.width << " x " << g.height;

    std::string reminder = find_window("^Quenlith update available$", 60000);
    ASSERT_FALSE(reminder.empty()) << "no update reminder";
    Window_Geometry r;
    Capture_Frame shot;
    // The reminder's content at scale 1.5: the dialog colour (#101e31) in its corners and the selected
    // "Download update" button (accent blue) 64 logical pixels above its bottom, 440 from its left.
    ASSERT_TRUE(wait_until([&] {
        // SDL may replace the first X window of the dialog by one with another visual: look it up again.
        reminder = find_window("^Quenlith update available$", 1000);
        r = window_geometry(reminder);
        shot = screenshot(Rect{r.x, r.y, r.width, r.height}, temp.file("reminder150.png"));
        uint32_t button = frame_rgb(shot, int(444 * 1.5), r.height - int(44 * 1.5));
        return shot.width == r.width && frame_rgb(shot, 4, 4) == 0x101e31 &&
               frame_rgb(shot, r.width - 5, r.height - 5) == 0x101e31 && (button & 0xff) > 0xc0 &&
               (button >> 16) < 0x60;
    }, 30000)) << r.width << " x " << r.height << " at " << r.x << ", " << r.y;
    EXPECT_EQ(r.width, 960);
    EXPECT_GT(r.height, 300);
    screenshot(Rect{0, 0, 2560, 1600}, temp.file("reminder150-screen.png"));

    ASSERT_TRUE(press_keys_in(reminder, "Escape"));
    ASSERT_TRUE(wait_until([] { return !window_exists("^Quenlith update available$"); }, 30000)) << "Escape did not close it";
    ASSERT_TRUE(focus_window(window));
    // Later: the program goes on, the reminder does not come back, and reminders stay on.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_TRUE(program.running());
    EXPECT_FALSE(window_exists("^Quenlith update available$"));
    ASSERT_TRUE(send_delete_window(window));
    ASSERT_TRUE(program.wait_exit(60000));
    EXPECT_EQ(program.exit_code(), 0);
    nlohmann::json settings = read_json(data_home + "/Quenlith/settings.json");
    EXPECT_EQ(settings.value("updateRemindersDisabled", true), false);
    EXPECT_EQ(settings.value("updateServiceUrl", ""), service.server.base_url());
}

// The start-up check is answered only once a key has been typed on the Settings page; closing the main window
// while the reminder is open then takes the guarded way out: the reminder goes and "Unsaved credentials" asks,
// and the program ends only when the user lets it. The check gives up after 5 s, so the typing must be done by
// then: on a machine too loaded for that the whole run is tried again, and after five runs the case is skipped
// with that reason.
TEST(Program_Update_Reminder, WindowCloseDuringTheReminderAsksAboutUnsavedKeysInsteadOfQuitting) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Xvfb_Server server(2560, 1600);
    ASSERT_TRUE(server.ok());
    const float scale = 1.5f;
    bool shown = false;
    for (int attempt = 1; attempt <= 5 && !shown; attempt++) {
        Update_Service service(true);
        ASSERT_TRUE(service.server.start());
        Temp_Dir temp;
        std::string data_home = write_update_profile(temp, service);
        Program program;
        ASSERT_TRUE(program.start(program_options(data_home, temp.file("stderr.txt"))));
        Window_Geometry g;
        std::string window = main_window_of_size(1920, 1350, 60000, &g);
        ASSERT_FALSE(window.empty()) << g.width << " x " << g.height;
        ASSERT_TRUE(service.wait_asked(60000)) << "the program did not ask the update service";
        auto window_shot = [&](const std::string& name) {
            return screenshot(Rect{g.x, g.y, g.width, g.height}, temp.file(name));
        };
        auto at = [&](int x, int y) {
            return std::to_string(g.x + int(x * scale)) + " " + std::to_string(g.y + int(y * scale));
        };
        // The Settings tab, the OpenAI key field and one key in a single quick xdotool run; then a look at the
        // field alone (a small screenshot is quick to take). The typed key is a bright mask glyph several pixels
        // wide. A loaded program that takes the key together with the click, before the field has the keyboard,
        // types nothing: the field then shows its grey placeholder and, after the click, the caret, one narrow
        // bright column.
        command_output("xdotool mousemove " + at(100, 292) + " click 1 sleep 0.4 mousemove " + at(490, 400) +
                       " click 1 sleep 0.3 type k");
        Rect field{g.x + int(262 * scale), g.y + int(390 * scale), int(458 * scale), int(20 * scale)};
        bool typed = wait_until([&] {
            Capture_Frame shot = screenshot(field, temp.file("update-field.png"));
            return bright_columns(shot, Rect{0, 0, shot.width, shot.height}) >= 4;
        }, 3000);
        if (!typed) {
            std::printf("attempt %d: the key was not shown in time\n", attempt);
            continue;
        }
        service.release();

        std::string reminder = find_window("^Quenlith update available$", 20000);
        if (reminder.empty()) {
            std::printf("attempt %d: the check gave up before the key was typed\n", attempt);
            continue;
        }
        shown = true;
        // Where its "Download update" button (accent blue) lies on the screen once it is drawn.
        Rect download{};
        ASSERT_TRUE(wait_until([&] {
            Window_Geometry r = window_geometry(find_window("^Quenlith update available$", 1000));
            download = Rect{r.x + int(440 * scale), r.y + r.height - int(64 * scale), int(176 * scale), int(40 * scale)};
            Capture_Frame shot = screenshot(download, temp.file("update-download-button.png"));
            return shot.width == download.width && frame_rgb(shot, 4, download.height / 2) == 0x2b80ff;
        }, 30000)) << "the reminder was not drawn";
        screenshot(Rect{0, 0, 2560, 1600}, temp.file("update-reminder.png"));
        ASSERT_TRUE(send_delete_window(window));
        Unsaved_Box box = wait_for_unsaved_box(temp.file("update-unsaved-box.png"));
        ASSERT_EQ(box.buttons.size(), 3u) << "the window close during the reminder did not ask about the typed key";
        EXPECT_FALSE(window_exists("^Quenlith update available$")) << "the reminder stayed open";
        // The main window was drawn again over the closed reminder before the box asked: no picture of the
        // "Download update" button (accent blue) is left on the page.
        window_shot("update-unsaved-window.png");
        Capture_Frame former = screenshot(download, temp.file("update-former-button.png"));
        int accent = 0;
        for (int y = 0; y < former.height; y++)
            for (int x = 0; x < former.width; x++) accent += frame_rgb(former, x, y) == 0x2b80ff;
        EXPECT_LT(accent, download.width * download.height / 10) << "the closed reminder is still pictured";
        screenshot(Rect{0, 0, 2560, 1600}, temp.file("update-unsaved-screen.png"));
        ASSERT_TRUE(press_keys_in(box.window, "Escape"));
        ASSERT_TRUE(unsaved_box_gone());
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        EXPECT_TRUE(program.running()) << "Cancel let the program end";

        // Closing again, "Don't save": now the program ends normally.
        ASSERT_TRUE(focus_window(window));
        ASSERT_TRUE(send_delete_window(window));
        box = wait_for_unsaved_box(temp.file("update-unsaved-box-2.png"));
        ASSERT_EQ(box.buttons.size(), 3u);
        click_button(box.buttons[1]);
        ASSERT_TRUE(program.wait_exit(60000)) << "the program did not end after \"Don't save\"";
        EXPECT_EQ(program.exit_code(), 0);
    }
    if (!shown) GTEST_SKIP() << "the machine was too loaded to type a key within the check's 5 s in five runs";
}

// A window of the test's own below the capture region: green, and telling whether a click reached it.
struct Window_Below {
    Display* display = nullptr;
    Window window = 0;

    bool open(Rect where) {
        display = XOpenDisplay(nullptr);
        if (!display) return false;
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = 0x00ff00;
        attributes.event_mask = ButtonPressMask | ExposureMask;
        window = XCreateWindow(display, DefaultRootWindow(display), where.x, where.y, where.width, where.height, 0,
                               CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
        XMapRaised(display, window);
        XSync(display, False);
        return true;
    }
    bool clicked(int timeout_ms) {
        return wait_until([&] {
            while (XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == ButtonPress) return true;
            }
            return false;
        }, timeout_ms);
    }
    ~Window_Below() {
        if (display) XCloseDisplay(display);
    }
};

class Program_Overlay : public ::testing::TestWithParam<bool> {};

// The region (100, 1300, 300 x 30) lies under the test's window and away from the main window; the border
// frames it in both cases.
TEST_P(Program_Overlay, LiesOverTheRegionOnlyWithACompositingManagerAndLetsClicksThrough) {
    bool composited = GetParam();
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Xvfb_Server server(2560, 1600);
    ASSERT_TRUE(server.ok());
    Temp_Dir temp;
    Window_Manager compositor;
    if (composited) {
        ASSERT_TRUE(compositor.start(Manager::No_Manager, temp.file("home"), Compositor::Xcompmgr_Plain))
            << "xcompmgr did not start";
    }
    Window_Below below;
    ASSERT_TRUE(below.open(Rect{50, 1250, 500, 200}));

    std::string data_home = profile_with_settings(
        temp, "{\"version\":18,\"windowBounds\":{\"x\":1200,\"y\":100,\"width\":1280,\"height\":900},"
              "\"activeRegion\":{\"x\":100,\"y\":1300,\"width\":300,\"height\":30}}");
    Program program;
    ASSERT_TRUE(program.start(program_options(data_home, temp.file("stderr.txt"))));
    std::string window = find_main_window();
    ASSERT_FALSE(window.empty());

    const Rect region{100, 1300, 300, 30};
    const Rect around{50, 1250, 500, 200};
    std::string name = composited ? "overlay-composited" : "overlay-plain";
    if (composited) {
        std::string overlay;
        ASSERT_TRUE(wait_until([&] {
            overlay = command_output("xdotool search --onlyvisible --name '^Quenlith overlay$'");
            return !overlay.empty();
        }, 30000)) << "the overlay was not shown";
        Window_Geometry g = window_geometry(overlay.substr(0, overlay.find('\n')));
        EXPECT_EQ(g.x, region.x);
        EXPECT_EQ(g.y, region.y);
        EXPECT_EQ(g.width, region.width);
        EXPECT_EQ(g.height, region.height + 52);
        // The caption sits below a region under 44 px high: its dark backdrop starts near y 40, and the region
        // itself shows the window below.
        Capture_Frame shot;
        ASSERT_TRUE(wait_until([&] {
            shot = screenshot(around, temp.file(name + ".png"));
            int x = region.x - around.x + 20, caption_y = region.y - around.y + 40 + 6;
            return shot.width == around.width && frame_rgb(shot, x, caption_y) != 0x00ff00 &&
                   frame_rgb(shot, x, region.y - around.y + 15) == 0x00ff00;
        }, 30000)) << "no caption below the region";
        int x = region.x - around.x + 20;
        EXPECT_EQ(frame_rgb(shot, x, region.y - around.y + 40 - 6), 0x00ff00u) << "the caption starts at y 40";
    } else {
        // Give the program time to show what it would show, then nothing may lie over the region or where the
        // caption would go below it (the border's 4-px strip under the region aside).
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(command_output("xdotool search --onlyvisible --name '^Quenlith overlay$'"), "");
        Capture_Frame shot = screenshot(around, temp.file(name + ".png"));
        ASSERT_EQ(shot.width, around.width);
        int strip = region.y + region.height - around.y;
        for (int y = region.y - around.y; y < region.y - around.y + region.height + 52; y += 5) {
            if (y >= strip && y < strip + 4) continue;
            for (int x = region.x - around.x; x < region.x - around.x + region.width; x += 5)
                ASSERT_EQ(frame_rgb(shot, x, y), 0x00ff00u) << x << ", " << y;
        }
    }

    // The border marks the region restored from the settings, 4 px outside it, with or without the overlay and
    // before any capture ran.
    Capture_Frame framed;
    auto border_at = [&](int x, int y) { return frame_rgb(framed, x - around.x, y - around.y) == 0x4f90f7u; };
    EXPECT_TRUE(wait_until([&] {
        framed = screenshot(around, temp.file(name + "-border.png"));
        return framed.width == around.width && border_at(region.x - 2, region.y + 15) &&
               border_at(region.x + 150, region.y - 2) && border_at(region.x + region.width + 1, region.y + 15);
    }, 30000)) << "no border around the saved region";
    EXPECT_FALSE(border_at(region.x - 6, region.y + 15)) << "the border is 4 px wide";
    EXPECT_FALSE(border_at(region.x + 1, region.y + 15)) << "the border lies outside the region";

    // A click inside the region reaches the window below it.
    command_output("xdotool mousemove 200 1310 click 1");
    EXPECT_TRUE(below.clicked(10000)) << "the click did not pass through";

    // The main window may have been replaced since it was first found: look it up again when closing.
    ASSERT_TRUE(wait_until([&] { return send_delete_window(find_main_window()); }, 30000));
    ASSERT_TRUE(program.wait_exit(60000));
    std::ifstream errors(temp.file("stderr.txt"));
    std::string error_text((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(WIFEXITED(program.status) && WEXITSTATUS(program.status) == 0) << error_text;
}

INSTANTIATE_TEST_SUITE_P(Compositing, Program_Overlay, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "WithManager" : "WithoutManager"); });

// The program at 100 % with a capture region saved in its profile, over a window of another client that lies
// around the region (where the Escape tests give the keyboard away): the start of the region tests below.
struct Region_Program {
    const Rect region{100, 1300, 300, 30};
    const Rect around{50, 1250, 500, 200};  // the other window
    const Window_Geometry place{1200, 100, 1280, 900};
    Xvfb_Server server{2560, 1600};
    Window_Below other;
    Temp_Dir temp;
    std::string data_home;
    Program program;
    std::string window;
    Capture_Frame shot;  // the last screenshot of `around`

    void start() {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        ASSERT_TRUE(server.ok());
        ASSERT_TRUE(other.open(around));
        data_home = profile_with_settings(
            temp, "{\"version\":18,\"updateRemindersDisabled\":true,"
                  "\"windowBounds\":{\"x\":1200,\"y\":100,\"width\":1280,\"height\":900},"
                  "\"activeRegion\":{\"x\":100,\"y\":1300,\"width\":300,\"height\":30}}");
        ASSERT_TRUE(program.start(program_options(data_home, temp.file("stderr.txt"))));
        window = main_window_of_size(1280, 900, 60000, nullptr);
        ASSERT_FALSE(window.empty());
        ASSERT_TRUE(wait_until([&] { return border_shown("region.png"); }, 30000)) << "no border around the region";
    }
    // Whether the capture border frames the region in a screenshot of `around` (kept as `file`; `shot` holds it):
    // its colour just outside the region's left, top and right edges.
    bool border_shown(const std::string& file) {
        shot = screenshot(around, temp.file(file));
        auto border_at = [&](int x, int y) { return frame_rgb(shot, x - around.x, y - around.y) == 0x4f90f7u; };
        return shot.width == around.width && border_at(region.x - 2, region.y + 15) &&
               border_at(region.x + 150, region.y - 2) && border_at(region.x + region.width + 1, region.y + 15);
    }
    // Closes the main window and returns the settings the program wrote at exit.
    nlohmann::json quit() {
        EXPECT_TRUE(wait_until([&] { return send_delete_window(find_main_window()); }, 30000));
        EXPECT_TRUE(program.wait_exit(60000));
        EXPECT_TRUE(WIFEXITED(program.status) && WEXITSTATUS(program.status) == 0);
        return read_json(data_home + "/Quenlith/settings.json");
    }
};

// Escape pressed while a window of another program has the keyboard clears the capture region: the border around
// it goes, the main window's status line shows it although no event of its own told the window (only the
// system-wide key watch saw the key), and the settings written at exit hold no region.
TEST(Program_Global_Escape, ClearsTheRegionWhileAnotherWindowHasTheKeyboard) {
    Region_Program run;
    ASSERT_NO_FATAL_FAILURE(run.start());

    // The other window takes the keyboard; the main window draws the loss of its focus and comes to rest.
    ASSERT_TRUE(focus_window(std::to_string(run.other.window))) << "the other window never had the keyboard";
    Window_Geometry g = window_geometry(run.window);
    const Rect status{g.x + 232, g.y + 860, 900, 20};
    ASSERT_TRUE(wait_until([&] {
        Capture_Frame first = capture_screen(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return first.width > 0 && same_picture(first, capture_screen(status));
    }, 30000, 100));
    Capture_Frame before = screenshot(status, run.temp.file("escape-status-before.png"));

    press_keys("Escape");
    EXPECT_TRUE(wait_until([&] { return !run.border_shown("escape-cleared.png") && run.shot.width == run.around.width; },
                           30000))
        << "the region stayed after Escape in another window";
    EXPECT_TRUE(wait_for_settled_change(status, before, 30000)) << "the status line still shows its old picture";
    screenshot(status, run.temp.file("escape-status-after.png"));
    screenshot(Rect{0, 0, 2560, 1600}, run.temp.file("escape-cleared-screen.png"));

    nlohmann::json settings = run.quit();
    ASSERT_TRUE(settings.is_object());
    EXPECT_EQ(settings["activeRegion"]["width"], 0) << settings.dump();
}

// Whether another client holds the keyboard grabbed now (the region selection does while it runs).
bool keyboard_grabbed() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    int result = XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (result == GrabSuccess) XUngrabKeyboard(display, CurrentTime);
    XCloseDisplay(display);
    return result == AlreadyGrabbed;
}

// How a running region selection is cancelled: Escape, as its banner says, a close of its window (as a window
// manager sends it), its window destroyed outright by another program (`xdotool windowclose`) while it waits or in
// the middle of a drag whose pointer is moving, or its window unmapped by another program (`xdotool windowunmap`).
enum class Selection_Cancel { Escape, Window_Close, Window_Destroyed, Window_Destroyed_Dragging, Window_Unmapped };

// The region selection's window shown now, or empty.
std::string selection_window() {
    std::string found = command_output("xdotool search --onlyvisible --name '^Select a text region$'");
    return found.substr(0, found.find('\n'));
}

bool selection_shown() { return !selection_window().empty(); }

class Program_Region_Selection : public testing::TestWithParam<Selection_Cancel> {};

// A new region selection cancelled: the main window comes back, the region selected before stays with its
// border, the status line says "Selection cancelled", the program goes on, and the settings written at exit keep
// the region and an interface scale changed afterwards. The system-wide Escape watch saw the key too, and must not
// take it for its own; the selection's window was the only one shown, and its close must not end the program, nor
// may the errors that SDL's requests on a window destroyed under it draw, nor may a wait for a window that is gone
// or hidden hold it. The first click afterwards counts: the one on Settings, and after a drag cut short whose button
// was let go away from the main window, the one on Select region that opens the selection again.
TEST_P(Program_Region_Selection, CancellingANewSelectionKeepsTheOldRegion) {
    Status_Reader status;
    status.start();
    Region_Program run;
    ASSERT_NO_FATAL_FAILURE(run.start());
    const Window_Geometry& g = run.place;
    Rect whole{g.x, g.y, g.width, g.height};
    ASSERT_TRUE(wait_until([&] {
        Capture_Frame shot = capture_screen(whole);
        return shot.width == g.width && frame_rgb(shot, 20, 130) == 0x2b80ff;
    }, 30000)) << "the Reader page was not drawn";

    // The capture toolbar's Select region, held a moment as a hand holds a click: buttons act on the press, and the
    // release must still reach the main window, or the first click after the selection is lost.
    command_output("xdotool mousemove " + std::to_string(g.x + 329) + " " + std::to_string(g.y + 162) +
                   " mousedown 1 sleep 0.4 mouseup 1");
    ASSERT_TRUE(wait_until(selection_shown, 30000)) << "the selection did not start";
    ASSERT_TRUE(wait_until(keyboard_grabbed, 30000)) << "the selection never took the keyboard";
    screenshot(Rect{0, 0, 2560, 1600}, run.temp.file("selecting.png"));
    std::string selection = selection_window();
    switch (GetParam()) {
    case Selection_Cancel::Escape:
        press_keys("Escape");
        break;
    case Selection_Cancel::Window_Close:
        ASSERT_TRUE(send_delete_window(selection));
        break;
    case Selection_Cancel::Window_Destroyed:
        command_output("xdotool windowclose " + selection);
        break;
    case Selection_Cancel::Window_Destroyed_Dragging: {
        // Pressed left of the main window and dragged down and right, the pointer still moving as the window goes;
        // let go below the main window.
        command_output("xdotool mousemove 300 300 mousedown 1");
        std::thread mover([] {
            for (int step = 0; step < 30; step++) command_output("xdotool mousemove_relative 6 5");
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        command_output("xdotool windowclose " + selection);
        mover.join();
        screenshot(Rect{0, 0, 2560, 1600}, run.temp.file("drag-cut-short.png"));
        command_output("xdotool mousemove 700 1200 sleep 0.2 mouseup 1");
        break;
    }
    case Selection_Cancel::Window_Unmapped:
        command_output("xdotool windowunmap " + selection);
        break;
    }
    ASSERT_TRUE(wait_until([] {
        return !command_output("xdotool search --onlyvisible --name '^Quenlith$'").empty() && !selection_shown();
    }, 30000)) << "the main window did not come back";
    if (GetParam() == Selection_Cancel::Window_Destroyed_Dragging) {
        // One click is enough to start the next selection, which Escape then ends as the others.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        click_screen(g.x + 329, g.y + 162);
        ASSERT_TRUE(wait_until(selection_shown, 30000)) << "the first click after the drag did not start a selection";
        ASSERT_TRUE(wait_until(keyboard_grabbed, 30000)) << "the selection never took the keyboard";
        press_keys("Escape");
        ASSERT_TRUE(wait_until([] { return !selection_shown(); }, 30000)) << "the selection did not end";
    }

    // The frames after the cancel, where the global Escape check runs, leave the region.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(run.border_shown("cancelled-region.png")) << "the border went with the cancel";
    Capture_Frame shown = screenshot(whole, run.temp.file("cancelled.png"));
    screenshot(Rect{0, 0, 2560, 1600}, run.temp.file("cancelled-screen.png"));
    if (status.available()) {
        std::string text = status.read(shown);
        EXPECT_TRUE(reads_like(text, "Selection cancelled")) << "read \"" << text << "\"";
    } else {
        std::printf("The OCR worker is not built: the status line was not read back\n");
    }

    ASSERT_TRUE(run.program.running()) << "the program ended with the selection";

    // On the Settings page the interface scale goes up by 10 % (its + button at the window's top right); the
    // window draws at the new scale, and the settings written at exit hold it.
    click_screen(g.x + 100, g.y + 292);
    Capture_Frame settings_page;
    ASSERT_TRUE(wait_until([&] {
        settings_page = capture_screen(whole);
        return settings_page.width == g.width && frame_rgb(settings_page, 20, 130) != 0x2b80ff;
    }, 30000)) << "the Settings page was not shown";
    ASSERT_TRUE(wait_for_settled_change(whole, shown, 30000)) << "the Settings page did not come to rest";
    settings_page = screenshot(whole, run.temp.file("settings.png"));
    click_screen(g.x + 1238, g.y + 41);
    EXPECT_TRUE(wait_for_settled_change(whole, settings_page, 30000)) << "the window did not change with the scale";
    screenshot(whole, run.temp.file("settings-scaled.png"));
    nlohmann::json settings = run.quit();
    ASSERT_TRUE(settings.is_object());
    EXPECT_EQ(settings["activeRegion"]["width"], 300) << settings.dump();
    EXPECT_EQ(settings["uiScalePercent"], 110) << settings.dump();
}

INSTANTIATE_TEST_SUITE_P(Ways, Program_Region_Selection,
                         testing::Values(Selection_Cancel::Escape, Selection_Cancel::Window_Close,
                                         Selection_Cancel::Window_Destroyed,
                                         Selection_Cancel::Window_Destroyed_Dragging,
                                         Selection_Cancel::Window_Unmapped),
                         [](const testing::TestParamInfo<Selection_Cancel>& info) {
                             switch (info.param) {
                             case Selection_Cancel::Escape: return std::string("escape");
                             case Selection_Cancel::Window_Close: return std::string("window_close");
                             case Selection_Cancel::Window_Destroyed: return std::string("window_destroyed");
                             case Selection_Cancel::Window_Destroyed_Dragging:
                                 return std::string("window_destroyed_dragging");
                             case Selection_Cancel::Window_Unmapped: return std::string("window_unmapped");
                             }
                             return std::string();
                         });

TEST(Program_Without_Display, MissingVideoDriverReportsTheFailureAndStillWritesSettings) {
    Temp_Dir temp;
    std::string data_home = temp.file("data");
    Command_Result result = run_command("env -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR SDL_VIDEODRIVER=nonexistent "
                                        "XDG_DATA_HOME=" + shell_word(data_home) + " " +
                                        shell_word(QUENLITH_PROGRAM_PATH) + " </dev/null 2>&1 >/dev/null");
    const std::string& out = result.out;
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(out.starts_with("SDL initialization failed: ")) << out;
    EXPECT_TRUE(out.ends_with("\nQuenlith could not start its desktop interface.\n")) << out;
    EXPECT_TRUE(std::filesystem::is_regular_file(data_home + "/Quenlith/settings.json"));
}

}  // namespace
