// The Azure voice catalog: one fetch job at a time per owner client (the parent of copies), run on the thread
// "Azure voice catalog", shared by every caller that waits meanwhile and reused for 24 hours.
//
// Invariants:
// - The owner's lock guards its current job, every job's reference count and done state. Waiters sleep on the
//   owner's condition variable; the thread stores its result and wakes them under that lock.
// - A waiter's request is rechecked after every wake: a cancel of its client (request generation), a credential
//   change (settings generation) or a stale speech-worker binding ends the wait as cancelled.
// - A job that is not done and loses its last reader is stopped through its stop flag, which is the download's
//   cancel flag; a failed job is never kept as the current one.
// - Threads are joined, and jobs destroyed, only after the lock was released (the thread takes the lock to
//   finish).
#include <thread>

#include "domain/base/thread.h"
#include "domain/base/wipe.h"
#include "providers/provider_json.h"
#include "providers/providers.h"

static constexpr const char* message_cancelled = "Azure voice request cancelled";

struct Azure_Catalog_Job {
    Azure_Client* owner = nullptr;
    Azure_Config config;             // speech key, region and endpoint only; wiped when the job ends
    Http_Transport transport;        // the owner's transport
    std::thread thread;              // taken and joined by the first waiter that sees the job done
    std::atomic<int32_t> stop{0};    // the download's cancel flag
    int64_t references = 0;          // owner lock
    bool done = false;               // owner lock
    int64_t finished_at = 0;         // owner lock; monotonic ns
    std::vector<Catalog_Voice> voices;
    Provider_Error error;
};

static std::atomic<int64_t (*)()> catalog_clock{nullptr};

void azure_catalog_set_clock(int64_t (*now_ns)()) { catalog_clock.store(now_ns); }

static int64_t catalog_now() {
    int64_t (*clock)() = catalog_clock.load();
    return clock ? clock() : monotonic_ns();
}

static Azure_Client* catalog_owner(Azure_Client* client) { return client->wake_parent ? client->wake_parent : client; }

bool azure_sdk_binding_current(const Azure_SDK_Binding* binding);

// ---------------------------------------------------------------------------------------------------------
// Decoding
// ---------------------------------------------------------------------------------------------------------

static bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

static bool kept_voice(const std::string& short_name, const std::string& voice_type) {
    if (short_name.size() < 6 || !ends_with(short_name, "Neural")) return false;
    if (short_name.find(':') != std::string::npos || short_name.find("Dragon") != std::string::npos ||
        short_name.find("HD") != std::string::npos) {
        return false;
    }
    return voice_type.empty() || voice_type == "Neural";
}

Provider_Error decode_azure_voice_list(std::string_view body, std::vector<Catalog_Voice>* voices) {
    voices->clear();
    auto invalid = [&] {
        voices->clear();
        return provider_error(Provider_Error_Kind::Invalid_Response, "Azure voices returned invalid JSON");
    };
    json parsed = parse_json(body);
    if (!parsed.is_array()) return invalid();
    if (int64_t(parsed.size()) > azure_catalog_max_voices) {
        return provider_error(Provider_Error_Kind::Invalid_Response, "Azure returned too many voices");
    }
    for (const json& entry : parsed) {
        if (!entry.is_object()) return invalid();
        Catalog_Voice voice;
        std::string voice_type;
        if (!read_string_member(entry, "ShortName", &voice.short_name) ||
            !read_string_member(entry, "DisplayName", &voice.display_name) ||
            !read_string_member(entry, "Locale", &voice.locale) || !read_string_member(entry, "Gender", &voice.gender) ||
            !read_string_member(entry, "VoiceType", &voice_type)) {
            return invalid();
        }
        auto secondary = entry.find("SecondaryLocaleList");
        if (secondary != entry.end() && !secondary->is_null()) {
            if (!secondary->is_array()) return invalid();
            for (const json& locale : *secondary) {
                if (!locale.is_string()) return invalid();
                voice.secondary_locales.push_back(locale.get<std::string>());
            }
        }
        if (!kept_voice(voice.short_name, voice_type)) continue;
        voice.multilingual = !voice.secondary_locales.empty() ||
                             voice.short_name.find("MultilingualNeural") != std::string::npos;
        voices->push_back(std::move(voice));
    }
    return {};
}

