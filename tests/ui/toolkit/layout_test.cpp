// Layout arithmetic over plain numbers: scale percents, snapping, tab and toolbar rows, drop-down popups and
// keys, scrollbars, splitters, wheel steps, window fitting, tile geometry and tooltip placement.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ui/toolkit/toolkit.h"

// Calls the toolkit's layout and input functions with hand-written rectangles, mouse flags and
// settings, and compares the results with exact numbers; no window or font is opened. The stateful
// tests keep one UI_State over several calls, because an open popup, a drag or a wheel remainder
// from one call decides what the next one does. A press that a widget takes is cleared in that
// state, while one left set is still there for whatever is handled next, so many tests check the
// flag along with the geometry.
TEST(Scale_Percent, NormalisesToStepsOfTen) {
    // Halves round up, so 65 gives 70 and 145 gives 150, and the result is held within 60 to 150:
    // 155 would round to 160 but comes back as 150.
    struct Case { int32_t in, out; } cases[] = {
        {64, 60}, {65, 70}, {0, 60}, {40, 60}, {155, 150}, {145, 150}, {100, 100}, {-5, 60}, {999, 150}, {104, 100},
    };
    for (auto c : cases) EXPECT_EQ(normalize_scale_percent(c.in), c.out) << c.in;
    // Zero differs between the two functions: zoom gives 100, while the scale above gives its
    // lower limit of 60.
    EXPECT_EQ(normalize_zoom_percent(0), 100);
    EXPECT_EQ(normalize_zoom_percent(64), 60);
}

TEST(UI_State, PaneSettingsStartRules) {
    // The fraction is kept from 0 up to but not including 1: 0.999 survives, while 1.0 and -0.1
    // both become 0. A negative height becomes 0, but a height of 1 is kept as it is.
    struct Case { int32_t height; float fraction; int32_t want_height; float want_fraction; } cases[] = {
        {0, 0.5f, 0, 0.5f}, {-3, 0.0f, 0, 0}, {1, 1.0f, 1, 0}, {240, 0.999f, 240, 0.999f}, {10, -0.1f, 10, 0},
    };
    for (auto c : cases) {
        Source_Pane_State state = source_pane_state_from_settings(Source_Pane_Settings{true, c.height, c.fraction});
        EXPECT_TRUE(state.settings.collapsed);
        EXPECT_EQ(state.settings.text_height, c.want_height);
        EXPECT_EQ(state.settings.column_fraction, c.want_fraction);
        EXPECT_EQ(state.splitter.active, 0);
    }
}

TEST(UI_State, ThemeIsRgbaWithRedLow) {
    UI_State ui{};
    ui_fill_theme(&ui);
    // The bytes run alpha, blue, green, red from the top, so #08101d is stored as ff 1d 10 08.
    EXPECT_EQ(ui_colour(&ui, 0), 0xff1d1008u);   // #08101d
    EXPECT_EQ(ui_colour(&ui, 20), 0xffff802bu);  // #2b80ff
    EXPECT_EQ(ui_colour(&ui, 26), 0xff68d339u);
    EXPECT_EQ(ui.theme_end, 0u);
    EXPECT_EQ(ui.page, UI_Page::Reader);
    EXPECT_EQ(ui.active_field, Input_Field::None);
    // These pin the numeric values of the enumerators. Adding or removing an entry ahead of one of
    // them shifts its number and fails here.
    EXPECT_EQ(static_cast<int>(Input_Field::Azure_Override_Search), 38);
    EXPECT_EQ(static_cast<int>(UI_Icon::Play_Current), 27);
    EXPECT_EQ(static_cast<int>(UI_Icon::Pause_Updated), 30);
    EXPECT_EQ(static_cast<int>(UI_Icon::Warning), 37);
}

TEST(Frame_Memory, StringsStayUntilReset) {
    UI_State ui{};
    std::string_view a = frame_string(&ui, "first");
    // A string this large must not disturb the earlier one: the view in a is read again after it
    // has been stored.
    std::string big(100000, 'x');
    std::string_view b = frame_string(&ui, big);
    std::string_view c = frame_format(&ui, "%d%%", 60);
    EXPECT_EQ(a, "first");
    // The byte after the view is a terminator, so the data can also be passed to functions that
    // expect a C string.
    EXPECT_EQ(a.data()[a.size()], '\0');
    EXPECT_EQ(b.size(), big.size());
    EXPECT_EQ(c, "60%");
    // The reset ends the life of a, b and c, so from here on the test reads only a newly stored
    // string.
    frame_arena_reset(&ui.frame);
    EXPECT_EQ(frame_string(&ui, "again"), "again");
}

