#include <gtest/gtest.h>

#include "domain/normalize.h"

TEST(NormalizeForMatch, FoldsCaseWidthAndWhiteSpace) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"  \xEF\xBC\xA8\xEF\xBD\x85\xEF\xBD\x8C\xEF\xBD\x8C\xEF\xBD\x8F\xE3\x80\x80\xEF\xBC\xB7\xEF\xBD\x8F\xEF\xBD\x92"
         "\xEF\xBD\x8C\xEF\xBD\x84 ",
         "hello world"},                                           // fullwidth letters, ideographic space inside
        {"a\t\n\xC2\xA0\xE2\x80\x8B" "b", "a b"},                  // tab, break, NBSP, ZWSP collapse
        {"Stra\xC3\x9F" "e", "stra\xC3\x9F" "e"},                  // no full case folding
        {"\xC3\x89" "COLE", "\xC3\xA9" "cole"},
        {"", ""},
        {" \t\xE3\x80\x80 ", ""},
        {"Caf\xC3\xA9!", "caf\xC3\xA9!"},                          // punctuation and accents stay
        {"\xEF\xBD\xB1", "\xEF\xBD\xB1"},                          // halfwidth kana stays
        {"a\xFF" "B", "a\xEF\xBF\xBD" "b"},                        // an invalid byte reads as U+FFFD
        {"\xEF\xBC\x81", "!"},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_for_match(c.text), c.expected) << c.text;
}

TEST(FoldRuneForMatch, PerCodePoint) {
    EXPECT_EQ(fold_rune_for_match(0xFF21), U'a');
    EXPECT_EQ(fold_rune_for_match(0x3000), U' ');
    EXPECT_EQ(fold_rune_for_match(0xFEFF), U' ');
    EXPECT_EQ(fold_rune_for_match(U'Σ'), U'σ');
    EXPECT_EQ(fold_rune_for_match(U'日'), U'日');
}

TEST(IsSingleWord, ScriptsAndVietnameseSyllables) {
    struct Case {
        const char* text;
        const char* language;
        bool expected;
    } cases[] = {
        {"日本語", "ja", true},
        {"日本語。", "ja", false},
        {"「日本」", "ja", false},
        {"xin chào", "vi", true},
        {"xin chào", "en", false},
        {"học-sinh", "vi", false},
        {"xin\tch\xC3\xA0o\xC2\xA0" "ba", "vi-VN", true},
        {" 日本", "ja", false},
        {"", "ja", false},
        {"한국어", "", true},
        {"か\xE3\x82\x99", "ja", true},  // a combining mark after the first accepted code point
        {"日 本", "ja", false},
    };
    for (const Case& c : cases) {
        std::string_view text = c.text;
        char32_t first = 0;
        if (!text.empty()) {
            // Decode the first code point the way callers do.
            unsigned char b = static_cast<unsigned char>(text[0]);
            if (b < 0x80) first = b;
            else if (b < 0xE0) first = ((b & 0x1F) << 6) | (text[1] & 0x3F);
            else first = ((b & 0x0F) << 12) | ((text[1] & 0x3F) << 6) | (text[2] & 0x3F);
        }
        EXPECT_EQ(is_single_word(text, first, c.language), c.expected) << c.text << " " << c.language;
    }
}
