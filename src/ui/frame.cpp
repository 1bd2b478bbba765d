// The main window's frame: what is the same on every page. One frame, in this order: the interface-scale
// press (Settings only, so that a new scale applies to the whole frame), the window size and mouse, the
// masking under the voice settings dialog or the segment menu and translation edit, the sidebar, the page,
// the status line, the voice settings dialog, the tooltip, the interface-scale control on top, and the end of
// the text cache's frame.
#include <algorithm>
#include <cmath>

#include "app/app.h"
#include "app/product.h"
#include "domain/source_pane.h"
#include "ui/pages.h"
#include "ui/reader/configuration_bar.h"
#include "ui/reader/definition_popup_draw.h"
#include "ui/reader/segment_menu.h"
#include "ui/vocabulary/vocabulary.h"

namespace {

constexpr int32_t hidden_mouse = -10000;

int32_t sidebar_width(const UI_Shell* shell) {
    return shell->app && shell->app->settings.sidebar_collapsed ? 48 : 214;
}

struct Page_Tab {
    const char* label;
    UI_Icon icon;
};
constexpr Page_Tab page_tabs[4] = {
    {"Reader", UI_Icon::Reader},
    {"Vocabulary", UI_Icon::Vocabulary},
    {"History", UI_Icon::History},
    {"Settings", UI_Icon::Settings},
};

Rect page_tab_rect(bool collapsed, int i) {
    return collapsed ? Rect{4, 110 + 54 * i, 40, 42} : Rect{14, 110 + 54 * i, 186, 42};
}

void draw_sidebar(UI_Shell* shell, int32_t height) {
    UI_State* ui = &shell->ui;
    bool collapsed = shell->app && shell->app->settings.sidebar_collapsed;
    int32_t width = collapsed ? 48 : 214;
    fill_rect(ui->renderer, Rect{0, 0, width, height}, ui_colour(ui, 1));
    if (!collapsed)
        draw_text(ui, ui->renderer, product_name, 24, 29, ui_colour(ui, 15), Font_Size::Normal, 0);

    for (int i = 0; i < 4; i++) {
        Rect tab = page_tab_rect(collapsed, i);
        if (collapsed && pointer_reaches(ui, tab) && !page_pointer_blocked(ui)) set_tooltip(ui, page_tabs[i].label, tab);
        Button_Spec spec{};
        spec.label = page_tabs[i].label;
        spec.icon = page_tabs[i].icon;
        spec.style = 1;
        spec.selected = static_cast<int>(ui->page) == i;
        spec.enabled = true;
        spec.icon_only = collapsed;
        spec.font = Font_Size::Normal;
        if (button(ui, tab, spec) && static_cast<int>(ui->page) != i) switch_page_from_sidebar(shell, UI_Page(i));
    }

    if (!collapsed)
        draw_text(ui, ui->renderer, "Esc  Clear region", 24, static_cast<float>(height - 46), ui_colour(ui, 16),
                  Font_Size::Small, 0);
    if (collapsed) {
        std::string_view short_version = ellipsized_text(ui, product_version, Font_Size::Small, 40);
        int32_t w = text_width_for_size(ui, short_version, Font_Size::Small);
        draw_text(ui, ui->renderer, short_version, static_cast<float>((48 - w) / 2), static_cast<float>(height - 74),
                  ui_colour(ui, 16), Font_Size::Small, 0);
        Rect hover{4, height - 74, 40, 24};
        if (pointer_reaches(ui, hover) && !page_pointer_blocked(ui)) set_tooltip(ui, product_version_label, hover);
    } else {
        draw_text(ui, ui->renderer, ellipsized_text(ui, product_version_label, Font_Size::Small, 166), 24,
                  static_cast<float>(height - 74), ui_colour(ui, 16), Font_Size::Small, 0);
    }

    Rect collapse{collapsed ? 8 : 174, 70, 32, 32};
    Button_Spec spec{};
    spec.icon = collapsed ? UI_Icon::Sidebar_Expand : UI_Icon::Sidebar_Collapse;
    spec.style = 3;
    spec.enabled = true;
    spec.icon_only = true;
    if (pointer_reaches(ui, collapse) && !page_pointer_blocked(ui))
        set_tooltip(ui, collapsed ? "Expand sidebar" : "Collapse sidebar", collapse);
    if (button(ui, collapse, spec) && shell->app) {
        shell->app->settings.sidebar_collapsed = !shell->app->settings.sidebar_collapsed;
        ui->left_pressed = false;
        close_dropdown(ui);
    }
}

// The interface-scale control drawn on top of the Settings frame, with its own tooltip.
void draw_interface_scale(UI_Shell* shell, int32_t device_width) {
    UI_State* ui = &shell->ui;
    int32_t saved_x = ui->mouse_x, saved_y = ui->mouse_y;
    bool saved_click = ui->left_pressed;
    Tooltip_Request saved_tooltip = ui->tooltip;
    set_mouse_position(ui, static_cast<float>(ui->window_mouse_x), static_cast<float>(ui->window_mouse_y));
    ui->left_pressed = false;
    ui->tooltip = Tooltip_Request{};

    Interface_Scale_Rects rects = configuration_bar_rects(ui, device_width);
    Text_Size label = measure_font_text(ui, ui->fonts.small, "Interface scale", 0);
    draw_text(ui, ui->renderer, "Interface scale", static_cast<float>(rects.label.x),
              static_cast<float>(rects.label.y + (rects.label.height - label.height) / 2), ui_colour(ui, 16),
              Font_Size::Small, 0);
    Percent_Stepper_Layout stepper{rects.whole, rects.decrease, rects.value, rects.increase};
    int32_t value = shell->app ? normalize_scale_percent(shell->app->settings.ui_scale_percent) : 100;
    percent_stepper(ui, stepper, value, "interface scale");
    if (!ui->tooltip.text.empty()) {
        float scale = ui->ui_scale > 0 ? ui->ui_scale : 1;
        int32_t w = 0, h = 0;
        if (ui->window) SDL_GetWindowSizeInPixels(ui->window, &w, &h);
        draw_tooltip(ui, Rect{0, 0, static_cast<int32_t>(w / scale), static_cast<int32_t>(h / scale)});
    }
    ui->mouse_x = saved_x;
    ui->mouse_y = saved_y;
    ui->left_pressed = saved_click;
    ui->tooltip = std::move(saved_tooltip);
}

}  // namespace

