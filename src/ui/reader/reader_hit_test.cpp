// Hit testing in a result block: which character, word and caret offset a pointer position falls on, with
// the rules for the gap between two words (a right-click there goes to the nearer word) and for the space
// beyond a line's end (the last word of the line). Also the language-aware word boundaries of a Reader text.
#include "ui/reader/reader.h"

#include <algorithm>
#include <cmath>

#include "app/app.h"
#include "domain/base/utf8.h"

// =====================================================================================================
// Word boundaries of Reader texts
// =====================================================================================================

std::string_view reader_boundary_language(UI_State* ui, std::string_view, int64_t side, int64_t unit,
                                          const Document* document) {
    // Language codes are tried from the most to the least specific: the unit's detected language,
    // the document's, then the manual source setting. Translations (side 1) skip all of these and
    // use the target language. An empty view means no language is known.
    App* app = ui->app;
    if (!app) return {};
    const Settings& settings = app->settings;
    // While the History editor draws its pane it has put its own target language into the settings.
    if (side == 1) return settings.target_language;
    // A null document stands for the one the app currently shows; hit_in_object passes null.
    const Document& shown = document ? *document : app->document;
    // A unit index outside the document is no error: it falls through to the document's language.
    if (unit >= 0 && unit < static_cast<int64_t>(shown.units.size())) {
        const std::string& language = shown.units[static_cast<size_t>(unit)].detected_language;
        if (!language.empty()) return language;
    }
    if (!shown.detected_language.empty()) return shown.detected_language;
    if (settings.language_mode == Language_Mode::Manual) return settings.manual_source_language;
    return {};
}

// An empty result means there are no language-aware boundaries; word_at and line_end_hit then fall
// back to the block's Reader word spans.
std::span<const Span> cached_word_boundaries(UI_State* ui, std::string_view text, int64_t side, int64_t unit,
                                             Word_Segmenter_Memo* memo, const Document* document) {
    if (!ui->app || !ui->app->settings.show_word_boundaries || text.empty()) return {};
    std::string_view language = reader_boundary_language(ui, text, side, unit, document);
    // A translation without a target language gets no segmenter at all, while a source text
    // without a language still goes to word_segmenter_for_text, with the memo passed along.
    Word_Segmenter segmenter = side == 1 && language.empty() ? Word_Segmenter::None
                                                             : word_segmenter_for_text(language, text, memo);
    if (segmenter == Word_Segmenter::None) return {};
    return word_boundary_cache_spans(ui->word_boundaries, text, segmenter);
}

// =====================================================================================================
// The gap between two words
// =====================================================================================================

static bool has_word_rune(std::string_view text, const TTF_SubString& sub) {
    // Negative offsets and lengths count as 0 and the end is capped at the text size, so no byte
    // outside the text is decoded.
    auto start = static_cast<size_t>(std::max(sub.offset, 0));
    size_t end = std::min(text.size(), start + static_cast<size_t>(std::max(sub.length, 0)));
    for (size_t at = start; at < end;) {
        char32_t rune = 0;
        at += utf8_decode(text, at, &rune);
        if (is_text_edit_word_rune(rune)) return true;
    }
    return false;
}

// The bottom edge is exclusive: a box with y 10 and height 20 covers 10 to 29.
static bool y_inside(const SDL_Rect& rect, int32_t y) { return y >= rect.y && y < rect.y + rect.h; }

