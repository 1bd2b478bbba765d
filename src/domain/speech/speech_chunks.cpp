// Cutting a text into synthesis chunks of at most 1,600 code points. Pure: the same text always gives the same
// chunks, which the chunk cache keys and resumable generations rely on.
#include "domain/base/utf8.h"
#include "domain/document.h"
#include "domain/speech/speech.h"
#include "domain/unicode_properties.h"

// The offset must be the start of a code point inside the text.
static char32_t rune_at(std::string_view text, int64_t offset) {
    char32_t cp = 0;
    utf8_decode(text, size_t(offset), &cp);
    return cp;
}

// Besides the ASCII marks, this covers the Arabic comma and semicolon, the en and em dash, the
// ideographic comma and the fullwidth comma, colon and semicolon.
static bool is_clause_punctuation(char32_t cp) {
    switch (cp) {
    case U',': case U';': case U':': case 0x060C: case 0x061B: case 0x2013: case 0x2014: case 0x3001:
    case 0xFF0C: case 0xFF1A: case 0xFF1B:
        return true;
    default:
        return false;
    }
}

// The digits of the chunk rules: ASCII and the three Latin-1 superscripts, and the Unicode digits above U+00FF.
static bool is_chunk_digit(char32_t cp) {
    if (cp <= 0xFF) return (cp >= U'0' && cp <= U'9') || cp == 0xB2 || cp == 0xB3 || cp == 0xB9;
    return rune_is_digit(cp);
}

// Tells whether a cut here keeps a word hyphenated across a line break in one piece. The offset is
// first clamped to the text and moved back to a code point boundary.
bool is_clean_chunk_boundary(std::string_view text, int64_t offset) {
    int64_t size = int64_t(text.size());
    if (offset < 0) offset = 0;
    if (offset > size) offset = size;
    offset = int64_t(utf8_floor_boundary(text, size_t(offset)));
    // The run of spaces around the offset: [run_start, run_end).
    int64_t run_start = offset;
    while (run_start > 0) {
        int64_t previous = int64_t(utf8_previous(text, size_t(run_start)));
        if (!rune_is_segmentation_space(rune_at(text, previous))) break;
        run_start = previous;
    }
    int64_t run_end = offset;
    while (run_end < size) {
        char32_t cp = 0;
        size_t length = utf8_decode(text, size_t(run_end), &cp);
        if (!rune_is_segmentation_space(cp)) break;
        run_end += int64_t(length);
    }
    // With no text on one side of the run, there is no word to break.
    if (run_start == 0 || run_end >= size) return true;
    std::string_view run = text.substr(size_t(run_start), size_t(run_end - run_start));
    if (run.find_first_of("\r\n") == std::string_view::npos) return true;
    // The run breaks a line: a hyphenated word (letter, hyphen, break, letter) must stay whole.
    int64_t hyphen = int64_t(utf8_previous(text, size_t(run_start)));
    char32_t hyphen_rune = rune_at(text, hyphen);
    // 0xAD is the soft hyphen. A hyphen at offset 0 has no letter before it. "inter-\nnational" is
    // refused further down, while "1990-\n2000" is accepted because its neighbours are digits.
    if ((hyphen_rune != U'-' && hyphen_rune != 0xAD) || hyphen == 0) return true;
    char32_t before = rune_at(text, int64_t(utf8_previous(text, size_t(hyphen))));
    char32_t after = rune_at(text, run_end);
    return !(rune_is_letter(before) && rune_is_letter(after));
}

// Only segmentation white space between the two offsets.
static bool only_spaces(std::string_view text, int64_t start, int64_t end) {
    for (int64_t i = start; i < end;) {
        char32_t cp = 0;
        i += int64_t(utf8_decode(text, size_t(i), &cp));
        if (!rune_is_segmentation_space(cp)) return false;
    }
    return true;
}

