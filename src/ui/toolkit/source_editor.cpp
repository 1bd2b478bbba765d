// The toolkit's side of the source panes and of pointer routing: the Reader's source editor, the text-size
// controls in a text area's footer, leaving the source field on a press outside it, and finding the text
// area or result document under the pointer for the wheel. What the views drew is read from
// `UI_State::view_areas`, which the views fill as they draw.
#include "ui/toolkit/toolkit.h"

#include <algorithm>

// Works from rectangles that drawing leaves behind: `text_area` stores the rect of the slot it
// draws, the views fill `view_areas`, and the pointer functions here compare a point with both.
// `input_slot_at_point` finds the slot, `scroll_text_area_wheel` moves it and hands back the part
// of the wheel it did not use. `source_text_editor` draws the source pane through `text_area`,
// which calls `draw_text_size_controls` for the footer. A pane that is no longer drawn must have
// its slot's rect emptied, as the collapsed branch does, or the old rectangle would still be hit.
static bool has_area(Rect rect) { return rect.width > 0 && rect.height > 0; }

// The field's numeric value is the array index, so a caller must pass a field that has an entry in
// `inputs`.
static Text_Input_State* slot_of(UI_State* ui, Input_Field field) {
    return &ui->inputs[static_cast<size_t>(field)];
}

// ---- Leaving the source field ------------------------------------------------------------------

void leave_active_input_outside(UI_State* ui, int32_t x, int32_t y) {
    // Only the two long source texts lose the keyboard this way; with another field active, the
    // press changes nothing here.
    Input_Field field = ui->active_field;
    if (field != Input_Field::Manual_Text && field != Input_Field::History_Source) return;
    bool on_its_page = field == Input_Field::Manual_Text
                           ? ui->page == UI_Page::Reader
                           : ui->page == UI_Page::History && ui->view_areas.history_editor_open;
    // A field can stay active after its page was left or its editor closed. Its rectangles then
    // describe something no longer shown, so focus is dropped without looking at the point.
    if (!on_its_page) {
        leave_active_input(ui);
        return;
    }
    const Page_Viewport& page = field == Input_Field::Manual_Text ? ui->view_areas.reader_page
                                                                   : ui->view_areas.history_editor;
    Rect keep = slot_of(ui, field)->rect;
    // An empty viewport gives nothing to cut with, so the slot's whole rect then counts as inside.
    if (has_area(page.viewport)) {
        // Dragging the page's own scrollbar must not take the keyboard from the text being read.
        if (rect_contains(page.thumb, x, y)) return;
        // Text scrolled out of sight does not count as inside: with a field from y 0 to 900 and a
        // viewport from 100 to 500, a press at y 700 leaves the field.
        keep = intersect_rects(keep, page.viewport);
    }
    if (!rect_contains(keep, x, y)) leave_active_input(ui);
}

// ---- Text area and result document under the pointer --------------------------------------------

static Text_Input_State* hit(UI_State* ui, Input_Field field, int32_t x, int32_t y) {
    Text_Input_State* slot = slot_of(ui, field);
    return rect_contains(slot->rect, x, y) ? slot : nullptr;
}

// A row may have no slot, so the pointer is tested before its rect is read. The first row that
// contains the point wins.
static Text_Input_State* hit_meaning(std::span<const Sense_Row_Fields> rows, int32_t x, int32_t y) {
    for (const Sense_Row_Fields& row : rows) {
        if (row.meaning_slot && rect_contains(row.meaning_slot->rect, x, y)) return row.meaning_slot;
    }
    return nullptr;
}

// A field drawn inside a scrolled page is hit only where the page's viewport shows it.
static Text_Input_State* hit_in_viewport(UI_State* ui, Input_Field field, const Page_Viewport& page, int32_t x,
                                         int32_t y) {
    if (has_area(page.viewport) && !rect_contains(page.viewport, x, y)) return nullptr;
    return hit(ui, field, x, y);
}

