// Shared helpers of the provider clients; see provider_json.h.
#include "providers/provider_json.h"

#include "domain/base/utf8.h"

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

static bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        char32_t c = 0;
        size_t length = utf8_decode(text, begin, &c);
        bool invalid = c == 0xFFFD && length == 1 && (unsigned char)text[begin] >= 0x80;
        if (invalid || !is_white_space(c)) break;
        begin += length;
    }
    size_t end = text.size();
    while (end > begin) {
        size_t start = utf8_floor_boundary(text, end - 1);
        if (start < begin) start = end - 1;
        char32_t c = 0;
        size_t length = utf8_decode(text, start, &c);
        if (start + length != end) break;  // a stray continuation byte: not white space
        bool invalid = c == 0xFFFD && length == 1 && (unsigned char)text[start] >= 0x80;
        if (invalid || !is_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

bool has_control_bytes(std::string_view text) {
    for (char c : text) {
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
