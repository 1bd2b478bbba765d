// The multi-line text area: laid out with the incremental flow, hit-tested and highlighted per flow line,
// drawn through the text texture cache (long texts in document slots), scrolled with a scrollbar and
// resizable by a grip in its lower right corner.
#include "ui/toolkit/toolkit.h"

#include <algorithm>
#include <cmath>

// Turns a string and its slot into an editable, scrolled area, all in one `text_area` call per
// frame. That call settles the height, takes grip and size-button presses, lays out the text, then
// handles scrollbar, caret press and drag before it draws. Order matters, because each step that
// uses a press clears it for the next. `editor_position_at_point` turns a pointer into a byte
// position and `editor_caret_rect` does the reverse, both in the flow's scaled pixels. A field
// without a kept layout, for which null is returned here, gets a temporary one that lives until
// the end of the call.
Editor_Layout* persistent_editor_layout(UI_State* ui, Input_Field field) {
    auto index = static_cast<size_t>(field);
    return index < ui->input_layouts.size() ? ui->input_layouts[index] : nullptr;
}

// The end of [start, end) of `text` with the line break at its end (LF, CR) left out.
static int64_t end_before_line_break(std::string_view text, int64_t start, int64_t end) {
    // For "abc" followed by CR LF, the range 0 to 5 ends at 3. The test against `start` stops an
    // empty line from running into the line before.
    while (end > start && (text[static_cast<size_t>(end - 1)] == '\n' || text[static_cast<size_t>(end - 1)] == '\r'))
        end--;
    return end;
}

static std::string_view piece_text(const Flow_Line& line) {
    // A piece without laid-out text gives an empty view instead of reading through null.
    return line.text && line.text->text ? std::string_view(line.text->text) : std::string_view();
}

// Gives the caret's rectangle relative to the flow's origin, in scaled pixels, so callers divide
// by the scale. At a soft wrap one byte position belongs to two places, the end of one line and
// the start of the next, and `prefer_previous_line` chooses the first. False means there is no
// rectangle to use.
bool editor_caret_rect(const Editor_Flow& flow, int64_t position, bool prefer_previous_line, SDL_Rect* out) {
    if (flow.lines.empty()) return false;
    size_t index = editor_flow_line_at_position(flow, position);
    const Flow_Line* line = &flow.lines[index];
    // With a line of bytes 0 to 6 wrapped before the next, position 6 moves back to the first
    // line's end. After a line feed it stays, because there the position belongs only to the new
    // line.
    if (prefer_previous_line && position == line->start && index > 0 && position > 0 &&
        flow.text[static_cast<size_t>(position - 1)] != '\n') {
        line = &flow.lines[index - 1];
    }
    int64_t local = std::clamp<int64_t>(position - line->start, 0, line->length);
    if (!text_caret_rect(line->text, flow.font, piece_text(*line), local, prefer_previous_line, out)) return false;
    out->x += line->x;
    out->y += line->y;
    return true;
}

