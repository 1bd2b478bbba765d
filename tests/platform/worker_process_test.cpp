// The worker process launcher: descriptors, arguments, standard error, signals, the tie to the parent, the
// bounded stop, and the line reader.
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "domain/base/thread.h"
#include "platform/worker_process.h"
#include "../support/temp_dir.h"

// Runs the worker launcher, the line reader and the deadline exchange against a real child program
// whose first argument picks how it behaves. A typical test launches a child with start_probe,
// reads its answer through the line reader kept in the same process record, and ends with
// worker_process_stop, which waits for the child and returns its wait status. The record is the
// shared state: its pipe ends and process number stay valid until that stop. Tests that change
// descriptor 2 or the signal mask of the whole test process put it back before their own checks,
// so an early return cannot carry the change into later tests.
static const std::string probe = QUENLITH_TEST_PROBE_CHILD;

// Collects bytes until the pipe has no writer left, so on a worker's output it blocks until the
// child has closed its end. A read interrupted by a signal is tried again; another error ends the
// loop like an end of data, and what came before it is returned.
static std::string read_all(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return out;
        out.append(buffer, size_t(got));
    }
}

// Uses EXPECT because the ASSERT macros need a function that returns void. After a failed start
// the test therefore goes on with the record as the launcher returned it. The caller has to stop
// the process.
static Worker_Process start_probe(std::vector<std::string> arguments) {
    Worker_Start_Result started = worker_process_start(probe, arguments);
    EXPECT_EQ(started.failure, Worker_Start_Failure::None) << started.error_code;
    return started.process;
}

// Counts the entries of /proc/self/fd, so two calls around an operation show whether it left a
// descriptor open. With 0, 1 and 2 open, the directory itself adds a fourth entry, and 4 - 1 gives
// 3.
static size_t open_descriptor_count() {
    size_t count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') count += 1;
    closedir(dir);
    return count - 1;  // the directory's own descriptor
}

// A plain open and pipe set no close-on-exec flag, so these three descriptors would pass into a
// child unless the launcher keeps them out.
TEST(Worker_Process, child_sees_only_standard_descriptors_while_another_childs_pipes_are_open) {
    // An inheritable descriptor of our own and a second running child with its pipes open.
    int stray = open("/dev/null", O_RDONLY);
    int stray_pipe[2];
    ASSERT_EQ(pipe(stray_pipe), 0);
    Worker_Process other = start_probe({"echo"});
    Worker_Process child = start_probe({"fds"});

    std::string line;
    ASSERT_EQ(worker_line_reader_read(child.output_lines, child.output, line), Worker_Line_Status::Ok);
    EXPECT_EQ(line, "0 1 2");
    // A wait status of 0 means that the child exited by itself with code 0; a killed child would
    // give a nonzero status.
    EXPECT_EQ(worker_process_stop(child), 0);

    // The other child is still served through its own pipes.
    ASSERT_TRUE(write_worker_bytes(other.input, "still here\n", 11));
    ASSERT_EQ(worker_line_reader_read(other.output_lines, other.output, line), Worker_Line_Status::Ok);
    EXPECT_EQ(line, "still here");
    EXPECT_EQ(worker_process_stop(other), 0);
    close(stray);
    close(stray_pipe[0]);
    close(stray_pipe[1]);
}

