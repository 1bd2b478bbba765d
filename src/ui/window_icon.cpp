// The window icon: two images drawn for the program (tools/window_icon), embedded at build time.
#include "ui/ui_run.h"

#include "ui/toolkit/embedded.h"

// Embeds two BMP images in the binary and hands them out as byte spans, which are then decoded
// into SDL surfaces for a window. The small image becomes the icon itself, and the large one is
// attached to it as an alternate before the window receives it.
QUENLITH_INCBIN(quenlith_window_icon_32, QUENLITH_WINDOW_ICON_DIR "/window_icon_32.bmp");
QUENLITH_INCBIN(quenlith_window_icon_256, QUENLITH_WINDOW_ICON_DIR "/window_icon_256.bmp");

std::span<const unsigned char> window_icon_bmp(bool large) {
    if (large)
        return {quenlith_window_icon_256, static_cast<size_t>(quenlith_window_icon_256_end - quenlith_window_icon_256)};
    return {quenlith_window_icon_32, static_cast<size_t>(quenlith_window_icon_32_end - quenlith_window_icon_32)};
}

namespace {

SDL_Surface* load_icon(bool large) {
    std::span<const unsigned char> bytes = window_icon_bmp(large);
    SDL_IOStream* stream = SDL_IOFromConstMem(bytes.data(), bytes.size());
    // Passing true makes SDL close the stream, even when decoding fails.
    return stream ? SDL_LoadBMP_IO(stream, true) : nullptr;
}

}  // namespace

std::string set_window_icon(SDL_Window* window) {
    SDL_Surface* small = load_icon(false);
    // Skipped after a failed small load, so SDL's error still describes that first failure.
    SDL_Surface* large = small ? load_icon(true) : nullptr;
    std::string error;
    // Read the error before the cleanup below can change it.
    if (!small || !large || !SDL_AddSurfaceAlternateImage(small, large) || !SDL_SetWindowIcon(window, small))
        error = SDL_GetError();
    // The small surface holds its own reference to an attached alternate, so this drops only ours.
    if (large) SDL_DestroySurface(large);
    if (small) SDL_DestroySurface(small);
    return error;
}
