// Figures of the application shell, in-process under a private X server: the time from the start of start-up to
// the first presented frame (target at most 500 ms) with the time of each set-up step on the way, the resident
// memory after 5 s idle (target at most 150 MB), and the CPU time an idle window costs per second on every page
// (target at most 2 % of one core, 20 ms per second). Prints figures; asserts nothing.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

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

double since_ms(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One idle phase: the page shown (and the Reader's source text), a second to settle, then the CPU measured.
struct Idle_Phase {
    const char* name;
    UI_Page page;
    const char* reader_text;   // null: leave it
    bool focused = false;      // the Reader's source text has the caret (it blinks)
    double cpu_ms_per_second = -1;
    uint64_t frames = 0;       // frames drawn while measured
};

struct Run {
    Clock::time_point start;
    std::vector<std::pair<std::string, double>> steps;  // set-up step, ms since start when it ended
    double first_frame_ms = -1;
    Clock::time_point first_frame;
    // Idle phases, measured one after the other (only when `idle` is set).
    bool idle = false;
    std::vector<Idle_Phase> phases;
    size_t phase = 0;
    Clock::time_point phase_start;
    double phase_cpu = -1;
    uint64_t phase_frames = 0;
    double rss_mb = 0;
    bool done = false;
};

constexpr double settle_s = 1.0, measure_s = 3.0;

void quit_now() {
    SDL_Event quit{};
    quit.type = SDL_EVENT_QUIT;
    SDL_PushEvent(&quit);
}

void enter_phase(Run* run, UI_Shell* shell) {
    Idle_Phase& phase = run->phases[run->phase];
    shell->ui.page = phase.page;
    if (phase.reader_text) shell->view_state.reader.reader_text = phase.reader_text;
    shell->ui.active_field = phase.focused ? Input_Field::Manual_Text : Input_Field::None;
    ui_request_frame(&shell->ui);
    run->phase_start = Clock::now();
    run->phase_cpu = -1;
}

void on_frame(void* data, UI_Shell* shell) {
    auto* run = static_cast<Run*>(data);
    if (run->done) return;
    if (run->first_frame_ms < 0) {
        if (shell->frames == 0) return;
        run->first_frame = Clock::now();
        run->first_frame_ms = std::chrono::duration<double, std::milli>(run->first_frame - run->start).count();
        if (!run->idle) {
            run->done = true;
            quit_now();
            return;
        }
        enter_phase(run, shell);
        return;
    }
    double in_phase_s = std::chrono::duration<double>(Clock::now() - run->phase_start).count();
    if (run->phase_cpu < 0) {
        if (in_phase_s < settle_s) return;
        run->phase_cpu = cpu_ms();
        run->phase_frames = shell->frames;
        return;
    }
    if (in_phase_s < settle_s + measure_s) return;
    Idle_Phase& phase = run->phases[run->phase];
    phase.cpu_ms_per_second = (cpu_ms() - run->phase_cpu) / (in_phase_s - settle_s);
    phase.frames = shell->frames - run->phase_frames;
    if (run->phase == 0) run->rss_mb = resident_mb();
    if (++run->phase < run->phases.size()) {
        enter_phase(run, shell);
        return;
    }
    run->done = true;
    quit_now();
}

void on_setup_step(void* data, const char* step) {
    auto* run = static_cast<Run*>(data);
    run->steps.emplace_back(step, since_ms(run->start));
}

bool run_window(void* data, App* app, const UI_Run_Services& services) {
    auto* run = static_cast<Run*>(data);
    run->steps.emplace_back("start-up before the window (profile, database, clients)", since_ms(run->start));
    UI_Run_Hooks hooks;
    hooks.data = data;
    hooks.frame = on_frame;
    hooks.setup_step = on_setup_step;
    return ui_run(app, services, &hooks);
}

bool run_program(benchmark::State& state, Run* run) {
    Temp_Dir temp;
    Startup_Hooks hooks;
    hooks.data = run;
    hooks.run_ui = run_window;
    run->start = Clock::now();
    int code = run_desktop_program(temp.file("Quenlith"), &hooks);
    if (code != 0) {
        state.SkipWithError("the program did not run");
        return false;
    }
    return true;
}

void prepare_environment() {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("XDG_RUNTIME_DIR");
    setenv("SDL_AUDIO_DRIVER", "dummy", 1);
}

// One start in a child process, as every start of the program is the first in its process (libraries, font
// configuration and the graphics driver are loaded cold): the child writes each step's end and the first frame's
// time, in ms since the start, one "name<TAB>ms" line each, to a pipe.
bool start_in_child(std::vector<std::pair<std::string, double>>* steps, double* first_frame_ms) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        close(fds[0]);
        int code = 1;
        {
            Temp_Dir temp;
            Run run;
            Startup_Hooks hooks;
            hooks.data = &run;
            hooks.run_ui = run_window;
            run.start = Clock::now();
            code = run_desktop_program(temp.file("Quenlith"), &hooks);
            std::string text;
            for (auto& [name, at] : run.steps) text += name + "\t" + std::to_string(at) + "\n";
            text += "first frame\t" + std::to_string(run.first_frame_ms) + "\n";
            if (code == 0 && write(fds[1], text.data(), text.size()) != ssize_t(text.size())) code = 1;
        }
        close(fds[1]);
        _exit(code);
    }
    close(fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, size_t(got));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    size_t at = 0;
    while (at < text.size()) {
        size_t tab = text.find('\t', at), end = text.find('\n', at);
        if (tab == std::string::npos || end == std::string::npos) break;
        std::string name = text.substr(at, tab - at);
        double ms = std::atof(text.substr(tab + 1, end - tab - 1).c_str());
        if (name == "first frame") *first_frame_ms = ms;
        else steps->emplace_back(name, ms);
        at = end + 1;
    }
    return *first_frame_ms >= 0;
}

