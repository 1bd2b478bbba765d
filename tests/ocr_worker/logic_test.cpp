// Pure logic of the worker: geometry of detection, reading order, crop sizes, CTC decoding, right-to-left
// reordering, language routing, script counts, dictionaries and session settings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <random>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ocr_worker/ocr_worker.h"
#include "support/temp_dir.h"

using Quad = std::array<cv::Point2f, 4>;

static Text_Box box_at(float x, float y) {
    Text_Box box;
    box.corners = {cv::Point2f(x, y), cv::Point2f(x + 5, y), cv::Point2f(x + 5, y + 5), cv::Point2f(x, y + 5)};
    return box;
}

// ---- Detection geometry ------------------------------------------------------------------------------------

TEST(OcrDetection, ModelInputSize) {
    EXPECT_EQ(detector_input_size(10, 10), cv::Size(32, 32));
    EXPECT_EQ(detector_input_size(1300, 100), cv::Size(1280, 96));
    EXPECT_EQ(detector_input_size(2000, 2000), cv::Size(1280, 1280));
    EXPECT_EQ(detector_input_size(32768, 1), cv::Size(1280, 32));
    EXPECT_EQ(detector_input_size(1280, 720), cv::Size(1280, 704));   // 22.5 rounds to even
    EXPECT_EQ(detector_input_size(80, 48), cv::Size(64, 64));         // 2.5 and 1.5 both round to 2
}

TEST(OcrDetection, OutputShapeChecks) {
    int h = 0, w = 0;
    EXPECT_EQ(detector_map_size(std::vector<int64_t>{1, 80}, 80, &h, &w), "Unexpected detector output rank");
    EXPECT_EQ(detector_map_size(std::vector<int64_t>{1, 1, 1, 1, 1}, 1, &h, &w), "Unexpected detector output rank");
    EXPECT_EQ(detector_map_size(std::vector<int64_t>{1, 1, 0, 80}, 0, &h, &w), "Invalid detector output shape");
    EXPECT_EQ(detector_map_size(std::vector<int64_t>{1, 1, 4, 80}, 100, &h, &w), "Invalid detector output shape");
    EXPECT_EQ(detector_map_size(std::vector<int64_t>{1, 4, 80}, 320, &h, &w), "");
    EXPECT_EQ(h, 4);
    EXPECT_EQ(w, 80);
}

TEST(OcrDetection, CornerOrder) {
    Quad expected = {cv::Point2f(1, 1), cv::Point2f(9, 2), cv::Point2f(8, 6), cv::Point2f(0, 5)};
    std::array<Quad, 3> shuffles = {{{expected[2], expected[0], expected[3], expected[1]},
                                     {expected[3], expected[2], expected[1], expected[0]},
                                     expected}};
    for (const Quad& shuffled : shuffles) EXPECT_EQ(order_box_corners(shuffled), expected);
    // An axis-aligned rectangle: equal x values are ordered by y.
    Quad upright = {cv::Point2f(10, 20), cv::Point2f(0, 20), cv::Point2f(0, 0), cv::Point2f(10, 0)};
    Quad ordered = {cv::Point2f(0, 0), cv::Point2f(10, 0), cv::Point2f(10, 20), cv::Point2f(0, 20)};
    EXPECT_EQ(order_box_corners(upright), ordered);
}

TEST(OcrDetection, UnclipMovesEverySideOutwardsByAreaOverPerimeter) {
    Quad box = {cv::Point2f(10, 10), cv::Point2f(50, 10), cv::Point2f(50, 20), cv::Point2f(10, 20)};
    // a = 40, b = 10, d = 40 * 10 * 1.4 / 100 = 5.6
    Quad grown = unclip_box(box, 1.4f);
    EXPECT_NEAR(grown[0].x, 4.4f, 1e-4);
    EXPECT_NEAR(grown[0].y, 4.4f, 1e-4);
    EXPECT_NEAR(grown[2].x, 55.6f, 1e-4);
    EXPECT_NEAR(grown[2].y, 25.6f, 1e-4);
}

