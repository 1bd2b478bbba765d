// Windows kept on top (the capture region's border and overlay) under a private Xvfb, under the compositing managers
// and window managers people run:
// - under xcompmgr -c, picom --shadow, metacity's XRender compositor and xfwm4's, the frame around a region darkens
//   nothing inside it (compositors draw shadows around windows; the strips' shadows fell inside the region), and a
//   picture window's premultiplied pixels come out as they should over what lies under it, its clear pixels exactly
//   that colour (the composited screen is read back from the root);
// - under openbox, metacity and xfwm4 (composited) and icewm, a window shown and hidden again and again lies exactly
//   where it was put (also past the screen's bottom edge), is never reparented, listed in no _NET_CLIENT_LIST and
//   never focused; a click through it on a managed window below, or that window raised to the very top, leaves it on
//   top or puts it there again within a bounded time;
// - beside another window that takes the top back whenever it hears of a restack, it gives way ever longer instead
//   of raising itself as often as the server lets it (counted over three seconds), and above a window raised once it
//   comes back on top;
// - windows destroyed by another program no longer show and end nothing;
// - a region framed as the capture border frames it (the frame and a picture over the region, and the strips), read
//   every millisecond, has the set's windows that suit the redirection of the moment on the screen but for as long as
//   the set's watch needs to follow the change the sampler itself saw, and is marked and never darkened in a reading
//   that shows them as they are (however late a compositor paints them), while: a compositing manager ends under
//   openbox (xcompmgr -c or picom, asked to or killed);
//   one that draws shadows starts beside busy loops (picom, which takes the screen's selection well before it
//   redirects the windows); picom --unredir-if-possible stops and starts compositing as a fullscreen window comes over
//   the set and goes; and a program owns the compositing manager's selection and composites nothing;
// - the set's watch of the compositing manager is a thread that ends when the set is closed.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../support/busy_loops.h"
#include "../support/own_threads.h"
#include "../support/region_sampler.h"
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
constexpr uint32_t blue = 0x4f90f7;

std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[256];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
        pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string describe(Rect r) {
    return std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) + "+" +
           std::to_string(r.y);
}

// The test's own connection: windows of another program, and the screen as the user sees it.
struct Test_Display : X11_Test_Display {
    // A window the manager takes on, where the user put it, telling whether a click reached it.
    Window open_managed(Rect where, unsigned long colour) {
        Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), where.x, where.y,
                                            unsigned(where.width), unsigned(where.height), 0, 0, colour);
        x11_test_window_user_placed(display, window, "Another program", where);
        XSelectInput(display, window, ButtonPressMask);
        XMapWindow(display, window);
        XSync(display, False);
        return window;
    }
    // The screen's pixels (the compositor's picture where one runs), 0xRRGGBB.
    std::vector<uint32_t> pixels(Rect r) {
        std::vector<uint32_t> out;
        XImage* image = XGetImage(display, DefaultRootWindow(display), r.x, r.y, unsigned(r.width),
                                  unsigned(r.height), AllPlanes, ZPixmap);
        if (!image) return out;
        for (int y = 0; y < r.height; ++y)
            for (int x = 0; x < r.width; ++x) out.push_back(uint32_t(XGetPixel(image, x, y) & 0xffffff));
        XDestroyImage(image);
        return out;
    }
};

// The window of the set named `name` (the only one).
Window window_named(const std::string& name) {
    std::string found = run("xdotool search --name '^" + name + "$'");
    return found.empty() || found.find('\n') != std::string::npos ? 0 : Window(std::stoul(found));
}

// SDL on X11, as the program runs: the set shows its windows only where SDL draws on X11.
struct Top_Windows_Test : ::testing::Test {
    Xvfb_Server server{screen_width, screen_height};
    Temp_Dir temp;
    X11_Top_Windows* set = nullptr;

    void SetUp() override {
        ASSERT_TRUE(server.ok());
        SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
        ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
    }
    void TearDown() override {
        x11_top_windows_close(set);
        SDL_Quit();
    }
    void open_set() {
        set = x11_top_windows_open();
        ASSERT_TRUE(x11_top_windows_on_display(set));
    }
    // Runs the set's per-pass step every 8 ms (as the frame loop does) until `done` or `ms` passed; how often it
    // raised the windows.
    int keep_on_top_for(int ms, const std::function<bool()>& done = nullptr) {
        int raises = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            raises += x11_top_windows_keep_on_top(set);
            if (done && done()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(8));
        }
        return raises;
    }
};

// ---- Pixels under compositors --------------------------------------------------------------------------------

// A desktop: a window manager (or none) and its compositing (none, its own, or a compositing manager beside it).
struct Desktop {
    const char* name;
    Manager manager;
    Compositor compositor = Compositor::No_Compositor;
};

class Top_Windows_Composited : public Top_Windows_Test, public ::testing::WithParamInterface<Desktop> {};

// A premultiplied ARGB pixel.
uint32_t premultiplied(uint32_t rgb, uint32_t alpha) {
    auto channel = [&](int shift) { return ((((rgb >> shift) & 0xff) * alpha + 127) / 255) << shift; };
    return (alpha << 24) | channel(16) | channel(8) | channel(0);
}

// What a premultiplied pixel shows over `under`.
uint32_t over(uint32_t argb, uint32_t under) {
    uint32_t alpha = argb >> 24, out = 0;
    for (int shift : {16, 8, 0})
        out |= std::min(255u, ((argb >> shift) & 0xff) + (((under >> shift) & 0xff) * (255 - alpha) + 127) / 255)
               << shift;
    return out;
}

bool near_colour(uint32_t a, uint32_t b) {
    for (int shift : {16, 8, 0})
        if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > 2) return false;
    return true;
}

