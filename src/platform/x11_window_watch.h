// The watch over one window of the program that another client may destroy or hide at any moment: the region
// selection's. Private to the platform folder (it brings Xlib's types); include it after every other header, since
// Xlib defines macros such as None that clash with names elsewhere.
//
// Any other client may destroy a window outright (`xdotool windowclose`, a task killer), with no close request
// first, or unmap it (`xdotool windowunmap`). Every request on a destroyed window, SDL's own among them, is then
// answered with an error that Xlib's default handler turns into the end of the process. The watch keeps those errors
// from ending it and tells the window's owner that the window is lost.
//
// The window is made by the caller and handed to SDL as an outside window (SDL_PROP_WINDOW_CREATE_X11_WINDOW_NUMBER):
// the watch starts as soon as the window has its number, before any request on it can fail, and SDL does not wait
// for events of an outside window that a gone window would never send. One window at a time; UI thread, the one
// that pumps SDL's events.
#pragma once

#include <SDL3/SDL.h>
#include <X11/Xlib.h>

// Watches `window` until x11_window_watch_end: an error that says it does not exist (BadWindow, BadDrawable naming
// it, on any connection) is dropped instead of handed on, and the window counts as destroyed once such an error or
// its DestroyNotify has come in; SDL is then shown none of its events any more. Errors naming any other window still
// reach the handler before the filter. Installs the error filter of x11_tolerate_stale_wakeups and SDL's X11 event
// hook, which hands the events it lets SDL have to `hook` first (when given; SDL has only one hook). Ends a watch
// still running.
void x11_window_watch_start(Window window, SDL_X11EventHook hook = nullptr, void* hook_data = nullptr);

// The watched window, made by the caller on a connection of its own, handed to SDL as an outside window, drawn by
// SDL's software renderer (no OpenGL library or visual is wanted for it). Null when SDL refuses it. Call it once the
// window is made for the server (XSync on the caller's connection).
SDL_Window* x11_wrap_watched_window(Window window);

enum class X11_Window_Loss { Present, Destroyed, Unmapped };
// Whether the watched window is lost: destroyed (by another client: the program's own destroy comes after the
// last check), or unmapped by another client, which is asked of the server on `display` (SDL's connection) once an
// UnmapNotify came in. Present when nothing is watched. Events are seen only as SDL's are pumped.
X11_Window_Loss x11_window_watch_loss(Display* display);

// Lets go of the watched window and ends the watch: SDL's window (`wrapped`, may be null; SDL lets go of an
// outside window without destroying it), then the window's destroy on `own`, the connection that made it, and the
// answers to every request made on it, on both connections, while the watch still drops their errors; then its last
// events, so that none reaches a later window given the same number. `own` stays open.
void x11_watched_window_release(SDL_Window* wrapped, Display* own, Window window);

// Ends the watch. Call it after the window was destroyed and the answers to the requests made on it until then
// have come in (XSync on each connection that made them), so that their errors are still dropped. Nothing to do
// without a watch.
void x11_window_watch_end();

// Every error drawn on `display`, a connection of the platform's own whose windows another program may destroy at any
// moment, is dropped from now until x11_errors_heeded: a window lost that way simply no longer shows. Installs the
// error filter of x11_tolerate_stale_wakeups. At most four connections at once (a fifth is not noted). UI thread.
void x11_errors_dropped(Display* display);
// Errors drawn on `display` reach the handler again. Call it after the last request on it was answered (XSync).
void x11_errors_heeded(Display* display);
