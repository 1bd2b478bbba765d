// Fonts, the UI scale, text measuring, the text texture cache and long-text tiles.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "domain/base/utf8.h"
#include "domain/source_pane.h"
#include "../../support/temp_dir.h"
#include "toolkit_fixture.h"

// ---- Scripts ---------------------------------------------------------------------------------------

// Whether the main font or one of its fallbacks has a glyph for every code point that is not a space.
static bool chain_covers(const UI_State& ui, std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        char32_t cp = 0;
        at += utf8_decode(text, at, &cp);
        if (cp == ' ') continue;
        bool found = TTF_FontHasGlyph(ui.fonts.normal, static_cast<Uint32>(cp));
        for (const Font_Set& set : ui.font_fallbacks) found = found || TTF_FontHasGlyph(set.normal, static_cast<Uint32>(cp));
        if (!found) return false;
    }
    return true;
}

// Renders the text and returns its surface pixels (for comparisons), with the ink count.
static int ink_of(Headless_UI& h, std::string_view text, std::vector<uint32_t>* pixels) {
    h.clear(0xff000000u);
    draw_text(&h.ui, h.ui.renderer, text, 0, 0, 0xffffffffu, Font_Size::Normal, 0);
    SDL_FlushRenderer(h.ui.renderer);
    pixels->clear();
    int ink = 0;
    for (int y = 0; y < 60; y++)
        for (int x = 0; x < 600; x++) {
            uint32_t p = h.pixel(x, y) & 0xffffff;
            pixels->push_back(p);
            if (p != 0) ink++;
        }
    return ink;
}

