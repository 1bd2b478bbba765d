// The capture border under a private Xvfb (no window manager, no compositing manager): the four windows lie
// 4 px outside the region in their colour, a capture of the region holds none of it, and a click on a border
// reaches the window below. When a compositing manager starts the strips give way to one frame window around the
// region (a compositor's shadows of the strips fell inside it), and when it stops the strips come back; both ways are
// made once, and the other is off the screen.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "../support/temp_dir.h"
#include "../support/wait_until.h"
#include "../support/window_manager.h"
#include "../support/xvfb.h"
#include "border_windows.h"
#include "platform/screen_capture.h"
#include "ui/ui_run.h"

// Last: Xlib defines macros such as None that clash with our names.
#include <X11/Xlib.h>

namespace {

constexpr uint32_t border_rgb = 0x4f90f7;  // 79, 144, 247

uint32_t rgb_at(const Capture_Frame& frame, int x, int y) {
    const uint8_t* p = frame.pixels.data() + size_t(y) * size_t(frame.stride) + size_t(x) * 4;
    return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}

Capture_Frame capture(Rect region) {
    X11_Capture capture;
    capture.use_shared_memory = false;
    Capture_Frame frame;
    x11_capture_region(capture, region, frame);
    x11_capture_close(capture);
    return frame;
}

// A private X server, SDL's video on it and a display connection of the test's own, each closed however the test
// ends.
struct Capture_Border : ::testing::Test {
    Xvfb_Server server{800, 600};
    Display* display = nullptr;
    void SetUp() override {
        ASSERT_TRUE(server.ok());
        SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
        ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
    }
    void TearDown() override {
        if (display) XCloseDisplay(display);
        SDL_Quit();
    }
};

TEST_F(Capture_Border, FramesTheRegionFromOutsideAndLetsClicksThrough) {
    // A green window of the test's own under the region and its border, telling whether a click reached it.
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0x00ff00;
    attributes.event_mask = ButtonPressMask;
    Window below = XCreateWindow(display, DefaultRootWindow(display), 50, 50, 400, 300, 0, CopyFromParent,
                                 InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask,
                                 &attributes);
    XMapRaised(display, below);
    XSync(display, False);

    Capture_Boundary boundary;
    ASSERT_TRUE(create_capture_boundary_windows(&boundary));
    const Rect region{100, 120, 200, 80};
    show_capture_boundary(&boundary, region);

    const Rect around{region.x - 10, region.y - 10, region.width + 20, region.height + 20};
    Capture_Frame frame;
    ASSERT_TRUE(wait_until([&] {
        free_capture_frame(frame);
        frame = capture(around);
        return frame.width == around.width && rgb_at(frame, 8, 50) == border_rgb;
    }, 20000)) << "the left border did not appear: " << std::hex << rgb_at(frame, 8, 50) << " " << rgb_at(frame, 100, 6);
    // 4 px outside each side, not 5; the region itself is untouched.
    for (auto [x, y] : {std::pair{8, 50}, std::pair{6, 50}, std::pair{100, 6}, std::pair{100, 9},
                        std::pair{100, 90}, std::pair{213, 50}, std::pair{6, 6}, std::pair{213, 93}})
        EXPECT_EQ(rgb_at(frame, x, y), border_rgb) << x << ", " << y;
    for (auto [x, y] : {std::pair{5, 50}, std::pair{10, 50}, std::pair{100, 5}, std::pair{100, 10},
                        std::pair{100, 89}, std::pair{100, 94}, std::pair{209, 50}, std::pair{214, 50}})
        EXPECT_EQ(rgb_at(frame, x, y), 0x00ff00u) << x << ", " << y;
    free_capture_frame(frame);

    Capture_Frame inside = capture(region);
    ASSERT_EQ(inside.width, region.width);
    for (int y = 0; y < inside.height; ++y)
        for (int x = 0; x < inside.width; ++x) ASSERT_NE(rgb_at(inside, x, y), border_rgb) << x << ", " << y;
    free_capture_frame(inside);

    // A click on the left border reaches the green window.
    std::system("xdotool mousemove 97 160 click 1 >/dev/null 2>&1");
    EXPECT_TRUE(wait_until([&] {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == ButtonPress) return true;
        }
        return false;
    }, 10000)) << "the click did not pass through the border";

    hide_capture_boundary(&boundary);
    EXPECT_TRUE(wait_until([&] {
        Capture_Frame shot = capture(around);
        bool gone = shot.width == around.width && rgb_at(shot, 8, 50) == 0x00ff00;
        free_capture_frame(shot);
        return gone;
    }, 20000)) << "the border stayed after hiding";

    destroy_capture_boundary_windows(&boundary);
    EXPECT_FALSE(boundary.created);
}

TEST_F(Capture_Border, StripsGiveWayToOneFrameWhileACompositingManagerRuns) {
    Capture_Boundary boundary;
    ASSERT_TRUE(create_capture_boundary_windows(&boundary));
    const Rect region{100, 120, 200, 80};
    // Shows the border as the frame loop does, once a pass, until `windows` border windows are on the screen, of the
    // five made (the frame and the four strips).
    auto shown_as = [&](int windows) {
        return wait_until([&] {
            show_capture_boundary(&boundary, region);
            Border_Windows found = border_windows();
            return found.made == 5 && found.shown == windows;
        }, 10000, 8);
    };
    EXPECT_TRUE(shown_as(4)) << "not four strips without a compositing manager";

    if (compositor_installed(Compositor::Xcompmgr)) {
        Temp_Dir temp;
        Window_Manager compositor;
        ASSERT_TRUE(compositor.start(Manager::No_Manager, temp.file("home"), Compositor::Xcompmgr))
            << "xcompmgr did not start";
        EXPECT_TRUE(shown_as(1)) << "not one frame under a compositing manager";
        const Rect around{region.x - 10, region.y - 10, region.width + 20, region.height + 20};
        Capture_Frame frame;
        EXPECT_TRUE(wait_until([&] {
            free_capture_frame(frame);
            frame = capture(around);
            return frame.width == around.width && rgb_at(frame, 8, 50) == border_rgb &&
                   rgb_at(frame, 100, 6) == border_rgb && rgb_at(frame, 213, 50) == border_rgb &&
                   rgb_at(frame, 100, 93) == border_rgb;
        }, 10000)) << "the frame does not show 4 px outside the region";
        free_capture_frame(frame);
        compositor.end_compositor();
        EXPECT_TRUE(shown_as(4)) << "the strips did not come back when the compositing manager stopped";
    } else {
        std::printf("xcompmgr is not installed: the frame was not tried\n");
    }
    destroy_capture_boundary_windows(&boundary);
    EXPECT_EQ(border_windows().made, 0) << "windows left after the border was destroyed";
}

}  // namespace
