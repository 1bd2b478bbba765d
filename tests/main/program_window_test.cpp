// The whole desktop program under a private X server, driven as a user would: its window opens at its size with
// the sidebar, page and status line drawn, is moved with xdotool, and is closed by the window manager's delete message;
// the program then ends with 0, having written its settings (a new file put in place by a rename) with the
// moved bounds, and leaves no process behind. Screenshots of each run are kept in the test's folder (and in
// $QUENLITH_SCREENSHOT_DIR when set).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "domain/capture/capture_frame.h"
#include "platform/screen_capture.h"
#include "temp_dir.h"
#include "xvfb.h"

// Last: Xlib defines macros (None, Status) that clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Runs a short command and returns its standard output (trimmed of the last line break).
std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[512];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
        pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

template <typename Condition>
bool wait_until(Condition condition, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

// xdotool's shell-style geometry of a window.
Geometry window_geometry(const std::string& window) {
    std::string text = command_output("xdotool getwindowgeometry --shell " + window);
    Geometry g;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        int value = std::atoi(line.c_str() + eq + 1);
        if (key == "X") g.x = value;
        else if (key == "Y") g.y = value;
        else if (key == "WIDTH") g.width = value;
        else if (key == "HEIGHT") g.height = value;
    }
    return g;
}

int x_errors_seen = 0;
int count_x_error(Display*, XErrorEvent*) {
    x_errors_seen++;
    return 0;
}

// Asks the window to close the way a window manager does: a WM_DELETE_WINDOW client message. False when the
// window is gone (SDL may have replaced it): Xlib's own handler would end the test on that BadWindow.
bool send_delete_window(const std::string& window) {
    if (window.empty()) return false;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    auto previous = XSetErrorHandler(count_x_error);
    x_errors_seen = 0;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = static_cast<Window>(std::stoul(window));
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    bool sent = XSendEvent(display, event.xclient.window, False, NoEventMask, &event) != 0;
    XSync(display, False);
    sent = sent && x_errors_seen == 0;
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return sent;
}

// A screenshot of part of the screen, kept as a PNG; returns the frame for pixel checks.
Capture_Frame screenshot(Rect region, const std::string& path) {
    X11_Capture capture;
    capture.use_shared_memory = false;
    Capture_Frame frame;
    Provider_Error error = x11_capture_region(capture, region, frame);
    x11_capture_close(capture);
    if (!error.ok()) return frame;
    // The fourth byte of a captured pixel carries no meaning: the PNG keeps colour only.
    cv::Mat bgra(frame.height, frame.width, CV_8UC4, frame.pixels.data(), static_cast<size_t>(frame.stride));
    cv::Mat bgr;
    cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
    cv::imwrite(path, bgr);
    if (const char* keep = std::getenv("QUENLITH_SCREENSHOT_DIR"))
        cv::imwrite(std::string(keep) + "/" + std::filesystem::path(path).filename().string(), bgr);
    return frame;
}

uint32_t frame_rgb(const Capture_Frame& frame, int x, int y) {
    const uint8_t* p = frame.pixels.data() + static_cast<size_t>(y) * frame.stride + static_cast<size_t>(x) * 4;
    return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}

ino_t inode_of(const std::string& path) {
    struct stat info{};
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Child processes of this test besides the X server (orphans of the program come back to us: subreaper).
std::vector<pid_t> other_children(pid_t except) {
    std::vector<pid_t> found;
    std::string me = std::to_string(getpid());
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            pid_t pid = std::atoi(entry->d_name);
            if (pid <= 0 || pid == except) continue;
            std::ifstream stat_file(std::string("/proc/") + entry->d_name + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
            auto close = text.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream fields(text.substr(close + 2));
            std::string state, ppid;
            fields >> state >> ppid;
            if (ppid == me) found.push_back(pid);
        }
        closedir(proc);
    }
    return found;
}

struct Program {
    pid_t pid = -1;
    int status = -1;
    bool keep_session_bus = false;  // true: the program reaches the test's own D-Bus session (its keyring)