// ---- Interface scale -----------------------------------------------------------------------------------

void resolve_interface_scale_press(UI_Shell* shell, int32_t device_width) {
    UI_State* ui = &shell->ui;
    Interface_Scale_Press& press = ui->views->header.scale;
    Interface_Scale_Rects rects = configuration_bar_rects(ui, device_width);
    if (press.held && !rect_contains(rects.whole, ui->mouse_x, ui->mouse_y)) {
        press.held = false;
        rects = configuration_bar_rects(ui, device_width);
    }
    if (!ui->left_pressed || !rect_contains(rects.whole, ui->mouse_x, ui->mouse_y)) return;
    ui->left_pressed = false;
    int32_t current = shell->app ? normalize_scale_percent(shell->app->settings.ui_scale_percent) : 100;
    bool on_value = rect_contains(rects.value, ui->mouse_x, ui->mouse_y);
    if (!on_value) press.armed = false;
    int32_t button = rect_contains(rects.decrease, ui->mouse_x, ui->mouse_y)   ? 1
                     : rect_contains(rects.increase, ui->mouse_x, ui->mouse_y) ? 2
                                                                                : 0;
    if (button != 0) {
        close_dropdown(ui);
        apply_ui_scale(ui, button == 1 ? current - 10 : current + 10);
        if (!(press.held && press.button == button)) {
            press.button = button;
            press.press_x = ui->window_mouse_x;
            press.press_y = ui->window_mouse_y;
            press.held = true;
            press.armed = false;
        }
    } else if (on_value) {
        if (press.armed && ui->click_count >= 2) {
            close_dropdown(ui);
            press = Interface_Scale_Press{};
            apply_ui_scale(ui, 100);
        } else {
            press.armed = true;
        }
    }
}

// ---- Page switches ---------------------------------------------------------------------------------------

