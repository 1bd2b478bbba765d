// Whether the screen still shows a picture window of the capture region's set once it was hidden, under a private Xvfb
// with a compositing manager that is held off the processor (stopped) through the hide, as a loaded machine holds it:
// the server takes the window off at once, the screen shows it until the manager paints again. The set tells so for
// as long as the manager is stopped, whether the picture has opaque pixels (the overlay's caption) or only
// translucent ones (its saved-word boxes, where the caption lies off the screen), and no longer once the manager
// painted the screen without it; it never claims a window that nothing showed (placed off the screen, covered by
// another window at every opaque pixel, never painted because nothing composites) or one shown again.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../support/temp_dir.h"
#include "../support/time_limit.h"
#include "../support/wait_until.h"
#include "../support/window_manager.h"
#include "../support/xvfb.h"
#include "platform/x11_window.h"

// Last: Xlib defines macros such as None that clash with our names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "../support/x11_test_display.h"

namespace {

constexpr int screen_width = 1024, screen_height = 768;
constexpr uint32_t white = 0xffffff;

uint32_t premultiplied(uint32_t rgb, uint32_t alpha) {
    auto channel = [&](int shift) { return ((((rgb >> shift) & 0xff) * alpha + 127) / 255) << shift; };
    return (alpha << 24) | channel(16) | channel(8) | channel(0);
}

// The screen's pixel (the compositor's picture where one runs), 0xRRGGBB.
uint32_t screen_pixel(Display* display, int x, int y) {
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0;
    uint32_t pixel = uint32_t(XGetPixel(image, 0, 0) & 0xffffff);
    XDestroyImage(image);
    return pixel;
}

// A picture of `size` clear but for a block at (10, 10) of 120 x 20 px: opaque light letters on a translucent dark
// backdrop, as the overlay's caption (`caption`), or an amber box at alpha 92 alone, as its saved words.
std::vector<uint32_t> picture_of(Rect size, bool caption) {
    std::vector<uint32_t> pixels(size_t(size.width) * size_t(size.height), 0);
    for (int y = 10; y < 30; y++)
        for (int x = 10; x < 130; x++) {
            uint32_t& p = pixels[size_t(y) * size_t(size.width) + size_t(x)];
            if (!caption) p = premultiplied(0xeeb94c, 92);
            else p = (x % 4 == 0 && y > 12 && y < 27) ? premultiplied(0xeef3fb, 255) : premultiplied(0x0f131b, 218);
        }
    return pixels;
}

struct Seen_Test : ::testing::Test {
    Xvfb_Server server{screen_width, screen_height};
    Temp_Dir temp;
    Window_Manager compositor;
    X11_Test_Display x;
    X11_Top_Windows* set = nullptr;
    uint32_t picture = 0;

    void SetUp() override {
        ASSERT_TRUE(server.ok());
        if (!compositor_installed(Compositor::Xcompmgr_Plain)) GTEST_SKIP() << "xcompmgr is not installed";
        ASSERT_TRUE(compositor.start(Manager::No_Manager, temp.file("home"), Compositor::Xcompmgr_Plain));
        SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
        ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
        ASSERT_NE(x.display, nullptr);
        x.open_plain(Rect{0, 0, screen_width, screen_height}, white);
        // Painted by the manager (it shows its own grey where it has painted no window yet).
        ASSERT_TRUE(wait_until([&] { return screen_pixel(x.display, 500, 500) == white; }, 10000));
        set = x11_top_windows_open();
        ASSERT_TRUE(wait_until([&] { return x11_top_windows_composited(set); }, 10000)) << "not composited";
        picture = x11_top_windows_add(set, X11_Top_Window_Kind::Picture, 0, 0, 0, 0, "Quenlith test picture");
        ASSERT_NE(picture, 0u) << "no ARGB visual";
    }
    void TearDown() override {
        if (compositor.compositor_pid > 0) kill(compositor.compositor_pid, SIGCONT);
        x11_top_windows_close(set);
        SDL_Quit();
    }
    // Shows the picture at `where` and waits until the screen shows its block at (20, 20): a letter's opaque pixel, or
    // the box over white.
    bool show(Rect where, bool caption) {
        std::vector<uint32_t> pixels = picture_of(where, caption);
        x11_top_windows_set_picture(set, picture, pixels.data(), where.width, where.height, where.width * 4);
        x11_top_windows_place(set, picture, where);
        return wait_until([&] { return near(screen_pixel(x.display, where.x + 20, where.y + 20), shown_at(caption)); },
                          10000);
    }
    static uint32_t shown_at(bool caption) { return caption ? 0xeef3fb : 0xf9e6be; }
    static bool near(uint32_t a, uint32_t b) {
        for (int shift : {0, 8, 16})
            if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > 2) return false;
        return true;
    }
};

