// The page header bar and the header pieces placed in it. Widths of labels are measured in the fonts the
// buttons are drawn in; without that font each falls back to the width the header was designed with.
#include "ui/reader/configuration_bar.h"

#include <algorithm>
#include <cmath>

#include "app/app.h"
#include "ui/page_layouts.h"
#include "ui/views.h"

namespace {

// Without an app the sidebar counts as expanded, so the wider left margin applies.
bool sidebar_collapsed(const UI_State* ui) { return ui->app && ui->app->settings.sidebar_collapsed; }

bool services_disabled(const UI_State* ui) {
    return ui->app && ui->app->settings.provider_mode == Provider_Mode::Disabled;
}

const Page_Header_State* header_state(const UI_State* ui) { return ui->views ? &ui->views->header : nullptr; }

bool reader_audio_partial(const UI_State* ui) {
    const Page_Header_State* header = header_state(ui);
    return header && header->reader_audio_partial;
}

// Tests the font of the requested size itself, since one size can be missing while the others are
// loaded.
int32_t label_width_or(UI_State* ui, std::string_view text, Font_Size size, int32_t fallback) {
    TTF_Font* font = size == Font_Size::Large ? ui->fonts.large
                     : size == Font_Size::Small ? ui->fonts.small
                                                : ui->fonts.normal;
    if (!font) return fallback;
    return text_width_for_size(ui, text, size);
}

int32_t right_of(Rect r) { return r.x + r.width; }
int32_t bottom_of(Rect r) { return r.y + r.height; }
bool empty_rect(Rect r) { return r.width <= 0 || r.height <= 0; }

}  // namespace

// The two positions differ by 166, the same amount that the other functions here add to a window
// width when the sidebar is collapsed.
int32_t page_header_x(const UI_State* ui) { return sidebar_collapsed(ui) ? 80 : 246; }

bool reader_header_wide(const UI_State* ui, int32_t window_width) {
    // Compares as if the sidebar were expanded: 1154 is wide enough with it, and 988 without it,
    // since 988 + 166 = 1154.
    return window_width + (sidebar_collapsed(ui) ? 166 : 0) >= 1154;
}

// New follows the last save button by 8. A linked Reader has two of them, so the right edge first
// moves past the second; in a wide header without the small font that is 8 + 136, and New itself
// is 72 wide. In a narrow header both are 40 wide.
Rect reader_new_button_rect(UI_State* ui, int32_t window_width) {
    Rect save = editor_save_buttons_width(ui, window_width);
    bool wide = reader_header_wide(ui, window_width);
    int32_t right = right_of(save);
    const Page_Header_State* header = header_state(ui);
    if (header && header->reader_linked) {
        // "Save" is followed by "Save as new".
        int32_t as_new = wide ? std::max(112, label_width_or(ui, "Save as new", Font_Size::Small, 88) + 48) : 40;
        right += 8 + as_new;
    }
    int32_t width = wide ? std::max(40, label_width_or(ui, "New", Font_Size::Small, 24) + 48) : 40;
    return Rect{right + 8, save.y, width, save.height};
}

