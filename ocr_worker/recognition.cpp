// Crops and text recognition: each detected box is warped upright out of the frame, scaled to the model's
// 48 rows, batched by width (at most 8 crops per run) and decoded with greedy CTC.
#include "ocr_worker/ocr_worker.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <opencv2/imgproc.hpp>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

static constexpr int recognizer_height = 48;
static constexpr float recognizer_min_ratio = 6.6666665f;
static constexpr int recognizer_max_width = 3200;
static constexpr size_t recognizer_batch = 8;
static constexpr float crop_turn_ratio = 1.5f;
static constexpr double crop_margin_ratio = 0.2;       // of the line height, above and below
static constexpr double crop_end_margin_factor = 1.5;   // times that margin, before and after the line
static constexpr int32_t rtl_model_id = 4;

static double corner_distance(const cv::Point2f& a, const cv::Point2f& b) {
    double dx = static_cast<double>(a.x) - b.x;
    double dy = static_cast<double>(a.y) - b.y;
    return std::sqrt(dx * dx + dy * dy);
}

cv::Mat crop_text_box(const cv::Mat& bgr, const Text_Box& box) {
    std::array<cv::Point2f, 4> p = order_box_corners(box.corners);
    double width = std::floor(std::max(corner_distance(p[1], p[0]), corner_distance(p[2], p[3])));
    double height = std::floor(std::max(corner_distance(p[2], p[1]), corner_distance(p[3], p[0])));
    // The detected shape decides turning, so that the margin below cannot change it.
    bool turn = height / std::max(width, 1.0) >= crop_turn_ratio;
    double short_side = std::min(width, height);
    if (short_side >= 1) {
        // Tight boxes cut into the white space the recognizer needs to see word gaps, and the detector's box
        // ends inside a final small mark (a full stop, the ideographic "。" in the left half of its cell): add a
        // fifth of the line height above and below and half as much again at the ends. A margin that reads as a
        // space at either end is trimmed off the reading (trim_reading_spaces).
        float margin = static_cast<float>(std::max(2.0, std::round(short_side * crop_margin_ratio)));
        cv::Point2f along = (p[1] - p[0]) + (p[2] - p[3]);
        cv::Point2f across = (p[3] - p[0]) + (p[2] - p[1]);
        float end_margin = static_cast<float>(crop_end_margin_factor) * margin;
        along *= end_margin / static_cast<float>(std::max(cv::norm(along), 1e-6));
        across *= margin / static_cast<float>(std::max(cv::norm(across), 1e-6));
        p[0] -= along + across;
        p[1] += along - across;
        p[2] += along + across;
        p[3] += across - along;
        for (cv::Point2f& corner : p) {
            corner.x = std::clamp(corner.x, 0.0f, static_cast<float>(bgr.cols));
            corner.y = std::clamp(corner.y, 0.0f, static_cast<float>(bgr.rows));
        }
        width = std::floor(std::max(corner_distance(p[1], p[0]), corner_distance(p[2], p[3])));
        height = std::floor(std::max(corner_distance(p[2], p[1]), corner_distance(p[3], p[0])));
    }
    int w = std::max(1, static_cast<int>(std::min(width, 1e6)));
    int h = std::max(1, static_cast<int>(std::min(height, 1e6)));
    cv::Point2f target[4] = {{0, 0}, {static_cast<float>(w), 0}, {static_cast<float>(w), static_cast<float>(h)},
                             {0, static_cast<float>(h)}};
    cv::Mat transform = cv::getPerspectiveTransform(p.data(), target, cv::DECOMP_LU);
    cv::Mat crop;
    cv::warpPerspective(bgr, crop, transform, cv::Size(w, h), cv::INTER_CUBIC, cv::BORDER_REPLICATE);
    if (turn) {
        cv::Mat turned;
        cv::rotate(crop, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
        return turned;
    }
    return crop;
}

void recognition_widths(int width, int height, int* padded_width, int* resized_width) {
    float ratio = static_cast<float>(width) / static_cast<float>(std::max(height, 1));
    float padded = std::min(static_cast<float>(recognizer_height) * std::max(ratio, recognizer_min_ratio),
                            static_cast<float>(recognizer_max_width));
    *padded_width = std::clamp(static_cast<int>(padded), 1, recognizer_max_width);
    float resized = std::min(std::ceil(static_cast<float>(recognizer_height) * ratio),
                             static_cast<float>(recognizer_max_width));
    *resized_width = std::max(1, std::min(static_cast<int>(resized), *padded_width));
}

void normalize_image_into(const cv::Mat& image, const float mean[3], const float deviation[3], float* values,
                          size_t row_stride) {
    // (byte / 255 - mean) / deviation = byte * scale + shift: one converting pass per plane, written straight
    // into the caller's planar buffer (rows `row_stride` floats apart; padding columns are left alone).
    size_t plane = static_cast<size_t>(image.rows) * row_stride;
    cv::Mat channel;
    for (int c = 0; c < 3; c++) {
        cv::extractChannel(image, channel, c);
        cv::Mat out(image.rows, image.cols, CV_32FC1, values + static_cast<size_t>(c) * plane,
                    row_stride * sizeof(float));
        double scale = 1.0 / (255.0 * static_cast<double>(deviation[c]));
        double shift = -static_cast<double>(mean[c]) / static_cast<double>(deviation[c]);
        channel.convertTo(out, CV_32F, scale, shift);
    }
}

std::vector<float> normalize_crop(const cv::Mat& image, const float mean[3], const float deviation[3]) {
    std::vector<float> values(static_cast<size_t>(image.rows) * static_cast<size_t>(image.cols) * 3);
    normalize_image_into(image, mean, deviation, values.data(), static_cast<size_t>(image.cols));
    return values;
}

int64_t first_largest_index(const float* values, int64_t count) {
    if (count <= 0) return 0;
    int64_t c = 1;
#if defined(__SSE2__)
    // The largest value first, four lanes at a time, then the first place that holds it: the same answer as the
    // plain scan below (a value is taken only when strictly greater, so the first of equal ones wins, and NaN
    // is never taken). A recognizer row has thousands of classes and every time step of every crop is one row.
    if (count >= 16 && values[0] == values[0]) {
        __m128 largest = _mm_set1_ps(values[0]);
        int64_t vector_end = count & ~int64_t{3};
        for (int64_t i = 0; i < vector_end; i += 4) {
            largest = _mm_max_ps(_mm_loadu_ps(values + i), largest);   // a NaN lane keeps `largest`
        }
        float lanes[4];
        _mm_storeu_ps(lanes, largest);
        float top = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
        for (int64_t i = vector_end; i < count; i++) top = values[i] > top ? values[i] : top;
        __m128 wanted = _mm_set1_ps(top);
        for (int64_t i = 0; i < vector_end; i += 4) {
            int mask = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(values + i), wanted));
            if (mask) return i + __builtin_ctz(static_cast<unsigned>(mask));
        }
        c = vector_end;
        for (; c < count; c++) {
            if (values[c] == top) return c;
        }
        return 0;   // not reached: `top` is one of the values
    }
