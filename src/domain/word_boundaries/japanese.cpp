// The Japanese segmenter: TinySegmenter's linear classifier between characters, with the model's weights kept
// in the Japanese lexicon as "<feature>:<joined parts>" keys.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "domain/base/utf8.h"
#include "domain/unicode_properties.h"
#include "domain/word_boundaries/word_boundaries.h"

static constexpr int32_t bias = -332;
static constexpr size_t key_buffer_size = 48;  // longer keys would be cut; no feature reaches that length

static char character_type(char32_t cp) {
    static const char32_t numerals[] = {U'一', U'二', U'三', U'四', U'五', U'六', U'七', U'八',
                                        U'九', U'十', U'百', U'千', U'万', U'億', U'兆'};
    for (char32_t n : numerals)
        if (cp == n) return 'M';
    if ((cp >= 0x4E00 && cp <= 0x9FA0) || cp == 0x3005 || cp == 0x3006 || cp == 0x30F5 || cp == 0x30F6 ||
        (cp >= 0x20000 && cp <= 0x323AF))
        return 'H';
    if (cp >= 0x3041 && cp <= 0x3093) return 'I';
    if ((cp >= 0x30A1 && cp <= 0x30F4) || cp == 0x30FC || (cp >= 0xFF70 && cp <= 0xFF9E)) return 'K';
    if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= 0xFF21 && cp <= 0xFF3A) ||
        (cp >= 0xFF41 && cp <= 0xFF5A))
        return 'A';
    if ((cp >= '0' && cp <= '9') || (cp >= 0xFF10 && cp <= 0xFF19)) return 'N';
    return 'O';
}

std::vector<Character> characters(std::string_view text) {
    std::vector<Character> out;
    out.reserve(text.size() / 2 + 1);
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        size_t length = utf8_decode(text, i, &cp);
        bool invalid = cp == 0xFFFD && length == 1;
        out.push_back({text.substr(i, length), int64_t(i), int64_t(i + length), invalid ? 'O' : character_type(cp)});
        i += length;
    }
    return out;
}

int32_t japanese_feature_weight(Lexicon lexicon, std::string_view name, std::initializer_list<std::string_view> parts) {
    char key[key_buffer_size];
    size_t used = 0;
    auto put = [&](std::string_view piece) {
        size_t n = std::min(piece.size(), key_buffer_size - used);
        std::memcpy(key + used, piece.data(), n);
        used += n;
    };
    put(name);
    put(":");
    for (std::string_view part : parts) put(part);
    Lexicon_Value found = lexicon_lookup(lexicon, std::string_view(key, used));
    return found.found ? found.value : 0;
}

// ---- The model as tables --------------------------------------------------------------------------
//
// The classifier's score at a boundary is a sum of weights looked up by string keys. The same sum is read here
// from tables built once from the lexicon: features over character types and earlier decisions from small
// arrays; features over characters from an array by item number (one letter) and a hash table by item numbers
// (two or three letters). An item is a character, an invalid byte or one of the six boundary markers; every
// item that occurs in some weight's key gets a number (1, 2, …), and an item without a number occurs in no
// key, so every weight over it is 0.

static constexpr char type_letters[] = "MHIKANO";  // a character type's index is its place here
static constexpr int type_count = 7;
static constexpr char decision_letters[] = "UOB";  // earlier decisions: unknown, no boundary, boundary
static constexpr int decision_count = 3;
static const char* const marker_texts[] = {"B3", "B2", "B1", "E1", "E2", "E3"};
static constexpr uint32_t marker_item = 0x110000;        // + marker index
static constexpr uint32_t invalid_byte_item = 0x110100;  // + byte

static int type_index(char type) { return int(std::strchr(type_letters, type) - type_letters); }

// Open addressing over non-zero 64-bit keys, at most half full.
struct Item_Table {
    std::vector<uint64_t> keys;
    std::vector<int32_t> values;
    size_t mask = 0;

    static size_t slot_of(uint64_t key) { return size_t((key * 0x9E3779B97F4A7C15ull) >> 32); }
    void reserve(size_t count) {
        size_t size = 16;
        while (size < 2 * count) size *= 2;
        keys.assign(size, 0);
        values.assign(size, 0);
        mask = size - 1;
    }
    // Reserve first; a key put twice keeps its first value.
    void put(uint64_t key, int32_t value) {
        for (size_t i = slot_of(key) & mask;; i = (i + 1) & mask) {
            if (keys[i] == key) return;
            if (keys[i] == 0) {
                keys[i] = key;
                values[i] = value;
                return;
            }
        }
    }
    int32_t get(uint64_t key) const {
        for (size_t i = slot_of(key) & mask;; i = (i + 1) & mask) {
            if (keys[i] == key) return values[i];
            if (keys[i] == 0) return 0;
        }
    }
};

