// Region selection on X11: the whole root window (the virtual desktop across monitors, origin 0, 0) is frozen
// into a frame, shown dimmed 1:1 in a window over it, and the user drags a rectangle, drawn undimmed inside a blue
// frame. The window is one that no window manager takes on (override-redirect), as screen-selection tools make
// theirs: a manager would frame it, fit it into its work area, place it, and take it on with a brief unmap and
// iconify of its own. It lies at the root's origin at the root's size, and is raised again whenever another window
// is stacked over it. No manager gives it the keyboard: the pointer and the keyboard are grabbed for it, so the drag
// and Escape reach it wherever they happen; a refused grab cancels. Another program may destroy the window
// outright (`xdotool windowclose`) or hide it (`xdotool windowunmap`) at any moment, from the moment the window
// exists: that cancels too, as Escape does, once the server says it is gone or unmapped. The window is made here and
// handed to SDL as an outside window under the window watch (x11_window_watch.h), which keeps the errors that
// requests on a gone window draw from ending the process; SDL waits for no event of an outside window, so nothing
// waits on a window that is gone.
//
// The selection runs a nested event loop on the UI thread until the user finishes. Events that belong to
// other windows meanwhile are dropped, except a quit, which is put back for the frame loop to see.
//
// States: waiting for the starting click's button to be released (Escape cancels) -> frozen screen shown ->
// dragging -> accepted, not accepted or cancelled. Only one selection runs at a time.
#include <SDL3/SDL.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "domain/base/thread.h"
#include "platform/screen_capture.h"
#include "platform/x11_window.h"

// Last: Xlib defines macros such as None that clash with our names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XInput2.h>

#include "platform/x11_handles.h"
#include "platform/x11_window_watch.h"

namespace {

constexpr int dim_alpha = 135;
constexpr SDL_Color frame_colour{45, 166, 255, 255};
constexpr SDL_Color banner_fill{18, 22, 30, 255};
constexpr SDL_Color banner_text_colour{242, 246, 255, 255};
constexpr const char* banner_text = "Drag to select text    Esc to cancel";
constexpr int64_t poll_ms = 5;
// With a compositing manager a window just hidden stays on screen until the manager's next repaint.
constexpr int64_t composited_hide_ms = 32;

bool selection_running = false;

struct Point {
    int32_t x = 0, y = 0;
};

struct Selection {
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* frozen = nullptr;
    Rect desktop{};
    Point anchor, current;
    bool dragging = false;
    bool finished = false;
    bool cancelled = false;
    bool quit_seen = false;
    Display* display = nullptr;  // SDL's connection, for the pointer's real state
    Window x11_window = 0;       // the window, for the button events taken from SDL (take_buttons)
    SDL_WindowID id = 0;
    int xinput_opcode = -1;      // of the XInput extension on SDL's connection; -1 when it has none
};

bool compositing_manager_running(Display* display) {
    char name[32];
    std::snprintf(name, sizeof name, "_NET_WM_CM_S%d", DefaultScreen(display));
    Atom selection = XInternAtom(display, name, False);
    return selection != 0 && XGetSelectionOwner(display, selection) != 0;
}

bool escape_down(Display* display) {
    KeyCode escape = XKeysymToKeycode(display, XStringToKeysym("Escape"));
    if (escape == 0) return false;
    char keys[32] = {};
    XQueryKeymap(display, keys);
    return (keys[escape / 8] & (1 << (escape % 8))) != 0;
}

bool left_button_down(Display* display) {
    Window root_return = 0, child = 0;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned int mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root_return, &child, &root_x, &root_y, &x, &y, &mask);
    return (mask & Button1Mask) != 0;
}

// Waits until the click that started the selection is over (and, with a compositing manager, until the
// program's hidden windows have left the screen). False when Escape was held meanwhile.
bool wait_for_release(Display* display) {
    int64_t earliest = monotonic_ns() + (compositing_manager_running(display) ? composited_hide_ms * 1000000 : 0);
    for (;;) {
        if (escape_down(display)) return false;
        if (!left_button_down(display) && monotonic_ns() >= earliest) return true;
        SDL_Delay(poll_ms);
    }
}

Rect drag_rect(const Selection& s) {
    return Rect{std::min(s.anchor.x, s.current.x), std::min(s.anchor.y, s.current.y),
                std::abs(s.anchor.x - s.current.x), std::abs(s.anchor.y - s.current.y)};
}

