// Central event handling: every SDL event of a frame passes through handle_ui_event, which only updates the UI
// record and calls the editing, guard and view procedures; the pages react when they are drawn.
//
// Keys go through one cascade (the first step that takes a key ends it): the voice settings dialog, the
// inline translation edit, the open drop-down, undo and redo, Escape, then the active text field's editing
// keys. The Escape latch keeps one press from both closing a dialog and clearing the capture region: it is set
// whenever a dialog or edit took Escape and cleared when the key is released.
#include "ui/ui_run.h"

#include <algorithm>
#include <cmath>

#include "app/app.h"
#include "ui/reader/definition_popup.h"
#include "ui/vocabulary/vocabulary.h"

// ---- Positions and per-frame flags ----------------------------------------------------------------

void begin_ui_input_frame(UI_State* ui) {
    ui->left_pressed = false;
    ui->right_pressed = false;
    ui->left_released = false;
    ui->click_count = 0;
}

void set_mouse_position(UI_State* ui, float window_x, float window_y) {
    ui->window_mouse_x = static_cast<int32_t>(window_x);
    ui->window_mouse_y = static_cast<int32_t>(window_y);
    float x = 0, y = 0;
    if (ui->window && ui->renderer && SDL_RenderCoordinatesFromWindow(ui->renderer, window_x, window_y, &x, &y)) {
        ui->mouse_x = static_cast<int32_t>(x);
        ui->mouse_y = static_cast<int32_t>(y);
        return;
    }
    float scale = ui->ui_scale > 0 ? ui->ui_scale : 1;
    ui->mouse_x = static_cast<int32_t>(window_x / scale);
    ui->mouse_y = static_cast<int32_t>(window_y / scale);
}

// ---- Wheel -------------------------------------------------------------------------------------------

float scroll_area_wheel(float* offset, float maximum, float wheel_y) {
    maximum = std::max(maximum, 0.0f);
    float before = std::clamp(*offset, 0.0f, maximum);
    float after = std::clamp(before - wheel_notch_pixels * wheel_y, 0.0f, maximum);
    *offset = after;
    // The notches the area took; the rest goes on to the area behind it.
    float taken = (before - after) / wheel_notch_pixels;
    return wheel_y - taken;
}

