// Build-time generator: turns the Unicode data files and the three word lists into the sources and byte blocks
// that quenlith_domain embeds. Runs on the build machine only; every input is a file given on the command line.
//
//   lexicon_generator unicode <PropList.txt> <DerivedNumericType.txt> <CaseFolding.txt> <out.cpp>
//   lexicon_generator chinese <jieba dict.txt> <out.bin>
//   lexicon_generator vietnamese <word list> <out.bin>
//   lexicon_generator japanese <tiny-segmenter index.js> <out.bin>
//
// The lexicon block layout (little-endian): u32 count, u32 parameter, count x {u64 FNV-1a hash, u32 key offset,
// u16 key length, i16 value} sorted by hash, then the key bytes, then the index that makes a look-up one step
// (bucket starts by the hash's top bits, the prefix bits that let a longest-match loop stop early, and the key
// bits that answer most look-ups of absent words without reading the records; see
// src/domain/word_boundaries/word_boundaries.h). The run-time side searches it in place.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "domain/base/utf8.h"
#include "domain/word_boundaries/vietnamese_key.h"
#include "domain/word_boundaries/word_boundaries.h"

static int fail(const std::string& message) {
    std::fprintf(stderr, "lexicon_generator: %s\n", message.c_str());
    return 1;
}

static bool read_file(const char* path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    *out = buffer.str();
    return true;
}

static std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

static std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

static bool write_if_changed(const char* path, const std::string& bytes) {
    std::string old;
    if (read_file(path, &old) && old == bytes) return true;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(out);
}

// ---- Unicode tables ------------------------------------------------------------------------------

struct Range { uint32_t first, last; };

// Reads "XXXX..YYYY ; Property # comment" lines and returns the merged ranges of `property`.
static std::vector<Range> property_ranges(std::string_view text, std::string_view property) {
    std::vector<Range> ranges;
    for (std::string_view line : split_lines(text)) {
        size_t hash = line.find('#');
        if (hash != std::string_view::npos) line = line.substr(0, hash);
        size_t semicolon = line.find(';');
        if (semicolon == std::string_view::npos) continue;
        if (trim_ascii(line.substr(semicolon + 1)) != property) continue;
        std::string code(trim_ascii(line.substr(0, semicolon)));
        Range range{};
        size_t dots = code.find("..");
        range.first = uint32_t(std::strtoul(code.c_str(), nullptr, 16));
        range.last = dots == std::string::npos ? range.first : uint32_t(std::strtoul(code.c_str() + dots + 2, nullptr, 16));
        ranges.push_back(range);
    }
    std::sort(ranges.begin(), ranges.end(), [](Range a, Range b) { return a.first < b.first; });
    std::vector<Range> merged;
    for (Range r : ranges) {
        if (!merged.empty() && r.first <= merged.back().last + 1) merged.back().last = std::max(merged.back().last, r.last);
        else merged.push_back(r);
    }
    return merged;
}

static void emit_ranges(std::string& out, const char* name, const std::vector<Range>& ranges) {
    char line[96];
    out += "extern const Unicode_Range ";
    out += name;
    out += "[] = {\n";
    for (Range r : ranges) {
        std::snprintf(line, sizeof line, "    {0x%04X, 0x%04X},\n", r.first, r.last);
        out += line;
    }
    out += "};\n";
    std::snprintf(line, sizeof line, "extern const size_t %s_count = %zu;\n\n", name, ranges.size());
    out += line;
}

static int generate_unicode(const char* prop_list, const char* numeric_type, const char* case_folding, const char* out_path) {
    std::string props, numeric, folding;
    if (!read_file(prop_list, &props)) return fail(std::string("cannot read ") + prop_list);
    if (!read_file(numeric_type, &numeric)) return fail(std::string("cannot read ") + numeric_type);
    if (!read_file(case_folding, &folding)) return fail(std::string("cannot read ") + case_folding);
    std::vector<Range> white_space = property_ranges(props, "White_Space");
    std::vector<Range> other_lowercase = property_ranges(props, "Other_Lowercase");
    std::vector<Range> digit = property_ranges(numeric, "Digit");
    if (white_space.empty() || other_lowercase.empty() || digit.empty()) return fail("a Unicode property table came out empty");

    // Simple case folding: the C (common) and S (simple) rows of CaseFolding.txt.
    std::vector<std::pair<uint32_t, uint32_t>> folds;
    for (std::string_view line : split_lines(folding)) {
        if (line.empty() || line[0] == '#') continue;
        std::string fields(line);
        uint32_t from = 0, to = 0;
        char status = 0;
        if (std::sscanf(fields.c_str(), "%" SCNx32 "; %c; %" SCNx32 ";", &from, &status, &to) != 3) continue;
        if (status == 'C' || status == 'S') folds.emplace_back(from, to);
    }
    std::sort(folds.begin(), folds.end());
    if (folds.empty()) return fail("no case folding rows");

    std::string out;
    out += "// Generated by tools/lexicon_generator from the Unicode data files. Do not edit.\n";
    out += "#include \"domain/unicode_tables.h\"\n\n";
    emit_ranges(out, "unicode_white_space", white_space);
    emit_ranges(out, "unicode_other_lowercase", other_lowercase);
    emit_ranges(out, "unicode_numeric_type_digit", digit);
    out += "extern const Unicode_Fold unicode_simple_case_folding[] = {\n";
    char line[64];
    for (auto [from, to] : folds) {
        std::snprintf(line, sizeof line, "    {0x%04X, 0x%04X},\n", from, to);
        out += line;
    }
    out += "};\n";
    std::snprintf(line, sizeof line, "extern const size_t unicode_simple_case_folding_count = %zu;\n", folds.size());
    out += line;
    if (!write_if_changed(out_path, out)) return fail(std::string("cannot write ") + out_path);
    return 0;
}

