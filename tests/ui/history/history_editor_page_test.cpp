// The History editor's page in the main window's frame, drawn headless with the real pages and driven through
// the shell's event handling: the page scrolls through its viewport when it is taller, the wheel scrolls the
// result pane's document, and what lies over what: the voice control under the definition popup, the open
// target-language list over the popup (at 100 % and 150 %, saved in $QUENLITH_SCREENSHOT_DIR when set), and the
// ElevenLabs voice list that a click on its selector closes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../shell_fixture.h"
#include "app/app.h"
#include "numbered_capture.h"
#include "storage/storage.h"
#include "ui/history/history_editor.h"
#include "ui/page_layouts.h"
#include "ui/pages.h"
#include "ui/reader/definition_popup.h"
#include "ui/ui_run.h"

namespace {

constexpr int64_t captured_at = 1'765'000'000'000;

int32_t bottom_of(Rect r) { return r.y + r.height; }
Rect center_point_rect(Rect r) { return Rect{r.x + r.width / 2, r.y + r.height / 2, 1, 1}; }

// The main window at `width` x `height` logical pixels (100 %) with one German capture of `sentences` sentences and
// their stored English translation open in the History editor. Frames are drawn by the shell's own frame
// procedure; the wheel goes through the shell's event handling.
struct Editor_Frame {
    Headless_UI headless;
    UI_Shell* shell = new UI_Shell();
    Repository repository;
    App app{};
    SDL_Window* window = nullptr;  // only for the events' window id

    Editor_Frame(int32_t width, int32_t height, int sentences, bool side_by_side, int32_t percent = 100)
        : headless(width * percent / 100, height * percent / 100, true, percent) {
        EXPECT_EQ(repository_open(&repository, ":memory:"), "");
        app.repository = &repository;
        app.settings.target_language = "en";
        app.settings.history_side_by_side = side_by_side;
        install_headless_shell(shell, headless, &app);
        if (percent != 100) apply_ui_scale(ui(), percent);
        seed(sentences);
        ui()->page = UI_Page::History;
        EXPECT_TRUE(begin_history_edit(ui(), {1, captured_at})) << app.status_message;
        window = SDL_CreateWindow("Quenlith", width, height, SDL_WINDOW_HIDDEN);
        EXPECT_NE(window, nullptr) << SDL_GetError();
    }
    ~Editor_Frame() {
        reset_history_editor(ui());
        release_headless_shell(shell, &headless);
        delete shell;
        if (window) SDL_DestroyWindow(window);
        app_destroy(&app);
        repository_close(&repository);
    }
    void seed(int sentences) {
        std::lock_guard<std::mutex> guard(repository.lock);
        EXPECT_EQ(execute(&repository, numbered_capture_sql(1, captured_at, sentences)), "");
    }
    UI_State* ui() { return &shell->ui; }
    UI_View_State& views() { return shell->view_state; }
    History_Editor& editor() { return shell->view_state.history_editor; }
    // One frame with the pointer at (x, y), pressed there when `press`.
    void frame(int32_t x = -100, int32_t y = -100, bool press = false) {
        ui()->window_mouse_x = x;
        ui()->window_mouse_y = y;
        set_mouse_position(ui(), float(x), float(y));
        ui()->left_pressed = press;
        ui()->click_count = press ? 1 : 0;
        draw_frame(shell);
        begin_ui_input_frame(ui());
        ui()->tooltip = Tooltip_Request{};
        frame_arena_reset(&ui()->frame);
    }
    void click(Rect r) {
        Rect c = center_point_rect(r);
        frame(c.x, c.y, true);
        frame(c.x, c.y);
    }
    void wheel(int32_t x, int32_t y, float notches) {
        SDL_Event event{};
        event.type = SDL_EVENT_MOUSE_WHEEL;
        event.wheel.windowID = SDL_GetWindowID(window);
        event.wheel.mouse_x = float(x);
        event.wheel.mouse_y = float(y);
        event.wheel.y = notches;
        ui()->window = window;  // the wheel counts for the main window only
        handle_ui_event(shell, event);
        ui()->window = nullptr;
    }
    // The first source word of the History document selected, and the definition popup opened on it with five
    // senses (a tall popup).
    void open_popup_on_first_word() {
        Reader_Selection& selection = views().reader_selection;
        selection.document_id = editor().document_generation;
        selection.anchor = Reader_Position{true, 0, 0, 0, 3};
        selection.focus = Reader_Position{true, 0, 0, 0, 3};
        Reader_Definition entry;
        entry.document_id = editor().document_generation;
        entry.selection_start = 0;
        entry.selection_end = 3;
        entry.selected_text = "Das";
        entry.normalized_text = "das";
        entry.source_language = "de";
        entry.target_language = "en";
        entry.translation = "the";
        entry.dictionary.lemma = "das";
        for (const char* meaning : {"the", "that", "this", "which", "it"})
            entry.dictionary.senses.push_back({meaning, "pronoun"});
        open_reader_definition(ui(), &entry);
    }
    // Saves the frame when QUENLITH_SCREENSHOT_DIR is set, for a look by eye.
    void screenshot(const std::string& name) {
        SDL_FlushRenderer(ui()->renderer);
        if (const char* dir = std::getenv("QUENLITH_SCREENSHOT_DIR"))
            SDL_SaveBMP(headless.surface, (std::string(dir) + "/" + name + ".bmp").c_str());
    }
    uint32_t colour(int index) { return opaque(ui_colour(ui(), index)); }
    int count(Rect r, int index) { return headless.count_pixels(r.x, r.y, r.width, r.height, colour(index)); }
};

}  // namespace

