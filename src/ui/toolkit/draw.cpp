// Drawing primitives: rectangles snapped to whole device pixels, clip rectangles, the hover test, the caret
// and the header shapes several views share. Nothing here allocates except per-frame strings.
#include "ui/toolkit/toolkit.h"

#include <cmath>
#include <limits>

#include "domain/base/utf8.h"

// Draws filled boxes, carets, icons and headers through SDL, and owns the clip that drawing obeys.
// A whole-unit rectangle goes through render_scale and snap_fill_rect to fill_float_rect, which
// paints it. Clip changes all pass through apply_clip, which shares render_damage with
// begin_render_damage and end_render_damage: between those two calls the clip a caller asks for is
// recorded, and SDL gets it cut to the redrawn area. The hover test reads that recorded clip
// through save_clip_rect, so it answers the same in a partial redraw as in a full one.
float round_half_away(float value) { return std::round(value); }

// The scale comes back as 1 by 1 for a null renderer or a failed query, so callers need no error
// path of their own. The values are set again after a failure in case the call wrote to them.
static void render_scale(SDL_Renderer* renderer, float* sx, float* sy) {
    *sx = 1;
    *sy = 1;
    if (!renderer || !SDL_GetRenderScale(renderer, sx, sy)) {
        *sx = 1;
        *sy = 1;
    }
}

// Colours are packed with red in the lowest byte and alpha in the highest, so 0xff0000ff is opaque
// red.
static void set_draw_colour(SDL_Renderer* renderer, uint32_t colour) {
    SDL_SetRenderDrawColor(renderer, colour & 0xff, (colour >> 8) & 0xff, (colour >> 16) & 0xff, colour >> 24);
}

// Rounds the edges to device pixels and derives the size from them, so two boxes that share an
// edge still meet after snapping. With x 10, width 1 and scale 1.5 the edges 15 and 16.5 become 15
// and 17, which gives x 10 and width 1.33 in logical units. An empty rectangle or a scale that is
// not positive skips the snapping.
Float_Rect snap_rect_to_pixels(Float_Rect rect, float sx, float sy, float text_scale) {
    Float_Rect result = rect;
    if (sx > 0 && sy > 0 && rect.width > 0 && rect.height > 0) {
        float left = std::trunc(rect.x * sx + 0.5f);
        float top = std::trunc(rect.y * sy + 0.5f);
        float right = std::trunc((rect.x + rect.width) * sx + 0.5f);
        float bottom = std::trunc((rect.y + rect.height) * sy + 0.5f);
        // At least one device pixel is kept: x 10.2 and width 0.2 at scale 1 round to 10 on both
        // sides, and the hairline would vanish without this.
        float width = std::max(left + 1, right) - left;
        float height = std::max(top + 1, bottom) - top;
        result = Float_Rect{left / sx, top / sy, width / sx, height / sy};
    }
    // This also runs for a rectangle that skipped the snapping, so a zero width leaves here as the
    // smallest positive float.
    if (text_scale != 1) {
        // Nudging every edge up keeps a box computed at a fractional text scale from landing one device pixel
        // short after the renderer's own truncation.
        const float up = std::numeric_limits<float>::infinity();
        result.x = std::nextafter(result.x, up);
        result.y = std::nextafter(result.y, up);
        result.width = std::nextafter(result.width, up);
        result.height = std::nextafter(result.height, up);
    }
    return result;
}

