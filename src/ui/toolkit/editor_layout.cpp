// Incremental layout of editable text: a flow of SDL_ttf text objects, one per piece, stacked top to bottom.
// Long plain paragraphs are laid out in chunks of 256 to 512 bytes of which only the first visual line is
// kept as a piece, so an edit lays out again only the lines from the change to the first unchanged line of
// the tail; everything else is reused.
//
// Invariants: the lines cover the flow's text from 0 to its end without gap or overlap, `y` grows with the
// index, and every piece that is not the whole text wraps only after white space (left-to-right text), so
// laying a piece out alone gives the same lines as laying out its paragraph.
//
// A piece holding a script taller than the line stays a piece: SDL_ttf places every visual line of a text
// object line-skip apart and moves each line down by its own glyphs' overhang, so a piece placed at the sum of
// the line skips above it draws exactly where the whole text would draw it; its overhang is the piece's
// height beyond its lines, and the flow's height adds the largest overhang below the last line, as the whole
// text's height does.
#include "ui/toolkit/toolkit.h"

#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "domain/base/utf8.h"

// ---- Supporting procedures ------------------------------------------------------------------------

int64_t next_line_start(std::string_view text, int64_t start) {
    auto length = static_cast<int64_t>(text.size());
    if (start >= length) return length;
    size_t lf = text.find('\n', static_cast<size_t>(std::max<int64_t>(start, 0)));
    return lf == std::string_view::npos ? length : static_cast<int64_t>(lf) + 1;
}

bool is_plain_layout_text(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        char32_t cp = 0;
        size_t length = utf8_decode(text, at, &cp);
        if (cp < 32 && cp != '\n') {
            if (!(cp == '\r' && at + 1 < text.size() && text[at + 1] == '\n')) return false;
        }
        if ((cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069)) return false;
        at += length;
    }
    return true;
}

int64_t find_soft_wrap_point(std::string_view text, int64_t start, int64_t end) {
    if (start + 256 >= end) return end;
    for (int64_t i = start + 256; i < std::min<int64_t>(end, start + 512); i++) {
        if (text[static_cast<size_t>(i - 1)] == ' ') return i;
    }
    // The end of the first grapheme cluster that ends at or after start + 256.
    utf8proc_int32_t state = 0;
    size_t at = static_cast<size_t>(start);
    char32_t cp = 0;
    at += utf8_decode(text, at, &cp);
    auto previous = static_cast<utf8proc_int32_t>(cp);
    while (at < static_cast<size_t>(end)) {
        size_t length = utf8_decode(text, at, &cp);
        auto current = static_cast<utf8proc_int32_t>(cp);
        if (utf8proc_grapheme_break_stateful(previous, current, &state) && static_cast<int64_t>(at) >= start + 256) {
            return static_cast<int64_t>(at);
        }
        previous = current;
        at += length;
    }
    return end;
}

static bool line_is_rtl(TTF_Text* text, int line) {
    TTF_SubString sub{};
    return TTF_GetTextSubStringForLine(text, line, &sub) && (sub.flags & TTF_SUBSTRING_DIRECTION_MASK) == TTF_DIRECTION_RTL;
}

static bool wrap_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool editor_flow_needs_rewrap(const Flow_Line& line, std::string_view text, int32_t line_skip) {
    if (static_cast<int64_t>(line.line_count) * line_skip < line.height) return true;
    if (line.line_count < 2 || !line.text) return false;
    for (int i = 1; i < line.line_count; i++) {
        TTF_SubString sub{};
        if (!TTF_GetTextSubStringForLine(line.text, i, &sub) || sub.offset <= 0) return true;
        size_t before = static_cast<size_t>(line.start + sub.offset - 1);
        if (before >= text.size() || !wrap_space(text[before])) return line_is_rtl(line.text, i);
    }
    return false;
}

// ---- Flows --------------------------------------------------------------------------------------------

// How far a row advances the flow below its y: its own height for a row of runs that needs more than its
// lines, else its lines times the line skip. Its room above comes before its y.
static int32_t row_advance(const Flow_Line& row, int32_t line_skip) {
    return row.row_height > 0 ? row.row_height : row.line_count * line_skip;
}

void clear_editor_flow(Editor_Flow* flow) {
    for (Flow_Line& line : flow->lines) {
        if (line.text) TTF_DestroyText(line.text);
    }
    if (flow->engine) TTF_DestroySurfaceTextEngine(flow->engine);
    *flow = Editor_Flow{};
}

