// Drawing and widgets on a software renderer, read back as pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "temp_dir.h"
#include "toolkit_fixture.h"

TEST(Fill_Rect, SnapsToDevicePixelsAtFractionalScale) {
    Headless_UI h(64, 16, false);
    SDL_SetRenderScale(h.ui.renderer, 1.5f, 1.5f);
    h.clear(0xff000000u);
    fill_rect(h.ui.renderer, Rect{3, 0, 1, 4}, 0xffffffffu);
    EXPECT_EQ(h.pixel(4, 1) & 0xffffff, 0u);
    EXPECT_EQ(h.pixel(5, 1) & 0xffffff, 0xffffffu);
    EXPECT_EQ(h.pixel(6, 1) & 0xffffff, 0u);
    // Two touching rects share their edge: no gap and no overlap in device pixels.
    h.clear(0xff000000u);
    fill_rect(h.ui.renderer, Rect{0, 0, 7, 4}, 0xff0000ffu);
    fill_rect(h.ui.renderer, Rect{7, 0, 5, 4}, 0xff00ff00u);
    int red = h.count_pixels(0, 2, 30, 1, 0xff0000ffu), green = h.count_pixels(0, 2, 30, 1, 0xff00ff00u);
    EXPECT_EQ(red + green, 18);
    EXPECT_EQ(red, 11);  // trunc(10.5 + 0.5)
}

// A box with a one-pixel border drawn as edges and inside must give exactly the picture of the box filled and
// its inside filled over it, at every scale, for translucent colours and for boxes too small for an inside.
TEST(Fill_Outlined_Rect, SamePixelsAsTheBoxFilledUnderItsInside) {
    struct Case {
        float scale;
        Rect box, inside;
        uint32_t border, fill;
    };
    const Case cases[] = {
        {1.0f, {3, 2, 20, 9}, {4, 3, 18, 7}, 0xff505050u, 0xff2040c0u},
        {1.5f, {3, 2, 20, 9}, {4, 3, 18, 7}, 0xff505050u, 0xff2040c0u},
        {1.25f, {5, 1, 17, 11}, {6, 2, 15, 9}, 0xff505050u, 0xff2040c0u},
        {1.75f, {1, 1, 13, 7}, {2, 2, 11, 5}, 0x80ffffffu, 0xff2040c0u},  // translucent border
        {2.0f, {2, 2, 12, 6}, {3, 3, 10, 4}, 0xff505050u, 0x802040c0u},   // translucent inside
        {1.5f, {4, 4, 2, 2}, {5, 5, 1, 1}, 0xff505050u, 0xff2040c0u},     // a box of border only
        {1.5f, {4, 4, 1, 1}, {5, 5, 1, 1}, 0xff505050u, 0xff2040c0u},     // an inside past the box
        {1.0f, {4, 4, 8, 6}, {5, 5, 0, 4}, 0xff505050u, 0xff2040c0u},     // an empty inside
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "scale " << c.scale << " box " << c.box.x << "," << c.box.y << " "
                                        << c.box.width << "x" << c.box.height);
        Headless_UI two(48, 32, false), one(48, 32, false);
        for (Headless_UI* h : {&two, &one}) {
            SDL_SetRenderScale(h->ui.renderer, c.scale, c.scale);
            h->clear(0xff102030u);
        }
        fill_rect(two.ui.renderer, c.box, c.border);
        fill_rect(two.ui.renderer, c.inside, c.fill);
        fill_outlined_rect(one.ui.renderer, c.box, c.inside, c.border, c.fill);
        int differing = 0, border_pixels = 0;
        for (int y = 0; y < 32; y++) {
            for (int x = 0; x < 48; x++) {
                if (one.pixel(x, y) != two.pixel(x, y)) differing++;
                if (two.pixel(x, y) != 0xff102030u) border_pixels++;
            }
        }
        EXPECT_EQ(differing, 0);
        EXPECT_GT(border_pixels, 0);
    }
}

