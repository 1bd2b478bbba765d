// In-place search of the packed lexicon blocks, and the built-in blocks linked into the program
// (lexicon_data.cpp, generated at build time, defines the symbols).
#include <bit>
#include <cstring>

#include "domain/word_boundaries/word_boundaries.h"

extern "C" {
// Only the addresses of these symbols are used: an end symbol marks the byte after its block, so
// end minus begin is the block's size.
extern const uint8_t quenlith_chinese_lexicon_begin[];
extern const uint8_t quenlith_chinese_lexicon_end[];
extern const uint8_t quenlith_vietnamese_lexicon_begin[];
extern const uint8_t quenlith_vietnamese_lexicon_end[];
extern const uint8_t quenlith_japanese_lexicon_begin[];
extern const uint8_t quenlith_japanese_lexicon_end[];
}

// Two little-endian 32-bit numbers: the record count, then the length of the longest entry, which
// the Chinese and Vietnamese segmenters read at offset 4.
static constexpr size_t header_size = 8;
// Bytes 0-7 hold the key's hash, 8-11 its offset within the key area, 12-13 its length and 14-15
// the signed value. Records are sorted by hash, which both searches below depend on.
static constexpr size_t record_size = 16;

Lexicon chinese_lexicon() {
    return {quenlith_chinese_lexicon_begin, size_t(quenlith_chinese_lexicon_end - quenlith_chinese_lexicon_begin)};
}

Lexicon vietnamese_lexicon() {
    return {quenlith_vietnamese_lexicon_begin, size_t(quenlith_vietnamese_lexicon_end - quenlith_vietnamese_lexicon_begin)};
}

Lexicon japanese_lexicon() {
    return {quenlith_japanese_lexicon_begin, size_t(quenlith_japanese_lexicon_end - quenlith_japanese_lexicon_begin)};
}

// Copies the bytes rather than casting the pointer, since `p` need not be aligned. Both branches
// give the same number.
static uint64_t read_u64(const uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        uint64_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    } else {
        uint64_t v = 0;
        for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
        return v;
    }
}

static uint32_t read_u32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

static uint16_t read_u16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Reads 0 where four bytes do not fit. With a longest entry of 0 the Vietnamese matcher makes
// every syllable its own span; the Chinese one raises it to 1.
uint32_t lexicon_read_u32(Lexicon lexicon, size_t offset) {
    if (!lexicon.data || offset > lexicon.size || lexicon.size - offset < 4) return 0;
    return read_u32(lexicon.data + offset);
}

// Filled in stages: the records first, the tail's tables only once every check has passed. An
// early return therefore still leaves the records searchable, just without buckets.
Lexicon_Index lexicon_index(Lexicon lexicon) {
    Lexicon_Index index;
    index.lexicon = lexicon;
    if (!lexicon.data || lexicon.size < header_size) return index;
    size_t count = read_u32(lexicon.data);
    // A block shorter than its records claim is a defect of the data; search only what is there.
    size_t available = (lexicon.size - header_size) / record_size;
    index.count = count < available ? count : available;
    index.records = lexicon.data + header_size;
    index.keys_offset = header_size + index.count * record_size;
    // The index, when the block ends with its tail and every part of it fits between the records and the tail.
    static constexpr uint8_t magic[4] = {0xFF, 'Q', 'X', '2'};
    if (lexicon.size < index.keys_offset + 16) return index;
    const uint8_t* tail = lexicon.data + lexicon.size - 8;
    if (std::memcmp(tail + 4, magic, 4) != 0) return index;
    size_t offset = read_u32(tail);
    size_t end = lexicon.size - 8;
    static constexpr size_t header = 12;
    if (offset < index.keys_offset || offset > end || end - offset < header) return index;
    unsigned bucket_bits = read_u32(lexicon.data + offset);
    unsigned prefix_bits = read_u32(lexicon.data + offset + 4);
    unsigned key_bits = read_u32(lexicon.data + offset + 8);
    // A bucket width of 0 would make lexicon_find shift by 64, which is undefined. The bit tables
    // need at least 3 bits because 2^3 bits fill one byte; a prefix width of 0 means there is no
    // prefix table.
    if (bucket_bits < 1 || bucket_bits > 30 || prefix_bits > 34 || (prefix_bits > 0 && prefix_bits < 3) ||
        key_bits < 3 || key_bits > 34)
        return index;
    // One entry more than there are buckets, so that the last bucket also finds its end in the
    // next entry: 2 bits give 4 buckets and 5 entries, 20 bytes.
    size_t buckets_size = ((size_t(1) << bucket_bits) + 1) * 4;
    size_t prefixes_size = prefix_bits ? (size_t(1) << prefix_bits) / 8 : 0;
    size_t keys_size = (size_t(1) << key_bits) / 8;
    if (end - offset - header != buckets_size + prefixes_size + keys_size) return index;
    index.buckets = lexicon.data + offset + header;
    index.bucket_bits = bucket_bits;
    if (prefix_bits) {
        index.prefixes = index.buckets + buckets_size;
        index.prefix_bits = prefix_bits;
    }
    index.keys = index.buckets + buckets_size + prefixes_size;
    index.key_bits = key_bits;
    return index;
}

