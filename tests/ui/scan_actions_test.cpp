// The UI's scan actions headless, over a fake capture and a fake OCR engine with the real scan controller:
// start_scan's refusals and its hand-over, monitor mode's guards, period and change detection, a region
// selection through the table's slot (accepted, cancelled or failed), clearing the region, and the early stop click;
// under a private Xvfb with xcompmgr, a capture that waited for the overlay while the compositing manager ended,
// framed by the strips; under a private weston with Xwayland, the selection and a scan ending with the error that
// says the screen needs an X11 session.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "../support/temp_dir.h"
#include "../support/time_limit.h"
#include "../support/wait_until.h"
#include "../support/weston_xwayland.h"
#include "../support/window_manager.h"
#include "../support/xvfb.h"
#include "composited_display.h"
#include "border_windows.h"
#include "app/app.h"
#include "domain/base/thread.h"
#include "platform/x11_window.h"
#include "toolkit/toolkit_fixture.h"
#include "ui/reader/translation_options.h"
#include "ui/ui_run.h"
#include "ui/views.h"
#include "platform/screen_capture.h"

namespace {

constexpr const char* wayland_message = "Screen capture needs an X11 session; this desktop runs on Wayland";

struct Fake_Screen {
    int captures = 0;
    uint8_t shade = 0x40;  // the whole frame's grey level
    Provider_Error failure;
    bool select_accepts = true;
    Provider_Error select_failure;  // what a selection that is not accepted reports (empty: the user cancelled)
    Rect selected{30, 40, 200, 100};
    std::string keys_while_selecting;  // typed through XTest (xdotool) before the selection ends
    std::function<void()> while_capturing;  // looks at the screen as the capture is taken

    Screen_Capture table() {
        Screen_Capture t;
        t.data = this;
        t.capture = [](void* data, Rect region, Capture_Frame& frame) {
            auto* self = static_cast<Fake_Screen*>(data);
            self->captures++;
            if (self->while_capturing) self->while_capturing();
            if (!self->failure.ok()) return self->failure;
            frame.width = region.width;
            frame.height = region.height;
            frame.stride = region.width * 4;
            frame.pixels.assign(size_t(frame.stride) * size_t(frame.height), self->shade);
            frame.region = region;
            return Provider_Error{};
        };
        t.select_region = [](void* data, X11_Key_Watch*, Rect& region, Provider_Error* failure) {
            auto* self = static_cast<Fake_Screen*>(data);
            if (!self->keys_while_selecting.empty()) {
                EXPECT_EQ(std::system(("xdotool " + self->keys_while_selecting).c_str()), 0);
            }
            region = self->select_accepts ? self->selected : Rect{};
            if (failure) *failure = self->select_accepts ? Provider_Error{} : self->select_failure;
            return self->select_accepts;
        };
        return t;
    }
};

struct Fake_Recognizer {
    std::atomic<int> recognitions{0};

    Ocr_Engine table() {
        Ocr_Engine e;
        e.data = this;
        e.recognize = [](void* data, const Capture_Frame&, std::span<const std::string>, int64_t id,
                         Document& document) {
            static_cast<Fake_Recognizer*>(data)->recognitions++;
            document = text_document("Recognized text.", id, Text_Segmentation::Sentence);
            return Provider_Error{};
        };
        return e;
    }
};

struct Scan_Actions : ::testing::Test {
    App app;
    std::unique_ptr<UI_Shell> shell = std::make_unique<UI_Shell>();
    Fake_Screen screen;
    Fake_Recognizer ocr;

    void SetUp() override {
        app.settings.target_language = "en";
        app.settings.monitor_enabled = true;
        app.capture = screen.table();
        app.ocr = ocr.table();
        app.capture_region = Rect{10, 20, 40, 40};
        shell->app = &app;
        shell->ui.app = &app;
        reset_change_detector(shell.get());
        ASSERT_TRUE(scan_controller_init(&shell->scan, &app));
    }
    void TearDown() override {
        scan_controller_destroy(&shell->scan);
        app_destroy(&app);
        free_settings(&app.settings);
    }

