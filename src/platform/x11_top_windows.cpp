// Windows above every other window that no window manager takes on: the capture region's border and overlay.
//
// A window manager takes on every window that does not say otherwise: it frames it, lists it in its task bar and
// window lists, gives it the focus or flags it for attention, places and sizes it by its own rules (a tiling manager
// enlarges a floating window to its smallest size, metacity and xfwm4 pull one that runs past the screen's edge back
// onto it), and when it is hidden and shown again places it anew and forgets the states it was given (kept above).
// These windows say otherwise (override-redirect): the server alone maps, moves and stacks them, exactly as asked.
// Their input region is empty, so every click reaches the window below, and nothing ever sets the focus on them.
//
// Kinds:
// - Solid: the server paints it in its colour (its background), in the screen's own visual.
// - Frame: a 32-bit ARGB window whose background is a picture of its edge in the colour around a fully transparent
//   inside, drawn on the server. Only a compositing manager shows what lies under a transparent pixel (without one
//   it is drawn black). Compositors draw shadows around windows, and a shadow around a thin strip falls into whatever
//   the strip borders; of one window around the whole area, xcompmgr and metacity draw no shadow (they shadow no ARGB
//   window) and picom draws none inside the window's bounds, so none falls inside the frame. (Its edge is no set of
//   child windows: xcompmgr showed the inside of an ARGB window with children dark about every other time.)
// - Picture: a 32-bit ARGB window whose background is a picture sent by the caller.
// Either picture is kept on the server as the window's background, so that the server repaints it on its own
// whenever needed; it is made or sent again only when it changes.
//
// A window is made when it is first shown, at its place and size: xcompmgr showed what lay under an ARGB window that
// was resized between its making and its first map stale (darkened, about every other time), and one resized later,
// shown or hidden, right.
//
// The windows live on a display connection of their own, which hears of every change in the stacking of the root's
// children (SubstructureNotify): another window mapped or raised over one of them raises them again, paced
// (x11_stacking.h). Its events are read without waiting, once per pass of the frame loop. A request that must be
// carried out before the call returns (a window hidden before a capture) ends in a round trip. The errors of this
// connection concern these windows alone (another program may destroy one): they are dropped, and a window lost that
// way simply no longer shows.
//
// The compositing manager's coming and going. Each kind darkens the region while the other way of drawing the screen
// holds: an ARGB window is painted black inside by the server while no compositing manager draws the screen (and a
// manager that ends has the server clear the root to its background and unredirect the windows in the same step, so
// that the inside of a frame still mapped then reads black), and a compositor draws the shadow of a solid strip into
// the region. A look at the state once a pass, or once a second, left either on the screen for that long; a capture
// taken meanwhile read a black region. So the set watches the manager itself:
// - A thread of the set, "Quenlith CM", follows the owner of _NET_WM_CM_S<screen> on a display connection of its own
//   (XFixes selection events; it blocks in poll on the connection and on an eventfd that ends it; its errors are
//   dropped as the set's are). The moment the owner goes (the manager ended, crashed or was turned off; the server
//   tells in the step in which it unredirects the windows) it unmaps every ARGB window of the set from its own
//   connection; the moment one comes it unmaps the solid windows, before the newcomer paints them with their shadows.
// - A manager takes the selection before it redirects the windows (picom a second and more later beside busy
//   processors), and the server paints an ARGB window mapped meanwhile black. So when an owner comes, the thread maps a
//   window of its own, 1 x 1 px off the screen, and asks the server every few ms whether the manager redirected it
//   (the Composite extension names the pixmap of a redirected window only); until then no ARGB window is mapped. A
//   manager that replaces another is the old one going and the new one coming: the old one's redirection must lapse
//   first (or a second go by), so that the new one's is the one seen.
// - The state (an owner, its redirection seen) and a count of its changes are kept under the set's lock. The UI thread
//   holds the lock from its decision to map a window until the server mapped it, the watch from its change of the state
//   until the server unmapped the windows, so the UI thread never maps a window after the watch unmapped it for a
//   state it did not know. Whoever decided before the last change (it asked x11_top_windows_composited before it) gets
//   mapped only the windows that darken nothing in the state now; the UI thread's next look at the state
//   (x11_top_windows_composited, x11_top_windows_keep_on_top) maps again its shown windows that were unmapped or held
//   back and suit the state now (a manager gone and back between two looks, a redirection that took hold), and the
//   callers switch kinds for a change that lasted.
// Where the server has no XFixes, or the thread cannot start, the state is asked of the server at most once a second.
#include "platform/x11_window.h"

