// Translation and dictionary services: the provider procedure tables, the router in front of the Azure and
// OpenAI translation tables, and the two clients behind them (Azure Translator, OpenAI Responses) with the
// streamed translation, the dictionary lookups and the OpenAI hyphenation decisions.
//
// Threads: requests run on the scan worker threads (translation, hyphenation) and the dictionary thread
// (lookups); cancel, credential changes and router selector changes come from the UI thread. A client's lock is
// held only to clone or replace its configuration, never during network traffic. Every request works on a
// snapshot of the configuration, so credentials can be replaced while requests run.
//
// Ownership: every result (strings, vectors) belongs to the caller. Keys are wiped when a configuration is
// freed or replaced and after each request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/base/types.h"
#include "domain/dictionary_result.h"
#include "domain/provider_choice.h"
#include "domain/speech/speech.h"
#include "providers/http_transport.h"

// ---------------------------------------------------------------------------------------------------------
// Records shared by the tables
// ---------------------------------------------------------------------------------------------------------

// One translated text.
struct Translation_Result {
    std::string text;
    std::string source_language;  // detected or requested source language code
    float score = 0.0f;           // confidence of the source language, 0 to 1
    bool detected = false;        // the service detected the source language itself with a valid confidence
    std::string request_id;       // the service's request identifier; may be empty
};

// Receives partial translations of a streamed request on the requesting thread; the strings are only borrowed
// for the call.
struct Translation_Preview {
    void* ctx = nullptr;
    void (*proc)(void* ctx, int64_t segment, std::string_view partial, std::string_view source_language) = nullptr;
    Text_Segmentation mode = Text_Segmentation::Sentence;  // Whole_Text: whole-text preview; else per segment
};

// The input of one dictionary lookup.
struct Dictionary_Lookup {
    std::string selected_text;
    std::string context_before;
    std::string context_after;
    std::string source_context;
    std::string source_language;  // may be empty or "auto"
    std::string target_language;
};

// One line-break hyphen whose fate a provider decides: `left` ends right before the hyphen, `right` starts
// at the letter after the line break. Borrowed.
struct Hyphenation_Candidate {
    std::string_view left;
    std::string_view right;
};

// ---------------------------------------------------------------------------------------------------------
// Procedure tables (an empty slot means "not supported"; callers check it)
// ---------------------------------------------------------------------------------------------------------

struct Translation_Provider {
    void* data = nullptr;
    // Language code and confidence of `text`.
    Provider_Error (*detect)(void* data, std::string_view text, std::string* language, float* score) = nullptr;
    // A source language that is empty or "auto" asks the service to detect it.
    Provider_Error (*translate)(void* data, std::string_view text, std::string_view source,
                                std::string_view target, Translation_Result* result) = nullptr;
    // Results in the order of the texts.
    Provider_Error (*translate_batch)(void* data, std::span<const std::string> texts, std::string_view source,
                                      std::string_view target, std::vector<Translation_Result>* results) = nullptr;
    Provider_Error (*translate_batch_streaming)(void* data, std::span<const std::string> texts,
                                                std::string_view source, std::string_view target,
                                                const Translation_Preview& preview,
                                                std::vector<Translation_Result>* results) = nullptr;
    // A copy of the table currently selected (router only).
    Translation_Provider (*selected_provider)(void* data) = nullptr;
    // One decision per candidate, in order (1 = join, 0 = keep the hyphen).
    Provider_Error (*clean_hyphenation)(void* data, std::span<const Hyphenation_Candidate> candidates,
                                        std::vector<uint8_t>* decisions) = nullptr;
    // Stops the provider's running request. Any thread.
    void (*cancel)(void* data) = nullptr;
    // Changes whenever the provider's settings change.
    uint64_t (*settings_generation)(void* data) = nullptr;
    // Names the provider's translations in the translation cache.
    std::string (*cache_identity)(void* data) = nullptr;
    // Names the provider's hyphenation decisions in their cache.
    std::string (*hyphenation_identity)(void* data) = nullptr;
};

struct Dictionary_Provider {
    void* data = nullptr;
    // `lookup` may be null (no input). The result is zeroed on error.
    Provider_Error (*lookup)(void* data, const Dictionary_Lookup* lookup, Dictionary_Result* result) = nullptr;
    void (*cancel)(void* data) = nullptr;
    uint64_t (*settings_generation)(void* data) = nullptr;
    // The provider has what it needs to be asked.
    bool (*configured)(void* data) = nullptr;
};