// Finds the nearer of two substrings when x lies in the visual gap between them. Both must be on
// one line, touch in the text without a byte between them, and hold a word rune; otherwise `found`
// stays false. The order of `a` and `b` doesn't matter.
Gap_Word nearest_word_in_gap(std::string_view text, const TTF_SubString& a, const TTF_SubString& b, int32_t x,
                             int32_t y) {
    if (a.line_index != b.line_index || a.length <= 0 || b.length <= 0) return {};
    if ((a.flags & TTF_SUBSTRING_LINE_END) || (b.flags & TTF_SUBSTRING_LINE_END)) return {};
    if (a.offset + a.length != b.offset && b.offset + b.length != a.offset) return {};
    // Left and right go by screen position, because in right-to-left text the earlier substring is
    // the one on the right.
    const TTF_SubString& left = a.rect.x <= b.rect.x ? a : b;
    const TTF_SubString& right = a.rect.x <= b.rect.x ? b : a;
    if (!(left.rect.x + left.rect.w <= x && x < right.rect.x)) return {};
    if (!y_inside(left.rect, y) || left.rect.w <= 0 || left.offset < 0 || !has_word_rune(text, left)) return {};
    if (!y_inside(right.rect, y) || right.rect.w <= 0 || right.offset < 0 || !has_word_rune(text, right)) return {};
    // Ties go to the right. With the left box ending at 40 and the right one starting at 50, x =
    // 44 gives 4 < 6 and picks the left, while x = 45 gives 5 < 5 and picks the right.
    bool left_nearer = x - (left.rect.x + left.rect.w) < right.rect.x - x;
    return Gap_Word{true, left_nearer ? left : right};
}

// =====================================================================================================
// reader_hit_test
// =====================================================================================================

static Span word_at(std::span<const Span> boundaries, std::span<const Span> reader_spans, int64_t offset) {
    auto containing = [offset](std::span<const Span> spans, Span* out) {
        // Binary search for the first span ending after the offset, which needs spans sorted and
        // not overlapping. With [0,5) and [6,9), offset 5 lands on the second span, whose start 6
        // is past it, so no word contains it.
        auto it = std::upper_bound(spans.begin(), spans.end(), offset,
                                   [](int64_t value, const Span& span) { return value < span.end; });
        if (it == spans.end() || it->start > offset) return false;
        *out = *it;
        return true;
    };
    Span span{};
    if (containing(boundaries, &span)) return span;
    if (containing(reader_spans, &span)) return span;
    // A negative start tells hit_in_object that no word was found; it then uses the character
    // itself as the word.
    return Span{-1, -1};
}

