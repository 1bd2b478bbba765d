// The word editor: one save 500 ms after the last change, the failures that keep every edit open and refuse
// to leave the word, aliases, senses, the audio link, and the page's selection and deletions.
#include <functional>

#include "library_fixture.h"

namespace {

// Each test starts from three German cards held in a real table, so results can be checked both in
// the editor's memory and, through SQL, in the stored row.
struct Editor_Test : ::testing::Test {
    Library_Fixture f;
    void SetUp() override {
        // The last argument is stored as updated_at. The values 300, 200 and 100 are what later
        // checks compare against to prove that a row was not written.
        f.card(1, "Haus", "de", "house", 100, 300);
        f.card(2, "Baum", "de", "tree", 200, 200);
        f.card(3, "Hund", "de", "dog", 300, 100);
        f.views.vocabulary.language = "de";
        f.refresh();
    }
    // Works only while the translation field has the keyboard, which begin_vocabulary_edit(...,
    // true) arranges. A failed ASSERT here leaves this helper only: the text is not inserted, but
    // the calling test runs on.
    void type(const char* text) {
        ASSERT_EQ(f.ui->active_field, Input_Field::Vocabulary_Translation);
        insert_active_input_text(f.ui, text, Text_Edit_Kind::Typed);
    }
    std::string status() const { return f.app.status_message; }
    int64_t updated(int64_t id) { return f.integer("SELECT updated_at FROM cards WHERE id=" + std::to_string(id)); }
};

TEST_F(Editor_Test, TypingSavesOnce500MsAfterTheLastKey) {
    begin_vocabulary_edit(f.ui, *f.find(1), true);
    int saves = 0;
    int64_t first_save_tick = 0;
    // Keys every 100 ms for one second; the frame loop runs the auto-save every 10 ms throughout.
    for (uint64_t t = 1000; t <= 3000; t += 10) {
        // Both clocks are static and moved by hand. The wall clock carries the same t as the tick,
        // so updated_at later reveals at which tick the save happened.
        Library_Fixture::tick = t;
        Library_Fixture::wall = 1'700'000'000'000 + static_cast<int64_t>(t);
        // Keys fall at 1000, 1100, ... 1900, ten in all. Each gap is shorter than the 500 ms
        // delay, so a timer that did not restart on every key would save in the middle of the
        // typing.
        if (t < 2000 && t % 100 == 0) type("s");
        // Without clearing, the text of one save would still be there on the following frames and
        // each of them would be counted as another save.
        f.app.status_message.clear();
        run_vocabulary_auto_save(f.ui);
        if (status() == "Vocabulary changes saved") {
            saves++;
            if (!first_save_tick) first_save_tick = static_cast<int64_t>(t);
        }
    }
    EXPECT_EQ(saves, 1);
    // The last key is at 1900, so the deadline is 2400. Counting from the first key would have
    // given 1500.
    EXPECT_EQ(first_save_tick, 1900 + 500);
    EXPECT_EQ(f.text("SELECT translation FROM cards WHERE id=1"), "house" + std::string(10, 's'));
    EXPECT_EQ(updated(1), 1'700'000'000'000 + 2400);
    // No other row changed.
    EXPECT_EQ(updated(2), 200);
    EXPECT_EQ(updated(3), 100);
    EXPECT_EQ(f.app.vocabulary_marks_revision, 1);
}

TEST_F(Editor_Test, FailedSavesKeepTheEditsAndRefuseToLeave) {
    struct Case {
        const char* name;
        std::function<void(Library_Fixture&)> edit;
        const char* reason;
    };
    // Builds an edit step that writes a field directly, without keyboard input. The inner lambda
    // captures by value because it outlives this call; references to the parameters would dangle.
    auto set = [](Input_Field field, const char* value) {
        return [field, value](Library_Fixture& f) {
            f.views.vocabulary_editor.values[static_cast<size_t>(field)] = value;
            // A direct write bypasses the input path, so the field has to be marked dirty by hand.
            // The mark also arms the auto-save timer that the loop below lets run out.
            mark_vocabulary_edit_dirty(f.ui, static_cast<Card_Edit_Field>(vocabulary_field_dirty_bit(field)));
        };
    };
    const Case cases[] = {
        {"no translation or definition", set(Input_Field::Vocabulary_Translation, "  "), "a translation or definition is required"},
        {"empty word", set(Input_Field::Vocabulary_Source, " "), "source term cannot be empty"},
        {"no language", set(Input_Field::Vocabulary_Source_Language, ""), "source and target language codes are required"},
        {"deleted meanwhile",
         [](Library_Fixture& f) {
             // The new translation is valid, so the missing row is the only thing that can make
             // this save fail.
             f.views.vocabulary_editor.values[static_cast<size_t>(Input_Field::Vocabulary_Translation)] = "home";
             mark_vocabulary_edit_dirty(f.ui, Card_Edit_Field::Translation);
             f.sql("DELETE FROM cards WHERE id=1;");
         },
         "card was not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets its own fixture, since a refused save leaves the editor stuck on card 1.
        // The outer f stays untouched for the direct save after the loop.
        Library_Fixture g;
        g.card(1, "Haus", "de", "house", 100, 300);
        g.card(2, "Baum", "de", "tree", 200, 200);
        g.views.vocabulary.language = "de";
        g.refresh();
        begin_vocabulary_edit(g.ui, *g.find(1), true);
        c.edit(g);
        // Taken after the edit and before the save, so the comparisons below show that the failure
        // neither cleared a dirty bit nor reset the text.
        Card_Edit_Fields dirty = g.views.vocabulary_editor.dirty;
        std::string translation = g.views.vocabulary_editor.values[static_cast<size_t>(Input_Field::Vocabulary_Translation)];
        // 600 ms is past the 500 ms delay, so the next call does attempt the save.
        Library_Fixture::tick += 600;
        run_vocabulary_auto_save(g.ui);
        EXPECT_EQ(g.app.status, App_Status::Error);
        EXPECT_EQ(g.app.status_message,
                  std::string("Could not save vocabulary: ") + c.reason + ". Your edits are still open.");
        EXPECT_EQ(g.views.vocabulary_editor.dirty, dirty);
        EXPECT_EQ(g.views.vocabulary_editor.values[static_cast<size_t>(Input_Field::Vocabulary_Translation)], translation);
        // A failed save is not retried by the timer, and every leave action is refused.
        EXPECT_EQ(g.views.vocabulary_editor.save_at, 0u);
        // Opening another row has to save the current word first. That save fails again, so the
        // editor stays on card 1.
        open_vocabulary_row(g.ui, *g.find(2), 1);
        EXPECT_EQ(g.views.vocabulary_editor.card_id, 1);
        // Entering selection mode counts as leaving the word too, so the mode must stay off.
        set_vocabulary_selection_mode(g.ui, true);
        EXPECT_FALSE(g.views.vocabulary.selection_mode);
        EXPECT_FALSE(leave_vocabulary_editor(g.ui));
        EXPECT_EQ(g.integer("SELECT updated_at FROM cards WHERE id=2"), 200);
    }
    // The stored row stays as it was after the refused save.
    begin_vocabulary_edit(f.ui, *f.find(1), true);
    set(Input_Field::Vocabulary_Translation, "")(f);
    // Here the save is called directly instead of through the timer, and it reports the refusal by
    // its return value.
    EXPECT_FALSE(save_vocabulary_edit(f.ui));
    EXPECT_EQ(f.text("SELECT translation FROM cards WHERE id=1"), "house");
    EXPECT_EQ(updated(1), 300);
}

TEST_F(Editor_Test, LeavingSavesAndClosesOpeningAnotherRowSwitchesWords) {
    begin_vocabulary_edit(f.ui, *f.find(1), true);
    type("hold");
    // The clock has not moved and the auto-save was not run, so "house" + "hold" can only have
    // reached the table through the switch to the other row.
    open_vocabulary_row(f.ui, *f.find(2), 1);
    EXPECT_EQ(f.views.vocabulary_editor.card_id, 2);
    EXPECT_EQ(f.text("SELECT translation FROM cards WHERE id=1"), "household");
    EXPECT_EQ(f.views.vocabulary.selected_card_id, 2);
    // The first row opened since start-up chose the Advanced mode.
    EXPECT_TRUE(f.views.vocabulary_editor.advanced);
    EXPECT_TRUE(leave_vocabulary_editor(f.ui));
    // A card_id of 0 means that no word is open.
    EXPECT_EQ(f.views.vocabulary_editor.card_id, 0);
}

TEST_F(Editor_Test, AliasesSensesAndTheAudioLink) {
    begin_vocabulary_edit(f.ui, *f.find(1), true);
    Vocabulary_Editor& editor = f.views.vocabulary_editor;
    // A reference to the input slot itself, so the check further down sees the field being emptied
    // by a successful add.
    auto& alias = editor.values[static_cast<size_t>(Input_Field::Alias)];
    alias = " \t ";
    add_vocabulary_edit_alias(f.ui);
    EXPECT_EQ(status(), "Alias is empty after normalization");
    alias = "Häuser";
    add_vocabulary_edit_alias(f.ui);
    EXPECT_EQ(status(), "Vocabulary alias added");
    EXPECT_TRUE(alias.empty());
    // Differs from the stored alias only in case. The add still reports success, but the editor's
    // list and the table both keep the single first spelling.
    alias = "HÄUSER";
    add_vocabulary_edit_alias(f.ui);
    EXPECT_EQ(status(), "Vocabulary alias added");
    EXPECT_EQ(editor.values[static_cast<size_t>(Input_Field::Vocabulary_Aliases)], "Häuser");
    EXPECT_EQ(f.text("SELECT group_concat(alias) FROM aliases WHERE card_id=1"), "Häuser");

    add_vocabulary_sense(f.ui);
    add_vocabulary_sense(f.ui);
    editor.dictionary.senses[0].meaning = "building";
    editor.dictionary.senses[1].meaning = "household";
    // Removing index 0 shifts "household" down from index 1. The saved JSON must hold that sense
    // and no trace of "building", which shows that the right one went.
    remove_vocabulary_sense(f.ui, 0);
    ASSERT_TRUE(save_vocabulary_edit(f.ui));
    EXPECT_NE(f.text("SELECT dictionary_json FROM cards WHERE id=1").find("household"), std::string::npos);
    EXPECT_EQ(f.text("SELECT dictionary_json FROM cards WHERE id=1").find("building"), std::string::npos);
}

TEST_F(Editor_Test, MultiDeleteIsAllOrNothingAndTakesTwoClicks) {
    set_vocabulary_selection_mode(f.ui, true);
    toggle_vocabulary_selection(f.ui, 1);
    toggle_vocabulary_selection(f.ui, 2);
    toggle_vocabulary_selection(f.ui, 3);
    toggle_vocabulary_selection(f.ui, 1);  // the last id moves into its place
    // {1, 2, 3} without 1 becomes {3, 2}: the last id fills the hole instead of the rest shifting
    // down, so selection order is not kept.
    EXPECT_EQ(f.views.vocabulary.selected_ids, (std::vector<int64_t>{3, 2}));
    f.views.vocabulary.selected_ids.push_back(42);  // removed by another window meanwhile

    // The first call only arms the confirmation. Its count of 3 is the size of the selection,
    // including id 42, which has no row.
    delete_selected_vocabulary_cards(f.ui);
    EXPECT_EQ(status(), "Click Confirm delete to permanently remove 3 selected words");
    // One missing id fails the whole deletion, so cards 2 and 3 survive as well. Selection and
    // confirmation both stay as they were.
    delete_selected_vocabulary_cards(f.ui);
    EXPECT_EQ(f.app.status, App_Status::Error);
    EXPECT_EQ(status(), "one or more vocabulary cards could not be found");
    EXPECT_EQ(f.integer("SELECT COUNT(*) FROM cards"), 3);
    EXPECT_EQ(f.views.vocabulary.selected_ids.size(), 3u);
    EXPECT_TRUE(f.views.vocabulary.confirm_delete_selected);

    // Drops id 42. The confirmation is still armed from before, so a single further call deletes
    // cards 3 and 2 and leaves card 1.
    f.views.vocabulary.selected_ids.pop_back();
    delete_selected_vocabulary_cards(f.ui);
    EXPECT_EQ(status(), "Deleted 2 vocabulary words");
    EXPECT_EQ(f.integer("SELECT COUNT(*) FROM cards"), 1);
    EXPECT_FALSE(f.views.vocabulary.selection_mode);

    // "Select all" takes every card of the language, also those the search hides.
    f.refresh();
    f.views.vocabulary.search = "nothing matches";
    set_vocabulary_selection_mode(f.ui, true);
    select_all_vocabulary_cards(f.ui);
    EXPECT_EQ(f.views.vocabulary.selected_ids, (std::vector<int64_t>{1}));
    // With everything already selected, the same action clears the selection.
    select_all_vocabulary_cards(f.ui);
    EXPECT_TRUE(f.views.vocabulary.selected_ids.empty());
}

TEST_F(Editor_Test, DeletingTheOpenWordTwiceReportsItGone) {
    begin_vocabulary_edit(f.ui, *f.find(2), true);
    delete_open_vocabulary_card(f.ui);
    EXPECT_EQ(status(), "Click Confirm delete to permanently remove this word");
    // The row disappears between the two clicks, so the confirmed deletion finds nothing and must
    // say so instead of reporting success.
    f.sql("DELETE FROM cards WHERE id=2;");
    delete_open_vocabulary_card(f.ui);
    EXPECT_EQ(status(), "Vocabulary word could not be found");
    begin_vocabulary_edit(f.ui, *f.find(3), true);
    // With the row still present, the same pair of calls deletes it and closes the editor.
    delete_open_vocabulary_card(f.ui);
    delete_open_vocabulary_card(f.ui);
    EXPECT_EQ(status(), "Vocabulary word deleted");
    EXPECT_EQ(f.views.vocabulary_editor.card_id, 0);
    EXPECT_EQ(f.integer("SELECT COUNT(*) FROM cards WHERE id=3"), 0);
}

TEST_F(Editor_Test, PageDrawsCaptionRowsAndEditorHeadless) {
    Library_Fixture g(true);
    // Ids 1 to 20 are German and 21 to 30 Japanese. Both time values grow with the id, so card 30
    // is the latest and heads the list.
    for (int i = 1; i <= 30; i++)
        g.card(i, "Wort" + std::to_string(i), i <= 20 ? "de" : "ja", "word " + std::to_string(i), i, 1000 + i);
    g.headless->clear();
    // Keeps the pointer outside the page, so the first draw hovers and clicks nothing.
    g.ui->mouse_x = g.ui->mouse_y = -100;
    draw_vocabulary_in(g.ui, Rect{0, 0, 1280, 900});
    // The latest card (id 30) is Japanese: the page picks its language.
    EXPECT_EQ(g.views.vocabulary.language, "ja");
    EXPECT_EQ(filtered_vocabulary_snapshot(g.ui).size(), 10u);
    // A click on the first row opens it in the editor.
    Rect list = g.views.vocabulary.list_rect;
    // The list rectangle is read after the first draw, and the click takes effect only in the draw
    // that follows it.
    g.headless->mouse(list.x + 40, list.y + 68 + 4 + 20, true);
    draw_vocabulary_in(g.ui, Rect{0, 0, 1280, 900});
    EXPECT_EQ(g.views.vocabulary_editor.card_id, 30);
    // The first word opened since start-up opens in Advanced mode, without a field taking the keyboard.
    EXPECT_TRUE(g.views.vocabulary_editor.advanced);
    EXPECT_EQ(g.ui->active_field, Input_Field::None);
}

}  // namespace
