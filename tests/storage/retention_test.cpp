// Cache retention: the passes on their own connection, and the thread driven through an injected sleep.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "storage/audio_assets.h"
#include "storage/retention.h"
#include "storage/speech_cache.h"
#include "profile_test_support.h"

namespace {

struct Retention_Connection {
    Repository connection;
    explicit Retention_Connection(const Test_Profile& profile) {
        EXPECT_EQ(open_retention_connection(&connection, profile.database_path), "");
    }
    ~Retention_Connection() { repository_close(&connection); }
};

void add_translation_rows(Repository* repository, int count, int64_t first_used) {
    std::lock_guard<std::mutex> guard(repository->lock);
    ASSERT_EQ(execute(repository, "BEGIN IMMEDIATE;"), "");
    Statement statement;
    ASSERT_EQ(prepare(repository, "INSERT INTO translation_cache VALUES(?,'t','de','en',1,?);", &statement), "");
    for (int i = 0; i < count; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "k%06d", i);
        bind_text(statement.get(), 1, key);
        sqlite3_bind_int64(statement.get(), 2, first_used + i);
        ASSERT_EQ(sqlite3_step(statement.get()), SQLITE_DONE);
        sqlite3_reset(statement.get());
    }
    statement.reset();
    ASSERT_EQ(execute(repository, "COMMIT;"), "");
}

TEST(Cache_Retention, TranslationCacheIsTrimmedOldestFirstInSteps) {
    Test_Profile profile;
    add_translation_rows(&profile.repository, 10000, 100);
    Retention_Connection retention(profile);
    EXPECT_EQ(cache_retention_pass(&retention.connection, 1000), Retention_Pass_Result::Idle);
    EXPECT_EQ(sql_int(&profile.repository, "SELECT COUNT(*) FROM translation_cache"), 10000);

    exec_sql(&profile.repository, "DELETE FROM translation_cache;");
    add_translation_rows(&profile.repository, 10300, 100);
    // Two rows share the oldest use time: the smaller key goes first.
    exec_sql(&profile.repository, "UPDATE translation_cache SET last_used_at=1 WHERE cache_key IN ('k010299','k010298');");
    EXPECT_EQ(cache_retention_pass(&retention.connection, 1000), Retention_Pass_Result::More_Work);
    EXPECT_EQ(sql_int(&profile.repository, "SELECT COUNT(*) FROM translation_cache"), 10044);
    EXPECT_EQ(sql_int(&profile.repository, "SELECT COUNT(*) FROM translation_cache WHERE cache_key IN ('k010298','k010299')"), 0);
    EXPECT_EQ(sql_text(&profile.repository, "SELECT MIN(cache_key) FROM translation_cache"), "k000254");
    EXPECT_EQ(cache_retention_pass(&retention.connection, 1000), Retention_Pass_Result::Idle);
    EXPECT_EQ(sql_int(&profile.repository, "SELECT COUNT(*) FROM translation_cache"), 10000);
    EXPECT_EQ(sql_text(&profile.repository, "SELECT MIN(cache_key) FROM translation_cache"), "k000298");
}

