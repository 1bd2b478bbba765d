// OCR worker figures: start-up to the ready line and peak memory of the worker process; one 1280 x 720 frame
// of ten lines (eight English, two Chinese) through the recognition pass, split into detection and
// recognition, with its character error rate (also with spaces ignored, which tells lost word gaps apart from
// misread characters); and Tesseract (eng+chi_sim, its command-line program, so its
// time includes its own start-up) on the same frame with its character error rate, for comparison. The
// worker benchmarks are skipped when the worker or its models are not built; Tesseract's when it is missing.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <SDL3/SDL.h>
#include <SDL3_ttf/SDL_ttf.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "domain/base/thread.h"
#include "domain/base/utf8.h"
#include "ocr_worker/ocr_worker.h"

static const char* const page_text[] = {
    "Quenlith reads foreign text anywhere on the screen.",
    "Mark a region, and the words are recognized locally.",
    "Every sentence is translated with your own keys.",
    "今天天气很好，我们去公园散步。",
    "Click any word to look it up in the dictionary.",
    "Save new words as vocabulary cards for later.",
    "这个程序可以识别屏幕上的文字。",
    "Listen to each card read aloud by a clear voice.",
    "Monitor mode scans the region whenever it changes.",
    "Export your cards to Anki with one button.",
};
static constexpr int page_lines = 10;

static std::string expected_text() {
    std::string text;
    for (int i = 0; i < page_lines; i++) text += std::string(page_text[i]) + (i + 1 < page_lines ? "\n" : "");
    return text;
}

// A 1280 x 720 white frame with the page drawn in DejaVu Sans and Noto Sans CJK at 30 px.
static cv::Mat page_frame() {
    cv::Mat bgr(720, 1280, CV_8UC3, cv::Scalar(255, 255, 255));
    if (!TTF_WasInit() && !TTF_Init()) return bgr;
    TTF_Font* latin = TTF_OpenFont("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 30);
    TTF_Font* cjk = TTF_OpenFont("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 30);
    for (int i = 0; i < page_lines && latin && cjk; i++) {
        bool chinese = static_cast<unsigned char>(page_text[i][0]) >= 0x80;
        SDL_Surface* rendered = TTF_RenderText_Blended(chinese ? cjk : latin, page_text[i], 0, SDL_Color{0, 0, 0, 255});
        SDL_Surface* surface = rendered ? SDL_ConvertSurface(rendered, SDL_PIXELFORMAT_BGRA32) : nullptr;
        SDL_DestroySurface(rendered);
        if (!surface) continue;
        for (int y = 0; y < surface->h && 20 + i * 68 + y < bgr.rows; y++) {
            const uint8_t* row = static_cast<const uint8_t*>(surface->pixels) + y * surface->pitch;
            for (int x = 0; x < surface->w && 40 + x < bgr.cols; x++) {
                uint8_t value = static_cast<uint8_t>(255 - row[x * 4 + 3]);
                bgr.at<cv::Vec3b>(20 + i * 68 + y, 40 + x) = cv::Vec3b(value, value, value);
            }
        }
        SDL_DestroySurface(surface);
    }
    if (latin) TTF_CloseFont(latin);
    if (cjk) TTF_CloseFont(cjk);
    return bgr;
}

// Levenshtein distance over code points, divided by the expected length.
static double character_error_rate(const std::string& expected, const std::string& actual) {
    auto code_points = [](const std::string& text) {
        std::vector<char32_t> out;
        for (size_t at = 0; at < text.size();) {
            char32_t cp = 0;
            at += utf8_decode(text, at, &cp);
            out.push_back(cp);
        }
        return out;
    };
    std::vector<char32_t> a = code_points(expected);
    std::vector<char32_t> b = code_points(actual);
    std::vector<size_t> previous(b.size() + 1), current(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) previous[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        current[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
        }
        std::swap(previous, current);
    }
    return a.empty() ? 0.0 : static_cast<double>(previous[b.size()]) / static_cast<double>(a.size());
}

static std::string without_spaces(std::string text) {
    std::erase(text, ' ');
    return text;
}

static std::string worker_path() {
    return std::string(QUENLITH_BUILD_DIR) + "/quenlith-ocr-worker";
}

static std::string models_path() {
    return std::string(QUENLITH_BUILD_DIR) + "/models";
}

static bool worker_built() {
    return std::filesystem::exists(worker_path()) && std::filesystem::exists(models_path());
}

// ---- Worker process: start-up and peak memory -------------------------------------------------------------

static int64_t peak_memory_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
    }
    return -1;
}

