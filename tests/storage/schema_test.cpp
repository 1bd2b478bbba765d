// Schema 14 on a fresh file, the triggers and cascades, and migration of databases made by older versions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>

#include "every_call_faults.h"
#include "storage_test_support.h"
#include "../support/temp_dir.h"

// Lists the schema objects of one kind in binary name order, so callers must write their expected
// lists in that order: "card_audio" comes before "cards" because '_' sorts below 's'. The LIKE
// filter drops SQLite's own objects, such as the automatic indexes behind TEXT primary keys. The
// type is pasted into the SQL unescaped, so pass a literal.
static std::vector<std::string> names_of(sqlite3* db, const char* type) {
    return raw_column(db, std::string("SELECT name FROM sqlite_master WHERE type='") + type +
                              "' AND name NOT LIKE 'sqlite_%' ORDER BY name;");
}

// Opens the database at `path` (creating or migrating it) and closes it again; the error of the open.
static std::string open_and_close(const std::string& path) {
    Repository repository{};
    std::string error = repository_open(&repository, path);
    // Closes only after a successful open; a failed one leaves the record with a null db, as
    // FailureRollsBackEverything checks.
    if (error.empty()) repository_close(&repository);
    return error;
}

TEST(Schema, FreshDatabaseHasEveryObjectAndWal) {
    Temp_Dir dir;
    std::string path = dir.file("quenlith.db");
    ASSERT_EQ(open_and_close(path), "");

    // A second, plain connection reads the file after the repository has closed it, so the checks
    // see what was stored and not what the repository holds in memory.
    Raw_Db raw(path);
    EXPECT_EQ(raw_int(raw.db, "PRAGMA user_version;"), 14);
    // WAL mode is recorded in the database file, which is why a connection that never asked for it
    // still reports it. Settings kept per connection cannot be checked this way;
    // ReopeningChangesNothing reads those through the repository.
    EXPECT_EQ(raw_column(raw.db, "PRAGMA journal_mode;"), std::vector<std::string>{"wal"});
    // The three lists are compared whole, so an added, renamed or dropped object fails the test
    // until its list is changed too.
    EXPECT_EQ(names_of(raw.db, "table"),
              (std::vector<std::string>{"aliases", "audio_cache", "card_audio", "cards", "history", "history_audio",
                                        "hyphenation_cache", "retention_chunks", "retention_plans", "speech_cache",
                                        "speech_generations", "translation_cache"}));
    EXPECT_EQ(names_of(raw.db, "index"),
              (std::vector<std::string>{"aliases_normalized_idx", "card_audio_cache_idx", "history_audio_cache_idx",
                                        "history_captured_idx", "retention_chunks_generation",
                                        "speech_cache_audio_idx", "speech_generations_audio",
                                        "translation_cache_lru"}));
    EXPECT_EQ(names_of(raw.db, "trigger"),
              (std::vector<std::string>{"hyphenation_cache_limit", "retention_drop_chunk_request"}));
}

TEST(Schema, ReopeningChangesNothing) {
    Temp_Dir dir;
    std::string path = dir.file("quenlith.db");
    // Round 0 creates the file and inserts the card, round 1 opens the file that is already there.
    // The same expectations hold in both rounds: the card is neither lost nor doubled and the
    // version stays at 14.
    for (int round = 0; round < 2; ++round) {
        Repository repository{};
        ASSERT_EQ(repository_open(&repository, path), "");
        if (round == 0) {
            repo_exec(&repository,
                      "INSERT INTO cards(source_text, normalized_source, source_language, target_language, "
                      "created_at, updated_at, last_seen_at) VALUES ('Hund', 'hund', 'de', 'en', 1, 2, 3);");
        }
        EXPECT_EQ(repo_int(&repository, "SELECT count(*) FROM cards;"), 1);
        EXPECT_EQ(repo_int(&repository, "PRAGMA user_version;"), 14);
        // SQLite does not store foreign_keys or busy_timeout in the file, so a repository has to
        // set them again at each open. Without foreign_keys the ON DELETE CASCADE clauses would do
        // nothing.
        EXPECT_EQ(repo_int(&repository, "PRAGMA foreign_keys;"), 1);
        EXPECT_EQ(repo_int(&repository, "PRAGMA busy_timeout;"), 5000);
        repository_close(&repository);
    }
}

