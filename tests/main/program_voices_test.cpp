// Speech choices end to end: the real program under a private X server with its service keys in a private
// keyring, the outside services faked under their real host names over verified TLS
// (tests/support/with-fake-services; the program has no switch for tests), audio on SDL's dummy driver.
// Driven with xdotool as a user would:
// - the Azure voice settings view: open it from the Reader's voice button, let it load the catalog, choose a
//   voice for English, preview it (the product speech worker speaks) and stop, close the program; the override
//   is in settings.json afterwards; pictures at 100 % and 150 %;
// - a word saved with its pronunciation: Translate, double-click a word, Save with "Save pronunciation audio" on
//   (ElevenLabs primary): the card's audio row names a 24 kHz mono WAV of the fake's PCM; pronouncing and saving
//   the word again sends no synthesis request.
// Pictures are kept in the test's folder and in $QUENLITH_SCREENSHOT_DIR when set.
//
// Runs only inside with-fake-services and with-keyring (its own CTest entry); elsewhere it is skipped.
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_azure_speech.h"
#include "fake_elevenlabs.h"
#include "fake_https_server.h"
#include "temp_dir.h"
#include "whole_program.h"
#include "xvfb.h"

namespace {

constexpr const char* speech_host = "westus.tts.speech.microsoft.com";

// The services on 127.0.0.1:443 with the test certificate: the Azure voice list, the ElevenLabs speech of
// tests/support/fake_elevenlabs.h, and an Azure Translator that answers every text with "[en] " before it and
// every word with "dog".
class Fake_Speech_Services {
public:
    Fake_Speech_Services(const char* cert, const char* key) : https_(cert, key) {
        httplib::Server& server = https_.server();
        server.Get("/cognitiveservices/voices/list", [this](const httplib::Request& request, httplib::Response& response) {
            if (request.get_header_value("Ocp-Apim-Subscription-Key") == "test-speech-key") requests++;
            response.set_content(voices_.voice_list, "application/json");
        });
        server.Post("/v1/text-to-speech/.*", [this](const httplib::Request& request, httplib::Response& response) {
            if (request.get_header_value("xi-api-key") == "test-elevenlabs-key") speech_requests++;
            nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
            std::string text = body.is_object() ? body.value("text", "") : "";
            response.set_content(Fake_ElevenLabs::reply_for(text), "application/json");
        });
        server.Post("/translate", [this](const httplib::Request& request, httplib::Response& response) {
            nlohmann::json texts = nlohmann::json::parse(request.body, nullptr, false);
            nlohmann::json reply = nlohmann::json::array();
            for (size_t i = 0; texts.is_array() && i < texts.size(); i++) {
                std::lock_guard lock(mutex_);
                translated_.push_back(texts[i].value("text", ""));
            }
            for (size_t i = 0; texts.is_array() && i < texts.size(); i++)
                reply.push_back({{"detectedLanguage", {{"language", "de"}, {"score", 1.0}}},
                                 {"translations", {{{"text", "[en] " + texts[i].value("text", "")}, {"to", "en"}}}}});
            response.set_content(reply.dump(), "application/json");
        });
        server.Post("/dictionary/lookup", [](const httplib::Request& request, httplib::Response& response) {
            nlohmann::json texts = nlohmann::json::parse(request.body, nullptr, false);
            std::string word = texts.is_array() && !texts.empty() ? texts[0].value("text", "") : "";
            nlohmann::json sense = {{"displayTarget", "dog"}, {"posTag", "NOUN"}, {"confidence", 1.0}};
            response.set_content(nlohmann::json::array({{{"displaySource", word}, {"translations", {sense}}}}).dump(),
                                 "application/json");
        });
    }
    ~Fake_Speech_Services() { https_.stop(); }
    bool start() { return https_.start(); }
    std::atomic<int> requests{0};         // voice lists asked for with the test's Speech key
    std::atomic<int> speech_requests{0};  // ElevenLabs syntheses with the test's key
    // Whether the translator was asked for `text`.
    bool translated(const std::string& text) {
        std::lock_guard lock(mutex_);
        return std::find(translated_.begin(), translated_.end(), text) != translated_.end();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> translated_;
    Fake_Azure_Speech voices_;  // its list: Ava, Ingrid, Katja and the multilingual Andrew
    Fake_Https_Server https_;
};

struct Voice_Run {
    Temp_Dir* temp = nullptr;
    std::string data_home;
    Program program;
    std::string window;
    Window_Geometry g;
    float scale = 1;

