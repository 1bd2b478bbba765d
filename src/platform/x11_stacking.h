// Windows of the platform's own that stay above every other window (the region selection's, the capture region's
// border and overlay): when another window comes to lie over them they raise themselves again, but only while
// something really lies over them, and paced so that beside a window that takes the top back whenever it hears of a
// restack the two do not trade places as fast as the server lets them. Private to the platform folder (it brings
// Xlib's types); include it after every other header, since Xlib defines macros such as None that clash with names
// elsewhere.
//
// The connection that owns the windows selects SubstructureNotify on the root: every map, move in the stacking or
// raise of a child of the root reaches it as an event, which x11_stacking_changed_by_another reads. Another window
// over ours raises them at most every 100 ms; each raise that follows the last one too soon (the other window took
// the top back meanwhile) doubles the pause, up to 2 s, and a calm second brings it back to 100 ms.
#pragma once

#include <cstddef>
#include <cstdint>

#include <X11/Xlib.h>

struct X11_Raise_Pacing {
    bool due = false;      // another window was mapped, moved in the stacking or raised since the last look
    int64_t last_ns = 0;   // the last raise (0: none yet)
    int64_t pause_ms = 100;
    int64_t next_ns = 0;   // no raise before
};

// Whether `event` (of the root's SubstructureNotify) maps, moves in the stacking or raises a window that is none
// of `ours`.
bool x11_stacking_changed_by_another(const XEvent& event, const Window* ours, size_t count);

// When a raise is due (`pacing->due`) and its pause is over, looks whether a viewable window that shows anything
// (InputOutput) lies above one of `ours` and overlaps it; if so raises `ours`, given bottom to top, in that order,
// and paces the next raise. True when it raised them. A round trip per window above the lowest of ours, only when
// a raise is due. UI thread of the connection's owner.
bool x11_raise_when_covered(Display* display, X11_Raise_Pacing* pacing, const Window* ours, size_t count);

// Whether the screen of `display` has a compositing manager (an owner of _NET_WM_CM_S<screen>): without one a
// window just unmapped is gone from the screen at once, and a window's transparent pixels show no window under it.
// A round trip.
bool x11_compositing_manager_owned(Display* display);
