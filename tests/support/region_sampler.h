// A part of the screen read every millisecond while a test changes what lies over it (a compositing manager that ends,
// starts or stops compositing for a while under the capture region's border and overlay): each reading in which a
// watched pixel is not the colour that lies under the region is kept, with when it was read, and, where the border is
// watched, each reading in which it does not show around the region. Free of Xlib's headers.
//
// The sampler hears, as the program's own watch does, when the compositing manager's selection (_NET_WM_CM_S0) changes
// owner, and asks at each reading whether the windows of the screen are redirected (a window of its own off the
// screen, as the program asks of its own). A manager killed, or one that exits at once (xcompmgr on SIGTERM, and picom
// releases the selection and unredirects in one go), has the server clear the root to its background and unredirect
// every window in the same step in which it tells of the selection's end: an ARGB window over the region shows black
// there until a client told in that step has it unmapped. A reading whose reply came with that news may have been
// served in between; beside idle processors a later one may not, and beside busy ones only while the client told
// waits for a processor. A manager that stops or starts redirecting (picom --unredir-if-possible as a fullscreen
// window comes and goes) tells nobody: the news is the sampler's own reading that the redirection changed.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "domain/base/types.h"

// Whether a compositing manager redirects the windows of the screen now ($DISPLAY), asked of a window of its own off
// the screen; false without the Composite extension or a display.
bool windows_redirected();

class Region_Sampler {
public:
    struct Wrong {
        double ms = 0;           // from the sampler's start
        int pixels = 0;          // how many watched pixels were not the colour under the region
        uint32_t first = 0;      // the first of them, 0xRRGGBB
        int x = 0, y = 0;        // where, in the region
        bool with_news = false;  // its reply came with the news of an owner change of the compositing manager, or it
                                 // saw the redirection change
    };
    // Starts reading `region` ($DISPLAY) and returns once the first reading is on its way. `watched(x, y)` (region
    // pixels) says which pixels must show `under`; null: all of them. With a `border` colour (0xRRGGBB; 0: not
    // watched) every reading also looks 2 px outside the middle of each side of the region for it.
    Region_Sampler(Rect region, uint32_t under, std::function<bool(int x, int y)> watched = nullptr,
                   uint32_t border = 0);
    ~Region_Sampler();
    Region_Sampler(const Region_Sampler&) = delete;
    Region_Sampler& operator=(const Region_Sampler&) = delete;

    // The test's own change (a window it mapped or unmapped, which a compositing manager answers by compositing or not)
    // counts as news from now on, or, with `from_start`, from the first reading on (for a change made right after the
    // sampler started: readings of the moments before it count after the news too). Any thread.
    void news_now(bool from_start = false);
    // Ends the readings; what follows reads their results.
    void finish();
    int samples() const { return samples_; }
    const std::vector<Wrong>& wrong() const { return wrong_; }
    // The readings that did not show the border, in ms from the sampler's start.
    const std::vector<double>& unmarked() const { return unmarked_; }
    // No watched pixel differed but in readings that came with the news of a change (an owner change, a change of
    // redirection or the test's own) or at most `ms` after it. Beside busy programs (a whole test suite at once) the
    // client told may wait that long for a processor.
    bool wrong_only_within(double ms) const;
    // The border showed in every reading but those at most `ms` after a change of redirection or the test's own. An
    // owner's coming or going is no such news: whatever the owner does, the windows are composited or not, and the
    // border is to show either way.
    bool unmarked_only_within(double ms) const;
    // How often the redirection of the windows changed while the sampler ran.
    int redirection_changes() const { return int(redirection_changes_ms_.size()); }
    // The wrong and unmarked readings and the changes, told for a failure message.
    std::string told() const;

private:
    void run();
    // The last news of a change at or before `ms` (of the owner's too with `owners`); -1: none.
    double news_before(double ms, bool owners) const;

    Rect region_;
    uint32_t under_ = 0;
    std::function<bool(int, int)> watched_;
    uint32_t border_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> started_{false};
    std::chrono::steady_clock::time_point start_;  // set before `started_`
    std::thread thread_;
    int samples_ = 0;
    std::vector<Wrong> wrong_;
    std::vector<double> unmarked_;
    std::vector<double> owner_changes_ms_;
    std::vector<double> redirection_changes_ms_;
    std::mutex noted_lock_;
    std::vector<double> noted_ms_;  // under noted_lock_: the test's own changes
};

// The check after a change: nothing read wrong and the border in every reading, but within `ms` of the news (as
// wrong_only_within and unmarked_only_within). What was read wrong or unmarked at all is printed after `label` for the
// record, passed or not.
testing::AssertionResult read_right_but_within(const Region_Sampler& sampler, double ms, const std::string& label);
