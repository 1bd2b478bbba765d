// The cache-retention thread and its passes (see retention.h).
//
// Invariants of a pass:
// - The connection's busy timeout is 0: whenever the application holds the write lock, retention gives way at
//   once and retries later; it never makes the application wait longer than one short transaction.
// - A row or file is deleted only after the key's state was read again inside the deleting transaction and
//   still matches what the inventory saw; a file is deleted only while a write transaction that found no row
//   and no reference holds the database's write lock, so a publication cannot race with it.
#include "storage/retention.h"

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "domain/base/thread.h"
#include "platform/paths.h"
#include "storage/audio_assets.h"
#include "storage/audio_files.h"
#include "storage/inventory.h"

// The speech generations that can no longer be resumed or reused: discarded ones, and finished non-preview
// ones whose joined audio is not stored and whose chunks are all gone.
static constexpr const char* dead_generations_query =
    "SELECT g.request_key FROM speech_generations g\n"
    "WHERE g.discarded=1 OR (g.complete=1 AND EXISTS(\n"
    " SELECT 1 FROM retention_plans p WHERE p.generation_id=g.generation_id AND p.preview_kind=0)\n"
    " AND NOT EXISTS(SELECT 1 FROM audio_cache a WHERE a.cache_key=g.audio_key)\n"
    " AND NOT EXISTS(SELECT 1 FROM retention_chunks c JOIN speech_cache s USING(request_key)\n"
    " WHERE c.generation_id=g.generation_id)) LIMIT 32";

// ---------------------------------------------------------------------------------------------------------
// Statements
// ---------------------------------------------------------------------------------------------------------

std::string load_retention_state(Repository* connection, std::string_view cache_key, int64_t* priority,
                                 int64_t* last_used_at, bool* has_row) {
    *priority = 0;
    *last_used_at = 0;
    *has_row = false;
    Statement statement;
    std::string error =
        prepare(connection,
                "SELECT COALESCE((SELECT MAX(priority) FROM retention_refs WHERE cache_key=?1),0),\n"
                " COALESCE((SELECT last_used_at FROM audio_cache WHERE cache_key=?1),0),EXISTS(SELECT 1 FROM "
                "audio_cache WHERE cache_key=?1);",
                &statement);
    if (!error.empty()) return error;
    if (!bind_text(statement.get(), 1, cache_key) || sqlite3_step(statement.get()) != SQLITE_ROW)
        return database_error(connection);
    *priority = sqlite3_column_int64(statement.get(), 0);
    *last_used_at = sqlite3_column_int64(statement.get(), 1);
    *has_row = sqlite3_column_int64(statement.get(), 2) != 0;
    return {};
}

std::string execute_with_cache_key(Repository* connection, const char* sql, std::string_view cache_key) {
    return run_statement(connection, sql, {cache_key}, {}, false);
}

// ---------------------------------------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------------------------------------

