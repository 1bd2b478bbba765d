// Worker process launcher: starts one of our helper programs (the OCR worker, the speech worker) as a child that
// talks through its standard input and output, and ends it again.
//
// Invariants:
// - The child gets exactly three descriptors: 0 (read end of a pipe from us), 1 (write end of a pipe to us) and
//   2 (our own standard error when it is open, else /dev/null). Every other descriptor is closed before exec,
//   whether or not it was marked close-on-exec, so pipes of a second child never leak into the first.
// - Our ends of the pipes are close-on-exec, so no later child inherits them either, and numbered above 2 even
//   when this process runs with a standard descriptor closed, so nothing written to our own standard output or
//   error can reach a worker's input.
// - The child asks the kernel to kill it (SIGKILL) when its parent goes away (PR_SET_PDEATHSIG). The kernel ties
//   that to the *thread* that forked: spawn from the long-lived thread that owns the worker, never from a
//   short-lived helper thread, or the child dies with that thread.
// - The child starts with default signal dispositions and an empty signal mask, whatever ours are.
// - Nothing reaps the child except worker_process_stop, so its pid cannot be reused while a Worker_Process
//   names it, and worker_process_kill is always safe to call.
// - Starting a worker makes this process ignore SIGPIPE (once), so a write to a dead worker fails with EPIPE
//   instead of ending the program.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

// ---------------------------------------------------------------------------------------------------------------
// Line reader
// ---------------------------------------------------------------------------------------------------------------

// Splits a child's output into lines. A line ends at "\n" (not part of the line); one "\r" before it is
// dropped. A last line without "\n" is returned when the output ends after it.
struct Worker_Line_Reader {
    size_t max_line_bytes = 4194304;  // longest accepted line, "\n" not counted
    std::string buffer;               // bytes read but not yet returned
    bool ended = false;               // the output reached its end (or failed); nothing more will come
};

enum class Worker_Line_Status : int32_t {
    Ok = 0,        // `line` holds one line
    End = 1,       // the output ended before any byte of a further line
    Too_Long = 2,  // the line exceeds max_line_bytes; the reader is spent
    Failed = 3,    // a read error other than an interruption; the reader is spent
};

// Reads the next line from `fd` (blocking). Caller's thread; `line` is replaced.
Worker_Line_Status worker_line_reader_read(Worker_Line_Reader& reader, int fd, std::string& line);

// Writes every byte to `fd`, retrying interrupted and short writes. False when a write fails or writes nothing.
bool write_worker_bytes(int fd, const void* bytes, size_t count);

// ---------------------------------------------------------------------------------------------------------------
// Process
// ---------------------------------------------------------------------------------------------------------------

// One running child. Owned by the client record that started it; moved, never copied by two owners.
struct Worker_Process {
    pid_t process_id = 0;  // 0 when no child
    int pid_fd = -1;       // pidfd of the child, for waiting with a timeout; -1 when the kernel has none
    int input = -1;        // write end of the child's standard input (close-on-exec)
    int output = -1;       // read end of the child's standard output (close-on-exec)
    Worker_Line_Reader output_lines;
};

enum class Worker_Start_Failure : int32_t {
    None = 0,
    Input_Pipe = 1,   // the standard-input pipe could not be made
    Output_Pipe = 2,  // the standard-output pipe could not be made
    Launch = 3,       // anything later: /dev/null, fork, or exec of the program (a missing file shows up here)
};

struct Worker_Start_Result {
    Worker_Process process;  // valid when failure is None
    Worker_Start_Failure failure = Worker_Start_Failure::None;
    int error_code = 0;      // errno of the failing step
};

// Starts `executable_path` with `arguments` as argv[1..] (passed as they are; no quoting). The environment and
// the working folder are ours. Returns only after exec succeeded or failed in the child, so a missing or
// non-executable program is reported here. On failure nothing is left open. Any thread (see PR_SET_PDEATHSIG
// above); the caller owns the result and ends it with worker_process_stop.
Worker_Start_Result worker_process_start(const std::string& executable_path, std::span<const std::string> arguments,
                                         size_t max_line_bytes = 4194304);