// Speech: voice lists, synthesis with and without timings, the Azure voice catalog, cancel, the identity that
// goes into speech cache keys, and binding a copy for one request. Synthesis runs on the speech and
// pronunciation threads; `cancel` may come from any thread while a request runs. Results belong to the caller.
struct Speech_Provider {
    void* data = nullptr;
    // Voices able to speak the language.
    Provider_Error (*voices)(void* data, std::string_view language, std::vector<Speech_Voice>* voices) = nullptr;
    // One synthesis into a complete WAV file.
    Provider_Error (*synthesize)(void* data, std::string_view text, std::string_view language,
                                 std::string_view voice_id, int32_t rate_percent, std::string* wav) = nullptr;
    // Synthesis plus the timing of the spoken text (either alignment format; may be empty).
    Provider_Error (*synthesize_timed)(void* data, std::string_view text, std::string_view language,
                                       std::string_view voice_id, int32_t rate_percent, std::string* wav,
                                       std::string* alignment_json) = nullptr;
    // Aborts what the provider does now. Any thread. Receives `cancel_data` when that is set, else `data`.
    void (*cancel)(void* data) = nullptr;
    void* cancel_data = nullptr;
    // Identity of the audio and timing format: a constant text, not freed.
    const char* (*timing_format)(void* data) = nullptr;
    // Fills `out` with a provider bound to the current settings for one request.
    bool (*bind_current)(void* data, Speech_Provider* out) = nullptr;
    // Fills `out` with a copy that owns its configuration and a transport that can be cancelled alone.
    bool (*bind_isolated)(void* data, Speech_Provider* out) = nullptr;
    // Frees what a bind allocated; empty for tables that share the provider's record.
    void (*release)(void* data) = nullptr;
    // The whole Azure voice catalog; `refresh` forces a new fetch.
    Provider_Error (*voice_catalog)(void* data, bool refresh, std::vector<Catalog_Voice>* voices) = nullptr;
};

// Calls the table's `cancel` with `cancel_data` when set, else with `data`; nothing without the slot.
void speech_provider_cancel(const Speech_Provider& provider);
// Calls `release` when the table has one, then empties the table.
void speech_provider_release(Speech_Provider* provider);

// ---------------------------------------------------------------------------------------------------------
// Router
// ---------------------------------------------------------------------------------------------------------

// The data of the router tables. Selector fields are written only by the UI thread (exchange, then epoch
// increment) and read without a lock by every thread; each call reads each field once.
struct Provider_Router {
    Translation_Provider azure_translation;
    Translation_Provider openai_translation;
    Speech_Provider azure_speech;       // via the speech worker, or over REST; empty until Azure speech exists
    Speech_Provider elevenlabs_speech;  // data: the shared ElevenLabs_Client
    std::atomic<int32_t> provider_mode{int32_t(Provider_Mode::Own_Azure)};
    std::atomic<int32_t> primary_translation_provider{int32_t(Translation_Service_Provider::Azure)};
    std::atomic<int32_t> primary_speech_provider{int32_t(Speech_Service_Provider::Azure)};
    std::atomic<uint64_t> epoch{1};
};

// The router's own table (data = the router).
Translation_Provider translation_router_table(Provider_Router* router);

// Stores a changed selector with an exchange and then bumps the epoch; unchanged values change nothing.
// UI thread.
void provider_router_set_mode(Provider_Router* router, Provider_Mode mode);
void provider_router_set_primary_translation(Provider_Router* router, Translation_Service_Provider provider);
void provider_router_set_primary_speech(Provider_Router* router, Speech_Service_Provider provider);

// Router slots; a null router behaves like Disabled.
Provider_Error translation_router_detect(void* data, std::string_view text, std::string* language, float* score);
Provider_Error translation_router_translate(void* data, std::string_view text, std::string_view source,
                                           std::string_view target, Translation_Result* result);
Provider_Error translation_router_translate_batch(void* data, std::span<const std::string> texts,
                                                 std::string_view source, std::string_view target,
                                                 std::vector<Translation_Result>* results);
Translation_Provider translation_router_selected_provider(void* data);
Provider_Error translation_router_clean_hyphenation(void* data, std::span<const Hyphenation_Candidate> candidates,
                                                   std::vector<uint8_t>* decisions);
