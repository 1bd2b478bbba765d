// Unicode property tables that utf8proc does not provide, generated at build time from the Unicode data files
// (tools/lexicon_generator). Sorted, non-overlapping ranges; the fold table is sorted by `from`.
#pragma once

#include <cstddef>

struct Unicode_Range {
    char32_t first;
    char32_t last;  // inclusive
};

struct Unicode_Fold {
    char32_t from;
    char32_t to;
};

extern const Unicode_Range unicode_white_space[];
extern const size_t unicode_white_space_count;
extern const Unicode_Range unicode_other_lowercase[];
extern const size_t unicode_other_lowercase_count;
extern const Unicode_Range unicode_numeric_type_digit[];
extern const size_t unicode_numeric_type_digit_count;
extern const Unicode_Fold unicode_simple_case_folding[];  // statuses C and S of CaseFolding.txt
extern const size_t unicode_simple_case_folding_count;
