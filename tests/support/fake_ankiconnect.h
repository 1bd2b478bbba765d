// A stateful AnkiConnect on the loopback interface: note types, decks, notes with their cards and media, served
// through the actions the sync uses, with AnkiConnect's reply envelope and its answers for unknown ids ({}).
// Any other action (updateNoteFields, storeMediaFile, deleteNotes, ...) is answered with an error and recorded
// as forbidden, so a test can fail when the sync tried to change or delete something.
//
// Tests change its answers through `intercept` (replace a reply) and `rewrite` (edit a computed result), and can
// hold one action until released (`hold_action`) to test cancellation and time-outs.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_http_server.h"

struct Fake_Anki_Note {
    int64_t id = 0;
    std::string model;
    std::vector<std::pair<std::string, std::string>> fields;  // in the note type's order
    std::vector<std::string> tags;
    std::vector<int64_t> cards;
};

struct Fake_Anki_Card {
    int64_t id = 0;
    int64_t note = 0;
    std::string deck;
};

struct Fake_Anki_Call {
    std::string action;
    nlohmann::json params;
    std::string body;  // the request body as received
    httplib::Headers headers;
};

class Fake_Anki {
public:
    Fake_Anki();
    ~Fake_Anki();

    bool start();
    // Binds to this port (a run against an address where nothing listened before).
    bool start_on(int port);
    void stop();
    std::string url() const;  // "http://127.0.0.1:<port>/"
    int port() const { return server_.port(); }

    // State (lock with `mutex` while the server may run).
    std::mutex mutex;
    int64_t version = 6;
    std::map<std::string, std::vector<std::string>> models;  // note type -> field names
    std::vector<std::string> decks{"Default"};
    std::map<int64_t, Fake_Anki_Note> notes;
    std::map<int64_t, Fake_Anki_Card> cards;
    std::map<std::string, std::string> media;  // file name -> Base64 data
    std::string new_card_deck;                 // non-empty: addNote puts the card there instead
    bool change_deck_ignored = false;          // changeDeck answers success and moves nothing
    int64_t next_id = 1000;
    std::vector<Fake_Anki_Call> calls;
    std::vector<std::string> forbidden;  // actions that would change or delete existing data

    // Called first for every request: return true after filling `status` and `body` to answer with them.
    std::function<bool(const Fake_Anki_Call& call, int nth, int* status, std::string* body)> intercept;
    // Called with the computed result of a successful action before it is sent.
    std::function<void(const Fake_Anki_Call& call, nlohmann::json* result)> rewrite;

    // Holds every request of `action` until release() (or 30 s); held() tells when one waits.
    void hold_action(const std::string& action);
    bool wait_until_held(int timeout_ms);
    void release();

    // Set-up helpers (before start or under the lock).
    int64_t add_note(const std::string& model, const std::vector<std::pair<std::string, std::string>>& fields,
                     const std::string& deck, int card_count = 1);
    std::vector<std::string> actions();

private:
    std::string handle(const std::string& body, const httplib::Headers& headers, int* status);
    nlohmann::json run_action(const Fake_Anki_Call& call, std::string* error);

    Fake_Http_Server server_;
    std::string held_action_;
    bool holding_ = false;
    bool held_ = false;
    std::condition_variable hold_changed_;
};

// The deck a note's cards sit in after addNote, for checks.
std::vector<std::string> fake_anki_card_decks(Fake_Anki& anki);
