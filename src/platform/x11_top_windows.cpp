// Windows above every other window that no window manager takes on: the capture region's border and overlay.
//
// A window manager takes on every window that does not say otherwise: it frames it, lists it in its task bar and
// window lists, gives it the focus or flags it for attention, places and sizes it by its own rules (a tiling manager
// enlarges a floating window to its smallest size, metacity and xfwm4 pull one that runs past the screen's edge back
// onto it), and when it is hidden and shown again places it anew and forgets the states it was given (kept above).
// These windows say otherwise (override-redirect): the server alone maps, moves and stacks them, exactly as asked.
// Their input region is empty, so every click reaches the window below, and nothing ever sets the focus on them.
//
// Kinds:
// - Solid: the server paints it in its colour (its background), in the screen's own visual.
// - Frame: a 32-bit ARGB window whose background is a picture of its edge in the colour around a fully transparent
//   inside, drawn on the server. Only a compositing manager shows what lies under a transparent pixel (without one
//   it is drawn black). Compositors draw shadows around windows, and a shadow around a thin strip falls into whatever
//   the strip borders; of one window around the whole area, xcompmgr and metacity draw no shadow (they shadow no ARGB
//   window) and picom draws none inside the window's bounds, so none falls inside the frame. (Its edge is no set of
//   child windows: xcompmgr showed the inside of an ARGB window with children dark about every other time.)
// - Picture: a 32-bit ARGB window whose background is a picture sent by the caller.
// Either picture is kept on the server as the window's background, so that the server repaints it on its own
// whenever needed; it is made or sent again only when it changes.
//
// A window is made when it is first shown, at its place and size: xcompmgr showed what lay under an ARGB window that
// was resized between its making and its first map stale (darkened, about every other time), and one resized later,
// shown or hidden, right.
//
// The windows live on a display connection of their own, which hears of every change in the stacking of the root's
// children (SubstructureNotify): another window mapped or raised over one of them raises them again, paced
// (x11_stacking.h). Its events are read without waiting, once per pass of the frame loop. A request that must be
// carried out before the call returns (a window hidden before a capture) ends in a round trip. The errors of this
// connection concern these windows alone (another program may destroy one): they are dropped, and a window lost that
// way simply no longer shows.
#include "platform/x11_window.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "domain/base/thread.h"

// Last: Xlib defines macros such as None that clash with our names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include "platform/x11_errors.h"
#include "platform/x11_stacking.h"

namespace {

constexpr int64_t composited_check_ns = 1000000000;  // the compositing manager is asked about at most once a second

struct Top_Window {
    uint32_t number = 0;
    X11_Top_Window_Kind kind = X11_Top_Window_Kind::Solid;
    std::string name;
    int32_t thickness = 0;    // a frame's edge
    unsigned long pixel = 0;  // a solid window's colour or a frame's edge, in its visual
    Window window = 0;        // 0 until first shown, and where the set has no display
    Pixmap picture = 0;       // the background of a frame or a picture
    int32_t picture_width = 0, picture_height = 0;
    Rect placed{};
    bool shown = false;
};

}  // namespace

struct X11_Top_Windows {
    Display* display = nullptr;  // our own connection; null where SDL does not draw on X11
    Window root = 0;
    bool shape = false;          // the server has the Shape extension
    Visual* argb_visual = nullptr;
    Colormap argb_colormap = 0;
    GC picture_gc = nullptr;     // for depth-32 pixmaps
    Atom net_wm_name = 0, utf8_string = 0;
    std::vector<Top_Window> windows;  // in the order they were made
    uint32_t next_number = 1;
    X11_Raise_Pacing raise;
    int64_t composited_checked_ns = 0;
    bool composited = false;
};

