// The translation options panel drawn headless: its layout rules, the faces of the action button, the layout
// options for whole text, the precedence of controls, and the Reader's handler sending a translation.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../toolkit/toolkit_fixture.h"
#include "app/app.h"
#include "app/scan_controller.h"
#include "ui/reader/translation_options.h"
#include "ui/reader/reader_translate.h"
#include "ui/views.h"

namespace {

// Draws the panel without a page around it. The controller is marked as running but has no worker,
// so a test sets its busy state by hand and reads submitted requests from the channel.
struct Options_Fixture {
    Headless_UI h;
    UI_View_State views{};
    App app{};
    Scan_Controller scan{};
    Translation_Options_Layout layout;

    explicit Options_Fixture(int width = 900) : h(width, 400) {
        bind_view_state(&h.ui, &views);
        h.ui.app = &app;
        views.reader.scan = &scan;
        scan.app = &app;
        scan.running = true;
        scan.translation_requests = std::make_unique<Bounded_Channel<Scan_Request>>(2);
        app.settings.target_language = "de";
        place(width - 20);
    }
    // Unread requests are freed while the channel still exists, then the view state and the app
    // are released, before h is destroyed with the other members.
    ~Options_Fixture() {
        while (std::optional<Scan_Request> request = scan.translation_requests->try_receive()) free_scan_request(&*request);
        scan.translation_requests.reset();
        release_view_state(&h.ui, &views);
        app_destroy(&app);
    }
    // Gives the panel and its two option groups, and leaves the remaining rectangles to
    // translation_options_layout. Starting from an empty layout keeps a second call from
    // inheriting results of the first.
    void place(int32_t width) {
        layout = Translation_Options_Layout{};
        layout.panel = Rect{10, 10, width, 250};
        // The 48 is three gaps of 16: left, middle and right. A panel 880 wide gives halves of
        // 416, the groups start at x 26 and 458, and the second ends at 874, 16 short of the
        // panel's edge.
        int32_t half = (width - 48) / 2;
        layout.segmentation_group = Rect{26, 120, half, 104};
        layout.layout_group = Rect{26 + half + 16, 120, half, 104};
        translation_options_layout(&h.ui, &layout);
    }
    // Drawing and input are one step: the panel takes the press while it is drawn and returns the
    // chosen action without applying it. The pointer stays where it was, so a test can read the
    // tooltip of that control afterwards.
    Translation_Option_Action click(Rect rect, Translation_Options_Spec spec) {
        h.ui.mouse_x = rect.x + rect.width / 2;
        h.ui.mouse_y = rect.y + rect.height / 2;
        h.ui.left_pressed = true;
        Translation_Option_Action action = draw_translation_options(&h.ui, layout, spec);
        h.ui.left_pressed = false;
        return action;
    }
    // Saves the surface when QUENLITH_SCREENSHOT_DIR is set, for a look by eye.
    void screenshot(const char* name) {
        // The renderer may still hold queued drawing; without the flush the saved surface could
        // lack the last of it.
        SDL_FlushRenderer(h.ui.renderer);
        if (const char* dir = std::getenv("QUENLITH_SCREENSHOT_DIR"))
            SDL_SaveBMP(h.surface, (std::string(dir) + "/" + name + ".bmp").c_str());
    }
};

Translation_Options_Spec enabled_spec() {
    Translation_Options_Spec spec;
    spec.translate_enabled = spec.options_enabled = spec.segmentation_enabled = true;
    return spec;
}

}  // namespace

TEST(Translation_Options, LayoutWideAndNarrow) {
    Options_Fixture f;
    EXPECT_FALSE(f.layout.compact);
    EXPECT_GT(f.layout.target_label.width, 0);
    // The field stops growing at 340, however wide the panel is; the narrow panel further down may
    // only make it smaller.
    EXPECT_EQ(f.layout.target_field.width, 340);
    EXPECT_EQ(f.layout.action.y, f.layout.panel.y + 54);
    EXPECT_EQ(f.layout.segmentation_group.height, 104);
    EXPECT_EQ(f.layout.hide_label, "Hide original text");

    // A panel of 200 has no room for the wide arrangement: the label is dropped and the button
    // shrinks to 40, but the field must keep at least one pixel.
    f.place(200);
    EXPECT_TRUE(f.layout.compact);
    EXPECT_EQ(f.layout.action.width, 40);
    EXPECT_EQ(f.layout.target_label.width, 0);
    EXPECT_GE(f.layout.target_field.width, 1);
    EXPECT_LE(f.layout.target_field.width, 340);
}

