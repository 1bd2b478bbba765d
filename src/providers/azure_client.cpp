// The Azure Translator client (text API 3.0): detect, translate, batch translate and dictionary lookup, the
// client's life cycle, cancel and credential changes.
//
// Invariants: every request works on a snapshot of the configuration taken under the lock; the lock is never
// held during network traffic; the snapshot (which holds the keys) is wiped before the operation returns;
// a failed operation returns empty results.
#include <cmath>

#include "providers/provider_json.h"
#include "providers/providers.h"

// ---------------------------------------------------------------------------------------------------------
// Configuration and life cycle
// ---------------------------------------------------------------------------------------------------------

void free_azure_config(Azure_Config* config) {
    // Null is accepted. The keys are wiped while their strings still hold them, because the reset
    // that follows only gives every field its default value.
    if (!config) return;
    wipe_string(&config->translator_key);
    wipe_string(&config->speech_key);
    *config = Azure_Config{};
}

// The tables at the end of the file store the client as their data, so the cast holds only when
// the pointer passed in is an Azure_Client.
static Azure_Client* as_azure(void* data) { return static_cast<Azure_Client*>(data); }

// Picks the client whose lock and condition variable are used for waking: the parent when one is
// set, otherwise the client itself. A parent must outlive every cancel and credential change of
// the client that names it.
static Azure_Client* wake_owner(Azure_Client* client) { return client->wake_parent ? client->wake_parent : client; }

// The caller owns the returned client and ends it with azure_client_destroy. Missing keys are no
// error here; a request made without a translator key fails later with a Configuration error.
Azure_Client* azure_client_create(const Azure_Config& config, Http_Transport transport) {
    Azure_Client* client = new Azure_Client();
    client->config = config;
    // Only an empty endpoint is replaced. azure_client_set_credentials carries the endpoint over,
    // so the choice made here lasts for the client's life.
    if (client->config.endpoint.empty()) client->config.endpoint = azure_default_endpoint;
    client->owns_config = true;
    client->transport = transport;
    return client;
}

void azure_client_cancel(void* data) {
    Azure_Client* client = as_azure(data);
    if (!client) return;
    // The flag is set before the transport is told to stop. azure_send reads it again when the
    // transport returns, and so reports Cancelled however the transport ended.
    client->cancelled.store(1);
    client->request_generation.fetch_add(1);
    {
        // The hooks are used under the lock because azure_client_destroy takes them out under the
        // same lock. The stop hook therefore must not wait for a thread that needs this lock.
        std::lock_guard lock(client->lock);
        if (client->speech.stop) client->speech.stop(client->speech.data);
    }
    // Called with no lock held, so a transport that takes its time here does not block threads
    // that want the configuration.
    if (client->transport.cancel) client->transport.cancel(client->transport.data);
    Azure_Client* owner = wake_owner(client);
    {
        // Taking the lock and letting it go at once closes a gap: a waiter that tested its
        // condition under this lock, but does not sleep yet, would miss a notification sent at
        // that moment. After this it either sees the cancel or is already waiting when notify_all
        // runs.
        std::lock_guard lock(owner->lock);
    }
    owner->wake.notify_all();
}

// The cancel asks a running request to end but does not wait for it, so the caller must see to it
// that no other thread is still inside a call on this client when it is deleted.
void azure_client_destroy(Azure_Client* client) {
    if (!client) return;
    azure_client_cancel(client);
    Azure_Config old;
    Azure_Speech_Hooks speech;
    {
        std::lock_guard lock(client->lock);
        // The hooks are copied out and replaced by empty ones in one locked step, so that they can
        // be destroyed after the lock is released and no later locked reader finds them in the
        // client.
        speech = client->speech;
        client->speech = Azure_Speech_Hooks{};
        // A moved-from string has an unspecified value, so the client's configuration is also
        // reset explicitly. The keys now live in the local copy, which is wiped below.
        old = std::move(client->config);
        client->config = Azure_Config{};
        client->owns_config = false;
    }
    // The speech side joins its threads (voice catalog), which take this lock to finish: never under it.
    if (speech.destroy) speech.destroy(speech.data);
    free_azure_config(&old);
    delete client;
}

