// Fault injection: the Nth SQL authorization of an operation is refused (so the Nth prepared statement or
// transaction command fails), for every N until the operation gets through. Every failure must return an
// error, leave the connection outside any transaction and leave the database exactly as it was.
#include <functional>
#include <mutex>

#include "storage/audio_assets.h"
#include "storage/card_audio.h"
#include "storage/retention.h"
#include "storage/speech_cache.h"
#include "storage/translation_cache.h"
#include "profile_test_support.h"
#include "every_call_faults.h"

namespace {

// Has no hook that runs before an attempt; SpeechGenerationAndItsPlan needs one and calls
// run_with_every_fault itself.
int run_with_faults(Test_Profile& profile, const std::function<std::string()>& operation) {
    return run_with_every_fault(&profile.repository, operation);
}

TEST(Audio_And_Cache_Faults, CardAudioSave) {
    Test_Profile profile;
    // The save below names owner 1, so the card must exist, with the same text and language as the
    // source passed along.
    exec_sql(&profile.repository, "INSERT INTO cards(id,source_text,normalized_source,source_language,"
                                  "target_language,created_at,updated_at,last_seen_at) VALUES(1,'Haus','haus','de','en',1,1,1);");
    int seed = 0;
    int failures = run_with_faults(profile, [&] {
        Saved_Audio_Source source;
        source.source_text = "Haus";
        source.source_language = "de";
        // The card has no audio until the first save gets through, which ends the run.
        Card_Audio saved;
        // A new seed gives each attempt other audio, so no attempt can get through merely by
        // finding what an earlier one published.
        ++seed;
        return save_pronunciation_audio(&profile.repository, Saved_Audio_Owner::Vocabulary, 1, test_wav(seed), "v",
                                        "de-DE", 0, seed, &source, nullptr, nullptr, &saved);
    });
    // A lower bound, here and in the tests below: it proves that refusals really reached the
    // operation, yet leaves room for additional statements.
    EXPECT_GE(failures, 6);
}

TEST(Audio_And_Cache_Faults, SpeechStoreWithGeneration) {
    Test_Profile profile;
    std::string id, plan_error;
    // Runs before any fault is set, so that every attempt below has the same existing generation
    // to store into.
    ASSERT_EQ(begin_speech_generation(&profile.repository, "job", "v", 1, false, Preview_Kind::None, 0, "full",
                                      std::vector<std::string>{"chunk"}, &id, &plan_error),
              "");
    Speech_Generation_Target target{"job", id};
    int seed = 0;
    int failures = run_with_faults(profile, [&] {
        ++seed;
        return store_cached_speech(&profile.repository, "Text", "de", test_wav(seed), "v", "V", "de-DE", 0, seed, "",
                                   "id", "v", &target);
    });
    EXPECT_GE(failures, 4);
    Speech_Generation generation;
    ASSERT_TRUE(load_speech_generation(&profile.repository, "job", &generation));
    // The attempt that got through must have finished the generation as well as stored the audio.
    EXPECT_TRUE(generation.complete);
}

TEST(Audio_And_Cache_Faults, TranslationStore) {
    Test_Profile profile;
    int round = 0;
    int failures = run_with_faults(profile, [&] {
        ++round;
        // The round number is part of the text: round 1 offers a1 and b1, round 2 offers a2 and
        // b2. No attempt meets rows with its own keys.
        std::vector<Translation_Cache_Entry> entries = {
            {{"a" + std::to_string(round), "auto", "en", Text_Segmentation::Sentence, ""}, "de", "x"},
            {{"b" + std::to_string(round), "auto", "en", Text_Segmentation::Sentence, ""}, "de", "y"}};
        return put_cached_translations(&profile.repository, entries, round);
    });
    EXPECT_GE(failures, 3);
}

TEST(Audio_And_Cache_Faults, TranslationLookupFailsWithoutHits) {
    Test_Profile profile;
    std::vector<Translation_Cache_Entry> entries = {
        {{"a", "auto", "en", Text_Segmentation::Sentence, ""}, "de", "x"}};
    // The entry is in place before the faults begin, so a result marked found after an error would
    // be a real hit leaking out of a failed lookup.
    ASSERT_EQ(put_cached_translations(&profile.repository, entries, 1), "");
    std::vector<Translation_Cache_Query> queries = {entries[0].query};
    int failures = run_with_faults(profile, [&] {
        std::vector<Translation_Cache_Result> results;
        std::string error = get_cached_translations(&profile.repository, queries, 2, &results);
        if (!error.empty()) {
            for (const Translation_Cache_Result& result : results) EXPECT_FALSE(result.found);
            // The map is shared state guarded by the repository's lock, which is taken here only
            // after the lookup has returned. Earlier attempts all failed, so the map has to be
            // empty still.
            std::lock_guard<std::mutex> guard(profile.repository.lock);
            EXPECT_TRUE(profile.repository.translation_cache_access.empty()) << "a failed lookup remembers nothing";
        }
        return error;
    });
    EXPECT_GE(failures, 2);
}

TEST(Audio_And_Cache_Faults, HistoryEditorSaveWithAudio) {
    Test_Profile profile;
    History_Capture capture;
    capture.entry.source_text = "Alt";
    capture.entry.translated_text = "Old";
    capture.entry.source_language = "de";
    capture.entry.target_language = "en";
    capture.entry.captured_at = 5;
    capture.trim_max_entries = 10;
    int64_t id = 0;
    History_Revision revision{};
    ASSERT_EQ(store_history_capture(&profile.repository, capture, &id, &revision), "");
    History_Entry opened;
    bool found = false;
    {
        std::lock_guard<std::mutex> guard(profile.repository.lock);
        ASSERT_EQ(load_history_entry_locked(&profile.repository, id, 5, &opened, &found), "");
    }
    // Only the clone is edited. The opened entry stays as the state the editor started from, and
    // it still matches the row on every retry because a failed save changes nothing.
    History_Entry edited = clone_history_entry(opened);
    edited.source_text = "Neu";
    int seed = 0;
    int failures = run_with_faults(profile, [&] {
        // The recording belongs to the new text "Neu", the same text the edited entry carries.
        History_Audio_Update update{test_wav(++seed), "v", "de-DE", 0, "Neu", ""};
        Card_Audio saved;
        bool was_saved = false;
        std::string error = store_history_edit(&profile.repository, edited, opened, &update, seed, &saved, &was_saved);
        // The flag must agree with the error: a refused save may not claim that audio was stored,
        // and a successful one must report it.
        EXPECT_EQ(was_saved, error.empty());
        return error;
    });
    EXPECT_GE(failures, 6);
    EXPECT_EQ(sql_text(&profile.repository, "SELECT source_text FROM history"), "Neu");
}

}  // namespace

