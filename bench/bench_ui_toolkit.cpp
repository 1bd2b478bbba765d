// Frame time of the UI toolkit: a page of 50 widgets and 20 KB of mixed-script text, drawn headless on SDL's
// software renderer, once with every text cache emptied before the frame (cold) and once with the caches
// kept (warm); laying out the 20 KB text; and keystrokes in a long source text. Each figure prints its target
// beside it. Take CPU time on a loaded machine, pinned to two cores: taskset -c 0,1 bench_ui_toolkit
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "domain/base/utf8.h"
#include "ui/toolkit/bitmap_font_scale.h"
#include "ui/toolkit/toolkit.h"

namespace {

struct Bench_UI {
    SDL_Surface* surface = nullptr;
    UI_State ui{};
    Text_Draw_Cache cache{};
    int32_t percent = 100;
    std::string text;
    std::vector<std::string> items;

    explicit Bench_UI(int32_t scale_percent) {
        SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "dummy");
        SDL_Init(SDL_INIT_VIDEO);
        TTF_Init();
        surface = SDL_CreateSurface(1280 * scale_percent / 100, 900 * scale_percent / 100, SDL_PIXELFORMAT_ABGR8888);
        ui.renderer = SDL_CreateSoftwareRenderer(surface);
        SDL_SetRenderDrawBlendMode(ui.renderer, SDL_BLENDMODE_BLEND);
        ui_fill_theme(&ui);
        ui.text_cache = &cache;
        ui.settings.ui_scale_percent = &percent;
        load_ui_icons(&ui, "");
        open_ui_fonts(&ui, find_font());
        apply_ui_scale(&ui, scale_percent);
        // Measured as a window that has its colour emoji copies: none is made meanwhile.
        wait_for_bitmap_copies(120000);
        take_ready_bitmap_fonts(&ui);
        const char* samples[] = {
            "The quick brown fox jumps over the lazy dog. ",
            "\xe4\xbb\x8a\xe5\xa4\xa9\xe7\x9a\x84\xe5\xa4\xa9\xe6\xb0\x94\xe5\xbe\x88\xe5\xa5\xbd\xe3\x80\x82",
            "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe6\x96\x87\xe7\xab\xa0\xe3\x81\xa7\xe3\x81\x99\xe3\x80\x82",
            "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4 \xeb\xac\xb8\xec\x9e\xa5\xec\x9e\x85\xeb\x8b\x88\xeb\x8b\xa4. ",
            "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7 \xd8\xa8\xd8\xa7\xd9\x84\xd8\xb9\xd8\xa7\xd9\x84\xd9\x85. ",
            "\xe0\xa4\xa8\xe0\xa4\xae\xe0\xa4\xb8\xe0\xa5\x8d\xe0\xa4\xa4\xe0\xa5\x87 \xe0\xa4\xa6\xe0\xa5\x81\xe0\xa4\xa8\xe0\xa4\xbf\xe0\xa4\xaf\xe0\xa4\xbe\xe0\xa5\xa4 ",
        };
        for (size_t i = 0; text.size() < 20 * 1024; i++) {
            text += samples[i % 6];
            if (i % 12 == 11) text += '\n';
        }
        for (int i = 0; i < 12; i++) items.push_back("Language " + std::to_string(i));
    }

    ~Bench_UI() {
        clear_text_draw_entries(&cache);
        clear_document_textures(&cache);
        close_ui_fonts(&ui);
        free_ui_icons(&ui);
        SDL_DestroyRenderer(ui.renderer);
        SDL_DestroySurface(surface);
    }

