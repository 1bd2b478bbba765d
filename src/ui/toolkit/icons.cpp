// The 37 UI icons: their file names, the built-in images embedded at build time, and loading them into
// textures (a file beside the program replaces the built-in image of its icon).
#include "ui/toolkit/toolkit.h"

#include "platform/paths.h"
#include "ui/toolkit/embedded.h"

// Turns each UI icon into a texture the toolkit can draw. The BMP files are embedded under a begin
// and an end symbol, and a table indexed by icon pairs those symbols with a file name. Loading
// asks for a surface per icon, first from the icons folder and then from the embedded bytes, makes
// magenta transparent and stores the texture in the UI state. The loader needs a renderer, and the
// textures stay in the UI state until they are replaced or freed.
QUENLITH_INCBIN(quenlith_icon_logo, QUENLITH_ICON_DIR "/logo.bmp");
QUENLITH_INCBIN(quenlith_icon_reader, QUENLITH_ICON_DIR "/reader.bmp");
QUENLITH_INCBIN(quenlith_icon_vocabulary, QUENLITH_ICON_DIR "/vocabulary.bmp");
QUENLITH_INCBIN(quenlith_icon_history, QUENLITH_ICON_DIR "/history.bmp");
QUENLITH_INCBIN(quenlith_icon_settings, QUENLITH_ICON_DIR "/settings.bmp");
QUENLITH_INCBIN(quenlith_icon_speaker, QUENLITH_ICON_DIR "/speaker.bmp");
QUENLITH_INCBIN(quenlith_icon_camera, QUENLITH_ICON_DIR "/camera.bmp");
QUENLITH_INCBIN(quenlith_icon_globe, QUENLITH_ICON_DIR "/globe.bmp");
QUENLITH_INCBIN(quenlith_icon_magic, QUENLITH_ICON_DIR "/magic.bmp");
QUENLITH_INCBIN(quenlith_icon_segmentation, QUENLITH_ICON_DIR "/segmentation.bmp");
QUENLITH_INCBIN(quenlith_icon_layout, QUENLITH_ICON_DIR "/layout.bmp");
QUENLITH_INCBIN(quenlith_icon_select_region, QUENLITH_ICON_DIR "/select_region.bmp");
QUENLITH_INCBIN(quenlith_icon_clear, QUENLITH_ICON_DIR "/clear.bmp");
QUENLITH_INCBIN(quenlith_icon_ocr_translate, QUENLITH_ICON_DIR "/ocr_translate.bmp");
QUENLITH_INCBIN(quenlith_icon_paste, QUENLITH_ICON_DIR "/paste.bmp");
QUENLITH_INCBIN(quenlith_icon_save, QUENLITH_ICON_DIR "/save.bmp");
QUENLITH_INCBIN(quenlith_icon_copy, QUENLITH_ICON_DIR "/copy.bmp");
QUENLITH_INCBIN(quenlith_icon_shield, QUENLITH_ICON_DIR "/shield.bmp");
QUENLITH_INCBIN(quenlith_icon_refresh, QUENLITH_ICON_DIR "/refresh.bmp");
QUENLITH_INCBIN(quenlith_icon_stop, QUENLITH_ICON_DIR "/stop.bmp");
QUENLITH_INCBIN(quenlith_icon_search, QUENLITH_ICON_DIR "/search.bmp");
QUENLITH_INCBIN(quenlith_icon_list, QUENLITH_ICON_DIR "/list.bmp");
QUENLITH_INCBIN(quenlith_icon_audio_generate, QUENLITH_ICON_DIR "/audio_generate.bmp");
QUENLITH_INCBIN(quenlith_icon_play_current, QUENLITH_ICON_DIR "/play_current.bmp");
QUENLITH_INCBIN(quenlith_icon_play_updated, QUENLITH_ICON_DIR "/play_updated.bmp");
QUENLITH_INCBIN(quenlith_icon_pause, QUENLITH_ICON_DIR "/pause.bmp");
QUENLITH_INCBIN(quenlith_icon_pause_updated, QUENLITH_ICON_DIR "/pause_updated.bmp");
QUENLITH_INCBIN(quenlith_icon_sidebar_collapse, QUENLITH_ICON_DIR "/sidebar_collapse.bmp");
QUENLITH_INCBIN(quenlith_icon_sidebar_expand, QUENLITH_ICON_DIR "/sidebar_expand.bmp");
QUENLITH_INCBIN(quenlith_icon_chevrons_up, QUENLITH_ICON_DIR "/chevrons_up.bmp");
QUENLITH_INCBIN(quenlith_icon_chevrons_down, QUENLITH_ICON_DIR "/chevrons_down.bmp");
QUENLITH_INCBIN(quenlith_icon_add, QUENLITH_ICON_DIR "/add.bmp");
QUENLITH_INCBIN(quenlith_icon_back, QUENLITH_ICON_DIR "/back.bmp");
QUENLITH_INCBIN(quenlith_icon_warning, QUENLITH_ICON_DIR "/warning.bmp");

namespace {
// One row of the icon table. `end` points one past the last image byte, so the size is `end -
// begin`; both are null in the row for no icon.
struct Icon_Entry {
    const char* file;
    const unsigned char* begin;
    const unsigned char* end;
};
}  // namespace

