// What the desktop program needs of X11 beyond SDL: windows above every other that no window manager takes on and
// that let every click through (the capture region's border and overlay), a window hidden and shown again where it
// was, the Escape key watched on a display connection of its own, so that it is seen while another program has the
// keyboard, and the OpenGL driver loaded ahead while start-up goes on.
//
// Display and window handles come from SDL's window properties; these procedures never close a display they
// did not open. UI thread only (the key watch's thread, the top windows' watch of the compositing and the OpenGL
// driver's preload touch their own connections alone; the watch maps and unmaps windows of its set under the set's
// lock).
//
// SDL wakes its waiting event loop by sending an event to one of its windows over a second display connection.
// When that window is destroyed right afterwards (the selection window just after the releasing click), the
// server may carry out the destroy first and answer the send with BadWindow, which Xlib's default handler turns
// into the end of the process. x11_tolerate_stale_wakeups drops exactly that error.
//
// Any other client may destroy a window of the program outright or hide it. The region selection's window and the
// capture region's border and overlay are made on connections of the platform's own, whose errors are dropped
// (x11_errors.h, platform folder only), and SDL never holds them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "domain/base/types.h"

struct SDL_Renderer;
struct SDL_Window;

// What a shown window's place is, read before it is hidden, to show it there again: its own area (its frame aside)
// on the screen, its frame's, and the states the manager keeps for it (_NET_WM_STATE: a manager takes them from a
// window it no longer manages, as it does from a hidden one).
struct X11_Window_Place {
    Rect area{};                     // screen pixels
    Rect frame{};                    // the manager's frame around it, screen pixels; the area where it has none
    bool kept_by_manager = false;    // maximized (either way) or fullscreen: the manager gives it its geometry
    int state_count = 0;
    unsigned long states[16] = {};   // the atoms of the states to give back, each once (not those the manager alone sets)
    unsigned long manager = 0;       // the window manager's check window when it was hidden; 0: none ran
    bool iconified = false;          // hidden by x11_window_hide as an icon, which the manager keeps as it was
};
// Reads the place of a window on the screen. False when it is not an X11 window or not on the screen. UI thread.
bool x11_window_place(SDL_Window* window, X11_Window_Place* place);

// Hides a window whose place was read, so that neither it nor its frame is on the screen on return, nor a window the
// manager put up for the way to the icon (within a limit). Where the window manager can minimize the window, it is
// iconified: the manager keeps it, its place and its states as they are, and shows it again exactly so. Otherwise (no
// manager, one that cannot, one seen drawing the frame on its way to the icon, which it would draw again on the way
// back, or metacity, which moves an outline of the frame to the icon at every iconify, where it takes the window on
// anew exactly as it is) it is withdrawn; `place` notes which. `normal`: the window's normal bounds in screen pixels,
// what a window kept maximized or fullscreen returns to (as x11_window_show_at takes them; empty where unknown). UI
// thread. Nothing once the X server has ended (x11_display_lost); a wait ends at its end.
void x11_window_hide(SDL_Window* window, X11_Window_Place* place, Rect normal);

// Shows a hidden window again where `place` says, raised and holding the keyboard, under any window manager or none.
// An iconified window is mapped again, as the manager expects of an icon shown again. A withdrawn one is mapped with
// its states and with its position in its size hints, so that the first picture of it is already in its place: a
// window the manager kept maximized or fullscreen is so again at the manager's geometry for that state (with
// `normal`, its normal bounds in screen pixels, as what it returns to when the user ends the state; empty: its area),
// and any other is at its area. It is moved back where a manager placed it elsewhere anyway (not where a manager
// keeps it in place, as a tiling one does), and the focus is asked again where a manager did not give it. A manager
// that exited or was replaced meanwhile is no harm. Waits for that up to a second and a half; a manager that has not
// mapped the window by then (stalled) is asked to activate it all the same, and the window's hints are put back once
// it is mapped (SDL's events must be pumped for that, as the UI does every pass). Nothing once the X server has ended
// (x11_display_lost); a wait ends at its end. UI thread (x11_window_place.cpp).
void x11_window_show_at(SDL_Window* window, const X11_Window_Place& place, Rect normal);

// SDL may keep a wrong geometry for its window after a window manager changed the window's state: it drops the
// configure events that come while it waits for the frame's extents after the window left fullscreen, and several
// managers (metacity, xfwm4, icewm) configure the window first, so that it goes on reporting the fullscreen size and
// place. Where its idea differs from the server's, it is told the server's (through configure events sent to the
// window, which it reads as it pumps its events). True when it was told. Also notes, once, the frame the manager put
// around the window in its normal state, which a window hidden in fullscreen under a manager that takes a position
// as its frame's needs to come back to its normal bounds. UI thread (x11_window_place.cpp).
bool x11_window_sync_geometry(SDL_Window* window);

