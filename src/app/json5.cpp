// JSON5 reader: a recursive-descent parser that builds the value in place, so that whatever was read before
// an error stays in the result. Containers are attached to their parent before their members are read;
// scalars are attached only once they are complete.
#include "app/json5.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "domain/base/utf8.h"

using nlohmann::json;

// Deeper nesting than this is refused rather than risking the stack on a hostile file.
static constexpr int json5_max_depth = 256;

// Reads JSON5 text into an nlohmann json value with one cursor, at, that the helpers move forward
// through the text. parse_json5 skips leading space and calls json5_read_value, which picks a
// reader by the first character; objects and arrays call it again for their members with a depth
// one higher. A reader that fails returns false and its callers pass that up, while the message
// and offset wait in the shared parser state. Callers check for the end of the text before they
// peek or index at the cursor.
struct Json5_Parser {
    std::string_view text;
    size_t at = 0;
    bool failed = false;
    // Byte offset of the failure; it has a meaning only when failed is true.
    size_t error_offset = 0;
    std::string error;
};

// Records only the first failure, at the cursor's position at that moment. The result is always
// false so that a caller can report and leave in one return statement.
static bool json5_fail(Json5_Parser* p, const char* message) {
    if (!p->failed) {
        p->failed = true;
        p->error_offset = p->at;
        p->error = message;
    }
    return false;
}

static bool json5_at_end(const Json5_Parser* p) { return p->at >= p->text.size(); }

// Does not move the cursor: length receives the number of bytes to add once the caller accepts the
// code point.
static char32_t json5_peek_code_point(const Json5_Parser* p, size_t* length) {
    char32_t code_point = 0;
    *length = utf8_decode(p->text, p->at, &code_point);
    return code_point;
}

// Includes line breaks, the Unicode space separators and U+FEFF, so a byte order mark at the start
// of the text is skipped like a blank.
static bool json5_is_space(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

static bool json5_is_line_terminator(char32_t c) { return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029; }

// Skips white space and comments. Fails only on an unterminated block comment.
static bool json5_skip_space(Json5_Parser* p) {
    // Each pass removes one comment or one space character, so any mix of them is consumed before
    // the loop stops at other text.
    while (!json5_at_end(p)) {
        char c = p->text[p->at];
        if (c == '/' && p->at + 1 < p->text.size() && p->text[p->at + 1] == '/') {
            p->at += 2;
            while (!json5_at_end(p)) {
                size_t length = 0;
                char32_t cp = json5_peek_code_point(p, &length);
                // The line break stays for the outer loop, which skips it as white space. A line
                // comment may also end with the text.
                if (json5_is_line_terminator(cp)) break;
                p->at += length;
            }
            continue;
        }
        if (c == '/' && p->at + 1 < p->text.size() && p->text[p->at + 1] == '*') {
            size_t close = p->text.find("*/", p->at + 2);
            if (close == std::string_view::npos) {
                return json5_fail(p, "unterminated comment");
            }
            p->at = close + 2;
            continue;
        }
        size_t length = 0;
        char32_t cp = json5_peek_code_point(p, &length);
        if (!json5_is_space(cp)) break;
        p->at += length;
    }
    return true;
}

// Returns -1 for anything that is not a hexadecimal digit; callers test the sign.
static int json5_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads `count` hexadecimal digits at the cursor.
static bool json5_read_hex(Json5_Parser* p, int count, uint32_t* value) {
    uint32_t result = 0;
    for (int i = 0; i < count; i++) {
        if (json5_at_end(p)) return json5_fail(p, "truncated escape");
        int digit = json5_hex_digit(p->text[p->at]);
        if (digit < 0) return json5_fail(p, "invalid hexadecimal escape");
        // The digits "41" give 4 * 16 + 1 = 65. Callers ask for at most four digits, so 32 bits
        // are enough. On a bad digit the cursor stays on it, and value is not written.
        result = result * 16 + uint32_t(digit);
        p->at++;
    }
    *value = result;
    return true;
}

// A \uXXXX escape (the cursor after the 'u'), combining a surrogate pair when a low half follows.
static bool json5_read_unicode_escape(Json5_Parser* p, char32_t* code_point) {
    uint32_t unit = 0;
    if (!json5_read_hex(p, 4, &unit)) return false;
    // Only a high half looks for a partner. A half left alone, high or low, ends up as U+FFFD
    // below, because a surrogate has no valid UTF-8 form.
    if (unit >= 0xD800 && unit <= 0xDBFF && p->at + 1 < p->text.size() && p->text[p->at] == '\\' &&
        p->text[p->at + 1] == 'u') {
        size_t saved = p->at;
        p->at += 2;
        uint32_t low = 0;
        if (!json5_read_hex(p, 4, &low)) return false;
        // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (low >= 0xDC00 && low <= 0xDFFF) {
            *code_point = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            return true;
        }
        p->at = saved;  // not a pair: the second escape is read on its own
    }
    *code_point = (unit >= 0xD800 && unit <= 0xDFFF) ? 0xFFFD : unit;
    return true;
}

