// The page layouts and the page header's geometry, without drawing: the Reader's two arrangements, the
// History editor's boxes, the source pane header, the splitter's split, the save-button positions and the
// configuration bar with its separators and the interface-scale control.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/app.h"
#include "toolkit/toolkit_fixture.h"
#include "ui/history/history_editor.h"
#include "ui/page_layouts.h"
#include "ui/reader/capture_toolbar.h"
#include "ui/reader/configuration_bar.h"
#include "ui/reader/translation_options.h"
#include "ui/speech/voice_settings.h"
#include "ui/views.h"

namespace {

// A UI record with the views and an App bound, with or without fonts.
struct Layout_UI {
    Headless_UI headless;
    UI_View_State views{};
    App app{};
    explicit Layout_UI(bool fonts) : headless(1600, 1000, fonts) {
        headless.ui.views = &views;
        headless.ui.app = &app;
    }
    UI_State* ui() { return &headless.ui; }
};

int32_t bottom_of(Rect r) { return r.y + r.height; }

TEST(Page_Layouts, ColumnSplitKeepsBothColumnsAtTheirMinimum) {
    struct Case { int32_t width; float fraction; int32_t source; const char* why; };
    const Case cases[] = {
        {1000, 0.0f, 494, "fraction 0 is exactly half of width - 12"},
        {1000, 0.25f, 288, "a small fraction stops at 288"},
        {1000, 0.5f, 494, "half"},
        {1000, 0.9f, 700, "a large fraction leaves the other column 288"},
        {500, 0.1f, 244, "500 wide: minimum min(244, 288) on both sides"},
        {500, 0.9f, 244, "the splitter cannot move"},
        {11, 0.5f, 0, "below 12 px everything clamps at 0"},
    };
    for (const Case& c : cases) EXPECT_EQ(column_split(c.width, c.fraction).source, c.source) << c.why;
    EXPECT_EQ(column_split(500, 0).minimum, 244);
}

TEST(Page_Layouts, StackedReaderClampsTheStoredSourceHeight) {
    Layout_UI t(false);
    struct Case { int32_t stored; int32_t expected; const char* why; };
    // bottom 1000, top 100: default min(max(1000 - 100 - 590, 104), 190) = 190; maximum
    // 1000 - (100 + 106 + 12 + 104) - 252 = 426.
    const Case cases[] = {{0, 190, "0 takes the default"}, {50, 104, "raised to 104"},
                          {300, 300, "kept"}, {5000, 426, "cut to the maximum"}};
    for (const Case& c : cases) {
        t.views.reader_source_pane.settings.text_height = c.stored;
        Reader_Page_Layout layout = main_window_layout(t.ui(), 230, 100, 1000, 1000);
        EXPECT_EQ(layout.source.text.height, c.expected) << c.why;
        EXPECT_EQ(layout.maximum_text_height, 426);
        EXPECT_EQ(layout.default_text_height, 190);
        // Toolbar row, source pane, options row, result, 12 apart.
        EXPECT_EQ(layout.capture_toolbar, (Rect{230, 100, 494, 106}));
        EXPECT_EQ(layout.source.rect.y, 100 + 106 + 12);
        EXPECT_EQ(layout.options[1].y, bottom_of(layout.source.rect) + 12);
        EXPECT_EQ(layout.options[1].height, 104);
        EXPECT_EQ(layout.result.y, bottom_of(layout.options[1]) + 12);
        EXPECT_GE(layout.result.height, 220);
    }
}

TEST(Page_Layouts, SideBySideReaderCollapsesToAFortyEightPixelColumn) {
    Layout_UI t(false);
    Reader_Page_Layout open = reader_page_layout(t.ui(), 230, 100, 1000, 494, 1000);
    EXPECT_EQ(open.source.rect.width, 494);
    EXPECT_EQ(open.result.x, 230 + 494 + 12);
    EXPECT_EQ(open.result.width, 1000 - 12 - 494);
    // Result height max(bottom - row bottom - 70, 170): row bottom = 100 + 106 + 12 + 104.
    EXPECT_EQ(open.result.height, 1000 - 322 - 70);
    t.views.reader_source_pane.settings.collapsed = true;
    Reader_Page_Layout closed = reader_page_layout(t.ui(), 230, 100, 1000, 494, 1000);
    EXPECT_EQ(closed.source.rect.width, 48);
    EXPECT_EQ(closed.result.x, 230 + 60);
    EXPECT_EQ(closed.result.width, 1000 - 60);
    EXPECT_TRUE(closed.source.collapsed);
    EXPECT_EQ(closed.source.toggle, (Rect{238, closed.source.rect.y + 10, 32, 32}));
    // A short window keeps the result at its minimum of 170.
    EXPECT_EQ(reader_page_layout(t.ui(), 230, 100, 1000, 494, 400).result.height, 170);
}

TEST(Page_Layouts, NarrowSourceHeaderMakesPasteIconOnlyAndHidesTheTitle) {
    Layout_UI t(true);
    Source_Pane_Layout wide = source_controls_layout(230, 100, 900, 150, t.ui(), "Source text", false, false);
    EXPECT_FALSE(wide.compact);
    EXPECT_GT(wide.title_width, 0);
    EXPECT_EQ(wide.clear.x + wide.clear.width, 230 + 900 - 68);
    EXPECT_EQ(wide.paste.x + wide.paste.width + 8, wide.clear.x);
    EXPECT_EQ(wide.text, (Rect{246, 152, 868, 150}));
    EXPECT_EQ(wide.divider, (Rect{230 + 900 - 56, 114, 1, 28}));

    Source_Pane_Layout narrow = source_controls_layout(230, 100, 260, 150, t.ui(), "Source text", false, false);
    EXPECT_TRUE(narrow.compact);
    EXPECT_EQ(narrow.paste.width, 36);
    EXPECT_EQ(narrow.title_width, 0);

    // Without fonts every width has its fallback (Clear and Paste 88).
    Layout_UI plain(false);
    Source_Pane_Layout fallback = source_controls_layout(0, 0, 900, 150, plain.ui(), "Source text", false, false);
    EXPECT_EQ(fallback.clear.width, 88);
    EXPECT_EQ(fallback.paste.width, 88);
}

TEST(Page_Layouts, HistoryOptionBoxesShareOneRowFrom940) {
    Layout_UI t(false);
    t.app.settings.history_side_by_side = true;
    // Content width = window width - 230 - 16.
    History_Page_Layout narrow = history_page_layout(t.ui(), 939 + 246, 1000, 0);
    EXPECT_EQ(narrow.content.width, 939);
    EXPECT_EQ(narrow.options[0].width, 939);
    EXPECT_EQ(narrow.options[1].y, narrow.options[0].y + 118);
    EXPECT_EQ(narrow.options[1].y, narrow.options[2].y);

    History_Page_Layout wide = history_page_layout(t.ui(), 940 + 246, 1000, 0);
    EXPECT_EQ(wide.options[0].y, wide.options[1].y);
    EXPECT_EQ(wide.options[1].y, wide.options[2].y);
    int32_t third = (940 - 24) / 3;
    EXPECT_EQ(wide.options[0].width, third);
    EXPECT_EQ(wide.options[2].x + wide.options[2].width, 230 + 940);
    EXPECT_EQ(wide.options[1].height, 106);

    // Narrower than 520: three rows, box 2 under box 1.
    t.app.settings.history_side_by_side = false;
    History_Page_Layout column = history_page_layout(t.ui(), 500 + 246, 1000, 0);
    EXPECT_EQ(column.options[1].width, 500);
    EXPECT_EQ(column.options[2].y, bottom_of(column.options[1]) + 12);
}

TEST(Page_Layouts, HistoryStackedPutsTheHandleUnderTheSourceAndScrolls) {
    Layout_UI t(false);
    History_Page_Layout top = history_page_layout(t.ui(), 1400, 1000, 0);
    EXPECT_EQ(top.splitter, (Rect{230, bottom_of(top.source), 1400 - 246, 12}));
    EXPECT_EQ(top.options[1].y, bottom_of(top.source) + 12);
    EXPECT_EQ(top.result.y, bottom_of(top.options[1]) + 12);
    History_Page_Layout scrolled = history_page_layout(t.ui(), 1400, 1000, 40.7f);
    EXPECT_EQ(scrolled.source.y, top.source.y - 40);
    EXPECT_EQ(scrolled.content_height, top.content_height);
    EXPECT_EQ(scrolled.viewport.y, top.viewport.y);
}

// With the views' own measures bound (as in the program), option buttons that wrap make their boxes higher and
// everything below moves down: each group as the translation options lay it out ends inside its box, and the
// next block starts 12 below the lower of the two boxes. Narrow widths wrap (900 x 720 at 100 %, 150 % on a
// 1366 x 768 screen, the History editor side by side); a wide one does not.
TEST(Page_Layouts, WrappedOptionButtonsGrowTheirBoxesAndPushTheContentDown) {
    Layout_UI t(true);
    bind_view_state(t.ui(), &t.views);
    auto groups = [&](const std::array<Rect, 3>& boxes) {
        Translation_Options_Layout options;
        options.panel = boxes[0];
        options.segmentation_group = boxes[1];
        options.layout_group = boxes[2];
        translation_options_layout(t.ui(), &options);
        return options;
    };
    auto expect_inside = [&](const std::array<Rect, 3>& boxes, const char* why) {
        Translation_Options_Layout drawn = groups(boxes);
        EXPECT_LE(bottom_of(drawn.segmentation_group), bottom_of(boxes[1])) << why;
        EXPECT_LE(bottom_of(drawn.layout_group), bottom_of(boxes[2])) << why;
        return std::max(bottom_of(boxes[1]), bottom_of(boxes[2]));
    };
    struct Case { int32_t width; bool wraps; const char* why; };
    const Case cases[] = {{654, true, "900 x 720 at 100 %"}, {664, true, "150 % on 1366 x 768"},
                          {440, true, "very narrow"}, {1354, false, "1600 wide: one row of buttons"}};
    for (const Case& c : cases) {
        // Stacked: toolbar row, source pane, options row, result.
        Reader_Page_Layout stacked = main_window_layout(t.ui(), 230, 88, c.width, 720);
        Capture_Toolbar_Layout toolbar = capture_toolbar_layout(t.ui(), 230, 88, stacked.capture_toolbar.width);
        EXPECT_LE(toolbar.panel.height, stacked.capture_toolbar.height) << c.why;
        EXPECT_GE(stacked.source.rect.y, bottom_of(stacked.capture_toolbar) + 12) << c.why;
        int32_t options_bottom = expect_inside(stacked.options, c.why);
        EXPECT_EQ(stacked.result.y, options_bottom + 12) << c.why;
        EXPECT_EQ(stacked.options[1].height > 104, c.wraps) << c.why;
        // Side by side: toolbar row, options row, then the two columns.
        Reader_Page_Layout columns = reader_page_layout(t.ui(), 230, 88, c.width, (c.width - 12) / 2, 720);
        options_bottom = expect_inside(columns.options, c.why);
        EXPECT_EQ(columns.options[1].y, bottom_of(columns.capture_toolbar) + 12) << c.why;
        EXPECT_EQ(columns.source.rect.y, options_bottom + 12) << c.why;
        EXPECT_EQ(columns.result.y, options_bottom + 12) << c.why;
        // The History editor, both arrangements.
        for (bool side_by_side : {false, true}) {
            t.app.settings.history_side_by_side = side_by_side;
            History_Page_Layout history = history_page_layout(t.ui(), c.width + 246, 720, 0);
            options_bottom = expect_inside(history.options, c.why);
            EXPECT_GE(history.source.y, side_by_side ? options_bottom + 12 : bottom_of(history.options[0]) + 12) << c.why;
            EXPECT_GE(history.result.y, options_bottom + 12) << c.why << (side_by_side ? ", side by side" : ", stacked");
        }
        t.app.settings.history_side_by_side = false;
    }
}

TEST(Page_Header, SaveButtonsAndSwitchFollowTheWidthRules) {
    Layout_UI t(false);
    // Narrow: icon-only save button; the switch position clamps to B + 388 .. B + 432 with B = 88.
    EXPECT_EQ(editor_save_buttons_width(t.ui(), 1153), (Rect{370, 24, 40, 40}));
    EXPECT_EQ(save_buttons_width(1000, t.ui()), 476);
    EXPECT_EQ(save_buttons_width(1153, t.ui()), 479);
    // Wide without fonts: B = 136 + 72 + 8.
    EXPECT_EQ(editor_save_buttons_width(t.ui(), 1154), (Rect{370, 24, 136, 40}));
    EXPECT_EQ(save_buttons_width(1154, t.ui()), 604);
    EXPECT_EQ(save_buttons_width(1400, t.ui()), 648);
    // Linked to a History card: "Save" (120 without fonts) then "Save as new".
    t.views.header.reader_linked = true;
    EXPECT_EQ(editor_save_buttons_width(t.ui(), 1200).width, 120);
    EXPECT_EQ(save_buttons_width(1000, t.ui()), 136 + 388);
    EXPECT_EQ(reader_new_button_rect(t.ui(), 1200), (Rect{370 + 120 + 8 + 136 + 8, 24, 72, 40}));

    // 1000 wide with the sidebar collapsed counts as 1166: wide.
    t.views.header.reader_linked = false;
    t.app.settings.sidebar_collapsed = true;
    EXPECT_EQ(editor_save_buttons_width(t.ui(), 1000), (Rect{204, 24, 136, 40}));
    EXPECT_EQ(reader_new_button_rect(t.ui(), 1000), (Rect{204 + 136 + 8, 24, 72, 40}));
    t.app.settings.sidebar_collapsed = false;
    EXPECT_EQ(reader_new_button_rect(t.ui(), 1000), (Rect{418, 24, 40, 40}));

    // "Save as new" is measured in the small font it is drawn in.
    Layout_UI fonts(true);
    int32_t small = text_width_for_size(fonts.ui(), "Save as new", Font_Size::Small);
    EXPECT_EQ(editor_save_buttons_width(fonts.ui(), 1400).width, std::max(small + 48, 112));
}

TEST(Page_Header, PageToolbarRectByPage) {
    Layout_UI t(false);
    EXPECT_EQ(page_toolbar_rect(1280, UI_Page::Vocabulary, false, t.ui()), (Rect{1120, 24, 128, 40}));
    EXPECT_EQ(page_toolbar_rect(1280, UI_Page::History, false, t.ui()), (Rect{1120, 24, 128, 40}));
    Reader_Audio_Toolbar_Layout audio = reader_audio_toolbar_layout(1280, t.ui());
    EXPECT_EQ(page_toolbar_rect(1280, UI_Page::Reader, false, t.ui()), audio.label);
    EXPECT_EQ(audio.label.x, audio.main.x - 138);
    EXPECT_EQ(page_toolbar_rect(1280, UI_Page::Settings, false, t.ui()), configuration_bar_rect(t.ui(), 1280).voice);
}

// In the History editor the voice control leads the audio row as on the Reader (label 52 px, control 128 px,
// 10 px to the first button), inside the row the header bar frames; without speech services there is none.
TEST(Page_Header, HistoryEditorVoiceControlLeadsItsAudioRow) {
    for (int32_t width : {1280, 1000}) {
        Layout_UI t(false);
        History_Toolbar bar = history_toolbar_layout(width, t.ui());
        Rect voice = page_toolbar_rect(width, UI_Page::History, true, t.ui());
        EXPECT_EQ(voice, bar.voice) << width;
        EXPECT_EQ(voice.width, 128);
        EXPECT_EQ(voice.y, bar.audio[0].y);
        EXPECT_EQ(bar.audio[0].x, voice.x + 138) << width;
        t.views.header.history_editor_items = bar.items;
        Configuration_Bar_Layout header = configuration_bar_layout(t.ui(), width, UI_Page::History, true);
        bool framed = false;
        for (const Rect& item : header.items)
            framed = framed || (item.x == voice.x - 52 && item.y == voice.y && item.x + item.width >= bar.audio[4].x);
        EXPECT_TRUE(framed) << width;
    }
    Layout_UI t(false);
    t.app.settings.provider_mode = Provider_Mode::Disabled;
    History_Toolbar bar = history_toolbar_layout(1280, t.ui());
    EXPECT_EQ(bar.voice.width, 0);
    EXPECT_EQ(page_toolbar_rect(1280, UI_Page::History, true, t.ui()), (Rect{1120, 24, 128, 40}));
}

// The ElevenLabs voice list opens 32 px past the History editor's left pane (side by side), not where that would
// leave the page, and nowhere else.
TEST(Page_Header, ElevenLabsListOpensPastTheHistoryEditorsLeftPane) {
    Layout_UI t(false);
    Rect anchor{700, 76, 128, 40};
    EXPECT_EQ(speech_voice_menu(t.ui(), anchor).spec.popup_offset_x, 0);  // the Reader
    t.ui()->page = UI_Page::History;
    t.views.history_editor.id = 3;
    t.views.areas.history_editor.viewport = Rect{230, 170, 1034, 700};
    struct Case {
        const char* name;
        Rect left_pane;
        int32_t offset;
    };
    const Case cases[] = {
        {"side by side", Rect{230, 300, 600, 400}, 830 + 32 - 700},
        {"pane ends left of the control", Rect{230, 300, 400, 400}, 0},
        {"stacked: past it is off the page", Rect{230, 300, 1034, 200}, 0},
        {"collapsed", Rect{}, 0},
    };
    for (const Case& c : cases) {
        t.views.header.history_left_pane = c.left_pane;
        EXPECT_EQ(speech_voice_menu(t.ui(), anchor).spec.popup_offset_x, c.offset) << c.name;
    }
}

TEST(Page_Header, ReaderAudioRowMovesDownWhenNarrow) {
    Layout_UI t(false);
    Reader_Audio_Toolbar_Layout wide = reader_audio_toolbar_layout(1600, t.ui());
    EXPECT_EQ(wide.main.y, 24);
    EXPECT_EQ(wide.main.width, 152);  // fallback width of the main button
    EXPECT_EQ(wide.stop.width, 80);
    EXPECT_EQ(wide.stop.x + wide.stop.width, 1600 - 32);  // right-aligned in the row
    Reader_Audio_Toolbar_Layout narrow = reader_audio_toolbar_layout(1000, t.ui());
    EXPECT_EQ(narrow.main.y, 76);
}

TEST(Configuration_Bar, SeparatorsLieBetweenNeighboursAndTheBarWrapsTheItems) {
    // B's neighbour is A; C overlaps A and B by 4 px only (no neighbour); D overlaps B by 24 (a shorter
    // separator) and C by 10 (not a neighbour).
    Configuration_Bar_Layout layout = configuration_bar_from_items(
        246, 1280,
        {Rect{246, 24, 100, 40}, Rect{400, 24, 100, 40}, Rect{}, Rect{600, 60, 50, 20}, Rect{700, 40, 50, 30}});
    EXPECT_EQ(layout.items.size(), 4u);  // the empty item is skipped
    EXPECT_EQ(layout.bar, (Rect{230, 12, 1280 - 246, 80}));
    ASSERT_EQ(layout.separators.size(), 2u);
    // Gap 346..400: halfway (373) but at most 12 left of the item (388); 28 high centred on the 40 overlap.
    EXPECT_EQ(layout.separators[0], (Rect{388, 30, 1, 28}));
    EXPECT_EQ(layout.separators[1], (Rect{688, 44, 1, 16}));
}

TEST(Configuration_Bar, InterfaceScaleControlStaysUnderTheHeldButton) {
    Layout_UI t(false);
    Interface_Scale_Rects normal = configuration_bar_rects(t.ui(), 1280);
    EXPECT_EQ(normal.whole, (Rect{992, 24, 264, 34}));
    EXPECT_EQ(normal.decrease, (Rect{992 + 124, 24, 36, 34}));
    EXPECT_EQ(normal.value, (Rect{992 + 164, 24, 60, 34}));
    EXPECT_EQ(normal.increase, (Rect{992 + 228, 24, 36, 34}));
    t.views.header.scale = Interface_Scale_Press{true, false, 2, 1240, 40};
    Interface_Scale_Rects held = configuration_bar_rects(t.ui(), 1280);
    EXPECT_EQ(held.whole.x, 1240 - 246);
    EXPECT_EQ(held.whole.y, 40 - 17);
    t.views.header.scale = Interface_Scale_Press{true, false, 1, 1270, 5};
    held = configuration_bar_rects(t.ui(), 1280);
    EXPECT_EQ(held.whole.x, 1280 - 264);  // clamped to the window
    EXPECT_EQ(held.whole.y, 0);
    // A narrow window puts the Settings title under the control.
    t.views.header.scale = {};
    Page_Header_Rects narrow = configuration_bar_rect(t.ui(), 500);
    EXPECT_EQ(narrow.title.y, 24 + 34 + 12);
    EXPECT_EQ(narrow.voice.x, 246 + 52);
    Page_Header_Rects wide = configuration_bar_rect(t.ui(), 1280);
    EXPECT_EQ(wide.title, (Rect{246, 24, 150, 40}));
    EXPECT_EQ(wide.voice, (Rect{992 - 140, 24, 128, 40}));
}

}  // namespace
