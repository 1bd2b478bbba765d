// Hyphenated line-break clean-up: candidate search, rebuilding, batching, the decision cache and its faults.
#include <sqlite3.h>

#include "../support/temp_dir.h"
#include "domain/base/hash.h"
#include "../providers/provider_test_support.h"
#include "app/hyphen_cleanup.h"
#include "storage/storage.h"

// A candidate is a letter, a hyphen, blanks holding exactly one line feed, and then another
// letter. Both positions are byte offsets: hyphen points at the "-" and resume at the first byte
// of the continuing word. In "well- \t\n  known" they are 4 and 10. "Über" takes five bytes
// because Ü is two, so its hyphen is at 5 and not 4.
TEST(Hyphen_Breaks, Candidates) {
    struct Case {
        std::string text;
        std::vector<std::pair<int64_t, int64_t>> breaks;  // hyphen, resume
    };
    // The rows with an empty list each break one condition: no line feed, two line feeds, a
    // carriage return on either side of it, a digit next to the break, nothing on one side, a byte
    // that is not valid UTF-8, or a second hyphen where the letter should be. In the last row "cd"
    // ends one break and starts the next, so the search must not skip a word it has just resumed
    // at.
    for (const Case& c : std::vector<Case>{{"infor-\nmation", {{5, 7}}},
                                           {"well- \t\n  known", {{4, 10}}},
                                           {"Über-\nmut", {{5, 7}}},
                                           {"a- b", {}},
                                           {"a-\n\nb", {}},
                                           {"a-\r\nb", {}},
                                           {"a-\n\rb", {}},
                                           {"1-\nx", {}},
                                           {"a-\n2", {}},
                                           {"a-\n", {}},
                                           {"a-", {}},
                                           {"-\nb", {}},
                                           {"\xFF-\nb", {}},
                                           {"a--\nb", {}},
                                           {"ab-\ncd-\nef", {{2, 4}, {6, 8}}}}) {
        std::vector<Hyphen_Break> breaks = find_hyphen_breaks(c.text);
        // This has to stop the test on a mismatch, because the loop below indexes both lists by
        // the same i.
        ASSERT_EQ(breaks.size(), c.breaks.size()) << c.text;
        for (size_t i = 0; i < breaks.size(); i++) {
            EXPECT_EQ(breaks[i].hyphen, c.breaks[i].first) << c.text;
            EXPECT_EQ(breaks[i].resume, c.breaks[i].second) << c.text;
        }
    }
}

// The context limit counts code points, not bytes, so a multi-byte letter is not cut in half. Both
// words here are longer than 80 letters, and 80 letters of two bytes each give 160 bytes per side.
TEST(Hyphen_Breaks, Contexts_Hold_Eighty_Code_Points) {
    std::string left_word;
    for (int i = 0; i < 90; i++) left_word += "é";
    std::string right_word;
    for (int i = 0; i < 85; i++) right_word += "ж";
    std::string text = left_word + "-\n" + right_word + " tail";
    std::vector<Hyphen_Break> breaks = find_hyphen_breaks(text);
    ASSERT_EQ(breaks.size(), 1u);
    EXPECT_EQ(breaks[0].left.size(), 160u);  // 80 two-byte letters
    EXPECT_EQ(breaks[0].right.size(), 160u);
    // A text shorter than the limit gives its whole side as context, without padding.
    std::vector<Hyphen_Break> short_ones = find_hyphen_breaks("ab-\ncd");
    EXPECT_EQ(short_ones[0].left, "ab");
    EXPECT_EQ(short_ones[0].right, "cd");
}

// Gives each test its own database file and a fake provider. The provider table is made once in
// SetUp but keeps following the fake, so a test can change the identity, the generation or the
// decide callback afterwards and the next clean-up sees it.
struct Hyphen_Fixture : ::testing::Test {
    Temp_Dir dir;
    Repository repository;
    Fake_Translation_Provider fake;
    Translation_Provider provider;

    void SetUp() override {
        ASSERT_EQ(repository_open(&repository, dir.file("quenlith.db")), "");
        fake.hyphen_identity = "openai-hyphenation-v1|4:urlmmodel";
        provider = fake.table(true);
    }
    // Closed_Database_Fails_The_Lookup has closed the repository by this point, so there this is a
    // second close.
    void TearDown() override { repository_close(&repository); }

