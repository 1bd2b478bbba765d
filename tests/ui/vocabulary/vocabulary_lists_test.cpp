// The Vocabulary page's lists: reloads only when the revision moved, the word order and search texts kept in
// step with reloads, the visible list per sort with its held row, languages, labels and selection pruning.
#include <algorithm>

#include "library_fixture.h"

namespace {

struct Lists_Test : ::testing::Test {
    Library_Fixture f;
    void SetUp() override {
        // Words chosen so that the three orders differ; "Apfel" and "apfel" fold to one word (ids decide).
        f.card(1, "Zebra", "de", "zebra", 100, 600);
        f.card(2, "apfel", "de", "apple", 300, 100);
        f.card(3, "Birne", "de", "pear", 200, 500);
        f.card(4, "Apfel", "de", "apple (noun)", 500, 300);
        f.card(5, "Öl", "de", "oil", 400, 200);
        f.card(6, "猫", "ja", "cat", 600, 700);
        f.views.vocabulary.language = "de";
    }
};

TEST_F(Lists_Test, EachSortGivesItsOrder) {
    f.refresh();
    struct Case { Vocabulary_Sort sort; std::vector<int64_t> ids; };
    const Case cases[] = {
        {Vocabulary_Sort::Recently_Edited, {1, 3, 4, 5, 2}},
        {Vocabulary_Sort::Newest, {4, 5, 2, 3, 1}},
        // normalize_for_match folds case (not marks): apfel (2), apfel (4), birne, zebra, then öl's bytes.
        {Vocabulary_Sort::Word, {2, 4, 3, 1, 5}},
    };
    for (const Case& c : cases) {
        f.views.vocabulary.sort = c.sort;
        EXPECT_EQ(f.visible_ids(), c.ids) << static_cast<int>(c.sort);
    }
    EXPECT_EQ(f.views.lists.vocabulary.languages, (std::vector<std::string>{"ja", "de"}));
}

TEST_F(Lists_Test, UnchangedFramesTouchNoDatabaseAndReloadsFollowTheRevision) {
    f.refresh();
    f.visible_ids();
    uint64_t loads = f.views.lists.vocabulary.loads;
    for (int i = 0; i < 5; i++) {
        f.refresh();
        f.visible_ids();
    }
    EXPECT_EQ(f.views.lists.vocabulary.loads, loads);
    f.sql("UPDATE cards SET translation='pear!' WHERE id=3;");
    f.refresh();
    EXPECT_EQ(f.views.lists.vocabulary.loads, loads + 1);
    // Another connection's write is seen through the poll, which clears `valid`.
    f.views.lists.vocabulary.valid = false;
    f.refresh();
    EXPECT_EQ(f.views.lists.vocabulary.loads, loads + 2);
}

TEST_F(Lists_Test, ReloadKeepsWordOrderAndSearchTextsInStepWithoutStaleIndexes) {
    f.views.vocabulary.sort = Vocabulary_Sort::Word;
    f.views.vocabulary.search = "a";
    f.refresh();
    f.visible_ids();
    ASSERT_FALSE(f.views.lists.vocabulary.word_order.empty());
    ASSERT_EQ(f.views.lists.vocabulary.search_texts.size(), f.views.lists.vocabulary.cards.size());

    // A renamed card, a deleted card and a new card: the kept list must equal one built from scratch.
    f.sql("UPDATE cards SET source_text='Aal', updated_at=900 WHERE id=1;");
    f.sql("DELETE FROM cards WHERE id=5;");
    f.card(7, "Kirsche", "de", "cherry", 700, 800);
    f.refresh();
    Vocabulary_Lists& lists = f.views.lists.vocabulary;
    EXPECT_FALSE(lists.visible_key.valid);
    std::vector<Vocabulary_Word_Entry> kept = lists.word_order;
    build_vocabulary_word_order(&lists);
    ASSERT_EQ(kept.size(), lists.word_order.size());
    for (size_t i = 0; i < kept.size(); i++) {
        EXPECT_EQ(kept[i].card_id, lists.word_order[i].card_id);
        EXPECT_EQ(kept[i].word, lists.word_order[i].word);
        EXPECT_EQ(kept[i].index, lists.word_order[i].index);
    }
    ASSERT_EQ(lists.search_texts.size(), lists.cards.size());
    for (size_t i = 0; i < lists.cards.size(); i++)
        EXPECT_EQ(lists.search_texts[i], vocabulary_search_text(lists.cards[i])) << lists.cards[i].id;
    // "a": Aal, both Apfel and Birne's "pear"; Kirsche has none.
    EXPECT_EQ(f.visible_ids(), (std::vector<int64_t>{1, 2, 4, 3}));

    // Deleting everything clears every derived list.
    f.sql("DELETE FROM cards;");
    f.refresh();
    EXPECT_TRUE(lists.word_order.empty());
    EXPECT_TRUE(lists.search_texts.empty());
    EXPECT_TRUE(f.visible_ids().empty());
}

TEST_F(Lists_Test, SearchCoversEveryTextFieldButNotPartOfSpeechNorFieldBoundaries) {
    f.sql("UPDATE cards SET definition='fruit tree', source_context='Der Baum', "
          "dictionary_json='{\"lemma\":\"birnbaum\",\"senses\":[{\"meaning\":\"edible\",\"part_of_speech\":\"noun\"}]}' "
          "WHERE id=3;");
    f.sql("INSERT INTO aliases(card_id, alias, normalized_alias) VALUES(2, 'Äpfel', 'apfel');");
    f.refresh();
    struct Case { const char* search; std::vector<int64_t> ids; };
    const Case cases[] = {
        {"PEAR", {3}},          // translation, folded
        {"fruit", {3}},         // definition
        {"baum", {3}},          // context and lemma
        {"edible", {3}},        // a sense's meaning
        {"noun", {4}},          // not a part of speech: only card 4's translation "apple (noun)"
        {"pearfruit", {}},      // never across two fields
        {"ÄPFEL", {2}},         // the alias of 2, folded
        {"   ", {1, 3, 4, 5, 2}},  // blank search: no search
        {"猫", {}},             // other language
    };
    for (const Case& c : cases) {
        f.views.vocabulary.search = c.search;
        EXPECT_EQ(f.visible_ids(), c.ids) << c.search;
    }
}

TEST_F(Lists_Test, TouchedOpenWordIsHeldInPlaceAndShownWhateverTheFilters) {
    f.refresh();
    std::vector<int64_t> before = f.visible_ids();
    ASSERT_EQ(before, (std::vector<int64_t>{1, 3, 4, 5, 2}));
    const Card* birne = f.find(3);
    begin_vocabulary_edit(f.ui, *birne, true);
    EXPECT_EQ(f.visible_ids(), before);
    EXPECT_EQ(f.views.vocabulary_editor.held_index, 1);

    // An auto-save moves updated_at to the newest: the word stays second, also under a search that misses it
    // and in another collection.
    f.sql("UPDATE cards SET updated_at=9999 WHERE id=3;");
    f.refresh();
    EXPECT_EQ(f.visible_ids(), before);
    f.views.vocabulary.search = "zebra";
    EXPECT_EQ(f.visible_ids(), (std::vector<int64_t>{1, 3}));
    f.views.vocabulary.search.clear();
    f.views.vocabulary.collection = Vocabulary_Collection::With_Audio;
    EXPECT_EQ(f.visible_ids(), (std::vector<int64_t>{3}));
    f.views.vocabulary.collection = Vocabulary_Collection::All_Words;
    for (Vocabulary_Sort sort : {Vocabulary_Sort::Newest, Vocabulary_Sort::Word}) {
        f.views.vocabulary.sort = sort;
        EXPECT_EQ(f.visible_ids()[1], 3) << static_cast<int>(sort);
    }
    // Closing the editor releases it: it jumps to the top of "Recently edited".
    f.views.vocabulary.sort = Vocabulary_Sort::Recently_Edited;
    reset_vocabulary_editor(f.ui);
    EXPECT_EQ(f.visible_ids(), (std::vector<int64_t>{3, 1, 4, 5, 2}));

    // An untouched (pristine) open word is not held.
    begin_vocabulary_edit(f.ui, *f.find(2), false);
    EXPECT_EQ(f.visible_ids().back(), 2);
    EXPECT_EQ(f.views.vocabulary_editor.held_index, -1);
}

TEST_F(Lists_Test, LanguagesLabelsMenusAndSelectionPruning) {
    EXPECT_EQ(language_filter_label("ja"), "Japanese (ja)");
    EXPECT_EQ(language_filter_label("xx-unknown"), "xx-unknown");
    EXPECT_EQ(language_filter_label(""), "No saved languages");

    f.refresh();
    Vocabulary_Menu menu = vocabulary_menu_model(f.ui, Dropdown_Kind::Vocabulary_Language);
    EXPECT_EQ(menu.rows, (std::vector<std::string>{"Japanese (ja)", "German (de)"}));
    EXPECT_EQ(menu.selected, 1);
    menu = vocabulary_menu_model(f.ui, Dropdown_Kind::Vocabulary_Sort);
    EXPECT_EQ(menu.rows[2], "Word (A–Z)");

    f.views.vocabulary.selected_ids = {1, 6, 2, 99};
    f.views.vocabulary.confirm_delete_selected = true;
    f.sql("DELETE FROM cards WHERE id=1;");
    f.refresh();
    // Card 1 is gone, 6 is Japanese, 99 never existed: the last id moves into each hole.
    EXPECT_EQ(f.views.vocabulary.selected_ids, (std::vector<int64_t>{2}));
    EXPECT_FALSE(f.views.vocabulary.confirm_delete_selected);

    commit_vocabulary_dropdown(f.ui, Dropdown_Kind::Vocabulary_Language, 0);
    EXPECT_EQ(f.views.vocabulary.language, "ja");
    EXPECT_TRUE(f.views.vocabulary.selected_ids.empty());
    EXPECT_EQ(f.visible_ids(), (std::vector<int64_t>{6}));
}

TEST(Vocabulary_Word_Less, BytesThenIds) {
    auto entry = [](int64_t id, std::string word) { return Vocabulary_Word_Entry{id, std::move(word), 0}; };
    EXPECT_TRUE(vocabulary_word_less(entry(9, "ab"), entry(1, "abc")));   // a prefix first
    EXPECT_TRUE(vocabulary_word_less(entry(1, "z"), entry(0, "\xc3\xa9")));  // unsigned bytes: 'z' < 0xc3
    EXPECT_TRUE(vocabulary_word_less(entry(1, "x"), entry(2, "x")));
    EXPECT_FALSE(vocabulary_word_less(entry(2, "x"), entry(1, "x")));
}

}  // namespace
