// The page toolbar's voice control: with Azure speech a button that opens the Azure voice settings view, with
// ElevenLabs a drop-down of the curated voices.
#include <cstdio>

#include "domain/unicode_properties.h"
#include "ui/speech/voice_settings.h"
#include "ui/views.h"

namespace {

// The voice's name cut before its first " - ", trimmed.
std::string short_voice_name(std::string_view name) {
    size_t cut = name.find(" - ");
    if (cut != std::string_view::npos) name = name.substr(0, cut);
    return std::string(trim_unicode_white_space(name));
}

// The ElevenLabs voice the settings choose: the configured one or the built-in default; none when disabled.
std::string current_elevenlabs_voice(const App* app) {
    if (!app || app->settings.provider_mode == Provider_Mode::Disabled) return "";
    return app->settings.elevenlabs_voice_id.empty() ? std::string(elevenlabs_default_voice_id)
                                                     : app->settings.elevenlabs_voice_id;
}

}  // namespace

Speech_Voice_Menu speech_voice_menu(UI_State* ui, Rect anchor) {
    Speech_Voice_Menu menu;
    menu.spec.kind = Dropdown_Kind::ElevenLabs_Voice;
    menu.spec.anchor = anchor;
    menu.spec.empty_text = "No voices available";
    std::vector<Speech_Voice> voices;
    Provider_Error error = elevenlabs_curated_voices("en", &voices);
    if (error.ok()) {
        std::string current = current_elevenlabs_voice(ui ? ui->app : nullptr);
        for (const Speech_Voice& voice : voices) {
            if (!current.empty() && voice.id == current) menu.spec.selected = int64_t(menu.labels.size());
            menu.labels.push_back(short_voice_name(voice.display_name));
        }
    }
    free_voices(&voices);
    menu.spec.items = menu.labels;
    menu.spec.count = int64_t(menu.labels.size());
    // In the History editor the list opens 32 px past the editor's left pane, so that it leaves the source text
    // in view; not when that would push it out of the page. The selector itself stays where it is drawn, so that a
    // click on it still closes the list.
    const UI_View_State* views = ui ? ui->views : nullptr;
    if (views && ui->page == UI_Page::History && views->history_editor.id != 0) {
        Rect left = views->header.history_left_pane;
        Rect page = views->areas.history_editor.viewport;
        int32_t moved = left.x + left.width + 32 - anchor.x;
        if (left.width > 0 && left.height > 0 && moved > 0 && anchor.x + moved + anchor.width <= page.x + page.width)
            menu.spec.popup_offset_x = moved;
    }
    return menu;
}

std::string_view speech_voice_menu_label(const Speech_Voice_Menu& menu) {
    if (menu.spec.selected < 0 || menu.spec.selected >= int64_t(menu.labels.size())) return "Voice unavailable";
    return menu.labels[size_t(menu.spec.selected)];
}

void commit_elevenlabs_voice(UI_State* ui, int64_t row) {
    App* app = ui ? ui->app : nullptr;
    if (ui && ui->dropdown.kind == Dropdown_Kind::ElevenLabs_Voice) close_dropdown(ui);
    if (!app) return;
    std::vector<Speech_Voice> voices;
    Provider_Error error = elevenlabs_curated_voices("en", &voices);
    if (error.ok() && row >= 0 && row < int64_t(voices.size())) {
        const Speech_Voice& voice = voices[size_t(row)];
        app->settings.elevenlabs_voice_id = voice.id;
        invalidate_reader_voice(ui);
        set_status(app, App_Status::Ready, "Selected voice: " + voice.display_name);
    }
    free_voices(&voices);
}

void draw_speech_voice_control(UI_State* ui, Rect rect) {
    App* app = ui->app;
    if (!app || app->settings.provider_mode != Provider_Mode::Own_Azure || rect.width <= 0) {
        if (ui->dropdown.kind == Dropdown_Kind::ElevenLabs_Voice) close_dropdown(ui);
        return;
    }
    draw_text(ui, ui->renderer, "Voice:", float(rect.x - 52), float(rect.y + 10), ui_colour(ui, 16),
              Font_Size::Small, 0);
    if (app->settings.primary_speech_provider == Speech_Service_Provider::Azure) {
        if (ui->dropdown.kind == Dropdown_Kind::ElevenLabs_Voice) close_dropdown(ui);
        const Azure_Voice_Settings& state = ui->views->voice_settings;
        std::string_view label = "Auto";
        const std::string& id = app->settings.azure_voice_id;
        if (!id.empty()) {
            label = frame_string(ui, id);
            for (const Catalog_Voice& voice : state.catalog)
                if (voice.short_name == id) label = frame_string(ui, voice.display_name);
        }
        Button_Spec spec;
        spec.label = label;
        spec.icon = UI_Icon::Speaker;
        spec.enabled = true;
        if (button(ui, rect, spec)) open_azure_voice_settings(ui);
        if (pointer_reaches(ui, rect) && !page_pointer_blocked(ui))
            set_tooltip(ui,
                        frame_format(ui, "Azure default: %.*s. Open shared voice settings, language overrides and previews.",
                                     int(label.size()), label.data()),
                        rect);
        return;
    }
    Speech_Voice_Menu menu = speech_voice_menu(ui, rect);
    std::string_view label = speech_voice_menu_label(menu);
    // A click on a row lands before the page below the list sees it (take_speech_voice_click); the open list is
    // drawn by draw_speech_voice_list once everything else is.
    dropdown_selector(ui, menu.spec, frame_string(ui, label), true);
}

void draw_speech_voice_list(UI_State* ui, Rect rect) {
    if (!ui->app || ui->dropdown.kind != Dropdown_Kind::ElevenLabs_Voice) return;
    draw_dropdown_list(ui, speech_voice_menu(ui, rect).spec);
}

void take_speech_voice_click(UI_State* ui, Rect rect) {
    if (!ui->app || ui->dropdown.kind != Dropdown_Kind::ElevenLabs_Voice) return;
    Speech_Voice_Menu menu = speech_voice_menu(ui, rect);
    int64_t row = dropdown_clicked_row(ui, menu.spec);
    if (row >= 0) commit_elevenlabs_voice(ui, row);
}
