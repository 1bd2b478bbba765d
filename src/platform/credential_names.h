// The six stored service credentials and how they are kept in the Secret Service. The desktop program and the
// cleanup tool both use these, so that the cleanup tool deletes exactly what the program stores.
#pragma once

#include <cstddef>

inline constexpr size_t credential_count = 6;

// Names after the "Quenlith/" prefix, in this fixed order.
inline constexpr const char* credential_names[credential_count] = {
    "azure-translator-key", "azure-translator-region", "openai-api-key",
    "azure-speech-key",     "azure-speech-region",     "elevenlabs-api-key",
};

inline constexpr const char* credential_target_prefix = "Quenlith/";
// Secret Service schema name and the fixed `user` attribute; each item's `target` attribute and label is
// "Quenlith/<name>".
inline constexpr const char* credential_schema_name = "Quenlith";
inline constexpr const char* credential_user = "Quenlith";
inline constexpr const char* credential_attribute_target = "target";
inline constexpr const char* credential_attribute_user = "user";
// Longest value a credential may hold, in bytes.
inline constexpr size_t credential_max_bytes = 2560;
