// Scaled copies of colour bitmap fonts, for the fallback set-up in fonts.cpp: the copies themselves
// (bitmap_font_scale.cpp) and the store that makes them away from the caller, keeps them in memory and in the
// user's cache folder, and checks them when it reads them back (bitmap_font_copies.cpp).
//
// Threads: every procedure here may be called from any thread, `end_bitmap_copy_builds` from any but the store's
// own. The store makes copies on a thread of its own ("Quenlith emoji", at a lower priority than the UI, with up to
// four helpers of that name during a build), which it starts on the first copy it lacks and ends and joins when
// asked (`end_bitmap_copy_builds`, the UI's teardown) or when the process ends; a copy it lacks after that starts
// it again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// ---- The copies (bitmap_font_scale.cpp) ------------------------------------------------------------

// Copies of a colour bitmap font (one CBLC/CBDT strike of PNG glyphs) with the strike and every glyph scaled
// by each of `scales` (each below 1), made in one pass over the images. No result for a scale when the font is
// not of the kind handled, an image cannot be read, or `cancel` (may be null) was raised meanwhile.
std::vector<std::optional<std::string>> build_scaled_bitmap_fonts(std::span<const unsigned char> font,
                                                                  std::span<const double> scales,
                                                                  const std::atomic<bool>* cancel);
// The same copies with every glyph fully transparent: text is shaped, measured and placed with them exactly as
// with the copies, and its emoji are drawn as nothing. Made without decoding any image, in milliseconds.
std::vector<std::optional<std::string>> build_blank_bitmap_fonts(std::span<const unsigned char> font,
                                                                 std::span<const double> scales);

// ---- The store (bitmap_font_copies.cpp) -----------------------------------------------------------

// Bytes a font is opened over: a copy mapped from its cache file, or one held in memory. Shared by every font
// opened over them (fonts.cpp keeps a reference with each font's stream); freed with the last holder.
struct Font_Bytes {
    std::span<const unsigned char> bytes;
    std::string owned;          // the bytes, when they are held in memory
    void* mapping = nullptr;    // the mapped cache file, when they are mapped; unmapped with the record
    size_t mapping_size = 0;

    Font_Bytes() = default;
    Font_Bytes(const Font_Bytes&) = delete;
    Font_Bytes& operator=(const Font_Bytes&) = delete;
    ~Font_Bytes();
};

// A copy not made yet, as its blank stand-in waits for it (opaque; the store's own record).
struct Bitmap_Copy_Wait;

// One scale as the fallback set-up gets it.
struct Bitmap_Copy {
    std::shared_ptr<const Font_Bytes> font;  // the copy, or its blank stand-in; null: none can be made (keep the original)
    std::shared_ptr<Bitmap_Copy_Wait> wait;  // set with a stand-in: where the copy appears once it is made
};

// The copies of `font` (whose file is `key`) at each of `scales`, without waiting for any: a copy held in memory
// or read back sound from the cache folder is returned at once; for the others the blank stand-in is returned
// and the copy is made on the store's thread (all scales asked for together in one pass over the images),
// stored in the cache folder, and handed over (`bitmap_copies_finished` moves and the frame loop is told).
// A cache file that is cut short, overwritten or of another version is found so when it is read, and the copy
// is made again. `font` must stay valid until the copies are made (fonts.cpp passes mappings it never undoes).
std::vector<Bitmap_Copy> scaled_bitmap_fonts(const std::string& key, std::span<const unsigned char> font,
                                             std::span<const double> scales);
// The copy a stand-in waits for, once made; null before, and for good when it could not be made (the stand-in
// then stays: its emoji are drawn as nothing rather than at the strike's size).
std::shared_ptr<const Font_Bytes> bitmap_copy_made(const Bitmap_Copy_Wait& wait);
// How many builds have ended (made or failed). A UI compares it with the count it last took copies in at.
uint64_t bitmap_copies_finished();

// Ends the store's thread and waits until it and the threads of its build have gone: a build under way is
// cancelled, queued builds are dropped, and the entries whose copy was not made are forgotten with their stand-ins,
// so that a later request returns a stand-in again and makes the copy (starting the thread again). Copies made stay.
// A stand-in that a font still holds waits for good: the UI calls this once its fonts are closed. A request made
// while this runs gets a stand-in whose copy is not made.
void end_bitmap_copy_builds();

// What the store keeps. Zero means the default (given beside each field).
struct Bitmap_Copy_Limits {
    size_t idle_copies = 0;      // copies no font uses kept in memory for a quick return: 4
    uint64_t idle_bytes = 0;     // and at most this many bytes of them: 16 MiB
    uint64_t disk_bytes = 0;     // the cache folder, most recently used copies first: 64 MiB
};
// Sets the limits (zero fields: the defaults) and returns those in force before. For tests.
Bitmap_Copy_Limits set_bitmap_copy_limits(const Bitmap_Copy_Limits& limits);

// What the store holds in memory now.
struct Bitmap_Copy_Counts {
    size_t copies = 0;           // copies held (mapped or in memory), in use or idle
    size_t idle_copies = 0;      // of them, copies no font uses
    uint64_t idle_bytes = 0;
    uint64_t builds = 0;         // passes over a font's images so far
};
Bitmap_Copy_Counts bitmap_copy_counts();

// Test and probe hooks: holding keeps the store's thread from starting builds (requests still get their
// stand-ins at once); waiting returns true once nothing is queued or being made, false when `timeout_ms` ran
// out first or builds are held with some queued (it then waits only for a build under way); forgetting drops every copy and stand-in no font uses, so that the next request reads the cache
// folder again.
void hold_bitmap_copy_builds(bool held);
bool wait_for_bitmap_copies(int timeout_ms);
void forget_idle_bitmap_copies();
