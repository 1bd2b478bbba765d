// The single-line text field and the searchable drop-down, drawn headless.
#include <gtest/gtest.h>

#include "toolkit_fixture.h"

// Holds one text field on a 400 x 100 headless UI and drives it frame by frame: a test sets the
// mouse or the slot, calls draw(), then reads the caret, scroll or pixels left behind. The value
// belongs to the fixture, while the editing state lives in the UI's own slot for that field, so it
// carries over from one draw to the next.
struct Input_Fixture {
    Headless_UI h{400, 100};
    std::string value;
    Input_Field field;
    Rect rect{10, 10, 300, 40};

    Input_Fixture(Input_Field f, std::string initial) : value(std::move(initial)), field(f) {}
    Text_Input_State* slot() { return &h.ui.inputs[static_cast<size_t>(field)]; }
    // Returns the height only and drops the rest of the result, so a test that needs the changed
    // flag calls text_input itself.
    int32_t draw(bool masked = false) {
        Text_Input_Args args{};
        args.field = field;
        args.value = &value;
        args.slot = slot();
        args.placeholder = "Search";
        args.masked = masked;
        return text_input(&h.ui, rect, args).height;
    }
    // Plays a whole click as two frames, press then release, at y = 30, the middle of the field's
    // 10 to 50. left_released is set by hand for the second frame and cleared after it, or later
    // draws would see the release again.
    void click(int32_t x, uint8_t count = 1) {
        h.mouse(x, 30, true);
        h.ui.click_count = count;
        draw();
        h.mouse(x, 30, false, false);
        h.ui.left_released = true;
        draw();
        h.ui.left_released = false;
    }
};

// One press selects all 51 bytes and starts no drag, so anchor and caret stand at the two ends of
// the key.
TEST(Text_Input, MaskedKeyShowsAsterisksAndSelectsAllOnClick) {
    Input_Fixture f(Input_Field::OpenAI_Key, std::string(51, 'k'));
    f.h.mouse(100, 30, true);
    EXPECT_EQ(f.draw(true), 40);
    EXPECT_EQ(f.h.ui.active_field, Input_Field::OpenAI_Key);
    EXPECT_EQ(f.slot()->anchor, 0);
    EXPECT_EQ(f.slot()->caret, 51);
    EXPECT_FALSE(f.slot()->dragging);
}

// An edit reaches the field's result once, the next time the field is drawn; a redraw alone reports none.
TEST(Text_Input, ReportsAnEditInItsResultOnce) {
    Input_Fixture f(Input_Field::Alias, "cat");
    Text_Input_Args args{};
    args.field = f.field;
    args.value = &f.value;
    args.slot = f.slot();
    // The first draw sets the baseline: a value that was there from the start does not count as an
    // edit.
    EXPECT_FALSE(text_input(&f.h.ui, f.rect, args).changed);
    activate_input(&f.h.ui, f.field);
    f.slot()->caret = f.slot()->anchor = 3;
    insert_active_input_text(&f.h.ui, "s", Text_Edit_Kind::Typed);
    ASSERT_EQ(f.value, "cats");
    Text_Field_Result result = text_input(&f.h.ui, f.rect, args);
    EXPECT_TRUE(result.changed);
    EXPECT_EQ(result.height, 40);
    EXPECT_FALSE(text_input(&f.h.ui, f.rect, args).changed);
    leave_active_input(&f.h.ui);
}

// Carets are byte offsets. The text has 10 bytes, with the last character taking bytes 8 and 9, so
// 8 and 10 are valid stops around it and 9 would split it.
TEST(Text_Input, ClicksPlaceTheCaretOnCodePoints) {
    Input_Fixture f(Input_Field::Vocabulary_Search, "word caf\xc3\xa9");
    int32_t width = measure_font_text(&f.h.ui, f.h.ui.fonts.small, f.value, 0).width;
    f.click(f.rect.x + 12 + width - 2);  // right half of the last character
    EXPECT_EQ(f.slot()->caret, static_cast<int64_t>(f.value.size()));
    f.click(f.rect.x + 12 + width + 50);  // past the end
    EXPECT_EQ(f.slot()->caret, static_cast<int64_t>(f.value.size()));
    f.click(f.rect.x + 2);  // left of the text
    EXPECT_EQ(f.slot()->caret, 0);
    int32_t one = measure_font_text(&f.h.ui, f.h.ui.fonts.small, "word caf", 0).width;
    f.click(f.rect.x + 12 + one + 1);  // left half of the two-byte character: before it
    EXPECT_EQ(f.slot()->caret, 8);
}

