// The click-through overlay over the capture region: a transparent window exactly over the region (and 52 px below it
// for the caption of small regions), above every other window, never focused, taking no clicks (its input region is
// empty, so every click reaches the window below), in no window manager's lists. It carries the region's size as a
// caption and an amber box over every recognized word already saved as vocabulary.
//
// It is one of the border's windows that no manager takes on (platform/x11_window.h, X11_Top_Windows): a manager
// would place a window it takes on by its own rules when it is shown again after a capture, push one that runs past
// the screen's bottom edge up onto it, and drop the "above" state it was given, so that one click on the window under
// the region buried it. Where the windows of the screen are not composited (no compositing manager, or one that does
// not composite for a while) a transparent window is drawn opaque and would hide the region, so the set then keeps the
// overlay off the screen (the border alone marks the region) and puts it back the moment they are composited again.
//
// Its picture is drawn by SDL's software renderer into a surface of the window's size, cleared to transparent: SDL's
// blending over a transparent target leaves each pixel's colour already multiplied by its alpha, as the X server's
// ARGB visuals take it. It is drawn and sent to the server only when what it shows changed (the region, its caption,
// the saved words' boxes), which is looked at in passes that draw the main window; the window is placed and shown only
// when that changes.
#include "ui/ui_run.h"

#include <algorithm>

#include "app/app.h"
#include "platform/x11_window.h"
#include "ui/reader/reader_translate.h"

namespace {

constexpr int32_t caption_room = 52;      // extra height below the region for the caption of small regions
constexpr uint32_t saved_word_fill = 238u | (185u << 8) | (76u << 16) | (92u << 24);

// The boxes of the saved words, in the overlay's pixels (its origin at the region's top left).
void collect_saved_word_boxes(UI_Shell* shell, Rect region, std::vector<Rect>* boxes) {
    boxes->clear();
    if (!overlay_draws_saved_words(shell)) return;
    for (const Document_Line& line : shell->app->document.lines) {
        for (const Document_Token& token : line.tokens) {
            if (token.saved_card_id == 0) continue;
            int32_t left = token.quad.points[0].x, right = left, top = token.quad.points[0].y, bottom = top;
            for (const Quad_Point& point : token.quad.points) {
                left = std::min(left, point.x);
                right = std::max(right, point.x);
                top = std::min(top, point.y);
                bottom = std::max(bottom, point.y);
            }
            boxes->push_back(Rect{left - region.x, top - region.y, std::max(right - left, 2), std::max(bottom - top, 2)});
        }
    }
}

// A software renderer on a transparent surface of `size`; false when SDL cannot make one.
bool prepare_picture(Overlay_Window& overlay, Rect size) {
    if (overlay.picture && overlay.picture->w == size.width && overlay.picture->h == size.height) return true;
    if (overlay.renderer) SDL_DestroyRenderer(overlay.renderer);
    if (overlay.picture) SDL_DestroySurface(overlay.picture);
    overlay.renderer = nullptr;
    overlay.picture = SDL_CreateSurface(size.width, size.height, SDL_PIXELFORMAT_ARGB8888);
    if (overlay.picture) overlay.renderer = SDL_CreateSoftwareRenderer(overlay.picture);
    if (overlay.renderer) return true;
    if (overlay.picture) SDL_DestroySurface(overlay.picture);
    overlay.picture = nullptr;
    return false;
}

// Draws the caption and the boxes of `overlay.boxes` for `region` and sends the picture to the window.
void picture_overlay(UI_Shell* shell, Rect region, Rect placed) {
    Overlay_Window& overlay = shell->overlay;
    if (!prepare_picture(overlay, placed)) return;
    SDL_Renderer* renderer = overlay.renderer;
    SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_NONE);
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 0);
    SDL_RenderClear(renderer);
    SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_BLEND);
    for (const Rect& box : overlay.boxes) fill_rect(renderer, box, saved_word_fill);
    char caption[64];
    SDL_snprintf(caption, sizeof caption, "OCR capture region  %d x %d", region.width, region.height);
    draw_text(&shell->ui, renderer, caption, 12, static_cast<float>(overlay_caption_y(region.height)),
              ui_colour(&shell->ui, 15), Font_Size::Small, std::max(region.width - 24, 80), true);
    SDL_RenderPresent(renderer);
    x11_top_windows_set_picture(shell->boundary.windows, overlay.window,
                                static_cast<const uint32_t*>(overlay.picture->pixels), overlay.picture->w,
                                overlay.picture->h, overlay.picture->pitch);
    overlay.pictured = true;
    overlay.pictured_region = region;
    overlay.pictured_scale = shell->ui.ui_scale;
    overlay.pictured_boxes.swap(overlay.boxes);
}

}  // namespace

