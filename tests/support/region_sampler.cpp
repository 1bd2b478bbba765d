// The screen read every millisecond over a region (region_sampler.h).
#include "region_sampler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

// Last: Xlib defines macros such as None that clash with our names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <xcb/composite.h>
#include <xcb/xcb.h>

namespace {

// A window of the sampler's own off the screen, on a connection of XCB's, whose errors come back as replies rather
// than through Xlib's handler (which is the whole process's). The windows of the screen are redirected while the
// server names its pixmap.
struct Redirection_Probe {
    xcb_connection_t* connection = nullptr;
    xcb_window_t window = 0;
    xcb_pixmap_t pixmap = 0;  // one number, named and freed again at every ask

    Redirection_Probe() {
        connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection)) return;
        const xcb_query_extension_reply_t* composite = xcb_get_extension_data(connection, &xcb_composite_id);
        if (!composite || !composite->present) return;
        free(xcb_composite_query_version_reply(connection, xcb_composite_query_version(connection, 0, 4), nullptr));
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        window = xcb_generate_id(connection);
        pixmap = xcb_generate_id(connection);
        uint32_t override_redirect = 1;
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, -64, -64, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT,
                          &override_redirect);
        xcb_map_window(connection, window);
    }
    ~Redirection_Probe() { xcb_disconnect(connection); }
    // An ask in two steps, so that its round trip can overlap another's.
    xcb_void_cookie_t ask() {
        xcb_void_cookie_t cookie = xcb_composite_name_window_pixmap_checked(connection, window, pixmap);
        xcb_flush(connection);
        return cookie;
    }
    bool answer(xcb_void_cookie_t cookie) {
        xcb_generic_error_t* error = xcb_request_check(connection, cookie);
        if (error) {
            free(error);
            return false;
        }
        xcb_free_pixmap(connection, pixmap);
        return true;
    }
    bool redirected() { return window != 0 && answer(ask()); }
};

}  // namespace

bool windows_redirected() {
    Redirection_Probe probe;
    return probe.redirected();
}

