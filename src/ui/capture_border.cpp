// The capture border: a 4-px frame drawn outside the capture region, so that a capture of the region never contains
// it. No window manager takes its windows on: they have no frame, appear in no task or window list, are never moved,
// resized, focused or flagged by a manager, always lie where they were put, and take no clicks (their input region is
// empty); they stay above every other window (platform/x11_window.h, X11_Top_Windows).
//
// Without a compositing manager it is four strips, top, bottom, left and right, painted by the X server. A compositor
// draws a shadow around each window it shows, and the shadow of a strip falls inside the region, darkens it and is
// part of every capture of it; under one the border is a single window around the region whose inside is fully
// transparent, around which no compositor draws a shadow inwards. Only the windows of the way in use exist, so that
// the border's windows, "Quenlith capture border", are the four strips or the one frame. A compositor starting or
// stopping takes the way that would now darken the region off the screen at once (the platform's watch of the
// compositing manager unmaps it); the next look here, every pass and right before every capture, makes the windows of
// the other way.
#include "ui/ui_run.h"

#include <climits>

#include "platform/x11_window.h"

namespace {

constexpr int32_t border_thickness = 4;
constexpr uint8_t border_red = 79, border_green = 144, border_blue = 247;
constexpr const char* border_name = "Quenlith capture border";

uint32_t add_border_window(Capture_Boundary* boundary, X11_Top_Window_Kind kind) {
    return x11_top_windows_add(boundary->windows, kind, border_red, border_green, border_blue, border_thickness,
                               border_name);
}

void remove_strips(Capture_Boundary* boundary) {
    for (uint32_t& strip : boundary->strips) {
        x11_top_windows_remove(boundary->windows, strip);
        strip = 0;
    }
}

void remove_frame(Capture_Boundary* boundary) {
    x11_top_windows_remove(boundary->windows, boundary->frame);
    boundary->frame = 0;
}

// The frame around the region; false when it cannot be made (no ARGB visual), and then nothing is shown of it.
bool show_frame(Capture_Boundary* boundary, Rect region) {
    const int32_t t = border_thickness;
    if (int64_t(region.width) + 2 * t > INT32_MAX || int64_t(region.height) + 2 * t > INT32_MAX) return false;
    if (!boundary->frame) boundary->frame = add_border_window(boundary, X11_Top_Window_Kind::Frame);
    if (!boundary->frame) return false;
    remove_strips(boundary);
    x11_top_windows_place(boundary->windows, boundary->frame,
                          Rect{region.x - t, region.y - t, region.width + 2 * t, region.height + 2 * t});
    return true;
}

void show_strips(Capture_Boundary* boundary, Rect region) {
    remove_frame(boundary);
    const int32_t t = border_thickness;
    // A region so wide that the frame's width would overflow gets no top and bottom strips.
    bool across = int64_t(region.width) + 2 * t <= INT32_MAX;
    const Rect places[4] = {
        {region.x - t, region.y - t, region.width + 2 * t, t},
        {region.x - t, region.y + region.height, region.width + 2 * t, t},
        {region.x - t, region.y, t, region.height},
        {region.x + region.width, region.y, t, region.height},
    };
    for (size_t i = 0; i < 4; ++i) {
        if (!boundary->strips[i]) boundary->strips[i] = add_border_window(boundary, X11_Top_Window_Kind::Solid);
        x11_top_windows_place(boundary->windows, boundary->strips[i], i < 2 && !across ? Rect{} : places[i]);
    }
}

}  // namespace

bool create_capture_boundary_windows(Capture_Boundary* boundary) {
    if (boundary->created) return true;
    boundary->windows = x11_top_windows_open();
    boundary->created = boundary->windows != nullptr;
    return boundary->created;
}

void hide_capture_boundary(Capture_Boundary* boundary) {
    if (!boundary->shown) return;
    for (uint32_t strip : boundary->strips) x11_top_windows_hide(boundary->windows, strip);
    x11_top_windows_hide(boundary->windows, boundary->frame);
    boundary->shown = false;
}

void show_capture_boundary(Capture_Boundary* boundary, Rect region) {
    if (region.width <= 0 || region.height <= 0) {
        hide_capture_boundary(boundary);
        return;
    }
    if (!create_capture_boundary_windows(boundary)) return;
    bool composited = x11_top_windows_composited(boundary->windows);
    if (boundary->shown && boundary->region == region && boundary->composited == composited) return;
    if (!composited || !show_frame(boundary, region)) show_strips(boundary, region);
    boundary->composited = composited;
    boundary->region = region;
    boundary->shown = true;
}

void destroy_capture_boundary_windows(Capture_Boundary* boundary) {
    x11_top_windows_close(boundary->windows);
    *boundary = Capture_Boundary{};
}
