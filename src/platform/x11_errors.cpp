// The X error filter.
//
// Xlib hands every protocol error to one process-wide handler, whose default prints the error and ends the process.
// The filter drops these errors and hands every other one to the handler that was in place before it:
// - BadWindow for X_SendEvent: SDL's wake-up event sent to a window the UI thread destroyed meanwhile.
// - Every error on a connection noted by x11_errors_dropped: one of the platform's own, whose windows alone it names.
// - Every error drawn by a request made on a connection while an error trap on it is open (its serial is the trap's
//   first or later): a reading of another client's window, which may be gone.
//
// Threads: Xlib calls the filter on whichever thread draws an error; the list of noted connections is atomic.
// Before the private header: the Xlib it brings defines macros such as None that clash with names in ours.
#include "platform/x11_window.h"

#include <atomic>
#include <iterator>

#include "platform/x11_errors.h"

#include <X11/Xproto.h>

namespace {

XErrorHandler handler_before_filter = nullptr;  // set once, on the UI thread, before any error can reach it

std::atomic<Display*> dropped_displays[8] = {};

// The open error traps: a slot is taken by writing its display last, after its first serial and error count.
struct Trap_Slot {
    std::atomic<Display*> display{nullptr};
    std::atomic<unsigned long> first{0};  // the serial of the first request the trap covers
    std::atomic<int> errors{0};
};
Trap_Slot trap_slots[4];

// The innermost open trap that covers the request (the one opened last before it) counts the error.
bool trapped(Display* display, unsigned long serial) {
    Trap_Slot* covering = nullptr;
    for (Trap_Slot& slot : trap_slots) {
        unsigned long first = slot.first.load(std::memory_order_relaxed);
        if (slot.display.load(std::memory_order_acquire) == display && serial >= first &&
            (!covering || first >= covering->first.load(std::memory_order_relaxed)))
            covering = &slot;
    }
    if (!covering) return false;
    covering->errors.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool errors_dropped_on(Display* display) {
    for (const std::atomic<Display*>& dropped : dropped_displays)
        if (dropped.load(std::memory_order_acquire) == display) return true;
    return false;
}

int filter_x_error(Display* display, XErrorEvent* event) {
    if (display && errors_dropped_on(display)) return 0;
    if (display && trapped(display, event->serial)) return 0;
    if (event->error_code == BadWindow && event->request_code == X_SendEvent) return 0;
    return handler_before_filter ? handler_before_filter(display, event) : 0;
}

}  // namespace

void x11_tolerate_stale_wakeups() {
    XErrorHandler current = XSetErrorHandler(filter_x_error);
    if (current != filter_x_error) handler_before_filter = current;
    x11_sdl_events_hooked();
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

X11_Error_Trap x11_error_trap_begin(Display* display) {
    x11_tolerate_stale_wakeups();
    X11_Error_Trap trap;
    trap.display = display;
    for (int i = 0; i < int(std::size(trap_slots)); ++i) {
        Trap_Slot& slot = trap_slots[i];
        if (slot.display.load(std::memory_order_acquire) != nullptr) continue;
        slot.first.store(NextRequest(display), std::memory_order_relaxed);
        slot.errors.store(0, std::memory_order_relaxed);
        slot.display.store(display, std::memory_order_release);
        trap.slot = i;
        break;
    }
    return trap;
}

bool x11_error_trap_end(X11_Error_Trap& trap) {
    if (!trap.display) return false;
    XSync(trap.display, False);
    bool failed = false;
    if (trap.slot >= 0) {
        Trap_Slot& slot = trap_slots[trap.slot];
        failed = slot.errors.load(std::memory_order_relaxed) > 0;
        slot.display.store(nullptr, std::memory_order_release);
    }
    trap = X11_Error_Trap{};
    return failed;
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