// Tests the layers from the top down and stops at the first that claims the point, so that the
// wheel does not reach a field covered by a dialog or popup. Null means that no text area takes
// the point.
Text_Input_State* input_slot_at_point(UI_State* ui, int32_t x, int32_t y) {
    const View_Areas& areas = ui->view_areas;
    if (ui->voice_settings_dialog_open) {
        // While the dialog is open it claims every point: outside it the answer is null, even over
        // a text area of the page.
        if (!rect_contains(areas.voice_settings_dialog, x, y)) return nullptr;
        return hit(ui, Input_Field::Azure_Voice_Sample, x, y);
    }
    bool reader_like = ui->page == UI_Page::Reader || (ui->page == UI_Page::History && areas.history_editor_open);
    bool popup = reader_like && areas.reader_definition_open;
    if (popup && rect_contains(areas.reader_definition, x, y)) {
        for (Input_Field field : {Input_Field::Reader_Definition, Input_Field::Reader_Translation, Input_Field::Reader_Usage}) {
            if (Text_Input_State* slot = hit(ui, field, x, y)) return slot;
        }
        // Returns even when no row is hit, so a gap inside the popup does not fall through to the
        // source text below.
        return hit_meaning(areas.reader_sense_rows, x, y);
    }
    if (ui->translation_edit_open) {
        if (Text_Input_State* slot = hit(ui, Input_Field::Translation_Edit, x, y)) return slot;
    }
    if (reader_like) {
        if (popup) {
            if (Text_Input_State* slot = hit(ui, Input_Field::Reader_Definition, x, y)) return slot;
        }
        if (ui->page == UI_Page::Reader) return hit_in_viewport(ui, Input_Field::Manual_Text, areas.reader_page, x, y);
        return hit_in_viewport(ui, Input_Field::History_Source, areas.history_editor, x, y);
    }
    if (ui->page == UI_Page::Vocabulary && areas.vocabulary_editor_open && rect_contains(areas.vocabulary_editor, x, y)) {
        if (Text_Input_State* slot = hit(ui, Input_Field::Vocabulary_Translation, x, y)) return slot;
        // Without the full editor only the translation can be hit; the rects of the other fields
        // are not consulted.
        if (!areas.vocabulary_full_editor) return nullptr;
        for (Input_Field field : {Input_Field::Vocabulary_Definition, Input_Field::Vocabulary_Reading,
                                  Input_Field::Vocabulary_Usage, Input_Field::Vocabulary_Source_Context,
                                  Input_Field::Vocabulary_Translated_Context, Input_Field::Vocabulary_Aliases}) {
            if (Text_Input_State* slot = hit(ui, field, x, y)) return slot;
        }
        return hit_meaning(areas.vocabulary_sense_rows, x, y);
    }
    return nullptr;
}

// Returns the wheel movement still to be used, which a caller can pass to whatever encloses the
// area. A null slot uses none of it.
float scroll_text_area_wheel(Text_Input_State* slot, float wheel_y) {
    if (!slot || wheel_y == 0) return wheel_y;
    // Otherwise the next `text_area` call for a focused slot would scroll straight back to the
    // caret and undo the wheel.
    slot->ensure_caret_visible = false;
    // The caller found the area under the pointer: the same arithmetic as a result document, always inside.
    Wheel_Step step = result_document_wheel_step(slot->scroll, slot->max_scroll, Rect{0, 0, 1, 1}, 0, 0, wheel_y);
    slot->scroll = step.offset;
    return step.remaining;
}

