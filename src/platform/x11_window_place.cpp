// A window hidden for a while and shown again where it was, in the state it was in, raised and holding the keyboard.
//
// The window manager. One that follows the desktop conventions names a check window on the root, and the check window
// names itself while its manager runs. A manager that exited (killed, crashed, being replaced) may leave the root
// naming a window that is gone: reading it draws an error, which on SDL's connection would end the process. Every
// reading of a window that is not ours (the check window, the manager's frame) is made inside an error trap
// (x11_errors.h), and a check window that does not name itself means no manager.
//
// Hiding. Where the manager can minimize the window (_NET_WM_ALLOWED_ACTIONS), the window is iconified (ICCCM 4.1.4):
// the manager keeps it, its frame, its place and its states, and maps it again exactly so when the window is mapped
// again. Nothing has to be given back, and nothing is placed anew: a manager that pulls a window it takes on back onto
// the screen (xfwm4) leaves a window past the screen's edge where it is, and a manager that misreads a state given to
// a window it takes on (icewm keeps "always on top" that the user can then no longer take off) is never asked to.
// The window is off the screen once neither it nor its frame is viewable. A manager may draw the frame on its way to
// the icon for a while (openbox animates it, and would animate the way back): the frame is then seen moving after the
// window went. The manager is let finish (one withdrawn halfway through came back to be hidden again), the window is
// then withdrawn, and that manager is not asked to iconify again. A manager may instead put up a window of its own
// for the way: metacity maps an outline of the frame, a window no manager takes on, before it takes the frame away, and
// moves it to the icon for a quarter of a second at every iconify, which a selection's frozen screen would show. So
// metacity, known by the name its check window carries (EWMH), is not asked to iconify where it would take the window
// on anew exactly as it is: the window is withdrawn, which it draws nothing for, as fast as the other managers hide a
// window. That is a window in its normal state whose frame lies wholly inside the usable area of one display (metacity
// pulls a window it takes on into it), one maximized both ways, and one fullscreen whose normal bounds lie so with
// their frame (it pulls them in too once the state is taken off). A window past the screen's edge, or maximized one way
// only (as metacity tiles a window to half the screen, at a width of its own), is iconified. Against metacity then,
// and any other manager that draws so, the hide returns once every window that no manager takes on and that came on
// the screen since the hide began is gone again. The server carries out the manager's requests in order, so such a
// window is on the screen by the time the frame is seen gone.
//
// Otherwise the window is withdrawn: the manager lets go of it and drops what it kept (its states, its place). Shown
// again, it is taken on anew, by what the window itself says as it is mapped. So before the map the window is given
// its states (_NET_WM_STATE, which a client may set itself on a withdrawn window) and its position, both in its
// geometry and flagged as the user's in its size hints. The window is not reused before the manager marked it
// withdrawn (ICCCM 4.1.4: WM_STATE Withdrawn or gone). What a position means is the window's gravity's (ICCCM
// 4.1.2.3), north-west for the windows SDL makes: where the frame's corner lies. Its gravity is left as it is, since a
// manager keeps the geometry it was given in the terms of the gravity it read then (openbox reads its stored normal
// bounds again in those of the gravity named later) and a pager's move request means that gravity too. So the frame
// must be known before the map, and it may well have changed meanwhile (metacity frames windows differently once its
// compositor comes on): a manager that says where its frames lie is asked what frame the window would get now
// (_NET_REQUEST_FRAME_EXTENTS), before the window is given its states, for the frame of its normal state, by which a
// manager that takes the window on in that state and gives it its states afterwards (openbox) reads the position;
// where it gives no answer in time, the frame last seen around the window stands in. Metacity instead takes a window
// on fullscreen in the frame of that state, which has no sides, and keeps the position, read as the window's own, as
// where the window returns to: a window it is to keep fullscreen asks for its normal bounds as they are (its estimate
// of a frame is the normal state's whatever the window's states). A manager that does not say where its
// frames lie (no _NET_FRAME_EXTENTS among what it supports: i3) takes a position as its frame's corner whatever the
// gravity; it is given the corner of the frame the window had. A window kept maximized or fullscreen gets its normal
// bounds as its geometry, which the manager remembers as what it returns to; i3 takes them for its frame's too, so they
// are grown by the frame last seen around the window in its normal state.
//
// A manager may still place a window elsewhere: its area is read from the server after the show and moved until it
// agrees, or until the manager plainly keeps it elsewhere (a tiling manager). Once the window is mapped, the manager
// has read its size hints as it took it on, and they are put back as they were; one that lists a state twice after
// taking it from the window (i3 appends what it took) gets the list back with each state once. Where the show gave up
// before the manager mapped the window (one stalled on a loaded machine takes it on later, by the hints it reads then),
// both wait for the map, which SDL's event hook sees.
//
// SDL is kept out of the hide and the show. It keeps its own flags for its window (hidden, minimized, maximized,
// fullscreen) from the events it reads, reading the states anew at each change of _NET_WM_STATE, and when it sees the
// window mapped after an unmap it applies the flags it noted at the unmap: it asks the manager to take maximized off
// and activates the window unless it then believed it maximized or minimized. While the window is iconified, withdrawn,
// given its states and mapped again, what SDL would believe depends on the order in which it reads the manager's
// changes (a busy processor decides it), and under openbox it took the maximized state off the window it saw come
// back. So from the hide until the window is back, SDL does not see the window's map, unmap or change of states
// (SDL's X11 event hook drops them), nor is asked to hide it: the window is withdrawn here. Once it is back, SDL reads
// its states as they are then, which are those it knew before, unless the manager went meanwhile and took them along.
//
// Nor does every manager give the keyboard to a window shown again: SDL's activation asks with the time of the
// window's last input, and a manager that prevents focus stealing may prefer the window it gave the focus to while
// ours was hidden. The request is made again as a pager makes it (the user chose this), with the server's time now,
// also where the show gave up before the manager mapped the window (one stalled on a loaded machine maps it later, and
// then carries out the request, which it reads after the map). Without a manager the focus is set directly.
#include "platform/x11_window.h"

