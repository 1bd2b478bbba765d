// The Reader end to end: the real program under a private X server, its service keys in a private keyring,
// and fakes of Azure Translator and the OpenAI Responses API reached under their real host names over verified
// TLS (tests/support/with-fake-services gives the run its own network and its own hosts file and trusted
// authorities; the program has no switch for tests). Driven with xdotool as a user would: type, Translate,
// double-click a word, save it, edit a translation through the segment menu, switch the arrangement. Checked
// by what the program writes (its database), by what the fakes saw, and by screenshots (kept in the test's
// folder and in $QUENLITH_SCREENSHOT_DIR when set).
//
// Runs only inside with-fake-services and with-keyring (its own CTest entries); elsewhere it is skipped.
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_https_server.h"
#include "program_layout.h"
#include "temp_dir.h"
#include "ui/vocabulary/vocabulary.h"
#include "whole_program.h"
#include "xvfb.h"

using json = nlohmann::json;

namespace {

constexpr const char* translator_host = "api.cognitive.microsofttranslator.com";

// ---- The fake services ---------------------------------------------------------------------------------

// Azure Translator and the OpenAI Responses API on 127.0.0.1:443 with the test certificate; every request is
// recorded. The OpenAI translation streams its answer and can hold it after the first segment until released.
class Fake_Services {
public:
    Fake_Services(const char* cert, const char* key) : https_(cert, key) {
        httplib::Server& server = https_.server();
        server.Post("/translate", [this](const httplib::Request& request, httplib::Response& response) {
            json texts = json::parse(request.body, nullptr, false);
            std::vector<std::string> sent;
            json reply = json::array();
            for (size_t i = 0; texts.is_array() && i < texts.size(); i++) {
                std::string text = texts[i].value("text", "");
                sent.push_back(text);
                reply.push_back({{"detectedLanguage", {{"language", "de"}, {"score", 1.0}}},
                                 {"translations", json::array({{{"text", translated(text)}, {"to", "en"}}})}});
            }
            record(request, sent);
            response.set_content(reply.dump(), "application/json");
        });
        server.Post("/dictionary/lookup", [this](const httplib::Request& request, httplib::Response& response) {
            record(request);
            json texts = json::parse(request.body, nullptr, false);
            std::string word = texts.is_array() && !texts.empty() ? texts[0].value("text", "") : "";
            json reply = json::array();
            reply.push_back({{"normalizedSource", word},
                             {"displaySource", word},
                             {"translations",
                              json::array({{{"normalizedTarget", "dog"}, {"displayTarget", "dog"}, {"posTag", "NOUN"},
                                            {"confidence", 0.8}, {"prefixWord", ""}, {"backTranslations", json::array()}},
                                           {{"normalizedTarget", "hound"}, {"displayTarget", "hound"}, {"posTag", "NOUN"},
                                            {"confidence", 0.2}, {"prefixWord", ""}, {"backTranslations", json::array()}}})}});
            response.set_content(reply.dump(), "application/json");
        });
        server.Post("/v1/responses", [this](const httplib::Request& request, httplib::Response& response) {
            record(request);
            json body = json::parse(request.body, nullptr, false);
            std::string cache_key = body.is_object() ? body.value("prompt_cache_key", "") : "";
            if (cache_key != "quenlith-translation-v1") {
                // Every other OpenAI request (the dictionary) is refused as over the rate limit.
                response.status = 429;
                response.set_header("Retry-After", "20");
                response.set_content(R"({"error":{"message":"Rate limit reached","type":"requests"}})", "application/json");
                return;
            }
            stream_translation(body, response);
        });
    }
    ~Fake_Services() { stop(); }

    bool start() { return https_.start(); }
    void stop() {
        release_stream();
        https_.stop();
    }

