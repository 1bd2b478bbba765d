// Region selection under a private Xvfb, driven by XTest through xdotool from a second thread while the
// selection's nested loop runs on this one: a drag gives exactly its rectangle; Escape held before the
// starting click is released, the right button, a drag of 3 px and a window destroyed or unmapped by another
// client at any moment are not accepted. One Escape tapped at any moment from the click on ends it. The frozen
// screen is shown dimmed with the drag undimmed in its blue frame (a screenshot is checked pixel by pixel).
#include <gtest/gtest.h>

#include <SDL3/SDL.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/busy_loops.h"
#include "../support/temp_dir.h"
#include "../support/window_manager.h"
#include "../support/xvfb.h"
#include "../support/time_limit.h"
#include "../support/wait_until.h"
#include "platform/screen_capture.h"
#include "platform/x11_window.h"

// Last: Xlib defines macros such as None that clash with our names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[256];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
        pclose(pipe);
    }
    return out;
}

bool selection_window_visible() {
    return !run("xdotool search --onlyvisible --name '^Select a text region$'").empty();
}

// A grey root with a white block, so the dimmed and undimmed pictures can be told apart.
void paint_screen() {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    Window root = DefaultRootWindow(display);
    XSetWindowBackground(display, root, 0x808080);
    XClearWindow(display, root);
    GC gc = XCreateGC(display, root, 0, nullptr);
    XSetForeground(display, gc, 0xffffff);
    XSetSubwindowMode(display, gc, IncludeInferiors);
    XFillRectangle(display, root, gc, 50, 50, 400, 300);
    XFreeGC(display, gc);
    XSync(display, False);
    XCloseDisplay(display);
}

struct Selection_Test : ::testing::Test {
    Xvfb_Server server{800, 600};
    X11_Capture capture;

    void SetUp() override {
        ASSERT_TRUE(server.ok());
        SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
        ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
        capture.use_shared_memory = false;
        paint_screen();
    }
    void TearDown() override {
        x11_capture_close(capture);
        SDL_Quit();
    }

    // After whatever came before, a drag still gives its rectangle.
    void expect_next_selection_works() {
        Rect region{};
        EXPECT_TRUE(select("xdotool mousemove 100 100 sleep 0.3 mousedown 1 sleep 0.2 mousemove 200 180 sleep 0.2 "
                           "mouseup 1", &region))
            << "the next selection";
        EXPECT_EQ(region, (Rect{100, 100, 100, 80}));
    }

    // Runs the selection here while `script` drives the pointer and keys from another thread.
    bool select(const std::string& script, Rect* region, bool wait_for_window = true) {
        std::atomic<bool> shown{true};
        std::thread driver([&] {
            if (wait_for_window) shown = wait_until(selection_window_visible, 30000);
            run(script);
        });
        bool accepted = x11_select_region(capture, nullptr, *region);
        driver.join();
        EXPECT_TRUE(shown.load()) << "the selection window did not appear";
        return accepted;
    }
};

TEST_F(Selection_Test, ADragGivesItsRectangleOverTheFrozenDimmedScreen) {
    Capture_Frame shot;
    X11_Capture shooter;
    shooter.use_shared_memory = false;
    std::string script = "xdotool mousemove 100 120 sleep 0.3 mousedown 1 sleep 0.1 mousemove 180 160 sleep 0.1 "
                         "mousemove 260 210";
    Rect region{};
    std::atomic<bool> shown{false};
    std::thread driver([&] {
        shown = wait_until(selection_window_visible, 30000);
        run(script);
        // The picture mid-drag: dimmed outside, the frozen screen inside a 4 px blue frame.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        x11_capture_region(shooter, Rect{0, 0, 800, 600}, shot);
        run("xdotool mouseup 1");
    });
    EXPECT_TRUE(x11_select_region(capture, nullptr, region));
    driver.join();
    x11_capture_close(shooter);
    EXPECT_TRUE(shown.load());
    EXPECT_EQ(region, (Rect{100, 120, 160, 90}));

    ASSERT_EQ(shot.width, 800);
    auto rgb = [&](int x, int y) {
        const uint8_t* p = shot.pixels.data() + size_t(y) * size_t(shot.stride) + size_t(x) * 4;
        return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
    };
    // White dimmed at alpha 135: 255 * (255 - 135) / 255 = 120; grey 128 -> 60 (rounding may differ by one).
    auto near = [](uint32_t colour, int value) {
        for (int shift : {0, 8, 16})
            if (std::abs(int((colour >> shift) & 0xff) - value) > 2) return false;
        return true;
    };
    EXPECT_TRUE(near(rgb(400, 300), 120)) << std::hex << rgb(400, 300);
    EXPECT_TRUE(near(rgb(600, 500), 60)) << std::hex << rgb(600, 500);
    EXPECT_EQ(rgb(180, 165), 0xffffffu) << "undimmed inside the drag";
    EXPECT_EQ(rgb(101, 165), 0x2da6ffu) << "the frame's left strip";
    EXPECT_EQ(rgb(180, 121), 0x2da6ffu) << "the frame's top strip";
    EXPECT_EQ(rgb(180, 126), 0xffffffu) << "the frame is 4 px";
}

