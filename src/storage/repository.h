// The profile database connection shared by the UI thread and every worker thread.
//
// One Repository record holds the single SQLite connection (full-mutex, WAL, 5,000 ms busy timeout), the
// exclusive lock that serialises all use of it, and the change tracking: two revision counters bumped by the
// commit hook, one for the vocabulary tables (cards, aliases, card_audio) and one for History (history,
// history_audio), and a poll of PRAGMA data_version that notices commits made by other connections.
//
// Invariants:
//   - db is non-null exactly between a successful repository_open and repository_close.
//   - The pending flags are false outside a transaction; the rollback hook clears them, so a failed write
//     never moves a revision counter. One committed transaction moves each counter by at most 1.
//   - The revision counters only ever grow; repository_close does not reset them.
//   - The lock is not recursive. Every public storage operation takes it once for its whole duration;
//     procedures whose names end in _locked expect the caller to hold it, and so do the statement helpers.
//
// Errors are texts: empty means success. Texts that come from SQLite are copies of the connection's message.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

// ---------------------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------------------

// Ends a prepared statement's use when it goes out of scope; no statement's use outlives an operation. A
// statement the repository keeps (see `prepare`) is reset, its bindings cleared and handed back; any other
// statement is finalized.
struct Statement_Finalizer {
    bool* in_use = nullptr;  // the kept statement's flag; null: finalize

    void operator()(sqlite3_stmt* statement) const {
        if (in_use == nullptr) {
            sqlite3_finalize(statement);
            return;
        }
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        *in_use = false;
    }
};
using Statement = std::unique_ptr<sqlite3_stmt, Statement_Finalizer>;

// A statement the repository keeps prepared between operations, and whether an operation is using it.
struct Kept_Statement {
    Statement statement;
    bool in_use = false;
};

struct Sql_Text_Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

struct Repository {
    sqlite3* db = nullptr;   // null while closed
    std::string file_name;   // SQLite's file name of schema "main"; empty for an in-memory database
    std::string directory;   // folder part of the opened path; root of the stored audio paths; empty for ":memory:"
    std::mutex lock;         // exclusive, not recursive
    std::atomic<int64_t> vocabulary_revision{0};  // +1 per committed transaction touching cards/aliases/card_audio
    std::atomic<int64_t> history_revision{0};     // +1 per committed transaction touching history/history_audio
    bool vocabulary_changed = false;  // pending flag of the running transaction (hooks only, under the lock)
    bool history_changed = false;     // pending flag of the running transaction (hooks only, under the lock)
    // Translation-cache lookups remembered in memory and written back lazily: cache key -> last use (Unix ms).
    std::unordered_map<std::string, int64_t> translation_cache_access;
    int64_t translation_cache_access_bytes = 0;  // total bytes of the keys in that map
    // Statements kept prepared by their SQL text (under the lock; finalized before the connection closes).
    std::unordered_map<std::string, Kept_Statement, Sql_Text_Hash, std::equal_to<>> kept_statements;
};

// Result of poll_database_changes.
struct Database_Poll {
    bool polled = false;   // the lock was free, the database open and the data version read
    bool changed = false;  // the data version differs from the one the caller remembered
};

// Fixed error texts.
inline constexpr const char* database_not_open_error = "database is not open";
inline constexpr const char* unknown_sqlite_error = "unknown SQLite error";
inline constexpr const char* sqlite_message_allocation_error = "SQLite error (message allocation failed)";
inline constexpr const char* sql_allocation_error = "could not allocate SQL";
inline constexpr const char* database_path_allocation_error = "could not allocate database path";

// ---------------------------------------------------------------------------------------------------------
// Connection (the thread that owns the record; the shared record is opened at start-up, closed at shut-down)
// ---------------------------------------------------------------------------------------------------------

// Opens or creates the database at `path` (":memory:" exactly gives an in-memory database), runs the schema
// script and the migration, then installs the change hooks and moves both revision counters by 1. A
// read-only, corrupt or foreign file gives an error and is left as it was. On failure the record is closed.
std::string repository_open(Repository* repository, std::string_view path);

// Under the lock: writes back remembered translation-cache accesses, closes the connection, frees the map
// and the directory. Safe on a closed record; the lock and the counters stay usable.
void repository_close(Repository* repository);

// Folder part of a database path: "." for an empty path, empty for ":memory:" and for a bare file name,
// "/" for a file in the root folder. Pure.
std::string repository_directory_of(std::string_view path);

