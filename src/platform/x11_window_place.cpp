// A window hidden for a while and shown again where it was, in the state it was in, raised and holding the keyboard.
//
// Hiding withdraws the window: the manager lets go of it, and most managers drop what they kept for it (openbox and
// icewm its maximized state, every manager its place). Shown again, it is taken on anew, by what the window itself
// says as it is mapped. So before the map the window is given what the manager needs to put it back at once: its
// states (_NET_WM_STATE, which a client may set itself on a withdrawn window), and its position, both in its
// geometry and flagged as the user's in its size hints; SDL mapped it and moved it 5–10 ms later, which showed it
// elsewhere first under every manager that frames it. A window kept maximized or fullscreen gets its normal bounds as
// its geometry, which the manager then remembers as what it returns to, and is neither moved nor resized afterwards:
// the manager's geometry for the state holds.
//
// A manager may still place a normal window elsewhere (openbox put it back a frame higher and further left every
// time, metacity a few pixels left): its area is read from the server after the show and moved until it agrees, or
// until the manager plainly keeps it elsewhere (a tiling manager).
//
// icewm gives a window taken on again in a kept state nothing to return to when the user ends the state (it stays at
// the state's geometry), whichever way the state is given; a window it iconified keeps all it had. Under icewm a
// window kept in a state is iconified rather than hidden, and shown again as it is.
//
// Nor does every manager give the keyboard to a window shown again: SDL's activation asks with the time of the
// window's last input, and a manager that prevents focus stealing may prefer the window it gave the focus to while
// ours was hidden. The request is made again as a pager makes it (the user chose this), with the server's time now.
// Without a manager the focus is set directly.
#include "platform/x11_window.h"

#include <SDL3/SDL.h>

#include "domain/base/thread.h"

#include <algorithm>
#include <cstring>
#include <string>

// Last: Xlib defines macros such as None that clash with our names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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

// The name of the window manager that follows the desktop conventions (it names its check window on the root, and
// the check window carries its name); empty without one.
std::string manager_name(Display* display) {
    Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == 0) return {};
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window checker = 0;
    if (XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type, &format, &count,
                           &after, &data) == Success &&
        type == XA_WINDOW && count == 1 && data)
        checker = *reinterpret_cast<Window*>(data);
    if (data) XFree(data);
    if (checker == 0) return {};
    std::string name = "?";  // a manager runs, whatever its name
    Atom wm_name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    data = nullptr;
    if (XGetWindowProperty(display, checker, wm_name, 0, 64, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data && count > 0)
        name.assign(reinterpret_cast<const char*>(data), count);
    if (data) XFree(data);
    return name;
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

// The values of a 32-bit list property of the window (atoms, cardinals); at most `capacity`.
int read_list(X11_Handles x11, const char* name, Atom type, unsigned long* values, int capacity) {
    Atom property = XInternAtom(x11.display, name, True);
    if (property == 0) return 0;
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    int read = 0;
    if (XGetWindowProperty(x11.display, x11.window, property, 0, capacity, False, type, &actual, &format, &count,
                           &after, &data) == Success &&
        actual == type && format == 32 && data) {
        read = int(std::min<unsigned long>(count, unsigned(capacity)));
        std::memcpy(values, data, size_t(read) * sizeof(unsigned long));  // format 32 comes as longs
    }
    if (data) XFree(data);
    return read;
}

// Before the map of a withdrawn window: its geometry where the manager will put its own area at `area`, and that
// place flagged as the user's in its size hints. Managers differ in what a position means (the frame's corner, or
// the window's own area with the frame around it, whatever the hints' gravity says: i3), but each puts a window
// mapped again without a move back where it was: for a window shown as it was hidden, the withdrawn window's position
// against its area before the hide is this manager's offset. A window kept in a state was hidden at the state's
// geometry, which says nothing of where its normal bounds go: it is given static gravity, which tells a manager that
// the position is its own area's. `saved` receives the hints as they were, to put back once the window is shown.
void place_withdrawn(X11_Handles x11, const X11_Window_Place& place, Rect area, bool kept, XSizeHints* saved) {
    int x = area.x, y = area.y;
    if (!kept) {
        int now_x = 0, now_y = 0;
        Window child = 0;
        XTranslateCoordinates(x11.display, x11.window, DefaultRootWindow(x11.display), 0, 0, &now_x, &now_y, &child);
        x += now_x - place.area.x;
        y += now_y - place.area.y;
    }
    long supplied = 0;
    if (!XGetWMNormalHints(x11.display, x11.window, saved, &supplied)) saved->flags = 0;
    XSizeHints hints = *saved;
    hints.flags |= USPosition | PPosition;
    if (kept) {
        hints.flags |= PWinGravity;
        hints.win_gravity = StaticGravity;
    }
    hints.x = x;
    hints.y = y;
    hints.width = area.width;
    hints.height = area.height;
    XSetWMNormalHints(x11.display, x11.window, &hints);
    XMoveResizeWindow(x11.display, x11.window, x, y, unsigned(area.width), unsigned(area.height));
}

// The states the window had, for the manager to take up as it maps it again.
void give_states(X11_Handles x11, const X11_Window_Place& place) {
    Atom state = XInternAtom(x11.display, "_NET_WM_STATE", False);
    XChangeProperty(x11.display, x11.window, state, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(place.states), place.state_count);
}

// Waits until the window is on the screen (`shown`) or off it; SDL hears of it as it pumps its events.
bool wait_shown(X11_Handles x11, bool shown, int64_t deadline) {
    Rect now{};
    for (;;) {
        SDL_PumpEvents();
        if (area_now(x11, &now) == shown) return true;
        if (monotonic_ns() >= deadline) return false;
        SDL_Delay(2);
    }
}

// Maps the window and waits until it is on the screen.
bool map_and_wait(X11_Handles x11, int64_t deadline) {
    XMapRaised(x11.display, x11.window);
    XFlush(x11.display);
    return wait_shown(x11, true, deadline);
}

}  // namespace

