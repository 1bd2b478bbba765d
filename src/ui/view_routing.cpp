// Routing presses and the wheel to what the views drew: leaving the source field on a press outside it, and
// finding the text area or result document under the pointer for the wheel. What the views drew is read from
// their record (`ui->views`), which they fill as they draw.
#include <algorithm>

#include "ui/views.h"

// A rectangle without area stands for something that is not there; for a page viewport it means no
// clipping applies.
static bool has_area(Rect rect) { return rect.width > 0 && rect.height > 0; }

// The field's enum value is its index in the inputs, so the result is never null.
static Text_Input_State* slot_of(UI_State* ui, Input_Field field) {
    return &ui->inputs[static_cast<size_t>(field)];
}

// ---- Leaving the source field ------------------------------------------------------------------

void leave_active_input_outside(UI_State* ui, int32_t x, int32_t y) {
    // Concerns only the two source fields; any other active field is left as it is. The rectangles
    // come from the last drawing, so the press is judged against what the user saw.
    Input_Field field = ui->active_field;
    if (field != Input_Field::Manual_Text && field != Input_Field::History_Source) return;
    bool on_its_page = field == Input_Field::Manual_Text
                           ? ui->page == UI_Page::Reader
                           : ui->page == UI_Page::History && ui->views->areas.history_editor_open;
    // A field whose page or editor is no longer showing is left wherever the press falls, since
    // its rectangle is out of date.
    if (!on_its_page) {
        leave_active_input(ui);
        return;
    }
    const Page_Viewport& page = field == Input_Field::Manual_Text ? ui->views->areas.reader_page
                                                                   : ui->views->areas.history_editor;
    Rect keep = slot_of(ui, field)->rect;
    if (has_area(page.viewport)) {
        // Dragging the page's own scrollbar must not take the keyboard from the text being read.
        if (rect_contains(page.thumb, x, y)) return;
        // Only the visible part of a scrolled field keeps the keyboard. A field from y 100 to 500
        // in a viewport from 200 to 400 is left by a press at 450.
        keep = intersect_rects(keep, page.viewport);
    }
    if (!rect_contains(keep, x, y)) leave_active_input(ui);
}

// ---- Text area and result document under the pointer --------------------------------------------

static Text_Input_State* hit(UI_State* ui, Input_Field field, int32_t x, int32_t y) {
    Text_Input_State* slot = slot_of(ui, field);
    return rect_contains(slot->rect, x, y) ? slot : nullptr;
}

// Rows without a meaning field are passed over, and the first match is returned.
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

// Tests from the topmost layer down: modal dialog, definition popup, inline translation edit, then
// the page itself. A layer that covers the pointer without a text area there returns null, so the
// wheel does not reach a field hidden beneath it.
Text_Input_State* input_slot_at_point(UI_State* ui, int32_t x, int32_t y) {
    const View_Areas& areas = ui->views->areas;
    // While a dialog is open, nothing outside it can be hit, and its voice sample is the only
    // candidate.
    if (ui->modal.dialog_open) {
        if (!rect_contains(areas.voice_settings_dialog, x, y)) return nullptr;
        return hit(ui, Input_Field::Azure_Voice_Sample, x, y);
    }
    bool reader_like = ui->page == UI_Page::Reader || (ui->page == UI_Page::History && areas.history_editor_open);
    bool popup = reader_like && areas.reader_definition_open;
    // Inside the popup the search ends here, with one of its fields, a sense's meaning or null.
    if (popup && rect_contains(areas.reader_definition, x, y)) {
        for (Input_Field field : {Input_Field::Reader_Definition, Input_Field::Reader_Translation, Input_Field::Reader_Usage}) {
            if (Text_Input_State* slot = hit(ui, field, x, y)) return slot;
        }
        return hit_meaning(ui->input_rows[static_cast<size_t>(Input_Rows::Reader_Senses)].rows, x, y);
    }
    if (ui->modal.inline_edit_open) {
        if (Text_Input_State* slot = hit(ui, Input_Field::Translation_Edit, x, y)) return slot;
    }
    if (reader_like) {
        // The pointer is outside the popup's rectangle by now, so this catches only a definition
        // field that reaches beyond it.
        if (popup) {
            if (Text_Input_State* slot = hit(ui, Input_Field::Reader_Definition, x, y)) return slot;
        }
        if (ui->page == UI_Page::Reader) return hit_in_viewport(ui, Input_Field::Manual_Text, areas.reader_page, x, y);
        // reader_like leaves only History with its editor open at this point.
        return hit_in_viewport(ui, Input_Field::History_Source, areas.history_editor, x, y);
    }
    if (ui->page == UI_Page::Vocabulary && areas.vocabulary_editor_open && rect_contains(areas.vocabulary_editor, x, y)) {
        if (Text_Input_State* slot = hit(ui, Input_Field::Vocabulary_Translation, x, y)) return slot;
        // The short form of the editor has just the translation field, so the other slots are not
        // tested.
        if (!areas.vocabulary_full_editor) return nullptr;
        for (Input_Field field : {Input_Field::Vocabulary_Definition, Input_Field::Vocabulary_Reading,
                                  Input_Field::Vocabulary_Usage, Input_Field::Vocabulary_Source_Context,
                                  Input_Field::Vocabulary_Translated_Context, Input_Field::Vocabulary_Aliases}) {
            if (Text_Input_State* slot = hit(ui, field, x, y)) return slot;
        }
        return hit_meaning(ui->input_rows[static_cast<size_t>(Input_Rows::Vocabulary_Senses)].rows, x, y);
    }
    return nullptr;
}

