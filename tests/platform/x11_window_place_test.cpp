// A window hidden and shown again (x11_window_place.cpp), where a window manager is gone, was never there or goes
// meanwhile: no reading of another client's window may end the process (Xlib's default handler ends it on any error,
// and a manager that exited leaves the root naming a check window that no longer exists), and the window comes back at
// its place holding the keyboard. Also the error traps such readings are made in, and SDL's idea of its window's
// geometry told the server's after a manager took the window out of fullscreen.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/busy_loops.h"
#include "../support/temp_dir.h"
#include "../support/wait_until.h"
#include "../support/window_manager.h"
#include "../support/xvfb.h"
#include "platform/x11_window.h"

// Last: Xlib defines macros such as None that clash with our names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "../support/x11_test_display.h"
#include "platform/x11_errors.h"

namespace {

int errors_passed_on = 0;
int count_x_error(Display*, XErrorEvent*) {
    errors_passed_on += 1;
    return 0;
}

// A request that draws BadWindow: a property of a window that does not exist.
void read_missing_window(Display* display) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, Window(0x3fffffe), XA_WM_NAME, 0, 1, False, AnyPropertyType, &type, &format, &count,
                       &after, &data);
    if (data) XFree(data);
}

}  // namespace

// Errors drawn inside a trap are dropped and reported by that trap (the innermost that covers the request); errors
// outside every trap still reach the handler in place.
TEST(X11_Error_Trap, TrappedErrorsAreDroppedAndReportedOthersPassOn) {
    Xvfb_Server server(64, 64);
    ASSERT_TRUE(server.ok());
    XErrorHandler before = XSetErrorHandler(count_x_error);
    x11_tolerate_stale_wakeups();
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    errors_passed_on = 0;

    X11_Error_Trap clean = x11_error_trap_begin(display);
    XSync(display, False);
    EXPECT_FALSE(x11_error_trap_end(clean));

    X11_Error_Trap outer = x11_error_trap_begin(display);
    X11_Error_Trap inner = x11_error_trap_begin(display);
    read_missing_window(display);
    EXPECT_TRUE(x11_error_trap_end(inner));
    EXPECT_FALSE(x11_error_trap_end(outer)) << "the inner trap's error is the inner trap's";
    EXPECT_EQ(errors_passed_on, 0);

    read_missing_window(display);
    XSync(display, False);
    EXPECT_EQ(errors_passed_on, 1) << "an error outside every trap reaches the handler";

    XCloseDisplay(display);
    XSetErrorHandler(before);
}

namespace {

// Another client's connection, for the root's properties and for looking at windows, which may be gone (a frame):
// its errors are dropped.
struct Other_Client : X11_Test_Display {
    Other_Client() {
        if (display) x11_errors_dropped(display);
    }
    ~Other_Client() {
        if (!display) return;
        XSync(display, False);
        x11_errors_heeded(display);
    }
    void name_check_window(Window check) {
        XChangeProperty(display, DefaultRootWindow(display), atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(&check), 1);
        XSync(display, False);
    }
};

// SDL's video on the test's X server, for one test: quit however the test ends, so that the next test's SDL does not
// talk to a server that is gone.
struct Sdl_Video {
    bool ok = false;
    Sdl_Video() {
        SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
        ok = SDL_Init(SDL_INIT_VIDEO);
        x11_tolerate_stale_wakeups();
    }
    ~Sdl_Video() { SDL_Quit(); }
};

Window x11_window_of(SDL_Window* window) {
    return Window(SDL_GetNumberProperty(SDL_GetWindowProperties(window), SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0));
}

// An SDL window on the X display, shown and at rest.
SDL_Window* shown_window(Other_Client& x, Rect* area) {
    SDL_Window* window = SDL_CreateWindow("Quenlith place test", 320, 200, SDL_WINDOW_RESIZABLE);
    if (!window) return nullptr;
    SDL_SetWindowPosition(window, 60, 50);
    SDL_ShowWindow(window);
    SDL_SyncWindow(window);
    Window id = x11_window_of(window);
    Rect last{};
    wait_until([&] {
        SDL_PumpEvents();
        Rect now = x.area(id);
        bool rests = now.width > 0 && now == last;
        last = now;
        return rests;
    }, 15000, 100);
    *area = last;
    // As the program's passes do while the window is shown: the frame of its normal state is noted.
    x11_window_sync_geometry(window);
    return window;
}

// Hides the window as a selection does, and shows it again (a window kept maximized or fullscreen with `normal` as the
// bounds it returns to); true when it is back at `area` with the keyboard.
bool hidden_and_shown(Other_Client& x, SDL_Window* window, Rect area, const std::function<void()>& meanwhile = {},
                      Rect normal = Rect{}) {
    X11_Window_Place place{};
    if (!x11_window_place(window, &place)) return false;
    Window id = x11_window_of(window);
    Window frame = x.top_level(id);
    x11_window_hide(window, &place, normal);
    EXPECT_EQ(x.area(id).width, 0) << "still on the screen after the hide";
    EXPECT_EQ(x.area(frame).width, 0) << "its frame still on the screen after the hide";
    if (meanwhile) meanwhile();
    x11_window_show_at(window, place, normal);
    return wait_until([&] {
        SDL_PumpEvents();
        return x.area(id) == area && x.focus() == id;
    }, 10000);
}

}  // namespace

