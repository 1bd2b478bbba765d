// Shared synthesizer-layer bookkeeping (see synthesizer_layer.h). One Layer_State per layer, for the life of
// the process; every object map is guarded by its mutex. Callbacks run under their synthesizer's callback
// mutex, so once a set_callback call returns the old callback is neither running nor called again. The state
// mutex is never held while a callback or the engine runs.
#include "speech_worker/synthesizer_layer.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/random.h>

namespace {

// A plain value type: synthesizer_create copies the whole struct, so changes made to a
// configuration afterwards do not reach synthesizers already created from it.
struct Config {
    std::map<int, std::string> properties;
    // 0 means no format has been set; synthesizer_create refuses such a configuration.
    int format = 0;
};

// Owned jointly by the synthesizers map and by every job started on it. The config is written
// before the object enters the map and just read afterwards, so speak_ssml_async reads it without
// a lock; the callback fields change later and need callback_mutex.
struct Synthesizer {
    Config config;
    std::mutex callback_mutex;
    Synth_Event_Callback word_boundary = nullptr;
    void* word_boundary_context = nullptr;
    Synth_Event_Callback completed = nullptr;
    void* completed_context = nullptr;
};

// One speak, shared by the calling threads and its own detached thread. The speak thread fills
// `result` without a lock, which works because other threads read it only after they have seen
// `ready` under the mutex.
struct Job {
    Synth_Handle synthesizer_handle = 0;
    std::shared_ptr<Synthesizer> synthesizer;
    Layer_Job input;
    Layer_Job_Result result;
    // The engine polls this through the pointer in input.stop, so a Job must stay at one address
    // for its whole life; it is created by make_shared and never copied.
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable condition;
    bool ready = false;   // guarded by mutex
};

struct Layer_State {
    Layer_Engine engine;
    std::mutex mutex;
    // One counter serves configurations, synthesizers, jobs and errors, so within a layer a handle
    // of one kind is never found in the map of another kind.
    uint64_t next_handle = 2;   // 0 is "none", 1 is synth_error_timeout among errors
    std::map<Synth_Handle, Config> configs;
    std::map<Synth_Handle, std::shared_ptr<Synthesizer>> synthesizers;
    std::map<Synth_Handle, std::shared_ptr<Job>> jobs;
    // The entry stays when the job finishes and is replaced by the next speak. A late stop
    // therefore finds a finished job, and waiting on it returns at once.
    std::map<Synth_Handle, Synth_Handle> running;   // synthesizer -> its latest job
    std::map<Synth_Error, std::string> errors;
};

Layer_State& state_of(void* data) { return *static_cast<Layer_State*>(data); }

// Stores the message under a fresh handle and returns that handle as the error. It takes the state
// mutex itself, so a caller must have released it: std::mutex is not recursive and a second lock
// on the same thread would hang.
Synth_Error fail(Layer_State& state, std::string message) {
    std::lock_guard<std::mutex> lock(state.mutex);
    Synth_Error error = state.next_handle++;
    state.errors[error] = std::move(message);
    return error;
}

// Returns a shared copy made under the lock, so the object stays alive and usable after the mutex
// is released. An unknown handle gives null, which the callers turn into an error.
template <typename T>
std::shared_ptr<T> find(Layer_State& state, const std::map<Synth_Handle, std::shared_ptr<T>>& objects,
                        Synth_Handle handle) {
    std::lock_guard<std::mutex> lock(state.mutex);
    auto found = objects.find(handle);
    return found == objects.end() ? nullptr : found->second;
}

// Event handles name a job and an event index: job << 24 | (index + 1).
constexpr uint64_t event_index_bits = 24;

// Splits an event handle back into job and index. With job 5 and its second event the handle is 5
// * 16777216 + 2 = 83886082; the low 24 bits give 2, so the index is 1. The result is read without
// the job mutex because the event callbacks run on the thread that wrote it, after the engine has
// returned.
Synth_Error find_event(Layer_State& state, Synth_Handle event, std::shared_ptr<Job>* job, size_t* index) {
    uint64_t low = event & ((1ull << event_index_bits) - 1);
    *job = find(state, state.jobs, event >> event_index_bits);
    // Low bits of 0 can name no event, since indexes are stored plus one; this also refuses the
    // handle 0 that the completion callback receives.
    if (!*job || low == 0 || low > (*job)->result.events.size()) return fail(state, "unknown event handle");
    *index = static_cast<size_t>(low - 1);
    return synth_ok;
}

Synth_Error config_new(Layer_State& state, Synth_Handle* config) {
    std::lock_guard<std::mutex> lock(state.mutex);
    *config = state.next_handle++;
    state.configs[*config] = Config{};
    return synth_ok;
}

// The key, region and endpoint are accepted and not kept: no layer here talks to a service.
Synth_Error config_from_endpoint(void* data, const std::string& endpoint, const std::string& key, Synth_Handle* config) {
    if (endpoint.empty() || key.empty()) return fail(state_of(data), "endpoint and key are required");
    return config_new(state_of(data), config);
}

Synth_Error config_from_subscription(void* data, const std::string& key, const std::string& region, Synth_Handle* config) {
    if (key.empty()) return fail(state_of(data), "key is required");
    return config_new(state_of(data), config);
}

Synth_Error config_set_format(void* data, Synth_Handle config, int format) {
    Layer_State& state = state_of(data);
    if (format != synth_output_riff_24khz_16bit_mono_pcm) return fail(state, "unsupported output format");
    std::unique_lock<std::mutex> lock(state.mutex);
    auto found = state.configs.find(config);
    if (found == state.configs.end()) {
        // Released first because fail locks the same mutex; the other early exits below that
        // unlock before failing do so for the same reason.
        lock.unlock();
        return fail(state, "unknown configuration");
    }
    found->second.format = format;
    return synth_ok;
}

// The bag has no object of its own: its handle is the configuration's handle, which is why
// bag_set_string looks it up among the configurations.
Synth_Error config_get_property_bag(void* data, Synth_Handle config, Synth_Handle* bag) {
    Layer_State& state = state_of(data);
    std::unique_lock<std::mutex> lock(state.mutex);
    if (!state.configs.count(config)) {
        lock.unlock();
        return fail(state, "unknown configuration");
    }
    *bag = config;
    return synth_ok;
}

Synth_Error bag_set_string(void* data, Synth_Handle bag, int id, const std::string& value) {
    Layer_State& state = state_of(data);
    std::unique_lock<std::mutex> lock(state.mutex);
    auto found = state.configs.find(bag);
    if (found == state.configs.end()) {
        lock.unlock();
        return fail(state, "unknown property bag");
    }
    // A repeated id overwrites the earlier value. An empty value is stored too, but
    // speak_ssml_async treats it as if the property were not set.
    found->second.properties[id] = value;
    return synth_ok;
}

// Needs a configuration whose output format has already been set, and an audio_config of 0.
// Properties must also be set before this call, because the synthesizer works from its own copy.
Synth_Error synthesizer_create(void* data, Synth_Handle config, Synth_Handle audio_config, Synth_Handle* synthesizer) {
    Layer_State& state = state_of(data);
    std::unique_lock<std::mutex> lock(state.mutex);
    auto found = state.configs.find(config);
    if (found == state.configs.end() || audio_config != 0) {
        lock.unlock();
        return fail(state, "a synthesizer needs a configuration and no audio output");
    }
    if (found->second.format != synth_output_riff_24khz_16bit_mono_pcm) {
        lock.unlock();
        return fail(state, "the output format must be set first");
    }
    auto created = std::make_shared<Synthesizer>();
    created->config = found->second;
    *synthesizer = state.next_handle++;
    state.synthesizers[*synthesizer] = created;
    return synth_ok;
}

// Shared body of the two setters; `word` picks the slot. Callback and context change together
// under callback_mutex, so run_job never pairs a new callback with an old context. The lock waits
// for a callback in progress, so this must not be called from inside a callback of the same
// synthesizer: that thread already holds the mutex.
Synth_Error set_callback(void* data, Synth_Handle handle, Synth_Event_Callback callback, void* context, bool word) {
    Layer_State& state = state_of(data);
    std::shared_ptr<Synthesizer> synthesizer = find(state, state.synthesizers, handle);
    if (!synthesizer) return fail(state, "unknown synthesizer");
    std::lock_guard<std::mutex> lock(synthesizer->callback_mutex);
    (word ? synthesizer->word_boundary : synthesizer->completed) = callback;
    (word ? synthesizer->word_boundary_context : synthesizer->completed_context) = context;
    return synth_ok;
}

Synth_Error set_word_boundary_callback(void* data, Synth_Handle synthesizer, Synth_Event_Callback callback, void* context) {
    return set_callback(data, synthesizer, callback, context, true);
}

Synth_Error set_completed_callback(void* data, Synth_Handle synthesizer, Synth_Event_Callback callback, void* context) {
    return set_callback(data, synthesizer, callback, context, false);
}

Synth_Error event_get_values(void* data, Synth_Handle event, uint64_t* audio_offset, uint64_t* duration,
                             uint32_t* text_offset, uint32_t* word_length, int* boundary_type) {
    std::shared_ptr<Job> job;
    size_t index = 0;
    if (Synth_Error error = find_event(state_of(data), event, &job, &index)) return error;
    const Planned_Boundary& boundary = job->result.events[index];
    *audio_offset = boundary.audio_offset;
    *duration = boundary.duration;
    *text_offset = boundary.text_offset;
    *word_length = boundary.word_length;
    *boundary_type = boundary.type;
    return synth_ok;
}

Synth_Error event_get_text(void* data, Synth_Handle event, std::string* text) {
    std::shared_ptr<Job> job;
    size_t index = 0;
    if (Synth_Error error = find_event(state_of(data), event, &job, &index)) return error;
    *text = job->result.events[index].text;
    return synth_ok;
}

// An event without an id of its own, because the list is shorter than the events or its entry is
// empty, takes the result's id. run_job makes sure that id is filled before the first callback.
Synth_Error event_get_result_id(void* data, Synth_Handle event, std::string* result_id) {
    std::shared_ptr<Job> job;
    size_t index = 0;
    if (Synth_Error error = find_event(state_of(data), event, &job, &index)) return error;
    const std::vector<std::string>& ids = job->result.event_result_ids;
    *result_id = index < ids.size() && !ids[index].empty() ? ids[index] : job->result.result_id;
    return synth_ok;
}

// Body of the speak thread: run the engine, settle reason and id, fire the boundary callbacks in
// order, then the completion, and mark the job ready last. A caller whose wait succeeds therefore
// knows that the callbacks of this job are over.
void run_job(Layer_State* state, Synth_Handle job_handle, std::shared_ptr<Job> job) {
    state->engine.run(state->engine.data, job->input, &job->result);
    Layer_Job_Result& result = job->result;
    // A stop seen here turns even finished audio into a cancellation with code 0, but an engine
    // error takes precedence and is kept. A stop that arrives later no longer changes the reason;
    // it just ends the event loop below.
    if (job->stop.load() && result.error.empty()) {
        result.reason = synth_reason_canceled;
        result.cancel_code = 0;
    }
    // Must come before the callbacks, since event_get_result_id may hand this id out.
    if (result.result_id.empty()) result.result_id = random_result_id();
    Synthesizer& synthesizer = *job->synthesizer;
    // Failed and cancelled jobs fire neither boundary nor completion callbacks.
    if (result.error.empty() && result.reason == synth_reason_audio_completed) {
        for (size_t i = 0; i < result.events.size() && !job->stop.load(); i++) {
            // Locked anew for each event, so a set_callback from another thread can take effect
            // between two events instead of waiting for all of them.
            std::lock_guard<std::mutex> lock(synthesizer.callback_mutex);
            if (synthesizer.word_boundary)
                synthesizer.word_boundary(job->synthesizer_handle, job_handle << event_index_bits | (i + 1),
                                          synthesizer.word_boundary_context);
        }
        // Not tied to the stop flag: once the job counts as completed, the completion fires even
        // if a stop cut the boundary events short. Its event handle is 0, so the event getters
        // have nothing to read for it.
        if (result.completed_event) {
            std::lock_guard<std::mutex> lock(synthesizer.callback_mutex);
            if (synthesizer.completed)
                synthesizer.completed(job->synthesizer_handle, 0, synthesizer.completed_context);
        }
    }
    // Setting the flag under the mutex keeps a waiter from missing the wake-up between its check
    // and its sleep, and publishes the result to the threads that then read it.
    std::lock_guard<std::mutex> lock(job->mutex);
    job->ready = true;
    job->condition.notify_all();
}

// Parses the document on the caller's thread, so an unsupported one fails here without a job or a
// handle being made. Otherwise it registers the job and starts its thread without waiting for it.
Synth_Error speak_ssml_async(void* data, Synth_Handle handle, const std::string& ssml, Synth_Handle* async) {
    Layer_State& state = state_of(data);
    std::shared_ptr<Synthesizer> synthesizer = find(state, state.synthesizers, handle);
    if (!synthesizer) return fail(state, "unknown synthesizer");
    auto job = std::make_shared<Job>();
    job->synthesizer_handle = handle;
    job->synthesizer = synthesizer;
    if (!parse_layer_ssml(ssml, &job->input.ssml)) return fail(state, "unsupported SSML document");
    const std::map<int, std::string>& properties = synthesizer->config.properties;
    // A missing or empty property falls back to what the SSML says: with property 3101 unset and a
    // voice name of "anna" in the document, the job's voice is "anna".
    auto property = [&](int id, const std::string& fallback) {
        auto found = properties.find(id);
        return found == properties.end() || found->second.empty() ? fallback : found->second;
    };
    job->input.locale = property(synth_property_language, job->input.ssml.locale);
    job->input.voice = property(synth_property_voice, job->input.ssml.voice);
    job->input.stop = &job->stop;
    {
        // The job enters the map before its thread starts, so event handles resolve from the first
        // callback on. A second speak on the same synthesizer replaces the running entry, and a
        // stop then reaches the newer job only.
        std::lock_guard<std::mutex> lock(state.mutex);
        *async = state.next_handle++;
        state.jobs[*async] = job;
        state.running[handle] = *async;
    }
    // The thread holds its own shared reference to the job and a pointer to the state, which is
    // never deleted, so it can be detached.
    std::thread(run_job, &state, *async, job).detach();
    return synth_ok;
}

// True once the job is ready, false when the time runs out. The predicate covers spurious wake-ups
// and a job that was ready before the call; 0 milliseconds is a plain poll.
bool wait_ready(Job& job, uint32_t milliseconds) {
    std::unique_lock<std::mutex> lock(job.mutex);
    return job.condition.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return job.ready; });
}