TEST(Translation_Options, ActionFacesAndRepeatTooltip) {
    Options_Fixture f;
    Translation_Options_Spec spec = enabled_spec();
    EXPECT_EQ(f.click(f.layout.action, spec), Translation_Option_Action::Translate);
    f.screenshot("translation_options");

    spec.translate_enabled = false;
    spec.already_translated = true;
    // A disabled button returns no action, yet it still sets a tooltip under the pointer, which is
    // how the user learns why it is disabled.
    EXPECT_EQ(f.click(f.layout.action, spec), Translation_Option_Action::None);
    EXPECT_EQ(f.h.ui.tooltip.text, "This text has already been translated. Update the text to translate it again.");

    // Disabled services: "Segment text" is the Translate action.
    f.app.settings.provider_mode = Provider_Mode::Disabled;
    spec = enabled_spec();
    EXPECT_EQ(f.click(f.layout.action, spec), Translation_Option_Action::Translate);
    EXPECT_EQ(f.h.ui.tooltip.text, "Split the source into segments locally, without requesting translations.");
    // Put back so that the Cancel checks below run with a provider in use.
    f.app.settings.provider_mode = Provider_Mode::Own_Azure;

    // While the Reader's translation runs the button is Cancel, and Cancelling… once asked.
    f.scan.busy = true;
    f.scan.current_kind = Scan_Request_Kind::Translate_Text;
    // Cancel is carried out inside the drawing call, which asks the controller to stop. The caller
    // gets None and so cannot mistake the click for a new Translate.
    EXPECT_EQ(f.click(f.layout.action, spec), Translation_Option_Action::None);
    EXPECT_TRUE(f.scan.stop_requested);
    // The flag is already set and could not show a repeated stop, so the count is compared across
    // the second click.
    uint64_t stops = f.scan.stop_count;
    f.click(f.layout.action, spec);
    EXPECT_EQ(f.scan.stop_count, stops);
    EXPECT_EQ(f.h.ui.tooltip.text, "Cancel this translation");
}

// The button is Cancel only for a request of its own page: the Reader's scans and texts, the History editor's
// Translate of the capture it shows, and either page's re-translation of one of its own segments. A click stops
// that request.
TEST(Translation_Options, CancelFaceOnlyForThePagesOwnRequest) {
    struct Case {
        const char* name;
        bool history;                   // the panel is the History editor's
        Scan_Request_Kind kind;
        uint64_t token;                 // the running request's History entry
        int64_t segment_page;           // the re-translated segment's page (-1: none)
        bool cancel;
    };
    // The two pages a re-translated segment can belong to, in the form that retranslation.page
    // stores.
    const int64_t reader = int64_t(UI_Page::Reader), history = int64_t(UI_Page::History);
    const Case cases[] = {
        {"Reader text on the Reader", false, Scan_Request_Kind::Translate_Text, 0, -1, true},
        {"Reader text in History", true, Scan_Request_Kind::Translate_Text, 0, -1, false},
        {"open capture's Translate", true, Scan_Request_Kind::Translate_History_Text, 7, -1, true},
        {"another capture's Translate", true, Scan_Request_Kind::Translate_History_Text, 8, -1, false},
        {"History Translate on the Reader", false, Scan_Request_Kind::Translate_History_Text, 7, -1, false},
        {"Reader segment on the Reader", false, Scan_Request_Kind::Translate_Segment, 0, reader, true},
        {"Reader segment in History", true, Scan_Request_Kind::Translate_Segment, 0, reader, false},
        {"History segment in History", true, Scan_Request_Kind::Translate_Segment, 0, history, true},
        {"History segment on the Reader", false, Scan_Request_Kind::Translate_Segment, 0, history, false},
        {"History save", false, Scan_Request_Kind::Save_History, 0, -1, false},
    };
    for (const Case& c : cases) {
        Options_Fixture f;
        // The open capture is entry 7, so a running request with token 7 is its own and one with
        // token 8 belongs to another capture.
        f.views.history_editor.id = 7;
        f.scan.busy = true;
        f.scan.current_kind = c.kind;
        f.scan.current_token = c.token;
        // With -1 the retranslation stays inactive, as for a request that concerns no single
        // segment.
        if (c.segment_page >= 0) {
            f.views.reader.retranslation.active = true;
            f.views.reader.retranslation.page = c.segment_page;
        }
        Translation_Options_Spec spec = enabled_spec();
        spec.history = c.history;
        Translation_Option_Action action = f.click(f.layout.action, spec);
        EXPECT_EQ(f.scan.stop_requested, c.cancel) << c.name;
        // The spec has Translate enabled, so a click that does not cancel must come back as
        // Translate, even though the controller is busy with some other request.
        EXPECT_EQ(action, c.cancel ? Translation_Option_Action::None : Translation_Option_Action::Translate) << c.name;
    }
}

