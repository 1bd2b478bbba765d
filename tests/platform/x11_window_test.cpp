// The X error handler that lets SDL's wake-up events to windows already destroyed pass: that one error is
// dropped, every other error still reaches the handler that was in place; the errors of a connection of the
// platform's own are dropped while it is noted. Windows kept on top appear on the X display only where SDL draws
// there. The Escape watch sees the key while a window of another client has the keyboard: held, released, tapped
// between two checks, and already held when the watch opens; a catch-up counts a tap the server just took; the taps
// before a click are told from those after it, and a mark takes no tap made after it. Keys are
// typed through XTest (xdotool), as a user's keyboard would. The OpenGL driver's preload starts only where SDL would
// use that driver, and leaves a window made meanwhile drawing.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "../support/own_threads.h"
#include "../support/scoped_env.h"
#include "../support/time_limit.h"
#include "../support/wait_until.h"
#include "../support/xvfb.h"
#include "platform/x11_window.h"

// Last: Xlib defines macros such as None that clash with our names.
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "platform/x11_errors.h"

namespace {

int errors_seen = 0;
int last_error_code = 0;
int last_request_code = 0;

int count_x_error(Display*, XErrorEvent* event) {
    errors_seen += 1;
    last_error_code = event->error_code;
    last_request_code = event->request_code;
    return 0;
}

}  // namespace

TEST(X11_Error_Filter, AWakeUpSentToADestroyedWindowIsDroppedAndOtherErrorsPassOn) {
    Xvfb_Server server(64, 64);
    ASSERT_TRUE(server.ok());
    XErrorHandler before = XSetErrorHandler(count_x_error);
    x11_tolerate_stale_wakeups();
    x11_tolerate_stale_wakeups();  // a second call must not take the filter for the handler before it

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 8, 8, 0, 0, 0);
    XDestroyWindow(display, window);
    XEvent wakeup{};
    wakeup.xclient.type = ClientMessage;
    wakeup.xclient.window = window;
    wakeup.xclient.format = 8;
    wakeup.xclient.message_type = XInternAtom(display, "QUENLITH_TEST_WAKEUP", False);
    XSendEvent(display, window, False, NoEventMask, &wakeup);
    XSync(display, False);
    EXPECT_EQ(errors_seen, 0);

    // Any other request on the gone window is a fault of its own and is handed on.
    XMapWindow(display, window);
    XSync(display, False);
    EXPECT_EQ(errors_seen, 1);
    EXPECT_EQ(last_error_code, BadWindow);
    EXPECT_EQ(last_request_code, X_MapWindow);

    XCloseDisplay(display);
    XSetErrorHandler(before);
}

// Every error drawn on a connection of the platform's own is dropped while it is noted (a window of its own that
// another client destroyed), errors of every other connection still reach the handler in place, and once the
// connection is heeded again its errors do too.
TEST(X11_Error_Filter, ErrorsOfANotedConnectionAreDroppedUntilItIsHeeded) {
    Xvfb_Server server(64, 64);
    ASSERT_TRUE(server.ok());
    XErrorHandler before = XSetErrorHandler(count_x_error);
    errors_seen = 0;
    Display* own = XOpenDisplay(nullptr);
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(own, nullptr);
    ASSERT_NE(other, nullptr);
    Window window = XCreateSimpleWindow(own, DefaultRootWindow(own), 0, 0, 8, 8, 0, 0, 0);
    XSync(own, False);
    x11_errors_dropped(own);
    XDestroyWindow(other, window);
    XSync(other, False);
    XMapWindow(own, window);
    XRaiseWindow(own, window);
    XFreeGC(own, XCreateGC(own, window, 0, nullptr));
    XSync(own, False);
    EXPECT_EQ(errors_seen, 0) << "request " << last_request_code;

    XMapWindow(other, window);
    XSync(other, False);
    EXPECT_EQ(errors_seen, 1) << "another connection's error was dropped";

    x11_errors_heeded(own);
    XMapWindow(own, window);
    XSync(own, False);
    EXPECT_EQ(errors_seen, 2) << "a heeded connection's error was dropped";
    EXPECT_EQ(last_error_code, BadWindow);
    XCloseDisplay(other);
    XCloseDisplay(own);
    XSetErrorHandler(before);
}

