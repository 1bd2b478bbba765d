// Long texts drawn as tiles: only the tiles that meet the visible part of the renderer exist, each at most
// 512 device pixels (or the renderer's texture limit) on a side, kept in one of the cache's document slots
// from frame to frame. A text is laid out in pieces (an Editor_Flow: the caller's, or the slot's own), and
// when only its text changed since the tiles were drawn from the layout before, the tiles stay: the band of
// lines the edit laid out again is drawn into them in place, or, when the lines below it moved, every tile
// reaching below the change is made anew. Slot 3 also keeps its tiles while its text grows by appending (a
// streamed translation). Tiles hold straight alpha (create_text_surface).
//
// Invariant: every tile of a slot has the slot's tile size except at the right and bottom edges of the
// rendering, and its pixels are current down to valid_bottom.
#include "ui/toolkit/toolkit.h"

#include <algorithm>
#include <cmath>

Rect document_tile_screen_rect(Rect rect, float origin_x, float origin_y, float scale, int32_t pixel_width,
                               int32_t pixel_height) {
    auto left = static_cast<int32_t>(std::floor((static_cast<float>(rect.x) - origin_x) * scale));
    auto top = static_cast<int32_t>(std::floor((static_cast<float>(rect.y) - origin_y) * scale));
    auto right = static_cast<int32_t>(std::ceil((static_cast<float>(rect.x + rect.width) - origin_x) * scale));
    auto bottom = static_cast<int32_t>(std::ceil((static_cast<float>(rect.y + rect.height) - origin_y) * scale));
    left = std::max(left, 0);
    top = std::max(top, 0);
    right = std::min(right, pixel_width);
    bottom = std::min(bottom, pixel_height);
    return Rect{left, top, std::max(right - left, 0), std::max(bottom - top, 0)};
}

int32_t document_tile_extent(int32_t visible, int32_t pixel_extent, int32_t limit) {
    if (pixel_extent > visible || pixel_extent > limit) {
        int32_t wanted = std::max(visible, 1);
        int32_t edge = limit;
        while (edge > wanted && edge > 1) edge /= 2;
        return std::max(edge, 1);
    }
    return pixel_extent;
}

TTF_Text* create_wrapped_text(TTF_Font* font, std::string_view text, int32_t wrap_width, TTF_TextEngine* engine,
                              bool whitespace_visible) {
    if (!font || text.empty()) return nullptr;
    TTF_Text* created = TTF_CreateText(engine, font, text.data(), text.size());
    if (!created) return nullptr;
    int w = 0, h = 0;
    if (!TTF_SetTextWrapWhitespaceVisible(created, whitespace_visible) ||
        !TTF_SetTextWrapWidth(created, std::max(wrap_width, 0)) || !TTF_GetTextSize(created, &w, &h)) {
        TTF_DestroyText(created);
        return nullptr;
    }
    return created;
}

SDL_Surface* create_text_surface(int32_t width, int32_t height, uint32_t colour) {
    SDL_Surface* surface = SDL_CreateSurface(width, height, SDL_PIXELFORMAT_ABGR8888);
    if (surface && !SDL_FillSurfaceRect(surface, nullptr, colour & 0x00ffffffu)) {
        SDL_DestroySurface(surface);
        return nullptr;
    }
    return surface;
}

static bool keys_equal_but_text(const Text_Draw_Key& a, const Text_Draw_Key& b) {
    return a.font == b.font && a.font_generation == b.font_generation && a.wrap_width == b.wrap_width &&
           a.whitespace_visible == b.whitespace_visible && a.scale == b.scale && a.color == b.color;
}

static void drop_tile(Document_Texture* slot, size_t index) {
    std::vector<Text_Tile>& tiles = slot->rendering.tiles;
    if (tiles[index].texture) SDL_DestroyTexture(tiles[index].texture);
    tiles[index] = tiles.back();
    tiles.pop_back();
}

