// Speech choices end to end: the real program under a private X server with its service keys in a private
// keyring, the Azure voice list faked under its real host name over verified TLS
// (tests/support/with-fake-services; the program has no switch for tests), audio on SDL's dummy driver.
// Driven with xdotool as a user would:
// - the Azure voice settings view: open it from the Reader's voice button, let it load the catalog, choose a
//   voice for English, preview it (the product speech worker speaks) and stop, close the program; the override
//   is in settings.json afterwards; pictures at 100 % and 150 %;
// Pictures are kept in the test's folder and in $QUENLITH_SCREENSHOT_DIR when set.
//
// Runs only inside with-fake-services and with-keyring (its own CTest entry); elsewhere it is skipped.
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "fake_azure_speech.h"
#include "temp_dir.h"
#include "whole_program.h"
#include "xvfb.h"

namespace {

constexpr const char* speech_host = "westus.tts.speech.microsoft.com";

// The Azure voice list on 127.0.0.1:443 with the test certificate.
class Fake_Speech_Services {
public:
    Fake_Speech_Services(const char* cert, const char* key) : server_(cert, key) {
        server_.Get("/cognitiveservices/voices/list", [this](const httplib::Request& request, httplib::Response& response) {
            if (request.get_header_value("Ocp-Apim-Subscription-Key") == "test-speech-key") requests++;
            response.set_content(voices_.voice_list, "application/json");
        });
    }
    ~Fake_Speech_Services() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    bool start() {
        if (!server_.bind_to_port("127.0.0.1", 443)) return false;
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        return true;
    }
    std::atomic<int> requests{0};         // voice lists asked for with the test's Speech key

private:
    Fake_Azure_Speech voices_;  // its list: Ava, Ingrid, Katja and the multilingual Andrew
    httplib::SSLServer server_;
    std::thread thread_;
};

void store_key(const std::string& name, const std::string& value) {
    run_command("printf %s " + shell_word(value) + " | secret-tool store --label=" + shell_word(name) + " target " +
                shell_word("Quenlith/" + name) + " user Quenlith");
}

struct Voice_Run {
    Temp_Dir* temp = nullptr;
    std::string data_home;
    Program program;
    std::string window;
    Window_Geometry g;
    float scale = 1;

    void click(int x, int y) { click_screen(g.x + int(x * scale), g.y + int(y * scale)); }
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

const char* fake_cert() { return std::getenv("QUENLITH_FAKE_TLS_CERT"); }
const char* fake_key() { return std::getenv("QUENLITH_FAKE_TLS_KEY"); }

bool services_ready() {
    return fake_cert() && fake_key() && std::getenv("QUENLITH_IN_KEYRING_SESSION") &&
           command_output("getent hosts " + std::string(speech_host)).rfind("127.0.0.1", 0) == 0;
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
    if (!services_ready()) GTEST_SKIP() << "needs tests/support/with-fake-services and with-keyring (root)";
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Fake_Speech_Services fake(fake_cert(), fake_key());
    ASSERT_TRUE(fake.start()) << "127.0.0.1:443 is taken";
    store_key("azure-speech-key", "test-speech-key");
    store_key("azure-speech-region", "westus");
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
