// Text measuring and drawing through one cache of rendered and measured strings, keyed by everything that
// changes the pixels. The cache is bounded hard (1,024 entries, 16 MiB of text bytes plus texture pixels):
// a store that would pass either bound flushes the whole map first, so the cache stays a plain map.
#include "ui/toolkit/toolkit.h"
#include "domain/unicode_properties.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "domain/base/utf8.h"

// =====================================================================================================
// Keys
// =====================================================================================================

static Text_Draw_Key_View key_view(const Text_Draw_Key& key) {
    // The view borrows the key's text, so it must not outlive the key it was made from.
    return Text_Draw_Key_View{key.text, key.font, key.font_generation, key.wrap_width, key.whitespace_visible,
                              key.scale, key.color};
}

// The fields compared here must be the ones key_view_hash mixes in. A field hashed but not
// compared would make equal keys land in different buckets and miss. The font is compared by
// address, so the generation is what tells apart the same font object before and after a change of
// size or style.
static bool key_views_equal(const Text_Draw_Key_View& a, const Text_Draw_Key_View& b) {
    return a.text == b.text && a.font == b.font && a.font_generation == b.font_generation &&
           a.wrap_width == b.wrap_width && a.whitespace_visible == b.whitespace_visible && a.scale == b.scale &&
           a.color == b.color;
}

static size_t hash_mix(size_t hash, uint64_t value) {
    // The running hash takes part in each step, so the order of the fields matters and two fields
    // with swapped values give different results.
    hash ^= value + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2);
    return hash;
}

static size_t key_view_hash(const Text_Draw_Key_View& key) {
    size_t hash = std::hash<std::string_view>{}(key.text);
    hash = hash_mix(hash, reinterpret_cast<uintptr_t>(key.font));
    hash = hash_mix(hash, key.font_generation);
    hash = hash_mix(hash, static_cast<uint32_t>(key.wrap_width));
    hash = hash_mix(hash, key.whitespace_visible ? 1 : 0);
    // +0 and -0 compare equal, so they must hash alike.
    float scale = key.scale == 0 ? 0.0f : key.scale;
    hash = hash_mix(hash, std::bit_cast<uint32_t>(scale));
    hash = hash_mix(hash, key.color);
    return hash;
}

size_t Text_Draw_Key_Hash::operator()(const Text_Draw_Key& key) const { return key_view_hash(key_view(key)); }
size_t Text_Draw_Key_Hash::operator()(const Text_Draw_Key_View& key) const { return key_view_hash(key); }
// The overloads that take a view let the map be searched with borrowed text. A std::string is
// built only when an entry is really stored.
bool Text_Draw_Key_Equal::operator()(const Text_Draw_Key& a, const Text_Draw_Key& b) const {
    return key_views_equal(key_view(a), key_view(b));
}
bool Text_Draw_Key_Equal::operator()(const Text_Draw_Key_View& a, const Text_Draw_Key& b) const {
    return key_views_equal(a, key_view(b));
}
bool Text_Draw_Key_Equal::operator()(const Text_Draw_Key& a, const Text_Draw_Key_View& b) const {
    return key_views_equal(key_view(a), b);
}

bool text_draw_key_equal(const Text_Draw_Key& a, const Text_Draw_Key& b) { return Text_Draw_Key_Equal{}(a, b); }
size_t text_draw_key_hash(const Text_Draw_Key& key) { return Text_Draw_Key_Hash{}(key); }

// =====================================================================================================
// Textures and the cache map
// =====================================================================================================

void destroy_text_texture(Text_Texture* texture) {
    if (texture->texture) SDL_DestroyTexture(texture->texture);
    for (Text_Tile& tile : texture->tiles) {
        if (tile.texture) SDL_DestroyTexture(tile.texture);
    }
    *texture = Text_Texture{};
}

