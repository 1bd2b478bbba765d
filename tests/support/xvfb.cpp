#include "xvfb.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "domain/base/thread.h"

Xvfb_Server::Xvfb_Server(int width, int height) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The write end must survive exec: give it a plain descriptor number without close-on-exec, above 2, so
        // that placing /dev/null on the standard descriptors below cannot overwrite it (a test run with closed
        // standard descriptors hands the pipe numbers 0-2).
        int report_fd = fcntl(fds[1], F_DUPFD, 3);
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        std::string fd_text = std::to_string(report_fd);
        execlp("Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    pid_ = pid;
    std::string number;
    int64_t deadline = monotonic_ms() + 20000;
    while (monotonic_ms() < deadline) {
        pollfd waiter{fds[0], POLLIN, 0};
        int ready = poll(&waiter, 1, 200);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        char c;
        ssize_t got = read(fds[0], &c, 1);
        if (got <= 0) break;
        if (c == '\n') break;
        number.push_back(c);
    }
    close(fds[0]);
    if (number.empty()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return;
    }
    display_ = ":" + number;
    if (const char* previous = std::getenv("DISPLAY")) {
        had_previous_display_ = true;
        previous_display_ = previous;
    }
    setenv("DISPLAY", display_.c_str(), 1);
}

Xvfb_Server::~Xvfb_Server() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (had_previous_display_) setenv("DISPLAY", previous_display_.c_str(), 1);
    else if (!display_.empty()) unsetenv("DISPLAY");
}
