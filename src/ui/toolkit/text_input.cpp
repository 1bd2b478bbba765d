// The single-line text field (search boxes, service keys, short dictionary fields) and the caret, hit and
// selection geometry inside one SDL_ttf text object.
#include "ui/toolkit/toolkit.h"

#include <algorithm>
#include <cmath>

#include "domain/base/utf8.h"

// Lays out, handles the mouse for and draws a single-line field anew on each call, keeping scroll,
// caret and drag state in the slot between calls. text_input builds a display string and a text
// object, applies a press or drag, brings the caret into view and then draws; this order lets the
// drawing show the new position. The geometry helpers work in pixels of the text object, which are
// scale times larger than layout units, so results are divided by scale before they are used for
// layout. Offsets are bytes, and those found in the display string are applied to the value as
// they are.
static constexpr uint32_t selection_colour = 79u | (143u << 8) | (247u << 16) | (92u << 24);

static bool substring_is_rtl(const TTF_SubString& sub) {
    return (sub.flags & TTF_SUBSTRING_DIRECTION_MASK) == TTF_DIRECTION_RTL;
}

// Moves an offset inside a UTF-8 character back to its first byte. For a two-byte character at 0,
// offset 1 becomes 0; an offset at the end of the text stays.
static int64_t code_point_floor(std::string_view value, int64_t offset) {
    while (offset > 0 && offset < static_cast<int64_t>(value.size()) &&
           (static_cast<unsigned char>(value[static_cast<size_t>(offset)]) & 0xc0) == 0x80) {
        offset--;
    }
    return offset;
}

// Turns a mouse position into a byte offset for the caret. Left of the text gives 0, and a failed
// lookup gives the end.
int64_t text_byte_at_point(TTF_Text* text, std::string_view value, Rect field, float scroll, int32_t mouse_x, float scale) {
    if (!text || value.empty()) return 0;
    auto length = static_cast<int64_t>(value.size());
    // Both parts are rounded separately, and the scroll is truncated as in the drawing code, so
    // hits match the glyphs on screen. With scale 1.5, field.x 100, no scroll and the mouse at
    // 120, this is 180 - 168 = 12.
    long x = std::lround(mouse_x * scale) - std::lround(scale * (field.x - std::trunc(scroll) + 12));
    if (x <= 0) return 0;
    TTF_SubString sub{};
    if (!TTF_GetTextSubStringForPoint(text, static_cast<int>(x), 0, &sub)) return length;
    int64_t position = std::clamp<int64_t>(sub.offset, 0, length);
    if (sub.length > 0) {
        float middle = static_cast<float>(sub.rect.x) + static_cast<float>(sub.rect.w) / 2;
        // The half of the box that was hit decides between before and after the character. For a
        // box from 20 to 30, x = 25 already counts as after; in right-to-left text the left half
        // does.
        bool trailing = substring_is_rtl(sub) ? static_cast<float>(x) < middle : static_cast<float>(x) >= middle;
        if (trailing) position = std::min<int64_t>(position + sub.length, length);
    }
    return code_point_floor(value, position);
}

// White space that takes up room on a line. Line feed and carriage return are left out, so the
// walk over trailing spaces in text_caret_rect stops at a line break.
static bool is_caret_space(char32_t cp) {
    return cp == '\t' || cp == 0x0b || cp == 0x0c || cp == ' ' || cp == 0x85 || cp == 0xa0 ||
           (cp > 0xff && (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 ||
                          cp == 0x202f || cp == 0x205f || cp == 0x3000));
}

