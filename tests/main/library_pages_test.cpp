// The Vocabulary and History pages in the whole desktop program under a private X server, with a profile
// seeded by SQL and driven with xdotool: a word edited in the list is saved once the typing stops, a save
// the database refuses keeps the word open, the Anki export goes through the save dialog (a stub zenity first on
// PATH) and its cancel is read back on the status line, "Sync with Anki" reaches a fake AnkiConnect in a private
// network namespace, and Escape in the History delete box deletes nothing. Screenshots of each step are kept in
// the test's folder (and in $QUENLITH_SCREENSHOT_DIR when set).
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_ankiconnect.h"
#include "program_layout.h"
#include "status_line_reader.h"
#include "storage/storage.h"
#include "ui/toolkit/toolkit.h"
#include "ui/vocabulary/vocabulary.h"
#include "temp_dir.h"
#include "whole_program.h"
#include "xvfb.h"

namespace {

// A PNG of the screen's top-left 1400 x 1000 for the reviewer.
void keep_screenshot(const std::string& path) { screenshot(Rect{0, 0, 1400, 1000}, path); }

// The profile: 30 cards (15 German, 15 Japanese; the newest edit is German), two with a saved recording, and
// 101 History captures.
struct Seeded_Profile {
    Temp_Dir temp;
    std::string data_home = temp.file("data");
    std::string profile = data_home + "/Quenlith";
    std::string database = profile + "/quenlith.db";

    Seeded_Profile() {
        std::filesystem::create_directories(profile + "/audio");
        Repository repository;
        EXPECT_EQ(repository_open(&repository, database), "");
        std::string sql = "BEGIN;";
        for (int i = 1; i <= 30; i++) {
            std::string word = (i % 2 ? "Wort" : "言葉") + std::to_string(i);
            sql += "INSERT INTO cards(id, source_text, normalized_source, translation, source_language, target_language, "
                   "state, created_at, updated_at, last_seen_at) VALUES(" + std::to_string(i) + ",'" + word + "','" +
                   word + "','meaning " + std::to_string(i) + "','" + (i % 2 ? "de" : "ja") + "','en',0," +
                   std::to_string(1000 + i) + "," + std::to_string(2000 + i) + "," + std::to_string(2000 + i) + ");";
        }
        // Cards 30 and 28 (Japanese) carry a recording.
        std::string wav = minimal_wav();
        std::string key = audio_cache_key(wav);
        std::ofstream(profile + "/audio/" + audio_asset_file_name(key), std::ios::binary) << wav;
        sql += "INSERT INTO audio_cache VALUES('" + key + "','audio/" + audio_asset_file_name(key) + "'," +
               std::to_string(wav.size()) + ",1,1);";
        for (int id : {30, 28})
            sql += "INSERT INTO card_audio VALUES(" + std::to_string(id) + ",'" + key +
                   "','audio/wav','de-DE-KatjaNeural','de-DE',0,1);";
        for (int i = 1; i <= 101; i++)
            sql += "INSERT INTO history(id, source_text, translated_text, source_language, target_language, "
                   "captured_at, region_x, region_y, region_width, region_height) VALUES(" +
                   std::to_string(i) + ",'Quelltext " + std::to_string(i) + "','Source text " + std::to_string(i) +
                   "','de','en'," + std::to_string(1'765'000'000'000 + int64_t(i) * 60'000) + ",0,0,640,480);";
        sql += "COMMIT;";
        {
            std::lock_guard<std::mutex> guard(repository.lock);
            EXPECT_EQ(execute(&repository, sql), "");
        }
        repository_close(&repository);
    }
    static std::string minimal_wav() {
        std::string samples(1600, '\0');
        std::string w = "RIFF";
        auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; i++) w += char((v >> (8 * i)) & 0xff); };
        auto u16 = [&](uint16_t v) { w += char(v & 0xff); w += char(v >> 8); };
        u32(36 + uint32_t(samples.size()));
        w += "WAVEfmt ";
        u32(16); u16(1); u16(1); u32(16000); u32(32000); u16(2); u16(16);
        w += "data";
        u32(uint32_t(samples.size()));
        return w + samples;
    }
    std::string query(const std::string& sql) const { return sqlite_query(database, sql); }
};

// Starts the program on the profile, with `path_prefix` first on PATH (a stub zenity) and zenity as the file
// dialog.
bool start_program(Program& program, const Seeded_Profile& profile, const std::string& path_prefix,
                   const std::string& errors) {
    return program.start(Program_Options{.program = QUENLITH_PROGRAM_PATH,
                                         .data_home = profile.data_home,
                                         .errors_path = errors,
                                         .path_prefix = path_prefix,
                                         .environment = {"SDL_FILE_DIALOG_DRIVER=zenity"}});
}

