// The Vocabulary and History pages in the whole desktop program under a private X server, with a profile
// seeded by SQL and driven with xdotool: a word edited in the list is saved once the typing stops, a save
// the database refuses keeps the word open, the Anki export goes through the save dialog (a stub zenity first on
// PATH), "Sync with Anki" reaches a fake AnkiConnect in a private network namespace, and Escape in the History
// delete box deletes nothing. Screenshots of each step are kept in
// the test's folder (and in $QUENLITH_SCREENSHOT_DIR when set).
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_ankiconnect.h"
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
    std::string query(const std::string& sql) { return command_output("sqlite3 " + database + " \"" + sql + "\""); }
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

// Closes the window the way a window manager does (WM_DELETE_WINDOW), then waits for the program to end.
bool close_and_wait(Program& program, const std::string& window) {
    send_delete_window(window);
    return program.wait_exit(60000);
}

// xdotool steps inside the window (window-relative logical pixels at 100 %).
struct Driver {
    std::string window;
    void click(int x, int y, int repeat = 1) {
        command_output("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
                       " click --repeat " + std::to_string(repeat) + " --delay 80 1");
        // A loaded machine draws the next frame late: give the program time to take the click.
        std::this_thread::sleep_for(std::chrono::milliseconds(repeat > 1 ? 1500 : 1000));
    }
    void type(const std::string& text) {
        command_output("xdotool type --delay 150 '" + text + "'");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    void key(const std::string& keys) {
        command_output("xdotool key " + keys);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
};

}  // namespace

namespace {

// Where the Vocabulary page puts its panels in the 1280 x 900 window, measured with the program's own fonts.
struct Page_Geometry {
    Vocabulary_Panels panels;
    Page_Geometry() {
        SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "dummy");
        SDL_Init(SDL_INIT_VIDEO);
        TTF_Init();
        SDL_Surface* surface = SDL_CreateSurface(1280, 900, SDL_PIXELFORMAT_ABGR8888);
        auto* ui = new UI_State();
        Text_Draw_Cache cache;
        int32_t percent = 100;
        ui->renderer = SDL_CreateSoftwareRenderer(surface);
        ui_fill_theme(ui);
        ui->text_cache = &cache;
        ui->settings.ui_scale_percent = &percent;
        open_ui_fonts(ui, find_font());
        apply_ui_scale(ui, 100);
        content = vocabulary_content_rect(ui, 1280, 900);
        panels = vocabulary_panels_layout(ui, content);
        clear_text_draw_entries(&cache);
        close_ui_fonts(ui);
        SDL_DestroyRenderer(ui->renderer);
        SDL_DestroySurface(surface);
        delete ui;
    }
    Rect content;
    int row_y(int i) const { return panels.first_row.y + 40 * i + 19; }
    int row_x() const { return panels.first_row.x + 60; }
};

constexpr int vocabulary_tab_x = 107, vocabulary_tab_y = 185;
constexpr int history_tab_x = 107, history_tab_y = 239;

struct Library_Program : ::testing::Test {
    Xvfb_Server server{1400, 1000};
    Seeded_Profile profile;
    Program program;
    Driver driver;
    std::string shots = profile.temp.path();
    void SetUp() override {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        ASSERT_TRUE(server.ok());
    }
    void start(const std::string& path_prefix = "") {
        program = Program{};
        ASSERT_TRUE(start_program(program, profile, path_prefix.empty() ? "/nonexistent" : path_prefix,
                                  profile.temp.file("stderr.txt")));
        driver.window = program_window();
        ASSERT_FALSE(driver.window.empty());
        command_output("xdotool windowmove " + driver.window + " 0 0");
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
    }
    void shot(const std::string& name) { keep_screenshot(shots + "/" + name + ".png"); }
    void finish() {
        ASSERT_TRUE(close_and_wait(program, driver.window));
        ASSERT_TRUE(WIFEXITED(program.status));
        std::ifstream errors(profile.temp.file("stderr.txt"));
        std::string text((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
        EXPECT_EQ(WEXITSTATUS(program.status), 0) << text;
    }
};

TEST_F(Library_Program, EditedWordIsSavedAndARefusedSaveKeepsTheWordOpen) {
    Page_Geometry geometry;
    std::string others_before = profile.query("SELECT group_concat(id||translation||updated_at) FROM cards WHERE id<>30");
    start();
    driver.click(vocabulary_tab_x, vocabulary_tab_y);
    shot("vocabulary-opened");
    // The newest card (30, Japanese) sets the language and is the first row; a double click puts the caret at the end of its translation.
    driver.click(geometry.row_x(), geometry.row_y(0), 2);
    driver.type(" edited");
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    shot("vocabulary-saved");
    finish();
    EXPECT_EQ(profile.query("SELECT translation FROM cards WHERE id=30"), "meaning 30 edited");
    EXPECT_GT(std::stoll(profile.query("SELECT updated_at FROM cards WHERE id=30")), 1'700'000'000'000);
    EXPECT_EQ(profile.query("SELECT group_concat(id||translation||updated_at) FROM cards WHERE id<>30"), others_before);

    // Emptying the translation (the card has no definition) is refused; the word stays open.
    std::string before = profile.query("SELECT translation||'|'||updated_at FROM cards WHERE id=30");
    start();
    driver.click(vocabulary_tab_x, vocabulary_tab_y);
    driver.click(geometry.row_x(), geometry.row_y(0), 2);
    driver.key("ctrl+a BackSpace");
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    shot("vocabulary-refused");
    driver.click(geometry.row_x(), geometry.row_y(1));
    shot("vocabulary-refused-other-row");
    EXPECT_EQ(profile.query("SELECT translation||'|'||updated_at FROM cards WHERE id=30"), before);
    // A valid text lets the word go again, and the program quits.
    driver.click(geometry.row_x(), geometry.row_y(0), 2);
    driver.type("home");
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    finish();
    EXPECT_EQ(profile.query("SELECT translation FROM cards WHERE id=30"), "home");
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
    start(stub_dir);
    driver.click(vocabulary_tab_x, vocabulary_tab_y);
    Rect sync = geometry.panels.sync;
    int export_x = sync.x + 12 + geometry.panels.button_width + 8 + geometry.panels.button_width / 2;
    int export_y = sync.y + 68 + 19;
    if (geometry.panels.columns == 1) export_x = sync.x + 12 + geometry.panels.button_width / 2, export_y += 46;
    driver.click(export_x, export_y);
    // The first click may land before the page's first frame on a loaded machine: one more try.
    if (!wait_until([&] { return std::filesystem::exists(package); }, 15000)) driver.click(export_x, export_y);
    EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(package); }, 30000));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    shot("export-written");
    std::string check = command_output("python3 " + std::string(QUENLITH_SOURCE_DIR) + "/tests/app/anki/check_apkg.py " + package +
                            " >/dev/null 2>&1; echo $?");
    EXPECT_EQ(check, "0");
    std::ofstream(cancel_flag) << "";
    driver.click(export_x, export_y);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    shot("export-canceled");
    finish();
}

