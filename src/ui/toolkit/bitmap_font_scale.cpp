// Scaled copies of colour bitmap fonts. A font such as Noto Color Emoji holds its glyphs as PNG images of one
// strike (109 pixels per em, 128 pixels high) and SDL_ttf draws a bitmap font at its strike's size whatever
// size it is opened at, so an emoji fallback would stand five lines tall in 20-point text. The copy made here
// holds the same tables with its one strike scaled: every PNG is decoded, reduced by area averaging and
// encoded again (with libpng), and the strike's metrics and each glyph's metrics are scaled alike, so SDL_ttf
// and HarfBuzz place and draw the glyphs at the scaled size (clusters and ZWJ sequences are the font's own GSUB
// at work and stay as they were).
//
// The blank copy has the same bytes but for its images, which are fully transparent images of the same scaled
// sizes: text is shaped, measured and placed with it exactly as with the copy, and its emoji are drawn as
// nothing. It needs no image decoded, so it is made in milliseconds where the copy takes a second of processor
// time; it stands in for the copy while the copy is made (bitmap_font_copies.cpp).
//
// Only fonts with colour bitmap tables (CBLC/CBDT) of index format 1 and image format 17, the layout of Noto
// Color Emoji, are scaled; anything else gives no copy and the caller keeps the original.
#include "ui/toolkit/bitmap_font_scale.h"

#include <png.h>
#include <sched.h>
#include <setjmp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "domain/base/thread.h"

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

int8_t scaled_signed(int8_t value, double scale) {
    return static_cast<int8_t>(std::clamp<long>(std::lround(value * scale), -128, 127));
}
uint8_t scaled_unsigned(uint8_t value, double scale) {
    return static_cast<uint8_t>(std::clamp<long>(std::lround(value * scale), 0, 255));
}

constexpr uint32_t tag_cblc = 0x43424c43, tag_cbdt = 0x43424454;
constexpr size_t size_record = 8;  // the locator's one size record

// A font of the kind handled, read: its tables, its one strike's locator and data, and its glyphs in the order
// of the locator's subtables.
struct Bitmap_Font {
    struct Table {
        uint32_t tag = 0;
        std::span<const unsigned char> data;
    };
    struct Range {
        uint16_t first = 0, last = 0;
        size_t first_glyph = 0;
    };
    std::span<const unsigned char> font, locator, data;
    std::vector<Table> tables;
    std::vector<Range> ranges;
    std::vector<size_t> glyph_at;  // per glyph: its data in the bitmap table (small metrics, length, PNG); 0 when empty
};

std::optional<Bitmap_Font> read_bitmap_font(std::span<const unsigned char> font) {
    if (font.size() < 12) return std::nullopt;
    Bitmap_Font out;
    out.font = font;
    uint16_t count = read16(font, 4);
    size_t cblc = 0, cblc_length = 0, cbdt = 0, cbdt_length = 0;
    for (uint16_t i = 0; i < count; i++) {
        size_t record = 12 + 16 * static_cast<size_t>(i);
        uint32_t tag = read32(font, record), offset = read32(font, record + 8), length = read32(font, record + 12);
        if (record + 16 > font.size() || static_cast<size_t>(offset) + length > font.size()) return std::nullopt;
        if (tag == tag_cblc) { cblc = offset; cblc_length = length; }
        else if (tag == tag_cbdt) { cbdt = offset; cbdt_length = length; }
        out.tables.push_back(Bitmap_Font::Table{tag, font.subspan(offset, length)});
    }
    if (!cblc || !cbdt || read32(font, cblc + 4) != 1) return std::nullopt;  // one strike
    out.locator = font.subspan(cblc, cblc_length);
    out.data = font.subspan(cbdt, cbdt_length);
    if (out.locator.size() < size_record + 48) return std::nullopt;
    uint32_t array_offset = read32(out.locator, size_record);
    uint32_t subtables = read32(out.locator, size_record + 8);
    if (subtables == 0 || subtables > 4096) return std::nullopt;
    for (uint32_t k = 0; k < subtables; k++) {
        size_t entry = array_offset + 8 * static_cast<size_t>(k);
        uint16_t first = read16(out.locator, entry), last = read16(out.locator, entry + 2);
        size_t header = array_offset + read32(out.locator, entry + 4);
        if (last < first || read16(out.locator, header) != 1 || read16(out.locator, header + 2) != 17) return std::nullopt;
        uint32_t image_offset = read32(out.locator, header + 4);
        out.ranges.push_back(Bitmap_Font::Range{first, last, out.glyph_at.size()});
        for (uint32_t g = 0; g <= static_cast<uint32_t>(last - first); g++) {
            uint32_t from = read32(out.locator, header + 8 + 4 * g), to = read32(out.locator, header + 12 + 4 * g);
            size_t at = 0;
            if (to > from) {
                at = static_cast<size_t>(image_offset) + from;
                if (at == 0 || at + 9 > out.data.size() || at + 9 + read32(out.data, at + 5) > out.data.size())
                    return std::nullopt;
            }
            out.glyph_at.push_back(at);
        }
    }
    return out;
}

