// The text area drawn headless: focus and caret placement, word selection, vertical keys, resizing,
// scrolling, and drawing long text through its document slot.
#include <gtest/gtest.h>

#include "toolkit_fixture.h"

struct Area_Fixture {
    Headless_UI h{600, 500};
    std::string value;
    Input_Field field = Input_Field::Manual_Text;
    Rect rect{10, 10, 400, 0};
    Text_Area_Args args{};

    explicit Area_Fixture(std::string initial) : value(std::move(initial)) {
        args.field = field;
        args.value = &value;
        args.slot = slot();
        args.placeholder = "Type or paste text here";
        args.default_height = 200;
        args.minimum_height = 80;
        args.maximum_height = 400;
        args.resizable = true;
    }
    Text_Input_State* slot() { return &h.ui.inputs[static_cast<size_t>(field)]; }
    int32_t draw() {
        int32_t height = text_area(&h.ui, rect, args).height;
        h.end_frame();
        return height;
    }
    void press(int32_t x, int32_t y, uint8_t clicks = 1) {
        h.mouse(x, y, true);
        h.ui.click_count = clicks;
        draw();
        h.mouse(x, y, false, false);
        h.ui.left_released = true;
        draw();
        h.ui.left_released = false;
    }
};

TEST(Text_Area, DefaultHeightAndPlaceholder) {
    Area_Fixture f("");
    EXPECT_EQ(f.draw(), 200);
    EXPECT_TRUE(f.h.any_ink(22, 20, 200, 20, ui_colour(&f.h.ui, 4)));
    f.args.value = nullptr;
    EXPECT_EQ(f.draw(), 0);
}

TEST(Text_Area, ClickPlacesTheCaretAndDoubleClickSelectsAWord) {
    Area_Fixture f("first line\nsecond words here");
    f.draw();
    f.press(15, 20);  // left of the first line
    EXPECT_EQ(f.h.ui.active_field, Input_Field::Manual_Text);
    EXPECT_EQ(f.slot()->caret, 0);
    f.press(390, 20);  // right of the first line: its end, before the line feed
    EXPECT_EQ(f.slot()->caret, 10);
    f.press(380, 190);  // below the text: the end
    EXPECT_EQ(f.slot()->caret, static_cast<int64_t>(f.value.size()));
    Text_Size first = measure_font_text(&f.h.ui, content_font(&f.h.ui, Text_Zoom_Kind::Source, false), "first line", 0);
    Text_Size second = measure_font_text(&f.h.ui, content_font(&f.h.ui, Text_Zoom_Kind::Source, false), "second wo", 0);
    f.press(22 + second.width, 20 + first.height, 2);
    EXPECT_EQ(f.slot()->anchor, 18);
    EXPECT_EQ(f.slot()->caret, 23);
}

TEST(Text_Area, UpAndDownMoveBetweenLines) {
    Area_Fixture f("abc\ndef\nghi");
    f.draw();
    f.press(15, 20);
    move_active_input_caret(&f.h.ui, SDLK_RIGHT, false, false);
    EXPECT_EQ(f.slot()->caret, 1);
    EXPECT_TRUE(active_input_key(&f.h.ui, SDLK_DOWN, SDL_KMOD_NONE, false));
    EXPECT_EQ(f.slot()->caret, 5);
    EXPECT_TRUE(active_input_key(&f.h.ui, SDLK_DOWN, SDL_KMOD_NONE, false));
    EXPECT_EQ(f.slot()->caret, 9);
    EXPECT_TRUE(active_input_key(&f.h.ui, SDLK_DOWN, SDL_KMOD_NONE, false));
    EXPECT_EQ(f.slot()->caret, 11);  // below the last line: the end
    EXPECT_TRUE(active_input_key(&f.h.ui, SDLK_PAGEUP, SDL_KMOD_NONE, false));
    EXPECT_EQ(f.slot()->caret, 0);
}

TEST(Text_Area, GripResizesWithinBounds) {
    Area_Fixture f("text");
    f.draw();
    f.h.mouse(405, 205, true);  // the grip at the lower right corner
    f.draw();
    EXPECT_NE(f.h.ui.active_field, Input_Field::Manual_Text);  // resizing, not focusing
    f.h.mouse(405, 600, false, true);
    EXPECT_EQ(f.draw(), 400);
    f.h.mouse(405, 0, false, true);
    EXPECT_EQ(f.draw(), 200);  // a height below 1 means the default
    f.h.mouse(405, 50, false, true);
    EXPECT_EQ(f.draw(), 80);
    f.h.mouse(405, 100, false, false);
    f.h.ui.left_released = true;
    EXPECT_EQ(f.draw(), 95);
    f.h.ui.left_released = false;
    EXPECT_FALSE(f.slot()->resizing);
    EXPECT_EQ(f.draw(), 95);  // the height stays with the slot
}

