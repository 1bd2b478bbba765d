// The Japanese segmenter: TinySegmenter's linear classifier between characters, with the model's weights kept
// in the Japanese lexicon as "<feature>:<joined parts>" keys.
#include <algorithm>
#include <cstring>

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

std::vector<Span> japanese(std::string_view text, Lexicon lexicon) {
    std::vector<Span> spans;
    std::vector<Character> chars = characters(text);
    // The sequence: three start markers, the characters, three end markers.
    struct Item {
        std::string_view text;
        std::string_view type;  // one letter
        bool mark = false;
    };
    static const char types[] = "MHIKANO";
    auto type_view = [](char t) { return std::string_view(types + (std::strchr(types, t) - types), 1); };
    std::vector<Item> seq;
    seq.reserve(chars.size() + 6);
    seq.push_back({"B3", "O"});
    seq.push_back({"B2", "O"});
    seq.push_back({"B1", "O"});
    for (const Character& c : chars) {
        char32_t cp;
        utf8_decode(c.text, 0, &cp);
        bool mark = !(cp == 0xFFFD && c.text.size() == 1) && rune_is_mark(cp);
        seq.push_back({c.text, type_view(c.type), mark});
    }
    seq.push_back({"E1", "O"});
    seq.push_back({"E2", "O"});
    seq.push_back({"E3", "O"});
    size_t n = seq.size();
    std::string_view p1 = "U", p2 = "U", p3 = "U";
    int64_t word_start = 0;
    for (size_t i = 4; i + 4 <= n; i++) {
        std::string_view w1 = seq[i - 3].text, w2 = seq[i - 2].text, w3 = seq[i - 1].text;
        std::string_view w4 = seq[i].text, w5 = seq[i + 1].text, w6 = seq[i + 2].text;
        std::string_view c1 = seq[i - 3].type, c2 = seq[i - 2].type, c3 = seq[i - 1].type;
        std::string_view c4 = seq[i].type, c5 = seq[i + 1].type, c6 = seq[i + 2].type;
        auto f = [&](std::string_view name, std::initializer_list<std::string_view> parts) {
            return japanese_feature_weight(lexicon, name, parts);
        };
        int32_t score = bias;
        score += f("UP1", {p1}) + f("UP2", {p2}) + f("UP3", {p3}) + f("BP1", {p1, p2}) + f("BP2", {p2, p3});
        score += f("UW1", {w1}) + f("UW2", {w2}) + f("UW3", {w3}) + f("UW4", {w4}) + f("UW5", {w5}) + f("UW6", {w6});
        score += f("BW1", {w2, w3}) + f("BW2", {w3, w4}) + f("BW3", {w4, w5});
        score += f("TW1", {w1, w2, w3}) + f("TW2", {w2, w3, w4}) + f("TW3", {w3, w4, w5}) + f("TW4", {w4, w5, w6});
        score += f("UC1", {c1}) + f("UC2", {c2}) + f("UC3", {c3}) + f("UC4", {c4}) + f("UC5", {c5}) + f("UC6", {c6});
        score += f("BC1", {c2, c3}) + f("BC2", {c3, c4}) + f("BC3", {c4, c5});
        score += f("TC1", {c1, c2, c3}) + f("TC2", {c2, c3, c4}) + f("TC3", {c3, c4, c5}) + f("TC4", {c4, c5, c6});
        score += f("UQ1", {p1, c1}) + f("UQ2", {p2, c2}) + f("UQ3", {p3, c3});
        score += f("BQ1", {p2, c2, c3}) + f("BQ2", {p2, c3, c4}) + f("BQ3", {p3, c2, c3}) + f("BQ4", {p3, c3, c4});
        score += f("TQ1", {p2, c1, c2, c3}) + f("TQ2", {p2, c2, c3, c4}) + f("TQ3", {p3, c1, c2, c3}) +
                 f("TQ4", {p3, c2, c3, c4});
        std::string_view decision = "O";
        if (!seq[i].mark && score > 0) {
            int64_t start = chars[i - 3].start;
            append_words(spans, text, word_start, start);
            word_start = start;
            decision = "B";
        }
        p1 = p2;
        p2 = p3;
        p3 = decision;
    }
    append_words(spans, text, word_start, int64_t(text.size()));
    return spans;
}
