// Schema script and migration of quenlith.db.
//
// The script creates the twelve tables, eight indexes and two triggers of schema 14, each IF NOT EXISTS.
// Columns that older tables lack are added by the migration, which runs in one BEGIN IMMEDIATE transaction
// and re-reads the version inside it, so two processes opening an old database at once migrate it once.
// Every statement here is a constant: nothing from outside is ever part of the SQL text.
#include "storage/schema.h"

#include "domain/base/thread.h"

#include <array>
#include <chrono>
#include <thread>
#include <cstring>
#include <vector>

const char* const schema_connection_script = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA foreign_keys=ON;
PRAGMA busy_timeout=5000;
)sql";

const char* const schema_tables_script = R"sql(
CREATE TABLE IF NOT EXISTS cards (
    id INTEGER PRIMARY KEY,
    source_text TEXT NOT NULL,
    normalized_source TEXT NOT NULL,
    translation TEXT NOT NULL DEFAULT '',
    definition TEXT NOT NULL DEFAULT '',
    source_language TEXT NOT NULL,
    target_language TEXT NOT NULL,
    source_context TEXT NOT NULL DEFAULT '',
    translated_context TEXT NOT NULL DEFAULT '',
    dictionary_json TEXT NOT NULL DEFAULT '',
    state INTEGER NOT NULL DEFAULT 1,
    error_message TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    last_seen_at INTEGER NOT NULL,
    encounter_count INTEGER NOT NULL DEFAULT 1,
    UNIQUE(normalized_source, source_language, target_language)
);
CREATE TABLE IF NOT EXISTS aliases (
    card_id INTEGER NOT NULL REFERENCES cards(id) ON DELETE CASCADE,
    alias TEXT NOT NULL,
    normalized_alias TEXT NOT NULL,
    PRIMARY KEY(card_id, normalized_alias)
);
CREATE INDEX IF NOT EXISTS aliases_normalized_idx ON aliases(normalized_alias);
CREATE TABLE IF NOT EXISTS history (
    id INTEGER PRIMARY KEY,
    input_source INTEGER NOT NULL DEFAULT 0,
    source_text TEXT NOT NULL,
    translated_text TEXT NOT NULL,
    text_segmentation INTEGER NOT NULL DEFAULT 0,
    sentence_source_text TEXT NOT NULL DEFAULT '',
    sentence_segments TEXT NOT NULL DEFAULT '',
    newline_source_text TEXT NOT NULL DEFAULT '',
    newline_segments TEXT NOT NULL DEFAULT '',
    whole_text_source_text TEXT NOT NULL DEFAULT '',
    whole_text_segments TEXT NOT NULL DEFAULT '',
    source_language TEXT NOT NULL,
    target_language TEXT NOT NULL,
    language_overridden INTEGER NOT NULL DEFAULT 0,
    captured_at INTEGER NOT NULL,
    region_x INTEGER NOT NULL,
    region_y INTEGER NOT NULL,
    region_width INTEGER NOT NULL,
    region_height INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS history_captured_idx ON history(captured_at DESC);
CREATE TABLE IF NOT EXISTS translation_cache (
    cache_key TEXT PRIMARY KEY,
    translated_text TEXT NOT NULL,
    source_language TEXT NOT NULL,
    target_language TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    last_used_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS hyphenation_cache (
    cache_key TEXT NOT NULL UNIQUE,
    decisions TEXT NOT NULL CHECK(length(decisions) BETWEEN 1 AND 100)
);
CREATE TRIGGER IF NOT EXISTS hyphenation_cache_limit AFTER INSERT ON hyphenation_cache
BEGIN
    DELETE FROM hyphenation_cache WHERE rowid <= NEW.rowid - 4096;
END;
CREATE TABLE IF NOT EXISTS audio_cache (
    cache_key TEXT PRIMARY KEY,
    relative_path TEXT NOT NULL,
    byte_count INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    last_used_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS card_audio (
    card_id INTEGER PRIMARY KEY REFERENCES cards(id) ON DELETE CASCADE,
    cache_key TEXT NOT NULL REFERENCES audio_cache(cache_key),
    mime_type TEXT NOT NULL,
    voice_id TEXT NOT NULL,
    locale TEXT NOT NULL,
    rate_percent INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS card_audio_cache_idx ON card_audio(cache_key);
CREATE TABLE IF NOT EXISTS history_audio (
    history_id INTEGER PRIMARY KEY REFERENCES history(id) ON DELETE CASCADE,
    cache_key TEXT NOT NULL REFERENCES audio_cache(cache_key),
    mime_type TEXT NOT NULL,
    voice_id TEXT NOT NULL,
    locale TEXT NOT NULL,
    rate_percent INTEGER NOT NULL DEFAULT 0,
    spoken_text TEXT NOT NULL DEFAULT '',
    alignment_json TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS history_audio_cache_idx ON history_audio(cache_key);
CREATE TABLE IF NOT EXISTS speech_cache (
    request_key TEXT PRIMARY KEY,
    cache_key TEXT NOT NULL REFERENCES audio_cache(cache_key),
    voice_id TEXT NOT NULL,
    voice_display_name TEXT NOT NULL,
    locale TEXT NOT NULL,
    rate_percent INTEGER NOT NULL DEFAULT 0,
    alignment_json TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    last_used_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS speech_cache_audio_idx ON speech_cache(cache_key);
CREATE TABLE IF NOT EXISTS speech_generations (
    request_key TEXT PRIMARY KEY,
    generation_id TEXT NOT NULL,
    voice_id TEXT NOT NULL,
    complete INTEGER NOT NULL DEFAULT 0,
    discarded INTEGER NOT NULL DEFAULT 0,
    audio_key TEXT NOT NULL DEFAULT '',
    total_chunks INTEGER NOT NULL DEFAULT 0,
    ready_chunks INTEGER NOT NULL DEFAULT 0,
    ready_utf8 INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS translation_cache_lru ON translation_cache(last_used_at,cache_key);
CREATE INDEX IF NOT EXISTS speech_generations_audio ON speech_generations(audio_key);
CREATE TABLE IF NOT EXISTS retention_plans (
    generation_id TEXT PRIMARY KEY,
    request_key TEXT UNIQUE NOT NULL REFERENCES speech_generations(request_key) ON DELETE CASCADE,
    full_request_key TEXT NOT NULL,
    preview_kind INTEGER NOT NULL,
    item_id INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS retention_chunks (
    request_key TEXT PRIMARY KEY,
    generation_id TEXT NOT NULL REFERENCES retention_plans(generation_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS retention_chunks_generation ON retention_chunks(generation_id);
CREATE TRIGGER IF NOT EXISTS retention_drop_chunk_request BEFORE DELETE ON retention_chunks
BEGIN
    DELETE FROM speech_cache WHERE request_key=OLD.request_key;
END;
)sql";

std::string schema_apply_locked(Repository* repository) {
    // Switching a new file to WAL needs the file to itself; SQLite reports busy at once (without its busy
    // handler) while another connection is opening the same file, so that one step is retried for as long
    // as the busy timeout would have waited.
    std::string error;
    int64_t deadline = monotonic_ms() + 5000;
    for (;;) {
        error = execute(repository, schema_connection_script);
        int code = sqlite3_errcode(repository->db) & 0xff;
        if (error.empty() || (code != SQLITE_BUSY && code != SQLITE_LOCKED) || monotonic_ms() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!error.empty()) {
        return error;
    }
    // One transaction: a database whose tables clash with ours (another program's file) fails part-way
    // through and must not keep the tables created before the clash. IMMEDIATE takes the write lock up
    // front (waiting for the busy timeout): a deferred transaction that later upgrades fails at once when
    // another connection created the tables in the meantime.
    error = execute(repository, "BEGIN IMMEDIATE;");
    if (!error.empty()) {
        return error;
    }
    error = execute(repository, schema_tables_script);
    if (!error.empty()) {
        return rollback_with(repository, error);
    }
    return commit_or_rollback(repository);
}

// ---------------------------------------------------------------------------------------------------------
// Migration
// ---------------------------------------------------------------------------------------------------------

struct History_Column {
    const char* name;
    const char* declaration;
};

// The History columns added since the first schema, in the order they are added.
static constexpr std::array<History_Column, 7> history_columns = {{
    {"text_segmentation", "INTEGER NOT NULL DEFAULT 0"},
    {"sentence_source_text", "TEXT NOT NULL DEFAULT ''"},
    {"sentence_segments", "TEXT NOT NULL DEFAULT ''"},
    {"newline_source_text", "TEXT NOT NULL DEFAULT ''"},
    {"newline_segments", "TEXT NOT NULL DEFAULT ''"},
    {"whole_text_source_text", "TEXT NOT NULL DEFAULT ''"},
    {"whole_text_segments", "TEXT NOT NULL DEFAULT ''"},
}};

// Names of the columns of one table, from PRAGMA table_info (column 1). A table without rows in the probe
// (missing table) gives an empty list, so every column counts as missing.
static std::string probe_columns_locked(Repository* repository, const char* pragma, std::vector<std::string>* names) {
    names->clear();
    Statement statement;
    std::string error = prepare(repository, pragma, &statement);
    if (!error.empty()) {
        return error;
    }
    return step_rows(repository, statement.get(), [&](sqlite3_stmt* row) { names->push_back(column_string(row, 1)); });
}

static bool has_column(const std::vector<std::string>& names, const char* name) {
    for (const std::string& column : names) {
        if (column == name) {
            return true;
        }
    }
    return false;
}

std::string schema_migrate_locked(Repository* repository) {
    int64_t version = 0;
    std::string error = query_int64(repository, "PRAGMA user_version;", &version);
    if (!error.empty()) {
        return error;
    }
    if (version > 13) {
        return {};
    }
    error = execute(repository, "BEGIN IMMEDIATE;");
    if (!error.empty()) {
        return error;
    }
    // Another connection may have migrated between the first read and taking the write lock.
    error = query_int64(repository, "PRAGMA user_version;", &version);
    if (!error.empty()) {
        return rollback_with(repository, error);
    }
    if (version >= schema_version) {
        execute(repository, "ROLLBACK;");
        return {};
    }
    const int64_t old_version = version;

    std::vector<std::string> history_names;
    std::vector<std::string> card_names;
    std::vector<std::string> speech_names;
    std::vector<std::string> history_audio_names;
    struct Probe {
        const char* pragma;
        std::vector<std::string>* names;
    } probes[] = {
        {"PRAGMA table_info(history);", &history_names},
        {"PRAGMA table_info(cards);", &card_names},
        {"PRAGMA table_info(speech_cache);", &speech_names},
        {"PRAGMA table_info(history_audio);", &history_audio_names},
    };
    for (const Probe& probe : probes) {
        error = probe_columns_locked(repository, probe.pragma, probe.names);
        if (!error.empty()) {
            return rollback_with(repository, error);
        }
    }

    // Tables of another program that happen to share our names must not be altered: every schema version
    // had these columns.
    if (!has_column(card_names, "normalized_source") || !has_column(card_names, "source_language") ||
        !has_column(history_names, "source_text") || !has_column(history_names, "captured_at")) {
        return rollback_with(repository, foreign_database_error);
    }

    std::vector<std::string> changes;
    if (!has_column(history_names, "input_source")) {
        changes.emplace_back("ALTER TABLE history ADD COLUMN input_source INTEGER NOT NULL DEFAULT 0;");
    }
    for (const History_Column& column : history_columns) {
        if (!has_column(history_names, column.name)) {
            changes.push_back(std::string("ALTER TABLE history ADD COLUMN ") + column.name + " " +
                              column.declaration + ";");
        }
    }
    if (old_version <= 7) {
        // Older captures become Sentence captures whose segments hold the old translation text (line form).
        changes.emplace_back(
            "UPDATE history SET sentence_source_text=source_text, sentence_segments=translated_text "
            "WHERE sentence_segments='' AND translated_text<>'';");
    }
    if (old_version <= 3) {
        changes.emplace_back("UPDATE history SET input_source=1 WHERE input_source<>0;");
    }
    if (!has_column(card_names, "definition")) {
        changes.emplace_back("ALTER TABLE cards ADD COLUMN definition TEXT NOT NULL DEFAULT '';");
    }
    if (!has_column(card_names, "dictionary_json")) {
        changes.emplace_back("ALTER TABLE cards ADD COLUMN dictionary_json TEXT NOT NULL DEFAULT '';");
    }
    if (!has_column(speech_names, "alignment_json")) {
        changes.emplace_back("ALTER TABLE speech_cache ADD COLUMN alignment_json TEXT NOT NULL DEFAULT '';");
    }
    if (!has_column(history_audio_names, "spoken_text")) {
        changes.emplace_back("ALTER TABLE history_audio ADD COLUMN spoken_text TEXT NOT NULL DEFAULT '';");
    }
    if (!has_column(history_audio_names, "alignment_json")) {
        changes.emplace_back("ALTER TABLE history_audio ADD COLUMN alignment_json TEXT NOT NULL DEFAULT '';");
    }
    changes.emplace_back("DROP TABLE IF EXISTS card_definitions; DROP TABLE IF EXISTS card_definition_sets;");
    changes.emplace_back("PRAGMA user_version=14;");

    for (const std::string& change : changes) {
        error = execute(repository, change);
        if (!error.empty()) {
            return rollback_with(repository, error);
        }
    }
    return commit_or_rollback(repository);
}