    // The texts sent to /translate, in order.
    std::vector<std::string> translated_texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    size_t count(const std::string& path) {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const std::string& seen : paths_) n += seen == path;
        return n;
    }
    // OpenAI answers wait after their first segment until released.
    void hold_stream() {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    void release_stream() {
        std::lock_guard lock(mutex_);
        hold_ = false;
        changed_.notify_all();
    }
    bool stream_waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

    static std::string translated(const std::string& text) {
        static const std::map<std::string, std::string> known = {
            {"Hund und Katze schlafen.", "Dog and cat are sleeping."},
            {"Der Garten ist still.", "The garden is quiet."},
            {"Morgen regnet es vielleicht.", "Tomorrow it may rain."},
            {"Ein Vogel singt im Baum.", "A bird sings in the tree."},
        };
        auto found = known.find(text);
        if (found != known.end()) return found->second;
        return "[en] " + text;
    }

private:
    // A request is recorded whole, in one step under the lock: a test that sees it counted finds what it carried.
    void record(const httplib::Request& request, const std::vector<std::string>& texts = {}) {
        std::lock_guard lock(mutex_);
        paths_.push_back(request.path);
        texts_.insert(texts_.end(), texts.begin(), texts.end());
    }

    static std::string event(const json& value) { return "data: " + value.dump() + "\n\n"; }

    // The strict translation answer, streamed as the Responses API streams it; the first delta ends with the
    // first segment.
    void stream_translation(const json& body, httplib::Response& response) {
        json input = json::parse(body.value("input", ""), nullptr, false);
        json segments = input.is_object() ? input.value("segments", json::array()) : json::array();
        std::vector<std::string> parts;
        for (size_t i = 0; i < segments.size(); i++) {
            json item = {{"id", i}, {"text", translated(segments[i].value("text", ""))}, {"source_language", "de"}};
            parts.push_back(item.dump());
        }
        std::string first = "{\"translations\":[" + (parts.empty() ? std::string() : parts[0]);
        std::string rest;
        for (size_t i = 1; i < parts.size(); i++) rest += "," + parts[i];
        rest += "]}";
        std::string full = first + rest;
        response.set_chunked_content_provider("text/event-stream", [this, first, rest, full](size_t,
                                                                                         httplib::DataSink& sink) {
            std::string head =
                event({{"type", "response.output_item.added"},
                       {"output_index", 1},
                       {"item", {{"id", "msg_1"}, {"type", "message"}, {"phase", "final_answer"}}}}) +
                event({{"type", "response.output_text.delta"}, {"item_id", "msg_1"}, {"output_index", 1},
                       {"content_index", 0}, {"delta", first + ","}});
            sink.write(head.data(), head.size());
            {
                std::unique_lock lock(mutex_);
                waiting_ = hold_;
                changed_.wait_for(lock, std::chrono::seconds(20), [this] { return !hold_; });
                waiting_ = false;
            }
            std::string tail =
                event({{"type", "response.output_text.delta"}, {"item_id", "msg_1"}, {"output_index", 1},
                       {"content_index", 0}, {"delta", rest.substr(1)}}) +
                event({{"type", "response.completed"},
                       {"response",
                        {{"id", "resp_1"},
                         {"status", "completed"},
                         {"output", json::array({{{"id", "rs_1"}, {"type", "reasoning"}},
                                                 {{"id", "msg_1"},
                                                  {"type", "message"},
                                                  {"phase", "final_answer"},
                                                  {"content", json::array({{{"type", "output_text"}, {"text", full}}})}}})}}}});
            sink.write(tail.data(), tail.size());
            sink.done();
            return true;
        });
    }

    Fake_Https_Server https_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> paths_;
    std::vector<std::string> texts_;
    bool hold_ = false;
    bool waiting_ = false;
};

// ---- The program ----------------------------------------------------------------------------------------

// One run of the program at a UI scale, with the positions of the Reader's controls at that scale.
struct Reader_Run {
    Temp_Dir* temp = nullptr;
    std::string data_home;
    Program program;
    std::string window;
    Window_Geometry g;
    float scale = 1;

