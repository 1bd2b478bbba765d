// The rectangle rules of the two reading pages (the Reader and the History editor): a translation-options
// panel, a source pane that can be collapsed and a result pane, stacked (the page scrolls) or side by side
// (two columns with a splitter); and the Reader header's save-button and arrangement-switch positions.
//
// These procedures draw nothing. They run every frame on the UI thread and return plain records; only
// pane_splitter also runs the Reader splitter's drag. The capture toolbar and the translation options size
// themselves through the views' measures (UI_View_State::content_measures); while those are not supplied
// the toolbar row keeps its minimum of 106 and the option boxes their 104.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "domain/base/types.h"
#include "ui/toolkit/toolkit.h"

// The stacked arrangement (main_window_layout) and the side-by-side one (reader_page_layout) of the Reader.
struct Reader_Page_Layout {
    Rect capture_toolbar{};          // the capture toolbar's place; its height is the toolbar row (at least 106)
    Source_Pane_Layout source;
    std::array<Rect, 3> options{};   // the translation-options boxes: beside the toolbar, then the options row
    int32_t top_height = 0;          // toolbar row and options row, from the page top
    Rect result{};
    Rect result_text{};
    int32_t default_text_height = 0; // stacked only
    int32_t maximum_text_height = 0; // stacked only
};

struct History_Page_Layout {
    Rect viewport{};
    Rect content{};
    Rect source{};
    Rect source_text{};
    Source_Pane_Layout source_layout;
    Rect result{};
    Rect result_text{};
    Rect splitter{};                 // 12 across: between the columns, or under the source pane when stacked
    std::array<Rect, 3> options{};
    int32_t options_height = 0;
    int32_t default_text_height = 0;
    int32_t maximum_text_height = 0;
    int32_t content_height = 0;
};

Source_Pane_Layout source_controls_layout(int32_t x, int32_t y, int32_t width, int32_t text_height, UI_State* ui,
                                          std::string_view title, bool collapsed, bool side_by_side);
// `y` and `bottom` are the page's top and lower edge as the page passes them (both moved by its scroll).
Reader_Page_Layout main_window_layout(UI_State* ui, int32_t x, int32_t y, int32_t width, int32_t bottom);
Reader_Page_Layout reader_page_layout(UI_State* ui, int32_t x, int32_t y, int32_t width, int32_t source_width,
                                      int32_t bottom);
// The source column's width of the side-by-side Reader; runs the splitter's drag and stores a moved split.
int32_t pane_splitter(UI_State* ui, int32_t x, int32_t y, int32_t width, int32_t bottom);
// The split of `width` for a stored column fraction, without any drag: {width, minimum, maximum}.
struct Column_Split { int32_t source = 0, minimum = 0, maximum = 0, columns = 0; };
Column_Split column_split(int32_t width, float fraction);
History_Page_Layout history_page_layout(UI_State* ui, int32_t window_width, int32_t window_height,
                                        float scroll_offset);
Rect page_toolbar_rect(int32_t width, UI_Page page, bool history_editor_open, UI_State* ui);
// The first save button of the Reader header.
Rect editor_save_buttons_width(UI_State* ui, int32_t page_width);
// x of the Reader header's "Above" / "Side by side" switch for a page `page_width` wide.
int32_t save_buttons_width(int32_t page_width, UI_State* ui);
