/*
 * Checks the path from positioned text lines to translation units: lines get a reading direction
 * and tokens, are put in reading order, and are then cut by sentence, by line or as one whole
 * text. A unit records where it starts in its first line and where it ends in its last, and its
 * box is worked out from the tokens or line shares it touches. Text offsets are in bytes, while
 * boxes are divided by characters, so non-ASCII cases tell the two apart. Coordinates are picked
 * so that a character is usually 10 units wide and the expected boxes can be worked out by hand.
 */
#include <gtest/gtest.h>

#include "domain/document.h"

using Texts = std::vector<std::string>;

// Fills a line in dependency order: the direction is read from the quad and text, and the tokens
// come last because tokens_for_line takes the whole line. The text has been moved into the line by
// then, so later steps must use line.text. Without a quad the line has no position, like typed
// text.
static Document_Line line_of(std::string text, Quad quad = {}) {
    Document_Line line;
    line.text = std::move(text);
    line.quad = quad;
    line.score = 0.9f;
    line.reading_direction = line_reading_direction(line.quad, line.text);
    line.tokens = tokens_for_line(line);
    return line;
}

static std::vector<Document_Line> lines_of(const Texts& texts) {
    std::vector<Document_Line> lines;
    for (const std::string& t : texts) lines.push_back(line_of(t));
    return lines;
}

static Texts sources(const std::vector<Translation_Unit>& units) {
    Texts out;
    for (const Translation_Unit& u : units) out.push_back(u.source_text);
    return out;
}

// Corners run from top left to top right, bottom right and bottom left, with y growing downwards.
// Quads are compared as values, so expected boxes must use the same corner order.
static Quad box(int32_t left, int32_t top, int32_t right, int32_t bottom) {
    return Quad{{{left, top}, {right, top}, {right, bottom}, {left, bottom}}};
}

// What joins two lines depends on the characters at the break: "brown" and "fox" get a space, but
// "state-" and "ment", "it'" and "s", or 日本 and 語 get none. A stop does not end a sentence after
// an abbreviation such as "Dr." or between digits as in "3.50", yet "Ende.Anfang" is cut without a
// space. Blank lines yield no unit.
TEST(SentencesForLines, CutsSentencesAcrossLines) {
    struct Case {
        Texts lines;
        Texts sentences;
    } cases[] = {
        {{"Dr. Smith arrived. He left."}, {"Dr. Smith arrived.", "He left."}},
        {{"Mrs. Jones paid 3.50 dollars. Then she left."}, {"Mrs. Jones paid 3.50 dollars.", "Then she left."}},
        {{"e.g. this one"}, {"e.g. this one"}},
        {{"U.S. Army"}, {"U.S. Army"}},
        {{"He said \xE2\x80\x9CStop.\xE2\x80\x9D Then left."}, {"He said \xE2\x80\x9CStop.\xE2\x80\x9D", "Then left."}},
        {{"Wait... what?"}, {"Wait...", "what?"}},
        {{"Really?! Yes."}, {"Really?!", "Yes."}},
        {{"He met Dr.", "Who next."}, {"He met Dr. Who next."}},        // "Dr." at a line end continues
        {{"The quick brown", "fox jumps."}, {"The quick brown fox jumps."}},
        {{"state-", "ment"}, {"state-ment"}},
        {{"it'", "s"}, {"it's"}},
        {{"日本", "語です。"}, {"日本語です。"}},
        {{"end", "next"}, {"end next"}},
        {{"\xE2\x80\x9CHi.\xE2\x80\x9D  "}, {"\xE2\x80\x9CHi.\xE2\x80\x9D"}},
        {{"Hello. \"World.\""}, {"Hello.", "\"World.\""}},        // an opening quote stays with its sentence
        {{"\xE2\x80\x9CStop. \xE2\x80\x9D Go."}, {"\xE2\x80\x9CStop. \xE2\x80\x9D", "Go."}},
        {{"(See above.) Next."}, {"(See above.)", "Next."}},
        {{"ST. Louis"}, {"ST. Louis"}},                              // abbreviations ignore case
        {{"Version 2.0 is out."}, {"Version 2.0 is out."}},
        {{"x\xC2\xB2.\xC2\xB3 y"}, {"x\xC2\xB2.\xC2\xB3 y"}},          // superscript digits around the stop
        {{"Ende.Anfang"}, {"Ende.", "Anfang"}},
        {{"中文。下一句！好？"}, {"中文。", "下一句！", "好？"}},
        {{"한국어입니다. 다음"}, {"한국어입니다.", "다음"}},
        // A cut-off sequence before a stop: its lead byte is a character of its own and the stop still ends.
        {{"中\xE4\xB8. Next"}, {"中\xE4\xB8.", "Next"}},
        {{"中\xE4。\xB8\xAD"}, {"中\xE4。", "\xB8\xAD"}},
        {{"क्या। हाँ।"}, {"क्या।", "हाँ।"}},
        {{"   ", "", "\xE2\x80\x8B"}, {}},
        {{"..."}, {"..."}},
    };
    for (const Case& c : cases) EXPECT_EQ(sources(sentences_for_lines(lines_of(c.lines))), c.sentences) << c.lines[0];
}