void clear_editor_layout(Editor_Layout* layout) {
    clear_editor_flow(&layout->flow);
    clear_editor_flow(&layout->scaled_flow);
    *layout = Editor_Layout{};
}

size_t editor_flow_line_at_position(const Editor_Flow& flow, int64_t position) {
    auto after = std::upper_bound(flow.lines.begin(), flow.lines.end(), position,
                                  [](int64_t value, const Flow_Line& line) { return value < line.start; });
    return after == flow.lines.begin() ? 0 : static_cast<size_t>(after - flow.lines.begin()) - 1;
}

size_t editor_flow_line_at_y(const Editor_Flow& flow, int32_t y) {
    auto after = std::upper_bound(flow.lines.begin(), flow.lines.end(), y,
                                  [](int32_t value, const Flow_Line& line) { return value < line.y; });
    size_t index = after == flow.lines.begin() ? 0 : static_cast<size_t>(after - flow.lines.begin()) - 1;
    // The first piece of the row: the runs of a line share its y.
    while (index > 0 && flow.lines[index].continues_row) index--;
    return index;
}

size_t editor_flow_line_at_point(const Editor_Flow& flow, int32_t x, int32_t y) {
    size_t index = editor_flow_line_at_y(flow, y);
    // On a line of runs: the run under the point, or the nearest one beside it.
    int64_t best_gap = -1;
    for (size_t i = index; i < flow.lines.size() && (i == index || flow.lines[i].continues_row); i++) {
        const Flow_Line& run = flow.lines[i];
        int64_t gap = x < run.x ? int64_t(run.x) - x : (x >= run.x + run.width ? int64_t(x) - (run.x + run.width) + 1 : 0);
        if (best_gap < 0 || gap < best_gap) {
            best_gap = gap;
            index = i;
        }
    }
    return index;
}

std::vector<Laid_Out_Line> editor_flow_draw_lines(const Editor_Flow& flow) {
    std::vector<Laid_Out_Line> lines;
    lines.reserve(flow.lines.size());
    for (const Flow_Line& line : flow.lines)
        lines.push_back(Laid_Out_Line{line.text, line.y + line.baseline_shift, line.height, line.x, line.bidi});
    return lines;
}

Laid_Out_Lines editor_flow_laid_out_lines(const Editor_Flow& flow, std::vector<Laid_Out_Line>* lines) {
    *lines = editor_flow_draw_lines(flow);
    Laid_Out_Lines laid{};
    laid.lines = *lines;
    laid.engine = flow.engine;
    laid.pixel_width = flow.width;
    laid.pixel_height = flow.height;
    laid.previous_length = flow.previous_length;
    laid.changed_top = flow.changed_top;
    laid.changed_bottom = flow.changed_bottom;
    laid.changed_shift = flow.changed_shift;
    laid.serial = flow.serial;
    laid.previous_serial = flow.previous_serial;
    return laid;
}

// Makes the text object of one piece, without engine data (see Flow_Line); false when SDL_ttf fails.
static bool make_piece(Editor_Flow* flow, std::string_view text, int64_t start, int64_t end, Flow_Line* out) {
    TTF_Text* object = TTF_CreateText(nullptr, flow->font, text.data() + start, static_cast<size_t>(end - start));
    int w = 0, h = 0;
    if (!object || !TTF_SetTextWrapWhitespaceVisible(object, flow->whitespace_visible) ||
        !TTF_SetTextWrapWidth(object, flow->wrap_width) || !TTF_GetTextSize(object, &w, &h)) {
        if (object) TTF_DestroyText(object);
        return false;
    }
    *out = Flow_Line{object, start, end - start, 0, std::max(object->num_lines, 1), h, w};
    return true;
}

// Whether a piece laid out alone wraps the way its paragraph would (see the invariant at the top). Its height
// does not matter: a taller piece draws as the whole text would (see the top of the file).
static bool piece_is_safe(const Flow_Line& line, std::string_view text) {
    for (int i = 1; i < line.line_count; i++) {
        TTF_SubString sub{};
        if (!TTF_GetTextSubStringForLine(line.text, i, &sub) || sub.offset <= 0) return false;
        char before = text[static_cast<size_t>(line.start + sub.offset - 1)];
        bool rtl = line_is_rtl(line.text, i);
        if (!wrap_space(before)) return !rtl;
    }
    return true;
}