TEST(OcrDetection, BoxScoreIsTheMeanInsideThePolygon) {
    cv::Mat map(20, 20, CV_32FC1, cv::Scalar(0.0f));
    map(cv::Rect(5, 5, 6, 4)).setTo(0.9f);
    Quad inside = {cv::Point2f(5, 5), cv::Point2f(10, 5), cv::Point2f(10, 8), cv::Point2f(5, 8)};
    EXPECT_NEAR(box_score(map, inside), 0.9f, 1e-6);
    Quad outside = {cv::Point2f(30, 30), cv::Point2f(40, 30), cv::Point2f(40, 35), cv::Point2f(30, 35)};
    EXPECT_EQ(box_score(map, outside), 0.0f);
}

TEST(OcrDetection, MapToBoxesSkipsSmallAndWeakRegionsAndClampsToTheFrame) {
    cv::Mat map(64, 128, CV_32FC1, cv::Scalar(0.0f));
    map(cv::Rect(10, 10, 40, 8)).setTo(0.9f);    // a line
    map(cv::Rect(60, 40, 30, 2)).setTo(0.9f);    // too thin: shorter side below 3
    map(cv::Rect(10, 40, 30, 8)).setTo(0.44f);   // above the threshold but scores below 0.45
    map(cv::Rect(100, 30, 28, 10)).setTo(0.8f);  // touches the right edge
    std::vector<Text_Box> boxes = boxes_from_probability_map(map, 256, 128);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_NEAR(boxes[0].score, 0.9f, 1e-5);
    EXPECT_LT(boxes[0].corners[0].x, 20.0f);    // 10 map px -> 20 frame px, then enlarged
    EXPECT_EQ(boxes[1].corners[1].x, 256.0f);   // clamped to the width itself
    for (const Text_Box& box : boxes) {
        for (const cv::Point2f& corner : box.corners) {
            EXPECT_EQ(corner.x, std::round(corner.x));
            EXPECT_GE(corner.y, 0.0f);
            EXPECT_LE(corner.y, 128.0f);
        }
    }
    EXPECT_TRUE(boxes_from_probability_map(cv::Mat(32, 32, CV_32FC1, cv::Scalar(0.1f)), 32, 32).empty());
}

// The limits of a region: its mean probability against 0.45, its shorter side against 3 map pixels.
TEST(OcrDetection, RegionLimits) {
    struct Case {
        cv::Rect region;
        float probability;
        size_t boxes;
    } cases[] = {
        {{10, 10, 40, 8}, 0.45f, 1},
        {{10, 10, 40, 8}, 0.449f, 0},
        {{10, 10, 40, 8}, 0.2001f, 0},   // above the binarisation threshold, far below the score limit
        {{10, 10, 40, 8}, 0.2f, 0},      // not above the threshold: no contour at all
        {{10, 10, 40, 4}, 0.9f, 1},      // shorter side 3 (corner to corner of the outer pixels)
        {{10, 10, 40, 3}, 0.9f, 0},      // shorter side 2
        {{10, 10, 3, 3}, 0.9f, 0},
    };
    for (const Case& c : cases) {
        cv::Mat map(64, 128, CV_32FC1, cv::Scalar(0.0f));
        map(c.region).setTo(c.probability);
        std::vector<Text_Box> boxes = boxes_from_probability_map(map, 128, 64);
        EXPECT_EQ(boxes.size(), c.boxes) << c.region << " at " << c.probability;
        if (!boxes.empty()) {
            EXPECT_FLOAT_EQ(boxes[0].score, c.probability);
        }
    }
}

