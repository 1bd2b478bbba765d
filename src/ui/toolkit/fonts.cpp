// Fonts and the UI scale: the main font file, the three UI sizes with their fallback chains, the scaled
// fonts that the UI scale re-opens at device-pixel sizes, and the two zoomable content fonts.
//
// Invariant: every font in a Font_Set owns the fallbacks recorded in the matching fallback list; closing a
// set clears the fallback chains before any fallback font is closed.
#include "ui/toolkit/toolkit.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <mutex>
#include <utility>

#include "ui/toolkit/bitmap_font_scale.h"
#include "ui/toolkit/embedded.h"

#ifdef QUENLITH_MONGOLIAN_FONT
QUENLITH_INCBIN(quenlith_mongolian_font, QUENLITH_MONGOLIAN_FONT);
#endif

static const char* const main_font_candidates[] = {
    "C:/Windows/Fonts/segoeui.ttf",
    "C:/Windows/Fonts/meiryo.ttc",
    "C:/Windows/Fonts/YuGothR.ttc",
    "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf",
    "/usr/share/fonts/noto/NotoSans-Regular.ttf",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/TTF/DejaVuSans.ttf",
    "/System/Library/Fonts/Supplemental/Arial Unicode.ttf",
    "/System/Library/Fonts/SFNS.ttf",
};

// Order decides which font wins for a character several fonts cover.
static const char* const fallback_paths[] = {
    "C:/Windows/Fonts/mvboli.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansThaana-Regular.ttf",
    "/usr/share/fonts/truetype/noto/NotoSerifThaana-Regular.ttf",
    "/usr/share/fonts/noto/NotoSansThaana-Regular.ttf",
    "C:/Windows/Fonts/YuGothR.ttc",
    "C:/Windows/Fonts/msgothic.ttc",
    "C:/Windows/Fonts/malgunbd.ttf",
    "C:/Windows/Fonts/malgun.ttf",
    "C:/Windows/Fonts/msyh.ttc",
    "C:/Windows/Fonts/simsun.ttc",
    "C:/Windows/Fonts/msjh.ttc",
    "C:/Windows/Fonts/mingliu.ttc",
    "C:/Windows/Fonts/mingliub.ttc",
    "C:/Windows/Fonts/Nirmala.ttc",
    "C:/Windows/Fonts/Nirmala.ttf",
    "C:/Windows/Fonts/LeelawUI.ttf",
    "C:/Windows/Fonts/mmrtext.ttf",
    "C:/Windows/Fonts/ebrima.ttf",
    "C:/Windows/Fonts/sylfaen.ttf",
    "C:/Windows/Fonts/himalaya.ttf",
    "C:/Windows/Fonts/gadugi.ttf",
    "C:/Windows/Fonts/seguihis.ttf",
    "C:/Windows/Fonts/seguisym.ttf",
    "C:/Windows/Fonts/seguiemj.ttf",
    "C:/Windows/Fonts/l_10646.ttf",
    "C:/Windows/Fonts/unifont_csur.ttf",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/truetype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/opentype/noto/NotoSansCJKjp-Regular.otf",
    "/usr/share/fonts/opentype/noto/NotoSansCJKkr-Regular.otf",
    "/usr/share/fonts/opentype/noto/NotoSansCJKsc-Regular.otf",
    "/usr/share/fonts/opentype/noto/NotoSansCJKtc-Regular.otf",
    "/usr/share/fonts/truetype/noto/NotoSansArabic-Regular.ttf",
    "/usr/share/fonts/noto/NotoSansArabic-Regular.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansHebrew-Regular.ttf",
    "/usr/share/fonts/noto/NotoSansHebrew-Regular.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansDevanagari-Regular.ttf",
    "/usr/share/fonts/noto/NotoSansDevanagari-Regular.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansBengali-Regular.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansGurmukhi-Regular.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansGujarati-Regular.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansOriya-Regular.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansTamil-Regular.ttf",
    "/usr/share/fonts/noto/NotoSansTamil-Regular.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansTelugu-Regular.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansKannada-Regular.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansMalayalam-Regular.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansSinhala-Regular.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansThai-Regular.ttf",
    "/usr/share/fonts/noto/NotoSansThai-Regular.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansLao-Regular.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansKhmer-Regular.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansMyanmar-Regular.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansEthiopic-Regular.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansArmenian-Regular.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansGeorgian-Regular.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansTibetan-Regular.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansMongolian-Regular.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansCanadianAboriginal-Regular.ttf",
    "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf",
    "/usr/share/fonts/noto-emoji/NotoColorEmoji.ttf",
    "/usr/share/fonts/truetype/unifont/unifont_csur.ttf",
    "/usr/share/fonts/opentype/unifont/unifont_csur.otf",
    "/System/Library/Fonts/AppleSDGothicNeo.ttc",
    "/System/Library/Fonts/ヒラギノ角ゴシック W3.ttc",
    "/System/Library/Fonts/PingFang.ttc",
    "/System/Library/Fonts/Supplemental/Arial Unicode.ttf",
    "/System/Library/Fonts/Kohinoor.ttc",
    "/System/Library/Fonts/KohinoorBangla.ttc",
    "/System/Library/Fonts/KohinoorGujarati.ttc",
    "/System/Library/Fonts/KohinoorTelugu.ttc",
    "/System/Library/Fonts/Thonburi.ttc",
    "/System/Library/Fonts/Supplemental/Lao Sangam MN.ttf",
    "/System/Library/Fonts/Supplemental/Khmer Sangam MN.ttf",
    "/System/Library/Fonts/Supplemental/Myanmar Sangam MN.ttc",
    "/System/Library/Fonts/Supplemental/EuphemiaCAS.ttc",
    "/Library/Fonts/unifont_csur.ttf",
};
static_assert(std::size(fallback_paths) == 78);

