// Normalisation for matching: the one folded form under which words are compared with saved cards, aliases,
// term-index entries and dictionary requests. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

// Per-code-point fold: fullwidth ASCII (U+FF01-U+FF5E) to lower-case ASCII, segmentation white space to ' ', everything
// else to its simple lower-case mapping.
char32_t fold_rune_for_match(char32_t cp);

// Folds every code point (an invalid byte reads as U+FFFD), drops leading and trailing white space and collapses
// each inner run of white space into one space. Nothing else (accents, punctuation, kana width) changes. An
// empty result means the text holds nothing to match. The caller owns the result.
std::string normalize_for_match(std::string_view text);

// Whether a selection in a language written without spaces (or in Vietnamese) is one word: every code point is
// Han, kana or Hangul (or, for Vietnamese, a letter), with combining marks after the first and, for Vietnamese,
// tabs, spaces and no-break spaces between syllables. `first` is the code point at the start of `text`.
bool is_single_word(std::string_view text, char32_t first, std::string_view language);