#include <SDL3/SDL.h>

#include "domain/base/thread.h"

#include <algorithm>
#include <cstring>
#include <vector>

// Last: Xlib defines macros such as None that clash with our names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/x11_errors.h"
#include "platform/x11_handles.h"

namespace {

constexpr int64_t place_limit_ms = 1500;  // for the manager to frame, place, iconify or let go of the window
constexpr int64_t poll_ms = 10;
constexpr int64_t estimate_limit_ms = 500;  // for the manager's estimate of a frame to come

// Whether a wait is over: its deadline passed, or the X server ended, after which nothing changes any more and every
// request stays in the broken connection's output buffer, which nothing drains (x11_errors.cpp).
bool waited_enough(int64_t deadline) { return monotonic_ns() >= deadline || x11_display_lost(); }

// The check window of a manager seen drawing a window's frame on its way to the icon: not asked to iconify again.
unsigned long animating_manager = 0;

// The frame a manager that does not say where its frames lie last put around a window in its normal state: the
// widths of its left, top, right and bottom sides.
struct Frame_Sides {
    unsigned long window = 0;
    int left = 0, top = 0, right = 0, bottom = 0;
};
Frame_Sides normal_frame;

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

// ---- SDL kept out ----------------------------------------------------------------------------------------------

// The window whose map, unmap and change of states SDL does not see: from its hide until it is back on the screen.
// Read by the hook, which runs on the thread that pumps SDL's events (the UI thread, as every caller here).
struct Kept_Out {
    Display* display = nullptr;
    Window window = 0;
    Atom net_wm_state = 0;
    bool awaiting_map = false;  // the show has ended before the map reached the window: SDL sees the state at the map
    // Of a withdrawn window whose show ended before its manager took it on (it reads the hints as it does): the hints
    // it had, put back once it is mapped, and whether a manager may have listed a state twice by then.
    bool hints_awaiting_map = false;
    XSizeHints hints{};
    bool managed = false;
};
Kept_Out kept_out;

void mapped_late();

// Tells SDL to read the window's states as they are now, as it does when they change: a change of _NET_WM_STATE put
// at the head of its own queue (nothing is sent to the server or to any other client).
void let_sdl_read_states(Display* display, Window window, Atom net_wm_state) {
    XEvent event{};
    event.xproperty.type = PropertyNotify;
    event.xproperty.send_event = True;
    event.xproperty.display = display;
    event.xproperty.window = window;
    event.xproperty.atom = net_wm_state;
    event.xproperty.time = CurrentTime;
    event.xproperty.state = PropertyNewValue;
    XPutBackEvent(display, &event);
}

// SDL reads a configure event of its window (other than one a manager sent, which is in screen coordinates) against
// the window's parent, which it asks the server about as it comes to the event, in two questions and outside any
// trap: a frame that its manager may destroy between them (taking the frame off a window it no longer manages, or
// exiting), and the error that draws ends the process. The event is read here instead, inside a trap, and given to
// SDL in screen coordinates, as a manager's own. Where the parent is gone, the window's corner is taken as it is now;
// false where nothing could be read (the event is dropped).
bool configure_put_on_root(XConfigureEvent* configure) {
    Display* display = configure->display;
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned count = 0;
    int x = 0, y = 0;
    Window child = 0;
    X11_Error_Trap trap = x11_error_trap_begin(display);
    bool read = XQueryTree(display, configure->window, &root, &parent, &children, &count) && parent != 0 &&
                XTranslateCoordinates(display, parent, root, configure->x, configure->y, &x, &y, &child);
    if (children) XFree(children);
    if (x11_error_trap_end(trap) || !read) {
        trap = x11_error_trap_begin(display);
        read = XTranslateCoordinates(display, configure->window, root, -configure->border_width,
                                     -configure->border_width, &x, &y, &child);
        if (x11_error_trap_end(trap) || !read) return false;
    }
    configure->x = x;
    configure->y = y;
    configure->send_event = True;
    return true;
}

bool SDLCALL sdl_event_hook(void*, XEvent* event) {
    if (event->type == ConfigureNotify && !event->xconfigure.send_event) return configure_put_on_root(&event->xconfigure);
    if (!kept_out.window || event->xany.display != kept_out.display) return true;
    switch (event->type) {
    case UnmapNotify: return event->xunmap.window != kept_out.window;
    case PropertyNotify:
        return event->xproperty.window != kept_out.window || event->xproperty.atom != kept_out.net_wm_state ||
               event->xproperty.send_event;
    case MapNotify:
        if (event->xmap.window != kept_out.window) return true;
        if (kept_out.awaiting_map) mapped_late();
        return false;
    default: return true;
    }
}

// From now on SDL does not see the window's map, unmap and change of states. Hints still awaiting a map that never
// came (a manager that went while it was stalled) are put back first, so that the hints read now are the window's.
void keep_sdl_out(X11_Handles x11) {
    x11_sdl_events_hooked();
    if (kept_out.window == x11.window && kept_out.hints_awaiting_map)
        XSetWMNormalHints(x11.display, x11.window, &kept_out.hints);
    kept_out = Kept_Out{x11.display, x11.window, atom(x11.display, "_NET_WM_STATE")};
}

// The window is back (or given up on): whatever the server sent of its map and states until now is dropped, and SDL
// reads its states as they are. Where the window is not on the screen yet, SDL sees its states once it is mapped, and
// `hints` (where given) are put back then.
void let_sdl_in(X11_Handles x11, bool on_screen, const XSizeHints* hints = nullptr, bool managed = false) {
    if (kept_out.window != x11.window) return;
    XSync(x11.display, False);
    SDL_PumpEvents();
    if (!on_screen) {
        kept_out.awaiting_map = true;
        kept_out.hints_awaiting_map = hints != nullptr;
        if (hints) kept_out.hints = *hints;
        kept_out.managed = managed;
        return;
    }
    kept_out = Kept_Out{};
    let_sdl_read_states(x11.display, x11.window, atom(x11.display, "_NET_WM_STATE"));
}

bool has_area(Rect r) { return r.width > 0 && r.height > 0; }

// The values of a 32-bit list property (atoms, cardinals, windows) of `window`; at most `capacity`. A window of
// another client is read inside an error trap by the caller.
int read_list(Display* display, Window window, const char* name, Atom type, unsigned long* values, int capacity) {
    Atom property = XInternAtom(display, name, True);
    if (property == 0) return 0;
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    int read = 0;
    if (XGetWindowProperty(display, window, property, 0, capacity, False, type, &actual, &format, &count, &after,
                           &data) == Success &&
        actual == type && format == 32 && data) {
        read = int(std::min<unsigned long>(count, unsigned(capacity)));
        std::memcpy(values, data, size_t(read) * sizeof(unsigned long));  // format 32 comes as longs
    }
    if (data) XFree(data);
    return read;
}

bool listed(const unsigned long* values, int count, unsigned long value) {
    return std::find(values, values + count, value) != values + count;
}

// Whether `window` (another client's: read inside an error trap by the caller) is named `name` (_NET_WM_NAME).
bool window_named(Display* display, Window window, const char* name) {
    Atom utf8 = atom(display, "UTF8_STRING"), actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    size_t length = std::strlen(name);
    bool same = XGetWindowProperty(display, window, atom(display, "_NET_WM_NAME"), 0, long(length / 4 + 2), False, utf8,
                                   &actual, &format, &count, &after, &data) == Success &&
                actual == utf8 && format == 8 && data && count == length && after == 0 &&
                std::memcmp(data, name, length) == 0;
    if (data) XFree(data);
    return same;
}

// The window manager that follows the desktop conventions, as it is now.
struct Manager {
    Window check = 0;            // its check window; 0: none runs
    bool frame_extents = false;  // it says where its frames lie (_NET_FRAME_EXTENTS)
    bool frame_estimates = false;  // it tells a window not yet mapped what frame it would get (_NET_REQUEST_FRAME_EXTENTS)
    // Metacity, by the name on its check window: it moves an outline of the frame to the icon of a window it
    // iconifies, and takes a window on fullscreen in a frame without sides.
    bool metacity = false;
};

Manager manager_now(Display* display) {
    Manager manager;
    Window root = DefaultRootWindow(display);
    unsigned long check = 0;
    if (read_list(display, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, &check, 1) != 1 || check == 0) return manager;
    unsigned long itself = 0;
    X11_Error_Trap trap = x11_error_trap_begin(display);
    int count = read_list(display, Window(check), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, &itself, 1);
    bool metacity = count == 1 && itself == check && window_named(display, Window(check), "Metacity");
    if (x11_error_trap_end(trap) || count != 1 || itself != check) return manager;  // gone, or another's window now
    manager.check = Window(check);
    manager.metacity = metacity;
    unsigned long supported[512];
    int supported_count = read_list(display, root, "_NET_SUPPORTED", XA_ATOM, supported, 512);
    manager.frame_extents = listed(supported, supported_count, atom(display, "_NET_FRAME_EXTENTS"));
    manager.frame_estimates = listed(supported, supported_count, atom(display, "_NET_REQUEST_FRAME_EXTENTS"));
    return manager;
}

bool area_now(X11_Handles x11, Rect* area) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(x11.display, x11.window, &attributes)) return false;
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(x11.display, x11.window, attributes.root, 0, 0, &x, &y, &child)) return false;
    *area = Rect{x, y, attributes.width, attributes.height};
    return attributes.map_state == IsViewable;
}

