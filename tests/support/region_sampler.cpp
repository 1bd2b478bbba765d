// The screen read every millisecond over a region (region_sampler.h).
#include "region_sampler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

#include <xcb/composite.h>
#include <xcb/xcb.h>

namespace {

constexpr uint32_t marker_rgb = 0xff00ff;  // no window of the tests and no root background has it
constexpr int marker_size = 3, marker_pitch = 4, marker_row = 16;  // 16 x 16 places, 64 px square

// Whether the server carried out the request of sequence `a` before the one of `b` (sequences wrap at 32 bits).
bool sequence_before(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }

// An XCB connection's windows, whose errors come back as replies rather than through Xlib's handler (which is the whole
// process's).
struct Connection {
    xcb_connection_t* c = nullptr;
    xcb_screen_t* screen = nullptr;
    bool composite = false;
    int bits_per_pixel = 0;  // of the root's depth; 32 is the only one read

    Connection() {
        c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c)) return;
        screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_composite_id);
        composite = extension && extension->present;
        if (composite) free(xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
        for (auto formats = xcb_setup_pixmap_formats_iterator(xcb_get_setup(c)); formats.rem;
             xcb_format_next(&formats))
            if (formats.data->depth == screen->root_depth) bits_per_pixel = formats.data->bits_per_pixel;
    }
    ~Connection() { xcb_disconnect(c); }
    bool ok() const { return screen != nullptr; }

    // A window no manager takes on, in one colour, mapped (at the bottom of the stacking with `lowest`).
    xcb_window_t open_plain(Rect where, uint32_t pixel, bool lowest) {
        xcb_window_t window = xcb_generate_id(c);
        const uint32_t values[] = {pixel, 1};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, int16_t(where.x), int16_t(where.y),
                          uint16_t(where.width), uint16_t(where.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        if (lowest) {
            const uint32_t below = XCB_STACK_MODE_BELOW;
            xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &below);
        }
        xcb_map_window(c, window);
        return window;
    }
};

// A window of the sampler's own off the screen: the windows of the screen are redirected while the server names its
// pixmap.
struct Redirection_Probe {
    Connection* connection = nullptr;
    xcb_window_t window = 0;
    xcb_pixmap_t pixmaps[2] = {};  // two numbers for two asks under way at once, each named and freed again

    explicit Redirection_Probe(Connection& on) : connection(&on) {
        if (!on.ok() || !on.composite) return;
        window = on.open_plain(Rect{-64, -64, 1, 1}, 0, false);
        for (xcb_pixmap_t& pixmap : pixmaps) pixmap = xcb_generate_id(on.c);
    }
    // An ask in two steps, so that its round trip can overlap others; `which` of the two numbers it names.
    xcb_void_cookie_t ask(int which) {
        return xcb_composite_name_window_pixmap_checked(connection->c, window, pixmaps[which]);
    }
    bool answer(xcb_void_cookie_t cookie, int which) {
        xcb_generic_error_t* error = xcb_request_check(connection->c, cookie);
        if (error) {
            free(error);
            return false;
        }
        xcb_free_pixmap(connection->c, pixmaps[which]);
        return true;
    }
    bool redirected() {
        if (window == 0) return false;
        xcb_void_cookie_t cookie = ask(0);
        xcb_flush(connection->c);
        return answer(cookie, 0);
    }
};

// What the sampler knows of a child of the root.
struct Known_Window {
    int set = -1;  // which of the set's windows by name; -1: not one of them
    bool argb = false;
    bool mapped = false;
};

// The place of the marker of generation `generation` in `area`.
Rect marker_place(Rect area, int generation) {
    int place = generation % (marker_row * marker_row);
    return Rect{area.x + (place % marker_row) * marker_pitch, area.y + (place / marker_row) * marker_pitch,
                marker_size, marker_size};
}

// The screen's corner farthest from the region's middle, 64 px square.
Rect marker_area(const xcb_screen_t* screen, Rect region) {
    const int side = marker_row * marker_pitch;
    const int middle_x = region.x + region.width / 2, middle_y = region.y + region.height / 2;
    const int width = screen->width_in_pixels, height = screen->height_in_pixels;
    return Rect{middle_x < width / 2 ? width - side : 0, middle_y < height / 2 ? height - side : 0, side, side};
}