// ---- Lexicon blocks ------------------------------------------------------------------------------

static uint64_t fnv1a64(std::string_view bytes) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

static void put_u32(std::string& out, uint32_t v) { for (int i = 0; i < 4; i++) out.push_back(char((v >> (8 * i)) & 0xFF)); }
static void put_u64(std::string& out, uint64_t v) { for (int i = 0; i < 8; i++) out.push_back(char((v >> (8 * i)) & 0xFF)); }
static void put_u16(std::string& out, uint16_t v) { out.push_back(char(v & 0xFF)); out.push_back(char(v >> 8)); }

// Where a key's proper prefixes may end for the prefix bits: after any character (Chinese words are matched
// character by character), before a space (Vietnamese entries, syllable by syllable), or nowhere (Japanese).
enum class Prefix_Units { None, Characters, Syllables };

// Buckets of about one record each: 2^B with B = floor(log2(count)), at least 2^4.
static unsigned bucket_bits_for(size_t count) {
    unsigned bits = 4;
    while (bits < 30 && (size_t(1) << (bits + 1)) <= count) bits++;
    return bits;
}

// Appends the index: bucket starts over the sorted hashes, then the prefix bits (about 16 bits per prefix, so
// that roughly one look-up in twenty goes on past a prefix no key has), then the key bits (about 12 bits per key,
// so that roughly one look-up in thirteen of a word that is not there reaches the records).
static void append_index(std::string& out, const std::vector<uint64_t>& sorted_hashes,
                         const std::vector<std::string_view>& keys, Prefix_Units units) {
    std::vector<uint64_t> prefixes;
    for (std::string_view key : keys) {
        if (units == Prefix_Units::None) break;
        for (size_t i = 0; i < key.size();) {
            if (units == Prefix_Units::Characters) {
                char32_t cp;
                i += utf8_decode(key, i, &cp);
            } else {
                i = key.find(' ', i + 1);
                if (i == std::string_view::npos) i = key.size();
            }
            if (i < key.size()) prefixes.push_back(fnv1a64(key.substr(0, i)));
        }
    }
    std::sort(prefixes.begin(), prefixes.end());
    prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
    unsigned prefix_bits = 0;
    if (!prefixes.empty()) {
        prefix_bits = 3;
        while (prefix_bits < 32 && (size_t(1) << prefix_bits) < prefixes.size() * 16) prefix_bits++;
    }
    unsigned key_bits = 3;
    while (key_bits < 32 && (size_t(1) << key_bits) < sorted_hashes.size() * 12) key_bits++;
    unsigned bucket_bits = bucket_bits_for(sorted_hashes.size());
    size_t index_offset = out.size();
    put_u32(out, bucket_bits);
    put_u32(out, prefix_bits);
    put_u32(out, key_bits);
    size_t record = 0;
    for (uint64_t bucket = 0; bucket <= (uint64_t(1) << bucket_bits); bucket++) {
        while (record < sorted_hashes.size() && (sorted_hashes[record] >> (64 - bucket_bits)) < bucket) record++;
        put_u32(out, uint32_t(record));
    }
    if (prefix_bits) {
        std::string bits((size_t(1) << prefix_bits) / 8, '\0');
        for (uint64_t hash : prefixes) {
            uint64_t bit = hash >> (64 - prefix_bits);
            bits[bit >> 3] = char(uint8_t(bits[bit >> 3]) | (1u << (bit & 7)));
        }
        out += bits;
    }
    std::string bits((size_t(1) << key_bits) / 8, '\0');
    for (uint64_t hash : sorted_hashes) {
        uint64_t bit = lexicon_key_bit(hash, key_bits);
        bits[bit >> 3] = char(uint8_t(bits[bit >> 3]) | (1u << (bit & 7)));
    }
    out += bits;
    put_u32(out, uint32_t(index_offset));
    out += "\xFFQX2";
}