bool update_editor_flow(Editor_Flow* flow, TTF_Font* font, std::string_view text, int32_t wrap_width, float scale,
                        bool use_engine, bool whitespace_visible) {
    if (text.empty() || !font) {
        clear_editor_flow(flow);
        return false;
    }
    uint32_t generation = TTF_GetFontGeneration(font);
    if (flow->font != font || flow->font_generation != generation || flow->wrap_width != wrap_width ||
        flow->scale != scale || flow->whitespace_visible != whitespace_visible) {
        clear_editor_flow(flow);
    }
    if (!flow->lines.empty() && flow->text == text) return true;
    flow->font = font;
    flow->font_generation = generation;
    flow->wrap_width = wrap_width;
    flow->scale = scale;
    flow->whitespace_visible = whitespace_visible;
    // A text holding right-to-left text is drawn through its pieces (one object of the whole text would lay it
    // out in one direction), so its pieces are made with an engine even where the caller only measures.
    bool has_rtl = paragraph_holds_right_to_left(text);
    if ((use_engine || has_rtl) && !flow->engine) {
        flow->engine = TTF_CreateSurfaceTextEngine();
        if (!flow->engine) return false;
    }
    const std::string old_text = flow->text;
    std::vector<Flow_Line> old_lines = flow->lines;
    auto old_length = static_cast<int64_t>(old_text.size()), new_length = static_cast<int64_t>(text.size());
    int64_t prefix = 0;
    while (prefix < std::min(old_length, new_length) && old_text[static_cast<size_t>(prefix)] == text[static_cast<size_t>(prefix)]) {
        prefix++;
    }
    int64_t suffix = 0;
    while (suffix < std::min(old_length, new_length) - prefix &&
           old_text[static_cast<size_t>(old_length - 1 - suffix)] == text[static_cast<size_t>(new_length - 1 - suffix)]) {
        suffix++;
    }
    int64_t delta = new_length - old_length;
    TTF_Direction direction = TTF_GetFontDirection(font);
    bool incremental = wrap_width > 0 && use_engine && new_length > 256 &&
                       TTF_GetFontWrapAlignment(font) == TTF_HORIZONTAL_ALIGN_LEFT && direction != TTF_DIRECTION_TTB &&
                       direction != TTF_DIRECTION_BTT && text.find('\0') == std::string_view::npos;
    int32_t line_skip = std::max(TTF_GetFontLineSkip(font), 1);

    size_t first = 0;
    if (incremental && old_lines.size() >= 2) {
        first = editor_flow_line_at_position(*flow, prefix);
        if (first > 0 && old_text[static_cast<size_t>(old_lines[first].start - 1)] != '\n') {
            int64_t previous_start = old_lines[first - 1].start;
            std::string_view paragraph = text.substr(static_cast<size_t>(previous_start),
                                                     static_cast<size_t>(next_line_start(text, previous_start) - previous_start));
            // A paragraph of runs is laid out whole: its runs are placed by the line they share.
            if (is_plain_layout_text(paragraph) && !old_lines[first - 1].bidi && !old_lines[first].bidi &&
                !paragraph_holds_right_to_left(paragraph)) {
                first--;
            } else {
                while (first > 0 && old_text[static_cast<size_t>(old_lines[first].start - 1)] != '\n') first--;
            }
        }
    }

    std::vector<Flow_Line> lines;
    std::vector<TTF_Text*> made;  // objects created in this update
    auto fail = [&]() {
        for (TTF_Text* object : made) TTF_DestroyText(object);
        flow->lines.clear();  // the old objects are destroyed below through old_lines
        for (Flow_Line& line : old_lines) if (line.text) TTF_DestroyText(line.text);
        old_lines.clear();
        TTF_TextEngine* engine = flow->engine;
        flow->engine = nullptr;
        clear_editor_flow(flow);
        if (engine) TTF_DestroySurfaceTextEngine(engine);
        return false;
    };
    size_t reuse_from = old_lines.size();  // first old line reused, or none
    bool full_restart = true;
    while (full_restart) {
        full_restart = false;
        lines.assign(old_lines.begin(), old_lines.begin() + static_cast<std::ptrdiff_t>(first));
        int64_t p = first > 0 ? old_lines[first - 1].start + old_lines[first - 1].length : 0;
        size_t cursor = first;
        reuse_from = old_lines.size();
        while (p < new_length) {
            while (cursor < old_lines.size() && old_lines[cursor].start + delta < p) cursor++;
            if (incremental && p >= new_length - suffix && cursor < old_lines.size() && old_lines[cursor].start + delta == p &&
                (old_lines.size() != 1 || !editor_flow_needs_rewrap(old_lines[0], old_text, line_skip)) &&
                (!old_lines[cursor].bidi || old_lines[cursor].start == 0 ||
                 old_text[static_cast<size_t>(old_lines[cursor].start - 1)] == '\n')) {
                reuse_from = cursor;
                break;
            }
            int64_t paragraph_end = next_line_start(text, p);
            std::string_view paragraph = text.substr(static_cast<size_t>(p), static_cast<size_t>(paragraph_end - p));
            if (has_rtl && paragraph_holds_right_to_left(paragraph)) {
                if (!layout_bidi_paragraph(flow, text, p, paragraph_end, &lines, &made)) return fail();
                p = paragraph_end;
                continue;
            }
            // A text holding a paragraph of runs is laid out a paragraph at a time, so that the other
            // paragraphs stay single pieces.
            int64_t end = !incremental ? (has_rtl ? paragraph_end : new_length)
                          : is_plain_layout_text(paragraph) ? find_soft_wrap_point(text, p, paragraph_end)
                                                            : paragraph_end;
            Flow_Line line{};
            bool cut = false;
            for (;;) {
                if (!make_piece(flow, text, p, end, &line)) return fail();
                made.push_back(line.text);
                if (end >= paragraph_end || !incremental) break;
                TTF_SubString second{};
                if (line.line_count >= 3 && TTF_GetTextSubStringForLine(line.text, 1, &second) && second.offset > 0) {
                    bool inside = second.offset < line.length;
                    bool rtl_inside_word = line_is_rtl(line.text, 1) && text[static_cast<size_t>(p + second.offset - 1)] != ' ';
                    // SDL_ttf measures a line that starts right-to-left against the rest of its text object,
                    // so where it wraps depends on where the object ends: such a line is laid out with its
                    // whole paragraph, never with a chunk that ends wherever the last edit left it.
                    bool rtl_start = line_is_rtl(line.text, 0);
                    bool tall = line.height != static_cast<int64_t>(line.line_count) * line_skip;
                    if (!inside || rtl_inside_word || rtl_start || tall) {
                        TTF_DestroyText(line.text);
                        made.pop_back();
                        end = paragraph_end;
                        continue;
                    }
                    line.length = second.offset;
                    line.line_count = 1;
                    line.height = line_skip;
                    cut = true;
                    break;
                }
                TTF_DestroyText(line.text);
                made.pop_back();
                end = find_soft_wrap_point(text, end, paragraph_end);
            }
            if (incremental && !cut && !(p == 0 && line.length == new_length) && !piece_is_safe(line, text)) {
                for (TTF_Text* object : made) TTF_DestroyText(object);
                made.clear();
                incremental = false;
                first = 0;
                full_restart = true;
                break;
            }
            lines.push_back(line);
            p += line.length;
        }
    }

    size_t relaid_end = lines.size();  // lines [first, relaid_end) of the new layout were laid out here
    flow->previous_length = old_length;
    // Where the first line laid out here starts: the end of the kept line's own rows (its overhang, if any, is
    // drawn again with the band below; no piece draws above its top).
    flow->changed_top = 0;
    if (first > 0) {
        size_t row = first - 1;
        while (row > 0 && old_lines[row].continues_row) row--;
        flow->changed_top = old_lines[row].y + row_advance(old_lines[row], line_skip);
    }
    for (size_t i = first; i < reuse_from; i++) {
        if (old_lines[i].text) TTF_DestroyText(old_lines[i].text);
    }
    for (size_t i = reuse_from; i < old_lines.size(); i++) {
        Flow_Line moved = old_lines[i];
        moved.start += delta;
        lines.push_back(moved);
    }
    flow->lines = std::move(lines);
    flow->text.assign(text);

    int32_t old_height = flow->height;
    int32_t y = 0, excess = 0, row_y = 0, widest = 0;
    for (Flow_Line& line : flow->lines) {
        if (!line.continues_row) {
            y += line.room_above;
            row_y = y;
            y += row_advance(line, line_skip);
        }
        line.y = row_y;
        excess = std::max(excess, row_y + line.baseline_shift + line.height - y);
        widest = std::max(widest, line.x + line.width);
    }
    flow->height = y + excess;
    flow->width = flow->lines.size() == 1 ? flow->lines[0].width : wrap_width > 0 ? wrap_width : widest;

    // The band whose pixels changed: from changed_top to the first reused line, widened by the overhang of
    // every line laid out here and of every line it replaced; below it the old pixels moved by the shift.
    int32_t bottom = std::max(flow->height, old_height);
    flow->changed_shift = 0;
    if (reuse_from < old_lines.size()) {
        bottom = flow->lines[relaid_end].y;
        flow->changed_shift = bottom - old_lines[reuse_from].y;
    }
    auto line_bottom = [](const Flow_Line& line) { return line.y + std::max(line.baseline_shift, 0) + line.height; };
    for (size_t i = first; i < relaid_end; i++) bottom = std::max(bottom, line_bottom(flow->lines[i]));
    for (size_t i = first; i < reuse_from; i++) bottom = std::max(bottom, line_bottom(old_lines[i]));
    flow->changed_bottom = bottom;
    static std::atomic<uint64_t> last_serial{0};
    flow->previous_serial = flow->serial;
    flow->serial = ++last_serial;
    return true;
}