TEST(Snapping, RectsLandOnWholeDevicePixels) {
    // A 1-pixel line at x = 3 under scale 1.5 covers device pixel 5 only.
    Float_Rect r = snap_fill_rect(Rect{3, 0, 1, 1}, 1.5f, 1.5f);
    // The left edge 3 * 1.5 = 4.5 rounds up to 5 and the right edge 4 * 1.5 = 6 stays, which
    // leaves a width of 1.
    EXPECT_FLOAT_EQ(r.x * 1.5f, 5);
    EXPECT_FLOAT_EQ(r.width * 1.5f, 1);
    // Touching rects share their edge exactly.
    Float_Rect left = snap_fill_rect(Rect{0, 0, 7, 1}, 1.5f, 1.5f);
    // The shared edge 7 * 1.5 = 10.5 has to round the same way as the right end of one rect and
    // the left end of the other, or a gap or an overlap of one device pixel would show.
    Float_Rect right = snap_fill_rect(Rect{7, 0, 5, 1}, 1.5f, 1.5f);
    EXPECT_FLOAT_EQ(left.x + left.width, right.x);
    // Zero or negative width is passed unchanged.
    Float_Rect empty = snap_fill_rect(Rect{3, 4, 0, 5}, 1.5f, 1.5f);
    EXPECT_EQ(empty.x, 3);
    EXPECT_EQ(empty.width, 0);
    // Never thinner than one device pixel.
    Float_Rect thin = snap_rect_to_pixels(Float_Rect{2.0f, 2.0f, 0.2f, 0.2f}, 1.5f, 1.5f, 1);
    // The width 0.2 * 1.5 is 0.3 of a device pixel and would vanish without the minimum of 1.
    EXPECT_FLOAT_EQ(thin.width * 1.5f, 1);
    // A fractional text scale nudges every component up.
    Float_Rect nudged = snap_rect_to_pixels(Float_Rect{0, 0, 0, 0}, 1.5f, 1.5f, 1.5f);
    // The nudge goes to the next float up, which from zero is the smallest denormal. It is far too
    // small to move anything visibly.
    EXPECT_EQ(nudged.x, std::numeric_limits<float>::denorm_min());
    EXPECT_GT(nudged.width, 0);
}

TEST(Tab_Box, WidthsShrinkProportionallyOrStayNatural) {
    // Label widths 128, 10, 10 give natural widths 160, 80 (minimum), 80.
    const int32_t labels[] = {128, 10, 10};
    // The natural widths add up to 320, so a strip of 240 scales each by 0.75: 160 becomes 120 and
    // 80 becomes 60. The 80-pixel minimum gives way here.
    std::vector<Rect> narrow = tab_box_layout_widths(5, 7, 240, 43, labels);
    ASSERT_EQ(narrow.size(), 3u);
    EXPECT_EQ(narrow[0], (Rect{5, 7, 120, 43}));
    EXPECT_EQ(narrow[1], (Rect{125, 7, 60, 43}));
    EXPECT_EQ(narrow[2], (Rect{185, 7, 60, 43}));
    std::vector<Rect> wide = tab_box_layout_widths(0, 0, 400, 43, labels);
    EXPECT_EQ(wide[0].width, 160);
    // The tabs end at 320 in a strip of 400: spare room is left empty and not shared out.
    EXPECT_EQ(wide[2].x + wide[2].width, 320);
    // Odd shares: the last tab takes the remainder so the strip is filled exactly.
    const int32_t three[] = {100, 100, 100};
    // Each equal share is 100.33, so two tabs of 100 leave 101 for the last.
    std::vector<Rect> odd = tab_box_layout_widths(0, 0, 301, 30, three);
    EXPECT_EQ(odd[2].x + odd[2].width, 301);
}

TEST(Toolbar_Row, CollapsesInOrderThenFromTheEnd) {
    const int32_t widths[] = {120, 100, 90, 80};
    const int64_t order[] = {3, 2};
    // With gaps of 8 the full row needs 390 + 24 = 414. Collapsing button 3 and then button 2 to
    // 40-pixel squares gives 374 and 324, still above 300. The order list is used up, so the next
    // button from the end, number 1, collapses too: 120 + 3 * 40 + 24 = 264, placed against the
    // right edge.
    Toolbar_Row_Result row = toolbar_row_layout(Rect{0, 0, 300, 40}, widths, order, true);
    EXPECT_EQ(row.collapsed, (std::vector<bool>{false, true, true, true}));
    EXPECT_EQ(row.rects[0], (Rect{300 - 264, 0, 120, 40}));
    EXPECT_EQ(row.rects[3].x + row.rects[3].width, 300);
    EXPECT_EQ(row.height, 40);
}

