// Start-up and shut-down in-process: every step that can fail is made to fail in turn (start-up's own steps and
// the window set-up's), and each run must print its line, end with exit code 1, release what it made in the
// reverse order of creation and leave no thread behind. Under the address sanitizer (scripts/sanitize address
// test_main) the same runs also prove that nothing leaks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "providers/update_check.h"
#include "main/startup.h"
#include "own_threads.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "ui/ui_run.h"
#include "xvfb.h"

namespace {

// Standard error of the calling process, caught into a file for the length of one run.
class Stderr_Capture {
public:
    explicit Stderr_Capture(const std::string& path) : path_(path) {
        std::fflush(stderr);
        saved_ = dup(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    std::string finish() {
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        std::ifstream in(path_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string path_;
    int saved_ = -1;
};

// What a pass of the frame loop found as it began.
struct Pass_Seen {
    uint64_t frames = 0;        // frames presented before it
    bool overlay = false;       // the overlay window existed
    bool warm_up = false;       // the OCR warm-up was asked for
    bool update_check = false;  // the update check had started (or already ended)
};

struct Spy {
    std::optional<Startup_Step> fail_step;
    std::optional<UI_Setup_Step> fail_ui_step;
    bool with_window = false;       // run the real window set-up (SDL's dummy driver) instead of a stand-in
    std::vector<std::string> made;
    std::vector<std::string> released;
    int frames = 0;                 // passes begun
    int quit_at = 2;                // the pass that quits
    std::vector<Pass_Seen> passes;
};

bool spy_fail(void* data, Startup_Step step) { return static_cast<Spy*>(data)->fail_step == step; }
void spy_trace(void* data, Startup_Object object, bool made) {
    auto* spy = static_cast<Spy*>(data);
    (made ? spy->made : spy->released).push_back(startup_object_name(object));
}
bool spy_ui_fail(void* data, UI_Setup_Step step) { return static_cast<Spy*>(data)->fail_ui_step == step; }
void spy_frame(void* data, UI_Shell* shell) {
    auto* spy = static_cast<Spy*>(data);
    spy->passes.push_back({shell->frames, shell->overlay.window != 0, shell->scan.warm_up_sent,
                           shell->update.status != Update_Status::Idle});
    if (++spy->frames != spy->quit_at) return;
    SDL_Event quit{};
    quit.type = SDL_EVENT_QUIT;
    SDL_PushEvent(&quit);
}
bool spy_run_ui(void* data, App* app, const UI_Run_Services& services) {
    auto* spy = static_cast<Spy*>(data);
    if (!spy->with_window) return true;
    UI_Run_Hooks hooks;
    hooks.data = spy;
    hooks.fail = spy_ui_fail;
    hooks.frame = spy_frame;
    return ui_run(app, services, &hooks);
}

struct Run_Result {
    int exit_code = -1;
    std::string errors;
};

class Startup_Test : public ::testing::Test {
protected:
    void SetUp() override {
        // No keyring, no sound card, no display (the window tests start an X server of their own): every run
        // is the same on any machine.
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        unsetenv("XDG_RUNTIME_DIR");
        setenv("SDL_VIDEO_DRIVER", "dummy", 1);
        setenv("SDL_AUDIO_DRIVER", "dummy", 1);
        // The window set-up starts the OCR worker, which shares standard error: on the CPU it has no fallback
        // warning to write there.
        setenv("QUENLITH_OCR_PROVIDER", "cpu", 1);
        profile = temp.file("Quenlith");
    }

    Run_Result run(Spy& spy) {
        Startup_Hooks hooks;
        hooks.data = &spy;
        hooks.fail = spy_fail;
        hooks.trace = spy_trace;
        hooks.run_ui = spy_run_ui;
        Stderr_Capture capture(temp.file("stderr.txt"));
        Run_Result result;
        result.exit_code = run_desktop_program(profile, &hooks);
        result.errors = capture.finish();
        return result;
    }

    // Everything made was released, and in the reverse order, except that the settings are written and freed
    // right after the retention thread stopped (before the App that holds them).
    static void expect_reverse_release(const Spy& spy) {
        std::vector<std::string> expected(spy.made.rbegin(), spy.made.rend());
        auto settings = std::find(expected.begin(), expected.end(), "settings");
        if (settings != expected.end()) {
            expected.erase(settings);
            auto after = expected.begin();
            if (after != expected.end() && *after == "cache retention") ++after;
            expected.insert(after, "settings");
        }
        EXPECT_EQ(spy.released, expected);
    }

    Temp_Dir temp;
    // A cache folder of the test's own, empty at its start as on a fresh machine: the fonts find no colour emoji
    // copy there, and what they make is not left in the user's.
    Scoped_Env cache_home{"XDG_CACHE_HOME", temp.file("cache").c_str()};
    std::string profile;
};

TEST_F(Startup_Test, EveryStartupStepThatFailsPrintsItsLineAndReleasesInReverse) {
    struct Case {
        Startup_Step step;
        const char* line;
        bool settings_written;
    };
    const Case cases[] = {
        {Startup_Step::Profile_Folder, "Could not create application data directory: Permission denied\n", false},
        {Startup_Step::Repository, "Could not open vocabulary database: injected failure\n", false},
        {Startup_Step::Azure_Translation_Client, "Could not initialize Azure services.\n", false},
        {Startup_Step::Azure_Dictionary_Client, "Could not initialize Azure dictionary services.\n", false},
        {Startup_Step::OpenAI_Dictionary_Client, "Could not initialize OpenAI dictionary services.\n", false},
        {Startup_Step::OpenAI_Translation_Client, "Could not initialize OpenAI translation services.\n", false},
        {Startup_Step::ElevenLabs_Client, "Could not initialize ElevenLabs speech.\n", false},
        {Startup_Step::User_Interface, "Quenlith could not start its desktop interface.\n", true},
    };
    int threads_before = thread_count();
    std::string names_before = thread_names_line();
    for (const Case& c : cases) {
        std::filesystem::remove_all(profile);
        Spy spy;
        spy.fail_step = c.step;
        Run_Result result = run(spy);
        EXPECT_EQ(result.exit_code, 1) << c.line;
        EXPECT_EQ(result.errors, c.line);
        expect_reverse_release(spy);
        EXPECT_EQ(std::filesystem::exists(profile + "/settings.json"), c.settings_written) << c.line;
        EXPECT_EQ(thread_count(), threads_before)
            << c.line << "threads: " << thread_names_line() << "; before: " << names_before;
    }
}

TEST_F(Startup_Test, ClientFailureReleasesTheClientsBuiltSoFarThenTransportsWorkerAndDatabase) {
    Spy spy;
    spy.fail_step = Startup_Step::OpenAI_Dictionary_Client;
    run(spy);
    const std::vector<std::string> released = {
        "Azure dictionary client",     "Azure translation client",    "ElevenLabs transport",
        "OpenAI dictionary transport", "OpenAI translation transport", "Azure dictionary transport",
        "AnkiConnect transport",       "Azure translation transport", "OCR worker client",
        "credential store",            "repository"};
    EXPECT_EQ(spy.released, released);
}

TEST_F(Startup_Test, NormalRunSavesTheSettingsByRenameAndEndsWithZero) {
    std::filesystem::create_directories(profile);
    { std::ofstream(profile + "/settings.json") << "{\"version\":18,\"uiScalePercent\":120}"; }
    ino_t before = std::filesystem::exists(profile + "/settings.json")
                       ? [&] { struct stat s{}; stat((profile + "/settings.json").c_str(), &s); return s.st_ino; }()
                       : 0;
    Spy spy;
    Run_Result result = run(spy);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.errors, "");
    expect_reverse_release(spy);
    struct stat after{};
    ASSERT_EQ(stat((profile + "/settings.json").c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before) << "the settings file is replaced by a rename, not rewritten in place";
    std::ifstream in(profile + "/settings.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\"uiScalePercent\":120"), std::string::npos) << text;
}

TEST_F(Startup_Test, EveryWindowSetupStepThatFailsPrintsItsLineAndReleasesEverything) {
    Xvfb_Server server;
    ASSERT_TRUE(server.ok());
    setenv("SDL_VIDEO_DRIVER", "x11", 1);
    struct Case {
        UI_Setup_Step step;
        const char* lines;
        int exit_code;
    };
    const Case cases[] = {
        {UI_Setup_Step::SDL_Init,
         "SDL initialization failed: injected failure\nQuenlith could not start its desktop interface.\n", 1},
        {UI_Setup_Step::TTF_Init,
         "SDL_ttf initialization failed: injected failure\nQuenlith could not start its desktop interface.\n", 1},
        {UI_Setup_Step::Main_Window,
         "Window creation failed: injected failure\nQuenlith could not start its desktop interface.\n", 1},
        {UI_Setup_Step::Font_File,
         "No suitable system font was found\nQuenlith could not start its desktop interface.\n", 1},
        {UI_Setup_Step::Fonts,
         "Could not open UI font: injected failure\nQuenlith could not start its desktop interface.\n", 1},
        // The status line says why; the App is gone before anyone could read it.
        {UI_Setup_Step::Scan_Worker, "Quenlith could not start its desktop interface.\n", 1},
        {UI_Setup_Step::Speech_Worker, "Quenlith could not start its desktop interface.\n", 1},
        {UI_Setup_Step::Dictionary_Worker, "Quenlith could not start its desktop interface.\n", 1},
        // These two report (or not) and go on; the run then ends normally.
        {UI_Setup_Step::Window_Icon, "Could not set Quenlith window icon: injected failure\n", 0},
        {UI_Setup_Step::Overlay, "", 0},
    };
    int threads_before = thread_count();
    std::string names_before = thread_names_line();
    for (const Case& c : cases) {
        std::filesystem::remove_all(profile);
        Spy spy;
        spy.with_window = true;
        spy.fail_ui_step = c.step;
        Run_Result result = run(spy);
        EXPECT_EQ(result.exit_code, c.exit_code) << c.lines;
        EXPECT_EQ(result.errors, c.lines);
        expect_reverse_release(spy);
        EXPECT_TRUE(std::filesystem::exists(profile + "/settings.json")) << c.lines;
        EXPECT_EQ(SDL_WasInit(0), 0u) << "SDL is quit on every way out: " << c.lines;
        EXPECT_EQ(thread_count(), threads_before)
            << c.lines << "threads: " << thread_names_line() << "; before: " << names_before;
    }
}

TEST_F(Startup_Test, AWindowThatRanToItsEndQuitsOnTheQuitEvent) {
    Xvfb_Server server;
    ASSERT_TRUE(server.ok());
    setenv("SDL_VIDEO_DRIVER", "x11", 1);
    Spy spy;
    spy.with_window = true;
    Run_Result result = run(spy);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.errors, "");
    EXPECT_GE(spy.frames, 2);
    EXPECT_EQ(SDL_WasInit(0), 0u);
}

// The first frame waits for none of the set-up it does not show: the overlay window, the OCR warm-up and the
// update check come in the pass after it was presented, and are all there from the next pass on.
TEST_F(Startup_Test, TheOverlayOcrWarmUpAndUpdateCheckFollowTheFirstPresentedFrame) {
    Xvfb_Server server;
    ASSERT_TRUE(server.ok());
    setenv("SDL_VIDEO_DRIVER", "x11", 1);
    Spy spy;
    spy.with_window = true;
    spy.quit_at = 4;
    Run_Result result = run(spy);
    EXPECT_EQ(result.exit_code, 0);
    ASSERT_GE(spy.passes.size(), 3u);
    const Pass_Seen& first = spy.passes[0];
    const Pass_Seen& after_first_frame = spy.passes[1];
    const Pass_Seen& next = spy.passes[2];
    EXPECT_EQ(first.frames, 0u);
    EXPECT_EQ(after_first_frame.frames, 1u) << "the first pass draws the first frame";
    for (const Pass_Seen& pass : {first, after_first_frame}) {
        EXPECT_FALSE(pass.overlay) << "before the first frame's pass ended, at " << pass.frames << " frames";
        EXPECT_FALSE(pass.warm_up) << "at " << pass.frames << " frames";
        EXPECT_FALSE(pass.update_check) << "at " << pass.frames << " frames";
    }
    EXPECT_TRUE(next.overlay);
    EXPECT_TRUE(next.warm_up);
    EXPECT_TRUE(next.update_check);
}

}  // namespace
