// The capture border's windows as another client of the private X server ($DISPLAY) sees them, for the UI tests that
// follow the border. Free of Xlib's headers, whose macros (None) clash with names of ours.
#pragma once

#include <cstdint>
#include <memory>

#include "domain/base/types.h"

// The windows named as the border's, mapped or not, and how many of them are on the screen.
struct Border_Windows {
    int made = 0, shown = 0;
};
// Looked at on a connection of its own, opened and closed for the look; nothing where the display cannot be opened.
Border_Windows border_windows();

// Another program's window in one colour (0xRRGGBB) under every other, on a connection of its own that lives as long as
// the record (the window goes with it).
struct X11_Test_Display;
struct Plain_Backdrop {
    std::unique_ptr<X11_Test_Display> connection;
    Plain_Backdrop(Rect where, uint32_t rgb);
    ~Plain_Backdrop();
};
