// Figures of the application shell, in-process under a private X server: the time from the start of start-up to
// the first presented frame (target at most 500 ms) with the time of each set-up step on the way, the resident
// memory after 5 s idle (target at most 150 MB), and the CPU time an idle window costs per second on every page
// (target at most 2 % of one core, 20 ms per second), also on a page that shows no playback while audio plays and
// after a playback stopped; while the Reader reads aloud with its highlight, at most 60 ms per second. Prints
// figures; asserts nothing.
//
// Each step is given as its wall time and the UI thread's CPU time in it: a step whose wall time is far above
// its CPU time waited (for the X server, for a processor another program held, for the disk), one whose CPU
// time is high worked. The set-up that follows the first frame is given after it, each step's time counted from
// the end of the one before (the first from the first frame). Each start also gives the process's CPU time (all
// threads), its page faults and how often it was pre-empted, and three more starts run with an empty font cache
// folder (what other libraries keep in the cache folder at hand), as the first start after a font update does:
// their first frame comes without the colour emoji copies, which are made meanwhile, and the time until a frame
// drew them is given too.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../tests/support/temp_dir.h"
#include "../tests/support/xvfb.h"
#include "app/app.h"
#include "domain/base/thread.h"
#include "main/startup.h"
#include "storage/history.h"
#include "ui/history/history_editor.h"
#include "ui/toolkit/bitmap_font_scale.h"
#include "ui/speech/speech_views.h"
#include "ui/ui_run.h"
#include "ui/views.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

// CPU time of SDL's audio device threads ("SDLAudioP1"...), in ms: what an open playback device costs, apart
// from the rest of the process. A thread that ended is no longer counted.
double audio_threads_cpu_ms() {
    double total = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return 0;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::string folder = std::string("/proc/self/task/") + entry->d_name;
        std::string name;
        std::getline(std::ifstream(folder + "/comm"), name);
        if (name.rfind("SDLAudio", 0) != 0) continue;
        double on_cpu_ns = 0;
        std::ifstream(folder + "/schedstat") >> on_cpu_ns;
        total += on_cpu_ns / 1e6;
    }
    closedir(tasks);
    return total;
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
    void (*enter)(UI_Shell* shell) = nullptr;  // what else the phase shows, set up as it begins
    double cpu_ms_per_second = -1;
    double audio_ms_per_second = 0;  // of it, SDL's audio device threads
    uint64_t frames = 0;       // frames drawn while measured
    uint64_t partial_frames = 0;  // of them, frames that redrew only part of the window
};

// One set-up step's end: the wall time and the UI thread's CPU time since the start, in ms.
struct Step_End {
    std::string name;
    double wall_ms = 0;
    double cpu_ms = 0;
};

// What the whole start cost the process, up to its first frame.
struct Start_Costs {
    double cpu_ms = 0;            // every thread of the process
    double minor_faults = 0;
    double major_faults = 0;      // pages read from the disk
    double preempted = 0;         // involuntary context switches
};

Start_Costs start_costs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return Start_Costs{(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
                           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0,
                       double(usage.ru_minflt), double(usage.ru_majflt), double(usage.ru_nivcsw)};
}

struct Run {
    Clock::time_point start;
    double start_cpu_ms = 0;      // the UI thread's CPU time at the start
    std::vector<Step_End> steps;
    double first_frame_ms = -1;
    double first_frame_cpu_ms = -1;
    Start_Costs costs;
    Clock::time_point first_frame;
    // With `emoji`, the start goes on after its first frame until a frame drew the colour emoji copies.
    bool emoji = false;
    double emoji_ms = -1;
    uint64_t frames_when_copies_made = 0;  // 0 while copies are still being made
    // Idle phases, measured one after the other (only when `idle` is set).
    bool idle = false;
    std::vector<Idle_Phase> phases;
    size_t phase = 0;
    Clock::time_point phase_start;
    double phase_cpu = -1;
    double phase_audio = 0;
    uint64_t phase_frames = 0;
    uint64_t phase_partial_frames = 0;
    double rss_mb = 0;
    bool done = false;
};