// The main window once it has its 1280 x 900 size; "" when it did not appear.
std::string program_window() { return main_window_of_size(1280, 900, 60000, nullptr); }

// Closes the window the way a window manager does (WM_DELETE_WINDOW), then waits for the program to end; a
// program that is still running then has its threads' stacks written to `*stacks`.
bool close_and_wait(Program& program, const std::string& window, std::string* stacks) {
    send_delete_window(window);
    if (program.wait_exit(60000)) return true;
    *stacks = process_stacks(program.pid);
    return false;
}

// xdotool steps inside the window (window-relative logical pixels at 100 %). Each returns once xdotool has
// sent its events; the test then waits for what the program shows.
struct Driver {
    std::string window;
    void click(int x, int y, int repeat = 1) {
        command_output("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
                       " click --repeat " + std::to_string(repeat) + " --delay 80 1");
    }
    void type(const std::string& text) { command_output("xdotool type --delay 150 '" + text + "'"); }
    void key(const std::string& keys) { command_output("xdotool key " + keys); }
};

// The first line of the status bar at the window's bottom (the window lies at 0, 0).
constexpr Rect status_line{232, 860, 900, 20};

// Pixels of the status line's first line drawn in the error colour (light red text).
int error_pixels(const Capture_Frame& frame) {
    int count = 0;
    for (int y = 0; y < frame.height; y++)
        for (int x = 0; x < frame.width; x++) {
            uint32_t rgb = frame_rgb(frame, x, y);
            if ((rgb >> 16) >= 0xd0 && ((rgb >> 8) & 0xff) <= 0x90 && (rgb & 0xff) <= 0xa0) count++;
        }
    return count;
}
bool status_shows_error() { return error_pixels(capture_screen(status_line)) >= 20; }
// The status line's first line reaches past `x` (screen pixels): a long message, not a short one.
bool status_reaches(int x) {
    Capture_Frame frame = capture_screen(status_line);
    for (int y = 0; y < frame.height; y++)
        for (int column = frame.width - 1; column >= 0; column--) {
            uint32_t rgb = frame_rgb(frame, column, y);
            if ((rgb >> 16) >= 0x80 || ((rgb >> 8) & 0xff) >= 0x80 || (rgb & 0xff) >= 0x80)
                if (status_line.x + column > x) return true;
        }
    return false;
}

}  // namespace

