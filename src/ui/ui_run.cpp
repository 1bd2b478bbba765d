// The UI main procedure: set-up in a fixed order, the frame loop, and teardown on every way out.
//
// Set-up order: the UI record and the stored service keys, SDL_ttf (the fonts open on a thread of their own from
// here on) and SDL, the main window with its icon and saved bounds, icons and fonts, the controllers, then the
// frame loop; the overlay, the OCR warm-up and the update check follow the first presented frame
// (`run_after_first_frame`). Every failure writes its line, runs ui_destroy on what exists and quits what was
// initialised; the caller then reports that the desktop interface could not start.
#include "ui/ui_run.h"

#include <SDL3_ttf/SDL_ttf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/credential_clients.h"
#include "domain/base/thread.h"
#include "domain/source_pane.h"
#include "ui/reader/segment_menu.h"
#include "platform/paths.h"
#include "platform/x11_window.h"
#include "ui/history/history_audio.h"
#include "ui/history/history_editor.h"
#include "ui/reader/reader.h"
#include "ui/vocabulary/vocabulary.h"
#include "ui/pages.h"

// ---- Pure rules ------------------------------------------------------------------------------------

float ui_start_scale(int32_t percent) { return static_cast<float>(normalize_scale_percent(percent)) / 100.0f; }

Rect ui_main_window_size(float scale) {
    return Rect{0, 0, static_cast<int32_t>(std::trunc(1280.0f * scale)),
                static_cast<int32_t>(std::trunc(900.0f * scale))};
}

bool saved_bounds_plausible(Rect saved) {
    return saved.width >= 100 && saved.width <= 32768 && saved.height >= 100 && saved.height <= 32768;
}

bool saved_bounds_fit_display(Rect saved, Rect usable) {
    if (usable.width <= 0 || usable.height <= 0) return false;
    int64_t left = std::max<int64_t>(saved.x, usable.x);
    int64_t right = std::min<int64_t>(int64_t(saved.x) + saved.width, int64_t(usable.x) + usable.width);
    if (right - left < 64) return false;
    int64_t bottom = int64_t(usable.y) + usable.height;
    return saved.y >= usable.y && bottom - saved.y > 32;
}

int64_t saved_bounds_display(Rect saved, std::span<const Rect> usable_displays) {
    if (!saved_bounds_plausible(saved)) return -1;
    for (size_t i = 0; i < usable_displays.size(); i++)
        if (saved_bounds_fit_display(saved, usable_displays[i])) return static_cast<int64_t>(i);
    return -1;
}

// ---- Set-up ------------------------------------------------------------------------------------------