// A timeout leaves the job running, so the caller may wait again on the same handle or stop it. A
// cancelled job still returns synth_ok and shows its state through the reason; only an engine
// error fails the call.
Synth_Error speak_wait_for(void* data, Synth_Handle async, uint32_t milliseconds, Synth_Handle* result) {
    Layer_State& state = state_of(data);
    std::shared_ptr<Job> job = find(state, state.jobs, async);
    if (!job) return fail(state, "unknown asynchronous operation");
    // The cap can shorten the wait but not lengthen it: a cap of 500 turns 2000 into 500, a cap of
    // 5000 leaves 2000, and 0 or no function at all changes nothing.
    if (state.engine.wait_cap_ms) {
        uint32_t cap = state.engine.wait_cap_ms(state.engine.data, job->input);
        if (cap && cap < milliseconds) milliseconds = cap;
    }
    if (!wait_ready(*job, milliseconds)) return synth_error_timeout;
    if (!job->result.error.empty()) return fail(state, job->result.error);
    *result = async;
    return synth_ok;
}

// Result handles are the async handles of their jobs, so a caller could pass one too early. Such a
// job gives null and is reported as an unknown result. Once ready is set nothing writes to the
// result, so the getters read it without holding the lock.
std::shared_ptr<Job> ready_job(Layer_State& state, Synth_Handle handle) {
    std::shared_ptr<Job> job = find(state, state.jobs, handle);
    if (!job) return nullptr;
    std::lock_guard<std::mutex> lock(job->mutex);
    return job->ready ? job : nullptr;
}

