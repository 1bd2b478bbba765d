// The result pane follows the spoken word while the playback runs: the word together with its unit's
// translation when both fit, else the word with the translation's first line, else the word alone. What it shows
// while the text is read: an untranslated text, the spoken word where it was read, partly generated segments.
#include <gtest/gtest.h>

#include "../toolkit/toolkit_fixture.h"
#include "reader_fixture.h"
#include "app/app.h"
#include "app/speech_controller.h"
#include "ui/speech/speech_views.h"
#include "ui/views.h"

namespace {

uint64_t clock_at_zero(void*) { return 0; }

// A Reader pane of many units in the interleaved arrangement; unit `long_unit` has a very long translation.
struct Follow_Pane : Reader_Fixture {
    Rect pane{0, 0, 700, 360};
    explicit Follow_Pane(size_t long_unit = 99, int translation_words = 1) {
        std::vector<std::string> sources, translations;
        for (size_t i = 0; i < 20; i++) {
            sources.push_back("Satz " + std::to_string(i) + ".");
            std::string translation = "Sentence " + std::to_string(i) + ".";
            if (i == long_unit)
                for (int w = 0; w < translation_words; w++) translation += " word";
            translations.push_back(translation);
        }
        set_document(sources, translations);
        views.reader.reader_text = app.document.text;
        views.speech.clock = Speech_Clock{nullptr, clock_at_zero};
    }
    // The playback speaks the first word of unit `unit` from now on.
    void speak(int64_t unit) {
        Audio_Playback& playback = views.speech.playback;
        playback.playing = true;
        playback.paused = false;
        playback.duration_ms = 1'000'000;
        playback.end_ticks = 1'000'000;
        playback.highlight.document_id = app.document.id;
        playback.highlight.page = 0;
        Word_Timing word;
        word.text_end = 4;
        word.end_ms = 1'000'000;
        word.unit_index = unit;
        word.document_end = 4;
        word.mapped = true;
        playback.highlight.timings = {word};
    }
    void frame() {
        draw_result_pane(ui(), pane, false);
        headless.end_frame();
    }
    float& offset() { return views.result_pane.reader_page.scroll.offset; }
    Result_Layout& layout() { return views.result_pane.reader_layout; }
    Rect content() { return result_content_rect(pane); }
    int32_t on_screen(int32_t y) { return content().y + y - static_cast<int32_t>(offset()); }
};

}  // namespace

TEST(Result_Pane_Follow, TheSpokenUnitIsShownWithItsWholeTranslation) {
    Follow_Pane f;
    f.frame();
    f.speak(15);
    for (int i = 0; i < 3; i++) f.frame();
    const Result_Row& row = f.layout().rows[15];
    int32_t bottom = f.on_screen(row.translation_y + row.translation_extent);
    EXPECT_GT(f.offset(), 0);
    EXPECT_LE(bottom, f.content().y + f.content().height - 12) << "the translation below the word is in view";
    EXPECT_GE(f.on_screen(row.source_y), f.content().y + 12);

    // Paused: the user's scrolling stays.
    f.views.speech.playback.paused = true;
    f.offset() = 0;
    f.frame();
    f.frame();
    EXPECT_EQ(f.offset(), 0);

    // Playing again, an earlier unit above the view is followed back up.
    f.views.speech.playback.paused = false;
    f.offset() = 10000;
    f.frame();
    f.speak(2);
    for (int i = 0; i < 3; i++) f.frame();
    EXPECT_GE(f.on_screen(f.layout().rows[2].source_y), f.content().y + 12);
    EXPECT_LE(f.on_screen(f.layout().rows[2].source_y), f.content().y + 40);
}

TEST(Result_Pane_Follow, ATranslationTallerThanTheViewKeepsOnlyItsFirstLineWithTheWord) {
    Follow_Pane f(12, 400);
    f.frame();
    const Result_Row& row = f.layout().rows[12];
    ASSERT_GT(row.translation_extent, f.content().height) << "the fixture's translation must not fit";
    f.speak(12);
    for (int i = 0; i < 3; i++) f.frame();
    int32_t word_top = f.on_screen(row.source_y);
    int32_t translation_top = f.on_screen(row.translation_y);
    EXPECT_GE(word_top, f.content().y);
    EXPECT_LT(translation_top + 10, f.content().y + f.content().height) << "the first translation line is in view";
    EXPECT_LT(f.offset(), static_cast<float>(row.translation_y)) << "not scrolled into the middle of the translation";
}

// ---- What is shown while the text is read aloud ------------------------------------------------------------

