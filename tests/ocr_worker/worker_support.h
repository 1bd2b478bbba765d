// Helpers of the OCR worker tests: running the built worker as a child process on prepared input, and
// frames of rendered text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

struct Worker_Run {
    int exit_code = -1;         // -1 when the process did not exit normally
    std::string standard_output;
    std::string standard_error;
};

// Runs the worker with `arguments` (after the program name), `input` as its whole standard input and the
// environment changes given (an empty value unsets the variable). QUENLITH_OCR_THREADS defaults to 2.
// With `output_closed`, standard output is a pipe whose reading end is already closed (a client gone away).
Worker_Run run_worker(const std::vector<std::string>& arguments, const std::string& input,
                      const std::vector<std::pair<std::string, std::string>>& environment = {},
                      bool output_closed = false);

// The header line the desktop program writes, followed by the frame's bytes.
std::string worker_request(uint64_t id, const cv::Mat& bgra, const std::vector<std::string>& languages);
std::string worker_request_header(uint64_t id, int width, int height, uint64_t byte_length,
                                  const std::vector<std::string>& languages);

// One line of black text on a white BGR image: rendered with SDL3_ttf from `font_path` at `point_size`,
// its top-left corner at `origin` (from the CJK collection, the face `cjk_face` names). Returns false (and
// adds a test failure) when rendering fails.
struct Text_Line {
    std::string text;
    std::string font_path;
    float point_size = 28;
    cv::Point origin;
    std::string cjk_face = " SC";   // the face of the CJK collection by its family name's suffix: SC, JP, KR
};
bool draw_text_lines(cv::Mat& bgr, const std::vector<Text_Line>& lines, std::vector<cv::Rect>* ink_boxes);
// The line code point by code point, each advanced by the font's own advance plus `letter_spacing` em (as CSS
// letter-spacing: after every character, spaces included). `centres` gets the middle column of each character
// that is not a space, in text order. Returns false (and adds a test failure) when rendering fails.
bool draw_letter_spaced_line(cv::Mat& bgr, const Text_Line& line, float letter_spacing, std::vector<float>* centres);
cv::Mat to_bgra(const cv::Mat& bgr);

std::string latin_font_path();
std::string latin_serif_font_path();
std::string chinese_font_path();   // a CJK collection; the simplified-Chinese face is picked when drawing
std::string models_dir();
std::string lines_of(const std::string& text, size_t index);   // line `index` (0-based) without its line feed
