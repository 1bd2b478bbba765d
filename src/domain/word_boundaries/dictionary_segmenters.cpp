// The Chinese best-path segmenter and the Vietnamese greedy longest match over the embedded word lists.
#include <algorithm>

#include "domain/base/utf8.h"
#include "domain/word_boundaries/vietnamese_key.h"
#include "domain/word_boundaries/word_boundaries.h"

// Score of a Han character that is not in the lexicon: below every stored score.
static constexpr int32_t unknown_character_score = -4585;

static bool is_han(char32_t cp) {
    return (cp >= 0x3400 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x20000 && cp <= 0x323AF);
}

// ==== Chinese ===================================================================================

// Cuts the Han run chars[first, first + m) by the best-scoring path, computed from the end; of equal scores the
// longer word wins.
static void cut_han_run(std::vector<Span>& spans, std::string_view text, const std::vector<Character>& chars,
                        size_t first, size_t m, Lexicon lexicon, size_t longest, std::vector<int32_t>& score,
                        std::vector<uint32_t>& next) {
    score.assign(m + 1, 0);
    next.assign(m + 1, 0);
    for (size_t w = m; w-- > 0;) {
        score[w] = score[w + 1] + unknown_character_score;
        next[w] = uint32_t(w + 1);
        size_t key_start = size_t(chars[first + w].start);
        uint64_t hash = lexicon_key_hash("");
        size_t limit = std::min(m - w, longest);
        for (size_t l = 1; l <= limit; l++) {
            const Character& c = chars[first + w + l - 1];
            hash = lexicon_key_hash_extend(hash, c.text);
            std::string_view key = text.substr(key_start, size_t(c.end) - key_start);
            Lexicon_Value found = lexicon_lookup_hashed(lexicon, hash, key);
            if (!found.found) continue;
            int32_t candidate = int32_t(found.value) + score[w + l];
            if (candidate >= score[w]) {
                score[w] = candidate;
                next[w] = uint32_t(w + l);
            }
        }
    }
    for (size_t e = 0; e < m; e = next[e])
        spans.push_back({chars[first + e].start, chars[first + next[e] - 1].end});
}

std::vector<Span> chinese(std::string_view text, Lexicon lexicon) {
    std::vector<Span> spans;
    std::vector<Character> chars = characters(text);
    size_t longest = std::max<uint32_t>(1, lexicon_read_u32(lexicon, 4));
    std::vector<int32_t> score;
    std::vector<uint32_t> next;
    auto is_han_char = [](const Character& c) {
        char32_t cp;
        return c.text.size() > 1 && (utf8_decode(c.text, 0, &cp), is_han(cp));
    };
    size_t i = 0;
    while (i < chars.size()) {
        size_t run_start = i;
        bool han = is_han_char(chars[i]);
        while (i < chars.size() && is_han_char(chars[i]) == han) i++;
        if (han) cut_han_run(spans, text, chars, run_start, i - run_start, lexicon, longest, score, next);
        else append_words(spans, text, chars[run_start].start, chars[i - 1].end);
    }
    return spans;
}

// ==== Vietnamese ================================================================================

static bool is_syllable_gap(std::string_view gap) {
    if (gap.empty()) return false;
    for (size_t i = 0; i < gap.size();) {
        char32_t cp;
        i += utf8_decode(gap, i, &cp);
        if (cp != '\t' && cp != ' ' && cp != 0xA0) return false;
    }
    return true;
}

std::vector<Span> vietnamese(std::string_view text, Lexicon lexicon) {
    std::vector<Span> syllables;
    append_words(syllables, text, 0, int64_t(text.size()));
    std::vector<std::string> keys;
    keys.reserve(syllables.size());
    for (const Span& s : syllables) keys.push_back(vietnamese_syllable_key(text.substr(size_t(s.start), size_t(s.end - s.start))));
    size_t longest = lexicon_read_u32(lexicon, 4);
    std::vector<Span> spans;
    spans.reserve(syllables.size());
    std::string candidate;
    size_t k = 0;
    while (k < syllables.size()) {
        size_t best = k + 1;
        size_t limit = std::min(syllables.size(), k + longest);
        candidate.clear();
        for (size_t l = k; l < limit; l++) {
            if (l > k) {
                std::string_view gap = text.substr(size_t(syllables[l - 1].end), size_t(syllables[l].start - syllables[l - 1].end));
                if (!is_syllable_gap(gap)) break;
                candidate.push_back(' ');
            }
            candidate += keys[l];
            if (lexicon_lookup(lexicon, candidate).found) best = l + 1;
        }
        spans.push_back({syllables[k].start, syllables[best - 1].end});
        k = best;
    }
    return spans;
}
