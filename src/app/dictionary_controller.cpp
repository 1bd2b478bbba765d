// The dictionary controller (see dictionary_controller.h for the rules).
#include "app/dictionary_controller.h"

#include <algorithm>

#include "app/app.h"
#include "domain/base/thread.h"
#include "domain/base/utf8.h"
#include "domain/normalize.h"
#include "providers/http_transport.h"
#include "storage/cards.h"
#include "storage/repository.h"

// Builds the definition of a word selected in the Reader and answers lookups for it on one worker
// thread. The UI thread fills the definition with new_reader_definition and submits a request; the
// worker answers from the cache, from a saved entry or from a provider, in that order, and posts
// an event back. Two bounded channels carry requests and events, the cache is the worker's while
// it runs, and the atomic `stopping` flag is seen by both threads. Init must come first; destroy
// stops and joins the worker before releasing what it used.
static const char* const no_lookup_key_message =
    "Add a personal Azure or OpenAI API key in Settings to look up this word";

// Whether online services are switched off. Worker threads read the router's selector, the one copy of the
// service mode meant to be read from any thread; an App without the router (tests) has only its settings.
static bool services_disabled(const App* app) {
    // A null app counts as disabled, so callers that test this first may use `app` afterwards
    // without a check of their own.
    if (app == nullptr) return true;
    // `data` is untyped. Finding the router's own procedure in the table is what shows that the
    // cast below is valid.
    if (app->translation.selected_provider == translation_router_selected_provider && app->translation.data != nullptr) {
        const auto* router = static_cast<const Provider_Router*>(app->translation.data);
        return router->provider_mode.load() == int32_t(Provider_Mode::Disabled);
    }
    return app->settings.provider_mode == Provider_Mode::Disabled;
}

static const Dictionary_Provider& dictionary_table(const App* app, Dictionary_Service_Provider provider) {
    // Every value other than OpenAI selects the Azure table. `app` must not be null.
    return provider == Dictionary_Service_Provider::OpenAI ? app->openai_dictionary : app->azure_dictionary;
}

static bool table_usable(const Dictionary_Provider& table) {
    // A table without a `configured` procedure counts as configured; one without `lookup` is never
    // usable.
    return table.lookup != nullptr && (table.configured == nullptr || table.configured(table.data));
}

// Cancels both clients, because a request made for OpenAI may already be running its Azure
// fallback.
static void cancel_lookups(const App* app) {
    if (app == nullptr) return;
    if (app->azure_dictionary.cancel != nullptr) app->azure_dictionary.cancel(app->azure_dictionary.data);
    if (app->openai_dictionary.cancel != nullptr) app->openai_dictionary.cancel(app->openai_dictionary.data);
}

// ---------------------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------------------

bool clone_reader_field(std::string* destination, std::string_view source) {
    destination->assign(source);
    return true;
}

void free_reader_definition(Reader_Definition* definition) {
    if (definition != nullptr) *definition = Reader_Definition{};
}

Reader_Definition clone_reader_definition(const Reader_Definition& definition) {
    Reader_Definition copy = definition;
    copy.dictionary = clone_dictionary_result(definition.dictionary);
    return copy;
}

void free_dictionary_request(Dictionary_Request* request) {
    if (request != nullptr) *request = Dictionary_Request{};
}

void free_dictionary_controller_event(Dictionary_Event* event) {
    if (event != nullptr) *event = Dictionary_Event{};
}

// ---------------------------------------------------------------------------------------------------------
// Context window and cache key
// ---------------------------------------------------------------------------------------------------------