namespace {

Top_Window* find(X11_Top_Windows* set, uint32_t number) {
    if (!set || number == 0) return nullptr;
    for (Top_Window& w : set->windows)
        if (w.number == number) return &w;
    return nullptr;
}

void describe(X11_Top_Windows* set, Window window, const char* name) {
    Display* display = set->display;
    XStoreName(display, window, name);
    XChangeProperty(display, window, set->net_wm_name, set->utf8_string, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(name), int(std::strlen(name)));
    if (XWMHints* hints = XAllocWMHints()) {
        hints->flags = InputHint;
        hints->input = False;  // never to be given the keyboard
        XSetWMHints(display, window, hints);
        XFree(hints);
    }
    if (XClassHint* class_hint = XAllocClassHint()) {
        class_hint->res_name = const_cast<char*>("quenlith");
        class_hint->res_class = const_cast<char*>("Quenlith");
        XSetClassHint(display, window, class_hint);
        XFree(class_hint);
    }
}

// An input region of no rectangles: the window takes no pointer events at all.
void pass_clicks(X11_Top_Windows* set, Window window) {
    if (set->shape) XShapeCombineRectangles(set->display, window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
}

// The window of `w` at `where`, hidden: a solid one in its colour, an ARGB one transparent (0 in every channel,
// premultiplied) or with the picture it was given meanwhile.
Window make_window(X11_Top_Windows* set, const Top_Window& w, Rect where) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.border_pixel = 0;
    unsigned long mask = CWOverrideRedirect | CWBorderPixel;
    Window window = 0;
    if (w.kind == X11_Top_Window_Kind::Solid) {
        attributes.background_pixel = w.pixel;
        window = XCreateWindow(set->display, set->root, where.x, where.y, unsigned(where.width), unsigned(where.height),
                               0, CopyFromParent, InputOutput, CopyFromParent, mask | CWBackPixel, &attributes);
    } else {
        attributes.colormap = set->argb_colormap;
        attributes.background_pixel = 0;
        attributes.background_pixmap = w.picture;
        mask |= CWColormap | (w.picture ? CWBackPixmap : CWBackPixel);
        window = XCreateWindow(set->display, set->root, where.x, where.y, unsigned(where.width), unsigned(where.height),
                               0, 32, InputOutput, set->argb_visual, mask, &attributes);
    }
    describe(set, window, w.name.c_str());
    pass_clicks(set, window);
    return window;
}

// An ARGB pixel: the colour's channels where the visual keeps them, and the rest of the 32 bits (alpha) full.
unsigned long opaque_argb_pixel(const Visual* visual, uint8_t red, uint8_t green, uint8_t blue) {
    unsigned long rgb = x11_visual_pixel(visual, red, green, blue);
    unsigned long alpha = 0xffffffffUL & ~(visual->red_mask | visual->green_mask | visual->blue_mask);
    return rgb | alpha;
}

// The windows shown, bottom to top: pictures below the others, each kind in the order made.
std::vector<Window> shown_bottom_to_top(X11_Top_Windows* set) {
    std::vector<Window> order;
    for (bool pictures : {true, false})
        for (const Top_Window& w : set->windows)
            if (w.shown && w.window && (w.kind == X11_Top_Window_Kind::Picture) == pictures) order.push_back(w.window);
    return order;
}

void raise_shown(X11_Top_Windows* set) {
    for (Window window : shown_bottom_to_top(set)) XRaiseWindow(set->display, window);
}

// A pixmap of depth 32 for the window's background (the one it had when the size is the same).
Pixmap background_of_size(X11_Top_Windows* set, Top_Window& w, int32_t width, int32_t height) {
    Display* display = set->display;
    if (w.picture && w.picture_width == width && w.picture_height == height) return w.picture;
    if (w.picture) XFreePixmap(display, w.picture);
    w.picture = XCreatePixmap(display, set->root, unsigned(width), unsigned(height), 32);
    w.picture_width = width;
    w.picture_height = height;
    if (!set->picture_gc) set->picture_gc = XCreateGC(display, w.picture, 0, nullptr);
    return w.picture;
}

// The frame's background: its edge in its colour around a transparent inside.
void picture_frame(X11_Top_Windows* set, Top_Window& w, int32_t width, int32_t height) {
    Display* display = set->display;
    Pixmap picture = background_of_size(set, w, width, height);
    GC gc = set->picture_gc;
    XSetForeground(display, gc, 0);
    XFillRectangle(display, picture, gc, 0, 0, unsigned(width), unsigned(height));
    int32_t t = std::max(1, std::min({w.thickness, width, height}));
    XRectangle edges[4] = {
        {0, 0, (unsigned short)width, (unsigned short)t},
        {0, short(height - t), (unsigned short)width, (unsigned short)t},
        {0, 0, (unsigned short)t, (unsigned short)height},
        {short(width - t), 0, (unsigned short)t, (unsigned short)height},
    };
    XSetForeground(display, gc, w.pixel);
    XFillRectangles(display, picture, gc, edges, 4);
    if (!w.window) return;
    XSetWindowBackgroundPixmap(display, w.window, picture);
    XClearWindow(display, w.window);
}

void destroy_window(X11_Top_Windows* set, Top_Window& w) {
    if (!set->display) return;
    if (w.window) XDestroyWindow(set->display, w.window);
    if (w.picture) XFreePixmap(set->display, w.picture);
    w.window = 0;
    w.picture = 0;
}

}  // namespace

