// Azure speech over REST: the readiness and credential checks shared by every Azure speech path, the text
// normalisation and XML escaping of the SSML body, the synthesis request, the voice list built on the voice
// catalog, and the speech side's hooks on the Azure client.
//
// Invariants: no request leaves without a speech key and a region or endpoint, and never with a control byte
// in key or region or a region that could change the host name; the snapshot and the header that carried the
// key are wiped on every path; a 2xx body that is not a playable WAV is refused, never handed on.
#include "domain/base/wipe.h"
#include "domain/base/xml.h"
#include "providers/provider_json.h"
#include "providers/providers.h"
#include "providers/sdk_worker/sdk_worker.h"

static constexpr const char* message_credentials_missing = "Azure Speech credentials are not configured";
static constexpr const char* message_credentials_invalid = "Azure Speech key or region contains invalid characters";
static constexpr const char* azure_speech_host_suffix = ".tts.speech.microsoft.com";

// ---------------------------------------------------------------------------------------------------------
// Speech state and hooks
// ---------------------------------------------------------------------------------------------------------

void azure_catalog_drop_current_locked(Azure_Speech_State* state);
void azure_catalog_destroy_all(Azure_Speech_State* state);

// Cancel and credential changes: every exchange of the worker becomes stale and a running process dies.
static void speech_hook_stop(void* data) {
    auto* state = static_cast<Azure_Speech_State*>(data);
    if (state->worker) sdk_worker_stop(state->worker);
}

static void speech_hook_drop_catalog(void* data) { azure_catalog_drop_current_locked(static_cast<Azure_Speech_State*>(data)); }

static void speech_hook_destroy(void* data) {
    auto* state = static_cast<Azure_Speech_State*>(data);
    if (state->worker && state->owns_worker) {
        sdk_worker_destroy(state->worker);
        delete state->worker;
    }
    state->worker = nullptr;
    azure_catalog_destroy_all(state);
    delete state;
}

Azure_Speech_State* azure_speech_state(Azure_Client* client) {
    if (!client || client->speech.stop != speech_hook_stop) return nullptr;
    return static_cast<Azure_Speech_State*>(client->speech.data);
}

Azure_Speech_State* azure_speech_state_ensure_locked(Azure_Client* client) {
    if (!client) return nullptr;
    if (Azure_Speech_State* state = azure_speech_state(client)) return state;
    if (client->speech.stop || client->speech.destroy || client->speech.drop_catalog_job) return nullptr;
    auto* state = new Azure_Speech_State();
    client->speech.data = state;
    client->speech.stop = speech_hook_stop;
    client->speech.drop_catalog_job = speech_hook_drop_catalog;
    client->speech.destroy = speech_hook_destroy;
    return state;
}

// Hooks for a binding's bound client: the binding owns the state, so there is no destroy.
void azure_speech_install_bound_hooks(Azure_Client* bound, Azure_Speech_State* state) {
    bound->speech.data = state;
    bound->speech.stop = speech_hook_stop;
    bound->speech.drop_catalog_job = speech_hook_drop_catalog;
    bound->speech.destroy = nullptr;
}

bool azure_client_enable_sdk(Azure_Client* client, std::string_view executable_path,
                             std::span<const std::string> arguments) {
    if (!client) return false;
    std::lock_guard lock(client->lock);
    Azure_Speech_State* state = azure_speech_state_ensure_locked(client);
    if (!state || state->worker) return false;
    std::vector<std::string> argv;
    argv.reserve(arguments.size() + 1);
    argv.emplace_back(executable_path);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    state->worker = new Sdk_Worker();
    sdk_worker_init(state->worker, argv);
    state->owns_worker = true;
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Checks and addresses
// ---------------------------------------------------------------------------------------------------------

static bool is_host_label_text(std::string_view text) {
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

Provider_Error azure_speech_credentials_error(const Azure_Config& config) {
    if (config.speech_key.empty() || (config.speech_region.empty() && config.speech_option.empty())) {
        return provider_error(Provider_Error_Kind::Configuration, message_credentials_missing);
    }
    // A control byte would let a pasted key add header lines; a region with "/", "." or "@" would send the
    // key to another host.
    bool region_builds_host = config.speech_option.empty();
    if (has_control_bytes(config.speech_key) || has_control_bytes(config.speech_region) ||
        (region_builds_host && !is_host_label_text(config.speech_region))) {
        return provider_error(Provider_Error_Kind::Configuration, message_credentials_invalid);
    }
    return {};
}

Provider_Error azure_speech_rest_ready(Azure_Client* client, const Azure_Config* config) {
    if (!client || !client->transport.perform) {
        return provider_error(Provider_Error_Kind::Configuration, "HTTP transport is not configured");
    }
    if (!config) return provider_error(Provider_Error_Kind::Configuration, message_credentials_missing);
    return azure_speech_credentials_error(*config);
}

std::string azure_speech_base_url(const Azure_Config& config) {
    if (!config.speech_option.empty()) {
        std::string url = config.speech_option;
        while (!url.empty() && url.back() == '/') url.pop_back();
        return url;
    }
    return "https://" + config.speech_region + azure_speech_host_suffix;
}

// ---------------------------------------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------------------------------------

static bool is_horizontal_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// Length of the line break at `at` (CR LF is one), 0 when there is none.
static size_t line_break_at(std::string_view text, size_t at) {
    if (at >= text.size()) return 0;
    if (text[at] == '\n') return 1;
    if (text[at] == '\r') return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
    return 0;
}

std::string normalize_speech_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        size_t length = line_break_at(text, at);
        if (length == 0) {
            out += text[at++];
            continue;
        }
        // Look past the break for further breaks with only horizontal space between them.
        size_t after_last = at + length;
        bool more_breaks = false;
        for (;;) {
            size_t next = after_last;
            while (next < text.size() && is_horizontal_space(text[next])) next++;
            size_t further = line_break_at(text, next);
            if (further == 0) break;
            more_breaks = true;
            after_last = next + further;
        }
        if (more_breaks) {
            // The white space that opens the next paragraph stays.
            out += "\n\n";
            at = after_last;
            continue;
        }
        size_t next = at + length;
        while (next < text.size() && is_horizontal_space(text[next])) next++;
        if (next == text.size()) break;  // only white space up to the end: dropped
        if (!(at > 0 && is_horizontal_space(text[at - 1]))) out += ' ';
        at = next;
    }
    return out;
}

