// Word-editor saves: only changed fields, aliases, the audio link, and all-or-nothing failure.
#include <gtest/gtest.h>

#include <functional>

#include "every_call_faults.h"
#include "storage/vocabulary_edit.h"
#include "storage_test_support.h"

namespace {

// Each test gets a fresh in-memory database with one card, "Hund", its alias "Hunde" and an audio
// asset "k1" that is not linked to the card. The helpers save and read through the storage
// functions, so the checks compare what the database holds and not the edited copy.
struct Vocabulary_Edit_Test : ::testing::Test {
    Repository repository{};
    int64_t card_id = 0;

    void SetUp() override {
        ASSERT_EQ(repository_open(&repository, ":memory:"), "");
        card_id = save_word("Hund", "dog");
        repo_exec(&repository,
                  "INSERT INTO aliases VALUES (" + std::to_string(card_id) + ", 'Hunde', 'hunde');"
                  "INSERT INTO audio_cache VALUES ('k1', 'audio/k1.wav', 10, 1, 1);");
    }
    void TearDown() override { repository_close(&repository); }

    int64_t save_word(const std::string& source, const std::string& translation) {
        Card card{};
        card.source_text = source;
        card.normalized_source = normalize_key(source);
        card.translation = translation;
        card.source_language = "de";
        card.target_language = "en";
        int64_t id = 0;
        int32_t count = 0;
        EXPECT_EQ(upsert_card(&repository, card, 100, &id, &count), "");
        return id;
    }
    // Lowercases byte by byte, which does for the ASCII words the fixture stores. The cast to
    // unsigned char is needed because std::tolower is undefined for negative values other than
    // EOF. Keys for edited text are computed by the save under test.
    static std::string normalize_key(std::string text) {
        for (char& c : text) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return text;
    }
    Card stored() {
        std::vector<Card> cards;
        EXPECT_EQ(list_cards(&repository, &cards), "");
        for (Card& card : cards) {
            if (card.id == card_id) {
                return card;
            }
        }
        ADD_FAILURE() << "card gone";
        return Card{};
    }
    // The time of 500 differs from the 100 used by save_word, so updated_at tells whether a save
    // wrote. A null initial means the stored aliases are the starting set.
    std::string save(const Card& edited, Card_Edit_Fields changed, const std::string* initial = nullptr,
                     bool has_audio = false, int64_t now = 500) {
        return save_card_edit(&repository, edited, changed, initial, has_audio, now);
    }
};

}  // namespace

TEST_F(Vocabulary_Edit_Test, WritesOnlyChangedTrimmedFields) {
    Card edited = stored();
    edited.translation = "  hound \n";
    edited.definition = "ignored: bit not set";
    edited.source_context = "Der Hund.";
    int64_t revision = repository.vocabulary_revision.load();
    ASSERT_EQ(save(edited, card_edit_bit(Card_Edit_Field::Translation) | card_edit_bit(Card_Edit_Field::Source_Context)),
              "");
    Card card = stored();
    EXPECT_EQ(card.translation, "hound");
    EXPECT_EQ(card.definition, "");
    EXPECT_EQ(card.source_context, "Der Hund.");
    EXPECT_EQ(card.updated_at, 500);
    // Two changed fields in one save raise the revision by one: it counts saves that wrote, not
    // fields.
    EXPECT_EQ(repository.vocabulary_revision.load(), revision + 1);

    // Values equal to the stored ones after trimming: nothing is written.
    edited = stored();
    edited.translation = " hound ";
    // "hound" is already stored, so the save at 900 must leave updated_at at 500 and the revision
    // unmoved.
    ASSERT_EQ(save(edited, card_edit_bit(Card_Edit_Field::Translation), nullptr, false, 900), "");
    EXPECT_EQ(stored().updated_at, 500);
    EXPECT_EQ(repository.vocabulary_revision.load(), revision + 1);

    // The source recomputes its match key; the dictionary is stored as JSON.
    edited.source_text = "  Großer HUND ";
    edited.dictionary.lemma = "Hund";
    ASSERT_EQ(save(edited, card_edit_bit(Card_Edit_Field::Source) | card_edit_bit(Card_Edit_Field::Dictionary)), "");
    card = stored();
    EXPECT_EQ(card.source_text, "Großer HUND");
    EXPECT_EQ(card.normalized_source, "großer hund");
    EXPECT_EQ(card.dictionary.lemma, "Hund");
}