namespace {

bool amber(uint32_t pixel) {
    int r = int(pixel & 0xff), g = int((pixel >> 8) & 0xff), b = int((pixel >> 16) & 0xff);
    return r > 100 && r > g + 15 && g > b + 25;
}
// The leftmost column of amber pixels inside the device rect; -1 when none.
int amber_left(Reader_Fixture& f, Rect r) {
    SDL_FlushRenderer(f.ui()->renderer);
    for (int x = r.x; x < r.x + r.width; x++)
        for (int y = r.y; y < r.y + r.height; y++)
            if (amber(f.headless.pixel(x, y))) return x;
    return -1;
}
int near_colour_count(Reader_Fixture& f, Rect r, uint32_t rgb) {
    SDL_FlushRenderer(f.ui()->renderer);
    int count = 0;
    for (int y = r.y; y < r.y + r.height; y++)
        for (int x = r.x; x < r.x + r.width; x++) {
            uint32_t p = f.headless.pixel(x, y);
            int dr = int(p & 0xff) - int(rgb >> 16), dg = int((p >> 8) & 0xff) - int((rgb >> 8) & 0xff),
                db = int((p >> 16) & 0xff) - int(rgb & 0xff);
            count += std::abs(dr) <= 6 && std::abs(dg) <= 6 && std::abs(db) <= 6;
        }
    return count;
}

}  // namespace

// Read source before Translate: the untranslated text is shown with the spoken word (amber fill) while it plays,
// and the prompt comes back when the playback ends.
TEST(Result_Pane_Speech, AnUntranslatedTextIsShownWhileItIsReadAloud) {
    Follow_Pane f;
    for (Translation_Unit& unit : f.app.document.units) unit.translation.clear();
    f.frame();
    EXPECT_TRUE(f.layout().rows.empty()) << "nothing to show: the prompt";
    f.speak(1);
    f.frame();
    ASSERT_EQ(f.layout().rows.size(), 20u);
    EXPECT_GE(amber_left(f, f.content()), f.content().x) << "the spoken word is filled";
    // The bar under the spoken word is the lighter amber.
    EXPECT_GT(near_colour_count(f, f.content(), 0xffd780), 0);
    stop_audio_playback(f.ui());
    f.frame();
    EXPECT_TRUE(f.layout().rows.empty());
}

// A selection read aloud in a whole text is marked where it was read, not at an earlier copy of the same words.
TEST(Result_Pane_Speech, ASelectionReadInAWholeTextIsMarkedWhereItWasRead) {
    Reader_Fixture f(900, 400);
    f.app.document = text_document("the cat and the dog", 3, Text_Segmentation::Whole_Text);
    for (Translation_Unit& unit : f.app.document.units) unit.translation = "le chat et le chien";
    ASSERT_EQ(f.app.document.units.size(), 1u);
    ASSERT_EQ(f.app.document.units[0].source_text, f.app.document.text);
    f.views.speech.clock = Speech_Clock{nullptr, clock_at_zero};
    Rect pane{0, 0, 900, 400};
    draw_result_pane(f.ui(), pane, false);
    Audio_Playback& playback = f.views.speech.playback;
    playback.playing = true;
    playback.duration_ms = playback.end_ticks = 1'000'000;
    playback.highlight.document_id = 3;
    playback.highlight.text = "the dog";
    playback.highlight.selection = Speech_Selection{3, 0, 12, 19};
    Word_Timing word;  // "the" of the spoken text, not mapped onto the document
    word.text_end = 3;
    word.end_ms = 1'000'000;
    playback.highlight.timings = {word};
    draw_result_pane(f.ui(), pane, false);
    Rect content = result_content_rect(pane);
    Result_Row& row = f.views.result_pane.reader_layout.rows.at(0);
    Rect first = draw_text_range_rects(f.ui(), row.source.text_object, 0, 0, 0, 3, 0, false, false, 1);
    Rect second = draw_text_range_rects(f.ui(), row.source.text_object, 0, 0, 12, 15, 0, false, false, 1);
    int left = amber_left(f, content);
    ASSERT_GE(left, 0) << "no spoken word drawn";
    EXPECT_GE(left - content.x, second.x - 2) << "marked at the first \"the\" (x " << first.x << ")";
}

// A segment whose audio is generated only part of the way shows its translation dimmed toward the captions.
TEST(Result_Pane_Speech, APartlyGeneratedSegmentHasItsTranslationDimmed) {
    Follow_Pane f;
    Audio_Generation_View* view = audio_generation_view(f.ui(), 0);
    view->request_id = 4;
    f.views.speech.reader_request.id = 4;
    view->document_generation = f.app.document.id;
    view->text = f.app.document.text;
    view->language = "de";
    view->voice_id = selected_speech_voice(&f.app, "de");
    view->progress.total_chunks = 2;
    view->progress.ready_chunks = 1;
    view->progress.ready_utf8 = int64_t(f.app.document.units[0].source_text.size());  // unit 0 has its audio
    f.frame();
    ASSERT_GE(f.layout().rows.size(), 2u);
    auto translation_of = [&](size_t i) {
        const Result_Row& row = f.layout().rows[i];
        return Rect{f.content().x, f.on_screen(row.translation_y), f.content().width, row.translation_extent};
    };
    uint32_t dimmed = 0x6d96d6;  // (#2b80ff + 2 x #8fa2c2) / 3
    EXPECT_GT(near_colour_count(f, translation_of(0), 0x2b80ff), 0);
    EXPECT_EQ(near_colour_count(f, translation_of(0), dimmed), 0);
    EXPECT_GT(near_colour_count(f, translation_of(1), dimmed), 0);
    EXPECT_EQ(near_colour_count(f, translation_of(1), 0x2b80ff), 0);
}
