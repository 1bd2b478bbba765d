/*
 * Runs the toolkit against an SDL surface in memory, so tests can draw and then compare pixels.
 * The constructor starts SDL, makes the surface and its software renderer, and then lends the UI
 * record pointers to the fixture's own cache, layouts and scale value. Drawing is queued on the
 * renderer and read back through pixel(), on which the two area checks are built. If SDL or the
 * renderer fails, the test is marked failed and the rest of the setup is skipped. Teardown goes
 * toolkit, renderer, surface, because each of them uses the next.
 */
#include "toolkit_fixture.h"

#include <cstdlib>

#include "ui/toolkit/bitmap_font_scale.h"

static bool sdl_ready() {
    // The static initialiser runs once, so a failed start is remembered and reported by later
    // fixtures instead of being tried again.
    static bool ready = [] {
        // SDL picks its video driver inside SDL_Init, so the hint has to come first.
        SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "dummy");
        if (!SDL_Init(SDL_INIT_VIDEO)) return false;
        return TTF_Init();
    }();
    return ready;
}

Headless_UI::Headless_UI(int width, int height, bool with_fonts, int32_t percent) {
    if (!sdl_ready()) {
        ADD_FAILURE() << "SDL did not start: " << SDL_GetError();
        return;
    }
    surface = SDL_CreateSurface(width, height, SDL_PIXELFORMAT_ABGR8888);
    ui.renderer = surface ? SDL_CreateSoftwareRenderer(surface) : nullptr;
    if (!ui.renderer) {
        ADD_FAILURE() << "no software renderer: " << SDL_GetError();
        return;
    }
    SDL_SetRenderDrawBlendMode(ui.renderer, SDL_BLENDMODE_BLEND);
    ui_fill_theme(&ui);
    ui.text_cache = &cache;
    ui.input_layouts[static_cast<size_t>(Input_Field::Manual_Text)] = &manual_text_layout;
    ui.input_layouts[static_cast<size_t>(Input_Field::History_Source)] = &history_source_layout;
    ui.input_layouts[static_cast<size_t>(Input_Field::Translation_Edit)] = &translation_edit_layout;
    ui.settings.ui_scale_percent = &scale_percent;
    load_ui_icons(&ui, "");
    if (with_fonts) {
        std::string error = open_ui_fonts(&ui, find_font());
        if (!error.empty()) ADD_FAILURE() << error;
    }
    apply_ui_scale(&ui, percent);
    clear(ui_colour(&ui, 0));
}

Headless_UI::~Headless_UI() {
    release_ui_toolkit(&ui);
    if (ui.renderer) SDL_DestroyRenderer(ui.renderer);
    if (surface) SDL_DestroySurface(surface);
}

bool Headless_UI::take_emoji_copies() {
    if (!wait_for_bitmap_copies(120000)) return false;
    take_ready_bitmap_fonts(&ui);
    return true;
}

void Headless_UI::clear(uint32_t colour) {
    if (!ui.renderer) return;
    // Red is the low byte: 0xff0000ff gives red 255, green 0, blue 0. Alpha is passed as 255
    // whatever the colour holds.
    SDL_SetRenderDrawColor(ui.renderer, colour & 0xff, (colour >> 8) & 0xff, (colour >> 16) & 0xff, 255);
    SDL_SetRenderClipRect(ui.renderer, nullptr);
    SDL_RenderClear(ui.renderer);
}

uint32_t Headless_UI::pixel(int x, int y) const {
    // SDL queues render commands; without the flush the surface could still hold older pixels.
    SDL_FlushRenderer(ui.renderer);
    // Outside the surface the result is 0, which any_ink() counts as ink on any background but
    // black.
    if (!surface || x < 0 || y < 0 || x >= surface->w || y >= surface->h) return 0;
    // Rows are pitch bytes apart: with a pitch of 3200, pixel (3, 2) starts at byte 6412.
    const auto* row = static_cast<const uint8_t*>(surface->pixels) + static_cast<size_t>(y) * surface->pitch;
    const uint8_t* p = row + static_cast<size_t>(x) * 4;
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

bool Headless_UI::any_ink(int x, int y, int w, int h, uint32_t background) const {
    for (int j = y; j < y + h; j++)
        for (int i = x; i < x + w; i++)
            if ((pixel(i, j) & 0xffffff) != (background & 0xffffff)) return true;
    return false;
}

int Headless_UI::count_pixels(int x, int y, int w, int h, uint32_t colour) const {
    int count = 0;
    for (int j = y; j < y + h; j++)
        for (int i = x; i < x + w; i++)
            if ((pixel(i, j) & 0xffffff) == (colour & 0xffffff)) count++;
    return count;
}

void Headless_UI::mouse(int32_t x, int32_t y, bool pressed, bool held) {
    ui.mouse_x = x;
    ui.mouse_y = y;
    ui.left_pressed = pressed;
    ui.left_held = held || pressed;
    ui.left_released = false;
}

void Headless_UI::end_frame() {
    end_document_texture_frame(&cache);
    frame_arena_reset(&ui.frame);
}

std::string long_text(int paragraphs) {
    // Numbering starts at 0 and each paragraph ends in a newline; a count of 0 gives an empty
    // string.
    std::string text;
    for (int i = 0; i < paragraphs; i++) {
        text += "Paragraph " + std::to_string(i) +
                ": the quick brown fox jumps over the lazy dog while the translation streams in line by line.\n";
    }
    return text;
}