// Orderly stop: closes both pipes (the child sees the end of its input), waits up to 2,000 ms for the child to
// end, then kills it (SIGKILL) and waits up to 2,000 ms more; reaps it and zeroes the record. A zeroed record
// is a no-op. Returns the child's wait status, or -1 when it could not be reaped. Blocking; the caller must not
// hold a lock that a canceller needs.
int worker_process_stop(Worker_Process& process);

// Kills the child (SIGKILL, which a shell reports as exit 9) and leaves the record as it is: the pipes stay
// open (a blocked read then sees the end of output) and the child stays unreaped until worker_process_stop.
// Any thread; safe on a zeroed record.
void worker_process_kill(const Worker_Process& process);

// Makes this process ignore SIGPIPE. Idempotent; worker_process_start calls it.
void worker_process_ignore_sigpipe();

// ---------------------------------------------------------------------------------------------------------------
// Exchange under a deadline
// ---------------------------------------------------------------------------------------------------------------
//
// A worker client writes a request and blocks reading the one reply line. A deadline thread watches the
// exchange: when the time passes before the exchange ends, it calls `expire`, which ends the exchange by
// killing the worker (a blocked read then sees the end of output, a blocked write fails with EPIPE). The
// client stops the killed process afterwards. Cancels work the same way from any thread.

// Creates a thread like pthread_create (returns 0 or an errno). A test seam; null means pthread_create.
using Worker_Thread_Create = int (*)(pthread_t* thread, void* (*body)(void*), void* argument);

struct Worker_Deadline_Hooks {
    // Deadline thread, once the time passed: ends the exchange (kills the worker) and returns true, or returns
    // false when the exchange no longer needs ending (it was already cancelled). Null: kills `process`.
    bool (*expire)(void* data) = nullptr;
    void* data = nullptr;
    Worker_Thread_Create create_thread = nullptr;
    const char* thread_name = "Worker deadline";  // at most 15 bytes
};

// The record of one deadline thread. Lives on the caller's stack between start and finish.
struct Worker_Deadline {
    Worker_Deadline_Hooks hooks;
    const Worker_Process* process = nullptr;  // killed when hooks.expire is null
    int64_t timeout_ns = 0;
    int64_t start_ns = 0;  // monotonic
    pthread_t thread{};
    std::mutex lock;
    std::condition_variable wake;
    bool done = false;   // lock: set by the caller when the exchange ended
    bool fired = false;  // lock: set by the thread when expire ended the exchange
};

// Starts the deadline thread (negative timeouts count as 0). False when the thread could not be created;
// nothing is then running. Caller's thread; the caller must call worker_deadline_finish after a true result.
bool worker_deadline_start(Worker_Deadline& deadline, const Worker_Process& process, int32_t timeout_ms,
                           const Worker_Deadline_Hooks& hooks);
// Stops and joins the deadline thread; true when it fired. Caller's thread.
bool worker_deadline_finish(Worker_Deadline& deadline);

struct Worker_Exchange_Result {
    bool deadline_started = false;  // false: the deadline thread could not be created; nothing was written or read
    bool timed_out = false;         // the deadline fired before the exchange ended
    bool wrote = false;             // every request byte was written
    Worker_Line_Status read = Worker_Line_Status::Failed;  // the reply read; Failed when the request was not written
};

// Writes each part of `request` in order (none for a bare read, such as a ready line), then reads one line of
// the process's output into `line`, all under one deadline of `timeout_ms`. Caller's thread; the caller holds
// whatever keeps other threads from using the pipes, and stops the process when the result is not a clean read.
Worker_Exchange_Result worker_exchange(Worker_Process& process, std::span<const std::string_view> request,
                                       int32_t timeout_ms, const Worker_Deadline_Hooks& hooks, std::string& line);