    // Frames of the scan step until the running request ended.
    void finish() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (shell->scan.busy && std::chrono::steady_clock::now() < deadline) {
            run_scan_step(shell.get(), SDL_GetTicks());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_FALSE(shell->scan.busy);
    }
};

TEST_F(Scan_Actions, StartScanRefusesWithoutRegionOrEnginesAndOtherwiseHandsTheFrameOver) {
    app.capture_region = Rect{};
    start_scan(shell.get(), false);
    EXPECT_EQ(app.status_message, "Select a screen region before scanning");
    app.capture_region = Rect{10, 20, 40, 40};
    app.ocr.recognize = nullptr;
    start_scan(shell.get(), false);
    EXPECT_EQ(app.status_message, "Capture or OCR is not configured");
    EXPECT_EQ(screen.captures, 0);

    app.ocr = ocr.table();
    screen.failure = provider_error(Provider_Error_Kind::Internal, "XGetImage failed");
    start_scan(shell.get(), false);
    EXPECT_EQ(app.status, App_Status::Error);
    EXPECT_EQ(app.status_message, "XGetImage failed");
    EXPECT_FALSE(shell->scan.busy);

    screen.failure = Provider_Error{};
    start_scan(shell.get(), false);
    EXPECT_TRUE(shell->scan.busy);
    EXPECT_EQ(app.status_message, "Starting local OCR");
    // A second click while the scan runs does nothing.
    start_scan(shell.get(), false);
    EXPECT_EQ(screen.captures, 2);
    finish();
    EXPECT_EQ(app.document.text, "Recognized text.");
    EXPECT_EQ(app.status, App_Status::Ready);
}

TEST_F(Scan_Actions, MonitorChecksOnlyWhenAllowedAtItsPeriodAndSubmitsOnlyChanges) {
    // The first check after a reset submits; the same content afterwards does not.
    monitor_tick(shell.get(), 1000);
    EXPECT_EQ(screen.captures, 1);
    EXPECT_TRUE(shell->scan.busy);
    monitor_tick(shell.get(), 2000);
    EXPECT_EQ(screen.captures, 1) << "no check while a scan is busy";
    finish();
    monitor_tick(shell.get(), 1400);
    EXPECT_EQ(screen.captures, 1) << "500 ms have not passed";
    monitor_tick(shell.get(), 1500);
    EXPECT_EQ(screen.captures, 2);
    EXPECT_FALSE(shell->scan.busy) << "nothing changed";

    // A change is submitted once it held still from one check to the next.
    screen.shade = 0xc0;
    monitor_tick(shell.get(), 2000);
    EXPECT_FALSE(shell->scan.busy) << "just changed";
    monitor_tick(shell.get(), 2500);
    EXPECT_TRUE(shell->scan.busy);
    finish();
    EXPECT_EQ(ocr.recognitions.load(), 2);

    // Each guard alone stops the check.
    struct Guard {
        const char* name;
        void (*set)(Scan_Actions*, bool);
    };
    const Guard guards[] = {
        {"monitor off", [](Scan_Actions* t, bool on) { t->app.settings.monitor_enabled = !on; }},
        {"no region", [](Scan_Actions* t, bool on) { t->app.capture_region = on ? Rect{} : Rect{10, 20, 40, 40}; }},
        {"translation edit", [](Scan_Actions* t, bool on) { t->shell->ui.modal.inline_edit_open = on; }},
        {"typed text", [](Scan_Actions* t, bool on) { t->shell->view_state.reader.reader_text_typed = on; }},
        {"typing", [](Scan_Actions* t, bool on) {
             t->shell->ui.active_field = on ? Input_Field::Manual_Text : Input_Field::None;
         }},
        {"busy", [](Scan_Actions* t, bool on) { t->shell->scan.busy = on; }},
    };
    uint64_t now = 10000;
    for (const Guard& guard : guards) {
        SCOPED_TRACE(guard.name);
        guard.set(this, true);
        int before = screen.captures;
        monitor_tick(shell.get(), now += 1000);
        EXPECT_EQ(screen.captures, before);
        guard.set(this, false);
        monitor_tick(shell.get(), now += 1000);
        EXPECT_EQ(screen.captures, before + 1);
    }

    // A capture failure is shown at every check.
    screen.failure = provider_error(Provider_Error_Kind::Internal, "Could not open the X display");
    monitor_tick(shell.get(), now += 1000);
    EXPECT_EQ(app.status_message, "Could not open the X display");
}

TEST_F(Scan_Actions, SelectingAndClearingTheRegionResetMonitorModeAndMarkTheTextTyped) {
    int64_t generation = app.request_serial;
    monitor_tick(shell.get(), 1000);
    finish();
    select_capture_region(shell.get());
    EXPECT_EQ(app.capture_region, screen.selected);
    EXPECT_EQ(app.settings.active_region, screen.selected);
    EXPECT_EQ(app.request_serial, generation + 1);
    EXPECT_EQ(app.status_message, "Region selected");
    EXPECT_TRUE(shell->view_state.reader.reader_text_typed);
    EXPECT_FALSE(shell->change_detector.has_baseline);

    screen.select_accepts = false;
    select_capture_region(shell.get());
    EXPECT_EQ(app.status_message, "Selection cancelled");
    EXPECT_EQ(app.capture_region, screen.selected) << "the old region stays";
    app.capture.select_region = nullptr;
    select_capture_region(shell.get());
    EXPECT_EQ(app.status_message, "screen-region selection is unavailable");

    shell->view_state.reader.reader_text_typed = false;
    clear_capture_region(shell.get());
    EXPECT_EQ(app.capture_region, Rect{});
    EXPECT_EQ(app.status_message, "Capture region cleared");
    EXPECT_TRUE(shell->view_state.reader.reader_text_typed);
    EXPECT_EQ(app.request_serial, generation + 2);
    set_status(&app, App_Status::Idle, "");
    clear_capture_region(shell.get());
    EXPECT_EQ(app.status_message, "") << "clearing nothing does nothing";
    EXPECT_EQ(app.request_serial, generation + 2);
}

// A selection that a failure ended says what failed, as a failed capture does, where one the user cancelled says it
// was cancelled; the region selected before stays either way.
TEST_F(Scan_Actions, ASelectionThatFailedShowsItsFailureAndKeepsTheRegion) {
    struct Case {
        const char* name;
        Provider_Error failure;
        App_Status status;
        const char* message;
    };
    const Case cases[] = {
        {"cancelled", Provider_Error{}, App_Status::Idle, "Selection cancelled"},
        {"on Xwayland", provider_error(Provider_Error_Kind::Configuration, wayland_message), App_Status::Error,
         wayland_message},
        {"on a plain X server", provider_error(Provider_Error_Kind::Internal, "XGetImage failed"), App_Status::Error,
         "XGetImage failed"},
    };
    const Rect region{10, 20, 40, 40};
    screen.select_accepts = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.capture_region = region;
        int64_t generation = app.request_serial;
        screen.select_failure = c.failure;
        select_capture_region(shell.get());
        EXPECT_EQ(app.status, c.status);
        EXPECT_EQ(app.status_message, c.message);
        EXPECT_EQ(app.capture_region, region);
        EXPECT_EQ(app.request_serial, generation);
    }
}

