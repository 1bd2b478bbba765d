// Clickable widgets: buttons in six styles, the clipped button of lists and toolbars, text links, option
// marks, check boxes and the tooltip texts. Widgets act on the press of the left button; whatever must
// survive between frames belongs to the caller.
#include "ui/toolkit/toolkit.h"

#include <cmath>

// Draws the toolkit's clickable widgets and reports, from the same call, whether the widget was
// pressed. A widget tests the pointer against its rectangle, chooses theme indexes from its
// enabled, hovered and held state, paints itself, and returns true when the frame's left press
// falls on it. Tooltips travel through the UI record: a widget under the pointer stores text and
// anchor there, a later store replaces an earlier one, and ui_begin_frame clears them. The layout
// helpers measure labels first and return widths or rectangles that the caller then draws into.
void set_tooltip(UI_State* ui, std::string_view text, Rect anchor) {
    ui->tooltip.text.assign(text);
    ui->tooltip.anchor = anchor;
}

std::string tooltip_text(std::string_view first, std::string_view second) {
    // A second text that is empty or repeats the first adds no line, so "Copy" with "Copy" stays a
    // single "Copy".
    if (second.empty() || second == first) return std::string(first);
    std::string text(first);
    text += '\n';
    text += second;
    return text;
}

// ---- button -------------------------------------------------------------------------------------

namespace {
// The fields are theme indexes for ui_colour, not colours; a negative border makes button paint a
// plain rectangle instead of a bordered box.
struct Button_Colours {
    int border = -1;  // -1: no border
    int fill = 0;
    int label = 15;
    int icon = 15;
};
}  // namespace

static Button_Colours button_colours(const Button_Spec& spec, bool hovered, bool pressed) {
    Button_Colours c{};
    // Disabled is decided before the style, so disabled buttons look the same in all styles and
    // even the borderless ones get a border.
    if (!spec.enabled) return Button_Colours{9, 8, 10, 10};
    int style = spec.style >= 0 && spec.style <= 5 ? spec.style : 0;
    // Pressed wins over selected, and selected wins over hovered; hovering only shifts the shade
    // within the selected or unselected pair.
    auto style0_fill = [&] {
        if (pressed) return 22;
        if (spec.selected) return hovered ? 21 : 20;
        return hovered ? 3 : 2;
    };
    auto style0_icon = [&] {
        if (spec.selected) return 15;
        return (spec.icon_only || hovered) ? 17 : 19;
    };
    auto style3_icon = [&] { return pressed ? 22 : (hovered ? 19 : 17); };
    switch (style) {
    case 2:
        c = Button_Colours{hovered ? 12 : 6, pressed ? 14 : (hovered ? 13 : 4), 11, 12};
        break;
    case 3: c = Button_Colours{-1, 1, 15, style3_icon()}; break;
    case 4: c = Button_Colours{-1, 2, 15, style3_icon()}; break;
    // Styles 1, 5 and 0 share the fill and icon rules and differ in the border: none, a fixed
    // index 7, or index 6 that changes to 19 when selected or hovered.
    case 1: c = Button_Colours{-1, style0_fill(), 15, style0_icon()}; break;
    case 5: c = Button_Colours{7, style0_fill(), 15, style0_icon()}; break;
    default: c = Button_Colours{(spec.selected || hovered) ? 19 : 6, style0_fill(), 15, style0_icon()}; break;
    }
    return c;
}

