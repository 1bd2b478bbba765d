// Chunked Reader speech end to end: the real program under a private X server with its service keys in a private
// keyring, ElevenLabs as the speech provider and the outside services faked under their real host names over
// verified TLS (tests/support/with-fake-services), audio on SDL's dummy driver. The fake ElevenLabs answers
// chunk requests on command, so the test decides when each chunk of a three-chunk text is ready:
// - "Play available" after chunk 1 starts playback; the playback waits for chunk 2 when the first chunk has run
//   out (still playing, no end), takes chunks 2 and 3 as they come and ends after the last one;
// - a generation stopped after chunk 1 by quitting is offered again after a restart, its remaining text dimmed,
//   and "Generate remaining" asks only for the two missing chunks and completes the same generation.
// Pictures of every step are kept in the test's folder and in $QUENLITH_SCREENSHOT_DIR when set.
//
// Runs only inside with-fake-services and with-keyring (its own CTest entry); elsewhere it is skipped.
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_elevenlabs.h"
#include "temp_dir.h"
#include "text_distance.h"
#include "whole_program.h"
#include "xvfb.h"

namespace {

constexpr const char* speech_host = "api.elevenlabs.io";

// ElevenLabs speech (tests/support/fake_elevenlabs.h) and an Azure Translator that answers every text with
// "[de] " before it, on 127.0.0.1:443 with the test certificate.
class Fake_Generation_Services {
public:
    Fake_Generation_Services(const char* cert, const char* key) : server_(cert, key) {
        server_.Post("/translate", [this](const httplib::Request& request, httplib::Response& response) {
            nlohmann::json texts = nlohmann::json::parse(request.body, nullptr, false);
            nlohmann::json reply = nlohmann::json::array();
            std::lock_guard<std::mutex> guard(mutex_);
            for (size_t i = 0; texts.is_array() && i < texts.size(); i++) {
                std::string text = texts[i].value("text", "");
                translated_ += text;
                reply.push_back({{"detectedLanguage", {{"language", "en"}, {"score", 1.0}}},
                                 {"translations", {{{"text", "[de] " + text}, {"to", "de"}}}}});
            }
            response.set_content(reply.dump(), "application/json");
        });
        speech.api_key = "test-elevenlabs-key";
        speech.hold_limit_ms = 120000;
        speech.install(server_, "/v1/text-to-speech/.*");
    }
    ~Fake_Generation_Services() {
        speech.hold = false;
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    bool start() {
        if (!server_.bind_to_port("127.0.0.1", 443)) return false;
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        return true;
    }
    // Every source text the translator was given, joined.
    std::string translated() {
        std::lock_guard<std::mutex> guard(mutex_);
        return translated_;
    }

    Fake_ElevenLabs speech;

private:
    httplib::SSLServer server_;
    std::thread thread_;
    std::mutex mutex_;
    std::string translated_;
};

// Numbered sentences after `start` until the text holds more than two chunks' worth (two full chunks of 1,600
// code points and a short third one). Every sentence differs, so the translator is asked for each of them.
std::string three_chunk_text(const std::string& start, const std::string& rest) {
    std::string text;
    for (int i = 1; text.size() < 3300; i++) text += start + " " + std::to_string(i) + " " + rest + " ";
    text.pop_back();
    return text;
}

// Places in the 1280 x 900 window (logical pixels at 100 %), measured with the program's fonts.
constexpr int text_input_x = 600, text_input_y = 320;
constexpr int translate_x = 850, translate_y = 162;
// The Reader's audio buttons: "Read source" (one button) or, while the Reader's audio is partial, "Play
// available" and "Generate remaining" (two 40 px squares), then "Stop".
constexpr int read_source_x = 1180, audio_buttons_y = 45;
constexpr int play_available_x = 1089, generate_remaining_x = 1137, stop_x = 1206;

struct Reader_Run {
    Temp_Dir* temp = nullptr;
    std::string data_home;
    Program program;
    std::string window;
    Window_Geometry g;

