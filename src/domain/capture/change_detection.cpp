// Change detection for monitor mode (see change_detection.h).
//
// A cell counts as changed only when it differs from the baseline (the content last reported) *and* agrees with
// the previous check, so content that keeps moving (video, an animation) never counts; a change is reported
// once it has been seen steadily for the settle time, measured from the last check before it was first seen.
#include "domain/capture/change_detection.h"

#include <algorithm>
#include <cstdlib>

Region_Signature frame_signature(const Capture_Frame& frame) {
    Region_Signature signature;
    if (frame.width <= 0 || frame.height <= 0) return signature;
    int64_t width = frame.width;
    int64_t height = frame.height;
    int64_t stride = frame.stride;
    if (stride < width * 4) return signature;
    if (int64_t(frame.pixels.size()) < height * stride) return signature;

    int64_t columns = std::min<int64_t>((width + 3) / 4, region_signature_max_columns);
    int64_t rows = std::min<int64_t>((height + 3) / 4, region_signature_max_rows);
    signature.columns = int32_t(columns);
    signature.rows = int32_t(rows);
    const uint8_t* pixels = frame.pixels.data();
    for (int64_t row = 0; row < rows; ++row) {
        int64_t y_begin = row * height / rows;
        int64_t y_end = (row + 1) * height / rows;
        int64_t step_y = std::max<int64_t>((y_end - y_begin + 7) / 8, 1);
        for (int64_t column = 0; column < columns; ++column) {
            int64_t x_begin = column * width / columns;
            int64_t x_end = (column + 1) * width / columns;
            int64_t step_x = std::max<int64_t>((x_end - x_begin + 7) / 8, 1);
            uint64_t sum = 0;
            uint64_t count = 0;
            for (int64_t y = y_begin; y < y_end; y += step_y) {
                const uint8_t* line = pixels + y * stride;
                for (int64_t x = x_begin; x < x_end; x += step_x) {
                    const uint8_t* pixel = line + x * 4;
                    sum += 77u * pixel[2] + 150u * pixel[1] + 29u * pixel[0];
                    count += 1;
                }
            }
            signature.luma[size_t(row * columns + column)] = count > 0 ? uint8_t(sum / (count * 256)) : 0;
        }
    }
    return signature;
}

void change_detector_reset(Change_Detector& detector, int64_t settle_ms) {
    detector = Change_Detector{};
    detector.settle_ms = settle_ms;
}

static bool same_grid(const Region_Signature& a, const Region_Signature& b) {
    return a.columns == b.columns && a.rows == b.rows;
}

static bool cells_close(const Region_Signature& a, const Region_Signature& b, size_t cell) {
    return std::abs(int32_t(a.luma[cell]) - int32_t(b.luma[cell])) <= region_signature_cell_tolerance;
}

// Cells that moved away from the baseline and held still since the previous check (and, with `candidate`,
// also still match the change being watched). Grids that differ from the signature's own count as
// "not steady": comparing cells of two different grids by index would compare unrelated screen areas.
static int64_t count_steady_changes(const Region_Signature& signature, const Region_Signature& baseline,
                                    const Region_Signature& previous, const Region_Signature* candidate) {
    int64_t cells = int64_t(signature.columns) * signature.rows;
    if (!same_grid(signature, baseline)) return same_grid(signature, previous) ? cells : 0;
    if (!same_grid(signature, previous)) return 0;
    if (candidate && !same_grid(signature, *candidate)) return 0;
    int64_t count = 0;
    for (size_t cell = 0; cell < size_t(cells); ++cell) {
        if (cells_close(signature, baseline, cell)) continue;
        if (!cells_close(signature, previous, cell)) continue;
        if (candidate && !cells_close(signature, *candidate, cell)) continue;
        count += 1;
    }
    return count;
}

bool change_detector_update(Change_Detector& detector, const Region_Signature& signature, int64_t now_ms) {
    if (!detector.has_baseline) {
        detector.baseline = signature;
        detector.previous = signature;
        detector.previous_at = now_ms;
        detector.has_baseline = true;
        return true;
    }
    int64_t cells = int64_t(signature.columns) * signature.rows;
    int64_t threshold = std::clamp<int64_t>(cells / 100, 1, 7);
    int64_t changed = count_steady_changes(signature, detector.baseline, detector.previous, nullptr);
    int64_t still_candidate = 0;
    if (detector.has_candidate)
        still_candidate =
            count_steady_changes(signature, detector.baseline, detector.previous, &detector.candidate);

    detector.previous = signature;
    int64_t previous_at = detector.previous_at;
    detector.previous_at = now_ms;

    if (changed < threshold) {
        detector.has_candidate = false;
        return false;
    }
    if (!(detector.has_candidate && still_candidate >= threshold)) {
        // The screen was last seen without this change at the previous check.
        detector.candidate = signature;
        detector.candidate_at = previous_at;
        detector.has_candidate = true;
    }
    if (now_ms - detector.candidate_at < detector.settle_ms) return false;
    detector.baseline = signature;
    detector.has_candidate = false;
    return true;
}
