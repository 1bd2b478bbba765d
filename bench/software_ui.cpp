/*
 * Builds a UI that draws into a memory surface, and takes it down again. Opening runs from SDL and
 * the renderer through icons and fonts to view state and scale; closing lets go of views and
 * cached text before the renderer and surface.
 */
#include "software_ui.h"

#include "ui/toolkit/bitmap_font_scale.h"

Software_UI open_software_ui(UI_State* ui, Text_Draw_Cache* cache, UI_View_State* views, int32_t* scale_percent,
                             int32_t width, int32_t height) {
    // The hint has to precede SDL_Init, which picks the video driver then.
    SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "dummy");
    SDL_Init(SDL_INIT_VIDEO);
    TTF_Init();
    Software_UI software{SDL_CreateSurface(width, height, SDL_PIXELFORMAT_ABGR8888), ui, cache, views};
    ui->renderer = SDL_CreateSoftwareRenderer(software.surface);
    SDL_SetRenderDrawBlendMode(ui->renderer, SDL_BLENDMODE_BLEND);
    ui_fill_theme(ui);
    ui->text_cache = cache;
    ui->settings.ui_scale_percent = scale_percent;
    load_ui_icons(ui, "");
    open_ui_fonts(ui, find_font());
    bind_view_state(ui, views);
    apply_ui_scale(ui, *scale_percent);
    // Measured as a window that has its colour emoji copies: none is made meanwhile.
    wait_for_bitmap_copies(120000);
    take_ready_bitmap_fonts(ui);
    return software;
}

void close_software_ui(Software_UI* software) {
    // Closing resets the struct, so a second close finds a null ui and returns here.
    if (!software->ui) return;
    release_view_state(software->ui, software->views);
    clear_text_draw_entries(software->cache);
    clear_document_textures(software->cache);
    release_ui_toolkit(software->ui);
    SDL_DestroyRenderer(software->ui->renderer);
    software->ui->renderer = nullptr;
    SDL_DestroySurface(software->surface);
    *software = Software_UI{};
}
