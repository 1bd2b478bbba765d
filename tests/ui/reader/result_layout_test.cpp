// The result layout: arrangements and widths, rows and their positions, keeping work between frames, and the
// streamed preview's height changes through the Fenwick tree.
#include <gtest/gtest.h>

#include "reader_fixture.h"
#include "wrapped_rows.h"

// ---- Arrangement and widths ---------------------------------------------------------------------

TEST(Result_Arrangement, FollowsTheLayoutSettingsAndTheSegmentation) {
    // The cases fix an order of precedence. Hiding the original wins over everything, then
    // Whole_Text segmentation, and only after that the segmented layout: whole text with
    // Line_By_Line still gives Whole. Stacked is true just where the setting that applies says
    // Above.
    struct Case {
        const char* name;
        bool hide;
        Text_Segmentation segmentation;
        Segmented_Text_Layout layout;
        Whole_Text_Source_Position whole;
        Result_Arrangement want;
        bool stacked;
    } cases[] = {
        {"line by line", false, Text_Segmentation::Sentence, Segmented_Text_Layout::Line_By_Line,
         Whole_Text_Source_Position::Left, Result_Arrangement::Interleaved, false},
        {"left", false, Text_Segmentation::Newline, Segmented_Text_Layout::Left, Whole_Text_Source_Position::Left,
         Result_Arrangement::Aligned, false},
        {"above", false, Text_Segmentation::Sentence, Segmented_Text_Layout::Above, Whole_Text_Source_Position::Left,
         Result_Arrangement::Separate, true},
        {"whole text, left", false, Text_Segmentation::Whole_Text, Segmented_Text_Layout::Above,
         Whole_Text_Source_Position::Left, Result_Arrangement::Whole, false},
        {"whole text, above", false, Text_Segmentation::Whole_Text, Segmented_Text_Layout::Line_By_Line,
         Whole_Text_Source_Position::Above, Result_Arrangement::Whole, true},
        {"hidden original beats whole text", true, Text_Segmentation::Whole_Text, Segmented_Text_Layout::Left,
         Whole_Text_Source_Position::Above, Result_Arrangement::Translation_Only, false},
        {"hidden original, segmented", true, Text_Segmentation::Sentence, Segmented_Text_Layout::Left,
         Whole_Text_Source_Position::Left, Result_Arrangement::Translation_Only, false},
    };
    for (const Case& c : cases) {
        Settings settings;
        settings.hide_original_text = c.hide;
        settings.segmented_text_layout = c.layout;
        settings.whole_text_source_position = c.whole;
        Document document;
        // The segmentation comes from the document on show and not from the settings, which may
        // already name the mode for the next translation.
        document.segmentation = c.segmentation;
        // Starts as the opposite of the expected value, so a function that forgot to write its
        // output would fail in every case.
        bool stacked = !c.stacked;
        EXPECT_EQ(result_arrangement(settings, document, &stacked), c.want) << c.name;
        EXPECT_EQ(stacked, c.stacked) << c.name;
    }
}

// Side by side, the two cards share the content less a gap of 12, and each loses 28 to its inside
// margins. Stacked cards lose only the 28: 800 - 28 = 772. Interleaved and Translation_Only use
// the full width.
TEST(Result_Arrangement, ColumnWidthsNeverFallBelowOne) {
    struct Case {
        Result_Arrangement arrangement;
        bool stacked;
        int32_t content;
        int32_t source, translation;
    } cases[] = {
        {Result_Arrangement::Interleaved, false, 800, 800, 800},
        {Result_Arrangement::Translation_Only, false, 80, 80, 80},
        {Result_Arrangement::Aligned, false, 800, 366, 366},  // (800 - 12) / 2 = 394, minus 28
        {Result_Arrangement::Aligned, false, 801, 366, 367},  // the right card takes the odd pixel
        {Result_Arrangement::Separate, true, 800, 772, 772},
        {Result_Arrangement::Whole, true, 800, 772, 772},
        {Result_Arrangement::Whole, false, 800, 366, 366},
        {Result_Arrangement::Aligned, false, 80, 6, 6},       // (80 - 12) / 2 = 34, minus 28
        {Result_Arrangement::Aligned, false, 40, 1, 1},
        {Result_Arrangement::Separate, true, 20, 1, 1},
        {Result_Arrangement::Interleaved, false, 1, 1, 1},
    };
    for (const Case& c : cases) {
        // Narrow windows would give negative widths: at 40, (40 - 12) / 2 - 28 = -14, and a
        // stacked card at 20 gives -8. Both are raised to 1, so text layout is not handed a zero
        // or negative wrap width.
        Result_Widths widths = result_column_widths(c.arrangement, c.stacked, c.content);
        EXPECT_EQ(widths.source, c.source) << static_cast<int>(c.arrangement) << " at " << c.content;
        EXPECT_EQ(widths.translation, c.translation) << static_cast<int>(c.arrangement) << " at " << c.content;
    }
}

