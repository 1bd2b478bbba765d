// Whether the screen still shows a picture window of the capture region's set once it was blanked for a capture, under a
// private Xvfb with a compositing manager: the server has the blank at once, the screen shows the picture until the
// manager paints again.
//
// - Held off the processor (stopped) through the blank, as a loaded machine holds it, the manager shows the picture
//   all along, and the set says so at every ask; once the manager runs again and painted the blank, the set says it is
//   gone, and goes on saying so. Opaque telltales and translucent ones alike, a picture partly off the screen, and one
//   on a screen that grew after the set's connection opened (a monitor plugged in). The window stays mapped, and shows
//   its picture again when it is placed again.
// - A picture not yet on the screen whole (mapped while the manager was stopped, covered by another window) may show
//   at any moment: the set waits until it showed whole and then until the blank was painted.
// - It never claims a window that nothing shows (off the screen, shown again, nothing composites).
// - Under managers that fade windows in and out (picom --fading, xcompmgr -c -f) and one that dims windows that are not
//   focused (picom's inactive-opacity), idle and beside busy loops, the first ask that says the picture is gone finds
//   nothing of it on the screen, after a blank of a picture shown whole and of one still fading in; that moment comes
//   without a fade-out waited for. Hidden, the picture and the frame around it leave nothing to fade out.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/busy_loops.h"
#include "../support/temp_dir.h"
#include "../support/time_limit.h"
#include "../support/wait_until.h"
#include "../support/window_manager.h"
#include "../support/xvfb.h"
#include "platform/x11_window.h"

// Last: Xlib defines macros such as None that clash with our names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include "../support/x11_test_display.h"

namespace {

constexpr int screen_width = 1024, screen_height = 768;
constexpr uint32_t white = 0xffffff;
constexpr const char* picture_name = "Quenlith test picture";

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

// The block every test picture holds: at (10, 10) of the picture, 120 x 20 px.
constexpr Rect block{10, 10, 120, 20};

// How many pixels of the block, at the picture's place `where`, read other than white (the part on the screen).
int block_pixels_shown(Display* display, Rect where) {
    int left = std::max(where.x + block.x, 0), top = std::max(where.y + block.y, 0);
    int right = std::min(where.x + block.x + block.width, DisplayWidth(display, DefaultScreen(display)));
    int bottom = std::min(where.y + block.y + block.height, DisplayHeight(display, DefaultScreen(display)));
    if (left >= right || top >= bottom) return 0;
    XImage* image = XGetImage(display, DefaultRootWindow(display), left, top, unsigned(right - left),
                              unsigned(bottom - top), AllPlanes, ZPixmap);
    if (!image) return -1;
    int shown = 0;
    for (int y = 0; y < bottom - top; y++)
        for (int x = 0; x < right - left; x++)
            if ((XGetPixel(image, x, y) & 0xffffff) != white) shown++;
    XDestroyImage(image);
    return shown;
}

// A picture of `size` clear but for the block: opaque light letters on a translucent dark backdrop, as the overlay's
// caption (`caption`), or an amber box at alpha 92 alone, as its saved words.
std::vector<uint32_t> picture_of(Rect size, bool caption) {
    std::vector<uint32_t> pixels(size_t(size.width) * size_t(size.height), 0);
    for (int y = block.y; y < block.y + block.height; y++)
        for (int x = block.x; x < block.x + block.width; x++) {
            uint32_t& p = pixels[size_t(y) * size_t(size.width) + size_t(x)];
            if (!caption) p = premultiplied(0xeeb94c, 92);
            else p = (x % 4 == 0 && y > 12 && y < 27) ? premultiplied(0xeef3fb, 255) : premultiplied(0x0f131b, 218);
        }
    return pixels;
}

uint32_t shown_at(bool caption) { return caption ? 0xeef3fb : 0xf9e6be; }

bool near(uint32_t a, uint32_t b) {
    for (int shift : {0, 8, 16})
        if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > 2) return false;
    return true;
}

