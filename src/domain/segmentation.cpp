// Cutting lines into translation units: sentences that may run across line breaks, one unit per line, or the
// whole text; and the screen boxes of units and of parts of a line.
#include <algorithm>
#include <bit>
#include <cstring>

#include "domain/base/utf8.h"
#include "domain/document.h"
#include "domain/unicode_properties.h"

// ==== Character classes =========================================================================

// The code points that end a sentence.
static constexpr char32_t terminators[] = {'.',    '!',    '?',    0x037E, 0x0589, 0x061F, 0x0964,
                                           0x0965, 0x1362, 0x2026, 0x3002, 0xFF01, 0xFF1F};

static bool is_terminator(char32_t cp) {
    for (char32_t terminator : terminators)
        if (cp == terminator) return true;
    return false;
}

// Bytes that may begin a terminator: its UTF-8 lead byte. The scan for a sentence end decodes only at these and
// steps over every other byte, which is exact: a byte that begins no terminator either begins another code point
// or lies inside one, and the bytes inside a well-formed sequence (continuation bytes) begin nothing. So every
// code point that the walk one code point at a time would examine as a terminator starts at such a byte, and
// an invalid byte among them decodes as U+FFFD there as it does in that walk.
struct Byte_Set {
    bool member[256] = {};
};

static constexpr unsigned char utf8_lead_byte(char32_t cp) {
    if (cp < 0x80) return static_cast<unsigned char>(cp);
    if (cp < 0x800) return static_cast<unsigned char>(0xC0 | (cp >> 6));
    if (cp < 0x10000) return static_cast<unsigned char>(0xE0 | (cp >> 12));
    return static_cast<unsigned char>(0xF0 | (cp >> 18));
}

static constexpr Byte_Set terminator_leads = [] {
    Byte_Set set;
    for (char32_t terminator : terminators) set.member[utf8_lead_byte(terminator)] = true;
    return set;
}();

// The same bytes as one expression, for a single byte and for a block of 16 bytes at once (where each lane of
// the result is all ones or zero). The scan tests whole blocks with it: Han text holds none of these bytes but
// in its punctuation.
static constexpr auto may_begin_terminator = [](auto b) {
    return (b == '.') | (b == '!') | (b == '?') | (b == 0xCD) | (b == 0xD6) | (b == 0xD8) | ((b & 0xFC) == 0xE0) |
           (b == 0xEF);
};
static_assert([] {
    for (unsigned byte = 0; byte < 256; byte++)
        if (bool(may_begin_terminator(static_cast<unsigned char>(byte))) != terminator_leads.member[byte]) return false;
    return true;
}());

using Byte_Block = unsigned char __attribute__((vector_size(16)));

// The lanes of a block's test that hold a byte that may begin a terminator, as two words whose bytes are the
// lanes in memory order (0xFF or 0).
struct Block_Hits {
    uint64_t low, high;
};

static Block_Hits block_hits(const unsigned char* bytes) {
    Byte_Block block;
    std::memcpy(&block, bytes, sizeof block);
    auto hits = may_begin_terminator(block);
    Block_Hits words;
    static_assert(sizeof hits == sizeof words);
    std::memcpy(&words, &hits, sizeof words);
    return words;
}

// The lane of the first hit of a non-empty word, counted in memory order.
static size_t first_lane(uint64_t word) {
    if constexpr (std::endian::native == std::endian::little) return size_t(std::countr_zero(word)) / 8;
    else return size_t(std::countl_zero(word)) / 8;
}

// A word of lanes without its first `count` lanes in memory order.
static uint64_t without_first_lanes(uint64_t word, size_t count) {
    if (count == 0) return word;
    if (count >= 8) return 0;
    if constexpr (std::endian::native == std::endian::little) return word & (~uint64_t(0) << (8 * count));
    else return word & (~uint64_t(0) >> (8 * count));
}