// Replaces the translator and speech credentials together, so no snapshot can mix old and new
// ones. A request already running keeps the keys of its own snapshot. Only a null client gives
// false; empty keys are stored as they are.
bool azure_client_set_credentials(Azure_Client* client, std::string_view translator_key,
                                  std::string_view translator_region, std::string_view speech_key,
                                  std::string_view speech_region) {
    if (!client) return false;
    Azure_Config old;
    {
        std::lock_guard lock(client->lock);
        Azure_Config fresh;
        fresh.translator_key = translator_key;
        fresh.translator_region = translator_region;
        // The endpoint and, below, the speech option are not part of the credentials and are
        // carried over from the current configuration. They must be copied before it is moved
        // away.
        fresh.endpoint = client->config.endpoint;
        fresh.speech_key = speech_key;
        fresh.speech_region = speech_region;
        fresh.speech_option = client->config.speech_option;
        old = std::move(client->config);
        client->config = std::move(fresh);
        client->owns_config = true;
        // Raised under the same lock as the swap, so whoever takes the lock sees the new
        // configuration and the new number together.
        client->settings_generation.fetch_add(1);
        // Speech bindings and a voice catalog asked for under the old keys become stale.
        if (client->speech.stop) client->speech.stop(client->speech.data);
        if (client->speech.drop_catalog_job) client->speech.drop_catalog_job(client->speech.data);
    }
    Azure_Client* owner = wake_owner(client);
    // When the client is its own owner, its lock was held for the change just above, which already
    // orders the change against a waiter. Only a separate parent needs its lock taken and released
    // before the notification.
    if (owner != client) {
        std::lock_guard lock(owner->lock);
    }
    owner->wake.notify_all();
    free_azure_config(&old);
    return true;
}

// Read without the lock, since the counter is changed atomically. A caller can compare two
// readings to learn that the credentials were replaced between them; a null client reads as 0.
uint64_t azure_settings_generation(void* data) {
    Azure_Client* client = as_azure(data);
    return client ? client->settings_generation.load() : 0;
}

bool azure_client_configured(void* data) {
    Azure_Client* client = as_azure(data);
    if (!client) return false;
    // The lock keeps azure_client_set_credentials from replacing the strings while they are read.
    // Region and speech key do not count here: a translator key and an endpoint are enough.
    std::lock_guard lock(client->lock);
    return !is_blank(client->config.translator_key) && !is_blank(client->config.endpoint);
}

// The answer is the same for every client, whatever its keys, region or endpoint; the unused
// parameter is there to fit the table's function pointer.
std::string azure_translation_cache_identity(void*) { return std::string(); }

// ---------------------------------------------------------------------------------------------------------
// Request plumbing
// ---------------------------------------------------------------------------------------------------------

static Provider_Error azure_cancelled() {
    return provider_error(Provider_Error_Kind::Cancelled, "Azure request cancelled");
}

Provider_Error snapshot_azure_config(Azure_Client* client, Azure_Config* snapshot) {
    *snapshot = Azure_Config{};
    // The snapshot has been reset by now, so a caller that gets an error here holds defaults and
    // no keys.
    if (!client) return provider_error(Provider_Error_Kind::Configuration, "Azure client is not configured");
    // A cancel given before this request started must not stop it.
    client->cancelled.exchange(0);
    // The transport may keep a cancel of its own from an earlier request, so it is reset along
    // with the flag. The flag must be cleared first: a cancel that comes in during the reset is
    // then still found below.
    if (client->transport.reset) client->transport.reset(client->transport.data);
    // A cancel that came in after the flag was cleared belongs to this request. The reset may have
    // undone its effect on the transport, so the transport is cancelled once more.
    if (client->cancelled.load() != 0) {
        if (client->transport.cancel) client->transport.cancel(client->transport.data);
        return azure_cancelled();
    }
    // Held just for the copy. From here on the operation works on its own strings, which a
    // credential change cannot touch.
    std::lock_guard lock(client->lock);
    *snapshot = client->config;
    return Provider_Error{};
}