// Twice: shown first at one region, then hidden and shown again around a larger one, as a new selection does.
TEST_P(Top_Windows_Composited, TheFrameDarkensNothingInsideAndAPictureShowsWhatLiesUnderIt) {
    const Desktop& desktop = GetParam();
    if (!manager_installed(desktop.manager) || !compositor_installed(desktop.compositor))
        GTEST_SKIP() << desktop.name << " is not installed";
    Window_Manager manager;
    ASSERT_TRUE(manager.start(desktop.manager, temp.file("home"), desktop.compositor)) << desktop.name
                                                                                        << " did not start";
    Test_Display x;
    ASSERT_NE(x.display, nullptr);
    // What lies under the regions: a window of another program in a light colour, which any shadow would darken.
    const uint32_t under = 0xf0e8d8;
    x.open_plain(Rect{150, 150, 700, 450}, under);
    open_set();
    uint32_t frame = x11_top_windows_add(set, X11_Top_Window_Kind::Frame, 79, 144, 247, 4, "Quenlith test frame");
    uint32_t picture = x11_top_windows_add(set, X11_Top_Window_Kind::Picture, 0, 0, 0, 0, "Quenlith test picture");
    ASSERT_NE(frame, 0u) << "no ARGB visual";
    ASSERT_NE(picture, 0u);
    for (const Rect region : {Rect{300, 250, 360, 160}, Rect{220, 200, 520, 330}}) {
        const std::string label = describe(region);
        x11_top_windows_hide(set, picture);
        x11_top_windows_hide(set, frame);
        x11_top_windows_place(set, frame, Rect{region.x - 4, region.y - 4, region.width + 8, region.height + 8});

        // The frame is painted once its four edges show; a compositor's shadow is painted with it.
        const Rect around{region.x - 30, region.y - 30, region.width + 60, region.height + 60};
        std::vector<uint32_t> shot;
        auto at = [&](int x_at, int y) {
            return shot[size_t(y - around.y) * size_t(around.width) + size_t(x_at - around.x)];
        };
        ASSERT_TRUE(wait_until([&] {
            shot = x.pixels(around);
            return shot.size() == size_t(around.width) * size_t(around.height) &&
                   at(region.x - 2, region.y + 80) == blue && at(region.x + region.width + 1, region.y + 80) == blue &&
                   at(region.x + 100, region.y - 1) == blue && at(region.x + 100, region.y + region.height + 3) == blue;
        }, 20000)) << label << ": the frame was not shown";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        shot = x.pixels(around);
        // Outside the frame a compositor may draw its shadow.
        EXPECT_NE(at(region.x - 5, region.y + 80), blue) << label << ": the frame is 4 px wide";
        // Every pixel of the region within 16 px of its edges (where the shadow of a strip fell) is the colour under
        // it.
        int darkened = 0;
        std::string first;
        for (int y = region.y; y < region.y + region.height; ++y)
            for (int x_at = region.x; x_at < region.x + region.width; ++x_at) {
                bool near_edge = x_at - region.x < 16 || region.x + region.width - 1 - x_at < 16 ||
                                 y - region.y < 16 || region.y + region.height - 1 - y < 16;
                if (!near_edge || at(x_at, y) == under) continue;
                if (darkened++ == 0) {
                    char text[96];
                    std::snprintf(text, sizeof text, "%06x at %d, %d", at(x_at, y), x_at, y);
                    first = text;
                }
            }
        EXPECT_EQ(darkened, 0) << label << ": pixels inside the region differ from what lies under it, the first "
                               << first;

        // A picture over the region: clear, an amber box at alpha 92 and an opaque dark block, premultiplied.
        std::vector<uint32_t> pixels(size_t(region.width) * size_t(region.height), 0);
        const uint32_t amber = premultiplied(0xeeb94c, 92), dark = premultiplied(0x0f131b, 255);
        for (int y = 40; y < 80; ++y)
            for (int x_at = 40; x_at < 140; ++x_at) pixels[size_t(y) * size_t(region.width) + size_t(x_at)] = amber;
        for (int y = 40; y < 80; ++y)
            for (int x_at = 200; x_at < 300; ++x_at) pixels[size_t(y) * size_t(region.width) + size_t(x_at)] = dark;
        ASSERT_TRUE(
            x11_top_windows_set_picture(set, picture, pixels.data(), region.width, region.height, region.width * 4));
        x11_top_windows_place(set, picture, region);
        const uint32_t boxed = over(amber, under);
        ASSERT_TRUE(wait_until([&] {
            shot = x.pixels(around);
            return near_colour(at(region.x + 90, region.y + 60), boxed) &&
                   at(region.x + 250, region.y + 60) == 0x0f131b;
        }, 20000)) << label << ": the picture shows " << std::hex << at(region.x + 90, region.y + 60) << " and "
                   << at(region.x + 250, region.y + 60) << ", not " << boxed << " and 0f131b";
        for (auto [x_at, y] : {std::pair{5, 5}, std::pair{180, 60}, std::pair{350, 150}, std::pair{20, 100}})
            EXPECT_EQ(at(region.x + x_at, region.y + y), under)
                << label << ": a clear pixel of the picture at " << x_at << ", " << y;
        EXPECT_EQ(at(region.x - 2, region.y + 80), blue) << label << ": the frame lies over the picture";
    }
}

INSTANTIATE_TEST_SUITE_P(Compositors, Top_Windows_Composited,
                         ::testing::Values(Desktop{"xcompmgr_shadows", Manager::No_Manager, Compositor::Xcompmgr},
                                           Desktop{"picom_shadows", Manager::No_Manager, Compositor::Picom_Shadow},
                                           Desktop{"metacity_xrender", Manager::Metacity, Compositor::Own},
                                           Desktop{"xfwm4_composited", Manager::Xfwm4, Compositor::Own}),
                         [](const ::testing::TestParamInfo<Desktop>& info) { return std::string(info.param.name); });

// ---- Place and stacking under window managers ------------------------------------------------------------------

class Top_Windows_Managed : public Top_Windows_Test, public ::testing::WithParamInterface<Desktop> {
protected:
    Window_Manager wm;

    // The overlay's kind where the windows are composited (where they are not, it is kept off the screen), otherwise
    // a solid window in its place.
    X11_Top_Window_Kind shown_kind() const {
        return GetParam().compositor != Compositor::No_Compositor ? X11_Top_Window_Kind::Picture
                                                                   : X11_Top_Window_Kind::Solid;
    }

    // Starts the desktop; false (the test skipped) when its programs are not installed.
    bool start_desktop() {
        const Desktop& d = GetParam();
        if (!manager_installed(d.manager) || !compositor_installed(d.compositor)) return false;
        EXPECT_TRUE(wm.start(d.manager, temp.file("home"), d.compositor)) << d.name << ": the desktop did not start";
        return true;
    }
};