// Finds the byte position nearest to a point, and whether the caret belongs at the end of its
// line. It narrows from flow piece to visual line to cluster. Points above the text give the
// start, points below it the end.
Editor_Hit editor_position_at_point(const Editor_Flow& flow, Rect area, float scroll, int32_t x, int32_t y, float scale) {
    Editor_Hit hit{};
    if (flow.lines.empty()) return hit;
    // The 12 and 10 are the text's inset and the scroll is truncated, just as `text_area` places
    // the text it draws; a change in one needs the other. At scale 1.5, with the area at x 100, a
    // pointer at 130 gives 195 - 168 = 27.
    long fx = std::lround(x * scale) - std::lround((area.x + 12) * scale);
    long fy = std::lround(y * scale) - std::lround((area.y - std::trunc(scroll) + 10) * scale);
    if (fy < 0) return hit;
    if (fy >= flow.height) {
        hit.position = static_cast<int64_t>(flow.text.size());
        return hit;
    }
    size_t index = editor_flow_line_at_point(flow, static_cast<int32_t>(fx), static_cast<int32_t>(fy));
    const Flow_Line& line = flow.lines[index];
    if (line.bidi) {
        // A row of runs: beside it, the row's logical start or end by the paragraph's direction, not by that of
        // the run nearest to the point (left of "מחיר 3.50 ש״ח, 2024" stands "2024", which reads left to right,
        // but the row ends there).
        size_t first = index, last = index;
        while (first > 0 && flow.lines[first].continues_row) first--;
        while (last + 1 < flow.lines.size() && flow.lines[last + 1].continues_row) last++;
        long row_left = flow.lines[first].x;
        long row_right = static_cast<long>(flow.lines[first].x) + flow.lines[first].width;
        // Runs can stand in a different order on screen than in the text, so both edges are
        // searched for instead of taken from the first and last run.
        for (size_t i = first + 1; i <= last; i++) {
            row_left = std::min<long>(row_left, flow.lines[i].x);
            row_right = std::max<long>(row_right, static_cast<long>(flow.lines[i].x) + flow.lines[i].width);
        }
        if (fx <= row_left || fx >= row_right) {
            int64_t row_start = flow.lines[first].start;
            int64_t row_end =
                end_before_line_break(flow.text, row_start, flow.lines[last].start + flow.lines[last].length);
            // The right side is the row's end in a left-to-right paragraph and its start in a
            // right-to-left one; comparing the two flags as unequal covers both cases.
            bool at_end = (fx >= row_right) != line.right_to_left_paragraph;
            hit.position = at_end ? row_end : row_start;
            hit.at_line_end = at_end;
            return hit;
        }
    }
    fx -= line.x;
    int32_t line_skip = std::max(TTF_GetFontLineSkip(flow.font), 1);
    // The visual line under the point, kept on the piece's own lines (a cut piece holds more text).
    int visual_index = std::clamp((static_cast<int32_t>(fy) - line.y) / line_skip, 0, std::max(line.line_count - 1, 0));
    TTF_SubString visual{};
    if (!TTF_GetTextSubStringForLine(line.text, visual_index, &visual)) {
        // If the visual line cannot be read, the piece's end is still a valid position.
        hit.position = line.start + line.length;
        return hit;
    }
    std::string_view text = piece_text(line);
    // From here offsets count from the start of the piece, not of the whole text, and `line.start`
    // is added back at the end. The clamp to `line.length` matters because the laid-out text can
    // run past the piece.
    int64_t line_start = std::clamp<int64_t>(visual.offset, 0, line.length);
    int64_t line_end = end_before_line_break(
        text, line_start, std::clamp<int64_t>(static_cast<int64_t>(visual.offset) + visual.length, line_start, line.length));
    TTF_SubString cluster = visual;
    // The first cluster gives the line's reading direction and is where the walk below starts.
    bool have_cluster = TTF_GetTextSubString(line.text, static_cast<int>(line_start), &cluster);
    // Beside the line: its start or its end by reading direction. A wrapped line's end is the next line's
    // start in bytes, so the at-line-end flag keeps the caret on this line (a trailing space has no width and
    // would otherwise put the caret before it).
    long line_left = visual.rect.x, line_right = static_cast<long>(visual.rect.x) + visual.rect.w;
    if (visual.rect.w > 0 && (fx <= line_left || fx >= line_right)) {
        bool rtl = have_cluster && (cluster.flags & TTF_SUBSTRING_DIRECTION_MASK) == TTF_DIRECTION_RTL;
        int64_t local = (fx >= line_right) != rtl ? line_end : line_start;
        hit.position = std::clamp<int64_t>(line.start + local, line.start, line.start + line.length);
        hit.at_line_end = local == line_end;
        return hit;
    }
    // Walk the line's clusters for the one nearest to the point horizontally.
    TTF_SubString best{};
    long best_distance = -1;
    if (have_cluster) {
        // The bound, together with the later test that offsets grow, makes the walk end whatever
        // the library returns.
        for (int guard = 0; guard < 100000; guard++) {
            if (cluster.line_index != visual_index || cluster.offset >= line_end) break;
            // Clusters without width, such as line breaks, cannot be pointed at.
            if (cluster.length > 0 && cluster.rect.w > 0) {
                long left = cluster.rect.x, right = static_cast<long>(cluster.rect.x) + cluster.rect.w;
                // The right edge is exclusive. For a cluster at x 10 with width 8, a point at 17
                // has distance 0 and one at 18 has distance 1.
                long distance = fx < left ? left - fx : (fx >= right ? fx - right + 1 : 0);
                if (best_distance < 0 || distance < best_distance) {
                    best = cluster;
                    best_distance = distance;
                    if (distance == 0) break;
                }
            }
            TTF_SubString next{};
            if (!TTF_GetNextTextSubString(line.text, &cluster, &next) || next.offset <= cluster.offset) break;
            cluster = next;
        }
    }
    int64_t local = line_start;
    if (best_distance >= 0) {
        bool rtl = (best.flags & TTF_SUBSTRING_DIRECTION_MASK) == TTF_DIRECTION_RTL;
        // The half of the cluster that is hit decides the side of the caret. In that same cluster
        // the middle is 14, so 13 gives its start and 14 its end, and the other way round for
        // right-to-left text. The result lies on a cluster boundary, not inside a multi-byte
        // character.
        float middle = static_cast<float>(best.rect.x) + static_cast<float>(best.rect.w) / 2;
        bool leading = rtl ? static_cast<float>(fx) >= middle : static_cast<float>(fx) < middle;
        int64_t start = std::clamp<int64_t>(best.offset, line_start, line_end);
        int64_t end = std::clamp<int64_t>(static_cast<int64_t>(best.offset) + best.length, start, line_end);
        local = leading ? start : end;
    }
    hit.position = std::clamp<int64_t>(line.start + local, line.start, line.start + line.length);
    hit.at_line_end = local == line_end;
    return hit;
}