// ---- Rows ---------------------------------------------------------------------------------------

TEST(Result_Layout, AnEmptyDocumentHasNoRowsAndNoHeight) {
    Reader_Fixture reader;
    reader.set_document({}, {});
    // The two numbers are the source and translation widths. A null document means the App's own,
    // and a null change list asks for a full update. An empty document still yields a layout, so
    // callers get a valid pointer with no rows.
    Result_Layout* layout = ensure_result_layout(reader.ui(), Result_Arrangement::Aligned, 300, 300, nullptr, 0, nullptr);
    ASSERT_NE(layout, nullptr);
    EXPECT_TRUE(layout->rows.empty());
    EXPECT_EQ(layout->source_height, 0);
    EXPECT_EQ(layout->translation_height, 0);
}

// All units share a single row here. The source is the document's own text, while the translations
// are joined with a blank line between them; the empty second one is skipped and leaves no doubled
// gap.
TEST(Result_Layout, WholeHasOneRowWithTheJoinedTranslations) {
    Reader_Fixture reader;
    reader.set_document({"Erster Satz.", "Zweiter Satz.", "Dritter."}, {"First sentence.", "", "Third."},
                        Text_Segmentation::Whole_Text);
    Result_Layout* layout = ensure_result_layout(reader.ui(), Result_Arrangement::Whole, 300, 300, nullptr, 0, nullptr);
    ASSERT_NE(layout, nullptr);
    ASSERT_EQ(layout->rows.size(), 1u);
    EXPECT_EQ(layout->rows[0].source.text, reader.app.document.text);
    EXPECT_EQ(layout->rows[0].translation.text, "First sentence.\n\nThird.");
    // The joined text is reused, not laid out again, while it stays the same.
    TTF_Text* object = layout->rows[0].translation.text_object;
    ensure_result_layout(reader.ui(), Result_Arrangement::Whole, 300, 300, nullptr, 0, nullptr);
    EXPECT_EQ(layout->rows[0].translation.text_object, object);
}

// The gap of 8 is added even when the source is empty and has no height, so the first translation
// starts at 8 and not at 0. Rows are 22 apart: if that translation were 20 high, the second source
// would start at 8 + 20 + 22 = 50.
TEST(Result_Layout, InterleavedPutsTheTranslationEightPixelsBelowItsSource) {
    Reader_Fixture reader;
    reader.set_document({"", "Zwei"}, {"One", "Two"});
    Result_Layout* layout = ensure_result_layout(reader.ui(), Result_Arrangement::Interleaved, 400, 400, nullptr, 0, nullptr);
    ASSERT_EQ(layout->rows.size(), 2u);
    const Result_Row& first = layout->rows[0];
    const Result_Row& second = layout->rows[1];
    EXPECT_EQ(first.source.height, 0);
    EXPECT_EQ(first.translation_y, 8);
    EXPECT_EQ(second.source_y, first.translation_y + first.translation_extent + 22);
    EXPECT_EQ(second.translation_y, second.source_y + second.source.height + 8);
    // The height ends with the last translation, without another 22 below it. Source and
    // translation share one column in this arrangement, so both heights are the same number.
    EXPECT_EQ(layout->translation_height, second.translation_y + second.translation_extent);
    EXPECT_EQ(layout->source_height, layout->translation_height);
}