void translation_router_cancel(void* data);
uint64_t translation_router_generation(void* data);
std::string translation_router_cache_identity(void* data);
std::string translation_router_hyphenation_identity(void* data);

// The speech router: the ElevenLabs table when ElevenLabs is the primary speech provider, else the Azure table.
// It never falls back from one provider to the other; Disabled refuses everything. No lock: the selectors are
// read whole on every call. Any thread.
Speech_Provider speech_router_table(Provider_Router* router);
Provider_Error speech_router_voices(void* data, std::string_view language, std::vector<Speech_Voice>* voices);
Provider_Error speech_router_synthesize(void* data, std::string_view text, std::string_view language,
                                        std::string_view voice_id, int32_t rate_percent, std::string* wav);
Provider_Error speech_router_synthesize_timed(void* data, std::string_view text, std::string_view language,
                                              std::string_view voice_id, int32_t rate_percent, std::string* wav,
                                              std::string* alignment_json);
// Cancels the Azure and then the ElevenLabs table, whatever the mode and primary provider.
void speech_router_cancel(void* data);
const char* speech_router_identity(void* data);
// The selected table's bind_current, or a copy of that table with bind_current emptied. Binding the shared
// ElevenLabs client clears its cancel flag, so an earlier Stop does not break later requests.
bool speech_router_bind_current(void* data, Speech_Provider* out);
// The selected table's bind_isolated, or the bind_current result with `cancel` emptied (a copy that shares a
// client must not be able to cancel it).
bool speech_router_bind_isolated(void* data, Speech_Provider* out);
Provider_Error speech_router_voice_catalog(void* data, bool refresh, std::vector<Catalog_Voice>* voices);

inline constexpr const char* speech_identity_disabled = "disabled";
inline constexpr const char* speech_identity_elevenlabs = "byok-elevenlabs-flash-v2.5-timed-v1";
inline constexpr const char* speech_identity_azure_sdk = "byok-azure-speech-sdk-units-v1";
inline constexpr const char* speech_identity_azure_rest = "byok-azure-speech-v1";

// ---------------------------------------------------------------------------------------------------------
// ElevenLabs speech client
// ---------------------------------------------------------------------------------------------------------

inline constexpr const char* elevenlabs_default_base_url = "https://api.elevenlabs.io";
inline constexpr const char* elevenlabs_default_voice_id = "SKJbjOMrv5FZemHNDPeq";
inline constexpr int64_t elevenlabs_max_response_bytes = 41943040;  // 40 MiB

// One is made at start-up on a transport of its own. The key and base URL are read only as copies taken under
// the lock, so a key change never tears a request.
struct ElevenLabs_Client {
    std::string api_key;                // guarded by `lock`; wiped when replaced
    std::string base_url;               // guarded by `lock`; without a trailing slash
    Http_Transport transport;
    std::mutex lock;
    std::atomic<int32_t> cancelled{0};  // set by cancel and destroy; cleared by a key change or a router bind
};

// Fills a client in place; an empty base URL means the public endpoint (tests pass a loopback one). False when
// the client is missing or its transport has no perform procedure.
bool elevenlabs_client_init(ElevenLabs_Client* client, std::string_view base_url, Http_Transport transport);
// Sets cancelled, cancels the transport, wipes and empties key and base URL. The record is the owner's.
void elevenlabs_client_destroy(ElevenLabs_Client* client);
// Swaps in a copy of the key under the lock, clears cancelled, wipes the old key. UI thread.
bool elevenlabs_client_set_api_key(ElevenLabs_Client* client, std::string_view key);
// Clears the cancel flag before a new request of the shared client.
void elevenlabs_client_clear_cancel(ElevenLabs_Client* client);

// The built-in catalog of seven voices, each labelled with `language`.
Provider_Error elevenlabs_curated_voices(std::string_view language, std::vector<Speech_Voice>* voices);
Provider_Error elevenlabs_voices(void* client, std::string_view language, std::vector<Speech_Voice>* voices);
Provider_Error elevenlabs_synthesize(void* client, std::string_view text, std::string_view language,
                                     std::string_view voice_id, int32_t rate_percent, std::string* wav);