// Colours are packed with red in the lowest byte, then green, blue and alpha in the highest, so
// 0xff0000ff is opaque red. SDL multiplies the texture's pixels by this colour, so the exact
// colour appears only where the pixels are white.
void set_text_texture_color(Text_Texture* texture, uint32_t colour) {
    auto apply = [colour](SDL_Texture* t) {
        if (!t) return;
        SDL_SetTextureColorMod(t, colour & 0xff, (colour >> 8) & 0xff, (colour >> 16) & 0xff);
        SDL_SetTextureAlphaMod(t, colour >> 24);
    };
    apply(texture->texture);
    for (Text_Tile& tile : texture->tiles) apply(tile.texture);
}

// On success the entry's texture belongs to the cache and the caller's entry is reset. An entry
// refused for its size is left untouched, and the caller must still destroy its texture.
bool store_text_draw_entry(Text_Draw_Cache* cache, const Text_Draw_Key_View& key, Text_Draw_Entry* entry) {
    int64_t cost = static_cast<int64_t>(key.text.size());
    if (SDL_Texture* texture = entry->rendering.texture) {
        float w = 0, h = 0;
        SDL_GetTextureSize(texture, &w, &h);
        // Four bytes are charged per pixel, so a 200 by 50 texture costs 40,000 bytes on top of
        // its text. An entry that only holds a measurement costs just its text.
        cost += static_cast<int64_t>(w) * static_cast<int64_t>(h) * 4;
    }
    // This check comes before the flush, so one text too large for the cache does not empty it for
    // nothing.
    if (cost > text_cache_max_bytes) return false;
    if (static_cast<int64_t>(cache->entries.size()) >= text_cache_max_entries ||
        cache->total_bytes + cost > text_cache_max_bytes) {
        // The flush destroys the textures of all entries, so a cached_rendering pointer obtained
        // earlier is dead after this call.
        clear_text_draw_entries(cache);
    }
    // The view may point at a buffer the caller soon reuses, so the map needs its own copy of the
    // text.
    Text_Draw_Key owned{std::string(key.text), key.font, key.font_generation, key.wrap_width, key.whitespace_visible,
                        key.scale, key.color};
    auto [at, inserted] = cache->entries.emplace(std::move(owned), std::move(*entry));
    if (!inserted) return false;
    *entry = Text_Draw_Entry{};
    // The bytes are added only after a real insertion, which keeps total_bytes equal to the sum of
    // the stored costs.
    cache->total_bytes += cost;
    return true;
}

void clear_text_draw_entries(Text_Draw_Cache* cache) {
    // The textures are destroyed through their handles before the map drops the entries. The
    // document slots are separate and stay as they are.
    for (auto& [key, entry] : cache->entries) destroy_text_texture(&entry.rendering);
    cache->entries.clear();
    cache->total_bytes = 0;
}

void clear_document_texture(Document_Texture* document) {
    destroy_text_texture(&document->rendering);
    // The flow is cleared while the slot still points to it, as the reset below lets go of that
    // pointer.
    if (document->flow) clear_editor_flow(document->flow.get());
    *document = Document_Texture{};
}

void clear_document_textures(Text_Draw_Cache* cache) {
    for (Document_Texture& document : cache->documents) clear_document_texture(&document);
}

void end_document_texture_frame(Text_Draw_Cache* cache) {
    for (Document_Texture& document : cache->documents) {
        // A slot counts as filled if it has tiles or laid out lines. Empty slots are skipped, and
        // a filled one is freed when it went unused since the last call. The flag is lowered for
        // each slot, so a slot has to be marked again in the next frame to survive.
        bool holds = !document.rendering.tiles.empty() || (document.flow && !document.flow->lines.empty());
        if (!document.used_this_frame && holds) clear_document_texture(&document);
        document.used_this_frame = false;
    }
}

// =====================================================================================================
// Measuring
// =====================================================================================================