// A quoted string; the cursor is on the opening quote.
static bool json5_read_string(Json5_Parser* p, std::string* out) {
    char quote = p->text[p->at++];
    // Collected locally and moved to out at the closing quote, so a failed string leaves out
    // unchanged.
    std::string value;
    while (true) {
        if (json5_at_end(p)) return json5_fail(p, "unterminated string");
        size_t length = 0;
        char32_t cp = json5_peek_code_point(p, &length);
        // Only the quote that opened the string closes it; the other kind is ordinary text.
        if (cp == char32_t(quote)) {
            p->at++;
            break;
        }
        // U+2028 and U+2029 are not refused here: they may stand unescaped in a string.
        if (cp == '\n' || cp == '\r') return json5_fail(p, "line break inside a string");
        if (cp != '\\') {
            utf8_append(value, cp);
            p->at += length;
            continue;
        }
        p->at++;
        if (json5_at_end(p)) return json5_fail(p, "unterminated string");
        // length is measured again for the escaped character, so one of several bytes is consumed
        // whole.
        char32_t escaped = json5_peek_code_point(p, &length);
        p->at += length;
        switch (escaped) {
        case 'b': value += '\b'; break;
        case 'f': value += '\f'; break;
        case 'n': value += '\n'; break;
        case 'r':
            value += '\r';
            break;
        case 't': value += '\t'; break;
        case 'v': value += '\v'; break;
        case '0': value += '\0'; break;
        case 'x': {
            uint32_t byte = 0;
            if (!json5_read_hex(p, 2, &byte)) return false;
            // The two digits name a code point, not a raw byte: \xE9 is appended as the two UTF-8
            // bytes C3 A9.
            utf8_append(value, byte);
            break;
        }
        case 'u': {
            char32_t code_point = 0;
            if (!json5_read_unicode_escape(p, &code_point)) return false;
            utf8_append(value, code_point);
            break;
        }
        // CR LF counts as one break. If the LF stayed, the next pass would see a bare line break
        // and fail.
        case '\r':
            // An escaped line break continues the string on the next line.
            if (!json5_at_end(p) && p->text[p->at] == '\n') p->at++;
            break;
        case '\n': case 0x2028: case 0x2029:
            break;
        default:
            // Other characters stand for themselves, which covers escaped quotes, backslashes and
            // slashes.
            utf8_append(value, escaped);
            break;
        }
    }
    *out = std::move(value);
    return true;
}

// Digits are refused only in first place. Beyond ASCII every code point passes except white space
// and U+FFFD. The same test decides where a word or a number ends.
static bool json5_is_identifier_char(char32_t c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$') return true;
    if (!first && c >= '0' && c <= '9') return true;
    return c >= 0x80 && !json5_is_space(c) && c != 0xFFFD;
}

