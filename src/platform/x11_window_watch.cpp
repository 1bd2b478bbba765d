// The X error filter and the window watch.
//
// Xlib hands every protocol error to one process-wide handler, whose default prints the error and ends the process.
// The filter drops these errors and hands every other one to the handler that was in place before it:
// - BadWindow for X_SendEvent: SDL's wake-up event sent to a window the UI thread destroyed meanwhile.
// - BadWindow and BadDrawable naming the watched window, on any connection: another client destroyed it, and every
//   request on it, SDL's or ours, is answered that way from then on. Window numbers are the server's, so the error
//   names the same window whichever connection drew it.
// - BadGC on the connection that drew the first of those, once the window is gone: a graphics context that SDL made
//   for drawing into the gone window was never made, and its use and release draw BadGC. Those requests come after
//   its making, so the window is known gone by then.
// - BadMatch for X_SetInputFocus while a window is watched: SDL gives the keyboard to a window it shows (where no
//   window manager does), and another client may have unmapped it just before; the watch then asks the server.
// - Every error on a connection noted by x11_errors_dropped: one of the platform's own, whose windows alone it names.
//
// The watched window is one that the program made itself and handed to SDL as an outside window, so the watch starts
// before anyone, SDL included, can make a request on it, and SDL never waits for its MapNotify or UnmapNotify (which
// a gone window never sends).
//
// Threads: everything runs on the UI thread, the one that pumps SDL's events, except that Xlib calls the filter on
// whichever thread draws an error; the state the filter reads is atomic, and the connections of other threads never
// name the watched window.
// Before the watch's header: the Xlib it brings defines macros such as None that clash with names in ours.
#include "platform/x11_window.h"

#include <atomic>

#include "platform/x11_window_watch.h"

#include <X11/Xproto.h>

#include "platform/x11_handles.h"