Text_Size measure_font_text(UI_State* ui, TTF_Font* font, std::string_view text, int32_t wrap_width) {
    // Empty text has to stop here: SDL_ttf takes a length of 0 to mean that the text ends at a
    // null byte, which a string_view need not have.
    if (!font || text.empty()) return {};
    // Scale 0 and colour 0 set measurements apart from renderings, whose scale is a divisor and so
    // not 0. A changed font gets a new generation and thus a new key, and its old sizes stay
    // unused until the next flush.
    Text_Draw_Key_View key{text, font, TTF_GetFontGeneration(font), wrap_width, false, 0, 0};
    if (ui->text_cache) {
        auto found = ui->text_cache->entries.find(key);
        if (found != ui->text_cache->entries.end()) return {found->second.width, found->second.height};
    }
    int w = 0, h = 0;
    // A wrap width below 1 means no wrapping, here and in create_text_texture.
    bool ok = wrap_width < 1 ? TTF_GetStringSize(font, text.data(), text.size(), &w, &h)
                             : TTF_GetStringSizeWrapped(font, text.data(), text.size(), wrap_width, &w, &h);
    // A failed measurement is not stored, so the next call tries again.
    if (!ok) return {};
    if (ui->text_cache) {
        Text_Draw_Entry entry{};
        entry.width = w;
        entry.height = h;
        // The result can be ignored because the entry holds no texture to free. Storing a size can
        // still flush the map, so measure before taking a pointer to a cached rendering, not
        // between taking and drawing it.
        store_text_draw_entry(ui->text_cache, key, &entry);
    }
    return {w, h};
}

static TTF_Font* base_font_of(UI_State* ui, Font_Size size) {
    switch (size) {
    case Font_Size::Small: return ui->fonts.small;
    case Font_Size::Normal: return ui->fonts.normal;
    case Font_Size::Large: return ui->fonts.large;
    case Font_Size::Source_Text: return content_font(ui, Text_Zoom_Kind::Source, false);
    case Font_Size::Translation_Text: return content_font(ui, Text_Zoom_Kind::Translation, false);
    }
    // A value outside the enum gives a null font, which measure_font_text answers with a zero
    // size.
    return nullptr;
}

static TTF_Font* scaled_font_of(UI_State* ui, Font_Size size) {
    switch (size) {
    case Font_Size::Small: return ui->scaled_fonts.small;
    case Font_Size::Normal: return ui->scaled_fonts.normal;
    case Font_Size::Large: return ui->scaled_fonts.large;
    case Font_Size::Source_Text: return content_font(ui, Text_Zoom_Kind::Source, true);
    case Font_Size::Translation_Text: return content_font(ui, Text_Zoom_Kind::Translation, true);
    }
    return nullptr;
}

int32_t text_width_for_size(UI_State* ui, std::string_view text, Font_Size size) {
    if (text.empty()) return 0;
    // Only the three interface sizes are measured as such; the two content sizes fall back to
    // Normal here, unlike in text_height_for_size.
    if (size != Font_Size::Small && size != Font_Size::Normal && size != Font_Size::Large) size = Font_Size::Normal;
    int32_t w1 = measure_font_text(ui, base_font_of(ui, size), text, 0).width;
    if (ui->ui_scale > 0 && ui->ui_scale != 1) {
        int32_t w2 = measure_font_text(ui, scaled_font_of(ui, size), text, 0).width;
        // The scaled font's width rarely divides evenly, so it is rounded up and the larger of
        // both widths wins. With a scale of 1.5, a base width of 100 and a scaled width of 152,
        // 152 / 1.5 is 101.33 and the result is 102. A missing scaled font measures 0 and leaves
        // the base width.
        return std::max(w1, static_cast<int32_t>(std::ceil(static_cast<float>(w2) / ui->ui_scale)));
    }
    return w1;
}

int32_t text_height_for_size(UI_State* ui, std::string_view text, Font_Size size, int32_t wrap_width) {
    if (text.empty()) return 0;
    int32_t h1 = measure_font_text(ui, base_font_of(ui, size), text, wrap_width).height;
    if (ui->ui_scale > 0 && ui->ui_scale != 1) {
        // The wrap width is truncated just as in create_text_texture, so that the measured line
        // breaks match the drawn ones. A width of 101 at scale 1.5 becomes 151.
        int32_t scaled_wrap = static_cast<int32_t>(std::trunc(static_cast<float>(wrap_width) * ui->ui_scale));
        int32_t h2 = measure_font_text(ui, scaled_font_of(ui, size), text, scaled_wrap).height;
        return std::max(h1, static_cast<int32_t>(std::ceil(static_cast<float>(h2) / ui->ui_scale)));
    }
    return h1;
}


