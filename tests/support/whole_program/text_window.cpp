/*
 * Shows lines of text in an X window by making the picture the window's background pixmap. open()
 * connects, creates and maps the window and waits for its first Expose; paint() draws with OpenCV,
 * copies the pixels to a server pixmap and swaps it in. The connection, the window and the current
 * pixmap live in one record, which the destructor releases.
 */
#include "text_window.h"

#include <opencv2/imgproc.hpp>

// Last: Xlib defines macros (None, Status) that clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "x11_test_display.h"

struct Text_Window_Connection {
    Display* display = nullptr;
    Window window = 0;
    Pixmap picture = 0;
};

bool Text_Window::open(Rect where, bool managed) {
    place = where;
    // The record is made before the display is opened, so after a failure it exists with a null
    // display; raise() and paint() test for both cases and do nothing.
    connection_ = new Text_Window_Connection();
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    connection_->display = display;
    XSetWindowAttributes attributes{};
    attributes.override_redirect = managed ? False : True;
    attributes.background_pixel = WhitePixel(display, DefaultScreen(display));
    // Exposure events are chosen at creation, before the window is mapped, so the first Expose
    // cannot be missed by the wait below.
    attributes.event_mask = ExposureMask;
    Window window = XCreateWindow(display, DefaultRootWindow(display), where.x, where.y, unsigned(where.width),
                                  unsigned(where.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                  CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    connection_->window = window;
    if (managed) x11_test_window_user_placed(display, window, "Another program", where);
    XMapRaised(display, window);
    XEvent event;
    do XWindowEvent(display, window, ExposureMask, &event);
    while (event.type != Expose);
    return true;
}

void Text_Window::raise() {
    if (!connection_ || !connection_->display) return;
    XRaiseWindow(connection_->display, connection_->window);
    XSync(connection_->display, False);
}

unsigned long Text_Window::window_id() const { return connection_ ? connection_->window : 0; }

void Text_Window::paint(const std::vector<std::string>& lines, int background, int ink) {
    if (!connection_ || !connection_->display) return;
    Display* display = connection_->display;
    // The switch lies above 128: a background of 129 gets black ink, one of 128 gets white.
    if (ink < 0) ink = background > 128 ? 0 : 255;
    cv::Mat bgr(place.height, place.width, CV_8UC3, cv::Scalar(background, background, background));
    // The y given to putText is the baseline, so the lines stand on y = 70, 150, 230 and so on.
    for (size_t i = 0; i < lines.size(); ++i)
        cv::putText(bgr, lines[i], cv::Point(24, 70 + int(i) * 80), cv::FONT_HERSHEY_SIMPLEX, 1.5,
                    cv::Scalar(ink, ink, ink), 3, cv::LINE_AA);
    cv::Mat bgra;
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    int screen = DefaultScreen(display);
    Pixmap picture = XCreatePixmap(display, connection_->window, unsigned(place.width), unsigned(place.height),
                                   unsigned(DefaultDepth(display, screen)));
    // The BGRA rows are the layout of a 24-bit TrueColor ZPixmap on the test's server.
    XImage* image = XCreateImage(display, DefaultVisual(display, screen), 24, ZPixmap, 0,
                                 reinterpret_cast<char*>(bgra.data), unsigned(place.width), unsigned(place.height),
                                 32, place.width * 4);
    GC gc = XCreateGC(display, picture, 0, nullptr);
    XPutImage(display, picture, gc, image, 0, 0, 0, 0, unsigned(place.width), unsigned(place.height));
    XFreeGC(display, gc);
    // XDestroyImage would otherwise free the pixels along with the image structure.
    image->data = nullptr;  // owned by the cv::Mat
    XDestroyImage(image);
    XSetWindowBackgroundPixmap(display, connection_->window, picture);
    // A new background pixmap does not change what is on screen; clearing the window paints it.
    XClearWindow(display, connection_->window);
    // The former picture is freed only once the window has its new background, and the new one is
    // kept for the next call or the destructor.
    if (connection_->picture) XFreePixmap(display, connection_->picture);
    connection_->picture = picture;
    XSync(display, False);
}

Text_Window::~Text_Window() {
    if (!connection_) return;
    if (connection_->display) {
        if (connection_->picture) XFreePixmap(connection_->display, connection_->picture);
        // Closing the connection also destroys the window, which is why it is not destroyed by
        // hand.
        XCloseDisplay(connection_->display);
    }
    delete connection_;
}
