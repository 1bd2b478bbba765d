// The synthesizer layer: the small speech-synthesis interface the speech worker is written against. Its
// operations are those of a cloud speech SDK's flat interface (configuration, property bag, synthesizer,
// boundary and completion callbacks, asynchronous speak with a bounded wait, result, stop, error handles);
// the worker above it never knows which synthesizer runs underneath.
//
// Two layers exist: the product's, backed by libespeak-ng (espeak_synthesizer.cpp), and a scripted one that
// the tests build into a second worker program from the same sources (tests/speech_worker/programs).
//
// Handles are numbers owned by the layer; 0 is "none". Every operation returns a Synth_Error: 0 on success,
// `synth_error_timeout` when a bounded wait ran out, otherwise an error handle whose code and message the
// error_get_* slots read. Event handles are valid only while the callback that received them runs.
//
// Threads: the configuration, synthesizer and result operations are called from the worker's main thread
// (stop_speaking also from its watchdog thread). The two callbacks run on a thread of the layer, never on the
// caller's; the event_get_* operations are called from inside them.
#pragma once

#include <cstdint>
#include <string>

using Synth_Handle = uint64_t;
using Synth_Error = uint64_t;

constexpr Synth_Error synth_ok = 0;
constexpr Synth_Error synth_error_timeout = 1;   // a wait_for ran out before the result was ready

constexpr int synth_output_riff_24khz_16bit_mono_pcm = 13;
constexpr int synth_reason_canceled = 1;
constexpr int synth_reason_audio_completed = 9;
constexpr int synth_cancellation_reason_error = 1;

// Property ids of the configuration's property bag.
constexpr int synth_property_language = 3100;
constexpr int synth_property_voice = 3101;
constexpr int synth_property_word_boundaries = 4200;
constexpr int synth_property_punctuation_boundaries = 4201;
constexpr int synth_property_sentence_boundaries = 4202;
constexpr int synth_property_boundaries_synchronised = 4210;

// Boundary types of synthesizer_word_boundary_event_get_values.
constexpr int synth_boundary_word = 0;
constexpr int synth_boundary_punctuation = 1;
constexpr int synth_boundary_sentence = 2;

constexpr uint32_t synth_no_text_offset = 4294967295u;

// Called on a layer thread with an event handle valid for the call only; must not raise.
using Synth_Event_Callback = void (*)(Synth_Handle synthesizer, Synth_Handle event, void* context);

struct Synthesizer_Layer {
    void* data;
    // Configurations. The key is not kept by the caller afterwards: the layer copies what it needs.
    Synth_Error (*speech_config_from_endpoint)(void* data, const std::string& endpoint, const std::string& key,
                                               Synth_Handle* config);
    Synth_Error (*speech_config_from_subscription)(void* data, const std::string& key, const std::string& region,
                                                   Synth_Handle* config);
    Synth_Error (*speech_config_set_audio_output_format)(void* data, Synth_Handle config, int format);
    Synth_Error (*speech_config_get_property_bag)(void* data, Synth_Handle config, Synth_Handle* bag);
    Synth_Error (*property_bag_set_string)(void* data, Synth_Handle bag, int id, const std::string& value);
    // A synthesizer that plays nothing and keeps the audio in the result (audio_config 0).
    Synth_Error (*synthesizer_create_speech_synthesizer_from_config)(void* data, Synth_Handle config,
                                                                      Synth_Handle audio_config,
                                                                      Synth_Handle* synthesizer);
    // A null callback disconnects; once the setter returns, the old callback runs no more.
    Synth_Error (*synthesizer_word_boundary_set_callback)(void* data, Synth_Handle synthesizer,
                                                          Synth_Event_Callback callback, void* context);
    Synth_Error (*synthesizer_completed_set_callback)(void* data, Synth_Handle synthesizer,
                                                      Synth_Event_Callback callback, void* context);
    // Audio offset and duration in 100-nanosecond ticks; text offset and length in the layer's own unit.
    Synth_Error (*synthesizer_word_boundary_event_get_values)(void* data, Synth_Handle event, uint64_t* audio_offset,
                                                              uint64_t* duration, uint32_t* text_offset,
                                                              uint32_t* word_length, int* boundary_type);
    Synth_Error (*synthesizer_event_get_text)(void* data, Synth_Handle event, std::string* text);
    Synth_Error (*synthesizer_event_get_result_id)(void* data, Synth_Handle event, std::string* result_id);
    // Starts one synthesis of an SSML document; wait_for gives its result or synth_error_timeout.
    Synth_Error (*synthesizer_speak_ssml_async)(void* data, Synth_Handle synthesizer, const std::string& ssml,
                                                Synth_Handle* async);
    Synth_Error (*synthesizer_speak_async_wait_for)(void* data, Synth_Handle async, uint32_t milliseconds,
                                                    Synth_Handle* result);
    Synth_Error (*synth_result_get_reason)(void* data, Synth_Handle result, int* reason);
    Synth_Error (*synth_result_get_result_id)(void* data, Synth_Handle result, std::string* result_id);
    Synth_Error (*synth_result_get_reason_canceled)(void* data, Synth_Handle result, int* reason);
    Synth_Error (*synth_result_get_canceled_error_code)(void* data, Synth_Handle result, int* code);
    // Byte length of the audio (0 when there is none) and its duration in ticks.
    Synth_Error (*synth_result_get_audio_length_duration)(void* data, Synth_Handle result, uint64_t* length,
                                                          uint64_t* duration);
    // Copies up to `size` bytes of the audio; *filled tells how many.
    Synth_Error (*synth_result_get_audio_data)(void* data, Synth_Handle result, uint8_t* buffer, uint64_t size,
                                               uint64_t* filled);
    // Callable from any thread, also while a speak is running.
    Synth_Error (*synthesizer_stop_speaking_async)(void* data, Synth_Handle synthesizer, Synth_Handle* async);
    Synth_Error (*synthesizer_stop_speaking_async_wait_for)(void* data, Synth_Handle async, uint32_t milliseconds);
    uint64_t (*error_get_error_code)(void* data, Synth_Error error);
    std::string (*error_get_message)(void* data, Synth_Error error);
};

// The product's layer on libespeak-ng; it lives for the whole process.
Synthesizer_Layer espeak_synthesizer_layer();