namespace {

bool setup_fails(const UI_Shell* shell, UI_Setup_Step step) {
    return shell->hooks && shell->hooks->fail && shell->hooks->fail(shell->hooks->data, step);
}

// Tells the benchmark hook that a set-up step ended.
void setup_step_done(const UI_Shell* shell, const char* step) {
    if (shell->hooks && shell->hooks->setup_step) shell->hooks->setup_step(shell->hooks->data, step);
}

// The UI fonts are opened on a thread of their own from SDL_ttf's start until the fonts' set-up steps, while
// the UI thread starts SDL and makes the window, its icon and the icons: the two need nothing of each other,
// and the fonts cost a third of the window (and SDL's start waits for the OpenGL driver's preload). The thread
// touches only the fonts it opens; they become the UI's when it has ended. Without a thread they are opened when
// their steps come.
struct Font_Loading {
    UI_Font_Load load;
    std::thread thread;
    int32_t ui_scale_percent = 100;
    bool finished = false;  // the fonts are opened (or could not be)
};

void start_font_loading(Font_Loading* loading, int32_t ui_scale_percent) {
    loading->ui_scale_percent = ui_scale_percent;
    UI_Font_Load* load = &loading->load;
    loading->thread = start_named_thread("Quenlith fonts", [load, ui_scale_percent] {
        load_ui_fonts(load, ui_scale_percent);
    });
}

// Waits for the fonts (or opens them here when no thread could start).
void finish_font_loading(Font_Loading* loading) {
    if (loading->thread.joinable()) loading->thread.join();
    else if (!loading->finished) load_ui_fonts(&loading->load, loading->ui_scale_percent);
    loading->finished = true;
}

// A set-up that ends before the fonts were taken waits for the thread and closes what it opened.
void abandon_font_loading(Font_Loading* loading) {
    if (loading->thread.joinable()) loading->thread.join();
    discard_ui_fonts(&loading->load);
}

// The end of every failed set-up: teardown of what exists, then SDL_ttf and SDL.
bool fail_setup(UI_Shell* shell) {
    ui_destroy(shell);
    if (shell->ttf_started) TTF_Quit();
    if (shell->sdl_started) SDL_Quit();
    shell->ttf_started = shell->sdl_started = false;
    return false;
}

// Saved bounds go to the first display they fit; a maximised window is maximised either way.
void restore_window_bounds(UI_Shell* shell) {
    const Settings& settings = shell->app->settings;
    std::vector<Rect> displays;
    int count = 0;
    SDL_DisplayID* ids = SDL_GetDisplays(&count);
    for (int i = 0; ids && i < count; i++) {
        SDL_Rect usable{};
        displays.push_back(SDL_GetDisplayUsableBounds(ids[i], &usable) ? Rect{usable.x, usable.y, usable.w, usable.h}
                                                                        : Rect{});
    }
    SDL_free(ids);
    Rect saved = settings.window_bounds;
    if (saved_bounds_display(saved, displays) >= 0) {
        SDL_SetWindowSize(shell->ui.window, saved.width, saved.height);
        SDL_SetWindowPosition(shell->ui.window, saved.x, saved.y);
    }
    if (settings.window_maximized) SDL_MaximizeWindow(shell->ui.window);
    SDL_SyncWindow(shell->ui.window);
}

// The services the toolkit's text fields call back into.
void shell_set_status(void* data, bool error, std::string_view message) {
    auto* shell = static_cast<UI_Shell*>(data);
    if (shell->app) set_status(shell->app, error ? App_Status::Error : App_Status::Ready, message);
}

}  // namespace

// The first frame waits for none of this: the overlay's window is no part of it, and the OCR worker's model loading
// would take the processor from the first frame's drawing.
void run_after_first_frame(UI_Shell* shell) {
    shell->after_first_frame = false;
    // The OpenGL driver's preload has served: its connection and its screen of the driver go.
    x11_gl_preload_finish(shell->services.gl_preload);
    // The main window as its window manager took it on.
    watch_window_geometry(shell);
    // 20. The click-through overlay (the program goes on without it); the next pass shows it over a region.
    if (!setup_fails(shell, UI_Setup_Step::Overlay)) create_overlay_window(shell);
    setup_step_done(shell, "overlay created");
    // 24. The OCR warm-up: the worker starts and loads its models now, so that the first scan does not wait for
    // them (a scan asked for before this prepares the worker itself). 25. The update check, unless reminders are
    // switched off.
    scan_controller_warm_up(&shell->scan);
    setup_step_done(shell, "OCR warm-up asked for");
    if (shell->app && !shell->app->settings.update_reminders_disabled)
        start_update_check(&shell->update, Http_Transport{}, current_update_build(shell));
    setup_step_done(shell, "update check started");
}

