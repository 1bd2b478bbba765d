// The UI thread's scan actions: selecting the capture region, the Reader's scans, monitor mode's step and the
// frame's scan step (early stop click, finished events, deferred captures).
//
// A capture must never contain the program's own windows. The border windows lie outside the region, and their set
// has on the screen those that suit the compositing of the moment (a strip's shadow while the windows are composited,
// or the frame's transparent inside drawn black while they are not, would fall into the region); the overlay lies
// over it, so its picture is taken off the screen before every capture. The overlay is on the screen only while the
// windows are composited; where it was not, the capture follows at once. Otherwise it is blanked rather than hidden
// (a compositing manager that fades windows paints an unmapped window for a while, but a change of its content at
// once), and the screen shows the blank only from the compositing manager's next repaint, which comes when it comes
// (xfwm4's at the first capture of a session, beside busy processors, well after 30 ms): the capture waits for the
// first pass in which the screen no longer shows the overlay (a few pixels of its caption read back), and the overlay
// stays blank until it was taken. Where the screen still shows it at the bound nothing is captured. The UI thread
// never blocks for it.
#include "ui/ui_run.h"

#include <string>

#include "app/app.h"
#include "domain/base/thread.h"
#include "platform/x11_window.h"
#include "ui/reader/segment_menu.h"

namespace {

bool region_usable(Rect region) { return region.width > 0 && region.height > 0; }

double elapsed_ms(int64_t since_ns) { return static_cast<double>(monotonic_ns() - since_ns) / 1e6; }

// The Reader's source text (the value bound to its text field), empty when the Reader has not bound it.
std::string_view reader_source_text(UI_State* ui) {
    const std::string* text = ui->input_values[static_cast<size_t>(Input_Field::Manual_Text)];
    return text ? std::string_view(*text) : std::string_view();
}

// Captures the region now and hands the frame on: to the scan controller for the Reader's scan, to the change
// detector (and, once it reports a change, the scan controller) for monitor mode.
void capture_and_submit(UI_Shell* shell, bool monitor, bool translate, uint64_t now_ms) {
    App* app = shell->app;
    show_capture_boundary(&shell->boundary, app->capture_region);
    int64_t started = monotonic_ns();
    Capture_Frame frame;
    Provider_Error error = app->capture.capture(app->capture.data, app->capture_region, frame);
    double capture_ms = elapsed_ms(started);
    if (!error.ok()) {
        set_status(app, App_Status::Error, error.message);
        return;
    }
    if (monitor) {
        // The detector takes the frame as its new baseline when it reports, so a refused submit is not retried.
        bool changed = change_detector_update(shell->change_detector, frame_signature(frame), int64_t(now_ms));
        if (!changed || !scan_controller_submit(&shell->scan, &frame, capture_ms, started, false, ""))
            free_capture_frame(frame);
        return;
    }
    if (scan_controller_submit(&shell->scan, &frame, capture_ms, started, translate, reader_source_text(&shell->ui)))
        leave_active_input(&shell->ui);
    else
        free_capture_frame(frame);
}

// Blanks the overlay, frames the region and captures now, or marks the capture to wait for a later frame.
void begin_capture(UI_Shell* shell, bool monitor, bool translate, uint64_t now_ms) {
    // On the screen, the overlay must leave it first.
    if (blank_overlay_window(shell)) {
        show_capture_boundary(&shell->boundary, shell->app->capture_region);
        shell->pending_capture = Pending_Capture{true, monitor, translate, now_ms};
        return;
    }
    capture_and_submit(shell, monitor, translate, now_ms);
}

bool monitor_may_check(UI_Shell* shell) {
    const App* app = shell->app;
    const UI_State* ui = &shell->ui;
    if (!app || !app->settings.monitor_enabled || !region_usable(app->capture_region)) return false;
    if (ui->modal.inline_edit_open || shell->view_state.reader.reader_text_typed) return false;
    if (ui->active_field == Input_Field::Manual_Text) return false;
    if (shell->scan.running && shell->scan.busy) return false;
    return !shell->pending_capture.waiting && app->capture.capture;
}

// The early stop click: a press on the Cancel button the Translation options drew last frame, for the request
// still running, unless a layer over the page owns the pointer.
void early_stop_click(UI_Shell* shell) {
    UI_State* ui = &shell->ui;
    Scan_Cancel_Button& button = shell->view_state.scan_cancel;
    Scan_Controller& scan = shell->scan;
    if (!ui->left_pressed || button.rect.width <= 0 || button.rect.height <= 0) return;
    bool inside = ui->mouse_x >= button.rect.x && ui->mouse_x < button.rect.x + button.rect.width &&
                  ui->mouse_y >= button.rect.y && ui->mouse_y < button.rect.y + button.rect.height;
    if (!inside || button.page != ui->page || button.request_id != scan.current_request_id) return;
    if (!scan.running || !scan.busy || page_pointer_blocked(ui)) return;
    if (!cancel_scan_translation(&scan, button.stop)) return;
    ui->left_pressed = false;  // the press is taken
    button = Scan_Cancel_Button{};
}

}  // namespace

void reset_change_detector(UI_Shell* shell) {
    if (shell->app) change_detector_reset(shell->change_detector, shell->app->settings.monitor_settle_ms);
}

