// The dictionary entry stored with a vocabulary card: one compact JSON object in cards.dictionary_json, keys
// in the order contract_version, provider ("azure" or "openai"), request_id, fallback, lemma, reading,
// grammar_note, senses ([{"meaning","part_of_speech"}]). An entry with nothing to show is the empty text.
// Pure procedures, any thread.
#pragma once

#include <string>
#include <string_view>

#include "domain/dictionary_result.h"

// The JSON text of an entry; empty when the entry has no senses and no lemma, reading or grammar note.
std::string encode_dictionary(const Dictionary_Result& dictionary);
// The entry of a stored text. Empty text, text that does not parse or is not an object: an empty entry
// (the card still loads). Unknown keys are ignored; a missing key leaves its field empty.
Dictionary_Result decode_dictionary(std::string_view text);
