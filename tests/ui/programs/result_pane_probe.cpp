// The Reader's result pane in a real window, driven by real X events: a 12-unit document of English and
// Japanese sentences with a saved two-word phrase ("New York") in a database of its own, drawn in one
// arrangement at one UI scale. Not part of the product; the pane test runs it under a private X server.
//
//   quenlith_result_pane_probe <folder> <scale percent> <interleaved|translation-only|aligned|separate|whole|mixed|bidi>
//
// "mixed" is the whole-text arrangement with a first line that holds both writing directions and a second
// line with colour emoji; it prints the boxes "the", "peace" and "arabic" (the first Arabic word) of the first
// line and "smile", "family" (a ZWJ sequence), "flag" and "thumb" (with a skin tone) of the second.
// "bidi" is the aligned arrangement of the lines with right-to-left text of tests/support/bidi_text_cases.h,
// each translated as itself; it prints the boxes "two" and "zero" of the first line's "250" and is ready once
// drawn (it has no saved phrase).
//
// Prints "ready" once the saved phrase is underlined, and the boxes (window pixels) of a few words:
// "box word=x,y,w,h" for "word" with the space before it, "box phrase=..." for the phrase, "box last=..." for
// the last word of the first line. Keys: F5 prints "snapshot open=<0|1> selected=<text> status=<text>";
// F6 writes <folder>/pane.png and prints "shot"; F7 edits the Reader's source text (the translation becomes
// stale) and prints "edited"; Ctrl+C copies the selection and prints "clipboard=<text>"; Escape ends.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "../../support/bidi_text_cases.h"
#include "app/app.h"
#include "domain/normalize.h"
#include "storage/cards.h"
#include "storage/repository.h"
#include "ui/reader/reader.h"
#include "ui/toolkit/bitmap_font_scale.h"

static std::string escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += "\\n";
        else if (c == '\\') out += "\\\\";
        else out += c;
    }
    return out;
}

static const char* const sources[12] = {
    "We read a word, then more.",
    "東京は日本の首都です。",
    "She moved to New York last spring.",
    "駅まで歩いて十分かかります。",
    "The museum opens at nine.",
    "今日は雨が降っています。",
    "Tickets are cheaper online.",
    "この本はとても面白い。",
    "New York never sleeps, they say.",
    "私は毎朝コーヒーを飲みます。",
    "The last train leaves at midnight.",
    "週末に友達と会います。",
};
static const char* const translations[12] = {
    "Wir lesen ein Wort, dann mehr.",
    "Tokio ist die Hauptstadt Japans.",
    "Sie zog letzten Frühling nach New York.",
    "Bis zum Bahnhof sind es zehn Minuten zu Fuß.",
    "Das Museum öffnet um neun.",
    "Heute regnet es.",
    "Karten sind online billiger.",
    "Dieses Buch ist sehr interessant.",
    "New York schläft nie, sagt man.",
    "Ich trinke jeden Morgen Kaffee.",
    "Der letzte Zug fährt um Mitternacht.",
    "Am Wochenende treffe ich Freunde.",
};

static const char* const mixed_sources[2] = {
    "هذا نص تجريبي. The word means peace.",
    "A smile 😀, a family 👨‍👩‍👧‍👦, a flag 🇯🇵 and a thumb 👍🏽.",
};

// The lines with right-to-left text, one unit each, translated as themselves.
static Document bidi_document() {
    Document document;
    document.id = 43;
    document.input_source = Input_Source::Text;
    document.detected_language = "he";
    document.segmentation = Text_Segmentation::Newline;
    for (const Bidi_Text_Case& c : bidi_text_cases()) {
        if (!document.text.empty()) document.text += "\n";
        document.text += c.text;
        Translation_Unit unit;
        unit.source_text = c.text;
        unit.translation = c.text;
        document.units.push_back(std::move(unit));
    }
    return document;
}

