// Caret and selection geometry over flows and single text objects: soft line ends, right-to-left lines,
// empty editors, bare line breaks in a selection and selections that run below the clip.
#include <gtest/gtest.h>

#include "toolkit_fixture.h"

static const char* const arabic_words = "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7 \xd8\xa8\xd8\xa7\xd9\x84\xd8\xb9\xd8\xa7\xd9\x84\xd9\x85";  // مرحبا بالعالم

struct Flow_Fixture {
    Headless_UI h{600, 400};
    Editor_Flow flow{};
    Rect area{0, 0, 400, 300};  // text origin at (12, 10)

    ~Flow_Fixture() { clear_editor_flow(&flow); }
    bool lay_out(std::string_view text, int32_t wrap) {
        return update_editor_flow(&flow, h.ui.fonts.small, text, wrap, 1, true, true);
    }
    int32_t line_skip() const { return TTF_GetFontLineSkip(flow.font); }
    TTF_SubString visual_line(int index) const {
        TTF_SubString line{};
        EXPECT_TRUE(TTF_GetTextSubStringForLine(flow.lines[0].text, index, &line));
        return line;
    }
};

TEST(Caret_Geometry, AClickRightOfAWrappedLineStaysAtThatLinesEnd) {
    Flow_Fixture f;
    ASSERT_TRUE(f.lay_out("alpha beta gamma delta epsilon zeta eta theta iota kappa", 150));
    ASSERT_EQ(f.flow.lines.size(), 1u);
    ASSERT_GE(f.flow.lines[0].line_count, 3);
    TTF_SubString second = f.visual_line(1);
    int32_t skip = f.line_skip();
    Editor_Hit hit = editor_position_at_point(f.flow, f.area, 0, 12 + 350, 10 + skip / 2, 1);
    EXPECT_EQ(hit.position, second.offset);  // the end of line 0 is the start of line 1 in bytes
    EXPECT_TRUE(hit.at_line_end);
    // With the line-end flag the caret is drawn at the right end of the first line, not before line 1.
    SDL_Rect at_end{}, at_start{};
    ASSERT_TRUE(editor_caret_rect(f.flow, hit.position, true, &at_end));
    ASSERT_TRUE(editor_caret_rect(f.flow, hit.position, false, &at_start));
    EXPECT_EQ(at_end.y, 0);
    EXPECT_GT(at_end.x, 100);
    EXPECT_EQ(at_start.y, skip);
    EXPECT_LT(at_start.x, 5);
    // A click in the middle of a line is no line end.
    Editor_Hit middle = editor_position_at_point(f.flow, f.area, 0, 12 + 20, 10 + skip + skip / 2, 1);
    EXPECT_FALSE(middle.at_line_end);
    EXPECT_GT(middle.position, second.offset);
}

TEST(Caret_Geometry, RightToLeftLinesAndEmptyEditors) {
    Flow_Fixture f;
    Editor_Hit empty = editor_position_at_point(f.flow, f.area, 0, 100, 20, 1);
    EXPECT_EQ(empty.position, 0);
    EXPECT_FALSE(empty.at_line_end);

    std::string text = arabic_words;
    ASSERT_TRUE(f.lay_out(text, 380));

    // The single-line field: the left half of the leftmost cluster of a right-to-left word is after it.
    TTF_Text* object = TTF_CreateText(nullptr, f.h.ui.fonts.small, text.data(), text.size());
    ASSERT_NE(object, nullptr);
    Rect field{0, 0, 400, 40};  // text left at 12
    EXPECT_EQ(text_byte_at_point(object, text, field, 0, 12 + 1, 1), static_cast<int64_t>(text.size()));
    int w = 0, h = 0;
    ASSERT_TRUE(TTF_GetTextSize(object, &w, &h));
    EXPECT_EQ(text_byte_at_point(object, text, field, 0, 12 + w - 1, 1), 0);
    TTF_DestroyText(object);
}

// A click beside a row gives the row's logical start or end by the direction of its paragraph, whatever the
// direction of the run next to the point: a right-to-left row that ends in a number has that number at its
// left, and a left-to-right row may end in Arabic at its right. Rows of wrapped paragraphs too.
TEST(Caret_Geometry, BesideARowItsParagraphsDirectionGivesStartOrEnd) {
    const struct {
        const char* name;
        const char* text;
        int32_t wrap;
        bool right_to_left;
    } cases[] = {
        {"Arabic words", arabic_words, 380, true},
        {"a right-to-left line that ends in a number", "מחיר 3.50 ש״ח, 2024", 380, true},
        {"a right-to-left line that starts with a number", "2024 מחיר 3.50 ש״ח", 380, true},
        {"a left-to-right line that ends in Arabic", "The word هذا نص", 380, false},
        {"a wrapped right-to-left paragraph with numbers",
         "המחיר הוא 3.50 ש״ח, 2024 ואחר כך עלה ל-4.20 ש״ח בשנת 2025 ועוד 17", 130, true},
        {"a wrapped left-to-right paragraph with Arabic", "The word هذا نص means peace, and عربي في على today", 130, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Flow_Fixture f;
        std::string text = c.text;
        ASSERT_TRUE(f.lay_out(text, c.wrap));
        const int32_t skip = f.line_skip();
        size_t rows = 0;
        for (size_t first = 0; first < f.flow.lines.size();) {
            size_t last = first;
            while (last + 1 < f.flow.lines.size() && f.flow.lines[last + 1].continues_row) last++;
            const int64_t start = f.flow.lines[first].start;
            const int64_t end = f.flow.lines[last].start + f.flow.lines[last].length;
            const int32_t y = 10 + f.flow.lines[first].y + skip / 2;
            SCOPED_TRACE("row " + std::to_string(rows) + ": \"" + text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)) + "\"");
            Editor_Hit left = editor_position_at_point(f.flow, f.area, 0, 12 - 4, y, 1);
            Editor_Hit right = editor_position_at_point(f.flow, f.area, 0, 12 + c.wrap + 30, y, 1);
            EXPECT_EQ(left.position, c.right_to_left ? end : start) << "left of the row";
            EXPECT_EQ(left.at_line_end, c.right_to_left);
            EXPECT_EQ(right.position, c.right_to_left ? start : end) << "right of the row";
            EXPECT_EQ(right.at_line_end, !c.right_to_left);
            rows++;
            first = last + 1;
        }
        if (c.wrap < 200) {
            EXPECT_GE(rows, 3u) << "the paragraph wraps";
        } else {
            EXPECT_EQ(rows, 1u);
            // One row: the ends of the text.
            Editor_Hit left = editor_position_at_point(f.flow, f.area, 0, 12 - 4, 10 + skip / 2, 1);
            EXPECT_EQ(left.position, c.right_to_left ? static_cast<int64_t>(text.size()) : 0);
        }
    }
}