namespace {

// Windows of the X display named `name`, children of the root.
int windows_named(Display* display, const char* name) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    int found = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count; ++i) {
        char* title = nullptr;
        if (XFetchName(display, children[i], &title) && title) {
            found += std::string(title) == name;
            XFree(title);
        }
    }
    if (children) XFree(children);
    return found;
}

}  // namespace

// Windows kept on top are made on the X display only where SDL draws on it: with SDL's dummy driver and $DISPLAY
// naming a live server (as in the headless UI tests), none appears there, and the set still keeps what it was asked.
TEST(X11_Top_Windows, NoWindowAppearsWhereSdlDoesNotUseX11) {
    Xvfb_Server server(320, 240);
    ASSERT_TRUE(server.ok());
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    for (const char* driver : {"dummy", "x11"}) {
        SDL_SetHint(SDL_HINT_VIDEO_DRIVER, driver);
        ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO)) << driver << ": " << SDL_GetError();
        X11_Top_Windows* set = x11_top_windows_open();
        uint32_t solid = x11_top_windows_add(set, X11_Top_Window_Kind::Solid, 79, 144, 247, 0, "Quenlith top window test");
        uint32_t frame = x11_top_windows_add(set, X11_Top_Window_Kind::Frame, 79, 144, 247, 4, "Quenlith top window test");
        EXPECT_NE(solid, 0u) << driver;
        EXPECT_NE(frame, 0u) << driver;
        x11_top_windows_place(set, solid, Rect{10, 10, 50, 4});
        x11_top_windows_place(set, frame, Rect{10, 20, 50, 40});
        // A window off the screen is made without a round trip: the server may take our question first.
        const int made = std::string(driver) == "x11" ? 2 : 0;
        int shown = 0;
        wait_until([&] { return (shown = windows_named(display, "Quenlith top window test")) == made; }, 5000);
        x11_top_windows_close(set);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        EXPECT_EQ(shown, made) << "under SDL's " << driver << " driver";
    }
    SDL_ResetHint(SDL_HINT_VIDEO_DRIVER);
    SDL_Quit();
    XCloseDisplay(display);
}

namespace {

void xdotool(const std::string& arguments) { ASSERT_EQ(std::system(("xdotool " + arguments).c_str()), 0); }

// A window of another client that takes the keyboard focus.
struct Focused_Window {
    Display* display = XOpenDisplay(nullptr);
    Window window = 0;
    Focused_Window() {
        if (!display) return;
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 64, 64, 0, 0, 0);
        XMapWindow(display, window);
        XSync(display, False);
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        XSync(display, False);
    }
    ~Focused_Window() {
        if (display) XCloseDisplay(display);
    }
};

}  // namespace

// A private X server, a window of another client with the keyboard focus, and the watch (closed at the end unless a
// test did so).
struct Key_Watch : ::testing::Test {
    Xvfb_Server server{64, 64};
    Focused_Window other;
    X11_Key_Watch* watch = nullptr;

    void SetUp() override {
        ASSERT_TRUE(server.ok());
        ASSERT_NE(other.display, nullptr);
        watch = x11_key_watch_open();
        ASSERT_NE(watch, nullptr);
    }
    void TearDown() override { x11_key_watch_close(watch); }
    void reopen() {
        x11_key_watch_close(watch);
        watch = x11_key_watch_open();
        ASSERT_NE(watch, nullptr);
    }
};

