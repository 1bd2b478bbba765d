// The X error handler that lets SDL's wake-up events to windows already destroyed pass: that one error is
// dropped, every other error still reaches the handler that was in place; a watched window destroyed by another
// client, even before its number is known, is seen gone, only the errors naming it are dropped, and SDL never
// waits for ever on it; one unmapped by another client is seen lost. The Escape watch sees the key while a
// window of another client has the keyboard: held, released, tapped between two checks, and already held when
// the watch opens. Keys are typed through XTest (xdotool), as a user's keyboard would. The OpenGL driver's
// preload starts only where SDL would use that driver, and leaves a window made meanwhile drawing.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <cstdlib>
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

#include "platform/x11_window_watch.h"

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

namespace {

// A window as the region selection makes it: by a connection of its own, watched from its first moment, handed to
// SDL as an outside window.
struct Watched_Window {
    Display* own = XOpenDisplay(nullptr);
    Window id = 0;
    SDL_Window* window = nullptr;
    Display* sdl = nullptr;  // SDL's connection

    // Made and watched; handed to SDL only when `wrap`.
    explicit Watched_Window(bool wrap = true) {
        if (!own) return;
        id = XCreateSimpleWindow(own, DefaultRootWindow(own), 0, 0, 64, 64, 0, 0, 0);
        x11_window_watch_start(id);
        XSync(own, False);
        if (wrap) this->wrap();
    }
    void wrap() {
        window = x11_wrap_watched_window(id);
        sdl = static_cast<Display*>(SDL_GetPointerProperty(SDL_GetWindowProperties(window),
                                                           SDL_PROP_WINDOW_X11_DISPLAY_POINTER, nullptr));
    }
    // As the selection lets go of it.
    void close() {
        if (!own) return;
        x11_watched_window_release(window, own, id);
        window = nullptr;
        XCloseDisplay(own);
        own = nullptr;
    }
    ~Watched_Window() { close(); }
};

// Destroys or unmaps a window through a connection of its own, as another program would.
void from_outside(Window id, bool destroy, bool map_again = false) {
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    if (destroy) XDestroyWindow(other, id);
    else XUnmapWindow(other, id);
    if (map_again) XMapWindow(other, id);
    XSync(other, False);
    XCloseDisplay(other);
}

X11_Window_Loss loss_after_pumping(Display* display) {
    SDL_PumpEvents();
    return x11_window_watch_loss(display);
}

struct Watch_Test : ::testing::Test {
    Xvfb_Server server{320, 240};
    Scoped_Env no_wayland{"WAYLAND_DISPLAY", nullptr};
    Scoped_Env video{"SDL_VIDEO_DRIVER", "x11"};
    XErrorHandler before = nullptr;

    void SetUp() override {
        ASSERT_TRUE(server.ok());
        ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
        before = XSetErrorHandler(count_x_error);
        errors_seen = 0;
    }
    void TearDown() override {
        x11_window_watch_end();
        XSetErrorHandler(before);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        SDL_Quit();
    }
};

}  // namespace

// The watched window destroyed by another client while SDL shows it: the watch hears of it while SDL's events are
// pumped, and no request on the gone window, SDL's or ours, reaches the handler in place, nor does the BadGC of the
// picture SDL could not make for it; an error naming another window still does, and so does one naming the
// watched window once the watch has ended.
TEST_F(Watch_Test, AWindowDestroyedByAnotherClientIsSeenAndOnlyItsErrorsAreDropped) {
    Watched_Window watched;
    ASSERT_NE(watched.window, nullptr) << SDL_GetError();
    SDL_ShowWindow(watched.window);
    EXPECT_EQ(loss_after_pumping(watched.sdl), X11_Window_Loss::Present) << "a window still there";

    from_outside(watched.id, true);
    EXPECT_TRUE(wait_until([&] { return loss_after_pumping(watched.sdl) == X11_Window_Loss::Destroyed; }, 10000))
        << "the destroy was not seen";
    XMapWindow(watched.sdl, watched.id);
    GC gc = XCreateGC(watched.sdl, watched.id, 0, nullptr);
    XFreeGC(watched.sdl, gc);
    XSync(watched.sdl, False);
    EXPECT_EQ(errors_seen, 0) << "request " << last_request_code;

    Window unwatched = XCreateSimpleWindow(watched.sdl, DefaultRootWindow(watched.sdl), 0, 0, 8, 8, 0, 0, 0);
    XDestroyWindow(watched.sdl, unwatched);
    XMapWindow(watched.sdl, unwatched);
    XSync(watched.sdl, False);
    EXPECT_EQ(errors_seen, 1) << "an error on another window was dropped";
    EXPECT_EQ(last_request_code, X_MapWindow);

    Display* sdl = watched.sdl;
    {
        Time_Limit limit(20000, "letting go of a window another client destroyed");
        SDL_HideWindow(watched.window);
        watched.close();
    }
    EXPECT_EQ(errors_seen, 1) << "request " << last_request_code;
    EXPECT_EQ(x11_window_watch_loss(sdl), X11_Window_Loss::Present) << "nothing is watched";
    XMapWindow(sdl, watched.id);
    XSync(sdl, False);
    EXPECT_EQ(errors_seen, 2) << "an error on the window after the watch was dropped";
}

