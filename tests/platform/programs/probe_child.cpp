// A child program for the launcher tests. The first argument picks what it does:
//   fds          prints its open descriptors ("0 1 2") and ends
//   args         writes every further argument followed by a NUL byte and ends
//   echo         copies standard input to standard output line by line until the input ends
//   stderr TEXT  writes TEXT to standard error and ends
//   signals      prints "pipe=<default|ignored> mask=<empty|set>" and ends
//   ignore-eof   prints "ready", reads its input to the end, then sleeps forever (ignoring SIGTERM too)
//   spawn PROGRAM ARGS...  starts PROGRAM through the launcher, prints the child's pid and sleeps forever
//   targets      prints what its descriptors 0, 1 and 2 are ("pipe" or the file they name), e.g. "pipe pipe /dev/null"
//   closed-std PROGRAM ARGS...  closes its own descriptors 0, 1 and 2, starts PROGRAM through the launcher, and
//                reports on a saved copy of its standard output "ends=<above|low> child=<first line of PROGRAM>",
//                where "above" means both of its pipe ends are numbered above 2
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/worker_process.h"

static int print_fds() {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 1;
    int own = dirfd(dir);
    std::vector<int> fds;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        int fd = std::atoi(entry->d_name);
        if (fd != own) fds.push_back(fd);
    }
    closedir(dir);
    std::string line;
    for (size_t i = 0; i < fds.size(); ++i) line += (i ? " " : "") + std::to_string(fds[i]);
    std::printf("%s\n", line.c_str());
    return 0;
}

static int print_targets() {
    std::string line;
    for (int fd = 0; fd < 3; ++fd) {
        char target[256] = {};
        std::string link = "/proc/self/fd/" + std::to_string(fd);
        ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        std::string name = length < 0 ? "closed" : std::string(target, size_t(length));
        if (name.rfind("pipe:", 0) == 0) name = "pipe";
        line += (fd ? " " : "") + name;
    }
    std::printf("%s\n", line.c_str());
    return 0;
}

static int spawn_with_standard_descriptors_closed(int argc, char** argv) {
    int report = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (report < 0) return 3;
    close(0);
    close(1);
    close(2);
    std::vector<std::string> arguments(argv + 3, argv + argc);
    Worker_Start_Result started = worker_process_start(argv[2], arguments);
    if (started.failure != Worker_Start_Failure::None) {
        dprintf(report, "start failed %d\n", started.error_code);
        return 3;
    }
    Worker_Process& child = started.process;
    std::string line;
    worker_line_reader_read(child.output_lines, child.output, line);
    bool above = child.input > 2 && child.output > 2;
    dprintf(report, "ends=%s child=%s\n", above ? "above" : "low", line.c_str());
    worker_process_stop(child);
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string mode = argv[1];
    if (mode == "fds") return print_fds();
    if (mode == "args") {
        for (int i = 2; i < argc; ++i) fwrite(argv[i], 1, std::strlen(argv[i]) + 1, stdout);
        return 0;
    }
    if (mode == "echo") {
        char buffer[4096];
        while (fgets(buffer, sizeof buffer, stdin)) {
            fputs(buffer, stdout);
            fflush(stdout);
        }
        return 0;
    }
    if (mode == "stderr" && argc > 2) {
        fputs(argv[2], stderr);
        return 0;
    }
    if (mode == "signals") {
        struct sigaction current{};
        sigaction(SIGPIPE, nullptr, &current);
        sigset_t mask;
        sigprocmask(SIG_SETMASK, nullptr, &mask);
        bool empty = true;
        for (int s = 1; s < NSIG; ++s)
            if (sigismember(&mask, s) == 1) empty = false;
        std::printf("pipe=%s mask=%s\n", current.sa_handler == SIG_IGN ? "ignored" : "default",
                    empty ? "empty" : "set");
        return 0;
    }
    if (mode == "ignore-eof") {
        signal(SIGTERM, SIG_IGN);
        std::printf("ready\n");
        std::fflush(stdout);
        char buffer[4096];
        while (read(0, buffer, sizeof buffer) > 0) {
        }
        for (;;) pause();
    }
    if (mode == "targets") return print_targets();
    if (mode == "closed-std" && argc > 2) return spawn_with_standard_descriptors_closed(argc, argv);
    if (mode == "spawn" && argc > 2) {
        std::vector<std::string> arguments(argv + 3, argv + argc);
        Worker_Start_Result started = worker_process_start(argv[2], arguments);
        if (started.failure != Worker_Start_Failure::None) return 3;
        std::printf("%d\n", int(started.process.process_id));
        std::fflush(stdout);
        for (;;) pause();
    }
    return 2;
}
