// Repository connection, statement helpers, error texts and change tracking. See repository.h for the
// invariants; the schema script and the migration are in schema.cpp.
#include "storage/repository.h"

#include <cstring>

#include "storage/schema.h"
#include "storage/translation_cache.h"

// ---------------------------------------------------------------------------------------------------------
// Error texts
// ---------------------------------------------------------------------------------------------------------

std::string database_error(const Repository* repository) {
    if (repository == nullptr || repository->db == nullptr) {
        return database_not_open_error;
    }
    const char* message = sqlite3_errmsg(repository->db);
    if (message == nullptr || message[0] == '\0') {
        return unknown_sqlite_error;
    }
    return std::string(message);
}

std::string rollback_with(Repository* repository, std::string error) {
    if (repository != nullptr && repository->db != nullptr) {
        sqlite3_exec(repository->db, "ROLLBACK;", nullptr, nullptr, nullptr);
    }
    if (error.empty()) {
        error = unknown_sqlite_error;
    }
    return error;
}

// ---------------------------------------------------------------------------------------------------------
// Statement helpers
// ---------------------------------------------------------------------------------------------------------

std::string prepare(Repository* repository, std::string_view sql, Statement* statement) {
    statement->reset();
    if (repository == nullptr || repository->db == nullptr) {
        return database_not_open_error;
    }
    auto kept = repository->kept_statements.find(sql);
    if (kept != repository->kept_statements.end() && !kept->second.in_use &&
        sqlite3_db_handle(kept->second.statement.get()) != repository->db) {
        repository->kept_statements.erase(kept);  // prepared on a connection that has since been replaced
        kept = repository->kept_statements.end();
    }
    if (kept != repository->kept_statements.end() && !kept->second.in_use) {
        kept->second.in_use = true;
        *statement = Statement(kept->second.statement.get(), Statement_Finalizer{&kept->second.in_use});
        return {};
    }
    bool keep = kept == repository->kept_statements.end() && sql.size() <= kept_statement_max_sql &&
                repository->kept_statements.size() < kept_statement_limit;
    // A NUL-terminated copy: SQLite then reads up to the terminator and stops after the first statement.
    std::string text(sql);
    sqlite3_stmt* handle = nullptr;
    int rc = sqlite3_prepare_v3(repository->db, text.c_str(), -1, keep ? SQLITE_PREPARE_PERSISTENT : 0, &handle,
                                nullptr);
    if (rc != SQLITE_OK || handle == nullptr) {
        sqlite3_finalize(handle);
        // An all-comment or empty text prepares to no statement; that is a caller error, not SQLite's.
        if (rc == SQLITE_OK) {
            return "empty SQL statement";
        }
        return database_error(repository);
    }
    if (!keep) {
        statement->reset(handle);
        return {};
    }
    Kept_Statement& entry = repository->kept_statements[std::move(text)];
    entry.statement.reset(handle);
    entry.in_use = true;
    *statement = Statement(handle, Statement_Finalizer{&entry.in_use});
    return {};
}

std::string execute(Repository* repository, std::string_view sql) {
    if (repository == nullptr || repository->db == nullptr) {
        return database_not_open_error;
    }
    std::string text(sql);
    char* message = nullptr;
    int rc = sqlite3_exec(repository->db, text.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) {
        sqlite3_free(message);
        return {};
    }
    std::string error;
    if (message != nullptr && message[0] != '\0') {
        error = message;
    } else {
        error = database_error(repository);
    }
    sqlite3_free(message);
    return error;
}

std::string query_int64(Repository* repository, std::string_view sql, int64_t* value) {
    *value = 0;
    Statement statement;
    std::string error = prepare(repository, sql, &statement);
    if (!error.empty()) {
        return error;
    }
    if (sqlite3_step(statement.get()) != SQLITE_ROW) {
        return database_error(repository);
    }
    *value = sqlite3_column_int64(statement.get(), 0);
    return {};
}

bool bind_text(sqlite3_stmt* statement, int index, std::string_view text) {
    // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's buffer may go away before the step.
    // A zero-length text is bound as '' (not NULL): every text column is NOT NULL.
    const char* bytes = text.empty() ? "" : text.data();
    return sqlite3_bind_text64(statement, index, bytes, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) == SQLITE_OK;
}

