// Region selection on X11: the whole root window (the virtual desktop across monitors, origin 0, 0) is frozen
// into a frame, shown dimmed 1:1 in a window over it, and the user drags a rectangle, drawn undimmed inside a blue
// frame.
//
// The window is the selection's alone: made, drawn and read on a display connection of its own, never shown to SDL.
// Another program may destroy it outright (`xdotool windowclose`) or hide it (`xdotool windowunmap`) at any moment,
// from the moment it exists; a toolkit that held it would read a window gone under it as nonsense and act on that.
// Here a destroy or an unmap is one more event on that connection, and cancels as Escape does; every error drawn by
// a request on a window gone is dropped (x11_errors.h).
//
// No window manager takes the window on (override-redirect), as screen-selection tools make theirs: a manager would
// frame it, fit it into its work area, place it, and take it on with a brief unmap and iconify of its own. It lies
// at the root's origin at the root's size. No manager gives it the keyboard: the pointer and the keyboard are grabbed
// for it, so the drag and Escape reach it wherever they happen; a refused grab cancels.
//
// Escape cancels from the click that asked for the selection on, wherever it lands. Until the keyboard is grabbed a
// key reaches whatever window has the focus (the main window on its way off the screen, another the manager gave it
// to, none), so the system-wide key watch hears it: it is asked while the button is let go, between tries of a grab
// another program holds up and on every pass of the loop, and after catching up with the server (every press the
// server took until then counted) right before the map and once the keyboard is held, after which every press reaches
// the window. The picture the user sees first is on the server before the window is mapped, and the keyboard and the
// pointer are asked for in the same batch of requests as the map: no picture is made while the window is on the
// screen and the keyboard not yet its own, a time in which the user, seeing it, would press Escape into another
// window. Without a watch only a key still held is seen before the grab.
//
// The server draws the picture: the dimmed screen with its banner is the window's background, set before the map, so
// that the server paints it at the map and repaints whatever another window uncovers with no work of ours, and the drag
// is the undimmed screen copied from a second picture kept on the server (sent once the keyboard is held, so that the
// map waits for the background alone), inside a frame. Another window may be stacked over the selection (a window
// manager restacking its frames, a window kept always on top): the selection raises itself again when something really
// lies over it, at most ten times a second, and less often the more often it is covered again, so that beside a window
// that raises itself in turn the two do not trade places as fast as the server lets them.
//
// The selection runs a nested loop on the UI thread until the user finishes. SDL's events until its end (all of
// other windows: an Escape that reached the main window before it went among them) are dropped, except a quit,
// which is put back for the frame loop to see.
//
// States: waiting for the starting click's button to be released -> frozen screen pictured on the server -> shown with
// the keyboard and the pointer -> the drag's picture on the server -> dragging -> accepted, not accepted or cancelled;
// Escape cancels in each.
// Only one selection runs at a time.
#include <SDL3/SDL.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "domain/base/thread.h"
#include "platform/screen_capture.h"
#include "platform/x11_window.h"

// Last: Xlib defines macros such as None that clash with our names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>

#include "platform/x11_errors.h"
#include "platform/x11_stacking.h"

