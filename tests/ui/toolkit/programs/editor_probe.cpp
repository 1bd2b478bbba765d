// A small window with a text area (the Reader's source text field) and a single-line search field, driven
// by real X events: the editor test types into it with xdotool. Prints "ready" once drawn, and both texts
// when Escape closes it (F5 prints a snapshot line).
#include <cstdio>
#include <string>

#include "ui/toolkit/toolkit.h"

static std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += "\\n";
        else if (c == '\\') out += "\\\\";
        else out += c;
    }
    return out;
}

int main() {
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
    // Presses count as one double click when they are read within this time; on a loaded machine a frame drawn
    // between the two presses of a double click can take longer than the usual half second.
    SDL_SetHint(SDL_HINT_MOUSE_DOUBLE_CLICK_TIME, "3000");
    if (!SDL_Init(SDL_INIT_VIDEO) || !TTF_Init()) {
        std::fprintf(stderr, "SDL initialization failed: %s\n", SDL_GetError());
        return 1;
    }
    static UI_State ui{};
    static Text_Draw_Cache cache{};
    static Editor_Layout manual_text_layout{};  // the source area keeps its layout, as in the Reader
    ui.input_layouts[static_cast<size_t>(Input_Field::Manual_Text)] = &manual_text_layout;
    int32_t percent = 100;
    if (!SDL_CreateWindowAndRenderer("Quenlith editor probe", 900, 720, 0, &ui.window, &ui.renderer)) {
        std::fprintf(stderr, "Window creation failed: %s\n", SDL_GetError());
        return 1;
    }
    SDL_SetRenderDrawBlendMode(ui.renderer, SDL_BLENDMODE_BLEND);
    ui_fill_theme(&ui);
    ui.text_cache = &cache;
    ui.settings.ui_scale_percent = &percent;
    std::string error = open_ui_fonts(&ui, find_font());
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    apply_ui_scale(&ui, 100);
    std::string manual, search;
    bool running = true, announced = false;
    while (running) {
        SDL_Event event;
        while (SDL_PollEvent(&event)) {
            switch (event.type) {
            case SDL_EVENT_QUIT: running = false; break;
            case SDL_EVENT_MOUSE_MOTION:
                ui.mouse_x = static_cast<int32_t>(event.motion.x);
                ui.mouse_y = static_cast<int32_t>(event.motion.y);
                break;
            case SDL_EVENT_MOUSE_BUTTON_DOWN:
                if (event.button.button == SDL_BUTTON_LEFT) {
                    ui.mouse_x = static_cast<int32_t>(event.button.x);
                    ui.mouse_y = static_cast<int32_t>(event.button.y);
                    ui.left_pressed = true;
                    ui.left_held = true;
                    ui.click_count = event.button.clicks;
                }
                break;
            case SDL_EVENT_MOUSE_BUTTON_UP:
                if (event.button.button == SDL_BUTTON_LEFT) {
                    ui.left_released = true;
                    ui.left_held = false;
                }
                break;
            case SDL_EVENT_KEY_DOWN:
                if (event.key.key == SDLK_ESCAPE) running = false;
                else if (event.key.key == SDLK_F5) {  // a snapshot of both texts
                    std::printf("snapshot manual=%s search=%s\n", escaped(manual).c_str(), escaped(search).c_str());
                    std::fflush(stdout);
                }
                else active_input_key(&ui, event.key.key, event.key.mod, event.key.repeat);
                break;
            case SDL_EVENT_TEXT_INPUT:
                insert_active_input_text(&ui, event.text.text, Text_Edit_Kind::Typed);
                break;
            default: break;
            }
            if (ui.left_pressed || ui.left_released) break;  // one press or release per frame
        }
        SDL_SetRenderDrawColor(ui.renderer, 8, 16, 29, 255);
        SDL_RenderClear(ui.renderer);
        ui_begin_frame(&ui);
        Text_Area_Args area{};
        area.field = Input_Field::Manual_Text;
        area.value = &manual;
        area.slot = &ui.inputs[static_cast<size_t>(Input_Field::Manual_Text)];
        area.placeholder = "Type here";
        area.default_height = 200;
        area.minimum_height = 80;
        area.maximum_height = 400;
        text_area(&ui, Rect{20, 20, 500, 0}, area);
        Text_Input_Args field{};
        field.field = Input_Field::Vocabulary_Search;
        field.value = &search;
        field.slot = &ui.inputs[static_cast<size_t>(Input_Field::Vocabulary_Search)];
        field.placeholder = "Search";
        text_input(&ui, Rect{20, 300, 400, 40}, field);
        SDL_RenderPresent(ui.renderer);
        end_document_texture_frame(&cache);
        frame_arena_reset(&ui.frame);
        ui.left_pressed = false;
        ui.left_released = false;
        if (!announced) {
            std::printf("ready\n");
            std::fflush(stdout);
            announced = true;
        }
        SDL_Delay(8);
    }
    std::printf("manual=%s\nsearch=%s\n", escaped(manual).c_str(), escaped(search).c_str());
    std::fflush(stdout);
    free_all_text_histories(&ui);
    clear_editor_layout(&manual_text_layout);
    clear_text_draw_entries(&cache);
    clear_document_textures(&cache);
    close_ui_fonts(&ui);
    SDL_DestroyRenderer(ui.renderer);
    SDL_DestroyWindow(ui.window);
    TTF_Quit();
    SDL_Quit();
    return 0;
}
