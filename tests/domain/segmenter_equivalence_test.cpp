// The segmenters against straightforward versions of themselves: each word tried at every length by a bisecting
// look-up (Chinese, Vietnamese), every classifier weight looked up by its string key (Japanese). The fast paths
// must give byte-identical spans on whole corpora:
//   - lines of words drawn from the Chinese and Vietnamese word lists, with punctuation, Latin, digits, gaps,
//     invalid bytes and marker-like ASCII between them;
//   - the translated interface strings of the installed gettext catalogues (zh_CN, ja) when the system has them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "domain/base/utf8.h"
#include "domain/unicode_properties.h"
#include "domain/word_boundaries/vietnamese_key.h"
#include "domain/word_boundaries/word_boundaries.h"

namespace {

// The block without its index (the tail no longer ends it), so every look-up bisects and nothing stops early.
Lexicon without_index(Lexicon lexicon) {
    // Only the by-value copy shrinks, so the caller's lexicon keeps its index for the fast path.
    if (lexicon_index(lexicon).buckets) lexicon.size -= 8;
    return lexicon;
}

// ---- The straightforward segmenters ----------------------------------------------------------------

bool is_han(char32_t cp) {
    return (cp >= 0x3400 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x20000 && cp <= 0x323AF);
}

// Cuts the text into runs of Han and other characters. Other runs go to append_words; a Han run is
// split into the words with the highest total score, worked out from its end to its start and then
// read off forwards.
std::vector<Span> plain_chinese(std::string_view text, Lexicon lexicon) {
    lexicon = without_index(lexicon);
    std::vector<Span> spans;
    std::vector<Character> chars = characters(text);
    // The limit counts characters, not bytes. At least 1, so that single characters are looked up
    // even when the header says 0.
    size_t longest = std::max<uint32_t>(1, lexicon_read_u32(lexicon, 4));
    // One-byte characters are settled by the size check and never decoded. The comma operator
    // makes the decode fill cp before is_han reads it.
    auto han = [](const Character& c) {
        char32_t cp;
        return c.text.size() > 1 && (utf8_decode(c.text, 0, &cp), is_han(cp));
    };
    for (size_t i = 0; i < chars.size();) {
        // chars[first] matches its own class, so the inner loop moves i on by at least one and the
        // outer loop needs no step.
        size_t first = i;
        bool run_is_han = han(chars[i]);
        while (i < chars.size() && han(chars[i]) == run_is_han) i++;
        if (!run_is_han) {
            append_words(spans, text, chars[first].start, chars[i - 1].end);
            continue;
        }
        size_t m = i - first;
        // score[w] is the best total for the run from w to its end. The extra entry score[m] = 0
        // stands for the empty rest.
        std::vector<int32_t> score(m + 1, 0);
        std::vector<size_t> next(m + 1, 0);
        // Right to left, because score[w + l] must be final before w uses it.
        for (size_t w = m; w-- > 0;) {
            // The fallback takes one character as a word at a fixed cost, so every position has a
            // way forward even when nothing is listed.
            score[w] = score[w + 1] - 4585;
            next[w] = w + 1;
            for (size_t l = 1; l <= std::min(m - w, longest); l++) {
                int64_t start = chars[first + w].start, end = chars[first + w + l - 1].end;
                Lexicon_Value found = lexicon_lookup(lexicon, text.substr(size_t(start), size_t(end - start)));
                // With >= the longer word wins a tie, since l grows. If A and B are worth -4000
                // each and AB -8000, score[1] is -4000; at 0 the fallback gives -8585, A then B
                // gives -8000, and AB equals that and replaces it: one word.
                if (found.found && found.value + score[w + l] >= score[w]) {
                    score[w] = found.value + score[w + l];
                    next[w] = w + l;
                }
            }
        }
        // next[e] is always greater than e, so the walk ends at m and the spans cover the Han run
        // without gaps.
        for (size_t e = 0; e < m; e = next[e]) spans.push_back({chars[first + e].start, chars[first + next[e] - 1].end});
    }
    return spans;
}

// Greedy longest match: from each syllable it tries longer and longer joins and keeps the last one
// found in the lexicon, then goes on after it.
std::vector<Span> plain_vietnamese(std::string_view text, Lexicon lexicon) {
    lexicon = without_index(lexicon);
    std::vector<Span> syllables;
    append_words(syllables, text, 0, int64_t(text.size()));
    // No minimum is needed here: with 0 the inner loop never runs and best stays at one syllable.
    size_t longest = lexicon_read_u32(lexicon, 4);
    // Tells whether syllables l - 1 and l may belong to one word, so l must be at least 1. Only
    // tabs, spaces and no-break spaces may lie between them; touching syllables, a newline or a
    // comma keep them apart.
    auto gap_ok = [&](size_t l) {
        std::string_view gap = text.substr(size_t(syllables[l - 1].end), size_t(syllables[l].start - syllables[l - 1].end));
        if (gap.empty()) return false;
        for (size_t i = 0; i < gap.size();) {
            char32_t cp;
            i += utf8_decode(gap, i, &cp);
            if (cp != '\t' && cp != ' ' && cp != 0xA0) return false;
        }
        return true;
    };
    auto key = [&](size_t l) {
        return vietnamese_syllable_key(text.substr(size_t(syllables[l].start), size_t(syllables[l].end - syllables[l].start)));
    };
    std::vector<Span> spans;
    for (size_t k = 0; k < syllables.size();) {
        size_t best = k + 1;
        std::string candidate;
        // A miss does not end the loop: if "a" and "a b c" are listed but "a b" is not, best goes
        // 1, 1, 3 and all three syllables form one word.
        for (size_t l = k; l < std::min(syllables.size(), k + longest); l++) {
            // A break rather than a skip, since every longer candidate would contain the same gap.
            if (l > k && !gap_ok(l)) break;
            // Keys are joined by one plain space whatever the gap holds, so two spaces or a tab
            // between syllables still find the same entry.
            candidate += (l > k ? " " : "") + key(l);
            if (lexicon_lookup(lexicon, candidate).found) best = l + 1;
        }
        spans.push_back({syllables[k].start, syllables[best - 1].end});
        k = best;
    }
    return spans;
}

// Decides before each character after the first whether a word starts there, by summing weights
// for the six characters around it, their types and the last three decisions. The pieces between
// the starts go through append_words.
std::vector<Span> plain_japanese(std::string_view text, Lexicon lexicon) {
    lexicon = without_index(lexicon);
    std::vector<Character> chars = characters(text);
    struct Item {
        std::string text, type;
        bool mark = false;
    };
    // Three markers in front let the window reach back from the first characters, and shift the
    // indices: seq[i] is chars[i - 3]. Text that spells "B1" becomes two items, so no item made
    // from text equals a marker.
    std::vector<Item> seq = {{"B3", "O"}, {"B2", "O"}, {"B1", "O"}};
    for (const Character& c : chars) {
        char32_t cp;
        utf8_decode(c.text, 0, &cp);
        // A single byte that decodes to U+FFFD is an invalid byte, as the real character takes
        // three; it is not treated as a mark.
        seq.push_back({std::string(c.text), std::string(1, c.type), !(cp == 0xFFFD && c.text.size() == 1) && rune_is_mark(cp)});
    }
    for (const char* end : {"E1", "E2", "E3"}) seq.push_back({end, "O"});
    std::vector<Span> spans;
    // The last three decisions, p3 the newest: "U" before there is one, "B" for a word start, "O"
    // for none.
    std::string p1 = "U", p2 = "U", p3 = "U";
    int64_t word_start = 0;
    // Starts at the second character, as the first begins a word anyway. For three characters seq
    // has nine items and i takes 4 and 5, which are chars[1] and chars[2]. Texts of no or one
    // character skip the loop.
    for (size_t i = 4; i + 4 <= seq.size(); i++) {
        // w(4) is the character being decided, w(3) the one before it, w(1) three back and w(6)
        // two ahead. Adding k before taking 4 away keeps the unsigned index from wrapping.
        auto w = [&](int k) -> std::string_view { return seq[i + size_t(k) - 4].text; };
        auto c = [&](int k) -> std::string_view { return seq[i + size_t(k) - 4].type; };
        auto f = [&](const char* name, std::initializer_list<std::string_view> parts) {
            return japanese_feature_weight(lexicon, name, parts);
        };
        // With this start value and the test for score > 0 below, the weights must add up to more
        // than 332 to begin a word.
        int32_t score = -332 + f("UP1", {p1}) + f("UP2", {p2}) + f("UP3", {p3}) + f("BP1", {p1, p2}) + f("BP2", {p2, p3});
        score += f("UW1", {w(1)}) + f("UW2", {w(2)}) + f("UW3", {w(3)}) + f("UW4", {w(4)}) + f("UW5", {w(5)}) + f("UW6", {w(6)});
        score += f("BW1", {w(2), w(3)}) + f("BW2", {w(3), w(4)}) + f("BW3", {w(4), w(5)});
        score += f("TW1", {w(1), w(2), w(3)}) + f("TW2", {w(2), w(3), w(4)}) + f("TW3", {w(3), w(4), w(5)}) +
                 f("TW4", {w(4), w(5), w(6)});
        score += f("UC1", {c(1)}) + f("UC2", {c(2)}) + f("UC3", {c(3)}) + f("UC4", {c(4)}) + f("UC5", {c(5)}) + f("UC6", {c(6)});
        score += f("BC1", {c(2), c(3)}) + f("BC2", {c(3), c(4)}) + f("BC3", {c(4), c(5)});
        score += f("TC1", {c(1), c(2), c(3)}) + f("TC2", {c(2), c(3), c(4)}) + f("TC3", {c(3), c(4), c(5)}) +
                 f("TC4", {c(4), c(5), c(6)});
        // From here earlier decisions are mixed with character types, so one different decision
        // can change those after it. The characters must be taken in order.
        score += f("UQ1", {p1, c(1)}) + f("UQ2", {p2, c(2)}) + f("UQ3", {p3, c(3)});
        score += f("BQ1", {p2, c(2), c(3)}) + f("BQ2", {p2, c(3), c(4)}) + f("BQ3", {p3, c(2), c(3)}) +
                 f("BQ4", {p3, c(3), c(4)});
        score += f("TQ1", {p2, c(1), c(2), c(3)}) + f("TQ2", {p2, c(2), c(3), c(4)}) +
                 f("TQ3", {p3, c(1), c(2), c(3)}) + f("TQ4", {p3, c(2), c(3), c(4)});
        std::string decision = "O";
        // A combining mark never starts a word, whatever its score, so it stays with the character
        // before it.
        if (!seq[i].mark && score > 0) {
            append_words(spans, text, word_start, chars[i - 3].start);
            word_start = chars[i - 3].start;
            decision = "B";
        }
        p1 = p2;
        p2 = p3;
        p3 = decision;
    }
    append_words(spans, text, word_start, int64_t(text.size()));
    return spans;
}

// ---- Corpora -----------------------------------------------------------------------------------------

std::vector<std::string> file_lines(const std::string& path) {
    // A file that cannot be opened gives no lines and no error; the word-count assertions in the
    // Chinese and Vietnamese tests catch that.
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Deterministic pseudo-random numbers (a 64-bit LCG), so that every run draws the same corpus.
struct Draw {
    uint64_t state;
    size_t below(size_t n) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // Uses the high bits, because the low bits of an LCG modulo a power of two repeat after
        // short periods. n must not be 0.
        return size_t((state >> 33) % n);
    }
};

// Between words: nothing most of the time, else one of the pieces that make the segmenters change course.
const char* const separators[] = {"", "", "", "", "", "，", "。", " ", "\t", "\xC2\xA0", "ABC", "12", "B1", "E2",
                                  "\xFF", "\xE4\xB8", "\xCC\x81", "\xE3\x82\x99", "ｱ", "ー", "一二", "\n"};

// Each line has 1 to 24 words. The draws share one state, so one more or one fewer draw changes
// everything after it for the same seed.
std::vector<std::string> drawn_lines(const std::vector<std::string>& words, size_t lines, uint64_t seed,
                                     const char* joiner) {
    Draw draw{seed};
    std::vector<std::string> out;
    for (size_t i = 0; i < lines; i++) {
        std::string line;
        size_t count = 1 + draw.below(24);
        for (size_t k = 0; k < count; k++) {
            // One time in three a separator replaces the joiner. 5 of the 22 are empty, so words
            // can touch even when the joiner is a space.
            if (k > 0) line += draw.below(3) == 0 ? separators[draw.below(std::size(separators))] : joiner;
            line += words[draw.below(words.size())];
        }
        out.push_back(std::move(line));
    }
    return out;
}

std::vector<std::string> chinese_words() {
    std::vector<std::string> words;
    for (const std::string& line : file_lines(QUENLITH_JIEBA_DICT)) {
        size_t space = line.find(' ');
        if (space != std::string::npos && space > 0) words.push_back(line.substr(0, space));
    }
    return words;
}

// The translated strings of every gettext catalogue of `locale`, one line per string line.
std::vector<std::string> catalogue_lines(const std::string& locale) {
    std::vector<std::string> lines;
    std::filesystem::path folder = "/usr/share/locale/" + locale + "/LC_MESSAGES";
    std::error_code error;
    // The error_code overloads do not throw, so a missing folder just gives an empty list.
    if (!std::filesystem::is_directory(folder, error)) return lines;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.path().extension() == ".mo") files.push_back(entry.path());
    // Directory order is unspecified; sorting keeps the order of the reported failures stable.
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        std::ifstream in(path, std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Reads past the end give 0, so a cut-off file fails the magic check or yields entries of
        // length 0, which are skipped.
        auto u32 = [&](size_t at) {
            uint32_t v = 0;
            if (at + 4 <= data.size()) std::memcpy(&v, data.data() + at, 4);
            return size_t(v);
        };
        if (u32(0) != 0x950412DE) continue;  // little-endian catalogues only; this is a sample, not a reader
        // Offset 16 of a .mo header points to the translations, not the originals. Each table
        // entry is 8 bytes: length, then offset.
        size_t count = u32(8), table = u32(16);
        for (size_t i = 0; i < count; i++) {
            size_t length = u32(table + 8 * i), offset = u32(table + 8 * i + 4);
            if (length == 0 || offset + length > data.size()) continue;
            std::string text = data.substr(offset, length);
            // Plural forms sit in one string with NUL bytes between them; as newlines they become
            // separate lines.
            std::replace(text.begin(), text.end(), '\0', '\n');
            std::istringstream split(text);
            for (std::string line; std::getline(split, line);)
                if (!line.empty()) lines.push_back(line);
        }
    }
    return lines;
}

