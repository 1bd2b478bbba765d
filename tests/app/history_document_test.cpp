#include <gtest/gtest.h>

#include "app/history_document.h"

namespace {

History_Translation draft_of(std::string source, std::vector<std::pair<std::string, std::string>> segments) {
    History_Translation draft;
    draft.source_text = std::move(source);
    for (auto& [s, t] : segments) draft.segments.push_back({s, t});
    draft.detection_confidence = 0.75f;
    draft.has_detection_confidence = true;
    return draft;
}

}  // namespace

TEST(HistoryDocument, DraftSegmentsFillTheUnitsWhenTheyMatch) {
    History_Translation draft = draft_of("One. Two.", {{"One.", "Eins."}, {"", "Zwei."}});
    History_Document_Cache cache;
    History_Document_Source source;
    source.entry_id = 4;
    source.document_generation = -100;
    source.draft = &draft;
    source.entry_detected_language = "en";
    source.entry_input_source = Input_Source::Text;
    const Document* document = history_translation_document(&cache, source);
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(document->id, -100);
    EXPECT_EQ(document->input_source, Input_Source::Text);
    EXPECT_EQ(document->detected_language, "en");
    ASSERT_EQ(document->units.size(), 2u);
    EXPECT_EQ(document->units[0].translation, "Eins.");
    EXPECT_EQ(document->units[1].translation, "Zwei.");
    EXPECT_EQ(document->units[1].source_text, "Two.");  // an empty stored source keeps the cut unit's text
    EXPECT_FLOAT_EQ(document->detection_confidence, 0.75f);
    EXPECT_TRUE(document->detected);

    // Same key: the same document, not rebuilt (even though the draft's texts changed).
    draft.segments[0].translated_text = "changed";
    EXPECT_EQ(history_translation_document(&cache, source), document);
    EXPECT_EQ(document->units[0].translation, "Eins.");
    // One more stored segment changes the key: rebuilt, and the counts no longer match.
    draft.segments.push_back({"Three.", "Drei."});
    document = history_translation_document(&cache, source);
    ASSERT_EQ(document->units.size(), 2u);
    EXPECT_EQ(document->units[0].translation, "");
    EXPECT_FALSE(document->detected);
    free_history_document_cache(&cache);
}

TEST(HistoryDocument, SourceTextChoice) {
    History_Translation empty;
    History_Document_Cache cache;
    History_Document_Source source;
    source.entry_id = 1;
    source.document_generation = 7;
    source.segmentation = Text_Segmentation::Newline;
    source.draft = &empty;
    source.entry_source_text = "line one\nline two";
    source.entry_segmentation_set = true;
    source.entry_segmentation = Text_Segmentation::Newline;
    const Document* document = history_translation_document(&cache, source);
    EXPECT_EQ(document->units.size(), 2u);
    EXPECT_EQ(document->segmentation, Text_Segmentation::Newline);

    // The stored text belongs to another segmentation: nothing to show.
    source.document_generation = 8;
    source.entry_segmentation = Text_Segmentation::Sentence;
    document = history_translation_document(&cache, source);
    EXPECT_TRUE(document->units.empty());
    EXPECT_TRUE(document->text.empty());
    EXPECT_EQ(document->id, 8);

    // A text that cannot be normalised (over the 8,000-character limit, or not UTF-8) gives a document
    // without text, units or detected language, still carrying the generation, source and segmentation.
    source.entry_detected_language = "ja";
    source.entry_input_source = Input_Source::Text;
    source.entry_segmentation = Text_Segmentation::Newline;
    const std::string too_long(8001, 'a');
    for (std::string_view bad : {std::string_view(too_long), std::string_view("caf\xC3")}) {
        source.document_generation++;
        source.entry_source_text = bad;
        document = history_translation_document(&cache, source);
        EXPECT_TRUE(document->text.empty());
        EXPECT_TRUE(document->units.empty());
        EXPECT_TRUE(document->detected_language.empty());
        EXPECT_EQ(document->id, source.document_generation);
        EXPECT_EQ(document->input_source, Input_Source::Text);
        EXPECT_EQ(document->segmentation, Text_Segmentation::Newline);
    }
    // The same text within the limit does get the entry's language.
    source.document_generation++;
    source.entry_source_text = std::string_view(too_long).substr(0, 8000);
    document = history_translation_document(&cache, source);
    EXPECT_EQ(document->detected_language, "ja");
    EXPECT_FALSE(document->units.empty());

    // No entry open: an empty document.
    source.entry_id = 0;
    document = history_translation_document(&cache, source);
    EXPECT_TRUE(document->units.empty());
    free_history_document_cache(&cache);
    EXPECT_FALSE(cache.built);
}