bool switch_page_from_sidebar(UI_Shell* shell, UI_Page page) {
    UI_State* ui = &shell->ui;
    const UI_View_Hooks& hooks = shell->views;
    if (page == ui->page) {
        // The History tab while a capture is open goes back to the list, through the editor's guard.
        if (page == UI_Page::History && ui->views && ui->views->areas.history_editor_open && hooks.leave_history_editor)
            hooks.leave_history_editor(hooks.data, shell, 1);
        return false;
    }
    if (hooks.save_vocabulary_edit && !hooks.save_vocabulary_edit(hooks.data, shell)) return false;
    if (hooks.reset_vocabulary_editor) hooks.reset_vocabulary_editor(hooks.data, shell);
    if (!confirm_leave_settings(shell)) return false;
    int32_t code = page == UI_Page::Reader ? 2 : page == UI_Page::Vocabulary ? 3 : page == UI_Page::History ? 1 : 4;
    if (hooks.leave_history_editor && !hooks.leave_history_editor(hooks.data, shell, code)) return false;
    close_dropdown(ui);
    ui->page = page;
    leave_active_input(ui);
    return true;
}

void leave_view_mode(UI_Shell* shell, int32_t code) {
    UI_State* ui = &shell->ui;
    if (shell->views.reset_history_editor) shell->views.reset_history_editor(shell->views.data, shell);
    ui->left_pressed = false;
    ui->left_held = false;
    switch (code) {
    case 2: ui->page = UI_Page::Reader; break;
    case 3: ui->page = UI_Page::Vocabulary; break;
    case 4: ui->page = UI_Page::Settings; break;
    case 5: shell->quit_requested = true; break;
    default: break;
    }
}

// ---- Status line -------------------------------------------------------------------------------------------

void draw_status_line(UI_Shell* shell, int32_t width, int32_t height) {
    UI_State* ui = &shell->ui;
    int32_t x0 = sidebar_width(shell);
    fill_rect(ui->renderer, Rect{x0, height - 42, width - x0, 42}, ui_colour(ui, 3));
    Status_Line_Text line = status_line_text(shell->app, shell->credentials.has_key);
    uint32_t colour = ui_colour(ui, line.is_error ? 24 : 16);
    if (!line.shows_notice) {
        draw_text(ui, ui->renderer, line.text, static_cast<float>(x0 + 18), static_cast<float>(height - 32), colour,
                  Font_Size::Small, width - x0 - 36);
        return;
    }
    draw_text(ui, ui->renderer, ellipsized_text(ui, line.text, Font_Size::Small, width - x0 - 36),
              static_cast<float>(x0 + 18), static_cast<float>(height - 40), colour, Font_Size::Small, 0);
    draw_text(ui, ui->renderer, line.notice, static_cast<float>(x0 + 18), static_cast<float>(height - 21),
              ui_colour(ui, 24), Font_Size::Small, 0);
    Rect notice{x0, height - 22, width - x0, 22};
    if (pointer_reaches(ui, notice)) set_tooltip(ui, frame_string(ui, line.notice_tooltip), notice);
}

// ---- The frame -----------------------------------------------------------------------------------------------

