// Text detection: one run of the differentiable-binarisation detector on a scaled copy of the frame, its
// probability map turned into rotated rectangles, scored, enlarged, mapped back to frame pixels and sorted
// into reading order.
#include "ocr_worker/ocr_worker.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

static constexpr int detector_longest_side = 1280;
static constexpr float detector_threshold = 0.2f;
static constexpr size_t detector_max_contours = 3000;
static constexpr float detector_min_side = 3;
static constexpr float detector_min_score = 0.45f;
static constexpr float detector_unclip_ratio = 1.4f;
static constexpr float detector_min_unclipped_side = 5;
static constexpr float reading_line_tolerance = 10;

// The scale never exceeds 1, and each side is then rounded to a multiple of 32 by itself, so the
// proportions can shift a little. A 1920 by 1080 frame scales to 1280 by 720; 720 / 32 is 22.5,
// which rounds to the even 22, so the result is 1280 by 704.
cv::Size detector_input_size(int width, int height) {
    int longest = std::max(width, height);
    float scale = longest <= detector_longest_side ? 1.0f : static_cast<float>(detector_longest_side) / longest;
    // nearbyint rounds half to even in the default rounding mode.
    auto side = [&](int length) {
        int rounded = 32 * static_cast<int>(std::nearbyint(static_cast<float>(length) * scale / 32.0f));
        // A side of 16 or less after scaling would round to 0; it becomes 32 instead, so the input
        // is never empty.
        return rounded <= 32 ? 32 : rounded;
    };
    return cv::Size(side(width), side(height));
}

// Takes the last two dimensions as height and width and leaves the leading ones unchecked. The
// buffer must hold at least one whole map: {1, 1, 704, 1280} needs 901120 elements. The two
// results are written only on success, which an empty string reports.
std::string detector_map_size(std::span<const int64_t> shape, size_t element_count, int* map_height,
                              int* map_width) {
    if (shape.size() != 3 && shape.size() != 4) return "Unexpected detector output rank";
    int64_t width = shape[shape.size() - 1];
    int64_t height = shape[shape.size() - 2];
    // Limiting both sides to INT32_MAX first keeps their product below 2^62, so the multiplication
    // cannot wrap.
    if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX ||
        static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > element_count) {
        return "Invalid detector output shape";
    }
    *map_height = static_cast<int>(height);
    *map_width = static_cast<int>(width);
    return {};
}

// Returns the corners clockwise from the top left, with y pointing down. Sorting by x splits them
// into a left and a right pair, and y orders each pair. The diamond (0,5), (5,0), (5,10), (10,5)
// gives (5,0), (10,5), (5,10), (0,5). shorter_side and unclip_box rely on neighbouring corners
// being adjacent in this order.
std::array<cv::Point2f, 4> order_box_corners(std::array<cv::Point2f, 4> points) {
    std::sort(points.begin(), points.end(), [](const cv::Point2f& a, const cv::Point2f& b) {
        return a.x < b.x || (a.x == b.x && a.y < b.y);
    });
    cv::Point2f top_left, bottom_left, top_right, bottom_right;
    if (points[1].y > points[0].y) {
        top_left = points[0];
        bottom_left = points[1];
    } else {
        top_left = points[1];
        bottom_left = points[0];
    }
    if (points[3].y > points[2].y) {
        top_right = points[2];
        bottom_right = points[3];
    } else {
        top_right = points[3];
        bottom_right = points[2];
    }
    return {top_left, top_right, bottom_right, bottom_left};
}

// Averages the probabilities under the box itself, not its upright bounds, by filling the polygon
// into a mask.
float box_score(const cv::Mat& map, const std::array<cv::Point2f, 4>& corners) {
    std::vector<cv::Point> points(4);
    int min_x = INT32_MAX, min_y = INT32_MAX, max_x = INT32_MIN, max_y = INT32_MIN;
    for (size_t i = 0; i < 4; i++) {
        points[i] = cv::Point(static_cast<int>(std::nearbyint(corners[i].x)),
                              static_cast<int>(std::nearbyint(corners[i].y)));
        min_x = std::min(min_x, points[i].x);
        min_y = std::min(min_y, points[i].y);
        max_x = std::max(max_x, points[i].x);
        max_y = std::max(max_y, points[i].y);
    }
    // Both end pixels belong to the box, hence the + 1: x from 3 to 7 is 5 columns.
    cv::Rect bounds(min_x, min_y, max_x - min_x + 1, max_y - min_y + 1);
    cv::Rect rect = bounds & cv::Rect(0, 0, map.cols, map.rows);
    // A box wholly outside the map scores 0, which the caller's minimum score rejects.
    if (rect.empty()) return 0;
    cv::Mat mask = cv::Mat::zeros(rect.height, rect.width, CV_8UC1);
    // The mask starts at the clipped rectangle's corner, so the points move by the same offset to
    // stay aligned with map(rect).
    for (cv::Point& point : points) point -= rect.tl();
    std::vector<std::vector<cv::Point>> polygons{points};
    cv::fillPoly(mask, polygons, cv::Scalar(255), cv::LINE_8);
    return static_cast<float>(cv::mean(map(rect), mask)[0]);
}