bool x11_window_place(SDL_Window* window, X11_Window_Place* place) {
    X11_Handles x11 = x11_handles(window);
    *place = X11_Window_Place{};
    if (!x11.display || !x11.window || !area_now(x11, &place->area)) return false;
    unsigned long states[32] = {};
    int count = read_list(x11, "_NET_WM_STATE", XA_ATOM, states, 32);
    // The states only the manager sets, from what it sees: not to be given back.
    const char* managers_own[] = {"_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_FOCUSED", "_NET_WM_STATE_DEMANDS_ATTENTION"};
    const char* kept[] = {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ", "_NET_WM_STATE_FULLSCREEN"};
    for (int i = 0; i < count && place->state_count < int(std::size(place->states)); ++i) {
        bool own = false;
        for (const char* name : managers_own) own = own || states[i] == XInternAtom(x11.display, name, True);
        if (own) continue;
        for (const char* name : kept)
            place->kept_by_manager = place->kept_by_manager || states[i] == XInternAtom(x11.display, name, True);
        place->states[place->state_count++] = states[i];
    }
    return true;
}

void x11_window_hide(SDL_Window* window, X11_Window_Place* place) {
    X11_Handles x11 = x11_handles(window);
    place->iconified = false;
    if (x11.display && x11.window && place->kept_by_manager && manager_name(x11.display).rfind("IceWM", 0) == 0) {
        XIconifyWindow(x11.display, x11.window, x11.screen);
        XFlush(x11.display);
        place->iconified = wait_shown(x11, false, monotonic_ns() + place_limit_ms * 1000000);
        if (place->iconified) return;
    }
    SDL_HideWindow(window);
    SDL_SyncWindow(window);
}

void x11_window_show_at(SDL_Window* window, const X11_Window_Place& place, Rect normal) {
    X11_Handles x11 = x11_handles(window);
    if (!x11.display || !x11.window) {
        SDL_ShowWindow(window);
        SDL_RaiseWindow(window);
        return;
    }
    std::string manager = manager_name(x11.display);
    int64_t deadline = monotonic_ns() + place_limit_ms * 1000000;
    Rect area = place.area;
    bool kept = !manager.empty() && place.kept_by_manager;
    bool shown = false;
    if (place.iconified) {
        // Kept by the manager as it was: shown again as it is, and not moved.
        shown = map_and_wait(x11, deadline);
    } else {
        if (!manager.empty()) give_states(x11, place);
        XSizeHints hints{};
        place_withdrawn(x11, place, kept && normal.width > 0 && normal.height > 0 ? normal : area, kept, &hints);
        // Mapped here rather than by SDL, which moves a window it shows right after the map (so that it showed
        // elsewhere first, and a move may make a manager drop a state); SDL hears of the map as it pumps its events.
        shown = map_and_wait(x11, deadline);
        XSetWMNormalHints(x11.display, x11.window, &hints);
    }
    if (!shown) {
        SDL_ShowWindow(window);
        SDL_RaiseWindow(window);
        return;
    }
    SDL_RaiseWindow(window);
    Rect last{};
    int moves = 0;
    bool placed = kept || place.iconified, focus_asked = false;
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
            ask_for_focus(x11, !manager.empty());
            focus_asked = true;
        }
        if ((placed && focused) || monotonic_ns() >= deadline) break;
        SDL_Delay(poll_ms);
    }
}
