/*
 * Checks when a translation still counts as current for the text in an editor. The first two tests
 * ask translation_source_matches directly, with and without a memo; the last asks
 * translation_is_stale, where the page decides which text counts. Memos and inputs carry over
 * between statements within a test, so the order of the checks matters.
 */
#include "app/translation_freshness.h"

#include <gtest/gtest.h>

namespace {

TEST(Translation_Freshness, MatchesAfterTheTypedTextCheck) {
    struct Case {
        const char* name;
        std::string current;
        std::string translated_source;
        bool matches;
    };
    const Case cases[] = {
        {"same", "Hallo Welt", "Hallo Welt", true},
        {"only what the check normalises differs", "  Hallo\r\nWelt \n", "Hallo\nWelt", true},
        {"other text", "Hallo Welt!", "Hallo Welt", false},
        {"empty editor", "", "Hallo", false},
        {"empty editor and source", "", "", false},  // the check refuses empty text
        {"invalid UTF-8", "Hallo \xff", "Hallo \xff", false},
        {"over 8,000 code points", std::string(8001, 'a'), std::string(8001, 'a'), false},
    };
    for (const Case& c : cases) {
        // A fresh memo for each case, so no answer can come from the case before.
        Translation_Freshness memo;
        EXPECT_EQ(translation_source_matches(c.current, c.translated_source, &memo), c.matches) << c.name;
        // Refused text is remembered too, and the memo keeps the input as typed, not its
        // normalised form.
        EXPECT_TRUE(memo.valid) << c.name;
        EXPECT_EQ(memo.last_input, c.current) << c.name;
        EXPECT_EQ(translation_source_matches(c.current, c.translated_source, nullptr), c.matches) << c.name;
    }
}

TEST(Translation_Freshness, ARepeatedQuestionIsAnsweredFromTheMemo) {
    Translation_Freshness memo;
    EXPECT_TRUE(translation_source_matches("abc", "abc", &memo));
    // A memo that says otherwise for the same strings shows the check did not run again.
    memo.answer = false;
    EXPECT_FALSE(translation_source_matches("abc", "abc", &memo));
    // Any changed string asks again and replaces the memo.
    EXPECT_TRUE(translation_source_matches("abc ", "abc", &memo));
    EXPECT_EQ(memo.last_input, "abc ");
    EXPECT_TRUE(memo.answer);
    // Only the second string changes here. The memo holds true for "abc ", so a lookup by the
    // first string alone would wrongly pass.
    EXPECT_FALSE(translation_source_matches("abc ", "abd", &memo));
    free_translation_freshness(&memo);
    EXPECT_FALSE(memo.valid);
    EXPECT_TRUE(memo.last_input.empty());
}

TEST(Translation_Freshness, StaleByPage) {
    Document document;
    document.id = 9;
    document.text = "Guten Tag";
    Translation_Freshness memo;
    Translation_Stale_Inputs reader{Freshness_Page::Reader, "Guten Tag", false, 0, {}, &memo};
    EXPECT_FALSE(translation_is_stale(reader, document));
    reader.editor_text = "Guten Abend";
    EXPECT_TRUE(translation_is_stale(reader, document));
    reader.editor_text = "";
    EXPECT_TRUE(translation_is_stale(reader, document));  // an empty editor makes a translation stale

    // The Reader's remembered source counts only for the same Document.
    reader.editor_text = "Guten  Tag";
    // The two spaces differ from the document's "Guten Tag", so only the remembered source can
    // make this text current.
    reader.has_remembered_source = true;
    reader.remembered_document_id = 9;
    reader.remembered_source = "Guten  Tag";
    EXPECT_FALSE(translation_is_stale(reader, document));
    reader.remembered_document_id = 8;
    EXPECT_TRUE(translation_is_stale(reader, document));

    Translation_Freshness history_memo;
    // The trailing line break is normalised away before the comparison.
    Translation_Stale_Inputs history{Freshness_Page::History_Editor, "Guten Tag\n", false, 0, {}, &history_memo};
    EXPECT_FALSE(translation_is_stale(history, document));
    history.editor_text = "Tag";
    EXPECT_TRUE(translation_is_stale(history, document));

    // Other pages are not stale whatever the text, and need no memo.
    Translation_Stale_Inputs other{Freshness_Page::Other, "anything", false, 0, {}, nullptr};
    EXPECT_FALSE(translation_is_stale(other, document));

    Document empty;
    // The editor still holds "Tag", stale against the document above, but a default Document has
    // no translation to outdate.
    EXPECT_FALSE(translation_is_stale(history, empty));
}

}  // namespace
