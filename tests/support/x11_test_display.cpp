// The test's own X connection (x11_test_display.h): reads of another client's view, and requests as a pager's.
#include "x11_test_display.h"

#include <algorithm>

// Last: Xlib defines macros such as None that clash with our names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// Xlib ignores what a handler returns. Returning at all lets the process go on, and the call that
// drew the error then reports failure through its own result, which the readers below check.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

X11_Test_Display::X11_Test_Display(X11_Test_Errors errors) : display(XOpenDisplay(nullptr)) {
    // The handler is set even when the open failed, and closing the connection does not put the
    // former one back, so later connections of the process ignore errors too.
    if (errors == X11_Test_Errors::Ignored) XSetErrorHandler(ignore_x_error);
}

X11_Test_Display::~X11_Test_Display() {
    if (display) XCloseDisplay(display);
}

// False creates the atom when the server does not know the name yet, so asking for an unused name
// does not give 0.
Atom X11_Test_Display::atom(const char* name) { return XInternAtom(display, name, False); }

Rect X11_Test_Display::area(Window window) {
    XWindowAttributes attributes{};
    // IsViewable needs every ancestor mapped too, so a mapped window inside an unmapped frame
    // gives zeros.
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return Rect{};
    int x = 0, y = 0;
    Window child = 0;
    // The attributes' x and y are relative to the parent, which is the frame under a reparenting
    // manager. Translating the window's own origin gives root coordinates: at 5,24 inside a
    // borderless frame at 100,100 it is 105,124.
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    return Rect{x, y, attributes.width, attributes.height};
}

Window X11_Test_Display::parent(Window window) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
    if (children) XFree(children);
    return parent;
}

Window X11_Test_Display::top_level(Window window) {
    Window root = DefaultRootWindow(display);
    for (;;) {
        // The root has no parent, so passing the root itself returns it at once. Each step up is a
        // round trip, and the tree may change between two of them.
        Window up = parent(window);
        if (up == 0 || up == root) return window;
        window = up;
    }
}

std::vector<Window> X11_Test_Display::stacking() {
    std::vector<Window> windows;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    // XQueryTree lists children from bottom to top, the order that the index and the comparison
    // below rely on.
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) && children)
        windows.assign(children, children + count);
    if (children) XFree(children);
    return windows;
}

int X11_Test_Display::stacking_index(Window window) {
    Window top = top_level(window);
    std::vector<Window> order = stacking();
    auto at = std::find(order.begin(), order.end(), top);
    return at == order.end() ? -1 : int(at - order.begin());
}

bool X11_Test_Display::stacked_above(Window upper, Window lower) {
    Window upper_top = top_level(upper), lower_top = top_level(lower);
    // One look at the stacking for both, so that a restack between two looks cannot mislead.
    std::vector<Window> order = stacking();
    auto upper_at = std::find(order.begin(), order.end(), upper_top);
    auto lower_at = std::find(order.begin(), order.end(), lower_top);
    // Two windows in the same frame share one position, so neither counts as above the other.
    return upper_at != order.end() && lower_at != order.end() && upper_at > lower_at;
}

Window X11_Test_Display::focus() {
    Window window = 0;
    int revert = 0;
    // The answer may also be None (0) or PointerRoot (1), which are not windows.
    XGetInputFocus(display, &window, &revert);
    return window;
}

std::vector<unsigned long> X11_Test_Display::list_property(Window window, const char* name, Atom type) {
    std::vector<unsigned long> values;
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so at most 4096 items are read. A property of another type
    // still returns Success, but with no items, and gives an empty list.
    if (XGetWindowProperty(display, window, atom(name), 0, 4096, False, type, &actual, &format, &count, &after,
                           &data) == Success &&
        data && format == 32) {
        // Xlib hands 32-bit items over as longs.
        auto* items = reinterpret_cast<unsigned long*>(data);
        values.assign(items, items + count);
    }
    if (data) XFree(data);
    return values;
}

std::vector<Window> X11_Test_Display::client_list() {
    std::vector<unsigned long> ids = list_property(DefaultRootWindow(display), "_NET_CLIENT_LIST", XA_WINDOW);
    return std::vector<Window>(ids.begin(), ids.end());
}

std::vector<Atom> X11_Test_Display::states(Window window) {
    std::vector<unsigned long> ids = list_property(window, "_NET_WM_STATE", XA_ATOM);
    return std::vector<Atom>(ids.begin(), ids.end());
}