TEST(Hover, ClipAndOpenDropdownBlockHover) {
    Headless_UI h(200, 200, false);
    Rect rect{10, 10, 100, 100};
    h.mouse(50, 50);
    EXPECT_TRUE(widget_hovered(&h.ui, rect, true));
    EXPECT_TRUE(h.ui.pointer_cursor_requested);
    Saved_Clip none = save_clip_rect(h.ui.renderer);
    EXPECT_FALSE(none.enabled);
    set_clip_rect_intersected(h.ui.renderer, Rect{60, 0, 100, 200}, none);
    EXPECT_FALSE(widget_hovered(&h.ui, rect, false));
    // A nested clip is the intersection of both.
    Saved_Clip outer = save_clip_rect(h.ui.renderer);
    EXPECT_EQ(outer.rect, (Rect{60, 0, 100, 200}));
    set_clip_rect_intersected(h.ui.renderer, Rect{0, 50, 100, 20}, outer);
    EXPECT_EQ(save_clip_rect(h.ui.renderer).rect, (Rect{60, 50, 40, 20}));
    restore_clip_rect(h.ui.renderer, none);
    EXPECT_FALSE(save_clip_rect(h.ui.renderer).enabled);
    h.ui.dropdown.kind = Dropdown_Kind::Vocabulary_Sort;
    EXPECT_FALSE(widget_hovered(&h.ui, rect, false));
    h.ui.dropdown.kind = Dropdown_Kind::None;
    h.ui.modal.inline_edit_open = true;
    EXPECT_FALSE(widget_hovered(&h.ui, rect, false));
}

// The one gate: inside the rectangle, inside the clip, and not under the views' popup unless drawing inside it.
TEST(Pointer_Gate, PopupAndClipDecideForEveryWidget) {
    Headless_UI h(300, 200);
    Rect under{10, 10, 120, 36};   // a button of the page
    Rect inside{160, 20, 80, 30};  // a button of the popup
    h.ui.modal.popup = Rect{100, 0, 200, 100};
    struct Case { int32_t x, y; bool drawing_popup; Rect rect; bool reaches; const char* name; } cases[] = {
        {50, 20, false, under, true, "the page outside the popup"},
        {120, 20, false, under, false, "the page under the popup"},
        {170, 30, false, inside, false, "the popup's button while the page draws"},
        {170, 30, true, inside, true, "the popup's button while the popup draws"},
        {250, 150, false, inside, false, "outside the rectangle"},
    };
    for (const Case& c : cases) {
        h.mouse(c.x, c.y, true);
        h.ui.modal.drawing_popup = c.drawing_popup;
        EXPECT_EQ(pointer_reaches(&h.ui, c.rect), c.reaches) << c.name;
        Button_Spec spec{};
        spec.label = "Go";
        spec.enabled = true;
        EXPECT_EQ(button(&h.ui, c.rect, spec), c.reaches) << c.name;  // a press reaches only what the gate lets
        h.end_frame();
    }
    h.ui.modal = Modal_Layers{};
    // A clip hides the part of a button it cuts: no press, no tooltip there.
    Saved_Clip none = save_clip_rect(h.ui.renderer);
    set_clip_rect_intersected(h.ui.renderer, Rect{0, 0, 60, 200}, none);
    h.mouse(100, 20, true);
    EXPECT_FALSE(clipped_button(&h.ui, under, "Go", UI_Icon::None, false, false, true, "Tip", 0));
    EXPECT_EQ(h.ui.tooltip.text, "");
    EXPECT_EQ(h.ui.mouse_x, 100);  // the pointer stays where it is
    EXPECT_TRUE(h.ui.left_pressed);
    h.mouse(30, 20, true);
    EXPECT_TRUE(clipped_button(&h.ui, under, "Go", UI_Icon::None, false, false, true, "Tip", 0));
    EXPECT_EQ(h.ui.tooltip.text, "Tip");
    restore_clip_rect(h.ui.renderer, none);
    h.end_frame();
}

