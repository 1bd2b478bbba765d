// Page layouts of the Reader and the History editor, and the Reader header's save-button positions.
#include "ui/page_layouts.h"

#include <algorithm>
#include <cmath>

#include "app/app.h"
#include "ui/history/history_editor.h"
#include "ui/reader/configuration_bar.h"
#include "ui/views.h"

namespace {

constexpr int32_t gap = 12;
// Floor for the toolbar row's height in both Reader arrangements; capture_toolbar_row falls back
// to it when nothing measures the toolbar.
constexpr int32_t minimum_toolbar_row = 106;
// Starting height of option boxes 1 and 2. The measuring callback gets the boxes by pointer and
// can change it, so code below reads the height back from the box instead of assuming 104.
constexpr int32_t option_box_height = 104;
constexpr int32_t minimum_text_height = 104;

// Without an app the sidebar counts as expanded.
bool sidebar_collapsed(const UI_State* ui) { return ui->app && ui->app->settings.sidebar_collapsed; }
// The two offsets differ by 166, which is also the difference between the two x positions in
// editor_save_buttons_width and the amount it adds to the page width. Change them together.
int32_t content_x(const UI_State* ui) { return sidebar_collapsed(ui) ? 64 : 230; }
int32_t bottom_of(Rect r) { return r.y + r.height; }

bool reader_linked(const UI_State* ui) { return ui->views && ui->views->header.reader_linked; }

// The fallback stands in for the text's width while the small font is not loaded, so callers get a
// usable size before any font exists.
int32_t small_width_or(UI_State* ui, std::string_view text, int32_t fallback) {
    return ui->fonts.small ? text_width_for_size(ui, text, Font_Size::Small) : fallback;
}

// Takes the height measured for this position and width, but at least 106, also when there are no
// views or no measuring callback.
int32_t capture_toolbar_row(UI_State* ui, int32_t x, int32_t y, int32_t width) {
    int32_t height = 0;
    if (ui->views) {
        const Reader_Content_Measures& m = ui->views->content_measures;
        if (m.capture_toolbar_height) height = m.capture_toolbar_height(m.data, ui, x, y, width);
    }
    return std::max(height, minimum_toolbar_row);
}

// The options layout of the owner of the translation options; boxes 1 and 2 then take the larger height.
void lay_out_options(UI_State* ui, std::array<Rect, 3>* boxes, bool history) {
    // With no views or no callback the boxes keep the sizes the caller gave them, so callers fill
    // in complete rectangles first.
    if (ui->views) {
        const Reader_Content_Measures& m = ui->views->content_measures;
        if (m.translation_options_layout) m.translation_options_layout(m.data, ui, boxes, history);
    }
}

// For boxes that share a row: the shorter one grows to the taller one's height so that their
// bottom edges line up.
void equalise_option_row(std::array<Rect, 3>* boxes) {
    int32_t height = std::max((*boxes)[1].height, (*boxes)[2].height);
    (*boxes)[1].height = height;
    (*boxes)[2].height = height;
}

// The common top of both Reader arrangements: the toolbar row and the options boxes, the options row at
// `row_y`. Returns the toolbar row height H; the boxes' height O is box 1's height afterwards.
int32_t reader_top(UI_State* ui, int32_t x, int32_t y, int32_t width, int32_t row_y, Reader_Page_Layout* layout) {
    // Integer division rounds the left half down and the right box takes the rest: a width of 801
    // gives 394 + 12 + 395, so the row fills the width exactly.
    int32_t half = (width - gap) / 2;
    int32_t h = capture_toolbar_row(ui, x, y, half);
    layout->capture_toolbar = Rect{x, y, half, h};
    layout->options[0] = Rect{x + half + gap, y, width - half - gap, h};
    layout->options[1] = Rect{x, row_y, half, option_box_height};
    layout->options[2] = Rect{x + half + gap, row_y, width - half - gap, option_box_height};
    lay_out_options(ui, &layout->options, false);
    equalise_option_row(&layout->options);
    return h;
}

// Returns a reference to the live settings and needs ui->views to be set.
Source_Pane_Settings& reader_pane(UI_State* ui) { return ui->views->reader_source_pane.settings; }

}  // namespace

