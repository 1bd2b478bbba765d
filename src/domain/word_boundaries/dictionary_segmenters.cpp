// The Chinese best-path segmenter and the Vietnamese greedy longest match over the embedded word lists.
#include <algorithm>
#include <cstring>

#include "domain/base/utf8.h"
#include "domain/word_boundaries/vietnamese_key.h"
#include "domain/word_boundaries/word_boundaries.h"

// Score of a Han character that is not in the lexicon: below every stored score.
static constexpr int32_t unknown_character_score = -4585;

static bool is_han(char32_t cp) {
    return (cp >= 0x3400 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x20000 && cp <= 0x323AF);
}

// ==== Chinese ===================================================================================

// The answers of recent look-ups in a built-in lexicon, by hash, with the key kept to compare: text repeats its
// words, and a remembered answer costs no trip to the lexicon's records. Direct-mapped; a newer key takes the
// slot. Only for the built-in blocks, which never change while the program runs. Only words reach it (the key
// bits turn the other candidates away first), so its 65,536 slots (2 MiB) all go to the vocabulary of the text.
struct Lookup_Memo {
    struct Entry {
        uint64_t hash = 0;
        int16_t value = 0;
        bool found = false;
        uint8_t length = 0;  // 0: empty (keys are never empty)
        char key[20] = {};
    };
    static constexpr size_t size = 65536;
    const uint8_t* lexicon = nullptr;  // the block the answers are from
    std::vector<Entry> entries = std::vector<Entry>(size);
};

static Lexicon_Value find_remembered(Lookup_Memo* memo, const Lexicon_Index& index, uint64_t hash, std::string_view key) {
    if (!memo || key.size() > sizeof(Lookup_Memo::Entry::key)) return lexicon_find(index, hash, key);
    Lookup_Memo::Entry& entry = memo->entries[(hash ^ (hash >> 32)) & (Lookup_Memo::size - 1)];
    if (entry.hash == hash && entry.length == key.size() && std::memcmp(entry.key, key.data(), key.size()) == 0)
        return {entry.value, entry.found};
    Lexicon_Value found = lexicon_find(index, hash, key);
    entry.hash = hash;
    entry.value = found.value;
    entry.found = found.found;
    entry.length = uint8_t(key.size());
    std::memcpy(entry.key, key.data(), key.size());
    return found;
}

// Work space kept per thread, so that segmenting a text allocates nothing but its spans once warm.
struct Han_Scratch {
    std::vector<size_t> starts;  // byte offset of each character of the run, then the run's end
    std::vector<int32_t> score;
    std::vector<uint32_t> next;
    Lookup_Memo memo;
};

// Cuts the Han run whose characters begin at starts[0..m) (starts[m] is its end) by the best-scoring path,
// computed from the end; of equal scores the longer word wins. At each character the words are tried by
// growing length until no word starts with the characters read.
static void cut_han_run(std::vector<Span>& spans, std::string_view text, const Lexicon_Index& index, size_t longest,
                        Han_Scratch& scratch, Lookup_Memo* memo) {
    const std::vector<size_t>& starts = scratch.starts;
    size_t m = starts.size() - 1;
    std::vector<int32_t>& score = scratch.score;
    std::vector<uint32_t>& next = scratch.next;
    score.assign(m + 1, 0);
    next.assign(m + 1, 0);
    const uint64_t empty_hash = lexicon_key_hash("");
    for (size_t w = m; w-- > 0;) {
        score[w] = score[w + 1] + unknown_character_score;
        next[w] = uint32_t(w + 1);
        size_t key_start = starts[w];
        uint64_t hash = empty_hash;
        size_t limit = std::min(m - w, longest);
        for (size_t l = 1; l <= limit; l++) {
            // Offsets from the walk over this text: in range, so the views are made without substr's checks.
            size_t end = starts[w + l];
            size_t last = starts[w + l - 1];
            hash = lexicon_key_hash_extend(hash, std::string_view(text.data() + last, end - last));
            // Most candidates that are no word end at the key bits, before the memo or the records are read.
            if (lexicon_may_hold(index, hash)) {
                Lexicon_Value found =
                    find_remembered(memo, index, hash, std::string_view(text.data() + key_start, end - key_start));
                if (found.found) {
                    int32_t candidate = int32_t(found.value) + score[w + l];
                    if (candidate >= score[w]) {
                        score[w] = candidate;
                        next[w] = uint32_t(w + l);
                    }
                }
            }
            if (!lexicon_may_extend(index, hash)) break;
        }
    }
    for (size_t e = 0; e < m; e = next[e]) spans.push_back({int64_t(starts[e]), int64_t(starts[next[e]])});
}