// The checks every operation makes after its snapshot.
static Provider_Error azure_common_checks(Azure_Client* client, const Azure_Config& snapshot) {
    // The client must not be null here; azure_begin sees to that by calling this only after the
    // snapshot succeeded.
    if (!client->transport.perform) {
        return provider_error(Provider_Error_Kind::Configuration, "HTTP transport is not configured");
    }
    // The region may be empty, in which case translator_request sends no region header.
    if (snapshot.translator_key.empty() || snapshot.endpoint.empty()) {
        return provider_error(Provider_Error_Kind::Configuration, "Azure Translator credentials are not configured");
    }
    // Control bytes would let a pasted key inject header lines.
    if (has_control_bytes(snapshot.translator_key) || has_control_bytes(snapshot.translator_region)) {
        return provider_error(Provider_Error_Kind::Configuration,
                              "Azure Translator key or region contains invalid characters");
    }
    return Provider_Error{};
}

// Snapshot plus the common checks; on failure the snapshot is already wiped.
static Provider_Error azure_begin(Azure_Client* client, Azure_Config* snapshot) {
    // Every operation that gets success from here holds live keys and must free the snapshot on
    // each of its return paths. After a failure there is nothing left for it to wipe.
    Provider_Error error = snapshot_azure_config(client, snapshot);
    if (error.ok()) error = azure_common_checks(client, *snapshot);
    if (!error.ok()) free_azure_config(snapshot);
    return error;
}

// Sends one request and tells a cancel from a network failure. It does not judge the HTTP status:
// a reply with status 500 is a success here, and translator_request turns it into an error. On
// every failure the response is left without content.
Provider_Error azure_send(Azure_Client* client, const Http_Request& request, Http_Response* response) {
    *response = Http_Response{};
    if (!client || !client->transport.perform) {
        return provider_error(Provider_Error_Kind::Configuration, "HTTP transport is not configured");
    }
    // Catches a cancel given between the snapshot and the sending, before any traffic starts.
    if (client->cancelled.load() != 0) {
        if (client->transport.cancel) client->transport.cancel(client->transport.data);
        return azure_cancelled();
    }
    Transport_Error error = http_transport_perform(client->transport, request, response);
    // A cancel outranks every other outcome: a complete reply is dropped if the flag was set while
    // it came in, and a transport error is then reported as Cancelled rather than Network.
    if (error.cancelled || client->cancelled.load() != 0) {
        free_response(response);
        return azure_cancelled();
    }
    if (!error.ok()) {
        free_response(response);
        return provider_error(Provider_Error_Kind::Network, error.message);
    }
    return Provider_Error{};
}

// Builds the error for a reply outside 200 to 299. The kind comes from the status alone; the body
// supplies no more than the message.
Provider_Error azure_http_error(int32_t status, std::string_view body) {
    std::string message;
    if (!body.empty()) {
        json parsed = parse_json(body);
        if (parsed.is_object()) {
            // The expected body has the form {"error": {"message": "..."}}. Any other shape, such
            // as an error member that is a plain string, leaves the message empty and the general
            // text below is used.
            auto found = parsed.find("error");
            if (found != parsed.end() && found->is_object()) {
                std::string text;
                if (read_string_member(*found, "message", &text)) message = std::move(text);
            }
        }
    }
    if (message.empty()) message = "Azure request failed";
    // The kind for every status not listed below, for example 404. azure_lookup relies on this
    // mapping: it answers Invalid_Response and Unsupported_Language with a plain translation
    // instead of an error.
    Provider_Error_Kind kind = Provider_Error_Kind::Invalid_Response;
    if (status == 400) kind = Provider_Error_Kind::Unsupported_Language;
    else if (status == 401 || status == 403) kind = Provider_Error_Kind::Authentication;
    else if (status == 429) kind = Provider_Error_Kind::Rate_Limited;
    else if (status >= 500 && status <= 599) kind = Provider_Error_Kind::Network;
    return provider_error(kind, std::move(message));
}