X11_Top_Windows* x11_top_windows_open() {
    auto* set = new X11_Top_Windows;
    // Where SDL does not use X11 (its dummy or offscreen driver, with or without $DISPLAY set) the set keeps its
    // state and shows nothing: no window of the program appears on a display it does not draw on.
    const char* driver = SDL_GetCurrentVideoDriver();
    if (!driver || std::strcmp(driver, "x11") != 0) return set;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return set;
    x11_errors_dropped(display);
    set->display = display;
    set->root = DefaultRootWindow(display);
    int event_base = 0, error_base = 0;
    set->shape = XShapeQueryExtension(display, &event_base, &error_base);
    XVisualInfo info{};
    if (XMatchVisualInfo(display, DefaultScreen(display), 32, TrueColor, &info)) {
        set->argb_visual = info.visual;
        set->argb_colormap = XCreateColormap(display, set->root, info.visual, AllocNone);
    }
    set->net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
    set->utf8_string = XInternAtom(display, "UTF8_STRING", False);
    XSelectInput(display, set->root, SubstructureNotifyMask);
    XSync(display, False);
    return set;
}

bool x11_top_windows_on_display(const X11_Top_Windows* set) { return set && set->display; }

uint32_t x11_top_windows_add(X11_Top_Windows* set, X11_Top_Window_Kind kind, uint8_t red, uint8_t green,
                             uint8_t blue, int32_t thickness, const char* name) {
    if (!set) return 0;
    Top_Window w;
    w.kind = kind;
    w.name = name;
    w.thickness = thickness;
    if (set->display) {
        if (kind == X11_Top_Window_Kind::Solid) {
            w.pixel = x11_visual_pixel(DefaultVisual(set->display, DefaultScreen(set->display)), red, green, blue);
        } else {
            if (!set->argb_visual) return 0;
            w.pixel = opaque_argb_pixel(set->argb_visual, red, green, blue);
        }
    }
    w.number = set->next_number++;
    set->windows.push_back(w);
    return w.number;
}

void x11_top_windows_place(X11_Top_Windows* set, uint32_t number, Rect where) {
    Top_Window* w = find(set, number);
    if (!w) return;
    if (where.width <= 0 || where.height <= 0) {
        x11_top_windows_hide(set, number);
        return;
    }
    if (set->display) {
        Display* display = set->display;
        bool made = w->window != 0;
        if (w->kind == X11_Top_Window_Kind::Frame && (!made || where.width != w->placed.width ||
                                                      where.height != w->placed.height))
            picture_frame(set, *w, where.width, where.height);
        if (!made) w->window = make_window(set, *w, where);
        else XMoveResizeWindow(display, w->window, where.x, where.y, unsigned(where.width), unsigned(where.height));
        if (!w->shown) XMapWindow(display, w->window);
    }
    w->placed = where;
    w->shown = true;
    if (set->display) {
        raise_shown(set);
        XSync(set->display, False);
    }
}