static bool is_regular_file(const char* path) {
    struct stat info {};
    return stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

std::string find_font() {
    for (const char* candidate : main_font_candidates) {
        if (is_regular_file(candidate)) return candidate;
    }
    return {};
}

std::span<const char* const> fallback_font_paths() { return fallback_paths; }

std::span<const unsigned char> embedded_fallback_font() {
#ifdef QUENLITH_MONGOLIAN_FONT
    return {quenlith_mongolian_font, static_cast<size_t>(quenlith_mongolian_font_end - quenlith_mongolian_font)};
#else
    return {};
#endif
}

// The bytes of a font file, mapped into memory once for the life of the process and shared by every size and
// fallback chain opened from it: FreeType then reads glyphs from memory instead of seeking and reading the file
// for each one. The mappings are never undone (fonts of any UI may still use them). Empty when the file cannot
// be mapped.
static std::span<const unsigned char> font_file_bytes(const std::string& path) {
    static std::mutex lock;
    static std::map<std::string, std::span<const unsigned char>> mapped;
    std::lock_guard<std::mutex> guard(lock);
    auto found = mapped.find(path);
    if (found != mapped.end()) return found->second;
    std::span<const unsigned char> bytes;
    int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (descriptor >= 0 && fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        void* address = mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, descriptor, 0);
        if (address != MAP_FAILED) bytes = {static_cast<const unsigned char*>(address), static_cast<size_t>(info.st_size)};
    }
    if (descriptor >= 0) close(descriptor);
    if (!bytes.empty()) mapped.emplace(path, bytes);  // a failure is tried again next time
    return bytes;
}

// Opens a font at `size` points over bytes that outlive it (a constant memory stream closed with the font).
static TTF_Font* open_font_bytes(std::span<const unsigned char> bytes, float size) {
    SDL_IOStream* stream = SDL_IOFromConstMem(bytes.data(), bytes.size());
    if (!stream) return nullptr;
    return TTF_OpenFontIO(stream, true, size);
}

// ---- Fonts over shared bytes (colour emoji copies) ------------------------------------------------------

// Properties of our own: the bytes a font's stream holds, and the copy a blank stand-in font waits for.
static const char* const font_bytes_property = "quenlith.font_bytes";
static const char* const copy_wait_property = "quenlith.bitmap_copy_wait";