constexpr double settle_s = 1.0, measure_s = 3.0;

// The name of a set-up step that followed the first frame starts with this.
const std::string after_first_frame = "after the first frame: ";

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
    if (phase.enter) phase.enter(shell);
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
        run->first_frame_cpu_ms = thread_cpu_ms() - run->start_cpu_ms;
        run->costs = start_costs();
        if (run->emoji) return;
        if (!run->idle) {
            run->done = true;
            quit_now();
            return;
        }
        enter_phase(run, shell);
        return;
    }
    if (run->emoji) {
        // The copies made, the pass that takes them in draws; the next one sees that frame.
        if (run->frames_when_copies_made == 0) {
            if (wait_for_bitmap_copies(0)) run->frames_when_copies_made = shell->frames;
        } else if (shell->frames > run->frames_when_copies_made) {
            run->emoji_ms = since_ms(run->start);
            run->done = true;
            quit_now();
        }
        return;
    }
    double in_phase_s = std::chrono::duration<double>(Clock::now() - run->phase_start).count();
    if (run->phase_cpu < 0) {
        if (in_phase_s < settle_s) return;
        run->phase_cpu = cpu_ms();
        run->phase_audio = audio_threads_cpu_ms();
        run->phase_frames = shell->frames;
        run->phase_partial_frames = shell->partial_frames;
        return;
    }
    if (in_phase_s < settle_s + measure_s) return;
    Idle_Phase& phase = run->phases[run->phase];
    phase.cpu_ms_per_second = (cpu_ms() - run->phase_cpu) / (in_phase_s - settle_s);
    phase.audio_ms_per_second = std::max(audio_threads_cpu_ms() - run->phase_audio, 0.0) / (in_phase_s - settle_s);
    phase.frames = shell->frames - run->phase_frames;
    phase.partial_frames = shell->partial_frames - run->phase_partial_frames;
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
    std::string name = run->first_frame_ms < 0 ? step : after_first_frame + step;
    run->steps.push_back({name, since_ms(run->start), thread_cpu_ms() - run->start_cpu_ms});
}