// The offset of the first byte at or after `i` that may begin a terminator, `size` when there is none. Whole
// blocks are tested at a time; the last part of a text of a block or more is tested as the block that ends with
// it, without the lanes before `i`.
static size_t next_terminator_lead(const unsigned char* bytes, size_t i, size_t size) {
    constexpr size_t block = sizeof(Byte_Block);
    if (size >= block && i < size) {
        while (true) {
            size_t at = std::min(i, size - block);
            Block_Hits hits = block_hits(bytes + at);
            // Lanes before `i` (only in the last block, which may overlap bytes already passed) do not count.
            size_t skip = i - at;
            hits.low = without_first_lanes(hits.low, skip);
            hits.high = without_first_lanes(hits.high, skip > 8 ? skip - 8 : 0);
            if (hits.low) return at + first_lane(hits.low);
            if (hits.high) return at + 8 + first_lane(hits.high);
            if (at + block >= size) return size;
            i = at + block;
        }
    }
    for (; i < size; i++)
        if (terminator_leads.member[bytes[i]]) return i;
    return size;
}

static bool is_closing_mark(char32_t cp) {
    switch (cp) {
    case '"': case '\'': case ')': case ']': case '}': case 0x00BB: case 0x2019: case 0x201D: case 0x203A:
    case 0x300B: case 0x300D: case 0x300F: case 0x3011:
        return true;
    default:
        return false;
    }
}

static bool is_cjk_like(char32_t cp) {
    return (cp >= 0x3000 && cp <= 0x303F) || (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
           (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFF00 && cp <= 0xFF65);
}

// Decodes the code point at `offset`; an invalid byte yields U+FFFD with length 1.
static char32_t rune_at(std::string_view text, size_t offset, size_t* length) {
    char32_t cp;
    *length = utf8_decode(text, offset, &cp);
    return cp;
}

// Where the character that ends at `offset` (> 0) begins: utf8_previous, with the two common cases first. An
// ASCII byte is a character of its own, and a lead byte E1..EC, EE or EF followed by two continuation bytes is
// always one well-formed character (see utf8_decode), so no search is needed for Han and kana.
static size_t previous_start(std::string_view text, size_t offset) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    if (bytes[offset - 1] < 0x80) return offset - 1;
    if (offset >= 3) {
        unsigned char lead = bytes[offset - 3];
        if (lead >= 0xE1 && lead <= 0xEF && lead != 0xED && (bytes[offset - 2] & 0xC0) == 0x80 && (bytes[offset - 1] & 0xC0) == 0x80)
            return offset - 3;
    }
    return utf8_previous(text, offset);
}

static char32_t rune_before(std::string_view text, size_t offset) {
    if (offset == 0) return 0;
    size_t length;
    return rune_at(text, previous_start(text, offset), &length);
}

// Abbreviations that a full stop does not end, compared by simple case folding.
static constexpr const char* abbreviations[] = {"mme", "mlle", "dr", "dre", "pr", "prof", "mr", "mrs", "ms",
                                                "st", "ste", "sr", "jr"};
// The longest abbreviation's length, in code points and in bytes (all are ASCII).
static constexpr size_t longest_abbreviation = 4;
static_assert([] {
    size_t longest = 0;
    for (std::string_view abbreviation : abbreviations) longest = std::max(longest, abbreviation.size());
    return longest == longest_abbreviation;
}());

static bool is_abbreviation(std::string_view word) {
    std::string folded;
    for (size_t i = 0; i < word.size();) {
        size_t length;
        char32_t cp = rune_at(word, i, &length);
        utf8_append(folded, rune_simple_fold(cp));
        i += length;
        if (folded.size() > longest_abbreviation) return false;
    }
    for (const char* abbreviation : abbreviations)
        if (folded == abbreviation) return true;
    return false;
}

// Whether the "." at `dot` ends a sentence (see next_sentence_end).
static bool full_stop_ends_sentence(std::string_view text, size_t dot) {
    size_t after = dot + 1;
    char32_t next = 0;
    if (after < text.size()) {
        size_t length;
        next = rune_at(text, after, &length);
        if (next == '.') return false;
        if (rune_is_lowercase(next)) return false;
        if (rune_is_digit(next) && rune_is_digit(rune_before(text, dot))) return false;
    }
    // The word before the stop: the longest run of letters ending right before it. Only its being one letter or
    // an abbreviation matters, so the walk stops one letter past the longest abbreviation: a longer word is
    // neither (simple case folding maps one code point to one), and a long run of Han letters is not walked.
    size_t word_start = dot;
    size_t letters = 0;
    while (word_start > 0 && letters <= longest_abbreviation) {
        size_t previous = previous_start(text, word_start);
        size_t length;
        if (!rune_is_letter(rune_at(text, previous, &length))) break;
        word_start = previous;
        letters++;
    }
    if (letters == 1) return false;  // an initial such as "J."
    if (letters > 1 && is_abbreviation(text.substr(word_start, dot - word_start))) return false;
    return true;
}