template <typename T>
static void release_held(void*, void* value) {
    delete static_cast<std::shared_ptr<T>*>(value);
}

// Opens a font at `size` points over shared bytes: its stream holds a reference to them, dropped when SDL_ttf
// closes the stream with the font, so the bytes outlive every font opened over them and no longer.
static TTF_Font* open_shared_font_bytes(const std::shared_ptr<const Font_Bytes>& bytes, float size) {
    SDL_IOStream* stream = SDL_IOFromConstMem(bytes->bytes.data(), bytes->bytes.size());
    if (!stream) return nullptr;
    // A property that cannot be set is released at once: the font would then outlive its bytes.
    if (!SDL_SetPointerPropertyWithCleanup(SDL_GetIOProperties(stream), font_bytes_property,
                                           new std::shared_ptr<const Font_Bytes>(bytes), release_held<const Font_Bytes>,
                                           nullptr)) {
        SDL_CloseIO(stream);
        return nullptr;
    }
    return TTF_OpenFontIO(stream, true, size);
}

// Marks a font opened over a blank stand-in with the copy it waits for (the mark goes with the font).
static void mark_waiting_copy(TTF_Font* font, const std::shared_ptr<Bitmap_Copy_Wait>& wait) {
    SDL_SetPointerPropertyWithCleanup(TTF_GetFontProperties(font), copy_wait_property,
                                      new std::shared_ptr<Bitmap_Copy_Wait>(wait), release_held<Bitmap_Copy_Wait>,
                                      nullptr);
}

static Bitmap_Copy_Wait* waiting_copy(TTF_Font* font) {
    auto* held = static_cast<std::shared_ptr<Bitmap_Copy_Wait>*>(
        SDL_GetPointerProperty(TTF_GetFontProperties(font), copy_wait_property, nullptr));
    return held ? held->get() : nullptr;
}

// Opens a font file at `size` points from its mapped bytes (see above), or from the file when it cannot be mapped.
static TTF_Font* open_font_file(const std::string& path, float size) {
    std::span<const unsigned char> bytes = font_file_bytes(path);
    return bytes.empty() ? TTF_OpenFont(path.c_str(), size) : open_font_bytes(bytes, size);
}

// Opens one fallback at `size` points, from a file or (path empty) from the embedded bytes.
static TTF_Font* open_fallback(const char* path, float size) {
    if (path) return open_font_file(path, size);
    std::span<const unsigned char> bytes = embedded_fallback_font();
    return bytes.empty() ? nullptr : open_font_bytes(bytes, size);
}

// The scale at which a colour bitmap font's glyphs stand within the line of `base` (its ascent and descent),
// as the glyphs of every other fallback do; 0 when either font has no such metrics.
static double bitmap_fallback_scale(TTF_Font* bitmap, TTF_Font* base) {
    int ascent = TTF_GetFontAscent(bitmap), descent = -TTF_GetFontDescent(bitmap);
    int base_ascent = TTF_GetFontAscent(base), base_descent = -TTF_GetFontDescent(base);
    if (ascent <= 0 || descent <= 0 || base_ascent <= 0 || base_descent <= 0) return 0;
    return std::min(static_cast<double>(base_ascent) / ascent, static_cast<double>(base_descent) / descent);
}

