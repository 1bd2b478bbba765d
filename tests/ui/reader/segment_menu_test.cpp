// Segment targets, the menu and the inline translation edit on the Reader page, drawn headless.
#include <gtest/gtest.h>

#include "../toolkit/toolkit_fixture.h"
#include "reader_fixture.h"
#include "app/app.h"
#include "app/scan_controller.h"
#include "ui/reader/language_picker.h"
#include "ui/reader/reader_translate.h"
#include "ui/reader/segment_menu.h"
#include "ui/reader/translation_options.h"
#include "ui/views.h"

namespace {

// Runs the menu over bare view state with no worker thread: the controller is merely marked as
// running, so a request the menu submits stays in the channel, where a test can receive and
// inspect it.
struct Menu_Fixture {
    Headless_UI h{800, 600};
    UI_View_State views{};
    App app{};
    Scan_Controller scan{};
    // An alias into views, so a test sees the live target after each call. It has to be declared
    // after views, because members are initialized in declaration order.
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
        // Split by sentence this gives unit 0 "Eins." and unit 1 "Zwei.". The translations set
        // below are what a right click copies into the target and what later checks compare
        // against.
        app.document = text_document("Eins. Zwei.", 5, Text_Segmentation::Sentence);
        app.document.units[0].translation = "One.";
        app.document.units[1].translation = "Two.";
        views.reader.reader_text = "Eins. Zwei.";
    }
    // Requests a test left unread are received and freed first, since each needs
    // free_scan_request. Only then may the channel go, followed by the view state and the app that
    // h still refers to.
    ~Menu_Fixture() {
        while (std::optional<Scan_Request> request = scan.translation_requests->try_receive()) free_scan_request(&*request);
        scan.translation_requests.reset();
        release_view_state(&h.ui, &views);
        app_destroy(&app);
    }
    // Calls the hit test directly with a made-up rectangle, so nothing has to be drawn first. The
    // pointer lies 10 pixels inside the segment's corner, and the button is down for this one call
    // only.
    void right_click(int64_t index) {
        h.ui.mouse_x = segment.x + 10;
        h.ui.mouse_y = segment.y + 10;
        h.ui.right_pressed = true;
        translation_edit_hit(&h.ui, index, segment, 0, 0);
        h.ui.right_pressed = false;
    }
    // One frame of the menu with a left click at (x, y) when `press`, in the frame's order: the click is
    // resolved before the page, the pending command runs after it, then the menu is drawn. Returns whether the
    // click was left for the page.
    bool menu_frame(int32_t x, int32_t y, bool press, bool right = false) {
        h.ui.mouse_x = x;
        h.ui.mouse_y = y;
        // At most one of the two buttons is down in a frame, so a right click is never also taken
        // as a left one.
        h.ui.left_pressed = press && !right;
        h.ui.right_pressed = press && right;
        resolve_segment_menu_input(&h.ui, 800, 600);
        // Read straight after the resolve step, which clears the button flags of a click it
        // consumes. Any later and the value could reflect the command or the drawing instead.
        bool left_for_page = h.ui.left_pressed || h.ui.right_pressed;
        run_translation_edit_command(&h.ui);
        draw_segment_context_menu(&h.ui, 800, 600);
        // Releases the buttons so that a click left for the page is not seen again by the next
        // call.
        h.ui.left_pressed = h.ui.right_pressed = false;
        return left_for_page;
    }
    // Rows are 40 pixels high inside a 2 pixel border, so row 2 starts 2 + 2 * 40 = 82 pixels
    // below the menu's top. The result follows the menu's current place, so take it while the menu
    // is open.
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
    // The flag goes up with the menu, before any edit has begun. Monitor mode skips its checks
    // while it is set, so a scan does not replace the text under an open menu.
    EXPECT_TRUE(f.h.ui.modal.inline_edit_open);