TEST_F(Key_Watch, SeesEscapeInAnotherWindowHeldReleasedAndTappedBetweenChecks) {
    EXPECT_FALSE(x11_key_watch_escape_down(watch));

    xdotool("keydown Escape");
    EXPECT_TRUE(wait_until([&] { return x11_key_watch_escape_down(watch); }, 10000)) << "held Escape not seen";
    EXPECT_TRUE(x11_key_watch_escape_down(watch)) << "still held";
    xdotool("keyup Escape");
    EXPECT_TRUE(wait_until([&] { return !x11_key_watch_escape_down(watch); }, 10000)) << "release not seen";

    // Another key is not Escape.
    xdotool("key a");
    std::system("sleep 0.3");
    EXPECT_FALSE(x11_key_watch_escape_down(watch));

    // Pressed and released with no check in between: the next check sees it down once, the one after up.
    xdotool("key Escape");
    EXPECT_TRUE(wait_until([&] { return x11_key_watch_escape_down(watch); }, 10000)) << "a tap was missed";
    EXPECT_FALSE(x11_key_watch_escape_down(watch));
    x11_key_watch_close(watch);

    // Held while the watch opens: down from the first check.
    xdotool("keydown Escape");
    watch = x11_key_watch_open();
    ASSERT_NE(watch, nullptr);
    EXPECT_TRUE(x11_key_watch_escape_down(watch));
    xdotool("keyup Escape");
    EXPECT_TRUE(wait_until([&] { return !x11_key_watch_escape_down(watch); }, 10000));
    x11_key_watch_close(nullptr);
    EXPECT_FALSE(x11_key_watch_escape_down(nullptr));
}

// Presses taken as seen (a window of the program had the keyboard and took them): a tap made just before is not
// reported, even when the watch's thread had not taken its event yet; a key still held reads as held until it is
// released; a press after that is seen again.
TEST_F(Key_Watch, PressesTakenAsSeenAreNotReportedAgain) {
    EXPECT_FALSE(x11_key_watch_escape_down(watch));

    for (int i = 0; i < 5; i++) {
        xdotool("key Escape");
        x11_key_watch_take_presses(watch);
        EXPECT_FALSE(x11_key_watch_escape_down(watch)) << "tap " << i << " was reported after it was taken";
    }
    std::system("sleep 0.2");
    EXPECT_FALSE(x11_key_watch_escape_down(watch)) << "a taken tap came back later";

    xdotool("keydown Escape");
    x11_key_watch_take_presses(watch);
    EXPECT_TRUE(x11_key_watch_escape_down(watch)) << "a key still held reads as up";
    xdotool("keyup Escape");
    EXPECT_TRUE(wait_until([&] { return !x11_key_watch_escape_down(watch); }, 10000)) << "release not seen";

    xdotool("key Escape");
    EXPECT_TRUE(wait_until([&] { return x11_key_watch_escape_down(watch); }, 10000)) << "a later tap was missed";
    x11_key_watch_take_presses(nullptr);
}

// A catch-up counts every press the server took before it and marks none as seen: a tap the server took a moment
// ago, whose event the watch's thread has mostly not read yet, is reported by the next check at once, and once. The
// tap is made on a connection of the test's own (XTest), which returns once the server took it.
TEST_F(Key_Watch, ACatchUpCountsATapTheServerTookAndMarksItNotSeen) {
    KeyCode escape = XKeysymToKeycode(other.display, XK_Escape);
    for (int i = 0; i < 100; i++) {
        XTestFakeKeyEvent(other.display, escape, True, CurrentTime);
        XTestFakeKeyEvent(other.display, escape, False, CurrentTime);
        XSync(other.display, False);
        x11_key_watch_catch_up(watch);
        EXPECT_TRUE(x11_key_watch_escape_down(watch)) << "tap " << i << " was not counted";
        EXPECT_FALSE(x11_key_watch_escape_down(watch)) << "tap " << i << " was reported twice";
    }
    x11_key_watch_catch_up(nullptr);
}

