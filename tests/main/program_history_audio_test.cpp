// One History sentence re-recorded and saved alone, end to end: the real program under a private X server with
// its ElevenLabs key in a private keyring and the ElevenLabs service faked under its real host name (see
// tests/support/with-fake-services), audio on SDL's dummy driver. A capture with a saved recording (unit
// timings, one unit per word) is seeded into the profile; the test opens it in the History editor, right-clicks
// its first sentence, chooses "Regenerate audio" (one synthesis of that sentence), sees the sentence marked as
// an unsaved audio change, plays the updated sentence and sees its spoken piece highlighted on the mark, then
// chooses "Save updated audio": the capture's saved recording is replaced in the database and the mark goes. Pictures are kept in the test's folder and in $QUENLITH_SCREENSHOT_DIR when set.
//
// Runs only inside with-fake-services and with-keyring (its own CTest entry); elsewhere it is skipped.
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "blended_colour.h"
#include "domain/speech/speech.h"
#include "fake_elevenlabs.h"
#include "fake_https_server.h"
#include "storage/card_audio.h"
#include "storage/storage.h"
#include "temp_dir.h"
#include "ui/page_layouts.h"
#include "ui/toolkit/toolkit.h"
#include "ui/views.h"
#include "ui/vocabulary/vocabulary.h"
#include "whole_program.h"
#include "xvfb.h"

namespace {

constexpr const char* speech_host = "api.elevenlabs.io";
constexpr int64_t captured_at = 1'765'000'060'000;
constexpr const char* text = "Guten Morgen. Wie geht es? Danke gut.";
// One unit per word; the blanks between sentences are units of their own, so every sentence has its own span.
const std::vector<std::string> units = {"Guten ", "Morgen.", " ", "Wie ", "geht ", "es?", " ", "Danke ", "gut."};

// ElevenLabs on 127.0.0.1:443 with the test certificate, speaking like tests/support/fake_elevenlabs.h.
class Fake_ElevenLabs_Service {
public:
    Fake_ElevenLabs_Service(const char* cert, const char* key) : https_(cert, key) {
        httplib::Server& server = https_.server();
        server.Post("/v1/text-to-speech/.*", [this](const httplib::Request& request, httplib::Response& response) {
            nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
            std::string spoken = body.is_object() ? body.value("text", "") : "";
            {
                std::lock_guard lock(mutex_);
                texts_.push_back(spoken);
            }
            // Slow enough speech (300 ms per character) that screenshots find each spoken piece.
            response.set_content(Fake_ElevenLabs::reply_for(spoken, 300), "application/json");
        });
    }
    ~Fake_ElevenLabs_Service() { https_.stop(); }
    bool start() { return https_.start(); }
    std::vector<std::string> texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }

private:
    Fake_Https_Server https_;
    std::mutex mutex_;
    std::vector<std::string> texts_;
};

// 24 kHz 16-bit mono, as the fake speaks, `ms` long.
std::string quiet_wav(int ms) {
    size_t data = size_t(24000) * size_t(ms) / 1000 * 2;
    std::string wav(44 + data, '\0');
    auto put = [&](size_t at, uint32_t value, int bytes) {
        for (int i = 0; i < bytes; i++) wav[at + size_t(i)] = char((value >> (8 * i)) & 0xff);
    };
    wav.replace(0, 4, "RIFF");
    put(4, uint32_t(36 + data), 4);
    wav.replace(8, 8, "WAVEfmt ");
    put(16, 16, 4);
    put(20, 1, 2);
    put(22, 1, 2);
    put(24, 24000, 4);
    put(28, 48000, 4);
    put(32, 2, 2);
    put(34, 16, 2);
    wav.replace(36, 4, "data");
    put(40, uint32_t(data), 4);
    return wav;
}

// The profile: the capture, translated sentence by sentence, with its saved recording.
void seed_profile(const std::string& profile) {
    std::filesystem::create_directories(profile);
    Repository repository;
    ASSERT_EQ(repository_open(&repository, profile + "/quenlith.db"), "");
    nlohmann::json segments = nlohmann::json::array({{{"source", "Guten Morgen."}, {"translation", "Good morning."}},
                                                     {{"source", "Wie geht es?"}, {"translation", "How are you?"}},
                                                     {{"source", "Danke gut."}, {"translation", "Fine, thanks."}}});
    std::string sql =
        "INSERT INTO history(id, source_text, translated_text, sentence_source_text, sentence_segments, "
        "source_language, target_language, captured_at, region_x, region_y, region_width, region_height) VALUES(1, '" +
        std::string(text) + "', 'Good morning. How are you? Fine, thanks.', '" + text + "', '" + segments.dump() +
        "', 'de', 'en', " + std::to_string(captured_at) + ", 0, 0, 640, 480);";
    {
        std::lock_guard lock(repository.lock);
        ASSERT_EQ(execute(&repository, sql), "");
    }
    Speech_Alignment alignment;
    alignment.units = true;
    double at = 0;
    for (const std::string& unit : units) {
        alignment.texts.push_back(unit);
        alignment.starts.push_back(at);
        alignment.ends.push_back(at + 0.2);
        at += 0.2;
    }
    History_Audio_Timing timing{text, ""};
    ASSERT_TRUE(encode_speech_alignment(alignment, &timing.alignment_json));
    Saved_Audio_Source source;
    source.source_text = text;
    source.source_language = "de";
    source.captured_at = captured_at;
    Card_Audio stored;
    ASSERT_EQ(save_pronunciation_audio(&repository, Saved_Audio_Owner::History, 1, quiet_wav(int(units.size()) * 200),
                                       "SKJbjOMrv5FZemHNDPeq", "de-DE", 0, 1000, &source, &timing, nullptr, &stored),
              "");
    free_card_audio(&stored);
    repository_close(&repository);
}