// The result is a view, either into the caller's text when it fits whole or of the string made by
// frame_format, so the caller does not own it.
std::string_view ellipsized_text(UI_State* ui, std::string_view text, Font_Size size, int32_t maximum_width) {
    std::string_view trimmed = trim_unicode_white_space(text);
    if (trimmed.empty() || maximum_width < 1) return {};
    TTF_Font* font = base_font_of(ui, size);
    // Only the first line can be shown. The text is already trimmed, so that line is not empty.
    size_t line_end = trimmed.find_first_of("\r\n");
    std::string_view line = trimmed.substr(0, line_end == std::string_view::npos ? trimmed.size() : line_end);
    // Text with more lines skips this return even if its first line fits, so the dots show that
    // something was left out.
    if (line.size() == trimmed.size() && measure_font_text(ui, font, trimmed, 0).width <= maximum_width) {
        return trimmed;
    }
    // Once the dots alone are known to fit, a cut at 0 is a valid answer, which the search below
    // relies on.
    if (measure_font_text(ui, font, "...", 0).width > maximum_width) return {};
    std::vector<size_t> starts;
    // Cuts are allowed only where a character starts, so no UTF-8 sequence is split. For "aé",
    // which takes three bytes, the list becomes 0, 1, 3 with the end added below.
    for (size_t at = 0; at < line.size(); at = utf8_next(line, at)) starts.push_back(at);
    starts.push_back(line.size());
    std::string candidate;
    auto fits = [&](size_t k) {
        candidate.assign(line.substr(0, k));
        candidate += "...";
        return measure_font_text(ui, font, candidate, 0).width <= maximum_width;
    };
    size_t low = 0, high = starts.size() - 1;
    while (low < high) {
        // The cut at low is known to fit and cuts past high are ruled out, taking longer prefixes
        // to be wider. Rounding up is needed for the loop to end: with low 3 and high 4, rounding
        // down would give 3 again and a fit would change nothing.
        size_t mid = (low + high + 1) / 2;
        if (fits(starts[mid])) low = mid;
        else high = mid - 1;
    }
    // A cut just after a word leaves a space at the end; trimming it gives "Hello..." and not
    // "Hello ...".
    std::string_view kept = trim_unicode_white_space(line.substr(0, starts[low]));
    // The kept text has no null byte at its end, so its length is passed as the precision.
    return frame_format(ui, "%.*s%s", static_cast<int>(kept.size()), kept.data(), "...");
}

// =====================================================================================================
// Rendering
// =====================================================================================================

static SDL_Color sdl_colour(uint32_t colour) {
    return SDL_Color{static_cast<Uint8>(colour & 0xff), static_cast<Uint8>((colour >> 8) & 0xff),
                     static_cast<Uint8>((colour >> 16) & 0xff), static_cast<Uint8>(colour >> 24)};
}

