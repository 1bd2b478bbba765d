// A part of the screen read every millisecond while a test changes what lies over it (a compositing manager that ends,
// starts or stops compositing for a while under the capture region's border and overlay), judged by what the server
// shows, never by how soon another program paints. Free of Xlib's headers.
//
// A reading is one batch of requests on an XCB connection of the sampler's own: whether the windows of the screen are
// redirected (a window of its own off the screen, as the program asks of its own), the marker (below), the region with
// the border's 4 px around it, and whether they are redirected again (a reading through which that changed is judged
// on the windows alone). The sampler hears of every map and unmap of the root's children, and each event carries the
// number of the connection's last request the server had carried out when it sent it: the events before the region's
// picture tell exactly which windows of the set were mapped as it was taken.
//
// The set's windows, known by their names. One of depth 32 (the frame, the overlay's picture: ARGB windows) suits only
// windows redirected: not composited, its transparent inside reads black. Any other (the strips) suits only windows not
// redirected: composited, its shadow falls into the region. The set's windows are wrong in a reading where a mapped
// one does not suit the redirection, or where, once one that marks the region was mapped, none that marks it and suits
// is (the strips while not redirected, the frame while redirected): the set's watch is to follow within a bound, from
// the first reading of such a stretch (the one that saw the change).
//
// The pixels are the set's only once the screen shows its windows as they are. A compositing manager paints each frame
// from the windows it has heard of, some time after the server carried out their maps and unmaps. So whenever a reading
// finds the redirection or the set's mapped windows changed, the sampler maps a new marker, a 3 x 3 px window of its
// own at the bottom of the stacking, at the next of 256 places in the screen's corner farthest from the region, and
// takes the last one away: a reading that shows the newest marker was painted from windows the manager knew the marker
// among, and so every map and unmap the server carried out before it (never otherwise in maps and unmaps of a strip
// under picom, picom --shadow, xcompmgr -c, metacity's and xfwm4's compositors, nor as each started, beside busy loops
// on two processors). A marker that kept its place and changed its colour would not tell that: a manager paints what a
// window holds when it paints, and picom starting showed the new colour over a strip it had not heard was unmapped, or
// its shadow (in 2 of 20 starts; with --shadow in 38 readings of 30); and xfwm4 never draws a window mapped before its
// compositor started. Where nothing composites the server paints at once, and the marker shows from the next reading
// on. Only a reading that shows the newest marker, with the set's windows right and marking the region, is judged on
// its pixels: every watched pixel the colour under the region, and the border around it. The markers lie at the bottom
// of the stacking so as never to be the topmost window, which picom --unredir-if-possible looks at; one that another
// window covers never shows, and no reading is judged on its pixels there (painted() tells how many were).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "domain/base/types.h"

// Whether a compositing manager redirects the windows of the screen now ($DISPLAY), asked of a window of its own off
// the screen; false without the Composite extension or a display.
bool windows_redirected();

// A window of the set under test, known by its name (WM_NAME), which no other window of the display carries.
struct Set_Window {
    std::string name;
    bool marks = false;  // it marks the region (the border's strips and frame); false: it lies over it (the overlay)
};

class Region_Sampler {
public:
    struct Reading {
        double ms = 0;            // from the sampler's start
        bool redirected = false;  // as asked after the picture
        bool changing = false;    // the redirection changed while the reading was taken
        uint8_t mapped = 0;       // the set's windows mapped, a Mapped_* flag for each sort
        bool marking = false;     // a window of the set that marks the region and suits the redirection is mapped
        // A mapped window of the set does not suit the redirection, or none marks the region once one did.
        bool windows_wrong = false;
        bool painted = false;     // the newest marker showed
        int dark = 0;             // how many watched pixels were not the colour under the region
        uint32_t first = 0;       // the first of them, 0xRRGGBB
        int x = 0, y = 0;         // where, in the region
        bool unmarked = false;    // the border was watched and did not show on every side

        // Judged on its pixels: painted with the set's windows right and marking the region.
        bool judged() const { return painted && marking && !windows_wrong; }
    };
    enum : uint8_t { Mapped_Solid_Marking = 1, Mapped_Argb_Marking = 2, Mapped_Solid_Other = 4, Mapped_Argb_Other = 8 };

    // Starts reading `region` ($DISPLAY) and returns once the first reading is on its way. `set` names the set's
    // windows. `watched(x, y)` (region pixels) says which pixels must show `under`; null: all of them. With a `border`
    // colour (0xRRGGBB; 0: not watched) every reading also looks 2 px outside the middle of each side of the region for
    // it.
    Region_Sampler(Rect region, uint32_t under, std::vector<Set_Window> set,
                   std::function<bool(int x, int y)> watched = nullptr, uint32_t border = 0);
    ~Region_Sampler();
    Region_Sampler(const Region_Sampler&) = delete;
    Region_Sampler& operator=(const Region_Sampler&) = delete;

    // Ends the readings; what follows reads their results.
    void finish();
    int samples() const { return int(readings_.size()); }
    const std::vector<Reading>& readings() const { return readings_; }
    // Every reading showed the colour under the region on every watched pixel, and the border where it is watched,
    // whatever the set's windows and the marker: for a screen that does not change meanwhile.
    bool right_throughout() const;
    // The set's windows were right in every reading but those at most `ms` after the first of their wrong stretch.
    bool windows_followed_within(double ms) const;
    // No reading judged on its pixels had a watched pixel of another colour.
    bool undarkened_when_painted() const;
    // No such reading lacked the border.
    bool marked_when_painted() const;
    // How many readings were judged on their pixels.
    int painted() const;
    // How often the redirection of the windows changed while the sampler ran.
    int redirection_changes() const;
    // The wrong readings and the changes, told for a failure message.
    std::string told() const;

private:
    void run();

    Rect region_;
    uint32_t under_ = 0;
    std::vector<Set_Window> set_;
    std::function<bool(int, int)> watched_;
    uint32_t border_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> started_{false};
    std::chrono::steady_clock::time_point start_;  // set before `started_`
    std::thread thread_;
    std::vector<Reading> readings_;  // the sampler's thread's until finish()
};

// The check after a change: the set's windows followed it within `follow_ms` (the set's own watch), and every reading
// judged on its pixels read the colour under the region and showed the border. What was read wrong at all is
// printed after `label` for the record, passed or not.
testing::AssertionResult read_right(const Region_Sampler& sampler, double follow_ms, const std::string& label);