namespace {

constexpr int dim_alpha = 135;
constexpr SDL_Color frame_colour{45, 166, 255, 255};
constexpr SDL_Color banner_fill{18, 22, 30, 255};
constexpr SDL_Color banner_text_colour{242, 246, 255, 255};
constexpr const char* banner_text = "Drag to select text    Esc to cancel";
constexpr int64_t poll_ms = 5;
constexpr int loop_wait_ms = 10;
// With a compositing manager a window just hidden stays on screen until the manager's next repaint.
constexpr int64_t composited_hide_ms = 32;
constexpr int64_t grab_limit_ms = 1000;

bool selection_running = false;

struct Point {
    int32_t x = 0, y = 0;
};

struct Selection {
    Display* own = nullptr;  // the selection's connection; its errors are dropped
    X11_Key_Watch* watch = nullptr;  // the system-wide Escape watch, not owned; may be null
    Window root = 0;
    Window window = 0;
    Pixmap frozen = 0;       // the screen as it was, undimmed: what the drag shows
    GC gc = nullptr;
    Cursor cursor = 0;
    unsigned long frame_pixel = 0;
    KeyCode escape = 0;
    Atom protocols = 0, delete_window = 0;
    Rect desktop{};
    Rect banner{};
    Point anchor, current;
    Rect shown_drag{};        // the drag the window shows now (empty: none)
    bool dragging = false;
    bool finished = false;
    bool cancelled = false;
    bool quit_seen = false;
    bool mapped = false;      // our map was carried out: an unmap since then is another program's
    bool redraw = false;      // the drag must be drawn again whole (uncovered)
    X11_Raise_Pacing raise;  // when the selection may raise itself again
};

// The keyboard as it is now: a press already let go is missed.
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

// Whether Escape was pressed since the caller's mark, or is held: through the watch where there is one (a press
// counts once: the first true cancels), else as the keyboard is now on `display`.
bool escape_heard(X11_Key_Watch* watch, Display* display) {
    return watch ? x11_key_watch_escape_down(watch) : escape_down(display);
}

// Waits until the click that started the selection is over (and, with a compositing manager, until the
// program's hidden windows have left the screen). False when Escape was heard meanwhile.
bool wait_for_release(Display* display, X11_Key_Watch* watch) {
    int64_t earliest = monotonic_ns() + (x11_compositing_manager_owned(display) ? composited_hide_ms * 1000000 : 0);
    for (;;) {
        if (escape_heard(watch, display)) return false;
        if (!left_button_down(display) && monotonic_ns() >= earliest) return true;
        SDL_Delay(poll_ms);
    }
}

bool has_area(Rect r) { return r.width > 0 && r.height > 0; }

Rect intersection(Rect a, Rect b) {
    int32_t left = std::max(a.x, b.x), top = std::max(a.y, b.y);
    int32_t right = std::min(a.x + a.width, b.x + b.width), bottom = std::min(a.y + a.height, b.y + b.height);
    if (right <= left || bottom <= top) return Rect{};
    return Rect{left, top, right - left, bottom - top};
}

Rect drag_rect(const Selection& s) {
    return Rect{std::min(s.anchor.x, s.current.x), std::min(s.anchor.y, s.current.y),
                std::abs(s.anchor.x - s.current.x), std::abs(s.anchor.y - s.current.y)};
}

Point clamped(const Selection& s, int x_root, int y_root) {
    return Point{std::clamp(int32_t(x_root) - s.desktop.x, 0, s.desktop.width),
                 std::clamp(int32_t(y_root) - s.desktop.y, 0, s.desktop.height)};
}

void cancel(Selection& s) {
    s.finished = true;
    s.cancelled = true;
}

// ---------------------------------------------------------------------------------------------------------------
// The pictures
// ---------------------------------------------------------------------------------------------------------------

// The banner: 46 px high near the top, centred, at most 470 px wide. Empty on a desktop too narrow for it.
Rect banner_rect(Rect desktop) {
    int32_t half = desktop.width / 2;
    int32_t left = half < 256 ? 20 : half - 235;
    int32_t right = std::min(desktop.width - 20, half + 235);
    if (right <= left) return Rect{};
    return Rect{left, 24, right - left, 46};
}

// The frozen screen dimmed, with the banner over it, drawn by SDL's software renderer into a copy of the frame.
bool compose_dimmed(const Capture_Frame& frozen, Rect banner, std::vector<uint8_t>& pixels) {
    pixels = frozen.pixels;
    SDL_Surface* surface = SDL_CreateSurfaceFrom(frozen.width, frozen.height, SDL_PIXELFORMAT_BGRX32, pixels.data(),
                                                 frozen.stride);
    if (!surface) return false;
    SDL_Renderer* renderer = SDL_CreateSoftwareRenderer(surface);
    if (!renderer) {
        SDL_DestroySurface(surface);
        return false;
    }
    SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_BLEND);
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, dim_alpha);
    SDL_RenderFillRect(renderer, nullptr);
    if (has_area(banner)) {
        SDL_SetRenderDrawColor(renderer, banner_fill.r, banner_fill.g, banner_fill.b, 255);
        SDL_FRect fill{float(banner.x), float(banner.y), float(banner.width), float(banner.height)};
        SDL_RenderFillRect(renderer, &fill);
        // SDL's built-in 8 x 8 font, drawn twice as large where the banner has room.
        float length = float(SDL_strlen(banner_text));
        float scale = float(banner.width) >= 2.0f * 8.0f * length + 16 ? 2.0f : 1.0f;
        float text_width = 8.0f * scale * length;
        SDL_SetRenderScale(renderer, scale, scale);
        SDL_SetRenderDrawColor(renderer, banner_text_colour.r, banner_text_colour.g, banner_text_colour.b, 255);
        SDL_RenderDebugText(renderer, (float(banner.x) + (float(banner.width) - text_width) / 2) / scale,
                            (float(banner.y) + (float(banner.height) - 8 * scale) / 2) / scale, banner_text);
        SDL_SetRenderScale(renderer, 1, 1);
    }
    SDL_RenderPresent(renderer);
    SDL_DestroyRenderer(renderer);
    SDL_DestroySurface(surface);
    return true;
}