// Whole-unit counterpart of snap_rect_to_pixels, without the nudge for text scale. With x 3, width
// 1 and scale 1.25 the edges 3.75 and 5 become 4 and 5, which gives x 3.2 and width 0.8.
Float_Rect snap_fill_rect(Rect rect, float sx, float sy) {
    Float_Rect plain{static_cast<float>(rect.x), static_cast<float>(rect.y), static_cast<float>(rect.width),
                     static_cast<float>(rect.height)};
    // At scale 1 whole units already are pixels. An empty rectangle is returned as it is, because
    // the one-pixel minimum below would make it visible.
    if ((sx != 1 || sy != 1) && sx > 0 && sy > 0 && rect.width > 0 && rect.height > 0) {
        // The products are taken in double, so a large coordinate does not lose the fraction that
        // decides the rounding.
        double left = std::trunc(static_cast<double>(rect.x) * sx + 0.5);
        double top = std::trunc(static_cast<double>(rect.y) * sy + 0.5);
        double right = std::trunc(static_cast<double>(rect.x + rect.width) * sx + 0.5);
        double bottom = std::trunc(static_cast<double>(rect.y + rect.height) * sy + 0.5);
        double width = std::max(left + 1, right) - left;
        double height = std::max(top + 1, bottom) - top;
        return Float_Rect{static_cast<float>(left / sx), static_cast<float>(top / sy),
                          static_cast<float>(width / sx), static_cast<float>(height / sy)};
    }
    return plain;
}

// Paints the coordinates as given, so callers snap them first. The renderer's draw colour stays
// changed afterwards, while the blend mode is put back.
void fill_float_rect(SDL_Renderer* renderer, Float_Rect rect, uint32_t colour) {
    if (!renderer) return;
    set_draw_colour(renderer, colour);
    SDL_FRect frect{rect.x, rect.y, rect.width, rect.height};
    // An opaque colour covers what is below it whatever the blend mode, so it is written without blending:
    // the same pixels, without the per-pixel blend the software renderer would otherwise do.
    SDL_BlendMode mode = SDL_BLENDMODE_NONE;
    // The order of the tests matters: the mode is read before it is replaced, and the flag is true
    // only if the switch succeeded, so the restore below never sets a mode that was not in force
    // before.
    bool unblended = (colour >> 24) == 255 && SDL_GetRenderDrawBlendMode(renderer, &mode) && mode != SDL_BLENDMODE_NONE &&
                     SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_NONE);
    SDL_RenderFillRect(renderer, &frect);
    if (unblended) SDL_SetRenderDrawBlendMode(renderer, mode);
}

void fill_rect(SDL_Renderer* renderer, Rect rect, uint32_t colour) {
    if (!renderer) return;
    float sx, sy;
    render_scale(renderer, &sx, &sy);
    fill_float_rect(renderer, snap_fill_rect(rect, sx, sy), colour);
}

// Paints a border and its inside, touching each pixel once where it can. A 10 by 10 box with an 8
// by 8 inside at offset 1 becomes edges of 10, 10, 8 and 8 pixels plus 64 inside, 100 in all.
void fill_outlined_rect(SDL_Renderer* renderer, Rect rect, Rect inside_rect, uint32_t border, uint32_t inside) {
    if (!renderer) return;
    float sx, sy;
    render_scale(renderer, &sx, &sy);
    Float_Rect outer = snap_fill_rect(rect, sx, sy);
    Float_Rect in = snap_fill_rect(inside_rect, sx, sy);
    float outer_right = outer.x + outer.width, outer_bottom = outer.y + outer.height;
    float in_right = in.x + in.width, in_bottom = in.y + in.height;
    // At a fractional scale the renderers turn each edge's own position and size into device pixels, and the
    // rounding of the two can leave a seam or an overlap: there the box is filled whole under its inside.
    bool ordinary = sx == 1 && sy == 1 && (inside >> 24) == 255 && rect.width > 0 && rect.height > 0 && inside_rect.width > 0 &&
                    inside_rect.height > 0 && in.x >= outer.x && in.y >= outer.y && in_right <= outer_right &&
                    in_bottom <= outer_bottom;
    // A translucent inside also comes here, so with blending on the border colour shows through
    // it. So does an inside that reaches out of the box, which would give one of the edges a
    // negative size.
    if (!ordinary) {
        fill_float_rect(renderer, outer, border);
        fill_float_rect(renderer, in, inside);
        return;
    }
    // The edges share the snapped box's and the inside's coordinates, so together they cover exactly the pixels
    // of the box that the inside does not.
    const Float_Rect edges[4] = {
        {outer.x, outer.y, outer.width, in.y - outer.y},
        {outer.x, in_bottom, outer.width, outer_bottom - in_bottom},
        {outer.x, in.y, in.x - outer.x, in.height},
        {in_right, in.y, outer_right - in_right, in.height},
    };
    for (const Float_Rect& edge : edges) {
        // An edge has no thickness where the inside touches that side of the box.
        if (edge.width > 0 && edge.height > 0) fill_float_rect(renderer, edge, border);
    }
    fill_float_rect(renderer, in, inside);
}