// Handles input and draws in the same call, so it has to run in each frame in which the area is
// shown. Returns the height used, which can change while the grip is dragged, and whether the
// field changed. A missing value or slot leaves everything untouched.
Text_Field_Result text_area(UI_State* ui, Rect rect, const Text_Area_Args& args) {
    std::string* value = args.value;
    Text_Input_State* slot = args.slot;
    if (!value || !slot || args.field == Input_Field::None) return {};
    Input_Field_Rules rules = input_field_rules(ui, args.field);
    bind_input_value(ui, args.field, value);
    Saved_Clip saved = save_clip_rect(ui->renderer);
    int32_t minimum = std::max(args.minimum_height, 1);
    int32_t maximum = std::max(args.maximum_height, minimum);
    // A height left in the slot by an earlier frame or resize wins over the default, but still has
    // to fit the limits.
    int32_t H = std::clamp(slot->height >= 1 ? slot->height : args.default_height, minimum, maximum);
    Rect grip{rect.x + rect.width - 20, rect.y + H - 20, 20, 20};
    if (args.resizable && args.interactive && ui->left_pressed && pointer_reaches(ui, grip)) {
        slot->resizing = true;
        slot->resize_start_y = ui->mouse_y;
        slot->resize_start_height = H;
        slot->dragging = false;
        slot->scrollbar_dragging = false;
        // The grip lies inside the area, so without this the same press would also place the
        // caret.
        ui->left_pressed = false;
    }
    bool resizing = slot->resizing;
    if (resizing) {
        if (ui->left_held || ui->left_released) {
            // Measured from where the drag began, not added up per frame, so clamping loses no
            // movement. A start height of 120 with the pointer moved from y 300 to 340 gives 160.
            int32_t height = slot->resize_start_height + (ui->mouse_y - slot->resize_start_y);
            H = std::clamp(height < 1 ? args.default_height : height, minimum, maximum);
        }
        if (!ui->left_held) slot->resizing = false;
    }
    slot->height = H;
    static constexpr int32_t footer_zoom = 40;
    int32_t F = args.zoom_footer ? footer_zoom : 0;
    slot->rect = Rect{rect.x, rect.y, rect.width, H};
    slot->footer_height = F;
    // Comes before the layout, so a new text size counts in this frame, and before the caret code,
    // which must not see a press on the buttons.
    if (args.zoom_footer) text_area_corner_button_hit(ui, slot->rect, Text_Zoom_Kind::Source);

    Font_Size size = rules.font;
    // 28 is the 12 of inset on the left and 16 on the right, where the scrollbar runs.
    int32_t wrap = std::max(rect.width - 28, 1);
    // 10 pixels above and below the text stay free. With H 300 and a footer of 40, 240 are
    // visible.
    int32_t visible = std::max(H - F - 20, 1);
    Editor_Layout temporary{};
    Editor_Layout* persistent = persistent_editor_layout(ui, args.field);
    Editor_Layout* layout = persistent ? persistent : &temporary;
    Text_Area_Layout_Result laid = layout_editor_text(ui, layout, size, *value, wrap, persistent != nullptr, args.zoom_footer);
    // Guards the divisions by the scale further down.
    float s = laid.scale > 0 ? laid.scale : 1;
    int32_t content = laid.height;
    slot->max_scroll = static_cast<float>(std::max(content - visible, 0));
    // Clamped again in each frame, because deleted text, a taller area or a smaller font can lower
    // the limit.
    slot->scroll = std::clamp(slot->scroll, 0.0f, slot->max_scroll);
    // Starts 6 below the top and stops 24 above the footer or the bottom edge, clear of the
    // 20-pixel grip.
    Rect track{rect.x + rect.width - 11, rect.y + 6, 7, std::max((H < 30 ? 0 : H - 30) - F, 1)};
    Scrollbar_Geometry bar{};
    if (!resizing) {
        bar = scrollbar_layout(ui, track, static_cast<float>(visible), static_cast<float>(content), &slot->scroll,
                               &slot->scrollbar_dragging, &slot->scrollbar_grab);
    }
    // Remembered so that the thumb can be moved later if revealing the caret or following a range
    // scrolls the text.
    float laid_scroll = slot->scroll;
    Rect inner{rect.x + 4, rect.y + 4, std::max(rect.width - 18, 1), std::max(H - F - 8, 1)};
    Rect press_area{rect.x, rect.y + 4, rect.width, inner.height};
    bool on_grip = args.resizable && pointer_reaches(ui, grip);
    bool on_track = bar.largest > 0 && pointer_reaches(ui, track);
    if (args.interactive && ui->left_pressed && pointer_reaches(ui, press_area) && !on_grip && !on_track) {
        activate_input_slot(ui, args.field, slot, args.sense_row);
        SDL_Keymod mods = SDL_GetModState();
        Editor_Hit hit = laid.flow ? editor_position_at_point(*laid.flow, rect, slot->scroll, ui->mouse_x, ui->mouse_y, s)
                                   : Editor_Hit{};
        if (slot->history) slot->history->sealed = true;
        auto length = static_cast<int64_t>(value->size());
        int64_t position = std::clamp<int64_t>(hit.position, 0, length);
        bool shift = (mods & SDL_KMOD_SHIFT) != 0;
        place_caret_at_press(slot, *value, position, ui->click_count, shift, layout);
        // A double click may select a word and move the caret away from the point hit; the
        // line-end flag would then belong to another position.
        slot->caret_at_line_end = slot->caret == position && hit.at_line_end;
        slot->ensure_caret_visible = true;
        slot->dragging = true;
        // Marks the press as already handled. The drag code below runs in this same frame and
        // would otherwise overwrite a word selection with the plain position under the pointer.
        slot->drag_updated = true;
        slot->last_drag_x = ui->mouse_x;
        slot->last_drag_y = ui->mouse_y;
        slot->blink_start = SDL_GetTicks();
        if (ui->window) SDL_StartTextInput(ui->window);
    }
    // The frame of the release is included, so the last movement still counts.
    if (slot->dragging && (ui->left_held || ui->left_released) && laid.flow) {
        int32_t bottom = inner.y + inner.height;
        // Negative above the area, positive below it and 0 inside; its size is handed on to decide
        // the automatic scrolling.
        int32_t beyond = 0;
        if (ui->mouse_y < rect.y) beyond = ui->mouse_y - rect.y;
        else if (ui->mouse_y > bottom) beyond = ui->mouse_y - bottom;
        float scroll = drag_selection_scroll(ui, slot->scroll, slot->max_scroll, beyond);
        bool moved = ui->mouse_x != slot->last_drag_x || ui->mouse_y != slot->last_drag_y;
        if ((!slot->drag_updated || moved || scroll != slot->scroll || ui->left_released) &&
            drag_selection_may_change(ui)) {
            // The new scroll is set before the hit test, so the position found belongs to the text
            // as it will be drawn.
            slot->scroll = scroll;
            // A pointer outside the area is pulled back to its edge, so the selection grows to the
            // nearest visible line and not straight to the start or end of the text.
            int32_t px = std::clamp(ui->mouse_x, rect.x, rect.x + rect.width - 1);
            int32_t py = std::clamp(ui->mouse_y, rect.y + 4, bottom - 1);
            Editor_Hit hit = editor_position_at_point(*laid.flow, rect, slot->scroll, px, py, s);
            // The word first chosen stays selected whichever way the drag goes. With a first word
            // at 10 to 15, dragging back into a word at 2 to 6 gives caret 2 and anchor 15, and
            // dragging forward into one at 20 to 25 gives anchor 10 and caret 25.
            if (slot->word_drag) {
                auto [word_start, word_end] = text_edit_word_range(*value, hit.position, layout);
                if (hit.position < slot->word_start) {
                    slot->caret = word_start;
                    slot->anchor = slot->word_end;
                } else {
                    slot->anchor = slot->word_start;
                    slot->caret = std::max(word_end, slot->word_end);
                }
            } else {
                slot->caret = hit.position;
            }
            slot->caret_at_line_end = hit.at_line_end && slot->caret == hit.position;
            slot->last_drag_x = ui->mouse_x;
            slot->last_drag_y = ui->mouse_y;
            slot->drag_updated = true;
            // The drag controls the scroll itself; revealing the caret would pull against it.
            slot->ensure_caret_visible = false;
        }
        if (!ui->left_held) {
            if (ui->left_released) slot->blink_start = SDL_GetTicks();
            slot->dragging = false;
            slot->drag_updated = false;
        }
    }

    // The slot is compared as well as the field, because `args.slot` comes from the caller and
    // need not be the field's own entry in `inputs`.
    bool focused = ui->active_field == args.field && active_input_slot(ui) == slot;
    fill_outlined_rect(ui->renderer, Rect{rect.x, rect.y, rect.width, H},
                       Rect{rect.x + 1, rect.y + 1, std::max(rect.width - 2, 1), std::max(H - 2, 1)},
                       ui_colour(ui, 5), ui_colour(ui, focused ? 3 : 4));
    if (focused) fill_rect(ui->renderer, Rect{rect.x, rect.y, 3, H}, ui_colour(ui, 20));
    set_clip_rect_intersected(ui->renderer, inner, saved);
    Rect clip = saved.enabled ? intersect_rects(inner, saved.rect) : inner;
    // With a selection there is no blinking caret; the highlight shows the place.
    bool caret_shown = focused && slot->caret == slot->anchor;
    if (value->empty() || !laid.flow) {
        draw_text(ui, ui->renderer, args.placeholder, static_cast<float>(rect.x + 12), static_cast<float>(rect.y + 10),
                  ui_colour(ui, 16), size, wrap);
        if (caret_shown) {
            Font_Choice font = font_for_size(ui, ui->renderer, size);
            float height = font.font ? std::max(1.0f, TTF_GetFontHeight(font.font) / font.scale) : 16;
            draw_blinking_caret(ui, slot, static_cast<float>(rect.x + 12), static_cast<float>(rect.y + 10),
                                Float_Rect{0, 0, 1, height}, 1, 16, clip);
        }
    } else {
        const Editor_Flow& flow = *laid.flow;
        SDL_Rect caret_px{};
        bool have_caret = editor_caret_rect(flow, slot->caret, slot->caret_at_line_end, &caret_px);
        if (focused && slot->ensure_caret_visible && have_caret) {
            float top = caret_px.y / s, bottom = (caret_px.y + caret_px.h) / s;
            // Scrolls by the least that shows the whole caret line. With 200 visible, scroll 0 and
            // a caret bottom at 260, the scroll becomes 60. If the line is taller than the view,
            // its bottom wins.
            slot->scroll = std::min(slot->scroll, top);
            if (slot->scroll + static_cast<float>(visible) < bottom) slot->scroll = bottom - static_cast<float>(visible);
            slot->scroll = std::clamp(slot->scroll, 0.0f, slot->max_scroll);
            slot->ensure_caret_visible = false;
        }
        // Following pauses while the user drags a selection or the scrollbar, so it does not pull
        // the text away.
        if (args.follow_end > args.follow_start && !slot->dragging && !slot->scrollbar_dragging) {
            SDL_Rect first{}, last{};
            auto length = static_cast<int64_t>(value->size());
            int64_t start = std::clamp<int64_t>(args.follow_start, 0, length);
            int64_t end = std::clamp<int64_t>(args.follow_end, start, length);
            if (editor_caret_rect(flow, start, false, &first) && editor_caret_rect(flow, end, true, &last)) {
                float top = first.y / s;
                // A range taller than the view is cut to one view height, so its beginning is
                // shown. With 200 visible and a range from 500 to 900, the bottom counts as 700
                // and the scroll becomes 500.
                float bottom = std::min((last.y + last.h) / s, top + static_cast<float>(visible));
                float before = slot->scroll;
                if (top < slot->scroll) slot->scroll = top;
                else if (bottom > slot->scroll + static_cast<float>(visible)) slot->scroll = bottom - static_cast<float>(visible);
                slot->scroll = std::clamp(slot->scroll, 0.0f, slot->max_scroll);
                // The scroll bar was laid out before: it shows the new scroll from the next frame on.
                if (slot->scroll != before) ui_request_frame(ui);
            }
        }
        float origin_x = static_cast<float>(rect.x + 12);
        float origin_y = static_cast<float>(rect.y + 10) - std::trunc(slot->scroll);
        if (focused && slot->caret != slot->anchor) {
            int64_t lo = std::min(slot->caret, slot->anchor), hi = std::max(slot->caret, slot->anchor);
            float snapped_origin = std::round(origin_y * s);
            int32_t clip_top = static_cast<int32_t>(std::floor(clip.y * s - snapped_origin));
            // Starts at the first line in view and stops below the clip or after the selection, so
            // the cost depends on what is visible and not on the length of the text.
            for (size_t i = editor_flow_line_at_y(flow, clip_top); i < flow.lines.size(); i++) {
                const Flow_Line& line = flow.lines[i];
                if (static_cast<float>(line.y) > (clip.y + clip.height) * s - snapped_origin || line.start >= hi) break;
                // Turns the selection into offsets within this piece. For a selection from 40 to
                // 60 and a piece starting at 50 with length 30, that is 0 to 10.
                int64_t from = std::max<int64_t>(lo - line.start, 0), to = std::min<int64_t>(hi - line.start, line.length);
                if (from < to) {
                    draw_text_selection(ui, line.text, origin_x + static_cast<float>(line.x) / s, origin_y, from, to,
                                        clip, piece_text(line), s, static_cast<float>(line.y));
                }
            }
        }
        std::vector<Laid_Out_Line> lines;
        Laid_Out_Lines drawn = editor_flow_laid_out_lines(flow, &lines);
        // A large editor draws through its long-text slot; one that keeps it for long texts takes it once its
        // text wraps or is a whole-text document.
        int32_t slot_index = rules.long_text_slot;
        if (rules.long_text_slot_when_long && flow.lines.size() <= 1 && !args.whole_text) slot_index = 0;
        draw_text(ui, ui->renderer, *value, origin_x, origin_y, ui_colour(ui, 15), size, wrap, false, slot_index, true, &drawn);
        if (caret_shown && have_caret) {
            draw_blinking_caret(ui, slot, origin_x, origin_y, Float_Rect{caret_px.x / s, caret_px.y / s, 1, caret_px.h / s},
                                s, 16, clip);
        }
    }
    restore_clip_rect(ui->renderer, saved);
    // Only the thumb moves; the rest of the bar does not depend on the scroll.
    if (slot->scroll != laid_scroll) bar = scrollbar_thumb_at(track, bar, slot->scroll);
    draw_scrollbar(ui, track, bar, slot->scrollbar_dragging);
    if (args.zoom_footer) {
        draw_text_size_controls(ui, slot->rect, false, layout->rune_count_valid ? layout->rune_count : -1);
    }
    if (args.resizable) {
        bool hot = pointer_reaches(ui, grip) || resizing;
        uint32_t colour = ui_colour(ui, hot ? 20 : 16);
        int32_t top = rect.y + H - 20;
        fill_rect(ui->renderer, Rect{rect.x + rect.width - 14, top + 15, 10, 2}, colour);
        fill_rect(ui->renderer, Rect{rect.x + rect.width - 10, top + 11, 6, 2}, colour);
        fill_rect(ui->renderer, Rect{rect.x + rect.width - 6, top + 7, 2, 2}, colour);
    }
    // Must stay after the last use of the layout: the flow, the lines drawn and the count for the
    // footer are all read through it.
    if (!persistent) clear_editor_layout(&temporary);
    return {H, take_field_change(slot)};
}