#include <SDL3/SDL.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "domain/base/thread.h"

// Last: Xlib defines macros such as None that clash with our names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>

#include "platform/x11_errors.h"
#include "platform/x11_stacking.h"

namespace {

constexpr int64_t composited_check_ns = 1000000000;  // without the watch: asked about at most once a second
// How often the watch asks whether a manager that came redirected the windows: every 2 ms for a second (a manager
// usually does within milliseconds, picom beside busy processors within one or two seconds), then every 20 ms up to
// ten seconds, then twice a second. Each failed ask costs a resource number of the connection, never reused.
constexpr int64_t redirect_fast_ms = 1000, redirect_slow_ms = 10000;
// A manager that replaced another: how long the watch waits to see the old one's redirection lapse. The two may
// follow each other between two asks; the new one's is then taken as it stands.
constexpr int64_t redirect_lapse_ms = 1000;
constexpr int probe_place = -64;  // the probe window's corner, so far off the screen that no shadow of it shows

struct Top_Window {
    uint32_t number = 0;
    X11_Top_Window_Kind kind = X11_Top_Window_Kind::Solid;
    std::string name;
    int32_t thickness = 0;    // a frame's edge
    unsigned long pixel = 0;  // a solid window's colour or a frame's edge, in its visual
    Window window = 0;        // 0 until first shown, and where the set has no display
    Pixmap picture = 0;       // the background of a frame or a picture
    int32_t picture_width = 0, picture_height = 0;
    Rect placed{};
    bool shown = false;       // the caller's: placed and not hidden since
    bool mapped = false;      // under the lock: mapped by the UI thread and not unmapped since (by it or the watch)
};

bool argb(X11_Top_Window_Kind kind) { return kind != X11_Top_Window_Kind::Solid; }

// What the watch is waiting for after an owner came: none, the old manager's redirection to lapse (a replacement), or
// the new one's.
enum class Redirect_Wait { Not, Lapse, Redirection };

// The compositing manager's watch. Its fields are set before the thread starts; from then on the thread alone uses
// the connection and the fields below it (the UI thread reads `probe`'s number), and the set's lock guards what it
// shares with the UI thread.
struct Compositing_Watch {
    Display* display = nullptr;  // its own connection; null where the set has no watch
    int fixes_event_base = 0;
    bool composite = false;      // the server has the Composite extension (without it no manager redirects anything)
    Atom selection = 0;          // _NET_WM_CM_S<screen>
    Window probe = 0;            // its 1 x 1 window off the screen, mapped while it waits for a redirection
    int wake_fd = -1;            // an eventfd that tells the thread to end
    std::thread thread;
    Window owner = 0;            // the selection's owner as the last event told
    Redirect_Wait waiting = Redirect_Wait::Not;
    int64_t waiting_since_ns = 0;
};

}  // namespace

struct X11_Top_Windows {
    Display* display = nullptr;  // our own connection; null where SDL does not draw on X11
    Window root = 0;
    bool shape = false;          // the server has the Shape extension
    Visual* argb_visual = nullptr;
    Colormap argb_colormap = 0;
    GC picture_gc = nullptr;     // for depth-32 pixmaps
    Atom net_wm_name = 0, utf8_string = 0;
    std::vector<Top_Window> windows;  // in the order they were made; changed under the lock
    uint32_t next_number = 1;
    X11_Raise_Pacing raise;
    Compositing_Watch watch;
    // The windows made, for the watch's first unmaps, which do not wait for the lock: each slot holds a window's number
    // shifted left once, its lowest bit set for an ARGB window; 0: free. Written by the UI thread under the lock.
    std::atomic<unsigned long> made[16] = {};
    // Lock order: this lock, then either connection's requests. Held by the UI thread from a decision to map to the
    // map's round trip, by the watch from a change of the state to its unmaps' round trip.
    std::mutex lock;
    std::atomic<bool> owned{false};     // under the lock: a compositing manager owns the selection
    bool redirected = false;            // under the lock: and the watch saw it redirect the windows
    std::atomic<uint64_t> changes{0};   // under the lock: moved by every change of the two
    uint64_t changes_seen = 0;          // UI thread, under the lock: the change whose state the callers decided on
    // Without the watch: the last answer and when it was asked.
    int64_t composited_checked_ns = 0;
};

