// The Reader's views on a History entry, end to end: the real program under a private X server with its keys in a
// private keyring, and fakes of Azure Translator (dictionary), OpenAI (a streamed translation that waits after its
// first segment until the test lets it go) and ElevenLabs (speech) under their real host names (see
// tests/support/with-fake-services). Audio goes to SDL's disk driver, so that what the program plays can be read
// back. The test opens an untranslated capture in the History editor and, as a user would:
//   - chooses Translate: the streamed preview shows in the editor's pane while the stream waits, the final text
//     after it;
//   - double-clicks a word: the popup is filled with the fake dictionary's answer; Refresh asks again;
//   - plays the word: the speaker's audio reaches the audio device;
//   - Edit, switches "Save pronunciation audio" off, Cancel (restores it), Save: the card holds the fake's first
//     meaning and a recording.
// At 100 % and 150 %; screenshots of each step are kept in the test's folder (and in $QUENLITH_SCREENSHOT_DIR).
//
// Runs only inside with-fake-services and with-keyring (its own CTest entry); elsewhere it is skipped.
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_elevenlabs.h"
#include "fake_https_server.h"
#include "program_layout.h"
#include "storage/storage.h"
#include "temp_dir.h"
#include "ui/history/history_editor.h"
#include "ui/page_layouts.h"
#include "ui/reader/translation_options.h"
#include "ui/views.h"
#include "ui/vocabulary/vocabulary.h"
#include "whole_program.h"
#include "xvfb.h"

using json = nlohmann::json;

namespace {

constexpr const char* hosts = "api.cognitive.microsofttranslator.com";
constexpr int64_t captured_at = 1'765'000'060'000;
constexpr const char* source_text = "Hund und Katze schlafen. Der Garten ist still.";

// The three services on 127.0.0.1:443. The translation streams its first segment, then waits until released.
class Fake_Services {
public:
    Fake_Services(const char* cert, const char* key) : https_(cert, key) {
        httplib::Server& server = https_.server();
        server.Post("/dictionary/lookup", [this](const httplib::Request& request, httplib::Response& response) {
            count("/dictionary/lookup");
            json texts = json::parse(request.body, nullptr, false);
            std::string word = texts.is_array() && !texts.empty() ? texts[0].value("text", "") : "";
            json meaning = {{"normalizedTarget", "dog"}, {"displayTarget", "dog"}, {"posTag", "NOUN"},
                            {"confidence", 0.9}, {"prefixWord", ""}, {"backTranslations", json::array()}};
            json reply = json::array({{{"normalizedSource", word}, {"displaySource", word},
                                       {"translations", json::array({meaning})}}});
            response.set_content(reply.dump(), "application/json");
        });
        server.Post("/v1/responses", [this](const httplib::Request& request, httplib::Response& response) {
            count("/v1/responses");
            stream_translation(json::parse(request.body, nullptr, false), response);
        });
        server.Post("/v1/text-to-speech/.*", [this](const httplib::Request& request, httplib::Response& response) {
            count("speech");
            json body = json::parse(request.body, nullptr, false);
            response.set_content(Fake_ElevenLabs::reply_for(body.is_object() ? body.value("text", "") : ""),
                                 "application/json");
        });
    }
    ~Fake_Services() {
        release();
        https_.stop();
    }
    bool start() { return https_.start(); }
    size_t seen(const std::string& what) {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const std::string& path : paths_) n += path == what;
        return n;
    }
    bool waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        hold_ = false;
        changed_.notify_all();
    }