Dictionary_Context_Window dictionary_context_window(std::string_view text, int64_t start, int64_t end) {
    int64_t length = int64_t(text.size());
    start = std::clamp<int64_t>(start, 0, length);
    // Clamped against the already clamped start, so the range cannot be reversed. With a length of
    // 10, start 8 and end 3 become the empty range 8..8.
    end = std::clamp<int64_t>(end, start, length);

    int64_t budget = dictionary_context_code_points;
    // The budget counts code points, not bytes, and the selection spends from it first. A
    // selection longer than the budget drives it below zero; the window is then the selection
    // alone.
    for (int64_t at = start; at < end; at = int64_t(utf8_next(text, size_t(at)))) --budget;
    int64_t remaining = std::max<int64_t>(budget, 0);
    int64_t before = remaining / 2;
    // The odd code point goes to the text after the selection: a remainder of 7 gives 3 before and
    // 4 after.
    int64_t after = remaining - before;

    int64_t window_start = start;
    while (before > 0 && window_start > 0) {
        window_start = int64_t(utf8_previous(text, size_t(window_start)));
        --before;
    }
    int64_t window_end = end;
    while (after > 0 && window_end < length) {
        window_end = int64_t(utf8_next(text, size_t(window_end)));
        --after;
    }
    // What one side could not use goes to the other. With 10 left and the selection at the start
    // of the text, the 5 meant for before are added after it, as far as the text reaches.
    int64_t unused = before + after;
    while (unused > 0 && window_end < length) {
        window_end = int64_t(utf8_next(text, size_t(window_end)));
        --unused;
    }
    while (unused > 0 && window_start > 0) {
        window_start = int64_t(utf8_previous(text, size_t(window_start)));
        --unused;
    }
    Dictionary_Context_Window window;
    // All three parts are views into `text`, which must outlive the window.
    window.window = text.substr(size_t(window_start), size_t(window_end - window_start));
    window.before = text.substr(size_t(window_start), size_t(start - window_start));
    window.after = text.substr(size_t(end), size_t(window_end - end));
    return window;
}

// The key is made from the word, its surroundings, the languages and the provider, not from the
// position in the document. The same sentence in two places therefore shares one entry.
std::string dictionary_cache_key(const Dictionary_Request& request) {
    const Reader_Definition& definition = request.definition;
    Dictionary_Context_Window window =
        dictionary_context_window(definition.source_context, definition.selection_start, definition.selection_end);
    std::string key = "dictionary-v1|";
    key += std::to_string(uint64_t(request.provider));
    key += '|';
    // A new generation makes earlier entries unreachable without clearing the cache.
    key += std::to_string(request.provider_generation);
    key += '|';
    key += definition.source_language;
    key += '|';
    key += definition.target_language;
    // Each part carries its byte length, so a '|' inside the text cannot be taken for a separator:
    // "a|b" is written as "3:a|b".
    for (std::string_view part : {window.before, std::string_view(definition.selected_text), window.after}) {
        key += '|';
        key += std::to_string(part.size());
        key += ':';
        key += part;
    }
    return key;
}

// ---------------------------------------------------------------------------------------------------------
// Cache (worker thread)
// ---------------------------------------------------------------------------------------------------------

void dictionary_controller_store_cache(Dictionary_Controller* controller, std::string_view key,
                                       const Reader_Definition& definition) {
    if (key.empty()) return;
    std::vector<Dictionary_Cache_Entry>& cache = controller->cache;
    for (Dictionary_Cache_Entry& entry : cache) {
        if (entry.key == key) {
            // Replaced in place: a refreshed entry keeps its old turn for eviction.
            entry.definition = clone_reader_definition(definition);
            return;
        }
    }
    if (cache.size() >= dictionary_cache_capacity) cache.erase(cache.begin());  // first in, first out
    // Room starts at 8 entries and doubles whenever the vector is full.
    if (cache.capacity() == cache.size()) cache.reserve(std::max<size_t>(8, cache.capacity() * 2));
    cache.push_back(Dictionary_Cache_Entry{std::string(key), clone_reader_definition(definition)});
}

void dictionary_controller_clear_cache(Dictionary_Controller* controller) {
    controller->cache.clear();
    // clear() alone keeps the vector's storage; this asks for it to be given back.
    controller->cache.shrink_to_fit();
}

// ---------------------------------------------------------------------------------------------------------
// Lookups
// ---------------------------------------------------------------------------------------------------------

