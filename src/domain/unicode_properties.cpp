/*
 * Classifies single code points, maps them to lower or folded case, and trims white space from
 * UTF-8 text. General categories come from utf8proc, while further properties are found by binary
 * search in the project's own tables. Several tests settle ASCII with plain comparisons before any
 * lookup. The functions keep no state between calls.
 */
#include "domain/unicode_properties.h"

#include "domain/base/utf8.h"

#include <utf8proc.h>

#include "domain/unicode_tables.h"

// Finds the first range that ends at or after cp, then checks that it also starts there or
// earlier. This needs sorted ranges that do not overlap. With 10 to 12 and 20 to 25, the value 15
// lands on the second range and fails. An empty table gives false.
static bool in_ranges(const Unicode_Range* ranges, size_t count, char32_t cp) {
    size_t low = 0, high = count;
    while (low < high) {
        size_t mid = low + (high - low) / 2;
        if (ranges[mid].last < cp) low = mid + 1;
        else high = mid;
    }
    return low < count && ranges[low].first <= cp;
}

static utf8proc_category_t category(char32_t cp) {
    // Values beyond Unicode count as unassigned, which also keeps the cast to a signed integer in
    // range.
    if (cp > 0x10FFFF) return UTF8PROC_CATEGORY_CN;
    return utf8proc_category(utf8proc_int32_t(cp));
}

bool rune_is_letter(char32_t cp) {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');   // the only ASCII letters
    switch (category(cp)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
        return true;
    default:
        return false;
    }
}

bool rune_is_digit(char32_t cp) {
    if (cp >= '0' && cp <= '9') return true;
    if (cp < 0x80) return false;
    // The table adds digits that lie outside the decimal number category.
    return category(cp) == UTF8PROC_CATEGORY_ND ||
           in_ranges(unicode_numeric_type_digit, unicode_numeric_type_digit_count, cp);
}

bool rune_is_mark(char32_t cp) {
    // The combining marks begin at U+0300, so lower values need no lookup.
    if (cp < 0x300) return false;
    utf8proc_category_t c = category(cp);
    return c == UTF8PROC_CATEGORY_MN || c == UTF8PROC_CATEGORY_MC || c == UTF8PROC_CATEGORY_ME;
}

bool rune_is_punctuation(char32_t cp) {
    switch (category(cp)) {
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
        return true;
    default:
        return false;
    }
}

bool rune_is_lowercase(char32_t cp) {
    if (cp < 0x80) return cp >= 'a' && cp <= 'z';
    return category(cp) == UTF8PROC_CATEGORY_LL ||
           in_ranges(unicode_other_lowercase, unicode_other_lowercase_count, cp);
}

bool rune_is_white_space(char32_t cp) {
    // 0x09 to 0x0D runs from tab to carriage return, with line feed, vertical tab and form feed
    // between.
    if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
    return in_ranges(unicode_white_space, unicode_white_space_count, cp);
}

char32_t rune_simple_lower(char32_t cp) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    if (cp > 0x10FFFF) return cp;
    return char32_t(utf8proc_tolower(utf8proc_int32_t(cp)));
}

// Maps one code point to one code point, so the length in code points does not change. The table
// must be sorted by from; a value without an entry folds to itself.
char32_t rune_simple_fold(char32_t cp) {
    size_t low = 0, high = unicode_simple_case_folding_count;
    while (low < high) {
        size_t mid = low + (high - low) / 2;
        if (unicode_simple_case_folding[mid].from < cp) low = mid + 1;
        else high = mid;
    }
    if (low < unicode_simple_case_folding_count && unicode_simple_case_folding[low].from == cp)
        return unicode_simple_case_folding[low].to;
    return cp;
}

// Returns a view into the given text, so it must not outlive that buffer.
std::string_view trim_unicode_white_space(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
        char32_t cp;
        size_t length = utf8_decode(text, start, &cp);
        if (!rune_is_white_space(cp)) break;
        start += length;
    }
    size_t end = text.size();
    // Stopping at start matters for text that is white space throughout: the first loop has
    // already reached the end, and the result is an empty view.
    while (end > start) {
        size_t previous = utf8_previous(text, end);
        char32_t cp;
        utf8_decode(text, previous, &cp);
        if (!rune_is_white_space(cp)) break;
        end = previous;
    }
    return text.substr(start, end - start);
}
