// The cache inventory: every asset file in the profile's audio folder, classified by the strongest database
// reference to its key, with per-class sizes, what retention may reclaim under the byte budget, and the
// translation-cache row count. The retention thread computes it at the start of every pass; the
// `--cache-inventory` command prints it for a snapshot copy of a profile database.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct Repository;

// ---------------------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------------------

// The values are the retention priorities of audio keys: higher is kept longer.
enum class Asset_Class : int64_t {
    Unreferenced = 0,  // nothing refers to the key (also every staging file)
    Reusable = 1,      // finished speech kept only for reuse
    Shared = 2,        // cached speech used by more than one full request
    Resumable = 3,     // audio of an unfinished generation or of a preview
    Saved = 4,         // a card's or History capture's saved recording
};
inline constexpr int asset_class_count = 5;

// Name of a class as the report prints it ("Unreferenced" … "Saved").
const char* asset_class_name(Asset_Class asset_class);

// One asset file found on disk.
struct Cache_Inventory_Entry {
    Asset_Class asset_class = Asset_Class::Unreferenced;  // 0 for staging files
    int64_t last_used_at = 0;  // Unix ms from the key's audio_cache row; 0 without a row and for staging files
    std::string cache_key;     // the 64 hexadecimal digits of the file name
    int64_t size = 0;          // bytes
    bool partial = false;      // a staging file (name ending in ".part")
};

// Result of cache_inventory; owned by the caller, freed with free_cache_inventory.
struct Cache_Inventory {
    std::vector<Cache_Inventory_Entry> entries;  // sorted by cache_inventory_entry_less
    std::array<int64_t, asset_class_count> file_counts{};  // files per class
    std::array<int64_t, asset_class_count> class_bytes{};  // bytes per class
    int64_t total_bytes = 0;                  // all asset files ("Managed audio")
    int64_t reclaimable_bytes = 0;            // unreferenced plus the oldest reusable needed to reach the budget
    int64_t protected_over_budget_bytes = 0;  // max(0, total - reclaimable - budget)
    int64_t translation_rows = 0;             // rows in translation_cache
};

// The translation cache keeps at most this many rows (the retention thread trims to it).
inline constexpr int64_t translation_cache_row_limit = 10000;

// Creates the temporary views retention_live and retention_refs that define what counts as referenced.
// Run on the retention connection and on the inventory snapshot (never on the shared connection).
extern const char* const retention_views_script;

// ---------------------------------------------------------------------------------------------------------
// Procedures
// ---------------------------------------------------------------------------------------------------------

// Class ascending, then last use ascending (oldest first), then key in byte order, then the staging file
// before the complete file of the same key.
bool cache_inventory_entry_less(const Cache_Inventory_Entry& a, const Cache_Inventory_Entry& b);

// Adds one found file to the counts and the entry list.
void cache_inventory_add_entry(Cache_Inventory* inventory, Cache_Inventory_Entry entry);

// Sorts the entries and computes reclaimable_bytes and protected_over_budget_bytes for `budget` bytes.
void finish_cache_inventory(Cache_Inventory* inventory, int64_t budget);

// Computes the inventory on `repository`'s connection, which must have the temporary views; the audio folder
// is the repository's directory joined with "audio". Runs in one read transaction, ended with a rollback on
// every path. Returns an error text (empty on success); on error *inventory is left zeroed.
// Thread: any thread that owns the connection (the retention thread, the report); no lock is taken.
std::string cache_inventory(Repository* repository, int64_t budget, Cache_Inventory* inventory);

void free_cache_inventory(Cache_Inventory* inventory);

// The seven report lines, each ending in "\n".
std::string format_cache_inventory_report(const Cache_Inventory& inventory, int64_t budget);

// The `--cache-inventory` report for `profile_directory` (used unchanged, never created) with the given audio
// budget: copies quenlith.db and its write-ahead log into a fresh "quenlith-inventory-" folder under $TMPDIR
// (else /tmp), takes the inventory of the copy against the profile's real audio folder, checks that the
// profile did not change meanwhile, removes every copy and the folder, and prints the report on `out`
// (returns 0) or one error line on `err` (returns 1). The profile is only read.
int inspect_profile_cache(const std::string& profile_directory, int64_t budget, FILE* out, FILE* err);