// One POST to the with-timestamps endpoint; the PCM reply becomes a 24 kHz mono WAV and its per-character
// alignment is returned in the character format.
Provider_Error elevenlabs_synthesize_timed(void* client, std::string_view text, std::string_view language,
                                           std::string_view voice_id, int32_t rate_percent, std::string* wav,
                                           std::string* alignment_json);
void elevenlabs_cancel(void* client);
Provider_Error elevenlabs_error_message(int32_t status, std::string_view body);
// The PCM wrapped as a 24,000 Hz mono 16-bit WAV; false for PCM outside 2 bytes..20 MiB or of odd length.
bool elevenlabs_pcm_to_wav(std::string_view pcm, std::string* wav);
// 20 ASCII letters or digits.
bool elevenlabs_voice_id_valid(std::string_view voice_id);

// The table start-up puts in the router (data = the client).
Speech_Provider elevenlabs_speech_table(ElevenLabs_Client* client);

// ---------------------------------------------------------------------------------------------------------
// Isolated copies: a provider for one request that owns a snapshot of the credentials and a transport that
// can be cancelled alone (the vocabulary save from the Reader popup, the word pronunciation)
// ---------------------------------------------------------------------------------------------------------

// The data word of a copy's transport. Requests still run through the wrapped (shared) transport, but with
// this record's flag as their cancel flag; the flag is set once and never cleared.
struct Isolated_Transport {
    Http_Transport wrapped;
    std::atomic<int32_t> cancel_flag{0};
};

// perform = isolated_transport_perform, cancel = isolated_transport_cancel, no reset.
Http_Transport isolated_transport_table(Isolated_Transport* transport);
// Refuses with "HTTP request cancelled" once cancelled; otherwise performs a copy of the request whose cancel
// flag is this wrapper's. Any thread.
Transport_Error isolated_transport_perform(void* data, const Http_Request& request, Http_Response* response);
// Sets the flag only: the shared transport and other requests on it are never touched. Any thread.
void isolated_transport_cancel(void* data);

// A copy of the ElevenLabs client with its own key copy and isolated transport (release frees it).
bool elevenlabs_bind_isolated(void* client, Speech_Provider* out);
void elevenlabs_release_isolated(void* copy);

// ---------------------------------------------------------------------------------------------------------
// Azure Translator client
// ---------------------------------------------------------------------------------------------------------

inline constexpr const char* azure_default_endpoint = "https://api.cognitive.microsofttranslator.com";

struct Azure_Config {
    std::string translator_key;
    std::string translator_region;  // may be empty
    std::string endpoint;           // base URL; request paths are appended
    std::string speech_key;
    std::string speech_region;
    std::string speech_option;      // read only by the speech side; kept when credentials are replaced
};

// Hooks of the speech side (owned and filled by the speech subsystem). They run under the client's lock in
// cancel and credential changes and must not call back into the client; `destroy` runs after the lock was
// released, when nothing else uses the client any more.
struct Azure_Speech_Hooks {
    void* data = nullptr;
    void (*stop)(void* data) = nullptr;     // bump the binding's counter and end a running synthesis
    void (*drop_catalog_job)(void* data) = nullptr;  // detach and cancel a pending voice-catalog job
    void (*destroy)(void* data) = nullptr;  // end the speech worker and free the voice-catalog jobs
};

struct Azure_Client {
    Azure_Config config;                       // guarded by `lock`
    Http_Transport transport;                  // the client's own transport
    std::mutex lock;                           // guards config, owns_config, speech, the wake condition
    bool owns_config = false;
    std::atomic<int32_t> cancelled{0};         // set by cancel; cleared when a request of the client starts
    std::atomic<uint64_t> request_generation{0};  // incremented by every cancel
    std::atomic<uint64_t> settings_generation{1}; // incremented on every credential change
    Azure_Speech_Hooks speech;
    std::condition_variable wake;              // speech-side waiters; woken by cancel and credential changes
    Azure_Client* wake_parent = nullptr;       // client whose lock and wake are used (itself when null)
};

// `config.endpoint` empty means the built-in default. Heap record; freed by azure_client_destroy.
Azure_Client* azure_client_create(const Azure_Config& config, Http_Transport transport);
// Cancels, releases the speech side, wipes and frees the configuration, deletes the client.
void azure_client_destroy(Azure_Client* client);
// Replaces keys and regions (endpoint and speech option kept), bumps the settings generation. UI thread.
bool azure_client_set_credentials(Azure_Client* client, std::string_view translator_key,
                                  std::string_view translator_region, std::string_view speech_key,
                                  std::string_view speech_region);