// A picture of the desktop's size on the server, holding `pixels` (BGRA rows of `stride` bytes, the fourth byte
// without meaning). 0 when the server's visual is one we cannot fill.
Pixmap upload_picture(Display* own, Window window, int width, int height, const uint8_t* pixels, int stride) {
    int screen = DefaultScreen(own);
    Visual* visual = DefaultVisual(own, screen);
    unsigned depth = unsigned(DefaultDepth(own, screen));
    // In memory a 32-bit little-endian 0x00RRGGBB pixel is blue, green, red, pad: the frame as it is.
    XImage* image = XCreateImage(own, visual, depth, ZPixmap, 0, const_cast<char*>(reinterpret_cast<const char*>(pixels)),
                                 unsigned(width), unsigned(height), 32, stride);
    if (!image) return 0;
    image->byte_order = LSBFirst;
    bool direct = image->bits_per_pixel == 32 && visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 &&
                  visual->blue_mask == 0xff;
    std::vector<char> converted;
    if (!direct) {
        // Any other true-colour visual: each pixel made anew from its channels.
        image->data = nullptr;
        XDestroyImage(image);
        image = XCreateImage(own, visual, depth, ZPixmap, 0, nullptr, unsigned(width), unsigned(height), 32, 0);
        if (!image) return 0;
        converted.resize(size_t(image->bytes_per_line) * size_t(height));
        image->data = converted.data();
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const uint8_t* p = pixels + size_t(y) * size_t(stride) + size_t(x) * 4;
                XPutPixel(image, x, y, x11_visual_pixel(visual, p[2], p[1], p[0]));
            }
    }
    Pixmap picture = XCreatePixmap(own, window, unsigned(width), unsigned(height), depth);
    GC gc = XCreateGC(own, picture, 0, nullptr);
    XPutImage(own, picture, gc, image, 0, 0, 0, 0, unsigned(width), unsigned(height));
    XFreeGC(own, gc);
    image->data = nullptr;  // the pixels are the caller's or `converted`'s
    XDestroyImage(image);
    return picture;
}

