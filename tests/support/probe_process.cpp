/*
 * Runs a child program through posix_spawn with its standard output on a pipe: start() keeps the
 * read end, wait_for() polls it and appends what arrives to `output`, and the destructor kills and
 * reaps the child.
 */
#include "probe_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

bool Probe_Process::start(const std::string& path, const std::vector<std::string>& arguments) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held this write end, read() would not report end of file after the probe
    // exits.
    close(fds[1]);
    out = fds[0];
    // A failed spawn leaves pid unspecified; -1 keeps the destructor from signalling an unrelated
    // process.
    if (rc != 0) pid = -1;
    return rc == 0;
}

bool Probe_Process::wait_for(const std::string& marker, int timeout_ms, size_t from) {
    for (int waited = 0; output.find(marker, from) == std::string::npos && waited < timeout_ms; waited += 50) {
        pollfd p{out, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            char buffer[1024];
            ssize_t got = read(out, buffer, sizeof buffer);
            // End of file or an error ends the wait early; the search below still decides the
            // result.
            if (got <= 0) break;
            output.append(buffer, static_cast<size_t>(got));
        }
    }
    return output.find(marker, from) != std::string::npos;
}

Probe_Process::~Probe_Process() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
}