// Returns true only when the setting changed. A press on the buttons is used up even when it
// changes nothing, for example in a gap between them.
bool text_area_corner_button_hit(UI_State* ui, Rect area, Text_Zoom_Kind kind) {
    if (!ui->left_pressed) return false;
    if (!pointer_reaches(ui, area)) return false;
    Percent_Stepper_Layout stepper = text_size_stepper_layout(area);
    Rect band = stepper.whole, label = stepper.value;
    bool& label_pressed = ui->zoom_label_pressed[static_cast<size_t>(kind)];
    bool on_label = pointer_reaches(ui, label);
    // A reset needs two presses on the number itself. A press elsewhere in the area forgets the
    // first one, so a click in the text followed by a quick one on the number does not count as a
    // double click.
    if (!on_label) label_pressed = false;
    if (ui->dropdown.kind != Dropdown_Kind::None || !pointer_reaches(ui, band)) return false;
    ui->left_pressed = false;
    int32_t* setting = kind == Text_Zoom_Kind::Source ? ui->settings.source_text_scale_percent
                                                      : ui->settings.translation_text_scale_percent;
    int32_t current = normalize_zoom_percent(setting ? *setting : 0);
    int32_t wanted = current;
    // Tested by x alone, since the press is known to lie in the band. From 100, minus asks for 90
    // and plus for 110.
    if (ui->mouse_x < stepper.minus.x + stepper.minus.width) wanted = current - 10;
    else if (ui->mouse_x >= stepper.plus.x) wanted = current + 10;
    else if (on_label) {
        if (ui->click_count >= 2 && label_pressed) wanted = 100;
        label_pressed = true;
    }
    wanted = normalize_scale_percent(wanted);
    // At a limit the normalized value can equal the current one, and then nothing is written.
    if (wanted == current || !setting) return false;
    *setting = wanted;
    // The editors whose text this zoom sizes keep their caret in view.
    Font_Size zoomed = kind == Text_Zoom_Kind::Source ? Font_Size::Source_Text : Font_Size::Translation_Text;
    for (size_t i = 0; i < input_field_rules_table.size(); i++) {
        if (input_field_rules_table[i].font == zoomed) ui->inputs[i].ensure_caret_visible = true;
    }
    return true;
}

// Returns true when the press folded or unfolded the pane. An open dropdown or inline edit blocks
// it and leaves the press for others.
bool toggle_source_pane(UI_State* ui, Source_Pane_State* pane, Input_Field field, Rect toggle) {
    if (!ui->left_pressed || ui->dropdown.kind != Dropdown_Kind::None || ui->modal.inline_edit_open) return false;
    if (!pointer_reaches(ui, toggle)) return false;
    pane->settings.collapsed = !pane->settings.collapsed;
    // The drag is ended before the handle is overwritten, because afterwards its state is gone.
    end_drag_handle(ui, &pane->splitter);
    pane->splitter = Drag_Handle{};
    if (ui->active_field == field) leave_active_input(ui);
    Text_Input_State& slot = ui->inputs[static_cast<size_t>(field)];
    // A collapsed pane does not call `text_area`, which normally updates the rect and ends these
    // drags. Left set, they would carry on when the pane is opened again.
    slot.rect = Rect{};
    slot.dragging = false;
    slot.drag_updated = false;
    slot.scrollbar_dragging = false;
    slot.resizing = false;
    // The Reader's selection, hover and definition popup are reset by the views that own them.
    ui->left_pressed = false;
    return true;
}