TEST(Toolbar_Row, WrapsLeftAlignedWhenNothingFits) {
    const int32_t widths[] = {50, 50, 50, 50};
    const int64_t order[] = {7, -1, 0};  // out-of-range entries are skipped
    // Even fully collapsed, the four squares need 4 * 40 + 24 = 184 of the 100 available. Two take
    // 88 and a third would not fit, so each line holds two. The second line starts at 20 + 40 + 8
    // = 68, and the returned height 88 covers both lines with their gap.
    Toolbar_Row_Result row = toolbar_row_layout(Rect{10, 20, 100, 40}, widths, order, true);
    EXPECT_EQ(row.collapsed, (std::vector<bool>{true, true, true, true}));
    EXPECT_EQ(row.rects[0], (Rect{10, 20, 40, 40}));
    EXPECT_EQ(row.rects[1], (Rect{58, 20, 40, 40}));
    EXPECT_EQ(row.rects[2], (Rect{10, 68, 40, 40}));
    EXPECT_EQ(row.height, 88);
}

TEST(Toolbar_Row, ButtonsAreAtLeastSquareAndFitWithoutCollapse) {
    const int32_t widths[] = {10, 60};
    // The 10-pixel button is widened to the row height of 36, so the next one starts at 36 + 8 =
    // 44. With the last argument false the row begins at the left edge, unlike the fitted row
    // above that ends at the right.
    Toolbar_Row_Result row = toolbar_row_layout(Rect{0, 0, 400, 36}, widths, {}, false);
    EXPECT_EQ(row.rects[0], (Rect{0, 0, 36, 36}));
    EXPECT_EQ(row.rects[1], (Rect{44, 0, 60, 36}));
    EXPECT_EQ(row.collapsed, (std::vector<bool>{false, false}));
}

TEST(Button_Row, WrapsWhenTheBarIsTooNarrow) {
    // The 344 in the sum below is three widths of 100, two gaps of 8 and a margin of 14 at each
    // side.
    std::array<Rect, 3> wide = button_row_layout_widths(Rect{0, 0, 500, 100}, {100, 100, 100});
    EXPECT_EQ(wide[0], (Rect{14, 53, 152, 32}));  // extra = (500 - 344) / 3 = 52
    EXPECT_EQ(wide[1].y, 53);
    EXPECT_EQ(wide[2].y, 53);
    // Two buttons need 14 + 100 + 8 + 100 + 14 = 236 of the 250, so the third moves down to y = 53
    // + 32 = 85. On this path the buttons keep their natural 100 and are not widened.
    std::array<Rect, 3> narrow = button_row_layout_widths(Rect{0, 0, 250, 100}, {100, 100, 100});
    EXPECT_EQ(narrow[0].y, 53);
    EXPECT_EQ(narrow[1].y, 53);
    EXPECT_EQ(narrow[2], (Rect{14, 85, 100, 32}));
}

// ---- Drop-downs -----------------------------------------------------------------------------------

static std::vector<std::string> items(int n) {
    std::vector<std::string> list;
    for (int i = 0; i < n; i++) list.push_back("Item " + std::to_string(i));
    return list;
}

// The window size stays zero unless a test sets it, and the popup is then laid out under its
// anchor without being limited. A selected value of -1 stands for no selection.
static Dropdown_Spec spec_of(const std::vector<std::string>& list, Rect anchor, int64_t selected = -1) {
    Dropdown_Spec spec{};
    spec.kind = Dropdown_Kind::Vocabulary_Sort;
    spec.anchor = anchor;
    spec.items = list;
    spec.count = static_cast<int64_t>(list.size());
    spec.selected = selected;
    return spec;
}

TEST(Dropdown, PopupHeightFollowsRowsAndFooter) {
    UI_State ui{};
    auto list = items(3);
    Dropdown_Spec spec = spec_of(list, Rect{40, 50, 200, 36});
    // The layout works only for the kind that is open, so this has to be set before the call.
    ui.dropdown.kind = spec.kind;
    // Rows are 34 high with 4 more for the borders: 3 * 34 + 4 = 106. The popup starts 4 below the
    // anchor, at 50 + 36 + 4 = 90. The footer set next adds 26.
    dropdown_popup_layout(&ui, spec);
    EXPECT_EQ(ui.dropdown.popup, (Rect{40, 90, 200, 106}));
    spec.footer = "3 of 3";
    dropdown_popup_layout(&ui, spec);
    EXPECT_EQ(ui.dropdown.popup.height, 132);
    EXPECT_EQ(ui.dropdown.visible, 3);
    // Another kind is not laid out.
    spec.kind = Dropdown_Kind::History_Language_Filter;
    EXPECT_EQ(dropdown_popup_layout(&ui, spec), 0);
}

