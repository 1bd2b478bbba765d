// Word boundaries: the word spans of a text in the languages written without spaces (Chinese, Japanese) and in
// Vietnamese, whose words are groups of space-separated syllables. Other languages get no spans.
//
// The three lexicons (Chinese word scores, Vietnamese words, Japanese segmenter weights) are read-only byte
// blocks linked into the program and searched in place: nothing is parsed or indexed at start. Layout, all
// integers little-endian:
//   u32 count, u32 parameter (Chinese: longest word in characters; Vietnamese: longest entry in syllables;
//   Japanese: 0), then `count` records of {u64 FNV-1a hash of the key, u32 key offset, u16 key length,
//   i16 value} sorted by hash, then the key bytes. Keys with equal hashes lie next to each other.
// The built-in blocks end with an index that makes a look-up one step instead of a bisection:
//   u32 bucket bits B, u32 prefix bits P, u32 key bits K, (2^B + 1) x u32 bucket starts (the first record whose
//   hash's top B bits are >= the bucket number), 2^P / 8 bytes of prefix bits, 2^K / 8 bytes of key bits, then
//   the 8-byte tail {u32 offset of the index, bytes FF 'Q' 'X' '2'}. Prefix bit number (hash >> (64 - P)) is set
//   for the hash of every proper prefix of a key that ends at a unit boundary (a character; in the Vietnamese
//   block, a syllable): when its bit is clear, no key starts with what has been read so far plus another unit.
//   P = 0: no prefix bits. Key bit number lexicon_key_bit(hash, K) is set for the hash of every key: when its
//   bit is clear, the key is not in the block, and the records need not be read. A block without the tail (the small
//   ones tests build) is bisected.
//
// The segmenters take the lexicon as a parameter so that tests can pass a small one; the built-in lexicons
// are the defaults. The Japanese segmenter gathers its lexicon's weights into tables once per call (once per
// process for the built-in lexicon). Everything here is pure except the cache, which belongs to its one caller
// (the UI thread).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// ==== Records ===================================================================================

enum class Word_Segmenter : int64_t { None = 0, Japanese = 1, Chinese = 2, Vietnamese = 3 };

// One word: byte offsets into the segmented text, start < end. Spans are in text order and never overlap.
struct Span {
    int64_t start = 0;
    int64_t end = 0;

    bool operator==(const Span&) const = default;
};

// A lexicon block (see the layout above). The bytes are not owned.
struct Lexicon {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

struct Lexicon_Value {
    int16_t value = 0;
    bool found = false;
};

// One code point of a text with its Japanese character type.
struct Character {
    std::string_view text;  // the code point's bytes (one byte for an invalid byte)
    int64_t start = 0;
    int64_t end = 0;
    char type = 'O';  // M numeral, H Han, I hiragana, K katakana, A Latin letter, N digit, O other
};

// Cache key: the whole text and the segmenter (equal when both are byte-for-byte equal).
struct Word_Boundary_Key {
    std::string text;
    Word_Segmenter segmenter = Word_Segmenter::None;