TEST_F(Vocabulary_Edit_Test, RefusalsChangeNothing) {
    Card base = stored();
    // Each case edits a copy of the stored card and names the bits to save. A blank translation is
    // refused because this card has no definition to fall back on. That case also changes the
    // aliases, so a refusal that left the alias write behind would show in the checks.
    struct Case {
        const char* name;
        std::function<void(Card&)> edit;
        Card_Edit_Fields changed;
        const char* error;
    } cases[] = {
        {"empty source", [](Card& c) { c.source_text = " \t"; }, card_edit_bit(Card_Edit_Field::Source),
         "source term cannot be empty"},
        {"source of only ignorable space", [](Card& c) { c.source_text = "\xE3\x80\x80"; },
         card_edit_bit(Card_Edit_Field::Source), "source term cannot be empty"},
        {"no language", [](Card& c) { c.target_language = " "; }, card_edit_bit(Card_Edit_Field::Target_Language),
         "source and target language codes are required"},
        {"no text left", [](Card& c) { c.translation = " "; c.aliases = {"neu"}; },
         card_edit_bit(Card_Edit_Field::Translation) | card_edit_bit(Card_Edit_Field::Aliases),
         "a translation or definition is required"},
        {"card gone", [](Card& c) { c.id = 424242; }, card_edit_bit(Card_Edit_Field::Translation),
         "card was not found"},
    };
    int64_t revision = repository.vocabulary_revision.load();
    for (const Case& c : cases) {
        Card edited = base;
        c.edit(edited);
        EXPECT_EQ(save(edited, c.changed), c.error) << c.name;
        Card card = stored();
        EXPECT_EQ(card.source_text, "Hund") << c.name;
        EXPECT_EQ(card.translation, "dog") << c.name;
        EXPECT_EQ(card.aliases, std::vector<std::string>{"Hunde"}) << c.name;
    }
    EXPECT_EQ(repository.vocabulary_revision.load(), revision);
    Repository closed{};
    EXPECT_EQ(save_card_edit(&closed, base, 1, nullptr, false, 1), "database is not open or card is nil");
}

TEST_F(Vocabulary_Edit_Test, UniqueClashRollsBackAliasesAndAudio) {
    save_word("Katze", "cat");
    Card edited = stored();
    // "katze" has the same key as the "Katze" saved above, and both cards run from de to en, so
    // the source write hits the unique constraint. The alias and audio changes are valid on their
    // own, so finding neither below means the edit failed as one.
    edited.source_text = "katze";
    edited.aliases = {"Wauwau"};
    edited.audio.cache_key = "k1";
    edited.audio.voice_id = "v";
    edited.audio.locale = "de-DE";
    std::string error = save(edited,
                             card_edit_bit(Card_Edit_Field::Source) | card_edit_bit(Card_Edit_Field::Aliases) |
                                 card_edit_bit(Card_Edit_Field::Audio),
                             nullptr, true);
    EXPECT_NE(error.find("UNIQUE constraint failed"), std::string::npos) << error;
    Card card = stored();
    EXPECT_EQ(card.source_text, "Hund");
    EXPECT_EQ(card.aliases, std::vector<std::string>{"Hunde"});
    EXPECT_EQ(card.audio.cache_key, "");
}

TEST_F(Vocabulary_Edit_Test, AliasesReplaceByNormalizedKey) {
    Card edited = stored();
    // By key the five inputs are "wauwau" three times, "hunde" once and one empty string that is
    // dropped, which leaves two rows.
    edited.aliases = {"  Wauwau ", "WAUWAU", "wauwau\t", "HUNDE", ""};
    std::string initial = "Hunde\r\n";
    ASSERT_EQ(save(edited, card_edit_bit(Card_Edit_Field::Aliases), &initial), "");
    // One alias per key, the first one, trimmed; a change of capitalisation updates in place.
    EXPECT_EQ(stored().aliases, (std::vector<std::string>{"HUNDE", "Wauwau"}));

    // Removing an alias deletes exactly that row. An alias added by another save since the editor read its
    // initial text stays.
    repo_exec(&repository, "INSERT INTO aliases VALUES (" + std::to_string(card_id) + ", 'Köter', 'köter');");
    initial = "HUNDE\nWauwau";
    edited.aliases = {"Wauwau"};
    // The deletions come from the difference between the initial text and the edited list: "hunde"
    // is in the first and not in the second, so it goes. "köter" is in neither, so the save does
    // not touch it.
    ASSERT_EQ(save(edited, card_edit_bit(Card_Edit_Field::Aliases), &initial), "");
    EXPECT_EQ(stored().aliases, (std::vector<std::string>{"Köter", "Wauwau"}));

    // Without an initial text the stored set is the existing one.
    edited.aliases = {};
    ASSERT_EQ(save(edited, card_edit_bit(Card_Edit_Field::Aliases)), "");
    EXPECT_TRUE(stored().aliases.empty());
}

