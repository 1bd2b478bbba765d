// Layout values that the settings file stores and the UI toolkit applies: the source pane layout and the
// scale percents. Kept here, below both, so that the two agree on one definition.
#pragma once

#include <cstdint>

// Layout of a source pane (Reader or History).
struct Source_Pane_Settings {
    bool collapsed = false;
    int32_t text_height = 0;      // logical pixels; below 1 means automatic (0)
    float column_fraction = 0.0f; // strictly between 0 and 1, else automatic (0)
};

// Equal when `collapsed` agrees, the text heights are equal and the column fractions compare equal as
// floating-point numbers (NaN is never equal).
bool source_pane_settings_equal(const Source_Pane_Settings& a, const Source_Pane_Settings& b);

// Clamps a scale percent to 60..150 and rounds it to the nearest multiple of 10 (a remainder of 5 rounds
// up). Used for the UI scale and both text zooms.
int32_t normalize_scale_percent(int32_t percent);
