// A real window for what only a window system can show: fitting the window to its display's usable area,
// and a splitter drag that captures the mouse (and is refused while another window has the mouse). Prints
// one line per finding; the window test drives it with xdotool under a private X server.
#include <cstdio>

#include "ui/toolkit/toolkit.h"

static void say(const char* format, int a = 0, int b = 0, int c = 0, int d = 0, int e = 0, int f = 0) {
    std::printf(format, a, b, c, d, e, f);
    std::fflush(stdout);
}

static bool captured(SDL_Window* window) { return (SDL_GetWindowFlags(window) & SDL_WINDOW_MOUSE_CAPTURE) != 0; }

int main() {
    if (!SDL_Init(SDL_INIT_VIDEO)) {
        std::fprintf(stderr, "SDL initialization failed: %s\n", SDL_GetError());
        return 1;
    }
    static UI_State ui{};
    ui.window = SDL_CreateWindow("Quenlith window probe", 500, 300, 0);
    SDL_Window* other = SDL_CreateWindow("Quenlith other window", 200, 200, 0);
    if (!ui.window || !other) {
        std::fprintf(stderr, "Window creation failed: %s\n", SDL_GetError());
        return 1;
    }
    // Partly off the screen, then fitted for a UI scale of 150 %.
    SDL_SetWindowPosition(ui.window, -200, -100);
    SDL_SetWindowPosition(other, 1000, 100);
    SDL_SyncWindow(ui.window);
    SDL_SyncWindow(other);
    fit_window_to_display(ui.window, 1.5f);
    SDL_SyncWindow(ui.window);
    int min_w = 0, min_h = 0, w = 0, h = 0, x = 0, y = 0;
    SDL_GetWindowMinimumSize(ui.window, &min_w, &min_h);
    SDL_GetWindowSize(ui.window, &w, &h);
    SDL_GetWindowPosition(ui.window, &x, &y);
    SDL_Rect usable{};
    SDL_GetDisplayUsableBounds(SDL_GetDisplayForWindow(ui.window), &usable);
    say("fit min=%dx%d size=%dx%d at=%d,%d\n", min_w, min_h, w, h, x, y);
    say("usable=%d,%d,%dx%d\n", usable.x, usable.y, usable.w, usable.h);
    // Smaller again for the drag, at the left of the screen.
    fit_window_to_display(ui.window, 0.6f);
    SDL_SetWindowSize(ui.window, 600, 450);
    SDL_SetWindowPosition(ui.window, 0, 0);
    SDL_SyncWindow(ui.window);
    say("ready\n");

    Drag_Handle handle{};
    int32_t value = 100;
    bool reported_active = false, reported_unfocused = false;
    for (int frame = 0; frame < 6000; frame++) {  // about a minute; the test kills the probe when done
        SDL_Event event;
        SDL_WindowID main_id = SDL_GetWindowID(ui.window);
        while (SDL_PollEvent(&event)) {
            switch (event.type) {
            case SDL_EVENT_MOUSE_MOTION:
                if (event.motion.windowID != main_id) break;
                ui.mouse_x = static_cast<int32_t>(event.motion.x);
                ui.mouse_y = static_cast<int32_t>(event.motion.y);
                break;
            case SDL_EVENT_MOUSE_BUTTON_DOWN:
                if (event.button.windowID != main_id || event.button.button != SDL_BUTTON_LEFT) break;
                ui.mouse_x = static_cast<int32_t>(event.button.x);
                ui.mouse_y = static_cast<int32_t>(event.button.y);
                ui.left_pressed = true;
                ui.left_held = true;
                break;
            case SDL_EVENT_MOUSE_BUTTON_UP:
                if (event.button.windowID != main_id || event.button.button != SDL_BUTTON_LEFT) break;
                ui.mouse_x = static_cast<int32_t>(event.button.x);
                ui.mouse_y = static_cast<int32_t>(event.button.y);
                ui.left_released = true;
                ui.left_held = false;
                break;
            default: break;
            }
            if (ui.left_pressed || ui.left_released) break;  // one press or release per frame
        }
        // While the other window has the mouse, a press over the handle must not start a drag.
        if (!reported_unfocused && SDL_GetMouseFocus() == other) {
            UI_State scratch{};
            scratch.window = ui.window;
            Drag_Handle unfocused{};
            scratch.mouse_x = 105;
            scratch.mouse_y = 100;
            scratch.left_pressed = scratch.left_held = true;
            update_drag_handle(&scratch, &unfocused, Input_Field::None, Rect{100, 50, 12, 300}, 2, 100, 50, 400);
            say("unfocused active=%d\n", unfocused.active);
            reported_unfocused = true;
        }
        bool was_active = handle.active != 0;
        value = update_drag_handle(&ui, &handle, Input_Field::None, Rect{100, 50, 12, 300}, 2, value, 50, 2000);
        if (handle.active != 0 && !reported_active) {
            say("drag active captured=%d\n", captured(ui.window));
            reported_active = true;
        }
        if (was_active && handle.active == 0) say("drag ended value=%d captured=%d\n", value, captured(ui.window));
        ui.left_pressed = false;
        ui.left_released = false;
        SDL_Delay(10);
    }
    SDL_DestroyWindow(other);
    SDL_DestroyWindow(ui.window);
    SDL_Quit();
    return 0;
}
