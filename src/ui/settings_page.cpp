// The Settings page.
#include "app/app.h"
#include "ui/pages.h"
#include "ui/reader/configuration_bar.h"

void draw_settings_page(UI_Shell* shell, int32_t width, int32_t height) {
    (void)height;
    UI_State* ui = &shell->ui;
    draw_configuration_bar(ui, width, UI_Page::Settings, false);
    draw_large_label(ui, "Settings", configuration_bar_rect(ui, width).title);
}