TEST(Button, ClicksOnThePressWithStyleColours) {
    Headless_UI h(300, 100);
    Button_Spec spec{};
    spec.label = "Save";
    spec.enabled = true;
    Rect rect{10, 10, 120, 36};
    h.mouse(200, 90);
    EXPECT_FALSE(button(&h.ui, rect, spec));
    EXPECT_EQ(h.pixel(12, 40), opaque(ui_colour(&h.ui, 2)));  // fill, away from the label
    EXPECT_EQ(h.pixel(10, 10), opaque(ui_colour(&h.ui, 6)));  // border
    h.mouse(20, 20, true);
    EXPECT_TRUE(button(&h.ui, rect, spec));                     // on the press, before any release
    EXPECT_TRUE(h.ui.left_pressed);                             // left set for overlapping widgets
    EXPECT_EQ(h.pixel(12, 40), opaque(ui_colour(&h.ui, 22)));  // pressed
    spec.enabled = false;
    spec.style = 3;                                             // no border when enabled; disabled keeps one
    EXPECT_FALSE(button(&h.ui, rect, spec));
    EXPECT_EQ(h.pixel(10, 10), opaque(ui_colour(&h.ui, 9)));
    EXPECT_EQ(h.pixel(12, 40), opaque(ui_colour(&h.ui, 8)));
    spec.enabled = true;
    spec.passive = true;
    EXPECT_FALSE(button(&h.ui, rect, spec));
    spec.passive = false;
    h.mouse(200, 90);
    button(&h.ui, rect, spec);
    EXPECT_EQ(h.pixel(10, 10), opaque(ui_colour(&h.ui, 1)));  // style 3 enabled: fill only
}

TEST(Button, BorderedFillIsInsetOneDevicePixelAtScale) {
    Headless_UI h(300, 100, true, 150);
    Button_Spec spec{};
    spec.enabled = true;
    h.mouse(-1, -1);
    button(&h.ui, Rect{10, 10, 40, 20}, spec);
    // Device rect 15..75 x 15..45; the inset is round(1.5) = 2 device pixels: border 15-16 and 73-74.
    EXPECT_EQ(h.pixel(15, 30), opaque(ui_colour(&h.ui, 6)));
    EXPECT_EQ(h.pixel(16, 30), opaque(ui_colour(&h.ui, 6)));
    EXPECT_EQ(h.pixel(17, 30), opaque(ui_colour(&h.ui, 2)));
    EXPECT_EQ(h.pixel(72, 30), opaque(ui_colour(&h.ui, 2)));
    EXPECT_EQ(h.pixel(73, 30), opaque(ui_colour(&h.ui, 6)));
    EXPECT_EQ(h.pixel(74, 30), opaque(ui_colour(&h.ui, 6)));
    EXPECT_EQ(h.pixel(75, 30), opaque(ui_colour(&h.ui, 0)));
}

TEST(Clipped_Button, IgnoresTheMouseOutsideItsPane) {
    Headless_UI h(300, 200);
    Rect pane{0, 0, 300, 50};
    Saved_Clip saved = save_clip_rect(h.ui.renderer);
    set_clip_rect_intersected(h.ui.renderer, pane, saved);
    Rect rect{10, 30, 100, 40};  // half scrolled out of the pane
    h.mouse(20, 60, true);
    EXPECT_FALSE(clipped_button(&h.ui, rect, "Copy", UI_Icon::Copy, false, false, true, "Copy the text.", 0));
    EXPECT_TRUE(h.ui.tooltip.text.empty());
    EXPECT_EQ(h.ui.mouse_x, 20);  // restored after the call
    EXPECT_TRUE(h.ui.left_pressed);
    h.mouse(20, 40, true);
    EXPECT_TRUE(clipped_button(&h.ui, rect, "Copy", UI_Icon::Copy, false, false, true, "Copy the text.", 0));
    EXPECT_EQ(h.ui.tooltip.text, "Copy the text.");
    restore_clip_rect(h.ui.renderer, saved);
    // An icon-only button without a tooltip shows its label as the tooltip.
    ui_begin_frame(&h.ui);
    h.mouse(20, 40);
    clipped_button(&h.ui, rect, "Copy", UI_Icon::Copy, true, false, true, "", 0);
    EXPECT_EQ(h.ui.tooltip.text, "Copy");
    EXPECT_EQ(h.ui.tooltip.anchor, rect);
}