// In a Wayland session, through the real capture table on Xwayland under a private headless weston: the selection
// and a scan of the region kept from before both end with the status that says the screen needs an X11 session.
TEST_F(Scan_Actions, UnderXwaylandTheSelectionAndTheScanSayTheScreenNeedsAnX11Session) {
    if (!Weston_Xwayland::installed()) GTEST_SKIP() << "weston or Xwayland is not installed";
    Weston_Xwayland session(800, 600);
    ASSERT_TRUE(session.ok()) << session.log();
    // SDL stays on the dummy driver, as for the other headless tests here: the selection ends before it would show
    // anything, and SDL left on X11 after this test would keep X11's pointer query for the next.
    X11_Capture capture;
    app.capture = x11_screen_capture(&capture);
    const Rect region{10, 20, 40, 40};
    app.capture_region = region;
    {
        Time_Limit limit(20000, "the selection under Xwayland");
        select_capture_region(shell.get());
    }
    EXPECT_EQ(app.status, App_Status::Error);
    EXPECT_EQ(app.status_message, wayland_message);
    EXPECT_EQ(app.capture_region, region);

    start_scan(shell.get(), false);
    EXPECT_EQ(app.status, App_Status::Error);
    EXPECT_EQ(app.status_message, wayland_message);
    EXPECT_FALSE(shell->scan.busy);
    EXPECT_EQ(ocr.recognitions.load(), 0);
    destroy_capture_boundary_windows(&shell->boundary);
    x11_capture_close(capture);
}

