// Scaled copies of colour bitmap fonts. A font such as Noto Color Emoji holds its glyphs as PNG images of one
// strike (109 pixels per em, 128 pixels high) and SDL_ttf draws a bitmap font at its strike's size whatever
// size it is opened at, so an emoji fallback would stand five lines tall in 20-point text. The copy made here
// holds the same tables with its one strike scaled: every PNG is decoded, reduced by area averaging and
// encoded again (with libpng), and the strike's metrics and each glyph's metrics are scaled alike, so SDL_ttf
// and HarfBuzz place and draw the glyphs at the scaled size (clusters and ZWJ sequences are the font's own GSUB
// at work and stay as they were).
//
// Only fonts with colour bitmap tables (CBLC/CBDT) of index format 1 and image format 17, the layout of Noto
// Color Emoji, are scaled; anything else gives no copy and the caller keeps the original. Copies live for the
// life of the process (fonts opened over them may outlive any owner), one per font and scale. Making one takes
// about a second of processor time, so each copy is also kept in the user's cache folder
// ($XDG_CACHE_HOME/quenlith/fonts, else ~/.cache/...), named after the font file's size and time, the scale
// and the version of the copy's bytes (raised whenever they change); a later start maps it back in. A copy
// that cannot be stored is simply made again next time.
#include "ui/toolkit/bitmap_font_scale.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <png.h>
#include <setjmp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

uint32_t read32(std::span<const unsigned char> b, size_t at) {
    if (at + 4 > b.size()) return 0;
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}
uint16_t read16(std::span<const unsigned char> b, size_t at) {
    if (at + 2 > b.size()) return 0;
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}
void put32(std::string* out, uint32_t v) {
    char bytes[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out->append(bytes, 4);
}
void put16(std::string* out, uint16_t v) {
    char bytes[2] = {char(v >> 8), char(v)};
    out->append(bytes, 2);
}
void set32(std::string* out, size_t at, uint32_t v) {
    (*out)[at] = char(v >> 24);
    (*out)[at + 1] = char(v >> 16);
    (*out)[at + 2] = char(v >> 8);
    (*out)[at + 3] = char(v);
}

// ---- PNG ---------------------------------------------------------------------------------------------

struct Image {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;  // straight alpha
};

// Decodes any PNG (libpng converts every colour type and depth, interlaced or not) to 8-bit RGBA.
std::optional<Image> decode_png(std::span<const unsigned char> png) {
    png_image source{};
    source.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&source, png.data(), png.size())) return std::nullopt;
    if (source.width == 0 || source.height == 0 || source.width > 4096 || source.height > 4096) {
        png_image_free(&source);
        return std::nullopt;
    }
    source.format = PNG_FORMAT_RGBA;
    Image image;
    image.width = static_cast<int32_t>(source.width);
    image.height = static_cast<int32_t>(source.height);
    image.rgba.resize(PNG_IMAGE_SIZE(source));
    // finish_read frees the reader's state whether it succeeds or not.
    if (!png_image_finish_read(&source, nullptr, image.rgba.data(), 0, nullptr)) return std::nullopt;
    return image;
}

// Weights of a one-dimensional area reduction from `from` to `to` samples: for each output sample, the input
// samples it covers and how much of each.
struct Tap {
    int32_t index = 0;
    float weight = 0;
};
std::vector<std::vector<Tap>> area_taps(int32_t from, int32_t to) {
    std::vector<std::vector<Tap>> taps(static_cast<size_t>(to));
    double step = static_cast<double>(from) / to;
    for (int32_t o = 0; o < to; o++) {
        double left = o * step, right = (o + 1) * step;
        for (auto i = static_cast<int32_t>(left); i < std::min<int32_t>(static_cast<int32_t>(std::ceil(right)), from); i++) {
            double w = std::min<double>(right, i + 1) - std::max<double>(left, i);
            if (w > 0) taps[static_cast<size_t>(o)].push_back(Tap{i, static_cast<float>(w / step)});
        }
    }
    return taps;
}