TEST(Link_Button, EmptyDrawsNothingAndUnderlineAlwaysShows) {
    Headless_UI h(300, 100);
    h.mouse(5, 5, true);
    EXPECT_FALSE(link_button(&h.ui, Rect{0, 0, 200, 40}, "", "tip"));
    EXPECT_FALSE(h.any_ink(0, 0, 300, 100, ui_colour(&h.ui, 0)));
    h.mouse(250, 90);
    EXPECT_FALSE(link_button(&h.ui, Rect{10, 10, 200, 40}, "Web site", ""));
    Text_Size size = measure_font_text(&h.ui, h.ui.fonts.normal, "Web site", 0);
    EXPECT_EQ(h.pixel(12, 10 + size.height + 4), opaque(ui_colour(&h.ui, 19)));
    h.mouse(15, 20, true);
    EXPECT_TRUE(link_button(&h.ui, Rect{10, 10, 200, 40}, "Web site", ""));
    EXPECT_FALSE(h.ui.left_pressed);  // a link consumes the press
}

// The underline and the hot rectangle take the width of the text as drawn: at 150 % the scaled font is wider than
// one and a half times the unscaled one, and an underline measured in the unscaled font stopped short of the text.
TEST(Link_Button, TheUnderlineReachesTheEndOfTheTextAtEveryScale) {
    for (int32_t percent : {100, 150}) {
        Headless_UI h(600 * percent / 100, 80 * percent / 100, true, percent);
        h.mouse(590, 70);
        link_button(&h.ui, Rect{10, 10, 400, 40}, "support@quenlith.example", "");
        uint32_t link = ui_colour(&h.ui, 19), background = ui_colour(&h.ui, 0);
        int x0 = 10 * percent / 100;
        // The underline: the row with the longest run of the link colour from the link's left edge.
        int underline_row = -1, underline_end = 0;
        for (int y = 0; y < h.surface->h; y++) {
            int x = x0;
            while (x < h.surface->w && (h.pixel(x, y) & 0xffffff) == (link & 0xffffff)) x++;
            if (x > underline_end) underline_end = x, underline_row = y;
        }
        ASSERT_GT(underline_row, 0) << percent << " %: no underline";
        // The text: the rightmost inked column above the underline.
        int text_end = 0;
        for (int y = 0; y < underline_row; y++)
            for (int x = x0; x < h.surface->w; x++)
                if ((h.pixel(x, y) & 0xffffff) != (background & 0xffffff)) text_end = std::max(text_end, x + 1);
        EXPECT_GE(underline_end, text_end - 1) << percent << " %: the underline stops short of the text";
        EXPECT_LE(underline_end, text_end + 3 * percent / 100) << percent << " %: the underline runs past the text";
    }
}

TEST(Toggle, FlipsOncePerPress) {
    Headless_UI h(300, 100);
    bool value = false;
    Rect rect{10, 10, 200, 32};
    h.mouse(15, 20, true);
    EXPECT_TRUE(toggle_button(&h.ui, rect, "Hide original", &value, true));
    EXPECT_TRUE(value);
    h.mouse(15, 20, false, true);  // held over the next frames
    EXPECT_FALSE(toggle_button(&h.ui, rect, "Hide original", &value, true));
    EXPECT_FALSE(toggle_button(&h.ui, rect, "Hide original", &value, true));
    EXPECT_TRUE(value);
    EXPECT_EQ(h.pixel(10 + 1, 16 + 1), opaque(ui_colour(&h.ui, 21)));  // checked and hovered box
    EXPECT_EQ(h.pixel(10 + 5, 16 + 11), opaque(ui_colour(&h.ui, 15))); // check mark
    EXPECT_FALSE(toggle_button(&h.ui, rect, "x", nullptr, true));
    h.mouse(15, 20, true);
    EXPECT_FALSE(toggle_button(&h.ui, rect, "x", &value, false));
    EXPECT_TRUE(value);
}

