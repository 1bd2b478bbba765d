// The Reader's source editor, leaving the source field on a press outside it, and finding the text area or
// result document under the pointer.
#include <gtest/gtest.h>

#include "toolkit/toolkit_fixture.h"
#include "ui/views.h"

// Checks how screen rectangles decide which text field or document gets a press or a wheel turn,
// and how the source editor keeps its own rectangle up to date. The routing tests write
// rectangles, the page and the open flags straight into the UI state before each call, since the
// result depends on all three. The editor tests instead draw whole frames and let the editor
// record its text area in the field's slot. Slots are found by using the field's enum value as an
// index into the inputs array.
static Text_Input_State& slot_of(UI_State& ui, Input_Field field) { return ui.inputs[static_cast<size_t>(field)]; }

// ---- Leaving the source field -------------------------------------------------------------------

TEST(Source_Focus, PressOutsideTheSourceTextLeavesIt) {
    // The source text area sits at y 100..300 inside a page viewport that shows only y 150..400.
    struct Case {
        // Printed when a case fails, since the loop runs every case through the same check.
        const char* name;
        UI_Page page;
        Input_Field field;
        bool history_editor_open;
        bool with_viewport;
        int32_t x, y;
        // True if the field must still be active after the press, false if no field may be.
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
        // Each case starts from a fresh state, because a press outside clears the active field.
        UI_State ui{};
        UI_View_State views{};
        bind_view_state(&ui, &views);
        ui.page = c.page;
        ui.active_field = c.field;
        ui.views->areas.history_editor_open = c.history_editor_open;
        slot_of(ui, c.field).rect = Rect{0, 100, 480, 200};
        // Left empty, the viewport clips nothing, so a press at y 120 counts as inside the text.
        Page_Viewport page{};
        // Only y 150 to 300 of the text is visible here, which puts y 120 and y 350 outside. The
        // thumb covers x 493 to 500 and y 340 to 380, so (495, 360) misses the 480 wide text but
        // still keeps the field.
        if (c.with_viewport) page = Page_Viewport{Rect{0, 150, 500, 250}, Rect{493, 340, 7, 40}};
        // Both pages get the same geometry, so the cases differ only by page, field, flag and
        // point.
        ui.views->areas.reader_page = page;
        ui.views->areas.history_editor = page;
        leave_active_input_outside(&ui, c.x, c.y);
        EXPECT_EQ(ui.active_field, c.stays ? c.field : Input_Field::None) << c.name;
    }
    // Other fields are not the source text's business.
    UI_State ui{};
    UI_View_State views{};
    bind_view_state(&ui, &views);
    ui.active_field = Input_Field::Alias;
    leave_active_input_outside(&ui, 5000, 5000);
    EXPECT_EQ(ui.active_field, Input_Field::Alias);
}

// ---- The text area under the pointer ------------------------------------------------------------

struct Routing_Fixture {
    UI_View_State views{};
    UI_State ui{};
    // The row lists filled in the constructor hold this member's address, so the fixture must not
    // be copied or moved.
    Text_Input_State sense_meaning{};

    Routing_Fixture() {
        bind_view_state(&ui, &views);
        // Both source texts share one rectangle, so only the page and the open flags can tell them
        // apart.
        slot_of(ui, Input_Field::Manual_Text).rect = Rect{0, 0, 400, 300};
        slot_of(ui, Input_Field::History_Source).rect = Rect{0, 0, 400, 300};
        slot_of(ui, Input_Field::Reader_Definition).rect = Rect{100, 50, 200, 40};
        slot_of(ui, Input_Field::Reader_Usage).rect = Rect{100, 100, 200, 40};
        slot_of(ui, Input_Field::Translation_Edit).rect = Rect{0, 400, 400, 60};
        slot_of(ui, Input_Field::Azure_Voice_Sample).rect = Rect{600, 100, 100, 50};
        slot_of(ui, Input_Field::Vocabulary_Translation).rect = Rect{500, 0, 200, 40};
        slot_of(ui, Input_Field::Vocabulary_Usage).rect = Rect{500, 50, 200, 40};
        sense_meaning.rect = Rect{100, 200, 200, 40};
        // The popup covers x 90 to 310 and y 40 to 260, entirely on top of the source text, so the
        // order of the lookup matters.
        ui.views->areas.reader_definition = Rect{90, 40, 220, 220};
        ui.input_rows[static_cast<size_t>(Input_Rows::Reader_Senses)].rows = {
            Sense_Row_Fields{nullptr, nullptr, &sense_meaning, nullptr}};
        ui.input_rows[static_cast<size_t>(Input_Rows::Vocabulary_Senses)].rows = {
            Sense_Row_Fields{nullptr, nullptr, &sense_meaning, nullptr}};
        ui.views->areas.voice_settings_dialog = Rect{550, 50, 200, 200};
        ui.views->areas.vocabulary_editor = Rect{480, 0, 300, 300};
    }
    Text_Input_State* slot(Input_Field field) { return &slot_of(ui, field); }
};