bool run_window(void* data, App* app, const UI_Run_Services& services) {
    on_setup_step(data, "start-up before the window (profile, database, clients)");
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

// One start as measured: each step's end, then the first frame.
struct Start {
    std::vector<Step_End> steps;
    std::vector<Step_End> later_steps;  // set-up that followed the first frame
    Step_End first_frame;
    Start_Costs costs;
    double emoji_ms = -1;  // a frame drew the emoji copies (starts with an empty font cache only)
};

// One start in a child process, as every start of the program is the first in its process (libraries, font
// configuration and the graphics driver are loaded cold): the child writes each step's end and the first frame's,
// one "name<TAB>wall ms<TAB>cpu ms" line each, and its costs, to a pipe. `font_cache`, when not empty, is the
// cache folder the start uses, and the start goes on until a frame drew the emoji copies made in it.
bool start_in_child(const std::string& font_cache, Start* start) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        close(fds[0]);
        int code = 1;
        if (!font_cache.empty()) setenv("XDG_CACHE_HOME", font_cache.c_str(), 1);
        {
            Temp_Dir temp;
            Run run;
            Startup_Hooks hooks;
            hooks.data = &run;
            hooks.run_ui = run_window;
            run.start = Clock::now();
            run.start_cpu_ms = thread_cpu_ms();
            run.emoji = !font_cache.empty();
            code = run_desktop_program(temp.file("Quenlith"), &hooks);
            std::string text;
            auto line = [&](const std::string& name, double wall, double cpu) {
                text += name + "\t" + std::to_string(wall) + "\t" + std::to_string(cpu) + "\n";
            };
            for (const Step_End& step : run.steps) line(step.name, step.wall_ms, step.cpu_ms);
            line("first frame", run.first_frame_ms, run.first_frame_cpu_ms);
            line("process cpu", run.costs.cpu_ms, 0);
            line("faults", run.costs.minor_faults, run.costs.major_faults);
            line("preempted", run.costs.preempted, 0);
            line("emoji", run.emoji_ms, 0);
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
    start->first_frame.wall_ms = -1;
    size_t at = 0;
    while (at < text.size()) {
        size_t tab = text.find('\t', at), second = text.find('\t', tab + 1), end = text.find('\n', at);
        if (tab == std::string::npos || second == std::string::npos || end == std::string::npos) break;
        Step_End step{text.substr(at, tab - at), std::atof(text.substr(tab + 1, second - tab - 1).c_str()),
                      std::atof(text.substr(second + 1, end - second - 1).c_str())};
        if (step.name == "first frame") start->first_frame = step;
        else if (step.name == "process cpu") start->costs.cpu_ms = step.wall_ms;
        else if (step.name == "faults") start->costs.minor_faults = step.wall_ms, start->costs.major_faults = step.cpu_ms;
        else if (step.name == "preempted") start->costs.preempted = step.wall_ms;
        else if (step.name == "emoji") start->emoji_ms = step.wall_ms;
        else if (step.name.rfind(after_first_frame, 0) == 0) start->later_steps.push_back(step);
        else start->steps.push_back(step);
        at = end + 1;
    }
    return start->first_frame.wall_ms >= 0;
}

// A cache folder like the user's but for the program's own, which is left out: the fonts' emoji copies are made
// again, as after a font update, while what other libraries keep there (the graphics driver's compiled shaders)
// is at hand as on any later start.
void link_other_caches(const std::string& folder) {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    std::string user = cache && cache[0] == '/' ? cache : std::string(home ? home : "") + "/.cache";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(user, error)) {
        if (entry.path().filename() == "quenlith") continue;
        std::filesystem::create_directory_symlink(entry.path(), folder + "/" + entry.path().filename().string(), error);
    }
}

void print_start(const char* label, const Start& start) {
    std::printf("%s to first presented frame: %.1f ms (UI thread CPU %.1f ms, process CPU %.1f ms, %.0f page "
                "faults, %.0f from the disk, pre-empted %.0f times)\n",
                label, start.first_frame.wall_ms, start.first_frame.cpu_ms, start.costs.cpu_ms,
                start.costs.minor_faults, start.costs.major_faults, start.costs.preempted);
}

