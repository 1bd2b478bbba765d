// The capture border's windows read on a connection of the test's own (border_windows.h).
#include "border_windows.h"

#include <string>

#include <X11/Xlib.h>

#include "../support/x11_test_display.h"

// Counts the border's windows by matching the names of the root window's direct children, and
// opens the backdrop window on a connection it owns. A display that cannot be opened gives zero
// counts, or a backdrop without a window.
Border_Windows border_windows() {
    Border_Windows found;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return found;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            char* name = nullptr;
            if (!XFetchName(display, children[i], &name) || !name) continue;
            if (std::string(name) == "Quenlith capture border") {
                found.made++;
                XWindowAttributes attributes{};
                // The condition adds 0 or 1, so an unmapped window raises only made.
                found.shown +=
                    XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable;
            }
            XFree(name);
        }
        if (children) XFree(children);
    }
    XCloseDisplay(display);
    return found;
}

Plain_Backdrop::Plain_Backdrop(Rect where, uint32_t rgb) : connection(std::make_unique<X11_Test_Display>()) {
    if (connection->display) connection->open_plain(where, rgb, true);
}

// Defaulted here because unique_ptr needs the complete X11_Test_Display to delete it.
Plain_Backdrop::~Plain_Backdrop() = default;