Provider_Error lookup_dictionary(const App* app, Dictionary_Service_Provider provider, const Dictionary_Lookup& lookup,
                                 Dictionary_Result* result) {
    *result = Dictionary_Result{};
    // Every path that returns an error leaves `result` empty.
    if (services_disabled(app)) {
        return provider_error(Provider_Error_Kind::Configuration, "Translation services are disabled.");
    }
    const Dictionary_Provider& table = dictionary_table(app, provider);
    if (!table_usable(table)) {
        return provider_error(Provider_Error_Kind::Configuration, "Add a personal dictionary API key in Settings");
    }
    Provider_Error error = table.lookup(table.data, &lookup, result);
    if (error.ok()) return error;
    *result = Dictionary_Result{};
    // Only a rate limit or a network failure of OpenAI is worth a second try with Azure. Other
    // kinds, such as a configuration error, are returned as they are.
    bool retry = provider == Dictionary_Service_Provider::OpenAI &&
                 (error.kind == Provider_Error_Kind::Rate_Limited || error.kind == Provider_Error_Kind::Network);
    const Dictionary_Provider& azure = app->azure_dictionary;
    // The mode is read again because the first request may have taken a while and the user may
    // have switched services off meanwhile.
    if (!retry || services_disabled(app) || !table_usable(azure)) return error;
    // Filled apart from `result`, so a failed fallback cannot leave partial data there.
    Dictionary_Result fallback;
    Provider_Error azure_error = azure.lookup(azure.data, &lookup, &fallback);
    if (azure_error.ok()) {
        fallback.fallback = true;
        *result = std::move(fallback);
        return {};
    }
    // Callers still see the kind and extra value of the OpenAI error; only the message tells of
    // both failures.
    return provider_error(error.kind, error.message + "; Azure fallback: " + azure_error.message, error.extra);
}

// Whether a saved entry answers a request for `provider`: an OpenAI request also takes an Azure entry that
// stood in for OpenAI.
static bool saved_entry_fits(const Reader_Definition& definition, Dictionary_Service_Provider provider) {
    if (definition.dictionary.fallback) return provider == Dictionary_Service_Provider::OpenAI;
    return definition.result_provider == provider;
}

// Worker thread. Every path hands exactly one event to post_dictionary_event. The request is used
// up: its definition may be moved into the event, so the caller may only free it afterwards.
static void answer_request(Dictionary_Controller* controller, Dictionary_Request& request) {
    Dictionary_Event event;
    event.request_id = request.request_id;
    event.document_id = request.document_id;
    event.unit_index = request.unit_index;
    event.selection_start = request.selection_start;
    event.selection_end = request.selection_end;
    event.provider = request.provider;
    event.provider_generation = request.provider_generation;
    // Copied now, because the definition may be moved out of the request further down.
    event.target_language = request.definition.target_language;

    std::string key = dictionary_cache_key(request);
    // A forced request passes over both the cache and the saved entry, but its result still
    // replaces the cached one.
    if (!request.force) {
        for (const Dictionary_Cache_Entry& entry : controller->cache) {
            if (!key.empty() && entry.key == key) {
                event.definition = clone_reader_definition(entry.definition);
                // The key holds no position, so the entry may come from another place with the
                // same text. The position fields are taken from this request to make the answer
                // point at the word that was asked about.
                event.definition.document_id = request.definition.document_id;
                event.definition.unit_index = request.definition.unit_index;
                event.definition.selection_start = request.definition.selection_start;
                event.definition.selection_end = request.definition.selection_end;
                post_dictionary_event(controller, event);
                return;
            }
        }
        // Checked after the cache, so a result fetched by a forced lookup wins over the older
        // saved entry.
        if (request.definition.saved && saved_entry_fits(request.definition, request.provider)) {
            event.definition = std::move(request.definition);
            post_dictionary_event(controller, event);
            return;
        }
    }
    const App* app = controller->app;
    // Tested here so that the user reads the message about looking up a word. lookup_dictionary
    // tests again, as the mode can change between the two.
    if (app == nullptr || services_disabled(app) || !table_usable(dictionary_table(app, request.provider))) {
        event.error = provider_error(Provider_Error_Kind::Configuration, no_lookup_key_message);
        post_dictionary_event(controller, event);
        return;
    }

    Reader_Definition& definition = request.definition;
    // The same window that went into the key, so what is sent to the provider matches what the
    // entry is stored under.
    Dictionary_Context_Window window =
        dictionary_context_window(definition.source_context, definition.selection_start, definition.selection_end);
    Dictionary_Lookup lookup;
    lookup.selected_text = definition.selected_text;
    lookup.context_before = window.before;
    lookup.context_after = window.after;
    lookup.source_context = window.window;
    lookup.source_language = definition.source_language;
    lookup.target_language = definition.target_language;
    Dictionary_Result entry;
    Provider_Error error = lookup_dictionary(app, request.provider, lookup, &entry);
    if (!error.ok()) {
        event.error = std::move(error);
    } else if (entry.senses.empty() || entry.senses.front().meaning.empty()) {
        // A reply without a meaning in its first sense counts as a failure, which also keeps it
        // out of the cache.
        event.error = provider_error(Provider_Error_Kind::Invalid_Response, "Dictionary lookup returned an empty result");
    } else {
        definition.translation = entry.senses.front().meaning;
        // Taken from the entry, not from the request: after a fallback the two may differ.
        definition.result_provider = entry.provider;
        definition.dictionary = std::move(entry);
        definition.dictionary_changed = definition.saved;  // saving a saved word then writes the fresh entry
        // Must come before the move below, which would leave nothing to store.
        dictionary_controller_store_cache(controller, key, definition);
        event.definition = std::move(definition);
    }
    post_dictionary_event(controller, event);
}