// An unquoted object key.
static bool json5_read_identifier(Json5_Parser* p, std::string* out) {
    std::string name;
    while (!json5_at_end(p)) {
        size_t length = 0;
        char32_t cp = json5_peek_code_point(p, &length);
        if (cp == '\\') {
            if (p->at + 1 >= p->text.size() || p->text[p->at + 1] != 'u') return json5_fail(p, "invalid key");
            p->at += 2;
            char32_t escaped = 0;
            if (!json5_read_unicode_escape(p, &escaped)) return false;
            utf8_append(name, escaped);
            continue;
        }
        // An empty name means this is the first character, so a key cannot start with a bare
        // digit.
        if (!json5_is_identifier_char(cp, name.empty())) break;
        utf8_append(name, cp);
        p->at += length;
    }
    // Also the error for a stray comma, as in "{,}".
    if (name.empty()) return json5_fail(p, "expected a key");
    *out = std::move(name);
    return true;
}

// Matches whole words only and moves the cursor only on success, so callers can try one word after
// another. "true" does not match in "trueish", because the "i" would continue the word.
static bool json5_match_word(Json5_Parser* p, std::string_view word) {
    if (p->text.substr(p->at, word.size()) != word) return false;
    size_t after = p->at + word.size();
    if (after < p->text.size()) {
        char32_t next = 0;
        utf8_decode(p->text, after, &next);
        if (json5_is_identifier_char(next, false)) return false;
    }
    p->at = after;
    return true;
}

