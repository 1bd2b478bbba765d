/*
 * Supplies two libsecret schemas for credentials and tells, without connecting, whether a session
 * bus can be expected. The schemas share name and attributes and differ only in their flag.
 */
#include "platform/secret_service.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "platform/credential_names.h"

const SecretSchema* credential_store_schema() {
    // Static, so the returned pointer stays valid after the call; the null name ends the attribute
    // list.
    static const SecretSchema schema = {
        credential_schema_name,
        SECRET_SCHEMA_NONE,
        {
            {credential_attribute_target, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {credential_attribute_user, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SecretSchemaAttributeType(0)},
        },
    };
    return &schema;
}

const SecretSchema* credential_match_schema() {
    // This flag makes libsecret leave the schema name out of a search, so items with matching
    // attributes stored under another name are found too.
    static const SecretSchema schema = {
        credential_schema_name,
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {credential_attribute_target, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {credential_attribute_user, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SecretSchemaAttributeType(0)},
        },
    };
    return &schema;
}

bool secret_session_bus_available() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // "autolaunch:" asks GLib to start a bus, which is exactly what must not happen.
    if (address && *address) return std::string_view(address).find("autolaunch:") == std::string_view::npos;
    // Reached only when the address is unset or empty.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat info;
    return stat((std::string(runtime) + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}