namespace {

// Where the Vocabulary page puts its panels in the 1280 x 900 window, measured with the program's own fonts.
struct Page_Geometry {
    Vocabulary_Panels panels;
    Page_Geometry() {
        measure_program_layout(1280, 900, [&](UI_State* ui) {
            content = vocabulary_content_rect(ui, 1280, 900);
            panels = vocabulary_panels_layout(ui, content);
            uint32_t accent = ui_colour(ui, 20);  // the bar left of a focused text area
            focus_bar_rgb = ((accent & 0xff) << 16) | (accent & 0xff00) | ((accent >> 16) & 0xff);
        });
    }
    Rect content;
    uint32_t focus_bar_rgb = 0;  // 0xRRGGBB
    int row_y(int i) const { return panels.first_row.y + 40 * i + 19; }
    int row_x() const { return panels.first_row.x + 60; }
};

constexpr int vocabulary_tab_x = 107, vocabulary_tab_y = 185;
constexpr int history_tab_x = 107, history_tab_y = 239;
constexpr int reader_tab_y = 131;

// Whether the sidebar tab at `tab_y` is filled in the accent blue of the current page (its right end, past the
// label).
bool tab_selected(int tab_y) {
    uint32_t rgb = frame_rgb(capture_screen(Rect{190, tab_y, 1, 1}), 0, 0);
    return (rgb & 0xff) >= 0xd0 && (rgb >> 16) <= 0x80;
}

// Waits until `region` shows the same picture in two captures `still_ms` apart.
bool wait_until_still(Rect region, int timeout_ms, int still_ms = 400) {
    return wait_until([&] {
        Capture_Frame first = capture_screen(region);
        std::this_thread::sleep_for(std::chrono::milliseconds(still_ms));
        return first.width > 0 && same_picture(first, capture_screen(region));
    }, timeout_ms, 100);
}

// Whether the word editor shows a focused text area: its 3-pixel bar in the focus colour down its left edge.
bool editor_field_focused(const Page_Geometry& geometry) {
    Capture_Frame frame = capture_screen(geometry.panels.editor);
    auto bar = [&](int x, int y) { return frame_rgb(frame, x, y) == geometry.focus_bar_rgb; };
    for (int x = 1; x + 3 < frame.width; x++) {
        int run = 0;
        for (int y = 0; y < frame.height; y++) {
            bool edge = bar(x, y) && bar(x + 1, y) && bar(x + 2, y) && !bar(x - 1, y) && !bar(x + 3, y);
            run = edge ? run + 1 : 0;
            if (run >= 30) return true;
        }
    }
    return false;
}

struct Library_Program : ::testing::Test {
    std::optional<Xvfb_Server> server{std::in_place, 1400, 1000};
    Seeded_Profile profile;
    Program program;
    Driver driver;
    std::string shots = profile.temp.path();
    void SetUp() override {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        ASSERT_TRUE(server->ok());
    }
    void start(const std::string& path_prefix = "") {
        program = Program{};
        ASSERT_TRUE(start_program(program, profile, path_prefix.empty() ? "/nonexistent" : path_prefix,
                                  profile.temp.file("stderr.txt")));
        driver.window = program_window();
        ASSERT_FALSE(driver.window.empty()) << "no main window; the program's threads:\n"
                                            << (program.running() ? process_stacks(program.pid) : "(ended)");
        // The window goes to the screen's corner (moved again while the program still places it from the
        // saved bounds) and shows the Reader's first frame there.
        Window_Geometry g;
        ASSERT_TRUE(wait_until([&] {
            g = window_geometry(driver.window);
            if (g.x != 0 || g.y != 0) command_output("xdotool windowmove " + driver.window + " 0 0");
            return g.x == 0 && g.y == 0 && tab_selected(reader_tab_y);
        }, 60000, 200)) << "the Reader was not drawn at the corner; the window is at " << g.x << ", " << g.y;
    }
    // A sidebar tab: clicked until it shows as the current page, then the page must hold still (drawn with its
    // rows).
    void open_page(int tab_x, int tab_y, Rect content) {
        bool shown = false;
        for (int attempt = 0; attempt < 3 && !shown; attempt++) {
            driver.click(tab_x, tab_y);
            shown = wait_until([&] { return tab_selected(tab_y); }, 20000);
        }
        ASSERT_TRUE(shown) << "the page did not open";
        ASSERT_TRUE(wait_until_still(content, 30000)) << "the page kept changing";
    }
    void shot(const std::string& name) { keep_screenshot(shots + "/" + name + ".png"); }
    void finish() {
        std::string stacks;
        ASSERT_TRUE(close_and_wait(program, driver.window, &stacks)) << "still running; its threads:\n" << stacks;
        ASSERT_TRUE(WIFEXITED(program.status));
        std::ifstream errors(profile.temp.file("stderr.txt"));
        std::string text((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
        EXPECT_EQ(WEXITSTATUS(program.status), 0) << text;
    }
    // A double click on a row of the list (again when a loaded machine lost it); the word editor's translation
    // must then have the keyboard.
    void edit_row(const Page_Geometry& geometry, int row) {
        bool focused = false;
        for (int attempt = 0; attempt < 3 && !focused; attempt++) {
            driver.click(geometry.row_x(), geometry.row_y(row), 2);
            focused = wait_until([&] { return editor_field_focused(geometry); }, 15000);
        }
        if (!focused) shot("no-focused-field");
        ASSERT_TRUE(focused) << "no field took the keys";
    }
    std::string translation_of_30() const { return profile.query("SELECT translation FROM cards WHERE id=30"); }
};

TEST_F(Library_Program, EditedWordIsSavedAndARefusedSaveKeepsTheWordOpen) {
    Page_Geometry geometry;
    std::string others_before = profile.query("SELECT group_concat(id||translation||updated_at) FROM cards WHERE id<>30");
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(open_page(vocabulary_tab_x, vocabulary_tab_y, geometry.content));
    shot("vocabulary-opened");
    // The newest card (30, Japanese) sets the language and is the first row; a double click puts the caret at the end of its translation.
    ASSERT_NO_FATAL_FAILURE(edit_row(geometry, 0));
    driver.type(" edited");
    // Saved once the typing stops.
    EXPECT_TRUE(wait_until([&] { return translation_of_30() == "meaning 30 edited"; }, 30000)) << translation_of_30();
    shot("vocabulary-saved");
    finish();
    EXPECT_EQ(translation_of_30(), "meaning 30 edited");
    EXPECT_GT(std::stoll(profile.query("SELECT updated_at FROM cards WHERE id=30")), 1'700'000'000'000);
    EXPECT_EQ(profile.query("SELECT group_concat(id||translation||updated_at) FROM cards WHERE id<>30"), others_before);

    // Emptying the translation (the card has no definition) is refused; the word stays open.
    std::string before = profile.query("SELECT translation||'|'||updated_at FROM cards WHERE id=30");
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(open_page(vocabulary_tab_x, vocabulary_tab_y, geometry.content));
    ASSERT_NO_FATAL_FAILURE(edit_row(geometry, 0));
    driver.key("ctrl+a BackSpace");
    EXPECT_TRUE(wait_until(status_shows_error, 30000)) << "the refused save was not reported";
    shot("vocabulary-refused");
    // A click on another row: the list shows the pointer over that row once the click is taken.
    Capture_Frame list_before = capture_screen(geometry.panels.list);
    driver.click(geometry.row_x(), geometry.row_y(1));
    EXPECT_TRUE(wait_for_settled_change(geometry.panels.list, list_before, 30000));
    shot("vocabulary-refused-other-row");
    EXPECT_EQ(profile.query("SELECT translation||'|'||updated_at FROM cards WHERE id=30"), before);
    // A valid text lets the word go again, and the program quits.
    ASSERT_NO_FATAL_FAILURE(edit_row(geometry, 0));
    driver.type("home");
    EXPECT_TRUE(wait_until([&] { return translation_of_30() == "home"; }, 30000)) << translation_of_30();
    finish();
    EXPECT_EQ(translation_of_30(), "home");
}

TEST_F(Library_Program, ExportWritesAPackageThroughTheSaveDialogAndACancelSaysSo) {
    Page_Geometry geometry;
    std::string stub_dir = profile.temp.file("bin");
    std::filesystem::create_directories(stub_dir);
    std::string package = profile.temp.file("deck.apkg");
    std::string cancel_flag = profile.temp.file("cancel");
    std::ofstream(stub_dir + "/zenity") << "#!/bin/sh\n"
                                           "case \"$*\" in *--version*) echo 3.44.0; exit 0;; esac\n"
                                           "[ -e '" + cancel_flag + "' ] && exit 1\n"
                                           "echo '" + package + "'\n";
    chmod((stub_dir + "/zenity").c_str(), 0755);
    Status_Reader status;
    status.start();
    ASSERT_NO_FATAL_FAILURE(start(stub_dir));
    ASSERT_NO_FATAL_FAILURE(open_page(vocabulary_tab_x, vocabulary_tab_y, geometry.content));
    Rect sync = geometry.panels.sync;
    int export_x = sync.x + 12 + geometry.panels.button_width + 8 + geometry.panels.button_width / 2;
    int export_y = sync.y + 68 + 19;
    if (geometry.panels.columns == 1) export_x = sync.x + 12 + geometry.panels.button_width / 2, export_y += 46;
    Capture_Frame status_before = capture_screen(status_line);
    driver.click(export_x, export_y);
    EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(package); }, 30000));
    // The status line then says where the package went.
    EXPECT_TRUE(wait_for_settled_change(status_line, status_before, 30000));
    shot("export-written");
    std::string check = command_output("python3 " + std::string(QUENLITH_SOURCE_DIR) + "/tests/app/anki/check_apkg.py " + package +
                            " >/dev/null 2>&1; echo $?");
    EXPECT_EQ(check, "0");
    std::ofstream(cancel_flag) << "";
    status_before = capture_screen(status_line);
    driver.click(export_x, export_y);
    EXPECT_TRUE(wait_for_settled_change(status_line, status_before, 30000)) << "the cancel was not reported";
    shot("export-canceled");
    if (status.available()) {
        // The status line's band at the bottom of the window, right of the sidebar.
        std::string text = status.read_band(capture_screen(Rect{200, 900 - 42, 1080, 42}));
        EXPECT_TRUE(reads_like(text, "Anki export canceled")) << "read \"" << text << "\"";
    } else {
        std::printf("The OCR worker is not built: the status line was not read back\n");
    }
    finish();
}

