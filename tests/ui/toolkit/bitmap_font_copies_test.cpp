// Scaled colour emoji copies: the blank stand-in that holds a copy's place while it is made, the store that makes
// copies away from the caller and checks them when it reads them back from the cache folder, its bounds in
// memory and on disk, and the UI taking a finished copy in. Most cases use a small font cut from Noto Color
// Emoji (the smile and the thumbs-up only), so that a copy is made in milliseconds.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "../../support/own_threads.h"
#include "../../support/temp_dir.h"
#include "../../support/time_limit.h"
#include "../../support/wait_until.h"
#include "toolkit_fixture.h"
#include "ui/toolkit/bitmap_font_scale.h"

namespace {

const std::string noto_emoji = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";
const std::string smile = "\xf0\x9f\x98\x80";

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

uint32_t be32(const std::string& b, size_t at) {
    if (at + 4 > b.size()) return 0;
    return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) | (uint32_t(uint8_t(b[at + 2])) << 8) |
           uint8_t(b[at + 3]);
}
uint16_t be16(const std::string& b, size_t at) {
    if (at + 2 > b.size()) return 0;
    return static_cast<uint16_t>((uint8_t(b[at]) << 8) | uint8_t(b[at + 1]));
}
void add32(std::string* out, uint32_t v) {
    for (int shift : {24, 16, 8, 0}) out->push_back(static_cast<char>(v >> shift));
}
void add16(std::string* out, uint16_t v) {
    out->push_back(static_cast<char>(v >> 8));
    out->push_back(static_cast<char>(v));
}

// A colour bitmap font with the tables of `original` but a strike of only the glyphs of `characters` (their
// images as they are): one index subtable per glyph. Empty when the original is not of that kind.
std::string small_emoji_font(const std::string& original, std::initializer_list<char32_t> characters) {
    std::map<uint32_t, std::pair<size_t, size_t>> tables;  // tag -> offset, length
    for (uint16_t i = 0; i < be16(original, 4); i++) {
        size_t record = 12 + 16 * size_t(i);
        tables[be32(original, record)] = {be32(original, record + 8), be32(original, record + 12)};
    }
    const uint32_t cmap_tag = 0x636d6170, cblc_tag = 0x43424c43, cbdt_tag = 0x43424454;
    if (!tables.count(cmap_tag) || !tables.count(cblc_tag) || !tables.count(cbdt_tag)) return {};
    // Glyph ids from the cmap's format 12 subtable.
    size_t cmap = tables[cmap_tag].first, groups_at = 0;
    for (uint16_t i = 0; i < be16(original, cmap + 2); i++) {
        size_t sub = cmap + be32(original, cmap + 4 + 8 * size_t(i) + 4);
        if (be16(original, sub) == 12) groups_at = sub;
    }
    if (!groups_at) return {};
    std::vector<uint16_t> glyphs;
    for (char32_t c : characters) {
        for (uint32_t g = 0; g < be32(original, groups_at + 12); g++) {
            size_t group = groups_at + 16 + 12 * size_t(g);
            if (c >= be32(original, group) && c <= be32(original, group + 4))
                glyphs.push_back(static_cast<uint16_t>(be32(original, group + 8) + (c - be32(original, group))));
        }
    }
    std::sort(glyphs.begin(), glyphs.end());
    // Each glyph's data (small metrics, length, PNG) through the original locator's subtables.
    size_t cblc = tables[cblc_tag].first, cbdt = tables[cbdt_tag].first;
    size_t array = cblc + be32(original, cblc + 8);
    std::vector<std::string> data;
    for (uint16_t glyph : glyphs) {
        for (uint32_t k = 0; k < be32(original, cblc + 8 + 8); k++) {
            size_t entry = array + 8 * size_t(k);
            uint16_t first = be16(original, entry), last = be16(original, entry + 2);
            if (glyph < first || glyph > last) continue;
            size_t header = array + be32(original, entry + 4);
            size_t image = cbdt + be32(original, header + 4);
            uint32_t from = be32(original, header + 8 + 4 * size_t(glyph - first));
            uint32_t to = be32(original, header + 12 + 4 * size_t(glyph - first));
            data.push_back(original.substr(image + from, to - from));
        }
    }
    if (data.size() != glyphs.size() || glyphs.empty()) return {};
    std::string new_cbdt, new_array, bodies;
    add32(&new_cbdt, 0x00030000);
    for (size_t i = 0; i < glyphs.size(); i++) {
        add16(&new_array, glyphs[i]);
        add16(&new_array, glyphs[i]);
        add32(&new_array, static_cast<uint32_t>(8 * glyphs.size() + bodies.size()));
        add16(&bodies, 1);
        add16(&bodies, 17);
        add32(&bodies, static_cast<uint32_t>(new_cbdt.size()));
        add32(&bodies, 0);
        add32(&bodies, static_cast<uint32_t>(data[i].size()));
        new_cbdt += data[i];
    }
    std::string record = original.substr(cblc + 8, 48);
    std::string new_cblc;
    add32(&new_cblc, be32(original, cblc));
    add32(&new_cblc, 1);
    std::string fixed;
    add32(&fixed, 8 + 48);
    add32(&fixed, static_cast<uint32_t>(new_array.size() + bodies.size()));
    add32(&fixed, static_cast<uint32_t>(glyphs.size()));
    record.replace(0, 12, fixed);
    std::string range;
    add16(&range, glyphs.front());
    add16(&range, glyphs.back());
    record.replace(40, 4, range);
    new_cblc += record + new_array + bodies;
    // The font: the original's tables in their order, the strike's two replaced.
    std::string out = original.substr(0, 12);
    std::vector<std::string> bodies_out;
    size_t offset = 12 + 16 * size_t(be16(original, 4));
    for (uint16_t i = 0; i < be16(original, 4); i++) {
        uint32_t tag = be32(original, 12 + 16 * size_t(i));
        std::string body = tag == cblc_tag ? new_cblc : tag == cbdt_tag ? new_cbdt
                                                      : original.substr(tables[tag].first, tables[tag].second);
        add32(&out, tag);
        add32(&out, 0);
        add32(&out, static_cast<uint32_t>(offset));
        add32(&out, static_cast<uint32_t>(body.size()));
        body.resize((body.size() + 3) & ~size_t(3), '\0');
        offset += body.size();
        bodies_out.push_back(body);
    }
    for (const std::string& body : bodies_out) out += body;
    return out;
}

