// The X error filter, and the connections that survive the X server's end.
//
// Xlib hands every protocol error to one process-wide handler, whose default prints the error and ends the process.
// The filter drops these errors and hands every other one to the handler that was in place before it:
// - BadWindow for X_SendEvent: SDL's wake-up event sent to a window the UI thread destroyed meanwhile.
// - Every error on a connection noted by x11_errors_dropped: one of the platform's own, whose windows alone it names.
// - Every error drawn by a request made on a connection while an error trap on it is open (its serial is the trap's
//   first or later): a reading of another client's window, which may be gone.
// - Every error once the X server has ended: the end makes some up (libglvnd reports a GLXBadDrawable for a swap whose
//   drawable it could not look up on a broken connection, itself, without the server).
//
// Threads: Xlib calls the filter on whichever thread draws an error; the list of noted connections is atomic.
//
// The X server's end: Xlib hands a broken connection first to one process-wide handler (the I/O error handler), then
// to the connection's own exit handler, whose default ends the process with exit(). A connection marked to survive
// has an exit handler of ours that notes the loss and returns; its mark is an entry of the Display's own extension
// data, which XCloseDisplay frees with it, so that another connection opened later at the same address is never taken
// for marked. The process-wide handler ends the process itself, with _exit, for a connection without the mark: exit()
// would run the static destructors while other threads still use Xlib.
//
// Xlib never sends a broken connection's output buffer again, and each later request still goes into it: once it is
// full, Xlib has no room for a request and its caller faults. The same where the loss found the connection's socket
// lent to XCB (Mesa's presents go through XCB): Xlib marks the buffer's end at its start until it takes the socket
// back, which it never does on a broken connection. The exit handler, and after it every request that finds no room
// (the program's own _XGetRequest, which the desktop program exports so that Xlib's and its extensions' requests reach
// it), empty the buffer of a marked connection and give it back its end: nothing in it can reach a server any more.
//
// Mesa's software rasteriser (llvmpipe, where no GPU driver serves the display: virtual machines, Xvfb) reads the
// window's size from XGetGeometry's outputs without looking at its result; a call that fails (the server ended) leaves
// them as they were on Mesa's stack, and the present that follows drew a picture of that size past the end of its own
// (faulting in about one round in sixty of the whole-program tests, the server ended during the first frames). The
// program's own XGetGeometry, which the desktop program exports (src/main/CMakeLists.txt) so that Mesa's calls reach
// it, zeroes them when the call fails: Mesa then sees an empty window and draws nothing.
//
// Before the private header: the Xlib it brings defines macros such as None that clash with names in ours.
#include "platform/x11_window.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "platform/x11_errors.h"
#include "platform/x11_handles.h"

#include <X11/Xlibint.h>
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
    if (x11_display_lost() || (display && (display->flags & XlibDisplayIOError))) return 0;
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

// ---- The X server's end ----------------------------------------------------------------------------------------

namespace {

// Extension numbers that Xlib hands out (XAddExtension, XInitExtension) count up from 1: a negative one is no
// extension's.
constexpr int survivor_mark = -0x5155;

std::atomic<bool> connection_lost{false};
pid_t handling_process = 0;      // set once, on the main thread, before any connection opens
char loss_line[192] = {};        // the same

// The mark of a connection made to survive the X server's end; null for another.
XExtData* survivor_mark_of(Display* display) {
    XEDataObject object;
    object.display = display;
    return XFindOnExtensionList(XEHeadOfExtensionList(object), survivor_mark);
}

bool survives_loss(Display* display) { return survivor_mark_of(display) != nullptr; }

// What the emptied buffer's last request is taken for: none that a later one could be merged into.
const xReq no_request{};

// A marked broken connection's output buffer emptied, with its end where it belongs: its size noted with the mark, at
// least Xlib's smallest. Under the display's lock.
void empty_lost_buffer(Display* display, const XExtData& mark) {
    size_t size = size_t(reinterpret_cast<uintptr_t>(mark.private_data));
    display->bufptr = display->buffer;
    display->bufmax = display->buffer + (size > BUFSIZE ? size : BUFSIZE);
    display->last_req = const_cast<char*>(reinterpret_cast<const char*>(&no_request));
}

// The exit handler of a marked connection: returning keeps the process, and Xlib leaves the connection broken. Xlib
// holds the connection for this thread alone from now on (its user lock), so the buffer is this thread's.
void note_survived_loss(Display* display, void*) {
    if (const XExtData* mark = survivor_mark_of(display)) empty_lost_buffer(display, *mark);
    connection_lost.store(true, std::memory_order_release);
}

// The mark keeps the buffer's size in place of private data: nothing to free.
int keep_private_data(XExtData*) { return 0; }

// Xlib calls it on the thread that met the broken connection, before the connection's exit handler.
int handle_broken_connection(Display* display) {
    if (getpid() != handling_process) _exit(1);
    if (display && survives_loss(display)) return 0;
    ssize_t written = write(STDERR_FILENO, loss_line, std::strlen(loss_line));
    (void)written;  // nothing else can be told
    _exit(1);
}

}  // namespace