TEST(SentencesForLines, UnitsRecordTheirLinesAndOffsets) {
    std::vector<Document_Line> lines = {line_of("  One two", box(0, 0, 90, 20)), line_of("three. Four", box(0, 30, 110, 50))};
    std::vector<Translation_Unit> units = sentences_for_lines(lines);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].source_text, "One two three.");
    EXPECT_EQ(units[0].first_line, 0);
    EXPECT_EQ(units[0].start, 2);
    EXPECT_EQ(units[0].last_line, 1);
    EXPECT_EQ(units[0].end, 6);
    // Box over the touched tokens: "One", "two" on line 0 (x 20 to 90), "three" on line 1 (x 0 to 50).
    EXPECT_EQ(units[0].quad, box(0, 0, 90, 50));
    EXPECT_EQ(units[1].first_line, 1);
    // The previous sentence ends at 6; the space there is skipped, so "Four" covers bytes 7 to 11.
    // At 10 units a character that gives x 70 to 110.
    EXPECT_EQ(units[1].start, 7);
    EXPECT_EQ(units[1].end, 11);
    EXPECT_EQ(units[1].quad, box(70, 30, 110, 50));
}

// The offset takes in further terminators and closing marks, even past a space: in "Hi. ) There"
// the stop is byte 2 and the bracket byte 4, so the result is 5. With no closing mark after it the
// space is left out, as in "Hi. There", which gives 3. The single letters in "A. B. Cc." do not
// end a sentence. An ellipsis is one character of three bytes, hence 3.
TEST(NextSentenceEnd, ReportsTheOffsetAfterTerminatorsAndClosingMarks) {
    struct Case {
        std::string text;
        int64_t start;
        bool ended;
        int64_t next;
    } cases[] = {
        {"Hi. There", 0, true, 3},
        {"Hi?! There", 0, true, 4},
        {"Hi.) There", 0, true, 4},
        {"Hi. ) There", 0, true, 5},
        {"No end", 0, false, 6},
        {"Hi.", 5, false, 3},
        {"Hi.", -4, true, 3},
        {"A. B. Cc.", 0, true, 9},
        {"\xE2\x80\xA6x", 0, true, 3},
    };
    for (const Case& c : cases) {
        // Starts outside the text are clamped: -4 acts as 0, and 5 acts as the length 3, where
        // nothing is left to end. With no end found, next is the text length.
        Sentence_End end = next_sentence_end(c.text, c.start);
        EXPECT_EQ(end.ended, c.ended) << c.text;
        EXPECT_EQ(end.next, c.next) << c.text;
    }
}

TEST(SpaceTrimming, UsesTheSegmentationWhiteSpace) {
    std::string text = "\xE2\x80\x8B\xC2\xA0 x \xEF\xBB\xBF";  // ZWSP, NBSP, space, x, space, BOM
    // ZWSP takes 3 bytes, NBSP 2 and the space 1, so x is at byte 6.
    EXPECT_EQ(skip_leading_spaces(text, 0), 6);
    EXPECT_EQ(skip_leading_spaces(text, -3), 6);
    EXPECT_EQ(skip_leading_spaces(text, 100), int64_t(text.size()));
    // The result is an exclusive end: x is byte 6, so the text ends at 7, and the space and the
    // three-byte BOM after it are dropped.
    EXPECT_EQ(trim_trailing_spaces(text, int64_t(text.size())), 7);
    EXPECT_EQ(trim_trailing_spaces(text, 1000), 7);
    // Only the bytes before the given end are looked at. The first 6 are white space throughout,
    // so trimming goes back to 0.
    EXPECT_EQ(trim_trailing_spaces(text, 6), 0);
}

TEST(NewlineUnitsForLines, OneUnitPerNonBlankLine) {
    std::vector<Document_Line> lines = lines_of({"  first line  ", "\xC2\xA0\xE2\x80\x8B", "second. line"});
    std::vector<Translation_Unit> units = newline_units_for_lines(lines);
    // The extra parentheses keep the preprocessor from splitting the braced list into macro
    // arguments at its comma. The stop in "second. line" does not cut in this mode.
    EXPECT_EQ(sources(units), (Texts{"first line", "second. line"}));
    EXPECT_EQ(units[0].start, 2);
    EXPECT_EQ(units[0].end, 12);
    EXPECT_EQ(units[1].first_line, 2);
    EXPECT_EQ(units[1].last_line, 2);
}

