// Binding the views' record to the UI record, its release, and the toolkit hooks the views answer.
#include "ui/views.h"

#include "ui/reader/capture_toolbar.h"
#include "ui/reader/language_picker.h"
#include "ui/reader/reader.h"
#include "ui/reader/translation_options.h"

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

// The Reader content's own sizes for the page layouts: a capture toolbar whose buttons wrap is higher, and the
// translation options' segmentation and layout groups grow with their wrapped buttons, so that the layouts
// move everything below them down instead of letting them overlap it.
static int32_t measured_capture_toolbar_height(void*, UI_State* ui, int32_t x, int32_t y, int32_t width) {
    return capture_toolbar_layout(ui, x, y, width).panel.height;
}

static void measured_translation_options(void*, UI_State* ui, std::array<Rect, 3>* boxes, bool) {
    Translation_Options_Layout options;
    options.panel = (*boxes)[0];
    options.segmentation_group = (*boxes)[1];
    options.layout_group = (*boxes)[2];
    translation_options_layout(ui, &options);
    (*boxes)[1].height = options.segmentation_group.height;
    (*boxes)[2].height = options.layout_group.height;
}

void end_view_drags(UI_View_State* views) {
    views->reader_selection_dragging = false;
    views->history_selection_dragging = false;
    views->reader_scroll.dragging = false;
    views->history_editor_scroll.dragging = false;
    views->settings_scroll.dragging = false;
    views->result_pane.reader_page.scroll.dragging = false;
    views->result_pane.history_page.scroll.dragging = false;
    views->result_pane.preview.scroll.dragging = false;
    views->history_editor.result_view.dragging = false;
    views->lists.history.scroll.dragging = false;
    views->vocabulary.list_scroll.dragging = false;
    views->vocabulary_editor.scroll.dragging = false;
    views->reader.popup.form_scroll_dragging = false;
    views->voice_settings.scroll_dragging = false;
}

void deactivate_views(UI_View_State* views) {
    end_view_drags(views);
    views->reader_selection.selecting = false;
    views->reader_selection.moved = false;
    views->header.scale = Interface_Scale_Press{};
}

void bind_view_state(UI_State* ui, UI_View_State* views) {
    ui->views = views;
    ui->edit_mark = &views->reader_source;
    ui->input_layouts[static_cast<size_t>(Input_Field::Manual_Text)] = &views->manual_text_layout;
    ui->input_layouts[static_cast<size_t>(Input_Field::History_Source)] = &views->history_source_layout;
    ui->input_layouts[static_cast<size_t>(Input_Field::Translation_Edit)] = &views->translation_edit_layout;
    views->content_measures.capture_toolbar_height = measured_capture_toolbar_height;
    views->content_measures.translation_options_layout = measured_translation_options;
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