TEST(Input_Slot_At_Point, ModalLayersComeFirst) {
    Routing_Fixture f;
    UI_State& ui = f.ui;
    // No page has been set: a fresh state is on the Reader.
    EXPECT_EQ(input_slot_at_point(&ui, 10, 10), f.slot(Input_Field::Manual_Text));
    EXPECT_EQ(input_slot_at_point(&ui, 150, 210), f.slot(Input_Field::Manual_Text));  // popup closed
    ui.views->areas.reader_definition_open = true;
    EXPECT_EQ(input_slot_at_point(&ui, 150, 60), f.slot(Input_Field::Reader_Definition));
    EXPECT_EQ(input_slot_at_point(&ui, 150, 110), f.slot(Input_Field::Reader_Usage));
    // This point gave the source text while the popup was closed, so a rectangle counts only when
    // its layer is open.
    EXPECT_EQ(input_slot_at_point(&ui, 150, 210), &f.sense_meaning);
    EXPECT_EQ(input_slot_at_point(&ui, 150, 160), nullptr);  // inside the popup, over no field: not the source
    EXPECT_EQ(input_slot_at_point(&ui, 10, 10), f.slot(Input_Field::Manual_Text));
    // The voice settings dialog is modal: only its sample text scrolls, and only inside the dialog.
    ui.modal.dialog_open = true;
    EXPECT_EQ(input_slot_at_point(&ui, 650, 120), f.slot(Input_Field::Azure_Voice_Sample));
    // The popup is still open and the source text lies under this point, yet the dialog blocks
    // both.
    EXPECT_EQ(input_slot_at_point(&ui, 10, 10), nullptr);
    ui.modal.dialog_open = false;
    ui.views->areas.reader_definition_open = false;
    // The translation edit covers y 400 to 460, but it takes part only while the inline edit is
    // open.
    EXPECT_EQ(input_slot_at_point(&ui, 10, 420), nullptr);
    ui.modal.inline_edit_open = true;
    EXPECT_EQ(input_slot_at_point(&ui, 10, 420), f.slot(Input_Field::Translation_Edit));
}

TEST(Input_Slot_At_Point, PagesAndViewports) {
    Routing_Fixture f;
    UI_State& ui = f.ui;
    // The viewport starts at y 100, so of the source text's 0 to 300 only y 100 to 300 can be hit.
    ui.views->areas.reader_page.viewport = Rect{0, 100, 400, 400};
    EXPECT_EQ(input_slot_at_point(&ui, 10, 10), nullptr);  // scrolled above the page's viewport
    EXPECT_EQ(input_slot_at_point(&ui, 10, 150), f.slot(Input_Field::Manual_Text));
    ui.page = UI_Page::History;
    EXPECT_EQ(input_slot_at_point(&ui, 10, 150), nullptr);  // the History list has no source text
    ui.views->areas.history_editor_open = true;
    EXPECT_EQ(input_slot_at_point(&ui, 10, 150), f.slot(Input_Field::History_Source));
    ui.page = UI_Page::Settings;
    EXPECT_EQ(input_slot_at_point(&ui, 10, 150), nullptr);
    ui.page = UI_Page::Vocabulary;
    EXPECT_EQ(input_slot_at_point(&ui, 550, 10), nullptr);  // editor closed
    ui.views->areas.vocabulary_editor_open = true;
    EXPECT_EQ(input_slot_at_point(&ui, 550, 10), f.slot(Input_Field::Vocabulary_Translation));
    EXPECT_EQ(input_slot_at_point(&ui, 550, 60), nullptr);  // the compact editor shows the translation only
    ui.views->areas.vocabulary_full_editor = true;
    EXPECT_EQ(input_slot_at_point(&ui, 550, 60), f.slot(Input_Field::Vocabulary_Usage));
    // The row is shared with the Reader popup and sat at x 100, so it is moved to x 500, inside
    // the vocabulary editor's area.
    f.sense_meaning.rect = Rect{500, 200, 200, 40};
    EXPECT_EQ(input_slot_at_point(&ui, 550, 210), &f.sense_meaning);
}

