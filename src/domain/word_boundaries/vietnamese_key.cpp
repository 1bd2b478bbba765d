/*
 * Turns a syllable into the byte string used for lexicon look-ups. Each code point is decoded,
 * lower-cased and, inside two letter ranges, split into a base letter and its marks. All pieces
 * pass through append_ordered, which sorts the marks as they arrive, and the finished sequence is
 * encoded as UTF-8 again.
 */
#include "domain/word_boundaries/vietnamese_key.h"

#include <utf8proc.h>

#include <vector>

#include "domain/base/utf8.h"

static bool is_ordered_mark(char32_t cp) { return cp >= 0x0300 && cp <= 0x036F; }

static int combining_class(char32_t cp) { return utf8proc_get_property(utf8proc_int32_t(cp))->combining_class; }

// Appends `cp`; a mark moves in front of the directly preceding marks of a greater combining class (a stable
// insertion, so marks of equal class keep their order).
static void append_ordered(std::vector<char32_t>& out, char32_t cp) {
    out.push_back(cp);
    if (!is_ordered_mark(cp)) return;
    int cls = combining_class(cp);
    size_t i = out.size() - 1;
    // After e and U+0302 (class 230), an arriving U+0323 (class 220) moves in front of U+0302,
    // which is also the order U+1EC7 decomposes to.
    while (i > 0 && is_ordered_mark(out[i - 1]) && combining_class(out[i - 1]) > cls) {
        out[i] = out[i - 1];
        i--;
    }
    out[i] = cp;
}

std::string vietnamese_syllable_key(std::string_view syllable) {
    std::vector<char32_t> code_points;
    code_points.reserve(syllable.size() + 4);
    for (size_t i = 0; i < syllable.size();) {
        char32_t cp;
        i += utf8_decode(syllable, i, &cp);
        cp = char32_t(utf8proc_tolower(utf8proc_int32_t(cp)));
        if ((cp >= 0x00E0 && cp <= 0x0233) || (cp >= 0x1E01 && cp <= 0x1EF9)) {
            utf8proc_int32_t parts[8];
            int last_boundclass = 0;
            utf8proc_ssize_t n = utf8proc_decompose_char(utf8proc_int32_t(cp), parts, 8, UTF8PROC_DECOMPOSE, &last_boundclass);
            // A negative count is an error and one above 8 means the buffer was too small; either
            // way the code point is kept whole.
            if (n > 0 && n <= 8) {
                for (utf8proc_ssize_t k = 0; k < n; k++) append_ordered(code_points, char32_t(parts[k]));
                continue;
            }
        }
        append_ordered(code_points, cp);
    }
    std::string key;
    key.reserve(syllable.size() + 8);
    for (char32_t cp : code_points) utf8_append(key, cp);
    return key;
}
