// A private X server composited by xcompmgr, with SDL's video on it, for the UI tests of what the overlay over the
// capture region and its border show where the windows of the screen are composited.
#pragma once

#include <optional>
#include <string>

#include "../support/temp_dir.h"
#include "../support/window_manager.h"
#include "../support/xvfb.h"
#include "sdl_on_x11.h"
#include "ui/toolkit/toolkit.h"
#include "ui/ui_run.h"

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

// The shell's theme and fonts at `*scale_percent`, which the overlay's caption is drawn with, as the program opens
// them: "" or what failed. TTF_Quit is the test's.
inline std::string open_shell_fonts(UI_Shell* shell, int32_t* scale_percent) {
    if (!TTF_Init()) return SDL_GetError();
    UI_State* ui = &shell->ui;
    ui_fill_theme(ui);
    ui->text_cache = &shell->text_cache;
    ui->settings.ui_scale_percent = scale_percent;
    return open_ui_fonts(ui, find_font());
}