void post_dictionary_event(Dictionary_Controller* controller, Dictionary_Event& event) {
    // try_send does not wait: with a full channel the event is dropped, so a UI that is slow to
    // read cannot block the worker.
    if (controller->stopping.load() != 0 || controller->events->try_send(event) != Channel_Result::Ok) {
        free_dictionary_controller_event(&event);
    }
}

void dictionary_controller_worker(Dictionary_Controller* controller) {
    // Every HTTP request of this thread is refused or aborted once the controller is stopping, so a lookup
    // that starts after destroy cancelled the clients cannot hold the shut-down join.
    http_install_request_cancel_flag(&controller->stopping);
    // Sleeps in receive until a request comes; the loop ends when receive returns nothing, which
    // closing the channel brings about.
    while (std::optional<Dictionary_Request> request = controller->requests->receive()) {
        // A request taken once stopping is set is freed without an answer.
        if (controller->stopping.load() == 0) answer_request(controller, *request);
        free_dictionary_request(&*request);
    }
    http_clear_request_cancel_flag();
}

// ---------------------------------------------------------------------------------------------------------
// Controller (UI thread)
// ---------------------------------------------------------------------------------------------------------

bool dictionary_controller_init(Dictionary_Controller* controller, App* app) {
    // A second init is refused and leaves the running worker and its channels untouched.
    if (controller->started) return false;
    controller->app = app;
    controller->cache.clear();
    controller->requests = std::make_unique<Bounded_Channel<Dictionary_Request>>(dictionary_request_capacity);
    controller->events = std::make_unique<Bounded_Channel<Dictionary_Event>>(dictionary_event_capacity);
    // Must be cleared before the thread starts, since the worker would otherwise discard its
    // requests.
    controller->stopping.store(0);
    // The thread keeps this pointer, so the controller must stay at the same address until destroy
    // has joined it.
    controller->thread =
        start_named_thread("Quenlith dictionary", [controller] { dictionary_controller_worker(controller); });
    // Without a thread nothing would read the requests. Undoing the set-up leaves `started` false,
    // so init can be tried again.
    if (!controller->thread.joinable()) {
        controller->requests.reset();
        controller->events.reset();
        controller->app = nullptr;
        return false;
    }
    controller->started = true;
    return true;
}

// The newest request wins: a running lookup is cancelled and waiting ones are discarded.
// latest_request_id is updated even if the send then fails, so an answer to an earlier request no
// longer matches it.
bool dictionary_controller_submit(Dictionary_Controller* controller, Dictionary_Request& request) {
    if (!controller->started) return false;
    controller->latest_request_id = request.request_id;
    if (controller->in_flight && !services_disabled(controller->app)) cancel_lookups(controller->app);
    // Emptied before sending, which also makes room in the bounded channel for the new request.
    while (std::optional<Dictionary_Request> queued = controller->requests->try_receive()) {
        free_dictionary_request(&*queued);
    }
    controller->in_flight = true;
    if (controller->requests->try_send(request) != Channel_Result::Ok) {
        controller->in_flight = false;
        return false;
    }
    return true;
}

void dictionary_controller_stop(Dictionary_Controller* controller) {
    // The exchange lets only the first call act, so destroy may call this again. The flag goes up
    // before the close and the cancel: a worker woken by either then sees it and posts nothing
    // more. This does not wait for the thread; destroy does.
    if (!controller->started || controller->stopping.exchange(1) != 0) return;
    controller->requests->close();
    // Both clients, whatever the service mode: a lookup still running would otherwise hold the join.
    cancel_lookups(controller->app);
}

