// The cache inventory: classification of the audio folder's asset files and the reclaimable-bytes walk.
// The `--cache-inventory` report over a database snapshot lives in inventory_report.cpp.
#include "storage/inventory.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <dirent.h>
#include <unordered_map>

#include "storage/audio_assets.h"
#include "storage/audio_files.h"
#include "storage/audio_paths.h"
#include "storage/repository.h"

// Classifies the audio files on disk by how strongly the database refers to them, and works out
// how many bytes could be freed under a budget. load_key_states builds a map from key to priority
// and last use, scan_audio_folder looks each file up in it and adds an entry, and
// finish_cache_inventory sorts the entries and walks them. The temporary views must exist on the
// connection before cache_inventory runs. All entries must be added before finishing, since the
// walk needs the complete total. Nothing here deletes a file.
const char* const retention_views_script = R"(
CREATE TEMP VIEW retention_live AS
SELECT g.generation_id,g.audio_key,
CASE WHEN g.complete=0 OR p.preview_kind<>0 THEN 3 ELSE 1 END AS priority
FROM speech_generations g LEFT JOIN retention_plans p ON p.generation_id=g.generation_id AND p.request_key=g.request_key
WHERE g.discarded=0;
CREATE TEMP VIEW retention_refs AS
SELECT cache_key, 4 AS priority FROM card_audio UNION ALL
SELECT cache_key, 4 FROM history_audio UNION ALL
SELECT audio_key, priority FROM retention_live WHERE audio_key<>'' UNION ALL
SELECT sc.cache_key, CASE WHEN chunk.generation_id IS NULL THEN 1 ELSE COALESCE(g.priority,0) END FROM speech_cache sc
LEFT JOIN retention_chunks chunk ON chunk.request_key=sc.request_key
LEFT JOIN retention_live g ON g.generation_id=chunk.generation_id UNION ALL
SELECT sc.cache_key, 2 FROM speech_cache sc
LEFT JOIN retention_chunks chunk USING(request_key)
LEFT JOIN retention_plans p ON p.generation_id=chunk.generation_id
WHERE chunk.generation_id IS NULL OR EXISTS(SELECT 1 FROM retention_live g WHERE g.generation_id=chunk.generation_id)
GROUP BY sc.cache_key HAVING COUNT(DISTINCT COALESCE(NULLIF(p.full_request_key,''),sc.request_key))>1;
)";

const char* asset_class_name(Asset_Class asset_class) {
    switch (asset_class) {
        case Asset_Class::Unreferenced: return "Unreferenced";
        case Asset_Class::Reusable: return "Reusable";
        case Asset_Class::Shared: return "Shared";
        case Asset_Class::Resumable: return "Resumable";
        case Asset_Class::Saved: return "Saved";
    }
    return "Unreferenced";
}

// Keeps array indexes in range: an unknown value is counted as class 0, matching the name
// asset_class_name gives it.
static int class_index(Asset_Class asset_class) {
    int64_t value = int64_t(asset_class);
    return value < 0 || value >= asset_class_count ? 0 : int(value);
}

bool cache_inventory_entry_less(const Cache_Inventory_Entry& a, const Cache_Inventory_Entry& b) {
    // The budget walk in finish_cache_inventory depends on this order: unreferenced files first,
    // then reusable ones from the oldest use.
    if (a.asset_class != b.asset_class) return int64_t(a.asset_class) < int64_t(b.asset_class);
    if (a.last_used_at != b.last_used_at) return a.last_used_at < b.last_used_at;
    if (a.cache_key != b.cache_key) return a.cache_key < b.cache_key;  // byte order
    return a.partial && !b.partial;
}

void cache_inventory_add_entry(Cache_Inventory* inventory, Cache_Inventory_Entry entry) {
    int index = class_index(entry.asset_class);
    inventory->file_counts[size_t(index)] += 1;
    inventory->class_bytes[size_t(index)] += entry.size;
    inventory->total_bytes += entry.size;
    inventory->entries.push_back(std::move(entry));
}