    // Builds one candidate per word: a count of 2 gives "wo0rda-\nx0 wo1rdb-\nx1 ". The letters
    // around each break make it a valid candidate, and the running number after the x keeps the
    // words distinct when the letter wraps round after z.
    static std::string many_candidates(int count) {
        std::string text;
        for (int i = 0; i < count; i++) text += "wo" + std::to_string(i % 10 == 0 ? 0 : 1) + "rd" + std::string(1, char('a' + i % 26)) + "-\nx" + std::to_string(i) + " ";
        return text;
    }
    // Counts stored batches, not candidates, since a row holds the decisions of a whole batch. A
    // query that yields no row returns -1, so a failure cannot pass for an empty table.
    int64_t cached_rows() {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(repository.db, "SELECT COUNT(*) FROM hyphenation_cache;", -1, &statement, nullptr);
        int64_t count = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
        sqlite3_finalize(statement);
        return count;
    }
};

// A decision of 1 drops the hyphen together with the break, and 0 drops only the break and its
// blanks. So "infor-\nmation" becomes "information", while "well- \n  known" becomes "well-known".
TEST_F(Hyphen_Fixture, Join_And_Keep_Rebuild_The_Text) {
    // Matching the end of the left context works because that context stops right before the
    // hyphen.
    fake.decide = [](const Hyphenation_Candidate& candidate) -> uint8_t { return candidate.left.ends_with("infor"); };
    std::string cleaned;
    ASSERT_TRUE(clean_hyphenated_line_breaks(provider, "Une infor-\nmation, well- \n  known.", &repository, &cleaned).ok());
    EXPECT_EQ(cleaned, "Une information, well-known.");
    // Without candidates the text is copied and no slot is needed.
    Translation_Provider bare;
    ASSERT_TRUE(clean_hyphenated_line_breaks(bare, "plain - text", nullptr, &cleaned).ok());
    EXPECT_EQ(cleaned, "plain - text");
    // With a candidate present the missing slot does matter. The output still holds "plain - text"
    // from the call before and must be cleared on the error.
    Provider_Error error = clean_hyphenated_line_breaks(bare, "a-\nb", nullptr, &cleaned);
    EXPECT_EQ(error.kind, Provider_Error_Kind::Configuration);
    EXPECT_EQ(error.message, "OpenAI hyphen cleanup is unavailable");
    EXPECT_TRUE(cleaned.empty());
}

TEST_F(Hyphen_Fixture, Batches_Of_One_Hundred_And_The_Cache) {
    std::string text = many_candidates(250);
    std::string first;
    ASSERT_TRUE(clean_hyphenated_line_breaks(provider, text, &repository, &first).ok());
    EXPECT_EQ(fake.hyphen_batch_sizes, (std::vector<size_t>{100, 100, 50}));
    EXPECT_EQ(cached_rows(), 3);
    // The text has line feeds only inside candidates, and both decisions remove them.
    EXPECT_EQ(first.find('\n'), std::string::npos);

    std::string second;
    ASSERT_TRUE(clean_hyphenated_line_breaks(provider, text, &repository, &second).ok());
    EXPECT_EQ(fake.hyphen_batch_sizes.size(), 3u);  // no new request
    EXPECT_EQ(second, first);

    // A new identity (another model) does not reuse the decisions.
    fake.hyphen_identity = "openai-hyphenation-v1|4:urlmother";
    ASSERT_TRUE(clean_hyphenated_line_breaks(provider, text, &repository, &second).ok());
    // The fake's list grows over all runs: three requests from the first, none from the second and
    // three under the new identity.
    EXPECT_EQ(fake.hyphen_batch_sizes.size(), 6u);
}