// ---- Source pane header -------------------------------------------------------------------------------

Source_Pane_Layout source_controls_layout(int32_t x, int32_t y, int32_t width, int32_t text_height, UI_State* ui,
                                          std::string_view title, bool collapsed, bool side_by_side) {
    Source_Pane_Layout layout{};
    layout.side_by_side = side_by_side;
    layout.title_height = 28;
    if (collapsed) {
        // Side by side, the collapsed pane is a strip as tall as the expanded pane would be
        // (text_height + 66), which keeps it level with the result beside it. Otherwise it is a 52
        // px bar and text_height has no effect.
        layout.rect = Rect{x, y, width, side_by_side ? text_height + 66 : 52};
        layout.title_x = x + 52;
        layout.title_y = y + 13;
        // Never below 1: the 48 px strip would give 48 - 108 = -60.
        layout.title_width = width - 108 >= 2 ? width - 108 : 1;
        layout.toggle = side_by_side ? Rect{x + 8, y + 10, 32, 32} : Rect{x + width - 44, y + 12, 32, 32};
        layout.collapsed = true;
        // Clear, Paste, the text and the divider keep their initial values in a collapsed pane.
        return layout;
    }
    int32_t right = x + width;
    // Without the normal font the title is estimated at 10 px per byte, so "Source text" counts as
    // 110.
    int32_t title_width = ui->fonts.normal ? text_width_for_size(ui, title, Font_Size::Normal)
                                           : 10 * static_cast<int32_t>(title.size());
    int32_t clear_width = 88, paste_width = 88;
    if (ui->fonts.small) {
        int32_t clear = measure_font_text(ui, ui->fonts.small, "Clear", 0).width;
        clear_width = std::max({clear + 48, 40, text_width_for_size(ui, "Clear", Font_Size::Small) + 48});
        paste_width = std::max(text_width_for_size(ui, "Paste", Font_Size::Small) + 48, 40);
    }
    // Compares the room between the title and the toggle with what both buttons need. The first
    // term is the left edge of a 36 px Paste button (68 + 8 + 36 = 112). For x 0, width 400, a
    // title of 110 and buttons of 88, limit is min(200, 174) = 174; 184 px are needed and 332 -
    // 174 = 158 are there, so Paste shrinks to 36.
    int32_t limit = std::min(right - clear_width - 112, x + title_width + 64);
    layout.compact = clear_width + paste_width + 8 > (right - 68) - limit;
    if (layout.compact) paste_width = 36;
    int32_t clear_x = right - 68 - clear_width;
    int32_t paste_x = clear_x - paste_width - 8;
    layout.clear = Rect{clear_x, y + 10, clear_width, 36};
    layout.paste = Rect{paste_x, y + 10, paste_width, 36};
    // The title starts 52 px in and stops 12 px before Paste. If what is left cannot hold the word
    // "Source", the width becomes 0 and no stump of a title remains.
    int32_t shown_title = std::max(paste_x - x - 64, 0);
    int32_t source_width = ui->fonts.normal ? text_width_for_size(ui, "Source", Font_Size::Normal) : 64;
    if (shown_title < source_width) shown_title = 0;
    // The 66 px around the text are 52 above it and 14 below. Callers subtract the same 66 when
    // they derive a text height from a pane height.
    layout.rect = Rect{x, y, width, text_height + 66};
    layout.title_x = x + 52;
    layout.title_y = y + 13;
    layout.title_width = shown_title;
    layout.text = Rect{x + 16, y + 52, width - 32, text_height};
    layout.toggle = Rect{x + width - 44, y + 12, 32, 32};
    layout.divider = Rect{right - 56, y + 14, 1, 28};
    layout.collapsed = false;
    return layout;
}

// ---- Reader -----------------------------------------------------------------------------------------

