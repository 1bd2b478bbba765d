// The source editor and its footer controls, leaving the source field on a press outside it, finding the text
// area or result document under the pointer, and the Reader's source-edited flag through undo.
#include <gtest/gtest.h>

#include "toolkit_fixture.h"

// Returns a reference, so the tests can plant a slot's rectangle or caret directly and read back
// what the toolkit wrote, without drawing a frame first.
static Text_Input_State& slot_of(UI_State& ui, Input_Field field) { return ui.inputs[static_cast<size_t>(field)]; }

// ---- Leaving the source field -------------------------------------------------------------------

TEST(Source_Focus, PressOutsideTheSourceTextLeavesIt) {
    // The source text area sits at y 100..300 inside a page viewport that shows only y 150..400.
    struct Case {
        const char* name;
        UI_Page page;
        Input_Field field;
        bool history_editor_open;
        // false leaves the viewport empty, which means no clipping: the text's own rectangle
        // decides alone.
        bool with_viewport;
        int32_t x, y;
        bool stays;
    } cases[] = {
        {"inside the text", UI_Page::Reader, Input_Field::Manual_Text, false, true, 50, 200, true},
        {"outside the text", UI_Page::Reader, Input_Field::Manual_Text, false, true, 50, 350, false},
        {"text scrolled out of the viewport", UI_Page::Reader, Input_Field::Manual_Text, false, true, 50, 120, false},
        {"no viewport known: the text alone", UI_Page::Reader, Input_Field::Manual_Text, false, false, 50, 120, true},
        {"on the page scrollbar thumb", UI_Page::Reader, Input_Field::Manual_Text, false, true, 495, 360, true},
        {"another page", UI_Page::Vocabulary, Input_Field::Manual_Text, false, true, 50, 200, false},
        {"History editor, inside", UI_Page::History, Input_Field::History_Source, true, true, 50, 200, true},
        {"History editor, outside", UI_Page::History, Input_Field::History_Source, true, true, 50, 350, false},
        {"History list, editor closed", UI_Page::History, Input_Field::History_Source, false, true, 50, 200, false},
        {"History source on the Reader", UI_Page::Reader, Input_Field::History_Source, true, true, 50, 200, false},
    };
    for (const Case& c : cases) {
        UI_State ui{};
        ui.page = c.page;
        ui.active_field = c.field;
        ui.view_areas.history_editor_open = c.history_editor_open;
        // Text y 100 to 300 and viewport y 150 to 400 overlap in 150 to 300, so a press counts as
        // inside only there: 200 stays, 350 is below the text, 120 is above the viewport.
        slot_of(ui, c.field).rect = Rect{0, 100, 480, 200};
        Page_Viewport page{};
        // The thumb covers x 493 to 500 and y 340 to 380, right of the text's 480 px. The press at
        // (495, 360) hits it, and scrolling the page must not take the focus away.
        if (c.with_viewport) page = Page_Viewport{Rect{0, 150, 500, 250}, Rect{493, 340, 7, 40}};
        ui.view_areas.reader_page = page;
        ui.view_areas.history_editor = page;
        leave_active_input_outside(&ui, c.x, c.y);
        EXPECT_EQ(ui.active_field, c.stays ? c.field : Input_Field::None) << c.name;
    }
    // Other fields are not the source text's business.
    UI_State ui{};
    ui.active_field = Input_Field::Alias;
    leave_active_input_outside(&ui, 5000, 5000);
    EXPECT_EQ(ui.active_field, Input_Field::Alias);
}

// ---- The text area under the pointer ------------------------------------------------------------

struct Routing_Fixture {
    UI_State ui{};
    Text_Input_State sense_meaning{};

