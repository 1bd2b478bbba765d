// Text recognition through the OCR worker process: the `Ocr_Engine` procedure table, its one implementation
// `Native_Ocr_Worker` (a long-lived quenlith-ocr-worker child spoken to over its standard input and output), the
// records of the wire protocol, and `document_from_worker`, which turns a reply into a `Document`.
//
// Wire protocol (the worker's side is the OCR worker program): after start the worker writes one ready line
// ({"ready":true,"initialization":{"elapsedMs":...},...}); then per request the client writes a JSON header line
// {"id","width","height","byteLength","languages"} followed by exactly width × height × 4 bytes of top-down BGRA,
// and reads one reply line {"id","ok":true,"result":{"items":[...],"metrics":{...}}} or {"id","ok":false,"error"}.
//
// Process states as the client sees them: none (not `running`) → starting (`running`, waiting for the ready
// line under the start-up deadline) → ready (`running` and `alive`) → none again after a stop. Cancel, shutdown
// and a fired deadline kill the process and clear `alive`; the next request stops the dead process and starts a
// new one. After shutdown no process is started again.
//
// Locks: `request_lock` serialises prepare and recognize and is held across the whole exchange; `state_lock` is
// short, never held across input or output, and taken after `request_lock`. Cancel, shutdown and the deadline
// thread take only `state_lock`: they interrupt a request by killing the process, which ends its blocked read.
#pragma once

#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/base/types.h"
#include "domain/capture/capture_frame.h"
#include "domain/document.h"
#include "ocr/ocr_wire_limits.h"
#include "platform/worker_process.h"

// ---------------------------------------------------------------------------------------------------------------
// Limits
// ---------------------------------------------------------------------------------------------------------------

inline constexpr int32_t ocr_startup_timeout_ms = 120000;
inline constexpr int32_t ocr_request_timeout_ms = 60000;
inline constexpr size_t ocr_reply_line_max_bytes = 4194304;  // 4 MiB
// What the worker accepts (ocr_wire_limits.h); the client refuses anything else before it writes.

// ---------------------------------------------------------------------------------------------------------------
// Wire records
// ---------------------------------------------------------------------------------------------------------------

struct Worker_Initialization {
    double elapsed_ms = 0;  // "elapsedMs": how long the worker took to load its models
};

// The ready line. Keys other than "ready" and "initialization" are ignored.
struct Worker_Ready {
    bool ready = false;
    Worker_Initialization initialization;
};

struct Worker_Request {
    uint64_t id = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t byte_length = 0;  // always width × height × 4
    std::vector<std::string> languages;
};

struct Worker_Point {
    double x = 0;
    double y = 0;
};

// One recognised item: its box corners in frame pixels (top-left, top-right, bottom-right, bottom-left).
struct Worker_Item {
    std::vector<Worker_Point> poly;
    std::string text;
    float score = 0;
};

struct Worker_Result {
    std::vector<Worker_Item> items;
    Worker_Metrics metrics;  // detMs, recMs, totalMs, detectedBoxes, recognizedCount
};

// One reply line. Keys the record does not have are ignored; absent keys (and null) leave the zero value.
struct Worker_Response {
    uint64_t id = 0;
    bool ok = false;
    std::string error;
    Worker_Result result;
};

// False when the line is not a JSON object of the ready line's shape. Any thread.
bool parse_worker_ready(std::string_view line, Worker_Ready& ready);
// False when the line is not JSON, not an object, or a known key holds a value of the wrong type. Any thread.
bool parse_worker_response(std::string_view line, Worker_Response& response);
// The header line, keys in the order id, width, height, byteLength, languages, ended by "\n". False when a
// language is not valid UTF-8 (it could not be written as a JSON string) or when the line would be longer than
// the worker accepts (it would end the worker). Any thread.
bool encode_worker_request(const Worker_Request& request, std::string& header);

// ---------------------------------------------------------------------------------------------------------------
// Procedure table
// ---------------------------------------------------------------------------------------------------------------

// Held in the App. Empty slots mean "not available"; callers test each slot.
struct Ocr_Engine {
    void* data = nullptr;
    // Makes sure the worker runs and has loaded its models. Scan threads.
    Provider_Error (*prepare)(void* data) = nullptr;
    // Recognises one frame; `document` (replaced) is owned by the caller. "Quenlith OCR" thread.
    Provider_Error (*recognize)(void* data, const Capture_Frame& frame, std::span<const std::string> languages,
                                int64_t document_id, Document& document) = nullptr;
    // Stops the request in progress (the process is killed; the next request starts a new one). UI thread.
    void (*cancel)(void* data) = nullptr;
    // Stops everything for good. UI thread.
    void (*shutdown)(void* data) = nullptr;
};