// Without the flag, a program started later by other means would inherit copies of these ends. A
// copy of the input's write end would keep this child from seeing end of input after we close
// ours.
TEST(Worker_Process, our_pipe_ends_are_close_on_exec) {
    Worker_Process child = start_probe({"echo"});
    EXPECT_TRUE(fcntl(child.input, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(child.output, F_GETFD) & FD_CLOEXEC);
    worker_process_stop(child);
}

// The child writes each argument followed by a zero byte, the one byte an argument cannot contain,
// so spaces, quotes and newlines need no escaping.
TEST(Worker_Process, arguments_reach_the_child_unchanged) {
    std::vector<std::string> arguments = {"args", "with space", "quote\"inside", "ends in backslash\\", "",
                                          "C:\\models\\", "ünïcødé 日本", "--self-test", "$HOME *"};
    Worker_Process child = start_probe(arguments);
    std::string out = read_all(child.output);
    EXPECT_EQ(worker_process_stop(child), 0);
    std::vector<std::string> seen;
    size_t start = 0;
    for (size_t i = 0; i < out.size(); ++i)
        if (out[i] == '\0') {
            // Cuts at each zero byte and starts the next piece behind it. Two zero bytes in a row
            // give an empty string, which is how the empty argument shows up: "a\0\0" yields "a"
            // and "".
            seen.push_back(out.substr(start, i - start));
            start = i + 1;
        }
    // The first argument, "args", only selects the child's behaviour and is not echoed, so the
    // comparison starts at the second.
    EXPECT_EQ(seen, std::vector<std::string>(arguments.begin() + 1, arguments.end()));
}

TEST(Worker_Process, child_shares_our_standard_error) {
    Temp_Dir dir;
    int file = open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Keeps a second descriptor for the real standard error, since dup2 onto 2 closes what was
    // there.
    int saved = dup(2);
    dup2(file, 2);
    Worker_Process child = start_probe({"stderr", "to the shared stream"});
    // The stop comes before the file is read: once the child has ended, all it wrote is in the
    // file.
    int status = worker_process_stop(child);
    dup2(saved, 2);
    close(saved);
    close(file);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file_bytes(dir.file("err")), "to the shared stream");
}

TEST(Worker_Process, child_gets_null_device_when_we_have_no_standard_error) {
    // With 2 closed, the next descriptor opened takes that number, which is the case that the
    // launcher has to handle. Results are only stored until 2 is restored, because a failing
    // ASSERT would return and leave it closed.
    int saved = dup(2);
    close(2);
    Worker_Process child = start_probe({"fds"});
    std::string line;
    Worker_Line_Status status = worker_line_reader_read(child.output_lines, child.output, line);
    worker_process_stop(child);
    // The first child shows only which numbers are open; this one shows what each of them refers
    // to.
    Worker_Process targets = start_probe({"targets"});
    std::string targets_line;
    Worker_Line_Status targets_status = worker_line_reader_read(targets.output_lines, targets.output, targets_line);
    bool ends_above_standard = targets.input > 2 && targets.output > 2;
    worker_process_stop(targets);
    Worker_Process writer = start_probe({"stderr", "nobody listens"});
    int writer_status = worker_process_stop(writer);
    dup2(saved, 2);
    close(saved);
    ASSERT_EQ(status, Worker_Line_Status::Ok);
    EXPECT_EQ(line, "0 1 2");
    // The free number 2 is not taken by one of the pipes and handed to the child as its standard error.
    ASSERT_EQ(targets_status, Worker_Line_Status::Ok);
    EXPECT_EQ(targets_line, "pipe pipe /dev/null");
    EXPECT_TRUE(ends_above_standard);
    EXPECT_EQ(writer_status, 0);
}

TEST(Worker_Process, pipes_never_take_the_numbers_of_closed_standard_descriptors) {
    // A parent without standard input, output or error (as a program started from a desktop launcher may be):
    // its pipe ends stay above 2, so its own output cannot reach the worker, and the child still gets its two
    // pipes and the null device.
    Worker_Process parent = start_probe({"closed-std", probe, "targets"});
    std::string line;
    ASSERT_EQ(worker_line_reader_read(parent.output_lines, parent.output, line), Worker_Line_Status::Ok);
    EXPECT_EQ(worker_process_stop(parent), 0);
    EXPECT_EQ(line, "ends=above child=pipe pipe /dev/null");
}

TEST(Worker_Process, child_starts_with_default_signals_while_we_ignore_sigpipe) {
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    // A blocked mask passes through fork and exec, so the child would inherit SIGUSR1 as blocked
    // if the launcher did not clear the mask. The block is needed only during the start.
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    Worker_Process child = start_probe({"signals"});
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    std::string line;
    ASSERT_EQ(worker_line_reader_read(child.output_lines, child.output, line), Worker_Line_Status::Ok);
    worker_process_stop(child);
    EXPECT_EQ(line, "pipe=default mask=empty");

    // The ignored SIGPIPE must still be in force here, or the default seen in the child would not
    // show that the launcher resets it.
    struct sigaction ours{};
    sigaction(SIGPIPE, nullptr, &ours);
    EXPECT_EQ(ours.sa_handler, SIG_IGN);
}

