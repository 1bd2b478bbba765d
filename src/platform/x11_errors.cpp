// The X error filter.
//
// Xlib hands every protocol error to one process-wide handler, whose default prints the error and ends the process.
// The filter drops these errors and hands every other one to the handler that was in place before it:
// - BadWindow for X_SendEvent: SDL's wake-up event sent to a window the UI thread destroyed meanwhile.
// - Every error on a connection noted by x11_errors_dropped: one of the platform's own, whose windows alone it names.
//
// Threads: Xlib calls the filter on whichever thread draws an error; the list of noted connections is atomic.
// Before the private header: the Xlib it brings defines macros such as None that clash with names in ours.
#include "platform/x11_window.h"

#include <atomic>

#include "platform/x11_errors.h"

#include <X11/Xproto.h>

namespace {

XErrorHandler handler_before_filter = nullptr;  // set once, on the UI thread, before any error can reach it

std::atomic<Display*> dropped_displays[4] = {};

bool errors_dropped_on(Display* display) {
    for (const std::atomic<Display*>& dropped : dropped_displays)
        if (dropped.load(std::memory_order_acquire) == display) return true;
    return false;
}

int filter_x_error(Display* display, XErrorEvent* event) {
    if (display && errors_dropped_on(display)) return 0;
    if (event->error_code == BadWindow && event->request_code == X_SendEvent) return 0;
    return handler_before_filter ? handler_before_filter(display, event) : 0;
}

}  // namespace

void x11_tolerate_stale_wakeups() {
    XErrorHandler current = XSetErrorHandler(filter_x_error);
    if (current != filter_x_error) handler_before_filter = current;
}

void x11_errors_dropped(Display* display) {
    x11_tolerate_stale_wakeups();
    for (std::atomic<Display*>& dropped : dropped_displays) {
        Display* empty = nullptr;
        if (dropped.compare_exchange_strong(empty, display, std::memory_order_acq_rel)) return;
    }
}

void x11_errors_heeded(Display* display) {
    for (std::atomic<Display*>& dropped : dropped_displays) {
        Display* expected = display;
        dropped.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    }
}

unsigned long x11_visual_pixel(const Visual* visual, unsigned char red, unsigned char green, unsigned char blue) {
    auto channel = [](unsigned long mask, unsigned char value) {
        if (mask == 0) return 0UL;
        int shift = 0;
        while (((mask >> shift) & 1) == 0) shift++;
        unsigned long top = mask >> shift;
        return ((static_cast<unsigned long>(value) * top + 127) / 255) << shift;
    };
    return channel(visual->red_mask, red) | channel(visual->green_mask, green) | channel(visual->blue_mask, blue);
}
