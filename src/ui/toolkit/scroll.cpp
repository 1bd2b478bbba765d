// Mouse drags and wheel turns turned into scroll offsets and pane sizes: the vertical scrollbar, splitter
// handles that hold the mouse captured while dragged, the wheel arithmetic, and keeping the main window on
// the usable area of its display.
#include "ui/toolkit/toolkit.h"

#include <cmath>

// The top of a thumb that can travel `travel` pixels down the track, at `offset` of `largest` (both clamped).
static int32_t thumb_top_at(Rect track, int32_t travel, float offset, float largest) {
    // A thumb that fills the track has nowhere to go and stays at the top.
    if (travel <= 0) return track.y;
    // Adding 0.5 before truncating rounds to the nearest pixel: travel 75 at offset 150 of 300
    // gives 37.5, so the thumb sits 38 pixels down. `largest` must be above zero.
    return track.y + static_cast<int32_t>(std::trunc(travel * offset / largest + 0.5f));
}

// Runs once per frame: it clamps the offset, sizes the thumb, then lets a press or a running drag
// move the offset. `dragging` and `grab` carry the drag from one frame to the next, so the caller
// has to keep them.
Scrollbar_Geometry scrollbar_layout(UI_State* ui, Rect track, float visible, float total, float* offset,
                                    bool* dragging, int32_t* grab) {
    *offset = std::max(*offset, 0.0f);
    Scrollbar_Geometry result{};
    // Everything fits, so the offset and any drag are reset. `largest` stays 0, which the
    // functions below read as nothing to scroll.
    if (total - visible <= 0 || track.height <= 0) {
        *offset = 0;
        *dragging = false;
        result.thumb = track;
        return result;
    }
    int32_t height = track.height;
    // The thumb stays big enough to grab: 32 pixels on tracks of 64 or more, half the track below
    // that (20 of 40), and 1 on a one-pixel track.
    int32_t minimum = height == 1 ? 1 : (height < 64 ? height / 2 : 32);
    // The thumb takes the share of the track that is visible of the total: 200 of 800 on a 200
    // pixel track gives 50, leaving 150 to travel for a largest offset of 600.
    auto proportional = static_cast<int32_t>(std::trunc(visible * static_cast<float>(height) / total));
    int32_t thumb_height = std::min(std::max(proportional, minimum), height);
    int32_t travel = height - thumb_height;
    float largest = total - visible;
    *offset = std::min(*offset, largest);
    int32_t thumb_top = thumb_top_at(track, travel, *offset, largest);
    if (ui->left_pressed && pointer_reaches(ui, track)) {
        *dragging = true;
        // A press on the thumb keeps the grabbed point under the pointer; a press elsewhere on the
        // track brings the middle of the thumb there.
        bool on_thumb = ui->mouse_y >= thumb_top && ui->mouse_y < thumb_top + thumb_height;
        *grab = on_thumb ? ui->mouse_y - thumb_top : thumb_height / 2;
    }
    if (!ui->left_held) *dragging = false;
    // Without travel, as on a one-pixel track, the division below would be by zero.
    if (*dragging && travel > 0) {
        // The thumb stops at the track ends however far the pointer goes. With the track at 0,
        // travel 150, grab 25 and the pointer at 100, the top is 75 and the offset 300 of 600.
        int32_t t = std::min(std::max(ui->mouse_y - *grab, track.y), track.y + travel);
        *offset = static_cast<float>(t - track.y) / static_cast<float>(travel) * largest;
        float shown = std::min(std::max(*offset, 0.0f), largest);
        // Placed again from the new offset, so the thumb follows the pointer in this same frame.
        thumb_top = track.y + static_cast<int32_t>(std::trunc(shown / largest * travel + 0.5f));
    }
    result.thumb = Rect{track.x, thumb_top, track.width, thumb_height};
    result.largest = largest;
    return result;
}

// Moves the thumb of a finished layout to another offset, keeping its height; no input is read and
// no drag state changes.
Scrollbar_Geometry scrollbar_thumb_at(Rect track, Scrollbar_Geometry geometry, float offset) {
    if (geometry.largest <= 0) return geometry;
    float shown = std::min(std::max(offset, 0.0f), geometry.largest);
    geometry.thumb.y = thumb_top_at(track, track.height - geometry.thumb.height, shown, geometry.largest);
    return geometry;
}

// Lays the bar out as a 7 pixel strip inside the right edge of the area, taking the area's height
// as the visible part, so `total` has to be in pixels too.
Scrollbar_Geometry scrollbar_track_rect(UI_State* ui, Rect area, float total, Scrollbar_State* state) {
    Rect track{area.x + area.width - 7, area.y, 7, std::max(area.height, 0)};
    Scrollbar_Geometry geometry = scrollbar_layout(ui, track, static_cast<float>(area.height), total, &state->offset,
                                                   &state->dragging, &state->grab);
    // An empty track is stored when there is nothing to scroll.
    state->track = geometry.largest > 0 ? track : Rect{};
    return geometry;
}

