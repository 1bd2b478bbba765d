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
// - Solid_Uncomposited: the same, on the screen only while the windows are not composited. A compositor draws a
//   shadow around each window it shows, and the shadow of a thin strip falls into whatever the strip borders.
// - Frame: a 32-bit ARGB window whose background is a picture of its edge in the colour around a fully transparent
//   inside, drawn on the server. Only a compositing manager shows what lies under a transparent pixel: a window that is
//   not composited is drawn by the server with its pixels as they are, black where they are clear. Compositors draw
//   shadows around windows; of one window around the whole area, xcompmgr and metacity draw no shadow (they shadow no
//   ARGB window) and picom draws none inside the window's bounds, so none falls inside the frame. (Its edge is no set
//   of child windows: xcompmgr showed the inside of an ARGB window with children dark about every other time. Nor is
//   it shaped to its edges: picom then draws the shadow of the whole window into the hole, darker than the strips'.)
// - Picture: a 32-bit ARGB window whose background is a picture sent by the caller.
// Either picture is kept on the server as the window's background, so that the server repaints it on its own
// whenever needed; it is made or sent again only when it changes. The ARGB kinds are on the screen only while the
// windows are composited.
//
// A picture is taken off the screen for a capture of what lies under it by its content, not by an unmap: its background
// becomes transparent while the window stays mapped (blanked). A compositing manager that fades windows (picom
// --fading, xcompmgr -f) animates a map and an unmap, painting an unmapped window for about 300 ms while it fades out
// (the first faded frame still nearly at full strength), but paints a change of a window's content whole in its next
// frame, as every manager does. The server has the new content at once, the screen only once the manager painted it,
// which takes what it takes (xfwm4 had not, 32 ms after an unmap, at the first capture of a third of its sessions).
// So a picture keeps a few of its pixels that tell it apart on the screen (its telltales: opaque ones, the caption's
// letters, where it has any, else translucent ones); right before its blank they are read on the screen, and those
// that show it at full strength are kept; the window may still be seen for as long as all of those read as they did.
// A repaint is one step (the compositor copies its frame to the screen in one request), so the first of them that
// reads otherwise tells that the whole picture is gone. Where none shows it at full strength while some lie on the
// screen, the picture is still coming onto the screen (fading in after its map, or not painted yet), and a frame of
// the screen can show it at any strength: the blank waits, and is made once one of them shows it whole. Every unmap of
// an ARGB window (the picture, the frame) blanks it first, so that a manager fades out nothing, and it is shown again
// with its content. Compositors that dim the windows that are not focused (picom's inactive-opacity) would show the
// set's windows dimmed for good: the windows ask to be shown at full opacity (_NET_WM_WINDOW_OPACITY), as managers
// honour.
//
// A window is made when it is first placed, at its place and size: xcompmgr showed what lay under an ARGB window that
// was resized between its making and its first map stale (darkened, about every other time), and one resized later,
// shown or hidden, right. So an ARGB window placed anew at another size before it was ever mapped is made anew.
//
// The windows live on a display connection of their own, which hears of every change in the stacking of the root's
// children (SubstructureNotify): another window mapped or raised over one of them raises them again, paced
// (x11_stacking.h). Its events are read without waiting, once per pass of the frame loop. A request that must be
// carried out before the call returns (a window hidden before a capture) ends in a round trip. The errors of this
// connection concern these windows alone (another program may destroy one): they are dropped, and a window lost that
// way simply no longer shows.
//
// Composited or not. What decides is what the server does with the windows, not who owns the compositing manager's
// selection (_NET_WM_CM_S<screen>): a manager may own it and composite nothing (picom --unredir-if-possible
// unredirects the whole screen while a fullscreen window is on top), may take it well before it redirects the windows
// (picom, a second and more beside busy processors), or may never come to composite at all. The windows of the screen
// are composited while a manager redirects them (the Composite extension names the pixmap of a redirected window
// only, and of a viewable one): the set asks that of a window of its own, the probe, 1 x 1 px off the screen, mapped
// for as long as the set lives (no compositor paints a window off the screen, nor lets it keep the screen redirected).
// A window that suits neither way darkens the region: one not composited of the ARGB kinds reads black inside, the
// shadow of a strip falls into the region. A look once a pass, or once a second, left either on the screen for that
// long, and a capture taken meanwhile read a black region. So the set follows the state itself:
// - A thread of the set, "Quenlith CM", on a display connection of its own (its errors are dropped as the set's are),
//   asks whether the probe is redirected: at once when the owner of the selection changes (XFixes) and every few ms
//   for ten seconds afterwards (picom redirects the windows long after it took the selection, xcompmgr at once); at
//   once when another window is mapped or unmapped (picom, metacity and xfwm4 map their overlay window as they start
//   to composite and unmap it as they stop: picom's --unredir-if-possible does so without any change of owner); at
//   once when the UI thread shows a window after none was shown; and every 100 ms while any window is shown. It blocks
//   in poll on its connection and on an eventfd meanwhile.
// - When the state changes it takes off the screen the windows that now darken the region, first without waiting for
//   the set's lock (the UI thread may hold it through a round trip to a busy server), and then, under the lock, maps
//   the shown windows that suit the state now and raises them in their order: the capture region stays marked, by
//   the strips while the windows are not composited, by the frame while they are. Windows just redirected get their
//   background painted again by the server, so a frame mapped through a manager's unredirection and redirection
//   between two asks comes back clear inside.
// - The state is kept under the set's lock; the UI thread decides on it and maps under the lock, so the UI thread never
//   maps a window that the state no longer suits. A window of the set that another program maps where it does not suit
//   the state goes again at once (the watch hears of every map).
// Where the server has no Composite extension no window is ever composited. Where the thread cannot start, the UI
// thread asks who owns the selection at most once a second, and takes an owner for a compositing one.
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

