// The Azure speech provider through the speech worker: bindings of the Azure client to the settings of one
// moment, the slots of the bound table, the Azure-via-worker and REST tables, and the check of the worker's
// WAV.
//
// A binding is current while the shared client's settings generation and the worker's generation are those
// it was made with; a credential change, a cancel, a deadline kill or the end of the worker makes it stale for
// good, and every slot then reports the request as cancelled instead of using settings the user replaced.
#include <cstring>

#include "domain/base/wipe.h"
#include "providers/providers.h"
#include "providers/sdk_worker/sdk_worker.h"

// Copies the client's settings and both generation numbers into a heap binding under the client's
// lock, then hands it out as the data pointer of a table of function slots. The slots that speak
// or list voices compare those numbers before they start and again once the slow call returns, so
// a result made with replaced settings is dropped. The unbound worker table makes such a binding
// for one synthesis and releases it afterwards. Without a worker, synthesis goes over REST and no
// binding is involved.
static constexpr const char* message_stale = "Azure speech settings changed or playback was stopped";
static constexpr const char* message_catalog_stale = "Azure speech settings changed";
// 20 * 1024 * 1024 bytes, which at 48000 bytes per second is about 437 seconds of audio.
static constexpr size_t sdk_wav_max_bytes = 20971520;

void azure_speech_install_bound_hooks(Azure_Client* bound, Azure_Speech_State* state);

struct Azure_SDK_Binding {
    Azure_Client* client = nullptr;    // the shared client
    Azure_Client bound;                // the snapshot requests use; parent = the shared client
    Azure_Speech_State bound_state;    // the bound client's hooks' data
    Sdk_Worker* worker = nullptr;      // the shared worker, or `own_worker`
    Sdk_Worker* own_worker = nullptr;  // isolated bindings only
    Isolated_Transport* isolated_transport = nullptr;  // isolated bindings only
    uint64_t settings_generation = 0;
    uint64_t worker_generation = 0;
};

// The answer holds only for the moment of the call, since no lock is held; slots that block must
// ask again afterwards. An isolated binding is compared with its own worker's generation but still
// with the shared client's settings.
bool azure_sdk_binding_current(const Azure_SDK_Binding* binding) {
    uint64_t settings = binding->client ? binding->client->settings_generation.load() : 0;
    return settings == binding->settings_generation &&
           sdk_worker_request_current(binding->worker, binding->worker_generation);
}

// ---------------------------------------------------------------------------------------------------------
// WAV check
// ---------------------------------------------------------------------------------------------------------

uint32_t sdk_wav_read_u32(std::string_view bytes, size_t offset) {
    // Going through unsigned char keeps a byte of 0x80 or more from sign-extending over the higher
    // bits. Lowest byte comes first: 80 BB 00 00 gives 0xBB80 = 48000. The caller must have
    // checked that four bytes exist at the offset.
    auto byte = [&](size_t i) { return uint32_t(static_cast<unsigned char>(bytes[offset + i])); };
    return byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
}

static uint16_t sdk_wav_read_u16(std::string_view bytes, size_t offset) {
    return uint16_t(static_cast<unsigned char>(bytes[offset]) | static_cast<unsigned char>(bytes[offset + 1]) << 8);
}