TEST(Scripts, RenderWithFallbackFontsNotBoxes) {
    Headless_UI h(600, 60);
    // Unassigned code points draw as the missing-glyph box; every script must look different from that.
    std::vector<uint32_t> boxes;
    std::string tofu;
    for (int i = 0; i < 6; i++) utf8_append(tofu, 0x0378);
    ink_of(h, tofu, &boxes);
    struct Case { const char* name; const char* text; } cases[] = {
        {"Latin", "Reading text"},
        {"Chinese", "\xe4\xb8\xad\xe6\x96\x87\xe9\x98\x85\xe8\xaf\xbb"},                        // 中文阅读
        {"Japanese", "\xe3\x81\xb2\xe3\x82\x89\xe3\x81\x8c\xe3\x81\xaa\xe6\xbc\xa2\xe5\xad\x97"},  // ひらがな漢字
        {"Korean", "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4"},                                      // 한국어
        {"Arabic", "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7"},                                  // مرحبا
        {"Devanagari", "\xe0\xa4\xa8\xe0\xa4\xae\xe0\xa4\xb8\xe0\xa5\x8d\xe0\xa4\xa4\xe0\xa5\x87"},  // नमस्ते
        {"Thai", "\xe0\xb8\xaa\xe0\xb8\xa7\xe0\xb8\xb1\xe0\xb8\xaa\xe0\xb8\x94\xe0\xb8\xb5"},    // สวัสดี
        {"Mongolian", "\xe1\xa0\xae\xe1\xa0\xa4\xe1\xa0\xa9"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(chain_covers(h.ui, c.text)) << c.name;
        std::vector<uint32_t> pixels;
        int ink = ink_of(h, c.text, &pixels);
        EXPECT_GT(ink, 40) << c.name;
        EXPECT_NE(pixels, boxes) << c.name;
    }
}

TEST(Scripts, ArabicIsShapedRightToLeft) {
    Headless_UI h(600, 60);
    // Alef then Beh, joined: the first letter of the text is drawn at the right. Alef is a tall stroke, so the
    // rightmost inked columns reach higher than the leftmost ones.
    h.clear(0xff000000u);
    draw_text(&h.ui, h.ui.renderer, "\xd8\xa7\xd8\xa8\xd8\xa7\xd8\xa8", 0, 0, 0xffffffffu, Font_Size::Large, 0);
    int first_col = -1, last_col = -1;
    for (int x = 0; x < 600; x++)
        for (int y = 0; y < 60; y++)
            if ((h.pixel(x, y) & 0xffffff) != 0) {
                if (first_col < 0) first_col = x;
                last_col = x;
            }
    ASSERT_GT(last_col, first_col);
    auto top_of = [&](int x0, int x1) {
        for (int y = 0; y < 60; y++)
            for (int x = x0; x <= x1; x++)
                if ((h.pixel(x, y) & 0xffffff) != 0) return y;
        return 60;
    };
    EXPECT_LT(top_of(last_col - 3, last_col), top_of(first_col, first_col + 3));
}

// Colour emoji come from a bitmap font of one strike (128 px high); the fallback set-up scales it to each
// font's line, so a line with emoji is as high as the same line without them in every size and at 150 %, its
// emoji are drawn at about the height of the text, and a ZWJ family sequence stays one cluster.
TEST(Scripts, ColourEmojiStandWithinTheLineOfEachSize) {
    if (!std::ifstream("/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf")) GTEST_SKIP() << "no colour emoji font";
    const std::string smile = "\xf0\x9f\x98\x80", man = "\xf0\x9f\x91\xa8";
    const std::string family = man + "\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7"
                               "\xe2\x80\x8d\xf0\x9f\x91\xa6";  // man ZWJ woman ZWJ girl ZWJ boy
    const std::string line = "A smile " + smile + " and a man " + man + " here";
    const std::string plain = "A smile and a man here";
    struct Case { int percent; Font_Size size; };
    const Case cases[] = {{100, Font_Size::Small}, {100, Font_Size::Normal}, {100, Font_Size::Large},
                          {150, Font_Size::Normal}, {150, Font_Size::Large}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.percent << " % size " << static_cast<int>(c.size));
        Headless_UI h(100, 100, true, c.percent);
        ASSERT_TRUE(h.take_emoji_copies());
        Font_Choice choice = font_for_size(&h.ui, h.ui.renderer, c.size);
        ASSERT_NE(choice.font, nullptr);
        TTF_TextEngine* engine = TTF_CreateSurfaceTextEngine();
        auto size_of = [&](const std::string& s) {
            TTF_Text* t = TTF_CreateText(engine, choice.font, s.data(), s.size());
            int w = 0, height = 0;
            TTF_GetTextSize(t, &w, &height);
            TTF_DestroyText(t);
            return std::pair<int, int>{w, height};
        };
        EXPECT_EQ(size_of(line).second, size_of(plain).second) << "the emoji line is as high as a text line";
        EXPECT_EQ(size_of(line).second, TTF_GetFontLineSkip(choice.font));
        std::string with_family = "A family " + family + " here";
        TTF_Text* text = TTF_CreateText(engine, choice.font, with_family.data(), with_family.size());
        TTF_SubString cluster{};
        ASSERT_TRUE(TTF_GetTextSubString(text, static_cast<int>(with_family.find(family)), &cluster));
        EXPECT_EQ(cluster.length, static_cast<int>(family.size())) << "the family is one cluster";
        TTF_DestroyText(text);
        // The smile's ink: drawn at about the text's height, no wider than a wide letter.
        text = TTF_CreateText(engine, choice.font, line.data(), line.size());
        auto [w, height] = size_of(line);
        SDL_Surface* surface = SDL_CreateSurface(w, height, SDL_PIXELFORMAT_ARGB8888);
        ASSERT_NE(surface, nullptr);
        SDL_FillSurfaceRect(surface, nullptr, 0);
        ASSERT_TRUE(TTF_DrawSurfaceText(text, 0, 0, surface));
        TTF_SubString drawn{};
        ASSERT_TRUE(TTF_GetTextSubString(text, static_cast<int>(line.find(smile)), &drawn));
        int top = height, bottom = -1;
        double red = 0, green = 0, blue = 0;
        int opaque = 0;
        for (int y = 0; y < height; y++) {
            for (int x = drawn.rect.x; x < drawn.rect.x + drawn.rect.w && x < w; x++) {
                uint32_t p = static_cast<const uint32_t*>(surface->pixels)[static_cast<size_t>(y) * (surface->pitch / 4) + x];
                if (p >> 24) {
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
                if (p >> 24 == 0xff) {
                    red += (p >> 16) & 0xff;
                    green += (p >> 8) & 0xff;
                    blue += p & 0xff;
                    opaque++;
                }
            }
        }
        EXPECT_GE(bottom - top + 1, TTF_GetFontLineSkip(choice.font) / 2) << "the smile is drawn at text height";
        // The scaled glyph keeps its colours: a yellow face, its channels in their order.
        ASSERT_GT(opaque, 0);
        EXPECT_GT(red / opaque, 180);
        EXPECT_GT(green / opaque, 120);
        EXPECT_LT(blue / opaque, 100);
        EXPECT_LE(drawn.rect.w, TTF_GetFontLineSkip(choice.font) * 3 / 2);
        SDL_DestroySurface(surface);
        TTF_DestroyText(text);
        TTF_DestroySurfaceTextEngine(engine);
    }
}

// A cluster of several characters that the main font lacks is shaped whole by the fallback font that has it:
// a ZWJ family is one family glyph (not its first person again and again), a flag at the end of a line is
// the flag (not its first regional indicator), a thumbs-up keeps its skin tone, and a Devanagari letter at the
// end of a line keeps its vowel sign. Each is one cluster wherever it stands; an emoji is about as wide as the
// line is high and keeps the text's line height, and the caret's next stop after it is the cluster's end.
TEST(Scripts, ClustersOfSeveralCharactersAreShapedWholeByTheirFallback) {
    if (!std::ifstream("/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf")) GTEST_SKIP() << "no colour emoji font";
    struct Case { const char* name; std::string cluster; bool emoji; };
    const Case cases[] = {
        {"ZWJ family", "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7\xe2\x80\x8d\xf0\x9f\x91\xa6", true},
        {"flag", "\xf0\x9f\x87\xaf\xf0\x9f\x87\xb5", true},
        {"skin tone", "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", true},
        {"vowel sign", "\xe0\xa4\xa4\xe0\xa5\x87", false},  // ते: Devanagari ta with its vowel sign
    };
    for (int percent : {100, 150}) {
        Headless_UI h(100, 100, true, percent);
        ASSERT_TRUE(h.take_emoji_copies());
        TTF_Font* font = font_for_size(&h.ui, h.ui.renderer, Font_Size::Normal).font;
        ASSERT_NE(font, nullptr);
        const int line_skip = TTF_GetFontLineSkip(font);
        TTF_TextEngine* engine = TTF_CreateSurfaceTextEngine();
        // The pixels of the cluster's box, drawn in `text`.
        auto cluster_pixels = [&](const std::string& text, TTF_SubString* cluster, bool emoji) {
            TTF_Text* object = TTF_CreateText(engine, font, text.data(), text.size());
            int w = 0, height = 0;
            TTF_GetTextSize(object, &w, &height);
            if (emoji) EXPECT_EQ(height, line_skip) << "the line keeps the text's line height";
            EXPECT_TRUE(TTF_GetTextSubString(object, 2, cluster));
            TTF_SubString before{}, after{};
            EXPECT_TRUE(TTF_GetTextSubString(object, 1, &before));
            EXPECT_TRUE(TTF_GetNextTextSubString(object, &before, &after));
            EXPECT_EQ(after.offset, 2) << "the caret steps onto the cluster's start";
            EXPECT_EQ(after.length, cluster->length) << "and from there past its end";
            SDL_Surface* surface = SDL_CreateSurface(std::max(w, 1), std::max(height, 1), SDL_PIXELFORMAT_ARGB8888);
            SDL_FillSurfaceRect(surface, nullptr, 0);
            EXPECT_TRUE(TTF_DrawSurfaceText(object, 0, 0, surface));
            std::vector<uint32_t> pixels;
            for (int y = 0; y < surface->h; y++)
                for (int x = cluster->rect.x; x < cluster->rect.x + cluster->rect.w && x < surface->w; x++)
                    pixels.push_back(static_cast<const uint32_t*>(surface->pixels)[static_cast<size_t>(y) * (surface->pitch / 4) + x]);
            SDL_DestroySurface(surface);
            TTF_DestroyText(object);
            return pixels;
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << " at " << percent << " %");
            TTF_SubString inside{}, at_end{};
            std::vector<uint32_t> inside_pixels = cluster_pixels("a " + c.cluster + " b", &inside, c.emoji);
            std::vector<uint32_t> end_pixels = cluster_pixels("a " + c.cluster, &at_end, c.emoji);
            EXPECT_EQ(inside.length, static_cast<int>(c.cluster.size())) << "one cluster";
            EXPECT_EQ(at_end.length, static_cast<int>(c.cluster.size())) << "one cluster at the end";
            EXPECT_EQ(at_end.rect.w, inside.rect.w);
            EXPECT_TRUE(end_pixels == inside_pixels) << "drawn the same at the end of the line as inside it";
            if (c.emoji) {
                EXPECT_GE(inside.rect.w, line_skip * 2 / 3) << "about one emoji wide";
                EXPECT_LE(inside.rect.w, line_skip * 4 / 3) << "about one emoji wide";
            }
        }
        TTF_DestroySurfaceTextEngine(engine);
    }
}

// ---- Fonts and scale -------------------------------------------------------------------------------

TEST(Fonts, MainFontAndFallbackTable) {
    std::string path = find_font();
    EXPECT_FALSE(path.empty());
    EXPECT_EQ(fallback_font_paths().size(), 78u);
    EXPECT_FALSE(embedded_fallback_font().empty());
    Headless_UI h(100, 100);
    for (const Font_Set& set : h.ui.font_fallbacks) {
        EXPECT_NE(set.normal, nullptr);
        EXPECT_NE(set.small, nullptr);
        EXPECT_NE(set.large, nullptr);
    }
    EXPECT_FLOAT_EQ(TTF_GetFontSize(h.ui.fonts.small), 16);
    EXPECT_FLOAT_EQ(TTF_GetFontSize(h.ui.fonts.large), 30);
}

TEST(Fonts, NoFontIsItsOwnFallback) {
    Headless_UI h(100, 100, false);
    // The CJK collection is both a main candidate and a fallback entry.
    std::string cjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
    ASSERT_TRUE(open_ui_fonts(&h.ui, cjk).empty());
    size_t with_self_skipped = h.ui.font_fallbacks.size();
    Font_Set other{};
    other.normal = TTF_OpenFont(cjk.c_str(), 20);
    std::vector<Font_Set> fallbacks;
    load_fallback_font_sets(&fallbacks, &other, "", 1);
    EXPECT_EQ(fallbacks.size(), with_self_skipped + 1);
    close_font_set(&other, &fallbacks);
    EXPECT_TRUE(fallbacks.empty());
    EXPECT_EQ(other.normal, nullptr);
}

