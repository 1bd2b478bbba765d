// Frame requests: when a pass of the frame loop draws, and the caret's blink asking for the frame of its next
// toggle. The frame loop itself and its sources are tested with the shell (tests/ui/frame_sources_test.cpp).
#include <gtest/gtest.h>

#include "toolkit_fixture.h"

namespace {

// A pass at `now`: whether it drew (the loop draws when due and takes the requests first).
bool pass(UI_State* ui, uint64_t now) {
    if (!ui_frame_due(ui, now)) return false;
    ui_frame_requests_take(ui, now);
    return true;
}

// The drawn passes among `count` passes 8 ms apart from `start`.
int drawn_passes(UI_State* ui, uint64_t start, int count) {
    int drawn = 0;
    for (int i = 0; i < count; i++) drawn += pass(ui, start + uint64_t(i) * 8);
    return drawn;
}

}  // namespace

TEST(Frame_Requests, AChangeDrawsOnceAndItsSettleFramesThenNothing) {
    UI_State ui{};
    // The first pass draws whatever was asked; then the settle frames, then nothing.
    EXPECT_EQ(drawn_passes(&ui, 1000, 100), 1 + ui_settle_frames);
    ui_request_frame(&ui);
    EXPECT_EQ(drawn_passes(&ui, 2000, 100), 1 + ui_settle_frames);
    // A request made while a frame is drawn (after the requests were taken) stays for the next pass.
    ui_request_frame(&ui);
    ASSERT_TRUE(pass(&ui, 3000));
    ui_request_frame(&ui);  // the drawing of that frame changed something
    EXPECT_TRUE(pass(&ui, 3008));
    EXPECT_EQ(drawn_passes(&ui, 3016, 100), ui_settle_frames);
}

TEST(Frame_Requests, AnAskedForTickDrawsOneFrameWhenItComes) {
    UI_State ui{};
    drawn_passes(&ui, 0, 10);
    struct Case { uint64_t asked; uint64_t first_pass; int drawn_in_100; const char* why; };
    const Case cases[] = {
        {1500, 1000, 1, "a tick 500 ms ahead draws one frame, 500 ms later, and no settle frames"},
        {0, 1000, 1, "tick 0 draws the next pass"},
        {900, 1000, 1, "a tick already past draws the next pass"},
    };
    for (const Case& c : cases) {
        ui_request_frame_at(&ui, c.asked);
        int drawn = 0;
        uint64_t first_drawn = 0;
        for (int i = 0; i < 100; i++) {
            uint64_t now = c.first_pass + uint64_t(i) * 8;
            if (pass(&ui, now)) {
                if (drawn++ == 0) first_drawn = now;
            }
        }
        EXPECT_EQ(drawn, c.drawn_in_100) << c.why;
        EXPECT_GE(first_drawn, std::max(c.asked, c.first_pass)) << c.why;
        EXPECT_LT(first_drawn, std::max(c.asked, c.first_pass) + 8) << c.why;
    }
    // The earliest of several ticks wins; the later one is forgotten with it (drawing code asks again).
    ui_request_frame_at(&ui, 5000);
    ui_request_frame_at(&ui, 4000);
    ui_request_frame_at(&ui, 4500);
    EXPECT_FALSE(pass(&ui, 3992));
    EXPECT_TRUE(pass(&ui, 4000));
    EXPECT_EQ(drawn_passes(&ui, 4008, 200), 0);
}