void x11_display_loss_handled() {
    if (handling_process != 0) return;
    handling_process = getpid();
    const char* name = std::getenv("DISPLAY");
    std::snprintf(loss_line, sizeof loss_line, "Quenlith lost its connection to the X display %s and closed.\n",
                  name && *name ? name : "(none)");
    XSetIOErrorHandler(handle_broken_connection);
}

bool x11_display_lost() { return connection_lost.load(std::memory_order_acquire); }

const char* x11_display_loss_line() { return loss_line; }

void x11_display_loss_survived(Display* display) {
    if (!display || survives_loss(display)) return;
    // Freed by Xlib with the Display, with free().
    auto* mark = static_cast<XExtData*>(std::calloc(1, sizeof(XExtData)));
    if (!mark) return;
    mark->number = survivor_mark;
    mark->free_private = keep_private_data;
    XEDataObject object;
    object.display = display;
    XLockDisplay(display);
    // The flush takes the socket back for Xlib where XCB held it, and the buffer shows its end; the lock keeps it so
    // (another thread's XCB request waits for it to lend the socket).
    XFlush(display);
    mark->private_data = reinterpret_cast<XPointer>(uintptr_t(display->bufmax - display->buffer));
    XAddToExtensionList(XEHeadOfExtensionList(object), mark);
    XUnlockDisplay(display);
    XSetIOErrorExitHandler(display, note_survived_loss, nullptr);
}

extern "C" Status XGetGeometry(Display* display, Drawable drawable, Window* root, int* x, int* y, unsigned* width,
                               unsigned* height, unsigned* border, unsigned* depth) {
    using Get_Geometry = Status (*)(Display*, Drawable, Window*, int*, int*, unsigned*, unsigned*, unsigned*,
                                    unsigned*);
    static const auto xlib = reinterpret_cast<Get_Geometry>(dlsym(RTLD_NEXT, "XGetGeometry"));
    Status got = xlib ? xlib(display, drawable, root, x, y, width, height, border, depth) : 0;
    if (!got) {
        *root = 0;
        *x = *y = 0;
        *width = *height = *border = *depth = 0;
    }
    return got;
}

extern "C" void* _XGetRequest(Display* display, CARD8 type, size_t length) {
    using Get_Request = void* (*)(Display*, CARD8, size_t);
    static const auto xlib = reinterpret_cast<Get_Request>(dlsym(RTLD_NEXT, "_XGetRequest"));
    if ((display->flags & XlibDisplayIOError) != 0 && display->bufptr + length > display->bufmax) {
        if (const XExtData* mark = survivor_mark_of(display)) empty_lost_buffer(display, *mark);
    }
    return xlib ? xlib(display, type, length) : nullptr;
}

void x11_display_hangup_noted(Display* display) {
    // Each XPending reads what the server sent; the one that finds no more meets the end of the connection.
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
    }
}

void x11_window_loss_survived(SDL_Window* window) {
    X11_Handles handles = x11_handles(window);
    if (handles.display) x11_display_loss_survived(handles.display);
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
