// A scan through the Reader's capture toolbar in the whole program under a private X server, with the real OCR
// worker: Select region hides the main window and freezes the screen; a drag over a window of English text (XTest
// through xdotool) becomes the capture region; "OCR to text" recognizes it and the Reader shows the words;
// "OCR + Translate" translates them (from the translation cache, with a key in a private keyring: no service is
// reached) and "Save as new" stores the capture in History. Runs inside tests/support/with-keyring; skipped
// when the OCR worker or its models are not built.
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "storage/repository.h"
#include "storage/translation_cache.h"
#include "reader_places.h"
#include "temp_dir.h"
#include "text_window.h"
#include "whole_program.h"
#include "xvfb.h"

namespace {

// The main window's place, and where its Reader page draws "OCR + Translate" (window coordinates at 100 %; the other
// buttons used here are in reader_places.h).
constexpr int window_x = 1200, window_y = 100;
constexpr int ocr_and_translate_x = 672;
constexpr int save_as_new_x = 439, save_as_new_y = 44;

constexpr const char* words = "Quiet rivers carry leaves";
constexpr const char* translation = "Stille Flüsse tragen Blätter";

void click_window(int x, int y) { click_screen(window_x + x, window_y + y); }

}  // namespace

TEST(Program_Scan, ARegionSelectedFromTheToolbarIsRecognizedTranslatedAndSavedToHistory) {
    const char* session = std::getenv("QUENLITH_IN_KEYRING_SESSION");
    if (!session || std::string(session) != "1") GTEST_SKIP() << "runs inside tests/support/with-keyring";
    if (!ocr_worker_built(QUENLITH_PROGRAM_PATH)) GTEST_SKIP() << "quenlith-ocr-worker or its models are not built";
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Xvfb_Server server(2560, 1600);
    ASSERT_TRUE(server.ok());
    const Rect text_place{100, 1200, 700, 160};
    Text_Window text;
    ASSERT_TRUE(text.open(text_place));
    text.paint({words});

    // A profile whose translation cache already holds the sentence's German translation, and a translator key in
    // the session's keyring (the key itself is never used: every segment is found in the cache).
    Temp_Dir temp;
    std::string data_home = temp.file("data");
    std::string profile = data_home + "/Quenlith";
    std::filesystem::create_directories(profile);
    std::ofstream(profile + "/settings.json")
        << "{\"version\":18,\"targetLanguage\":\"de\",\"windowBounds\":{\"x\":" << window_x << ",\"y\":" << window_y
        << ",\"width\":1280,\"height\":900}}";
    {
        Repository repository;
        ASSERT_EQ(repository_open(&repository, profile + "/quenlith.db"), "");
        Translation_Cache_Entry entry;
        entry.query = Translation_Cache_Query{words, "auto", "de", Text_Segmentation::Sentence, ""};
        entry.source_language = "en";
        entry.translated_text = translation;
        ASSERT_EQ(put_cached_translations(&repository, std::span(&entry, 1), 1'765'000'000'000), "");
        repository_close(&repository);
    }
    for (const char* name : {"azure-translator-key", "azure-translator-region"})
        ASSERT_TRUE(store_service_key(name, "test-value"));

    std::string out_path = temp.file("stdout.txt"), errors_path = temp.file("stderr.txt");
    Program program;
    ASSERT_TRUE(program.start(Program_Options{.program = QUENLITH_PROGRAM_PATH,
                                              .data_home = data_home,
                                              .errors_path = errors_path,
                                              .output_path = out_path,
                                              .keep_session_bus = true,
                                              .environment = {"QUENLITH_OCR_THREADS=2"},
                                              .ocr_worker = true}));
    Window_Geometry g;
    std::string window = main_window_of_size(1280, 900, 60000, &g);
    ASSERT_FALSE(window.empty()) << g.width << " x " << g.height;
    ASSERT_TRUE(wait_until([&] {
        g = window_geometry(window);
        return g.x == window_x && g.y == window_y;
    }, 30000));
    // Frames drawn: the sidebar's colour shows.
    ASSERT_TRUE(wait_until([&] {
        Capture_Frame shot = screenshot(Rect{window_x, window_y, 1280, 900}, temp.file("scan-start.png"));
        return shot.width == 1280 && frame_rgb(shot, 2, 2) == 0x0d1c31;
    }, 30000));

    // Select region: the main window goes, the frozen screen comes; a drag over the text window is taken.
    click_window(select_region_x, toolbar_y);
    ASSERT_TRUE(wait_until([] {
        return !command_output("xdotool search --onlyvisible --name '^Select a text region$'").empty();
    }, 30000)) << "the selection did not start";
    EXPECT_TRUE(command_output("xdotool search --onlyvisible --name '^Quenlith$'").empty())
        << "the main window stays hidden while the user selects";
    screenshot(Rect{0, 0, 2560, 1600}, temp.file("scan-selecting.png"));
    const Rect dragged{text_place.x + 10, text_place.y + 10, 680, 140};
    run_command("xdotool mousemove " + std::to_string(dragged.x) + " " + std::to_string(dragged.y) +
                " mousedown 1 mousemove " + std::to_string(dragged.x + 300) + " " + std::to_string(dragged.y + 60) +
                " mousemove " + std::to_string(dragged.x + dragged.width) + " " +
                std::to_string(dragged.y + dragged.height) + " mouseup 1");
    ASSERT_TRUE(wait_until([] {
        return !command_output("xdotool search --onlyvisible --name '^Quenlith$'").empty() &&
               command_output("xdotool search --onlyvisible --name '^Select a text region$'").empty();
    }, 30000)) << "the main window did not come back";
    // The border marks the new region at once, 4 px outside it, before anything was captured.
    const Rect framed{dragged.x - 8, dragged.y - 8, dragged.width + 16, dragged.height + 16};
    EXPECT_TRUE(wait_until([&] {
        Capture_Frame shot = screenshot(framed, temp.file("scan-region-border.png"));
        return shot.width == framed.width && frame_rgb(shot, 6, 40) == 0x4f90f7u && frame_rgb(shot, 100, 6) == 0x4f90f7u &&
               frame_rgb(shot, framed.width - 7, 40) == 0x4f90f7u && frame_rgb(shot, 100, framed.height - 7) == 0x4f90f7u;
    }, 30000)) << "no border around the selected region";

    // OCR to text: one timing line, and the Reader's source text shows the words.
    click_window(ocr_to_text_x, toolbar_y);
    ASSERT_TRUE(wait_until([&] { return read_file_bytes(out_path).find("Quenlith OCR ") != std::string::npos; }, 180000))
        << "no recognition";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    screenshot(Rect{window_x, window_y, 1280, 900}, temp.file("scan-recognized.png"));

    // OCR + Translate: recognized again and translated from the cache; then saved as a new History entry.
    click_window(ocr_and_translate_x, toolbar_y);
    ASSERT_TRUE(wait_until([&] { return read_file_bytes(out_path).find("Quenlith scan ") != std::string::npos; }, 180000))
        << "no translation; the program wrote: " << read_file_bytes(out_path);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    screenshot(Rect{window_x, window_y, 1280, 900}, temp.file("scan-translated.png"));
    click_window(save_as_new_x, save_as_new_y);
    std::string database = profile + "/quenlith.db";
    std::string row;
    EXPECT_TRUE(wait_until([&] {
        row = command_output("sqlite3 -separator '|' " + shell_word(database) +
                             " 'SELECT source_text, translated_text, source_language, target_language, region_x, "
                             "region_y, region_width, region_height FROM history'");
        return !row.empty();
    }, 30000)) << "no History row";
    EXPECT_EQ(row, std::string(words) + "|" + translation + "|en|de|" + std::to_string(dragged.x) + "|" +
                       std::to_string(dragged.y) + "|" + std::to_string(dragged.width) + "|" +
                       std::to_string(dragged.height));
    screenshot(Rect{window_x, window_y, 1280, 900}, temp.file("scan-saved.png"));

    ASSERT_TRUE(send_delete_window(window));
    ASSERT_TRUE(program.wait_exit(60000));
    EXPECT_EQ(program.exit_code(), 0);
    EXPECT_EQ(read_file_bytes(errors_path), "");
    std::printf("%s", read_file_bytes(out_path).c_str());
}