// Features over characters: UW1-UW6 (one item), BW1-BW3 (two), TW1-TW4 (three).
struct Word_Feature {
    const char* name;
    int items;
    int number;  // UW: the window position 0-5; BW 0-2 and TW 3-6 in the pair and triple table keys
};
static constexpr Word_Feature word_features[] = {
    {"UW1", 1, 0}, {"UW2", 1, 1}, {"UW3", 1, 2}, {"UW4", 1, 3}, {"UW5", 1, 4}, {"UW6", 1, 5},
    {"BW1", 2, 0}, {"BW2", 2, 1}, {"BW3", 2, 2},
    {"TW1", 3, 3}, {"TW2", 3, 4}, {"TW3", 3, 5}, {"TW4", 3, 6},
};

static uint64_t tuple_key(int feature, uint32_t a, uint32_t b, uint32_t c = 0) {
    return uint64_t(feature + 1) << 60 | uint64_t(a) << 40 | uint64_t(b) << 20 | c;
}

struct Japanese_Model {
    // Weights by decision (p) and type (c) indexes, named after the feature tables.
    int32_t up[3][decision_count] = {};
    int32_t bp[2][decision_count * decision_count] = {};
    int32_t uc[6][type_count] = {};
    int32_t bc[3][type_count * type_count] = {};
    int32_t tc[4][type_count * type_count * type_count] = {};
    int32_t uq[3][decision_count * type_count] = {};
    int32_t bq[4][decision_count * type_count * type_count] = {};
    int32_t tq[4][decision_count * type_count * type_count * type_count] = {};
    Item_Table item_numbers;         // item + 1 -> its number
    std::vector<std::array<int32_t, 6>> unigram;  // by item number: UW1-UW6
    Item_Table tuples;               // tuple_key -> BW/TW weight
};

// Every way to read `text` as exactly `count` items, each a marker's text, a character or an invalid byte
// (read as the text decoder reads it). Markers are ASCII letter pairs, so "B1" is also the items 'B', '1'.
template <typename On_Items>
static void each_reading(std::string_view text, int count, uint32_t* items, int filled, On_Items& on_items) {
    if (text.empty() || filled == count) {
        if (text.empty() && filled == count) on_items(items);
        return;
    }
    for (size_t m = 0; m < std::size(marker_texts); m++) {
        if (text.substr(0, 2) == marker_texts[m]) {
            items[filled] = marker_item + uint32_t(m);
            each_reading(text.substr(2), count, items, filled + 1, on_items);
        }
    }
    char32_t cp;
    size_t length = utf8_decode(text, 0, &cp);
    items[filled] = cp == 0xFFFD && length == 1 ? invalid_byte_item + uint8_t(text[0]) : uint32_t(cp);
    each_reading(text.substr(length), count, items, filled + 1, on_items);
}