TEST(Dropdown, OpensAboveWhenThereIsMoreRoom) {
    UI_State ui{};
    auto list = items(20);
    Dropdown_Spec spec = spec_of(list, Rect{100, 564, 200, 36});  // anchor bottom 600: 100 px above 700
    spec.window_width = 1000;
    spec.window_height = 700;
    ui.dropdown.kind = spec.kind;
    // The 544 above is 564 less the gap of 4 and the margin of 16. That could hold 15 rows, but
    // the popup stops at seven: 7 * 34 + 4 = 242.
    dropdown_popup_layout(&ui, spec);
    // Below: 700 - 16 - 604 = 80; above: 544. Seven rows fit above.
    EXPECT_EQ(ui.dropdown.popup, (Rect{100, 564 - 242 - 4, 200, 242}));
    // A small window keeps at least one row.
    spec.anchor = Rect{100, 30, 200, 36};
    spec.window_height = 100;
    // Below the anchor 100 - 16 - 70 = 14 pixels are left and above it 30 - 4 - 16 = 10, less than
    // a row on either side. One row is still shown: 34 + 4 = 38.
    dropdown_popup_layout(&ui, spec);
    EXPECT_EQ(ui.dropdown.popup.height, 38);
    EXPECT_EQ(ui.dropdown.visible, 1);
    // The window's side margins clamp position and width.
    spec.anchor = Rect{900, 30, 300, 36};
    spec.window_width = 1000;
    dropdown_popup_layout(&ui, spec);
    // The anchor's x of 900 would put the right edge at 1200, so the popup moves left to 668.
    EXPECT_EQ(ui.dropdown.popup.x, 1000 - 300 - 32);
}

TEST(Dropdown, OpeningShowsTheSelectedValueAsFourthRow) {
    UI_State ui{};
    ui_fill_theme(&ui);
    auto list = items(20);
    Dropdown_Spec spec = spec_of(list, Rect{10, 10, 200, 36}, 10);
    ui.mouse_x = 20;
    ui.mouse_y = 20;
    ui.left_pressed = true;
    // The press lies on the anchor, so it opens the popup and is used up. If it stayed set, a
    // later widget in the same frame could react to it as well.
    dropdown_selector(&ui, spec, "Item 10", true);
    EXPECT_EQ(ui.dropdown.kind, spec.kind);
    EXPECT_FALSE(ui.left_pressed);
    // Three rows are kept above the selected one: 10 - 3 = 7.
    EXPECT_EQ(ui.dropdown.first, 7);
    EXPECT_EQ(ui.dropdown.highlighted, 10);
    EXPECT_EQ(ui.dropdown.visible, 7);
    // A second press on the anchor closes it.
    ui.left_pressed = true;
    dropdown_selector(&ui, spec, "Item 10", true);
    EXPECT_EQ(ui.dropdown.kind, Dropdown_Kind::None);
}

TEST(Dropdown, DrawnDisabledWhileOpenCloses) {
    UI_State ui{};
    auto list = items(4);
    Dropdown_Spec spec = spec_of(list, Rect{10, 10, 200, 36});
    ui.dropdown.kind = spec.kind;
    // No press is needed here: drawing the anchor as disabled is enough to close its popup.
    dropdown_selector(&ui, spec, "x", false);
    EXPECT_EQ(ui.dropdown.kind, Dropdown_Kind::None);
}

TEST(Dropdown, KeysMoveTheHighlight) {
    // A page is the seven visible rows, and first moves just far enough to keep the highlight in
    // view. Page Down goes from 2 to 9 and needs first = 9 - 6 = 3; End goes to 19 with first = 20
    // - 7 = 13. Page Up from 9 lands on 2, above the first row shown, so first becomes 2. Up at
    // row 0 stays there and does not wrap round.
    struct Case { int count; int64_t start_highlight, start_first; SDL_Keycode key; int64_t highlight, first; } cases[] = {
        {20, 2, 0, SDLK_PAGEDOWN, 9, 3},
        {20, 9, 3, SDLK_PAGEUP, 2, 2},
        {1, 0, 0, SDLK_END, 0, 0},
        {20, 5, 0, SDLK_END, 19, 13},
        {20, 15, 10, SDLK_HOME, 0, 0},
        {20, 0, 0, SDLK_UP, 0, 0},
        {20, 6, 0, SDLK_DOWN, 7, 1},
    };
    for (auto c : cases) {
        UI_State ui{};
        ui.dropdown.kind = Dropdown_Kind::Vocabulary_Sort;
        ui.dropdown.count = c.count;
        ui.dropdown.visible = 7;
        ui.dropdown.highlighted = c.start_highlight;
        ui.dropdown.first = c.start_first;
        EXPECT_TRUE(dropdown_key_input(&ui, c.key));
        EXPECT_EQ(ui.dropdown.highlighted, c.highlight) << c.key;
        EXPECT_EQ(ui.dropdown.first, c.first) << c.key;
    }
}