TEST_F(Selection_Test, EscapeRightButtonAndTinyDragsAreNotAccepted) {
    Rect region{1, 1, 1, 1};
    // Escape while the starting click's button is still down: cancelled before any window is shown.
    run("xdotool mousemove 300 300 mousedown 1");
    std::thread releaser([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        run("xdotool keydown Escape");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        run("xdotool keyup Escape mouseup 1");
    });
    EXPECT_FALSE(x11_select_region(capture, nullptr, region));
    releaser.join();
    EXPECT_EQ(region, Rect{});
    EXPECT_FALSE(selection_window_visible());

    // Each step a moment apart, as a hand would do it.
    EXPECT_FALSE(select("xdotool mousemove 100 100 sleep 0.3 mousedown 1 sleep 0.2 mousemove 200 200 sleep 0.2 "
                        "click 3 sleep 0.2 mouseup 1", &region));
    EXPECT_EQ(region, Rect{});
    EXPECT_FALSE(select("xdotool mousemove 100 100 sleep 0.3 mousedown 1 sleep 0.2 mousemove 103 150 sleep 0.2 "
                        "mouseup 1", &region))
        << "3 px wide";
    EXPECT_FALSE(select("xdotool mousemove 100 100 sleep 0.3 click 1", &region)) << "a click without a drag";
    EXPECT_FALSE(select("xdotool sleep 0.3 key Escape", &region));
    // Still usable after all of that, and 4 px is enough.
    EXPECT_TRUE(select("xdotool mousemove 100 100 sleep 0.3 mousedown 1 sleep 0.2 mousemove 104 104 sleep 0.2 "
                       "mouseup 1", &region));
    EXPECT_EQ(region, (Rect{100, 100, 4, 4}));
}

// When another client acts on the selection's window.
enum class Moment {
    Created,     // at its CreateNotify, while SDL still makes it
    Before_Map,  // after the nth property SDL sets on it, before it is shown
    Mapped,      // n ms after its MapNotify, while SDL shows it and grabs the keyboard and pointer
    Waiting,     // n ms after the selection took the keyboard, before any press
    Dragging,    // after the nth of a stream of pointer moves, with the button held
};
enum class Blow { Destroy, Unmap };

struct Interference {
    Blow blow;
    Moment moment;
    int n;  // which property, how many ms, which move
};

// Whether another client holds the keyboard grabbed now (the selection does while it waits).
bool keyboard_grabbed(Display* display) {
    int result = XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (result == GrabSuccess) XUngrabKeyboard(display, CurrentTime);
    XSync(display, False);
    return result == AlreadyGrabbed;
}

