// Long texts drawn as tiles: only the tiles that meet the visible part of the renderer exist, each at most
// 512 device pixels (or the renderer's texture limit) on a side, kept in one of the cache's document slots
// from frame to frame. Slot 3 keeps its tiles while its text grows by appending (a streamed translation).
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

static SDL_Texture* render_tile(SDL_Renderer* renderer, Document_Texture* slot, TTF_Text* text,
                                const Laid_Out_Lines* lines, int32_t x, int32_t y, int32_t width, int32_t height,
                                float scale) {
    SDL_Surface* surface = SDL_CreateSurface(width, height, SDL_PIXELFORMAT_ABGR8888);
    if (!surface) return nullptr;
    uint32_t colour = slot->key.color;
    Uint8 r = colour & 0xff, g = (colour >> 8) & 0xff, b = (colour >> 16) & 0xff, a = colour >> 24;
    bool ok = true;
    if (lines) {
        std::span<const Laid_Out_Line> all = lines->lines;
        // The last line whose top is at or above y.
        auto after = std::upper_bound(all.begin(), all.end(), y,
                                      [](int32_t value, const Laid_Out_Line& line) { return value < line.top; });
        size_t first = after == all.begin() ? 0 : static_cast<size_t>(after - all.begin()) - 1;
        for (size_t i = first; i < all.size() && all[i].top < y + height; i++) {
            const Laid_Out_Line& line = all[i];
            int32_t t = line.top - y;
            int32_t row0 = std::max(t, 0), row1 = std::min(height, t + line.height);
            if (row1 <= row0 || !line.text) continue;
            SDL_Rect clip{0, row0, width, row1 - row0};
            SDL_SetSurfaceClipRect(surface, &clip);
            TTF_SetTextColor(line.text, r, g, b, a);
            if (!TTF_DrawSurfaceText(line.text, -x, t, surface)) ok = false;
        }
        SDL_SetSurfaceClipRect(surface, nullptr);
    } else {
        ok = text && TTF_SetTextColor(text, r, g, b, a) && TTF_DrawSurfaceText(text, -x, -y, surface);
    }
    if (!ok) {
        SDL_DestroySurface(surface);
        return nullptr;
    }
    SDL_Texture* texture = SDL_CreateTextureFromSurface(renderer, surface);
    SDL_DestroySurface(surface);
    if (!texture) return nullptr;
    SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND_PREMULTIPLIED);
    if (scale != 1) SDL_SetTextureScaleMode(texture, SDL_SCALEMODE_NEAREST);
    return texture;
}