// Without a manager that runs, whatever the root says: no property, a check window that is gone (what openbox, xfwm4
// and icewm leave when they exit), one of another client that does not name itself.
TEST(X11_Window_Place, NoManagerRunningIsNoHarmWhateverTheRootSays) {
    Xvfb_Server server(640, 480);
    ASSERT_TRUE(server.ok());
    Other_Client x;
    ASSERT_NE(x.display, nullptr);
    Sdl_Video video;
    ASSERT_TRUE(video.ok) << SDL_GetError();

    Window gone = XCreateSimpleWindow(x.display, DefaultRootWindow(x.display), 0, 0, 1, 1, 0, 0, 0);
    XDestroyWindow(x.display, gone);
    Window stranger = XCreateSimpleWindow(x.display, DefaultRootWindow(x.display), 0, 0, 1, 1, 0, 0, 0);
    XSync(x.display, False);
    struct Case {
        const char* root_says;
        Window check;
    };
    const Case cases[] = {{"nothing", 0}, {"a check window that is gone", gone}, {"another's window", stranger}};
    Rect area{};
    SDL_Window* window = shown_window(x, &area);
    ASSERT_NE(window, nullptr);
    ASSERT_GT(area.width, 0);
    for (const Case& c : cases) {
        if (c.check != 0) x.name_check_window(c.check);
        EXPECT_TRUE(hidden_and_shown(x, window, area)) << "the root names " << c.root_says;
    }
    SDL_DestroyWindow(window);
}

// A window read while its frame and it disagree, as between a manager's move of the frame and its resize of the window
// (openbox taking maximized off moves the frame home before it sizes the window down), is not shown: the window's
// normal bounds are never taken from it. Read again once the frame holds it, the window is shown where it is.
TEST(X11_Window_Place, AWindowRunningPastItsFrameIsNotReadAsShown) {
    Xvfb_Server server(640, 480);
    ASSERT_TRUE(server.ok());
    Other_Client x;
    ASSERT_NE(x.display, nullptr);
    Sdl_Video video;
    ASSERT_TRUE(video.ok) << SDL_GetError();
    Rect area{};
    SDL_Window* window = shown_window(x, &area);
    ASSERT_NE(window, nullptr);
    ASSERT_EQ(area.width, 320);
    // A frame of the test's own, as a manager makes one, at first smaller than the window in it.
    Window frame = XCreateSimpleWindow(x.display, DefaultRootWindow(x.display), 50, 40, 200, 150, 0, 0, 0);
    XReparentWindow(x.display, x11_window_of(window), frame, 10, 10);
    XMapWindow(x.display, frame);
    XSync(x.display, False);
    ASSERT_TRUE(wait_until([&] {
        SDL_PumpEvents();
        return x.area(x11_window_of(window)) == (Rect{60, 50, 320, 200});
    }, 5000));
    Rect read{};
    EXPECT_EQ(x11_window_shown(window, &read), X11_Window_Shown::Not)
        << "read at " << read.x << "," << read.y << " " << read.width << "x" << read.height;
    XResizeWindow(x.display, frame, 340, 220);
    XSync(x.display, False);
    EXPECT_EQ(x11_window_shown(window, &read), X11_Window_Shown::Normal);
    EXPECT_EQ(read, (Rect{60, 50, 320, 200}));
    SDL_DestroyWindow(window);
    XDestroyWindow(x.display, frame);
    XSync(x.display, False);
}