namespace {

bool escape_key(SDL_Keycode key) { return key == SDLK_ESCAPE; }
bool enter_key(SDL_Keycode key) { return key == SDLK_RETURN || key == SDLK_KP_ENTER; }

bool translation_edit_changing(UI_Shell* shell) {
    return shell->views.translation_edit_changing && shell->views.translation_edit_changing(shell->views.data);
}

void call_view(UI_Shell* shell, void (*slot)(void*, UI_Shell*)) {
    if (slot) slot(shell->views.data, shell);
}

// Ends both source-pane splitter drags (window resized, minimised or unfocused).
void end_splitter_drags(UI_Shell* shell) {
    end_drag_handle(&shell->ui, &shell->view_state.reader_source_pane.splitter);
    end_drag_handle(&shell->ui, &shell->view_state.history_source_pane.splitter);
}

bool dialog_field(Input_Field field) {
    return field == Input_Field::Azure_Voice_Sample || field == Input_Field::Azure_Default_Search ||
           field == Input_Field::Azure_Language_Search || field == Input_Field::Azure_Override_Search;
}

void handle_key_down(UI_Shell* shell, const SDL_KeyboardEvent& event) {
    UI_State* ui = &shell->ui;
    SDL_Keycode key = event.key;
    bool repeat = event.repeat;
    bool ctrl = (event.mod & SDL_KMOD_CTRL) != 0, shift = (event.mod & SDL_KMOD_SHIFT) != 0;
    bool alt = (event.mod & SDL_KMOD_ALT) != 0;

    // 1. The voice settings dialog: its drop-down, Escape closing its inputs, and only its own fields.
    if (ui->modal.dialog_open) {
        if (ui->dropdown.kind != Dropdown_Kind::None && dropdown_key_input(ui, key)) return;
        if (escape_key(key)) {
            if (!repeat) call_view(shell, shell->views.close_voice_inputs);
            ui->escape_latch = true;
            return;
        }
        if (!dialog_field(ui->active_field)) return;
    } else if (ui->modal.inline_edit_open) {
        // 2. The inline translation edit.
        if (escape_key(key)) {
            call_view(shell, shell->views.reset_translation_edit);
            ui->escape_latch = true;
            return;
        }
        if (!translation_edit_changing(shell)) {
            if (enter_key(key) && !repeat) call_view(shell, shell->views.begin_translation_edit);
            return;
        }
        if (ctrl && enter_key(key)) {
            if (!repeat) call_view(shell, shell->views.apply_translation_edit);
            return;
        }
    }

    // 3. The open drop-down.
    if (ui->dropdown.kind != Dropdown_Kind::None && dropdown_key_input(ui, key)) return;

    // 4. Undo and redo; without a field Ctrl+Z restores a cleared source text.
    if (ctrl && !alt && (key == SDLK_Z || key == SDLK_Y)) {
        if (active_input_slot(ui)) {
            text_history_replay_value(ui, key == SDLK_Y || shift);
            return;
        }
        if (ui->active_field == Input_Field::None && key == SDLK_Z && !shift &&
            ui->dropdown.kind == Dropdown_Kind::None && !ui->views->areas.reader_definition_open) {
            Input_Field field = ui->page == UI_Page::Reader ? Input_Field::Manual_Text : Input_Field::History_Source;
            if (!repeat && can_restore_cleared_source(ui, field)) restore_cleared_source_text(ui, field);
            return;
        }
    }

    // 5. Escape clears the capture region, unless a dialog took this press.
    if (escape_key(key)) {
        if (!ui->escape_latch && !repeat) clear_capture_region(shell);
        return;
    }

    // 6-8, 10-13. The active field's editing keys.
    if (ui->active_field != Input_Field::None && active_input_key(ui, key, event.mod, repeat)) return;

    // 9. Ctrl+C without a field copies the Reader's or the open History capture's selection.
    if (ui->active_field == Input_Field::None && !ui->modal.dialog_open && ctrl && key == SDLK_C &&
        !repeat &&
        (ui->page == UI_Page::Reader || (ui->page == UI_Page::History && ui->views->areas.history_editor_open)))
        call_view(shell, shell->views.copy_selection);
}

void handle_mouse_down(UI_Shell* shell, const SDL_MouseButtonEvent& event) {
    UI_State* ui = &shell->ui;
    if (event.button == SDL_BUTTON_RIGHT) {
        if (translation_edit_changing(shell)) return;
        set_mouse_position(ui, event.x, event.y);
        ui->right_pressed = true;
        return;
    }
    if (event.button != SDL_BUTTON_LEFT) return;
    set_mouse_position(ui, event.x, event.y);
    leave_active_input_outside(ui, ui->mouse_x, ui->mouse_y);
    ui->left_held = true;
    if (!ui->modal.dialog_open) {
        // A click outside an open vocabulary word editor saves it first; a failed save swallows the click.
        const Quit_Guard& editor = shell->quit_guards[size_t(Quit_Guard_Kind::Vocabulary_Editor)];
        if (ui->views->areas.vocabulary_editor_open && editor.allow) {
            bool sidebar_button = ui->mouse_y >= 70 && ui->mouse_y < 102 &&
                                  ((ui->mouse_x >= 8 && ui->mouse_x < 40) || (ui->mouse_x >= 174 && ui->mouse_x < 206));
            // The word list, its scroll bar and the editor count as inside.
            bool inside = ui->page == UI_Page::Vocabulary &&
                          !vocabulary_press_leaves_editor(ui, ui->mouse_x, ui->mouse_y);
            if (!sidebar_button && !inside && !editor.allow(editor.data, shell)) return;
        }
    }
    ui->left_pressed = true;
    ui->click_count = event.clicks;
}

void handle_mouse_wheel(UI_Shell* shell, const SDL_MouseWheelEvent& event) {
    UI_State* ui = &shell->ui;
    float amount = event.direction == SDL_MOUSEWHEEL_FLIPPED ? -event.y : event.y;
    if (amount == 0) return;
    set_mouse_position(ui, event.mouse_x, event.mouse_y);
    int32_t x = ui->mouse_x, y = ui->mouse_y;

    // 1. The voice settings dialog owns the wheel while open: its drop-down, its fields, the dialog.
    if (ui->modal.dialog_open) {
        if (ui->dropdown.kind != Dropdown_Kind::None && scroll_dropdown_wheel(ui, x, y, amount)) return;
        if (!rect_contains(ui->views->areas.voice_settings_dialog, x, y)) return;
        if (Text_Input_State* slot = input_slot_at_point(ui, x, y)) {
            slot->ensure_caret_visible = false;
            amount = scroll_text_area_wheel(slot, amount);
        }
        // What the preview text could not take scrolls the dialog's content.
        Azure_Voice_Settings& voices = ui->views->voice_settings;
        if (amount != 0) scroll_area_wheel(&voices.scroll, voices.scroll_max, amount);
        return;
    }
    // 2. Nothing scrolls under a splitter drag or an edit that is open but not being changed.
    if (ui->views->reader_source_pane.splitter.active || ui->views->history_source_pane.splitter.active) return;
    if (ui->modal.inline_edit_open && !translation_edit_changing(shell)) return;
    // 3. The open drop-down.
    if (scroll_dropdown_wheel(ui, x, y, amount)) return;
    // 4. A text field under the mouse first; what it cannot take goes on.
    if (Text_Input_State* slot = input_slot_at_point(ui, x, y)) {
        slot->ensure_caret_visible = false;
        amount = scroll_text_area_wheel(slot, amount);
        if (amount == 0) return;
    }
    // 5. The Reader definition popup's form takes the whole rest when the mouse is over the popup.
    if (ui->views->areas.reader_definition_open && rect_contains(ui->views->areas.reader_definition, x, y)) {
        Reader_Definition_Popup& popup = ui->views->reader.popup;
        scroll_area_wheel(&popup.form_scroll, popup.form_scroll_max, amount);
        return;
    }
    // 6. A result document under the mouse. The words it moves would leave the definition popup's anchor and
    // the target-language list behind: the list is closed and the popup dismissed before it scrolls.
    if (result_document_under(ui, x, y)) {
        Dropdown_Kind target = ui->page == UI_Page::History ? Dropdown_Kind::History_Target_Language
                                                            : Dropdown_Kind::Reader_Target_Language;
        if (ui->dropdown.kind == target) close_dropdown(ui);
        if (ui->views->reader.popup.open) dismiss_reader_definition(ui);
    }
    Result_Wheel result = scroll_result_document_wheel(ui, x, y, amount);
    if (result.handled) amount = result.remaining;
    if (amount == 0) return;
    // 7. The page's own area.
    UI_View_State* views = ui->views;
    if (ui->page == UI_Page::Vocabulary) scroll_vocabulary_wheel(ui, x, y, amount);
    if (ui->page == UI_Page::History && !views->areas.history_editor_open &&
        rect_contains(views->areas.history_list, x, y))
        scroll_area_wheel(&views->lists.history.scroll.offset, views->areas.history_list_largest, amount);
    if (ui->page == UI_Page::Settings && rect_contains(views->settings_viewport.viewport, x, y))
        scroll_area_wheel(&views->settings_scroll.offset, views->settings_scroll.largest, amount);
    if (ui->page == UI_Page::Reader && rect_contains(views->areas.reader_page.viewport, x, y))
        scroll_area_wheel(&views->reader_scroll.offset, views->reader_scroll.largest, amount);
    if (ui->page == UI_Page::History && views->areas.history_editor_open &&
        rect_contains(views->areas.history_editor.viewport, x, y)) {
        // The page moves the popup's word and the target-language field away from what hangs on them: the list
        // closes and the popup is dismissed first.
        Page_Scroll& page = views->history_editor_scroll;
        if (scroll_area_wheel(&page.offset, page.largest, amount) != amount) {
            if (ui->dropdown.kind == Dropdown_Kind::History_Target_Language) close_dropdown(ui);
            if (views->reader.popup.open) dismiss_reader_definition(ui);
        }
    }
}

}  // namespace

