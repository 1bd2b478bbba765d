// What a word is in the Reader: word characters, the Reader word spans of a text (one span per ideograph or
// kana, words with inner apostrophes and hyphens kept whole), and trimming a selection to its word characters.
#include "ui/reader/reader.h"

#include <utf8proc.h>

#include <algorithm>

#include "domain/base/utf8.h"
#include "domain/unicode_properties.h"

bool reader_word_character(char32_t rune) {
    if (rune > 0x10FFFF) return false;
    if (rune <= 0xFF) {
        if (rune >= '0' && rune <= '9') return true;
        if (rune == 0xB2 || rune == 0xB3 || rune == 0xB9) return true;
        return rune_is_letter(rune);
    }
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(rune))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
        return true;
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC:
        return rune <= 0x302F;
    default:
        break;
    }
    // The enclosing marks of Unicode 15.
    return (rune >= 0x0488 && rune <= 0x0489) || rune == 0x1ABE || (rune >= 0x20DD && rune <= 0x20E0) ||
           (rune >= 0x20E2 && rune <= 0x20E4) || (rune >= 0xA670 && rune <= 0xA672);
}

// Kana, CJK ideographs and Hangul syllables: each one a span of its own.
static bool stands_alone(char32_t rune) {
    return (rune >= 0x3040 && rune <= 0x30FF) || (rune >= 0x3400 && rune <= 0x4DBF) ||
           (rune >= 0x4E00 && rune <= 0x9FFF) || (rune >= 0xAC00 && rune <= 0xD7AF) ||
           (rune >= 0xF900 && rune <= 0xFAFF);
}

static void append_word_spans(std::vector<Span>* spans, std::string_view text) {
    int64_t open = -1;
    for (size_t at = 0; at < text.size();) {
        char32_t rune = 0;
        size_t length = utf8_decode(text, at, &rune);
        auto start = static_cast<int64_t>(at);
        if (stands_alone(rune)) {
            if (open >= 0) spans->push_back(Span{open, start});
            open = -1;
            spans->push_back(Span{start, start + static_cast<int64_t>(length)});
        } else if (reader_word_character(rune) || rune == '\'' || rune == 0x2019 || rune == '-') {
            if (open < 0) open = start;
        } else if (open >= 0) {
            spans->push_back(Span{open, start});
            open = -1;
        }
        at += length;
    }
    if (open >= 0) spans->push_back(Span{open, static_cast<int64_t>(text.size())});
}

std::vector<Span> reader_word_spans(std::string_view text) {
    std::vector<Span> spans;
    append_word_spans(&spans, text);
    return spans;
}

std::span<const Span> append_reader_word_spans(Result_Block* block) {
    if (!block->word_spans_ready) {
        block->word_spans.clear();
        append_word_spans(&block->word_spans, block->text);
        block->word_spans_ready = true;
    }
    return block->word_spans;
}

Trimmed_Range trim_reader_selection(std::string_view text, int64_t start, int64_t end) {
    auto length = static_cast<int64_t>(text.size());
    start = std::clamp<int64_t>(start, 0, length);
    end = std::clamp<int64_t>(end, start, length);
    while (start < end) {
        char32_t rune = 0;
        size_t size = utf8_decode(text, static_cast<size_t>(start), &rune);
        if (reader_word_character(rune)) break;
        start += static_cast<int64_t>(size);
    }
    start = std::min(start, end);
    while (end > start) {
        auto last = static_cast<int64_t>(utf8_floor_boundary(text, static_cast<size_t>(end - 1)));
        if (last < start) last = end - 1;
        char32_t rune = 0;
        size_t size = utf8_decode(text, static_cast<size_t>(last), &rune);
        // A sequence that does not reach exactly to `end` is an invalid trailing byte: one non-word byte.
        if (last + static_cast<int64_t>(size) != end) {
            end -= 1;
            continue;
        }
        if (reader_word_character(rune)) break;
        end = last;
    }
    return Trimmed_Range{start, end};
}
