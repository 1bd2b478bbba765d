// The Reader's source editor: the pane header, "Paste" and "Clear", the text area of Manual_Text and the
// undo-clear button over it.
#include "ui/views.h"

void source_text_editor_for(UI_State* ui, const Source_Pane_Layout& layout, bool enabled, Input_Field field,
                            std::string_view placeholder, int64_t follow_start, int64_t follow_end) {
    source_pane_header(ui, layout, "Source text");
    Text_Input_State* slot = &ui->inputs[static_cast<size_t>(field)];
    if (layout.collapsed) {
        slot->rect = Rect{};  // a press can no longer land in a text area that is not shown
        return;
    }
    std::string* value = ui->input_values[static_cast<size_t>(field)];
    if (!value) return;
    if (clipped_button(ui, layout.paste, "Paste", UI_Icon::Paste, layout.compact, false, enabled, "", 0)) {
        activate_input(ui, field);
        slot->caret = slot->anchor = static_cast<int64_t>(value->size());
        paste_active_input_text(ui);
    }
    if (clipped_button(ui, layout.clear, "Clear", UI_Icon::Clear, layout.clear_icon_only, false,
                       enabled && !value->empty(), "", 0)) {
        clear_source_text(ui, field);
    }
    // While the text can be restored, the undo-clear button takes the placeholder's place.
    bool restorable = can_restore_cleared_source(ui, field);
    Text_Area_Args args{};
    args.field = field;
    args.value = value;
    args.slot = slot;
    if (!restorable) args.placeholder = placeholder;
    args.default_height = args.minimum_height = args.maximum_height = layout.text.height;
    args.interactive = enabled;
    args.zoom_footer = true;
    args.follow_start = follow_start;
    args.follow_end = follow_end;
    text_area(ui, layout.text, args);
    undo_clear_button(ui, layout.text, field, enabled);
}

void source_text_editor(UI_State* ui, const Source_Pane_Layout& layout, bool enabled) {
    source_text_editor_for(ui, layout, enabled, Input_Field::Manual_Text,
                           "Type or paste text here, or use OCR above (up to 8,000 characters)\xe2\x80\xa6");
}