TEST(Checkbox, ReportsThePressAndLeavesTheStateToTheCaller) {
    Headless_UI h(300, 100);
    Rect rect{10, 10, 200, 30};
    h.mouse(12, 20, true);
    EXPECT_TRUE(checkbox(&h.ui, rect, "Above", false, true));
    h.mouse(250, 90);
    h.clear(ui_colour(&h.ui, 0));
    checkbox(&h.ui, rect, "Above", true, true);
    EXPECT_EQ(h.pixel(10 + 8, 17 + 8), opaque(ui_colour(&h.ui, 20)));  // the dot
    EXPECT_FALSE(checkbox(&h.ui, rect, "Above", true, false));
}

TEST(Icons, BuiltInImagesLoadAndAreTinted) {
    Headless_UI h(100, 100, false);
    for (int i = 1; i < ui_icon_count; i++) {
        EXPECT_NE(h.ui.icons[static_cast<size_t>(i)], nullptr) << ui_icon_file_name(static_cast<UI_Icon>(i));
        EXPECT_EQ(ui_icon_builtin_bmp(static_cast<UI_Icon>(i)).size(), 1782u);
    }
    EXPECT_EQ(h.ui.icons[0], nullptr);
    EXPECT_EQ(ui_icon_builtin_bmp(UI_Icon::Source).data(), ui_icon_builtin_bmp(UI_Icon::Reader).data());
    EXPECT_EQ(ui_icon_builtin_bmp(UI_Icon::Translation).data(), ui_icon_builtin_bmp(UI_Icon::Vocabulary).data());
    EXPECT_STREQ(ui_icon_file_name(UI_Icon::OCR_Translate), "ocr_translate.bmp");
    uint32_t tint = ui_colour(&h.ui, 19);
    draw_ui_icon(&h.ui, UI_Icon::Stop, Rect{0, 0, 24, 24}, tint);
    EXPECT_EQ(h.pixel(12, 12), opaque(tint));                      // the filled square
    EXPECT_EQ(h.pixel(1, 1), opaque(ui_colour(&h.ui, 0)));         // magenta is transparent
    draw_ui_icon(&h.ui, UI_Icon::None, Rect{30, 30, 24, 24}, tint);  // draws nothing
    EXPECT_FALSE(h.any_ink(30, 30, 24, 24, ui_colour(&h.ui, 0)));
}

TEST(Icons, AFileBesideTheProgramReplacesOnlyItsIcon) {
    Temp_Dir dir;
    // A solid white 24 x 24 "stop.bmp": the built-in image with every pixel set.
    std::span<const unsigned char> builtin = ui_icon_builtin_bmp(UI_Icon::Stop);
    std::string bytes(reinterpret_cast<const char*>(builtin.data()), builtin.size());
    for (size_t i = 54; i < bytes.size(); i++) bytes[i] = static_cast<char>(0xff);
    std::ofstream(dir.path() + "/stop.bmp", std::ios::binary) << bytes;
    std::ofstream(dir.path() + "/clear.bmp", std::ios::binary) << "not a bitmap";
    Headless_UI h(100, 100, false);
    load_ui_icons(&h.ui, dir.path());
    uint32_t tint = ui_colour(&h.ui, 15);
    draw_ui_icon(&h.ui, UI_Icon::Stop, Rect{0, 0, 24, 24}, tint);
    EXPECT_EQ(h.pixel(1, 1), opaque(tint));  // the override has no transparent corner
    draw_ui_icon(&h.ui, UI_Icon::Clear, Rect{30, 0, 24, 24}, tint);  // unreadable file: built-in image
    EXPECT_TRUE(h.any_ink(30, 0, 24, 24, ui_colour(&h.ui, 0)));
    EXPECT_EQ(h.pixel(30, 0), opaque(ui_colour(&h.ui, 0)));
}

TEST(Caret, MinimumHeightAndDevicePixels) {
    Headless_UI h(100, 100, false);
    draw_caret(&h.ui, 10, 5, Float_Rect{2, 3, 1, 14}, 1, 20);
    EXPECT_EQ(h.count_pixels(12, 0, 1, 100, ui_colour(&h.ui, 15)), 20);
    EXPECT_EQ(h.count_pixels(11, 0, 1, 100, ui_colour(&h.ui, 15)), 0);
}

