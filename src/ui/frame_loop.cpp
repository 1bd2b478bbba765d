// The frame loop: one iteration handles the events, takes in what the workers finished without waiting for
// them, runs the work that is due by time, draws the main window and the overlay, and paces itself to at most
// 125 frames per second. Nothing here blocks on a worker: hand-overs are non-blocking receives, done flags and
// try-locks, looked at again next frame when not ready.
//
// A pass draws only when the picture may differ from the one last presented (frame requests, toolkit.h); an
// idle window then costs only the polling. Besides what views and steps ask for, the loop itself asks for a
// frame on every SDL event, on every hand-over between threads since the last pass (handover.h), when the
// system-wide Escape key changes, and when a record every page shows differs from the last drawn frame
// (`Shown_Records`); a frame whose own drawing changed such a record is followed by another.
#include "ui/ui_run.h"

#include <algorithm>
#include <cmath>

#include "app/app.h"
#include "domain/base/handover.h"
#include "platform/x11_window.h"
#include "ui/history/history_editor.h"
#include "ui/pages.h"
#include "ui/reader/definition_popup.h"
#include "ui/reader/reader_translate.h"
#include "ui/reader/segment_menu.h"
#include "ui/speech/pronunciation.h"
#include "ui/vocabulary/vocabulary.h"

// ---- Pure rules ------------------------------------------------------------------------------------

int64_t monitor_period_ms(float checks_per_second) {
    float rate = std::max(checks_per_second, 0.25f);
    if (!(rate > 0) || std::isnan(rate)) rate = 0.25f;
    return static_cast<int64_t>(std::trunc(1000.0f / rate));
}

int64_t frame_pacing_sleep_ms(int64_t elapsed_ms) {
    if (elapsed_ms < 0) elapsed_ms = 0;
    return elapsed_ms <= 7 ? 8 - elapsed_ms : 0;
}

int64_t frame_loop_sleep_ms(const UI_Shell* shell, int64_t elapsed_ms) {
    int64_t sleep = frame_pacing_sleep_ms(elapsed_ms);
    return shell->pending_capture.waiting ? std::min(sleep, waiting_capture_pass_ms) : sleep;
}

bool database_poll_due(UI_Page page, UI_Page previous_page, bool reader_has_units, uint64_t now_ms,
                       uint64_t next_poll_ms) {
    bool watched = page == UI_Page::Vocabulary || page == UI_Page::History ||
                   (page == UI_Page::Reader && reader_has_units);
    if (!watched) return false;
    return page != previous_page || now_ms >= next_poll_ms;
}

// ---- Global Escape ---------------------------------------------------------------------------------

void global_escape_step(UI_Shell* shell, bool down) {
    UI_State* ui = &shell->ui;
    if (!down) {
        shell->escape.held = false;
        ui->escape_latch = false;
        return;
    }
    if (shell->escape.held) return;
    shell->escape.held = true;
    if (ui->modal.dialog_open) {
        if (ui->escape_latch) return;
        if (!(ui->dropdown.kind != Dropdown_Kind::None && dropdown_key_input(ui, SDLK_ESCAPE)) &&
            shell->views.close_voice_inputs)
            shell->views.close_voice_inputs(shell->views.data, shell);
        ui->escape_latch = true;
    } else if (ui->modal.inline_edit_open) {
        if (shell->views.reset_translation_edit) shell->views.reset_translation_edit(shell->views.data, shell);
        ui->escape_latch = true;
    } else if (ui->dropdown.kind != Dropdown_Kind::None) {
        close_dropdown(ui);
        ui->escape_latch = true;
    } else if (!ui->escape_latch) {
        clear_capture_region(shell);
    }
}

void system_wide_escape_step(UI_Shell* shell) {
    X11_Key_Watch* watch = shell->escape.watch;
    X11_Key_Mark mark = x11_key_watch_mark(watch);
    // An Escape pressed after a click the program has not acted on yet is the click's: a click on "Select region"
    // makes it the selection's, which it ends. The server sends every client its events in the order it took them, so
    // once SDL has read all the server sent it until now, a click made before a press the mark holds is in SDL's
    // queue; the pass that takes it acts on it, then looks here again.
    if (mark.pressed || mark.down) {
        x11_window_events_caught_up(shell->ui.window);
        SDL_PumpEvents();
        if (SDL_HasEvent(SDL_EVENT_MOUSE_BUTTON_DOWN)) return;
    }
    bool held = shell->escape.held;
    global_escape_step(shell, x11_key_watch_escape_down_at(watch, mark));
    if (shell->escape.held != held) ui_request_frame(&shell->ui);
}

