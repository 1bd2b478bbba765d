// How far a recognized text is from the expected one, for the OCR tests and benchmarks.
#pragma once

#include <string>

// Levenshtein distance over code points divided by the expected text's length in code points (0 for an
// empty expected text). Pure.
double character_error_rate(const std::string& expected, const std::string& actual);

// The text without its spaces (U+0020), for comparisons that do not count word gaps.
std::string without_spaces(std::string text);