// Escape cancels the selection, and the system-wide key watch sees that press too: the global Escape check of the
// frames after it must not take it for a press of its own and clear the region the cancel kept, neither for a
// tap nor for a key still held when the selection returns. A later Escape still clears the region.
TEST_F(Scan_Actions, TheEscapeThatCancelsTheSelectionKeepsTheOldRegion) {
    struct Case {
        const char* name;
        const char* during;  // keys while the selection runs
        const char* after;   // keys once it returned
    };
    const Case cases[] = {{"tapped", "key Escape", ""}, {"still held", "keydown Escape", "keyup Escape"}};
    Xvfb_Server server(64, 64);
    ASSERT_TRUE(server.ok());
    X11_Key_Watch* watch = x11_key_watch_open();
    ASSERT_NE(watch, nullptr);
    shell->escape.watch = watch;
    shell->escape.watch_tried = true;
    auto global_checks = [&](int milliseconds) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (std::chrono::steady_clock::now() < end) {
            global_escape_step(shell.get(), x11_key_watch_escape_down(watch));
            std::this_thread::sleep_for(std::chrono::milliseconds(8));
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Rect region{10, 20, 40, 40};
        app.capture_region = region;
        screen.select_accepts = false;
        screen.keys_while_selecting = c.during;
        select_capture_region(shell.get());
        EXPECT_EQ(app.status_message, "Selection cancelled");
        global_checks(300);
        if (*c.after) {
            ASSERT_EQ(std::system((std::string("xdotool ") + c.after).c_str()), 0);
        }
        global_checks(300);
        EXPECT_EQ(app.capture_region, region) << "the global Escape cleared the region the cancel kept";
        EXPECT_EQ(app.status_message, "Selection cancelled");

        ASSERT_EQ(std::system("xdotool key Escape"), 0);
        EXPECT_TRUE(wait_until([&] {
            global_escape_step(shell.get(), x11_key_watch_escape_down(watch));
            return app.capture_region == Rect{};
        }, 10000)) << "a later Escape no longer clears the region";
        EXPECT_EQ(app.status_message, "Capture region cleared");
        global_checks(100);
    }
    screen.keys_while_selecting.clear();
    shell->escape.watch = nullptr;
    x11_key_watch_close(watch);
}

// A capture that waited for the overlay to leave the screen frames the region for the compositing of the moment it is
// taken: a manager that ended meanwhile had the frame taken off the screen (its inside drawn black) and the strips put
// in its place with no pass of the frame loop, and they frame the region as the capture is taken.
TEST_F(Scan_Actions, ACaptureThatWaitedFramesTheRegionForTheCompositingManagerOfThatMoment) {
    Composited_Display screen_server(800, 600);
    ASSERT_TRUE(screen_server.server.ok());
    if (!screen_server.can_start()) GTEST_SKIP() << "xcompmgr is not installed";
    std::string why;
    ASSERT_TRUE(screen_server.start(&why)) << why;
    Window_Manager& compositor = screen_server.compositor;
    auto border_shown = [] { return border_windows().shown; };
    app.capture_region = Rect{100, 120, 200, 80};
    EXPECT_TRUE(wait_until([&] {
        show_capture_boundary(&shell->boundary, app.capture_region);
        return border_shown() == 1;
    }, 10000, 8)) << "the frame does not show under the compositing manager";

    // OCR to text hid the overlay; the capture waits, and the manager ends meanwhile.
    shell->pending_capture = Pending_Capture{true, false, false, SDL_GetTicks()};
    compositor.end_compositor(SIGKILL);
    EXPECT_TRUE(wait_until([&] { return border_shown() == 4; }, 5000, 1))
        << "the strips did not take the frame's place on the screen";
    int framing = -1;
    screen.while_capturing = [&] { framing = border_shown(); };
    run_scan_step(shell.get(), SDL_GetTicks());
    EXPECT_EQ(screen.captures, 1);
    EXPECT_EQ(framing, 4) << "the strips did not frame the region when it was captured";
    finish();

    screen.while_capturing = nullptr;
    destroy_capture_boundary_windows(&shell->boundary);
}