// ---------------------------------------------------------------------------------------------------------------
// Native worker
// ---------------------------------------------------------------------------------------------------------------

struct Native_Ocr_Worker {
    std::string executable_path;          // empty when no worker was found
    std::vector<std::string> arguments;   // after the executable: the one models folder
    int32_t startup_timeout_ms = ocr_startup_timeout_ms;  // process start to ready line
    int32_t request_timeout_ms = ocr_request_timeout_ms;  // header written to reply read
    Worker_Process process;  // handles written under state_lock; pipes used by the request holder only
    std::mutex request_lock;
    std::mutex state_lock;
    bool running = false;       // state_lock: a process exists (its handles are held)
    bool alive = false;         // state_lock: it answered its ready line and was not cancelled or killed since
    bool stopping = false;      // state_lock: shutdown began; no new process is started
    uint64_t generation = 0;    // state_lock: bumped by cancel, shutdown, destroy and a fired deadline
    uint64_t request_counter = 0;  // request_lock: the last request id written; never reset
    double startup_ms = 0;      // state_lock: start-up time of the process that served the last request, 0 when
                                // it was already running
    double ipc_ms = 0;          // state_lock: last request's client-side time minus the worker's total_ms, >= 0
    // Test seam: replaces pthread_create for the deadline threads when set (returns 0 or an errno).
    Worker_Thread_Create create_deadline_thread = nullptr;
};

// Where the worker is: $QUENLITH_OCR_WORKER when set, non-empty and a regular file; else "quenlith-ocr-worker"
// in the program's folder; else "build/quenlith-ocr-worker" relative to the current folder; else empty.
std::string native_ocr_worker_locate_executable();
// "models" in the program's folder when it is a folder; else "models" in the profile folder (just "models"
// when there is no profile folder).
std::string native_ocr_worker_locate_models();
// The two lookups above with the program's folder given ("" for none) instead of read from /proc/self/exe.
std::string native_ocr_worker_locate_executable_from(const std::string& program_folder);
std::string native_ocr_worker_locate_models_from(const std::string& program_folder);

// Fills the record at start-up from the two locations above; nothing is started. Main thread.
void native_ocr_worker_init(Native_Ocr_Worker& worker);

// Starts the worker when it is not running and waits for its ready line. Scan threads.
Provider_Error native_ocr_worker_prepare(Native_Ocr_Worker* worker);

// Sends one frame and builds the document of the reply (id `document_id`, with the OCR timings). The frame
// must be tightly packed BGRA within the worker's limits. "Quenlith OCR" thread; the caller owns `document`.
Provider_Error native_ocr_worker_recognize(Native_Ocr_Worker* worker, const Capture_Frame& frame,
                                           std::span<const std::string> languages, int64_t document_id,
                                           Document& document);

// Kills the process of the request in progress; that request reports "OCR was cancelled". Any thread.
void native_ocr_worker_cancel(Native_Ocr_Worker* worker);
// Like cancel, and no process is started again. Any thread.
void native_ocr_worker_shutdown(Native_Ocr_Worker* worker);
// At program end: shutdown, then stops the process and clears the path and arguments. Main thread, after every
// user of the engine has ended.
void native_ocr_worker_destroy(Native_Ocr_Worker* worker);

// The table over `worker` (not owned).
Ocr_Engine native_ocr_engine(Native_Ocr_Worker* worker);

// Starts the process (when not alive) and reads its ready line. Caller holds request_lock.
Provider_Error start_worker_locked(Native_Ocr_Worker& worker, uint64_t generation);
// Stops the process of a client record and clears `running` and `alive`; nothing when none runs. Caller holds
// request_lock (never state_lock: this waits up to 4 s).
void stop_native_worker_process(Native_Ocr_Worker& worker);
// Under state_lock: the generation moved on or shutdown began.
bool native_ocr_request_cancelled(Native_Ocr_Worker& worker, uint64_t generation);

// An error of the OCR client: `kind` with its own copy of `message`, extra 0.
Provider_Error ocr_error(Provider_Error_Kind kind, std::string_view message);

// ---------------------------------------------------------------------------------------------------------------
// Document
// ---------------------------------------------------------------------------------------------------------------

// The OCR document of one reply: items with text and at least four corners become lines (corners truncated to
// integers and moved by the frame's region origin), with reading direction and tokens, sorted into reading
// order; text = the lines joined by "\n"; input source OCR, segmentation Sentence, units = sentences_for_lines;
// metrics from the reply. The OCR timings are left 0 for the caller. Any thread; the caller owns the result.
Document document_from_worker(const Worker_Result& result, const Capture_Frame& frame, int64_t document_id);
