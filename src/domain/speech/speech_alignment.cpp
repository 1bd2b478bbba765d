// The two alignment formats (speech units and per-character timings) and their validation.
#include <cmath>
#include <nlohmann/json.hpp>

#include "domain/base/utf8.h"
#include "domain/speech/speech.h"

// The unit form carries this member. When it is missing, null or an empty string, decoding falls
// back to the per-character lists.
static constexpr const char* key_format = "format";
static constexpr const char* key_units = "units";
static constexpr const char* key_unit_starts = "unit_start_times_seconds";
static constexpr const char* key_unit_ends = "unit_end_times_seconds";
static constexpr const char* key_characters = "characters";
static constexpr const char* key_character_starts = "character_start_times_seconds";
static constexpr const char* key_character_ends = "character_end_times_seconds";

// Writes the unit or the character form, chosen by alignment.units. The output is emptied first,
// so after a failure (lists of different length, or a text that is not valid UTF-8) the caller
// holds an empty string and not half an object.
bool encode_speech_alignment(const Speech_Alignment& alignment, std::string* json) {
    json->clear();
    size_t count = alignment.texts.size();
    if (alignment.starts.size() != count || alignment.ends.size() != count) return false;
    for (const std::string& text : alignment.texts) {
        if (!utf8_is_valid(text)) return false;
    }
    // The ordered type keeps insertion order, so the format comes first, then texts, starts and
    // ends. The plain json type would sort the keys by name.
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    if (alignment.units) object[key_format] = speech_units_format;
    object[alignment.units ? key_units : key_characters] = alignment.texts;
    object[alignment.units ? key_unit_starts : key_character_starts] = alignment.starts;
    object[alignment.units ? key_unit_ends : key_character_ends] = alignment.ends;
    *json = object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return true;
}

// Reads one optional member as a list; a present member of another shape fails.
static bool read_strings(const nlohmann::json& object, const char* key, std::vector<std::string>* out) {
    // A missing or null member counts as success and leaves the list empty. The three lists can
    // therefore differ in length after decoding, which is why speech_part_timings and
    // validate_speech_unit_alignment compare the sizes themselves.
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return true;
    if (!found->is_array()) return false;
    out->reserve(found->size());
    for (const auto& item : *found) {
        if (!item.is_string()) return false;
        out->push_back(item.get_ref<const std::string&>());
    }
    return true;
}

// Follows the same rules as read_strings. Integers are accepted too, so 1 is stored as 1.0. A bad
// item fails the read but leaves the earlier items in the list.
static bool read_numbers(const nlohmann::json& object, const char* key, std::vector<double>* out) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return true;
    if (!found->is_array()) return false;
    out->reserve(found->size());
    for (const auto& item : *found) {
        if (!item.is_number()) return false;
        out->push_back(item.get<double>());
    }
    return true;
}

// Reading stops at the first bad list, so a failure can leave the alignment partly filled. Both
// decoders reset it in that case.
static bool decode_lists(const nlohmann::json& object, bool units, Speech_Alignment* alignment) {
    bool ok = read_strings(object, units ? key_units : key_characters, &alignment->texts) &&
              read_numbers(object, units ? key_unit_starts : key_character_starts, &alignment->starts) &&
              read_numbers(object, units ? key_unit_ends : key_character_ends, &alignment->ends);
    alignment->units = units;
    return ok;
}

// Accepts both forms and leaves a default alignment on failure. Success speaks for the JSON shape
// alone: an empty object decodes to three empty lists.
bool decode_speech_alignment(std::string_view json, Speech_Alignment* alignment) {
    *alignment = Speech_Alignment{};
    if (json.empty() || json.size() > speech_alignment_max_bytes) return false;
    // The false argument turns off parse exceptions; bad syntax yields a discarded value, tested
    // on the next line.
    nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return false;
    bool ok = false;
    // A hit in the raw text does not prove that the member exists, since the quoted word may also
    // be one of the texts. The parsed object decides in the other branch.
    if (json.find("\"format\"") == std::string_view::npos) {
        ok = decode_lists(parsed, false, alignment);
    } else {
        auto format = parsed.find(key_format);
        std::string value;
        if (format != parsed.end() && !format->is_null()) {
            if (!format->is_string()) return false;
            value = format->get<std::string>();
        }
        // Any other non-empty format name matches neither branch, so ok stays false.
        if (value.empty()) {
            ok = decode_lists(parsed, false, alignment);
        } else if (value == speech_units_format) {
            ok = decode_lists(parsed, true, alignment);
        }
    }
    if (!ok) *alignment = Speech_Alignment{};
    return ok;
}

// Reads the character form alone. Input with the quoted word anywhere is refused, even where it is
// a text item or the member is null.
bool decode_character_alignment(std::string_view json, Speech_Alignment* alignment) {
    *alignment = Speech_Alignment{};
    if (json.empty() || json.find("\"format\"") != std::string_view::npos) return false;
    nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return false;
    if (!decode_lists(parsed, false, alignment)) {
        *alignment = Speech_Alignment{};
        return false;
    }
    return true;
}

// Looks at the format member and not at the lists, so a true result does not promise that decoding
// succeeds.
bool is_speech_units_json(std::string_view json) {
    if (json.empty() || json.size() > speech_alignment_max_bytes) return false;
    if (json.find("\"format\"") == std::string_view::npos) return false;
    nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return false;
    auto format = parsed.find(key_format);
    return format != parsed.end() && format->is_string() && format->get<std::string>() == speech_units_format;
}

// The units must spell out the text byte for byte, without gaps or leftovers: "ab cd" passes as
// "ab " and "cd", but not as "ab" and "cd".
bool validate_speech_unit_alignment(std::string_view text, const Speech_Alignment& alignment,
                                    double duration_seconds) {
    size_t count = alignment.texts.size();
    if (count < 1 || count > speech_alignment_max_units) return false;
    if (alignment.starts.size() != count || alignment.ends.size() != count) return false;
    if (!utf8_is_valid(text)) return false;
    size_t position = 0;
    double previous_start = 0;
    for (size_t i = 0; i < count; i++) {
        const std::string& unit = alignment.texts[i];
        double start = alignment.starts[i];
        double end = alignment.ends[i];
        if (unit.empty() || !utf8_is_valid(unit)) return false;
        if (position + unit.size() > text.size() || text.substr(position, unit.size()) != unit) return false;
        // This must come before the comparisons below, because a comparison with NaN is false and
        // would let the value through.
        if (!std::isfinite(start) || !std::isfinite(end)) return false;
        // Starts may repeat but not go back, and the first may not be negative. Ends are not
        // compared with the next start, so 0 to 1.2 followed by 1.0 to 2.0 passes.
        if (start < previous_start || start > end) return false;
        // Allows about a millisecond of rounding: for a duration of 2.0, an end of 2.0005 passes
        // and 2.002 fails.
        if (end > duration_seconds + 0.001) return false;
        position += unit.size();
        previous_start = start;
    }
    return position == text.size();
}
