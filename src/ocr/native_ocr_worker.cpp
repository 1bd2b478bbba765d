// The OCR worker client (see ocr_engine.h): locating the worker, lazy start with the ready-line deadline, one
// request at a time, the request deadline, cancel and shutdown through the generation counter, and reply
// validation.
//
// Invariant: whenever a request or start-up ends in a way that leaves the process in an unknown state (a
// deadline, a cancel, a broken pipe, an unreadable or mismatched reply) the process is stopped, so the next
// request starts from a fresh worker and can never read a stale reply.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

#include "domain/base/thread.h"
#include "ocr/ocr_engine.h"
#include "platform/paths.h"

// Runs OCR through one child process that is started on first need and kept between requests.
// Prepare and recognize hold the request lock, note the current generation, and go through the
// same start routine before anything is sent. Cancel, shutdown and the deadline never wait for
// that lock: they raise the generation and kill the process, so the blocked exchange fails. The
// requester then compares generations to choose the error, and reaps the process itself. The
// record has to be initialised before the first request and destroyed after the last.
static constexpr const char* worker_executable_name = "quenlith-ocr-worker";

// ---------------------------------------------------------------------------------------------------------------
// Locating
// ---------------------------------------------------------------------------------------------------------------

static bool is_regular_file(const std::string& path) {
    // stat follows symbolic links, so a link to a regular file is accepted too.
    struct stat info{};
    return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

static bool is_folder(const std::string& path) {
    struct stat info{};
    return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string native_ocr_worker_locate_executable() {
    return native_ocr_worker_locate_executable_from(program_folder_path());
}

std::string native_ocr_worker_locate_executable_from(const std::string& program_folder) {
    // A configured path that is not a regular file is passed over without an error, and the search
    // goes on with the program's folder.
    if (const char* configured = std::getenv("QUENLITH_OCR_WORKER"); configured && configured[0] != '\0') {
        if (is_regular_file(configured)) return configured;
    }
    if (!program_folder.empty()) {
        std::string beside = path_join(program_folder, worker_executable_name);
        if (is_regular_file(beside)) return beside;
    }
    // This path stays relative. It is stored at start-up but used only when the process is
    // launched, so a change of the current folder in between changes what it points to.
    std::string in_build = path_join("build", worker_executable_name);
    if (is_regular_file(in_build)) return in_build;
    // Not finding a worker is no failure yet: the empty path becomes a Configuration error when a
    // request tries to start the process.
    return {};
}

std::string native_ocr_worker_locate_models() { return native_ocr_worker_locate_models_from(program_folder_path()); }

std::string native_ocr_worker_locate_models_from(const std::string& program_folder) {
    if (!program_folder.empty()) {
        std::string beside = path_join(program_folder, "models");
        if (is_folder(beside)) return beside;
    }
    std::string profile = profile_folder_path();
    // Unlike the folder beside the program, the fallbacks are returned without checking that they
    // exist, so the result may name a folder that is not there.
    if (profile.empty()) return "models";
    return path_join(profile, "models");
}

void native_ocr_worker_init(Native_Ocr_Worker& worker) {
    // Both lookups happen once, here. A worker or models folder that appears later is not picked
    // up until this runs again.
    worker.executable_path = native_ocr_worker_locate_executable();
    worker.arguments = {native_ocr_worker_locate_models()};
    worker.startup_timeout_ms = ocr_startup_timeout_ms;
    worker.request_timeout_ms = ocr_request_timeout_ms;
}

Provider_Error ocr_error(Provider_Error_Kind kind, std::string_view message) {
    return provider_error(kind, std::string(message), 0);
}

// ---------------------------------------------------------------------------------------------------------------
// Process state
// ---------------------------------------------------------------------------------------------------------------

bool native_ocr_request_cancelled(Native_Ocr_Worker& worker, uint64_t generation) {
    std::lock_guard<std::mutex> state(worker.state_lock);
    // The answer can be outdated as soon as the lock is released, which is why requests ask again
    // after each long step. A fired deadline raises the generation as well, so callers must rule
    // out a timeout before reading true as a cancel.
    return worker.generation != generation || worker.stopping;
}

void stop_native_worker_process(Native_Ocr_Worker& worker) {
    Worker_Process process;
    {
        std::lock_guard<std::mutex> state(worker.state_lock);
        if (!worker.running) return;
        // The handles leave the record in the same locked step that clears `running`. A cancel
        // arriving during the wait below finds nothing to kill and only raises the generation, so
        // it never touches a process that is being reaped.
        process = std::move(worker.process);
        worker.process = Worker_Process{};
        worker.running = false;
        worker.alive = false;
    }
    // Closing and waiting happen outside the lock, so cancel and the deadline are never held up by them.
    worker_process_stop(process);
}

// Bumps the generation and kills a running process. Caller holds state_lock.
static void interrupt_locked(Native_Ocr_Worker& worker) {
    // Raised even when no process exists, so a request that has not launched one yet still
    // notices. For example, a request that noted 7 finds 8 and gives up before the launch.
    worker.generation += 1;
    if (worker.running) {
        // `running` stays true because the handles are still held; `running` without `alive` tells
        // the next start to reap first. An idle, ready worker is killed here as well, so the
        // request after a cancel pays for loading the models again.
        worker.alive = false;
        worker_process_kill(worker.process);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Deadline
// ---------------------------------------------------------------------------------------------------------------

// What the deadline thread of one exchange knows: the client and the generation the exchange belongs to.
struct Ocr_Deadline_Watch {
    // Lives on the requester's stack and is reached through a plain pointer, so it must outlive
    // the exchange it was made for.
    Native_Ocr_Worker* worker = nullptr;
    uint64_t generation = 0;
};

// Ends the exchange unless a cancel already moved the generation on (then the cancel is what the requester
// reports).
static bool expire_ocr_exchange(void* data) {
    Ocr_Deadline_Watch& watch = *static_cast<Ocr_Deadline_Watch*>(data);
    std::lock_guard<std::mutex> state(watch.worker->state_lock);
    // Comparison and kill share one lock. If the exchange began at generation 7 and a cancel made
    // it 8, this deadline neither raises it to 9 nor reports a timeout.
    if (watch.worker->generation != watch.generation) return false;
    interrupt_locked(*watch.worker);
    return true;
}

static Worker_Deadline_Hooks ocr_deadline_hooks(Native_Ocr_Worker& worker, Ocr_Deadline_Watch& watch) {
    Worker_Deadline_Hooks hooks;
    hooks.expire = expire_ocr_exchange;
    hooks.data = &watch;
    hooks.create_thread = worker.create_deadline_thread;
    hooks.thread_name = "OCR deadline";
    return hooks;
}

// ---------------------------------------------------------------------------------------------------------------
// Start
// ---------------------------------------------------------------------------------------------------------------

// Stops the process and returns the error.
static Provider_Error stop_with(Native_Ocr_Worker& worker, Provider_Error_Kind kind, std::string_view message) {
    // For failures after the launch. It takes state_lock, so the caller must not hold that lock.
    stop_native_worker_process(worker);
    return ocr_error(kind, message);
}

Provider_Error start_worker_locked(Native_Ocr_Worker& worker, uint64_t generation) {
    bool was_running = false;
    {
        std::lock_guard<std::mutex> state(worker.state_lock);
        // `alive` is this client's own record, not a probe of the process: a worker that exits by
        // itself is noticed when the next exchange fails.
        if (worker.alive) {
            // This request waited for no start. If prepare spent 3000 ms starting the worker, the
            // recognize that follows reports 0.
            worker.startup_ms = 0;
            return Provider_Error{};
        }
        was_running = worker.running;
    }
    // A process that died or was killed is still held: reap it first.
    if (was_running) stop_native_worker_process(worker);
    // Reaping may have taken seconds, so a cancel is looked for again before a new process is
    // launched.
    if (native_ocr_request_cancelled(worker, generation))
        return ocr_error(Provider_Error_Kind::Cancelled, "OCR was cancelled");
    if (worker.executable_path.empty())
        return ocr_error(Provider_Error_Kind::Configuration,
                         "Native OCR worker executable was not found; run the OCR installer");

    // Taken before the launch, so the reported start-up time covers creating the process as well
    // as loading the models.
    int64_t start_ns = monotonic_ns();
    Worker_Start_Result started =
        worker_process_start(worker.executable_path, worker.arguments, ocr_reply_line_max_bytes);
    // On these failures nothing has been stored in the record and `running` is still false, so the
    // errors return without a stop.
    switch (started.failure) {
    case Worker_Start_Failure::None: break;
    case Worker_Start_Failure::Input_Pipe:
        return ocr_error(Provider_Error_Kind::Internal, "Could not create OCR input pipe");
    case Worker_Start_Failure::Output_Pipe:
        return ocr_error(Provider_Error_Kind::Internal, "Could not create OCR output pipe");
    case Worker_Start_Failure::Launch:
        return ocr_error(Provider_Error_Kind::Configuration,
                         "Could not start the native OCR worker; run the OCR dependency setup");
    }
    {
        // From here on a cancel can reach the process. One that came during the launch could only
        // raise the generation, hence the check below.
        std::lock_guard<std::mutex> state(worker.state_lock);
        worker.process = std::move(started.process);
        worker.running = true;
        // Cancelled while starting: kill at once; the read below then fails and reports the cancel.
        if (worker.generation != generation || worker.stopping) worker_process_kill(worker.process);
    }

    Ocr_Deadline_Watch watch{&worker, generation};
    std::string line;
    // With no parts to send, this exchange only waits for the ready line.
    Worker_Exchange_Result read =
        worker_exchange(worker.process, {}, worker.startup_timeout_ms, ocr_deadline_hooks(worker, watch), line);
    if (!read.deadline_started)
        return stop_with(worker, Provider_Error_Kind::Internal, "Could not start the OCR initialization deadline monitor");
    // Must come before the cancel check: the deadline raised the generation itself, so a timeout
    // would otherwise be reported as a cancel.
    if (read.timed_out) return stop_with(worker, Provider_Error_Kind::Network, "Native OCR model initialization timed out");
    if (read.read != Worker_Line_Status::Ok) {
        if (native_ocr_request_cancelled(worker, generation))
            return stop_with(worker, Provider_Error_Kind::Cancelled, "OCR was cancelled");
        return stop_with(worker, Provider_Error_Kind::Internal, "Native OCR worker stopped during model initialization");
    }
    Worker_Ready ready;
    // A well-formed line that says ready is false is refused just like an unreadable one.
    if (!parse_worker_ready(line, ready) || !ready.ready)
        return stop_with(worker, Provider_Error_Kind::Invalid_Response,
                         "Native OCR worker returned an invalid startup response");
    {
        // Checked and marked in one step: a cancel after this point finds the process alive and kills it.
        std::lock_guard<std::mutex> state(worker.state_lock);
        if (worker.generation == generation && !worker.stopping) {
            worker.alive = true;
            worker.startup_ms = double(monotonic_ns() - start_ns) / 1e6;
            return Provider_Error{};
        }
    }
    // Reached when a cancel or shutdown slipped in after the ready line was read. The block above
    // has already released state_lock, which the stop needs to take.
    return stop_with(worker, Provider_Error_Kind::Cancelled, "OCR was cancelled");
}

// ---------------------------------------------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------------------------------------------

// Reads `stopping` and the generation for a new request. False when shutdown began.
static bool request_generation(Native_Ocr_Worker& worker, uint64_t& generation) {
    std::lock_guard<std::mutex> state(worker.state_lock);
    generation = worker.generation;
    return !worker.stopping;
}

Provider_Error native_ocr_worker_prepare(Native_Ocr_Worker* worker) {
    if (!worker) return ocr_error(Provider_Error_Kind::Configuration, "OCR worker is not configured");
    // Waits for a recognition in progress, so the two never use the pipes at the same time.
    std::lock_guard<std::mutex> request(worker->request_lock);
    uint64_t generation = 0;
    if (!request_generation(*worker, generation))
        return ocr_error(Provider_Error_Kind::Cancelled, "OCR worker is shutting down");
    return start_worker_locked(*worker, generation);
}

Provider_Error native_ocr_worker_recognize(Native_Ocr_Worker* worker, const Capture_Frame& frame,
                                           std::span<const std::string> languages, int64_t document_id,
                                           Document& document) {
    // Emptied before the first check, so a failed call leaves no text from an earlier frame.
    free_document(document);
    if (!worker) return ocr_error(Provider_Error_Kind::Configuration, "OCR worker is not configured");
    // Computed in 64 bits because large sides overflow 32: 40000 × 40000 × 4 is 6,400,000,000.
    int64_t pixel_bytes = int64_t(frame.width) * int64_t(frame.height) * 4;
    // A frame of 100 × 10 needs a stride of 400 and exactly 4000 bytes. The sign tests are needed
    // since two negative sides give a positive product, and the unsigned casts below rely on them.
    if (frame.width <= 0 || frame.height <= 0 || int64_t(frame.stride) != int64_t(frame.width) * 4 ||
        int64_t(frame.pixels.size()) != pixel_bytes)
        return ocr_error(Provider_Error_Kind::Configuration, "OCR expected a tightly packed BGRA frame");
    // The worker refuses anything larger and then reads the frame bytes as its next header lines: such a
    // request must never reach the pipe.
    if (uint32_t(frame.width) > ocr_frame_max_side || uint32_t(frame.height) > ocr_frame_max_side ||
        uint64_t(pixel_bytes) > ocr_frame_max_bytes)
        return ocr_error(Provider_Error_Kind::Configuration, "OCR frame is larger than the OCR worker accepts");

    std::lock_guard<std::mutex> request_guard(worker->request_lock);
    // Read only once the request lock is held. A cancel sent while this call was still waiting
    // stops the request ahead of it, not this one.
    uint64_t generation = 0;
    if (!request_generation(*worker, generation))
        return ocr_error(Provider_Error_Kind::Cancelled, "OCR worker is shutting down");
    Provider_Error started = start_worker_locked(*worker, generation);
    if (!started.ok()) return started;
    if (native_ocr_request_cancelled(*worker, generation))
        return stop_with(*worker, Provider_Error_Kind::Cancelled, "OCR was cancelled");

    Worker_Request request;
    request.id = worker->request_counter + 1;
    request.width = uint32_t(frame.width);
    request.height = uint32_t(frame.height);
    request.byte_length = uint64_t(pixel_bytes);
    request.languages.assign(languages.begin(), languages.end());
    std::string header;
    // Nothing has been written yet, so a failure here keeps the ready worker. The counter is not
    // advanced either: after id 5, a failed 6 leaves 6 for the next request.
    if (!encode_worker_request(request, header))
        return ocr_error(Provider_Error_Kind::Internal, "Could not encode the OCR request");
    worker->request_counter = request.id;

    // Started after the worker is ready, so the start-up time is not counted as request time.
    int64_t start_ns = monotonic_ns();
    Ocr_Deadline_Watch watch{worker, generation};
    // Views of the header and the caller's pixels, without a copy; both must stay unchanged until
    // the exchange returns. The header goes first because it tells the worker how many bytes
    // follow.
    std::string_view parts[] = {header, std::string_view(reinterpret_cast<const char*>(frame.pixels.data()),
                                                         frame.pixels.size())};
    std::string line;
    Worker_Exchange_Result exchange =
        worker_exchange(worker->process, parts, worker->request_timeout_ms, ocr_deadline_hooks(*worker, watch), line);
    if (!exchange.deadline_started)
        return stop_with(*worker, Provider_Error_Kind::Internal, "Could not start the OCR request deadline monitor");
    bool wrote = exchange.wrote;
    // Tested before the cancel check for the same reason as during start-up.
    if (exchange.timed_out) return stop_with(*worker, Provider_Error_Kind::Network, "Local OCR timed out");
    if (exchange.read != Worker_Line_Status::Ok) {
        stop_native_worker_process(*worker);
        // Stopping the process does not change the generation, so the cause can still be read
        // afterwards.
        if (native_ocr_request_cancelled(*worker, generation))
            return ocr_error(Provider_Error_Kind::Cancelled, "OCR was cancelled");
        return ocr_error(Provider_Error_Kind::Network, wrote ? "The local OCR worker stopped before returning a result"
                                                             : "The local OCR worker stopped accepting requests");
    }
    Worker_Response response;
    if (!parse_worker_response(line, response))
        return stop_with(*worker, Provider_Error_Kind::Invalid_Response, "The local OCR worker returned invalid JSON");
    if (response.id != request.id)
        return stop_with(*worker, Provider_Error_Kind::Invalid_Response,
                         "The local OCR worker returned a mismatched request id");
    // A complete reply can arrive just as a cancel does; the result is then dropped.
    if (native_ocr_request_cancelled(*worker, generation))
        return stop_with(*worker, Provider_Error_Kind::Cancelled, "OCR was cancelled");
    // The worker answered this very id, so the pipes are still in step and the process is kept for
    // the next request.
    if (!response.ok)
        return ocr_error(Provider_Error_Kind::Internal, response.error.empty() ? "Local OCR failed" : response.error);

    double elapsed_ms = double(monotonic_ns() - start_ns) / 1e6;
    double startup_ms = 0;
    double ipc_ms = 0;
    {
        std::lock_guard<std::mutex> state(worker->state_lock);
        // With 180 ms measured here and 150 ms reported by the worker, 30 ms is the cost of the
        // exchange. A worker total above the measured time gives 0, not a negative number.
        worker->ipc_ms = std::max(0.0, elapsed_ms - response.result.metrics.total_ms);
        startup_ms = worker->startup_ms;
        ipc_ms = worker->ipc_ms;
    }
    document = document_from_worker(response.result, frame, document_id);
    document.ocr_startup_ms = startup_ms;
    document.ocr_ipc_ms = ipc_ms;
    return Provider_Error{};
}

// ---------------------------------------------------------------------------------------------------------------
// Cancel, shutdown, destroy
// ---------------------------------------------------------------------------------------------------------------

void native_ocr_worker_cancel(Native_Ocr_Worker* worker) {
    if (!worker) return;
    std::lock_guard<std::mutex> state(worker->state_lock);
    // The killed process is left for the interrupted request, or the next one, to reap, so the
    // caller does not wait for that.
    interrupt_locked(*worker);
}

void native_ocr_worker_shutdown(Native_Ocr_Worker* worker) {
    if (!worker) return;
    std::lock_guard<std::mutex> state(worker->state_lock);
    // Set under the same lock as the generation change, so a request either sees the shutdown at
    // its start or finds its generation outdated.
    worker->stopping = true;
    interrupt_locked(*worker);
}

void native_ocr_worker_destroy(Native_Ocr_Worker* worker) {
    if (!worker) return;
    // Must come before taking the request lock: it kills the process a request may be blocked on.
    // Otherwise this would wait for that request to finish or reach its deadline.
    native_ocr_worker_shutdown(worker);
    std::lock_guard<std::mutex> request(worker->request_lock);
    // The interrupted request has usually reaped its process by now; this catches one that was
    // idle.
    stop_native_worker_process(*worker);
    worker->executable_path.clear();
    worker->executable_path.shrink_to_fit();
    // Swapping with an empty vector also gives back the memory, which clear() would keep.
    std::vector<std::string>().swap(worker->arguments);
}

// ---------------------------------------------------------------------------------------------------------------
// Table
// ---------------------------------------------------------------------------------------------------------------

static Provider_Error engine_prepare(void* data) {
    return native_ocr_worker_prepare(static_cast<Native_Ocr_Worker*>(data));
}

static Provider_Error engine_recognize(void* data, const Capture_Frame& frame, std::span<const std::string> languages,
                                       int64_t document_id, Document& document) {
    return native_ocr_worker_recognize(static_cast<Native_Ocr_Worker*>(data), frame, languages, document_id, document);
}

static void engine_cancel(void* data) { native_ocr_worker_cancel(static_cast<Native_Ocr_Worker*>(data)); }
static void engine_shutdown(void* data) { native_ocr_worker_shutdown(static_cast<Native_Ocr_Worker*>(data)); }

Ocr_Engine native_ocr_engine(Native_Ocr_Worker* worker) {
    Ocr_Engine engine;
    // The table only borrows the pointer, so the worker must outlive every copy of the table. With
    // a null worker the slots are still filled: prepare and recognize return a Configuration
    // error, cancel and shutdown do nothing.
    engine.data = worker;
    engine.prepare = engine_prepare;
    engine.recognize = engine_recognize;
    engine.cancel = engine_cancel;
    engine.shutdown = engine_shutdown;
    return engine;
}