static void BM_worker_start_to_ready(benchmark::State& state) {
    if (!worker_built()) {
        state.SkipWithError("quenlith-ocr-worker or its models are not built");
        return;
    }
    cv::Mat bgr = page_frame();
    cv::Mat bgra;
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    std::string header = "{\"id\":1,\"width\":1280,\"height\":720,\"byteLength\":" +
                         std::to_string(1280 * 720 * 4) + ",\"languages\":[]}\n";
    double ready_ms = 0, first_request_ms = 0;
    int64_t peak_kib = 0;
    for (auto _ : state) {
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) {
            state.SkipWithError("pipe failed");
            return;
        }
        int64_t start = monotonic_ns();
        pid_t child = fork();
        if (child == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, 2);
            close(to_child[1]);
            close(from_child[0]);
            execl(worker_path().c_str(), worker_path().c_str(), models_path().c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        FILE* replies = fdopen(from_child[0], "r");
        char* line = nullptr;
        size_t capacity = 0;
        bool ready = getline(&line, &capacity, replies) > 0;
        ready_ms = static_cast<double>(monotonic_ns() - start) / 1e6;
        int64_t request_start = monotonic_ns();
        if (ready) {
            write_all_bytes(to_child[1], header);
            write_all_bytes(to_child[1], std::string_view(reinterpret_cast<const char*>(bgra.data), bgra.total() * 4));
            if (getline(&line, &capacity, replies) <= 0) ready = false;
        }
        first_request_ms = static_cast<double>(monotonic_ns() - request_start) / 1e6;
        peak_kib = peak_memory_kib(child);
        close(to_child[1]);
        std::free(line);
        std::fclose(replies);
        int status = 0;
        waitpid(child, &status, 0);
        if (!ready) {
            state.SkipWithError("the worker did not answer");
            return;
        }
        state.SetIterationTime(ready_ms / 1000.0);
    }
    state.counters["ready_ms"] = ready_ms;
    state.counters["first_request_ms"] = first_request_ms;
    state.counters["peak_MiB"] = static_cast<double>(peak_kib) / 1024.0;
}
BENCHMARK(BM_worker_start_to_ready)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- One frame through the recognition pass ------------------------------------------------------------

static void BM_ocr_1280x720_ten_lines(benchmark::State& state) {
    if (!worker_built()) {
        state.SkipWithError("quenlith-ocr-worker or its models are not built");
        return;
    }
    static Recognition_Engine engine;
    if (engine.recognizers.empty()) {
        std::string error = create_recognition_engine(models_path(), "cpu", &engine);
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    cv::Mat frame = page_frame();
    std::vector<std::string> languages;
    if (state.range(0) == 1) languages = {"en", "zh-Hans"};
    double det_ms = 0, rec_ms = 0;
    std::string text;
    for (auto _ : state) {
        Ocr_Pass_Result result;
        std::string error = run_ocr(engine, frame, languages, &result);
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
        det_ms += result.det_ms;
        rec_ms += result.rec_ms;
        text.clear();
        for (size_t i = 0; i < result.items.size(); i++) text += (i ? "\n" : "") + result.items[i].text;
    }
    state.counters["det_ms"] = det_ms / static_cast<double>(state.iterations());
    state.counters["rec_ms"] = rec_ms / static_cast<double>(state.iterations());
    state.counters["CER"] = character_error_rate(expected_text(), text);
    state.counters["CER_no_spaces"] = character_error_rate(without_spaces(expected_text()), without_spaces(text));
}
BENCHMARK(BM_ocr_1280x720_ten_lines)->Arg(0)->Arg(1)->ArgName("tagged")->Unit(benchmark::kMillisecond)->Iterations(5);

static void BM_tesseract_1280x720_ten_lines(benchmark::State& state) {
    if (std::system("command -v tesseract >/dev/null 2>&1") != 0) {
        state.SkipWithError("tesseract is not installed");
        return;
    }
    std::string folder = (std::filesystem::temp_directory_path() / ("quenlith-bench-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(folder);
    std::string image = folder + "/page.png";
    cv::imwrite(image, page_frame());
    // One OpenMP thread: Tesseract's spinning worker threads otherwise slow it down badly on a busy machine.
    std::string command = "OMP_THREAD_LIMIT=1 timeout 300 tesseract '" + image + "' '" + folder + "/out' -l eng+chi_sim >/dev/null 2>&1";
    std::string text;
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("tesseract failed");
            break;
        }
    }
    std::ifstream output(folder + "/out.txt");
    std::string line;
    while (std::getline(output, line)) {
        if (line.find_first_not_of(" \t\f\r") == std::string::npos) continue;
        text += (text.empty() ? "" : "\n") + line;
    }
    std::filesystem::remove_all(folder);
    state.counters["CER"] = character_error_rate(expected_text(), text);
    state.counters["CER_no_spaces"] = character_error_rate(without_spaces(expected_text()), without_spaces(text));
}
BENCHMARK(BM_tesseract_1280x720_ten_lines)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
