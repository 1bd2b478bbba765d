// A private X server composited by xcompmgr, with SDL's video on it, for the UI tests of what the overlay over the
// capture region and its border show where the windows of the screen are composited.
#pragma once

#include <optional>
#include <string>

#include "../support/temp_dir.h"
#include "../support/window_manager.h"
#include "../support/xvfb.h"
#include "sdl_on_x11.h"

struct Composited_Display {
    Xvfb_Server server;
    Temp_Dir temp;
    Window_Manager compositor;
    std::optional<Sdl_On_X11> video;

    Composited_Display(int width, int height) : server(width, height) {}
    // Whether the server came up and xcompmgr is installed (without it the test is skipped).
    bool can_start() const { return server.ok() && compositor_installed(Compositor::Xcompmgr_Plain); }
    // Starts xcompmgr, then SDL's video on X11; false with the reason where either did not.
    bool start(std::string* why) {
        if (!compositor.start(Manager::No_Manager, temp.file("home"), Compositor::Xcompmgr_Plain))
            return *why = "xcompmgr did not start", false;
        video.emplace();
        if (!video->ok) return *why = SDL_GetError(), false;
        return true;
    }
};