// The key is the SHA-256 of the identity and then each candidate's left and right context, every
// part preceded by its byte length and a colon. The lengths keep neighbouring parts apart: "a" and
// "bc" give "1:a2:bc", "ab" and "c" give "2:ab1:c". Contexts come from the original text, so they
// include the other candidate's break; "cd und éf-\ngh" is 14 bytes with é as two. Changing this
// layout means rows already stored are no longer found.
TEST_F(Hyphen_Fixture, Cache_Key_Material) {
    std::string cleaned;
    ASSERT_TRUE(clean_hyphenated_line_breaks(provider, "Ab-\ncd und éf-\ngh", &repository, &cleaned).ok());
    EXPECT_EQ(cleaned, "Abcd und éfgh");
    std::string identity = fake.hyphen_identity;
    std::string material = std::to_string(identity.size()) + ":" + identity + "2:Ab14:cd und éf-\ngh" + "14:Ab-\ncd und éf2:gh";
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(repository.db, "SELECT cache_key, decisions FROM hyphenation_cache;", -1, &statement, nullptr);
    // Must stop the test when there is no row, since the column text would then be null and could
    // not be made into a string.
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))), sha256_hex(material));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1))), "11");
    sqlite3_finalize(statement);
}

TEST_F(Hyphen_Fixture, Cached_Row_Of_Another_Size_Fails) {
    std::vector<Hyphen_Break> breaks = find_hyphen_breaks("ab-\ncd");
    std::vector<Hyphenation_Key_Candidate> key{{breaks[0].left, breaks[0].right}};
    // Plants two decisions under the key of a batch with one candidate. The key must come from the
    // same identity and contexts as the clean-up uses, or the lookup would miss and the fake would
    // be asked instead.
    put_cached_hyphenation(&repository, hyphenation_cache_key(fake.hyphen_identity, key), {true, false});
    std::string cleaned;
    Provider_Error error = clean_hyphenated_line_breaks(provider, "ab-\ncd", &repository, &cleaned);
    EXPECT_EQ(error.kind, Provider_Error_Kind::Internal);
    EXPECT_EQ(error.message, "Invalid cached hyphen cleanup decision count");
    EXPECT_TRUE(cleaned.empty());
    EXPECT_TRUE(fake.hyphen_batch_sizes.empty());
}