TEST(Cache_Retention, DeadGenerationsGoAndTheirAudioAfterThem) {
    Test_Profile profile;
    Repository* repository = &profile.repository;
    std::string chunk_audio = put_asset(repository, test_wav(1), 1);
    std::string live_audio = put_asset(repository, test_wav(2), 1);
    add_speech_row(repository, "chunk-dead", chunk_audio);
    add_generation(repository, "job-dead", "gen-dead", false, true, "", 0, "full", {"chunk-dead"});
    // A finished non-preview generation whose audio and chunks are gone is dead too.
    add_generation(repository, "job-done", "gen-done", true, false, std::string(64, 'e'), 0, "full2", {"chunk-gone"});
    // A live generation stays with its chunk.
    add_speech_row(repository, "chunk-live", live_audio);
    add_generation(repository, "job-live", "gen-live", false, false, "", 0, "full3", {"chunk-live"});

    Retention_Connection retention(profile);
    EXPECT_EQ(cache_retention_pass(&retention.connection, 1 << 30), Retention_Pass_Result::More_Work);
    EXPECT_EQ(sql_int(repository, "SELECT COUNT(*) FROM speech_generations"), 1);
    EXPECT_EQ(sql_int(repository, "SELECT COUNT(*) FROM retention_plans"), 1);
    EXPECT_EQ(sql_int(repository, "SELECT COUNT(*) FROM retention_chunks"), 1);
    EXPECT_EQ(sql_int(repository, "SELECT COUNT(*) FROM speech_cache"), 1) << "the dead chunk's row went by trigger";
    // A discarded generation's chunks were unreferenced already, so their audio goes in the same pass.
    EXPECT_FALSE(path_exists_nofollow(profile.audio_file(chunk_audio)));
    EXPECT_EQ(cache_retention_pass(&retention.connection, 1 << 30), Retention_Pass_Result::Idle);
    EXPECT_EQ(sql_int(repository, "SELECT COUNT(*) FROM audio_cache WHERE cache_key='" + chunk_audio + "'"), 0);
    EXPECT_TRUE(path_exists_nofollow(profile.audio_file(live_audio)));
}

TEST(Cache_Retention, AudioAboveTheBudgetGoesOldestFirstAndSavedAudioStays) {
    Test_Profile profile;
    Repository* repository = &profile.repository;
    // Each asset is 44 + 2 * 100 = 244 bytes.
    std::string saved = put_asset(repository, test_wav(1, 100), 1);
    std::string history = put_asset(repository, test_wav(2, 100), 1);
    std::string old_reuse = put_asset(repository, test_wav(3, 100), 10);
    std::string mid_reuse = put_asset(repository, test_wav(4, 100), 20);
    std::string new_reuse = put_asset(repository, test_wav(5, 100), 30);
    std::string shared = put_asset(repository, test_wav(6, 100), 5);
    add_card_with_audio(repository, 1, saved);
    add_history_with_audio(repository, 1, history);
    add_speech_row(repository, "a", old_reuse);
    add_speech_row(repository, "b", mid_reuse);
    add_speech_row(repository, "c", new_reuse);
    add_speech_row(repository, "s1", shared);
    add_speech_row(repository, "s2", shared);
    add_generation(repository, "job", "gen", true, false, old_reuse, 0, "full", {});
    std::string orphan(64, 'f');
    write_file_bytes(profile.audio_file(orphan), std::string(244, 'x'));
    write_file_bytes(profile.audio_file(std::string(64, '9'), true), "partial");

    // 7 * 244 = 1708 bytes plus the staging file; a budget of 1000 needs the two oldest reusable files gone.
    Retention_Connection retention(profile);
    EXPECT_EQ(cache_retention_pass(&retention.connection, 1000), Retention_Pass_Result::Idle);
    EXPECT_FALSE(path_exists_nofollow(profile.audio_file(orphan)));
    EXPECT_FALSE(path_exists_nofollow(profile.audio_file(std::string(64, '9'), true)));
    EXPECT_FALSE(path_exists_nofollow(profile.audio_file(old_reuse)));
    EXPECT_FALSE(path_exists_nofollow(profile.audio_file(mid_reuse)));
    EXPECT_EQ(sql_int(repository, "SELECT COUNT(*) FROM speech_cache WHERE request_key IN ('a','b')"), 0);
    EXPECT_EQ(sql_text(repository, "SELECT audio_key FROM speech_generations"), "") << "detached, not dangling";
    for (const std::string& kept : {saved, history, new_reuse, shared})
        EXPECT_TRUE(path_exists_nofollow(profile.audio_file(kept))) << kept;

    // Saved audio alone above the budget is never touched. The generation whose audio was detached is now
    // dead and goes in this pass.
    EXPECT_EQ(cache_retention_pass(&retention.connection, 1), Retention_Pass_Result::More_Work);
    EXPECT_EQ(sql_int(repository, "SELECT COUNT(*) FROM speech_generations"), 0);
    EXPECT_TRUE(path_exists_nofollow(profile.audio_file(saved)));
    EXPECT_TRUE(path_exists_nofollow(profile.audio_file(history)));
    EXPECT_TRUE(path_exists_nofollow(profile.audio_file(shared)));
    EXPECT_FALSE(path_exists_nofollow(profile.audio_file(new_reuse)));
}

