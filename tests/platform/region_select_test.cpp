// Region selection under a private Xvfb, driven by XTest through xdotool from a second thread while the
// selection's nested loop runs on this one: a drag gives exactly its rectangle; Escape held before the
// starting click is released, the right button, a drag of 3 px and a window destroyed by another client are not
// accepted. The frozen screen is shown dimmed with the drag undimmed in its blue frame (a screenshot is checked
// pixel by pixel).
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "../support/xvfb.h"
#include "../support/wait_until.h"
#include "platform/screen_capture.h"

// Last: Xlib defines macros such as None that clash with our names.
#include <X11/Xlib.h>

namespace {

std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[256];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
        pclose(pipe);
    }
    return out;
}

bool selection_window_visible() {
    return !run("xdotool search --onlyvisible --name '^Select a text region$'").empty();
}

// A grey root with a white block, so the dimmed and undimmed pictures can be told apart.
void paint_screen() {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    Window root = DefaultRootWindow(display);
    XSetWindowBackground(display, root, 0x808080);
    XClearWindow(display, root);
    GC gc = XCreateGC(display, root, 0, nullptr);
    XSetForeground(display, gc, 0xffffff);
    XSetSubwindowMode(display, gc, IncludeInferiors);
    XFillRectangle(display, root, gc, 50, 50, 400, 300);
    XFreeGC(display, gc);
    XSync(display, False);
    XCloseDisplay(display);
}

struct Selection_Test : ::testing::Test {
    Xvfb_Server server{800, 600};
    X11_Capture capture;

    void SetUp() override {
        ASSERT_TRUE(server.ok());
        SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
        ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
        capture.use_shared_memory = false;
        paint_screen();
    }
    void TearDown() override {
        x11_capture_close(capture);
        SDL_Quit();
    }

    // Runs the selection here while `script` drives the pointer and keys from another thread.
    bool select(const std::string& script, Rect* region, bool wait_for_window = true) {
        std::atomic<bool> shown{true};
        std::thread driver([&] {
            if (wait_for_window) shown = wait_until(selection_window_visible, 30000);
            run(script);
        });
        bool accepted = x11_select_region(capture, *region);
        driver.join();
        EXPECT_TRUE(shown.load()) << "the selection window did not appear";
        return accepted;
    }
};

TEST_F(Selection_Test, ADragGivesItsRectangleOverTheFrozenDimmedScreen) {
    Capture_Frame shot;
    X11_Capture shooter;
    shooter.use_shared_memory = false;
    std::string script = "xdotool mousemove 100 120 sleep 0.3 mousedown 1 sleep 0.1 mousemove 180 160 sleep 0.1 "
                         "mousemove 260 210";
    Rect region{};
    std::atomic<bool> shown{false};
    std::thread driver([&] {
        shown = wait_until(selection_window_visible, 30000);
        run(script);
        // The picture mid-drag: dimmed outside, the frozen screen inside a 4 px blue frame.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        x11_capture_region(shooter, Rect{0, 0, 800, 600}, shot);
        run("xdotool mouseup 1");
    });
    EXPECT_TRUE(x11_select_region(capture, region));
    driver.join();
    x11_capture_close(shooter);
    EXPECT_TRUE(shown.load());
    EXPECT_EQ(region, (Rect{100, 120, 160, 90}));

    ASSERT_EQ(shot.width, 800);
    auto rgb = [&](int x, int y) {
        const uint8_t* p = shot.pixels.data() + size_t(y) * size_t(shot.stride) + size_t(x) * 4;
        return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
    };
    // White dimmed at alpha 135: 255 * (255 - 135) / 255 = 120; grey 128 -> 60 (rounding may differ by one).
    auto near = [](uint32_t colour, int value) {
        for (int shift : {0, 8, 16})
            if (std::abs(int((colour >> shift) & 0xff) - value) > 2) return false;
        return true;
    };
    EXPECT_TRUE(near(rgb(400, 300), 120)) << std::hex << rgb(400, 300);
    EXPECT_TRUE(near(rgb(600, 500), 60)) << std::hex << rgb(600, 500);
    EXPECT_EQ(rgb(180, 165), 0xffffffu) << "undimmed inside the drag";
    EXPECT_EQ(rgb(101, 165), 0x2da6ffu) << "the frame's left strip";
    EXPECT_EQ(rgb(180, 121), 0x2da6ffu) << "the frame's top strip";
    EXPECT_EQ(rgb(180, 126), 0xffffffu) << "the frame is 4 px";
}

