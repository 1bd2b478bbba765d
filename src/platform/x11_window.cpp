// X11 window helpers: part of a window shown without a swap, the keyboard watch, the OpenGL driver's preload and the
// filter of SDL's stale wake-ups. Hiding and showing a window again is in x11_window_place.cpp, the windows above all
// others in x11_top_windows.cpp.
#include "platform/x11_window.h"

#include <SDL3/SDL.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "domain/base/thread.h"
#include "platform/x11_errors.h"
#include "platform/x11_handles.h"


// With XInput 2.1 or later the server sends the raw key events of every keyboard to whoever selected them on the
// root window, whichever window has the focus. A thread of the watch sleeps on the connection until one comes
// and keeps the key's state in atomics, so that the per-frame check is two loads, with no request to the server.
// Without raw events each check asks the server for the whole keyboard state (a round trip).
//
// Catching up (x11_key_watch_catch_up): the UI thread numbers its request under `sync_lock` and writes
// `sync_fd`; the thread makes a round trip to the server, takes every event queued before its answer, and
// records the number it served. The server sends a key's raw event before it delivers the key to any window,
// so once the round trip is done every key that a window of the program has already received was counted.
//
// The thread also hears the raw presses of the pointer's buttons, in the same stream, so in the order the server took
// them: at each it notes how many Escape presses came before it. The presses before a click are thus told from those
// after it, however late the program comes to act on the click.
struct X11_Key_Watch {
    Display* display = nullptr;
    KeyCode escape = 0;
    int input_opcode = -1;     // the XInput extension's major opcode; -1 without raw key events
    int wake_fd = -1;          // an eventfd that tells the thread to end
    int sync_fd = -1;          // an eventfd that asks the thread to catch up with the server
    std::thread thread;
    std::atomic<bool> down{false};
    std::atomic<uint64_t> presses{0};
    std::atomic<bool> clicked{false};              // a button press was heard
    std::atomic<uint64_t> presses_before_click{0}; // Escape presses before the last button press heard
    uint64_t presses_seen = 0;  // by the UI thread
    std::mutex sync_lock;
    std::condition_variable synced;
    uint64_t sync_asked = 0;   // under sync_lock: the last catch-up the UI thread asked for
    uint64_t sync_done = 0;    // under sync_lock: the last catch-up the thread finished
};

// ---- Part of a window shown without a swap ---------------------------------------------------------------

namespace {

// The GLX entry points come from the OpenGL library SDL loaded for its renderer (glXGetProcAddress answers for
// any name, so the extension string decides).
using Query_Extensions_String = const char* (*)(Display*, int);
using Copy_Sub_Buffer = void (*)(Display*, unsigned long drawable, int x, int y, int width, int height);
using Current_Drawable = unsigned long (*)();

SDL_Window* opengl_x11_window(SDL_Renderer* renderer) {
    if (!renderer) return nullptr;
    const char* name = SDL_GetRendererName(renderer);
    const char* driver = SDL_GetCurrentVideoDriver();
    if (!name || SDL_strcmp(name, "opengl") != 0 || !driver || SDL_strcmp(driver, "x11") != 0)
        return nullptr;
    return SDL_GetRenderWindow(renderer);
}

bool extension_listed(const char* list, const char* name) {
    size_t length = SDL_strlen(name);
    for (const char* at = list; at && (at = SDL_strstr(at, name)) != nullptr; at += length) {
        bool starts = at == list || at[-1] == ' ';
        bool ends = at[length] == '\0' || at[length] == ' ';
        if (starts && ends) return true;
    }
    return false;
}

}  // namespace

bool x11_gl_copy_area_supported(SDL_Renderer* renderer) {
    X11_Handles handles = x11_handles(opengl_x11_window(renderer));
    if (!handles.display || !handles.window) return false;
    auto query = reinterpret_cast<Query_Extensions_String>(SDL_GL_GetProcAddress("glXQueryExtensionsString"));
    if (!query || !SDL_GL_GetProcAddress("glXCopySubBufferMESA")) return false;
    return extension_listed(query(handles.display, handles.screen), "GLX_MESA_copy_sub_buffer");
}

