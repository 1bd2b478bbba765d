// The footer of a text area: the character counter of a source text and the zoom stepper, and the wheel over
// a text area. A popup over the pane keeps everything here from lighting up (the hover gate).
#include "ui/toolkit/toolkit.h"

#include <algorithm>

// Scrolls a text area by the wheel and draws the controls along the bottom of its pane. The wheel
// movement that the area cannot use is returned, so a caller can pass it on; without a slot that
// is all of it. The footer is measured from the lower right corner of the pane: the stepper has a
// fixed place there, and the counter and its label share what is left. The counter is therefore
// chosen by measured width, and the label is dropped before the counter is shortened.
float scroll_text_area_wheel(Text_Input_State* slot, float wheel_y) {
    if (!slot || wheel_y == 0) return wheel_y;
    slot->ensure_caret_visible = false;
    // The caller found the area under the pointer: the same arithmetic as a result document, always inside.
    Wheel_Step step = result_document_wheel_step(slot->scroll, slot->max_scroll, Rect{0, 0, 1, 1}, 0, 0, wheel_y);
    slot->scroll = step.offset;
    return step.remaining;
}

// The tooltip in draw_text_size_controls spells this number out as text, so the two must be
// changed together.
static constexpr int64_t source_text_limit = 8000;

// Returns the longest form that fits into room, and reports through with_label, which may be null,
// whether the label fits beside it. The count is not capped at the limit.
std::string_view text_size_counter(UI_State* ui, int64_t code_points, int32_t room, bool* with_label) {
    auto count = static_cast<long long>(code_points);
    auto limit = static_cast<long long>(source_text_limit);
    std::string_view full = frame_format(ui, "%lld / %lld", count, limit);
    int32_t label = text_width_for_size(ui, "Text size", Font_Size::Small);
    bool both = text_width_for_size(ui, full, Font_Size::Small) + 12 + label <= room;
    if (with_label) *with_label = both;
    if (both) return full;
    std::string_view shorter[] = {full, frame_format(ui, "%lld/%lld", count, limit), frame_format(ui, "%lld", count)};
    for (std::string_view text : shorter) {
        if (text_width_for_size(ui, text, Font_Size::Small) <= room) return text;
    }
    // The bare count is returned even if it is too wide; the caller's clip then cuts it off.
    return shorter[2];
}

Percent_Stepper_Layout text_size_stepper_layout(Rect pane) {
    int32_t right = pane.x + pane.width, bottom = pane.y + pane.height;
    Percent_Stepper_Layout stepper{};
    // The parts fill the 140 exactly: 36 + 4 + 60 + 4 + 36, ending 12 before the pane's right
    // edge.
    stepper.whole = Rect{right - 152, bottom - 36, 140, 28};
    stepper.minus = Rect{right - 152, bottom - 36, 36, 28};
    stepper.value = Rect{right - 112, bottom - 36, 60, 28};
    stepper.plus = Rect{right - 48, bottom - 36, 36, 28};
    return stepper;
}

void draw_text_size_controls(UI_State* ui, Rect pane, bool translation_pane, int64_t code_points) {
    if (!ui->renderer) return;
    Saved_Clip saved = save_clip_rect(ui->renderer);
    set_clip_rect_intersected(ui->renderer, pane, saved);
    int32_t right = pane.x + pane.width, bottom = pane.y + pane.height;
    if (!translation_pane) {
        fill_rect(ui->renderer, Rect{pane.x + 8, bottom - 40, pane.width - 16, 1}, ui_colour(ui, 5));
        // 176 is 12 of left margin, 152 for the stepper with its margin, and a gap of 12. A pane
        // 400 wide leaves 224.
        int32_t room = std::max(1, pane.width - 176);
        float text_y = static_cast<float>(bottom - 32);
        // A negative count means there is none to show; the label then takes the counter's place
        // on the left.
        if (code_points >= 0) {
            bool with_label = false;
            std::string_view counter = text_size_counter(ui, code_points, room, &with_label);
            draw_text(ui, ui->renderer, counter, static_cast<float>(pane.x + 12), text_y, ui_colour(ui, 16),
                      Font_Size::Small, 0);
            Rect hot{pane.x + 12, bottom - 32, text_width_for_size(ui, counter, Font_Size::Small),
                     std::max(text_height_for_size(ui, counter, Font_Size::Small, 0), 1)};
            if (pointer_reaches(ui, hot)) {
                set_tooltip(ui, "Source characters, including spaces and line breaks. Limit: 8,000 characters.", hot);
            }
            if (with_label) {
                int32_t label = text_width_for_size(ui, "Text size", Font_Size::Small);
                // Ends 164 before the right edge, which is 12 to the left of the stepper.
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
    percent_stepper(ui, text_size_stepper_layout(pane), normalize_zoom_percent(setting ? *setting : 0),
                    translation_pane ? "translation text size" : "source text size");
    restore_clip_rect(ui->renderer, saved);
}