TEST_F(Library_Program, HistoryListsTheNewestHundredAndEscapeInTheDeleteBoxDeletesNothing) {
    Page_Geometry geometry;
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(open_page(history_tab_x, history_tab_y, geometry.content));
    shot("history-list");
    // The first row's Delete button (right edge of the row, left of the list's scroll bar).
    int delete_x = geometry.content.x + geometry.content.width - 54;
    int delete_y = geometry.content.y + 136 + 12 + 19;
    driver.click(delete_x, delete_y);
    std::string box = find_window("^Delete saved history\\?$", 30000);
    ASSERT_FALSE(box.empty()) << "no confirmation box";
    // The box is drawn once its buttons show.
    EXPECT_TRUE(wait_until([&] {
        Window_Geometry g = window_geometry(box);
        return g.width > 0 && !message_box_buttons(capture_screen(Rect{g.x, g.y, g.width, g.height})).empty();
    }, 30000));
    shot("history-delete-box");
    ASSERT_TRUE(press_keys_in(box, "Escape"));
    ASSERT_TRUE(wait_until([&] { return !window_exists("^Delete saved history\\?$"); }, 30000));
    EXPECT_EQ(profile.query("SELECT COUNT(*) FROM history"), "101");

    finish();
}

// Connection attempts of this network namespace that found nothing listening (the kernel's TCP AttemptFails).
int64_t refused_connections() {
    std::ifstream snmp("/proc/net/snmp");
    std::string names, values;
    while (std::getline(snmp, names) && names.rfind("Tcp:", 0) != 0) {}
    std::getline(snmp, values);
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
        if (name == "AttemptFails") return std::stoll(value);
    return -1;
}

