// The definition popup drawn headless: where it goes, what its header and footer offer with speech unavailable,
// the next-frame clicks of Edit and Cancel, and the saved-word preview.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../toolkit/toolkit_fixture.h"
#include "app/app.h"
#include "ui/reader/definition_popup.h"
#include "ui/reader/definition_popup_draw.h"
#include "ui/views.h"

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