// `handled` tells whether a current document with an offset was there to take the wheel, and
// `remaining` how much was left over. On other pages, or without such a document, the wheel comes
// back whole and unhandled.
Result_Wheel scroll_result_document_wheel(UI_State* ui, int32_t x, int32_t y, float wheel_y) {
    Result_Wheel result{wheel_y, false};
    const Result_Document_View* view = nullptr;
    if (ui->page == UI_Page::Reader) view = &ui->view_areas.reader_result;
    else if (ui->page == UI_Page::History) view = &ui->view_areas.history_result;
    if (!view || !ui->app || !view->current || !view->offset) return result;
    result.handled = true;
    Wheel_Step step = result_document_wheel_step(*view->offset, view->largest, view->viewport, x, y, wheel_y);
    *view->offset = step.offset;
    result.remaining = step.remaining;
    return result;
}

// ---- Text-size controls ---------------------------------------------------------------------------

static constexpr int64_t source_text_limit = 8000;

// Picks the longest counter that fits in `room`. For 123 characters it tries "123 / 8000", then
// "123/8000", then "123".
std::string_view text_size_counter(UI_State* ui, int64_t code_points, int32_t room, bool* with_label) {
    auto count = static_cast<long long>(code_points);
    auto limit = static_cast<long long>(source_text_limit);
    std::string_view full = frame_format(ui, "%lld / %lld", count, limit);
    int32_t label = text_width_for_size(ui, "Text size", Font_Size::Small);
    // The 12 is the gap between counter and label. When the two do not fit together the label goes
    // first, and the full counter is tried again alone.
    bool both = text_width_for_size(ui, full, Font_Size::Small) + 12 + label <= room;
    if (with_label) *with_label = both;
    if (both) return full;
    std::string_view shorter[] = {full, frame_format(ui, "%lld/%lld", count, limit), frame_format(ui, "%lld", count)};
    for (std::string_view text : shorter) {
        if (text_width_for_size(ui, text, Font_Size::Small) <= room) return text;
    }
    // The bare count is returned even if it is too wide; the pane's clip then cuts it.
    return shorter[2];
}

// Draws the footer of a pane, whose bottom 40 pixels `text_area` keeps free of text. A negative
// `code_points` means the count is not known, and the label takes the counter's place. Presses are
// handled in `text_area_corner_button_hit`, not here.
void draw_text_size_controls(UI_State* ui, Rect pane, bool translation_pane, int64_t code_points) {
    if (!ui->renderer) return;
    // The pointer is moved away for the length of this function only. Every path from here must
    // reach the restore at the end, or later controls would see the false position.
    int32_t saved_x = ui->mouse_x, saved_y = ui->mouse_y;
    // The popup lies over the pane: nothing under it may light up or explain itself.
    if (ui->view_areas.reader_definition_open && rect_contains(ui->view_areas.reader_definition, ui->mouse_x, ui->mouse_y)) {
        ui->mouse_x = -10000;
        ui->mouse_y = -10000;
    }
    Saved_Clip saved = save_clip_rect(ui->renderer);
    set_clip_rect_intersected(ui->renderer, pane, saved);
    int32_t right = pane.x + pane.width, bottom = pane.y + pane.height;
    if (!translation_pane) {
        fill_rect(ui->renderer, Rect{pane.x + 8, bottom - 40, pane.width - 16, 1}, ui_colour(ui, 5));
        // 176 is 12 of left margin, 152 for the stepper with its right margin, and 12 between. A
        // pane 400 wide leaves 224, so the counter ends by x 236 and the stepper starts at 248.
        int32_t room = std::max(1, pane.width - 176);
        float text_y = static_cast<float>(bottom - 32);
        if (code_points >= 0) {
            bool with_label = false;
            std::string_view counter = text_size_counter(ui, code_points, room, &with_label);
            draw_text(ui, ui->renderer, counter, static_cast<float>(pane.x + 12), text_y, ui_colour(ui, 16),
                      Font_Size::Small, 0);
            Rect hot{pane.x + 12, bottom - 32, text_width_for_size(ui, counter, Font_Size::Small),
                     std::max(text_height_for_size(ui, counter, Font_Size::Small, 0), 1)};
            if (rect_contains(hot, ui->mouse_x, ui->mouse_y)) {
                set_tooltip(ui, "Source characters, including spaces and line breaks. Limit: 8,000 characters.", hot);
            }
            if (with_label) {
                int32_t label = text_width_for_size(ui, "Text size", Font_Size::Small);
                // The label ends 12 pixels before the stepper, at right - 164.
                draw_text(ui, ui->renderer, "Text size", static_cast<float>(right - label - 164), text_y,
                          ui_colour(ui, 16), Font_Size::Small, 0);
            }
        } else {
            draw_text(ui, ui->renderer, "Text size", static_cast<float>(pane.x + 12), text_y, ui_colour(ui, 16),
                      Font_Size::Small, 0);
        }
    }
    int32_t* setting = translation_pane ? ui->settings.translation_text_scale_percent
                                        : ui->settings.source_text_scale_percent;
    Percent_Stepper_Layout stepper{};
    // The parts fill the 140 exactly: 36 for minus, a gap of 4, 60 for the value, a gap of 4, 36
    // for plus. Presses are tested against `text_size_stepper_layout`, so the two layouts have to
    // agree.
    stepper.whole = Rect{right - 152, bottom - 36, 140, 28};
    stepper.minus = Rect{right - 152, bottom - 36, 36, 28};
    stepper.value = Rect{right - 112, bottom - 36, 60, 28};
    stepper.plus = Rect{right - 48, bottom - 36, 36, 28};
    percent_stepper(ui, stepper, normalize_zoom_percent(setting ? *setting : 0),
                    translation_pane ? "translation text size" : "source text size");
    restore_clip_rect(ui->renderer, saved);
    ui->mouse_x = saved_x;
    ui->mouse_y = saved_y;
}