void fill(SDL_Renderer* renderer, SDL_Color colour, float x, float y, float width, float height) {
    SDL_SetRenderDrawColor(renderer, colour.r, colour.g, colour.b, colour.a);
    SDL_FRect rect{x, y, width, height};
    SDL_RenderFillRect(renderer, &rect);
}

void paint(Selection& s) {
    SDL_Renderer* renderer = s.renderer;
    float width = float(s.desktop.width), height = float(s.desktop.height);
    // Pixel for pixel at the window's origin, whatever size the window has: what the user frames is the screen.
    SDL_FRect whole{0, 0, width, height};
    SDL_RenderTexture(renderer, s.frozen, &whole, &whole);
    fill(renderer, SDL_Color{0, 0, 0, dim_alpha}, 0, 0, width, height);
    Rect r = drag_rect(s);
    if (s.dragging && r.width > 0 && r.height > 0) {
        SDL_FRect area{float(r.x), float(r.y), float(r.width), float(r.height)};
        SDL_RenderTexture(renderer, s.frozen, &area, &area);
        float t = float(std::min({r.width, r.height, 4}));
        fill(renderer, frame_colour, area.x, area.y, area.w, t);
        fill(renderer, frame_colour, area.x, area.y + area.h - t, area.w, t);
        fill(renderer, frame_colour, area.x, area.y, t, area.h);
        fill(renderer, frame_colour, area.x + area.w - t, area.y, t, area.h);
    }
    // The banner: 46 px high near the top, centred, at most 470 px wide.
    int32_t half = s.desktop.width / 2;
    int32_t left = half < 256 ? 20 : half - 235;
    int32_t right = std::min(s.desktop.width - 20, half + 235);
    if (right > left) {
        fill(renderer, banner_fill, float(left), 24, float(right - left), 46);
        // SDL's built-in 8 x 8 font, drawn twice as large where the banner has room.
        float scale = float(right - left) >= 2.0f * 8.0f * float(SDL_strlen(banner_text)) + 16 ? 2.0f : 1.0f;
        float text_width = 8.0f * scale * float(SDL_strlen(banner_text));
        SDL_SetRenderScale(renderer, scale, scale);
        SDL_SetRenderDrawColor(renderer, banner_text_colour.r, banner_text_colour.g, banner_text_colour.b, 255);
        SDL_RenderDebugText(renderer, (float(left) + (float(right - left) - text_width) / 2) / scale,
                            (24 + (46 - 8 * scale) / 2) / scale, banner_text);
        SDL_SetRenderScale(renderer, 1, 1);
    }
    SDL_RenderPresent(renderer);
}

Point clamped(const Selection& s, float x, float y) {
    return Point{std::clamp(int32_t(x), 0, s.desktop.width), std::clamp(int32_t(y), 0, s.desktop.height)};
}

// Where the pointer is now, in window coordinates. Read from the server: with the pointer grabbed, SDL does not
// see the drag's motion and reports the release at the last position it saw (the press carries its own).
Point pointer_now(const Selection& s) {
    float x = 0, y = 0;
    SDL_GetGlobalMouseState(&x, &y);
    return clamped(s, x - float(s.desktop.x), y - float(s.desktop.y));
}

void cancel(Selection& s) {
    s.finished = true;
    s.cancelled = true;
}

