// Building, copying and freeing documents; typed-text input checks; the tokens and reading order of OCR lines.
#include "domain/document.h"

#include <algorithm>
#include <cstdlib>

#include "domain/base/utf8.h"
#include "domain/normalize.h"
#include "domain/unicode_properties.h"

// Turns typed text into documents and works out the tokens and reading order of OCR lines. Typed
// input is first normalised to "\n" line ends and checked, then cut into pieces that become
// temporary lines for the segmentation procedures, with a whole-text unit when no unit results.
// For OCR lines, the quad's bounding box and the text give a reading direction, which then steers
// both the share of the quad given to each token and the order in which lines are sorted. No state
// is kept between calls.
static constexpr size_t text_input_limit = 8000;  // code points

// ==== Documents =================================================================================


Normalized_Text_Input normalize_text_input(std::string_view text) {
    Normalized_Text_Input result;
    if (text.empty()) {
        result.error = "Enter or copy some text before translating";
        return result;
    }
    // Validity is settled before trimming and counting, so the later steps work on well-formed
    // UTF-8 only.
    if (!utf8_is_valid(text)) {
        result.error = "Text input is not valid UTF-8";
        return result;
    }
    std::string joined;
    joined.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\r') {
            joined.push_back('\n');
            // Skips the "\n" of a "\r\n" pair so that it yields one line end: "a\r\nb" becomes
            // "a\nb", while "a\r\rb" keeps two.
            if (i + 1 < text.size() && text[i + 1] == '\n') i++;
        } else {
            joined.push_back(text[i]);
        }
    }
    std::string_view trimmed = trim_unicode_white_space(joined);
    if (trimmed.empty()) {
        result.error = "Enter or copy some text before translating";
        return result;
    }
    // The limit applies after trimming and counts code points, not bytes, so surrounding white
    // space never uses up the allowance.
    if (utf8_count_code_points(trimmed) > text_input_limit) {
        result.error = "Text input cannot exceed 8,000 characters";
        return result;
    }
    result.text.assign(trimmed);
    return result;
}

Document text_document(std::string_view text, int64_t id, Text_Segmentation segmentation) {
    Document document;
    document.id = id;
    document.input_source = Input_Source::Text;
    document.segmentation = segmentation;
    document.text.assign(text);
    if (segmentation == Text_Segmentation::Whole_Text) {
        append_fallback_translation_unit(document);
        return document;
    }
    std::vector<std::string_view> pieces;
    size_t start = 0;
    // The piece after the last "\n" is kept even when empty: "a\n" gives "a" and "", and an empty
    // text gives one empty piece. The pieces are views into `text`, copied only when lines are
    // built.
    for (;;) {
        size_t end = text.find('\n', start);
        std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        pieces.push_back(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (segmentation == Text_Segmentation::Newline) {
        std::vector<Document_Line> lines(pieces.size());
        for (size_t i = 0; i < pieces.size(); i++) lines[i].text.assign(pieces[i]);
        document.units = newline_units_for_lines(lines);
    } else {
        // Sentences never run across a blank line: each paragraph is cut on its own.
        std::vector<Document_Line> paragraph;
        // Each call segments only the lines gathered since the last blank one, so the line indexes
        // of its units start again at 0 for every paragraph.
        auto flush = [&] {
            std::vector<Translation_Unit> units = sentences_for_lines(paragraph);
            for (Translation_Unit& unit : units) document.units.push_back(std::move(unit));
            paragraph.clear();
        };
        for (std::string_view piece : pieces) {
            std::string_view trimmed = trim_unicode_white_space(piece);
            if (trimmed.empty()) {
                flush();
                continue;
            }
            Document_Line line;
            line.text.assign(trimmed);
            paragraph.push_back(std::move(line));
        }
        // The last paragraph has no blank line after it to close it, so without this call its
        // sentences would be lost.
        flush();
    }
    if (document.units.empty()) append_fallback_translation_unit(document);
    return document;
}

Document clone_document(const Document& document, int64_t new_id) {
    Document copy = document;
    copy.id = new_id;
    return copy;
}

void clear_document_sentences(Document& document) {
    document.translation_cache_namespace.reset();
    // Swapping with a temporary releases the array's storage, which clear() would keep allocated.
    std::vector<Translation_Unit>().swap(document.units);
}

void free_document(Document& document) {
    clear_document_sentences(document);
    document = Document{};
}

// ==== OCR lines and tokens ======================================================================

static bool in_right_to_left_block(char32_t cp) {
    return (cp >= 0x0590 && cp <= 0x08FF) || (cp >= 0xFB1D && cp <= 0xFDFF) || (cp >= 0xFE70 && cp <= 0xFEFF);
}

// 64-bit edges keep the later subtractions and doublings of 32-bit coordinates from overflowing.
struct Line_Box {
    int64_t left = 0, top = 0, right = 0, bottom = 0;
};

// Starts from the first corner rather than from zero, so boxes at negative desktop coordinates
// come out right, and the order of the corners does not matter.
static Line_Box quad_box(const Quad& quad) {
    Line_Box box{quad.points[0].x, quad.points[0].y, quad.points[0].x, quad.points[0].y};
    for (const Quad_Point& p : quad.points) {
        box.left = std::min<int64_t>(box.left, p.x);
        box.top = std::min<int64_t>(box.top, p.y);
        box.right = std::max<int64_t>(box.right, p.x);
        box.bottom = std::max<int64_t>(box.bottom, p.y);
    }
    return box;
}

Reading_Direction line_reading_direction(const Quad& quad, std::string_view text) {
    Line_Box box = quad_box(quad);
    // Shape is tested before script, so a tall box is vertical whatever its text. A 20 x 41 box is
    // vertical (40 < 41), a 20 x 40 box is not.
    if (2 * (box.right - box.left) < box.bottom - box.top) return Reading_Direction::Vertical_Right_To_Left;
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        i += utf8_decode(text, i, &cp);
        if (in_right_to_left_block(cp)) return Reading_Direction::Horizontal_Right_To_Left;
    }
    return Reading_Direction::Horizontal_Left_To_Right;
}

static bool is_ideographic_token(char32_t cp) {
    return (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) ||
           (cp >= 0xAC00 && cp <= 0xD7AF) || (cp >= 0xF900 && cp <= 0xFAFF);
}

static bool is_token_rune(char32_t cp) { return rune_is_letter(cp) || rune_is_digit(cp) || cp == '-' || cp == '\''; }

// `run_start` is the byte where the open run began, or -1 when none is open. An ideographic code
// point closes the run and adds its own span: "ab漢c" gives [0,2), [2,5) and [5,6).
std::vector<Token_Range> token_spans(std::string_view text) {
    std::vector<Token_Range> spans;
    int64_t run_start = -1;
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        size_t length = utf8_decode(text, i, &cp);
        // A U+FFFD really present in the text takes three bytes, so a length of 1 marks an
        // undecodable byte, which ends a run.
        bool invalid = cp == 0xFFFD && length == 1;
        if (!invalid && is_ideographic_token(cp)) {
            if (run_start >= 0) spans.push_back({run_start, int64_t(i)});
            run_start = -1;
            spans.push_back({int64_t(i), int64_t(i + length)});
        } else if (!invalid && is_token_rune(cp)) {
            if (run_start < 0) run_start = int64_t(i);
        } else if (run_start >= 0) {
            spans.push_back({run_start, int64_t(i)});
            run_start = -1;
        }
        i += length;
    }
    // A run reaching the end of the text has no following character to close it.
    if (run_start >= 0) spans.push_back({run_start, int64_t(text.size())});
    return spans;
}

