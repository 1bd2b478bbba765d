// The text-size footer of a text area, the wheel over a text area, the marked field's edit mark through undo,
// and the fields of dictionary sense rows.
#include <gtest/gtest.h>

#include "toolkit_fixture.h"

static Text_Input_State& slot_of(UI_State& ui, Input_Field field) { return ui.inputs[static_cast<size_t>(field)]; }

TEST(Wheel, TextAreaTakesWhatItCanAndPassesTheRest) {
    struct Case { float scroll, max_scroll, wheel, want_scroll, remaining; } cases[] = {
        {0, 200, -1, 52, 0},
        {180, 200, -1, 200, -0.61538464f},  // 20 px taken, the rest goes to the page
        {0, 200, 1, 0, 1},                  // at the top: the whole notch goes on
        {0, 0, -2, 0, -2},                  // nothing to scroll
    };
    for (const Case& c : cases) {
        Text_Input_State slot{};
        slot.scroll = c.scroll;
        slot.max_scroll = c.max_scroll;
        slot.ensure_caret_visible = true;
        EXPECT_FLOAT_EQ(scroll_text_area_wheel(&slot, c.wheel), c.remaining);
        EXPECT_FLOAT_EQ(slot.scroll, c.want_scroll);
        EXPECT_FALSE(slot.ensure_caret_visible);  // the caret must not pull the view back
    }
}

// ---- The Reader's source-edited flag ------------------------------------------------------------

struct Reader_Source_Fixture {
    UI_State ui{};
    Text_Edit_Mark mark;  // the Reader's mark of its source text
    std::string text = "translated source";
    std::string document_text = "translated source";

    Reader_Source_Fixture() {
        ui.services.data = this;
        ui.services.is_unedited_text = [](void* data, UI_State*, std::string_view value) {
            return value == static_cast<Reader_Source_Fixture*>(data)->document_text;
        };
        mark = Text_Edit_Mark{0, 7, &document_text};
        ui.edit_mark = &mark;
        bind_input_value(&ui, Input_Field::Manual_Text, &text);
        ui.active_field = Input_Field::Manual_Text;
        slot_of(ui, Input_Field::Manual_Text).caret = slot_of(ui, Input_Field::Manual_Text).anchor =
            static_cast<int64_t>(text.size());
    }
    ~Reader_Source_Fixture() { free_all_text_histories(&ui); }
};

TEST(Reader_Source, UndoingBackToTheTranslatedTextMakesItUneditedAgain) {
    Reader_Source_Fixture f;
    insert_active_input_text(&f.ui, "!", Text_Edit_Kind::Other);
    EXPECT_EQ(f.mark.edited, 1);
    ASSERT_TRUE(text_history_replay_value(&f.ui, false));
    EXPECT_EQ(f.text, "translated source");
    EXPECT_EQ(f.mark.edited, 0);
    ASSERT_TRUE(text_history_replay_value(&f.ui, true));
    EXPECT_EQ(f.mark.edited, 1);
}

TEST(Reader_Source, AnUndoStaysEditedWhenTheReaderMovedOnOrTheTextIsNoDocument) {
    {
        Reader_Source_Fixture f;
        insert_active_input_text(&f.ui, "!", Text_Edit_Kind::Other);
        f.mark.reference = 8;  // the Reader now shows another text
        ASSERT_TRUE(text_history_replay_value(&f.ui, false));
        EXPECT_EQ(f.mark.edited, 1);
    }
    {
        Reader_Source_Fixture f;
        insert_active_input_text(&f.ui, "!", Text_Edit_Kind::Other);
        f.document_text = "something else";  // the Reader no longer holds a document for the text
        ASSERT_TRUE(text_history_replay_value(&f.ui, false));
        EXPECT_EQ(f.mark.edited, 1);
    }
    {
        // Other fields leave the Reader's flag alone.
        Reader_Source_Fixture f;
        std::string alias;
        bind_input_value(&f.ui, Input_Field::Alias, &alias);
        f.ui.active_field = Input_Field::Alias;
        insert_active_input_text(&f.ui, "x", Text_Edit_Kind::Typed);
        EXPECT_EQ(alias, "x");
        EXPECT_EQ(f.mark.edited, 0);
    }
}

struct Sense_Rows_Fixture {
    Headless_UI h{600, 300, true};
    std::string meanings[2] = {"first meaning", "second meaning"};
    std::string parts[2] = {"noun", "verb"};
    Text_Input_State meaning_slots[2]{}, part_slots[2]{};

