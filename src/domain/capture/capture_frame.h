// The pixels of one captured screen region, as they travel from the capture (UI thread) inside a scan request
// to the OCR thread and, unchanged, to the OCR worker, which requires exactly this layout.
#pragma once

#include <cstdint>
#include <vector>

#include "domain/base/types.h"

// Invariants of a frame made by a capture: width and height are positive, stride = width × 4 and `pixels`
// holds exactly width × height × 4 bytes. Readers that accept frames from elsewhere check these themselves.
struct Capture_Frame {
    std::vector<uint8_t> pixels;  // `height` rows of `stride` bytes, top row first; per pixel blue, green, red
                                  // and a fourth byte that carries no meaning
    int32_t width = 0;            // pixels
    int32_t height = 0;           // pixels
    int32_t stride = 0;           // bytes per row
    Rect region;                  // the captured rectangle in screen coordinates (x, y of the first pixel)
    uint64_t sequence = 0;        // number of this capture, from 1, counted by the capture record
    int64_t captured_at = 0;      // Unix time in ms when the copy finished
};

// Frees the pixels and zeroes the record. A zeroed frame is a no-op. Any thread (the frame's owner).
inline void free_capture_frame(Capture_Frame& frame) {
    std::vector<uint8_t>().swap(frame.pixels);
    frame = Capture_Frame{};
}
