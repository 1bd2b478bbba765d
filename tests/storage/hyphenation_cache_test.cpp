// Hyphenation decision cache.
#include <mutex>

#include "domain/base/hash.h"
#include "storage/hyphenation_cache.h"
#include "profile_test_support.h"

namespace {

TEST(Hyphenation_Cache, KeyDigestsLengthPrefixedParts) {
    std::vector<Hyphenation_Key_Candidate> one = {{"Wort", "bruch"}};
    // The digest covers the id, then each pair's left and right part, each written as its length,
    // a colon and its text: "Wort" becomes 4:Wort.
    EXPECT_EQ(hyphenation_cache_key("abc", one), sha256_hex("3:abc4:Wort5:bruch"));
    // Moving a character between left and right changes the key.
    std::vector<Hyphenation_Key_Candidate> moved = {{"Wor", "tbruch"}};
    EXPECT_NE(hyphenation_cache_key("abc", one), hyphenation_cache_key("abc", moved));
    std::vector<Hyphenation_Key_Candidate> two = {{"a", "b"}, {"ü", ""}};
    // Lengths count UTF-8 bytes, so the single letter ü gives 2, and an empty part still adds
    // "0:".
    EXPECT_EQ(hyphenation_cache_key("id", two), sha256_hex("2:id1:a1:b2:ü0:"));
    EXPECT_EQ(hyphenation_cache_key("id", two).size(), 64u);
}

TEST(Hyphenation_Cache, StoreKeepsFirstDecisionsAndLookupChecksThem) {
    Test_Profile profile;
    std::vector<bool> decisions;
    bool found = true;
    std::string key(64, 'a');
    // A miss is not an error: the text is empty and found, set to true beforehand, must be turned
    // off.
    EXPECT_EQ(get_cached_hyphenation(&profile.repository, key, 3, &decisions, &found), "");
    EXPECT_FALSE(found);

    put_cached_hyphenation(&profile.repository, key, {true, false, true});
    // The second store under the same key must change nothing, so the lookup below still gives
    // true, false, true.
    put_cached_hyphenation(&profile.repository, key, {false, false, false});
    ASSERT_EQ(get_cached_hyphenation(&profile.repository, key, 3, &decisions, &found), "");
    EXPECT_TRUE(found);
    EXPECT_EQ(decisions, (std::vector<bool>{true, false, true}));

    // Three decisions are stored and four are asked for, so the lookup fails and resets found.
    EXPECT_EQ(get_cached_hyphenation(&profile.repository, key, 4, &decisions, &found),
              "Invalid cached hyphen cleanup decision count");
    EXPECT_FALSE(found);
    // Written by SQL because '1x0' has the expected length of 3 and so passes the count check,
    // then fails on the x.
    exec_sql(&profile.repository, "INSERT INTO hyphenation_cache VALUES('" + std::string(64, 'b') + "','1x0');");
    EXPECT_EQ(get_cached_hyphenation(&profile.repository, std::string(64, 'b'), 3, &decisions, &found),
              "Invalid cached hyphen cleanup decision");
    // The three decisions from the earlier hit must not survive a failed lookup.
    EXPECT_TRUE(decisions.empty());
    EXPECT_EQ(sql_int(&profile.repository, "PRAGMA busy_timeout"), 5000);
}

TEST(Hyphenation_Cache, ClosedOrBusyDatabase) {
    Repository closed{};
    std::vector<bool> decisions;
    bool found = false;
    EXPECT_EQ(get_cached_hyphenation(&closed, "k", 1, &decisions, &found), "database is not open");
    put_cached_hyphenation(&closed, "k", {true});  // ignored

    Test_Profile profile;
    Repository other{};
    ASSERT_EQ(repository_open(&other, profile.database_path), "");
    // This takes the database's write lock on a second connection, so the store below meets a busy
    // database.
    exec_sql(&other, "BEGIN IMMEDIATE;");
    int64_t started = monotonic_ms();
    put_cached_hyphenation(&profile.repository, "busy", {true});
    EXPECT_LT(monotonic_ms() - started, 1000) << "a best-effort store never waits";
    exec_sql(&other, "ROLLBACK;");
    repository_close(&other);
    // The store that met the lock was dropped, not kept for later.
    EXPECT_EQ(sql_int(&profile.repository, "SELECT COUNT(*) FROM hyphenation_cache"), 0);
    // Whatever the store does to avoid waiting, the connection must have its normal timeout back
    // afterwards.
    EXPECT_EQ(sql_int(&profile.repository, "PRAGMA busy_timeout"), 5000);
}

}  // namespace
