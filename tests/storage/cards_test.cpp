// Vocabulary cards and aliases.
#include <gtest/gtest.h>

#include <algorithm>

#include "../support/temp_dir.h"
#include "every_call_faults.h"
#include "storage/cards.h"
#include "storage_test_support.h"

namespace {

// Covers the life of a vocabulary card: saving, finding, listing, completing, previewing and
// deleting it, with its aliases and audio. The fixture opens a fresh in-memory database for each
// test, save goes through upsert_card as the program does, and add_alias writes the alias row
// directly. Cards are told apart by normalized source text and language pair, so most tests save a
// few cards and then check which of them a lookup returns. The last tests leave this pattern: one
// also uses a database file, and one makes statements fail one after another.
struct Cards_Test : ::testing::Test {
    Repository repository{};
    void SetUp() override { ASSERT_EQ(repository_open(&repository, ":memory:"), ""); }
    void TearDown() override { repository_close(&repository); }

    int64_t save(const std::string& source, const std::string& translation, const std::string& target = "en",
                 int64_t now = 1000, const std::string& definition = "") {
        Card card{};
        card.source_text = source;
        card.normalized_source = source;
        // Lower-cases byte by byte, which is enough for the plain ASCII words passed in: Hund
        // becomes hund.
        std::transform(card.normalized_source.begin(), card.normalized_source.end(), card.normalized_source.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        card.translation = translation;
        card.definition = definition;
        card.source_language = "de";
        card.target_language = target;
        int64_t id = 0;
        int32_t count = 0;
        // EXPECT is used because ASSERT returns without a value and cannot stand in a function
        // that returns an id.
        EXPECT_EQ(upsert_card(&repository, card, now, &id, &count), "");
        return id;
    }
    void add_alias(int64_t card_id, const std::string& alias, const std::string& normalized) {
        // The statement is prepared and run under the repository's lock, which is released at the
        // end of this helper.
        std::lock_guard<std::mutex> guard(repository.lock);
        Statement statement;
        ASSERT_EQ(prepare(&repository, "INSERT INTO aliases VALUES (?,?,?);", &statement), "");
        // The values are bound instead of joined into the SQL, so umlauts and quotes need no
        // escaping.
        sqlite3_bind_int64(statement.get(), 1, card_id);
        bind_text(statement.get(), 2, alias);
        bind_text(statement.get(), 3, normalized);
        ASSERT_EQ(sqlite3_step(statement.get()), SQLITE_DONE);
    }
};

}  // namespace

TEST_F(Cards_Test, SavingTwiceCountsEncounters) {
    Card card{};
    card.source_text = "Hund";
    card.normalized_source = "hund";
    card.translation = "dog";
    // The surrounding blanks and the line break are trimmed when stored; the lookup below returns
    // "a pet".
    card.definition = "  a pet \n";
    card.source_language = "de";
    card.target_language = "en";
    card.source_context = "Der Hund bellt.";
    card.dictionary.lemma = "Hund";
    int64_t id = 0;
    int32_t count = 0;
    ASSERT_EQ(upsert_card(&repository, card, 100, &id, &count), "");
    EXPECT_EQ(count, 1);
    int64_t first_id = id;
    EXPECT_EQ(repository.vocabulary_revision.load(), 2);

    // Second save: new source text, empty definition/context/dictionary keep the stored ones, the
    // translation is not changed by the upsert.
    Card again{};
    again.source_text = "HUND";
    again.normalized_source = "hund";
    again.translation = "hound";
    again.source_language = "de";
    again.target_language = "en";
    ASSERT_EQ(upsert_card(&repository, again, 200, &id, &count), "");
    EXPECT_EQ(id, first_id);
    EXPECT_EQ(count, 2);

    Card found{};
    bool ok = false;
    // An id of 0 searches by text and language pair only.
    ASSERT_EQ(find_saved_card(&repository, "hund", "de", "en", 0, &found, &ok), "");
    ASSERT_TRUE(ok);
    EXPECT_EQ(found.source_text, "HUND");
    EXPECT_EQ(found.translation, "dog");
    EXPECT_EQ(found.definition, "a pet");
    EXPECT_EQ(found.source_context, "Der Hund bellt.");
    EXPECT_EQ(found.dictionary.lemma, "Hund");
    // The second save moves updated_at and last_seen_at to 200 but keeps the creation time of 100.
    EXPECT_EQ(found.created_at, 100);
    EXPECT_EQ(found.updated_at, 200);
    EXPECT_EQ(found.last_seen_at, 200);
    EXPECT_EQ(found.state, Card_State::Ready);

    // Completing the translation replaces it; an empty dictionary keeps the stored one.
    bool completed = false;
    ASSERT_EQ(complete_card_translation(&repository, first_id, "hound", "The hound barks.", Dictionary_Result{}, 300,
                                        &completed),
              "");
    EXPECT_TRUE(completed);
    // An unknown id is not an error: the call succeeds and reports through the flag that no card
    // was changed.
    ASSERT_EQ(complete_card_translation(&repository, 999, "x", "", Dictionary_Result{}, 300, &completed), "");
    EXPECT_FALSE(completed) << "no card of that id";
    ASSERT_EQ(find_saved_card(&repository, "hund", "de", "en", 0, &found, &ok), "");
    EXPECT_EQ(found.translation, "hound");
    EXPECT_EQ(found.translated_context, "The hound barks.");
    EXPECT_EQ(found.dictionary.lemma, "Hund");

    bool applied = false;
    // The definition is trimmed here as well, and this call replaces the stored one.
    ASSERT_EQ(update_card_definition(&repository, first_id, "\tloyal animal ", 400, &applied), "");
    EXPECT_TRUE(applied);
    ASSERT_EQ(update_card_definition(&repository, 999, "x", 400, &applied), "");
    EXPECT_FALSE(applied);
    ASSERT_EQ(find_saved_card(&repository, "hund", "de", "en", 0, &found, &ok), "");
    EXPECT_EQ(found.definition, "loyal animal");

    // Another target language makes another card.
    card.target_language = "fr";
    // The same word with target fr is counted from 1 again, because the target language is part of
    // what identifies a card.
    ASSERT_EQ(upsert_card(&repository, card, 500, &id, &count), "");
    EXPECT_NE(id, first_id);
    EXPECT_EQ(count, 1);
}

TEST_F(Cards_Test, ClosedRepositoryErrors) {
    // A Repository that was never opened has to be refused with a message by each of these calls,
    // before any statement is prepared on the missing connection.
    Repository closed{};
    int64_t id = 0;
    int32_t count = 0;
    EXPECT_EQ(upsert_card(&closed, Card{}, 1, &id, &count), "database is not open or card is nil");
    bool flag = true;
    EXPECT_EQ(complete_card_translation(&closed, 1, "", "", Dictionary_Result{}, 1, &flag), "database is not open");
    EXPECT_EQ(update_card_definition(&closed, 1, "", 1, &flag), "database is not open");
    Card card{};
    EXPECT_EQ(find_saved_card(&closed, "x", "de", "en", 0, &card, &flag), "database is not open");
    std::vector<Card> cards;
    EXPECT_EQ(list_cards(&closed, &cards), "database is not open");
    int64_t ids[] = {1};
    EXPECT_EQ(delete_cards(&closed, ids), "database is not open");
    EXPECT_EQ(delete_card(&closed, 1, &flag), "database is not open");
    Reader_Preview preview{};
    EXPECT_EQ(load_reader_preview(&closed, 1, &preview, &flag), "database is not open");
    std::vector<Reader_Term> terms;
    EXPECT_EQ(list_reader_terms(&closed, &terms), "database is not open");
}

// With an id the lookup is strict: the card must still match the text and languages, have a
// translation and be Ready. With id 0 the text alone decides, and unfinished or failed cards are
// returned too.
TEST_F(Cards_Test, FindByIdRequiresReadyMatchingCard) {
    int64_t dog = save("Hund", "dog");
    int64_t pending = save("Katze", "");
    int64_t broken = save("Maus", "mouse");
    add_alias(dog, "Hunde", "hunde");
    // upsert_card is not used to reach the failed state, so the row is changed directly.
    repo_exec(&repository, "UPDATE cards SET state=2, error_message='failed' WHERE id=" + std::to_string(broken) + ";");

    // Each row gives the searched text, the id (0 for none) and whether a card must be found. The
    // text is trimmed and lower-cased before it is compared, so "  HUNDE " reaches the alias
    // hunde.
    struct Case {
        const char* text;
        int64_t id;
        bool found;
    } cases[] = {
        {"Hund", dog, true},
        {"  HUNDE ", dog, true},  // through an alias
        {"Katze", dog, false},    // the card no longer matches the selected text
        {"Katze", pending, false},  // no translation
        {"Maus", broken, false},    // not Ready
        {"Katze", 0, true},         // by text: any state
        {"Maus", 0, true},
        {"hunde", 0, true},  // by text through an alias
        {"Vogel", 0, false},
        {"   ", 0, false},  // nothing to match
    };
    for (const Case& c : cases) {
        Card card{};
        bool found = false;
        ASSERT_EQ(find_saved_card(&repository, c.text, "de", "en", c.id, &card, &found), "") << c.text;
        EXPECT_EQ(found, c.found) << c.text << " " << c.id;
        if (!found) {
            // A miss must not leave a partly filled card behind.
            EXPECT_EQ(card.id, 0) << c.text;
        }
    }
    Card card{};
    bool found = false;
    // Id and text are right, but the card was saved for en, so asking for fr finds nothing.
    ASSERT_EQ(find_saved_card(&repository, "Hund", "de", "fr", dog, &card, &found), "");
    EXPECT_FALSE(found);
}

TEST_F(Cards_Test, ListCardsOrdersAndAttachesAliasesAndAudio) {
    int64_t a = save("Apfel", "apple", "en", 100);
    int64_t b = save("Birne", "pear", "en", 300);
    int64_t c = save("Kirsche", "cherry", "en", 300);
    // Added out of order on purpose, with mixed case and an umlaut, so that the sorted result
    // below cannot come from insertion order.
    add_alias(a, "zebra", "zebra");
    add_alias(a, "Äpfel", "äpfel");
    add_alias(a, "apfels", "apfels");
    add_alias(a, "Banane", "banane");
    repo_exec(&repository,
              "INSERT INTO audio_cache VALUES ('k1', 'audio/k1.wav', 44, 1, 1);"
              "INSERT INTO card_audio VALUES (" + std::to_string(b) + ", 'k1', 'audio/wav', 'voice', 'de-DE', -10, 5);"
              "PRAGMA foreign_keys=OFF;"
              "INSERT INTO card_audio VALUES (" + std::to_string(c) + ", 'gone', 'audio/wav', 'v2', 'de-AT', 0, 5);"
              "PRAGMA foreign_keys=ON;");

    std::vector<Card> cards;
    ASSERT_EQ(list_cards(&repository, &cards), "");
    ASSERT_EQ(cards.size(), 3u);
    // Newest first: b and c share the time 300 and a has 100. Between b and c the later id wins.
    EXPECT_EQ(cards[0].id, c);  // same updated_at: higher id first
    EXPECT_EQ(cards[1].id, b);
    EXPECT_EQ(cards[2].id, a);
    // Case is ignored for ASCII letters: a plain byte comparison would put Banane before apfels.
    // Äpfel comes last because its first byte lies above the ASCII range.
    EXPECT_EQ(cards[2].aliases, (std::vector<std::string>{"apfels", "Banane", "zebra", "Äpfel"}));
    // The path and the size of 44 bytes come from audio_cache, the other values from card_audio.
    EXPECT_EQ(cards[1].audio, (Card_Audio{"k1", "audio/k1.wav", "audio/wav", "voice", "de-DE", -10, 44}));
    // A card_audio row whose asset row vanished: no usable audio, but its voice and locale.
    EXPECT_EQ(cards[0].audio, (Card_Audio{"", "", "audio/wav", "v2", "de-AT", 0, 0}));

    ASSERT_EQ(delete_card_audio(&repository, b), "");
    ASSERT_EQ(list_cards(&repository, &cards), "");
    EXPECT_EQ(cards[1].audio, Card_Audio{});
    // Removing a card's audio removes only the link; the asset row stays, as something else may
    // use it.
    EXPECT_EQ(repo_int(&repository, "SELECT count(*) FROM audio_cache;"), 1);
    free_cards(&cards);
    EXPECT_TRUE(cards.empty());
}

TEST_F(Cards_Test, DeleteIsAllOrNothing) {
    int64_t a = save("eins", "one");
    int64_t b = save("zwei", "two");
    int64_t c = save("drei", "three");
    add_alias(b, "Zwo", "zwo");
    bool deleted = false;
    ASSERT_EQ(delete_card(&repository, c, &deleted), "");
    EXPECT_TRUE(deleted);
    // Deleting the same card again succeeds but reports that nothing was deleted.
    ASSERT_EQ(delete_card(&repository, c, &deleted), "");
    EXPECT_FALSE(deleted);

    int64_t revision = repository.vocabulary_revision.load();
    // The missing card c stands in the middle, so finding it only after a has been handled must
    // still leave a in place.
    int64_t selection[] = {a, c, b};
    EXPECT_EQ(delete_cards(&repository, selection), "one or more vocabulary cards could not be found");
    EXPECT_EQ(repo_int(&repository, "SELECT count(*) FROM cards;"), 2);
    EXPECT_EQ(repo_int(&repository, "SELECT count(*) FROM aliases;"), 1);
    // A refused deletion must not raise the counter, as nothing changed for anyone watching it.
    EXPECT_EQ(repository.vocabulary_revision.load(), revision);

    int64_t both[] = {a, b};
    ASSERT_EQ(delete_cards(&repository, both), "");
    EXPECT_EQ(repo_int(&repository, "SELECT count(*) FROM cards;"), 0);
    // The alias of b goes together with its card.
    EXPECT_EQ(repo_int(&repository, "SELECT count(*) FROM aliases;"), 0);
    // Two cards deleted in one call raise the counter once.
    EXPECT_EQ(repository.vocabulary_revision.load(), revision + 1);
}

TEST_F(Cards_Test, ReaderPreview) {
    int64_t a = save("Haus", "house", "en", 1, "building");
    int64_t b = save("Baum", "");
    Reader_Preview preview{};
    bool found = false;
    ASSERT_EQ(load_reader_preview(&repository, a, &preview, &found), "");
    EXPECT_TRUE(found);
    EXPECT_EQ(preview.card_id, a);
    EXPECT_EQ(preview.translation, "house");
    EXPECT_EQ(preview.definition, "building");
    ASSERT_EQ(load_reader_preview(&repository, b, &preview, &found), "");
    // The card exists but has no translation, so there is nothing to preview. The struct still
    // held the values of a and has to be cleared.
    EXPECT_FALSE(found);
    EXPECT_EQ(preview.card_id, 0);
}

// Records the parameter count of every lookup statement that runs: one entry per batch.
static void count_resolve_statements(Repository* repository, std::vector<int>* parameter_counts) {
    // SQLite calls the function whenever a statement starts to run. The vector is passed as a
    // plain pointer, since a C callback cannot capture, and must outlive the trace; the caller
    // therefore switches tracing off again.
    sqlite3_trace_v2(
        repository->db, SQLITE_TRACE_STMT,
        [](unsigned, void* data, void* statement, void*) -> int {
            auto* handle = static_cast<sqlite3_stmt*>(statement);
            const char* sql = sqlite3_sql(handle);
            // The text is the SQL as prepared, with its placeholders, so its beginning is enough
            // to tell the lookup from other statements.
            if (sql != nullptr && std::string_view(sql).starts_with("WITH requested")) {
                static_cast<std::vector<int>*>(data)->push_back(sqlite3_bind_parameter_count(handle));
            }
            return 0;
        },
        parameter_counts);
}

TEST_F(Cards_Test, ResolveSavedCardIdsInBatches) {
    int64_t a = save("wort7", "word");
    int64_t b = save("wort1500", "");  // any state counts
    // This card can only be reached through its alias, whose word falls into the last batch.
    int64_t alias_card = save("xyz", "x");
    add_alias(alias_card, "Wort1999", "wort1999");
    // wort8 is among the requested words, so it would turn up in the result if the target language
    // were ignored.
    save("wort8", "w", "fr");  // other language pair

    std::vector<std::string> words;
    // Produces wort0 to wort1999; with the repeated wort7 below that makes 2001 words.
    for (int index = 0; index < 2000; ++index) {
        words.push_back("wort" + std::to_string(index));
    }
    words.push_back("wort7");  // duplicates are harmless
    std::vector<int> statements;
    count_resolve_statements(&repository, &statements);
    std::unordered_map<std::string, int64_t> ids;
    ASSERT_EQ(resolve_saved_card_ids(&repository, "de", "en", words, &ids), "");
    // Tracing ends here so that the later lookups are not added to the vector.
    sqlite3_trace_v2(repository.db, 0, nullptr, nullptr);
    // 2,001 words: batches of 997, 997 and 7, each with the two languages after the words.
    EXPECT_EQ(statements, (std::vector<int>{999, 999, 9}));
    EXPECT_EQ(ids, (std::unordered_map<std::string, int64_t>{{"wort7", a}, {"wort1500", b}, {"wort1999", alias_card}}));

    // Several cards match one word: the smallest id.
    int64_t second = save("zweit", "second");
    add_alias(second, "wort7", "wort7");
    std::string one[] = {"wort7"};
    ASSERT_EQ(resolve_saved_card_ids(&repository, "de", "en", one, &ids), "");
    // The word now matches card a by its text and second by its alias, and the smaller id makes
    // the answer independent of row order.
    EXPECT_EQ(ids.at("wort7"), std::min(a, second));
    // An empty request is valid and has to clear the result of the previous call.
    ASSERT_EQ(resolve_saved_card_ids(&repository, "de", "en", {}, &ids), "");
    EXPECT_TRUE(ids.empty());
}

TEST(Cards, ReaderTermsFromOwnConnectionAndInMemory) {
    // A plain :memory: database is visible only to the connection that created it, so its terms
    // have to be read through that one. A file can be read through a separate connection, and both
    // ways must give the same list.
    for (bool in_memory : {true, false}) {
        Temp_Dir dir;
        Repository repository{};
        ASSERT_EQ(repository_open(&repository, in_memory ? ":memory:" : dir.file("quenlith.db")), "");
        // Only card 1 qualifies: card 2 has no translation and card 3 has state 1. An alias
        // follows its card, so Katzen is left out as well.
        repo_exec(&repository,
                  "INSERT INTO cards(id, source_text, normalized_source, translation, source_language, "
                  "target_language, state, created_at, updated_at, last_seen_at) VALUES "
                  "(1, 'Hund', 'hund', 'dog', 'de', 'en', 0, 1, 1, 1),"
                  "(2, 'Katze', 'katze', '', 'de', 'en', 0, 1, 1, 1),"
                  "(3, 'Maus', 'maus', 'mouse', 'de', 'en', 1, 1, 1, 1);"
                  "INSERT INTO aliases VALUES (1, 'Hunde', 'hunde'), (2, 'Katzen', 'katzen');");
        std::vector<Reader_Term> terms;
        ASSERT_EQ(list_reader_terms(&repository, &terms), "");
        std::vector<std::string> seen;
        for (const Reader_Term& term : terms) {
            // Each term becomes one string, with a star for an alias: card 1, de, en and Hunde
            // give 1deenHunde*. Cards contribute their normalized text, aliases the text as
            // written.
            seen.push_back(std::to_string(term.card_id) + term.source_language + term.target_language + term.term +
                           (term.alias ? "*" : ""));
        }
        // Sorted because the order of the list is not part of this check. The capital H sorts
        // before the small h, which puts the alias first.
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, (std::vector<std::string>{"1deenHunde*", "1deenhund"})) << in_memory;
        repository_close(&repository);
    }
}