// The presses before a click of the pointer are told from those after it, in the order the server took them, however
// late the caller comes to ask (the program acts on a click milliseconds after its release): a tap right after the
// click's release, or while its button is held, is not taken as seen and is reported once; a tap before the click is;
// the wheel's steps and the side buttons are no click; and where no click was heard every press until now counts as
// seen. All made through XTest on the test's own connection, as the mouse and the keyboard make them, and asked at
// once, the watch's thread mostly behind.
TEST_F(Key_Watch, PressesBeforeTheClickAreTakenAndThoseAfterItAreNot) {
    Display* display = other.display;
    KeyCode escape = XKeysymToKeycode(display, XK_Escape);
    auto tap = [&] {
        XTestFakeKeyEvent(display, escape, True, CurrentTime);
        XTestFakeKeyEvent(display, escape, False, CurrentTime);
    };
    auto press = [&](unsigned button) { XTestFakeButtonEvent(display, button, True, CurrentTime); };
    auto release = [&](unsigned button) { XTestFakeButtonEvent(display, button, False, CurrentTime); };
    struct Case {
        const char* name;
        std::function<void()> make;
        bool reported;  // the take leaves an Escape press to report
    };
    const Case cases[] = {
        {"a tap at once after the click's release", [&] { press(1); release(1); tap(); }, true},
        {"a tap while the click's button is held", [&] { press(1); tap(); release(1); }, true},
        {"a tap before the click", [&] { tap(); press(1); release(1); }, false},
        {"a tap before a click of the right button", [&] { tap(); press(3); release(3); }, false},
        {"taps before and after the click", [&] { tap(); press(1); release(1); tap(); }, true},
        {"a tap after the click, then wheel steps", [&] { press(1); release(1); tap(); press(5); release(5); }, true},
        {"a tap after the click, then a side button", [&] { press(1); release(1); tap(); press(8); release(8); }, true},
    };
    for (int round = 0; round < 20; round++)
        for (const Case& c : cases) {
            c.make();
            XSync(display, False);
            x11_key_watch_take_presses_before_click(watch);
            EXPECT_EQ(x11_key_watch_escape_down(watch), c.reported) << c.name << ", round " << round + 1;
            EXPECT_FALSE(x11_key_watch_escape_down(watch)) << c.name << ": reported twice, round " << round + 1;
            x11_key_watch_take_presses(watch);
        }

    // No click heard since the watch opened: whatever was pressed until now is taken.
    reopen();
    tap();
    XSync(display, False);
    x11_key_watch_take_presses_before_click(watch);
    EXPECT_FALSE(x11_key_watch_escape_down(watch)) << "a tap with no click heard was reported";
    x11_key_watch_take_presses_before_click(nullptr);
}

// A mark holds what the watch heard until it was made; taking what it holds leaves a tap made after it for the next
// check, and reports a tap before it once. A key held at the mark reads as held. Without a watch nothing is reported.
TEST_F(Key_Watch, AMarkTakesWhatWasHeardUntilItAndLeavesTheRest) {
    EXPECT_FALSE(x11_key_watch_mark(watch).pressed);
    xdotool("key Escape");
    x11_key_watch_catch_up(watch);
    X11_Key_Mark mark = x11_key_watch_mark(watch);
    EXPECT_TRUE(mark.pressed);
    xdotool("key Escape");
    x11_key_watch_catch_up(watch);
    EXPECT_TRUE(x11_key_watch_escape_down_at(watch, mark)) << "the tap before the mark was not reported";
    EXPECT_TRUE(x11_key_watch_escape_down(watch)) << "the tap after the mark was taken with it";
    EXPECT_FALSE(x11_key_watch_escape_down(watch));
    EXPECT_FALSE(x11_key_watch_escape_down_at(watch, x11_key_watch_mark(watch)));

    xdotool("keydown Escape");
    x11_key_watch_catch_up(watch);
    mark = x11_key_watch_mark(watch);
    EXPECT_TRUE(mark.down);
    EXPECT_TRUE(x11_key_watch_escape_down_at(watch, mark));
    EXPECT_TRUE(x11_key_watch_escape_down_at(watch, x11_key_watch_mark(watch))) << "a key held reads as up";
    xdotool("keyup Escape");
    x11_key_watch_catch_up(watch);
    EXPECT_FALSE(x11_key_watch_escape_down_at(watch, x11_key_watch_mark(watch)));
    EXPECT_FALSE(x11_key_watch_escape_down_at(nullptr, x11_key_watch_mark(nullptr)));
}