void draw_scrollbar(UI_State* ui, Rect track, Scrollbar_Geometry geometry, bool dragging) {
    if (geometry.largest <= 0) return;
    fill_rect(ui->renderer, track, ui_colour(ui, 0));
    // Dragging is tested first, so the thumb keeps its drag colour when the pointer leaves the
    // track.
    int colour = dragging ? 22 : (pointer_reaches(ui, track) ? 21 : 16);
    fill_rect(ui->renderer, geometry.thumb, ui_colour(ui, colour));
}

// ---- Splitters ----------------------------------------------------------------------------------

void end_drag_handle(UI_State* ui, Drag_Handle* handle) {
    // An idle handle returns here and so cannot release a mouse capture that another one holds.
    if (handle->active == 0) return;
    if (ui->window) SDL_CaptureMouse(false);
    handle->active = 0;
}

// Without a window there is no focus to ask about, and the mouse counts as being there.
static bool main_window_has_mouse_focus(UI_State* ui) {
    if (!ui->window) return true;
    return SDL_GetMouseFocus() == ui->window;
}

// Called each frame with the current pane size; returns the size to use, always clamped. Axis 1
// follows the pointer vertically, any other horizontally. `active` holds the axis of the running
// drag and 0 means none, so `axis` must not be 0.
int32_t update_drag_handle(UI_State* ui, Drag_Handle* handle, Input_Field pane_field, Rect rect, int32_t axis,
                           int32_t value, int32_t minimum, int32_t maximum) {
    // If the maximum falls below the minimum, the minimum wins: 200 and 150 give 200.
    auto clamp = [&](int32_t v) { return std::min(std::max(v, minimum), std::max(minimum, maximum)); };
    // A handle whose axis has changed drops its drag, as the stored press belongs to the other
    // direction.
    if (handle->active != 0 && handle->active != axis) end_drag_handle(ui, handle);
    handle->axis = axis;
    handle->rect = rect;
    if (handle->active == 0 && ui->left_pressed && ui->dropdown.kind == Dropdown_Kind::None &&
        !ui->modal.inline_edit_open && pointer_reaches(ui, rect) &&
        main_window_has_mouse_focus(ui)) {
        handle->active = axis;
        handle->press_x = ui->mouse_x;
        handle->press_y = ui->mouse_y;
        handle->press_value = value;
        // The press now belongs to the handle, so the pane's input field must not go on dragging
        // as well.
        if (pane_field != Input_Field::None) ui->inputs[static_cast<size_t>(pane_field)].dragging = false;
        if (ui->services.drag_began) ui->services.drag_began(ui->services.data, ui);
        // Capture keeps mouse movement coming while the pointer is outside the window.
        if (ui->window) SDL_CaptureMouse(true);
    }
    if (handle->active != 0) {
        // Consumes the press, so that code running later in the frame does not act on it too.
        ui->left_pressed = false;
        if (ui->left_held || ui->left_released) {
            // Measured from the press, not from the last frame, so clamping adds no drift: pressed
            // at 300 and moved 50 gives 350, cut to a maximum of 320, and moving back to 10 gives
            // 310.
            int32_t moved = axis == 1 ? ui->mouse_y - handle->press_y : ui->mouse_x - handle->press_x;
            value = handle->press_value + moved;
        }
        if (ui->left_held) return clamp(value);
        // The release frame still applies its last movement before the drag ends. If the button is
        // neither held nor just released, the passed value stands.
        end_drag_handle(ui, handle);
        return clamp(value);
    }
    return clamp(value);
}

void draw_splitter(UI_State* ui, const Drag_Handle* handle) {
    Rect r = handle->rect;
    if (r.width <= 0 || r.height <= 0) return;
    // A running drag keeps the highlight even when the pointer has left the handle.
    bool hot = (ui->dropdown.kind == Dropdown_Kind::None && !ui->modal.inline_edit_open && pointer_reaches(ui, r)) ||
               handle->active != 0;
    uint32_t line = ui_colour(ui, hot ? 20 : 5);
    uint32_t grip = ui_colour(ui, hot ? 20 : 16);
    // The grip is 4 pixels thick and starts one pixel before the 2 pixel line, so it is centred on
    // it; the other axis draws the same turned by 90 degrees.
    if (handle->axis == 1) {
        fill_rect(ui->renderer, Rect{r.x + 8, r.y + 5, r.width - 16, 2}, line);
        fill_rect(ui->renderer, Rect{r.x + (r.width - 40) / 2, r.y + 4, 40, 4}, grip);
    } else {
        fill_rect(ui->renderer, Rect{r.x + 5, r.y + 8, 2, r.height - 16}, line);
        fill_rect(ui->renderer, Rect{r.x + 4, r.y + (r.height - 40) / 2, 4, 40}, grip);
    }
}

