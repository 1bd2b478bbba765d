// The definition popup drawn headless: where it goes, what its header and footer offer with speech unavailable,
// the next-frame clicks of Edit and Cancel, and the saved-word preview; over a result pane, what lies under its
// bottom edge.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "../toolkit/toolkit_fixture.h"
#include "app/app.h"
#include "ui/reader/definition_popup.h"
#include "ui/reader/definition_popup_draw.h"
#include "ui/views.h"
#include "reader_fixture.h"

TEST(Popup_Geometry, BelowTheWordWhenItFitsElseAboveAndInsideThePane) {
    Rect pane{0, 0, 800, 700};
    Popup_Geometry below = reader_definition_popup_geometry(pane, Rect{100, 40, 60, 24}, 200, 900, false, true);
    EXPECT_EQ(below.rect.width, 500);
    EXPECT_EQ(below.rect.height, 360);  // at least 360
    EXPECT_EQ(below.rect.y, 40 + 24 + 8);
    EXPECT_EQ(below.rect.x, 100);

    Popup_Geometry above = reader_definition_popup_geometry(pane, Rect{700, 600, 60, 24}, 900, 900, false, true);
    EXPECT_EQ(above.rect.height, 620);  // at most 620
    EXPECT_LE(above.rect.x + above.rect.width, pane.width - 12);
    EXPECT_GE(above.rect.y, 12);

    // A narrow pane: narrower popup, two footer rows; an editing narrow header is taller.
    Popup_Geometry narrow = reader_definition_popup_geometry(Rect{0, 0, 400, 700}, Rect{10, 10, 30, 20}, 100, 900, true, true);
    EXPECT_EQ(narrow.rect.width, 376);
    EXPECT_EQ(narrow.footer, 84);
    EXPECT_EQ(narrow.header, 144);
    // A low pane places the popup in the window instead.
    Popup_Geometry low = reader_definition_popup_geometry(Rect{0, 500, 800, 300}, Rect{10, 520, 30, 20}, 100, 900, false, true);
    EXPECT_LT(low.rect.y, 500);
}

namespace {

struct Popup_Draw_Fixture {
    Headless_UI h{900, 760};
    UI_View_State views{};
    App app{};
    Reader_Definition_Popup& popup = views.reader.popup;
    Rect pane{0, 0, 900, 760};
    Rect anchor{60, 40, 60, 24};

    Popup_Draw_Fixture() {
        bind_view_state(&h.ui, &views);
        h.ui.app = &app;
        app.settings.target_language = "en";
        Reader_Definition entry;
        entry.document_id = 1;
        entry.selection_start = 4;
        entry.selection_end = 8;
        entry.selected_text = "Hund";
        entry.normalized_text = "hund";
        entry.source_language = "de";
        entry.target_language = "en";
        entry.translation = "dog";
        entry.dictionary.lemma = "Hund";
        for (const char* meaning : {"dog", "hound", "cur", "mutt", "pooch"})
            entry.dictionary.senses.push_back({meaning, "noun"});
        open_reader_definition(&h.ui, &entry);
    }
    ~Popup_Draw_Fixture() {
        release_view_state(&h.ui, &views);
        app_destroy(&app);
    }
    void frame(int32_t x = -100, int32_t y = -100, bool press = false) {
        h.ui.tooltip = Tooltip_Request{};
        h.ui.mouse_x = x;
        h.ui.mouse_y = y;
        h.ui.left_pressed = press;
        h.clear(ui_colour(&h.ui, 0));
        draw_reader_definition_popup(&h.ui, pane, anchor);
        h.ui.left_pressed = false;
    }
    void screenshot(const char* name) {
        SDL_FlushRenderer(h.ui.renderer);
        if (const char* dir = std::getenv("QUENLITH_SCREENSHOT_DIR"))
            SDL_SaveBMP(h.surface, (std::string(dir) + "/" + name + ".bmp").c_str());
    }
};

}  // namespace