// Area-averaged reduction to width x height, colour weighted by alpha so that transparent edges stay clean:
// rows first, then columns, on premultiplied values.
Image reduce(const Image& source, int32_t width, int32_t height) {
    std::vector<std::vector<Tap>> across = area_taps(source.width, width), down = area_taps(source.height, height);
    thread_local std::vector<float> rows;
    rows.assign(static_cast<size_t>(source.height) * width * 4, 0.0f);
    for (int32_t y = 0; y < source.height; y++) {
        const uint8_t* in = source.rgba.data() + static_cast<size_t>(y) * source.width * 4;
        float* out = rows.data() + static_cast<size_t>(y) * width * 4;
        for (int32_t x = 0; x < width; x++) {
            float sum[4] = {0, 0, 0, 0};
            for (const Tap& tap : across[static_cast<size_t>(x)]) {
                const uint8_t* p = in + static_cast<size_t>(tap.index) * 4;
                float a = p[3] * tap.weight;
                sum[0] += p[0] * a;
                sum[1] += p[1] * a;
                sum[2] += p[2] * a;
                sum[3] += a;
            }
            std::copy(sum, sum + 4, out + static_cast<size_t>(x) * 4);
        }
    }
    Image image;
    image.width = width;
    image.height = height;
    image.rgba.assign(static_cast<size_t>(width) * height * 4, 0);
    for (int32_t y = 0; y < height; y++) {
        for (int32_t x = 0; x < width; x++) {
            float sum[4] = {0, 0, 0, 0};
            for (const Tap& tap : down[static_cast<size_t>(y)]) {
                const float* p = rows.data() + (static_cast<size_t>(tap.index) * width + x) * 4;
                for (int c = 0; c < 4; c++) sum[c] += p[c] * tap.weight;
            }
            uint8_t* o = image.rgba.data() + (static_cast<size_t>(y) * width + x) * 4;
            if (sum[3] > 0) {
                for (int c = 0; c < 3; c++) o[c] = static_cast<uint8_t>(std::clamp(sum[c] / sum[3], 0.0f, 255.0f) + 0.5f);
            }
            o[3] = static_cast<uint8_t>(std::clamp(sum[3], 0.0f, 255.0f) + 0.5f);
        }
    }
    return image;
}