// ---- Wheel --------------------------------------------------------------------------------------

Wheel_Step result_document_wheel_step(float offset, float largest, Rect viewport, int32_t x, int32_t y,
                                      float wheel_y) {
    // Outside the viewport the offset stays as it is and the whole turn is handed back.
    Wheel_Step step{offset, wheel_y};
    if (!rect_contains(viewport, x, y) || wheel_y == 0) return step;
    // The offset is clamped first, so one left past the end does not swallow part of the turn. A
    // positive turn scrolls up.
    float f = std::min(std::max(offset, 0.0f), std::max(largest, 0.0f)) - wheel_notch_pixels * wheel_y;
    float clamped = std::min(std::max(f, 0.0f), std::max(largest, 0.0f));
    step.offset = clamped;
    // What the ends cut off, in notches and with the sign of the turn: half a notch below the top,
    // a turn of 1 stops at 0 and leaves 0.5.
    step.remaining = (clamped - f) / wheel_notch_pixels;
    return step;
}

// ---- Window fitting -----------------------------------------------------------------------------

Window_Fit window_fit_for_bounds(Rect usable, int32_t border_top, int32_t border_left, int32_t border_bottom,
                                 int32_t border_right, float scale, Rect current) {
    // Pure arithmetic on sizes without borders. The display outranks the wanted minimum: at scale
    // 1.5 the height would be 1080, but 1040 usable pixels with a 30 pixel title bar allow 1010.
    Window_Fit fit{};
    int32_t available_w = std::max(usable.width - (border_left + border_right), 1);
    int32_t available_h = std::max(usable.height - (border_top + border_bottom), 1);
    fit.min_width = std::min(static_cast<int32_t>(std::trunc(900 * scale)), available_w);
    fit.min_height = std::min(static_cast<int32_t>(std::trunc(720 * scale)), available_h);
    fit.width = std::min(std::max(fit.min_width, current.width), available_w);
    fit.height = std::min(std::max(fit.min_height, current.height), available_h);
    int32_t origin_x = usable.x + border_left, origin_y = usable.y + border_top;
    // The width never exceeds the available space, so the right limit cannot lie left of the
    // origin. A 1350 wide window at 900 on 1920 pixels moves to 570.
    fit.x = std::min(std::max(origin_x, current.x), origin_x + available_w - fit.width);
    fit.y = std::min(std::max(origin_y, current.y), origin_y + available_h - fit.height);
    return fit;
}

void fit_window_to_display(SDL_Window* window, float scale) {
    if (!window || scale <= 0) return;
    SDL_DisplayID display = SDL_GetDisplayForWindow(window);
    SDL_Rect usable{};
    if (display == 0 || !SDL_GetDisplayUsableBounds(display, &usable)) {
        // With no usable bounds known, only a minimum size is set, and it shrinks with the scale
        // but never grows past 900 by 720.
        SDL_SetWindowMinimumSize(window, std::min(static_cast<int>(std::trunc(900 * scale)), 900),
                                 std::min(static_cast<int>(std::trunc(720 * scale)), 720));
        return;
    }
    int top = 0, left = 0, bottom = 0, right = 0;
    if (!SDL_GetWindowBordersSize(window, &top, &left, &bottom, &right)) top = left = bottom = right = 0;
    Rect current{};
    bool have_size = SDL_GetWindowSize(window, &current.width, &current.height);
    bool have_position = SDL_GetWindowPosition(window, &current.x, &current.y);
    Window_Fit fit = window_fit_for_bounds(Rect{usable.x, usable.y, usable.w, usable.h}, top, left, bottom, right,
                                           scale, current);
    // Set before the flags are checked, so a maximised window gets its limit too, and before
    // resizing, as SDL holds a new size to the minimum in force.
    SDL_SetWindowMinimumSize(window, fit.min_width, fit.min_height);
    SDL_WindowFlags flags = SDL_GetWindowFlags(window);
    // In these states the size and position are not the ones of the normal window, so they are
    // left alone.
    if (flags & (SDL_WINDOW_FULLSCREEN | SDL_WINDOW_MINIMIZED | SDL_WINDOW_MAXIMIZED)) return;
    if (!have_size || !have_position) return;
    if (fit.width != current.width || fit.height != current.height) SDL_SetWindowSize(window, fit.width, fit.height);
    if (fit.x != current.x || fit.y != current.y) SDL_SetWindowPosition(window, fit.x, fit.y);
}