    // A point of the window given in logical pixels.
    std::pair<int, int> at(int x, int y) const { return {g.x + int(x * scale), g.y + int(y * scale)}; }
    void click(int x, int y, int count = 1) {
        auto [sx, sy] = at(x, y);
        click_screen(sx, sy, count);
    }
    void right_click(int x, int y) {
        auto [sx, sy] = at(x, y);
        command_output("xdotool mousemove " + std::to_string(sx) + " " + std::to_string(sy) + " click 3");
    }
    void type(const std::string& text) {
        command_output("xdotool type --delay 20 " + shell_word(text));
    }
    // Clicks into the source text field and types, once the field has taken the keyboard (text input starts a
    // frame after the click).
    void type_source(const std::string& text) {
        click(600, 320);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        type(text);
    }
    Capture_Frame shot(const std::string& name) {
        return screenshot(Rect{g.x, g.y, g.width, g.height}, temp->file(name + ".png"));
    }
    std::string database() const { return data_home + "/Quenlith/quenlith.db"; }
};

bool start_reader(Reader_Run& run, Temp_Dir& temp, const std::string& data_home, int percent,
                  const std::string& extra_settings, const std::string& name) {
    run.temp = &temp;
    run.data_home = data_home;
    run.scale = percent / 100.0f;
    std::filesystem::create_directories(data_home + "/Quenlith");
    std::string settings_path = data_home + "/Quenlith/settings.json";
    if (!std::filesystem::exists(settings_path))
        std::ofstream(settings_path) << "{\"version\":18,\"updateRemindersDisabled\":true,\"uiScalePercent\":" << percent
                                     << extra_settings << "}";
    Program_Options options;
    options.program = QUENLITH_PROGRAM_PATH;
    options.data_home = data_home;
    options.errors_path = temp.file(name + "-stderr.txt");
    options.output_path = temp.file(name + "-stdout.txt");
    options.keep_session_bus = true;
    // Every request goes straight to the fakes.
    options.environment = {"https_proxy=", "HTTPS_PROXY=", "http_proxy=", "HTTP_PROXY=", "all_proxy=", "ALL_PROXY="};
    if (!run.program.start(options)) return false;
    // A start that fails says which wait ran out, what was seen, and what the program's threads were doing.
    auto report = [&](const std::string& what) {
        std::ifstream errors(options.errors_path);
        std::string text((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
        ADD_FAILURE() << name << ": " << what << "; the window at " << run.g.x << ", " << run.g.y << " is "
                      << run.g.width << " x " << run.g.height << "; the program wrote:\n" << text
                      << "\nits threads:\n"
                      << (run.program.running() ? process_stacks(run.program.pid) : std::string("(ended)"));
        return false;
    };
    run.window = main_window_of_size(int(1280 * run.scale), int(900 * run.scale), 60000, &run.g);
    if (run.window.empty()) return report("no main window of its size");
    // The Reader is drawn: the selected Reader tab in the sidebar.
    uint32_t seen = 0;
    bool drawn = wait_until([&] {
        Capture_Frame frame = run.shot(name + "-start");
        seen = frame_rgb(frame, int(20 * run.scale), int(130 * run.scale));
        return frame.width == run.g.width && seen == 0x2b80ff;
    }, 60000);
    if (!drawn) {
        char colour[16];
        std::snprintf(colour, sizeof colour, "%06x", seen);
        return report(std::string("the Reader tab never showed selected (last seen #") + colour + ", kept in " +
                      name + "-start.png)");
    }
    return true;
}

// The result pane's text area of the Reader at 1280 x 900 logical pixels: stacked below the source, or beside it.
constexpr Rect stacked_pane{270, 662, 960, 138};
constexpr Rect side_pane{794, 399, 440, 380};

// Whether the result pane's text area shows translated text: pixels of the translation colour.
bool pane_shows_translation(const Capture_Frame& frame, float scale, Rect pane = stacked_pane) {
    if (frame.width == 0) return false;
    for (int y = int(pane.y * scale); y < int((pane.y + pane.height) * scale) && y < frame.height; y += 1)
        for (int x = int(pane.x * scale); x < int((pane.x + pane.width) * scale) && x < frame.width; x += 1) {
            uint32_t rgb = frame_rgb(frame, x, y);
            int r = int(rgb >> 16), gr = int((rgb >> 8) & 0xff), b = int(rgb & 0xff);
            if (b > 200 && r < 80 && gr > 100 && gr < 150) return true;
        }
    return false;
}

bool close_program(Reader_Run& run) {
    if (!send_delete_window(run.window)) return false;
    return run.program.wait_exit(60000) && run.program.exit_code() == 0;
}


}  // namespace

// A request is counted only with the texts it carried: clients translate two texts a request while the test, until a
// time limit, reads the count and then the texts, which must hold two for every request counted.
TEST(Program_Reader_Services, TheFakeCountsATranslationOnlyWithItsTexts) {
    if (!fake_services_ready(translator_host)) GTEST_SKIP() << "needs tests/support/with-fake-services and with-keyring (root)";
    Fake_Services fake(fake_tls_cert(), fake_tls_key());
    ASSERT_TRUE(fake.start()) << "127.0.0.1:443 is taken";
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; i++)
        clients.emplace_back([&] {
            httplib::SSLClient client(translator_host, 443);
            while (!done) {
                auto result = client.Post("/translate", R"([{"text":"Hund"},{"text":"Katze"}])", "application/json");
                if (result && result->status == 200) answered++;
            }
        });
    size_t counted = 0, texts = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline && texts >= 2 * counted) {
        counted = fake.count("/translate");
        texts = fake.translated_texts().size();
    }
    done = true;
    for (std::thread& client : clients) client.join();
    EXPECT_GE(texts, 2 * counted) << counted << " requests counted, " << texts << " texts stored";
    EXPECT_GT(answered.load(), 0) << "no client was answered";
}

