// The key form of one Vietnamese syllable: the form in which the Vietnamese lexicon stores its entries and in
// which the segmenter looks syllables up. Shared by the run-time segmenter and the build-time lexicon generator,
// so both sides agree byte for byte.
#pragma once

#include <string>
#include <string_view>

// Lower-cases every code point (simple mapping), decomposes the Vietnamese letters (U+00E0-U+0233,
// U+1E01-U+1EF9) canonically and puts the combining marks U+0300-U+036F in canonical order, so that a
// precomposed syllable and any decomposed spelling of it give the same bytes. Any thread; the caller owns
// the result.
std::string vietnamese_syllable_key(std::string_view syllable);