TEST(Dropdown, ReturnCommitsEscapeClosesAndLatches) {
    struct Owner { int64_t committed = -1; int64_t recount = -1; } owner;
    UI_State ui{};
    ui.dropdown_owner.data = &owner;
    // Closing the popup is part of the owner's commit here, which is why the callback is given the
    // UI_State.
    ui.dropdown_owner.commit = [](void* data, UI_State* ui, int64_t row) {
        static_cast<Owner*>(data)->committed = row;
        close_dropdown(ui);
    };
    ui.dropdown_owner.recount = [](void* data, UI_State*, Dropdown_Kind) { return static_cast<Owner*>(data)->recount; };
    ui.dropdown.kind = Dropdown_Kind::Reader_Target_Language;
    ui.dropdown.count = 10;
    ui.dropdown.highlighted = 8;
    owner.recount = 4;  // the search narrowed the list: the highlight is clamped first
    // The highlight 8 is past the end of the recounted list of 4, so row 3 is committed. Without
    // the recount the owner would be handed a row that no longer exists.
    EXPECT_TRUE(dropdown_key_input(&ui, SDLK_RETURN));
    EXPECT_EQ(owner.committed, 3);
    EXPECT_EQ(ui.dropdown.kind, Dropdown_Kind::None);
    EXPECT_FALSE(dropdown_key_input(&ui, SDLK_DOWN));  // nothing open
    ui.dropdown.kind = Dropdown_Kind::Vocabulary_Sort;
    // A key the popup has no use for returns false, even while the popup is open, so the caller
    // can still handle it.
    EXPECT_FALSE(dropdown_key_input(&ui, SDLK_A));
    EXPECT_TRUE(dropdown_key_input(&ui, SDLK_ESCAPE));
    EXPECT_TRUE(ui.escape_latch);
    EXPECT_EQ(ui.dropdown.kind, Dropdown_Kind::None);
}

TEST(Dropdown, HalfNotchesAccumulate) {
    UI_State ui{};
    ui.dropdown.kind = Dropdown_Kind::Vocabulary_Sort;
    ui.dropdown.count = 20;
    ui.dropdown.visible = 7;
    ui.dropdown.popup = Rect{0, 0, 100, 100};
    // Half a notch is taken, hence true, but it moves nothing yet; the remainder waits in the
    // state until the second half completes one row.
    EXPECT_TRUE(scroll_dropdown_wheel(&ui, 10, 10, -0.5f));
    EXPECT_EQ(ui.dropdown.first, 0);
    EXPECT_TRUE(scroll_dropdown_wheel(&ui, 10, 10, -0.5f));
    EXPECT_EQ(ui.dropdown.first, 1);
    // Five notches up from row 1 stop at row 0.
    EXPECT_TRUE(scroll_dropdown_wheel(&ui, 10, 10, 5));
    EXPECT_EQ(ui.dropdown.first, 0);
    // The pointer is outside the popup, so the wheel is left to the caller.
    EXPECT_FALSE(scroll_dropdown_wheel(&ui, 500, 500, -1));
}

TEST(Dropdown, ClickedRowAndPressesElsewhere) {
    UI_State ui{};
    auto list = items(3);
    Dropdown_Spec spec = spec_of(list, Rect{40, 50, 200, 36});
    spec.footer = "3 items";
    ui.dropdown.kind = spec.kind;
    dropdown_popup_layout(&ui, spec);  // popup {40, 90, 200, 132}
    // A result of -1 alone does not tell whether the press was used. On the footer or the border
    // it is cleared, so nothing beneath the popup gets it; on the anchor it stays set, so that
    // dropdown_selector can close the popup. Rows begin at 92, after the top border, so y = 131
    // falls in the second row, which spans 126 to 159.
    struct Case { int32_t x, y; int64_t row; bool still_pressed; bool open; } cases[] = {
        {100, 92 + 34 + 5, 1, false, true},   // second row
        {100, 90 + 132 - 10, -1, false, true}, // footer
        {40, 100, -1, false, true},             // left border
        {100, 60, -1, true, true},              // anchor: left to the anchor
        {600, 500, -1, true, false},            // outside: closes, press stays for what lies under it
    };
    for (auto c : cases) {
        // The last case closes the popup, so each round opens it again.
        ui.dropdown.kind = spec.kind;
        ui.mouse_x = c.x;
        ui.mouse_y = c.y;
        ui.left_pressed = true;
        EXPECT_EQ(dropdown_clicked_row(&ui, spec), c.row) << c.x << "," << c.y;
        EXPECT_EQ(ui.left_pressed, c.still_pressed) << c.x << "," << c.y;
        EXPECT_EQ(ui.dropdown.kind != Dropdown_Kind::None, c.open) << c.x << "," << c.y;
    }
}

// ---- Scrollbars, splitters, wheel ------------------------------------------------------------------

TEST(Scrollbar, ThumbSizes) {
    // The thumb is track * visible / total, raised to a minimum of 32 or of half the track if that
    // is less: 40 * 40 / 400 = 4 becomes 20. The largest offset is total - visible, and 0 when the
    // content is shorter than the view, where the thumb fills the track.
    struct Case { int32_t track; float visible, total; int32_t thumb; float largest; } cases[] = {
        {100, 100, 340, 32, 240},  // proportional 29 -> minimum 32
        {40, 40, 400, 20, 360},    // short track: minimum is half of it
        {1, 1, 50, 1, 49},
        {300, 300, 600, 150, 300},
        {100, 100, 80, 100, 0},    // nothing to scroll
    };
    for (auto c : cases) {
        UI_State ui{};
        float offset = 0;
        bool dragging = false;
        int32_t grab = 0;
        Scrollbar_Geometry g = scrollbar_layout(&ui, Rect{0, 0, 7, c.track}, c.visible, c.total, &offset, &dragging, &grab);
        EXPECT_EQ(g.thumb.height, c.thumb) << c.total;
        EXPECT_EQ(g.largest, c.largest) << c.total;
    }
}