// SDL reads a configure event of its window against the parent the window has when SDL comes to the event, in two
// questions to the server; a manager that takes its frame away (withdrawing the window, or exiting) may destroy that
// parent between them, and the error that draws ended the process (icewm under a loaded processor). A client of the
// test puts the window in frames of its own, moves it there and takes each frame away again, over and over, while SDL
// reads its events beside busy loops: no error reaches the handler.
TEST(X11_Window_Place, AFrameTakenAwayWhileSdlReadsAMoveOfItsWindowIsNoHarm) {
    Xvfb_Server server(640, 480);
    ASSERT_TRUE(server.ok());
    XErrorHandler before = XSetErrorHandler(count_x_error);
    errors_passed_on = 0;
    {
        Sdl_Video video;
        ASSERT_TRUE(video.ok) << SDL_GetError();
        SDL_Window* window = SDL_CreateWindow("Quenlith place test", 320, 200, SDL_WINDOW_HIDDEN);
        ASSERT_NE(window, nullptr);
        const Window id = x11_window_of(window);
        std::atomic<bool> stop{false};
        std::atomic<long> frames{0}, read_up_to{0};  // frames made; made when SDL last began to read its events
        std::thread framer([&] {
            Display* display = XOpenDisplay(nullptr);
            if (!display) return;
            Window root = DefaultRootWindow(display);
            for (long round = 0; !stop.load(); round++) {
                // A few frames ahead of SDL at most, so that its reading keeps up.
                while (round - read_up_to.load() > 8 && !stop.load()) std::this_thread::yield();
                Window frame = XCreateSimpleWindow(display, root, 30, 20, 400, 300, 0, 0, 0);
                XReparentWindow(display, id, frame, 4, 20);
                XMoveWindow(display, id, 5 + int(round % 7), 21);
                XSync(display, False);
                // Held there for about as long as SDL takes to come to the move and ask about the frame.
                std::this_thread::sleep_for(std::chrono::microseconds(round % 200));
                XReparentWindow(display, id, root, 60, 50);
                XDestroyWindow(display, frame);
                XSync(display, False);
                frames.store(round + 1);
            }
            XCloseDisplay(display);
        });
        {
            Busy_Loops busy(2);
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (errors_passed_on == 0 && std::chrono::steady_clock::now() < limit) {
                read_up_to.store(frames.load());
                SDL_PumpEvents();
            }
        }
        stop = true;
        framer.join();
        SDL_PumpEvents();
        EXPECT_EQ(errors_passed_on, 0) << "SDL's reading of a move drew an error, after " << frames.load() << " frames";
        if (errors_passed_on == 0) {
            EXPECT_GT(frames.load(), 100) << "the window was hardly framed";
        }
        SDL_DestroyWindow(window);
    }
    XSetErrorHandler(before);
}

namespace {

// A window manager on a server of the test's own, another client's connection and SDL's video on it, and an SDL window
// shown and at rest: what each test under a manager starts from.
struct Under_Manager {
    Xvfb_Server server{1024, 768};
    Temp_Dir temp;
    Window_Manager wm;
    std::optional<Other_Client> x;
    std::optional<Sdl_Video> video;
    SDL_Window* window = nullptr;
    Window id = 0;  // the SDL window's
    Rect area{};    // where it rests

    // Fails the test where something does not come.
    void start(Manager manager) {
        ASSERT_TRUE(server.ok());
        ASSERT_TRUE(wm.start(manager, temp.file("home")));
        x.emplace();
        ASSERT_NE(x->display, nullptr);
        video.emplace();
        ASSERT_TRUE(video->ok) << SDL_GetError();
        window = shown_window(*x, &area);
        ASSERT_NE(window, nullptr);
        id = x11_window_of(window);
    }
    ~Under_Manager() {
        if (window) SDL_DestroyWindow(window);
    }
};

// Each test is skipped for a manager that is not installed.
struct X11_Window_Place_Under_Manager : ::testing::TestWithParam<Manager> {
    void SetUp() override {
        if (!manager_installed(GetParam())) GTEST_SKIP() << manager_name(GetParam()) << " is not installed";
    }
};

// Drags the window by its title bar (the top of its frame) by (dx, dy), as the user does, and waits until it rests
// elsewhere; its area then.
Rect drag_by_title(Other_Client& x, Window id, int dx, int dy) {
    std::vector<unsigned long> extents = x.list_property(id, "_NET_FRAME_EXTENTS", XA_CARDINAL);
    Rect before = x.area(id);
    if (extents.size() != 4) return Rect{};
    int from_x = before.x + before.width / 2, from_y = before.y - int(extents[2]) / 2;
    std::string command = "xdotool mousemove " + std::to_string(from_x) + " " + std::to_string(from_y) + " mousedown 1";
    for (int step = 1; step <= 20; step++)
        command += " sleep 0.015 mousemove " + std::to_string(from_x + dx * step / 20) + " " +
                   std::to_string(from_y + dy * step / 20);
    command += " sleep 0.05 mouseup 1";
    if (std::system(command.c_str()) != 0) return Rect{};
    Rect now{};
    wait_until([&] {
        SDL_PumpEvents();
        Rect last = x.area(id);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        now = x.area(id);
        return now == last && !(now == before);
    }, 10000);
    return now;
}

void kill_manager(Window_Manager& wm) {
    if (wm.pid <= 0) return;
    kill(wm.pid, SIGKILL);
    waitpid(wm.pid, nullptr, 0);
    wm.pid = -1;
}

}  // namespace