bool X11_Test_Display::in_states(Window window, const std::vector<const char*>& names, bool all) {
    std::vector<Atom> held = states(window);
    for (const char* name : names)
        if ((std::count(held.begin(), held.end(), atom(name)) > 0) != all) return false;
    return true;
}

std::string X11_Test_Display::state_names(Window window) {
    std::string names;
    for (Atom state : states(window)) {
        char* name = XGetAtomName(display, state);
        names += (names.empty() ? "" : " ") + std::string(name ? name : "?");
        if (name) XFree(name);
    }
    return names.empty() ? "none" : names;
}

void X11_Test_Display::ask_manager(Window window, const char* message, long l0, long l1, long l2, long l3, long l4) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom(message);
    event.xclient.format = 32;
    event.xclient.data.l[0] = l0;
    event.xclient.data.l[1] = l1;
    event.xclient.data.l[2] = l2;
    event.xclient.data.l[3] = l3;
    event.xclient.data.l[4] = l4;
    // The event goes to clients that selected either mask on the root: the manager through
    // SubstructureRedirect, X11_Root_Requests through SubstructureNotify.
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureNotifyMask | SubstructureRedirectMask, &event);
    XSync(display, False);
}

// Call this before mapping, as managers read the hints when they take the window on. It neither
// moves the window nor flushes the connection: the caller creates it at `where` and sends the
// requests.
void x11_test_window_user_placed(Display* display, Window window, const char* name, Rect where) {
    XStoreName(display, window, name);
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = where.x;
    hints.y = where.y;
    hints.width = where.width;
    hints.height = where.height;
    XSetWMNormalHints(display, window, &hints);
}

void X11_Test_Display::change_states(Window window, bool add, const std::vector<const char*>& names) {
    // Source indication 2: the request comes from the user, through a pager.
    ask_manager(window, "_NET_WM_STATE", add ? 1 : 0, names.size() > 0 ? long(atom(names[0])) : 0,
                names.size() > 1 ? long(atom(names[1])) : 0, 2);
}

X11_Root_Requests::X11_Root_Requests() {
    if (!connection.display) return;
    XSelectInput(connection.display, DefaultRootWindow(connection.display), SubstructureNotifyMask);
    // Once this returns the selection is in force, so requests sent afterwards are heard.
    XSync(connection.display, False);
}

std::vector<std::string> X11_Root_Requests::about(Window window) {
    std::vector<std::string> found;
    Display* display = connection.display;
    if (!display) return found;
    auto name = [&](long atom) {
        // 0 is no atom, and asking the server for its name would draw an error, which this
        // connection does not ignore.
        if (atom == 0) return std::string("0");
        char* text = XGetAtomName(display, Atom(atom));
        std::string out = text ? text : "?";
        if (text) XFree(text);
        return out;
    };
    XSync(display, False);
    // The sync above has queued what was sent before it. XPending keeps XNextEvent from blocking
    // once the queue is empty.
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        // Events skipped here are gone from the queue: after about(a), earlier requests for b can
        // no longer be read.
        if (event.type != ClientMessage || event.xclient.window != window) continue;
        std::string text = name(long(event.xclient.message_type));
        if (text == "_NET_WM_STATE")
            text += " " + std::to_string(event.xclient.data.l[0]) + " " + name(event.xclient.data.l[1]) + " " +
                    name(event.xclient.data.l[2]);
        found.push_back(text);
    }
    return found;
}

Window X11_Test_Display::open_plain(Rect where, unsigned long colour, bool lowest) {
    XSetWindowAttributes attributes{};
    // Override-redirect makes the server map the window directly instead of passing the request to
    // the manager.
    attributes.override_redirect = True;
    attributes.background_pixel = colour;
    Window window = XCreateWindow(display, DefaultRootWindow(display), where.x, where.y, unsigned(where.width),
                                  unsigned(where.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                  CWOverrideRedirect | CWBackPixel, &attributes);
    if (lowest) {
        // Lowered before it is mapped, so that it does not cover other windows even briefly.
        XLowerWindow(display, window);
        XMapWindow(display, window);
    } else {
        XMapRaised(display, window);
    }
    XSync(display, False);
    // The window belongs to this connection and goes when that closes, unless the caller destroys
    // it earlier.
    return window;
}
