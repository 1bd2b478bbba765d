// The AnkiConnect client: one POST per action to AnkiConnect's loopback address, the reply envelope checked
// ({"result": ..., "error": ...}), and the decoders of the results the sync reads. Stateless; the sync thread.
//
// Decoders ignore members they do not name and read a missing or null member as empty (AnkiConnect answers {}
// for an id it does not know; the sync's consistency checks report that), but a member of the wrong type fails.
#include <nlohmann/json.hpp>

#include "app/anki/anki.h"
#include "app/anki/ankiconnect_json.h"
#include "domain/base/utf8.h"

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// "127.0.0.1:8765" of "http://127.0.0.1:8765/": what the connection-failure text tells the user to check.
std::string_view url_address(std::string_view url) {
    // Both parts are optional: an address without a scheme or a path comes back unchanged.
    size_t scheme = url.find("://");
    if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    size_t path = url.find('/');
    return path == std::string_view::npos ? url : url.substr(0, path);
}

// The value is reset first, so a missing or null member reads as 0 and still succeeds. A number
// with a fraction part, even 1.0, is a wrong type. Callers check that object is a JSON object,
// because find on another type would look like a missing member.
bool member_int64(const json& object, const char* name, int64_t* value) {
    *value = 0;
    auto member = object.find(name);
    if (member == object.end() || member->is_null()) return true;
    if (!member->is_number_integer()) return false;
    *value = member->get<int64_t>();
    return true;
}

// The text counterpart of member_int64: missing and null both read as empty, so callers cannot
// tell them from an empty string.
bool member_text(const json& object, const char* name, std::string* value) {
    value->clear();
    auto member = object.find(name);
    if (member == object.end() || member->is_null()) return true;
    if (!member->is_string()) return false;
    *value = member->get<std::string>();
    return true;
}