std::string azure_rest_ssml(std::string_view text, std::string_view language, std::string_view voice_id,
                            int32_t rate_percent) {
    std::string rate = (rate_percent >= 0 ? "+" : "") + std::to_string(rate_percent) + "%";
    return "<speak version=\"1.0\" xml:lang=\"" + xml_escape(language) + "\"><voice name=\"" + xml_escape(voice_id) +
           "\"><prosody rate=\"" + rate + "\">" + xml_escape(normalize_speech_text(text)) +
           "</prosody></voice></speak>";
}

// ---------------------------------------------------------------------------------------------------------
// REST synthesis
// ---------------------------------------------------------------------------------------------------------

Provider_Error azure_rest_synthesize(void* data, std::string_view text, std::string_view language,
                                     std::string_view voice_id, int32_t rate_percent, std::string* wav) {
    wav->clear();
    auto* client = static_cast<Azure_Client*>(data);
    Azure_Config snapshot;
    Provider_Error error = snapshot_azure_config(client, &snapshot);
    if (!error.ok()) return error;
    error = azure_speech_rest_ready(client, &snapshot);
    if (error.ok() && (text.empty() || language.empty() || voice_id.empty())) {
        error = provider_error(Provider_Error_Kind::Configuration, "speech text, locale, and voice are required");
    }
    if (!error.ok()) {
        free_azure_config(&snapshot);
        return error;
    }

    Http_Request request;
    request.method = "POST";
    request.url = azure_speech_base_url(snapshot) + "/cognitiveservices/v1";
    request.headers.push_back({"Ocp-Apim-Subscription-Key", snapshot.speech_key});
    request.headers.push_back({"Content-Type", "application/ssml+xml; charset=utf-8"});
    request.headers.push_back({"X-Microsoft-OutputFormat", "riff-24khz-16bit-mono-pcm"});
    request.body = azure_rest_ssml(text, language, voice_id, rate_percent);
    Http_Response response;
    error = azure_send(client, request, &response);
    wipe_string(&request.headers[0].value);
    free_azure_config(&snapshot);
    if (!error.ok()) return error;
    if (response.status < 200 || response.status > 299) {
        error = azure_http_error(response.status, response.body);
        free_response(&response);
        return error;
    }
    // A body that cannot be played would be cached and shown as audio that never plays.
    if (!parse_wav_pcm(response.body).ok) {
        free_response(&response);
        return provider_error(Provider_Error_Kind::Invalid_Response, "Azure speech returned invalid audio");
    }
    *wav = std::move(response.body);
    free_response(&response);
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// Voice list
// ---------------------------------------------------------------------------------------------------------

Provider_Error azure_list_voices(void* data, std::string_view language, std::vector<Speech_Voice>* voices) {
    voices->clear();
    Azure_Catalog_Job* job = nullptr;
    Provider_Error error = start_azure_catalog_locked(static_cast<Azure_Client*>(data), false, &job);
    if (!error.ok()) return error;
    const std::vector<Catalog_Voice>& catalog = azure_catalog_job_voices(job);
    std::string locale;
    for (int pass = 0; pass < 2; pass++) {
        for (const Catalog_Voice& voice : catalog) {
            bool native = voice_locale_matches(voice.locale, language);
            if (native != (pass == 0)) continue;
            if (catalog_voice_locale_for(voice, language, &locale)) voices->push_back(clone_catalog_voice(voice, locale));
        }
    }
    release_azure_catalog(job);
    return {};
}