// Gives the window, not yet mapped, its background: the dimmed screen with the banner, which the server paints on its
// own from the map on. False when it cannot be made.
bool give_background(Selection& s, const Capture_Frame& frozen) {
    std::vector<uint8_t> dimmed;
    if (!compose_dimmed(frozen, s.banner, dimmed)) return false;
    Pixmap background = upload_picture(s.own, s.window, frozen.width, frozen.height, dimmed.data(), frozen.stride);
    if (!background) return false;
    XSetWindowBackgroundPixmap(s.own, s.window, background);
    XFreePixmap(s.own, background);  // the window keeps it
    s.gc = XCreateGC(s.own, s.window, 0, nullptr);
    XSetForeground(s.own, s.gc, s.frame_pixel);
    return true;
}

// Gives the window the undimmed screen for the drag. Sent after the map and the grab, so that the server paints the
// background the user sees first without waiting for it; the drag's copies from it follow it on the connection.
bool give_drag_picture(Selection& s, const Capture_Frame& frozen) {
    s.frozen = upload_picture(s.own, s.window, frozen.width, frozen.height, frozen.pixels.data(), frozen.stride);
    return s.frozen != 0;
}

void clear(Selection& s, Rect r) {
    if (has_area(r)) XClearArea(s.own, s.window, r.x, r.y, unsigned(r.width), unsigned(r.height), False);
}

// Shows the drag as it is now: what the old one covered and the new one does not goes back to the background, the
// new one shows the frozen screen inside its frame, and the banner stays on top.
void show_drag(Selection& s) {
    Rect now = s.dragging ? drag_rect(s) : Rect{};
    if (!has_area(now)) now = Rect{};
    if (now == s.shown_drag && !s.redraw) return;
    Rect old = s.shown_drag;
    if (has_area(old)) {
        if (!has_area(now)) {
            clear(s, old);
        } else {
            // The old rectangle less the new one: the bands above and below it, then left and right between them.
            int32_t old_right = old.x + old.width, old_bottom = old.y + old.height;
            int32_t now_right = now.x + now.width, now_bottom = now.y + now.height;
            int32_t top = std::max(old.y, now.y), bottom = std::min(old_bottom, now_bottom);
            clear(s, Rect{old.x, old.y, old.width, std::min(now.y, old_bottom) - old.y});
            clear(s, Rect{old.x, std::max(now_bottom, old.y), old.width, old_bottom - std::max(now_bottom, old.y)});
            if (bottom > top) {
                clear(s, Rect{old.x, top, std::min(now.x, old_right) - old.x, bottom - top});
                clear(s, Rect{std::max(now_right, old.x), top, old_right - std::max(now_right, old.x), bottom - top});
            }
        }
    }
    if (has_area(now)) {
        XCopyArea(s.own, s.frozen, s.window, s.gc, now.x, now.y, unsigned(now.width), unsigned(now.height), now.x,
                  now.y);
        int32_t t = std::min({now.width, now.height, 4});
        XRectangle strips[4] = {
            {short(now.x), short(now.y), (unsigned short)now.width, (unsigned short)t},
            {short(now.x), short(now.y + now.height - t), (unsigned short)now.width, (unsigned short)t},
            {short(now.x), short(now.y), (unsigned short)t, (unsigned short)now.height},
            {short(now.x + now.width - t), short(now.y), (unsigned short)t, (unsigned short)now.height},
        };
        XFillRectangles(s.own, s.window, s.gc, strips, 4);
    }
    if (has_area(intersection(s.banner, now)) || has_area(intersection(s.banner, old))) clear(s, s.banner);
    s.shown_drag = now;
    s.redraw = false;
    XFlush(s.own);
}

// ---------------------------------------------------------------------------------------------------------------
// The window
// ---------------------------------------------------------------------------------------------------------------