TEST(Result_Layout, AlignedRowsStartLevelInBothColumns) {
    Reader_Fixture reader;
    std::string long_translation =
        "A translation that is a good deal longer than its source and wraps over several lines in a narrow column "
        "so that the row takes its height from the translation side.";
    reader.set_document({"Kurz.", "Danach."}, {long_translation, "After."});
    Result_Layout* layout = ensure_result_layout(reader.ui(), Result_Arrangement::Aligned, 160, 160, nullptr, 0, nullptr);
    ASSERT_EQ(layout->rows.size(), 2u);
    const Result_Row& first = layout->rows[0];
    const Result_Row& second = layout->rows[1];
    // Makes sure that the translation is the taller side. If the font let it fit on one line, the
    // position check below would pass or fail for the wrong reason.
    ASSERT_GT(first.translation_extent, 3 * first.source.height) << "the translation wraps over several lines";
    EXPECT_EQ(second.source_y, second.translation_y);
    // A row is as high as its taller side, followed by a gap of 16. The short source gets empty
    // space below it, which keeps the next pair level.
    EXPECT_EQ(second.source_y, first.translation_extent + 16);
    EXPECT_EQ(layout->source_height, layout->translation_height);
}

// Here the columns do not wait for each other, so equal rows may start at different heights. An
// empty translation adds no height of its own, but the gap of 16 before it still counts.
TEST(Result_Layout, SeparateColumnsAddUpOnTheirOwn) {
    Reader_Fixture reader;
    reader.set_document({"Eins.", "Zwei."}, {"One.", ""});
    Result_Layout* layout = ensure_result_layout(reader.ui(), Result_Arrangement::Separate, 400, 400, nullptr, 0, nullptr);
    ASSERT_EQ(layout->rows.size(), 2u);
    EXPECT_EQ(layout->source_height, layout->rows[0].source.height + 16 + layout->rows[1].source.height);
    EXPECT_EQ(layout->translation_height, layout->rows[0].translation_extent + 16);
}

// A block that holds right-to-left text wraps by its runs: every row of its flows, logical and scaled, lies
// within the column and holds its bytes once, at 100 % and 150 %, with the source in one column and a Hebrew
// or Arabic translation in the other.
TEST(Result_Layout, RightToLeftBlocksWrapWithinTheirColumn) {
    for (int percent : {100, 150}) {
        Reader_Fixture reader(900, 700, percent);
        std::vector<std::string> sources, translations;
        for (const Wrapping_Paragraph& paragraph : bidi_wrapping_paragraphs()) {
            sources.push_back(paragraph.text);
            // The same paragraph goes into both columns, so each one is tested as source and as
            // translation with the same expectations.
            translations.push_back(paragraph.text);
        }
        reader.set_document(sources, translations);
        // Both widths go through the same reader, so the second pass has to wrap blocks again that
        // were already laid out at 180.
        for (int32_t width : {180, 330}) {
            SCOPED_TRACE(std::to_string(width) + " px at " + std::to_string(percent) + " %");
            Result_Layout* layout = ensure_result_layout(reader.ui(), Result_Arrangement::Aligned, width, width, nullptr, 0, nullptr);
            ASSERT_NE(layout, nullptr);
            ASSERT_EQ(layout->rows.size(), sources.size());
            for (size_t i = 0; i < layout->rows.size(); i++) {
                for (const Result_Block* block : {&layout->rows[i].source, &layout->rows[i].translation}) {
                    SCOPED_TRACE(bidi_wrapping_paragraphs()[i].name + std::string(block == &layout->rows[i].source ? ", source" : ", translation"));
                    ASSERT_TRUE(block->bidi_flows);
                    const Editor_Flow& logical = block->bidi_flows->flow;
                    // The helper checks every row against the wrap width and returns how many
                    // there are. At least three are required, since a block that fits on one line
                    // would say nothing about wrapping.
                    EXPECT_GE(expect_rows_fit(logical, logical.wrap_width), 3u) << "the block wraps";
                    EXPECT_LE(logical.wrap_width, width);
                    // The scaled flow is only examined away from 100 %. Its limit grows with the
                    // scale: a column of 180 allows 270 at 150 %, and 330 allows 495.
                    if (percent != 100) {
                        const Editor_Flow& scaled = block->bidi_flows->scaled_flow;
                        // A flow that was never built would have no rows and could pass the fit
                        // check, so its font is tested first.
                        ASSERT_NE(scaled.font, nullptr);
                        EXPECT_LE(scaled.wrap_width, width * percent / 100);
                        expect_rows_fit(scaled, scaled.wrap_width);
                    }
                }
            }
        }
    }
}

