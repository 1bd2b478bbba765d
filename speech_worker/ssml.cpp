// Request text -> SSML: the strict UTF-8 decoder, the split into speakable units (a single line break is
// spoken as one space, a blank line as two line feeds), XML escaping, and the SSML document with its three
// offset maps (UTF-8 bytes, UTF-16 units, code points) from SSML positions back to request bytes.
#include "speech_worker/speech_worker.h"

#include <stdexcept>

// Takes the sequence length and first bits from the lead byte, then shifts in six bits per
// continuation byte: C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9. The resulting byte ranges are
// contiguous and in order; empty text gives an empty list.
std::vector<Decoded_Code_Point> decode_utf8_strict(std::string_view text) {
    std::vector<Decoded_Code_Point> out;
    out.reserve(text.size());
    size_t i = 0;
    auto fail = [] { throw std::runtime_error("invalid_utf8"); };
    while (i < text.size()) {
        uint8_t lead = static_cast<uint8_t>(text[i]);
        size_t length;
        uint32_t value, minimum;
        // C0 and C1 could only start overlong forms and F5 and above would exceed U+10FFFF, so
        // these leads, like a stray continuation byte, match no branch and fail.
        if (lead < 0x80) { length = 1; value = lead; minimum = 0; }
        else if (lead >= 0xC2 && lead <= 0xDF) { length = 2; value = lead & 0x1F; minimum = 0x80; }
        else if (lead >= 0xE0 && lead <= 0xEF) { length = 3; value = lead & 0x0F; minimum = 0x800; }
        else if (lead >= 0xF0 && lead <= 0xF4) { length = 4; value = lead & 0x07; minimum = 0x10000; }
        else fail();
        // Must come before the loop, so that a sequence cut off by the end of the text is refused
        // and not read past the end.
        if (text.size() - i < length) fail();
        for (size_t k = 1; k < length; k++) {
            uint8_t byte = static_cast<uint8_t>(text[i + k]);
            if (byte < 0x80 || byte > 0xBF) fail();
            value = (value << 6) | (byte & 0x3F);
        }
        // Catches what the lead byte cannot show: E0 80 80 decodes to 0, below the three-byte
        // minimum, and ED A0 80 decodes to the surrogate D800.
        if (value < minimum || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) fail();
        out.push_back({i, i + length, value});
        i += length;
    }
    return out;
}

static bool is_blank(char c) { return c == '\t' || c == '\v' || c == '\f' || c == ' '; }

// Length of the line break at p (2 for CR LF, 1 for a lone CR or LF), 0 when there is none.
static size_t line_break_length(std::string_view text, size_t p) {
    // Positions at or past the end are allowed, so callers can scan up to the end without a check
    // of their own.
    if (p >= text.size()) return 0;
    if (text[p] == '\r') return p + 1 < text.size() && text[p + 1] == '\n' ? 2 : 1;
    return text[p] == '\n' ? 1 : 0;
}

std::vector<Speakable_Unit> split_speakable_units(std::string_view text) {
    std::vector<Decoded_Code_Point> points = decode_utf8_strict(text);
    std::vector<Speakable_Unit> units;
    size_t next_point = 0;   // index into points of the code point at or after p
    size_t p = 0;
    while (p < text.size()) {
        if (size_t first = line_break_length(text, p)) {
            size_t h = p + first;
            size_t l = h;
            bool blank_line = false;
            // Each pass skips blanks and then needs another break; l ends just past the last one.
            // In "a\n \n  b" h is 2 and l is 4, and the two spaces after l become units of their
            // own.
            for (size_t q = h;;) {
                while (q < text.size() && is_blank(text[q])) q++;
                size_t next = line_break_length(text, q);
                if (!next) break;
                q += next;
                l = q;
                blank_line = true;
            }
            size_t resume;
            if (blank_line) {
                // However many breaks follow, two units cover them all: the first break, then the
                // rest up to l.
                units.push_back({"\n", p, h});
                units.push_back({"\n", h, l});
                resume = l;
            } else {
                size_t q = h;
                while (q < text.size() && is_blank(text[q])) q++;
                // A break that ends the text or follows a blank adds no unit; that blank is
                // already a unit. Otherwise the space also covers the indentation: "a\n  b" gives
                // " " for bytes 1 to 4.
                if (q < text.size() && !(p > 0 && is_blank(text[p - 1]))) units.push_back({" ", p, q});
                resume = q;
            }
            // p can jump over several code points here, so next_point has to catch up: the code
            // below relies on points[next_point] starting at p.
            p = resume;
            while (next_point < points.size() && points[next_point].byte_start < p) next_point++;
            continue;
        }
        const Decoded_Code_Point& point = points[next_point++];
        units.push_back({std::string(text.substr(point.byte_start, point.byte_end - point.byte_start)),
                         point.byte_start, point.byte_end});
        p = point.byte_end;
    }
    return units;
}