// Places the speech buttons behind the arrangement switch, or on a second line at y 76 when too
// little room is left there. The switch position is computed for the expanded-sidebar width and
// shifted back by 166 when collapsed, as configuration_bar_layout does; the two must agree or the
// bar's separators miss the buttons.
Reader_Audio_Toolbar_Layout reader_audio_toolbar_layout(int32_t window_width, UI_State* ui) {
    Reader_Audio_Toolbar_Layout layout{};
    bool collapsed = sidebar_collapsed(ui);
    bool partial = reader_audio_partial(ui);
    int32_t effective = window_width + (collapsed ? 166 : 0);
    int32_t e = save_buttons_width(effective, ui);
    // Behind the switch the row would be effective - e - 458 wide, so it moves down when that is
    // under 88 for two buttons, or under 136 for the three of a partial recording.
    bool narrow = effective - e - 268 < (partial ? 326 : 278);
    int32_t row_y = narrow ? 76 : 24;
    // The 190 before the row holds the label, which starts 138 before the first button, and 52
    // more to the left of it. 236 is the 228 wide switch plus a gap of 8.
    int32_t row_x = narrow ? page_header_x(ui) + 190 : e + 236 - (collapsed ? 166 : 0) + 190;
    // The row ends at window_width - 32 on either line, the right edge of the voice item on other
    // pages, unless the width is clamped to 0.
    int32_t row_width = window_width - (row_x - 190) - 222;
    Rect row{row_x, row_y, std::max(row_width, 0), 40};

    std::vector<int32_t> natural;
    std::vector<int64_t> order;
    int32_t stop = ui->fonts.small ? std::max(40, text_width_for_size(ui, "Stop", Font_Size::Small) + 48) : 80;
    if (partial) {
        natural = {40, 40, stop};
        // Only Stop may collapse here, because the first two buttons are already 40 wide;
        // first_compact is therefore set outright below.
        order = {2};
    } else {
        int32_t main = 152;
        if (ui->fonts.small) {
            int32_t widest = 0;
            // The main button is sized for the widest of its labels, so it does not change width
            // as speech loads, plays or pauses.
            for (std::string_view label : {"Read source", "Pause speech", "Resume speech", "Loading\xe2\x80\xa6",
                                           "Generate rest"})
                widest = std::max(widest, text_width_for_size(ui, label, Font_Size::Small));
            main = std::max({40, widest + 48, 128});
        }
        natural = {main, stop};
        order = {1, 0};
    }
    Toolbar_Row_Result placed = toolbar_row_layout(row, natural, order, true);
    // An empty result leaves the layout all zero; past this point one rectangle per natural width
    // is expected.
    if (placed.rects.empty()) return layout;
    layout.main = placed.rects[0];
    if (partial) {
        layout.second = placed.rects[1];
        layout.stop = placed.rects[2];
        layout.first_compact = true;
        layout.last_compact = placed.collapsed[2];
    } else {
        layout.stop = placed.rects[1];
        layout.first_compact = placed.collapsed[0];
        layout.last_compact = placed.collapsed[1];
    }
    // The label ends 10 before the main button, wherever the row put it.
    layout.label = Rect{layout.main.x - 138, layout.main.y, 128, 40};
    return layout;
}

// Builds the bar around the items: 12 above the highest and 12 below the lowest, so items from 24
// to 64 give a bar at y 12 with height 64. Without items the bar is 1 high at y 0. Then it looks
// for a separator to the left of each item.
Configuration_Bar_Layout configuration_bar_from_items(int32_t header_x, int32_t window_width,
                                                      std::vector<Rect> items) {
    Configuration_Bar_Layout layout{};
    // Callers pass an empty rectangle for a piece that is not shown; removing it here keeps it
    // from stretching the bar or getting a separator.
    std::erase_if(items, empty_rect);
    layout.items = std::move(items);
    int32_t top = 0, bottom = 0;
    for (size_t i = 0; i < layout.items.size(); i++) {
        const Rect& item = layout.items[i];
        top = i == 0 ? item.y : std::min(top, item.y);
        bottom = i == 0 ? bottom_of(item) : std::max(bottom, bottom_of(item));
    }
    int32_t bar_y = std::max(0, top - 12);
    int32_t bar_bottom = layout.items.empty() ? bar_y + 1 : bottom + 12;
    layout.bar = Rect{header_x - 16, bar_y, window_width - header_x, std::max(bar_bottom - bar_y, 1)};

    for (const Rect& item : layout.items) {
        const Rect* left = nullptr;
        int32_t overlap_of_left = 0;
        for (const Rect& other : layout.items) {
            // A left neighbour must end at least 2 before the item and share at least 12 of its
            // height, so pieces on different header lines are not separated from each other. Among
            // those, the one reaching furthest right wins.
            if (&other == &item || right_of(other) > item.x - 2) continue;
            int32_t overlap = std::min(bottom_of(item), bottom_of(other)) - std::max(item.y, other.y);
            if (overlap < 12) continue;
            if (!left || right_of(other) > right_of(*left)) {
                left = &other;
                overlap_of_left = overlap;
            }
        }
        if (!left) continue;
        int32_t gap = item.x - right_of(*left);
        // The line stands in the middle of a gap of up to 24 and 12 before the item in a wider
        // one: a gap of 8 puts it 4 after the neighbour, a gap of 40 puts it 28 after.
        int32_t x = std::max(right_of(*left) + gap / 2, item.x - 12);
        int32_t overlap_top = std::max(item.y, left->y);
        // The line is centred in the shared height: 40 shared gives a line of 28 with 6 free at
        // each end, 20 shared gives 12 with 4 free.
        int32_t height = overlap_of_left < 36 ? overlap_of_left - 8 : 28;
        Rect separator{x, overlap_top + (overlap_of_left - height) / 2, 1, height};
        separator = intersect_rects(separator, layout.bar);
        if (!empty_rect(separator)) layout.separators.push_back(separator);
    }
    return layout;
}