// ---- The page scrolls ------------------------------------------------------------------------------

// At the program's smallest window the editor's page is taller than its viewport in both arrangements: the page
// gets its scroll bar, and the wheel over the page (not over a text area or the result document) brings the
// translation panel's bottom into view above the status line. In a window that holds the page nothing scrolls.
TEST(History_Editor_Page, ATallPageScrollsThroughItsViewportInBothArrangements) {
    struct Case { int32_t width, height; bool side_by_side, scrolls; const char* why; };
    const Case cases[] = {
        {900, 720, false, true, "900 x 720, stacked"},
        {900, 600, true, true, "900 x 600 (a lower display), side by side"},
        {900, 720, true, false, "900 x 720, side by side: the page fits"},
        {1280, 900, false, false, "1280 x 900, stacked: the page fits"},
    };
    for (const Case& c : cases) {
        Editor_Frame f(c.width, c.height, 12, c.side_by_side);
        f.frame();
        f.frame();
        const Page_Scroll& scroll = f.views().history_editor_scroll;
        const Page_Viewport& page = f.views().areas.history_editor;
        History_Page_Layout top = history_page_layout(f.ui(), c.width, c.height, 0);
        ASSERT_EQ(page.viewport, top.viewport) << c.why;
        if (!c.scrolls) {
            EXPECT_EQ(scroll.largest, 0) << c.why;
            EXPECT_EQ(page.thumb, Rect{}) << c.why;
            continue;
        }
        EXPECT_FLOAT_EQ(scroll.largest, float(top.content_height - top.viewport.height)) << c.why;
        ASSERT_GT(page.thumb.height, 0) << c.why;
        EXPECT_GT(bottom_of(top.result), bottom_of(top.viewport)) << c.why << ": the panel's bottom is out of view";
        // The thumb at the top of the track, in its colour.
        EXPECT_EQ(page.thumb.y, top.viewport.y) << c.why;
        EXPECT_EQ(f.headless.pixel(page.thumb.x + 3, page.thumb.y + page.thumb.height / 2), f.colour(16)) << c.why;

        // Over the options panel's empty lower part, the wheel scrolls the page to its end.
        Rect panel = top.options[0];
        f.wheel(panel.x + panel.width - 20, panel.y + panel.height - 8, -30);
        EXPECT_FLOAT_EQ(scroll.offset, scroll.largest) << c.why;
        f.frame();
        f.frame();
        History_Page_Layout end = history_page_layout(f.ui(), c.width, c.height, scroll.offset);
        EXPECT_LE(bottom_of(end.result), bottom_of(end.viewport)) << c.why;
        EXPECT_EQ(bottom_of(page.thumb), bottom_of(end.viewport)) << c.why;
        // The panel's bottom border, drawn where the layout puts it.
        EXPECT_EQ(f.headless.pixel(end.result.x + end.result.width / 2, bottom_of(end.result) - 1), f.colour(5))
            << c.why;
        // Back up by the wheel over the translation panel's title: the page returns to its top.
        f.wheel(end.result.x + 60, end.result.y + 20, 30);
        EXPECT_FLOAT_EQ(scroll.offset, 0) << c.why;
    }
}

