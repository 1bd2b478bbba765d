// "Read source" in the whole program under a private X server at 1280 x 900: the user types a paragraph (English)
// or pastes it (Chinese, read per character, Japanese, read per phrase, and Korean, whose words espeak-ng joins),
// translates it through a fake Azure Translator and has it read aloud by the product speech worker (espeak-ng) with
// a voice from a fake Azure voice list. Screenshots every 250 ms follow the spoken-unit highlight through the
// Reader's source text; Pause holds it, Resume moves it on; the audio device plays the whole recording, its tail
// included, before "Speech finished"; a second "Read source" replays the Reader's cache and no worker process
// starts. The status line is read back with the product OCR worker.
//
// The program runs from a folder of its own whose azure-speech/ worker is a small script that notes each start
// and then runs the real worker a second later, so that the "Preparing" state can be seen on any machine, and keeps
// a copy of each reply, so that the recording can be compared with what the audio device played (SDL's disk
// driver). Worker processes are also watched in /proc as children of the program.
//
// The X server also ends under the program while it speaks (display_end_checks.h).
//
// Runs only inside with-fake-services and with-keyring (its own CTest entry); elsewhere it is skipped.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/prctl.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "domain/base/hash.h"
#include "display_end_checks.h"
#include "domain/speech/speech.h"
#include "fake_https_server.h"
#include "temp_dir.h"
#include "clipboard_owner.h"
#include "status_line_reader.h"
#include "whole_program.h"
#include "xvfb.h"