    Sense_Rows_Fixture() {
        for (size_t i = 0; i < 2; i++) {
            h.ui.input_rows[static_cast<size_t>(Input_Rows::Vocabulary_Senses)].rows.push_back(
                Sense_Row_Fields{&meanings[i], &parts[i], &meaning_slots[i], &part_slots[i]});
        }
    }
    ~Sense_Rows_Fixture() {
        // The rows go before the UI: nothing of the UI's teardown may reach them.
        leave_active_input(&h.ui);
        free_sense_text_histories(h.ui.input_rows[static_cast<size_t>(Input_Rows::Vocabulary_Senses)].rows);
        h.ui.input_rows[static_cast<size_t>(Input_Rows::Vocabulary_Senses)].rows.clear();
    }
    // Draws row i's part-of-speech field at y = 50 * i and presses it.
    void press_part(int64_t row) {
        for (int64_t i = 0; i < 2; i++) {
            Text_Input_Args args{};
            args.field = Input_Field::Vocabulary_Part_Of_Speech;
            args.value = &parts[i];
            args.slot = &part_slots[i];
            args.sense_row = i;
            bool pressed = i == row;
            h.mouse(300, static_cast<int32_t>(50 * i + 20), pressed);
            text_input(&h.ui, Rect{0, static_cast<int32_t>(50 * i), 400, 40}, args);
        }
        h.end_frame();
    }
};

TEST(Sense_Rows, EachRowEditsItsOwnTextThroughItsOwnSlot) {
    Sense_Rows_Fixture f;
    f.press_part(1);
    EXPECT_EQ(f.h.ui.active_field, Input_Field::Vocabulary_Part_Of_Speech);
    EXPECT_EQ(f.h.ui.input_rows[static_cast<size_t>(Input_Rows::Vocabulary_Senses)].selected, 1);
    EXPECT_EQ(active_input_slot(&f.h.ui), &f.part_slots[1]);
    insert_active_input_text(&f.h.ui, "s", Text_Edit_Kind::Typed);
    EXPECT_EQ(f.parts[1], "verbs");
    EXPECT_EQ(f.parts[0], "noun");
    ASSERT_NE(f.part_slots[1].history, nullptr);
    // Another row of the same field: the first row is left (its step sealed), the second takes the keys.
    f.press_part(0);
    EXPECT_EQ(f.h.ui.input_rows[static_cast<size_t>(Input_Rows::Vocabulary_Senses)].selected, 0);
    EXPECT_TRUE(f.part_slots[1].history->sealed);
    insert_active_input_text(&f.h.ui, "s", Text_Edit_Kind::Typed);
    EXPECT_EQ(f.parts[0], "nouns");
    EXPECT_EQ(f.parts[1], "verbs");
    // Undo in row 0 touches row 0 only.
    EXPECT_TRUE(text_history_replay_value(&f.h.ui, false));
    EXPECT_EQ(f.parts[0], "noun");
    EXPECT_EQ(f.parts[1], "verbs");
    // A row index outside the list: no slot, no value; editing does nothing and leaving just ends it.
    f.h.ui.input_rows[static_cast<size_t>(Input_Rows::Vocabulary_Senses)].selected = 5;
    EXPECT_EQ(active_input_slot(&f.h.ui), nullptr);
    insert_active_input_text(&f.h.ui, "x", Text_Edit_Kind::Typed);
    EXPECT_EQ(f.parts[0], "noun");
    leave_active_input(&f.h.ui);
    EXPECT_EQ(f.h.ui.active_field, Input_Field::None);
}

TEST(Sense_Rows, FreeingTheirHistoriesLeavesOtherFieldsAlone) {
    Sense_Rows_Fixture f;
    UI_State& ui = f.h.ui;
    std::string usage;
    bind_input_value(&ui, Input_Field::Vocabulary_Usage, &usage);
    ui.active_field = Input_Field::Vocabulary_Usage;
    insert_active_input_text(&ui, "word", Text_Edit_Kind::Other);
    for (int64_t row = 0; row < 2; row++) {
        ui.active_field = Input_Field::Vocabulary_Meaning;
        ui.input_rows[static_cast<size_t>(Input_Rows::Vocabulary_Senses)].selected = row;
        insert_active_input_text(&ui, "!", Text_Edit_Kind::Other);
    }
    ASSERT_NE(f.meaning_slots[0].history, nullptr);
    ASSERT_NE(f.meaning_slots[1].history, nullptr);
    free_sense_text_histories(ui.input_rows[static_cast<size_t>(Input_Rows::Vocabulary_Senses)].rows);
    EXPECT_EQ(f.meaning_slots[0].history, nullptr);
    EXPECT_EQ(f.meaning_slots[1].history, nullptr);
    ASSERT_NE(slot_of(ui, Input_Field::Vocabulary_Usage).history, nullptr);
    EXPECT_EQ(ui.text_histories.head, slot_of(ui, Input_Field::Vocabulary_Usage).history);  // unlinked from the registry
    EXPECT_EQ(ui.text_histories.head->next, nullptr);
    free_all_text_histories(&ui);
}

