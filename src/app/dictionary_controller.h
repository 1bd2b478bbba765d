// The dictionary controller: word lookups of the Reader popup on the "Quenlith dictionary" thread.
//
// The UI thread submits a Dictionary_Request (only the newest waits; a superseded lookup is cancelled through
// the providers' cancel slots) and drains Dictionary_Events without blocking. The worker answers each request
// from its 64-entry cache, from the saved card's stored entry, or from the chosen provider, falling back from
// OpenAI to Azure when OpenAI is rate-limited or unreachable.
//
// Also the one definition of Reader_Definition, the word entry of the popup and of one lookup, with the
// procedures that build, clone and free it and the context window sent with a lookup.
//
// Ownership: a request or event belongs to the receiver once a send succeeds; a sender whose send failed
// still owns it. The cache belongs to the worker; destroy touches it only after the join.
//
// Threads: init, submit and destroy on the UI thread; dictionary_controller_worker on its own thread. They
// share the two channels, `stopping` and the App pointer (the worker reads the provider tables and the
// service mode; the clients guard their own state).
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "domain/base/channel.h"
#include "domain/base/types.h"
#include "domain/dictionary_result.h"
#include "providers/providers.h"

struct App;

// ---------------------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------------------

// The word under study in the Reader popup. Owns all its strings and its entry.
struct Reader_Definition {
    int64_t document_id = 0;      // the Document the selection belongs to
    int64_t unit_index = 0;       // the unit in that Document
    int64_t selection_start = 0;  // UTF-8 byte offsets in the unit's source text
    int64_t selection_end = 0;
    std::string selected_text;         // byte for byte as in the unit's source text
    std::string normalized_text;       // normalize_for_match(selected_text); never empty once built
    std::string source_language;       // unit's detected language, else the Document's, else the manual setting
    std::string source_language_code;  // what the user confirms or types in the popup
    std::string target_language;       // the target language setting when built
    std::string source_context;        // the unit's whole source text
    std::string translated_context;    // the unit's translation
    std::string translation;           // primary translation of the word
    Dictionary_Result dictionary;      // the entry shown and saved
    std::string definition;            // the user's own definition or notes
    Dictionary_Service_Provider provider = Dictionary_Service_Provider::Azure;         // asked by a lookup
    Dictionary_Service_Provider result_provider = Dictionary_Service_Provider::Azure;  // of `dictionary`
    bool dictionary_changed = false;  // `dictionary` differs from the stored entry; written on save
    int64_t card_id = 0;              // the saved card the word matched; 0 when none
    bool saved = false;               // matched a complete card and took its translation, definition, entry
    bool saved_audio = false;         // that card has saved audio
    bool definition_edited = false;   // the user changed `definition` since the entry was opened; a saved
                                      // card then gets only its definition written (the vocabulary save)
};

// UI thread to worker, by value.
struct Dictionary_Request {
    int64_t request_id = 0;  // the caller's serial (controller's next_request_id, incremented per submit)
    int64_t document_id = 0;
    int64_t unit_index = 0;
    int64_t selection_start = 0;
    int64_t selection_end = 0;
    Dictionary_Service_Provider provider = Dictionary_Service_Provider::Azure;  // primary provider at submit
    uint64_t provider_generation = 0;  // the chosen table's settings generation (0: Disabled or no slot)
    bool force = false;                // Refresh: skip the cache and the saved entry
    Reader_Definition definition;
};

// Worker to UI thread, by value.
struct Dictionary_Event {
    int64_t request_id = 0;
    int64_t document_id = 0;
    int64_t unit_index = 0;
    int64_t selection_start = 0;
    int64_t selection_end = 0;
    Dictionary_Service_Provider provider = Dictionary_Service_Provider::Azure;
    uint64_t provider_generation = 0;
    std::string target_language;  // copy of the definition's
    Reader_Definition definition;  // the answer; empty on failure
    Provider_Error error;          // kind None on success
};

struct Dictionary_Cache_Entry {
    std::string key;
    Reader_Definition definition;
};

inline constexpr size_t dictionary_request_capacity = 2;
inline constexpr size_t dictionary_event_capacity = 4;
inline constexpr size_t dictionary_cache_capacity = 64;
// Code points of a lookup's context window (selection included).
inline constexpr int64_t dictionary_context_code_points = 4000;