TEST(Popup_Draw, ReadingLayoutWithFiveSensesAndSpeechUnavailable) {
    Popup_Draw_Fixture f;
    f.frame();
    ASSERT_GT(f.popup.rect.width, 0);
    EXPECT_EQ(f.h.ui.modal.popup, f.popup.rect);
    EXPECT_TRUE(f.views.areas.reader_definition_open);
    f.screenshot("popup_reading");
    EXPECT_FALSE(f.popup.save_audio);  // a card without audio cannot get new audio yet

    // The speaker explains why it is off.
    Rect speaker{f.popup.rect.x + f.popup.rect.width - 16 - 36, f.popup.rect.y + 14, 36, 36};
    f.frame(speaker.x + 10, speaker.y + 10);
    EXPECT_EQ(f.h.ui.tooltip.text, "Speech is unavailable");
}

TEST(Popup_Draw, EditAndCancelAreTakenTheNextFrame) {
    Popup_Draw_Fixture f;
    f.frame();
    Rect edit = f.popup.edit_button;
    ASSERT_GT(edit.width, 0);
    f.frame(edit.x + 5, edit.y + 5, true);
    EXPECT_TRUE(f.popup.editing);
    f.popup.details_expanded = true;
    f.frame();
    f.screenshot("popup_editing");
    f.popup.definition.translation = "changed";
    Rect cancel = f.popup.cancel_button;
    ASSERT_GT(cancel.width, 0);
    f.frame(cancel.x + 5, cancel.y + 5, true);
    EXPECT_FALSE(f.popup.editing);
    EXPECT_EQ(f.popup.definition.translation, "dog");
}

TEST(Popup_Draw, ClosedPopupLeavesNoModalRectangle) {
    Popup_Draw_Fixture f;
    f.frame();
    dismiss_reader_definition(&f.h.ui);
    f.frame();
    EXPECT_EQ(f.h.ui.modal.popup, Rect{});
    EXPECT_FALSE(f.views.areas.reader_definition_open);
}

// The popup's rectangle lives as long as the popup is drawn: while it is drawn every frame, what the page draws
// before it does not take the pointer under it; once a frame passes without it (closed, or another page shown)
// the same point reaches the page again and the routing areas are gone.
TEST(Popup_Draw, TheModalRectangleLivesOnlyWhileThePopupIsDrawn) {
    Popup_Draw_Fixture f;
    f.frame();
    Rect under{f.popup.rect.x + 20, f.popup.rect.y + 20, 40, 20};
    auto page_widget_reaches = [&] {
        f.h.ui.mouse_x = under.x + 5;
        f.h.ui.mouse_y = under.y + 5;
        return pointer_reaches(&f.h.ui, under);
    };
    for (int i = 0; i < 2; i++) {
        begin_reader_popup_frame(&f.h.ui);
        EXPECT_FALSE(page_widget_reaches()) << "frame " << i << ": the open popup covers the page";
        f.frame();
    }

    // The popup closes while it draws (Save, Cancel): the rest of that frame still sees it; the frame after
    // that (the Vocabulary page, no popup drawn) still keeps it; the next one does not.
    Reader_Definition entry = f.popup.definition;
    dismiss_reader_definition(&f.h.ui);
    begin_reader_popup_frame(&f.h.ui);
    EXPECT_FALSE(page_widget_reaches()) << "drawn in the last frame";
    begin_reader_popup_frame(&f.h.ui);
    EXPECT_TRUE(page_widget_reaches()) << "a popup not drawn in the last frame leaves a dead area";
    EXPECT_EQ(f.h.ui.modal.popup, Rect{});
    EXPECT_FALSE(f.views.areas.reader_definition_open);
    EXPECT_EQ(f.views.areas.reader_definition, Rect{});

    // An open popup that is not drawn (its word scrolled out of view, another page) covers nothing either.
    open_reader_definition(&f.h.ui, &entry);
    f.frame();
    begin_reader_popup_frame(&f.h.ui);
    begin_reader_popup_frame(&f.h.ui);
    EXPECT_TRUE(f.popup.open);
    EXPECT_TRUE(page_widget_reaches());
    EXPECT_FALSE(f.views.areas.reader_definition_open);
}