// A manager killed before the hide, or while the window is hidden (an icon it kept: the server maps it again as its
// manager goes), is no harm: the window comes back at its place with the keyboard, as without a manager.
TEST_P(X11_Window_Place_Under_Manager, AManagerKilledBeforeOrWhileHiddenIsNoHarm) {
    const Manager manager = GetParam();
    for (bool while_hidden : {false, true}) {
        Under_Manager u;
        ASSERT_NO_FATAL_FAILURE(u.start(manager));
        Other_Client& x = *u.x;
        const char* when = while_hidden ? "while the window was hidden" : "before the hide";
        if (!while_hidden) {
            kill_manager(u.wm);
            // Without its manager the window lies on the root where its frame put it.
            ASSERT_TRUE(wait_until([&] { return x.area(u.id).width > 0; }, 5000));
            u.area = x.area(u.id);
        }
        EXPECT_TRUE(hidden_and_shown(x, u.window, u.area, [&] {
            if (while_hidden) kill_manager(u.wm);
        })) << manager_name(manager) << " killed " << when;
    }
}

// A manager stopped through the show (SIGSTOP for 2.5 s, past the show's deadline, then SIGCONT, as a manager stalls on
// a loaded machine) maps the window only once it runs again, after the show gave up: the show has asked it to activate
// the window all the same, as every show does (openbox gives the keyboard to a window it maps anyway, the others need
// not), and the window comes back at its place with the keyboard. Idle and beside busy loops.
TEST_P(X11_Window_Place_Under_Manager, AManagerStoppedThroughTheShowIsAskedToActivateTheWindow) {
    Under_Manager u;
    ASSERT_NO_FATAL_FAILURE(u.start(GetParam()));
    Other_Client& x = *u.x;
    X11_Root_Requests requests;
    ASSERT_NE(requests.connection.display, nullptr);
    for (bool loaded : {false, true}) {
        std::optional<Busy_Loops> busy;
        if (loaded) busy.emplace(4);
        for (int round = 1; round <= 3; round++) {
            const std::string label = "round " + std::to_string(round) + (loaded ? " beside busy loops" : "");
            requests.about(u.id);
            std::thread resume;
            EXPECT_TRUE(hidden_and_shown(x, u.window, u.area, [&] {
                kill(u.wm.pid, SIGSTOP);
                resume = std::thread([pid = u.wm.pid] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
                    kill(pid, SIGCONT);
                });
            })) << label << ": at " << x.area(u.id).x << "," << x.area(u.id).y << " " << x.area(u.id).width << "x"
                << x.area(u.id).height << ", the keyboard at " << x.focus() << " (the window is " << u.id << ")";
            if (resume.joinable()) resume.join();
            std::vector<std::string> asked = requests.about(u.id);
            EXPECT_GE(std::count(asked.begin(), asked.end(), "_NET_ACTIVE_WINDOW"), 1)
                << label << ": the manager was not asked to activate the window";
        }
    }
}

// After the user took the window out of fullscreen through the manager, the geometry SDL reports is the server's
// once it was told (several managers configure the window before they say where its frame lies, and SDL drops what
// comes meanwhile).
TEST_P(X11_Window_Place_Under_Manager, SdlIsToldTheGeometryAfterFullscreen) {
    Under_Manager u;
    ASSERT_NO_FATAL_FAILURE(u.start(GetParam()));
    Other_Client& x = *u.x;
    const Rect area = u.area;
    x.change_states(u.id, true, {"_NET_WM_STATE_FULLSCREEN"});
    ASSERT_TRUE(wait_until([&] {
        SDL_PumpEvents();
        return x.area(u.id) == (Rect{0, 0, 1024, 768});
    }, 10000)) << "not made fullscreen";
    x.change_states(u.id, false, {"_NET_WM_STATE_FULLSCREEN"});
    ASSERT_TRUE(wait_until([&] {
        SDL_PumpEvents();
        return x.area(u.id) == area;
    }, 10000)) << "not back from fullscreen";
    Rect believed{};
    bool agrees = wait_until([&] {
        SDL_PumpEvents();
        x11_window_sync_geometry(u.window);
        SDL_PumpEvents();
        SDL_GetWindowPosition(u.window, &believed.x, &believed.y);
        SDL_GetWindowSize(u.window, &believed.width, &believed.height);
        return believed == area;
    }, 5000);
    EXPECT_TRUE(agrees) << "SDL reports " << believed.x << "," << believed.y << " " << believed.width << "x"
                        << believed.height << ", the server " << area.x << "," << area.y << " " << area.width << "x"
                        << area.height;
}

