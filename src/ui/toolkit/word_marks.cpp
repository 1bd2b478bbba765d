// Word-boundary marks: every word of a text underlined as its language's segmenter cuts it, which shows the
// word boundaries of languages written without spaces. Neighbouring words alternate between two colours and
// a word keeps its colour while the text scrolls (the colour follows the span's index in the whole text).
#include "ui/toolkit/toolkit.h"

#include <algorithm>
#include <cmath>

// Finds the words of a text and underlines them on whichever form the caller has: an editor layout
// handled line by line, a ready text object, or a temporary one built for the call.
// draw_word_boundaries fetches the word spans through the cache in the UI record, picks the object
// and its scale, and passes them on with the current clip. word_boundary_rects turns the byte
// ranges into boxes, one per word and line, and scaled_text_rect converts object pixels to whole
// layout units, rounding outward so that the glyphs stay covered.
Rect scaled_text_rect(SDL_Rect rect, float x_origin, float y_origin, float scale) {
    if (scale != 1 && scale > 0) {
        x_origin = std::round(x_origin * scale) / scale;
        y_origin = std::round(y_origin * scale) / scale;
    }
    float left = std::floor(rect.x / scale + x_origin);
    float top = std::floor(rect.y / scale + y_origin);
    float right = std::ceil(rect.x / scale + x_origin + rect.w / scale);
    float bottom = std::ceil(rect.y / scale + y_origin + rect.h / scale);
    return Rect{static_cast<int32_t>(left), static_cast<int32_t>(top), static_cast<int32_t>(right - left),
                static_cast<int32_t>(bottom - top)};
}

static void underline_box(UI_State* ui, Rect box, uint32_t colour) {
    // Up to 2 units are left free at both ends so that neighbouring underlines do not run
    // together. A box 10 wide gets a line of 6, one 3 wide a line of 1.
    int32_t inset = std::clamp((box.width - 1) / 2, 0, 2);
    fill_rect(ui->renderer, Rect{box.x + inset, box.y + box.height - 1, std::max(box.width - 2 * inset, 1), 1}, colour);
}

// Spans count bytes in the whole text while the object may hold just one line of it, so
// object_start shifts between the two. The spans must be in ascending order, since the search and
// the loop's end condition rely on it.
void word_boundary_rects(UI_State* ui, TTF_Text* object, float x_origin, float y_origin, int64_t object_start,
                         int64_t object_length, std::span<const Span> spans, const Rect* clip, uint8_t alpha, float scale,
                         float y_offset) {
    if (!object || spans.empty()) return;
    int64_t visible_start = 0, visible_end = object_length;
    if (clip) {
        auto [from, to] = text_line_range_extents(object, y_origin, *clip, 0, object_length, scale, y_offset);
        if (from >= to) return;
        visible_start = from;
        visible_end = to;
    }
    // Finds the first word that ends after the visible start, so a word reaching in from before it
    // is kept. With words 0-5 and 5-9 and a start of 5, the second is chosen.
    auto first = std::upper_bound(spans.begin(), spans.end(), object_start + visible_start,
                                  [](int64_t value, const Span& span) { return value < span.end; });
    for (auto it = first; it != spans.end() && it->start < object_start + visible_end; ++it) {
        // A word crossing the object's edge is cut to the part inside: for an object starting at
        // byte 10, the word 8-14 becomes 0-4.
        int64_t from = std::max<int64_t>(it->start - object_start, 0);
        int64_t to = std::min<int64_t>(it->end - object_start, object_length);
        if (from >= to) continue;
        int count = 0;
        TTF_SubString** subs = TTF_GetTextSubStringsForRange(object, static_cast<int>(from), static_cast<int>(to - from), &count);
        if (!subs) continue;
        // Counted from the start of the full list, not from the first visible word, or the colours
        // would swap while scrolling.
        size_t index = static_cast<size_t>(it - spans.begin());
        uint32_t colour = (ui_colour(ui, index % 2 == 0 ? 20 : 16) & 0x00ffffffu) | (static_cast<uint32_t>(alpha) << 24);
        Rect box{};
        int box_line = -1;
        for (int i = 0; i < count; i++) {
            const TTF_SubString& sub = *subs[i];
            if (sub.rect.w <= 0 || sub.rect.h <= 0) continue;
            // y_offset is in object pixels, so it is added before the scale is divided out.
            SDL_Rect local{sub.rect.x, static_cast<int>(y_offset) + sub.rect.y, sub.rect.w, sub.rect.h};
            Rect r = scaled_text_rect(local, x_origin, y_origin, scale);
            // Pieces of a word on the same line merge into one box; a change of line underlines
            // the finished box and starts another.
            if (sub.line_index == box_line) {
                int32_t x0 = std::min(box.x, r.x), y0 = std::min(box.y, r.y);
                int32_t x1 = std::max(box.x + box.width, r.x + r.width), y1 = std::max(box.y + box.height, r.y + r.height);
                box = Rect{x0, y0, x1 - x0, y1 - y0};
            } else {
                if (box_line >= 0) underline_box(ui, box, colour);
                box = r;
                box_line = sub.line_index;
            }
        }
        if (box_line >= 0) underline_box(ui, box, colour);
        SDL_free(subs);
    }
}