// Tries Infinity, NaN, hexadecimal and then decimal, after one optional sign. The result is an
// integer where the number is written as one and fits 64 bits, otherwise a double.
static bool json5_read_number(Json5_Parser* p, json* out) {
    bool negative = false;
    if (p->text[p->at] == '+' || p->text[p->at] == '-') {
        negative = p->text[p->at] == '-';
        p->at++;
    }
    if (json5_match_word(p, "Infinity")) {
        double infinity = std::numeric_limits<double>::infinity();
        *out = negative ? -infinity : infinity;
        return true;
    }
    // The sign is dropped for NaN.
    if (json5_match_word(p, "NaN")) {
        *out = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    std::string_view rest = p->text.substr(p->at);
    if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
        p->at += 2;
        size_t start = p->at;
        uint64_t value = 0;
        double approximate = 0;
        bool overflow = false;
        while (!json5_at_end(p) && json5_hex_digit(p->text[p->at]) >= 0) {
            uint64_t digit = uint64_t(json5_hex_digit(p->text[p->at]));
            // Tested before the shift, which would push the top four bits out. For
            // 0x10000000000000000 the value before the last digit is 2^60, above the limit of 2^60
            // - 1, so the running double is used instead.
            if (value > (std::numeric_limits<uint64_t>::max() >> 4)) overflow = true;
            value = (value << 4) | digit;
            approximate = approximate * 16 + double(digit);
            p->at++;
        }
        if (p->at == start) return json5_fail(p, "invalid hexadecimal number");
        // A negative magnitude may reach 2^63, one more than int64_t can hold as a positive
        // number, so that case yields the minimum directly instead of negating. Larger negative
        // magnitudes become doubles.
        if (overflow) {
            *out = negative ? -approximate : approximate;
        } else if (!negative) {
            *out = value;
        } else if (value <= uint64_t(std::numeric_limits<int64_t>::max()) + 1) {
            *out = value == uint64_t(std::numeric_limits<int64_t>::max()) + 1 ? std::numeric_limits<int64_t>::min()
                                                                             : -int64_t(value);
        } else {
            *out = -double(value);
        }
        return true;
    }

    std::string integer_digits, fraction_digits, exponent;
    bool has_point = false;
    while (!json5_at_end(p) && p->text[p->at] >= '0' && p->text[p->at] <= '9') integer_digits += p->text[p->at++];
    if (!json5_at_end(p) && p->text[p->at] == '.') {
        has_point = true;
        p->at++;
        while (!json5_at_end(p) && p->text[p->at] >= '0' && p->text[p->at] <= '9') fraction_digits += p->text[p->at++];
    }
    // One side of the point may be empty, so ".5" and "5." pass, but a lone "." does not.
    if (integer_digits.empty() && fraction_digits.empty()) return json5_fail(p, "invalid number");
    if (!json5_at_end(p) && (p->text[p->at] == 'e' || p->text[p->at] == 'E')) {
        p->at++;
        exponent = "e";
        if (!json5_at_end(p) && (p->text[p->at] == '+' || p->text[p->at] == '-')) exponent += p->text[p->at++];
        // Taken after the "e" and its sign, so "1e+" is seen to have no digits.
        size_t digits_start = exponent.size();
        while (!json5_at_end(p) && p->text[p->at] >= '0' && p->text[p->at] <= '9') exponent += p->text[p->at++];
        if (exponent.size() == digits_start) return json5_fail(p, "invalid number exponent");
    }
    if (!json5_at_end(p)) {
        char32_t next = 0;
        utf8_decode(p->text, p->at, &next);
        // Refuses "12px" as a whole instead of returning 12 and leaving "px" behind.
        if (json5_is_identifier_char(next, false)) return json5_fail(p, "invalid number");
    }

    // Tries int64_t, then uint64_t for non-negative numbers, and leaves the rest to the double
    // path. 18446744073709551615 stays exact as unsigned; one more becomes a double.
    if (!has_point && exponent.empty()) {
        std::string digits = (negative ? "-" : "") + integer_digits;
        int64_t value = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (error == std::errc() && end == digits.data() + digits.size()) {
            *out = value;
            return true;
        }
        uint64_t unsigned_value = 0;
        auto [uend, uerror] =
            std::from_chars(integer_digits.data(), integer_digits.data() + integer_digits.size(), unsigned_value);
        if (!negative && uerror == std::errc() && uend == integer_digits.data() + integer_digits.size()) {
            *out = unsigned_value;
            return true;
        }
    }
    // Puts a digit on both sides of the point: ".5e3" becomes "0.5e3" and "5" becomes "5.0". A
    // leading plus was dropped earlier, since std::from_chars does not accept one.
    std::string normalized = (negative ? "-" : "") + (integer_digits.empty() ? std::string("0") : integer_digits) +
                             "." + (fraction_digits.empty() ? std::string("0") : fraction_digits) + exponent;
    double value = 0;
    auto [end, error] = std::from_chars(normalized.data(), normalized.data() + normalized.size(), value);
    if (error == std::errc::result_out_of_range) {
        // Too large or too small for a double: keep the sign of the magnitude it meant.
        bool huge = !exponent.empty() && exponent.find('-') == std::string::npos;
        value = huge ? std::numeric_limits<double>::infinity() : 0.0;
        if (negative) value = -value;
    } else if (error != std::errc()) {
        return json5_fail(p, "invalid number");
    }
    *out = value;
    return true;
}

// Declared ahead because the object and array readers and this function call each other.
static bool json5_read_value(Json5_Parser* p, json* out, int depth);

static bool json5_read_object(Json5_Parser* p, json* out, int depth) {
    p->at++;  // '{'
    *out = json::object();
    while (true) {
        if (!json5_skip_space(p)) return false;
        if (json5_at_end(p)) return json5_fail(p, "unterminated object");
        // Reached again after a comma, so a trailing comma is accepted.
        if (p->text[p->at] == '}') {
            p->at++;
            return true;
        }
        std::string key;
        char c = p->text[p->at];
        // A quoted key may be empty; an unquoted one may not.
        if (c == '"' || c == '\'') {
            if (!json5_read_string(p, &key)) return false;
        } else if (!json5_read_identifier(p, &key)) {
            return false;
        }
        if (!json5_skip_space(p)) return false;
        if (json5_at_end(p) || p->text[p->at] != ':') return json5_fail(p, "expected ':'");
        p->at++;
        if (!json5_skip_space(p)) return false;
        if (json5_at_end(p)) return json5_fail(p, "missing value");
        c = p->text[p->at];
        if (c == '{' || c == '[') {
            json& slot = (*out)[key];  // attached first: a truncated member keeps what it read
            // For a repeated key this discards the earlier value, so the last one wins.
            slot = nullptr;
            if (!json5_read_value(p, &slot, depth + 1)) return false;
        } else {
            // Read aside first: when the scalar fails, the object gets no half-read member under
            // this key.
            json scalar;
            if (!json5_read_value(p, &scalar, depth + 1)) return false;
            (*out)[key] = std::move(scalar);
        }
        if (!json5_skip_space(p)) return false;
        if (json5_at_end(p)) return json5_fail(p, "unterminated object");
        if (p->text[p->at] == ',') {
            p->at++;
            continue;
        }
        if (p->text[p->at] == '}') {
            p->at++;
            return true;
        }
        return json5_fail(p, "expected ',' or '}'");
    }
}