bool x11_gl_copy_area(SDL_Renderer* renderer, int32_t x, int32_t y, int32_t width, int32_t height) {
    SDL_Window* window = opengl_x11_window(renderer);
    X11_Handles handles = x11_handles(window);
    if (!handles.display || !handles.window) return false;
    auto copy = reinterpret_cast<Copy_Sub_Buffer>(SDL_GL_GetProcAddress("glXCopySubBufferMESA"));
    auto current = reinterpret_cast<Current_Drawable>(SDL_GL_GetProcAddress("glXGetCurrentDrawable"));
    if (!copy || !current || !SDL_FlushRenderer(renderer)) return false;
    // The copy flushes the context current on this thread: it must be the renderer's, which running its queue
    // made current, and a GLX one (SDL may have made it through EGL).
    if (SDL_GL_GetCurrentWindow() != window || current() != handles.window) return false;
    int window_width = 0, window_height = 0;
    if (!SDL_GetWindowSizeInPixels(window, &window_width, &window_height) || window_width < 1) return false;
    if (width < 1 || height < 1) return true;
    // GLX counts rows from the bottom.
    copy(handles.display, handles.window, x, window_height - (y + height), width, height);
    return true;
}

// ---- OpenGL driver preload ------------------------------------------------------------------------------

struct X11_Gl_Preload {
    std::thread thread;
    Display* display = nullptr;  // written by the thread; read after it was joined
    void* library = nullptr;
    bool finished = false;
};