#endif
    int64_t best = 0;
    for (; c < count; c++) {
        if (values[c] > values[best]) best = c;
    }
    return best;
}

Recognition_Result ctc_greedy_decode(const float* probabilities, int64_t steps, int64_t classes,
                                     const std::vector<std::string>& dictionary) {
    Recognition_Result result;
    int64_t previous = -1;
    float sum = 0;
    int32_t kept = 0;
    for (int64_t t = 0; t < steps; t++) {
        const float* row = probabilities + t * classes;
        int64_t best = first_largest_index(row, classes);
        if (best != 0 && best != previous && static_cast<uint64_t>(best - 1) < dictionary.size()) {
            result.characters.push_back(
                {static_cast<uint32_t>(result.text.size()), static_cast<int32_t>(t), row[best]});
            result.text += dictionary[static_cast<size_t>(best - 1)];
            sum += row[best];
            kept++;
        }
        previous = best;
    }
    result.score = kept > 0 ? sum / static_cast<float>(kept) : 0.0f;
    return result;
}

void trim_reading_spaces(Recognition_Result* reading) {
    std::string& text = reading->text;
    size_t start = text.find_first_not_of(' ');
    if (start == std::string::npos) start = text.size();
    size_t end = text.find_last_not_of(' ');
    end = end == std::string::npos ? start : end + 1;
    if (start == 0 && end == text.size()) return;
    std::vector<Decoded_Character> kept;
    float sum = 0;
    for (const Decoded_Character& character : reading->characters) {
        if (character.offset < start || character.offset >= end) continue;
        kept.push_back({static_cast<uint32_t>(character.offset - start), character.step, character.probability});
        sum += character.probability;
    }
    text = text.substr(start, end - start);
    if (!reading->characters.empty()) {
        reading->characters = std::move(kept);
        reading->score = reading->characters.empty() ? 0.0f : sum / static_cast<float>(reading->characters.size());
    }
}