std::vector<Document_Token> tokens_for_line(const Document_Line& line) {
    std::vector<Document_Token> tokens;
    std::string_view text = line.text;
    std::vector<Token_Range> spans = token_spans(text);
    int64_t count = std::max<int64_t>(1, int64_t(utf8_count_code_points(text)));
    // Code-point index of each span start/end, counted in one walk over the text.
    int64_t code_points = 0;
    size_t offset = 0;
    // Only moves forward, which works because the spans are ordered and do not overlap. In "日本 ab"
    // the span [7,9) becomes code points 3 to 5 of 5.
    auto advance_to = [&](int64_t byte) {
        while (int64_t(offset) < byte && offset < text.size()) {
            char32_t cp;
            offset += utf8_decode(text, offset, &cp);
            code_points++;
        }
        return code_points;
    };
    tokens.reserve(spans.size());
    for (const Token_Range& span : spans) {
        Document_Token token;
        int64_t first = advance_to(span.start);
        int64_t last = advance_to(span.end);
        token.text.assign(text.substr(size_t(span.start), size_t(span.end - span.start)));
        token.normalized = normalize_for_match(token.text);
        token.score = line.score;
        token.quad = line_quad_span(line.quad, first, last, count, line.reading_direction);
        token.start = span.start;
        token.end = span.end;
        tokens.push_back(std::move(token));
    }
    return tokens;
}

// Compares box centres, treating lines within a tolerance as one row or column. With heights 30
// and 24 the tolerance is max(8, 12) = 12, so centres 10 pixels apart share a row and x decides.
// Equal positions give false, so such lines keep their order.
bool line_comes_before(const Document_Line& b, const Document_Line& a) {
    Line_Box box_a = quad_box(a.quad), box_b = quad_box(b.quad);
    int64_t width_a = box_a.right - box_a.left, height_a = box_a.bottom - box_a.top;
    int64_t width_b = box_b.right - box_b.left, height_b = box_b.bottom - box_b.top;
    int64_t ax = box_a.left + width_a / 2, ay = box_a.top + height_a / 2;
    int64_t bx = box_b.left + width_b / 2, by = box_b.top + height_b / 2;
    bool a_vertical = a.reading_direction == Reading_Direction::Vertical_Right_To_Left;
    bool b_vertical = b.reading_direction == Reading_Direction::Vertical_Right_To_Left;
    if (a_vertical && b_vertical) {
        int64_t tolerance = std::max<int64_t>(8, std::min(width_a, width_b) / 2);
        if (std::llabs(bx - ax) <= tolerance) return !(by >= ay);  // one column: top to bottom
        return !(ax >= bx);                                        // columns run right to left
    }
    // A pair with only one vertical line is also ordered by rows, and runs from the right only if
    // both lines are right-to-left.
    int64_t tolerance = std::max<int64_t>(8, std::min(height_a, height_b) / 2);
    if (std::llabs(by - ay) > tolerance) return !(by >= ay);
    if (a.reading_direction == Reading_Direction::Horizontal_Right_To_Left &&
        b.reading_direction == Reading_Direction::Horizontal_Right_To_Left)
        return !(ax >= bx);
    return !(bx >= ax);
}

// The tolerance makes the comparison non-transitive: with a tolerance of 8, centres at 0, 7 and 14
// share a row pairwise except the outer two. std::sort requires a consistent ordering, whereas
// this loop compares neighbours only and ends for any answers.
void sort_lines_in_reading_order(std::vector<Document_Line>& lines) {
    for (size_t i = 1; i < lines.size(); i++) {
        size_t j = i;
        while (j > 0 && line_comes_before(lines[j], lines[j - 1])) {
            std::swap(lines[j], lines[j - 1]);
            j--;
        }
    }
}