// How a window is shown: not at all (hidden, iconified, or not an X11 window), in its normal state, or in a state in
// which its manager gives it its geometry (maximized either way, fullscreen); its area on the screen where shown. The
// states and the geometry are read at one moment of the server's. What SDL reports is no such reading: it takes a
// change of state with the state it reads when it comes to the change, which may be a later change's, and it may drop
// a configure event. A manager changes a window's state and its geometry in separate steps, in either order, so a
// reading may still fall between them; one that falls between its moves of the frame and of the window (the window
// running past its frame) is not shown. UI thread (x11_window_place.cpp).
enum class X11_Window_Shown { Not, Normal, Kept };
X11_Window_Shown x11_window_shown(SDL_Window* window, Rect* area);

// Windows above every other window that no window manager takes on (override-redirect): no frame, in no task or
// window list, never moved, resized, focused or flagged by a manager, exactly where they were put (also partly off
// the screen); they take no clicks (an empty input region), and nothing sets the focus on them. Made on a display
// connection of their own ($DISPLAY), whose errors are dropped (another program may destroy one: it then no longer
// shows); SDL never holds them. Another window mapped or raised over them raises them again, paced so as not to
// fight a window that wants the top (x11_top_windows_keep_on_top). x11_top_windows.cpp. UI thread.
//
// Some kinds darken what lies under them unless the windows of the screen are composited (a compositing manager
// redirects them), others unless they are not: a shown window is on the screen only while its kind suits the state.
// A thread of the set ("Quenlith CM", on a connection of its own, ended and joined by x11_top_windows_close) follows
// the state as the server shows it and, the moment it changes, takes off the screen the shown windows that no longer
// suit it and puts on it, in their order, those that do, so that what the caller shows stays marked either way.
struct X11_Top_Windows;
enum class X11_Top_Window_Kind : int32_t {
    Solid,               // painted in its colour by the server; on the screen whenever shown
    Solid_Uncomposited,  // the same, on the screen only while the windows are not composited (a compositor draws a
                         // shadow around it, into what it borders)
    Frame,    // 32-bit ARGB: an edge of `thickness` px in its colour around a fully transparent inside, which only a
              // compositing manager shows as what lies under it; compositors draw no shadow inside its bounds. On the
              // screen only while the windows are composited
    Picture,  // 32-bit ARGB: the picture x11_top_windows_set_picture gave it, fully transparent until then. On the
              // screen only while the windows are composited
};
// An empty set. Where SDL's video driver is not X11 (its dummy or offscreen driver, even with $DISPLAY set) or there
// is no X display, the set keeps what it was asked and shows nothing. Freed by x11_top_windows_close.
X11_Top_Windows* x11_top_windows_open();
// Whether the set's windows appear on an X display.
bool x11_top_windows_on_display(const X11_Top_Windows* set);
// A hidden window of `kind` named `name` (WM_NAME and _NET_WM_NAME); its number in the set, 0 when it cannot be made
// (an ARGB kind on a server without a 32-bit visual). The colour is that of a solid window and of a frame's edge.
uint32_t x11_top_windows_add(X11_Top_Windows* set, X11_Top_Window_Kind kind, uint8_t red, uint8_t green, uint8_t blue,
                             int32_t thickness, const char* name);
