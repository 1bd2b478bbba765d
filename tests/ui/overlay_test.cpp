// The overlay step over the capture region without a compositing manager's help: the border windows frame
// the region whenever one is set (the overlay window itself may be missing), not only during a capture, and go
// when the region goes; and the saved-word boxes are drawn only while the Reader shows the capture they belong to.
// Under a private Xvfb with xcompmgr, where the overlay is shown: its picture holds the amber boxes and the caption's
// backdrop with their colours multiplied by their alpha, as the X server's ARGB visuals take them, clear elsewhere,
// and it is drawn again only when what it shows changed.
#include <gtest/gtest.h>

#include <memory>

#include "composited_display.h"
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

// The picture's pixel at (x, y): 0xAARRGGBB.
uint32_t picture_pixel(const SDL_Surface* picture, int x, int y) {
    return static_cast<const uint32_t*>(picture->pixels)[size_t(y) * size_t(picture->pitch / 4) + size_t(x)];
}

TEST_F(Overlay_Fixture, ThePictureIsPremultipliedAndDrawnOnlyWhenWhatItShowsChanged) {
    Composited_Display screen(1024, 768);
    ASSERT_TRUE(screen.server.ok());
    if (!screen.can_start()) GTEST_SKIP() << "xcompmgr is not installed";
    std::string why;
    ASSERT_TRUE(screen.start(&why)) << why;
    int32_t scale_percent = 100;
    ASSERT_EQ(open_shell_fonts(shell.get(), &scale_percent), "");
    UI_State* ui = &shell->ui;

    // A recognized capture of the region with one word saved as vocabulary, which the Reader shows.
    const Rect region{200, 150, 400, 120};
    app.capture_region = region;
    app.document = text_document("Quiet rivers", 7, Text_Segmentation::Sentence);
    app.document.input_source = Input_Source::OCR;
    Document_Line line;
    line.text = "Quiet rivers";
    for (int i = 0; i < 2; i++) {
        Document_Token token;
        token.text = i ? "rivers" : "Quiet";
        int32_t x = region.x + 60 + i * 120, y = region.y + 60;
        token.quad = Quad{{{x, y}, {x + 100, y}, {x + 100, y + 30}, {x, y + 30}}};
        token.saved_card_id = i == 0 ? 11 : 0;
        line.tokens.push_back(token);
    }
    app.document.lines.push_back(line);
    Reader_View_State& reader = shell->view_state.reader;
    reader.synced_ocr_document_id = 7;
    reader.synced_ocr_region = region;
    reader.reader_text = "Quiet rivers";
    ASSERT_TRUE(overlay_draws_saved_words(shell.get()));

    ASSERT_TRUE(create_capture_boundary_windows(&shell->boundary));
    create_overlay_window(shell.get());
    ASSERT_NE(shell->overlay.window, 0u);
    update_overlay(shell.get(), true);
    ASSERT_TRUE(shell->overlay.shown) << "the overlay is not shown under a compositing manager";
    const SDL_Surface* picture = shell->overlay.picture;
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->w, region.width);
    EXPECT_EQ(picture->h, region.height + 52);

    // The saved word's box: amber (238, 185, 76) at alpha 92, each channel times 92 / 255.
    uint32_t box = picture_pixel(picture, 110, 75);
    EXPECT_EQ(box >> 24, 92u);
    EXPECT_NEAR(int((box >> 16) & 0xff), 86, 1);
    EXPECT_NEAR(int((box >> 8) & 0xff), 67, 1);
    EXPECT_NEAR(int(box & 0xff), 27, 1);
    EXPECT_EQ(picture_pixel(picture, 230, 75), 0u) << "the word not saved is boxed";
    EXPECT_EQ(picture_pixel(picture, 300, 110), 0u) << "clear pixels are not fully transparent";
    // The caption's backdrop (15, 19, 27) at alpha 218, at its top left corner (the caption starts at 12, 10).
    uint32_t backdrop = picture_pixel(picture, 8, 7);
    EXPECT_EQ(backdrop >> 24, 218u);
    EXPECT_NEAR(int((backdrop >> 16) & 0xff), 13, 1);
    EXPECT_NEAR(int((backdrop >> 8) & 0xff), 16, 1);
    EXPECT_NEAR(int(backdrop & 0xff), 23, 1);
    // No channel anywhere above its alpha (the caption's text too): the compositor would add light where it is.
    int over_alpha = 0;
    for (int y = 0; y < picture->h; y++)
        for (int x = 0; x < picture->w; x++) {
            uint32_t p = picture_pixel(picture, x, y), a = p >> 24;
            over_alpha += ((p >> 16) & 0xff) > a || ((p >> 8) & 0xff) > a || (p & 0xff) > a;
        }
    EXPECT_EQ(over_alpha, 0) << "pixels are not premultiplied";

    // A pass that drew the main window with nothing the overlay shows changed leaves its picture as it is (a mark
    // put into it stays); a second saved word draws it again.
    static_cast<uint32_t*>(shell->overlay.picture->pixels)[0] = 0x01010101u;
    update_overlay(shell.get(), true);
    update_overlay(shell.get(), false);
    EXPECT_EQ(picture_pixel(shell->overlay.picture, 0, 0), 0x01010101u) << "drawn again with nothing changed";
    app.document.lines[0].tokens[1].saved_card_id = 12;
    update_overlay(shell.get(), true);
    EXPECT_EQ(picture_pixel(shell->overlay.picture, 0, 0), 0u) << "not drawn again for a new saved word";
    EXPECT_EQ(picture_pixel(shell->overlay.picture, 230, 75) >> 24, 92u) << "the new saved word is not boxed";
    // A new UI scale draws the caption again at it.
    static_cast<uint32_t*>(shell->overlay.picture->pixels)[0] = 0x01010101u;
    scale_percent = 150;
    apply_ui_scale(ui, scale_percent);
    update_overlay(shell.get(), true);
    EXPECT_EQ(picture_pixel(shell->overlay.picture, 0, 0), 0u) << "not drawn again at a new UI scale";

    destroy_overlay_window(shell.get());
    destroy_capture_boundary_windows(&shell->boundary);
    release_view_state(&shell->ui, &shell->view_state);
    release_ui_toolkit(ui);
    bind_view_state(&shell->ui, &shell->view_state);  // the fixture releases it once more
    TTF_Quit();
}

}  // namespace