// Type two sentences, Translate, double-click a word, save it, see its underline; edit a translation through the
// segment menu and save the Reader to History; after a restart the same text translates from the cache.
TEST(Program_Reader_Services, TranslateLookUpSaveAndEditThenTranslateFromTheCache) {
    if (!fake_services_ready(translator_host)) GTEST_SKIP() << "needs tests/support/with-fake-services and with-keyring (root)";
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Fake_Services fake(fake_tls_cert(), fake_tls_key());
    ASSERT_TRUE(fake.start()) << "127.0.0.1:443 is taken";
    store_service_key("azure-translator-key", "test-translator-key");
    store_service_key("azure-translator-region", "westeurope");
    Xvfb_Server server(1600, 1000);
    ASSERT_TRUE(server.ok());
    Temp_Dir temp;
    std::string data_home = temp.file("data");

    Reader_Run run;
    ASSERT_TRUE(start_reader(run, temp, data_home, 100, "", "first"));
    const std::string text = "Hund und Katze schlafen. Der Garten ist still.";
    run.type_source(text);
    run.click(850, 162);  // Translate
    ASSERT_TRUE(wait_until([&] { return fake.count("/translate") == 1; }, 30000));
    EXPECT_EQ(fake.translated_texts(),
              (std::vector<std::string>{"Hund und Katze schlafen.", "Der Garten ist still."}));
    Capture_Frame frame;
    ASSERT_TRUE(wait_until([&] { return pane_shows_translation(frame = run.shot("translated"), 1); }, 30000))
        << "no translation in the result pane";

    // The first word of the first source row: a double-click selects it and the popup looks it up.
    run.click(282, 676, 2);
    ASSERT_TRUE(wait_until([&] { return fake.count("/dictionary/lookup") == 1; }, 30000));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    run.shot("popup");

    // Save vocabulary: the card holds the word with the first meaning, the Azure entry and no audio.
    run.click(382, 630);
    std::string db = run.database();
    std::string card;
    ASSERT_TRUE(wait_until([&] {
        card = sqlite_query(db, "SELECT source_text, translation, state, source_language, target_language FROM cards");
        return !card.empty();
    }, 30000)) << "no card was saved";
    EXPECT_EQ(card, "Hund|dog|0|de|en");
    EXPECT_NE(sqlite_query(db, "SELECT dictionary_json FROM cards").find("azure-dictionary-v1"), std::string::npos);
    EXPECT_EQ(sqlite_query(db, "SELECT count(*) FROM card_audio"), "0");
    EXPECT_EQ(fake.count("/translate"), 1u);
    EXPECT_EQ(fake.count("/dictionary/lookup"), 1u);
    // Its underline appears under the word once the term index has been rebuilt.
    EXPECT_TRUE(wait_until([&] {
        frame = run.shot("saved");
        for (int y = 684; y < 694; y++)
            for (int x = 272; x < 316; x++)
                if (frame_rgb(frame, x, y) == 0x5ba4ff) return true;
        return false;
    }, 30000)) << "no underline under the saved word";

    // Right-click the first translation, Edit translation, type, Ctrl+Enter.
    run.click(1000, 780);  // away from the popup: closes it
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run.right_click(320, 712);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    run.shot("menu");
    run.click(340, 732);  // the menu's first row, "Edit translation"
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    run.type(" Really.");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run.shot("editing");
    press_keys("ctrl+Return");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    run.shot("edited");

    // The translation cache keeps what the service answered; the edit lives in the Reader until it is saved.
    EXPECT_EQ(sqlite_query(db, "SELECT translated_text || '|' || target_language FROM translation_cache ORDER BY 1"),
              "Dog and cat are sleeping.|en\nThe garden is quiet.|en");
    ASSERT_TRUE(close_program(run));

    // After a restart the same text translates from the cache: the fake sees no new request.
    Reader_Run again;
    ASSERT_TRUE(start_reader(again, temp, data_home, 100, "", "second"));
    again.type_source(text);
    again.click(850, 162);
    ASSERT_TRUE(wait_until([&] { return pane_shows_translation(frame = again.shot("cached"), 1); }, 30000))
        << "no translation in the result pane";
    EXPECT_EQ(fake.count("/translate"), 1u);
    ASSERT_TRUE(close_program(again));
}