Text_Texture create_text_texture(UI_State* ui, SDL_Renderer* renderer, std::string_view text, uint32_t colour,
                                 Font_Size size, int32_t wrap_width, TTF_Text* ttf_text, bool use_text_engine) {
    Text_Texture result{};
    if (text.empty() || !renderer) return result;
    Font_Choice choice = font_for_size(ui, renderer, size);
    if (!choice.font) return result;
    float scale = choice.scale;
    // SDL_ttf lays out in device pixels, so a wrap width of 300 at scale 1.25 is passed on as 375.
    int32_t device_wrap = static_cast<int32_t>(std::trunc(static_cast<float>(wrap_width) * scale));
    SDL_Surface* surface = nullptr;
    // A text object that already has an engine is drawn with its own layout. One without an engine
    // is not drawn: a temporary text and surface engine take its place if use_text_engine asks for
    // them, and otherwise the text is rendered directly.
    bool given_engine = ttf_text && TTF_GetTextEngine(ttf_text);
    if (given_engine || use_text_engine) {
        TTF_TextEngine* engine = nullptr;
        TTF_Text* drawn = ttf_text;
        if (!given_engine) {
            engine = TTF_CreateSurfaceTextEngine();
            drawn = engine ? create_wrapped_text(choice.font, text, device_wrap, engine, true) : nullptr;
        }
        int w = 0, h = 0;
        if (drawn && TTF_GetTextSize(drawn, &w, &h) && w > 0 && h > 0) {
            surface = create_text_surface(w, h, colour);
            if (surface) {
                SDL_Color c = sdl_colour(colour);
                // This also changes the colour of a text object passed in by the caller, and it is
                // not set back.
                TTF_SetTextColor(drawn, c.r, c.g, c.b, c.a);
                if (!TTF_DrawSurfaceText(drawn, 0, 0, surface)) {
                    SDL_DestroySurface(surface);
                    surface = nullptr;
                }
            }
        }
        // Only objects made here are destroyed, and the text goes before the engine it was created
        // with. A text passed in stays the caller's.
        if (!given_engine) {
            if (drawn) TTF_DestroyText(drawn);
            if (engine) TTF_DestroySurfaceTextEngine(engine);
        }
    } else if (wrap_width < 1) {
        surface = TTF_RenderText_Blended(choice.font, text.data(), text.size(), sdl_colour(colour));
    } else {
        surface = TTF_RenderText_Blended_Wrapped(choice.font, text.data(), text.size(), sdl_colour(colour),
                                                 device_wrap);
    }
    if (!surface) return result;
    SDL_Texture* texture = SDL_CreateTextureFromSurface(renderer, surface);
    float w = static_cast<float>(surface->w), h = static_cast<float>(surface->h);
    SDL_DestroySurface(surface);
    if (!texture) return result;
    // The texture already has device resolution, so nearest sampling keeps its pixels sharp where
    // linear filtering could blur them.
    if (scale != 1) SDL_SetTextureScaleMode(texture, SDL_SCALEMODE_NEAREST);
    result.texture = texture;
    // Width and height are kept in unscaled units: a surface 300 pixels wide at scale 1.5 is
    // reported as 200.
    result.width = w / scale;
    result.height = h / scale;
    result.scale = scale;
    return result;
}

// The runs of a paragraph laid out by the bidirectional algorithm sit side by side, each shaped in its own
// direction and shifted onto the row's baseline: they are drawn one by one, as a text object of the whole
// text would lay it out in one direction.
static bool has_side_by_side_runs(const Laid_Out_Lines* lines) {
    if (!lines) return false;
    return std::any_of(lines->lines.begin(), lines->lines.end(), [](const Laid_Out_Line& line) { return line.run; });
}

static Text_Texture create_rows_texture(SDL_Renderer* renderer, uint32_t colour, float scale, const Laid_Out_Lines& lines) {
    Text_Texture result{};
    if (lines.pixel_width <= 0 || lines.pixel_height <= 0) return result;
    SDL_Surface* surface = create_text_surface(lines.pixel_width, lines.pixel_height, colour);
    if (!surface) return result;
    SDL_Texture* texture = nullptr;
    if (draw_laid_out_rows(surface, colour, &lines, 0, 0)) texture = SDL_CreateTextureFromSurface(renderer, surface);
    SDL_DestroySurface(surface);
    if (!texture) return result;
    // Without blending, the transparent pixels around the glyphs would overwrite what lies behind
    // the text.
    SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
    if (scale != 1) SDL_SetTextureScaleMode(texture, SDL_SCALEMODE_NEAREST);
    result.texture = texture;
    result.width = static_cast<float>(lines.pixel_width) / scale;
    result.height = static_cast<float>(lines.pixel_height) / scale;
    result.scale = scale;
    return result;
}