TEST(OcrDetection, ReadingOrder) {
    std::vector<Text_Box> boxes = {box_at(100, 50), box_at(20, 58)};
    sort_boxes_reading_order(boxes);
    EXPECT_EQ(boxes[0].corners[0], cv::Point2f(20, 58));
    boxes = {box_at(100, 50), box_at(20, 61)};
    sort_boxes_reading_order(boxes);
    EXPECT_EQ(boxes[0].corners[0], cv::Point2f(100, 50));

    // Rows 20 px apart, shuffled: large lists go through the partitioning path and must come out in order.
    std::mt19937 random(7);
    std::vector<Text_Box> grid;
    for (int row = 0; row < 40; row++) {
        for (int column = 0; column < 5; column++) grid.push_back(box_at(column * 50.0f, row * 20.0f + column % 3));
    }
    std::vector<Text_Box> shuffled = grid;
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    sort_boxes_reading_order(shuffled);
    for (size_t i = 0; i < grid.size(); i++) EXPECT_EQ(shuffled[i].corners[0], grid[i].corners[0]) << i;
}

// Small lists are insertion-sorted with the rule as it stands, so even where the rule contradicts itself (a
// chain of rows creeping down by less than 10 px) the outcome is fixed by the input order: b goes before a and
// c before b by x within a row, yet a goes before c by y.
TEST(OcrDetection, ReadingOrderOfASmallInconsistentChain) {
    Text_Box a = box_at(100, 0), b = box_at(50, 6), c = box_at(0, 12);
    struct Case {
        std::vector<Text_Box> input;
        std::vector<float> xs;   // top-left x of the boxes in the sorted order
    } cases[] = {
        {{a, b, c}, {50, 100, 0}},
        {{c, b, a}, {0, 50, 100}},
        {{b, c, a}, {0, 50, 100}},
        {{a, c, b}, {100, 0, 50}},
    };
    for (Case& c : cases) {
        sort_boxes_reading_order(c.input);
        std::vector<float> xs;
        for (const Text_Box& box : c.input) xs.push_back(box.corners[0].x);
        EXPECT_EQ(xs, c.xs);
    }
}

// A chain of boxes whose y values creep by less than 10 makes the rule inconsistent; the sort must stay
// within the list and keep every box.
TEST(OcrDetection, ReadingOrderSurvivesAnInconsistentRule) {
    std::mt19937 random(99);
    for (int round = 0; round < 50; round++) {
        std::vector<Text_Box> boxes;
        size_t count = 10 + random() % 400;
        for (size_t i = 0; i < count; i++) {
            boxes.push_back(box_at(static_cast<float>(random() % 500), static_cast<float>(i * 4 + random() % 9)));
            boxes.back().score = static_cast<float>(i);
        }
        std::shuffle(boxes.begin(), boxes.end(), random);
        sort_boxes_reading_order(boxes);
        std::vector<bool> seen(count, false);
        for (const Text_Box& box : boxes) seen[static_cast<size_t>(box.score)] = true;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<long>(count));
    }
}

// ---- Crops and recognition -----------------------------------------------------------------------------

TEST(OcrRecognition, PaddedAndResizedWidths) {
    struct Case {
        int width, height, padded, resized;
    } cases[] = {{100, 30, 320, 160}, {2000, 20, 3200, 3200}, {1, 1, 320, 48}, {400, 48, 400, 400}};
    for (const Case& c : cases) {
        int padded = 0, resized = 0;
        recognition_widths(c.width, c.height, &padded, &resized);
        EXPECT_EQ(padded, c.padded) << c.width << "x" << c.height;
        EXPECT_EQ(resized, c.resized) << c.width << "x" << c.height;
    }
}

TEST(OcrRecognition, TallCropsAreTurned) {
    cv::Mat frame(100, 100, CV_8UC3, cv::Scalar(255, 255, 255));
    Text_Box tall;
    tall.corners = {cv::Point2f(10, 10), cv::Point2f(40, 10), cv::Point2f(40, 55), cv::Point2f(10, 55)};
    // A margin of a fifth of the short side across the box and one and a half times that along it; the
    // detected shape decides turning.
    cv::Mat crop = crop_text_box(frame, tall);
    EXPECT_EQ(crop.size(), cv::Size(57, 48));   // 30 x 45 widened to 48 x 57, turned
    Text_Box wider = tall;
    wider.corners[1].x = wider.corners[2].x = 41;
    EXPECT_EQ(crop_text_box(frame, wider).size(), cv::Size(49, 57));
    Text_Box edge;   // at the frame's corner the margin stops at the frame
    edge.corners = {cv::Point2f(0, 0), cv::Point2f(60, 0), cv::Point2f(60, 20), cv::Point2f(0, 20)};
    EXPECT_EQ(crop_text_box(frame, edge).size(), cv::Size(66, 24));
    Text_Box point;
    point.corners = {cv::Point2f(5, 5), cv::Point2f(5, 5), cv::Point2f(5, 5), cv::Point2f(5, 5)};
    EXPECT_EQ(crop_text_box(frame, point).size(), cv::Size(1, 1));
}