// Held by the UI record from start-up to shut-down. Value-initialised = not started.
struct Dictionary_Controller {
    App* app = nullptr;
    std::unique_ptr<Bounded_Channel<Dictionary_Request>> requests;  // UI to worker
    std::unique_ptr<Bounded_Channel<Dictionary_Event>> events;      // worker to UI
    std::thread thread;                                             // "Quenlith dictionary"
    std::vector<Dictionary_Cache_Entry> cache;                      // worker only; oldest first
    bool started = false;
    bool in_flight = false;            // UI thread only: a submitted lookup is unanswered
    int64_t next_request_id = 0;       // UI thread only
    int64_t latest_request_id = 0;     // UI thread only
    std::atomic<int32_t> stopping{0};  // set once by destroy
};

// The window of a lookup's context: `window` holds `before`, the selection and `after`; views into the text.
struct Dictionary_Context_Window {
    std::string_view window;
    std::string_view before;
    std::string_view after;
};

// ---------------------------------------------------------------------------------------------------------
// Controller (UI thread unless said otherwise)
// ---------------------------------------------------------------------------------------------------------

// Creates the cache, the request channel (2) and the event channel (4) and starts "Quenlith dictionary".
// False when already started (nothing changes). The caller shows "Could not start the background dictionary
// worker" on failure.
bool dictionary_controller_init(Dictionary_Controller* controller, App* app);

// Queues `request` as the only waiting one: cancels a lookup in flight (services not Disabled), frees every
// request still queued, then sends without blocking. False when not started or the send failed; the caller
// still owns (and frees) the request.
bool dictionary_controller_submit(Dictionary_Controller* controller, Dictionary_Request& request);

// The thread procedure.
void dictionary_controller_worker(Dictionary_Controller* controller);

// Worker thread: sends `event` without blocking; frees it when stopping or when the channel is full.
void post_dictionary_event(Dictionary_Controller* controller, Dictionary_Event& event);

// Worker thread: stores a clone under `key` (replacing an entry of the same key in place; the oldest entry
// goes when 64 are held). An empty key stores nothing.
void dictionary_controller_store_cache(Dictionary_Controller* controller, std::string_view key,
                                       const Reader_Definition& definition);
void dictionary_controller_clear_cache(Dictionary_Controller* controller);

// Tells the worker to stop without waiting for it: no more requests or events, and the lookup it runs is
// cancelled in both clients, whatever the service mode. Safe to call more than once; destroy calls it too.
void dictionary_controller_stop(Dictionary_Controller* controller);

// Stops the worker and joins it, frees queued events and the cache and zeroes the controller. A controller
// that never started is left as it is.
void dictionary_controller_destroy(Dictionary_Controller* controller);

// The cache key of a request: provider, provider generation, languages and the byte length and text of the
// context before the selection, the selection and the context after it. Any thread.
std::string dictionary_cache_key(const Dictionary_Request& request);

// ---------------------------------------------------------------------------------------------------------
// Lookups and definitions
// ---------------------------------------------------------------------------------------------------------

// One lookup through `provider`'s table with the OpenAI-to-Azure fallback on Rate_Limited or Network. The
// result is empty on error. Worker thread.
Provider_Error lookup_dictionary(const App* app, Dictionary_Service_Provider provider, const Dictionary_Lookup& lookup,
                                 Dictionary_Result* result);

// Builds the definition of the Reader selection named by the first four fields of `selection`: the resolved
// (trimmed) range, the word, languages, contexts, and what a saved card of the word holds (`card_id_hint`: a
// card id known from an underline, or 0). On error `*definition` is empty. UI thread.
Provider_Error new_reader_definition(const App* app, const Reader_Definition& selection,
                                     Dictionary_Service_Provider provider, int64_t card_id_hint,
                                     Reader_Definition* definition);

// The context window of at most 4,000 code points around [start, end) of `text` (clamped), the budget left
// by the selection shared between both sides and moved to the side that can use it. Any thread.
Dictionary_Context_Window dictionary_context_window(std::string_view text, int64_t start, int64_t end);
// The window's views point into `text`: a temporary string would be gone before they are read.
template <typename Text>
    requires std::same_as<Text, std::string>
Dictionary_Context_Window dictionary_context_window(Text&& text, int64_t start, int64_t end) = delete;

// Copies one string; false when the copy cannot be made (the destination is then left unchanged).
bool clone_reader_field(std::string* destination, std::string_view source);

void free_reader_definition(Reader_Definition* definition);
Reader_Definition clone_reader_definition(const Reader_Definition& definition);
void free_dictionary_request(Dictionary_Request* request);
void free_dictionary_controller_event(Dictionary_Event* event);