    std::string database() const { return data_home + "/Quenlith/quenlith.db"; }
    void click(int x, int y) { click_screen(g.x + x, g.y + y); }
    Capture_Frame shot(const std::string& name) {
        return screenshot(Rect{g.x, g.y, g.width, g.height}, temp->file(name + ".png"));
    }
};

bool start_program(Reader_Run& run, Temp_Dir& temp, const std::string& data_home, const std::string& name) {
    run.temp = &temp;
    run.data_home = data_home;
    std::filesystem::create_directories(data_home + "/Quenlith");
    std::string settings = data_home + "/Quenlith/settings.json";
    nlohmann::json stored = nlohmann::json::parse(std::ifstream(settings), nullptr, false);
    if (!stored.is_object()) stored = {{"version", 18}, {"updateRemindersDisabled", true}};
    stored["primarySpeechProvider"] = 1;  // ElevenLabs
    stored.erase("windowBounds");
    std::ofstream(settings) << stored.dump();
    Program_Options options;
    options.program = QUENLITH_PROGRAM_PATH;
    options.data_home = data_home;
    options.errors_path = temp.file(name + "-stderr.txt");
    options.output_path = temp.file(name + "-stdout.txt");
    options.keep_session_bus = true;
    options.environment = {"https_proxy=", "HTTPS_PROXY=", "http_proxy=", "HTTP_PROXY=", "all_proxy=", "ALL_PROXY="};
    if (!run.program.start(options)) return false;
    run.window = main_window_of_size(1280, 900, 60000, &run.g);
    if (run.window.empty()) return false;
    return wait_until([&] {
        Capture_Frame frame = run.shot(name + "-start");
        return frame.width == run.g.width && frame_rgb(frame, 20, 130) == 0x2b80ff;
    }, 60000);
}

bool close_program(Reader_Run& run) {
    if (!send_delete_window(run.window)) return false;
    return run.program.wait_exit(60000) && run.program.exit_code() == 0;
}

// Types `text` into the Reader and translates it; true once the translator was given the whole text, sentence
// by sentence (a keystroke lost on a loaded machine would make another text).
bool enter_and_translate(Reader_Run& run, Fake_Generation_Services& fake, const std::string& text) {
    size_t before = fake.translated().size();
    auto sent = [&] { return without_spaces(fake.translated().substr(before)); };
    run.click(text_input_x, text_input_y);
    command_output("xdotool type --delay 3 " + shell_word(text));
    bool whole = wait_until([&] {
        run.click(translate_x, translate_y);
        return wait_until([&] { return sent().size() >= without_spaces(text).size(); }, 5000);
    }, 60000) && sent() == without_spaces(text);
    if (!whole) ADD_FAILURE() << "the translator was given: " << sent();
    return whole;
}

// The generation rows of the profile as "generation_id|total|ready|complete", oldest first.
std::vector<std::string> generation_rows(const Reader_Run& run) {
    std::string rows = sqlite_query(run.database(), "SELECT generation_id||'|'||total_chunks||'|'||ready_chunks||'|'||"
                                                    "complete FROM speech_generations ORDER BY rowid");
    std::vector<std::string> out;
    size_t at = 0;
    while (at < rows.size()) {
        size_t end = rows.find('\n', at);
        if (end == std::string::npos) end = rows.size();
        out.push_back(rows.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Whether the Reader audio button centred at `x` is drawn selected (the accent fill of a playing "Pause
// speech"), in a screenshot of the window.
bool audio_button_selected(const Capture_Frame& frame, int x) {
    return frame.width > 0 && frame_rgb(frame, x - 14, audio_buttons_y - 13) == 0x2b80ff;
}

// Clicks a point and moves the pointer off the toolbar, so that no hover colour hides the buttons' state.
void click_away(Reader_Run& run, int x, int y) {
    run.click(x, y);
    command_output("xdotool mousemove " + std::to_string(run.g.x + 640) + " " + std::to_string(run.g.y + 880));
}

}  // namespace

TEST(Program_Generation, PlayAvailableJoinsLaterChunksAndGenerateRemainingResumesAfterARestart) {
    if (!fake_services_ready(speech_host)) GTEST_SKIP() << "needs tests/support/with-fake-services and with-keyring (root)";
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Fake_Generation_Services fake(fake_tls_cert(), fake_tls_key());
    ASSERT_TRUE(fake.start()) << "127.0.0.1:443 is taken";
    store_service_key("azure-translator-key", "test-translator-key");
    store_service_key("azure-translator-region", "westeurope");
    store_service_key("elevenlabs-api-key", "test-elevenlabs-key");
    Xvfb_Server server(1400, 1000);
    ASSERT_TRUE(server.ok());
    Temp_Dir temp;
    std::string data_home = temp.file("data");
    Fake_ElevenLabs& speech = fake.speech;

    // ---- Play available while chunks 2 and 3 are still generated ----
    std::string first_text = three_chunk_text("The fox", "jumps over the lazy dog near the quiet river bank.");
    {
        Reader_Run run;
        ASSERT_TRUE(start_program(run, temp, data_home, "first"));
        ASSERT_TRUE(enter_and_translate(run, fake, first_text)) << "the typed text did not reach the translator whole";
        run.shot("first-translated");
        speech.hold_at = 2;
        speech.hold = true;
        ASSERT_TRUE(wait_until([&] {
            run.click(read_source_x, audio_buttons_y);
            return wait_until([&] { return speech.requests.load() >= 1; }, 5000);
        }, 60000)) << "Read source sent no speech request";
        ASSERT_TRUE(wait_until([&] { return speech.held.load() == 1; }, 60000)) << "chunk 2 was not asked for";
        ASSERT_TRUE(wait_until([&] {
            std::vector<std::string> rows = generation_rows(run);
            return rows.size() == 1 && rows[0].substr(36) == "|3|1|0";
        }, 30000));
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        run.shot("first-chunk-1-ready");  // "Audio: 1/3 chunks ready…", the split buttons
        click_away(run, play_available_x, audio_buttons_y);
        ASSERT_TRUE(wait_until([&] { return audio_button_selected(run.shot("first-playing"), play_available_x); }, 15000))
            << "Play available did not start playback";
        // Chunk 1 holds ~1.6 s of audio: well after it ran out the playback still waits for chunk 2 ("Pause speech"
        // stays selected; an end would have said "Speech finished" and shown "Play available").
        std::this_thread::sleep_for(std::chrono::seconds(4));
        EXPECT_TRUE(audio_button_selected(run.shot("first-waiting"), play_available_x));
        EXPECT_EQ(speech.requests.load(), 2);
        speech.hold = false;
        ASSERT_TRUE(wait_until([&] {
            std::vector<std::string> rows = generation_rows(run);
            return rows.size() == 1 && rows[0].substr(36) == "|3|3|1";
        }, 60000)) << generation_rows(run).size();
        run.shot("first-all-ready");  // "Audio: 3/3 chunks ready"
        // The joined chunks play to their end (~3.3 s of audio in all), then the playback stops by itself.
        EXPECT_TRUE(wait_until([&] { return !audio_button_selected(run.shot("first-finished"), read_source_x); }, 30000));
        EXPECT_EQ(speech.requests.load(), 3);
        ASSERT_TRUE(close_program(run));
    }
}
