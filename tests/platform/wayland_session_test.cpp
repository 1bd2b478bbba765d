// Screen capture and region selection in a Wayland session, as a client of Xwayland under a private headless weston.
// Xwayland runs rootless there and refuses every read of the root window: each capture, on either path, ends with
// the error that names the session as the cause, and so does a region selection, at once, with nothing of it left on
// the screen or holding the keyboard or the pointer. The selection is driven without input (XTest input ends
// Xwayland 22.1.9 under a headless weston): it fails at its first capture of the screen.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>
#include <memory>
#include <string>

#include "../support/time_limit.h"
#include "../support/weston_xwayland.h"
#include "platform/screen_capture.h"
#include "platform/x11_window.h"

// Last: Xlib defines macros such as None that clash with our names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace {

constexpr const char* wayland_message = "Screen capture needs an X11 session; this desktop runs on Wayland";
constexpr const char* selection_title = "Select a text region";

// The first error an X request drew on the test's own connection, as Xlib reports it.
int last_error_code = 0;
int record_error(Display*, XErrorEvent* event) {
    last_error_code = event->error_code;
    return 0;
}

// Whether `window` or a window below it is titled `title`.
bool titled_window_below(Display* display, Window window, const char* title) {
    char* name = nullptr;
    bool found = XFetchName(display, window, &name) && name && std::string(name) == title;
    if (name) XFree(name);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!found && XQueryTree(display, window, &root, &parent, &children, &count))
        for (unsigned i = 0; i < count && !found; ++i) found = titled_window_below(display, children[i], title);
    if (children) XFree(children);
    return found;
}

struct Wayland_Session : ::testing::Test {
    std::unique_ptr<Weston_Xwayland> session;

    void SetUp() override {
        if (!Weston_Xwayland::installed()) GTEST_SKIP() << "weston or Xwayland is not installed";
        session = std::make_unique<Weston_Xwayland>(800, 600);
        ASSERT_TRUE(session->ok()) << session->log();
    }
};

}  // namespace

// What the tests stand on: the display is Xwayland's, which keeps no picture of the screen. It gives an X11 program
// the pixels of its own window, refuses a plain read of the root window with BadMatch, and answers a read of the
// root through MIT-SHM with black, also where that window shows (a capture would take it for the screen).
TEST_F(Wayland_Session, XwaylandKeepsNoPictureOfTheScreen) {
    Time_Limit limit(20000, "the reads of the screen under Xwayland");
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    Window root = DefaultRootWindow(display);
    Window window = XCreateSimpleWindow(display, root, 100, 100, 200, 150, 0, 0, 0xff0000);
    XSelectInput(display, window, ExposureMask);
    XMapWindow(display, window);
    XEvent event;
    XWindowEvent(display, window, ExposureMask, &event);
    XErrorHandler previous = XSetErrorHandler(record_error);

    XImage* own = XGetImage(display, window, 20, 20, 1, 1, AllPlanes, ZPixmap);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(XGetPixel(own, 0, 0) & 0xffffff, 0xff0000u) << "the window's own pixels";
    XDestroyImage(own);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display, window, root, 20, 20, &x, &y, &child);

    last_error_code = 0;
    XImage* plain = XGetImage(display, root, x, y, 16, 16, AllPlanes, ZPixmap);
    XSync(display, False);
    EXPECT_EQ(plain, nullptr);
    EXPECT_EQ(last_error_code, BadMatch);
    if (plain) XDestroyImage(plain);

    int screen = DefaultScreen(display);
    XShmSegmentInfo shm{};
    XImage* shared = XShmCreateImage(display, DefaultVisual(display, screen), unsigned(DefaultDepth(display, screen)),
                                     ZPixmap, nullptr, &shm, 16, 16);
    ASSERT_NE(shared, nullptr);
    size_t bytes = size_t(shared->bytes_per_line) * 16;
    shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    ASSERT_GE(shm.shmid, 0);
    shm.shmaddr = shared->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    shmctl(shm.shmid, IPC_RMID, nullptr);
    std::memset(shared->data, 0xab, bytes);  // what the server does not overwrite stays
    ASSERT_TRUE(XShmAttach(display, &shm));
    last_error_code = 0;
    EXPECT_TRUE(XShmGetImage(display, root, shared, x, y, AllPlanes));
    XSync(display, False);
    EXPECT_EQ(last_error_code, 0);
    size_t black = 0;
    for (size_t i = 0; i < bytes; ++i) black += shared->data[i] == 0;
    EXPECT_EQ(black, bytes) << "the read through MIT-SHM came back other than black";
    XShmDetach(display, &shm);
    XSync(display, False);
    shared->data = nullptr;
    XDestroyImage(shared);
    shmdt(shm.shmaddr);

    XSetErrorHandler(previous);
    XDestroyWindow(display, window);
    XCloseDisplay(display);
}