namespace {

Top_Window* find(X11_Top_Windows* set, uint32_t number) {
    if (!set || number == 0) return nullptr;
    for (Top_Window& w : set->windows)
        if (w.number == number) return &w;
    return nullptr;
}

void describe(X11_Top_Windows* set, Window window, const char* name) {
    Display* display = set->display;
    XStoreName(display, window, name);
    XChangeProperty(display, window, set->net_wm_name, set->utf8_string, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(name), int(std::strlen(name)));
    if (XWMHints* hints = XAllocWMHints()) {
        hints->flags = InputHint;
        hints->input = False;  // never to be given the keyboard
        XSetWMHints(display, window, hints);
        XFree(hints);
    }
    if (XClassHint* class_hint = XAllocClassHint()) {
        class_hint->res_name = const_cast<char*>("quenlith");
        class_hint->res_class = const_cast<char*>("Quenlith");
        XSetClassHint(display, window, class_hint);
        XFree(class_hint);
    }
}

// An input region of no rectangles: the window takes no pointer events at all.
void pass_clicks(X11_Top_Windows* set, Display* display, Window window) {
    if (set->shape) XShapeCombineRectangles(display, window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
}

// The window of `w` at `where`, hidden: a solid one in its colour, an ARGB one transparent (0 in every channel,
// premultiplied) or with the picture it was given meanwhile.
Window make_window(X11_Top_Windows* set, const Top_Window& w, Rect where) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.border_pixel = 0;
    unsigned long mask = CWOverrideRedirect | CWBorderPixel;
    Window window = 0;
    if (w.kind == X11_Top_Window_Kind::Solid) {
        attributes.background_pixel = w.pixel;
        window = XCreateWindow(set->display, set->root, where.x, where.y, unsigned(where.width), unsigned(where.height),
                               0, CopyFromParent, InputOutput, CopyFromParent, mask | CWBackPixel, &attributes);
    } else {
        attributes.colormap = set->argb_colormap;
        attributes.background_pixel = 0;
        attributes.background_pixmap = w.picture;
        mask |= CWColormap | (w.picture ? CWBackPixmap : CWBackPixel);
        window = XCreateWindow(set->display, set->root, where.x, where.y, unsigned(where.width), unsigned(where.height),
                               0, 32, InputOutput, set->argb_visual, mask, &attributes);
    }
    describe(set, window, w.name.c_str());
    pass_clicks(set, set->display, window);
    return window;
}

// An ARGB pixel: the colour's channels where the visual keeps them, and the rest of the 32 bits (alpha) full.
unsigned long opaque_argb_pixel(const Visual* visual, uint8_t red, uint8_t green, uint8_t blue) {
    unsigned long rgb = x11_visual_pixel(visual, red, green, blue);
    unsigned long alpha = 0xffffffffUL & ~(visual->red_mask | visual->green_mask | visual->blue_mask);
    return rgb | alpha;
}

// The windows mapped, bottom to top: pictures below the others, each kind in the order made.
std::vector<Window> mapped_bottom_to_top_locked(X11_Top_Windows* set) {
    std::vector<Window> order;
    for (bool pictures : {true, false})
        for (const Top_Window& w : set->windows)
            if (w.mapped && w.window && (w.kind == X11_Top_Window_Kind::Picture) == pictures) order.push_back(w.window);
    return order;
}

void raise_mapped_locked(X11_Top_Windows* set) {
    for (Window window : mapped_bottom_to_top_locked(set)) XRaiseWindow(set->display, window);
}

// A pixmap of depth 32 for the window's background (the one it had when the size is the same).
Pixmap background_of_size(X11_Top_Windows* set, Top_Window& w, int32_t width, int32_t height) {
    Display* display = set->display;
    if (w.picture && w.picture_width == width && w.picture_height == height) return w.picture;
    if (w.picture) XFreePixmap(display, w.picture);
    w.picture = XCreatePixmap(display, set->root, unsigned(width), unsigned(height), 32);
    w.picture_width = width;
    w.picture_height = height;
    if (!set->picture_gc) set->picture_gc = XCreateGC(display, w.picture, 0, nullptr);
    return w.picture;
}

// The frame's background: its edge in its colour around a transparent inside.
void picture_frame(X11_Top_Windows* set, Top_Window& w, int32_t width, int32_t height) {
    Display* display = set->display;
    Pixmap picture = background_of_size(set, w, width, height);
    GC gc = set->picture_gc;
    XSetForeground(display, gc, 0);
    XFillRectangle(display, picture, gc, 0, 0, unsigned(width), unsigned(height));
    int32_t t = std::max(1, std::min({w.thickness, width, height}));
    XRectangle edges[4] = {
        {0, 0, (unsigned short)width, (unsigned short)t},
        {0, short(height - t), (unsigned short)width, (unsigned short)t},
        {0, 0, (unsigned short)t, (unsigned short)height},
        {short(width - t), 0, (unsigned short)t, (unsigned short)height},
    };
    XSetForeground(display, gc, w.pixel);
    XFillRectangles(display, picture, gc, edges, 4);
    if (!w.window) return;
    XSetWindowBackgroundPixmap(display, w.window, picture);
    XClearWindow(display, w.window);
}

// Notes a window made (or, with `gone`, destroyed) for the watch's first unmaps. A set of more windows than slots
// leaves the rest to the unmaps under the lock.
void note_made_locked(X11_Top_Windows* set, const Top_Window& w, bool gone) {
    unsigned long entry = (w.window << 1) | (argb(w.kind) ? 1 : 0);
    for (std::atomic<unsigned long>& slot : set->made) {
        unsigned long expected = gone ? entry : 0;
        if (slot.compare_exchange_strong(expected, gone ? 0 : entry)) return;
    }
}

void destroy_window(X11_Top_Windows* set, Top_Window& w) {
    if (!set->display) return;
    if (w.window) note_made_locked(set, w, true);
    if (w.window) XDestroyWindow(set->display, w.window);
    if (w.picture) XFreePixmap(set->display, w.picture);
    w.window = 0;
    w.picture = 0;
    w.mapped = false;
}

// ---- The compositing manager's state ----------------------------------------------------------------------------

// Whether a window of `kind` mapped now darkens nothing: an ARGB one once a manager owns the screen and redirected
// the windows, a solid one while no manager owns it.
bool kind_suits_locked(const X11_Top_Windows* set, X11_Top_Window_Kind kind) {
    bool owned = set->owned.load(std::memory_order_relaxed);
    return argb(kind) ? owned && set->redirected : !owned;
}

// Whether the UI thread maps a window of `kind` it was asked to show. A caller that decided on the state it saw last
// gets what it asked for (a solid border where no ARGB window can be made, a picture where no manager runs), except
// an ARGB window while a manager that came has not redirected the windows yet: the server would paint it black. One
// that decided before a change it has not seen gets only what darkens nothing now.
bool may_map_locked(const X11_Top_Windows* set, X11_Top_Window_Kind kind) {
    if (set->changes.load(std::memory_order_relaxed) != set->changes_seen) return kind_suits_locked(set, kind);
    return !(argb(kind) && set->owned.load(std::memory_order_relaxed) && !set->redirected);
}

// The UI thread takes in the last change: its shown windows that the watch unmapped, or that were held back, are
// mapped again where their kind suits the state now (the callers switch the others' kinds when they see the state).
void catch_up_locked(X11_Top_Windows* set) {
    uint64_t changes = set->changes.load(std::memory_order_relaxed);
    if (changes == set->changes_seen) return;
    set->changes_seen = changes;
    bool mapped_any = false;
    for (Top_Window& w : set->windows) {
        if (!w.shown || w.mapped || !w.window || !kind_suits_locked(set, w.kind)) continue;
        XMapWindow(set->display, w.window);
        w.mapped = true;
        mapped_any = true;
    }
    if (!mapped_any) return;
    raise_mapped_locked(set);
    XSync(set->display, False);
}

// The watch's own requests. Its connection's errors are dropped, so a request that failed shows in the reply alone.

// Whether a manager has redirected the probe: only then does the server name its pixmap (one round trip).
bool probe_redirected(Compositing_Watch& watch) {
    Display* display = watch.display;
    Pixmap pixmap = XCompositeNameWindowPixmap(display, watch.probe);
    Window root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    bool named = XGetGeometry(display, pixmap, &root, &x, &y, &width, &height, &border, &depth) != 0;
    if (named) XFreePixmap(display, pixmap);
    return named;
}

// Unmaps, from the watch's connection, the set's mapped windows of the kinds given (the caller waits for the server).
void unmap_kinds_locked(X11_Top_Windows* set, bool argb_kinds) {
    Display* display = set->watch.display;
    for (Top_Window& w : set->windows) {
        if (!w.mapped || argb(w.kind) != argb_kinds) continue;
        XUnmapWindow(display, w.window);
        w.mapped = false;
    }
}

void start_waiting(Compositing_Watch& watch, Redirect_Wait waiting) {
    if (watch.waiting == Redirect_Wait::Not) XMapWindow(watch.display, watch.probe);
    watch.waiting = waiting;
    watch.waiting_since_ns = monotonic_ns();
}

void stop_waiting(Compositing_Watch& watch) {
    if (watch.waiting != Redirect_Wait::Not) XUnmapWindow(watch.display, watch.probe);
    watch.waiting = Redirect_Wait::Not;
}

// The selection's owner is now `owner` (0: none).
void owner_changed(X11_Top_Windows* set, Window owner) {
    Compositing_Watch& watch = set->watch;
    if (owner == watch.owner) return;
    bool before = watch.owner != 0, now = owner != 0;
    watch.owner = owner;
    // First, without waiting for the lock (the UI thread may hold it through a round trip to a busy server), the
    // windows that now darken the region go: the ARGB ones when a manager went or was replaced, the solid ones when one
    // came. A window the UI thread maps meanwhile, on the state it knew, goes with the unmaps under the lock below; one
    // destroyed meanwhile draws an error, which is dropped.
    for (const std::atomic<unsigned long>& slot : set->made) {
        unsigned long entry = slot.load(std::memory_order_acquire);
        if (entry != 0 && ((entry & 1) != 0) == before) XUnmapWindow(watch.display, Window(entry >> 1));
    }
    XFlush(watch.display);
    std::lock_guard<std::mutex> guard(set->lock);
    // Going, or replaced: the old manager's end unredirects them, and the server paints them black.
    if (before) unmap_kinds_locked(set, true);
    // Coming: its first picture would shadow them.
    if (!before && now) unmap_kinds_locked(set, false);
    set->owned.store(now, std::memory_order_relaxed);
    // Without the Composite extension no manager redirects anything, and nothing is waited for.
    set->redirected = now && !watch.composite;
    if (now && watch.composite) start_waiting(watch, before ? Redirect_Wait::Lapse : Redirect_Wait::Redirection);
    else stop_waiting(watch);
    set->changes.fetch_add(1, std::memory_order_release);
    XSync(watch.display, False);
}

// One ask while the watch waits for a redirection; the next one's pause in ms.
int ask_redirected(X11_Top_Windows* set) {
    Compositing_Watch& watch = set->watch;
    int64_t waited_ms = (monotonic_ns() - watch.waiting_since_ns) / 1000000;
    bool redirected = probe_redirected(watch);
    if (watch.waiting == Redirect_Wait::Lapse && (!redirected || waited_ms >= redirect_lapse_ms)) {
        watch.waiting = Redirect_Wait::Redirection;
        watch.waiting_since_ns = monotonic_ns();
        waited_ms = 0;
    }
    if (watch.waiting == Redirect_Wait::Redirection && redirected) {
        std::lock_guard<std::mutex> guard(set->lock);
        stop_waiting(watch);
        set->redirected = true;
        set->changes.fetch_add(1, std::memory_order_release);
        XFlush(watch.display);
        return -1;
    }
    return waited_ms < redirect_fast_ms ? 2 : waited_ms < redirect_slow_ms ? 20 : 500;
}

// Takes every event until the wake descriptor is written (or the connection breaks).
void watch_compositing(X11_Top_Windows* set) {
    Compositing_Watch& watch = set->watch;
    Display* display = watch.display;
    pollfd waits[2] = {{ConnectionNumber(display), POLLIN, 0}, {watch.wake_fd, POLLIN, 0}};
    for (;;) {
        int pause_ms = watch.waiting == Redirect_Wait::Not ? -1 : ask_redirected(set);
        // XPending reads what came without waiting; the round trips above may have queued events too.
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != watch.fixes_event_base + XFixesSelectionNotify) continue;
            const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
            // The owner's window destroyed or its client gone: no owner.
            owner_changed(set, notify.subtype == XFixesSetSelectionOwnerNotify ? notify.owner : 0);
            if (watch.waiting != Redirect_Wait::Not) pause_ms = 0;
        }
        if (poll(waits, 2, pause_ms) < 0 && errno != EINTR) return;
        if (waits[1].revents != 0 || (waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
    }
}

// Opens the watch's connection, its probe and its thread; the state as the server has it now. Without XFixes or a
// thread the set has no watch (its connection is closed again).
void open_watch(X11_Top_Windows* set) {
    Compositing_Watch& watch = set->watch;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    int error_base = 0, major = 5, minor = 0;
    if (!XFixesQueryExtension(display, &watch.fixes_event_base, &error_base) ||
        !XFixesQueryVersion(display, &major, &minor) || major < 1) {
        XCloseDisplay(display);
        return;
    }
    x11_errors_dropped(display);
    watch.display = display;
    int composite_event = 0, composite_error = 0;
    watch.composite = XCompositeQueryExtension(display, &composite_event, &composite_error);
    char name[32];
    std::snprintf(name, sizeof name, "_NET_WM_CM_S%d", DefaultScreen(display));
    watch.selection = XInternAtom(display, name, False);
    Window root = DefaultRootWindow(display);
    // Selected before the owner is read: a change after the reading comes as an event.
    XFixesSelectSelectionInput(display, root, watch.selection,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    watch.probe = XCreateWindow(display, root, probe_place, probe_place, 1, 1, 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWOverrideRedirect, &attributes);
    pass_clicks(set, display, watch.probe);
    Window owner = XGetSelectionOwner(display, watch.selection);
    watch.owner = owner;
    set->owned.store(owner != 0);
    set->redirected = owner != 0 && !watch.composite;
    if (owner != 0 && watch.composite) {
        start_waiting(watch, Redirect_Wait::Redirection);
        XSync(display, False);
        if (probe_redirected(watch)) {
            stop_waiting(watch);
            set->redirected = true;
        }
    }
    XSync(display, False);
    watch.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (watch.wake_fd >= 0) watch.thread = start_named_thread("Quenlith CM", [set] { watch_compositing(set); });
    if (watch.thread.joinable()) return;
    if (watch.wake_fd >= 0) close(watch.wake_fd);
    watch.wake_fd = -1;
    XDestroyWindow(display, watch.probe);
    XSync(display, False);
    x11_errors_heeded(display);
    XCloseDisplay(display);
    watch = Compositing_Watch{};
    set->redirected = set->owned.load();  // nothing waits for a redirection without the watch
}

void close_watch(Compositing_Watch& watch) {
    if (!watch.display) return;
    uint64_t one = 1;
    ssize_t written = write(watch.wake_fd, &one, sizeof one);
    (void)written;  // an eventfd write of 1 only fails at its maximum count, which nothing reaches
    watch.thread.join();
    close(watch.wake_fd);
    XDestroyWindow(watch.display, watch.probe);
    XSync(watch.display, False);
    x11_errors_heeded(watch.display);
    XCloseDisplay(watch.display);
    watch = Compositing_Watch{};
}

void hide_locked(X11_Top_Windows* set, Top_Window* w) {
    if (!w->shown) return;
    w->shown = false;
    if (!set->display || !w->mapped) return;
    XUnmapWindow(set->display, w->window);
    w->mapped = false;
    XSync(set->display, False);
}

}  // namespace

X11_Top_Windows* x11_top_windows_open() {
    auto* set = new X11_Top_Windows;
    // Where SDL does not use X11 (its dummy or offscreen driver, with or without $DISPLAY set) the set keeps its
    // state and shows nothing: no window of the program appears on a display it does not draw on.
    const char* driver = SDL_GetCurrentVideoDriver();
    if (!driver || std::strcmp(driver, "x11") != 0) return set;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return set;
    x11_errors_dropped(display);
    set->display = display;
    set->root = DefaultRootWindow(display);
    int event_base = 0, error_base = 0;
    set->shape = XShapeQueryExtension(display, &event_base, &error_base);
    XVisualInfo info{};
    if (XMatchVisualInfo(display, DefaultScreen(display), 32, TrueColor, &info)) {
        set->argb_visual = info.visual;
        set->argb_colormap = XCreateColormap(display, set->root, info.visual, AllocNone);
    }
    set->net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
    set->utf8_string = XInternAtom(display, "UTF8_STRING", False);
    XSelectInput(display, set->root, SubstructureNotifyMask);
    XSync(display, False);
    open_watch(set);
    return set;
}

bool x11_top_windows_on_display(const X11_Top_Windows* set) { return set && set->display; }

uint32_t x11_top_windows_add(X11_Top_Windows* set, X11_Top_Window_Kind kind, uint8_t red, uint8_t green,
                             uint8_t blue, int32_t thickness, const char* name) {
    if (!set) return 0;
    Top_Window w;
    w.kind = kind;
    w.name = name;
    w.thickness = thickness;
    if (set->display) {
        if (kind == X11_Top_Window_Kind::Solid) {
            w.pixel = x11_visual_pixel(DefaultVisual(set->display, DefaultScreen(set->display)), red, green, blue);
        } else {
            if (!set->argb_visual) return 0;
            w.pixel = opaque_argb_pixel(set->argb_visual, red, green, blue);
        }
    }
    w.number = set->next_number++;
    std::lock_guard<std::mutex> guard(set->lock);
    set->windows.push_back(w);
    return w.number;
}

void x11_top_windows_place(X11_Top_Windows* set, uint32_t number, Rect where) {
    if (!set) return;
    std::lock_guard<std::mutex> guard(set->lock);
    Top_Window* w = find(set, number);
    if (!w) return;
    if (where.width <= 0 || where.height <= 0) {
        hide_locked(set, w);
        return;
    }
    if (set->display) {
        Display* display = set->display;
        bool made = w->window != 0;
        if (w->kind == X11_Top_Window_Kind::Frame && (!made || where.width != w->placed.width ||
                                                      where.height != w->placed.height))
            picture_frame(set, *w, where.width, where.height);
        if (!made) {
            w->window = make_window(set, *w, where);
            note_made_locked(set, *w, false);
        }
        else XMoveResizeWindow(display, w->window, where.x, where.y, unsigned(where.width), unsigned(where.height));
        if (!w->mapped && may_map_locked(set, w->kind)) {
            XMapWindow(display, w->window);
            w->mapped = true;
        }
    }
    w->placed = where;
    w->shown = true;
    if (set->display) {
        raise_mapped_locked(set);
        XSync(set->display, False);
    }
}

void x11_top_windows_hide(X11_Top_Windows* set, uint32_t number) {
    if (!set) return;
    std::lock_guard<std::mutex> guard(set->lock);
    if (Top_Window* w = find(set, number)) hide_locked(set, w);
}

bool x11_top_windows_set_picture(X11_Top_Windows* set, uint32_t number, const uint32_t* pixels, int32_t width,
                                 int32_t height, int32_t stride) {
    if (!set) return false;
    std::lock_guard<std::mutex> guard(set->lock);
    Top_Window* w = find(set, number);
    if (!w || w->kind != X11_Top_Window_Kind::Picture || width <= 0 || height <= 0) return false;
    if (!set->display) return true;
    Display* display = set->display;
    Pixmap picture = background_of_size(set, *w, width, height);
    // In memory a little-endian 0xAARRGGBB pixel is blue, green, red, alpha: the ARGB visual's order.
    XImage* image = XCreateImage(display, set->argb_visual, 32, ZPixmap, 0,
                                 const_cast<char*>(reinterpret_cast<const char*>(pixels)), unsigned(width),
                                 unsigned(height), 32, stride);
    if (!image) return false;
    image->byte_order = LSBFirst;
    XPutImage(display, picture, set->picture_gc, image, 0, 0, 0, 0, unsigned(width), unsigned(height));
    image->data = nullptr;  // the caller's
    XDestroyImage(image);
    if (w->window) {
        XSetWindowBackgroundPixmap(display, w->window, picture);
        XClearWindow(display, w->window);
    }
    XFlush(display);
    return true;
}

void x11_top_windows_remove(X11_Top_Windows* set, uint32_t number) {
    if (!set) return;
    std::lock_guard<std::mutex> guard(set->lock);
    Top_Window* w = find(set, number);
    if (!w) return;
    destroy_window(set, *w);
    if (set->display) XSync(set->display, False);
    set->windows.erase(set->windows.begin() + (w - set->windows.data()));
}

bool x11_top_windows_composited(X11_Top_Windows* set) {
    if (!set || !set->display) return false;
    if (!set->watch.display) {
        int64_t now = monotonic_ns();
        if (set->composited_checked_ns == 0 || now - set->composited_checked_ns >= composited_check_ns) {
            bool owned = x11_compositing_manager_owned(set->display);
            set->owned.store(owned);
            set->redirected = owned;
            set->composited_checked_ns = now;
        }
        return set->owned.load();
    }
    // Nothing changed since the callers last looked: two loads, no lock.
    if (set->changes.load(std::memory_order_acquire) == set->changes_seen) return set->owned.load();
    std::lock_guard<std::mutex> guard(set->lock);
    catch_up_locked(set);
    return set->owned.load(std::memory_order_relaxed);
}

bool x11_top_windows_keep_on_top(X11_Top_Windows* set) {
    if (!set || !set->display) return false;
    Display* display = set->display;
    if (set->watch.display && set->changes.load(std::memory_order_acquire) != set->changes_seen) {
        std::lock_guard<std::mutex> guard(set->lock);
        catch_up_locked(set);
    }
    // XPending reads what the server sent without waiting and asks it nothing.
    if (XPending(display) > 0) {
        std::vector<Window> ours;
        {
            std::lock_guard<std::mutex> guard(set->lock);
            for (const Top_Window& w : set->windows)
                if (w.window) ours.push_back(w.window);
        }
        // The watch's probe is mapped while it waits for a manager's redirection.
        if (set->watch.probe) ours.push_back(set->watch.probe);
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (x11_stacking_changed_by_another(event, ours.data(), ours.size())) set->raise.due = true;
        }
    }
    if (!set->raise.due) return false;
    std::vector<Window> mapped;
    {
        std::lock_guard<std::mutex> guard(set->lock);
        mapped = mapped_bottom_to_top_locked(set);
    }
    if (mapped.empty()) {
        set->raise.due = false;
        return false;
    }
    return x11_raise_when_covered(display, &set->raise, mapped.data(), mapped.size());
}

void x11_top_windows_close(X11_Top_Windows* set) {
    if (!set) return;
    close_watch(set->watch);
    if (set->display) {
        for (Top_Window& w : set->windows) destroy_window(set, w);
        if (set->picture_gc) XFreeGC(set->display, set->picture_gc);
        if (set->argb_colormap) XFreeColormap(set->display, set->argb_colormap);
        XSync(set->display, False);
        x11_errors_heeded(set->display);
        XCloseDisplay(set->display);
    }
    delete set;
}