// Buttons act on the press, so the click that asks for a selection is mostly still held here. It is let go before
// the main window goes: its release then reaches the main window, as SDL expects of a press it saw there. Were the
// window gone first, the release would reach no window of the program, SDL would go on holding the button, take
// the next press anywhere for no change and drop it, and the first click after the selection would do nothing.
// Escape held meanwhile is left to the selection, which cancels on it.
static void let_go_of_starting_click() {
    for (;;) {
        SDL_PumpEvents();
        if (!(SDL_GetGlobalMouseState(nullptr, nullptr) & SDL_BUTTON_LMASK)) break;
        if (SDL_GetKeyboardState(nullptr)[SDL_SCANCODE_ESCAPE]) return;
        SDL_Delay(5);
    }
    SDL_PumpEvents();  // the release, for SDL's own state
}

void select_capture_region(UI_Shell* shell) {
    App* app = shell->app;
    if (!app) return;
    // From this click on Escape is the selection's, wherever it lands: pressed right after the click, while the main
    // window goes, while the screen is frozen or before the selection holds the keyboard, it cancels the selection,
    // which hears it through the system-wide watch. What was pressed before the click is not, however late this pass
    // came to act on it.
    X11_Key_Watch* escape_watch = shell->escape.watch;
    x11_key_watch_take_presses_before_click(escape_watch);
    let_go_of_starting_click();
    hide_capture_overlay(shell);
    SDL_Window* main_window = shell->ui.window;
    // Where the window was and in what state, to put it back so: a window manager may place a window shown again
    // elsewhere, and forget that it was maximized.
    X11_Window_Place main_place{};
    bool main_place_known = main_window && x11_window_place(main_window, &main_place);
    if (main_window && main_place_known) {
        x11_window_hide(main_window, &main_place, app->settings.window_bounds);
    } else if (main_window) {
        SDL_HideWindow(main_window);
        SDL_SyncWindow(main_window);
    }
    if (app->capture.select_region) {
        set_status(app, App_Status::Selecting, "Drag across the text region; press Escape to cancel");
        Rect selected{};
        Provider_Error failure;
        bool accepted = app->capture.select_region(app->capture.data, escape_watch, selected, &failure);
        // An Escape that cancelled the selection was the selection's: the global Escape must not clear the region
        // it kept.
        global_escape_taken(shell);
        if (accepted) {
            app->capture_region = selected;
            app->settings.active_region = selected;
            app->request_serial++;
            set_status(app, App_Status::Idle, "Region selected");
            shell->view_state.reader.reader_text_typed = true;
            reset_change_detector(shell);
        } else if (!failure.ok()) {
            set_status(app, App_Status::Error, failure.message);
        } else {
            set_status(app, App_Status::Idle, "Selection cancelled");
        }
    } else {
        set_status(app, App_Status::Error, "screen-region selection is unavailable");
    }
    if (main_window && main_place_known) {
        // The bounds of the last normal window state: what a maximized window returns to.
        x11_window_show_at(main_window, main_place, app->settings.window_bounds);
        watch_window_geometry(shell);
    } else if (main_window) {
        SDL_ShowWindow(main_window);
        SDL_RaiseWindow(main_window);
    }
    // The selection took every event of the main window meanwhile, the release of the click that started it among
    // them.
    if (!(SDL_GetMouseState(nullptr, nullptr) & SDL_BUTTON_LMASK)) shell->ui.left_held = false;
}

void start_scan(UI_Shell* shell, bool translate) {
    App* app = shell->app;
    if (!app || (shell->scan.running && shell->scan.busy) || shell->pending_capture.waiting) return;
    if (!region_usable(app->capture_region)) {
        set_status(app, App_Status::Error, "Select a screen region before scanning");
        return;
    }
    if (!app->capture.capture || !app->ocr.recognize) {
        set_status(app, App_Status::Error, "Capture or OCR is not configured");
        return;
    }
    set_status(app, App_Status::Capturing, "Capturing selected region");
    begin_capture(shell, false, translate, SDL_GetTicks());
}

void monitor_tick(UI_Shell* shell, uint64_t now_ms) {
    if (!monitor_may_check(shell)) return;
    uint64_t period = static_cast<uint64_t>(monitor_period_ms(shell->app->settings.monitor_checks_per_second));
    if (now_ms - shell->last_monitor_capture_ms < period) return;
    shell->last_monitor_capture_ms = now_ms;
    begin_capture(shell, true, false, now_ms);
}

void finish_stopped_request(UI_View_State* views) {
    views->result_pane.preview.scroll = Scrollbar_State{};
    views->result_pane.preview.largest = 0;
    free_segment_target(&views->reader.retranslation);
    views->history_editor.translation_serial = 0;
}

void run_scan_step(UI_Shell* shell, uint64_t now_ms) {
    shell->scan_step = Scan_Step_Result{};
    if (shell->scan.running) {
        early_stop_click(shell);
        shell->scan_step = apply_scan_events(&shell->scan, stdout);
        if (shell->scan_step.stop_completed) finish_stopped_request(&shell->view_state);
    }
    Pending_Capture& pending = shell->pending_capture;
    if (!pending.waiting) return;
    bool seen = x11_top_windows_still_seen(shell->boundary.windows, shell->overlay.window);
    if (seen && now_ms - pending.hidden_at_ms < overlay_leave_limit_ms) return;
    Pending_Capture taken = pending;
    pending = Pending_Capture{};
    App* app = shell->app;
    // A frame that still shows the overlay is not the region: nothing is captured. Monitor mode tries again at its next
    // check.
    if (seen) {
        if (app && !taken.monitor) set_status(app, App_Status::Error, overlay_not_redrawn_message);
        return;
    }
    // The inputs may have changed while the capture waited: the region went, a scan started.
    if (!app || !region_usable(app->capture_region) || (shell->scan.running && shell->scan.busy)) return;
    if (taken.monitor && !monitor_may_check(shell)) return;
    capture_and_submit(shell, taken.monitor, taken.translate, now_ms);
}
