// Speech worker figures: process start to response line for one sentence (target under 200 ms), for a
// request of 1,600 code points, for a Korean news sentence (words espeak-ng joins, confirmed by its phonemes)
// and for a full request of Japanese news text dense in kanji (over the audio limit at the voice's rate, so
// synthesized again faster; 0 % and -50 %, within the worker's 75-second wait), each with the worker's peak
// memory, on the real espeak-ng voice; and build_unit_alignment per 1,000 words. The process benchmarks are
// skipped when the worker is not built.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "speech_worker/speech_worker.h"

namespace {

std::string worker_path() { return std::string(QUENLITH_BUILD_DIR) + "/azure-speech/quenlith-azure-speech"; }

std::string request_line(const std::string& text, const std::string& locale = "en-US", int rate_percent = 0) {
    nlohmann::json request = {{"schema_version", 1}, {"id", 7}, {"key", "bench-key"}, {"region", "westeurope"},
                              {"endpoint", ""}, {"text", text}, {"locale", locale}, {"voice", "Voice-" + locale},
                              {"rate_percent", rate_percent}};
    return request.dump() + "\n";
}

struct Worker_Answer {
    bool ok = false;
    double milliseconds = 0;
    long peak_kib = 0;
};

// Starts the worker, writes the request, keeps its input open (as the desktop does) until the response line
// has arrived, then closes it and collects the worker's peak memory.
Worker_Answer ask_worker(const std::string& line) {
    Worker_Answer answer;
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return answer;
    std::string path = worker_path();
    auto start = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(in[1]);
        close(out[0]);
        char* argv[] = {path.data(), nullptr};
        execv(argv[0], argv);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    signal(SIGPIPE, SIG_IGN);
    (void)!write(in[1], line.data(), line.size());
    std::string response;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        response.append(buffer, static_cast<size_t>(n));
        if (response.back() == '\n') break;
    }
    answer.milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    close(in[1]);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    close(out[0]);
    answer.peak_kib = usage.ru_maxrss;
    answer.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && response.rfind("{\"alignment_json\":", 0) == 0;
    return answer;
}

std::string text_of_code_points(size_t count) {
    const char* words[] = {"reading", "foreign", "text", "aloud", "with", "every", "word", "timed"};
    std::string text;
    for (size_t i = 0; text.size() < count; i++) text += std::string(words[i % 8]) + (i % 9 == 8 ? ". " : " ");
    text.resize(count);
    text.back() = '.';
    return text;
}

void run_worker_benchmark(benchmark::State& state, const std::string& text, const std::string& locale = "en-US",
                          int rate_percent = 0) {
    if (!std::filesystem::exists(worker_path())) {
        state.SkipWithError("quenlith-azure-speech is not built");
        return;
    }
    std::string line = request_line(text, locale, rate_percent);
    double total_ms = 0;
    long peak_kib = 0;
    for (auto _ : state) {
        Worker_Answer answer = ask_worker(line);
        if (!answer.ok) {
            state.SkipWithError("the worker did not answer with success");
            return;
        }
        state.SetIterationTime(answer.milliseconds / 1000.0);
        total_ms += answer.milliseconds;
        peak_kib = std::max(peak_kib, answer.peak_kib);
    }
    state.counters["response_ms"] = total_ms / static_cast<double>(state.iterations());
    state.counters["peak_MiB"] = static_cast<double>(peak_kib) / 1024.0;
}

void BM_WorkerOneSentence(benchmark::State& state) {
    run_worker_benchmark(state, "The quick brown fox jumps over the lazy dog.");
    state.counters["target_ms"] = 200;
}
BENCHMARK(BM_WorkerOneSentence)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Worker1600CodePoints(benchmark::State& state) {
    run_worker_benchmark(state, text_of_code_points(1600));
}
BENCHMARK(BM_Worker1600CodePoints)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_WorkerKoreanNewsSentence(benchmark::State& state) {
    run_worker_benchmark(state, "내일은 전국이 대체로 맑겠으나 아침 기온이 크게 떨어지겠습니다.", "ko-KR");
}
BENCHMARK(BM_WorkerKoreanNewsSentence)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// 1,600 code points of Japanese news text, dense in kanji.
std::string kanji_dense_news() {
    const std::string paragraph =
        "政府は十五日の閣議で、電気・都市ガス料金の補助継続や低所得世帯への給付金支給を柱とする総合経済対策を決定した。"
        "財政支出は国と地方の合計で約二十一兆円に上り、補正予算案を臨時国会に提出する方針だ。首相は記者会見で「物価高に"
        "負けない賃上げを実現し、地方経済を下支えする」と強調した。与党内には財源確保を巡る慎重論も根強く、野党は国債増発"
        "による財政悪化を懸念している。日本銀行は同日、金融政策決定会合で大規模緩和策の現状維持を決め、長期金利の変動幅を"
        "据え置いた。市場関係者の間では追加利上げの時期を探る動きが強まっている。";
    std::string text;
    size_t code_points = 0;
    for (size_t at = 0; code_points < 1600; code_points++) {
        size_t length = static_cast<unsigned char>(paragraph[at]) < 0x80 ? 1 : 3;   // ASCII or three-byte
        text.append(paragraph, at, length);
        at = (at + length) % paragraph.size();
    }
    return text;
}

void BM_WorkerKanjiDense1600(benchmark::State& state) {
    run_worker_benchmark(state, kanji_dense_news(), "ja-JP", static_cast<int>(state.range(0)));
}
BENCHMARK(BM_WorkerKanjiDense1600)->Arg(0)->Arg(-50)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// 1,000 words with one word event each, in code points.
void BM_BuildUnitAlignment1000Words(benchmark::State& state) {
    std::string text;
    for (int i = 0; i < 1000; i++) text += (i ? " " : "") + std::string("word") + std::to_string(i % 10);
    Ssml_Document document = build_ssml(text, "en-US", "v", 0);
    std::vector<Boundary_Event> events;
    uint64_t source = 0;
    auto start = document.maps[offset_code_points].start_map.begin();
    for (int i = 0; i < 1000; i++) {
        while (start->second != source) ++start;
        events.push_back({static_cast<uint64_t>(i) * 3000000, 250, static_cast<uint32_t>(start->first), 5,
                          text.substr(source, 5), "word"});
        source += 6;
    }
    for (auto _ : state) benchmark::DoNotOptimize(build_unit_alignment(document, events, 1000 * 0.3 + 1));
    state.counters["words"] = 1000;
}
BENCHMARK(BM_BuildUnitAlignment1000Words)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
