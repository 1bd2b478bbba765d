// Composite widgets: the tab box of the Settings service pages, toolbar rows that collapse buttons to
// icon-only squares when space runs out, the percent stepper and the collapsible source-pane header.
#include "ui/toolkit/toolkit.h"

// Lays out and draws controls from plain rectangles, with layout kept apart from drawing.
// `tab_box_layout` measures labels and passes the widths to `tab_box_layout_widths`;
// `draw_tab_box` takes such tabs within a geometry, handles the press and returns the selection,
// which the caller has to keep. `toolbar_row_layout` only computes, while `percent_stepper` and
// `source_pane_header` draw and set tooltips but change no setting. Hover and tooltips go through
// `pointer_reaches`, not a bare rectangle test.
std::vector<Rect> tab_box_layout_widths(int32_t x, int32_t y, int32_t width, int32_t tab_height,
                                        std::span<const int32_t> label_widths) {
    std::vector<Rect> tabs;
    if (label_widths.empty()) return tabs;
    std::vector<int64_t> natural;
    int64_t sum = 0;
    for (int32_t label : label_widths) {
        // 16 pixels of padding on each side of the label, and never narrower than 80.
        natural.push_back(std::max<int64_t>(label + 32, 80));
        sum += natural.back();
    }
    // Tabs shrink in proportion only when they overflow; otherwise spare width stays empty on the
    // right. Labels of 50, 100 and 200 ask for 82, 132 and 232, together 446. In a width of 400
    // the first two become 73 and 118.
    if (sum > width) {
        int64_t used = 0;
        for (size_t i = 0; i + 1 < natural.size(); i++) {
            natural[i] = natural[i] * width / sum;
            used += natural[i];
        }
        // The last tab takes what rounding down left over, so the tabs end exactly at the given
        // width: 400 - 191 = 209 in the example.
        natural.back() = width - used;
    }
    int32_t at = x;
    for (int64_t w : natural) {
        tabs.push_back(Rect{at, y, static_cast<int32_t>(w), tab_height});
        at += static_cast<int32_t>(w);
    }
    return tabs;
}

std::vector<Rect> tab_box_layout(UI_State* ui, int32_t x, int32_t y, int32_t width, int32_t tab_height,
                                 std::span<const std::string_view> labels) {
    std::vector<int32_t> widths;
    for (std::string_view label : labels) widths.push_back(text_width_for_size(ui, label, Font_Size::Small));
    return tab_box_layout_widths(x, y, width, tab_height, widths);
}

// Returns the index of the tab selected after this frame's press, or `selected` unchanged. The
// press is handled before drawing, so a newly chosen tab is drawn as selected at once.
int64_t draw_tab_box(UI_State* ui, const Tab_Box_Geometry& geometry, std::span<const Tab_Spec> tabs,
                     int64_t selected) {
    bool mouse_usable = ui->dropdown.kind == Dropdown_Kind::None;
    // Tabs and rectangles come from separate lists; the shorter one limits both loops.
    size_t count = std::min(tabs.size(), geometry.tabs.size());
    if (ui->left_pressed && mouse_usable) {
        for (size_t i = 0; i < count; i++) {
            if (!pointer_reaches(ui, geometry.tabs[i])) continue;
            // A press on a disabled tab is used up too, so nothing behind it reacts, but the
            // selection stays.
            ui->left_pressed = false;
            if (tabs[i].enabled) selected = static_cast<int64_t>(i);
            break;
        }
    }
    Rect box = geometry.box;
    fill_outlined_rect(ui->renderer, box,
                       Rect{box.x + 1, box.y + 1, std::max(box.width - 2, 1), std::max(box.height - 2, 1)},
                       ui_colour(ui, 5), ui_colour(ui, 2));
    for (size_t i = 0; i < count; i++) {
        Rect tab = geometry.tabs[i];
        if (tab.width <= 0) continue;
        bool enabled = tabs[i].enabled;
        // A disabled tab is not drawn as selected even when its index is the selected one.
        bool is_selected = static_cast<int64_t>(i) == selected && enabled;
        bool hovered = enabled && mouse_usable && pointer_reaches(ui, tab);
        // Tabs that are not selected start 4 pixels lower, which makes the selected one stand out
        // above them.
        Rect drawn = is_selected ? tab : Rect{tab.x, tab.y + 4, tab.width, tab.height - 4};
        int border = 5, inside = 4, text = 16;
        if (!enabled) border = 9, inside = 8, text = 10;
        else if (is_selected) inside = 2, text = 15;
        else if (hovered) inside = 3, text = 15;
        fill_outlined_rect(ui->renderer, drawn,
                           Rect{drawn.x + 1, drawn.y + 1, std::max(drawn.width - 2, 0), std::max(drawn.height - 2, 0)},
                           ui_colour(ui, border), ui_colour(ui, inside));
        if (is_selected) {
            fill_rect(ui->renderer, Rect{tab.x + 1, tab.y, tab.width - 2, 3}, ui_colour(ui, 20));
            // Paints over the box's top border in the box's own fill colour, so the selected tab
            // opens into the page below. The box must already be drawn for this.
            fill_rect(ui->renderer, Rect{tab.x + 1, box.y, tab.width - 2, 1}, ui_colour(ui, 2));
        }
        // 12 pixels stay free on each side, and the limit never drops below 1 for very narrow
        // tabs.
        int32_t max_width = tab.width < 26 ? 1 : tab.width - 24;
        std::string_view label = ellipsized_text(ui, tabs[i].label, Font_Size::Small, max_width);
        Text_Size size = measure_font_text(ui, ui->fonts.small, label, 0);
        draw_text(ui, ui->renderer, label, static_cast<float>(drawn.x + (drawn.width - size.width) / 2),
                  static_cast<float>(drawn.y + (drawn.height - size.height) / 2), ui_colour(ui, text),
                  Font_Size::Small, 0);
    }
    return selected;
}