static void draw_bordered_box(UI_State* ui, Rect rect, uint32_t border, uint32_t fill) {
    if (!ui->renderer) return;
    float sx = 1, sy = 1;
    if (!SDL_GetRenderScale(ui->renderer, &sx, &sy)) sx = sy = 1;
    // At scale 1 the border is exactly one pixel, so no snapping is needed. The size test keeps
    // the inner rectangle at least one pixel wide and high.
    if (sx == 1 && sy == 1 && rect.width > 2 && rect.height > 2) {
        fill_outlined_rect(ui->renderer, rect, Rect{rect.x + 1, rect.y + 1, rect.width - 2, rect.height - 2}, border,
                           fill);
        return;
    }
    Float_Rect outer = snap_fill_rect(rect, sx, sy);
    // The whole box is painted in the border colour first; the smaller fill on top leaves the
    // border showing around it.
    fill_float_rect(ui->renderer, outer, border);
    // The border is one unit rounded to whole device pixels, at least one, then converted back to
    // layout units. At scale 1.5 that is 2 pixels, or 2 / 1.5 = 1.33 units; at 0.4 it is 1 pixel,
    // or 2.5 units.
    float inset_x = sx > 0 ? std::max(round_half_away(sx), 1.0f) / sx : 1;
    float inset_y = sy > 0 ? std::max(round_half_away(sy), 1.0f) / sy : 1;
    Float_Rect inner{outer.x + inset_x, outer.y + inset_y, outer.width - 2 * inset_x, outer.height - 2 * inset_y};
    // A box too small to hold both borders stays entirely in the border colour.
    if (inner.width > 0 && inner.height > 0) {
        fill_float_rect(ui->renderer, snap_rect_to_pixels(inner, sx, sy, 1), fill);
    }
}

// The offsets place the shape inside a box 20 units high whose top is gy. Glyph 1 is a
// right-pointing triangle built from twelve rows; other values draw two upright bars.
static void draw_glyph(UI_State* ui, int32_t glyph, int32_t lead_x, int32_t gy, uint32_t colour) {
    if (glyph == 1) {
        static const int widths[12] = {2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2};
        for (int row = 0; row < 12; row++) fill_rect(ui->renderer, Rect{lead_x + 5, gy + 4 + row, widths[row], 1}, colour);
    } else {
        fill_rect(ui->renderer, Rect{lead_x + 3, gy + 3, 5, 14}, colour);
        fill_rect(ui->renderer, Rect{lead_x + 12, gy + 3, 5, 14}, colour);
    }
}

bool button(UI_State* ui, Rect rect, const Button_Spec& spec) {
    // A passive button never counts as hovered, so it keeps its resting colours and returns false,
    // yet it is not painted as disabled.
    bool hovered = spec.enabled && !spec.passive && pointer_reaches(ui, rect);
    bool pressed = hovered && ui->left_held;
    Button_Colours colours = button_colours(spec, hovered, pressed);
    if (colours.border < 0) {
        fill_rect(ui->renderer, rect, ui_colour(ui, colours.fill));
    } else {
        draw_bordered_box(ui, rect, ui_colour(ui, colours.border), ui_colour(ui, colours.fill));
    }
    uint32_t icon_colour = ui_colour(ui, colours.icon);
    // This branch ends the call, so an icon-only button ignores label, glyph and centring.
    if (spec.icon_only) {
        draw_ui_icon(ui, spec.icon, Rect{rect.x + (rect.width - 22) / 2, rect.y + (rect.height - 22) / 2, 22, 22},
                     icon_colour);
        return hovered && ui->left_pressed;
    }
    bool leading = spec.glyph != 0 || spec.icon != UI_Icon::None;
    // With a glyph or icon the label starts after a 12 unit margin, 18 units of icon and a 10 unit
    // gap, which makes 40. A button 120 wide then leaves 120 - 40 - 8 = 72 for the text.
    int32_t label_x = leading ? rect.x + 40 : rect.x + 14;
    int32_t max_width = rect.x + rect.width - label_x - 8;
    if (!leading && spec.centered) {
        label_x = rect.x + 14;
        max_width = rect.width - 4;
    }
    // The label is shortened before it is measured, because centring needs the width of the text
    // that is really drawn.
    std::string_view label = ellipsized_text(ui, spec.label, spec.font, max_width);
    Font_Choice font = font_for_size(ui, nullptr, spec.font);
    Text_Size text = measure_font_text(ui, font.font, label, 0);
    int32_t lead_x = rect.x + 12;
    if (spec.centered) {
        // Icon and label are centred as one group, 28 being the icon plus its gap. A 60 wide label
        // in a 200 wide button makes a group of 88, starting at 56 with the text at 84.
        int32_t group = leading ? text.width + 28 : text.width;
        int32_t group_x = rect.x + (rect.width - group) / 2;
        lead_x = group_x;
        label_x = leading ? group_x + 28 : group_x;
    }
    if (spec.glyph != 0) {
        draw_glyph(ui, spec.glyph, lead_x, rect.y + (rect.height - 20) / 2, icon_colour);
    } else if (spec.icon != UI_Icon::None) {
        draw_ui_icon(ui, spec.icon, Rect{lead_x, rect.y + (rect.height - 18) / 2, 18, 18}, icon_colour);
    }
    draw_text(ui, ui->renderer, label, static_cast<float>(label_x),
              static_cast<float>(rect.y + std::max((rect.height - text.height) / 2, 0)), ui_colour(ui, colours.label),
              spec.font, 0);
    return hovered && ui->left_pressed;
}

