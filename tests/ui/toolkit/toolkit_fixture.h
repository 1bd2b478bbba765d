// A headless UI for toolkit tests: SDL's dummy video driver, a software renderer drawing into an SDL
// surface that the tests read back as pixels, the system fonts with their fallbacks, and the text cache.
#pragma once

#include <gtest/gtest.h>

#include "ui/toolkit/toolkit.h"

struct Headless_UI {
    SDL_Surface* surface = nullptr;
    UI_State ui{};
    Text_Draw_Cache cache{};
    int32_t scale_percent = 100;
    // The persistent layouts of the three large editors, bound as the views bind theirs.
    Editor_Layout manual_text_layout{};
    Editor_Layout history_source_layout{};
    Editor_Layout translation_edit_layout{};

    // Opens SDL (once per process) and a surface of the given size; fonts when `with_fonts`.
    explicit Headless_UI(int width = 800, int height = 600, bool with_fonts = true, int32_t percent = 100);
    ~Headless_UI();
    Headless_UI(const Headless_UI&) = delete;
    Headless_UI& operator=(const Headless_UI&) = delete;

    // Fills the whole surface with one colour (theme colour 0 by default).
    void clear(uint32_t colour = 0xff000000u);
    // The surface pixel at device coordinates as 0xAARRGGBB-free packed RGBA (red low byte, alpha high).
    uint32_t pixel(int x, int y) const;
    // Whether any pixel inside the device rect differs from `background`.
    bool any_ink(int x, int y, int w, int h, uint32_t background) const;
    int count_pixels(int x, int y, int w, int h, uint32_t colour) const;
    // Mouse helpers for one frame.
    void mouse(int32_t x, int32_t y, bool pressed = false, bool held = false);
    void end_frame();
    // Waits for the colour emoji copies the fonts asked for and takes them in, so that emoji are drawn (fonts
    // opened without their copies at hand draw emoji as nothing until then). False when they did not come.
    bool take_emoji_copies();
};

// A long text of numbered paragraphs, one line each, for the long-text paths.
std::string long_text(int paragraphs);

// RGB of a packed colour, alpha forced opaque, for comparisons with read-back pixels.
inline uint32_t opaque(uint32_t colour) { return colour | 0xff000000u; }
