// The UI on SDL's software renderer for the view benchmarks: an off-screen surface of the given size, the theme,
// the fonts and icons at a UI scale, and the views' state bound, as the window would have them.
#pragma once

#include "ui/views.h"

struct Software_UI {
    SDL_Surface* surface = nullptr;
    UI_State* ui = nullptr;
    Text_Draw_Cache* cache = nullptr;
    UI_View_State* views = nullptr;
};

// `scale_percent` stays the UI's scale setting (the caller keeps it alive); `width` and `height` are in pixels.
Software_UI open_software_ui(UI_State* ui, Text_Draw_Cache* cache, UI_View_State* views, int32_t* scale_percent,
                             int32_t width, int32_t height);
// Releases what open_software_ui made, views first (their layouts hold text objects of the fonts).
void close_software_ui(Software_UI* software);