Lexicon_Value lexicon_find(const Lexicon_Index& index, uint64_t hash, std::string_view key) {
    if (!lexicon_may_hold(index, hash)) return {};
    const uint8_t* records = index.records;
    size_t low = 0, high = index.count;
    if (index.buckets) {
        // The hash's top bits choose the bucket; sorting by hash keeps its records adjacent.
        size_t bucket = size_t(hash >> (64 - index.bucket_bits));
        size_t first = read_u32(index.buckets + bucket * 4), last = read_u32(index.buckets + bucket * 4 + 4);
        // Clamping keeps both bounds within the record count, and a start beyond the end becomes
        // an empty range.
        high = last < high ? last : high;
        low = first < high ? first : high;
    } else {
        // Branch-free lower bound: the first record whose hash is >= `hash` (the loop's only branch is its
        // length, which the predictor learns; the compare becomes a conditional move).
        size_t length = high;
        // For hashes 10, 20, 30, 40, 50 and a target of 40: 30 is below, so low is 3 and length 2;
        // 50 is not, so length is 1; 40 is not, so length is 0 and low stays 3.
        while (length > 0) {
            size_t half = length / 2;
            bool below = read_u64(records + (low + half) * record_size) < hash;
            low = below ? low + half + 1 : low;
            length = below ? length - half - 1 : half;
        }
    }
    const Lexicon& lexicon = index.lexicon;
    for (size_t i = low; i < high; i++) {
        const uint8_t* record = records + i * record_size;
        uint64_t record_hash = read_u64(record);
        // A bucket also holds smaller hashes, which come before the wanted one.
        if (record_hash < hash) continue;
        if (record_hash > hash) break;
        size_t offset = read_u32(record + 8);
        size_t length = read_u16(record + 12);
        // Different keys can share a hash, so a mismatch moves on to the next record instead of
        // ending the search.
        if (length != key.size()) continue;
        // The first test keeps the subtraction in the second from wrapping below zero.
        if (index.keys_offset + offset > lexicon.size || lexicon.size - index.keys_offset - offset < length) continue;
        if (length == 0 || std::memcmp(lexicon.data + index.keys_offset + offset, key.data(), length) == 0)
            return {int16_t(read_u16(record + 14)), true};
    }
    return {};
}

// Parses the block's header and tail on each call; loops with many look-ups keep a Lexicon_Index
// and call lexicon_find, as the segmenters do.
Lexicon_Value lexicon_lookup_hashed(Lexicon lexicon, uint64_t hash, std::string_view key) {
    return lexicon_find(lexicon_index(lexicon), hash, key);
}

Lexicon_Value lexicon_lookup(Lexicon lexicon, std::string_view key) {
    return lexicon_lookup_hashed(lexicon, lexicon_key_hash(key), key);
}