void dictionary_controller_destroy(Dictionary_Controller* controller) {
    if (!controller->started) return;
    dictionary_controller_stop(controller);
    // The worker uses the channels, the cache and the app until it returns, so nothing below may
    // move ahead of the join.
    if (controller->thread.joinable()) controller->thread.join();
    // Events posted before the stop may still be waiting unread; they are freed with the
    // controller.
    while (std::optional<Dictionary_Event> event = controller->events->try_receive()) {
        free_dictionary_controller_event(&*event);
    }
    controller->requests.reset();
    controller->events.reset();
    dictionary_controller_clear_cache(controller);
    controller->app = nullptr;
    controller->started = false;
    controller->in_flight = false;
    // Request ids start over, so ids kept from before destroy must not be compared with new ones.
    controller->next_request_id = 0;
    controller->latest_request_id = 0;
    controller->stopping.store(0);
}

// ---------------------------------------------------------------------------------------------------------
// Building a definition (UI thread)
// ---------------------------------------------------------------------------------------------------------

Provider_Error new_reader_definition(const App* app, const Reader_Definition& selection,
                                     Dictionary_Service_Provider provider, int64_t card_id_hint,
                                     Reader_Definition* definition) {
    // Read before the output is cleared: the caller may pass one record as both.
    auto resolved = resolve_reader_selection(
        app, {selection.document_id, selection.unit_index, selection.selection_start, selection.selection_end});
    *definition = Reader_Definition{};
    // The output is already cleared, so every error return from here on leaves it empty.
    if (!resolved.message.empty()) return provider_error(Provider_Error_Kind::Configuration, resolved.message);

    const Document& document = app->document;
    const Translation_Unit& unit = *resolved.unit;
    Reader_Definition built;
    built.document_id = resolved.selection.document_id;
    built.unit_index = resolved.selection.unit_index;
    // The trimmed, ordered range replaces the one passed in, so the stored offsets match
    // selected_text exactly.
    built.selection_start = resolved.selection.start;
    built.selection_end = resolved.selection.end;
    built.selected_text = unit.source_text.substr(size_t(built.selection_start),
                                                  size_t(built.selection_end - built.selection_start));
    // The most specific language known is used: the unit's, then the document's, then the one set
    // by hand.
    built.source_language = !unit.detected_language.empty()       ? unit.detected_language
                            : !document.detected_language.empty() ? document.detected_language
                                                                  : app->settings.manual_source_language;
    built.target_language = app->settings.target_language;
    // The whole unit text is kept because selection_start and selection_end count from its
    // beginning. dictionary_context_window later applies these offsets to this string.
    built.source_context = unit.source_text;
    built.translated_context = unit.translation;
    built.provider = provider;
    built.normalized_text = normalize_for_match(built.selected_text);
    // Text that is left after trimming may still normalize to nothing, and is then refused with
    // the same message as an empty selection.
    if (built.normalized_text.empty()) {
        return provider_error(Provider_Error_Kind::Configuration, "Select a word before looking it up");
    }

    Repository* repository = app->repository;
    // Without an open database the word is simply treated as not saved; it can still be looked up.
    if (repository != nullptr && repository->db != nullptr) {
        Card card;
        bool found = false;
        std::string error = find_saved_card(repository, built.selected_text, built.source_language,
                                            built.target_language, card_id_hint, &card, &found);
        if (!error.empty()) return provider_error(Provider_Error_Kind::Internal, error);
        if (found) {
            // A card that is not ready, or has no translation, still passes on its id and audio
            // flag. `saved` stays false for it, so answer_request goes on to a provider unless the
            // cache has the entry.
            built.card_id = card.id;
            built.saved_audio = !card.audio.relative_path.empty();
            if (card.state == Card_State::Ready && !card.translation.empty()) {
                built.translation = std::move(card.translation);
                built.definition = std::move(card.definition);
                built.dictionary = std::move(card.dictionary);
                built.result_provider = built.dictionary.provider;
                built.saved = true;
            }
        }
    }
    *definition = std::move(built);
    return {};
}