int32_t overlay_caption_y(int32_t region_height) { return region_height >= 44 ? 10 : region_height + 10; }

bool overlay_draws_saved_words(UI_Shell* shell) {
    App* app = shell->app;
    if (!app || app->document.input_source != Input_Source::OCR || !shell->ui.views) return false;
    // The Reader shows that capture: its text is still the recognized text of the current document, read from
    // the region now selected (typed text, or a capture of another region, has no place on this screen).
    return find_reader_document(&shell->ui).document == &app->document;
}

void create_overlay_window(UI_Shell* shell) {
    Overlay_Window& overlay = shell->overlay;
    if (overlay.window || !create_capture_boundary_windows(&shell->boundary)) return;
    overlay.window = x11_top_windows_add(shell->boundary.windows, X11_Top_Window_Kind::Picture, 0, 0, 0, 0,
                                         "Quenlith overlay");
}

bool hide_overlay_window(UI_Shell* shell) {
    Overlay_Window& overlay = shell->overlay;
    if (!overlay.window || !overlay.shown) return false;
    overlay.shown = false;
    return x11_top_windows_hide(shell->boundary.windows, overlay.window);
}

bool blank_overlay_window(UI_Shell* shell) {
    Overlay_Window& overlay = shell->overlay;
    if (!overlay.window || !overlay.shown) return false;
    overlay.shown = false;
    return x11_top_windows_blank(shell->boundary.windows, overlay.window);
}

void hide_capture_overlay(UI_Shell* shell) {
    // The overlay first: a frame of the screen painted without the border was painted without the overlay too.
    hide_overlay_window(shell);
    hide_capture_boundary(&shell->boundary);
}

void clear_capture_region(UI_Shell* shell) {
    App* app = shell->app;
    if (!app || app->capture_region.width <= 0 || app->capture_region.height <= 0) return;
    hide_capture_overlay(shell);
    app->capture_region = Rect{};
    app->settings.active_region = Rect{};
    app->request_serial++;
    set_status(app, App_Status::Idle, "Capture region cleared");
    shell->view_state.reader.reader_text_typed = true;
    reset_change_detector(shell);
}

void update_overlay(UI_Shell* shell, bool drawn) {
    App* app = shell->app;
    Overlay_Window& overlay = shell->overlay;
    if (!app) return;
    // Another window mapped or raised over the border or the overlay since the last pass puts them on top again.
    x11_top_windows_keep_on_top(shell->boundary.windows);
    Rect region = app->capture_region;
    if (region.width <= 0 || region.height <= 0) {
        hide_capture_overlay(shell);
        return;
    }
    // The border lies outside the region, so it marks the region whenever one is set, with or without the overlay
    // (placed only when the region changed). A capture waiting for the overlay to leave the screen keeps it blank
    // until it was taken.
    show_capture_boundary(&shell->boundary, region);
    if (!overlay.window || shell->pending_capture.waiting) return;
    Rect placed{region.x, region.y, region.width, region.height + caption_room};
    // What the overlay shows (region, saved words of the document) changes only in passes that draw the main
    // window; otherwise its last picture stands.
    // The caption is drawn at the UI's scale.
    bool stale = !overlay.pictured || overlay.pictured_region != region || overlay.pictured_scale != shell->ui.ui_scale;
    if (drawn || stale) {
        collect_saved_word_boxes(shell, region, &overlay.boxes);
        if (stale || overlay.boxes != overlay.pictured_boxes) picture_overlay(shell, region, placed);
    }
    if (!overlay.shown || placed != overlay.placed) {
        x11_top_windows_place(shell->boundary.windows, overlay.window, placed);
        overlay.placed = placed;
        overlay.shown = true;
    }
}

void destroy_overlay_window(UI_Shell* shell) {
    Overlay_Window& overlay = shell->overlay;
    if (overlay.renderer) SDL_DestroyRenderer(overlay.renderer);
    if (overlay.picture) SDL_DestroySurface(overlay.picture);
    x11_top_windows_remove(shell->boundary.windows, overlay.window);
    overlay = Overlay_Window{};
}