// Pixels of the selection colour blended over black.
static bool selected(uint32_t pixel) { return (pixel & 0xff) > 10 && ((pixel >> 16) & 0xff) > 40; }

TEST(Selection_Geometry, BareLineBreaksDrawNoBoxAndAnEndBelowTheClipReturnsNothing) {
    Headless_UI h(400, 300);
    std::string text = "first\n\nthird";
    TTF_TextEngine* engine = TTF_CreateSurfaceTextEngine();
    TTF_Text* object = TTF_CreateText(engine, h.ui.fonts.small, text.data(), text.size());
    ASSERT_NE(object, nullptr);
    TTF_SetTextWrapWhitespaceVisible(object, true);
    int skip = TTF_GetFontLineSkip(h.ui.fonts.small);
    h.clear(0xff000000u);
    Rect all{0, 0, 400, 300};
    Rect last = draw_text_selection(&h.ui, object, 10, 10, 0, static_cast<int64_t>(text.size()), all, text, 1, 0);
    EXPECT_GT(last.width, 0);  // the end was visible: the last box comes back
    EXPECT_EQ(last.y, 10 + 2 * skip);
    int row_first = 10 + skip / 2, row_blank = 10 + skip + skip / 2, row_third = 10 + 2 * skip + skip / 2;
    EXPECT_TRUE(selected(h.pixel(15, row_first)));
    EXPECT_TRUE(selected(h.pixel(15, row_third)));
    for (int x = 0; x < 100; x++) EXPECT_FALSE(selected(h.pixel(x, row_blank))) << x;

    h.clear(0xff000000u);
    Rect first_line_only{0, 0, 400, 10 + skip - 2};
    last = draw_text_selection(&h.ui, object, 10, 10, 0, static_cast<int64_t>(text.size()), first_line_only, text, 1, 0);
    EXPECT_EQ(last.width, 0);
    EXPECT_EQ(last.height, 0);
    EXPECT_TRUE(selected(h.pixel(15, row_first)));
    EXPECT_FALSE(selected(h.pixel(15, row_third)));  // lines outside the clip are not filled
    EXPECT_EQ(text_line_range_extents(object, 10, first_line_only, 0, static_cast<int64_t>(text.size()), 1, 0),
              (std::pair<int64_t, int64_t>{0, 6}));
    TTF_DestroyText(object);
    TTF_DestroySurfaceTextEngine(engine);
}

TEST(Caret_Geometry, UpOntoAShorterWrappedLineStopsAtItsEnd) {
    Headless_UI h(600, 400);
    std::string text = "aaaa bbbb cccccccccccccc";
    bind_input_value(&h.ui, Input_Field::Vocabulary_Usage, &text);
    h.ui.active_field = Input_Field::Vocabulary_Usage;
    Text_Input_State& slot = h.ui.inputs[static_cast<size_t>(Input_Field::Vocabulary_Usage)];
    slot.rect = Rect{0, 0, 178, 200};  // wrap width 150
    Editor_Flow flow{};
    ASSERT_TRUE(update_editor_flow(&flow, h.ui.fonts.small, text, 150, 1, false, true));
    ASSERT_EQ(flow.lines[0].line_count, 2);
    TTF_SubString second{};
    ASSERT_TRUE(TTF_GetTextSubStringForLine(flow.lines[0].text, 1, &second));
    ASSERT_EQ(second.offset, 10);
    SDL_Rect end_of_first{}, end_of_text{};
    ASSERT_TRUE(editor_caret_rect(flow, 10, true, &end_of_first));
    ASSERT_TRUE(editor_caret_rect(flow, static_cast<int64_t>(text.size()), false, &end_of_text));
    ASSERT_GT(end_of_text.x, end_of_first.x);  // the fixture needs the second line to be the longer one
    clear_editor_flow(&flow);

    slot.caret = slot.anchor = static_cast<int64_t>(text.size());
    move_active_input_caret(&h.ui, SDLK_UP, false, false);
    EXPECT_EQ(slot.caret, 10);
    EXPECT_TRUE(slot.caret_at_line_end);  // drawn at the end of the first line, not at the start of the second
    move_active_input_caret(&h.ui, SDLK_DOWN, false, false);
    EXPECT_GT(slot.caret, 10);  // back down into the second line, from the first line's end
    EXPECT_LT(slot.caret, static_cast<int64_t>(text.size()));
    EXPECT_FALSE(slot.caret_at_line_end);
}