// Another client that watches the root for the selection's window (the only one made at the desktop's size) and
// destroys or unmaps it at the chosen moment. Runs on a thread of its own; `armed` is set once it watches, before
// the selection starts. True when it acted.
bool interfere(const Interference& what, Rect desktop, std::atomic<bool>& armed) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        armed = true;
        return false;
    }
    Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);
    armed = true;
    auto act = [&](Window target) {
        if (what.blow == Blow::Destroy) XDestroyWindow(display, target);
        else XUnmapWindow(display, target);
        XSync(display, False);
    };
    auto sleep_ms = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    Window target = 0;
    int properties = 0;
    bool acted = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!acted && std::chrono::steady_clock::now() < deadline) {
        if (XPending(display) == 0) {
            sleep_ms(1);
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == CreateNotify && target == 0 && event.xcreatewindow.width == desktop.width &&
            event.xcreatewindow.height == desktop.height) {
            target = event.xcreatewindow.window;
            if (what.moment == Moment::Created) {
                act(target);
                acted = true;
            } else if (what.moment == Moment::Before_Map) {
                XSelectInput(display, target, PropertyChangeMask);
                XSync(display, False);
            }
        } else if (event.type == PropertyNotify && target != 0 && event.xproperty.window == target &&
                   ++properties > what.n) {
            act(target);
            acted = true;
        } else if (event.type == MapNotify && target != 0 && event.xmap.window == target) {
            switch (what.moment) {
            case Moment::Created:
                break;
            case Moment::Before_Map:  // shown before that many properties: now, then
            case Moment::Mapped:
                sleep_ms(what.moment == Moment::Mapped ? what.n : 0);
                act(target);
                acted = true;
                break;
            case Moment::Waiting:
                wait_until([&] { return keyboard_grabbed(display); }, 10000, 2);
                sleep_ms(what.n);
                act(target);
                acted = true;
                break;
            case Moment::Dragging: {
                wait_until([&] { return keyboard_grabbed(display); }, 10000, 2);
                XWarpPointer(display, 0, root, 0, 0, 0, 0, 100, 100);
                XSync(display, False);
                run("xdotool mousedown 1");
                for (int move = 0; move < what.n + 20; move++) {
                    XWarpPointer(display, 0, root, 0, 0, 0, 0, 100 + 3 * move, 100 + 2 * move);
                    XSync(display, False);
                    if (move == what.n) {
                        act(target);
                        acted = true;
                    }
                    sleep_ms(2);
                }
                // Released away from where the drag began, as a hand lets go.
                run("xdotool mouseup 1");
                break;
            }
            }
        }
    }
    XCloseDisplay(display);
    return acted;
}

const char* blow_name(Blow blow) { return blow == Blow::Destroy ? "destroyed" : "unmapped"; }

const char* moment_name(Moment moment) {
    switch (moment) {
    case Moment::Created: return "as it is created";
    case Moment::Before_Map: return "before it is mapped";
    case Moment::Mapped: return "after its MapNotify";
    case Moment::Waiting: return "while it waits";
    case Moment::Dragging: return "during a drag";
    }
    return "";
}

