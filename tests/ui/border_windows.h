// The capture border's windows as another client of the private X server ($DISPLAY) sees them, for the UI tests that
// follow the border. Free of Xlib's headers, whose macros (None) clash with names of ours.
#pragma once

// The windows named as the border's, mapped or not, and how many of them are on the screen.
struct Border_Windows {
    int made = 0, shown = 0;
};
// Looked at on a connection of its own, opened and closed for the look; nothing where the display cannot be opened.
Border_Windows border_windows();