TEST(OcrRecognition, OutputShapeChecks) {
    const char* bad = "Unexpected recognizer output shape";
    struct Case {
        std::vector<int64_t> shape;
        size_t elements;
        size_t batch;
        const char* error;
    } cases[] = {
        {{8, 40, 6625}, 8 * 40 * 6625, 8, ""},
        {{3, 40, 6625}, 3 * 40 * 6625, 3, ""},
        {{2, 0, 6625}, 0, 2, ""},                          // no time steps: every text is empty
        {{3, 40, 6625}, 3 * 40 * 6625, 8, bad},            // not one row per crop of the batch
        {{8, 40, 6625, 1}, 8 * 40 * 6625, 8, bad},         // rank 4
        {{8, 265000}, 8 * 265000, 8, bad},                  // rank 2
        {{8, 40, 0}, 0, 8, bad},                           // no classes
        {{8, -1, 6625}, 0, 8, bad},
        {{8, 40, 6625}, 8 * 40 * 6625 - 1, 8, bad},        // claims more values than the output holds
        {{8, int64_t{1} << 62, int64_t{1} << 62}, 64, 8, bad},   // a product past 64 bits
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check_recognizer_output(c.shape, c.elements, c.batch), c.error) << testing::PrintToString(c.shape);
    }
}

TEST(OcrRecognition, GreedyCtcDecoding) {
    std::vector<std::string> dictionary = {"a", "b", "c", "d", "e", "f", "g", " "};
    // Classes per step: blank, 5, 5, blank, 5, 7, 7, then 42 (beyond the dictionary), 42, 5.
    std::vector<int> classes = {0, 5, 5, 0, 5, 7, 7, 42, 42, 5};
    const int64_t width = 50;
    std::vector<float> rows(classes.size() * width, 0.0f);
    float maxima[] = {0.9f, 0.6f, 0.7f, 0.9f, 0.8f, 0.5f, 0.4f, 0.9f, 0.9f, 0.3f};
    for (size_t t = 0; t < classes.size(); t++) rows[t * width + classes[t]] = maxima[t];
    Recognition_Result result = ctc_greedy_decode(rows.data(), static_cast<int64_t>(classes.size()), width, dictionary);
    EXPECT_EQ(result.text, "eege");
    EXPECT_FLOAT_EQ(result.score, (0.6f + 0.8f + 0.5f + 0.3f) / 4);
    // Each kept class with its offset in the text and the first step of its run.
    ASSERT_EQ(result.characters.size(), 4u);
    const int32_t steps[] = {1, 4, 5, 9};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(result.characters[i].offset, i);
        EXPECT_EQ(result.characters[i].step, steps[i]);
        EXPECT_FLOAT_EQ(result.characters[i].probability, maxima[steps[i]]);
    }

    // The class one past the file's characters is the space the dictionary ends with.
    std::vector<int> spaced = {1, 0, 8, 0, 2};
    std::vector<float> spaced_rows(spaced.size() * width, 0.0f);
    for (size_t t = 0; t < spaced.size(); t++) spaced_rows[t * width + spaced[t]] = 1.0f;
    EXPECT_EQ(ctc_greedy_decode(spaced_rows.data(), 5, width, dictionary).text, "a b");

    std::vector<float> blank(3 * width, 0.0f);
    for (int t = 0; t < 3; t++) blank[t * width] = 1.0f;
    Recognition_Result empty = ctc_greedy_decode(blank.data(), 3, width, dictionary);
    EXPECT_EQ(empty.text, "");
    EXPECT_EQ(empty.score, 0.0f);
}