// The window's frame: its ancestor that is a child of the root (the window itself where no manager reparented it).
// 0 when the tree cannot be read.
Window frame_window(X11_Handles x11) {
    Window at = x11.window;
    X11_Error_Trap trap = x11_error_trap_begin(x11.display);
    for (int depth = 0; depth < 16; ++depth) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(x11.display, at, &root, &parent, &children, &count)) {
            at = 0;
            break;
        }
        if (children) XFree(children);
        if (parent == root || parent == 0) break;
        at = parent;
    }
    return x11_error_trap_end(trap) ? 0 : at;
}

// A frame's area on the screen and whether it is viewable; false when it is gone.
bool frame_now(Display* display, Window frame, Rect* area, bool* viewable) {
    XWindowAttributes attributes{};
    X11_Error_Trap trap = x11_error_trap_begin(display);
    bool read = XGetWindowAttributes(display, frame, &attributes);
    if (x11_error_trap_end(trap) || !read) return false;
    *area = Rect{attributes.x, attributes.y, attributes.width + 2 * attributes.border_width,
                 attributes.height + 2 * attributes.border_width};
    *viewable = attributes.map_state == IsViewable;
    return true;
}

// The state the manager gives the window (WM_STATE): NormalState, IconicState, WithdrawnState; -1 when it gives none.
long wm_state(X11_Handles x11) {
    Atom type = atom(x11.display, "WM_STATE");
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long state = -1;
    if (XGetWindowProperty(x11.display, x11.window, type, 0, 2, False, type, &actual, &format, &count, &after,
                           &data) == Success &&
        actual == type && format == 32 && count >= 1 && data)
        state = reinterpret_cast<long*>(data)[0];
    if (data) XFree(data);
    return state;
}