    bool operator==(const Word_Boundary_Key&) const = default;
};

// Hash and equality also accept a borrowed key, so that a cache hit allocates nothing.
struct Word_Boundary_Key_View {
    std::string_view text;
    Word_Segmenter segmenter = Word_Segmenter::None;
};

struct Word_Boundary_Key_Hash {
    using is_transparent = void;
    size_t operator()(const Word_Boundary_Key& key) const;
    size_t operator()(const Word_Boundary_Key_View& key) const;
};

struct Word_Boundary_Key_Equal {
    using is_transparent = void;
    bool operator()(const Word_Boundary_Key& a, const Word_Boundary_Key& b) const { return a == b; }
    bool operator()(const Word_Boundary_Key_View& a, const Word_Boundary_Key& b) const {
        return a.segmenter == b.segmenter && a.text == b.text;
    }
    bool operator()(const Word_Boundary_Key& a, const Word_Boundary_Key_View& b) const { return (*this)(b, a); }
};

// The spans of texts seen before. `total_bytes` is the sum over the entries of the key text's length plus 16
// bytes per span; an insertion that would pass 2 MiB empties the whole cache first.
struct Word_Boundary_Cache {
    std::unordered_map<Word_Boundary_Key, std::vector<Span>, Word_Boundary_Key_Hash, Word_Boundary_Key_Equal> entries;
    int64_t total_bytes = 0;
};

// Script-detection memo for one laid-out text without a language: detected once, then reused.
struct Word_Segmenter_Memo {
    bool detected = false;
    Word_Segmenter segmenter = Word_Segmenter::None;
};

// ==== Lexicons ==================================================================================

Lexicon chinese_lexicon();
Lexicon vietnamese_lexicon();
Lexicon japanese_lexicon();

// A lexicon block's parts, read once so that a segmenter's many look-ups do not read the header again.
struct Lexicon_Index {
    Lexicon lexicon;
    const uint8_t* records = nullptr;
    size_t count = 0;        // records that fit the block
    size_t keys_offset = 0;  // where the key bytes begin
    const uint8_t* buckets = nullptr;  // null: no index, bisect
    unsigned bucket_bits = 0;
    const uint8_t* prefixes = nullptr;  // null: no prefix bits
    unsigned prefix_bits = 0;
    const uint8_t* keys = nullptr;  // null: no key bits
    unsigned key_bits = 0;
};

// The parts of a block; an index that does not fit the block is ignored.
Lexicon_Index lexicon_index(Lexicon lexicon);
// The record of `key` (whose FNV-1a hash is `hash`): through the bucket index, else by bisection. No allocation.
Lexicon_Value lexicon_find(const Lexicon_Index& index, uint64_t hash, std::string_view key);
// False only when no key starts with the key of `hash` followed by another unit (see the prefix bits above).
// Inline, as the hash step below: the Chinese segmenter asks both once per character of every candidate word.
inline bool lexicon_may_extend(const Lexicon_Index& index, uint64_t hash) {
    if (!index.prefixes) return true;
    uint64_t bit = hash >> (64 - index.prefix_bits);
    return (index.prefixes[bit >> 3] >> (bit & 7)) & 1;
}

// The key bit of a hash among 2^bits. Not the hash's own top bits: FNV-1a's last step multiplies by a prime
// whose high part is 2^40, so keys that differ only in their last byte (two Han characters of one block of 64,
// a candidate and the word it falls one character short of) share their top bits. A second multiplication
// carries every bit of the hash into the top ones.
inline uint64_t lexicon_key_bit(uint64_t hash, unsigned bits) {
    return (hash * 0x9E3779B97F4A7C15ull) >> (64 - bits);
}

// False only when no key has the hash `hash` (see the key bits above): the key is absent. Inline, asked before
// any other look-up of a candidate word; most candidates that are no word end here.
inline bool lexicon_may_hold(const Lexicon_Index& index, uint64_t hash) {
    if (!index.keys) return true;
    uint64_t bit = lexicon_key_bit(hash, index.key_bits);
    return (index.keys[bit >> 3] >> (bit & 7)) & 1;
}

// FNV-1a (64-bit) hash, then lexicon_find. No allocation.
Lexicon_Value lexicon_lookup(Lexicon lexicon, std::string_view key);
// The same look-up with the key's FNV-1a hash already computed (the Chinese segmenter extends it per character).
Lexicon_Value lexicon_lookup_hashed(Lexicon lexicon, uint64_t hash, std::string_view key);
inline uint64_t lexicon_key_hash_extend(uint64_t hash, std::string_view more) {
    for (unsigned char c : more) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}
inline uint64_t lexicon_key_hash(std::string_view key) { return lexicon_key_hash_extend(0xcbf29ce484222325ull, key); }
// A little-endian u32 at `offset` (0 beyond the block).
uint32_t lexicon_read_u32(Lexicon lexicon, size_t offset);

// ==== Choosing a segmenter ======================================================================

// The part of the code before the first '_' or '-', compared without case with "ja", "zh" and "vi".
Word_Segmenter word_segmenter_for_language(std::string_view language);
// Japanese at the first hiragana or katakana; otherwise Chinese when any Han character occurs; else None.
// Vietnamese is never detected from the script.
Word_Segmenter detect_word_segmenter(std::string_view text);
// The segmenter for a text: from `language` when it is not empty, else from the script (through `memo` when
// one is given).
Word_Segmenter word_segmenter_for_text(std::string_view language, std::string_view text, Word_Segmenter_Memo* memo);

// ==== Segmenters ================================================================================

// Appends the runs of word code points (letters, digits, combining marks, U+30FC, U+FF70) of text[from, to);
// a mark never begins a word. Offsets are clamped to the text.
void append_words(std::vector<Span>& spans, std::string_view text, int64_t from, int64_t to);

// Chinese: best-scoring path over the scored word list in each run of Han characters; other runs by
// append_words.
std::vector<Span> chinese(std::string_view text, Lexicon lexicon = chinese_lexicon());
// Vietnamese: greedy longest match of syllable sequences separated only by tabs, spaces and no-break spaces.
std::vector<Span> vietnamese(std::string_view text, Lexicon lexicon = vietnamese_lexicon());
// Japanese: the TinySegmenter classifier between characters; no boundary before a combining mark; each word
// is reduced to its word runs.
std::vector<Span> japanese(std::string_view text, Lexicon lexicon = japanese_lexicon());

// The code points of a text with their Japanese character types.
std::vector<Character> characters(std::string_view text);
// Weight of the feature `name` over the joined `parts` ("BW1:大阪"); 0 when absent.
int32_t japanese_feature_weight(Lexicon lexicon, std::string_view name, std::initializer_list<std::string_view> parts);

// The spans of `text` by `segmenter` with the built-in lexicons (None: no spans). Caller owns the result.
std::vector<Span> word_spans(std::string_view text, Word_Segmenter segmenter);

// ==== Cache =====================================================================================

// The cached spans of (text, segmenter), computed and stored on a miss. Empty for an empty text or segmenter
// None. The returned view belongs to the cache and stays valid until the next call on it. One thread only.
std::span<const Span> word_boundary_cache_spans(Word_Boundary_Cache& cache, std::string_view text,
                                                Word_Segmenter segmenter);
// Frees every entry and zeroes the cache.
void free_word_boundary_cache(Word_Boundary_Cache& cache);