// ---------------------------------------------------------------------------------------------------------
// Statement helpers (caller holds the lock, or owns a private connection)
// ---------------------------------------------------------------------------------------------------------

// Prepares the first statement of `sql`; a further statement in the text is ignored. The statement is kept
// prepared for the next operation with the same text (up to `kept_statement_limit` texts of at most
// `kept_statement_max_sql` bytes); an operation that needs a text already in use gets a statement of its own.
inline constexpr size_t kept_statement_limit = 96;
inline constexpr size_t kept_statement_max_sql = 4096;
std::string prepare(Repository* repository, std::string_view sql, Statement* statement);
// Runs a text that may hold several statements ("BEGIN IMMEDIATE;", "COMMIT;", the schema script).
std::string execute(Repository* repository, std::string_view sql);
// Column 0 of the first row as a 64-bit integer; no row gives the connection's error text and 0.
std::string query_int64(Repository* repository, std::string_view sql, int64_t* value);
// Binds a copy of `text` (SQLite keeps its own copy). False when SQLite refuses.
bool bind_text(sqlite3_stmt* statement, int index, std::string_view text);
// Owned copy of a text column up to its first NUL byte; NULL gives "".
std::string column_string(sqlite3_stmt* statement, int index);
// The connection's current error message, or one of the fixed texts. Never empty.
std::string database_error(const Repository* repository);
// Executes "ROLLBACK;" (its own result ignored) and returns `error`, so a failed write reads
// `return rollback_with(repository, error);`.
std::string rollback_with(Repository* repository, std::string error);
// prefix + count placeholders joined by "," ("(?)" each when parenthesized, else "?") + suffix. A count of
// 0 or less gives false and leaves `sql` empty.
bool sql_with_placeholders(std::string_view prefix, std::string_view suffix, int64_t count, bool parenthesized,
                           std::string* sql);

// Steps a statement that returns no row to its end; the connection's error text when it does not end.
std::string step_done(Repository* repository, sqlite3_stmt* statement);
// Steps once for at most one row: *row is true when one came, false (with no error) when the statement ended.
std::string step_row(Repository* repository, sqlite3_stmt* statement, bool* row);
// Steps through every row, calling on_row(statement) for each; the connection's error text when a step fails
// (rows read before it have been handed to on_row).
template <typename On_Row>
std::string step_rows(Repository* repository, sqlite3_stmt* statement, On_Row on_row) {
    for (;;) {
        int rc = sqlite3_step(statement);
        if (rc == SQLITE_DONE) {
            return {};
        }
        if (rc != SQLITE_ROW) {
            return database_error(repository);
        }
        on_row(statement);
    }
}
// Binds `texts` and `numbers` as parameters 1, 2, … (the numbers first when `numbers_first`), steps to the end
// and, when `changed` is given, reports the rows changed. For the small one-statement updates and deletes.
std::string run_statement(Repository* repository, const char* sql, std::initializer_list<std::string_view> texts,
                          std::initializer_list<int64_t> numbers, bool numbers_first, int64_t* changed = nullptr);

// Inside a transaction, after a bind or step of `statement` failed: takes the connection's error text,
// finalizes the statement, executes "ROLLBACK;" and returns that text.
std::string rollback_after_statement(Repository* repository, Statement* statement);
// Executes "COMMIT;"; when it fails, "ROLLBACK;" and the commit's error text.
std::string commit_or_rollback(Repository* repository);

// Reads the busy timeout and sets it to 0 so that a best-effort write fails at once instead of waiting for
// another connection. True when 0 was set; the caller restores `previous_ms` with sqlite3_busy_timeout.
bool suspend_busy_timeout(Repository* repository, int* previous_ms);

// ---------------------------------------------------------------------------------------------------------
// Change tracking
// ---------------------------------------------------------------------------------------------------------

// The SQLite hook callbacks; user data is the Repository. Installed by repository_open.
void repository_update_hook(void* repository, int operation, const char* database, const char* table,
                            sqlite3_int64 row_id);
int repository_commit_hook(void* repository);
void repository_rollback_hook(void* repository);

// Never blocks: tries the lock and, when it is free and the database open, reads PRAGMA data_version. When
// the value differs from *last_data_version (0 at first), stores it and reports changed. polled is false
// when the lock was busy, the database closed or the pragma failed. Any thread; the UI calls it at most
// every 500 ms.
Database_Poll poll_database_changes(Repository* repository, int64_t* last_data_version);