// Gives the caret as a box of zero width in pixels of the text object. The value must be the
// string the text was made from, and font the one it was made with, because offsets and advances
// are mixed with its boxes.
bool text_caret_rect(TTF_Text* text, TTF_Font* font, std::string_view value, int64_t offset, bool prefer_previous_line,
                     SDL_Rect* out) {
    if (!text || !font) return false;
    auto length = static_cast<int64_t>(value.size());
    offset = std::clamp<int64_t>(offset, 0, length);
    TTF_SubString sub{};
    if (!TTF_GetTextSubString(text, static_cast<int>(offset), &sub)) return false;
    bool whitespace_visible = TTF_TextWrapWhitespaceVisible(text);
    // An empty piece at a line end gives way to a following piece that has content, provided it
    // lies on the same line.
    if (sub.length == 0 && (sub.flags & TTF_SUBSTRING_LINE_END) && whitespace_visible) {
        TTF_SubString next{};
        if (TTF_GetNextTextSubString(text, &sub, &next) && next.line_index == sub.line_index && next.length > 0) sub = next;
    }
    // At a soft wrap one offset is both the end of a line and the start of the next. This branch
    // chooses the right edge of the upper line, if the offset is exactly its end without line
    // breaks.
    if (prefer_previous_line && sub.line_index > 0) {
        TTF_SubString previous{};
        if (TTF_GetTextSubStringForLine(text, sub.line_index - 1, &previous)) {
            int64_t line_end = previous.offset + previous.length;
            while (line_end > previous.offset &&
                   (value[static_cast<size_t>(line_end - 1)] == '\n' || value[static_cast<size_t>(line_end - 1)] == '\r')) {
                line_end--;
            }
            if (offset == line_end) {
                *out = SDL_Rect{previous.rect.x + previous.rect.w, previous.rect.y, 0, previous.rect.h};
                return true;
            }
        }
    }
    if (!whitespace_visible && offset == length && offset > 0 && value[static_cast<size_t>(offset - 1)] != '\n') {
        // Trailing white space has no box of its own: add its advances to the box before it.
        int advance_sum = 0;
        int64_t at = offset;
        // Walks back one code point at a time. For "ab" and two spaces of advance 5, at goes from
        // 4 to 2 and the sum is 10, so the caret stands 10 to the right of the box of "b".
        while (at > 0) {
            int64_t previous = at - 1;
            while (previous > 0 && (static_cast<unsigned char>(value[static_cast<size_t>(previous)]) & 0xc0) == 0x80) previous--;
            char32_t cp = 0;
            utf8_decode(value, static_cast<size_t>(previous), &cp);
            if (!is_caret_space(cp)) break;
            int advance = 0;
            if (TTF_GetGlyphMetrics(font, static_cast<Uint32>(cp), nullptr, nullptr, nullptr, nullptr, &advance)) {
                advance_sum += advance;
            }
            at = previous;
        }
        TTF_SubString before{};
        // at - 1 lies in the character before the spaces. If there is none, or it sits on another
        // line, the plain box below is used.
        if (advance_sum > 0 && at > 0 && TTF_GetTextSubString(text, static_cast<int>(at - 1), &before) &&
            before.line_index == sub.line_index) {
            *out = SDL_Rect{before.rect.x + before.rect.w + advance_sum, before.rect.y, 0, before.rect.h};
            return true;
        }
    }
    *out = sub.rect;
    // In right-to-left text a character begins at its right edge, so the caret goes there.
    if (sub.length > 0 && substring_is_rtl(sub)) out->x = sub.rect.x + sub.rect.w;
    out->w = 0;
    return true;
}

