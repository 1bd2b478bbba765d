// A forgiving JSON5 reader for files the user may have edited by hand (settings.json).
//
// It accepts JSON and the JSON5 additions: comments, trailing commas, single-quoted strings, unquoted keys,
// hexadecimal numbers, leading or trailing decimal points, an explicit plus sign, Infinity and NaN, and
// escaped line breaks inside strings. Reading stops at the first error and keeps everything read before it:
// objects and arrays that were open at the error keep the members they had, so a truncated file still
// yields its leading fields. A duplicated key keeps the later value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

struct Json5_Result {
    nlohmann::json value;  // what was read; null when the text did not begin with a value
    bool complete = false; // the whole text was one valid JSON5 value
    size_t error_offset = 0;  // byte offset of the first error when not complete
    std::string error;        // short description of the first error when not complete
};

// Reads `text` as one JSON5 value. Never fails: see `complete`. Strings are returned as valid UTF-8
// (invalid bytes become U+FFFD). Any thread; the caller owns the result.
Json5_Result parse_json5(std::string_view text);