Reader_Page_Layout main_window_layout(UI_State* ui, int32_t x, int32_t y, int32_t width, int32_t bottom) {
    Reader_Page_Layout layout{};
    const Source_Pane_Settings& pane = reader_pane(ui);
    // The options' height for the maximum comes from a first layout at the page top.
    Reader_Page_Layout first{};
    // Only box 1's equalised height is used from this pass; its positions are discarded.
    int32_t first_h = reader_top(ui, x, 0, width, 0, &first);
    int32_t first_o = first.options[1].height;
    (void)first_h;

    // `y` is a provisional row position, because the real one depends on the source pane's height,
    // which is not known yet. The toolbar and box 0 stay from this call; boxes 1 and 2 are placed
    // again below the source pane.
    int32_t h = reader_top(ui, x, y, width, y, &layout);
    int32_t o_first = first_o;
    // With y 80, a bottom of 900 gives 230, cut to 190; a bottom of 700 gives 30, raised to 104.
    layout.default_text_height = std::min(std::max(bottom - y - 590, minimum_text_height), 190);
    // The floor also keeps the maximum from falling below the minimum, which std::clamp below
    // requires.
    layout.maximum_text_height = std::max(bottom - (y + h + gap + o_first) - 252, minimum_text_height);
    // A stored height of 0 or less means that none was chosen.
    int32_t text_height = pane.text_height > 0 ? pane.text_height : layout.default_text_height;
    text_height = std::clamp(text_height, minimum_text_height, layout.maximum_text_height);

    layout.source = source_controls_layout(x, y + h + gap, width, text_height, ui, "Source text", pane.collapsed,
                                           false);
    // Follows the pane's actual bottom, so collapsing the source moves the options and the result
    // up.
    int32_t row_y = bottom_of(layout.source.rect) + gap;
    int32_t half = (width - gap) / 2;
    layout.options[1] = Rect{x, row_y, half, option_box_height};
    layout.options[2] = Rect{x + half + gap, row_y, width - half - gap, option_box_height};
    lay_out_options(ui, &layout.options, false);
    equalise_option_row(&layout.options);
    int32_t options_bottom = row_y + layout.options[1].height;
    // The 70 px are the 12 px gap above the result and 58 px left free below it. The floor of 220
    // wins over that margin: with the options ending at 700 and a bottom of 900, 130 becomes 220
    // and the pane ends at 932.
    int32_t r = std::max(bottom - options_bottom - 70, 220);
    layout.result = Rect{x, options_bottom + gap, width, r};
    layout.result_text = Rect{x + 16, layout.result.y + 48, width - 32, r - 64};
    layout.top_height = options_bottom - y;
    return layout;
}

// The arrangement with source and result side by side: toolbar and options form two rows at the
// top, and both panes share the height below them. Here top_height ends above the source pane,
// while in main_window_layout it includes it.
Reader_Page_Layout reader_page_layout(UI_State* ui, int32_t x, int32_t y, int32_t width, int32_t source_width,
                                      int32_t bottom) {
    Reader_Page_Layout layout{};
    const Source_Pane_Settings& pane = reader_pane(ui);
    int32_t half = (width - gap) / 2;
    // Measured ahead of reader_top, which needs the options row's position and measures the same
    // toolbar again.
    int32_t h = capture_toolbar_row(ui, x, y, half);
    int32_t row_y = y + h + gap;
    reader_top(ui, x, y, width, row_y, &layout);
    int32_t o = layout.options[1].height;
    int32_t row_bottom = row_y + o;
    // A pane of 170 leaves 170 - 66 = 104 for the text, the minimum text height.
    int32_t r = std::max(bottom - row_bottom - 70, 170);
    int32_t y3 = row_bottom + gap;
    layout.top_height = row_bottom - y;
    layout.source = source_controls_layout(x, y3, pane.collapsed ? 48 : source_width, r - 66, ui, "Source text",
                                           pane.collapsed, true);
    // The result starts at 60 because the collapsed strip takes 48 and the gap 12.
    layout.result = pane.collapsed ? Rect{x + 60, y3, width - 60, r}
                                   : Rect{x + source_width + gap, y3, width - gap - source_width, r};
    layout.result_text = Rect{layout.result.x + 16, y3 + 52, layout.result.width - 32, r - 66};
    return layout;
}

