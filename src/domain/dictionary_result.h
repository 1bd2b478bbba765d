// One dictionary entry as the Reader shows it and a vocabulary card stores it. The record is shared by the
// dictionary controller (which fills it from a lookup), the Reader popup, the word editor and storage (which
// keeps it as JSON in cards.dictionary_json). Plain value type: it owns all its strings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "domain/provider_choice.h"

// One meaning of an entry, in display order.
struct Stored_Dictionary_Sense {
    std::string meaning;
    std::string part_of_speech;

    bool operator==(const Stored_Dictionary_Sense&) const = default;
};

struct Dictionary_Result {
    std::string lemma;         // dictionary form of the word
    std::string reading;       // reading or pronunciation (for example kana)
    std::string grammar_note;  // usage and grammar notes
    std::vector<Stored_Dictionary_Sense> senses;
    Dictionary_Service_Provider provider = Dictionary_Service_Provider::Azure;  // provider whose answer this is
    std::string request_id;        // the provider's request identifier, or empty
    std::string contract_version;  // "azure-dictionary-v1" or "quenlith-dictionary-v1"; may be empty
    bool fallback = false;         // OpenAI was asked and Azure answered

    bool operator==(const Dictionary_Result&) const = default;
};

// True when the entry carries nothing worth showing or storing: no senses and no lemma, reading or grammar
// note (the provider, request id and contract alone do not count). Any thread.
bool dictionary_result_is_empty(const Dictionary_Result& result);

// Deep copy; the copy owns its strings. Any thread.
Dictionary_Result clone_dictionary_result(const Dictionary_Result& result);
// Frees everything and leaves the record as Dictionary_Result{}. A null pointer is ignored.
void free_dictionary_result(Dictionary_Result* result);