// ---- Over the result pane ----------------------------------------------------------------------------

namespace {

// A result pane just high enough to hold the popup (384 px), whose one long source row puts a word near its right
// edge: the popup opened on that word fills the pane's height less its margins and is pushed against its right
// margin, over the footer's text-size stepper.
struct Popup_Over_Pane : Reader_Fixture {
    Rect pane{0, 0, 1000, 384};
    float scale;
    explicit Popup_Over_Pane(int32_t percent)
        : Reader_Fixture(1000 * percent / 100, 420 * percent / 100, percent), scale(percent / 100.0f) {
        set_document({"Hund und Katze schlafen heute im warmen Garten unter dem alten Baum und traeumen."},
                     {"Dog and cat sleep today in the warm garden under the old tree and dream."});
    }
    void frame(int32_t x, int32_t y, bool pressed, bool released, uint8_t clicks) {
        UI_State* u = ui();
        headless.mouse(x, y, pressed);
        u->left_released = released;
        u->click_count = clicks;
        headless.clear(ui_colour(u, 0));
        draw_result_pane(u, pane, false);
        headless.end_frame();
    }
    // Double-clicks the word at byte `start` of the source row.
    void double_click_word(int64_t start, int64_t end) {
        Result_Row& row = views.result_pane.reader_layout.rows[0];
        Rect content = result_content_rect(pane);
        Rect box = draw_text_range_rects(ui(), row.source.text_object, float(content.x), float(content.y + row.source_y),
                                         start, end, 0, false, false, 1);
        frame(box.x + 2, box.y + box.height / 2, true, false, 2);
        frame(box.x + 2, box.y + box.height / 2, false, true, 2);
    }
};

class Popup_Over_Pane_Scales : public ::testing::TestWithParam<int32_t> {};

}  // namespace

// Under the popup's bottom edge, in its columns, the pane shows its plain background: the part of the footer the
// popup lies over (here the stepper, which reaches 4 px lower than the popup may) does not peek out below it.
TEST_P(Popup_Over_Pane_Scales, TheFooterDoesNotShowUnderThePopupsBottomEdge) {
    Popup_Over_Pane f(GetParam());
    f.frame(-100, -100, false, false, 1);  // lays the pane out
    std::string_view text = f.app.document.units[0].source_text;
    int64_t word = static_cast<int64_t>(text.find("traeumen"));
    f.double_click_word(word, word + 8);
    ASSERT_TRUE(f.views.reader.popup.open);
    f.frame(-100, -100, false, false, 1);
    Rect popup = f.views.reader.popup.rect;
    int32_t right = f.pane.x + f.pane.width, bottom = f.pane.y + f.pane.height;
    Rect stepper{right - 152, bottom - 36, 140, 28};
    ASSERT_EQ(popup.y + popup.height, bottom - 12) << "the popup is pushed against the pane's bottom margin";
    ASSERT_GT(popup.x + popup.width, stepper.x) << "the popup lies over the stepper";

    // Device rows from the popup's bottom edge to the pane's bottom border, across the stepper's columns.
    float s = f.scale;
    int x0 = int(std::ceil(float(stepper.x) * s)), x1 = int(float(stepper.x + stepper.width) * s);
    int y0 = int(std::ceil(float(popup.y + popup.height) * s)), y1 = int(float(bottom - 1) * s);
    uint32_t background = ui_colour(f.ui(), 4);
    EXPECT_FALSE(f.headless.any_ink(x0, y0, x1 - x0, y1 - y0, background))
        << "the stepper shows under the popup between device rows " << y0 << " and " << y1;
    // The pane's bottom border stays.
    EXPECT_EQ(f.headless.pixel(x0 + 2, int(float(bottom) * s) - 1) & 0xffffff, ui_colour(f.ui(), 5) & 0xffffff);
}

INSTANTIATE_TEST_SUITE_P(Scales, Popup_Over_Pane_Scales, ::testing::Values(100, 150));