// Counts every differing line but prints only the first five. An empty corpus passes.
template <typename Fast, typename Plain>
void expect_same_spans(const std::vector<std::string>& lines, Fast fast, Plain plain, const char* corpus) {
    size_t differing = 0;
    for (const std::string& line : lines) {
        if (fast(line) == plain(line)) continue;
        if (++differing <= 5) ADD_FAILURE() << corpus << ": spans differ on \"" << line << "\"";
    }
    EXPECT_EQ(differing, 0u) << corpus << ": " << lines.size() << " lines";
}

}  // namespace

TEST(SegmenterEquivalence, ChineseOnDrawnWordsAndInterfaceStrings) {
    Lexicon lexicon = chinese_lexicon();
    // Without these tables the fast side would have no index to use, and equal spans would say
    // nothing about it.
    ASSERT_NE(lexicon_index(lexicon).buckets, nullptr);
    ASSERT_NE(lexicon_index(lexicon).prefixes, nullptr);
    std::vector<std::string> words = chinese_words();
    ASSERT_GT(words.size(), 300000u);
    auto fast = [&](const std::string& line) { return chinese(line, lexicon); };
    auto plain = [&](const std::string& line) { return plain_chinese(line, lexicon); };
    expect_same_spans(drawn_lines(words, 6000, 1, ""), fast, plain, "drawn Chinese words");
    std::vector<std::string> catalogue = catalogue_lines("zh_CN");
    if (catalogue.empty()) std::printf("no zh_CN catalogues installed: drawn words only\n");
    expect_same_spans(catalogue, fast, plain, "zh_CN interface strings");
}

