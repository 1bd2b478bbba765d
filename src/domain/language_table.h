// The languages the program knows: 138 rows of {code, English name, search keywords}, in the order the language
// pickers list them (by English name), and the 26 of them that can be chosen as the translation target (and
// as the manual source language).
//
// Invariants: the rows are read-only data built from data/languages/languages.tsv; codes are the translation
// service's tags with their capital letters ("zh-Hans", "sr-Latn") and are unique; keywords are lower-case
// words separated by single spaces. A code in no row is not an error: callers show it as unknown.
// Every procedure here is pure and may be called from any thread; nothing allocates except where a
// std::string is returned (the caller owns it).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct Language_Row {
    const char* code;      // "zh-Hans"
    const char* name;      // English display name, "Chinese Simplified"
    const char* keywords;  // "chinese simplified mandarin china cn hans"
};

inline constexpr int64_t language_table_count = 138;
inline constexpr int64_t target_language_count = 26;

// All rows in table order.
std::span<const Language_Row> language_table();
// The row at `index`; nullptr when out of range.
const Language_Row* language_row(int64_t index);

// The codes that can be chosen as the translation target, in the order listed (not table order).
std::span<const char* const> target_language_codes();
// Whether the code is one of the target codes, compared byte for byte.
bool is_target_language_code(std::string_view code);

// The index of the row whose code is exactly `code` (byte for byte, case-sensitive); -1 when none.
int64_t language_table_exact_index(std::string_view code);

// The text reduced to its letters and digits, lower-cased (Unicode simple lower-casing): "zh-Hans" gives
// "zhhans", "Pt PT" gives "ptpt". A digit is 0-9, U+00B2, U+00B3, U+00B9, or above U+00FF a decimal digit.
// Invalid bytes are dropped.
std::string target_language_search_compact(std::string_view text);

// The first row whose compact code equals the compact form of `code` ("ZH_hans" finds "zh-Hans"); -1 when
// none, and for a code whose compact form is empty.
int64_t target_language_index(std::string_view code);

// "Name  (code)" with two spaces, using the row's own code; "Unknown target (code)" for a code in no row.
std::string target_language_label(std::string_view code);