// Beginning a generation is two transactions: the generation row (its failure fails the call) and the
// retention plan (its failure is reported apart and must leave the plan tables as they were).
TEST(Audio_And_Cache_Faults, SpeechGenerationAndItsPlan) {
    Test_Profile profile;
    // Takes the lock itself, so it must be called while the lock is free, as it is before and
    // after begin_speech_generation.
    auto plan_tables = [&] {
        std::lock_guard<std::mutex> guard(profile.repository.lock);
        return dump_tables_of(profile.repository.db, {"retention_plans", "retention_chunks"});
    };
    std::string plans_before;
    int plan_failures = 0;
    int failures = run_with_every_fault(
        &profile.repository,
        [&] {
            std::string id, plan_error;
            std::string error =
                begin_speech_generation(&profile.repository, "job", "v", 2, false, Preview_Kind::History, 7, "full",
                                        std::vector<std::string>{"chunk-1", "chunk-2"}, &id, &plan_error);
            // An empty error with a plan error means the generation row was committed and only the
            // plan was refused. The run must go on past such attempts, or plan_failures could not
            // reach 3.
            if (error.empty() && !plan_error.empty()) {
                ++plan_failures;
                EXPECT_EQ(plan_tables(), plans_before) << plan_error;
            }
            // Only the generation's own error is handed back; the plan's error is counted above.
            return error;
        },
        [&] { plans_before = plan_tables(); });
    // Both transactions have to be hit: failures counts refusals that failed the call,
    // plan_failures those that reached only the plan.
    EXPECT_GE(failures, 3);
    EXPECT_GE(plan_failures, 3);
    // The exact counts show that repeated beginnings of the same job do not pile up: one plan for
    // item 7, with chunk-1 and chunk-2 as its two chunks.
    EXPECT_EQ(sql_int(&profile.repository, "SELECT count(*) FROM retention_plans WHERE preview_kind=2 AND item_id=7"),
              1);
    EXPECT_EQ(sql_int(&profile.repository, "SELECT count(*) FROM retention_chunks"), 2);
}