namespace {

XErrorHandler handler_before_filter = nullptr;  // set once, on the UI thread, before any error can reach it

std::atomic<Window> watched_window{0};
std::atomic<bool> watched_destroyed{false};
std::atomic<Display*> gone_display{nullptr};  // the connection that drew the first error naming the gone window
std::atomic<bool> unmap_seen{false};          // an UnmapNotify (or a refused focus) since the last check
bool watched_unmapped = false;                // confirmed by the server; UI thread
SDL_X11EventHook next_hook = nullptr;         // the owner's, for the events the watch passes; UI thread
void* next_hook_data = nullptr;

std::atomic<Display*> dropped_displays[4] = {};

bool errors_dropped_on(Display* display) {
    for (const std::atomic<Display*>& dropped : dropped_displays)
        if (dropped.load(std::memory_order_acquire) == display) return true;
    return false;
}

bool names_watched_window(const XErrorEvent* event) {
    Window window = watched_window.load(std::memory_order_acquire);
    return (event->error_code == BadWindow || event->error_code == BadDrawable) && window != 0 &&
           event->resourceid == window;
}

int filter_x_error(Display* display, XErrorEvent* event) {
    if (display && errors_dropped_on(display)) return 0;
    if (event->error_code == BadWindow && event->request_code == X_SendEvent) return 0;
    if (names_watched_window(event)) {
        Display* none = nullptr;
        gone_display.compare_exchange_strong(none, display, std::memory_order_acq_rel);
        watched_destroyed.store(true, std::memory_order_release);
        return 0;
    }
    if (event->error_code == BadGC && watched_destroyed.load(std::memory_order_acquire) &&
        display == gone_display.load(std::memory_order_acquire))
        return 0;
    if (event->error_code == BadMatch && event->request_code == X_SetInputFocus &&
        watched_window.load(std::memory_order_acquire) != 0) {
        unmap_seen.store(true, std::memory_order_release);
        return 0;
    }
    return handler_before_filter ? handler_before_filter(display, event) : 0;
}

// SDL's own events of the watched window pass through here first. SDL passes a DestroyNotify on without acting on
// it: this is where the watch hears of it. Everything that follows for the gone window (the deletion of each of its
// properties) is kept from SDL, which would take the deleted window state for a window shown again. XInput events
// carry no window at this place and pass. What passes goes on to the owner's hook.
bool see_watched_window(void*, XEvent* event) {
    Window window = watched_window.load(std::memory_order_acquire);
    if (event->type != GenericEvent && window != 0 && event->xany.window == window) {
        if (event->type == DestroyNotify && event->xdestroywindow.window == window)
            watched_destroyed.store(true, std::memory_order_release);
        if (event->type == UnmapNotify && event->xunmap.window == window)
            unmap_seen.store(true, std::memory_order_release);
        if (watched_destroyed.load(std::memory_order_acquire)) return false;
    }
    return next_hook ? next_hook(next_hook_data, event) : true;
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

void x11_window_watch_start(Window window, SDL_X11EventHook hook, void* hook_data) {
    x11_window_watch_end();
    next_hook = hook;
    next_hook_data = hook_data;
    x11_tolerate_stale_wakeups();
    watched_destroyed.store(false, std::memory_order_release);
    gone_display.store(nullptr, std::memory_order_release);
    unmap_seen.store(false, std::memory_order_release);
    watched_unmapped = false;
    watched_window.store(window, std::memory_order_release);
    SDL_SetX11EventHook(see_watched_window, nullptr);
}

X11_Window_Loss x11_window_watch_loss(Display* display) {
    Window window = watched_window.load(std::memory_order_acquire);
    if (!window) return X11_Window_Loss::Present;
    if (watched_destroyed.load(std::memory_order_acquire)) return X11_Window_Loss::Destroyed;
    if (watched_unmapped) return X11_Window_Loss::Unmapped;
    if (!display || !unmap_seen.exchange(false, std::memory_order_acq_rel)) return X11_Window_Loss::Present;
    // An error here is the window's destroy: the filter drops it and notes it.
    XWindowAttributes attributes{};
    Status known = XGetWindowAttributes(display, window, &attributes);
    if (!known || watched_destroyed.load(std::memory_order_acquire)) return X11_Window_Loss::Destroyed;
    watched_unmapped = attributes.map_state == IsUnmapped;
    return watched_unmapped ? X11_Window_Loss::Unmapped : X11_Window_Loss::Present;
}

void x11_window_watch_end() {
    if (watched_window.load(std::memory_order_acquire) == 0) return;
    SDL_SetX11EventHook(nullptr, nullptr);
    next_hook = nullptr;
    next_hook_data = nullptr;
    watched_window.store(0, std::memory_order_release);
    watched_destroyed.store(false, std::memory_order_release);
    gone_display.store(nullptr, std::memory_order_release);
    unmap_seen.store(false, std::memory_order_release);
    watched_unmapped = false;
}

SDL_Window* x11_wrap_watched_window(Window window) {
    SDL_PropertiesID properties = SDL_CreateProperties();
    if (!properties) return nullptr;
    SDL_SetNumberProperty(properties, SDL_PROP_WINDOW_CREATE_X11_WINDOW_NUMBER, Sint64(window));
    SDL_SetBooleanProperty(properties, SDL_PROP_WINDOW_CREATE_EXTERNAL_GRAPHICS_CONTEXT_BOOLEAN, true);
    SDL_Window* wrapped = SDL_CreateWindowWithProperties(properties);
    SDL_DestroyProperties(properties);
    return wrapped;
}

void x11_watched_window_release(SDL_Window* wrapped, Display* own, Window window) {
    Display* sdl = x11_handles(wrapped).display;
    if (wrapped) SDL_DestroyWindow(wrapped);
    XDestroyWindow(own, window);
    XSync(own, False);
    if (sdl) XSync(sdl, False);
    SDL_PumpEvents();
    x11_window_watch_end();
}