// ==== Sentence ends and trimming ================================================================

Sentence_End next_sentence_end(std::string_view text, int64_t start) {
    size_t size = text.size();
    size_t i = size_t(std::max<int64_t>(start, 0));
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    while (i < size) {
        i = next_terminator_lead(bytes, i, size);
        if (i >= size) break;
        size_t length;
        char32_t cp = rune_at(text, i, &length);
        bool ended = is_terminator(cp) && (cp != '.' || full_stop_ends_sentence(text, i));
        if (!ended) {
            i += length;
            continue;
        }
        size_t end = i + length;
        while (end < size) {
            char32_t next = rune_at(text, end, &length);
            if (!is_terminator(next)) break;
            end += length;
        }
        // Closing quotation marks and brackets go with the sentence they close. Across white space they are
        // taken only when white space or the end of the text follows them, so that the opening quotation mark
        // of the next sentence ("Hello. "World."") is not pulled into this one.
        size_t mark = end;
        while (mark < size) {
            char32_t next = rune_at(text, mark, &length);
            if (!rune_is_segmentation_space(next)) break;
            mark += length;
        }
        bool skipped_space = mark > end;
        size_t after_marks = mark;
        while (after_marks < size) {
            char32_t next = rune_at(text, after_marks, &length);
            if (!is_closing_mark(next)) break;
            after_marks += length;
        }
        if (after_marks > mark) {
            bool free_standing = true;
            if (skipped_space && after_marks < size) {
                char32_t next = rune_at(text, after_marks, &length);
                free_standing = rune_is_segmentation_space(next);
            }
            if (free_standing) return {true, int64_t(after_marks)};
        }
        return {true, int64_t(end)};
    }
    return {false, int64_t(size)};
}

int64_t skip_leading_spaces(std::string_view text, int64_t offset) {
    size_t i = size_t(std::clamp<int64_t>(offset, 0, int64_t(text.size())));
    while (i < text.size()) {
        size_t length;
        if (!rune_is_segmentation_space(rune_at(text, i, &length))) break;
        i += length;
    }
    return int64_t(i);
}

int64_t trim_trailing_spaces(std::string_view text, int64_t offset) {
    size_t i = size_t(std::clamp<int64_t>(offset, 0, int64_t(text.size())));
    while (i > 0) {
        size_t previous = previous_start(text, i);
        size_t length;
        if (!rune_is_segmentation_space(rune_at(text, previous, &length))) break;
        i = previous;
    }
    return int64_t(i);
}

// ==== Units =====================================================================================

void finish_sentence(std::vector<Translation_Unit>& units, std::string& buffer, const std::vector<Document_Line>& lines,
                     int64_t first_line, int64_t first_start, int64_t last_line, int64_t last_end) {
    std::string_view trimmed = trim_unicode_white_space(buffer);
    if (!trimmed.empty()) {
        Translation_Unit unit;
        unit.source_text.assign(trimmed);
        unit.quad = unit_quad_for_lines(lines, first_line, first_start, last_line, last_end);
        unit.first_line = first_line;
        unit.last_line = last_line;
        unit.start = first_start;
        unit.end = last_end;
        units.push_back(std::move(unit));
    }
    buffer.clear();
}

// The last code point of `text` that is not segmentation white space, 0 when there is none.
static char32_t last_visible_rune(std::string_view text) {
    size_t end = size_t(trim_trailing_spaces(text, int64_t(text.size())));
    return end == 0 ? 0 : rune_before(text, end);
}

static void append_piece(std::string& buffer, std::string_view piece) {
    if (!buffer.empty()) {
        size_t first = size_t(skip_leading_spaces(piece, 0));
        bool blank_piece = first >= piece.size();
        char32_t last = last_visible_rune(buffer);
        size_t length;
        bool join_tight = blank_piece || last == 0 || last == '-' || last == '\'' || last == 0x2019 ||
                          (is_cjk_like(last) && is_cjk_like(rune_at(piece, first, &length)));
        if (!join_tight) buffer.push_back(' ');
    }
    buffer.append(piece);
}