    void click(int x, int y, int count = 1) { click_screen(g.x + int(x * scale), g.y + int(y * scale), count); }
    Capture_Frame shot(const std::string& name) {
        return screenshot(Rect{g.x, g.y, g.width, g.height}, temp->file(name + ".png"));
    }
    // The colour at a logical point of the window.
    uint32_t rgb_at(const Capture_Frame& frame, int x, int y) const {
        return frame_rgb(frame, int(x * scale), int(y * scale));
    }
};

bool start_program(Voice_Run& run, Temp_Dir& temp, const std::string& data_home, int percent, const std::string& name,
                   const nlohmann::json& extra = nlohmann::json::object()) {
    run.temp = &temp;
    run.data_home = data_home;
    run.scale = percent / 100.0f;
    std::filesystem::create_directories(data_home + "/Quenlith");
    std::string settings = data_home + "/Quenlith/settings.json";
    nlohmann::json stored = nlohmann::json::parse(std::ifstream(settings), nullptr, false);
    if (!stored.is_object()) stored = {{"version", 18}, {"updateRemindersDisabled", true}};
    stored["uiScalePercent"] = percent;
    stored.erase("windowBounds");  // the window opens at the scale's own size, not the last run's
    for (auto& [key, value] : extra.items()) stored[key] = value;
    std::ofstream(settings) << stored.dump();
    Program_Options options;
    options.program = QUENLITH_PROGRAM_PATH;
    options.data_home = data_home;
    options.errors_path = temp.file(name + "-stderr.txt");
    options.output_path = temp.file(name + "-stdout.txt");
    options.keep_session_bus = true;
    options.environment = {"https_proxy=", "HTTPS_PROXY=", "http_proxy=", "HTTP_PROXY=", "all_proxy=", "ALL_PROXY="};
    if (!run.program.start(options)) return false;
    run.window = main_window_of_size(int(1280 * run.scale), int(900 * run.scale), 60000, &run.g);
    if (run.window.empty()) return false;
    return wait_until([&] {
        Capture_Frame frame = run.shot(name + "-start");
        return frame.width == run.g.width && run.rgb_at(frame, 20, 130) == 0x2b80ff;
    }, 60000);
}

bool close_program(Voice_Run& run) {
    if (!send_delete_window(run.window)) return false;
    return run.program.wait_exit(60000) && run.program.exit_code() == 0;
}

nlohmann::json read_settings(const std::string& data_home) {
    return nlohmann::json::parse(std::ifstream(data_home + "/Quenlith/settings.json"), nullptr, false);
}


// Logical points of the view (860 wide and centered; its top at 155 with the program's fonts) and of its
// voice drop-down's rows (34 px, below the anchor).
struct View_Places {
    std::pair<int, int> override_dropdown() const { return {500, 449}; }
    std::pair<int, int> override_row(int row) const { return {400, 473 + 2 + 34 * row + 17}; }
    std::pair<int, int> override_preview() const { return {994, 449}; }
    std::pair<int, int> stop_preview() const { return {306, 669}; }
};

// The view dims the window: the Reader tab of the sidebar is no longer its own blue.
bool view_open(Voice_Run& run, const std::string& name) {
    Capture_Frame frame = run.shot(name);
    return frame.width == run.g.width && run.rgb_at(frame, 20, 130) != 0x2b80ff;
}

}  // namespace

TEST(Program_Voices, VoiceViewLoadsTheCatalogStoresAnOverrideAndPreviews) {
    if (!fake_services_ready(speech_host)) GTEST_SKIP() << "needs tests/support/with-fake-services and with-keyring (root)";
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Fake_Speech_Services fake(fake_tls_cert(), fake_tls_key());
    ASSERT_TRUE(fake.start()) << "127.0.0.1:443 is taken";
    store_service_key("azure-speech-key", "test-speech-key");
    store_service_key("azure-speech-region", "westus");
    Xvfb_Server server(2560, 1600);
    ASSERT_TRUE(server.ok());
    Temp_Dir temp;
    std::string data_home = temp.file("data");

    {
        Voice_Run run;
        ASSERT_TRUE(start_program(run, temp, data_home, 100, "first"));
        run.shot("reader");
        // The Reader's voice button at the right of the page toolbar.
        run.click(1085, 45);
        View_Places places;
        ASSERT_TRUE(wait_until([&] { return view_open(run, "view-opened"); }, 30000))
            << "the voice view did not open";
        ASSERT_TRUE(wait_until([&] { return fake.requests.load() == 1; }, 30000)) << "the catalog was not requested";
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        run.shot("voices-100");  // "4 compatible Azure voices loaded"

        // English (the preview language once the catalog is loaded): "Ava (en-US)" is the third row.
        auto [dx, dy] = places.override_dropdown();
        run.click(dx, dy);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        run.shot("override-menu");
        auto [rx, ry] = places.override_row(2);
        run.click(rx, ry);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        run.shot("override-chosen");
        auto [px, py] = places.override_preview();
        run.click(px, py);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        run.shot("previewing");
        auto [sx, sy] = places.stop_preview();
        run.click(sx, sy);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        run.shot("preview-stopped");
        EXPECT_EQ(fake.requests.load(), 1);
        ASSERT_TRUE(close_program(run));
    }
    nlohmann::json settings = read_settings(data_home);
    ASSERT_TRUE(settings.is_object());
    ASSERT_TRUE(settings.contains("azureVoiceOverrides")) << settings.dump();
    EXPECT_EQ(settings["azureVoiceOverrides"],
              nlohmann::json::parse(R"([{"language":"en","voiceId":"en-US-AvaNeural"}])"))
        << settings.dump();

    {
        // At 150 %: the same view, scaled; the override is shown for English.
        Voice_Run run;
        ASSERT_TRUE(start_program(run, temp, data_home, 150, "second"));
        run.click(1085, 45);
        ASSERT_TRUE(wait_until([&] { return view_open(run, "view-opened-150"); }, 30000));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        run.shot("voices-150");
        ASSERT_TRUE(close_program(run));
    }
}

namespace {


// The bytes of a little-endian field of a file.
uint32_t file_u32(const std::string& path, size_t at, int bytes) {
    std::ifstream file(path, std::ios::binary);
    file.seekg(std::streamoff(at));
    uint32_t value = 0;
    for (int i = 0; i < bytes; i++) value |= uint32_t(uint8_t(file.get())) << (8 * i);
    return value;
}

}  // namespace

TEST(Program_Voices, WordIsSavedWithItsPronunciationAndReusesIt) {
    if (!fake_services_ready(speech_host)) GTEST_SKIP() << "needs tests/support/with-fake-services and with-keyring (root)";
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Fake_Speech_Services fake(fake_tls_cert(), fake_tls_key());
    ASSERT_TRUE(fake.start()) << "127.0.0.1:443 is taken";
    store_service_key("azure-translator-key", "test-translator-key");
    store_service_key("azure-translator-region", "westeurope");
    store_service_key("elevenlabs-api-key", "test-elevenlabs-key");
    Xvfb_Server server(1600, 1000);
    ASSERT_TRUE(server.ok());
    Temp_Dir temp;
    std::string data_home = temp.file("data");

    Voice_Run run;
    ASSERT_TRUE(start_program(run, temp, data_home, 100, "save",
                              {{"primarySpeechProvider", 1}, {"saveAudioWithVocabularyDefault", true}}));
    // The sentence is typed into the source text and translated. Keys that reach a loaded program together with
    // the click, before the field has the keyboard, are not typed ("und und Katze"): the text is typed again
    // until the translator was asked for all of it.
    const std::string sentence = "Hund und Katze schlafen.";
    ASSERT_TRUE(wait_until([&] {
        run.click(600, 320);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        press_keys("ctrl+a BackSpace");
        command_output("xdotool type --delay 20 " + shell_word(sentence));
        run.click(850, 162);  // Translate
        return wait_until([&] { return fake.translated(sentence); }, 5000);
    }, 60000)) << "the translator was never asked for \"" << sentence << "\"";
    std::string db = run.data_home + "/Quenlith/quenlith.db";
    auto card_with_audio = [&] {
        return sqlite_query(db, "SELECT c.source_text, ca.mime_type, ca.voice_id FROM cards c "
                                "JOIN card_audio ca ON ca.card_id = c.id JOIN audio_cache a ON a.cache_key = ca.cache_key");
    };
    // The first word: a double-click selects it and opens the popup; then Save vocabulary with "Save
    // pronunciation audio" on (the default for a new word with a speech key). A loaded machine may take the
    // clicks before the translation or the popup is drawn, so until the save counts.
    std::string row;
    ASSERT_TRUE(wait_until([&] {
        run.click(282, 676, 2);  // one xdotool run: a busy machine cannot part the two clicks
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        run.shot("popup");
        run.click(382, 630);
        return wait_until([&] { return !(row = card_with_audio()).empty(); }, 20000);
    }, 90000)) << "no card with audio: " << sqlite_query(db, "SELECT source_text FROM cards");
    run.shot("saved");
    EXPECT_EQ(row, "Hund|audio/wav|SKJbjOMrv5FZemHNDPeq");  // the default ElevenLabs voice
    EXPECT_EQ(fake.speech_requests.load(), 1);
    std::string relative = sqlite_query(db, "SELECT a.relative_path FROM card_audio ca JOIN audio_cache a ON a.cache_key = ca.cache_key");
    std::string file = run.data_home + "/Quenlith/" + relative;
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_EQ(std::filesystem::file_size(file), 44 + Fake_ElevenLabs::pcm_for("Hund").size());
    EXPECT_EQ(file_u32(file, 22, 2), 1u);       // mono
    EXPECT_EQ(file_u32(file, 24, 4), 24000u);   // 24 kHz
    EXPECT_EQ(file_u32(file, 34, 2), 16u);      // 16-bit

    // Saving the word again reuses the saved audio: no synthesis request. The save closed the popup: the word is
    // opened again (a loaded machine may take the clicks before the popup is drawn, so until the save counts).
    EXPECT_TRUE(wait_until([&] {
        run.click(282, 676, 2);  // one xdotool run: a busy machine cannot part the two clicks
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        run.click(382, 630);
        return wait_until([&] { return sqlite_query(db, "SELECT encounter_count FROM cards") == "2"; }, 3000);
    }, 60000)) << sqlite_query(db, "SELECT encounter_count FROM cards");
    run.shot("saved-again");
    EXPECT_EQ(fake.speech_requests.load(), 1);
    ASSERT_TRUE(close_program(run));
}
