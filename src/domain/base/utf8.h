// UTF-8 helpers. Positions are byte offsets; an invalid byte counts as one character of its own, so every
// walk makes progress and never reads past the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Decodes the code point at `offset`. Returns its length in bytes (1 to 4; 1 for an invalid or truncated
// sequence, whose code point is then U+FFFD). `offset` must be < text.size(). Inline: every text walk calls it
// once per character, and ASCII takes the first branch; three-byte sequences led by E1..EC, EE or EF (Han, kana,
// Hangul and most other scripts of Asia) take the second, as any two continuation bytes after such a lead form a
// valid code point (no overlong form, no surrogate).
size_t utf8_decode_multibyte(std::string_view text, size_t offset, char32_t* code_point);
inline size_t utf8_decode(std::string_view text, size_t offset, char32_t* code_point) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data()) + offset;
    unsigned char lead = bytes[0];
    if (lead < 0x80) {
        *code_point = lead;
        return 1;
    }
    if (lead >= 0xE1 && lead != 0xED && lead <= 0xEF && offset + 3 <= text.size() && (bytes[1] & 0xC0) == 0x80 &&
        (bytes[2] & 0xC0) == 0x80) {
        *code_point = (char32_t(lead & 0x0F) << 12) | (char32_t(bytes[1] & 0x3F) << 6) | char32_t(bytes[2] & 0x3F);
        return 3;
    }
    return utf8_decode_multibyte(text, offset, code_point);
}

// Appends the UTF-8 form of `code_point` (U+FFFD for surrogates and values above U+10FFFF).
void utf8_append(std::string& out, char32_t code_point);

bool utf8_is_valid(std::string_view text);
size_t utf8_count_code_points(std::string_view text);

// Start of the character that contains `offset` (moves left over continuation bytes, at most 3).
size_t utf8_floor_boundary(std::string_view text, size_t offset);
// Offset of the next / previous character start; clamps at the ends.
size_t utf8_next(std::string_view text, size_t offset);
size_t utf8_previous(std::string_view text, size_t offset);
// Byte offset of the first `count` code points (the whole text when it has fewer).
size_t utf8_offset_of_code_points(std::string_view text, size_t count);

// Replaces every invalid sequence with U+FFFD.
std::string utf8_sanitize(std::string_view text);

// UTF-16 conversion for formats that store it; invalid input is replaced, never rejected.
std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);