void finish_cache_inventory(Cache_Inventory* inventory, int64_t budget) {
    std::sort(inventory->entries.begin(), inventory->entries.end(), cache_inventory_entry_less);
    int64_t reclaimable = 0;
    // Unreferenced bytes count even under budget; reusable files count only while the rest still
    // exceeds it. With a total of 100, a budget of 60, 10 unreferenced and reusable files of 20,
    // 15 and 5, the sum goes 10, 30, 45 and stops, since 55 fits. Whole files are taken, so the
    // result may fall below the budget.
    for (const Cache_Inventory_Entry& entry : inventory->entries) {
        if (entry.asset_class == Asset_Class::Unreferenced) {
            reclaimable += entry.size;
        } else if (entry.asset_class == Asset_Class::Reusable) {
            if (inventory->total_bytes - reclaimable > budget) reclaimable += entry.size;
        }
    }
    inventory->reclaimable_bytes = reclaimable;
    // With a total of 100, 50 reclaimable and a budget of 30, 20 bytes stay above budget; a
    // negative result becomes 0.
    inventory->protected_over_budget_bytes = std::max<int64_t>(0, inventory->total_bytes - reclaimable - budget);
}

void free_cache_inventory(Cache_Inventory* inventory) { *inventory = Cache_Inventory{}; }

std::string format_cache_inventory_report(const Cache_Inventory& inventory, int64_t budget) {
    std::string report;
    // Large enough for the longest line, whose four 64-bit numbers take at most 20 characters
    // each; snprintf would cut anything longer.
    char line[256];
    for (int index = 0; index < asset_class_count; ++index) {
        std::snprintf(line, sizeof line, "%s: %" PRId64 " files, %" PRId64 " bytes\n",
                      asset_class_name(Asset_Class(index)), inventory.file_counts[size_t(index)],
                      inventory.class_bytes[size_t(index)]);
        report += line;
    }
    std::snprintf(line, sizeof line,
                  "Managed audio: %" PRId64 " bytes; budget: %" PRId64 " bytes; reclaimable: %" PRId64
                  " bytes; protected above budget: %" PRId64 " bytes\n",
                  inventory.total_bytes, budget, inventory.reclaimable_bytes,
                  inventory.protected_over_budget_bytes);
    report += line;
    std::snprintf(line, sizeof line, "Translation cache: %" PRId64 " rows; limit: %" PRId64 " rows\n",
                  inventory.translation_rows, translation_cache_row_limit);
    report += line;
    return report;
}

// ---------------------------------------------------------------------------------------------------------
// Computing the inventory
// ---------------------------------------------------------------------------------------------------------

struct Key_State {
    // Highest priority among the key's references; 0 when it has only an audio_cache row.
    int64_t priority = 0;
    int64_t last_used_at = 0;
};

// Reads every key's priority and last use; refuses stored paths it does not understand.
static std::string load_key_states(Repository* repository, std::unordered_map<std::string, Key_State>* states) {
    Statement statement;
    // Each half of the union fills the other's columns with 0 or '', so MAX takes the priority
    // from the references and the last use and path from audio_cache. A referenced key without an
    // audio_cache row gets last use 0 and an empty path, which passes the path check below.
    std::string error = prepare(repository,
                                "SELECT cache_key, MAX(priority), MAX(last_used), MAX(relative_path) FROM (\n"
                                " SELECT cache_key,priority,0 last_used,'' relative_path FROM retention_refs "
                                "UNION ALL\n SELECT cache_key,0,last_used_at,relative_path FROM audio_cache) "
                                "GROUP BY cache_key;",
                                &statement);
    if (!error.empty()) return error;
    int rc;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
        std::string key = column_string(statement.get(), 0);
        std::string relative_path = column_string(statement.get(), 3);
        // Retention never deletes while the database holds paths it does not understand.
        if (!relative_path.empty() && !audio_asset_path_matches(relative_path, key))
            return "Unrecognized audio cache path; retention deferred";
        (*states)[key] = Key_State{sqlite3_column_int64(statement.get(), 1), sqlite3_column_int64(statement.get(), 2)};
    }
    // The loop also ends on a step error. Accepting a half-read map would make referenced files
    // look unreferenced.
    if (rc != SQLITE_DONE) return database_error(repository);
    return {};
}