TEST(Worker_Process, writing_to_a_dead_child_fails_instead_of_ending_us) {
    Worker_Process child = start_probe({"fds"});
    read_all(child.output);
    // One mebibyte is more than a pipe holds by default, so the write cannot succeed merely by
    // filling the buffer. The end of the child's output may be seen slightly before its input end
    // closes, hence up to 50 tries, 10 ms apart.
    std::vector<char> bytes(1 << 20, 'x');
    // The child has ended: the pipe has no reader, so the write reports failure (EPIPE), not SIGPIPE.
    for (int attempt = 0; attempt < 50 && write_worker_bytes(child.input, bytes.data(), bytes.size()); ++attempt)
        usleep(10000);
    EXPECT_FALSE(write_worker_bytes(child.input, bytes.data(), bytes.size()));
    worker_process_stop(child);
}

TEST(Worker_Process, missing_program_is_a_launch_failure_that_leaves_nothing_open) {
    Temp_Dir dir;
    // Counted after the temporary directory exists, so that the later comparisons cover only what
    // the launches open.
    size_t before = open_descriptor_count();
    Worker_Start_Result started = worker_process_start(dir.file("no-such-program"), {});
    EXPECT_EQ(started.failure, Worker_Start_Failure::Launch);
    EXPECT_EQ(started.error_code, ENOENT);
    EXPECT_EQ(started.process.process_id, 0);
    EXPECT_EQ(open_descriptor_count(), before);

    // A file that is not executable.
    write_file_bytes(dir.file("plain"), "not a program");
    started = worker_process_start(dir.file("plain"), {});
    EXPECT_EQ(started.failure, Worker_Start_Failure::Launch);
    EXPECT_EQ(started.error_code, EACCES);
    EXPECT_EQ(open_descriptor_count(), before);
}

TEST(Worker_Process, child_that_ignores_end_of_input_is_killed_within_the_waits) {
    Worker_Process child = start_probe({"ignore-eof"});
    std::string line;
    // Waiting for "ready" keeps the child's start-up out of the measured time and makes sure that
    // it has reached its ignoring state.
    ASSERT_EQ(worker_line_reader_read(child.output_lines, child.output, line), Worker_Line_Status::Ok);
    ASSERT_EQ(line, "ready");
    int64_t started = monotonic_ms();
    int status = worker_process_stop(child);
    int64_t elapsed = monotonic_ms() - started;
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    // 2,000 ms for the child to end by itself, then the kill; well below the second 2,000 ms wait.
    EXPECT_GE(elapsed, 1900);
    EXPECT_LT(elapsed, 4000);
    // The stop resets the record, so its old process number and descriptor cannot be used by
    // mistake after the system gives them to something else.
    EXPECT_EQ(child.process_id, 0);
    EXPECT_EQ(child.input, -1);
}

