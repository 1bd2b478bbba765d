// The Secret Service credential store (libsecret).
//
// Each credential is one item in the default collection: schema "Quenlith", attributes `target` =
// prefix + name and `user` = "Quenlith", label = the target, the value's bytes as the secret. Lookups match
// the two attributes only (not the schema name), exactly as the cleanup tool does, so both programs see the
// same items. Invariant after a successful write: every unlocked item with those attributes holds the written
// value (stale copies under another schema name or in another collection are deleted), and a read prefers an
// item of our schema, so a read returns what was last written. Nothing here may prompt: a locked
// collection or item is an error, not a reason to ask for a password, and no message bus is autolaunched
// for a session without one.
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include <libsecret/secret.h>

#include "platform/credential_store.h"
#include "platform/secret_service.h"

static constexpr int64_t credential_code_no_service = -1;
static constexpr int64_t credential_code_locked = -2;

static void credential_observe(const Secret_Service_Credential_Store* store, const char* operation, int64_t code,
                               std::string_view message) {
    if (store->observer) store->observer(store->observer_data, operation, code, message);
}

static void credential_observe_error(const Secret_Service_Credential_Store* store, const char* operation,
                                     GError* error) {
    credential_observe(store, operation, error ? error->code : credential_code_no_service,
                       error && error->message ? error->message : "Secret Service error");
    if (error) g_error_free(error);
}

// The Secret Service proxy (shared by libsecret within the process), or null after telling the observer.
static SecretService* credential_service(const Secret_Service_Credential_Store* store, const char* operation) {
    if (!secret_session_bus_available()) {
        credential_observe(store, operation, credential_code_no_service, "no session message bus");
        return nullptr;
    }
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service) credential_observe_error(store, operation, error);
    else if (error) g_error_free(error);
    return service;
}

// The item's target; empty when the name is unknown or the target would hold a NUL (which the attribute
// strings cannot carry).
static std::string credential_target(const Secret_Service_Credential_Store* store, std::string_view name) {
    if (!is_known_credential_name(name)) return {};
    if (store->target_prefix.find('\0') != std::string::npos) return {};
    return store->target_prefix + std::string(name);
}

// True when the item was stored under the schema name "Quenlith" (as every write stores it).
static bool credential_item_has_own_schema(SecretItem* item) {
    gchar* schema = secret_item_get_schema_name(item);
    bool own = schema && std::string_view(schema) == credential_schema_name;
    g_free(schema);
    return own;
}

static GHashTable* credential_attributes(const std::string& target) {
    return secret_attributes_build(credential_match_schema(), credential_attribute_target, target.c_str(),
                                   credential_attribute_user, credential_user, nullptr);
}

// Every item with the target's attributes, locked ones included; secrets loaded for unlocked items.
// Null with `*failed` set when the search itself failed.
static GList* credential_search(const Secret_Service_Credential_Store* store, SecretService* service,
                                const std::string& target, const char* operation, bool load_secrets, bool* failed) {
    GHashTable* attributes = credential_attributes(target);
    GError* error = nullptr;
    int flags = SECRET_SEARCH_ALL;
    if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
    // Never SECRET_SEARCH_UNLOCK: unlocking may prompt.
    GList* items = secret_service_search_sync(service, credential_match_schema(), attributes, SecretSearchFlags(flags),
                                              nullptr, &error);
    g_hash_table_unref(attributes);
    *failed = error != nullptr;
    if (error) credential_observe_error(store, operation, error);
    return items;
}

Credential_Read_Result secret_service_credentials_read_legacy(void* data, std::string_view name, std::string* bytes) {
    auto* store = static_cast<Secret_Service_Credential_Store*>(data);
    wipe_string(bytes);
    std::string target = credential_target(store, name);
    if (target.empty()) return Credential_Read_Result::Error;
    SecretService* service = credential_service(store, "read");
    if (!service) return Credential_Read_Result::Error;

    bool failed = false;
    GList* items = credential_search(store, service, target, "read", true, &failed);
    Credential_Read_Result result = failed ? Credential_Read_Result::Error : Credential_Read_Result::Not_Found;
    // Two passes: items of our own schema first (the one a write stores), then any other item with the
    // same attributes.
    for (int pass = 0; pass < 2 && result != Credential_Read_Result::Found; pass++) {
        for (GList* entry = items; entry && result != Credential_Read_Result::Found; entry = entry->next) {
            SecretItem* item = SECRET_ITEM(entry->data);
            if (credential_item_has_own_schema(item) != (pass == 0)) continue;
            SecretValue* value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
            if (!value) {
                // A locked (or unloadable) item exists: the value is unknown, not absent.
                credential_observe(store, "read", credential_code_locked, "the credential is locked");
                result = Credential_Read_Result::Error;
                continue;
            }
            gsize length = 0;
            const gchar* secret = secret_value_get(value, &length);
            bytes->assign(secret ? secret : "", secret ? length : 0);
            secret_value_unref(value);  // libsecret keeps secrets in memory it wipes on release
            result = Credential_Read_Result::Found;
        }
    }
    g_list_free_full(items, g_object_unref);
    g_object_unref(service);
    return result;
}

