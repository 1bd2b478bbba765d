// The main window's frame and pages without a window: the page-switch guards in their order, the interface
// scale control, the status line, the Reader's Save and New rules and the New reset, the unsaved-credentials
// guard, the Settings layout, the update section and the reminder's keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/app.h"
#include "shell_fixture.h"
#include "toolkit/toolkit_fixture.h"
#include "ui/pages.h"
#include "ui/reader/configuration_bar.h"
#include "reader/reader_fixture.h"

namespace {

// The lower edge is the first pixel row outside the rectangle, so two rectangles touch when this
// equals the other's y.
int32_t bottom_of_rect(Rect r) { return r.y + r.height; }

// A UI shell drawing into a software surface, with the pages installed and spies in the views' hooks.
struct Pages_Fixture {
    // The tests pass 1400 and 1000 as literals to the layout and drawing calls, so those numbers
    // have to change together with this size. Fonts are loaded because text is measured and its
    // pixels are counted below.
    Headless_UI headless{1400, 1000, true};
    // Owned by the fixture: the constructor installs it into the headless UI, and the destructor
    // releases it before deleting it.
    UI_Shell* shell = new UI_Shell();
    App app{};
    std::vector<std::string> calls;
    // The button number the message-box spy returns. In the tests below 2 is the confirming button
    // of the New box and "Don't save" in the credentials box.
    int box_answer = 3;        // Cancel
    std::string box_title;
    // The answers of the two guards that can refuse a page switch. Both start out willing, so a
    // test has to ask for a refusal.
    bool allow_vocabulary = true;
    bool allow_history = true;