// Draws the rows [y, y + surface height) and columns [x, x + surface width) of the whole rendering onto a
// cleared surface: the given text object, or every laid-out line that reaches into those rows, each clipped to
// its own rows so that a cut piece shows only its first line. A line's overhang (a script taller than the
// line) reaches below its top, so lines starting above y are drawn too while they reach down to y.
static bool draw_rows(SDL_Surface* surface, uint32_t colour, TTF_Text* text, const Laid_Out_Lines* lines, int32_t x,
                      int32_t y) {
    Uint8 r = colour & 0xff, g = (colour >> 8) & 0xff, b = (colour >> 16) & 0xff, a = colour >> 24;
    int32_t width = surface->w, height = surface->h;
    if (!lines) return text && TTF_SetTextColor(text, r, g, b, a) && TTF_DrawSurfaceText(text, -x, -y, surface);
    std::span<const Laid_Out_Line> all = lines->lines;
    // The last line whose top is at or above y, then back over the lines above it that may hang into the rows
    // (no overhang is taller than a few lines).
    auto after = std::upper_bound(all.begin(), all.end(), y,
                                  [](int32_t value, const Laid_Out_Line& line) { return value < line.top; });
    size_t first = after == all.begin() ? 0 : static_cast<size_t>(after - all.begin()) - 1;
    for (size_t clear = 0; first > 0 && clear < 4; first--) {
        const Laid_Out_Line& above = all[first - 1];
        clear = above.top + above.height > y ? 0 : clear + 1;
    }
    bool ok = true;
    for (size_t i = first; i < all.size() && all[i].top < y + height; i++) {
        const Laid_Out_Line& line = all[i];
        int32_t t = line.top - y;
        int32_t row0 = std::max(t, 0), row1 = std::min(height, t + line.height);
        if (row1 <= row0 || !line.text) continue;
        if (!give_text_engine(line.text, lines->engine)) {
            ok = false;
            continue;
        }
        SDL_Rect clip{0, row0, width, row1 - row0};
        SDL_SetSurfaceClipRect(surface, &clip);
        TTF_SetTextColor(line.text, r, g, b, a);
        if (!TTF_DrawSurfaceText(line.text, line.left - x, t, surface)) ok = false;
    }
    SDL_SetSurfaceClipRect(surface, nullptr);
    return ok;
}

bool give_text_engine(TTF_Text* text, TTF_TextEngine* engine) {
    if (!text) return false;
    if (TTF_GetTextEngine(text)) return true;
    return engine && TTF_SetTextEngine(text, engine);
}

bool take_single_piece(const Laid_Out_Lines* lines, TTF_Text** ttf_text) {
    if (!lines || lines->lines.size() != 1) return false;
    *ttf_text = lines->lines[0].text;
    give_text_engine(*ttf_text, lines->engine);
    return true;
}

bool draw_laid_out_rows(SDL_Surface* surface, uint32_t colour, const Laid_Out_Lines* lines, int32_t x, int32_t y) {
    return draw_rows(surface, colour, nullptr, lines, x, y);
}

static SDL_Texture* render_tile(SDL_Renderer* renderer, Document_Texture* slot, TTF_Text* text,
                                const Laid_Out_Lines* lines, int32_t x, int32_t y, int32_t width, int32_t height,
                                float scale) {
    SDL_Surface* surface = create_text_surface(width, height, slot->key.color);
    if (!surface) return nullptr;
    if (!draw_rows(surface, slot->key.color, text, lines, x, y)) {
        SDL_DestroySurface(surface);
        return nullptr;
    }
    SDL_Texture* texture = SDL_CreateTextureFromSurface(renderer, surface);
    SDL_DestroySurface(surface);
    if (!texture) return nullptr;
    SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
    if (scale != 1) SDL_SetTextureScaleMode(texture, SDL_SCALEMODE_NEAREST);
    return texture;
}

