// The bookkeeping every synthesizer layer shares: configurations and their property bags, synthesizers with
// their two callbacks, one thread per speak, results, stop requests and error handles. A layer supplies only
// an engine that turns one parsed SSML request into audio and boundaries; make_synthesizer_layer wraps it in
// the Synthesizer_Layer table (synthesizer.h).
//
// Threads: the engine's `run` is called on the speak's own thread, never on the caller's; the callbacks are
// called on that thread after `run` returns, the completion last, before the result becomes ready.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "speech_worker/synthesizer.h"
#include "speech_worker/synthesizer_text.h"

struct Layer_Job {
    Layer_Ssml ssml;
    std::string locale;                 // property 3100, else the SSML's xml:lang
    std::string voice;                  // property 3101, else the SSML's voice name
    const std::atomic<bool>* stop;      // set by stop_speaking; the engine ends early when it sees it
};

struct Layer_Job_Result {
    std::string error;                  // non-empty: the speak fails with this SDK error message
    int reason = synth_reason_audio_completed;
    int cancel_code = 0;                // with reason synth_reason_canceled
    std::string audio;                  // the complete WAV
    uint64_t duration = 0;              // ticks
    std::vector<Planned_Boundary> events;
    std::vector<std::string> event_result_ids;   // per event; empty entries take the result id
    std::string result_id;              // empty: a random id
    bool completed_event = true;        // fire the completion callback
};

struct Layer_Engine {
    void* data;
    // Runs one synthesis on the speak thread. Must return (soon) once *job.stop is set.
    void (*run)(void* data, const Layer_Job& job, Layer_Job_Result* result);
    // Optional: longest wait_for before it reports a timeout, for a job (0 = the caller's limit).
    uint32_t (*wait_cap_ms)(void* data, const Layer_Job& job);
};

Synthesizer_Layer make_synthesizer_layer(Layer_Engine engine);

// A 44-byte RIFF header (PCM, mono, 16-bit) and the samples, little-endian.
std::string make_wav(const std::vector<int16_t>& samples, uint32_t sample_rate);
// 32 lowercase hex digits from getrandom.
std::string random_result_id();
