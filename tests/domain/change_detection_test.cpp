// Change detection for monitor mode: grid sizes, thresholds, the 11/12 grey-level edge, moving content, region
// resizes and the settle time on an injected clock.
#include <gtest/gtest.h>

#include <cstring>

#include "domain/capture/change_detection.h"

static Capture_Frame solid_frame(int32_t width, int32_t height, uint8_t blue, uint8_t green, uint8_t red) {
    Capture_Frame frame;
    frame.width = width;
    frame.height = height;
    frame.stride = width * 4;
    frame.pixels.resize(size_t(width) * size_t(height) * 4);
    for (size_t i = 0; i < frame.pixels.size(); i += 4) {
        frame.pixels[i] = blue;
        frame.pixels[i + 1] = green;
        frame.pixels[i + 2] = red;
        frame.pixels[i + 3] = 0;
    }
    return frame;
}

static Capture_Frame grey_frame(int32_t width, int32_t height, uint8_t grey) {
    return solid_frame(width, height, grey, grey, grey);
}

// A signature of the given grid with every cell at `value`, and `changed` cells (from the first) at `other`.
static Region_Signature grid(int32_t columns, int32_t rows, uint8_t value, int32_t changed = 0, uint8_t other = 0) {
    Region_Signature signature;
    signature.columns = columns;
    signature.rows = rows;
    for (int32_t i = 0; i < columns * rows; ++i) signature.luma[size_t(i)] = i < changed ? other : value;
    return signature;
}

TEST(Frame_Signature, grid_sizes) {
    struct Case {
        int32_t width, height, columns, rows;
    };
    Case cases[] = {
        {500, 256, 125, 64}, {40, 40, 10, 10}, {1, 1, 1, 1},   {3, 5, 1, 2},
        {4, 4, 1, 1},        {5, 5, 2, 2},     {4000, 300, 128, 64}, {1280, 720, 128, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        Region_Signature signature = frame_signature(grey_frame(c.width, c.height, 100));
        EXPECT_EQ(signature.columns, c.columns);
        EXPECT_EQ(signature.rows, c.rows);
        for (int32_t i = 0; i < c.columns * c.rows; ++i) ASSERT_EQ(signature.luma[size_t(i)], 100);
    }
}

TEST(Frame_Signature, luma_weights_and_cell_means) {
    // 77 R + 150 G + 29 B over 256, truncated.
    struct Case {
        uint8_t blue, green, red, luma;
    };
    Case cases[] = {{0, 0, 0, 0}, {255, 255, 255, 255}, {0, 0, 255, 76}, {0, 255, 0, 149}, {255, 0, 0, 28},
                    {10, 20, 30, 21}};
    for (const Case& c : cases) {
        Region_Signature signature = frame_signature(solid_frame(8, 8, c.blue, c.green, c.red));
        EXPECT_EQ(signature.luma[0], c.luma) << int(c.blue) << "," << int(c.green) << "," << int(c.red);
    }
    // Left half black, right half white in a 16 x 4 frame: 4 cells, two black, two white.
    Capture_Frame frame = grey_frame(16, 4, 0);
    for (int y = 0; y < 4; ++y)
        for (int x = 8; x < 16; ++x) std::memset(&frame.pixels[size_t(y * 64 + x * 4)], 255, 3);
    Region_Signature halves = frame_signature(frame);
    ASSERT_EQ(halves.columns, 4);
    EXPECT_EQ(halves.luma[0], 0);
    EXPECT_EQ(halves.luma[1], 0);
    EXPECT_EQ(halves.luma[2], 255);
    EXPECT_EQ(halves.luma[3], 255);
    EXPECT_EQ(halves.luma[4], 0);  // beyond columns × rows
}

TEST(Frame_Signature, unusable_frames_give_the_zero_signature) {
    Capture_Frame empty;
    Capture_Frame short_stride = grey_frame(8, 8, 50);
    short_stride.stride = 28;
    Capture_Frame short_pixels = grey_frame(8, 8, 50);
    short_pixels.pixels.resize(8 * 8 * 4 - 1);
    Capture_Frame negative = grey_frame(8, 8, 50);
    negative.height = -8;
    for (const Capture_Frame* frame : {&empty, &short_stride, &short_pixels, &negative}) {
        Region_Signature signature = frame_signature(*frame);
        EXPECT_EQ(signature.columns, 0);
        EXPECT_EQ(signature.rows, 0);
    }
    // A padded stride is fine: the padding is never sampled.
    Capture_Frame padded;
    padded.width = 4;
    padded.height = 4;
    padded.stride = 20;
    padded.pixels.assign(80, 200);
    for (int y = 0; y < 4; ++y) std::memset(&padded.pixels[size_t(y * 20 + 16)], 0, 4);
    EXPECT_EQ(frame_signature(padded).luma[0], 200);
}

TEST(Change_Detector, first_update_after_reset_reports_a_change) {
    Change_Detector detector;
    change_detector_reset(detector, 350);
    EXPECT_EQ(detector.settle_ms, 350);
    EXPECT_TRUE(change_detector_update(detector, grid(10, 10, 50), 0));
    EXPECT_FALSE(change_detector_update(detector, grid(10, 10, 50), 500));
    change_detector_reset(detector, 350);
    EXPECT_TRUE(change_detector_update(detector, grid(10, 10, 50), 1000));
}

TEST(Change_Detector, thresholds_by_grid_size) {
    // n cells need max(1, min(7, n / 100)) steady changed cells.
    struct Case {
        int32_t columns, rows, threshold;
    };
    Case cases[] = {{125, 64, 7}, {10, 10, 1}, {1, 1, 1}, {30, 10, 3}, {20, 10, 2}, {128, 64, 7}, {50, 13, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows));
        for (int32_t changed : {c.threshold - 1, c.threshold}) {
            Change_Detector detector;
            change_detector_reset(detector, 350);
            change_detector_update(detector, grid(c.columns, c.rows, 50), 0);
            Region_Signature next = grid(c.columns, c.rows, 50, changed, 200);
            // Seen at 500 (not steady yet: it differs from the previous check), steady at 1000.
            EXPECT_FALSE(change_detector_update(detector, next, 500));
            EXPECT_EQ(change_detector_update(detector, next, 1000), changed >= c.threshold) << changed;
        }
    }
}