TEST(Text_Area, LongTextScrollsAndDrawsThroughItsSlot) {
    std::string text;
    for (int i = 0; i < 120; i++) text += "Line of typed source text number " + std::to_string(i) + ".\n";
    Area_Fixture f(text);
    f.draw();
    EXPECT_GT(f.slot()->max_scroll, 1000);
    EXPECT_TRUE(f.h.any_ink(22, 20, 300, 30, ui_colour(&f.h.ui, 4)));
    EXPECT_FALSE(f.h.ui.text_cache->documents[1].key.text.empty());
    // Focus at the end: the caret is scrolled into view.
    f.press(100, 100);
    f.slot()->caret = f.slot()->anchor = static_cast<int64_t>(f.value.size());
    f.slot()->ensure_caret_visible = true;
    f.draw();
    EXPECT_FLOAT_EQ(f.slot()->scroll, f.slot()->max_scroll);
    // Typing at the end keeps the layout's lines above the change.
    TTF_Text* top = f.h.manual_text_layout.flow.lines.front().text;
    insert_active_input_text(&f.h.ui, "x", Text_Edit_Kind::Typed);
    f.draw();
    EXPECT_EQ(f.h.manual_text_layout.flow.lines.front().text, top);
    EXPECT_EQ(f.value.back(), 'x');
    clear_editor_layout(&f.h.manual_text_layout);
}

TEST(Text_Area, SelectionIsHighlighted) {
    Area_Fixture f("highlight these words");
    f.draw();
    f.press(15, 20);
    select_all_active_input(&f.h.ui);
    f.h.clear(0xff000000u);
    f.draw();
    // The selection colour blends a blue over the focused fill.
    uint32_t p = f.h.pixel(30, 22);
    EXPECT_GT((p >> 16) & 0xff, (p & 0xff));
    clear_editor_layout(&f.h.manual_text_layout);
}

TEST(Text_Area, ZoomStepperHitRegions) {
    Headless_UI h(600, 400);
    int32_t zoom = 60;
    h.ui.settings.source_text_scale_percent = &zoom;
    Rect area{0, 0, 500, 300};  // stepper band: x 348..488, y 264..292
    h.mouse(360, 270, true);   // minus at 60 %: stays
    EXPECT_FALSE(text_area_corner_button_hit(&h.ui, area, Text_Zoom_Kind::Source));
    EXPECT_FALSE(h.ui.left_pressed);  // the press is consumed anyway
    EXPECT_EQ(zoom, 60);
    h.mouse(470, 270, true);   // plus
    EXPECT_TRUE(text_area_corner_button_hit(&h.ui, area, Text_Zoom_Kind::Source));
    EXPECT_EQ(zoom, 70);
    EXPECT_TRUE(h.ui.inputs[static_cast<size_t>(Input_Field::Manual_Text)].ensure_caret_visible);
    h.mouse(420, 270, true);   // the label, first click
    h.ui.click_count = 1;
    EXPECT_FALSE(text_area_corner_button_hit(&h.ui, area, Text_Zoom_Kind::Source));
    h.mouse(420, 270, true);   // double click on the label: back to 100 %
    h.ui.click_count = 2;
    EXPECT_TRUE(text_area_corner_button_hit(&h.ui, area, Text_Zoom_Kind::Source));
    EXPECT_EQ(zoom, 100);
    h.mouse(100, 100, true);   // elsewhere: not consumed
    EXPECT_FALSE(text_area_corner_button_hit(&h.ui, area, Text_Zoom_Kind::Source));
    EXPECT_TRUE(h.ui.left_pressed);
}

TEST(Text_Area, SourcePaneToggle) {
    Headless_UI h(600, 400);
    std::string text = "source";
    bind_input_value(&h.ui, Input_Field::Manual_Text, &text);
    h.ui.active_field = Input_Field::Manual_Text;
    Source_Pane_State pane{};
    pane.splitter.active = 1;
    Rect toggle{10, 10, 36, 36};
    h.mouse(20, 20, true);
    h.ui.dropdown.kind = Dropdown_Kind::Vocabulary_Sort;
    EXPECT_FALSE(toggle_source_pane(&h.ui, &pane, Input_Field::Manual_Text, toggle));
    h.ui.dropdown.kind = Dropdown_Kind::None;
    EXPECT_TRUE(toggle_source_pane(&h.ui, &pane, Input_Field::Manual_Text, toggle));
    EXPECT_TRUE(pane.settings.collapsed);
    EXPECT_EQ(pane.splitter.active, 0);
    EXPECT_EQ(h.ui.active_field, Input_Field::None);
    EXPECT_FALSE(h.ui.left_pressed);
}