    void draw_page() {
        SDL_SetRenderDrawColor(ui.renderer, 8, 16, 29, 255);
        SDL_RenderClear(ui.renderer);
        ui_begin_frame(&ui);
        ui.mouse_x = 100;
        ui.mouse_y = 30;
        for (int i = 0; i < 20; i++) {  // 20 buttons
            Button_Spec spec{};
            spec.label = i % 2 ? "Translate" : "Save word";
            spec.icon = i % 3 ? UI_Icon::Save : UI_Icon::None;
            spec.style = i % 6;
            spec.enabled = true;
            button(&ui, Rect{10 + (i % 10) * 124, 10 + (i / 10) * 44, 118, 36}, spec);
        }
        for (int i = 0; i < 10; i++) {  // 10 toolbar buttons
            clipped_button(&ui, Rect{10 + i * 124, 100, 118, 36}, "Recognize", UI_Icon::OCR, i % 2 == 0, false, true,
                           "Recognize the region.", 0);
        }
        for (int i = 0; i < 5; i++) {   // 5 + 5 options
            checkbox(&ui, Rect{10 + i * 160, 150, 150, 30}, "Side by side", i == 0, true);
            bool value = i % 2 == 0;
            toggle_button(&ui, Rect{10 + i * 160, 190, 150, 32}, "Hide original", &value, true);
        }
        Tab_Box_Geometry tabs{};
        const std::string_view labels[] = {"Azure", "OpenAI", "ElevenLabs"};
        tabs.tabs = tab_box_layout(&ui, 820, 150, 400, 43, labels);
        tabs.box = Rect{820, 192, 400, 60};
        const Tab_Spec specs[] = {{"Azure", true}, {"OpenAI", true}, {"ElevenLabs", true}};
        draw_tab_box(&ui, tabs, specs, 0);
        Dropdown_Spec dropdown{};
        dropdown.kind = Dropdown_Kind::Vocabulary_Language;
        dropdown.anchor = Rect{10, 240, 240, 36};
        dropdown.items = items;
        dropdown.count = static_cast<int64_t>(items.size());
        dropdown_selector(&ui, dropdown, "Language 3", true);
        Percent_Stepper_Layout stepper{Rect{260, 240, 140, 36}, Rect{260, 240, 36, 36}, Rect{300, 240, 56, 36},
                                       Rect{360, 240, 36, 36}};
        percent_stepper(&ui, stepper, 100, "interface scale");
        for (int i = 0; i < 5; i++) {   // 5 labels and panel headers
            draw_panel_header(&ui, Rect{410 + i * 170, 240, 160, 60}, UI_Icon::Globe, "Translation", "Service");
        }
        Scrollbar_State scroll{};
        Saved_Clip saved = save_clip_rect(ui.renderer);
        Rect area{10, 310, 1250, 580};
        set_clip_rect_intersected(ui.renderer, area, saved);
        draw_document_text(&ui, text, nullptr, 10, 310, 1230, ui_colour(&ui, 15), 1, 255);
        restore_clip_rect(ui.renderer, saved);
        Scrollbar_Geometry thumb = scrollbar_track_rect(&ui, area, 4000, &scroll);
        draw_scrollbar(&ui, scroll.track, thumb, false);
        draw_tooltip(&ui, Rect{0, 0, 1280, 900});
        SDL_FlushRenderer(ui.renderer);
        end_document_texture_frame(&cache);
        frame_arena_reset(&ui.frame);
    }
};

void BM_Page_Cold(benchmark::State& state) {
    Bench_UI bench(static_cast<int32_t>(state.range(0)));
    for (auto _ : state) {
        clear_text_draw_entries(&bench.cache);
        clear_document_textures(&bench.cache);
        bench.draw_page();
    }
}

void BM_Page_Warm(benchmark::State& state) {
    Bench_UI bench(static_cast<int32_t>(state.range(0)));
    bench.draw_page();
    for (auto _ : state) bench.draw_page();
    state.SetLabel(state.range(0) == 100 ? "target <= 4 ms" : "target <= 6 ms");
}

// Laying out the 20 KB text alone (shaping with fallback fonts and wrapping), without drawing it, the way the
// long-text tiles lay it out: in pieces, one per paragraph or run of lines.
void BM_Text_Layout(benchmark::State& state) {
    Bench_UI bench(100);
    size_t pieces = 0;
    for (auto _ : state) {
        Editor_Flow flow{};
        bool laid_out = update_editor_flow(&flow, bench.ui.fonts.normal, bench.text, 1230, 1, true, false);
        benchmark::DoNotOptimize(laid_out);
        pieces = flow.lines.size();
        clear_editor_flow(&flow);
    }
    state.counters["pieces"] = static_cast<double>(pieces);
    state.SetLabel("target <= 5 ms");
}

// Typing into the Reader's source text area filled to (almost) its 8,000-code-point limit: one character typed
// and taken back with Backspace per iteration, at the end or in the middle, each followed by a drawn frame.
// Reports the time per keystroke and the share of the flow's lines laid out again. The texts: Latin words with
// Cyrillic, Japanese and Korean ones; the same with Arabic and Devanagari (scripts taller than the line); and
// English and Arabic with numbers, in paragraphs of either direction, which are laid out by their runs.
enum class Keystroke_Text : int64_t { Latin = 0, Tall_Scripts = 1, Arabic_English = 2 };