// The area a caret's blink asks to redraw holds every pixel draw_caret paints, at every scale.
TEST(Caret, ItsAreaHoldsEveryPixelItPaints) {
    for (float scale : {1.0f, 1.25f, 1.5f, 1.75f}) {
        Headless_UI h(120, 80, false);
        SDL_SetRenderScale(h.ui.renderer, scale, scale);
        h.clear(0xff000000u);
        Float_Rect caret{7.4f, 3.2f, 1, 13.7f};
        draw_caret(&h.ui, 10.3f, 5.6f, caret, scale, 16);
        Rect area = caret_area(&h.ui, 10.3f, 5.6f, caret, scale, 16);
        int painted = 0, outside = 0;
        for (int y = 0; y < 80; y++) {
            for (int x = 0; x < 120; x++) {
                if ((h.pixel(x, y) & 0xffffff) == 0) continue;
                painted++;
                // Wholly inside the area's device pixels (those SDL's clip of the area surely holds).
                bool inside = x >= std::ceil(area.x * scale) && x + 1 <= std::floor((area.x + area.width) * scale) &&
                              y >= std::ceil(area.y * scale) && y + 1 <= std::floor((area.y + area.height) * scale);
                if (!inside) outside++;
            }
        }
        EXPECT_GT(painted, 0) << scale;
        EXPECT_EQ(outside, 0) << scale;
        EXPECT_LE(area.width, 5) << scale;
    }
}

// While a frame redraws part of the window, drawing lands only there, but the drawing code reads back the clips
// it set itself, so that its hover tests and culling are those of a whole frame.
TEST(Render_Damage, DrawingLandsOnlyInTheRedrawnPartAndClipsReadAsSet) {
    for (float scale : {1.0f, 1.5f}) {
        Headless_UI h(200, 120, false);
        SDL_SetRenderScale(h.ui.renderer, scale, scale);
        h.clear(0xff000000u);
        Rect part{20, 10, 30, 20};
        begin_render_damage(h.ui.renderer, part);
        EXPECT_FALSE(save_clip_rect(h.ui.renderer).enabled) << scale;
        clear_render(h.ui.renderer, 0xff0000ffu);  // red, only over the part
        Saved_Clip none = save_clip_rect(h.ui.renderer);
        set_clip_rect_intersected(h.ui.renderer, Rect{40, 0, 100, 100}, none);
        Saved_Clip set = save_clip_rect(h.ui.renderer);
        EXPECT_TRUE(set.enabled) << scale;
        EXPECT_EQ(set.rect, (Rect{40, 0, 100, 100})) << scale;
        h.mouse(100, 50);
        EXPECT_TRUE(pointer_reaches(&h.ui, Rect{90, 40, 20, 20})) << "outside the part, inside the clip set, " << scale;
        fill_rect(h.ui.renderer, Rect{0, 0, 200, 120}, 0xff00ff00u);  // green, within the clip set and the part
        restore_clip_rect(h.ui.renderer, none);
        EXPECT_FALSE(save_clip_rect(h.ui.renderer).enabled) << scale;
        end_render_damage(h.ui.renderer);
        auto device = [&](int32_t v) { return int(std::lround(float(v) * scale)); };
        int inside_red = 0, inside_green = 0, outside_changed = 0;
        for (int y = 0; y < device(120); y++) {
            for (int x = 0; x < device(200); x++) {
                uint32_t p = h.pixel(x, y) & 0xffffff;
                bool in_part = x >= device(part.x) && x < device(part.x + part.width) && y >= device(part.y) &&
                               y < device(part.y + part.height);
                if (!in_part) outside_changed += p != 0;
                else if (p == 0x0000ff) inside_red++;
                else if (p == 0x00ff00) inside_green++;
            }
        }
        EXPECT_EQ(outside_changed, 0) << scale;
        EXPECT_EQ(inside_green, device(10) * device(20)) << scale;  // x 40..50 of the part
        EXPECT_EQ(inside_red, device(20) * device(20)) << scale;    // x 20..40
        // After the frame, clips reach SDL as they are again.
        fill_rect(h.ui.renderer, Rect{0, 0, 10, 10}, 0xffffffffu);
        EXPECT_EQ(h.pixel(1, 1) & 0xffffff, 0xffffffu) << scale;
    }
}

