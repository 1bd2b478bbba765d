// Fault injection for storage operations: the Nth SQL authorization on a connection is refused (so the
// statement or transaction command that asks for it fails to prepare), for every N until the operation gets
// through. Each failure must return an error, leave the connection outside any transaction and leave every
// table exactly as it was. Shared by the storage test programs; header-only.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "storage/repository.h"

struct Fault_Plan {
    int countdown = 0;  // refuse the authorization that brings this to 0
    bool fired = false;
};

// An SQLite authorizer that refuses the plan's Nth request once. A rollback is how every failure cleans up;
// refusing it would test nothing of ours, so it is always allowed.
inline int refuse_nth_authorization(void* data, int action, const char* first, const char*, const char*,
                                    const char*) {
    auto* plan = static_cast<Fault_Plan*>(data);
    if (action == SQLITE_TRANSACTION && first != nullptr && std::strcmp(first, "ROLLBACK") == 0) return SQLITE_OK;
    if (plan->fired || --plan->countdown > 0) return SQLITE_OK;
    plan->fired = true;
    return SQLITE_DENY;
}

// Every row of every table of a plain connection, as text, in a fixed order; `tables` empty means all.
inline std::string dump_tables_of(sqlite3* db, std::vector<std::string> tables = {}) {
    auto rows_of = [db](const std::string& sql) {
        std::string text;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "cannot dump: " << sqlite3_errmsg(db) << "\n" << sql;
            return text;
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            for (int column = 0; column < sqlite3_column_count(statement); ++column) {
                const unsigned char* value = sqlite3_column_text(statement, column);
                text += value != nullptr ? reinterpret_cast<const char*>(value) : "<null>";
                text += "|";
            }
            text += "\n";
        }
        sqlite3_finalize(statement);
        return text;
    };
    if (tables.empty()) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;", -1, &statement,
                           nullptr);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        }
        sqlite3_finalize(statement);
    }
    std::string dump;
    for (const std::string& table : tables) {
        dump += "[" + table + "]\n" + rows_of("SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info('" +
                                             table + "') ORDER BY cid;");
        dump += rows_of("SELECT * FROM " + table + " ORDER BY 1,2;");
    }
    return dump;
}

// The same through the repository's own connection, under its lock.
inline std::string dump_repository(Repository* repository) {
    std::lock_guard<std::mutex> guard(repository->lock);
    return dump_tables_of(repository->db);
}

// Runs `operation` with the Nth authorization on the repository's connection refused, for N = 1, 2, … until
// a run in which no refusal happened; `before`, when given, runs ahead of every attempt without faults (to
// read an expected revision, say). After each failing run the database must equal its state before the run.
// A refused best-effort statement (a trim, a use-time mark) is ignored by the operation, which then succeeds;
// the next round compares against the new state, unless `every_fault_fails` says the operation has no
// best-effort statement, in which case a refusal that did not fail it is a fault of its own. Returns the
// number of failing runs.
inline int run_with_every_fault(Repository* repository, const std::function<std::string()>& operation,
                                const std::function<void()>& before = {}, bool every_fault_fails = false) {
    int failures = 0;
    if (repository->db == nullptr) {
        ADD_FAILURE() << "the profile's database did not open";
        return failures;
    }
    for (int n = 1; n < 400; ++n) {
        if (before) before();
        std::string state = dump_repository(repository);
        int64_t vocabulary = repository->vocabulary_revision.load();
        int64_t history = repository->history_revision.load();
        Fault_Plan plan{n, false};
        sqlite3_set_authorizer(repository->db, refuse_nth_authorization, &plan);
        std::string error = operation();
        sqlite3_set_authorizer(repository->db, nullptr, nullptr);
        EXPECT_EQ(sqlite3_get_autocommit(repository->db), 1) << "transaction left open at call " << n;
        if (!plan.fired) {
            EXPECT_EQ(error, "") << "no fault injected, yet it failed";
            return failures;
        }
        EXPECT_TRUE(!every_fault_fails || !error.empty()) << "the refusal at call " << n << " was ignored";
        if (!error.empty()) {
            ++failures;
            EXPECT_EQ(dump_repository(repository), state) << "call " << n << " failed with " << error;
            EXPECT_EQ(repository->vocabulary_revision.load(), vocabulary) << "call " << n;
            EXPECT_EQ(repository->history_revision.load(), history) << "call " << n;
        }
    }
    ADD_FAILURE() << "the operation never got through";
    return failures;
}
