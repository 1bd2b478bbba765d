// Busy loops beside a test, as a loaded machine has them: processes that spin until the record goes (killed then),
// each on the processors given (all the test may run on when none are given). With them the programs under test,
// their window manager and the test take turns in other orders than on an idle machine.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <vector>

struct Busy_Loops {
    std::vector<pid_t> pids;

    explicit Busy_Loops(int count, const std::vector<int>& processors = {}) {
        for (int i = 0; i < count; i++) {
            pid_t pid = fork();
            if (pid == 0) {
                if (!processors.empty()) {
                    cpu_set_t set;
                    CPU_ZERO(&set);
                    for (int processor : processors) CPU_SET(processor, &set);
                    sched_setaffinity(0, sizeof set, &set);
                }
                volatile unsigned long spins = 0;
                for (;;) spins = spins + 1;
            }
            if (pid > 0) pids.push_back(pid);
        }
    }
    ~Busy_Loops() {
        for (pid_t pid : pids) kill(pid, SIGKILL);
        for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    }
    Busy_Loops(const Busy_Loops&) = delete;
    Busy_Loops& operator=(const Busy_Loops&) = delete;
};

// The first `count` processors the calling process may run on (fewer where it has fewer).
inline std::vector<int> usable_processors(int count) {
    std::vector<int> found;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return found;
    for (int processor = 0; processor < CPU_SETSIZE && int(found.size()) < count; processor++)
        if (CPU_ISSET(processor, &set)) found.push_back(processor);
    return found;
}

// Busy loops on the first two processors the test may run on, with the calling thread moved onto them too and every
// thread and process it starts from then on (the program under test, its X server, its manager): all of them take
// turns with the loops, as on a small machine that is busy. The thread's processors are given back when it goes.
struct Loaded_Processors {
    cpu_set_t before{};
    std::optional<Busy_Loops> loops;

    Loaded_Processors() {
        sched_getaffinity(0, sizeof before, &before);
        std::vector<int> two = usable_processors(2);
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int processor : two) CPU_SET(processor, &set);
        sched_setaffinity(0, sizeof set, &set);
        loops.emplace(2, two);
    }
    ~Loaded_Processors() {
        loops.reset();
        sched_setaffinity(0, sizeof before, &before);
    }
    Loaded_Processors(const Loaded_Processors&) = delete;
    Loaded_Processors& operator=(const Loaded_Processors&) = delete;
};