// Start to first frame, five starts each in a fresh process: the median, the slowest, and each set-up step's
// median and slowest time with the UI thread's median CPU time in it; then three starts with an empty font cache.
void BM_shell_start(benchmark::State& state) {
    Xvfb_Server server(1920, 1080);
    if (!server.ok()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    prepare_environment();
    constexpr int starts = 5;
    std::vector<double> firsts, first_cpus, process_cpus;
    // step -> its own wall time and the UI thread's CPU time in it, in each start
    std::map<std::string, std::vector<double>> step_ms, step_cpu_ms;
    std::vector<std::string> order;
    std::vector<Start> cold(3);
    for (auto _ : state) {
        for (int i = 0; i < starts; i++) {
            Start start;
            if (!start_in_child("", &start)) {
                state.SkipWithError("the program did not run");
                return;
            }
            firsts.push_back(start.first_frame.wall_ms);
            first_cpus.push_back(start.first_frame.cpu_ms);
            process_cpus.push_back(start.costs.cpu_ms);
            Step_End previous;
            Step_End last = start.first_frame;
            last.name = "first frame drawn and presented";
            start.steps.push_back(last);
            for (const std::vector<Step_End>* steps : {&start.steps, &start.later_steps}) {
                for (const Step_End& step : *steps) {
                    if (!step_ms.count(step.name)) order.push_back(step.name);
                    step_ms[step.name].push_back(step.wall_ms - previous.wall_ms);
                    step_cpu_ms[step.name].push_back(step.cpu_ms - previous.cpu_ms);
                    previous = step;
                }
            }
            print_start(("start " + std::to_string(i + 1)).c_str(), start);
        }
        for (Start& start : cold) {
            Temp_Dir empty_cache;
            link_other_caches(empty_cache.path());
            if (!start_in_child(empty_cache.path(), &start)) {
                state.SkipWithError("the program did not run");
                return;
            }
        }
    }
    std::printf("start to first presented frame: median %.1f ms, slowest %.1f ms of %d starts (target <= 500 ms); "
                "UI thread CPU median %.1f ms, process CPU median %.1f ms\n",
                median(firsts), *std::max_element(firsts.begin(), firsts.end()), starts, median(first_cpus),
                median(process_cpus));
    std::printf("  step (median ms / slowest ms / UI thread CPU median ms):\n");
    for (const std::string& name : order) {
        const std::vector<double>& values = step_ms[name];
        std::printf("  %-58s %7.1f %7.1f %7.1f\n", name.c_str(), median(values),
                    *std::max_element(values.begin(), values.end()), median(step_cpu_ms[name]));
    }
    std::vector<double> cold_firsts, cold_emoji;
    for (const Start& start : cold) {
        print_start("with an empty font cache folder, start", start);
        std::printf("  and to the first frame with the emoji copies: %.1f ms\n", start.emoji_ms);
        cold_firsts.push_back(start.first_frame.wall_ms);
        cold_emoji.push_back(start.emoji_ms);
    }
    std::printf("with an empty font cache folder, to first presented frame: median %.1f ms, slowest %.1f ms of %zu "
                "starts (target <= 500 ms); to the first frame with the emoji copies: median %.1f ms\n",
                median(cold_firsts), *std::max_element(cold_firsts.begin(), cold_firsts.end()), cold.size(),
                median(cold_emoji));
    state.counters["first_frame_ms"] = median(firsts);
    state.counters["first_frame_empty_font_cache_ms"] = median(cold_firsts);
    state.counters["emoji_frame_empty_font_cache_ms"] = median(cold_emoji);
}
BENCHMARK(BM_shell_start)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The capture the History phases show: stored as the list phase begins, opened by the editor phase.
History_Selection bench_capture;

void store_bench_capture(UI_Shell* shell) {
    History_Capture capture;
    capture.entry.source_text = "The quick brown fox jumps over the lazy dog. It was not amused.";
    capture.entry.translated_text = "Der schnelle braune Fuchs springt \u00fcber den faulen Hund.";
    capture.entry.source_language = "en";
    capture.entry.target_language = "de";
    capture.entry.captured_at = unix_time_ms();
    capture.saved_at = capture.entry.captured_at;
    capture.trim_max_entries = 100;
    History_Revision revision{};
    int64_t id = 0;
    if (shell->app && shell->app->repository &&
        store_history_capture(shell->app->repository, capture, &id, &revision).empty())
        bench_capture = History_Selection{id, capture.entry.captured_at};
}

void open_bench_capture(UI_Shell* shell) {
    if (bench_capture.id != 0) begin_history_edit(&shell->ui, bench_capture);
}

void leave_history_editor(UI_Shell* shell) { reset_history_editor(&shell->ui); }

void show_about(UI_Shell* shell) { shell->view_state.settings_service_page = Settings_Service_Page::About; }

// The Reader reads a translated text aloud, its highlight moving on about 4.5 times a second (a unit of 0.22 s per
// word, as a speech voice reads): twelve sentences, one translation unit each, and 20 s of quiet 24 kHz audio
// played through SDL's dummy driver, so that it still plays through the next phase.
void play_reader_text(UI_Shell* shell) {
    App* app = shell->app;
    if (!app) return;
    Document document;
    document.id = app->document.id + 1000;
    document.input_source = Input_Source::Text;
    document.segmentation = Text_Segmentation::Sentence;
    document.detected_language = "en";
    Speech_Alignment alignment;
    alignment.units = true;
    double time = 0;
    for (int i = 0; i < 12; i++) {
        Translation_Unit unit;
        unit.source_text = "The quick brown fox number " + std::to_string(i + 1) + " jumps over the lazy dog.";
        unit.translation = "Der schnelle braune Fuchs Nummer " + std::to_string(i + 1) + " springt \u00fcber den Hund.";
        if (i > 0) document.text += ' ';
        size_t at = 0;
        while (at < unit.source_text.size()) {
            size_t end = unit.source_text.find(' ', at);
            end = end == std::string::npos ? unit.source_text.size() : end + 1;
            std::string word = unit.source_text.substr(at, end - at);
            if (end == unit.source_text.size() && i < 11) word += ' ';
            alignment.texts.push_back(word);
            alignment.starts.push_back(time);
            alignment.ends.push_back(time + 0.22);
            time += 0.22;
            at = end;
        }
        document.text += unit.source_text;
        document.units.push_back(std::move(unit));
    }
    std::string json;
    encode_speech_alignment(alignment, &json);
    constexpr uint32_t rate = 24000, seconds = 20, bytes = rate * 2 * seconds;
    std::string wav(44 + bytes, '\0');
    auto put = [&](size_t at, uint32_t value, int size) {
        for (int i = 0; i < size; i++) wav[at + size_t(i)] = char((value >> (8 * i)) & 0xff);
    };
    wav.replace(0, 4, "RIFF");
    put(4, 36 + bytes, 4);
    wav.replace(8, 8, "WAVEfmt ");
    put(16, 16, 4), put(20, 1, 2), put(22, 1, 2), put(24, rate, 4), put(28, rate * 2, 4), put(32, 2, 2), put(34, 16, 2);
    wav.replace(36, 4, "data");
    put(40, bytes, 4);
    free_document(app->document);
    app->document = std::move(document);
    shell->view_state.reader.reader_text = app->document.text;
    if (!play_wav_bytes(&shell->ui, wav, json, app->document.text, Speech_Selection{}, Speech_Highlight_Binding{}, 0))
        std::fprintf(stderr, "the Reader's text did not play\n");
}

// The playback ends by the Stop button, and the History editor opens the capture.
void stop_and_open_capture(UI_Shell* shell) {
    stop_speech(&shell->ui);
    open_bench_capture(shell);
}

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
            {"History, empty", UI_Page::History, nullptr, false},
            {"History, one capture", UI_Page::History, nullptr, false, store_bench_capture},
            {"History editor", UI_Page::History, nullptr, false, open_bench_capture},
            {"Settings", UI_Page::Settings, nullptr, false, leave_history_editor},
            {"Settings, About", UI_Page::Settings, nullptr, false, show_about},
            {"Reader, playing with its highlight", UI_Page::Reader, nullptr, false, play_reader_text},
            {"Settings, while the Reader plays", UI_Page::Settings, nullptr, false},
            {"History editor, after playback stopped", UI_Page::History, nullptr, false, stop_and_open_capture},
            {"Reader, after playback stopped", UI_Page::Reader, nullptr, false, leave_history_editor},
        };
        if (!run_program(state, &run)) return;
    }
    std::printf("resident memory after %.0f s idle: %.1f MB (target <= 150 MB)\n", settle_s + measure_s, run.rss_mb);
    std::printf("CPU time per idle second (target <= 20 ms, 2 %% of one core; <= 60 ms while the Reader plays):\n");
    for (const Idle_Phase& phase : run.phases) {
        std::printf("  %-40s %7.1f ms/s  %5.1f frames/s (%.1f of them partial)  audio device thread %.1f ms/s\n",
                    phase.name, phase.cpu_ms_per_second, double(phase.frames) / measure_s,
                    double(phase.partial_frames) / measure_s, phase.audio_ms_per_second);
        state.counters[std::string("idle_cpu_ms_per_s ") + phase.name] = phase.cpu_ms_per_second;
    }
    state.counters["idle_rss_MB"] = run.rss_mb;
}
BENCHMARK(BM_shell_idle)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
