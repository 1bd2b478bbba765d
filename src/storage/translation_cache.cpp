// The translation cache: batch lookups, stores and the lazy write-back of use times.
#include "storage/translation_cache.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "storage/repository.h"

// Lookup and store both build their keys here, so a change in the layout makes rows stored earlier
// unreachable. The extra 32 bytes cover the fixed parts: at most 9 for "provider:", 1 for its bar,
// 15 for "seg:whole-text|" and 2 for the language bars, 27 in all. For example, "Hi" from en to
// de, split by newline and with no identity, gives "seg:newline|en|de|Hi".
std::string translation_cache_key_for_segmentation(std::string_view text, std::string_view source_language,
                                                   std::string_view target_language,
                                                   Text_Segmentation segmentation,
                                                   std::string_view cache_identity) {
    std::string key;
    key.reserve(text.size() + source_language.size() + target_language.size() + cache_identity.size() + 32);
    if (!cache_identity.empty()) {
        key += "provider:";
        key += cache_identity;
        key += '|';
    }
    if (segmentation == Text_Segmentation::Newline)
        key += "seg:newline|";
    else if (segmentation == Text_Segmentation::Whole_Text)
        key += "seg:whole-text|";
    key += source_language;
    key += '|';
    key += target_language;
    key += '|';
    key += text;
    return key;
}

// ---------------------------------------------------------------------------------------------------------
// Lookup
// ---------------------------------------------------------------------------------------------------------

// At most this many parameters per statement.
static constexpr size_t translation_cache_batch_size = 998;

// Holds the columns of a fetched row until they are copied to every query of the batch that asked
// for its key.
struct Cached_Row {
    std::string translated_text;
    std::string source_language;
};

// Default-constructed results have found false, so a query that no row answers needs no further
// handling.
static std::vector<Translation_Cache_Result> misses(size_t count) {
    return std::vector<Translation_Cache_Result>(count);
}

std::string get_cached_translations(Repository* repository, std::span<const Translation_Cache_Query> queries,
                                    int64_t now_ms, std::vector<Translation_Cache_Result>* results) {
    *results = misses(queries.size());
    if (repository == nullptr || repository->db == nullptr) return database_not_open_error;
    if (queries.empty()) return {};

    // Keys, queries and results share one index, which is how a row found by key gets back to the
    // right query.
    std::vector<std::string> keys;
    keys.reserve(queries.size());
    for (const Translation_Cache_Query& query : queries)
        keys.push_back(translation_cache_key_for_segmentation(query.text, query.source_language, query.target_language,
                                                              query.segmentation, query.cache_identity));

    std::lock_guard<std::mutex> guard(repository->lock);
    // The handle is tested again now that the lock is held, since it may have changed while this
    // thread waited.
    if (repository->db == nullptr) return database_not_open_error;
    // One read transaction around all batches makes them see the same state of the table, even if
    // another connection writes in between.
    std::string error = execute(repository, "BEGIN DEFERRED;");
    if (!error.empty()) return error;

    std::unordered_map<std::string, Cached_Row> rows;
    // With 2000 queries the batches hold 998, 998 and 4 keys, starting at 0, 998 and 1996.
    for (size_t start = 0; start < keys.size(); start += translation_cache_batch_size) {
        size_t count = std::min(translation_cache_batch_size, keys.size() - start);
        std::string sql;
        if (!sql_with_placeholders("SELECT cache_key, translated_text, source_language FROM translation_cache "
                                   "WHERE cache_key IN (",
                                   ");", int64_t(count), false, &sql)) {
            results->clear();
            rollback_with(repository, {});
            return "could not allocate cache batch SQL";
        }
        Statement statement;
        error = prepare(repository, sql, &statement);
        // SQLite numbers parameters from 1, while index restarts at 0 in each batch: in the second
        // batch key 998 goes to parameter 1. The error test in the loop condition also skips
        // binding when prepare failed.
        for (size_t index = 0; error.empty() && index < count; ++index)
            if (!bind_text(statement.get(), int(index) + 1, keys[start + index])) error = database_error(repository);
        if (!error.empty()) {
            statement.reset();
            results->clear();
            return rollback_with(repository, error);
        }
        // An IN query returns rows in no promised order and nothing for a miss, so rows are
        // gathered by key first and matched to the queries afterwards.
        error = step_rows(repository, statement.get(), [&](sqlite3_stmt* row) {
            rows[column_string(row, 0)] = Cached_Row{column_string(row, 1), column_string(row, 2)};
        });
        if (!error.empty()) {
            statement.reset();
            results->clear();
            return rollback_with(repository, error);
        }
        statement.reset();
        // Two queries with the same key both find the one row, which is why its strings are copied
        // and not moved out.
        for (size_t index = 0; index < count; ++index) {
            auto row = rows.find(keys[start + index]);
            if (row == rows.end()) continue;
            Translation_Cache_Result& result = (*results)[start + index];
            result.translated_text = row->second.translated_text;
            result.source_language = row->second.source_language;
            result.found = true;
        }
        rows.clear();
    }
    error = execute(repository, "COMMIT;");
    // A failed commit discards the hits already filled in, so a caller sees either a complete
    // answer or an error.
    if (!error.empty()) {
        results->clear();
        return rollback_with(repository, error);
    }
    // Use times are noted after the commit, so a lookup that failed leaves no trace in the map.
    // This touches memory only; flush_translation_cache_access_locked does the writing.
    for (size_t index = 0; index < keys.size(); ++index)
        if ((*results)[index].found) remember_translation_cache_access_locked(repository, keys[index], now_ms);
    return {};
}

