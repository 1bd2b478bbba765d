// Stored dictionary entry: JSON writer and lenient reader (comments allowed; anything unreadable reads as
// no entry rather than failing the card).
#include "storage/stored_dictionary.h"

#include <nlohmann/json.hpp>

// Keys are written in the order they are assigned here, because ordered_json keeps insertion
// order. An entry with nothing to show becomes empty text, which decode_dictionary turns back into
// an empty entry.
std::string encode_dictionary(const Dictionary_Result& dictionary) {
    if (dictionary_result_is_empty(dictionary)) {
        return {};
    }
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["contract_version"] = dictionary.contract_version;
    // Any provider other than OpenAI is written as "azure"; decode_dictionary mirrors this by
    // reading any text but "openai" as Azure.
    object["provider"] = dictionary.provider == Dictionary_Service_Provider::OpenAI ? "openai" : "azure";
    object["request_id"] = dictionary.request_id;
    object["fallback"] = dictionary.fallback;
    object["lemma"] = dictionary.lemma;
    object["reading"] = dictionary.reading;
    object["grammar_note"] = dictionary.grammar_note;
    nlohmann::ordered_json senses = nlohmann::ordered_json::array();
    for (const Stored_Dictionary_Sense& sense : dictionary.senses) {
        nlohmann::ordered_json item = nlohmann::ordered_json::object();
        item["meaning"] = sense.meaning;
        item["part_of_speech"] = sense.part_of_speech;
        senses.push_back(std::move(item));
    }
    object["senses"] = std::move(senses);
    // Invalid UTF-8 is replaced rather than thrown on; compact form, no spaces.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A member of the wrong type counts as missing: {"lemma":5} gives an empty lemma instead of a type
// exception.
static std::string string_member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return {};
    }
    return it->get_ref<const std::string&>();
}

Dictionary_Result decode_dictionary(std::string_view text) {
    Dictionary_Result result{};
    if (text.empty()) {
        return result;
    }
    // The false makes a syntax error yield a discarded value instead of an exception, which the
    // next test catches; the true skips comments in the text.
    nlohmann::json object = nlohmann::json::parse(text.begin(), text.end(), nullptr, false, true);
    if (object.is_discarded() || !object.is_object()) {
        return result;
    }
    result.contract_version = string_member(object, "contract_version");
    result.provider = string_member(object, "provider") == "openai" ? Dictionary_Service_Provider::OpenAI
                                                                    : Dictionary_Service_Provider::Azure;
    result.request_id = string_member(object, "request_id");
    auto fallback = object.find("fallback");
    // The type test must come before get<bool>, which throws on a value that is not a boolean.
    result.fallback = fallback != object.end() && fallback->is_boolean() && fallback->get<bool>();
    result.lemma = string_member(object, "lemma");
    result.reading = string_member(object, "reading");
    result.grammar_note = string_member(object, "grammar_note");
    auto senses = object.find("senses");
    if (senses != object.end() && senses->is_array()) {
        for (const nlohmann::json& item : *senses) {
            // One malformed element is dropped and the remaining senses are kept. An object
            // lacking both members still adds a sense, with two empty strings.
            if (!item.is_object()) {
                continue;
            }
            result.senses.push_back({string_member(item, "meaning"), string_member(item, "part_of_speech")});
        }
    }
    return result;
}