// Places window `number` at `where` (screen pixels) and shows it: above every other window while its kind suits the
// state, and from the moment it does otherwise; the set's windows on the screen lie pictures lowest, each kind in the
// order made. An empty rectangle hides it. The server has done so on return.
void x11_top_windows_place(X11_Top_Windows* set, uint32_t number, Rect where);
// Hides the window; true when it was on the screen (the server has taken it off on return). A picture is made
// transparent first, so that a compositing manager that fades windows out fades out nothing; a compositing manager may
// still show it until its next repaint.
bool x11_top_windows_hide(X11_Top_Windows* set, uint32_t number);
// Takes a picture window's picture off the screen for a capture of what lies under it, keeping the window mapped: its
// content becomes transparent (blank), which a compositing manager paints whole in its next frame, where it would
// animate an unmap (picom --fading and xcompmgr -f paint an unmapped window for about 300 ms while it fades out). The
// next x11_top_windows_place shows it with its picture again. Where the screen does not show the picture whole yet
// (it is fading in after its map, or not painted yet) while some of its telltale pixels lie on the screen, the blank
// waits for the first x11_top_windows_still_seen that finds it whole. True when the screen may still show the
// picture: ask x11_top_windows_still_seen until it says otherwise; false where nothing of it was on the screen (not a
// picture, not mapped, nothing of it on the screen that tells it).
bool x11_top_windows_blank(X11_Top_Windows* set, uint32_t number);
// Whether the screen may still show a picture window that x11_top_windows_blank took off: a compositing manager paints
// it blank only at its next repaint, which comes when it comes. True while the blank waits for the picture to show
// whole, and then while the few pixels of its picture that showed it whole on the screen right before the blank (where
// the picture is opaque, or where none of those showed it, translucent) all read as they did then; false once one
// reads otherwise (the screen was painted anew without it), and for a window shown again, taken off the screen
// meanwhile, not a picture, or one that nothing showed. One round trip while true (two while the blank waits).
bool x11_top_windows_still_seen(X11_Top_Windows* set, uint32_t number);
// Gives a picture window its picture: `pixels` are rows of `stride` bytes of 0xAARRGGBB pixels with premultiplied
// alpha (no channel above alpha), the window's size (a smaller picture repeats). Sent to the server once, kept there.
// False for a window that is not a picture or a picture that cannot be sent.
bool x11_top_windows_set_picture(X11_Top_Windows* set, uint32_t number, const uint32_t* pixels, int32_t width,
                                 int32_t height, int32_t stride);
// Destroys the window.
void x11_top_windows_remove(X11_Top_Windows* set, uint32_t number);
// Whether the windows of the screen are composited (a compositing manager redirects them) as the set's watch last saw,
// at no request to the server. Without the watch (it could not start) an owner of _NET_WM_CM_S<screen> is taken for a
// compositing manager, asked of the server at most once a second. False for a set on no display.
bool x11_top_windows_composited(X11_Top_Windows* set);
// Once per pass of the frame loop: takes the connection's events without waiting (no request when nothing happened),
// and when another window was mapped, moved in the stacking or raised and now lies over a window of the set on the
// screen, raises them again, at most every 100 ms and ever less often (up to every 2 s) while something takes the top
// back soon after each raise. True when it raised them.
bool x11_top_windows_keep_on_top(X11_Top_Windows* set);
// Ends and joins the watch's thread, destroys the windows and closes both connections. Null does nothing.
void x11_top_windows_close(X11_Top_Windows* set);

// The Escape key seen system-wide, on a connection of its own ($DISPLAY). Opened once; a failed open is not
// retried; none is opened once the X server has ended (x11_display_lost). Where the server sends raw key events (XInput 2.1), a thread of the watch takes them as they come and
// a check costs no request; elsewhere each check asks the server for the keyboard state.
struct X11_Key_Watch;
X11_Key_Watch* x11_key_watch_open();
// Whether Escape is down now, or was pressed since the last check (a press released before this check is still
// seen down once). False when the watch is missing. One caller (the UI thread).
bool x11_key_watch_escape_down(X11_Key_Watch* watch);
// Waits until the watch's thread has taken every key event the server sent before the call (a round trip; at most a
// second), so that the next check counts every press the server handled until now, whichever window it reached;
// marks nothing as seen. Nothing to do for a missing watch or one without raw key events. One caller (the UI thread).
void x11_key_watch_catch_up(X11_Key_Watch* watch);
// Every Escape press made until now counts as seen (after x11_key_watch_catch_up): the next check reports the key
// down only while it is still held, not for a press since the last check. For a key that a window of the program
// took for itself while it had the keyboard (Escape ending the region selection), and for the presses before a
// moment from which on Escape means something else (the click that asks for a selection). One caller (the UI
// thread).
void x11_key_watch_take_presses(X11_Key_Watch* watch);
// The Escape presses made before the last click of the pointer's buttons that the server took until now count as seen
// (after x11_key_watch_catch_up), those made after it do not: a click that asks for something Escape ends (the region
// selection) takes what was pressed before it as not its own, however late the program acts on the click. Where the
// watch heard no click (or has no raw events) every press made until now counts as seen. One caller (the UI thread).
void x11_key_watch_take_presses_before_click(X11_Key_Watch* watch);
// What the watch has heard until now, marked without taking anything as seen, and then taken as seen up to the mark
// alone: a caller that must first learn whether something came before a press (a click of the pointer that SDL reads
// on its own connection) marks, looks, and then takes what the mark holds, and no press after it.
struct X11_Key_Mark {
    uint64_t presses = 0;   // Escape presses heard until the mark
    bool pressed = false;   // one of them was not seen yet
    bool down = false;      // the key was down at the mark
};
X11_Key_Mark x11_key_watch_mark(X11_Key_Watch* watch);
// As x11_key_watch_escape_down at the moment of the mark: true when the key was down then or pressed since the last
// check up to the mark. Later presses are left for the next check. False for a missing watch. One caller (the UI
// thread).
bool x11_key_watch_escape_down_at(X11_Key_Watch* watch, X11_Key_Mark mark);
// Waits until SDL's own connection to the X server has received every event the server sent it before the call (a
// round trip), so that SDL's next pump of its events reads, among others, a click the server took before a key the
// key watch heard. Nothing for a window that is not an X11 one. UI thread.
void x11_window_events_caught_up(SDL_Window* window);
// Ends the watch's thread and closes its connection.
void x11_key_watch_close(X11_Key_Watch* watch);