// Selected and hovered boxes share a fill, and only the bar at the left tells them apart. The bar
// is painted last, so it covers the start of the bottom line.
void draw_framed_box(UI_State* ui, Rect rect, bool selected, bool hovered) {
    fill_rect(ui->renderer, rect, ui_colour(ui, selected || hovered ? 3 : 4));
    fill_rect(ui->renderer, Rect{rect.x, rect.y + rect.height - 1, rect.width, 1}, ui_colour(ui, 5));
    if (selected) fill_rect(ui->renderer, Rect{rect.x, rect.y, 3, rect.height}, ui_colour(ui, 20));
}

// ---- Clip rectangles --------------------------------------------------------------------------------

namespace {

// The part of the window a frame redraws, and the clip its drawing code set (which SDL holds limited to that
// part). Drawing happens on the UI thread only.
struct Render_Damage {
    SDL_Renderer* renderer = nullptr;  // null: no frame redraws part of a window now
    Rect area{};
    // The clip as the caller asked for it, not yet cut to the area. Keeping it uncut lets a save
    // and restore pair return exactly what was set.
    Saved_Clip clip{};
};
// There is one record for the whole program, so only one renderer can be in a partial redraw at a
// time.
Render_Damage render_damage;

// The null test comes first because an idle record also holds null, and a null renderer would
// otherwise match it.
bool damaged(SDL_Renderer* renderer) { return renderer && renderer == render_damage.renderer; }

// Every clip change goes through here, so no caller can draw outside the redrawn area. With area
// {100, 100, 50, 50} a request for {120, 90, 100, 20} is recorded as it is, and SDL gets {120,
// 100, 30, 10}.
void apply_clip(SDL_Renderer* renderer, Saved_Clip clip) {
    if (damaged(renderer)) {
        render_damage.clip = clip;
        // No clip means the whole area here, not the whole window.
        Rect limited = clip.enabled ? intersect_rects(clip.rect, render_damage.area) : render_damage.area;
        SDL_Rect sdl{limited.x, limited.y, limited.width, limited.height};
        SDL_SetRenderClipRect(renderer, &sdl);
    } else if (clip.enabled) {
        SDL_Rect sdl{clip.rect.x, clip.rect.y, clip.rect.width, clip.rect.height};
        SDL_SetRenderClipRect(renderer, &sdl);
    } else {
        SDL_SetRenderClipRect(renderer, nullptr);
    }
}

}  // namespace

Saved_Clip save_clip_rect(SDL_Renderer* renderer) {
    Saved_Clip saved{};
    // SDL's own clip is the cut one and is enabled even when the caller set none. Returning it
    // would turn "no clip" into a real clip on the next restore.
    if (damaged(renderer)) return render_damage.clip;
    if (!renderer || !SDL_RenderClipEnabled(renderer)) return saved;
    SDL_Rect rect{};
    if (SDL_GetRenderClipRect(renderer, &rect)) {
        saved.enabled = true;
        saved.rect = Rect{rect.x, rect.y, rect.w, rect.h};
    }
    return saved;
}

// Rectangles that do not meet give a size of 0, never a negative one: x from 0 to 10 against 20 to
// 25 gives x 20 and width 0.
Rect intersect_rects(Rect a, Rect b) {
    int32_t x0 = std::max(a.x, b.x);
    int32_t y0 = std::max(a.y, b.y);
    int32_t x1 = std::min(a.x + a.width, b.x + b.width);
    int32_t y1 = std::min(a.y + a.height, b.y + b.height);
    return Rect{x0, y0, std::max(x1 - x0, 0), std::max(y1 - y0, 0)};
}