TEST_F(Wayland_Session, EveryCaptureEndsWithTheWaylandSessionError) {
    struct Case {
        const char* name;
        bool shared_memory;
        Rect region;
    };
    const Case cases[] = {
        {"the whole screen through shared memory", true, Rect{0, 0, 800, 600}},
        {"the whole screen read plainly", false, Rect{0, 0, 800, 600}},
        {"a small region through shared memory", true, Rect{100, 50, 64, 32}},
        {"a region partly off the screen read plainly", false, Rect{760, 580, 100, 100}},
    };
    Time_Limit limit(30000, "the captures under Xwayland");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        X11_Capture capture;
        capture.use_shared_memory = c.shared_memory;
        Screen_Capture table = x11_screen_capture(&capture);
        // A second capture on the same connection fails the same way: nothing is read, and so no black frame from
        // MIT-SHM passes for the screen.
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE("capture " + std::to_string(round));
            Capture_Frame frame;
            frame.pixels.assign(16, 7);
            frame.width = 2;
            Provider_Error error = table.capture(table.data, c.region, frame);
            EXPECT_EQ(error.kind, Provider_Error_Kind::Configuration);
            EXPECT_EQ(error.message, wayland_message);
            EXPECT_TRUE(frame.pixels.empty());
            EXPECT_EQ(frame.width, 0);
            EXPECT_EQ(frame.height, 0);
            EXPECT_EQ(capture.counter, 0u) << "no frame was handed out";
        }
        x11_capture_close(capture);
    }
    // The refusals it met went no further than the capture: the X server still runs, and so does the test.
    EXPECT_TRUE(session->running());
}

// The selection returns not accepted with the session's error before anything of it shows, each time it is asked,
// with and without the system-wide Escape watch the program hands it, called directly and through the table.
TEST_F(Wayland_Session, ASelectionEndsAtOnceWithTheWaylandSessionError) {
    SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
    ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
    X11_Key_Watch* watch = x11_key_watch_open();
    struct Case {
        const char* name;
        X11_Key_Watch* watch;
        bool through_table;
    };
    const Case cases[] = {
        {"without a watch", nullptr, false},
        {"with the watch", watch, false},
        {"through the table, with the watch", watch, true},
        {"once more without a watch", nullptr, false},
    };
    X11_Capture capture;
    Screen_Capture table = x11_screen_capture(&capture);
    Display* observer = XOpenDisplay(nullptr);
    ASSERT_NE(observer, nullptr);
    Window root = DefaultRootWindow(observer);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rect region{5, 5, 50, 50};
        Provider_Error failure;
        bool accepted = true;
        {
            Time_Limit limit(10000, std::string("a selection under Xwayland ") + c.name);
            accepted = c.through_table ? table.select_region(table.data, c.watch, region, &failure)
                                       : x11_select_region(capture, c.watch, region, &failure);
        }
        EXPECT_FALSE(accepted);
        EXPECT_EQ(region, Rect{});
        EXPECT_EQ(failure.kind, Provider_Error_Kind::Configuration);
        EXPECT_EQ(failure.message, wayland_message);

        // Nothing of the selection is left: no window of it, and another client may take the keyboard and the
        // pointer.
        EXPECT_FALSE(titled_window_below(observer, root, selection_title));
        EXPECT_EQ(XGrabKeyboard(observer, root, False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
        EXPECT_EQ(XGrabPointer(observer, root, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, 0, 0,
                               CurrentTime),
                  GrabSuccess);
        XUngrabPointer(observer, CurrentTime);
        XUngrabKeyboard(observer, CurrentTime);
        XSync(observer, False);
    }
    XCloseDisplay(observer);
    x11_key_watch_close(watch);
    x11_capture_close(capture);
    SDL_Quit();
    EXPECT_TRUE(session->running());
}