// Splits the width, less the gap, by `fraction`; 0 or less means an even split. For a width of
// 1000 there are 988 px to share, the source may take 288 to 700, and a fraction of 0.2 gives 198,
// raised to 288. At 412 the minimum drops to half, so both columns are fixed at 200.
Column_Split column_split(int32_t width, float fraction) {
    Column_Split split{};
    int32_t f = width - gap;
    if (f <= 0) return split;  // no room for two columns: everything clamps at 0
    int32_t half = f / 2;
    split.columns = f;
    split.minimum = std::min(half, 288);
    split.maximum = f - split.minimum;
    int32_t s = fraction <= 0 ? half : static_cast<int32_t>(std::trunc(fraction * static_cast<float>(f) + 0.5f));
    split.source = std::min(std::max(s, split.minimum), split.maximum);
    return split;
}

// Runs the drag handle between the two columns and returns the source column's width for this
// pass. Needs ui->views.
int32_t pane_splitter(UI_State* ui, int32_t x, int32_t y, int32_t width, int32_t bottom) {
    Source_Pane_State& pane = ui->views->reader_source_pane;
    Column_Split split = column_split(width, pane.settings.column_fraction);
    int32_t s = split.source;
    // With no visible gap to drag, a running drag is ended and the handle's rectangle emptied. The
    // stored fraction stays, so the columns return as they were.
    if (pane.settings.collapsed || split.columns <= 0) {
        end_drag_handle(ui, &pane.splitter);
        pane.splitter.rect = Rect{};
        pane.splitter.axis = 0;
        pane.splitter.active = 0;
        return s;
    }
    // Needed for the source pane's top and height, which the handle spans.
    Reader_Page_Layout layout = reader_page_layout(ui, x, y, width, s, bottom);
    Rect rect{x + s, layout.source.rect.y, gap, layout.source.rect.height};
    int32_t moved = update_drag_handle(ui, &pane.splitter, Input_Field::Manual_Text, rect, 2, s, split.minimum,
                                       split.maximum);
    // The fraction is not rewritten when nothing moved, so the clamping of a narrow window does
    // not overwrite the stored choice. Being relative, it follows the window: 494 of 988 is 0.5,
    // which at a width of 1212 gives 600.
    if (moved != s || pane.splitter.active == 2)
        pane.settings.column_fraction = static_cast<float>(moved) / static_cast<float>(split.columns);
    // The handle was placed at the width before the move; this puts it in the gap of the width
    // returned.
    pane.splitter.rect.x = x + moved;
    return moved;
}

// ---- History editor ------------------------------------------------------------------------------------

