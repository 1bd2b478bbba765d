// Repository connection, error texts, statement helpers and change tracking.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "storage_test_support.h"
#include "../support/temp_dir.h"

// For tests that hold the lock through a lock_guard when they finish: close without taking it again.
static void repository_close_locked_for_test(Repository* repository) {
    // sqlite3_close_v2 accepts a connection that still has prepared statements and frees it once
    // the last one is finalized, so kept statements do not make the close fail.
    sqlite3_close_v2(repository->db);
    // With a null handle the record counts as closed, and later calls report that instead of using
    // the old connection.
    repository->db = nullptr;
}

TEST(Repository, DirectoryOfPath) {
    struct Case {
        const char* path;
        const char* directory;
    } cases[] = {
        {":memory:", ""},
        {"", "."},
        {"quenlith.db", ""},
        {"/quenlith.db", "/"},
        {"/home/user/.local/share/Quenlith/quenlith.db", "/home/user/.local/share/Quenlith"},
        {"profile/quenlith.db", "profile"},
    };
    // An empty path gives "." while a bare file name gives an empty directory, and a file directly
    // under the root keeps its slash.
    for (const Case& c : cases) {
        EXPECT_EQ(repository_directory_of(c.path), c.directory) << c.path;
    }
}

TEST(Repository, InMemoryOpensWithoutDirectoryOrFileName) {
    Repository repository{};
    ASSERT_EQ(repository_open(&repository, ":memory:"), "");
    EXPECT_NE(repository.db, nullptr);
    EXPECT_EQ(repository.directory, "");
    EXPECT_EQ(repository.file_name, "");
    // A successful open sets both counters to 1. A record that failed to open stays at 0, as the
    // test of corrupt files checks.
    EXPECT_EQ(repository.vocabulary_revision.load(), 1);
    EXPECT_EQ(repository.history_revision.load(), 1);
    repository_close(&repository);
    EXPECT_EQ(repository.db, nullptr);
    repository_close(&repository);  // twice is harmless
    EXPECT_EQ(repository.vocabulary_revision.load(), 1);  // counters survive close
}

TEST(Repository, FileDatabaseKeepsFolderAndFileName) {
    Temp_Dir dir;
    Repository repository{};
    std::string path = dir.file("quenlith.db");
    ASSERT_EQ(repository_open(&repository, path), "");
    EXPECT_EQ(repository.directory, dir.path());
    // Searched for as a part, so a file_name that includes the folder passes as well.
    EXPECT_NE(repository.file_name.find("quenlith.db"), std::string::npos);
    repository_close(&repository);
    EXPECT_EQ(repository.file_name, "");
    EXPECT_EQ(repository.directory, "");
}

TEST(Repository, ClosedRecordReportsNotOpen) {
    Repository repository{};
    EXPECT_EQ(execute(&repository, "SELECT 1;"), "database is not open");
    EXPECT_EQ(database_error(&repository), "database is not open");
    EXPECT_EQ(database_error(nullptr), "database is not open");
    Statement statement;
    EXPECT_EQ(prepare(&repository, "SELECT 1;", &statement), "database is not open");
    // Starts at 7 so that the 0 expected below proves the helper writes the value on failure too.
    int64_t value = 7;
    EXPECT_EQ(query_int64(&repository, "SELECT 1;", &value), "database is not open");
    EXPECT_EQ(value, 0);
    int64_t last = 0;
    // A closed or null record is reported as not polled, which a caller can tell apart from polled
    // without change.
    Database_Poll poll = poll_database_changes(&repository, &last);
    EXPECT_FALSE(poll.polled);
    EXPECT_FALSE(poll_database_changes(nullptr, &last).polled);
}