// Where SDL would not take the display's OpenGL driver, nothing is loaded ahead.
TEST(X11_Gl_Preload, NothingStartsWhereSdlWouldNotUseTheDisplaysOpenGlDriver) {
    Xvfb_Server server(64, 64);
    ASSERT_TRUE(server.ok());
    struct Case {
        const char* name;
        const char* value;
    };
    const Case cases[] = {
        {"DISPLAY", nullptr},
        {"WAYLAND_DISPLAY", "wayland-0"},
        {"SDL_VIDEO_DRIVER", "dummy"},
        {"SDL_RENDER_DRIVER", "software"},
    };
    Scoped_Env no_wayland("WAYLAND_DISPLAY", nullptr);
    Scoped_Env no_video("SDL_VIDEO_DRIVER", nullptr);
    Scoped_Env no_renderer("SDL_RENDER_DRIVER", nullptr);
    for (const Case& c : cases) {
        Scoped_Env env(c.name, c.value);
        X11_Gl_Preload* preload = x11_gl_preload_start();
        EXPECT_EQ(preload, nullptr) << c.name << "=" << (c.value ? c.value : "(unset)");
        x11_gl_preload_free(preload);
    }
}

// The main window's OpenGL renderer is made while the preload may still run, and draws; finishing the preload
// (twice) leaves the window drawing, and once SDL is gone no thread of either is left.
TEST(X11_Gl_Preload, AWindowMadeMeanwhileDrawsAndNothingIsLeftRunning) {
    Xvfb_Server server(320, 240);
    ASSERT_TRUE(server.ok());
    Scoped_Env no_wayland("WAYLAND_DISPLAY", nullptr);
    Scoped_Env video("SDL_VIDEO_DRIVER", "x11");
    Scoped_Env no_renderer("SDL_RENDER_DRIVER", nullptr);
    int threads_before = thread_count();
    X11_Gl_Preload* preload = x11_gl_preload_start();
    ASSERT_NE(preload, nullptr);
    ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    ASSERT_TRUE(SDL_CreateWindowAndRenderer("preload", 160, 120, 0, &window, &renderer)) << SDL_GetError();
    // An SDL built without GLX draws through OpenGL ES over EGL, with the same Mesa driver.
    const std::string name = SDL_GetRendererName(renderer);
    EXPECT_TRUE(name == "opengl" || name == "opengles2") << name;
    auto draw = [&](uint8_t red) {
        SDL_SetRenderDrawColor(renderer, red, 40, 60, 255);
        SDL_RenderClear(renderer);
        SDL_Surface* pixels = SDL_RenderReadPixels(renderer, nullptr);
        uint8_t r = 0, g = 0, b = 0, a = 0;
        bool read = pixels && SDL_ReadSurfacePixel(pixels, 10, 10, &r, &g, &b, &a);
        SDL_DestroySurface(pixels);
        SDL_RenderPresent(renderer);
        return read ? int(r) : -1;
    };
    EXPECT_EQ(draw(200), 200);
    x11_gl_preload_finish(preload);
    x11_gl_preload_finish(preload);
    EXPECT_EQ(draw(90), 90) << "the renderer keeps its driver";
    x11_gl_preload_free(preload);
    SDL_DestroyRenderer(renderer);
    SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    SDL_Quit();
    EXPECT_TRUE(wait_until([&] { return thread_count() == threads_before; }, 5000))
        << thread_count() << " threads, " << threads_before << " before";
}