TEST(Translation_Options, WholeTextOffersAboveAndLeftOfItsOwnSetting) {
    Options_Fixture f;
    Translation_Options_Spec spec = enabled_spec();
    spec.segmentation = Text_Segmentation::Whole_Text;
    // Starts on Left so that choosing Above is a visible change.
    f.app.settings.whole_text_source_position = Whole_Text_Source_Position::Left;
    // The first place is "Above" for whole text.
    Translation_Option_Action action = f.click(f.layout.line_by_line, spec);
    // The same rectangle is Line by line for segmented text; the spec's segmentation decides which
    // action a click on it gives.
    EXPECT_EQ(action, Translation_Option_Action::Above);
    apply_translation_option(&f.h.ui, action, Text_Segmentation::Whole_Text);
    EXPECT_EQ(f.app.settings.whole_text_source_position, Whole_Text_Source_Position::Above);
    // The two settings are separate: a choice made for whole text must not move the layout of
    // segmented text.
    EXPECT_EQ(f.app.settings.segmented_text_layout, Segmented_Text_Layout::Line_By_Line);

    spec.segmentation = Text_Segmentation::Sentence;
    action = f.click(f.layout.left, spec);
    EXPECT_EQ(action, Translation_Option_Action::Left);
    apply_translation_option(&f.h.ui, action, Text_Segmentation::Sentence);
    EXPECT_EQ(f.app.settings.segmented_text_layout, Segmented_Text_Layout::Left);
    // The click is only reported. Nothing is applied here, so the segmentation setting does not
    // change.
    EXPECT_EQ(f.click(f.layout.newlines, spec), Translation_Option_Action::Newline);

    apply_translation_option(&f.h.ui, Translation_Option_Action::Hide_Original, Text_Segmentation::Sentence);
    EXPECT_TRUE(f.app.settings.hide_original_text);
}

TEST(Translation_Options, TheReaderHandlerSendsTheTextAndSwitchesSegmentation) {
    Options_Fixture f;
    f.views.reader.reader_text = "Ein Satz.";
    Rect action = f.layout.action;
    f.h.ui.mouse_x = action.x + 5;
    f.h.ui.mouse_y = action.y + 5;
    f.h.ui.left_pressed = true;
    // Unlike click(), this is the whole path: it draws the panel, takes the press and acts on the
    // result, here by submitting the Reader's text.
    start_translation(&f.h.ui, f.layout, false);
    std::optional<Scan_Request> request = f.scan.translation_requests->try_receive();
    ASSERT_TRUE(request.has_value()) << f.app.status_message;
    EXPECT_EQ(request->text, "Ein Satz.");
    free_scan_request(&*request);

    // No worker is there to finish the request, so busy is lowered by hand as if it had ended; the
    // options are then tried with no request running.
    f.scan.busy = false;
    Rect newlines = f.layout.newlines;
    f.h.ui.mouse_x = newlines.x + 5;
    f.h.ui.mouse_y = newlines.y + 5;
    // Pressed again because the first call may have used up the press.
    f.h.ui.left_pressed = true;
    start_translation(&f.h.ui, f.layout, false);
    // The handler applies the option itself, with no separate call to apply_translation_option.
    EXPECT_EQ(f.app.settings.text_segmentation, Text_Segmentation::Newline);
}