void append_png_bytes(png_structp png, png_bytep data, size_t length) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}
// libpng's failures end in a long jump back to write_png; its messages are not wanted on standard error.
[[noreturn]] void png_failed(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_warned(png_structp, png_const_charp) {}

// Writes 8-bit RGBA, unfiltered, with a small deflate state (the glyphs are a few kilobytes and a copy holds
// thousands: the default state would cost more to set up than the image to pack). Nothing in this frame has
// a destructor, so libpng's long jump skips none.
bool write_png(const Image& image, std::string* out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_failed, png_warned);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, append_png_bytes, nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                 PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_level(png, 6);
    png_set_compression_mem_level(png, 2);
    png_set_compression_window_bits(png, 10);
    png_write_info(png, info);
    for (int32_t y = 0; y < image.height; y++) {
        png_write_row(png, image.rgba.data() + static_cast<size_t>(y) * image.width * 4);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

std::optional<std::string> encode_png(const Image& image) {
    std::string out;
    if (!write_png(image, &out)) return std::nullopt;
    return out;
}

// ---- The font ----------------------------------------------------------------------------------------

struct Table {
    uint32_t tag = 0;
    std::string data;
};

int8_t scaled_signed(int8_t value, double scale) {
    return static_cast<int8_t>(std::clamp<long>(std::lround(value * scale), -128, 127));
}
uint8_t scaled_unsigned(uint8_t value, double scale) {
    return static_cast<uint8_t>(std::clamp<long>(std::lround(value * scale), 0, 255));
}

// One glyph of the strike: where its image lies and what it becomes at each scale.
struct Glyph_Job {
    size_t at = 0;  // its data in the bitmap table (small metrics, length, PNG); 0 for an empty glyph
    std::vector<std::string> scaled;  // per scale: small metrics, length and PNG; empty when it failed
};

void scale_glyphs(std::span<const unsigned char> data, std::span<const double> scales, std::span<Glyph_Job> jobs,
                  bool* failed) {
    for (Glyph_Job& job : jobs) {
        if (!job.at) continue;
        uint32_t length = read32(data, job.at + 5);
        std::optional<Image> image = decode_png(data.subspan(job.at + 9, length));
        if (!image) {
            *failed = true;
            return;
        }
        for (double scale : scales) {
            int32_t w = std::max<int32_t>(static_cast<int32_t>(std::lround(image->width * scale)), 1);
            int32_t h = std::max<int32_t>(static_cast<int32_t>(std::lround(image->height * scale)), 1);
            std::optional<std::string> png = w <= 255 && h <= 255 ? encode_png(reduce(*image, w, h)) : std::nullopt;
            if (!png) {
                *failed = true;
                return;
            }
            // Small glyph metrics: height, width, bearing x, bearing y, advance.
            std::string out;
            out.push_back(static_cast<char>(h));
            out.push_back(static_cast<char>(w));
            out.push_back(static_cast<char>(scaled_signed(static_cast<int8_t>(data[job.at + 2]), scale)));
            out.push_back(static_cast<char>(scaled_signed(static_cast<int8_t>(data[job.at + 3]), scale)));
            out.push_back(static_cast<char>(scaled_unsigned(data[job.at + 4], scale)));
            put32(&out, static_cast<uint32_t>(png->size()));
            out += *png;
            job.scaled.push_back(std::move(out));
        }
    }
}

// The font with its strike scaled by each of `scales`; no result for a font that is not of the kind above.
std::vector<std::optional<std::string>> build_scaled_fonts(std::span<const unsigned char> font, std::span<const double> scales) {
    std::vector<std::optional<std::string>> results(scales.size());
    uint16_t count = read16(font, 4);
    std::vector<Table> tables;
    size_t cblc = 0, cblc_length = 0, cbdt = 0, cbdt_length = 0;
    for (uint16_t i = 0; i < count; i++) {
        size_t record = 12 + 16 * static_cast<size_t>(i);
        uint32_t tag = read32(font, record), offset = read32(font, record + 8), length = read32(font, record + 12);
        if (static_cast<size_t>(offset) + length > font.size()) return results;
        if (tag == 0x43424c43) { cblc = offset; cblc_length = length; }
        else if (tag == 0x43424454) { cbdt = offset; cbdt_length = length; }
        tables.push_back(Table{tag, std::string(reinterpret_cast<const char*>(font.data()) + offset, length)});
    }
    if (!cblc || !cbdt || read32(font, cblc + 4) != 1) return results;  // one strike
    std::span<const unsigned char> locator = font.subspan(cblc, cblc_length);
    std::span<const unsigned char> data = font.subspan(cbdt, cbdt_length);
    const size_t size_record = 8;
    uint32_t array_offset = read32(locator, size_record);
    uint32_t subtables = read32(locator, size_record + 8);
    if (subtables == 0 || subtables > 4096) return results;

    // The glyphs of every subtable, in order.
    struct Range { uint16_t first, last; size_t first_job; };
    std::vector<Range> ranges;
    std::vector<Glyph_Job> jobs;
    for (uint32_t k = 0; k < subtables; k++) {
        size_t entry = array_offset + 8 * static_cast<size_t>(k);
        uint16_t first = read16(locator, entry), last = read16(locator, entry + 2);
        size_t header = array_offset + read32(locator, entry + 4);
        if (last < first || read16(locator, header) != 1 || read16(locator, header + 2) != 17) return results;
        uint32_t image_offset = read32(locator, header + 4);
        ranges.push_back(Range{first, last, jobs.size()});
        for (uint32_t g = 0; g <= static_cast<uint32_t>(last - first); g++) {
            uint32_t from = read32(locator, header + 8 + 4 * g), to = read32(locator, header + 12 + 4 * g);
            Glyph_Job job;
            if (to > from) {
                job.at = static_cast<size_t>(image_offset) + from;
                if (job.at == 0 || job.at + 9 > data.size() || job.at + 9 + read32(data, job.at + 5) > data.size())
                    return results;
            }
            jobs.push_back(std::move(job));
        }
    }
    // Decoding and scaling is most of the work: spread over a few threads.
    size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
    size_t share = (jobs.size() + workers - 1) / workers;
    std::vector<std::thread> threads;
    std::vector<char> failed(workers, 0);
    for (size_t w = 0; w < workers && w * share < jobs.size(); w++) {
        std::span<Glyph_Job> part(jobs.data() + w * share, std::min(share, jobs.size() - w * share));
        threads.emplace_back([&, part, w] {
            bool bad = false;
            scale_glyphs(data, scales, part, &bad);
            failed[w] = bad;
        });
    }
    for (std::thread& thread : threads) thread.join();
    if (std::find(failed.begin(), failed.end(), 1) != failed.end()) return results;

    for (size_t index = 0; index < scales.size(); index++) {
        double scale = scales[index];
        std::string new_data;
        put32(&new_data, 0x00030000);
        std::string array, bodies;
        size_t array_size = 8 * ranges.size();
        for (const Range& range : ranges) {
            auto image_offset = static_cast<uint32_t>(new_data.size());
            put16(&array, range.first);
            put16(&array, range.last);
            put32(&array, static_cast<uint32_t>(array_size + bodies.size()));
            put16(&bodies, 1);
            put16(&bodies, 17);
            put32(&bodies, image_offset);
            for (size_t g = 0; g <= static_cast<size_t>(range.last - range.first); g++) {
                put32(&bodies, static_cast<uint32_t>(new_data.size()) - image_offset);
                const Glyph_Job& job = jobs[range.first_job + g];
                if (job.at) new_data += job.scaled[index];
            }
            put32(&bodies, static_cast<uint32_t>(new_data.size()) - image_offset);
        }
        // The locator: header, one size record with its line metrics and pixels per em scaled, the array, the
        // subtables.
        std::string new_locator;
        put32(&new_locator, read32(locator, 0));
        put32(&new_locator, 1);
        std::string record(reinterpret_cast<const char*>(locator.data()) + size_record, 48);
        for (size_t metrics : {16u, 28u}) {  // horizontal and vertical line metrics
            // ascender, descender, caret offset, min origin SB, min advance SB, max before BL, min after BL
            for (size_t field : {0u, 1u, 5u, 6u, 7u, 8u, 9u}) {
                record[metrics + field] = static_cast<char>(scaled_signed(static_cast<int8_t>(record[metrics + field]), scale));
            }
            record[metrics + 2] = static_cast<char>(scaled_unsigned(static_cast<uint8_t>(record[metrics + 2]), scale));
        }
        record[44] = static_cast<char>(scaled_unsigned(static_cast<uint8_t>(record[44]), scale));  // ppem x
        record[45] = static_cast<char>(scaled_unsigned(static_cast<uint8_t>(record[45]), scale));  // ppem y
        set32(&record, 0, static_cast<uint32_t>(new_locator.size() + 48));
        set32(&record, 4, static_cast<uint32_t>(array.size() + bodies.size()));
        new_locator += record + array + bodies;

        std::string out(reinterpret_cast<const char*>(font.data()), 12);
        size_t offset = 12 + 16 * tables.size();
        std::string bodies_out;
        for (const Table& table : tables) {
            const std::string& body = table.tag == 0x43424c43 ? new_locator : table.tag == 0x43424454 ? new_data : table.data;
            std::string padded = body;
            padded.resize((padded.size() + 3) & ~size_t(3), '\0');
            uint32_t sum = 0;
            for (size_t i = 0; i < padded.size(); i += 4) {
                sum += read32({reinterpret_cast<const unsigned char*>(padded.data()), padded.size()}, i);
            }
            put32(&out, table.tag);
            put32(&out, sum);
            put32(&out, static_cast<uint32_t>(offset + bodies_out.size()));
            put32(&out, static_cast<uint32_t>(body.size()));
            bodies_out += padded;
        }
        results[index] = out + bodies_out;
    }
    return results;
}

}  // namespace

namespace {

// ---- The cache folder --------------------------------------------------------------------------------

std::string cache_folder() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache && cache[0] == '/') return std::string(cache) + "/quenlith/fonts";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.cache/quenlith/fonts";
    return {};
}