void draw_frame(UI_Shell* shell) {
    UI_State* ui = &shell->ui;
    if (!ui->renderer) return;

    // 1. The window size; a press on the interface scale first, so that a new scale applies to this frame.
    int32_t device_width = 0, device_height = 0;
    if (ui->window) SDL_GetWindowSizeInPixels(ui->window, &device_width, &device_height);
    else SDL_GetCurrentRenderOutputSize(ui->renderer, &device_width, &device_height);
    bool dialog = ui->modal.dialog_open;
    if (!dialog && ui->page == UI_Page::Settings) resolve_interface_scale_press(shell, device_width);

    // 2. Logical size and mouse; an empty tooltip; the window cleared.
    float scale = ui->ui_scale > 0 ? ui->ui_scale : 1;
    set_mouse_position(ui, static_cast<float>(ui->window_mouse_x), static_cast<float>(ui->window_mouse_y));
    int32_t width = static_cast<int32_t>(static_cast<float>(device_width) / scale);
    int32_t height = static_cast<int32_t>(static_cast<float>(device_height) / scale);
    ui->tooltip = Tooltip_Request{};
    clear_clip_rect(ui->renderer);
    clear_render(ui->renderer, ui_colour(ui, 0));

    // What the header layout reads this frame; a definition popup not drawn in the last frame covers nothing.
    ui->views->header.reader_linked = shell->scan.saved_entry.id > 0;
    begin_reader_popup_frame(ui);

    // 3. Under the voice settings dialog nothing below takes the mouse.
    int32_t saved_x = ui->mouse_x, saved_y = ui->mouse_y;
    bool saved_left = ui->left_pressed, saved_right = ui->right_pressed, saved_release = ui->left_released;
    bool saved_held = ui->left_held;
    if (dialog) {
        ui->mouse_x = ui->mouse_y = hidden_mouse;
        ui->left_pressed = ui->right_pressed = ui->left_released = ui->left_held = false;
    } else {
        // The segment context menu and the inline translation edit are resolved here, before the page: a click
        // outside the edit applies it, a click on a menu row runs that row's action.
        resolve_segment_menu_input(ui, width, height);
    }

    // 4. Sidebar. 5. The page.
    draw_sidebar(shell, height);
    draw_page(shell, width, height);

    // 6. The status line (and the segment context menu over it).
    if (dialog) {
        draw_status_line(shell, width, height);
        draw_segment_context_menu(ui, width, height);
        ui->mouse_x = saved_x;
        ui->mouse_y = saved_y;
        ui->left_pressed = saved_left;
        ui->right_pressed = saved_right;
        ui->left_released = saved_release;
        ui->left_held = saved_held;
    } else {
        // The translation edit's pending action set during the page draw runs here (2 reset, 1 apply).
        run_translation_edit_command(ui);
        draw_status_line(shell, width, height);
        draw_segment_context_menu(ui, width, height);
    }

    // 7. The voice settings dialog as a modal layer; it closes when its page or provider is gone.
    if (ui->modal.dialog_open) draw_azure_voice_settings(ui);

    // 8. The frame's tooltip.
    draw_tooltip(ui, Rect{0, 0, width, height});

    // 9. The interface-scale control on top of the Settings page.
    if (!ui->modal.dialog_open && ui->page == UI_Page::Settings) draw_interface_scale(shell, device_width);
    // 10. The text cache's frame ends with the frame loop's present.
}

// ---- Installation ------------------------------------------------------------------------------------------

namespace {

void draw_frame_hook(void*, UI_Shell* shell) { draw_frame(shell); }
bool settings_keys_guard(void*, UI_Shell* shell) { return confirm_leave_settings(shell); }

}  // namespace

void install_main_window(UI_Shell* shell) {
    shell->views.draw_frame = draw_frame_hook;
    // Escape and the frame close the voice settings view through its own procedure.
    shell->views.close_voice_inputs = [](void*, UI_Shell* shell) { close_azure_voice_inputs(&shell->ui); };
    // The Settings page edits the credentials in place.
    Provider_Credentials& keys = shell->credentials.edited;
    bind_input_value(&shell->ui, Input_Field::Translator_Key, &keys.azure_translator_key);
    bind_input_value(&shell->ui, Input_Field::Translator_Region, &keys.azure_translator_region);
    bind_input_value(&shell->ui, Input_Field::OpenAI_Key, &keys.openai_api_key);
    bind_input_value(&shell->ui, Input_Field::Speech_Key, &keys.azure_speech_key);
    bind_input_value(&shell->ui, Input_Field::Speech_Region, &keys.azure_speech_region);
    bind_input_value(&shell->ui, Input_Field::ElevenLabs_Key, &keys.elevenlabs_api_key);
    shell->views.save_vocabulary_edit = [](void*, UI_Shell* s) { return save_vocabulary_edit(&s->ui); };
    shell->views.reset_vocabulary_editor = [](void*, UI_Shell* s) { reset_vocabulary_editor(&s->ui); };
    shell->quit_guards[size_t(Quit_Guard_Kind::Settings_Keys)] = Quit_Guard{nullptr, settings_keys_guard};
}