TEST(Framed_Box, SelectedRowGetsAnAccentBar) {
    Headless_UI h(200, 100, false);
    draw_framed_box(&h.ui, Rect{0, 0, 200, 40}, true, false);
    EXPECT_EQ(h.pixel(1, 10), opaque(ui_colour(&h.ui, 20)));
    EXPECT_EQ(h.pixel(50, 10), opaque(ui_colour(&h.ui, 3)));
    EXPECT_EQ(h.pixel(50, 39), opaque(ui_colour(&h.ui, 5)));
    draw_framed_box(&h.ui, Rect{0, 50, 200, 40}, false, false);
    EXPECT_EQ(h.pixel(1, 60), opaque(ui_colour(&h.ui, 4)));
}

TEST(Tab_Box, PressSelectsEnabledTabsOnly) {
    Headless_UI h(500, 300);
    Tab_Box_Geometry geometry{};
    const std::string_view labels[] = {"Azure", "OpenAI", "ElevenLabs"};
    geometry.tabs = tab_box_layout(&h.ui, 10, 10, 480, 43, labels);
    geometry.box = Rect{10, 52, 480, 200};
    const Tab_Spec tabs[] = {{"Azure", true}, {"OpenAI", false}, {"ElevenLabs", true}};
    Rect second = geometry.tabs[1];
    h.mouse(second.x + 5, second.y + 20, true);
    EXPECT_EQ(draw_tab_box(&h.ui, geometry, tabs, 0), 0);  // disabled: swallowed, unchanged
    EXPECT_FALSE(h.ui.left_pressed);
    Rect third = geometry.tabs[2];
    h.mouse(third.x + 5, third.y + 20, true);
    h.ui.dropdown.kind = Dropdown_Kind::Vocabulary_Sort;
    EXPECT_EQ(draw_tab_box(&h.ui, geometry, tabs, 0), 0);  // ignored while a drop-down is open
    EXPECT_TRUE(h.ui.left_pressed);
    h.ui.dropdown.kind = Dropdown_Kind::None;
    EXPECT_EQ(draw_tab_box(&h.ui, geometry, tabs, 0), 2);
    // The selected tab opens into the box: its accent bar on top and no box border below it.
    h.mouse(-1, -1);
    h.clear(ui_colour(&h.ui, 0));
    draw_tab_box(&h.ui, geometry, tabs, 2);
    EXPECT_EQ(h.pixel(third.x + 10, third.y + 1), opaque(ui_colour(&h.ui, 20)));
    EXPECT_EQ(h.pixel(third.x + 10, 52), opaque(ui_colour(&h.ui, 2)));
    EXPECT_EQ(h.pixel(geometry.tabs[0].x + 10, 52), opaque(ui_colour(&h.ui, 5)));
}

TEST(Percent_Stepper, LimitsDisableButtonsAndExplainThemselves) {
    Headless_UI h(400, 100);
    Percent_Stepper_Layout layout{Rect{0, 0, 150, 36}, Rect{0, 0, 36, 36}, Rect{40, 0, 60, 36}, Rect{104, 0, 36, 36}};
    h.mouse(10, 10);
    percent_stepper(&h.ui, layout, 60, "interface scale");
    EXPECT_EQ(h.ui.tooltip.text, "Minimum interface scale: 60%");
    EXPECT_EQ(h.pixel(0, 0), opaque(ui_colour(&h.ui, 9)));  // disabled border
    EXPECT_EQ(h.pixel(1, 1), opaque(ui_colour(&h.ui, 8)));
    h.mouse(110, 10);
    percent_stepper(&h.ui, layout, 150, "interface scale");
    EXPECT_EQ(h.ui.tooltip.text, "Maximum interface scale: 150%");
    percent_stepper(&h.ui, layout, 100, "source text size");
    EXPECT_EQ(h.ui.tooltip.text, "Increase source text size by 10%");
    h.mouse(50, 10);
    percent_stepper(&h.ui, layout, 100, "source text size");
    EXPECT_EQ(h.ui.tooltip.text, "Double-click the percentage to reset source text size to 100%.");
}