TEST_F(Selection_Test, EscapeRightButtonAndTinyDragsAreNotAccepted) {
    Rect region{1, 1, 1, 1};
    // Escape while the starting click's button is still down: cancelled before any window is shown.
    run("xdotool mousemove 300 300 mousedown 1");
    std::thread releaser([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        run("xdotool keydown Escape");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        run("xdotool keyup Escape mouseup 1");
    });
    EXPECT_FALSE(x11_select_region(capture, region));
    releaser.join();
    EXPECT_EQ(region, Rect{});
    EXPECT_FALSE(selection_window_visible());

    // Each step a moment apart, as a hand would do it.
    EXPECT_FALSE(select("xdotool mousemove 100 100 sleep 0.3 mousedown 1 sleep 0.2 mousemove 200 200 sleep 0.2 "
                        "click 3 sleep 0.2 mouseup 1", &region));
    EXPECT_EQ(region, Rect{});
    EXPECT_FALSE(select("xdotool mousemove 100 100 sleep 0.3 mousedown 1 sleep 0.2 mousemove 103 150 sleep 0.2 "
                        "mouseup 1", &region))
        << "3 px wide";
    EXPECT_FALSE(select("xdotool mousemove 100 100 sleep 0.3 click 1", &region)) << "a click without a drag";
    EXPECT_FALSE(select("xdotool sleep 0.3 key Escape", &region));
    // Still usable after all of that, and 4 px is enough.
    EXPECT_TRUE(select("xdotool mousemove 100 100 sleep 0.3 mousedown 1 sleep 0.2 mousemove 104 104 sleep 0.2 "
                       "mouseup 1", &region));
    EXPECT_EQ(region, (Rect{100, 100, 4, 4}));
}

// The selection's window destroyed by another client while the selection runs (as `xdotool windowclose` does),
// before any press or in the middle of a drag: the selection is cancelled as Escape would cancel it, the process
// goes on (no X error ends it), and the next selection works.
TEST_F(Selection_Test, AWindowDestroyedByAnotherClientCancelsAndTheNextSelectionWorks) {
    struct Case {
        const char* name;
        const char* before;  // xdotool steps once the window shows, before it is destroyed
        const char* after;   // and afterwards
    };
    const Case cases[] = {
        {"before any press", "sleep 0.3", ""},
        {"during a drag", "mousemove 100 100 sleep 0.3 mousedown 1 sleep 0.2 mousemove 200 200 sleep 0.2",
         "sleep 0.2 mouseup 1"},
    };
    for (const Case& c : cases) {
        Rect region{1, 1, 1, 1};
        std::atomic<bool> destroyed{false};
        std::thread destroyer([&] {
            if (!wait_until(selection_window_visible, 30000)) return;
            run(std::string("xdotool ") + c.before);
            std::string id = run("xdotool search --onlyvisible --name '^Select a text region$'");
            Display* other = id.empty() ? nullptr : XOpenDisplay(nullptr);
            if (!other) return;
            XDestroyWindow(other, Window(std::strtoul(id.c_str(), nullptr, 10)));
            XSync(other, False);
            XCloseDisplay(other);
            destroyed = true;
            if (*c.after) run(std::string("xdotool ") + c.after);
        });
        EXPECT_FALSE(x11_select_region(capture, region)) << c.name;
        destroyer.join();
        EXPECT_TRUE(destroyed.load()) << c.name << ": the window was not found to destroy";
        EXPECT_EQ(region, Rect{}) << c.name;
        EXPECT_FALSE(selection_window_visible()) << c.name;

        EXPECT_TRUE(select("xdotool mousemove 100 100 sleep 0.3 mousedown 1 sleep 0.2 mousemove 200 180 sleep 0.2 "
                           "mouseup 1", &region))
            << c.name << ": the next selection";
        EXPECT_EQ(region, (Rect{100, 100, 100, 80})) << c.name;
    }
}

}  // namespace