// The decoder's choice per time step is the first of the largest values: rows of every length around the four-wide
// blocks, ties, the largest value in the last block or the remainder, and NaN values (never chosen unless first).
TEST(OcrRecognition, FirstLargestIndexOfARow) {
    auto plain = [](const std::vector<float>& values) {
        int64_t best = 0;
        for (size_t c = 1; c < values.size(); c++) {
            if (values[c] > values[static_cast<size_t>(best)]) best = static_cast<int64_t>(c);
        }
        return best;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    uint32_t seed = 7;
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 20) / 4096.0f;   // few distinct values, so ties are common
    };
    for (int64_t count : {1, 2, 3, 4, 5, 15, 16, 17, 18, 19, 20, 31, 33, 64, 6625}) {
        for (int trial = 0; trial < 40; trial++) {
            std::vector<float> row(static_cast<size_t>(count));
            for (float& value : row) value = next() * (trial % 2 ? 1.0f : 0.01f);
            if (trial % 5 == 1) row.back() = 2.0f;                                   // largest last
            if (trial % 5 == 2) row[static_cast<size_t>(count / 2)] = 2.0f;          // largest in the middle
            if (trial % 5 == 2 && count > 3) row[static_cast<size_t>(count - 2)] = 2.0f;   // and again later
            if (trial % 7 == 3) row[static_cast<size_t>(trial) % row.size()] = nan;
            if (trial % 11 == 4) std::fill(row.begin(), row.end(), 0.5f);           // all equal
            EXPECT_EQ(first_largest_index(row.data(), count), plain(row)) << count << " " << trial;
        }
    }
    std::vector<float> nan_first(40, 0.25f);
    nan_first[0] = nan;
    nan_first[30] = 0.9f;
    EXPECT_EQ(first_largest_index(nan_first.data(), 40), 0);
    std::vector<float> nans_after(40, nan);
    nans_after[0] = 0.1f;
    nans_after[39] = 0.2f;
    EXPECT_EQ(first_largest_index(nans_after.data(), 40), 39);
    EXPECT_EQ(first_largest_index(nullptr, 0), 0);
}

// A margin that reads as a space at either end of a line is dropped with its probability; inner spaces stay.
TEST(OcrRecognition, SpacesAtTheEndsOfAReadingAreTrimmed) {
    Recognition_Result reading{" a b ", 0.5f, {{0, 0, 0.2f}, {1, 2, 0.6f}, {2, 4, 0.4f}, {3, 6, 0.8f}, {4, 8, 0.2f}}};
    trim_reading_spaces(&reading);
    EXPECT_EQ(reading.text, "a b");
    ASSERT_EQ(reading.characters.size(), 3u);
    EXPECT_EQ(reading.characters[0].offset, 0u);
    EXPECT_EQ(reading.characters[2].offset, 2u);
    EXPECT_EQ(reading.characters[2].step, 6);
    EXPECT_FLOAT_EQ(reading.score, (0.6f + 0.4f + 0.8f) / 3);
    Recognition_Result blank{"  ", 0.3f, {{0, 1, 0.3f}, {1, 2, 0.3f}}};
    trim_reading_spaces(&blank);
    EXPECT_EQ(blank.text, "");
    EXPECT_EQ(blank.score, 0.0f);
}

TEST(OcrRecognition, RightToLeftReordering) {
    EXPECT_EQ(reorder_rtl_text("Hello world 12"), "Hello world 12");
    EXPECT_EQ(reorder_rtl_text("ابت"), "تبا");
    EXPECT_EQ(reorder_rtl_text("(ب)"), ")ب(");
    EXPECT_EQ(reorder_rtl_text("12 ابجد"), "دجبا12 ");
    EXPECT_EQ(reorder_rtl_text("ملاعلاب ابحرم"), "مرحبا بالعالم");
    // Broken UTF-8: a lone continuation byte and a truncated sequence stay intact as their own tokens.
    EXPECT_EQ(reorder_rtl_text("\x80x\xd9"), "\xd9x\x80");
    EXPECT_EQ(reorder_rtl_text("\xe6\x97" "ab"), "ab\xe6\x97");
}