std::vector<Translation_Unit> sentences_for_lines(const std::vector<Document_Line>& lines) {
    std::vector<Translation_Unit> units;
    std::string buffer;
    bool pending = false;
    int64_t first_line = 0, first_start = 0, last_line = 0, last_end = 0;
    for (size_t j = 0; j < lines.size(); j++) {
        std::string_view text = lines[j].text;
        int64_t size = int64_t(text.size());
        int64_t pos = 0;
        while (pos < size) {
            int64_t s = skip_leading_spaces(text, pos);
            if (s >= size) break;
            Sentence_End found = next_sentence_end(text, s);
            int64_t e = trim_trailing_spaces(text, found.next);
            if (e <= s) {
                pos = std::max(found.next, s + 1);
                continue;
            }
            if (!pending) {
                first_line = int64_t(j);
                first_start = s;
            }
            last_line = int64_t(j);
            last_end = e;
            append_piece(buffer, text.substr(size_t(s), size_t(e - s)));
            if (found.ended) {
                finish_sentence(units, buffer, lines, first_line, first_start, last_line, last_end);
                pending = false;
            } else {
                pending = true;
            }
            pos = found.next;
        }
    }
    if (pending) finish_sentence(units, buffer, lines, first_line, first_start, last_line, last_end);
    return units;
}

std::vector<Translation_Unit> newline_units_for_lines(const std::vector<Document_Line>& lines) {
    std::vector<Translation_Unit> units;
    for (size_t j = 0; j < lines.size(); j++) {
        std::string_view text = lines[j].text;
        int64_t s = skip_leading_spaces(text, 0);
        int64_t e = trim_trailing_spaces(text, int64_t(text.size()));
        if (s >= e) continue;
        Translation_Unit unit;
        unit.source_text.assign(text.substr(size_t(s), size_t(e - s)));
        unit.first_line = unit.last_line = int64_t(j);
        unit.start = s;
        unit.end = e;
        unit.quad = unit_quad_for_lines(lines, int64_t(j), s, int64_t(j), e);
        units.push_back(std::move(unit));
    }
    return units;
}

struct Union_Box {
    int64_t left = 0, top = 0, right = 0, bottom = 0;
    bool empty = true;
};

static void box_add_quad(Union_Box& box, const Quad& quad) {
    for (const Quad_Point& p : quad.points) {
        if (box.empty) {
            box = {p.x, p.y, p.x, p.y, false};
            continue;
        }
        box.left = std::min<int64_t>(box.left, p.x);
        box.top = std::min<int64_t>(box.top, p.y);
        box.right = std::max<int64_t>(box.right, p.x);
        box.bottom = std::max<int64_t>(box.bottom, p.y);
    }
}

static Quad box_quad(const Union_Box& box) {
    Quad quad;
    quad.points[0] = {int32_t(box.left), int32_t(box.top)};
    quad.points[1] = {int32_t(box.right), int32_t(box.top)};
    quad.points[2] = {int32_t(box.right), int32_t(box.bottom)};
    quad.points[3] = {int32_t(box.left), int32_t(box.bottom)};
    return quad;
}

void append_fallback_translation_unit(Document& document) {
    if (trim_unicode_white_space(document.text).empty()) return;
    Translation_Unit unit;
    unit.source_text = document.text;
    Union_Box box;
    for (const Document_Line& line : document.lines) box_add_quad(box, line.quad);
    if (!box.empty) unit.quad = box_quad(box);
    unit.first_line = 0;
    unit.last_line = document.lines.empty() ? 0 : int64_t(document.lines.size()) - 1;
    unit.start = 0;
    unit.end = document.lines.empty() ? int64_t(document.text.size()) : int64_t(document.lines.back().text.size());
    document.units.push_back(std::move(unit));
}

void resegment_document(Document& document, Text_Segmentation segmentation) {
    document.segmentation = segmentation;
    clear_document_sentences(document);
    if (segmentation != Text_Segmentation::Whole_Text && !document.lines.empty()) {
        document.units = segmentation == Text_Segmentation::Newline ? newline_units_for_lines(document.lines)
                                                                    : sentences_for_lines(document.lines);
    }
    if (document.units.empty()) append_fallback_translation_unit(document);
}