// Defined with the long-text tiles.
Document_Result document_slot_texture(UI_State* ui, SDL_Renderer* renderer, std::string_view text, uint32_t colour,
                                      Font_Size size, int32_t wrap_width, TTF_Text* ttf_text, int32_t slot,
                                      bool whitespace_visible, float x, float y, const Laid_Out_Lines* lines);

Document_Result document_text_texture(UI_State* ui, SDL_Renderer* renderer, std::string_view text, uint32_t colour,
                                      Font_Size size, int32_t wrap_width, TTF_Text* ttf_text, int32_t slot,
                                      bool whitespace_visible, float x, float y, const Laid_Out_Lines* lines) {
    // Slots 1 to 3 keep their own textures outside the map. Other values go through the keyed
    // cache, where x and y play no part.
    if (slot >= 1 && slot <= 3) {
        return document_slot_texture(ui, renderer, text, colour, size, wrap_width, ttf_text, slot,
                                     whitespace_visible, x, y, lines);
    }
    Document_Result result{};
    if (text.empty()) return result;
    Font_Choice choice = font_for_size(ui, renderer, size);
    if (!choice.font) return result;
    take_single_piece(lines, &ttf_text);
    Text_Draw_Key_View key{text, choice.font, TTF_GetFontGeneration(choice.font), wrap_width, whitespace_visible,
                           choice.scale, colour};
    Text_Draw_Cache* cache = ui->text_cache;
    bool rows = has_side_by_side_runs(lines);
    // A texture belongs to the renderer that made it, and the key does not name the renderer. Only
    // textures of ui->renderer may enter the cache; for another one the caller gets an owned
    // texture and must destroy it.
    if (!cache || renderer != ui->renderer) {
        result.owned = rows ? create_rows_texture(renderer, colour, choice.scale, *lines)
                            : create_text_texture(ui, renderer, text, colour, size, wrap_width, ttf_text, whitespace_visible);
        return result;
    }
    auto found = cache->entries.find(key);
    if (found != cache->entries.end()) {
        result.cached_rendering = &found->second.rendering;
        result.cached = true;
        return result;
    }
    Text_Draw_Entry entry{};
    entry.rendering = rows ? create_rows_texture(renderer, colour, choice.scale, *lines)
                           : create_text_texture(ui, renderer, text, colour, size, wrap_width, ttf_text, whitespace_visible);
    // A failed rendering is not stored, so a later call tries again.
    if (!entry.rendering.texture) return result;
    if (store_text_draw_entry(cache, key, &entry)) {
        // The entry was moved into the map, so the pointer has to be taken from the stored copy
        // and not from the local one.
        auto stored = cache->entries.find(key);
        result.cached_rendering = &stored->second.rendering;
        result.cached = true;
    } else {
        // The cache refused the entry, so the texture passes to the caller, with cached left false
        // as the sign to destroy it.
        result.owned = std::move(entry.rendering);
    }
    return result;
}

void draw_text_texture(SDL_Renderer* renderer, const Text_Texture* texture, float x, float y) {
    if (!renderer || !texture) return;
    float scale = texture->scale;
    if (scale != 1 && scale > 0) {
        // The position is snapped to a whole device pixel to go with nearest sampling. At scale
        // 1.5, x = 10.3 becomes 15.45, is rounded to 15 and turned back into 10.
        x = round_half_away(x * scale) / scale;
        y = round_half_away(y * scale) / scale;
    }
    if (texture->texture) {
        SDL_FRect rect{x, y, texture->width, texture->height};
        SDL_RenderTexture(renderer, texture->texture, nullptr, &rect);
    }
    for (const Text_Tile& tile : texture->tiles) {
        if (!tile.texture) continue;
        // Tile positions and sizes are in device pixels and are divided here, while the width and
        // height of the single texture already are in unscaled units.
        SDL_FRect rect{x + tile.x / scale, y + tile.y / scale, tile.width / scale, tile.height / scale};
        SDL_RenderTexture(renderer, tile.texture, nullptr, &rect);
    }
}

