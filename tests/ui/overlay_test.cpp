// The overlay step over the capture region without a compositing manager's help: the border windows frame
// the region whenever one is set (the overlay window itself may be missing), not only during a capture, and go
// when the region goes; and the saved-word boxes are drawn only while the Reader shows the capture they belong to.
#include <gtest/gtest.h>

#include <memory>

#include "app/app.h"
#include "ui/ui_run.h"

namespace {

struct Overlay_Fixture : ::testing::Test {
    App app;
    std::unique_ptr<UI_Shell> shell = std::make_unique<UI_Shell>();

    void SetUp() override {
        shell->app = &app;
        shell->ui.app = &app;
        bind_view_state(&shell->ui, &shell->view_state);
    }
    void TearDown() override {
        release_view_state(&shell->ui, &shell->view_state);
        app_destroy(&app);
        free_settings(&app.settings);
    }
};

TEST_F(Overlay_Fixture, TheBorderMarksAnActiveRegionEveryFrameWithoutTheOverlay) {
    SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "dummy");
    ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
    ASSERT_TRUE(create_capture_boundary_windows(&shell->boundary));
    // A region restored from the settings (or just selected): no capture has run, no overlay window exists, and
    // the pass drew nothing else.
    app.capture_region = Rect{100, 120, 300, 40};
    update_overlay(shell.get(), false);
    EXPECT_TRUE(shell->boundary.shown);
    EXPECT_EQ(shell->boundary.region, app.capture_region);
    // A new region moves it; no region hides it.
    app.capture_region = Rect{20, 30, 200, 100};
    update_overlay(shell.get(), false);
    EXPECT_EQ(shell->boundary.region, app.capture_region);
    app.capture_region = Rect{};
    update_overlay(shell.get(), false);
    EXPECT_FALSE(shell->boundary.shown);
    destroy_capture_boundary_windows(&shell->boundary);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

TEST_F(Overlay_Fixture, SavedWordBoxesOnlyWhileTheReaderShowsThatCapture) {
    const Rect region{10, 20, 300, 80};
    struct Case {
        Input_Source source;
        bool typed;              // the Reader text was typed over
        const char* reader_text;
        Rect capture_region;     // the region selected now
        bool boxes;
        const char* why;
    };
    const Case cases[] = {
        {Input_Source::OCR, false, "Quiet rivers", region, true, "the recognized capture is shown"},
        {Input_Source::Text, false, "Quiet rivers", region, false, "a document from typed text"},
        {Input_Source::OCR, true, "Quiet rivers", region, false, "the Reader text is marked typed"},
        {Input_Source::OCR, false, "Quiet rivers flow", region, false, "the Reader text was edited"},
        {Input_Source::OCR, false, "Quiet rivers", Rect{10, 20, 300, 90}, false, "another region is selected"},
    };
    for (const Case& c : cases) {
        free_document(app.document);
        app.document = text_document("Quiet rivers", 7, Text_Segmentation::Sentence);
        app.document.input_source = c.source;
        app.capture_region = c.capture_region;
        Reader_View_State& reader = shell->view_state.reader;
        reader.synced_ocr_document_id = 7;
        reader.synced_ocr_region = region;
        reader.reader_text_typed = c.typed;
        reader.reader_text = c.reader_text;
        EXPECT_EQ(overlay_draws_saved_words(shell.get()), c.boxes) << c.why;
    }
}

}  // namespace
