// One synthesis on the synthesizer layer: configuration, boundary and completion handlers that record events
// on the layer's thread, the standard-input watchdog, the bounded waits, and the checks that the events
// belong to the result and that the audio is the expected WAV.
//
// Threads: the main thread runs synthesize_with_events; the layer calls on_word_boundary and
// on_synthesis_completed on a thread of its own; the detached watchdog reads descriptor 0 until it ends.
// Every Capture field is guarded by its mutex. Either the main thread ends the process with its response or
// the watchdog ends it with code 125, whichever comes first.
#include "speech_worker/speech_worker.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <unistd.h>

namespace {

// Filled by the handlers and judged at the end of synthesize_with_events. result_ids keeps the
// distinct ids seen across the boundary events; a usable run leaves exactly one.
struct Capture {
    std::mutex mutex;
    std::condition_variable condition;
    std::vector<Boundary_Event> events;
    std::set<std::string> result_ids;
    bool completed = false;
    bool callback_failed = false;
};

// Reaches the handlers as their void* context. The layer is only borrowed, so it must outlive
// every callback.
struct Handler_Context {
    const Synthesizer_Layer* layer;
    std::shared_ptr<Capture> capture;
};

// Covers both a layer without a message function and an empty message. The text stays inside the
// process: speech_worker_main answers such failures with its general error.
[[noreturn]] void raise_layer_error(const Synthesizer_Layer& layer, Synth_Error error) {
    std::string message = layer.error_get_message ? layer.error_get_message(layer.data, error) : "";
    throw std::runtime_error(message.empty() ? "synthesizer error" : message);
}

void check(const Synthesizer_Layer& layer, Synth_Error error) {
    if (error != synth_ok) raise_layer_error(layer, error);
}

// Reads all event values before taking the lock, so the mutex is held only for the two inserts. No
// exception may leave the handler on the layer's thread; a failure becomes callback_failed, which
// the main thread later raises as "incomplete_callbacks".
void on_word_boundary(Synth_Handle, Synth_Handle event, void* context) {
    Handler_Context* handler = static_cast<Handler_Context*>(context);
    const Synthesizer_Layer& layer = *handler->layer;
    Capture& capture = *handler->capture;
    try {
        Boundary_Event boundary;
        uint64_t duration_ticks = 0;
        int boundary_type = 0;
        std::string result_id;
        if (layer.synthesizer_word_boundary_event_get_values(layer.data, event, &boundary.audio_offset,
                                                             &duration_ticks, &boundary.text_offset,
                                                             &boundary.word_length, &boundary_type) != synth_ok ||
            layer.synthesizer_event_get_text(layer.data, event, &boundary.text) != synth_ok ||
            layer.synthesizer_event_get_result_id(layer.data, event, &result_id) != synth_ok)
            throw std::runtime_error("event values");
        // Ticks are 100 ns, so 10,000 make a millisecond and the remainder is dropped: 1,234,567
        // ticks give 123.
        boundary.duration = static_cast<int64_t>(duration_ticks / 10000);
        boundary.type = boundary_type == synth_boundary_word          ? "word"
                        : boundary_type == synth_boundary_punctuation ? "punctuation"
                                                                      : "sentence";
        std::lock_guard<std::mutex> lock(capture.mutex);
        capture.result_ids.insert(std::move(result_id));
        capture.events.push_back(std::move(boundary));
    } catch (...) {
        try {
            std::lock_guard<std::mutex> lock(capture.mutex);
            capture.callback_failed = true;
        } catch (...) {
            // Without the lock the failure cannot be recorded, so the process ends here with no
            // response.
            std::quick_exit(1);
        }
    }
}

void on_synthesis_completed(Synth_Handle, Synth_Handle, void* context) {
    Capture& capture = *static_cast<Handler_Context*>(context)->capture;
    try {
        std::lock_guard<std::mutex> lock(capture.mutex);
        capture.completed = true;
        capture.condition.notify_all();
    } catch (...) {
        std::quick_exit(1);
    }
}

// Takes its arguments by value, because the detached thread can outlast the stack frame that
// started it. Bytes after the request line are read and dropped; only the end of input or a read
// error matters.
void stdin_watchdog(Synthesizer_Layer layer, Synth_Handle synthesizer, Done_Flag done) {
    for (;;) {
        char byte;
        ssize_t got = read(STDIN_FILENO, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
    }
    // done is tested first because a claim cannot be given back: claiming after the timings are
    // built would leave the main thread paused in write_line_and_exit with its answer unsent.
    if (done->load() || !claim_process_exit()) return;
    Synth_Handle stop = 0;
    // The stop is a bounded attempt, and its result does not change the exit code. If the main
    // thread sees a cancelled synthesis meanwhile, it cannot answer, since the exit is already
    // claimed.
    if (layer.synthesizer_stop_speaking_async(layer.data, synthesizer, &stop) == synth_ok)
        layer.synthesizer_stop_speaking_async_wait_for(layer.data, stop, speech_stop_wait_ms);
    std::quick_exit(speech_exit_stdin_closed);
}

// Little-endian, as WAV requires: 80 BB 00 00 gives 48000. The casts through uint8_t keep bytes
// from 0x80 up from being sign-extended. The caller must ensure four bytes from at.
uint32_t read_u32(std::string_view bytes, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
}

uint16_t read_u16(std::string_view bytes, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8);
}

}  // namespace