// Beyond a line's end or on an empty line: the line's leftmost or rightmost word, by the side of the words the
// point lies on; nothing in between.
static Reader_Hit line_end_hit(TTF_Text* object, std::string_view text, int64_t base, const TTF_SubString& sub,
                               std::span<const Span> boundaries, std::span<const Span> reader_spans, int32_t px,
                               int64_t unit) {
    TTF_SubString line{};
    // When the substring's line can't be fetched, the line of the substring before it is used
    // instead.
    bool have_line = TTF_GetTextSubStringForLine(object, sub.line_index, &line);
    if (!have_line) {
        TTF_SubString previous{};
        if (!TTF_GetPreviousTextSubString(object, &sub, &previous) ||
            !TTF_GetTextSubStringForLine(object, previous.line_index, &line))
            return {};
    }
    auto length = static_cast<int64_t>(text.size());
    int64_t line_start = std::clamp<int64_t>(line.offset, 0, length);
    int64_t line_end = std::clamp<int64_t>(static_cast<int64_t>(line.offset) + line.length, line_start, length);
    // Line breaks don't belong to the line's words or its last caret position: "abc\r\n" shrinks
    // from 5 bytes to 3. A line holding nothing else ends up empty and gives no hit.
    while (line_end > line_start && (text[static_cast<size_t>(line_end - 1)] == '\n' || text[static_cast<size_t>(line_end - 1)] == '\r'))
        line_end--;
    if (line_end <= line_start) return {};
    // From here on in the block's offsets (the object holds the block's text from `base` on).
    line_start += base;
    line_end += base;
    std::span<const Span> spans = boundaries.empty() ? reader_spans : boundaries;
    // Starting at the first span that ends after the line start also catches a word wrapped over
    // from the previous line.
    auto first = std::upper_bound(spans.begin(), spans.end(), line_start,
                                  [](int64_t value, const Span& span) { return value < span.end; });
    Span leftmost{}, rightmost{};
    int32_t left_edge = 0, right_edge = 0;
    bool any = false;
    for (auto it = first; it != spans.end() && it->start < line_end; ++it) {
        // A wrapped word is measured only by its part on this line, though the hit later reports
        // the whole word. Subtracting `base` below turns block offsets back into the object's own.
        int64_t from = std::max(it->start, line_start), to = std::min(it->end, line_end);
        int count = 0;
        TTF_SubString** boxes =
            TTF_GetTextSubStringsForRange(object, static_cast<int>(from - base), static_cast<int>(to - from), &count);
        if (!boxes) continue;
        // These start values leave lo > hi when no box qualifies, which is how a word without
        // visible boxes on this line is skipped.
        int32_t lo = INT32_MAX, hi = INT32_MIN;
        for (int i = 0; i < count; i++) {
            const TTF_SubString& box = *boxes[i];
            if (box.line_index != line.line_index || box.rect.w <= 0) continue;
            lo = std::min(lo, box.rect.x);
            hi = std::max(hi, box.rect.x + box.rect.w);
        }
        // SDL_ttf hands over the array as one allocation, so a single SDL_free releases it with
        // its substrings.
        SDL_free(boxes);
        if (lo > hi) continue;
        // Edges are compared on screen rather than taken from the first and last span, since text
        // order and visual order differ in right-to-left or mixed lines.
        if (!any || lo < left_edge) {
            leftmost = *it;
            left_edge = lo;
        }
        if (!any || hi > right_edge) {
            rightmost = *it;
            right_edge = hi;
        }
        any = true;
    }
    if (!any) return {};
    Span word{};
    if (px < left_edge) word = leftmost;
    else if (px >= right_edge) word = rightmost;
    else return {};
    Reader_Hit hit;
    hit.hit = true;
    hit.unit = unit;
    hit.char_start = hit.word_start = word.start;
    hit.char_end = hit.word_end = word.end;
    bool rtl = (line.flags & TTF_SUBSTRING_DIRECTION_MASK) == TTF_DIRECTION_RTL;
    bool before_middle = px < line.rect.x + line.rect.w / 2;
    // The comparison works as an exclusive or. Left of the middle gives the line start in
    // left-to-right text (true != false) but the line end in right-to-left text (true != true is
    // false).
    hit.caret = before_middle != rtl ? line_start : line_end;
    return hit;
}