void azure_client_cancel(void* client);
uint64_t azure_settings_generation(void* client);
bool azure_client_configured(void* client);
std::string azure_translation_cache_identity(void* client);

Provider_Error azure_detect(void* client, std::string_view text, std::string* language, float* score);
Provider_Error azure_translate(void* client, std::string_view text, std::string_view source,
                              std::string_view target, Translation_Result* result);
Provider_Error azure_translate_batch(void* client, std::span<const std::string> texts, std::string_view source,
                                    std::string_view target, std::vector<Translation_Result>* results);
Provider_Error azure_lookup(void* client, const Dictionary_Lookup* lookup, Dictionary_Result* result);
Provider_Error fallback_word_translation(Azure_Client* client, std::string_view text, std::string_view source,
                                         std::string_view target, Dictionary_Result* result);

// Snapshot of the configuration for one request (clears the client's cancel flag and resets the transport).
Provider_Error snapshot_azure_config(Azure_Client* client, Azure_Config* snapshot);
// Sends through the client's transport; Cancelled "Azure request cancelled" when the client was cancelled.
Provider_Error azure_send(Azure_Client* client, const Http_Request& request, Http_Response* response);
Provider_Error azure_http_error(int32_t status, std::string_view body);

void free_azure_config(Azure_Config* config);  // wipes the keys

// Tables as start-up fills them (data = the client).
Translation_Provider azure_translation_table(Azure_Client* client);
Dictionary_Provider azure_dictionary_table(Azure_Client* client);

// ---------------------------------------------------------------------------------------------------------
// Azure speech: REST synthesis, the voice catalog, isolated copies and the speech-worker (SDK-bound) provider
// ---------------------------------------------------------------------------------------------------------
//
// The speech side reads the fourth to sixth strings of the configuration: speech key, speech region and the
// speech endpoint (`speech_option`; empty in the product, a loopback address in tests). It hangs on the
// client's `Azure_Speech_Hooks` with an `Azure_Speech_State`, made on first use. Lock order: the client's lock
// (of the owner client for the catalog), then the speech worker's state lock.

struct Sdk_Worker;
struct Azure_Catalog_Job;
struct Azure_SDK_Binding;

// The speech side of one Azure_Client (its hooks' data). Fields are guarded by the client's lock.
struct Azure_Speech_State {
    Sdk_Worker* worker = nullptr;            // the speech-worker client; none when speech goes over REST
    bool owns_worker = false;                // destroyed with the client (false in a binding's bound client)
    Azure_Catalog_Job* catalog_job = nullptr;  // the current voice-catalog job of an owner client
    std::vector<Azure_Catalog_Job*> retired;   // detached jobs nobody reads; destroyed outside the lock
    Azure_SDK_Binding* binding = nullptr;    // set in a binding's bound client
};

// The client's speech state when the speech side installed its hooks, else null. Caller holds the client lock
// or knows the hooks do not change (they are installed before the client is shared).
Azure_Speech_State* azure_speech_state(Azure_Client* client);
// The same, installing the hooks with an empty state first. Caller holds the client lock.
Azure_Speech_State* azure_speech_state_ensure_locked(Azure_Client* client);

inline constexpr const char* azure_speech_timing_changed = "azure-speech-settings-changed";

// Checks of the speech credentials shared by REST, the catalog and the worker path: a key and a region or
// endpoint, no control bytes in key or region, and only letters, digits and "-" in a region that builds the
// host name. Kind None when usable.
Provider_Error azure_speech_credentials_error(const Azure_Config& config);
// No transport: "HTTP transport is not configured"; else azure_speech_credentials_error.
Provider_Error azure_speech_rest_ready(Azure_Client* client, const Azure_Config* config);
// The speech endpoint when set (without trailing "/"), else the public host of the region.
std::string azure_speech_base_url(const Azure_Config& config);

// Line breaks as Azure should hear them: a single break becomes one space, a run of breaks one "\n\n".
std::string normalize_speech_text(std::string_view text);
// The one-line SSML body of a REST synthesis.
std::string azure_rest_ssml(std::string_view text, std::string_view language, std::string_view voice_id,
                            int32_t rate_percent);