    // The rectangles overlap: the two source fields share one place, and the popup with its fields
    // lies over the source text. Which slot comes back therefore depends on the page and the open
    // flags too. ui holds pointers to sense_meaning inside this same object, so the fixture must
    // not be copied or moved.
    Routing_Fixture() {
        slot_of(ui, Input_Field::Manual_Text).rect = Rect{0, 0, 400, 300};
        slot_of(ui, Input_Field::History_Source).rect = Rect{0, 0, 400, 300};
        slot_of(ui, Input_Field::Reader_Definition).rect = Rect{100, 50, 200, 40};
        slot_of(ui, Input_Field::Reader_Usage).rect = Rect{100, 100, 200, 40};
        slot_of(ui, Input_Field::Translation_Edit).rect = Rect{0, 400, 400, 60};
        slot_of(ui, Input_Field::Azure_Voice_Sample).rect = Rect{600, 100, 100, 50};
        slot_of(ui, Input_Field::Vocabulary_Translation).rect = Rect{500, 0, 200, 40};
        slot_of(ui, Input_Field::Vocabulary_Usage).rect = Rect{500, 50, 200, 40};
        sense_meaning.rect = Rect{100, 200, 200, 40};
        // The popup spans y 40 to 260 and its fields leave gaps: usage ends at 140 and the meaning
        // starts at 200, so y 160 is inside the popup but over no field.
        ui.view_areas.reader_definition = Rect{90, 40, 220, 220};
        ui.view_areas.reader_sense_rows = {Sense_Row_Fields{nullptr, nullptr, &sense_meaning, nullptr}};
        ui.view_areas.vocabulary_sense_rows = {Sense_Row_Fields{nullptr, nullptr, &sense_meaning, nullptr}};
        ui.view_areas.voice_settings_dialog = Rect{550, 50, 200, 200};
        ui.view_areas.vocabulary_editor = Rect{480, 0, 300, 300};
    }
    Text_Input_State* slot(Input_Field field) { return &slot_of(ui, field); }
};

// Opens the layers one after another and asks about the same points again, so a changed answer
// comes from the flag alone. The point (150, 210) belongs to the source text, then to the sense
// meaning once the popup is open. The voice dialog opens on top of the open popup and wins.
TEST(Input_Slot_At_Point, ModalLayersComeFirst) {
    Routing_Fixture f;
    UI_State& ui = f.ui;
    EXPECT_EQ(input_slot_at_point(&ui, 10, 10), f.slot(Input_Field::Manual_Text));
    EXPECT_EQ(input_slot_at_point(&ui, 150, 210), f.slot(Input_Field::Manual_Text));  // popup closed
    ui.view_areas.reader_definition_open = true;
    EXPECT_EQ(input_slot_at_point(&ui, 150, 60), f.slot(Input_Field::Reader_Definition));
    EXPECT_EQ(input_slot_at_point(&ui, 150, 110), f.slot(Input_Field::Reader_Usage));
    EXPECT_EQ(input_slot_at_point(&ui, 150, 210), &f.sense_meaning);
    EXPECT_EQ(input_slot_at_point(&ui, 150, 160), nullptr);  // inside the popup, over no field: not the source
    EXPECT_EQ(input_slot_at_point(&ui, 10, 10), f.slot(Input_Field::Manual_Text));
    // The voice settings dialog is modal: only its sample text scrolls, and only inside the dialog.
    ui.voice_settings_dialog_open = true;
    EXPECT_EQ(input_slot_at_point(&ui, 650, 120), f.slot(Input_Field::Azure_Voice_Sample));
    EXPECT_EQ(input_slot_at_point(&ui, 10, 10), nullptr);
    ui.voice_settings_dialog_open = false;
    ui.view_areas.reader_definition_open = false;
    EXPECT_EQ(input_slot_at_point(&ui, 10, 420), nullptr);
    ui.translation_edit_open = true;
    EXPECT_EQ(input_slot_at_point(&ui, 10, 420), f.slot(Input_Field::Translation_Edit));
}

