// The result pane follows the spoken word while the playback runs: the word together with its unit's
// translation when both fit, else the word with the translation's first line, else the word alone.
#include <gtest/gtest.h>

#include "../toolkit/toolkit_fixture.h"
#include "reader_fixture.h"
#include "app/app.h"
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
