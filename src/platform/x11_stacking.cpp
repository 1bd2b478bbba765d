// Raising windows of our own again while another window lies over them, paced (x11_stacking.h).
#include <algorithm>
#include <cstdio>
#include <vector>

#include "domain/base/thread.h"
#include "domain/base/types.h"

#include "platform/x11_stacking.h"

namespace {

constexpr int64_t raise_pause_ms = 100;
constexpr int64_t raise_longest_pause_ms = 2000;
constexpr int64_t raise_calm_ms = 1000;

bool is_ours(Window window, const Window* ours, size_t count) { return std::find(ours, ours + count, window) != ours + count; }

bool overlap(Rect a, Rect b) {
    return std::max(a.x, b.x) < std::min(a.x + a.width, b.x + b.width) &&
           std::max(a.y, b.y) < std::min(a.y + a.height, b.y + b.height);
}

// Whether a viewable InputOutput window that is none of ours lies above one of ours and overlaps it.
bool covered(Display* display, const Window* ours, size_t count) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned total = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &total)) return false;
    std::vector<Rect> below;  // ours met so far (bottom to top), viewable
    bool over = false;
    for (unsigned i = 0; i < total && !over; ++i) {
        bool mine = is_ours(children[i], ours, count);
        if (!mine && below.empty()) continue;
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        Rect area{attributes.x, attributes.y, attributes.width + 2 * attributes.border_width,
                  attributes.height + 2 * attributes.border_width};
        if (mine) {
            below.push_back(area);
            continue;
        }
        if (attributes.c_class != InputOutput) continue;
        over = std::any_of(below.begin(), below.end(), [&](Rect r) { return overlap(r, area); });
    }
    if (children) XFree(children);
    return over;
}

}  // namespace

bool x11_stacking_changed_by_another(const XEvent& event, const Window* ours, size_t count) {
    switch (event.type) {
    case MapNotify: return !is_ours(event.xmap.window, ours, count);
    case ConfigureNotify: return !is_ours(event.xconfigure.window, ours, count);
    case CirculateNotify: return !is_ours(event.xcirculate.window, ours, count);
    default: return false;
    }
}

bool x11_raise_when_covered(Display* display, X11_Raise_Pacing* pacing, const Window* ours, size_t count) {
    int64_t now = monotonic_ns();
    if (!pacing->due || now < pacing->next_ns || count == 0) return false;
    pacing->due = false;
    if (!covered(display, ours, count)) return false;
    for (size_t i = 0; i < count; ++i) XRaiseWindow(display, ours[i]);
    XFlush(display);
    // Covered again soon after the last raise: another window wants the top as well, and is let have it longer.
    bool fought = pacing->last_ns != 0 && now - pacing->last_ns < (pacing->pause_ms + raise_calm_ms) * 1000000;
    pacing->pause_ms = fought ? std::min(pacing->pause_ms * 2, raise_longest_pause_ms) : raise_pause_ms;
    pacing->last_ns = now;
    pacing->next_ns = now + pacing->pause_ms * 1000000;
    return true;
}

bool x11_compositing_manager_owned(Display* display) {
    char name[32];
    std::snprintf(name, sizeof name, "_NET_WM_CM_S%d", DefaultScreen(display));
    Atom selection = XInternAtom(display, name, False);
    return selection != 0 && XGetSelectionOwner(display, selection) != 0;
}
