// Fault injection: the Nth SQL authorization of an operation is refused (so the Nth prepared statement or
// transaction command fails), for every N until the operation gets through. Every failure must return an
// error, leave the connection outside any transaction and leave the database exactly as it was.
#include <cstring>
#include <functional>
#include <mutex>

#include "storage/audio_assets.h"
#include "storage/card_audio.h"
#include "storage/speech_cache.h"
#include "storage/translation_cache.h"
#include "storage2_test_support.h"

namespace {

struct Fault_Plan {
    int countdown = 0;  // refuse the call that brings this to 0
    bool fired = false;
};

int refuse_nth(void* data, int action, const char* first, const char*, const char*, const char*) {
    auto* plan = static_cast<Fault_Plan*>(data);
    // A rollback is how every failure cleans up; refusing it would test nothing of ours.
    if (action == SQLITE_TRANSACTION && first != nullptr && std::strcmp(first, "ROLLBACK") == 0) return SQLITE_OK;
    if (plan->fired || --plan->countdown > 0) return SQLITE_OK;
    plan->fired = true;
    return SQLITE_DENY;
}

// Every row of every table, as text, in a fixed order.
std::string dump_database(Repository* repository) {
    std::string dump;
    std::lock_guard<std::mutex> guard(repository->lock);
    std::vector<std::string> tables;
    {
        Statement statement;
        prepare(repository, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;", &statement);
        while (sqlite3_step(statement.get()) == SQLITE_ROW) tables.push_back(column_string(statement.get(), 0));
    }
    for (const std::string& table : tables) {
        Statement statement;
        prepare(repository, "SELECT * FROM " + table + " ORDER BY 1,2;", &statement);
        dump += "[" + table + "]";
        while (sqlite3_step(statement.get()) == SQLITE_ROW) {
            for (int column = 0; column < sqlite3_column_count(statement.get()); ++column)
                dump += column_string(statement.get(), column) + "|";
            dump += "\n";
        }
    }
    return dump;
}

// Runs `operation` with the Nth authorization refused for N = 1, 2, … until it succeeds without a refusal
// mattering; checks the database after each failure. Returns the number of failing runs.
int run_with_faults(Test_Profile& profile, const std::function<std::string()>& operation) {
    int failures = 0;
    if (profile.repository.db == nullptr) {
        ADD_FAILURE() << "the profile's database did not open";
        return failures;
    }
    for (int n = 1; n < 200; ++n) {
        std::string before = dump_database(&profile.repository);
        Fault_Plan plan{n, false};
        sqlite3_set_authorizer(profile.repository.db, refuse_nth, &plan);
        std::string error = operation();
        sqlite3_set_authorizer(profile.repository.db, nullptr, nullptr);
        EXPECT_EQ(sqlite3_get_autocommit(profile.repository.db), 1) << "transaction left open at call " << n;
        if (!plan.fired) {
            EXPECT_EQ(error, "") << "no fault injected, yet it failed";
            return failures;
        }
        if (!error.empty()) {
            ++failures;
            EXPECT_EQ(dump_database(&profile.repository), before) << "call " << n << " failed with " << error;
        }
        // A refused best-effort statement (a use-time mark) is ignored and the operation succeeds; the next
        // round compares against the new state.
    }
    ADD_FAILURE() << "the operation never got through";
    return failures;
}

TEST(Storage2_Faults, CardAudioSave) {
    Test_Profile profile;
    exec_sql(&profile.repository, "INSERT INTO cards(id,source_text,normalized_source,source_language,"
                                  "target_language,created_at,updated_at,last_seen_at) VALUES(1,'Haus','haus','de','en',1,1,1);");
    int seed = 0;
    int failures = run_with_faults(profile, [&] {
        Saved_Audio_Source source;
        source.source_text = "Haus";
        source.source_language = "de";
        // The card has no audio until the first save gets through, which ends the run.
        Card_Audio saved;
        ++seed;
        return save_pronunciation_audio(&profile.repository, Saved_Audio_Owner::Vocabulary, 1, test_wav(seed), "v",
                                        "de-DE", 0, seed, &source, nullptr, nullptr, &saved);
    });
    EXPECT_GE(failures, 6);
}

TEST(Storage2_Faults, SpeechStoreWithGeneration) {
    Test_Profile profile;
    std::string id, plan_error;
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
    EXPECT_TRUE(generation.complete);
}

TEST(Storage2_Faults, TranslationStore) {
    Test_Profile profile;
    int round = 0;
    int failures = run_with_faults(profile, [&] {
        ++round;
        std::vector<Translation_Cache_Entry> entries = {
            {{"a" + std::to_string(round), "auto", "en", Text_Segmentation::Sentence, ""}, "de", "x"},
            {{"b" + std::to_string(round), "auto", "en", Text_Segmentation::Sentence, ""}, "de", "y"}};
        return put_cached_translations(&profile.repository, entries, round);
    });
    EXPECT_GE(failures, 3);
}

TEST(Storage2_Faults, TranslationLookupFailsWithoutHits) {
    Test_Profile profile;
    std::vector<Translation_Cache_Entry> entries = {
        {{"a", "auto", "en", Text_Segmentation::Sentence, ""}, "de", "x"}};
    ASSERT_EQ(put_cached_translations(&profile.repository, entries, 1), "");
    std::vector<Translation_Cache_Query> queries = {entries[0].query};
    int failures = run_with_faults(profile, [&] {
        std::vector<Translation_Cache_Result> results;
        std::string error = get_cached_translations(&profile.repository, queries, 2, &results);
        if (!error.empty()) {
            for (const Translation_Cache_Result& result : results) EXPECT_FALSE(result.found);
            std::lock_guard<std::mutex> guard(profile.repository.lock);
            EXPECT_TRUE(profile.repository.translation_cache_access.empty()) << "a failed lookup remembers nothing";
        }
        return error;
    });
    EXPECT_GE(failures, 2);
}

TEST(Storage2_Faults, HistoryEditorSaveWithAudio) {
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
    History_Entry edited = clone_history_entry(opened);
    edited.source_text = "Neu";
    int seed = 0;
    int failures = run_with_faults(profile, [&] {
        History_Audio_Update update{test_wav(++seed), "v", "de-DE", 0, "Neu", ""};
        Card_Audio saved;
        bool was_saved = false;
        std::string error = store_history_edit(&profile.repository, edited, opened, &update, seed, &saved, &was_saved);
        EXPECT_EQ(was_saved, error.empty());
        return error;
    });
    EXPECT_GE(failures, 6);
    EXPECT_EQ(sql_text(&profile.repository, "SELECT source_text FROM history"), "Neu");
}

}  // namespace
