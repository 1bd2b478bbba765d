// Frame requests: whether a pass of the frame loop draws. A request made while a frame is drawn stays for the
// next pass, because the requests are taken before the drawing starts; a tick asked for is forgotten once a
// frame at or after it was drawn (drawing code that still needs one asks again).
#include "ui/toolkit/toolkit.h"

#include <algorithm>

void ui_request_frame(UI_State* ui) {
    if (ui) ui->frame_requests.requested = true;
}

void ui_request_frame_at(UI_State* ui, uint64_t tick_ms) {
    if (!ui) return;
    UI_Frame_Requests& requests = ui->frame_requests;
    if (!requests.wake || tick_ms < requests.wake_at_ms) requests.wake_at_ms = tick_ms;
    requests.wake = true;
}

bool ui_frame_due(const UI_State* ui, uint64_t now_ms) {
    const UI_Frame_Requests& requests = ui->frame_requests;
    return requests.drawn == 0 || requests.requested || requests.settle_frames > 0 ||
           (requests.wake && now_ms >= requests.wake_at_ms);
}

void ui_frame_requests_take(UI_State* ui, uint64_t now_ms) {
    UI_Frame_Requests& requests = ui->frame_requests;
    bool changed = requests.requested || requests.drawn == 0;
    requests.requested = false;
    if (requests.wake && now_ms >= requests.wake_at_ms) requests.wake = false;
    requests.settle_frames = changed ? ui_settle_frames : std::max(requests.settle_frames - 1, 0);
    requests.drawn++;
}

bool caret_blink_visible(UI_State* ui, const Text_Input_State* slot) {
    constexpr uint64_t half_period_ms = 500;
    uint64_t now = SDL_GetTicks();
    if (now <= slot->blink_start) {
        ui_request_frame_at(ui, slot->blink_start + half_period_ms);
        return true;
    }
    uint64_t halves = (now - slot->blink_start) / half_period_ms;
    ui_request_frame_at(ui, slot->blink_start + (halves + 1) * half_period_ms);
    return halves % 2 == 0;
}