// The common path of detect, translate and lookup: a POST with the key in a header. The caller
// gets either success with a filled response or an error with an empty one, and still has to free
// its snapshot.
static Provider_Error translator_request(Azure_Client* client, const Azure_Config& snapshot, std::string url,
                                         std::string body, Http_Response* response) {
    Http_Request request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers.push_back({"Ocp-Apim-Subscription-Key", snapshot.translator_key});
    request.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
    if (!snapshot.translator_region.empty()) {
        request.headers.push_back({"Ocp-Apim-Subscription-Region", snapshot.translator_region});
    }
    request.body = std::move(body);
    Provider_Error error = azure_send(client, request, response);
    // The request holds its own copy of the key, which is wiped before the outcome is looked at so
    // that no return path skips it. Index 0 is right only as long as the key's header is pushed
    // first.
    wipe_string(&request.headers[0].value);
    if (!error.ok()) return error;
    if (response->status < 200 || response->status > 299) {
        // The error message is read from the body, so this must come before the response is freed.
        error = azure_http_error(response->status, response->body);
        free_response(response);
    }
    return error;
}

// The texts "a" and "b" give [{"text":"a"},{"text":"b"}], and no texts give []. json_quote
// supplies the quotation marks along with the escaping. The order is kept, since the batch matches
// replies to texts by position.
static std::string marshal_text_request(std::span<const std::string_view> texts) {
    std::string body = "[";
    for (size_t i = 0; i < texts.size(); i++) {
        if (i) body += ',';
        body += "{\"text\":";
        body += json_quote(texts[i]);
        body += '}';
    }
    body += ']';
    return body;
}

static std::string translate_url(const Azure_Config& snapshot, std::string_view source, std::string_view target) {
    std::string url = snapshot.endpoint + "/translate?api-version=3.0";
    // Without a from parameter the service detects the language itself. Source "en" with target
    // "de" appends "&from=en&to=de", while source "auto" appends just "&to=de".
    if (!source.empty() && source != "auto") url += "&from=" + percent_encode(source);
    url += "&to=" + percent_encode(target);
    return url;
}

// A JSON integer 0 or 1, or a float in [0, 1], is a valid confidence.
static bool json_score_value(const json& value, float* score) {
    *score = 0.0f;
    // The JSON library also answers true to is_number_integer for unsigned values, so this test
    // comes first and a large value is compared without being converted to a signed type.
    if (value.is_number_unsigned()) {
        uint64_t number = value.get<uint64_t>();
        if (number > 1) return false;
        *score = float(number);
        return true;
    }
    // The library's parser stores non-negative integers as unsigned, so a parsed integer that gets
    // this far is negative and is refused.
    if (value.is_number_integer()) {
        int64_t number = value.get<int64_t>();
        if (number != 0 && number != 1) return false;
        *score = float(number);
        return true;
    }
    if (value.is_number_float()) {
        double number = value.get<double>();
        // Written as a negated range test so that NaN, for which both comparisons are false, is
        // refused as well. 0.87 passes and 1.5 does not.
        if (!(number >= 0.0 && number <= 1.0)) return false;
        *score = float(number);
        return true;
    }
    // Strings, objects and null end here. Null is also what an element holds when the reply gave
    // no score.
    return false;
}

// ---------------------------------------------------------------------------------------------------------
// Reply parsing
// ---------------------------------------------------------------------------------------------------------

struct Azure_Translate_Element {
    // Empty when the reply carried no detection, which is how azure_translate tells the two cases
    // apart.
    std::string detected_language;
    // Kept unchecked, and null when absent, so that an odd score costs no more than the detection:
    // json_score_value judges it later and the translation is still used.
    json detected_score;  // raw
    // May be empty, since the parser accepts an element without translations; the operations
    // refuse such an element themselves.
    std::vector<std::string> translations;  // texts
};