TEST(Input_Slot_At_Point, PagesAndViewports) {
    Routing_Fixture f;
    UI_State& ui = f.ui;
    // Clips the source text to y 100 and below: its rectangle still starts at 0, but (10, 10) no
    // longer finds it.
    ui.view_areas.reader_page.viewport = Rect{0, 100, 400, 400};
    EXPECT_EQ(input_slot_at_point(&ui, 10, 10), nullptr);  // scrolled above the page's viewport
    EXPECT_EQ(input_slot_at_point(&ui, 10, 150), f.slot(Input_Field::Manual_Text));
    ui.page = UI_Page::History;
    EXPECT_EQ(input_slot_at_point(&ui, 10, 150), nullptr);  // the History list has no source text
    ui.view_areas.history_editor_open = true;
    EXPECT_EQ(input_slot_at_point(&ui, 10, 150), f.slot(Input_Field::History_Source));
    ui.page = UI_Page::Settings;
    EXPECT_EQ(input_slot_at_point(&ui, 10, 150), nullptr);
    ui.page = UI_Page::Vocabulary;
    EXPECT_EQ(input_slot_at_point(&ui, 550, 10), nullptr);  // editor closed
    ui.view_areas.vocabulary_editor_open = true;
    EXPECT_EQ(input_slot_at_point(&ui, 550, 10), f.slot(Input_Field::Vocabulary_Translation));
    EXPECT_EQ(input_slot_at_point(&ui, 550, 60), nullptr);  // the compact editor shows the translation only
    ui.view_areas.vocabulary_full_editor = true;
    EXPECT_EQ(input_slot_at_point(&ui, 550, 60), f.slot(Input_Field::Vocabulary_Usage));
    // The slot is moved into the vocabulary editor, which spans x 480 to 780; at its old place, x
    // 100 to 300, it lay outside.
    f.sense_meaning.rect = Rect{500, 200, 200, 40};
    EXPECT_EQ(input_slot_at_point(&ui, 550, 210), &f.sense_meaning);
}

TEST(Wheel, TextAreaTakesWhatItCanAndPassesTheRest) {
    // One notch is 52 px and a negative wheel value scrolls down. From 180 with a maximum of 200
    // just 20 px fit, which is 20 / 52 = 0.385 of the notch, so -0.615 is left over for the page.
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
        // Set beforehand in each row, because the wheel must clear it even where the view does not
        // move.
        slot.ensure_caret_visible = true;
        EXPECT_FLOAT_EQ(scroll_text_area_wheel(&slot, c.wheel), c.remaining);
        EXPECT_FLOAT_EQ(slot.scroll, c.want_scroll);
        EXPECT_FALSE(slot.ensure_caret_visible);  // the caret must not pull the view back
    }
}

TEST(Wheel, ResultDocumentOnlyWhenItsLayoutIsCurrent) {
    // A non-null App pointer is all this test needs: it holds its own address and must not be
    // dereferenced.
    App* some_app = reinterpret_cast<App*>(&some_app);
    float reader_offset = 100, history_offset = 0;
    UI_State ui{};
    ui.app = some_app;
    // The first value says whether the layout is current. The offset is passed by address so that
    // the wheel can move it: one notch takes it from 100 to 152.
    ui.view_areas.reader_result = Result_Document_View{true, Rect{0, 0, 500, 400}, &reader_offset, 300};
    ui.view_areas.history_result = Result_Document_View{false, Rect{0, 0, 500, 400}, &history_offset, 300};

    Result_Wheel wheel = scroll_result_document_wheel(&ui, 10, 10, -1);
    EXPECT_TRUE(wheel.handled);
    EXPECT_FLOAT_EQ(reader_offset, 152);
    EXPECT_FLOAT_EQ(wheel.remaining, 0);
    wheel = scroll_result_document_wheel(&ui, 900, 10, -1);  // outside the viewport: handled, nothing moves
    // handled and remaining are separate answers: the page has a current layout, yet outside its
    // viewport the whole notch is left over.
    EXPECT_TRUE(wheel.handled);
    EXPECT_FLOAT_EQ(wheel.remaining, -1);
    EXPECT_FLOAT_EQ(reader_offset, 152);

    ui.page = UI_Page::History;  // its cached layout is stale
    wheel = scroll_result_document_wheel(&ui, 10, 10, -1);
    EXPECT_FALSE(wheel.handled);
    EXPECT_FLOAT_EQ(wheel.remaining, -1);
    EXPECT_FLOAT_EQ(history_offset, 0);
    ui.page = UI_Page::Vocabulary;
    EXPECT_FALSE(scroll_result_document_wheel(&ui, 10, 10, -1).handled);
    ui.page = UI_Page::Reader;
    ui.app = nullptr;
    EXPECT_FALSE(scroll_result_document_wheel(&ui, 10, 10, -1).handled);
    EXPECT_FLOAT_EQ(reader_offset, 152);
}