// The hit at (px, py) in the object's pixels; the object holds `text`, which starts at `base` in the block.
static Reader_Hit hit_in_object(UI_State* ui, Result_Block* block, TTF_Text* object, std::string_view text, int64_t base,
                                int32_t px, int32_t py, int64_t unit, int64_t side) {
    TTF_SubString sub{};
    // SDL_ttf answers with the closest substring even when the point is outside the text, so
    // `inside` has to be worked out separately.
    if (!TTF_GetTextSubStringForPoint(object, px, py, &sub)) return {};
    bool line_end = (sub.flags & TTF_SUBSTRING_LINE_END) != 0;
    SDL_Point point{px, py};
    bool inside = sub.length > 0 && !line_end && SDL_PointInRect(&point, &sub.rect);

    Reader_Hit hit;
    // Only a right-click on the source side gets the gap rule. The previous neighbour is tried
    // first, then the next one.
    if (side == 0 && ui->right_pressed && !inside) {
        TTF_SubString neighbour{};
        Gap_Word gap{};
        if (TTF_GetPreviousTextSubString(object, &sub, &neighbour)) gap = nearest_word_in_gap(text, neighbour, sub, px, py);
        if (!gap.found && TTF_GetNextTextSubString(object, &sub, &neighbour))
            gap = nearest_word_in_gap(text, sub, neighbour, px, py);
        if (gap.found) {
            // From here on the chosen neighbour is treated as the substring that was hit; `inside`
            // stays false, as the pointer isn't in its box.
            sub = gap.substring;
            line_end = false;
            hit.edge = true;
        }
    }

    // Both span lists cover the whole block text, not just this object's piece, so offsets need
    // `base` added before they are looked up.
    std::span<const Span> boundaries = cached_word_boundaries(ui, block->text, side, unit, &block->segmenter_memo, nullptr);
    std::span<const Span> reader_spans = append_reader_word_spans(block);
    if (sub.length <= 0 || line_end) return line_end_hit(object, text, base, sub, boundaries, reader_spans, px, unit);

    auto length = static_cast<int64_t>(text.size());
    hit.inside = inside;
    hit.unit = unit;
    hit.char_start = base + std::clamp<int64_t>(sub.offset, 0, length);
    // The lower bound keeps the end from falling before the start. With base 100, offset 3 and
    // length 1, the character is 103 to 104.
    hit.char_end = base + std::clamp<int64_t>(static_cast<int64_t>(sub.offset) + sub.length, hit.char_start - base, length);
    Span word = word_at(boundaries, reader_spans, hit.char_start);
    if (word.start < 0) word = Span{hit.char_start, hit.char_end};
    hit.word_start = word.start;
    hit.word_end = word.end;
    bool rtl = (sub.flags & TTF_SUBSTRING_DIRECTION_MASK) == TTF_DIRECTION_RTL;
    bool before_middle = px < sub.rect.x + sub.rect.w / 2;
    hit.caret = before_middle != rtl ? hit.char_start : hit.char_end;
    hit.hit = hit.char_start < hit.char_end;
    // A range clamped to nothing returns a zeroed hit rather than a half-filled one.
    if (!hit.hit) return {};
    return hit;
}

Reader_Hit reader_hit_test(UI_State* ui, Result_Block* block, int64_t unit, float x, float y, Rect row, int64_t side) {
    bool scaled = block->scaled_text_object && block->scaled_text_object != block->text_object;
    TTF_Text* object = scaled ? block->scaled_text_object : block->text_object;
    Block_Flow runs = block_bidi_flow(ui, *block);
    if (!object && !runs.flow) return {};
    // The pointer must be within the given row, right and bottom edges excluded, before any text
    // object is asked.
    if (ui->mouse_x < row.x || ui->mouse_x >= row.x + row.width || ui->mouse_y < row.y || ui->mouse_y >= row.y + row.height)
        return {};
    float scale = runs.flow ? runs.scale : scaled ? (ui->ui_scale > 0 ? ui->ui_scale : 1) : 1;
    // Pointer and block origin are rounded separately and then subtracted. At scale 1.5 with the
    // mouse at 100 and x at 9, that is 150 - 14 = 136, where rounding the scaled difference 136.5
    // would give 137.
    auto px = static_cast<int32_t>(round_half_away(static_cast<float>(ui->mouse_x) * scale) - round_half_away(x * scale));
    auto py = static_cast<int32_t>(round_half_away(static_cast<float>(ui->mouse_y) * scale) - round_half_away(y * scale));
    if (!runs.flow) return hit_in_object(ui, block, object, block->text, 0, px, py, unit, side);
    // A block of runs: the run under the point on its row, or the nearest run beside it.
    const Editor_Flow& flow = *runs.flow;
    // Points above or below the flow hit nothing, and the check for empty `lines` must come before
    // the indexing below.
    if (flow.lines.empty() || py < 0 || py >= flow.height) return {};
    const Flow_Line& line = flow.lines[editor_flow_line_at_point(flow, px, py)];
    std::string_view piece = std::string_view(block->text).substr(static_cast<size_t>(line.start), static_cast<size_t>(line.length));
    // The run's object knows only its own piece, so the point is made relative to the run, and
    // line.start serves as the base that turns offsets back into block offsets.
    return hit_in_object(ui, block, line.text, piece, line.start, px - line.x, py - line.y, unit, side);
}