bool clipped_button(UI_State* ui, Rect rect, std::string_view label, UI_Icon icon, bool icon_only, bool selected,
                    bool enabled, std::string_view tooltip, int32_t style) {
    // The tooltip does not depend on enabled, so a disabled button can still explain itself. An
    // icon-only button without a tooltip shows its label there, since the label is not drawn.
    if (pointer_reaches(ui, rect)) {
        if (!tooltip.empty()) set_tooltip(ui, tooltip, rect);
        else if (icon_only && !label.empty()) set_tooltip(ui, label, rect);
    }
    Button_Spec spec{};
    spec.label = icon_only ? std::string_view() : label;
    spec.icon = icon;
    spec.style = style;
    spec.selected = selected;
    spec.enabled = enabled;
    spec.icon_only = icon_only;
    spec.centered = !icon_only;
    spec.font = Font_Size::Small;
    return button(ui, rect, spec);
}

bool link_button(UI_State* ui, Rect rect, std::string_view label, std::string_view tooltip) {
    std::string_view shown = ellipsized_text(ui, label, Font_Size::Normal, rect.width);
    Text_Size text = measure_font_text(ui, ui->fonts.normal, shown, 0);
    // The width of the text as drawn: at a fractional scale the scaled font runs wider than the unscaled one.
    text.width = text_width_for_size(ui, shown, Font_Size::Normal);
    // The active area follows the shown text rather than the full rectangle, but is at least 32
    // high: text 80 by 20 in a 300 wide rectangle gives 80 by 32.
    Rect hot{rect.x, rect.y, std::min(rect.width, text.width), std::max(text.height + 8, 32)};
    if (hot.width <= 0) return false;
    bool hovered = widget_hovered(ui, hot, true);
    uint32_t colour = ui_colour(ui, hovered ? 15 : 19);
    draw_text(ui, ui->renderer, shown, static_cast<float>(rect.x), static_cast<float>(rect.y + 4), colour,
              Font_Size::Normal, 0);
    fill_rect(ui->renderer, Rect{rect.x, rect.y + text.height + 4, hot.width, 1}, colour);
    if (!tooltip.empty() && pointer_reaches(ui, hot)) set_tooltip(ui, tooltip, hot);
    if (hovered && ui->left_pressed) {
        // Taking the press here means widgets handled later in the same frame do not see it too;
        // button leaves it set.
        ui->left_pressed = false;
        return true;
    }
    return false;
}

