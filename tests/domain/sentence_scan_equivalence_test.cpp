// The sentence scan against a straightforward version of itself that decodes every code point and walks the
// whole word before a full stop. The scan steps over bytes that begin no terminator (sixteen at a time), stops
// the word walk early and trims ASCII without searching for character starts; none of that may move a sentence
// end or a trimmed offset. Compared at every start offset of mixed Chinese, English, Japanese, punctuation,
// emoji, white space and invalid bytes, from a table of texts and from texts drawn from those pieces.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "domain/base/utf8.h"
#include "domain/document.h"
#include "domain/unicode_properties.h"

namespace {

// ---- The straightforward scan ---------------------------------------------------------------------

bool plain_is_terminator(char32_t cp) {
    switch (cp) {
    case '.': case '!': case '?': case 0x037E: case 0x0589: case 0x061F: case 0x0964: case 0x0965: case 0x1362:
    case 0x2026: case 0x3002: case 0xFF01: case 0xFF1F:
        return true;
    default:
        return false;
    }
}

bool plain_is_closing_mark(char32_t cp) {
    switch (cp) {
    case '"': case '\'': case ')': case ']': case '}': case 0x00BB: case 0x2019: case 0x201D: case 0x203A:
    case 0x300B: case 0x300D: case 0x300F: case 0x3011:
        return true;
    default:
        return false;
    }
}

char32_t decode_at(std::string_view text, size_t offset, size_t* length) {
    char32_t cp;
    *length = utf8_decode(text, offset, &cp);
    return cp;
}

char32_t decode_before(std::string_view text, size_t offset) {
    if (offset == 0) return 0;
    size_t length;
    return decode_at(text, utf8_previous(text, offset), &length);
}

bool plain_is_abbreviation(std::string_view word) {
    static const char* const abbreviations[] = {"mme", "mlle", "dr", "dre", "pr", "prof", "mr", "mrs", "ms",
                                                "st", "ste", "sr", "jr"};
    std::string folded;
    for (size_t i = 0; i < word.size();) {
        size_t length;
        utf8_append(folded, rune_simple_fold(decode_at(word, i, &length)));
        i += length;
    }
    for (const char* abbreviation : abbreviations)
        if (folded == abbreviation) return true;
    return false;
}

bool plain_full_stop_ends_sentence(std::string_view text, size_t dot) {
    if (dot + 1 < text.size()) {
        size_t length;
        char32_t next = decode_at(text, dot + 1, &length);
        if (next == '.' || rune_is_lowercase(next)) return false;
        if (rune_is_digit(next) && rune_is_digit(decode_before(text, dot))) return false;
    }
    size_t word_start = dot;
    size_t letters = 0;
    while (word_start > 0) {
        size_t previous = utf8_previous(text, word_start);
        size_t length;
        if (!rune_is_letter(decode_at(text, previous, &length))) break;
        word_start = previous;
        letters++;
    }
    if (letters == 1) return false;
    return !(letters > 1 && plain_is_abbreviation(text.substr(word_start, dot - word_start)));
}

Sentence_End plain_next_sentence_end(std::string_view text, int64_t start) {
    size_t size = text.size();
    size_t length;
    for (size_t i = size_t(std::max<int64_t>(start, 0)); i < size; i += length) {
        char32_t cp = decode_at(text, i, &length);
        if (!plain_is_terminator(cp) || (cp == '.' && !plain_full_stop_ends_sentence(text, i))) continue;
        size_t end = i + length;
        while (end < size && plain_is_terminator(decode_at(text, end, &length))) end += length;
        size_t mark = end;
        while (mark < size && rune_is_segmentation_space(decode_at(text, mark, &length))) mark += length;
        size_t after_marks = mark;
        while (after_marks < size && plain_is_closing_mark(decode_at(text, after_marks, &length))) after_marks += length;
        if (after_marks > mark) {
            bool free_standing = mark == end || after_marks == size ||
                                 rune_is_segmentation_space(decode_at(text, after_marks, &length));
            if (free_standing) return {true, int64_t(after_marks)};
        }
        return {true, int64_t(end)};
    }
    return {false, int64_t(size)};
}

int64_t plain_skip_leading_spaces(std::string_view text, int64_t offset) {
    size_t i = size_t(std::clamp<int64_t>(offset, 0, int64_t(text.size())));
    size_t length;
    while (i < text.size() && rune_is_segmentation_space(decode_at(text, i, &length))) i += length;
    return int64_t(i);
}

int64_t plain_trim_trailing_spaces(std::string_view text, int64_t offset) {
    size_t i = size_t(std::clamp<int64_t>(offset, 0, int64_t(text.size())));
    while (i > 0) {
        size_t previous = utf8_previous(text, i);
        size_t length;
        if (!rune_is_segmentation_space(decode_at(text, previous, &length))) break;
        i = previous;
    }
    return int64_t(i);
}

// ---- Comparing ------------------------------------------------------------------------------------

// Every start and trim offset of `text`, including one before it and one past its end.
void expect_same_scan(const std::string& text) {
    int64_t size = int64_t(text.size());
    for (int64_t start = -1; start <= size + 1; start++) {
        Sentence_End fast = next_sentence_end(text, start);
        Sentence_End plain = plain_next_sentence_end(text, start);
        ASSERT_EQ(fast.ended, plain.ended) << "text \"" << text << "\" from " << start;
        ASSERT_EQ(fast.next, plain.next) << "text \"" << text << "\" from " << start;
        ASSERT_EQ(skip_leading_spaces(text, start), plain_skip_leading_spaces(text, start)) << text << " @" << start;
        ASSERT_EQ(trim_trailing_spaces(text, start), plain_trim_trailing_spaces(text, start)) << text << " @" << start;
    }
}

TEST(SentenceScanEquivalence, MixedTextsFromATable) {
    const char* texts[] = {
        "",
        "南京市长江大桥是中国第一座自行设计和建造的双层铁路公路两用桥。研究生命起源！真的吗？",
        "打开文件.txt失败。请检查 Dr. Smith 的设置…然后重试",  // a stop after a long run of Han letters
        "版本 2.0 已发布。Version 2.0 is out. 下载地址：https://example.org/a.b?c=d！",
        "他说：「好。」然后走了。『是吗？』 \xE2\x80\x9CStop.\xE2\x80\x9D Then left.",
        "表情😀很好。👍🏽 Emoji 🇨🇳 after a stop. 🎉！",
        "日本語です。カタカナ「テスト」？ ひらがな！",
        "Mrs. Jones paid 3.50 dollars. J. R. R. Tolkien wrote it. PROF. X and ST. Louis.",
        "Ende.Anfang x\xC2\xB2.\xC2\xB3 y  Wait... what?! Really?!",
        "中\xE4\xB8. Next 中\xE4。\xB8\xAD \xFF\xFE. \xE3\x80 \xEF\xBC \xE2\x80\xA6 \xC0\xAE \xE0\x80\xAE end",  // invalid
        "\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xAF\xE0\xA4\xBE\xE0\xA5\xA4 \xCD\xBE \xD6\x89 \xD8\x9F \xE1\x8D\xA2 x",
        "\xE2\x80\x8B\xC2\xA0 leading and trailing \xE3\x80\x80\xEF\xBB\xBF \t\r\n",
        "Hello. \"World.\" (See above.) Next.\xE3\x80\x8B\xE3\x80\x8D\xE3\x80\x8F\xE3\x80\x91 \xC2\xBB\xE2\x80\xBA",
        "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十。abcdefghijklmnopqrstuvwxyz.ABCDEFGHIJ.",
        "...",
        "。",
        "a.",
        "十六个字节刚好一块.",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        expect_same_scan(text);
    }
}

TEST(SentenceScanEquivalence, TextsDrawnFromMixedPieces) {
    // Pieces whose neighbours matter: terminators of every script, closing marks, spaces of several widths,
    // letters around stops, digits, emoji, and bytes that are not UTF-8 (cut-off sequences, stray continuation
    // bytes, overlong forms, lead bytes of terminators without their tails).
    const char* pieces[] = {
        "中", "国", "文件", "。", "！", "？", "…", "，", "、", "「", "」", "』", "》", "】", ".", "!", "?", "...",
        " ", "  ", "\t", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\x8B", "\xEF\xBB\xBF", "\"", "'", ")", "\xE2\x80\x9D",
        "Dr", "mr", "J", "abc", "Version", "x", "2", "3", "\xC2\xB2", "😀", "👍🏽", "🇨🇳", "カ", "ひ", "한",
        "\xCD\xBE", "\xD6\x89", "\xD8\x9F", "\xE0\xA5\xA4", "\xE1\x8D\xA2", "\xEF\xBC\x81", "\xEF\xBC\x9F",
        "\xE4\xB8", "\xB8", "\xAD", "\xE3\x80", "\xEF\xBC", "\xE2\x80", "\xCD", "\xD8", "\xE0\x80\xAE", "\xC0\xAE",
        "\xFF", "\xF0\x9F\x98",
    };
    std::mt19937 random(38);
    std::uniform_int_distribution<size_t> piece(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> count(1, 40);
    for (int round = 0; round < 3000; round++) {
        std::string text;
        for (int n = count(random); n > 0; n--) text += pieces[piece(random)];
        expect_same_scan(text);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