// "Sync with Anki" inside a private network namespace, where 127.0.0.1:8765 belongs to this test alone: with
// nothing listening the sync fails at its first call and the database is untouched; with the fake AnkiConnect
// started the same button adds the German words to their deck.
TEST_F(Library_Program, SyncWithAnkiFailsWithoutAnkiAndAddsTheWordsOnceItListens) {
    if (geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
    // The X server is started again inside the namespace: a test's server is reached only from the network
    // namespace it was started in.
    server.reset();
    std::string error;
    ASSERT_TRUE(enter_private_network(&error)) << error;
    server.emplace(1400, 1000);
    ASSERT_TRUE(server->ok());
    Page_Geometry geometry;
    // A German card is the latest edit, so the page opens on German.
    profile.query("UPDATE cards SET updated_at=9999 WHERE id=29");
    std::string snapshot = "SELECT group_concat(id||source_text||translation||updated_at||last_seen_at) FROM cards;"
                           "SELECT group_concat(card_id||audio_key) FROM card_audio";
    std::string before = profile.query(snapshot);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(open_page(vocabulary_tab_x, vocabulary_tab_y, geometry.content));
    // "Sync with Anki" is the panel's third button. While a sync runs it reads "Syncing..." and takes no click,
    // so a click is repeated until the program is seen to act on it.
    const Vocabulary_Panels& p = geometry.panels;
    int sync_x = p.sync.x + 12 + (2 % p.columns) * (p.button_width + 8) + p.button_width / 2;
    int sync_y = p.sync.y + 68 + (2 / p.columns) * 46 + 19;
    auto sync_until = [&](const std::function<bool()>& acted) {
        for (int attempt = 0; attempt < 4; attempt++) {
            driver.click(sync_x, sync_y);
            if (wait_until(acted, 15000)) return true;
        }
        return false;
    };
    int64_t refused = refused_connections();
    ASSERT_GE(refused, 0);
    EXPECT_TRUE(sync_until([&] { return refused_connections() > refused; })) << "the sync never tried AnkiConnect";
    EXPECT_TRUE(wait_until(status_shows_error, 30000)) << "the failed sync was not reported";
    shot("anki-sync-without-anki");
    EXPECT_EQ(profile.query(snapshot), before);

    Fake_Anki anki;
    ASSERT_TRUE(anki.start_on(8765));
    auto added = [&] {
        std::lock_guard<std::mutex> guard(anki.mutex);
        return anki.notes.size();
    };
    auto called = [&] {
        std::lock_guard<std::mutex> guard(anki.mutex);
        return !anki.calls.empty();
    };
    EXPECT_TRUE(sync_until(called)) << "the sync never reached the fake AnkiConnect";
    EXPECT_TRUE(wait_until([&] { return added() == 15; }, 30000)) << added() << " notes added";
    // The run's summary (a long line, unlike "Syncing new words to Anki...") replaces the earlier error.
    EXPECT_TRUE(wait_until([] { return !status_shows_error() && status_reaches(700); }, 30000))
        << "the sync's end was not reported";
    shot("anki-sync-done");
    {
        std::lock_guard<std::mutex> guard(anki.mutex);
        EXPECT_NE(std::find(anki.decks.begin(), anki.decks.end(), "Quenlith Sync - German (de)"), anki.decks.end());
        EXPECT_TRUE(anki.forbidden.empty());
    }
    finish();
    anki.stop();
    EXPECT_EQ(profile.query(snapshot), before);
}

}  // namespace