std::string column_string(sqlite3_stmt* statement, int index) {
    const unsigned char* text = sqlite3_column_text(statement, index);
    if (text == nullptr) {
        return {};
    }
    // Up to the first NUL byte, as a C string reader would see it.
    return std::string(reinterpret_cast<const char*>(text));
}

std::string step_done(Repository* repository, sqlite3_stmt* statement) {
    if (sqlite3_step(statement) != SQLITE_DONE) {
        return database_error(repository);
    }
    return {};
}

std::string step_row(Repository* repository, sqlite3_stmt* statement, bool* row) {
    *row = false;
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) {
        return {};
    }
    if (rc != SQLITE_ROW) {
        return database_error(repository);
    }
    *row = true;
    return {};
}

std::string run_statement(Repository* repository, const char* sql, std::initializer_list<std::string_view> texts,
                          std::initializer_list<int64_t> numbers, bool numbers_first, int64_t* changed) {
    Statement statement;
    std::string error = prepare(repository, sql, &statement);
    if (!error.empty()) {
        return error;
    }
    int index = 1;
    auto bind_numbers = [&] {
        for (int64_t value : numbers) {
            if (sqlite3_bind_int64(statement.get(), index++, value) != SQLITE_OK) {
                return false;
            }
        }
        return true;
    };
    auto bind_texts = [&] {
        for (std::string_view text : texts) {
            if (!bind_text(statement.get(), index++, text)) {
                return false;
            }
        }
        return true;
    };
    bool bound = numbers_first ? bind_numbers() && bind_texts() : bind_texts() && bind_numbers();
    if (!bound || sqlite3_step(statement.get()) != SQLITE_DONE) {
        return database_error(repository);
    }
    if (changed != nullptr) {
        *changed = sqlite3_changes64(repository->db);
    }
    return {};
}

std::string rollback_after_statement(Repository* repository, Statement* statement) {
    std::string error = database_error(repository);
    statement->reset();
    return rollback_with(repository, error);
}

std::string commit_or_rollback(Repository* repository) {
    std::string error = execute(repository, "COMMIT;");
    if (!error.empty()) {
        return rollback_with(repository, error);
    }
    return {};
}

bool sql_with_placeholders(std::string_view prefix, std::string_view suffix, int64_t count, bool parenthesized,
                           std::string* sql) {
    sql->clear();
    if (count <= 0) {
        return false;
    }
    const char* placeholder = parenthesized ? "(?)" : "?";
    sql->reserve(prefix.size() + suffix.size() + static_cast<size_t>(count) * 4);
    sql->append(prefix);
    for (int64_t index = 0; index < count; ++index) {
        if (index > 0) {
            sql->push_back(',');
        }
        sql->append(placeholder);
    }
    sql->append(suffix);
    return true;
}

bool suspend_busy_timeout(Repository* repository, int* previous_ms) {
    *previous_ms = 0;
    int64_t value = 0;
    if (!query_int64(repository, "PRAGMA busy_timeout;", &value).empty()) {
        return false;
    }
    *previous_ms = static_cast<int>(value);
    return sqlite3_busy_timeout(repository->db, 0) == SQLITE_OK;
}

// ---------------------------------------------------------------------------------------------------------
// Change tracking
// ---------------------------------------------------------------------------------------------------------

void repository_update_hook(void* data, int operation, const char* database, const char* table,
                            sqlite3_int64 row_id) {
    auto* repository = static_cast<Repository*>(data);
    if (repository == nullptr || table == nullptr) {
        return;
    }
    if (std::strcmp(table, "cards") == 0 || std::strcmp(table, "aliases") == 0 ||
        std::strcmp(table, "card_audio") == 0) {
        repository->vocabulary_changed = true;
    } else if (std::strcmp(table, "history") == 0 || std::strcmp(table, "history_audio") == 0) {
        repository->history_changed = true;
    }
}

int repository_commit_hook(void* data) {
    auto* repository = static_cast<Repository*>(data);
    if (repository == nullptr) {
        return 0;
    }
    if (repository->vocabulary_changed) {
        repository->vocabulary_revision.fetch_add(1);
    }
    if (repository->history_changed) {
        repository->history_revision.fetch_add(1);
    }
    repository->vocabulary_changed = false;
    repository->history_changed = false;
    return 0;  // let the commit proceed
}

void repository_rollback_hook(void* data) {
    auto* repository = static_cast<Repository*>(data);
    if (repository == nullptr) {
        return;
    }
    repository->vocabulary_changed = false;
    repository->history_changed = false;
}