// Whether the window has the keyboard.
bool has_focus(X11_Handles x11) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(x11.display, &focus, &revert);
    return focus == x11.window;
}

// The server's time now: a zero-length append to a property of the window, whose PropertyNotify carries it. The
// event is taken from the queue before SDL sees it.
Time server_time(X11_Handles x11) {
    Atom stamp = atom(x11.display, "_QUENLITH_TIME_STAMP");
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
        // A window that is not viewable (not mapped yet) cannot take the focus: the error it draws is dropped.
        X11_Error_Trap trap = x11_error_trap_begin(x11.display);
        XSetInputFocus(x11.display, x11.window, RevertToParent, CurrentTime);
        x11_error_trap_end(trap);
        return;
    }
    Time now = server_time(x11);
    long stamp = long(now);
    XChangeProperty(x11.display, x11.window, atom(x11.display, "_NET_WM_USER_TIME"), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&stamp), 1);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = x11.window;
    event.xclient.message_type = atom(x11.display, "_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // the source: a pager, acting for the user
    event.xclient.data.l[1] = stamp;
    XSendEvent(x11.display, DefaultRootWindow(x11.display), False, SubstructureNotifyMask | SubstructureRedirectMask,
               &event);
    XFlush(x11.display);
}

// Waits until the window is on the screen (`shown`) or off it; SDL takes its other events meanwhile.
bool wait_shown(X11_Handles x11, bool shown, int64_t deadline) {
    Rect now{};
    for (;;) {
        SDL_PumpEvents();
        if (area_now(x11, &now) == shown) return true;
        if (waited_enough(deadline)) return false;
        SDL_Delay(2);
    }
}

// Maps the window and waits until it is on the screen.
bool map_and_wait(X11_Handles x11, int64_t deadline) {
    XMapRaised(x11.display, x11.window);
    XFlush(x11.display);
    return wait_shown(x11, true, deadline);
}

// Notes the frame around the window in its normal state (for the managers that take a position as the frame's).
void note_normal_frame(X11_Handles x11, Rect area, Rect frame) {
    if (frame == area) return;
    normal_frame.window = x11.window;
    normal_frame.left = area.x - frame.x;
    normal_frame.top = area.y - frame.y;
    normal_frame.right = frame.x + frame.width - (area.x + area.width);
    normal_frame.bottom = frame.y + frame.height - (area.y + area.height);
}

// Whether the window at `area` lies within its manager's frame (or has none). A manager that changes a window's
// geometry moves and sizes its frame and the window in separate requests (openbox the frame first): between them the
// window runs past its frame, at a place and size it never has on its own (the normal state's place with the maximized
// size, as openbox takes maximized off).
bool inside_frame(X11_Handles x11, Rect area) {
    Window frame = frame_window(x11);
    Rect frame_area{};
    bool viewable = false;
    if (frame == 0 || frame == x11.window || !frame_now(x11.display, frame, &frame_area, &viewable)) return true;
    return area.x >= frame_area.x && area.y >= frame_area.y &&
           area.x + area.width <= frame_area.x + frame_area.width &&
           area.y + area.height <= frame_area.y + frame_area.height;
}