// Whether a window of `name` is mapped (viewable) among the root's children.
bool mapped_named(Display* display, const char* name) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return false;
    bool mapped = false;
    for (unsigned i = 0; i < count && !mapped; i++) {
        char* own = nullptr;
        if (XFetchName(display, children[i], &own) && own) {
            XWindowAttributes attributes{};
            mapped = std::string(own) == name && XGetWindowAttributes(display, children[i], &attributes) &&
                     attributes.map_state == IsViewable;
            XFree(own);
        }
    }
    if (children) XFree(children);
    return mapped;
}

// The screen's size changed as a monitor plugged in or out changes it: the display's output turned off first, so that
// any size up to the server's largest is taken.
bool resize_screen(Display* display, int width, int height) {
    Window root = DefaultRootWindow(display);
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
    if (!resources) return false;
    for (int i = 0; i < resources->ncrtc; i++)
        XRRSetCrtcConfig(display, resources, resources->crtcs[i], CurrentTime, 0, 0, 0, RR_Rotate_0, nullptr, 0);
    XRRFreeScreenResources(resources);
    XRRSetScreenSize(display, root, width, height, width / 4, height / 4);
    XSync(display, False);
    Window back = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    return XGetGeometry(display, root, &back, &x, &y, &w, &h, &border, &depth) && int(w) == width &&
           int(h) == height;
}

struct Seen_Test : ::testing::Test {
    std::optional<Xvfb_Server> server;
    Temp_Dir temp;
    Window_Manager compositor;
    std::optional<X11_Test_Display> x;
    X11_Top_Windows* set = nullptr;
    uint32_t picture = 0;
    bool sdl = false;