// ---- Layout entries ---------------------------------------------------------------------------------

Text_Area_Layout_Result text_area_layout(Editor_Layout* layout, TTF_Font* font, std::string_view text, int32_t wrap_width,
                                         float scale, bool use_engine, bool count_runes) {
    if (layout->flow.text != text) {
        layout->word_spans.clear();
        layout->word_spans_valid = false;
        layout->rune_count_valid = false;
    }
    if (count_runes && !layout->rune_count_valid) {
        layout->rune_count = static_cast<int64_t>(utf8_count_code_points(text));
        layout->rune_count_valid = true;
    }
    if (!update_editor_flow(&layout->flow, font, text, wrap_width, scale, use_engine, true)) {
        clear_editor_flow(&layout->scaled_flow);
        return {};
    }
    return {layout->flow.height, &layout->flow, scale};
}

static TTF_Font* base_font_for(UI_State* ui, Font_Size size) {
    switch (size) {
    case Font_Size::Small: return ui->fonts.small;
    case Font_Size::Normal: return ui->fonts.normal;
    case Font_Size::Large: return ui->fonts.large;
    case Font_Size::Source_Text: return content_font(ui, Text_Zoom_Kind::Source, false);
    case Font_Size::Translation_Text: return content_font(ui, Text_Zoom_Kind::Translation, false);
    }
    return nullptr;
}