// One event of the nested loop; true when the picture changed.
bool handle(Selection& s, const SDL_Event& event, SDL_WindowID id) {
    switch (event.type) {
    case SDL_EVENT_QUIT:
        s.quit_seen = true;
        cancel(s);
        return false;
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
        if (event.button.windowID != id || event.button.button != SDL_BUTTON_LEFT) return false;
        s.anchor = s.current = clamped(s, event.button.x, event.button.y);
        s.dragging = true;
        return true;
    case SDL_EVENT_MOUSE_MOTION:
        if (event.motion.windowID != id) return false;
        if (!s.dragging) {
            // A press that reached the window before it was ready to see it: the drag starts here.
            // SDL's own button state may still be that of an earlier window: the server's is asked too.
            if ((event.motion.state & SDL_BUTTON_LMASK) == 0 || !left_button_down(s.display)) return false;
            s.anchor = clamped(s, event.motion.x, event.motion.y);
            s.dragging = true;
        }
        s.current = clamped(s, event.motion.x, event.motion.y);
        return true;
    case SDL_EVENT_MOUSE_BUTTON_UP:
        if (event.button.windowID != id) return false;
        if (event.button.button == SDL_BUTTON_RIGHT) cancel(s);
        else if (event.button.button == SDL_BUTTON_LEFT && s.dragging) {
            s.current = pointer_now(s);
            s.finished = true;
        }
        return false;
    case SDL_EVENT_KEY_DOWN:
        if (event.key.key == SDLK_ESCAPE) cancel(s);
        return false;
    case SDL_EVENT_WINDOW_CLOSE_REQUESTED:
        if (event.window.windowID == id) cancel(s);
        return false;
    // SDL's hidden and minimized say what a window manager wrote of the window's state as much as what happened to
    // it (a manager that takes a window on hides and iconifies it for a moment): a loss is what the watch finds
    // with the server, below.
    case SDL_EVENT_WINDOW_EXPOSED:
        return event.window.windowID == id;
    default:
        return false;
    }
}

// Grabs the keyboard and the pointer for the selection window; a window being mapped may refuse for a moment.
// A press that already landed in the window holds the pointer for it (an implicit grab, which refuses the
// explicit one until the button is released): the selection then goes on with that and grabs the pointer
// later. False (nothing held) when the keyboard, or the pointer without a press, cannot be had.
bool grab_pointer(X11_Handles x11, Cursor cursor) {
    return XGrabPointer(x11.display, x11.window, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                        GrabModeAsync, GrabModeAsync, 0, cursor, CurrentTime) == GrabSuccess;
}

bool grab_input(X11_Handles x11, Cursor cursor, bool* pointer) {
    int64_t deadline = monotonic_ns() + 1000 * 1000000LL;
    bool keyboard = false;
    *pointer = false;
    for (;;) {
        if (!*pointer) *pointer = grab_pointer(x11, cursor);
        if (!keyboard)
            keyboard = XGrabKeyboard(x11.display, x11.window, False, GrabModeAsync, GrabModeAsync, CurrentTime) ==
                       GrabSuccess;
        if (keyboard && (*pointer || left_button_down(x11.display))) return true;
        // A window that another program destroyed or hid never becomes grabbable: the watch hears of that in the
        // events SDL is given here (they stay queued for the selection's loop).
        SDL_PumpEvents();
        if (x11_window_watch_loss(x11.display) != X11_Window_Loss::Present || monotonic_ns() >= deadline) break;
        SDL_Delay(poll_ms);
    }
    if (*pointer) XUngrabPointer(x11.display, CurrentTime);
    if (keyboard) XUngrabKeyboard(x11.display, CurrentTime);
    XFlush(x11.display);
    *pointer = false;
    return false;
}

// One SDL hint set for the selection and put back as it was afterwards (hints are process-wide).
struct Hint_Override {
    const char* name = nullptr;
    bool had_value = false;
    std::string previous;
};

Hint_Override override_hint(const char* name, const char* value) {
    const char* current = SDL_GetHint(name);
    Hint_Override saved{name, current != nullptr, current ? current : ""};
    SDL_SetHint(name, value);
    return saved;
}

void restore_hint(const Hint_Override& saved) {
    SDL_SetHint(saved.name, saved.had_value ? saved.previous.c_str() : nullptr);
}

// The software renderer: one still picture, redrawn only when the drag moves, and presented the same way on
// every X server. It draws into the window's framebuffer, which SDL by default backs with an OpenGL texture: that
// loads libGL, makes a throw-away window to probe it, and destroys the new window to make it again with an
// OpenGL visual, all before the frozen picture can show. X11's own (shared-memory) framebuffer is asked for
// instead. SDL settles this once per process, at the first window framebuffer it makes.
SDL_Renderer* create_software_renderer(SDL_Window* window) {
    Hint_Override acceleration = override_hint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    SDL_Renderer* renderer = SDL_CreateRenderer(window, SDL_SOFTWARE_RENDERER);
    restore_hint(acceleration);
    return renderer;
}

