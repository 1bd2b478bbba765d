// The capture toolbar: layout by the toolkit's toolbar row, and the four buttons.
#include "ui/reader/capture_toolbar.h"

#include <algorithm>

#include "app/app.h"
#include "ui/reader/reader_state.h"
#include "ui/reader/translation_options.h"
#include "ui/views.h"

namespace {

// Reason text for both scan buttons while no region is set; capture_toolbar_layout and the widths
// do not depend on it.
constexpr std::string_view no_region_tooltip = "Select a text scan region first to use OCR.";

// A missing app counts as no region, and both sides must be positive, so a region of zero width or
// height also keeps Clear and the two scans disabled.
bool region_set(const App* app) { return app && app->capture_region.width > 0 && app->capture_region.height > 0; }

}  // namespace

std::array<int32_t, 4> capture_toolbar_widths(UI_State* ui) {
    if (!ui->fonts.normal) return {152, 88, 160, 168};
    // A button whose label changes while recognizing is measured with both labels and takes the
    // wider, so its width stays the same when a scan starts or ends.
    auto width = [&](std::string_view a, std::string_view b) {
        int32_t w = text_width_for_size(ui, a, Font_Size::Normal);
        if (!b.empty()) w = std::max(w, text_width_for_size(ui, b, Font_Size::Normal));
        return std::max(w + 48, 40);
    };
    return {width("Select region", ""), width("Clear", ""), width("OCR to text", "Recognizing…"),
            width("OCR + Translate", "Working…")};
}

Capture_Toolbar_Layout capture_toolbar_layout(UI_State* ui, int32_t x, int32_t y, int32_t width) {
    Capture_Toolbar_Layout layout;
    std::array<int32_t, 4> widths = capture_toolbar_widths(ui);
    // Compact first: Clear, OCR + Translate, OCR to text, Select region.
    const int64_t order[] = {1, 3, 2, 0};
    // The row starts 54 below the panel's top, which clears the 44 high title strip by 10, and
    // keeps 16 free on both sides.
    Toolbar_Row_Result row = toolbar_row_layout(Rect{x + 16, y + 54, width - 32, 40}, widths, order, false);
    for (size_t i = 0; i < 4 && i < row.rects.size(); ++i) {
        layout.buttons[i] = row.rects[i];
        layout.compact[i] = i < row.collapsed.size() && row.collapsed[i];
    }
    // A row without a height still counts as 40, so the panel below is never less than 106 tall.
    layout.row_height = row.height > 0 ? row.height : 40;
    // 66 is the 54 above the row plus 12 below it: a row of 40 gives a panel of 106.
    layout.panel = Rect{x, y, width, layout.row_height + 66};
    return layout;
}

// Draws the panel and runs its buttons in the same pass: each press calls its Reader slot directly
// with reader.shell. Without an app or views nothing is drawn, because region, status and slots
// come from them.
void draw_capture_toolbar(UI_State* ui, const Capture_Toolbar_Layout& layout, bool busy) {
    App* app = ui->app;
    if (!app || !ui->views) return;
    Reader_View_State& reader = ui->views->reader;
    fill_rect(ui->renderer, layout.panel, ui_colour(ui, 1));
    draw_focus_outline(ui, layout.panel);
    draw_icon_title(ui, Rect{layout.panel.x, layout.panel.y, layout.panel.width, 44}, UI_Icon::Camera,
                    "Capture text (OCR)", "");
    bool region = region_set(app);
    bool recognizing = app->status == App_Status::Recognizing;

    Button_Spec select;
    select.label = "Select region";
    select.icon = UI_Icon::Select_Region;
    select.enabled = !busy && reader.select_capture_region;
    select.icon_only = layout.compact[0];
    // The enabled flag is tested again beside the press, so an empty slot is never called; Clear
    // and OCR to text do the same.
    if (button(ui, layout.buttons[0], select) && select.enabled) reader.select_capture_region(reader.shell);
    if (select.icon_only && pointer_reaches(ui, layout.buttons[0])) set_tooltip(ui, "Select region", layout.buttons[0]);

    Button_Spec clear;
    clear.label = "Clear";
    clear.icon = UI_Icon::Clear;
    clear.enabled = !busy && region && reader.clear_capture_region;
    clear.icon_only = layout.compact[1];
    if (button(ui, layout.buttons[1], clear) && clear.enabled) reader.clear_capture_region(reader.shell);
    if (clear.icon_only && pointer_reaches(ui, layout.buttons[1])) set_tooltip(ui, "Clear", layout.buttons[1]);

    // One condition serves both scan buttons: not busy, a region set and a slot to call.
    bool can_scan = !busy && region && reader.start_scan;
    std::string_view ocr_label = recognizing ? "Recognizing…" : "OCR to text";
    Button_Spec ocr;
    ocr.label = ocr_label;
    ocr.icon = UI_Icon::OCR;
    ocr.enabled = can_scan;
    ocr.icon_only = layout.compact[2];
    // The second argument is what separates the two scans: false for text only, true for the
    // button that also translates.
    if (button(ui, layout.buttons[2], ocr) && can_scan) reader.start_scan(reader.shell, false);
    std::string_view ocr_reason = region ? std::string_view() : no_region_tooltip;
    // A button with its label showing needs a tooltip only to give the reason it is disabled; an
    // icon-only one also needs its label there.
    if (pointer_reaches(ui, layout.buttons[2]) && (ocr.icon_only || !ocr_reason.empty()))
        set_tooltip(ui, ocr.icon_only ? tooltip_text(ocr_label, ocr_reason) : std::string(ocr_reason), layout.buttons[2]);

    std::string_view both_label = recognizing ? "Working…" : "OCR + Translate";
    // The scan starts on the return value alone, with can_scan passed in, so the result must be
    // true only for a press on an enabled button.
    if (draw_translation_disabled_hint(ui, layout.buttons[3], both_label, 0, can_scan, UI_Icon::OCR_Translate,
                                       layout.compact[3], ocr_reason))
        reader.start_scan(reader.shell, true);
}