    std::vector<Segment_Menu_Row> rows = segment_menu_rows(&f.h.ui);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].label, "Edit translation");
    EXPECT_TRUE(rows[1].enabled);
    // The fixture sets up neither a speech worker nor a recording, so the audio rows have to
    // explain themselves through their tooltips. The last row speaks of the sentence because this
    // click carried no word.
    EXPECT_FALSE(rows[2].enabled);
    EXPECT_EQ(rows[2].tooltip, "Speech worker is unavailable.");
    EXPECT_EQ(rows[3].label, "Play sentence audio");
    EXPECT_EQ(rows[3].tooltip, "Generate a full recording first.");
}

// Two separate refusals. The busy flag is lowered before the segmentation setting is changed, so
// the second right click can fail for no other reason than that the document was split by sentence
// and the setting now says newline.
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
    // One call is enough to open the edit: the click on row 0 is resolved into a command, and the
    // same frame runs it.
    f.menu_frame(edit_row.x + 5, edit_row.y + 5, true);
    ASSERT_TRUE(f.target.edit_open);
    EXPECT_EQ(f.h.ui.active_field, Input_Field::Translation_Edit);
    // The text goes in at the caret. The stored result "One. indeed" shows that an edit begins
    // with the old translation filled in and the caret at its end.
    insert_active_input_text(&f.h.ui, " indeed", Text_Edit_Kind::Typed);
    // Applies the edit by a direct call, not through a key event, so this covers the storing and
    // the status but not the key handling.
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
    // A marker status: an apply that changes nothing must leave it standing, which shows that no
    // "Translation edited" message was set.
    set_status(&f.app, App_Status::Idle, "before");
    EXPECT_TRUE(apply_translation_edit(&f.h.ui));
    EXPECT_EQ(f.app.status_message, "before");
    EXPECT_FALSE(f.target.active);

    f.right_click(0);
    begin_translation_edit(&f.h.ui);
    f.target.edit_text = "   ";
    // A refused apply returns false and leaves the target open. The click outside goes through the
    // same refusal, and the message is checked after both.
    EXPECT_FALSE(apply_translation_edit(&f.h.ui));
    translation_edit_click_outside(&f.h.ui);
    EXPECT_EQ(f.app.status_message, "Enter a translation, or choose Cancel.");
    EXPECT_EQ(f.app.document.units[0].translation, "One.");

    // Leading and trailing spaces are kept as typed.
    f.target.edit_text = "  One!  ";
    // The refused edit is still open, so the corrected text is applied without another right
    // click.
    EXPECT_TRUE(apply_translation_edit(&f.h.ui));
    EXPECT_EQ(f.app.document.units[0].translation, "  One!  ");
}

TEST(Segment_Menu, TargetChangeClosesTheMenuWithItsMessage) {
    Menu_Fixture f;
    f.right_click(0);
    set_reader_target_language(&f.h.ui, language_table_exact_index("de"));
    // No button is down and the pointer is off the window: the target is checked on every resolve,
    // not just on a click. It was taken while the target language was "en", which is now "de".
    f.menu_frame(-10, -10, false);
    EXPECT_FALSE(f.target.active);
    EXPECT_EQ(f.app.status_message, "The translation changed. Right-click it again to edit.");
}

TEST(Segment_Menu, RegenerateMovesTheTargetAndSendsTheSegment) {
    Menu_Fixture f;
    f.right_click(1);
    Rect row = f.row_rect(1);
    f.menu_frame(row.x + 5, row.y + 5, true);
    // Choosing the row hands the segment from the menu's target to retranslation. The menu can
    // close at once while the index is kept for the answer that arrives later.
    EXPECT_FALSE(f.target.active);
    EXPECT_TRUE(f.views.reader.retranslation.active);
    EXPECT_EQ(f.views.reader.retranslation.segment_index, 1);
    std::optional<Scan_Request> request = f.scan.translation_requests->try_receive();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->kind, Scan_Request_Kind::Translate_Segment);
    EXPECT_EQ(request->text, "Zwei.");
    // Once received, the request belongs to the test. The fixture's destructor frees only what is
    // still in the channel.
    free_scan_request(&*request);
}

