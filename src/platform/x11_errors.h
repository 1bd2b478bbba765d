// The platform's own display connections whose windows another program may destroy at any moment. Private to the
// platform folder (it brings Xlib's types); include it after every other header, since Xlib defines macros such as
// None that clash with names elsewhere.
//
// Any other client may destroy a window outright (`xdotool windowclose`, a task killer), with no close request first.
// Every later request on it is then answered with an error that Xlib's default handler turns into the end of the
// process. A connection noted here has every error it draws dropped instead: it names only windows of its own (the
// region selection's, the capture border's strips), and a window lost that way simply no longer shows.
#pragma once

#include <X11/Xlib.h>

// Every error drawn on `display` is dropped from now until x11_errors_heeded. Installs the error filter of
// x11_tolerate_stale_wakeups. At most four connections at once (a fifth is not noted). UI thread.
void x11_errors_dropped(Display* display);
// Errors drawn on `display` reach the handler again. Call it after the last request on it was answered (XSync).
void x11_errors_heeded(Display* display);

// The pixel of a colour in a true-colour visual, built from its channel masks.
unsigned long x11_visual_pixel(const Visual* visual, unsigned char red, unsigned char green, unsigned char blue);
