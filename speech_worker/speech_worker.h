// The speech worker `quenlith-azure-speech`: one process per synthesis. It reads one request line (JSON) from
// standard input, turns the text into SSML with offset maps back to the request text, synthesizes it on the
// synthesizer layer (synthesizer.h) while collecting boundary events, turns those into verified unit timings
// ("quenlith-speech-units-v1") and writes one response line, then ends at once.
//
// Wire protocol (the desktop program's speech client is the only peer):
//   request   one JSON object and "\n", at most 262,144 bytes before the "\n": schema_version 1, id != 0,
//             key (1..2,560 bytes), region (required, may be ""), endpoint (optional), text (strict UTF-8,
//             1..1,600 code points), locale, voice (non-empty), rate_percent (-50..100). Region or endpoint
//             must be non-empty; other keys are ignored.
//   response  one compact JSON line, keys in byte order, then "\n":
//             {"alignment_json","audio_base64","id","ok":true,"schema_version":1}            exit 0
//             {"error","id","ok":false[,"provider_code"],"schema_version":1[,"timing_error"]} exit 1
//   exit 125  standard input ended before the timings were done: no line at all.
// There is no ready line: the client reads exactly one reply.
//
// Failures inside the worker are exceptions caught by one top-level handler in speech_worker_main:
// `tw::Timing_Error` reaches the wire with its code; anything else becomes "invalid_response_or_request".
// The worker takes no arguments, reads no environment and writes nothing to standard error.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/base/xml.h"
#include "speech_worker/synthesizer.h"

namespace tw {
// A timing failure; what() is its wire code ("missing_timings", "incomplete_callbacks", ...).
struct Timing_Error : std::exception {
    explicit Timing_Error(std::string code) : code(std::move(code)) {}
    const char* what() const noexcept override { return code.c_str(); }
    std::string code;
};
}  // namespace tw

// ---- Limits -------------------------------------------------------------------------------------------------

constexpr size_t speech_max_request_bytes = 262144;
constexpr size_t speech_max_key_bytes = 2560;
constexpr size_t speech_max_text_code_points = 1600;
constexpr size_t speech_max_ssml_bytes = 65536;
constexpr uint64_t speech_max_audio_bytes = 20971520;
constexpr uint32_t speech_synthesis_wait_ms = 75000;
constexpr int speech_completion_wait_ms = 3000;
constexpr uint32_t speech_stop_wait_ms = 2000;
constexpr int speech_exit_stdin_closed = 125;
constexpr uint32_t speech_wav_byte_rate = 48000;

// ---- SSML and speakable units -------------------------------------------------------------------------------

struct Decoded_Code_Point {
    uint64_t byte_start;
    uint64_t byte_end;
    uint32_t code_point;
};

struct Speakable_Unit {
    std::string text;        // the spoken form: the code point itself, " " for a single line break, "\n"
    uint64_t source_start;   // byte range in the request text
    uint64_t source_end;
};

struct Ssml_Segment {
    uint64_t source_start, source_end;   // bytes of the request text
    uint64_t spoken_start, spoken_end;   // bytes of the spoken text
};

// SSML offset -> source byte offset, for unit starts and unit ends.
struct Offset_Maps {
    std::map<uint64_t, uint64_t> start_map;
    std::map<uint64_t, uint64_t> end_map;
};

enum Offset_Kind { offset_bytes = 0, offset_utf16 = 1, offset_code_points = 2 };

struct Ssml_Document {
    std::string text;          // the request text
    std::string spoken_text;   // the unit texts, concatenated, unescaped
    std::string ssml;
    Offset_Maps maps[3];       // indexed by Offset_Kind; offsets count from the first character of `ssml`
    std::vector<Ssml_Segment> segments;
};

// Raise std::runtime_error("invalid_utf8") on any ill-formed, overlong, surrogate or out-of-range sequence.
std::vector<Decoded_Code_Point> decode_utf8_strict(std::string_view text);
std::vector<Speakable_Unit> split_speakable_units(std::string_view text);
std::string normalized_unit_text(std::string_view text);
std::string xml_unescape(std::string_view text);
void advance_offsets(uint64_t counters[3], std::string_view text);
Ssml_Document build_ssml(std::string_view text, std::string_view locale, std::string_view voice, int rate_percent);