TEST(Scrollbar, PressBelowTheThumbCentresItAndScrolls) {
    UI_State ui{};
    float offset = 0;
    bool dragging = false;
    int32_t grab = 0;
    ui.mouse_x = 3;
    ui.mouse_y = 150;
    ui.left_pressed = true;
    ui.left_held = true;
    // The thumb is 200 * 200 / 800 = 50 high and is centred on the pointer: 150 - 25 = 125. Its
    // travel is 200 - 50 = 150 for a largest offset of 600, so the offset becomes 500.
    Scrollbar_Geometry g = scrollbar_layout(&ui, Rect{0, 0, 7, 200}, 200, 800, &offset, &dragging, &grab);
    EXPECT_TRUE(dragging);
    EXPECT_EQ(grab, 25);                 // thumb 50 high
    EXPECT_EQ(g.thumb.y, 125);
    EXPECT_FLOAT_EQ(offset, 125.0f / 150.0f * 600.0f);
    EXPECT_TRUE(ui.left_pressed);        // the press stays set
    ui.left_pressed = false;
    ui.left_held = false;
    // The drag lives in the caller's variables and ends on the first layout call that finds the
    // button up.
    scrollbar_layout(&ui, Rect{0, 0, 7, 200}, 200, 800, &offset, &dragging, &grab);
    EXPECT_FALSE(dragging);
}

TEST(Scrollbar, ShortContentResetsTheState) {
    UI_State ui{};
    Scrollbar_State state{};
    state.offset = 90;
    state.dragging = true;
    state.track = Rect{1, 2, 3, 4};
    // Content of 150 fits the 200-pixel view, so an old offset, drag and track are all cleared; a
    // leftover drag would otherwise carry on once the content grew again.
    Scrollbar_Geometry g = scrollbar_track_rect(&ui, Rect{0, 0, 300, 200}, 150, &state);
    EXPECT_EQ(state.offset, 0);
    EXPECT_FALSE(state.dragging);
    EXPECT_EQ(state.track, Rect{});
    EXPECT_EQ(g.largest, 0);
    state.offset = 1000;
    // The offset of 1000 is cut to 500 - 200 = 300, and the track takes the 7 pixels at the right
    // edge, from 293.
    g = scrollbar_track_rect(&ui, Rect{0, 0, 300, 200}, 500, &state);
    EXPECT_EQ(state.track, (Rect{293, 0, 7, 200}));
    EXPECT_EQ(state.offset, 300);
}

TEST(Splitter, DragClampsAndEndsOnRelease) {
    UI_State ui{};
    Drag_Handle handle{};
    Rect rect{0, 100, 400, 12};
    ui.mouse_x = 50;
    ui.mouse_y = 105;
    ui.left_pressed = true;
    ui.left_held = true;
    // A text selection drag is already running in the field, and starting the splitter drag has to
    // end it, or one mouse movement would drive both.
    ui.inputs[static_cast<size_t>(Input_Field::Manual_Text)].dragging = true;
    bool selection_dragging = true;  // a view's own drag, ended through the toolkit's hook
    ui.services.data = &selection_dragging;
    ui.services.drag_began = [](void* data, UI_State*) { *static_cast<bool*>(data) = false; };
    EXPECT_EQ(update_drag_handle(&ui, &handle, Input_Field::Manual_Text, rect, 1, 200, 100, 300), 200);
    EXPECT_EQ(handle.active, 1);
    EXPECT_FALSE(ui.left_pressed);
    EXPECT_FALSE(ui.inputs[static_cast<size_t>(Input_Field::Manual_Text)].dragging);
    EXPECT_FALSE(selection_dragging);
    ui.mouse_y = 405;  // 300 below the press: beyond the maximum
    // The pointer has moved 300, which gives 200 + 300 = 500, limited to 300. The drag stays
    // active beyond the limit.
    EXPECT_EQ(update_drag_handle(&ui, &handle, Input_Field::Manual_Text, rect, 1, 200, 100, 300), 300);
    EXPECT_EQ(handle.active, 1);
    ui.left_held = false;
    ui.left_released = true;
    ui.mouse_y = 125;
    // The size is measured from the start of the drag, not from the 300 passed in: 200 + (125 -
    // 105) = 220. The call that sees the release still applies the last movement and then ends the
    // drag.
    EXPECT_EQ(update_drag_handle(&ui, &handle, Input_Field::Manual_Text, rect, 1, 300, 100, 300), 220);
    EXPECT_EQ(handle.active, 0);
}