// The selection's window destroyed or unmapped by another client at any moment of its life (`xdotool windowclose`,
// `xdotool windowunmap`): the selection is cancelled as Escape would cancel it, within a time limit (SDL must not
// wait for ever on a window that is gone), the process goes on (no X error ends it), no window is left on screen,
// SDL holds no button down once the hand let go, and the next selection works. Each moment is tried at a range of
// offsets, to land in the races between SDL's requests and the other client's. An unmap before the window was
// mapped does nothing at all (the window shows as ever), so only the moments after its MapNotify are tried for it.
// Runs the selection while another client destroys or unmaps its window as `what` says, and checks that it is
// cancelled as Escape would cancel it: within a time limit (nothing waits for ever on a window that is gone), the
// process goes on (no X error ends it), no window is left on screen, and no button is held once the hand let go.
void expect_cancelled_by_interference(X11_Capture& capture, const Interference& what, Rect desktop) {
    std::string name = std::string(blow_name(what.blow)) + " " + moment_name(what.moment) + ", n = " +
                       std::to_string(what.n);
    Rect region{1, 1, 1, 1};
    std::atomic<bool> armed{false};
    bool acted = false;
    std::thread other([&] { acted = interfere(what, desktop, armed); });
    while (!armed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool accepted = true;
    {
        Time_Limit limit(30000, "the selection with its window " + name);
        accepted = x11_select_region(capture, nullptr, region);
    }
    other.join();
    ASSERT_TRUE(acted) << name << ": the window was not found";
    EXPECT_FALSE(accepted) << name;
    EXPECT_EQ(region, Rect{}) << name;
    EXPECT_FALSE(selection_window_visible()) << name;
    if (what.moment == Moment::Dragging) {
        SDL_PumpEvents();
        EXPECT_EQ(SDL_GetMouseState(nullptr, nullptr) & SDL_BUTTON_LMASK, 0u)
            << name << ": SDL still holds the button that was let go";
    }
}

TEST_F(Selection_Test, AWindowDestroyedOrUnmappedByAnotherClientAtAnyMomentCancels) {
    std::vector<Interference> tries;
    for (int n = 0; n < 6; n++) tries.push_back({Blow::Destroy, Moment::Created, n});
    for (int n = 0; n < 12; n++) tries.push_back({Blow::Destroy, Moment::Before_Map, n});
    for (Blow blow : {Blow::Destroy, Blow::Unmap}) {
        for (int n = 0; n <= 90; n += 6) tries.push_back({blow, Moment::Mapped, n});
        for (int n = 0; n <= 40; n += 8) tries.push_back({blow, Moment::Waiting, n});
        for (int n = 0; n < 12; n++) tries.push_back({blow, Moment::Dragging, n});
    }
    const Rect desktop{0, 0, 800, 600};
    for (const Interference& what : tries) {
        expect_cancelled_by_interference(capture, what, desktop);
        if (HasFatalFailure()) return;
    }
    expect_next_selection_works();
}

// The same while a window manager runs: managers watch every window made on the root and read its properties as it
// is made, and the program ended (a crash in the toolkit's reading of a window gone under it) when another client
// destroyed the window at its creation. That moment is tried over and over, the others once each.
class Selection_Under_Manager : public Selection_Test, public ::testing::WithParamInterface<Manager> {};

TEST_P(Selection_Under_Manager, AWindowDestroyedAsItIsMadeOrShownCancels) {
    const Manager manager = GetParam();
    if (!manager_installed(manager)) GTEST_SKIP() << manager_name(manager) << " is not installed";
    Temp_Dir home;
    Window_Manager wm;
    ASSERT_TRUE(wm.start(manager, home.file("home"))) << manager_name(manager) << " did not start";
    std::vector<Interference> tries;
    for (int round = 0; round < 12; round++) tries.push_back({Blow::Destroy, Moment::Created, 0});
    for (int n = 0; n < 12; n++) tries.push_back({Blow::Destroy, Moment::Before_Map, n});
    for (Blow blow : {Blow::Destroy, Blow::Unmap})
        for (int n = 0; n <= 30; n += 5) tries.push_back({blow, Moment::Mapped, n});
    const Rect desktop{0, 0, 800, 600};
    for (const Interference& what : tries) {
        expect_cancelled_by_interference(capture, what, desktop);
        if (HasFatalFailure()) return;
    }
    expect_next_selection_works();
}

INSTANTIATE_TEST_SUITE_P(Managers, Selection_Under_Manager,
                         ::testing::Values(Manager::Openbox, Manager::Metacity, Manager::Xfwm4, Manager::Icewm),
                         [](const ::testing::TestParamInfo<Manager>& info) { return manager_name(info.param); });

// Another client's window that takes the top whenever it hears that any other window was mapped, moved or raised
// (an on-screen display that keeps itself visible), or only once. It counts how often the selection's window (the
// one at the desktop's size) was moved in the stacking meanwhile.
struct Top_Taker {
    std::atomic<bool> stop{false};
    std::atomic<int> selection_raises{0};
    std::atomic<bool> ready{false};
    std::atomic<bool> on_top{false};  // the taker lies over the selection's window now
    std::thread thread;

    Top_Taker(Rect desktop, bool fights) {
        thread = std::thread([this, desktop, fights] { run(desktop, fights); });
        while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Top_Taker() {
        stop = true;
        thread.join();
    }

    void run(Rect desktop, bool fights) {
        Display* display = XOpenDisplay(nullptr);
        if (!display) {
            ready = true;
            return;
        }
        Window root = DefaultRootWindow(display);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = 0xff0000;
        Window mine = XCreateWindow(display, root, 600, 450, 150, 100, 0, CopyFromParent, InputOutput, CopyFromParent,
                                    CWOverrideRedirect | CWBackPixel, &attributes);
        XMapRaised(display, mine);
        XSelectInput(display, root, SubstructureNotifyMask);
        XSync(display, False);
        ready = true;
        Window selection = 0;
        bool raised_once = false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!stop && std::chrono::steady_clock::now() < deadline) {
            if (XPending(display) == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            XEvent event;
            XNextEvent(display, &event);
            Window moved = 0;
            if (event.type == CreateNotify && event.xcreatewindow.width == desktop.width &&
                event.xcreatewindow.height == desktop.height)
                selection = event.xcreatewindow.window;
            else if (event.type == ConfigureNotify) moved = event.xconfigure.window;
            else if (event.type == MapNotify) moved = event.xmap.window;
            else if (event.type == CirculateNotify) moved = event.xcirculate.window;
            if (moved == 0 || moved == mine) continue;
            if (moved == selection) {
                selection_raises++;
                on_top = false;
            }
            if (selection != 0 && (fights || !raised_once)) {
                XRaiseWindow(display, mine);
                XSync(display, False);
                raised_once = raised_once || moved == selection || event.type == MapNotify;
                on_top = true;
            }
        }
        XDestroyWindow(display, mine);
        XCloseDisplay(display);
    }
};

// The selection stays above a window that takes the top once, and does not trade places with one that takes it
// back every time: it raises itself only while something lies over it, and beside a window that fights for the top
// it gives way ever longer instead of raising itself as often as the server lets it (which cost most of a core and
// still flickered). Counted over three seconds; a loaded machine raises it less, never more.
TEST_F(Selection_Test, RaisesItselfOverAnotherWindowButDoesNotFightForTheTop) {
    const Rect desktop{0, 0, 800, 600};
    for (bool fights : {false, true}) {
        Top_Taker taker(desktop, fights);
        Rect region{};
        std::atomic<bool> on_top_seen{false};
        std::thread driver([&] {
            if (!wait_until(selection_window_visible, 30000)) return;
            if (!fights) {
                // The taker's one raise comes when the selection is mapped; the selection is on top again soon.
                on_top_seen = wait_until([&] { return taker.selection_raises.load() > 0 && !taker.on_top; }, 10000, 5);
            }
            std::this_thread::sleep_for(std::chrono::seconds(3));
            run("xdotool key Escape");
        });
        {
            Time_Limit limit(60000, fights ? "the selection beside a window that fights for the top"
                                           : "the selection beside a window raised once");
            EXPECT_FALSE(x11_select_region(capture, nullptr, region));
        }
        driver.join();
        if (fights) {
            // Ten a second would be as often as a person could see; the pacing gives way well before that.
            EXPECT_LE(taker.selection_raises.load(), 15) << "the selection fought for the top";
            EXPECT_GE(taker.selection_raises.load(), 1) << "the selection never raised itself";
        } else {
            EXPECT_TRUE(on_top_seen.load()) << "the selection did not come back over a window raised once";
            EXPECT_LE(taker.selection_raises.load(), 3) << "the selection raised itself with nothing over it";
        }
    }
}

// ---- One Escape -----------------------------------------------------------------------------------------------

// When the one Escape of a round is tapped, from the caller's mark (the click that asks for the selection) on: before
// the call (while the main window goes off the screen), as the selection's window is made (while the frozen screen is
// pictured), or the moment the window is mapped (when the user sees it, not knowing whether it holds the keyboard).
enum class Tap { Before_Call, At_Create, At_Map };

struct Tap_Case {
    const char* name;
    Tap tap;
    bool watch;  // the selection hears the system-wide key watch; without it, the keyboard alone
};

struct Tap_Round {
    bool accepted = false;
    bool at_moment = false;  // the server took the tap at the round's moment (one as the window is made: before its map)
    int escapes = 0;         // taps until the selection ended: more than one when the first was lost
};

// Taps Escape and lets it go at once, as a quick hand does, through XTest as the keyboard makes it; the server has
// taken both on return.
void tap_escape(Display* display) {
    KeyCode escape = XKeysymToKeycode(display, XK_Escape);
    XTestFakeKeyEvent(display, escape, True, CurrentTime);
    XTestFakeKeyEvent(display, escape, False, CurrentTime);
    XSync(display, False);
}

// One selection, from the mark on, with one Escape tapped by another client at `tap`'s moment while `focus` (a
// window of another program) has the keyboard focus: the selection's window is found as the only window made at the
// desktop's size. A selection still running `patience_ms` after a tap lost it, and is tapped again until it ends.
Tap_Round tap_round(X11_Capture& capture, X11_Key_Watch* watch, Tap tap, Window focus, Rect desktop,
                    int patience_ms) {
    Tap_Round round;
    x11_key_watch_take_presses(watch);  // the click
    std::atomic<bool> armed{false}, tapped{false}, ended{false};
    std::thread tapper([&] {
        Display* display = XOpenDisplay(nullptr);
        if (!display) {
            armed = tapped = true;
            return;
        }
        Window root = DefaultRootWindow(display);
        XSetInputFocus(display, focus, RevertToPointerRoot, CurrentTime);
        XSelectInput(display, root, SubstructureNotifyMask);
        XSync(display, False);
        armed = true;
        Window window = 0;
        bool mapped = false;
        auto take = [&](const XEvent& event) {
            if (event.type == CreateNotify && window == 0 && event.xcreatewindow.override_redirect &&
                event.xcreatewindow.width == desktop.width && event.xcreatewindow.height == desktop.height)
                window = event.xcreatewindow.window;
            else if (event.type == MapNotify && window != 0 && event.xmap.window == window)
                mapped = true;
        };
        auto take_pending = [&] {
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                take(event);
            }
        };
        auto give_escape = [&] {
            tap_escape(display);
            round.escapes++;
            take_pending();  // every event the server sent before it took the tap
        };
        if (tap == Tap::Before_Call) {
            give_escape();
            round.at_moment = window == 0;
            tapped = true;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!tapped && !ended && std::chrono::steady_clock::now() < deadline) {
            if (XPending(display) == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            XEvent event;
            XNextEvent(display, &event);
            take(event);
            bool now = (tap == Tap::At_Create && window != 0 && !mapped) || (tap == Tap::At_Map && mapped);
            if (!now) continue;
            give_escape();
            round.at_moment = tap == Tap::At_Map || !mapped;
            tapped = true;
        }
        auto last = std::chrono::steady_clock::now();
        while (tapped && !ended) {
            if (std::chrono::steady_clock::now() - last >= std::chrono::milliseconds(patience_ms)) {
                give_escape();
                last = std::chrono::steady_clock::now();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        XCloseDisplay(display);
    });
    while (!armed || (tap == Tap::Before_Call && !tapped)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    Rect region{1, 1, 1, 1};
    round.accepted = x11_select_region(capture, watch, region);
    ended = true;
    tapper.join();
    return round;
}

// One Escape ends the selection whenever it is tapped after the click that asked for it: before the call (the main
// window on its way off the screen), as the window is made and the frozen screen pictured, and the moment the window
// is mapped, when the user sees it. Meanwhile another program's window has the keyboard focus, as a window manager
// gives it when the main window goes: a key that the selection's window does not hold reaches that window. Tapped and
// let go at once, as a quick hand does (a key held is seen however it is watched). Heard through the system-wide key
// watch; without one it still works from the map on, which takes the keyboard with it. Twelve rounds at each moment,
// idle and beside busy loops on the selection's processors; a round whose tap fell elsewhere (after the map, for one
// tapped as the window is made) is repeated, within a time limit. The selection used to map its window first, picture
// it, then grab: the tap went to the other window and the selection stayed until a second Escape.
TEST_F(Selection_Test, OneEscapeTappedFromTheClickOnEndsIt) {
    const Tap_Case cases[] = {
        {"before the call", Tap::Before_Call, true},
        {"as the window is made", Tap::At_Create, true},
        {"at the map", Tap::At_Map, true},
        {"at the map, without the key watch", Tap::At_Map, false},
    };
    constexpr int wanted = 12;
    const Rect desktop{0, 0, 800, 600};
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    Window focus = XCreateSimpleWindow(other, DefaultRootWindow(other), 700, 500, 80, 80, 0, 0, 0x406080);
    XMapWindow(other, focus);
    XSync(other, False);
    for (bool loaded : {false, true}) {
        std::optional<Loaded_Processors> load;
        if (loaded) load.emplace();
        X11_Key_Watch* watch = x11_key_watch_open();  // its thread on the loaded processors too
        ASSERT_NE(watch, nullptr);
        for (const Tap_Case& c : cases) {
            const std::string name = std::string(c.name) + (loaded ? ", beside busy loops" : ", idle");
            int at_moment = 0, rounds = 0, lost = 0;
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (at_moment < wanted && std::chrono::steady_clock::now() < until) {
                Time_Limit limit(60000, "a selection with Escape tapped " + name);
                Tap_Round round = tap_round(capture, c.watch ? watch : nullptr, c.tap, focus, desktop, 5000);
                rounds++;
                EXPECT_FALSE(round.accepted) << name;
                EXPECT_GE(round.escapes, 1) << name << ": no tap was made";
                if (round.escapes > 1) lost++;
                if (round.at_moment) at_moment++;
            }
            EXPECT_EQ(at_moment, wanted) << name << ": " << at_moment << " of " << rounds << " taps fell at the moment";
            EXPECT_EQ(lost, 0) << name << ": " << lost << " of " << rounds << " selections stayed after one Escape";
            EXPECT_FALSE(selection_window_visible()) << name;
        }
        x11_key_watch_close(watch);
    }
    XCloseDisplay(other);
    expect_next_selection_works();
}

}  // namespace