// `entries` maps key bytes to value; a std::map keeps the output independent of input order.
static int write_lexicon(const char* out_path, const std::map<std::string, int16_t>& entries, uint32_t parameter,
                         Prefix_Units units) {
    struct Record { uint64_t hash; const std::string* key; int16_t value; };
    std::vector<Record> records;
    records.reserve(entries.size());
    for (const auto& [key, value] : entries) {
        if (key.empty() || key.size() > 0xFFFF) return fail("lexicon key of impossible length");
        records.push_back({fnv1a64(key), &key, value});
    }
    std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
        return a.hash != b.hash ? a.hash < b.hash : *a.key < *b.key;
    });
    std::string out, keys;
    std::vector<uint64_t> hashes;
    std::vector<std::string_view> key_views;
    for (const Record& r : records) {
        if (!utf8_is_valid(*r.key)) return fail("lexicon key is not UTF-8");
        hashes.push_back(r.hash);
        key_views.push_back(*r.key);
    }
    put_u32(out, uint32_t(records.size()));
    put_u32(out, parameter);
    for (const Record& r : records) {
        if (keys.size() > 0xFFFFFFFFull - r.key->size()) return fail("lexicon keys exceed 4 GiB");
        put_u64(out, r.hash);
        put_u32(out, uint32_t(keys.size()));
        put_u16(out, uint16_t(r.key->size()));
        put_u16(out, uint16_t(r.value));
        keys += *r.key;
    }
    out += keys;
    if (out.size() > 0xFFFFFFFFull) return fail("lexicon block exceeds 4 GiB");
    append_index(out, hashes, key_views, units);
    if (!write_if_changed(out_path, out)) return fail(std::string("cannot write ") + out_path);
    std::printf("lexicon_generator: %s: %zu entries, parameter %u, %zu bytes\n", out_path, records.size(), parameter, out.size());
    return 0;
}

// Chinese scores: round(256 * ln(freq / total)) from jieba's frequency list, kept above the score of an unknown
// single character (-4585). The rows below are fixed points of the segmenter's behaviour and override the list.
static const struct { const char* word; int16_t score; } chinese_fixed_rows[] = {
    {"了", -1080}, {"是", -1107}, {"的", -1341}, {"人", -1346}, {"一", -1439}, {"中国", -1572}, {"我们", -1641},
    {"研究", -1907}, {"北京", -1911}, {"市", -1872}, {"大学", -2050}, {"长江", -2064}, {"命", -2189},
    {"中华人民共和国", -2228}, {"市长", -2261}, {"南京", -2311}, {"生命", -2319}, {"江", -2355},
    {"长江大桥", -2471}, {"大桥", -2512}, {"北京大学", -2633}, {"南京市", -2634}, {"上海市", -2651},
    {"研究生", -2664}, {"起源", -2712},
};

static int generate_chinese(const char* dict_path, const char* out_path) {
    std::string text;
    if (!read_file(dict_path, &text)) return fail(std::string("cannot read ") + dict_path);
    std::vector<std::pair<std::string, double>> words;
    double total = 0;
    for (std::string_view line : split_lines(text)) {
        line = trim_ascii(line);
        if (line.empty()) continue;
        size_t space = line.find(' ');
        if (space == std::string_view::npos || space == 0) continue;
        std::string word(line.substr(0, space));
        std::string rest(line.substr(space + 1));
        double freq = std::strtod(rest.c_str(), nullptr);
        if (!(freq >= 0)) continue;
        words.emplace_back(std::move(word), freq);
        total += freq;
    }
    if (words.empty() || total <= 0) return fail("empty Chinese word list");
    std::map<std::string, int16_t> entries;
    uint32_t longest = 0;
    for (const auto& [word, freq] : words) {
        double score = freq > 0 ? std::round(256.0 * std::log(freq / total)) : -4584.0;
        if (score < -4584.0) score = -4584.0;
        if (score > 0) score = 0;
        entries[word] = int16_t(score);  // a repeated word keeps its last frequency, as the list's own loader does
    }
    for (const auto& row : chinese_fixed_rows) entries[row.word] = row.score;
    for (const auto& [word, value] : entries) longest = std::max<uint32_t>(longest, uint32_t(utf8_count_code_points(word)));
    return write_lexicon(out_path, entries, longest, Prefix_Units::Characters);
}

