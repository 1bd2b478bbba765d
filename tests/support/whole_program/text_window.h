// A window of rendered text for tests that capture, select or recognize part of a private X server's screen:
// override-redirect (no window manager needed) unless asked otherwise, drawn with OpenCV's Hershey font. The picture is the window's
// background pixmap, so the server itself draws it again whenever the window is exposed or redirected by a
// compositing manager that starts later; the test never has to answer an Expose event.
#pragma once

#include <string>
#include <vector>

#include "domain/base/types.h"

struct Text_Window_Connection;

struct Text_Window {
    // Maps the window at `place` and waits until it is on screen; false when the display cannot be opened. With
    // `managed` it is a window a window manager takes on ("Another program", where the user put it), as a reader's
    // window would be: the manager frames it, may stack its frame over other windows and raises it on a click.
    bool open(Rect place, bool managed = false);
    // Draws the lines (one every 80 px, the first 70 px from the top, 24 px from the left) on a grey background
    // of `background` (0 black ... 255 white) in grey `ink`; ink -1 is black on a light background and white on
    // a dark one. Returns once the server has the new picture.
    void paint(const std::vector<std::string>& lines, int background = 255, int ink = -1);
    // Puts the window on top of every other window again (a window manager may stack a frame over it).
    void raise();
    // The X window number (0 before open).
    unsigned long window_id() const;
    // The place given to open.
    Rect place{};

    Text_Window() = default;
    Text_Window(const Text_Window&) = delete;
    Text_Window& operator=(const Text_Window&) = delete;
    ~Text_Window();

private:
    Text_Window_Connection* connection_ = nullptr;
};
