// The capture toolbar: its layout, the buttons' enabling by region and work, and region selection through the
// screen capture's slot.
#include <gtest/gtest.h>

#include "../toolkit/toolkit_fixture.h"
#include "app/app.h"
#include "ui/reader/capture_toolbar.h"
#include "ui/views.h"

namespace {

struct Toolbar_Fixture {
    Headless_UI h{900, 300};
    UI_View_State views{};
    App app{};
    int scans = 0, clears = 0, hides = 0, shows = 0;
    bool translate = false;
    static inline bool select_ok = true;

    Toolbar_Fixture() {
        bind_view_state(&h.ui, &views);
        h.ui.app = &app;
        Reader_View_State& reader = views.reader;
        reader.shell = this;
        reader.start_scan = [](void* data, bool t) {
            static_cast<Toolbar_Fixture*>(data)->scans++;
            static_cast<Toolbar_Fixture*>(data)->translate = t;
        };
        reader.clear_capture_region = [](void* data) { static_cast<Toolbar_Fixture*>(data)->clears++; };
        reader.hide_for_selection = [](void* data) { static_cast<Toolbar_Fixture*>(data)->hides++; };
        reader.show_after_selection = [](void* data) { static_cast<Toolbar_Fixture*>(data)->shows++; };
    }
    ~Toolbar_Fixture() {
        release_view_state(&h.ui, &views);
        app_destroy(&app);
    }
    void click(const Capture_Toolbar_Layout& layout, size_t button, bool busy = false) {
        h.ui.mouse_x = layout.buttons[button].x + 4;
        h.ui.mouse_y = layout.buttons[button].y + 4;
        h.ui.left_pressed = true;
        draw_capture_toolbar(&h.ui, layout, busy);
        h.ui.left_pressed = false;
    }
};

}  // namespace

TEST(Capture_Toolbar, LayoutCompactsClearFirst) {
    Toolbar_Fixture f;
    Capture_Toolbar_Layout wide = capture_toolbar_layout(&f.h.ui, 0, 0, 860);
    for (bool compact : wide.compact) EXPECT_FALSE(compact);
    EXPECT_EQ(wide.panel.height, wide.row_height + 66);
    EXPECT_EQ(wide.buttons[0].y, 54);
    Capture_Toolbar_Layout narrow = capture_toolbar_layout(&f.h.ui, 0, 0, 420);
    EXPECT_TRUE(narrow.compact[1]);
    EXPECT_FALSE(narrow.compact[0]);
}

TEST(Capture_Toolbar, WithoutARegionOnlySelectRegionWorks) {
    Toolbar_Fixture f;
    Capture_Toolbar_Layout layout = capture_toolbar_layout(&f.h.ui, 0, 0, 860);
    f.click(layout, 1);
    f.click(layout, 2);
    EXPECT_EQ(f.clears, 0);
    EXPECT_EQ(f.scans, 0);
    EXPECT_EQ(f.h.ui.tooltip.text, "Select a text scan region first to use OCR.");

    // No selection slot: the error, and the window comes back.
    f.click(layout, 0);
    EXPECT_EQ(f.app.status_message, "screen-region selection is unavailable");
    EXPECT_EQ(f.hides, 1);
    EXPECT_EQ(f.shows, 1);

    f.app.capture.select_region = [](void*, Rect& region) {
        if (!Toolbar_Fixture::select_ok) return false;
        region = Rect{10, 20, 300, 80};
        return true;
    };
    Toolbar_Fixture::select_ok = false;
    f.click(layout, 0);
    EXPECT_EQ(f.app.status_message, "Selection cancelled");
    EXPECT_EQ(f.app.capture_region, Rect{});
    Toolbar_Fixture::select_ok = true;
    int64_t serial = f.app.request_serial;
    f.click(layout, 0);
    EXPECT_EQ(f.app.status_message, "Region selected");
    EXPECT_EQ(f.app.capture_region, (Rect{10, 20, 300, 80}));
    EXPECT_EQ(f.app.settings.active_region, (Rect{10, 20, 300, 80}));
    EXPECT_EQ(f.app.request_serial, serial + 1);
    EXPECT_TRUE(f.views.reader.reader_text_typed);
    EXPECT_EQ(f.shows, 3);

    f.click(layout, 2);
    EXPECT_EQ(f.scans, 1);
    EXPECT_FALSE(f.translate);
    f.click(layout, 3);
    EXPECT_EQ(f.scans, 2);
    EXPECT_TRUE(f.translate);
    f.click(layout, 2, true);  // busy: nothing
    EXPECT_EQ(f.scans, 2);
    f.click(layout, 1);
    EXPECT_EQ(f.clears, 1);
}
