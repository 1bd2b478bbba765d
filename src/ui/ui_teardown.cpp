// Teardown of the UI: the window bounds recorded into the settings, and ui_destroy, which releases everything
// the UI built on every way out of ui_run. Every step tests whether its object exists, so it runs after any
// failed set-up step as well as after a normal quit. Workers are all told to stop before any of them is joined.
#include "ui/ui_run.h"

#include "app/app.h"
#include "platform/x11_window.h"
#include "ui/toolkit/bitmap_font_scale.h"
#include "ui/vocabulary/vocabulary.h"
#include "ui/speech/pronunciation.h"

void remember_window_state(bool minimized, bool maximized, bool fullscreen, bool have_bounds, Rect bounds,
                           Settings* settings) {
    // A fullscreen window's bounds are the screen's, not those it returns to.
    if (!settings || minimized || fullscreen) return;
    if (maximized) {
        settings->window_maximized = true;
        return;
    }
    settings->window_maximized = false;
    if (have_bounds && bounds.width >= 100 && bounds.height >= 100) settings->window_bounds = bounds;
}

void start_window_track(Window_Normal_Track* track, SDL_Window* window) {
    *track = Window_Normal_Track{};
    if (!window) return;
    SDL_WindowFlags flags = SDL_GetWindowFlags(window);
    if (flags & (SDL_WINDOW_MINIMIZED | SDL_WINDOW_MAXIMIZED | SDL_WINDOW_FULLSCREEN)) return;
    track->known = SDL_GetWindowPosition(window, &track->bounds.x, &track->bounds.y) &&
                   SDL_GetWindowSize(window, &track->bounds.width, &track->bounds.height);
}

void take_window_reading(Window_Normal_Track* track, Window_Reading reading, Rect area) {
    if (reading == Window_Reading::Kept) {
        track->kept = area;
        track->kept_known = true;
    }
    if (reading != Window_Reading::Normal || (track->kept_known && track->kept == area)) {
        track->sampled = false;
        return;
    }
    if (track->sampled && track->sample == area) {
        track->bounds = area;
        track->known = true;
        track->kept_known = false;
    }
    track->sample = area;
    track->sampled = true;
}

bool normal_reading_pending(const Window_Normal_Track& track) {
    return track.sampled && !(track.known && track.bounds == track.sample);
}

void read_normal_bounds(UI_Shell* shell) {
    SDL_Window* window = shell->ui.window;
    if (!window) return;
    Rect area{};
    Window_Reading reading = Window_Reading::Hidden;
    const char* driver = SDL_GetCurrentVideoDriver();
    if (driver && SDL_strcmp(driver, "x11") == 0) {
        X11_Window_Shown shown = x11_window_shown(window, &area);
        reading = shown == X11_Window_Shown::Normal ? Window_Reading::Normal
                  : shown == X11_Window_Shown::Kept ? Window_Reading::Kept
                                                    : Window_Reading::Hidden;
    } else if (SDL_GetWindowPosition(window, &area.x, &area.y) &&
               SDL_GetWindowSize(window, &area.width, &area.height)) {
        SDL_WindowFlags flags = SDL_GetWindowFlags(window);
        reading = (flags & (SDL_WINDOW_MINIMIZED | SDL_WINDOW_HIDDEN))                ? Window_Reading::Hidden
                  : (flags & (SDL_WINDOW_MAXIMIZED | SDL_WINDOW_FULLSCREEN))          ? Window_Reading::Kept
                                                                                       : Window_Reading::Normal;
    }
    take_window_reading(&shell->window_track, reading, area);
}

void remember_window_bounds(SDL_Window* window, const Window_Normal_Track& track, Settings* settings) {
    if (!window || !settings) return;
    SDL_WindowFlags flags = SDL_GetWindowFlags(window);
    Rect bounds = track.bounds;
    bool have_bounds = track.known;
    if (!have_bounds)
        have_bounds = SDL_GetWindowPosition(window, &bounds.x, &bounds.y) &&
                      SDL_GetWindowSize(window, &bounds.width, &bounds.height);
    remember_window_state((flags & SDL_WINDOW_MINIMIZED) != 0, (flags & SDL_WINDOW_MAXIMIZED) != 0,
                          (flags & SDL_WINDOW_FULLSCREEN) != 0, have_bounds, bounds, settings);
}

namespace {

// A pane's layout as it is written back: collapsed as it is, a text height of at least 1 or 0, a column
// fraction strictly between 0 and 1 or 0.
Source_Pane_Settings stored_pane_layout(const Source_Pane_Settings& pane) {
    Source_Pane_Settings stored;
    stored.collapsed = pane.collapsed;
    stored.text_height = pane.text_height >= 1 ? pane.text_height : 0;
    stored.column_fraction = pane.column_fraction > 0 && pane.column_fraction < 1 ? pane.column_fraction : 0;
    return stored;
}

}  // namespace

void ui_destroy(UI_Shell* shell) {
    if (!shell) return;
    UI_State* ui = &shell->ui;

    // The source pane layouts the UI kept go back into the settings before they are saved.
    if (shell->app) {
        shell->app->settings.reader_source_layout = stored_pane_layout(shell->view_state.reader_source_pane.settings);
        shell->app->settings.history_source_layout = stored_pane_layout(shell->view_state.history_source_pane.settings);
    }

    // Splitter drags end (their mouse capture is released while the window exists).
    end_drag_handle(ui, &shell->view_state.reader_source_pane.splitter);
    end_drag_handle(ui, &shell->view_state.history_source_pane.splitter);
    if (ui->window && ui->cursor_kind != 0) SDL_SetCursor(SDL_GetDefaultCursor());

    // The worker controllers the UI owns stop here, each told to stop before it is joined: the scan
    // controller and the dictionary, then (as they join the program) the update check, word pronunciation, Anki
    // sync and both speech controllers.
    scan_controller_stop(&shell->scan);
    release_library_pages(ui);
    dictionary_controller_stop(&shell->dictionary);
    scan_controller_destroy(&shell->scan);
    dictionary_controller_destroy(&shell->dictionary);
    stop_update_check(&shell->update);
    // Word pronunciation: its job is cancelled and joined, its stream closed.
    release_reader_pronunciation(ui);
    speech_controller_destroy(&shell->vocabulary_save);
    speech_controller_destroy(&shell->speech);
    // The playback and the generation views' parts, once no speech thread publishes any more.
    release_speech_view_state(ui);

    // The global Escape check's own display connection.
    x11_key_watch_close(shell->escape.watch);
    shell->escape = Global_Escape{};

    // The service keys held for the Settings page (wiped).
    free_credentials_state(&shell->credentials);

    // Text histories, layouts, the text cache, fonts, icons and cursors, before the renderers they were made on.
    release_view_state(ui, &shell->view_state);
    release_ui_toolkit(ui);
    if (ui->text_cache) {
        clear_text_draw_entries(ui->text_cache);
        clear_document_textures(ui->text_cache);
    }
    // No font waits for a colour emoji copy any more (a set-up that failed before taking its fonts closed them
    // first): the thread that makes them ends with the UI, a build under way cancelled.
    end_bitmap_copy_builds();

    // The overlay, then the border windows with their connection, which the overlay's window lives on, then the main
    // window.
    destroy_overlay_window(shell);
    destroy_capture_boundary_windows(&shell->boundary);
    if (ui->renderer) SDL_DestroyRenderer(ui->renderer);
    if (ui->window) SDL_DestroyWindow(ui->window);
    ui->renderer = nullptr;
    ui->window = nullptr;
}