std::string open_retention_connection(Repository* connection, const std::string& database_path) {
    repository_close(connection);
    sqlite3* db = nullptr;
    // No create flag: a missing database is never created here.
    int rc = sqlite3_open_v2(database_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string error = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return error.empty() ? std::string(unknown_sqlite_error) : error;
    }
    connection->db = db;
    std::string error = execute(connection, "PRAGMA foreign_keys=ON; PRAGMA temp_store=MEMORY;");
    if (error.empty() && sqlite3_busy_timeout(db, 0) != SQLITE_OK) error = database_error(connection);
    if (error.empty()) error = execute(connection, retention_views_script);
    if (!error.empty()) {
        repository_close(connection);
        return error;
    }
    connection->directory = repository_directory_of(database_path);
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// One pass
// ---------------------------------------------------------------------------------------------------------

int64_t retention_sleep_after(Retention_Pass_Result result) {
    switch (result) {
        case Retention_Pass_Result::More_Work: return retention_busy_sleep_ms;
        case Retention_Pass_Result::Failed: return retention_error_sleep_ms;
        case Retention_Pass_Result::Idle: break;
    }
    return retention_idle_sleep_ms;
}

// "BEGIN IMMEDIATE;" on the retention connection. With the busy timeout at 0 it fails at once while the
// application writes; the pass then ends and is retried after the error sleep instead of waiting.
static bool begin_immediate(Repository* connection) { return execute(connection, "BEGIN IMMEDIATE;").empty(); }

static void rollback(Repository* connection) { execute(connection, "ROLLBACK;"); }

enum class Eviction_Step { Done, Skipped, Failed };

// Deletes the rows of one entry after re-checking it (steps 4 to 6 of the eviction).
static Eviction_Step evict_rows(Repository* connection, const Cache_Inventory_Entry& entry, int64_t budget) {
    if (!begin_immediate(connection)) return Eviction_Step::Failed;
    int64_t priority = 0, last_used_at = 0;
    bool has_row = false;
    if (!load_retention_state(connection, entry.cache_key, &priority, &last_used_at, &has_row).empty()) {
        rollback(connection);
        return Eviction_Step::Failed;
    }
    if (priority != int64_t(entry.asset_class) || last_used_at != entry.last_used_at || priority >= 2) {
        rollback(connection);
        return Eviction_Step::Skipped;
    }
    if (entry.asset_class == Asset_Class::Reusable) {
        int64_t stored_bytes = 0;
        if (!query_int64(connection, "SELECT COALESCE(SUM(byte_count),0) FROM audio_cache;", &stored_bytes).empty()) {
            rollback(connection);
            return Eviction_Step::Failed;
        }
        if (stored_bytes <= budget) {
            rollback(connection);
            return Eviction_Step::Skipped;
        }
        if (!execute_with_cache_key(connection, "UPDATE speech_generations SET audio_key='' WHERE audio_key=?;",
                                    entry.cache_key)
                 .empty()) {
            rollback(connection);
            return Eviction_Step::Failed;
        }
    }
    if (!execute_with_cache_key(connection, "DELETE FROM speech_cache WHERE cache_key=?;", entry.cache_key).empty() ||
        !execute_with_cache_key(connection, "DELETE FROM audio_cache WHERE cache_key=?;", entry.cache_key).empty() ||
        !execute(connection, "COMMIT;").empty()) {
        rollback(connection);
        return Eviction_Step::Failed;
    }
    return Eviction_Step::Done;
}

// Deletes the file of one entry while the write lock is held and nothing refers to it (step 7).
static Eviction_Step evict_file(Repository* connection, const Cache_Inventory_Entry& entry, bool* removed) {
    *removed = false;
    if (!begin_immediate(connection)) return Eviction_Step::Failed;
    if (!entry.partial) {
        int64_t priority = 0, last_used_at = 0;
        bool has_row = false;
        if (!load_retention_state(connection, entry.cache_key, &priority, &last_used_at, &has_row).empty()) {
            rollback(connection);
            return Eviction_Step::Failed;
        }
        if (has_row || priority != 0) {
            rollback(connection);
            return Eviction_Step::Skipped;
        }
    }
    int folder_fd = open_folder_nofollow(audio_folder_path(connection));
    if (folder_fd == -ENOENT) {
        rollback(connection);
        return Eviction_Step::Done;
    }
    if (folder_fd < 0) {
        rollback(connection);
        return Eviction_Step::Failed;
    }
    std::string name = audio_asset_file_name(entry.cache_key);
    if (entry.partial) name += ".part";
    int error = remove_regular_file_at(folder_fd, name, removed);
    close_file(folder_fd);
    rollback(connection);
    return error == 0 ? Eviction_Step::Done : Eviction_Step::Failed;
}

Retention_Pass_Result cache_retention_pass(Repository* connection, int64_t audio_cache_max_bytes) {
    Cache_Inventory inventory;
    if (!cache_inventory(connection, audio_cache_max_bytes, &inventory).empty()) return Retention_Pass_Result::Failed;
    Retention_Pass_Result result = cache_retention_work(connection, inventory, audio_cache_max_bytes);
    free_cache_inventory(&inventory);
    return result;
}

Retention_Pass_Result cache_retention_work(Repository* connection, const Cache_Inventory& inventory,
                                           int64_t audio_cache_max_bytes) {
    bool more_work = false;

    // Translation cache: the least recently used rows above the limit, a bounded number per pass.
    if (inventory.translation_rows > translation_cache_row_limit) {
        char sql[512];
        std::snprintf(sql, sizeof sql,
                      "DELETE FROM translation_cache WHERE cache_key IN (\nSELECT cache_key FROM translation_cache "
                      "ORDER BY last_used_at,cache_key\nLIMIT (SELECT MIN(%d,MAX(0,COUNT(*)-%d)) FROM "
                      "translation_cache));",
                      translation_trim_per_pass, int(translation_cache_row_limit));
        if (!execute(connection, sql).empty()) return Retention_Pass_Result::Failed;
        if (inventory.translation_rows >= translation_cache_row_limit + translation_trim_per_pass + 1) more_work = true;
    }

    // Dead generations; their plans, chunk rows and the chunks' speech-cache rows go with them.
    std::string exists_sql = std::string("SELECT EXISTS(") + dead_generations_query + ");";
    int64_t dead = 0;
    if (!query_int64(connection, exists_sql, &dead).empty()) return Retention_Pass_Result::Failed;
    if (dead != 0) {
        std::string delete_sql =
            std::string("DELETE FROM speech_generations WHERE request_key IN (") + dead_generations_query + ");";
        if (!execute(connection, delete_sql).empty()) return Retention_Pass_Result::Failed;
        if (sqlite3_changes64(connection->db) > 0) more_work = true;
    }

    // Audio: unreferenced files, then reusable ones oldest first while the folder is above the budget.
    int64_t running_total = inventory.total_bytes;
    int examined = 0;
    for (const Cache_Inventory_Entry& entry : inventory.entries) {
        if (int64_t(entry.asset_class) >= int64_t(Asset_Class::Shared)) break;
        if (entry.asset_class == Asset_Class::Reusable && running_total <= audio_cache_max_bytes) break;
        if (examined == retention_audio_entries_per_pass) {
            more_work = true;
            break;
        }
        ++examined;
        if (!entry.partial) {
            Eviction_Step step = evict_rows(connection, entry, audio_cache_max_bytes);
            if (step == Eviction_Step::Failed) return Retention_Pass_Result::Failed;
            if (step == Eviction_Step::Skipped) continue;
        }
        bool removed = false;
        Eviction_Step step = evict_file(connection, entry, &removed);
        if (step == Eviction_Step::Failed) return Retention_Pass_Result::Failed;
        if (removed) running_total -= entry.size;
    }
    return more_work ? Retention_Pass_Result::More_Work : Retention_Pass_Result::Idle;
}

// ---------------------------------------------------------------------------------------------------------
// Thread
// ---------------------------------------------------------------------------------------------------------

static bool stop_posted(Retention_Stop* stop) {
    std::lock_guard<std::mutex> guard(stop->mutex);
    return stop->count > 0;
}

// Every sleep of the worker: true when it must stop.
static bool retention_sleep(Cache_Retention* retention, int64_t timeout_ms) {
    if (retention->wait != nullptr) {
        bool stop = retention->wait(retention->wait_data, timeout_ms);
        return stop || stop_posted(&retention->stop);
    }
    std::unique_lock<std::mutex> guard(retention->stop.mutex);
    return retention->stop.wake.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                         [&] { return retention->stop.count > 0; });
}