namespace {

// Where the Vocabulary page puts its list and word editor in the 1280 x 900 window, measured with the program's
// own fonts, and the colour of the bar left of a focused text area.
struct Vocabulary_Geometry {
    Vocabulary_Panels panels;
    uint32_t focus_bar_rgb = 0;
    Vocabulary_Geometry() {
        measure_program_layout(1280, 900, [&](UI_State* ui) {
            panels = vocabulary_panels_layout(ui, vocabulary_content_rect(ui, 1280, 900));
            uint32_t accent = ui_colour(ui, 20);
            focus_bar_rgb = ((accent & 0xff) << 16) | (accent & 0xff00) | ((accent >> 16) & 0xff);
        });
    }
};

// Whether the word editor shows a focused text area: its 3-pixel bar in the focus colour down its left edge.
bool editor_field_focused(const Capture_Frame& window, const Vocabulary_Geometry& geometry) {
    Rect editor = geometry.panels.editor;
    auto bar = [&](int x, int y) { return frame_rgb(window, editor.x + x, editor.y + y) == geometry.focus_bar_rgb; };
    for (int x = 1; x + 3 < editor.width; x++) {
        int run = 0;
        for (int y = 0; y < editor.height; y++) {
            bool edge = bar(x, y) && bar(x + 1, y) && bar(x + 2, y) && !bar(x - 1, y) && !bar(x + 3, y);
            run = edge ? run + 1 : 0;
            if (run >= 30) return true;
        }
    }
    return false;
}

}  // namespace