// ---- Boundary events and synthesis --------------------------------------------------------------------------

struct Boundary_Event {
    uint64_t audio_offset;   // 100-ns ticks from the start of the audio
    int64_t duration;        // whole milliseconds
    uint32_t text_offset;    // position in the SSML, unit not stated; synth_no_text_offset = none
    uint32_t word_length;    // in the same unit
    std::string text;        // as the synthesizer reports it
    std::string type;        // "word", "punctuation" or "sentence"
};

struct Synthesis_Output {
    std::string audio;       // the WAV bytes
    double duration_seconds;
    std::vector<Boundary_Event> events;
};

// Set once the timings are built; from then on the end of standard input no longer ends the process.
using Done_Flag = std::shared_ptr<std::atomic<bool>>;

// Raises std::runtime_error with the layer's message when the layer reports an error.
Synth_Handle create_speech_config(const Synthesizer_Layer& layer, const std::string& endpoint,
                                  const std::string& key, const std::string& region);
// Runs one synthesis. Writes the "timeout" and "provider_error" responses itself (and exits); raises
// "invalid_audio", "invalid_wav", an SDK failure or tw::Timing_Error("incomplete_callbacks").
Synthesis_Output synthesize_with_events(const Synthesizer_Layer& layer, Synth_Handle config, uint64_t request_id,
                                        const std::string& locale, const std::string& voice,
                                        const std::string& ssml, const Done_Flag& done);
// Duration of a 24 kHz mono 16-bit PCM WAV in seconds; raises "invalid_wav".
double check_wav(std::string_view bytes);

// ---- Unit timings -------------------------------------------------------------------------------------------

struct Timing_Record {
    uint64_t source_start = UINT64_MAX;
    uint64_t source_end = UINT64_MAX;
    double start = 0;
    double end = 0;
    bool unmatched = false;
};

// The units document with sorted keys, or tw::Timing_Error.
nlohmann::json build_unit_alignment(const Ssml_Document& document, const std::vector<Boundary_Event>& events,
                                    double duration_seconds);
// True for a code point that may stay untimed between timed units: ASCII other than letters and digits,
// spaces, guillemets and curly quotes. Letters, digits, dashes, the ellipsis and CJK punctuation must be timed.
bool speech_gap_code_point(uint32_t code_point);
std::vector<Boundary_Event> keep_word_and_punctuation_events(const std::vector<Boundary_Event>& events);
// False when the kind cannot map the events.
bool map_events_for_offset_kind(const Ssml_Document& document, const std::vector<Boundary_Event>& events, int kind,
                                std::vector<Timing_Record>* records);

// ---- Protocol -----------------------------------------------------------------------------------------------

struct Speech_Request {
    uint64_t id = 0;
    std::string key, region, endpoint, text, locale, voice;
    int64_t rate_percent = 0;
    int64_t schema_version = 0;
};

// Reads bytes from `fd` one at a time up to "\n"; raises "incomplete_request" or "request_too_large".
std::string read_request_line(int fd);
// Parses and validates; sets *id as soon as it is read. Raises on any failure.
Speech_Request parse_speech_request(std::string_view line, uint64_t* id);
std::string base64_encode(std::string_view bytes);
// Writes the object compactly and "\n" to standard output and ends the process at once (no destructors).
// When the watchdog has already claimed the end of the process, it writes nothing and waits for that end.
[[noreturn]] void write_response_and_exit(const nlohmann::json& response, int status);
// True for the first caller only: the main thread's response and the watchdog's exit 125 exclude each other,
// so a synthesis stopped by the watchdog never answers with its own (cancelled) result.
bool claim_process_exit();
nlohmann::json failure_response(uint64_t id, const std::string& error);

// The program entry: steps from request to response on the given layer. Never returns.
[[noreturn]] void speech_worker_main(const Synthesizer_Layer& layer);
