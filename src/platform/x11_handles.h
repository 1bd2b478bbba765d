// The X display and window behind an SDL window, read from SDL's window properties. Private to the platform
// folder: it brings Xlib's types, which the public headers keep out. Include it after every other header, since
// Xlib defines macros such as None that clash with names elsewhere.
#pragma once

#include <SDL3/SDL.h>
#include <X11/Xlib.h>

struct X11_Handles {
    Display* display = nullptr;  // SDL's connection: never closed here
    Window window = 0;
    int screen = 0;
};

// Zero handles for a null window or one that is not an X11 window.
inline X11_Handles x11_handles(SDL_Window* window) {
    X11_Handles handles;
    if (!window) return handles;
    SDL_PropertiesID properties = SDL_GetWindowProperties(window);
    handles.display = static_cast<Display*>(
        SDL_GetPointerProperty(properties, SDL_PROP_WINDOW_X11_DISPLAY_POINTER, nullptr));
    handles.window = static_cast<Window>(SDL_GetNumberProperty(properties, SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0));
    handles.screen = static_cast<int>(SDL_GetNumberProperty(properties, SDL_PROP_WINDOW_X11_SCREEN_NUMBER, 0));
    return handles;
}