void x11_top_windows_hide(X11_Top_Windows* set, uint32_t number) {
    Top_Window* w = find(set, number);
    if (!w || !w->shown) return;
    w->shown = false;
    if (!set->display || !w->window) return;
    XUnmapWindow(set->display, w->window);
    XSync(set->display, False);
}

bool x11_top_windows_set_picture(X11_Top_Windows* set, uint32_t number, const uint32_t* pixels, int32_t width,
                                 int32_t height, int32_t stride) {
    Top_Window* w = find(set, number);
    if (!w || w->kind != X11_Top_Window_Kind::Picture || width <= 0 || height <= 0) return false;
    if (!set->display) return true;
    Display* display = set->display;
    Pixmap picture = background_of_size(set, *w, width, height);
    // In memory a little-endian 0xAARRGGBB pixel is blue, green, red, alpha: the ARGB visual's order.
    XImage* image = XCreateImage(display, set->argb_visual, 32, ZPixmap, 0,
                                 const_cast<char*>(reinterpret_cast<const char*>(pixels)), unsigned(width),
                                 unsigned(height), 32, stride);
    if (!image) return false;
    image->byte_order = LSBFirst;
    XPutImage(display, picture, set->picture_gc, image, 0, 0, 0, 0, unsigned(width), unsigned(height));
    image->data = nullptr;  // the caller's
    XDestroyImage(image);
    if (w->window) {
        XSetWindowBackgroundPixmap(display, w->window, picture);
        XClearWindow(display, w->window);
    }
    XFlush(display);
    return true;
}

void x11_top_windows_remove(X11_Top_Windows* set, uint32_t number) {
    Top_Window* w = find(set, number);
    if (!w) return;
    destroy_window(set, *w);
    if (set->display) XSync(set->display, False);
    set->windows.erase(set->windows.begin() + (w - set->windows.data()));
}

bool x11_top_windows_composited(X11_Top_Windows* set) {
    if (!set || !set->display) return false;
    int64_t now = monotonic_ns();
    if (set->composited_checked_ns == 0 || now - set->composited_checked_ns >= composited_check_ns) {
        set->composited = x11_compositing_manager_owned(set->display);
        set->composited_checked_ns = now;
    }
    return set->composited;
}

bool x11_top_windows_keep_on_top(X11_Top_Windows* set) {
    if (!set || !set->display) return false;
    Display* display = set->display;
    // XPending reads what the server sent without waiting and asks it nothing.
    if (XPending(display) > 0) {
        std::vector<Window> ours;
        for (const Top_Window& w : set->windows)
            if (w.window) ours.push_back(w.window);
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (x11_stacking_changed_by_another(event, ours.data(), ours.size())) set->raise.due = true;
        }
    }
    if (!set->raise.due) return false;
    std::vector<Window> shown = shown_bottom_to_top(set);
    if (shown.empty()) {
        set->raise.due = false;
        return false;
    }
    return x11_raise_when_covered(display, &set->raise, shown.data(), shown.size());
}

void x11_top_windows_close(X11_Top_Windows* set) {
    if (!set) return;
    if (set->display) {
        for (Top_Window& w : set->windows) destroy_window(set, w);
        if (set->picture_gc) XFreeGC(set->display, set->picture_gc);
        if (set->argb_colormap) XFreeColormap(set->display, set->argb_colormap);
        XSync(set->display, False);
        x11_errors_heeded(set->display);
        XCloseDisplay(set->display);
    }
    delete set;
}
