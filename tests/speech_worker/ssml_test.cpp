// Request text -> speakable units, escaping and the SSML document with its offset maps.
#include <gtest/gtest.h>

#include "speech_worker/speech_worker.h"

namespace {

// Unit positions are byte offsets into the request text with the end exclusive, so "é" runs from 0
// to 2.
struct Unit_Case {
    const char* name;
    std::string text;
    std::vector<Speakable_Unit> units;
    std::string body;   // the SSML between the prosody tags
};

// The first percent sign, quote and bracket in a row end the rate attribute. Locale and voice
// cannot produce that sequence earlier, because their quotes and brackets are escaped.
std::string body_of(const Ssml_Document& document) {
    size_t open = document.ssml.find("%\">") + 3;
    return document.ssml.substr(open, document.ssml.find("</prosody>") - open);
}

}  // namespace

TEST(SpeakableUnits, LineBreaksAndBlanks) {
    // A single break becomes a space and takes in the blanks after it; after a blank it yields no
    // unit, so in "a \nb" byte 2 belongs to none. Two or more breaks become two line feed units,
    // the second covering the rest: in "a\n\n\nb" it spans 2 to 4. Breaks and blanks at the very
    // end disappear.
    const Unit_Case cases[] = {
        {"single LF is a space", "a\nb", {{"a", 0, 1}, {" ", 1, 2}, {"b", 2, 3}}, "a b"},
        {"break after a blank is dropped", "a \nb", {{"a", 0, 1}, {" ", 1, 2}, {"b", 3, 4}}, "a b"},
        {"break and blanks at the end", "a\n   ", {{"a", 0, 1}}, "a"},
        {"blank line of CR LF", "a\r\n\r\nb", {{"a", 0, 1}, {"\n", 1, 3}, {"\n", 3, 5}, {"b", 5, 6}}, "a\n\nb"},
        {"blank line with blanks", "a\n \n b",
         {{"a", 0, 1}, {"\n", 1, 2}, {"\n", 2, 4}, {" ", 4, 5}, {"b", 5, 6}}, "a\n\n b"},
        {"lone CR", "a\rb", {{"a", 0, 1}, {" ", 1, 2}, {"b", 2, 3}}, "a b"},
        {"break then blanks then text", "a\n\t b", {{"a", 0, 1}, {" ", 1, 4}, {"b", 4, 5}}, "a b"},
        {"leading break", "\nb", {{" ", 0, 1}, {"b", 1, 2}}, " b"},
        {"multibyte code points", "é😀", {{"é", 0, 2}, {"😀", 2, 6}}, "é😀"},
        {"three breaks make one blank line", "a\n\n\nb", {{"a", 0, 1}, {"\n", 1, 2}, {"\n", 2, 4}, {"b", 4, 5}},
         "a\n\nb"},
    };
    for (const Unit_Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Speakable_Unit> units = split_speakable_units(c.text);
        // The counts must agree before the loop indexes both lists.
        ASSERT_EQ(units.size(), c.units.size());
        for (size_t i = 0; i < units.size(); i++) {
            EXPECT_EQ(units[i].text, c.units[i].text) << i;
            EXPECT_EQ(units[i].source_start, c.units[i].source_start) << i;
            EXPECT_EQ(units[i].source_end, c.units[i].source_end) << i;
        }
        EXPECT_EQ(body_of(build_ssml(c.text, "en-US", "v", 0)), c.body);
    }
}

TEST(StrictUtf8, RejectsEveryIllFormedSequence) {
    // Each entry breaks one rule of UTF-8. F4 90 80 80 would be U+110000, one past the last code
    // point, and ED A0 80 would be U+D800.
    const std::pair<const char*, std::string> bad[] = {
        {"overlong NUL", "\xC0\x80"},
        {"surrogate", "\xED\xA0\x80"},
        {"overlong three bytes", "\xE0\x80\xAF"},
        {"overlong four bytes", "\xF0\x80\x80\xAF"},
        {"above U+10FFFF", "\xF4\x90\x80\x80"},
        {"lead F5", "\xF5\x80\x80\x80"},
        {"lone continuation", "a\x80"},
        {"cut off", "a\xE2\x82"},
        {"bad continuation", "\xE2\x28\xA1"},
    };
    for (const auto& [name, text] : bad) {
        SCOPED_TRACE(name);
        try {
            decode_utf8_strict(text);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& failure) {
            EXPECT_STREQ(failure.what(), "invalid_utf8");
        }
        // Locale and voice are written into the same document as the text, so bad bytes in either
        // must be refused as well.
        EXPECT_THROW(build_ssml("ok", text, "v", 0), std::runtime_error) << "locale";
        EXPECT_THROW(build_ssml("ok", "en", text, 0), std::runtime_error) << "voice";
    }
    // The highest code point and U+FFFF are well formed. The three points start at bytes 0, 1 and
    // 5, and the last one ends at 8.
    std::vector<Decoded_Code_Point> points = decode_utf8_strict("a\xF4\x8F\xBF\xBF\xEF\xBF\xBF");
    ASSERT_EQ(points.size(), 3u);
    EXPECT_EQ(points[1].code_point, 0x10FFFFu);
    EXPECT_EQ(points[1].byte_start, 1u);
    EXPECT_EQ(points[2].code_point, 0xFFFFu);
    EXPECT_EQ(points[2].byte_end, 8u);
}

