// Frame requests: whether a pass of the frame loop draws. A request made while a frame is drawn stays for the
// next pass, because the requests are taken before the drawing starts; a tick asked for is forgotten once a
// frame at or after it was drawn (drawing code that still needs one asks again).
#include "ui/toolkit/toolkit.h"

#include <algorithm>

void ui_request_frame(UI_State* ui) {
    if (ui) ui->frame_requests.requested = true;
}

static void request_wake(UI_Frame_Requests& requests, uint64_t tick_ms) {
    if (!requests.wake || tick_ms < requests.wake_at_ms) requests.wake_at_ms = tick_ms;
    requests.wake = true;
}

void ui_request_frame_at(UI_State* ui, uint64_t tick_ms) {
    if (!ui) return;
    UI_Frame_Requests& requests = ui->frame_requests;
    request_wake(requests, tick_ms);
    if (!requests.wake_whole || tick_ms < requests.wake_whole_at_ms) requests.wake_whole_at_ms = tick_ms;
    requests.wake_whole = true;
}

void ui_request_area_at(UI_State* ui, uint64_t tick_ms, Rect area) {
    if (!ui) return;
    UI_Frame_Requests& requests = ui->frame_requests;
    request_wake(requests, tick_ms);
    if (area.width < 1 || area.height < 1) return;  // nothing there changes: the tick's frame redraws nothing
    Rect& united = requests.wake_area;
    if (united.width < 1) {
        united = area;
        return;
    }
    int32_t x0 = std::min(united.x, area.x), y0 = std::min(united.y, area.y);
    int32_t x1 = std::max(united.x + united.width, area.x + area.width);
    int32_t y1 = std::max(united.y + united.height, area.y + area.height);
    united = Rect{x0, y0, x1 - x0, y1 - y0};
}

bool ui_frame_due(const UI_State* ui, uint64_t now_ms) {
    const UI_Frame_Requests& requests = ui->frame_requests;
    return requests.drawn == 0 || requests.requested || requests.settle_frames > 0 ||
           (requests.wake && now_ms >= requests.wake_at_ms);
}

bool ui_frame_damage(const UI_State* ui, uint64_t now_ms, Rect* area) {
    const UI_Frame_Requests& requests = ui->frame_requests;
    if (requests.drawn == 0 || requests.requested || requests.settle_frames > 0) return false;
    if (!requests.wake || now_ms < requests.wake_at_ms) return false;
    if (requests.wake_whole && now_ms >= requests.wake_whole_at_ms) return false;
    // Every area asked for, also those of ticks still ahead: more than needed is redrawn, never less.
    *area = requests.wake_area;
    return true;
}

void ui_frame_requests_take(UI_State* ui, uint64_t now_ms) {
    UI_Frame_Requests& requests = ui->frame_requests;
    bool changed = requests.requested || requests.drawn == 0;
    requests.requested = false;
    if (requests.wake && now_ms >= requests.wake_at_ms) {
        requests.wake = false;
        requests.wake_whole = false;
        requests.wake_area = Rect{};
    }
    requests.settle_frames = changed ? ui_settle_frames : std::max(requests.settle_frames - 1, 0);
    requests.drawn++;
}

bool caret_blink_visible(UI_State* ui, const Text_Input_State* slot, Rect area) {
    constexpr uint64_t half_period_ms = 500;
    uint64_t now = SDL_GetTicks();
    if (now <= slot->blink_start) {
        ui_request_area_at(ui, slot->blink_start + half_period_ms, area);
        return true;
    }
    uint64_t halves = (now - slot->blink_start) / half_period_ms;
    ui_request_area_at(ui, slot->blink_start + (halves + 1) * half_period_ms, area);
    return halves % 2 == 0;
}

void draw_blinking_caret(UI_State* ui, const Text_Input_State* slot, float x_offset, float y_offset, Float_Rect caret,
                         float scale, float minimum_height, Rect clip) {
    Rect area = intersect_rects(caret_area(ui, x_offset, y_offset, caret, scale, minimum_height), clip);
    if (caret_blink_visible(ui, slot, area)) draw_caret(ui, x_offset, y_offset, caret, scale, minimum_height);
}