TEST(Worker_Process, kill_without_stop_ends_the_read_and_stop_reaps) {
    Worker_Process child = start_probe({"ignore-eof"});
    std::string line;
    ASSERT_EQ(worker_line_reader_read(child.output_lines, child.output, line), Worker_Line_Status::Ok);
    worker_process_kill(child);
    // The kill closes the child's end of the pipe, and the blocked or next read then reports the
    // end.
    EXPECT_EQ(worker_line_reader_read(child.output_lines, child.output, line), Worker_Line_Status::End);
    EXPECT_GT(child.process_id, 0);  // the record is left for the stop
    int status = worker_process_stop(child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    Worker_Process empty;
    EXPECT_EQ(worker_process_stop(empty), -1);  // a zeroed record is a no-op
    worker_process_kill(empty);
}

TEST(Worker_Process, child_ends_when_its_parent_is_killed) {
    // Orphans are re-parented to this test process, so the grandchild can be waited for here.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    Worker_Process parent = start_probe({"spawn", probe, "ignore-eof"});
    std::string line;
    ASSERT_EQ(worker_line_reader_read(parent.output_lines, parent.output, line), Worker_Line_Status::Ok);
    pid_t grandchild = pid_t(std::stol(line));
    ASSERT_GT(grandchild, 0);
    // Signal 0 delivers nothing; the call only checks that the process exists.
    ASSERT_EQ(kill(grandchild, 0), 0);

    kill(parent.process_id, SIGKILL);
    // The parent has to be gone before the wait below: until then the grandchild is not our child,
    // and waitpid would return -1 and end the loop at once.
    int parent_status = worker_process_stop(parent);
    ASSERT_TRUE(WIFSIGNALED(parent_status));

    int status = 0;
    pid_t reaped = 0;
    int64_t deadline = monotonic_ms() + 5000;
    // Polls without blocking, so a grandchild that survives fails the test after 5 seconds instead
    // of hanging it.
    while (reaped == 0 && monotonic_ms() < deadline) {
        reaped = waitpid(grandchild, &status, WNOHANG);
        if (reaped == 0) usleep(5000);
    }
    ASSERT_EQ(reaped, grandchild);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// ---------------------------------------------------------------------------------------------------------------
// Line reader
// ---------------------------------------------------------------------------------------------------------------

struct Line_Case {
    const char* name;
    std::string input;
    // Counts the line's content only, without the newline or the one carriage return dropped
    // before it: with 5, "12345\r\n" passes and "123456" does not.
    size_t max_line_bytes;
    std::vector<std::string> lines;  // the lines read before the final status
    Worker_Line_Status final_status;
};

TEST(Worker_Line_Reader, splits_and_limits_lines) {
    std::vector<Line_Case> cases = {
        {"plain lines", "one\ntwo\n", 10, {"one", "two"}, Worker_Line_Status::End},
        {"carriage return dropped once", "a\r\nb\r\r\n", 10, {"a", "b\r"}, Worker_Line_Status::End},
        {"last line without newline", "a\nlast", 10, {"a", "last"}, Worker_Line_Status::End},
        {"empty lines kept", "\n\nx\n", 10, {"", "", "x"}, Worker_Line_Status::End},
        {"exactly the limit", "12345\n", 5, {"12345"}, Worker_Line_Status::End},
        {"limit plus carriage return", "12345\r\n", 5, {"12345"}, Worker_Line_Status::End},
        {"one over the limit", "ok\n123456\nnext\n", 5, {"ok"}, Worker_Line_Status::Too_Long},
        {"over the limit without newline", "123456", 5, {}, Worker_Line_Status::Too_Long},
        {"nothing at all", "", 5, {}, Worker_Line_Status::End},
    };
    for (const Line_Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_TRUE(c.input.empty() || write_worker_bytes(fds[1], c.input.data(), c.input.size()));
        // Without this close the read after the last line would wait forever instead of reporting
        // the end.
        close(fds[1]);
        Worker_Line_Reader reader;
        reader.max_line_bytes = c.max_line_bytes;
        std::vector<std::string> lines;
        std::string line;
        Worker_Line_Status status;
        while ((status = worker_line_reader_read(reader, fds[0], line)) == Worker_Line_Status::Ok) lines.push_back(line);
        close(fds[0]);
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(status, c.final_status);
    }
}

TEST(Worker_Line_Reader, reads_a_long_line_that_arrives_in_pieces) {
    Worker_Process child = start_probe({"echo"});
    std::string long_line(3000, 'q');
    // The newline goes last, so the child has no complete line until the third write. The 3,000
    // bytes come as 1,000, a pause of 20 ms, then 2,000.
    ASSERT_TRUE(write_worker_bytes(child.input, long_line.data(), 1000));
    usleep(20000);
    ASSERT_TRUE(write_worker_bytes(child.input, long_line.data() + 1000, 2000));
    ASSERT_TRUE(write_worker_bytes(child.input, "\n", 1));
    std::string line;
    ASSERT_EQ(worker_line_reader_read(child.output_lines, child.output, line), Worker_Line_Status::Ok);
    EXPECT_EQ(line, long_line);
    worker_process_stop(child);
}

TEST(Worker_Process, child_is_tied_to_the_thread_that_started_it) {
    // Why a worker must be spawned from the long-lived thread that owns it: the kernel ends the child when the
    // spawning thread ends, even though the process lives on.
    Worker_Process child;
    // The thread fills the outer record, and the join makes it visible here before it is read.
    std::thread spawner([&] { child = start_probe({"ignore-eof"}); });
    spawner.join();
    std::string line;
    Worker_Line_Status status;
    // The child may or may not have printed "ready" before it was killed, so complete lines are
    // skipped until the output ends.
    do status = worker_line_reader_read(child.output_lines, child.output, line);
    while (status == Worker_Line_Status::Ok);
    EXPECT_EQ(status, Worker_Line_Status::End);  // killed, so its output ended
    int wait_status = worker_process_stop(child);
    ASSERT_TRUE(WIFSIGNALED(wait_status));
    EXPECT_EQ(WTERMSIG(wait_status), SIGKILL);
}

// ---- Exchange under a deadline -------------------------------------------------------------------------

TEST(Worker_Exchange, reply_within_the_deadline_and_a_hang_that_the_deadline_ends) {
    Worker_Process echo = start_probe({"echo"});
    std::string line;
    // The pieces are written one after the other with nothing between them, so the child sees the
    // single line "hello".
    std::string_view request[] = {"hel", "lo\n"};
    Worker_Exchange_Result answered = worker_exchange(echo, request, 30000, Worker_Deadline_Hooks{}, line);
    EXPECT_TRUE(answered.deadline_started);
    EXPECT_TRUE(answered.wrote);
    EXPECT_FALSE(answered.timed_out);
    EXPECT_EQ(answered.read, Worker_Line_Status::Ok);
    EXPECT_EQ(line, "hello");
    worker_process_stop(echo);

    // A worker that never answers: the deadline kills it (no expire slot), which ends the blocked read.
    Worker_Process silent = start_probe({"ignore-eof"});
    // An empty request writes nothing and just reads a line, which takes "ready" out of the way
    // before the timed exchange.
    ASSERT_EQ(worker_exchange(silent, {}, 30000, Worker_Deadline_Hooks{}, line).read, Worker_Line_Status::Ok);
    EXPECT_EQ(line, "ready");
    std::string_view question[] = {"anyone?\n"};
    int64_t start = monotonic_ms();
    Worker_Exchange_Result hung = worker_exchange(silent, question, 300, Worker_Deadline_Hooks{}, line);
    EXPECT_TRUE(hung.timed_out);
    EXPECT_TRUE(hung.wrote);
    EXPECT_NE(hung.read, Worker_Line_Status::Ok);
    EXPECT_GE(monotonic_ms() - start, 300);
    // The low seven bits of a wait status hold the number of the signal that ended the process.
    EXPECT_EQ(worker_process_stop(silent) & 0x7f, SIGKILL);
}

TEST(Worker_Exchange, the_client_decides_what_expiry_means_and_a_missing_thread_writes_nothing) {
    // An expire slot that finds the exchange already ended elsewhere (a cancel) reports no time-out.
    struct Expiry { const Worker_Process* process = nullptr; int calls = 0; } expiry;
    Worker_Deadline_Hooks hooks;
    hooks.data = &expiry;
    // The slot has to end the worker itself, since this child never answers and the read would
    // stay blocked. Its return value decides whether the result counts as timed out.
    hooks.expire = [](void* data) {
        auto* e = static_cast<Expiry*>(data);
        e->calls++;
        worker_process_kill(*e->process);
        return false;
    };
    Worker_Process silent = start_probe({"ignore-eof"});
    expiry.process = &silent;
    std::string line;
    ASSERT_EQ(worker_exchange(silent, {}, 30000, hooks, line).read, Worker_Line_Status::Ok);
    std::string_view question[] = {"anyone?\n"};
    Worker_Exchange_Result cancelled = worker_exchange(silent, question, 200, hooks, line);
    // Exactly one call also shows that the first exchange, which used the same hooks, finished
    // without its deadline firing.
    EXPECT_EQ(expiry.calls, 1);
    EXPECT_FALSE(cancelled.timed_out);
    EXPECT_NE(cancelled.read, Worker_Line_Status::Ok);
    worker_process_stop(silent);

    // No deadline thread: the request never reaches the worker.
    Worker_Process echo = start_probe({"echo"});
    Worker_Deadline_Hooks failing;
    // Returns an error number in the way pthread_create does, so the exchange sees a thread that
    // could not be started.
    failing.create_thread = [](pthread_t*, void* (*)(void*), void*) { return EAGAIN; };
    std::string_view request[] = {"lost\n", "found\n"};
    Worker_Exchange_Result refused = worker_exchange(echo, request, 30000, failing, line);
    EXPECT_FALSE(refused.deadline_started);
    EXPECT_FALSE(refused.wrote);
    EXPECT_EQ(refused.read, Worker_Line_Status::Failed);
    std::string_view second[] = {"found\n"};
    // The child answers lines in order, so had the refused request been written, this read would
    // return "lost".
    ASSERT_EQ(worker_exchange(echo, second, 30000, Worker_Deadline_Hooks{}, line).read, Worker_Line_Status::Ok);
    EXPECT_EQ(line, "found");  // the first request was never written
    worker_process_stop(echo);
}