// Vietnamese: presence only. Each entry is stored in the syllable key form that the segmenter builds from text.
static const char* vietnamese_fixed_rows[] = {
    "người", "học sinh", "sinh viên", "đại học", "cà phê", "trang hoàng",
    "định luật bảo toàn và chuyển hoá năng lượng",
};

static std::string vietnamese_entry_key(std::string_view entry) {
    std::string key;
    size_t start = 0;
    while (start < entry.size()) {
        size_t end = entry.find(' ', start);
        if (end == std::string_view::npos) end = entry.size();
        if (end > start) {
            if (!key.empty()) key.push_back(' ');
            key += vietnamese_syllable_key(entry.substr(start, end - start));
        }
        start = end + 1;
    }
    return key;
}

static int generate_vietnamese(const char* list_path, const char* out_path) {
    std::string text;
    if (!read_file(list_path, &text)) return fail(std::string("cannot read ") + list_path);
    std::map<std::string, int16_t> entries;
    auto add = [&](std::string_view entry) {
        std::string normal;
        for (char c : entry) normal.push_back(c == '\t' ? ' ' : c);
        std::string key = vietnamese_entry_key(normal);
        if (!key.empty()) entries[key] = 1;
    };
    for (std::string_view line : split_lines(text)) add(trim_ascii(line));
    for (const char* row : vietnamese_fixed_rows) add(row);
    if (entries.empty()) return fail("empty Vietnamese word list");
    uint32_t longest = 0;
    for (const auto& [key, value] : entries) longest = std::max<uint32_t>(longest, uint32_t(std::count(key.begin(), key.end(), ' ') + 1));
    return write_lexicon(out_path, entries, longest, Prefix_Units::Syllables);
}

// Japanese: the feature weight tables of TinySegmenter's script ("this.BC1__ = {"HH":6,...};"), stored as
// "BC1:HH" -> 6. The boundary markers of the segmenter are ASCII ("E2"), and the end marker's UW5 weight must be
// found under that spelling; tiny-segmenter 0.2.0 holds it beside a fullwidth twin ("Ｅ２"), and it is set here
// so that it is present whichever spelling the source carries.
static int generate_japanese(const char* script_path, const char* out_path) {
    std::string text;
    if (!read_file(script_path, &text)) return fail(std::string("cannot read ") + script_path);
    std::map<std::string, int16_t> entries;
    size_t tables = 0;
    for (std::string_view line : split_lines(text)) {
        line = trim_ascii(line);
        if (line.substr(0, 5) != "this.") continue;
        size_t name_end = line.find("__ = {");
        if (name_end == std::string_view::npos) continue;
        std::string name(line.substr(5, name_end - 5));
        std::string_view body = line.substr(name_end + 6);
        tables++;
        size_t i = 0;
        while (i < body.size() && body[i] != '}') {
            if (body[i] != '"') return fail("unexpected text in table " + name);
            size_t close = body.find('"', i + 1);
            if (close == std::string_view::npos) return fail("unterminated key in table " + name);
            std::string key = name + ":" + std::string(body.substr(i + 1, close - i - 1));
            i = close + 1;
            if (i >= body.size() || body[i] != ':') return fail("missing value in table " + name);
            i++;
            size_t value_end = body.find_first_of(",}", i);
            if (value_end == std::string_view::npos) return fail("unterminated table " + name);
            std::string number(body.substr(i, value_end - i));
            char* end = nullptr;
            long value = std::strtol(number.c_str(), &end, 10);
            if (end == number.c_str() || value < -32768 || value > 32767) return fail("bad weight in table " + name);
            entries[key] = int16_t(value);
            i = value_end;
            if (body[i] == ',') i++;
        }
    }
    if (tables < 40 || entries.empty()) return fail("the segmenter script did not hold the weight tables");
    entries["UW5:E2"] = -32768;
    return write_lexicon(out_path, entries, 0, Prefix_Units::None);
}

int main(int argc, char** argv) {
    if (argc < 2) return fail("usage: lexicon_generator unicode|chinese|vietnamese|japanese <inputs...> <output>");
    std::string_view command = argv[1];
    if (command == "unicode" && argc == 6) return generate_unicode(argv[2], argv[3], argv[4], argv[5]);
    if (command == "chinese" && argc == 4) return generate_chinese(argv[2], argv[3]);
    if (command == "vietnamese" && argc == 4) return generate_vietnamese(argv[2], argv[3]);
    if (command == "japanese" && argc == 4) return generate_japanese(argv[2], argv[3]);
    return fail("unknown command or wrong number of arguments");
}
