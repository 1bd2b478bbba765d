// The main window's status line read back with the product OCR worker (its models beside the program), for the
// whole-program tests that check what the status line says. Without the worker in the build nothing is read.
#pragma once

#include <string>

#include "ocr/ocr_engine.h"

class Status_Reader {
public:
    Status_Reader();
    ~Status_Reader();
    Status_Reader(const Status_Reader&) = delete;
    Status_Reader& operator=(const Status_Reader&) = delete;
    // Starts the worker (it loads its models for seconds) before anything is timed.
    void start();
    bool available() const { return available_; }
    // The text of the status line in a window screenshot (the line's band at the bottom, right of the sidebar).
    std::string read(const Capture_Frame& window);
    // The text of a screenshot of the status line alone; "" when the worker is not available.
    std::string read_band(const Capture_Frame& band);

private:
    bool available_ = false;
    Native_Ocr_Worker worker_;
};

// Whether the OCR text holds `expected` allowing a few misread characters: the best window of the text of the
// expected length, spaces ignored.
bool reads_like(const std::string& text, const std::string& expected);