TEST(Repository, StatementHelpers) {
    Repository repository{};
    ASSERT_EQ(repository_open(&repository, ":memory:"), "");
    // The statement helpers do not lock by themselves, so the test holds the lock to its end and
    // must close with the locked variant.
    std::lock_guard<std::mutex> guard(repository.lock);

    int64_t value = 0;
    EXPECT_EQ(query_int64(&repository, "SELECT 41+1;", &value), "");
    EXPECT_EQ(value, 42);
    // No row: the connection's error text (SQLite reports "not an error") and 0.
    EXPECT_NE(query_int64(&repository, "SELECT 1 WHERE 0;", &value), "");
    // The variable still held 42 from the query above, so a missing row must overwrite it.
    EXPECT_EQ(value, 0);
    EXPECT_NE(execute(&repository, "SELEC nonsense;").find("syntax error"), std::string::npos);

    // Only the first statement of a text is prepared.
    Statement statement;
    // The second statement would drop a table. The count from sqlite_master further down shows
    // that it never ran.
    ASSERT_EQ(prepare(&repository, "SELECT ?1; DROP TABLE cards;", &statement), "");
    // The length has to be given, since construction from the literal alone would stop at the NUL
    // and hold only "a".
    std::string with_nul("a\0b", 3);
    ASSERT_TRUE(bind_text(statement.get(), 1, with_nul));
    ASSERT_EQ(sqlite3_step(statement.get()), SQLITE_ROW);
    EXPECT_EQ(column_string(statement.get(), 0), "a");  // up to the first NUL
    // Gives the statement back before the variable is used again.
    statement.reset();
    EXPECT_EQ(query_int64(&repository, "SELECT count(*) FROM sqlite_master WHERE name='cards';", &value), "");
    EXPECT_EQ(value, 1);

    // Empty and NULL texts.
    ASSERT_EQ(prepare(&repository, "SELECT ?1, NULL, typeof(?1);", &statement), "");
    ASSERT_TRUE(bind_text(statement.get(), 1, ""));
    ASSERT_EQ(sqlite3_step(statement.get()), SQLITE_ROW);
    EXPECT_EQ(column_string(statement.get(), 0), "");
    EXPECT_EQ(column_string(statement.get(), 1), "");
    EXPECT_EQ(column_string(statement.get(), 2), "text");
    // The variable outlives the close below, so its statement is released while the connection is
    // still open.
    statement.reset();
    repository_close_locked_for_test(&repository);
}

// Statements stay prepared between operations: the next use of the same text gets the same statement back,
// reset and with no bindings; a text already in use gets a statement of its own; closing finalizes them all.
TEST(Repository, KeepsStatementsPreparedBetweenUses) {
    Repository repository{};
    ASSERT_EQ(repository_open(&repository, ":memory:"), "");
    {
        // The block ends the guard before repository_close, which takes the same lock.
        std::lock_guard<std::mutex> guard(repository.lock);
        const char* sql = "SELECT ?1, (SELECT count(*) FROM cards);";
        Statement first;
        ASSERT_EQ(prepare(&repository, sql, &first), "");
        sqlite3_stmt* kept = first.get();
        // Binds a value that must not be visible to the next user of the same text.
        ASSERT_EQ(sqlite3_bind_int64(kept, 1, 7), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(kept), SQLITE_ROW);  // left in the middle of its rows
        {
            Statement nested;
            ASSERT_EQ(prepare(&repository, sql, &nested), "");
            // Sharing the handle would move the outer statement off its row and mix the bindings
            // of both.
            EXPECT_NE(nested.get(), kept);
        }
        first.reset();
        Statement again;
        ASSERT_EQ(prepare(&repository, sql, &again), "");
        // The same pointer shows that the statement was kept and not prepared again.
        EXPECT_EQ(again.get(), kept);
        // A statement that was stepped and not reset counts as busy, so this shows the reset was
        // done on the way.
        EXPECT_FALSE(sqlite3_stmt_busy(again.get()));
        ASSERT_EQ(sqlite3_step(again.get()), SQLITE_ROW);
        // An unbound parameter reads as NULL. Had the 7 survived, the column type would be
        // integer.
        EXPECT_EQ(sqlite3_column_type(again.get(), 0), SQLITE_NULL);  // the old binding is gone
        again.reset();

        // Texts past the limit, or too long, are prepared and finalized as before.
        for (size_t i = 0; i < kept_statement_limit + 20; i++) {
            // Each number makes a different text that cannot reuse an earlier statement, and each
            // statement is given back at the end of its pass. The loop therefore offers 20 more
            // texts than can be kept.
            Statement statement;
            ASSERT_EQ(prepare(&repository, "SELECT " + std::to_string(i) + ";", &statement), "");
        }
        EXPECT_EQ(repository.kept_statements.size(), kept_statement_limit);
        Statement long_one;
        // The padding makes the text nine characters longer than the longest one that is kept.
        // Such a text still has to prepare normally.
        ASSERT_EQ(prepare(&repository, "SELECT 1" + std::string(kept_statement_max_sql, ' ') + ";", &long_one), "");
        EXPECT_EQ(repository.kept_statements.size(), kept_statement_limit);
    }
    sqlite3* db = repository.db;
    // Asked with a null statement, SQLite returns the first one of the connection, so kept
    // statements really are alive before the close.
    EXPECT_NE(sqlite3_next_stmt(db, nullptr), nullptr);
    // The block above has ended, so no Statement still refers to this connection when its kept
    // statements are finalized.
    repository_close(&repository);
    EXPECT_TRUE(repository.kept_statements.empty());

    // A connection replaced behind the record's back (as the tests' close does) is not asked for its statements.
    ASSERT_EQ(repository_open(&repository, ":memory:"), "");
    {
        std::lock_guard<std::mutex> guard(repository.lock);
        int64_t value = 0;
        // Leaves this text kept for the connection that is about to be replaced.
        ASSERT_EQ(query_int64(&repository, "SELECT 5;", &value), "");
        repository_close_locked_for_test(&repository);
        // Puts a new connection straight into the record without repository_open, so the record
        // still lists statements of the old one.
        ASSERT_EQ(sqlite3_open(":memory:", &repository.db), SQLITE_OK);
        // The same text must be prepared anew here. The kept handle belongs to the closed
        // connection.
        ASSERT_EQ(query_int64(&repository, "SELECT 5;", &value), "");
        EXPECT_EQ(value, 5);
    }
    repository_close(&repository);
}