int32_t draw_text(UI_State* ui, SDL_Renderer* renderer, std::string_view text, float x, float y, uint32_t colour,
                  Font_Size size, int32_t wrap_width, bool backdrop, int32_t slot, bool whitespace_visible,
                  const Laid_Out_Lines* lines) {
    Document_Result result =
        document_text_texture(ui, renderer, text, colour, size, wrap_width, nullptr, slot, whitespace_visible, x, y,
                              lines);
    const Text_Texture* rendering = result.get();
    if (!rendering) return 0;
    if (backdrop) {
        auto w = static_cast<int32_t>(std::lround(rendering->width));
        auto h = static_cast<int32_t>(std::lround(rendering->height));
        // The backdrop reaches 5 units past the text at the sides and 4 above and below: a text of
        // 100 by 20 at (50, 40) gets a box of 110 by 28 at (45, 36).
        fill_rect(renderer, Rect{static_cast<int32_t>(x) - 5, static_cast<int32_t>(y) - 4, w + 10, h + 8},
                  15u | (19u << 8) | (27u << 16) | (218u << 24));
    }
    draw_text_texture(renderer, rendering, x, y);
    // The height is read before the clean-up, which resets an owned rendering to an empty one.
    auto height = static_cast<int32_t>(rendering->height + 0.5f);
    if (!result.cached) destroy_text_texture(&result.owned);
    return height;
}

int32_t draw_text_line(UI_State* ui, SDL_Renderer* renderer, std::string_view text, float x, float y, uint32_t colour,
                       Font_Size size) {
    // Text without right-to-left characters needs no run layout and takes the ordinary path.
    if (!paragraph_holds_right_to_left(text)) return draw_text(ui, renderer, text, x, y, colour, size, 0);
    Font_Choice choice = font_for_size(ui, renderer, size);
    if (!choice.font || !renderer) return 0;
    // The line's runs are laid out only when their rendering is not cached (under the key of a rendering with
    // white space kept and no wrap, which plain labels never use); the rendering starts at the top of the room
    // that marks above the line take, so it is drawn that much higher.
    Text_Draw_Key_View key{text, choice.font, TTF_GetFontGeneration(choice.font), 0, true, choice.scale, colour};
    Document_Result result{};
    Text_Draw_Cache* cache = renderer == ui->renderer ? ui->text_cache : nullptr;
    if (cache) {
        auto found = cache->entries.find(key);
        if (found != cache->entries.end()) {
            result.cached_rendering = &found->second.rendering;
            result.cached = true;
        }
    }
    if (!result.cached) {
        Editor_Layout layout{};
        Text_Area_Layout_Result laid = layout_editor_text(ui, &layout, size, text, 0, false, false);
        if (laid.flow) {
            std::vector<Laid_Out_Line> lines;
            Laid_Out_Lines drawn = editor_flow_laid_out_lines(*laid.flow, &lines);
            // No wrap, slot 0 and visible white space produce the same key as the one searched
            // above, so the next call finds this rendering. The vector of lines has to live until
            // this call returns, and the layout is cleared only afterwards.
            result = document_text_texture(ui, renderer, text, colour, size, 0, nullptr, 0, true, x, y, &drawn);
        }
        clear_editor_layout(&layout);
    }
    const Text_Texture* rendering = result.get();
    if (!rendering) return 0;
    float room = static_cast<float>(text_room_above(choice.font, text)) / choice.scale;
    draw_text_texture(renderer, rendering, x, y - room);
    // The room above the line is not part of the returned height: a rendering 30 high with a room
    // of 4 counts as 26.
    auto height = static_cast<int32_t>(rendering->height - room + 0.5f);
    if (!result.cached) destroy_text_texture(&result.owned);
    return height;
}

// =====================================================================================================
// Tooltip
// =====================================================================================================