    // The spies are written after install_headless_shell, so they are the last to set these hooks.
    // The lambdas capture nothing and get the fixture back from the data pointer. The shell
    // therefore holds the address of this object and of its app, and a fixture must not be copied
    // or moved once it is built.
    Pages_Fixture() {
        install_headless_shell(shell, headless, &app);
        UI_View_Hooks& hooks = shell->views;
        hooks.data = this;
        // The call is recorded before the answer is given, so a refused save still shows up in the
        // list.
        hooks.save_vocabulary_edit = [](void* d, UI_Shell*) {
            auto* f = static_cast<Pages_Fixture*>(d);
            f->calls.push_back("save vocabulary");
            return f->allow_vocabulary;
        };
        hooks.reset_vocabulary_editor = [](void* d, UI_Shell*) { static_cast<Pages_Fixture*>(d)->calls.push_back("reset vocabulary"); };
        // The code goes into the recorded text, which lets a test check the destination as well as
        // the order: 1 is History, 2 the Reader, 3 Vocabulary and 4 Settings.
        hooks.leave_history_editor = [](void* d, UI_Shell*, int32_t code) {
            auto* f = static_cast<Pages_Fixture*>(d);
            f->calls.push_back("leave history " + std::to_string(code));
            return f->allow_history;
        };
        // Answers at once from box_answer, so no dialog opens and the test cannot block. An empty
        // box_title afterwards means that no box was asked for.
        hooks.message_box = [](void* d, const SDL_MessageBoxData* box) {
            auto* f = static_cast<Pages_Fixture*>(d);
            f->calls.push_back(std::string("box ") + box->title);
            f->box_title = box->title;
            return f->box_answer;
        };
    }
    // The order matters: the shell is taken out of the headless UI while both still exist, then
    // deleted, and the app it points to is destroyed last.
    ~Pages_Fixture() {
        release_headless_shell(shell, &headless);
        delete shell;
        app_destroy(&app);
    }
    UI_State* ui() { return &shell->ui; }
    // A press at (x, y) for the next frame.
    void press(int32_t x, int32_t y, uint8_t clicks = 1) {
        // The coordinates are window pixels. With the interface scaled, the caller first
        // multiplies a layout position by ui_scale, as the stepper test does. The press is mere
        // state: nothing reacts until a frame is drawn or a handler is called.
        ui()->window_mouse_x = x;
        ui()->window_mouse_y = y;
        set_mouse_position(ui(), float(x), float(y));
        ui()->left_pressed = true;
        ui()->click_count = clicks;
    }
};

// Compares the whole list of recorded calls, so a missing guard, an extra one or a changed order
// all fail. A refusal has to end the list at the guard that refused and leave the page as it was.
TEST(Pages_Sidebar, PageSwitchGuardsRunInTheirOrder) {
    struct Case { UI_Page from, to; bool vocabulary, history; bool switched; std::vector<std::string> calls; };
    const std::vector<Case> cases = {
        {UI_Page::Reader, UI_Page::Vocabulary, true, true, true,
         {"save vocabulary", "reset vocabulary", "leave history 3"}},
        {UI_Page::Vocabulary, UI_Page::Reader, true, true, true,
         {"save vocabulary", "reset vocabulary", "leave history 2"}},
        {UI_Page::Reader, UI_Page::History, true, true, true, {"save vocabulary", "reset vocabulary", "leave history 1"}},
        {UI_Page::Reader, UI_Page::Settings, true, true, true, {"save vocabulary", "reset vocabulary", "leave history 4"}},
        // A failed vocabulary save stops everything; a refusing History editor leaves the vocabulary closed.
        {UI_Page::Vocabulary, UI_Page::Reader, false, true, false, {"save vocabulary"}},
        {UI_Page::History, UI_Page::Reader, true, false, false,
         {"save vocabulary", "reset vocabulary", "leave history 2"}},
    };
    for (const Case& c : cases) {
        // A new fixture per case keeps the calls of one switch out of the list of the next.
        Pages_Fixture f;
        f.ui()->page = c.from;
        f.allow_vocabulary = c.vocabulary;
        f.allow_history = c.history;
        EXPECT_EQ(switch_page_from_sidebar(f.shell, c.to), c.switched);
        EXPECT_EQ(f.ui()->page, c.switched ? c.to : c.from);
        EXPECT_EQ(f.calls, c.calls);
    }
    // The History tab while a capture is open: back to the list through the editor's guard alone.
    {
        Pages_Fixture g;
        g.ui()->page = UI_Page::History;
        // With the editor open, the click on the tab of the current page still runs a guard, but
        // the result is false because the page itself does not change.
        g.shell->view_state.areas.history_editor_open = true;
        EXPECT_FALSE(switch_page_from_sidebar(g.shell, UI_Page::History));
        EXPECT_EQ(g.calls, (std::vector<std::string>{"leave history 1"}));
        EXPECT_EQ(g.ui()->page, UI_Page::History);
    }
    // Unsaved keys on Settings: the box comes between closing the vocabulary editor and the History editor;
    // Cancel keeps the page.
    Pages_Fixture f;
    f.ui()->page = UI_Page::Settings;
    // The saved key stays empty, so this typed one is a difference. The box then gets the
    // fixture's default answer, 3, and the missing "leave history" entry shows that the switch
    // stopped there.
    f.shell->credentials.edited.openai_api_key = "sk-typed";
    EXPECT_FALSE(switch_page_from_sidebar(f.shell, UI_Page::Reader));
    EXPECT_EQ(f.calls, (std::vector<std::string>{"save vocabulary", "reset vocabulary", "box Unsaved credentials"}));
    EXPECT_EQ(f.ui()->page, UI_Page::Settings);
}

// Goes through draw_frame instead of calling the switch directly, so it also checks where the tabs
// lie. They are 54 px apart: a press at y 130 hits the Reader, one at 184 Vocabulary.
TEST(Pages_Sidebar, TheCurrentPageTabDoesNothingAndAnotherTabSwitches) {
    Pages_Fixture f;
    f.press(100, 130);  // the Reader tab while on the Reader
    draw_frame(f.shell);
    EXPECT_TRUE(f.calls.empty());
    f.press(100, 130 + 54);  // Vocabulary
    draw_frame(f.shell);
    EXPECT_EQ(f.ui()->page, UI_Page::Vocabulary);
    // The collapse button flips the setting.
    f.press(190, 86);
    draw_frame(f.shell);
    // With the sidebar collapsed the content gains 166 px (754 becomes 920 in a window 1000 wide),
    // so positions measured for the open sidebar no longer hold after this.
    EXPECT_TRUE(f.app.settings.sidebar_collapsed);
}

// Codes 2, 3 and 4 lead to another page, while 1 and 5 stay on History and 5 also requests the end
// of the program. Starting on History makes a page change visible for the first three.
TEST(Pages_Frame, LeaveViewModeCodes) {
    struct Case { int32_t code; UI_Page page; bool quit; };
    const Case cases[] = {{2, UI_Page::Reader, false}, {3, UI_Page::Vocabulary, false}, {4, UI_Page::Settings, false},
                          {5, UI_Page::History, true}, {1, UI_Page::History, false}};
    for (const Case& c : cases) {
        Pages_Fixture f;
        f.ui()->page = UI_Page::History;
        // Set beforehand so that the last expectation means something: leaving has to consume the
        // press, or the same click could act again on a control of the new page.
        f.ui()->left_pressed = true;
        leave_view_mode(f.shell, c.code);
        EXPECT_EQ(f.ui()->page, c.page) << c.code;
        EXPECT_EQ(f.shell->quit_requested, c.quit) << c.code;
        EXPECT_FALSE(f.ui()->left_pressed);
    }
}

// Covers the stepper's range of 60 to 150 and its step of 10. At either end the percentage stays,
// yet the press is still consumed and the button still counts as held.
TEST(Pages_Scale, StepperClampsAndADoubleClickOnTheValueResets) {
    Pages_Fixture f;
    f.ui()->page = UI_Page::Settings;
    enum Target { Decrease, Increase };
    struct Step { int32_t before; Target target; int32_t after; const char* why; };
    const Step steps[] = {
        {150, Increase, 150, "150 + stays 150"},
        {60, Decrease, 60, "60 - stays 60"},
        {100, Increase, 110, "plus"},
    };
    for (const Step& s : steps) {
        // The scale has to be in force before the rectangles and ui_scale are read, because the
        // press is worked out from both.
        apply_ui_scale(f.ui(), s.before);
        // A held press moves the control under the mouse. Clearing what the previous step left
        // behind puts the buttons back at their resting place before they are located.
        f.shell->view_state.header.scale = {};
        Interface_Scale_Rects rects = configuration_bar_rects(f.ui(), 1400);
        Rect target = s.target == Increase ? rects.increase : rects.decrease;
        float scale = f.ui()->ui_scale;
        // Aims 5 px inside the button and converts from layout to window pixels. With ui_scale
        // 1.5, a layout position of 105 is pressed at 157, since the fraction is cut off.
        f.press(int32_t((target.x + 5) * scale), int32_t((target.y + 5) * scale));
        resolve_interface_scale_press(f.shell, 1400);
        EXPECT_EQ(f.app.settings.ui_scale_percent, s.after) << s.why;
        EXPECT_FALSE(f.ui()->left_pressed) << "the click is consumed";
        EXPECT_TRUE(f.shell->view_state.header.scale.held) << s.why;
    }
    // The value: one click arms, a second with click count 2 sets 100; a single click alone changes nothing.
    apply_ui_scale(f.ui(), 130);
    f.shell->view_state.header.scale = {};
    Rect value = configuration_bar_rects(f.ui(), 1400).value;
    float scale = f.ui()->ui_scale;
    // The first click leaves the percentage at 130, so the rectangle and scale read above are
    // still right for the second click.
    f.press(int32_t((value.x + 5) * scale), int32_t((value.y + 5) * scale));
    resolve_interface_scale_press(f.shell, 1400);
    EXPECT_EQ(f.app.settings.ui_scale_percent, 130);
    f.press(int32_t((value.x + 5) * scale), int32_t((value.y + 5) * scale), 2);
    resolve_interface_scale_press(f.shell, 1400);
    EXPECT_EQ(f.app.settings.ui_scale_percent, 100);
}

// Recognises the messages by colour instead of reading text: it counts pixels of theme colour 24
// in the area of the status line.
TEST(Pages_Status, NoticeUnderTheStatusWithoutKeysAndErrorsInTheErrorColour) {
    uint32_t error_colour = opaque(default_theme[24]);
    struct Case { App_Status kind; bool has_key; bool error_top; bool error_notice; bool error_any; const char* why; };
    const Case cases[] = {
        {App_Status::Idle, false, false, true, true, "no key: the status above, the notice below in colour 24"},
        {App_Status::Error, true, false, false, true, "an empty Error message: Status: Error in colour 24"},
        {App_Status::Ready, true, false, false, false, "a key and no error"},
    };
    for (const Case& c : cases) {
        Pages_Fixture f;
        f.app.status = c.kind;
        f.shell->credentials.has_key = c.has_key;
        // Paints the background first, so any pixel found in the error colour was drawn by
        // draw_status_line.
        f.headless.clear(default_theme[0]);
        draw_status_line(f.shell, 1400, 1000);
        // SDL may hold back drawing commands until the frame is presented. Without this the pixels
        // could be counted before the text has reached the surface.
        SDL_RenderPresent(f.ui()->renderer);
        // The area runs from x 214 to the right edge (214 + 1186 = 1400) and from y 958 to the
        // bottom (958 + 42 = 1000).
        EXPECT_EQ(f.headless.count_pixels(214, 958, 1186, 42, error_colour) > 0, c.error_any) << c.why;
        if (!c.has_key) {
            // Without a key there are two lines, checked in strips 14 px high: the status from y
            // 962 and the notice from 982. With a key just the whole area is checked, and the two
            // strip flags of those rows are not read.
            EXPECT_EQ(f.headless.count_pixels(214, 962, 1186, 14, error_colour) > 0, c.error_top) << c.why;
            EXPECT_EQ(f.headless.count_pixels(214, 982, 1186, 14, error_colour) > 0, c.error_notice) << c.why;
        }
    }
}

// Builds one unit per translation, all with the same source text. The document's own text stays
// empty, so a test that needs it has to fill it in. The id 7 is the starting point for the
// renumbering checked in the New test.
Document translated_document(Text_Segmentation segmentation, std::vector<std::string> translations) {
    Document document;
    document.id = 7;
    document.segmentation = segmentation;
    for (std::string& t : translations) {
        Translation_Unit unit;
        unit.source_text = "Hallo";
        unit.translation = t;
        document.units.push_back(unit);
    }
    return document;
}

// One translation that is not blank is enough to save. The ideographic space U+3000 counts as
// blank, and a translation made in another segmentation than the chosen one does not count.
TEST(Pages_Reader, SaveNeedsATranslationInTheChosenSegmentationAndNoScan) {
    struct Case { std::vector<std::string> translations; Text_Segmentation shown; bool scanning; bool possible; const char* why; };
    const std::vector<Case> cases = {
        {{" \u3000", ""}, Text_Segmentation::Sentence, false, false, "blank translations"},
        {{"", "Hello"}, Text_Segmentation::Sentence, false, true, "one translation"},
        {{"Hello"}, Text_Segmentation::Newline, false, false, "translated in another segmentation"},
        {{"Hello"}, Text_Segmentation::Sentence, true, false, "a scan runs"},
    };
    for (const Case& c : cases) {
        Pages_Fixture f;
        f.app.document = translated_document(c.shown, c.translations);
        f.app.settings.text_segmentation = Text_Segmentation::Sentence;
        // Both flags are set by hand to look like a running scan; no scan is started.
        f.shell->scan.running = f.shell->scan.busy = c.scanning;
        EXPECT_EQ(reader_save_possible(f.shell), c.possible) << c.why;
        // New depends on the scan alone: it stays enabled for the blank and the mismatched
        // translations, where saving is impossible.
        EXPECT_EQ(reader_new_enabled(f.shell), !c.scanning) << c.why;
    }
}

// Answers 1 and -1 must leave the document and the request serial untouched; 2 clears the Reader.
TEST(Pages_Reader, NewAsksAndResetsOnlyOnOk) {
    for (int answer : {1, -1, 2}) {
        Pages_Fixture f;
        f.app.document = translated_document(Text_Segmentation::Sentence, {"Hello"});
        // Starts equal to the document's id. After the reset both are 8: the generation goes up by
        // one and the empty document takes it as its id.
        f.app.document_generation = 7;
        f.app.request_serial = 3;
        f.shell->view_state.reader.reader_text = "Hallo";
        // Stands for a link to a saved entry. The reset has to bring it to 0, or the new text
        // would still belong to entry 12.
        f.shell->scan.saved_entry.id = 12;
        f.box_answer = answer;
        request_reader_new(f.shell);
        EXPECT_EQ(f.box_title, "Start a new Reader?");
        if (answer != 2) {
            EXPECT_EQ(f.app.document.units.size(), 1u) << answer;
            EXPECT_EQ(f.app.request_serial, 3) << answer;
            continue;
        }
        EXPECT_TRUE(f.app.document.units.empty());
        EXPECT_EQ(f.app.document_generation, 8);
        EXPECT_EQ(f.app.document.id, 8);
        EXPECT_EQ(f.app.request_serial, 4);
        EXPECT_EQ(f.shell->scan.saved_entry.id, 0);
        EXPECT_TRUE(f.shell->view_state.reader.reader_text.empty());
        EXPECT_EQ(f.app.status, App_Status::Ready);
        EXPECT_EQ(f.app.status_message, "Reader cleared. Enter new source text or use OCR.");
    }
}

// Presses the button's real position and draws a whole frame, so it tests the path from click to
// box and not just reader_new_enabled. The scale is untouched, so layout and window pixels agree.
TEST(Pages_Reader, AClickOnNewWhileAScanRunsDoesNothing) {
    Pages_Fixture f;
    f.shell->scan.running = f.shell->scan.busy = true;
    Rect new_button = reader_new_button_rect(f.ui(), 1400);
    f.press(new_button.x + 5, new_button.y + 5);
    draw_frame(f.shell);
    EXPECT_TRUE(f.box_title.empty());
}

// The guard compares the edited keys with the saved ones as exact text; having typed something is
// not enough to be asked. True means that the page may be left.
TEST(Pages_Settings_Guard, AsksOnlyForRealChangesAndDontSaveRestores) {
    {
        // Changed and changed back: nothing asked.
        Pages_Fixture f;
        f.ui()->page = UI_Page::Settings;
        f.shell->credentials.saved.openai_api_key = "sk-1";
        f.shell->credentials.edited.openai_api_key = "sk-1";
        EXPECT_TRUE(confirm_leave_settings(f.shell));
        EXPECT_TRUE(f.box_title.empty());
        // Trailing white space counts as a change; Cancel keeps the page.
        f.shell->credentials.edited.openai_api_key = "sk-1 ";
        EXPECT_FALSE(confirm_leave_settings(f.shell));
        EXPECT_EQ(f.box_title, "Unsaved credentials");
    }
    {
        // "Don't save" while a scan runs is refused with its reason.
        Pages_Fixture f;
        f.ui()->page = UI_Page::Settings;
        f.shell->credentials.edited.openai_api_key = "sk-new";
        f.shell->scan.running = f.shell->scan.busy = true;
        f.box_answer = 2;
        EXPECT_FALSE(confirm_leave_settings(f.shell));
        EXPECT_EQ(f.app.status_message, "Wait for the current operation before discarding credentials");
        // A refusal must not lose what was typed: the edited key is still there once the scan is
        // over.
        EXPECT_EQ(f.shell->credentials.edited.openai_api_key, "sk-new");
    }
    {
        // "Don't save" brings the saved keys back and leaves no undo history.
        Pages_Fixture f;
        f.ui()->page = UI_Page::Settings;
        f.shell->credentials.saved.azure_translator_key = "saved";
        f.shell->credentials.edited.azure_translator_key = "typed";
        // A caret away from 0 makes the reset visible. The field's contents are replaced from
        // outside, so caret and undo history that belong to the typed text must not survive.
        f.ui()->inputs[size_t(Input_Field::Translator_Key)].caret = 5;
        f.box_answer = 2;
        EXPECT_TRUE(confirm_leave_settings(f.shell));
        EXPECT_EQ(f.shell->credentials.edited.azure_translator_key, "saved");
        EXPECT_EQ(f.ui()->inputs[size_t(Input_Field::Translator_Key)].caret, 0);
        EXPECT_EQ(f.ui()->inputs[size_t(Input_Field::Translator_Key)].history, nullptr);
    }
    {
        // Away from Settings nothing is asked.
        Pages_Fixture f;
        f.shell->credentials.edited.openai_api_key = "sk-new";
        EXPECT_TRUE(confirm_leave_settings(f.shell));
    }
}

// The threshold applies to the content, not the window: 1186 - 246 = 940 puts the cards side by
// side, 1185 leaves 939 and stacks them. Collapsing the sidebar at 1000 gives 1000 - 80 = 920,
// still stacked.
TEST(Pages_Settings, CardsStackBelow940AndStandSideBySideFrom940) {
    struct Case { int32_t window; bool collapsed; int32_t content; bool side_by_side; };
    const Case cases[] = {{1000, false, 754, false}, {1000, true, 920, false}, {1186, false, 940, true},
                          {1185, false, 939, false}};
    for (const Case& c : cases) {
        Pages_Fixture f;
        f.app.settings.sidebar_collapsed = c.collapsed;
        Settings_Page_Layout l = settings_page_layout(f.shell, c.window, 900, 0);
        // The viewport is 12 px wider than the content laid out in it.
        EXPECT_EQ(l.viewport.width - 12, c.content) << c.window;
        EXPECT_EQ(l.source_card.y == l.service_card.y, c.side_by_side) << c.window;
        if (c.side_by_side) {
            // The columns are not halves. At 940 the service card takes 420, and after a gap of 12
            // the source card starts 432 further right, with 508 left.
            EXPECT_EQ(l.service_card.width, 420);
            EXPECT_EQ(l.source_card.x, l.service_card.x + 432);
            EXPECT_EQ(l.source_card.height, l.service_card.height);
        } else {
            EXPECT_EQ(l.source_card.y, l.service_card.y + l.service_card.height + 12);
            EXPECT_EQ(l.service_card.width, c.content);
        }
        EXPECT_LE(l.source_anchor.width, 340);
        // Below the two cards, in this order: the service tabs, the service page and the reading preferences;
        // the content's height runs from the cards' top to the preferences' bottom.
        EXPECT_GE(l.tab_row.y, std::max(l.service_card.y + l.service_card.height, l.source_card.y + l.source_card.height) + 12);
        EXPECT_EQ(l.service_area.y, l.tab_row.y + 42);
        EXPECT_EQ(l.preferences.y, l.service_area.y + l.service_area.height + 12);
        EXPECT_EQ(l.content_height, l.preferences.y + l.preferences.height - l.service_card.y);
    }
    // Segments: 56 below the card top, 32 high, 12 apart.
    Pages_Fixture f;
    Settings_Page_Layout l = settings_page_layout(f.shell, 1400, 900, 0);
    EXPECT_EQ(l.service_segments[0].y, l.service_card.y + 56);
    EXPECT_EQ(l.service_segments[1].x, l.service_segments[0].x + l.service_segments[0].width + 12);
    // Scrolling moves the content, not the viewport.
    Settings_Page_Layout scrolled = settings_page_layout(f.shell, 1400, 900, 100);
    EXPECT_EQ(scrolled.service_card.y, l.service_card.y - 100);
    EXPECT_EQ(scrolled.viewport, l.viewport);
}

// The setters have to update the router as well as the settings. The epoch rises with all three
// accepted changes, while the request serial rises for the mode and the translation provider but
// not for speech.
TEST(Pages_Settings, ModeAndPrimaryProvidersReachTheRouter) {
    Pages_Fixture f;
    Provider_Router router;
    f.shell->services.router = &router;
    // Read first, so the expectations count changes and do not depend on the router's starting
    // value.
    uint64_t epoch = router.epoch.load();
    set_settings_provider_mode(f.shell, Provider_Mode::Disabled);
    EXPECT_EQ(router.provider_mode.load(), int32_t(Provider_Mode::Disabled));
    EXPECT_EQ(router.epoch.load(), epoch + 1);
    EXPECT_EQ(f.app.request_serial, 1);
    // A speech provider leaves the request serial alone; a translation provider raises it.
    set_settings_primary_speech(f.shell, Speech_Service_Provider::ElevenLabs);
    EXPECT_EQ(router.primary_speech_provider.load(), int32_t(Speech_Service_Provider::ElevenLabs));
    EXPECT_EQ(f.app.request_serial, 1);
    set_settings_primary_translation(f.shell, Translation_Service_Provider::OpenAI);
    EXPECT_EQ(f.app.request_serial, 2);
    EXPECT_EQ(router.epoch.load(), epoch + 3);
    // Not while a scan runs.
    f.shell->scan.running = f.shell->scan.busy = true;
    set_settings_primary_translation(f.shell, Translation_Service_Provider::Azure);
    // The refused change leaves the provider chosen before the scan began.
    EXPECT_EQ(f.app.settings.primary_translation_provider, Translation_Service_Provider::OpenAI);
}

// Drives the page by clicks on its real layout, so the rectangles used for the press and those
// used for drawing must come from the same scroll offset.
TEST(Pages_Settings, ChangeMonitoringStartsTheDetectorOverAndTheModeWaitsForSpeech) {
    Pages_Fixture f;
    f.ui()->page = UI_Page::Settings;
    f.shell->credentials.has_key = true;
    f.app.settings.monitor_settle_ms = 420;
    auto centre_press = [&](Rect r) { f.press(r.x + r.width / 2, r.y + r.height / 2); };
    // The preferences lie below the fold: scroll them into the viewport first.
    Settings_Page_Layout top = settings_page_layout(f.shell, 1400, 1000, 0);
    // The distance by which the button's lower edge, plus a margin of 8, lies below the viewport;
    // 0 when it already fits.
    float offset = float(std::max(0, bottom_of_rect(top.monitor_button) + 8 - bottom_of_rect(top.viewport)));
    // The page draws itself from this stored offset. Setting it to the value given to the layout
    // keeps the button under the press.
    f.shell->view_state.settings_scroll.offset = offset;
    Settings_Page_Layout l = settings_page_layout(f.shell, 1400, 1000, offset);

    // "Change monitoring": the detector forgets its baseline and candidate and takes the settle time.
    f.shell->change_detector.has_baseline = true;
    f.shell->change_detector.has_candidate = true;
    f.shell->change_detector.settle_ms = 1;
    centre_press(l.monitor_button);
    draw_settings_page(f.shell, 1400, 1000);
    EXPECT_TRUE(f.app.settings.monitor_enabled);
    EXPECT_FALSE(f.shell->change_detector.has_baseline);
    EXPECT_FALSE(f.shell->change_detector.has_candidate);
    EXPECT_EQ(f.shell->change_detector.settle_ms, 420);

    // The service mode does not switch while speech is busy, and says why; once it is idle it does.
    f.shell->view_state.settings_scroll.offset = 0;
    // The rectangles from before belong to the scrolled page and have to be computed again for
    // offset 0.
    l = settings_page_layout(f.shell, 1400, 1000, 0);
    struct Case { bool speech_busy; Provider_Mode after; const char* tooltip; };
    const Case cases[] = {
        {true, Provider_Mode::Own_Azure, "Wait for the current service request to finish before switching modes."},
        {false, Provider_Mode::Disabled, ""},
    };
    for (const Case& c : cases) {
        // Both rounds start from the same mode, so the second shows a real switch to Disabled.
        f.app.settings.provider_mode = Provider_Mode::Own_Azure;
        f.shell->speech.started = f.shell->speech.busy = c.speech_busy;
        // Clears the reason shown in the first round; otherwise it could still be there when the
        // idle round expects no tooltip.
        f.ui()->tooltip = Tooltip_Request{};
        centre_press(l.service_segments[1]);
        draw_settings_page(f.shell, 1400, 1000);
        EXPECT_EQ(f.app.settings.provider_mode, c.after) << c.speech_busy;
        EXPECT_EQ(f.ui()->tooltip.text, c.tooltip) << c.speech_busy;
    }
    f.shell->speech.started = f.shell->speech.busy = false;
}

TEST(Pages_Update, SectionTextsAndTheDownloadButtonOnlyWhenAvailable) {
    struct Case { Update_Status status; bool reminders_off; const char* text; };
    const Case cases[] = {
        {Update_Status::Idle, false, "Startup update reminders are on."},
        {Update_Status::Idle, true, "Startup update reminders are off."},
        {Update_Status::Checking, false, "Checking for updates..."},
        {Update_Status::Available, false, "Version 0.2.0 is available (installed: 0.1.6)."},
        {Update_Status::Up_To_Date, false, "You are using the latest available version."},
        {Update_Status::No_Release, false, "No release is published for this edition and platform yet."},
        {Update_Status::Failed, false, "Could not check for updates. Check your connection and try again."},
    };
    for (const Case& c : cases) {
        Pages_Fixture f;
        f.shell->update.status = c.status;
        f.shell->update.available_version = "0.2.0";
        f.app.settings.update_reminders_disabled = c.reminders_off;
        Update_Section_Layout l = update_status_text(f.shell, 100, 200, 600);
        EXPECT_EQ(l.text, c.text);
        bool available = c.status == Update_Status::Available;
        EXPECT_EQ(l.download.width > 0, available) << c.text;
        // Worked out with the section's top at 200, the button starts 16 px below the note: 200 -
        // 204 + 20 = 16, added to the note's y and height.
        EXPECT_EQ(l.check, (Rect{100, 200 + l.note.height + (l.note.y - 204) + 20, 210, 40})) << c.text;
        // The height counts from the section's top at 200. A status ending at y 300 gives 300 -
        // 200 + 12 = 112, or 164 with the 52 px for the download button.
        EXPECT_EQ(l.height, l.status.y + l.status.height - 200 + 12 + (available ? 52 : 0)) << c.text;
    }
}

// The three values are the "don't remind" box, the answer and the focus. Focus 0 is the box, 1
// Later and 2 Download update; an answer of 0 keeps the reminder open, and 1 or 2 closes it with
// that button. Tab goes round the three: from 2 it returns to 0.
TEST(Pages_Update, ReminderKeys) {
    struct Case { Reminder_Answer before; SDL_Keycode key; bool shift; Reminder_Answer after; const char* why; };
    const Case cases[] = {
        {{false, 0, 1}, SDLK_RETURN, false, {false, 1, 1}, "Return right away picks Later"},
        {{false, 0, 2}, SDLK_RETURN, false, {false, 2, 2}, "Return on Download update"},
        {{false, 0, 2}, SDLK_KP_ENTER, false, {false, 2, 2}, "keypad Enter"},
        {{false, 0, 2}, SDLK_ESCAPE, false, {false, 1, 2}, "Escape is Later"},
        {{false, 0, 1}, SDLK_TAB, true, {false, 0, 0}, "Shift+Tab from Later to the box"},
        {{false, 0, 0}, SDLK_SPACE, false, {true, 0, 0}, "Space toggles the box without closing"},
        {{false, 0, 2}, SDLK_SPACE, false, {false, 2, 2}, "Space on Download update"},
        {{false, 0, 2}, SDLK_TAB, false, {false, 0, 0}, "Tab wraps"},
        {{false, 0, 1}, SDLK_A, false, {false, 0, 1}, "other keys only redraw"},
    };
    for (const Case& c : cases) {
        Reminder_Answer r = reminder_key(c.before, c.key, c.shift);
        EXPECT_EQ(r.dont_remind, c.after.dont_remind) << c.why;
        EXPECT_EQ(r.answer, c.after.answer) << c.why;
        EXPECT_EQ(r.focus, c.after.focus) << c.why;
    }
}

// Whether a quit event waits in SDL's queue (the reminder's own loop would have taken it).
bool quit_queued() { return SDL_PeepEvents(nullptr, 1, SDL_PEEKEVENT, SDL_EVENT_QUIT, SDL_EVENT_QUIT) > 0; }

// The wish to show the reminder has to survive both a missing window and a pressed button, and be
// used up once the reminder has been shown.
TEST(Pages_Update, TheReminderWaitsForAReleasedButtonAndShowsOnce) {
    Pages_Fixture f;
    // Without a window the reminder is never shown, and the wish stays for later.
    f.shell->update.status = Update_Status::Available;
    f.shell->update.show_reminder = true;
    finish_update_check_step(f.shell);
    EXPECT_TRUE(f.shell->update.show_reminder);

    // With a main window (SDL's dummy driver) the reminder opens its own window and loop. A queued quit
    // answers it at once, and the quit is passed on to the frame loop: that is how the test sees it was shown.
    SDL_Window* window = SDL_CreateWindow("Quenlith", 320, 200, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    f.ui()->window = window;
    // Creating the window can queue events of its own, and an earlier test may have left some. The
    // queue is emptied so the quit pushed next is the one that is found.
    SDL_FlushEvents(SDL_EVENT_FIRST, SDL_EVENT_LAST);
    SDL_Event quit{};
    quit.type = SDL_EVENT_QUIT;
    ASSERT_TRUE(SDL_PushEvent(&quit));
    // The reminder waits while the left button is pressed this frame or held.
    for (int held = 0; held < 2; held++) {
        // The first round has the button pressed in this frame, the second has it held from
        // before; either one must delay the reminder.
        f.ui()->left_pressed = held == 0;
        f.ui()->left_held = held == 1;
        finish_update_check_step(f.shell);
        EXPECT_TRUE(f.shell->update.show_reminder) << held;
        EXPECT_FALSE(f.shell->quit_from_reminder) << held;
        EXPECT_TRUE(quit_queued()) << held;
    }
    // Released: it is shown, once.
    f.ui()->left_pressed = f.ui()->left_held = false;
    finish_update_check_step(f.shell);
    EXPECT_TRUE(f.shell->quit_from_reminder);
    EXPECT_FALSE(f.shell->update.show_reminder);
    EXPECT_FALSE(quit_queued());
    // Clears the mark of the first showing and queues another quit. If the reminder opened again
    // it would take that event and set the flag, so a quit left in the queue proves that it stayed
    // closed.
    f.shell->quit_from_reminder = false;
    ASSERT_TRUE(SDL_PushEvent(&quit));
    finish_update_check_step(f.shell);
    EXPECT_FALSE(f.shell->quit_from_reminder);
    EXPECT_TRUE(quit_queued());

    // The second quit is still queued at this point and would otherwise reach whatever reads SDL's
    // queue next in this process.
    SDL_FlushEvents(SDL_EVENT_FIRST, SDL_EVENT_LAST);
    // The UI must forget the window before it is destroyed, because the fixture's destructor runs
    // later and would find a dangling pointer.
    f.ui()->window = nullptr;
    SDL_DestroyWindow(window);
}

}  // namespace

namespace {
// Time stands still at 0, so the playback never reaches its end and the same word stays current
// however many frames are drawn.
uint64_t clock_at_zero(void*) { return 0; }
}  // namespace

TEST(Pages_Reader, TheStackedPageFollowsTheSpokenUnitUnlessPaused) {
    Pages_Fixture f;
    f.app.settings.reader_side_by_side = false;
    apply_ui_scale(f.ui(), 200);  // a window too short for the stacked page
    std::vector<std::string> sources, translations;
    // Sixty units make the page long and put unit 50 far down, out of view while the page is at
    // its top.
    for (int i = 0; i < 60; i++) {
        sources.push_back("Satz Nummer " + std::to_string(i) + ".");
        translations.push_back("Sentence number " + std::to_string(i) + ".");
    }
    f.app.document = units_document(sources, translations, Text_Segmentation::Sentence, 7);
    UI_View_State& views = f.shell->view_state;
    views.reader.reader_text = f.app.document.text;
    draw_frame(f.shell);
    draw_frame(f.shell);
    // If the page fitted the window the offset could not leave 0, and the checks below would say
    // nothing about following.
    ASSERT_GT(views.reader_scroll.largest, 0) << "the page must be taller than the window";

    // The playback speaks the first word of unit 50.
    views.speech.clock = Speech_Clock{nullptr, clock_at_zero};
    Audio_Playback& playback = views.speech.playback;
    playback.playing = true;
    // With the clock fixed at 0, an end at 1,000,000 keeps the playback running, and the single
    // word below covers that whole time.
    playback.duration_ms = playback.end_ticks = 1'000'000;
    playback.highlight.document_id = f.app.document.id;
    Word_Timing word;
    // "Satz" is four bytes long, hence the ends of 4; the matching start fields keep their
    // defaults.
    word.text_end = word.document_end = 4;
    word.end_ms = 1'000'000;
    word.unit_index = 50;
    word.mapped = true;
    playback.highlight.timings = {word};
    // The position is checked after the third frame, so the page may take more than one frame to
    // arrive.
    for (int i = 0; i < 3; i++) draw_frame(f.shell);
    Rect viewport = views.areas.reader_page.viewport;
    Rect row = views.result_pane.reader_page.spoken_row;
    EXPECT_GT(views.reader_scroll.offset, 0);
    // The spoken row has to lie wholly inside the viewport, top and bottom; a row that merely
    // shows an edge is not enough.
    EXPECT_GE(row.y, viewport.y);
    EXPECT_LE(row.y + row.height, viewport.y + viewport.height);

    // Paused, the reader's own scrolling stays.
    playback.paused = true;
    // Back at the top, unit 50 is out of view again, so following would move the offset within the
    // next frames.
    views.reader_scroll.offset = 0;
    for (int i = 0; i < 2; i++) draw_frame(f.shell);
    EXPECT_EQ(views.reader_scroll.offset, 0);
    // Puts the default state back before the fixture's destructor runs, so nothing is torn down
    // while marked as playing.
    playback = Audio_Playback{};
}
