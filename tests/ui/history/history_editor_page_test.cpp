// The History editor's page in the main window's frame, drawn headless with the real pages and driven through
// the shell's event handling: the wheel scrolls the result pane's document; the ElevenLabs voice list that opens
// past the left pane closes on a click on its selector.
#include <gtest/gtest.h>

#include <string>

#include "../shell_fixture.h"
#include "app/app.h"
#include "numbered_capture.h"
#include "storage/storage.h"
#include "ui/history/history_editor.h"
#include "ui/pages.h"
#include "ui/ui_run.h"

namespace {

constexpr int64_t captured_at = 1'765'000'000'000;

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
        release_headless_shell(shell);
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
};

}  // namespace

// ---- The wheel over the result pane -----------------------------------------------------------------

// A long translation: the wheel over the result pane scrolls its document, notch after notch.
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
}

// ---- The voice list --------------------------------------------------------------------------------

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
