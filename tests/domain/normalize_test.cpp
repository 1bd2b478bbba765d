#include <gtest/gtest.h>

#include "domain/base/utf8.h"
#include "domain/normalize.h"
#include "domain/unicode_properties.h"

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
        if (!text.empty()) utf8_decode(text, 0, &first);
        EXPECT_EQ(is_single_word(text, first, c.language), c.expected) << c.text << " " << c.language;
    }
}

// The generated tables: properties utf8proc lacks, checked at code points where they differ from the obvious.
TEST(UnicodeProperties, GeneratedTablesAndUtf8procAgree) {
    EXPECT_TRUE(rune_is_digit(U'7'));
    EXPECT_TRUE(rune_is_digit(0x0663));   // Arabic-Indic three (Nd)
    EXPECT_TRUE(rune_is_digit(0x00B9));   // superscript one (Numeric_Type=Digit)
    EXPECT_TRUE(rune_is_digit(0x2460));   // circled one (Numeric_Type=Digit)
    EXPECT_FALSE(rune_is_digit(0x00BD));  // one half (Numeric)
    EXPECT_FALSE(rune_is_digit(0x4E09));  // 三

    EXPECT_TRUE(rune_is_lowercase(U'a'));
    EXPECT_TRUE(rune_is_lowercase(0x00AA));   // feminine ordinal (Other_Lowercase)
    EXPECT_TRUE(rune_is_lowercase(0x02B0));   // modifier small h (Other_Lowercase)
    EXPECT_FALSE(rune_is_lowercase(U'A'));
    EXPECT_FALSE(rune_is_lowercase(0x3042));

    EXPECT_TRUE(rune_is_white_space(0x1680));
    EXPECT_TRUE(rune_is_white_space(0x3000));
    EXPECT_FALSE(rune_is_white_space(0x200B));  // zero-width space: segmentation space only
    EXPECT_TRUE(rune_is_segmentation_space(0x200B));
    EXPECT_TRUE(rune_is_segmentation_space(0xFEFF));
    EXPECT_FALSE(rune_is_segmentation_space(0x200C));

    EXPECT_EQ(rune_simple_fold(0x1E9E), char32_t(0x00DF));  // capital sharp s folds to ß (simple)
    EXPECT_EQ(rune_simple_fold(0x212A), char32_t(U'k'));    // Kelvin sign
    EXPECT_EQ(rune_simple_fold(0x017F), char32_t(U's'));    // long s
    EXPECT_EQ(rune_simple_fold(U'x'), char32_t(U'x'));
    EXPECT_EQ(rune_simple_lower(0x0130), char32_t(U'i'));   // one-to-one mapping only
    EXPECT_EQ(rune_simple_lower(0x110000), char32_t(0x110000));

    EXPECT_TRUE(rune_is_letter(0x3005));
    EXPECT_TRUE(rune_is_mark(0x3099));
    EXPECT_TRUE(rune_is_punctuation(0x3002));
    EXPECT_FALSE(rune_is_letter(0xFFFD));
}