// Gives text the same form as the spoken text of the SSML document: "a\r\nb" becomes "a b".
std::string normalized_unit_text(std::string_view text) {
    std::string out;
    for (const Speakable_Unit& unit : split_speakable_units(text)) out += unit.text;
    return out;
}

// Replaces every `from` by `to`, scanning left to right and resuming after the inserted text.
static std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

std::string xml_unescape(std::string_view text) {
    // "&amp;" last, so "&amp;lt;" decodes to the entity text "&lt;" and not to "<".
    std::string out = replace_all(std::string(text), "&lt;", "<");
    out = replace_all(std::move(out), "&gt;", ">");
    out = replace_all(std::move(out), "&quot;", "\"");
    out = replace_all(std::move(out), "&apos;", "'");
    return replace_all(std::move(out), "&amp;", "&");
}

// The text must hold whole code points, since it is decoded strictly. U+1F600 adds 4 bytes, 2
// UTF-16 units and 1 code point.
void advance_offsets(uint64_t counters[3], std::string_view text) {
    for (const Decoded_Code_Point& point : decode_utf8_strict(text)) {
        counters[offset_bytes] += point.byte_end - point.byte_start;
        counters[offset_utf16] += point.code_point > 0xFFFF ? 2 : 1;
        counters[offset_code_points] += 1;
    }
}

Ssml_Document build_ssml(std::string_view text, std::string_view locale, std::string_view voice, int rate_percent) {
    Ssml_Document document;
    document.text = std::string(text);
    bool multilingual = voice.find("MultilingualNeural") != std::string_view::npos;

    std::string& ssml = document.ssml;
    ssml = "<speak version=\"1.0\" xmlns=\"http://www.w3.org/2001/10/synthesis\" xml:lang=\"";
    ssml += xml_escape(locale);
    ssml += "\"><voice name=\"";
    ssml += xml_escape(voice);
    ssml += "\">";
    if (multilingual) ssml += "<lang xml:lang=\"" + xml_escape(locale) + "\">";
    ssml += "<prosody rate=\"";
    // A negative number brings its own sign: 10 gives "+10%", -20 gives "-20%".
    ssml += rate_percent >= 0 ? "+" : "";
    ssml += std::to_string(rate_percent) + "%\">";

    uint64_t counters[3] = {0, 0, 0};
    // Map offsets count from the start of the SSML, so the counters must cover the opening tags
    // before the first unit.
    advance_offsets(counters, ssml);
    for (const Speakable_Unit& unit : split_speakable_units(text)) {
        // Starts and ends need separate maps because they can differ at the same SSML offset: in
        // "a \nb" the space ends at source byte 2, while "b" starts at 3.
        for (int kind = 0; kind < 3; kind++) document.maps[kind].start_map[counters[kind]] = unit.source_start;
        uint64_t spoken = document.spoken_text.size();
        document.segments.push_back({unit.source_start, unit.source_end, spoken, spoken + unit.text.size()});
        std::string escaped = xml_escape(unit.text);
        ssml += escaped;
        // Counts the escaped form, while the segment above counts the unescaped one: "&" is one
        // spoken byte but five SSML positions as "&amp;".
        advance_offsets(counters, escaped);
        document.spoken_text += unit.text;
        for (int kind = 0; kind < 3; kind++) document.maps[kind].end_map[counters[kind]] = unit.source_end;
    }
    ssml += "</prosody>";
    if (multilingual) ssml += "</lang>";
    ssml += "</voice></speak>";
    return document;
}