// ---- Quit --------------------------------------------------------------------------------------------

bool ui_quit_allowed(UI_Shell* shell) {
    for (size_t i = 0; i < quit_guard_count; i++) {
        const Quit_Guard& guard = shell->quit_guards[i];
        // The translation edit is applied only while its text is being changed.
        if (i == size_t(Quit_Guard_Kind::Translation_Edit) && !translation_edit_changing(shell)) continue;
        if (!guard.allow || guard.allow(guard.data, shell)) continue;
        if (i == size_t(Quit_Guard_Kind::Translation_Edit) && shell->app)
            set_status(shell->app, App_Status::Ready, "Enter a translation, or cancel the edit before closing.");
        return false;
    }
    return true;
}

// ---- Dispatch ----------------------------------------------------------------------------------------

UI_Event_Result handle_ui_event(UI_Shell* shell, const SDL_Event& event) {
    UI_State* ui = &shell->ui;
    SDL_WindowID main_id = ui->window ? SDL_GetWindowID(ui->window) : 0;
    switch (event.type) {
    case SDL_EVENT_QUIT:
        return ui_quit_allowed(shell) ? UI_Event_Result::Quit : UI_Event_Result::Continue;
    case SDL_EVENT_WINDOW_CLOSE_REQUESTED:
        if (main_id == 0 || event.window.windowID != main_id) return UI_Event_Result::Continue;
        return ui_quit_allowed(shell) ? UI_Event_Result::Quit : UI_Event_Result::Continue;
    case SDL_EVENT_WINDOW_RESIZED:
        end_splitter_drags(shell);
        if (main_id != 0 && event.window.windowID == main_id) watch_window_geometry(shell);
        break;
    case SDL_EVENT_WINDOW_MOVED:
    case SDL_EVENT_WINDOW_ENTER_FULLSCREEN:
    case SDL_EVENT_WINDOW_LEAVE_FULLSCREEN:
    case SDL_EVENT_WINDOW_MAXIMIZED:
    case SDL_EVENT_WINDOW_RESTORED:
        if (main_id != 0 && event.window.windowID == main_id) watch_window_geometry(shell);
        break;
    case SDL_EVENT_WINDOW_MINIMIZED:
    case SDL_EVENT_WINDOW_FOCUS_LOST:
        if (ui->dropdown.kind != Dropdown_Kind::None) close_dropdown(ui);
        if (ui->modal.inline_edit_open && !translation_edit_changing(shell))
            call_view(shell, shell->views.reset_translation_edit);
        deactivate_views(&shell->view_state);
        end_splitter_drags(shell);
        break;
    case SDL_EVENT_WINDOW_DISPLAY_CHANGED:
    case SDL_EVENT_WINDOW_DISPLAY_SCALE_CHANGED:
        if (main_id != 0 && event.window.windowID == main_id) fit_window_to_display(ui->window, ui->ui_scale);
        break;
    case SDL_EVENT_KEY_DOWN:
        handle_key_down(shell, event.key);
        break;
    case SDL_EVENT_KEY_UP:
        if (event.key.key == SDLK_ESCAPE) ui->escape_latch = false;
        break;
    case SDL_EVENT_TEXT_INPUT:
        if (ui->active_field != Input_Field::None && event.text.text && event.text.text[0])
            insert_active_input_text(ui, event.text.text, Text_Edit_Kind::Typed);
        break;
    case SDL_EVENT_MOUSE_MOTION:
        set_mouse_position(ui, event.motion.x, event.motion.y);
        break;
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
        handle_mouse_down(shell, event.button);
        break;
    case SDL_EVENT_MOUSE_BUTTON_UP:
        if (event.button.button != SDL_BUTTON_LEFT) break;
        set_mouse_position(ui, event.button.x, event.button.y);
        ui->left_released = true;
        ui->left_held = false;
        end_view_drags(&shell->view_state);
        break;
    case SDL_EVENT_MOUSE_WHEEL:
        if (main_id != 0 && event.wheel.windowID == main_id) handle_mouse_wheel(shell, event.wheel);
        break;
    case SDL_EVENT_RENDER_DEVICE_RESET:
        if (ui->text_cache) {
            clear_text_draw_entries(ui->text_cache);
            clear_document_textures(ui->text_cache);
        }
        break;
    default:
        break;
    }
    return UI_Event_Result::Continue;
}
