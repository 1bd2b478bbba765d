// Inside the Anki folder only: decoders of AnkiConnect results and encoders of request parameters shared by the
// client and the sync. A decoder returns false when the reply's "result" does not have the expected shape.
#pragma once

#include <nlohmann/json.hpp>

#include "app/anki/anki.h"

// The reply's "result" member (null when absent); false when the body is not a JSON object.
bool anki_result_of(const Http_Response& response, nlohmann::json* result);
bool anki_decode_int(const Http_Response& response, int64_t* value);
bool anki_decode_texts(const Http_Response& response, std::vector<std::string>* texts);
bool anki_decode_ids(const Http_Response& response, std::vector<int64_t>* ids);
bool anki_decode_note_infos(const Http_Response& response, std::vector<Anki_Sync_Note_Info>* notes);
bool anki_decode_card_infos(const Http_Response& response, std::vector<Anki_Sync_Card_Info>* cards);
// {"<member>":[ids]}
std::string anki_ids_params(const char* member, std::span<const int64_t> ids);
