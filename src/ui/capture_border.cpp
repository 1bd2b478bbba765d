// The capture border: four thin windows drawn 4 px outside the capture region (top, bottom, left, right), so
// that a capture of the region never contains them. They are borderless, always on top, never focusable and
// take no clicks (their input region is empty); the X server paints them in their one colour, so they need no
// renderer and look the same with or without a compositing manager.
#include "ui/ui_run.h"

#include <climits>

#include "platform/x11_window.h"

namespace {

constexpr int32_t border_thickness = 4;
constexpr uint8_t border_red = 79, border_green = 144, border_blue = 247;

void place(SDL_Window* window, Rect where) {
    SDL_SetWindowPosition(window, where.x, where.y);
    SDL_SetWindowSize(window, where.width, where.height);
}

}  // namespace

bool create_capture_boundary_windows(Capture_Boundary* boundary) {
    if (boundary->created) return true;
    for (SDL_Window*& window : boundary->windows) {
        window = SDL_CreateWindow("Quenlith capture border", 1, 1,
                                  SDL_WINDOW_HIDDEN | SDL_WINDOW_BORDERLESS | SDL_WINDOW_ALWAYS_ON_TOP |
                                      SDL_WINDOW_UTILITY | SDL_WINDOW_NOT_FOCUSABLE);
        if (!window) {
            destroy_capture_boundary_windows(boundary);
            return false;
        }
        x11_window_pass_clicks(window);
        x11_window_fill_background(window, border_red, border_green, border_blue);
    }
    boundary->created = true;
    return true;
}

void hide_capture_boundary(Capture_Boundary* boundary) {
    if (!boundary->shown) return;
    for (SDL_Window* window : boundary->windows)
        if (window) SDL_HideWindow(window);
    boundary->shown = false;
}

void show_capture_boundary(Capture_Boundary* boundary, Rect region) {
    if (region.width <= 0 || region.height <= 0) {
        hide_capture_boundary(boundary);
        return;
    }
    if (!create_capture_boundary_windows(boundary)) return;
    if (boundary->shown && boundary->region == region) {
        for (SDL_Window* window : boundary->windows) x11_window_raise(window);
        return;
    }
    const int32_t t = border_thickness;
    // A region so wide that the frame's width would overflow gets no top and bottom strips.
    bool strips = int64_t(region.width) + 2 * t <= INT32_MAX;
    const Rect places[4] = {
        {region.x - t, region.y - t, region.width + 2 * t, t},
        {region.x - t, region.y + region.height, region.width + 2 * t, t},
        {region.x - t, region.y, t, region.height},
        {region.x + region.width, region.y, t, region.height},
    };
    for (int i = 0; i < 4; ++i) {
        SDL_Window* window = boundary->windows[size_t(i)];
        if (i < 2 && !strips) {
            SDL_HideWindow(window);
            continue;
        }
        place(window, places[i]);
        SDL_ShowWindow(window);
        // A window manager may give a newly mapped window its input shape and background back.
        x11_window_pass_clicks(window);
        x11_window_fill_background(window, border_red, border_green, border_blue);
        x11_window_raise(window);
    }
    boundary->region = region;
    boundary->shown = true;
}

void destroy_capture_boundary_windows(Capture_Boundary* boundary) {
    for (SDL_Window*& window : boundary->windows) {
        if (window) SDL_DestroyWindow(window);
        window = nullptr;
    }
    *boundary = Capture_Boundary{};
}