Synth_Error result_get_reason(void* data, Synth_Handle result, int* reason) {
    std::shared_ptr<Job> job = ready_job(state_of(data), result);
    if (!job) return fail(state_of(data), "unknown result");
    *reason = job->result.reason;
    return synth_ok;
}

Synth_Error result_get_result_id(void* data, Synth_Handle result, std::string* result_id) {
    std::shared_ptr<Job> job = ready_job(state_of(data), result);
    if (!job) return fail(state_of(data), "unknown result");
    *result_id = job->result.result_id;
    return synth_ok;
}

// Gives the error reason for any cancelled result, including one cancelled by a stop; the two are
// told apart by the cancel code, which run_job sets to 0 for a stop. A result that was not
// cancelled gives 0.
Synth_Error result_get_reason_canceled(void* data, Synth_Handle result, int* reason) {
    std::shared_ptr<Job> job = ready_job(state_of(data), result);
    if (!job) return fail(state_of(data), "unknown result");
    *reason = job->result.reason == synth_reason_canceled ? synth_cancellation_reason_error : 0;
    return synth_ok;
}

Synth_Error result_get_canceled_error_code(void* data, Synth_Handle result, int* code) {
    std::shared_ptr<Job> job = ready_job(state_of(data), result);
    if (!job) return fail(state_of(data), "unknown result");
    *code = job->result.cancel_code;
    return synth_ok;
}