// Without the watch: who owns the selection is asked at most once a second.
constexpr int64_t owner_check_ns = 1000000000;
// How often the watch asks after an owner change: every 2 ms for a second (xcompmgr redirects the windows within
// milliseconds, picom beside busy processors within one or two seconds), then every 20 ms up to ten seconds.
constexpr int64_t after_owner_fast_ms = 1000, after_owner_slow_ms = 10000;
constexpr int after_owner_fast_pause_ms = 2, after_owner_slow_pause_ms = 20;
// While any window is shown: for a change that nothing else told of.
constexpr int shown_pause_ms = 100;
constexpr int probe_place = -64;  // the probe window's corner, so far off the screen that no shadow of it shows
// A picture's telltales: at most this many of each class, at least this far apart along a row. Opaque ones are those
// at this alpha or above.
constexpr size_t telltale_count = 24;
constexpr int32_t telltale_spacing = 3;
constexpr uint32_t opaque_alpha = 250, translucent_alpha = 64;
// How far a screen pixel may read from what a telltale shows there and still be taken for it (per channel).
constexpr int telltale_tolerance = 4;

// A pixel of a picture that tells it apart on the screen: where (the picture's own pixels) and what it is (0xAARRGGBB,
// premultiplied).
struct Telltale {
    int32_t x = 0, y = 0;
    uint32_t argb = 0;
};
// A telltale as the screen showed it right before the window's hide: where (screen pixels) and what it read
// (0xRRGGBB).
struct Screen_Pixel {
    int32_t x = 0, y = 0;
    uint32_t rgb = 0;
};

// A picture's way off the screen for a capture: gone (or never shown), coming (not yet seen whole on the screen, so not
// blanked yet), going (blanked; some of its telltales showed it whole right before).
enum class Leave { Gone, Coming, Going };

struct Top_Window {
    uint32_t number = 0;
    X11_Top_Window_Kind kind = X11_Top_Window_Kind::Solid;
    std::string name;
    int32_t thickness = 0;    // a frame's edge
    unsigned long pixel = 0;  // a solid window's colour or a frame's edge, in its visual
    Window window = 0;        // 0 until first placed, and where the set has no display
    Pixmap picture = 0;       // the background of a frame or a picture
    int32_t picture_width = 0, picture_height = 0;
    Rect placed{};
    std::vector<Telltale> opaque_telltales, translucent_telltales;  // a picture's
    bool blank = false;           // an ARGB window's background is transparent, not its picture (until shown again)
    Leave leave = Leave::Gone;    // a blanked picture's way off the screen
    std::vector<Screen_Pixel> seen_at_blank;  // its telltales that showed it whole right before its blank
    bool shown = false;        // the caller's: placed and not hidden since
    bool mapped = false;       // under the lock: mapped (by the UI thread or the watch) and not unmapped since
    bool ever_mapped = false;  // under the lock: the window made last was mapped once
};

bool argb(X11_Top_Window_Kind kind) {
    return kind == X11_Top_Window_Kind::Frame || kind == X11_Top_Window_Kind::Picture;
}

// Whether a window of `kind` darkens nothing on the screen while the windows are composited or not.
bool kind_suits(X11_Top_Window_Kind kind, bool composited) {
    switch (kind) {
    case X11_Top_Window_Kind::Solid: return true;
    case X11_Top_Window_Kind::Solid_Uncomposited: return !composited;
    case X11_Top_Window_Kind::Frame:
    case X11_Top_Window_Kind::Picture: return composited;
    }
    return false;
}

// Which change of state takes a window off the screen, kept with the window in the watch's list of windows made.
enum Made_Class : unsigned long { Stays = 0, Off_When_Composited = 1, Off_When_Uncomposited = 2 };

Made_Class made_class(X11_Top_Window_Kind kind) {
    if (argb(kind)) return Off_When_Uncomposited;
    return kind == X11_Top_Window_Kind::Solid_Uncomposited ? Off_When_Composited : Stays;
}

// The compositing watch. Its fields are set before the thread starts; from then on the thread alone uses the
// connection and the fields below it (the UI thread reads `probe`'s number and writes `wake_fd`), and the set's lock
// guards what it shares with the UI thread.
struct Compositing_Watch {
    Display* display = nullptr;  // its own connection; null where the set has no watch
    int fixes_event_base = -1;   // -1: the server has no XFixes, and no owner change is heard
    Atom selection = 0;          // _NET_WM_CM_S<screen>
    Window root = 0;
    Window probe = 0;            // its 1 x 1 window off the screen, mapped while the watch runs
    int wake_fd = -1;            // an eventfd: the UI thread asks for an ask now, or for the end
    std::atomic<bool> ending{false};
    std::thread thread;
    Window owner = 0;             // the selection's owner as the last event told
    int64_t owner_changed_ns = 0;  // when it last changed (0: never since the watch began)
};

}  // namespace

