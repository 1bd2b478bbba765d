/*
 * Follows typed text from raw input to a Document: normalising and checking it, cutting it into
 * translation units, then cloning, clearing, resegmenting and freeing the result. The tests build
 * their documents with text_document and set extra fields by hand where a later step has to keep
 * or drop them. The units and the optional cache namespace go together: operations that discard
 * the units also reset the namespace, while a clone keeps both.
 */
#include <gtest/gtest.h>

#include "domain/document.h"

// Collects the unit texts in order, so one comparison catches a missing, extra or misplaced unit
// and a failure prints the whole list.
static std::vector<std::string> unit_texts(const Document& document) {
    std::vector<std::string> texts;
    for (const Translation_Unit& unit : document.units) texts.push_back(unit.source_text);
    return texts;
}

// The piece may be a multi-byte character, so `times` counts pieces rather than bytes. Zero gives
// an empty string.
static std::string repeat(std::string_view piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; i++) out += piece;
    return out;
}

TEST(NormalizeTextInput, ChecksAndNormalises) {
    // Text and error exclude each other: a rejected row has empty text and an accepted one an
    // empty error. The limit counts characters, not bytes, so 8,000 copies of a three-byte
    // character pass at 24,000 bytes while 8,001 letters fail. "\r\n" is one break, but "\r\r" is
    // two.
    struct Case {
        std::string input;
        std::string text;
        std::string error;
    } cases[] = {
        {"", "", "Enter or copy some text before translating"},
        {" \t\r\n \n", "", "Enter or copy some text before translating"},
        {"\xE3\x80\x80\xC2\xA0", "", "Enter or copy some text before translating"},  // ideographic + no-break space
        {"ab\xC0\x80", "", "Text input is not valid UTF-8"},                          // overlong
        {"ab\xED\xA0\x80", "", "Text input is not valid UTF-8"},                      // surrogate
        {"a\r\nb\rc\n", "a\nb\nc", ""},
        {"a\r\rb", "a\n\nb", ""},
        {"  hello  ", "hello", ""},
        {repeat("\xE4\xB8\xAD", 8000) + "\n\n\n", repeat("\xE4\xB8\xAD", 8000), ""},  // trailing breaks do not count
        {repeat("a", 8001), "", "Text input cannot exceed 8,000 characters"},
    };
    for (const Case& c : cases) {
        Normalized_Text_Input result = normalize_text_input(c.input);
        // The message shows just the first 40 bytes of the input, since some rows are thousands of
        // bytes long.
        EXPECT_EQ(result.error, c.error) << c.input.substr(0, 40);
        EXPECT_EQ(result.text, c.text) << c.input.substr(0, 40);
    }
}

TEST(TextDocument, CutsTypedTextBySegmentation) {
    // In Sentence mode a single line break turns into a space and a blank line ends the unit even
    // without punctuation. Newline mode trims the pieces and drops blank ones, so a text of
    // nothing but whitespace gives no units. Whole_Text keeps the input untouched, outer spaces
    // and "\r\n" included.
    struct Case {
        const char* text;
        Text_Segmentation segmentation;
        std::vector<std::string> units;
    } cases[] = {
        {"Hello. World.\n\nNext one", Text_Segmentation::Sentence, {"Hello.", "World.", "Next one"}},
        {"no end here\nstill same\n\nother", Text_Segmentation::Sentence, {"no end here still same", "other"}},
        {"  a. b  ", Text_Segmentation::Sentence, {"a. b"}},  // "a." is an initial: no sentence end
        {"one\r\n\r\ntwo", Text_Segmentation::Newline, {"one", "two"}},
        {"\n \n\t\n", Text_Segmentation::Newline, {}},
        {"\n \n\t\n", Text_Segmentation::Sentence, {}},
        {"  one\ntwo  ", Text_Segmentation::Whole_Text, {"  one\ntwo  "}},
        {"日本語です。次\n\n文", Text_Segmentation::Sentence, {"日本語です。", "次", "文"}},
        {"First line\r\nstill first.\r\n\r\nSecond", Text_Segmentation::Sentence, {"First line still first.", "Second"}},
        {"Dr. Who\r\n\r\nMr.\n\nX", Text_Segmentation::Sentence, {"Dr. Who", "Mr.", "X"}},  // a blank line always closes
        {"a\r\n\r\n b \r\n", Text_Segmentation::Newline, {"a", "b"}},
        {"a\r\nb", Text_Segmentation::Whole_Text, {"a\r\nb"}},
    };
    for (const Case& c : cases) {
        Document document = text_document(c.text, 42, c.segmentation);
        EXPECT_EQ(unit_texts(document), c.units) << c.text;
        EXPECT_EQ(document.id, 42);
        EXPECT_EQ(document.input_source, Input_Source::Text);
        EXPECT_EQ(document.segmentation, c.segmentation);
        // The document keeps the text exactly as given, even where units were joined or trimmed. A
        // unit's source_text is therefore not always a substring of it: "no end here\nstill same"
        // becomes "no end here still same".
        EXPECT_EQ(document.text, c.text);
        EXPECT_TRUE(document.lines.empty());
        for (const Translation_Unit& unit : document.units) {
            // Typed text has no lines to take a position from, so the quads stay at their default
            // value.
            EXPECT_EQ(unit.quad, Quad{});
            EXPECT_TRUE(unit.translation.empty());
        }
    }
}

