// Reading and writing the OCR worker's protocol lines (see ocr_engine.h). Parsing is strict about the types of
// the keys it knows and ignores every other key; absent keys and null leave the zero value.
#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "domain/base/utf8.h"
#include "ocr/ocr_engine.h"

using json = nlohmann::json;

// A present, non-null member of `object`, or null when absent.
static const json* member(const json& object, const char* key) {
    // The returned pointer refers into `object`, so it stays usable only while the parsed document
    // is alive and unchanged.
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

// The read helpers share one contract: false means a value is present with the wrong type. An
// absent or null key returns true and leaves `out` untouched, so the caller has to set the default
// beforehand.
static bool read_bool(const json& object, const char* key, bool& out) {
    const json* value = member(object, key);
    if (!value) return true;
    if (!value->is_boolean()) return false;
    out = value->get<bool>();
    return true;
}

// Integers pass as well as fractions, so both 12 and 12.5 are accepted.
static bool read_number(const json& object, const char* key, double& out) {
    const json* value = member(object, key);
    if (!value) return true;
    if (!value->is_number()) return false;
    out = value->get<double>();
    return true;
}

static bool read_unsigned(const json& object, const char* key, uint64_t& out) {
    const json* value = member(object, key);
    if (!value) return true;
    // The parser keeps a non-negative integer literal as unsigned, so 7 passes while -7 and even
    // 7.0 do not.
    if (value->is_number_unsigned()) {
        out = value->get<uint64_t>();
        return true;
    }
    return false;  // negative, fractional or too large for 64 bits
}

static bool read_count(const json& object, const char* key, int32_t& out) {
    const json* value = member(object, key);
    if (!value) return true;
    if (!value->is_number_integer()) return false;
    // Out-of-range counts saturate instead of failing: 3000000000 becomes 2147483647. Unsigned
    // values are capped at INT64_MAX before the cast, because 18446744073709551615 would otherwise
    // turn into -1 and pass the clamp as a plausible number.
    int64_t number = value->is_number_unsigned()
                         ? int64_t(std::min<uint64_t>(value->get<uint64_t>(), uint64_t(INT64_MAX)))
                         : value->get<int64_t>();
    out = int32_t(std::clamp<int64_t>(number, INT32_MIN, INT32_MAX));
    return true;
}

static bool read_string(const json& object, const char* key, std::string& out) {
    const json* value = member(object, key);
    if (!value) return true;
    if (!value->is_string()) return false;
    out = value->get<std::string>();
    return true;
}

bool parse_worker_ready(std::string_view line, Worker_Ready& ready) {
    // Resetting first keeps a reused record from carrying over values of an earlier line. A false
    // return can still leave some fields filled in, so callers must go by the return value.
    ready = Worker_Ready{};
    // With exceptions switched off, malformed text gives a discarded value instead of throwing.
    json parsed = json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return false;
    if (!read_bool(parsed, "ready", ready.ready)) return false;
    if (const json* initialization = member(parsed, "initialization")) {
        if (!initialization->is_object()) return false;
        if (!read_number(*initialization, "elapsedMs", ready.initialization.elapsed_ms)) return false;
    }
    return true;
}

// Points are appended, so `item` must arrive with an empty `poly`.
static bool parse_item(const json& value, Worker_Item& item) {
    if (!value.is_object()) return false;
    if (const json* poly = member(value, "poly")) {
        if (!poly->is_array()) return false;
        for (const json& point : *poly) {
            // The order of these tests matters: indexing a const array past its end is undefined,
            // so the size is checked before either element is touched.
            if (!point.is_array() || point.size() != 2 || !point[0].is_number() || !point[1].is_number())
                return false;
            item.poly.push_back(Worker_Point{point[0].get<double>(), point[1].get<double>()});
        }
    }
    if (!read_string(value, "text", item.text)) return false;
    // Read as a double and then narrowed to float; an absent score becomes 0.
    double score = 0;
    if (!read_number(value, "score", score)) return false;
    item.score = float(score);
    return true;
}

// One malformed item or metric rejects the whole result; items parsed before it stay in `result`.
static bool parse_result(const json& value, Worker_Result& result) {
    if (!value.is_object()) return false;
    if (const json* items = member(value, "items")) {
        if (!items->is_array()) return false;
        result.items.reserve(items->size());
        for (const json& entry : *items) {
            // A fresh item for each entry, since parse_item appends to what it is given.
            Worker_Item item;
            if (!parse_item(entry, item)) return false;
            result.items.push_back(std::move(item));
        }
    }
    if (const json* metrics = member(value, "metrics")) {
        if (!metrics->is_object()) return false;
        Worker_Metrics& m = result.metrics;
        // Times may be fractional, while the two counts must be integers and saturate as
        // read_count does.
        if (!read_number(*metrics, "detMs", m.detection_ms) || !read_number(*metrics, "recMs", m.recognition_ms) ||
            !read_number(*metrics, "totalMs", m.total_ms) || !read_count(*metrics, "detectedBoxes", m.detected_boxes) ||
            !read_count(*metrics, "recognizedCount", m.recognized_count))
            return false;
    }
    return true;
}

// Keys are checked one by one, not against each other: a line with `ok` true and no `result` is
// accepted, and so is `{}`. Whether the combination makes sense is for the caller to decide.
bool parse_worker_response(std::string_view line, Worker_Response& response) {
    response = Worker_Response{};
    json parsed = json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return false;
    if (!read_unsigned(parsed, "id", response.id)) return false;
    if (!read_bool(parsed, "ok", response.ok)) return false;
    if (!read_string(parsed, "error", response.error)) return false;
    if (const json* result = member(parsed, "result"))
        if (!parse_result(*result, response.result)) return false;
    return true;
}

// On success `header` is one complete line ending in a newline; on failure it is empty, so no
// partial line can be sent.
bool encode_worker_request(const Worker_Request& request, std::string& header) {
    header = "{\"id\":" + std::to_string(request.id) + ",\"width\":" + std::to_string(request.width) +
             ",\"height\":" + std::to_string(request.height) + ",\"byteLength\":" + std::to_string(request.byte_length) +
             ",\"languages\":[";
    for (size_t i = 0; i < request.languages.size(); ++i) {
        const std::string& language = request.languages[i];
        // Checked before the dump below, which throws on invalid UTF-8 by default.
        if (!utf8_is_valid(language)) {
            header.clear();
            return false;
        }
        if (i > 0) header += ',';
        // Dumping through the library adds the quotes and escapes, so a quote or newline inside a
        // language cannot break the JSON or split the line.
        header += json(language).dump();
    }
    header += "]}";
    // Measured before the newline is added, as the limit excludes it: 65536 bytes pass, 65537 do
    // not.
    if (header.size() > ocr_header_max_bytes) {
        header.clear();
        return false;
    }
    header += '\n';
    return true;
}