std::span<const unsigned char> span_of(const std::string& bytes) {
    return {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
}

// Points XDG_CACHE_HOME at a folder of its own for the life of the record (and back), and gives the store its
// default limits back at the end.
struct Private_Cache {
    Temp_Dir temp;
    std::string previous;
    bool had_previous = false;
    Private_Cache() {
        const char* value = std::getenv("XDG_CACHE_HOME");
        had_previous = value != nullptr;
        if (value) previous = value;
        setenv("XDG_CACHE_HOME", temp.path().c_str(), 1);
        forget_idle_bitmap_copies();
    }
    ~Private_Cache() {
        hold_bitmap_copy_builds(false);
        EXPECT_TRUE(wait_for_bitmap_copies(120000));
        set_bitmap_copy_limits({});
        forget_idle_bitmap_copies();
        if (had_previous) setenv("XDG_CACHE_HOME", previous.c_str(), 1);
        else unsetenv("XDG_CACHE_HOME");
    }
    std::string folder() const { return temp.file("quenlith/fonts"); }
    // The copies in the folder, by name, with their bytes.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> out;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder(), error))
            out[entry.path().filename().string()] = read_bytes(entry.path().string());
        return out;
    }
};

// The small font written to a file of its own (the key the store names its copies after).
struct Small_Font {
    std::string bytes;
    std::string path;
    explicit Small_Font(const Temp_Dir& temp, const std::string& name = "SmallEmoji.ttf") {
        bytes = small_emoji_font(read_bytes(noto_emoji), {U'\U0001F600', U'\U0001F44D'});
        path = temp.file(name);
        write_bytes(path, bytes);
    }
};