TEST(Cache_Retention, AudioReferencedAgainAfterTheInventorySurvives) {
    Test_Profile profile;
    std::string key = put_asset(&profile.repository, test_wav(1), 1);
    Retention_Connection retention(profile);
    Cache_Inventory inventory;
    ASSERT_EQ(cache_inventory(&retention.connection, 0, &inventory), "");
    ASSERT_EQ(inventory.entries.size(), 1u);
    EXPECT_EQ(inventory.entries[0].asset_class, Asset_Class::Unreferenced);
    add_card_with_audio(&profile.repository, 1, key);
    EXPECT_EQ(cache_retention_work(&retention.connection, inventory, 0), Retention_Pass_Result::Idle);
    EXPECT_TRUE(path_exists_nofollow(profile.audio_file(key)));
    EXPECT_EQ(sql_int(&profile.repository, "SELECT COUNT(*) FROM audio_cache"), 1);

    // A used-again reusable asset (newer last use than the inventory saw) survives as well.
    std::string reuse = put_asset(&profile.repository, test_wav(2), 5);
    add_speech_row(&profile.repository, "r", reuse);
    ASSERT_EQ(cache_inventory(&retention.connection, 0, &inventory), "");
    exec_sql(&profile.repository, "UPDATE audio_cache SET last_used_at=99 WHERE cache_key='" + reuse + "';");
    EXPECT_EQ(cache_retention_work(&retention.connection, inventory, 0), Retention_Pass_Result::Idle);
    EXPECT_TRUE(path_exists_nofollow(profile.audio_file(reuse)));
}

TEST(Cache_Retention, LinksInTheAudioFolderAreNeverFollowed) {
    Test_Profile profile;
    put_asset(&profile.repository, test_wav(1), 1);
    Temp_Dir outside;
    write_file_bytes(outside.file("precious"), "keep me");
    std::string link = profile.audio_file(std::string(64, 'b'));
    ASSERT_EQ(symlink(outside.file("precious").c_str(), link.c_str()), 0);
    std::string staging_link = profile.audio_file(std::string(64, 'c'), true);
    ASSERT_EQ(symlink(outside.file("precious").c_str(), staging_link.c_str()), 0);
    Retention_Connection retention(profile);
    cache_retention_pass(&retention.connection, 0);
    EXPECT_EQ(read_file_bytes(outside.file("precious")), "keep me");
    EXPECT_TRUE(path_exists_nofollow(link));
    EXPECT_TRUE(path_exists_nofollow(staging_link));

    // A link in place of the whole folder: the inventory refuses it and nothing outside is deleted.
    std::filesystem::remove_all(profile.audio_folder());
    write_file_bytes(outside.file("quenlith-" + std::string(64, 'd') + ".wav"), "outside asset");
    ASSERT_EQ(symlink(outside.path().c_str(), profile.audio_folder().c_str()), 0);
    EXPECT_EQ(cache_retention_pass(&retention.connection, 0), Retention_Pass_Result::Failed);
    EXPECT_EQ(read_file_bytes(outside.file("quenlith-" + std::string(64, 'd') + ".wav")), "outside asset");
}

TEST(Cache_Retention, GivesWayToTheApplicationsWrites) {
    Test_Profile profile;
    std::string key = put_asset(&profile.repository, test_wav(1), 1);
    add_translation_rows(&profile.repository, 10010, 1);
    Retention_Connection retention(profile);
    exec_sql(&profile.repository, "BEGIN IMMEDIATE;");
    int64_t started = monotonic_ms();
    Retention_Pass_Result result = cache_retention_pass(&retention.connection, 0);
    EXPECT_LT(monotonic_ms() - started, 1000) << "retention never waits for the application";
    EXPECT_EQ(result, Retention_Pass_Result::Failed) << "postponed: retried after the error sleep";
    exec_sql(&profile.repository, "ROLLBACK;");
    EXPECT_TRUE(path_exists_nofollow(profile.audio_file(key)));
    EXPECT_EQ(sql_int(&profile.repository, "SELECT COUNT(*) FROM translation_cache"), 10010);
}

