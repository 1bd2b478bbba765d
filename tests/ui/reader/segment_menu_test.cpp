// Segment targets, the menu and the inline translation edit on the Reader page, drawn headless.
#include <gtest/gtest.h>

#include "../toolkit/toolkit_fixture.h"
#include "app/app.h"
#include "app/scan_controller.h"
#include "ui/reader/language_picker.h"
#include "ui/reader/segment_menu.h"
#include "ui/views.h"

namespace {

struct Menu_Fixture {
    Headless_UI h{800, 600};
    UI_View_State views{};
    App app{};
    Scan_Controller scan{};
    Segment_Target& target = views.reader.segment_menu;
    Rect segment{20, 100, 300, 40};

    Menu_Fixture() {
        bind_view_state(&h.ui, &views);
        h.ui.app = &app;
        views.reader.scan = &scan;
        scan.app = &app;
        scan.running = true;
        scan.translation_requests = std::make_unique<Bounded_Channel<Scan_Request>>(2);
        app.settings.target_language = "en";
        app.document = text_document("Eins. Zwei.", 5, Text_Segmentation::Sentence);
        app.document.units[0].translation = "One.";
        app.document.units[1].translation = "Two.";
        views.reader.reader_text = "Eins. Zwei.";
    }
    ~Menu_Fixture() {
        while (std::optional<Scan_Request> request = scan.translation_requests->try_receive()) free_scan_request(&*request);
        scan.translation_requests.reset();
        release_view_state(&h.ui, &views);
        app_destroy(&app);
    }
    void right_click(int64_t index) {
        h.ui.mouse_x = segment.x + 10;
        h.ui.mouse_y = segment.y + 10;
        h.ui.right_pressed = true;
        translation_edit_hit(&h.ui, index, segment, 0, 0);
        h.ui.right_pressed = false;
    }
    // One frame of the menu with a left click at (x, y) when `press`.
    void menu_frame(int32_t x, int32_t y, bool press) {
        h.ui.mouse_x = x;
        h.ui.mouse_y = y;
        h.ui.left_pressed = press;
        draw_segment_context_menu(&h.ui, 800, 600);
        h.ui.left_pressed = false;
        run_translation_edit_command(&h.ui);
    }
    Rect row_rect(int64_t row) {
        Rect menu = segment_context_menu_rect(&h.ui, 800, 600);
        return Rect{menu.x + 2, menu.y + 2 + int32_t(row) * 40, menu.width - 4, 40};
    }
};

}  // namespace

TEST(Segment_Menu, RightClickTakesTheSegmentAndRowsExplainThemselves) {
    Menu_Fixture f;
    f.right_click(1);
    ASSERT_TRUE(f.target.active);
    EXPECT_EQ(f.target.segment_index, 1);
    EXPECT_EQ(f.target.translation, "Two.");
    EXPECT_TRUE(translation_edit_active(&f.h.ui));
    EXPECT_TRUE(f.h.ui.modal.inline_edit_open);

    std::vector<Segment_Menu_Row> rows = segment_menu_rows(&f.h.ui);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].label, "Edit translation");
    EXPECT_TRUE(rows[1].enabled);
    EXPECT_FALSE(rows[2].enabled);
    EXPECT_EQ(rows[2].tooltip, "Speech worker is unavailable.");
    EXPECT_EQ(rows[3].label, "Play sentence audio");
    EXPECT_EQ(rows[3].tooltip, "Generate a full recording first.");
}

TEST(Segment_Menu, NoTargetWhileScanningOrWithAnotherSegmentation) {
    Menu_Fixture f;
    f.scan.busy = true;
    f.right_click(0);
    EXPECT_FALSE(f.target.active);
    f.scan.busy = false;
    f.app.settings.text_segmentation = Text_Segmentation::Newline;
    f.right_click(0);
    EXPECT_FALSE(f.target.active);
}

TEST(Segment_Menu, EditTypeCtrlEnterStoresTheTranslation) {
    Menu_Fixture f;
    f.right_click(0);
    Rect edit_row = f.row_rect(0);
    f.menu_frame(edit_row.x + 5, edit_row.y + 5, true);
    ASSERT_TRUE(f.target.edit_open);
    EXPECT_EQ(f.h.ui.active_field, Input_Field::Translation_Edit);
    insert_active_input_text(&f.h.ui, " indeed", Text_Edit_Kind::Typed);
    EXPECT_TRUE(apply_translation_edit(&f.h.ui));
    EXPECT_EQ(f.app.document.units[0].translation, "One. indeed");
    EXPECT_EQ(f.app.status, App_Status::Ready);
    EXPECT_EQ(f.app.status_message, "Translation edited. Choose Save to History to keep it.");
    EXPECT_FALSE(f.target.active);
    EXPECT_FALSE(f.h.ui.modal.inline_edit_open);
}

TEST(Segment_Menu, SameTextClosesQuietlyAndBlankIsRefused) {
    Menu_Fixture f;
    f.right_click(0);
    begin_translation_edit(&f.h.ui);
    set_status(&f.app, App_Status::Idle, "before");
    EXPECT_TRUE(apply_translation_edit(&f.h.ui));
    EXPECT_EQ(f.app.status_message, "before");
    EXPECT_FALSE(f.target.active);

    f.right_click(0);
    begin_translation_edit(&f.h.ui);
    f.target.edit_text = "   ";
    EXPECT_FALSE(apply_translation_edit(&f.h.ui));
    translation_edit_click_outside(&f.h.ui);
    EXPECT_EQ(f.app.status_message, "Enter a translation, or choose Cancel.");
    EXPECT_EQ(f.app.document.units[0].translation, "One.");

    // Leading and trailing spaces are kept as typed.
    f.target.edit_text = "  One!  ";
    EXPECT_TRUE(apply_translation_edit(&f.h.ui));
    EXPECT_EQ(f.app.document.units[0].translation, "  One!  ");
}

TEST(Segment_Menu, TargetChangeClosesTheMenuWithItsMessage) {
    Menu_Fixture f;
    f.right_click(0);
    set_reader_target_language(&f.h.ui, language_table_exact_index("de"));
    f.menu_frame(-10, -10, false);
    EXPECT_FALSE(f.target.active);
    EXPECT_EQ(f.app.status_message, "The translation changed. Right-click it again to edit.");
}

TEST(Segment_Menu, RegenerateMovesTheTargetAndSendsTheSegment) {
    Menu_Fixture f;
    f.right_click(1);
    Rect row = f.row_rect(1);
    f.menu_frame(row.x + 5, row.y + 5, true);
    EXPECT_FALSE(f.target.active);
    EXPECT_TRUE(f.views.reader.retranslation.active);
    EXPECT_EQ(f.views.reader.retranslation.segment_index, 1);
    std::optional<Scan_Request> request = f.scan.translation_requests->try_receive();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->kind, Scan_Request_Kind::Translate_Segment);
    EXPECT_EQ(request->text, "Zwei.");
    free_scan_request(&*request);
}

TEST(Segment_Menu, ClickOutsideClosesAndTheMenuStaysInsideTheWindow) {
    Menu_Fixture f;
    f.segment = Rect{700, 560, 100, 40};
    f.right_click(0);
    Rect menu = segment_context_menu_rect(&f.h.ui, 800, 600);
    EXPECT_LE(menu.x + menu.width, 800 - 8);
    EXPECT_LE(menu.y + menu.height, 600 - 8);
    f.menu_frame(5, 5, true);
    EXPECT_FALSE(f.target.active);
}