// The buttons pressed and released in the selection's window are kept from SDL and handed to the selection as SDL
// events of their own. SDL would otherwise hold a button down that was pressed here and let go after the window was
// gone (cancelled in the middle of a drag, or destroyed by another program): the release then reaches no window of
// the program, and SDL would take the next press anywhere for no change and drop it, so that the first click on
// the main window did nothing. Wheel steps go to SDL as ever.
//
// Nor is SDL told of the window's state. SDL sets a window's grabs to its own idea of them, which is none, when the
// window gains or loses the focus, when the pointer enters or leaves it and when it is mapped: it would let go of the
// keyboard and the pointer the selection grabbed on SDL's connection. And SDL takes an unmap for a minimize, and maps
// the window again the next time it hears it is shown. SDL is handed the window mapped and goes on thinking so: an
// unmap by another program is for the watch to find (it hears of it before this hook). Called by SDL while it pumps
// its events; UI thread.
bool take_buttons(void* data, XEvent* event) {
    const Selection& s = *static_cast<const Selection*>(data);
    switch (event->type) {
    case FocusIn:
    case FocusOut:
    case EnterNotify:
    case LeaveNotify:
    case MapNotify:
    case UnmapNotify:
    case PropertyNotify:
        if (event->xany.window == s.x11_window) return false;
        break;
    default:
        break;
    }
    if (event->type != GenericEvent || event->xcookie.extension != s.xinput_opcode || !event->xcookie.data)
        return true;
    if (event->xcookie.evtype != XI_ButtonPress && event->xcookie.evtype != XI_ButtonRelease) return true;
    const auto* device = static_cast<const XIDeviceEvent*>(event->xcookie.data);
    if (device->event != s.x11_window || (device->detail >= 4 && device->detail <= 7)) return true;
    // Each press comes twice, from the pointer device and from the master pointer that follows it: one is enough.
    if (device->deviceid != device->sourceid) return false;
    bool down = event->xcookie.evtype == XI_ButtonPress;
    SDL_Event button{};
    button.type = down ? SDL_EVENT_MOUSE_BUTTON_DOWN : SDL_EVENT_MOUSE_BUTTON_UP;
    button.button.timestamp = SDL_GetTicksNS();
    button.button.windowID = s.id;
    button.button.which = 0;  // the one mouse SDL reports every pointer as
    button.button.button = Uint8(device->detail > 7 ? device->detail - (8 - SDL_BUTTON_X1) : device->detail);
    button.button.down = down;
    button.button.clicks = 1;
    button.button.x = float(device->event_x);
    button.button.y = float(device->event_y);
    SDL_PushEvent(&button);
    return false;
}

