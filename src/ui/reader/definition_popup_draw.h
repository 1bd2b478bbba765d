// Drawing the definition popup and the hover preview of a saved word (definition_popup_draw.cpp). The result
// pane calls them while it draws: the popup while it is open, the preview while a saved word's underline is
// hovered. UI thread only.
#pragma once

#include <cstdint>
#include <string>

#include "ui/toolkit/toolkit.h"

// Where the popup goes: its rectangle and the header and footer heights (logical pixels).
struct Popup_Geometry {
    Rect rect{};
    int32_t header = 100;
    int32_t footer = 48;
};

// The popup beside `anchor` (the selected word's box) inside `pane`, or the window (below a 384 px pane),
// for a form of `form_height`. `editing_narrow_header`: edit mode, services on and a narrow popup.
Popup_Geometry reader_definition_popup_geometry(Rect pane, Rect anchor, int32_t form_height, int32_t window_height,
                                                bool editing_narrow_header, bool services_enabled);

// One labelled field of the form; returns the height of its row.
int32_t reader_popup_field_row(UI_State* ui, Input_Field field, std::string_view label, std::string* value,
                               Text_Input_State* slot, int32_t x, int32_t y, int32_t width, bool draw, bool enabled,
                               int64_t sense_index);
// Lays out (and with `draw` draws) the form at (x, y); returns its height.
int32_t reader_popup_form_content(UI_State* ui, int32_t x, int32_t y, int32_t width, bool draw, bool enabled);

void draw_reader_definition_popup(UI_State* ui, Rect pane, Rect anchor);
// Start of a drawn frame, before anything on the page: the popup covers the page only in the frames it is drawn
// in. Its rectangle stays through the frame after one that drew it (the page's widgets are drawn before the popup
// and must not take the pointer under it); when a frame passed without drawing it (closed, its word scrolled away,
// another page shown) the gate's rectangle and the routing areas are forgotten, so that it leaves no dead area.
void begin_reader_popup_frame(UI_State* ui);

// A saved word under the pointer: where its text lies and the card its underline names.
struct Saved_Word_Span {
    int64_t unit_index = 0;
    int64_t start = 0;
    int64_t end = 0;
    int64_t card_id = 0;
};
void draw_saved_vocabulary_preview(UI_State* ui, Rect pane, Rect anchor, const Saved_Word_Span& span);