TEST(Segment_Menu, ARegeneratedTranslationReplacesTheSegmentOnlyWhileItStillFits) {
    struct Case {
        const char* name;
        std::vector<std::string> translations;  // of the answer's units
        std::string error;
        // Set for the case where the answer arrives too late; the loop then raises the app's
        // request serial between the request and its answer.
        bool text_changed;
        std::string shown;   // segment 1's translation afterwards
        App_Status status;
        std::string message;
    };
    // Segment 1 starts as "Two.", so a case that still shows "Two." is one whose answer was turned
    // down. A late answer ends as Ready, since nothing failed, while an unusable answer or a
    // provider failure ends as Error.
    std::vector<Case> cases = {
        {"one translated unit", {"Two again."}, "", false, "Two again.", App_Status::Ready,
         "Translation regenerated. Choose Save to History to keep it."},
        {"a blank translation", {"  "}, "", false, "Two.", App_Status::Error, "No replacement translation was returned."},
        {"two units", {"A.", "B."}, "", false, "Two.", App_Status::Error, "No replacement translation was returned."},
        {"the provider failed", {}, "Azure Translator is unavailable", false, "Two.", App_Status::Error,
         "Azure Translator is unavailable"},
        {"the text changed meanwhile", {"Two again."}, "", true, "Two.", App_Status::Ready,
         "Translation discarded because its sentence changed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, so no status, held result or translation carries over from
        // the one before.
        Menu_Fixture f;
        f.right_click(1);
        Rect row = f.row_rect(1);
        f.menu_frame(row.x + 5, row.y + 5, true);
        ASSERT_TRUE(f.views.reader.retranslation.active);
        // Filled in by hand in place of a worker's answer. The event is held in the controller
        // until take_segment_retranslation picks it up, and held_segment_ready marks it as
        // complete, so that flag is set last.
        Scan_Event& event = f.scan.held_segment_result;
        event.kind = Scan_Event_Kind::Segment_Translated;
        event.settings = snapshot_scan_settings(&f.app);
        for (const std::string& text : c.translations) {
            Translation_Unit unit;
            unit.source_text = "Zwei.";
            unit.translation = text;
            event.document.units.push_back(unit);
        }
        // An empty text leaves the event's error at its default, which stands for success.
        if (!c.error.empty()) event.error = provider_error(Provider_Error_Kind::Network, c.error);
        f.scan.held_segment_ready = true;
        // The document's text is not touched here. The changed serial alone makes the answer
        // stale, even though the answer itself is a good one.
        if (c.text_changed) f.app.request_serial++;
        take_segment_retranslation(&f.h.ui);
        EXPECT_EQ(f.app.document.units[1].translation, c.shown);
        EXPECT_EQ(f.app.document.units[0].translation, "One.");
        EXPECT_EQ(f.app.status, c.status);
        EXPECT_EQ(f.app.status_message, c.message);
        // Both marks are cleared in every case, refusals included. A held result left ready would
        // be taken a second time, and an active retranslation would go on waiting for an answer.
        EXPECT_FALSE(f.scan.held_segment_ready);
        EXPECT_FALSE(f.views.reader.retranslation.active);
    }
}

TEST(Segment_Menu, ClickOutsideClosesAndTheMenuStaysInsideTheWindow) {
    Menu_Fixture f;
    // The segment touches the window's right and bottom edges (700 + 100 = 800, 560 + 40 = 600)
    // and the click lands at (710, 570). Four rows of 40 pixels do not fit below that, so the menu
    // has to move up.
    f.segment = Rect{700, 560, 100, 40};
    f.right_click(0);
    Rect menu = segment_context_menu_rect(&f.h.ui, 800, 600);
    EXPECT_LE(menu.x + menu.width, 800 - 8);
    EXPECT_LE(menu.y + menu.height, 600 - 8);
    f.menu_frame(5, 5, true);
    EXPECT_FALSE(f.target.active);
}

TEST(Segment_Menu, ClicksAreResolvedBeforeThePageTakesThem) {
    Menu_Fixture f;
    f.right_click(0);
    // A disabled row (Regenerate audio) does nothing, and the page never sees the click.
    Rect audio = f.row_rect(2);
    // False means the click was consumed. Without that, a click on a disabled row would fall
    // through to whatever the page has under the menu.
    EXPECT_FALSE(f.menu_frame(audio.x + 5, audio.y + 5, true));
    EXPECT_TRUE(f.target.active);
    EXPECT_FALSE(f.target.edit_open);
    // A right click closes the menu and is left to the page, which may take it as a new target.
    EXPECT_TRUE(f.menu_frame(5, 5, true, true));
    EXPECT_FALSE(f.target.active);
    // A left click elsewhere closes it and is consumed.
    f.right_click(0);
    EXPECT_FALSE(f.menu_frame(5, 5, true));
    EXPECT_FALSE(f.target.active);
}

// An open edit treats a click outside differently from the bare menu, which consumes a left click.
// An applied edit lets the click through to the page, while a refused one consumes it so that the
// blank text stays in front of the user.
TEST(Segment_Menu, AClickOutsideTheOpenEditAppliesItOrIsRefusedWithItsMessage) {
    Menu_Fixture f;
    f.right_click(0);
    begin_translation_edit(&f.h.ui);
    // Set by hand because no pane is drawn here to record it. It spans x 20 to 320 and y 140 to
    // 260, so (40, 150) is inside and (600, 500) outside.
    f.target.edit_panel_rect = Rect{20, 140, 300, 120};
    f.target.edit_text = "One, edited.";
    // Inside the panel the click is the panel's own.
    EXPECT_TRUE(f.menu_frame(40, 150, true));
    EXPECT_TRUE(f.target.edit_open);
    // Outside, it applies the edit and goes on to the page.
    EXPECT_TRUE(f.menu_frame(600, 500, true));
    EXPECT_FALSE(f.target.active);
    EXPECT_EQ(f.app.document.units[0].translation, "One, edited.");
    EXPECT_EQ(f.app.status_message, "Translation edited. Choose Save to History to keep it.");

    // A blank edit stays open; the click is consumed and says why.
    f.right_click(1);
    begin_translation_edit(&f.h.ui);
    f.target.edit_panel_rect = Rect{20, 140, 300, 120};
    // A line break counts as blank just as spaces do.
    f.target.edit_text = " \n ";
    EXPECT_FALSE(f.menu_frame(600, 500, true));
    EXPECT_TRUE(f.target.edit_open);
    EXPECT_EQ(f.app.status_message, "Enter a translation, or choose Cancel.");
    EXPECT_EQ(f.app.document.units[1].translation, "Two.");
}

TEST(Segment_Menu, ATargetThatNoLongerMatchesIsDroppedBeforeThePage) {
    Menu_Fixture f;
    f.right_click(1);
    // The target still holds its own copy, "Two.", taken at the right click. The unit no longer
    // matches that copy, so an edit would overwrite a translation the user never saw.
    f.app.document.units[1].translation = "Two, retranslated.";
    EXPECT_FALSE(f.menu_frame(5, 5, true));
    EXPECT_FALSE(f.target.active);
    EXPECT_FALSE(f.h.ui.modal.inline_edit_open);
    EXPECT_EQ(f.app.status_message, "The translation changed. Right-click it again to edit.");
}

// ---- The edit in the result pane ----------------------------------------------------------------------

namespace {

// A Reader pane of many short units, drawn one frame at a time with the mouse where asked.
struct Pane_Edit : Reader_Fixture {
    // Too low for all twelve units at once, which gives the scrolling tests something to scroll.
    Rect pane{0, 0, 700, 360};
    Pane_Edit() {
        std::vector<std::string> sources, translations;
        for (int i = 0; i < 12; i++) {
            sources.push_back("Satz " + std::to_string(i) + ".");
            translations.push_back("Sentence " + std::to_string(i) + ".");
        }
        set_document(sources, translations);
        views.reader.reader_text = app.document.text;
    }
    // Draws the pane alone, without resolving menu input or running commands. That is why the
    // tests here begin and apply edits by direct calls.
    void frame(int32_t x, int32_t y, bool right = false) {
        UI_State* u = ui();
        u->mouse_x = x;
        u->mouse_y = y;
        u->right_pressed = right;
        draw_result_pane(u, pane, false);
        u->right_pressed = false;
        headless.end_frame();
    }
    Result_Layout& layout() { return views.result_pane.reader_layout; }
    Rect content() { return result_content_rect(pane); }
    // Where unit `i`'s translation is on screen now (interleaved layout).
    int32_t translation_top(size_t i) {
        // Turns a layout position into a screen position: a translation at 100 in the layout with
        // the pane scrolled by 60 lies 40 below the content's top. Rows come from the last drawn
        // frame, so draw one after any change before asking.
        return content().y + layout().rows[i].translation_y - int32_t(views.result_pane.reader_page.scroll.offset);
    }
};

}  // namespace

TEST(Translation_Edit_Pane, RightClickOnATranslationOpensTheMenuAndTheEditTakesTheRowsPlace) {
    Pane_Edit f;
    // The first frame builds the layout; before it there are no rows to aim at.
    f.frame(0, 0);
    ASSERT_EQ(f.layout().rows.size(), 12u);
    int32_t next_before = f.layout().rows[2].source_y;
    f.frame(f.content().x + 10, f.translation_top(1) + 4, true);
    Segment_Target& target = f.views.reader.segment_menu;
    ASSERT_TRUE(target.active);
    EXPECT_EQ(target.segment_index, 1);
    EXPECT_EQ(target.translation, "Sentence 1.");

    begin_translation_edit(f.ui());
    f.frame(0, 0);
    // The row is as tall as the panel: its text with padding, between 80 and 240, and the buttons.
    EXPECT_EQ(f.layout().rows[1].translation_extent, 120);
    EXPECT_GT(f.layout().rows[2].source_y, next_before);
    EXPECT_EQ(target.edit_panel_rect.y, f.translation_top(1));
    EXPECT_EQ(target.edit_panel_rect.height, 120);

    // A longer text grows the panel up to its largest size.
    target.edit_text = std::string(4000, 'x');
    f.frame(0, 0);
    // 240 for the text area at its largest plus the same 40 for the buttons.
    EXPECT_EQ(f.layout().rows[1].translation_extent, 280);
}

TEST(Translation_Edit_Pane, AnEditBelowTheViewIsScrolledIntoViewOnce) {
    Pane_Edit f;
    f.frame(0, 0);
    // The last unit, taken while scrolled to the bottom, then edited from the top of the pane.
    f.views.result_pane.reader_page.scroll.offset = 10000;
    // The offset above is far past the end, and drawing brings it back into range. Without this
    // frame translation_top(11) would be computed from 10000 and the click would miss the row.
    f.frame(0, 0);
    f.frame(f.content().x + 10, f.translation_top(11) + 4, true);
    ASSERT_TRUE(f.views.reader.segment_menu.active);
    ASSERT_EQ(f.views.reader.segment_menu.segment_index, 11);
    f.views.result_pane.reader_page.scroll.offset = 0;
    begin_translation_edit(f.ui());
    f.frame(0, 0);
    Rect panel = f.views.reader.segment_menu.edit_panel_rect;
    Rect content = f.content();
    // The request to scroll is spent by the frame that carries it out. Were it still set, the
    // frame at the end of this test would pull the pane back to the panel.
    EXPECT_FALSE(f.views.reader.segment_menu.scroll_into_view);
    EXPECT_GT(f.views.result_pane.reader_page.scroll.offset, 0);
    EXPECT_GE(panel.y, content.y);
    EXPECT_EQ(panel.height, 120) << "the whole panel is in view";
    EXPECT_LE(panel.y + panel.height, content.y + content.height);
    // The user's own scrolling is not undone afterwards.
    f.views.result_pane.reader_page.scroll.offset = 0;
    f.frame(0, 0);
    EXPECT_EQ(f.views.result_pane.reader_page.scroll.offset, 0);
}

TEST(Translation_Edit_Pane, RightClickOnASourceWordCarriesTheWord) {
    Pane_Edit f;
    f.frame(0, 0);
    Result_Row& row = f.layout().rows[3];
    // Asks the drawn text itself where characters 0 to 4, "Satz" in "Satz 3.", lie on screen, so
    // the click does not depend on font metrics.
    Rect word = draw_text_range_rects(f.ui(), row.source.text_object, float(f.content().x),
                                      float(f.content().y + row.source_y), 0, 4, 0, false, false, 1);
    f.frame(word.x + 2, word.y + word.height / 2, true);
    Segment_Target& target = f.views.reader.segment_menu;
    ASSERT_TRUE(target.active);
    EXPECT_EQ(target.segment_index, 3);
    EXPECT_EQ(target.word_start, 0);
    EXPECT_EQ(target.word_end, 4);
    EXPECT_EQ(segment_menu_rows(f.ui()).back().label, "Play from word to end");
}

// A segment picked for its menu, a translation edited or translated again and changed saved vocabulary leave the
// pane where the user scrolled it; a layout option starts it at the top. Each closes the popup and clears the
// selection.
TEST(Translation_Edit_Pane, SegmentChangesKeepTheScrollAndLayoutChangesReturnToTheTop) {
    struct Case {
        const char* name;
        bool scroll_kept;
    };
    // The names also choose the branch below, and one that matches no branch ends up in the layout
    // option's. Rename a case in both places.
    const Case cases[] = {{"right-click", true},      {"apply an edit", true}, {"translated again", true},
                          {"saved words changed", true}, {"layout option", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pane_Edit f;
        f.frame(0, 0);
        float& offset = f.views.result_pane.reader_page.scroll.offset;
        offset = 60;
        f.frame(0, 0);
        // Shows that 60 is within the scroll range. Otherwise a later change could come from the
        // limit on the offset and not from the action under test.
        ASSERT_EQ(offset, 60);
        // The first row whose translation is in view.
        size_t unit = 0;
        while (unit + 1 < f.layout().rows.size() && f.translation_top(unit) < f.content().y) unit++;
        int32_t row_y = f.translation_top(unit) + 4;
        // The loop above may stop at a row that starts below the content, where a right click
        // would hit nothing.
        ASSERT_LT(row_y, f.content().y + f.content().height);
        Reader_Selection& selection = f.views.reader_selection;
        selection.document_id = f.app.document.id;
        selection.anchor = Reader_Position{true, int64_t(unit), 0, 0, 4};
        selection.focus = selection.anchor;
        f.views.reader.popup.open = true;

        std::string name = c.name;
        if (name == "right-click") {
            f.frame(f.content().x + 10, row_y, true);
            EXPECT_TRUE(f.views.reader.segment_menu.active);
        } else if (name == "apply an edit") {
            f.frame(f.content().x + 10, row_y, true);
            begin_translation_edit(f.ui());
            f.frame(0, 0);
            // The right click that opened the menu has already cleared the selection and closed
            // the popup. Both are set up again so that the final checks test the apply.
            selection.document_id = f.app.document.id;
            selection.anchor = Reader_Position{true, int64_t(unit), 0, 0, 4};
            selection.focus = selection.anchor;
            f.views.reader.popup.open = true;
            f.views.reader.segment_menu.edit_text = "Edited.";
            EXPECT_TRUE(apply_translation_edit(f.ui()));
            EXPECT_EQ(f.app.document.units[unit].translation, "Edited.");
        } else if (name == "translated again") {
            replace_segment_translation(f.ui(), int64_t(UI_Page::Reader), &f.app.document.units[unit].translation,
                                        "Translated again.");
        } else if (name == "saved words changed") {
            refresh_reader_saved_marks(f.ui());
        } else {
            apply_translation_option(f.ui(), Translation_Option_Action::Left, Text_Segmentation::Sentence);
        }
        f.frame(0, 0);
        EXPECT_EQ(offset, c.scroll_kept ? 60 : 0);
        EXPECT_FALSE(reader_selection_complete(selection, f.app.document.id));
        EXPECT_FALSE(f.views.reader.popup.open);
    }
}