// The definition popup leaves nothing behind: after a word was saved from it and it was closed, the place where it
// stood takes clicks on the Vocabulary page (the word editor's fields).
TEST(Program_Reader_Services, TheClosedPopupLeavesNoDeadArea) {
    if (!fake_services_ready(translator_host)) GTEST_SKIP() << "needs tests/support/with-fake-services and with-keyring (root)";
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Fake_Services fake(fake_tls_cert(), fake_tls_key());
    ASSERT_TRUE(fake.start()) << "127.0.0.1:443 is taken";
    store_service_key("azure-translator-key", "test-translator-key");
    store_service_key("azure-translator-region", "westeurope");
    Xvfb_Server server(1600, 1000);
    ASSERT_TRUE(server.ok());
    Temp_Dir temp;
    Vocabulary_Geometry geometry;

    Reader_Run run;
    ASSERT_TRUE(start_reader(run, temp, temp.file("data"), 100, "", "dead-area"));
    run.type_source("Hund und Katze schlafen. Der Garten ist still.");
    run.click(850, 162);  // Translate
    Capture_Frame frame;
    ASSERT_TRUE(wait_until([&] { return pane_shows_translation(frame = run.shot("dead-area-translated"), 1); }, 30000));
    run.click(282, 676, 2);
    ASSERT_TRUE(wait_until([&] { return fake.count("/dictionary/lookup") == 1; }, 30000));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    run.shot("dead-area-popup");
    run.click(382, 630);  // Save vocabulary
    ASSERT_TRUE(wait_until([&] { return !sqlite_query(run.database(), "SELECT id FROM cards").empty(); }, 30000));
    run.click(1000, 780);  // away from the popup: closes it
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    run.shot("dead-area-closed");

    // The Vocabulary page with the saved word selected; then a click on a field of its editor where the popup was.
    run.click(107, 185);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    run.click(geometry.panels.first_row.x + 60, geometry.panels.first_row.y + 19);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    run.shot("dead-area-vocabulary");
    ASSERT_FALSE(editor_field_focused(run.shot("dead-area-selected"), geometry));
    // The popup stood at about (271, 136) to (770, 653); the Translation field's left end lies inside that.
    run.click(740, 630);
    EXPECT_TRUE(wait_until([&] { return editor_field_focused(frame = run.shot("dead-area-field"), geometry); }, 10000))
        << "the click where the popup was did nothing";
    ASSERT_TRUE(close_program(run));
}

namespace {

// How many pixels of a result pane's text area differ between two screenshots.
int pane_difference(const Capture_Frame& a, const Capture_Frame& b, float scale, Rect pane) {
    if (a.width != b.width || a.height != b.height || a.width == 0) return -1;
    int differing = 0;
    for (int y = int(pane.y * scale); y < int((pane.y + pane.height) * scale); y++)
        for (int x = int(pane.x * scale); x < int((pane.x + pane.width) * scale); x++)
            differing += frame_rgb(a, x, y) != frame_rgb(b, x, y);
    return differing;
}

}  // namespace