// The fonts the program opens on a thread of its own while its window is made are the ones the UI would have
// opened itself: the base sets, their fallback chains, and the scaled sets of the start scale, which are taken
// when the applied scale is the one they were opened for and closed (the right ones opened) when it is not.
TEST(Fonts, OpenedAheadOnAnotherThreadAreTheOnesTheUIWouldOpen) {
    struct Case { int32_t loaded_for; int32_t applied; float scaled_normal_points; };
    const Case cases[] = {{100, 100, 0}, {150, 150, 30}, {154, 150, 30}, {150, 120, 24}, {100, 150, 30}, {150, 100, 0}};
    Headless_UI reference(100, 100);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "opened for " << c.loaded_for << " %, applied " << c.applied << " %");
        Headless_UI h(100, 100, false);
        UI_Font_Load load;
        std::thread([&] { load_ui_fonts(&load, c.loaded_for); }).join();
        ASSERT_TRUE(load.error.empty()) << load.error;
        EXPECT_EQ(load.path, find_font());
        TTF_Font* scaled_ahead = load.scaled_fonts.normal;
        EXPECT_EQ(scaled_ahead != nullptr, normalize_scale_percent(c.loaded_for) != 100);
        take_ui_fonts(&h.ui, &load);
        apply_loaded_ui_scale(&h.ui, c.applied, &load);
        // Nothing is left behind in the load: taken or closed.
        EXPECT_EQ(load.fonts.normal, nullptr);
        EXPECT_EQ(load.scaled_fonts.normal, nullptr);
        EXPECT_TRUE(load.fallbacks.empty());
        EXPECT_TRUE(load.scaled_fallbacks.empty());
        EXPECT_EQ(h.ui.font_path, reference.ui.font_path);
        EXPECT_FLOAT_EQ(TTF_GetFontSize(h.ui.fonts.normal), 20);
        EXPECT_FLOAT_EQ(TTF_GetFontSize(h.ui.fonts.small), 16);
        EXPECT_FLOAT_EQ(TTF_GetFontSize(h.ui.fonts.large), 30);
        EXPECT_EQ(h.ui.font_fallbacks.size(), reference.ui.font_fallbacks.size());
        EXPECT_EQ(h.scale_percent, c.applied);
        if (c.scaled_normal_points == 0) {
            EXPECT_EQ(h.ui.scaled_fonts.normal, nullptr);
            continue;
        }
        ASSERT_NE(h.ui.scaled_fonts.normal, nullptr);
        EXPECT_FLOAT_EQ(TTF_GetFontSize(h.ui.scaled_fonts.normal), c.scaled_normal_points);
        EXPECT_EQ(h.ui.scaled_fonts.normal == scaled_ahead, c.loaded_for == c.applied || c.loaded_for == 154)
            << "the fonts opened ahead are used for their own scale only";
        EXPECT_EQ(h.ui.scaled_font_fallbacks.size(), reference.ui.font_fallbacks.size());
        // The scaled chain draws what the base chain draws (Arabic and CJK come from fallbacks).
        EXPECT_TRUE(TTF_FontHasGlyph(h.ui.scaled_fonts.normal, 'A'));
        Font_Choice choice = font_for_size(&h.ui, h.ui.renderer, Font_Size::Normal);
        EXPECT_EQ(choice.font, h.ui.scaled_fonts.normal);
        EXPECT_GT(text_width_for_size(&h.ui, "\xe6\x97\xa5\xe6\x9c\xac \xd8\xb9\xd8\xb1\xd8\xa8\xd9\x8a", Font_Size::Normal), 0);
    }
}

TEST(Fonts, FontsOpenedAheadCanBeDiscarded) {
    Headless_UI started(1, 1, false);  // SDL_ttf started, as when this test runs on its own
    UI_Font_Load load;
    load_ui_fonts(&load, 150);
    ASSERT_NE(load.fonts.normal, nullptr);
    ASSERT_NE(load.scaled_fonts.normal, nullptr);
    discard_ui_fonts(&load);
    EXPECT_EQ(load.fonts.normal, nullptr);
    EXPECT_EQ(load.scaled_fonts.small, nullptr);
    EXPECT_TRUE(load.fallbacks.empty());
    EXPECT_TRUE(load.scaled_fallbacks.empty());
    discard_ui_fonts(&load);  // twice is harmless
}

TEST(Fonts, MissingFontFileIsAnError) {
    Headless_UI h(100, 100, false);
    EXPECT_EQ(open_ui_fonts(&h.ui, ""), "No suitable system font was found");
    std::string error = open_ui_fonts(&h.ui, "/nonexistent/font.ttf");
    EXPECT_EQ(error.rfind("Could not open UI font: ", 0), 0u);
    EXPECT_EQ(h.ui.fonts.normal, nullptr);
}

TEST(UI_Scale, NormalisedStoredAndFontsReopened) {
    Headless_UI h(200, 200);
    EXPECT_EQ(h.ui.scaled_fonts.normal, nullptr);  // none at 100 %
    Font_Choice at_100 = font_for_size(&h.ui, h.ui.renderer, Font_Size::Normal);
    EXPECT_EQ(at_100.font, h.ui.fonts.normal);
    EXPECT_EQ(at_100.scale, 1);
    draw_text(&h.ui, h.ui.renderer, "cached", 0, 0, 0xffffffffu, Font_Size::Normal, 0);
    EXPECT_FALSE(h.cache.entries.empty());
    apply_ui_scale(&h.ui, 155);
    EXPECT_EQ(h.scale_percent, 150);
    EXPECT_FLOAT_EQ(h.ui.ui_scale, 1.5f);
    EXPECT_TRUE(h.cache.entries.empty());  // everything drawn at the old scale is dropped
    ASSERT_NE(h.ui.scaled_fonts.normal, nullptr);
    EXPECT_FLOAT_EQ(TTF_GetFontSize(h.ui.scaled_fonts.normal), 30);
    float sx = 0, sy = 0;
    SDL_GetRenderScale(h.ui.renderer, &sx, &sy);
    EXPECT_FLOAT_EQ(sx, 1.5f);
    Font_Choice scaled = font_for_size(&h.ui, h.ui.renderer, Font_Size::Small);
    EXPECT_EQ(scaled.font, h.ui.scaled_fonts.small);
    EXPECT_FLOAT_EQ(scaled.scale, 1.5f);
    // Any other renderer (the overlay) draws with the base fonts at factor 1.
    SDL_Surface* other_surface = SDL_CreateSurface(10, 10, SDL_PIXELFORMAT_ABGR8888);
    SDL_Renderer* other = SDL_CreateSoftwareRenderer(other_surface);
    EXPECT_EQ(font_for_size(&h.ui, other, Font_Size::Small).font, h.ui.fonts.small);
    SDL_DestroyRenderer(other);
    SDL_DestroySurface(other_surface);
    // The same percent again changes nothing but the stored setting.
    TTF_Font* before = h.ui.scaled_fonts.normal;
    h.scale_percent = 0;
    apply_ui_scale(&h.ui, 146);
    EXPECT_EQ(h.scale_percent, 150);
    EXPECT_EQ(h.ui.scaled_fonts.normal, before);
    apply_ui_scale(&h.ui, 64);
    EXPECT_EQ(h.scale_percent, 60);
    apply_ui_scale(&h.ui, 100);
    EXPECT_EQ(h.ui.scaled_fonts.normal, nullptr);
}