TEST(Change_Detector, a_cell_must_differ_by_more_than_eleven_levels) {
    for (int difference : {11, 12}) {
        Change_Detector detector;
        change_detector_reset(detector, 350);
        change_detector_update(detector, grid(10, 10, 100), 0);
        Region_Signature next = grid(10, 10, 100, 1, uint8_t(100 + difference));
        change_detector_update(detector, next, 500);
        EXPECT_EQ(change_detector_update(detector, next, 1000), difference == 12) << difference;
        Region_Signature darker = grid(10, 10, 100, 1, uint8_t(100 - difference));
        change_detector_reset(detector, 350);
        change_detector_update(detector, grid(10, 10, 100), 0);
        change_detector_update(detector, darker, 500);
        EXPECT_EQ(change_detector_update(detector, darker, 1000), difference == 12) << -difference;
    }
}

TEST(Change_Detector, content_that_keeps_changing_is_never_reported) {
    Change_Detector detector;
    change_detector_reset(detector, 350);
    change_detector_update(detector, grid(10, 10, 0), 0);
    for (int check = 1; check <= 40; ++check) {
        // Every check shows a new picture, each far from the one before.
        uint8_t value = uint8_t((check % 2) ? 60 + check : 200 - check);
        EXPECT_FALSE(change_detector_update(detector, grid(10, 10, value), check * 500)) << check;
    }
    // Once it stops, it is reported at the first check that sees it unchanged.
    EXPECT_FALSE(change_detector_update(detector, grid(10, 10, 90), 20500));
    EXPECT_TRUE(change_detector_update(detector, grid(10, 10, 90), 21000));
    // And not again while it stays.
    EXPECT_FALSE(change_detector_update(detector, grid(10, 10, 90), 21500));
}

TEST(Change_Detector, small_flicker_within_the_tolerance_keeps_a_change_steady) {
    Change_Detector detector;
    change_detector_reset(detector, 350);
    change_detector_update(detector, grid(10, 10, 0), 0);
    EXPECT_FALSE(change_detector_update(detector, grid(10, 10, 100), 500));
    EXPECT_TRUE(change_detector_update(detector, grid(10, 10, 108), 1000));
}

TEST(Change_Detector, settle_time_with_an_injected_clock) {
    // Checks every 100 ms. The change appears at 100; it is steady from 200 on, and the settle time runs from the
    // check before that first steady reading (100).
    Change_Detector detector;
    change_detector_reset(detector, 350);
    change_detector_update(detector, grid(10, 10, 0), 0);
    Region_Signature changed = grid(10, 10, 200);
    EXPECT_FALSE(change_detector_update(detector, changed, 100));  // differs from the previous check
    EXPECT_FALSE(change_detector_update(detector, changed, 200));  // steady; watched since 100
    EXPECT_FALSE(change_detector_update(detector, changed, 300));
    EXPECT_FALSE(change_detector_update(detector, changed, 400));
    EXPECT_FALSE(change_detector_update(detector, changed, 449));
    EXPECT_TRUE(change_detector_update(detector, changed, 450));  // 350 ms since 100
    EXPECT_EQ(detector.baseline.luma[0], 200);
    EXPECT_FALSE(detector.has_candidate);
}

