// Region selection and the capture border of the whole program under the window managers people run, on a private
// Xvfb: openbox, metacity, icewm, i3 as Debian ships it (less its first-run wizard), i3 with every window floating,
// xfwm4, and none. Each manager gets one program run, as a user would use it:
// - ten selections in a row: one click on "Select region" opens a selection that stays until the user ends it (a
//   manager that takes its window on with a brief hide and iconify cancelled it by itself), covering the desktop at
//   its origin above every other window, also one kept always on top, with the frozen screen drawn 1:1;
// - eight end with Escape, two with a drag over a window of text, whose rectangle is returned exactly; after each the
//   main window is back at its own place and size (a manager that frames it again moved it by its frame every time)
//   and holds the keyboard;
// - the border lies 4 px outside the region, in no manager's client list, never focused;
// - "OCR to text" reads the whole framed text into the Reader's source text (read back from the screen);
// - the selection's window destroyed (`xdotool windowclose`) or unmapped (`xdotool windowunmap`) by another program
//   still cancels it, and the main window comes back.
// Skipped for a manager that is not installed, and the OCR part when the OCR worker is not built.
#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "status_line_reader.h"
#include "temp_dir.h"
#include "text_window.h"
#include "time_limit.h"
#include "whole_program.h"
#include "xvfb.h"

// Last: Xlib defines macros such as None that clash with our names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

constexpr int screen_width = 1920, screen_height = 1080;
// Where the main window asks to be, and where its Reader page draws the buttons used here (window coordinates at
// 100 %; the capture toolbar and the header's save button keep their place at any window width from 1280 up).
const Rect main_place{40, 40, 1280, 900};
constexpr int select_region_x = 329, ocr_to_text_x = 556, toolbar_y = 162;
// The first line of the Reader's source text.
const Rect source_line{240, 262, 700, 36};
constexpr const char* words = "Quiet rivers carry leaves";
// The text to frame: below and right of the main window, above icewm's task bar.
const Rect text_place{1270, 960, 640, 90};

enum class Manager { No_Manager, Openbox, Metacity, Icewm, I3, I3_Floating, Xfwm4 };

const char* manager_name(Manager manager) {
    switch (manager) {
    case Manager::No_Manager: return "none";
    case Manager::Openbox: return "openbox";
    case Manager::Metacity: return "metacity";
    case Manager::Icewm: return "icewm";
    case Manager::I3: return "i3";
    case Manager::I3_Floating: return "i3_floating";
    case Manager::Xfwm4: return "xfwm4";
    }
    return "";
}

bool installed(const char* program) {
    return run_command(std::string("command -v ") + program + " >/dev/null 2>&1").exit_code == 0;
}

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The manager as a child process of the test, with a home of its own (i3 reads its configuration there).
struct Window_Manager {
    pid_t pid = -1;

    // False when it did not come up (it names its check window on the root once it manages the screen).
    bool start(Manager manager, const std::string& home) {
        if (manager == Manager::No_Manager) return true;
        std::vector<std::string> args;
        switch (manager) {
        case Manager::Openbox: args = {"openbox"}; break;
        case Manager::Metacity: args = {"metacity", "--no-composite"}; break;
        case Manager::Icewm: args = {"icewm"}; break;
        case Manager::I3:
        case Manager::I3_Floating: {
            std::filesystem::create_directories(home + "/.config/i3");
            // Debian's own configuration less its first-run wizard, which grabs the keyboard until answered.
            std::string config = home + "/.config/i3/config";
            run_command("grep -v i3-config-wizard /etc/i3/config > " + shell_word(config));
            if (manager == Manager::I3_Floating)
                std::ofstream(config, std::ios::app) << "for_window [class=\".*\"] floating enable\n";
            args = {"i3"};
            break;
        }
        case Manager::Xfwm4: args = {"xfwm4", "--compositor=off"}; break;
        case Manager::No_Manager: break;
        }
        std::vector<std::string> env_strings;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("HOME=", 0) != 0) env_strings.push_back(*e);
        env_strings.push_back("HOME=" + home);
        std::vector<char*> argv, envp;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) return false;
        bool up = wait_until([] {
            return command_output("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
        }, 30000);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // its first placements and panels
        return up;
    }
    ~Window_Manager() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// A connection of the test's own for looking at windows and for windows a manager takes on.
struct Test_Display {
    Display* display = XOpenDisplay(nullptr);
    ~Test_Display() {
        if (display) XCloseDisplay(display);
    }

