// The lexicon blocks the build generates and links in, read record by record: the layout the in-place search
// relies on (records sorted by hash, every hash the FNV-1a of its key, keys inside the block), every key found
// again by the search, and the contents each segmenter expects (score range, key forms, parameters, the rows
// whose values bind).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "domain/base/utf8.h"
#include "domain/word_boundaries/vietnamese_key.h"
#include "domain/word_boundaries/word_boundaries.h"

#include "test_lexicon.h"

namespace {

struct Lexicon_Record {
    uint64_t hash = 0;
    std::string key;
    int16_t value = 0;
};

uint64_t read_u64_le(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

// Every record of a block; adds a failure and stops at the first record that does not fit the block.
std::vector<Lexicon_Record> records_of(Lexicon lexicon) {
    std::vector<Lexicon_Record> records;
    uint32_t count = lexicon_read_u32(lexicon, 0);
    size_t keys_offset = 8 + size_t(count) * 16;
    EXPECT_LE(keys_offset, lexicon.size);
    if (keys_offset > lexicon.size) return records;
    records.reserve(count);
    for (size_t i = 0; i < count; i++) {
        const uint8_t* record = lexicon.data + 8 + i * 16;
        size_t offset = lexicon_read_u32(lexicon, 8 + i * 16 + 8);
        size_t length = size_t(record[12]) | size_t(record[13]) << 8;
        if (keys_offset + offset + length > lexicon.size) {
            ADD_FAILURE() << "record " << i << " points past the block";
            return records;
        }
        Lexicon_Record r;
        r.hash = read_u64_le(record);
        r.key.assign(reinterpret_cast<const char*>(lexicon.data + keys_offset + offset), length);
        r.value = int16_t(uint16_t(record[14] | record[15] << 8));
        records.push_back(std::move(r));
    }
    return records;
}

// What every block must satisfy for lexicon_lookup to find each of its keys.
void expect_searchable_layout(Lexicon lexicon, const std::vector<Lexicon_Record>& records) {
    std::set<std::string> keys;
    for (size_t i = 0; i < records.size(); i++) {
        const Lexicon_Record& r = records[i];
        ASSERT_FALSE(r.key.empty()) << i;
        ASSERT_EQ(r.hash, test_fnv1a(r.key)) << r.key;
        if (i > 0) {
            ASSERT_LE(records[i - 1].hash, r.hash) << "records out of hash order at " << i;
        }
        ASSERT_TRUE(utf8_is_valid(r.key)) << i;
        ASSERT_TRUE(keys.insert(r.key).second) << "duplicate key " << r.key;
        Lexicon_Value found = lexicon_lookup(lexicon, r.key);
        ASSERT_TRUE(found.found) << r.key;
        ASSERT_EQ(found.value, r.value) << r.key;
    }
}

}  // namespace

TEST(LexiconBlocks, ChineseScoresAndWordLengths) {
    Lexicon lexicon = chinese_lexicon();
    std::vector<Lexicon_Record> records = records_of(lexicon);
    ASSERT_GT(records.size(), 300000u);
    expect_searchable_layout(lexicon, records);
    size_t longest = 0;
    int16_t highest = INT16_MIN;
    for (const Lexicon_Record& r : records) {
        size_t characters = utf8_count_code_points(r.key);
        longest = std::max(longest, characters);
        highest = std::max(highest, r.value);
        // Every stored word beats an unknown character (-4585) and no word is certain.
        ASSERT_GT(r.value, -4585) << r.key;
        ASSERT_LE(r.value, 0) << r.key;
        ASSERT_LE(r.key.size(), 48u) << r.key;
    }
    EXPECT_EQ(lexicon_read_u32(lexicon, 4), longest);
    EXPECT_EQ(longest, 16u);
    EXPECT_EQ(highest, -1080);   // "了", the most frequent word

    // The rows whose values bind: the segmenter's telling cuts depend on them exactly.
    const std::pair<const char*, int16_t> rows[] = {
        {"了", -1080},     {"是", -1107},     {"的", -1341},     {"人", -1346},     {"一", -1439},
        {"中国", -1572},   {"我们", -1641},   {"研究", -1907},   {"北京", -1911},   {"市", -1872},
        {"大学", -2050},   {"长江", -2064},   {"命", -2189},     {"中华人民共和国", -2228},
        {"市长", -2261},   {"南京", -2311},   {"生命", -2319},   {"江", -2355},     {"长江大桥", -2471},
        {"大桥", -2512},   {"北京大学", -2633}, {"南京市", -2634}, {"上海市", -2651}, {"研究生", -2664},
        {"起源", -2712},
    };
    for (const auto& [key, value] : rows) {
        Lexicon_Value found = lexicon_lookup(lexicon, key);
        EXPECT_TRUE(found.found) << key;
        EXPECT_EQ(found.value, value) << key;
    }
}

// The segmenter builds its candidates from syllable keys; an entry stored in any other form is never found.
TEST(LexiconBlocks, VietnameseEntriesAreInSyllableKeyForm) {
    Lexicon lexicon = vietnamese_lexicon();
    std::vector<Lexicon_Record> records = records_of(lexicon);
    ASSERT_GT(records.size(), 30000u);
    expect_searchable_layout(lexicon, records);
    size_t longest = 0;
    for (const Lexicon_Record& r : records) {
        ASSERT_EQ(r.value, 1) << r.key;
        size_t syllables = 0;
        std::string rebuilt;
        for (size_t start = 0; start <= r.key.size();) {
            size_t end = std::min(r.key.find(' ', start), r.key.size());
            ASSERT_LT(start, end) << "empty syllable in «" << r.key << "»";
            if (!rebuilt.empty()) rebuilt.push_back(' ');
            rebuilt += vietnamese_syllable_key(std::string_view(r.key).substr(start, end - start));
            syllables++;
            start = end + 1;
        }
        ASSERT_EQ(rebuilt, r.key) << "not in key form";
        longest = std::max(longest, syllables);
    }
    EXPECT_EQ(lexicon_read_u32(lexicon, 4), longest);
    EXPECT_EQ(longest, 9u);
}

TEST(LexiconBlocks, JapaneseWeightsOfThePublishedModel) {
    Lexicon lexicon = japanese_lexicon();
    std::vector<Lexicon_Record> records = records_of(lexicon);
    expect_searchable_layout(lexicon, records);
    EXPECT_EQ(lexicon_read_u32(lexicon, 4), 0u);
    // The model's 1,340 weights plus the ASCII spelling of the end marker's UW5 key.
    EXPECT_GE(records.size(), 1340u);
    EXPECT_LE(records.size(), 1341u);
    const std::set<std::string> templates = {
        "UP1", "UP2", "UP3", "BP1", "BP2", "UW1", "UW2", "UW3", "UW4", "UW5", "UW6", "BW1", "BW2", "BW3",
        "TW1", "TW2", "TW3", "TW4", "UC1", "UC2", "UC3", "UC4", "UC5", "UC6", "BC1", "BC2", "BC3", "TC1",
        "TC2", "TC3", "TC4", "UQ1", "UQ2", "UQ3", "BQ1", "BQ2", "BQ3", "BQ4", "TQ1", "TQ2", "TQ3", "TQ4"};
    ASSERT_EQ(templates.size(), 42u);
    for (const Lexicon_Record& r : records) {
        size_t colon = r.key.find(':');
        ASSERT_NE(colon, std::string::npos) << r.key;
        EXPECT_TRUE(templates.count(r.key.substr(0, colon))) << r.key;
        EXPECT_LE(r.key.size(), 48u) << r.key;
    }
    struct Weight {
        const char* name;
        std::vector<std::string_view> parts;
        int32_t weight;
    } weights[] = {
        {"UC1", {"A"}, 484},         {"UC1", {"K"}, 93},         {"UC1", {"M"}, 645},
        {"UC1", {"O"}, -505},        {"BC1", {"H", "H"}, 6},     {"BC1", {"I", "I"}, 2461},
        {"BC1", {"K", "H"}, 406},    {"BC1", {"O", "H"}, -1378}, {"UP1", {"O"}, -214},
        {"BP2", {"B", "O"}, 60},     {"BP2", {"O", "O"}, -1762}, {"TW1", {"東", "京", "都"}, 2026},
        {"TW1", {"に", "つ", "い"}, -4681}, {"UW5", {"E2"}, -32768},
    };
    for (const Weight& w : weights) {
        int32_t got = 0;
        switch (w.parts.size()) {
        case 1: got = japanese_feature_weight(lexicon, w.name, {w.parts[0]}); break;
        case 2: got = japanese_feature_weight(lexicon, w.name, {w.parts[0], w.parts[1]}); break;
        default: got = japanese_feature_weight(lexicon, w.name, {w.parts[0], w.parts[1], w.parts[2]}); break;
        }
        EXPECT_EQ(got, w.weight) << w.name;
    }
}

// The index each built-in block ends with: every key found through it as by bisection, absent keys absent either
// way, the prefix bits set for every proper prefix the segmenters read on the way to a longer key, and the key
// bits set for every key while they turn most absent keys away before the records.
TEST(LexiconBlocks, IndexAgreesWithBisectionAndCoversEveryPrefix) {
    struct Block {
        const char* name;
        Lexicon lexicon;
        bool prefixes;
        char unit_end;  // 0: after every character; ' ': before every space
    } blocks[] = {{"Chinese", chinese_lexicon(), true, 0},
                  {"Vietnamese", vietnamese_lexicon(), true, ' '},
                  {"Japanese", japanese_lexicon(), false, 0}};
    for (const Block& block : blocks) {
        SCOPED_TRACE(block.name);
        Lexicon_Index indexed = lexicon_index(block.lexicon);
        ASSERT_NE(indexed.buckets, nullptr);
        EXPECT_EQ(indexed.prefixes != nullptr, block.prefixes);
        Lexicon bare = block.lexicon;
        bare.size -= 8;  // without the tail the block is bisected
        Lexicon_Index bisected = lexicon_index(bare);
        ASSERT_EQ(bisected.buckets, nullptr);
        ASSERT_NE(indexed.keys, nullptr);
        size_t checked = 0, absent = 0, turned_away = 0;
        for (const Lexicon_Record& r : records_of(block.lexicon)) {
            ASSERT_TRUE(lexicon_may_hold(indexed, lexicon_key_hash(r.key))) << r.key;
            for (size_t i = 0; i < r.key.size();) {
                if (block.unit_end == 0) {
                    i = utf8_next(r.key, i);
                } else {
                    i = std::min(r.key.find(' ', i + 1), r.key.size());
                }
                std::string_view prefix = std::string_view(r.key).substr(0, i);
                uint64_t hash = lexicon_key_hash(prefix);
                Lexicon_Value fast = lexicon_find(indexed, hash, prefix), slow = lexicon_find(bisected, hash, prefix);
                ASSERT_EQ(fast.found, slow.found) << prefix;
                ASSERT_EQ(fast.value, slow.value) << prefix;
                if (i < r.key.size()) ASSERT_TRUE(lexicon_may_extend(indexed, hash)) << prefix << " of " << r.key;
                // A key with one byte more is (almost always) absent: both searches must say so alike.
                std::string longer = std::string(prefix) + "\x01";
                uint64_t longer_hash = lexicon_key_hash(longer);
                bool found = lexicon_find(bisected, longer_hash, longer).found;
                ASSERT_EQ(lexicon_find(indexed, longer_hash, longer).found, found);
                if (!found) {
                    absent++;
                    if (!lexicon_may_hold(indexed, longer_hash)) turned_away++;
                }
                checked++;
            }
        }
        EXPECT_GT(checked, 0u);
        EXPECT_GT(turned_away, absent * 8 / 10);
    }
    // An index whose parts do not fit its block is ignored, and the block is bisected.
    std::vector<uint8_t> damaged(chinese_lexicon().data, chinese_lexicon().data + chinese_lexicon().size);
    damaged[damaged.size() - 8] ^= 0x40;  // the index offset
    Lexicon_Index ignored = lexicon_index({damaged.data(), damaged.size()});
    EXPECT_EQ(ignored.buckets, nullptr);
    EXPECT_EQ(lexicon_lookup({damaged.data(), damaged.size()}, "长江大桥").value, -2471);
}