    void TearDown() override {
        if (compositor.compositor_pid > 0) kill(compositor.compositor_pid, SIGCONT);
        x11_top_windows_close(set);
        if (sdl) SDL_Quit();
    }
    // The server with a white window under everything, the compositing manager, and the set with its picture window.
    // `narrowed`: the screen is this size while the set's connection opens, and the server's own after.
    void start(Compositor which, Rect screen = Rect{0, 0, screen_width, screen_height}, Rect narrowed = Rect{}) {
        if (!compositor_installed(which)) GTEST_SKIP() << compositor_name(which) << " is not installed";
        server.emplace(screen.width, screen.height);
        ASSERT_TRUE(server->ok());
        x.emplace();
        ASSERT_NE(x->display, nullptr);
        if (narrowed.width > 0) {
            ASSERT_TRUE(resize_screen(x->display, narrowed.width, narrowed.height));
        }
        ASSERT_TRUE(compositor.start(Manager::No_Manager, temp.file("home"), which));
        SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
        ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
        sdl = true;
        backdrop(screen);
        // Painted by the manager (it shows its own grey where it has painted no window yet).
        ASSERT_TRUE(wait_until([&] { return screen_pixel(x->display, 500, 500) == white; }, 10000));
        set = x11_top_windows_open();
        ASSERT_TRUE(wait_until([&] { return x11_top_windows_composited(set); }, 10000)) << "not composited";
        if (narrowed.width > 0) {
            ASSERT_TRUE(resize_screen(x->display, screen.width, screen.height));
            backdrop(screen);
        }
        picture = x11_top_windows_add(set, X11_Top_Window_Kind::Picture, 0, 0, 0, 0, picture_name);
        ASSERT_NE(picture, 0u) << "no ARGB visual";
    }
    Display* display() { return x->display; }
    // Another program's white window under every other, which asks to be shown as it is (a manager that dims the
    // windows that are not focused leaves it white).
    void backdrop(Rect screen) {
        Window window = x->open_plain(screen, white, true);
        unsigned long opaque = 0xffffffffUL;
        XChangeProperty(display(), window, x->atom("_NET_WM_WINDOW_OPACITY"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&opaque), 1);
        XSync(display(), False);
    }
    pid_t manager() const { return compositor.compositor_pid; }
    // For a failure's message: whether the compositing manager ended meanwhile (the test's fault is then its own).
    std::string manager_note() {
        siginfo_t info{};
        bool ended = manager() > 0 && waitid(P_PID, id_t(manager()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                     info.si_pid == manager();
        return ended ? " (the compositing manager has ended)" : "";
    }
    // Gives the picture its content and places it at `where`.
    void place(Rect where, bool caption) {
        std::vector<uint32_t> pixels = picture_of(where, caption);
        x11_top_windows_set_picture(set, picture, pixels.data(), where.width, where.height, where.width * 4);
        x11_top_windows_place(set, picture, where);
    }
    // Places the picture and waits until the screen shows its block at (20, 20) whole: a letter's opaque pixel, or the
    // box over white.
    bool show(Rect where, bool caption) {
        place(where, caption);
        return wait_until([&] { return near(screen_pixel(display(), where.x + 20, where.y + 20), shown_at(caption)); },
                          10000);
    }
    // Asks until the set says the picture is gone (false past `limit_ms`); then how much of its block the screen shows.
    bool until_gone(int limit_ms, Rect where, int* shown) {
        bool gone = wait_until([&] { return !x11_top_windows_still_seen(set, picture); }, limit_ms);
        *shown = block_pixels_shown(display(), where);
        return gone;
    }
};

// Held off the processor through the blank and for a while after, the manager shows the picture all along, and the set
// says so at every ask; once the manager runs again and painted the blank, the set says it is gone, and goes on saying
// so. The window stays mapped meanwhile, and placed again it shows its picture again.
TEST_F(Seen_Test, SeenUntilTheCompositingManagerPaintedTheBlank) {
    start(Compositor::Xcompmgr_Plain);
    if (IsSkipped() || HasFatalFailure()) return;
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
    ASSERT_GT(manager(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Time_Limit limit(30000, c.name);
        ASSERT_TRUE(show(c.where, c.caption)) << "the picture was not shown";
        uint32_t shown = screen_pixel(display(), c.where.x + 20, c.where.y + 20);
        kill(manager(), SIGSTOP);
        ASSERT_TRUE(x11_top_windows_blank(set, picture)) << "the picture was not on the screen";
        for (int ask = 0; ask < 20; ask++) {
            EXPECT_TRUE(x11_top_windows_still_seen(set, picture)) << "ask " << ask << " while the manager is stopped";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(screen_pixel(display(), c.where.x + 20, c.where.y + 20), shown) << "the screen changed meanwhile";
        EXPECT_TRUE(mapped_named(display(), picture_name)) << "the picture's window was unmapped";
        kill(manager(), SIGCONT);
        int left = 0;
        EXPECT_TRUE(until_gone(10000, c.where, &left)) << "the picture was taken for seen after the manager painted";
        EXPECT_EQ(left, 0) << "the screen still shows the picture";
        EXPECT_FALSE(x11_top_windows_still_seen(set, picture)) << "seen again";
        EXPECT_TRUE(mapped_named(display(), picture_name)) << "the picture's window was unmapped";
        EXPECT_TRUE(show(c.where, c.caption)) << "placed again, the picture did not show";
    }
}

// A picture the screen does not show whole when it is blanked may show at any moment: one mapped while the manager was
// stopped (the manager paints it whole the moment it runs again), one covered by another program's window (which goes).
// The set waits until it shows whole, blanks it then, and says it is gone once the manager painted the blank.
TEST_F(Seen_Test, APictureNotYetShownWholeIsWaitedFor) {
    start(Compositor::Xcompmgr_Plain);
    if (IsSkipped() || HasFatalFailure()) return;
    const Rect where{200, 200, 400, 120};

    // Mapped while the manager was stopped.
    kill(manager(), SIGSTOP);
    place(where, true);
    EXPECT_TRUE(x11_top_windows_blank(set, picture)) << "mapped, and not yet painted";
    for (int ask = 0; ask < 10; ask++) {
        EXPECT_TRUE(x11_top_windows_still_seen(set, picture)) << "ask " << ask << " while the manager is stopped";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(manager(), SIGCONT);
    int left = 0;
    EXPECT_TRUE(until_gone(10000, where, &left)) << "never taken for gone";
    EXPECT_EQ(left, 0) << "taken for gone while the screen showed the picture";

    // Its caption covered by another program's window that keeps itself on top, until it goes.
    ASSERT_TRUE(show(where, true));
    Window menu = x->open_plain(Rect{where.x, where.y, 200, 50}, 0x406080);
    ASSERT_TRUE(wait_until([&] { return screen_pixel(display(), where.x + 21, where.y + 20) == 0x406080; }, 10000));
    EXPECT_TRUE(x11_top_windows_blank(set, picture)) << "covered at every opaque pixel";
    EXPECT_TRUE(x11_top_windows_still_seen(set, picture)) << "covered at every opaque pixel";
    XDestroyWindow(display(), menu);
    XSync(display(), False);
    EXPECT_TRUE(until_gone(10000, where, &left)) << "never taken for gone";
    EXPECT_EQ(left, 0) << "taken for gone while the screen showed the picture";
}

// What nothing shows is not seen: a picture placed off the screen, one shown again after its blank, one blanked while
// nothing composites (the set keeps the ARGB kinds off the screen then).
TEST_F(Seen_Test, NeverSeenWhereNothingShowsIt) {
    start(Compositor::Xcompmgr_Plain);
    if (IsSkipped() || HasFatalFailure()) return;
    const Rect where{200, 200, 400, 120};

    // Off the screen.
    place(Rect{-1000, -1000, where.width, where.height}, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(manager(), SIGSTOP);
    EXPECT_FALSE(x11_top_windows_blank(set, picture)) << "placed off the screen";
    EXPECT_FALSE(x11_top_windows_still_seen(set, picture)) << "placed off the screen";
    kill(manager(), SIGCONT);

    // Shown again.
    ASSERT_TRUE(show(where, true));
    kill(manager(), SIGSTOP);
    EXPECT_TRUE(x11_top_windows_blank(set, picture));
    EXPECT_TRUE(x11_top_windows_still_seen(set, picture));
    x11_top_windows_place(set, picture, where);
    EXPECT_FALSE(x11_top_windows_still_seen(set, picture)) << "shown again";
    kill(manager(), SIGCONT);

    // Nothing composites: the set took it off the screen itself.
    ASSERT_TRUE(wait_until([&] { return near(screen_pixel(display(), where.x + 20, where.y + 20), shown_at(true)); },
                           10000));
    ASSERT_TRUE(compositor.end_compositor(SIGTERM));
    ASSERT_TRUE(wait_until([&] { return !x11_top_windows_composited(set); }, 10000));
    EXPECT_FALSE(x11_top_windows_blank(set, picture)) << "on the screen while nothing composites";
    EXPECT_FALSE(x11_top_windows_still_seen(set, picture));
    EXPECT_FALSE(x11_top_windows_still_seen(nullptr, picture));
}

// A screen that grew after the set's connection opened: a picture in the new part is told on the screen as anywhere.
TEST_F(Seen_Test, APictureOnAScreenThatGrewIsSeen) {
    start(Compositor::Xcompmgr_Plain, Rect{0, 0, 2000, 1100}, Rect{0, 0, 1000, 700});
    if (IsSkipped() || HasFatalFailure()) return;
    const Rect where{1500, 800, 400, 120};
    ASSERT_TRUE(show(where, true)) << "the picture was not shown";
    kill(manager(), SIGSTOP);
    EXPECT_TRUE(x11_top_windows_blank(set, picture)) << "the picture in the screen's new part was not seen";
    EXPECT_TRUE(x11_top_windows_still_seen(set, picture));
    kill(manager(), SIGCONT);
    int left = 0;
    EXPECT_TRUE(until_gone(10000, where, &left));
    EXPECT_EQ(left, 0);
}

class Seen_Fading_Test : public Seen_Test, public ::testing::WithParamInterface<Compositor> {};

// The first ask that says the picture is gone finds nothing of it on the screen, rounds of a picture shown whole and of
// one blanked as it starts to fade in, idle and beside busy loops; and the window is never unmapped for it.
TEST_P(Seen_Fading_Test, GoneOnlyOnceNothingOfItShows) {
    start(GetParam());
    if (IsSkipped() || HasFatalFailure()) return;
    const Rect where{200, 200, 400, 120};
    constexpr int rounds = 8;
    Time_Limit limit(120000, compositor_name(GetParam()));
    for (bool loaded : {false, true}) {
        std::optional<Loaded_Processors> load;
        if (loaded) load.emplace();
        for (int round = 0; round < rounds; round++) {
            bool fading_in = round % 2 == 1;
            SCOPED_TRACE(std::string(loaded ? "beside busy loops, " : "idle, ") + "round " + std::to_string(round) +
                         (fading_in ? ", blanked as it fades in" : ", shown whole"));
            if (fading_in) {
                x11_top_windows_hide(set, picture);
                ASSERT_TRUE(wait_until([&] { return block_pixels_shown(display(), where) == 0; }, 10000));
                place(where, true);
                // The manager's first frames of the map: the block shows, not yet whole.
                wait_until([&] { return block_pixels_shown(display(), where) > 0; }, 2000);
            } else {
                ASSERT_TRUE(show(where, true)) << "the picture was not shown" << manager_note();
            }
            x11_top_windows_blank(set, picture);
            int left = 0;
            ASSERT_TRUE(until_gone(10000, where, &left)) << "the picture was never taken for gone" << manager_note();
            EXPECT_EQ(left, 0) << "taken for gone while the screen showed the picture" << manager_note();
            EXPECT_TRUE(mapped_named(display(), picture_name)) << "the picture's window was unmapped";
            // The screen stays without it.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(block_pixels_shown(display(), where), 0) << "the picture came back" << manager_note();
        }
    }
}

// How many pixels of `area` (screen pixels) read other than white.
int pixels_shown(Display* display, Rect area) {
    XImage* image = XGetImage(display, DefaultRootWindow(display), area.x, area.y, unsigned(area.width),
                              unsigned(area.height), AllPlanes, ZPixmap);
    if (!image) return -1;
    int shown = 0;
    for (int y = 0; y < area.height; y++)
        for (int x = 0; x < area.width; x++)
            if ((XGetPixel(image, x, y) & 0xffffff) != white) shown++;
    XDestroyImage(image);
    return shown;
}

// Hidden (as before a region selection pictures the screen), the frame around a region and the picture over it are
// gone from the screen whole in the first frame that shows any change, not faded out over the frames after.
TEST_P(Seen_Fading_Test, HiddenTheFrameAndThePictureLeaveNothingToFadeOut) {
    start(GetParam());
    if (IsSkipped() || HasFatalFailure()) return;
    const Rect where{200, 200, 400, 120};
    const Rect edge{where.x - 4, where.y - 4, where.width + 8, 4};  // the frame's top edge
    uint32_t frame = x11_top_windows_add(set, X11_Top_Window_Kind::Frame, 79, 144, 247, 4, "Quenlith test frame");
    ASSERT_NE(frame, 0u);
    Time_Limit limit(60000, compositor_name(GetParam()));
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        x11_top_windows_place(set, frame, Rect{where.x - 4, where.y - 4, where.width + 8, where.height + 8});
        ASSERT_TRUE(show(where, true)) << "the picture was not shown";
        ASSERT_TRUE(wait_until([&] { return near(screen_pixel(display(), edge.x + 10, edge.y + 1), 0x4f90f7); },
                               10000)) << "the frame was not shown";
        uint32_t before = screen_pixel(display(), edge.x + 10, edge.y + 1);
        // The picture first, as the program hides them: a frame painted without the frame was painted after both.
        x11_top_windows_hide(set, picture);
        x11_top_windows_hide(set, frame);
        ASSERT_TRUE(wait_until([&] { return screen_pixel(display(), edge.x + 10, edge.y + 1) != before; }, 5000, 0))
            << "the frame stayed on the screen";
        int frame_left = pixels_shown(display(), edge), picture_left = block_pixels_shown(display(), where);
        EXPECT_EQ(frame_left, 0) << "the frame was fading out";
        EXPECT_EQ(picture_left, 0) << "the picture was fading out";
    }
}

INSTANTIATE_TEST_SUITE_P(Managers, Seen_Fading_Test,
                         testing::Values(Compositor::Picom_Fading, Compositor::Xcompmgr_Fading,
                                         Compositor::Picom_Dimming),
                         [](const testing::TestParamInfo<Compositor>& info) {
                             return std::string(compositor_name(info.param));
                         });

}  // namespace