// Clearing alone would keep the vector's capacity; shrink_to_fit asks for that memory to be
// released too.
void free_translation_cache_results(std::vector<Translation_Cache_Result>* results) {
    results->clear();
    results->shrink_to_fit();
}

// ---------------------------------------------------------------------------------------------------------
// Store
// ---------------------------------------------------------------------------------------------------------

std::string put_cached_translations(Repository* repository, std::span<const Translation_Cache_Entry> entries,
                                    int64_t now_ms) {
    if (repository == nullptr || repository->db == nullptr) return database_not_open_error;
    if (entries.empty()) return {};
    std::lock_guard<std::mutex> guard(repository->lock);
    if (repository->db == nullptr) return database_not_open_error;
    // An immediate transaction asks for the write lock at once, so a competing writer is met here
    // and not halfway through the entries.
    std::string error = execute(repository, "BEGIN IMMEDIATE;");
    if (!error.empty()) return error;
    Statement statement;
    // On a clash created_at is left out of the update list and so survives. Here last_used_at
    // takes the new time even if it is earlier, unlike the flush, which moves it only forward.
    error = prepare(repository,
                    "INSERT INTO translation_cache(cache_key, translated_text, source_language, target_language, "
                    "created_at, last_used_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(cache_key) DO UPDATE SET "
                    "translated_text=excluded.translated_text, source_language=excluded.source_language, "
                    "target_language=excluded.target_language, last_used_at=excluded.last_used_at;",
                    &statement);
    if (!error.empty()) return rollback_with(repository, error);
    for (const Translation_Cache_Entry& entry : entries) {
        // A statement that has been stepped must be reset before it can be bound again. If two
        // entries share a key, the later one overwrites the earlier.
        sqlite3_reset(statement.get());
        sqlite3_clear_bindings(statement.get());
        const Translation_Cache_Query& query = entry.query;
        std::string key = translation_cache_key_for_segmentation(query.text, query.source_language,
                                                                 query.target_language, query.segmentation,
                                                                 query.cache_identity);
        // The key uses the requested source language, while the row stores the entry's own. A
        // query for "auto" stored with "fr" is found again under "auto" and returns "fr".
        bool bound = bind_text(statement.get(), 1, key) && bind_text(statement.get(), 2, entry.translated_text) &&
                     bind_text(statement.get(), 3, entry.source_language) &&
                     bind_text(statement.get(), 4, query.target_language) &&
                     sqlite3_bind_int64(statement.get(), 5, now_ms) == SQLITE_OK &&
                     sqlite3_bind_int64(statement.get(), 6, now_ms) == SQLITE_OK;
        // One failed entry undoes the whole call, including the entries stored before it.
        if (!bound || sqlite3_step(statement.get()) != SQLITE_DONE) {
            return rollback_after_statement(repository, &statement);
        }
    }
    statement.reset();
    return commit_or_rollback(repository);
}

// ---------------------------------------------------------------------------------------------------------
// Access map
// ---------------------------------------------------------------------------------------------------------

void remember_translation_cache_access_locked(Repository* repository, const std::string& key, int64_t now_ms) {
    // A known key costs no extra bytes, so its time can still advance when the map is full. Taking
    // the maximum keeps 500 when a slower thread reports 400.
    auto known = repository->translation_cache_access.find(key);
    if (known != repository->translation_cache_access.end()) {
        known->second = std::max(known->second, now_ms);
        return;
    }
    int64_t length = int64_t(key.size());
    // The budget counts key bytes, not map overhead. With 524280 bytes used, a key of 8 bytes
    // still fits exactly, and one of 9 is dropped; losing it costs just a later use time.
    if (repository->translation_cache_access_bytes + length > translation_cache_access_byte_limit) return;
    repository->translation_cache_access.emplace(key, now_ms);
    repository->translation_cache_access_bytes += length;
}

// Map and byte count must be reset together, or the budget would stay used up by keys that are
// gone.
void clear_translation_cache_access_locked(Repository* repository) {
    repository->translation_cache_access.clear();
    repository->translation_cache_access_bytes = 0;
}

void flush_translation_cache_access_locked(Repository* repository) {
    if (repository == nullptr || repository->db == nullptr || repository->translation_cache_access.empty()) return;
    int previous_timeout = 0;
    // The flush must never wait for another connection; without the suspension it is not attempted.
    if (!suspend_busy_timeout(repository, &previous_timeout)) return;
    bool flushed = false;
    if (execute(repository, "BEGIN IMMEDIATE;").empty()) {
        Statement statement;
        // The numbered ?1 serves both as new value and as bound, so it is bound once. A row that
        // is newer or no longer exists matches nothing, and the step still ends in SQLITE_DONE, so
        // neither case fails the flush.
        bool ok = prepare(repository, "UPDATE translation_cache SET last_used_at=?1 WHERE cache_key=?2 AND last_used_at<?1;",
                          &statement)
                      .empty();
        for (const auto& [key, used_at] : repository->translation_cache_access) {
            if (!ok) break;
            ok = sqlite3_bind_int64(statement.get(), 1, used_at) == SQLITE_OK &&
                 bind_text(statement.get(), 2, key) && sqlite3_step(statement.get()) == SQLITE_DONE;
            // Resetting after each step allows the next pair to be bound.
            sqlite3_reset(statement.get());
        }
        statement.reset();
        if (ok && execute(repository, "COMMIT;").empty())
            flushed = true;
        else
            rollback_with(repository, {});
    }
    // The timeout belongs to the connection, which other statements share, so it is restored
    // whether the flush worked or not.
    sqlite3_busy_timeout(repository->db, previous_timeout);
    // The map is emptied only after a successful commit. Repeating a kept map later does no harm,
    // because the update changes only rows with an older time.
    if (flushed) clear_translation_cache_access_locked(repository);
}