TEST(Schema, TriggersChecksAndCascades) {
    Repository repository{};
    ASSERT_EQ(repository_open(&repository, ":memory:"), "");

    // The hyphenation cache keeps the last 4,096 rowids.
    repo_exec(&repository,
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<4097) "
              "INSERT INTO hyphenation_cache(cache_key, decisions) SELECT 'k'||i, 'y' FROM n;");
    // The recursive query inserts 4,097 rows into an empty table, giving rowids 1 to 4097. The
    // limit trigger has to remove exactly rowid 1, which leaves 4,096 rows with 2 as the smallest.
    EXPECT_EQ(repo_int(&repository, "SELECT count(*) FROM hyphenation_cache;"), 4096);
    EXPECT_EQ(repo_int(&repository, "SELECT min(rowid) FROM hyphenation_cache;"), 2);
    {
        // execute and prepare are called with the repository's lock held. The block releases it
        // before the next repo_exec, which is called without it.
        std::lock_guard<std::mutex> guard(repository.lock);
        // In SQLite's printf a precision on %c repeats the character, so this is a string of 101
        // 'y'. It must be refused for its length, and the empty string below must be refused as
        // well, while the single 'y' of the rows above was accepted.
        EXPECT_NE(execute(&repository, "INSERT INTO hyphenation_cache VALUES ('long', printf('%.101c', 'y'));"),
                  "");
        EXPECT_NE(execute(&repository, "INSERT INTO hyphenation_cache VALUES ('none', '');"), "");
    }

    // Speech generation -> plan -> chunks -> speech cache rows; a card -> aliases and card_audio.
    repo_exec(&repository,
              "INSERT INTO audio_cache VALUES ('a1', 'audio/x.wav', 10, 1, 1);"
              "INSERT INTO speech_cache(request_key, cache_key, voice_id, voice_display_name, locale, created_at, "
              "last_used_at) VALUES ('c1', 'a1', 'v', 'V', 'en-US', 1, 1), ('c2', 'a1', 'v', 'V', 'en-US', 1, 1),"
              "('keep', 'a1', 'v', 'V', 'en-US', 1, 1);"
              "INSERT INTO speech_generations(request_key, generation_id, voice_id) VALUES ('full', 'g1', 'v');"
              "INSERT INTO retention_plans VALUES ('g1', 'full', 'full', 0, 0);"
              "INSERT INTO retention_chunks VALUES ('c1', 'g1'), ('c2', 'g1');"
              "DELETE FROM retention_chunks WHERE request_key='c2';");
    // Three speech rows went in. Deleting the chunk 'c2' takes the speech row with the same
    // request key along through the trigger, which leaves 'c1' and 'keep'.
    EXPECT_EQ(repo_int(&repository, "SELECT count(*) FROM speech_cache;"), 2);
    // One delete has to travel the whole chain: the generation cascades to its plan and the plan
    // to chunk 'c1'. SQLite fires triggers for rows removed by a cascade too, so the speech row
    // 'c1' goes as well.
    repo_exec(&repository, "DELETE FROM speech_generations;");
    EXPECT_EQ(repo_int(&repository, "SELECT count(*) FROM retention_plans;"), 0);
    EXPECT_EQ(repo_int(&repository, "SELECT count(*) FROM retention_chunks;"), 0);
    {
        std::lock_guard<std::mutex> guard(repository.lock);
        // Declared after the guard, so it is destroyed before the lock is released, and well
        // before the repository is closed below.
        Statement statement;
        ASSERT_EQ(prepare(&repository, "SELECT group_concat(request_key) FROM speech_cache;", &statement), "");
        ASSERT_EQ(sqlite3_step(statement.get()), SQLITE_ROW);
        // group_concat joins the remaining keys with commas, so this one comparison checks both
        // count and identity: had 'c1' survived, the text would hold two keys. 'keep' stays
        // because no chunk ever named it.
        EXPECT_EQ(column_string(statement.get(), 0), "keep");
    }

    repo_exec(&repository,
              "INSERT INTO cards(id, source_text, normalized_source, source_language, target_language, created_at, "
              "updated_at, last_seen_at) VALUES (5, 'x', 'x', 'en', 'de', 1, 1, 1);"
              "INSERT INTO aliases VALUES (5, 'X', 'x');"
              "INSERT INTO card_audio(card_id, cache_key, mime_type, voice_id, locale, created_at) "
              "VALUES (5, 'a1', 'audio/wav', 'v', 'en-US', 1);"
              "DELETE FROM cards WHERE id=5;");
    EXPECT_EQ(repo_int(&repository, "SELECT count(*) FROM aliases;"), 0);
    EXPECT_EQ(repo_int(&repository, "SELECT count(*) FROM card_audio;"), 0);
    // The cascade runs from the card to its link rows and stops there. The audio row 'a1' is what
    // card_audio refers to, not a dependent of it, and the speech row 'keep' still uses it.
    EXPECT_EQ(repo_int(&repository, "SELECT count(*) FROM audio_cache;"), 1);
    repository_close(&repository);
}

