// libFuzzer target over segmentation, word boundaries and normalisation: arbitrary bytes (random and invalid
// UTF-8, where each invalid byte counts as one character) must never crash, and every offset handed back must
// lie inside its text and on a character boundary, with spans and units in order.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "domain/base/utf8.h"
#include "domain/document.h"
#include "domain/normalize.h"
#include "domain/word_boundaries/word_boundaries.h"

// Puts one input through the text functions in turn: sentence ends and space trimming on the raw
// bytes, then lines with made-up boxes that are sorted and cut into units, then whole documents,
// normalisation and word segmenters. The yardstick is a table of character starts, against which
// returned offsets are looked up; offsets within a line need that line's own table. A broken
// expectation aborts, so libFuzzer keeps the input.
static void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "text_fuzz: violated: %s\n", what);
    std::abort();
}

// boundaries[i] is true when byte i starts a character (or i is the end of the text).
static std::vector<bool> character_starts(std::string_view text) {
    // One slot more than the bytes, so that an end offset equal to the size can be looked up too.
    // Empty text gives a single true entry.
    std::vector<bool> starts(text.size() + 1, false);
    for (size_t i = 0; i < text.size();) {
        starts[i] = true;
        char32_t cp;
        // Advances by the bytes the character took: for C3 A9 61 the loop marks 0 and 2, and with
        // the end the table is true, false, true, true.
        i += utf8_decode(text, i, &cp);
    }
    starts[text.size()] = true;
    return starts;
}

static void check_spans(std::string_view text, const std::vector<Span>& spans) {
    std::vector<bool> starts = character_starts(text);
    int64_t previous_end = 0;
    for (const Span& s : spans) {
        // Starting from 0, this also refuses a negative first start. Touching spans pass: after
        // one ending at 3, a start of 3 is fine and 2 is not.
        check(s.start >= previous_end, "spans in order and apart");
        check(s.start < s.end, "span not empty");
        // Has to come before the table lookups below: with the two checks above it keeps both
        // indexes within 0 to the text's size.
        check(s.end <= int64_t(text.size()), "span inside the text");
        check(starts[size_t(s.start)] && starts[size_t(s.end)], "span on character boundaries");
        previous_end = s.end;
    }
}

static void check_units(const std::vector<Translation_Unit>& units, const std::vector<Document_Line>& lines) {
    for (const Translation_Unit& u : units) {
        if (lines.empty()) continue;
        check(u.first_line >= 0 && u.first_line <= u.last_line && u.last_line < int64_t(lines.size()), "unit lines");
        // A unit may cover several lines: start counts in its first line and end in its last, so
        // end can be the smaller number, and the two are not compared.
        std::string_view first = lines[size_t(u.first_line)].text, last = lines[size_t(u.last_line)].text;
        check(u.start >= 0 && u.start <= int64_t(first.size()) && character_starts(first)[size_t(u.start)], "unit start");
        check(u.end >= 0 && u.end <= int64_t(last.size()) && character_starts(last)[size_t(u.end)], "unit end");
        check(!u.source_text.empty(), "unit has text");
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<bool> starts = character_starts(text);

    // Sentence ends from every character start (every few on long inputs, which keeps each run short).
    size_t stride = text.size() <= 256 ? 1 : text.size() / 64;
    for (size_t i = 0; i <= text.size(); i++) {
        // With 1000 bytes the stride is 15, so offsets 0, 15, 30 and so on are tried, less those
        // inside a character. The end of the text is tried whatever the stride.
        if (!starts[i] || (i % stride != 0 && i != text.size())) continue;
        Sentence_End end = next_sentence_end(text, int64_t(i));
        // Staying at i is accepted; at the end of the text only the checks below apply.
        check(end.next >= int64_t(i) || i == text.size(), "sentence end moves forward");
        check(end.next <= int64_t(text.size()) && starts[size_t(end.next)], "sentence end on a boundary");
        int64_t skipped = skip_leading_spaces(text, int64_t(i));
        check(skipped >= int64_t(i) && starts[size_t(skipped)], "skip_leading_spaces on a boundary");
        int64_t trimmed = trim_trailing_spaces(text, int64_t(i));
        check(trimmed <= int64_t(i) && starts[size_t(trimmed)], "trim_trailing_spaces on a boundary");
    }

    // Lines cut at "\n", with boxes so that unit boxes and tokens are computed.
    std::vector<Document_Line> lines;
    size_t start = 0;
    int32_t y = 0;
    // Runs at least once, so empty text gives one empty line, and "a\n" gives "a" and an empty
    // line.
    for (;;) {
        size_t end = text.find('\n', start);
        Document_Line line;
        line.text.assign(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        // Boxes are 20 high and 30 apart, so successive lines never overlap: 0 to 20, then 30 to
        // 50.
        line.quad = Quad{{{0, y}, {400, y}, {400, y + 20}, {0, y + 20}}};
        line.reading_direction = line_reading_direction(line.quad, line.text);
        line.tokens = tokens_for_line(line);
        std::vector<bool> line_starts = character_starts(line.text);
        for (const Document_Token& t : line.tokens) {
            check(t.start < t.end && t.end <= int64_t(line.text.size()), "token inside the line");
            check(line_starts[size_t(t.start)] && line_starts[size_t(t.end)], "token on boundaries");
        }
        lines.push_back(std::move(line));
        y += 30;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // Sorting comes first because units name lines by index; the same sorted list must go to both
    // the segmenter and its check.
    sort_lines_in_reading_order(lines);
    check_units(sentences_for_lines(lines), lines);
    check_units(newline_units_for_lines(lines), lines);

    for (Text_Segmentation s : {Text_Segmentation::Sentence, Text_Segmentation::Newline, Text_Segmentation::Whole_Text}) {
        Document document = text_document(text, 1, s);
        for (const Translation_Unit& u : document.units) check(!u.source_text.empty(), "typed unit has text");
        // Runs for a document already cut into sentences as well; the units were checked before
        // this replaces the segmentation.
        resegment_document(document, Text_Segmentation::Sentence);
        free_document(document);
    }
    Normalized_Text_Input input = normalize_text_input(text);
    // Comes down to one rule: without an error the text must be valid UTF-8. With an error the
    // text is not judged.
    check(input.error.empty() == utf8_is_valid(input.text) || !input.error.empty(), "normalised input is valid");
    std::string normalized = normalize_for_match(text);
    check(utf8_is_valid(normalized), "match key is valid UTF-8");
    // Emptiness is tested first because front and back are undefined on an empty string.
    check(normalized.empty() || (normalized.front() != ' ' && normalized.back() != ' '), "match key trimmed");

    // Word boundaries by every segmenter, over the whole text.
    std::vector<Span> words;
    append_words(words, text, 0, int64_t(text.size()));
    check_spans(text, words);
    check_spans(text, chinese(text));
    check_spans(text, vietnamese(text));
    check_spans(text, japanese(text));
    // The answer is not checked; the call only has to return.
    detect_word_segmenter(text);
    // Decoding at 0 needs at least one byte.
    if (!text.empty()) {
        char32_t first;
        utf8_decode(text, 0, &first);
        is_single_word(text, first, "vi");
        is_single_word(text, first, "ja");
    }
    return 0;
}
