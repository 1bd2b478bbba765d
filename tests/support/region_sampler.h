// A part of the screen read every millisecond while a test changes what lies over it (a compositing manager that ends
// or starts under the capture region's border and overlay): each reading in which a watched pixel is not the colour
// that lies under the region is kept, with when it was read. Free of Xlib's headers.
//
// The sampler's connection hears, as the program's own watch does, when the compositing manager's selection
// (_NET_WM_CM_S0) changes owner. A manager killed, or one that exits at once (xcompmgr on SIGTERM, and picom releases
// the selection and unredirects in one go), has the server clear the root to its background and unredirect every window
// in the same step in which it tells of the selection's end: an ARGB window over the region shows black there until a
// client told in that step has it unmapped. A reading whose reply came with that news may have been served in between;
// beside idle processors a later one may not, and beside busy ones only while the client told waits for a processor.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "domain/base/types.h"

class Region_Sampler {
public:
    struct Wrong {
        double ms = 0;           // from the sampler's start
        int pixels = 0;          // how many watched pixels were not the colour under the region
        uint32_t first = 0;      // the first of them, 0xRRGGBB
        int x = 0, y = 0;        // where, in the region
        bool with_news = false;  // its reply came with the news of an owner change of the compositing manager
    };
    // Starts reading `region` ($DISPLAY) and returns once the first reading is on its way. `watched(x, y)` (region
    // pixels) says which pixels must show `under`; null: all of them.
    Region_Sampler(Rect region, uint32_t under, std::function<bool(int x, int y)> watched = nullptr);
    ~Region_Sampler();
    Region_Sampler(const Region_Sampler&) = delete;
    Region_Sampler& operator=(const Region_Sampler&) = delete;

    // Ends the readings; what follows reads their results.
    void finish();
    int samples() const { return samples_; }
    const std::vector<Wrong>& wrong() const { return wrong_; }
    // No watched pixel differed but in readings that came with the news of an owner change or at most `ms` after it.
    // Beside busy programs (a whole test suite at once) the client told may wait that long for a processor.
    bool wrong_only_within(double ms) const;
    // The wrong readings and the owner changes, told for a failure message.
    std::string told() const;

private:
    void run();

    Rect region_;
    uint32_t under_ = 0;
    std::function<bool(int, int)> watched_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> started_{false};
    std::thread thread_;
    int samples_ = 0;
    std::vector<Wrong> wrong_;
    std::vector<double> owner_changes_ms_;
};