// The cached copy's file: the source's name, size and modification time and the scale, so that a changed
// font or another scale never matches.
std::string cache_file(const std::string& path, double scale) {
    std::string folder = cache_folder();
    struct stat info {};
    if (folder.empty() || stat(path.c_str(), &info) != 0) return {};
    std::string name = std::filesystem::path(path).filename().string();
    char suffix[96];
    std::snprintf(suffix, sizeof suffix, "-%lld-%lld-%ld.v2.ttf", static_cast<long long>(info.st_size),
                  static_cast<long long>(info.st_mtime), std::lround(scale * 10000));
    return folder + "/" + name + suffix;
}

// The cached copy mapped into memory, never unmapped. Mapped, not read: the copies are megabytes and are
// opened before the first frame, and a glyph's page is read only when that glyph is drawn, so text without
// emoji reads almost none of them. A copy is replaced only by renaming another file over it, so the mapped
// file never changes.
std::optional<std::span<const unsigned char>> map_cached(const std::string& file) {
    if (file.empty()) return std::nullopt;
    int descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return std::nullopt;
    struct stat info {};
    void* address = MAP_FAILED;
    if (fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 12)
        address = mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, descriptor, 0);
    close(descriptor);
    if (address == MAP_FAILED) return std::nullopt;
    std::span<const unsigned char> bytes{static_cast<const unsigned char*>(address), static_cast<size_t>(info.st_size)};
    // A copy is at least its table directory; anything else is a broken file.
    if (std::memcmp(bytes.data(), "\0\1\0\0", 4) != 0) {
        munmap(address, bytes.size());
        return std::nullopt;
    }
    return bytes;
}