TEST(Repository, SqlWithPlaceholders) {
    struct Case {
        int64_t count;
        bool parenthesized;
        bool ok;
        const char* sql;
    } cases[] = {
        {3, true, true, "P(?),(?),(?)S"},
        {3, false, true, "P?,?,?S"},
        {1, false, true, "P?S"},
        {0, false, false, ""},
        {-2, true, false, ""},
    };
    for (const Case& c : cases) {
        // Filled beforehand so that the failing cases, a count of zero or below, show that the
        // output is cleared.
        std::string sql = "stale";
        EXPECT_EQ(sql_with_placeholders("P", "S", c.count, c.parenthesized, &sql), c.ok);
        EXPECT_EQ(sql, c.sql);
    }
}

TEST(Repository, SuspendBusyTimeout) {
    Repository repository{};
    ASSERT_EQ(repository_open(&repository, ":memory:"), "");
    std::lock_guard<std::mutex> guard(repository.lock);
    int previous = 0;
    ASSERT_TRUE(suspend_busy_timeout(&repository, &previous));
    // The old timeout is handed out so that the caller can restore it.
    EXPECT_EQ(previous, 5000);
    int64_t now = 0;
    EXPECT_EQ(query_int64(&repository, "PRAGMA busy_timeout;", &now), "");
    // With a timeout of 0, SQLite reports a busy database at once instead of retrying.
    EXPECT_EQ(now, 0);
    // The suspension does not end by itself. The caller has to set the previous value again.
    sqlite3_busy_timeout(repository.db, previous);
    repository_close_locked_for_test(&repository);
}

// ---------------------------------------------------------------------------------------------------------
// Bad files: an error text, and the file left as it was
// ---------------------------------------------------------------------------------------------------------

TEST(Repository, CorruptOrForeignFilesAreRefusedUnchanged) {
    // The explicit 16 keeps the NUL that belongs to the header. With 4080 filler bytes the file is
    // 4096 bytes long, so it passes for a database by its first bytes only.
    std::string sqlite_header_then_garbage = std::string("SQLite format 3\0", 16) + std::string(4080, '\x5a');
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"text", "These are my notes, not a database.\n"},
        {"garbage page", sqlite_header_then_garbage},
    };
    for (const Case& c : cases) {
        Temp_Dir dir;
        std::string path = dir.file("quenlith.db");
        write_file_bytes(path, c.bytes);
        Repository repository{};
        // Refusal has three sides, all checked below: an error text, no connection left in the
        // record, and the same bytes on disk.
        std::string error = repository_open(&repository, path);
        EXPECT_NE(error, "") << c.name;
        EXPECT_EQ(repository.db, nullptr) << c.name;
        EXPECT_EQ(read_file_bytes(path), c.bytes) << c.name;
        // The counters are set only by a successful open.
        EXPECT_EQ(repository.vocabulary_revision.load(), 0) << c.name;
    }
}