private:
    void count(const std::string& what) {
        std::lock_guard lock(mutex_);
        paths_.push_back(what);
    }
    static std::string event(const json& value) { return "data: " + value.dump() + "\n\n"; }

    // The strict translation answer as the Responses API streams it: the first delta ends with the first segment.
    void stream_translation(const json& body, httplib::Response& response) {
        json input = json::parse(body.is_object() ? body.value("input", "") : "", nullptr, false);
        json segments = input.is_object() ? input.value("segments", json::array()) : json::array();
        std::vector<std::string> parts;
        for (size_t i = 0; i < segments.size(); i++)
            parts.push_back(json{{"id", i}, {"text", "[en] " + segments[i].value("text", "")}, {"source_language", "de"}}
                                .dump());
        std::string first = "{\"translations\":[" + (parts.empty() ? std::string() : parts[0]);
        std::string rest;
        for (size_t i = 1; i < parts.size(); i++) rest += "," + parts[i];
        rest += "]}";
        std::string full = first + rest;
        response.set_chunked_content_provider("text/event-stream", [this, first, rest, full](size_t, httplib::DataSink& sink) {
            std::string head = event({{"type", "response.output_item.added"}, {"output_index", 1},
                                      {"item", {{"id", "msg_1"}, {"type", "message"}, {"phase", "final_answer"}}}}) +
                               event({{"type", "response.output_text.delta"}, {"item_id", "msg_1"}, {"output_index", 1},
                                      {"content_index", 0}, {"delta", first + ","}});
            sink.write(head.data(), head.size());
            {
                std::unique_lock lock(mutex_);
                waiting_ = hold_;
                changed_.wait_for(lock, std::chrono::seconds(30), [this] { return !hold_; });
                waiting_ = false;
            }
            json message = {{"id", "msg_1"}, {"type", "message"}, {"phase", "final_answer"},
                            {"content", json::array({{{"type", "output_text"}, {"text", full}}})}};
            std::string tail = event({{"type", "response.output_text.delta"}, {"item_id", "msg_1"}, {"output_index", 1},
                                      {"content_index", 0}, {"delta", rest.substr(1)}}) +
                               event({{"type", "response.completed"},
                                      {"response", {{"id", "resp_1"}, {"status", "completed"},
                                                    {"output", json::array({{{"id", "rs_1"}, {"type", "reasoning"}},
                                                                            message})}}}});
            sink.write(tail.data(), tail.size());
            sink.done();
            return true;
        });
    }

    Fake_Https_Server https_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> paths_;
    bool hold_ = true;
    bool waiting_ = false;
};

// One untranslated German capture.
void seed_profile(const std::string& profile) {
    std::filesystem::create_directories(profile);
    Repository repository;
    ASSERT_EQ(repository_open(&repository, profile + "/quenlith.db"), "");
    std::string sql = "INSERT INTO history(id, source_text, translated_text, source_language, target_language, "
                      "captured_at, region_x, region_y, region_width, region_height) VALUES(1, '" +
                      std::string(source_text) + "', '', 'de', 'en', " + std::to_string(captured_at) + ", 0, 0, 640, 480);";
    {
        std::lock_guard lock(repository.lock);
        ASSERT_EQ(execute(&repository, sql), "");
    }
    repository_close(&repository);
}

// Where the History list's first row, the editor's Translate button and result pane lie in the 1280 x 900
// window (logical pixels), and the popup's theme colours, measured with the program's own fonts.
struct Places {
    Rect list{};
    Rect translate{};
    Rect pane{};
    Rect save{};  // the editor's Save
    uint32_t popup_fill = 0, popup_edge = 0, text = 0;  // 0xRRGGBB
    Places() {
        measure_program_layout(1280, 900, [&](UI_State* ui) {
            auto* views = new UI_View_State();
            bind_view_state(ui, views);
            list = vocabulary_content_rect(ui, 1280, 900);
            History_Toolbar toolbar = history_toolbar_layout(1280, ui);
            save = toolbar.save;
            views->header.history_editor_items = toolbar.items;
            History_Page_Layout layout = history_page_layout(ui, 1280, 900, 0);
            Translation_Options_Layout options;
            options.panel = layout.options[0];
            options.segmentation_group = layout.options[1];
            options.layout_group = layout.options[2];
            translation_options_layout(ui, &options);
            translate = options.action;
            pane = layout.result_text;
            popup_fill = rgb(ui_colour(ui, 4));
            popup_edge = rgb(ui_colour(ui, 5));
            text = rgb(ui_colour(ui, 15));
            release_view_state(ui, views);
            delete views;
        });
    }
    static uint32_t rgb(uint32_t colour) {  // red is the low byte of a theme colour
        return ((colour & 0xffu) << 16) | (colour & 0xff00u) | ((colour >> 16) & 0xffu);
    }
};