Speech_Voice clone_catalog_voice(const Catalog_Voice& voice, std::string_view locale) {
    return Speech_Voice{voice.short_name, voice.display_name, std::string(locale), voice.gender};
}

// ---------------------------------------------------------------------------------------------------------
// The fetch thread
// ---------------------------------------------------------------------------------------------------------

static Provider_Error fetch_azure_voice_catalog(Azure_Catalog_Job* job, std::vector<Catalog_Voice>* voices) {
    Azure_Client sender;  // carries only the owner's transport
    sender.transport = job->transport;
    Provider_Error error = azure_speech_rest_ready(&sender, &job->config);
    if (!error.ok()) return error;
    // Every request of a client starts by clearing an earlier cancel of the shared transport; this one is
    // stopped through its own flag.
    if (sender.transport.reset) sender.transport.reset(sender.transport.data);
    Http_Request request;
    request.method = "GET";
    request.url = azure_speech_base_url(job->config) + "/cognitiveservices/voices/list";
    request.headers.push_back({"Ocp-Apim-Subscription-Key", job->config.speech_key});
    request.cancelled = &job->stop;
    Http_Response response;
    error = azure_send(&sender, request, &response);
    wipe_string(&request.headers[0].value);
    if (!error.ok()) return error;
    if (response.status < 200 || response.status > 299) {
        error = azure_http_error(response.status, response.body);
    } else {
        error = decode_azure_voice_list(response.body, voices);
    }
    free_response(&response);
    return error;
}

static void load_azure_catalog(Azure_Catalog_Job* job) {
    std::vector<Catalog_Voice> voices;
    Provider_Error error = fetch_azure_voice_catalog(job, &voices);
    free_azure_config(&job->config);
    Azure_Client* owner = job->owner;
    std::lock_guard lock(owner->lock);
    job->voices = std::move(voices);
    job->error = std::move(error);
    job->done = true;
    job->finished_at = catalog_now();
    Azure_Speech_State* state = azure_speech_state(owner);
    if (!job->error.ok() && state && state->catalog_job == job) state->catalog_job = nullptr;
    // Woken under the lock: after it is released the thread touches neither the job nor the owner.
    owner->wake.notify_all();
}

static void destroy_azure_catalog(Azure_Catalog_Job* job) {
    if (!job) return;
    if (job->thread.joinable()) job->thread.join();
    free_azure_config(&job->config);
    free_speech_voice_catalog(&job->voices);
    delete job;
}

// ---------------------------------------------------------------------------------------------------------
// Jobs of an owner
// ---------------------------------------------------------------------------------------------------------

// Detaches the current job (credential change, under the owner's lock). One still read is stopped when it
// is not done and destroyed by its last reader; one nobody reads waits in `retired` for a caller outside
// the lock.
void azure_catalog_drop_current_locked(Azure_Speech_State* state) {
    Azure_Catalog_Job* job = state->catalog_job;
    if (!job) return;
    state->catalog_job = nullptr;
    if (!job->done) job->stop.exchange(1);
    if (job->references == 0) state->retired.push_back(job);
}

// The owner is being destroyed: nobody waits any more.
void azure_catalog_destroy_all(Azure_Speech_State* state) {
    if (state->catalog_job) {
        state->catalog_job->stop.exchange(1);
        destroy_azure_catalog(state->catalog_job);
        state->catalog_job = nullptr;
    }
    for (Azure_Catalog_Job* job : state->retired) destroy_azure_catalog(job);
    state->retired.clear();
}

int64_t azure_catalog_readers(Azure_Client* client) {
    if (!client) return -1;
    Azure_Client* owner = catalog_owner(client);
    std::lock_guard lock(owner->lock);
    Azure_Speech_State* state = azure_speech_state(owner);
    return state && state->catalog_job ? state->catalog_job->references : -1;
}

const std::vector<Catalog_Voice>& azure_catalog_job_voices(const Azure_Catalog_Job* job) { return job->voices; }

