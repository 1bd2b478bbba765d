// The word rule of word-wise editing: one fixed character-class rule over grapheme clusters, the same for
// every language (a run of Han characters is one word). Word movement, word deletion and the double click
// all use it.
#include "ui/toolkit/toolkit.h"

#include <utf8proc.h>

#include <algorithm>

#include "domain/base/utf8.h"

// A rune belongs to a word when it is an underscore, a letter, a number of some kind or a
// combining mark, judged by its Unicode general category. Punctuation and symbols fail here, and
// joiners get their own test in text_edit_word_spans.
bool is_text_edit_word_rune(char32_t rune) {
    if (rune == '_') return true;
    // Values past the last code point are turned away before the cast, which could otherwise make
    // a large unsigned value negative.
    if (rune > 0x10ffff) return false;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(rune))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
        return true;
    default:
        return false;
    }
}

// Besides spaces and line breaks this takes in no-break spaces, the direction marks 0x200e and
// 0x200f and the zero-width 0xfeff. The range in the default case stops at 0x200b, so the
// zero-width joiner 0x200d is not whitespace.
static bool is_edit_whitespace(char32_t cp) {
    switch (cp) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20: case 0x85: case 0xa0: case 0x1680:
    case 0x200e: case 0x200f: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000: case 0xfeff:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200b;
    }
}

// Apostrophes and hyphens, which join a word only when a word rune stands directly on both sides.
static bool is_joiner(char32_t cp) { return cp == 0x27 || cp == 0x2d || cp == 0x2011 || cp == 0x2019; }

// The rune that ends just before `offset`, decoded backwards over at most four bytes; U+FFFD when malformed.
static char32_t rune_before(std::string_view text, size_t offset) {
    if (offset == 0) return 0;
    size_t start = offset - 1;
    while (start > 0 && offset - start < 4 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) start--;
    char32_t cp = 0;
    size_t length = utf8_decode(text, start, &cp);
    // A sequence that does not end exactly at the offset is malformed. U+FFFD is a symbol, so it
    // does not count as a word rune for the joiner test.
    return start + length == offset ? cp : 0xfffd;
}

// End of the grapheme cluster that starts at `offset`.
static size_t cluster_end(std::string_view text, size_t offset) {
    // The state carries context between calls, as flag pairs and joined emoji need, so the scan
    // has to begin at a real cluster start.
    utf8proc_int32_t state = 0;
    char32_t first = 0;
    size_t at = offset + utf8_decode(text, offset, &first);
    auto previous = static_cast<utf8proc_int32_t>(first);
    while (at < text.size()) {
        char32_t cp = 0;
        size_t length = utf8_decode(text, at, &cp);
        auto current = static_cast<utf8proc_int32_t>(cp);
        if (utf8proc_grapheme_break_stateful(previous, current, &state)) break;
        previous = current;
        at += length;
    }
    return at;
}

int64_t next_grapheme_start(std::string_view text, int64_t at) {
    auto length = static_cast<int64_t>(text.size());
    if (at >= length) return length;
    if (at < 0) return 0;
    return static_cast<int64_t>(cluster_end(text, static_cast<size_t>(at)));
}

// Clusters can only be found forwards, so this walks from the line's start and keeps the last
// start before `at`. With "a", "e" and a two-byte accent, at 4 visits starts 0 and 1 and returns
// 1.
int64_t previous_grapheme_start(std::string_view text, int64_t at) {
    at = std::min<int64_t>(at, static_cast<int64_t>(text.size()));
    if (at <= 0) return 0;
    // A line feed always ends a cluster, so the clusters before `at` are found from its line's start.
    int64_t from = at - 1;
    while (from > 0 && text[static_cast<size_t>(from - 1)] != '\n') from--;
    int64_t start = from;
    for (int64_t next = from; next < at;) {
        start = next;
        next = static_cast<int64_t>(cluster_end(text, static_cast<size_t>(next)));
    }
    return start;
}