// The copy of `font` at `scale`, made if need be and waited for; its bytes.
std::string copy_of(const Small_Font& font, double scale, bool* was_made = nullptr) {
    const double scales[] = {scale};
    std::vector<Bitmap_Copy> got = scaled_bitmap_fonts(font.path, span_of(font.bytes), scales);
    if (got.size() != 1 || !got[0].font) return {};
    if (was_made) *was_made = got[0].wait != nullptr;
    std::shared_ptr<const Font_Bytes> bytes = got[0].font;
    if (got[0].wait) {
        EXPECT_TRUE(wait_for_bitmap_copies(60000));
        bytes = bitmap_copy_made(*got[0].wait);
        if (!bytes) return {};
    }
    return std::string(reinterpret_cast<const char*>(bytes->bytes.data()), bytes->bytes.size());
}

// What a font over `bytes` draws for "a😀b" at `points`: its size, and how many opaque yellow pixels (the
// smile's face) and pixels of any ink lie between the two letters.
struct Drawn {
    int width = 0, height = 0, yellow = 0, ink = 0;
};
Drawn draw_smile_line(std::span<const unsigned char> bytes, float points) {
    Drawn drawn;
    TTF_Font* font = TTF_OpenFontIO(SDL_IOFromConstMem(bytes.data(), bytes.size()), true, points);
    if (!font) return drawn;
    TTF_TextEngine* engine = TTF_CreateSurfaceTextEngine();
    std::string text = smile;
    TTF_Text* object = TTF_CreateText(engine, font, text.data(), text.size());
    TTF_GetTextSize(object, &drawn.width, &drawn.height);
    SDL_Surface* surface = SDL_CreateSurface(std::max(drawn.width, 1), std::max(drawn.height, 1), SDL_PIXELFORMAT_ARGB8888);
    SDL_FillSurfaceRect(surface, nullptr, 0);
    TTF_DrawSurfaceText(object, 0, 0, surface);
    for (int y = 0; y < surface->h; y++)
        for (int x = 0; x < surface->w; x++) {
            uint32_t p = static_cast<const uint32_t*>(surface->pixels)[size_t(y) * (surface->pitch / 4) + x];
            if (p >> 24) drawn.ink++;
            if ((p >> 24) == 0xff && ((p >> 16) & 0xff) > 180 && ((p >> 8) & 0xff) > 120 && (p & 0xff) < 100) drawn.yellow++;
        }
    SDL_DestroySurface(surface);
    TTF_DestroyText(object);
    TTF_DestroySurfaceTextEngine(engine);
    TTF_CloseFont(font);
    return drawn;
}

void set_file_age(const std::string& path, int seconds) {
    struct utimbuf times {};
    times.actime = times.modtime = time(nullptr) - seconds;
    utime(path.c_str(), &times);
}

}  // namespace

// The stand-in is the copy in all but its images: a line with the smile is as wide and as high in both, the
// copy draws the yellow face at the scaled size and the stand-in draws nothing at all.
TEST(Emoji_Copies, TheStandInIsMeasuredAsTheCopyAndDrawsNothing) {
    if (!std::ifstream(noto_emoji)) GTEST_SKIP() << "no colour emoji font";
    Headless_UI started(1, 1, false);  // SDL_ttf started, as when this test runs on its own
    std::string small = small_emoji_font(read_bytes(noto_emoji), {U'\U0001F600'});
    ASSERT_FALSE(small.empty());
    const double scales[] = {0.2, 0.35};
    std::vector<std::optional<std::string>> copies = build_scaled_bitmap_fonts(span_of(small), scales, nullptr);
    std::vector<std::optional<std::string>> blanks = build_blank_bitmap_fonts(span_of(small), scales);
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(testing::Message() << "scale " << scales[i]);
        ASSERT_TRUE(copies[i] && blanks[i]);
        EXPECT_EQ(copies[i]->size() > blanks[i]->size(), true) << "the stand-in holds no image worth its bytes";
        Drawn copy = draw_smile_line(span_of(*copies[i]), 20), blank = draw_smile_line(span_of(*blanks[i]), 20);
        EXPECT_EQ(blank.width, copy.width);
        EXPECT_EQ(blank.height, copy.height);
        EXPECT_NEAR(copy.height, 128 * scales[i], 3) << "drawn at the scaled size";
        EXPECT_GT(copy.yellow, copy.width * copy.height / 4);
        EXPECT_EQ(blank.ink, 0);
    }
    // A font of another kind has neither.
    std::string plain = read_bytes(find_font());
    EXPECT_FALSE(build_blank_bitmap_fonts(span_of(plain), scales)[0]);
    EXPECT_FALSE(build_scaled_bitmap_fonts(span_of(plain), scales, nullptr)[0]);
}

