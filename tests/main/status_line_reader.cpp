/*
 * Crops the bottom strip of a window screenshot, enlarges it for the OCR worker beside the
 * program, and compares recognised text loosely with an expected string. The constructor only
 * checks that worker and models are there and fills in the paths; start() launches the process
 * ahead of time. Both ways of reading end in read_band(). One flag gates them: while it is false,
 * reads return an empty string.
 */
#include "status_line_reader.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "text_distance.h"

Status_Reader::Status_Reader() {
    std::filesystem::path folder = std::filesystem::path(QUENLITH_PROGRAM_PATH).parent_path();
    available_ = std::filesystem::is_regular_file(folder / "quenlith-ocr-worker") &&
                 std::filesystem::is_directory(folder / "models");
    worker_.executable_path = (folder / "quenlith-ocr-worker").string();
    worker_.arguments = {(folder / "models").string()};
}

Status_Reader::~Status_Reader() { native_ocr_worker_destroy(&worker_); }

void Status_Reader::start() {
    if (available_) available_ = native_ocr_worker_prepare(&worker_).ok();
}

std::string Status_Reader::read(const Capture_Frame& window) {
    if (!available_ || window.height < 42) return "";
    Capture_Frame band;
    // In a 1280 x 900 window the band is 1080 x 42 pixels at (200, 858).
    int x0 = 200, y0 = window.height - 42;
    band.width = window.width - x0;
    band.height = 42;
    band.stride = band.width * 4;
    band.pixels.resize(size_t(band.stride) * band.height);
    for (int y = 0; y < band.height; y++)
        std::copy_n(window.pixels.data() + size_t(y0 + y) * window.stride + size_t(x0) * 4, band.stride,
                    band.pixels.data() + size_t(y) * band.stride);
    return read_band(band);
}

std::string Status_Reader::read_band(const Capture_Frame& band) {
    if (!available_ || band.width <= 0 || band.height <= 0) return "";
    // Twice the size: the line's small type is read more reliably.
    cv::Mat small(band.height, band.width, CV_8UC4, const_cast<uint8_t*>(band.pixels.data()), size_t(band.stride));
    cv::Mat large;
    cv::resize(small, large, cv::Size(), 2, 2, cv::INTER_CUBIC);
    Capture_Frame scaled;
    scaled.width = large.cols;
    scaled.height = large.rows;
    scaled.stride = large.cols * 4;
    // The worker takes only tightly packed frames; cv::resize allocates its result without row
    // gaps, so one copy is enough.
    scaled.pixels.assign(large.data, large.data + size_t(scaled.stride) * scaled.height);
    std::vector<std::string> languages{"en"};
    Document document;
    if (!native_ocr_worker_recognize(&worker_, scaled, languages, 1, document).ok()) return "";
    return document.text;
}

bool reads_like(const std::string& text, const std::string& expected) {
    std::string a = without_spaces(text), b = without_spaces(expected);
    if (a.size() < b.size() / 2) return false;
    double best = 1;
    for (size_t at = 0; at + 1 <= a.size(); at++) {
        // A window never starts on a UTF-8 continuation byte, which would split a character.
        if (at > 0 && (uint8_t(a[at]) & 0xC0) == 0x80) continue;
        best = std::min(best, character_error_rate(b, a.substr(at, std::min(a.size() - at, b.size()))));
        // This window already reaches the end of the text; later ones would only be shorter.
        if (at + b.size() >= a.size()) break;
    }
    return best <= 0.15;
}