TEST(UI_Scale, ATheScaleChangeTellsTheViewsFirst) {
    Headless_UI h(100, 100);
    struct Spy { int calls = 0; float scale_then = 0; } spy;
    h.ui.services.data = &spy;
    h.ui.services.ui_scale_changing = [](void* data, UI_State* ui) {
        auto* s = static_cast<Spy*>(data);
        s->calls++;
        s->scale_then = ui->ui_scale;
    };
    apply_ui_scale(&h.ui, 120);
    EXPECT_EQ(spy.calls, 1);
    EXPECT_FLOAT_EQ(spy.scale_then, 1.0f);  // before the new scale took effect
    apply_ui_scale(&h.ui, 120);             // no change, no call
    EXPECT_EQ(spy.calls, 1);
}

TEST(Content_Font, ZoomBuildsAndReleases) {
    Headless_UI h(100, 100);
    int32_t source_zoom = 0, translation_zoom = 0;
    h.ui.settings.source_text_scale_percent = &source_zoom;
    h.ui.settings.translation_text_scale_percent = &translation_zoom;
    EXPECT_EQ(content_font(&h.ui, Text_Zoom_Kind::Source, false), h.ui.fonts.small);  // zoom 0 means 100
    translation_zoom = 120;
    TTF_Font* zoomed = content_font(&h.ui, Text_Zoom_Kind::Translation, false);
    ASSERT_NE(zoomed, nullptr);
    EXPECT_NE(zoomed, h.ui.fonts.normal);
    EXPECT_FLOAT_EQ(TTF_GetFontSize(zoomed), 24);
    EXPECT_EQ(content_font(&h.ui, Text_Zoom_Kind::Translation, false), zoomed);  // built once
    draw_text(&h.ui, h.ui.renderer, "zoomed", 0, 0, 0xffffffffu, Font_Size::Translation_Text, 0);
    EXPECT_FALSE(h.cache.entries.empty());
    translation_zoom = 100;
    EXPECT_EQ(content_font(&h.ui, Text_Zoom_Kind::Translation, false), h.ui.fonts.normal);
    EXPECT_TRUE(h.cache.entries.empty());
    EXPECT_EQ(h.ui.content_fonts[1].zoom, 0);
    // With a UI scale the scaled variant is opened at scale times the zoomed size.
    apply_ui_scale(&h.ui, 150);
    source_zoom = 140;
    TTF_Font* scaled = content_font(&h.ui, Text_Zoom_Kind::Source, true);
    ASSERT_NE(scaled, nullptr);
    EXPECT_NEAR(TTF_GetFontSize(scaled), 16 * 1.4 * 1.5, 0.01);
}

TEST(Content_Font, ResultLayoutsAreReleasedBeforeTheirFontsClose) {
    // Each call records which fonts the result layouts may use were still open at that moment. The log outlives
    // the UI, whose teardown releases the layouts once more.
    struct Log { std::vector<bool> fonts_open; std::vector<bool> scaled_open; } log;
    Headless_UI h(100, 100);
    int32_t source_zoom = 0, translation_zoom = 0;
    h.ui.settings.source_text_scale_percent = &source_zoom;
    h.ui.settings.translation_text_scale_percent = &translation_zoom;
    h.ui.services.data = &log;
    h.ui.services.release_result_layouts = [](void* data, UI_State* ui) {
        auto* record = static_cast<Log*>(data);
        record->fonts_open.push_back(ui->content_fonts[1].zoom == 0 || ui->content_fonts[1].zoomed.normal);
        record->scaled_open.push_back(ui->scaled_fonts.normal != nullptr);
    };
    translation_zoom = 120;
    ASSERT_NE(content_font(&h.ui, Text_Zoom_Kind::Translation, false), nullptr);
    size_t calls = log.fonts_open.size();
    EXPECT_EQ(content_font(&h.ui, Text_Zoom_Kind::Translation, false), h.ui.content_fonts[1].zoomed.normal);
    EXPECT_EQ(log.fonts_open.size(), calls);  // an unchanged zoom frees nothing
    translation_zoom = 130;
    content_font(&h.ui, Text_Zoom_Kind::Translation, false);
    EXPECT_EQ(log.fonts_open.size(), calls + 1);  // the 120 % font is about to go
    source_zoom = 120;
    content_font(&h.ui, Text_Zoom_Kind::Source, false);
    EXPECT_EQ(log.fonts_open.size(), calls + 1);  // the source zoom has nothing to do with result layouts
    apply_ui_scale(&h.ui, 150);
    size_t before_down = log.fonts_open.size();
    apply_ui_scale(&h.ui, 100);  // the 150 % fonts are about to go
    ASSERT_GT(log.fonts_open.size(), before_down);
    EXPECT_TRUE(log.scaled_open[before_down]);
    for (bool open : log.fonts_open) EXPECT_TRUE(open);
}

// ---- Measuring and shortening -------------------------------------------------------------------------

TEST(Measure, CachedAndZeroForNothing) {
    Headless_UI h(100, 100);
    EXPECT_EQ(measure_font_text(&h.ui, nullptr, "x", 0).width, 0);
    EXPECT_EQ(measure_font_text(&h.ui, h.ui.fonts.normal, "", 0).height, 0);
    Text_Size one = measure_font_text(&h.ui, h.ui.fonts.normal, "Vocabulary", 0);
    EXPECT_GT(one.width, 50);
    size_t entries = h.cache.entries.size();
    Text_Size again = measure_font_text(&h.ui, h.ui.fonts.normal, "Vocabulary", 0);
    EXPECT_EQ(again.width, one.width);
    EXPECT_EQ(h.cache.entries.size(), entries);
    Text_Size wrapped = measure_font_text(&h.ui, h.ui.fonts.normal, "Vocabulary list and words", 80);
    EXPECT_GT(wrapped.height, one.height);
    // A rendering of the same text is a separate entry: measurement keys carry scale 0 and colour 0.
    draw_text(&h.ui, h.ui.renderer, "Vocabulary", 0, 0, 0xffffffffu, Font_Size::Normal, 0);
    EXPECT_EQ(h.cache.entries.size(), entries + 2);
}

TEST(Measure, ScaledWidthsNeverClip) {
    Headless_UI h(100, 100, true, 150);
    int32_t width = text_width_for_size(&h.ui, "Interface scale", Font_Size::Small);
    int32_t base = measure_font_text(&h.ui, h.ui.fonts.small, "Interface scale", 0).width;
    int32_t scaled = measure_font_text(&h.ui, h.ui.scaled_fonts.small, "Interface scale", 0).width;
    EXPECT_EQ(width, std::max(base, static_cast<int32_t>(std::ceil(scaled / 1.5f))));
    EXPECT_GE(destructive_button_minimum_width(&h.ui, "Delete", 0), text_width_for_size(&h.ui, "Delete", Font_Size::Small) + 48);
    EXPECT_EQ(destructive_button_minimum_width(&h.ui, "", 90), 90);
}