// The selection's window, made on a connection of our own (`own`) and handed to SDL as an outside window. Another
// program may destroy it the moment it exists: SDL, had it made the window, would read the state of a window gone
// by then as nonsense (and act on it), and would wait for ever for a gone window to be mapped or unmapped. This
// way the watch has the window's number before anyone can use it, SDL reads a window that exists (the making is
// done before SDL is told of it) or one known gone, and SDL waits for no event of an outside window. It is what SDL
// would make of a borderless, always-on-top utility window over the desktop, except that no window manager takes it
// on (override-redirect). The connection also hears of every change in the stacking of the root's children.
Window create_selection_window(Display* own, Rect desktop) {
    XSetWindowAttributes attributes{};
    attributes.background_pixmap = 0;  // nothing is drawn by the server before the first picture
    attributes.border_pixel = 0;
    attributes.override_redirect = True;
    XSelectInput(own, DefaultRootWindow(own), SubstructureNotifyMask);
    return XCreateWindow(own, DefaultRootWindow(own), desktop.x, desktop.y, unsigned(desktop.width),
                         unsigned(desktop.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                         CWBackPixmap | CWBorderPixel | CWOverrideRedirect, &attributes);
}

// A close request (a client message sent to the window's maker, which is our own connection here, not SDL's) is read
// there (read_own_events), with the root's changes of stacking.
struct Close_Request {
    Atom protocols = 0, delete_window = 0;
};

// Gives the window the properties SDL gives a borderless, always-on-top utility window, and the atoms of the close
// request it accepts.
Close_Request describe_selection_window(Display* own, Window window, Rect desktop) {
    const char* names[] = {"_NET_WM_NAME",     "UTF8_STRING",         "_NET_WM_WINDOW_TYPE",
                           "_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_STATE", "_NET_WM_STATE_ABOVE",
                           "_NET_WM_STATE_SKIP_TASKBAR",  "_NET_WM_STATE_SKIP_PAGER", "_MOTIF_WM_HINTS",
                           "WM_DELETE_WINDOW", "_NET_WM_PID", "WM_PROTOCOLS"};
    constexpr int count = sizeof names / sizeof names[0];
    Atom atoms[count];
    if (!XInternAtoms(own, const_cast<char**>(names), count, False, atoms)) return {};
    const char* title = "Select a text region";
    XStoreName(own, window, title);
    XChangeProperty(own, window, atoms[0], atoms[1], 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title), int(std::strlen(title)));
    Atom type = atoms[3];
    XChangeProperty(own, window, atoms[2], XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&type), 1);
    Atom state[] = {atoms[5], atoms[6], atoms[7]};
    XChangeProperty(own, window, atoms[4], XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(state), 3);
    long motif[5] = {1L << 1, 0, 0, 0, 0};  // the decorations field is given, and it is none
    XChangeProperty(own, window, atoms[8], atoms[8], 32, PropModeReplace, reinterpret_cast<unsigned char*>(motif), 5);
    Atom protocols[] = {atoms[9]};  // a close request: see read_own_events
    XSetWMProtocols(own, window, protocols, 1);
    long pid = long(getpid());
    XChangeProperty(own, window, atoms[10], XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid),
                    1);
    if (XSizeHints* size = XAllocSizeHints()) {
        size->flags = USPosition | USSize;
        size->x = desktop.x;
        size->y = desktop.y;
        size->width = desktop.width;
        size->height = desktop.height;
        XSetWMNormalHints(own, window, size);
        XFree(size);
    }
    if (XWMHints* hints = XAllocWMHints()) {
        hints->flags = InputHint | StateHint;
        hints->input = True;
        hints->initial_state = NormalState;
        XSetWMHints(own, window, hints);
        XFree(hints);
    }
    if (XClassHint* class_hint = XAllocClassHint()) {
        class_hint->res_name = const_cast<char*>("quenlith");
        class_hint->res_class = const_cast<char*>("Quenlith");
        XSetClassHint(own, window, class_hint);
        XFree(class_hint);
    }
    return Close_Request{atoms[11], atoms[9]};
}

// Reads what came to our own connection. True when the window was asked to close. Another window mapped, moved in
// the stacking or raised meanwhile (a window manager restacking its frames, a window kept always on top) may now lie
// over the window: it is raised again, above all of them. Its own restacking is no cause, so this never feeds itself.
bool read_own_events(Display* own, Window window, Close_Request close) {
    bool requested = false, restacked = false;
    while (XPending(own) > 0) {
        XEvent event;
        XNextEvent(own, &event);
        switch (event.type) {
        case ClientMessage:
            requested = requested || (event.xclient.message_type == close.protocols && event.xclient.format == 32 &&
                                      Atom(event.xclient.data.l[0]) == close.delete_window);
            break;
        case ConfigureNotify: restacked = restacked || event.xconfigure.window != window; break;
        case MapNotify: restacked = restacked || event.xmap.window != window; break;
        case CirculateNotify: restacked = restacked || event.xcirculate.window != window; break;
        default: break;
        }
    }
    if (restacked) {
        XRaiseWindow(own, window);
        XFlush(own);
    }
    return requested;
}