TEST(Change_Detector, a_second_change_while_watching_restarts_the_settle_time) {
    Change_Detector detector;
    change_detector_reset(detector, 350);
    change_detector_update(detector, grid(10, 10, 0), 0);
    change_detector_update(detector, grid(10, 10, 100), 100);
    EXPECT_FALSE(change_detector_update(detector, grid(10, 10, 100), 200));  // watched since 100
    // Another picture: not steady at 300, steady at 400, so it is watched from 300.
    EXPECT_FALSE(change_detector_update(detector, grid(10, 10, 200), 300));
    EXPECT_FALSE(change_detector_update(detector, grid(10, 10, 200), 400));
    EXPECT_FALSE(change_detector_update(detector, grid(10, 10, 200), 600));
    EXPECT_TRUE(change_detector_update(detector, grid(10, 10, 200), 650));
}

TEST(Change_Detector, going_back_to_the_baseline_cancels_the_watched_change) {
    Change_Detector detector;
    change_detector_reset(detector, 350);
    change_detector_update(detector, grid(10, 10, 0), 0);
    change_detector_update(detector, grid(10, 10, 100), 100);
    change_detector_update(detector, grid(10, 10, 100), 200);
    EXPECT_TRUE(detector.has_candidate);
    EXPECT_FALSE(change_detector_update(detector, grid(10, 10, 0), 300));
    EXPECT_FALSE(detector.has_candidate);
    EXPECT_FALSE(change_detector_update(detector, grid(10, 10, 0), 1000));
}

TEST(Change_Detector, a_resized_region_counts_when_its_size_holds_for_two_checks) {
    Change_Detector detector;
    change_detector_reset(detector, 350);
    change_detector_update(detector, grid(10, 10, 50), 0);
    EXPECT_FALSE(change_detector_update(detector, grid(20, 10, 50), 500));  // new size, previous had the old one
    EXPECT_TRUE(change_detector_update(detector, grid(20, 10, 50), 1000));  // every cell counts
    EXPECT_EQ(detector.baseline.columns, 20);
    // Flipping between sizes each check is never reported.
    for (int check = 3; check < 10; ++check)
        EXPECT_FALSE(change_detector_update(detector, grid(check % 2 ? 10 : 30, 10, 50), check * 500));
}

// Back at the baseline's size after one check at another size: the cells of that other grid cover other screen
// areas, so they cannot show that the new content held still; the change is reported one check later, once it
// has been seen twice at this size.
TEST(Change_Detector, cells_of_a_grid_of_another_size_never_count_as_steady) {
    Change_Detector detector;
    change_detector_reset(detector, 350);
    change_detector_update(detector, grid(10, 10, 50), 0);
    EXPECT_FALSE(change_detector_update(detector, grid(20, 10, 200), 500));  // the same values, another grid
    EXPECT_FALSE(change_detector_update(detector, grid(10, 10, 200), 1000));
    EXPECT_FALSE(detector.has_candidate);
    EXPECT_TRUE(change_detector_update(detector, grid(10, 10, 200), 1500));
}

TEST(Change_Detector, default_pace_reports_at_the_first_steady_check) {
    // Two checks per second: 500 ms between checks exceeds the 350 ms settle time.
    Change_Detector detector;
    change_detector_reset(detector, 350);
    EXPECT_TRUE(change_detector_update(detector, frame_signature(grey_frame(500, 256, 10)), 0));
    Region_Signature text = frame_signature(grey_frame(500, 256, 10));
    for (int i = 0; i < 7; ++i) text.luma[size_t(i * 9)] = 240;  // 7 cells of 8,000: exactly the threshold
    EXPECT_FALSE(change_detector_update(detector, text, 500));
    EXPECT_TRUE(change_detector_update(detector, text, 1000));
}

TEST(Change_Detector, unusable_frames_never_report_after_the_first) {
    Change_Detector detector;
    change_detector_reset(detector, 350);
    change_detector_update(detector, grid(10, 10, 50), 0);
    Region_Signature zero;
    for (int check = 1; check < 5; ++check) EXPECT_FALSE(change_detector_update(detector, zero, check * 500));
}