// A list of Translate_Response; false when the body is not that shape.
static bool parse_translate_response(std::string_view body, std::vector<Azure_Translate_Element>* elements) {
    // Elements are appended as they are read, so after a false return the list may hold those
    // before the bad one and must not be used.
    json parsed = parse_json(body);
    if (!parsed.is_array()) return false;
    for (const json& item : parsed) {
        if (!item.is_object()) return false;
        Azure_Translate_Element element;
        auto detected = item.find("detectedLanguage");
        // A null member is treated like a missing one, here and for the translations below. A
        // detection that is present must be an object with a language, or the whole reply is
        // refused.
        if (detected != item.end() && !detected->is_null()) {
            if (!detected->is_object()) return false;
            if (!read_string_member(*detected, "language", &element.detected_language)) return false;
            auto score = detected->find("score");
            if (score != detected->end()) element.detected_score = *score;
        }
        auto translations = item.find("translations");
        if (translations != item.end() && !translations->is_null()) {
            if (!translations->is_array()) return false;
            for (const json& translation : *translations) {
                if (!translation.is_object()) return false;
                std::string text, to;
                if (!read_string_member(translation, "text", &text)) return false;
                // The target is required as part of the shape but then dropped: translate_url asks
                // for a single target, so the text alone says enough.
                if (!read_string_member(translation, "to", &to)) return false;
                element.translations.push_back(std::move(text));
            }
        }
        elements->push_back(std::move(element));
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------------------------------------

Provider_Error azure_detect(void* data, std::string_view text, std::string* language, float* score) {
    language->clear();
    *score = 0.0f;
    Azure_Client* client = as_azure(data);
    Azure_Config snapshot;
    Provider_Error error = azure_begin(client, &snapshot);
    if (!error.ok()) return error;
    std::string_view texts[] = {text};
    Http_Response response;
    error = translator_request(client, snapshot, snapshot.endpoint + "/detect?api-version=3.0",
                               marshal_text_request(texts), &response);
    // Wiped as soon as the request is done and before the error is looked at, so success and
    // failure share the one call.
    free_azure_config(&snapshot);
    if (!error.ok()) return error;

    json parsed = parse_json(response.body);
    // The reply is collected in local variables and copied out after every check has passed, so a
    // reply that turns out invalid halfway leaves the caller's outputs cleared.
    bool valid = parsed.is_array() && !parsed.empty();
    std::string first_language;
    double first_score = 0;
    if (valid) {
        for (const json& item : parsed) {
            std::string item_language;
            double item_score = 0;
            if (!item.is_object() || !read_string_member(item, "language", &item_language) ||
                !read_number_member(item, "score", &item_score)) {
                valid = false;
                break;
            }
            // May be missing, null or a boolean, and its value has no effect on the result;
            // another type marks the reply as malformed.
            auto supported = item.find("isTranslationSupported");
            if (supported != item.end() && !supported->is_null() && !supported->is_boolean()) {
                valid = false;
                break;
            }
            // The loop variable is a reference into the array, so comparing addresses finds the
            // first item. Later items are checked for shape but not used, and one bad item still
            // refuses the whole reply.
            if (&item == &parsed.front()) {
                first_language = std::move(item_language);
                first_score = item_score;
            }
        }
    }
    if (!valid) return provider_error(Provider_Error_Kind::Invalid_Response, "Azure detect returned invalid JSON");
    *language = std::move(first_language);
    *score = float(first_score);
    return Provider_Error{};
}

Provider_Error azure_translate(void* data, std::string_view text, std::string_view source,
                              std::string_view target, Translation_Result* result) {
    *result = Translation_Result{};
    Azure_Client* client = as_azure(data);
    Azure_Config snapshot;
    Provider_Error error = azure_begin(client, &snapshot);
    if (!error.ok()) return error;
    // Checked after azure_begin, so missing credentials are reported ahead of a missing target.
    // The snapshot is live by now and has to be freed on this path too.
    if (target.empty()) {
        free_azure_config(&snapshot);
        return provider_error(Provider_Error_Kind::Configuration, "target language is not configured");
    }
    std::string_view texts[] = {text};
    Http_Response response;
    error = translator_request(client, snapshot, translate_url(snapshot, source, target), marshal_text_request(texts),
                               &response);
    free_azure_config(&snapshot);
    if (!error.ok()) return error;

    std::vector<Azure_Translate_Element> elements;
    // One text was sent, so the first element and its first translation are the answer. The order
    // of the tests matters: the element is read only once the list is known not to be empty.
    if (!parse_translate_response(response.body, &elements) || elements.empty() ||
        elements[0].translations.empty()) {
        return provider_error(Provider_Error_Kind::Invalid_Response, "Azure translate returned invalid JSON");
    }
    Azure_Translate_Element& first = elements[0];
    result->text = std::move(first.translations[0]);
    bool auto_source = source.empty() || source == "auto";
    // The service's detection fills the language even when a source was given, but counts as
    // detected only for an automatic source with a valid score. Source "auto" with "fr" and 0.9
    // gives "fr", 0.9 and true; without a score it gives "fr", 0 and false.
    if (!first.detected_language.empty()) {
        result->source_language = first.detected_language;
        bool valid = json_score_value(first.detected_score, &result->score);
        result->detected = valid && auto_source;
    } else {
        // Without a detection the caller's own source is handed back unchanged, which can be empty
        // or "auto".
        result->source_language = source;
        result->score = 1.0f;
        result->detected = false;
    }
    return Provider_Error{};
}

// Translates all texts with one request, and result i belongs to text i. It is all or nothing: one
// missing translation fails the batch and leaves the results empty.
Provider_Error azure_translate_batch(void* data, std::span<const std::string> texts, std::string_view source,
                                    std::string_view target, std::vector<Translation_Result>* results) {
    results->clear();
    Azure_Client* client = as_azure(data);
    Azure_Config snapshot;
    Provider_Error error = azure_begin(client, &snapshot);
    if (!error.ok()) return error;
    if (target.empty()) {
        free_azure_config(&snapshot);
        return provider_error(Provider_Error_Kind::Configuration, "target language is not configured");
    }
    // An empty batch succeeds without any traffic, though only after the configuration checks have
    // passed.
    if (texts.empty()) {
        free_azure_config(&snapshot);
        return Provider_Error{};
    }
    // The views point into the caller's strings, which must stay unchanged until the request body
    // has been built from them.
    std::vector<std::string_view> views(texts.begin(), texts.end());
    Http_Response response;
    error = translator_request(client, snapshot, translate_url(snapshot, source, target), marshal_text_request(views),
                               &response);
    free_azure_config(&snapshot);
    if (!error.ok()) return error;

    std::vector<Azure_Translate_Element> elements;
    if (!parse_translate_response(response.body, &elements)) {
        return provider_error(Provider_Error_Kind::Invalid_Response, "Azure batch translate returned invalid JSON");
    }
    // Position is the only link between a text and its translation, so with three texts and two
    // elements nothing could be assigned and the reply is refused.
    if (elements.size() != texts.size()) {
        return provider_error(Provider_Error_Kind::Invalid_Response,
                              "Azure batch translate response count did not match request count");
    }
    // A separate pass before any result is built, so a gap in the last element cannot leave
    // earlier results behind. It also makes the access to translations[0] below valid.
    for (const Azure_Translate_Element& element : elements) {
        if (element.translations.empty()) {
            return provider_error(Provider_Error_Kind::Invalid_Response,
                                  "Azure batch translate response was missing a translation");
        }
    }
    bool auto_source = source.empty() || source == "auto";
    results->reserve(elements.size());
    for (Azure_Translate_Element& element : elements) {
        Translation_Result item;
        item.text = std::move(element.translations[0]);
        // Unlike azure_translate, a given source is kept here even when the reply names a detected
        // language; the detection is used for an automatic source alone.
        if (auto_source) {
            item.source_language = element.detected_language;
            item.detected = json_score_value(element.detected_score, &item.score);
        } else {
            item.source_language = source;
            item.score = 1.0f;
        }
        // The batch is one request, so all its results carry the same id.
        item.request_id = response.request_id;
        results->push_back(std::move(item));
    }
    return Provider_Error{};
}

// ---------------------------------------------------------------------------------------------------------
// Dictionary lookup
// ---------------------------------------------------------------------------------------------------------

Provider_Error fallback_word_translation(Azure_Client* client, std::string_view text, std::string_view source,
                                         std::string_view target, Dictionary_Result* result) {
    *result = Dictionary_Result{};
    Translation_Result translation;
    Provider_Error error = azure_translate(client, text, source, target, &translation);
    if (!error.ok()) return error;
    // The translated text becomes the single sense, with an empty part of speech because a
    // translation reply has none.
    result->senses.push_back({std::move(translation.text), std::string()});
    result->provider = Dictionary_Service_Provider::Azure;
    result->request_id = std::move(translation.request_id);
    result->contract_version = "azure-dictionary-v1";
    result->fallback = false;
    return Provider_Error{};
}

Provider_Error azure_lookup(void* data, const Dictionary_Lookup* lookup, Dictionary_Result* result) {
    *result = Dictionary_Result{};
    Azure_Client* client = as_azure(data);
    if (!lookup || is_blank(lookup->selected_text)) {
        return provider_error(Provider_Error_Kind::Configuration, "Select a word before looking it up");
    }
    // References into the caller's lookup, which must stay alive for the whole call, the fallback
    // included.
    const std::string& source = lookup->source_language;
    const std::string& target = lookup->target_language;
    // The lookup address needs a definite source language. Without one the word goes through
    // azure_translate, which lets the service detect it.
    if (source.empty() || source == "auto") {
        return fallback_word_translation(client, lookup->selected_text, source, target, result);
    }
    Azure_Config snapshot;
    Provider_Error error = azure_begin(client, &snapshot);
    if (!error.ok()) return error;
    std::string_view texts[] = {lookup->selected_text};
    std::string url = snapshot.endpoint + "/dictionary/lookup?api-version=3.0&from=" + percent_encode(source) +
                      "&to=" + percent_encode(target);
    Http_Response response;
    error = translator_request(client, snapshot, std::move(url), marshal_text_request(texts), &response);
    free_azure_config(&snapshot);
    // A status such as 400 or 404 does not end the lookup: the word is translated instead, with a
    // new request that takes its own snapshot, as this one is already wiped. Cancelled,
    // authentication, rate limit and network errors are returned to the caller.
    if (error.kind == Provider_Error_Kind::Invalid_Response || error.kind == Provider_Error_Kind::Unsupported_Language) {
        return fallback_word_translation(client, lookup->selected_text, source, target, result);
    }
    if (!error.ok()) return error;

    json parsed = parse_json(response.body);
    // The first item may be read only after the array is known to have one, so the order of these
    // tests must stay.
    bool usable = parsed.is_array() && !parsed.empty() && parsed[0].is_object();
    Dictionary_Result built;
    if (usable) {
        const json& first = parsed[0];
        auto translations = first.find("translations");
        // An empty list of translations is well formed but gives no senses, so it also leads to
        // the plain translation.
        usable = translations != first.end() && translations->is_array() && !translations->empty() &&
                 read_string_member(first, "displaySource", &built.lemma);
        if (usable) {
            for (const json& translation : *translations) {
                Stored_Dictionary_Sense sense;
                double confidence = 0;
                // The confidence must be present and a number for the entry to count as well
                // formed, but it is not kept in the sense.
                if (!translation.is_object() || !read_string_member(translation, "displayTarget", &sense.meaning) ||
                    !read_string_member(translation, "posTag", &sense.part_of_speech) ||
                    !read_number_member(translation, "confidence", &confidence)) {
                    usable = false;
                    break;
                }
                // Only the first five senses are kept, while the loop goes on checking the rest.
                // With eight entries and a malformed seventh, the five already collected are given
                // up and the word is translated instead.
                if (built.senses.size() < 5) built.senses.push_back(std::move(sense));
            }
        }
    }
    if (!usable) return fallback_word_translation(client, lookup->selected_text, source, target, result);
    built.provider = Dictionary_Service_Provider::Azure;
    built.request_id = response.request_id;
    built.contract_version = "azure-dictionary-v1";
    built.fallback = false;
    *result = std::move(built);
    return Provider_Error{};
}

// ---------------------------------------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------------------------------------

Translation_Provider azure_translation_table(Azure_Client* client) {
    // The table borrows the client: it holds a bare pointer and frees nothing, so the client must
    // outlive every copy of the table.
    Translation_Provider table;
    table.data = client;
    table.detect = azure_detect;
    table.translate = azure_translate;
    table.translate_batch = azure_translate_batch;
    table.cancel = azure_client_cancel;
    table.settings_generation = azure_settings_generation;
    table.cache_identity = azure_translation_cache_identity;
    return table;
}

Dictionary_Provider azure_dictionary_table(Azure_Client* client) {
    Dictionary_Provider table;
    table.data = client;
    table.lookup = azure_lookup;
    // The same function as in the translation table. When both tables are made from one client, a
    // cancel through either one stops whatever that client is doing.
    table.cancel = azure_client_cancel;
    table.settings_generation = azure_settings_generation;
    table.configured = azure_client_configured;
    return table;
}