// A scrolled result pane stays where the user left it when a segment is right-clicked (its menu then closed) and
// does not return to the top when an edit of a translation is applied.
TEST(Program_Reader_Services, SegmentActionsKeepTheScrolledPaneInPlace) {
    if (!fake_services_ready(translator_host)) GTEST_SKIP() << "needs tests/support/with-fake-services and with-keyring (root)";
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Fake_Services fake(fake_tls_cert(), fake_tls_key());
    ASSERT_TRUE(fake.start()) << "127.0.0.1:443 is taken";
    store_service_key("azure-translator-key", "test-translator-key");
    store_service_key("azure-translator-region", "westeurope");
    Xvfb_Server server(1600, 1000);
    ASSERT_TRUE(server.ok());
    Temp_Dir temp;

    Reader_Run run;
    ASSERT_TRUE(start_reader(run, temp, temp.file("data"), 100, "", "scroll"));
    run.type_source("Hund und Katze schlafen. Der Garten ist still. Morgen regnet es vielleicht. "
                    "Ein Vogel singt im Baum. Die Sonne scheint hell.");
    run.click(850, 162);  // Translate
    Capture_Frame top;
    ASSERT_TRUE(wait_until([&] { return pane_shows_translation(top = run.shot("scroll-top"), 1); }, 30000));
    auto rest_pointer = [&] {
        auto [x, y] = run.at(1250, 420);
        command_output("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y));
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    };
    rest_pointer();
    top = run.shot("scroll-top");

    // Three wheel steps down over the pane.
    auto [wheel_x, wheel_y] = run.at(750, 730);
    command_output("xdotool mousemove " + std::to_string(wheel_x) + " " + std::to_string(wheel_y) + " click --repeat 3 5");
    rest_pointer();
    Capture_Frame scrolled = run.shot("scroll-scrolled");
    int moved = pane_difference(top, scrolled, 1, stacked_pane);
    ASSERT_GT(moved, 2000) << "the wheel did not scroll the pane";

    // A right-click on a segment (the translation row shown in the middle once scrolled) opens its menu; Escape
    // closes it. The pane has not moved.
    run.right_click(320, 728);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    run.shot("scroll-menu");
    press_keys("Escape");
    rest_pointer();
    Capture_Frame after_menu = run.shot("scroll-after-menu");
    EXPECT_LT(pane_difference(scrolled, after_menu, 1, stacked_pane), 50) << "the right-click moved the pane";

    // Edit translation, type, Ctrl+Enter. Opening the edit may scroll its taller panel into view; applying it
    // leaves the pane there, far from the top.
    run.right_click(320, 728);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    run.click(340, 748);  // "Edit translation"
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    run.type(" Ja.");
    run.shot("scroll-editing");
    press_keys("ctrl+Return");
    rest_pointer();
    Capture_Frame edited = run.shot("scroll-edited");
    EXPECT_GT(pane_difference(scrolled, edited, 1, stacked_pane), 0) << "the edit was not applied";
    EXPECT_GT(pane_difference(top, edited, 1, stacked_pane), moved / 2) << "applying the edit returned to the top";
    ASSERT_TRUE(close_program(run));
}

// With OpenAI as the primary service: the streamed translation shows its first segment while the stream waits,
// and a dictionary lookup refused with 429 is answered by Azure ("Dictionary ready (Azure fallback)").
TEST(Program_Reader_Services, OpenAIPreviewWhileTheStreamWaitsAndAzureAnswersA429Lookup) {
    if (!fake_services_ready(translator_host)) GTEST_SKIP() << "needs tests/support/with-fake-services and with-keyring (root)";
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Fake_Services fake(fake_tls_cert(), fake_tls_key());
    ASSERT_TRUE(fake.start()) << "127.0.0.1:443 is taken";
    store_service_key("openai-api-key", "test-openai-key");
    store_service_key("azure-translator-key", "test-translator-key");
    store_service_key("azure-translator-region", "westeurope");
    Xvfb_Server server(1600, 1000);
    ASSERT_TRUE(server.ok());
    Temp_Dir temp;

    Reader_Run run;
    ASSERT_TRUE(start_reader(run, temp, temp.file("data"), 100,
                             ",\"primaryTranslationProvider\":1,\"primaryDictionaryProvider\":1", "openai"));
    fake.hold_stream();
    run.type_source("Hund und Katze schlafen. Der Garten ist still.");
    run.click(850, 162);  // Translate
    ASSERT_TRUE(wait_until([&] { return fake.stream_waiting(); }, 30000)) << "no streamed translation began";
    Capture_Frame frame;
    EXPECT_TRUE(wait_until([&] { return pane_shows_translation(frame = run.shot("openai-preview"), 1); }, 15000))
        << "no preview while the stream waits";
    fake.release_stream();
    ASSERT_TRUE(wait_until([&] { return !fake.stream_waiting(); }, 30000));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    run.shot("openai-translated");
    EXPECT_EQ(fake.count("/translate"), 0u);

    // OpenAI refuses the lookup with 429; the Azure dictionary answers.
    run.click(282, 676, 2);
    ASSERT_TRUE(wait_until([&] { return fake.count("/dictionary/lookup") == 1; }, 30000));
    EXPECT_EQ(fake.count("/v1/responses"), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    run.shot("openai-fallback");
    ASSERT_TRUE(close_program(run));
}

// The arrangements of one translated text: Line by line, Above, Left, Hide original and Whole text, each a
// whole-window screenshot, at 100 % and 150 %. The Reader shows source and result side by side, so that the
// result pane has room for them.
class Program_Reader_Arrangements : public ::testing::TestWithParam<int> {};

TEST_P(Program_Reader_Arrangements, EachArrangementRedrawsThePane) {
    if (!fake_services_ready(translator_host)) GTEST_SKIP() << "needs tests/support/with-fake-services and with-keyring (root)";
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    int percent = GetParam();
    std::string tag = std::to_string(percent);
    Fake_Services fake(fake_tls_cert(), fake_tls_key());
    ASSERT_TRUE(fake.start()) << "127.0.0.1:443 is taken";
    store_service_key("azure-translator-key", "test-translator-key");
    store_service_key("azure-translator-region", "westeurope");
    Xvfb_Server server(2560, 1600);
    ASSERT_TRUE(server.ok());
    Temp_Dir temp;

    Reader_Run run;
    ASSERT_TRUE(start_reader(run, temp, temp.file("data"), percent, ",\"readerSideBySide\":true", "arrangements" + tag));
    float s = run.scale;
    run.click(480, 500);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    run.type("Hund und Katze schlafen. Der Garten ist still.");
    press_keys("Return");
    run.type("Morgen regnet es vielleicht. Ein Vogel singt im Baum.");
    run.click(850, 162);
    ASSERT_TRUE(wait_until([&] { return fake.count("/translate") == 1; }, 30000));
    Capture_Frame previous;
    ASSERT_TRUE(wait_until([&] {
        return pane_shows_translation(previous = run.shot("line-by-line-" + tag), s, side_pane);
    }, 30000));

    struct Step {
        const char* name;
        int x, y;  // the control clicked (logical pixels)
    };
    const Step steps[] = {{"above", 968, 275}, {"left", 1126, 275}, {"hide-original", 1094, 233}};
    for (const Step& step : steps) {
        run.click(step.x, step.y);
        Capture_Frame shot;
        EXPECT_TRUE(wait_until([&] {
            shot = run.shot(std::string(step.name) + "-" + tag);
            return pane_difference(shot, previous, s, side_pane) > 200 && pane_shows_translation(shot, s, side_pane);
        }, 30000)) << step.name << " did not change the pane";
        previous = shot;
    }
    run.click(1094, 233);  // the original text again
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // Whole text asks for a translation of its own.
    run.click(574, 275);
    // A loaded machine may take the click on Translate before the switch has been drawn: click until it asks.
    bool asked = false;
    for (int attempt = 0; attempt < 4 && !asked; attempt++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        run.click(850, 162);
        asked = wait_until([&] { return fake.count("/translate") >= 2; }, 10000);
    }
    ASSERT_TRUE(asked) << "Whole text was not translated";
    Capture_Frame whole;
    EXPECT_TRUE(wait_until([&] {
        whole = run.shot("whole-text-" + tag);
        return pane_shows_translation(whole, s, side_pane) && pane_difference(whole, previous, s, side_pane) > 200;
    }, 30000));
    ASSERT_TRUE(close_program(run));
}

INSTANTIATE_TEST_SUITE_P(Scales, Program_Reader_Arrangements, ::testing::Values(100, 150),
                         [](const auto& info) { return "percent" + std::to_string(info.param); });