static Document probe_document(bool whole, bool mixed) {
    Document document;
    document.id = 41;
    document.input_source = Input_Source::Text;
    document.detected_language = "en";
    document.detection_confidence = 0.974f;
    document.detected = true;
    for (int i = 0; i < 12; i++) {
        if (i > 0) document.text += "\n";
        document.text += mixed && i < 2 ? mixed_sources[i] : sources[i];
    }
    if (whole) {
        document.segmentation = Text_Segmentation::Whole_Text;
        Translation_Unit unit;
        unit.source_text = document.text;
        for (int i = 0; i < 12; i++) {
            if (i > 0) unit.translation += "\n";
            unit.translation += translations[i];
        }
        document.units.push_back(std::move(unit));
        return document;
    }
    document.segmentation = Text_Segmentation::Sentence;
    for (int i = 0; i < 12; i++) {
        Translation_Unit unit;
        unit.source_text = sources[i];
        unit.translation = translations[i];
        unit.detected_language = i % 2 == 0 ? "en" : "ja";
        document.units.push_back(std::move(unit));
    }
    return document;
}

// The window box of [start, end) of a unit's source text, in device pixels.
static Rect source_box(UI_State* ui, int64_t unit, int64_t start, int64_t end, Rect pane) {
    Result_Layout& layout = ui->views->result_pane.reader_layout;
    if (layout.rows.empty()) return {};
    bool whole = layout.arrangement == Result_Arrangement::Whole;
    const Result_Row& row = layout.rows[whole ? 0 : static_cast<size_t>(unit)];
    if (whole) {
        const Document& document = ui->app->document;
        size_t at = 0;
        for (int64_t i = 0; i < unit; i++) at = document.text.find('\n', at) + 1;
        start += static_cast<int64_t>(at);
        end += static_cast<int64_t>(at);
    }
    Rect content = result_content_rect(pane);
    Result_Pane_Geometry g{};
    int32_t x = content.x, y = content.y + row.source_y;
    if (layout.geometry_width > 0) {
        x = content.x + layout.source_text_box.x;
        y = content.y + layout.source_text_box.y + row.source_y;
    }
    (void)g;
    Rect box{};
    Block_Flow runs = block_bidi_flow(ui, row.source);
    if (!runs.flow) {
        box = draw_text_range_rects(ui, row.source.text_object, static_cast<float>(x), static_cast<float>(y), start, end, 0,
                                    false, false, 1);
    }
    // A mixed-direction text: the box of the range in the run that holds it.
    for (const Flow_Line& line : runs.flow ? runs.flow->lines : std::vector<Flow_Line>{}) {
        int64_t from = std::max<int64_t>(start - line.start, 0), to = std::min<int64_t>(end - line.start, line.length);
        if (from >= to) continue;
        box = draw_text_range_rects(ui, line.text, static_cast<float>(x) + static_cast<float>(line.x) / runs.scale,
                                    static_cast<float>(y) + static_cast<float>(line.y) / runs.scale, from, to, 0, false,
                                    false, runs.scale);
    }
    float s = ui->ui_scale > 0 ? ui->ui_scale : 1;
    return Rect{static_cast<int32_t>(box.x * s), static_cast<int32_t>(box.y * s), static_cast<int32_t>(box.width * s),
                static_cast<int32_t>(box.height * s)};
}

