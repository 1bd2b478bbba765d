// Character properties used by the text procedures: general categories, case mapping and decomposition come
// from utf8proc; White_Space, Other_Lowercase, Numeric_Type=Digit and simple case folding from tables generated
// from the Unicode data files. Pure functions, any thread.
#pragma once

#include <string_view>

// Unicode general categories L* (Lu, Ll, Lt, Lm, Lo).
bool rune_is_letter(char32_t cp);
// Decimal digits (Nd) and the other digits of Numeric_Type=Digit (superscripts U+00B2, U+00B3, U+00B9, ...).
bool rune_is_digit(char32_t cp);
// Combining marks Mn, Mc, Me.
bool rune_is_mark(char32_t cp);
// Punctuation P* (Pc, Pd, Ps, Pe, Pi, Pf, Po).
bool rune_is_punctuation(char32_t cp);
// Unicode Lowercase: general category Ll plus Other_Lowercase.
bool rune_is_lowercase(char32_t cp);
// Unicode White_Space.
bool rune_is_white_space(char32_t cp);
// `text` without Unicode White_Space at either end. An invalid byte is never white space.
std::string_view trim_unicode_white_space(std::string_view text);
// The white space of segmentation and matching: Unicode White_Space plus the zero-width space,
// the two direction marks and the byte-order mark (U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000-U+200B, U+200E-U+200F, U+2028-U+2029, U+202F, U+205F, U+3000, U+FEFF).
// Inline: the sentence cutter asks it at every piece's ends.
inline bool rune_is_segmentation_space(char32_t cp) {
    if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
    return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200B) || cp == 0x200E ||
           cp == 0x200F || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000 ||
           cp == 0xFEFF;
}
// Unicode simple lower-case mapping (one code point to one).
char32_t rune_simple_lower(char32_t cp);
// Unicode simple case folding (CaseFolding.txt statuses C and S).
char32_t rune_simple_fold(char32_t cp);