// Narrows the clip for a nested view. The limit is the saved clip passed in, not the one now in
// force, so callers take it with save_clip_rect first and hand the same value to restore_clip_rect
// afterwards.
void set_clip_rect_intersected(SDL_Renderer* renderer, Rect rect, Saved_Clip saved) {
    if (!renderer) return;
    apply_clip(renderer, Saved_Clip{true, saved.enabled ? intersect_rects(rect, saved.rect) : rect});
}

void restore_clip_rect(SDL_Renderer* renderer, Saved_Clip saved) {
    if (renderer) apply_clip(renderer, saved);
}

void clear_clip_rect(SDL_Renderer* renderer) {
    if (renderer) apply_clip(renderer, Saved_Clip{});
}

// The alpha of the colour is ignored and the result is opaque in both branches.
void clear_render(SDL_Renderer* renderer, uint32_t colour) {
    if (!renderer) return;
    if (!damaged(renderer)) {
        SDL_SetRenderDrawColor(renderer, colour & 0xff, (colour >> 8) & 0xff, (colour >> 16) & 0xff, 255);
        SDL_RenderClear(renderer);
        return;
    }
    // SDL_RenderClear ignores the clip: the redrawn part is filled instead.
    Saved_Clip clip = render_damage.clip;
    apply_clip(renderer, Saved_Clip{});
    // The forced alpha makes fill_float_rect write without blending, so the old pixels are
    // replaced as a real clear would do.
    fill_rect(renderer, render_damage.area, colour | 0xff000000u);
    apply_clip(renderer, clip);
}

// Starts a partial redraw with no clip recorded. The clip SDL held before is not kept.
void begin_render_damage(SDL_Renderer* renderer, Rect area) {
    if (!renderer) return;
    // The record is set before apply_clip runs, so that call already sees a partial redraw and
    // limits SDL to the area.
    render_damage = Render_Damage{renderer, area, Saved_Clip{}};
    apply_clip(renderer, Saved_Clip{});
}

void end_render_damage(SDL_Renderer* renderer) {
    // A call for a renderer that has no partial redraw open changes nothing.
    if (!damaged(renderer)) return;
    Saved_Clip clip = render_damage.clip;
    // The record is emptied before apply_clip so the caller's clip goes to SDL uncut. It was
    // copied first because this line wipes it.
    render_damage = Render_Damage{};
    apply_clip(renderer, clip);
}

bool drawing_part_of_window(SDL_Renderer* renderer) { return damaged(renderer); }

// The pointer must be in the rectangle, in the current clip and not under an open popup. The clip
// test keeps the scrolled-away part of a widget from reacting.
bool pointer_reaches(UI_State* ui, Rect rect) {
    if (!rect_contains(rect, ui->mouse_x, ui->mouse_y)) return false;
    if (ui->renderer) {
        Saved_Clip clip = save_clip_rect(ui->renderer);
        if (clip.enabled && !rect_contains(clip.rect, ui->mouse_x, ui->mouse_y)) return false;
    }
    const Modal_Layers& modal = ui->modal;
    // While the popup itself is drawn its own rectangle must not block the widgets inside it.
    return modal.drawing_popup || !rect_contains(modal.popup, ui->mouse_x, ui->mouse_y);
}

// Unlike pointer_reaches this does not look at the position: an open drop-down, dialog or inline
// edit blocks the page everywhere.
bool page_pointer_blocked(const UI_State* ui) {
    return ui->dropdown.kind != Dropdown_Kind::None || ui->modal.dialog_open || ui->modal.inline_edit_open;
}

