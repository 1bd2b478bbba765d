// The History list: the snapshot reloads only for a moved revision, a cleared snapshot or a new filter; the
// filter menu keeps a vanished filter; pruning; deletion behind the confirmation box; nothing read during a scan.
#include "../vocabulary/library_fixture.h"
#include "bidi_text_cases.h"

namespace {

struct History_Test : ::testing::Test {
    Library_Fixture f;
    History_Delete_Choice answer = History_Delete_Choice::Cancel;
    int64_t asked = 0;
    void SetUp() override {
        f.ui->page = UI_Page::History;
        f.views.lists.history.confirm_data = this;
        f.views.lists.history.confirm = [](void* data, int64_t count) {
            auto* self = static_cast<History_Test*>(data);
            self->asked = count;
            return self->answer;
        };
        // 101 captures one minute apart; the odd ones in German, the even ones in Japanese.
        for (int i = 1; i <= 101; i++)
            f.capture(i, 1'700'000'000'000 + int64_t(i) * 60'000, i % 2 ? "de" : "ja", "source " + std::to_string(i),
                      i == 101 ? "" : "translation " + std::to_string(i));
    }
    const std::vector<History_Row>& rows() {
        const std::vector<History_Row>* loaded = nullptr;
        EXPECT_EQ(refresh_history_list(f.ui, &loaded), "");
        static const std::vector<History_Row> none;
        return loaded ? *loaded : none;
    }
};

TEST_F(History_Test, NewestHundredThenReloadOnlyWhenSomethingChanged) {
    const std::vector<History_Row>& list = rows();
    ASSERT_EQ(list.size(), 100u);
    EXPECT_EQ(list.front().id, 101);
    EXPECT_EQ(list.back().id, 2);
    EXPECT_EQ(f.views.lists.history.languages, (std::vector<std::string>{"de", "ja"}));
    uint64_t loads = f.views.lists.history.loads;
    rows();
    rows();
    EXPECT_EQ(f.views.lists.history.loads, loads);
    // Same capture time: the larger id first.
    f.capture(200, 1'700'000'000'000 + 101 * 60'000, "de", "twin", "twin");
    EXPECT_EQ(rows()[0].id, 200);
    EXPECT_EQ(rows()[1].id, 101);
    EXPECT_EQ(f.views.lists.history.loads, loads + 1);

    set_history_language_filter(f.ui, "ja");
    EXPECT_EQ(rows().size(), 50u);
    EXPECT_EQ(rows()[0].id, 100);
    EXPECT_EQ(f.views.lists.history.loads, loads + 2);
}

TEST_F(History_Test, VanishedFilterStaysInTheMenu) {
    rows();
    set_history_language_filter(f.ui, "ja");
    rows();
    f.sql("DELETE FROM history WHERE source_language='ja';");
    EXPECT_TRUE(rows().empty());
    int64_t selected = -1;
    std::vector<std::string> menu = history_filter_menu(f.ui, &selected);
    EXPECT_EQ(menu, (std::vector<std::string>{"All", "German (de)", "Japanese (ja)"}));
    EXPECT_EQ(selected, 2);
    std::string code;
    EXPECT_TRUE(history_filter_menu_language(f.ui, 2, &code));
    EXPECT_EQ(code, "ja");
    EXPECT_TRUE(history_filter_menu_language(f.ui, 0, &code));
    EXPECT_EQ(code, "");
    EXPECT_FALSE(history_filter_menu_language(f.ui, 3, &code));
}

TEST_F(History_Test, SelectionPrunesAndDeletionAsksFirst) {
    rows();
    History_List& list = f.views.lists.history;
    set_history_selection_mode(f.ui, true);
    select_all_history(f.ui);
    EXPECT_EQ(list.selection.size(), 100u);
    select_all_history(f.ui);
    EXPECT_TRUE(list.selection.empty());
    toggle_history_selection(f.ui, {101, 1'700'000'000'000 + 101 * 60'000});
    toggle_history_selection(f.ui, {100, 1'700'000'000'000 + 100 * 60'000});
    toggle_history_selection(f.ui, {99, 1'700'000'000'000 + 99 * 60'000});
    toggle_history_selection(f.ui, {0, 5});  // ids below 1 are ignored
    list.focused = {99, 1'700'000'000'000 + 99 * 60'000};

    // Another window deleted capture 100: pruning keeps the order of the rest.
    f.sql("DELETE FROM history WHERE id=100;");
    rows();
    ASSERT_EQ(list.selection.size(), 2u);
    EXPECT_EQ(list.selection[0].id, 101);
    EXPECT_EQ(list.selection[1].id, 99);

    // A capture re-created under the same id is another capture.
    std::vector<History_Selection> stale{{99, 5}};
    answer = History_Delete_Choice::Delete;
    EXPECT_FALSE(request_history_delete(f.ui, stale));
    EXPECT_EQ(f.app.status_message, "A History capture changed or was removed. Review your selection and try again.");
    EXPECT_EQ(f.integer("SELECT COUNT(*) FROM history"), 100);

    answer = History_Delete_Choice::Cancel;
    std::vector<History_Selection> chosen = list.selection;
    EXPECT_FALSE(request_history_delete(f.ui, chosen));
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(f.integer("SELECT COUNT(*) FROM history"), 100);

    answer = History_Delete_Choice::Delete;
    std::vector<History_Selection> one{list.selection[1]};
    EXPECT_TRUE(request_history_delete(f.ui, one));
    EXPECT_EQ(f.app.status_message, "Deleted 1 saved capture");
    EXPECT_EQ(list.selection.size(), 1u);
    EXPECT_EQ(list.focused.id, 0);
    EXPECT_EQ(f.integer("SELECT COUNT(*) FROM history WHERE id=99"), 0);

    // During a scan nothing is deleted.
    f.views.scan_busy = true;
    std::vector<History_Selection> rest = list.selection;
    EXPECT_FALSE(request_history_delete(f.ui, rest));
    EXPECT_EQ(f.integer("SELECT COUNT(*) FROM history WHERE id=101"), 1);
}

TEST_F(History_Test, RowDetailsUseUtcDates) {
    History_Row row;
    row.captured_at = 1'700'000'000'000;  // 2023-11-14 22:13:20 UTC
    row.region_width = 640;
    row.region_height = 480;
    EXPECT_EQ(history_row_details(row), "2023-11-14 (UTC) · OCR 640 × 480 · No audio");
    row.input_source = 1;
    row.has_audio = true;
    row.captured_at = -1;  // just before 1970
    EXPECT_EQ(history_row_details(row), "1969-12-31 (UTC) · Text · Audio saved");
}

TEST_F(History_Test, PageDrawsWithoutReadingDuringAScan) {
    Library_Fixture g(true);
    g.ui->page = UI_Page::History;
    g.capture(1, 1'700'000'000'000, "de", "Guten Tag", "Good day");
    g.views.scan_busy = true;
    draw_history_in(g.ui, Rect{0, 0, 1280, 900});
    EXPECT_EQ(g.views.lists.history.loads, 0u);
    g.views.scan_busy = false;
    draw_history_in(g.ui, Rect{0, 0, 1280, 900});
    EXPECT_EQ(g.views.lists.history.loads, 1u);
    EXPECT_EQ(g.views.lists.history.rows.size(), 1u);
}

// The previews of a capture hold right-to-left text: each is drawn as a line of runs (numbers in order, runs in
// visual order on one baseline, nothing cut), exactly as the toolkit draws such a line alone at that place.
TEST(History_List_Previews, RightToLeftPreviewsAreDrawnByRuns) {
    for (int32_t percent : {100, 150}) {
        for (const Bidi_Text_Case& c : bidi_text_cases()) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(percent) + " %");
            Library_Fixture f(true, 1280, 900, percent);
            f.ui->page = UI_Page::History;
            f.ui->mouse_x = f.ui->mouse_y = -10000;
            f.capture(1, 1'700'000'000'000, "he", c.text, std::string("\n\n") + c.text);
            draw_history_in(f.ui, Rect{0, 0, 1280, 900});
            Rect area = f.views.areas.history_list;
            ASSERT_GT(area.width, 0);
            // Lines 3 (the source) and 4 (the translation) of the first row, as one device-pixel band of the row's
            // text column from a little above line 3 to below line 4.
            const float scale = static_cast<float>(percent) / 100.0f;
            int left = static_cast<int>(static_cast<float>(area.x + 16) * scale);
            int right = static_cast<int>(static_cast<float>(area.x + area.width - 260) * scale);
            int top = static_cast<int>(static_cast<float>(area.y + 59) * scale);
            int bottom = static_cast<int>(static_cast<float>(area.y + 120) * scale);
            uint32_t background = f.headless->pixel(right - 1, top);
            std::vector<bool> page;
            for (int y = top; y < bottom; y++)
                for (int x = left; x < right; x++) page.push_back(f.headless->pixel(x, y) != background);
            // The same two lines drawn alone over the row's background.
            f.headless->clear(background);
            for (auto [line_y, colour] : {std::pair{62, 15}, std::pair{88, 16}}) {
                draw_text_line(f.ui, f.ui->renderer, c.text, static_cast<float>(area.x + 16),
                               static_cast<float>(area.y + line_y), ui_colour(f.ui, colour), Font_Size::Small);
            }
            size_t at = 0, ink = 0, differing = 0;
            for (int y = top; y < bottom; y++) {
                for (int x = left; x < right; x++) {
                    bool alone = f.headless->pixel(x, y) != background;
                    ink += alone;
                    differing += alone != page[at++];
                }
            }
            ASSERT_GT(ink, 0u);
            EXPECT_EQ(differing, 0u) << "the previews differ from the lines of runs in " << differing << " of " << ink
                                     << " inked pixels";
            // Their ink lies inside the band: nothing of them is cut off above or below.
            for (int x = left; x < right; x++) {
                EXPECT_EQ(f.headless->pixel(x, top), background);
                EXPECT_EQ(f.headless->pixel(x, bottom - 1), background);
            }
        }
    }
}

}  // namespace
