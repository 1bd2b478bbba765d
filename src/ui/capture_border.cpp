// The capture border: four thin windows drawn 4 px outside the capture region (top, bottom, left, right), so
// that a capture of the region never contains them. No window manager takes them on: they have no frame, appear in
// no task or window list, are never moved, resized, focused or flagged by a manager, always lie where they were put,
// and take no clicks (their input region is empty). The X server paints them in their one colour, so they need no
// renderer and look the same with or without a compositing manager (platform/x11_window.h, X11_Solid_Windows).
#include "ui/ui_run.h"

#include <climits>

#include "platform/x11_window.h"

namespace {

constexpr int32_t border_thickness = 4;
constexpr uint8_t border_red = 79, border_green = 144, border_blue = 247;

}  // namespace

bool create_capture_boundary_windows(Capture_Boundary* boundary) {
    if (boundary->created) return true;
    boundary->windows = x11_solid_windows_create(4, border_red, border_green, border_blue, "Quenlith capture border");
    boundary->created = boundary->windows != nullptr;
    return boundary->created;
}

void hide_capture_boundary(Capture_Boundary* boundary) {
    if (!boundary->shown) return;
    x11_solid_windows_hide(boundary->windows);
    boundary->shown = false;
}

void show_capture_boundary(Capture_Boundary* boundary, Rect region) {
    if (region.width <= 0 || region.height <= 0) {
        hide_capture_boundary(boundary);
        return;
    }
    if (!create_capture_boundary_windows(boundary)) return;
    if (boundary->shown && boundary->region == region) {
        x11_solid_windows_raise(boundary->windows);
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
    for (size_t i = 0; i < 4; ++i) x11_solid_windows_show(boundary->windows, i, i < 2 && !strips ? Rect{} : places[i]);
    boundary->region = region;
    boundary->shown = true;
}

void destroy_capture_boundary_windows(Capture_Boundary* boundary) {
    x11_solid_windows_destroy(boundary->windows);
    *boundary = Capture_Boundary{};
}