// The selection's window over the desktop, hearing of its own destroy, unmap and exposure and of the user's input
// from the moment it exists; the connection also hears of every change in the stacking of the root's children.
Window create_selection_window(Selection& s) {
    XSetWindowAttributes attributes{};
    attributes.background_pixmap = 0;  // none until its background, which it has before it is mapped
    attributes.border_pixel = 0;
    attributes.override_redirect = True;
    attributes.cursor = s.cursor;
    attributes.event_mask = StructureNotifyMask | ExposureMask | KeyPressMask | ButtonPressMask | ButtonReleaseMask |
                            PointerMotionMask;
    XSelectInput(s.own, s.root, SubstructureNotifyMask);
    return XCreateWindow(s.own, s.root, s.desktop.x, s.desktop.y, unsigned(s.desktop.width),
                         unsigned(s.desktop.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                         CWBackPixmap | CWBorderPixel | CWOverrideRedirect | CWCursor | CWEventMask, &attributes);
}

// Gives the window the properties of a borderless, always-on-top utility window of the program, and notes the atoms
// of the close request it accepts.
void describe_selection_window(Selection& s) {
    const char* names[] = {"_NET_WM_NAME",     "UTF8_STRING",         "_NET_WM_WINDOW_TYPE",
                           "_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_STATE", "_NET_WM_STATE_ABOVE",
                           "_NET_WM_STATE_SKIP_TASKBAR",  "_NET_WM_STATE_SKIP_PAGER", "_MOTIF_WM_HINTS",
                           "WM_DELETE_WINDOW", "_NET_WM_PID", "WM_PROTOCOLS"};
    constexpr int count = sizeof names / sizeof names[0];
    Atom atoms[count];
    if (!XInternAtoms(s.own, const_cast<char**>(names), count, False, atoms)) return;
    Display* own = s.own;
    Window window = s.window;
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
    Atom protocols[] = {atoms[9]};
    XSetWMProtocols(own, window, protocols, 1);
    long pid = long(getpid());
    XChangeProperty(own, window, atoms[10], XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid),
                    1);
    if (XSizeHints* size = XAllocSizeHints()) {
        size->flags = USPosition | USSize;
        size->x = s.desktop.x;
        size->y = s.desktop.y;
        size->width = s.desktop.width;
        size->height = s.desktop.height;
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
    s.protocols = atoms[11];
    s.delete_window = atoms[9];
}

// Whether the window is on the screen now; false for a window gone (its error is dropped).
bool viewable(Display* own, Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(own, window, &attributes) && attributes.map_state == IsViewable;
}

// ---------------------------------------------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------------------------------------------

void handle(Selection& s, const XEvent& event) {
    switch (event.type) {
    case KeyPress:
        if (event.xkey.keycode == s.escape) cancel(s);
        break;
    case ButtonPress:
        if (event.xbutton.button == Button1) {
            s.anchor = s.current = clamped(s, event.xbutton.x_root, event.xbutton.y_root);
            s.dragging = true;
        }
        break;
    case MotionNotify:
        if (!s.dragging) {
            // The starting press came before the window could hear of it, and the button is still held: the drag
            // starts here.
            if ((event.xmotion.state & Button1Mask) == 0) break;
            s.anchor = clamped(s, event.xmotion.x_root, event.xmotion.y_root);
            s.dragging = true;
        }
        s.current = clamped(s, event.xmotion.x_root, event.xmotion.y_root);
        break;
    case ButtonRelease:
        if (event.xbutton.button == Button3) {
            cancel(s);
        } else if (event.xbutton.button == Button1 && s.dragging) {
            s.current = clamped(s, event.xbutton.x_root, event.xbutton.y_root);
            s.finished = true;
        }
        break;
    case ClientMessage:
        if (event.xclient.window == s.window && event.xclient.message_type == s.protocols &&
            event.xclient.format == 32 && Atom(event.xclient.data.l[0]) == s.delete_window)
            cancel(s);
        break;
    case DestroyNotify:
        if (event.xdestroywindow.window == s.window) cancel(s);
        break;
    case UnmapNotify:
        // Nothing but another program unmaps it once our map was carried out; it counts while it stays unmapped.
        if (event.xunmap.window == s.window && s.mapped && !viewable(s.own, s.window)) cancel(s);
        break;
    case MapNotify:
    case ConfigureNotify:
    case CirculateNotify:
        if (x11_stacking_changed_by_another(event, &s.window, 1)) s.raise.due = true;
        break;
    case Expose:
        if (event.xexpose.window == s.window) s.redraw = true;
        break;
    default:
        break;
    }
}

void read_events(Selection& s) {
    while (!s.finished && XPending(s.own) > 0) {
        XEvent event;
        XNextEvent(s.own, &event);
        handle(s, event);
    }
}

// SDL's events meanwhile belong to other windows: dropped. True when a quit was among them.
bool drop_sdl_events() {
    bool quit = false;
    SDL_Event event;
    while (SDL_PollEvent(&event))
        if (event.type == SDL_EVENT_QUIT) quit = true;
    return quit;
}

void wait_for_events(Selection& s, int timeout_ms) {
    if (XPending(s.own) > 0) return;
    pollfd connection{ConnectionNumber(s.own), POLLIN, 0};
    poll(&connection, 1, timeout_ms);
}

// Grabs the keyboard and the pointer for the window, the keyboard first: asked right after the map, the first try
// goes to the server in the map's batch of requests. Another program may hold a grab for a moment; Escape it hears
// meanwhile reaches that program, and the watch cancels on it. A press that already landed in the window holds the
// pointer for it (an implicit grab): the selection goes on with that and grabs the pointer once the button is let
// go. False (nothing held) when the keyboard, or the pointer without a press, cannot be had within a second, or the
// selection ended meanwhile.
bool grab_pointer(Selection& s) {
    return XGrabPointer(s.own, s.window, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                        GrabModeAsync, GrabModeAsync, 0, s.cursor, CurrentTime) == GrabSuccess;
}

bool grab_input(Selection& s, bool* pointer) {
    int64_t deadline = monotonic_ns() + grab_limit_ms * 1000000;
    bool keyboard = false;
    *pointer = false;
    for (;;) {
        if (!keyboard)
            keyboard = XGrabKeyboard(s.own, s.window, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
        if (!*pointer) *pointer = grab_pointer(s);
        if (keyboard && (*pointer || left_button_down(s.own))) return true;
        read_events(s);
        if (!s.finished && escape_heard(s.watch, s.own)) cancel(s);
        if (s.finished || monotonic_ns() >= deadline || x11_display_lost()) break;
        SDL_Delay(poll_ms);
    }
    if (*pointer) XUngrabPointer(s.own, CurrentTime);
    if (keyboard) XUngrabKeyboard(s.own, CurrentTime);
    XFlush(s.own);
    *pointer = false;
    return false;
}

// A screen that cannot be read (Xwayland's) ends the selection before anything of it shows, with the capture's error
// in `failure` (may be null).
bool run_selection(X11_Capture& capture, X11_Key_Watch* watch, Rect desktop, Rect* selected, bool* quit_seen,
                   Provider_Error* failure) {
    Capture_Frame frozen;
    Provider_Error frozen_error = x11_capture_region(capture, desktop, frozen);
    if (!frozen_error.ok()) {
        if (failure) *failure = frozen_error;
        return false;
    }
    Selection s;
    s.watch = watch;
    s.desktop = desktop;
    s.banner = banner_rect(desktop);
    s.own = XOpenDisplay(nullptr);
    if (!s.own) {
        free_capture_frame(frozen);
        return false;
    }
    x11_display_loss_survived(s.own);
    // From here every request may name a window another program destroyed.
    x11_errors_dropped(s.own);
    s.root = DefaultRootWindow(s.own);
    s.escape = XKeysymToKeycode(s.own, XStringToKeysym("Escape"));
    s.frame_pixel = x11_visual_pixel(DefaultVisual(s.own, DefaultScreen(s.own)), frame_colour.r, frame_colour.g,
                                     frame_colour.b);
    s.cursor = XCreateFontCursor(s.own, XC_crosshair);
    s.window = create_selection_window(s);
    describe_selection_window(s);
    bool pictured = give_background(s, frozen);
    read_events(s);  // a window another program destroyed already is not shown
    if (pictured && !s.finished) {
        // Every press until now counted: one made while the main window went or the screen was pictured ends the
        // selection before anything of it shows.
        x11_key_watch_catch_up(s.watch);
        if (escape_heard(s.watch, s.own)) cancel(s);
    }

    bool accepted = false;
    bool pointer_grabbed = false;
    bool shown = false;
    if (pictured && !s.finished) {
        XMapRaised(s.own, s.window);
        // Events are read only after the grab's first answer, which comes after the map was carried out: an unmap
        // read from then on is another program's.
        s.mapped = true;
        shown = grab_input(s, &pointer_grabbed);
        if (shown && !give_drag_picture(s, frozen)) cancel(s);
    }
    free_capture_frame(frozen);
    if (shown) {
        // A press the server handled before the grab reached another window; once the watch has caught up it has
        // counted every such press, and every later one reaches the window.
        x11_key_watch_catch_up(s.watch);
        if (escape_heard(s.watch, s.own)) cancel(s);
        while (!s.finished) {
            wait_for_events(s, loop_wait_ms);
            read_events(s);
            // The X server's end leaves the connection's descriptor readable with nothing to read.
            if (x11_display_lost()) cancel(s);
            if (drop_sdl_events()) {
                s.quit_seen = true;
                cancel(s);
            }
            // A press the catch-up left uncounted when it met its limit; every later press reaches the window too.
            if (s.watch && x11_key_watch_escape_down(s.watch)) cancel(s);
            if (s.finished) break;
            x11_raise_when_covered(s.own, &s.raise, &s.window, 1);
            show_drag(s);
            if (!pointer_grabbed && !left_button_down(s.own)) pointer_grabbed = grab_pointer(s);
        }
        Rect r = drag_rect(s);
        if (!s.cancelled && s.dragging && r.width > 3 && r.height > 3) {
            *selected = Rect{r.x + desktop.x, r.y + desktop.y, r.width, r.height};
            accepted = true;
        }
        if (pointer_grabbed) XUngrabPointer(s.own, CurrentTime);
        XUngrabKeyboard(s.own, CurrentTime);
    }
    XDestroyWindow(s.own, s.window);
    if (s.frozen) XFreePixmap(s.own, s.frozen);
    if (s.gc) XFreeGC(s.own, s.gc);
    if (s.cursor) XFreeCursor(s.own, s.cursor);
    XSync(s.own, False);  // gone from the screen on return
    x11_errors_heeded(s.own);
    XCloseDisplay(s.own);
    *quit_seen = s.quit_seen;
    return accepted;
}

}  // namespace

bool x11_select_region(X11_Capture& capture, X11_Key_Watch* escape_watch, Rect& region, Provider_Error* failure) {
    region = Rect{};
    if (failure) *failure = Provider_Error{};
    if (selection_running) return false;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    x11_display_loss_survived(display);
    selection_running = true;
    bool released = wait_for_release(display, escape_watch);
    Rect desktop{0, 0, DisplayWidth(display, DefaultScreen(display)), DisplayHeight(display, DefaultScreen(display))};
    XCloseDisplay(display);
    bool accepted = false;
    bool quit_seen = false;
    if (released && desktop.width > 0 && desktop.height > 0)
        accepted = run_selection(capture, escape_watch, desktop, &region, &quit_seen, failure);
    if (drop_sdl_events() || quit_seen) {
        SDL_Event quit{};
        quit.type = SDL_EVENT_QUIT;
        SDL_PushEvent(&quit);
    }
    selection_running = false;
    if (!accepted) region = Rect{};
    return accepted;
}