// ---- Keeping work between frames ------------------------------------------------------------------

TEST(Result_Layout, ATranslationWidthChangeKeepsTheSourceObjects) {
    Reader_Fixture reader;
    reader.set_document({"Ein Satz.", "Noch einer."}, {"A sentence.", "Another one."});
    Result_Layout* layout = ensure_result_layout(reader.ui(), Result_Arrangement::Aligned, 300, 300, nullptr, 0, nullptr);
    // The pointers are kept only to compare addresses. The translation's object may be gone after
    // the next call, so it must not be used through this copy.
    TTF_Text* source = layout->rows[1].source.text_object;
    TTF_Text* translation = layout->rows[1].translation.text_object;
    ASSERT_NE(source, nullptr);
    // Only the translation width changes, from 300 to 250. The layout from the first call is read
    // again below: the call updates that same object instead of handing out a new one.
    ensure_result_layout(reader.ui(), Result_Arrangement::Aligned, 300, 250, nullptr, 0, nullptr);
    EXPECT_EQ(layout->rows[1].source.text_object, source);
    EXPECT_NE(layout->rows[1].translation.text_object, translation);
    EXPECT_EQ(layout->translation_width, 250);
}

// The revision number is the caller's promise that nothing has changed. While it stays at 5 the
// layout is returned without looking at the texts, so whoever edits a preview must also raise the
// revision, or the old text stays on screen.
TEST(Result_Layout, TheSameRevisionReturnsTheLayoutUntouched) {
    Reader_Fixture reader;
    Document preview = units_document({"Eins.", "Zwei."}, {"One.", "Two."}, Text_Segmentation::Sentence, 7);
    Result_Layout* layout = ensure_result_layout(reader.ui(), Result_Arrangement::Interleaved, 300, 300, &preview, 5, nullptr);
    ASSERT_EQ(layout->rows[0].translation.text, "One.");
    preview.units[0].translation = "Changed without a new revision.";
    ensure_result_layout(reader.ui(), Result_Arrangement::Interleaved, 300, 300, &preview, 5, nullptr);
    EXPECT_EQ(layout->rows[0].translation.text, "One.") << "no text was compared";
    ensure_result_layout(reader.ui(), Result_Arrangement::Interleaved, 300, 300, &preview, 6, nullptr);
    EXPECT_EQ(layout->rows[0].translation.text, "Changed without a new revision.");
    // The preview belongs to the test and not to the App, so the fixture does not free it.
    free_document(preview);
}

