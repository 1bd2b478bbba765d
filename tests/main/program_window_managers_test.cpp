// Region selection and the capture border of the whole program under the window managers people run, on a private
// Xvfb, as a table of rows: a manager (openbox, metacity, icewm, i3 as Debian ships it less its first-run wizard, i3
// with every window floating, xfwm4, or none), a compositor (none; metacity's and xfwm4's own, as GNOME Flashback and
// Xfce run them; picom, picom drawing shadows and xcompmgr drawing shadows beside openbox) and an environment (bare, or
// a desktop session's: XDG_RUNTIME_DIR and the user's folders, for the managers and the program alike). The plain
// managers run in both environments, the composited desktops in a desktop session's, which they always have. Each row
// is one program run, as a user would use it:
// - ten selections in a row: one click on "Select region" opens a selection that stays until the user ends it (a
//   manager that takes its window on with a brief hide and iconify cancelled it by itself), covering the desktop at
//   its origin above every other window, also one kept always on top, with the frozen screen drawn 1:1;
// - eight end with Escape, two with a drag over a window of text, whose rectangle is returned exactly; after each the
//   main window is back at its own place and size (a manager that frames it again moved it by its frame every time)
//   and holds the keyboard. It is followed from the key or the button's release on, every millisecond: the user
//   must never see it elsewhere, not even for the few milliseconds before a manager or the program moves it home;
// - the border lies 4 px outside the region, in no manager's client list, never focused, and nothing of it (such as
//   a compositor's shadow) shows inside the region;
// - "OCR to text" reads the whole framed text into the Reader's source text (read back from the screen); where a
//   compositor runs, the overlay is then back exactly over the region, in no client list and above a window the user
//   clicked under the region;
// - the selection's window destroyed (`xdotool windowclose`) or unmapped (`xdotool windowunmap`) by another program
//   still cancels it, and the main window comes back;
// - the main window moved by the user so that it runs past the screen's right or bottom edge comes back there, not
//   pulled onto the screen first (where the manager lets the user put it there);
// - the main window maximized, fullscreen or kept always on top by the user: selections leave it so, at its whole
//   area from its first moment back, each state listed once, and when the user takes the state off it returns to its
//   own place and size, which the saved settings hold at the end; taken off always-on-top, a window activated later
//   comes over it;
// - the manager ends (SIGTERM or SIGKILL; some leave their check window's name on the root though the window is gone)
//   or is replaced by a new instance during a selection: the program goes on, and the main window comes back at its
//   place with the keyboard, as without a manager.
// The places and states the user gives the main window, whose handling no environment changes, are tried in the rows
// of a desktop session's environment, which every manager and compositor has.
// The managers run with a home and configuration folder of the test's own, whatever the test's environment holds.
// Skipped for a manager or compositor that is not installed, and the OCR part when the OCR worker is not built.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "busy_loops.h"
#include "status_line_reader.h"
#include "temp_dir.h"
#include "text_window.h"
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

constexpr int screen_width = 1920, screen_height = 1080;
constexpr const char* words = "Quiet rivers carry leaves";
// The text to frame: below and right of the main window, above icewm's task bar.
const Rect text_place{1270, 960, 640, 90};
const Rect whole_screen{0, 0, screen_width, screen_height};
// The overlay lies over the region with room for its caption below.
constexpr int overlay_caption_room = 52;
// How long the main window must have been on the screen before a trace of its return ends: the managers move a
// window they map within 5-10 ms, the program's own placement within a few tens.
constexpr int settled_ms = 300;
// The colour of the main window's sidebar, drawn in its top left corner.
constexpr uint32_t sidebar_rgb = 0x0d1c31;

std::string describe(Rect r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
           std::to_string(r.height);
}

// What a window showed from an input on: each change of its area on the screen (zeros while it is not viewable),
// at its time in ms after the input.
struct Sighting {
    double ms = 0;
    Rect area;
};
struct Trace {
    std::vector<Sighting> changes;
    bool settled = false;  // it had been viewable for settled_ms in a row before the trace's time limit
};

// ---- The test's own connection ------------------------------------------------------------------------------------

// A connection of the test's own for looking at windows, for windows a manager takes on and for input. An error (a
// window gone while it is looked at, which then reads as not on the screen) does not end the test.
struct Test_Display : X11_Test_Display {
    Test_Display() : X11_Test_Display(X11_Test_Errors::Ignored) {}

