// History translation records and their stored segments text.
#include <gtest/gtest.h>

#include "storage/history_translation.h"

// Builds a detected document with one unit per source/translation pair. The whole text and the
// confidence are fixed, and the first test checks for exactly those values.
static Document translated_document(std::vector<std::pair<std::string, std::string>> units) {
    Document document{};
    document.text = "whole text";
    document.detection_confidence = 0.75f;
    document.detected = true;
    for (auto& [source, translation] : units) {
        Translation_Unit unit{};
        unit.source_text = source;
        unit.translation = translation;
        document.units.push_back(unit);
    }
    return document;
}

TEST(History_Translation, FromDocumentNeedsEveryUnitUnlessPartial) {
    // The middle translation is only spaces, which counts as missing. Without the partial flag,
    // that one unit makes the whole result an empty record.
    Document document = translated_document({{"Eins.", "One."}, {"Zwei.", "  "}, {"Drei.", "Three."}});
    EXPECT_EQ(history_translation_from_document(document, false), History_Translation{});
    History_Translation partial = history_translation_from_document(document, true);
    EXPECT_EQ(partial.source_text, "whole text");
    EXPECT_FLOAT_EQ(partial.detection_confidence, 0.75f);
    EXPECT_TRUE(partial.has_detection_confidence);
    ASSERT_EQ(partial.segments.size(), 3u);
    // A partial record keeps the blank unit in its place, spaces included, so segment indexes
    // still line up with the document's units.
    EXPECT_EQ(partial.segments[1], (Stored_History_Segment{"Zwei.", "  "}));
    EXPECT_EQ(history_translation_from_document(translated_document({}), false), History_Translation{});

    History_Translation full = history_translation_from_document(translated_document({{"a", " b "}}), false);
    EXPECT_EQ(full.segments, (std::vector<Stored_History_Segment>{{"a", " b "}}));  // untrimmed
    EXPECT_TRUE(history_translation_equal(clone_history_translation(full), full));
    free_history_translation(&full);
    EXPECT_EQ(full, History_Translation{});
}

TEST(History_Translation, SegmentsRoundTripAsJson) {
    History_Translation record{};
    record.source_text = "src";
    // These pairs cover quotes, backslashes, LF, CRLF, an empty pair, multi-byte UTF-8 and a
    // control byte, all of which must survive unchanged.
    record.segments = {{"say \"hi\"", "back\\slash"}, {"two\nlines", "zwei\r\nZeilen"}, {"", ""},
                       {"\xE6\x97\xA5\xE6\x9C\xAC", "\x01 control"}};
    std::string text;
    ASSERT_TRUE(encode_history_translation(record, &text));
    // Line breaks inside segments must be escaped, so the stored form stays on one line.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // The 12 characters fix the key order, source first, and the absence of spaces between tokens.
    EXPECT_EQ(text.substr(0, 12), R"([{"source":")");
    // The encoded text carries only the segments; the record's source text comes from the first
    // argument.
    History_Translation back = decode_history_translation("src", text);
    EXPECT_EQ(back.segments, record.segments);
    EXPECT_EQ(back.source_text, "src");

    History_Translation empty{};
    // The old content shows that encoding replaces the output. A record with no segments gives an
    // empty string, not "[]".
    text = "stale";
    ASSERT_TRUE(encode_history_translation(empty, &text));
    EXPECT_EQ(text, "");
    EXPECT_TRUE(decode_history_translation("s", "").segments.empty());
}

// Text that does not parse as a JSON array of objects is split into lines, one translation each,
// so "[1,2]" becomes a single segment. In real JSON, outer spaces and unknown keys are ignored,
// and {} still yields a blank segment.
TEST(History_Translation, OlderLineFormAndBrokenJson) {
    struct Case {
        const char* name;
        const char* text;
        std::vector<std::string> translations;
    } cases[] = {
        {"crlf lines", "first\r\nsecond", {"first", "second"}},
        {"empty line kept", "a\n\nc", {"a", "", "c"}},
        {"single", "only", {"only"}},
        {"bracket but not json", "[not json\nsecond", {"[not json", "second"}},
        {"array of non-objects", "[1,2]", {"[1,2]"}},
        {"padded json", "  [{\"source\":\"s\",\"translation\":\"t\",\"x\":1},{}]  ", {"t", ""}},
    };
    for (const Case& c : cases) {
        History_Translation record = decode_history_translation("src", c.text);
        std::vector<std::string> translations;
        for (const Stored_History_Segment& segment : record.segments) {
            translations.push_back(segment.translated_text);
        }
        EXPECT_EQ(translations, c.translations) << c.name;
    }
    History_Translation lines = decode_history_translation("src", "a\nb");
    // The line form holds translations only, so the source side stays empty.
    EXPECT_EQ(lines.segments[0].source_text, "");
}

TEST(History_Translation, CaptureTextPrefersMatchingSegmentation) {
    History_Translations translations{};
    // The padded source still matches "Hallo Welt", so outer whitespace is ignored. Joining
    // "Hello", "" and "World" with newlines gives the blank line expected below.
    translations[0] = {"  Hallo Welt ", {{"Hallo", "Hello"}, {"", ""}, {"Welt", "World"}}};
    translations[1] = {"edited away", {{"x", "Newline text"}}};
    translations[2] = {"Hallo Welt", {{"Hallo Welt", "  "}}};

    History_Translation_Source capture{"Hallo Welt", Text_Segmentation::Newline, &translations};
    EXPECT_EQ(history_translation_text(capture), "Hello\n\nWorld");  // Newline no longer matches: Sentence

    capture.text_segmentation = Text_Segmentation::Whole_Text;  // matches but blank: next candidate
    EXPECT_EQ(history_translation_text(capture), "Hello\n\nWorld");

    capture.source_text = "something else";
    EXPECT_EQ(history_translation_text(capture), "");
    // Whole_Text is still selected but its source differs, so the lookup falls through to the
    // Newline entry.
    capture.source_text = "edited away";
    EXPECT_EQ(history_translation_text(capture), "Newline text");
    capture.translations = nullptr;
    EXPECT_EQ(history_translation_text(capture), "");
}
