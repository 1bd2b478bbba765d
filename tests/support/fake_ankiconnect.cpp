/*
 * Answers AnkiConnect requests from state held in memory. Each POST goes to handle(), which parses
 * and records it, may hold it, offers it to `intercept`, and otherwise passes it to run_action()
 * and wraps the result or error in the reply envelope. One mutex guards the state and the hold
 * flags, so requests are worked on one at a time, except that a held request gives the mutex up
 * while it waits. Tests that touch the state while the server runs must take the same mutex.
 */
#include "fake_ankiconnect.h"

#include <algorithm>
#include <chrono>

using json = nlohmann::json;

Fake_Anki::Fake_Anki() {
    // Headers and body go out in two writes; without this each reply waits for the client's delayed ACK.
    server_.server().set_tcp_nodelay(true);
    // Runs on a thread of the server, not the test's. Errors of an action travel in the body with
    // status 200; a malformed request or `intercept` can set another status.
    server_.server().Post("/", [this](const httplib::Request& request, httplib::Response& response) {
        int status = 200;
        std::string body = handle(request.body, request.headers, &status);
        response.status = status;
        response.set_content(body, "application/json");
    });
}

Fake_Anki::~Fake_Anki() {
    release();
    stop();
}

bool Fake_Anki::start() { return server_.start(); }
bool Fake_Anki::start_on(int port) { return server_.start_on_port(port); }
void Fake_Anki::stop() {
    // Wakes a held handler before the server is stopped; otherwise it could sit in its wait for up
    // to 30 s.
    release();
    server_.stop();
}
std::string Fake_Anki::url() const { return server_.base_url() + "/"; }

void Fake_Anki::hold_action(const std::string& action) {
    std::lock_guard lock(mutex);
    held_action_ = action;
    holding_ = true;
}

bool Fake_Anki::wait_until_held(int timeout_ms) {
    std::unique_lock lock(mutex);
    // held_ stays true once a request has been held, so later calls return at once, even after
    // release(). The result is false when the time runs out first.
    return hold_changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return held_; });
}

void Fake_Anki::release() {
    std::lock_guard lock(mutex);
    holding_ = false;
    hold_changed_.notify_all();
}

// Takes no lock itself, because run_action() calls it with the mutex already held. Notes and cards
// draw their ids from one counter: on a fresh object the first note gets 1000 and its card 1001.
int64_t Fake_Anki::add_note(const std::string& model, const std::vector<std::pair<std::string, std::string>>& fields,
                            const std::string& deck, int card_count) {
    Fake_Anki_Note note;
    note.id = next_id++;
    note.model = model;
    note.fields = fields;
    for (int i = 0; i < card_count; ++i) {
        Fake_Anki_Card card{next_id++, note.id, deck};
        cards[card.id] = card;
        note.cards.push_back(card.id);
    }
    if (std::find(decks.begin(), decks.end(), deck) == decks.end()) decks.push_back(deck);
    notes[note.id] = note;
    return note.id;
}

std::vector<std::string> Fake_Anki::actions() {
    std::lock_guard lock(mutex);
    std::vector<std::string> names;
    for (const Fake_Anki_Call& call : calls) names.push_back(call.action);
    return names;
}

// Takes the mutex, so the caller must not hold it. Gives one entry per card in order of card id,
// with repeated decks kept.
std::vector<std::string> fake_anki_card_decks(Fake_Anki& anki) {
    std::lock_guard lock(anki.mutex);
    std::vector<std::string> decks;
    for (const auto& [id, card] : anki.cards) decks.push_back(card.deck);
    return decks;
}

// Keeps the mutex while `intercept` and `rewrite` run, so these callbacks may use the public state
// directly but must not call actions(), hold_action() or release(), which would lock it again.
std::string Fake_Anki::handle(const std::string& body, const httplib::Headers& headers, int* status) {
    std::unique_lock lock(mutex);
    // With exceptions turned off, bad JSON gives a discarded value, which fails the is_object()
    // test below and ends in the 400 reply without being recorded.
    json request = json::parse(body, nullptr, false);
    Fake_Anki_Call call;
    call.body = body;
    call.headers = headers;
    if (!request.is_object() || !request.contains("action") || !request["action"].is_string()) {
        *status = 400;
        return "not an AnkiConnect request";
    }
    call.action = request["action"].get<std::string>();
    call.params = request.value("params", json::object());
    // Recorded before it can be held or answered, so a waiting request is already visible in
    // `calls` and counts itself: the first request of an action has nth 1.
    calls.push_back(call);
    int nth = 0;
    for (const Fake_Anki_Call& earlier : calls) nth += earlier.action == call.action;

    if (holding_ && call.action == held_action_) {
        held_ = true;
        hold_changed_.notify_all();
        // The wait gives up the mutex, so the test can change state and other requests can be
        // served meanwhile. The action then runs on the state as it is after the release. The same
        // condition variable signals both "held" and "released", hence notify_all and the
        // predicates.
        hold_changed_.wait_for(lock, std::chrono::seconds(30), [this] { return !holding_; });
    }
    if (intercept) {
        std::string reply;
        if (intercept(call, nth, status, &reply)) return reply;
    }
    std::string error;
    json result = run_action(call, &error);
    // A failed action returns here, so `rewrite` sees successful results only.
    if (!error.empty()) return json{{"result", nullptr}, {"error", error}}.dump();
    if (rewrite) rewrite(call, &result);
    return json{{"result", result}, {"error", nullptr}}.dump();
}