    // A managed window in one colour, a dialog (so that i3 floats it), optionally kept always on top.
    Window open_managed(const char* name, Rect where, unsigned long colour, bool above) {
        Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), where.x, where.y,
                                            unsigned(where.width), unsigned(where.height), 0, 0, colour);
        x11_test_window_user_placed(display, window, name, where);
        Atom dialog = atom("_NET_WM_WINDOW_TYPE_DIALOG");
        XChangeProperty(display, window, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&dialog), 1);
        if (above) {
            Atom on_top = atom("_NET_WM_STATE_ABOVE");
            XChangeProperty(display, window, atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&on_top), 1);
        }
        XMapWindow(display, window);
        XSync(display, False);
        return window;
    }
    void destroy(Window window) {
        XDestroyWindow(display, window);
        XSync(display, False);
    }

    // The area once it has held still for 300 ms on the screen (zeros when it did not within the time), and
    // `condition` holds for it.
    Rect resting_area(Window window, int timeout_ms, const std::function<bool(Rect)>& condition = nullptr) {
        Rect now{};
        wait_until([&] {
            Rect before = area(window);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            now = area(window);
            return now.width > 0 && now == before && (!condition || condition(now));
        }, timeout_ms);
        return now;
    }
    bool keyboard_grabbed() {
        int result =
            XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync, CurrentTime);
        if (result == GrabSuccess) XUngrabKeyboard(display, CurrentTime);
        XSync(display, False);
        return result == AlreadyGrabbed;
    }

    // Input as the user's keyboard and mouse make it (XTest) on this connection: the server handles it before any
    // later request of the connection, so every look taken after it sees what followed it.
    void type_key(KeySym key) {
        KeyCode code = XKeysymToKeycode(display, key);
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XTestFakeKeyEvent(display, code, False, CurrentTime);
        XFlush(display);
    }
    void release_button(unsigned button) {
        XTestFakeButtonEvent(display, button, False, CurrentTime);
        XFlush(display);
    }

    // Sends `input` and follows `window` from then on about every millisecond, until it has been viewable for
    // settled_ms in a row or `limit_ms` have passed. A manager that maps a window at one place moves it 5-10 ms
    // later: a look through xwininfo or xdotool, a process each, takes longer than that.
    Trace follow(Window window, const std::function<void()>& input, int limit_ms = 15000) {
        using Clock = std::chrono::steady_clock;
        Trace trace;
        Clock::time_point start = Clock::now(), viewable_since{};
        input();
        for (;;) {
            Rect now = area(window);
            Clock::time_point at = Clock::now();
            if (trace.changes.empty() || !(now == trace.changes.back().area))
                trace.changes.push_back({std::chrono::duration<double, std::milli>(at - start).count(), now});
            if (now.width == 0) viewable_since = {};
            else if (viewable_since == Clock::time_point{}) viewable_since = at;
            if (viewable_since != Clock::time_point{} && at - viewable_since >= std::chrono::milliseconds(settled_ms)) {
                trace.settled = true;
                return trace;
            }
            if (at - start >= std::chrono::milliseconds(limit_ms)) return trace;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Whether some state is listed more than once.
    bool states_repeated(Window window) {
        std::vector<Atom> held = states(window);
        for (Atom state : held)
            if (std::count(held.begin(), held.end(), state) > 1) return true;
        return false;
    }
    // The layer of the older GNOME hints, which icewm keeps beside the states (6: on top); -1 when not set.
    long layer(Window window) {
        std::vector<unsigned long> values = list_property(window, "_WIN_LAYER", XA_CARDINAL);
        return values.empty() ? -1 : long(values[0]);
    }

    // Moves a window where the user drags it: by (dx, dy), its title bar held with the mouse; false when it has no
    // title bar (the top of its frame, as _NET_FRAME_EXTENTS says).
    bool drag_by_title(Window window, int dx, int dy) {
        std::vector<unsigned long> extents = list_property(window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
        Rect now = area(window);
        if (extents.size() < 4 || extents[2] < 8 || now.width == 0) return false;
        int x = now.x + now.width / 2, y = now.y - int(extents[2]) / 2;
        XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        XSync(display, False);
        constexpr int steps = 20;
        for (int step = 1; step <= steps; step++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            XTestFakeMotionEvent(display, -1, x + dx * step / steps, y + dy * step / steps, CurrentTime);
            XSync(display, False);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
        XSync(display, False);
        return true;
    }
    // Moves a window as a pager does for the user: its own area's corner to (x, y) (static gravity); without a
    // manager the window is moved directly.
    void move(Window window, int x, int y, bool managed) {
        if (!managed) {
            XMoveWindow(display, window, x, y);
            XSync(display, False);
            return;
        }
        ask_manager(window, "_NET_MOVERESIZE_WINDOW", StaticGravity | (1 << 8) | (1 << 9) | (2 << 12), x, y);
    }
    void activate(Window window) { ask_manager(window, "_NET_ACTIVE_WINDOW", 2, CurrentTime); }
};

std::vector<Window> windows_named(const std::string& pattern, bool only_visible = false) {
    std::vector<Window> windows;
    std::string found =
        command_output(std::string("xdotool search ") + (only_visible ? "--onlyvisible " : "") + "--name '" +
                       pattern + "'");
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

bool near_rgb(uint32_t a, uint32_t b, int tolerance) {
    for (int shift : {0, 8, 16})
        if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > tolerance) return false;
    return true;
}

std::string hex(uint32_t rgb) {
    char text[16];
    std::snprintf(text, sizeof text, "%06x", rgb);
    return text;
}

// "" when the window, every time it was seen on the screen, was at `expected` and came to stay there; else the first
// other area and when, with everything seen, for the failure message.
std::string wrong_sightings(const Trace& trace, Rect expected) {
    std::string wrong;
    for (const Sighting& s : trace.changes)
        if (s.area.width > 0 && !(s.area == expected)) {
            wrong = "first at " + describe(s.area) + " " + std::to_string(int(s.ms)) + " ms after the input";
            break;
        }
    if (wrong.empty() && trace.settled) return "";
    if (wrong.empty())
        wrong = "not on the screen for " + std::to_string(settled_ms) + " ms in a row within the trace's time limit";
    std::string seen;
    for (size_t i = 0; i < trace.changes.size() && i < 12; i++) {
        const Sighting& s = trace.changes[i];
        seen += (i ? ", " : "") + (s.area.width > 0 ? describe(s.area) : std::string("not viewable")) + " from " +
                std::to_string(int(s.ms)) + " ms";
    }
    if (trace.changes.size() > 12) seen += ", ...";
    return wrong + "; seen: " + seen;
}

// The pixels of `now` within `band` px of its edges that differ from `before` (the same part of the screen before
// anything lay over it); "" when none.
std::string edge_differences(const Capture_Frame& before, const Capture_Frame& now, int band, Rect skip = Rect{}) {
    if (before.width != now.width || before.height != now.height || now.width == 0) return "the captures failed";
    int differing = 0;
    std::string first;
    for (int y = 0; y < now.height; y++)
        for (int x = 0; x < now.width; x++) {
            bool edge = x < band || y < band || x >= now.width - band || y >= now.height - band;
            bool skipped = x >= skip.x && x < skip.x + skip.width && y >= skip.y && y < skip.y + skip.height;
            if (!edge || skipped || near_rgb(frame_rgb(now, x, y), frame_rgb(before, x, y), 2)) continue;
            if (differing++ < 4)
                first += " (" + std::to_string(x) + "," + std::to_string(y) + ": " + hex(frame_rgb(now, x, y)) +
                         " over " + hex(frame_rgb(before, x, y)) + ")";
        }
    if (differing == 0) return "";
    return std::to_string(differing) + " pixels differ, first" + first;
}

// ---- The table --------------------------------------------------------------------------------------------------

// How the manager leaves the screen before the row's last selections.
enum class Manager_End { Stays, Terminated, Killed, Replaced };

struct Row {
    Manager manager;
    Compositor compositor;
    Session session;
    Manager_End end;
};

std::string row_name(const Row& row) {
    std::string name = manager_name(row.manager);
    if (row.compositor != Compositor::No_Compositor) name += std::string("_") + compositor_name(row.compositor);
    return name + "_" + session_name(row.session);
}
void PrintTo(const Row& row, std::ostream* out) { *out << row_name(row); }

const Row rows[] = {
    // manager             compositor                  environment        the manager's end
    {Manager::No_Manager,  Compositor::No_Compositor,  Session::Bare,     Manager_End::Stays},
    {Manager::No_Manager,  Compositor::No_Compositor,  Session::Desktop,  Manager_End::Stays},
    {Manager::Openbox,     Compositor::No_Compositor,  Session::Bare,     Manager_End::Terminated},
    {Manager::Openbox,     Compositor::No_Compositor,  Session::Desktop,  Manager_End::Killed},
    {Manager::Metacity,    Compositor::No_Compositor,  Session::Bare,     Manager_End::Terminated},
    {Manager::Metacity,    Compositor::No_Compositor,  Session::Desktop,  Manager_End::Killed},
    {Manager::Icewm,       Compositor::No_Compositor,  Session::Bare,     Manager_End::Terminated},
    {Manager::Icewm,       Compositor::No_Compositor,  Session::Desktop,  Manager_End::Killed},
    {Manager::I3,          Compositor::No_Compositor,  Session::Bare,     Manager_End::Terminated},
    {Manager::I3,          Compositor::No_Compositor,  Session::Desktop,  Manager_End::Killed},
    {Manager::I3_Floating, Compositor::No_Compositor,  Session::Bare,     Manager_End::Killed},
    {Manager::I3_Floating, Compositor::No_Compositor,  Session::Desktop,  Manager_End::Terminated},
    {Manager::Xfwm4,       Compositor::No_Compositor,  Session::Bare,     Manager_End::Terminated},
    {Manager::Xfwm4,       Compositor::No_Compositor,  Session::Desktop,  Manager_End::Killed},
    // The composited desktops, which always run in a desktop session: GNOME Flashback, Xfce, and openbox as its
    // users composite it.
    {Manager::Metacity,    Compositor::Own,            Session::Desktop,  Manager_End::Killed},
    {Manager::Xfwm4,       Compositor::Own,            Session::Desktop,  Manager_End::Terminated},
    {Manager::Openbox,     Compositor::Picom,          Session::Desktop,  Manager_End::Replaced},
    {Manager::Openbox,     Compositor::Picom_Shadow,   Session::Desktop,  Manager_End::Terminated},
    {Manager::Openbox,     Compositor::Xcompmgr,       Session::Desktop,  Manager_End::Killed},
};

// ---- One row's run ----------------------------------------------------------------------------------------------

struct Row_Run {
    Row row;
    std::string name;
    const Temp_Dir* temp = nullptr;
    Window_Manager* wm = nullptr;
    Test_Display* x = nullptr;
    Text_Window* text = nullptr;
    Program* program = nullptr;
    std::string errors_path;
    bool ocr = false;                // the OCR worker is built
    Window main_window = 0;
    std::string main_id;
    Rect home{};                     // the main window's place as the user left it
    Capture_Frame under_region;      // the region's picture before the program ran
};

std::string shot_path(const Row_Run& run, const std::string& what) {
    return run.temp->file(run.name + "-" + what + ".png");
}

// Waits until the program's main window has come to rest on the screen (its manager placed it, a tiling one where it
// keeps it), `also` holds, and its Reader page is drawn; notes the window and its place in `run`. SDL may replace the
// first window it made: the one on the screen is looked up again until then.
bool main_window_at_rest(Row_Run& run, int timeout_ms, const std::function<bool()>& also = nullptr) {
    return wait_until([&] {
        run.main_id = find_main_window(1000);
        if (run.main_id.empty()) return false;
        run.main_window = Window(std::stoul(run.main_id));
        Rect before = run.x->area(run.main_window);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        run.home = run.x->area(run.main_window);
        if (run.home.width == 0 || !(run.home == before) || (also && !also())) return false;
        Capture_Frame shot = capture_screen(Rect{run.home.x, run.home.y, 40, 40});
        return shot.width == 40 && frame_rgb(shot, 2, 2) == sidebar_rgb;
    }, timeout_ms);
}

// Gives the main window the keyboard as a click on it does.
bool give_keyboard(Row_Run& run) {
    if (run.row.manager == Manager::No_Manager || run.wm->pid <= 0) return focus_window(run.main_id);
    click_screen(run.home.x + 100, run.home.y + 600);  // the empty sidebar
    return wait_until([&] {
        if (run.x->focus() == run.main_window) return true;
        command_output("xdotool windowactivate " + run.main_id);
        return false;
    }, 15000, 500);
}

// Waits until the selection ended and the main window is back at `place` with the keyboard, its states each listed
// once.
bool back_at(Row_Run& run, Rect place, const std::string& after) {
    Rect now{};
    Window focus = 0;
    bool back = wait_until([&] {
        now = run.x->area(run.main_window);
        focus = run.x->focus();
        return selection_window().empty() && now == place && focus == run.main_window;
    }, 15000);
    EXPECT_TRUE(back) << after << ": the main window is at " << describe(now) << " (was " << describe(place)
                      << "), the keyboard at " << focus << " (the main window is " << run.main_window << ")";
    EXPECT_FALSE(run.x->states_repeated(run.main_window))
        << after << ": the main window's states list one twice: " << run.x->state_names(run.main_window);
    return back;
}

// One click on Select region of the main window at `place` opens a selection that stays and holds the keyboard.
std::string open_selection(Row_Run& run, Rect place, const std::string& round) {
    click_screen(place.x + select_region_x, place.y + toolbar_y);
    bool opened = wait_until([&] { return !selection_window().empty() && run.x->keyboard_grabbed(); }, 30000);
    EXPECT_TRUE(opened) << round << ": no selection opened";
    if (!opened) return std::string();
    // A manager that takes the window on does so within milliseconds of its map.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::string selection = selection_window();
    EXPECT_FALSE(selection.empty()) << round << ": the selection ended by itself";
    EXPECT_TRUE(run.x->keyboard_grabbed()) << round << ": the selection let go of the keyboard";
    return selection;
}

// Ends the selection with Escape, or with the release of a drag already under way, and checks that the main window,
// from its first moment on the screen, is at `place`.
void end_selection(Row_Run& run, Rect place, const std::string& round, bool drag) {
    Trace trace = run.x->follow(run.main_window, [&] {
        if (drag) run.x->release_button(1);
        else run.x->type_key(XK_Escape);
    });
    std::string wrong = wrong_sightings(trace, place);
    EXPECT_TRUE(wrong.empty()) << round << ": the main window came back elsewhere than " << describe(place) << ": "
                               << wrong;
}

// A selection opened and ended with Escape from the main window at `place`; false when it did not come back there.
bool selection_round(Row_Run& run, Rect place, const std::string& round) {
    Time_Limit limit(120000, run.name + ": selection " + round);
    if (open_selection(run, place, round).empty()) return false;
    end_selection(run, place, round, false);
    return back_at(run, place, round);
}

// ---- The rounds -------------------------------------------------------------------------------------------------

// Ten selections: eight end with Escape, two with a drag over the text. The first is looked at whole.
void ten_selections(Row_Run& run, Window on_top) {
    Test_Display& x = *run.x;
    for (int round = 1; round <= 10; round++) {
        const std::string label = "round " + std::to_string(round);
        Time_Limit limit(120000, run.name + ": selection " + label);
        std::string selection = open_selection(run, run.home, label);
        if (selection.empty()) break;
        if (round == 1) {
            Rect covered = x.area(Window(std::stoul(selection)));
            EXPECT_EQ(covered, whole_screen) << "the selection covers " << describe(covered);
            std::vector<Window> clients = x.client_list();
            EXPECT_EQ(std::count(clients.begin(), clients.end(), Window(std::stoul(selection))), 0)
                << "the manager took the selection's window on";
            Capture_Frame shot = screenshot(whole_screen, shot_path(run, "selecting"));
            ASSERT_EQ(shot.width, screen_width);
            // Drawn 1:1: the text window's white shows dimmed exactly inside its edges, not beside them.
            EXPECT_TRUE(near_grey(frame_rgb(shot, text_place.x + 2, text_place.y + 2), 120))
                << hex(frame_rgb(shot, text_place.x + 2, text_place.y + 2));
            EXPECT_FALSE(near_grey(frame_rgb(shot, text_place.x + 2, text_place.y - 3), 120));
            EXPECT_TRUE(near_grey(
                frame_rgb(shot, text_place.x + text_place.width - 3, text_place.y + text_place.height - 3), 120));
            // Above the window kept on top: its red shows dimmed.
            Rect red = x.area(on_top);
            uint32_t rgb = frame_rgb(shot, red.x + red.width / 2, red.y + red.height / 2);
            EXPECT_EQ(rgb, 0x780000u) << "the window kept on top lies over the selection: " << hex(rgb);
        }
        bool drag = round % 5 == 0;
        if (drag)
            command_output("xdotool mousemove " + std::to_string(text_place.x) + " " + std::to_string(text_place.y) +
                           " mousedown 1 mousemove " + std::to_string(text_place.x + 300) + " " +
                           std::to_string(text_place.y + 50) + " mousemove " +
                           std::to_string(text_place.x + text_place.width) + " " +
                           std::to_string(text_place.y + text_place.height));
        end_selection(run, run.home, label, drag);
        if (!back_at(run, run.home, label)) break;
    }
    screenshot(whole_screen, shot_path(run, "after-selections"));
}

// Nothing that marks the region shows inside it, next to its edges (a compositor's shadow of the border would), but
// for the overlay's caption in its top left corner, where a compositor shows the overlay.
void expect_region_edges_clear(Row_Run& run, const std::string& when) {
    Capture_Frame now = screenshot(text_place, shot_path(run, "region-" + when));
    const Rect caption = run.row.compositor != Compositor::No_Compositor ? Rect{0, 0, 300, 44} : Rect{};
    std::string differences = edge_differences(run.under_region, now, 8, caption);
    EXPECT_TRUE(differences.empty()) << when << ": the region's picture next to its edges is not what lies there: "
                                     << differences;
}

// The border 4 px outside the region, none of it a managed window or the keyboard's: four strips, or, where a compositor
// shows a window's clear pixels as what lies under them, one frame around the region with a clear inside (a
// compositor draws no shadow inside it).
void border_checks(Row_Run& run) {
    Test_Display& x = *run.x;
    std::vector<Window> windows = windows_named("^Quenlith capture border$");
    std::vector<Rect> expected;
    if (run.row.compositor != Compositor::No_Compositor)
        expected = {{text_place.x - 4, text_place.y - 4, text_place.width + 8, text_place.height + 8}};
    else
        expected = {
            {text_place.x - 4, text_place.y - 4, text_place.width + 8, 4},
            {text_place.x - 4, text_place.y + text_place.height, text_place.width + 8, 4},
            {text_place.x - 4, text_place.y, 4, text_place.height},
            {text_place.x + text_place.width, text_place.y, 4, text_place.height},
        };
    std::vector<Window> clients = x.client_list();
    std::vector<Rect> placed;
    for (Window window : windows) {
        Rect area = x.area(window);
        if (area.width == 0) continue;
        placed.push_back(area);
        EXPECT_EQ(std::count(clients.begin(), clients.end(), window), 0) << "the border is a managed window";
    }
    EXPECT_EQ(placed.size(), expected.size()) << "the border shows in " << placed.size() << " windows";
    for (const Rect& e : expected)
        EXPECT_NE(std::find(placed.begin(), placed.end(), e), placed.end()) << "no border window at " << describe(e);
    Capture_Frame framed = screenshot(Rect{text_place.x - 8, text_place.y - 8, text_place.width + 16, 40},
                                      shot_path(run, "border"));
    EXPECT_EQ(frame_rgb(framed, 100, 5), 0x4f90f7u);
    EXPECT_EQ(frame_rgb(framed, 100, 8), 0xffffffu) << "the border lies outside the region";
    expect_region_edges_clear(run, "framed");
}

// Where a compositor runs, the overlay is shown again after a capture: exactly over the region with its caption's
// room below, in no client list, and above a window of another program that the user clicks under the region (the
// overlay lets clicks through), which the manager raises. The text window, which no manager stacks, makes way for
// that window.
void overlay_checks(Row_Run& run) {
    Test_Display& x = *run.x;
    const Rect expected{text_place.x, text_place.y, text_place.width, text_place.height + overlay_caption_room};
    Window overlay = 0;
    Rect placed{};
    bool shown = wait_until([&] {
        std::vector<Window> found = windows_named("^Quenlith overlay$", true);
        overlay = found.empty() ? 0 : found.front();
        placed = overlay ? x.area(overlay) : Rect{};
        return placed == expected;
    }, 15000);
    EXPECT_TRUE(shown) << (overlay ? "the overlay lies at " + describe(placed) : std::string("no overlay is shown"))
                       << " after the capture, not at " << describe(expected);
    if (!overlay) return;
    std::vector<Window> clients = x.client_list();
    EXPECT_EQ(std::count(clients.begin(), clients.end(), overlay), 0) << "the overlay is a managed window";
    expect_region_edges_clear(run, "overlaid");

    XUnmapWindow(x.display, Window(run.text->window_id()));
    Window under = x.open_managed("Under the region", Rect{text_place.x + 100, text_place.y - 100, 300, 180},
                                  0x30a030, false);
    EXPECT_GT(x.resting_area(under, 15000).width, 0) << "the window under the region did not come up";
    click_screen(text_place.x + 250, text_place.y + 40);
    bool reached = wait_until([&] { return x.focus() == under; }, 5000);
    EXPECT_TRUE(reached) << "the click under the region did not reach the window there";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    bool above = wait_until([&] { return x.stacked_above(overlay, under); }, 3000);
    EXPECT_TRUE(above) << "the overlay lies under a window clicked under the region";
    screenshot(whole_screen, shot_path(run, "overlay-over-clicked"));
    x.destroy(under);
    EXPECT_TRUE(give_keyboard(run)) << "the main window did not get the keyboard back";
}

// OCR to text reads the whole framed text into the Reader's source text (read back from the screen).
void ocr_round(Row_Run& run, const std::string& out_path) {
    Status_Reader reader;
    if (run.ocr) reader.start();
    if (!run.ocr || !reader.available()) {
        std::printf("The OCR worker is not built: the framed text was not recognized\n");
        return;
    }
    run.text->raise();  // a manager may have stacked the main window's new frame over it
    click_screen(run.home.x + ocr_to_text_x, run.home.y + toolbar_y);
    EXPECT_TRUE(wait_until([&] { return read_file_bytes(out_path).find("Quenlith OCR ") != std::string::npos; }, 180000))
        << "no recognition";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    screenshot(whole_screen, shot_path(run, "recognized"));
    EXPECT_EQ(run.x->focus(), run.main_window) << "the keyboard left the main window during the scan";
    Capture_Frame line = screenshot(Rect{run.home.x + source_line.x, run.home.y + source_line.y, source_line.width,
                                         source_line.height},
                                    shot_path(run, "source-line"));
    std::string read = reader.read_band(line);
    EXPECT_TRUE(reads_like(read, words)) << "the source text reads \"" << read << "\"";
    if (screen_composited()) overlay_checks(run);
}

// Another program destroys or unmaps the selection's window: cancelled, and the main window comes back.
void destroyed_selection_rounds(Row_Run& run) {
    for (const char* blow : {"windowclose", "windowunmap"}) {
        Time_Limit limit(120000, run.name + ": the selection's window after xdotool " + blow);
        const std::string label = std::string("after xdotool ") + blow;
        std::string selection = open_selection(run, run.home, label);
        if (selection.empty()) break;
        command_output(std::string("xdotool ") + blow + " " + selection);
        if (!back_at(run, run.home, label)) break;
    }
}

// The main window moved by the user so that it runs past the screen's right edge, then past its bottom edge: the
// selection brings it back right there from its first moment (a manager that takes a window on pulls one mapped
// there back onto the screen; the user put it there). Past the right edge the user drags it by its title bar, past
// the bottom edge a pager moves it for the user, each the other way where the manager does not let the user move it
// so (no title bar to drag, a request kept on the screen); without a manager another program moves it. A tiling
// manager keeps it at its tile. Moved home after each.
void past_the_edge_rounds(Row_Run& run) {
    if (run.row.manager == Manager::I3) return;
    Test_Display& x = *run.x;
    struct Edge {
        const char* what;
        int dx, dy;
        bool dragged;
        bool (*past)(Rect);
    };
    const Edge edges[] = {
        {"past the right edge", screen_width - run.home.x - run.home.width + 200, 0, true,
         [](Rect r) { return r.x + r.width > screen_width; }},
        {"past the bottom edge", 0, screen_height - run.home.y - run.home.height + 200, false,
         [](Rect r) { return r.y + r.height > screen_height; }},
    };
    bool managed = run.row.manager != Manager::No_Manager;
    for (const Edge& edge : edges) {
        auto moved = [&](bool drag) {
            if (drag && !x.drag_by_title(run.main_window, edge.dx, edge.dy)) return Rect{};
            if (!drag) x.move(run.main_window, run.home.x + edge.dx, run.home.y + edge.dy, managed);
            return x.resting_area(run.main_window, 1500, edge.past);
        };
        Rect place = moved(managed && edge.dragged);
        if (managed && !edge.past(place)) place = moved(!edge.dragged);
        EXPECT_TRUE(edge.past(place)) << "moved " << edge.what << ", the main window is at " << describe(place);
        if (!edge.past(place)) continue;
        screenshot(whole_screen, shot_path(run, std::string("moved-") + (edge.dragged ? "right" : "down")));
        selection_round(run, place, edge.what);
        x.move(run.main_window, run.home.x, run.home.y, managed);
        Rect now = x.resting_area(run.main_window, 5000, [&](Rect r) { return r == run.home; });
        ASSERT_EQ(now, run.home) << "the main window did not go home";
    }
}

// A state the user gives the main window through the manager, and the managers that keep it through a hide.
struct Held_State {
    const char* what;
    std::vector<const char*> states;
    int selections;
    enum Area { Own, Whole_Screen, Home } area;  // where the window lies in the state
    std::vector<Manager> managers;
};

// Maximized, fullscreen, then always on top (which openbox showed off its place first once the window had been
// fullscreen). The managers delete the states of a window that is withdrawn, as the selection's hiding does, and
// keep them for a window that asks for them again before its map. Without a manager nobody keeps the states, and a
// tiling manager knows fullscreen alone. Under xfwm4 and icewm SDL takes no note of the place and size the manager
// gives a window that leaves fullscreen (it waits for frame extents that do not change) and goes on reporting the
// fullscreen geometry, which the program would then take for the window's normal bounds: that is SDL's own, whatever
// the selection does, and fullscreen is tried under the others.
const Held_State held_states[] = {
    {"maximized", {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}, 3, Held_State::Own,
     {Manager::Openbox, Manager::Metacity, Manager::Icewm, Manager::Xfwm4}},
    {"fullscreen", {"_NET_WM_STATE_FULLSCREEN"}, 2, Held_State::Whole_Screen,
     {Manager::Openbox, Manager::Metacity, Manager::I3, Manager::I3_Floating}},
    {"always on top", {"_NET_WM_STATE_ABOVE"}, 1, Held_State::Home,
     {Manager::Openbox, Manager::Metacity, Manager::Icewm, Manager::Xfwm4}},
};

// Once always-on-top is taken off, a window activated later comes over the main window.
void expect_no_longer_on_top(Row_Run& run, Window other, Rect other_area) {
    Test_Display& x = *run.x;
    long layer = x.layer(run.main_window);
    EXPECT_TRUE(layer == -1 || layer == 4) << "no longer on top, the main window keeps layer " << layer;
    x.activate(other);
    bool over = wait_until([&] {
        Capture_Frame middle =
            capture_screen(Rect{other_area.x + other_area.width / 2, other_area.y + other_area.height / 2, 1, 1});
        return middle.width == 1 && frame_rgb(middle, 0, 0) == 0x30a030u;
    }, 5000);
    EXPECT_TRUE(over) << "a window activated after always-on-top was taken off stays under the main window";
    screenshot(whole_screen, shot_path(run, "activated-over"));
}

void held_state_rounds(Row_Run& run) {
    Test_Display& x = *run.x;
    for (const Held_State& held : held_states) {
        if (std::find(held.managers.begin(), held.managers.end(), run.row.manager) == held.managers.end()) continue;
        Time_Limit limit(420000, run.name + ": the " + std::string(held.what) + " rounds");
        x.change_states(run.main_window, true, held.states);
        Rect area = x.resting_area(run.main_window, 15000, [&](Rect now) {
            return x.in_states(run.main_window, held.states) && (held.area == Held_State::Home) == (now == run.home);
        });
        bool taken = area.width > 0;
        EXPECT_TRUE(taken) << run.name << " did not make the main window " << held.what << ": it is at "
                           << describe(x.area(run.main_window)) << ", its states " << x.state_names(run.main_window);
        if (held.area == Held_State::Whole_Screen) {
            EXPECT_EQ(area, whole_screen) << held.what << " at " << describe(area);
        }
        // A window of another program that the user will activate once the state is off, under the main window
        // while it is on top.
        Window other = 0;
        Rect other_area{};
        if (taken && held.area == Held_State::Home) {
            other = x.open_managed("Another window", Rect{run.home.x + 700, run.home.y + 500, 300, 200}, 0x30a030,
                                   false);
            other_area = x.resting_area(other, 15000);
            EXPECT_TRUE(give_keyboard(run)) << "the main window did not get the keyboard back";
        }
        for (int round = 1; taken && round <= held.selections; round++) {
            const std::string label = std::string(held.what) + " round " + std::to_string(round);
            if (open_selection(run, area, label).empty()) break;
            end_selection(run, area, label, false);
            bool back = back_at(run, area, label);
            bool kept = x.in_states(run.main_window, held.states);
            EXPECT_TRUE(kept) << label << ": the main window is no longer " << held.what << ", its states "
                              << x.state_names(run.main_window);
            if (round == 1) {
                // The page drawn again at the whole area (the sidebar's colour in its corner).
                bool drawn = wait_until([&] {
                    Capture_Frame corner = capture_screen(Rect{area.x, area.y, 4, 4});
                    return corner.width == 4 && frame_rgb(corner, 2, 2) == sidebar_rgb;
                }, 15000);
                EXPECT_TRUE(drawn) << label << ": the main window's page is not drawn again";
                screenshot(whole_screen, shot_path(run, std::string(held.what) + "-after-selection"));
            }
            if (!back || !kept) break;
        }
        x.change_states(run.main_window, false, held.states);
        Rect now{};
        bool left = wait_until([&] {
            now = x.area(run.main_window);
            return x.in_states(run.main_window, held.states, false) && now == run.home;
        }, 15000);
        EXPECT_TRUE(left) << "no longer " << held.what << ", the main window is at " << describe(now) << " (home "
                          << describe(run.home) << "), its states " << x.state_names(run.main_window);
        if (other) {
            expect_no_longer_on_top(run, other, other_area);
            x.destroy(other);
            EXPECT_TRUE(give_keyboard(run)) << "the main window did not get the keyboard back";
        }
    }
}

// The manager ends, or another instance replaces it during a selection: the program goes on, and the main window
// comes back at its place with the keyboard, as it does without a manager (or under the new one).
void manager_end_rounds(Row_Run& run) {
    if (run.row.end == Manager_End::Stays || run.row.manager == Manager::No_Manager) return;
    std::string how;
    if (run.row.end == Manager_End::Replaced) {
        how = "replaced during a selection";
        Time_Limit limit(120000, run.name + ": the manager replaced during a selection");
        std::string label = "the manager " + how;
        if (open_selection(run, run.home, label).empty()) return;
        EXPECT_TRUE(run.wm->replace()) << "no new " << manager_name(run.row.manager) << " took the screen over";
        end_selection(run, run.home, label, false);
        back_at(run, run.home, label);
    } else {
        int signal = run.row.end == Manager_End::Killed ? SIGKILL : SIGTERM;
        how = std::string("ended by ") + (signal == SIGKILL ? "SIGKILL" : "SIGTERM");
        ASSERT_TRUE(run.wm->end(signal));
        // The windows stay on the screen, taken out of their frames (a manager asked to end may put each where its
        // frame was).
        Rect place = run.x->resting_area(run.main_window, 15000);
        ASSERT_GT(place.width, 0) << "with the manager " << how << ", the main window is not on the screen";
        run.home = place;
    }
    screenshot(whole_screen, shot_path(run, "manager-gone"));
    selection_round(run, run.home, "the manager " + how);
    ASSERT_TRUE(run.program->running()) << "with the manager " << how << ", the program ended: "
                                        << read_file_bytes(run.errors_path);
}

// Where a move request of another program puts the main window (a pager's, as `wmctrl -e 0,200,150,1100,780` sends
// it: placed by the gravity the window's hints name), before it is put back home by its own area. Zeros where the
// manager keeps the window's place (a tiling one) or did not move it within the time.
Rect moved_by_request(Row_Run& run) {
    Test_Display& x = *run.x;
    constexpr long x_y_width_height = (1 << 8) | (1 << 9) | (1 << 10) | (1 << 11), from_a_pager = 2 << 12;
    if (run.row.manager == Manager::I3) return Rect{};
    x.ask_manager(run.main_window, "_NET_MOVERESIZE_WINDOW", x_y_width_height | from_a_pager, 200, 150, 1100, 780);
    Rect moved = x.resting_area(run.main_window, 15000, [&](Rect now) { return !(now == run.home); });
    x.ask_manager(run.main_window, "_NET_MOVERESIZE_WINDOW", StaticGravity | x_y_width_height | from_a_pager,
                  run.home.x, run.home.y, run.home.width, run.home.height);
    Rect back = x.resting_area(run.main_window, 15000, [&](Rect now) { return now == run.home; });
    EXPECT_EQ(back, run.home) << "the main window did not go home after the move request";
    return moved;
}

class Program_Window_Managers : public testing::TestWithParam<Row> {};

TEST_P(Program_Window_Managers, SelectionStaysCoversTheDesktopAndTheMainWindowComesBackWhereItWas) {
    const Row row = GetParam();
    const std::string name = row_name(row);
    if (!manager_installed(row.manager)) GTEST_SKIP() << manager_name(row.manager) << " is not installed";
    if (!compositor_installed(row.compositor)) GTEST_SKIP() << compositor_name(row.compositor) << " is not installed";
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Xvfb_Server server(screen_width, screen_height);
    ASSERT_TRUE(server.ok());
    Temp_Dir temp;
    Window_Manager wm;
    ASSERT_TRUE(wm.start(row.manager, temp.file("home"), row.compositor, row.session)) << name << " did not start";
    if (!wm.i3_config.empty()) {
        // Debian's configuration instead would start the first-run wizard, whose keyboard grab cancels the first
        // selection, and tile every window in the floating row.
        std::string written = read_file_bytes(wm.i3_config);
        while (!written.empty() && written.back() == '\n') written.pop_back();
        std::string running = command_output("env -u I3SOCK i3-msg -t get_config");
        ASSERT_TRUE(running == written)
            << "i3 does not run the configuration in " << wm.i3_config
            << (running.find("i3-config-wizard") != std::string::npos ? ": it runs its first-run wizard" : "");
    }
    Test_Display x;
    ASSERT_NE(x.display, nullptr);
    Text_Window text;
    ASSERT_TRUE(text.open(text_place));
    text.paint({words});
    // A window of another program for the manager to give the keyboard to while the main window is hidden, and one
    // kept always on top, in red.
    x.open_managed("Another program", Rect{1400, 60, 300, 200}, 0x406080, false);
    Window on_top = x.open_managed("Always on top", Rect{1400, 400, 300, 200}, 0xff0000, true);

    Row_Run run{.row = row, .name = name, .temp = &temp, .wm = &wm, .x = &x, .text = &text};
    run.ocr = ocr_worker_built(QUENLITH_PROGRAM_PATH);
    // What lies in the region before anything marks it (a compositor paints the text window soon after its map).
    ASSERT_TRUE(wait_until([&] {
        Capture_Frame before = capture_screen(text_place);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        run.under_region = capture_screen(text_place);
        return before.width > 0 && same_picture(before, run.under_region) &&
               frame_rgb(run.under_region, 2, 2) == 0xffffffu;
    }, 15000)) << "the text window is not on the screen";

    std::string data_home = temp.file("data");
    ASSERT_TRUE(write_window_settings(data_home, main_place));
    std::string out_path = temp.file("stdout.txt");
    run.errors_path = temp.file("stderr.txt");
    std::vector<std::string> environment = wm.session_environment;
    environment.push_back("QUENLITH_OCR_THREADS=2");
    Program program;
    run.program = &program;
    ASSERT_TRUE(program.start(Program_Options{.program = QUENLITH_PROGRAM_PATH,
                                              .data_home = data_home,
                                              .errors_path = run.errors_path,
                                              .output_path = out_path,
                                              .environment = environment,
                                              .ocr_worker = run.ocr}));
    ASSERT_TRUE(main_window_at_rest(run, 60000)) << "the main window did not come to rest";
    ASSERT_TRUE(give_keyboard(run)) << "the main window never had the keyboard";
    screenshot(whole_screen, shot_path(run, "start"));
    // A move request before any selection, to compare with one after them (in a desktop session's rows, with the
    // places and states the user gives the window).
    Rect moved_before{};
    if (row.session == Session::Desktop && row.manager != Manager::No_Manager) {
        moved_before = moved_by_request(run);
        EXPECT_TRUE(row.manager == Manager::I3 || moved_before.width > 0) << "the manager did not move the window";
        EXPECT_TRUE(give_keyboard(run)) << "the main window did not get the keyboard back";
    }

    ten_selections(run, on_top);
    if (HasFatalFailure()) return;
    border_checks(run);
    if (HasFatalFailure()) return;
    ocr_round(run, out_path);
    destroyed_selection_rounds(run);
    ASSERT_TRUE(program.running()) << "the program ended";
    // The places and states the user gives the window, whose handling no environment changes, are tried once for
    // each manager and compositor: in the desktop session's environment, which every one of them has a row in.
    if (row.session == Session::Desktop) {
        if (row.manager != Manager::No_Manager) {
            // The manager holds the hints the window had: the same request lands where it did before.
            Rect moved_after = moved_by_request(run);
            EXPECT_EQ(moved_after, moved_before) << "after the selections a move request put the main window at "
                                                 << describe(moved_after) << ", before them at "
                                                 << describe(moved_before);
            EXPECT_TRUE(give_keyboard(run)) << "the main window did not get the keyboard back";
        }
        past_the_edge_rounds(run);
        if (HasFatalFailure()) return;
        held_state_rounds(run);
    }
    manager_end_rounds(run);
    if (HasFatalFailure()) return;

    ASSERT_TRUE(send_delete_window(run.main_id));
    ASSERT_TRUE(program.wait_exit(60000));
    EXPECT_EQ(program.exit_code(), 0) << read_file_bytes(run.errors_path);
    std::ifstream settings_file(data_home + "/Quenlith/settings.json");
    nlohmann::json settings = nlohmann::json::parse(settings_file, nullptr, false);
    ASSERT_TRUE(settings.is_object());
    EXPECT_EQ(settings["activeRegion"]["x"], text_place.x) << settings.dump();
    EXPECT_EQ(settings["activeRegion"]["width"], text_place.width) << settings.dump();
    EXPECT_EQ(settings["windowBounds"]["x"], run.home.x) << settings.dump();
    EXPECT_EQ(settings["windowBounds"]["y"], run.home.y) << settings.dump();
    EXPECT_EQ(settings["windowBounds"]["width"], run.home.width) << settings.dump();
    EXPECT_EQ(settings["windowBounds"]["height"], run.home.height) << settings.dump();
    EXPECT_FALSE(settings.value("windowMaximized", false)) << settings.dump();
}

INSTANTIATE_TEST_SUITE_P(Rows, Program_Window_Managers, testing::ValuesIn(rows),
                         [](const testing::TestParamInfo<Row>& info) { return row_name(info.param); });

// One session of Program_Window_Managers_Loaded, on a server of its own ($DISPLAY is its server's): the main window
// maximized at the program's start goes through three selections.
void maximized_session(const std::string& name) {
    const std::vector<const char*> maximized = {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"};
    Xvfb_Server server(screen_width, screen_height);
    ASSERT_TRUE(server.ok());
    Temp_Dir temp;
    Window_Manager wm;
    ASSERT_TRUE(wm.start(Manager::Openbox, temp.file("home"), Compositor::No_Compositor, Session::Desktop));
    Test_Display x;
    ASSERT_NE(x.display, nullptr);
    X11_Root_Requests requests;
    ASSERT_NE(requests.connection.display, nullptr);
    std::string data_home = temp.file("data");
    ASSERT_TRUE(write_window_settings(data_home, main_place, Rect{}, true));
    Program program;
    Row_Run run{.row = {Manager::Openbox, Compositor::No_Compositor, Session::Desktop, Manager_End::Stays},
                .name = name, .temp = &temp, .wm = &wm, .x = &x, .program = &program};
    run.errors_path = temp.file("stderr.txt");
    ASSERT_TRUE(program.start(Program_Options{.program = QUENLITH_PROGRAM_PATH,
                                              .data_home = data_home,
                                              .errors_path = run.errors_path,
                                              .environment = wm.session_environment}));
    ASSERT_TRUE(main_window_at_rest(run, 180000, [&] { return x.in_states(run.main_window, maximized); }))
        << name << ": the main window did not come to rest maximized";
    ASSERT_GT(run.home.width, main_place.width) << name << ": maximized at " << describe(run.home);
    ASSERT_TRUE(give_keyboard(run)) << name << ": the main window never had the keyboard";
    requests.about(run.main_window);
    for (int round = 1; round <= 3; round++) {
        const std::string label = name + ", round " + std::to_string(round);
        bool back = selection_round(run, run.home, label);
        EXPECT_TRUE(x.in_states(run.main_window, maximized))
            << label << ": no longer maximized, its states " << x.state_names(run.main_window);
        for (const std::string& request : requests.about(run.main_window))
            EXPECT_EQ(request.rfind("_NET_WM_STATE 0", 0), std::string::npos)
                << label << ": the manager was asked " << request;
        if (!back) break;
    }
    screenshot(whole_screen, shot_path(run, "after-selections"));
    ASSERT_TRUE(send_delete_window(run.main_id));
    ASSERT_TRUE(program.wait_exit(60000));
    EXPECT_EQ(program.exit_code(), 0) << read_file_bytes(run.errors_path);
}

// A main window maximized at its start (from the saved settings, as the user left it) stays maximized through the
// selections of a session from its first on (which openbox animates, and after which it withdraws the window), on a
// loaded machine of two processors: four sessions at once, each with its X server, openbox in a desktop session, the
// program and a busy loop, all on the same two processors (the order in which openbox changes the window's states and
// unmaps it and SDL reads them decides what SDL believes). Nobody asks the manager to take the state off, and from its
// first moment back the window lies at the maximized area.
TEST(Program_Window_Managers_Loaded, AMaximizedMainWindowStaysMaximizedFromTheFirstSelection) {
    if (!manager_installed(Manager::Openbox)) GTEST_SKIP() << "openbox is not installed";
    constexpr int sessions = 4;
    const std::vector<int> processors = usable_processors(2);
    // Every process the test starts takes the test's processors: the two.
    cpu_set_t own{}, two;
    ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
    CPU_ZERO(&two);
    for (int processor : processors) CPU_SET(processor, &two);
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    struct Processors_Back {
        cpu_set_t set;
        ~Processors_Back() { sched_setaffinity(0, sizeof set, &set); }
    } processors_back{own};
    Busy_Loops busy(sessions, processors);
    // Four sessions at a time, each in a child process of its own (its X server is its $DISPLAY), which reports its
    // failures on the test's output and through its exit code; again while a minute has not passed and none failed:
    // what decides comes in about one session of eight.
    Time_Limit limit(900000, "the loaded sessions");
    const auto start = std::chrono::steady_clock::now();
    for (int batch = 1; !HasFailure() && (batch == 1 || std::chrono::steady_clock::now() - start <
                                                               std::chrono::seconds(60)); batch++) {
        std::vector<pid_t> children;
        for (int session = 1; session <= sessions; session++) {
            pid_t child = fork();
            if (child == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                prctl(PR_SET_CHILD_SUBREAPER, 1);
                maximized_session("batch " + std::to_string(batch) + ", session " + std::to_string(session));
                std::fflush(stdout);
                _exit(testing::Test::HasFailure() ? 1 : 0);
            }
            ASSERT_GT(child, 0);
            children.push_back(child);
        }
        for (size_t i = 0; i < children.size(); i++) {
            int status = 0;
            waitpid(children[i], &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "batch " << batch << ", session " << i + 1 << " failed (above)";
        }
    }
}

}  // namespace