// Collects the rectangles of the page's header pieces and lets configuration_bar_from_items build
// the bar. The title goes in first and the order is kept, which draw_titled_configuration_bar
// relies on.
Configuration_Bar_Layout configuration_bar_layout(UI_State* ui, int32_t window_width, UI_Page page,
                                                  bool history_editor_open) {
    int32_t hx = page_header_x(ui);
    bool disabled = services_disabled(ui);
    std::vector<Rect> items;
    auto title_item = [&](std::string_view title, int32_t unmeasured) {
        return Rect{hx, 24, label_width_or(ui, title, Font_Size::Large, unmeasured), 40};
    };
    auto voice_item = [&]() { return disabled ? Rect{} : Rect{window_width - 212, 24, 180, 40}; };
    switch (page) {
    case UI_Page::Reader: {
        Rect new_button = reader_new_button_rect(ui, window_width);
        // Title, save buttons and New form one item, so no separator falls between them; it
        // reaches to the title's end if that lies further right.
        int32_t right = std::max(right_of(new_button), hx + label_width_or(ui, "Reader", Font_Size::Large, 96));
        int32_t bottom = std::max(bottom_of(new_button), 64);
        items.push_back(Rect{hx, 24, right - hx, bottom - 24});
        bool collapsed = sidebar_collapsed(ui);
        int32_t e = save_buttons_width(window_width + (collapsed ? 166 : 0), ui) - (collapsed ? 166 : 0);
        items.push_back(Rect{e, 27, 228, 36});
        Reader_Audio_Toolbar_Layout audio = reader_audio_toolbar_layout(window_width, ui);
        // With services disabled the item starts at the main button; otherwise it takes in the
        // label and the 52 before it.
        int32_t left = disabled ? audio.main.x : audio.label.x - 52;
        items.push_back(Rect{left, audio.main.y, right_of(audio.stop) - left, 40});
        break;
    }
    case UI_Page::Vocabulary:
        items.push_back(title_item("Vocabulary", 160));
        items.push_back(voice_item());
        break;
    case UI_Page::History:
        // The open editor supplies its own pieces through the header state. While that list is
        // empty, the plain History header is used.
        if (history_editor_open && ui->views && !ui->views->header.history_editor_items.empty()) {
            items = ui->views->header.history_editor_items;
        } else {
            items.push_back(title_item("History", 112));
            items.push_back(voice_item());
        }
        break;
    case UI_Page::Settings: {
        Page_Header_Rects header = configuration_bar_rect(ui, window_width);
        items.push_back(header.title);
        if (!disabled) {
            Rect voice = header.voice;
            items.push_back(Rect{voice.x - 52, voice.y, voice.width + 52, voice.height});
        }
        float scale = ui->ui_scale > 0 ? ui->ui_scale : 1;
        // configuration_bar_rects expects a device width, so the logical width is scaled up first.
        items.push_back(
            configuration_bar_rects(ui, static_cast<int32_t>(std::lround(window_width * scale))).whole);
        break;
    }
    }
    return configuration_bar_from_items(hx, window_width, std::move(items));
}