// Draws the rows [top, bottom) of the whole rendering into a tile again, in place; false when it could not.
static bool redraw_tile_rows(Document_Texture* slot, const Laid_Out_Lines* lines, const Text_Tile& tile, int32_t top,
                             int32_t bottom) {
    int32_t row0 = std::max(top, tile.y), row1 = std::min(bottom, tile.y + tile.height);
    if (row1 <= row0) return true;
    SDL_Surface* surface = create_text_surface(tile.width, row1 - row0, slot->key.color);
    if (!surface) return false;
    bool ok = draw_rows(surface, slot->key.color, nullptr, lines, tile.x, row0);
    if (ok && tile.texture->format != surface->format) {
        SDL_Surface* converted = SDL_ConvertSurface(surface, tile.texture->format);
        SDL_DestroySurface(surface);
        surface = converted;
        ok = surface != nullptr;
    }
    SDL_Rect rows{0, row0 - tile.y, tile.width, row1 - row0};
    ok = ok && SDL_UpdateTexture(tile.texture, &rows, surface->pixels, surface->pitch);
    if (surface) SDL_DestroySurface(surface);
    return ok;
}

// After an edit of laid-out text whose tiles were drawn from the layout before it: keeps the tiles, draws the
// changed band again inside the tiles it crosses when nothing below it moved, and otherwise lets every tile
// reaching below the change be made anew.
static void update_edited_tiles(Document_Texture* slot, const Laid_Out_Lines& lines) {
    std::vector<Text_Tile>& tiles = slot->rendering.tiles;
    bool in_place = lines.changed_shift == 0 && lines.pixel_width == slot->pixel_width &&
                    lines.pixel_height == slot->pixel_height;
    for (size_t i = tiles.size(); i-- > 0;) {
        Text_Tile& tile = tiles[i];
        if (!in_place) {
            tile.valid_bottom = std::min(tile.valid_bottom, lines.changed_top);
        } else if (!redraw_tile_rows(slot, &lines, tile, lines.changed_top, lines.changed_bottom)) {
            drop_tile(slot, i);
        }
    }
}