uint32_t pixel_at(const xcb_get_image_reply_t* image, int width, int x, int y) {
    const uint8_t* data = xcb_get_image_data(image);
    uint32_t pixel = 0;
    std::copy_n(data + (size_t(y) * size_t(width) + size_t(x)) * 4, 4, reinterpret_cast<uint8_t*>(&pixel));
    return pixel & 0xffffff;
}

}  // namespace

bool windows_redirected() {
    Connection connection;
    Redirection_Probe probe(connection);
    return probe.redirected();
}

Region_Sampler::Region_Sampler(Rect region, uint32_t under, std::vector<Set_Window> set,
                               std::function<bool(int x, int y)> watched, uint32_t border)
    : region_(region), under_(under), set_(std::move(set)), watched_(std::move(watched)), border_(border) {
    thread_ = std::thread([this] { run(); });
    while (!started_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Region_Sampler::~Region_Sampler() { finish(); }

void Region_Sampler::finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

bool Region_Sampler::right_throughout() const {
    return std::none_of(readings_.begin(), readings_.end(),
                        [](const Reading& r) { return r.dark > 0 || r.unmarked; });
}

bool Region_Sampler::windows_followed_within(double ms) const {
    double stretch_from = -1;  // the first reading of the wrong stretch under way
    for (const Reading& r : readings_) {
        if (!r.windows_wrong) {
            stretch_from = -1;
            continue;
        }
        if (stretch_from < 0) stretch_from = r.ms;
        if (r.ms - stretch_from > ms) return false;
    }
    return true;
}

bool Region_Sampler::undarkened_when_painted() const {
    return std::none_of(readings_.begin(), readings_.end(),
                        [](const Reading& r) { return r.judged() && r.dark > 0; });
}

bool Region_Sampler::marked_when_painted() const {
    return std::none_of(readings_.begin(), readings_.end(),
                        [](const Reading& r) { return r.judged() && r.unmarked; });
}

int Region_Sampler::painted() const {
    return int(std::count_if(readings_.begin(), readings_.end(),
                             [](const Reading& r) { return r.judged(); }));
}

int Region_Sampler::redirection_changes() const {
    int changes = 0;
    for (size_t i = 1; i < readings_.size(); ++i) changes += readings_[i].redirected != readings_[i - 1].redirected;
    return changes;
}

namespace {

std::string mapped_names(uint8_t mapped) {
    std::string out;
    auto add = [&](uint8_t flag, const char* name) {
        if (!(mapped & flag)) return;
        out += out.empty() ? "" : ", ";
        out += name;
    };
    add(Region_Sampler::Mapped_Solid_Marking, "strips");
    add(Region_Sampler::Mapped_Argb_Marking, "frame");
    add(Region_Sampler::Mapped_Solid_Other, "other solid");
    add(Region_Sampler::Mapped_Argb_Other, "picture");
    return out.empty() ? "nothing" : out;
}

}  // namespace

std::string Region_Sampler::told() const {
    std::string out;
    char text[200];
    int dark = 0, unmarked = 0;
    for (const Reading& r : readings_) {
        dark += r.dark > 0;
        unmarked += r.unmarked;
    }
    std::snprintf(text, sizeof text, "%d of %d readings dark, %d without the border, %d judged on their pixels", dark,
                  samples(), unmarked, painted());
    out += text;
    // The readings read wrong, the first few of those judged and of those not.
    int shown_judged = 0, shown_unjudged = 0;
    for (const Reading& r : readings_) {
        if (r.dark == 0 && !r.unmarked) continue;
        bool judged = r.judged();
        int& shown = judged ? shown_judged : shown_unjudged;
        if (shown++ >= 4) continue;
        std::snprintf(text, sizeof text, "; %.1f ms%s: %d px dark, the first %06x at %d, %d%s (%s mapped%s)", r.ms,
                      judged ? " (judged)" : "", r.dark, r.first, r.x, r.y, r.unmarked ? ", no border" : "",
                      mapped_names(r.mapped).c_str(), r.redirected ? ", redirected" : "");
        out += text;
    }
    // The stretches of wrong windows, and the changes of what the set had mapped or of the redirection.
    for (size_t i = 0; i < readings_.size(); ++i) {
        const Reading& r = readings_[i];
        if (i > 0 && r.redirected != readings_[i - 1].redirected) {
            std::snprintf(text, sizeof text, "; %sredirected from %.1f ms", r.redirected ? "" : "not ", r.ms);
            out += text;
        }
        if (r.windows_wrong && (i == 0 || !readings_[i - 1].windows_wrong)) {
            size_t last = i;
            while (last + 1 < readings_.size() && readings_[last + 1].windows_wrong) ++last;
            std::snprintf(text, sizeof text, "; the set's windows wrong from %.1f to %.1f ms (%s mapped%s)", r.ms,
                          readings_[last].ms, mapped_names(r.mapped).c_str(),
                          r.redirected ? ", redirected" : ", not redirected");
            out += text;
        }
    }
    return out;
}

testing::AssertionResult read_right(const Region_Sampler& sampler, double follow_ms, const std::string& label) {
    if (!sampler.right_throughout()) std::printf("%s: %s\n", label.c_str(), sampler.told().c_str());
    bool followed = sampler.windows_followed_within(follow_ms), undarkened = sampler.undarkened_when_painted(),
         marked = sampler.marked_when_painted();
    if (followed && undarkened && marked) return testing::AssertionSuccess();
    testing::AssertionResult failure = testing::AssertionFailure() << label << ":";
    if (!followed) failure << " the set's windows did not follow within " << follow_ms << " ms;";
    if (!undarkened) failure << " the region darkened with the set's windows right and painted;";
    if (!marked) failure << " the region was unmarked with the set's windows right and painted;";
    return failure << " " << sampler.told();
}

void Region_Sampler::run() {
    Connection connection;
    // Pixels are read as 32 bits in the server's order, least significant byte first.
    if (!connection.ok() || connection.bits_per_pixel != 32 ||
        xcb_get_setup(connection.c)->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
        started_ = true;
        return;
    }
    xcb_connection_t* c = connection.c;
    const xcb_window_t root = connection.screen->root;
    const uint32_t substructure = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &substructure);
    Redirection_Probe probe(connection);
    const Rect markers = marker_area(connection.screen, region_);

    // The set's windows and the sampler's own (set -1), by number.
    std::map<xcb_window_t, Known_Window> known;
    // Looks at a child of the root the sampler does not know: whether it is one of the set's, by its name, and of depth
    // 32. A window's name is set before it is first mapped, and never changes; another window is looked at again at
    // each map, since one looked at as it was made may have had no name yet.
    auto look_at = [&](xcb_window_t window) -> Known_Window* {
        auto found = known.find(window);
        if (found != known.end()) return &found->second;
        xcb_get_property_cookie_t name =
            xcb_get_property(c, 0, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 64);
        xcb_get_geometry_cookie_t geometry = xcb_get_geometry(c, window);
        Known_Window w;
        if (xcb_get_property_reply_t* reply = xcb_get_property_reply(c, name, nullptr)) {
            std::string text(static_cast<const char*>(xcb_get_property_value(reply)),
                             size_t(xcb_get_property_value_length(reply)));
            for (size_t i = 0; i < set_.size(); ++i)
                if (set_[i].name == text) w.set = int(i);
            free(reply);
        }
        if (xcb_get_geometry_reply_t* reply = xcb_get_geometry_reply(c, geometry, nullptr)) {
            w.argb = reply->depth == 32;
            free(reply);
        }
        return w.set < 0 ? nullptr : &(known[window] = w);
    };
    known[probe.window] = Known_Window{};

    // The root's children as they are, after the events selected above: those already carried out are in the tree.
    xcb_query_tree_cookie_t tree_cookie = xcb_query_tree(c, root);
    const uint32_t tree_sequence = tree_cookie.sequence;
    if (xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, tree_cookie, nullptr)) {
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            Known_Window* w = look_at(children[i]);
            if (!w || w->set < 0) continue;
            if (xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
                    c, xcb_get_window_attributes(c, children[i]), nullptr)) {
                w->mapped = attributes->map_state != XCB_MAP_STATE_UNMAPPED;
                free(attributes);
            }
        }
        free(tree);
    }

    std::vector<xcb_generic_event_t*> pending;  // read, and sent after the last picture taken
    auto take = [&](xcb_generic_event_t* event) {
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_MAP_NOTIFY) {
            auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
            if (Known_Window* w = map->event == root ? look_at(map->window) : nullptr) w->mapped = true;
        } else if (type == XCB_UNMAP_NOTIFY) {
            auto* unmap = reinterpret_cast<xcb_unmap_notify_event_t*>(event);
            auto w = known.find(unmap->window);
            if (unmap->event == root && w != known.end()) w->second.mapped = false;
        } else if (type == XCB_DESTROY_NOTIFY) {
            auto* destroy = reinterpret_cast<xcb_destroy_notify_event_t*>(event);
            if (destroy->event == root) known.erase(destroy->window);
        }
        free(event);
    };
    // Takes the events the server sent before it carried out the request of `sequence`; keeps those after it.
    auto take_before = [&](uint32_t sequence) {
        while (xcb_generic_event_t* event = xcb_poll_for_queued_event(c)) pending.push_back(event);
        size_t kept = 0;
        for (size_t i = 0; i < pending.size(); ++i) {
            if (sequence_before(pending[i]->full_sequence, sequence) && kept == 0) take(pending[i]);
            else pending[kept++] = pending[i];
        }
        pending.resize(kept);
    };
    // The set's windows as the events taken have them.
    auto mapped_now = [&]() {
        uint8_t mapped = 0;
        for (const auto& [window, w] : known) {
            if (w.set < 0 || !w.mapped) continue;
            bool marks = set_[size_t(w.set)].marks;
            mapped |= marks ? (w.argb ? Mapped_Argb_Marking : Mapped_Solid_Marking)
                            : (w.argb ? Mapped_Argb_Other : Mapped_Solid_Other);
        }
        return mapped;
    };

    // The marker of each generation: a new window, at the next place.
    int generation = 0;
    xcb_window_t marker = 0;
    auto next_marker = [&] {
        ++generation;
        xcb_window_t last = marker;
        marker = connection.open_plain(marker_place(markers, generation), marker_rgb, true);
        known[marker] = Known_Window{};
        if (last != 0) xcb_destroy_window(c, last);
    };
    next_marker();
    xcb_flush(c);
    bool was_redirected = probe.redirected();
    take_before(tree_sequence);
    uint8_t was_mapped = mapped_now();
    bool ever_marked = false;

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
        const bool asking = probe.window != 0;
        xcb_void_cookie_t asked_before{}, asked_after{};
        if (asking) asked_before = probe.ask(0);
        const Rect shown_marker = marker_place(markers, generation);
        xcb_get_image_cookie_t marker_cookie =
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, int16_t(shown_marker.x + 1), int16_t(shown_marker.y + 1),
                          1, 1, ~0u);
        xcb_get_image_cookie_t image_cookie =
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, int16_t(read.x), int16_t(read.y), uint16_t(read.width),
                          uint16_t(read.height), ~0u);
        if (asking) asked_after = probe.ask(1);
        xcb_flush(c);
        xcb_get_image_reply_t* marker_image = xcb_get_image_reply(c, marker_cookie, nullptr);
        xcb_get_image_reply_t* image = xcb_get_image_reply(c, image_cookie, nullptr);
        Reading found;
        found.ms = ms_now();
        bool before = asking && probe.answer(asked_before, 0), after = asking && probe.answer(asked_after, 1);
        found.redirected = after;
        found.changing = before != after;
        take_before(image_cookie.sequence);
        found.mapped = mapped_now();
        found.marking = found.mapped & (found.redirected ? Mapped_Argb_Marking : Mapped_Solid_Marking);
        const bool unsuited = found.mapped & (found.redirected ? Mapped_Solid_Marking | Mapped_Solid_Other
                                                               : Mapped_Argb_Marking | Mapped_Argb_Other);
        ever_marked = ever_marked || found.marking;
        found.windows_wrong = unsuited || (ever_marked && !found.marking);
        // The marker asked for in this reading is the newest only where nothing changed since it was made.
        const bool changed = found.redirected != was_redirected || found.changing || found.mapped != was_mapped;
        found.painted = !changed && marker_image && pixel_at(marker_image, 1, 0, 0) == marker_rgb;
        if (image) {
            for (int y = 0; y < region_.height; ++y)
                for (int x = 0; x < region_.width; ++x) {
                    if (watched_ && !watched_(x, y)) continue;
                    uint32_t pixel = pixel_at(image, read.width, x + inside_x, y + inside_y);
                    if (pixel == under_) continue;
                    if (found.dark++ == 0) {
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
                for (const auto& side : sides)
                    found.unmarked = found.unmarked || pixel_at(image, read.width, side[0], side[1]) != border_;
            }
            readings_.push_back(found);
        }
        free(marker_image);
        free(image);
        if (changed) {
            // Asked after the requests of the change were carried out: a manager hears of it after them.
            next_marker();
            was_redirected = found.redirected;
            was_mapped = found.mapped;
        }
        // A reading every millisecond, or one right after the other where a reading takes longer.
        std::this_thread::sleep_until(reading_start + std::chrono::milliseconds(1));
    }
    for (xcb_generic_event_t* event : pending) free(event);
}