TEST(ResegmentDocument, RecutsOcrLinesAndFallsBackToTheWholeText) {
    Document document;
    document.lines = {line_of(" Hello there. How", box(10, 10, 180, 30)), line_of("are you?", box(10, 40, 90, 60))};
    document.text = " Hello there. How\nare you?";
    document.translation_cache_namespace = "azure";
    resegment_document(document, Text_Segmentation::Newline);
    EXPECT_EQ(sources(document.units), (Texts{"Hello there. How", "are you?"}));
    // Cutting again clears the cache namespace, which was set to a value before the call.
    EXPECT_FALSE(document.translation_cache_namespace.has_value());
    resegment_document(document, Text_Segmentation::Sentence);
    EXPECT_EQ(sources(document.units), (Texts{"Hello there.", "How are you?"}));
    resegment_document(document, Text_Segmentation::Whole_Text);
    ASSERT_EQ(document.units.size(), 1u);
    EXPECT_EQ(document.units[0].source_text, document.text);  // untrimmed, inner break kept
    EXPECT_EQ(document.units[0].quad, box(10, 10, 180, 60));
    EXPECT_EQ(document.units[0].last_line, 1);
    // Even for the whole text the end is counted within the last line: "are you?" is 8 bytes long.
    EXPECT_EQ(document.units[0].end, 8);

    Document blank;
    blank.text = " \n ";
    append_fallback_translation_unit(blank);
    // This document has no lines and only white space as text, so the fallback adds nothing rather
    // than an empty unit.
    EXPECT_TRUE(blank.units.empty());
}

TEST(LineQuadSpan, InterpolatesAlongTheReadingDirection) {
    Quad q = box(0, 0, 100, 20);
    // The arguments after the quad are start, end and count: characters 1 to 3 of 4 on a width of
    // 100 give x 25 to 75. Right to left, the same measure runs from the right edge, so the first
    // quarter is 75 to 100; vertical lines divide the height from the top.
    EXPECT_EQ(line_quad_span(q, 1, 3, 4, Reading_Direction::Horizontal_Left_To_Right), box(25, 0, 75, 20));
    EXPECT_EQ(line_quad_span(q, 0, 1, 4, Reading_Direction::Horizontal_Right_To_Left), box(75, 0, 100, 20));
    Quad v = box(0, 0, 20, 100);
    EXPECT_EQ(line_quad_span(v, 1, 2, 4, Reading_Direction::Vertical_Right_To_Left), box(0, 25, 20, 50));
    // Clamping: a beyond c, b below a.
    EXPECT_EQ(line_quad_span(q, 9, 2, 4, Reading_Direction::Horizontal_Left_To_Right), box(100, 0, 100, 20));
    // A count of zero gives the leading edge.
    EXPECT_EQ(line_quad_span(q, 0, 1, 0, Reading_Direction::Horizontal_Left_To_Right), box(0, 0, 0, 20));
    // Truncation toward zero on negative coordinates.
    EXPECT_EQ(line_quad_span(box(-10, 0, 0, 10), 1, 2, 3, Reading_Direction::Horizontal_Left_To_Right),
              box(-7, 0, -4, 10));
}

TEST(UnitQuadForLines, ClampsAndFallsBackToTheLineShare) {
    std::vector<Document_Line> lines = {line_of("... !!!", box(0, 0, 70, 10))};  // no tokens at all
    // With no tokens to measure, the box is the unit's share of the line: 7 characters on a width
    // of 70, so 4 to 7 is x 40 to 70.
    EXPECT_EQ(unit_quad_for_lines(lines, 0, 4, 0, 7), box(40, 0, 70, 10));
    // Line indexes out of range are clamped to the only line, so the result matches the call
    // above.
    EXPECT_EQ(unit_quad_for_lines(lines, -5, 4, 9, 7), box(40, 0, 70, 10));
    EXPECT_EQ(unit_quad_for_lines(lines, 0, 5, 0, 5), lines[0].quad);  // nothing touched
    EXPECT_EQ(unit_quad_for_lines({}, 0, 0, 0, 1), Quad{});
    // A line without a position (typed text) and one that is a point elsewhere: every part is that point.
    std::vector<Document_Line> typed = {line_of("One. Two.", Quad{}), line_of("Three.", box(7, 9, 7, 9))};
    EXPECT_EQ(unit_quad_for_lines(typed, 0, 5, 0, 9), Quad{});
    EXPECT_EQ(unit_quad_for_lines(typed, 1, 0, 1, 6), box(7, 9, 7, 9));
    // The unit touches both points, (0, 0) on the first line and (7, 9) on the second, so its box
    // spans the two.
    EXPECT_EQ(unit_quad_for_lines(typed, 0, 5, 1, 3), box(0, 0, 7, 9));
}