TEST(Splitter, NoDragWhileADropdownIsOpenOrOutside) {
    UI_State ui{};
    Drag_Handle handle{};
    ui.mouse_x = 5;
    ui.mouse_y = 5;
    ui.left_pressed = true;
    ui.left_held = true;
    ui.dropdown.kind = Dropdown_Kind::Vocabulary_Sort;
    // The value is limited even when no drag starts, so 50 comes back as 40. The press stays set
    // for the open drop-down.
    EXPECT_EQ(update_drag_handle(&ui, &handle, Input_Field::None, Rect{0, 0, 10, 10}, 2, 50, 0, 40), 40);
    EXPECT_EQ(handle.active, 0);
    EXPECT_TRUE(ui.left_pressed);
    ui.dropdown.kind = Dropdown_Kind::None;
    // Now the pointer at x = 5 misses the handle, which begins at x = 20.
    EXPECT_EQ(update_drag_handle(&ui, &handle, Input_Field::None, Rect{20, 0, 10, 10}, 2, 30, 0, 40), 30);
    EXPECT_EQ(handle.active, 0);
}

TEST(Wheel, ResultDocumentStep) {
    Rect viewport{0, 0, 500, 400};
    // One notch moves 52 pixels, and a negative wheel value scrolls down. What cannot be applied
    // is returned in notches: from offset 26 an upward notch uses 26 of its 52 pixels, so 0.5
    // remains. The offset of 500 is first cut to 300, then 300 - 52 = 248.
    struct Case { float offset, largest, wheel; float want, remaining; } cases[] = {
        {300, 300, -1, 300, -1},    // at the bottom: the whole notch is left over
        {0, 300, -1, 52, 0},
        {26, 300, 1, 0, 0.5f},      // half a notch applied
        {500, 300, 1, 248, 0},      // an offset past the end is clamped first
    };
    for (auto c : cases) {
        Wheel_Step step = result_document_wheel_step(c.offset, c.largest, viewport, 10, 10, c.wheel);
        EXPECT_FLOAT_EQ(step.offset, c.want);
        EXPECT_FLOAT_EQ(step.remaining, c.remaining);
    }
    // At x = 900 the pointer is outside the 500-pixel viewport, so the offset is unchanged and the
    // whole notch is returned.
    Wheel_Step outside = result_document_wheel_step(10, 300, viewport, 900, 10, -1);
    EXPECT_EQ(outside.offset, 10);
    EXPECT_EQ(outside.remaining, -1);
}

TEST(Window_Fit, ClampsToTheUsableArea) {
    // 1366 x 728 usable, scale 1.5: minimum 1350 x 1080 limited to the area less the borders.
    Window_Fit fit = window_fit_for_bounds(Rect{0, 0, 1366, 728}, 30, 2, 2, 2, 1.5f, Rect{-200, 500, 800, 600});
    // The width 900 * 1.5 = 1350 fits within 1366 - 4 = 1362. The height 720 * 1.5 = 1080 does
    // not, and is limited to 728 - 30 - 2 = 696.
    EXPECT_EQ(fit.min_width, 1350);
    EXPECT_EQ(fit.min_height, 696);
    // The wanted 800 x 600 is below the minimum on both sides, so the window grows to it before
    // its position is corrected.
    EXPECT_EQ(fit.width, 1350);
    EXPECT_EQ(fit.height, 696);
    EXPECT_EQ(fit.x, 2);   // moved back inside
    EXPECT_EQ(fit.y, 30);
    Window_Fit inside = window_fit_for_bounds(Rect{0, 0, 1920, 1080}, 0, 0, 0, 0, 1, Rect{100, 100, 1280, 900});
    EXPECT_EQ(inside.width, 1280);
    EXPECT_EQ(inside.x, 100);
    EXPECT_EQ(inside.min_width, 900);
}

// ---- Tiles, tooltips, keys ---------------------------------------------------------------------------

TEST(Tiles, ScreenRectToDocumentPixels) {
    // The document starts at (10, 20) on the screen, which leaves 790 x 580 of the window for it.
    EXPECT_EQ(document_tile_screen_rect(Rect{0, 0, 800, 600}, 10, 20, 1, 3000, 5000), (Rect{0, 0, 790, 580}));
    // Edges round outward so that partly visible pixels are included: 100.5 * 1.5 = 150.75 goes
    // down to 150 and 900.5 * 1.5 = 1350.75 goes up to 1351, a width of 1201. The height stops at
    // the document's own 100 pixels.
    EXPECT_EQ(document_tile_screen_rect(Rect{0, 0, 800, 600}, -100.5f, 0, 1.5f, 3000, 100), (Rect{150, 0, 1201, 100}));
    // A document that starts beyond the window gives an empty rect, not one with negative sizes.
    EXPECT_EQ(document_tile_screen_rect(Rect{0, 0, 100, 100}, 500, 500, 1, 300, 300), (Rect{0, 0, 0, 0}));
}