// Translated text in the pane: pixels of the translation colour (blended over the pane at the preview's alpha).
bool shows_translation(const Capture_Frame& frame, Rect area) {
    for (int y = area.y; y < area.y + area.height && y < frame.height; y++)
        for (int x = area.x; x < area.x + area.width && x < frame.width; x++) {
            uint32_t rgb = frame_rgb(frame, x, y);
            int r = int(rgb >> 16), g = int((rgb >> 8) & 0xff), b = int(rgb & 0xff);
            if (b > 200 && r < 80 && g > 100 && g < 150) return true;
        }
    return false;
}

// Bytes of the disk audio driver's output that are not silence.
size_t sound_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t n = 0;
    for (char c : bytes) n += c != 0;
    return n;
}

class Program_History_Views : public ::testing::TestWithParam<int> {};

TEST_P(Program_History_Views, PopupPreviewAndSpeakerWorkOnAHistoryEntry) {
    if (!fake_services_ready(hosts)) GTEST_SKIP() << "needs tests/support/with-fake-services and with-keyring (root)";
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const int percent = GetParam();
    const float s = float(percent) / 100.0f;
    const std::string tag = std::to_string(percent);
    Fake_Services fake(fake_tls_cert(), fake_tls_key());
    ASSERT_TRUE(fake.start()) << "127.0.0.1:443 is taken";
    ASSERT_TRUE(store_service_key("azure-translator-key", "test-translator-key"));
    ASSERT_TRUE(store_service_key("azure-translator-region", "westeurope"));
    ASSERT_TRUE(store_service_key("openai-api-key", "test-openai-key"));
    ASSERT_TRUE(store_service_key("elevenlabs-api-key", "test-elevenlabs-key"));
    Xvfb_Server server(2000, 1400);
    ASSERT_TRUE(server.ok());
    Temp_Dir temp;
    std::string data_home = temp.file("data");
    std::string profile = data_home + "/Quenlith";
    seed_profile(profile);
    std::string database = profile + "/quenlith.db";
    std::ofstream(profile + "/settings.json")
        << json{{"version", 18}, {"updateRemindersDisabled", true}, {"uiScalePercent", percent},
                {"primaryTranslationProvider", 1}, {"primaryDictionaryProvider", 0}, {"primarySpeechProvider", 1},
                {"saveAudioWithVocabularyDefault", true}}
               .dump();
    Places places;
    std::string audio = temp.file("audio.raw");

    Program program;
    Program_Options options;
    options.program = QUENLITH_PROGRAM_PATH;
    options.data_home = data_home;
    options.errors_path = temp.file("stderr-" + tag + ".txt");
    options.keep_session_bus = true;
    options.environment = {"https_proxy=", "HTTPS_PROXY=", "http_proxy=", "HTTP_PROXY=", "all_proxy=", "ALL_PROXY=",
                           "SDL_AUDIO_DRIVER=disk", "SDL_AUDIO_DISK_OUTPUT_FILE=" + audio};
    ASSERT_TRUE(program.start(options));
    Window_Geometry g;
    std::string window = main_window_of_size(int(1280 * s), int(900 * s), 60000, &g);
    ASSERT_FALSE(window.empty());
    // Points in logical pixels of the window, and in the screenshot's pixels.
    auto at = [&](int x, int y) { return std::pair<int, int>{g.x + int(float(x) * s), g.y + int(float(y) * s)}; };
    auto click = [&](int x, int y, int count = 1) {
        auto [sx, sy] = at(x, y);
        click_screen(sx, sy, count);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    };
    auto click_device = [&](int x, int y) {
        click_screen(g.x + x, g.y + y);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    };
    auto shot = [&](const std::string& name) {
        return screenshot(Rect{g.x, g.y, g.width, g.height}, temp.file(name + "-" + tag + ".png"));
    };
    auto scaled = [&](Rect r) {
        return Rect{int(float(r.x) * s), int(float(r.y) * s), int(float(r.width) * s), int(float(r.height) * s)};
    };
    Rect pane = scaled(places.pane);
    ASSERT_TRUE(wait_until([&] {
        Capture_Frame frame = shot("start");
        return frame.width == g.width && frame_rgb(frame, int(20 * s), int(130 * s)) == 0x2b80ff;
    }, 60000));

    // The History page, then the capture opened by a double click on its row: its text, not yet translated.
    click(107, 239);
    click(places.list.x + 200, places.list.y + 196, 2);
    Capture_Frame frame = shot("editor-open");
    EXPECT_FALSE(shows_translation(frame, pane));

    // Translate: the first sentence streams in and shows in the editor's pane while the stream waits.
    click(places.translate.x + places.translate.width / 2, places.translate.y + places.translate.height / 2);
    ASSERT_TRUE(wait_until([&] { return fake.waiting(); }, 30000)) << "no streamed translation began";
    EXPECT_TRUE(wait_until([&] { return shows_translation(frame = shot("preview"), pane); }, 15000))
        << "no streamed preview in the History editor";
    fake.release();
    ASSERT_TRUE(wait_until([&] { return !fake.waiting(); }, 30000));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_TRUE(shows_translation(frame = shot("translated"), pane));
    EXPECT_EQ(fake.seen("/v1/responses"), 1u);

    // The first source word: its row is the first of the source colour in the pane, its start the leftmost pixel
    // of that colour in the row.
    int word_x = -1, word_y = -1;
    for (int y = pane.y; y < pane.y + pane.height && word_y < 0; y++)
        for (int x = pane.x; x < pane.x + pane.width / 2; x++)
            if (frame_rgb(frame, x, y) == 0xeef3fb) {
                word_y = y;
                break;
            }
    ASSERT_GT(word_y, 0) << "no source text in the pane";
    for (int x = pane.x; x < pane.x + pane.width / 2 && word_x < 0; x++)
        for (int y = word_y; y < word_y + int(16 * s); y++)
            if (frame_rgb(frame, x, y) == 0xeef3fb) {
                word_x = x;
                break;
            }
    click_screen(g.x + word_x + int(4 * s), g.y + word_y + int(6 * s), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    shot("selected");
    ASSERT_TRUE(wait_until([&] { return fake.seen("/dictionary/lookup") == 1; }, 30000))
        << "no lookup; word at " << word_x << "," << word_y << " pane " << pane.x << "," << pane.y << " " << pane.width
        << "x" << pane.height;
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    frame = shot("popup");

    // The popup (below or above the word, as it fits): the longest run of its fill down the word's column, its
    // bottom edge along its left border.
    int column = word_x + int(6 * s);
    int top = -1, longest = 0;
    for (int y = 0; y < frame.height;) {
        if (frame_rgb(frame, column, y) != places.popup_fill) {
            y++;
            continue;
        }
        int start = y;
        while (y < frame.height && frame_rgb(frame, column, y) == places.popup_fill) y++;
        if (y - start > longest) {
            longest = y - start;
            top = start;
        }
    }
    ASSERT_GT(longest, int(100 * s)) << "no popup at the word";
    int left = column, right = column;
    while (left > 0 && frame_rgb(frame, left - 1, top + 4) == places.popup_fill) left--;
    while (right + 1 < frame.width && frame_rgb(frame, right + 1, top + 4) == places.popup_fill) right++;
    int bottom = top + 1;
    while (bottom < frame.height && frame_rgb(frame, left + 2, bottom) != places.popup_edge) bottom++;
    ASSERT_LT(bottom, frame.height) << "no popup bottom";
    ASSERT_GT(right - left, int(300 * s));
    auto header_button = [&](int from_right) { return std::pair<int, int>{right + 1 - int(float(from_right) * s), top + int(32 * s)}; };
    int footer = bottom + 1 - int(86 * s);
    auto [refresh_x, refresh_y] = header_button(16 + 36 + 8 + 18);
    auto [speaker_x, speaker_y] = header_button(16 + 18);

    // Refresh asks the dictionary again.
    click_device(refresh_x, refresh_y);
    EXPECT_TRUE(wait_until([&] { return fake.seen("/dictionary/lookup") == 2; }, 30000)) << "Refresh did not ask";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // The speaker: the word is synthesized and its audio reaches the audio device.
    size_t silent = sound_bytes(audio);
    click_device(speaker_x, speaker_y);
    EXPECT_TRUE(wait_until([&] { return fake.seen("speech") == 1; }, 30000)) << "no pronunciation request";
    // The fake speaks 1 ms per character: "Hund" is a few hundred bytes of sound on the device.
    size_t sound = 0;
    EXPECT_TRUE(wait_until([&] { return (sound = sound_bytes(audio)) > silent + 100; }, 30000))
        << "nothing was played: " << sound << " bytes of sound, " << silent << " before";
    shot("pronounced");

    // Edit, "Save pronunciation audio" off, Cancel: the toggle is back on, and Save stores the card with audio.
    // Edit opens the form and shows Cancel beside it (where the footer was bare); the toggle's check mark (a
    // stroke in the text colour inside its box) goes with the click on the toggle and comes back with Cancel.
    Rect cancel_area{g.x + right + 1 - int(184 * s), g.y + footer + int(45 * s), int(80 * s), int(34 * s)};
    auto audio_toggle_on = [&] {
        Rect box{g.x + left + int(16 * s), g.y + footer + int(11 * s), int(18 * s), int(18 * s)};
        Capture_Frame now = capture_screen(box);
        for (int y = 0; y < now.height; y++)
            for (int x = 0; x < now.width; x++)
                if (frame_rgb(now, x, y) == places.text) return true;
        return false;
    };
    ASSERT_TRUE(audio_toggle_on()) << "\"Save pronunciation audio\" is not on before the edit";
    Capture_Frame bare_footer = capture_screen(cancel_area);
    click_device(right + 1 - int(56 * s), footer + int(62 * s));  // Edit
    ASSERT_TRUE(wait_for_settled_change(cancel_area, bare_footer, 15000)) << "Edit did not open the form";
    click_device(left + int(80 * s), footer + int(21 * s));        // the audio toggle
    shot("editing");
    ASSERT_TRUE(wait_until([&] { return !audio_toggle_on(); }, 15000)) << "the click did not switch the toggle off";
    click_device(right + 1 - int(144 * s), footer + int(62 * s));  // Cancel
    shot("cancelled");
    ASSERT_TRUE(wait_until(audio_toggle_on, 15000)) << "Cancel did not switch the toggle back on";
    EXPECT_TRUE(wait_until([&] { return same_picture(capture_screen(cancel_area), bare_footer); }, 15000))
        << "the form is still open after Cancel";
    click_device(left + int(56 * s), footer + int(62 * s));        // Save
    std::string card;
    ASSERT_TRUE(wait_until([&] {
        card = sqlite_query(database, "SELECT source_text, translation, target_language FROM cards");
        return !card.empty();
    }, 30000)) << "no card was saved";
    EXPECT_EQ(card, "Hund|dog|en");
    EXPECT_TRUE(wait_until([&] { return sqlite_query(database, "SELECT count(*) FROM card_audio") == "1"; }, 30000))
        << "the card was saved without its recording: Cancel did not restore the audio toggle";
    shot("saved");

    // The streamed translation is the editor's draft: Save writes it to the capture, and the program then
    // closes without asking.
    click(places.save.x + places.save.width / 2, places.save.y + places.save.height / 2);
    EXPECT_TRUE(wait_until([&] {
        return sqlite_query(database, "SELECT sentence_segments FROM history WHERE id=1").find("[en] Der Garten ist still.") !=
               std::string::npos;
    }, 30000)) << sqlite_query(database, "SELECT sentence_segments FROM history WHERE id=1");
    ASSERT_TRUE(send_delete_window(window));
    ASSERT_TRUE(program.wait_exit(60000));
    EXPECT_EQ(program.exit_code(), 0);
}

INSTANTIATE_TEST_SUITE_P(Scales, Program_History_Views, ::testing::Values(100, 150),
                         [](const auto& info) { return "percent" + std::to_string(info.param); });

}  // namespace