// A copy not at hand is not waited for: the request returns the stand-in at once, even while builds are held
// back; the copy is made afterwards, stored, and read back from the folder by a later request (a new run) with
// no build, byte for byte what was made.
TEST(Emoji_Copies, ACopyIsMadeAwayFromTheCallerAndReadBackFromTheFolder) {
    if (!std::ifstream(noto_emoji)) GTEST_SKIP() << "no colour emoji font";
    Headless_UI started(1, 1, false);  // SDL_ttf started, as when this test runs on its own
    Private_Cache cache;
    Small_Font font(cache.temp);
    ASSERT_FALSE(font.bytes.empty());
    hold_bitmap_copy_builds(true);
    const double scales[] = {0.25, 0.3};
    std::vector<Bitmap_Copy> got = scaled_bitmap_fonts(font.path, span_of(font.bytes), scales);
    ASSERT_EQ(got.size(), 2u);
    uint64_t builds = bitmap_copy_counts().builds;
    for (const Bitmap_Copy& copy : got) {
        ASSERT_TRUE(copy.font && copy.wait) << "a stand-in, waiting for its copy";
        EXPECT_EQ(bitmap_copy_made(*copy.wait), nullptr);
        EXPECT_EQ(draw_smile_line(copy.font->bytes, 20).ink, 0);
    }
    EXPECT_FALSE(wait_for_bitmap_copies(50)) << "held: nothing is made";
    uint64_t finished = bitmap_copies_finished();
    hold_bitmap_copy_builds(false);
    ASSERT_TRUE(wait_for_bitmap_copies(60000));
    EXPECT_EQ(bitmap_copies_finished(), finished + 1);
    EXPECT_EQ(bitmap_copy_counts().builds, builds + 1) << "both scales in one pass";
    std::vector<std::string> made;
    for (const Bitmap_Copy& copy : got) {
        std::shared_ptr<const Font_Bytes> bytes = bitmap_copy_made(*copy.wait);
        ASSERT_NE(bytes, nullptr);
        EXPECT_GT(draw_smile_line(bytes->bytes, 20).yellow, 0);
        made.emplace_back(reinterpret_cast<const char*>(bytes->bytes.data()), bytes->bytes.size());
    }
    EXPECT_EQ(cache.files().size(), 2u);
    got.clear();
    forget_idle_bitmap_copies();
    bool was_made = true;
    EXPECT_EQ(copy_of(font, 0.25, &was_made), made[0]);
    EXPECT_FALSE(was_made) << "read back from the folder";
    EXPECT_EQ(bitmap_copy_counts().builds, builds + 1);
}