// ---------------------------------------------------------------------------------------------------------
// Migration from older versions
// ---------------------------------------------------------------------------------------------------------

// The tables as version 3 to 7 databases had them: History without the per-segmentation columns, cards
// without definition and dictionary, plus a table later versions dropped.
static const char* const schema_v3 = R"sql(
CREATE TABLE cards (
    id INTEGER PRIMARY KEY, source_text TEXT NOT NULL, normalized_source TEXT NOT NULL,
    translation TEXT NOT NULL DEFAULT '', source_language TEXT NOT NULL, target_language TEXT NOT NULL,
    source_context TEXT NOT NULL DEFAULT '', translated_context TEXT NOT NULL DEFAULT '',
    state INTEGER NOT NULL DEFAULT 1, error_message TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL, last_seen_at INTEGER NOT NULL, encounter_count INTEGER NOT NULL DEFAULT 1,
    UNIQUE(normalized_source, source_language, target_language));
CREATE TABLE history (
    id INTEGER PRIMARY KEY, input_source INTEGER NOT NULL DEFAULT 0, source_text TEXT NOT NULL,
    translated_text TEXT NOT NULL, source_language TEXT NOT NULL, target_language TEXT NOT NULL,
    language_overridden INTEGER NOT NULL DEFAULT 0, captured_at INTEGER NOT NULL, region_x INTEGER NOT NULL,
    region_y INTEGER NOT NULL, region_width INTEGER NOT NULL, region_height INTEGER NOT NULL);
CREATE TABLE card_definitions (card_id INTEGER, text TEXT);
INSERT INTO card_definitions VALUES (1, 'old');
INSERT INTO cards(id, source_text, normalized_source, translation, source_language, target_language,
    created_at, updated_at, last_seen_at) VALUES (1, 'Hund', 'hund', 'dog', 'de', 'en', 1, 2, 3);
INSERT INTO history(id, input_source, source_text, translated_text, source_language, target_language,
    captured_at, region_x, region_y, region_width, region_height) VALUES
    (1, 2, 'Guten Tag', 'Good day', 'de', 'en', 100, 1, 2, 3, 4),
    (2, 0, 'Hallo', 'Hello', 'de', 'en', 200, 0, 0, 0, 0),
    (3, 1, 'Leer', '', 'de', 'en', 300, 0, 0, 0, 0);
)sql";

