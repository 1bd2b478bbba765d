// The widget gallery: one of each toolkit widget drawn in a real window at a given UI scale, read back from
// the renderer and written as a PNG. The gallery test compares the PNG with a stored reference.
//
//   quenlith_ui_gallery <output.png> <scale percent>
//
// Rendering goes through SDL's software renderer so that the pixels do not depend on a graphics driver; the
// mouse state is fixed so that hover colours are part of the picture.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "ui/toolkit/toolkit.h"

// Draws one frame from back to front, which is why the open list and the tooltip come last.
// Coordinates are unscaled, for a page 900 wide and 880 high; main sizes the window by the scale.
// The mouse position is written after ui_begin_frame and no events are polled, so the hover state
// is the same from run to run.
static void draw_gallery(UI_State* ui) {
    SDL_SetRenderDrawColor(ui->renderer, 0x08, 0x10, 0x1d, 255);
    SDL_RenderClear(ui->renderer);
    ui_begin_frame(ui);
    ui->mouse_x = 150;  // over the second button
    ui->mouse_y = 30;

    draw_large_label(ui, "Widget gallery", Rect{20, 4, 300, 40});
    const char* labels[] = {"Style 0", "Style 1", "Delete", "Style 3", "Style 4", "Style 5"};
    // The buttons are 84 px wide and 88 px apart, so style 5 ends at x = 230 + 440 + 84 = 754,
    // just left of the disabled button at 760.
    for (int style = 0; style < 6; style++) {
        Button_Spec spec{};
        spec.label = labels[style];
        spec.icon = style == 0 ? UI_Icon::Save : UI_Icon::None;
        spec.style = style;
        spec.enabled = true;
        spec.selected = style == 1;
        button(ui, Rect{230 + 88 * style, 12, 84, 36}, spec);
    }
    Button_Spec disabled{};
    disabled.label = "Disabled";
    disabled.style = 3;
    button(ui, Rect{760, 12, 100, 36}, disabled);
    Button_Spec play{};
    play.label = "Play";
    play.glyph = 1;
    play.enabled = true;
    play.centered = true;
    button(ui, Rect{20, 56, 110, 36}, play);
    play.label = "Pause";
    play.glyph = 2;
    button(ui, Rect{136, 56, 110, 36}, play);
    clipped_button(ui, Rect{252, 56, 36, 36}, "Copy", UI_Icon::Copy, true, false, true, "", 4);
    link_button(ui, Rect{300, 58, 160, 36}, "Open the web site", "");
    checkbox(ui, Rect{470, 56, 110, 36}, "Above", true, true);
    checkbox(ui, Rect{580, 56, 140, 36}, "Side by side", false, true);
    bool on = true, off = false;
    toggle_button(ui, Rect{20, 100, 200, 32}, "Hide original", &on, true);
    toggle_button(ui, Rect{230, 100, 200, 32}, "Monitor mode", &off, false);
    draw_recommended_label(ui, Rect{440, 98, 400, 62}, "Azure Translator", "Fast and accurate for most languages.", true);

    // Tab box with a panel header inside.
    Tab_Box_Geometry tabs{};
    const std::string_view tab_labels[] = {"Azure", "OpenAI", "ElevenLabs"};
    tabs.tabs = tab_box_layout(ui, 20, 170, 400, 43, tab_labels);
    // The box starts at y 212, one pixel above the end of the tab row (170 + 43 = 213), so tabs
    // and box share a line. The content is the box inset by 12 px on each side: 400 - 24 = 376
    // wide, 160 - 24 = 136 high.
    tabs.box = Rect{20, 212, 400, 160};
    tabs.content = Rect{32, 224, 376, 136};
    const Tab_Spec tab_specs[] = {{"Azure", true}, {"OpenAI", true}, {"ElevenLabs", false}};
    draw_tab_box(ui, tabs, tab_specs, 1);
    draw_panel_header(ui, Rect{32, 224, 376, 70}, UI_Icon::Shield, "Service keys", "Stored in the system keyring.");
    draw_icon_title(ui, Rect{32, 300, 376, 60}, UI_Icon::Globe, "Translation", "Target language and service.");

    // Toolbar row, collapsed to icons where it does not fit.
    const int32_t widths[] = {130, 110, 120, 100};
    const int64_t order[] = {3, 2};
    // The widths add up to 460 and the row is 380 wide, so the four buttons cannot all keep their
    // full width and the picture shows the collapsed form too.
    Toolbar_Row_Result row = toolbar_row_layout(Rect{440, 176, 380, 40}, widths, order, true);
    const UI_Icon icons[] = {UI_Icon::Select_Region, UI_Icon::Clear, UI_Icon::OCR, UI_Icon::OCR_Translate};
    const char* names[] = {"Select region", "Clear", "Recognize", "Translate"};
    for (size_t i = 0; i < row.rects.size(); i++) {
        clipped_button(ui, row.rects[i], names[i], icons[i], row.collapsed[i], false, true, "", 0);
    }
    Percent_Stepper_Layout stepper{Rect{440, 230, 140, 36}, Rect{440, 230, 36, 36}, Rect{480, 230, 56, 36},
                                   Rect{540, 230, 36, 36}};
    percent_stepper(ui, stepper, 60, "interface scale");

    // Drop-down: the anchor and its open list.
    static const std::vector<std::string> languages = {"English", "German", "Japanese", "Korean", "Chinese (Simplified)"};
    Dropdown_Spec dropdown{};
    dropdown.kind = Dropdown_Kind::Vocabulary_Sort;
    dropdown.anchor = Rect{600, 230, 220, 36};
    dropdown.items = languages;
    dropdown.count = static_cast<int64_t>(languages.size());
    dropdown.selected = 2;
    dropdown.footer = "5 languages";
    // The list is opened by setting the state directly instead of by a click, before the selector
    // and the list are drawn. Row 3 is highlighted while row 2 is selected, so the two looks
    // appear on different rows.
    if (ui->dropdown.kind == Dropdown_Kind::None) {
        ui->dropdown.kind = dropdown.kind;
        ui->dropdown.highlighted = 3;
    }
    dropdown_selector(ui, dropdown, "Japanese", true);

    // Source pane header, scrollbar, splitter, framed list rows, caret.
    Source_Pane_Layout pane{};
    pane.rect = Rect{20, 384, 400, 150};
    pane.title_x = 60;
    pane.title_y = 398;
    pane.title_width = 300;
    pane.toggle = Rect{376, 392, 36, 36};
    pane.divider = Rect{21, 440, 398, 1};
    source_pane_header(ui, pane, "Source text");
    draw_text(ui, ui->renderer, "Latin, 中文, 日本語, 한국어, العربية, हिन्दी, ไทย", 32, 450, ui_colour(ui, 15),
              Font_Size::Source_Text, 370);
    Scrollbar_State scroll{};
    scroll.offset = 40;
    // This call also fills scroll.track, which the next line draws, so it must run first.
    Scrollbar_Geometry thumb = scrollbar_track_rect(ui, Rect{20, 384, 400, 150}, 420, &scroll);
    draw_scrollbar(ui, scroll.track, thumb, false);
    Drag_Handle splitter{};
    splitter.rect = Rect{20, 536, 400, 12};
    splitter.axis = 1;
    draw_splitter(ui, &splitter);
    for (int i = 0; i < 3; i++) {
        draw_framed_box(ui, Rect{440, 384 + 44 * i, 380, 44}, i == 1, false);
        draw_text(ui, ui->renderer, i == 1 ? "Selected word" : "Word", 452, static_cast<float>(394 + 44 * i),
                  ui_colour(ui, 15), Font_Size::Small, 0);
    }
    draw_focus_outline(ui, Rect{440, 520, 380, 40});
    draw_caret(ui, 0, 0, Float_Rect{452, 528, 1, 18}, 1, 20);

    // Every icon, tinted.
    for (int i = 1; i < ui_icon_count; i++) {
        // Nineteen icons to a line: icon 19 lands at x 20 + 30 * 18 = 560, and icon 20 wraps to x
        // 20, y 630.
        int col = (i - 1) % 19, line = (i - 1) / 19;
        draw_ui_icon(ui, static_cast<UI_Icon>(i), Rect{20 + 30 * col, 600 + 30 * line, 24, 24}, ui_colour(ui, 19));
    }

    // Text fields: a search field, a masked service key and the source text area with its size footer.
    static std::string search = "caf\xc3\xa9", key = "sk-0123456789abcdef", source = "Typed source text:\n"
                                "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e and \xd8\xa7\xd9\x84\xd8\xb9\xd8\xb1\xd8\xa8\xd9\x8a\xd8\xa9 on one page.";
    Text_Input_Args field{};
    field.field = Input_Field::Vocabulary_Search;
    field.value = &search;
    field.slot = &ui->inputs[static_cast<size_t>(Input_Field::Vocabulary_Search)];
    field.placeholder = "Search";
    text_input(ui, Rect{20, 730, 300, 40}, field);
    // The spec is reused, so field, value and slot have to change together: a stale slot would
    // pair this text with the search field's state.
    field.field = Input_Field::OpenAI_Key;
    field.value = &key;
    field.slot = &ui->inputs[static_cast<size_t>(Input_Field::OpenAI_Key)];
    field.placeholder = "API key";
    field.masked = true;
    text_input(ui, Rect{20, 780, 300, 40}, field);
    Text_Area_Args area{};
    area.field = Input_Field::Manual_Text;
    area.value = &source;
    area.slot = &ui->inputs[static_cast<size_t>(Input_Field::Manual_Text)];
    // Equal default, minimum and maximum heights pin the area to 150 px; the rectangle passed
    // below leaves its height at 0.
    area.default_height = area.minimum_height = area.maximum_height = 150;
    area.zoom_footer = true;
    text_area(ui, Rect{340, 722, 540, 0}, area);

    // The open list and the tooltip lie on top of everything.
    draw_dropdown_list(ui, dropdown);
    set_tooltip(ui, tooltip_text("Copy", "Copy the selected text to the clipboard."), Rect{600, 660, 36, 36});
    // The pointer moves only now, after the list has been drawn, so the tooltip gets its own
    // position without changing any hover colour above.
    ui->mouse_x = 640;
    ui->mouse_y = 690;
    draw_tooltip(ui, Rect{0, 0, 900, 880});
    end_document_texture_frame(ui->text_cache);
    frame_arena_reset(&ui->frame);
}

