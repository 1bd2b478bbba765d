/*
 * Starts a program with pipes on its three standard streams, feeds it a request and gathers its
 * output, exit code and running time for a test. One poll loop both writes and reads, so neither
 * side can stall on a full pipe. The loop ends when both output streams are closed or the deadline
 * passes; only then is the child reaped, and a standard input kept open is closed after that.
 */
#include "worker_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

std::string espeak_worker_path() { return QUENLITH_SPEECH_WORKER_PATH; }
std::string scripted_worker_path() { return QUENLITH_SCRIPTED_SPEECH_WORKER_PATH; }

Worker_Run run_worker(const std::string& path, const std::string& input, Stdin_After_Request after,
                      double timeout_seconds) {
    std::signal(SIGPIPE, SIG_IGN);
    Worker_Run run;
    int in[2], out[2], err[2];
    // O_CLOEXEC drops the pipe ends at execv, while the dup2 copies on 0, 1 and 2 lack the flag
    // and survive.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return run;
    }
    auto start = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
        execv(path.c_str(), argv);
        _exit(127);
    }
    // While the parent held these ends, its reads would never see end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // A blocking write of a large request could hang while the worker waits for its own output to
    // be read.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    size_t written = 0;
    int stdin_fd = in[1];
    bool out_open = true, err_open = true;
    auto deadline = start + std::chrono::duration<double>(timeout_seconds);
    while (out_open || err_open) {
        pollfd fds[3];
        int count = 0;
        int out_index = -1, err_index = -1, in_index = -1;
        if (out_open) { out_index = count; fds[count++] = {out[0], POLLIN, 0}; }
        if (err_open) { err_index = count; fds[count++] = {err[0], POLLIN, 0}; }
        if (stdin_fd >= 0 && written < input.size()) { in_index = count; fds[count++] = {stdin_fd, POLLOUT, 0}; }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ADD_FAILURE() << path << " still running after " << timeout_seconds << " s";
            kill(child, SIGKILL);
            break;
        }
        int ready = poll(fds, static_cast<nfds_t>(count), static_cast<int>(std::min<long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) break;
        char buffer[65536];
        // A hang-up also sets revents; the read then returns 0, which closes this stream's part of
        // the loop.
        if (out_index >= 0 && fds[out_index].revents) {
            ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n > 0) run.out.append(buffer, static_cast<size_t>(n));
            else out_open = false;
        }
        if (err_index >= 0 && fds[err_index].revents) {
            ssize_t n = read(err[0], buffer, sizeof buffer);
            if (n > 0) run.err.append(buffer, static_cast<size_t>(n));
            else err_open = false;
        }
        if (in_index >= 0 && fds[in_index].revents) {
            ssize_t n = write(stdin_fd, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR) written = input.size();   // the worker stopped reading
        }
        // An empty input passes this test in the first round, so the worker sees end of file at
        // once.
        if (stdin_fd >= 0 && written >= input.size() && after == Stdin_After_Request::close) {
            close(stdin_fd);
            stdin_fd = -1;
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (stdin_fd >= 0) close(stdin_fd);
    close(out[0]);
    close(err[0]);
    // A child killed by a signal keeps the default -1; a failed execv shows as 127.
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    return run;
}