// A retention pass on its own connection with its Nth statement refused, for every N: the pass fails, and
// whatever it did before the refusal leaves no row pointing at a deleted file and no saved audio touched.
// Passes without faults then finish the work.
TEST(Audio_And_Cache_Faults, RetentionPass) {
    Test_Profile profile;
    Repository* repository = &profile.repository;
    // Four assets of 44 + 2 * 100 = 244 bytes, last used at 1, 10, 20 and 5: a card's recording, two reusable
    // ones (an old one a finished generation still names, and a newer one) and the chunk of a dead generation.
    std::vector<std::string> keys;
    // The seed is one more than the number of keys so far, giving 1 to 4, so the four recordings
    // differ and get separate keys.
    for (int64_t used : {1, 10, 20, 5})
        keys.push_back(put_asset(repository, test_wav(int(keys.size()) + 1, 100), used));
    const std::string saved = keys[0], old_reuse = keys[1], new_reuse = keys[2], chunk = keys[3];
    add_card_with_audio(repository, 1, saved);
    // The index picks the key: "a" is old_reuse, "b" is new_reuse and "chunk" is the dead
    // generation's audio. The card's recording gets no speech row; the card alone holds it.
    const std::pair<const char*, size_t> speech_rows[] = {{"a", 1}, {"b", 2}, {"chunk", 3}};
    for (const auto& [request, index] : speech_rows) add_speech_row(repository, request, keys[index]);
    add_generation(repository, "job-dead", "gen-dead", false, true, "", 0, "full", {"chunk"});
    add_generation(repository, "job-done", "gen-done", true, false, old_reuse, 0, "full2", {});
    // Neither of these two files has a row: one lies under a final name, the other under a staging
    // name. Cleaning has to find them in the folder, not in the database.
    std::string orphan(64, 'f');
    write_file_bytes(profile.audio_file(orphan), std::string(244, 'x'));
    write_file_bytes(profile.audio_file(std::string(64, '9'), true), "partial");
    // The four assets take 976 bytes. Without the chunk they take 732, still over 600; without
    // old_reuse as well they take 488, which fits. The saved recording has the oldest use, 1, and
    // must stay all the same.
    const int64_t budget = 600;

    Repository connection;
    ASSERT_EQ(open_retention_connection(&connection, profile.database_path), "");
    // Checks one direction only. A file without a row is allowed between passes, since a later
    // pass can remove it like the orphan above; a row without a file would name audio that cannot
    // be played.
    auto rows_keep_their_files = [&](int n) {
        std::lock_guard<std::mutex> guard(repository->lock);
        Statement statement;
        ASSERT_EQ(prepare(repository, "SELECT cache_key FROM audio_cache;", &statement), "");
        while (sqlite3_step(statement.get()) == SQLITE_ROW) {
            std::string key = column_string(statement.get(), 0);
            EXPECT_TRUE(path_exists_nofollow(profile.audio_file(key))) << "call " << n << ": row without file " << key;
        }
    };
    int failures = 0;
    // The profile is not reset between rounds, so each pass starts from what the refused ones
    // before it left. The limit of 400 ends the loop even if a refusal fires every time.
    for (int n = 1; n < 400; ++n) {
        Fault_Plan plan{n, false};
        // Set on the pass's own connection only, so the checks made through the repository are not
        // refused. It is removed right after the pass, because plan lives just for this round.
        sqlite3_set_authorizer(connection.db, refuse_nth_authorization, &plan);
        Retention_Pass_Result result = cache_retention_pass(&connection, budget);
        sqlite3_set_authorizer(connection.db, nullptr, nullptr);
        EXPECT_EQ(sqlite3_get_autocommit(connection.db), 1) << "transaction left open at call " << n;
        rows_keep_their_files(n);
        EXPECT_TRUE(path_exists_nofollow(profile.audio_file(saved))) << "call " << n;
        // The pass needed fewer than n authorizations, so nothing was refused and there is no
        // failure to expect. The checks above apply to this pass too.
        if (!plan.fired) break;
        EXPECT_EQ(result, Retention_Pass_Result::Failed) << "the refusal at call " << n << " was ignored";
        ++failures;
    }
    EXPECT_GE(failures, 10);

    // Repeats until a pass finds nothing to do; five passes must be enough, or the checks below
    // fail.
    for (int pass = 0; pass < 5 && cache_retention_pass(&connection, budget) != Retention_Pass_Result::Idle; ++pass) {
    }
    repository_close(&connection);
    EXPECT_FALSE(path_exists_nofollow(profile.audio_file(orphan)));
    EXPECT_FALSE(path_exists_nofollow(profile.audio_file(std::string(64, '9'), true)));
    EXPECT_FALSE(path_exists_nofollow(profile.audio_file(chunk)));
    EXPECT_FALSE(path_exists_nofollow(profile.audio_file(old_reuse)));
    EXPECT_TRUE(path_exists_nofollow(profile.audio_file(new_reuse)));
    EXPECT_TRUE(path_exists_nofollow(profile.audio_file(saved)));
    // The finished generation goes too, along with the old_reuse audio it named.
    EXPECT_EQ(sql_int(repository, "SELECT COUNT(*) FROM speech_generations"), 0);
    // The rows left are those of saved and new_reuse.
    EXPECT_EQ(sql_int(repository, "SELECT COUNT(*) FROM audio_cache"), 2);
}