// A cached row that is not one "0" or "1" per candidate of the batch fails the clean-up without asking the
// provider, whatever else the row holds.
TEST_F(Hyphen_Fixture, Invalid_Cached_Rows_Fail_Without_A_Request) {
    const std::string text = "ab-\ncd ef-\ngh";  // one batch of two candidates
    std::vector<Hyphen_Break> breaks = find_hyphen_breaks(text);
    ASSERT_EQ(breaks.size(), 2u);
    std::vector<Hyphenation_Key_Candidate> key_candidates;
    for (const Hyphen_Break& item : breaks) key_candidates.push_back({item.left, item.right});
    std::string key = hyphenation_cache_key(fake.hyphen_identity, key_candidates);
    struct Case {
        std::string row;
        std::string message;
    };
    // The first two rows have the wrong length for two candidates. The other three have the right
    // length but hold a character other than 0 or 1, and the valid first digit in "12" does not
    // save that row.
    for (const Case& c : std::vector<Case>{{"1", "Invalid cached hyphen cleanup decision count"},
                                           {"101", "Invalid cached hyphen cleanup decision count"},
                                           {"12", "Invalid cached hyphen cleanup decision"},
                                           {"1 ", "Invalid cached hyphen cleanup decision"},
                                           {"tf", "Invalid cached hyphen cleanup decision"}}) {
        SCOPED_TRACE(c.row);
        sqlite3_stmt* statement = nullptr;
        // Written with plain SQL because put_cached_hyphenation is given booleans and could not
        // express these rows. The key is the same for each case, so the upsert replaces the row of
        // the case before.
        ASSERT_EQ(sqlite3_prepare_v2(repository.db,
                                     "INSERT INTO hyphenation_cache(cache_key,decisions) VALUES(?,?) "
                                     "ON CONFLICT(cache_key) DO UPDATE SET decisions=excluded.decisions;",
                                     -1, &statement, nullptr),
                  SQLITE_OK);
        sqlite3_bind_text(statement, 1, key.c_str(), int(key.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 2, c.row.c_str(), int(c.row.size()), SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(statement), SQLITE_DONE);
        sqlite3_finalize(statement);

        std::string cleaned = "stale";
        Provider_Error error = clean_hyphenated_line_breaks(provider, text, &repository, &cleaned);
        EXPECT_EQ(error.kind, Provider_Error_Kind::Internal);
        EXPECT_EQ(error.message, c.message);
        EXPECT_TRUE(cleaned.empty());
    }
    EXPECT_TRUE(fake.hyphen_batch_sizes.empty());
}

TEST_F(Hyphen_Fixture, No_Cache_Without_Repository_Or_Identity) {
    std::string text = many_candidates(3);
    std::string cleaned;
    fake.decide = [this](const Hyphenation_Candidate&) -> uint8_t {
        fake.generation++;  // would fail a cached run; without a cache there is no check
        return 0;
    };
    ASSERT_TRUE(clean_hyphenated_line_breaks(provider, text, nullptr, &cleaned).ok());
    fake.hyphen_identity = "";
    ASSERT_TRUE(clean_hyphenated_line_breaks(provider, text, &repository, &cleaned).ok());
    EXPECT_EQ(cached_rows(), 0);
    // Three candidates fit in one batch, so two entries mean that both runs reached the provider.
    EXPECT_EQ(fake.hyphen_batch_sizes.size(), 2u);
}

// The generation moves while the provider is answering, so the decisions belong to settings that
// no longer apply. The clean-up must notice this after the reply and before storing, even though
// the reply itself is valid.
TEST_F(Hyphen_Fixture, Settings_Change_During_A_Batch_Cancels_Without_Storing) {
    fake.decide = [this](const Hyphenation_Candidate&) -> uint8_t {
        fake.generation = 7;
        return 1;
    };
    std::string cleaned;
    Provider_Error error = clean_hyphenated_line_breaks(provider, "ab-\ncd", &repository, &cleaned);
    EXPECT_EQ(error.kind, Provider_Error_Kind::Cancelled);
    EXPECT_EQ(error.message, "Translation settings changed during hyphen cleanup");
    EXPECT_TRUE(cleaned.empty());
    EXPECT_EQ(cached_rows(), 0);
}

TEST_F(Hyphen_Fixture, Provider_Faults_On_Each_Batch) {
    std::string text = many_candidates(250);
    for (int fail = 1; fail <= 3; fail++) {
        // A new database for each pass keeps the batches stored by one pass from answering
        // requests in the next.
        Temp_Dir own;
        Repository fresh;
        ASSERT_EQ(repository_open(&fresh, own.file("q.db")), "");
        Fake_Translation_Provider faulty;
        faulty.hyphen_identity = "id";
        faulty.fail_call = fail;
        faulty.fail_error = provider_error(Provider_Error_Kind::Rate_Limited, "Rate limit reached");
        std::string cleaned = "stale";
        Provider_Error error = clean_hyphenated_line_breaks(faulty.table(true), text, &fresh, &cleaned);
        EXPECT_EQ(error.kind, Provider_Error_Kind::Rate_Limited) << fail;
        EXPECT_EQ(error.message, "Rate limit reached");
        EXPECT_TRUE(cleaned.empty());
        // Batches before the failing one were stored; a rerun asks only from there on.
        Fake_Translation_Provider rerun;
        rerun.hyphen_identity = "id";
        ASSERT_TRUE(clean_hyphenated_line_breaks(rerun.table(true), text, &fresh, &cleaned).ok());
        // With fail at 2, batch 1 is already stored and the rerun asks for batches 2 and 3: 3 - (2
        // - 1) = 2. This depends on both fakes having the same identity.
        EXPECT_EQ(int(rerun.hyphen_batch_sizes.size()), 3 - (fail - 1)) << fail;
        repository_close(&fresh);
    }
    // Makes the fake return one decision for a batch of two candidates. The reply is refused as a
    // whole instead of leaving the second candidate undecided.
    fake.decision_count = 1;
    std::string cleaned;
    Provider_Error error = clean_hyphenated_line_breaks(provider, "ab-\ncd ef-\ngh", &repository, &cleaned);
    EXPECT_EQ(error.kind, Provider_Error_Kind::Invalid_Response);
    EXPECT_EQ(error.message, "Hyphen cleanup returned the wrong number of decisions");
}

// A closed repository is not treated like a null one. Null turns the cache off and the clean-up
// goes on, while here the failed lookup ends it with the database's error.
TEST_F(Hyphen_Fixture, Closed_Database_Fails_The_Lookup) {
    repository_close(&repository);
    std::string cleaned;
    Provider_Error error = clean_hyphenated_line_breaks(provider, "ab-\ncd", &repository, &cleaned);
    EXPECT_EQ(error.kind, Provider_Error_Kind::Internal);
    EXPECT_EQ(error.message, "database is not open");
}