TEST(OcrLines, TokensFollowTheTokenRule) {
    struct Case {
        std::string text;
        Texts tokens;
    } cases[] = {
        {"don't-stop now", {"don't-stop", "now"}},
        {"日本語", {"日", "本", "語"}},
        {"x\xC2\xB2", {"x\xC2\xB2"}},
        {"co-op's", {"co-op's"}},
        {"한국어abc", {"한", "국", "어", "abc"}},
        {"cafe\xCC\x81s", {"cafe", "s"}},  // a combining mark ends a token and belongs to none
        {"ab\xFF" "cd", {"ab", "cd"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        Document_Line line = line_of(c.text, box(0, 0, 100, 10));
        Texts got;
        for (const Document_Token& t : line.tokens) {
            got.push_back(t.text);
            // Start and end are byte offsets into the line, end exclusive, so they must cut out
            // exactly the token's text. In the "cafe" case the two-byte accent is skipped and "s"
            // starts at 6.
            EXPECT_EQ(c.text.substr(size_t(t.start), size_t(t.end - t.start)), t.text);
            EXPECT_FLOAT_EQ(t.score, 0.9f);
        }
        EXPECT_EQ(got, c.tokens) << c.text;
    }
    Document_Line line = line_of("ＡＢ cd", box(0, 0, 50, 10));
    ASSERT_EQ(line.tokens.size(), 2u);
    EXPECT_EQ(line.tokens[0].normalized, "ab");
    // Boxes divide by characters, not bytes: the text is 5 characters but 9 bytes, so each
    // character is 10 wide, and the two fullwidth letters take x 0 to 20.
    EXPECT_EQ(line.tokens[0].quad, box(0, 0, 20, 10));
    EXPECT_EQ(line.tokens[1].quad, box(30, 0, 50, 10));
}

TEST(OcrLines, ReadingDirection) {
    // A line counts as vertical only when its height is more than twice its width: 21 against 10
    // passes, while exactly 20 stays horizontal.
    EXPECT_EQ(line_reading_direction(box(0, 0, 10, 21), "abc"), Reading_Direction::Vertical_Right_To_Left);
    EXPECT_EQ(line_reading_direction(box(0, 0, 10, 20), "abc"), Reading_Direction::Horizontal_Left_To_Right);
    // One Hebrew letter is enough to turn a mostly Latin line right to left. The next case expects
    // the same of U+FEFF, the last code point of the Arabic Presentation Forms-B block.
    EXPECT_EQ(line_reading_direction(box(0, 0, 100, 20), "abc \xD7\xA9"), Reading_Direction::Horizontal_Right_To_Left);
    EXPECT_EQ(line_reading_direction(box(0, 0, 100, 20), "\xEF\xBB\xBF"), Reading_Direction::Horizontal_Right_To_Left);
}

TEST(OcrLines, ReadingOrder) {
    // Takes the lines by value, so the sort, which works in place, changes only this copy.
    auto placed = [](std::vector<Document_Line> lines) {
        sort_lines_in_reading_order(lines);
        Texts out;
        for (const Document_Line& l : lines) out.push_back(l.text);
        return out;
    };
    // Rows top to bottom; within a row (centres within the tolerance) left to right.
    EXPECT_EQ(placed({line_of("second", box(0, 40, 100, 60)), line_of("first", box(0, 0, 100, 20))}),
              (Texts{"first", "second"}));
    // Centres 10 apart with heights 20: tolerance exactly 10, so one row ordered by x.
    EXPECT_EQ(placed({line_of("right", box(200, 10, 300, 30)), line_of("left", box(0, 0, 100, 20))}),
              (Texts{"left", "right"}));
    // The centres are at 21 and 10, 11 apart and just over the tolerance of 10, so these are two
    // rows. Height then decides, although "upper" lies further right.
    EXPECT_EQ(placed({line_of("lower", box(0, 11, 100, 31)), line_of("upper", box(200, 0, 300, 20))}),
              (Texts{"upper", "lower"}));
    // Right-to-left rows from the right.
    EXPECT_EQ(placed({line_of("\xD7\x90", box(0, 0, 100, 20)), line_of("\xD7\x91", box(200, 0, 300, 20))}),
              (Texts{"\xD7\x91", "\xD7\x90"}));
    // Vertical columns right to left, each top to bottom.
    EXPECT_EQ(placed({line_of("left column", box(0, 0, 20, 200)), line_of("right low", box(100, 100, 120, 300)),
                      line_of("right top", box(100, 0, 120, 90))}),
              (Texts{"right top", "right low", "left column"}));
    // Stable: equal positions keep their order.
    EXPECT_EQ(placed({line_of("a", box(0, 0, 10, 10)), line_of("b", box(0, 0, 10, 10))}), (Texts{"a", "b"}));
}