bool widget_hovered(UI_State* ui, Rect rect, bool clickable) {
    if (page_pointer_blocked(ui) || !pointer_reaches(ui, rect)) return false;
    // The flag is only raised here, so a later widget that is not hovered cannot take it back.
    if (clickable) ui->pointer_cursor_requested = true;
    return true;
}

// Shared by caret_area and draw_caret, so the area reported and the pixels painted come from the
// same rectangle.
static Float_Rect caret_rect(SDL_Renderer* renderer, float x_offset, float y_offset, Float_Rect caret, float scale,
                             float minimum_height) {
    float sx, sy;
    render_scale(renderer, &sx, &sy);
    // The offsets are rounded to whole pixels of the scaled text: at scale 1.5 an offset of 10.5
    // is 15.75 pixels, rounds to 16 and returns as 10.67.
    if (scale != 1 && scale > 0) {
        x_offset = round_half_away(x_offset * scale) / scale;
        y_offset = round_half_away(y_offset * scale) / scale;
    }
    Float_Rect rect{caret.x + x_offset, caret.y + y_offset, 1, std::max(caret.height, minimum_height)};
    return snap_rect_to_pixels(rect, sx, sy, scale);
}

// Whole-unit box around the caret with a margin of one unit on each side. A caret at x 10.67 and
// 0.67 wide gives left 9 and right 13, so width 4.
Rect caret_area(UI_State* ui, float x_offset, float y_offset, Float_Rect caret, float scale, float minimum_height) {
    Float_Rect snapped = caret_rect(ui->renderer, x_offset, y_offset, caret, scale, minimum_height);
    auto left = static_cast<int32_t>(std::floor(snapped.x)) - 1;
    auto top = static_cast<int32_t>(std::floor(snapped.y)) - 1;
    auto right = static_cast<int32_t>(std::ceil(snapped.x + snapped.width)) + 1;
    auto bottom = static_cast<int32_t>(std::ceil(snapped.y + snapped.height)) + 1;
    return Rect{left, top, right - left, bottom - top};
}

void draw_caret(UI_State* ui, float x_offset, float y_offset, Float_Rect caret, float scale, float minimum_height) {
    if (!ui->renderer) return;
    Float_Rect snapped = caret_rect(ui->renderer, x_offset, y_offset, caret, scale, minimum_height);
    set_draw_colour(ui->renderer, ui_colour(ui, 15));
    SDL_FRect frect{snapped.x, snapped.y, snapped.width, snapped.height};
    SDL_RenderFillRect(ui->renderer, &frect);
}

void draw_ui_icon(UI_State* ui, UI_Icon icon, Rect rect, uint32_t colour) {
    if (!ui->renderer || icon == UI_Icon::None) return;
    auto index = static_cast<size_t>(icon);
    if (index >= ui->icons.size()) return;  // a value past Warning is a programming error: draw nothing
    SDL_Texture* texture = ui->icons[index];
    if (!texture) return;
    // The tint multiplies the texture's own colours, so white pixels take it exactly. It stays on
    // the texture between draws and is therefore set each time.
    SDL_SetTextureColorMod(texture, colour & 0xff, (colour >> 8) & 0xff, (colour >> 16) & 0xff);
    SDL_SetTextureAlphaMod(texture, colour >> 24);
    SDL_FRect frect{static_cast<float>(rect.x), static_cast<float>(rect.y), static_cast<float>(rect.width),
                    static_cast<float>(rect.height)};
    SDL_RenderTexture(ui->renderer, texture, nullptr, &frect);
}

// ---- Header shapes ----------------------------------------------------------------------------------