// Whether the manager keeps the window in a state that gives it its geometry (maximized, fullscreen).
bool kept_in_state(X11_Handles x11) {
    unsigned long states[32];
    int count = read_list(x11.display, x11.window, "_NET_WM_STATE", XA_ATOM, states, 32);
    for (const char* name : {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ", "_NET_WM_STATE_FULLSCREEN"})
        if (listed(states, count, XInternAtom(x11.display, name, True))) return true;
    return false;
}

// Whether the state is among those `place` gives the window.
bool in_place_states(X11_Handles x11, const X11_Window_Place& place, const char* name) {
    Atom state = XInternAtom(x11.display, name, True);
    return state != 0 && listed(place.states, place.state_count, state);
}

// Waits until the manager let go of the window (ICCCM 4.1.4): its WM_STATE Withdrawn or gone. The manager normally did
// so long before; one that is busy is given until the deadline.
void wait_withdrawn(X11_Handles x11, int64_t deadline) {
    for (;;) {
        long state = wm_state(x11);
        if (state == -1 || state == WithdrawnState || waited_enough(deadline)) return;
        SDL_Delay(2);
    }
}

// ---- Hiding ---------------------------------------------------------------------------------------------------

bool may_minimize(X11_Handles x11) {
    unsigned long actions[64];
    int count = read_list(x11.display, x11.window, "_NET_WM_ALLOWED_ACTIONS", XA_ATOM, actions, 64);
    return listed(actions, count, atom(x11.display, "_NET_WM_ACTION_MINIMIZE"));
}

// Whether `frame` lies wholly inside the usable area (the work area) of one display.
bool inside_one_display(Rect frame) {
    int count = 0;
    SDL_DisplayID* displays = SDL_GetDisplays(&count);
    bool inside = false;
    for (int i = 0; displays && i < count && !inside; ++i) {
        SDL_Rect usable{};
        inside = SDL_GetDisplayUsableBounds(displays[i], &usable) && frame.x >= usable.x && frame.y >= usable.y &&
                 frame.x + frame.width <= usable.x + usable.w && frame.y + frame.height <= usable.y + usable.h;
    }
    SDL_free(displays);
    return inside;
}

// Whether metacity, taking the window on anew once it was withdrawn, puts and keeps it exactly as it is now (`normal`:
// its normal bounds where it is kept in a state). It moves a window it takes on wholly into the usable area of one
// display (a frame past the screen's edge or over a panel is pulled in; one that a window leaving fullscreen would
// get, too), and it keeps a window maximized one way only (tiled to half the screen by metacity itself) at a geometry
// of its own, which a window given that state does not get. Fully maximized, the window gets the state's geometry,
// and where it returns to is metacity's to constrain as before.
bool taken_on_as_it_is(X11_Handles x11, const X11_Window_Place& place, Rect normal) {
    bool vertically = in_place_states(x11, place, "_NET_WM_STATE_MAXIMIZED_VERT");
    bool horizontally = in_place_states(x11, place, "_NET_WM_STATE_MAXIMIZED_HORZ");
    if (in_place_states(x11, place, "_NET_WM_STATE_FULLSCREEN")) {
        if (!has_area(normal) || normal_frame.window != x11.window) return false;
        return inside_one_display(Rect{normal.x - normal_frame.left, normal.y - normal_frame.top,
                                       normal.width + normal_frame.left + normal_frame.right,
                                       normal.height + normal_frame.top + normal_frame.bottom});
    }
    if (vertically || horizontally) return vertically && horizontally;
    return inside_one_display(place.frame);
}

// Asks the manager to iconify the window and waits until neither the window nor its frame is on the screen. False,
// with the window withdrawn instead, where the manager drew the frame on its way to the icon (it is let finish: a
// window withdrawn while its manager is still at it came back to be hidden again), or did not iconify it in time.
bool iconify(X11_Handles x11, Window frame, Window manager) {
    Rect frame_before{};
    bool frame_viewable = false;
    bool framed = frame != 0 && frame != x11.window && frame_now(x11.display, frame, &frame_before, &frame_viewable);
    XIconifyWindow(x11.display, x11.window, x11.screen);
    XFlush(x11.display);
    int64_t deadline = monotonic_ns() + place_limit_ms * 1000000;
    bool iconic = false, animated = false;
    for (;;) {
        SDL_PumpEvents();
        Rect now{};
        bool window_on = area_now(x11, &now);
        Rect frame_area{};
        bool frame_on = false;
        if (framed && !frame_now(x11.display, frame, &frame_area, &frame_on)) frame_on = false;
        if (!window_on && !frame_on && wm_state(x11) == IconicState) {
            iconic = true;
            break;
        }
        if (!window_on && frame_on && !(frame_area == frame_before)) animated = true;
        if (waited_enough(deadline)) break;
        SDL_Delay(1);
    }
    if (animated) animating_manager = manager;
    if (iconic && !animated) return true;
    // An iconic window is no longer mapped: the manager hears of its withdrawal from the message to the root that
    // XWithdrawWindow sends besides the unmap.
    XWithdrawWindow(x11.display, x11.window, x11.screen);
    XFlush(x11.display);
    wait_withdrawn(x11, monotonic_ns() + place_limit_ms * 1000000);
    return false;
}

// Waits until neither the window nor its frame is on the screen: a manager takes the frame away when it has heard
// of the window's withdrawal, after the window itself went.
void wait_off_screen(X11_Handles x11, Window frame, int64_t deadline) {
    for (;;) {
        Rect now{};
        bool frame_on = false;
        if (frame != 0 && frame != x11.window && !frame_now(x11.display, frame, &now, &frame_on)) frame_on = false;
        if ((!area_now(x11, &now) && !frame_on) || waited_enough(deadline)) return;
        SDL_PumpEvents();
        SDL_Delay(1);
    }
}

// The root's children now, sorted; empty when the tree cannot be read.
std::vector<Window> top_levels(Display* display) {
    std::vector<Window> windows;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) && children)
        windows.assign(children, children + count);
    if (children) XFree(children);
    std::sort(windows.begin(), windows.end());
    return windows;
}

// Waits until no window that no manager takes on, and that was not among the root's children `before` the hide, is on
// the screen: what a manager put up by itself for the way to the icon. Each is another client's, and may go at any
// moment.
void wait_drawing_gone(X11_Handles x11, const std::vector<Window>& before, int64_t deadline) {
    for (;;) {
        bool shown = false;
        for (Window window : top_levels(x11.display)) {
            if (std::binary_search(before.begin(), before.end(), window)) continue;
            XWindowAttributes attributes{};
            X11_Error_Trap trap = x11_error_trap_begin(x11.display);
            bool read = XGetWindowAttributes(x11.display, window, &attributes);
            if (x11_error_trap_end(trap) || !read) continue;
            shown = shown || (attributes.override_redirect && attributes.map_state == IsViewable);
        }
        if (!shown || waited_enough(deadline)) return;
        SDL_PumpEvents();
        SDL_Delay(1);
    }
}