    // A managed window in one colour, a dialog (so that i3 floats it), optionally kept always on top.
    Window open_managed(const char* name, Rect where, unsigned long colour, bool above) {
        Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), where.x, where.y,
                                            unsigned(where.width), unsigned(where.height), 0, 0, colour);
        XStoreName(display, window, name);
        XSizeHints hints{};
        hints.flags = USPosition | USSize;  // where the user put it: managers keep it there
        hints.x = where.x;
        hints.y = where.y;
        hints.width = where.width;
        hints.height = where.height;
        XSetWMNormalHints(display, window, &hints);
        Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
        Atom dialog = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DIALOG", False);
        XChangeProperty(display, window, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&dialog),
                        1);
        if (above) {
            Atom state = XInternAtom(display, "_NET_WM_STATE", False);
            Atom on_top = XInternAtom(display, "_NET_WM_STATE_ABOVE", False);
            XChangeProperty(display, window, state, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&on_top), 1);
        }
        XMapWindow(display, window);
        XSync(display, False);
        return window;
    }

    // The window's own area on the screen (its frame aside); zeros when it is gone or not on the screen.
    Rect area(Window window) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return Rect{};
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
        return Rect{x, y, attributes.width, attributes.height};
    }
    Window focus() {
        Window window = 0;
        int revert = 0;
        XGetInputFocus(display, &window, &revert);
        return window;
    }
    // The windows the manager manages (its _NET_CLIENT_LIST).
    std::vector<Window> client_list() {
        std::vector<Window> windows;
        Atom list = XInternAtom(display, "_NET_CLIENT_LIST", True);
        if (list == 0) return windows;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, DefaultRootWindow(display), list, 0, 4096, False, XA_WINDOW, &type, &format,
                               &count, &after, &data) == Success &&
            data) {
            auto* ids = reinterpret_cast<Window*>(data);
            windows.assign(ids, ids + count);
        }
        if (data) XFree(data);
        return windows;
    }
    bool keyboard_grabbed() {
        int result =
            XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync, CurrentTime);
        if (result == GrabSuccess) XUngrabKeyboard(display, CurrentTime);
        XSync(display, False);
        return result == AlreadyGrabbed;
    }
};

std::vector<Window> windows_named(const std::string& pattern) {
    std::vector<Window> windows;
    std::string found = command_output("xdotool search --name '" + pattern + "'");
    size_t at = 0;
    while (at < found.size()) {
        size_t end = found.find('\n', at);
        if (end == std::string::npos) end = found.size();
        if (end > at) windows.push_back(Window(std::stoul(found.substr(at, end - at))));
        at = end + 1;
    }
    return windows;
}

std::string selection_window() {
    std::string found = command_output("xdotool search --onlyvisible --name '^Select a text region$'");
    return found.substr(0, found.find('\n'));
}

bool near_grey(uint32_t rgb, int value) {
    for (int shift : {0, 8, 16})
        if (std::abs(int((rgb >> shift) & 0xff) - value) > 3) return false;
    return true;
}

std::string describe(Rect r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
           std::to_string(r.height);
}

class Program_Window_Managers : public testing::TestWithParam<Manager> {};

