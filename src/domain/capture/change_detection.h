// Change detection for monitor mode: a captured region is reduced to a small grey-level thumbnail
// (`Region_Signature`), and the `Change_Detector` reports when enough of it has changed against the content
// last reported and has then held still for the settle time. Pure; the caller supplies the clock.
//
// Everything here runs on the UI thread (the detector lives in the UI record). No memory is allocated: the
// signature is a fixed array.
#pragma once

#include <array>
#include <cstdint>

#include "domain/capture/capture_frame.h"

inline constexpr int32_t region_signature_max_columns = 128;
inline constexpr int32_t region_signature_max_rows = 64;
// Two cells differ when their values are more than this many grey levels apart.
inline constexpr int32_t region_signature_cell_tolerance = 11;

// A grid of mean brightness values. 0 columns and 0 rows is the signature of an unusable frame.
struct Region_Signature {
    int32_t columns = 0;  // 0 to 128
    int32_t rows = 0;     // 0 to 64
    std::array<uint8_t, 8192> luma{};  // cell (row, column) at row × columns + column; unused entries are 0
};

struct Change_Detector {
    Region_Signature baseline;   // the content last reported
    Region_Signature previous;   // the signature of the last call
    Region_Signature candidate;  // the first signature of the change now being watched
    int64_t previous_at = 0;     // ms (the caller's clock) of the last call
    int64_t candidate_at = 0;    // ms when the watched change was first seen
    int64_t settle_ms = 0;       // how long a change must have lasted before it is reported
    bool has_baseline = false;
    bool has_candidate = false;
};

// The grey-level thumbnail of a frame: columns = min((width + 3) / 4, 128), rows = min((height + 3) / 4, 64),
// each cell the mean of about 8 × 8 samples of 77 R + 150 G + 29 B over 256. A frame with a non-positive size,
// a stride below width × 4 or fewer than height × stride pixel bytes gives the zero signature.
Region_Signature frame_signature(const Capture_Frame& frame);

// Clears every field and sets the settle time (at UI start, and when a region is selected or cleared).
void change_detector_reset(Change_Detector& detector, int64_t settle_ms);

// Takes the signature of the latest check at time `now_ms`; true when the region changed and has settled.
// The first call after a reset always reports a change.
bool change_detector_update(Change_Detector& detector, const Region_Signature& signature, int64_t now_ms);