TEST(Repository, ForeignTablesAreNotAltered) {
    Temp_Dir dir;
    std::string path = dir.file("quenlith.db");
    {
        Raw_Db raw(path);
        // The tables bear names the repository uses too, but with other columns. Creating missing
        // tables only would not notice this.
        raw_exec(raw.db,
                 "CREATE TABLE cards(id INTEGER PRIMARY KEY, front TEXT, back TEXT);"
                 "INSERT INTO cards(front, back) VALUES ('a', 'b');"
                 "CREATE TABLE history(id INTEGER PRIMARY KEY, url TEXT, visited INTEGER);");
    }
    Repository repository{};
    EXPECT_NE(repository_open(&repository, path), "");
    EXPECT_EQ(repository.db, nullptr);
    Raw_Db raw(path);
    // No version was stamped, no table added, no column added and no row lost, so the refusal came
    // before any lasting change.
    EXPECT_EQ(raw_int(raw.db, "PRAGMA user_version;"), 0);
    EXPECT_EQ(raw_int(raw.db, "SELECT count(*) FROM sqlite_master WHERE type='table';"), 2);
    EXPECT_EQ(raw_column(raw.db, "SELECT name FROM pragma_table_info('cards') ORDER BY cid;"),
              (std::vector<std::string>{"id", "front", "back"}));
    EXPECT_EQ(raw_int(raw.db, "SELECT count(*) FROM cards;"), 1);
}

TEST(Repository, ReadOnlyFileIsRefused) {
    Temp_Dir dir;
    std::string path = dir.file("quenlith.db");
    {
        // Creates a valid database first, so that the later refusal can only come from the file
        // modes.
        Repository repository{};
        ASSERT_EQ(repository_open(&repository, path), "");
        repository_close(&repository);
    }
    std::string before = read_file_bytes(path);
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    // The folder is made read-only too, because SQLite creates its journal files next to the
    // database.
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);

    // Root ignores file modes, so the open runs in a child process without privileges when needed.
    int pipe_fds[2];
    // The child works on a copy of the memory, so its error text has to come back through a pipe.
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_fds[0]);
        // The group is changed first, because a process that has given up root may no longer
        // change it.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            // Code 2 is kept for this case so that the parent can tell it from a wrong result.
            // _exit runs no destructors, so the child does not touch the parent's temporary
            // folder.
            _exit(2);
        }
        Repository repository{};
        std::string error = repository_open(&repository, path);
        ssize_t written = write(pipe_fds[1], error.data(), error.size());
        // Success means that the whole error text was sent and that no connection was left open.
        // Whether the text is empty is checked by the parent.
        _exit(written == static_cast<ssize_t>(error.size()) && repository.db == nullptr ? 0 : 1);
    }
    // The parent must close its copy of the write end, or the read loop would never see the end of
    // the data.
    close(pipe_fds[1]);
    std::string error;
    char buffer[256];
    ssize_t count = 0;
    // Reading to the end before waitpid means the child cannot get stuck on a full pipe while the
    // parent waits for it.
    while ((count = read(pipe_fds[0], buffer, sizeof(buffer))) > 0) {
        error.append(buffer, static_cast<size_t>(count));
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // Restored before the assertions, which may leave the test early, so that the folder's content
    // can be deleted.
    chmod(dir.path().c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2) << "could not drop privileges";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(error, "");
    EXPECT_EQ(read_file_bytes(path), before);
}

// ---------------------------------------------------------------------------------------------------------
// Change tracking
// ---------------------------------------------------------------------------------------------------------

static const char* insert_card_sql(int index) {
    // The static string keeps the returned pointer valid after the call, but only until the next
    // call on the same thread. Callers must use or copy the text first.
    static thread_local std::string sql;
    // The index goes into both source texts, so equal indexes violate the unique key and different
    // ones do not.
    sql = "INSERT INTO cards(source_text, normalized_source, source_language, target_language, created_at, "
          "updated_at, last_seen_at) VALUES ('w" +
          std::to_string(index) + "', 'w" + std::to_string(index) + "', 'en', 'de', 1, 1, 1);";
    return sql.c_str();
}