// Version 8 to 12: the per-segmentation History columns exist, cards have a definition but no dictionary.
static const char* const schema_v8 = R"sql(
CREATE TABLE cards (
    id INTEGER PRIMARY KEY, source_text TEXT NOT NULL, normalized_source TEXT NOT NULL,
    translation TEXT NOT NULL DEFAULT '', definition TEXT NOT NULL DEFAULT '', source_language TEXT NOT NULL,
    target_language TEXT NOT NULL, source_context TEXT NOT NULL DEFAULT '',
    translated_context TEXT NOT NULL DEFAULT '', state INTEGER NOT NULL DEFAULT 1,
    error_message TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
    last_seen_at INTEGER NOT NULL, encounter_count INTEGER NOT NULL DEFAULT 1,
    UNIQUE(normalized_source, source_language, target_language));
CREATE TABLE history (
    id INTEGER PRIMARY KEY, input_source INTEGER NOT NULL DEFAULT 0, source_text TEXT NOT NULL,
    translated_text TEXT NOT NULL, text_segmentation INTEGER NOT NULL DEFAULT 0,
    sentence_source_text TEXT NOT NULL DEFAULT '', sentence_segments TEXT NOT NULL DEFAULT '',
    newline_source_text TEXT NOT NULL DEFAULT '', newline_segments TEXT NOT NULL DEFAULT '',
    whole_text_source_text TEXT NOT NULL DEFAULT '', whole_text_segments TEXT NOT NULL DEFAULT '',
    source_language TEXT NOT NULL, target_language TEXT NOT NULL,
    language_overridden INTEGER NOT NULL DEFAULT 0, captured_at INTEGER NOT NULL, region_x INTEGER NOT NULL,
    region_y INTEGER NOT NULL, region_width INTEGER NOT NULL, region_height INTEGER NOT NULL);
INSERT INTO cards(id, source_text, normalized_source, translation, definition, source_language, target_language,
    created_at, updated_at, last_seen_at) VALUES (1, 'Hund', 'hund', 'dog', 'a pet', 'de', 'en', 1, 2, 3);
INSERT INTO history(id, input_source, source_text, translated_text, source_language, target_language,
    captured_at, region_x, region_y, region_width, region_height) VALUES
    (1, 2, 'Guten Tag', 'Good day', 'de', 'en', 100, 1, 2, 3, 4);
)sql";

// Version 13: everything but the speech timings.
static const char* const schema_v13_extra = R"sql(
ALTER TABLE cards ADD COLUMN dictionary_json TEXT NOT NULL DEFAULT '';
CREATE TABLE audio_cache (cache_key TEXT PRIMARY KEY, relative_path TEXT NOT NULL, byte_count INTEGER NOT NULL,
    created_at INTEGER NOT NULL, last_used_at INTEGER NOT NULL);
CREATE TABLE history_audio (history_id INTEGER PRIMARY KEY REFERENCES history(id) ON DELETE CASCADE,
    cache_key TEXT NOT NULL REFERENCES audio_cache(cache_key), mime_type TEXT NOT NULL, voice_id TEXT NOT NULL,
    locale TEXT NOT NULL, rate_percent INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);
CREATE TABLE speech_cache (request_key TEXT PRIMARY KEY, cache_key TEXT NOT NULL REFERENCES audio_cache(cache_key),
    voice_id TEXT NOT NULL, voice_display_name TEXT NOT NULL, locale TEXT NOT NULL,
    rate_percent INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, last_used_at INTEGER NOT NULL);
INSERT INTO audio_cache VALUES ('a', 'audio/a.wav', 4, 1, 1);
INSERT INTO history_audio VALUES (1, 'a', 'audio/wav', 'v', 'de-DE', 0, 5);
UPDATE history SET sentence_segments='', translated_text='Good day';
)sql";

// Builds a database from a script and then stamps it with a version number. The two are
// independent, which lets the tests put different versions on the same layout and so find out
// which steps depend on the version alone. The raw connection goes out of scope on return, before
// the caller opens the file.
static std::string make_old_database(const Temp_Dir& dir, int version, const std::string& script) {
    std::string path = dir.file("quenlith.db");
    Raw_Db raw(path);
    raw_exec(raw.db, script);
    raw_exec(raw.db, "PRAGMA user_version=" + std::to_string(version) + ";");
    return path;
}