// Written to a file of its own and renamed into place, so no reader sees half a copy.
void store_cached(const std::string& file, const std::string& bytes) {
    if (file.empty()) return;
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), error);
    std::string staging = file + "." + std::to_string(getpid()) + ".tmp";
    {
        std::ofstream out(staging, std::ios::binary | std::ios::trunc);
        if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
            out.close();
            std::filesystem::remove(staging, error);
            return;
        }
    }
    std::filesystem::rename(staging, file, error);
    if (error) std::filesystem::remove(staging, error);
}

}  // namespace

std::vector<std::span<const unsigned char>> scaled_bitmap_fonts(const std::string& key,
                                                                std::span<const unsigned char> font,
                                                                std::span<const double> scales) {
    static std::mutex lock;
    // Each copy's bytes (empty: none could be made): a mapped cache file, or one of the copies made here.
    static std::map<std::pair<std::string, long>, std::span<const unsigned char>> copies;
    static std::deque<std::string> made;
    std::vector<std::span<const unsigned char>> out(scales.size());
    if (font.size() < 12) return out;
    auto slot = [&](double scale) { return std::make_pair(key, std::lround(scale * 10000)); };
    std::lock_guard<std::mutex> guard(lock);
    std::vector<double> missing;
    for (double scale : scales) {
        if (!(scale > 0 && scale < 1) || copies.count(slot(scale))) continue;
        if (std::optional<std::span<const unsigned char>> cached = map_cached(cache_file(key, scale))) {
            copies.emplace(slot(scale), *cached);
        } else if (std::find(missing.begin(), missing.end(), scale) == missing.end()) {
            missing.push_back(scale);
        }
    }
    if (!missing.empty()) {
        std::vector<std::optional<std::string>> built = build_scaled_fonts(font, missing);
        for (size_t i = 0; i < missing.size(); i++) {
            std::span<const unsigned char> bytes;
            if (built[i]) {
                store_cached(cache_file(key, missing[i]), *built[i]);
                const std::string& kept = made.emplace_back(std::move(*built[i]));
                bytes = {reinterpret_cast<const unsigned char*>(kept.data()), kept.size()};
            }
            copies.emplace(slot(missing[i]), bytes);
        }
    }
    for (size_t i = 0; i < scales.size(); i++) {
        auto found = copies.find(slot(scales[i]));
        if (found != copies.end()) out[i] = found->second;
    }
    return out;
}