TEST(SegmenterEquivalence, JapaneseOnDrawnTextAndInterfaceStrings) {
    Lexicon lexicon = japanese_lexicon();
    // Words from the Chinese list give Han runs; kana and the separators give the other types and markers.
    std::vector<std::string> pieces = chinese_words();
    // Cut down so that the pieces added below are not lost: 233 single kana and 2200 repeated
    // strings come to about a tenth of the pool.
    pieces.resize(20000);
    for (auto [first, last] : {std::pair<char32_t, char32_t>{0x3041, 0x3093}, {0x30A1, 0x30FC}, {0xFF66, 0xFF9F}}) {
        for (char32_t cp = first; cp <= last; cp++) {
            std::string kana;
            utf8_append(kana, cp);
            pieces.push_back(kana);
        }
    }
    for (const char* s : {"です", "ます", "した", "ている", "コーヒー", "ｶﾀｶﾅ", "Ｅ２", "E1", "B2B1", "１２", "百万"})
        for (int k = 0; k < 200; k++) pieces.push_back(s);
    auto fast = [&](const std::string& line) { return japanese(line, lexicon); };
    auto plain = [&](const std::string& line) { return plain_japanese(line, lexicon); };
    expect_same_spans(drawn_lines(pieces, 3000, 2, ""), fast, plain, "drawn Japanese text");
    std::vector<std::string> catalogue = catalogue_lines("ja");
    if (catalogue.empty()) std::printf("no ja catalogues installed: drawn text only\n");
    expect_same_spans(catalogue, fast, plain, "ja interface strings");
}

TEST(SegmenterEquivalence, VietnameseOnDrawnWords) {
    Lexicon lexicon = vietnamese_lexicon();
    ASSERT_NE(lexicon_index(lexicon).prefixes, nullptr);
    std::vector<std::string> words;
    for (const std::string& line : file_lines(QUENLITH_VIETNAMESE_WORDS)) words.push_back(line);
    ASSERT_GT(words.size(), 60000u);
    auto fast = [&](const std::string& line) { return vietnamese(line, lexicon); };
    auto plain = [&](const std::string& line) { return plain_vietnamese(line, lexicon); };
    // Joined by spaces, so syllables of neighbouring words can also combine into listed words.
    expect_same_spans(drawn_lines(words, 4000, 3, " "), fast, plain, "drawn Vietnamese words");
}
