// Clearing the source text of the Reader or the History editor as one recorded edit (kind Clear), and
// taking it back: while the emptied editor still holds nothing, its undo history alone says it was cleared.
#include "ui/views.h"

// Both entry points that change text get here through source_conditions, so a field that passes
// and is not Manual_Text must be History_Source. The two-way choices of page and pane below rest
// on that.
static bool source_field(Input_Field field) {
    return field == Input_Field::Manual_Text || field == Input_Field::History_Source;
}

static bool source_conditions(UI_State* ui, Input_Field field, bool busy_too) {
    if (!source_field(field)) return false;
    // The source_editable hook decides alone when it is set. Without it the page on screen
    // decides, and busy_too has no effect.
    const View_Services& services = ui->views->services;
    if (services.source_editable) return services.source_editable(services.data, ui, field, busy_too);
    return field == Input_Field::Manual_Text ? ui->page == UI_Page::Reader : ui->page == UI_Page::History;
}

static void status(UI_State* ui, std::string_view message) {
    if (ui->services.set_status) ui->services.set_status(ui->services.data, false, message);
}

void clear_source_text(UI_State* ui, Input_Field field) {
    if (!source_conditions(ui, field, true)) return;
    std::string* value = ui->input_values[static_cast<size_t>(field)];
    if (!value || value->empty()) return;
    // The edit works on the active field, so any other active input is left before active_field is
    // switched.
    leave_active_input(ui);
    ui->active_field = field;
    bool cleared = replace_active_text_range(ui, 0, static_cast<int64_t>(value->size()), "", Text_Edit_Kind::Clear);
    leave_active_input(ui);
    if (!cleared) return;
    Text_Input_State& slot = ui->inputs[static_cast<size_t>(field)];
    if (slot.history) slot.history->sealed = true;
    // The slot is reset to defaults, but history and height are carried over: the Clear record in
    // the history is what can_restore_cleared_source looks for.
    Text_History* history = slot.history;
    int32_t height = slot.height;
    slot = Text_Input_State{};
    slot.history = history;
    slot.height = height;
    slot.blink_start = SDL_GetTicks();
    status(ui, "Source text cleared. Undo with Ctrl+Z.");
}

bool can_restore_cleared_source(UI_State* ui, Input_Field field) {
    if (!source_conditions(ui, field, false)) return false;
    std::string* value = ui->input_values[static_cast<size_t>(field)];
    const Text_History* history = ui->inputs[static_cast<size_t>(field)].history;
    if (!value || !value->empty() || !history || !history->tracked_text.empty() || history->cursor < 1) return false;
    // The record just before the cursor is the last applied edit: with cursor 3 it is records[2].
    // The cursor < 1 test above keeps this index from going below zero.
    return history->records[static_cast<size_t>(history->cursor - 1)].kind == Text_Edit_Kind::Clear;
}

void restore_cleared_source_text(UI_State* ui, Input_Field field) {
    // The first test ignores busyness, so the button can stay on screen while work runs. The
    // second includes it and refuses the restore itself.
    if (!can_restore_cleared_source(ui, field) || !source_conditions(ui, field, true)) return;
    leave_active_input(ui);
    ui->active_field = field;
    if (!text_history_replay_value(ui, false)) {
        leave_active_input(ui);
        return;
    }
    Source_Pane_State& pane =
        field == Input_Field::Manual_Text ? ui->views->reader_source_pane : ui->views->history_source_pane;
    // The pane is opened again, since restored text in a collapsed pane would not be seen.
    pane.settings.collapsed = false;
    pane.settings.text_height = 0;
    if (ui->window) SDL_StartTextInput(ui->window);
    status(ui, "Source text restored");
}

bool undo_clear_button(UI_State* ui, Rect editor, Input_Field field, bool enabled) {
    if (!can_restore_cleared_source(ui, field)) return false;
    const char* label = "Undo clear (Ctrl+Z)";
    // At least 8 pixels stay free on each side: in an editor 300 wide, a label of 120 gives a
    // button of 148, placed 76 from the left edge.
    int32_t width = std::min(editor.width - 16, text_width_for_size(ui, label, Font_Size::Small) + 28);
    Rect rect{editor.x + (editor.width - width) / 2, editor.y + 12, width, 36};
    bool clicked = clipped_button(ui, rect, label, UI_Icon::None, false, false, enabled,
                                  "Restore the source text cleared from this editor.", 0);
    if (!clicked) return false;
    ui->left_pressed = false;  // the text area under the button must not see the click
    restore_cleared_source_text(ui, field);
    return true;
}
