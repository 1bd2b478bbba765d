// Where the whole-program tests put the main window, and where its Reader page draws what they click and read there
// (window coordinates at 100 %; the capture toolbar and the source text keep their place at any window width from
// 1280 up).
#pragma once

#include "domain/base/types.h"

inline constexpr Rect main_place{40, 40, 1280, 900};
inline constexpr int select_region_x = 329, ocr_to_text_x = 556, toolbar_y = 162;
// The first line of the Reader's source text.
inline constexpr Rect source_line{240, 262, 700, 36};
