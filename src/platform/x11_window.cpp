// X11 window helpers: click-through input regions, the compositing-manager test, the keyboard watch and the
// error handler that survives SDL's wake-up events to windows already gone.
#include "platform/x11_window.h"

#include <SDL3/SDL.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>

#include <cstdio>

namespace {

struct X11_Handles {
    Display* display = nullptr;
    Window window = 0;
    int screen = 0;
};

X11_Handles x11_handles(SDL_Window* window) {
    X11_Handles handles;
    if (!window) return handles;
    SDL_PropertiesID properties = SDL_GetWindowProperties(window);
    handles.display = static_cast<Display*>(
        SDL_GetPointerProperty(properties, SDL_PROP_WINDOW_X11_DISPLAY_POINTER, nullptr));
    handles.window = static_cast<Window>(SDL_GetNumberProperty(properties, SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0));
    handles.screen = static_cast<int>(SDL_GetNumberProperty(properties, SDL_PROP_WINDOW_X11_SCREEN_NUMBER, 0));
    return handles;
}

}  // namespace

bool x11_window_pass_clicks(SDL_Window* window) {
    X11_Handles handles = x11_handles(window);
    if (!handles.display || !handles.window) return false;
    int event_base = 0, error_base = 0;
    if (!XShapeQueryExtension(handles.display, &event_base, &error_base)) return false;
    // An input region of no rectangles: the window takes no pointer events at all.
    XShapeCombineRectangles(handles.display, handles.window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    XFlush(handles.display);
    return true;
}

bool x11_window_fill_background(SDL_Window* window, uint8_t red, uint8_t green, uint8_t blue) {
    X11_Handles handles = x11_handles(window);
    if (!handles.display || !handles.window) return false;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(handles.display, handles.window, &attributes)) return false;
    // The pixel is built from the visual's channel masks: SDL may give its windows a DirectColor visual
    // with a private colormap, in which no colour can be allocated.
    const Visual* visual = attributes.visual;
    if (!visual || visual->red_mask == 0 || visual->green_mask == 0 || visual->blue_mask == 0) return false;
    auto channel = [](unsigned long mask, uint8_t value) {
        int shift = 0;
        while (((mask >> shift) & 1) == 0) shift++;
        unsigned long top = mask >> shift;
        return ((static_cast<unsigned long>(value) * top + 127) / 255) << shift;
    };
    unsigned long pixel = channel(visual->red_mask, red) | channel(visual->green_mask, green) |
                          channel(visual->blue_mask, blue);
    XSetWindowBackground(handles.display, handles.window, pixel);
    XClearWindow(handles.display, handles.window);
    XFlush(handles.display);
    return true;
}

bool x11_window_raise(SDL_Window* window) {
    X11_Handles handles = x11_handles(window);
    if (!handles.display || !handles.window) return false;
    XRaiseWindow(handles.display, handles.window);
    XFlush(handles.display);
    return true;
}

bool x11_compositing_manager_running(SDL_Window* window) {
    X11_Handles handles = x11_handles(window);
    if (!handles.display) return false;
    char name[32];
    std::snprintf(name, sizeof name, "_NET_WM_CM_S%d", handles.screen);
    Atom selection = XInternAtom(handles.display, name, False);
    return selection != None && XGetSelectionOwner(handles.display, selection) != None;
}

struct X11_Key_Watch {
    Display* display = nullptr;
    KeyCode escape = 0;
};

X11_Key_Watch* x11_key_watch_open() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return nullptr;
    X11_Key_Watch* watch = new X11_Key_Watch();
    watch->display = display;
    watch->escape = XKeysymToKeycode(display, XK_Escape);
    return watch;
}

bool x11_key_watch_escape_down(X11_Key_Watch* watch) {
    if (!watch || !watch->display || watch->escape == 0) return false;
    char keys[32] = {};
    XQueryKeymap(watch->display, keys);
    return (keys[watch->escape / 8] & (1 << (watch->escape % 8))) != 0;
}

void x11_key_watch_close(X11_Key_Watch* watch) {
    if (!watch) return;
    if (watch->display) XCloseDisplay(watch->display);
    delete watch;
}

// ---------------------------------------------------------------------------------------------------------------
// Stale wake-up events
// ---------------------------------------------------------------------------------------------------------------

namespace {

XErrorHandler handler_before_filter = nullptr;  // set once, on the UI thread, before any error can reach it

int filter_x_error(Display* display, XErrorEvent* event) {
    if (event->error_code == BadWindow && event->request_code == X_SendEvent) return 0;
    return handler_before_filter ? handler_before_filter(display, event) : 0;
}

}  // namespace

void x11_tolerate_stale_wakeups() {
    XErrorHandler current = XSetErrorHandler(filter_x_error);
    if (current != filter_x_error) handler_before_filter = current;
}
