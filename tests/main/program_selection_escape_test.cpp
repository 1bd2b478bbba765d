// One Escape ends the whole program's region selection whenever the user presses it after the click on "Select region":
// the moment the selection's window shows, while the main window is being hidden (after the click, before anything of
// the selection shows), and at once after the click's release, before the program has acted on the click (an Escape
// there was taken for one pressed before the click in most rounds under every manager, and the selection stayed); an
// Escape right before the click is not the selection's (it clears the region, as Escape does), and the selection stays
// for a drag over the region. On a private Xvfb under the window managers people run and none, some with a compositing
// manager, some in a desktop session's environment (where metacity composites), idle and beside busy loops that share
// two processors with the program, its X server and its manager. Every round must end after the one Escape with the
// selection gone, the main window back at its place, the region kept with its border (the system-wide Escape watch
// heard the key too, and must not clear the region for it) and the status line saying "Selection cancelled" (read back
// with the OCR worker where it is built), or, for the Escape before the click, after the drag with the region marked
// and "Region selected". Escape is tapped and let go at once through XTest, as the keyboard makes it, by a client that
// follows the windows' maps and unmaps as they happen; a round whose tap fell outside its moment is repeated, within a
// time limit.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/prctl.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "busy_loops.h"
#include "status_line_reader.h"
#include "temp_dir.h"
#include "time_limit.h"
#include "reader_places.h"
#include "whole_program.h"
#include "window_manager.h"
#include "xvfb.h"

// Last: Xlib defines macros such as None that clash with our names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "x11_test_display.h"

namespace {

constexpr int screen_width = 1600, screen_height = 1000;
// The capture region saved in the profile, right of the main window, and the colour of its border.
const Rect region{1380, 600, 180, 40};
constexpr uint32_t border_rgb = 0x4f90f7;
// The colour of the main window's sidebar, drawn in its top left corner.
constexpr uint32_t sidebar_rgb = 0x0d1c31;
constexpr int rounds_wanted = 12;

// When the round's one Escape is tapped: the moment the selection's window is mapped, the moment the main window is
// unmapped on its way off the screen (the selection has not shown yet), at once after the release of the click on
// Select region (before the program acted on the click), or right before that click (the Escape is not the
// selection's: the selection stays, and a drag over the region ends it).
enum class Moment { At_Map, During_Hide, After_Release, Before_Click };
constexpr int moment_count = 4;

const char* moment_name(Moment moment) {
    switch (moment) {
    case Moment::At_Map: return "at the selection's map";
    case Moment::During_Hide: return "during the main window's hide";
    case Moment::After_Release: return "at once after the click's release";
    case Moment::Before_Click: return "right before the click";
    }
    return "";
}

struct Escape_Row {
    Manager manager;
    bool loaded;
    Compositor compositor = Compositor::No_Compositor;
    Session session = Session::Bare;
    bool around_click = false;  // also taps at once after the click's release and right before the click
};

std::string row_name(const Escape_Row& row) {
    std::string name = manager_name(row.manager);
    if (row.compositor != Compositor::No_Compositor) name += std::string("_") + compositor_name(row.compositor);
    if (row.session != Session::Bare) name += std::string("_") + session_name(row.session);
    return name;
}
void PrintTo(const Escape_Row& row, std::ostream* out) {
    *out << row_name(row) << (row.loaded ? " beside busy loops" : " idle");
}

std::string describe(Rect r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
           std::to_string(r.height);
}

// The test's own connection: it looks at windows, follows the maps and unmaps as they happen, and clicks and types as
// the user's mouse and keyboard do (XTest). Errors about windows gone meanwhile are ignored.
struct Test_Display : X11_Test_Display {
    Test_Display() : X11_Test_Display(X11_Test_Errors::Ignored) {}