static bool json5_read_array(Json5_Parser* p, json* out, int depth) {
    p->at++;  // '['
    *out = json::array();
    while (true) {
        if (!json5_skip_space(p)) return false;
        if (json5_at_end(p)) return json5_fail(p, "unterminated array");
        // Accepts an empty array and a trailing comma. In "[1,,2]" the second comma is read as a
        // value and fails.
        if (p->text[p->at] == ']') {
            p->at++;
            return true;
        }
        char c = p->text[p->at];
        if (c == '{' || c == '[') {
            // The null is a placeholder that the nested reader overwrites. The reference to the
            // last element stays valid because nothing is pushed to this array until that call
            // returns.
            out->push_back(nullptr);
            if (!json5_read_value(p, &out->back(), depth + 1)) return false;
        } else {
            json scalar;
            if (!json5_read_value(p, &scalar, depth + 1)) return false;
            out->push_back(std::move(scalar));
        }
        if (!json5_skip_space(p)) return false;
        if (json5_at_end(p)) return json5_fail(p, "unterminated array");
        if (p->text[p->at] == ',') {
            p->at++;
            continue;
        }
        if (p->text[p->at] == ']') {
            p->at++;
            return true;
        }
        return json5_fail(p, "expected ',' or ']'");
    }
}

static bool json5_read_value(Json5_Parser* p, json* out, int depth) {
    // The outermost value has depth 0, so depths up to 256 pass. Scalars count as well: one inside
    // 257 nested arrays has depth 257 and is refused.
    if (depth > json5_max_depth) return json5_fail(p, "nesting too deep");
    if (json5_at_end(p)) return json5_fail(p, "missing value");
    char c = p->text[p->at];
    switch (c) {
    case '{': return json5_read_object(p, out, depth);
    case '[': return json5_read_array(p, out, depth);
    case '"': case '\'': {
        std::string value;
        if (!json5_read_string(p, &value)) return false;
        *out = std::move(value);
        return true;
    }
    default: break;
    }
    // The words need a whole match, so "nullx" falls through to the error at the end.
    if (json5_match_word(p, "true")) {
        *out = true;
        return true;
    }
    if (json5_match_word(p, "false")) {
        *out = false;
        return true;
    }
    if (json5_match_word(p, "null")) {
        *out = nullptr;
        return true;
    }
    // "I" and "N" lead to Infinity and NaN, which the number reader handles along with their
    // signs.
    if (c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 'I' || c == 'N') {
        return json5_read_number(p, out);
    }
    return json5_fail(p, "unexpected character");
}

Json5_Result parse_json5(std::string_view text) {
    Json5_Parser parser;
    parser.text = text;
    Json5_Result result;
    if (json5_skip_space(&parser)) {
        // The body runs only when a value was read and other text follows it. Empty input fails
        // earlier with "missing value".
        if (json5_read_value(&parser, &result.value, 0) && json5_skip_space(&parser) && !json5_at_end(&parser)) {
            json5_fail(&parser, "unexpected text after the value");
        }
    }
    // Taken from the flag, not from the calls above, so an error after a full value, such as an
    // unterminated comment, also clears complete while the value is kept.
    result.complete = !parser.failed;
    result.error_offset = parser.error_offset;
    result.error = std::move(parser.error);
    return result;
}
