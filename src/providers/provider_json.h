// Helpers shared by the provider clients (not part of the folder's public interface): typed reads of parsed
// JSON that never throw, JSON string encoding that never throws, white-space trimming and request checks.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "domain/base/types.h"
#include "providers/http_transport.h"

using json = nlohmann::json;

// Parses without exceptions; a discarded value means the text is not JSON.
json parse_json(std::string_view text);

// Reads an optional string member of `object`: absent or null gives "", a string gives its value, any other
// type fails (returns false). `object` must be an object.
bool read_string_member(const json& object, const char* key, std::string* out);
// Optional integer member: absent or null leaves `present` false; an integer sets it; any other type fails.
bool read_integer_member(const json& object, const char* key, int64_t* out, bool* present);
// Optional number member (integer or float).
bool read_number_member(const json& object, const char* key, double* out);

// The JSON text of a string value. Invalid UTF-8 is replaced with U+FFFD rather than failing.
std::string json_quote(std::string_view text);
// Dumps a value without throwing (invalid UTF-8 replaced).
std::string json_dump(const json& value);

bool is_blank(std::string_view text);

// True when the text holds a byte below 0x20 (such bytes must never reach a header line).
bool has_control_bytes(std::string_view text);

// "%XX"-encodes everything except ASCII letters, digits, '-', '_', '.' and '~'.
std::string percent_encode(std::string_view text);

// Maps a transport failure to the provider error: cancelled -> Cancelled, else Network; the transport's text.
Provider_Error transport_failure(const Transport_Error& error);