int32_t destructive_button_minimum_width(UI_State* ui, std::string_view label, int32_t minimum) {
    int32_t w = text_width_for_size(ui, label, Font_Size::Small);
    float s = ui->ui_scale;
    // The scaled font can run wider than the unscaled one, so the larger width counts: 151 pixels
    // at scale 1.5 round up to 101 units. An empty label is skipped because SDL_ttf reads length 0
    // as "up to the terminator", which a string_view does not guarantee.
    if (s > 0 && s != 1 && ui->scaled_fonts.small && !label.empty()) {
        int sw = 0, sh = 0;
        if (TTF_GetStringSize(ui->scaled_fonts.small, label.data(), label.size(), &sw, &sh)) {
            w = std::max(w, static_cast<int32_t>(std::ceil(static_cast<float>(sw) / s)));
        }
    }
    return std::max(w + 48, minimum);
}

std::array<Rect, 3> button_row_layout_widths(Rect bar, std::array<int32_t, 3> natural) {
    int32_t sum = natural[0] + natural[1] + natural[2];
    // The 44 is two side margins of 14 and two gaps of 8. Three natural widths of 100 in a 400
    // wide bar leave 56, so the buttons grow by 18 to 118 and start at 14, 140 and 266.
    int32_t slack = bar.width - (sum + 44);
    int32_t extra = slack > 0 ? slack / 3 : 0;
    std::array<Rect, 3> rects{};
    int32_t x = bar.x + 14, y = bar.y + 53;
    int32_t right_edge = bar.x + bar.width - 14;
    for (size_t i = 0; i < 3; i++) {
        int32_t width = std::min(natural[i] + extra, bar.width - 28);
        // A button that would cross the right margin starts a new row directly below. In a 300
        // wide bar three widths of 100 put the third one there, as 230 + 100 passes 286. The first
        // button cannot wrap, and the cap above keeps a long label inside the margins.
        if (i > 0 && x + width > right_edge) {
            x = bar.x + 14;
            y += 32;
        }
        rects[i] = Rect{x, y, width, 32};
        x += width + 8;
    }
    return rects;
}

std::array<Rect, 3> button_row_layout(UI_State* ui, Rect bar, std::array<std::string_view, 3> labels) {
    std::array<int32_t, 3> natural{};
    for (size_t i = 0; i < 3; i++) natural[i] = text_width_for_size(ui, labels[i], Font_Size::Small) + 28;
    return button_row_layout_widths(bar, natural);
}

void draw_recommended_label(UI_State* ui, Rect rect, std::string_view label, std::string_view description,
                            bool recommended) {
    fill_rect(ui->renderer, rect, ui_colour(ui, 2));
    fill_rect(ui->renderer, Rect{rect.x, rect.y, 3, rect.height}, ui_colour(ui, 20));
    int32_t title_width = std::max(rect.width - 130, 1);
    std::string_view title = label;
    std::string_view second = description;
    if (recommended) {
        // The precision argument bounds the read, because the label view need not end in a
        // terminator.
        std::string_view marked = frame_format(ui, "%.*s (recommended)", static_cast<int>(label.size()), label.data());
        // When the marked title is too wide, the marker moves to the front of the second line,
        // where shortening the text at its end is less likely to remove it.
        if (text_width_for_size(ui, marked, Font_Size::Normal) > title_width) {
            second = description.empty()
                         ? std::string_view("(recommended)")
                         : frame_format(ui, "(recommended) %.*s", static_cast<int>(description.size()), description.data());
        } else {
            title = marked;
        }
    }
    std::string_view shown_title = ellipsized_text(ui, title, Font_Size::Normal, title_width);
    draw_text(ui, ui->renderer, shown_title, static_cast<float>(rect.x + 14), static_cast<float>(rect.y + 9),
              ui_colour(ui, 15), Font_Size::Normal, 0);
    Rect title_hot{rect.x + 14, rect.y + 9, title_width, 24};
    // The shown and full texts differ only when the text was shortened, so a title that fits gets
    // no tooltip.
    if (shown_title != title && pointer_reaches(ui, title_hot)) set_tooltip(ui, title, title_hot);
    std::string_view shown_second = ellipsized_text(ui, second, Font_Size::Small, rect.width - 28);
    draw_text(ui, ui->renderer, shown_second, static_cast<float>(rect.x + 14), static_cast<float>(rect.y + 34),
              ui_colour(ui, 16), Font_Size::Small, 0);
    Rect second_hot{rect.x + 14, rect.y + 34, rect.width - 28, 22};
    if (shown_second != second && pointer_reaches(ui, second_hot)) {
        set_tooltip(ui, second, second_hot);
    }
}