Document_Result document_slot_texture(UI_State* ui, SDL_Renderer* renderer, std::string_view text, uint32_t colour,
                                      Font_Size size, int32_t wrap_width, TTF_Text* ttf_text, int32_t slot_index,
                                      bool whitespace_visible, float x, float y, const Laid_Out_Lines* lines) {
    Document_Result result{};
    if (text.empty() || !renderer) return result;
    Font_Choice choice = font_for_size(ui, renderer, size);
    if (!choice.font) return result;
    float scale = choice.scale;
    if (lines && lines->lines.size() == 1) {
        ttf_text = lines->lines[0].text;
        lines = nullptr;
    }
    Text_Draw_Key_View key{text, choice.font, TTF_GetFontGeneration(choice.font), wrap_width, whitespace_visible,
                           scale, colour};

    // Visible area of the render target, in logical pixels.
    SDL_Rect viewport{};
    if (!SDL_GetRenderViewport(renderer, &viewport)) return result;
    int32_t left = 0, top = 0, right = viewport.w, bottom = viewport.h;
    if (SDL_RenderClipEnabled(renderer)) {
        SDL_Rect clip{};
        if (SDL_GetRenderClipRect(renderer, &clip)) {
            left = std::max(clip.x, 0);
            top = std::max(clip.y, 0);
            right = std::min(viewport.w, clip.x + clip.w);
            bottom = std::min(viewport.h, clip.y + clip.h);
        }
    }
    Rect visible{left, top, right - left, bottom - top};
    if (visible.width < 1 || visible.height < 1) return result;

    bool use_cache = ui->text_cache && renderer == ui->renderer;
    Document_Texture temporary{};
    Document_Texture* slot = use_cache ? &ui->text_cache->documents[static_cast<size_t>(slot_index)] : &temporary;
    bool external = lines != nullptr || (ttf_text && TTF_GetTextEngine(ttf_text));

    bool reuse = Text_Draw_Key_Equal{}(key, slot->key) && slot->uses_external_text == external &&
                 (slot->pixel_width > 0 || external);
    if (!reuse) {
        bool grown = slot_index == 3 && use_cache && lines && !whitespace_visible && lines->changed_top > 0 &&
                     slot->uses_external_text && keys_equal_but_text(slot->key, Text_Draw_Key{std::string(), key.font,
                     key.font_generation, key.wrap_width, key.whitespace_visible, key.scale, key.color}) &&
                     lines->previous_length == static_cast<int64_t>(slot->key.text.size()) &&
                     text.size() > slot->key.text.size() && text.starts_with(slot->key.text);
        if (grown) {
            for (Text_Tile& tile : slot->rendering.tiles) tile.valid_bottom = std::min(tile.valid_bottom, lines->changed_top);
            slot->key.text.clear();
        } else {
            clear_document_texture(slot);
        }
        if (!external) {
            slot->engine = TTF_CreateSurfaceTextEngine();
            if (!slot->engine) {
                clear_document_texture(slot);
                return result;
            }
            auto device_wrap = static_cast<int32_t>(std::trunc(static_cast<float>(wrap_width) * scale));
            slot->text = create_wrapped_text(choice.font, text, device_wrap, slot->engine, whitespace_visible);
        }
        int w = 0, h = 0;
        if (lines) {
            w = lines->pixel_width;
            h = lines->pixel_height;
        } else {
            TTF_Text* measured = external ? ttf_text : slot->text;
            if (!measured || !TTF_GetTextSize(measured, &w, &h)) {
                clear_document_texture(slot);
                return result;
            }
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
    slot->used_this_frame = true;
    TTF_Text* source = external ? ttf_text : slot->text;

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
                    tile.width == std::min(tile_width, slot->pixel_width - tile.x);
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
            SDL_Texture* texture = render_tile(renderer, slot, source, lines, tx, ty, w, h, scale);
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

// Draws a rendering at an opacity; premultiplied pixels (tiles, text-engine renderings) dim their colour too.
static void draw_modulated(UI_State* ui, Document_Result* result, TTF_Text* ttf_text, float x, float y, uint8_t alpha) {
    Text_Texture* rendering = result->get();
    if (!rendering) return;
    bool modulated = alpha != 255;
    if (modulated) {
        bool premultiplied = !rendering->tiles.empty() || (ttf_text && TTF_GetTextEngine(ttf_text));
        uint32_t grey = premultiplied ? alpha : 255u;
        set_text_texture_color(rendering, grey | (grey << 8) | (grey << 16) | (static_cast<uint32_t>(alpha) << 24));
    }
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
    draw_modulated(ui, &result, ttf_text, x, y, alpha);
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
    std::vector<Laid_Out_Line> lines = editor_flow_draw_lines(flow);
    Laid_Out_Lines drawn{lines, flow.lines.size() == 1 ? flow.width : flow.wrap_width, flow.height,
                         flow.previous_length, flow.changed_top};
    return document_text_texture(ui, ui->renderer, block.text, colour, Font_Size::Translation_Text, wrap_width, nullptr,
                                 slot, false, x, y, &drawn);
}

void draw_document_text(UI_State* ui, const Laid_Out_Block& block, float x, float y, int32_t wrap_width,
                        uint32_t colour, bool grow, bool long_text, uint8_t alpha) {
    Document_Result result = document_texture_for(ui, block, wrap_width, colour, grow, x, y, long_text);
    draw_modulated(ui, &result, block.text_object, x, y, alpha);
}
