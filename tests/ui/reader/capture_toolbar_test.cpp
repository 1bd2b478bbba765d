// The capture toolbar: its layout, and the buttons' enabling by region and work and what each one starts (the
// selection itself and the scans are the shell's, tested with the scan actions).
#include <gtest/gtest.h>

#include "../toolkit/toolkit_fixture.h"
#include "app/app.h"
#include "ui/reader/capture_toolbar.h"
#include "ui/views.h"

namespace {

// Clicks are simulated by drawing the toolbar headlessly with the mouse over a button, and the
// Reader's callbacks land in counters here instead of a real shell. The callbacks get the fixture
// back as an untyped pointer, so it must stay at one address while the views are bound.
struct Toolbar_Fixture {
    Headless_UI h{900, 300};
    UI_View_State views{};
    App app{};
    int scans = 0, clears = 0, selections = 0;
    bool translate = false;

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
        // Stores a region at once, as a finished selection would, so the next draw finds one. The
        // clear callback above only counts and leaves this region set.
        reader.select_capture_region = [](void* data) {
            auto* self = static_cast<Toolbar_Fixture*>(data);
            self->selections++;
            self->app.capture_region = Rect{10, 20, 300, 80};
        };
    }
    // The body runs before the members are destroyed, so the UI in h still exists while the views
    // are released from it.
    ~Toolbar_Fixture() {
        release_view_state(&h.ui, &views);
        app_destroy(&app);
    }
    // One draw with the press flag set is a whole click: no release is sent. The point lies 4
    // units inside the button's top left corner, and the flag is dropped afterwards so that a
    // later draw sees no press.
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
    // At 420 wide button 1 (clear) has shrunk while button 0 keeps its full form; buttons 2 and 3
    // are not checked.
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
    // The tooltip is the one left by the last draw, with the mouse on button 2.
    EXPECT_EQ(f.h.ui.tooltip.text, "Select a text scan region first to use OCR.");

    // Select region runs the shell's selection; with a region the other three buttons work.
    f.click(layout, 0);
    EXPECT_EQ(f.selections, 1);
    f.click(layout, 0, true);  // busy: nothing
    EXPECT_EQ(f.selections, 1);
    f.click(layout, 2);
    EXPECT_EQ(f.scans, 1);
    // The flag starts out false, so it is the scan count above that proves the callback ran.
    EXPECT_FALSE(f.translate);
    f.click(layout, 3);
    EXPECT_EQ(f.scans, 2);
    EXPECT_TRUE(f.translate);
    f.click(layout, 2, true);  // busy: nothing
    EXPECT_EQ(f.scans, 2);
    f.click(layout, 1);
    EXPECT_EQ(f.clears, 1);
}
