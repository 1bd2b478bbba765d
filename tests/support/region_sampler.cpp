// The screen read every millisecond over a region (region_sampler.h).
#include "region_sampler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

// Last: Xlib defines macros such as None that clash with our names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

Region_Sampler::Region_Sampler(Rect region, uint32_t under, std::function<bool(int x, int y)> watched)
    : region_(region), under_(under), watched_(std::move(watched)) {
    thread_ = std::thread([this] { run(); });
    while (!started_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Region_Sampler::~Region_Sampler() { finish(); }

void Region_Sampler::finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

bool Region_Sampler::wrong_only_within(double ms) const {
    return std::all_of(wrong_.begin(), wrong_.end(), [&](const Wrong& w) {
        if (w.with_news) return true;
        double news = -1;  // the last news before the reading
        for (double change : owner_changes_ms_)
            if (change <= w.ms) news = change;
        return news >= 0 && w.ms - news <= ms;
    });
}

std::string Region_Sampler::told() const {
    std::string out = std::to_string(wrong_.size()) + " of " + std::to_string(samples_) + " readings";
    for (size_t i = 0; i < wrong_.size() && i < 6; ++i) {
        char text[160];
        std::snprintf(text, sizeof text, "%s %.1f ms: %d px, the first %06x at %d, %d%s", i ? ";" : ":", wrong_[i].ms,
                      wrong_[i].pixels, wrong_[i].first, wrong_[i].x, wrong_[i].y,
                      wrong_[i].with_news ? " (with the news)" : "");
        out += text;
    }
    for (double ms : owner_changes_ms_) out += "; the owner changed at " + std::to_string(int(ms)) + " ms";
    return out;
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
    XSync(display, False);
    auto start = std::chrono::steady_clock::now();
    auto ms_now = [&] {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    started_ = true;
    while (!stop_) {
        XImage* image = XGetImage(display, root, region_.x, region_.y, unsigned(region_.width),
                                  unsigned(region_.height), AllPlanes, ZPixmap);
        Wrong found{ms_now()};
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
                    uint32_t pixel = uint32_t(XGetPixel(image, x, y) & 0xffffff);
                    if (pixel == under_) continue;
                    if (found.pixels++ == 0) {
                        found.first = pixel;
                        found.x = x;
                        found.y = y;
                    }
                }
            XDestroyImage(image);
            if (found.pixels > 0) wrong_.push_back(found);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    XCloseDisplay(display);
}
