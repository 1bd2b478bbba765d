// Scaled copies of colour bitmap fonts (bitmap_font_scale.cpp), for the fallback set-up in fonts.cpp.
#pragma once

#include <span>
#include <string>
#include <vector>

// Copies of a colour bitmap font (one CBLC/CBDT strike of PNG glyphs) with the strike and every glyph scaled
// by each of `scales` (each below 1), made in one pass over the images and kept for the life of the process
// under the font's path `key` and the scale (and in the user's cache folder); an empty span for a scale whose
// copy cannot be made (a font of another kind). Any thread; the bytes stay valid until the process ends.
std::vector<std::span<const unsigned char>> scaled_bitmap_fonts(const std::string& key,
                                                                std::span<const unsigned char> font,
                                                                std::span<const double> scales);