json Fake_Anki::run_action(const Fake_Anki_Call& call, std::string* error) {
    const std::string& action = call.action;
    const json& params = call.params;
    if (action == "version") return version;
    if (action == "modelNames") {
        json names = json::array();
        for (const auto& [name, fields] : models) names.push_back(name);
        return names;
    }
    if (action == "createModel") {
        std::string name = params.value("modelName", "");
        if (models.count(name)) {
            *error = "Model name already exists";
            return nullptr;
        }
        models[name] = params.value("inOrderFields", std::vector<std::string>{});
        return json{{"id", next_id++}, {"name", name}};
    }
    if (action == "modelFieldNames") {
        auto model = models.find(params.value("modelName", ""));
        if (model == models.end()) {
            *error = "model was not found: " + params.value("modelName", "");
            return nullptr;
        }
        return model->second;
    }
    if (action == "createDeck") {
        std::string deck = params.value("deck", "");
        if (std::find(decks.begin(), decks.end(), deck) == decks.end()) decks.push_back(deck);
        // The number is fresh on each call, also for a deck that exists already, and is not stored
        // with the deck.
        return next_id++;
    }
    if (action == "findNotes") {
        std::string query = params.value("query", "");
        json ids = json::array();
        for (const auto& [id, note] : notes) {
            // Only a query of exactly this form matches, such as note:"Basic" for the model Basic;
            // any other text finds nothing.
            if (query == "note:\"" + note.model + "\"") ids.push_back(id);
        }
        return ids;
    }
    if (action == "notesInfo") {
        json infos = json::array();
        for (const json& id : params.value("notes", json::array())) {
            auto note = notes.find(id.get<int64_t>());
            if (note == notes.end()) {
                // An empty object holds the place of an unknown id, so the reply stays aligned
                // with the ids asked for.
                infos.push_back(json::object());
                continue;
            }
            json fields = json::object();
            // A JSON object sorts its keys by name, so the position in the note type has to travel
            // as a number: 0 for the first field, 1 for the next.
            int order = 0;
            for (const auto& [name, value] : note->second.fields) fields[name] = {{"value", value}, {"order", order++}};
            infos.push_back({{"noteId", note->first},
                             {"profile", "User 1"},
                             {"modelName", note->second.model},
                             {"tags", note->second.tags},
                             {"fields", fields},
                             {"mod", 1700000000},
                             {"cards", note->second.cards}});
        }
        return infos;
    }
    if (action == "cardsInfo") {
        json infos = json::array();
        for (const json& id : params.value("cards", json::array())) {
            auto card = cards.find(id.get<int64_t>());
            if (card == cards.end()) {
                infos.push_back(json::object());
                continue;
            }
            infos.push_back({{"answer", "..."},
                             {"question", "..."},
                             {"deckName", card->second.deck},
                             {"modelName", notes[card->second.note].model},
                             {"fieldOrder", 0},
                             {"cardId", card->first},
                             {"note", card->second.note},
                             {"interval", 0},
                             {"due", 1}});
        }
        return infos;
    }
    if (action == "changeDeck") {
        std::string deck = params.value("deck", "");
        // The deck is created even when change_deck_ignored keeps the cards where they are;
        // unknown card ids are skipped.
        if (std::find(decks.begin(), decks.end(), deck) == decks.end()) decks.push_back(deck);
        if (!change_deck_ignored) {
            for (const json& id : params.value("cards", json::array())) {
                auto card = cards.find(id.get<int64_t>());
                if (card != cards.end()) card->second.deck = deck;
            }
        }
        return nullptr;
    }
    if (action == "addNote") {
        const json& note = params.value("note", json::object());
        std::string model = note.value("modelName", "");
        std::string deck = note.value("deckName", "");
        auto fields_of_model = models.find(model);
        if (fields_of_model == models.end()) {
            *error = "model was not found: " + model;
            return nullptr;
        }
        if (std::find(decks.begin(), decks.end(), deck) == decks.end()) {
            *error = "deck was not found: " + deck;
            return nullptr;
        }
        // Built from the note type's field list, so the order is the type's, a field missing from
        // the request becomes empty and an unknown one is dropped.
        std::vector<std::pair<std::string, std::string>> fields;
        for (const std::string& name : fields_of_model->second) {
            fields.emplace_back(name, note.value("fields", json::object()).value(name, ""));
        }
        // A duplicate has the same note type and the same first field, whatever its deck; two
        // empty first fields match as well. The check comes before media and notes are written, so
        // a refused note leaves nothing behind.
        for (const auto& [id, existing] : notes) {
            if (existing.model == model && !fields.empty() && !existing.fields.empty() &&
                existing.fields[0].second == fields[0].second) {
                *error = "cannot create note because it is a duplicate";
                return nullptr;
            }
        }
        // AnkiConnect stores each audio file and appends its sound reference to the named fields.
        for (const json& audio : note.value("audio", json::array())) {
            std::string file = audio.value("filename", "");
            media[file] = audio.value("data", "");
            for (const json& field : audio.value("fields", json::array())) {
                // A field "Haus" with the file a.wav becomes "Haus[sound:a.wav]"; a name that the
                // note type lacks is ignored.
                for (auto& [name, value] : fields) {
                    if (name == field.get<std::string>()) value += "[sound:" + file + "]";
                }
            }
        }
        // The requested deck had to exist, but new_card_deck need not: add_note() adds it to the
        // list. Tags are set afterwards because add_note() takes none.
        int64_t id = add_note(model, fields, new_card_deck.empty() ? deck : new_card_deck);
        notes[id].tags = note.value("tags", std::vector<std::string>{});
        return id;
    }
    // Reached by any action without a branch above, even one that only reads. A request that
    // `intercept` answered does not get here and is not listed.
    forbidden.push_back(action);
    *error = "unsupported action";
    return nullptr;
}