// Walks the RIFF chunks after the 12-byte header, so extra chunks and either order of "fmt " and
// "data" are accepted. The duration is data size over byte rate: 96,000 bytes give 2.0 seconds.
double check_wav(std::string_view bytes) {
    auto fail = [] { throw std::runtime_error("invalid_wav"); };
    if (bytes.size() < 44 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") fail();
    uint32_t byte_rate = 0;
    uint64_t data_size = 0;
    size_t at = 12;
    while (bytes.size() - at >= 8) {
        std::string_view id = bytes.substr(at, 4);
        uint64_t size = read_u32(bytes, at + 4);
        at += 8;
        // Bounds the chunk by what is left, which also makes the "fmt " field reads below stay
        // inside the buffer.
        if (size > bytes.size() - at) fail();
        if (id == "fmt " && size > 15) {
            if (read_u16(bytes, at) != 1 || read_u16(bytes, at + 2) != 1 || read_u32(bytes, at + 4) != 24000 ||
                static_cast<uint8_t>(bytes[at + 14]) != 16)
                fail();
            byte_rate = read_u32(bytes, at + 8);
        } else if (id == "data") {
            data_size = size;
        }
        // Chunks are padded to an even length. Breaking when the step reaches the end keeps at
        // within the buffer, so the subtraction in the loop condition cannot wrap, and a missing
        // final pad byte is tolerated.
        uint64_t step = size + (size & 1);
        if (step >= bytes.size() - at) break;
        at += static_cast<size_t>(step);
    }
    // A missing "fmt " chunk leaves byte_rate at 0 and fails here, as does an odd data size, which
    // would split a 16-bit sample.
    if (byte_rate != speech_wav_byte_rate || data_size == 0 || data_size % 2 != 0) fail();
    return static_cast<double>(data_size) / speech_wav_byte_rate;
}

Synth_Handle create_speech_config(const Synthesizer_Layer& layer, const std::string& endpoint,
                                  const std::string& key, const std::string& region) {
    Synth_Handle config = 0;
    // The endpoint wins when both are given; parse_speech_request ensures that at least one is
    // non-empty.
    if (!endpoint.empty()) check(layer, layer.speech_config_from_endpoint(layer.data, endpoint, key, &config));
    else check(layer, layer.speech_config_from_subscription(layer.data, key, region, &config));
    return config;
}

Synthesis_Output synthesize_with_events(const Synthesizer_Layer& layer, Synth_Handle config, uint64_t request_id,
                                        const std::string& locale, const std::string& voice,
                                        const std::string& ssml, const Done_Flag& done) {
    check(layer, layer.speech_config_set_audio_output_format(layer.data, config,
                                                             synth_output_riff_24khz_16bit_mono_pcm));
    Synth_Handle bag = 0;
    check(layer, layer.speech_config_get_property_bag(layer.data, config, &bag));
    const std::pair<int, std::string> properties[] = {
        {synth_property_language, locale},
        {synth_property_voice, voice},
        {synth_property_word_boundaries, "true"},
        {synth_property_punctuation_boundaries, "true"},
        {synth_property_sentence_boundaries, "true"},
        {synth_property_boundaries_synchronised, "false"},
    };
    for (const auto& [id, value] : properties) check(layer, layer.property_bag_set_string(layer.data, bag, id, value));

    Synth_Handle synthesizer = 0;
    check(layer, layer.synthesizer_create_speech_synthesizer_from_config(layer.data, config, 0, &synthesizer));

    // Lives until the process ends: the layer may still hold the pointer when a quick exit comes.
    Handler_Context* context = new Handler_Context{&layer, std::make_shared<Capture>()};
    Capture& capture = *context->capture;
    // Both handlers must be set before speaking starts, or early events would be lost and the
    // final check would fail.
    check(layer, layer.synthesizer_word_boundary_set_callback(layer.data, synthesizer, on_word_boundary, context));
    check(layer, layer.synthesizer_completed_set_callback(layer.data, synthesizer, on_synthesis_completed, context));

    // Starts once there is a synthesizer to stop, and before the long wait it may have to cut
    // short. It is detached because its read can block for as long as the client keeps the input
    // open.
    std::thread(stdin_watchdog, layer, synthesizer, done).detach();

    Synth_Handle async = 0, result = 0;
    check(layer, layer.synthesizer_speak_ssml_async(layer.data, synthesizer, ssml, &async));
    Synth_Error waited = layer.synthesizer_speak_async_wait_for(layer.data, async, speech_synthesis_wait_ms, &result);
    // A timeout has its own response and does not return; any other error goes through check
    // below.
    if (waited == synth_error_timeout) write_response_and_exit(failure_response(request_id, "timeout"), 1);
    check(layer, waited);

    int reason = 0;
    check(layer, layer.synth_result_get_reason(layer.data, result, &reason));
    if (reason != synth_reason_audio_completed) {
        int code = 0;
        check(layer, layer.synth_result_get_canceled_error_code(layer.data, result, &code));
        nlohmann::json response = failure_response(request_id, "provider_error");
        response["provider_code"] = code;
        write_response_and_exit(response, 1);
    }

    {
        std::unique_lock<std::mutex> lock(capture.mutex);
        // Completion is reported on the layer's thread and may come after the result. The
        // predicate is tested before sleeping, so an earlier completion is not missed. Running out
        // of time is not an error here; the check of completed below catches it.
        capture.condition.wait_for(lock, std::chrono::milliseconds(speech_completion_wait_ms),
                                   [&] { return capture.completed || capture.callback_failed; });
    }
    // Handlers are removed before the results are judged, so that later events are not sent to
    // them.
    check(layer, layer.synthesizer_word_boundary_set_callback(layer.data, synthesizer, nullptr, nullptr));
    check(layer, layer.synthesizer_completed_set_callback(layer.data, synthesizer, nullptr, nullptr));

    Synthesis_Output output;
    uint64_t length = 0, duration_ticks = 0;
    check(layer, layer.synth_result_get_audio_length_duration(layer.data, result, &length, &duration_ticks));
    // Checked before the resize, so a reported length cannot cause an allocation above the audio
    // limit.
    if (length == 0 || length > speech_max_audio_bytes) throw std::runtime_error("invalid_audio");
    output.audio.resize(length);
    uint64_t filled = 0;
    check(layer, layer.synth_result_get_audio_data(layer.data, result, reinterpret_cast<uint8_t*>(output.audio.data()),
                                                   length, &filled));
    if (filled != length) throw std::runtime_error("invalid_audio");
    // The duration is computed from the WAV data itself, not from the ticks the layer reported.
    output.duration_seconds = check_wav(output.audio);

    std::string result_id;
    check(layer, layer.synth_result_get_result_id(layer.data, result, &result_id));
    std::lock_guard<std::mutex> lock(capture.mutex);
    // The size test must precede the dereference, since begin() of an empty set is not readable. A
    // run with no boundary events therefore fails too, as do events from more than one result or
    // from a result other than this one.
    if (capture.callback_failed || !capture.completed || capture.result_ids.size() != 1 ||
        *capture.result_ids.begin() != result_id)
        throw tw::Timing_Error("incomplete_callbacks");
    output.events = capture.events;
    return output;
}
