/*
 * Draws one string through a headless UI, checking fonts first and ink afterwards.
 */
#include "toolkit_fixture.h"
TEST(Smoke, Opens) {
    Headless_UI h;
    // EXPECT failures don't end the test, so drawing still runs.
    EXPECT_NE(h.ui.fonts.normal, nullptr);
    EXPECT_GT(h.ui.font_fallbacks.size(), 3u);
    int32_t drawn = draw_text(&h.ui, h.ui.renderer, "Hello", 10, 10, ui_colour(&h.ui, 15), Font_Size::Normal, 0);
    EXPECT_GT(drawn, 10);
    EXPECT_TRUE(h.any_ink(10, 10, 60, 30, ui_colour(&h.ui, 0)));
}