TEST(Ellipsis, ShortensAtCodePointsAndTrims) {
    Headless_UI h(100, 100);
    int32_t dots = text_width_for_size(&h.ui, "...", Font_Size::Small);
    EXPECT_EQ(ellipsized_text(&h.ui, "  word  ", Font_Size::Small, 500), "word");
    EXPECT_EQ(ellipsized_text(&h.ui, "word", Font_Size::Small, dots - 1), "");
    EXPECT_EQ(ellipsized_text(&h.ui, "word", Font_Size::Small, 0), "");
    EXPECT_EQ(ellipsized_text(&h.ui, "first line\nsecond line", Font_Size::Small, 500), "first line...");
    std::string_view cut = ellipsized_text(&h.ui, "A long label that will not fit", Font_Size::Small, 120);
    EXPECT_TRUE(cut.ends_with("..."));
    EXPECT_LE(text_width_for_size(&h.ui, cut, Font_Size::Small), 120);
    EXPECT_FALSE(cut.substr(0, cut.size() - 3).ends_with(" "));
    // Multi-byte text is cut on code-point boundaries.
    std::string_view cjk = ellipsized_text(&h.ui, "\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad\xe6\x96\x87",
                                           Font_Size::Small, 60);
    EXPECT_TRUE(utf8_is_valid(cjk));
    EXPECT_TRUE(cjk.ends_with("..."));
}

// ---- The cache ---------------------------------------------------------------------------------------

TEST(Text_Cache, LimitsHoldUnderManyDistinctStrings) {
    Headless_UI h(400, 100);
    for (int i = 0; i < 3000; i++) {
        std::string text = "Label number " + std::to_string(i);
        draw_text(&h.ui, h.ui.renderer, text, 0, 0, 0xffffffffu, Font_Size::Normal, 0);
        ASSERT_LE(static_cast<int64_t>(h.cache.entries.size()), text_cache_max_entries);
        ASSERT_LE(h.cache.total_bytes, text_cache_max_bytes);
    }
    // Big renderings hit the byte bound before the entry bound.
    std::string line(300, 'W');
    for (int i = 0; i < 200; i++) {
        draw_text(&h.ui, h.ui.renderer, line + std::to_string(i), 0, 0, 0xffffffffu, Font_Size::Large, 0);
        ASSERT_LE(h.cache.total_bytes, text_cache_max_bytes);
    }
}

TEST(Text_Cache, The1025thEntryFlushesEverything) {
    Headless_UI h(100, 100, false);
    for (int i = 0; i < 1024; i++) {
        Text_Draw_Entry entry{};
        std::string text = std::to_string(i);
        ASSERT_TRUE(store_text_draw_entry(&h.cache, Text_Draw_Key_View{text}, &entry));
    }
    EXPECT_EQ(h.cache.entries.size(), 1024u);
    Text_Draw_Entry entry{};
    entry.width = 7;
    ASSERT_TRUE(store_text_draw_entry(&h.cache, Text_Draw_Key_View{"new"}, &entry));
    ASSERT_EQ(h.cache.entries.size(), 1u);
    EXPECT_EQ(h.cache.entries.begin()->second.width, 7);
    EXPECT_EQ(h.cache.total_bytes, 3);
}

TEST(Text_Cache, OversizedRenderingIsNotStored) {
    Headless_UI h(100, 100, false);
    SDL_Texture* huge = SDL_CreateTexture(h.ui.renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STATIC, 2049, 2048);
    ASSERT_NE(huge, nullptr);
    Text_Draw_Entry entry{};
    entry.rendering.texture = huge;
    EXPECT_FALSE(store_text_draw_entry(&h.cache, Text_Draw_Key_View{"huge"}, &entry));
    EXPECT_EQ(entry.rendering.texture, huge);  // the caller keeps ownership
    EXPECT_TRUE(h.cache.entries.empty());
    destroy_text_texture(&entry.rendering);
}

TEST(Text_Cache, ColoursWrapsAndFontsAreSeparateEntries) {
    Headless_UI h(300, 100);
    size_t before = h.cache.entries.size();
    draw_text(&h.ui, h.ui.renderer, "same", 0, 0, 0xffffffffu, Font_Size::Normal, 0);
    draw_text(&h.ui, h.ui.renderer, "same", 0, 0, 0xff0000ffu, Font_Size::Normal, 0);
    draw_text(&h.ui, h.ui.renderer, "same", 0, 0, 0xffffffffu, Font_Size::Normal, 100);
    draw_text(&h.ui, h.ui.renderer, "same", 0, 0, 0xffffffffu, Font_Size::Small, 0);
    draw_text(&h.ui, h.ui.renderer, "same", 0, 0, 0xffffffffu, Font_Size::Normal, 0);
    EXPECT_EQ(h.cache.entries.size(), before + 4);
}

TEST(Text_Cache, OtherRenderersAreNotCached) {
    Headless_UI h(100, 100);
    SDL_Surface* surface = SDL_CreateSurface(100, 40, SDL_PIXELFORMAT_ABGR8888);
    SDL_Renderer* overlay = SDL_CreateSoftwareRenderer(surface);
    EXPECT_GT(draw_text(&h.ui, overlay, "Overlay", 0, 0, 0xffffffffu, Font_Size::Normal, 0, true), 0);
    EXPECT_TRUE(h.cache.entries.empty());
    SDL_DestroyRenderer(overlay);
    SDL_DestroySurface(surface);
}

TEST(Text_Texture, DrawnOnWholeDevicePixels) {
    Headless_UI h(64, 16, false, 150);
    h.clear(0xff000000u);
    SDL_Texture* white = SDL_CreateTexture(h.ui.renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STATIC, 3, 3);
    std::vector<uint32_t> pixels(9, 0xffffffffu);
    SDL_UpdateTexture(white, nullptr, pixels.data(), 12);
    SDL_SetTextureScaleMode(white, SDL_SCALEMODE_NEAREST);
    Text_Texture texture{};
    texture.texture = white;
    texture.width = 2;
    texture.height = 2;
    texture.scale = 1.5f;
    draw_text_texture(h.ui.renderer, &texture, 10.3f, 0);  // round(15.45) / 1.5 = 10.0
    EXPECT_EQ(h.pixel(14, 1) & 0xffffff, 0u);
    EXPECT_EQ(h.pixel(15, 1) & 0xffffff, 0xffffffu);
    EXPECT_EQ(h.pixel(17, 1) & 0xffffff, 0xffffffu);
    EXPECT_EQ(h.pixel(18, 1) & 0xffffff, 0u);
    destroy_text_texture(&texture);
}

TEST(Tooltip, DrawnInsideTheWindowOverEverything) {
    Headless_UI h(400, 300);
    draw_tooltip(&h.ui, Rect{0, 0, 400, 300});  // no request: nothing
    EXPECT_FALSE(h.any_ink(0, 0, 400, 300, ui_colour(&h.ui, 0)));
    set_tooltip(&h.ui, "Copy the selected text.", Rect{380, 250, 20, 20});
    h.mouse(395, 260);
    draw_tooltip(&h.ui, Rect{0, 0, 400, 300});
    EXPECT_TRUE(h.any_ink(0, 0, 400, 300, ui_colour(&h.ui, 0)));
    EXPECT_TRUE(h.any_ink(391, 0, 1, 240, ui_colour(&h.ui, 0)));
    EXPECT_FALSE(h.any_ink(396, 0, 4, 240, ui_colour(&h.ui, 0)));  // 8 pixels from the right edge, plus the shadow
    EXPECT_FALSE(save_clip_rect(h.ui.renderer).enabled);           // clip restored
}