struct X11_Top_Windows {
    Display* display = nullptr;  // our own connection; null where SDL does not draw on X11
    Window root = 0;
    bool shape = false;          // the server has the Shape extension
    bool composite = false;      // the server has the Composite extension: without it nothing is ever composited
    Visual* argb_visual = nullptr;
    Colormap argb_colormap = 0;
    GC picture_gc = nullptr;     // for depth-32 pixmaps
    Atom net_wm_name = 0, utf8_string = 0, net_wm_window_opacity = 0;
    std::vector<Top_Window> windows;  // in the order they were made; changed under the lock
    uint32_t next_number = 1;
    X11_Raise_Pacing raise;
    Compositing_Watch watch;
    // The windows made, for the watch's first unmaps, which do not wait for the lock: each slot holds a window's number
    // shifted left twice, its Made_Class in the lowest bits; 0: free. Written by the UI thread under the lock.
    std::atomic<unsigned long> made[16] = {};
    // Lock order: this lock, then either connection's requests. Held by the UI thread from a decision to map to the
    // map's round trip, by the watch from a change of the state to its maps' round trip.
    std::mutex lock;
    std::atomic<bool> composited{false};  // written under the lock: the windows are composited, as last seen
    std::atomic<int> shown_count{0};      // written under the lock: windows shown (the watch asks more often then)
    // Without the watch: when who owns the selection was last asked (UI thread).
    int64_t owner_checked_ns = 0;
};