// Shown and hidden again and again, as every capture does, the window lies exactly where it was put, also running
// past the screen's bottom edge, and no manager ever takes it on or gives it the keyboard.
TEST_P(Top_Windows_Managed, LiesExactlyWhereItWasPutAfterEveryShowAndNoManagerTakesItOn) {
    if (!start_desktop()) GTEST_SKIP() << GetParam().name << " is not installed";
    Test_Display x;
    ASSERT_NE(x.display, nullptr);
    open_set();
    uint32_t picture = x11_top_windows_add(set, shown_kind(), 0, 0, 0, 0, "Quenlith test overlay");
    ASSERT_NE(picture, 0u);
    // The first place: a region 30 px above the bottom edge, with room below it that runs past the edge.
    const Rect places[] = {{53, screen_height - 60, 300, 30 + 52}, {200, 100, 420, 200}, {0, 0, 64, 64}};
    std::vector<uint32_t> pixels(420 * 252, premultiplied(0x0f131b, 218));
    for (int round = 0; round < 6; ++round) {
        const Rect where = places[round % 3];
        x11_top_windows_set_picture(set, picture, pixels.data(), where.width, where.height, where.width * 4);
        x11_top_windows_place(set, picture, where);
        const std::string label = "show " + std::to_string(round + 1);
        // Made when first shown, and made anew at a show after a hide that left it blank.
        Window window = window_named("Quenlith test overlay");
        ASSERT_NE(window, 0u) << label;
        // Followed for half a second: a manager that took it on would move or frame it within milliseconds.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (std::chrono::steady_clock::now() < until) {
            Rect now = x.area(window);
            ASSERT_EQ(now, where) << label << ": at " << describe(now) << ", not " << describe(where);
            keep_on_top_for(10);
        }
        EXPECT_EQ(x.parent(window), DefaultRootWindow(x.display)) << label << ": reparented into a frame";
        std::vector<Window> clients = x.client_list();
        EXPECT_EQ(std::count(clients.begin(), clients.end(), window), 0) << label << ": in _NET_CLIENT_LIST";
        EXPECT_NE(x.focus(), window) << label << ": it has the keyboard";
        EXPECT_EQ(run("xdotool search --onlyvisible --name '^Quenlith test overlay$'"), std::to_string(window))
            << label << ": not found by its name";
        x11_top_windows_hide(set, picture);
        EXPECT_EQ(x.area(window), Rect{}) << label << ": still on the screen after the hide returned";
    }
}