TEST_F(Vocabulary_Edit_Test, AudioLinkAddedAndRemoved) {
    Card edited = stored();
    // relative_path is left empty here, yet it reads back as "audio/k1.wav": the path belongs to
    // the audio_cache row, which the card links by key.
    edited.audio = {"k1", "", "audio/wav", "voice", "de-DE", 10, 0};
    ASSERT_EQ(save(edited, card_edit_bit(Card_Edit_Field::Audio), nullptr, true), "");
    Card card = stored();
    EXPECT_EQ(card.audio.cache_key, "k1");
    EXPECT_EQ(card.audio.relative_path, "audio/k1.wav");
    EXPECT_EQ(card.audio.rate_percent, 10);

    // edited.audio still names "k1". It is has_audio being false, with the Audio bit set, that
    // removes the link.
    ASSERT_EQ(save(edited, card_edit_bit(Card_Edit_Field::Audio), nullptr, false), "");
    EXPECT_EQ(stored().audio.cache_key, "");
    EXPECT_EQ(repo_int(&repository, "SELECT count(*) FROM audio_cache;"), 1);  // the asset stays

    // An asset row that is gone links nothing.
    edited.audio.cache_key = "missing";
    ASSERT_EQ(save(edited, card_edit_bit(Card_Edit_Field::Audio), nullptr, true), "");
    EXPECT_EQ(stored().audio.cache_key, "");
}

TEST_F(Vocabulary_Edit_Test, SaveLeavesCardReady) {
    repo_exec(&repository, "UPDATE cards SET state=2, error_message='translation failed';");
    Card edited = stored();
    edited.definition = "a pet";
    ASSERT_EQ(save(edited, card_edit_bit(Card_Edit_Field::Definition)), "");
    Card card = stored();
    EXPECT_EQ(card.state, Card_State::Ready);
    EXPECT_EQ(card.error_message, "");
    EXPECT_EQ(card.definition, "a pet");
}

// Every statement of a save that changes every field refused in turn: each refusal rolls back the columns,
// the aliases and the audio link together.
TEST_F(Vocabulary_Edit_Test, EveryRefusedStatementRollsBackTheWholeEdit) {
    repo_exec(&repository, "UPDATE cards SET state=2, error_message='failed';");
    Card edited = stored();
    edited.source_text = " Hündin ";
    edited.translation = "bitch";
    edited.definition = "female dog";
    edited.source_context = "Die Hündin bellt.";
    edited.dictionary.lemma = "Hündin";
    edited.aliases = {"Hündinnen", "hunde"};
    edited.audio = {"k1", "", "audio/wav", "voice", "de-DE", 0, 0};
    Card_Edit_Fields every_field = 0;
    // The mask covers the field values 0 to 9. A Card_Edit_Field with a higher value would need
    // this bound raised to be part of the test.
    for (int bit = 0; bit <= 9; ++bit) every_field |= card_edit_bit(static_cast<Card_Edit_Field>(bit));
    // The lambda hands the same edit to each attempt. The checks below expect the complete edit,
    // so the run has to end with a save that got through.
    EXPECT_GE(run_with_every_fault(&repository, [&] { return save(edited, every_field, nullptr, true, 50); }, {},
                                   true),
              8);
    Card card = stored();
    EXPECT_EQ(card.source_text, "Hündin");
    EXPECT_EQ(card.state, Card_State::Ready);
    EXPECT_EQ(card.definition, "female dog");
    EXPECT_EQ(card.aliases, (std::vector<std::string>{"hunde", "Hündinnen"}));
    EXPECT_EQ(card.audio.cache_key, "k1");
}

TEST(Vocabulary_Edit, AliasHelpers) {
    // Blank lines are kept, and a carriage return before a line end or at the end of the text is
    // dropped, so "c\r" gives "c". Empty text is one empty line, not none; it is aliases_by_key
    // that drops empty entries.
    EXPECT_EQ(alias_lines("a\r\nb\n\nc\r"), (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_EQ(alias_lines(""), std::vector<std::string>{""});
    // The full-width spelling and "hello" share the key "hello", so the key folds width as well as
    // case. The first spelling is stored, trimmed, and the two blank strings vanish: five inputs,
    // two entries.
    std::string aliases[] = {" Ｈｅｌｌｏ ", "hello", "", "  ", "World"};
    EXPECT_EQ(aliases_by_key(aliases),
              (std::map<std::string, std::string>{{"hello", "Ｈｅｌｌｏ"}, {"world", "World"}}));
}