static void* cache_retention_worker(void* data) {
    auto* retention = static_cast<Cache_Retention*>(data);
    set_current_thread_name("Quenlith cache retention");
    if (retention_sleep(retention, retention_first_wait_ms)) return nullptr;
    Repository connection;
    while (!open_retention_connection(&connection, retention->database_path).empty()) {
        if (retention_sleep(retention, retention_error_sleep_ms)) return nullptr;
    }
    for (;;) {
        Retention_Pass_Result result = cache_retention_pass(&connection, retention->audio_cache_max_bytes);
        if (retention_sleep(retention, retention_sleep_after(result))) break;
    }
    repository_close(&connection);
    return nullptr;
}

void start_cache_retention(Cache_Retention* retention, std::string_view database_path, int64_t audio_cache_max_bytes) {
    if (retention->running) return;
    retention->database_path = std::string(database_path);
    retention->audio_cache_max_bytes = audio_cache_max_bytes;
    {
        std::lock_guard<std::mutex> guard(retention->stop.mutex);
        retention->stop.count = 0;
    }
    retention->running = pthread_create(&retention->thread, nullptr, cache_retention_worker, retention) == 0;
}

void stop_cache_retention(Cache_Retention* retention) {
    if (!retention->running) return;
    {
        std::lock_guard<std::mutex> guard(retention->stop.mutex);
        retention->stop.count += 1;
    }
    retention->stop.wake.notify_all();
    pthread_join(retention->thread, nullptr);
    retention->running = false;
    retention->thread = pthread_t{};
    retention->database_path.clear();
    retention->database_path.shrink_to_fit();
    retention->audio_cache_max_bytes = 0;
    retention->wait = nullptr;
    retention->wait_data = nullptr;
    std::lock_guard<std::mutex> guard(retention->stop.mutex);
    retention->stop.count = 0;
}
