// Windows of one solid colour that no window manager takes on: the capture border's strips.
//
// A window manager takes on every window that does not say otherwise: it frames it, lists it in its task bar and
// window lists, gives it the focus or flags it for attention, and places and sizes it by its own rules (a tiling
// manager enlarges a floating window to its smallest size). These windows say otherwise (override-redirect): the
// server alone maps, moves and stacks them, exactly as asked. The server paints them in their colour (their
// background), so they need no renderer and look the same with or without a compositing manager; their input
// region is empty, so every click reaches the window below, and nothing ever sets the focus on them.
//
// They live on a display connection of their own, which selects no events: nothing is read from it. A request is
// carried out by the server before the call that made it returns (a round trip), so a strip hidden before a capture
// is gone from it. The errors of this connection concern these windows alone (another program may destroy one):
// they are dropped, and a strip lost that way simply no longer shows.
#include "platform/x11_window.h"

#include <SDL3/SDL.h>

#include <cstring>
#include <vector>

// Last: Xlib defines macros such as None that clash with our names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include "platform/x11_errors.h"

struct X11_Solid_Windows {
    Display* display = nullptr;  // our own connection
    std::vector<Window> windows;
    std::vector<bool> shown;
};

namespace {

Window make_window(Display* display, unsigned long pixel, const char* name, bool shape) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = pixel;
    attributes.border_pixel = 0;
    Window window = XCreateWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, CopyFromParent, InputOutput,
                                  CopyFromParent, CWOverrideRedirect | CWBackPixel | CWBorderPixel, &attributes);
    XStoreName(display, window, name);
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
    // An input region of no rectangles: the window takes no pointer events at all.
    if (shape) XShapeCombineRectangles(display, window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    return window;
}

}  // namespace

X11_Solid_Windows* x11_solid_windows_create(size_t count, uint8_t red, uint8_t green, uint8_t blue,
                                            const char* name) {
    auto* set = new X11_Solid_Windows;
    set->shown.assign(count, false);
    // Where SDL does not use X11 (its dummy or offscreen driver, with or without $DISPLAY set) the set keeps its
    // state and shows nothing: no window of the program appears on a display it does not draw on.
    const char* driver = SDL_GetCurrentVideoDriver();
    if (!driver || std::strcmp(driver, "x11") != 0) return set;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return set;
    x11_errors_dropped(display);
    int event_base = 0, error_base = 0;
    bool shape = XShapeQueryExtension(display, &event_base, &error_base);
    const Visual* visual = DefaultVisual(display, DefaultScreen(display));
    unsigned long pixel = x11_visual_pixel(visual, red, green, blue);
    set->display = display;
    for (size_t i = 0; i < count; ++i) set->windows.push_back(make_window(display, pixel, name, shape));
    XSync(display, False);
    return set;
}

void x11_solid_windows_show(X11_Solid_Windows* set, size_t index, Rect where) {
    if (!set || index >= set->shown.size()) return;
    bool show = where.width > 0 && where.height > 0;
    if (set->display) {
        Window window = set->windows[index];
        if (show) {
            XMoveResizeWindow(set->display, window, where.x, where.y, unsigned(where.width), unsigned(where.height));
            XMapRaised(set->display, window);
        } else if (set->shown[index]) {
            XUnmapWindow(set->display, window);
        }
        XSync(set->display, False);
    }
    set->shown[index] = show;
}

void x11_solid_windows_hide(X11_Solid_Windows* set) {
    if (!set) return;
    if (set->display) {
        for (size_t i = 0; i < set->windows.size(); ++i)
            if (set->shown[i]) XUnmapWindow(set->display, set->windows[i]);
        XSync(set->display, False);
    }
    set->shown.assign(set->shown.size(), false);
}

void x11_solid_windows_raise(X11_Solid_Windows* set) {
    if (!set || !set->display) return;
    for (size_t i = 0; i < set->windows.size(); ++i)
        if (set->shown[i]) XRaiseWindow(set->display, set->windows[i]);
    XFlush(set->display);
}

void x11_solid_windows_destroy(X11_Solid_Windows* set) {
    if (!set) return;
    if (!set->display) {
        delete set;
        return;
    }
    for (Window window : set->windows) XDestroyWindow(set->display, window);
    XSync(set->display, False);
    x11_errors_heeded(set->display);
    XCloseDisplay(set->display);
    delete set;
}