Document_Result document_slot_texture(UI_State* ui, SDL_Renderer* renderer, std::string_view text, uint32_t colour,
                                      Font_Size size, int32_t wrap_width, TTF_Text* ttf_text, int32_t slot_index,
                                      bool whitespace_visible, float x, float y, const Laid_Out_Lines* lines) {
    Document_Result result{};
    if (text.empty() || !renderer) return result;
    Font_Choice choice = font_for_size(ui, renderer, size);
    if (!choice.font) return result;
    float scale = choice.scale;
    if (take_single_piece(lines, &ttf_text)) lines = nullptr;
    Text_Draw_Key_View key{text, choice.font, TTF_GetFontGeneration(choice.font), wrap_width, whitespace_visible,
                           scale, colour};

    // Visible area of the render target, in logical pixels.
    SDL_Rect viewport{};
    if (!SDL_GetRenderViewport(renderer, &viewport)) return result;
    int32_t left = 0, top = 0, right = viewport.w, bottom = viewport.h;
    if (Saved_Clip clip = save_clip_rect(renderer); clip.enabled) {
        left = std::max(clip.rect.x, 0);
        top = std::max(clip.rect.y, 0);
        right = std::min(viewport.w, clip.rect.x + clip.rect.width);
        bottom = std::min(viewport.h, clip.rect.y + clip.rect.height);
    }
    Rect visible{left, top, right - left, bottom - top};
    if (visible.width < 1 || visible.height < 1) return result;

    bool use_cache = ui->text_cache && renderer == ui->renderer;
    Document_Texture temporary{};
    Document_Texture* slot = use_cache ? &ui->text_cache->documents[static_cast<size_t>(slot_index)] : &temporary;
    bool external = lines != nullptr || (ttf_text && TTF_GetTextEngine(ttf_text));

    bool reuse = Text_Draw_Key_Equal{}(key, slot->key) && slot->uses_external_text == external &&
                 (slot->pixel_width > 0 || external);
    bool only_text_changed = !reuse && slot->uses_external_text == external &&
                             keys_equal_but_text(slot->key, Text_Draw_Key{std::string(), key.font, key.font_generation,
                                                 key.wrap_width, key.whitespace_visible, key.scale, key.color});
    // The slot's own text is laid out in pieces: one object for the whole text would shape the rest of the text
    // again for every wrapped line. The pieces stay while only the text changes, so an edit lays out again only
    // the pieces it touched.
    std::vector<Laid_Out_Line> own_lines;
    Laid_Out_Lines own{};
    if (!external) {
        if (!reuse && !only_text_changed && slot->flow) clear_editor_flow(slot->flow.get());
        if (!slot->flow) slot->flow = std::make_unique<Editor_Flow>();
        auto device_wrap = static_cast<int32_t>(std::trunc(static_cast<float>(wrap_width) * scale));
        if (!update_editor_flow(slot->flow.get(), choice.font, text, std::max(device_wrap, 0), scale, true,
                                whitespace_visible)) {
            clear_document_texture(slot);
            return result;
        }
        own = editor_flow_laid_out_lines(*slot->flow, &own_lines);
        lines = &own;
    }
    if (!reuse) {
        bool edited = only_text_changed && use_cache && lines && lines->previous_serial != 0 &&
                      lines->previous_serial == slot->layout_serial;
        bool grown = !edited && slot_index == 3 && use_cache && external && lines && !whitespace_visible &&
                     lines->changed_top > 0 && only_text_changed &&
                     lines->previous_length == static_cast<int64_t>(slot->key.text.size()) &&
                     text.size() > slot->key.text.size() && text.starts_with(slot->key.text);
        if (edited) {
            update_edited_tiles(slot, *lines);
        } else if (grown) {
            for (Text_Tile& tile : slot->rendering.tiles) tile.valid_bottom = std::min(tile.valid_bottom, lines->changed_top);
        } else {
            std::unique_ptr<Editor_Flow> flow = std::move(slot->flow);  // laid out above for this text
            clear_document_texture(slot);
            if (!external) slot->flow = std::move(flow);
            else if (flow) clear_editor_flow(flow.get());
        }
        int w = 0, h = 0;
        if (lines) {
            w = lines->pixel_width;
            h = lines->pixel_height;
        } else if (!ttf_text || !TTF_GetTextSize(ttf_text, &w, &h)) {
            clear_document_texture(slot);
            return result;
        }
        slot->key = Text_Draw_Key{std::string(text), key.font, key.font_generation, key.wrap_width,
                                  key.whitespace_visible, key.scale, key.color};
        slot->uses_external_text = external;
        slot->pixel_width = w;
        slot->pixel_height = h;
        slot->rendering.width = static_cast<float>(w) / scale;
        slot->rendering.height = static_cast<float>(h) / scale;
        slot->rendering.scale = scale;
    }
    // The tiles show this layout state too when only the layout's record of it is new (the same text laid out
    // again gives the same pixels).
    slot->layout_serial = lines ? lines->serial : 0;
    slot->used_this_frame = true;

    if (scale != 1) {
        x = round_half_away(x * scale) / scale;
        y = round_half_away(y * scale) / scale;
    }
    Rect logical_visible = visible;  // the viewport and clip are in render (logical) coordinates
    Rect wanted = document_tile_screen_rect(logical_visible, x, y, scale, slot->pixel_width, slot->pixel_height);
    if (wanted.width <= 0 || wanted.height <= 0) {
        if (!use_cache) clear_document_texture(slot);
        return result;
    }

    int32_t limit = 512;
    SDL_PropertiesID properties = SDL_GetRendererProperties(renderer);
    int64_t device_limit = SDL_GetNumberProperty(properties, SDL_PROP_RENDERER_MAX_TEXTURE_SIZE_NUMBER, 0);
    if (device_limit > 0) limit = static_cast<int32_t>(std::min<int64_t>(512, device_limit));
    int32_t tile_width = document_tile_extent(static_cast<int32_t>(std::ceil(logical_visible.width * scale)),
                                              slot->pixel_width, limit);
    int32_t tile_height = document_tile_extent(static_cast<int32_t>(std::ceil(logical_visible.height * scale)),
                                               slot->pixel_height, limit);
    bool size_changed = tile_width != slot->tile_width || tile_height != slot->tile_height;
    slot->tile_width = tile_width;
    slot->tile_height = tile_height;

    int32_t wanted_right = wanted.x + wanted.width, wanted_bottom = wanted.y + wanted.height;
    std::vector<Text_Tile>& tiles = slot->rendering.tiles;
    for (size_t i = tiles.size(); i-- > 0;) {
        const Text_Tile& tile = tiles[i];
        bool keep = !size_changed && tile.x < wanted_right && tile.x + tile.width > wanted.x &&
                    tile.y < wanted_bottom && tile.y + tile.height > wanted.y &&
                    tile.valid_bottom >= std::min({wanted_bottom, tile.y + tile_height, slot->pixel_height}) &&
                    tile.width == std::min(tile_width, slot->pixel_width - tile.x) &&
                    tile.height == std::min(tile_height, slot->pixel_height - tile.y);
        if (!keep) drop_tile(slot, i);
    }
    for (int32_t ty = wanted.y / tile_height * tile_height; ty < wanted_bottom; ty += tile_height) {
        for (int32_t tx = wanted.x / tile_width * tile_width; tx < wanted_right; tx += tile_width) {
            bool present = std::any_of(tiles.begin(), tiles.end(),
                                       [&](const Text_Tile& tile) { return tile.x == tx && tile.y == ty; });
            if (present) continue;
            int32_t w = std::min(tile_width, slot->pixel_width - tx);
            int32_t h = std::min(tile_height, slot->pixel_height - ty);
            if (w <= 0 || h <= 0) continue;
            SDL_Texture* texture = render_tile(renderer, slot, ttf_text, lines, tx, ty, w, h, scale);
            if (!texture) continue;  // tried again next frame
            tiles.push_back(Text_Tile{tx, ty, w, h, texture, ty + tile_height});
        }
    }

    if (use_cache) {
        result.cached_rendering = &slot->rendering;
        result.cached = true;
    } else {
        result.owned = std::move(slot->rendering);
        slot->rendering = Text_Texture{};
        clear_document_texture(slot);
    }
    return result;
}