static bool is_rtl_run_byte(unsigned char c) {
    return c == ' ' || c == '%' || c == '*' || c == '+' || c == '-' || c == '.' || c == '/' || c == ':' ||
           (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Length of the token that starts at `at` when it is not part of an ASCII run: one code point, a lone
// invalid byte, or the bytes of a truncated sequence read so far.
static size_t utf8_token_length(std::string_view text, size_t at) {
    unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t expected = 1;
    if ((lead & 0xE0) == 0xC0) expected = 2;
    else if ((lead & 0xF0) == 0xE0) expected = 3;
    else if ((lead & 0xF8) == 0xF0) expected = 4;
    size_t length = 1;
    while (length < expected && at + length < text.size() &&
           (static_cast<unsigned char>(text[at + length]) & 0xC0) == 0x80) {
        length++;
    }
    return length;
}

std::string reorder_rtl_text(std::string_view text) {
    std::vector<std::string_view> tokens;
    size_t at = 0;
    while (at < text.size()) {
        size_t length = 0;
        if (is_rtl_run_byte(static_cast<unsigned char>(text[at]))) {
            while (at + length < text.size() && is_rtl_run_byte(static_cast<unsigned char>(text[at + length]))) length++;
        } else {
            length = utf8_token_length(text, at);
        }
        tokens.push_back(text.substr(at, length));
        at += length;
    }
    std::string out;
    out.reserve(text.size());
    for (size_t i = tokens.size(); i-- > 0;) out.append(tokens[i]);
    return out;
}

std::string check_recognizer_output(std::span<const int64_t> shape, size_t element_count, size_t batch) {
    // Rank 3, one row of time steps per crop of the batch, at least one class, and no more values claimed than
    // the output holds (the decoder walks batch x steps x classes floats).
    if (shape.size() != 3 || shape[0] != static_cast<int64_t>(batch) || shape[1] < 0 || shape[2] < 1) {
        return "Unexpected recognizer output shape";
    }
    // batch x steps x classes <= element_count, without overflow for any dimensions the runtime reports.
    unsigned __int128 rows = static_cast<unsigned __int128>(batch) * static_cast<uint64_t>(shape[1]);
    if (rows > 0 && static_cast<uint64_t>(shape[2]) > element_count / rows) {
        return "Unexpected recognizer output shape";
    }
    return {};
}

namespace {
struct Crop_Record {
    uint64_t crop_index = 0;
    int32_t padded_width = 0;
    int32_t resized_width = 0;
};
}  // namespace

// A batch ends early when its next crop would make the batch so much wider that padding costs more than
// another model run: the recognizer's work grows with the batch width times the crops in it.
static constexpr double batch_widening_limit = 1.5;

std::string recognize_crops(const Recognition_Engine& engine, const std::vector<cv::Mat>& crops,
                            const Recognizer_Entry& recognizer, std::vector<Recognition_Result>* results) {
    (void)engine;
    results->assign(crops.size(), Recognition_Result{});
    static const float half[3] = {0.5f, 0.5f, 0.5f};
    std::vector<Crop_Record> records(crops.size());
    for (size_t i = 0; i < crops.size(); i++) {
        int padded = 0;
        int resized_width = 0;
        recognition_widths(crops[i].cols, crops[i].rows, &padded, &resized_width);
        records[i] = Crop_Record{i, padded, resized_width};
    }
    std::sort(records.begin(), records.end(),
              [](const Crop_Record& a, const Crop_Record& b) { return a.padded_width < b.padded_width; });

    // Reused between calls on this thread: the batch planes and the resized crop.
    thread_local std::vector<float> batch;
    thread_local cv::Mat resized;
    const size_t rows = 3 * recognizer_height;
    size_t first = 0;
    while (first < records.size()) {
        size_t count = 1;
        while (count < recognizer_batch && first + count < records.size() &&
               records[first + count].padded_width <=
                   batch_widening_limit * static_cast<double>(records[first].padded_width)) {
            count++;
        }
        int32_t width = records[first + count - 1].padded_width;   // sorted: the last is the widest
        // Each crop's rows are its resized pixels, then zeros out to the batch width: only the zeros are written
        // apart from the pixels (the buffer is reused, so nothing else may be assumed about it).
        batch.resize(count * rows * static_cast<size_t>(width));
        for (size_t k = 0; k < count; k++) {
            const Crop_Record& record = records[first + k];
            cv::resize(crops[record.crop_index], resized, cv::Size(record.resized_width, recognizer_height), 0, 0,
                       cv::INTER_LINEAR);
            float* values = batch.data() + k * rows * static_cast<size_t>(width);
            normalize_image_into(resized, half, half, values, static_cast<size_t>(width));
            for (size_t row = 0; row < rows; row++) {
                float* row_values = values + row * static_cast<size_t>(width);
                std::fill(row_values + record.resized_width, row_values + width, 0.0f);
            }
        }
        const int64_t shape[4] = {static_cast<int64_t>(count), 3, recognizer_height, width};
        Model_Output output;
        std::string error = run_model_session(recognizer.session, batch.data(), shape, &output);
        if (!error.empty()) {
            results->assign(crops.size(), Recognition_Result{});   // earlier batches' readings are dropped too
            return error;
        }
        error = check_recognizer_output(output.shape, output.element_count, count);
        if (!error.empty()) {
            free_model_output(&output);
            results->assign(crops.size(), Recognition_Result{});
            return error;
        }
        int64_t steps = output.shape[1];
        int64_t classes = output.shape[2];
        for (size_t k = 0; k < count; k++) {
            Recognition_Result result =
                ctc_greedy_decode(output.data + static_cast<int64_t>(k) * steps * classes, steps, classes,
                                  recognizer.dictionary);
            const Crop_Record& record = records[first + k];
            if (steps > 0) {
                result.crop_columns_per_step = static_cast<float>(width) / static_cast<float>(steps) *
                                               static_cast<float>(crops[record.crop_index].cols) /
                                               static_cast<float>(record.resized_width);
            }
            trim_reading_spaces(&result);
            if (recognizer.model_id == rtl_model_id) {
                result.text = reorder_rtl_text(result.text);
                result.characters.clear();   // offsets of the visual order
            }
            (*results)[records[first + k].crop_index] = std::move(result);
        }
        free_model_output(&output);
        first += count;
    }
    return {};
}