// Narrows a selection to the lines that touch the clip, so that a long text needs no boxes for
// lines out of view. Two binary searches find the first and last such line, which relies on lines
// being ordered from top to bottom. The result can have its start beyond its end when the
// selection lies off screen; callers must treat that as empty, like {0, 0}.
std::pair<int64_t, int64_t> text_line_range_extents(TTF_Text* text, float y_origin, Rect clip, int64_t start,
                                                    int64_t end, float scale, float y_offset) {
    if (start >= end || !text || clip.width <= 0 || clip.height <= 0) return {0, 0};
    float base = std::round(y_origin * scale) + y_offset;
    float top = std::floor(clip.y * scale) - base;
    float bottom = std::ceil((clip.y + clip.height) * scale) - base;
    int lines = 0;
    TTF_SubString last{};
    // An offset far past the end yields the last piece, whose line index gives the number of
    // lines.
    if (!TTF_GetTextSubString(text, INT32_MAX, &last)) return {0, 0};
    lines = last.line_index + 1;
    auto line = [&](int index, TTF_SubString* sub) { return TTF_GetTextSubStringForLine(text, index, sub); };
    // First line whose bottom is below top.
    int low = 0, high = lines;
    while (low < high) {
        int mid = (low + high) / 2;
        TTF_SubString sub{};
        if (!line(mid, &sub)) return {0, 0};
        if (static_cast<float>(sub.rect.y + sub.rect.h) > top) high = mid;
        else low = mid + 1;
    }
    if (low >= lines) return {0, 0};
    TTF_SubString first{};
    if (!line(low, &first) || static_cast<float>(first.rect.y) >= bottom) return {0, 0};
    int a = low, b = lines;
    while (a < b) {
        int mid = (a + b) / 2;
        TTF_SubString sub{};
        if (!line(mid, &sub)) return {0, 0};
        if (static_cast<float>(sub.rect.y) >= bottom) b = mid;
        else a = mid + 1;
    }
    TTF_SubString last_visible{};
    // a is at least low + 1 here, because line low was found to start above bottom.
    if (!line(a - 1, &last_visible)) return {0, 0};
    return {std::max<int64_t>(first.offset, start), std::min<int64_t>(last_visible.offset + last_visible.length, end)};
}

// Fills the visible part of a selection and returns the box of its last drawn piece, or an empty
// Rect if nothing was drawn or the selection goes on beyond the visible lines.
Rect draw_text_selection(UI_State* ui, TTF_Text* text, float x_origin, float y_origin, int64_t start, int64_t end,
                         Rect clip, std::string_view whole_text, float scale, float y_offset) {
    auto [from, to] = text_line_range_extents(text, y_origin, clip, start, end, scale, y_offset);
    if (from >= to || !ui->renderer) return {};
    int count = 0;
    TTF_SubString** subs = TTF_GetTextSubStringsForRange(text, static_cast<int>(from), static_cast<int>(to - from), &count);
    if (!subs) return {};
    float sx = 1, sy = 1;
    if (!SDL_GetRenderScale(ui->renderer, &sx, &sy)) sx = sy = 1;
    if (scale != 1) {
        // Moves the origin to a whole device pixel: 10.3 at scale 1.5 is 15.45, rounds to 15 and
        // becomes 10.
        x_origin = std::round(x_origin * scale) / scale;
        y_origin = std::round(y_origin * scale) / scale;
    }
    std::vector<SDL_FRect> boxes;
    for (int i = 0; i < count; i++) {
        const TTF_SubString& sub = *subs[i];
        if (sub.length <= 0 || sub.rect.w <= 0 || sub.rect.h <= 0) continue;
        // Pieces made up of line breaks alone get no box. An empty whole_text turns this check
        // off.
        if (!whole_text.empty()) {
            bool only_breaks = true;
            for (int k = 0; k < sub.length && only_breaks; k++) {
                size_t at = static_cast<size_t>(sub.offset + k);
                only_breaks = at < whole_text.size() && (whole_text[at] == '\r' || whole_text[at] == '\n');
            }
            if (only_breaks) continue;
        }
        Float_Rect logical{x_origin + sub.rect.x / scale, y_origin + y_offset / scale + sub.rect.y / scale,
                           sub.rect.w / scale, sub.rect.h / scale};
        Float_Rect snapped = snap_rect_to_pixels(logical, sx, sy, scale);
        boxes.push_back(SDL_FRect{snapped.x, snapped.y, snapped.width, snapped.height});
    }
    // The array and its pieces are one allocation, so one call frees them; sub must not be used
    // after this.
    SDL_free(subs);
    if (boxes.empty()) return {};
    SDL_SetRenderDrawColor(ui->renderer, 79, 143, 247, 92);
    SDL_RenderFillRects(ui->renderer, boxes.data(), static_cast<int>(boxes.size()));
    (void)selection_colour;
    if (to != end) return {};
    const SDL_FRect& b = boxes.back();
    return Rect{static_cast<int32_t>(b.x), static_cast<int32_t>(b.y), static_cast<int32_t>(std::ceil(b.w)),
                static_cast<int32_t>(std::ceil(b.h))};
}