// ==== Boxes =====================================================================================

static int64_t code_points_before(std::string_view text, int64_t offset) {
    return int64_t(utf8_count_code_points(text.substr(0, size_t(offset))));
}

Quad unit_quad_for_lines(const std::vector<Document_Line>& lines, int64_t first_line, int64_t start, int64_t last_line,
                         int64_t end) {
    if (lines.empty()) return Quad{};
    int64_t n = int64_t(lines.size());
    first_line = std::clamp<int64_t>(first_line, 0, n - 1);
    last_line = std::clamp<int64_t>(last_line, first_line, n - 1);
    Union_Box box;
    for (int64_t j = first_line; j <= last_line; j++) {
        const Document_Line& line = lines[size_t(j)];
        int64_t length = int64_t(line.text.size());
        int64_t from = j == first_line ? std::min(std::max<int64_t>(start, 0), length) : 0;
        int64_t to = j == last_line ? std::min(std::max(end, from), length) : length;
        if (from >= to) continue;
        bool touched = false;
        for (const Document_Token& token : line.tokens) {
            if (token.start < token.end && token.start < to && token.end > from) {
                Union_Box token_box;
                box_add_quad(token_box, token.quad);
                box_add_quad(box, box_quad(token_box));
                touched = true;
            }
        }
        // A line without a position (typed text: all four corners at one point) gives that point for any part
        // of it, so its code points need not be counted.
        const Quad_Point* corners = line.quad.points;
        bool degenerate = corners[1] == corners[0] && corners[2] == corners[0] && corners[3] == corners[0];
        if (!touched && degenerate) {
            box_add_quad(box, line.quad);
        } else if (!touched) {
            int64_t count = std::max<int64_t>(1, int64_t(utf8_count_code_points(line.text)));
            box_add_quad(box, line_quad_span(line.quad, code_points_before(line.text, from),
                                             code_points_before(line.text, to), count, line.reading_direction));
        }
    }
    if (box.empty) return lines[size_t(first_line)].quad;
    return box_quad(box);
}

static Quad_Point interpolate(Quad_Point p, Quad_Point q, int64_t k, int64_t c) {
    return {int32_t(p.x + (k * (int64_t(q.x) - p.x)) / c), int32_t(p.y + (k * (int64_t(q.y) - p.y)) / c)};
}

Quad line_quad_span(const Quad& quad, int64_t a, int64_t b, int64_t c, Reading_Direction direction) {
    const Quad_Point* p = quad.points;
    Quad out;
    if (c <= 0) {
        switch (direction) {
        case Reading_Direction::Horizontal_Right_To_Left: out.points[0] = out.points[1] = p[1]; out.points[2] = out.points[3] = p[2]; break;
        case Reading_Direction::Vertical_Right_To_Left: out.points[0] = out.points[3] = p[0]; out.points[1] = out.points[2] = p[1]; break;
        default: out.points[0] = out.points[1] = p[0]; out.points[2] = out.points[3] = p[3]; break;
        }
        return out;
    }
    a = std::clamp<int64_t>(a, 0, c);
    b = std::clamp<int64_t>(b, a, c);
    switch (direction) {
    case Reading_Direction::Horizontal_Right_To_Left:
        out.points[0] = interpolate(p[1], p[0], b, c);
        out.points[1] = interpolate(p[1], p[0], a, c);
        out.points[2] = interpolate(p[2], p[3], a, c);
        out.points[3] = interpolate(p[2], p[3], b, c);
        break;
    case Reading_Direction::Vertical_Right_To_Left:
        out.points[0] = interpolate(p[0], p[3], a, c);
        out.points[1] = interpolate(p[1], p[2], a, c);
        out.points[2] = interpolate(p[1], p[2], b, c);
        out.points[3] = interpolate(p[0], p[3], b, c);
        break;
    default:
        out.points[0] = interpolate(p[0], p[1], a, c);
        out.points[1] = interpolate(p[0], p[1], b, c);
        out.points[2] = interpolate(p[3], p[2], b, c);
        out.points[3] = interpolate(p[3], p[2], a, c);
        break;
    }
    return out;
}