// Returns a view only when there is an app, a current result and an offset to scroll, so callers
// may write through offset without testing it.
static const Result_Document_View* result_view_of_page(UI_State* ui) {
    const Result_Document_View* view = nullptr;
    if (ui->page == UI_Page::Reader) view = &ui->views->areas.reader_result;
    else if (ui->page == UI_Page::History && ui->views->areas.history_editor_open) view = &ui->views->areas.history_result;
    if (!view || !ui->app || !view->current || !view->offset) return nullptr;
    return view;
}

bool result_document_under(UI_State* ui, int32_t x, int32_t y) {
    const Result_Document_View* view = result_view_of_page(ui);
    return view && rect_contains(view->viewport, x, y);
}

// Moves the document by as much of the wheel as the step takes and hands back the rest. With no
// result document the whole wheel movement comes back unhandled.
Result_Wheel scroll_result_document_wheel(UI_State* ui, int32_t x, int32_t y, float wheel_y) {
    Result_Wheel result{wheel_y, false};
    const Result_Document_View* view = result_view_of_page(ui);
    if (!view) return result;
    // Set as soon as the page has a result document, even if the pointer is elsewhere or nothing
    // moves; remaining tells the caller what is left to use.
    result.handled = true;
    Wheel_Step step = result_document_wheel_step(*view->offset, view->largest, view->viewport, x, y, wheel_y);
    *view->offset = step.offset;
    result.remaining = step.remaining;
    return result;
}

// The editor is tested before the list, so at most one of them scrolls. A positive wheel_y lowers
// the offset: 1 takes off one wheel_notch_pixels, and -0.5 adds half of that.
void scroll_vocabulary_wheel(UI_State* ui, int32_t x, int32_t y, float wheel_y) {
    UI_View_State* views = ui->views;
    if (rect_contains(views->vocabulary_editor_area.rect, x, y)) {
        views->vocabulary_editor_area.offset -= wheel_notch_pixels * wheel_y;
    } else if (rect_contains(views->vocabulary_list_area.rect, x, y)) {
        views->vocabulary_list_area.offset -= wheel_notch_pixels * wheel_y;
    }
}

// ---- Result blocks ----------------------------------------------------------------------------------

// Only a whole-text translation standing alone in its pane can be long enough to need tiles.
static bool long_result_block(UI_State* ui, const Document* document) {
    const View_Areas& areas = ui->views->areas;
    // Without a document the reader's current one is used, on the History page too.
    const Document* shown = document ? document : areas.reader_document;
    const Result_Document_View& pane = ui->page == UI_Page::History ? areas.history_result : areas.reader_result;
    // Both conditions count: a whole-text document shown in a pane with more than one row is still
    // not treated as long.
    return shown && shown->segmentation == Text_Segmentation::Whole_Text && pane.rows == 1;
}

// This and draw_result_block take the tiling decision from the same function, so a block is
// handled alike whether its texture is fetched or it is drawn directly. Both should be given the
// same document for that.
Document_Result result_block_texture(UI_State* ui, const Laid_Out_Block& block, int32_t wrap_width, uint32_t colour,
                                     bool grow, float x, float y, const Document* document) {
    return document_texture_for(ui, block, wrap_width, colour, grow, x, y, long_result_block(ui, document));
}

void draw_result_block(UI_State* ui, const Laid_Out_Block& block, float x, float y, int32_t wrap_width,
                       uint32_t colour, bool grow, const Document* document, uint8_t alpha) {
    draw_document_text(ui, block, x, y, wrap_width, colour, grow, long_result_block(ui, document), alpha);
}
