// The click-through overlay over the capture region: a borderless, always-on-top, transparent window that
// never takes focus and whose input region is empty, so every click reaches the window below. It carries the
// region's size as a caption and an amber box over every recognized word already saved as vocabulary.
//
// Without a compositing manager a transparent window is drawn opaque and would hide the region, so the overlay
// is then not shown at all (the border windows alone mark the region). The window is moved, resized and shown
// only when that changes; its contents are drawn anew with every frame the main window draws.
#include "ui/ui_run.h"

#include <algorithm>

#include "app/app.h"
#include "platform/x11_window.h"
#include "ui/reader/reader_translate.h"

namespace {

constexpr int32_t caption_room = 52;      // extra height below the region for the caption of small regions
constexpr uint32_t saved_word_fill = 238u | (185u << 8) | (76u << 16) | (92u << 24);

// Whether a transparent window would show what is under it; looked at again at most once a second.
bool overlay_can_show(UI_Shell* shell) {
    static uint64_t checked_at = 0;
    static bool composited = false;
    uint64_t now = SDL_GetTicks();
    if (checked_at == 0 || now - checked_at >= 1000) {
        composited = x11_compositing_manager_running(shell->overlay.window);
        checked_at = now == 0 ? 1 : now;
    }
    return composited;
}

void draw_saved_words(UI_Shell* shell, Rect region) {
    const Document& document = shell->app->document;
    for (const Document_Line& line : document.lines) {
        for (const Document_Token& token : line.tokens) {
            if (token.saved_card_id == 0) continue;
            int32_t left = token.quad.points[0].x, right = left, top = token.quad.points[0].y, bottom = top;
            for (const Quad_Point& point : token.quad.points) {
                left = std::min(left, point.x);
                right = std::max(right, point.x);
                top = std::min(top, point.y);
                bottom = std::max(bottom, point.y);
            }
            Rect box{left - region.x, top - region.y, std::max(right - left, 2), std::max(bottom - top, 2)};
            fill_rect(shell->overlay.renderer, box, saved_word_fill);
        }
    }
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
    overlay.window = SDL_CreateWindow("Quenlith overlay", 64, 64,
                                      SDL_WINDOW_HIDDEN | SDL_WINDOW_BORDERLESS | SDL_WINDOW_ALWAYS_ON_TOP |
                                          SDL_WINDOW_UTILITY | SDL_WINDOW_TRANSPARENT | SDL_WINDOW_NOT_FOCUSABLE);
    if (!overlay.window) return;
    overlay.renderer = SDL_CreateRenderer(overlay.window, nullptr);
    if (!overlay.renderer) {
        SDL_DestroyWindow(overlay.window);
        overlay = Overlay_Window{};
        return;
    }
    SDL_SetRenderDrawBlendMode(overlay.renderer, SDL_BLENDMODE_BLEND);
    overlay.click_through = x11_window_pass_clicks(overlay.window);
}

void hide_overlay_window(UI_Shell* shell) {
    Overlay_Window& overlay = shell->overlay;
    if (!overlay.window || !overlay.shown) return;
    SDL_HideWindow(overlay.window);
    SDL_SyncWindow(overlay.window);
    overlay.shown = false;
}

void hide_capture_overlay(UI_Shell* shell) {
    hide_capture_boundary(&shell->boundary);
    hide_overlay_window(shell);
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
    Rect region = app->capture_region;
    if (region.width <= 0 || region.height <= 0) {
        hide_capture_overlay(shell);
        return;
    }
    // A capture waiting for the overlay to leave the screen keeps it hidden until it was taken. The border lies
    // outside the region, so it marks the region whenever one is set, with or without the overlay.
    // A pass that draws nothing re-asserts nothing either, unless the region moved.
    bool border_stale = !shell->boundary.shown || !(shell->boundary.region == region);
    if (!overlay.window || !overlay.renderer || shell->pending_capture.waiting || !overlay_can_show(shell)) {
        hide_overlay_window(shell);
        if (drawn || border_stale) show_capture_boundary(&shell->boundary, region);
        return;
    }
    Rect placed{region.x, region.y, region.width, region.height + caption_room};
    if (placed != overlay.placed) {
        SDL_SetWindowPosition(overlay.window, placed.x, placed.y);
        SDL_SetWindowSize(overlay.window, placed.width, placed.height);
        overlay.placed = placed;
        drawn = true;
    }
    if (!overlay.shown) {
        SDL_ShowWindow(overlay.window);
        // Some window managers hand a newly mapped window its input shape back; empty it again.
        overlay.click_through = x11_window_pass_clicks(overlay.window);
        overlay.shown = true;
        drawn = true;
    }
    // What the overlay shows (region, saved words of the document) changes only in passes that draw the main
    // window too; otherwise its last picture stands.
    if (!drawn) {
        if (border_stale) show_capture_boundary(&shell->boundary, region);
        return;
    }

    SDL_SetRenderDrawColor(overlay.renderer, 0, 0, 0, 0);
    SDL_SetRenderDrawBlendMode(overlay.renderer, SDL_BLENDMODE_NONE);
    SDL_RenderClear(overlay.renderer);
    SDL_SetRenderDrawBlendMode(overlay.renderer, SDL_BLENDMODE_BLEND);
    if (overlay_draws_saved_words(shell)) draw_saved_words(shell, region);
    char caption[64];
    SDL_snprintf(caption, sizeof caption, "OCR capture region  %d x %d", region.width, region.height);
    draw_text(&shell->ui, overlay.renderer, caption, 12, static_cast<float>(overlay_caption_y(region.height)),
              ui_colour(&shell->ui, 15), Font_Size::Small, std::max(region.width - 24, 80), true);
    SDL_RenderPresent(overlay.renderer);
    show_capture_boundary(&shell->boundary, region);
}

void destroy_overlay_window(UI_Shell* shell) {
    Overlay_Window& overlay = shell->overlay;
    if (overlay.renderer) SDL_DestroyRenderer(overlay.renderer);
    if (overlay.window) SDL_DestroyWindow(overlay.window);
    overlay = Overlay_Window{};
}