// ---- The Reader's source editor ----------------------------------------------------------------

void source_text_editor(UI_State* ui, const Source_Pane_Layout& layout, bool enabled) {
    source_pane_header(ui, layout, "Source text");
    Text_Input_State* slot = slot_of(ui, Input_Field::Manual_Text);
    if (layout.collapsed) {
        slot->rect = Rect{};  // a press can no longer land in a text area that is not shown
        return;
    }
    std::string* value = ui->input_values[static_cast<size_t>(Input_Field::Manual_Text)];
    if (!value) return;
    // The buttons run before the text area, so a paste or clear already shows in the text drawn in
    // this frame.
    if (clipped_button(ui, layout.paste, "Paste", UI_Icon::Paste, layout.compact, false, enabled, "", 0)) {
        activate_input(ui, Input_Field::Manual_Text);
        // Caret and anchor both go to the end before the paste, so it appends and replaces no
        // selection.
        slot->caret = slot->anchor = static_cast<int64_t>(value->size());
        paste_active_input_text(ui);
    }
    // The text is read after a possible paste, so Clear is enabled in the same frame in which the
    // text stops being empty.
    if (clipped_button(ui, layout.clear, "Clear", UI_Icon::Clear, layout.clear_icon_only, false,
                       enabled && !value->empty(), "", 0)) {
        clear_source_text(ui, Input_Field::Manual_Text);
    }
    // While the text can be restored, the undo-clear button takes the placeholder's place.
    bool restorable = can_restore_cleared_source(ui, Input_Field::Manual_Text);
    Text_Area_Args args{};
    args.field = Input_Field::Manual_Text;
    args.value = value;
    args.slot = slot;
    if (!restorable) args.placeholder = "Type or paste text here, or use OCR above (up to 8,000 characters)\xe2\x80\xa6";
    // Three equal heights pin the area to the pane: `text_area` clamps a height remembered in the
    // slot to this one value.
    args.default_height = args.minimum_height = args.maximum_height = layout.text.height;
    args.interactive = enabled;
    args.zoom_footer = true;
    text_area(ui, layout.text, args);
    // Drawn after the text area, so that the area's background does not cover it.
    undo_clear_button(ui, layout.text, Input_Field::Manual_Text, enabled);
}
