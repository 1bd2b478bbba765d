// A window hidden for a while and shown again where it was, raised and holding the keyboard.
//
// A window manager takes a window that is shown again on anew: it frames it again and places the frame by the
// position the window asked for, which SDL keeps for the window's own area and hands over less the frame it knew
// before the window was hidden. The managers differ in what they do with that (openbox put it back a frame higher
// and further left every time, metacity a few pixels left), so the area is read from the server before the hide and
// after the show, and moved until the two agree or the manager plainly keeps it elsewhere (a tiling manager).
//
// Nor does every manager give the keyboard to a window shown again: SDL's activation asks with the time of the
// window's last input, and a manager that prevents focus stealing may prefer the window it gave the focus to while
// ours was hidden. The request is made again as a pager makes it (the user chose this), with the server's time now.
// Without a manager the focus is set directly.
#include "platform/x11_window.h"

#include <SDL3/SDL.h>

#include "domain/base/thread.h"

// Last: Xlib defines macros such as None that clash with our names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/x11_handles.h"

namespace {

constexpr int64_t place_limit_ms = 1500;  // for the manager to frame, place and focus the window
constexpr int64_t poll_ms = 10;

bool area_now(X11_Handles x11, Rect* area) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(x11.display, x11.window, &attributes)) return false;
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(x11.display, x11.window, attributes.root, 0, 0, &x, &y, &child)) return false;
    *area = Rect{x, y, attributes.width, attributes.height};
    return attributes.map_state == IsViewable;
}

// Whether the window has the keyboard.
bool has_focus(X11_Handles x11) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(x11.display, &focus, &revert);
    return focus == x11.window;
}

// Whether a window manager that follows the desktop conventions runs (it names its check window on the root).
bool manager_running(Display* display) {
    Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == 0) return false;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                                    &format, &count, &after, &data) == Success &&
                 type == XA_WINDOW && count == 1;
    if (data) XFree(data);
    return found;
}

// The server's time now: a zero-length append to a property of the window, whose PropertyNotify carries it. The
// event is taken from the queue before SDL sees it.
Time server_time(X11_Handles x11) {
    Atom stamp = XInternAtom(x11.display, "_QUENLITH_TIME_STAMP", False);
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(x11.display, x11.window, &attributes)) return CurrentTime;
    XSelectInput(x11.display, x11.window, attributes.your_event_mask | PropertyChangeMask);
    XChangeProperty(x11.display, x11.window, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XSync(x11.display, False);
    XEvent event;
    Time time = CurrentTime;
    struct Match {
        Window window;
        Atom atom;
    } match{x11.window, stamp};
    auto is_stamp = [](Display*, XEvent* e, XPointer arg) -> Bool {
        const Match* m = reinterpret_cast<const Match*>(arg);
        return e->type == PropertyNotify && e->xproperty.window == m->window && e->xproperty.atom == m->atom;
    };
    if (XCheckIfEvent(x11.display, &event, is_stamp, reinterpret_cast<XPointer>(&match))) time = event.xproperty.time;
    XSelectInput(x11.display, x11.window, attributes.your_event_mask);
    XDeleteProperty(x11.display, x11.window, stamp);
    return time;
}

void ask_for_focus(X11_Handles x11, bool manager) {
    if (!manager) {
        XSetInputFocus(x11.display, x11.window, RevertToParent, CurrentTime);
        XFlush(x11.display);
        return;
    }
    Time now = server_time(x11);
    Atom user_time = XInternAtom(x11.display, "_NET_WM_USER_TIME", False);
    long stamp = long(now);
    XChangeProperty(x11.display, x11.window, user_time, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&stamp), 1);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = x11.window;
    event.xclient.message_type = XInternAtom(x11.display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // the source: a pager, acting for the user
    event.xclient.data.l[1] = stamp;
    XSendEvent(x11.display, DefaultRootWindow(x11.display), False, SubstructureNotifyMask | SubstructureRedirectMask,
               &event);
    XFlush(x11.display);
}

}  // namespace

bool x11_window_area(SDL_Window* window, Rect* area) {
    X11_Handles x11 = x11_handles(window);
    if (!x11.display || !x11.window) return false;
    return area_now(x11, area);
}

void x11_window_show_at(SDL_Window* window, Rect area) {
    X11_Handles x11 = x11_handles(window);
    if (!x11.display || !x11.window) {
        SDL_ShowWindow(window);
        SDL_RaiseWindow(window);
        return;
    }
    // Asked while hidden, the position goes with the show.
    SDL_SetWindowPosition(window, area.x, area.y);
    int width = 0, height = 0;
    SDL_GetWindowSize(window, &width, &height);
    if (width != area.width || height != area.height) SDL_SetWindowSize(window, area.width, area.height);
    SDL_ShowWindow(window);
    SDL_RaiseWindow(window);
    bool manager = manager_running(x11.display);
    int64_t deadline = monotonic_ns() + place_limit_ms * 1000000;
    Rect last{};
    int moves = 0;
    bool placed = false, focus_asked = false;
    for (;;) {
        SDL_SyncWindow(window);
        SDL_PumpEvents();
        Rect now{};
        bool viewable = area_now(x11, &now);
        if (viewable && !placed) {
            if (now == area) {
                placed = true;
            } else if (moves < 4 && !(moves > 0 && now == last)) {
                // Moved once more by the difference: a manager that keeps the window where it was after a move
                // (tiling) is left alone.
                int sdl_x = 0, sdl_y = 0;
                SDL_GetWindowPosition(window, &sdl_x, &sdl_y);
                SDL_SetWindowPosition(window, sdl_x + area.x - now.x, sdl_y + area.y - now.y);
                if (now.width != area.width || now.height != area.height)
                    SDL_SetWindowSize(window, area.width, area.height);
                last = now;
                moves++;
            } else {
                placed = true;
            }
        }
        bool focused = viewable && has_focus(x11);
        if (viewable && !focused && !focus_asked) {
            ask_for_focus(x11, manager);
            focus_asked = true;
        }
        if ((placed && focused) || monotonic_ns() >= deadline) break;
        SDL_Delay(poll_ms);
    }
}
