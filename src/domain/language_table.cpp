// The language table: rows generated from data/languages/languages.tsv (see src/domain/CMakeLists.txt), the
// target list, and the plain lookups over them.
#include "domain/language_table.h"

#include <utf8proc.h>

#include <array>

#include "domain/base/utf8.h"
#include "domain/unicode_properties.h"

namespace {

// Holds the language rows and the target codes as constant arrays and answers lookups by linear
// scan. Exact lookups compare bytes, while tolerant ones reduce both the query and each row's code
// to the same compact form before comparing. Labels build on the tolerant lookup.
constexpr Language_Row language_rows[] = {
#include "language_rows.inc"
};
// The lookups loop up to language_table_count, so a different number of rows would send them past
// the array or hide rows.
static_assert(std::size(language_rows) == language_table_count, "data/languages/languages.tsv must hold 138 rows");

// The entries must number target_language_count: a surplus does not compile, and a shortfall
// leaves null pointers that is_target_language_code would read.
constexpr std::array<const char*, target_language_count> target_codes = {
    "bg", "zh-Hans", "cs", "da", "nl", "en", "fi", "fr", "de", "el", "hu", "id", "it",
    "ja", "ko",      "nb", "pl", "pt", "ro", "ru", "sk", "es", "sv", "tr", "uk", "vi",
};

bool rune_counts_in_compact(char32_t cp) {
    if (rune_is_letter(cp)) return true;
    // The superscripts ², ³ and ¹ are listed by hand because Unicode does not class them as
    // decimal digits.
    if (cp <= 0xFF) return (cp >= U'0' && cp <= U'9') || cp == 0xB2 || cp == 0xB3 || cp == 0xB9;
    return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_ND;
}

}  // namespace

std::span<const Language_Row> language_table() { return language_rows; }

const Language_Row* language_row(int64_t index) {
    if (index < 0 || index >= language_table_count) return nullptr;
    return &language_rows[index];
}

std::span<const char* const> target_language_codes() { return target_codes; }

bool is_target_language_code(std::string_view code) {
    for (const char* target : target_codes) {
        if (code == target) return true;
    }
    return false;
}

int64_t language_table_exact_index(std::string_view code) {
    for (int64_t i = 0; i < language_table_count; ++i) {
        if (code == language_rows[i].code) return i;
    }
    return -1;
}

// An undecodable byte arrives as U+FFFD, neither letter nor digit, and so drops out like
// punctuation.
std::string target_language_search_compact(std::string_view text) {
    std::string out;
    for (size_t offset = 0; offset < text.size();) {
        char32_t cp = 0;
        offset += utf8_decode(text, offset, &cp);
        if (rune_counts_in_compact(cp)) utf8_append(out, rune_simple_lower(cp));
    }
    return out;
}

int64_t target_language_index(std::string_view code) {
    std::string wanted = target_language_search_compact(code);
    if (wanted.empty()) return -1;
    for (int64_t i = 0; i < language_table_count; ++i) {
        if (target_language_search_compact(language_rows[i].code) == wanted) return i;
    }
    return -1;
}

std::string target_language_label(std::string_view code) {
    int64_t index = target_language_index(code);
    // An unknown code is shown as the caller wrote it, not in compact form.
    if (index < 0) return "Unknown target (" + std::string(code) + ")";
    const Language_Row& row = language_rows[index];
    return std::string(row.name) + "  (" + row.code + ")";
}