History_Page_Layout history_page_layout(UI_State* ui, int32_t window_width, int32_t window_height,
                                        float scroll_offset) {
    // Positions are in window pixels with the scroll offset already subtracted, while
    // content_height is free of it. Needs ui->views.
    History_Page_Layout layout{};
    bool side_by_side = ui->app && ui->app->settings.history_side_by_side;
    const Source_Pane_Settings& pane = ui->views->history_source_pane.settings;
    int32_t x0 = content_x(ui);
    int32_t top = bottom_of(configuration_bar_layout(ui, window_width, UI_Page::History, true).bar) + gap;
    int32_t cw = std::max(window_width - x0 - 16, 1);
    int32_t ch = std::max(window_height - top - 58, 120);
    int32_t s = static_cast<int32_t>(std::trunc(scroll_offset));
    layout.content = Rect{x0, top, cw, ch};
    // The viewport reaches into the right margin: a window of 1200 with x0 230 has 954 px of
    // content and a viewport of 966.
    layout.viewport = Rect{x0, top, cw + std::min(std::max(window_width - x0 - cw - 4, 0), 22), ch};
    int32_t y0 = top - s;

    // Options boxes: one row, or box 0 above boxes 1 and 2 (side by side, or one under the other).
    std::array<Rect, 3>& boxes = layout.options;
    bool one_row = side_by_side && cw >= 940;
    bool pair_row = !one_row && cw >= 520;
    if (one_row) {
        // The last box takes the remainder of the division: a width of 956 gives 310, 310 and 312.
        int32_t t = (cw - 24) / 3;
        boxes = {Rect{x0, y0, t, 106}, Rect{x0 + t + gap, y0, t, option_box_height},
                 Rect{x0 + 2 * t + 24, y0, cw - 2 * t - 24, option_box_height}};
    } else {
        boxes[0] = Rect{x0, y0, cw, 106};
        if (pair_row) {
            int32_t w1 = (cw - gap) / 2;
            boxes[1] = Rect{x0, y0 + 118, w1, option_box_height};
            boxes[2] = Rect{x0 + w1 + gap, y0 + 118, cw - w1 - gap, option_box_height};
        } else {
            // 118 is box 0 with its gap (106 + 12). The 234 below adds box 1 and another gap, and
            // is corrected once box 1 is measured.
            boxes[1] = Rect{x0, y0 + 118, cw, option_box_height};
            boxes[2] = Rect{x0, y0 + 234, cw, option_box_height};
        }
    }
    auto lay_out = [&]() {
        lay_out_options(ui, &boxes, true);
        if (one_row) {
            int32_t height = std::max({boxes[1].height, boxes[2].height, 106});
            for (Rect& box : boxes) box.height = height;
        } else if (pair_row) {
            equalise_option_row(&boxes);
        } else {
            // Box 2 can be placed only after box 1 has its measured height; the second call then
            // lays out box 2's contents at the new position.
            boxes[2].y = bottom_of(boxes[1]) + gap;
            lay_out_options(ui, &boxes, true);
        }
    };
    lay_out();
    auto options_height = [&]() {
        return std::max({bottom_of(boxes[0]), bottom_of(boxes[1]), bottom_of(boxes[2])}) - y0;
    };
    layout.options_height = options_height();
    // Boxes 1 and 2 below a point (the stacked arrangement puts them under the source pane).
    auto move_pair_to = [&](int32_t y) {
        // Both boxes shift by the same amount, which keeps them in a row or one under the other.
        // Their heights go back to 104 so that the new measurement does not start from the
        // previous one.
        int32_t dy = y - std::min(boxes[1].y, boxes[2].y);
        boxes[1].y += dy;
        boxes[2].y += dy;
        boxes[1].height = boxes[2].height = option_box_height;
        lay_out();
    };
    auto pair_bottom = [&]() { return std::max(bottom_of(boxes[1]), bottom_of(boxes[2])); };

    // Side by side, all the options lie above the panes; stacked, only box 0 does, and boxes 1 and
    // 2 move below the source pane.
    int32_t ys = y0 + (side_by_side ? layout.options_height : boxes[0].height) + gap;
    auto finish_result = [&](Rect result) {
        layout.result = result;
        layout.result_text = Rect{result.x + 16, result.y + 48, result.width - 32, result.height - 64};
    };

    if (pane.collapsed) {
        if (side_by_side) {
            // Fills what the options and one gap leave of the viewport, but at least 220, beyond
            // which the page scrolls.
            int32_t r = std::max(ch - layout.options_height - 12, 220);
            layout.source_layout = source_controls_layout(x0, ys, 48, r - 66, ui, "Source text", true, true);
            finish_result(Rect{x0 + 60, ys, cw - 60, r});
        } else {
            layout.source_layout = source_controls_layout(x0, ys, cw, 0, ui, "Source text", true, false);
            move_pair_to(bottom_of(layout.source_layout.rect) + gap);
            int32_t options_bottom = pair_bottom();
            // options_bottom already has the scroll subtracted, so subtracting `s` as well cancels
            // it: the pane's height does not change while the page scrolls.
            finish_result(Rect{x0, options_bottom + gap, cw,
                               std::max(ch + top - options_bottom - s - 12, 220)});
        }
        layout.source = layout.source_layout.rect;
        layout.content_height = side_by_side ? layout.options_height + layout.source.height + 12
                                             : bottom_of(layout.result) + s - top;
        return layout;
    }

    int32_t source_width = cw;
    if (side_by_side) source_width = column_split(cw, pane.column_fraction).source;
    layout.default_text_height = std::min(std::max(window_height - 750, minimum_text_height), 190);
    layout.maximum_text_height = std::max(ch - layout.options_height - 310, minimum_text_height);
    int32_t text_height = pane.text_height > 0 ? pane.text_height : layout.default_text_height;
    text_height = std::clamp(text_height, minimum_text_height, layout.maximum_text_height);
    // Side by side, the text fills the viewport and the stored height is ignored. With ch 700 and
    // options of 106 it is 516, and 106 + 12 + 516 + 66 = 700, so nothing needs scrolling. Below
    // the floor of 156 the content grows taller than the viewport.
    if (side_by_side) text_height = std::max(ch - layout.options_height - 78, 156);
    layout.source_layout =
        source_controls_layout(x0, ys, source_width, text_height, ui, "Source text", false, side_by_side);
    layout.source = layout.source_layout.rect;
    layout.source_text = layout.source_layout.text;
    if (side_by_side) {
        layout.result = Rect{x0 + source_width + gap, ys, cw - source_width - gap, text_height + 66};
        // Set directly rather than by finish_result, because the text starts 52 px down here,
        // level with the source text beside it.
        layout.result_text = Rect{x0 + source_width + 28, ys + 52, cw - source_width - 44, text_height};
        layout.splitter = Rect{x0 + source_width, ys, gap, text_height + 66};
        layout.content_height = layout.options_height + text_height + 78;
    } else {
        int32_t source_bottom = bottom_of(layout.source);
        // Stacked, the splitter is the horizontal gap under the source pane; side by side it is
        // the vertical one between the panes.
        layout.splitter = Rect{x0, source_bottom, cw, gap};
        move_pair_to(source_bottom + gap);
        int32_t options_bottom = pair_bottom();
        finish_result(Rect{x0, options_bottom + gap, cw, std::max(ch + top - options_bottom - s - 12, 220)});
        layout.content_height = bottom_of(layout.result) + s - top;
    }
    return layout;
}