// Draws a rendering at an opacity (every rendering holds straight alpha, see create_text_surface).
static void draw_modulated(UI_State* ui, Document_Result* result, float x, float y, uint8_t alpha) {
    Text_Texture* rendering = result->get();
    if (!rendering) return;
    bool modulated = alpha != 255;
    if (modulated) set_text_texture_color(rendering, 0x00ffffffu | (static_cast<uint32_t>(alpha) << 24));
    draw_text_texture(ui->renderer, rendering, x, y);
    if (result->cached) {
        if (modulated) set_text_texture_color(rendering, 0xffffffffu);
    } else {
        destroy_text_texture(&result->owned);
    }
}

void draw_document_text(UI_State* ui, std::string_view text, TTF_Text* ttf_text, float x, float y,
                        int32_t wrap_width, uint32_t colour, int32_t slot, uint8_t alpha, const Laid_Out_Lines* lines) {
    Document_Result result = document_text_texture(ui, ui->renderer, text, colour, Font_Size::Translation_Text,
                                                   wrap_width, ttf_text, slot, false, x, y, lines);
    draw_modulated(ui, &result, x, y, alpha);
}

// ---- Result blocks ----------------------------------------------------------------------------------

Document_Result document_texture_for(UI_State* ui, const Laid_Out_Block& block, int32_t wrap_width, uint32_t colour,
                                     bool grow, float x, float y, bool long_text) {
    // Only a whole text standing alone in its pane can be long enough to need tiles; other blocks are short and
    // share the entry map.
    int32_t slot = long_text ? (grow ? 3 : 2) : 0;
    if (!block.layout) {
        return document_text_texture(ui, ui->renderer, block.text, colour, Font_Size::Translation_Text, wrap_width,
                                     block.text_object, slot, false, x, y, nullptr);
    }
    const Editor_Flow& flow = block.layout->scaled_flow.font ? block.layout->scaled_flow : block.layout->flow;
    std::vector<Laid_Out_Line> lines;
    Laid_Out_Lines drawn = editor_flow_laid_out_lines(flow, &lines);
    return document_text_texture(ui, ui->renderer, block.text, colour, Font_Size::Translation_Text, wrap_width, nullptr,
                                 slot, false, x, y, &drawn);
}

void draw_document_text(UI_State* ui, const Laid_Out_Block& block, float x, float y, int32_t wrap_width,
                        uint32_t colour, bool grow, bool long_text, uint8_t alpha) {
    Document_Result result = document_texture_for(ui, block, wrap_width, colour, grow, x, y, long_text);
    draw_modulated(ui, &result, x, y, alpha);
}