    // A managed window of another program, for the manager to give the keyboard to while the main window is hidden.
    Window open_managed(const char* name, Rect where) {
        Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), where.x, where.y,
                                            unsigned(where.width), unsigned(where.height), 0, 0, 0x406080);
        x11_test_window_user_placed(display, window, name, where);
        XMapWindow(display, window);
        XSync(display, False);
        return window;
    }
    // Clicks, holding the button `hold_ms` as a hand does (the button acts on the press), or letting it go at once as
    // a quick hand does (0: the program acts on the press after the release); `after_release` runs on the same
    // connection right after the release, so that the server takes what it sends next.
    void click(int x, int y, int hold_ms, const std::function<void()>& after_release = nullptr) {
        XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        if (hold_ms > 0) {
            XSync(display, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
        }
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
        if (after_release) after_release();
        XSync(display, False);
    }
    // A drag across `r` with the left button, as a hand makes it.
    void drag(Rect r) {
        XTestFakeMotionEvent(display, -1, r.x, r.y, CurrentTime);
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        XSync(display, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        XTestFakeMotionEvent(display, -1, r.x + r.width / 2, r.y + r.height / 2, CurrentTime);
        XSync(display, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        XTestFakeMotionEvent(display, -1, r.x + r.width, r.y + r.height, CurrentTime);
        XSync(display, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
        XSync(display, False);
    }
    // Escape pressed and let go at once; the server has taken both on return.
    void tap_escape() {
        KeyCode escape = XKeysymToKeycode(display, XK_Escape);
        XTestFakeKeyEvent(display, escape, True, CurrentTime);
        XTestFakeKeyEvent(display, escape, False, CurrentTime);
        XSync(display, False);
    }
};

// What one round saw.
struct Round {
    bool at_moment = false;  // the tap fell at the round's moment (during the hide: before the selection's map; after
                             // the release: before the main window went)
    int escapes = 0;         // taps until the selection ended and the main window came back: more than one lost one
    bool ended = false;      // the selection ended and the main window was mapped again within the round's limit
    bool selection_shown = false;  // the selection's window was mapped
    std::string seen;        // the events of the round, for a failure message
};

// Clicks Select region of the main window at `home` and taps Escape once at `moment`, following the root's children
// and the main window as they are mapped and unmapped. The selection's window is the only override-redirect window
// made at the screen's size. A round still waiting `patience_ms` after a tap lost it, and is tapped again.
Round escape_round(Test_Display& x, Window main_window, Rect home, Moment moment, int patience_ms) {
    using Clock = std::chrono::steady_clock;
    Round round;
    Display* display = x.display;
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSelectInput(display, main_window, StructureNotifyMask);
    XSync(display, False);
    while (XPending(display) > 0) {
        XEvent stale;
        XNextEvent(display, &stale);
    }
    const Clock::time_point start = Clock::now();
    auto note = [&](const char* what) {
        int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        round.seen += std::string(round.seen.empty() ? "" : ", ") + what + " " + std::to_string(ms) + " ms";
    };
    Window selection = 0;
    bool selection_mapped = false, selection_gone = false, main_unmapped = false, main_back = false;
    auto take = [&](const XEvent& event) {
        switch (event.type) {
        case CreateNotify:
            if (selection == 0 && event.xcreatewindow.override_redirect &&
                event.xcreatewindow.width == screen_width && event.xcreatewindow.height == screen_height) {
                selection = event.xcreatewindow.window;
                note("selection made");
            }
            break;
        case MapNotify:
            if (selection != 0 && event.xmap.window == selection) {
                selection_mapped = true;
                note("selection mapped");
            } else if (event.xmap.window == main_window && main_unmapped) {
                main_back = true;
                note("main window mapped");
            }
            break;
        case UnmapNotify:
            if (event.xunmap.window == main_window && !main_unmapped) {
                main_unmapped = true;
                note("main window unmapped");
            }
            break;
        case DestroyNotify:
            if (selection != 0 && event.xdestroywindow.window == selection) {
                selection_gone = true;
                note("selection destroyed");
            }
            break;
        default:
            break;
        }
    };
    auto take_pending = [&] {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            take(event);
        }
    };
    Clock::time_point last_tap{};
    auto tap = [&] {
        x.tap_escape();
        round.escapes++;
        last_tap = Clock::now();
        note("Escape");
        take_pending();  // every event the server sent before it took the tap
    };

    if (moment == Moment::Before_Click) {
        tap();
        round.at_moment = true;
    }
    // Right after the release of a quick click: the program acts on the click after both.
    x.click(home.x + select_region_x, home.y + toolbar_y, moment == Moment::After_Release ? 0 : 80, [&] {
        if (moment != Moment::After_Release) return;
        tap();
        round.at_moment = selection == 0 && !main_unmapped;
    });
    bool dragged = false;
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(90);
    while (Clock::now() < limit) {
        take_pending();
        if (main_back && (selection == 0 || selection_gone)) {
            round.ended = true;
            break;
        }
        if (moment == Moment::Before_Click) {
            // The selection stays for the drag: no tap is given again.
            if (selection_mapped && !dragged) {
                x.drag(region);
                dragged = true;
                note("dragged");
            }
        } else if (round.escapes == 0) {
            bool now = moment == Moment::At_Map ? selection_mapped : main_unmapped;
            if (now) {
                tap();
                round.at_moment = moment == Moment::At_Map || !selection_mapped;
            }
        } else if (Clock::now() - last_tap >= std::chrono::milliseconds(patience_ms)) {
            tap();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    round.selection_shown = selection_mapped;
    XSelectInput(display, DefaultRootWindow(display), NoEventMask);
    XSelectInput(display, main_window, NoEventMask);
    XSync(display, False);
    return round;
}

// Whether the capture border frames the region: its colour just outside the region's left, top and right edges.
bool border_shown() {
    Capture_Frame shot = capture_screen(Rect{region.x - 8, region.y - 8, region.width + 16, region.height + 16});
    if (shot.width != region.width + 16) return false;
    return frame_rgb(shot, 6, 20) == border_rgb && frame_rgb(shot, 90, 6) == border_rgb &&
           frame_rgb(shot, region.width + 9, 20) == border_rgb;
}

// One row: the program under the manager, twelve rounds that fall at each moment, taken in turn.
void escape_rounds(const Escape_Row& row) {
    const std::string name = row_name(row) + (row.loaded ? ", beside busy loops" : ", idle");
    if (!manager_installed(row.manager)) GTEST_SKIP() << manager_name(row.manager) << " is not installed";
    if (!compositor_installed(row.compositor))
        GTEST_SKIP() << compositor_name(row.compositor) << " is not installed";
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The OCR worker that reads the status line back is the test's, not under the load.
    Status_Reader status;
    status.start();
    std::optional<Loaded_Processors> load;
    if (row.loaded) load.emplace();
    Xvfb_Server server(screen_width, screen_height);
    ASSERT_TRUE(server.ok());
    Temp_Dir temp;
    Window_Manager wm;
    ASSERT_TRUE(wm.start(row.manager, temp.file("home"), row.compositor, row.session)) << name << ": the manager did not start";
    Test_Display x;
    ASSERT_NE(x.display, nullptr);
    x.open_managed("Another program", Rect{1350, 60, 220, 160});

    std::string data_home = temp.file("data");
    ASSERT_TRUE(write_window_settings(data_home, main_place, region));
    std::string errors_path = temp.file("stderr.txt");
    Program program;
    ASSERT_TRUE(program.start(Program_Options{.program = QUENLITH_PROGRAM_PATH,
                                              .data_home = data_home,
                                              .errors_path = errors_path,
                                              .environment = wm.session_environment}));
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
        Capture_Frame corner = capture_screen(Rect{home.x, home.y, 40, 40});
        return corner.width == 40 && frame_rgb(corner, 2, 2) == sidebar_rgb;
    }, 120000)) << name << ": the main window did not come to rest";
    ASSERT_TRUE(wait_until(border_shown, 30000)) << name << ": no border around the saved region";

    std::vector<Moment> moments = {Moment::At_Map, Moment::During_Hide};
    if (row.around_click) moments.insert(moments.end(), {Moment::After_Release, Moment::Before_Click});
    Time_Limit limit(900000, name + ": the Escape rounds");
    int at_moment[moment_count] = {}, lost[moment_count] = {}, tried[moment_count] = {};
    auto wanted = [&] {
        for (Moment moment : moments)
            if (at_moment[int(moment)] < rounds_wanted) return true;
        return false;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(row.around_click ? 12 : 8);
    for (int turn = 0; wanted() && std::chrono::steady_clock::now() < until; turn++) {
        Moment moment = moments[size_t(turn) % moments.size()];
        int m = int(moment);
        if (at_moment[m] >= rounds_wanted) continue;
        const std::string label = name + ", " + moment_name(moment) + ", round " + std::to_string(tried[m] + 1);
        Round round = escape_round(x, main_window, home, moment, 10000);
        tried[m]++;
        ASSERT_TRUE(round.ended) << label << ": the selection did not end or the main window did not come back; "
                                 << round.seen;
        if (moment == Moment::Before_Click && !round.selection_shown) {
            lost[m]++;
            ADD_FAILURE() << label << ": the Escape before the click ended the selection; " << round.seen;
        } else if (round.escapes > 1) {
            lost[m]++;
            ADD_FAILURE() << label << ": the selection stayed after one Escape (" << round.escapes
                          << " were tapped); " << round.seen;
        }
        if (round.at_moment) at_moment[m]++;
        // The frames after the cancel, where the global Escape check runs, leave the region and the status.
        Rect back{};
        EXPECT_TRUE(wait_until([&] {
            back = x.area(main_window);
            return back == home;
        }, 15000)) << label << ": the main window is at " << describe(back) << ", not " << describe(home);
        // Right before the click the Escape cleared the region, and the drag over it selected it again. The border
        // comes back as the program gets to it (late on a loaded machine), and stays through the frames after.
        EXPECT_TRUE(wait_until(border_shown, 15000))
            << label << ": the region is not marked after the selection; " << round.seen;
        std::this_thread::sleep_for(std::chrono::milliseconds(row.loaded ? 1000 : 500));
        EXPECT_TRUE(border_shown()) << label << ": the region was cleared after the selection; " << round.seen;
        Capture_Frame shown = screenshot(home, temp.file("round-" + std::to_string(turn) + ".png"));
        if (status.available()) {
            const char* said = moment == Moment::Before_Click ? "Region selected" : "Selection cancelled";
            std::string text = status.read(shown);
            EXPECT_TRUE(reads_like(text, said)) << label << ": the status line reads \"" << text << "\"; "
                                                << round.seen;
        }
        if (testing::Test::HasFatalFailure()) return;
    }
    if (!status.available()) std::printf("The OCR worker is not built: the status line was not read back\n");
    for (Moment moment : moments) {
        int m = int(moment);
        const char* fault = moment == Moment::Before_Click ? "ended by the Escape before the click"
                                                           : "stayed after one Escape";
        std::printf("%s, %s: %d of %d taps fell at the moment, %d selections %s\n", name.c_str(), moment_name(moment),
                    at_moment[m], tried[m], lost[m], fault);
        EXPECT_EQ(at_moment[m], rounds_wanted)
            << name << ", " << moment_name(moment) << ": " << at_moment[m] << " of " << tried[m]
            << " taps fell at the moment";
        EXPECT_EQ(lost[m], 0) << name << ", " << moment_name(moment) << ": " << lost[m] << " of " << tried[m]
                              << " selections " << fault;
    }
    ASSERT_TRUE(program.running()) << name << ": the program ended";
    ASSERT_TRUE(send_delete_window(main_id));
    ASSERT_TRUE(program.wait_exit(60000));
    EXPECT_EQ(program.exit_code(), 0) << read_file_bytes(errors_path);
    std::ifstream settings_file(data_home + "/Quenlith/settings.json");
    nlohmann::json settings = nlohmann::json::parse(settings_file, nullptr, false);
    ASSERT_TRUE(settings.is_object());
    EXPECT_EQ(settings["activeRegion"]["width"], region.width) << settings.dump();
}

class Program_Selection_Escape : public testing::TestWithParam<Escape_Row> {};
class Program_Selection_Escape_Loaded : public testing::TestWithParam<Escape_Row> {};

TEST_P(Program_Selection_Escape, OneEscapeAfterTheClickEndsTheSelectionAndOneBeforeItDoesNot) { escape_rounds(GetParam()); }

// Beside busy loops: these load the machine on purpose and run alone.
TEST_P(Program_Selection_Escape_Loaded, OneEscapeAfterTheClickEndsTheSelectionAndOneBeforeItDoesNot) {
    escape_rounds(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Managers, Program_Selection_Escape,
                         testing::Values(Escape_Row{Manager::No_Manager, false, Compositor::No_Compositor,
                                                    Session::Bare, true},
                                         Escape_Row{Manager::Openbox, false, Compositor::No_Compositor, Session::Bare,
                                                    true},
                                         Escape_Row{Manager::Metacity, false, Compositor::No_Compositor, Session::Bare,
                                                    true},
                                         Escape_Row{Manager::Icewm, false, Compositor::No_Compositor, Session::Bare,
                                                    true},
                                         Escape_Row{Manager::Xfwm4, false, Compositor::No_Compositor, Session::Bare,
                                                    true},
                                         Escape_Row{Manager::Xfwm4, false, Compositor::Own, Session::Bare, true},
                                         Escape_Row{Manager::Openbox, false, Compositor::Xcompmgr},
                                         Escape_Row{Manager::Openbox, false, Compositor::Picom_Shadow},
                                         Escape_Row{Manager::Metacity, false, Compositor::No_Compositor,
                                                    Session::Desktop},
                                         Escape_Row{Manager::Xfwm4, false, Compositor::No_Compositor,
                                                    Session::Desktop}),
                         [](const testing::TestParamInfo<Escape_Row>& info) { return row_name(info.param); });
INSTANTIATE_TEST_SUITE_P(Managers, Program_Selection_Escape_Loaded,
                         testing::Values(Escape_Row{Manager::No_Manager, true},
                                         Escape_Row{Manager::Openbox, true, Compositor::No_Compositor, Session::Bare,
                                                    true},
                                         Escape_Row{Manager::Metacity, true, Compositor::No_Compositor, Session::Bare,
                                                    true},
                                         Escape_Row{Manager::Openbox, true, Compositor::Picom_Shadow},
                                         Escape_Row{Manager::Metacity, true, Compositor::No_Compositor,
                                                    Session::Desktop}),
                         [](const testing::TestParamInfo<Escape_Row>& info) { return row_name(info.param); });

}  // namespace