// The window is read in the state it is shown in: kept (fullscreen, maximized) at the geometry its manager gives it,
// normal and where it was once the state is off, not shown while hidden as a selection hides it.
TEST_P(X11_Window_Place_Under_Manager, TheWindowIsReadInTheStateItIsShownIn) {
    Under_Manager u;
    ASSERT_NO_FATAL_FAILURE(u.start(GetParam()));
    Other_Client& x = *u.x;
    const Rect area = u.area;
    Rect read{};
    EXPECT_EQ(x11_window_shown(u.window, &read), X11_Window_Shown::Normal);
    EXPECT_EQ(read, area);
    const std::vector<std::vector<const char*>> states = {
        {"_NET_WM_STATE_FULLSCREEN"}, {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}};
    for (const std::vector<const char*>& names : states) {
        x.change_states(u.id, true, names);
        bool left = wait_until([&] {
            SDL_PumpEvents();
            return !(x.area(u.id) == area) && x11_window_shown(u.window, &read) == X11_Window_Shown::Kept &&
                   read == x.area(u.id);
        }, 10000);
        EXPECT_TRUE(left) << names[0] << ": not read in that state, at " << read.x << "," << read.y << " "
                          << read.width << "x" << read.height;
        x.change_states(u.id, false, names);
        bool back = wait_until([&] {
            SDL_PumpEvents();
            return x11_window_shown(u.window, &read) == X11_Window_Shown::Normal && read == area;
        }, 10000);
        EXPECT_TRUE(back) << names[0] << " off: read at " << read.x << "," << read.y << " " << read.width << "x"
                          << read.height;
    }
    X11_Window_Place place{};
    ASSERT_TRUE(x11_window_place(u.window, &place));
    x11_window_hide(u.window, &place, area);
    EXPECT_EQ(x11_window_shown(u.window, &read), X11_Window_Shown::Not) << "read while hidden";
    x11_window_show_at(u.window, place, area);
}