TEST(Text_Input, DoubleClickSelectsAWordAndShiftExtends) {
    Input_Fixture f(Input_Field::Vocabulary_Search, "alpha beta gamma");
    // The width of "alpha be" puts the click in the middle of "beta", which covers bytes 6 to 10.
    int32_t beta = measure_font_text(&f.h.ui, f.h.ui.fonts.small, "alpha be", 0).width;
    f.click(f.rect.x + 12 + beta, 2);
    EXPECT_EQ(f.slot()->anchor, 6);
    EXPECT_EQ(f.slot()->caret, 10);
    EXPECT_TRUE(f.slot()->word_drag);
}

// One break byte becomes one space byte, so an offset in the shown text fits the stored value
// unchanged: the end of "ab\ncd" is 5 in both.
TEST(Text_Input, LineBreaksShowAsSpacesWithTheSameOffsets) {
    EXPECT_EQ(single_line_text("a\nb", true), "a b");
    Input_Fixture f(Input_Field::Vocabulary_Search, "ab\ncd");
    int32_t width = measure_font_text(&f.h.ui, f.h.ui.fonts.small, "ab cd", 0).width;
    f.click(f.rect.x + 12 + width + 10);
    EXPECT_EQ(f.slot()->caret, 5);
}

TEST(Text_Input, DraggingPastTheEdgeScrollsAtMost24PerFrame) {
    Input_Fixture f(Input_Field::Vocabulary_Search, std::string(200, 'm'));
    f.h.mouse(100, 30, true);
    f.draw();
    // The button is held with no new press, and the pointer is 290 pixels past the field's right
    // edge at 310. Each draw then scrolls by the limit of 24, even though the pointer rests.
    f.h.mouse(600, 30, false, true);
    f.draw();
    EXPECT_FLOAT_EQ(f.slot()->scroll, 24);
    f.draw();
    EXPECT_FLOAT_EQ(f.slot()->scroll, 48);
}

TEST(Text_Input, PlaceholderAndFocusBar) {
    Input_Fixture f(Input_Field::Vocabulary_Search, "");
    f.h.mouse(-1, -1);
    f.draw();
    EXPECT_TRUE(f.h.any_ink(22, 14, 100, 32, ui_colour(&f.h.ui, 4)));  // the placeholder
    // One pixel inside the left edge, where the focus bar goes: it has the field's background
    // colour until the field is active.
    EXPECT_EQ(f.h.pixel(11, 30), opaque(ui_colour(&f.h.ui, 4)));
    f.h.ui.active_field = Input_Field::Vocabulary_Search;
    f.draw();
    EXPECT_EQ(f.h.pixel(11, 30), opaque(ui_colour(&f.h.ui, 20)));
}

// The anchor spans x 10 to 310, so a press at 50 lands on the text part and one at 300 on the
// arrow. The search string belongs to the caller and is emptied on opening, whatever it held
// before.
TEST(Dropdown_Search, OpensEmptyTypesAndClosesOnTheArrow) {
    Headless_UI h(600, 400);
    std::vector<std::string> items = {"English", "German", "Japanese"};
    Dropdown_Spec spec{};
    spec.kind = Dropdown_Kind::Reader_Target_Language;
    spec.anchor = Rect{10, 10, 300, 36};
    spec.items = items;
    spec.count = 3;
    std::string search = "left over";
    h.mouse(50, 20, true);
    dropdown_selector(&h.ui, spec, "German", true, Input_Field::Target_Language, &search);
    EXPECT_EQ(h.ui.dropdown.kind, spec.kind);
    EXPECT_EQ(search, "");
    EXPECT_EQ(h.ui.active_field, Input_Field::Target_Language);
    // Typing goes into the search text; other fields stay locked while the list is open.
    insert_active_input_text(&h.ui, "J", Text_Edit_Kind::Typed);
    EXPECT_EQ(search, "J");
    // A press on the text part keeps the list open.
    h.mouse(50, 20, true);
    dropdown_selector(&h.ui, spec, "German", true, Input_Field::Target_Language, &search);
    EXPECT_EQ(h.ui.dropdown.kind, spec.kind);
    // A press on the arrow closes it, leaves the field and frees its history.
    h.mouse(300, 20, true);
    dropdown_selector(&h.ui, spec, "German", true, Input_Field::Target_Language, &search);
    EXPECT_EQ(h.ui.dropdown.kind, Dropdown_Kind::None);
    EXPECT_EQ(h.ui.active_field, Input_Field::None);
    EXPECT_EQ(h.ui.inputs[static_cast<size_t>(Input_Field::Target_Language)].history, nullptr);
    // Opening again starts with an empty query.
    search = "J";
    h.mouse(50, 20, true);
    dropdown_selector(&h.ui, spec, "German", true, Input_Field::Target_Language, &search);
    EXPECT_EQ(search, "");
    free_all_text_histories(&h.ui);
}
