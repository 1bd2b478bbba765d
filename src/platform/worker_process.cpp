// Worker process launcher on Linux: fork/exec with two pipes, only descriptors 0-2 inherited, the child tied to
// the spawning thread with PR_SET_PDEATHSIG, an exec-status pipe so that a failed exec is reported to the caller,
// and a bounded two-stage stop (end of input, then SIGKILL).
#include "platform/worker_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "domain/base/thread.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

static constexpr int stop_wait_ms = 2000;

// ---------------------------------------------------------------------------------------------------------------
// Lines and writes
// ---------------------------------------------------------------------------------------------------------------

Worker_Line_Status worker_line_reader_read(Worker_Line_Reader& reader, int fd, std::string& line) {
    line.clear();
    size_t scanned = 0;
    for (;;) {
        size_t newline = reader.buffer.find('\n', scanned);
        if (newline != std::string::npos) {
            size_t length = newline;
            if (length > 0 && reader.buffer[length - 1] == '\r') length -= 1;
            if (length > reader.max_line_bytes) {
                reader.buffer.clear();
                reader.ended = true;
                return Worker_Line_Status::Too_Long;
            }
            line.assign(reader.buffer, 0, length);
            reader.buffer.erase(0, newline + 1);
            return Worker_Line_Status::Ok;
        }
        scanned = reader.buffer.size();
        // One "\r" may still be dropped, so a line of max + 1 bytes ending in "\r" is not too long yet.
        if (reader.buffer.size() > reader.max_line_bytes + 1) {
            reader.buffer.clear();
            reader.ended = true;
            return Worker_Line_Status::Too_Long;
        }
        if (reader.ended || fd < 0) {
            if (reader.buffer.empty()) return Worker_Line_Status::End;
            size_t length = reader.buffer.size();
            if (reader.buffer.back() == '\r') length -= 1;
            if (length > reader.max_line_bytes) {
                reader.buffer.clear();
                return Worker_Line_Status::Too_Long;
            }
            line.assign(reader.buffer, 0, length);
            reader.buffer.clear();
            return Worker_Line_Status::Ok;
        }
        char chunk[65536];
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            reader.buffer.clear();
            reader.ended = true;
            return Worker_Line_Status::Failed;
        }
        if (got == 0) {
            reader.ended = true;
            continue;
        }
        reader.buffer.append(chunk, size_t(got));
    }
}

bool write_worker_bytes(int fd, const void* bytes, size_t count) {
    const auto* next = static_cast<const unsigned char*>(bytes);
    while (count > 0) {
        ssize_t wrote = write(fd, next, count);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (wrote == 0) return false;
        next += wrote;
        count -= size_t(wrote);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Start
// ---------------------------------------------------------------------------------------------------------------

void worker_process_ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action{};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        sigaction(SIGPIPE, &action, nullptr);
    });
}

static void close_if_open(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// When this process runs with descriptor 0, 1 or 2 closed, a new descriptor takes that number, and then our
// pipe end would receive whatever the program writes to its "standard output" or "standard error", and the
// child would be handed it as one of its standard streams. Moves `fd` above 2 (close-on-exec). False, with
// `fd` closed and errno set, when it cannot be moved.
static bool keep_above_standard(int& fd) {
    if (fd < 0 || fd > 2) return true;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int error = errno;
    close(fd);
    fd = moved;
    errno = error;
    return moved >= 0;
}

// pipe2 with both ends above 2. A failure closes what was made.
static bool make_pipe(int ends[2]) {
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    if (keep_above_standard(ends[0]) && keep_above_standard(ends[1])) return true;
    int error = errno;
    close_if_open(ends[0]);
    close_if_open(ends[1]);
    errno = error;
    return false;
}

// Everything the child does between fork and exec. Only async-signal-safe calls: the parent may have other
// threads holding locks (malloc's among them) at the moment of the fork.
[[noreturn]] static void run_child(pid_t parent, int stdin_fd, int stdout_fd, int stderr_fd, int status_fd,
                                   const char* path, char* const* argv, int fd_limit) {
    struct sigaction default_action{};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
        sigaction(signal_number, &default_action, nullptr);
    }
    sigset_t empty;
    sigemptyset(&empty);
    sigprocmask(SIG_SETMASK, &empty, nullptr);

    // Ends with the thread that forked; when that happened before this line, end now.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);

    // Move the three sources above 2 first, so that placing one cannot overwrite another.
    int sources[3] = {stdin_fd, stdout_fd, stderr_fd};
    int moved[3];
    for (int i = 0; i < 3; ++i) {
        moved[i] = fcntl(sources[i], F_DUPFD_CLOEXEC, 3);
        if (moved[i] < 0) {
            int error = errno;
            (void)!write(status_fd, &error, sizeof error);
            _exit(127);
        }
    }
    for (int i = 0; i < 3; ++i) {
        if (dup2(moved[i], i) < 0) {
            int error = errno;
            (void)!write(status_fd, &error, sizeof error);
            _exit(127);
        }
    }
    // Every other descriptor goes at exec; the status pipe must stay open until then to report a failed exec.
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < fd_limit; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    execv(path, argv);
    int error = errno;
    (void)!write(status_fd, &error, sizeof error);
    _exit(127);
}