// A state the user gave the window through the manager (maximized, fullscreen) stays through hides and shows, the
// first (which openbox animates) and every later one, also on a loaded machine: nobody asks the manager to take it
// off, and SDL, which acts on what it believes of its window when it sees it shown again, believes it still. Taken off
// at last, the window is where it was before.
TEST_P(X11_Window_Place_Under_Manager, StatesTheUserSetStayThroughHidesAndShows) {
    struct Held {
        std::vector<const char*> states;
        SDL_WindowFlags sdl_flag;
    };
    const Held helds[] = {{{"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}, SDL_WINDOW_MAXIMIZED},
                          {{"_NET_WM_STATE_FULLSCREEN"}, SDL_WINDOW_FULLSCREEN}};
    for (bool loaded : {false, true}) {
        for (const Held& held : helds) {
            const std::string what = std::string(held.states[0]) + (loaded ? " beside busy loops" : "");
            Under_Manager u;
            ASSERT_NO_FATAL_FAILURE(u.start(GetParam()));
            Other_Client& x = *u.x;
            X11_Root_Requests messages;
            ASSERT_NE(messages.connection.display, nullptr);
            x.change_states(u.id, true, held.states);
            Rect kept{};
            ASSERT_TRUE(wait_until([&] {
                SDL_PumpEvents();
                kept = x.area(u.id);
                return x.in_states(u.id, held.states) && !(kept == u.area) &&
                       (SDL_GetWindowFlags(u.window) & held.sdl_flag);
            }, 10000)) << what << ": not taken";
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            SDL_PumpEvents();
            kept = x.area(u.id);
            messages.about(u.id);
            std::optional<Busy_Loops> busy;
            if (loaded) busy.emplace(4);
            for (int round = 1; round <= 4; round++) {
                const std::string label = what + ", round " + std::to_string(round);
                EXPECT_TRUE(hidden_and_shown(x, u.window, kept, {}, u.area)) << label << ": back at " << x.area(u.id).x << ","
                                                                 << x.area(u.id).y << " " << x.area(u.id).width << "x"
                                                                 << x.area(u.id).height;
                // What SDL makes of the events of the show comes as it reads them.
                for (int pass = 0; pass < 20; pass++) {
                    SDL_PumpEvents();
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                EXPECT_TRUE(x.in_states(u.id, held.states)) << label << ": the states are " << x.state_names(u.id);
                EXPECT_TRUE(SDL_GetWindowFlags(u.window) & held.sdl_flag)
                    << label << ": SDL no longer believes it, its flags " << std::hex << SDL_GetWindowFlags(u.window);
                for (const std::string& message : messages.about(u.id))
                    EXPECT_EQ(message.rfind("_NET_WM_STATE 0", 0), std::string::npos)
                        << label << ": the manager was asked " << message;
            }
            // Taken off by the user, the state leaves the window where it was before it.
            busy.reset();
            x.change_states(u.id, false, held.states);
            Rect now{};
            EXPECT_TRUE(wait_until([&] {
                SDL_PumpEvents();
                now = x.area(u.id);
                return now == u.area;
            }, 10000)) << what << " taken off: the window is at " << now.x << "," << now.y << " " << now.width << "x"
                       << now.height << ", before it at " << u.area.x << "," << u.area.y;
        }
    }
}

// A window where its manager would not put a window it takes on comes back there through hides and shows: dragged by
// the user past the screen's right or bottom edge (xfwm4 and metacity pull a window they take on onto the screen), or
// tiled by metacity to the left half of the screen (Super+Left), which it keeps maximized vertically at a width of its
// own. Idle and beside busy loops.
TEST_P(X11_Window_Place_Under_Manager, AWindowWhereItsManagerWouldNotPutItComesBackThere) {
    const Manager manager = GetParam();
    auto dragged = [](int dx, int dy) {
        return [dx, dy](Other_Client& x, Window id) { drag_by_title(x, id, dx, dy); };
    };
    struct Where {
        const char* what;
        std::function<void(Other_Client&, Window)> put;
        bool (*there)(Rect);
        std::vector<const char*> then;  // a state the user then gives the window, and takes off after the hides
        std::vector<Manager> managers;
    };
    const std::vector<Manager> all = {Manager::Openbox, Manager::Metacity, Manager::Icewm, Manager::Xfwm4};
    auto past_right = [](Rect r) { return r.x + r.width > 1024; };
    const Where wheres[] = {
        {"past the right edge", dragged(740, 0), past_right, {}, all},
        {"past the bottom edge", dragged(0, 650), [](Rect r) { return r.y + r.height > 768; }, {}, all},
        {"fullscreen from past the right edge", dragged(740, 0), past_right, {"_NET_WM_STATE_FULLSCREEN"}, all},
        {"tiled to the left half", [](Other_Client&, Window) { ASSERT_EQ(std::system("xdotool key super+Left"), 0); },
         [](Rect r) { return r.x < 10 && r.width > 320 && r.height > 600; }, {}, {Manager::Metacity}},
    };
    for (const Where& where : wheres) {
        if (std::find(where.managers.begin(), where.managers.end(), manager) == where.managers.end()) continue;
        Under_Manager u;
        ASSERT_NO_FATAL_FAILURE(u.start(manager));
        Other_Client& x = *u.x;
        ASSERT_TRUE(wait_until([&] { return x.focus() == u.id; }, 5000))
            << where.what << ": the window has no keyboard";
        where.put(x, u.id);
        Rect put{};
        ASSERT_TRUE(wait_until([&] {
            SDL_PumpEvents();
            Rect before = x.area(u.id);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            put = x.area(u.id);
            return put == before && where.there(put);
        }, 10000)) << where.what << ": the window is at " << put.x << "," << put.y << " " << put.width << "x"
                   << put.height;
        Rect shown = put, normal = u.area;
        if (!where.then.empty()) {
            normal = put;
            x.change_states(u.id, true, where.then);
            ASSERT_TRUE(wait_until([&] {
                SDL_PumpEvents();
                Rect before = x.area(u.id);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                shown = x.area(u.id);
                return shown == before && x.in_states(u.id, where.then) && !(shown == put);
            }, 10000)) << where.what << ": not taken";
            // As the program's passes do: SDL is told the geometry the manager gave the window.
            x11_window_sync_geometry(u.window);
        }
        // The states the manager keeps for the window, sorted, less those it sets from what it sees (focused, hidden),
        // which come when they come.
        auto kept_states = [&] {
            std::vector<Atom> kept;
            for (Atom state : x.states(u.id))
                if (state != x.atom("_NET_WM_STATE_FOCUSED") && state != x.atom("_NET_WM_STATE_HIDDEN"))
                    kept.push_back(state);
            std::sort(kept.begin(), kept.end());
            return kept;
        };
        const std::vector<Atom> states = kept_states();
        for (bool loaded : {false, true}) {
            std::optional<Busy_Loops> busy;
            if (loaded) busy.emplace(4);
            for (int round = 1; round <= 2; round++) {
                const std::string label =
                    std::string(where.what) + ", round " + std::to_string(round) + (loaded ? " beside busy loops" : "");
                EXPECT_TRUE(hidden_and_shown(x, u.window, shown, {}, normal))
                    << label << ": back at " << x.area(u.id).x << "," << x.area(u.id).y << " " << x.area(u.id).width
                    << "x" << x.area(u.id).height << ", not at " << shown.x << "," << shown.y << " " << shown.width
                    << "x" << shown.height;
                EXPECT_TRUE(kept_states() == states) << label << ": the states are " << x.state_names(u.id);
            }
        }
        if (where.then.empty()) continue;
        x.change_states(u.id, false, where.then);
        Rect now{};
        EXPECT_TRUE(wait_until([&] {
            SDL_PumpEvents();
            now = x.area(u.id);
            return now == put;
        }, 10000)) << where.what << ", the state taken off: the window is at " << now.x << "," << now.y << " "
                   << now.width << "x" << now.height << ", before it at " << put.x << "," << put.y;
    }
}

// The window's hints are the manager's as they were before a hide and show: a move request of another program (a
// pager, `wmctrl -e 0,...`), which places by the gravity the window's hints name, lands where it did before, after the
// first hide (which openbox animates) and after later ones (where it withdraws the window).
TEST_P(X11_Window_Place_Under_Manager, AMoveRequestLandsWhereItDidBeforeHidesAndShows) {
    Under_Manager u;
    ASSERT_NO_FATAL_FAILURE(u.start(GetParam()));
    Other_Client& x = *u.x;
    const Rect home = u.area;
    constexpr long x_y_width_height = (1 << 8) | (1 << 9) | (1 << 10) | (1 << 11), from_a_pager = 2 << 12;
    // Where the request for 200,150 300x180 puts the window's own area, by the gravity its hints name; the window is
    // then put back home by its own area (static gravity).
    auto moved = [&] {
        x.ask_manager(u.id, "_NET_MOVERESIZE_WINDOW", x_y_width_height | from_a_pager, 200, 150, 300, 180);
        Rect now{};
        wait_until([&] {
            SDL_PumpEvents();
            Rect before = x.area(u.id);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            now = x.area(u.id);
            return now.width > 0 && now == before && !(now == home);
        }, 10000);
        x.ask_manager(u.id, "_NET_MOVERESIZE_WINDOW", StaticGravity | x_y_width_height | from_a_pager, home.x, home.y,
                      home.width, home.height);
        EXPECT_TRUE(wait_until([&] {
            SDL_PumpEvents();
            return x.area(u.id) == home;
        }, 10000)) << "not back home";
        return now;
    };
    const Rect before = moved();
    ASSERT_GT(before.width, 0) << "the manager did not move the window";
    for (int round = 1; round <= 2; round++) {
        ASSERT_TRUE(hidden_and_shown(x, u.window, home)) << "round " << round;
        Rect after = moved();
        EXPECT_EQ(after, before) << "after hide and show " << round << " the request put the window at " << after.x
                                 << "," << after.y << " " << after.width << "x" << after.height << ", before at "
                                 << before.x << "," << before.y;
    }
}

namespace {

// The root's children that are on the screen now.
std::vector<Window> viewable_top_levels(Other_Client& x) {
    std::vector<Window> viewable;
    for (Window window : x.stacking()) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(x.display, window, &attributes) && attributes.map_state == IsViewable)
            viewable.push_back(window);
    }
    return viewable;
}

std::string describe_top_level(Other_Client& x, Window window) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(x.display, window, &attributes)) return "a window gone";
    return std::to_string(window) + " at " + std::to_string(attributes.x) + "," + std::to_string(attributes.y) + " " +
           std::to_string(attributes.width) + "x" + std::to_string(attributes.height) +
           (attributes.override_redirect ? ", which no manager takes on" : "");
}

}  // namespace