void global_escape_taken(UI_Shell* shell) {
    X11_Key_Watch* watch = shell->escape.watch;
    if (!watch) return;
    x11_key_watch_take_presses(watch);
    shell->escape.held = x11_key_watch_escape_down(watch);
    // The main window's own Escape (a press that reaches it once it has the keyboard again while the key is
    // held) waits for the release too.
    if (shell->escape.held) shell->ui.escape_latch = true;
}

// ---- What every page shows ---------------------------------------------------------------------------

Shown_Records shown_records(const UI_Shell* shell) {
    const UI_State* ui = &shell->ui;
    Shown_Records shown;
    if (const App* app = shell->app) {
        shown.status_serial = app->status_serial;
        shown.document_id = app->document.id;
        shown.document_generation = app->document_generation;
        shown.request_serial = app->request_serial;
        shown.marks_revision = app->vocabulary_marks_revision;
        shown.capture_region = app->capture_region;
        if (app->repository) {
            shown.vocabulary_revision = app->repository->vocabulary_revision.load();
            shown.history_revision = app->repository->history_revision.load();
        }
    }
    shown.page = ui->page;
    shown.active_field = ui->active_field;
    shown.dropdown = ui->dropdown.kind;
    shown.dialog_open = ui->modal.dialog_open;
    shown.inline_edit_open = ui->modal.inline_edit_open;
    shown.text_edits = ui->text_histories.serial;
    shown.scan_busy = shell->scan.running && shell->scan.busy;
    return shown;
}

// ---- One frame -------------------------------------------------------------------------------------

namespace {

Partial_Present partial_present(SDL_Renderer* renderer) {
    const char* name = SDL_GetRendererName(renderer);
    if (name && SDL_strcmp(name, SDL_SOFTWARE_RENDERER) == 0) return Partial_Present::Kept_Surface;
    if (x11_gl_copy_area_supported(renderer)) return Partial_Present::Copy_Area;
    return Partial_Present::Whole;
}

// The device pixels wholly inside the logical rectangle `area` at render scale (sx, sy), within the window: all
// of them lie inside the clip SDL makes of `area`.
Rect device_pixels_inside(Rect area, float sx, float sy, int32_t width, int32_t height) {
    auto left = std::max(static_cast<int32_t>(std::ceil(float(area.x) * sx)), 0);
    auto top = std::max(static_cast<int32_t>(std::ceil(float(area.y) * sy)), 0);
    auto right = std::min(static_cast<int32_t>(std::floor(float(area.x + area.width) * sx)), width);
    auto bottom = std::min(static_cast<int32_t>(std::floor(float(area.y + area.height) * sy)), height);
    return Rect{left, top, std::max(right - left, 0), std::max(bottom - top, 0)};
}

// Until the main window's frame is drawn by the pages, it is cleared to theme colour 0. A frame due only for
// changes in known areas (a caret's blink) is drawn as a whole frame would be, with every clip limited to those
// areas, and only they are shown, where the renderer keeps the rest of the last picture. Whether the frame was
// such a part.
bool draw_main_window(UI_Shell* shell, uint64_t now_ms, const Shown_Records& before) {
    UI_State* ui = &shell->ui;
    if (!ui->renderer) return false;
    if (shell->partial_present == Partial_Present::Unknown) shell->partial_present = partial_present(ui->renderer);
    Rect damage{};
    bool partial = ui_frame_damage(ui, now_ms, &damage) && shell->partial_present != Partial_Present::Whole;
    ui_frame_requests_take(ui, now_ms);
    if (partial) begin_render_damage(ui->renderer, damage);
    ui_begin_frame(ui);
    if (shell->views.draw_frame) {
        shell->views.draw_frame(shell->views.data, shell);
    } else {
        clear_clip_rect(ui->renderer);
        clear_render(ui->renderer, ui_colour(ui, 0));
    }
    if (ui->text_cache) end_document_texture_frame(ui->text_cache);
    if (partial) end_render_damage(ui->renderer);
    if (x11_display_lost()) {
        // A page that met the X server's end while it drew (the region selection runs inside a click) shows nothing:
        // the picture can reach no server, and its requests would only fill the broken connection's buffer.
        partial = false;
    } else if (partial && shell->partial_present == Partial_Present::Copy_Area) {
        // The back buffer holds only the redrawn part: it is never swapped in. Should the copy fail, nothing was
        // shown and the next pass draws the whole window.
        float sx = 1, sy = 1;
        SDL_GetRenderScale(ui->renderer, &sx, &sy);
        int width = 0, height = 0;
        SDL_GetRenderOutputSize(ui->renderer, &width, &height);
        Rect shown = device_pixels_inside(damage, sx, sy, width, height);
        if (!x11_gl_copy_area(ui->renderer, shown.x, shown.y, shown.width, shown.height)) {
            ui_request_frame(ui);
            partial = false;
        }
    } else {
        SDL_RenderPresent(ui->renderer);
    }
    shell->frames++;
    if (partial) shell->partial_frames++;
    // A frame whose drawing changed what every page shows (a click taken, a status set) is followed by another.
    Shown_Records after = shown_records(shell);
    if (after != before) ui_request_frame(ui);
    shell->shown = after;
    return partial;
}

}  // namespace