void release_azure_catalog(Azure_Catalog_Job* job) {
    if (!job) return;
    Azure_Client* owner = job->owner;
    Azure_Catalog_Job* destroy = nullptr;
    {
        std::lock_guard lock(owner->lock);
        if (--job->references == 0) {
            Azure_Speech_State* state = azure_speech_state(owner);
            bool current = state && state->catalog_job == job;
            if (!job->done) {
                job->stop.exchange(1);
                if (current) state->catalog_job = nullptr;
                destroy = job;
            } else if (!current) {
                destroy = job;
            }
        }
    }
    destroy_azure_catalog(destroy);
}

Provider_Error start_azure_catalog_locked(Azure_Client* client, bool refresh, Azure_Catalog_Job** out) {
    *out = nullptr;
    if (!client) return provider_error(Provider_Error_Kind::Configuration, "Azure client is not configured");
    Azure_Client* owner = catalog_owner(client);
    uint64_t entry_request = client->request_generation.load();
    uint64_t entry_settings = client->settings_generation.load();
    const Azure_SDK_Binding* binding = nullptr;
    // Under the owner's lock.
    auto valid = [&] {
        uint64_t settings = client->settings_generation.load();
        return client->cancelled.load() == 0 && settings == entry_settings &&
               settings == owner->settings_generation.load() && client->request_generation.load() == entry_request &&
               (!binding || azure_sdk_binding_current(binding));
    };

    std::vector<Azure_Catalog_Job*> destroy;
    std::thread finished_thread;
    Azure_Catalog_Job* job = nullptr;
    Provider_Error error;
    {
        std::unique_lock lock(owner->lock);
        // A binding's bound client carries its binding from the start; the owner's own hooks change only
        // under this lock.
        if (Azure_Speech_State* client_state = azure_speech_state(client)) binding = client_state->binding;
        if (!valid()) return provider_error(Provider_Error_Kind::Cancelled, message_cancelled);
        Azure_Speech_State* state = azure_speech_state_ensure_locked(owner);
        if (!state) {
            return provider_error(Provider_Error_Kind::Internal, "Could not start the Azure voice catalog request");
        }
        destroy.swap(state->retired);
        job = state->catalog_job;
        bool reuse = job && (!job->done || (!refresh && catalog_now() - job->finished_at < azure_catalog_reuse_ns));
        if (!reuse) {
            if (job) {
                state->catalog_job = nullptr;
                if (job->references == 0) destroy.push_back(job);
            }
            job = new Azure_Catalog_Job();
            job->owner = owner;
            job->transport = owner->transport;
            job->config.speech_key = owner->config.speech_key;
            job->config.speech_region = owner->config.speech_region;
            job->config.speech_option = owner->config.speech_option;
            job->thread = start_named_thread("Azure voice catalog", [job] { load_azure_catalog(job); });
            if (!job->thread.joinable()) {
                free_azure_config(&job->config);
                delete job;
                job = nullptr;
            }
            if (!job) {
                lock.unlock();
                for (Azure_Catalog_Job* old : destroy) destroy_azure_catalog(old);
                return provider_error(Provider_Error_Kind::Internal, "Could not start the Azure voice catalog request");
            }
            state->catalog_job = job;
        }
        job->references++;
        while (!job->done && valid()) owner->wake.wait(lock);
        if (!valid()) {
            error = provider_error(Provider_Error_Kind::Cancelled, message_cancelled);
        } else if (!job->error.ok()) {
            error = job->error;
        }
        if (job->done && job->thread.joinable()) finished_thread = std::move(job->thread);
    }
    if (finished_thread.joinable()) finished_thread.join();
    for (Azure_Catalog_Job* old : destroy) destroy_azure_catalog(old);
    if (!error.ok()) {
        release_azure_catalog(job);
        return error;
    }
    *out = job;
    return {};
}

Provider_Error azure_voice_catalog(void* data, bool refresh, std::vector<Catalog_Voice>* voices) {
    voices->clear();
    Azure_Catalog_Job* job = nullptr;
    Provider_Error error = start_azure_catalog_locked(static_cast<Azure_Client*>(data), refresh, &job);
    if (!error.ok()) return error;
    *voices = job->voices;
    release_azure_catalog(job);
    return {};
}