// Reports the press without changing anything; the caller flips its own value, unlike
// toggle_button, which writes through the pointer.
bool checkbox(UI_State* ui, Rect rect, std::string_view label, bool checked, bool enabled) {
    bool hovered = enabled && pointer_reaches(ui, rect);
    int mark = 16;
    // Hovering overrides the checked colour, so while the pointer is over the box only the inner
    // dot tells the two states apart.
    if (enabled) mark = hovered ? (ui->left_held ? 22 : 21) : (checked ? 20 : 16);
    uint32_t colour = ui_colour(ui, mark);
    int32_t x = rect.x, my = rect.y + (rect.height - 16) / 2;
    // Eight strips approximate a circle in a 16 by 16 box; the two overlapping rectangles below
    // form the dot inside it.
    const Rect ring[8] = {{x + 5, my, 6, 2},       {x + 2, my + 2, 3, 2},  {x + 11, my + 2, 3, 2},
                          {x, my + 5, 2, 6},        {x + 14, my + 5, 2, 6}, {x + 2, my + 12, 3, 2},
                          {x + 11, my + 12, 3, 2},  {x + 5, my + 14, 6, 2}};
    for (const Rect& part : ring) fill_rect(ui->renderer, part, colour);
    if (checked) {
        fill_rect(ui->renderer, Rect{x + 5, my + 4, 6, 8}, colour);
        fill_rect(ui->renderer, Rect{x + 4, my + 5, 8, 6}, colour);
    }
    // The label starts 24 units in, so a narrower rectangle passes 0 instead of a negative wrap
    // width. Measuring with the same wrap keeps a label of several lines vertically centred.
    int32_t wrap = rect.width < 25 ? 0 : rect.width - 24;
    int32_t text_height = text_height_for_size(ui, label, Font_Size::Small, wrap);
    draw_text(ui, ui->renderer, label, static_cast<float>(x + 24),
              static_cast<float>(rect.y + std::max((rect.height - text_height) / 2, 0)),
              ui_colour(ui, enabled ? 15 : 16), Font_Size::Small, wrap);
    return hovered && ui->left_pressed;
}

bool toggle_button(UI_State* ui, Rect rect, std::string_view label, bool* value, bool enabled) {
    if (!value) return false;
    bool hovered = enabled && pointer_reaches(ui, rect);
    int box_colour;
    // A disabled box keeps its resting colour, so a set value remains visible.
    if (enabled) box_colour = *value ? (hovered ? 21 : 20) : (hovered ? 16 : 3);
    else box_colour = *value ? 20 : 3;
    int32_t top = rect.y + (rect.height - 20) / 2;
    fill_rect(ui->renderer, Rect{rect.x, top, 20, 20}, ui_colour(ui, box_colour));
    if (*value) {
        uint32_t white = ui_colour(ui, 15);
        fill_rect(ui->renderer, Rect{rect.x + 4, top + 10, 3, 3}, white);
        fill_rect(ui->renderer, Rect{rect.x + 7, top + 13, 3, 3}, white);
        fill_rect(ui->renderer, Rect{rect.x + 10, top + 8, 3, 5}, white);
        fill_rect(ui->renderer, Rect{rect.x + 13, top + 5, 3, 4}, white);
    }
    draw_text(ui, ui->renderer, label, static_cast<float>(rect.x + 30), static_cast<float>(rect.y + 6),
              ui_colour(ui, enabled ? 15 : 16), Font_Size::Small, rect.width - 34);
    // The box above was painted with the old value, so the change shows from the next drawing on.
    if (hovered && ui->left_pressed) {
        *value = !*value;
        return true;
    }
    return false;
}