// ---- Routing and acceptance ------------------------------------------------------------------------------

static Recognition_Engine routing_engine() {
    Recognition_Engine engine;
    for (const Recognizer_Model& model : ocr_recognizer_models) {
        Recognizer_Entry entry;
        entry.directory = model.directory;
        entry.model_id = model.model_id;
        engine.recognizers.push_back(entry);
    }
    return engine;
}

TEST(OcrRouting, LanguageTagsToModels) {
    struct Case {
        const char* tag;
        std::vector<int32_t> ids;
    } cases[] = {
        {"sr-Latn", {1}}, {"sr", {2}},       {"uz-Cyrl", {2}}, {"ks-Deva", {5}},   {"pa-Arab", {4}},
        {"zh_TW", {0}},   {"mn-Mong", {}},   {" EN ", {0}},    {"zh-Hans", {0}}, {"ko", {3}},
        {"uk", {2}},      {"ku", {1, 4}},    {"ks", {4, 5}},   {"fa", {4}},      {"hi", {5}},
        {"th", {6}},      {"el", {7}},       {"ta", {8}},      {"te", {9}},      {"vi", {1}},
        {"xx", {}},       {"rs-latin", {1}}, {"", {}},         {"ja-JP", {0}},   {"de-AT", {1}},
    };
    for (const Case& c : cases) EXPECT_EQ(models_for_language(c.tag), c.ids) << c.tag;
}

TEST(OcrRouting, RecognizersRunInTableOrder) {
    Recognition_Engine engine = routing_engine();
    std::vector<size_t> all = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(recognizers_for_languages(engine, {"en"}), std::vector<size_t>{0});
    EXPECT_EQ(recognizers_for_languages(engine, {"ru", "en"}), (std::vector<size_t>{0, 1}));
    EXPECT_EQ(recognizers_for_languages(engine, {"ku"}), (std::vector<size_t>{2, 4}));
    EXPECT_EQ(recognizers_for_languages(engine, {"en", "xx"}), all);
    EXPECT_EQ(recognizers_for_languages(engine, {}), all);
}

TEST(OcrRouting, ScriptCounts) {
    Script_Counts latin = script_match_counts("Ça va 12!", 1);
    EXPECT_EQ(latin.non_space, 7);
    EXPECT_EQ(latin.ascii, 5);
    EXPECT_EQ(latin.letters, 6);
    EXPECT_EQ(latin.script, 1);
    Script_Counts chinese = script_match_counts("日本\t語 ", 0);
    EXPECT_EQ(chinese.non_space, 3);
    EXPECT_EQ(chinese.script, 3);
    Script_Counts broken = script_match_counts("\xff\xef\xbf\xbd", 0);   // malformed byte, then a real U+FFFD
    EXPECT_EQ(broken.non_space, 2);
    EXPECT_EQ(broken.letters, 2);
    EXPECT_EQ(broken.script, 0);
}

TEST(OcrRouting, AcceptanceOfOneRecognizersOutput) {
    auto results = [](std::vector<std::pair<std::string, float>> readings) {
        std::vector<Recognition_Result> out;
        for (auto& [text, score] : readings) out.push_back({text, score});
        return out;
    };
    EXPECT_TRUE(accept_recognizer_output(results({{"Hello", 0.9f}, {"", 0}}), 0));
    EXPECT_FALSE(accept_recognizer_output(results({{"Hello", 0.7f}}), 0));           // mean below 0.78
    EXPECT_FALSE(accept_recognizer_output(results({{"Привет", 0.99f}}), 0));         // neither ASCII nor CJK
    EXPECT_TRUE(accept_recognizer_output(results({{"Привет", 0.99f}}), 2));
    EXPECT_FALSE(accept_recognizer_output(results({{"ab", 0.99f}}), 0));             // fewer than 3 letters
    EXPECT_FALSE(accept_recognizer_output(results({{"a!!!!!!", 0.99f}, {"bc", 0.99f}}), 0));   // letters < 55 %
    EXPECT_TRUE(accept_recognizer_output(results({{"今天天气", 0.8f}}), 0));
    EXPECT_FALSE(accept_recognizer_output(results({{"Hello", 0.99f}}), 1));          // no Latin-script letters
}