static void attach_fallback(std::vector<Font_Set>* fallbacks, Font_Set* set, const char* path, float factor) {
    Font_Set added{};
    struct Slot { TTF_Font* base; TTF_Font** out; float points; };
    Slot slots[] = {{set->normal, &added.normal, 20}, {set->small, &added.small, 16}, {set->large, &added.large, 30}};
    TTF_Font* opened[3] = {};
    double scales[3] = {};
    bool bitmap = false;
    for (size_t i = 0; i < 3; i++) {
        if (!slots[i].base) continue;
        opened[i] = open_fallback(path, slots[i].points * factor);
        if (opened[i] && path && !TTF_FontIsScalable(opened[i])) {
            scales[i] = bitmap_fallback_scale(opened[i], slots[i].base);
            bitmap = true;
        }
    }
    // A colour bitmap font (colour emoji) draws at its one strike's size whatever size it is opened at; its
    // copies scaled to each slot's line take its place (all three made in one pass over its images). A copy
    // not made yet is made meanwhile, and its blank stand-in holds its place until the UI takes it in.
    if (bitmap) {
        std::vector<Bitmap_Copy> copies = scaled_bitmap_fonts(path, font_file_bytes(path), scales);
        for (size_t i = 0; i < 3; i++) {
            if (!opened[i] || !copies[i].font) continue;
            if (TTF_Font* scaled = open_shared_font_bytes(copies[i].font, slots[i].points * factor)) {
                if (copies[i].wait) mark_waiting_copy(scaled, copies[i].wait);
                TTF_CloseFont(opened[i]);
                opened[i] = scaled;
            }
        }
    }
    bool any = false;
    for (size_t i = 0; i < 3; i++) {
        TTF_Font* font = opened[i];
        if (!font) continue;
        if (!TTF_AddFallbackFont(slots[i].base, font)) {
            TTF_CloseFont(font);
            continue;
        }
        *slots[i].out = font;
        any = true;
    }
    if (any) fallbacks->push_back(added);
}

void load_fallback_font_sets(std::vector<Font_Set>* fallbacks, Font_Set* set, const std::string& main_path,
                             float factor) {
    for (const char* path : fallback_paths) {
        if (main_path == path) continue;  // no font is its own fallback
        if (!is_regular_file(path)) continue;
        attach_fallback(fallbacks, set, path, factor);
    }
    attach_fallback(fallbacks, set, nullptr, factor);
}

void close_font_set(Font_Set* set, std::vector<Font_Set>* fallbacks) {
    for (TTF_Font* font : {set->normal, set->small, set->large}) {
        if (font) TTF_ClearFallbackFonts(font);
    }
    if (fallbacks) {
        for (Font_Set& entry : *fallbacks) {
            for (TTF_Font* font : {entry.normal, entry.small, entry.large}) {
                if (font) TTF_CloseFont(font);
            }
        }
        fallbacks->clear();
        fallbacks->shrink_to_fit();
    }
    for (TTF_Font* font : {set->normal, set->small, set->large}) {
        if (font) TTF_CloseFont(font);
    }
    *set = Font_Set{};
}

static Font_Set open_font_set(const std::string& path, float factor) {
    Font_Set set{};
    set.normal = open_font_file(path, 20 * factor);
    set.small = open_font_file(path, 16 * factor);
    set.large = open_font_file(path, 30 * factor);
    return set;
}

std::string open_ui_fonts(UI_State* ui, const std::string& path) {
    if (path.empty()) return "No suitable system font was found";
    Font_Set set = open_font_set(path, 1);
    if (!set.normal || !set.small || !set.large) {
        std::string message = std::string("Could not open UI font: ") + SDL_GetError();
        close_font_set(&set, nullptr);
        return message;
    }
    ui->font_path = path;
    ui->fonts = set;
    load_fallback_font_sets(&ui->font_fallbacks, &ui->fonts, ui->font_path, 1);
    return {};
}

static void release_result_layouts(UI_State* ui) {
    if (ui->services.release_result_layouts) ui->services.release_result_layouts(ui->services.data, ui);
}

// ---- Colour emoji copies taken in ----------------------------------------------------------------