std::vector<Span> chinese(std::string_view text, Lexicon lexicon) {
    std::vector<Span> spans;
    // Chinese words average about two characters (six bytes): one allocation instead of a growth per doubling.
    spans.reserve(text.size() / 4 + 1);
    // The built-in block never changes: its parts are read once, not on every call (texts are often one line).
    static const Lexicon builtin = chinese_lexicon();
    static const Lexicon_Index builtin_index = lexicon_index(builtin);
    static const size_t builtin_longest = std::max<uint32_t>(1, lexicon_read_u32(builtin, 4));
    bool is_builtin = lexicon.data == builtin.data && lexicon.size == builtin.size;
    Lexicon_Index index = is_builtin ? builtin_index : lexicon_index(lexicon);
    size_t longest = is_builtin ? builtin_longest : std::max<uint32_t>(1, lexicon_read_u32(lexicon, 4));
    thread_local Han_Scratch scratch;
    Lookup_Memo* memo = nullptr;
    if (is_builtin) {
        if (scratch.memo.lexicon != lexicon.data) {
            std::fill(scratch.memo.entries.begin(), scratch.memo.entries.end(), Lookup_Memo::Entry{});
            scratch.memo.lexicon = lexicon.data;
        }
        memo = &scratch.memo;
    }
    // Runs of Han characters are cut by the lexicon, the text between them into word runs.
    size_t other_start = 0;
    size_t i = 0;
    while (i < text.size()) {
        char32_t cp;
        size_t length = utf8_decode(text, i, &cp);
        if (length == 1 || !is_han(cp)) {
            i += length;
            continue;
        }
        if (other_start < i) append_words(spans, text, int64_t(other_start), int64_t(i));
        scratch.starts.clear();
        while (i < text.size() && length > 1 && is_han(cp)) {
            scratch.starts.push_back(i);
            i += length;
            if (i < text.size()) length = utf8_decode(text, i, &cp);
        }
        scratch.starts.push_back(i);
        cut_han_run(spans, text, index, longest, scratch, memo);
        other_start = i;
    }
    if (other_start < text.size()) append_words(spans, text, int64_t(other_start), int64_t(text.size()));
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
    Lexicon_Index index = lexicon_index(lexicon);
    size_t longest = lexicon_read_u32(lexicon, 4);
    std::vector<Span> spans;
    spans.reserve(syllables.size());
    std::string candidate;
    size_t k = 0;
    while (k < syllables.size()) {
        size_t best = k + 1;
        size_t limit = std::min(syllables.size(), k + longest);
        candidate.clear();
        uint64_t hash = lexicon_key_hash("");
        for (size_t l = k; l < limit; l++) {
            if (l > k) {
                if (!lexicon_may_extend(index, hash)) break;
                std::string_view gap = text.substr(size_t(syllables[l - 1].end), size_t(syllables[l].start - syllables[l - 1].end));
                if (!is_syllable_gap(gap)) break;
                candidate.push_back(' ');
                hash = lexicon_key_hash_extend(hash, " ");
            }
            candidate += keys[l];
            hash = lexicon_key_hash_extend(hash, keys[l]);
            if (lexicon_find(index, hash, candidate).found) best = l + 1;
        }
        spans.push_back({syllables[k].start, syllables[best - 1].end});
        k = best;
    }
    return spans;
}