// ---- Showing a withdrawn window -------------------------------------------------------------------------------

// The states the window had, for the manager to take up as it maps it again.
void give_states(X11_Handles x11, const X11_Window_Place& place) {
    XChangeProperty(x11.display, x11.window, atom(x11.display, "_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(place.states), place.state_count);
}

// The frame the manager would put around the window now, by its own estimate (EWMH _NET_REQUEST_FRAME_EXTENTS: it
// answers a window not yet mapped by setting the window's _NET_FRAME_EXTENTS, from what the window says then). The
// answer is the first change of the property after the request: the changes queued before it (the manager's last
// word on the window as it let go of it, which may be no frame at all) are taken from the queue first, and so is the
// answer's. False when none came by the deadline.
bool estimated_frame(X11_Handles x11, int64_t deadline, Frame_Sides* sides) {
    Atom extents = atom(x11.display, "_NET_FRAME_EXTENTS");
    struct Match {
        Window window;
        Atom atom;
    } match{x11.window, extents};
    auto is_change = [](Display*, XEvent* e, XPointer arg) -> Bool {
        const Match* m = reinterpret_cast<const Match*>(arg);
        return e->type == PropertyNotify && e->xproperty.window == m->window && e->xproperty.atom == m->atom;
    };
    XEvent change;
    XSync(x11.display, False);
    while (XCheckIfEvent(x11.display, &change, is_change, reinterpret_cast<XPointer>(&match))) {
    }
    XEvent request{};
    request.xclient.type = ClientMessage;
    request.xclient.window = x11.window;
    request.xclient.message_type = atom(x11.display, "_NET_REQUEST_FRAME_EXTENTS");
    request.xclient.format = 32;
    XSendEvent(x11.display, DefaultRootWindow(x11.display), False, SubstructureNotifyMask | SubstructureRedirectMask,
               &request);
    XFlush(x11.display);
    while (!XCheckIfEvent(x11.display, &change, is_change, reinterpret_cast<XPointer>(&match))) {
        if (waited_enough(deadline)) return false;
        SDL_Delay(2);
    }
    unsigned long values[4];
    if (read_list(x11.display, x11.window, "_NET_FRAME_EXTENTS", XA_CARDINAL, values, 4) != 4) return false;
    *sides = Frame_Sides{x11.window, int(values[0]), int(values[2]), int(values[1]), int(values[3])};
    return true;
}

// The frame by which the manager will read the position of a withdrawn window as it takes it on. Most take the window
// on in its normal state and give it its states afterwards (openbox): the frame of its normal state, asked before the
// window is given its states, which a manager's estimate would take into account; the manager's estimate where it
// gives one, else the one last seen around the window in that state. Metacity takes a window on fullscreen in the
// frame of that state, which has no sides (EWMH: no decorations), so that the position is the window's own (ICCCM
// 4.1.2.3), and keeps that as where the window returns to; its estimate is the normal state's whatever the states.
Frame_Sides frame_to_come(X11_Handles x11, const X11_Window_Place& place, const Manager& manager, bool kept,
                          int64_t deadline) {
    Frame_Sides sides;
    if (manager.metacity && kept && in_place_states(x11, place, "_NET_WM_STATE_FULLSCREEN"))
        return Frame_Sides{x11.window};
    int64_t estimate_deadline = std::min(deadline, monotonic_ns() + estimate_limit_ms * 1000000);
    if (manager.frame_estimates && estimated_frame(x11, estimate_deadline, &sides)) return sides;
    if (kept) return normal_frame.window == x11.window ? normal_frame : Frame_Sides{};
    sides.window = x11.window;
    sides.left = place.area.x - place.frame.x;
    sides.top = place.area.y - place.frame.y;
    sides.right = place.frame.x + place.frame.width - (place.area.x + place.area.width);
    sides.bottom = place.frame.y + place.frame.height - (place.area.y + place.area.height);
    return sides;
}

// Where a window of `gravity` asks to lie for its own area to come at `area` in a frame of `sides` (ICCCM 4.1.2.3: the
// manager puts its frame's reference point of that gravity where the window's own is; static: the window itself).
Rect asked_geometry(int gravity, Rect area, const Frame_Sides& sides) {
    Rect asked = area;
    switch (gravity) {
    case StaticGravity: return asked;
    case NorthGravity: case CenterGravity: case SouthGravity: asked.x += (sides.right - sides.left) / 2; break;
    case NorthEastGravity: case EastGravity: case SouthEastGravity: asked.x += sides.right; break;
    default: asked.x -= sides.left; break;
    }
    switch (gravity) {
    case WestGravity: case CenterGravity: case EastGravity: asked.y += (sides.bottom - sides.top) / 2; break;
    case SouthWestGravity: case SouthGravity: case SouthEastGravity: asked.y += sides.bottom; break;
    default: asked.y -= sides.top; break;
    }
    return asked;
}

// Before the map of a withdrawn window: its geometry where the manager will put its own area at `target` in a frame of
// `sides`, and that place flagged as the user's in its size hints. Its gravity is left as it was: a manager may keep
// the geometry it was given in the terms of the gravity it read then, and read it in those of a later one (openbox
// put a maximized window given its normal bounds with static gravity back off them by its frame once north-west was
// named again; left static, a pager's move request after a selection landed elsewhere than before). `saved` receives
// the hints as they were, to put back once the window is shown.
void place_withdrawn(X11_Handles x11, const Manager& manager, Rect target, bool kept, const Frame_Sides& sides,
                     XSizeHints* saved) {
    long supplied = 0;
    if (!XGetWMNormalHints(x11.display, x11.window, saved, &supplied)) saved->flags = 0;
    XSizeHints hints = *saved;
    hints.flags |= USPosition | PPosition;
    Rect geometry = target;
    if (manager.check && !manager.frame_extents) {
        // A manager that does not say where its frames lie takes the position as its frame's corner whatever the
        // gravity, and for a window kept in a state the size as its frame's too.
        geometry.x -= sides.left;
        geometry.y -= sides.top;
        if (kept) {
            geometry.width += sides.left + sides.right;
            geometry.height += sides.top + sides.bottom;
        }
    } else {
        geometry = asked_geometry((saved->flags & PWinGravity) ? saved->win_gravity : NorthWestGravity, target, sides);
    }
    hints.x = geometry.x;
    hints.y = geometry.y;
    hints.width = geometry.width;
    hints.height = geometry.height;
    XSetWMNormalHints(x11.display, x11.window, &hints);
    XMoveResizeWindow(x11.display, x11.window, geometry.x, geometry.y, unsigned(geometry.width),
                      unsigned(geometry.height));
}

// A manager that appended a state the window gave it lists that state twice: the list is put back with each state
// once, under a grab of the server, so that a change the manager makes meanwhile is not lost.
void list_states_once(X11_Handles x11) {
    unsigned long states[64];
    int count = read_list(x11.display, x11.window, "_NET_WM_STATE", XA_ATOM, states, 64);
    bool twice = false;
    for (int i = 0; i < count && !twice; ++i) twice = listed(states, i, states[i]);
    if (!twice) return;
    XGrabServer(x11.display);
    count = read_list(x11.display, x11.window, "_NET_WM_STATE", XA_ATOM, states, 64);
    unsigned long once[64];
    int kept = 0;
    for (int i = 0; i < count; ++i)
        if (!listed(once, kept, states[i])) once[kept++] = states[i];
    if (kept < count)
        XChangeProperty(x11.display, x11.window, atom(x11.display, "_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(once), kept);
    XUngrabServer(x11.display);
    XFlush(x11.display);
}

// The window of a show that ended before its manager took it on is mapped now: the manager has read its hints, which
// are put back as they were, and has set its states, which SDL reads.
void mapped_late() {
    X11_Handles x11{kept_out.display, kept_out.window, 0};
    if (kept_out.hints_awaiting_map) XSetWMNormalHints(x11.display, x11.window, &kept_out.hints);
    if (kept_out.managed) list_states_once(x11);
    let_sdl_read_states(x11.display, x11.window, kept_out.net_wm_state);
    kept_out = Kept_Out{};
}

}  // namespace

void x11_sdl_events_hooked() { SDL_SetX11EventHook(sdl_event_hook, nullptr); }

bool x11_window_place(SDL_Window* window, X11_Window_Place* place) {
    X11_Handles x11 = x11_handles(window);
    *place = X11_Window_Place{};
    if (!x11.display || !x11.window || !area_now(x11, &place->area)) return false;
    place->frame = place->area;
    Window frame = frame_window(x11);
    bool viewable = false;
    if (frame != 0 && frame != x11.window && !frame_now(x11.display, frame, &place->frame, &viewable))
        place->frame = place->area;
    unsigned long states[32] = {};
    int count = read_list(x11.display, x11.window, "_NET_WM_STATE", XA_ATOM, states, 32);
    // The states only the manager sets, from what it sees: not to be given back.
    const char* managers_own[] = {"_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_FOCUSED", "_NET_WM_STATE_DEMANDS_ATTENTION"};
    const char* kept[] = {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ", "_NET_WM_STATE_FULLSCREEN"};
    for (int i = 0; i < count && place->state_count < int(std::size(place->states)); ++i) {
        bool own = false;
        for (const char* name : managers_own) own = own || states[i] == XInternAtom(x11.display, name, True);
        if (own || listed(place->states, place->state_count, states[i])) continue;
        for (const char* name : kept)
            place->kept_by_manager = place->kept_by_manager || states[i] == XInternAtom(x11.display, name, True);
        place->states[place->state_count++] = states[i];
    }
    if (!place->kept_by_manager) note_normal_frame(x11, place->area, place->frame);
    return true;
}

void x11_window_hide(SDL_Window* window, X11_Window_Place* place, Rect normal) {
    X11_Handles x11 = x11_handles(window);
    place->iconified = false;
    place->manager = 0;
    if (x11_display_lost()) return;
    if (!x11.display || !x11.window) {
        SDL_HideWindow(window);
        SDL_SyncWindow(window);
        return;
    }
    keep_sdl_out(x11);
    Manager manager = manager_now(x11.display);
    place->manager = manager.check;
    Window frame = frame_window(x11);
    const std::vector<Window> before = top_levels(x11.display);
    if (manager.check && manager.check != animating_manager && may_minimize(x11) &&
        !(manager.metacity && taken_on_as_it_is(x11, *place, normal)) && iconify(x11, frame, manager.check)) {
        place->iconified = true;
    } else {
        // The message to the root that XWithdrawWindow sends besides the unmap tells the manager to let go of the
        // window (ICCCM 4.1.4).
        XWithdrawWindow(x11.display, x11.window, x11.screen);
        XFlush(x11.display);
        wait_off_screen(x11, frame, monotonic_ns() + place_limit_ms * 1000000);
    }
    wait_drawing_gone(x11, before, monotonic_ns() + place_limit_ms * 1000000);
}

void x11_window_show_at(SDL_Window* window, const X11_Window_Place& place, Rect normal) {
    X11_Handles x11 = x11_handles(window);
    if (x11_display_lost()) return;
    if (!x11.display || !x11.window) {
        SDL_ShowWindow(window);
        SDL_RaiseWindow(window);
        return;
    }
    Manager manager = manager_now(x11.display);
    int64_t deadline = monotonic_ns() + place_limit_ms * 1000000;
    Rect area = place.area;
    bool kept = manager.check && place.kept_by_manager;
    bool shown = false;
    // Kept as an icon by the manager that iconified it: it is placed and in its states already.
    bool placed = kept || (place.iconified && manager.check == place.manager);
    if (place.iconified) {
        // An icon is shown again by mapping it; where its manager went meanwhile, the server mapped it already, and
        // a manager that took over keeps it as an icon.
        shown = map_and_wait(x11, deadline);
        let_sdl_in(x11, shown);
    } else {
        Frame_Sides sides;
        if (manager.check) {
            wait_withdrawn(x11, deadline);
            sides = frame_to_come(x11, place, manager, kept, deadline);
            give_states(x11, place);
        }
        XSizeHints hints{};
        Rect target = kept && has_area(normal) ? normal : area;
        place_withdrawn(x11, manager, target, kept, sides, &hints);
        shown = map_and_wait(x11, deadline);
        if (shown) {
            XSetWMNormalHints(x11.display, x11.window, &hints);
            if (manager.check) list_states_once(x11);
        }
        // A manager that takes the window on after the deadline reads the hints as it does: they are put back once
        // the window is mapped.
        let_sdl_in(x11, shown, &hints, manager.check != 0);
    }
    SDL_RaiseWindow(window);
    if (!shown) {
        // Given up on before the manager mapped the window (a stalled manager maps it later): it is asked to activate
        // the window all the same, which it does once it maps it, in the order asked.
        ask_for_focus(x11, manager.check != 0);
        return;
    }
    Rect last{};
    int moves = 0;
    bool focus_asked = false;
    for (;;) {
        // SDL waits for a move it was asked for (and for as long again where its idea of the window's place is not
        // what it last asked, as after a show it did not see): only after a move of ours.
        if (moves > 0) SDL_SyncWindow(window);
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
            ask_for_focus(x11, manager.check != 0);
            focus_asked = true;
        }
        if ((placed && focused) || waited_enough(deadline)) break;
        // In place and only the keyboard asked for, which comes at once without a manager.
        SDL_Delay(placed && focus_asked ? 1 : poll_ms);
    }
}

bool x11_window_sync_geometry(SDL_Window* window) {
    X11_Handles x11 = x11_handles(window);
    Rect truth{};
    if (!x11.display || !x11.window || !area_now(x11, &truth)) return false;
    // The frame around the window, once, while it is in its normal state: the window may be made fullscreen before
    // it is first hidden.
    if (normal_frame.window != x11.window && wm_state(x11) == NormalState && !kept_in_state(x11)) {
        Window frame = frame_window(x11);
        Rect frame_area{};
        bool viewable = false;
        if (frame != 0 && frame != x11.window && frame_now(x11.display, frame, &frame_area, &viewable) && viewable)
            note_normal_frame(x11, truth, frame_area);
    }
    Rect believed{};
    if (!SDL_GetWindowPosition(window, &believed.x, &believed.y) ||
        !SDL_GetWindowSize(window, &believed.width, &believed.height) || believed == truth)
        return false;
    // SDL reports a change of its window's geometry when a configure event differs from the last it read, which may
    // have been the true one it dropped: first what it believes (no change to it, but the last it read), then the
    // truth, each absolute as a sent configure event is. The truth is read again and sent under a grab of the server,
    // so that a change the manager makes meanwhile reaches SDL after it, not before.
    XGrabServer(x11.display);
    bool told = area_now(x11, &truth) && !(believed == truth);
    if (told) {
        for (Rect r : {believed, truth}) {
            XEvent event{};
            event.xconfigure.type = ConfigureNotify;
            event.xconfigure.send_event = True;
            event.xconfigure.display = x11.display;
            event.xconfigure.event = x11.window;
            event.xconfigure.window = x11.window;
            event.xconfigure.x = r.x;
            event.xconfigure.y = r.y;
            event.xconfigure.width = r.width;
            event.xconfigure.height = r.height;
            XSendEvent(x11.display, x11.window, False, StructureNotifyMask, &event);
        }
    }
    XUngrabServer(x11.display);
    XFlush(x11.display);
    return told;
}

X11_Window_Shown x11_window_shown(SDL_Window* window, Rect* area) {
    X11_Handles x11 = x11_handles(window);
    if (!x11.display || !x11.window || !area) return X11_Window_Shown::Not;
    // One moment of the server's: the states and the geometry read while no other client changes either.
    XGrabServer(x11.display);
    long state = wm_state(x11);
    Rect now{};
    X11_Window_Shown shown = X11_Window_Shown::Not;
    if ((state == NormalState || state == -1) && area_now(x11, &now) && inside_frame(x11, now))
        shown = kept_in_state(x11) ? X11_Window_Shown::Kept : X11_Window_Shown::Normal;
    XUngrabServer(x11.display);
    XFlush(x11.display);
    if (shown != X11_Window_Shown::Not) *area = now;
    return shown;
}