void draw_word_boundaries(UI_State* ui, std::string_view text, const Editor_Layout* layout, TTF_Text* object,
                          TTF_Text* scaled_object, float x, float y, int32_t wrap_width, std::string_view language,
                          Word_Segmenter_Memo* memo, uint8_t alpha) {
    if (text.empty() || !ui->renderer) return;
    Word_Segmenter segmenter = word_segmenter_for_text(language, text, memo);
    std::span<const Span> spans = word_boundary_cache_spans(ui->word_boundaries, text, segmenter);
    if (spans.empty()) return;
    Saved_Clip saved = save_clip_rect(ui->renderer);
    const Rect* clip = saved.enabled ? &saved.rect : nullptr;
    if (layout) {
        // The scaled flow is measured in device pixels, so its scale is needed to get back to
        // layout units.
        bool scaled = layout->scaled_flow.font != nullptr;
        const Editor_Flow& flow = scaled ? layout->scaled_flow : layout->flow;
        float scale = scaled ? (ui->ui_scale > 0 ? ui->ui_scale : 1) : 1;
        size_t first = 0;
        float limit = 1e30f;
        if (clip) {
            // The clip is moved into flow coordinates: with y 40, scale 2 and a clip from 100 to
            // 150, lines from 200 - 80 = 120 up to 300 - 80 = 220 are visited.
            float origin = std::round(y * scale);
            first = editor_flow_line_at_y(flow, static_cast<int32_t>(clip->y * scale - origin));
            limit = (clip->y + clip->height) * scale - origin;
        }
        for (size_t i = first; i < flow.lines.size(); i++) {
            const Flow_Line& line = flow.lines[i];
            if (static_cast<float>(line.y) >= limit) break;
            // line.x is converted to layout units here, while line.y goes in unconverted because
            // word_boundary_rects scales it itself.
            word_boundary_rects(ui, line.text, x + static_cast<float>(line.x) / scale, y, line.start, line.length,
                                spans, clip, alpha, scale, static_cast<float>(line.y));
        }
        return;
    }
    if (object) {
        bool use_scaled = scaled_object && scaled_object != object;
        float scale = use_scaled ? (ui->ui_scale > 0 ? ui->ui_scale : 1) : 1;
        word_boundary_rects(ui, use_scaled ? scaled_object : object, x, y, 0, static_cast<int64_t>(text.size()), spans,
                            clip, alpha, scale, 0);
        return;
    }
    // With neither layout nor object, the text is laid out again at scale 1 just to find the word
    // positions, and that object is destroyed before returning.
    TTF_Font* font = content_font(ui, Text_Zoom_Kind::Translation, false);
    if (!font) return;
    TTF_Text* temporary = create_wrapped_text(font, text, wrap_width, nullptr, false);
    if (!temporary) return;
    word_boundary_rects(ui, temporary, x, y, 0, static_cast<int64_t>(text.size()), spans, clip, alpha, 1, 0);
    TTF_DestroyText(temporary);
}