// The window destroyed before SDL was told of it (another client may do that the moment it exists): SDL reads a
// gone window, which draws only errors the watch drops, the watch says it is destroyed, and showing, hiding and
// letting go of it return.
TEST_F(Watch_Test, AWindowGoneBeforeSdlReadsItIsSeenDestroyedAndNothingWaitsOnIt) {
    Watched_Window watched(false);
    ASSERT_NE(watched.own, nullptr);
    from_outside(watched.id, true);
    watched.wrap();
    ASSERT_NE(watched.window, nullptr) << SDL_GetError();
    EXPECT_EQ(loss_after_pumping(watched.sdl), X11_Window_Loss::Destroyed);
    {
        Time_Limit limit(20000, "showing, hiding and letting go of a window another client destroyed");
        SDL_ShowWindow(watched.window);
        SDL_PumpEvents();
        SDL_HideWindow(watched.window);
        SDL_PumpEvents();
        watched.close();
    }
    EXPECT_EQ(errors_seen, 0) << "request " << last_request_code;
}

// Another client unmaps the watched window: lost, once SDL's events were pumped. Unmapped and mapped again before
// the check (as a window manager that reparents a shown window does), it is not. A keyboard focus given to the
// window just after another client unmapped it is refused with an error that is no fault of the program's.
TEST_F(Watch_Test, AWindowUnmappedByAnotherClientIsLostUnlessItIsMappedAgain) {
    Watched_Window watched;
    ASSERT_NE(watched.window, nullptr) << SDL_GetError();
    SDL_ShowWindow(watched.window);
    ASSERT_TRUE(wait_until([&] {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(watched.sdl, watched.id, &attributes) && attributes.map_state == IsViewable;
    }, 10000));

    from_outside(watched.id, false, true);
    XSync(watched.sdl, False);
    EXPECT_EQ(loss_after_pumping(watched.sdl), X11_Window_Loss::Present) << "mapped again at once";

    from_outside(watched.id, false);
    XSetInputFocus(watched.sdl, watched.id, RevertToNone, CurrentTime);
    XSync(watched.sdl, False);
    EXPECT_EQ(errors_seen, 0) << "request " << last_request_code;
    EXPECT_TRUE(wait_until([&] { return loss_after_pumping(watched.sdl) == X11_Window_Loss::Unmapped; }, 10000))
        << "the unmap was not seen";
    {
        Time_Limit limit(20000, "letting go of a window another client unmapped");
        watched.close();
    }
    EXPECT_EQ(errors_seen, 0) << "request " << last_request_code;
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

TEST(X11_Key_Watch, SeesEscapeInAnotherWindowHeldReleasedAndTappedBetweenChecks) {
    Xvfb_Server server(64, 64);
    ASSERT_TRUE(server.ok());
    Focused_Window other;
    ASSERT_NE(other.display, nullptr);
    X11_Key_Watch* watch = x11_key_watch_open();
    ASSERT_NE(watch, nullptr);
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
    x11_key_watch_close(watch);
    x11_key_watch_close(nullptr);
    EXPECT_FALSE(x11_key_watch_escape_down(nullptr));
}

// Presses taken as seen (a window of the program had the keyboard and took them): a tap made just before is not
// reported, even when the watch's thread had not taken its event yet; a key still held reads as held until it is
// released; a press after that is seen again.
TEST(X11_Key_Watch, PressesTakenAsSeenAreNotReportedAgain) {
    Xvfb_Server server(64, 64);
    ASSERT_TRUE(server.ok());
    Focused_Window other;
    ASSERT_NE(other.display, nullptr);
    X11_Key_Watch* watch = x11_key_watch_open();
    ASSERT_NE(watch, nullptr);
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
    x11_key_watch_close(watch);
    x11_key_watch_take_presses(nullptr);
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
