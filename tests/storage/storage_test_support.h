// Helpers for the storage tests: a second raw SQLite connection to inspect or prepare a database file,
// and small query shortcuts. Failures fail the running test.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "storage/storage.h"

// A plain connection of its own (no hooks, no schema), for building old databases and checking files.
struct Raw_Db {
    sqlite3* db = nullptr;
    explicit Raw_Db(const std::string& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
        if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db);
        }
        sqlite3_busy_timeout(db, 5000);
    }
    ~Raw_Db() { sqlite3_close_v2(db); }
    Raw_Db(const Raw_Db&) = delete;
    Raw_Db& operator=(const Raw_Db&) = delete;
};

inline void raw_exec(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        ADD_FAILURE() << "SQL failed: " << (message ? message : "?") << "\n" << sql;
    }
    sqlite3_free(message);
}

// Column 0 of every row, as text.
inline std::vector<std::string> raw_column(sqlite3* db, const std::string& sql) {
    std::vector<std::string> values;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "prepare failed: " << sqlite3_errmsg(db) << "\n" << sql;
        return values;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(statement, 0);
        values.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    sqlite3_finalize(statement);
    return values;
}

inline int64_t raw_int(sqlite3* db, const std::string& sql) {
    std::vector<std::string> values = raw_column(db, sql);
    if (values.empty()) {
        ADD_FAILURE() << "no row: " << sql;
        return -1;
    }
    return std::stoll(values[0]);
}

// Runs SQL on the repository's own connection under its lock (test set-up only).
inline void repo_exec(Repository* repository, const std::string& sql) {
    std::lock_guard<std::mutex> guard(repository->lock);
    std::string error = execute(repository, sql);
    EXPECT_EQ(error, "") << sql;
}

inline int64_t repo_int(Repository* repository, const std::string& sql) {
    std::lock_guard<std::mutex> guard(repository->lock);
    int64_t value = 0;
    std::string error = query_int64(repository, sql, &value);
    EXPECT_EQ(error, "") << sql;
    return value;
}