static void print_box(const char* name, Rect r) {
    std::printf("box %s=%d,%d,%d,%d\n", name, r.x, r.y, r.width, r.height);
}

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <folder> <scale percent> <arrangement>\n", argv[0]);
        return 64;
    }
    std::string folder = argv[1];
    int32_t percent = std::atoi(argv[2]);
    std::string arrangement = argv[3];
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
    SDL_SetHint(SDL_HINT_MOUSE_DOUBLE_CLICK_TIME, "3000");
    if (!SDL_Init(SDL_INIT_VIDEO) || !TTF_Init()) {
        std::fprintf(stderr, "SDL initialization failed: %s\n", SDL_GetError());
        return 1;
    }

    // The database with the saved phrase.
    static Repository repository;
    std::string error = repository_open(&repository, folder + "/quenlith.db");
    if (!error.empty()) {
        std::fprintf(stderr, "database: %s\n", error.c_str());
        return 1;
    }
    Card card;
    card.source_text = "New York";
    card.normalized_source = normalize_for_match(card.source_text);
    card.translation = "New York";
    card.source_language = "en";
    card.target_language = "de";
    int64_t id = 0;
    int32_t count = 0;
    error = upsert_card(&repository, card, 1, &id, &count);
    if (!error.empty()) {
        std::fprintf(stderr, "card: %s\n", error.c_str());
        return 1;
    }

    static App app;
    app.repository = &repository;
    app.settings.target_language = "de";
    app.settings.show_word_boundaries = true;
    bool mixed = arrangement == "mixed";
    bool bidi = arrangement == "bidi";
    bool whole = arrangement == "whole" || mixed;
    app.settings.hide_original_text = arrangement == "translation-only";
    app.settings.segmented_text_layout = arrangement == "aligned" || bidi ? Segmented_Text_Layout::Left
                                         : arrangement == "separate"      ? Segmented_Text_Layout::Above
                                                                          : Segmented_Text_Layout::Line_By_Line;
    app.document = bidi ? bidi_document() : probe_document(whole, mixed);

    static UI_State ui{};
    static UI_View_State views{};
    static Text_Draw_Cache cache{};
    bind_view_state(&ui, &views);
    ui.app = &app;
    int32_t zoom = 100;
    ui.settings.ui_scale_percent = &percent;
    ui.settings.translation_text_scale_percent = &zoom;
    float scale = static_cast<float>(percent) / 100.0f;
    if (!SDL_CreateWindowAndRenderer("Quenlith result pane probe", static_cast<int>(900 * scale),
                                     static_cast<int>(720 * scale), 0, &ui.window, &ui.renderer)) {
        std::fprintf(stderr, "Window creation failed: %s\n", SDL_GetError());
        return 1;
    }
    SDL_SetRenderDrawBlendMode(ui.renderer, SDL_BLENDMODE_BLEND);
    ui_fill_theme(&ui);
    ui.text_cache = &cache;
    error = open_ui_fonts(&ui, find_font());
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    apply_ui_scale(&ui, percent);
    // The pane is compared with pictures of its emoji: their copies are waited for.
    wait_for_bitmap_copies(120000);
    take_ready_bitmap_fonts(&ui);
    SDL_SetWindowSize(ui.window, static_cast<int>(900 * scale), static_cast<int>(720 * scale));
    SDL_SyncWindow(ui.window);
    // The translation on screen was made from the editor's text: not stale until F7.
    views.reader.reader_text = app.document.text;
    views.reader.translated_source_text = app.document.text;
    views.reader.translated_document_id = app.document.id;

    Rect pane{0, 0, 900, 720};
    bool running = true, announced = false, shot_wanted = false;
    int frames = 0;
    uint64_t started = SDL_GetTicks();
    while (running) {
        SDL_Event event;
        bool copy = false, snapshot = false;
        while (SDL_PollEvent(&event)) {
            switch (event.type) {
            case SDL_EVENT_QUIT: running = false; break;
            case SDL_EVENT_MOUSE_MOTION:
                ui.mouse_x = static_cast<int32_t>(event.motion.x / scale);
                ui.mouse_y = static_cast<int32_t>(event.motion.y / scale);
                break;
            case SDL_EVENT_MOUSE_BUTTON_DOWN:
                if (event.button.button == SDL_BUTTON_LEFT) {
                    ui.mouse_x = static_cast<int32_t>(event.button.x / scale);
                    ui.mouse_y = static_cast<int32_t>(event.button.y / scale);
                    ui.left_pressed = true;
                    ui.left_held = true;
                    ui.click_count = event.button.clicks;
                }
                break;
            case SDL_EVENT_MOUSE_BUTTON_UP:
                if (event.button.button == SDL_BUTTON_LEFT) {
                    ui.mouse_x = static_cast<int32_t>(event.button.x / scale);
                    ui.mouse_y = static_cast<int32_t>(event.button.y / scale);
                    ui.left_released = true;
                    ui.left_held = false;
                }
                break;
            case SDL_EVENT_KEY_DOWN:
                if (event.key.key == SDLK_ESCAPE) running = false;
                else if (event.key.key == SDLK_F5) snapshot = true;
                else if (event.key.key == SDLK_F6) shot_wanted = true;
                else if (event.key.key == SDLK_F7) {
                    views.reader.reader_text += " Edited.";
                    std::printf("edited\n");
                    std::fflush(stdout);
                } else if (event.key.key == SDLK_C && (event.key.mod & SDL_KMOD_CTRL)) copy = true;
                break;
            default: break;
            }
            if (ui.left_pressed || ui.left_released || snapshot || copy || shot_wanted) break;
        }
        SDL_SetRenderDrawColor(ui.renderer, 8, 16, 29, 255);
        SDL_RenderClear(ui.renderer);
        ui_begin_frame(&ui);
        draw_result_pane(&ui, pane, false);
        if (copy) {
            bool copied = copy_reader_selection(&ui);
            char* text = SDL_GetClipboardText();
            std::printf("clipboard=%s\n", copied && text ? escaped(text).c_str() : "");
            SDL_free(text);
            std::fflush(stdout);
        }
        if (snapshot) {
            std::printf("snapshot open=%d selected=%s status=%s\n", views.reader.popup.open ? 1 : 0,
                        escaped(views.reader.popup.definition.selected_text).c_str(), escaped(app.status_message).c_str());
            std::fflush(stdout);
        }
        // The bidi document has no saved phrase: it is ready once its layout has settled.
        bool matched = bidi ? ++frames > 3 : !views.reader_matches.saved_matches.empty();
        if (shot_wanted && (matched || SDL_GetTicks() - started > 20000)) {
            SDL_Surface* shot = SDL_RenderReadPixels(ui.renderer, nullptr);
            SDL_Surface* rgb = shot ? SDL_ConvertSurface(shot, SDL_PIXELFORMAT_BGR24) : nullptr;
            if (rgb) {
                cv::Mat image(rgb->h, rgb->w, CV_8UC3, rgb->pixels, static_cast<size_t>(rgb->pitch));
                cv::imwrite(folder + "/pane.png", image);
            }
            if (rgb) SDL_DestroySurface(rgb);
            if (shot) SDL_DestroySurface(shot);
            std::printf("shot\n");
            std::fflush(stdout);
            shot_wanted = false;
        }
        SDL_RenderPresent(ui.renderer);
        end_document_texture_frame(&cache);
        frame_arena_reset(&ui.frame);
        ui.left_pressed = false;
        ui.left_released = false;
        if (!announced && matched && bidi) {
            std::string_view line = app.document.units[0].source_text;
            auto at = static_cast<int64_t>(line.find("250"));
            print_box("two", source_box(&ui, 0, at, at + 1, pane));
            print_box("zero", source_box(&ui, 0, at + 2, at + 3, pane));
            std::printf("ready\n");
            std::fflush(stdout);
            announced = true;
        }
        if (!announced && matched) {
            std::string_view first = app.document.units[0].source_text;
            if (whole) first = std::string_view(app.document.text).substr(0, app.document.text.find('\n'));
            size_t word = first.find(" word,");
            print_box("word", source_box(&ui, 0, static_cast<int64_t>(word), static_cast<int64_t>(word) + 7, pane));
            if (mixed) {
                std::string_view line = mixed_sources[0];
                for (const char* word : {"The", "peace", "هذا"}) {
                    auto at = static_cast<int64_t>(line.find(word));
                    print_box(std::string(word) == "هذا" ? "arabic" : word[0] == 'T' ? "the" : "peace",
                              source_box(&ui, 0, at, at + static_cast<int64_t>(std::string_view(word).size()), pane));
                }
                std::string_view second = mixed_sources[1];
                for (const char* name : {"smile", "family", "flag", "thumb"}) {
                    std::string_view emoji = name[0] == 's' ? "😀" : name[1] == 'a' ? "👨‍👩‍👧‍👦" : name[1] == 'l' ? "🇯🇵" : "👍🏽";
                    auto at = static_cast<int64_t>(second.find(emoji));
                    print_box(name, source_box(&ui, 1, at, at + static_cast<int64_t>(emoji.size()), pane));
                }
            }
            std::string_view third = sources[2];
            size_t phrase = third.find("New York");
            print_box("phrase", source_box(&ui, 2, static_cast<int64_t>(phrase), static_cast<int64_t>(phrase) + 8, pane));
            print_box("last", source_box(&ui, 0, static_cast<int64_t>(first.size()) - 5,
                                         static_cast<int64_t>(first.size()) - 1, pane));
            std::printf("ready\n");
            std::fflush(stdout);
            announced = true;
        }
        SDL_Delay(8);
    }
    release_view_state(&ui, &views);
    release_ui_toolkit(&ui);
    clear_text_draw_entries(&cache);
    clear_document_textures(&cache);
    app_destroy(&app);
    repository_close(&repository);
    SDL_DestroyRenderer(ui.renderer);
    SDL_DestroyWindow(ui.window);
    TTF_Quit();
    SDL_Quit();
    return 0;
}