// =====================================================================================================
// Drag selections
// =====================================================================================================

float drag_selection_scroll(UI_State* ui, float scroll, float max_scroll, int32_t beyond) {
    max_scroll = std::max(max_scroll, 0.0f);
    scroll = std::clamp(scroll, 0.0f, max_scroll);
    if (beyond == 0) return scroll;
    constexpr int32_t most_per_frame = 24;
    auto step = static_cast<float>(std::min(std::max(beyond < 0 ? -beyond : beyond, 1), most_per_frame));
    float next = std::clamp(beyond < 0 ? scroll - step : scroll + step, 0.0f, max_scroll);
    bool further = beyond < 0 ? next > 0 : next < max_scroll;
    // A mouse at rest sends no events, so the next frame has to be requested to keep scrolling.
    // The requests end at either limit or when the button is up.
    if (further && ui->left_held) ui_request_frame_at(ui, 0);
    return next;
}

// Puts off a change of selection while just part of the window is being drawn, as the rest would
// still show the old one, and asks for another frame instead.
bool drag_selection_may_change(UI_State* ui) {
    if (!drawing_part_of_window(ui->renderer)) return true;
    ui_request_frame_at(ui, 0);
    return false;
}

// =====================================================================================================
// text_input
// =====================================================================================================

Text_Field_Result text_input(UI_State* ui, Rect rect, const Text_Input_Args& args) {
    std::string* value = args.value;
    Text_Input_State* slot = args.slot;
    if (!value || !slot || args.field == Input_Field::None) return {};
    bind_input_value(ui, args.field, value);
    int32_t h = rect.height < 1 ? 40 : rect.height;
    slot->rect = Rect{rect.x, rect.y, rect.width, h};
    // The horizontal range stays in the local max_scroll; the slot's own field is the limit that
    // scroll_text_area_wheel uses.
    slot->max_scroll = 0;
    slot->scrollbar_dragging = false;
    auto length = static_cast<int64_t>(value->size());
    // The value may have become shorter since the last call, so both ends are brought back into
    // range before use.
    slot->caret = std::clamp<int64_t>(slot->caret, 0, length);
    slot->anchor = std::clamp<int64_t>(slot->anchor, 0, length);

    // One star per byte, not per character, so that offsets in the display and in the value agree.
    std::string display = args.masked ? std::string(value->size(), '*') : single_line_text(*value, true);
    TTF_Font* font = ui->fonts.small;
    float scale = 1;
    if (ui->ui_scale > 0 && ui->ui_scale != 1 && ui->scaled_fonts.small) {
        font = ui->scaled_fonts.small;
        scale = ui->ui_scale;
    }
    int32_t line_height = font ? std::max(1, static_cast<int32_t>(std::ceil(TTF_GetFontHeight(font) / scale))) : 1;
    TTF_Text* text = nullptr;
    int32_t content_width = 0, content_height = line_height;
    if (!display.empty() && font) {
        text = TTF_CreateText(nullptr, font, display.data(), display.size());
        int w = 0, th = 0;
        if (text && TTF_GetTextSize(text, &w, &th)) {
            content_width = static_cast<int32_t>(std::ceil(w / scale));
            content_height = std::max(line_height, static_cast<int32_t>(std::ceil(th / scale)));
        }
    } else if (!args.placeholder.empty()) {
        content_height = std::max(line_height, measure_font_text(ui, ui->fonts.small, args.placeholder, 0).height);
    }
    // 12 on each side is padding. A field 200 wide shows 176, and content 300 wide can then scroll
    // by 124.
    int32_t visible_width = rect.width < 26 ? 1 : rect.width - 24;
    if (text) {
        SDL_Rect end_caret{};
        if (text_caret_rect(text, font, display, static_cast<int64_t>(display.size()), false, &end_caret)) {
            // Trailing spaces may be missing from the measured size; the end caret includes them,
            // and 1 is added for the caret itself.
            content_width = std::max(content_width, static_cast<int32_t>(std::ceil(end_caret.x / scale)) + 1);
        }
    }
    float max_scroll = static_cast<float>(std::max(content_width - visible_width, 0));
    slot->scroll = std::clamp(slot->scroll, 0.0f, max_scroll);

    if (args.interactive && ui->left_pressed && pointer_reaches(ui, slot->rect)) {
        activate_input_slot(ui, args.field, slot, args.sense_row);
        // A masked field is selected as a whole by a press, and no drag starts.
        if (args.masked) {
            slot->anchor = 0;
            slot->caret = length;
        } else {
            SDL_Keymod mods = SDL_GetModState();
            int64_t position = text_byte_at_point(text, display, slot->rect, slot->scroll, ui->mouse_x, scale);
            // Typing after a press starts a new undo step, even if the caret lands where it
            // already was and the time limit has not passed.
            if (slot->history) slot->history->sealed = true;
            slot->caret_at_line_end = false;
            position = std::clamp<int64_t>(position, 0, length);
            bool shift = (mods & SDL_KMOD_SHIFT) != 0;
            place_caret_at_press(slot, *value, position, ui->click_count, shift);
            slot->dragging = true;
            // The press has already placed the caret, so the drag code below leaves it alone until
            // the mouse moves, the field scrolls or the button is released.
            slot->drag_updated = true;
            slot->last_drag_x = ui->mouse_x;
            slot->last_drag_y = ui->mouse_y;
        }
        slot->ensure_caret_visible = true;
        slot->blink_start = SDL_GetTicks();
        if (ui->window) SDL_StartTextInput(ui->window);
    }
    if (slot->dragging && (ui->left_held || ui->left_released)) {
        int32_t beyond = 0;
        if (ui->mouse_x < rect.x) beyond = ui->mouse_x - rect.x;
        else if (ui->mouse_x > rect.x + rect.width) beyond = ui->mouse_x - (rect.x + rect.width) + 1;
        float scroll = drag_selection_scroll(ui, slot->scroll, max_scroll, beyond);
        bool moved = ui->mouse_x != slot->last_drag_x || ui->mouse_y != slot->last_drag_y;
        if ((!slot->drag_updated || moved || scroll != slot->scroll || ui->left_released) &&
            drag_selection_may_change(ui)) {
            slot->scroll = scroll;
            // A pointer outside the field selects up to the visible edge; the scrolling then
            // brings in further text.
            int32_t px = std::clamp(ui->mouse_x, rect.x + 4, rect.x + rect.width - 4);
            int64_t position = std::clamp<int64_t>(text_byte_at_point(text, display, slot->rect, slot->scroll, px, scale), 0, length);
            if (slot->word_drag) {
                auto [word_start, word_end] = text_edit_word_range(*value, position);
                // The word first pressed stays selected in both directions. With that word at 4 to
                // 7, reaching a word at 0 to 3 sets the caret to 0 and the anchor to 7; reaching
                // one at 8 to 13 sets the anchor to 4 and the caret to 13.
                if (position < slot->word_start) {
                    slot->caret = word_start;
                    slot->anchor = slot->word_end;
                } else {
                    slot->anchor = slot->word_start;
                    slot->caret = std::max(word_end, slot->word_end);
                }
            } else {
                slot->caret = position;
            }
            slot->last_drag_x = ui->mouse_x;
            slot->last_drag_y = ui->mouse_y;
            slot->drag_updated = true;
            // Otherwise the step below would move the scroll to the caret and work against the
            // scrolling of the drag.
            slot->ensure_caret_visible = false;
        }
        if (!ui->left_held) {
            if (ui->left_released) slot->blink_start = SDL_GetTicks();
            slot->dragging = false;
            slot->drag_updated = false;
        }
    }

    bool focused = ui->active_field == args.field && active_input_slot(ui) == slot;
    SDL_Rect caret_px{};
    bool have_caret = text && text_caret_rect(text, font, display, slot->caret, false, &caret_px);
    if (focused && slot->ensure_caret_visible) {
        float caret_x = have_caret ? caret_px.x / scale : 0;
        // Scrolls no further than needed: with 176 visible, a caret at 200 moves the scroll from 0
        // to 24.
        if (caret_x < slot->scroll) slot->scroll = caret_x;
        if (caret_x > slot->scroll + static_cast<float>(visible_width)) slot->scroll = caret_x - static_cast<float>(visible_width);
        slot->scroll = std::clamp(slot->scroll, 0.0f, max_scroll);
        slot->ensure_caret_visible = false;
    }

    fill_rect(ui->renderer, slot->rect, ui_colour(ui, 5));
    fill_rect(ui->renderer, Rect{rect.x + 1, rect.y + 1, std::max(rect.width - 2, 1), std::max(h - 2, 1)},
              ui_colour(ui, focused ? 3 : 4));
    if (focused) fill_rect(ui->renderer, Rect{rect.x, rect.y, 3, h}, ui_colour(ui, 20));
    Saved_Clip saved = save_clip_rect(ui->renderer);
    Rect inner{rect.x + 4, rect.y + 4, std::max(rect.width - 8, 1), std::max(h - 8, 1)};
    set_clip_rect_intersected(ui->renderer, inner, saved);
    Rect clip = saved.enabled ? intersect_rects(inner, saved.rect) : inner;
    float text_top = static_cast<float>(rect.y + std::max((h - content_height) / 2, 0));
    float text_left = static_cast<float>(rect.x + 12);
    // Has to truncate the scroll exactly as text_byte_at_point does, or presses would land beside
    // the glyphs.
    float origin_x = text_left - std::trunc(slot->scroll);
    if (text) {
        // Drawn before the text, so that the glyphs stay on top of the highlight.
        if (focused && slot->caret != slot->anchor) {
            draw_text_selection(ui, text, origin_x, text_top, std::min(slot->caret, slot->anchor),
                                std::max(slot->caret, slot->anchor), clip, display, scale, 0);
        }
        draw_text(ui, ui->renderer, display, origin_x, text_top, ui_colour(ui, args.interactive ? 15 : 16), Font_Size::Small, 0);
    } else if (!args.placeholder.empty()) {
        draw_text(ui, ui->renderer, args.placeholder, text_left, text_top, ui_colour(ui, 16), Font_Size::Small, 0);
    }
    if (focused && slot->caret == slot->anchor) {
        Float_Rect caret{};
        if (have_caret) caret = Float_Rect{caret_px.x / scale, caret_px.y / scale, 1, caret_px.h / scale};
        else caret = Float_Rect{0, 0, 1, static_cast<float>(line_height)};
        draw_blinking_caret(ui, slot, origin_x, text_top, caret, scale, 16, clip);
    }
    // The text object lives for one call. A return added between its creation and this line would
    // leak it, and one after the clip was set would also leave the clip in place.
    if (text) TTF_DestroyText(text);
    if (args.masked && !display.empty()) std::fill(display.begin(), display.end(), '\0');
    restore_clip_rect(ui->renderer, saved);
    return {h, take_field_change(slot)};
}