// Replaces, in each fallback chain of the set, every stand-in whose copy is made by a font over the copy at the
// same size, where the stand-in stood in the chain; the stand-ins replaced go to `stand_ins` (still open).
static void swap_in_bitmap_copies(Font_Set* set, std::vector<Font_Set>* fallbacks, std::vector<TTF_Font*>* stand_ins) {
    for (TTF_Font* Font_Set::*slot : {&Font_Set::normal, &Font_Set::small, &Font_Set::large}) {
        TTF_Font* base = set->*slot;
        if (!base) continue;
        size_t before = stand_ins->size();
        for (Font_Set& entry : *fallbacks) {
            TTF_Font*& font = entry.*slot;
            Bitmap_Copy_Wait* wait = font ? waiting_copy(font) : nullptr;
            std::shared_ptr<const Font_Bytes> made = wait ? bitmap_copy_made(*wait) : nullptr;
            TTF_Font* copy = made ? open_shared_font_bytes(made, TTF_GetFontSize(font)) : nullptr;
            if (!copy) continue;
            stand_ins->push_back(font);
            font = copy;
        }
        if (stand_ins->size() == before) continue;
        // SDL_ttf only appends fallbacks: the chain is set again in its order.
        TTF_ClearFallbackFonts(base);
        for (Font_Set& entry : *fallbacks) {
            TTF_Font*& font = entry.*slot;
            if (font && !TTF_AddFallbackFont(base, font)) {
                TTF_CloseFont(font);
                font = nullptr;
            }
        }
        // A change of fallbacks leaves the base font's generation, and its cache of shaped glyphs that still
        // points into the stand-ins, as they were. Changing its hinting and back empties the cache and gives the
        // font a new generation, which every layout and cached rendering checks.
        TTF_HintingFlags hinting = TTF_GetFontHinting(base);
        TTF_SetFontHinting(base, hinting == TTF_HINTING_NONE ? TTF_HINTING_LIGHT : TTF_HINTING_NONE);
        TTF_SetFontHinting(base, hinting);
    }
}

bool take_ready_bitmap_fonts(UI_State* ui) {
    // Read before looking: a build that ends meanwhile moves it again, and the next call looks once more.
    uint64_t finished = bitmap_copies_finished();
    if (finished == ui->bitmap_copies_taken) return false;
    ui->bitmap_copies_taken = finished;
    std::vector<TTF_Font*> stand_ins;
    swap_in_bitmap_copies(&ui->fonts, &ui->font_fallbacks, &stand_ins);
    swap_in_bitmap_copies(&ui->scaled_fonts, &ui->scaled_font_fallbacks, &stand_ins);
    for (Content_Font& content : ui->content_fonts) {
        swap_in_bitmap_copies(&content.zoomed, &content.zoomed_fallbacks, &stand_ins);
        swap_in_bitmap_copies(&content.scaled, &content.scaled_fallbacks, &stand_ins);
    }
    if (stand_ins.empty()) return false;
    // Text objects and their engines laid out with a stand-in go before it closes, as on a change of scale; all
    // of them are made again as they are drawn.
    release_result_layouts(ui);
    for (Editor_Layout* layout : ui->input_layouts) {
        if (!layout) continue;
        clear_editor_flow(&layout->flow);
        clear_editor_flow(&layout->scaled_flow);
    }
    if (ui->text_cache) {
        clear_text_draw_entries(ui->text_cache);
        clear_document_textures(ui->text_cache);
    }
    for (TTF_Font* stand_in : stand_ins) TTF_CloseFont(stand_in);
    return true;
}

// ---- UI scale -----------------------------------------------------------------------------------

void release_font_caches(UI_State* ui) {
    release_result_layouts(ui);
    for (Editor_Layout* layout : ui->input_layouts) {
        if (layout) clear_editor_flow(&layout->scaled_flow);
    }
    if (ui->text_cache) {
        clear_text_draw_entries(ui->text_cache);
        clear_document_textures(ui->text_cache);
    }
    close_font_set(&ui->scaled_fonts, &ui->scaled_font_fallbacks);
}