// The spans cover the text in order without gaps, and neighbours differ in kind because equal
// kinds are merged. "don't stop" gives a word 0-5, whitespace 5-6 and a word 6-10.
std::vector<Text_Edit_Span> text_edit_word_spans(std::string_view text) {
    std::vector<Text_Edit_Span> spans;
    for (size_t at = 0; at < text.size();) {
        size_t end = cluster_end(text, at);
        char32_t first = 0;
        utf8_decode(text, at, &first);
        Text_Edit_Span_Kind kind = Text_Edit_Span_Kind::Other;
        if (is_edit_whitespace(first)) {
            kind = Text_Edit_Span_Kind::Whitespace;
        } else if (is_text_edit_word_rune(first)) {
            kind = Text_Edit_Span_Kind::Word;
        } else if (is_joiner(first) && at > 0 && end < text.size()) {
            char32_t after = 0;
            utf8_decode(text, end, &after);
            // In "a--b" each hyphen has another hyphen on one side, so both stay Other and the
            // text splits into three spans.
            if (is_text_edit_word_rune(rune_before(text, at)) && is_text_edit_word_rune(after)) {
                kind = Text_Edit_Span_Kind::Word;
            }
        }
        if (!spans.empty() && spans.back().kind == kind) {
            spans.back().end = static_cast<int64_t>(end);
        } else {
            spans.push_back(Text_Edit_Span{static_cast<int64_t>(at), static_cast<int64_t>(end), kind});
        }
        at = end;
    }
    return spans;
}

// Forward stops after the current span and the whitespace behind it; backward skips whitespace and
// stops at the start of the span before it. In "ab  cd", forward from 0 gives 4, and backward from
// 4 gives 0.
int64_t text_edit_word_boundary(std::string_view text, int64_t index, bool forward) {
    auto length = static_cast<int64_t>(text.size());
    index = std::clamp<int64_t>(index, 0, length);
    std::vector<Text_Edit_Span> spans = text_edit_word_spans(text);
    if (forward) {
        for (size_t i = 0; i < spans.size(); i++) {
            if (spans[i].end <= index) continue;
            size_t j = i;
            while (j + 1 < spans.size() && spans[j + 1].kind == Text_Edit_Span_Kind::Whitespace) j++;
            return spans[j].end;
        }
        return length;
    }
    for (size_t i = spans.size(); i-- > 0;) {
        if (spans[i].start >= index) continue;
        size_t j = i;
        while (spans[j].kind == Text_Edit_Span_Kind::Whitespace && j > 0) j--;
        if (spans[j].kind == Text_Edit_Span_Kind::Whitespace) return 0;
        return spans[j].start;
    }
    return 0;
}

std::pair<int64_t, int64_t> text_edit_word_range(std::string_view text, int64_t index, Editor_Layout* layout) {
    if (text.empty()) return {0, 0};
    // Clamping to the last byte lets a press at the end of the text pick the last span.
    index = std::clamp<int64_t>(index, 0, static_cast<int64_t>(text.size()) - 1);
    // An editor's spans are computed once per text and reused by every word-drag frame; a layout of another
    // text is not touched.
    std::vector<Text_Edit_Span> computed;
    const std::vector<Text_Edit_Span>* spans_of = &computed;
    if (layout && !layout->flow.lines.empty() && layout->flow.text == text) {
        if (!layout->word_spans_valid) {
            layout->word_spans = text_edit_word_spans(text);
            layout->word_spans_valid = true;
        }
        spans_of = &layout->word_spans;
    } else {
        computed = text_edit_word_spans(text);
    }
    const std::vector<Text_Edit_Span>& spans = *spans_of;
    // Finds the first span whose end lies beyond the index, so an index on a border belongs to the
    // span on its right: 5 in "don't stop" gives the whitespace 5-6.
    auto found = std::upper_bound(spans.begin(), spans.end(), index,
                                  [](int64_t value, const Text_Edit_Span& span) { return value < span.end; });
    if (found == spans.end()) return {0, 0};
    return {found->start, found->end};
}

void place_caret_at_press(Text_Input_State* slot, std::string_view text, int64_t position, int click_count, bool shift,
                          Editor_Layout* layout) {
    if (click_count >= 2) {
        auto [word_start, word_end] = text_edit_word_range(text, position, layout);
        // The anchor stays and the caret takes the word edge that keeps the word selected: with
        // the word 2-5, an anchor at 10 puts the caret at 2 and an anchor at 0 puts it at 5.
        if (shift) slot->caret = word_start < slot->anchor ? word_start : word_end;
        else {
            slot->anchor = word_start;
            slot->caret = word_end;
        }
        slot->word_start = word_start;
        slot->word_end = word_end;
        slot->word_drag = true;
    } else {
        slot->caret = position;
        if (!shift) slot->anchor = position;
        slot->word_drag = false;
    }
}
