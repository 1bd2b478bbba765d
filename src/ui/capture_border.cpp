// The capture border: a 4-px frame drawn outside the capture region, so that a capture of the region never contains
// it. No window manager takes its windows on: they have no frame, appear in no task or window list, are never moved,
// resized, focused or flagged by a manager, always lie where they were put, and take no clicks (their input region is
// empty); they stay above every other window (platform/x11_window.h, X11_Top_Windows).
//
// While the windows of the screen are not composited it is four strips, top, bottom, left and right, painted by the X
// server. A compositor draws a shadow around each window it shows, and the shadow of a strip falls inside the region,
// darkens it and is part of every capture of it; while the windows are composited the border is a single window
// around the region whose inside is fully transparent, around which no compositor draws a shadow inwards (and which
// reads black inside where nothing composites it). Both ways are placed around the region, and the set has on the
// screen the one that suits the compositing of the moment, switching the moment it changes: a compositing manager
// that starts, ends, or stops compositing for a while (picom's --unredir-if-possible under a fullscreen window) never
// leaves the region unmarked or darkened. The border's windows are named "Quenlith capture border". Where no ARGB
// window can be made the strips show either way.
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

// The frame and the strips, made once: the strips show only where the frame does not, unless there is no frame.
void add_border_windows(Capture_Boundary* boundary) {
    if (!boundary->frame_tried) {
        boundary->frame = add_border_window(boundary, X11_Top_Window_Kind::Frame);
        boundary->frame_tried = true;
    }
    X11_Top_Window_Kind strip_kind =
        boundary->frame ? X11_Top_Window_Kind::Solid_Uncomposited : X11_Top_Window_Kind::Solid;
    for (uint32_t& strip : boundary->strips)
        if (!strip) strip = add_border_window(boundary, strip_kind);
}

void place_border_windows(Capture_Boundary* boundary, Rect region) {
    const int32_t t = border_thickness;
    // A region so wide (or high) that the frame's size would overflow gets no frame, and no top and bottom strips
    // when its width would overflow.
    bool across = int64_t(region.width) + 2 * t <= INT32_MAX;
    bool down = int64_t(region.height) + 2 * t <= INT32_MAX;
    x11_top_windows_place(boundary->windows, boundary->frame,
                          across && down ? Rect{region.x - t, region.y - t, region.width + 2 * t, region.height + 2 * t}
                                         : Rect{});
    const Rect places[4] = {
        {region.x - t, region.y - t, region.width + 2 * t, t},
        {region.x - t, region.y + region.height, region.width + 2 * t, t},
        {region.x - t, region.y, t, region.height},
        {region.x + region.width, region.y, t, region.height},
    };
    for (size_t i = 0; i < 4; ++i)
        x11_top_windows_place(boundary->windows, boundary->strips[i], i < 2 && !across ? Rect{} : places[i]);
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
    if (boundary->shown && boundary->region == region) return;
    add_border_windows(boundary);
    place_border_windows(boundary, region);
    boundary->region = region;
    boundary->shown = true;
}

void destroy_capture_boundary_windows(Capture_Boundary* boundary) {
    x11_top_windows_close(boundary->windows);
    *boundary = Capture_Boundary{};
}