// REST synthesis (24 kHz mono 16-bit WAV, no timings). Speech or pronunciation thread.
Provider_Error azure_rest_synthesize(void* client, std::string_view text, std::string_view language,
                                     std::string_view voice_id, int32_t rate_percent, std::string* wav);
// Voices from the catalog that serve the language: native voices first, then the others, in catalog order.
Provider_Error azure_list_voices(void* client, std::string_view language, std::vector<Speech_Voice>* voices);

// Voice catalog. One fetch job per owner client (the client's parent for copies) runs on the thread "Azure
// voice catalog"; every caller meanwhile joins it; a successful list is reused for 24 hours unless a caller
// asks for a refresh; a failure is never kept. Callers block; a cancel of their client or a credential change
// ends their wait with "Azure voice request cancelled".
inline constexpr int64_t azure_catalog_max_voices = 4000;
inline constexpr int64_t azure_catalog_reuse_ns = 86400000000000;  // 24 hours

// Takes one reference to the owner's current job (starting one when needed) and waits for it; on success
// `job` holds the reference, to be given back with release_azure_catalog.
Provider_Error start_azure_catalog_locked(Azure_Client* client, bool refresh, Azure_Catalog_Job** job);
void release_azure_catalog(Azure_Catalog_Job* job);
// The voices of a done job (unchanged once done; read without the lock while holding a reference).
const std::vector<Catalog_Voice>& azure_catalog_job_voices(const Azure_Catalog_Job* job);
// The `voice_catalog` slot: a deep copy of the catalog.
Provider_Error azure_voice_catalog(void* client, bool refresh, std::vector<Catalog_Voice>* voices);
// Decodes and filters an Azure voices list (neural voices only, at most 4,000 entries).
Provider_Error decode_azure_voice_list(std::string_view body, std::vector<Catalog_Voice>* voices);
Speech_Voice clone_catalog_voice(const Catalog_Voice& voice, std::string_view locale);
// Tests: the monotonic clock the catalog ages its list by (null restores the real one).
void azure_catalog_set_clock(int64_t (*now_ns)());
// Tests: readers of the owner's current job, -1 when it has none.
int64_t azure_catalog_readers(Azure_Client* client);

// Isolated copies: SDK-bound (own worker) when the client has a speech-worker client, else a REST copy
// (release = azure_release_isolated).
bool azure_bind_isolated(void* client, Speech_Provider* out);
void azure_release_isolated(void* copy);

// Speech-worker provider. The application start enables the worker for the Azure client that serves
// translation and speech; the router's Azure table is then the Azure-via-worker table.
inline constexpr const char* azure_speech_worker_folder = "azure-speech";
inline constexpr const char* azure_speech_worker_name = "quenlith-azure-speech";
// Gives the client a speech-worker client on `executable_path` (further arguments are passed to the program;
// the product passes none). False when the client is missing or already has one. Before the client is shared.
bool azure_client_enable_sdk(Azure_Client* client, std::string_view executable_path,
                             std::span<const std::string> arguments = {});
// The Azure-via-worker table when the client has a speech-worker client, else the REST table.
Speech_Provider azure_speech_table(Azure_Client* client);

// The check of the worker's WAV: exactly the 24 kHz mono 16-bit PCM the worker promises.
bool parse_sdk_wav(std::string_view bytes, double* duration_seconds);
uint32_t sdk_wav_read_u32(std::string_view bytes, size_t offset);

// Slots of the Azure-via-worker table (data = the shared client).
Provider_Error azure_sdk_synthesize(void* client, std::string_view text, std::string_view language,
                                    std::string_view voice_id, int32_t rate_percent, std::string* wav);
Provider_Error azure_synthesize_timed(void* client, std::string_view text, std::string_view language,
                                      std::string_view voice_id, int32_t rate_percent, std::string* wav,
                                      std::string* alignment_json);
const char* azure_speech_timing_format(void* client);
bool azure_bind_current(void* client, Speech_Provider* out);
// A binding of the client to its settings of this moment; isolated bindings own a worker and a transport
// that can be cancelled alone. False without a speech-worker client.
bool bind_azure_sdk(Azure_Client* client, bool isolated, Speech_Provider* out);
// The timed slot of a bound table (data = the binding).
Provider_Error azure_sdk_bound_timed(void* binding, std::string_view text, std::string_view language,
                                     std::string_view voice_id, int32_t rate_percent, std::string* wav,
                                     std::string* alignment_json);