// Where the History list's first row and the editor's result text lie in the 1280 x 900 window, and the theme
// colours of the unsaved-audio marker, measured with the program's own fonts.
struct Places {
    Rect content{};
    Rect result_text{};
    uint32_t marker = 0;  // 0xRRGGBB
    Places() {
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
        auto* views = new UI_View_State();
        bind_view_state(ui, views);
        content = vocabulary_content_rect(ui, 1280, 900);
        result_text = history_page_layout(ui, 1280, 900, 0).result_text;
        uint32_t accent = ui_colour(ui, 20), panel = ui_colour(ui, 4);
        for (int shift = 0; shift < 24; shift += 8) {
            uint32_t channel = (((accent >> shift) & 0xffu) + 2 * ((panel >> shift) & 0xffu)) / 3;
            marker |= channel << (16 - shift);  // red is the low byte of a theme colour
        }
        release_view_state(ui, views);
        clear_text_draw_entries(&cache);
        close_ui_fonts(ui);
        SDL_DestroyRenderer(ui->renderer);
        SDL_DestroySurface(surface);
        delete ui;
        delete views;
    }
};

int count_rgb(const Capture_Frame& frame, Rect area, uint32_t rgb, int tolerance = 0) {
    int count = 0;
    for (int y = area.y; y < area.y + area.height && y < frame.height; y++)
        for (int x = area.x; x < area.x + area.width && x < frame.width; x++) {
            uint32_t seen = frame_rgb(frame, x, y);
            bool near = true;
            for (int shift = 0; shift < 24 && near; shift += 8)
                near = std::abs(int((seen >> shift) & 0xffu) - int((rgb >> shift) & 0xffu)) <= tolerance;
            if (near) count++;
        }
    return count;
}

// The smallest rectangle holding every pixel of colour `rgb` (0xRRGGBB) in the frame; empty when none.
Rect bounds_of(const Capture_Frame& frame, uint32_t rgb) {
    int left = frame.width, top = frame.height, right = -1, bottom = -1;
    for (int y = 0; y < frame.height; y++)
        for (int x = 0; x < frame.width; x++)
            if (frame_rgb(frame, x, y) == rgb) {
                left = std::min(left, x), top = std::min(top, y);
                right = std::max(right, x), bottom = std::max(bottom, y);
            }
    return right < 0 ? Rect{} : Rect{left, top, right - left + 1, bottom - top + 1};
}

}  // namespace

