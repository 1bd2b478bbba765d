// X11 screen capture under a private Xvfb: known colours and text come back pixel-exact through both the
// shared-memory and the plain path; regions partly or wholly off the screen give full-size frames with zeros
// outside; errors are values.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <cstdlib>
#include <string>

#include "../support/xvfb.h"
#include "domain/base/thread.h"
#include "platform/screen_capture.h"

// Last: Xlib defines macros such as None that clash with our names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

struct Painted_Window {
    Display* display = nullptr;
    Window window = 0;
    GC gc = nullptr;
};

unsigned long rgb(int red, int green, int blue) { return (unsigned long)(red << 16 | green << 8 | blue); }

void fill(Painted_Window& w, Drawable target, unsigned long colour, int x, int y, int width, int height) {
    XSetForeground(w.display, w.gc, colour);
    XFillRectangle(w.display, target, w.gc, x, y, unsigned(width), unsigned(height));
}

// An undecorated window at (x, y), mapped and exposed, ready to be painted.
Painted_Window open_window(int x, int y, int width, int height) {
    Painted_Window w;
    w.display = XOpenDisplay(nullptr);
    if (!w.display) return w;
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = rgb(255, 255, 255);
    attributes.event_mask = ExposureMask | StructureNotifyMask;
    w.window = XCreateWindow(w.display, DefaultRootWindow(w.display), x, y, unsigned(width), unsigned(height), 0,
                             CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    w.gc = XCreateGC(w.display, w.window, 0, nullptr);
    XMapWindow(w.display, w.window);
    XEvent event;
    do XWindowEvent(w.display, w.window, ExposureMask, &event);
    while (event.type != Expose);
    return w;
}

void close_window(Painted_Window& w) {
    if (!w.display) return;
    XFreeGC(w.display, w.gc);
    XDestroyWindow(w.display, w.window);
    XCloseDisplay(w.display);
    w = Painted_Window{};
}

// Paints the root window one colour, so that the screen's content is known everywhere.
void paint_root(Display* display, unsigned long colour) {
    Window root = DefaultRootWindow(display);
    XSetWindowBackground(display, root, colour);
    XClearWindow(display, root);
    XSync(display, False);
}

// Blue, green, red of one frame pixel.
std::string bgr_at(const Capture_Frame& frame, int x, int y) {
    const uint8_t* p = frame.pixels.data() + size_t(y) * size_t(frame.stride) + size_t(x) * 4;
    return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
}

bool pixel_is_zero(const Capture_Frame& frame, int x, int y) {
    const uint8_t* p = frame.pixels.data() + size_t(y) * size_t(frame.stride) + size_t(x) * 4;
    return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0;
}

class Screen_Capture_Test : public ::testing::TestWithParam<bool> {
protected:
    Xvfb_Server server{640, 480};
};

}  // namespace