// ---- Long-text tiles ------------------------------------------------------------------------------------

TEST(Tiles, OnlyVisibleTilesOfBoundedSizeExist) {
    Headless_UI h(800, 600);
    std::string text = long_text(200);
    Document_Result result = document_text_texture(&h.ui, h.ui.renderer, text, 0xffffffffu, Font_Size::Normal, 1400,
                                                   nullptr, 1, false, 0, 0);
    ASSERT_TRUE(result.cached);
    Text_Texture* rendering = result.get();
    ASSERT_NE(rendering, nullptr);
    const Document_Texture& slot = h.cache.documents[1];
    EXPECT_GT(slot.pixel_height, 3000);
    EXPECT_EQ(slot.tile_width, 512);   // wider than the window
    EXPECT_EQ(slot.tile_height, 512);
    ASSERT_FALSE(rendering->tiles.empty());
    for (const Text_Tile& tile : rendering->tiles) {
        EXPECT_LE(tile.width, 512);
        EXPECT_LE(tile.height, 512);
        EXPECT_LT(tile.x, 800);
        EXPECT_LT(tile.y, 600);
    }
    EXPECT_EQ(rendering->tiles.size(), 4u);  // 2 columns x 2 rows cover 800 x 600
    draw_text_texture(h.ui.renderer, rendering, 0, 0);
    EXPECT_TRUE(h.any_ink(0, 0, 300, 40, ui_colour(&h.ui, 0)));
    // Scrolling by less than a tile keeps the visible tiles and adds the newly exposed row.
    std::vector<SDL_Texture*> before;
    for (const Text_Tile& tile : rendering->tiles) before.push_back(tile.texture);
    result = document_text_texture(&h.ui, h.ui.renderer, text, 0xffffffffu, Font_Size::Normal, 1400, nullptr, 1, false,
                                   0, -500);
    rendering = result.get();
    size_t kept = 0;
    for (const Text_Tile& tile : rendering->tiles)
        kept += std::count(before.begin(), before.end(), tile.texture);
    EXPECT_EQ(kept, 4u);
    EXPECT_EQ(rendering->tiles.size(), 6u);
}

TEST(Tiles, NarrowWindowsHalveTheTileAndSmallTextsAreOneTile) {
    Headless_UI h(300, 200);
    std::string text = long_text(60);
    document_text_texture(&h.ui, h.ui.renderer, text, 0xffffffffu, Font_Size::Normal, 3000, nullptr, 2, false, 0, 0);
    EXPECT_EQ(h.cache.documents[2].tile_width, 256);
    Document_Result small = document_text_texture(&h.ui, h.ui.renderer, "Short", 0xffffffffu, Font_Size::Normal, 200,
                                                  nullptr, 1, false, 0, 0);
    ASSERT_EQ(small.get()->tiles.size(), 1u);
    EXPECT_EQ(small.get()->tiles[0].width, h.cache.documents[1].pixel_width);
    EXPECT_EQ(small.get()->tiles[0].height, h.cache.documents[1].pixel_height);
}

TEST(Tiles, AnUndrawnSlotIsFreedAtTheEndOfTheNextFrame) {
    Headless_UI h(400, 300);
    std::string text = long_text(10);
    document_text_texture(&h.ui, h.ui.renderer, text, 0xffffffffu, Font_Size::Normal, 600, nullptr, 3, false, 0, 0);
    h.end_frame();
    EXPECT_FALSE(h.cache.documents[3].rendering.tiles.empty());  // drawn this frame: kept
    h.end_frame();
    EXPECT_TRUE(h.cache.documents[3].rendering.tiles.empty());
    EXPECT_TRUE(h.cache.documents[3].key.text.empty());
    // Outside the visible area nothing is drawn.
    Document_Result outside = document_text_texture(&h.ui, h.ui.renderer, text, 0xffffffffu, Font_Size::Normal, 600,
                                                    nullptr, 3, false, 0, 5000);
    EXPECT_TRUE(outside.get() == nullptr || outside.get()->tiles.empty());
    // Its laid-out text goes too once it is no longer drawn.
    ASSERT_NE(h.cache.documents[3].flow, nullptr);
    EXPECT_FALSE(h.cache.documents[3].flow->lines.empty());
    h.end_frame();
    h.end_frame();
    EXPECT_TRUE(!h.cache.documents[3].flow || h.cache.documents[3].flow->lines.empty());
    EXPECT_TRUE(h.cache.documents[3].key.text.empty());
}

TEST(Tiles, TemporarySlotOnAnotherRendererIsOwnedByTheCaller) {
    Headless_UI h(400, 300);
    SDL_Surface* surface = SDL_CreateSurface(200, 100, SDL_PIXELFORMAT_ABGR8888);
    SDL_Renderer* other = SDL_CreateSoftwareRenderer(surface);
    Document_Result result = document_text_texture(&h.ui, other, long_text(5), 0xffffffffu, Font_Size::Normal, 300,
                                                   nullptr, 2, false, 0, 0);
    EXPECT_FALSE(result.cached);
    ASSERT_NE(result.get(), nullptr);
    EXPECT_FALSE(result.owned.tiles.empty());
    EXPECT_TRUE(h.cache.documents[2].key.text.empty());
    destroy_text_texture(&result.owned);
    SDL_DestroyRenderer(other);
    SDL_DestroySurface(surface);
}

TEST(Tiles, DeviceLimitBoundsTheTiles) {
    Headless_UI h(800, 600);
    SDL_PropertiesID properties = SDL_GetRendererProperties(h.ui.renderer);
    SDL_SetNumberProperty(properties, SDL_PROP_RENDERER_MAX_TEXTURE_SIZE_NUMBER, 256);
    document_text_texture(&h.ui, h.ui.renderer, long_text(100), 0xffffffffu, Font_Size::Normal, 1400, nullptr, 1,
                          false, 0, 0);
    EXPECT_EQ(h.cache.documents[1].tile_width, 256);
    for (const Text_Tile& tile : h.cache.documents[1].rendering.tiles) EXPECT_LE(tile.height, 256);
}

TEST(Document_Text, AlphaModulationIsResetOnCachedRenderings) {
    Headless_UI h(400, 300);
    draw_document_text(&h.ui, long_text(3), nullptr, 0, 0, 380, 0xffffffffu, 2, 128);
    EXPECT_TRUE(h.any_ink(0, 0, 300, 30, ui_colour(&h.ui, 0)));
    Uint8 alpha = 0;
    ASSERT_FALSE(h.cache.documents[2].rendering.tiles.empty());
    SDL_GetTextureAlphaMod(h.cache.documents[2].rendering.tiles[0].texture, &alpha);
    EXPECT_EQ(alpha, 255);
}

