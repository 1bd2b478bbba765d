/*
 * Decodes, checks, walks and converts UTF-8. The walks rest on utf8_decode, which hands the
 * sequences its inline branches do not settle to utf8_decode_multibyte. An invalid byte yields
 * U+FFFD with length 1, and callers tell it from a real U+FFFD by that length. Since a decoded
 * length is at least 1, the loops always end.
 */
#include "domain/base/utf8.h"

size_t utf8_decode_multibyte(std::string_view text, size_t offset, char32_t* code_point) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    size_t size = text.size();
    unsigned char lead = bytes[offset];
    if (lead < 0x80) {
        *code_point = lead;
        return 1;
    }
    size_t length;
    char32_t value, minimum;
    // C0 and C1 are left out because they could only start overlong forms, and F5 upwards because
    // they lie beyond U+10FFFF. `minimum` is the smallest value that needs this length.
    if (lead >= 0xC2 && lead <= 0xDF) { length = 2; value = lead & 0x1F; minimum = 0x80; }
    else if (lead >= 0xE0 && lead <= 0xEF) { length = 3; value = lead & 0x0F; minimum = 0x800; }
    else if (lead >= 0xF0 && lead <= 0xF4) { length = 4; value = lead & 0x07; minimum = 0x10000; }
    else { *code_point = 0xFFFD; return 1; }
    // Only the lead byte of a truncated sequence is consumed; the bytes after it are decoded on
    // their own.
    if (offset + length > size) { *code_point = 0xFFFD; return 1; }
    for (size_t i = 1; i < length; i++) {
        unsigned char next = bytes[offset + i];
        // Length 1 keeps the offending byte from being swallowed, as it may start the next
        // character.
        if ((next & 0xC0) != 0x80) { *code_point = 0xFFFD; return 1; }
        value = (value << 6) | (next & 0x3F);
    }
    // Refuses what the lead byte alone cannot rule out: E0 80 80 is overlong, ED A0 80 is the
    // surrogate D800, and F4 90 80 80 is 0x110000.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        *code_point = 0xFFFD;
        return 1;
    }
    *code_point = value;
    return length;
}

void utf8_append(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        // U+00E9 gives C3 A9: 0xE9 >> 6 is 3, and the low six bits are 0x29.
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

bool utf8_is_valid(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        size_t length = utf8_decode(text, i, &cp);
        // A genuine U+FFFD is three bytes long; a one-byte U+FFFD is an invalid byte.
        if (cp == 0xFFFD && length == 1) return false;
        i += length;
    }
    return true;
}

size_t utf8_count_code_points(std::string_view text) {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); count++) {
        char32_t cp;
        i += utf8_decode(text, i, &cp);
    }
    return count;
}

static bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

size_t utf8_floor_boundary(std::string_view text, size_t offset) {
    if (offset >= text.size()) return text.size();
    // Only a valid sequence that spans `offset` moves it left; a stray continuation byte is its own character.
    for (size_t back = 1; back <= 3 && back <= offset; back++) {
        // Looks back for the nearest byte that is not a continuation; a sequence has at most four
        // bytes, so three steps are enough.
        size_t start = offset - back;
        if (!is_continuation(static_cast<unsigned char>(text[start]))) {
            char32_t cp;
            size_t length = utf8_decode(text, start, &cp);
            // In C3 A9, offset 1 moves to 0 because 0 + 2 > 1. In C3 A9 A9, offset 2 stays, as the
            // sequence ends there.
            return start + length > offset ? start : offset;
        }
    }
    // No lead byte lies within reach, so no valid sequence can span the offset.
    return offset;
}

size_t utf8_next(std::string_view text, size_t offset) {
    if (offset >= text.size()) return text.size();
    char32_t cp;
    return offset + utf8_decode(text, offset, &cp);
}

size_t utf8_previous(std::string_view text, size_t offset) {
    if (offset == 0) return 0;
    // A position past the end goes to the end itself, not to the last character.
    if (offset > text.size()) return text.size();
    // The byte before `offset` belongs to the previous character: for "a" followed by C3 A9,
    // offset 3 asks about 2 and gets 1.
    return utf8_floor_boundary(text, offset - 1);
}

size_t utf8_offset_of_code_points(std::string_view text, size_t count) {
    size_t offset = 0;
    while (count > 0 && offset < text.size()) {
        offset = utf8_next(text, offset);
        count--;
    }
    return offset;
}

std::string utf8_sanitize(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        size_t length = utf8_decode(text, i, &cp);
        // Each invalid byte is replaced separately, so a truncated E4 BD becomes two U+FFFD. The
        // result can outgrow the reserved size.
        if (cp == 0xFFFD && length == 1) utf8_append(out, 0xFFFD);
        else out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    // Enough for any input, since no character takes more UTF-16 units than UTF-8 bytes.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        i += utf8_decode(text, i, &cp);
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600; its upper ten bits give D83D and its lower ten DE00.
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        char32_t unit = text[i];
        // Only a high surrogate directly followed by a low one forms a pair; the bounds test must
        // come before the look at the next unit.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            unit = 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            // The low half is used up; without this step it would be seen again as a lone
            // surrogate.
            i++;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            unit = 0xFFFD;
        }
        utf8_append(out, unit);
    }
    return out;
}