bool secret_service_credentials_read(void* data, std::string_view name, std::string* bytes) {
    if (secret_service_credentials_read_legacy(data, name, bytes) == Credential_Read_Result::Found) return true;
    wipe_string(bytes);
    return false;
}

// After a write: deletes every other unlocked item with the target's attributes whose value differs from the
// one written (a copy stored under another schema name or in another collection), so that no stale copy can
// be read in place of the written value. Comparing values rather than item paths never deletes the item just
// written, however a Secret Service lays out its objects. A copy that cannot be compared (locked) is reported
// to the observer and left; reads still prefer an item of our own schema.
static void credential_remove_other_copies(const Secret_Service_Credential_Store* store, SecretService* service,
                                           const std::string& target, std::string_view written) {
    bool failed = false;
    GList* items = credential_search(store, service, target, "write", true, &failed);
    for (GList* entry = items; entry; entry = entry->next) {
        SecretItem* item = SECRET_ITEM(entry->data);
        if (secret_item_get_locked(item)) {
            credential_observe(store, "write", credential_code_locked, "another copy of the credential is locked");
            continue;
        }
        SecretValue* value = secret_item_get_secret(item);
        if (!value) continue;  // its value is unknown: it may be the written item
        gsize length = 0;
        const gchar* secret = secret_value_get(value, &length);
        bool same = secret && std::string_view(secret, length) == written;
        secret_value_unref(value);
        if (same) continue;
        GError* error = nullptr;
        if (!secret_item_delete_sync(item, nullptr, &error)) credential_observe_error(store, "write", error);
        else if (error) g_error_free(error);
    }
    g_list_free_full(items, g_object_unref);
}

bool secret_service_credentials_write(void* data, std::string_view name, std::string_view bytes) {
    auto* store = static_cast<Secret_Service_Credential_Store*>(data);
    std::string target = credential_target(store, name);
    if (target.empty() || bytes.size() > credential_max_bytes) return false;
    // An empty value is never stored: writing one deletes the credential.
    if (bytes.empty()) return secret_service_credentials_delete(data, name);
    SecretService* service = credential_service(store, "write");
    if (!service) return false;

    // Storing into a locked collection would ask for its password; refuse instead.
    GError* error = nullptr;
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    if (!collection) {
        if (error) credential_observe_error(store, "write", error);
        else credential_observe(store, "write", credential_code_no_service, "the keyring has no default collection");
        g_object_unref(service);
        return false;
    }
    if (secret_collection_get_locked(collection)) {
        credential_observe(store, "write", credential_code_locked, "the keyring is locked");
        g_object_unref(collection);
        g_object_unref(service);
        return false;
    }
    g_object_unref(collection);

    GHashTable* attributes = secret_attributes_build(credential_store_schema(), credential_attribute_target,
                                                     target.c_str(), credential_attribute_user, credential_user,
                                                     nullptr);
    SecretValue* value = secret_value_new(bytes.empty() ? "" : bytes.data(), gssize(bytes.size()), "text/plain");
    // Replaces an existing item with the same attributes.
    gboolean stored = secret_service_store_sync(service, credential_store_schema(), attributes,
                                                SECRET_COLLECTION_DEFAULT, target.c_str(), value, nullptr, &error);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    if (stored) credential_observe(store, "write", 0, "");
    else credential_observe_error(store, "write", error);
    if (stored && error) g_error_free(error);
    if (stored) credential_remove_other_copies(store, service, target, bytes);
    g_object_unref(service);
    return stored;
}

bool secret_service_credentials_delete(void* data, std::string_view name) {
    auto* store = static_cast<Secret_Service_Credential_Store*>(data);
    std::string target = credential_target(store, name);
    if (target.empty()) return false;
    SecretService* service = credential_service(store, "delete");
    if (!service) return false;

    bool failed = false;
    GList* items = credential_search(store, service, target, "delete", false, &failed);
    bool ok = !failed;
    for (GList* entry = items; entry; entry = entry->next) {
        SecretItem* item = SECRET_ITEM(entry->data);
        if (secret_item_get_locked(item)) {
            credential_observe(store, "delete", credential_code_locked, "the credential is locked");
            ok = false;
            continue;
        }
        GError* error = nullptr;
        if (!secret_item_delete_sync(item, nullptr, &error)) {
            credential_observe_error(store, "delete", error);
            ok = false;
        } else if (error) {
            g_error_free(error);
        }
    }
    g_list_free_full(items, g_object_unref);
    g_object_unref(service);
    return ok;  // nothing found counts as deleted
}

Credential_Store secret_service_credential_store(Secret_Service_Credential_Store* store) {
    Credential_Store table;
    table.data = store;
    table.read = secret_service_credentials_read;
    table.write = secret_service_credentials_write;
    table.remove = secret_service_credentials_delete;
    table.read_legacy = secret_service_credentials_read_legacy;
    return table;
}