void watch_window_geometry(UI_Shell* shell) { shell->geometry_check_until_ms = SDL_GetTicks() + 1000; }

UI_Event_Result run_ui_frame(UI_Shell* shell, uint64_t now_ms) {
    UI_State* ui = &shell->ui;
    App* app = shell->app;

    // 1. A fresh frame: per-frame mouse flags cleared.
    shell->frame_start_ms = now_ms;
    begin_ui_input_frame(ui);
    if (shell->hooks && shell->hooks->frame) shell->hooks->frame(shell->hooks->data, shell);

    shell->passes++;
    // Set-up that the first frame does not show, once it was presented.
    if (shell->after_first_frame && shell->frames > 0) run_after_first_frame(shell);

    // 2. Every pending event up to a press of a button; the quit procedure may end the loop here. Any event may change
    // the picture. A press acts when the page draws, later in this pass: what came after it (its release, a key) waits
    // for the next pass, so that it is taken once the press has acted, in the order the user made them (an Escape
    // tapped right after the click on "Select region" ends the selection that click starts).
    SDL_Event event;
    bool press_taken = false;
    while (!press_taken && SDL_PollEvent(&event)) {
        ui_request_frame(ui);
        if (handle_ui_event(shell, event) == UI_Event_Result::Quit) return UI_Event_Result::Quit;
        press_taken = event.type == SDL_EVENT_MOUSE_BUTTON_DOWN;
    }
    // SDL ends a poll cycle at a mark it queued behind the events it had: left there, the next pass would end at it
    // before it took anything.
    if (press_taken) SDL_FlushEvent(SDL_EVENT_POLL_SENTINEL);
    // The X server ended (or closed a connection of ours), met by SDL's reading above or by any thread before: the
    // program ends as a quit does, without the quit guards' questions, which no window could show any more.
    if (x11_display_lost()) return UI_Event_Result::Quit;
    // Another thread handed something over since the last pass: whoever takes it (a step below or a view while it
    // draws) does so in a drawn frame. Read before the polls, so that a hand-over after this point is seen by the
    // next pass.
    uint64_t handovers = thread_handovers();
    if (handovers != shell->handovers_seen) {
        shell->handovers_seen = handovers;
        ui_request_frame(ui);
    }
    // Colour emoji copies made since the last pass take the place of their blank stand-ins.
    if (take_ready_bitmap_fonts(ui)) ui_request_frame(ui);

    // 3. The window bounds of the last normal window state, read for a while after the window was moved, resized or
    // changed state, and until a reading counted. SDL is told the server's geometry where it may have dropped what
    // came with a change of the window's state.
    if (now_ms < shell->geometry_check_until_ms) x11_window_sync_geometry(ui->window);
    if (now_ms < shell->geometry_check_until_ms || normal_reading_pending(shell->window_track))
        read_normal_bounds(shell);
    if (app) remember_window_bounds(ui->window, shell->window_track, &app->settings);

    // 4. A stop click on the Translation options' Cancel button of the last frame. 5. Every finished scan
    // event, without waiting, and a capture that waited for the overlay to leave the screen.
    int64_t shown_id = app ? app->document.id : 0;
    run_scan_step(shell, now_ms);
    // A new current document is taken into the Reader's text field.
    if (app && app->document.id != shown_id) accept_reader_result(ui, "");
    // A segment translated again replaces that segment's translation when it still fits the text shown.
    take_segment_retranslation(ui);
    // A History translation goes to the History editor when it still shows that capture (else it is dropped).
    take_history_translation(ui);
    // A new capture whose translation landed in another segmentation's slot still becomes the Reader text.
    take_fresh_scan_result(ui);
    // 6. A finished update check, and its reminder once. A quit while the reminder was open takes the
    // guarded way out like any other quit, one frame later: the main window is drawn again over the closed
    // reminder first, so that no stale picture of it stays on screen (no compositor repaints it) while a guard's
    // message box waits.
    if (shell->quit_from_reminder) {
        shell->quit_from_reminder = false;
        if (ui_quit_allowed(shell)) return UI_Event_Result::Quit;
    }
    finish_update_check_step(shell);
    // 7. The speech events: the Reader's vocabulary saves first, then the main speech controller.
    poll_speech_controller(ui);
    // Word pronunciation: a finished job, a wanted one started, a stream that has played out.
    update_reader_pronunciation(ui);

    // 8. A History save finished on the way out: quit without asking again.
    if (shell->quit_requested) return UI_Event_Result::Quit;

    // 9. Dictionary answers for the Reader's popup. 10-11. The list pages' Anki work and vocabulary auto-save.
    poll_dictionary_controller(ui);
    run_library_frame_work(ui);
    // The end of a playback whose clock passed its end.
    finish_audio_playback(ui);

    // 12. Escape seen system-wide, so that it works while another window has the keyboard (watched from the
    // pass after the first frame on: its connection to the X server is no part of that frame).
    if (!shell->escape.watch_tried && shell->frames > 0) {
        shell->escape.watch_tried = true;
        const char* driver = SDL_GetCurrentVideoDriver();
        if (driver && SDL_strcmp(driver, "x11") == 0) shell->escape.watch = x11_key_watch_open();
    }
    // A pass that took a press looks once the press has acted.
    if (!press_taken) system_wide_escape_step(shell);

    // 13. Monitor mode.
    monitor_tick(shell, now_ms);

    // 14. The database change poll joins with the list pages.
    if (app && database_poll_due(ui->page, shell->polled_page, !app->document.units.empty(), now_ms,
                                 shell->next_database_poll_ms)) {
        shell->next_database_poll_ms = now_ms + 500;
        poll_library_database_changes(ui);
    }
    shell->polled_page = ui->page;

    // The list pages read nothing while a scan, translation or History save is in flight.
    shell->view_state.scan_busy = shell->scan.running && shell->scan.busy;

    // 15. The main window, only when its picture may have changed; 16. the overlay over the capture region.
    Shown_Records shown = shown_records(shell);
    if (shown != shell->shown) ui_request_frame(ui);
    bool drawn = ui->renderer && ui_frame_due(ui, now_ms);
    bool partial = drawn && draw_main_window(shell, now_ms, shown);
    if (x11_display_lost()) return UI_Event_Result::Quit;
    // Nothing the overlay shows changes in a frame of a part (a caret's blink).
    update_overlay(shell, drawn && !partial);
    if (press_taken) system_wide_escape_step(shell);
    return UI_Event_Result::Continue;
}

void run_frame_loop(UI_Shell* shell) {
    for (;;) {
        uint64_t start = SDL_GetTicks();
        if (run_ui_frame(shell, start) == UI_Event_Result::Quit) break;
        // 17. At most 125 frames per second; vertical sync may add its own wait.
        int64_t sleep = frame_loop_sleep_ms(shell, static_cast<int64_t>(SDL_GetTicks() - start));
        if (sleep > 0) SDL_Delay(static_cast<uint32_t>(sleep));
        // 18. The frame's tooltip and temporary strings are gone.
        shell->ui.tooltip = Tooltip_Request{};
        frame_arena_reset(&shell->ui.frame);
    }
    frame_arena_reset(&shell->ui.frame);
}