// Flattens a history row into one string: id, input source, source text, translation, sentence
// source, sentence segments, segmentation. In SQL a NULL operand makes the whole concatenation
// NULL, so a column that was added without a default would spoil the entire row and not just its
// own field. It needs the sentence columns, so it works on migrated files or on layouts from
// version 8.
static std::vector<std::string> history_rows(sqlite3* db) {
    return raw_column(db,
                      "SELECT id||'|'||input_source||'|'||source_text||'|'||translated_text||'|'||"
                      "sentence_source_text||'|'||sentence_segments||'|'||text_segmentation FROM history ORDER BY id;");
}

TEST(Migration, Version3RewritesInputSourceAndCopiesSentences) {
    Temp_Dir dir;
    std::string path = make_old_database(dir, 3, schema_v3);
    ASSERT_EQ(open_and_close(path), "");

    Raw_Db raw(path);
    EXPECT_EQ(raw_int(raw.db, "PRAGMA user_version;"), 14);
    // Row 1 had input source 2 and must come out as 1; 0 and 1 stay as they were. The texts are
    // copied into the sentence columns where a translation exists. Row 3 has none, so both its
    // sentence columns stay empty, its source text "Leer" included.
    EXPECT_EQ(history_rows(raw.db), (std::vector<std::string>{
                                        "1|1|Guten Tag|Good day|Guten Tag|Good day|0",
                                        "2|0|Hallo|Hello|Hallo|Hello|0",
                                        "3|1|Leer||||0",
                                    }));
    // The script's card table has no definition and no dictionary. Both columns are added as empty
    // strings, so only 'Hund' and 'dog' show; a NULL in either would have swallowed the text.
    EXPECT_EQ(raw_column(raw.db, "SELECT source_text||translation||definition||dictionary_json FROM cards;"),
              std::vector<std::string>{"Hunddog"});
    // The table is dropped even though the script put a row into it.
    EXPECT_EQ(raw_int(raw.db, "SELECT count(*) FROM sqlite_master WHERE name='card_definitions';"), 0);
}

TEST(Migration, Version7CopiesSentencesButKeepsInputSource) {
    Temp_Dir dir;
    // The same script as in the version 3 test, stamped 7. Input source 2 now survives while the
    // sentence copy still happens, so the two steps have different version limits: the rewrite no
    // longer applies at 7, the copy still does.
    std::string path = make_old_database(dir, 7, schema_v3);
    ASSERT_EQ(open_and_close(path), "");

    Raw_Db raw(path);
    EXPECT_EQ(raw_int(raw.db, "PRAGMA user_version;"), 14);
    EXPECT_EQ(history_rows(raw.db), (std::vector<std::string>{
                                        "1|2|Guten Tag|Good day|Guten Tag|Good day|0",
                                        "2|0|Hallo|Hello|Hallo|Hello|0",
                                        "3|1|Leer||||0",
                                    }));
}

TEST(Migration, Version8AddsOnlyTheDictionaryColumn) {
    Temp_Dir dir;
    std::string path = make_old_database(dir, 8, schema_v8);
    ASSERT_EQ(open_and_close(path), "");

    Raw_Db raw(path);
    EXPECT_EQ(raw_int(raw.db, "PRAGMA user_version;"), 14);
    // No sentence copy for version 8: the segments stay empty, and input source 2 stays.
    EXPECT_EQ(history_rows(raw.db), (std::vector<std::string>{"1|2|Guten Tag|Good day|||0"}));
    // The definition the card already had is kept, and the new dictionary column is an empty
    // string after the separator.
    EXPECT_EQ(raw_column(raw.db, "SELECT definition||'|'||dictionary_json FROM cards;"),
              std::vector<std::string>{"a pet|"});
}