// ---- The Reader's source-edited flag ------------------------------------------------------------

struct Reader_Source_Fixture {
    UI_State ui{};
    std::string text = "translated source";
    std::string document_text = "translated source";

    Reader_Source_Fixture() {
        // A lambda without captures turns into a plain function pointer, so the fixture reaches it
        // through data. document_text is compared at call time, which lets a test change it after
        // the edit.
        ui.services.data = this;
        ui.services.is_reader_document = [](void* data, UI_State*, std::string_view value) {
            return value == static_cast<Reader_Source_Fixture*>(data)->document_text;
        };
        // Starts unedited with reference 7; a test that writes 8 stands for a Reader that moved to
        // another text.
        ui.reader_source = Reader_Source_State{0, 7, &document_text};
        bind_input_value(&ui, Input_Field::Manual_Text, &text);
        ui.active_field = Input_Field::Manual_Text;
        slot_of(ui, Input_Field::Manual_Text).caret = slot_of(ui, Input_Field::Manual_Text).anchor =
            static_cast<int64_t>(text.size());
    }
    ~Reader_Source_Fixture() { free_all_text_histories(&ui); }
};

// The flag follows the text, not the number of edits: the insert sets it, the undo (false) clears
// it because the text is the Reader's document again, and the redo (true) sets it once more.
TEST(Reader_Source, UndoingBackToTheTranslatedTextMakesItUneditedAgain) {
    Reader_Source_Fixture f;
    insert_active_input_text(&f.ui, "!", Text_Edit_Kind::Other);
    EXPECT_EQ(f.ui.reader_source.source_edited, 1);
    ASSERT_TRUE(text_history_replay_value(&f.ui, false));
    EXPECT_EQ(f.text, "translated source");
    EXPECT_EQ(f.ui.reader_source.source_edited, 0);
    ASSERT_TRUE(text_history_replay_value(&f.ui, true));
    EXPECT_EQ(f.ui.reader_source.source_edited, 1);
}

// An undo clears the flag on two conditions: the reference is the one from before the edit, and
// is_reader_document accepts the text. The first two blocks each break one of them; the undo
// itself still succeeds.
TEST(Reader_Source, AnUndoStaysEditedWhenTheReaderMovedOnOrTheTextIsNoDocument) {
    {
        Reader_Source_Fixture f;
        insert_active_input_text(&f.ui, "!", Text_Edit_Kind::Other);
        f.ui.reader_source.reference = 8;  // the Reader now shows another text
        ASSERT_TRUE(text_history_replay_value(&f.ui, false));
        EXPECT_EQ(f.ui.reader_source.source_edited, 1);
    }
    {
        Reader_Source_Fixture f;
        insert_active_input_text(&f.ui, "!", Text_Edit_Kind::Other);
        f.document_text = "something else";  // the Reader no longer holds a document for the text
        ASSERT_TRUE(text_history_replay_value(&f.ui, false));
        EXPECT_EQ(f.ui.reader_source.source_edited, 1);
    }
    {
        // Other fields leave the Reader's flag alone.
        Reader_Source_Fixture f;
        std::string alias;
        bind_input_value(&f.ui, Input_Field::Alias, &alias);
        f.ui.active_field = Input_Field::Alias;
        insert_active_input_text(&f.ui, "x", Text_Edit_Kind::Typed);
        EXPECT_EQ(alias, "x");
        EXPECT_EQ(f.ui.reader_source.source_edited, 0);
    }
}