// The screen read back where the overlay's caption lies: its backdrop darkens the white window under the region.
bool caption_on_screen(Rect region) {
    Capture_Frame shot;
    X11_Capture capture;
    bool read = x11_capture_region(capture, Rect{region.x + 8, region.y + 8, 1, 1}, shot).ok();
    x11_capture_close(capture);
    return read && shot.pixels[2] < 0x90;
}

// A compositing manager that does not paint the blanked overlay within the bound (held off the processor): nothing is
// captured, nothing goes to OCR; the Reader's scan ends with an error that says so, and monitor mode leaves the check
// out silently and checks again at its next period. With the manager painting again, the overlay shows again and the
// next scan captures the region.
TEST_F(Scan_Actions, NothingIsCapturedWhileTheScreenStillShowsTheOverlayAtTheBound) {
    Composited_Display screen_server(800, 600);
    ASSERT_TRUE(screen_server.server.ok());
    if (!screen_server.can_start()) GTEST_SKIP() << "xcompmgr is not installed";
    std::string why;
    ASSERT_TRUE(screen_server.start(&why)) << why;
    Window_Manager& compositor = screen_server.compositor;
    Plain_Backdrop white(Rect{0, 0, 800, 600}, 0xffffff);
    int32_t scale_percent = 100;
    ASSERT_EQ(open_shell_fonts(shell.get(), &scale_percent), "");
    UI_State* ui = &shell->ui;
    const Rect region{100, 120, 400, 80};
    app.capture_region = region;
    ASSERT_TRUE(create_capture_boundary_windows(&shell->boundary));
    create_overlay_window(shell.get());
    ASSERT_NE(shell->overlay.window, 0u);
    ASSERT_TRUE(wait_until([&] {
        update_overlay(shell.get(), true);
        return caption_on_screen(region);
    }, 10000, 8)) << "the overlay's caption did not show";

    kill(compositor.compositor_pid, SIGSTOP);
    // The Reader's scan.
    start_scan(shell.get(), false);
    ASSERT_TRUE(shell->pending_capture.waiting);
    for (int pass = 0; pass < 20; pass++) {
        run_scan_step(shell.get(), SDL_GetTicks());
        update_overlay(shell.get(), true);
    }
    EXPECT_TRUE(shell->pending_capture.waiting);
    EXPECT_EQ(screen.captures, 0) << "captured while the screen showed the overlay";
    run_scan_step(shell.get(), SDL_GetTicks() + overlay_leave_limit_ms);
    EXPECT_FALSE(shell->pending_capture.waiting);
    EXPECT_EQ(screen.captures, 0) << "captured at the bound while the screen showed the overlay";
    EXPECT_FALSE(shell->scan.busy) << "a scan was submitted";
    EXPECT_EQ(app.status, App_Status::Error);
    EXPECT_EQ(app.status_message, "The screen was not redrawn in time; try again");
    update_overlay(shell.get(), true);
    EXPECT_TRUE(shell->overlay.shown) << "the overlay was not shown again";

    // Monitor mode's check: left out without a word.
    set_status(&app, App_Status::Idle, "Region selected");
    uint64_t now = SDL_GetTicks() + 10000;
    monitor_tick(shell.get(), now);
    ASSERT_TRUE(shell->pending_capture.waiting);
    run_scan_step(shell.get(), now + overlay_leave_limit_ms);
    EXPECT_FALSE(shell->pending_capture.waiting);
    EXPECT_EQ(screen.captures, 0);
    EXPECT_EQ(app.status_message, "Region selected");
    update_overlay(shell.get(), true);
    monitor_tick(shell.get(), now + 100);
    EXPECT_FALSE(shell->pending_capture.waiting) << "checked again before its period";

    // Painting again.
    kill(compositor.compositor_pid, SIGCONT);
    ASSERT_TRUE(wait_until([&] { return caption_on_screen(region); }, 10000)) << "the overlay did not come back";
    start_scan(shell.get(), false);
    EXPECT_TRUE(wait_until([&] {
        run_scan_step(shell.get(), SDL_GetTicks());
        return screen.captures == 1;
    }, 5000, 1)) << "the region was not captured once the blank was painted";
    EXPECT_FALSE(caption_on_screen(region)) << "captured while the caption showed";
    finish();

    destroy_overlay_window(shell.get());
    destroy_capture_boundary_windows(&shell->boundary);
    release_ui_toolkit(ui);
    TTF_Quit();
}