TEST(Migration, Version13AddsTheMissingTimingColumns) {
    Temp_Dir dir;
    // The order of the scripts matters: the second one alters the cards table, and inserts audio
    // for history row 1, that the first one creates.
    std::string path = make_old_database(dir, 13, std::string(schema_v8) + schema_v13_extra);
    ASSERT_EQ(open_and_close(path), "");

    Raw_Db raw(path);
    EXPECT_EQ(raw_int(raw.db, "PRAGMA user_version;"), 14);
    // The stored audio row keeps its voice, and the two columns it lacked are filled with empty
    // strings.
    EXPECT_EQ(raw_column(raw.db, "SELECT voice_id||'|'||spoken_text||'|'||alignment_json FROM history_audio;"),
              std::vector<std::string>{"v||"});
    // The script puts no row into speech_cache, so the new column is looked up in the table's
    // description instead of being read from data.
    EXPECT_EQ(raw_int(raw.db, "SELECT count(*) FROM pragma_table_info('speech_cache') WHERE name='alignment_json';"),
              1);
    EXPECT_EQ(history_rows(raw.db), (std::vector<std::string>{"1|2|Guten Tag|Good day|||0"}));
}

TEST(Migration, NewerVersionIsOpenedWithoutMigrating) {
    Temp_Dir dir;
    // A version-15 file lacking a column the migration would add: it stays missing.
    std::string path = make_old_database(dir, 15, schema_v8);
    ASSERT_EQ(open_and_close(path), "");

    Raw_Db raw(path);
    // The number must not be lowered to 14 either, or the file would pass for an older one the
    // next time it is opened.
    EXPECT_EQ(raw_int(raw.db, "PRAGMA user_version;"), 15);
    EXPECT_EQ(raw_int(raw.db, "SELECT count(*) FROM pragma_table_info('cards') WHERE name='dictionary_json';"), 0);
}

