// The hyphenation decision cache.
#include "storage/hyphenation_cache.h"

#include <mutex>

#include "domain/base/hash.h"
#include "storage/repository.h"

// Derives a key for a batch of hyphenation candidates, and reads or stores the batch's decisions
// as a string of 0 and 1. Each text is preceded by its length so that a moved boundary changes the
// hashed material: "ab" and "c" give 2:ab1:c, while "a" and "bc" give 1:a2:bc. Lookup and store
// both take the repository lock before they look at the connection; lookup returns errors as text,
// store stays silent.
static void append_length_prefixed(std::string* out, std::string_view text) {
    *out += std::to_string(text.size());
    *out += ':';
    out->append(text);
}

std::string hyphenation_cache_key(std::string_view identity, std::span<const Hyphenation_Key_Candidate> candidates) {
    std::string material;
    append_length_prefixed(&material, identity);
    for (const Hyphenation_Key_Candidate& candidate : candidates) {
        append_length_prefixed(&material, candidate.left);
        append_length_prefixed(&material, candidate.right);
    }
    return sha256_hex(material);
}

std::string get_cached_hyphenation(Repository* repository, std::string_view key, size_t candidate_count,
                                   std::vector<bool>* decisions, bool* found) {
    // Both outputs are reset first, so every early return reads as a miss with no stale decisions.
    decisions->clear();
    *found = false;
    if (repository == nullptr) return database_not_open_error;
    std::lock_guard<std::mutex> guard(repository->lock);
    if (repository->db == nullptr) return database_not_open_error;
    Statement statement;
    std::string error = prepare(repository, "SELECT decisions FROM hyphenation_cache WHERE cache_key=?;", &statement);
    if (!error.empty()) return error;
    if (!bind_text(statement.get(), 1, key)) return database_error(repository);
    bool row = false;
    error = step_row(repository, statement.get(), &row);
    // A missing row is not an error: the text returned is empty and *found stays false.
    if (!error.empty() || !row) return error;
    std::string text = column_string(statement.get(), 0);
    if (text.size() != candidate_count) return "Invalid cached hyphen cleanup decision count";
    // Parsed into a local vector, so "10x" for three candidates fails at its last character
    // without handing out the first two decisions.
    std::vector<bool> parsed;
    parsed.reserve(text.size());
    for (char decision : text) {
        if (decision != '0' && decision != '1') return "Invalid cached hyphen cleanup decision";
        parsed.push_back(decision == '1');
    }
    *decisions = std::move(parsed);
    *found = true;
    return {};
}

void put_cached_hyphenation(Repository* repository, std::string_view key, const std::vector<bool>& decisions) {
    if (repository == nullptr || decisions.empty()) return;
    std::string text;
    text.reserve(decisions.size());
    for (bool join : decisions) text += join ? '1' : '0';
    std::lock_guard<std::mutex> guard(repository->lock);
    if (repository->db == nullptr) return;
    int previous_timeout = 0;
    // A best-effort write: it must never wait for another connection, so without the suspension it is skipped.
    if (!suspend_busy_timeout(repository, &previous_timeout)) return;
    Statement statement;
    if (prepare(repository, "INSERT INTO hyphenation_cache(cache_key,decisions)\nVALUES(?,?) ON CONFLICT(cache_key) DO NOTHING;",
                &statement)
            .empty() &&
        bind_text(statement.get(), 1, key) && bind_text(statement.get(), 2, text)) {
        sqlite3_step(statement.get());
    }
    // Failures in prepare, bind or step also arrive here, because the timeout belongs to the
    // connection and would otherwise stay suspended for later statements.
    statement.reset();
    sqlite3_busy_timeout(repository->db, previous_timeout);
}