bool ui_run(App* app, const UI_Run_Services& services, const UI_Run_Hooks* hooks) {
    // The record is large (text slots, caches); it lives on the heap for the whole run.
    auto* shell = new UI_Shell();
    shell->hooks = hooks;
    shell->app = app;
    shell->services = services;

    // 1. The UI record: text cache, theme, pane layouts, the settings the toolkit writes.
    UI_State* ui = &shell->ui;
    ui->text_cache = &shell->text_cache;
    ui->app = app;
    ui_fill_theme(ui);
    bind_view_state(ui, &shell->view_state);
    // The Reader's actions reach the shell's controllers and its overlay.
    shell->view_state.reader.scan = &shell->scan;
    shell->view_state.reader.dictionary = &shell->dictionary;
    shell->view_state.reader.vocabulary_save = &shell->vocabulary_save;
    shell->view_state.reader.speech = &shell->speech;
    shell->view_state.speech.controller = &shell->speech;
    install_library_speech_routes(ui);  // the Vocabulary and History pages' audio events
    install_history_speech_routes(ui);  // the History editor's audio: events, generation playback, highlight
    // A page switch or quit that waited for a History save with audio runs once the save answered.
    shell->view_state.history_audio.leave_view_mode = [](void* data, int32_t code) {
        leave_view_mode(static_cast<UI_Shell*>(data), code);
    };
    shell->view_state.history_audio.leave_view_mode_data = shell;
    install_history_segment_audio(ui);  // the History editor's segment audio and word playback
    shell->view_state.reader.credentials = &shell->credentials;
    // Azure voice catalogs belong to the settings generation of the client that carries the Speech key.
    shell->view_state.voice_settings.azure = services.azure_translation;
    shell->view_state.reader.shell = shell;
    shell->view_state.reader.hide_capture_overlay = [](void* data) { hide_overlay_window(static_cast<UI_Shell*>(data)); };
    shell->view_state.reader.clear_capture_region = [](void* data) { clear_capture_region(static_cast<UI_Shell*>(data)); };
    // The capture toolbar's Select region and scans.
    shell->view_state.reader.select_capture_region = [](void* data) {
        select_capture_region(static_cast<UI_Shell*>(data));
    };
    shell->view_state.reader.start_scan = [](void* data, bool translate) {
        start_scan(static_cast<UI_Shell*>(data), translate);
    };
    // The inline translation edit: the shell's keys, the quit guard and the window's focus reach it here.
    shell->views.data = shell;
    shell->views.translation_edit_changing = [](void* data) {
        return static_cast<UI_Shell*>(data)->view_state.reader.segment_menu.edit_open;
    };
    shell->views.begin_translation_edit = [](void*, UI_Shell* s) { begin_translation_edit(&s->ui); };
    shell->views.apply_translation_edit = [](void*, UI_Shell* s) { apply_translation_edit(&s->ui); };
    shell->views.reset_translation_edit = [](void*, UI_Shell* s) { reset_translation_edit(&s->ui); };
    shell->quit_guards[size_t(Quit_Guard_Kind::Translation_Edit)] = Quit_Guard{
        shell, [](void*, UI_Shell* s) { return apply_translation_edit(&s->ui); }};
    // Ctrl+C without an active field copies the Reader's selection, or the open History capture's.
    shell->views.copy_selection = [](void*, UI_Shell* s) {
        if (s->ui.page == UI_Page::Reader) copy_reader_selection(&s->ui);
        else if (s->ui.page == UI_Page::History) copy_history_selection(&s->ui);
    };
    // The History editor: asked before a page switch or a quit, closed when a save on the way out finished.
    shell->views.leave_history_editor = [](void*, UI_Shell* s, int32_t code) { return leave_history_editor(&s->ui, code); };
    shell->views.reset_history_editor = [](void*, UI_Shell* s) { reset_history_editor(&s->ui); };
    shell->quit_guards[size_t(Quit_Guard_Kind::History_Editor)] = Quit_Guard{
        shell, [](void*, UI_Shell* s) {
            return leave_history_editor(&s->ui, static_cast<int32_t>(History_Leave_Target::Quit));
        }};
    shell->view_state.reader_source_pane = source_pane_state_from_settings(app->settings.reader_source_layout);
    shell->view_state.history_source_pane = source_pane_state_from_settings(app->settings.history_source_layout);
    ui->settings.ui_scale_percent = &app->settings.ui_scale_percent;
    ui->settings.source_text_scale_percent = &app->settings.source_text_scale_percent;
    ui->settings.translation_text_scale_percent = &app->settings.translation_text_scale_percent;
    ui->services.data = shell;
    ui->services.set_status = shell_set_status;
    // The Vocabulary page: its AnkiConnect transport, and the open word saved and closed before a quit.
    shell->view_state.vocabulary.anki_transport = services.anki_transport;
    shell->quit_guards[static_cast<size_t>(Quit_Guard_Kind::Vocabulary_Editor)] =
        Quit_Guard{shell, [](void* data, UI_Shell*) { return leave_vocabulary_editor(&static_cast<UI_Shell*>(data)->ui); }};
    // The main window's frame and pages.
    install_main_window(shell);

    // 2-5. The stored service keys: read, cloned into the saved copy, reconciled with the provider choice and
    // given to the clients.
    free_credential_text_histories(ui, false);
    shell->credentials.store = services.credential_store;
    shell->credentials.clients =
        credential_clients_for(services.azure_translation, services.azure_dictionary, services.openai_dictionary,
                               services.openai_translation, services.router, services.elevenlabs);
    load_provider_credentials(app, &shell->credentials);
    setup_step_done(shell, "stored service keys read");

    // 6. Monitor mode starts from its settle time.
    reset_change_detector(shell);
    shell->last_monitor_capture_ms = 0;

    // 10. SDL_ttf, before SDL itself: the fonts (16-18) are opened on their own thread from here on, while SDL's
    // set-up waits for its libraries (the OpenGL driver's preload holds the loader meanwhile) and the main window
    // is made; their results are taken in order below.
    if (setup_fails(shell, UI_Setup_Step::TTF_Init) || !TTF_Init()) {
        std::fprintf(stderr, "SDL_ttf initialization failed: %s\n",
                     setup_fails(shell, UI_Setup_Step::TTF_Init) ? "injected failure" : SDL_GetError());
        bool result = fail_setup(shell);
        delete shell;
        return result;
    }
    shell->ttf_started = true;
    setup_step_done(shell, "SDL_ttf started");
    Font_Loading fonts;
    start_font_loading(&fonts, app->settings.ui_scale_percent);

    // 7-8. SDL: the click that activates the window also reaches it. Closing the main window is answered by its
    // close request alone: SDL would also send a quit when it is the last window shown, so that one close asked the
    // quit guards twice (a box cancelled came back at once), and closing any other window shown alone, the region
    // selection's, would end the program. A quit comes only from the system.
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    // SDL asks compositing managers to leave its windows out (_NET_WM_BYPASS_COMPOSITOR = 1), as a fullscreen game
    // would; picom's --unredir-if-possible then stops compositing the whole screen for as long as the program is open.
    // A reader's windows leave the desktop's compositing as it was.
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    if (setup_fails(shell, UI_Setup_Step::SDL_Init) || !SDL_Init(SDL_INIT_VIDEO | SDL_INIT_AUDIO)) {
        // A machine without any audio device still gets its window.
        if (setup_fails(shell, UI_Setup_Step::SDL_Init) || !SDL_Init(SDL_INIT_VIDEO)) {
            std::fprintf(stderr, "SDL initialization failed: %s\n",
                         setup_fails(shell, UI_Setup_Step::SDL_Init) ? "injected failure" : SDL_GetError());
            abandon_font_loading(&fonts);
            bool result = fail_setup(shell);
            delete shell;
            return result;
        }
    }
    shell->sdl_started = true;
    setup_step_done(shell, "SDL started");
    // SDL's wake-up events to windows just destroyed must not end the program.
    x11_tolerate_stale_wakeups();

    // 9. Application metadata.
    SDL_SetAppMetadata("Quenlith", "0.1.6", "org.quenlith.Quenlith");

    // 11. The main window and its renderer, at the start scale.
    Rect size = ui_main_window_size(ui_start_scale(app->settings.ui_scale_percent));
    if (setup_fails(shell, UI_Setup_Step::Main_Window) ||
        !SDL_CreateWindowAndRenderer("Quenlith", size.width, size.height,
                                     SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIGH_PIXEL_DENSITY, &ui->window,
                                     &ui->renderer)) {
        std::fprintf(stderr, "Window creation failed: %s\n",
                     setup_fails(shell, UI_Setup_Step::Main_Window) ? "injected failure" : SDL_GetError());
        abandon_font_loading(&fonts);
        bool result = fail_setup(shell);
        delete shell;
        return result;
    }

    // SDL's connection outlives the X server's end from here on: the frame loop ends on it (x11_display_lost).
    x11_window_loss_survived(ui->window);
    setup_step_done(shell, "main window created");

    // 12. The window icon; a failure is reported and set-up goes on.
    std::string icon_error = setup_fails(shell, UI_Setup_Step::Window_Icon) ? std::string("injected failure")
                                                                             : set_window_icon(ui->window);
    if (!icon_error.empty()) std::fprintf(stderr, "Could not set Quenlith window icon: %s\n", icon_error.c_str());
    setup_step_done(shell, "window icon set");

    // 13. Saved bounds and the maximised state.
    restore_window_bounds(shell);
    start_window_track(&shell->window_track, ui->window);
    setup_step_done(shell, "window bounds restored");

    // 14. Vertical sync and alpha blending.
    SDL_SetRenderVSync(ui->renderer, 1);
    SDL_SetRenderDrawBlendMode(ui->renderer, SDL_BLENDMODE_BLEND);

    // 15. Icons: files beside the program replace the built-in images one by one.
    std::string icons_folder;
    if (!services.program_folder.empty())
        icons_folder = path_join(path_join(services.program_folder, "assets"), "icons");
    load_ui_icons(ui, icons_folder);
    setup_step_done(shell, "icons loaded");

    // 16-17. The UI font, at 20, 16 and 30 points, with its fallbacks (opened meanwhile, see above).
    finish_font_loading(&fonts);
    if (setup_fails(shell, UI_Setup_Step::Font_File) || fonts.load.path.empty()) {
        std::fprintf(stderr, "No suitable system font was found\n");
        abandon_font_loading(&fonts);
        bool result = fail_setup(shell);
        delete shell;
        return result;
    }
    setup_step_done(shell, "font file found");
    std::string font_error = setup_fails(shell, UI_Setup_Step::Fonts)
                                 ? std::string("Could not open UI font: injected failure")
                                 : fonts.load.error;
    if (!font_error.empty()) {
        std::fprintf(stderr, "%s\n", font_error.c_str());
        abandon_font_loading(&fonts);
        bool result = fail_setup(shell);
        delete shell;
        return result;
    }
    take_ui_fonts(ui, &fonts.load);
    setup_step_done(shell, "fonts opened");

    // 18. The UI scale: render scale, window fitted to its display, scaled fonts (opened with the others).
    apply_loaded_ui_scale(ui, app->settings.ui_scale_percent, &fonts.load);
    setup_step_done(shell, "UI scale applied");

    // 19. The capture border's connection, on which its windows and the overlay's are made (captures work without
    // them).
    create_capture_boundary_windows(&shell->boundary);
    setup_step_done(shell, "capture border windows created");

    // 21. The scan controller and its translation thread: the interface does not start without them.
    if (setup_fails(shell, UI_Setup_Step::Scan_Worker)) {
        set_status(app, App_Status::Error, "Could not start the background scan worker");
        bool result = fail_setup(shell);
        delete shell;
        return result;
    }
    if (!scan_controller_init(&shell->scan, app)) {
        bool result = fail_setup(shell);
        delete shell;
        return result;
    }
    setup_step_done(shell, "scan controller started");
    // 22. The main speech controller: the interface does not start without it either.
    if (setup_fails(shell, UI_Setup_Step::Speech_Worker) || !speech_controller_init(&shell->speech, app)) {
        set_status(app, App_Status::Error, "Could not start the background speech worker");
        bool result = fail_setup(shell);
        delete shell;
        return result;
    }
    setup_step_done(shell, "speech controller started");
    // 23. The dictionary worker: the interface does not start without it.
    if (setup_fails(shell, UI_Setup_Step::Dictionary_Worker) || !dictionary_controller_init(&shell->dictionary, app)) {
        set_status(app, App_Status::Error, "Could not start the background dictionary worker");
        bool result = fail_setup(shell);
        delete shell;
        return result;
    }
    setup_step_done(shell, "dictionary controller started");
    // 20, 24-25. The overlay, the OCR warm-up and the update check follow the first frame.
    shell->after_first_frame = true;

    // 26. Frames until the user quits, then teardown.
    run_frame_loop(shell);
    remember_window_bounds(ui->window, shell->window_track, &app->settings);
    ui_destroy(shell);
    TTF_Quit();
    // After the X server's end SDL_Quit would close SDL's second connection, which the platform cannot reach to make
    // it survive: the process would end there, before the settings and the database are saved and closed. The
    // renderer and the window went above (Mesa's and SDL's teardown return on a broken connection); the process ends
    // right after start-up's release (main.cpp).
    if (!x11_display_lost()) SDL_Quit();
    delete shell;
    return true;
}