TEST(Document_Text, ABlockLaidOutAsAnEditorDrawsItsFlowLines) {
    Headless_UI h(400, 300);
    std::string text = long_text(2);
    Editor_Layout layout{};
    TTF_Font* font = content_font(&h.ui, Text_Zoom_Kind::Translation, false);
    ASSERT_TRUE(update_editor_flow(&layout.flow, font, text, 380, 1, true, false));
    Document whole{};
    whole.segmentation = Text_Segmentation::Whole_Text;
    h.clear(0xff000000u);
    draw_document_text(&h.ui, Laid_Out_Block{text, nullptr, &layout}, 0, 0, 380, 0xffffffffu, false, true, 255);
    EXPECT_TRUE(h.cache.documents[2].uses_external_text);  // drawn from the flow's own text objects
    EXPECT_EQ(h.cache.documents[2].flow, nullptr);
    EXPECT_TRUE(h.any_ink(0, 0, 380, 30, 0xff000000u));
    clear_document_textures(&h.cache);
    clear_editor_layout(&layout);
}

TEST(Tiles, AStreamedTextKeepsTheTilesAboveItsChangeAndAnEarlierEditRebuildsThem) {
    Headless_UI h(400, 300);
    std::string text = long_text(14);
    Editor_Flow flow{};
    std::vector<Laid_Out_Line> lines;
    Laid_Out_Lines laid{};
    auto lay_out = [&] {
        ASSERT_TRUE(update_editor_flow(&flow, h.ui.fonts.normal, text, 380, 1, true, false));
        lines = editor_flow_draw_lines(flow);
        laid = Laid_Out_Lines{lines, flow.wrap_width, flow.height, flow.previous_length, flow.changed_top};
        laid.engine = flow.engine;
    };
    lay_out();
    ASSERT_GT(flow.lines.size(), 1u);
    const float y = static_cast<float>(260 - flow.height);  // the end of the text is on screen
    auto draw = [&] {
        Document_Result result = document_text_texture(&h.ui, h.ui.renderer, text, 0xffffffffu, Font_Size::Normal, 380,
                                                       nullptr, 3, false, 0, y, &laid);
        ASSERT_TRUE(result.cached);
        ASSERT_FALSE(h.cache.documents[3].rendering.tiles.empty());
    };
    draw();
    // Mark every tile; a kept tile keeps its mark, a re-rendered one comes back without it.
    for (Text_Tile& tile : h.cache.documents[3].rendering.tiles) SDL_SetTextureAlphaMod(tile.texture, 77);
    auto marked = [&](const Text_Tile& tile) {
        Uint8 alpha = 0;
        SDL_GetTextureAlphaMod(tile.texture, &alpha);
        return alpha == 77;
    };
    text += " More words stream in.";
    lay_out();
    ASSERT_GT(flow.changed_top, 0);
    draw();
    int kept = 0, redrawn = 0;
    for (const Text_Tile& tile : h.cache.documents[3].rendering.tiles) {
        bool above = tile.y + tile.height <= flow.changed_top;
        EXPECT_EQ(marked(tile), above) << "tile at " << tile.y << ", change at " << flow.changed_top;
        (above ? kept : redrawn)++;
    }
    EXPECT_GT(kept, 0);
    EXPECT_GT(redrawn, 0);
    EXPECT_EQ(h.cache.documents[3].key.text, text);

    for (Text_Tile& tile : h.cache.documents[3].rendering.tiles) SDL_SetTextureAlphaMod(tile.texture, 77);
    text[3] = 'X';  // an earlier character: nothing of the old rendering may survive
    lay_out();
    draw();
    for (const Text_Tile& tile : h.cache.documents[3].rendering.tiles) EXPECT_FALSE(marked(tile)) << tile.y;
    clear_document_textures(&h.cache);
    clear_editor_flow(&flow);
}

// ---- Long text in pieces ----------------------------------------------------------------------------

// Paragraphs long enough to be laid out in chunks, with scripts that reach above and below the line.
static std::string tall_text() {
    std::string text;
    const char* words[] = {"reading", "नमस्ते", "foreign", "สวัสดี", "text", "दुनिया", "aloud", "ชาวโลก", "again"};
    for (int i = 0; text.size() < 2600; i++) {
        text += words[i % 9];
        text += i % 13 == 12 ? "\n" : " ";
    }
    return text;
}

// Where two drawings differ: "same", or the first differing pixel and the count.
static std::string first_difference(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int width) {
    if (a == b) return "same";
    size_t count = 0, first = SIZE_MAX;
    for (size_t i = 0; i < std::min(a.size(), b.size()); i++) {
        if (a[i] != b[i]) {
            count++;
            first = std::min(first, i);
        }
    }
    return "first at x " + std::to_string(first % width) + ", y " + std::to_string(first / width) + "; " +
           std::to_string(count) + " pixels differ";
}

// The surface's pixels after clearing it and drawing a rendering at the top left.
static std::vector<uint32_t> drawn_pixels(Headless_UI& h, const Text_Texture* rendering) {
    h.clear(0xff000000u);
    if (rendering) draw_text_texture(h.ui.renderer, rendering, 0, 0);
    SDL_FlushRenderer(h.ui.renderer);
    std::vector<uint32_t> pixels;
    for (int y = 0; y < h.surface->h; y++)
        for (int x = 0; x < h.surface->w; x++) pixels.push_back(h.pixel(x, y));
    return pixels;
}

// The whole text in one text object, drawn the way a tile is drawn.
static std::vector<uint32_t> whole_text_pixels(Headless_UI& h, TTF_Font* font, std::string_view text, int32_t wrap) {
    TTF_TextEngine* engine = TTF_CreateSurfaceTextEngine();
    TTF_Text* object = create_wrapped_text(font, text, wrap, engine, true);
    int w = 0, h_ = 0;
    TTF_GetTextSize(object, &w, &h_);
    SDL_Surface* surface = create_text_surface(w, h_, 0xffffffffu);
    TTF_SetTextColor(object, 255, 255, 255, 255);
    TTF_DrawSurfaceText(object, 0, 0, surface);
    Text_Texture rendering{};
    SDL_PropertiesID properties = SDL_GetRendererProperties(h.ui.renderer);
    int64_t limit = SDL_GetNumberProperty(properties, SDL_PROP_RENDERER_MAX_TEXTURE_SIZE_NUMBER, 0);
    SDL_SetNumberProperty(properties, SDL_PROP_RENDERER_MAX_TEXTURE_SIZE_NUMBER, 0);  // one texture for all of it
    rendering.texture = SDL_CreateTextureFromSurface(h.ui.renderer, surface);
    SDL_SetNumberProperty(properties, SDL_PROP_RENDERER_MAX_TEXTURE_SIZE_NUMBER, limit);
    rendering.width = static_cast<float>(w);
    rendering.height = static_cast<float>(h_);
    std::vector<uint32_t> pixels = drawn_pixels(h, &rendering);
    destroy_text_texture(&rendering);
    SDL_DestroySurface(surface);
    TTF_DestroyText(object);
    TTF_DestroySurfaceTextEngine(engine);
    return pixels;
}