// Accepts just one format, 24 kHz 16-bit mono PCM, so the duration follows from the data size
// alone: 96000 data bytes give 2.0 seconds. On refusal the duration stays 0.
bool parse_sdk_wav(std::string_view bytes, double* duration_seconds) {
    *duration_seconds = 0;
    // 44 is the smallest complete file: 12 bytes of RIFF header, 8 + 16 for the format chunk and 8
    // for the data chunk's header. The fixed-offset reads below rely on this check.
    if (bytes.size() < 44 || bytes.size() > sdk_wav_max_bytes) return false;
    if (bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") return false;
    // The stored size leaves out the first 8 bytes, so a 48044-byte file must say 48036; cut-off
    // or trailing bytes are refused. The sum is 64-bit because 0xFFFFFFFF + 8 would wrap to 7 in
    // 32 bits.
    if (uint64_t(sdk_wav_read_u32(bytes, 4)) + 8 != bytes.size()) return false;
    bool format_ok = false;
    uint64_t data_bytes = 0;
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        std::string_view id = bytes.substr(at, 4);
        uint64_t size = sdk_wav_read_u32(bytes, at + 4);
        size_t body = at + 8;
        // The loop condition guarantees body <= bytes.size(), so the subtraction cannot wrap. This
        // form also bounds the size before it is used to move forward.
        if (size > bytes.size() - body) return false;
        // The fields read below take 16 bytes; a shorter format chunk is skipped and leaves
        // format_ok as it was.
        if (id == "fmt " && size > 15) {
            // PCM tag 1, one channel, 24000 samples per second, 24000 * 2 = 48000 bytes per
            // second, 2 bytes per frame, 16 bits per sample.
            format_ok = sdk_wav_read_u16(bytes, body) == 1 && sdk_wav_read_u16(bytes, body + 2) == 1 &&
                        sdk_wav_read_u32(bytes, body + 4) == 24000 && sdk_wav_read_u32(bytes, body + 8) == 48000 &&
                        sdk_wav_read_u16(bytes, body + 12) == 2 && sdk_wav_read_u16(bytes, body + 14) == 16;
        } else if (id == "data") {
            // With several data chunks the last one's size counts, not the sum.
            data_bytes = size;
        }
        // RIFF chunks start on even offsets, so an odd size is followed by a pad byte: a 5-byte
        // body advances by 6. If that passes the end, the loop condition stops the walk.
        at = body + size_t(size) + size_t(size & 1);
    }
    // An odd byte count would end in half a 16-bit sample.
    if (!format_ok || data_bytes == 0 || data_bytes % 2 != 0) return false;
    *duration_seconds = double(data_bytes) / 48000.0;
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Binding
// ---------------------------------------------------------------------------------------------------------

static Provider_Error stale_error() { return provider_error(Provider_Error_Kind::Cancelled, message_stale); }

static Azure_SDK_Binding* as_binding(void* data) { return static_cast<Azure_SDK_Binding*>(data); }

// Destroys the worker only when the binding made it; a shared worker belongs to the client's
// speech state and keeps running for other bindings.
static void free_binding(Azure_SDK_Binding* binding) {
    if (binding->own_worker) {
        sdk_worker_destroy(binding->own_worker);
        delete binding->own_worker;
    }
    free_azure_config(&binding->bound.config);
    delete binding->isolated_transport;
    delete binding;
}

// Runs one request on the binding's worker with the settings copied at bind time. Every early
// return leaves both outputs empty.
Provider_Error azure_sdk_bound_timed(void* data, std::string_view text, std::string_view language,
                                     std::string_view voice_id, int32_t rate_percent, std::string* wav,
                                     std::string* alignment_json) {
    wav->clear();
    alignment_json->clear();
    Azure_SDK_Binding* binding = as_binding(data);
    if (!azure_sdk_binding_current(binding)) return stale_error();
    const Azure_Config& config = binding->bound.config;
    if (Provider_Error error = azure_speech_credentials_error(config); !error.ok()) return error;

    Azure_SDK_Request request;
    // The same id is passed on with the reply below, so the reply is interpreted against this
    // request.
    request.id = sdk_worker_next_request_id(binding->worker);
    request.key = config.speech_key;
    request.region = config.speech_region;
    request.endpoint = config.speech_option;
    request.text = text;
    request.locale = language;
    request.voice = voice_id;
    request.rate_percent = rate_percent;
    std::string encoded;
    if (!encode_azure_sdk_request(request, &encoded)) {
        // The encoded request is built from the speech key, so it is wiped on the failure path as
        // well, where part of it may already be written.
        wipe_string(&encoded);
        return provider_error(Provider_Error_Kind::Internal, "Could not prepare Azure speech");
    }
    std::string reply;
    // Passes the generation saved at bind time, not the present one, so a stop that lands after
    // the check above still counts against this request.
    Sdk_Worker_Status status = sdk_worker_call(binding->worker, binding->worker_generation, encoded, &reply);
    wipe_string(&encoded);
    // A deadline kill makes the binding stale too, but the time-out is what the user should hear about.
    if (status != Sdk_Worker_Status::Timed_Out && !azure_sdk_binding_current(binding)) return stale_error();
    return interpret_azure_sdk_reply(status, reply, request.id, text, wav, alignment_json);
}

static Provider_Error azure_sdk_bound_plain(void* data, std::string_view text, std::string_view language,
                                            std::string_view voice_id, int32_t rate_percent, std::string* wav) {
    std::string alignment;
    return azure_sdk_bound_timed(data, text, language, voice_id, rate_percent, wav, &alignment);
}

// A binding that goes stale during the listing reports cancellation even if the listing succeeded
// or failed with another error, and the list is emptied because it may belong to replaced
// settings.
static Provider_Error azure_sdk_bound_voices(void* data, std::string_view language, std::vector<Speech_Voice>* voices) {
    voices->clear();
    Azure_SDK_Binding* binding = as_binding(data);
    if (!azure_sdk_binding_current(binding)) return stale_error();
    Provider_Error error = azure_list_voices(&binding->bound, language, voices);
    if (!azure_sdk_binding_current(binding)) {
        voices->clear();
        return stale_error();
    }
    return error;
}

static Provider_Error azure_sdk_bound_catalog(void* data, bool refresh, std::vector<Catalog_Voice>* voices) {
    voices->clear();
    Azure_SDK_Binding* binding = as_binding(data);
    auto stale = [] { return provider_error(Provider_Error_Kind::Cancelled, message_catalog_stale); };
    if (!azure_sdk_binding_current(binding)) return stale();
    Provider_Error error = azure_voice_catalog(&binding->bound, refresh, voices);
    if (!azure_sdk_binding_current(binding)) {
        free_speech_voice_catalog(voices);
        return stale();
    }
    return error;
}

// This slot has no error result, so staleness is reported through the returned string instead.
static const char* azure_sdk_bound_timing_format(void* data) {
    return azure_sdk_binding_current(as_binding(data)) ? speech_identity_azure_sdk : azure_speech_timing_changed;
}

static void azure_sdk_release(void* data) {
    if (data) free_binding(as_binding(data));
}

// On success the table owns the binding and must be given back through its release slot. A null
// client or one without a worker yields false and an empty table.
bool bind_azure_sdk(Azure_Client* client, bool isolated, Speech_Provider* out) {
    *out = Speech_Provider{};
    if (!client) return false;
    auto* binding = new Azure_SDK_Binding();
    binding->client = client;
    {
        // Settings, generation and worker must come from one moment: a new key paired with an old
        // generation, or the reverse, would defeat the currency check.
        std::lock_guard lock(client->lock);
        Azure_Speech_State* state = azure_speech_state(client);
        if (!state || !state->worker) {
            // A plain delete is enough here, since no settings have been copied and no worker or
            // transport created yet.
            delete binding;
            return false;
        }
        binding->bound.config = client->config;
        binding->settings_generation = client->settings_generation.load();
        binding->worker = state->worker;
        binding->bound.transport = client->transport;
        if (isolated) {
            // Starts from the shared worker's arguments and deadline but has its own generation,
            // so stopping either worker leaves the other's requests current.
            binding->own_worker = new Sdk_Worker();
            sdk_worker_init(binding->own_worker, state->worker->arguments);
            binding->own_worker->deadline_ms = state->worker->deadline_ms;
            binding->worker = binding->own_worker;
            binding->isolated_transport = new Isolated_Transport();
            binding->isolated_transport->wrapped = client->transport;
            binding->bound.transport = isolated_transport_table(binding->isolated_transport);
        } else {
            // A Stop of an earlier request must not stop this one.
            client->cancelled.exchange(0);
        }
        // Read after the worker is chosen, so the number belongs to the worker that will serve the
        // requests.
        binding->worker_generation = sdk_worker_generation(binding->worker);
    }
    binding->bound.owns_config = true;
    binding->bound.settings_generation.store(binding->settings_generation);
    binding->bound.wake_parent = client;
    binding->bound_state.binding = binding;
    binding->bound_state.worker = binding->own_worker;  // a cancel of an isolated copy kills only its process
    azure_speech_install_bound_hooks(&binding->bound, &binding->bound_state);

    out->data = binding;
    out->voices = azure_sdk_bound_voices;
    out->synthesize = azure_sdk_bound_plain;
    out->synthesize_timed = azure_sdk_bound_timed;
    out->cancel = azure_client_cancel;
    // Cancelling an isolated table acts on the bound copy alone, while a shared one cancels the
    // shared client and with it the other bindings on that worker.
    out->cancel_data = isolated ? static_cast<void*>(&binding->bound) : static_cast<void*>(client);
    out->timing_format = azure_sdk_bound_timing_format;
    out->release = azure_sdk_release;
    out->voice_catalog = azure_sdk_bound_catalog;
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Azure-via-worker and REST tables
// ---------------------------------------------------------------------------------------------------------

Provider_Error azure_synthesize_timed(void* data, std::string_view text, std::string_view language,
                                      std::string_view voice_id, int32_t rate_percent, std::string* wav,
                                      std::string* alignment_json) {
    wav->clear();
    alignment_json->clear();
    Speech_Provider bound;
    // Binds afresh for each call, so the settings in force now are used; those changed during the
    // call make it end as cancelled.
    if (!bind_azure_sdk(static_cast<Azure_Client*>(data), false, &bound)) {
        return provider_error(Provider_Error_Kind::Configuration, "Azure speech worker is not configured");
    }
    Provider_Error error = azure_sdk_bound_timed(bound.data, text, language, voice_id, rate_percent, wav, alignment_json);
    speech_provider_release(&bound);
    return error;
}

Provider_Error azure_sdk_synthesize(void* data, std::string_view text, std::string_view language,
                                    std::string_view voice_id, int32_t rate_percent, std::string* wav) {
    std::string alignment;
    return azure_synthesize_timed(data, text, language, voice_id, rate_percent, wav, &alignment);
}

const char* azure_speech_timing_format(void*) { return speech_identity_azure_sdk; }

bool azure_bind_current(void* data, Speech_Provider* out) {
    return bind_azure_sdk(static_cast<Azure_Client*>(data), false, out);
}

// The choice between worker and REST is made once, here; a worker enabled later does not change
// tables already handed out. The table borrows the client and sets no release slot.
Speech_Provider azure_speech_table(Azure_Client* client) {
    Speech_Provider table;
    if (!client) return table;
    bool has_worker = false;
    {
        std::lock_guard lock(client->lock);
        Azure_Speech_State* state = azure_speech_state(client);
        has_worker = state && state->worker;
    }
    table.data = client;
    table.voices = azure_list_voices;
    table.cancel = azure_client_cancel;
    table.bind_isolated = azure_bind_isolated;
    table.voice_catalog = azure_voice_catalog;
    if (has_worker) {
        table.synthesize = azure_sdk_synthesize;
        table.synthesize_timed = azure_synthesize_timed;
        table.timing_format = azure_speech_timing_format;
        table.bind_current = azure_bind_current;
    } else {
        // REST returns audio without alignment, so the timed, timing-format and bind_current slots
        // keep their defaults.
        table.synthesize = azure_rest_synthesize;
    }
    return table;
}