Worker_Start_Result worker_process_start(const std::string& executable_path, std::span<const std::string> arguments,
                                         size_t max_line_bytes) {
    worker_process_ignore_sigpipe();
    Worker_Start_Result result;
    // Asked before anything is opened: a closed descriptor 2 would otherwise be taken by one of the pipes.
    bool have_stderr = fcntl(2, F_GETFD) >= 0;

    int input_pipe[2] = {-1, -1};
    int output_pipe[2] = {-1, -1};
    if (!make_pipe(input_pipe)) {
        result.failure = Worker_Start_Failure::Input_Pipe;
        result.error_code = errno;
        return result;
    }
    if (!make_pipe(output_pipe)) {
        result.failure = Worker_Start_Failure::Output_Pipe;
        result.error_code = errno;
        close_if_open(input_pipe[0]);
        close_if_open(input_pipe[1]);
        return result;
    }

    int null_fd = -1;
    int stderr_fd = 2;
    if (!have_stderr) {
        null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (!keep_above_standard(null_fd)) null_fd = -1;
        stderr_fd = null_fd;
    }
    int status_pipe[2] = {-1, -1};
    auto fail_launch = [&](int error) {
        result.failure = Worker_Start_Failure::Launch;
        result.error_code = error;
        close_if_open(input_pipe[0]);
        close_if_open(input_pipe[1]);
        close_if_open(output_pipe[0]);
        close_if_open(output_pipe[1]);
        close_if_open(status_pipe[0]);
        close_if_open(status_pipe[1]);
        close_if_open(null_fd);
        return result;
    };
    if (stderr_fd < 0) return fail_launch(errno);
    if (!make_pipe(status_pipe)) return fail_launch(errno);

    // argv is built before the fork: the child may not allocate.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(executable_path.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    rlimit limit{};
    int fd_limit = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < (1u << 20))
        fd_limit = int(limit.rlim_cur);

    pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0) return fail_launch(errno);
    if (child == 0)
        run_child(parent, input_pipe[0], output_pipe[1], stderr_fd, status_pipe[1], executable_path.c_str(),
                  argv.data(), fd_limit);

    close_if_open(input_pipe[0]);
    close_if_open(output_pipe[1]);
    close_if_open(status_pipe[1]);
    close_if_open(null_fd);

    // The status pipe closes on a successful exec (close-on-exec) or carries the child's errno.
    int child_error = 0;
    size_t got_bytes = 0;
    while (got_bytes < sizeof child_error) {
        ssize_t got = read(status_pipe[0], reinterpret_cast<char*>(&child_error) + got_bytes,
                           sizeof child_error - got_bytes);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        got_bytes += size_t(got);
    }
    close_if_open(status_pipe[0]);
    if (got_bytes > 0) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return fail_launch(child_error != 0 ? child_error : ENOEXEC);
    }

    result.process.process_id = child;
    result.process.pid_fd = int(syscall(SYS_pidfd_open, child, 0));
    if (!keep_above_standard(result.process.pid_fd)) result.process.pid_fd = -1;  // waits fall back to polling
    result.process.input = input_pipe[1];
    result.process.output = output_pipe[0];
    result.process.output_lines.max_line_bytes = max_line_bytes;
    return result;
}

// ---------------------------------------------------------------------------------------------------------------
// Stop and kill
// ---------------------------------------------------------------------------------------------------------------