namespace {

// An environment value SDL reads, when set and not empty.
const char* set_value(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// What SDL does with the first window's OpenGL renderer: open the GL library and find a double-buffered RGB
// visual (which loads the display's driver).
void preload_gl_driver(X11_Gl_Preload* preload) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    x11_display_loss_survived(display);
    preload->display = display;
    const char* library = set_value("SDL_OPENGL_LIBRARY");
    if (!library) library = set_value("SDL_VIDEO_GL_DRIVER");
    preload->library = dlopen(library ? library : "libGL.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (!preload->library) return;
    using Choose_Visual = XVisualInfo* (*)(Display*, int, int*);
    auto choose = reinterpret_cast<Choose_Visual>(dlsym(preload->library, "glXChooseVisual"));
    if (!choose) return;
    // Mesa's GLX takes the server's replies as given (a broken connection's missing one faults it): a server that has
    // ended since the open is not asked. One that ends during the set-up below still ends the program there.
    XSync(display, False);
    if (x11_display_lost()) return;
    int attributes[] = {4 /* GLX_RGBA */, 5 /* GLX_DOUBLEBUFFER */, 0};
    if (XVisualInfo* visual = choose(display, DefaultScreen(display), attributes)) XFree(visual);
}

}  // namespace

X11_Gl_Preload* x11_gl_preload_start() {
    if (!set_value("DISPLAY") || set_value("WAYLAND_DISPLAY")) return nullptr;
    const char* video = set_value("SDL_VIDEO_DRIVER");
    if (video && SDL_strcasecmp(video, "x11") != 0) return nullptr;
    const char* renderer = set_value("SDL_RENDER_DRIVER");
    if (renderer && SDL_strcasecmp(renderer, "opengl") != 0) return nullptr;
    auto* preload = new X11_Gl_Preload();
    preload->thread = start_named_thread("Quenlith GL", [preload] { preload_gl_driver(preload); });
    if (!preload->thread.joinable()) {
        delete preload;
        return nullptr;
    }
    return preload;
}

void x11_gl_preload_finish(X11_Gl_Preload* preload) {
    if (!preload || preload->finished) return;
    preload->finished = true;
    if (preload->thread.joinable()) preload->thread.join();
    // A connection the thread met broken is held for that thread alone (x11_errors.h), and the GL library's unload
    // would ask for it too (it forgets what it kept of each connection still open).
    if (!x11_display_lost()) {
        if (preload->display) XCloseDisplay(preload->display);
        if (preload->library) dlclose(preload->library);
    }
    preload->display = nullptr;
    preload->library = nullptr;
}

void x11_gl_preload_free(X11_Gl_Preload* preload) {
    x11_gl_preload_finish(preload);
    delete preload;
}

namespace {

bool keymap_has(const char keys[32], KeyCode code) { return code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0; }

bool select_raw_keys(Display* display, int* opcode) {
    int event = 0, error = 0;
    if (!XQueryExtension(display, "XInputExtension", opcode, &event, &error)) return false;
    // libXi takes a reply its set-up did not get, on a connection that broke meanwhile, for one it got (and faults):
    // a server that has ended since is not asked.
    if (x11_display_lost()) return false;
    int major = 2, minor = 1;  // 2.1: raw events reach the root window even while another client grabs
    if (XIQueryVersion(display, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) return false;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_RawButtonPress);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    return XISelectEvents(display, DefaultRootWindow(display), &mask, 1) == Success;
}

void take_key_event(X11_Key_Watch* watch, XEvent* event) {
    if (event->type == MappingNotify) {
        XRefreshKeyboardMapping(&event->xmapping);
        watch->escape = XKeysymToKeycode(watch->display, XK_Escape);
        return;
    }
    XGenericEventCookie* cookie = &event->xcookie;
    if (cookie->type != GenericEvent || cookie->extension != watch->input_opcode) return;
    if (!XGetEventData(watch->display, cookie)) return;
    const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
    if (cookie->evtype == XI_RawButtonPress) {
        // The buttons that click (1 to 3, whichever way the user maps them), not the wheel's steps (4 to 7) nor
        // the side buttons.
        if (raw->detail >= 1 && raw->detail <= 3) {
            watch->presses_before_click.store(watch->presses.load(std::memory_order_relaxed), std::memory_order_relaxed);
            watch->clicked.store(true, std::memory_order_release);
        }
    } else if (raw->detail == watch->escape) {
        if (cookie->evtype == XI_RawKeyPress) {
            watch->down.store(true, std::memory_order_relaxed);
            watch->presses.fetch_add(1, std::memory_order_release);
        } else if (cookie->evtype == XI_RawKeyRelease) {
            watch->down.store(false, std::memory_order_release);
        }
    }
    XFreeEventData(watch->display, cookie);
}

void take_pending_events(X11_Key_Watch* watch) {
    while (XPending(watch->display)) {
        XEvent event;
        XNextEvent(watch->display, &event);
        take_key_event(watch, &event);
    }
}

// A round trip to the server, then every event it sent before its answer is taken: the catch-ups asked for
// until now are served.
void catch_up(X11_Key_Watch* watch) {
    uint64_t count = 0;
    ssize_t got = read(watch->sync_fd, &count, sizeof count);
    (void)got;  // nonblocking: nothing to read means a catch-up served already
    uint64_t asked = 0;
    {
        std::lock_guard<std::mutex> guard(watch->sync_lock);
        asked = watch->sync_asked;
    }
    XSync(watch->display, False);
    take_pending_events(watch);
    {
        std::lock_guard<std::mutex> guard(watch->sync_lock);
        watch->sync_done = asked;
    }
    watch->synced.notify_all();
}

// Takes every event that arrives until the wake descriptor is written (or the connection breaks).
void watch_keys(X11_Key_Watch* watch) {
    pollfd waits[3] = {{ConnectionNumber(watch->display), POLLIN, 0}, {watch->wake_fd, POLLIN, 0},
                       {watch->sync_fd, POLLIN, 0}};
    for (;;) {
        take_pending_events(watch);
        if (poll(waits, 3, -1) < 0 && errno != EINTR) break;
        if ((waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            x11_display_hangup_noted(watch->display);
            break;
        }
        if (waits[1].revents != 0) break;
        if (waits[2].revents != 0) catch_up(watch);
    }
    // Ended (the X server too, maybe): a catch-up asked from now on has nothing to wait for.
    {
        std::lock_guard<std::mutex> guard(watch->sync_lock);
        watch->sync_done = UINT64_MAX;
    }
    watch->synced.notify_all();
}

}  // namespace

X11_Key_Watch* x11_key_watch_open() {
    if (x11_display_lost()) return nullptr;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return nullptr;
    x11_display_loss_survived(display);
    X11_Key_Watch* watch = new X11_Key_Watch();
    watch->display = display;
    watch->escape = XKeysymToKeycode(display, XK_Escape);
    if (!select_raw_keys(display, &watch->input_opcode)) {
        watch->input_opcode = -1;
        return watch;
    }
    // The state when watching begins; every change after it comes as an event (selected before this request).
    char keys[32] = {};
    XQueryKeymap(display, keys);
    watch->down.store(keymap_has(keys, watch->escape));
    watch->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    watch->sync_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (watch->wake_fd >= 0 && watch->sync_fd >= 0)
        watch->thread = start_named_thread("key watch", [watch] { watch_keys(watch); });
    if (!watch->thread.joinable()) {
        // No thread: every check asks the server, and nobody reads the raw events, so they are not selected.
        if (watch->wake_fd >= 0) close(watch->wake_fd);
        if (watch->sync_fd >= 0) close(watch->sync_fd);
        watch->wake_fd = -1;
        watch->sync_fd = -1;
        watch->input_opcode = -1;
        XIEventMask none{XIAllMasterDevices, 0, nullptr};
        XISelectEvents(display, DefaultRootWindow(display), &none, 1);
    }
    return watch;
}

bool x11_key_watch_escape_down(X11_Key_Watch* watch) {
    if (!watch || !watch->display) return false;
    if (watch->thread.joinable()) {
        // A press and release between two checks still counts as one check that saw the key down.
        uint64_t presses = watch->presses.load(std::memory_order_acquire);
        bool pressed = presses != watch->presses_seen;
        watch->presses_seen = presses;
        return pressed || watch->down.load(std::memory_order_acquire);
    }
    if (watch->escape == 0) return false;
    char keys[32] = {};
    XQueryKeymap(watch->display, keys);
    return keymap_has(keys, watch->escape);
}

void x11_key_watch_catch_up(X11_Key_Watch* watch) {
    if (!watch || !watch->thread.joinable()) return;  // checks read the keyboard as it is: no press is pending
    uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> guard(watch->sync_lock);
        ticket = ++watch->sync_asked;
    }
    uint64_t one = 1;
    if (write(watch->sync_fd, &one, sizeof one) == sizeof one) {
        // A thread held off the processor for longer than this only makes the catch-up partial.
        std::unique_lock<std::mutex> lock(watch->sync_lock);
        watch->synced.wait_for(lock, std::chrono::milliseconds(1000), [&] { return watch->sync_done >= ticket; });
    }
}

void x11_key_watch_take_presses(X11_Key_Watch* watch) {
    if (!watch || !watch->thread.joinable()) return;
    x11_key_watch_catch_up(watch);
    watch->presses_seen = watch->presses.load(std::memory_order_acquire);
}

void x11_key_watch_take_presses_before_click(X11_Key_Watch* watch) {
    if (!watch || !watch->thread.joinable()) return;
    x11_key_watch_catch_up(watch);
    if (!watch->clicked.load(std::memory_order_acquire)) {
        watch->presses_seen = watch->presses.load(std::memory_order_acquire);
        return;
    }
    watch->presses_seen = std::max(watch->presses_seen, watch->presses_before_click.load(std::memory_order_relaxed));
}

X11_Key_Mark x11_key_watch_mark(X11_Key_Watch* watch) {
    X11_Key_Mark mark;
    if (!watch || !watch->display) return mark;
    if (watch->thread.joinable()) {
        // The count first: a press counted is down until its release, which the state read after it shows.
        mark.presses = watch->presses.load(std::memory_order_acquire);
        mark.down = watch->down.load(std::memory_order_acquire);
        mark.pressed = mark.presses != watch->presses_seen;
        return mark;
    }
    if (watch->escape == 0) return mark;
    char keys[32] = {};
    XQueryKeymap(watch->display, keys);
    mark.down = keymap_has(keys, watch->escape);
    return mark;
}

bool x11_key_watch_escape_down_at(X11_Key_Watch* watch, X11_Key_Mark mark) {
    if (!watch) return false;
    if (watch->thread.joinable() && mark.presses > watch->presses_seen) watch->presses_seen = mark.presses;
    return mark.pressed || mark.down;
}

void x11_window_events_caught_up(SDL_Window* window) {
    X11_Handles handles = x11_handles(window);
    if (handles.display) XSync(handles.display, False);
}

void x11_key_watch_close(X11_Key_Watch* watch) {
    if (!watch) return;
    if (watch->thread.joinable()) {
        uint64_t one = 1;
        ssize_t written = write(watch->wake_fd, &one, sizeof one);
        (void)written;  // an eventfd write of 1 only fails at its maximum count, which nothing reaches
        watch->thread.join();
    }
    if (watch->wake_fd >= 0) close(watch->wake_fd);
    if (watch->sync_fd >= 0) close(watch->sync_fd);
    // A connection the watch's thread met broken is held for that thread alone (x11_errors.h).
    if (watch->display && !x11_display_lost()) XCloseDisplay(watch->display);
    delete watch;
}