// ---- The wheel over the result pane -----------------------------------------------------------------

// A long translation: the wheel over the result pane scrolls its document, notch after notch, and the page stays.
TEST(History_Editor_Page, TheWheelScrollsTheResultDocument) {
    Editor_Frame f(1280, 900, 40, false);
    f.frame();
    f.frame();
    const Result_Document_View& pane = f.views().areas.history_result;
    ASSERT_TRUE(pane.current);
    ASSERT_GT(pane.largest, 104.0f);
    Rect c = center_point_rect(pane.viewport);
    f.wheel(c.x, c.y, -1);
    f.frame();
    EXPECT_FLOAT_EQ(f.editor().result_scroll, 52);
    f.wheel(c.x, c.y, -1);
    f.frame();
    EXPECT_FLOAT_EQ(f.editor().result_scroll, 104);
    f.wheel(c.x, c.y, 1);
    f.frame();
    EXPECT_FLOAT_EQ(f.editor().result_scroll, 52);
    EXPECT_FLOAT_EQ(f.views().history_editor_scroll.offset, 0);
}

// ---- What lies over what ---------------------------------------------------------------------------

// The tall popup of a word at the top of the stacked editor's result pane reaches over the page's header: it lies
// over the voice control, whichever control that is (the Azure voice button or the ElevenLabs selector), and the
// target-language list, open when the popup opened, lies over the popup and takes the clicks on its rows there.
TEST(History_Editor_Page, ThePopupLiesOverTheVoiceControlAndAnOpenListOverThePopup) {
    Editor_Frame f(1280, 900, 12, false);
    f.app.settings.provider_mode = Provider_Mode::Own_Azure;
    auto pixels = [&](Rect r) {
        std::vector<uint32_t> out;
        for (int32_t y = r.y; y < r.y + r.height; y++)
            for (int32_t x = r.x; x < r.x + r.width; x++) out.push_back(f.headless.pixel(x, y));
        return out;
    };
    auto voice_control = [&](Speech_Service_Provider provider) {
        f.app.settings.primary_speech_provider = provider;
        f.frame();
        f.frame();
    };
    voice_control(Speech_Service_Provider::ElevenLabs);
    Rect voice = f.ui()->page_toolbar_rect;
    std::vector<uint32_t> selector = pixels(voice);
    voice_control(Speech_Service_Provider::Azure);
    ASSERT_FALSE(pixels(voice) == selector) << "the two voice controls look alike";

    // The target-language list is open when the popup opens (a dictionary answer arrives).
    Rect field = f.views().areas.history_target_field;
    ASSERT_GT(field.width, 0);
    f.click(field);
    ASSERT_EQ(f.ui()->dropdown.kind, Dropdown_Kind::History_Target_Language);
    f.open_popup_on_first_word();
    f.frame();
    f.frame();
    const Reader_Definition_Popup& popup = f.views().reader.popup;
    ASSERT_TRUE(popup.open);
    Rect inner{popup.rect.x + 2, popup.rect.y + 2, popup.rect.width - 4, popup.rect.height - 4};
    Rect covered = intersect_rects(inner, voice);
    ASSERT_GT(covered.width * covered.height, 0) << "the popup does not reach the voice control";
    std::vector<uint32_t> over_button = pixels(covered);
    voice_control(Speech_Service_Provider::ElevenLabs);
    EXPECT_TRUE(pixels(covered) == over_button) << "the voice control shows through the popup";
    f.screenshot("history-editor-popup-list-100");

    // The open list lies over the popup: their common part shows the list's rows, and its border.
    Rect list = f.ui()->dropdown.popup;
    Rect both = intersect_rects(list, inner);
    ASSERT_GT(both.width * both.height, 0) << "the list does not reach the popup";
    int list_fill = f.count(both, 3) + f.count(both, 21);  // rows, and the highlighted row
    EXPECT_GE(list_fill * 4, both.width * both.height * 3) << "the popup shows over the open list";
    EXPECT_EQ(f.headless.pixel(list.x + list.width - 1, both.y + both.height / 2), f.colour(20)) << "the list's border";

    // Its first row, over the popup, takes the click: the target changes.
    ASSERT_LT(list.x + 10, inner.x + inner.width);
    ASSERT_GE(list.y + 2, inner.y);
    f.click(Rect{list.x + 10, list.y + 10, 10, 10});
    EXPECT_EQ(f.ui()->dropdown.kind, Dropdown_Kind::None);
    EXPECT_EQ(f.editor().target_language, "cs");
}