// Waits up to `timeout_ms` for the child to end and reaps it. True when it was reaped.
static bool reap_within(const Worker_Process& process, int timeout_ms, int& status) {
    int64_t deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        pid_t reaped = waitpid(process.process_id, &status, WNOHANG);
        if (reaped == process.process_id) return true;
        if (reaped < 0 && errno != EINTR) return false;
        int64_t remaining = deadline - monotonic_ms();
        if (remaining <= 0) return false;
        if (process.pid_fd >= 0) {
            pollfd waiter{process.pid_fd, POLLIN, 0};
            poll(&waiter, 1, int(remaining));
        } else {
            usleep(remaining > 2 ? 2000 : useconds_t(remaining * 1000));
        }
    }
}

int worker_process_stop(Worker_Process& process) {
    close_if_open(process.input);
    close_if_open(process.output);
    int result = -1;
    if (process.process_id > 0) {
        int status = 0;
        if (reap_within(process, stop_wait_ms, status)) {
            result = status;
        } else {
            if (kill(process.process_id, SIGKILL) == 0 && reap_within(process, stop_wait_ms, status)) result = status;
        }
    }
    close_if_open(process.pid_fd);
    process = Worker_Process{};
    return result;
}

void worker_process_kill(const Worker_Process& process) {
    if (process.process_id > 0) kill(process.process_id, SIGKILL);
}

// ---------------------------------------------------------------------------------------------------------------
// Exchange under a deadline
// ---------------------------------------------------------------------------------------------------------------

static void* worker_deadline_body(void* argument) {
    Worker_Deadline& deadline = *static_cast<Worker_Deadline*>(argument);
    set_current_thread_name(deadline.hooks.thread_name ? deadline.hooks.thread_name : "Worker deadline");
    std::unique_lock<std::mutex> lock(deadline.lock);
    while (!deadline.done) {
        int64_t remaining = deadline.timeout_ns - (monotonic_ns() - deadline.start_ns);
        if (remaining <= 0) break;
        deadline.wake.wait_for(lock, std::chrono::nanoseconds(remaining));
    }
    if (deadline.done) return nullptr;
    // Expiring takes the client's own locks: never while holding ours, which the caller takes to finish.
    lock.unlock();
    bool fired = true;
    if (deadline.hooks.expire) {
        fired = deadline.hooks.expire(deadline.hooks.data);
    } else {
        worker_process_kill(*deadline.process);
    }
    lock.lock();
    deadline.fired = fired;
    return nullptr;
}

bool worker_deadline_start(Worker_Deadline& deadline, const Worker_Process& process, int32_t timeout_ms,
                           const Worker_Deadline_Hooks& hooks) {
    deadline.hooks = hooks;
    deadline.process = &process;
    deadline.timeout_ns = int64_t(timeout_ms > 0 ? timeout_ms : 0) * 1000000;
    deadline.start_ns = monotonic_ns();
    deadline.done = false;
    deadline.fired = false;
    int error = hooks.create_thread ? hooks.create_thread(&deadline.thread, worker_deadline_body, &deadline)
                                    : pthread_create(&deadline.thread, nullptr, worker_deadline_body, &deadline);
    return error == 0;
}

bool worker_deadline_finish(Worker_Deadline& deadline) {
    {
        std::lock_guard<std::mutex> lock(deadline.lock);
        deadline.done = true;
    }
    deadline.wake.notify_all();
    pthread_join(deadline.thread, nullptr);
    std::lock_guard<std::mutex> lock(deadline.lock);
    return deadline.fired;
}

Worker_Exchange_Result worker_exchange(Worker_Process& process, std::span<const std::string_view> request,
                                       int32_t timeout_ms, const Worker_Deadline_Hooks& hooks, std::string& line) {
    Worker_Exchange_Result result;
    line.clear();
    Worker_Deadline deadline;
    if (!worker_deadline_start(deadline, process, timeout_ms, hooks)) return result;
    result.deadline_started = true;
    result.wrote = true;
    for (std::string_view part : request) {
        if (!write_worker_bytes(process.input, part.data(), part.size())) {
            result.wrote = false;
            break;
        }
    }
    if (result.wrote) result.read = worker_line_reader_read(process.output_lines, process.output, line);
    result.timed_out = worker_deadline_finish(deadline);
    return result;
}