// The OpenGL driver of the X display, loaded on a thread of its own while start-up goes on: asking for a visual
// makes the GL library load and link its driver (for Mesa's software rasteriser a compiler library of over
// 100 MB, a tenth of a second and more of the processor), so that the main window's OpenGL renderer later finds
// it in memory. The thread opens a display connection of its own and touches nothing else. Null where SDL would
// not use that driver: no $DISPLAY, a Wayland session, another video driver or renderer asked for.
struct X11_Gl_Preload;
X11_Gl_Preload* x11_gl_preload_start();
// Waits for the thread, then closes its connection and its hold on the GL library (a driver the renderer uses
// stays loaded). Done once; later calls and a null preload do nothing. Any thread, one at a time.
void x11_gl_preload_finish(X11_Gl_Preload* preload);
// Finishes the preload and frees it.
void x11_gl_preload_free(X11_Gl_Preload* preload);

// Showing part of a window drawn by SDL's OpenGL renderer without a swap: where GLX offers
// GLX_MESA_copy_sub_buffer, a rectangle of the back buffer is copied to the window and the rest of the window
// keeps what it showed. Whether the renderer's window can (an OpenGL renderer on an X11 window with the
// extension).
bool x11_gl_copy_area_supported(SDL_Renderer* renderer);
// Runs what the renderer has queued and copies `area` (device pixels, origin top left) of its back buffer to the
// window. False when that could not be done; then nothing was shown. UI thread.
bool x11_gl_copy_area(SDL_Renderer* renderer, int32_t x, int32_t y, int32_t width, int32_t height);

// Installs, once per process, an X error handler that ignores a BadWindow answer to X_SendEvent (and every error of
// a connection noted in x11_errors.h) and hands every other error to the handler that was in place before (Xlib's
// default: print and exit). Call after SDL_Init; calling it again does nothing. UI thread. With it SDL's reading of
// its window's moves no longer asks about the window manager's frame outside a trap (a frame the manager may destroy
// at that moment, as it withdraws the window or exits).
void x11_tolerate_stale_wakeups();

// The X server's end (as at the end of a desktop session), or a connection of the program closed by it. Xlib's
// default answer is exit() from whichever thread first meets the broken connection: the static destructors then run
// while other threads still use Xlib, which faulted the program in most such ends. Instead every connection of the
// platform's own, and SDL's once the main window exists, survives the loss: Xlib marks it broken and every later call
// on it returns at once with nothing, so that each thread ends its own work, and the UI, which asks once a pass, ends
// as a quit does. x11_window.cpp, x11_errors.cpp.
//
// Installs, once per process, the handler that notes a broken connection. Call it on the main thread before any
// display connection opens (SDL's, the OpenGL driver's preload); calling it again does nothing. A connection that was
// not made to survive (SDL's second one, which it uses only to wake its own waiting event loop and to close at its
// quit, or one a library opened) ends the process at once with x11_display_loss_line and exit code 1, no destructor
// run; a forked child (SDL's message boxes are shown from one) ends quietly with 1, its parent hears of the loss
// through connections of its own.
void x11_display_loss_handled();
// Whether a connection of the program to the X server broke. Any thread.
bool x11_display_lost();
// The line that tells the user, with its line break: "Quenlith lost its connection to the X display :N and closed.".
const char* x11_display_loss_line();
// SDL's connection survives the X server's end (it is SDL_PROP_WINDOW_X11_DISPLAY_POINTER of the window). Call it once
// the main window exists; nothing for a window that is not an X11 one. UI thread.
void x11_window_loss_survived(SDL_Window* window);
