// The page header bar that every page draws behind its title and page controls (the configuration bar), and
// the header pieces placed in it: the Reader's New button and audio buttons, the Settings page's title and
// voice control, and the interface-scale control of the Settings header.
//
// Everything here is pure layout over the window width, the sidebar state, the settings and the few flags the
// views keep (is the Reader linked to a History card, is its recording partial, where was the scale control
// pressed), except draw_configuration_bar, which only paints. UI thread; logical pixels unless said otherwise.
#pragma once

#include <cstdint>
#include <vector>

#include "domain/base/types.h"
#include "ui/toolkit/toolkit.h"

// The header's items, the bar drawn behind them and the 1-pixel separators between neighbouring items.
struct Configuration_Bar_Layout {
    Rect bar{};
    std::vector<Rect> items;
    std::vector<Rect> separators;
};

// The Settings header: the page title (150 x 40) and the voice control (128 x 40).
struct Page_Header_Rects {
    Rect title{};
    Rect voice{};
};

// The interface-scale control: the whole group (264 x 34), its label (112), decrease (36), value (60) and
// increase (36) buttons, all 34 high.
struct Interface_Scale_Rects {
    Rect whole{}, label{}, decrease{}, value{}, increase{};
};

// The Reader header's audio row: the voice control's area left of the buttons (128 x 40), the main button, the
// second button (only with a partial recording), Stop, and which of the first and last buttons show their icon
// only.
struct Reader_Audio_Toolbar_Layout {
    Rect label{};
    Rect main{};
    Rect second{};
    Rect stop{};
    bool first_compact = false;
    bool last_compact = false;
};

// x where the page header starts: 32 right of the sidebar (246 expanded, 80 collapsed).
int32_t page_header_x(const UI_State* ui);
// Whether the Reader's header is laid out wide: window width (+ 166 with the sidebar collapsed) of 1154 or more.
bool reader_header_wide(const UI_State* ui, int32_t window_width);

// The Reader's New button: 8 right of the save buttons, as high as they are; max(40, "New" + 48) wide on a wide
// page, else 40.
Rect reader_new_button_rect(UI_State* ui, int32_t window_width);
Reader_Audio_Toolbar_Layout reader_audio_toolbar_layout(int32_t window_width, UI_State* ui);

Configuration_Bar_Layout configuration_bar_layout(UI_State* ui, int32_t window_width, UI_Page page,
                                                  bool history_editor_open);
void draw_configuration_bar(UI_State* ui, int32_t window_width, UI_Page page, bool history_editor_open);
// The bar of a page whose header is its large title alone (the Vocabulary page, the History list), with the
// title in it.
void draw_titled_configuration_bar(UI_State* ui, int32_t window_width, UI_Page page, std::string_view title);
// The bar and separators of a list of items (pure; empty items are skipped).
Configuration_Bar_Layout configuration_bar_from_items(int32_t header_x, int32_t window_width,
                                                      std::vector<Rect> items);

Page_Header_Rects configuration_bar_rect(UI_State* ui, int32_t window_width);
// The interface-scale control for a window `width` device pixels wide, held under a pressed button while the
// press is kept.
Interface_Scale_Rects configuration_bar_rects(UI_State* ui, int32_t width);