namespace {

Top_Window* find(X11_Top_Windows* set, uint32_t number) {
    if (!set || number == 0) return nullptr;
    for (Top_Window& w : set->windows)
        if (w.number == number) return &w;
    return nullptr;
}

void describe(X11_Top_Windows* set, Display* display, Window window, const char* name) {
    XStoreName(display, window, name);
    XChangeProperty(display, window, set->net_wm_name, set->utf8_string, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(name), int(std::strlen(name)));
    // Fully opaque as drawn: a compositor that dims the windows that are not focused leaves them as they are.
    unsigned long opaque = 0xffffffffUL;
    XChangeProperty(display, window, set->net_wm_window_opacity, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&opaque), 1);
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

// The window of `w` at `where`, hidden, made on `display` (either connection): a solid one in its colour, an ARGB one
// transparent (0 in every channel, premultiplied) or with the picture it was given meanwhile, unless blanked.
Window make_window(X11_Top_Windows* set, Display* display, const Top_Window& w, Rect where) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.border_pixel = 0;
    unsigned long mask = CWOverrideRedirect | CWBorderPixel;
    Window window = 0;
    if (!argb(w.kind)) {
        attributes.background_pixel = w.pixel;
        window = XCreateWindow(display, set->root, where.x, where.y, unsigned(where.width), unsigned(where.height), 0,
                               CopyFromParent, InputOutput, CopyFromParent, mask | CWBackPixel, &attributes);
    } else {
        attributes.colormap = set->argb_colormap;
        attributes.background_pixel = 0;
        bool pictured = w.picture && !w.blank;
        attributes.background_pixmap = w.picture;
        mask |= CWColormap | (pictured ? CWBackPixmap : CWBackPixel);
        window = XCreateWindow(display, set->root, where.x, where.y, unsigned(where.width), unsigned(where.height), 0,
                               32, InputOutput, set->argb_visual, mask, &attributes);
    }
    describe(set, display, window, w.name.c_str());
    pass_clicks(set, display, window);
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

void raise_mapped_locked(X11_Top_Windows* set, Display* display) {
    for (Window window : mapped_bottom_to_top_locked(set)) XRaiseWindow(display, window);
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
    unsigned long entry = (w.window << 2) | made_class(w.kind);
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
    w.ever_mapped = false;
}

// ---- Composited or not ------------------------------------------------------------------------------------------

// The windows are composited now: the state under the lock, with the windows on the screen as it says, from the
// connection of the thread that holds the lock. The shown windows that no longer suit it go, and those that suit it
// take their place in the stacking, in their order (the server has done so on return). They are not raised: were they
// put on top, a change that a window over the set brought about (a fullscreen window on top of everything, which picom
// stops compositing for) would have them raised over it at once, and picom composite again, as fast as the two follow
// each other, where the frame loop raises the set over another window only paced.
void apply_state_locked(X11_Top_Windows* set, Display* display, bool composited) {
    set->composited.store(composited, std::memory_order_relaxed);
    Window place_above = 0;  // the highest of the windows that go, then of those that come
    bool changed = false;
    for (Window window : mapped_bottom_to_top_locked(set))
        for (Top_Window& w : set->windows)
            if (w.window == window && !kind_suits(w.kind, composited)) {
                XUnmapWindow(display, w.window);
                w.mapped = false;
                place_above = w.window;
                changed = true;
            }
    // Compositing begins: the ARGB windows are made anew, from this connection. xfwm4 never draws an ARGB window that
    // was made before it started compositing, though mapped afterwards (its frame and picture stayed off the screen
    // for as long as it ran), while it draws those made afterwards.
    if (composited)
        for (Top_Window& w : set->windows) {
            if (!argb(w.kind) || !w.window || w.mapped) continue;
            Window renewed = make_window(set, display, w, w.placed);
            note_made_locked(set, w, true);
            XDestroyWindow(display, w.window);
            w.window = renewed;
            w.ever_mapped = false;
            note_made_locked(set, w, false);
        }
    for (bool pictures : {true, false})
        for (Top_Window& w : set->windows) {
            if ((w.kind == X11_Top_Window_Kind::Picture) != pictures) continue;
            if (!w.shown || w.mapped || !w.window || !kind_suits(w.kind, composited)) continue;
            if (place_above) {
                XWindowChanges changes{};
                changes.sibling = place_above;
                changes.stack_mode = Above;
                XConfigureWindow(display, w.window, CWSibling | CWStackMode, &changes);
            }
            XMapWindow(display, w.window);
            w.mapped = w.ever_mapped = true;
            place_above = w.window;
            changed = true;
        }
    if (changed) XSync(display, False);
}

// The watch's own requests. Its connection's errors are dropped, so a request that failed shows in the reply alone.

// Whether a compositing manager redirects the probe: only then does the server name its pixmap (one round trip). Each
// ask takes a resource number of the connection; those of failed asks come back to it once its range is used up
// (XC-MISC).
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

// Asks whether the windows are composited, and follows a change.
void ask_composited(X11_Top_Windows* set) {
    Compositing_Watch& watch = set->watch;
    bool composited = probe_redirected(watch);
    if (composited == set->composited.load(std::memory_order_relaxed)) return;
    // First, without waiting for the lock (the UI thread may hold it through a round trip to a busy server), the
    // windows that now darken the region go. A window the UI thread maps meanwhile, on the state it knew, goes with
    // the unmaps under the lock below; one destroyed meanwhile draws an error, which is dropped.
    unsigned long off = composited ? Off_When_Composited : Off_When_Uncomposited;
    for (const std::atomic<unsigned long>& slot : set->made) {
        unsigned long entry = slot.load(std::memory_order_acquire);
        if (entry != 0 && (entry & 3) == off) XUnmapWindow(watch.display, Window(entry >> 2));
    }
    XFlush(watch.display);
    std::lock_guard<std::mutex> guard(set->lock);
    apply_state_locked(set, watch.display, composited);
    // Unmaps alone were not waited for above.
    XSync(watch.display, False);
}

// How long after its last ask the watch asks again; -1: only when told to.
int64_t ask_interval_ms(X11_Top_Windows* set) {
    const Compositing_Watch& watch = set->watch;
    if (watch.owner_changed_ns != 0) {
        int64_t since_ms = (monotonic_ns() - watch.owner_changed_ns) / 1000000;
        if (since_ms < after_owner_fast_ms) return after_owner_fast_pause_ms;
        if (since_ms < after_owner_slow_ms) return after_owner_slow_pause_ms;
    }
    return set->shown_count.load(std::memory_order_relaxed) > 0 ? shown_pause_ms : -1;
}

// Whether `window` is one of the set's or the probe.
bool ours(X11_Top_Windows* set, Window window) {
    if (window == set->watch.probe) return true;
    for (const std::atomic<unsigned long>& slot : set->made) {
        unsigned long entry = slot.load(std::memory_order_relaxed);
        if (entry != 0 && Window(entry >> 2) == window) return true;
    }
    return false;
}

// Windows of the set that another program mapped (a window manager that ended mapped windows it never managed, the
// frame and the picture over the strips, where nothing composited them) go again where the state or the caller does not
// want them on the screen; their map by the set itself is no harm: they suited the state when it was made, and a map
// made before a change that unmapped them is not undone.
void unmap_unsuited(X11_Top_Windows* set, const std::vector<Window>& mapped) {
    Display* display = set->watch.display;
    std::lock_guard<std::mutex> guard(set->lock);
    bool composited = set->composited.load(std::memory_order_relaxed);
    bool unmapped = false;
    for (Window window : mapped)
        for (Top_Window& w : set->windows) {
            if (w.window != window || (w.mapped && w.shown && kind_suits(w.kind, composited))) continue;
            XUnmapWindow(display, w.window);
            w.mapped = false;
            unmapped = true;
        }
    if (unmapped) XSync(display, False);
}

// Asks, and takes every event, until the UI thread asks for the end (or the connection breaks).
void watch_compositing(X11_Top_Windows* set) {
    Compositing_Watch& watch = set->watch;
    Display* display = watch.display;
    pollfd waits[2] = {{ConnectionNumber(display), POLLIN, 0}, {watch.wake_fd, POLLIN, 0}};
    bool ask = true;
    int64_t asked_ns = 0;
    std::vector<Window> mapped_ours;
    for (;;) {
        // XPending reads what came without waiting; the round trips of an ask may have queued events too.
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (watch.fixes_event_base >= 0 && event.type == watch.fixes_event_base + XFixesSelectionNotify) {
                const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
                // The owner's window destroyed or its client gone: no owner.
                Window owner = notify.subtype == XFixesSetSelectionOwnerNotify ? notify.owner : 0;
                if (owner != watch.owner) {
                    watch.owner = owner;
                    watch.owner_changed_ns = monotonic_ns();
                    ask = true;
                }
            } else if (event.type == MapNotify && event.xmap.event == watch.root) {
                if (!ours(set, event.xmap.window)) ask = true;
                else if (event.xmap.window != watch.probe) mapped_ours.push_back(event.xmap.window);
            } else if (event.type == UnmapNotify && event.xunmap.event == watch.root) {
                ask = ask || !ours(set, event.xunmap.window);
            }
        }
        if (!mapped_ours.empty()) {
            unmap_unsuited(set, mapped_ours);
            mapped_ours.clear();
        }
        int64_t now = monotonic_ns();
        int64_t interval_ms = ask_interval_ms(set);
        if (interval_ms >= 0 && now - asked_ns >= interval_ms * 1000000) ask = true;
        if (ask) {
            ask = false;
            asked_ns = now;
            ask_composited(set);
            continue;  // the ask may have queued events
        }
        // A round trip above may have read events into Xlib's queue, which poll would not see.
        if (XEventsQueued(display, QueuedAlready) > 0) continue;
        int pause_ms = interval_ms < 0 ? -1 : int((asked_ns + interval_ms * 1000000 - now + 999999) / 1000000);
        if (poll(waits, 2, pause_ms) < 0 && errno != EINTR) return;
        if ((waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            x11_display_hangup_noted(display);
            return;
        }
        if (waits[1].revents != 0) {
            uint64_t count = 0;
            ssize_t got = read(watch.wake_fd, &count, sizeof count);
            (void)got;  // a read that found the count taken already is no harm
            if (watch.ending.load()) return;
            ask = true;
        }
    }
}

// Opens the watch's connection, its probe and its thread, and reads the state as the server has it now. Without the
// Composite extension nothing is ever composited and there is no watch; without a thread the watch's connection is
// closed again.
void open_watch(X11_Top_Windows* set) {
    if (!set->composite) return;
    Compositing_Watch& watch = set->watch;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    x11_display_loss_survived(display);
    x11_errors_dropped(display);
    watch.display = display;
    watch.root = DefaultRootWindow(display);
    int error_base = 0, major = 5, minor = 0;
    if (XFixesQueryExtension(display, &watch.fixes_event_base, &error_base) &&
        XFixesQueryVersion(display, &major, &minor) && major >= 1) {
        char name[32];
        std::snprintf(name, sizeof name, "_NET_WM_CM_S%d", DefaultScreen(display));
        watch.selection = XInternAtom(display, name, False);
        // Selected before the owner is read: a change after the reading comes as an event.
        XFixesSelectSelectionInput(display, watch.root, watch.selection,
                                   XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
        watch.owner = XGetSelectionOwner(display, watch.selection);
    } else {
        watch.fixes_event_base = -1;
    }
    XSelectInput(display, watch.root, SubstructureNotifyMask);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    watch.probe = XCreateWindow(display, watch.root, probe_place, probe_place, 1, 1, 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWOverrideRedirect, &attributes);
    pass_clicks(set, display, watch.probe);
    XMapWindow(display, watch.probe);
    XSync(display, False);
    set->composited.store(probe_redirected(watch));
    watch.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (watch.wake_fd >= 0) watch.thread = start_named_thread("Quenlith CM", [set] { watch_compositing(set); });
    if (watch.thread.joinable()) return;
    if (watch.wake_fd >= 0) close(watch.wake_fd);
    watch.wake_fd = -1;
    XDestroyWindow(display, watch.probe);
    XSync(display, False);
    x11_errors_heeded(display);
    XCloseDisplay(display);
    watch.display = nullptr;
    watch.probe = 0;
}

void wake_watch(Compositing_Watch& watch) {
    if (watch.wake_fd < 0) return;
    uint64_t one = 1;
    ssize_t written = write(watch.wake_fd, &one, sizeof one);
    (void)written;  // an eventfd write of 1 only fails at its maximum count, which nothing reaches
}

void close_watch(Compositing_Watch& watch) {
    if (!watch.display) return;
    watch.ending.store(true);
    wake_watch(watch);
    watch.thread.join();
    close(watch.wake_fd);
    // A connection the watch's thread met broken is held for that thread alone (x11_errors.h).
    if (!x11_display_lost()) {
        XDestroyWindow(watch.display, watch.probe);
        XSync(watch.display, False);
        x11_errors_heeded(watch.display);
        XCloseDisplay(watch.display);
    }
    watch.display = nullptr;
    watch.probe = 0;
    watch.wake_fd = -1;
}

// Without the watch: an owner of the selection is taken for a compositing manager, asked at most once a second, and
// the windows follow. UI thread.
void follow_owner(X11_Top_Windows* set) {
    if (set->watch.display || !set->composite) return;
    int64_t now = monotonic_ns();
    if (set->owner_checked_ns != 0 && now - set->owner_checked_ns < owner_check_ns) return;
    set->owner_checked_ns = now;
    bool owned = x11_compositing_manager_owned(set->display);
    std::lock_guard<std::mutex> guard(set->lock);
    if (owned != set->composited.load(std::memory_order_relaxed)) apply_state_locked(set, set->display, owned);
}

// ---- What the screen shows of a picture --------------------------------------------------------------------------

// The telltales of a picture of 0xAARRGGBB premultiplied pixels, rows of `stride` bytes: the first opaque pixels in
// reading order, and the first translucent ones, each class spread along its rows.
void choose_telltales(Top_Window& w, const uint32_t* pixels, int32_t width, int32_t height, int32_t stride) {
    w.opaque_telltales.clear();
    w.translucent_telltales.clear();
    for (int32_t y = 0; y < height; y++) {
        const auto* row = reinterpret_cast<const uint32_t*>(reinterpret_cast<const uint8_t*>(pixels) +
                                                            size_t(y) * size_t(stride));
        int32_t last_opaque = -telltale_spacing, last_translucent = -telltale_spacing;
        for (int32_t x = 0; x < width; x++) {
            uint32_t alpha = row[x] >> 24;
            if (alpha >= opaque_alpha) {
                if (w.opaque_telltales.size() == telltale_count || x - last_opaque < telltale_spacing) continue;
                w.opaque_telltales.push_back(Telltale{x, y, row[x]});
                last_opaque = x;
            } else if (alpha >= translucent_alpha) {
                if (w.translucent_telltales.size() == telltale_count || x - last_translucent < telltale_spacing)
                    continue;
                w.translucent_telltales.push_back(Telltale{x, y, row[x]});
                last_translucent = x;
            }
        }
        if (w.opaque_telltales.size() == telltale_count && w.translucent_telltales.size() == telltale_count) return;
    }
}

// An 8-bit channel of a pixel of `visual`.
uint32_t visual_channel(unsigned long pixel, unsigned long mask) {
    if (mask == 0) return 0;
    int shift = 0;
    while (((mask >> shift) & 1) == 0) shift++;
    unsigned long top = mask >> shift;
    return uint32_t(((pixel & mask) >> shift) * 255 / top);
}

// The screen's pixels at `points` (screen pixels, all on the screen), as 0xRRGGBB, read in one round trip; false when
// the screen cannot be read.
bool read_screen(X11_Top_Windows* set, std::vector<Screen_Pixel>& points) {
    if (points.empty()) return true;
    int32_t left = points[0].x, top = points[0].y, right = left, bottom = top;
    for (const Screen_Pixel& p : points) {
        left = std::min(left, p.x);
        right = std::max(right, p.x);
        top = std::min(top, p.y);
        bottom = std::max(bottom, p.y);
    }
    Display* display = set->display;
    XImage* image = XGetImage(display, set->root, left, top, unsigned(right - left + 1), unsigned(bottom - top + 1),
                              AllPlanes, ZPixmap);
    if (!image) return false;
    const Visual* visual = DefaultVisual(display, DefaultScreen(display));
    for (Screen_Pixel& p : points) {
        unsigned long pixel = XGetPixel(image, p.x - left, p.y - top);
        p.rgb = (visual_channel(pixel, visual->red_mask) << 16) | (visual_channel(pixel, visual->green_mask) << 8) |
                visual_channel(pixel, visual->blue_mask);
    }
    XDestroyImage(image);
    return true;
}

// Whether `rgb`, read on the screen, can be the premultiplied `argb` over something: for an opaque pixel its own
// colour, for a translucent one anything between its colour over black and over white.
bool shows_telltale(uint32_t rgb, uint32_t argb) {
    int alpha = int(argb >> 24);
    for (int shift : {0, 8, 16}) {
        int read = int((rgb >> shift) & 0xff), own = int((argb >> shift) & 0xff);
        if (read < own - telltale_tolerance || read > own + (255 - alpha) + telltale_tolerance) return false;
    }
    return true;
}

// The screen's area now: a screen that grew since the connection opened (a monitor plugged in) is read whole. One round
// trip; empty when it cannot be asked.
Rect screen_now(X11_Top_Windows* set) {
    Window root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(set->display, set->root, &root, &x, &y, &width, &height, &border, &depth)) return Rect{};
    return Rect{0, 0, int32_t(width), int32_t(height)};
}

// What the screen shows of a picture's telltales now.
struct Telltale_Look {
    bool told = false;  // some lie on the screen and it could be read: what it shows of the picture can be told
    std::vector<Screen_Pixel> whole;  // those that show the picture at full strength, with what they read
};

// Reads the picture's telltales on the screen: the opaque ones, and where none of those shows the picture whole, the
// translucent ones.
Telltale_Look look_at_telltales_locked(X11_Top_Windows* set, const Top_Window& w) {
    Telltale_Look look;
    const Rect screen = screen_now(set);
    for (const std::vector<Telltale>* telltales : {&w.opaque_telltales, &w.translucent_telltales}) {
        std::vector<Screen_Pixel> points;
        std::vector<uint32_t> shown;  // what each of `points` is in the picture
        for (const Telltale& t : *telltales) {
            int32_t x = w.placed.x + t.x, y = w.placed.y + t.y;
            if (t.x >= w.placed.width || t.y >= w.placed.height || x < screen.x || y < screen.y ||
                x >= screen.x + screen.width || y >= screen.y + screen.height)
                continue;
            points.push_back(Screen_Pixel{x, y, 0});
            shown.push_back(t.argb);
        }
        if (points.empty()) continue;
        if (!read_screen(set, points)) return Telltale_Look{};
        look.told = true;
        for (size_t i = 0; i < points.size(); i++)
            if (shows_telltale(points[i].rgb, shown[i])) look.whole.push_back(points[i]);
        if (!look.whole.empty()) return look;
    }
    return look;
}

// An ARGB window's background transparent (blank) or its picture again, repainted at once where it is mapped.
void set_blank_locked(X11_Top_Windows* set, Top_Window& w, bool blank) {
    if (w.blank == blank) return;
    w.blank = blank;
    if (!w.window) return;
    if (blank || !w.picture) XSetWindowBackground(set->display, w.window, 0);
    else XSetWindowBackgroundPixmap(set->display, w.window, w.picture);
    if (w.mapped) XClearWindow(set->display, w.window);
}

// Blanks the picture once one of its telltales shows it whole on the screen, and keeps those that do; the way off the
// screen is then going. Where nothing of it can be told on the screen it is blanked at once, and gone.
void blank_when_seen_locked(X11_Top_Windows* set, Top_Window& w) {
    Telltale_Look look = look_at_telltales_locked(set, w);
    if (look.told && look.whole.empty()) {
        w.leave = Leave::Coming;
        return;
    }
    set_blank_locked(set, w, true);
    XSync(set->display, False);
    w.seen_at_blank = std::move(look.whole);
    w.leave = w.seen_at_blank.empty() ? Leave::Gone : Leave::Going;
}

// Ends a picture's way off the screen.
void leave_done_locked(Top_Window& w) {
    w.leave = Leave::Gone;
    w.seen_at_blank.clear();
}

void note_shown_locked(X11_Top_Windows* set, Top_Window* w, bool shown) {
    if (w->shown == shown) return;
    w->shown = shown;
    set->shown_count.fetch_add(shown ? 1 : -1, std::memory_order_relaxed);
}

// Hides the window; true when it was on the screen (the server has taken it off on return). An ARGB window is blanked
// first, so that a compositing manager that fades windows out fades out nothing (a region selection that pictures the
// screen right after would hold the fading border and overlay).
bool hide_locked(X11_Top_Windows* set, Top_Window* w) {
    note_shown_locked(set, w, false);
    leave_done_locked(*w);
    if (!set->display || !w->mapped) return false;
    if (argb(w->kind)) set_blank_locked(set, *w, true);
    XUnmapWindow(set->display, w->window);
    w->mapped = false;
    XSync(set->display, False);
    return true;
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
    x11_display_loss_survived(display);
    x11_errors_dropped(display);
    set->display = display;
    set->root = DefaultRootWindow(display);
    int event_base = 0, error_base = 0;
    set->shape = XShapeQueryExtension(display, &event_base, &error_base);
    int composite_major = 0, composite_minor = 2;
    set->composite = XCompositeQueryExtension(display, &event_base, &error_base) &&
                     XCompositeQueryVersion(display, &composite_major, &composite_minor) &&
                     (composite_major > 0 || composite_minor >= 2);
    XVisualInfo info{};
    if (XMatchVisualInfo(display, DefaultScreen(display), 32, TrueColor, &info)) {
        set->argb_visual = info.visual;
        set->argb_colormap = XCreateColormap(display, set->root, info.visual, AllocNone);
    }
    set->net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
    set->utf8_string = XInternAtom(display, "UTF8_STRING", False);
    set->net_wm_window_opacity = XInternAtom(display, "_NET_WM_WINDOW_OPACITY", False);
    XSelectInput(display, set->root, SubstructureNotifyMask);
    XSync(display, False);
    open_watch(set);
    follow_owner(set);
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
        if (!argb(kind)) {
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
    follow_owner(set);
    bool first_shown = false;
    {
        std::lock_guard<std::mutex> guard(set->lock);
        Top_Window* w = find(set, number);
        if (!w) return;
        if (where.width <= 0 || where.height <= 0) {
            hide_locked(set, w);
            return;
        }
        if (set->display) {
            Display* display = set->display;
            bool resized = where.width != w->placed.width || where.height != w->placed.height;
            // An ARGB window that would show stale is made anew: one resized before its first map (xcompmgr), and one
            // a hide left blank (xfwm4's compositor, taking the map after the content that followed it, painted
            // nothing of the window until its content changed again, in about half the shows beside busy loops).
            if (w->window && argb(w->kind) && !w->mapped && ((resized && !w->ever_mapped) || w->blank)) {
                note_made_locked(set, *w, true);
                XDestroyWindow(display, w->window);
                w->window = 0;
                w->ever_mapped = false;
                w->blank = false;
            }
            bool made = w->window != 0;
            if (w->kind == X11_Top_Window_Kind::Frame && (!made || resized))
                picture_frame(set, *w, where.width, where.height);
            if (!made) {
                w->window = make_window(set, display, *w, where);
                note_made_locked(set, *w, false);
            } else {
                XMoveResizeWindow(display, w->window, where.x, where.y, unsigned(where.width), unsigned(where.height));
            }
            if (!w->mapped && kind_suits(w->kind, set->composited.load(std::memory_order_relaxed))) {
                XMapWindow(display, w->window);
                w->mapped = w->ever_mapped = true;
            }
            // A window blanked for a capture or a hide shows its picture again, after the map: a change of content,
            // which a compositing manager paints whole at once. Put back before the map, it was not shown by picom
            // where picom took the blank, the unmap and the map in one go (beside busy processors): it showed the
            // window as it was at the blank until the next change of its content.
            if (argb(w->kind)) set_blank_locked(set, *w, false);
        }
        w->placed = where;
        leave_done_locked(*w);
        first_shown = set->shown_count.load(std::memory_order_relaxed) == 0 && !w->shown;
        note_shown_locked(set, w, true);
        // What is off the screen need not be raised or waited for.
        if (set->display && w->mapped) {
            raise_mapped_locked(set, set->display);
            XSync(set->display, False);
        } else if (set->display) {
            XFlush(set->display);
        }
    }
    // Nothing was shown, so nothing was asked about for a while: the watch asks now.
    if (first_shown) wake_watch(set->watch);
}

bool x11_top_windows_hide(X11_Top_Windows* set, uint32_t number) {
    if (!set) return false;
    std::lock_guard<std::mutex> guard(set->lock);
    Top_Window* w = find(set, number);
    return w && hide_locked(set, w);
}

bool x11_top_windows_blank(X11_Top_Windows* set, uint32_t number) {
    if (!set) return false;
    std::lock_guard<std::mutex> guard(set->lock);
    Top_Window* w = find(set, number);
    // It stays shown for the watch: mapped where the windows are composited, blank until placed again.
    if (!w || w->kind != X11_Top_Window_Kind::Picture || !set->display) return false;
    // Blanked already: its way off the screen goes on.
    if (w->blank && w->mapped) return w->leave != Leave::Gone;
    leave_done_locked(*w);
    if (!w->mapped) {
        set_blank_locked(set, *w, true);
        return false;
    }
    blank_when_seen_locked(set, *w);
    return w->leave != Leave::Gone;
}

bool x11_top_windows_still_seen(X11_Top_Windows* set, uint32_t number) {
    if (!set || !set->display) return false;
    std::lock_guard<std::mutex> guard(set->lock);
    Top_Window* w = find(set, number);
    if (!w || w->leave == Leave::Gone) return false;
    // Taken off the screen meanwhile (the windows are no longer composited): nothing of it shows.
    if (!w->mapped) {
        leave_done_locked(*w);
        return false;
    }
    if (w->leave == Leave::Coming) {
        blank_when_seen_locked(set, *w);
        return w->leave != Leave::Gone;
    }
    std::vector<Screen_Pixel> now = w->seen_at_blank;
    bool same = read_screen(set, now);
    for (size_t i = 0; same && i < now.size(); i++)
        same = shows_telltale(now[i].rgb, 0xff000000u | w->seen_at_blank[i].rgb);
    // Once gone it stays gone: a later read need not be made.
    if (!same) leave_done_locked(*w);
    return same;
}

bool x11_top_windows_set_picture(X11_Top_Windows* set, uint32_t number, const uint32_t* pixels, int32_t width,
                                 int32_t height, int32_t stride) {
    if (!set) return false;
    std::lock_guard<std::mutex> guard(set->lock);
    Top_Window* w = find(set, number);
    if (!w || w->kind != X11_Top_Window_Kind::Picture || width <= 0 || height <= 0) return false;
    if (!set->display) return true;
    choose_telltales(*w, pixels, width, height, stride);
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
    if (w->window && !w->blank) {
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
    note_shown_locked(set, w, false);
    destroy_window(set, *w);
    if (set->display) XSync(set->display, False);
    set->windows.erase(set->windows.begin() + (w - set->windows.data()));
}

bool x11_top_windows_composited(X11_Top_Windows* set) {
    if (!set || !set->display) return false;
    follow_owner(set);
    return set->composited.load();
}

bool x11_top_windows_keep_on_top(X11_Top_Windows* set) {
    if (!set || !set->display) return false;
    Display* display = set->display;
    follow_owner(set);
    // XPending reads what the server sent without waiting and asks it nothing.
    if (XPending(display) > 0) {
        std::vector<Window> windows;
        {
            std::lock_guard<std::mutex> guard(set->lock);
            for (const Top_Window& w : set->windows)
                if (w.window) windows.push_back(w.window);
        }
        if (set->watch.probe) windows.push_back(set->watch.probe);
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (x11_stacking_changed_by_another(event, windows.data(), windows.size())) set->raise.due = true;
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