// Once the hide returns, nothing of it is on the screen, so that a selection's frozen screen shows what lies under the
// window: neither the window nor its frame, nor anything the manager put up on its way to the icon (metacity moves an
// outline of the frame, a window of its own, from the frame to the screen's corner for a quarter of a second once it
// iconified a window, as it does a window past the screen's edge). The work area is read right after each hide of a
// window at its place and past the screen's right edge, idle and beside busy loops: where the frame was it shows a
// white backdrop, elsewhere what it showed before the hide.
TEST_P(X11_Window_Place_Under_Manager, NothingOfTheHideIsOnTheScreenOnceItReturns) {
    Under_Manager u;
    ASSERT_NO_FATAL_FAILURE(u.start(GetParam()));
    Other_Client& x = *u.x;
    Window root = DefaultRootWindow(x.display);
    // A white backdrop under every window, which no manager takes on: where the frame was, it shows once the frame went.
    Window backdrop = x.open_plain(Rect{0, 0, 1024, 768}, 0xffffff, true);
    // The work area (icewm's task bar below it changes with the windows it lists).
    std::vector<unsigned long> work = x.list_property(root, "_NET_WORKAREA", XA_CARDINAL);
    const Rect area = work.size() >= 4 ? Rect{int(work[0]), int(work[1]), int(work[2]), int(work[3])}
                                       : Rect{0, 0, 1024, 768};
    auto screen = [&] {
        return XGetImage(x.display, root, area.x, area.y, unsigned(area.width), unsigned(area.height), AllPlanes,
                         ZPixmap);
    };
    for (bool past_the_edge : {false, true}) {
        Rect home = u.area;
        if (past_the_edge) {
            // Dragged with the backdrop off the screen: metacity did not follow a drag of the frame over it.
            XUnmapWindow(x.display, backdrop);
            XSync(x.display, False);
            home = drag_by_title(x, u.id, 740, 0);
            XMapWindow(x.display, backdrop);
            XLowerWindow(x.display, backdrop);
            XSync(x.display, False);
            ASSERT_GT(home.x + home.width, 1024) << "dragged to " << home.x << "," << home.y;
        }
        for (bool loaded : {false, true}) {
            std::optional<Busy_Loops> busy;
            if (loaded) busy.emplace(4);
            for (int round = 1; round <= 3; round++) {
                const std::string label = std::string(past_the_edge ? "past the right edge" : "at its place") +
                                          ", round " + std::to_string(round) + (loaded ? " beside busy loops" : "");
                XWindowAttributes frame{};
                ASSERT_TRUE(XGetWindowAttributes(x.display, x.top_level(u.id), &frame)) << label;
                const Rect framed{frame.x - area.x, frame.y - area.y, frame.width + 2 * frame.border_width,
                                  frame.height + 2 * frame.border_width};
                const std::vector<Window> before = viewable_top_levels(x);
                XImage* shown = screen();
                ASSERT_NE(shown, nullptr);

                X11_Window_Place place{};
                ASSERT_TRUE(x11_window_place(u.window, &place)) << label;
                x11_window_hide(u.window, &place, home);
                XImage* hidden = screen();
                const std::vector<Window> after = viewable_top_levels(x);

                for (Window window : after)
                    EXPECT_NE(std::find(before.begin(), before.end(), window), before.end())
                        << label << ": on the screen since the hide: " << describe_top_level(x, window);
                ASSERT_NE(hidden, nullptr);
                // Pixels not as expected where the frame was [0] and elsewhere [1], with the first of each.
                int differing[2] = {0, 0};
                std::string first[2];
                for (int py = 0; py < hidden->height; py++)
                    for (int px = 0; px < hidden->width; px++) {
                        bool in_frame = px >= framed.x && px < framed.x + framed.width && py >= framed.y &&
                                        py < framed.y + framed.height;
                        unsigned long now = XGetPixel(hidden, px, py) & 0xffffff;
                        unsigned long expected = in_frame ? 0xffffff : XGetPixel(shown, px, py) & 0xffffff;
                        if (now == expected) continue;
                        int where = in_frame ? 0 : 1;
                        if (differing[where]++ == 0)
                            first[where] =
                                ", first at " + std::to_string(area.x + px) + "," + std::to_string(area.y + py);
                    }
                XDestroyImage(shown);
                XDestroyImage(hidden);
                EXPECT_EQ(differing[0], 0) << label << ": pixels where the frame was that are not what lies under it"
                                           << first[0];
                EXPECT_EQ(differing[1], 0) << label << ": pixels elsewhere that changed with the hide" << first[1];

                x11_window_show_at(u.window, place, home);
                ASSERT_TRUE(wait_until([&] {
                    SDL_PumpEvents();
                    return x.area(u.id) == home && x.focus() == u.id;
                }, 10000)) << label << ": not back";
            }
        }
    }
    XDestroyWindow(x.display, backdrop);
    XSync(x.display, False);
}

INSTANTIATE_TEST_SUITE_P(Managers, X11_Window_Place_Under_Manager,
                         testing::Values(Manager::Openbox, Manager::Metacity, Manager::Icewm, Manager::Xfwm4),
                         [](const testing::TestParamInfo<Manager>& info) { return manager_name(info.param); });
