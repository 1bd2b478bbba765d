// The package archive: entry layout read back byte by byte, the media map's escaping and the entry limit.
#include "anki_test_support.h"
#include "domain/base/hash.h"

namespace {

// Tests the package writer by parsing its output with a small independent ZIP reader. The reader
// starts from the end record, follows the central directory to each local header, and returns
// names and contents in directory order for the tests to compare. The remaining tests check the
// media map, JSON escaping and little-endian writers directly, and push the archive to its entry
// limit. Integers are assembled from single bytes, so the checks don't depend on the host's byte
// order.
uint32_t u32_at(const std::string& bytes, size_t offset) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | uint8_t(bytes[offset + size_t(i)]);
    return value;
}

uint16_t u16_at(const std::string& bytes, size_t offset) {
    return uint16_t(uint8_t(bytes[offset]) | (uint8_t(bytes[offset + 1]) << 8));
}

struct Read_Entry {
    std::string name;
    std::string content;
};

// Walks the central directory and each local header, checking every fixed field against the format.
std::vector<Read_Entry> read_archive(const std::string& archive) {
    std::vector<Read_Entry> entries;
    EXPECT_GE(archive.size(), 22u);
    // An end record without an archive comment is exactly 22 bytes, so it can be located from the
    // back without searching.
    size_t end = archive.size() - 22;
    EXPECT_EQ(u32_at(archive, end), 0x06054B50u);
    uint16_t count = u16_at(archive, end + 8);
    EXPECT_EQ(u16_at(archive, end + 10), count);
    uint32_t central_size = u32_at(archive, end + 12);
    uint32_t central = u32_at(archive, end + 16);
    EXPECT_EQ(size_t(central) + central_size, end);
    size_t at = central;
    // With a count of 65535 the 16-bit index still ends the loop, since it reaches that value
    // without wrapping.
    for (uint16_t i = 0; i < count; ++i) {
        EXPECT_EQ(u32_at(archive, at), 0x02014B50u);
        EXPECT_EQ(u16_at(archive, at + 4), 20);
        EXPECT_EQ(u16_at(archive, at + 6), 20);
        // Bit 11 marks the name as UTF-8, which the non-ASCII media names need.
        EXPECT_EQ(u16_at(archive, at + 8), 0x0800);
        EXPECT_EQ(u16_at(archive, at + 10), 0);
        EXPECT_EQ(u16_at(archive, at + 12), 0);
        // A DOS date packs year since 1980, month and day: 0 << 9 | 1 << 5 | 1 = 33, or 1 January
        // 1980. With the zero time above, output doesn't vary with the clock.
        EXPECT_EQ(u16_at(archive, at + 14), 33);
        uint32_t crc = u32_at(archive, at + 16);
        uint32_t size = u32_at(archive, at + 20);
        // Method 0 stores data uncompressed, so both sizes must agree.
        EXPECT_EQ(u32_at(archive, at + 24), size);
        uint16_t name_length = u16_at(archive, at + 28);
        // Extra field and comment lengths, disk number and attributes are all expected to be zero;
        // the step to the next record therefore adds only the name length to the 46 fixed bytes.
        EXPECT_EQ(u16_at(archive, at + 30) + u16_at(archive, at + 32) + u16_at(archive, at + 34) +
                      u16_at(archive, at + 36) + u32_at(archive, at + 38),
                  0u);
        uint32_t local = u32_at(archive, at + 42);
        std::string name = archive.substr(at + 46, name_length);
        at += 46 + name_length;

        EXPECT_EQ(u32_at(archive, local), 0x04034B50u);
        EXPECT_EQ(u16_at(archive, local + 4), 20);
        EXPECT_EQ(u16_at(archive, local + 6), 0x0800);
        EXPECT_EQ(u16_at(archive, local + 8), 0);
        EXPECT_EQ(u16_at(archive, local + 10), 0);
        EXPECT_EQ(u16_at(archive, local + 12), 33);
        EXPECT_EQ(u32_at(archive, local + 14), crc);
        EXPECT_EQ(u32_at(archive, local + 18), size);
        EXPECT_EQ(u32_at(archive, local + 22), size);
        EXPECT_EQ(u16_at(archive, local + 26), name_length);
        EXPECT_EQ(u16_at(archive, local + 28), 0);
        EXPECT_EQ(archive.substr(local + 30, name_length), name);
        std::string content = archive.substr(local + 30 + name_length, size);
        // Recomputed from the extracted bytes, so a wrong offset or size shows up here as well as
        // a wrong checksum.
        EXPECT_EQ(crc32_of(content), crc) << name;
        entries.push_back({name, content});
    }
    // The walk must finish exactly at the end record, leaving no gap or unlisted bytes.
    EXPECT_EQ(at, end);
    return entries;
}

