// Credential names, wiping, and the in-memory store.
#include "platform/credential_store.h"

#include <cstring>
#include <string.h>

bool is_known_credential_name(std::string_view name) { return credential_name_index(name) >= 0; }

// The position follows the order of credential_names, so "openai-api-key" gives 2.
int credential_name_index(std::string_view name) {
    for (size_t i = 0; i < credential_count; i++) {
        if (name == credential_names[i]) return int(i);
    }
    return -1;
}

// ---- In-memory store ----------------------------------------------------------------------------------------

// Counts the call and reports whether it is the one made to fail. Caller holds the store's lock.
static bool memory_call_fails_locked(Memory_Credential_Store* store) {
    // Failing calls count too. With `fail_call` at 2, the first call works, the second fails and
    // the third works again.
    store->calls++;
    return store->unavailable || (store->fail_call > 0 && store->calls == store->fail_call);
}

static Credential_Read_Result memory_read_legacy(void* data, std::string_view name, std::string* bytes) {
    auto* store = static_cast<Memory_Credential_Store*>(data);
    // Wiped before any check, so no early return leaves a previous value in the caller's string.
    wipe_string(bytes);
    // Unknown names are refused before the lock and the counter, so they do not shift which call
    // `fail_call` hits.
    if (!is_known_credential_name(name)) return Credential_Read_Result::Error;
    std::lock_guard guard(store->lock);
    // The counting call stands first so that a read is counted even when `reads_fail` makes it
    // fail.
    if (memory_call_fails_locked(store) || store->reads_fail) return Credential_Read_Result::Error;
    auto found = store->values.find(name);
    if (found == store->values.end()) return Credential_Read_Result::Not_Found;
    *bytes = found->second;
    return Credential_Read_Result::Found;
}

static bool memory_read(void* data, std::string_view name, std::string* bytes) {
    return memory_read_legacy(data, name, bytes) == Credential_Read_Result::Found;
}

static bool memory_remove(void* data, std::string_view name);

static bool memory_write(void* data, std::string_view name, std::string_view bytes) {
    auto* store = static_cast<Memory_Credential_Store*>(data);
    if (!is_known_credential_name(name) || bytes.size() > credential_max_bytes) return false;
    // Has to come before the lock is taken: memory_remove locks the same non-recursive mutex. Such
    // a write is counted in `removes`, not in `writes`.
    if (bytes.empty()) return memory_remove(data, name);  // an empty value is never stored
    std::lock_guard guard(store->lock);
    if (memory_call_fails_locked(store)) return false;
    auto found = store->values.find(name);
    if (found != store->values.end()) {
        // The old bytes are wiped first because a longer value may make the string move to a new
        // buffer and release the old one as it was.
        wipe_string(&found->second);
        found->second.assign(bytes);
    } else {
        store->values.emplace(std::string(name), std::string(bytes));
    }
    store->writes++;
    return true;
}

static bool memory_remove(void* data, std::string_view name) {
    auto* store = static_cast<Memory_Credential_Store*>(data);
    if (!is_known_credential_name(name)) return false;
    std::lock_guard guard(store->lock);
    if (memory_call_fails_locked(store)) return false;
    auto found = store->values.find(name);
    // A missing credential still counts as a successful remove.
    if (found != store->values.end()) {
        // Erasing alone would free the memory with the value still in it.
        wipe_string(&found->second);
        store->values.erase(found);
    }
    store->removes++;
    return true;
}

// The table keeps only the raw pointer, which each slot casts back to Memory_Credential_Store.
Credential_Store memory_credential_store(Memory_Credential_Store* store) {
    Credential_Store table;
    table.data = store;
    table.read = memory_read;
    table.write = memory_write;
    table.remove = memory_remove;
    table.read_legacy = memory_read_legacy;
    return table;
}

void free_memory_credential_store(Memory_Credential_Store* store) {
    if (!store) return;
    // The record itself is not deleted and can be used again afterwards. Values are wiped before
    // the clear, which only releases their memory.
    std::lock_guard guard(store->lock);
    for (auto& [name, value] : store->values) wipe_string(&value);
    store->values.clear();
    store->unavailable = false;
    store->reads_fail = false;
    store->fail_call = 0;
    store->calls = 0;
    store->writes = 0;
    store->removes = 0;
}