// Keeps buttons at full width while they fit, then turns them into squares as high as the bar,
// first in `collapse_order`, then from the right. If even the squares are too wide, the row wraps.
// `collapsed` and `rects` follow the order of `natural_widths`.
Toolbar_Row_Result toolbar_row_layout(Rect bar, std::span<const int32_t> natural_widths,
                                      std::span<const int64_t> collapse_order, bool right_aligned) {
    Toolbar_Row_Result result{};
    size_t count = natural_widths.size();
    if (count == 0) return result;
    int32_t h = bar.height;
    std::vector<int32_t> widths(count);
    result.collapsed.assign(count, false);
    // Counts the 8-pixel gaps between buttons, one fewer than there are buttons; the early return
    // above keeps `count - 1` from wrapping round.
    int64_t total = 8 * static_cast<int64_t>(count - 1);
    for (size_t i = 0; i < count; i++) {
        widths[i] = std::max(natural_widths[i], h);
        total += widths[i];
    }
    auto collapse = [&](size_t i) {
        total -= widths[i] - h;
        widths[i] = h;
        result.collapsed[i] = true;
    };
    for (int64_t index : collapse_order) {
        // Tested before each collapse, so no more buttons lose their label than needed. In a bar
        // of 200 by 32, widths 90, 80 and 70 need 256. Collapsing the last gives 218, collapsing
        // the middle one as well gives 170, and the first keeps its 90.
        if (total <= bar.width) break;
        // Entries outside the row or already collapsed are passed over, so the list may name
        // buttons that this row lacks.
        if (index < 0 || static_cast<size_t>(index) >= count || result.collapsed[static_cast<size_t>(index)]) continue;
        collapse(static_cast<size_t>(index));
    }
    for (size_t i = count; i-- > 0 && total > bar.width;) {
        if (!result.collapsed[i]) collapse(i);
    }
    bool fits = total <= bar.width;
    // A row that wraps starts at the left even when right alignment is asked for, since `total`
    // then no longer describes one line.
    int32_t x = (right_aligned && fits) ? bar.x + bar.width - static_cast<int32_t>(total) : bar.x;
    int32_t y = bar.y;
    for (size_t i = 0; i < count; i++) {
        // The first button never wraps, so a bar narrower than one square does not begin with an
        // empty line.
        if (i > 0 && x + widths[i] > bar.x + bar.width) {
            x = bar.x;
            y += h + 8;
        }
        result.rects.push_back(Rect{x, y, widths[i], h});
        x += widths[i] + 8;
    }
    // Covers every line used: two lines of 32 with the gap of 8 give 72.
    result.height = y + h - bar.y;
    return result;
}