Synth_Error result_get_audio_length_duration(void* data, Synth_Handle result, uint64_t* length, uint64_t* duration) {
    std::shared_ptr<Job> job = ready_job(state_of(data), result);
    if (!job) return fail(state_of(data), "unknown result");
    *length = job->result.audio.size();
    *duration = job->result.duration;
    return synth_ok;
}

// Each call copies from the start of the audio, so there is no position to continue from. With
// 1000 bytes of audio a size of 400 yields the first 400, and a size of 4000 yields 1000. The
// buffer must have room for the smaller of the two.
Synth_Error result_get_audio_data(void* data, Synth_Handle result, uint8_t* buffer, uint64_t size, uint64_t* filled) {
    std::shared_ptr<Job> job = ready_job(state_of(data), result);
    if (!job) return fail(state_of(data), "unknown result");
    const std::string& audio = job->result.audio;
    *filled = std::min<uint64_t>(size, audio.size());
    std::copy(audio.begin(), audio.begin() + static_cast<ptrdiff_t>(*filled), buffer);
    return synth_ok;
}

// Only raises the flag on the synthesizer's latest job and returns; stop_wait_for does the
// waiting. A synthesizer that never spoke is no error: the handle stays 0.
Synth_Error stop_speaking_async(void* data, Synth_Handle synthesizer, Synth_Handle* async) {
    Layer_State& state = state_of(data);
    std::shared_ptr<Job> job;
    bool known;
    *async = 0;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        known = state.synthesizers.count(synthesizer) != 0;
        auto running = state.running.find(synthesizer);
        if (running != state.running.end()) {
            *async = running->second;
            // The job is always found, because speak_ssml_async fills both maps under one lock and
            // nothing is erased from them.
            job = state.jobs[*async];
        }
    }
    if (!known) return fail(state, "unknown synthesizer");
    if (job) job->stop.store(true);
    return synth_ok;
}

