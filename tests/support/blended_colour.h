// The colour a translucent fill leaves on screen, for tests that look for it in a picture.
#pragma once

#include <cstdint>

// `over` drawn at `alpha` (0-255) over the opaque `under`; both packed three bytes to a colour, in either byte
// order (each byte is blended on its own), as the result is.
inline uint32_t blended_colour(uint32_t over, uint32_t alpha, uint32_t under) {
    uint32_t out = 0;
    for (int shift = 0; shift < 24; shift += 8) {
        uint32_t a = (over >> shift) & 0xffu, b = (under >> shift) & 0xffu;
        out |= ((a * alpha + b * (255 - alpha) + 127) / 255) << shift;
    }
    return out;
}
