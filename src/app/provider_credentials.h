// The user's service keys in memory, and how they reach the provider clients and the credential store.
//
// The six values travel together as `Provider_Credentials`. The Settings page edits one set (`edited`) and
// keeps the set last read or saved (`saved`); both live in `Credentials_State`, which the UI state embeds.
// At UI start the keys are read from the store, decide which providers are primary and are given to the
// provider clients; the Settings page's Save writes them back through save_provider_credentials.
//
// Provider clients take their keys through `Credential_Clients`, a table of setter slots: an empty slot
// means the client does not exist (yet) and is skipped. Nothing here checks a key beyond its length and
// characters; the services accept or refuse them.
//
// Key hygiene: every string that held a key is wiped (explicit_bzero) before it is released, in every copy.
// All procedures run on the UI thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "app/app.h"
#include "platform/credential_store.h"

// ---------------------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------------------

// The six credentials, in the fixed order of credential_names.h. UTF-8, owned.
struct Provider_Credentials {
    std::string azure_translator_key;
    std::string azure_translator_region;
    std::string openai_api_key;
    std::string azure_speech_key;
    std::string azure_speech_region;
    std::string elevenlabs_api_key;
};

// The provider clients that take keys, in the order they are updated.
enum class Credential_Client : int32_t {
    Azure_Translation = 0,  // translator key and region, speech key and region
    Azure_Dictionary = 1,   // translator key and region; empty speech key and region
    OpenAI_Dictionary = 2,  // OpenAI key
    OpenAI_Translation = 3, // OpenAI key
    ElevenLabs = 4,         // ElevenLabs key
};
inline constexpr size_t credential_client_count = 5;

// One client's setter: copies what it needs of `credentials`, swaps it in under the client's own lock and
// bumps the client's settings generation. False only when the copies could not be made; the client then
// keeps its old keys. Called on the UI thread.
struct Credential_Client_Slot {
    void* client = nullptr;
    bool (*set_credentials)(void* client, const Provider_Credentials& credentials) = nullptr;
};

// The clients and the router, as start-up built them. Empty slots are skipped.
struct Credential_Clients {
    std::array<Credential_Client_Slot, credential_client_count> slots{};
    // Brings the router's primary translation and speech flags in line with the settings: a flag that
    // differs is exchanged atomically and the router epoch incremented. Empty: no router.
    void* router = nullptr;
    void (*update_router)(void* router, const Settings& settings) = nullptr;
};

// What the credential procedures need of the rest of the UI, as slots; empty ones mean "not there".
struct Credential_UI_Hooks {
    void* data = nullptr;
    // True while a scan request runs (the scan controller exists and is busy). Empty: no scan controller,
    // so never busy.
    bool (*scan_running)(void* data) = nullptr;
    // Discards the undo histories of the four service-key text fields (their buffers are wiped).
    void (*discard_key_field_histories)(void* data) = nullptr;
};

// The credential part of the UI state (embedded in UI_State).
struct Credentials_State {
    Provider_Credentials edited;  // bound to the Settings key fields
    Provider_Credentials saved;   // as last read or saved; equal to `edited` when nothing is unsaved
    bool has_key = false;         // a service key (not a region) is present after trimming
    bool paste_rejected = false;  // a paste into the ElevenLabs key field was refused
    // Per credential (credential_names order): it could not be read at start (store locked or
    // unavailable), so its stored value is unknown. A save leaves such a credential alone unless the user
    // typed a new value for it, so a key is never deleted because it could not be shown.
    std::array<bool, credential_count> unreadable{};
    Credential_Store store;       // copy of main's table
    Credential_Clients clients;
    Credential_UI_Hooks hooks;
};

// ---------------------------------------------------------------------------------------------------------
// Procedures
// ---------------------------------------------------------------------------------------------------------

// The field of credential `index` (credential_names order); null outside 0..5.
std::string* provider_credential_field(Provider_Credentials* credentials, size_t index);
const std::string* provider_credential_field(const Provider_Credentials* credentials, size_t index);

// Deep copy into `out` (whose old contents are wiped first). Returns false only when the copy could not be
// made, leaving `out` empty.
bool clone_settings_credentials(const Provider_Credentials& source, Provider_Credentials* out);

// Wipes and releases the six strings; safe on an empty record.
void free_provider_credentials(Provider_Credentials* credentials);

bool provider_credentials_equal(const Provider_Credentials& a, const Provider_Credentials& b);

// True when `value` is not empty after trimming white space at both ends.
bool credential_value_present(std::string_view value);

// A key usable for a request: present after trimming, and every byte printable ASCII without space
// (33..126).
bool credential_key_valid(std::string_view key);

// What the ElevenLabs key field accepts as it is typed or pasted: nothing, or at most 2,560 bytes that are all
// printable ASCII without space (33..126).
bool elevenlabs_key_field_valid(std::string_view key);

// Wipes and releases everything in the state; resets it.
void free_credentials_state(Credentials_State* state);

// The reading at UI start: the six values into `edited` (absent or unreadable ones empty, unreadable ones
// marked), a clone into `saved`, the paste flag cleared, provider selection reconciled on the App's settings
// and the keys applied to the clients. Returns what apply_provider_credentials returned.
bool load_provider_credentials(App* app, Credentials_State* state);

// Makes the primary providers follow the keys that are present: a primary provider without a key gives way
// to the other one when that one has a key. Does nothing for a null settings pointer.
void reconcile_provider_selection(Settings* settings, const Provider_Credentials& credentials);

// Gives the edited keys to the clients that exist (in Credential_Client order), updates the router and the
// has-key flag. On the first client failure: status Error with that client's message, later clients keep
// their old keys, returns false.
bool apply_provider_credentials(App* app, Credentials_State* state);

// The Settings page's Save: checks, writes or deletes the six credentials, reconciles and applies them.
// Sets the status line with the outcome; returns true when everything was saved and applied.
bool save_provider_credentials(App* app, Credentials_State* state);

// Empty when new translation (audio false) or new audio (audio true) can be requested with the saved keys;
// otherwise the reason, for a tooltip or the status line.
std::string regeneration_unavailable_message(const App* app, const Credentials_State& state, bool audio);