// A glyph's data at `scale`: small glyph metrics (height, width, bearing x, bearing y, advance) for an image of
// width x height, the PNG's length, the PNG.
std::string scaled_glyph(std::span<const unsigned char> data, size_t at, double scale, int32_t width, int32_t height,
                         const std::string& png) {
    std::string out;
    out.push_back(static_cast<char>(height));
    out.push_back(static_cast<char>(width));
    out.push_back(static_cast<char>(scaled_signed(static_cast<int8_t>(data[at + 2]), scale)));
    out.push_back(static_cast<char>(scaled_signed(static_cast<int8_t>(data[at + 3]), scale)));
    out.push_back(static_cast<char>(scaled_unsigned(data[at + 4], scale)));
    put32(&out, static_cast<uint32_t>(png.size()));
    out += png;
    return out;
}

// The size of a glyph's image scaled, as both kinds of copy give it: at least one pixel each way.
std::pair<int32_t, int32_t> scaled_image_size(int32_t width, int32_t height, double scale) {
    return {std::max<int32_t>(static_cast<int32_t>(std::lround(width * scale)), 1),
            std::max<int32_t>(static_cast<int32_t>(std::lround(height * scale)), 1)};
}

// Per glyph, its data at each scale (empty for an empty glyph).
using Scaled_Glyphs = std::vector<std::vector<std::string>>;

// Decodes, reduces and encodes the images of glyphs [from, to) at every scale; false when one fails or `cancel`
// was raised.
bool scale_glyph_images(const Bitmap_Font& font, std::span<const double> scales, size_t from, size_t to,
                        Scaled_Glyphs* out, const std::atomic<bool>* cancel) {
    for (size_t g = from; g < to; g++) {
        if (cancel && cancel->load(std::memory_order_relaxed)) return false;
        size_t at = font.glyph_at[g];
        if (!at) continue;
        std::optional<Image> image = decode_png(font.data.subspan(at + 9, read32(font.data, at + 5)));
        if (!image) return false;
        for (double scale : scales) {
            auto [w, h] = scaled_image_size(image->width, image->height, scale);
            std::optional<std::string> png = w <= 255 && h <= 255 ? encode_png(reduce(*image, w, h)) : std::nullopt;
            if (!png) return false;
            (*out)[g].push_back(scaled_glyph(font.data, at, scale, w, h, *png));
        }
    }
    return true;
}

// The width and height a PNG's header gives, without decoding it.
std::optional<std::pair<int32_t, int32_t>> png_size(std::span<const unsigned char> png) {
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (png.size() < 24 || std::memcmp(png.data(), signature, 8) != 0 || std::memcmp(png.data() + 12, "IHDR", 4) != 0)
        return std::nullopt;
    uint32_t width = read32(png, 16), height = read32(png, 20);
    if (width == 0 || height == 0 || width > 4096 || height > 4096) return std::nullopt;
    return std::pair<int32_t, int32_t>{static_cast<int32_t>(width), static_cast<int32_t>(height)};
}

// Every glyph at every scale as a fully transparent image of the size its scaled image has: no image is decoded,
// and images of one size share one PNG.
bool blank_glyph_images(const Bitmap_Font& font, std::span<const double> scales, Scaled_Glyphs* out) {
    std::map<std::pair<int32_t, int32_t>, std::string> blanks;
    for (size_t g = 0; g < font.glyph_at.size(); g++) {
        size_t at = font.glyph_at[g];
        if (!at) continue;
        std::optional<std::pair<int32_t, int32_t>> size = png_size(font.data.subspan(at + 9, read32(font.data, at + 5)));
        if (!size) return false;
        for (double scale : scales) {
            auto [w, h] = scaled_image_size(size->first, size->second, scale);
            if (w > 255 || h > 255) return false;
            std::string& png = blanks[{w, h}];
            if (png.empty()) {
                Image blank;
                blank.width = w;
                blank.height = h;
                blank.rgba.assign(static_cast<size_t>(w) * h * 4, 0);
                std::optional<std::string> encoded = encode_png(blank);
                if (!encoded) return false;
                png = std::move(*encoded);
            }
            (*out)[g].push_back(scaled_glyph(font.data, at, scale, w, h, png));
        }
    }
    return true;
}