TEST(Repository, RevisionCountersMoveOncePerCommittedTransaction) {
    Repository repository{};
    ASSERT_EQ(repository_open(&repository, ":memory:"), "");

    // Ten cards and one alias in one transaction: vocabulary +1, History untouched.
    std::string sql = "BEGIN IMMEDIATE;";
    for (int index = 0; index < 10; ++index) {
        sql += insert_card_sql(index);
    }
    // The first card of a new table gets id 1, which is the card with text w0. The alias therefore
    // refers to a row of the same transaction.
    sql += "INSERT INTO aliases(card_id, alias, normalized_alias) VALUES (1, 'W0', 'w0'); COMMIT;";
    repo_exec(&repository, sql);
    // Eleven inserts into two tables raise the counter from 1 to 2, because it counts commits and
    // not rows.
    EXPECT_EQ(repository.vocabulary_revision.load(), 2);
    EXPECT_EQ(repository.history_revision.load(), 1);

    // A rolled-back History write moves nothing; neither does a later commit of another table.
    repo_exec(&repository,
              "BEGIN IMMEDIATE; INSERT INTO history(source_text, translated_text, source_language, "
              "target_language, captured_at, region_x, region_y, region_width, region_height) "
              "VALUES ('a', 'b', 'en', 'de', 1, 0, 0, 0, 0); ROLLBACK;");
    repo_exec(&repository,
              "INSERT INTO translation_cache VALUES ('k', 't', 'en', 'de', 1, 1);");
    EXPECT_EQ(repository.vocabulary_revision.load(), 2);
    EXPECT_EQ(repository.history_revision.load(), 1);

    // Autocommit writes count as one transaction each; a cascade through card_audio counts as vocabulary.
    repo_exec(&repository,
              "INSERT INTO history(source_text, translated_text, source_language, target_language, captured_at, "
              "region_x, region_y, region_width, region_height) VALUES ('a', 'b', 'en', 'de', 1, 0, 0, 0, 0);");
    EXPECT_EQ(repository.history_revision.load(), 2);
    // The card's alias goes with it, and both changes together raise the counter by one, from 2 to
    // 3.
    repo_exec(&repository, "DELETE FROM cards WHERE id=1;");
    EXPECT_EQ(repository.vocabulary_revision.load(), 3);
    EXPECT_EQ(repo_int(&repository, "SELECT count(*) FROM aliases;"), 0);

    // A failing statement inside a transaction followed by ROLLBACK: no movement.
    {
        std::lock_guard<std::mutex> guard(repository.lock);
        ASSERT_EQ(execute(&repository, "BEGIN IMMEDIATE;"), "");
        // This insert succeeds, so the transaction holds a real vocabulary change when the next
        // one fails. The rollback has to discard that pending change as well.
        ASSERT_EQ(execute(&repository, insert_card_sql(50)), "");
        std::string error = execute(&repository, insert_card_sql(50));  // unique clash
        EXPECT_NE(error.find("UNIQUE"), std::string::npos);
        // rollback_with returns the error it was given, so the caller still reports the first
        // cause and not the result of the rollback.
        EXPECT_EQ(rollback_with(&repository, error), error);
    }
    EXPECT_EQ(repository.vocabulary_revision.load(), 3);
    // The first of the two inserts is gone too, in line with the unchanged counter.
    EXPECT_EQ(repo_int(&repository, "SELECT count(*) FROM cards WHERE source_text='w50';"), 0);
    repository_close(&repository);
}

TEST(Repository, PollSeesWritesOfAnotherConnection) {
    Temp_Dir dir;
    std::string path = dir.file("quenlith.db");
    Repository repository{};
    ASSERT_EQ(repository_open(&repository, path), "");
    int64_t last = 0;

    // The first poll always reports a change: the remembered value starts at 0.
    Database_Poll poll = poll_database_changes(&repository, &last);
    EXPECT_TRUE(poll.polled);
    EXPECT_TRUE(poll.changed);
    // The first poll stored the current version in last, so with no write in between the second
    // one finds no change.
    poll = poll_database_changes(&repository, &last);
    EXPECT_TRUE(poll.polled);
    EXPECT_FALSE(poll.changed);

    // Own writes do not move data_version; another connection's commit does.
    repo_exec(&repository, insert_card_sql(1));
    EXPECT_FALSE(poll_database_changes(&repository, &last).changed);
    {
        // A second connection to the same file stands in for another process.
        Raw_Db other(path);
        raw_exec(other.db, insert_card_sql(2));
    }
    poll = poll_database_changes(&repository, &last);
    EXPECT_TRUE(poll.polled);
    EXPECT_TRUE(poll.changed);
    repository_close(&repository);
}

TEST(Repository, PollNeverWaitsForTheLock) {
    Repository repository{};
    ASSERT_EQ(repository_open(&repository, ":memory:"), "");
    // held tells the test that the lock is taken, and release tells the thread to give it up.
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    // The lock has to be held by another thread, since a thread may not try a std::mutex it
    // already owns.
    std::thread holder([&] {
        std::lock_guard<std::mutex> guard(repository.lock);
        held = true;
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Without this wait the poll could run before the thread has the lock, and it would then
    // succeed.
    while (!held) {
        std::this_thread::yield();
    }
    int64_t last = 0;
    Database_Poll poll = poll_database_changes(&repository, &last);
    EXPECT_FALSE(poll.polled);
    // A skipped poll leaves the remembered version alone, so a change made meanwhile is still
    // reported by the next one.
    EXPECT_EQ(last, 0);
    // Must come before join, because the thread keeps the lock and loops until it sees this flag.
    release = true;
    holder.join();
    EXPECT_TRUE(poll_database_changes(&repository, &last).polled);
    repository_close(&repository);
}