Database_Poll poll_database_changes(Repository* repository, int64_t* last_data_version) {
    Database_Poll poll{};
    if (repository == nullptr) {
        return poll;
    }
    std::unique_lock<std::mutex> guard(repository->lock, std::try_to_lock);
    if (!guard.owns_lock() || repository->db == nullptr) {
        return poll;
    }
    int64_t version = 0;
    if (!query_int64(repository, "PRAGMA data_version;", &version).empty()) {
        return poll;
    }
    guard.unlock();
    poll.polled = true;
    if (version != *last_data_version) {
        *last_data_version = version;
        poll.changed = true;
    }
    return poll;
}

// ---------------------------------------------------------------------------------------------------------
// Opening and closing
// ---------------------------------------------------------------------------------------------------------

std::string repository_directory_of(std::string_view path) {
    if (path == ":memory:") {
        return {};
    }
    if (path.empty()) {
        return ".";
    }
    size_t separator = path.rfind('/');
    if (separator == std::string_view::npos) {
        // A bare file name has no folder of its own: audio storage then reports itself unavailable rather
        // than writing relative to whatever the working folder happens to be.
        return {};
    }
    if (separator == 0) {
        return "/";  // a file in the root folder keeps the separator as its folder
    }
    return std::string(path.substr(0, separator));
}

// Closes the connection without taking the lock; used by open's failure paths (the record is not yet
// shared) and by repository_close (which holds the lock).
static void close_connection_unlocked(Repository* repository) {
    repository->kept_statements.clear();
    if (repository->db != nullptr) {
        sqlite3_update_hook(repository->db, nullptr, nullptr);
        sqlite3_commit_hook(repository->db, nullptr, nullptr);
        sqlite3_rollback_hook(repository->db, nullptr, nullptr);
        sqlite3_close_v2(repository->db);
        repository->db = nullptr;
    }
    repository->file_name.clear();
    repository->directory.clear();
    repository->translation_cache_access.clear();
    repository->translation_cache_access_bytes = 0;
    repository->vocabulary_changed = false;
    repository->history_changed = false;
}

std::string repository_open(Repository* repository, std::string_view path) {
    if (repository == nullptr) {
        return database_not_open_error;
    }
    std::lock_guard<std::mutex> guard(repository->lock);
    close_connection_unlocked(repository);
    repository->directory = repository_directory_of(path);

    std::string path_text(path);
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    int rc = sqlite3_open_v2(path_text.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string error = db != nullptr ? std::string(sqlite3_errmsg(db)) : std::string(sqlite3_errstr(rc));
        if (error.empty()) {
            error = unknown_sqlite_error;
        }
        sqlite3_close_v2(db);
        repository->directory.clear();
        return error;
    }
    repository->db = db;
    // Extended codes make the messages of I/O failures precise. The busy timeout is set before the schema
    // script too (which sets it again), so that switching to WAL waits for another connection that is
    // opening the same file instead of failing at once.
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);

    // SQLite quietly falls back to read-only when the file cannot be written; every user action writes, so
    // such a database is refused here instead of failing later on the first save.
    if (sqlite3_db_readonly(db, "main") == 1) {
        close_connection_unlocked(repository);
        return sqlite3_errstr(SQLITE_READONLY);
    }

    std::string error = schema_apply_locked(repository);
    if (!error.empty()) {
        close_connection_unlocked(repository);
        return error;
    }
    error = schema_migrate_locked(repository);
    if (!error.empty()) {
        close_connection_unlocked(repository);
        return error;
    }

    const char* file_name = sqlite3_db_filename(db, "main");
    repository->file_name = file_name != nullptr ? std::string(file_name) : std::string();
    repository->translation_cache_access.clear();
    repository->translation_cache_access_bytes = 0;
    repository->vocabulary_changed = false;
    repository->history_changed = false;
    repository->vocabulary_revision.fetch_add(1);
    repository->history_revision.fetch_add(1);
    // Installed only now, so that the schema script and the migration never move the counters.
    sqlite3_update_hook(db, repository_update_hook, repository);
    sqlite3_commit_hook(db, repository_commit_hook, repository);
    sqlite3_rollback_hook(db, repository_rollback_hook, repository);
    return {};
}

void repository_close(Repository* repository) {
    if (repository == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(repository->lock);
    // Translation-cache accesses remembered in memory are written back before the connection goes.
    flush_translation_cache_access_locked(repository);
    close_connection_unlocked(repository);
}