// ---- Header --------------------------------------------------------------------------------------------

Rect page_toolbar_rect(int32_t width, UI_Page page, bool history_editor_open, UI_State* ui) {
    switch (page) {
    case UI_Page::Reader:
        return reader_audio_toolbar_layout(width, ui).label;
    case UI_Page::History:
        // The editor's voice control leads its audio row; without it (services disabled) the fallback below.
        if (history_editor_open && ui->views) {
            Rect voice = history_toolbar_layout(width, ui).voice;
            if (voice.width > 0) return voice;
        }
        break;
    case UI_Page::Settings:
        return configuration_bar_rect(ui, width).voice;
    default:
        break;
    }
    return Rect{width - 160, 24, 128, 40};
}

// Gives a whole rectangle, not just a width. It is a 40 px square in a narrow window and grows to
// fit the label from 1154 on; a collapsed sidebar counts as 166 px more, so a page of 1000 is
// already wide enough then.
Rect editor_save_buttons_width(UI_State* ui, int32_t page_width) {
    bool collapsed = sidebar_collapsed(ui);
    Rect rect{collapsed ? 204 : 370, 24, 40, 40};
    if (page_width + (collapsed ? 166 : 0) < 1154) return rect;
    if (reader_linked(ui)) {
        // Sized for the wider of the two labels, so the button keeps its width when the label
        // changes between them.
        rect.width = std::max({small_width_or(ui, "Save", 32) + 48,
                               small_width_or(ui, "Saving\xe2\x80\xa6", 72) + 48, 112});
    } else {
        rect.width = std::max(small_width_or(ui, "Save as new", 88) + 48, 112);
    }
    return rect;
}

// Unlike editor_save_buttons_width, this compares the bare page width with 1154, whatever the
// sidebar's state.
int32_t save_buttons_width(int32_t page_width, UI_State* ui) {
    bool linked = reader_linked(ui);
    int32_t buttons = 0, offset = 0;
    if (page_width < 1154) {
        buttons = linked ? 136 : 88;
        offset = -674;
    } else {
        buttons = std::max(small_width_or(ui, "Save as new", 88) + 48, 112) +
                  std::max(small_width_or(ui, "New", 24) + 48, 40) + 8;
        if (linked)
            buttons += std::max({small_width_or(ui, "Save", 32) + 48, small_width_or(ui, "Saving\xe2\x80\xa6", 72) + 48,
                                 112}) + 8;
        offset = -654;
    }
    // Keeps the result between 388 and 432 px more than the buttons. Unlinked and without fonts,
    // the buttons take 136 + 72 + 8 = 216: a page of 1200 gives 546, raised to 604; 1300 gives
    // 646, kept; 1400 gives 746, cut to 648.
    return std::min(std::max(page_width + offset, buttons + 388), buttons + 432);
}
