// A UI shell with its real pages drawing into a headless software surface, for fixtures that drive the shell's
// frames themselves. The fonts, fallbacks and icons are lent by the headless record and stay its own.
#pragma once

#include "app/app.h"
#include "toolkit/toolkit_fixture.h"
#include "ui/pages.h"

// Binds `shell` to the headless surface and `app`, at 100 %, with the main window's pages installed.
inline void install_headless_shell(UI_Shell* shell, const Headless_UI& headless, App* app) {
    UI_State& ui = shell->ui;
    ui.renderer = headless.ui.renderer;
    ui.fonts = headless.ui.fonts;
    ui.font_fallbacks = headless.ui.font_fallbacks;
    ui.font_path = headless.ui.font_path;
    ui.icons = headless.ui.icons;
    ui.text_cache = &shell->text_cache;
    ui_fill_theme(&ui);
    ui.app = app;
    shell->app = app;
    bind_view_state(&ui, &shell->view_state);
    ui.settings.ui_scale_percent = &app->settings.ui_scale_percent;
    apply_ui_scale(&ui, 100);
    install_main_window(shell);
}

// Gives back what the shell holds, leaving the lent fonts and icons to the headless record (with the fallback
// chains as the shell left them: an emoji copy it took in replaced a stand-in there); `shell` can then be
// deleted.
inline void release_headless_shell(UI_Shell* shell, Headless_UI* headless) {
    UI_State& ui = shell->ui;
    headless->ui.font_fallbacks = ui.font_fallbacks;
    ui.fonts = Font_Set{};
    ui.font_fallbacks.clear();
    ui.icons = {};
    release_view_state(&ui, &shell->view_state);
    clear_text_draw_entries(&shell->text_cache);
    clear_document_textures(&shell->text_cache);
    free_all_text_histories(&ui);
    ui.renderer = nullptr;
    free_frame_arena(&ui.frame);
}