// The write-back of remembered translation-cache uses with its Nth statement refused, for every N: the map
// keeps every remembered time for the next flush, the rows keep theirs, and the busy timeout comes back.
TEST(Audio_And_Cache_Faults, TranslationAccessFlush) {
    Test_Profile profile;
    Repository* repository = &profile.repository;
    std::vector<Translation_Cache_Entry> entries;
    for (const char* text : {"a", "b", "c"})
        entries.push_back({{text, "auto", "en", Text_Segmentation::Sentence, ""}, "de", "x"});
    ASSERT_EQ(put_cached_translations(repository, entries, 1000), "");
    std::vector<Translation_Cache_Query> queries;
    for (const Translation_Cache_Entry& entry : entries) queries.push_back(entry.query);
    std::vector<Translation_Cache_Result> results;
    // The rows were stored with time 1000. This lookup at 5000 is only remembered in the map,
    // which gives the flush three times to write.
    ASSERT_EQ(get_cached_translations(repository, queries, 5000, &results), "");

    int failures = 0;
    for (int n = 1; n < 100; ++n) {
        Fault_Plan plan{n, false};
        sqlite3_set_authorizer(repository->db, refuse_nth_authorization, &plan);
        size_t remembered = 0;
        {
            // The flush expects its caller to hold the lock; the map's size is read before the
            // lock is released.
            std::lock_guard<std::mutex> guard(repository->lock);
            flush_translation_cache_access_locked(repository);
            remembered = repository->translation_cache_access.size();
        }
        // Must come before the queries below, which use the same connection and would otherwise
        // run into the authorizer too.
        sqlite3_set_authorizer(repository->db, nullptr, nullptr);
        EXPECT_EQ(sqlite3_get_autocommit(repository->db), 1) << "transaction left open at call " << n;
        // This 5000 is the connection's timeout in milliseconds; the 5000 in the next query is the
        // lookup time. They are equal by chance.
        EXPECT_EQ(sql_int(repository, "PRAGMA busy_timeout"), 5000) << "call " << n;
        int64_t written = sql_int(repository, "SELECT COUNT(*) FROM translation_cache WHERE last_used_at=5000");
        // With no refusal the flush is complete: all three rows carry the new time and the map is
        // empty.
        if (!plan.fired) {
            EXPECT_EQ(remembered, 0u);
            EXPECT_EQ(written, 3);
            break;
        }
        ++failures;
        // All or nothing: even when the refusal comes late in the flush, no row may keep the new
        // time and no entry may leave the map, or that use would be lost or half recorded.
        EXPECT_EQ(remembered, 3u) << "call " << n;
        EXPECT_EQ(written, 0) << "call " << n;
    }
    EXPECT_GE(failures, 4);
}