// Two vocabulary rows, each with its own strings and slots, to which h.ui holds pointers. Members
// are destroyed in reverse order, so the strings and slots go before h although h still points at
// them; the destructor has to empty the row list first.
struct Sense_Rows_Fixture {
    Headless_UI h{600, 300, true};
    std::string meanings[2] = {"first meaning", "second meaning"};
    std::string parts[2] = {"noun", "verb"};
    Text_Input_State meaning_slots[2]{}, part_slots[2]{};

    Sense_Rows_Fixture() {
        for (size_t i = 0; i < 2; i++) {
            h.ui.view_areas.vocabulary_sense_rows.push_back(
                Sense_Row_Fields{&meanings[i], &parts[i], &meaning_slots[i], &part_slots[i]});
        }
    }
    // The order matters: leaving the field needs the row list to find the active slot, freeing the
    // histories walks that list, and clearing it comes last, or the histories could no longer be
    // reached through it.
    ~Sense_Rows_Fixture() {
        // The rows go before the UI: nothing of the UI's teardown may reach them.
        leave_active_input(&h.ui);
        free_sense_text_histories(h.ui.view_areas.vocabulary_sense_rows);
        h.ui.view_areas.vocabulary_sense_rows.clear();
    }
    // Draws row i's part-of-speech field at y = 50 * i and presses it.
    void press_part(int64_t row) {
        // Both rows are drawn in the same frame with the pointer moved into each in turn (y 20,
        // then 70), and pressed is true for the chosen row alone.
        for (int64_t i = 0; i < 2; i++) {
            Text_Input_Args args{};
            args.field = Input_Field::Vocabulary_Part_Of_Speech;
            args.value = &parts[i];
            args.slot = &part_slots[i];
            // The two rows share one Input_Field, so this index is what tells them apart.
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
    EXPECT_EQ(f.h.ui.view_areas.vocabulary_sense_row, 1);
    EXPECT_EQ(active_input_slot(&f.h.ui), &f.part_slots[1]);
    // The press at x 300 lies right of the short word, so the caret is at its end and the letter
    // is appended.
    insert_active_input_text(&f.h.ui, "s", Text_Edit_Kind::Typed);
    EXPECT_EQ(f.parts[1], "verbs");
    EXPECT_EQ(f.parts[0], "noun");
    ASSERT_NE(f.part_slots[1].history, nullptr);
    // Another row of the same field: the first row is left (its step sealed), the second takes the keys.
    f.press_part(0);
    EXPECT_EQ(f.h.ui.view_areas.vocabulary_sense_row, 0);
    EXPECT_TRUE(f.part_slots[1].history->sealed);
    insert_active_input_text(&f.h.ui, "s", Text_Edit_Kind::Typed);
    EXPECT_EQ(f.parts[0], "nouns");
    EXPECT_EQ(f.parts[1], "verbs");
    // Undo in row 0 touches row 0 only.
    EXPECT_TRUE(text_history_replay_value(&f.h.ui, false));
    EXPECT_EQ(f.parts[0], "noun");
    EXPECT_EQ(f.parts[1], "verbs");
    // A row index outside the list: no slot, no value; editing does nothing and leaving just ends it.
    f.h.ui.view_areas.vocabulary_sense_row = 5;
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
    // Sets field and row directly instead of drawing and pressing; the pair picks the slot that
    // gets the edit.
    for (int64_t row = 0; row < 2; row++) {
        ui.active_field = Input_Field::Vocabulary_Meaning;
        ui.view_areas.vocabulary_sense_row = row;
        insert_active_input_text(&ui, "!", Text_Edit_Kind::Other);
    }
    ASSERT_NE(f.meaning_slots[0].history, nullptr);
    ASSERT_NE(f.meaning_slots[1].history, nullptr);
    free_sense_text_histories(ui.view_areas.vocabulary_sense_rows);
    EXPECT_EQ(f.meaning_slots[0].history, nullptr);
    EXPECT_EQ(f.meaning_slots[1].history, nullptr);
    ASSERT_NE(slot_of(ui, Input_Field::Vocabulary_Usage).history, nullptr);
    EXPECT_EQ(ui.text_histories.head, slot_of(ui, Input_Field::Vocabulary_Usage).history);  // unlinked from the registry
    EXPECT_EQ(ui.text_histories.head->next, nullptr);
    free_all_text_histories(&ui);
}

// ---- Text-size controls and the source editor ---------------------------------------------------

TEST(Text_Size_Controls, CounterFallsBackAsThePaneNarrows) {
    Headless_UI h(600, 300);
    // Widths are measured, not written as numbers, so the limits below hold for whatever font is
    // loaded.
    int32_t full = text_width_for_size(&h.ui, "8000 / 8000", Font_Size::Small);
    int32_t compact = text_width_for_size(&h.ui, "8000/8000", Font_Size::Small);
    int32_t label = text_width_for_size(&h.ui, "Text size", Font_Size::Small);
    ASSERT_GT(full, compact);
    // The counter shrinks in steps. The label needs 12 px of gap: with one pixel less it is
    // dropped. Next the spaces go, then the limit, and the bare count stays even with room for 1
    // px.
    struct Case { int32_t room; const char* text; bool label; } cases[] = {
        {full + 12 + label, "8000 / 8000", true},
        {full + 11 + label, "8000 / 8000", false},
        {full - 1, "8000/8000", false},
        {compact - 1, "8000", false},
        {1, "8000", false},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected answer, so a call that leaves it unwritten fails.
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
    // The stepper sits 12 px from the pane's right edge (520 - 508) and 8 px above its bottom (220
    // - 212). Pointer x 380 is over its left button and 450 over the percentage.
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
    // Emptied so that the tooltip checked next cannot be left over from the source pane.
    h.ui.tooltip = Tooltip_Request{};
    h.mouse(450, 190);
    draw_text_size_controls(&h.ui, pane, true, 8000);
    EXPECT_EQ(h.ui.tooltip.text, "Double-click the percentage to reset translation text size to 100%.");
    EXPECT_NE(h.pixel(100, 180), opaque(h.ui.theme[5]));  // the translation pane has no counter row
    EXPECT_FALSE(h.any_ink(32, 188, 60, 16, 0xff000000u));

    // Under the open definition popup nothing in the footer reacts.
    h.ui.tooltip = Tooltip_Request{};
    h.ui.view_areas.reader_definition_open = true;
    // The popup covers the pointer at (450, 190), so the stepper must not set a tooltip. The
    // pointer position itself has to be unchanged after the call.
    h.ui.view_areas.reader_definition = Rect{300, 100, 300, 200};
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
    // Equal heights make the area 200 px high, the same 500 by 200 px at (20, 20) as the pane in
    // the test above, so the footer lies at the same coordinates.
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
    // The footer takes the press before the text does, so one click changes the zoom by 10 and
    // leaves the field inactive.
    EXPECT_FALSE(h.ui.left_pressed);
    EXPECT_EQ(h.ui.active_field, Input_Field::None);  // the press did not reach the text
    h.end_frame();
}

// A source pane with a hand-written layout, so the tests know where each button is.
// source_text_editor gets no pointer to the text; it finds it through the binding made in the
// constructor.
struct Source_Editor_Fixture {
    Headless_UI h{700, 500};
    std::string text = "text to read";
    int32_t zoom = 100;
    Source_Pane_Layout layout{};

    Source_Editor_Fixture() {
        bind_input_value(&h.ui, Input_Field::Manual_Text, &text);
        h.ui.settings.source_text_scale_percent = &zoom;
        // Clear spans x 464 to 552 and Paste 368 to 456, both y 30 to 66; the text spans x 36 to
        // 604 and y 72 to 372. The presses in the tests are aimed at these.
        layout.rect = Rect{20, 20, 600, 366};
        layout.title_x = 72;
        layout.title_y = 33;
        layout.title_width = 300;
        layout.text = Rect{36, 72, 568, 300};
        layout.clear = Rect{464, 30, 88, 36};
        layout.paste = Rect{368, 30, 88, 36};
        layout.toggle = Rect{576, 32, 32, 32};
        layout.divider = Rect{564, 34, 1, 28};
    }
    ~Source_Editor_Fixture() { free_all_text_histories(&h.ui); }
    // Draws one whole frame per call. A press and what it brings up can fall in different frames:
    // Clear empties the text in one, and the undo button is looked for in the next.
    void frame(int32_t x, int32_t y, bool press) {
        h.clear();
        h.mouse(x, y, press);
        source_text_editor(&h.ui, layout, true);
        h.end_frame();
    }
};

TEST(Source_Editor, ClearShowsTheUndoButtonInPlaceOfThePlaceholderAndPasteAppends) {
    Headless_UI once(1, 1, false);  // SDL video for the clipboard
    Source_Editor_Fixture f;
    f.frame(0, 0, false);
    EXPECT_EQ(slot_of(f.h.ui, Input_Field::Manual_Text).rect.height, 300);
    f.frame(500, 40, true);  // "Clear"
    EXPECT_EQ(f.text, "");
    EXPECT_TRUE(can_restore_cleared_source(&f.h.ui, Input_Field::Manual_Text));
    // The undo-clear button sits 12 px below the text area's top, centred.
    f.frame(320, 100, false);
    // The pointer at x 320 is in the middle of the text area (36 + 568 / 2), and y 100 is 16 px
    // below the button's top at 84.
    EXPECT_EQ(f.h.ui.tooltip.text, "Restore the source text cleared from this editor.");
    f.frame(320, 100, true);
    EXPECT_EQ(f.text, "text to read");
    EXPECT_EQ(f.h.ui.active_field, Input_Field::Manual_Text);

    ASSERT_TRUE(SDL_SetClipboardText(" and more"));
    slot_of(f.h.ui, Input_Field::Manual_Text).caret = 0;  // Paste first moves the caret to the end
    slot_of(f.h.ui, Input_Field::Manual_Text).anchor = 0;
    f.frame(400, 40, true);  // "Paste"
    EXPECT_EQ(f.text, "text to read and more");
}

TEST(Source_Editor, ACollapsedPaneForgetsItsTextArea) {
    Source_Editor_Fixture f;
    f.frame(0, 0, false);
    // Checks that there was a rectangle to forget, or the zero below would prove nothing.
    ASSERT_GT(slot_of(f.h.ui, Input_Field::Manual_Text).rect.width, 0);
    f.layout.collapsed = true;
    f.layout.text = f.layout.paste = f.layout.clear = Rect{};
    f.frame(0, 0, false);
    EXPECT_EQ(slot_of(f.h.ui, Input_Field::Manual_Text).rect.width, 0);
    // The point (100, 100) lies in the old text rectangle. With the stored width at 0 it counts as
    // outside, so the field is left.
    f.h.ui.active_field = Input_Field::Manual_Text;
    leave_active_input_outside(&f.h.ui, 100, 100);  // a press where the text used to be
    EXPECT_EQ(f.h.ui.active_field, Input_Field::None);
}
