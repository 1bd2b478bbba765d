// The cache-retention thread, "Quenlith cache retention". It keeps the caches bounded without ever blocking
// the application: on a connection of its own whose busy timeout is 0 it trims translation_cache to 10,000
// rows (least recently used first, at most 256 per pass), deletes speech generations that can no longer be
// resumed or reused (at most 32 per pass), and deletes unreferenced audio plus reusable audio while the audio
// folder is above the byte budget (at most 32 entries examined per pass). Every deletion is re-checked inside
// its own short write transaction, so a file that became referenced meanwhile is never deleted. Saved card
// and History audio is never deleted.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <string>
#include <string_view>

#include "storage/inventory.h"
#include "storage/repository.h"

// ---------------------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------------------

// The stop signal: a count posted once by stop; every sleep of the worker is a timed wait on it.
struct Retention_Stop {
    std::mutex mutex;
    std::condition_variable wake;
    int32_t count = 0;  // guarded by mutex
};

// Waits up to `timeout_ms` and returns true when the worker must stop. Test seam for the worker's sleeps.
using Retention_Wait = bool (*)(void* data, int64_t timeout_ms);

// Owned by start-up; lives from start to stop. Not copyable.
struct Cache_Retention {
    std::string database_path;         // the profile database, as the repository opened it
    int64_t audio_cache_max_bytes = 0;  // audio byte budget given at start
    Retention_Stop stop;
    pthread_t thread{};
    bool running = false;  // a thread was created and not yet joined
    // When set before start, every sleep of the worker calls this instead of waiting on the stop signal
    // (tests drive passes with it); the stop signal is still checked after each call.
    Retention_Wait wait = nullptr;
    void* wait_data = nullptr;
};

// What one pass asks for next.
enum class Retention_Pass_Result : int64_t {
    Idle = 0,       // nothing left: sleep 300 s
    More_Work = 1,  // work remains: sleep 250 ms
    Failed = 2,     // an error ended the pass: sleep 10 s
};

inline constexpr int64_t retention_idle_sleep_ms = 300000;
inline constexpr int64_t retention_busy_sleep_ms = 250;
inline constexpr int64_t retention_error_sleep_ms = 10000;
inline constexpr int64_t retention_first_wait_ms = 2000;
inline constexpr int translation_trim_per_pass = 256;
inline constexpr int retention_generations_per_pass = 32;
inline constexpr int retention_audio_entries_per_pass = 32;

// ---------------------------------------------------------------------------------------------------------
// Thread
// ---------------------------------------------------------------------------------------------------------

// Copies the path, stores the budget and starts the thread. When the thread cannot be created the record
// stays without a thread and retention does not run. Call on a record that is not running. UI/main thread.
void start_cache_retention(Cache_Retention* retention, std::string_view database_path, int64_t audio_cache_max_bytes);

// Posts the stop signal, joins the thread (which closes its connection first), frees the path and clears the
// record. Does nothing without a thread. Same thread as start.
void stop_cache_retention(Cache_Retention* retention);

// ---------------------------------------------------------------------------------------------------------
// Work of the thread (public for tests and benchmarks; run only by the owner of `connection`)
// ---------------------------------------------------------------------------------------------------------

// Opens `database_path` read-write without creating it into `connection` (no schema, no migration), turns
// on foreign keys and in-memory temporary storage, sets the busy timeout to 0, creates the retention views
// and sets the audio root to the folder of the path. Returns an error text; on error the record is closed.
std::string open_retention_connection(Repository* connection, const std::string& database_path);

// One pass of the worker over an open retention connection with the given budget.
Retention_Pass_Result cache_retention_pass(Repository* connection, int64_t audio_cache_max_bytes);

// The work of a pass after its inventory: trims the translation cache, deletes dead generations and evicts
// audio from `inventory`'s sorted entries, re-checking each against the database before deleting it.
Retention_Pass_Result cache_retention_work(Repository* connection, const Cache_Inventory& inventory,
                                           int64_t audio_cache_max_bytes);

// The sleep that follows a pass with this result, in milliseconds.
int64_t retention_sleep_after(Retention_Pass_Result result);

// The key's retention priority (highest in retention_refs, 0 without one), its audio_cache.last_used_at
// (0 without a row) and whether an audio_cache row exists. Returns an error text.
std::string load_retention_state(Repository* connection, std::string_view cache_key, int64_t* priority,
                                 int64_t* last_used_at, bool* has_row);

// Prepares `sql`, binds `cache_key` as parameter 1, steps once to done. Returns an error text.
std::string execute_with_cache_key(Repository* connection, const char* sql, std::string_view cache_key);