// The same at 150 %: the open target-language list over the popup, over the ElevenLabs selector.
TEST(History_Editor_Page, AtOneHundredFiftyPercentTheListLiesOverThePopupOverTheVoiceControl) {
    Editor_Frame f(1280, 900, 12, false, 150);
    f.app.settings.provider_mode = Provider_Mode::Own_Azure;
    f.app.settings.primary_speech_provider = Speech_Service_Provider::ElevenLabs;
    f.frame();
    f.frame();
    auto device = [](Rect r) { return Rect{r.x * 3 / 2, r.y * 3 / 2, r.width * 3 / 2, r.height * 3 / 2}; };
    Rect voice = f.ui()->page_toolbar_rect;
    f.click(device(f.views().areas.history_target_field));
    ASSERT_EQ(f.ui()->dropdown.kind, Dropdown_Kind::History_Target_Language);
    f.open_popup_on_first_word();
    f.frame();
    f.frame();
    const Reader_Definition_Popup& popup = f.views().reader.popup;
    ASSERT_TRUE(popup.open);
    f.screenshot("history-editor-popup-list-150");
    Rect inner{popup.rect.x + 2, popup.rect.y + 2, popup.rect.width - 4, popup.rect.height - 4};
    // Where the popup lies over the voice control, the selector and the Azure voice button look the same.
    Rect covered = device(intersect_rects(inner, voice));
    ASSERT_GT(covered.width * covered.height, 0) << "the popup does not reach the voice control";
    auto pixels = [&](Rect r) {
        std::vector<uint32_t> out;
        for (int32_t y = r.y; y < r.y + r.height; y++)
            for (int32_t x = r.x; x < r.x + r.width; x++) out.push_back(f.headless.pixel(x, y));
        return out;
    };
    std::vector<uint32_t> over_selector = pixels(covered);
    f.app.settings.primary_speech_provider = Speech_Service_Provider::Azure;
    f.frame();
    f.frame();
    EXPECT_TRUE(pixels(covered) == over_selector) << "the voice control shows through the popup";
    // The list's rows where it lies over the popup.
    Rect both = device(intersect_rects(f.ui()->dropdown.popup, inner));
    ASSERT_GT(both.width * both.height, 0) << "the list does not reach the popup";
    int list_fill = f.count(both, 3) + f.count(both, 21);
    EXPECT_GE(list_fill * 4, both.width * both.height * 3) << "the popup shows over the open list";
}

// The ElevenLabs voice list opens past the side-by-side editor's left pane; its selector stays where it is
// drawn, so a click on it closes the list, and a click on a row chooses that voice.
TEST(History_Editor_Page, AClickOnTheVoiceSelectorClosesItsMovedList) {
    Editor_Frame f(1280, 900, 4, true);
    f.app.settings.provider_mode = Provider_Mode::Own_Azure;
    f.app.settings.primary_speech_provider = Speech_Service_Provider::ElevenLabs;
    f.frame();
    f.frame();
    Rect selector = f.ui()->page_toolbar_rect;
    f.click(selector);
    ASSERT_EQ(f.ui()->dropdown.kind, Dropdown_Kind::ElevenLabs_Voice);
    EXPECT_GT(f.ui()->dropdown.popup.x, selector.x + selector.width) << "the list opens past the left pane";
    EXPECT_EQ(f.ui()->dropdown.anchor, selector);
    f.click(selector);
    EXPECT_EQ(f.ui()->dropdown.kind, Dropdown_Kind::None) << "the click on the selector opened the list again";

    f.click(selector);
    ASSERT_EQ(f.ui()->dropdown.kind, Dropdown_Kind::ElevenLabs_Voice);
    Rect list = f.ui()->dropdown.popup;
    std::string before = f.app.settings.elevenlabs_voice_id;
    f.click(Rect{list.x + 10, list.y + 2 + 34 * 2, 10, 30});
    EXPECT_EQ(f.ui()->dropdown.kind, Dropdown_Kind::None);
    EXPECT_NE(f.app.settings.elevenlabs_voice_id, before);
}