void apply_loaded_ui_scale(UI_State* ui, int32_t percent, UI_Font_Load* load) {
    percent = normalize_scale_percent(percent);
    if (ui->settings.ui_scale_percent) *ui->settings.ui_scale_percent = percent;
    float scale = static_cast<float>(percent) / 100.0f;
    // Fonts opened ahead for another scale, or for another font file, are of no use.
    bool loaded = load && load->scaled_fonts.normal && load->scaled_percent == percent && load->path == ui->font_path;
    if (load && !loaded) discard_ui_fonts(load);
    if (scale == ui->ui_scale) {
        if (loaded) discard_ui_fonts(load);
        return;
    }
    if (ui->services.ui_scale_changing) ui->services.ui_scale_changing(ui->services.data, ui);
    ui->ui_scale = scale;
    if (ui->renderer) SDL_SetRenderScale(ui->renderer, scale, scale);
    fit_window_to_display(ui->window, scale);
    release_font_caches(ui);
    if (percent == 100 || ui->font_path.empty()) return;
    if (loaded) {
        ui->scaled_fonts = std::exchange(load->scaled_fonts, Font_Set{});
        ui->scaled_font_fallbacks = std::move(load->scaled_fallbacks);
        load->scaled_fallbacks.clear();
        return;
    }
    ui->scaled_fonts = open_font_set(ui->font_path, scale);
    load_fallback_font_sets(&ui->scaled_font_fallbacks, &ui->scaled_fonts, ui->font_path, scale);
}

void apply_ui_scale(UI_State* ui, int32_t percent) { apply_loaded_ui_scale(ui, percent, nullptr); }

// ---- Fonts opened ahead ---------------------------------------------------------------------------

void load_ui_fonts(UI_Font_Load* load, int32_t ui_scale_percent) {
    load->path = find_font();
    if (load->path.empty()) return;
    Font_Set set = open_font_set(load->path, 1);
    if (!set.normal || !set.small || !set.large) {
        load->error = std::string("Could not open UI font: ") + SDL_GetError();
        close_font_set(&set, nullptr);
        return;
    }
    load->fonts = set;
    load_fallback_font_sets(&load->fallbacks, &load->fonts, load->path, 1);
    int32_t percent = normalize_scale_percent(ui_scale_percent);
    if (percent == 100) return;
    float scale = static_cast<float>(percent) / 100.0f;
    load->scaled_percent = percent;
    load->scaled_fonts = open_font_set(load->path, scale);
    load_fallback_font_sets(&load->scaled_fallbacks, &load->scaled_fonts, load->path, scale);
}

void take_ui_fonts(UI_State* ui, UI_Font_Load* load) {
    ui->font_path = load->path;
    ui->fonts = std::exchange(load->fonts, Font_Set{});
    ui->font_fallbacks = std::move(load->fallbacks);
    load->fallbacks.clear();
}

void discard_ui_fonts(UI_Font_Load* load) {
    close_font_set(&load->scaled_fonts, &load->scaled_fallbacks);
    close_font_set(&load->fonts, &load->fallbacks);
    load->scaled_percent = 100;
}

// ---- Content fonts ------------------------------------------------------------------------------

void release_content_font(UI_State* ui, Text_Zoom_Kind kind) {
    // The editors whose text this zoom sizes lose their layouts (made with the fonts closed below).
    Font_Size zoomed = kind == Text_Zoom_Kind::Source ? Font_Size::Source_Text : Font_Size::Translation_Text;
    for (size_t i = 0; i < ui->input_layouts.size(); i++) {
        if (ui->input_layouts[i] && input_field_rules_table[i].font == zoomed) clear_editor_layout(ui->input_layouts[i]);
    }
    if (kind == Text_Zoom_Kind::Translation) release_result_layouts(ui);
    Content_Font& record = ui->content_fonts[static_cast<size_t>(kind)];
    close_font_set(&record.zoomed, &record.zoomed_fallbacks);
    close_font_set(&record.scaled, &record.scaled_fallbacks);
    record = Content_Font{};
}

static void clear_text_caches(UI_State* ui) {
    if (!ui->text_cache) return;
    clear_text_draw_entries(ui->text_cache);
    clear_document_textures(ui->text_cache);
}