TEST(Text_Area, DraggingBelowScrollsAtMost24PerFrameAndTheTrackNeverMovesTheCaret) {
    std::string text;
    for (int i = 0; i < 60; i++) text += "line " + std::to_string(i) + "\n";
    Area_Fixture f(text);
    f.args.resizable = false;
    f.draw();
    ASSERT_GT(f.slot()->max_scroll, 200);
    f.press(100, 30);
    int64_t caret = f.slot()->caret;
    // The scrollbar track at the right edge: the caret stays, the thumb jumps.
    f.h.mouse(f.rect.x + f.rect.width - 8, 150, true);
    f.draw();
    EXPECT_EQ(f.slot()->caret, caret);
    EXPECT_GT(f.slot()->scroll, 0);
    f.h.mouse(0, 0, false, false);
    f.h.ui.left_released = true;
    f.draw();
    f.h.ui.left_released = false;
    f.slot()->scroll = 0;
    // A selection drag far below the area scrolls by 24 pixels a frame, not by the distance.
    f.h.mouse(100, 30, true);
    f.draw();
    for (int frame = 1; frame <= 3; frame++) {
        f.h.mouse(100, 900, false, true);
        f.draw();
        EXPECT_FLOAT_EQ(f.slot()->scroll, 24.0f * frame);
    }
    EXPECT_GT(f.slot()->caret, caret);  // the selection follows the pointer down
    clear_editor_layout(&f.h.manual_text_layout);
}

TEST(Text_Area, WordSpansAreCachedInTheEditorsLayoutUntilItsTextChanges) {
    Area_Fixture f("first line\nsecond words here");
    f.draw();
    Text_Size first = measure_font_text(&f.h.ui, content_font(&f.h.ui, Text_Zoom_Kind::Source, false), "first line", 0);
    Text_Size second = measure_font_text(&f.h.ui, content_font(&f.h.ui, Text_Zoom_Kind::Source, false), "second wo", 0);
    f.press(22 + second.width, 20 + first.height, 2);
    Editor_Layout& layout = f.h.manual_text_layout;
    ASSERT_TRUE(layout.word_spans_valid);
    EXPECT_EQ(layout.word_spans, text_edit_word_spans(f.value));
    // Another text than the layout's: answered from that text, the cache left as it is.
    EXPECT_EQ(text_edit_word_range("xy zw", 4, &layout), (std::pair<int64_t, int64_t>{3, 5}));
    EXPECT_EQ(layout.word_spans, text_edit_word_spans(f.value));
    // An edit invalidates the cache at the next layout.
    insert_active_input_text(&f.h.ui, "new ", Text_Edit_Kind::Other);
    f.draw();
    EXPECT_FALSE(layout.word_spans_valid);
    EXPECT_EQ(text_edit_word_range(f.value, 0, &layout), (std::pair<int64_t, int64_t>{0, 5}));
    EXPECT_TRUE(layout.word_spans_valid);
    clear_editor_layout(&layout);
}

TEST(Text_Area, AFollowedRangeIsScrolledIntoViewOnlyAsFarAsNeeded) {
    std::string text;
    for (int i = 0; i < 60; i++) text += "line " + std::to_string(i) + "\n";
    Area_Fixture f(text);
    f.args.resizable = false;
    f.draw();
    ASSERT_GT(f.slot()->max_scroll, 0);
    auto at = [&](const char* word) { return static_cast<int64_t>(f.value.find(word)); };

    // A range below the view is brought up to the bottom edge, not to the top.
    f.args.follow_start = at("line 40");
    f.args.follow_end = f.args.follow_start + 7;
    f.draw();
    float scrolled = f.slot()->scroll;
    EXPECT_GT(scrolled, 0);
    EXPECT_LT(scrolled, f.slot()->max_scroll);
    // A later range already in view moves nothing.
    f.args.follow_start = at("line 38");
    f.args.follow_end = f.args.follow_start + 7;
    f.draw();
    EXPECT_EQ(f.slot()->scroll, scrolled);
    // A range above the view comes back to the top edge.
    f.args.follow_start = at("line 2");
    f.args.follow_end = f.args.follow_start + 6;
    f.draw();
    EXPECT_LT(f.slot()->scroll, scrolled);
    EXPECT_GT(f.slot()->scroll, 0);

    // No range: the reader's own scrolling stays.
    f.args.follow_start = f.args.follow_end = 0;
    f.slot()->scroll = f.slot()->max_scroll;
    f.draw();
    EXPECT_EQ(f.slot()->scroll, f.slot()->max_scroll);
}
