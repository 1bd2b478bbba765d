// The X error handler that lets SDL's wake-up events to windows already destroyed pass: that one error is
// dropped, every other error still reaches the handler that was in place.
#include <gtest/gtest.h>

#include "../support/xvfb.h"
#include "platform/x11_window.h"

// Last: Xlib defines macros such as None that clash with our names.
#include <X11/Xlib.h>
#include <X11/Xproto.h>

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