// File name and image are separate arguments because some icons share an image: source.bmp and
// ocr.bmp fall back to the reader image, translation.bmp to the vocabulary one. Each still has its
// own file name, so a file in the folder replaces just that icon.
#define ICON(file, image) {file, quenlith_icon_##image, quenlith_icon_##image##_end}
// Rows are found by the numeric value of the icon, so their order has to follow UI_Icon. Row 0
// stands for no icon and is skipped by the lookups and the loader.
static const Icon_Entry icon_table[ui_icon_count] = {
    {"", nullptr, nullptr},
    ICON("logo.bmp", logo),
    ICON("reader.bmp", reader),
    ICON("vocabulary.bmp", vocabulary),
    ICON("history.bmp", history),
    ICON("settings.bmp", settings),
    ICON("speaker.bmp", speaker),
    ICON("camera.bmp", camera),
    ICON("globe.bmp", globe),
    ICON("source.bmp", reader),
    ICON("magic.bmp", magic),
    ICON("segmentation.bmp", segmentation),
    ICON("layout.bmp", layout),
    ICON("translation.bmp", vocabulary),
    ICON("select_region.bmp", select_region),
    ICON("clear.bmp", clear),
    ICON("ocr.bmp", reader),
    ICON("ocr_translate.bmp", ocr_translate),
    ICON("paste.bmp", paste),
    ICON("save.bmp", save),
    ICON("copy.bmp", copy),
    ICON("shield.bmp", shield),
    ICON("refresh.bmp", refresh),
    ICON("stop.bmp", stop),
    ICON("search.bmp", search),
    ICON("list.bmp", list),
    ICON("audio_generate.bmp", audio_generate),
    ICON("play_current.bmp", play_current),
    ICON("play_updated.bmp", play_updated),
    ICON("pause.bmp", pause),
    ICON("pause_updated.bmp", pause_updated),
    ICON("sidebar_collapse.bmp", sidebar_collapse),
    ICON("sidebar_expand.bmp", sidebar_expand),
    ICON("chevrons_up.bmp", chevrons_up),
    ICON("chevrons_down.bmp", chevrons_down),
    ICON("add.bmp", add),
    ICON("back.bmp", back),
    ICON("warning.bmp", warning),
};
#undef ICON

// Gives "" for icon 0 and for values outside the table, so the index never reaches past its ends.
const char* ui_icon_file_name(UI_Icon icon) {
    auto index = static_cast<int64_t>(icon);
    if (index <= 0 || index >= ui_icon_count) return "";
    return icon_table[index].file;
}

// A view of the embedded bytes, not a copy; it is empty for icon 0 and for values outside the
// table.
std::span<const unsigned char> ui_icon_builtin_bmp(UI_Icon icon) {
    auto index = static_cast<int64_t>(icon);
    if (index <= 0 || index >= ui_icon_count) return {};
    const Icon_Entry& entry = icon_table[index];
    return {entry.begin, static_cast<size_t>(entry.end - entry.begin)};
}

// Returns a surface the caller has to destroy, or null when neither source gives one. An empty
// folder name skips the search on disk.
static SDL_Surface* load_icon_surface(UI_Icon icon, const std::string& icons_folder) {
    if (!icons_folder.empty()) {
        std::string path = path_join(icons_folder, ui_icon_file_name(icon));
        // A file that is missing or cannot be read as BMP is no error: the built-in image is tried
        // next.
        if (SDL_Surface* surface = SDL_LoadBMP(path.c_str())) return surface;
    }
    std::span<const unsigned char> image = ui_icon_builtin_bmp(icon);
    if (image.empty()) return nullptr;
    SDL_IOStream* stream = SDL_IOFromConstMem(image.data(), image.size());
    if (!stream) return nullptr;
    // With `true` SDL closes the stream itself, also when loading fails, so there is nothing to
    // close here.
    return SDL_LoadBMP_IO(stream, true);
}

// Can be called again, for instance with another folder: an icon that loads replaces its old
// texture, and one that fails keeps what it had.
void load_ui_icons(UI_State* ui, const std::string& icons_folder) {
    if (!ui->renderer) return;
    for (int index = 1; index < ui_icon_count; index++) {
        auto icon = static_cast<UI_Icon>(index);
        SDL_Surface* surface = load_icon_surface(icon, icons_folder);
        if (!surface) continue;
        // The key has to be set before the texture is made, because SDL turns the keyed pixels
        // transparent during that conversion.
        SDL_SetSurfaceColorKey(surface, true, SDL_MapSurfaceRGB(surface, 255, 0, 255));
        SDL_Texture* texture = SDL_CreateTextureFromSurface(ui->renderer, surface);
        // The texture has its own copy of the pixels, so the surface goes whether or not the
        // texture was created.
        SDL_DestroySurface(surface);
        if (!texture) continue;
        SDL_SetTextureScaleMode(texture, SDL_SCALEMODE_LINEAR);
        // The old texture is destroyed only now that its replacement exists.
        if (ui->icons[index]) SDL_DestroyTexture(ui->icons[index]);
        ui->icons[index] = texture;
    }
}

// Loops by reference so that each slot becomes null, which makes a second call harmless. Call it
// before the renderer is destroyed, since SDL frees the textures of a renderer along with it.
void free_ui_icons(UI_State* ui) {
    for (SDL_Texture*& texture : ui->icons) {
        if (texture) SDL_DestroyTexture(texture);
        texture = nullptr;
    }
}
