// Binding the views' record to the UI record, its release, and the toolkit hooks the views answer.
#include "ui/views.h"

#include "ui/reader/language_picker.h"
#include "ui/reader/reader.h"

static void end_view_selection_drags(void*, UI_State* ui) {
    if (!ui->views) return;
    ui->views->reader_selection_dragging = false;
    ui->views->history_selection_dragging = false;
}

static void end_view_splitter_drags(void*, UI_State* ui) {
    if (!ui->views) return;
    end_drag_handle(ui, &ui->views->reader_source_pane.splitter);
    end_drag_handle(ui, &ui->views->history_source_pane.splitter);
}

void bind_view_state(UI_State* ui, UI_View_State* views) {
    ui->views = views;
    ui->edit_mark = &views->reader_source;
    ui->input_layouts[static_cast<size_t>(Input_Field::Manual_Text)] = &views->manual_text_layout;
    ui->input_layouts[static_cast<size_t>(Input_Field::History_Source)] = &views->history_source_layout;
    ui->input_layouts[static_cast<size_t>(Input_Field::Translation_Edit)] = &views->translation_edit_layout;
    ui->services.drag_began = end_view_selection_drags;
    ui->services.ui_scale_changing = end_view_splitter_drags;
    bind_input_value(ui, Input_Field::Manual_Text, &views->reader.reader_text);
    ui->dropdown_owner = language_dropdown_owner();
    ui->services.release_result_layouts = [](void*, UI_State* ui) { release_result_layouts(ui); };
    // The voice settings view takes the catalog and preview answers of the speech poll.
    views->speech.routes.voice = [](void*, UI_State* ui, Speech_Event* event) { poll_azure_voice_event(ui, event); };
}

void release_view_state(UI_State* ui, UI_View_State* views) {
    UI_View_State* bound = ui->views;
    ui->views = views;
    release_reader_views(ui);
    release_speech_view_state(ui);
    ui->views = bound;
    end_drag_handle(ui, &views->reader_source_pane.splitter);
    end_drag_handle(ui, &views->history_source_pane.splitter);
    clear_editor_layout(&views->manual_text_layout);
    clear_editor_layout(&views->history_source_layout);
    clear_editor_layout(&views->translation_edit_layout);
    release_reader_view_state(&views->reader);
    // The toolkit keeps pointers into the record it was bound to: drop them, so that a toolkit released after
    // the views' record is gone (a test fixture, a teardown in another order) never clears freed layouts.
    Editor_Layout* layouts[] = {&views->manual_text_layout, &views->history_source_layout,
                                &views->translation_edit_layout};
    for (Editor_Layout*& bound_layout : ui->input_layouts)
        for (Editor_Layout* layout : layouts)
            if (bound_layout == layout) bound_layout = nullptr;
    if (input_field_value(ui, Input_Field::Manual_Text) == &views->reader.reader_text)
        bind_input_value(ui, Input_Field::Manual_Text, nullptr);
    if (ui->edit_mark == &views->reader_source) ui->edit_mark = nullptr;
    if (ui->views == views) ui->views = nullptr;
}
