// A thread the system cannot create: start_named_thread gives a thread that is not joinable instead of ending
// the program, and each controller started with the UI reports its failure as a value (the scan controller
// with its status line) and stays unstarted, so that the UI can say which worker did not start and release
// what it built. The system's refusal is real: the checks run in a child process whose address space has no
// room left for another thread's stack.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "app/app.h"
#include "app/dictionary_controller.h"
#include "app/scan_controller.h"
#include "app/speech_controller.h"
#include "domain/base/thread.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool under_address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool under_address_sanitizer = true;
#else
constexpr bool under_address_sanitizer = false;
#endif
#else
constexpr bool under_address_sanitizer = false;
#endif

// Runs `check` in a child whose address space may grow by 1 MiB only, while every new thread asks for a 64 MiB
// stack (so that no stack the C library kept from an earlier thread of this process fits); the result is the
// child's exit code: `check`'s own, or 100 when the limits could not be set.
int run_without_room_for_threads(int (*check)()) {
    pid_t child = fork();
    if (child == 0) {
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) != 0 || pthread_attr_setstacksize(&attributes, size_t(64) << 20) != 0 ||
            pthread_setattr_default_np(&attributes) != 0)
            _exit(100);
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        rlimit limit{static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (1u << 20),
                     RLIM_INFINITY};
        if (pages <= 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(100);
        _exit(check());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(Thread_Start_Failure, EveryWorkerReportsItInsteadOfEndingTheProgram) {
    if (under_address_sanitizer) GTEST_SKIP() << "the address sanitizer reserves more address space than the limit";
    // Each check returns 0 when it held, else the number of the expectation that failed.
    struct Case {
        const char* what;
        int (*check)();
    };
    const Case cases[] = {
        {"a named thread is not joinable and its function never runs",
         [] {
             static std::atomic<int> ran{0};
             std::thread thread = start_named_thread("Test thread", [] { ran++; });
             if (thread.joinable()) {
                 thread.join();
                 return 1;
             }
             return ran.load() == 0 ? 0 : 2;
         }},
        {"the scan controller: false, its status line, not running",
         [] {
             App app;
             Scan_Controller controller;
             if (scan_controller_init(&controller, &app)) return 1;
             if (controller.running || controller.translation_requests || controller.events) return 2;
             if (app.status != App_Status::Error || app.status_message != "Could not start the background scan worker")
                 return 3;
             return 0;
         }},
        {"the speech controller: false, not started, nothing held",
         [] {
             App app;
             Speech_Controller controller;
             if (speech_controller_init(&controller, &app)) return 1;
             if (controller.started || controller.requests || controller.events || controller.app) return 2;
             return 0;
         }},
        {"the dictionary controller: false, not started, nothing held",
         [] {
             App app;
             Dictionary_Controller controller;
             if (dictionary_controller_init(&controller, &app)) return 1;
             if (controller.started || controller.requests || controller.events || controller.app) return 2;
             return 0;
         }},
    };
    for (const Case& c : cases) EXPECT_EQ(run_without_room_for_threads(c.check), 0) << c.what;
}

}  // namespace