TEST(Migration, FailureRollsBackEverything) {
    Temp_Dir dir;
    // A trigger that refuses the sentence copy makes the migration fail after it added columns.
    std::string path = make_old_database(
        dir, 7,
        std::string(schema_v3) +
            "CREATE TRIGGER refuse BEFORE UPDATE ON history BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
    // The record is opened directly and not through open_and_close, because its state after the
    // failure is part of what is checked.
    Repository repository{};
    std::string error = repository_open(&repository, path);
    // The trigger fires per updated row, so it needs a row to copy; rows 1 and 2 of the script
    // have translations. Its own message has to reach the caller, which shows that the open failed
    // at the copy and not somewhere earlier.
    EXPECT_NE(error.find("refused by test"), std::string::npos) << error;
    EXPECT_EQ(repository.db, nullptr);
    EXPECT_EQ(repository.vocabulary_revision.load(), 0);

    Raw_Db raw(path);
    // Added columns, dropped tables and user_version all belong to the SQLite transaction, so one
    // rollback must bring back the whole old state. The checks below look for traces of the
    // separate steps in both altered tables, the old definitions and the history rows.
    EXPECT_EQ(raw_int(raw.db, "PRAGMA user_version;"), 7);
    EXPECT_EQ(raw_int(raw.db, "SELECT count(*) FROM pragma_table_info('history') WHERE name='sentence_segments';"),
              0);
    EXPECT_EQ(raw_int(raw.db, "SELECT count(*) FROM pragma_table_info('cards') WHERE name='definition';"), 0);
    EXPECT_EQ(raw_int(raw.db, "SELECT count(*) FROM card_definitions;"), 1);
    EXPECT_EQ(raw_column(raw.db, "SELECT input_source||source_text FROM history ORDER BY id;"),
              (std::vector<std::string>{"2Guten Tag", "0Hallo", "1Leer"}));
}

TEST(Migration, DatabaseWithoutInputSourceGainsIt) {
    Temp_Dir dir;
    std::string path = make_old_database(
        dir, 1,
        "CREATE TABLE cards (id INTEGER PRIMARY KEY, source_text TEXT NOT NULL, normalized_source TEXT NOT NULL,"
        " translation TEXT NOT NULL DEFAULT '', source_language TEXT NOT NULL, target_language TEXT NOT NULL,"
        " source_context TEXT NOT NULL DEFAULT '', translated_context TEXT NOT NULL DEFAULT '',"
        " state INTEGER NOT NULL DEFAULT 1, error_message TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL,"
        " updated_at INTEGER NOT NULL, last_seen_at INTEGER NOT NULL, encounter_count INTEGER NOT NULL DEFAULT 1,"
        " UNIQUE(normalized_source, source_language, target_language));"
        "CREATE TABLE history (id INTEGER PRIMARY KEY, source_text TEXT NOT NULL, translated_text TEXT NOT NULL,"
        " source_language TEXT NOT NULL, target_language TEXT NOT NULL, captured_at INTEGER NOT NULL,"
        " region_x INTEGER NOT NULL, region_y INTEGER NOT NULL, region_width INTEGER NOT NULL,"
        " region_height INTEGER NOT NULL);"
        "INSERT INTO history VALUES (1, 'a', 'b', 'en', 'de', 5, 0, 0, 0, 0);");
    ASSERT_EQ(open_and_close(path), "");
    Raw_Db raw(path);
    // The script has no input_source column, so the row gets the default 0. Its translation 'b' is
    // not empty, so the texts are copied into the sentence columns as for version 3.
    EXPECT_EQ(history_rows(raw.db), (std::vector<std::string>{"1|0|a|b|a|b|0"}));
    EXPECT_EQ(raw_int(raw.db, "PRAGMA user_version;"), 14);
}

TEST(Migration, TwoConnectionsOpeningAnOldDatabaseMigrateItOnce) {
    // How the two threads interleave differs from run to run, so the race is repeated, with a new
    // file each time.
    for (int round = 0; round < 5; ++round) {
        Temp_Dir dir;
        std::string path = make_old_database(dir, 3, schema_v3);
        Repository first{};
        Repository second{};
        std::string first_error;
        std::string second_error;
        std::thread a([&] { first_error = repository_open(&first, path); });
        std::thread b([&] { second_error = repository_open(&second, path); });
        a.join();
        b.join();
        // Both opens must succeed. A connection that acted on an outdated version and added a
        // column a second time would fail with a duplicate column error. The strings are written
        // by the threads and may be read here because both were joined first.
        EXPECT_EQ(first_error, "");
        EXPECT_EQ(second_error, "");
        repository_close(&first);
        repository_close(&second);
        Raw_Db raw(path);
        EXPECT_EQ(raw_int(raw.db, "PRAGMA user_version;"), 14);
        EXPECT_EQ(raw_column(raw.db, "SELECT input_source FROM history ORDER BY id;"),
                  (std::vector<std::string>{"1", "0", "1"}));
    }
}

// Opening runs on a connection the test cannot reach beforehand, so the refusing authorizer is installed on
// every connection the process opens while the open runs (an automatic extension). Refusals start at the
// migration's first version read: the table script before it is a transaction of its own (see
// ForeignTablesAreNotAltered), and counting through it would cost a hundred more opens.
static Fault_Plan* open_fault_plan = nullptr;
// Set at the first use of user_version and then left on, so that all later authorizations count.
// It is global, like the plan, because SQLite hands an automatic extension no user data.
static bool migration_reached = false;

static int refuse_nth_in_migration(void* data, int action, const char* first, const char* second,
                                   const char* database, const char* trigger) {
    if (!migration_reached) {
        if (action != SQLITE_PRAGMA || first == nullptr || std::strcmp(first, "user_version") != 0) return SQLITE_OK;
        migration_reached = true;
    }
    return refuse_nth_authorization(data, action, first, second, database, trigger);
}

// SQLite calls this while a connection is being opened. Returning SQLITE_OK lets the open itself
// go through; the refusals come later, when statements are prepared. Clearing the flag makes the
// count start afresh for the new connection.
static int install_open_fault(sqlite3* db, char**, const struct sqlite3_api_routines*) {
    migration_reached = false;
    sqlite3_set_authorizer(db, refuse_nth_in_migration, open_fault_plan);
    return SQLITE_OK;
}

TEST(Migration, EveryRefusedStatementLeavesTheOldFile) {
    // Version 3 in name with a version-8 layout: one column to add, both version-gated updates, the drops and
    // the version, so that every kind of step runs once.
    Temp_Dir dir;
    std::string path = make_old_database(
        dir, 3, std::string(schema_v8) + "CREATE TABLE card_definitions (card_id INTEGER, text TEXT);"
                                         "INSERT INTO card_definitions VALUES (1, 'old');");
    // Only these tables are compared, since new tables from the separately committed table script
    // may remain in the file after a refused migration.
    const std::vector<std::string> old_tables = {"cards", "history", "card_definitions"};
    std::string before;
    {
        Raw_Db raw(path);
        before = dump_tables_of(raw.db, old_tables);
    }
    // Every attempt starts from the same old file: a run that got part-way (the table script committed, say)
    // must not make the next one shorter.
    const std::string pristine = read_file_bytes(path);

    int failures = 0;
    // Attempt n refuses the n-th authorization. The loop ends at the first n beyond the last call,
    // where nothing is refused and the open succeeds. Should 400 not be enough, the file is left
    // at version 3 and the version check after the loop fails.
    for (int n = 1; n < 400; ++n) {
        // Leftover journal files belong to the previous attempt. SQLite could replay them over the
        // freshly written bytes, so they go first; removing a missing file is not an error.
        for (const char* suffix : {"-wal", "-shm", "-journal"}) std::filesystem::remove(path + suffix);
        write_file_bytes(path, pristine);
        Fault_Plan plan{n, false};
        open_fault_plan = &plan;
        ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)()>(install_open_fault)), SQLITE_OK);
        Repository repository{};
        std::string error = repository_open(&repository, path);
        // After a successful open the authorizer still points at the plan, which dies with this
        // iteration, so it is taken off before the connection is used again. After a failed open
        // there is no connection to clear.
        if (repository.db != nullptr) sqlite3_set_authorizer(repository.db, nullptr, nullptr);
        // Has to happen before the raw connection below is opened, as that one would otherwise get
        // the authorizer too, with a null plan. SQLite finds the entry by its function pointer, so
        // both calls must pass the same one.
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(install_open_fault));
        open_fault_plan = nullptr;
        if (!plan.fired) {
            EXPECT_EQ(error, "");
            repository_close(&repository);
            // Leaves the fully migrated file in place for the checks after the loop.
            break;
        }
        // Opening has no best-effort statement: every refusal fails it and leaves the record closed.
        EXPECT_NE(error, "") << "the refusal at call " << n << " was ignored";
        EXPECT_EQ(repository.db, nullptr) << "call " << n;
        EXPECT_EQ(repository.vocabulary_revision.load(), 0) << "call " << n;
        // Closing is also tried on a record whose open failed, where db is already null.
        repository_close(&repository);
        ++failures;
        Raw_Db raw(path);
        EXPECT_EQ(raw_int(raw.db, "PRAGMA user_version;"), 3) << "call " << n << " failed with " << error;
        EXPECT_EQ(dump_tables_of(raw.db, old_tables), before) << "call " << n << " failed with " << error;
    }
    // Guards against a test that proves nothing: if the hook never took effect, the first attempt
    // would succeed and the loop would end with no failure counted.
    EXPECT_GE(failures, 20);

    Raw_Db raw(path);
    EXPECT_EQ(raw_int(raw.db, "PRAGMA user_version;"), 14);
    // The layout already had the sentence columns, but the stamp 3 decides: input source 2 becomes
    // 1 and the sentences are copied, unlike the same row in the version 8 test.
    EXPECT_EQ(history_rows(raw.db), (std::vector<std::string>{"1|1|Guten Tag|Good day|Guten Tag|Good day|0"}));
    EXPECT_EQ(raw_int(raw.db, "SELECT count(*) FROM pragma_table_info('cards') WHERE name='dictionary_json';"), 1);
    EXPECT_EQ(raw_int(raw.db, "SELECT count(*) FROM sqlite_master WHERE name='card_definitions';"), 0);
}
