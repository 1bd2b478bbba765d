// Shared helpers of the provider clients; see provider_json.h.
#include "providers/provider_json.h"

#include "domain/unicode_properties.h"

#include "domain/base/utf8.h"

// Requests and replies of the provider clients pass through these stateless helpers: text is
// parsed without exceptions, members are read with a type check, and values are encoded for JSON
// or a URL. The readers reset their output first, so a false return or an absent member leaves no
// old value behind.
json parse_json(std::string_view text) { return json::parse(text.begin(), text.end(), nullptr, false); }

bool read_string_member(const json& object, const char* key, std::string* out) {
    out->clear();
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return true;
    if (!found->is_string()) return false;
    *out = found->get_ref<const std::string&>();
    return true;
}

bool read_integer_member(const json& object, const char* key, int64_t* out, bool* present) {
    *out = 0;
    *present = false;
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return true;
    // Tested first because the library also reports unsigned numbers as integers;
    // 9223372036854775808 would not fit int64_t and is refused.
    if (found->is_number_unsigned()) {
        uint64_t value = found->get<uint64_t>();
        if (value > uint64_t(INT64_MAX)) return false;
        *out = int64_t(value);
    } else if (found->is_number_integer()) {
        *out = found->get<int64_t>();
    } else {
        return false;
    }
    *present = true;
    return true;
}

bool read_number_member(const json& object, const char* key, double* out) {
    *out = 0;
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return true;
    if (!found->is_number()) return false;
    *out = found->get<double>();
    return true;
}

std::string json_dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string json_quote(std::string_view text) { return json_dump(json(std::string(text))); }

bool is_blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

bool has_control_bytes(std::string_view text) {
    for (char c : text) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
        // control bytes.
        if ((unsigned char)c < 0x20) return true;
    }
    return false;
}

std::string percent_encode(std::string_view text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        unsigned char byte = (unsigned char)c;
        bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                     byte == '-' || byte == '_' || byte == '.' || byte == '~';
        if (plain) {
            out += c;
        } else {
            // Works byte by byte, so a character of several UTF-8 bytes becomes several groups: é
            // (C3 A9) gives "%C3%A9".
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
    }
    return out;
}

Provider_Error transport_failure(const Transport_Error& error) {
    return provider_error(error.cancelled ? Provider_Error_Kind::Cancelled : Provider_Error_Kind::Network,
                          error.message);
}