// ---------------------------------------------------------------------------------------------------------
// OpenAI Responses client
// ---------------------------------------------------------------------------------------------------------

inline constexpr const char* openai_default_url = "https://api.openai.com/v1/responses";
inline constexpr const char* openai_default_model = "gpt-6-luna";

struct OpenAI_Config {
    std::string api_key;
    std::string url;    // the Responses endpoint
    std::string model;
};

struct OpenAI_Client {
    OpenAI_Config config;                          // guarded by `lock`
    Http_Transport transport;                      // the client's own transport
    std::mutex lock;
    bool owns_config = false;
    std::atomic<int32_t> cancelled{0};             // set by cancel; cleared when a request of the client starts
    std::atomic<uint64_t> settings_generation{1};  // incremented on every key change
};

// Empty `url` or `model` mean the built-in defaults. Heap record; freed by openai_client_destroy.
OpenAI_Client* openai_client_create(const OpenAI_Config& config, Http_Transport transport);
void openai_client_destroy(OpenAI_Client* client);
// Replaces the key (url and model kept), bumps the settings generation. UI thread.
bool openai_client_set_api_key(OpenAI_Client* client, std::string_view api_key);
void openai_client_cancel(void* client);
uint64_t openai_settings_generation(void* client);
bool openai_client_configured(void* client);
std::string openai_translation_cache_identity(void* client);
// "openai-hyphenation-v1|<url length>:<url><model>"; empty for a null client.
std::string openai_hyphenation_cache_identity(void* client);

// State of one streamed translation, fed by the transport's body observer on the requesting thread.
struct Translation_Stream {
    Translation_Preview preview;
    int64_t segment_count = 0;
    bool observed = false;       // translation_stream_receive has run
    bool completed = false;      // a valid "response.completed" arrived
    bool failed = false;         // a rule was broken; every later byte is ignored
    std::string line;            // the unfinished line
    std::string data;            // data of the event being collected
    std::string output_text;     // accumulated text of the followed message
    std::string item_id;         // followed message item; empty while none
    std::string response_id;     // from the completion event
    int64_t output_index = -1;   // output index of the followed item
    int64_t object_start = 0;    // per-segment scanner: offset of the current item object in output_text
    int64_t next_segment = 0;
    int64_t depth = 0;
    bool in_string = false;
    bool escape = false;
    int64_t last_preview = 0;    // monotonic ns of the last whole-text preview; 0 = none
};

void translation_stream_receive(Translation_Stream* stream, std::string_view bytes);
void translation_text_delta(Translation_Stream* stream, std::string_view delta);
void destroy_translation_stream(Translation_Stream* stream);
// Exactly one JSON object, with only white space after it (a leading byte-order mark is skipped).
bool is_single_json_object(std::string_view text);

// One request for 1 to 1,000 texts (8,000 when streamed), at most 50,000 code points in all.
Provider_Error openai_translation_request(OpenAI_Client* client, std::span<const std::string> texts,
                                         std::string_view source, std::string_view target,
                                         Translation_Stream* stream, std::vector<Translation_Result>* results);
Provider_Error openai_translate(void* client, std::string_view text, std::string_view source,
                               std::string_view target, Translation_Result* result);
Provider_Error openai_translate_batch(void* client, std::span<const std::string> texts, std::string_view source,
                                     std::string_view target, std::vector<Translation_Result>* results);
Provider_Error openai_translate_streaming(void* client, std::span<const std::string> texts,
                                         std::string_view source, std::string_view target,
                                         const Translation_Preview& preview,
                                         std::vector<Translation_Result>* results);
Provider_Error openai_lookup(void* client, const Dictionary_Lookup* lookup, Dictionary_Result* result);
// Up to 100 candidates in one request; one decision per candidate.
Provider_Error openai_resolve_hyphenation(void* client, std::span<const Hyphenation_Candidate> candidates,
                                         std::vector<uint8_t>* decisions);
Provider_Error openai_http_error(int32_t status, std::string_view body);

void free_openai_config(OpenAI_Config* config);  // wipes the key

Translation_Provider openai_translation_table(OpenAI_Client* client);
Dictionary_Provider openai_dictionary_table(OpenAI_Client* client);