// ---- Text-size controls ---------------------------------------------------------------------------

TEST(Text_Size_Controls, CounterFallsBackAsThePaneNarrows) {
    Headless_UI h(600, 300);
    int32_t full = text_width_for_size(&h.ui, "8000 / 8000", Font_Size::Small);
    int32_t compact = text_width_for_size(&h.ui, "8000/8000", Font_Size::Small);
    int32_t label = text_width_for_size(&h.ui, "Text size", Font_Size::Small);
    ASSERT_GT(full, compact);
    struct Case { int32_t room; const char* text; bool label; } cases[] = {
        {full + 12 + label, "8000 / 8000", true},
        {full + 11 + label, "8000 / 8000", false},
        {full - 1, "8000/8000", false},
        {compact - 1, "8000", false},
        {1, "8000", false},
    };
    for (const Case& c : cases) {
        bool with_label = !c.label;
        EXPECT_EQ(text_size_counter(&h.ui, 8000, c.room, &with_label), c.text) << c.room;
        EXPECT_EQ(with_label, c.label) << c.room;
    }
}

TEST(Text_Size_Controls, StepperShowsTheNormalisedZoomAndTheCounterExplainsItself) {
    Headless_UI h(600, 300);
    int32_t source = 64, translation = 0;
    h.ui.settings.source_text_scale_percent = &source;
    h.ui.settings.translation_text_scale_percent = &translation;
    Rect pane{20, 20, 500, 200};  // stepper at x 368..508, y 184..212; counter at (32, 188)
    h.clear();
    h.mouse(380, 190);
    draw_text_size_controls(&h.ui, pane, false, 8000);
    EXPECT_EQ(h.ui.tooltip.text, "Minimum source text size: 60%");  // 64 shows as 60
    EXPECT_EQ(h.pixel(100, 180), opaque(h.ui.theme[5]));        // the separator above the footer
    h.mouse(40, 195);
    draw_text_size_controls(&h.ui, pane, false, 8000);
    EXPECT_EQ(h.ui.tooltip.text, "Source characters, including spaces and line breaks. Limit: 8,000 characters.");
    EXPECT_TRUE(h.any_ink(32, 188, 60, 16, 0xff000000u));

    h.clear();
    h.ui.tooltip = Tooltip_Request{};
    h.mouse(450, 190);
    draw_text_size_controls(&h.ui, pane, true, 8000);
    EXPECT_EQ(h.ui.tooltip.text, "Double-click the percentage to reset translation text size to 100%.");
    EXPECT_NE(h.pixel(100, 180), opaque(h.ui.theme[5]));  // the translation pane has no counter row
    EXPECT_FALSE(h.any_ink(32, 188, 60, 16, 0xff000000u));

    // Under the open definition popup nothing in the footer reacts.
    h.ui.tooltip = Tooltip_Request{};
    h.ui.modal.popup = Rect{300, 100, 300, 200};
    draw_text_size_controls(&h.ui, pane, true, 8000);
    EXPECT_EQ(h.ui.tooltip.text, "");
    EXPECT_EQ(h.ui.mouse_x, 450);
}

TEST(Text_Size_Controls, TheSourceTextAreaDrawsAndHandlesItsFooter) {
    Headless_UI h(600, 400);
    int32_t source = 100;
    h.ui.settings.source_text_scale_percent = &source;
    std::string text = "d\xc3\xa9j\xc3\xa0 vu";  // 7 code points in 9 bytes
    Text_Area_Args args{};
    args.field = Input_Field::Manual_Text;
    args.value = &text;
    args.slot = &slot_of(h.ui, Input_Field::Manual_Text);
    args.default_height = args.minimum_height = args.maximum_height = 200;
    args.zoom_footer = true;
    Rect area{20, 20, 500, 0};
    h.mouse(40, 195);  // over the counter
    text_area(&h.ui, area, args);
    EXPECT_EQ(h.ui.tooltip.text, "Source characters, including spaces and line breaks. Limit: 8,000 characters.");
    bool with_label = false;
    EXPECT_EQ(text_size_counter(&h.ui, 7, 500 - 176, &with_label), "7 / 8000");
    h.end_frame();
    h.mouse(500, 195, true);  // "+" of the stepper
    text_area(&h.ui, area, args);
    EXPECT_EQ(source, 110);
    EXPECT_FALSE(h.ui.left_pressed);
    EXPECT_EQ(h.ui.active_field, Input_Field::None);  // the press did not reach the text
    h.end_frame();
}