    bool start(const std::string& data_home, const std::string& errors_path) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; entry++) {
            std::string_view text(*entry);
            bool session = text.starts_with("DBUS_SESSION_BUS_ADDRESS=") || text.starts_with("XDG_RUNTIME_DIR=");
            if ((session && !keep_session_bus) || text.starts_with("XDG_DATA_HOME=") || text.starts_with("SDL_VIDEODRIVER=") ||
                text.starts_with("SDL_VIDEO_DRIVER="))
                continue;
            environment.emplace_back(text);
        }
        environment.push_back("XDG_DATA_HOME=" + data_home);
        environment.push_back("SDL_AUDIO_DRIVER=dummy");
        std::vector<char*> env_pointers;
        for (std::string& entry : environment) env_pointers.push_back(entry.data());
        env_pointers.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const char* argv[] = {QUENLITH_PROGRAM_PATH, nullptr};
        int rc = posix_spawn(&pid, QUENLITH_PROGRAM_PATH, &actions, nullptr, const_cast<char**>(argv),
                             env_pointers.data());
        posix_spawn_file_actions_destroy(&actions);
        return rc == 0;
    }
    bool wait_exit(int timeout_ms) {
        return wait_until([&] { return pid > 0 && waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms);
    }
    ~Program() {
        if (pid > 0 && waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
};

// Whether a thread of process `pid` carries `name` (Linux keeps the first 15 bytes of a thread name).
bool has_thread_named(pid_t pid, const std::string& name) {
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

std::string find_main_window() {
    std::string id;
    wait_until([&] {
        id = command_output("xdotool search --name '^Quenlith$'");
        auto line = id.find('\n');
        if (line != std::string::npos) id = id.substr(0, line);
        return !id.empty();
    }, 60000);
    return id;
}

nlohmann::json read_json(const std::string& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return nlohmann::json::parse(text, nullptr, false);
}

struct Window_Case {
    int scale_percent;  // 0: no settings file
    int width, height;  // the expected window
    const char* name;
};

class Program_Window : public ::testing::TestWithParam<Window_Case> {};

TEST_P(Program_Window, OpensInTheBackgroundColourMovesAndClosesWithItsBoundsSaved) {
    const Window_Case& c = GetParam();
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Xvfb_Server server(2560, 1600);
    ASSERT_TRUE(server.ok());
    Temp_Dir temp;
    std::string data_home = temp.file("data");
    std::string profile = data_home + "/Quenlith";
    std::filesystem::create_directories(profile);
    std::string settings_path = profile + "/settings.json";
    if (c.scale_percent != 0)
        std::ofstream(settings_path) << "{\"version\":18,\"uiScalePercent\":" << c.scale_percent << "}";
    ino_t inode_before = inode_of(settings_path);

    Program program;
    ASSERT_TRUE(program.start(data_home, temp.file("stderr.txt")));
    std::string window = find_main_window();
    ASSERT_FALSE(window.empty()) << "no window named Quenlith appeared";

    // SDL may replace the first X window by one with another visual for its renderer: look again until the
    // window found has its size.
    Geometry g;
    ASSERT_TRUE(wait_until([&] {
        window = find_main_window();
        g = window_geometry(window);
        return g.width == c.width && g.height == c.height;
    }, 30000)) << g.width << " x " << g.height;

    // The dictionary worker runs beside the window.
    EXPECT_TRUE(wait_until([&] { return has_thread_named(program.pid, "Quenlith dictio"); }, 30000))
        << "no thread named \"Quenlith dictio\"";

    // The first frames draw the main window: the sidebar's colour at the left, the status line's at the
    // bottom, the background (theme colour 0) above the page header at the right.
    Capture_Frame shot;
    ASSERT_TRUE(wait_until([&] {
        g = window_geometry(window);
        shot = screenshot(Rect{g.x, g.y, g.width, g.height}, temp.file(std::string(c.name) + "-opened.png"));
        return shot.width == g.width && frame_rgb(shot, 2, 2) == 0x0d1c31 &&
               frame_rgb(shot, g.width - 3, 3) == 0x08101d && frame_rgb(shot, g.width - 3, g.height - 3) == 0x172941;
    }, 30000)) << "main window not drawn";

    // Moved as a user would move it; the program records the new place every frame.
    command_output("xdotool windowmove " + window + " 140 90");
    ASSERT_TRUE(wait_until([&] { g = window_geometry(window); return g.x == 140 && g.y == 90; }, 30000))
        << g.x << ", " << g.y;
    screenshot(Rect{0, 0, 2560, 1600}, temp.file(std::string(c.name) + "-moved.png"));
    // Give the program a few frames to see the move before asking it to close.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    auto close_started = Clock::now();
    ASSERT_TRUE(send_delete_window(window));
    ASSERT_TRUE(program.wait_exit(60000)) << "the program did not end after the delete message";
    auto close_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - close_started).count();
    RecordProperty("close_ms", std::to_string(close_ms));
    std::printf("closed %lld ms after the delete message\n", static_cast<long long>(close_ms));
    ASSERT_TRUE(WIFEXITED(program.status));
    EXPECT_EQ(WEXITSTATUS(program.status), 0);
    std::ifstream errors(temp.file("stderr.txt"));
    std::string error_text((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
    EXPECT_EQ(error_text, "");

    EXPECT_NE(inode_of(settings_path), inode_before) << "settings.json is replaced by a rename";
    nlohmann::json settings = read_json(settings_path);
    ASSERT_TRUE(settings.is_object());
    EXPECT_EQ(settings["windowBounds"]["x"], 140);
    EXPECT_EQ(settings["windowBounds"]["y"], 90);
    EXPECT_EQ(settings["windowBounds"]["width"], c.width);
    EXPECT_EQ(settings["windowBounds"]["height"], c.height);
    EXPECT_EQ(settings["windowMaximized"], false);

    EXPECT_TRUE(wait_until([&] {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {}
        return other_children(-1).size() <= 1;  // the X server only
    }, 10000)) << "a process of the program outlived it";
}

INSTANTIATE_TEST_SUITE_P(Scales, Program_Window,
                         ::testing::Values(Window_Case{0, 1280, 900, "default"},
                                           Window_Case{150, 1920, 1350, "scale150"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The Reader and Settings pages as a user reaches them: the Reader first, the Settings page after a click on
// its sidebar tab (xdotool), at 100 % and 150 %. Screenshots are kept like the window's.
class Program_Pages : public ::testing::TestWithParam<Window_Case> {};

TEST_P(Program_Pages, ReaderFirstThenSettingsFromTheSidebar) {
    const Window_Case& c = GetParam();
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Xvfb_Server server(2560, 1600);
    ASSERT_TRUE(server.ok());
    Temp_Dir temp;
    std::string data_home = temp.file("data");
    std::filesystem::create_directories(data_home + "/Quenlith");
    // No update check at start (nothing answers here).
    std::ofstream(data_home + "/Quenlith/settings.json")
        << "{\"version\":18,\"updateRemindersDisabled\":true,\"uiScalePercent\":" << c.scale_percent << "}";
    Program program;
    ASSERT_TRUE(program.start(data_home, temp.file("stderr.txt")));
    std::string window;
    Geometry g;
    ASSERT_TRUE(wait_until([&] {
        window = find_main_window();
        g = window_geometry(window);
        return g.width == c.width && g.height == c.height;
    }, 30000)) << g.width << " x " << g.height;
    float scale = c.scale_percent / 100.0f;
    auto at = [&](int x, int y) { return std::to_string(g.x + int(x * scale)) + " " + std::to_string(g.y + int(y * scale)); };

    // The Reader: the selected tab in the sidebar and the header bar's panel colour beside the title.
    Capture_Frame shot;
    ASSERT_TRUE(wait_until([&] {
        shot = screenshot(Rect{g.x, g.y, g.width, g.height}, temp.file(std::string(c.name) + "-reader.png"));
        return shot.width == g.width && frame_rgb(shot, int(20 * scale), int(130 * scale)) == 0x2b80ff &&
               frame_rgb(shot, int(232 * scale), int(16 * scale)) == 0x101e31;
    }, 30000)) << "the Reader page was not drawn";

    // Settings through its tab: the tab turns selected and the page shows its cards.
    command_output("xdotool mousemove " + at(100, 292) + " click 1");
    ASSERT_TRUE(wait_until([&] {
        shot = screenshot(Rect{g.x, g.y, g.width, g.height}, temp.file(std::string(c.name) + "-settings.png"));
        // The Reader tab is no longer selected; the Settings tab (under the pointer) is lit.
        return shot.width == g.width && frame_rgb(shot, int(20 * scale), int(130 * scale)) != 0x2b80ff &&
               frame_rgb(shot, int(20 * scale), int(292 * scale)) != frame_rgb(shot, int(20 * scale), int(130 * scale));
    }, 30000)) << "the Settings page was not shown";

    ASSERT_TRUE(send_delete_window(window));
    ASSERT_TRUE(program.wait_exit(60000));
    EXPECT_EQ(WEXITSTATUS(program.status), 0);
}

INSTANTIATE_TEST_SUITE_P(Scales, Program_Pages,
                         ::testing::Values(Window_Case{100, 1280, 900, "pages100"},
                                           Window_Case{150, 1920, 1350, "pages150"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Service keys typed on the Settings page, saved to the Secret Service and shown again after a restart. Runs
// only inside tests/support/with-keyring (its own CTest entry), which gives the program a private, unlocked
// keyring; elsewhere it is skipped.
struct Keyring_Run {
    Program program;
    std::string window;
    Geometry g;
};

std::string stored_openai_key() {
    return command_output("secret-tool lookup target Quenlith/openai-api-key user Quenlith");
}

// Whether the sidebar tab at height `y` (100 %) is lit, selected or under the pointer: drawn in the accent blue.
bool tab_lit(const Capture_Frame& shot, int y) {
    return (frame_rgb(shot, 20, y) & 0xff) > 0xc0;
}

// Starts the program at 100 % and opens its Settings page with a click on the sidebar tab.
void open_settings(Keyring_Run& run, const std::string& data_home, const std::string& errors_path,
                   const std::string& shot_path) {
    run.program.keep_session_bus = true;
    ASSERT_TRUE(run.program.start(data_home, errors_path));
    ASSERT_TRUE(wait_until([&] {
        run.window = find_main_window();
        run.g = window_geometry(run.window);
        return run.g.width == 1280 && run.g.height == 900;
    }, 60000)) << run.g.width << " x " << run.g.height;
    Capture_Frame shot;
    ASSERT_TRUE(wait_until([&] {
        shot = screenshot(Rect{run.g.x, run.g.y, run.g.width, run.g.height}, shot_path);
        return shot.width == run.g.width && frame_rgb(shot, 232, 16) == 0x101e31;
    }, 60000)) << "the main window was not drawn";
    ASSERT_TRUE(wait_until([&] {
        command_output("xdotool mousemove " + std::to_string(run.g.x + 100) + " " + std::to_string(run.g.y + 292) +
                       " click 1");
        shot = screenshot(Rect{run.g.x, run.g.y, run.g.width, run.g.height}, shot_path);
        return shot.width == run.g.width && tab_lit(shot, 292) && !tab_lit(shot, 130);
    }, 60000)) << "the Settings page was not shown";
}

// Clicks at a point of the window (100 % coordinates).
void click_at(const Keyring_Run& run, int x, int y) {
    command_output("xdotool mousemove " + std::to_string(run.g.x + x) + " " + std::to_string(run.g.y + y) + " click 1");
}

// Whether the row of the OpenAI key field holds drawn text: pixels brighter than the field's dark fill.
int bright_columns_in_key_field(const Capture_Frame& shot) {
    int columns = 0;
    for (int x = 262; x < 720; x++) {
        bool bright = false;
        for (int y = 390; y < 410; y++) {
            uint32_t rgb = frame_rgb(shot, x, y);
            if (((rgb >> 16) & 0xff) + ((rgb >> 8) & 0xff) + (rgb & 0xff) > 300) bright = true;
        }
        columns += bright;
    }
    return columns;
}

TEST(Program_Credentials, KeySavedToTheKeyringComesBackMaskedAfterARestart) {
    const char* session = std::getenv("QUENLITH_IN_KEYRING_SESSION");
    if (!session || std::string(session) != "1") GTEST_SKIP() << "runs inside tests/support/with-keyring";
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Xvfb_Server server(2560, 1600);
    ASSERT_TRUE(server.ok());
    Temp_Dir temp;
    std::string data_home = temp.file("data");
    std::filesystem::create_directories(data_home + "/Quenlith");
    std::string settings_path = data_home + "/Quenlith/settings.json";
    std::ofstream(settings_path) << "{\"version\":18,\"updateRemindersDisabled\":true,\"uiScalePercent\":100}";
    const std::string key = "sk-test-quenlith-0123456789";
    ASSERT_EQ(stored_openai_key(), "");

    {
        Keyring_Run run;
        ASSERT_NO_FATAL_FAILURE(open_settings(run, data_home, temp.file("stderr-1.txt"), temp.file("keys-1.png")));
        click_at(run, 490, 400);
        command_output("xdotool type --delay 30 '" + key + "'");
        Capture_Frame shot;
        ASSERT_TRUE(wait_until([&] {
            shot = screenshot(Rect{run.g.x, run.g.y, run.g.width, run.g.height}, temp.file("keys-typed.png"));
            return shot.width == run.g.width && bright_columns_in_key_field(shot) > 100;
        }, 60000)) << "the typed key was not shown";
        click_at(run, 330, 637);
        ASSERT_TRUE(wait_until([&] { return stored_openai_key() == key; }, 60000))
            << "the key did not reach the Secret Service: " << stored_openai_key();
        // The saved keys leave nothing to ask about: the window closes at once.
        ASSERT_TRUE(send_delete_window(run.window));
        ASSERT_TRUE(run.program.wait_exit(60000)) << "the program did not end after the delete message";
        EXPECT_EQ(command_output("xdotool search --name '^Unsaved credentials$'"), "");
        ASSERT_TRUE(WIFEXITED(run.program.status));
        EXPECT_EQ(WEXITSTATUS(run.program.status), 0);
    }
    std::ifstream saved(settings_path);
    std::string settings_text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(read_json(settings_path).is_object()) << settings_text;
    EXPECT_EQ(settings_text.find("sk-test"), std::string::npos) << "settings.json holds the key";

    {
        // After a restart the field shows the stored key masked; leaving Settings asks nothing.
        Keyring_Run run;
        ASSERT_NO_FATAL_FAILURE(open_settings(run, data_home, temp.file("stderr-2.txt"), temp.file("keys-2.png")));
        Capture_Frame shot;
        ASSERT_TRUE(wait_until([&] {
            shot = screenshot(Rect{run.g.x, run.g.y, run.g.width, run.g.height}, temp.file("keys-restarted.png"));
            return shot.width == run.g.width && bright_columns_in_key_field(shot) > 100;
        }, 60000)) << "the stored key was not shown";
        click_at(run, 100, 130);  // the Reader tab
        ASSERT_TRUE(wait_until([&] {
            shot = screenshot(Rect{run.g.x, run.g.y, run.g.width, run.g.height}, temp.file("keys-left.png"));
            return shot.width == run.g.width && tab_lit(shot, 130) && !tab_lit(shot, 292);
        }, 60000)) << "leaving Settings was held up";
        EXPECT_EQ(command_output("xdotool search --name '^Unsaved credentials$'"), "");

        ASSERT_TRUE(send_delete_window(run.window));
        ASSERT_TRUE(run.program.wait_exit(60000)) << "the program did not end after the delete message";
        EXPECT_EQ(WEXITSTATUS(run.program.status), 0);
        EXPECT_EQ(stored_openai_key(), key);
    }
}

// A window of the test's own below the capture region: green, and telling whether a click reached it.
struct Window_Below {
    Display* display = nullptr;
    Window window = 0;

    bool open(Rect where) {
        display = XOpenDisplay(nullptr);
        if (!display) return false;
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = 0x00ff00;
        attributes.event_mask = ButtonPressMask | ExposureMask;
        window = XCreateWindow(display, DefaultRootWindow(display), where.x, where.y, where.width, where.height, 0,
                               CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
        XMapRaised(display, window);
        XSync(display, False);
        return true;
    }
    bool clicked(int timeout_ms) {
        return wait_until([&] {
            while (XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == ButtonPress) return true;
            }
            return false;
        }, timeout_ms);
    }
    ~Window_Below() {
        if (display) XCloseDisplay(display);
    }
};

bool compositing_manager_running() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    bool owned = XGetSelectionOwner(display, XInternAtom(display, "_NET_WM_CM_S0", False)) != 0;
    XCloseDisplay(display);
    return owned;
}

class Program_Overlay : public ::testing::TestWithParam<bool> {};

// The region (100, 1300, 300 x 30) lies under the test's window and away from the main window.
TEST_P(Program_Overlay, LiesOverTheRegionOnlyWithACompositingManagerAndLetsClicksThrough) {
    bool composited = GetParam();
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Xvfb_Server server(2560, 1600);
    ASSERT_TRUE(server.ok());
    pid_t manager = -1;
    if (composited) {
        const char* argv[] = {"xcompmgr", nullptr};
        ASSERT_EQ(posix_spawnp(&manager, "xcompmgr", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
        ASSERT_TRUE(wait_until(compositing_manager_running, 30000)) << "xcompmgr did not start";
    }
    Window_Below below;
    ASSERT_TRUE(below.open(Rect{50, 1250, 500, 200}));

    Temp_Dir temp;
    std::string data_home = temp.file("data");
    std::filesystem::create_directories(data_home + "/Quenlith");
    std::ofstream(data_home + "/Quenlith/settings.json")
        << "{\"version\":18,\"windowBounds\":{\"x\":1200,\"y\":100,\"width\":1280,\"height\":900},"
           "\"activeRegion\":{\"x\":100,\"y\":1300,\"width\":300,\"height\":30}}";
    Program program;
    ASSERT_TRUE(program.start(data_home, temp.file("stderr.txt")));
    std::string window = find_main_window();
    ASSERT_FALSE(window.empty());

    const Rect region{100, 1300, 300, 30};
    const Rect around{50, 1250, 500, 200};
    std::string name = composited ? "overlay-composited" : "overlay-plain";
    if (composited) {
        std::string overlay;
        ASSERT_TRUE(wait_until([&] {
            overlay = command_output("xdotool search --onlyvisible --name '^Quenlith overlay$'");
            return !overlay.empty();
        }, 30000)) << "the overlay was not shown";
        Geometry g = window_geometry(overlay.substr(0, overlay.find('\n')));
        EXPECT_EQ(g.x, region.x);
        EXPECT_EQ(g.y, region.y);
        EXPECT_EQ(g.width, region.width);
        EXPECT_EQ(g.height, region.height + 52);
        // The caption sits below a region under 44 px high: its dark backdrop starts near y 40, and the region
        // itself shows the window below.
        Capture_Frame shot;
        ASSERT_TRUE(wait_until([&] {
            shot = screenshot(around, temp.file(name + ".png"));
            int x = region.x - around.x + 20, caption_y = region.y - around.y + 40 + 6;
            return shot.width == around.width && frame_rgb(shot, x, caption_y) != 0x00ff00 &&
                   frame_rgb(shot, x, region.y - around.y + 15) == 0x00ff00;
        }, 30000)) << "no caption below the region";
        int x = region.x - around.x + 20;
        EXPECT_EQ(frame_rgb(shot, x, region.y - around.y + 40 - 6), 0x00ff00u) << "the caption starts at y 40";
    } else {
        // Give the program time to show what it would show, then nothing may lie over the region.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(command_output("xdotool search --onlyvisible --name '^Quenlith overlay$'"), "");
        Capture_Frame shot = screenshot(around, temp.file(name + ".png"));
        ASSERT_EQ(shot.width, around.width);
        for (int y = region.y - around.y; y < region.y - around.y + region.height + 52; y += 5)
            for (int x = region.x - around.x; x < region.x - around.x + region.width; x += 5)
                ASSERT_EQ(frame_rgb(shot, x, y), 0x00ff00u) << x << ", " << y;
    }

    // A click inside the region reaches the window below it.
    command_output("xdotool mousemove 200 1310 click 1");
    EXPECT_TRUE(below.clicked(10000)) << "the click did not pass through";

    // The main window may have been replaced since it was first found: look it up again when closing.
    ASSERT_TRUE(wait_until([&] { return send_delete_window(find_main_window()); }, 30000));
    ASSERT_TRUE(program.wait_exit(60000));
    std::ifstream errors(temp.file("stderr.txt"));
    std::string error_text((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(WIFEXITED(program.status) && WEXITSTATUS(program.status) == 0) << error_text;
    if (manager > 0) {
        kill(manager, SIGTERM);
        waitpid(manager, nullptr, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Compositing, Program_Overlay, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "WithManager" : "WithoutManager"); });

TEST(Program_Without_Display, MissingVideoDriverReportsTheFailureAndStillWritesSettings) {
    Temp_Dir temp;
    std::string data_home = temp.file("data");
    std::string command = "env -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR SDL_VIDEODRIVER=nonexistent "
                          "XDG_DATA_HOME='" + data_home + "' '" QUENLITH_PROGRAM_PATH "' </dev/null 2>&1 >/dev/null";
    std::string out;
    int status = -1;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
        status = pclose(pipe);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(out.starts_with("SDL initialization failed: ")) << out;
    EXPECT_TRUE(out.ends_with("\nQuenlith could not start its desktop interface.\n")) << out;
    EXPECT_TRUE(std::filesystem::is_regular_file(data_home + "/Quenlith/settings.json"));
}

}  // namespace