TEST(Tiles, TileEdges) {
    struct Case { int32_t visible, pixels, limit, want; } cases[] = {
        {800, 3000, 512, 512},  // wider than the window: 512-pixel columns
        {300, 3000, 512, 256},
        {800, 200, 512, 200},   // fits: one tile of its own size
        {800, 3000, 256, 256},  // device limit
        {0, 3000, 512, 1},
        {600, 700, 512, 512},
    };
    // A 300-pixel view gets tiles of 256 and a 600-pixel one tiles of 512. With nothing visible
    // the extent is still 1, so stepping through a document by it would advance.
    for (auto c : cases) EXPECT_EQ(document_tile_extent(c.visible, c.pixels, c.limit), c.want) << c.visible;
}

TEST(Tooltip, TextJoinsCaptionAndExplanation) {
    // An explanation equal to the caption is not shown a second time.
    EXPECT_EQ(tooltip_text("Copy", "Copy"), "Copy");
    EXPECT_EQ(tooltip_text("Copy", ""), "Copy");
    EXPECT_EQ(tooltip_text("Copy", "Copies the text."), "Copy\nCopies the text.");
}

TEST(Tooltip, BoxStaysInsideAndAvoidsItsAnchor) {
    Rect window{0, 0, 1000, 700};
    // Near the right edge: shifted left so its right edge stays 8 inside.
    Rect right = tooltip_box_rect(window, 990, 400, 200, 40, Rect{});
    EXPECT_EQ(right.x + right.width, 992);
    // The box normally sits 14 above the pointer: 400 - 40 - 14 = 346.
    EXPECT_EQ(right.y, 400 - 40 - 14);
    // Near the top, over its anchor: placed 8 below the anchor.
    Rect top = tooltip_box_rect(window, 100, 20, 200, 40, Rect{80, 10, 40, 30});
    // Above the pointer the box would start at 20 - 40 - 14 = -34. Holding it at the margin would
    // cover 8 to 48 and hide the anchor at 10 to 40, so it goes below: 10 + 30 + 8 = 48.
    EXPECT_EQ(top.y, 48);
    // Near the top without an anchor: kept at the top margin.
    EXPECT_EQ(tooltip_box_rect(window, 100, 20, 200, 40, Rect{}).y, 8);
}

TEST(Text_Key, EqualityAndHashCoverEveryField) {
    // These made-up addresses serve as identities only. The key functions must not read through
    // them, or the test would crash.
    auto* font_a = reinterpret_cast<TTF_Font*>(0x1000);
    auto* font_b = reinterpret_cast<TTF_Font*>(0x2000);
    Text_Draw_Key base{"word", font_a, 3, 0, false, 1.0f, 0xff0000ffu};
    // All but the last variant change a single field, so leaving a field out of the comparison
    // makes its variant compare equal and fail.
    Text_Draw_Key variants[] = {
        {"word", font_b, 3, 0, false, 1.0f, 0xff0000ffu}, {"word", font_a, 4, 0, false, 1.0f, 0xff0000ffu},
        {"word", font_a, 3, 80, false, 1.0f, 0xff0000ffu}, {"word", font_a, 3, 0, true, 1.0f, 0xff0000ffu},
        {"word", font_a, 3, 0, false, 1.5f, 0xff0000ffu}, {"word", font_a, 3, 0, false, 1.0f, 0xffffffffu},
        {"Word", font_a, 3, 0, false, 1.0f, 0xff0000ffu}, {"word", font_a, 3, 0, false, 0.0f, 0},
    };
    for (const Text_Draw_Key& v : variants) EXPECT_FALSE(text_draw_key_equal(base, v));
    Text_Draw_Key copy = base;
    EXPECT_TRUE(text_draw_key_equal(base, copy));
    EXPECT_EQ(text_draw_key_hash(base), text_draw_key_hash(copy));
    Text_Draw_Key plus_zero{"m", font_a, 1, 0, false, 0.0f, 0};
    Text_Draw_Key minus_zero{"m", font_a, 1, 0, false, -0.0f, 0};
    EXPECT_TRUE(text_draw_key_equal(plus_zero, minus_zero));
    // The two zeros compare equal but differ in their bits. A hash over the raw bits would tell
    // them apart and break the rule that equal keys share a hash.
    EXPECT_EQ(text_draw_key_hash(plus_zero), text_draw_key_hash(minus_zero));
    Text_Draw_Key nan{"m", font_a, 1, 0, false, std::nanf(""), 0};
    // NaN is unequal even to itself, so a key that holds one does not match its own copy and could
    // not be found again in a hash table.
    EXPECT_FALSE(text_draw_key_equal(nan, nan));
}
