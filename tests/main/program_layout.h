// Where the program puts its controls, measured with its own fonts on a headless software renderer, so that
// whole-program tests click where the real window draws. SDL and SDL_ttf are quit afterwards: later tests of the
// same test program start SDL themselves and check that it is quit on their way out.
#pragma once

#include <SDL3/SDL.h>
#include <SDL3_ttf/SDL_ttf.h>

#include <cstdint>

#include "ui/toolkit/toolkit.h"

// Calls `measure(ui)` with a UI record of a `width` x `height` window at 100 % with the program's fonts and theme.
template <typename Measure>
void measure_program_layout(int width, int height, Measure measure) {
    SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "dummy");
    SDL_Init(SDL_INIT_VIDEO);
    TTF_Init();
    SDL_Surface* surface = SDL_CreateSurface(width, height, SDL_PIXELFORMAT_ABGR8888);
    auto* ui = new UI_State();
    Text_Draw_Cache cache;
    int32_t percent = 100;
    ui->renderer = SDL_CreateSoftwareRenderer(surface);
    ui_fill_theme(ui);
    ui->text_cache = &cache;
    ui->settings.ui_scale_percent = &percent;
    open_ui_fonts(ui, find_font());
    apply_ui_scale(ui, 100);
    measure(ui);
    clear_text_draw_entries(&cache);
    close_ui_fonts(ui);
    SDL_DestroyRenderer(ui->renderer);
    SDL_DestroySurface(surface);
    delete ui;
    TTF_Quit();
    SDL_Quit();
}