Rect tooltip_box_rect(Rect window, int32_t pointer_x, int32_t pointer_y, int32_t box_width, int32_t box_height,
                      Rect anchor) {
    int32_t left = pointer_x - box_width / 2;
    left = std::max(left, window.x + 8);
    // The right edge is applied last, so a box too wide for the window sticks out on the left. The
    // bottom edge wins over the top in the same way below.
    left = std::min(left, window.x + window.width - box_width - 8);
    int32_t lowest = window.y + window.height - box_height - 8;
    int32_t above = pointer_y - box_height - 14;
    int32_t top = std::min(std::max(window.y + 8, above), lowest);
    bool fits_above = above >= window.y + 8;
    // Clamping a box that does not fit above the pointer can push it over the anchor, and then it
    // moves below. With a window at y 0, a pointer at y 20 and a box 40 high, above is -34 and top
    // becomes 8. An anchor from y 10 to 34 overlaps that, so top becomes 42. An anchor without
    // area is ignored.
    if (!fits_above && anchor.width >= 1 && anchor.height >= 1) {
        Rect box{left, top, box_width, box_height};
        if (intersect_rects(box, anchor).width > 0 && intersect_rects(box, anchor).height > 0) {
            top = std::min(std::max(window.y + 8, anchor.y + anchor.height + 8), lowest);
        }
    }
    return Rect{left, top, box_width, box_height};
}

void draw_tooltip(UI_State* ui, Rect window) {
    if (!ui->renderer || ui->tooltip.text.empty()) return;
    TTF_Font* font = ui->fonts.small;
    float scale = 1;
    if (ui->ui_scale > 0 && ui->ui_scale != 1 && ui->scaled_fonts.small) {
        font = ui->scaled_fonts.small;
        scale = ui->ui_scale;
    }
    int32_t measured = measure_font_text(ui, font, ui->tooltip.text, 0).width;
    auto t = static_cast<int32_t>(std::ceil(static_cast<float>(measured) / scale));
    // Float rounding can leave t a little too small, and the last word would then wrap; one more
    // unit prevents that.
    if (scale * static_cast<float>(t) < static_cast<float>(measured)) t += 1;
    // The 24 units are a padding of 12 on each side. In a window 800 wide, a text of 100 gives a
    // box of 160, and a text of 500 gives 524, which the next line cuts to 360.
    int32_t box_width = std::min(std::max(160, t + 24), window.width < 18 ? 1 : window.width - 16);
    box_width = std::min(box_width, 360);
    // The wrap width stays at 1 or more even in a tiny window, because 0 would turn wrapping off.
    int32_t wrap = std::max(box_width, 25) - 24;
    // The text is measured before this call, since storing a size could flush the cache and
    // destroy the rendering used below.
    Document_Result text = document_text_texture(ui, ui->renderer, ui->tooltip.text, ui_colour(ui, 15),
                                                 Font_Size::Small, wrap, nullptr, 0, false, 0, 0);
    const Text_Texture* rendering = text.get();
    if (!rendering) return;
    // The height adds 8 units above and below the text and is held to the window less 16. Text
    // taller than that is cut off by the clip rectangle.
    int32_t box_height = std::min(std::max(1, static_cast<int32_t>(std::ceil(rendering->height)) + 16),
                                  std::max(1, window.height - 16));
    Rect box = tooltip_box_rect(window, ui->mouse_x, ui->mouse_y, box_width, box_height, ui->tooltip.anchor);
    fill_rect(ui->renderer, Rect{box.x + 3, box.y + 3, box.width, box.height}, 110u << 24);
    // The border is what remains of this fill after the inner rectangle, one unit smaller on each
    // side, is painted over it.
    fill_rect(ui->renderer, box, ui_colour(ui, 16));
    Rect inner{box.x + 1, box.y + 1, box.width - 2, box.height - 2};
    fill_rect(ui->renderer, inner, ui_colour(ui, 3));
    Saved_Clip saved = save_clip_rect(ui->renderer);
    // The clip is intersected with the one already set, so the tooltip cannot draw outside an
    // outer clip, and the saved one is put back after drawing.
    set_clip_rect_intersected(ui->renderer, inner, saved);
    draw_text_texture(ui->renderer, rendering, static_cast<float>(box.x + 12), static_cast<float>(box.y + 8));
    restore_clip_rect(ui->renderer, saved);
    if (!text.cached) destroy_text_texture(&text.owned);
}