namespace {

constexpr const char* translator_host = "api.cognitive.microsofttranslator.com";

// The fake Azure Translator (every text comes back with "[de] " before it, in the language the row says was
// detected) and the fake Azure voice list (one voice per language of the table).
class Fake_Reader_Speech {
public:
    Fake_Reader_Speech(const char* cert, const char* key) : https_(cert, key) {
        httplib::Server& server = https_.server();
        server.Post("/translate", [this](const httplib::Request& request, httplib::Response& response) {
            translations++;
            nlohmann::json texts = nlohmann::json::parse(request.body, nullptr, false);
            nlohmann::json reply = nlohmann::json::array();
            std::string detected;
            {
                std::lock_guard lock(mutex_);
                detected = detected_;
            }
            for (size_t i = 0; texts.is_array() && i < texts.size(); i++)
                reply.push_back({{"detectedLanguage", {{"language", detected}, {"score", 1.0}}},
                                 {"translations", {{{"text", "[de] " + texts[i].value("text", "")}, {"to", "de"}}}}});
            response.set_content(reply.dump(), "application/json");
        });
        server.Get("/cognitiveservices/voices/list", [this](const httplib::Request&, httplib::Response& response) {
            voice_lists++;
            nlohmann::json voices = nlohmann::json::array();
            for (auto [name, locale] : {std::pair{"en-US-AvaNeural", "en-US"}, std::pair{"zh-CN-XiaoxiaoNeural", "zh-CN"},
                                        std::pair{"ja-JP-NanamiNeural", "ja-JP"}, std::pair{"ko-KR-SunHiNeural", "ko-KR"}}) {
                std::string short_name = name;
                std::string display = short_name.substr(6, short_name.size() - 6 - 6);
                voices.push_back({{"ShortName", short_name}, {"DisplayName", display}, {"LocalName", display},
                                  {"Locale", locale}, {"Gender", "Female"}, {"VoiceType", "Neural"},
                                  {"SecondaryLocaleList", nlohmann::json::array()}});
            }
            response.set_content(voices.dump(), "application/json");
        });
    }
    ~Fake_Reader_Speech() { https_.stop(); }
    bool start() { return https_.start(); }
    void detect_as(const std::string& language) {
        std::lock_guard lock(mutex_);
        detected_ = language;
    }
    std::atomic<int> translations{0};
    std::atomic<int> voice_lists{0};

private:
    Fake_Https_Server https_;
    std::mutex mutex_;
    std::string detected_ = "en";
};

// The program in a folder of its own beside an azure-speech/ worker script that notes every start in a log, waits
// a second, runs the product worker and keeps a copy of its reply line.
struct Program_Folder {
    std::string program;
    std::string worker_log;
    std::string worker_replies;
};
bool make_program_folder(const std::string& dir, Program_Folder* folder) {
    std::filesystem::path built(QUENLITH_PROGRAM_PATH);
    std::filesystem::path worker = built.parent_path() / "azure-speech" / "quenlith-azure-speech";
    if (!std::filesystem::exists(worker)) return false;
    std::filesystem::create_directories(dir + "/azure-speech");
    std::error_code error;
    std::filesystem::create_hard_link(built, dir + "/quenlith", error);
    if (error) std::filesystem::copy_file(built, dir + "/quenlith", error);
    if (error) return false;
    folder->program = dir + "/quenlith";
    folder->worker_log = dir + "/worker-starts.log";
    folder->worker_replies = dir + "/worker-replies.log";
    std::string script = dir + "/azure-speech/quenlith-azure-speech";
    std::ofstream(script) << "#!/bin/sh\necho start >> " << shell_word(folder->worker_log) << "\nsleep 1\nreply=$("
                          << shell_word(worker.string()) << " \"$@\")\nstatus=$?\nprintf '%s\\n' \"$reply\" >> "
                          << shell_word(folder->worker_replies) << "\nprintf '%s\\n' \"$reply\"\nexit $status\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                             std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                             std::filesystem::perms::others_exec);
    return true;
}

// The recordings (WAV images) of the worker's successful replies, in order.
std::vector<std::string> worker_recordings(const std::string& replies) {
    std::ifstream in(replies);
    std::vector<std::string> recordings;
    for (std::string line; std::getline(in, line);) {
        nlohmann::json reply = nlohmann::json::parse(line, nullptr, false);
        if (!reply.is_object() || !reply.value("ok", false)) continue;
        if (std::optional<std::string> wav = base64_decode(reply.value("audio_base64", ""))) recordings.push_back(*wav);
    }
    return recordings;
}

// The 16-bit little-endian sample at byte `at` of PCM.
int pcm16_sample(std::string_view pcm, size_t at) {
    return int16_t(uint16_t(uint8_t(pcm[at])) | uint16_t(uint8_t(pcm[at + 1])) << 8);
}

// Seconds of sound in 16-bit PCM: the samples of the first channel that stand out from silence, over the rate.
// Speech resampled by the audio device counts almost the same as the recording it came from, wherever silence
// (before, between and after, or while paused) falls.
double sounding_seconds(std::string_view pcm, int rate, int channels) {
    size_t frame = size_t(channels) * 2, sounding = 0;
    for (size_t at = 0; at + frame <= pcm.size(); at += frame) sounding += std::abs(pcm16_sample(pcm, at)) >= 1000;
    return double(sounding) / rate;
}

int worker_starts(const std::string& log) {
    std::ifstream in(log);
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line == "start";
    return count;
}

// Watches the program's children in /proc and remembers every speech worker process it saw.
class Worker_Watch {
public:
    explicit Worker_Watch(pid_t program) : program_(program), thread_([this] { run(); }) {}
    ~Worker_Watch() {
        stop_ = true;
        thread_.join();
    }
    size_t seen() {
        std::lock_guard lock(mutex_);
        return workers_.size();
    }

private:
    void run() {
        while (!stop_) {
            std::string tasks = "/proc/" + std::to_string(program_) + "/task";
            if (DIR* dir = opendir(tasks.c_str())) {
                while (dirent* entry = readdir(dir)) {
                    if (entry->d_name[0] == '.') continue;
                    std::ifstream children(tasks + "/" + entry->d_name + "/children");
                    for (pid_t child; children >> child;) {
                        std::ifstream comm_file("/proc/" + std::to_string(child) + "/comm");
                        std::string comm;
                        std::getline(comm_file, comm);
                        if (comm.starts_with("quenlith-azure")) {
                            std::lock_guard lock(mutex_);
                            workers_.insert(child);
                        }
                    }
                }
                closedir(dir);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    pid_t program_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::set<pid_t> workers_;
    std::thread thread_;
};

// The stacked result pane's text area, where the source rows are drawn with the spoken unit filled.
constexpr Rect pane{270, 662, 960, 138};

// Where the spoken unit's fill is in a screenshot: the box of the pixels of its colour, or x = -1.
struct Highlight {
    int x = -1, y = -1, width = 0, height = 0;
    int thumb = -1;  // the top of the pane's scroll bar thumb, or -1 without a scroll bar
    bool operator==(const Highlight&) const = default;
};
bool spoken_fill(uint32_t rgb, uint32_t fill) {
    auto near = [](int a, int b) { return std::abs(a - b) <= 6; };
    return near(int(rgb >> 16), int(fill >> 16)) && near(int((rgb >> 8) & 0xff), int((fill >> 8) & 0xff)) &&
           near(int(rgb & 0xff), int(fill & 0xff));
}
// The top of the result pane's scroll bar thumb, down the bar just right of the pane: the bar's first pixel when
// it is not the track's (#08101d), else the first pixel under the track's top part; -1 without a scroll bar.
int scroll_thumb_top(const Capture_Frame& shot) {
    const int x = pane.x + pane.width + 5;
    int y = pane.y - 10;
    while (y < pane.y + pane.height && frame_rgb(shot, x, y) == 0x0a1626) y++;
    if (y >= pane.y + pane.height) return -1;
    while (y < pane.y + pane.height && frame_rgb(shot, x, y) == 0x08101d) y++;
    return y;
}
// Only runs of at least 6 pixels in each of 3 rows on top of each other count: the fill is a solid box, while
// the edges of blue text take its colour in a pixel or two, or along one row under a horizontal stroke of a
// Chinese or Japanese character.
Highlight highlight_in(const Capture_Frame& shot, uint32_t fill) {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
    auto solid = [&](int x, int y) {
        for (int dy = 0; dy < 3; dy++)
            for (int dx = 0; dx < 6; dx++)
                if (!spoken_fill(frame_rgb(shot, x + dx, y + dy), fill)) return false;
        return true;
    };
    for (int y = pane.y; y + 2 < pane.y + pane.height && y + 2 < shot.height; y++) {
        for (int x = pane.x; x + 5 < pane.x + pane.width && x + 5 < shot.width; x++) {
            if (!spoken_fill(frame_rgb(shot, x, y), fill) || !solid(x, y)) continue;
            left = std::min(left, x);
            top = std::min(top, y);
            right = std::max(right, x + 5);
            bottom = std::max(bottom, y + 2);
        }
    }
    if (right < 0) return Highlight{};
    return Highlight{left, top, right - left + 1, bottom - top + 1, scroll_thumb_top(shot)};
}
// Reading order: a later row, or further right on the same row; or the pane scrolled on to follow the words.
bool after(const Highlight& b, const Highlight& a) {
    if (b.thumb != a.thumb) return b.thumb > a.thumb;
    if (std::abs(b.y - a.y) > 4) return b.y > a.y;
    return b.x > a.x;
}

struct Speech_Run {
    Temp_Dir* temp = nullptr;
    Program program;
    std::string window;
    Window_Geometry g;
    int shots = 0;
    std::string tag;

    void click(int x, int y) { click_screen(g.x + x, g.y + y); }
    Capture_Frame shot(const std::string& name) {
        return screenshot(Rect{g.x, g.y, g.width, g.height}, temp->file(tag + "-" + name + ".png"));
    }
};

// One row of the table: a paragraph in a language, the voice that speaks it and how its units are cut.
struct Reading {
    const char* tag;
    const char* language;  // as the translator detects it
    const char* paragraph;
    const char* voice;     // as the status line names it
    bool paste = false;    // put in through the clipboard (xdotool cannot type it reliably)
};

// Logical points of the Reader at 1280 x 900 (no scale).
constexpr int source_x = 600, source_y = 320;  // the source text field
constexpr int translate_x = 850, translate_y = 162;
constexpr int read_x = 1179, read_y = 45;      // "Read source" / "Pause speech" / "Resume speech" (icon only)

// Follows the highlight every 100 ms until it has been on `count` places in reading order; the places seen.
// The window is captured without being written out, which keeps pace with the speech on a busy machine (writing
// a screenshot takes a second there); the last picture is kept.
std::vector<Highlight> follow_highlight(Speech_Run& run, uint32_t fill, size_t count, const std::string& name,
                                        int timeout_ms) {
    std::vector<Highlight> seen;
    wait_until([&] {
        Highlight at = highlight_in(capture_screen(Rect{run.g.x, run.g.y, run.g.width, run.g.height}), fill);
        if (at.x >= 0 && (seen.empty() || !(seen.back() == at))) seen.push_back(at);
        return seen.size() >= count;
    }, timeout_ms, 100);
    run.shot(name + "-" + std::to_string(run.shots++));
    return seen;
}

// The spoken unit's fill in the result pane: amber #ffbf49 at 120/255 over the pane's #0a1626.
constexpr uint32_t spoken_unit_fill = 0x7d6536;
constexpr int target_x = 1170, target_y = 162;  // the target-language field of the Translation options

// Whether the pane shows rows of source text: pixels of the source colour #eef3fb (the prompt is grey).
bool pane_has_source_text(const Capture_Frame& shot) {
    for (int y = pane.y; y < pane.y + pane.height && y < shot.height; y++)
        for (int x = pane.x; x < pane.x + pane.width && x < shot.width; x++)
            if (frame_rgb(shot, x, y) == 0xeef3fb) return true;
    return false;
}

// One program started on the Reader with the fake translator and voice list, the Azure keys stored and a worker
// that notes its starts; `environment` adds to the program's.
struct Speech_Session {
    Fake_Reader_Speech fake{fake_tls_cert(), fake_tls_key()};
    Temp_Dir temp;
    Program_Folder folder;
    std::unique_ptr<Xvfb_Server> server;
    Speech_Run run;

    // Fails the running test (and returns false) when a step does not work.
    bool start(const char* tag, const char* language, std::vector<std::string> environment = {}) {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        EXPECT_TRUE(fake.start()) << "127.0.0.1:443 is taken";
        fake.detect_as(language);
        store_service_key("azure-translator-key", "test-translator-key");
        store_service_key("azure-translator-region", "westus");
        store_service_key("azure-speech-key", "test-speech-key");
        store_service_key("azure-speech-region", "westus");
        if (!make_program_folder(temp.file("program"), &folder)) {
            ADD_FAILURE() << "the speech worker is not built";
            return false;
        }
        server = std::make_unique<Xvfb_Server>(1280, 900);
        if (!server->ok()) {
            ADD_FAILURE() << "no X server";
            return false;
        }
        std::string data_home = temp.file("data");
        std::filesystem::create_directories(data_home + "/Quenlith");
        std::ofstream(data_home + "/Quenlith/settings.json")
            << R"({"version":18,"updateRemindersDisabled":true,"uiScalePercent":100,"targetLanguage":"de"})";
        run.temp = &temp;
        run.tag = tag;
        Program_Options options;
        options.program = folder.program;
        options.data_home = data_home;
        options.errors_path = temp.file("stderr.txt");
        options.output_path = temp.file("stdout.txt");
        options.keep_session_bus = true;
        options.environment = {"https_proxy=", "HTTPS_PROXY=", "http_proxy=", "HTTP_PROXY=", "all_proxy=", "ALL_PROXY="};
        options.environment.insert(options.environment.end(), environment.begin(), environment.end());
        if (!run.program.start(options)) {
            ADD_FAILURE() << "the program did not start";
            return false;
        }
        run.window = main_window_of_size(1280, 900, 60000, &run.g);
        if (run.window.empty()) {
            ADD_FAILURE() << "no main window: " << run.g.width << " x " << run.g.height;
            return false;
        }
        bool drawn = wait_until([&] {
            Capture_Frame frame = run.shot("start");
            return frame.width == run.g.width && frame_rgb(frame, 20, 130) == 0x2b80ff;
        }, 60000);
        EXPECT_TRUE(drawn) << "the Reader was not drawn";
        return drawn;
    }

    // Puts the paragraph into the source field (typed, or pasted from a clipboard the test owns) and translates it.
    bool enter_and_translate(const char* paragraph, bool paste) {
        run.click(source_x, source_y);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        std::unique_ptr<Clipboard_Owner> clipboard;
        if (paste) {
            clipboard = std::make_unique<Clipboard_Owner>(paragraph);
            if (!clipboard->ok()) {
                ADD_FAILURE() << "the clipboard could not be taken";
                return false;
            }
            if (!clipboard->paste()) {
                ADD_FAILURE() << "the program did not paste";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        } else {
            command_output("xdotool type --delay 20 " + shell_word(paragraph));
        }
        run.click(translate_x, translate_y);
        if (!wait_until([&] { return fake.translations.load() >= 1; }, 30000)) {
            ADD_FAILURE() << "nothing was translated";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        run.shot("translated");
        return true;
    }
};

}  // namespace

class Program_Speech : public ::testing::TestWithParam<Reading> {};

TEST_P(Program_Speech, ReadSourceHighlightsTheSpokenUnitsPausesAndReplaysTheCache) {
    if (!fake_services_ready(translator_host)) GTEST_SKIP() << "needs tests/support/with-fake-services and with-keyring (root)";
    const Reading& reading = GetParam();
    Speech_Session session;
    Status_Reader status;
    status.start();
    // What the program plays goes to a file, through a device that plays a fifth slower than the clock (as a device
    // that started late, or a busy machine's, falls behind; the disk driver waits 29 ms, not 23 ms, for each 1,024
    // frames at 44.1 kHz): by the end of a recording of 10 to 22 s it is 2.5 to 5.5 s behind, longer than a device
    // that takes nothing is waited for, and still playing.
    std::string audio = session.temp.file("audio.raw");
    ASSERT_TRUE(session.start(reading.tag, reading.language,
                              {"SDL_AUDIO_DRIVER=disk", "SDL_AUDIO_DISK_OUTPUT_FILE=" + audio,
                               "SDL_AUDIO_DISK_TIMESCALE=1.25"}));
    Speech_Run& run = session.run;
    Program_Folder& folder = session.folder;
    Fake_Reader_Speech& fake = session.fake;
    Worker_Watch workers(run.program.pid);
    ASSERT_TRUE(session.enter_and_translate(reading.paragraph, reading.paste));

    // Read source: the worker is started and the status says so while it speaks in the background. The status
    // line of each state is kept and read once the timed part is over.
    run.click(read_x, read_y);
    ASSERT_TRUE(wait_until([&] { return worker_starts(folder.worker_log) == 1; }, 30000)) << "no worker was started";
    Capture_Frame preparing = run.shot("preparing");  // the worker waits a second before it speaks

    // The highlight walks through the units in reading order.
    const uint32_t fill = spoken_unit_fill;
    std::vector<Highlight> seen = follow_highlight(run, fill, 5, "speaking", 90000);
    Capture_Frame speaking = run.shot("speaking-status");
    ASSERT_GE(seen.size(), 5u) << "units highlighted: " << seen.size();
    for (size_t i = 1; i < seen.size(); i++)
        EXPECT_TRUE(after(seen[i], seen[i - 1])) << "unit " << i << " at " << seen[i].x << "," << seen[i].y
                                                 << " after " << seen[i - 1].x << "," << seen[i - 1].y
                                                 << " (thumbs at " << seen[i].thumb << ", " << seen[i - 1].thumb << ")";
    EXPECT_EQ(workers.seen(), 1u);

    // Pause holds the highlight (the same place over a second, and again 1.5 s later); Resume moves it on.
    run.click(read_x, read_y);
    Highlight held;
    Capture_Frame paused;
    ASSERT_TRUE(wait_until([&] {
        Highlight before = highlight_in(run.shot("pausing"), fill);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        paused = run.shot("paused");
        held = highlight_in(paused, fill);
        return held.x >= 0 && held == before;
    }, 20000, 10)) << "the highlight did not stop";
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(held == highlight_in(run.shot("paused-later"), fill)) << "the highlight moved while paused";
    run.click(read_x, read_y);
    Capture_Frame resumed;
    EXPECT_TRUE(wait_until([&] {
        Highlight now = highlight_in(resumed = run.shot("resumed-" + std::to_string(run.shots++)), fill);
        return now.x >= 0 && !(now == held);
    }, 30000, 250)) << "the highlight did not move on after Resume";

    // The end: the highlight is gone for good.
    Capture_Frame finished;
    ASSERT_TRUE(wait_until([&] {
        if (highlight_in(run.shot("ending"), fill).x >= 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return highlight_in(finished = run.shot("finished"), fill).x < 0;
    }, 90000, 250)) << "the speech did not end";

    // The device played the whole recording, its tail included, before "Speech finished" showed: the disk driver's
    // file, written as its device plays and closed with the playback's stream, holds as much sound as the recording
    // the worker sent, and nothing more comes once the status says so. Its format is the device's: 44.1 kHz
    // stereo 16-bit here.
    std::string heard = read_file_bytes(audio);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(read_file_bytes(audio).size(), heard.size()) << "the device still played after the end";
    std::vector<std::string> recordings = worker_recordings(folder.worker_replies);
    ASSERT_EQ(recordings.size(), 1u);
    Wav_Pcm recording = parse_wav_pcm(recordings[0]);
    ASSERT_TRUE(recording.ok && recording.fmt.size() >= 16);
    int channels = uint8_t(recording.fmt[2]);
    int rate = int(wav_read_u32(recording.fmt, 4));
    ASSERT_EQ(uint8_t(recording.fmt[14]), 16) << "a recording of 16-bit samples";
    double recorded = sounding_seconds(recording.pcm, rate, channels);
    double played = sounding_seconds(heard, 44100, 2);
    std::printf("%s: %.3f s of sound recorded (%.3f s long), %.3f s played\n", reading.tag, recorded,
                double(recording.pcm.size()) / (2.0 * channels * rate), played);
    EXPECT_NEAR(played, recorded, 0.03 + recorded * 0.002) << "the device did not play the whole recording";

    // Read source again: the Reader's cache plays at once; no worker is started.
    run.click(read_x, read_y);
    Capture_Frame cached;
    ASSERT_TRUE(wait_until([&] { return highlight_in(cached = run.shot("cached"), fill).x >= 0; }, 30000))
        << "the cached recording did not play";
    std::vector<Highlight> again = follow_highlight(run, fill, 5, "cached", 60000);
    EXPECT_GE(again.size(), 5u) << "units highlighted: " << again.size();
    EXPECT_EQ(worker_starts(folder.worker_log), 1);
    EXPECT_EQ(workers.seen(), 1u);
    EXPECT_EQ(fake.translations.load(), 1);

    // What the status line said in each state.
    if (status.available()) {
        const std::pair<const Capture_Frame*, std::string> said[] = {
            {&preparing, "Preparing source speech in the background"},
            {&speaking, std::string("Speaking foreign text with ") + reading.voice},
            {&paused, "Speech paused"},
            {&resumed, "Speech resumed"},
            {&finished, "Speech finished"},
            {&cached, std::string("Speaking cached foreign text with ") + reading.voice},
        };
        for (const auto& [frame, expected] : said) {
            std::string text = status.read(*frame);
            EXPECT_TRUE(reads_like(text, expected)) << "expected \"" << expected << "\", read \"" << text << "\"";
        }
    } else {
        std::printf("The OCR worker is not built: the status line was not read back\n");
    }

    ASSERT_TRUE(send_delete_window(run.window));
    EXPECT_TRUE(run.program.wait_exit(60000));
    EXPECT_EQ(run.program.exit_code(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Languages, Program_Speech,
    ::testing::Values(Reading{"english", "en",
                              "Reading aloud helps every learner hear each word clearly and remember it longer. "
                              "The page marks the word you hear. Listen to the sentence again whenever you like. "
                              "Short texts are read quickly and long texts take a little more time.",
                              "Ava"},
                      Reading{"chinese", "zh",
                              "我们今天一起去公园散步。天气很好，阳光明媚。我们看见了很多花和树。"
                              "孩子们在草地上玩耍。晚上我们一起回家吃饭。",
                              "Xiaoxiao", true},
                      // Phrases joined by "・", which espeak-ng speaks as one word.
                      Reading{"japanese_dot", "ja",
                              "ジョン・スミス氏が、昨日、来日した。店には、毎朝、コーヒー・紅茶・ジュースがあります。"
                              "政府は、来年も、電気・都市ガス料金の補助継続を、予算に、盛り込んだ。",
                              "Nanami", true},
                      Reading{"japanese", "ja",
                              "私は、毎日、学校で、友達と、日本語を、勉強しています。東京へ行きます。友達と一緒に公園で散歩をしました。"
                              "天気がとても良かったです。夜は家で本を読みます。",
                              "Nanami", true},
                      // Words that begin with ㄴ or ㅁ, read as one unit with the word beside them.
                      Reading{"korean", "ko",
                              "내일은 전국이 대체로 맑겠습니다. 정부는 물가 안정을 위해 노력하고 있다고 밝혔습니다. "
                              "서울시는 다음 달부터 대중교통 요금을 인상한다고 발표했습니다.",
                              "SunHi", true}),
    [](const auto& info) { return std::string(info.param.tag); });

namespace {

// The loudest 16-bit sample SDL's disk audio driver has written so far; 0 while the file is silent or missing.
int loudest_sample(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string pcm((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int loudest = 0;
    for (size_t at = 0; at + 2 <= pcm.size(); at += 2) loudest = std::max(loudest, std::abs(pcm16_sample(pcm, at)));
    return loudest;
}

}  // namespace

// A whole chunk of Chinese (1,500 code points) is one request to the worker: it is spoken, heard on the audio
// device and highlighted. The test ends while the speech goes on.
TEST(Program_Long_Speech, ReadSourceSpeaksAWholeChunkOfChinese) {
    if (!fake_services_ready(translator_host)) GTEST_SKIP() << "needs tests/support/with-fake-services and with-keyring (root)";
    Speech_Session session;
    std::string audio = session.temp.file("audio.raw");
    ASSERT_TRUE(session.start("long-chinese", "zh", {"SDL_AUDIO_DRIVER=disk", "SDL_AUDIO_DISK_OUTPUT_FILE=" + audio}));
    Speech_Run& run = session.run;

    const std::string story = "今天早上我很早就起床了，因为我要去火车站接我的朋友。她从北京来，坐了五个小时的高铁。"
                              "我们已经两年没有见面了，所以我非常高兴。到了车站以后，我买了一杯咖啡，一边喝一边等她。";
    std::string paragraph;
    size_t code_points = 0;
    for (size_t at = 0; code_points < 1500; at = (at + 3) % story.size(), code_points++)
        paragraph.append(story, at, 3);   // every character of the story takes three bytes
    ASSERT_TRUE(session.enter_and_translate(paragraph.c_str(), true));

    run.click(read_x, read_y);
    ASSERT_TRUE(wait_until([&] { return worker_starts(session.folder.worker_log) == 1; }, 30000))
        << "no worker was started";
    std::vector<Highlight> seen = follow_highlight(run, spoken_unit_fill, 4, "speaking", 120000);
    ASSERT_GE(seen.size(), 4u) << "units highlighted: " << seen.size();
    for (size_t i = 1; i < seen.size(); i++)
        EXPECT_TRUE(after(seen[i], seen[i - 1])) << "unit " << i << " at " << seen[i].x << "," << seen[i].y
                                                 << " after " << seen[i - 1].x << "," << seen[i - 1].y;
    EXPECT_TRUE(wait_until([&] { return loudest_sample(audio) > 1000; }, 10000)) << "nothing was heard";

    ASSERT_TRUE(send_delete_window(run.window));
    EXPECT_TRUE(run.program.wait_exit(60000));
    EXPECT_EQ(run.program.exit_code(), 0);
}

// "Read source" before there is a translation: a translated text whose target language was changed keeps its text
// and loses its translations, so the pane shows only its prompt; reading it aloud shows the text with the spoken
// word moving through it.
TEST(Program_Speech_Untranslated, ReadSourceShowsTheTextWithTheSpokenWord) {
    if (!fake_services_ready(translator_host)) GTEST_SKIP() << "needs tests/support/with-fake-services and with-keyring (root)";
    Speech_Session session;
    ASSERT_TRUE(session.start("untranslated", "en"));
    Speech_Run& run = session.run;
    ASSERT_TRUE(session.enter_and_translate("Reading aloud helps every learner. The page marks the word you hear.", false));
    // Another target language: the text stays, its translations go, the pane asks to translate again.
    run.click(target_x, target_y);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    command_output("xdotool type --delay 40 fr");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    press_keys("Return");
    Capture_Frame prompt;
    ASSERT_TRUE(wait_until([&] {
        prompt = run.shot("untranslated");
        return highlight_in(prompt, spoken_unit_fill).x < 0 && !pane_has_source_text(prompt);
    }, 15000)) << "the translations were not dropped";

    run.click(read_x, read_y);
    std::vector<Highlight> seen = follow_highlight(run, spoken_unit_fill, 3, "speaking", 90000);
    ASSERT_GE(seen.size(), 3u) << "spoken words highlighted: " << seen.size();
    for (size_t i = 1; i < seen.size(); i++) EXPECT_TRUE(after(seen[i], seen[i - 1])) << "word " << i;
    EXPECT_EQ(session.fake.translations.load(), 1);
    run.shot("read");

    ASSERT_TRUE(send_delete_window(run.window));
    EXPECT_TRUE(run.program.wait_exit(60000));
    EXPECT_EQ(run.program.exit_code(), 0);
}

// The X server ends (as at the end of a desktop session) while the program reads an English paragraph aloud, its spoken
// word highlighted: five rounds, each on a server of its own. Each time the program ends by itself as
// display_end_checks.h says, with the main window's bounds as the server last had them saved.
TEST(Program_Speech_Display_End, TheProgramEndsByItselfWhileSpeechPlays) {
    if (!fake_services_ready(translator_host)) GTEST_SKIP() << "needs tests/support/with-fake-services and with-keyring (root)";
    for (int round = 1; round <= 5 && !HasFailure(); round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        Speech_Session session;
        ASSERT_TRUE(session.start("display-end", "en"));
        Speech_Run& run = session.run;
        std::string profile = session.temp.file("data") + "/Quenlith";
        ino_t settings_before = display_end_inode(profile + "/settings.json");
        ASSERT_TRUE(session.enter_and_translate("Reading aloud helps every learner. The page marks the word you hear.",
                                                false));
        run.click(read_x, read_y);
        ASSERT_TRUE(wait_until([&] { return worker_starts(session.folder.worker_log) == 1; }, 30000))
            << "no worker was started";
        ASSERT_FALSE(follow_highlight(run, spoken_unit_fill, 1, "speaking", 60000).empty()) << "nothing was spoken";
        Window_Geometry g = window_geometry(run.window);

        ASSERT_TRUE(session.server->end());
        expect_display_end_handled(run.program, session.server->display(), profile, session.temp.file("stderr.txt"),
                                   Rect{g.x, g.y, g.width, g.height}, settings_before);
    }
}