Region_Sampler::Region_Sampler(Rect region, uint32_t under, std::function<bool(int x, int y)> watched, uint32_t border)
    : region_(region), under_(under), watched_(std::move(watched)), border_(border) {
    thread_ = std::thread([this] { run(); });
    while (!started_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Region_Sampler::~Region_Sampler() { finish(); }

void Region_Sampler::finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void Region_Sampler::news_now(bool from_start) {
    double ms =
        from_start ? 0 : std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
    std::lock_guard<std::mutex> guard(noted_lock_);
    noted_ms_.push_back(ms);
}

double Region_Sampler::news_before(double ms, bool owners) const {
    double news = -1;
    for (const std::vector<double>* changes : {&owner_changes_ms_, &redirection_changes_ms_, &noted_ms_}) {
        if (changes == &owner_changes_ms_ && !owners) continue;
        for (double change : *changes)
            if (change <= ms) news = std::max(news, change);
    }
    return news;
}

bool Region_Sampler::wrong_only_within(double ms) const {
    return std::all_of(wrong_.begin(), wrong_.end(), [&](const Wrong& w) {
        if (w.with_news) return true;
        double news = news_before(w.ms, true);
        return news >= 0 && w.ms - news <= ms;
    });
}

bool Region_Sampler::unmarked_only_within(double ms) const {
    return std::all_of(unmarked_.begin(), unmarked_.end(), [&](double at) {
        double news = news_before(at, false);
        return news >= 0 && at - news <= ms;
    });
}

std::string Region_Sampler::told() const {
    std::string out = std::to_string(wrong_.size()) + " of " + std::to_string(samples_) + " readings dark";
    for (size_t i = 0; i < wrong_.size() && i < 6; ++i) {
        char text[160];
        std::snprintf(text, sizeof text, "%s %.1f ms: %d px, the first %06x at %d, %d%s", i ? ";" : ":", wrong_[i].ms,
                      wrong_[i].pixels, wrong_[i].first, wrong_[i].x, wrong_[i].y,
                      wrong_[i].with_news ? " (with the news)" : "");
        out += text;
    }
    if (border_ != 0) {
        out += "; " + std::to_string(unmarked_.size()) + " readings without the border";
        if (!unmarked_.empty()) {
            char text[96];
            std::snprintf(text, sizeof text, " (from %.1f to %.1f ms)", unmarked_.front(), unmarked_.back());
            out += text;
        }
    }
    for (double ms : owner_changes_ms_) out += "; the owner changed at " + std::to_string(int(ms)) + " ms";
    for (double ms : redirection_changes_ms_) out += "; the redirection changed at " + std::to_string(int(ms)) + " ms";
    for (double ms : noted_ms_) out += "; the test's change at " + std::to_string(int(ms)) + " ms";
    return out;
}

testing::AssertionResult read_right_but_within(const Region_Sampler& sampler, double ms, const std::string& label) {
    if (!sampler.wrong().empty() || !sampler.unmarked().empty())
        std::printf("%s: %s\n", label.c_str(), sampler.told().c_str());
    bool right = sampler.wrong_only_within(ms), marked = sampler.unmarked_only_within(ms);
    if (right && marked) return testing::AssertionSuccess();
    return testing::AssertionFailure() << label << ": the region " << (right ? "" : "darkened")
                                       << (right || marked ? "" : " and ") << (marked ? "" : "was unmarked") << " in "
                                       << sampler.told();
}

void Region_Sampler::run() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        started_ = true;
        return;
    }
    Window root = DefaultRootWindow(display);
    int fixes_event = 0, fixes_error = 0, major = 5, minor = 0;
    bool fixes =
        XFixesQueryExtension(display, &fixes_event, &fixes_error) && XFixesQueryVersion(display, &major, &minor);
    if (fixes)
        XFixesSelectSelectionInput(display, root, XInternAtom(display, "_NET_WM_CM_S0", False),
                                   XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
    Redirection_Probe probe;
    bool was_redirected = probe.redirected();
    // Around the region: the border's 4 px outside it.
    const Rect read =
        border_ != 0 ? Rect{region_.x - 4, region_.y - 4, region_.width + 8, region_.height + 8} : region_;
    const int inside_x = region_.x - read.x, inside_y = region_.y - read.y;
    start_ = std::chrono::steady_clock::now();
    auto ms_now = [&] {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
    };
    started_ = true;
    while (!stop_) {
        auto reading_start = std::chrono::steady_clock::now();
        bool asking = probe.window != 0;
        xcb_void_cookie_t asked{};
        if (asking) asked = probe.ask();
        XImage* image =
            XGetImage(display, root, read.x, read.y, unsigned(read.width), unsigned(read.height), AllPlanes, ZPixmap);
        Wrong found{ms_now()};
        if (asking && probe.answer(asked) != was_redirected) {
            was_redirected = !was_redirected;
            redirection_changes_ms_.push_back(found.ms);
            found.with_news = true;
        }
        // Events the server sent before the reply are queued by now.
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (!fixes || event.type != fixes_event + XFixesSelectionNotify) continue;
            owner_changes_ms_.push_back(ms_now());
            found.with_news = true;
        }
        if (image) {
            samples_++;
            for (int y = 0; y < region_.height; ++y)
                for (int x = 0; x < region_.width; ++x) {
                    if (watched_ && !watched_(x, y)) continue;
                    uint32_t pixel = uint32_t(XGetPixel(image, x + inside_x, y + inside_y) & 0xffffff);
                    if (pixel == under_) continue;
                    if (found.pixels++ == 0) {
                        found.first = pixel;
                        found.x = x;
                        found.y = y;
                    }
                }
            if (border_ != 0) {
                const int middle_x = inside_x + region_.width / 2, middle_y = inside_y + region_.height / 2;
                const int sides[4][2] = {{middle_x, inside_y - 2},
                                         {middle_x, inside_y + region_.height + 1},
                                         {inside_x - 2, middle_y},
                                         {inside_x + region_.width + 1, middle_y}};
                bool marked = true;
                for (const auto& side : sides)
                    marked = marked && uint32_t(XGetPixel(image, side[0], side[1]) & 0xffffff) == border_;
                if (!marked) unmarked_.push_back(found.ms);
            }
            XDestroyImage(image);
            if (found.pixels > 0) wrong_.push_back(found);
        }
        // A reading every millisecond, or one right after the other where a reading takes longer.
        std::this_thread::sleep_until(reading_start + std::chrono::milliseconds(1));
    }
    XCloseDisplay(display);
}