TEST(Wheel, ResultDocumentOnlyWhenItsLayoutIsCurrent) {
    // There is no App behind this pointer. It holds its own address, which makes it non-null, and
    // it must never be dereferenced.
    App* some_app = reinterpret_cast<App*>(&some_app);
    float reader_offset = 100, history_offset = 0;
    UI_State ui{};
    UI_View_State views{};
    bind_view_state(&ui, &views);
    ui.app = some_app;
    // The leading flag marks the layout as current. The offset is passed by pointer, so scrolling
    // shows up in the local variable.
    ui.views->areas.reader_result = Result_Document_View{true, Rect{0, 0, 500, 400}, &reader_offset, 300};
    ui.views->areas.history_result = Result_Document_View{false, Rect{0, 0, 500, 400}, &history_offset, 300};

    Result_Wheel wheel = scroll_result_document_wheel(&ui, 10, 10, -1);
    EXPECT_TRUE(wheel.handled);
    // One notch down adds 52 to the offset, 100 to 152, and uses up the whole notch, so nothing
    // remains.
    EXPECT_FLOAT_EQ(reader_offset, 152);
    EXPECT_FLOAT_EQ(wheel.remaining, 0);
    wheel = scroll_result_document_wheel(&ui, 900, 10, -1);  // outside the viewport: handled, nothing moves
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
    // The Reader's layout is still flagged as current, so here the missing app alone makes the
    // wheel go unhandled.
    ui.app = nullptr;
    EXPECT_FALSE(scroll_result_document_wheel(&ui, 10, 10, -1).handled);
    EXPECT_FLOAT_EQ(reader_offset, 152);
}

// ---- The source editor ---------------------------------------------------------------------------

struct Source_Editor_Fixture {
    UI_View_State views{};
    Headless_UI h{700, 500};
    std::string text = "text to read";
    int32_t zoom = 100;
    Source_Pane_Layout layout{};

    Source_Editor_Fixture() {
        bind_view_state(&h.ui, &views);
        bind_input_value(&h.ui, Input_Field::Manual_Text, &text);
        // The setting is a pointer to the fixture's own value, so zoom has to live as long as the
        // UI uses it.
        h.ui.settings.source_text_scale_percent = &zoom;
        layout.rect = Rect{20, 20, 600, 366};
        layout.title_x = 72;
        layout.title_y = 33;
        layout.title_width = 300;
        // The text area spans x 36 to 604 and y 72 to 372. Clear and Paste sit above it at y 30 to
        // 66, so a press on them is never a press in the text.
        layout.text = Rect{36, 72, 568, 300};
        layout.clear = Rect{464, 30, 88, 36};
        layout.paste = Rect{368, 30, 88, 36};
        layout.toggle = Rect{576, 32, 32, 32};
        layout.divider = Rect{564, 34, 1, 28};
    }
    // Runs before the members are destroyed, so the UI state is still alive while its histories
    // are freed.
    ~Source_Editor_Fixture() { free_all_text_histories(&h.ui); }
    // Plays one whole frame. The pointer has to be set before the editor runs, because the editor
    // reacts to it while drawing.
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
    // Clear covers x 464 to 552, so x 500 hits it.
    f.frame(500, 40, true);  // "Clear"
    EXPECT_EQ(f.text, "");
    EXPECT_TRUE(can_restore_cleared_source(&f.h.ui, Input_Field::Manual_Text));
    // The undo-clear button sits 12 px below the text area's top, centred.
    f.frame(320, 100, false);
    // The text area's centre is x 320 and the button's top is 72 + 12 = 84, so (320, 100) is on
    // the button. Hovering gives the tooltip and leaves the text alone; the next frame presses.
    EXPECT_EQ(f.h.ui.tooltip.text, "Restore the source text cleared from this editor.");
    f.frame(320, 100, true);
    EXPECT_EQ(f.text, "text to read");
    EXPECT_EQ(f.h.ui.active_field, Input_Field::Manual_Text);

    ASSERT_TRUE(SDL_SetClipboardText(" and more"));
    slot_of(f.h.ui, Input_Field::Manual_Text).caret = 0;  // Paste first moves the caret to the end
    // With caret and anchor both at 0 nothing is selected, and pasting there would put the new
    // words in front of the old ones.
    slot_of(f.h.ui, Input_Field::Manual_Text).anchor = 0;
    f.frame(400, 40, true);  // "Paste"
    EXPECT_EQ(f.text, "text to read and more");
}

TEST(Source_Editor, ACollapsedPaneForgetsItsTextArea) {
    Source_Editor_Fixture f;
    f.frame(0, 0, false);
    // Makes sure there was an area to forget, so that the zero width below really comes from
    // collapsing.
    ASSERT_GT(slot_of(f.h.ui, Input_Field::Manual_Text).rect.width, 0);
    f.layout.collapsed = true;
    f.layout.text = f.layout.paste = f.layout.clear = Rect{};
    f.frame(0, 0, false);
    EXPECT_EQ(slot_of(f.h.ui, Input_Field::Manual_Text).rect.width, 0);
    f.h.ui.active_field = Input_Field::Manual_Text;
    // The point lies inside the former text area, so a stale rectangle would have kept the field
    // active.
    leave_active_input_outside(&f.h.ui, 100, 100);  // a press where the text used to be
    EXPECT_EQ(f.h.ui.active_field, Input_Field::None);
}