TTF_Font* content_font(UI_State* ui, Text_Zoom_Kind kind, bool scaled) {
    bool source = kind == Text_Zoom_Kind::Source;
    TTF_Font* base = source ? ui->fonts.small : ui->fonts.normal;
    int32_t* zoom_setting =
        source ? ui->settings.source_text_scale_percent : ui->settings.translation_text_scale_percent;
    int32_t stored = zoom_setting ? *zoom_setting : 0;
    Content_Font& record = ui->content_fonts[static_cast<size_t>(kind)];
    if (stored == 0 || normalize_zoom_percent(stored) == 100) {
        if (record.zoom != 0) {
            clear_text_caches(ui);
            release_content_font(ui, kind);
        }
        if (scaled) return source ? ui->scaled_fonts.small : ui->scaled_fonts.normal;
        return base;
    }
    int32_t zoom = normalize_zoom_percent(stored);
    if (!base) return nullptr;
    float s = ui->ui_scale > 0 ? ui->ui_scale : 1;
    if (!(record.base == base && record.zoom == zoom && record.ui_scale == s)) {
        clear_text_caches(ui);
        release_content_font(ui, kind);
        record.base = base;
        record.zoom = zoom;
        record.ui_scale = s;
        std::string path = ui->font_path.empty() ? find_font() : ui->font_path;
        float h = static_cast<float>(zoom) * TTF_GetFontSize(base) / 100.0f;
        if (!path.empty()) {
            record.zoomed.normal = open_font_file(path, h);
            if (record.zoomed.normal) load_fallback_font_sets(&record.zoomed_fallbacks, &record.zoomed, path, h / 20);
            if (s != 1) {
                record.scaled.normal = open_font_file(path, s * h);
                if (record.scaled.normal) {
                    load_fallback_font_sets(&record.scaled_fallbacks, &record.scaled, path, s * h / 20);
                }
            }
        }
    }
    if (scaled) return record.scaled.normal;
    return record.zoomed.normal ? record.zoomed.normal : base;
}

Font_Choice font_for_size(UI_State* ui, SDL_Renderer* renderer, Font_Size size) {
    TTF_Font* unscaled = nullptr;
    switch (size) {
    case Font_Size::Small: unscaled = ui->fonts.small; break;
    case Font_Size::Normal: unscaled = ui->fonts.normal; break;
    case Font_Size::Large: unscaled = ui->fonts.large; break;
    case Font_Size::Source_Text: unscaled = content_font(ui, Text_Zoom_Kind::Source, false); break;
    case Font_Size::Translation_Text: unscaled = content_font(ui, Text_Zoom_Kind::Translation, false); break;
    default: return {};
    }
    if (renderer && renderer == ui->renderer && ui->ui_scale > 0 && ui->ui_scale != 1) {
        TTF_Font* scaled = nullptr;
        switch (size) {
        case Font_Size::Small: scaled = ui->scaled_fonts.small; break;
        case Font_Size::Normal: scaled = ui->scaled_fonts.normal; break;
        case Font_Size::Large: scaled = ui->scaled_fonts.large; break;
        case Font_Size::Source_Text: scaled = content_font(ui, Text_Zoom_Kind::Source, true); break;
        case Font_Size::Translation_Text: scaled = content_font(ui, Text_Zoom_Kind::Translation, true); break;
        default: break;
        }
        if (scaled) return {scaled, ui->ui_scale};
    }
    return {unscaled, 1};
}

void close_ui_fonts(UI_State* ui) {
    clear_text_caches(ui);
    release_content_font(ui, Text_Zoom_Kind::Source);
    release_content_font(ui, Text_Zoom_Kind::Translation);
    release_font_caches(ui);
    ui->font_path.clear();
    close_font_set(&ui->fonts, &ui->font_fallbacks);
}

void release_ui_toolkit(UI_State* ui) {
    // Order matters: the caches and layouts hold text objects of the fonts closed last.
    if (ui->dropdown.kind != Dropdown_Kind::None) close_dropdown(ui);
    leave_active_input(ui);
    free_all_text_histories(ui);
    free_word_boundary_cache(ui->word_boundaries);
    for (Editor_Layout* layout : ui->input_layouts) {
        if (layout) clear_editor_layout(layout);
    }
    close_ui_fonts(ui);
    free_ui_icons(ui);
    for (SDL_Cursor** cursor : {&ui->cursor_vertical_resize, &ui->cursor_horizontal_resize, &ui->cursor_pointer}) {
        if (*cursor) SDL_DestroyCursor(*cursor);
        *cursor = nullptr;
    }
    free_frame_arena(&ui->frame);
}