// The split when no sentence ends inside the window [start, limit); start when there is none.
static int64_t word_split(std::string_view text, int64_t start, int64_t limit) {
    // Prefers the last clause mark in the window and falls back to a space, even if the space lies
    // later. In "one, two three" with the limit inside "three", the cut is at 4, after the comma,
    // and not at 8.
    int64_t size = int64_t(text.size());
    int64_t space_split = start;
    // A space exactly at the limit lets the chunk use the whole window, so the loop does not
    // replace it with an earlier one.
    bool space_at_limit = limit < size && rune_is_segmentation_space(rune_at(text, limit)) &&
                          is_clean_chunk_boundary(text, limit);
    if (space_at_limit) space_split = limit;
    int64_t clause_split = start;
    char32_t previous = 0;
    bool has_previous = false;
    for (int64_t i = start; i < limit;) {
        char32_t cp = 0;
        int64_t length = int64_t(utf8_decode(text, size_t(i), &cp));
        int64_t next = i + length;
        // The cut goes before the space; speech_chunks then pulls the spaces that fit into the
        // chunk.
        if (!space_at_limit && rune_is_segmentation_space(cp) && is_clean_chunk_boundary(text, i)) space_split = i;
        if (is_clause_punctuation(cp)) {
            // The neighbour before the window start is part of the text too.
            bool digit_before = false;
            if (has_previous) {
                digit_before = is_chunk_digit(previous);
            } else if (i > 0) {
                digit_before = is_chunk_digit(rune_at(text, int64_t(utf8_previous(text, size_t(i)))));
            }
            bool digit_after = next < size && is_chunk_digit(rune_at(text, next));
            // A mark between two digits belongs to a number or a time, as in "1,000" or "10:30",
            // and is no place to cut.
            if (!(digit_before && digit_after)) clause_split = next;
        }
        previous = cp;
        has_previous = true;
        i = next;
    }
    return clause_split > start ? clause_split : space_split;
}

// Returns an empty string on success and otherwise an error text, with the chunk list emptied.
// Chunks adjoin: each starts at the byte where the one before ended, so together they cover the
// whole text, spaces included. An empty text succeeds with no chunks.
std::string speech_chunks(std::string_view text, std::vector<Speech_Chunk>* chunks) {
    chunks->clear();
    if (!utf8_is_valid(text)) return speech_text_invalid_utf8;
    chunks->reserve(8);
    int64_t size = int64_t(text.size());
    int64_t start = 0;
    while (start < size) {
        int64_t limit = start;
        int64_t window_points = 0;
        // The window is counted in code points but kept as a byte offset, so limit never falls
        // inside a multi-byte character.
        while (limit < size && window_points < speech_chunk_code_points) {
            char32_t cp = 0;
            limit += int64_t(utf8_decode(text, size_t(limit), &cp));
            window_points++;
        }
        int64_t split = start;
        if (limit >= size) {
            split = size;
        } else {
            int64_t candidate = -1;
            int64_t from = start;
            // Steps through the sentences to find the last end that still fits. The test against
            // from stops the loop if the search makes no progress.
            for (;;) {
                Sentence_End end = next_sentence_end(text, from);
                if (!end.ended || end.next > limit || end.next <= from) break;
                candidate = end.next;
                from = skip_leading_spaces(text, end.next);
                if (from >= limit) break;
            }
            if (candidate > start) {
                split = candidate;
            } else {
                split = word_split(text, start, limit);
                // A split at start would repeat the outer loop forever, and a chunk of spaces
                // alone holds no word. Either case fails the whole text, not just this window.
                if (split == start || only_spaces(text, start, split)) {
                    chunks->clear();
                    return speech_word_too_long;
                }
            }
        }
        // Moves following spaces into this chunk, up to the limit, so that the next one normally
        // starts with a word. If the split is already at the limit, the spaces go to the next
        // chunk.
        while (split < limit) {
            char32_t cp = 0;
            size_t length = utf8_decode(text, size_t(split), &cp);
            if (!rune_is_segmentation_space(cp) || split + int64_t(length) > limit) break;
            split += int64_t(length);
        }
        int64_t points = int64_t(utf8_count_code_points(text.substr(size_t(start), size_t(split - start))));
        chunks->push_back({start, split, points});
        start = split;
    }
    return "";
}
