// The platform's own display connections whose windows another program may destroy at any moment. Private to the
// platform folder (it brings Xlib's types); include it after every other header, since Xlib defines macros such as
// None that clash with names elsewhere.
//
// Any other client may destroy a window outright (`xdotool windowclose`, a task killer), with no close request first.
// Every later request on it is then answered with an error that Xlib's default handler turns into the end of the
// process. A connection noted here has every error it draws dropped instead: it names only windows of its own (the
// region selection's, the capture border's strips), and a window lost that way simply no longer shows.
//
// The server itself may end under every connection (the end of a desktop session): each connection the platform opens
// is made to survive that (x11_display_loss_survived), as x11_window.h says.
#pragma once

#include <X11/Xlib.h>

// Every error drawn on `display` is dropped from now until x11_errors_heeded. Installs the error filter of
// x11_tolerate_stale_wakeups. At most eight connections at once (a ninth is not noted). UI thread.
void x11_errors_dropped(Display* display);
// Errors drawn on `display` reach the handler again. Call it after the last request on it was answered (XSync).
void x11_errors_heeded(Display* display);

// Requests about windows of other clients (a window manager's frame or check window), made on a connection whose
// other errors must still reach the handler (SDL's): the errors drawn by the requests made between the trap's begin
// and its end are dropped and counted. Another client's window may be gone at any moment, and a manager that exited
// leaves the root naming a window that no longer exists. Traps may nest; at most four at once. UI thread.
struct X11_Error_Trap {
    Display* display = nullptr;
    int slot = -1;  // -1: no slot was free, and nothing is dropped
};
X11_Error_Trap x11_error_trap_begin(Display* display);
// Waits until every trapped request was answered (XSync), ends the trap, and tells whether one of them drew an error.
bool x11_error_trap_end(X11_Error_Trap& trap);

// SDL's events pass the platform's hook before SDL reads them (x11_window_place.cpp): SDL's reading of a configure
// event of its window asks about the window's frame, another client's window, which is done inside a trap instead;
// and the window hidden by other means than SDL's is kept out of SDL's sight. Installed by x11_tolerate_stale_wakeups;
// calling it again does nothing. UI thread.
void x11_sdl_events_hooked();

// The connection survives the X server's end: Xlib's exit handler of `display` returns instead of ending the process
// (x11_display_loss_handled in x11_window.h), the loss is noted for x11_display_lost, and every later call on it
// returns at once with nothing, on the thread that met the break: Xlib then holds the connection for that thread (as
// XLockDisplay does), and a call on it from any other thread waits forever, so a connection that two threads use (a
// watch's, closed on the UI thread once the watch's thread ended) is left unclosed once x11_display_lost. A waiting
// read of an event (XNextEvent, XPeekEvent, XIfEvent, XMaskEvent, XWindowEvent) faults on a broken connection with an
// empty queue: make it only after XPending said one is queued, and end a loop that polls its descriptor on the loss,
// since the descriptor then stays readable. Call it right after XOpenDisplay, before any other request. The mark goes
// with the Display (XCloseDisplay frees it). Xlib holds no more than its output buffer of requests made after the
// break (x11_errors.cpp): after the loss, stop asking. The thread that opened it.
void x11_display_loss_survived(Display* display);
// For a thread that sleeps on its connection's descriptor and saw it hang up (the server ended): reads the connection
// to its end (the events still queued are dropped), so that Xlib meets the break and the loss is noted now, not when
// the UI thread next reads a connection of its own, maybe in the middle of a frame: the UI thread then stops before
// drawing and presenting another. The thread that uses `display`.
void x11_display_hangup_noted(Display* display);

// The pixel of a colour in a true-colour visual, built from its channel masks.
unsigned long x11_visual_pixel(const Visual* visual, unsigned char red, unsigned char green, unsigned char blue);
