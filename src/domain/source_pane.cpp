/*
 * Compares pane layouts and snaps scale percents to tens.
 */
#include "domain/source_pane.h"

bool source_pane_settings_equal(const Source_Pane_Settings& a, const Source_Pane_Settings& b) {
    return a.collapsed == b.collapsed && a.text_height == b.text_height && a.column_fraction == b.column_fraction;
}

int32_t normalize_scale_percent(int32_t percent) {
    int32_t clamped = percent < 60 ? 60 : (percent > 150 ? 150 : percent);
    // 94 gives 99 / 10 * 10 = 90; 95 gives 100.
    return (clamped + 5) / 10 * 10;
}