TEST(Program_History_Audio, ARegeneratedSentenceIsMarkedAndSavedAlone) {
    if (!fake_services_ready(speech_host)) GTEST_SKIP() << "needs tests/support/with-fake-services and with-keyring (root)";
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Fake_ElevenLabs_Service fake(fake_tls_cert(), fake_tls_key());
    ASSERT_TRUE(fake.start()) << "127.0.0.1:443 is taken";
    ASSERT_TRUE(store_service_key("elevenlabs-api-key", "test-elevenlabs-key"));
    Xvfb_Server server(1400, 1000);
    ASSERT_TRUE(server.ok());
    Temp_Dir temp;
    std::string data_home = temp.file("data");
    std::string profile = data_home + "/Quenlith";
    seed_profile(profile);
    std::string database = profile + "/quenlith.db";
    std::string first_recording = sqlite_query(database, "SELECT cache_key FROM history_audio WHERE history_id = 1");
    ASSERT_FALSE(first_recording.empty());
    std::ofstream(profile + "/settings.json")
        << nlohmann::json{{"version", 18}, {"updateRemindersDisabled", true}, {"primarySpeechProvider", 1}}.dump();

    Places places;
    Program program;
    Program_Options options;
    options.program = QUENLITH_PROGRAM_PATH;
    options.data_home = data_home;
    options.errors_path = temp.file("stderr.txt");
    options.keep_session_bus = true;
    options.environment = {"https_proxy=", "HTTPS_PROXY=", "http_proxy=", "HTTP_PROXY=", "all_proxy=", "ALL_PROXY="};
    ASSERT_TRUE(program.start(options));
    Window_Geometry g;
    std::string window = main_window_of_size(1280, 900, 60000, &g);
    ASSERT_FALSE(window.empty());
    auto click = [&](int x, int y, int button = 1, int repeat = 1) {
        command_output("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
                       " click --repeat " + std::to_string(repeat) + " --delay 80 " + std::to_string(button));
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    };
    auto shot = [&](const std::string& name) {
        return screenshot(Rect{g.x, g.y, 1280, 900}, temp.file(name + ".png"));
    };
    Rect pane = places.result_text;
    // Drawn once the Reader tab shows its accent colour.
    ASSERT_TRUE(wait_until([&] {
        Capture_Frame frame = shot("start");
        return frame.width == 1280 && frame_rgb(frame, 20, 130) == 0x2b80ff;
    }, 60000));

    // The History page, then the capture opened by a double click on its row.
    click(107, 239);
    click(places.content.x + 200, places.content.y + 196, 1, 2);
    shot("editor-open");

    // The first sentence's row: its translation is the first text in the accent colour below the pane's top (the
    // editor's toolbar rows push the pane down from where the page's layout alone puts it).
    int x = pane.x + 30, y = -1;
    {
        Capture_Frame frame = shot("rows");
        for (int row = pane.y; row < 860 && y < 0; row++)
            for (int column = pane.x + 20; column < pane.x + 180; column++)
                if (frame_rgb(frame, column, row) == 0x2b80ff) {
                    y = row - 26;
                    break;
                }
    }
    ASSERT_GT(y, 0) << "no translation row";
    // The segment menu of the first sentence's first word: eight rows of 40 px (plus 4), placed at the click and
    // kept 8 px inside the window.
    auto open_menu = [&](const std::string& name) {
        click(x, y, 3);
        shot(name);
        return std::min(y, 900 - (8 * 40 + 4) - 8);
    };
    int top = open_menu("menu");
    auto row_center = [&](int menu_top, int row) { return menu_top + 2 + 40 * row + 20; };
    click(x + 60, row_center(top, 2));  // "Regenerate audio"
    shot("regenerating");
    ASSERT_TRUE(wait_until([&] { return fake.texts().size() == 1; }, 30000)) << "no synthesis";
    EXPECT_EQ(fake.texts()[0], "Guten Morgen.");

    // The first sentence is marked; the others are not.
    int marked = 0;
    ASSERT_TRUE(wait_until([&] {
        marked = count_rgb(shot("marked"), Rect{0, 0, 1280, 900}, places.marker);
        return marked > 200;
    }, 30000)) << "no marker: " << marked;

    // "Play updated sentence": the spoken piece of the marked sentence is filled amber (at alpha 120 over the
    // mark) and underlined in light amber, on the mark; it goes when the sentence has been played.
    Rect band = bounds_of(shot("band"), places.marker);
    ASSERT_GT(band.width, 0);
    uint32_t spoken_fill = blended_colour(0xffbf49, 120, places.marker);
    constexpr uint32_t spoken_underline = 0xffd780;
    top = open_menu("menu-play");
    // The pointer leaves the pane right after the click, so that the mark's tooltip does not cover the row.
    command_output("xdotool mousemove --window " + window + " " + std::to_string(x + 60) + " " +
                   std::to_string(row_center(top, 4)) + " click 1 mousemove --window " + window + " 1100 150");
    int filled = 0, underlined = 0;
    EXPECT_TRUE(wait_until([&] {
        Capture_Frame frame = shot("spoken-on-band");
        filled = count_rgb(frame, band, spoken_fill, 3);
        underlined = count_rgb(frame, band, spoken_underline);
        return filled > 20 && underlined > 6;
    }, 15000)) << "no spoken-word highlight on the mark: fill " << filled << ", underline " << underlined;
    EXPECT_TRUE(wait_until([&] {
        Capture_Frame frame = shot("played");
        return count_rgb(frame, band, spoken_fill, 3) == 0 && count_rgb(frame, band, spoken_underline) == 0;
    }, 15000));

    // "Save updated audio" saves only that sentence: a new saved recording, and the mark goes.
    top = open_menu("menu-again");
    click(x + 60, row_center(top, 5));
    ASSERT_TRUE(wait_until([&] {
        std::string key = sqlite_query(database, "SELECT cache_key FROM history_audio WHERE history_id = 1");
        return !key.empty() && key != first_recording;
    }, 30000)) << sqlite_query(database, "SELECT cache_key FROM history_audio");
    EXPECT_TRUE(wait_until([&] { return count_rgb(shot("saved"), Rect{0, 0, 1280, 900}, places.marker) == 0; }, 30000));
    EXPECT_EQ(fake.texts().size(), 1u);

    ASSERT_TRUE(send_delete_window(window));
    ASSERT_TRUE(program.wait_exit(60000));
    EXPECT_EQ(program.exit_code(), 0);
}