// `value` should be a normalized percentage: the buttons grey out at 60 and 150, and the step
// named in the tooltips is 10. The same step is applied in `text_area_corner_button_hit`, so the
// two must change together.
void percent_stepper(UI_State* ui, const Percent_Stepper_Layout& layout, int32_t value, std::string_view name) {
    Button_Spec spec{};
    spec.style = 0;
    spec.centered = true;
    spec.font = Font_Size::Normal;
    spec.label = "\xe2\x88\x92";  // U+2212 minus sign
    spec.enabled = value > 60;
    button(ui, layout.minus, spec);
    spec.label = "+";
    spec.enabled = value < 150;
    button(ui, layout.plus, spec);
    std::string_view text = frame_format(ui, "%d%%", value);
    Text_Size size = measure_font_text(ui, ui->fonts.small, text, 0);
    draw_text(ui, ui->renderer, text, static_cast<float>(layout.value.x + (layout.value.width - size.width) / 2),
              static_cast<float>(layout.value.y + (layout.value.height - size.height) / 2), ui_colour(ui, 15),
              Font_Size::Small, 0);
    // The `%.*s` format takes its length as an int, and a string_view need not end in a null byte.
    auto n = static_cast<int>(name.size());
    if (pointer_reaches(ui, layout.minus)) {
        set_tooltip(ui, value <= 60 ? frame_format(ui, "Minimum %.*s: %d%%", n, name.data(), 60)
                                    : frame_format(ui, "Decrease %.*s by %d%%", n, name.data(), 10),
                    layout.minus);
    } else if (pointer_reaches(ui, layout.plus)) {
        set_tooltip(ui, value >= 150 ? frame_format(ui, "Maximum %.*s: %d%%", n, name.data(), 150)
                                     : frame_format(ui, "Increase %.*s by %d%%", n, name.data(), 10),
                    layout.plus);
    } else if (pointer_reaches(ui, layout.value)) {
        set_tooltip(ui, frame_format(ui, "Double-click the percentage to reset %.*s to 100%%.", n, name.data()),
                    layout.value);
    }
}

void source_pane_header(UI_State* ui, const Source_Pane_Layout& layout, std::string_view title) {
    Rect rect = layout.rect;
    fill_outlined_rect(ui->renderer, rect,
                       Rect{rect.x + 1, rect.y + 1, std::max(rect.width - 2, 1), std::max(rect.height - 2, 1)},
                       ui_colour(ui, 5), ui_colour(ui, 2));
    if (layout.divider.width > 0 && layout.divider.height > 0) fill_rect(ui->renderer, layout.divider, ui_colour(ui, 5));
    if (pointer_reaches(ui, layout.toggle)) {
        set_tooltip(ui, layout.collapsed ? "Expand source text" : "Collapse source text", layout.toggle);
    }
    Button_Spec spec{};
    spec.style = 4;
    spec.enabled = true;
    spec.icon_only = true;
    // The icon follows the direction in which the pane folds: sideways when the panes stand side
    // by side, up or down when they are stacked.
    if (layout.side_by_side) spec.icon = layout.collapsed ? UI_Icon::Sidebar_Expand : UI_Icon::Sidebar_Collapse;
    else spec.icon = layout.collapsed ? UI_Icon::Chevrons_Down : UI_Icon::Chevrons_Up;
    button(ui, layout.toggle, spec);
    if (layout.collapsed && layout.side_by_side) {
        draw_ui_icon(ui, UI_Icon::Source, Rect{rect.x + 13, rect.y + 52, 22, 22}, ui_colour(ui, 19));
        Rect hot{rect.x, rect.y + 48, rect.width, 36};
        if (pointer_reaches(ui, hot)) set_tooltip(ui, "Source text", hot);
        // Folded sideways, the pane is only a narrow strip: toggle and icon fit, the title does
        // not.
        return;
    }
    draw_ui_icon(ui, UI_Icon::Source, Rect{rect.x + 18, rect.y + 16, 22, 22}, ui_colour(ui, 19));
    // The hover area is larger than the 22-pixel icon, so the tooltip is easier to reach.
    Rect hot{rect.x + 12, rect.y + 10, 32, 36};
    if (pointer_reaches(ui, hot)) set_tooltip(ui, "Source text", hot);
    std::string_view shown = ellipsized_text(ui, title, Font_Size::Normal, layout.title_width);
    draw_text(ui, ui->renderer, shown, static_cast<float>(layout.title_x), static_cast<float>(layout.title_y),
              ui_colour(ui, 15), Font_Size::Normal, 0);
}