TEST_P(Screen_Capture_Test, window_with_colours_and_text_is_captured_pixel_exact) {
    ASSERT_TRUE(server.ok());
    Painted_Window w = open_window(100, 50, 200, 120);
    ASSERT_NE(w.display, nullptr);
    fill(w, w.window, rgb(255, 0, 0), 0, 0, 50, 40);
    fill(w, w.window, rgb(0, 255, 0), 50, 0, 50, 40);
    fill(w, w.window, rgb(0, 0, 255), 100, 0, 50, 40);
    fill(w, w.window, rgb(17, 34, 51), 150, 0, 50, 40);
    XSetForeground(w.display, w.gc, rgb(0, 0, 0));
    const char* text = "Hello capture";
    XDrawString(w.display, w.window, w.gc, 10, 80, text, int(std::strlen(text)));
    XSync(w.display, False);

    X11_Capture capture;
    capture.use_shared_memory = GetParam();
    Screen_Capture table = x11_screen_capture(&capture);
    ASSERT_NE(table.capture, nullptr);
    EXPECT_NE(table.select_region, nullptr);
    Capture_Frame frame;
    Provider_Error error = table.capture(table.data, Rect{100, 50, 200, 120}, frame);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_EQ(frame.width, 200);
    ASSERT_EQ(frame.height, 120);
    ASSERT_EQ(frame.stride, 800);
    ASSERT_EQ(frame.pixels.size(), 200u * 120u * 4u);
    EXPECT_EQ(frame.region, (Rect{100, 50, 200, 120}));
    EXPECT_EQ(frame.sequence, 1u);
    EXPECT_EQ(x11_capture_used_shared_memory(capture), GetParam());

    EXPECT_EQ(bgr_at(frame, 0, 0), "0,0,255");
    EXPECT_EQ(bgr_at(frame, 49, 39), "0,0,255");
    EXPECT_EQ(bgr_at(frame, 50, 0), "0,255,0");
    EXPECT_EQ(bgr_at(frame, 100, 20), "255,0,0");
    EXPECT_EQ(bgr_at(frame, 199, 39), "51,34,17");
    EXPECT_EQ(bgr_at(frame, 199, 119), "255,255,255");

    // The text area, pixel by pixel, against the window's own pixels read through another path.
    XImage* reference = XGetImage(w.display, w.window, 0, 40, 200, 80, AllPlanes, ZPixmap);
    ASSERT_NE(reference, nullptr);
    int dark = 0;
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 200; ++x) {
            unsigned long pixel = XGetPixel(reference, x, y);
            std::string expected = std::to_string(pixel & 0xff) + "," + std::to_string((pixel >> 8) & 0xff) + "," +
                                   std::to_string((pixel >> 16) & 0xff);
            ASSERT_EQ(bgr_at(frame, x, 40 + y), expected) << x << "," << y;
            if ((pixel & 0xffffff) == 0) dark += 1;
        }
    XDestroyImage(reference);
    EXPECT_GT(dark, 50);  // the text was drawn

    // A second capture of the same region reuses the connection and counts on.
    Capture_Frame again;
    ASSERT_TRUE(x11_capture_region(capture, Rect{100, 50, 200, 120}, again).ok());
    EXPECT_EQ(again.sequence, 2u);
    EXPECT_EQ(again.pixels, frame.pixels);
    EXPECT_LE(std::llabs(again.captured_at - unix_time_ms()), 5000);

    // One pixel.
    Capture_Frame one;
    ASSERT_TRUE(x11_capture_region(capture, Rect{100, 50, 1, 1}, one).ok());
    EXPECT_EQ(one.pixels.size(), 4u);
    EXPECT_EQ(one.stride, 4);
    EXPECT_EQ(bgr_at(one, 0, 0), "0,0,255");
    EXPECT_EQ(one.sequence, 3u);

    x11_capture_close(capture);
    close_window(w);
}

TEST_P(Screen_Capture_Test, region_partly_outside_the_screen_is_zero_filled_outside) {
    ASSERT_TRUE(server.ok());
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    paint_root(display, rgb(10, 20, 30));

    X11_Capture capture;
    capture.use_shared_memory = GetParam();
    struct Case {
        Rect region;
        int inside_left, inside_top, inside_right, inside_bottom;  // frame coordinates of the on-screen part
    };
    Case cases[] = {
        {{-10, -5, 50, 40}, 10, 5, 50, 40},         // top-left corner
        {{620, 470, 40, 30}, 0, 0, 20, 10},         // bottom-right corner
        {{-20, 100, 700, 10}, 20, 0, 660, 10},      // wider than the screen
        {{700, 500, 16, 16}, 0, 0, 0, 0},           // wholly outside
        {{INT32_MAX - 8, INT32_MAX - 8, 8, 8}, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.region.x) + "," + std::to_string(c.region.y));
        Capture_Frame frame;
        Provider_Error error = x11_capture_region(capture, c.region, frame);
        ASSERT_TRUE(error.ok()) << error.message;
        ASSERT_EQ(frame.width, c.region.width);
        ASSERT_EQ(frame.height, c.region.height);
        ASSERT_EQ(frame.pixels.size(), size_t(c.region.width) * size_t(c.region.height) * 4);
        for (int y = 0; y < frame.height; ++y)
            for (int x = 0; x < frame.width; ++x) {
                bool inside = x >= c.inside_left && x < c.inside_right && y >= c.inside_top && y < c.inside_bottom;
                if (inside) ASSERT_EQ(bgr_at(frame, x, y), "30,20,10") << x << "," << y;
                else ASSERT_TRUE(pixel_is_zero(frame, x, y)) << x << "," << y;
            }
    }
    x11_capture_close(capture);
    XCloseDisplay(display);
}

