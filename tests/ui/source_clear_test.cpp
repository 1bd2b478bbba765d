// Clearing and restoring the source text of the Reader and the History editor.
#include <gtest/gtest.h>

#include "toolkit/toolkit_fixture.h"
#include "ui/views.h"

// Exercises clearing the source text and the ways to bring it back: a direct restore, stepping
// back through the undo history, and the on-screen undo button. The fixture owns the string that
// is bound to the Reader's field, so the editing calls change it through the UI state and the
// tests read it directly. Status messages are collected in a vector, which lets a test check both
// the latest message and complete silence.
struct Source_Fixture {
    UI_View_State views{};
    Headless_UI h{400, 300};
    std::string text = "source to translate";
    std::vector<std::string> status;

    Source_Fixture() {
        bind_view_state(&h.ui, &views);
        bind_input_value(&h.ui, Input_Field::Manual_Text, &text);
        // The callback captures nothing and gets the vector back through its data pointer.
        h.ui.services.data = &status;
        h.ui.services.set_status = [](void* data, bool, std::string_view message) {
            static_cast<std::vector<std::string>*>(data)->emplace_back(message);
        };
    }
};

TEST(Source_Clear, ClearThenRestoreWithUndo) {
    Source_Fixture f;
    clear_source_text(&f.h.ui, Input_Field::Manual_Text);
    EXPECT_EQ(f.text, "");
    EXPECT_EQ(f.h.ui.active_field, Input_Field::None);
    EXPECT_EQ(f.status.back(), "Source text cleared. Undo with Ctrl+Z.");
    EXPECT_TRUE(can_restore_cleared_source(&f.h.ui, Input_Field::Manual_Text));
    // Collapsed by hand, so that the restore has to open the pane again.
    f.views.reader_source_pane.settings.collapsed = true;
    restore_cleared_source_text(&f.h.ui, Input_Field::Manual_Text);
    EXPECT_EQ(f.text, "source to translate");
    EXPECT_EQ(f.h.ui.active_field, Input_Field::Manual_Text);
    EXPECT_FALSE(f.views.reader_source_pane.settings.collapsed);
    EXPECT_EQ(f.status.back(), "Source text restored");
}

TEST(Source_Clear, TypingAfterAClearEndsTheRestore) {
    Source_Fixture f;
    clear_source_text(&f.h.ui, Input_Field::Manual_Text);
    // The clear left no field active, and the two editing calls below act on the active one.
    f.h.ui.active_field = Input_Field::Manual_Text;
    insert_active_input_text(&f.h.ui, "x", Text_Edit_Kind::Typed);
    delete_active_input_backward(&f.h.ui, false);
    EXPECT_EQ(f.text, "");
    // The text is as empty as right after the clear, so emptiness alone does not allow a restore.
    EXPECT_FALSE(can_restore_cleared_source(&f.h.ui, Input_Field::Manual_Text));
    // Undo steps back through the typing first, then restores the cleared text.
    EXPECT_TRUE(text_history_replay_value(&f.h.ui, false));
    EXPECT_EQ(f.text, "x");
    EXPECT_TRUE(text_history_replay_value(&f.h.ui, false));
    EXPECT_EQ(f.text, "");
    EXPECT_TRUE(text_history_replay_value(&f.h.ui, false));
    EXPECT_EQ(f.text, "source to translate");
}

TEST(Source_Clear, NothingOnTheWrongPageOrWhenBusy) {
    Source_Fixture f;
    f.h.ui.page = UI_Page::Settings;
    clear_source_text(&f.h.ui, Input_Field::Manual_Text);
    EXPECT_EQ(f.text, "source to translate");
    f.h.ui.page = UI_Page::Reader;
    // The stub refuses only when asked with busy_too set, so the clear must ask that way to be
    // stopped.
    f.views.services.source_editable = [](void*, UI_State*, Input_Field, bool busy_too) { return !busy_too; };
    clear_source_text(&f.h.ui, Input_Field::Manual_Text);  // a scan runs
    EXPECT_EQ(f.text, "source to translate");
    EXPECT_TRUE(f.status.empty());
}

TEST(Source_Clear, UndoClearButtonRestoresAndConsumesTheClick) {
    Source_Fixture f;
    Rect editor{10, 10, 300, 200};
    f.h.mouse(-1, -1);
    EXPECT_FALSE(undo_clear_button(&f.h.ui, editor, Input_Field::Manual_Text, true));  // nothing cleared
    EXPECT_FALSE(f.h.any_ink(10, 10, 300, 60, ui_colour(&f.h.ui, 0)));
    clear_source_text(&f.h.ui, Input_Field::Manual_Text);
    int32_t width = std::min(300 - 16, text_width_for_size(&f.h.ui, "Undo clear (Ctrl+Z)", Font_Size::Small) + 28);
    // The press lands at (160, 40): the middle of the editor's width, and 18 px below a button top
    // that is 12 px under the editor's.
    f.h.mouse(10 + 150, 10 + 12 + 18, true);
    EXPECT_TRUE(undo_clear_button(&f.h.ui, editor, Input_Field::Manual_Text, true));
    // The press is used up, so a control handled later in the frame cannot react to it too.
    EXPECT_FALSE(f.h.ui.left_pressed);
    EXPECT_EQ(f.text, "source to translate");
    EXPECT_LE(width, 284);
}

