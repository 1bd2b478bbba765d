// The Reader's capture toolbar, "Capture text (OCR)": Select region, Clear, OCR to text and OCR + Translate.
// It draws and acts every frame on the UI thread. What it asks of the shell (hiding and showing the main
// window around the selection, clearing the region, starting a scan) goes through the Reader's shell slots;
// an empty slot leaves its button disabled.
#pragma once

#include <array>
#include <cstdint>

#include "ui/toolkit/toolkit.h"

struct Capture_Toolbar_Layout {
    Rect panel{};
    std::array<Rect, 4> buttons{};      // Select region, Clear, OCR to text, OCR + Translate
    std::array<bool, 4> compact{};      // icon only
    int32_t row_height = 40;
};

// Button widths: label in the normal font + 48, at least 40 (the listed defaults without a font).
std::array<int32_t, 4> capture_toolbar_widths(UI_State* ui);
Capture_Toolbar_Layout capture_toolbar_layout(UI_State* ui, int32_t x, int32_t y, int32_t width);
// busy: the scan controller is running and busy.
void draw_capture_toolbar(UI_State* ui, const Capture_Toolbar_Layout& layout, bool busy);
