// The package archive: a ZIP whose entries are stored (method 0), built in one buffer. Entries in order:
// "collection.anki2", "media" (the JSON map from entry number to file name), then one entry per media file
// named by its index. Every entry has the UTF-8 name flag 0x0800, time 0 and date 33 (1980-01-01), and the
// same CRC-32 in its local header and central record. No ZIP64, no data descriptors, no comments: at most
// 65,535 entries and every offset and size below 4 GiB.
//
// All sizes and offsets are computed before anything is allocated, so an export too large for the format is
// refused without first reserving a buffer for it.
#include <string>
#include <vector>

#include "app/anki/anki.h"
#include "domain/base/hash.h"

namespace {

constexpr uint64_t zip_u32_max = 4294967295ull;
constexpr size_t local_header_bytes = 30;
constexpr size_t central_header_bytes = 46;
constexpr size_t end_record_bytes = 22;
constexpr uint16_t zip_version = 20;
constexpr uint16_t zip_utf8_flag = 0x0800;
constexpr uint16_t zip_dos_date = 33;

struct Zip_Entry {
    std::string name;
    std::string_view content;
    uint32_t crc = 0;
    uint64_t offset = 0;  // of its local header
};

void write_local_header(std::string* out, const Zip_Entry& entry) {
    out->append("PK\x03\x04", 4);
    anki_zip_write_u16(out, zip_version);
    anki_zip_write_u16(out, zip_utf8_flag);
    anki_zip_write_u16(out, 0);  // stored
    anki_zip_write_u16(out, 0);  // time
    anki_zip_write_u16(out, zip_dos_date);
    anki_zip_write_u32(out, entry.crc);
    anki_zip_write_u32(out, static_cast<uint32_t>(entry.content.size()));
    anki_zip_write_u32(out, static_cast<uint32_t>(entry.content.size()));
    anki_zip_write_u16(out, static_cast<uint16_t>(entry.name.size()));
    anki_zip_write_u16(out, 0);  // extra field
}

void write_central_header(std::string* out, const Zip_Entry& entry) {
    out->append("PK\x01\x02", 4);
    anki_zip_write_u16(out, zip_version);  // made by
    anki_zip_write_u16(out, zip_version);  // needed
    anki_zip_write_u16(out, zip_utf8_flag);
    anki_zip_write_u16(out, 0);
    anki_zip_write_u16(out, 0);
    anki_zip_write_u16(out, zip_dos_date);
    anki_zip_write_u32(out, entry.crc);
    anki_zip_write_u32(out, static_cast<uint32_t>(entry.content.size()));
    anki_zip_write_u32(out, static_cast<uint32_t>(entry.content.size()));
    anki_zip_write_u16(out, static_cast<uint16_t>(entry.name.size()));
    anki_zip_write_u16(out, 0);  // extra field
    anki_zip_write_u16(out, 0);  // comment
    anki_zip_write_u16(out, 0);  // disk number start
    anki_zip_write_u16(out, 0);  // internal attributes
    anki_zip_write_u32(out, 0);  // external attributes
    anki_zip_write_u32(out, static_cast<uint32_t>(entry.offset));
    out->append(entry.name);
}

}  // namespace

void anki_zip_write_u16(std::string* builder, uint16_t value) {
    builder->push_back(static_cast<char>(value & 0xFF));
    builder->push_back(static_cast<char>(value >> 8));
}

void anki_zip_write_u32(std::string* builder, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) builder->push_back(static_cast<char>((value >> shift) & 0xFF));
}

void write_anki_json_string_content(std::string* builder, std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        switch (byte) {
            case '"': *builder += "\\\""; break;
            case '\\': *builder += "\\\\"; break;
            case 0x08: *builder += "\\b"; break;
            case 0x0C: *builder += "\\f"; break;
            case '\n': *builder += "\\n"; break;
            case '\r': *builder += "\\r"; break;
            case '\t': *builder += "\\t"; break;
            default:
                if (byte < 0x20) {
                    *builder += "\\u00";
                    *builder += hex[byte >> 4];
                    *builder += hex[byte & 0xF];
                } else {
                    *builder += c;
                }
                break;
        }
    }
}

std::string build_anki_media_map(const Anki_Export& export_) {
    std::string map = "{";
    for (size_t j = 0; j < export_.media.size(); ++j) {
        if (j > 0) map += ',';
        map += '"';
        map += std::to_string(j);
        map += "\":\"";
        write_anki_json_string_content(&map, export_.media[j].file_name);
        map += '"';
    }
    map += '}';
    return map;
}

std::string build_anki_package_archive(std::string_view collection, const Anki_Export& export_,
                                       std::string* archive) {
    archive->clear();
    if (export_.media.size() > static_cast<size_t>(anki_max_media_files)) {
        return "The Anki export contains too many media files";
    }
    std::string media_map = build_anki_media_map(export_);

    std::vector<Zip_Entry> entries;
    entries.reserve(export_.media.size() + 2);
    entries.push_back(Zip_Entry{"collection.anki2", collection});
    entries.push_back(Zip_Entry{"media", media_map});
    for (size_t j = 0; j < export_.media.size(); ++j) {
        entries.push_back(Zip_Entry{std::to_string(j), export_.media[j].data});
    }

    // Offsets first: the format's limits are checked before the buffer is reserved.
    uint64_t length = 0;
    uint64_t central_size = 0;
    for (Zip_Entry& entry : entries) {
        if (length > zip_u32_max || entry.content.size() > zip_u32_max || entry.name.size() >= 65536) {
            return "The Anki package is too large for the portable archive format";
        }
        entry.offset = length;
        length += local_header_bytes + entry.name.size() + entry.content.size();
        central_size += central_header_bytes + entry.name.size();
    }
    if (length > zip_u32_max) return "The Anki package is too large";
    uint64_t central_offset = length;
    uint64_t total = length + central_size + end_record_bytes;

    std::string out;
    out.reserve(total);
    for (Zip_Entry& entry : entries) {
        entry.crc = crc32_of(entry.content);
        write_local_header(&out, entry);
        out.append(entry.name);
        out.append(entry.content);
    }
    for (const Zip_Entry& entry : entries) write_central_header(&out, entry);
    out.append("PK\x05\x06", 4);
    anki_zip_write_u16(&out, 0);
    anki_zip_write_u16(&out, 0);
    anki_zip_write_u16(&out, static_cast<uint16_t>(entries.size()));
    anki_zip_write_u16(&out, static_cast<uint16_t>(entries.size()));
    anki_zip_write_u32(&out, static_cast<uint32_t>(central_size));
    anki_zip_write_u32(&out, static_cast<uint32_t>(central_offset));
    anki_zip_write_u16(&out, 0);  // comment
    *archive = std::move(out);
    return "";
}
