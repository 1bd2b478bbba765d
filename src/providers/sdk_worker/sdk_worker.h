// The speech-worker client: one run of the speech worker program (azure-speech/quenlith-azure-speech) per
// Azure synthesis with timings. An exchange starts a fresh process, writes one request line, keeps the
// worker's input open, reads one reply line of at most 32 MiB and always ends the process before returning.
//
// Wire format (one line each way, JSON): the request holds schema_version 1, id, key, region, endpoint, text,
// locale, voice and rate_percent, in this order; the reply holds alignment_json and audio_base64 on success,
// error (with provider_code or timing_error) on failure, and the echoed id and schema_version.
//
// Invariants and locks:
// - `call_lock` is held for a whole exchange: one process per worker at a time. `state_lock` guards the
//   published process, `running`, `stopped`, `generation` and `request_counter`. Lock order: the Azure client's
//   lock, then `call_lock`, then `state_lock`; a cancel takes only `state_lock`, so it can kill a process while
//   an exchange waits for its reply.
// - Every cancel, credential change, deadline kill and destroy raises `generation`; an exchange is current
//   while the generation it was started with is unchanged.
// - The child is tied to the thread that calls (PR_SET_PDEATHSIG); it is killed and reaped before `call`
//   returns, so nothing outlives an exchange. No descriptor but its three standard ones reaches it.
// - The encoded request holds the speech key: callers wipe it on every path.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "domain/base/types.h"

inline constexpr size_t sdk_worker_max_request_bytes = 262144;
inline constexpr size_t sdk_worker_max_reply_bytes = 33554432;      // 32 MiB
inline constexpr size_t sdk_worker_max_audio_base64 = 29360128;
inline constexpr int32_t sdk_worker_deadline_ms = 90000;
inline constexpr double sdk_worker_max_alignment_seconds = 3600;

enum class Sdk_Worker_Status : int32_t {
    Ok = 0,               // a reply line was read while the exchange was current
    Failed = 1,           // stopped or stale before, during or after the exchange; no deadline thread
    Timed_Out = 2,        // no reply before the deadline
    Unavailable = 3,      // no executable path, or the program could not be started
    Exchange_Failed = 4,  // request empty or too long, write failed, no complete reply line
    Pipe_Failed = 5,      // a pipe could not be made
};

struct Sdk_Worker {
    std::vector<std::string> arguments;  // [0] the executable; the rest are passed to it (tests only)
    std::mutex call_lock;
    std::mutex state_lock;
    pid_t process_id = 0;                // state_lock: the running process, 0 when none
    bool running = false;                // state_lock
    bool stopped = false;                // state_lock: set once by sdk_worker_destroy
    uint64_t generation = 0;             // state_lock
    uint64_t request_counter = 0;        // state_lock: last request id handed out
    int32_t deadline_ms = sdk_worker_deadline_ms;  // tests shorten it; set before the worker is shared
};

// Copies the argument list; everything else starts at zero. Before the worker is shared.
void sdk_worker_init(Sdk_Worker* worker, std::span<const std::string> arguments);
// Stops the worker for good: raises the generation, kills a running process, then (after the exchange in
// progress ended) frees the arguments. The record stays the owner's.
void sdk_worker_destroy(Sdk_Worker* worker);
// Cancel and credential changes: raises the generation and kills a running process. Any thread.
void sdk_worker_stop(Sdk_Worker* worker);
uint64_t sdk_worker_generation(Sdk_Worker* worker);
// Not stopped, and the generation is still `generation`.
bool sdk_worker_request_current(Sdk_Worker* worker, uint64_t generation);
// The id of the next request (counter + 1).
uint64_t sdk_worker_next_request_id(Sdk_Worker* worker);
// The process of the exchange in progress, 0 when none (tests and diagnostics).
pid_t sdk_worker_running_process(Sdk_Worker* worker);

// One exchange (see the file comment). `reply` receives the line on Ok. Any thread; blocks.
Sdk_Worker_Status sdk_worker_call(Sdk_Worker* worker, uint64_t generation, std::string_view request,
                                  std::string* reply);

// ---------------------------------------------------------------------------------------------------------
// Request and reply
// ---------------------------------------------------------------------------------------------------------

struct Azure_SDK_Request {
    int64_t schema_version = 1;
    uint64_t id = 0;
    std::string_view key;
    std::string_view region;
    std::string_view endpoint;
    std::string_view text;
    std::string_view locale;
    std::string_view voice;
    int32_t rate_percent = 0;
};

struct Azure_SDK_Response {
    int64_t schema_version = 0;
    uint64_t id = 0;
    bool ok = false;
    std::string error;
    std::string timing_error;
    int64_t provider_code = 0;
    std::string audio_base64;
    std::string alignment_json;
};

// Compact JSON in field order, without a line end. False for text that is not valid UTF-8. The output holds
// the key: the caller wipes it.
bool encode_azure_sdk_request(const Azure_SDK_Request& request, std::string* out);
// Absent keys keep their zero values; a value of the wrong type fails.
bool decode_azure_sdk_response(std::string_view line, Azure_SDK_Response* response);
// The status and reply line of an exchange as audio and timings or a provider error.
Provider_Error interpret_azure_sdk_reply(Sdk_Worker_Status status, std::string_view reply, uint64_t request_id,
                                         std::string_view text, std::string* wav, std::string* alignment_json);