// Held off the processor through the hide and for a while after, the manager shows the picture all along, and the set
// says so at every ask; once the manager runs again and painted the screen without it, the set says it is gone, and
// goes on saying so. Opaque telltales and translucent ones alike, and a picture partly off the screen.
TEST_F(Seen_Test, SeenUntilTheCompositingManagerPaintedTheScreenWithoutIt) {
    struct Case {
        const char* name;
        Rect where;
        bool caption;
    };
    const Case cases[] = {
        {"a caption", Rect{200, 200, 400, 120}, true},
        {"saved words' boxes alone", Rect{200, 200, 400, 120}, false},
        {"a caption, the picture past the screen's right edge", Rect{screen_width - 100, 300, 400, 120}, true},
    };
    pid_t manager = compositor.compositor_pid;
    ASSERT_GT(manager, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Time_Limit limit(30000, c.name);
        ASSERT_TRUE(show(c.where, c.caption)) << "the picture was not shown";
        uint32_t shown = screen_pixel(x.display, c.where.x + 20, c.where.y + 20);
        kill(manager, SIGSTOP);
        ASSERT_TRUE(x11_top_windows_hide(set, picture)) << "the picture was not on the screen";
        for (int ask = 0; ask < 20; ask++) {
            EXPECT_TRUE(x11_top_windows_still_seen(set, picture)) << "ask " << ask << " while the manager is stopped";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(screen_pixel(x.display, c.where.x + 20, c.where.y + 20), shown) << "the screen changed meanwhile";
        kill(manager, SIGCONT);
        EXPECT_TRUE(wait_until([&] { return !x11_top_windows_still_seen(set, picture); }, 10000))
            << "the picture was taken for seen after the manager painted";
        EXPECT_EQ(screen_pixel(x.display, c.where.x + 20, c.where.y + 20), white) << "the screen still shows it";
        EXPECT_FALSE(x11_top_windows_still_seen(set, picture)) << "seen again";
    }
}

// What nothing showed is not seen: a picture placed off the screen, one whose every opaque pixel another window covers
// (a menu over the caption), one hidden again before the manager ever painted it, one shown again after its hide, and
// one hidden while nothing composites (the set keeps the ARGB kinds off the screen then).
TEST_F(Seen_Test, NeverSeenWhereNothingShowedIt) {
    pid_t manager = compositor.compositor_pid;
    const Rect where{200, 200, 400, 120};

    // Off the screen.
    std::vector<uint32_t> pixels = picture_of(where, true);
    x11_top_windows_set_picture(set, picture, pixels.data(), where.width, where.height, where.width * 4);
    x11_top_windows_place(set, picture, Rect{-1000, -1000, where.width, where.height});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(manager, SIGSTOP);
    EXPECT_TRUE(x11_top_windows_hide(set, picture));
    EXPECT_FALSE(x11_top_windows_still_seen(set, picture)) << "placed off the screen";
    kill(manager, SIGCONT);

    // Its caption covered by another program's window that keeps itself on top.
    ASSERT_TRUE(show(where, true));
    Window menu = x.open_plain(Rect{where.x, where.y, 200, 50}, 0x406080);
    ASSERT_TRUE(wait_until([&] { return screen_pixel(x.display, where.x + 21, where.y + 20) == 0x406080; }, 10000));
    kill(manager, SIGSTOP);
    EXPECT_TRUE(x11_top_windows_hide(set, picture));
    EXPECT_FALSE(x11_top_windows_still_seen(set, picture)) << "covered at every opaque pixel";
    kill(manager, SIGCONT);
    XDestroyWindow(x.display, menu);
    XSync(x.display, False);

    // Hidden again before the manager painted it (a window of its own: xcompmgr, stopped through its map and unmap,
    // never paints that window again).
    uint32_t brief = x11_top_windows_add(set, X11_Top_Window_Kind::Picture, 0, 0, 0, 0, "Quenlith test picture");
    kill(manager, SIGSTOP);
    pixels = picture_of(Rect{0, 0, 400, 120}, true);
    x11_top_windows_set_picture(set, brief, pixels.data(), 400, 120, 400 * 4);
    x11_top_windows_place(set, brief, Rect{300, 400, 400, 120});
    EXPECT_TRUE(x11_top_windows_hide(set, brief));
    EXPECT_FALSE(x11_top_windows_still_seen(set, brief)) << "never painted";
    kill(manager, SIGCONT);

    // Shown again.
    ASSERT_TRUE(show(where, true));
    kill(manager, SIGSTOP);
    EXPECT_TRUE(x11_top_windows_hide(set, picture));
    EXPECT_TRUE(x11_top_windows_still_seen(set, picture));
    x11_top_windows_place(set, picture, where);
    EXPECT_FALSE(x11_top_windows_still_seen(set, picture)) << "shown again";
    kill(manager, SIGCONT);

    // Nothing composites: the set took it off the screen itself.
    ASSERT_TRUE(wait_until([&] { return near(screen_pixel(x.display, where.x + 20, where.y + 20), shown_at(true)); },
                           10000));
    ASSERT_TRUE(compositor.end_compositor(SIGTERM));
    ASSERT_TRUE(wait_until([&] { return !x11_top_windows_composited(set); }, 10000));
    EXPECT_FALSE(x11_top_windows_hide(set, picture)) << "on the screen while nothing composites";
    EXPECT_FALSE(x11_top_windows_still_seen(set, picture));
    EXPECT_FALSE(x11_top_windows_still_seen(nullptr, picture));
}

}  // namespace