Anki_Export export_with_media(std::vector<std::pair<std::string, std::string>> files) {
    Anki_Export export_;
    export_.language = "ja";
    // The key differs from the file name, so confusing the two would change the map the tests
    // expect.
    for (auto& [name, data] : files) export_.media.push_back({name, "key-" + name, data});
    return export_;
}

TEST(Anki_Archive, Without_Media) {
    std::string archive;
    ASSERT_EQ(build_anki_package_archive("SQLite bytes", export_with_media({}), &archive), "");
    std::vector<Read_Entry> entries = read_archive(archive);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "collection.anki2");
    EXPECT_EQ(entries[0].content, "SQLite bytes");
    EXPECT_EQ(entries[1].name, "media");
    EXPECT_EQ(entries[1].content, "{}");
    EXPECT_EQ(u16_at(archive, archive.size() - 22 + 10), 2);
}

TEST(Anki_Archive, Media_Entries_And_Map) {
    // The names cover quotes, a backslash, control bytes, 0x7F and UTF-8; the explicit length of 5
    // keeps the NUL inside the last file's data.
    Anki_Export export_ = export_with_media({{"quenlith-a.wav", "RIFF-a"},
                                             {"say \"hi\"\\\x01\x1f\x7f.wav", "RIFF-b"},
                                             {"\xE9\x9F\xB3.wav", std::string("R\0IFF", 5)}});
    EXPECT_EQ(build_anki_media_map(export_),
              "{\"0\":\"quenlith-a.wav\",\"1\":\"say \\\"hi\\\"\\\\\\u0001\\u001f\x7f.wav\",\"2\":\"\xE9\x9F\xB3.wav\"}");
    std::string archive;
    ASSERT_EQ(build_anki_package_archive("db", export_, &archive), "");
    std::vector<Read_Entry> entries = read_archive(archive);
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[1].content, build_anki_media_map(export_));
    // Media follow the two fixed entries under their decimal index, so media[0] is entry 2, named
    // "0"; real names appear only in the map.
    for (size_t j = 0; j < 3; ++j) {
        EXPECT_EQ(entries[j + 2].name, std::to_string(j));
        EXPECT_EQ(entries[j + 2].content, export_.media[j].data);
    }
}

TEST(Anki_Archive, Json_String_Content) {
    std::string out;
    write_anki_json_string_content(&out, std::string("\"\\\b\f\n\r\t\x01\x1f \x7f\xC3\xA9/\0", 15));
    EXPECT_EQ(out, "\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f \x7f\xC3\xA9/\\u0000");
}

TEST(Anki_Archive, Entry_Count_Limit) {
    Anki_Export export_;
    // The collection and the map take two entries, so a full media list brings the total to 65535,
    // the largest value the 16-bit count can hold.
    export_.media.resize(size_t(anki_max_media_files));
    for (size_t j = 0; j < export_.media.size(); ++j) export_.media[j].file_name = "f" + std::to_string(j);
    std::string archive;
    ASSERT_EQ(build_anki_package_archive("db", export_, &archive), "");
    EXPECT_EQ(u16_at(archive, archive.size() - 22 + 8), 65535);
    EXPECT_EQ(read_archive(archive).size(), 65535u);

    // One file more must be refused, and the output string, still holding the previous archive,
    // must come back empty.
    export_.media.emplace_back();
    EXPECT_EQ(build_anki_package_archive("db", export_, &archive), "The Anki export contains too many media files");
    EXPECT_TRUE(archive.empty());
}

TEST(Anki_Archive, Little_Endian_Writers) {
    std::string out;
    anki_zip_write_u16(&out, 0x0102);
    anki_zip_write_u32(&out, 0x03040506);
    EXPECT_EQ(out, std::string("\x02\x01\x06\x05\x04\x03", 6));
}

}  // namespace