TEST(Result_Layout, AStreamedLineShiftsLaterRowsThroughTheTree) {
    Reader_Fixture reader;
    Document preview = units_document({"Eins.", "Zwei.", "Drei.", "Vier."}, {"One.", "Two.", "Three.", "Four."},
                                      Text_Segmentation::Sentence, 7);
    std::vector<int64_t> changed;
    Result_Changes changes{1, changed};
    Result_Layout* layout =
        ensure_result_layout(reader.ui(), Result_Arrangement::Interleaved, 200, 200, &preview, 1, &changes);
    // Four rows need five entries, because a Fenwick tree counts from 1 and leaves index 0 unused.
    ASSERT_EQ(layout->height_deltas.size(), 5u);
    int32_t line = layout->rows[1].translation.height;
    int32_t third_top = layout->rows[2].source_y;
    int32_t total = layout->translation_height;

    // Unit 1's translation grows by one line.
    preview.units[1].translation = "Two, and a second line that wraps at this width";
    // The list names the units that changed since the last call, so one streamed line costs one
    // new text layout and not a pass over the whole document.
    changed.push_back(1);
    // Assigned again after the push_back, because the field does not follow the vector as it
    // grows.
    changes.changed_units = changed;
    ensure_result_layout(reader.ui(), Result_Arrangement::Interleaved, 200, 200, &preview, 2, &changes);
    int32_t grown = layout->rows[1].translation.height - line;
    ASSERT_GT(grown, 0);
    EXPECT_TRUE(layout->heights_changed);
    // The stored top is now out of date on purpose. The real position is the stored one plus the
    // sum of the height changes in the rows above, which the tree gives in logarithmic time.
    EXPECT_EQ(layout->rows[2].source_y, third_top) << "no position pass ran";
    EXPECT_EQ(result_height_prefix(layout->height_deltas, 1), 0) << "rows above the change keep their place";
    // The prefix covers the first n rows. For n = 1 that is row 0 alone, so nothing; from n = 2 on
    // it includes row 1 and its growth, so rows 2 and 3 move by the same amount.
    EXPECT_EQ(result_height_prefix(layout->height_deltas, 2), grown);
    EXPECT_EQ(result_height_prefix(layout->height_deltas, 4), grown);
    // The total is kept up to date at once, unlike the stored tops, since scrolling needs the full
    // height.
    EXPECT_EQ(layout->translation_height, total + grown);
    EXPECT_EQ(layout->applied_changes, 1);

    // The rows found in a viewport follow the shift: row 2 starts lower by the growth.
    Rect viewport{0, third_top + grown - 1, 200, 2};
    Row_Range rows = visible_result_rows(layout->rows, false, 0, viewport, layout->height_deltas);
    EXPECT_EQ(rows.first, 2);

    // The next full update folds the change into the stored positions.
    ensure_result_layout(reader.ui(), Result_Arrangement::Interleaved, 200, 200, &preview, 0, nullptr);
    EXPECT_TRUE(layout->height_deltas.empty());
    EXPECT_FALSE(layout->heights_changed);
    EXPECT_EQ(layout->rows[2].source_y, third_top + grown);
    free_document(preview);
}

TEST(Result_Layout, VisibleRowsAreFoundByTheirSide) {
    Reader_Fixture reader;
    std::vector<std::string> sources, translations;
    for (int i = 0; i < 50; i++) {
        sources.push_back("Satz " + std::to_string(i));
        translations.push_back("Sentence " + std::to_string(i));
    }
    reader.set_document(sources, translations);
    Result_Layout* layout = ensure_result_layout(reader.ui(), Result_Arrangement::Separate, 300, 300, nullptr, 0, nullptr);
    // Every text is short enough for one line, so the distance between the first two rows holds
    // for all fifty.
    int32_t pitch = layout->rows[1].source_y - layout->rows[0].source_y;
    ASSERT_GT(pitch, 0);
    // The column is moved up by ten rows and the viewport is three rows high, so rows 10, 11 and
    // 12 show. The range is half open: row 13 starts exactly at the lower edge and is left out. An
    // empty tree means no shifts.
    Row_Range rows = visible_result_rows(layout->rows, false, -10.0f * pitch, Rect{0, 0, 300, 3 * pitch}, {});
    EXPECT_EQ(rows.first, 10);
    EXPECT_EQ(rows.last, 13);
    EXPECT_EQ(visible_result_rows(layout->rows, true, 0, Rect{0, 0, 300, 0}, {}).last, 0) << "an empty viewport";
    // The true argument looks at the translation side. The viewport is far taller than the
    // content, and the range must stop at the last row, giving 0 to 50.
    Row_Range all = visible_result_rows(layout->rows, true, 0, Rect{0, 0, 300, 100000}, {});
    EXPECT_EQ(all.first, 0);
    EXPECT_EQ(all.last, 50);
}