static float point_distance(const cv::Point2f& a, const cv::Point2f& b) {
    float dx = a.x - b.x;
    float dy = a.y - b.y;
    return static_cast<float>(std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy));
}

static float shorter_side(const std::array<cv::Point2f, 4>& p) {
    return std::min(point_distance(p[2], p[1]), point_distance(p[1], p[0]));
}

// Moves every edge outwards by d, the area times ratio divided by the perimeter. For 100 by 20 at
// ratio 1.4, d is 2800 / 240, about 11.7, giving roughly 123.3 by 43.3. Angle and centre are kept.
std::array<cv::Point2f, 4> unclip_box(const std::array<cv::Point2f, 4>& p, float ratio) {
    // The floor of 1 keeps the divisions below from dividing by zero on a collapsed edge.
    float a = std::max(static_cast<float>(cv::norm(p[1] - p[0])), 1.0f);
    float b = std::max(static_cast<float>(cv::norm(p[3] - p[0])), 1.0f);
    float d = a * b * ratio / ((a + b) * 2.0f);
    cv::Point2f centre = (p[0] + p[1] + p[2] + p[3]) * 0.25f;
    cv::Point2f u = (p[1] - p[0]) / a * (a / 2.0f + d);
    cv::Point2f v = (p[3] - p[0]) / b * (b / 2.0f + d);
    return {centre - u - v, centre + u - v, centre + u + v, centre - u + v};
}

// ---- Reading order ---------------------------------------------------------------------------------------
// The rule "same line when the top edges differ by less than 10 px, then left to right, else top to bottom"
// is not transitive, so std::sort with it would be undefined behaviour. This sort accepts any answers of
// the rule and never leaves the list: insertion sort for small ranges, median-of-three quicksort with
// bounded scans, heap sort when the recursion gets too deep.

static bool box_before(const Text_Box& a, const Text_Box& b) {
    // Tops 0, 8 and 16 with x 30, 20 and 10 show the cycle: the second goes before the first and
    // the third before the second, yet the first goes before the third.
    float ay = a.corners[0].y;
    float by = b.corners[0].y;
    if (std::fabs(ay - by) < reading_line_tolerance) return a.corners[0].x < b.corners[0].x;
    return ay < by;
}

static void insertion_sort_boxes(std::vector<Text_Box>& boxes, size_t lo, size_t hi) {
    for (size_t i = lo + 1; i < hi; i++) {
        size_t j = i;
        while (j > lo && box_before(boxes[j], boxes[j - 1])) {
            std::swap(boxes[j], boxes[j - 1]);
            j--;
        }
    }
}

// Indices are relative to lo, so the heap can sit anywhere in the list. A parent is never before
// its child in reading order, which puts the last box at the root. root grows with every swap, so
// the loop ends whatever the rule answers.
static void sift_down_boxes(std::vector<Text_Box>& boxes, size_t lo, size_t root, size_t count) {
    for (;;) {
        size_t child = 2 * root + 1;
        if (child >= count) return;
        if (child + 1 < count && box_before(boxes[lo + child], boxes[lo + child + 1])) child++;
        if (!box_before(boxes[lo + root], boxes[lo + child])) return;
        std::swap(boxes[lo + root], boxes[lo + child]);
        root = child;
    }
}

static void heap_sort_boxes(std::vector<Text_Box>& boxes, size_t lo, size_t hi) {
    size_t count = hi - lo;
    for (size_t i = count / 2; i-- > 0;) sift_down_boxes(boxes, lo, i, count);
    // Moves the root, the last box in reading order, behind the shrinking heap, then repairs the
    // heap without it.
    for (size_t end = count; end-- > 1;) {
        std::swap(boxes[lo], boxes[lo + end]);
        sift_down_boxes(boxes, lo, 0, end);
    }
}

// Sorts the half-open range from lo to hi. Each split uses up one unit of depth; at 0 the heap
// sort finishes the range, which bounds the work when splits are lopsided.
static void quick_sort_boxes(std::vector<Text_Box>& boxes, size_t lo, size_t hi, int depth) {
    while (hi - lo > 32) {
        if (depth == 0) {
            heap_sort_boxes(boxes, lo, hi);
            return;
        }
        depth--;
        size_t mid = lo + (hi - lo) / 2;
        size_t last = hi - 1;
        if (box_before(boxes[mid], boxes[lo])) std::swap(boxes[mid], boxes[lo]);
        if (box_before(boxes[last], boxes[mid])) std::swap(boxes[last], boxes[mid]);
        if (box_before(boxes[mid], boxes[lo])) std::swap(boxes[mid], boxes[lo]);
        // The pivot has to be a copy, because the swaps below can move the box at mid.
        Text_Box pivot = boxes[mid];
        // Hoare partition; both scans are bounded by the range so an inconsistent rule cannot run past it.
        size_t i = lo;
        size_t j = last;
        for (;;) {
            while (i < last && box_before(boxes[i], pivot)) i++;
            while (j > lo && box_before(pivot, boxes[j])) j--;
            if (i >= j) break;
            std::swap(boxes[i], boxes[j]);
            i++;
            j--;
        }
        // Boxes up to j form the first part. The clamp leaves at least one box on either side, so
        // the range shrinks on every pass even if the rule contradicts itself.
        size_t split = std::clamp(j + 1, lo + 1, hi - 1);
        // Recursing into the smaller part and looping on the larger keeps the call stack shallow.
        if (split - lo < hi - split) {
            quick_sort_boxes(boxes, lo, split, depth);
            lo = split;
        } else {
            quick_sort_boxes(boxes, split, hi, depth);
            hi = split;
        }
    }
    insertion_sort_boxes(boxes, lo, hi);
}

