// Translation cache: keys, batch lookups, stores, and the lazy write-back of use times.
#include <mutex>
#include <string_view>
#include <thread>

#include "storage/translation_cache.h"
#include "profile_test_support.h"

namespace {

// The languages are fixed to "auto" and "en", so query("Hallo") has the key "auto|en|Hallo". The
// SQL checks further down spell out such keys by hand and break if these defaults change.
Translation_Cache_Query query(std::string text, Text_Segmentation segmentation = Text_Segmentation::Sentence,
                              std::string identity = "") {
    return Translation_Cache_Query{std::move(text), "auto", "en", segmentation, std::move(identity)};
}

Translation_Cache_Entry entry(Translation_Cache_Query q, std::string translation, std::string detected = "de") {
    return Translation_Cache_Entry{std::move(q), std::move(detected), std::move(translation)};
}

// A key is an optional provider prefix, an optional segmentation prefix, both languages and then
// the text. Sentence segmentation and an empty identity add no prefix. The text comes last, so a
// pipe inside it needs no escaping: "a|b" simply ends the key as "auto|en|a|b".
TEST(Translation_Cache, KeysKeepTheirPartsApart) {
    struct Case {
        Text_Segmentation segmentation;
        const char* identity;
        const char* text;
        const char* key;
    } cases[] = {
        {Text_Segmentation::Sentence, "", "Hallo", "auto|en|Hallo"},
        {Text_Segmentation::Newline, "", "Hallo", "seg:newline|auto|en|Hallo"},
        {Text_Segmentation::Whole_Text, "", "Hallo", "seg:whole-text|auto|en|Hallo"},
        {Text_Segmentation::Sentence, "openai-gpt-6-luna-translation-v1", "Hallo",
         "provider:openai-gpt-6-luna-translation-v1|auto|en|Hallo"},
        {Text_Segmentation::Newline, "x", "a|b", "provider:x|seg:newline|auto|en|a|b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(translation_cache_key_for_segmentation(c.text, "auto", "en", c.segmentation, c.identity), c.key);
}

TEST(Translation_Cache, StoreAndLookupInQueryOrder) {
    Test_Profile profile;
    std::vector<Translation_Cache_Result> results;
    EXPECT_EQ(get_cached_translations(&profile.repository, {}, 1, &results), "");
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(put_cached_translations(&profile.repository, {}, 1), "");

    std::vector<Translation_Cache_Entry> entries = {entry(query("Hallo"), "Hello"), entry(query("a|b"), "pipe", "fr")};
    ASSERT_EQ(put_cached_translations(&profile.repository, entries, 100), "");

    // The hits are asked for in the reverse of their stored order, with a miss in front and a
    // duplicate behind, so results copied out in row order would land at the wrong index.
    std::vector<Translation_Cache_Query> queries = {query("missing"), query("a|b"), query("Hallo"), query("Hallo"),
                                                    query("Hallo", Text_Segmentation::Newline),
                                                    query("Hallo", Text_Segmentation::Sentence, "openai")};
    ASSERT_EQ(get_cached_translations(&profile.repository, queries, 200, &results), "");
    ASSERT_EQ(results.size(), queries.size());
    EXPECT_FALSE(results[0].found);
    EXPECT_EQ(results[0].translated_text, "");
    EXPECT_TRUE(results[1].found);
    EXPECT_EQ(results[1].translated_text, "pipe");
    EXPECT_EQ(results[1].source_language, "fr");
    EXPECT_TRUE(results[2].found);
    EXPECT_TRUE(results[3].found) << "queries that share a key all get the hit";
    EXPECT_EQ(results[3].translated_text, "Hello");
    EXPECT_FALSE(results[4].found) << "another segmentation is another key";
    EXPECT_FALSE(results[5].found) << "another provider is another key";
    free_translation_cache_results(&results);
    EXPECT_TRUE(results.empty());

    // An update keeps created_at and takes the reported source language.
    ASSERT_EQ(put_cached_translations(&profile.repository, std::vector{entry(query("Hallo"), "Hi", "nl")}, 300), "");
    EXPECT_EQ(sql_int(&profile.repository, "SELECT created_at FROM translation_cache WHERE cache_key='auto|en|Hallo'"), 100);
    EXPECT_EQ(sql_text(&profile.repository, "SELECT source_language FROM translation_cache WHERE cache_key='auto|en|Hallo'"),
              "nl");
}

TEST(Translation_Cache, LargeBatchesStayInOrder) {
    Test_Profile profile;
    std::vector<Translation_Cache_Entry> entries;
    // Storing just the even numbers makes hits and misses alternate, so an index that slips by one
    // at a batch boundary turns a hit into a miss.
    for (int i = 0; i < 2000; i += 2) entries.push_back(entry(query("t" + std::to_string(i)), "r" + std::to_string(i)));
    ASSERT_EQ(put_cached_translations(&profile.repository, entries, 1), "");
    std::vector<Translation_Cache_Query> queries;
    for (int i = 0; i < 2000; ++i) queries.push_back(query("t" + std::to_string(i)));
    // One lookup statement per batch of at most 998 keys: 998, 998 and 4 parameters.
    std::vector<int> batches;
    // SQLite calls the trace hook as a statement starts to run, with the statement as the third
    // argument. Each lookup statement adds its number of parameters, which shows how many keys it
    // was built for.
    sqlite3_trace_v2(
        profile.repository.db, SQLITE_TRACE_STMT,
        [](unsigned, void* data, void* statement, void*) -> int {
            auto* handle = static_cast<sqlite3_stmt*>(statement);
            const char* sql = sqlite3_sql(handle);
            // The prefix ties this count to the wording of the lookup SQL: if that text changes,
            // batches stays empty and the check below fails.
            if (sql != nullptr && std::string_view(sql).starts_with("SELECT cache_key, translated_text"))
                static_cast<std::vector<int>*>(data)->push_back(sqlite3_bind_parameter_count(handle));
            return 0;
        },
        &batches);
    std::vector<Translation_Cache_Result> results;
    ASSERT_EQ(get_cached_translations(&profile.repository, queries, 2, &results), "");
    // The hook holds a pointer to batches, which is destroyed before profile. Unhooking here stops
    // a statement run while the profile shuts down from writing to a dead vector.
    sqlite3_trace_v2(profile.repository.db, 0, nullptr, nullptr);
    EXPECT_EQ(batches, (std::vector<int>{998, 998, 4}));
    ASSERT_EQ(results.size(), 2000u);
    for (int i = 0; i < 2000; ++i) {
        EXPECT_EQ(results[size_t(i)].found, i % 2 == 0) << i;
        if (i % 2 == 0) {
            EXPECT_EQ(results[size_t(i)].translated_text, "r" + std::to_string(i));
        }
    }
}

TEST(Translation_Cache, ClosedRepositoryGivesMissesAndAnError) {
    Repository closed{};
    std::vector<Translation_Cache_Result> results;
    std::vector<Translation_Cache_Query> queries = {query("a"), query("b")};
    EXPECT_EQ(get_cached_translations(&closed, queries, 1, &results), "database is not open");
    // The list is still filled with one miss per query, so a caller that treats the error as
    // "nothing cached" can index it by query.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_FALSE(results[0].found);
    EXPECT_EQ(put_cached_translations(&closed, std::vector{entry(query("a"), "b")}, 1), "database is not open");
    EXPECT_EQ(get_cached_translations(nullptr, queries, 1, &results), "database is not open");
}

TEST(Translation_Cache, BrokenTableFailsCleanly) {
    Test_Profile profile;
    exec_sql(&profile.repository, "DROP TABLE translation_cache;");
    std::vector<Translation_Cache_Result> results;
    std::vector<Translation_Cache_Query> queries = {query("a")};
    EXPECT_NE(get_cached_translations(&profile.repository, queries, 1, &results), "");
    // A failed statement leaves the list empty, unlike the unopened repository above, which gives
    // one miss per query. After an error the size must be checked before indexing.
    EXPECT_TRUE(results.empty());
    EXPECT_NE(put_cached_translations(&profile.repository, std::vector{entry(query("a"), "b")}, 1), "");
    // The connection is left outside any transaction.
    EXPECT_EQ(sqlite3_get_autocommit(profile.repository.db), 1);
}

TEST(Translation_Cache, HitsAreFlushedOnlyForward) {
    Test_Profile profile;
    ASSERT_EQ(put_cached_translations(&profile.repository,
                                      std::vector{entry(query("old"), "x"), entry(query("new"), "y")}, 1000),
              "");
    // One row gets a use time later than the coming lookup at 3000. The flush must raise "old"
    // from 1000 to 3000 and leave "new" at 5000 instead of pulling it back.
    exec_sql(&profile.repository, "UPDATE translation_cache SET last_used_at=5000 WHERE cache_key='auto|en|new';");
    std::vector<Translation_Cache_Result> results;
    ASSERT_EQ(get_cached_translations(&profile.repository, std::vector{query("old"), query("new")}, 3000, &results), "");
    EXPECT_EQ(sql_int(&profile.repository, "SELECT last_used_at FROM translation_cache WHERE cache_key='auto|en|old'"), 1000)
        << "a lookup writes nothing";
    {
        std::lock_guard<std::mutex> guard(profile.repository.lock);
        // Both keys are remembered, although the write will change one row: the comparison with
        // the stored time happens at the flush.
        EXPECT_EQ(profile.repository.translation_cache_access.size(), 2u);
        flush_translation_cache_access_locked(&profile.repository);
        EXPECT_TRUE(profile.repository.translation_cache_access.empty());
        EXPECT_EQ(profile.repository.translation_cache_access_bytes, 0);
    }
    EXPECT_EQ(sql_int(&profile.repository, "SELECT last_used_at FROM translation_cache WHERE cache_key='auto|en|old'"), 3000);
    EXPECT_EQ(sql_int(&profile.repository, "SELECT last_used_at FROM translation_cache WHERE cache_key='auto|en|new'"), 5000);
    // This 5000 is a timeout in milliseconds and has nothing to do with the use time of 5000
    // above.
    EXPECT_EQ(sql_int(&profile.repository, "PRAGMA busy_timeout"), 5000) << "the busy timeout is restored";
}

TEST(Translation_Cache, FlushGivesWayToAnotherWriterAndKeepsTheMap) {
    Test_Profile profile;
    ASSERT_EQ(put_cached_translations(&profile.repository, std::vector{entry(query("a"), "x")}, 1000), "");
    std::vector<Translation_Cache_Result> results;
    ASSERT_EQ(get_cached_translations(&profile.repository, std::vector{query("a")}, 2000, &results), "");

    Repository other{};
    ASSERT_EQ(repository_open(&other, profile.database_path), "");
    // BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first write, so the
    // flush on the other connection finds the database busy.
    exec_sql(&other, "BEGIN IMMEDIATE;");
    int64_t started = monotonic_ms();
    {
        std::lock_guard<std::mutex> guard(profile.repository.lock);
        flush_translation_cache_access_locked(&profile.repository);
        EXPECT_EQ(profile.repository.translation_cache_access.size(), 1u) << "kept for the next flush";
    }
    EXPECT_LT(monotonic_ms() - started, 1000) << "the flush must not wait for the busy timeout";
    // The write lock has to go before the profile is closed below, or that close could not write
    // the remembered time either.
    exec_sql(&other, "ROLLBACK;");
    repository_close(&other);
    EXPECT_EQ(sql_int(&profile.repository, "PRAGMA busy_timeout"), 5000);

    // Closing writes the remembered time back.
    std::string path = profile.database_path;
    repository_close(&profile.repository);
    Repository reopened{};
    ASSERT_EQ(repository_open(&reopened, path), "");
    EXPECT_EQ(sql_int(&reopened, "SELECT last_used_at FROM translation_cache"), 2000);
    repository_close(&reopened);
}

TEST(Translation_Cache, AccessMapStopsAtItsByteLimit) {
    // The repository is never opened; remembering and clearing work on the in-memory map and its
    // byte count. It is declared before guard, so the mutex is unlocked before it is destroyed.
    Repository repository{};
    std::lock_guard<std::mutex> guard(repository.lock);
    // The first key takes the limit less 10 bytes and "0123456789" takes the other 10, so the
    // count sits exactly on the limit. One more byte, "x", is dropped, not exchanged for an older
    // key.
    std::string big(translation_cache_access_byte_limit - 10, 'k');
    remember_translation_cache_access_locked(&repository, big, 1);
    remember_translation_cache_access_locked(&repository, "0123456789", 1);  // exactly fits
    remember_translation_cache_access_locked(&repository, "x", 1);           // would pass the limit
    EXPECT_EQ(repository.translation_cache_access.size(), 2u);
    EXPECT_EQ(repository.translation_cache_access_bytes, translation_cache_access_byte_limit);
    // A known key adds no bytes, so a full map still accepts it. The time goes from 1 to 7, and
    // the later call with 3 does not lower it.
    remember_translation_cache_access_locked(&repository, big, 7);
    remember_translation_cache_access_locked(&repository, big, 3);
    EXPECT_EQ(repository.translation_cache_access[big], 7) << "a known key still gets the later time";
    clear_translation_cache_access_locked(&repository);
    EXPECT_EQ(repository.translation_cache_access_bytes, 0);
}

}  // namespace
