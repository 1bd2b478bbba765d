// The word-boundary marks drawn from the text segmenters.
#include <gtest/gtest.h>

#include "toolkit_fixture.h"

// The loop works the inset arithmetic through on three widths; the draw calls after it check that
// both colours appear for Chinese and that English leaves the surface untouched.
TEST(Word_Marks, UnderlinesAlternateAndInsetByBoxWidth) {
    Headless_UI h(600, 200);
    // Boxes: 10 wide -> 6-pixel underline 2 in; 3 wide -> 1 pixel in the middle; 1 wide -> 1 pixel.
    struct Case { int32_t width, want_x, want_width; } cases[] = {{10, 2, 6}, {3, 1, 1}, {1, 0, 1}};
    for (auto c : cases) {
        Rect box = scaled_text_rect(SDL_Rect{0, 0, c.width, 10}, 100, 50, 1);
        EXPECT_EQ(box, (Rect{100, 50, c.width, 10}));
        // Width 10 gives 9 / 2 = 4, clamped to 2, leaving 6 pixels; width 3 gives 1, leaving 1;
        // width 1 gives 0, leaving 1.
        int32_t inset = std::clamp((c.width - 1) / 2, 0, 2);
        EXPECT_EQ(inset, c.want_x);
        EXPECT_EQ(std::max(c.width - 2 * inset, 1), c.want_width);
    }
    // Chinese text: the segmenter cuts words; neighbouring words alternate colours 20 and 16.
    std::string text = "\xe6\x88\x91\xe4\xbb\xac\xe5\x96\x9c\xe6\xac\xa2\xe5\xad\xa6\xe4\xb9\xa0\xe4\xb8\xad\xe6\x96\x87";  // 我们喜欢学习中文
    draw_word_boundaries(&h.ui, text, nullptr, nullptr, nullptr, 20, 20, 500, "zh", nullptr, 255);
    int blue = 0, grey = 0;
    // Only a minimum per colour is asked for, so the test does not depend on where exactly the
    // segmenter cuts.
    for (int y = 20; y < 80; y++) {
        blue += h.count_pixels(0, y, 600, 1, ui_colour(&h.ui, 20));
        grey += h.count_pixels(0, y, 600, 1, ui_colour(&h.ui, 16));
    }
    EXPECT_GT(blue, 10);
    EXPECT_GT(grey, 10);
    // Languages without a segmenter get no marks.
    h.clear(ui_colour(&h.ui, 0));
    draw_word_boundaries(&h.ui, "plain english words", nullptr, nullptr, nullptr, 20, 20, 500, "en", nullptr, 255);
    // The scan covers the whole surface, so it needs the clear before the English call; the
    // Chinese marks would count as ink otherwise.
    EXPECT_FALSE(h.any_ink(0, 0, 600, 200, ui_colour(&h.ui, 0)));
    free_word_boundary_cache(h.ui.word_boundaries);
}

// Rebuilds each word's box from SDL_ttf's own layout and checks the drawn pixels against it.
TEST(Word_Marks, EachWordGetsOneInsetUnderlineOnItsBoxesLastRow) {
    Headless_UI h(600, 200);
    std::string text = "word i longerword";
    TTF_Text* object = TTF_CreateText(nullptr, h.ui.fonts.normal, text.data(), text.size());
    ASSERT_NE(object, nullptr);
    // Half-open byte ranges: the spaces at 4 and 6 belong to no span, and 17 is the text's length.
    const Span spans[] = {{0, 4}, {5, 6}, {7, 17}};
    h.clear(0xff000000u);
    word_boundary_rects(&h.ui, object, 20, 20, 0, static_cast<int64_t>(text.size()), spans, nullptr, 255, 1, 0);
    for (size_t i = 0; i < 3; i++) {
        // The word's box as the text engine lays it out, in window pixels.
        int count = 0;
        // Takes a start and a length, not an end. The array is one allocation, so a single
        // SDL_free releases it.
        TTF_SubString** subs = TTF_GetTextSubStringsForRange(object, static_cast<int>(spans[i].start),
                                                             static_cast<int>(spans[i].end - spans[i].start), &count);
        ASSERT_NE(subs, nullptr);
        Rect box{};
        for (int k = 0; k < count; k++) {
            Rect r = scaled_text_rect(subs[k]->rect, 20, 20, 1);
            // The first piece seeds the union; starting from the empty Rect would pull the left
            // edge to 0.
            if (k == 0) box = r;
            // The right edge is taken before x moves. A box at 20 of width 10 joined with a piece
            // at 15 of width 5 keeps right edge 30 and becomes 15 wide.
            int32_t right = std::max(box.x + box.width, r.x + r.width);
            box.x = std::min(box.x, r.x);
            box.width = right - box.x;
            box.height = std::max(box.height, r.y + r.height - box.y);
        }
        SDL_free(subs);
        int32_t inset = std::clamp((box.width - 1) / 2, 0, 2);
        int32_t width = std::max(box.width - 2 * inset, 1);
        int32_t row = box.y + box.height - 1;
        uint32_t colour = opaque(ui_colour(&h.ui, i % 2 == 0 ? 20 : 16));  // neighbours alternate
        EXPECT_EQ(h.count_pixels(box.x + inset, row, width, 1, colour), width) << "word " << i;
        // For a box 1 or 2 pixels wide the inset is 0, so this strip and the one on the right are
        // empty and count 0.
        EXPECT_EQ(h.count_pixels(box.x, row, inset, 1, colour), 0) << "word " << i;
        EXPECT_EQ(h.count_pixels(box.x + inset + width, row, inset, 1, colour), 0) << "word " << i;
        EXPECT_EQ(h.count_pixels(box.x, row - 1, box.width, 1, colour), 0) << "word " << i;  // one pixel high
    }
    TTF_DestroyText(object);
}