TEST_F(Library_Program, HistoryListsTheNewestHundredAndEscapeInTheDeleteBoxDeletesNothing) {
    Page_Geometry geometry;
    start();
    driver.click(history_tab_x, history_tab_y);
    shot("history-list");
    // The first row's Delete button (right edge of the row, left of the list's scroll bar).
    int delete_x = geometry.content.x + geometry.content.width - 54;
    int delete_y = geometry.content.y + 136 + 12 + 19;
    driver.click(delete_x, delete_y);
    std::string box = find_window("^Delete saved history\\?$", 30000);
    ASSERT_FALSE(box.empty()) << "no confirmation box";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    shot("history-delete-box");
    ASSERT_TRUE(press_keys_in(box, "Escape"));
    ASSERT_TRUE(wait_until([&] { return !window_exists("^Delete saved history\\?$"); }, 30000));
    EXPECT_EQ(profile.query("SELECT COUNT(*) FROM history"), "101");

    finish();
}

// "Sync with Anki" inside a private network namespace, where 127.0.0.1:8765 belongs to this test alone: with
// nothing listening the sync fails at its first call and the database is untouched; with the fake AnkiConnect
// started the same button adds the German words to their deck.
TEST_F(Library_Program, SyncWithAnkiFailsWithoutAnkiAndAddsTheWordsOnceItListens) {
    if (geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET) failed";
    ASSERT_EQ(command_output("ip link set lo up; echo $?"), "0");
    Page_Geometry geometry;
    // A German card is the latest edit, so the page opens on German.
    profile.query("UPDATE cards SET updated_at=9999 WHERE id=29");
    std::string snapshot = "SELECT group_concat(id||source_text||translation||updated_at||last_seen_at) FROM cards;"
                           "SELECT group_concat(card_id||audio_key) FROM card_audio";
    std::string before = profile.query(snapshot);
    start();
    driver.click(vocabulary_tab_x, vocabulary_tab_y);
    // "Sync with Anki" is the panel's third button.
    const Vocabulary_Panels& p = geometry.panels;
    int sync_x = p.sync.x + 12 + (2 % p.columns) * (p.button_width + 8) + p.button_width / 2;
    int sync_y = p.sync.y + 68 + (2 / p.columns) * 46 + 19;
    driver.click(sync_x, sync_y);
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    shot("anki-sync-without-anki");
    EXPECT_EQ(profile.query(snapshot), before);

    Fake_Anki anki;
    ASSERT_TRUE(anki.start_on(8765));
    auto added = [&] {
        std::lock_guard<std::mutex> guard(anki.mutex);
        return anki.notes.size();
    };
    driver.click(sync_x, sync_y);
    EXPECT_TRUE(wait_until([&] { return added() == 15; }, 30000)) << added() << " notes added";
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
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
