// Figures of the application shell, in-process under a private X server: the time from the start of start-up to
// the first presented frame (target at most 500 ms), the resident memory after 5 s idle (target at most
// 150 MB) and the CPU time an idle window costs per second. Prints figures; asserts nothing.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "../tests/support/temp_dir.h"
#include "../tests/support/xvfb.h"
#include "app/app.h"
#include "main/startup.h"
#include "ui/ui_run.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

double resident_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

struct Run {
    Clock::time_point start;
    double first_frame_ms = -1;
    Clock::time_point first_frame;
    double idle_cpu_start = -1;      // CPU ms one second into the idle time
    double cpu_ms_per_second = 0;
    double rss_mb = 0;
    bool done = false;
};

void on_frame(void* data, UI_Shell* shell) {
    auto* run = static_cast<Run*>(data);
    if (run->done) return;
    auto now = Clock::now();
    if (run->first_frame_ms < 0) {
        if (shell->frames == 0) return;
        run->first_frame = now;
        run->first_frame_ms = std::chrono::duration<double, std::milli>(now - run->start).count();
        return;
    }
    double idle_s = std::chrono::duration<double>(now - run->first_frame).count();
    if (run->idle_cpu_start < 0 && idle_s >= 1.0) run->idle_cpu_start = cpu_ms();
    if (idle_s < 5.0) return;
    run->cpu_ms_per_second = (cpu_ms() - run->idle_cpu_start) / (idle_s - 1.0);
    run->rss_mb = resident_mb();
    run->done = true;
    SDL_Event quit{};
    quit.type = SDL_EVENT_QUIT;
    SDL_PushEvent(&quit);
}

bool run_window(void* data, App* app, const UI_Run_Services& services) {
    UI_Run_Hooks hooks;
    hooks.data = data;
    hooks.frame = on_frame;
    return ui_run(app, services, &hooks);
}

void BM_shell_start_and_idle(benchmark::State& state) {
    Xvfb_Server server(1920, 1080);
    if (!server.ok()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("XDG_RUNTIME_DIR");
    setenv("SDL_AUDIO_DRIVER", "dummy", 1);
    Run run;
    for (auto _ : state) {
        Temp_Dir temp;
        run = Run{};
        Startup_Hooks hooks;
        hooks.data = &run;
        hooks.run_ui = run_window;
        run.start = Clock::now();
        int code = run_desktop_program(temp.file("Quenlith"), &hooks);
        if (code != 0) state.SkipWithError("the program did not run");
    }
    state.counters["first_frame_ms"] = run.first_frame_ms;
    state.counters["idle_rss_MB"] = run.rss_mb;
    state.counters["idle_cpu_ms_per_s"] = run.cpu_ms_per_second;
    std::printf("start to first presented frame: %.1f ms (target <= 500 ms)\n", run.first_frame_ms);
    std::printf("resident memory after 5 s idle: %.1f MB (target <= 150 MB)\n", run.rss_mb);
    std::printf("CPU time per idle second: %.1f ms\n", run.cpu_ms_per_second);
}
BENCHMARK(BM_shell_start_and_idle)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
