// The views' record bound to the UI record: splitter drags ended by a scale change, the Vocabulary page's wheel
// areas, and which result blocks take a long-text slot.
#include <gtest/gtest.h>

#include <string>

#include "toolkit/toolkit_fixture.h"
#include "ui/views.h"

TEST(UI_Scale, EndsSplitterDrags) {
    UI_View_State views{};
    Headless_UI h(100, 100);
    bind_view_state(&h.ui, &views);
    views.reader_source_pane.splitter.active = 1;
    views.history_source_pane.splitter.active = 2;
    apply_ui_scale(&h.ui, 120);
    EXPECT_EQ(views.reader_source_pane.splitter.active, 0);
    EXPECT_EQ(views.history_source_pane.splitter.active, 0);
}

// A fixture destroys its views' record before the toolkit it was bound to; releasing the toolkit then must not
// reach into the freed record (it cleared the three editor layouts through dangling pointers).
TEST(View_State, ReleaseUnbindsWhatBindBound) {
    Headless_UI h(200, 100);
    {
        UI_View_State views{};
        bind_view_state(&h.ui, &views);
        views.translation_edit_layout.flow.text = std::string(4000, 'x');
        release_view_state(&h.ui, &views);
        EXPECT_EQ(h.ui.views, nullptr);
        EXPECT_EQ(h.ui.edit_mark, nullptr);
        EXPECT_EQ(input_field_value(&h.ui, Input_Field::Manual_Text), nullptr);
        for (Editor_Layout* layout : h.ui.input_layouts) {
            EXPECT_NE(layout, &views.manual_text_layout);
            EXPECT_NE(layout, &views.history_source_layout);
            EXPECT_NE(layout, &views.translation_edit_layout);
        }
    }
}

TEST(Wheel, VocabularyAreas) {
    UI_State ui{};
    UI_View_State views{};
    bind_view_state(&ui, &views);
    views.vocabulary_editor_area.rect = Rect{0, 0, 100, 100};
    views.vocabulary_list_area.rect = Rect{100, 0, 100, 100};
    scroll_vocabulary_wheel(&ui, 50, 50, -2);
    scroll_vocabulary_wheel(&ui, 150, 50, 1);
    scroll_vocabulary_wheel(&ui, 500, 50, 1);
    EXPECT_EQ(views.vocabulary_editor_area.offset, 104);
    EXPECT_EQ(views.vocabulary_list_area.offset, -52);
}

TEST(Document_Text, ResultBlocksUseALongTextSlotOnlyForAWholeTextAloneInItsPane) {
    UI_View_State views{};
    Headless_UI h(400, 300);
    bind_view_state(&h.ui, &views);
    std::string text = long_text(3);
    Document whole{};
    whole.segmentation = Text_Segmentation::Whole_Text;
    Document sentences{};
    sentences.segmentation = Text_Segmentation::Sentence;
    Laid_Out_Block block{text, nullptr, nullptr};
    struct Case { const Document* given; const Document* current; UI_Page page; int64_t reader_rows, history_rows;
                  bool grow; int slot; } cases[] = {
        {&whole, nullptr, UI_Page::Reader, 1, 0, false, 2},
        {&whole, nullptr, UI_Page::Reader, 1, 0, true, 3},     // a streamed translation grows in its own slot
        {&whole, nullptr, UI_Page::Reader, 2, 1, false, 0},    // several rows: short segments in the entry map
        {&whole, nullptr, UI_Page::History, 2, 1, false, 2},   // the History pane's own rows decide there
        {&sentences, nullptr, UI_Page::Reader, 1, 0, false, 0},
        {nullptr, &whole, UI_Page::Reader, 1, 0, false, 2},    // no document given: the Reader's current one
        {nullptr, nullptr, UI_Page::Reader, 1, 0, false, 0},
    };
    for (const Case& c : cases) {
        clear_text_draw_entries(&h.cache);
        clear_document_textures(&h.cache);
        h.ui.page = c.page;
        views.areas.reader_document = c.current;
        views.areas.reader_result.rows = c.reader_rows;
        views.areas.history_result.rows = c.history_rows;
        Document_Result result = result_block_texture(&h.ui, block, 380, 0xffffffffu, c.grow, 0, 0, c.given);
        ASSERT_NE(result.get(), nullptr);
        EXPECT_TRUE(result.cached);
        for (int slot = 1; slot <= 3; slot++) {
            EXPECT_EQ(!h.cache.documents[static_cast<size_t>(slot)].key.text.empty(), slot == c.slot)
                << "case slot " << c.slot << ", document slot " << slot;
        }
        EXPECT_EQ(h.cache.entries.size(), c.slot == 0 ? 1u : 0u);
    }
    clear_document_textures(&h.cache);
}