void sort_boxes_reading_order(std::vector<Text_Box>& boxes) {
    if (boxes.size() < 2) return;
    // For 1000 boxes log2 is about 9.97, cut to 9, which allows 18 splits in a row.
    int depth = 2 * static_cast<int>(std::log2(static_cast<double>(boxes.size())));
    quick_sort_boxes(boxes, 0, boxes.size(), depth);
}

// ---- Detection -------------------------------------------------------------------------------------------

std::vector<Text_Box> boxes_from_probability_map(const cv::Mat& map, int frame_width, int frame_height) {
    // Pixels above the threshold become 255 and the rest 0, the binary image findContours needs.
    cv::Mat bitmap = map > detector_threshold;
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(bitmap, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);

    std::vector<Text_Box> boxes;
    // The cap follows the order findContours returns, not the score; contours past it are dropped
    // unseen.
    size_t examined = std::min(contours.size(), detector_max_contours);
    for (size_t c = 0; c < examined; c++) {
        const std::vector<cv::Point>& contour = contours[c];
        if (contour.size() < 4) continue;
        cv::RotatedRect rect = cv::minAreaRect(contour);
        std::array<cv::Point2f, 4> corners;
        rect.points(corners.data());
        corners = order_box_corners(corners);
        if (shorter_side(corners) < detector_min_side) continue;
        // Scored before enlarging, since the added margin would bring in low background values and
        // pull the mean down.
        float score = box_score(map, corners);
        if (score < detector_min_score) continue;
        corners = unclip_box(corners, detector_unclip_ratio);
        if (shorter_side(corners) < detector_min_unclipped_side) continue;
        Text_Box box;
        box.score = score;
        for (size_t k = 0; k < 4; k++) {
            // std::round rounds halves away from zero; clamping keeps a -0 as it is.
            float x = std::round(corners[k].x * static_cast<float>(frame_width) / static_cast<float>(map.cols));
            // Width and height have separate factors because the detector input rounds each side
            // separately. With a 1280 by 704 map of a 1920 by 1080 frame, x 100 becomes 150 and y
            // 352 becomes 540.
            float y = std::round(corners[k].y * static_cast<float>(frame_height) / static_cast<float>(map.rows));
            // Enlarging can push corners past the frame. The upper limit is inclusive, so x may
            // equal frame_width, one past the last pixel column.
            box.corners[k].x = std::clamp(x, 0.0f, static_cast<float>(frame_width));
            box.corners[k].y = std::clamp(y, 0.0f, static_cast<float>(frame_height));
        }
        boxes.push_back(box);
    }
    sort_boxes_reading_order(boxes);
    return boxes;
}

std::string detect_text_boxes(const Recognition_Engine& engine, const cv::Mat& bgr, std::vector<Text_Box>* boxes) {
    // Cleared first, so a failed run leaves no boxes of an earlier frame behind.
    boxes->clear();
    cv::Size size = detector_input_size(bgr.cols, bgr.rows);
    // Reused between frames on this thread: the scaled frame and the model input (megabytes each).
    thread_local cv::Mat resized;
    thread_local std::vector<float> input;
    cv::resize(bgr, resized, size, 0, 0, cv::INTER_LINEAR);

    static const float means[3] = {0.485f, 0.456f, 0.406f};
    static const float deviations[3] = {0.229f, 0.224f, 0.225f};
    input.resize(static_cast<size_t>(size.width) * static_cast<size_t>(size.height) * 3);
    normalize_image_into(resized, means, deviations, input.data(), static_cast<size_t>(size.width));
    // Height comes before width here, the reverse of cv::Size.
    const int64_t shape[4] = {1, 3, size.height, size.width};
    Model_Output output;
    std::string error = run_model_session(engine.detector, input.data(), shape, &output);
    if (!error.empty()) return error;
    int map_height = 0;
    int map_width = 0;
    error = detector_map_size(output.shape, output.element_count, &map_height, &map_width);
    if (error.empty()) {
        // A view on the model output: the map is used in place.
        cv::Mat map(map_height, map_width, CV_32FC1, const_cast<float*>(output.data));
        *boxes = boxes_from_probability_map(map, bgr.cols, bgr.rows);
    }
    // The map borrows the output's memory, so this has to wait until the boxes, which hold their
    // own values, are built. A rejected shape also passes through here.
    free_model_output(&output);
    return error;
}