// Start to first frame, five starts each in a fresh process: the median, the slowest, and each set-up step's
// median and slowest time.
void BM_shell_start(benchmark::State& state) {
    Xvfb_Server server(1920, 1080);
    if (!server.ok()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    prepare_environment();
    constexpr int starts = 5;
    std::vector<double> firsts;
    std::map<std::string, std::vector<double>> step_ms;  // step -> its own duration in each start
    std::vector<std::string> order;
    for (auto _ : state) {
        for (int i = 0; i < starts; i++) {
            std::vector<std::pair<std::string, double>> steps;
            double first_frame_ms = -1;
            if (!start_in_child(&steps, &first_frame_ms)) {
                state.SkipWithError("the program did not run");
                return;
            }
            firsts.push_back(first_frame_ms);
            double previous = 0;
            for (auto& [name, at] : steps) {
                if (!step_ms.count(name)) order.push_back(name);
                step_ms[name].push_back(at - previous);
                previous = at;
            }
            const char* last = "first frame drawn and presented";
            if (!step_ms.count(last)) order.push_back(last);
            step_ms[last].push_back(first_frame_ms - previous);
            std::printf("start %d to first presented frame: %.1f ms\n", i + 1, first_frame_ms);
        }
    }
    std::printf("start to first presented frame: median %.1f ms, slowest %.1f ms of %d starts (target <= 500 ms)\n",
                median(firsts), *std::max_element(firsts.begin(), firsts.end()), starts);
    std::printf("  step (median ms / slowest ms):\n");
    for (const std::string& name : order) {
        const std::vector<double>& values = step_ms[name];
        std::printf("  %-58s %7.1f %7.1f\n", name.c_str(), median(values),
                    *std::max_element(values.begin(), values.end()));
    }
    state.counters["first_frame_ms"] = median(firsts);
}
BENCHMARK(BM_shell_start)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// CPU of an idle window, page by page: 1 s to settle, then 3 s measured.
void BM_shell_idle(benchmark::State& state) {
    Xvfb_Server server(1920, 1080);
    if (!server.ok()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    prepare_environment();
    Run run;
    for (auto _ : state) {
        run = Run{};
        run.idle = true;
        run.phases = {
            {"Reader, empty", UI_Page::Reader, "", false},
            {"Reader, text in the source area", UI_Page::Reader,
             "The quick brown fox jumps over the lazy dog. It was not amused, and neither was the cat.", false},
            {"Reader, text with a blinking caret", UI_Page::Reader, nullptr, true},
            {"Vocabulary", UI_Page::Vocabulary, nullptr, false},
            {"History", UI_Page::History, nullptr, false},
            {"Settings", UI_Page::Settings, nullptr, false},
        };
        if (!run_program(state, &run)) return;
    }
    std::printf("resident memory after %.0f s idle: %.1f MB (target <= 150 MB)\n", settle_s + measure_s, run.rss_mb);
    std::printf("CPU time per idle second (target <= 20 ms, 2 %% of one core):\n");
    for (const Idle_Phase& phase : run.phases) {
        std::printf("  %-40s %7.1f ms/s  %5.1f frames/s\n", phase.name, phase.cpu_ms_per_second,
                    double(phase.frames) / measure_s);
        state.counters[std::string("idle_cpu_ms_per_s ") + phase.name] = phase.cpu_ms_per_second;
    }
    state.counters["idle_rss_MB"] = run.rss_mb;
}
BENCHMARK(BM_shell_idle)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