// Whether the window is on the screen. No window manager stands between its map and the server, so a window that
// is not, once its map was carried out, was unmapped (or destroyed) by another program.
bool viewable(Display* display, Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

bool run_selection(X11_Capture& capture, Rect desktop, Rect* selected) {
    Selection s;
    s.desktop = desktop;
    Capture_Frame frozen;
    if (!x11_capture_region(capture, desktop, frozen).ok()) return false;
    Display* own = XOpenDisplay(nullptr);
    if (!own) {
        free_capture_frame(frozen);
        return false;
    }

    bool accepted = false;
    Window own_window = create_selection_window(own, desktop);
    s.x11_window = own_window;
    x11_window_watch_start(own_window, take_buttons, &s);
    Close_Request close = describe_selection_window(own, own_window, desktop);
    // Mapped by its maker before SDL is told of it, for SDL to take it as shown (see take_buttons). No window manager
    // is asked: none takes the window on. Until the first picture the screen shows through it, as frozen.
    XMapRaised(own, own_window);
    XSync(own, False);  // made and mapped, for the server, before SDL asks about it
    s.window = x11_wrap_watched_window(own_window);
    X11_Handles x11 = x11_handles(s.window);
    s.id = s.window ? SDL_GetWindowID(s.window) : 0;
    int first_event = 0, first_error = 0;
    if (x11.display && !XQueryExtension(x11.display, "XInputExtension", &s.xinput_opcode, &first_event, &first_error))
        s.xinput_opcode = -1;
    // Of a window gone before SDL read it, SDL read nothing usable: no picture is made for it.
    if (s.window && x11_window_watch_loss(x11.display) == X11_Window_Loss::Present)
        s.renderer = create_software_renderer(s.window);
    if (s.renderer)
        s.frozen = SDL_CreateTexture(s.renderer, SDL_PIXELFORMAT_BGRA32, SDL_TEXTUREACCESS_STATIC, desktop.width,
                                     desktop.height);
    Cursor cursor = 0;
    s.display = x11.display;
    if (s.frozen && x11.display && x11.window) {
        // The capture's fourth byte carries no meaning: the frozen picture is copied without blending.
        SDL_UpdateTexture(s.frozen, nullptr, frozen.pixels.data(), frozen.stride);
        SDL_SetTextureBlendMode(s.frozen, SDL_BLENDMODE_NONE);
        SDL_SetRenderDrawBlendMode(s.renderer, SDL_BLENDMODE_BLEND);
        free_capture_frame(frozen);
        cursor = XCreateFontCursor(x11.display, XC_crosshair);
        paint(s);
        SDL_WindowID id = s.id;
        bool pointer_grabbed = false;
        if (viewable(x11.display, x11.window) && grab_input(x11, cursor, &pointer_grabbed)) {
            SDL_Event event;
            while (!s.finished) {
                bool changed = false;
                if (SDL_WaitEventTimeout(&event, 10)) {
                    changed = handle(s, event, id);
                    while (!s.finished && SDL_PollEvent(&event)) changed = handle(s, event, id) || changed;
                }
                bool close_asked = read_own_events(own, own_window, close);
                if (close_asked || x11_window_watch_loss(x11.display) != X11_Window_Loss::Present) cancel(s);
                // The pointer is followed by position as well: with the pointer grabbed, the window system
                // may report the drag's motion in a form SDL does not pass on.
                if (s.dragging && !s.finished) {
                    Point now = pointer_now(s);
                    if (now.x != s.current.x || now.y != s.current.y) {
                        s.current = now;
                        changed = true;
                    }
                }
                if (changed && !s.finished) paint(s);
                if (!pointer_grabbed && !s.finished && !left_button_down(x11.display))
                    pointer_grabbed = grab_pointer(x11, cursor);
            }
            if (pointer_grabbed) XUngrabPointer(x11.display, CurrentTime);
            XUngrabKeyboard(x11.display, CurrentTime);
            XFlush(x11.display);
            Rect r = drag_rect(s);
            if (!s.cancelled && s.dragging && r.width > 3 && r.height > 3) {
                *selected = Rect{r.x + desktop.x, r.y + desktop.y, r.width, r.height};
                accepted = true;
            }
        }
    }
    free_capture_frame(frozen);
    if (cursor) XFreeCursor(x11.display, cursor);
    if (s.frozen) SDL_DestroyTexture(s.frozen);
    if (s.renderer) SDL_DestroyRenderer(s.renderer);
    x11_watched_window_release(s.window, own, own_window);
    XCloseDisplay(own);
    if (s.quit_seen) {
        SDL_Event quit{};
        quit.type = SDL_EVENT_QUIT;
        SDL_PushEvent(&quit);
    }
    return accepted;
}

}  // namespace

bool x11_select_region(X11_Capture& capture, Rect& region) {
    region = Rect{};
    if (selection_running) return false;
    // The selection window is destroyed right after the click that ends it: SDL may still be waking itself
    // through that window.
    x11_tolerate_stale_wakeups();
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    selection_running = true;
    bool released = wait_for_release(display);
    Rect desktop{0, 0, DisplayWidth(display, DefaultScreen(display)), DisplayHeight(display, DefaultScreen(display))};
    XCloseDisplay(display);
    bool accepted = false;
    if (released && desktop.width > 0 && desktop.height > 0) accepted = run_selection(capture, desktop, &region);
    selection_running = false;
    if (!accepted) region = Rect{};
    return accepted;
}