static uint32_t read_u32_at(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

static void build_word_tables(Japanese_Model& model, Lexicon lexicon) {
    Lexicon_Index index = lexicon_index(lexicon);
    struct Reading {
        int feature;  // index into word_features
        int16_t value;
        std::array<uint32_t, 3> items;
    };
    std::vector<Reading> readings;
    for (size_t r = 0; r < index.count; r++) {
        const uint8_t* record = index.records + r * 16;
        size_t offset = read_u32_at(record + 8), length = size_t(record[12] | record[13] << 8);
        if (index.keys_offset + offset > lexicon.size || lexicon.size - index.keys_offset - offset < length) continue;
        std::string_view key(reinterpret_cast<const char*>(lexicon.data + index.keys_offset + offset), length);
        if (key.size() < 4 || key[3] != ':') continue;
        for (int f = 0; f < int(std::size(word_features)); f++) {
            if (key.substr(0, 3) != word_features[f].name) continue;
            int16_t value = int16_t(uint16_t(record[14] | record[15] << 8));
            uint32_t items[3] = {};
            auto add = [&](const uint32_t* read) { readings.push_back({f, value, {read[0], read[1], read[2]}}); };
            each_reading(key.substr(4), word_features[f].items, items, 0, add);
        }
    }
    // Number the items in order of first appearance.
    size_t item_count = 0;
    for (const Reading& r : readings) item_count += size_t(word_features[r.feature].items);
    model.item_numbers.reserve(item_count);
    uint32_t numbered = 0;
    auto number_of = [&](uint32_t item) {
        uint32_t number = uint32_t(model.item_numbers.get(uint64_t(item) + 1));
        if (number == 0) {
            number = ++numbered;
            model.item_numbers.put(uint64_t(item) + 1, int32_t(number));
        }
        return number;
    };
    model.tuples.reserve(readings.size());
    for (Reading& r : readings)
        for (int i = 0; i < word_features[r.feature].items; i++) r.items[size_t(i)] = number_of(r.items[size_t(i)]);
    model.unigram.assign(numbered + 1, {});
    for (const Reading& r : readings) {
        const Word_Feature& feature = word_features[r.feature];
        if (feature.items == 1) model.unigram[r.items[0]][size_t(feature.number)] = r.value;
        else model.tuples.put(tuple_key(feature.number, r.items[0], r.items[1], r.items[2]), r.value);
    }
}

static void build_type_tables(Japanese_Model& model, Lexicon lexicon) {
    auto p = [](int i) { return std::string_view(decision_letters + i, 1); };
    auto c = [](int i) { return std::string_view(type_letters + i, 1); };
    auto w = [&](const char* name, std::initializer_list<std::string_view> parts) {
        return japanese_feature_weight(lexicon, name, parts);
    };
    static const char* const up[] = {"UP1", "UP2", "UP3"}, *const bp[] = {"BP1", "BP2"};
    static const char* const uc[] = {"UC1", "UC2", "UC3", "UC4", "UC5", "UC6"}, *const bc[] = {"BC1", "BC2", "BC3"};
    static const char* const tc[] = {"TC1", "TC2", "TC3", "TC4"}, *const uq[] = {"UQ1", "UQ2", "UQ3"};
    static const char* const bq[] = {"BQ1", "BQ2", "BQ3", "BQ4"}, *const tq[] = {"TQ1", "TQ2", "TQ3", "TQ4"};
    for (int a = 0; a < decision_count; a++) {
        for (int f = 0; f < 3; f++) model.up[f][a] = w(up[f], {p(a)});
        for (int b = 0; b < decision_count; b++)
            for (int f = 0; f < 2; f++) model.bp[f][a * decision_count + b] = w(bp[f], {p(a), p(b)});
    }
    for (int a = 0; a < type_count; a++) {
        for (int f = 0; f < 6; f++) model.uc[f][a] = w(uc[f], {c(a)});
        for (int b = 0; b < type_count; b++) {
            for (int f = 0; f < 3; f++) model.bc[f][a * type_count + b] = w(bc[f], {c(a), c(b)});
            for (int d = 0; d < type_count; d++)
                for (int f = 0; f < 4; f++) model.tc[f][(a * type_count + b) * type_count + d] = w(tc[f], {c(a), c(b), c(d)});
        }
    }
    for (int q = 0; q < decision_count; q++) {
        for (int a = 0; a < type_count; a++) {
            for (int f = 0; f < 3; f++) model.uq[f][q * type_count + a] = w(uq[f], {p(q), c(a)});
            for (int b = 0; b < type_count; b++) {
                int pab = (q * type_count + a) * type_count + b;
                for (int f = 0; f < 4; f++) model.bq[f][pab] = w(bq[f], {p(q), c(a), c(b)});
                for (int d = 0; d < type_count; d++)
                    for (int f = 0; f < 4; f++) model.tq[f][pab * type_count + d] = w(tq[f], {p(q), c(a), c(b), c(d)});
            }
        }
    }
}

static std::unique_ptr<Japanese_Model> build_model(Lexicon lexicon) {
    auto model = std::make_unique<Japanese_Model>();
    build_type_tables(*model, lexicon);
    build_word_tables(*model, lexicon);
    return model;
}

// ---- Segmenting ----------------------------------------------------------------------------------------

// One place of the sequence the classifier walks: three start markers, the characters, three end markers.
struct Place {
    uint32_t item = 0;  // item number; 0: in no key
    int type = type_count - 1;
    bool mark = false;  // a combining mark: never a boundary before it
    int64_t start = 0;  // byte offset of a character
};

static uint32_t item_number(const Japanese_Model& model, uint32_t item) {
    return uint32_t(model.item_numbers.get(uint64_t(item) + 1));
}

static std::vector<Span> segment(const Japanese_Model& model, std::string_view text) {
    thread_local std::vector<Place> places;
    places.clear();
    for (uint32_t m = 0; m < 3; m++) places.push_back({item_number(model, marker_item + m)});
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        size_t length = utf8_decode(text, i, &cp);
        bool invalid = cp == 0xFFFD && length == 1;
        uint32_t item = invalid ? invalid_byte_item + uint8_t(text[i]) : uint32_t(cp);
        places.push_back({item_number(model, item), type_index(invalid ? 'O' : character_type(cp)),
                          !invalid && rune_is_mark(cp), int64_t(i)});
        i += length;
    }
    for (uint32_t m = 3; m < 6; m++) places.push_back({item_number(model, marker_item + m)});

    std::vector<Span> spans;
    spans.reserve(text.size() / 4 + 1);
    size_t n = places.size();
    int p1 = 0, p2 = 0, p3 = 0;  // "U"
    int64_t word_start = 0;
    for (size_t i = 4; i + 4 <= n; i++) {
        const Place *q1 = &places[i - 3], *q2 = &places[i - 2], *q3 = &places[i - 1];
        const Place *q4 = &places[i], *q5 = &places[i + 1], *q6 = &places[i + 2];
        uint32_t w1 = q1->item, w2 = q2->item, w3 = q3->item, w4 = q4->item, w5 = q5->item, w6 = q6->item;
        int c1 = q1->type, c2 = q2->type, c3 = q3->type, c4 = q4->type, c5 = q5->type, c6 = q6->type;
        constexpr int T = type_count;
        int32_t score = bias;
        score += model.up[0][p1] + model.up[1][p2] + model.up[2][p3];
        score += model.bp[0][p1 * decision_count + p2] + model.bp[1][p2 * decision_count + p3];
        score += model.unigram[w1][0] + model.unigram[w2][1] + model.unigram[w3][2] + model.unigram[w4][3] +
                 model.unigram[w5][4] + model.unigram[w6][5];
        if (w2 && w3) score += model.tuples.get(tuple_key(0, w2, w3));
        if (w3 && w4) score += model.tuples.get(tuple_key(1, w3, w4));
        if (w4 && w5) score += model.tuples.get(tuple_key(2, w4, w5));
        if (w1 && w2 && w3) score += model.tuples.get(tuple_key(3, w1, w2, w3));
        if (w2 && w3 && w4) score += model.tuples.get(tuple_key(4, w2, w3, w4));
        if (w3 && w4 && w5) score += model.tuples.get(tuple_key(5, w3, w4, w5));
        if (w4 && w5 && w6) score += model.tuples.get(tuple_key(6, w4, w5, w6));
        score += model.uc[0][c1] + model.uc[1][c2] + model.uc[2][c3] + model.uc[3][c4] + model.uc[4][c5] + model.uc[5][c6];
        score += model.bc[0][c2 * T + c3] + model.bc[1][c3 * T + c4] + model.bc[2][c4 * T + c5];
        score += model.tc[0][(c1 * T + c2) * T + c3] + model.tc[1][(c2 * T + c3) * T + c4] +
                 model.tc[2][(c3 * T + c4) * T + c5] + model.tc[3][(c4 * T + c5) * T + c6];
        score += model.uq[0][p1 * T + c1] + model.uq[1][p2 * T + c2] + model.uq[2][p3 * T + c3];
        score += model.bq[0][(p2 * T + c2) * T + c3] + model.bq[1][(p2 * T + c3) * T + c4] +
                 model.bq[2][(p3 * T + c2) * T + c3] + model.bq[3][(p3 * T + c3) * T + c4];
        score += model.tq[0][((p2 * T + c1) * T + c2) * T + c3] + model.tq[1][((p2 * T + c2) * T + c3) * T + c4] +
                 model.tq[2][((p3 * T + c1) * T + c2) * T + c3] + model.tq[3][((p3 * T + c2) * T + c3) * T + c4];
        int decision = 1;  // "O"
        if (!q4->mark && score > 0) {
            append_words(spans, text, word_start, q4->start);
            word_start = q4->start;
            decision = 2;  // "B"
        }
        p1 = p2;
        p2 = p3;
        p3 = decision;
    }
    append_words(spans, text, word_start, int64_t(text.size()));
    return spans;
}

std::vector<Span> japanese(std::string_view text, Lexicon lexicon) {
    Lexicon built_in = japanese_lexicon();
    if (lexicon.data == built_in.data && lexicon.size == built_in.size) {
        static const std::unique_ptr<Japanese_Model> model = build_model(built_in);
        return segment(*model, text);
    }
    return segment(*build_model(lexicon), text);
}
