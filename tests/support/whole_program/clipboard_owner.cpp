/*
 * Takes the X CLIPBOARD selection with a window that is never mapped and serves the text from a
 * background thread. The constructor takes the selection first and starts the thread last; from
 * then on that thread alone uses the X connection, until the destructor has joined it. The test's
 * side and the thread talk through two atomics, the stop flag and the count of answered requests,
 * and paste() presses the keys and watches that count.
 */
#include "clipboard_owner.h"

#include <poll.h>

#include "wait_until.h"
#include "whole_program.h"

// After the project's headers: Xlib defines names such as None as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

Clipboard_Owner::Clipboard_Owner(std::string text) : text_(std::move(text)) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    display_ = display;
    window_ = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    XSetSelectionOwner(display, clipboard, window_, CurrentTime);
    // XSetSelectionOwner returns no useful result, so the owner is read back from the server.
    owned_ = XGetSelectionOwner(display, clipboard) == window_;
    XFlush(display);
    thread_ = std::thread([this] { serve(); });
}

Clipboard_Owner::~Clipboard_Owner() {
    stop_ = true;
    // The join comes before the connection is closed, because serve() uses it until it sees the
    // flag, which it checks at least every 50 ms while idle.
    if (thread_.joinable()) thread_.join();
    if (display_) {
        auto* display = static_cast<Display*>(display_);
        XDestroyWindow(display, window_);
        XCloseDisplay(display);
    }
}

void Clipboard_Owner::serve() {
    auto* display = static_cast<Display*>(display_);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom targets = XInternAtom(display, "TARGETS", False);
    while (!stop_) {
        // XNextEvent would block with nothing queued and the stop flag would go unseen, so the
        // thread sleeps in a poll with a time limit instead.
        if (XPending(display) == 0) {
            pollfd connection{ConnectionNumber(display), POLLIN, 0};
            poll(&connection, 1, 50);
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != SelectionRequest) continue;
        const XSelectionRequestEvent& request = event.xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = request.display;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        // By the ICCCM, an older client may name no property; the target's name then serves as
        // one.
        Atom property = request.property != None ? request.property : request.target;
        if (request.target == targets) {
            Atom offered[] = {targets, utf8, XA_STRING};
            XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(offered), 3);
            reply.property = property;
        } else if (request.target == utf8 || request.target == XA_STRING) {
            XChangeProperty(display, request.requestor, property, request.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
            reply.property = property;
            // Only requests for the text count. A TARGETS request merely asks for the formats, so
            // it does not end paste().
            answered_++;
        } else {
            // A reply whose property is None tells the requestor that the target is refused.
            reply.property = None;
        }
        XSendEvent(display, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        XFlush(display);
    }
}

bool Clipboard_Owner::paste(int timeout_ms) {
    return wait_until([&] {
        press_keys("ctrl+v");
        return wait_until([&] { return answered() >= 1; }, 3000);
    }, timeout_ms);
}