TEST(OcrRouting, ReadingQuality) {
    struct Case {
        const char* text;
        float score;
        int32_t model_id;
        double quality;
    } cases[] = {
        {"abcd", 0.5f, 0, 0.5 * 2.0},                     // sqrt(4 letters), no script code point
        {"日本語", 1.0f, 0, std::sqrt(3.0) * 1.075},       // 3 script code points: +7.5 %
        {"Привет мир", 0.5f, 2, 0.5 * 3.0 * 1.225},        // 9 letters, 9 Cyrillic: +22.5 %
        {"Приветствую всех", 1.0f, 2, std::sqrt(15.0) * 1.25},   // 15 Cyrillic: the bonus stops at +25 %
        {"!!! ...", 0.99f, 0, 0.0},                        // nothing letter-like
        {"", 0.9f, 1, 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(reading_quality({c.text, c.score}, c.model_id), c.quality, 1e-6) << c.text;
    }
}

// Each crop keeps the first recognizer's reading unless a later one reads it more than 8 % better.
TEST(OcrRouting, LaterRecognizersTakeOverOnlyWithAClearMargin) {
    std::vector<Recognition_Result> kept(4);
    std::vector<double> quality(4, 0.0);
    // The general model: Latin letters read fine, a Cyrillic line misread as Latin look-alikes, punctuation.
    std::vector<Recognition_Result> general = {
        {"Hello", 0.9f}, {"Bpem", 0.6f}, {"...", 0.95f}, {"Cafe", 0.8f}};
    merge_readings(general, 0, true, &kept, &quality);
    EXPECT_EQ(kept[2].text, "...");   // the baseline is kept even at quality 0
    EXPECT_EQ(quality[2], 0.0);

    // Cyrillic: quality of "Время" is 0.7 x sqrt(5) x 1.125 against 0.6 x 2 for "Bpem": it takes over. "Hellо"
    // would need more than 1.08 times the general reading; "---" has quality 0 and never beats 0; "Cafe" at
    // 7.9 % more is not enough.
    double general_cafe = quality[3];
    std::vector<Recognition_Result> cyrillic = {
        {"Hellо", 0.9f}, {"Время", 0.7f}, {"---", 0.99f}, {"Cafe", 0.8f * 1.079f}};
    merge_readings(cyrillic, 2, false, &kept, &quality);
    EXPECT_EQ(kept[0].text, "Hello");
    EXPECT_EQ(kept[1].text, "Время");
    EXPECT_NEAR(quality[1], 0.7 * std::sqrt(5.0) * 1.125, 1e-6);
    EXPECT_EQ(kept[2].text, "...");
    EXPECT_EQ(kept[3].text, "Cafe");
    EXPECT_EQ(quality[3], general_cafe);
    // The margin is measured against the kept reading, whichever recognizer made it: 8.1 % more takes over.
    std::vector<Recognition_Result> better = {{"", 0}, {"", 0}, {"", 0}, {"Cafe", 0.8f * 1.081f}};
    merge_readings(better, 1, false, &kept, &quality);
    EXPECT_NEAR(quality[3], general_cafe * 1.081, 1e-6);
    EXPECT_EQ(kept[1].text, "Время");   // an empty later reading (quality 0) never takes a crop over
}

TEST(OcrRouting, ItemsAreTheBoxesWithAReadingOfScoreAtLeast035) {
    std::vector<Text_Box> boxes = {box_at(0, 0), box_at(0, 20), box_at(0, 40), box_at(0, 60)};
    for (size_t i = 0; i < boxes.size(); i++) boxes[i].score = 0.5f + 0.1f * static_cast<float>(i);
    std::vector<Recognition_Result> kept = {{"low", 0.349f}, {"enough", 0.35f}, {"", 0.9f}, {"last", 1.0f}};
    std::vector<Ocr_Item> items = items_for_readings(boxes, kept);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].text, "enough");
    EXPECT_EQ(items[0].corners, boxes[1].corners);
    EXPECT_FLOAT_EQ(items[0].box_score, 0.6f);
    EXPECT_FLOAT_EQ(items[0].score, 0.35f);
    EXPECT_EQ(items[1].text, "last");
    EXPECT_EQ(items[1].corners, boxes[3].corners);
    EXPECT_TRUE(items_for_readings({}, kept).empty());
}