INSTANTIATE_TEST_SUITE_P(Paths, Screen_Capture_Test, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("shared_memory") : std::string("plain");
                         });

TEST(Screen_Capture, errors_are_values) {
    X11_Capture capture;
    Capture_Frame frame;
    for (Rect empty : {Rect{0, 0, 0, 10}, Rect{0, 0, 10, 0}, Rect{5, 5, -3, 4}}) {
        Provider_Error error = x11_capture_region(capture, empty, frame);
        EXPECT_EQ(error.kind, Provider_Error_Kind::Configuration);
        EXPECT_EQ(error.message, "capture region is empty");
        EXPECT_TRUE(frame.pixels.empty());
        EXPECT_EQ(frame.width, 0);
    }
    Provider_Error huge = x11_capture_region(capture, Rect{0, 0, 32768, 32768}, frame);
    EXPECT_EQ(huge.kind, Provider_Error_Kind::Internal);
    EXPECT_EQ(huge.message, "could not allocate capture pixels");
    EXPECT_EQ(capture.counter, 0u);

    // No X server behind DISPLAY: an error, and the next capture tries again.
    const char* previous = std::getenv("DISPLAY");
    std::string saved = previous ? previous : "";
    setenv("DISPLAY", ":65000", 1);
    Provider_Error no_display = x11_capture_region(capture, Rect{0, 0, 4, 4}, frame);
    EXPECT_EQ(no_display.kind, Provider_Error_Kind::Internal);
    EXPECT_EQ(no_display.message, "Could not open the X display");
    EXPECT_EQ(capture.connection, nullptr);
    {
        Xvfb_Server server(64, 64);
        ASSERT_TRUE(server.ok());
        Provider_Error error = x11_capture_region(capture, Rect{0, 0, 4, 4}, frame);
        EXPECT_TRUE(error.ok()) << error.message;
        EXPECT_EQ(frame.sequence, 1u);
        x11_capture_close(capture);
    }
    if (previous) setenv("DISPLAY", saved.c_str(), 1);
    else unsetenv("DISPLAY");
}

// Our X error handler stands only around our own requests: the handler the program had before (SDL installs
// one) is in force again after every capture, on both paths.
TEST(Screen_Capture, the_programs_own_x_error_handler_is_put_back) {
    Xvfb_Server server(64, 64);
    ASSERT_TRUE(server.ok());
    XErrorHandler own = [](Display*, XErrorEvent*) { return 0; };
    XErrorHandler before = XSetErrorHandler(own);
    X11_Capture capture;
    for (bool shared_memory : {true, false}) {
        SCOPED_TRACE(shared_memory);
        capture.use_shared_memory = shared_memory;
        Capture_Frame frame;
        ASSERT_TRUE(x11_capture_region(capture, Rect{-4, -4, 16, 16}, frame).ok());
        EXPECT_EQ(XSetErrorHandler(own), own);
    }
    x11_capture_close(capture);
    EXPECT_EQ(XSetErrorHandler(before), own);
}

// Writes over a deep stretch of the stack, as any deeper call chain between two captures does.
[[gnu::noinline]] static void scribble_over_the_stack() {
    volatile unsigned char scratch[65536];
    for (size_t i = 0; i < sizeof scratch; ++i) scratch[i] = 0xa5;
}

// The shared-memory image made by one capture serves every later capture of the same size, whatever ran on the
// stack in between; a capture that silently fell back to the plain path would cost many times as much.
TEST(Screen_Capture, shared_memory_keeps_serving_later_captures) {
    Xvfb_Server server(320, 240);
    ASSERT_TRUE(server.ok());
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    paint_root(display, rgb(10, 20, 30));
    X11_Capture capture;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        scribble_over_the_stack();
        Capture_Frame frame;
        ASSERT_TRUE(x11_capture_region(capture, Rect{8, 8, 100, 60}, frame).ok());
        EXPECT_TRUE(x11_capture_used_shared_memory(capture));
        EXPECT_EQ(bgr_at(frame, 99, 59), "30,20,10");
    }
    x11_capture_close(capture);
    XCloseDisplay(display);
}