TEST(TextDocument, WholeTextUnitCoversTheText) {
    Document document = text_document("ab\ncd", 1, Text_Segmentation::Whole_Text);
    // Stops the test here if the count is wrong, before units[0] is read.
    ASSERT_EQ(document.units.size(), 1u);
    EXPECT_EQ(document.units[0].start, 0);
    // The end is exclusive: "ab\ncd" has five bytes at offsets 0 to 4. Both line indexes stay 0
    // although the text contains a break.
    EXPECT_EQ(document.units[0].end, 5);
    EXPECT_EQ(document.units[0].first_line, 0);
    EXPECT_EQ(document.units[0].last_line, 0);
}

TEST(Document, CloneIsDeepAndKeepsAnEmptyNamespace) {
    Document document = text_document("One. Two.", 7, Text_Segmentation::Sentence);
    // An empty string is a set value and differs from no value at all, so the copy has to preserve
    // that distinction.
    document.translation_cache_namespace = std::string();
    document.units[0].translation = "Eins.";
    Document_Line line;
    line.text = "x";
    // The last value, 9, is the saved_card_id read back from the copy below, which shows that
    // nested tokens are copied as well.
    line.tokens.push_back({"x", "x", 0.5f, {}, 0, 1, 9});
    document.lines.push_back(line);
    Document copy = clone_document(document, 8);
    EXPECT_EQ(copy.id, 8);
    ASSERT_TRUE(copy.translation_cache_namespace.has_value());
    EXPECT_EQ(*copy.translation_cache_namespace, "");
    EXPECT_EQ(copy.units[0].translation, "Eins.");
    EXPECT_EQ(copy.lines[0].tokens[0].saved_card_id, 9);
    // Changing the original after the copy proves that the two do not share unit storage.
    document.units[0].translation = "changed";
    EXPECT_EQ(copy.units[0].translation, "Eins.");
}

TEST(Document, FreeZeroesAndCanRepeat) {
    Document document = text_document("One. Two.", 7, Text_Segmentation::Sentence);
    document.translation_cache_namespace = "azure";
    free_document(document);
    EXPECT_EQ(document.id, 0);
    EXPECT_TRUE(document.text.empty());
    EXPECT_TRUE(document.units.empty());
    EXPECT_FALSE(document.translation_cache_namespace.has_value());
    // The second call meets a document that is already empty and must leave it in the same state.
    free_document(document);
    // The source no longer says Text, as text_document had set it, but is back at OCR.
    EXPECT_EQ(document.input_source, Input_Source::OCR);
}

TEST(Document, ClearSentencesDropsUnitsAndNamespaceOnly) {
    Document document = text_document("One. Two.", 7, Text_Segmentation::Sentence);
    document.translation_cache_namespace = "azure";
    clear_document_sentences(document);
    EXPECT_TRUE(document.units.empty());
    EXPECT_FALSE(document.translation_cache_namespace.has_value());
    // The text survives, so units can be built from it again.
    EXPECT_EQ(document.text, "One. Two.");
}

TEST(Document, ResegmentTypedTextGivesTheWholeTextUnit) {
    Document document = text_document("One. Two.", 7, Text_Segmentation::Newline);
    document.translation_cache_namespace = "azure";
    // For typed text the requested mode is recorded but does not cut: the result is one unit,
    // whereas text_document splits "Hello. World." in two under the same mode. The namespace is
    // reset because the units it went with are replaced.
    resegment_document(document, Text_Segmentation::Sentence);
    EXPECT_EQ(unit_texts(document), std::vector<std::string>{"One. Two."});
    EXPECT_EQ(document.segmentation, Text_Segmentation::Sentence);
    EXPECT_FALSE(document.translation_cache_namespace.has_value());
}