// A damaged copy in the folder is found when it is read back: the request gets the stand-in, and the copy is
// made again and replaces the file (never used as it was: cut short, its fonts lose glyphs; overwritten, they
// draw garbage).
TEST(Emoji_Copies, ADamagedCopyIsFoundWhenReadBackAndMadeAgain) {
    if (!std::ifstream(noto_emoji)) GTEST_SKIP() << "no colour emoji font";
    struct Case {
        const char* name;
        void (*damage)(std::string* file);
    };
    const Case cases[] = {
        {"cut short", [](std::string* file) { file->resize(file->size() * 2 / 3); }},
        {"its last byte lost", [](std::string* file) { file->pop_back(); }},
        {"overwritten in the middle", [](std::string* file) { file->replace(file->size() / 2, 64, 64, '\x55'); }},
        {"one bit flipped", [](std::string* file) { (*file)[file->size() / 3] ^= 0x10; }},
        {"a copy of the old layout", [](std::string* file) { file->resize(file->size() - 24); }},
        {"empty", [](std::string* file) { file->clear(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Private_Cache cache;
        Small_Font font(cache.temp);
        std::string made = copy_of(font, 0.25);
        ASSERT_FALSE(made.empty());
        std::map<std::string, std::string> files = cache.files();
        ASSERT_EQ(files.size(), 1u);
        const std::string file = cache.folder() + "/" + files.begin()->first, sound = files.begin()->second;
        forget_idle_bitmap_copies();
        std::string damaged = sound;
        c.damage(&damaged);
        write_bytes(file, damaged);
        bool was_made = false;
        EXPECT_EQ(copy_of(font, 0.25, &was_made), made) << "the copy made again";
        EXPECT_TRUE(was_made) << "the damaged file was not used";
        EXPECT_EQ(read_bytes(file), sound) << "and the file holds it again";
    }
}

// In memory the store keeps the copies fonts use, whatever their number, and at most its limit of others,
// those asked for last.
TEST(Emoji_Copies, MemoryHoldsTheCopiesInUseAndALimitedFewOthers) {
    if (!std::ifstream(noto_emoji)) GTEST_SKIP() << "no colour emoji font";
    Private_Cache cache;
    Small_Font font(cache.temp);
    set_bitmap_copy_limits(Bitmap_Copy_Limits{.idle_copies = 2});
    const double scales[] = {0.11, 0.12, 0.13, 0.14, 0.15, 0.16};
    std::vector<Bitmap_Copy> got = scaled_bitmap_fonts(font.path, span_of(font.bytes), scales);
    ASSERT_TRUE(wait_for_bitmap_copies(60000));
    std::vector<std::shared_ptr<const Font_Bytes>> in_use;
    for (const Bitmap_Copy& copy : got) in_use.push_back(bitmap_copy_made(*copy.wait));
    got.clear();
    EXPECT_EQ(bitmap_copy_counts().copies, 6u) << "all six in use";
    EXPECT_EQ(bitmap_copy_counts().idle_copies, 0u);
    // Fonts close over four of them: at the next request the store keeps two (the last asked for), and the
    // two still used.
    in_use.erase(in_use.begin() + 1, in_use.begin() + 5);
    EXPECT_EQ(copy_of(font, 0.16).size(), in_use[1]->bytes.size());
    Bitmap_Copy_Counts counts = bitmap_copy_counts();
    EXPECT_EQ(counts.idle_copies, 2u);
    EXPECT_EQ(counts.copies, 4u);
    EXPECT_LE(counts.idle_bytes, 2 * in_use[0]->bytes.size() * 2);
    // The idle limit in bytes holds too: none fits in one byte.
    set_bitmap_copy_limits(Bitmap_Copy_Limits{.idle_bytes = 1});
    EXPECT_EQ(bitmap_copy_counts().idle_copies, 0u);
    EXPECT_EQ(bitmap_copy_counts().copies, 2u);
    in_use.clear();
    forget_idle_bitmap_copies();
    EXPECT_EQ(bitmap_copy_counts().copies, 0u) << "nothing is kept for the life of the process";
}

// On disk the folder stays within its limit after every copy stored: the copies used last stay (reading one
// back counts as a use), files of older layouts and staging files of ended runs go, a staging file being
// written now stays.
TEST(Emoji_Copies, TheCacheFolderStaysWithinItsLimit) {
    if (!std::ifstream(noto_emoji)) GTEST_SKIP() << "no colour emoji font";
    Private_Cache cache;
    Small_Font font(cache.temp);
    std::string first = copy_of(font, 0.2);
    ASSERT_FALSE(first.empty());
    const std::string first_file = cache.folder() + "/" + cache.files().begin()->first;
    uint64_t size = cache.files().begin()->second.size();
    // Room for two copies of about this size (the scaled ones are a little larger than the first).
    set_bitmap_copy_limits(Bitmap_Copy_Limits{.disk_bytes = size * 5 / 2});
    std::string old_layout = cache.folder() + "/SmallEmoji.ttf-1-2-2000.v2.ttf";
    std::string stale_staging = cache.folder() + "/SmallEmoji.ttf-1-2-2000.v3.ttf.99999.tmp";
    std::string live_staging = cache.folder() + "/SmallEmoji.ttf-1-2-2100.v3.ttf.99998.tmp";
    for (const std::string& path : {old_layout, stale_staging, live_staging}) write_bytes(path, "x");
    set_file_age(stale_staging, 3600);
    set_file_age(first_file, 60);
    std::string second = copy_of(font, 0.21);
    EXPECT_FALSE(std::filesystem::exists(old_layout));
    EXPECT_FALSE(std::filesystem::exists(stale_staging));
    EXPECT_TRUE(std::filesystem::exists(live_staging));
    std::filesystem::remove(live_staging);
    EXPECT_EQ(cache.files().size(), 2u);
    // The first is read back (used), then a third is made: the second, used least recently, goes.
    for (const auto& [name, bytes] : cache.files()) set_file_age(cache.folder() + "/" + name, 60);
    forget_idle_bitmap_copies();
    EXPECT_EQ(copy_of(font, 0.2), first);
    copy_of(font, 0.22);
    std::map<std::string, std::string> files = cache.files();
    uint64_t total = 0;
    for (const auto& [name, bytes] : files) total += bytes.size();
    EXPECT_LE(total, size * 5 / 2);
    ASSERT_EQ(files.size(), 2u);
    bool first_kept = false, third_kept = false;
    for (const auto& [name, bytes] : files) {
        first_kept = first_kept || name.find("-2000.v3.ttf") != std::string::npos;
        third_kept = third_kept || name.find("-2200.v3.ttf") != std::string::npos;
    }
    EXPECT_TRUE(first_kept) << "read back last run: kept";
    EXPECT_TRUE(third_kept) << "just made: kept";
}

// With Noto Color Emoji in the fallback chain and no copy at hand, the fonts open at once with stand-ins: a
// line with a smile has its width and height but no ink. When the copy is made, taking it in swaps it into the
// chain where the stand-in was: the base font's generation changes (so layouts and renderings are made again),
// the line keeps its size, and the smile is drawn in colour.
TEST(Emoji_Copies, TheUITakesAFinishedCopyInWhereItsStandInStood) {
    if (!std::ifstream(noto_emoji)) GTEST_SKIP() << "no colour emoji font";
    Private_Cache cache;
    hold_bitmap_copy_builds(true);
    Headless_UI h(400, 60);
    TTF_Font* base = h.ui.fonts.normal;
    ASSERT_NE(base, nullptr);
    size_t chain = h.ui.font_fallbacks.size();
    const std::string line = "Say " + smile + " now";
    auto yellow_pixels = [&] {
        h.clear(0xff000000u);
        draw_text(&h.ui, h.ui.renderer, line, 0, 0, 0xffffffffu, Font_Size::Normal, 0);
        int count = 0;
        for (int y = 0; y < 60; y++)
            for (int x = 0; x < 400; x++) {
                uint32_t p = h.pixel(x, y);
                if ((p & 0xff) > 180 && ((p >> 8) & 0xff) > 120 && ((p >> 16) & 0xff) < 100) count++;
            }
        return count;
    };
    Text_Size waiting = measure_font_text(&h.ui, base, line, 0);
    EXPECT_EQ(yellow_pixels(), 0) << "the stand-in draws nothing";
    EXPECT_FALSE(take_ready_bitmap_fonts(&h.ui)) << "nothing made yet";
    uint32_t generation = TTF_GetFontGeneration(base);
    hold_bitmap_copy_builds(false);
    ASSERT_TRUE(h.take_emoji_copies());
    EXPECT_NE(TTF_GetFontGeneration(base), generation);
    EXPECT_EQ(h.ui.fonts.normal, base);
    EXPECT_EQ(h.ui.font_fallbacks.size(), chain);
    Text_Size made = measure_font_text(&h.ui, base, line, 0);
    EXPECT_EQ(made.width, waiting.width);
    EXPECT_EQ(made.height, waiting.height);
    EXPECT_GT(yellow_pixels(), 40) << "the smile in colour";
    EXPECT_FALSE(take_ready_bitmap_fonts(&h.ui)) << "taken once";
}

// The store's thread ends when asked, whatever it is doing, and none of its threads stays: idle, its copy kept;
// holding queued work back, which is dropped; or making a copy, which is cancelled, so that nothing is made or stored.
// A later request for a copy that was not made gets its stand-in again and makes the copy (the thread started again).
TEST(Emoji_Copies, TheStoresThreadEndsWhenAskedAndALaterRequestMakesWhatItDidNotMake) {
    if (!std::ifstream(noto_emoji)) GTEST_SKIP() << "no colour emoji font";
    // The whole font, a second or more of processor time to copy: long enough for the end to find its build under
    // way.
    const std::string noto = read_bytes(noto_emoji);
    enum class Doing { Idle, Holding_Queued_Work, Building };
    struct Case {
        const char* name;
        Doing doing;
    };
    const Case cases[] = {
        {"idle after a copy", Doing::Idle},
        {"holding queued work back", Doing::Holding_Queued_Work},
        {"making a copy", Doing::Building},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Private_Cache cache;
        Small_Font small(cache.temp);
        ASSERT_FALSE(small.bytes.empty());
        const bool building = c.doing == Doing::Building;
        const std::string key = building ? noto_emoji : small.path;
        const std::span<const unsigned char> font = span_of(building ? noto : small.bytes);
        // A build may end before the end is asked for on a starved machine: another scale is tried then.
        double scale = 0.25;
        bool made_before_end = false;
        for (int attempt = 0; attempt < 5; attempt++, scale += 0.01) {
            const double scales[] = {scale};
            uint64_t builds = bitmap_copy_counts().builds;
            if (c.doing == Doing::Idle) {
                ASSERT_FALSE(copy_of(small, scale).empty());
            }
            if (c.doing == Doing::Holding_Queued_Work) hold_bitmap_copy_builds(true);
            std::vector<Bitmap_Copy> got = scaled_bitmap_fonts(key, font, scales);
            ASSERT_EQ(got.size(), 1u);
            ASSERT_TRUE(got[0].font);
            if (building) {
                ASSERT_TRUE(wait_until([&] { return bitmap_copy_counts().builds > builds; }, 60000, 1))
                    << "no build started";
            }
            {
                Time_Limit limit(60000, "the end of the store's thread");
                end_bitmap_copy_builds();
            }
            EXPECT_TRUE(wait_until([] { return threads_named("Quenlith emoji") == 0; }, 5000))
                << "threads: " << thread_names_line();
            made_before_end = got[0].wait == nullptr || bitmap_copy_made(*got[0].wait) != nullptr;
            if (!building || !made_before_end) break;
        }
        EXPECT_EQ(made_before_end, c.doing == Doing::Idle) << "an end with a build under way made its copy";
        hold_bitmap_copy_builds(false);
        EXPECT_TRUE(wait_for_bitmap_copies(0)) << "work is left queued or under way";
        EXPECT_EQ(cache.files().size(), made_before_end ? 1u : 0u);

        // Asked again: a copy made before the end is returned at once; any other is made now.
        const double scales[] = {scale};
        uint64_t builds = bitmap_copy_counts().builds;
        std::vector<Bitmap_Copy> again = scaled_bitmap_fonts(key, font, scales);
        ASSERT_EQ(again.size(), 1u);
        ASSERT_TRUE(again[0].font);
        EXPECT_EQ(again[0].wait == nullptr, made_before_end) << "a stand-in, or the copy at once";
        ASSERT_TRUE(wait_for_bitmap_copies(120000));
        if (again[0].wait) {
            EXPECT_NE(bitmap_copy_made(*again[0].wait), nullptr) << "the copy was not made again";
        }
        EXPECT_EQ(bitmap_copy_counts().builds, builds + (made_before_end ? 0 : 1));
        EXPECT_EQ(cache.files().size(), 1u);
        end_bitmap_copy_builds();
    }
}