// Waits for ready, and so for any callback still running as well as the engine. From inside a
// callback of the same job it could only time out, since ready is set after the callbacks return.
Synth_Error stop_wait_for(void* data, Synth_Handle async, uint32_t milliseconds) {
    if (async == 0) return synth_ok;   // nothing was running
    std::shared_ptr<Job> job = find(state_of(data), state_of(data).jobs, async);
    if (!job) return fail(state_of(data), "unknown asynchronous operation");
    return wait_ready(*job, milliseconds) ? synth_ok : synth_error_timeout;
}

// The handle doubles as its code, so a timeout reads as 1 and other errors give their handle
// number.
uint64_t error_get_error_code(void* data, Synth_Error error) { return error; }

std::string error_get_message(void* data, Synth_Error error) {
    // Answered here because the timeout is a constant and never has an entry in the errors map.
    if (error == synth_error_timeout) return "timeout";
    Layer_State& state = state_of(data);
    std::lock_guard<std::mutex> lock(state.mutex);
    auto found = state.errors.find(error);
    return found == state.errors.end() ? "unknown error" : found->second;
}

}  // namespace

// Each call builds a separate state with its own handle counter, so handles must not be passed
// from one layer to another. The engine struct is copied, but what its data pointer refers to must
// outlive every speak thread.
Synthesizer_Layer make_synthesizer_layer(Layer_Engine engine) {
    Layer_State* state = new Layer_State;   // lives for the process: detached threads may outlive any owner
    state->engine = engine;
    Synthesizer_Layer layer{};
    layer.data = state;
    layer.speech_config_from_endpoint = config_from_endpoint;
    layer.speech_config_from_subscription = config_from_subscription;
    layer.speech_config_set_audio_output_format = config_set_format;
    layer.speech_config_get_property_bag = config_get_property_bag;
    layer.property_bag_set_string = bag_set_string;
    layer.synthesizer_create_speech_synthesizer_from_config = synthesizer_create;
    layer.synthesizer_word_boundary_set_callback = set_word_boundary_callback;
    layer.synthesizer_completed_set_callback = set_completed_callback;
    layer.synthesizer_word_boundary_event_get_values = event_get_values;
    layer.synthesizer_event_get_text = event_get_text;
    layer.synthesizer_event_get_result_id = event_get_result_id;
    layer.synthesizer_speak_ssml_async = speak_ssml_async;
    layer.synthesizer_speak_async_wait_for = speak_wait_for;
    layer.synth_result_get_reason = result_get_reason;
    layer.synth_result_get_result_id = result_get_result_id;
    layer.synth_result_get_reason_canceled = result_get_reason_canceled;
    layer.synth_result_get_canceled_error_code = result_get_canceled_error_code;
    layer.synth_result_get_audio_length_duration = result_get_audio_length_duration;
    layer.synth_result_get_audio_data = result_get_audio_data;
    layer.synthesizer_stop_speaking_async = stop_speaking_async;
    layer.synthesizer_stop_speaking_async_wait_for = stop_wait_for;
    layer.error_get_error_code = error_get_error_code;
    layer.error_get_message = error_get_message;
    return layer;
}