// A click through the windows on a managed window below them (which the manager raises and focuses), that window
// asking to be raised (which the manager carries out its way; without a manager the server puts it on top), and a
// popup of another program (a menu, which no manager takes on) mapped over them: the windows of the set are on top
// again within a bounded time, the border above the overlay.
TEST_P(Top_Windows_Managed, WindowsRaisedOrMappedOverThemAreCoveredAgain) {
    if (!start_desktop()) GTEST_SKIP() << GetParam().name << " is not installed";
    Test_Display x;
    ASSERT_NE(x.display, nullptr);
    const Rect region{300, 300, 300, 120};
    Window below = x.open_managed(Rect{200, 200, 500, 320}, 0x00ff00);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    open_set();
    uint32_t picture = x11_top_windows_add(set, shown_kind(), 0, 0, 0, 0, "Quenlith test overlay");
    uint32_t strip = x11_top_windows_add(set, X11_Top_Window_Kind::Solid, 79, 144, 247, 0, "Quenlith test border");
    x11_top_windows_place(set, picture, Rect{region.x, region.y, region.width, region.height + 52});
    x11_top_windows_place(set, strip, Rect{region.x - 4, region.y - 4, region.width + 8, 4});
    Window overlay = window_named("Quenlith test overlay"), border = window_named("Quenlith test border");
    ASSERT_NE(overlay, 0u);
    ASSERT_NE(border, 0u);
    Window popup = 0;
    auto on_top = [&] {
        int other = std::max(x.stacking_index(below), popup ? x.stacking_index(popup) : -1);
        return x.stacking_index(overlay) > other && x.stacking_index(border) > x.stacking_index(overlay);
    };
    ASSERT_TRUE(on_top()) << "not on top when shown";
    // Waits for the set to be on top again, running its per-pass step; how long it took, in ms.
    auto back_on_top = [&](const std::string& after) {
        auto start = std::chrono::steady_clock::now();
        keep_on_top_for(5000, on_top);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        EXPECT_TRUE(on_top()) << after << ": still covered after " << ms << " ms";
        // A second after the last raise the pause is the shortest again: 100 ms, and the frame loop's pass.
        EXPECT_LT(ms, 1000) << after;
        keep_on_top_for(1200);
    };

    run("xdotool mousemove " + std::to_string(region.x + 100) + " " + std::to_string(region.y + 60) + " click 1");
    EXPECT_TRUE(wait_until([&] {
        XEvent event;
        return XCheckWindowEvent(x.display, below, ButtonPressMask, &event);
    }, 10000)) << "the click did not reach the window below";
    back_on_top("a click on the window below");

    for (int round = 0; round < 3; ++round) {
        XRaiseWindow(x.display, below);
        XSync(x.display, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        back_on_top("the window below raised, round " + std::to_string(round));
    }
    for (int round = 0; round < 3; ++round) {
        popup = x.open_plain(Rect{region.x + 50, region.y + 20, 120, 200}, 0xff0000);
        ASSERT_FALSE(on_top()) << "the popup did not cover them";
        back_on_top("a popup mapped over them, round " + std::to_string(round));
        XDestroyWindow(x.display, popup);
        XSync(x.display, False);
        popup = 0;
    }
    x11_top_windows_hide(set, picture);
    x11_top_windows_hide(set, strip);
}

INSTANTIATE_TEST_SUITE_P(Desktops, Top_Windows_Managed,
                         ::testing::Values(Desktop{"none", Manager::No_Manager},
                                           Desktop{"openbox", Manager::Openbox},
                                           Desktop{"openbox_picom", Manager::Openbox, Compositor::Picom_Shadow},
                                           Desktop{"metacity_xrender", Manager::Metacity, Compositor::Own},
                                           Desktop{"xfwm4_composited", Manager::Xfwm4, Compositor::Own},
                                           Desktop{"icewm", Manager::Icewm}),
                         [](const ::testing::TestParamInfo<Desktop>& info) { return std::string(info.param.name); });

// ---- Beside a window that wants the top ------------------------------------------------------------------------

// Another client's window over the set's windows that takes the top whenever it hears that any other window was
// mapped, moved or raised (an on-screen display that keeps itself visible), or once, as soon as the window it is given
// is on the screen.
struct Top_Taker {
    std::atomic<bool> stop{false};
    std::atomic<bool> ready{false};
    std::atomic<int> raised{0};          // its raises done
    std::atomic<unsigned long> over{0};  // the window it raises itself over once (not when it fights)
    std::thread thread;

    Top_Taker(Rect where, bool fights) {
        thread = std::thread([this, where, fights] { run(where, fights); });
        while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Top_Taker() {
        stop = true;
        thread.join();
    }
    void raise(Display* display, Window mine) {
        XRaiseWindow(display, mine);
        XSync(display, False);
        ++raised;
    }
    void run(Rect where, bool fights) {
        Display* display = XOpenDisplay(nullptr);
        if (!display) {
            ready = true;
            return;
        }
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = 0xff0000;
        Window mine = XCreateWindow(display, DefaultRootWindow(display), where.x, where.y, unsigned(where.width),
                                    unsigned(where.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                    CWOverrideRedirect | CWBackPixel, &attributes);
        XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
        XMapRaised(display, mine);
        XSync(display, False);
        ready = true;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!stop && std::chrono::steady_clock::now() < deadline) {
            if (!fights) {
                // Raised before the window it is given came on the screen, it would lie under that window, which then
                // has nothing to come back over: it raises itself once that window is viewable.
                XWindowAttributes target{};
                if (raised == 0 && over != 0 && XGetWindowAttributes(display, Window(over.load()), &target) &&
                    target.map_state == IsViewable)
                    raise(display, mine);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (XPending(display) == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            XEvent event;
            XNextEvent(display, &event);
            Window moved = event.type == ConfigureNotify ? event.xconfigure.window
                           : event.type == MapNotify     ? event.xmap.window
                                                         : 0;
            if (moved != 0 && moved != mine) raise(display, mine);
        }
        XDestroyWindow(display, mine);
        XCloseDisplay(display);
    }
};

TEST_F(Top_Windows_Test, RaisedAgainOverAWindowRaisedOnceButDoesNotFightForTheTop) {
    Test_Display x;
    ASSERT_NE(x.display, nullptr);
    open_set();
    const Rect region{200, 200, 300, 100};
    uint32_t overlay_number =
        x11_top_windows_add(set, X11_Top_Window_Kind::Solid, 15, 19, 27, 0, "Quenlith test overlay");
    ASSERT_NE(overlay_number, 0u);
    for (bool fights : {false, true}) {
        Time_Limit limit(60000, fights ? "beside a window that fights for the top" : "beside a window raised once");
        Top_Taker taker(Rect{250, 250, 150, 100}, fights);
        x11_top_windows_place(set, overlay_number, region);
        Window overlay = window_named("Quenlith test overlay");
        ASSERT_NE(overlay, 0u);
        taker.over = overlay;
        // The taker answers the place with a raise when its thread gets to it (a loaded machine may hold it back for
        // seconds); from then on, over three seconds, the set raises itself as its pacing lets it.
        auto answered = [&] {
            if (taker.raised == 0) return false;
            if (fights) return true;
            std::vector<Window> order = x.stacking();
            return !order.empty() && order.back() == overlay;
        };
        int raises = keep_on_top_for(20000, answered);
        raises += keep_on_top_for(3000);
        if (fights) {
            // Ten a second would be as often as a person could see; the pacing gives way well before that.
            EXPECT_LE(raises, 15) << "the set fought for the top";
            EXPECT_GE(raises, 1) << "the set never raised itself";
        } else {
            EXPECT_EQ(taker.raised, 1) << "the other window did not raise itself over the set";
            EXPECT_GE(raises, 1) << "the set did not come back over a window raised once";
            EXPECT_LE(raises, 3) << "the set raised itself with nothing over it";
            std::vector<Window> order = x.stacking();
            EXPECT_TRUE(!order.empty() && order.back() == overlay) << "the set is not on top";
        }
        x11_top_windows_hide(set, overlay_number);
    }
}

// Another program destroys the windows outright (`xdotool windowclose`, a task killer): every later request on them
// is answered with an error, which must not end the process; they simply no longer show, and windows made afterwards
// show as ever.
TEST_F(Top_Windows_Test, WindowsDestroyedByAnotherProgramNoLongerShowAndHurtNothing) {
    Test_Display x;
    ASSERT_NE(x.display, nullptr);
    open_set();
    uint32_t picture = x11_top_windows_add(set, X11_Top_Window_Kind::Picture, 0, 0, 0, 0, "Quenlith test overlay");
    uint32_t frame = x11_top_windows_add(set, X11_Top_Window_Kind::Frame, 79, 144, 247, 4, "Quenlith test frame");
    std::vector<uint32_t> pixels(200 * 100, premultiplied(0x0f131b, 218));
    x11_top_windows_set_picture(set, picture, pixels.data(), 200, 100, 200 * 4);
    x11_top_windows_place(set, picture, Rect{100, 100, 200, 100});
    x11_top_windows_place(set, frame, Rect{96, 96, 208, 108});
    for (const char* name : {"Quenlith test overlay", "Quenlith test frame"}) {
        Window window = window_named(name);
        ASSERT_NE(window, 0u) << name;
        XDestroyWindow(x.display, window);
    }
    XSync(x.display, False);
    x11_top_windows_set_picture(set, picture, pixels.data(), 200, 100, 200 * 4);
    x11_top_windows_place(set, picture, Rect{120, 120, 200, 100});
    x11_top_windows_place(set, frame, Rect{116, 116, 208, 108});
    x.open_plain(Rect{150, 150, 100, 100}, 0xff0000);
    keep_on_top_for(300);
    x11_top_windows_hide(set, picture);
    x11_top_windows_hide(set, frame);
    x11_top_windows_remove(set, frame);
    EXPECT_EQ(run("xdotool search --onlyvisible --name '^Quenlith test (overlay|frame)$'"), "");

    uint32_t again = x11_top_windows_add(set, X11_Top_Window_Kind::Solid, 79, 144, 247, 0, "Quenlith test border");
    x11_top_windows_place(set, again, Rect{10, 10, 50, 4});
    Window border = window_named("Quenlith test border");
    EXPECT_NE(border, 0u);
    EXPECT_EQ(x.area(border), (Rect{10, 10, 50, 4})) << "a window made afterwards does not show";
}

// ---- A compositing manager that ends, starts, or composites for a while -----------------------------------------

// The capture border's and the overlay's way: the frame around the region and a picture over it, and the four strips,
// all placed once; the set has on the screen those that suit the compositing of the moment. A pass of the frame loop
// keeps them on top.
struct Border_And_Picture {
    X11_Top_Windows* set = nullptr;
    Rect region{};
    uint32_t frame = 0, picture = 0, strips[4] = {};

    Border_And_Picture(X11_Top_Windows* windows, Rect around) : set(windows), region(around) {
        frame = x11_top_windows_add(set, X11_Top_Window_Kind::Frame, 79, 144, 247, 4, "Quenlith test frame");
        picture = x11_top_windows_add(set, X11_Top_Window_Kind::Picture, 0, 0, 0, 0, "Quenlith test picture");
        for (uint32_t& strip : strips)
            strip = x11_top_windows_add(set, X11_Top_Window_Kind::Solid_Uncomposited, 79, 144, 247, 0,
                                        "Quenlith test border");
        // Clear but for a box at alpha 92 (the overlay's saved words).
        std::vector<uint32_t> pixels(size_t(region.width) * size_t(region.height), 0);
        for (int y = boxed.y; y < boxed.y + boxed.height; ++y)
            for (int x = boxed.x; x < boxed.x + boxed.width; ++x)
                pixels[size_t(y) * size_t(region.width) + size_t(x)] = premultiplied(0xeeb94c, 92);
        x11_top_windows_set_picture(set, picture, pixels.data(), region.width, region.height, region.width * 4);
        const int t = 4;
        x11_top_windows_place(set, picture, region);
        x11_top_windows_place(set, frame,
                              Rect{region.x - t, region.y - t, region.width + 2 * t, region.height + 2 * t});
        const Rect places[4] = {{region.x - t, region.y - t, region.width + 2 * t, t},
                                {region.x - t, region.y + region.height, region.width + 2 * t, t},
                                {region.x - t, region.y, t, region.height},
                                {region.x + region.width, region.y, t, region.height}};
        for (size_t i = 0; i < 4; ++i) x11_top_windows_place(set, strips[i], places[i]);
    }
    static constexpr Rect boxed{40, 40, 100, 40};  // the picture's box, in the region's pixels

    void pass() { x11_top_windows_keep_on_top(set); }
    // Passes until the frame and the picture (`composited`) or the strips alone show around the region over `under`,
    // as the server has them and on the screen; false after `ms`.
    bool shows(Test_Display& x, bool composited, uint32_t under, int ms = 20000);
    // Passes every 8 ms for `ms`.
    void passes_for(int ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            pass();
            std::this_thread::sleep_for(std::chrono::milliseconds(8));
        }
    }
};

// How long after the sampler's reading that saw a change (of the redirection, or a window of the set mapped by another
// program) the set's windows may still not suit it. Beside idle processors the set's watch follows it before the next
// reading; beside a whole test suite at once, or busy loops, the watch may wait for a processor a while. The program
// before the watch left the frame black inside until its next look, up to a second later, and the region unmarked
// until a manager that came had redirected the windows and the frame loop looked again.
constexpr double told_within_ms = 100;
// The set's windows as the sampler knows them.
const std::vector<Set_Window> test_set = {
    {"Quenlith test border", true}, {"Quenlith test frame", true}, {"Quenlith test picture", false}};

// Every pixel of the region but the picture's box, which shows the region's colour only while the picture is away.
bool outside_the_box(int x, int y) {
    const Rect& box = Border_And_Picture::boxed;
    return x < box.x || x >= box.x + box.width || y < box.y || y >= box.y + box.height;
}

// The border's blue 4 px outside the region on all four sides, and the picture's box over `under` where it shows.
bool border_shows(Test_Display& x, Rect region, bool box_shown, uint32_t under) {
    const Rect around{region.x - 8, region.y - 8, region.width + 16, region.height + 16};
    std::vector<uint32_t> shot = x.pixels(around);
    if (shot.size() != size_t(around.width) * size_t(around.height)) return false;
    auto at = [&](int x_at, int y) { return shot[size_t(y - around.y) * size_t(around.width) + size_t(x_at - around.x)]; };
    bool framed = at(region.x - 2, region.y + 80) == blue && at(region.x + region.width + 1, region.y + 80) == blue &&
                  at(region.x + 100, region.y - 2) == blue && at(region.x + 100, region.y + region.height + 1) == blue;
    const Rect& box = Border_And_Picture::boxed;
    bool box_now = near_colour(at(region.x + box.x + 10, region.y + box.y + 10), over(premultiplied(0xeeb94c, 92), under));
    return framed && box_now == box_shown;
}

// How many windows named `name` are on the screen.
int shown_named(const std::string& name) {
    std::string found = run("xdotool search --onlyvisible --name '^" + name + "$'");
    return found.empty() ? 0 : int(std::count(found.begin(), found.end(), '\n')) + 1;
}

// The frame and the picture on the screen (composited), or the strips alone, as the server has them.
bool frame_shown(bool composited) {
    int argb = shown_named("Quenlith test frame") + shown_named("Quenlith test picture");
    int strips = shown_named("Quenlith test border");
    return composited ? argb == 2 && strips == 0 : argb == 0 && strips == 4;
}

bool Border_And_Picture::shows(Test_Display& x, bool composited, uint32_t under, int ms) {
    return wait_until([&] {
        pass();
        return frame_shown(composited) && border_shows(x, region, composited, under);
    }, ms, 8);
}

struct Compositor_End {
    const char* name;
    Compositor compositor;
    int signal;
};

class Top_Windows_Compositor_Ends : public Top_Windows_Test, public ::testing::WithParamInterface<Compositor_End> {};

// The frame around a region and a picture over it under openbox and a compositing manager, which then ends (asked to,
// or killed as in a crash): nothing of the set darkens the region at any moment (the frame's transparent inside and
// the picture's were drawn black by the server until the next look at the manager, up to a second later), and the
// strips frame the region instead.
TEST_P(Top_Windows_Compositor_Ends, NothingOfTheSetDarkensTheRegionWhenTheCompositingManagerEnds) {
    const Compositor_End& end = GetParam();
    if (!manager_installed(Manager::Openbox) || !compositor_installed(end.compositor))
        GTEST_SKIP() << end.name << " is not installed";
    Time_Limit limit(120000, end.name);
    Window_Manager wm;
    ASSERT_TRUE(wm.start(Manager::Openbox, temp.file("home"), end.compositor)) << end.name << " did not start";
    Test_Display x;
    ASSERT_NE(x.display, nullptr);
    const uint32_t under = 0xffffff;
    x.open_plain(Rect{150, 150, 700, 450}, under);
    open_set();
    const Rect region{300, 250, 360, 160};
    Border_And_Picture border(set, region);
    ASSERT_TRUE(border.shows(x, true, under, 20000)) << end.name << ": the frame and the picture were not shown";
    border.passes_for(300);

    Region_Sampler sampler(region, under, test_set, outside_the_box, blue);
    border.passes_for(100);
    wm.end_compositor(end.signal);
    border.passes_for(700);
    sampler.finish();
    EXPECT_GT(sampler.samples(), 200) << "the region was sampled too seldom to tell";
    EXPECT_GT(sampler.painted(), 0) << end.name << ": no reading was judged on its pixels";
    EXPECT_TRUE(read_right(sampler, told_within_ms, end.name));
    EXPECT_TRUE(border.shows(x, false, under, 5000)) << end.name << ": the strips do not frame the region";
}

INSTANTIATE_TEST_SUITE_P(Compositors, Top_Windows_Compositor_Ends,
                         ::testing::Values(Compositor_End{"xcompmgr_killed", Compositor::Xcompmgr, SIGKILL},
                                           Compositor_End{"xcompmgr_ended", Compositor::Xcompmgr, SIGTERM},
                                           Compositor_End{"picom_killed", Compositor::Picom, SIGKILL},
                                           Compositor_End{"picom_ended", Compositor::Picom, SIGTERM}),
                         [](const ::testing::TestParamInfo<Compositor_End>& info) {
                             return std::string(info.param.name);
                         });

// The strips around a region under openbox, and then a compositing manager that draws shadows starts (picom, which
// takes the screen's selection well before it redirects the windows), idle and beside busy loops on every processor:
// the strips mark the region until picom redirects the windows (the region went unmarked from the selection's change
// for 0.3 to 2 s, and once 22 s, beside busy loops), they go and the frame and the picture come within what the watch
// needs, and no shadow of a strip falls inside the region in a frame picom painted after it heard they went (one did
// for half a second, until the next look at the manager). picom's first frames, painted from the windows it knew as it
// redirected them and up to 300 ms late beside busy loops, are picom's.
TEST_F(Top_Windows_Test, TheRegionStaysMarkedAndUnshadowedWhileACompositingManagerStarts) {
    if (!manager_installed(Manager::Openbox) || !compositor_installed(Compositor::Picom_Shadow))
        GTEST_SKIP() << "openbox or picom is not installed";
    for (bool busy : {false, true}) {
        const char* label = busy ? "beside busy loops" : "idle";
        Time_Limit limit(120000, std::string("picom's start, ") + label);
        Window_Manager wm;
        ASSERT_TRUE(wm.start(Manager::Openbox, temp.file("home")));
        Test_Display x;
        ASSERT_NE(x.display, nullptr);
        const uint32_t under = 0xffffff;
        Window white = x.open_plain(Rect{150, 150, 700, 450}, under);
        open_set();
        const Rect region{300, 250, 360, 160};
        {
            Border_And_Picture border(set, region);
            ASSERT_TRUE(border.shows(x, false, under, 20000)) << label << ": the strips were not shown";

            Busy_Loops loops(busy ? int(std::thread::hardware_concurrency()) : 0);
            Region_Sampler sampler(region, under, test_set, outside_the_box, blue);
            border.passes_for(100);
            ASSERT_TRUE(wm.start_compositor(Compositor::Picom_Shadow)) << label << ": picom did not start";
            bool framed = border.shows(x, true, under, 30000);
            border.passes_for(500);
            sampler.finish();
            EXPECT_TRUE(framed) << label << ": the frame and the picture were not shown under picom";
            EXPECT_GT(sampler.samples(), 200) << label << ": the region was sampled too seldom to tell";
            EXPECT_GE(sampler.redirection_changes(), 1) << label << ": picom's redirection was not seen";
            EXPECT_GT(sampler.painted(), 0) << label << ": no reading was judged on its pixels";
            EXPECT_TRUE(read_right(sampler, told_within_ms, label));
        }
        x11_top_windows_close(set);
        set = nullptr;
        XDestroyWindow(x.display, white);
        XSync(x.display, False);
    }
}

// Under openbox with picom drawing shadows and unredirecting the screen whenever a fullscreen window lies on top of
// everything (--unredir-if-possible, a common setting), a fullscreen window of another program (a game, a video) is
// mapped over the set and unmapped again, and raised over the set and then left under it again as the set comes back
// on top, round after round, idle and beside busy loops: picom stops compositing and starts again each time, telling
// nobody (no owner changes), and the region, read every millisecond where the fullscreen window is not over it, is
// never darkened by the set (the frame's inside read black when the set still took the screen for composited) and
// always marked (nothing showed the border for as long as picom did not composite) later than the watch can follow.
TEST_F(Top_Windows_Test, TheRegionStaysMarkedAndUndarkenedWhilePicomUnredirectsUnderAFullscreenWindow) {
    if (!manager_installed(Manager::Openbox) || !compositor_installed(Compositor::Picom_Unredirect))
        GTEST_SKIP() << "openbox or picom is not installed";
    for (bool busy : {false, true}) {
        const char* label = busy ? "beside busy loops" : "idle";
        Time_Limit limit(180000, std::string("picom unredirecting, ") + label);
        Window_Manager wm;
        ASSERT_TRUE(wm.start(Manager::Openbox, temp.file("home"), Compositor::Picom_Unredirect));
        Test_Display x;
        ASSERT_NE(x.display, nullptr);
        const uint32_t under = 0xffffff;
        Window white = x.open_plain(Rect{150, 150, 700, 450}, under);
        open_set();
        const Rect region{300, 250, 360, 160};
        {
            Border_And_Picture border(set, region);
            ASSERT_TRUE(border.shows(x, true, under, 20000))
                << label << ": the frame and the picture were not shown under picom";
            // The fullscreen window, made once and mapped and unmapped again.
            XSetWindowAttributes attributes{};
            attributes.override_redirect = True;
            attributes.background_pixel = 0x203040;
            Window fullscreen = XCreateWindow(x.display, DefaultRootWindow(x.display), 0, 0, screen_width,
                                              screen_height, 0, CopyFromParent, InputOutput, CopyFromParent,
                                              CWOverrideRedirect | CWBackPixel, &attributes);
            Busy_Loops loops(busy ? int(std::thread::hardware_concurrency()) : 0);
            for (int round = 0; round < 4; ++round) {
                const std::string at = std::string(label) + ", round " + std::to_string(round + 1);
                // Mapped over everything: picom unredirects; the set, not kept on top meanwhile, lies under it. Then
                // it goes, and the set lies on top, not composited, until picom composites again.
                XMapRaised(x.display, fullscreen);
                XSync(x.display, False);
                ASSERT_TRUE(wait_until([&] { return !x11_top_windows_composited(set); }, 10000))
                    << at << ": the set still takes the screen for composited under the fullscreen window";
                {
                    // While the fullscreen window lies over them the sampler's marker does not show either, and the
                    // region is judged on the set's windows alone.
                    Region_Sampler sampler(region, under, test_set, outside_the_box, blue);
                    XUnmapWindow(x.display, fullscreen);
                    XSync(x.display, False);
                    bool framed = border.shows(x, true, under, 10000);
                    border.passes_for(300);
                    sampler.finish();
                    EXPECT_TRUE(framed) << at << ": the frame and the picture did not come back";
                    EXPECT_GT(sampler.painted(), 0) << at << ": no reading was judged on its pixels";
                    EXPECT_TRUE(read_right(sampler, told_within_ms, at + ", fullscreen window gone"));
                }
                // Raised over the set, which the frame loop puts back on top of it: composited again, the region
                // shows the fullscreen window through the frame and the picture.
                XMapRaised(x.display, fullscreen);
                XSync(x.display, False);
                ASSERT_TRUE(wait_until([&] { return !x11_top_windows_composited(set); }, 10000))
                    << at << ": the set still takes the screen for composited under the fullscreen window";
                EXPECT_TRUE(wait_until([&] {
                    border.pass();
                    return x11_top_windows_composited(set) && frame_shown(true) &&
                           border_shows(x, region, true, 0x203040);
                }, 10000, 8)) << at << ": the set did not come back on top, composited, over the fullscreen window";
                {
                    Region_Sampler sampler(region, 0x203040, test_set, outside_the_box, blue);
                    border.passes_for(300);
                    sampler.finish();
                    EXPECT_TRUE(sampler.right_throughout())
                        << at << ": over the fullscreen window " << sampler.told();
                }
                XUnmapWindow(x.display, fullscreen);
                XSync(x.display, False);
                ASSERT_TRUE(wait_until([&] {
                    border.pass();
                    return x11_top_windows_composited(set) && frame_shown(true);
                }, 10000, 8)) << at << ": the frame did not stay once the fullscreen window went";
            }
            XDestroyWindow(x.display, fullscreen);
            XSync(x.display, False);
        }
        x11_top_windows_close(set);
        set = nullptr;
        XDestroyWindow(x.display, white);
        XSync(x.display, False);
    }
}

// A window manager with a compositor of its own is replaced by a new instance of it with the compositor turned off or
// on (`metacity --replace --compositor=none`, `xfwm4 --replace --compositor=on`), as a user turns compositing off or
// on: read every millisecond through the change, the set's windows follow each change of the redirection within what
// its watch needs (the overlay stayed on the screen beside the strips where nothing composited it), and no frame
// painted with them as they are leaves the region unmarked (xfwm4 never drew the frame made before it came with its
// compositor) or darkens it; then the set shows the way that suits what the server does: the frame and the picture
// where the windows are composited, the strips alone where they are not.
struct Compositing_Switch {
    const char* name;
    Manager manager;
    bool from_own, to_own;
};

class Top_Windows_Compositing_Switched : public Top_Windows_Test,
                                         public ::testing::WithParamInterface<Compositing_Switch> {};

TEST_P(Top_Windows_Compositing_Switched, TheSetShowsTheWayThatSuitsTheNewManager) {
    const Compositing_Switch& change = GetParam();
    if (!manager_installed(change.manager)) GTEST_SKIP() << change.name << " is not installed";
    Time_Limit limit(180000, change.name);
    Window_Manager wm;
    ASSERT_TRUE(wm.start(change.manager, temp.file("home"),
                         change.from_own ? Compositor::Own : Compositor::No_Compositor))
        << change.name << ": the manager did not start";
    Test_Display x;
    ASSERT_NE(x.display, nullptr);
    const uint32_t under = 0xffffff;
    Window white = x.open_plain(Rect{150, 150, 700, 450}, under);
    open_set();
    const Rect region{300, 250, 360, 160};
    Border_And_Picture border(set, region);
    ASSERT_TRUE(border.shows(x, change.from_own, under, 20000))
        << change.name << ": the set did not show the way that suits the first manager";

    Region_Sampler sampler(region, under, test_set, outside_the_box, blue);
    ASSERT_TRUE(wm.replace_compositing(change.to_own)) << change.name << ": the new manager did not come";
    if (change.manager == Manager::Xfwm4 && change.to_own) {
        // xfwm4 started with its compositor never draws a window no manager takes on that was mapped when it started,
        // even mapped again (the screen went on showing what it showed before, whatever the window drew): the window
        // under the region is made anew, as another program's next window would be, under the set's windows (mapped on
        // top of them, it hid the border until the set raised itself again).
        XDestroyWindow(x.display, white);
        white = x.open_plain(Rect{150, 150, 700, 450}, under, true);
    }
    // The new manager composites or not as it likes; the set follows what the server does.
    bool settled = wait_until([&] {
        border.pass();
        bool composited = windows_redirected();
        return x11_top_windows_composited(set) == composited && frame_shown(composited) &&
               border_shows(x, region, composited, under);
    }, 20000, 8);
    border.passes_for(1000);
    sampler.finish();
    const bool composited = windows_redirected();
    std::printf("%s: the windows are %scomposited after the change; %s\n", change.name, composited ? "" : "not ",
                sampler.told().c_str());
    EXPECT_TRUE(settled) << change.name << ": the set does not show the way that suits what the server does";
    EXPECT_EQ(composited, change.to_own) << change.name << ": the new manager "
                                         << (composited ? "composites" : "does not composite");
    // After the hand-over, the region reads what lies under it, marked, for a second.
    Region_Sampler after(region, under, test_set, outside_the_box, blue);
    border.passes_for(1000);
    after.finish();
    EXPECT_TRUE(after.right_throughout()) << change.name << ": " << after.told();
    // Through the hand-over: the set's windows follow the old manager's end and the new one's start, and once the new
    // one painted them so the region is marked and, but where xfwm4 comes with its compositor (which draws black where
    // the window under the region was until that is made anew), not darkened.
    EXPECT_TRUE(sampler.windows_followed_within(told_within_ms))
        << change.name << ": the set's windows did not follow in " << sampler.told();
    EXPECT_GT(sampler.painted(), 0) << change.name << ": no reading was judged on its pixels";
    if (!(change.manager == Manager::Xfwm4 && change.to_own)) {
        EXPECT_TRUE(sampler.undarkened_when_painted()) << change.name << ": the region darkened in " << sampler.told();
    }
    EXPECT_TRUE(sampler.marked_when_painted()) << change.name << ": the region was unmarked in " << sampler.told();
}

INSTANTIATE_TEST_SUITE_P(Managers, Top_Windows_Compositing_Switched,
                         ::testing::Values(Compositing_Switch{"metacity_off", Manager::Metacity, true, false},
                                           Compositing_Switch{"metacity_on", Manager::Metacity, false, true},
                                           Compositing_Switch{"xfwm4_on", Manager::Xfwm4, false, true},
                                           Compositing_Switch{"xfwm4_off", Manager::Xfwm4, true, false}),
                         [](const ::testing::TestParamInfo<Compositing_Switch>& info) {
                             return std::string(info.param.name);
                         });

// Another program maps the frame and the picture, which wait off the screen while nothing composites the windows (a
// window manager with a compositor of its own, ending under load, mapped them as it let go of the screen): they go
// again at once, and the region read every millisecond is not darkened later than the watch can follow (it stayed
// black inside the frame, beside the strips, for as long as it was watched).
TEST_F(Top_Windows_Test, TheFrameAndPictureMappedByAnotherProgramWhereNothingCompositesGoAgain) {
    Test_Display x;
    ASSERT_NE(x.display, nullptr);
    const uint32_t under = 0xffffff;
    x.open_plain(Rect{150, 150, 700, 450}, under);
    open_set();
    const Rect region{300, 250, 360, 160};
    Border_And_Picture border(set, region);
    ASSERT_TRUE(border.shows(x, false, under)) << "the strips were not shown";
    const Window argb_windows[] = {window_named("Quenlith test frame"), window_named("Quenlith test picture")};
    for (int round = 0; round < 3; ++round) {
        Region_Sampler sampler(region, under, test_set, outside_the_box, blue);
        for (Window window : argb_windows) XMapWindow(x.display, window);
        XSync(x.display, False);
        border.passes_for(400);
        sampler.finish();
        const std::string label = "round " + std::to_string(round + 1);
        EXPECT_TRUE(read_right(sampler, told_within_ms, label));
        EXPECT_GT(sampler.painted(), 0) << label << ": no reading was judged on its pixels";
        // The strips stay beneath them, and their edge lies where the strips are.
        const std::vector<Region_Sampler::Reading>& readings = sampler.readings();
        EXPECT_TRUE(std::none_of(readings.begin(), readings.end(), [](const auto& r) { return r.unmarked; }))
            << label << ": " << sampler.told();
        EXPECT_TRUE(frame_shown(false)) << "round " << round + 1 << ": the frame and the picture stayed on the screen";
    }
}

// A program owns the compositing manager's selection and composites nothing (as a manager does that takes it well
// before it redirects the windows, or never gets to): the strips mark the region for as long as it holds it (nothing
// did), and the frame and the picture never show, black inside, over it.
TEST_F(Top_Windows_Test, AnOwnerOfTheSelectionThatCompositesNothingLeavesTheStrips) {
    Test_Display x;
    ASSERT_NE(x.display, nullptr);
    const uint32_t under = 0xffffff;
    x.open_plain(Rect{150, 150, 700, 450}, under);
    open_set();
    const Rect region{300, 250, 360, 160};
    Border_And_Picture border(set, region);
    ASSERT_TRUE(border.shows(x, false, under, 20000)) << "the strips were not shown";
    Region_Sampler sampler(region, under, test_set, outside_the_box, blue);
    Window owner = x.open_plain(Rect{-10, -10, 1, 1}, 0);
    XSetSelectionOwner(x.display, XInternAtom(x.display, "_NET_WM_CM_S0", False), owner, CurrentTime);
    XSync(x.display, False);
    border.passes_for(2000);
    sampler.finish();
    EXPECT_TRUE(sampler.right_throughout()) << sampler.told();
    EXPECT_TRUE(frame_shown(false)) << "the strips do not frame the region alone";
    XDestroyWindow(x.display, owner);
    XSync(x.display, False);
}

// The watch is a thread of the set's own, which ends when the set is closed.
TEST_F(Top_Windows_Test, TheCompositingManagersWatchEndsWithTheSet) {
    const int before = thread_count();
    open_set();
    EXPECT_TRUE(wait_until([] { return thread_named("Quenlith CM"); }, 5000)) << "no watch of the compositing manager";
    EXPECT_EQ(thread_count(), before + 1);
    x11_top_windows_close(set);
    set = nullptr;
    EXPECT_FALSE(thread_named("Quenlith CM")) << "the watch outlived the set";
    EXPECT_EQ(thread_count(), before);
}

}  // namespace