TEST_F(Scan_Actions, AClickOnTheLastDrawnCancelButtonStopsTheRunningTranslation) {
    shell->scan.busy = true;
    shell->scan.current_kind = Scan_Request_Kind::Translate_Text;
    shell->scan.current_request_id = 7;
    // The Reader's Translation options drawn headless over the shell's views while its translation runs: Cancel
    // records where it was drawn.
    Headless_UI h{900, 300, true};
    bind_view_state(&h.ui, &shell->view_state);
    h.ui.app = &app;
    shell->view_state.reader.scan = &shell->scan;
    Translation_Options_Layout layout;
    layout.panel = Rect{0, 0, 900, 110};
    layout.segmentation_group = Rect{0, 120, 440, 104};
    layout.layout_group = Rect{450, 120, 440, 104};
    translation_options_layout(&h.ui, &layout);
    auto draw_options = [&] {
        h.clear();
        start_translation(&h.ui, layout, shell->scan.running && shell->scan.busy);
    };
    draw_options();
    Scan_Cancel_Button& button = shell->view_state.scan_cancel;
    EXPECT_EQ(button.rect, layout.action);
    EXPECT_EQ(button.request_id, 7u);
    UI_State& ui = shell->ui;
    ui.mouse_x = layout.action.x + layout.action.width / 2;
    ui.mouse_y = layout.action.y + layout.action.height / 2;

    // The request's result arrives in the frame of the press, so the panel is not drawn again before the step.
    // Not pressed, another request, another page, a dialog over the page: nothing.
    run_scan_step(shell.get(), 0);
    EXPECT_FALSE(shell->scan.stop_requested);
    ui.left_pressed = true;
    shell->scan.current_request_id = 8;
    run_scan_step(shell.get(), 0);
    EXPECT_FALSE(shell->scan.stop_requested);
    shell->scan.current_request_id = 7;
    ui.page = UI_Page::History;
    run_scan_step(shell.get(), 0);
    EXPECT_FALSE(shell->scan.stop_requested);
    ui.page = UI_Page::Reader;
    ui.modal.dialog_open = true;
    run_scan_step(shell.get(), 0);
    EXPECT_FALSE(shell->scan.stop_requested);
    ui.modal.dialog_open = false;

    run_scan_step(shell.get(), 0);
    EXPECT_TRUE(shell->scan.stop_requested);
    EXPECT_FALSE(ui.left_pressed) << "the press is taken";
    EXPECT_EQ(app.status_message, "Cancelling translation…");
    EXPECT_EQ(button.rect, Rect{}) << "a stop forgets the button";

    // While the stop runs the button is disabled, and once the translation is over Translate is drawn: no
    // Cancel is recorded.
    draw_options();
    EXPECT_EQ(button.rect, Rect{});
    shell->scan.busy = false;
    shell->scan.stop_requested = false;
    draw_options();
    EXPECT_EQ(button.rect, Rect{});
    release_view_state(&h.ui, &shell->view_state);
}

TEST_F(Scan_Actions, AStopThatCompletedResetsThePreviewScrollAndForgetsWhatWaitedForTheRequest) {
    UI_View_State& views = shell->view_state;
    views.result_pane.preview.scroll.offset = 240;
    views.result_pane.preview.largest = 900;
    views.reader.retranslation.active = true;
    views.reader.retranslation.segment_index = 3;
    views.history_editor.translation_serial = 12;
    views.reader.segment_menu.active = true;  // the menu's own target is not the stopped request's

    finish_stopped_request(&views);
    EXPECT_EQ(views.result_pane.preview.scroll.offset, 0);
    EXPECT_EQ(views.result_pane.preview.largest, 0);
    EXPECT_FALSE(views.reader.retranslation.active);
    EXPECT_EQ(views.reader.retranslation.segment_index, 0);
    EXPECT_EQ(views.history_editor.translation_serial, 0u);
    EXPECT_TRUE(views.reader.segment_menu.active);
}

}  // namespace
