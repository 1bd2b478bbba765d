/*
 * Tests the index that finds saved cards in text, from building its prefix tree to filling it from
 * a database and marking tokens. Each language pair has its own root, and nodes carry folded text
 * and a card id, which the walk helper follows as a reader would. The database tests run the build
 * as a background job and wait for its done flag before they read its result. They hook SQLite's
 * trace and authorizer callbacks to see which connection did the work and to make a chosen lookup
 * fail. The last tests check how a token's language is chosen and how lookups are split into
 * several statements.
 */
#include "app/reader_term_index.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "domain/base/utf8.h"
#include "domain/normalize.h"
#include "storage/cards.h"
#include "storage/repository.h"
#include "temp_dir.h"

namespace {

// The card id of the node that `text` (folded rune by rune, as the Reader walks) ends at, or 0.
int64_t walk(const Reader_Word_Index& index, std::string_view source, std::string_view target, std::string_view text) {
    // A pair without terms has a negative root, which skips the loop and ends as 0.
    int64_t node = reader_index_pair_root(index, source, target);
    size_t at = 0;
    while (node >= 0 && at < text.size()) {
        char32_t rune = 0;
        at += utf8_decode(text, at, &rune);
        // A child is chosen by its first rune, and its label holds only what follows that rune.
        // For "word two" the steps are 'w' with label "ord", then the space with label "two".
        node = reader_index_child(index, uint64_t(node), fold_rune_for_match(rune));
        if (node < 0) return 0;
        std::string_view label = index.nodes[size_t(node)].label;
        // Follow the label rune by rune.
        size_t l = 0;
        while (l < label.size()) {
            if (at >= text.size()) return 0;  // the text ends inside the label
            char32_t a = 0;
            char32_t b = 0;
            size_t la = utf8_decode(label, l, &a);
            at += utf8_decode(text, at, &b);
            // Labels are stored folded, so only the rune from the text is folded before comparing.
            // Folding neither side would lose matches such as "CAT".
            if (fold_rune_for_match(b) != a) return 0;
            l += la;
        }
    }
    // Ending on a node is not enough for a match: a node that exists only as a branching point has
    // card id 0.
    return node < 0 ? 0 : index.nodes[size_t(node)].card_id;
}

// Defaults to a main term from English to German, so most tests state just the id and the text.
Reader_Term term(int64_t id, std::string text, bool alias = false, std::string source = "en", std::string target = "de") {
    return Reader_Term{id, std::move(source), std::move(target), std::move(text), alias};
}

TEST(Reader_Term_Index, PrefixTermsShareOnePathAndSplitKeepsTheCardId) {
    Reader_Word_Index index = build_reader_term_index({term(1, "word"), term(2, "word two"), term(3, "words")});
    EXPECT_EQ(walk(index, "en", "de", "word"), 1);
    EXPECT_EQ(walk(index, "en", "de", "word two"), 2);
    EXPECT_EQ(walk(index, "en", "de", "words"), 3);
    EXPECT_EQ(walk(index, "en", "de", "wor"), 0);
    EXPECT_EQ(walk(index, "en", "de", "word t"), 0);
    // The pair is directional: swapping source and target looks under a different root.
    EXPECT_EQ(walk(index, "de", "en", "word"), 0);  // another pair
    // One root and three nodes: "w"+"ord" (card 1), " "+"two", "s"+"".
    EXPECT_EQ(index.nodes.size(), 4u);

    // Splitting in the middle of a label: "cats" first, then "cat" and "cab".
    Reader_Word_Index split = build_reader_term_index({term(7, "cats"), term(8, "cat"), term(9, "cab")});
    EXPECT_EQ(walk(split, "en", "de", "cats"), 7);
    EXPECT_EQ(walk(split, "en", "de", "cat"), 8);
    EXPECT_EQ(walk(split, "en", "de", "cab"), 9);
    // The walk does reach a node here, the branching point made by the second cut, but that node
    // belongs to no card.
    EXPECT_EQ(walk(split, "en", "de", "ca"), 0);

    // Multi-byte runes split at rune boundaries.
    Reader_Word_Index kana = build_reader_term_index({term(4, "ねこだ"), term(5, "ねこ"), term(6, "ねず")});
    EXPECT_EQ(walk(kana, "en", "de", "ねこだ"), 4);
    EXPECT_EQ(walk(kana, "en", "de", "ねこ"), 5);
    // In UTF-8 こ and ず both begin with the bytes E3 81. A split at the first differing byte would
    // cut inside the rune and leave labels that cannot be decoded; the split has to come directly
    // after ね.
    EXPECT_EQ(walk(kana, "en", "de", "ねず"), 6);
    free_reader_word_index(&kana);
    EXPECT_TRUE(kana.nodes.empty());
    EXPECT_TRUE(kana.arena.blocks.empty());
}

TEST(Reader_Term_Index, SmallestCardIdAndFoldedAliases) {
    Reader_Word_Index index = build_reader_term_index(
        {term(5, "cat"), term(3, "Cat", true), term(9, "cat", true), term(4, "ＤＯＧ", true), term(6, "", true)});
    // Three terms fold to "cat" with ids 5, 3 and 9. The smallest is neither the first nor the
    // last added, so insertion order cannot produce it, and being an alias makes no difference.
    EXPECT_EQ(walk(index, "en", "de", "cat"), 3);
    EXPECT_EQ(walk(index, "en", "de", "CAT"), 3);   // the Reader folds the text it walks
    EXPECT_EQ(walk(index, "en", "de", "dog"), 4);   // a fullwidth alias is stored folded
    EXPECT_EQ(walk(index, "en", "de", "ｄｏｇ"), 4);

    // Moving the index keeps its views valid.
    Reader_Word_Index moved = std::move(index);
    // Labels are views into the arena, so moving the index must hand over the blocks themselves
    // and not copy the characters elsewhere.
    EXPECT_EQ(walk(moved, "en", "de", "dog"), 4);
}

TEST(Reader_Term_Index, ManyTermsSpanSeveralArenaBlocks) {
    std::vector<Reader_Term> terms;
    // Enough text to fill more than one block. Labels in earlier blocks must stay valid when
    // another is added, and "term number 1" has to remain a term of its own although it is a
    // prefix of many others.
    for (int i = 1; i <= 10000; ++i) terms.push_back(term(i, "term number " + std::to_string(i)));
    Reader_Word_Index index = build_reader_term_index(terms);
    EXPECT_GT(index.arena.blocks.size(), 1u);
    EXPECT_EQ(walk(index, "en", "de", "term number 1"), 1);
    EXPECT_EQ(walk(index, "en", "de", "term number 10000"), 10000);
    EXPECT_EQ(walk(index, "en", "de", "term number 5127"), 5127);
}

// Two neighbouring runes belong to one token only if both are of a joining kind. Kana, Han and
// Hangul do not join even with their own script, so each such rune stands alone.
TEST(Reader_Tokens_Join, LettersNumbersAndHyphensJoinScriptsWithoutSpacesStandAlone) {
    struct Case {
        char32_t a;
        char32_t b;
        bool joins;
    };
    const Case cases[] = {
        {U'a', U'b', true},   {U'7', U'-', true},   {U'-', U'x', true},   {U'a', U' ', false},
        {U' ', U'a', false},  {U'a', U'.', false},  {U'ä', U'ß', true},   {U'²', U'a', true},
        {0xBD, U'a', false},  // ½ is a number elsewhere but not in the Latin-1 range here
        {U'٣', U'a', true},   // Arabic-Indic digit
        {U'ね', U'こ', false}, {U'a', U'猫', false}, {U'한', U'국', false}, {U'x', 0xF900, false},
        {U'Ж', U'ы', true},   {U'\'', U'a', false},
    };
    for (const Case& c : cases) {
        // A failure prints both runes as decimal code points, since several of them would be hard
        // to tell apart as text.
        EXPECT_EQ(reader_tokens_join(c.a, c.b), c.joins) << uint32_t(c.a) << " " << uint32_t(c.b);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Against a database
// ---------------------------------------------------------------------------------------------------------

void run_sql(Repository* repository, const std::string& sql) {
    std::lock_guard guard(repository->lock);
    ASSERT_EQ(execute(repository, sql), "") << sql;
}

std::string sql_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // Doubles a single quote, as SQL literals need: it's becomes 'it''s'.
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// Builds an insert for a card. The defaults, state 0 with a translation, describe a card that is
// ready for the index; tests pass state 1 or an empty translation to get one that is not.
std::string card_sql(int64_t id, std::string_view source, int state = 0, std::string_view translation = "x",
                     std::string_view source_language = "en", std::string_view target_language = "de") {
    return "INSERT INTO cards(id,source_text,normalized_source,translation,source_language,target_language,state,"
           "created_at,updated_at,last_seen_at) VALUES (" +
           std::to_string(id) + "," + sql_quoted(source) + "," + sql_quoted(normalize_for_match(source)) + "," +
           sql_quoted(translation) + "," + sql_quoted(source_language) + "," + sql_quoted(target_language) + "," +
           std::to_string(state) + ",1,1,1);";
}

std::string alias_sql(int64_t card_id, std::string_view alias) {
    return "INSERT INTO aliases(card_id,alias,normalized_alias) VALUES (" + std::to_string(card_id) + "," +
           sql_quoted(alias) + "," + sql_quoted(normalize_for_match(alias)) + ");";
}

// Polls the job's done flag, and gives up after 30 seconds so that a stuck job fails the test and
// does not hang the run. The job's error and index are to be read only after this returns true.
bool wait_done(Reader_Index_Job* job) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (job->done.load() == 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Watches one SQLite connection. The counters are atomic because a job's thread may run statements
// on that connection while the test thread reads them.
struct Statement_Trace {
    std::atomic<int> statements{0};
    std::atomic<int> lookups{0};  // saved-token lookups
    std::atomic<bool> deny_after_first_lookup{false};
    std::atomic<bool> denying{false};

    static int on_trace(unsigned, void* context, void* statement, void*) {
        auto* self = static_cast<Statement_Trace*>(context);
        self->statements++;
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        // The prefix, 14 characters long, is how a saved-token lookup is recognised. Changing the
        // opening of that query in the code under test would leave the lookup count at 0.
        if (sql != nullptr && std::strncmp(sql, "WITH requested", 14) == 0) {
            self->lookups++;
            // The trace fires when a statement starts running, while SQLite asks the authorizer
            // when it prepares one. The first lookup is thus already prepared and completes, and
            // the next is refused at preparation, before it can be traced.
            if (self->deny_after_first_lookup) self->denying = true;
        }
        return 0;
    }
    static int on_authorize(void* context, int action, const char* table, const char*, const char*, const char*) {
        auto* self = static_cast<Statement_Trace*>(context);
        if (self->denying && action == SQLITE_READ && table != nullptr && std::strcmp(table, "cards") == 0) {
            return SQLITE_DENY;
        }
        return SQLITE_OK;
    }
    // SQLite keeps the pointer to this object, so the callbacks must be removed before the object
    // is destroyed.
    void install(sqlite3* db) {
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, on_trace, this);
        sqlite3_set_authorizer(db, on_authorize, this);
    }
    static void remove(sqlite3* db) {
        sqlite3_trace_v2(db, 0, nullptr, nullptr);
        sqlite3_set_authorizer(db, nullptr, nullptr);
    }
};

struct Reader_Index_Database : ::testing::Test {
    Temp_Dir dir;
    Repository repository;
    Statement_Trace trace;

    // Of these four cards only 1 and 4 belong in the index, because 2 has state 1 and 3 has no
    // translation. Card 4 can also be found through its fullwidth alias.
    void open(bool in_memory) {
        ASSERT_EQ(repository_open(&repository, in_memory ? ":memory:" : dir.file("quenlith.db")), "");
        run_sql(&repository, card_sql(1, "word") + card_sql(2, "pending word", 1, "") + card_sql(3, "no translation", 0, "") +
                                 card_sql(4, "Hund") + alias_sql(4, "ＨＵＮＤＥ"));
    }
    void TearDown() override {
        // The closed-database test never opens the repository, so there may be no connection to
        // unhook.
        if (repository.db != nullptr) Statement_Trace::remove(repository.db);
        repository_close(&repository);
    }
};

TEST_F(Reader_Index_Database, JobReadsThroughItsOwnConnectionBesideAnOpenWriteTransaction) {
    open(false);
    // Another connection holds a write transaction with an uncommitted card.
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("quenlith.db").c_str(), &writer), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, so the job has to read while another
    // connection holds it.
    ASSERT_EQ(sqlite3_exec(writer, ("BEGIN IMMEDIATE;" + card_sql(10, "uncommitted")).c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Watches only the shared connection. A count of 0 together with a filled index means that the
    // job read through a connection of its own.
    trace.install(repository.db);

    Reader_Index_Job* job = start_reader_index_job(&repository, 11, 12);
    ASSERT_TRUE(wait_done(job));
    EXPECT_EQ(job->error, "");
    EXPECT_EQ(trace.statements.load(), 0);  // nothing ran on the shared connection
    EXPECT_EQ(walk(job->index, "en", "de", "word"), 1);
    EXPECT_EQ(walk(job->index, "en", "de", "hund"), 4);
    EXPECT_EQ(walk(job->index, "en", "de", "hunde"), 4);     // a fullwidth alias, folded
    EXPECT_EQ(walk(job->index, "en", "de", "pending word"), 0);  // not ready
    EXPECT_EQ(walk(job->index, "en", "de", "no translation"), 0);
    EXPECT_EQ(walk(job->index, "en", "de", "uncommitted"), 0);
    // The first number given at the start comes back in the job's key.
    EXPECT_EQ(job->key[0], 11u);
    free_reader_index_job(job);

    // The transaction stays open until the job has been checked and freed, so the whole read
    // happened beside it.
    sqlite3_exec(writer, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
}

// A second connection to ":memory:" would get a separate, empty database, so the job has to use
// the shared connection and must take the repository lock for it.
TEST_F(Reader_Index_Database, InMemoryDatabaseIsReadUnderTheLock) {
    open(true);
    trace.install(repository.db);
    Reader_Index_Job* job = nullptr;
    {
        // Held across the start and the pause, and released at the closing brace. Waiting for the
        // job inside this block would run into the timeout.
        std::lock_guard guard(repository.lock);
        job = start_reader_index_job(&repository, 0, 0);
        // The job waits for the lock; it cannot have finished while this thread holds it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(job->done.load(), 0);
    }
    ASSERT_TRUE(wait_done(job));
    EXPECT_EQ(job->error, "");
    EXPECT_GT(trace.statements.load(), 0);  // read through the shared connection
    EXPECT_EQ(walk(job->index, "en", "de", "word"), 1);
    free_reader_index_job(job);
}

// A repository that was never opened and a null one both still yield a job, which finishes with
// the error text and an empty index. Callers can therefore use one path for success and failure,
// and freeing a null job is allowed.
TEST_F(Reader_Index_Database, ClosedDatabaseReportsTheError) {
    Reader_Index_Job* job = start_reader_index_job(&repository, 0, 0);
    ASSERT_TRUE(wait_done(job));
    EXPECT_EQ(job->error, "database is not open");
    EXPECT_TRUE(job->index.nodes.empty());
    free_reader_index_job(job);
    Reader_Index_Job* no_repository = start_reader_index_job(nullptr, 0, 0);
    ASSERT_TRUE(wait_done(no_repository));
    EXPECT_EQ(no_repository->error, "database is not open");
    free_reader_index_job(no_repository);
    free_reader_index_job(nullptr);
}

// A Document with OCR lines, their tokens, and units over them.
Document document_with_lines(const std::vector<std::string>& lines) {
    Document document;
    for (const std::string& text : lines) {
        Document_Line line;
        line.text = text;
        // Tokens are derived from the line's text, so the text has to be set first.
        line.tokens = tokens_for_line(line);
        document.lines.push_back(std::move(line));
        if (!document.text.empty()) document.text += "\n";
        document.text += text;
    }
    return document;
}

// Flattens the marks line by line, so a position in the result counts tokens across the whole
// document.
std::vector<int64_t> marks(const Document& document) {
    std::vector<int64_t> ids;
    for (const Document_Line& line : document.lines) {
        for (const Document_Token& token : line.tokens) ids.push_back(token.saved_card_id);
    }
    return ids;
}

TEST_F(Reader_Index_Database, SavedTokensTakeTheirUnitsLanguageAndAnyCardState) {
    open(false);
    // Card 20 goes from German to English and card 21 from English to French, so the same words
    // give different marks as the target language changes.
    run_sql(&repository, card_sql(20, "Wort", 0, "word", "de", "en") + card_sql(21, "word", 0, "Wort", "en", "fr"));
    Document document = document_with_lines({"word Hunde pending", "Wort word"});
    document.lines[0].tokens[2].saved_card_id = 99;  // stale marks are cleared
    // Unit 0 (English) covers line 0 and "Wort" on line 1; unit 1 (German) covers the rest of line 1.
    Translation_Unit english;
    english.first_line = 0;
    english.last_line = 1;
    english.start = 0;
    english.end = 4;
    english.detected_language = "en";
    Translation_Unit german;
    german.first_line = 1;
    german.last_line = 1;
    german.start = 5;
    german.end = 9;
    german.detected_language = "de";
    document.units = {english, german};
    // "pending" matches nothing; the card "pending word" (not ready) matches as a whole phrase only.
    mark_saved_tokens_for_document(&repository, document, "de", "xx");
    EXPECT_EQ(marks(document), (std::vector<int64_t>{1, 4, 0, 0, 0}));

    // Language from the units ("Wort" under en finds nothing; "word" under de finds nothing either).
    run_sql(&repository, card_sql(30, "pending", 1, ""));
    mark_saved_tokens_for_document(&repository, document, "de", "xx");
    EXPECT_EQ(marks(document), (std::vector<int64_t>{1, 4, 30, 0, 0}));  // a card in any state marks
    mark_saved_tokens_for_document(&repository, document, "en", "xx");
    // With English as the target, the English unit asks for English to English and finds nothing.
    // "Wort" would match card 20, but it lies in the English unit until that unit's language is
    // changed below.
    EXPECT_EQ(marks(document), (std::vector<int64_t>{0, 0, 0, 0, 0}));
    document.units[0].detected_language = "de";
    mark_saved_tokens_for_document(&repository, document, "en", "xx");
    EXPECT_EQ(marks(document), (std::vector<int64_t>{0, 0, 0, 20, 0}));

    // No unit language: the Document's, then the fallback; an empty fallback finds nothing.
    document.units.clear();
    mark_saved_tokens_for_document(&repository, document, "fr", "en");
    // Card 21 marks both occurrences of "word", the first and the last token, now that the
    // fallback language covers the whole document.
    EXPECT_EQ(marks(document), (std::vector<int64_t>{21, 0, 0, 0, 21}));
    mark_saved_tokens_for_document(&repository, document, "fr", "");
    EXPECT_EQ(marks(document), (std::vector<int64_t>{0, 0, 0, 0, 0}));
    document.detected_language = "en";
    mark_saved_tokens_for_document(&repository, document, "fr", "");
    EXPECT_EQ(marks(document), (std::vector<int64_t>{21, 0, 0, 0, 21}));

    // Without a repository every mark is 0.
    mark_saved_tokens_for_document(nullptr, document, "fr", "en");
    EXPECT_EQ(marks(document), (std::vector<int64_t>{0, 0, 0, 0, 0}));
}

TEST_F(Reader_Index_Database, TwoThousandTextsTakeThreeStatementsAndAFailureKeepsEarlierRuns) {
    open(false);
    std::string line;
    for (int i = 0; i < 2000; ++i) line += (i ? " w" : "w") + std::to_string(i);
    std::string cards;
    // Cards 100, 101 and 102 get the words w5, w1002 and w1999, since 0, 1 and 2 times 997 plus 5
    // give those numbers. They are spread so that the first run of texts does not contain them
    // all.
    for (int id : {100, 101, 102}) cards += card_sql(id, "w" + std::to_string((id - 100) * 997 + 5));
    run_sql(&repository, cards);
    Document document = document_with_lines({line, line});  // repeated texts are asked once
    // Installed after the cards are inserted, so those statements are not traced.
    trace.install(repository.db);
    mark_saved_tokens_for_document(&repository, document, "de", "en");
    EXPECT_EQ(trace.lookups.load(), 3);
    std::vector<int64_t> ids = marks(document);
    EXPECT_EQ(ids[5], 100);
    EXPECT_EQ(ids[1002], 101);
    EXPECT_EQ(ids[1999], 102);
    // The second line repeats the first, so position 2000 + 1002 is w1002 again. It gets its mark
    // from the same answer, without a lookup of its own.
    EXPECT_EQ(ids[2000 + 1002], 101);

    // The second statement fails: the first run's ids stay, nothing after it is found.
    trace.lookups = 0;
    trace.deny_after_first_lookup = true;
    mark_saved_tokens_for_document(&repository, document, "de", "en");
    // The refused lookup never starts, so the count stays at 1.
    EXPECT_EQ(trace.lookups.load(), 1);
    ids = marks(document);
    EXPECT_EQ(ids[5], 100);
    // This token had card 101 after the first call. It is 0 now because old marks are cleared
    // before the lookups, so a failure leaves no stale ids behind.
    EXPECT_EQ(ids[1002], 0);
    EXPECT_EQ(ids[1999], 0);
}

}  // namespace