void draw_large_label(UI_State* ui, std::string_view text, Rect rect) {
    // The label is centred by the ink of its glyphs, not by the font's line box, so text without
    // descenders does not look too high.
    TTF_Font* font = ui->fonts.large;
    float s = 1;
    // The scaled font measures in enlarged pixels, so its metrics are divided by s below to return
    // to logical units.
    if (ui->ui_scale > 0 && ui->ui_scale != 1 && ui->scaled_fonts.large) {
        font = ui->scaled_fonts.large;
        s = ui->ui_scale;
    }
    if (!font) return;
    bool have_ink = false;
    int ink_min = 0, ink_max = 0;
    for (size_t at = 0; at < text.size();) {
        char32_t cp = 0;
        // The position moves on before any of the skips below, so a glyph without metrics cannot
        // stall the loop.
        at += utf8_decode(text, at, &cp);
        int min_x, max_x, min_y, max_y, advance;
        if (!TTF_GetGlyphMetrics(font, static_cast<Uint32>(cp), &min_x, &max_x, &min_y, &max_y, &advance)) continue;
        // Glyphs without ink, such as a space, must not stretch the range.
        if (max_y <= min_y) continue;
        if (!have_ink) {
            ink_min = min_y;
            ink_max = max_y;
            have_ink = true;
        } else {
            ink_min = std::min(ink_min, min_y);
            ink_max = std::max(ink_max, max_y);
        }
    }
    float top;
    if (have_ink) {
        float ascent = static_cast<float>(TTF_GetFontAscent(font));
        // Centres the ink, then goes up by the gap between the ascent and the highest ink. With
        // height 40, ascent 20 and ink from 0 to 14 the top is 13 - 6 = 7, which leaves 13 free
        // units above and below the ink.
        top = round_half_away((rect.height - (ink_max - ink_min) / s) * 0.5f + rect.y - (ascent - ink_max) / s);
    } else {
        top = rect.y + round_half_away((rect.height - TTF_GetFontHeight(font) / s) * 0.5f);
    }
    draw_text(ui, ui->renderer, text, static_cast<float>(rect.x), top, ui_colour(ui, 15), Font_Size::Large, 0);
}

void draw_focus_outline(UI_State* ui, Rect rect) {
    fill_outlined_rect(ui->renderer, rect,
                       Rect{rect.x + 1, rect.y + 1, std::max(rect.width - 2, 1), std::max(rect.height - 2, 1)},
                       ui_colour(ui, 5), ui_colour(ui, 2));
}

void draw_panel_header(UI_State* ui, Rect rect, UI_Icon icon, std::string_view title, std::string_view subtitle) {
    draw_focus_outline(ui, rect);
    draw_ui_icon(ui, icon, Rect{rect.x + 16, rect.y + 16, 22, 22}, ui_colour(ui, 19));
    Font_Size title_font = rect.width >= 310 ? Font_Size::Normal : Font_Size::Small;
    // The title starts 50 units in and keeps 18 free at the right, which makes 68.
    std::string_view shown = ellipsized_text(ui, title, title_font, rect.width - 68);
    draw_text(ui, ui->renderer, shown, static_cast<float>(rect.x + 50), static_cast<float>(rect.y + 13),
              ui_colour(ui, 15), title_font, 0);
    if (!subtitle.empty()) {
        std::string_view sub = ellipsized_text(ui, subtitle, Font_Size::Small, rect.width - 32);
        draw_text(ui, ui->renderer, sub, static_cast<float>(rect.x + 16), static_cast<float>(rect.y + 41),
                  ui_colour(ui, 16), Font_Size::Small, 0);
    }
}

void draw_icon_title(UI_State* ui, Rect rect, UI_Icon icon, std::string_view title, std::string_view subtitle) {
    draw_ui_icon(ui, icon, Rect{rect.x + 18, rect.y + 16, 22, 22}, ui_colour(ui, 19));
    // The width limit is handed to draw_text here, whereas draw_panel_header shortens the text
    // first and passes 0.
    draw_text(ui, ui->renderer, title, static_cast<float>(rect.x + 52), static_cast<float>(rect.y + 13),
              ui_colour(ui, 15), Font_Size::Normal, rect.width - 70);
    if (!subtitle.empty()) {
        draw_text(ui, ui->renderer, subtitle, static_cast<float>(rect.x + 52), static_cast<float>(rect.y + 40),
                  ui_colour(ui, 16), Font_Size::Small, rect.width - 70);
    }
}