// Tiles drawn from the pieces of a flow show the pixels of the whole text in one object, also where a tall
// line hangs over a piece or tile boundary (small tiles put many boundaries through the text); an edit then
// updates the kept tiles to the pixels a fresh drawing has, and keeps most of them.
TEST(Tiles, PiecesDrawTheWholeTextsPixelsAndEditsKeepTheRest) {
    Headless_UI h(560, 1400);
    SDL_SetNumberProperty(SDL_GetRendererProperties(h.ui.renderer), SDL_PROP_RENDERER_MAX_TEXTURE_SIZE_NUMBER, 32);
    TTF_Font* font = h.ui.fonts.normal;
    int32_t line_skip = TTF_GetFontLineSkip(font);
    std::string text = tall_text();
    Editor_Flow flow{};
    std::vector<Laid_Out_Line> lines;
    Laid_Out_Lines laid{};
    auto lay_out = [&] {
        ASSERT_TRUE(update_editor_flow(&flow, font, text, 540, 1, true, true));
        laid = editor_flow_laid_out_lines(flow, &lines);
    };
    auto draw = [&] {
        return document_text_texture(&h.ui, h.ui.renderer, text, 0xffffffffu, Font_Size::Normal, 540, nullptr, 1, true,
                                     0, 0, &laid).get();
    };
    lay_out();
    ASSERT_LT(flow.height, 1400);
    ASSERT_GT(flow.lines.size(), 10u);
    EXPECT_TRUE(std::any_of(flow.lines.begin(), flow.lines.end(),
                            [&](const Flow_Line& line) { return line.height > line.line_count * line_skip; }));
    EXPECT_EQ(first_difference(drawn_pixels(h, draw()), whole_text_pixels(h, font, text, 540), 560), "same");

    struct Edit { size_t at; std::string_view inserted; size_t erased; };
    const Edit edits[] = {
        {1200, "x", 0},                      // inside a line: the line's band only
        {1200, "", 1},
        {700, "नमस्ते and more words here ", 0},  // more lines: everything below moves
        {40, "", 30},                        // fewer lines near the top
    };
    for (const Edit& edit : edits) {
        size_t at = utf8_floor_boundary(text, edit.at);
        size_t end = utf8_floor_boundary(text, at + edit.erased);
        text.replace(at, end - at, edit.inserted);
        std::vector<SDL_Texture*> before;
        for (const Text_Tile& tile : h.cache.documents[1].rendering.tiles) before.push_back(tile.texture);
        lay_out();
        std::vector<uint32_t> updated = drawn_pixels(h, draw());
        size_t kept = 0;
        for (const Text_Tile& tile : h.cache.documents[1].rendering.tiles)
            kept += std::count(before.begin(), before.end(), tile.texture);
        if (flow.changed_shift == 0) {
            EXPECT_GT(kept, before.size() * 3 / 4) << "edit at " << at;
        }
        clear_document_textures(&h.cache);
        EXPECT_EQ(first_difference(updated, drawn_pixels(h, draw()), 560), "same") << "edit at " << at;
        EXPECT_EQ(first_difference(updated, whole_text_pixels(h, font, text, 540), 560), "same") << "edit at " << at;
    }
    clear_document_textures(&h.cache);
    clear_editor_flow(&flow);
}

// A flow makes its pieces without engine data and gives each piece the flow's engine when it is first drawn.
// A flow of one piece (a plain line, one right-to-left run) and one of several runs, drawn through the entry
// map and through a long-text slot, show the pixels they show when every piece had its engine from the start,
// are drawn from the flow's own objects, and keep every caret where it was.
TEST(Document_Text, FlowPiecesTakeTheirEngineWhenFirstDrawnAndDrawAsBefore) {
    const char* const texts[] = {"A short line of text.", "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7 \xd8\xa8\xd8\xa7\xd9\x84\xd8\xb9\xd8\xa7\xd9\x84\xd9\x85",
                                 "The word \xd8\xb3\xd9\x84\xd8\xa7\xd9\x85 means peace, 3.50."};
    for (const char* text : texts) {
        for (int32_t slot : {0, 1}) {
            SCOPED_TRACE(std::string(text) + ", slot " + std::to_string(slot));
            Headless_UI h(400, 120);
            auto carets = [](const Editor_Flow& flow) {
                std::vector<std::array<int, 4>> rects;
                for (int64_t at = 0; at <= static_cast<int64_t>(flow.text.size()); at++) {
                    SDL_Rect rect{};
                    bool found = editor_caret_rect(flow, at, false, &rect);
                    rects.push_back({found ? rect.x : -1, rect.y, rect.w, rect.h});
                }
                return rects;
            };
            auto draw = [&](bool engine_first) {
                Editor_Flow flow{};
                EXPECT_TRUE(update_editor_flow(&flow, h.ui.fonts.normal, text, 380, 1, true, false));
                std::vector<std::array<int, 4>> before = carets(flow);
                EXPECT_EQ(flow.lines.size() == 1, text != texts[2]) << flow.lines.size() << " pieces";
                for (const Flow_Line& line : flow.lines) {
                    if (engine_first) EXPECT_TRUE(give_text_engine(line.text, flow.engine));
                    else EXPECT_EQ(TTF_GetTextEngine(line.text), nullptr) << "made without engine data";
                }
                std::vector<Laid_Out_Line> lines;
                Laid_Out_Lines laid = editor_flow_laid_out_lines(flow, &lines);
                Document_Result result = document_text_texture(&h.ui, h.ui.renderer, text, 0xffffffffu,
                                                               Font_Size::Normal, 380, nullptr, slot, false, 0, 0,
                                                               &laid);
                std::vector<uint32_t> pixels = drawn_pixels(h, result.get());
                if (slot == 1) {
                    EXPECT_TRUE(h.cache.documents[1].uses_external_text) << "drawn from the flow's objects";
                }
                for (const Flow_Line& line : flow.lines) EXPECT_NE(TTF_GetTextEngine(line.text), nullptr) << line.start;
                EXPECT_EQ(carets(flow), before);
                clear_text_draw_entries(&h.cache);
                clear_document_textures(&h.cache);
                clear_editor_flow(&flow);
                return pixels;
            };
            std::vector<uint32_t> lazily = draw(false), eagerly = draw(true);
            EXPECT_NE(std::count(lazily.begin(), lazily.end(), 0xff000000u), static_cast<std::ptrdiff_t>(lazily.size()));
            EXPECT_EQ(first_difference(lazily, eagerly, 400), "same");
        }
    }
}

// A slot's own long text is laid out in pieces too, and an edit lays out again only the pieces it touched.
TEST(Tiles, AnOwnLongTextIsLaidOutInPiecesThatEditsKeep) {
    Headless_UI h(560, 1400);
    std::string text = tall_text();
    auto draw = [&] {
        return document_text_texture(&h.ui, h.ui.renderer, text, 0xffffffffu, Font_Size::Normal, 540, nullptr, 2, true,
                                     0, 0).get();
    };
    std::vector<uint32_t> pieces = drawn_pixels(h, draw());
    const Editor_Flow* flow = h.cache.documents[2].flow.get();
    ASSERT_NE(flow, nullptr);
    EXPECT_GT(flow->lines.size(), 10u);
    EXPECT_EQ(first_difference(pieces, whole_text_pixels(h, h.ui.fonts.normal, text, 540), 560), "same");
    std::vector<TTF_Text*> before;
    for (const Flow_Line& line : flow->lines) before.push_back(line.text);
    text.insert(utf8_floor_boundary(text, 1500), "y");
    std::vector<uint32_t> edited = drawn_pixels(h, draw());
    size_t kept = 0;
    for (const Flow_Line& line : flow->lines) kept += std::count(before.begin(), before.end(), line.text);
    EXPECT_GE(kept, flow->lines.size() - 3);
    EXPECT_EQ(first_difference(edited, whole_text_pixels(h, h.ui.fonts.normal, text, 540), 560), "same");
    clear_document_textures(&h.cache);
}