TEST(Frame_Requests, AFocusedCaretAsksForTheFrameOfItsNextToggle) {
    Headless_UI h{400, 100};
    std::string value = "caret";
    Text_Input_State* slot = &h.ui.inputs[size_t(Input_Field::Alias)];
    slot->caret = slot->anchor = 5;
    Text_Input_Args args{};
    args.field = Input_Field::Alias;
    args.value = &value;
    args.slot = slot;
    Rect rect{10, 10, 300, 40};
    // Not focused: no caret, no tick asked for.
    h.ui.frame_requests = UI_Frame_Requests{};
    text_input(&h.ui, rect, args);
    EXPECT_FALSE(h.ui.frame_requests.wake);
    // Focused, in the shown half and in the hidden half, and blinking from a start still ahead: the tick of the
    // next toggle.
    h.ui.active_field = Input_Field::Alias;
    while (SDL_GetTicks() < 1000) SDL_Delay(10);  // room for a start 750 ms back
    struct Case { int64_t since; uint64_t next; bool shown; };
    for (Case c : {Case{100, 500, true}, Case{750, 1000, false}, Case{-200, 500, true}}) {
        uint64_t now = SDL_GetTicks();
        slot->blink_start = uint64_t(int64_t(now) - c.since);
        h.ui.frame_requests = UI_Frame_Requests{};
        EXPECT_EQ(caret_blink_visible(&h.ui, slot, Rect{1, 2, 3, 4}), c.shown) << c.since;
        EXPECT_TRUE(h.ui.frame_requests.wake);
        EXPECT_EQ(h.ui.frame_requests.wake_at_ms, slot->blink_start + c.next) << c.since;
        h.ui.frame_requests = UI_Frame_Requests{};
        text_input(&h.ui, rect, args);
        EXPECT_EQ(h.ui.frame_requests.wake_at_ms, slot->blink_start + c.next) << "drawn by the field, " << c.since;
        // The toggle's frame redraws the caret's pixels only: a narrow box inside the field, behind the text.
        const UI_Frame_Requests& asked = h.ui.frame_requests;
        EXPECT_FALSE(asked.wake_whole);
        ASSERT_GT(asked.wake_area.width, 0);
        EXPECT_LE(asked.wake_area.width, 4) << c.since;
        EXPECT_GE(asked.wake_area.height, 16) << c.since;
        EXPECT_GT(asked.wake_area.x, rect.x + 12) << c.since;
        EXPECT_LE(asked.wake_area.x + asked.wake_area.width, rect.x + rect.width) << c.since;
        EXPECT_GE(asked.wake_area.y, rect.y) << c.since;
        EXPECT_LE(asked.wake_area.y + asked.wake_area.height, rect.y + 40) << c.since;
    }
}

TEST(Frame_Requests, AFrameDueOnlyForTicksWithAreasRedrawsTheirUnion) {
    struct Case {
        const char* why;
        void (*ask)(UI_State* ui);
        bool partial;
        Rect area;
    };
    const Case cases[] = {
        {"one area", [](UI_State* ui) { ui_request_area_at(ui, 2000, Rect{10, 20, 3, 18}); }, true, Rect{10, 20, 3, 18}},
        {"two areas, also one whose tick is still ahead: their union",
         [](UI_State* ui) {
             ui_request_area_at(ui, 2000, Rect{10, 20, 3, 18});
             ui_request_area_at(ui, 2600, Rect{100, 5, 3, 10});
         },
         true, Rect{10, 5, 93, 33}},
        {"an area whose pixels are all clipped away: nothing to redraw",
         [](UI_State* ui) { ui_request_area_at(ui, 2000, Rect{10, 20, 0, 18}); }, true, Rect{}},
        {"a tick without an area that came too: the whole window",
         [](UI_State* ui) {
             ui_request_area_at(ui, 2000, Rect{10, 20, 3, 18});
             ui_request_frame_at(ui, 1900);
         },
         false, Rect{}},
        {"a tick without an area still ahead does not widen the frame",
         [](UI_State* ui) {
             ui_request_area_at(ui, 2000, Rect{10, 20, 3, 18});
             ui_request_frame_at(ui, 2500);
         },
         true, Rect{10, 20, 3, 18}},
        {"a change besides the tick: the whole window",
         [](UI_State* ui) {
             ui_request_area_at(ui, 2000, Rect{10, 20, 3, 18});
             ui_request_frame(ui);
         },
         false, Rect{}},
    };
    for (const Case& c : cases) {
        UI_State ui{};
        drawn_passes(&ui, 0, 10);  // the first frame and its settle frames: always whole
        c.ask(&ui);
        Rect area{-1, -1, -1, -1};
        EXPECT_TRUE(ui_frame_due(&ui, 2000)) << c.why;
        EXPECT_EQ(ui_frame_damage(&ui, 2000, &area), c.partial) << c.why;
        if (c.partial) {
            EXPECT_EQ(area.x, c.area.x) << c.why;
            EXPECT_EQ(area.y, c.area.y) << c.why;
            EXPECT_EQ(area.width, c.area.width) << c.why;
            EXPECT_EQ(area.height, c.area.height) << c.why;
        }
        ui_frame_requests_take(&ui, 2000);
        // Taken with its frame: the next toggle's area is asked for again by the drawing.
        EXPECT_EQ(ui.frame_requests.wake_area.width, 0) << c.why;
    }
    // Before any frame and during the settle frames after a change, every frame is whole.
    UI_State ui{};
    Rect area{};
    ui_request_area_at(&ui, 0, Rect{1, 1, 2, 2});
    EXPECT_FALSE(ui_frame_damage(&ui, 10, &area));
    ui_frame_requests_take(&ui, 10);
    ui_request_area_at(&ui, 0, Rect{1, 1, 2, 2});
    EXPECT_FALSE(ui_frame_damage(&ui, 18, &area));
}