// Used before dump(), which by default throws on a string that is not valid UTF-8; the encoders
// report that case through their return value instead.
bool all_valid_utf8(std::initializer_list<std::string_view> texts) {
    for (std::string_view text : texts) {
        if (!utf8_is_valid(text)) return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Result decoders
// ---------------------------------------------------------------------------------------------------------

bool anki_result_of(const Http_Response& response, json* result) {
    // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
    // line tests.
    json reply = json::parse(response.body, nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) return false;
    auto member = reply.find("result");
    *result = member == reply.end() ? json() : *member;
    return true;
}

// Leaves the value untouched on failure, so the caller's initial value remains.
bool anki_decode_int(const Http_Response& response, int64_t* value) {
    json result;
    if (!anki_result_of(response, &result) || !result.is_number_integer()) return false;
    *value = result.get<int64_t>();
    return true;
}

// On failure the vector may hold the items read before the bad one, so its contents count only
// when true is returned.
bool anki_decode_texts(const Http_Response& response, std::vector<std::string>* texts) {
    texts->clear();
    json result;
    if (!anki_result_of(response, &result) || !result.is_array()) return false;
    for (const json& item : result) {
        if (!item.is_string()) return false;
        texts->push_back(item.get<std::string>());
    }
    return true;
}

// One non-integer item fails the whole reply rather than being dropped, which would make an
// existing note look absent.
bool anki_decode_ids(const Http_Response& response, std::vector<int64_t>* ids) {
    ids->clear();
    json result;
    if (!anki_result_of(response, &result) || !result.is_array()) return false;
    for (const json& item : result) {
        if (!item.is_number_integer()) return false;
        ids->push_back(item.get<int64_t>());
    }
    return true;
}

bool anki_decode_note_infos(const Http_Response& response, std::vector<Anki_Sync_Note_Info>* notes) {
    notes->clear();
    json result;
    if (!anki_result_of(response, &result) || !result.is_array()) return false;
    // Each item yields exactly one entry, even an empty object, so callers can compare the number
    // of entries with the number of ids they asked for.
    for (const json& item : result) {
        if (!item.is_object()) return false;
        Anki_Sync_Note_Info note;
        if (!member_text(item, "modelName", &note.model_name)) return false;
        auto fields = item.find("fields");
        if (fields != item.end() && !fields->is_null()) {
            if (!fields->is_object()) return false;
            // A field is itself an object whose text sits under "value", as in
            // {"QuenlithKey":{"value":"k"}}. A note without this field keeps an empty key, which
            // the sync rejects.
            auto key = fields->find("QuenlithKey");
            if (key != fields->end() && !key->is_null()) {
                if (!key->is_object() || !member_text(*key, "value", &note.key)) return false;
            }
        }
        auto cards = item.find("cards");
        if (cards != item.end() && !cards->is_null()) {
            if (!cards->is_array()) return false;
            for (const json& card : *cards) {
                // Card ids are strict although the list may be absent: a missing list reads as no
                // cards, a non-integer in it fails the reply.
                if (!card.is_number_integer()) return false;
                note.cards.push_back(card.get<int64_t>());
            }
        }
        notes->push_back(std::move(note));
    }
    return true;
}

bool anki_decode_card_infos(const Http_Response& response, std::vector<Anki_Sync_Card_Info>* cards) {
    cards->clear();
    json result;
    if (!anki_result_of(response, &result) || !result.is_array()) return false;
    for (const json& item : result) {
        if (!item.is_object()) return false;
        Anki_Sync_Card_Info card;
        // An empty object passes and gives card id 0, note id 0 and an empty deck name; the sync
        // finds these when it compares ids.
        if (!member_int64(item, "cardId", &card.card_id) || !member_int64(item, "note", &card.note_id) ||
            !member_text(item, "deckName", &card.deck_name)) {
            return false;
        }
        cards->push_back(std::move(card));
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Parameter encoders
// ---------------------------------------------------------------------------------------------------------

std::string anki_ids_params(const char* member, std::span<const int64_t> ids) {
    // The double braces matter: a list holding one pair whose first element is a string becomes a
    // JSON object, with the ids as an array.
    ordered_json params = {{member, ids}};
    return params.dump();
}

std::string anki_add_note_params(const Anki_Sync_Add_Note& note) {
    // Every text is checked before the JSON is built. The empty return value cannot be confused
    // with success, since a serialized object has at least its braces.
    if (!all_valid_utf8({note.deck_name, note.model_name, note.key, note.front, note.back})) return "";
    for (const std::string& tag : note.tags) {
        if (!utf8_is_valid(tag)) return "";
    }
    ordered_json fields = {{"QuenlithKey", note.key}, {"Front", note.front}, {"Back", note.back}};
    ordered_json encoded = {
        {"deckName", note.deck_name},
        {"modelName", note.model_name},
        {"fields", std::move(fields)},
        {"tags", note.tags},
    };
    // The audio member is left out entirely when the note has no sound.
    if (!note.audio.empty()) {
        ordered_json audio = ordered_json::array();
        for (const Anki_Sync_Audio& item : note.audio) {
            if (!utf8_is_valid(item.filename) || !utf8_is_valid(item.data)) return "";
            for (const std::string& field : item.fields) {
                if (!utf8_is_valid(field)) return "";
            }
            audio.push_back(ordered_json{{"filename", item.filename}, {"data", item.data}, {"fields", item.fields}});
        }
        encoded["audio"] = std::move(audio);
    }
    // addNote expects the note nested under "note", so the encoded object is wrapped once more.
    ordered_json params = {{"note", std::move(encoded)}};
    return params.dump();
}

// ---------------------------------------------------------------------------------------------------------
// Calls
// ---------------------------------------------------------------------------------------------------------

std::string anki_sync_call(const Http_Transport& transport, std::string_view url, std::string_view action,
                           std::string_view params, Http_Response* response) {
    *response = Http_Response{};
    // The response was reset just before, so this early return leaves the caller an empty one with
    // nothing to free.
    if (!transport.perform) return "Anki connection is unavailable";
    Http_Request request;
    request.method = "POST";
    request.url = std::string(url);
    // The fixed text around action and params takes 35 characters, so 64 leaves room for action
    // names of up to 29 without growing the buffer.
    request.body.reserve(params.size() + 64);
    request.body += "{\"action\":\"";
    // Action and params are pasted in unescaped: action must be a plain name, and params must
    // already be serialized JSON.
    request.body += action;
    request.body += "\",\"version\":6,\"params\":";
    request.body += params;
    request.body += '}';
    // libcurl would add "Expect: 100-continue" to large bodies and wait a second for an interim reply that
    // AnkiConnect never sends; an empty value removes the header.
    request.headers = {{"Content-Type", "application/json"}, {"Expect", ""}};

    Transport_Error failure = transport.perform(transport.data, request, response);
    if (!failure.ok()) {
        // Every error path from here on frees the response before returning, and callers rely on
        // that by returning at once when they get an error text.
        free_response(response);
        std::string_view text = failure.message;
        // The cause is recognised by the wording of the transport's message, case included; any
        // other wording gets the general advice to open Anki.
        if (text.find("Timeout") != std::string_view::npos || text.find("timed out") != std::string_view::npos) {
            return "AnkiConnect timed out during " + std::string(action) +
                   ". Finish any open Anki dialogs or restart Anki, then retry";
        }
        return "AnkiConnect failed during " + std::string(action) + " (" + failure.message + "). Open Anki and check " +
               std::string(url_address(url));
    }
    if (response->status != 200) {
        // Copied out first, because the response is released before the message is built.
        int32_t status = response->status;
        free_response(response);
        return "AnkiConnect returned HTTP " + std::to_string(status);
    }
    json reply = json::parse(response->body, nullptr, false);
    std::string error;
    // A null or missing error member counts as no error, while a non-text one makes the reply
    // invalid. "result" is only looked for as text in the body, so an action that answers with a
    // null result passes.
    bool valid = !reply.is_discarded() && reply.is_object() && member_text(reply, "error", &error) &&
                 response->body.find("\"result\"") != std::string::npos;
    if (!valid) {
        free_response(response);
        return "AnkiConnect returned an invalid response during " + std::string(action);
    }
    if (!error.empty()) {
        free_response(response);
        return "AnkiConnect: " + error;
    }
    // On success the response still holds its body, and the caller has to free it after decoding.
    return "";
}

std::string anki_sync_cards_info(const Http_Transport& transport, std::string_view url,
                                 std::span<const int64_t> card_ids, std::vector<Anki_Sync_Card_Info>* cards) {
    cards->clear();
    Http_Response response;
    std::string error = anki_sync_call(transport, url, "cardsInfo", anki_ids_params("cards", card_ids), &response);
    if (!error.empty()) return error;
    // The decoder copies what it needs into cards, so the response can be freed before the outcome
    // is examined.
    bool decoded = anki_decode_card_infos(response, cards);
    free_response(&response);
    if (!decoded) {
        // Drops entries decoded before the bad one, so a failed call leaves no partial list.
        cards->clear();
        return "Anki returned invalid card details";
    }
    return "";
}

std::string anki_sync_change_deck(const Http_Transport& transport, std::string_view url,
                                  std::span<const int64_t> card_ids, std::string_view deck) {
    // Checked here because dump() below would throw on a deck name that is not valid UTF-8.
    if (!utf8_is_valid(deck)) return "Could not prepare an AnkiConnect request";
    ordered_json params = {{"cards", card_ids}, {"deck", deck}};
    Http_Response response;
    std::string error = anki_sync_call(transport, url, "changeDeck", params.dump(), &response);
    // Runs on both outcomes. Success means only that AnkiConnect reported no error; the sync reads
    // the cards again to confirm their deck.
    free_response(&response);
    return error;
}