Text_Area_Layout_Result layout_editor_text(UI_State* ui, Editor_Layout* layout, Font_Size size, std::string_view text,
                                           int32_t wrap_width, bool persistent, bool count_runes) {
    if (persistent) {
        float ui_scale = ui->ui_scale > 0 ? ui->ui_scale : 1;
        Text_Area_Layout_Result logical =
            text_area_layout(layout, base_font_for(ui, size), text, wrap_width, ui_scale, true, count_runes);
        if (!logical.flow) return {};
        Font_Choice scaled = font_for_size(ui, ui->renderer, size);
        auto scaled_wrap = static_cast<int32_t>(std::trunc(static_cast<float>(wrap_width) * scaled.scale));
        Editor_Flow* drawn = &layout->flow;
        if (!(scaled.font == layout->flow.font && scaled_wrap == layout->flow.wrap_width)) {
            if (!update_editor_flow(&layout->scaled_flow, scaled.font, layout->flow.text, scaled_wrap, scaled.scale, true, true)) {
                return {};
            }
            drawn = &layout->scaled_flow;
        }
        float factor = drawn == &layout->flow ? 1 : scaled.scale;
        return {static_cast<int32_t>(std::ceil(static_cast<float>(drawn->height) / factor)), drawn, factor};
    }
    Font_Choice scaled = font_for_size(ui, ui->renderer, size);
    auto scaled_wrap = static_cast<int32_t>(std::trunc(static_cast<float>(wrap_width) * scaled.scale));
    Text_Area_Layout_Result result = text_area_layout(layout, scaled.font, text, scaled_wrap, scaled.scale, false, count_runes);
    if (!result.flow) return {};
    return {static_cast<int32_t>(std::ceil(static_cast<float>(result.height) / scaled.scale)), result.flow, scaled.scale};
}