// The font with its strike's locator and data replaced by those of the glyphs at scale number `index`.
std::string assemble_scaled_font(const Bitmap_Font& font, const Scaled_Glyphs& glyphs, size_t index, double scale) {
    std::string new_data;
    put32(&new_data, 0x00030000);
    std::string array, bodies;
    size_t array_size = 8 * font.ranges.size();
    for (const Bitmap_Font::Range& range : font.ranges) {
        auto image_offset = static_cast<uint32_t>(new_data.size());
        put16(&array, range.first);
        put16(&array, range.last);
        put32(&array, static_cast<uint32_t>(array_size + bodies.size()));
        put16(&bodies, 1);
        put16(&bodies, 17);
        put32(&bodies, image_offset);
        for (size_t g = 0; g <= static_cast<size_t>(range.last - range.first); g++) {
            put32(&bodies, static_cast<uint32_t>(new_data.size()) - image_offset);
            const std::vector<std::string>& scaled = glyphs[range.first_glyph + g];
            if (!scaled.empty()) new_data += scaled[index];
        }
        put32(&bodies, static_cast<uint32_t>(new_data.size()) - image_offset);
    }
    // The locator: header, one size record with its line metrics and pixels per em scaled, the array, the
    // subtables.
    std::string new_locator;
    put32(&new_locator, read32(font.locator, 0));
    put32(&new_locator, 1);
    std::string record(reinterpret_cast<const char*>(font.locator.data()) + size_record, 48);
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

    // The table directory, then every table padded to four bytes, in the order of the original.
    std::string out(reinterpret_cast<const char*>(font.font.data()), 12);
    size_t offset = 12 + 16 * font.tables.size();
    for (const Bitmap_Font::Table& table : font.tables) {
        size_t length = table.tag == tag_cblc ? new_locator.size() : table.tag == tag_cbdt ? new_data.size() : table.data.size();
        put32(&out, table.tag);
        put32(&out, 0);  // the checksum, set below
        put32(&out, static_cast<uint32_t>(offset));
        put32(&out, static_cast<uint32_t>(length));
        offset += (length + 3) & ~size_t(3);
    }
    for (size_t i = 0; i < font.tables.size(); i++) {
        const Bitmap_Font::Table& table = font.tables[i];
        size_t start = out.size();
        if (table.tag == tag_cblc) out += new_locator;
        else if (table.tag == tag_cbdt) out += new_data;
        else out.append(reinterpret_cast<const char*>(table.data.data()), table.data.size());
        out.resize((out.size() + 3) & ~size_t(3), '\0');
        uint32_t sum = 0;
        std::span<const unsigned char> padded{reinterpret_cast<const unsigned char*>(out.data()) + start, out.size() - start};
        for (size_t at = 0; at < padded.size(); at += 4) sum += read32(padded, at);
        set32(&out, 12 + 16 * i + 4, sum);
    }
    return out;
}

}  // namespace

std::vector<std::optional<std::string>> build_scaled_bitmap_fonts(std::span<const unsigned char> font,
                                                                  std::span<const double> scales,
                                                                  const std::atomic<bool>* cancel) {
    std::vector<std::optional<std::string>> results(scales.size());
    std::optional<Bitmap_Font> read = read_bitmap_font(font);
    if (!read) return results;
    // Decoding and scaling is most of the work: spread over up to four threads (they take the caller's priority),
    // leaving one of the processors the process may run on to the others (the UI thread above all).
    Scaled_Glyphs glyphs(read->glyph_at.size());
    size_t count = read->glyph_at.size();
    cpu_set_t usable;
    size_t processors = sched_getaffinity(0, sizeof usable, &usable) == 0 ? static_cast<size_t>(CPU_COUNT(&usable))
                                                                          : std::thread::hardware_concurrency();
    size_t workers = std::clamp<size_t>(processors, 2, 5) - 1;
    size_t share = std::max<size_t>((count + workers - 1) / workers, 1);
    size_t shares = (count + share - 1) / share;
    std::vector<std::thread> threads;
    std::vector<char> done(shares, 0);
    for (size_t w = 0; w < shares; w++) {
        auto part = [&, w] {
            done[w] = scale_glyph_images(*read, scales, w * share, std::min(count, (w + 1) * share), &glyphs, cancel);
        };
        // The last share, or one no thread could be started for, is done here.
        std::thread thread = w + 1 < shares ? start_named_thread("Quenlith emoji", part) : std::thread();
        if (thread.joinable()) threads.push_back(std::move(thread));
        else part();
    }
    for (std::thread& thread : threads) thread.join();
    if (std::find(done.begin(), done.end(), 0) != done.end()) return results;
    for (size_t i = 0; i < scales.size(); i++) results[i] = assemble_scaled_font(*read, glyphs, i, scales[i]);
    return results;
}

std::vector<std::optional<std::string>> build_blank_bitmap_fonts(std::span<const unsigned char> font,
                                                                 std::span<const double> scales) {
    std::vector<std::optional<std::string>> results(scales.size());
    std::optional<Bitmap_Font> read = read_bitmap_font(font);
    if (!read) return results;
    Scaled_Glyphs glyphs(read->glyph_at.size());
    if (!blank_glyph_images(*read, scales, &glyphs)) return results;
    for (size_t i = 0; i < scales.size(); i++) results[i] = assemble_scaled_font(*read, glyphs, i, scales[i]);
    return results;
}