void BM_Keystroke(benchmark::State& state) {
    bool middle = state.range(0) == 1;
    auto kind = static_cast<Keystroke_Text>(state.range(1));
    Bench_UI bench(100);
    UI_State& ui = bench.ui;
    const char* words[] = {"reading", "foreign", "text", "\xd1\x87\xd1\x82\xd0\xb5\xd0\xbd\xd0\xb8\xd0\xb5",
                           "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "\xec\x9d\xbd\xea\xb8\xb0",
                           "\xd9\x82\xd8\xb1\xd8\xa7\xd8\xa1\xd8\xa9", "\xe0\xa4\xaa\xe0\xa4\xa2\xe0\xa4\xa8\xe0\xa4\xbe"};
    // English and Arabic alternate; a paragraph of 39 words starts on a different word each time, so paragraphs
    // open in either direction.
    const char* arabic_english[] = {"reading", "\xd9\x82\xd8\xb1\xd8\xa7\xd8\xa1\xd8\xa9", "foreign",
                                    "\xd8\xa7\xd9\x84\xd9\x86\xd8\xb5", "text", "2024",
                                    "\xd8\xa7\xd9\x84\xd8\xa3\xd8\xac\xd9\x86\xd8\xa8\xd9\x8a",
                                    "\xd9\x83\xd8\xaa\xd8\xa7\xd8\xa8"};
    const char* const* list = kind == Keystroke_Text::Arabic_English ? arabic_english : words;
    size_t word_count = kind == Keystroke_Text::Latin ? 6 : 8;
    size_t paragraph = kind == Keystroke_Text::Arabic_English ? 39 : 40;
    std::string value;
    size_t code_points = 0;
    for (size_t i = 0; code_points < 7990; i++) {
        std::string word = list[i % word_count];
        value += word;
        value += (i % paragraph == paragraph - 1) ? "\n" : " ";
        code_points = utf8_count_code_points(value);
    }
    bind_input_value(&ui, Input_Field::Manual_Text, &value);
    ui.active_field = Input_Field::Manual_Text;
    Editor_Layout manual_text_layout{};  // the source area keeps its layout, as in the Reader
    ui.input_layouts[static_cast<size_t>(Input_Field::Manual_Text)] = &manual_text_layout;
    Text_Input_State& slot = ui.inputs[static_cast<size_t>(Input_Field::Manual_Text)];
    Text_Area_Args args{};
    args.field = Input_Field::Manual_Text;
    args.value = &value;
    args.slot = &slot;
    args.default_height = 600;
    args.minimum_height = 80;
    args.maximum_height = 800;
    args.zoom_footer = true;  // the Reader's source area counts its code points for the footer counter
    auto frame = [&] {
        SDL_SetRenderDrawColor(ui.renderer, 8, 16, 29, 255);
        SDL_RenderClear(ui.renderer);
        text_area(&ui, Rect{10, 10, 1200, 0}, args);
        SDL_FlushRenderer(ui.renderer);
        end_document_texture_frame(&bench.cache);
        frame_arena_reset(&ui.frame);
    };
    int64_t position = middle ? static_cast<int64_t>(utf8_floor_boundary(value, value.size() / 2)) : static_cast<int64_t>(value.size());
    slot.caret = slot.anchor = position;
    frame();
    double relaid = 0, total = 0;
    for (auto _ : state) {
        std::vector<TTF_Text*> before;
        for (const Flow_Line& line : manual_text_layout.flow.lines) before.push_back(line.text);
        insert_active_input_text(&ui, "a", Text_Edit_Kind::Typed);
        frame();
        delete_active_input_backward(&ui, false);
        frame();
        size_t kept = 0;
        for (const Flow_Line& line : manual_text_layout.flow.lines) {
            kept += std::find(before.begin(), before.end(), line.text) != before.end();
        }
        relaid += static_cast<double>(manual_text_layout.flow.lines.size() - kept);
        total += static_cast<double>(manual_text_layout.flow.lines.size());
    }
    state.SetItemsProcessed(state.iterations() * 2);  // keystrokes
    state.counters["lines"] = static_cast<double>(manual_text_layout.flow.lines.size());
    state.counters["relaid_share"] = total > 0 ? relaid / total : 0;
    state.counters["ms_per_key"] = benchmark::Counter(static_cast<double>(state.iterations() * 2),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel(kind == Keystroke_Text::Arabic_English ? "target <= 2 ms per key" : "target <= 1.6 ms per key");
    clear_editor_layout(&manual_text_layout);
    ui.input_layouts[static_cast<size_t>(Input_Field::Manual_Text)] = nullptr;
    free_all_text_histories(&ui);
}

}  // namespace

BENCHMARK(BM_Keystroke)->ArgsProduct({{0, 1}, {0, 1, 2}})->ArgNames({"middle", "text"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Text_Layout)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Page_Cold)->Arg(100)->Arg(150)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Page_Warm)->Arg(100)->Arg(150)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