// Every statement of a word save, the card list and a deletion refused in turn: each refusal fails the call,
// leaves no transaction or savepoint open and changes nothing.
TEST_F(Cards_Test, EveryRefusedStatementChangesNothing) {
    int64_t dog = save("Hund", "dog");
    int64_t cat = save("Katze", "cat");
    add_alias(dog, "Hunde", "hunde");
    Card mouse{.source_text = "Maus", .normalized_source = "maus", .source_language = "de", .target_language = "en"};
    int64_t id = 0;
    int32_t count = 0;
    // The call is repeated with one statement after another refused. The number returned is only
    // bounded from below, so that an added statement does not break the test.
    EXPECT_GE(run_with_every_fault(&repository, [&] { return upsert_card(&repository, mouse, 5, &id, &count); }, {},
                                   true),
              1);
    // Had a refused attempt left the card behind, the successful save would have counted a second
    // encounter.
    EXPECT_EQ(count, 1);

    std::vector<Card> cards;
    EXPECT_GE(run_with_every_fault(&repository, [&] { return list_cards(&repository, &cards); }, {}, true), 3);
    // The two cards saved at the start and the mouse; refused listings must not leave extra
    // entries in the vector.
    EXPECT_EQ(cards.size(), 3u);

    int64_t both[] = {dog, cat};
    EXPECT_GE(run_with_every_fault(&repository, [&] { return delete_cards(&repository, both); }, {}, true), 3);
    // Only the mouse remains, so the deletion finally went through as a whole after the refused
    // attempts.
    EXPECT_EQ(repo_int(&repository, "SELECT count(*) FROM cards;"), 1);
    EXPECT_EQ(repo_int(&repository, "SELECT count(*) FROM aliases;"), 0);
}