TEST_P(Program_Window_Managers, SelectionStaysCoversTheDesktopAndTheMainWindowComesBackWhereItWas) {
    const Manager manager = GetParam();
    const std::string name = manager_name(manager);
    const char* program_name = manager == Manager::I3 || manager == Manager::I3_Floating ? "i3" : name.c_str();
    if (manager != Manager::No_Manager && !installed(program_name)) GTEST_SKIP() << name << " is not installed";
    std::filesystem::path build = std::filesystem::path(QUENLITH_PROGRAM_PATH).parent_path();
    bool ocr = std::filesystem::is_regular_file(build / "quenlith-ocr-worker") &&
               std::filesystem::is_directory(build / "models");
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Xvfb_Server server(screen_width, screen_height);
    ASSERT_TRUE(server.ok());
    Temp_Dir temp;
    Window_Manager wm;
    ASSERT_TRUE(wm.start(manager, temp.file("home"))) << name << " did not start";
    Test_Display x;
    ASSERT_NE(x.display, nullptr);
    Text_Window text;
    ASSERT_TRUE(text.open(text_place));
    text.paint({words});
    // A window of another program for the manager to give the keyboard to while the main window is hidden, and one
    // kept always on top, in red.
    x.open_managed("Another program", Rect{1400, 60, 300, 200}, 0x406080, false);
    Window on_top = x.open_managed("Always on top", Rect{1400, 400, 300, 200}, 0xff0000, true);

    std::string data_home = temp.file("data");
    std::filesystem::create_directories(data_home + "/Quenlith");
    std::ofstream(data_home + "/Quenlith/settings.json")
        << "{\"version\":18,\"updateRemindersDisabled\":true,\"windowBounds\":{\"x\":" << main_place.x
        << ",\"y\":" << main_place.y << ",\"width\":" << main_place.width << ",\"height\":" << main_place.height
        << "}}";
    std::string out_path = temp.file("stdout.txt"), errors_path = temp.file("stderr.txt");
    Program program;
    ASSERT_TRUE(program.start(Program_Options{.program = QUENLITH_PROGRAM_PATH,
                                              .data_home = data_home,
                                              .errors_path = errors_path,
                                              .output_path = out_path,
                                              .environment = {"QUENLITH_OCR_THREADS=2"},
                                              .ocr_worker = ocr}));
    // The manager has placed it (a tiling one where it keeps it) and the Reader page is drawn. SDL may replace the
    // first window it made: the one on the screen is looked up again until then.
    std::string main_id;
    Window main_window = 0;
    Rect home{};
    ASSERT_TRUE(wait_until([&] {
        main_id = find_main_window(1000);
        if (main_id.empty()) return false;
        main_window = Window(std::stoul(main_id));
        Rect before = x.area(main_window);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        home = x.area(main_window);
        if (home.width == 0 || !(home == before)) return false;
        Capture_Frame shot = capture_screen(Rect{home.x, home.y, 40, 40});
        return shot.width == 40 && frame_rgb(shot, 2, 2) == 0x0d1c31;
    }, 60000)) << "the main window did not come to rest";
    // The keyboard to the main window, as a click on it gives it.
    if (manager == Manager::No_Manager) ASSERT_TRUE(focus_window(main_id));
    else click_screen(home.x + 100, home.y + 600);  // the empty sidebar
    ASSERT_TRUE(wait_until([&] {
        if (x.focus() == main_window) return true;
        if (manager != Manager::No_Manager) command_output("xdotool windowactivate " + main_id);
        return false;
    }, 15000, 500)) << "the main window never had the keyboard";
    screenshot(Rect{0, 0, screen_width, screen_height}, temp.file(name + "-start.png"));

    // Waits until the selection ended and the main window is back at home with the keyboard.
    auto back_home = [&](const std::string& after) {
        Rect now{};
        Window focus = 0;
        bool back = wait_until([&] {
            now = x.area(main_window);
            focus = x.focus();
            return selection_window().empty() && now == home && focus == main_window;
        }, 15000);
        EXPECT_TRUE(back) << after << ": the main window is at " << describe(now) << " (was " << describe(home)
                          << "), the keyboard at " << focus << " (the main window is " << main_window << ")";
        return back;
    };
    // One click on Select region opens a selection that stays and holds the keyboard.
    auto open_selection = [&](int round) {
        click_screen(home.x + select_region_x, home.y + toolbar_y);
        bool opened = wait_until([&] { return !selection_window().empty() && x.keyboard_grabbed(); }, 30000);
        EXPECT_TRUE(opened) << "round " << round << ": no selection opened";
        if (!opened) return std::string();
        // A manager that takes the window on does so within milliseconds of its map.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        std::string selection = selection_window();
        EXPECT_FALSE(selection.empty()) << "round " << round << ": the selection ended by itself";
        EXPECT_TRUE(x.keyboard_grabbed()) << "round " << round << ": the selection let go of the keyboard";
        return selection;
    };

    for (int round = 1; round <= 10; round++) {
        Time_Limit limit(120000, name + ": selection round " + std::to_string(round));
        std::string selection = open_selection(round);
        if (selection.empty()) break;
        if (round == 1) {
            Rect covered = x.area(Window(std::stoul(selection)));
            EXPECT_EQ(covered, (Rect{0, 0, screen_width, screen_height})) << "the selection covers " << describe(covered);
            std::vector<Window> clients = x.client_list();
            EXPECT_EQ(std::count(clients.begin(), clients.end(), Window(std::stoul(selection))), 0)
                << "the manager took the selection's window on";
            Capture_Frame shot = screenshot(Rect{0, 0, screen_width, screen_height}, temp.file(name + "-selecting.png"));
            ASSERT_EQ(shot.width, screen_width);
            // Drawn 1:1: the text window's white shows dimmed exactly inside its edges, not beside them.
            EXPECT_TRUE(near_grey(frame_rgb(shot, text_place.x + 2, text_place.y + 2), 120))
                << std::hex << frame_rgb(shot, text_place.x + 2, text_place.y + 2);
            EXPECT_FALSE(near_grey(frame_rgb(shot, text_place.x + 2, text_place.y - 3), 120));
            EXPECT_TRUE(near_grey(frame_rgb(shot, text_place.x + text_place.width - 3, text_place.y + text_place.height - 3), 120));
            // Above the window kept on top: its red shows dimmed.
            Rect red = x.area(on_top);
            uint32_t rgb = frame_rgb(shot, red.x + red.width / 2, red.y + red.height / 2);
            EXPECT_EQ(rgb, 0x780000u) << "the window kept on top lies over the selection: " << std::hex << rgb;
        }
        if (round % 5 == 0) {
            command_output("xdotool mousemove " + std::to_string(text_place.x) + " " + std::to_string(text_place.y) +
                           " mousedown 1 mousemove " + std::to_string(text_place.x + 300) + " " +
                           std::to_string(text_place.y + 50) + " mousemove " +
                           std::to_string(text_place.x + text_place.width) + " " +
                           std::to_string(text_place.y + text_place.height) + " mouseup 1");
        } else {
            press_keys("Escape");
        }
        if (!back_home("round " + std::to_string(round))) break;
    }
    screenshot(Rect{0, 0, screen_width, screen_height}, temp.file(name + "-after-selections.png"));

    // The border: four strips 4 px outside the region, none of them a managed window or the keyboard's.
    std::vector<Window> strips = windows_named("^Quenlith capture border$");
    ASSERT_EQ(strips.size(), 4u);
    const Rect expected[4] = {
        {text_place.x - 4, text_place.y - 4, text_place.width + 8, 4},
        {text_place.x - 4, text_place.y + text_place.height, text_place.width + 8, 4},
        {text_place.x - 4, text_place.y, 4, text_place.height},
        {text_place.x + text_place.width, text_place.y, 4, text_place.height},
    };
    std::vector<Window> clients = x.client_list();
    std::vector<Rect> placed;
    for (Window strip : strips) {
        placed.push_back(x.area(strip));
        EXPECT_EQ(std::count(clients.begin(), clients.end(), strip), 0) << "a border strip is a managed window";
    }
    for (const Rect& e : expected)
        EXPECT_NE(std::find(placed.begin(), placed.end(), e), placed.end()) << "no strip at " << describe(e);
    Capture_Frame framed = screenshot(Rect{text_place.x - 8, text_place.y - 8, text_place.width + 16, 40},
                                      temp.file(name + "-border.png"));
    EXPECT_EQ(frame_rgb(framed, 100, 5), 0x4f90f7u);
    EXPECT_EQ(frame_rgb(framed, 100, 8), 0xffffffu) << "the border lies outside the region";

    // OCR to text reads the whole framed text into the Reader's source text (read back from the screen).
    Status_Reader reader;
    if (ocr) reader.start();
    if (ocr && reader.available()) {
        text.raise();  // a manager may have stacked the main window's new frame over it
        click_screen(home.x + ocr_to_text_x, home.y + toolbar_y);
        EXPECT_TRUE(wait_until([&] { return file_text(out_path).find("Quenlith OCR ") != std::string::npos; }, 180000))
            << "no recognition";
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        screenshot(Rect{0, 0, screen_width, screen_height}, temp.file(name + "-recognized.png"));
        EXPECT_EQ(x.focus(), main_window) << "the keyboard left the main window during the scan";
        Capture_Frame line = screenshot(Rect{home.x + source_line.x, home.y + source_line.y, source_line.width,
                                             source_line.height},
                                        temp.file(name + "-source-line.png"));
        std::string read = reader.read_band(line);
        EXPECT_TRUE(reads_like(read, words)) << "the source text reads \"" << read << "\"";
    } else {
        std::printf("The OCR worker is not built: the framed text was not recognized\n");
    }

    // Another program destroys or unmaps the selection's window: cancelled, and the main window comes back.
    for (const char* blow : {"windowclose", "windowunmap"}) {
        Time_Limit limit(120000, name + ": the selection's window after xdotool " + blow);
        std::string selection = open_selection(11);
        if (selection.empty()) break;
        command_output(std::string("xdotool ") + blow + " " + selection);
        if (!back_home(std::string("after xdotool ") + blow)) break;
    }
    ASSERT_TRUE(program.running()) << "the program ended";

    ASSERT_TRUE(send_delete_window(main_id));
    ASSERT_TRUE(program.wait_exit(60000));
    EXPECT_EQ(program.exit_code(), 0) << file_text(errors_path);
    std::ifstream settings_file(data_home + "/Quenlith/settings.json");
    nlohmann::json settings = nlohmann::json::parse(settings_file, nullptr, false);
    ASSERT_TRUE(settings.is_object());
    EXPECT_EQ(settings["activeRegion"]["x"], text_place.x) << settings.dump();
    EXPECT_EQ(settings["activeRegion"]["width"], text_place.width) << settings.dump();
    EXPECT_EQ(settings["windowBounds"]["x"], home.x) << settings.dump();
    EXPECT_EQ(settings["windowBounds"]["y"], home.y) << settings.dump();
}

INSTANTIATE_TEST_SUITE_P(Managers, Program_Window_Managers,
                         testing::Values(Manager::No_Manager, Manager::Openbox, Manager::Metacity, Manager::Icewm,
                                         Manager::I3, Manager::I3_Floating, Manager::Xfwm4),
                         [](const testing::TestParamInfo<Manager>& info) { return manager_name(info.param); });

}  // namespace
