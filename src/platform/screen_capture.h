// Screen capture on X11: copies one rectangle of the root window (the whole virtual desktop across monitors)
// into a Capture_Frame of BGRA pixels, top row first, tightly packed. The part of the rectangle that lies
// outside the screen is zero-filled, so a frame always has the requested size. Uses MIT-SHM when the server
// offers it and plain XGetImage otherwise. X protocol errors during a capture are caught and returned as an
// error; they never end the process.
#pragma once

#include <cstdint>

#include "domain/base/types.h"
#include "domain/capture/capture_frame.h"

// ---------------------------------------------------------------------------------------------------------------
// Procedure table
// ---------------------------------------------------------------------------------------------------------------

struct X11_Key_Watch;

// How the program captures and selects regions. Empty slots mean "not supported"; callers check them.
struct Screen_Capture {
    void* data = nullptr;
    // Copies `region` (screen coordinates) into `frame` (replaced). Errors: see x11_capture_region. UI thread.
    Provider_Error (*capture)(void* data, Rect region, Capture_Frame& frame) = nullptr;
    // Lets the user mark a region; false when not accepted, with `failure` (may be null) set where a failure ended it
    // and left empty where the user cancelled. An Escape press that `escape_watch` (not owned, may be null) reports
    // during the call cancels, whichever window it reached. UI thread.
    bool (*select_region)(void* data, X11_Key_Watch* escape_watch, Rect& region, Provider_Error* failure) = nullptr;
};

// ---------------------------------------------------------------------------------------------------------------
// X11 capture
// ---------------------------------------------------------------------------------------------------------------

struct X11_Capture_Connection;

// The data of the X11 capture table. UI thread only (its own display connection, opened on first use).
struct X11_Capture {
    uint64_t counter = 0;                           // last `sequence` handed out
    bool use_shared_memory = true;                  // false forces plain XGetImage (tests, remote displays)
    X11_Capture_Connection* connection = nullptr;   // owned; made by the first capture
};

// Copies `region` of the display named by $DISPLAY into `frame`. Errors (frame left zeroed):
//   Configuration "capture region is empty" (width or height not positive);
//   Internal "could not allocate capture pixels" (the frame would exceed 512 MiB);
//   Internal "Could not open the X display"; Internal "XGetImage failed";
//   Configuration "Screen capture needs an X11 session; this desktop runs on Wayland" (the server is Xwayland running
//   rootless, as in a Wayland session, which keeps no picture of the screen: nothing is read).
// A failed connection is not kept: the next capture tries again. UI thread; the caller owns the frame.
Provider_Error x11_capture_region(X11_Capture& capture, Rect region, Capture_Frame& frame);

// Closes the display connection and frees the shared-memory image. The record stays usable (the next capture
// reconnects). UI thread.
void x11_capture_close(X11_Capture& capture);

// True when the last capture went through a shared-memory segment. UI thread.
bool x11_capture_used_shared_memory(const X11_Capture& capture);

// Lets the user drag a rectangle over a frozen, dimmed picture of the whole screen (x11_region_select.cpp).
// Waits first until the left button is up and, with a compositing manager, until windows the caller just hid have
// left the screen; then freezes the screen, makes its pictures, shows its own window, grabbing the keyboard and the
// pointer with the map, and runs a nested event loop. Escape cancels: a press that `escape_watch` (the system-wide
// watch, not owned, may be null) reports at any moment of the call, whichever window had the keyboard (presses the
// caller marked as seen before the call do not count), or the key held; without a watch only the key held, until
// the keyboard is grabbed. The right button, a refused grab, the window destroyed or unmapped by another program or
// any failure cancel too; a drag of 3 px or less in either direction is not accepted. SDL's events until the end
// are dropped (a quit is put back). True with `region` in screen coordinates when accepted; false with `region`
// zeroed otherwise, and `failure` (may be null) set to the capture's error where the screen could not be frozen
// (left empty for every other end). A second call while one runs returns false. UI thread (SDL video started).
bool x11_select_region(X11_Capture& capture, X11_Key_Watch* escape_watch, Rect& region,
                       Provider_Error* failure = nullptr);

// The table over `capture` (not owned): `capture` = x11_capture_region, `select_region` = x11_select_region.
Screen_Capture x11_screen_capture(X11_Capture* capture);
