// The credential store: where the user's service keys and regions are kept, outside settings.json.
//
// `Credential_Store` is a procedure table over six named credentials (credential_names.h). Two
// implementations: the Secret Service through libsecret (the desktop program's store; items are named
// "Quenlith/<name>" and carry the `target` and `user` attributes the cleanup tool deletes), and an
// in-memory store for tests and for running without a keyring. Every operation refuses names other than
// the six. Values are at most 2,560 bytes. Strings that held a value are wiped before they are released.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "domain/base/wipe.h"
#include "platform/credential_names.h"

// ---------------------------------------------------------------------------------------------------------
// The procedure table
// ---------------------------------------------------------------------------------------------------------

enum class Credential_Read_Result : int32_t { Not_Found = 0, Found = 1, Error = 2 };

// Every slot runs on the calling thread (the UI thread in the program) and may block on the store.
// `bytes` outputs are owned by the caller, who wipes them (wipe_string) when done.
struct Credential_Store {
    void* data = nullptr;
    // Found: `bytes` holds the value. Absent and unreadable credentials both give false and empty bytes.
    bool (*read)(void* data, std::string_view name, std::string* bytes) = nullptr;
    // Stores the value, replacing an existing one (no other copy of the credential keeps an older value); an
    // empty value deletes the credential instead. False for an unknown name, more than 2,560 bytes, or a store
    // that refused.
    bool (*write)(void* data, std::string_view name, std::string_view bytes) = nullptr;
    // Deletes the credential; deleting a missing one succeeds.
    bool (*remove)(void* data, std::string_view name) = nullptr;
    // Like `read`, but tells "not stored" apart from "could not be read" (store locked or unavailable).
    Credential_Read_Result (*read_legacy)(void* data, std::string_view name, std::string* bytes) = nullptr;
};

// True for the six names of credential_names.h, compared byte for byte.
bool is_known_credential_name(std::string_view name);
// Index of the name in credential_names, or -1.
int credential_name_index(std::string_view name);


// ---------------------------------------------------------------------------------------------------------
// Secret Service store (libsecret)
// ---------------------------------------------------------------------------------------------------------

// Told the operation ("read", "write" or "delete"), the error code (a GLib error code; -1 when no
// Secret Service could be reached, -2 when the keyring is locked) and the message after every failure,
// and after every write (code 0 after success). Never given a credential value.
using Credential_Observer = void (*)(void* user_data, const char* operation, int64_t code, std::string_view message);

struct Secret_Service_Credential_Store {
    std::string target_prefix = credential_target_prefix;  // the item's `target` and label: prefix + name
    Credential_Observer observer = nullptr;                 // optional; the program sets none
    void* observer_data = nullptr;
};

// The table over `store`, which must outlive it. Calls never prompt the user: a locked keyring is an
// error, and no message bus is started when the session has none.
Credential_Store secret_service_credential_store(Secret_Service_Credential_Store* store);

Credential_Read_Result secret_service_credentials_read_legacy(void* store, std::string_view name, std::string* bytes);
bool secret_service_credentials_read(void* store, std::string_view name, std::string* bytes);
bool secret_service_credentials_write(void* store, std::string_view name, std::string_view bytes);
bool secret_service_credentials_delete(void* store, std::string_view name);

// ---------------------------------------------------------------------------------------------------------
// In-memory store
// ---------------------------------------------------------------------------------------------------------

// Values live in this record only. Its lock makes it safe to share between threads. The fault fields let
// tests stand in for a locked keyring or a store that fails one particular call.
struct Memory_Credential_Store {
    std::mutex lock;
    std::map<std::string, std::string, std::less<>> values;  // by credential name
    bool unavailable = false;   // every call fails (reads report Error), as with a locked keyring
    bool reads_fail = false;    // only reads fail (Error); writes and deletes work
    int64_t fail_call = 0;      // when > 0, the call with this number (counting every call from 1) fails
    int64_t calls = 0;          // calls made so far
    int64_t writes = 0;         // successful writes
    int64_t removes = 0;        // successful deletes
};

// The table over `store`, which must outlive it.
Credential_Store memory_credential_store(Memory_Credential_Store* store);

// Wipes and drops every stored value; resets the counters and fault fields.
void free_memory_credential_store(Memory_Credential_Store* store);