// Writes each number low byte first by shifting, so the result does not depend on the host's byte
// order. One second at 24000 Hz has 48000 data bytes, a RIFF size of 48036 and 48048000 / 1001 =
// 48000 bytes per second. No samples give just the 44-byte header.
std::string make_wav(const std::vector<int16_t>& samples, uint32_t sample_rate) {
    std::string wav;
    uint32_t data_bytes = static_cast<uint32_t>(samples.size() * 2);
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; i++) wav += static_cast<char>((v >> (8 * i)) & 0xFF); };
    auto u16 = [&](uint16_t v) { wav += static_cast<char>(v & 0xFF); wav += static_cast<char>(v >> 8); };
    wav.reserve(44 + data_bytes);
    wav += "RIFF";
    // The RIFF size leaves out its own 8 bytes of tag and length: 44 - 8 = 36, plus the data.
    u32(36 + data_bytes);
    wav += "WAVEfmt ";
    // Length of the format chunk's body, the six fields that follow.
    u32(16);
    u16(1);                 // PCM
    u16(1);                 // mono
    u32(sample_rate);
    u32(sample_rate * 2);   // byte rate
    u16(2);                 // block align
    u16(16);                // bits per sample
    wav += "data";
    u32(data_bytes);
    // The cast keeps the two's complement bits, so -2 becomes 0xFFFE and is written as FE FF.
    for (int16_t sample : samples) u16(static_cast<uint16_t>(sample));
    return wav;
}

std::string random_result_id() {
    unsigned char bytes[16] = {};
    size_t got = 0;
    // getrandom may return fewer bytes than asked for, so the loop continues from where the last
    // call ended.
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string id;
    for (unsigned char byte : bytes) {
        // The high half comes first, so the byte 0xA7 becomes "a7" and 16 bytes make 32 digits.
        id += hex[byte >> 4];
        id += hex[byte & 15];
    }
    return id;
}