void draw_configuration_bar(UI_State* ui, int32_t window_width, UI_Page page, bool history_editor_open) {
    if (!ui->renderer) return;
    Configuration_Bar_Layout layout = configuration_bar_layout(ui, window_width, page, history_editor_open);
    Rect bar = layout.bar;
    // The inner rectangle is inset by 1 on each side, which leaves a border one unit wide.
    fill_outlined_rect(ui->renderer, bar,
                       Rect{bar.x + 1, bar.y + 1, bar.width - 2, bar.height - 2},
                       ui_colour(ui, 5), ui_colour(ui, 2));
    for (const Rect& separator : layout.separators) fill_rect(ui->renderer, separator, ui_colour(ui, 5));
}

void draw_titled_configuration_bar(UI_State* ui, int32_t window_width, UI_Page page, std::string_view title) {
    if (!ui->renderer) return;
    draw_configuration_bar(ui, window_width, page, false);
    Configuration_Bar_Layout layout = configuration_bar_layout(ui, window_width, page, false);
    if (!layout.items.empty()) draw_large_label(ui, title, layout.items.front());
}

// Takes a device width and returns logical rectangles. At rest the control sits 288 from the right
// edge at y 24. While one of its buttons is held it is placed from the press position instead, so
// that button stays under the pointer when the scale changes; a scale of 0 or less counts as 1.
Interface_Scale_Rects configuration_bar_rects(UI_State* ui, int32_t width) {
    float scale = ui->ui_scale > 0 ? ui->ui_scale : 1;
    int32_t logical_width = static_cast<int32_t>(static_cast<float>(width) / scale);
    int32_t x = std::max(0, logical_width - 288);
    int32_t y = 24;
    const Page_Header_State* header = header_state(ui);
    if (header && header->scale.held && (header->scale.button == 1 || header->scale.button == 2) &&
        header->scale.press_x >= 0 && header->scale.press_x < width) {
        int32_t px = static_cast<int32_t>(static_cast<float>(header->scale.press_x) / scale);
        int32_t py = static_cast<int32_t>(static_cast<float>(header->scale.press_y) / scale);
        // 246 and 142 are the centres of the increase and decrease buttons within the control, and
        // 17 is half its height. At scale 2, a press on increase at device (1136, 60) is logical
        // (568, 30), which puts the control at (322, 13). The clamp keeps it inside the window.
        x = std::clamp(px - (header->scale.button == 2 ? 246 : 142), 0, std::max(logical_width - 264, 0));
        y = std::max(0, py - 17);
    }
    Interface_Scale_Rects rects{};
    rects.whole = Rect{x, y, 264, 34};
    rects.label = Rect{x, y, 112, 34};
    rects.decrease = Rect{x + 124, y, 36, 34};
    rects.value = Rect{x + 164, y, 60, 34};
    rects.increase = Rect{x + 228, y, 36, 34};
    return rects;
}

// Arranges the Settings title and voice picker around the scale control, which can move while
// held, so the control is placed first and the others follow from it.
Page_Header_Rects configuration_bar_rect(UI_State* ui, int32_t window_width) {
    int32_t hx = page_header_x(ui);
    float scale = ui->ui_scale > 0 ? ui->ui_scale : 1;
    Rect control = configuration_bar_rects(ui, static_cast<int32_t>(std::lround(window_width * scale))).whole;
    // True when the control reaches into the title's place, 150 wide and down to 64; the title
    // then drops to 12 below it.
    bool moved = control.x < hx + 150 && control.y < 64;
    Page_Header_Rects rects{};
    rects.title = Rect{hx, moved ? bottom_of(control) + 12 : 24, 150, 40};
    // The voice needs 192 left of the control, 140 for itself and its gap plus the 52 that
    // configuration_bar_layout adds, and 16 after the title. With the control at rest and the
    // sidebar expanded, windows under 892 put it on a second line at y 72.
    bool narrow = control.x - 192 < hx + 166 || moved;
    rects.voice = narrow ? Rect{hx + 52, std::max(rects.title.y + 48, bottom_of(control) + 12), 128, 40}
                         : Rect{control.x - 140, 24, 128, 40};
    return rects;
}