TEST(SsmlEscaping, EscapeAndUnescape) {
    EXPECT_EQ(xml_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
    EXPECT_EQ(xml_unescape("a&amp;b&lt;c&gt;d&quot;e&apos;f"), "a&b<c>d\"e'f");
    // An entity whose ampersand is itself escaped decodes to the entity text.
    EXPECT_EQ(xml_unescape("&amp;lt;"), "&lt;");
    // Decoding is a single pass: the result still looks like an entity but is not decoded again.
    EXPECT_EQ(xml_unescape("&amp;amp;"), "&amp;");
    // A bare ampersand, an unknown name and an entity without its semicolon stay as they are.
    EXPECT_EQ(xml_unescape("& &x; &amp"), "& &x; &amp");
}

TEST(SsmlDocument, PrefixRateAndLangElement) {
    Ssml_Document plain = build_ssml("Hi", "en-US", "en-US-JennyNeural", 25);
    EXPECT_EQ(plain.ssml,
              "<speak version=\"1.0\" xmlns=\"http://www.w3.org/2001/10/synthesis\" xml:lang=\"en-US\">"
              "<voice name=\"en-US-JennyNeural\"><prosody rate=\"+25%\">Hi</prosody></voice></speak>");
    // Zero carries a plus sign like the positive rates; only negative ones get a minus.
    EXPECT_NE(build_ssml("Hi", "en", "v", 0).ssml.find("rate=\"+0%\""), std::string::npos);
    EXPECT_NE(build_ssml("Hi", "en", "v", -20).ssml.find("rate=\"-20%\""), std::string::npos);
    Ssml_Document multi = build_ssml("Hi", "de-DE", "en-US-AvaMultilingualNeural", 0);
    // Here a lang element sits between voice and prosody, which the plain document above does not
    // have; the closing tags must mirror that nesting.
    EXPECT_NE(multi.ssml.find("<voice name=\"en-US-AvaMultilingualNeural\"><lang xml:lang=\"de-DE\"><prosody"),
              std::string::npos);
    EXPECT_NE(multi.ssml.find("</prosody></lang></voice></speak>"), std::string::npos);
    EXPECT_EQ(plain.spoken_text, "Hi");
    Ssml_Document escaped = build_ssml("x", "a\"b", "<v>", 0);
    // Locale and voice end up inside quoted attributes, so a quote or bracket in them has to be
    // escaped to keep the markup whole.
    EXPECT_NE(escaped.ssml.find("xml:lang=\"a&quot;b\""), std::string::npos);
    EXPECT_NE(escaped.ssml.find("name=\"&lt;v&gt;\""), std::string::npos);
}

TEST(SsmlDocument, OffsetMapsPointBackToTheRequestText) {
    Ssml_Document document = build_ssml("Tom & Jerry", "en-US", "v", 0);
    // A byte position from find serves for all three offset kinds here because everything before
    // the text is ASCII.
    uint64_t prefix = document.ssml.find("Tom");
    uint64_t amp = document.ssml.find("&amp;");
    ASSERT_EQ(amp, prefix + 4);
    for (int kind = 0; kind < 3; kind++) {
        EXPECT_EQ(document.maps[kind].start_map.at(prefix), 0u);
        EXPECT_EQ(document.maps[kind].start_map.at(amp), 4u);
        // The escaped ampersand takes five characters of SSML but one byte of the request, so its
        // end at amp + 5 maps to 5, just after source byte 4.
        EXPECT_EQ(document.maps[kind].end_map.at(amp + 5), 5u);
        EXPECT_EQ(document.maps[kind].end_map.rbegin()->second, 11u);
    }
    // One segment per code point, escaped or not, so index 4 is the ampersand.
    ASSERT_EQ(document.segments.size(), 11u);
    EXPECT_EQ(document.segments[4].source_start, 4u);
    EXPECT_EQ(document.segments[4].spoken_start, 4u);
    EXPECT_EQ(document.segments[4].spoken_end, 5u);

    // One code point above U+FFFF: 4 bytes, 2 UTF-16 units, 1 code point.
    Ssml_Document astral = build_ssml("\xF0\x9F\x98\x80!", "en", "v", 0);
    uint64_t start = astral.ssml.find("\xF0\x9F\x98\x80");
    // The exclamation mark starts 4 bytes, 2 UTF-16 units or 1 code point after the emoji, and
    // each kind must map its own offset to source byte 4.
    EXPECT_EQ(astral.maps[offset_bytes].start_map.at(start + 4), 4u);
    EXPECT_EQ(astral.maps[offset_utf16].start_map.at(start + 2), 4u);
    EXPECT_EQ(astral.maps[offset_code_points].start_map.at(start + 1), 4u);
    uint64_t counters[3] = {0, 0, 0};
    // Adds to the running counters in the order bytes, UTF-16 units, code points.
    advance_offsets(counters, "\xF0\x9F\x98\x80");
    EXPECT_EQ(counters[0], 4u);
    EXPECT_EQ(counters[1], 2u);
    EXPECT_EQ(counters[2], 1u);

    // Offsets count from the SSML's first character; a non-ASCII voice shifts the kinds apart.
    Ssml_Document shifted = build_ssml("a", "en", "\xC3\xA9", 0);
    uint64_t a_byte = shifted.ssml.find(">a<") + 1;
    EXPECT_EQ(shifted.maps[offset_bytes].start_map.begin()->first, a_byte);
    // The voice name is two bytes but one code point, so the code point offset of the text is one
    // lower. As the first key in the map is the text itself, the markup before it has no entries.
    EXPECT_EQ(shifted.maps[offset_code_points].start_map.begin()->first, a_byte - 1);
}

TEST(SsmlDocument, NormalizedUnitTextIsTheSpokenForm) {
    EXPECT_EQ(normalized_unit_text("a\nb"), "a b");
    // Each CR LF pair counts as one break, so two pairs leave two line feeds and no CR.
    EXPECT_EQ(normalized_unit_text("a\r\n\r\nb"), "a\n\nb");
    EXPECT_EQ(normalized_unit_text("a \nb"), "a b");
}
