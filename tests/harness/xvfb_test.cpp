// The private X server fixture that window tests stand on.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <cstdlib>
#include <string>

#include "xvfb.h"

TEST(Xvfb_Server, StartsAPrivateDisplayAndRestoresTheOldOne) {
    const char* before = std::getenv("DISPLAY");
    std::string previous = before ? before : "";
    {
        Xvfb_Server x(640, 480);
        ASSERT_TRUE(x.ok());
        EXPECT_EQ(std::string(std::getenv("DISPLAY")), x.display());
        Display* display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        EXPECT_EQ(DisplayWidth(display, DefaultScreen(display)), 640);
        EXPECT_EQ(DisplayHeight(display, DefaultScreen(display)), 480);
        XCloseDisplay(display);
    }
    const char* after = std::getenv("DISPLAY");
    EXPECT_EQ(after ? std::string(after) : std::string(), previous);
}
