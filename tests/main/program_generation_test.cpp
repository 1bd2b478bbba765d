// Generated speech end to end: the real program under a private X server with its service keys in a private
// keyring, ElevenLabs as the speech provider and the outside services faked under their real host names over
// verified TLS (tests/support/with-fake-services), audio on SDL's dummy driver. The fake ElevenLabs answers
// chunk requests on command, so the test decides when each chunk of a three-chunk text is ready:
// - "Play available" after chunk 1 starts playback; the playback waits for chunk 2 when the first chunk has run
//   out (still playing, no end), takes chunks 2 and 3 as they come and ends after the last one;
// - a generation stopped after chunk 1 by quitting is offered again after a restart, its remaining text dimmed,
//   and "Generate remaining" asks only for the two missing chunks and completes the same generation.
// On the Vocabulary page of a profile seeded by SQL, a word's new pronunciation is generated as a preview and
// "Update audio" links the card to the new recording.
// Pictures of every step are kept in the test's folder and in $QUENLITH_SCREENSHOT_DIR when set.
//
// Runs only inside with-fake-services and with-keyring (its own CTest entry); elsewhere it is skipped.
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_elevenlabs.h"
#include "fake_https_server.h"
#include "storage/storage.h"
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
    Fake_Generation_Services(const char* cert, const char* key) : https_(cert, key) {
        httplib::Server& server = https_.server();
        server.Post("/translate", [this](const httplib::Request& request, httplib::Response& response) {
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
        speech.install(server, "/v1/text-to-speech/.*");
    }
    ~Fake_Generation_Services() {
        speech.hold = false;
        https_.stop();
    }
    bool start() { return https_.start(); }
    // Every source text the translator was given, joined.
    std::string translated() {
        std::lock_guard<std::mutex> guard(mutex_);
        return translated_;
    }

    Fake_ElevenLabs speech;

private:
    Fake_Https_Server https_;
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

// Types `text` into the Reader and presses Translate until the translator was given each of its sentences. A
// loaded machine may drop the first keystrokes before the text field takes them: then the field is cleared and
// the text typed again (sentences translated before come from the cache and were counted then).
bool enter_and_translate(Reader_Run& run, Fake_Generation_Services& fake, const std::string& text) {
    size_t before = fake.translated().size();
    auto all_sent = [&] {
        std::string sent = fake.translated().substr(before);
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find(". ", at);
            end = end == std::string::npos ? text.size() : end + 1;
            if (sent.find(text.substr(at, end - at)) == std::string::npos) return false;
            at = end + 1;
        }
        return true;
    };
    for (int attempt = 0; attempt < 3; attempt++) {
        run.click(text_input_x, text_input_y);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (attempt > 0) press_keys("ctrl+a BackSpace");
        command_output("xdotool type --delay 3 " + shell_word(text));
        if (wait_until([&] {
                run.click(translate_x, translate_y);
                return wait_until(all_sent, 5000);
            }, 30000))
            return true;
    }
    ADD_FAILURE() << "the translator was given: " << fake.translated().substr(before);
    return false;
}

// The generation rows of a profile as "generation_id|total|ready|complete", oldest first.
std::vector<std::string> generation_rows_of(const std::string& data_home) {
    std::string rows = sqlite_query(data_home + "/Quenlith/quenlith.db", "SELECT generation_id||'|'||total_chunks||'|'||ready_chunks||'|'||"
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
std::vector<std::string> generation_rows(const Reader_Run& run) { return generation_rows_of(run.data_home); }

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

// Whether the Reader's audio buttons are split ("Play available", "Generate remaining", "Stop"): the voice
// drop-down then ends left of x 1064, where the header's own background shows between it and the buttons.
bool audio_buttons_split(const Capture_Frame& frame) {
    return frame.width > 0 && frame_rgb(frame, 1064, audio_buttons_y) == frame_rgb(frame, 1064, 18);
}

// The brightest ink inside `area` of a screenshot that is not the blue of translations (blue at most 60 above
// red), as the mean of its channels: the source text, whose audio-less part is drawn dimmed.
int brightest_source_ink(const Capture_Frame& frame, Rect area) {
    int brightest = 0;
    for (int y = area.y; y < area.y + area.height; y++)
        for (int x = area.x; x < area.x + area.width; x++) {
            uint32_t rgb = frame_rgb(frame, x, y);
            int r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
            if (b - r <= 60) brightest = std::max(brightest, (r + g + b) / 3);
        }
    return brightest;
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
        // A click taken before the frame that draws the button is lost on a loaded machine: then once more.
        ASSERT_TRUE(wait_until([&] {
            click_away(run, play_available_x, audio_buttons_y);
            return wait_until([&] { return audio_button_selected(run.shot("first-playing"), play_available_x); }, 10000);
        }, 30000)) << "Play available did not start playback";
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

    // ---- Stopped after chunk 1 (the program quits while chunk 2 is made), then resumed after a restart ----
    std::string second_text = three_chunk_text("The cat", "sleeps under the warm red blanket by the fire.");
    std::string generation_id;
    {
        Reader_Run run;
        ASSERT_TRUE(start_program(run, temp, data_home, "second"));
        ASSERT_TRUE(enter_and_translate(run, fake, second_text));
        speech.hold_at = 5;  // this text's chunk 2
        speech.hold = true;
        ASSERT_TRUE(wait_until([&] {
            click_away(run, read_source_x, audio_buttons_y);
            return wait_until([&] { return speech.requests.load() >= 4; }, 5000);
        }, 60000)) << "Read source sent no speech request";
        ASSERT_TRUE(wait_until([&] { return speech.held.load() == 1; }, 60000)) << "chunk 2 was not asked for";
        ASSERT_TRUE(wait_until([&] {
            std::vector<std::string> rows = generation_rows(run);
            return rows.size() == 2 && rows[1].substr(36) == "|3|1|0";
        }, 30000));
        generation_id = generation_rows(run)[1].substr(0, 36);
        run.shot("second-chunk-1-ready");
        ASSERT_TRUE(close_program(run)) << "the program did not quit during a generation";
    }
    speech.hold = false;
    ASSERT_TRUE(wait_until([&] { return speech.held.load() == 0; }, 30000));
    EXPECT_EQ(generation_rows_of(data_home).at(1), generation_id + "|3|1|0");
    // Without its cached translations the text is sent to the translator again, which shows it was typed whole.
    sqlite_query(data_home + "/Quenlith/quenlith.db", "DELETE FROM translation_cache");
    {
        Reader_Run run;
        ASSERT_TRUE(start_program(run, temp, data_home, "third"));
        // The same text again: the stored generation is offered, "Audio: 1/3 chunks ready. Choose Generate
        // remaining to continue.", with the text that has no audio yet dimmed.
        ASSERT_TRUE(enter_and_translate(run, fake, second_text));
        ASSERT_TRUE(wait_until([&] { return audio_buttons_split(run.shot("third-restored")); }, 30000))
            << "the stopped generation was not offered again";
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        int requests_before = speech.requests.load();
        // The first sentence (chunk 1) is drawn in full text colour, the last one (chunk 3) dimmed.
        Rect first_source_line{270, 664, 560, 26};
        int first_ink = brightest_source_ink(run.shot("third-restored-top"), first_source_line);
        command_output("xdotool mousemove " + std::to_string(run.g.x + 700) + " " + std::to_string(run.g.y + 720) +
                       " click --repeat 150 --delay 10 5");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        Rect last_source_line{270, 716, 560, 26};  // above its own translation
        int last_ink = 0;
        EXPECT_TRUE(wait_until([&] {
            last_ink = brightest_source_ink(run.shot("third-restored-end"), last_source_line);
            return last_ink > 100 && last_ink + 30 < first_ink;
        }, 10000)) << "first sentence ink " << first_ink << ", last sentence ink " << last_ink;
        // Scrolled back to where chunk 1 ends and chunk 2 begins, for the reviewer.
        command_output("xdotool click --repeat 50 --delay 10 4");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        run.shot("third-restored-boundary");
        // The readiness label is cut to the pane; its tooltip shows the whole line.
        command_output("xdotool mousemove " + std::to_string(run.g.x + 800) + " " + std::to_string(run.g.y + 806));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        run.shot("third-restored-label");

        // "Generate remaining" asks only for chunks 2 and 3 and completes the same generation.
        ASSERT_TRUE(wait_until([&] {
            click_away(run, generate_remaining_x, audio_buttons_y);
            return wait_until([&] { return speech.requests.load() > requests_before; }, 10000);
        }, 30000)) << "Generate remaining sent no request";
        ASSERT_TRUE(wait_until([&] {
            std::vector<std::string> rows = generation_rows(run);
            return rows.size() == 2 && rows[1].substr(36) == "|3|3|1";
        }, 60000)) << generation_rows(run).at(1);
        run.shot("third-generated");
        EXPECT_EQ(generation_rows(run).at(1).substr(0, 36), generation_id);
        EXPECT_EQ(speech.requests.load() - requests_before, 2);
        std::vector<std::string> texts = speech.texts();
        ASSERT_GE(texts.size(), 2u);
        // Chunk 1 (asked for before the restart) and the two chunks asked for now make the whole text, and the
        // first of them is the chunk 2 the stopped run asked for.
        EXPECT_EQ(texts[texts.size() - 2], texts[4]);
        EXPECT_EQ(without_spaces(texts[3] + texts[texts.size() - 2] + texts.back()), without_spaces(second_text));
        ASSERT_TRUE(close_program(run));
    }
}

namespace {

// A profile with one German card, "Hund", whose pronunciation is a saved recording (a short 16 kHz WAV).
struct Vocabulary_Profile {
    std::string data_home;
    std::string database() const { return data_home + "/Quenlith/quenlith.db"; }

    explicit Vocabulary_Profile(const std::string& home) : data_home(home) {
        std::string profile = data_home + "/Quenlith";
        std::filesystem::create_directories(profile + "/audio");
        Repository repository;
        EXPECT_EQ(repository_open(&repository, database()), "");
        std::string wav = saved_wav();
        std::string key = audio_cache_key(wav);
        std::ofstream(profile + "/audio/" + audio_asset_file_name(key), std::ios::binary) << wav;
        std::string sql =
            "BEGIN;"
            "INSERT INTO cards(id, source_text, normalized_source, translation, source_language, target_language, "
            "state, created_at, updated_at, last_seen_at) VALUES(1,'Hund','hund','dog','de','en',0,1000,2000,2000);"
            "INSERT INTO audio_cache VALUES('" + key + "','audio/" + audio_asset_file_name(key) + "'," +
            std::to_string(wav.size()) + ",1,1);"
            "INSERT INTO card_audio VALUES(1,'" + key + "','audio/wav','de-DE-KatjaNeural','de-DE',0,1);"
            "COMMIT;";
        {
            std::lock_guard<std::mutex> guard(repository.lock);
            EXPECT_EQ(execute(&repository, sql), "");
        }
        repository_close(&repository);
    }
    static std::string saved_wav() {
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
};

constexpr int vocabulary_tab_x = 107, vocabulary_tab_y = 185;

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(Program_Vocabulary_Audio, GenerateThenUpdateAudioRelinksTheCardToANewRecording) {
    if (!fake_services_ready(speech_host)) GTEST_SKIP() << "needs tests/support/with-fake-services and with-keyring (root)";
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Fake_Generation_Services fake(fake_tls_cert(), fake_tls_key());
    ASSERT_TRUE(fake.start()) << "127.0.0.1:443 is taken";
    store_service_key("elevenlabs-api-key", "test-elevenlabs-key");
    Xvfb_Server server(1400, 1000);
    ASSERT_TRUE(server.ok());
    Temp_Dir temp;
    Vocabulary_Profile profile(temp.file("data"));
    std::string link = "SELECT ca.cache_key||'|'||a.relative_path FROM card_audio ca "
                       "JOIN audio_cache a ON a.cache_key = ca.cache_key WHERE ca.card_id = 1";
    std::string before = sqlite_query(profile.database(), link);
    ASSERT_FALSE(before.empty());

    Reader_Run run;
    ASSERT_TRUE(start_program(run, temp, profile.data_home, "vocabulary"));
    run.click(vocabulary_tab_x, vocabulary_tab_y);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    run.shot("vocabulary-page");
    // Open the word in the basic editor and scroll the editor to its end, where the pronunciation section shows
    // its buttons as icons: generate, play current, play updated, update audio, discard.
    run.click(300, 479);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    run.click(846, 471);  // "Basic Edit"
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    command_output("xdotool mousemove " + std::to_string(run.g.x + 980) + " " + std::to_string(run.g.y + 700) +
                   " click --repeat 40 --delay 20 5");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    run.shot("word-open");  // "Current audio is saved. Generate a fresh preview to compare."
    constexpr int generate_x = 733, update_x = 877, buttons_y = 660;

    // "Regenerate audio": one synthesis of the word; the preview is not saved yet.
    ASSERT_TRUE(wait_until([&] {
        click_away(run, generate_x, buttons_y);
        return wait_until([&] { return fake.speech.requests.load() >= 1; }, 10000);
    }, 60000)) << "no synthesis request";
    std::string preview = "SELECT complete FROM speech_generations";
    ASSERT_TRUE(wait_until([&] { return sqlite_query(profile.database(), preview) == "1"; }, 60000));
    EXPECT_EQ(sqlite_query(profile.database(), link), before);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    run.shot("preview-ready");  // "New preview ready — not saved."

    // "Update audio" saves the preview as the word's recording: the card now names a new file that exists.
    std::string after;
    ASSERT_TRUE(wait_until([&] {
        click_away(run, update_x, buttons_y);
        return wait_until([&] {
            after = sqlite_query(profile.database(), link);
            return !after.empty() && after != before;
        }, 5000);
    }, 60000)) << "the card still links " << after;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    run.shot("audio-updated");
    std::string relative = after.substr(after.find('|') + 1);
    std::string file = profile.data_home + "/Quenlith/" + relative;
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_EQ(std::filesystem::file_size(file), 44 + Fake_ElevenLabs::pcm_for("Hund").size());
    EXPECT_EQ(after.substr(0, after.find('|')), audio_cache_key(read_file(file)));
    EXPECT_NE(sqlite_query(profile.database(), "SELECT voice_id FROM card_audio WHERE card_id = 1"), "de-DE-KatjaNeural");
    EXPECT_EQ(fake.speech.requests.load(), 1);  // the update sends no synthesis
    std::vector<std::string> texts = fake.speech.texts();
    EXPECT_EQ(texts, std::vector<std::string>{"Hund"});
    ASSERT_TRUE(close_program(run));
}