TEST(Source_Pane_Header, CollapsedColumnShowsOnlyToggleAndIcon) {
    Headless_UI h(400, 300);
    Source_Pane_Layout layout{};
    layout.rect = Rect{0, 0, 48, 300};
    layout.toggle = Rect{6, 8, 36, 36};
    layout.collapsed = true;
    layout.side_by_side = true;
    h.mouse(20, 60);
    source_pane_header(&h.ui, layout, "Source text");
    EXPECT_EQ(h.ui.tooltip.text, "Source text");
    h.mouse(20, 20);
    source_pane_header(&h.ui, layout, "Source text");
    EXPECT_EQ(h.ui.tooltip.text, "Expand source text");
}

TEST(Splitter, DrawsHotWhileHovered) {
    Headless_UI h(400, 100, false);
    Drag_Handle handle{};
    handle.rect = Rect{0, 10, 400, 12};
    handle.axis = 1;
    h.mouse(-1, -1);
    draw_splitter(&h.ui, &handle);
    EXPECT_EQ(h.pixel(20, 15), opaque(ui_colour(&h.ui, 5)));
    EXPECT_EQ(h.pixel(200, 14), opaque(ui_colour(&h.ui, 16)));
    h.mouse(100, 15);
    draw_splitter(&h.ui, &handle);
    EXPECT_EQ(h.pixel(20, 15), opaque(ui_colour(&h.ui, 20)));
}

// Rows of a device rect that hold any pixel other than the background: first and last (-1, -1 when none).
static std::pair<int, int> ink_rows(const Headless_UI& h, int x, int y, int w, int rows, uint32_t background) {
    int first = -1, last = -1;
    for (int j = y; j < y + rows; j++) {
        if (h.any_ink(x, j, w, 1, background)) {
            if (first < 0) first = j;
            last = j;
        }
    }
    return {first, last};
}

TEST(Headers, LargeLabelCentresItsInkAndPanelTitlesChooseTheirFontByWidth) {
    Headless_UI h(400, 200);
    // "ga": centred between the bottom of the g's descender and the top of the a.
    h.clear(0xff000000u);
    draw_large_label(&h.ui, "ga", Rect{10, 20, 200, 100});
    auto [top, bottom] = ink_rows(h, 0, 0, 400, 200, 0xff000000u);
    ASSERT_GE(top, 20);
    EXPECT_NEAR((top + bottom + 1) / 2.0, 70.0, 1.5);

    // The title of a panel header narrower than 310 pixels is written in the small font.
    auto title_height = [&](int32_t width) {
        h.clear(0xff000000u);
        draw_panel_header(&h.ui, Rect{0, 0, width, 80}, UI_Icon::None, "Heading", "");
        auto [first, last] = ink_rows(h, 50, 5, 200, 40, ui_colour(&h.ui, 2));
        return last - first;
    };
    int32_t small = title_height(309), normal = title_height(310);
    EXPECT_GT(small, 5);
    EXPECT_GT(normal, small + 2);
}

TEST(Text_Backdrop, CaptionsOverTheScreenGetADarkBoxAroundThem) {
    Headless_UI h(300, 100);
    h.clear(0xffffffffu);
    int32_t drawn = draw_text(&h.ui, h.ui.renderer, "Caption", 50, 40, 0xffffffffu, Font_Size::Small, 0, true);
    ASSERT_GT(drawn, 0);
    // RGBA (15, 19, 27, 218) over white, 5 pixels left of and 4 above the text.
    uint32_t p = h.pixel(46, 37);
    auto near = [](uint32_t value, int want) { return std::abs(static_cast<int>(value) - want) <= 2; };
    EXPECT_TRUE(near(p & 0xff, 15 * 218 / 255 + 37) && near((p >> 8) & 0xff, 19 * 218 / 255 + 37) &&
                near((p >> 16) & 0xff, 27 * 218 / 255 + 37)) << std::hex << p;
    EXPECT_EQ(h.pixel(44, 37) & 0xffffff, 0xffffffu);  // nothing beyond the box
    EXPECT_EQ(h.pixel(46, 35) & 0xffffff, 0xffffffu);
}