// Lists the asset files of the audio folder (regular files only; links and other names are ignored).
static std::string scan_audio_folder(const Repository* repository, const std::unordered_map<std::string, Key_State>& states,
                                     Cache_Inventory* inventory) {
    std::string folder = audio_folder_path(repository);
    if (folder.empty()) return {};
    int folder_fd = open_folder_nofollow(folder);
    // A folder that does not exist is an empty inventory, not a failure; other open errors are
    // reported.
    if (folder_fd == -ENOENT) return {};
    if (folder_fd < 0) return "Could not inspect audio directory";
    DIR* listing = fdopendir(folder_fd);
    if (listing == nullptr) {
        // fdopendir takes over the descriptor only when it succeeds, so it has to be closed here.
        close_file(folder_fd);
        return "Could not enumerate audio files";
    }
    std::string error;
    for (;;) {
        // readdir returns null both at the end and on failure; clearing errno before each call
        // tells the two apart.
        errno = 0;
        struct dirent* item = readdir(listing);
        if (item == nullptr) {
            if (errno != 0) error = "Could not enumerate audio files";
            break;
        }
        std::string name = item->d_name;
        Audio_Asset_Name parsed = parse_audio_asset_file_name(name);
        if (!parsed.ok) continue;
        // Looks the name up relative to the open folder, so the status comes from the same folder
        // that is being listed.
        File_Status status = file_status_at(dirfd(listing), name);
        if (status.kind != File_Kind::Regular) continue;
        Cache_Inventory_Entry entry;
        entry.cache_key = parsed.key;
        entry.size = status.size;
        entry.partial = parsed.staging;
        auto state = states.find(parsed.key);
        // Staging files and keys missing from the map keep the entry's defaults, Unreferenced and
        // last use 0. A staging file does so even when its key is referenced.
        if (!parsed.staging && state != states.end()) {
            int64_t priority = std::clamp<int64_t>(state->second.priority, 0, asset_class_count - 1);
            entry.asset_class = Asset_Class(priority);
            entry.last_used_at = state->second.last_used_at;
        }
        cache_inventory_add_entry(inventory, std::move(entry));
    }
    closedir(listing);  // also closes folder_fd
    return error;
}

std::string cache_inventory(Repository* repository, int64_t budget, Cache_Inventory* inventory) {
    *inventory = Cache_Inventory{};
    if (repository == nullptr || repository->db == nullptr) return database_not_open_error;
    // One transaction lets the priorities and the row count come from the same database state. The
    // folder listing is outside that guarantee, as files can change during the scan.
    std::string error = execute(repository, "BEGIN;");
    if (!error.empty()) return error;

    // Collected in a local and moved out only at the end, so a failure midway leaves *inventory
    // zeroed.
    Cache_Inventory result;
    std::unordered_map<std::string, Key_State> states;
    error = load_key_states(repository, &states);
    if (error.empty()) error = query_int64(repository, "SELECT COUNT(*) FROM translation_cache;", &result.translation_rows);
    if (error.empty()) error = scan_audio_folder(repository, states, &result);
    // Reached on success and on failure alike; the transaction only read, so rolling back loses
    // nothing.
    execute(repository, "ROLLBACK;");
    if (!error.empty()) return error;
    finish_cache_inventory(&result, budget);
    *inventory = std::move(result);
    return {};
}