// Publishing and retention race on one key: the application stores the same speech again and again and
// drops its row, while retention passes with a budget of 0 evict it. A file is removed only while retention
// holds the write lock and has found no row, so whenever the application holds the write lock itself every
// audio_cache row has its file.
TEST(Cache_Retention, PublishingAndEvictionNeverLeaveARowWithoutItsFile) {
    Test_Profile profile;
    Repository* repository = &profile.repository;
    const std::string wav = test_wav(1);
    const std::string key = audio_cache_key(wav);
    std::atomic<bool> done{false};
    std::atomic<int> passes{0};
    std::thread retention([&] {
        Retention_Connection connection(profile);
        while (!done.load()) {
            cache_retention_pass(&connection.connection, 0);
            passes.fetch_add(1);
        }
    });
    // Stops and joins the retention thread on every way out of the test, a failed assertion included.
    struct Join_On_Exit {
        std::atomic<bool>& done;
        std::thread& thread;
        ~Join_On_Exit() {
            done = true;
            if (thread.joinable()) thread.join();
        }
    } join_on_exit{done, retention};
    int rows_seen = 0;
    int evicted = 0;
    for (int round = 0; round < 60; ++round) {
        if (round > 0 && !path_exists_nofollow(profile.audio_file(key))) ++evicted;
        ASSERT_EQ(store_cached_speech(repository, "Hallo", "de", wav, "voice", "Voice", "de-DE", 0, round + 1, "",
                                      "azure", "voice", nullptr),
                  "")
            << round;
        {
            std::lock_guard<std::mutex> guard(repository->lock);
            ASSERT_EQ(execute(repository, "BEGIN IMMEDIATE;"), "");
            int64_t rows = 0;
            ASSERT_EQ(query_int64(repository, "SELECT COUNT(*) FROM audio_cache;", &rows), "");
            rows_seen += int(rows);
            if (rows != 0) {
                EXPECT_TRUE(path_exists_nofollow(profile.audio_file(key))) << "round " << round;
            }
            ASSERT_EQ(execute(repository, "ROLLBACK;"), "");
        }
        exec_sql(repository, "DELETE FROM speech_cache;");
        if (round % 4 == 0) {
            // A quiet moment: two whole passes run while the application holds nothing, so eviction happens.
            int target = passes.load() + 2;
            int64_t deadline = monotonic_ms() + 5000;
            while (passes.load() < target && monotonic_ms() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    done = true;
    retention.join();
    EXPECT_GT(passes.load(), 0);
    EXPECT_GT(rows_seen, 0);
    EXPECT_GT(evicted, 0) << "retention never got to evict";
    int64_t rows = sql_int(repository, "SELECT COUNT(*) FROM audio_cache;");
    EXPECT_TRUE(rows == 0 || path_exists_nofollow(profile.audio_file(key)));
}

TEST(Cache_Retention, ConnectionIsNeverCreated) {
    Temp_Dir temp;
    Repository connection{};
    EXPECT_NE(open_retention_connection(&connection, temp.file("missing.db")), "");
    EXPECT_EQ(connection.db, nullptr);
    EXPECT_FALSE(path_exists_nofollow(temp.file("missing.db")));
}

// The injected sleep: records every requested timeout and asks the worker to stop after `limit` sleeps.
struct Scripted_Sleep {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int64_t> timeouts;
    size_t limit = 0;

    static bool wait(void* data, int64_t timeout_ms) {
        auto* sleep = static_cast<Scripted_Sleep*>(data);
        std::lock_guard<std::mutex> guard(sleep->mutex);
        sleep->timeouts.push_back(timeout_ms);
        sleep->changed.notify_all();
        return sleep->timeouts.size() >= sleep->limit;
    }
    void wait_for_count(size_t count) {
        std::unique_lock<std::mutex> guard(mutex);
        changed.wait_for(guard, std::chrono::seconds(20), [&] { return timeouts.size() >= count; });
    }
};

TEST(Cache_Retention_Thread, PassesFollowTheirSleeps) {
    Test_Profile profile;
    Repository* repository = &profile.repository;
    add_translation_rows(repository, 10300, 1);
    std::string saved = put_asset(repository, test_wav(1, 100), 1);
    std::string reuse = put_asset(repository, test_wav(2, 100), 2);
    std::string saved_history = put_asset(repository, test_wav(4, 100), 1);
    add_card_with_audio(repository, 1, saved);
    add_history_with_audio(repository, 1, saved_history);
    add_speech_row(repository, "r", reuse);
    add_speech_row(repository, "dead-chunk", put_asset(repository, test_wav(3, 100), 3));
    add_generation(repository, "job", "gen", false, true, "", 0, "full", {"dead-chunk"});

    Scripted_Sleep sleep;
    sleep.limit = 4;
    Cache_Retention retention;
    retention.wait = Scripted_Sleep::wait;
    retention.wait_data = &sleep;
    start_cache_retention(&retention, profile.database_path, 300);
    ASSERT_TRUE(retention.running);
    sleep.wait_for_count(4);
    stop_cache_retention(&retention);
    EXPECT_FALSE(retention.running);
    EXPECT_EQ(retention.database_path, "");

    // The first wait, a busy pass (translation backlog above 10,256 rows, a dead generation), then a pass
    // that finishes the backlog and idles.
    EXPECT_EQ(sleep.timeouts, (std::vector<int64_t>{2000, 250, 300000, 300000}));
    EXPECT_EQ(sql_int(repository, "SELECT COUNT(*) FROM translation_cache"), 10000);
    EXPECT_EQ(sql_int(repository, "SELECT COUNT(*) FROM speech_generations"), 0);
    EXPECT_TRUE(path_exists_nofollow(profile.audio_file(saved)));
    EXPECT_TRUE(path_exists_nofollow(profile.audio_file(saved_history)));
    EXPECT_FALSE(path_exists_nofollow(profile.audio_file(reuse))) << "above the 300-byte budget";
    EXPECT_EQ(sql_int(repository, "SELECT COUNT(*) FROM audio_cache"), 2);
}

TEST(Cache_Retention_Thread, MissingDatabaseIsRetriedNotCreated) {
    Temp_Dir temp;
    Scripted_Sleep sleep;
    sleep.limit = 3;
    Cache_Retention retention;
    retention.wait = Scripted_Sleep::wait;
    retention.wait_data = &sleep;
    start_cache_retention(&retention, temp.file("quenlith.db"), 1000);
    sleep.wait_for_count(3);
    stop_cache_retention(&retention);
    EXPECT_EQ(sleep.timeouts, (std::vector<int64_t>{2000, 10000, 10000}));
    EXPECT_FALSE(path_exists_nofollow(temp.file("quenlith.db")));
}

TEST(Cache_Retention_Thread, StopsAtOnceDuringItsSleeps) {
    Test_Profile profile;
    Cache_Retention retention;
    stop_cache_retention(&retention);  // nothing running: harmless
    for (int64_t pause_ms : {0, 2300}) {
        int64_t started = monotonic_ms();
        start_cache_retention(&retention, profile.database_path, 1000);
        ASSERT_TRUE(retention.running);
        // 0: during the first 2-second wait; 2300: during the 300-second idle sleep after the first pass.
        usleep(useconds_t(pause_ms * 1000));
        int64_t stopping = monotonic_ms();
        stop_cache_retention(&retention);
        // A stop that waited out the sleep could not return before the first wait has passed since the start,
        // nor before the idle sleep has passed since the first pass; however slow the machine, a stop that
        // wakes the thread returns well before either.
        if (pause_ms == 0) EXPECT_LT(monotonic_ms() - started, retention_first_wait_ms);
        else EXPECT_LT(monotonic_ms() - stopping, retention_first_wait_ms);
        EXPECT_FALSE(retention.running);
    }
}

}  // namespace