// ---- Dictionaries and session settings -----------------------------------------------------------------

TEST(OcrModels, YamlScalars) {
    EXPECT_EQ(unquote_yaml_scalar("''''"), "'");
    EXPECT_EQ(unquote_yaml_scalar(R"("\"")"), "\"");
    EXPECT_EQ(unquote_yaml_scalar(R"("a\\b\n")"), "a\\b\n");
    EXPECT_EQ(unquote_yaml_scalar(R"("a\")"), "a\\");
    EXPECT_EQ(unquote_yaml_scalar("  plain \r"), "plain");
    EXPECT_EQ(unquote_yaml_scalar("' '"), " ");
    EXPECT_EQ(unquote_yaml_scalar("'"), "'");
}

TEST(OcrModels, CharacterDictionaries) {
    Temp_Dir dir;
    std::vector<std::string> dictionary;
    write_file_bytes(dir.file("unix.yml"), "Global:\n  x: 1\ncharacter_dict:\n  - a\n  - ''''\n  - \n  - '日'\nnext: 1\n  - z\n");
    ASSERT_EQ(read_character_dict(dir.file("unix.yml"), &dictionary), "");
    EXPECT_EQ(dictionary, (std::vector<std::string>{"a", "'", "", "日", " "}));
    write_file_bytes(dir.file("windows.yml"), "character_dict: \r\n  - a\r\n  - ''''\r\n  - \r\n  - '日'\r\n");
    std::vector<std::string> windows;
    ASSERT_EQ(read_character_dict(dir.file("windows.yml"), &windows), "");
    EXPECT_EQ(windows, dictionary);
    write_file_bytes(dir.file("empty.yml"), "character_dict:\nother: 1\n");
    EXPECT_EQ(read_character_dict(dir.file("empty.yml"), &dictionary), "Recognition character dictionary is empty");
    EXPECT_EQ(read_character_dict(dir.file("absent.yml"), &dictionary), "Could not open recognition inference.yml");
}

TEST(OcrModels, ThreadCountFromTheEnvironment) {
    struct Case {
        const char* value;
        int32_t threads;
    } cases[] = {{"0", 1}, {"-3", 1}, {"100", 32}, {"8abc", 8}, {" +4", 4}, {"abc", 0}, {"4294967296", 0},
                 {"2147483648", 0}, {"2147483647", 32}, {"", 0}};
    for (const Case& c : cases) {
        setenv("QUENLITH_OCR_THREADS", c.value, 1);
        EXPECT_EQ(ocr_thread_count_from_environment(), c.threads) << c.value;
    }
    unsetenv("QUENLITH_OCR_THREADS");
    EXPECT_EQ(ocr_thread_count_from_environment(), 0);
}

// Without a setting the worker uses the physical cores it may run on, at most four: pinned to one CPU it
// runs one thread.
TEST(OcrModels, DefaultThreadCountFollowsTheCoresAllowed) {
    int32_t threads = ocr_default_thread_count();
    EXPECT_GE(threads, 1);
    EXPECT_LE(threads, 4);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) _exit(2);
        int first = 0;
        while (!CPU_ISSET(first, &allowed)) first++;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (sched_setaffinity(0, sizeof(one), &one) != 0) _exit(3);
        _exit(ocr_default_thread_count() == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