// Returns 0 only when the PNG was written, 1 when setup, read-back or writing fails, and 2 for a
// wrong number of arguments.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: quenlith_ui_gallery <output.png> <scale percent>\n");
        return 2;
    }
    int percent = std::atoi(argv[2]);
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
    if (!SDL_Init(SDL_INIT_VIDEO) || !TTF_Init()) {
        std::fprintf(stderr, "SDL initialization failed: %s\n", SDL_GetError());
        return 1;
    }
    static UI_State ui{};
    static Text_Draw_Cache cache{};
    int32_t stored_percent = percent;
    // The window grows with the scale so that the whole page fits: a scale of 1.5 gives 1350 by
    // 1320.
    float scale = static_cast<float>(normalize_scale_percent(percent)) / 100.0f;
    if (!SDL_CreateWindowAndRenderer("Quenlith widget gallery", static_cast<int>(900 * scale),
                                     static_cast<int>(880 * scale), 0, &ui.window, &ui.renderer)) {
        std::fprintf(stderr, "Window creation failed: %s\n", SDL_GetError());
        return 1;
    }
    SDL_SetRenderDrawBlendMode(ui.renderer, SDL_BLENDMODE_BLEND);
    ui_fill_theme(&ui);
    ui.text_cache = &cache;
    // ui keeps pointers to these settings, so stored_percent and source_zoom must live as long as
    // ui is in use.
    ui.settings.ui_scale_percent = &stored_percent;
    int32_t source_zoom = 100;
    ui.settings.source_text_scale_percent = &source_zoom;
    load_ui_icons(&ui, "");
    std::string error = open_ui_fonts(&ui, find_font());
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    apply_ui_scale(&ui, percent);
    SDL_ShowWindow(ui.window);
    SDL_SyncWindow(ui.window);

    draw_gallery(&ui);
    // Read back before SDL_RenderPresent: after presenting, the contents of the back buffer are no
    // longer defined.
    SDL_Surface* shot = SDL_RenderReadPixels(ui.renderer, nullptr);
    SDL_Surface* rgb = shot ? SDL_ConvertSurface(shot, SDL_PIXELFORMAT_BGR24) : nullptr;
    int status = 1;
    if (rgb) {
        // BGR24 has the byte order OpenCV expects. The Mat wraps the surface's pixels without
        // copying and uses its pitch as the row step, so rgb must stay alive until imwrite is
        // done.
        cv::Mat image(rgb->h, rgb->w, CV_8UC3, rgb->pixels, static_cast<size_t>(rgb->pitch));
        status = cv::imwrite(argv[1], image) ? 0 : 1;
    } else {
        std::fprintf(stderr, "Could not read the window back: %s\n", SDL_GetError());
    }
    SDL_RenderPresent(ui.renderer);
    if (rgb) SDL_DestroySurface(rgb);
    if (shot) SDL_DestroySurface(shot);
    // Textures go before the renderer they belong to, and fonts before TTF_Quit.
    clear_text_draw_entries(&cache);
    clear_document_textures(&cache);
    close_ui_fonts(&ui);
    free_ui_icons(&ui);
    SDL_DestroyRenderer(ui.renderer);
    SDL_DestroyWindow(ui.window);
    TTF_Quit();
    SDL_Quit();
    return status;
}
