// OCR worker figures per frame size, on rendered frames of known text (DejaVu Sans and Noto Sans CJK):
//   - a warm recognition pass in process: detection, recognition and total, the time inside the model runs
//     alone (what the models cost whatever our code around them does), and the character error rate (also
//     with spaces ignored, which tells lost or invented word gaps apart from misread characters);
//   - the worker program as the desktop program runs it: start-up to the ready line, the first request after
//     ready, a warm request (round trip, frame transfer included) and the process's peak memory;
//   - Tesseract (its command-line program, languages eng+chi_sim, which read these frames) as users run it: its
//     default settings, with the same thread limit as the worker (OMP_THREAD_LIMIT = QUENLITH_OCR_THREADS), on the
//     same frame as a PNG. Three figures: a whole run (start-up included); that run less a run on a blank frame of
//     the same size (its start-up, loading its language data, taken out by subtraction, which is noisy: two whole
//     runs' jitter lands on one difference); and a warm page, timed as the worker's warm request is, within one
//     started process: Tesseract reads a text file listing image paths in one process and writes each page's text
//     as soon as it has read the page, so with its text on a pipe every page after the first is timed from the
//     end of the page before to its own end (the first page also pays for what Tesseract sets up only when it
//     first reads, and start-up is in no page's time). The median of those pages over several processes is the
//     figure, printed with its quartiles. Its CER is given with spaces counted and ignored as the worker's is:
//     Tesseract's chi_sim output puts a space between Chinese characters, which only the first counts.
// After the runs a table prints each frame's figures and three ratios of the warm request: to a whole Tesseract
// run, to a run less its start-up, and to a warm Tesseract page (the like-for-like comparison for a worker that is
// already up), and then says in words how the two compare in speed and accuracy. The target is a ratio to a warm
// Tesseract page of at most 1.0 on the screenshot frames (1280x720 and 1920x1080), on two threads each:
// bench/compare_tesseract runs this program pinned to two cores with two threads for both. Worker benchmarks are
// skipped when the worker or its models are not built; Tesseract's when it is missing. All in-process benchmarks
// share one engine.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include <SDL3/SDL.h>
#include <SDL3_ttf/SDL_ttf.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "domain/base/thread.h"
#include "ocr_worker/ocr_worker.h"
#include "text_distance.h"

// ---- Frames ---------------------------------------------------------------------------------------------------

namespace {

struct Frame_Line {
    const char* text;
    bool cjk;
    float size;
};

struct Bench_Frame {
    const char* name;
    int width;
    int height;
    std::vector<Frame_Line> lines;
    int line_step;   // pixels from one line's top to the next
    std::vector<std::string> languages = {"en", "zh-Hans"};   // the request's language tags
    const char* cjk_face = " SC";   // the face of the CJK collection for the CJK lines, by family suffix
    const char* cjk_font = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";   // the CJK collection
    float letter_spacing = 0;   // em added after every character (as CSS letter-spacing), spaces included
};

const std::vector<Bench_Frame>& bench_frames() {
    static const std::vector<Bench_Frame> frames = {
        // The worker tests' probe: one English and one Chinese line across a wide, short frame.
        {"probe_1280x360", 1280, 360,
         {{"The quick brown fox jumps over the lazy dog.", false, 44},
          {"今天天气很好，我们去公园散步。", true, 40}},
         150},
        {"page_1280x720", 1280, 720,
         {{"Quenlith reads foreign text anywhere on the screen.", false, 30},
          {"Mark a region, and the words are recognized locally.", false, 30},
          {"Every sentence is translated with your own keys.", false, 30},
          {"今天天气很好，我们去公园散步。", true, 30},
          {"Click any word to look it up in the dictionary.", false, 30},
          {"Save new words as vocabulary cards for later.", false, 30},
          {"这个程序可以识别屏幕上的文字。", true, 30},
          {"Listen to each card read aloud by a clear voice.", false, 30},
          {"Monitor mode scans the region whenever it changes.", false, 30},
          {"Export your cards to Anki with one button.", false, 30}},
         68},
        {"screen_1920x1080", 1920, 1080,
         {{"A whole screen of text: articles, menus and messages in the languages you read.", false, 30},
          {"Quenlith reads foreign text anywhere on the screen and keeps what you learn.", false, 30},
          {"Mark a region, and the words are recognized locally on your own machine.", false, 30},
          {"这个程序可以识别屏幕上的文字，并把每个句子翻译成你的语言。", true, 30},
          {"Every sentence is translated with your own keys, and nothing is sent elsewhere.", false, 30},
          {"Click any word to look it up in the dictionary, then save it as a card.", false, 30},
          {"今天天气很好，我们去公园散步，然后在湖边喝茶。", true, 30},
          {"Listen to each card read aloud by a clear voice at the speed you choose.", false, 30},
          {"Monitor mode scans the region whenever it changes, such as subtitles in a video.", false, 30},
          {"Export your cards to Anki with one button, or keep them in the program.", false, 30},
          {"History keeps every scan with its translation, so nothing read is lost.", false, 30},
          {"语言学习需要每天练习，阅读是最好的方法之一。", true, 30},
          {"Settings choose the languages, the providers and the size of the text.", false, 30},
          {"Shortcuts start a scan from anywhere without opening the main window.", false, 30}},
         74},
        // Korean and Japanese as their own recognizers read them: word gaps and punctuation count. (Tesseract
        // has no Korean or Japanese data here, so these frames have no Tesseract figures.)
        {"korean_1280x360", 1280, 360,
         {{"오늘은 날씨가 정말 좋네요.", true, 36},
          {"네, 알겠습니다. 내일 봐요!", true, 36},
          {"도서관은 아홉 시에 문을 엽니다.", true, 36},
          {"값은 1,000원이고 (세금 포함) 맞아요?", true, 36}},
         80, {"ko"}, " KR"},
        {"japanese_1280x360", 1280, 360,
         {{"明日の朝、駅の前で友達を待ちます。", true, 36},
          {"今日はとても良い天気ですね。", true, 36},
          {"「本当ですか？」と彼は聞きました。", true, 36},
          {"Quenlith で日本語を読みます。", true, 36}},
         80, {"ja"}, " JP"},
        // The same Japanese frame as a fresh profile sends it: no language named.
        {"japanese_auto", 1280, 360,
         {{"明日の朝、駅の前で友達を待ちます。", true, 36},
          {"今日はとても良い天気ですね。", true, 36},
          {"「本当ですか？」と彼は聞きました。", true, 36},
          {"Quenlith で日本語を読みます。", true, 36}},
         80, {}, " JP"},
        // Korean as web pages and designs often set it, letter-spaced by 0.10 and 0.25 em, and in a monospace
        // font: the word gaps must come back as they are, no more.
        {"korean_spaced_010", 1600, 440,
         {{"오늘은 날씨가 정말 좋네요.", true, 32},
          {"네, 알겠습니다. 내일 봐요!", true, 32},
          {"도서관은 아홉 시에 문을 엽니다.", true, 32},
          {"우리는 내일 아침 일찍 서울역에서 만나기로 했어요.", true, 32},
          {"학생들이 교실에서 열심히 공부하고 있다.", true, 32}},
         80, {"ko"}, " KR", "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 0.10f},
        {"korean_spaced_025", 1600, 440,
         {{"오늘은 날씨가 정말 좋네요.", true, 32},
          {"네, 알겠습니다. 내일 봐요!", true, 32},
          {"도서관은 아홉 시에 문을 엽니다.", true, 32},
          {"우리는 내일 아침 일찍 서울역에서 만나기로 했어요.", true, 32},
          {"학생들이 교실에서 열심히 공부하고 있다.", true, 32}},
         80, {"ko"}, " KR", "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 0.25f},
        {"korean_mono", 1600, 440,
         {{"오늘은 날씨가 정말 좋네요.", true, 32},
          {"네, 알겠습니다. 내일 봐요!", true, 32},
          {"도서관은 아홉 시에 문을 엽니다.", true, 32},
          {"우리는 내일 아침 일찍 서울역에서 만나기로 했어요.", true, 32},
          {"학생들이 교실에서 열심히 공부하고 있다.", true, 32}},
         80, {"ko"}, "Mono CJK KR"},
    };
    return frames;
}

std::string expected_text(const Bench_Frame& frame) {
    std::string text;
    for (size_t i = 0; i < frame.lines.size(); i++) text += (i ? "\n" : "") + std::string(frame.lines[i].text);
    return text;
}

TTF_Font* open_cjk_font(const char* path, float size, const char* face_suffix) {
    // The face of the Noto Sans CJK collection whose family name ends in `face_suffix` (" SC", " KR", " JP").
    for (int face = 0; face < 10; face++) {
        SDL_PropertiesID props = SDL_CreateProperties();
        SDL_SetStringProperty(props, TTF_PROP_FONT_CREATE_FILENAME_STRING, path);
        SDL_SetNumberProperty(props, TTF_PROP_FONT_CREATE_FACE_NUMBER, face);
        SDL_SetFloatProperty(props, TTF_PROP_FONT_CREATE_SIZE_FLOAT, size);
        TTF_Font* font = TTF_OpenFontWithProperties(props);
        SDL_DestroyProperties(props);
        if (!font) return nullptr;
        const char* family = TTF_GetFontFamilyName(font);
        if (family && std::strstr(family, face_suffix)) return font;
        TTF_CloseFont(font);
    }
    return nullptr;
}

// Draws a rendered surface's coverage in black over `bgr` with its top-left corner at (left, top).
void draw_coverage(cv::Mat& bgr, SDL_Surface* rendered, int left, int top) {
    SDL_Surface* surface = rendered ? SDL_ConvertSurface(rendered, SDL_PIXELFORMAT_BGRA32) : nullptr;
    if (!surface) return;
    for (int y = 0; y < surface->h && top + y < bgr.rows; y++) {
        const uint8_t* row = static_cast<const uint8_t*>(surface->pixels) + y * surface->pitch;
        for (int x = 0; x < surface->w && left + x < bgr.cols; x++) {
            uint8_t value = static_cast<uint8_t>(255 - row[x * 4 + 3]);
            cv::Vec3b& pixel = bgr.at<cv::Vec3b>(top + y, left + x);
            pixel = cv::Vec3b(std::min(pixel[0], value), std::min(pixel[1], value), std::min(pixel[2], value));
        }
    }
    SDL_DestroySurface(surface);
}

// The frame's lines in black on white, 40 px from the left, 20 px from the top; with letter spacing, code
// point by code point.
cv::Mat render_frame(const Bench_Frame& frame) {
    cv::Mat bgr(frame.height, frame.width, CV_8UC3, cv::Scalar(255, 255, 255));
    if (!TTF_WasInit() && !TTF_Init()) return bgr;
    for (size_t i = 0; i < frame.lines.size(); i++) {
        const Frame_Line& line = frame.lines[i];
        TTF_Font* font = line.cjk ? open_cjk_font(frame.cjk_font, line.size, frame.cjk_face)
                                  : TTF_OpenFont("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", line.size);
        if (!font) continue;
        int top = 20 + static_cast<int>(i) * frame.line_step;
        if (frame.letter_spacing == 0) {
            SDL_Surface* rendered = TTF_RenderText_Blended(font, line.text, 0, SDL_Color{0, 0, 0, 255});
            draw_coverage(bgr, rendered, 40, top);
            SDL_DestroySurface(rendered);
        } else {
            std::string_view text = line.text;
            float pen = 40;
            for (size_t at = 0; at < text.size();) {
                size_t length = 1;
                while (at + length < text.size() && (static_cast<unsigned char>(text[at + length]) & 0xC0) == 0x80) {
                    length++;
                }
                std::string character(text.substr(at, length));
                at += length;
                int advance = 0;
                TTF_GetStringSize(font, character.c_str(), 0, &advance, nullptr);
                SDL_Surface* rendered = TTF_RenderText_Blended(font, character.c_str(), 0, SDL_Color{0, 0, 0, 255});
                draw_coverage(bgr, rendered, static_cast<int>(std::lround(pen)), top);
                SDL_DestroySurface(rendered);
                pen += static_cast<float>(advance) + frame.letter_spacing * line.size;
            }
        }
        TTF_CloseFont(font);
    }
    return bgr;
}

const cv::Mat& frame_image(size_t index) {
    static std::map<size_t, cv::Mat> rendered;
    auto found = rendered.find(index);
    if (found == rendered.end()) found = rendered.emplace(index, render_frame(bench_frames()[index])).first;
    return found->second;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The value a fraction `q` of the way through the sorted values, between neighbours linearly (0.5 is the median).
double quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    double at = q * static_cast<double>(values.size() - 1);
    size_t below = static_cast<size_t>(at);
    if (below + 1 >= values.size()) return values.back();
    return values[below] + (at - static_cast<double>(below)) * (values[below + 1] - values[below]);
}

// ---- Figures for the closing table ----------------------------------------------------------------------------

struct Frame_Figures {
    double det_ms = -1, rec_ms = -1, total_ms = -1;   // warm, in process (medians)
    double model_ms = -1;                             // of total: inside the model runs alone
    double ours_ms = -1;                              // of total: everything else (median of total - model)
    double cer = -1, cer_no_spaces = -1;
    double ready_ms = -1, first_request_ms = -1, warm_request_ms = -1, peak_mib = -1;   // worker process
    double tesseract_ms = -1, tesseract_startup_ms = -1;   // a whole run, and one on a blank frame (medians)
    double tesseract_warm_ms = -1;      // a page after the first in one process (median of every such page)
    double tesseract_warm_q1_ms = -1;   // the first and third quartiles of those pages' times
    double tesseract_warm_q3_ms = -1;
    std::string tesseract_warm_flag;    // why tesseract_warm_ms stands for no page; empty when it does
    double tesseract_cer = -1, tesseract_cer_no_spaces = -1;
};
std::map<size_t, Frame_Figures> figures;

// The worker beside this build, or the one $QUENLITH_OCR_WORKER names (to compare another build's worker).
std::string worker_path() {
    const char* chosen = std::getenv("QUENLITH_OCR_WORKER");
    return chosen && *chosen ? chosen : std::string(QUENLITH_BUILD_DIR) + "/quenlith-ocr-worker";
}

std::string models_path() {
    return std::string(QUENLITH_BUILD_DIR) + "/models";
}

bool worker_built() {
    return std::filesystem::exists(worker_path()) && std::filesystem::exists(models_path());
}

// The one engine of the in-process benchmarks, built on first use. One process holds one engine: the runtime
// keeps one environment per process, and a second engine in it does not load.
Recognition_Engine* shared_engine(std::string* error) {
    static Recognition_Engine engine;
    static std::string load_error;
    static bool tried = false;
    if (!tried) {
        tried = true;
        load_error = create_recognition_engine(models_path(), "cpu", &engine);
    }
    *error = load_error;
    return load_error.empty() ? &engine : nullptr;
}

std::string joined_texts(const Ocr_Pass_Result& result) {
    std::string text;
    for (size_t i = 0; i < result.items.size(); i++) text += (i ? "\n" : "") + result.items[i].text;
    return text;
}

}  // namespace

// ---- A warm pass in process -----------------------------------------------------------------------------------

static void BM_ocr_pass(benchmark::State& state) {
    if (!worker_built()) {
        state.SkipWithError("quenlith-ocr-worker or its models are not built");
        return;
    }
    std::string load_error;
    Recognition_Engine* shared = shared_engine(&load_error);
    if (!shared) {
        state.SkipWithError(("the engine did not load: " + load_error).c_str());
        return;
    }
    const Recognition_Engine& engine = *shared;
    size_t index = static_cast<size_t>(state.range(0));
    const Bench_Frame& frame = bench_frames()[index];
    const cv::Mat& image = frame_image(index);
    const std::vector<std::string>& languages = frame.languages;
    Ocr_Pass_Result warm_up;
    run_ocr(engine, image, languages, &warm_up);
    std::vector<double> det, rec, total, model, ours;
    std::string text;
    for (auto _ : state) {
        int64_t start = monotonic_ns();
        int64_t model_start = model_run_nanoseconds();
        Ocr_Pass_Result result;
        std::string error = run_ocr(engine, image, languages, &result);
        double elapsed = static_cast<double>(monotonic_ns() - start) / 1e6;
        model.push_back(static_cast<double>(model_run_nanoseconds() - model_start) / 1e6);
        ours.push_back(elapsed - model.back());
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
        det.push_back(result.det_ms);
        rec.push_back(result.rec_ms);
        total.push_back(elapsed);
        state.SetIterationTime(elapsed / 1000.0);
        text = joined_texts(result);
    }
    Frame_Figures& f = figures[index];
    f.det_ms = median(det);
    f.rec_ms = median(rec);
    f.total_ms = median(total);
    f.model_ms = median(model);
    f.ours_ms = median(ours);
    f.cer = character_error_rate(expected_text(frame), text);
    f.cer_no_spaces = character_error_rate(without_spaces(expected_text(frame)), without_spaces(text));
    state.counters["det_ms"] = f.det_ms;
    state.counters["rec_ms"] = f.rec_ms;
    state.counters["model_ms"] = f.model_ms;
    state.counters["ours_ms"] = f.ours_ms;
    state.counters["CER"] = f.cer;
    state.counters["CER_no_spaces"] = f.cer_no_spaces;
    state.SetLabel(frame.name);
}
BENCHMARK(BM_ocr_pass)->DenseRange(0, 8)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

// Korean lines in three faces (Noto Sans, Noto Serif and Noto Sans Bold KR) at 16 to 48 px, six lines a frame
// with word gaps and punctuation, read with "ko", set without letter spacing and letter-spaced by the argument in
// hundredths of an em: the CER of each frame (spaces counted) and their mean.
static void BM_korean_sweep(benchmark::State& state) {
    if (!worker_built()) {
        state.SkipWithError("quenlith-ocr-worker or its models are not built");
        return;
    }
    std::string load_error;
    Recognition_Engine* engine = shared_engine(&load_error);
    if (!engine) {
        state.SkipWithError(("the engine did not load: " + load_error).c_str());
        return;
    }
    static const char* const lines[] = {"오늘은 날씨가 정말 좋네요.", "네, 알겠습니다. 내일 봐요!", "도서관은 아홉 시에 문을 엽니다.",
                                        "값은 1,000원이고 (세금 포함) 맞아요?",
                                        "우리는 내일 아침 일찍 서울역에서 만나기로 했어요.",
                                        "학생들이 교실에서 열심히 공부하고 있다."};
    static const char* const fonts[] = {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
                                        "/usr/share/fonts/opentype/noto/NotoSerifCJK-Regular.ttc",
                                        "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc"};
    float spacing = static_cast<float>(state.range(0)) / 100.0f;
    double sum = 0, worst = 0;
    int frames = 0;
    for (auto _ : state) {
        sum = worst = 0;
        frames = 0;
        for (const char* font : fonts) {
            for (float size : {16.0f, 20.0f, 28.0f, 36.0f, 48.0f}) {
                // Wide enough for the longest line and its letter spacing (about 30 characters).
                int width = 1400 + static_cast<int>(spacing * size * 30);
                Bench_Frame frame{"korean_sweep", width, static_cast<int>(size * 2.2f * 6) + 40, {},
                                  static_cast<int>(size * 2.2f), {"ko"}, " KR", font, spacing};
                for (const char* line : lines) frame.lines.push_back({line, true, size});
                Ocr_Pass_Result result;
                if (!run_ocr(*engine, render_frame(frame), frame.languages, &result).empty()) {
                    state.SkipWithError("the pass failed");
                    return;
                }
                double cer = character_error_rate(expected_text(frame), joined_texts(result));
                sum += cer;
                worst = std::max(worst, cer);
                frames++;
            }
        }
    }
    state.counters["mean_CER"] = frames ? sum / frames : -1;
    state.counters["worst_CER"] = worst;
    state.SetLabel("letter spacing " + std::to_string(state.range(0)) + "/100 em");
}
BENCHMARK(BM_korean_sweep)->Arg(0)->Arg(15)->Arg(25)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- The worker process ---------------------------------------------------------------------------------------

static int64_t peak_memory_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
    }
    return -1;
}

// Start to ready, the first request after ready, then warm requests; one worker per iteration.
static void BM_worker_process(benchmark::State& state) {
    if (!worker_built()) {
        state.SkipWithError("quenlith-ocr-worker or its models are not built");
        return;
    }
    size_t index = static_cast<size_t>(state.range(0));
    const cv::Mat& image = frame_image(index);
    cv::Mat bgra;
    cv::cvtColor(image, bgra, cv::COLOR_BGR2BGRA);
    std::string request = "{\"id\":1,\"width\":" + std::to_string(bgra.cols) + ",\"height\":" +
                          std::to_string(bgra.rows) + ",\"byteLength\":" + std::to_string(bgra.total() * 4) +
                          ",\"languages\":[\"en\",\"zh-Hans\"]}\n";
    request.append(reinterpret_cast<const char*>(bgra.data), bgra.total() * 4);
    std::vector<double> ready, first, warm;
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
        bool answered = getline(&line, &capacity, replies) > 0;
        ready.push_back(static_cast<double>(monotonic_ns() - start) / 1e6);
        for (int round = 0; round < 4 && answered; round++) {
            int64_t request_start = monotonic_ns();
            write_all_bytes(to_child[1], request);
            answered = getline(&line, &capacity, replies) > 0 && std::strstr(line, "\"ok\":true");
            double elapsed = static_cast<double>(monotonic_ns() - request_start) / 1e6;
            (round == 0 ? first : warm).push_back(elapsed);
        }
        peak_kib = std::max(peak_kib, peak_memory_kib(child));
        close(to_child[1]);
        std::free(line);
        std::fclose(replies);
        int status = 0;
        waitpid(child, &status, 0);
        if (!answered) {
            state.SkipWithError("the worker did not answer");
            return;
        }
        state.SetIterationTime(ready.back() / 1000.0);
    }
    Frame_Figures& f = figures[index];
    f.ready_ms = median(ready);
    f.first_request_ms = median(first);
    f.warm_request_ms = median(warm);
    f.peak_mib = static_cast<double>(peak_kib) / 1024.0;
    state.counters["ready_ms"] = f.ready_ms;
    state.counters["first_request_ms"] = f.first_request_ms;
    state.counters["warm_request_ms"] = f.warm_request_ms;
    state.counters["peak_MiB"] = f.peak_mib;
    state.SetLabel(bench_frames()[index].name);
}
BENCHMARK(BM_worker_process)->DenseRange(0, 2)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- Tesseract ------------------------------------------------------------------------------------------------

// The languages every Tesseract run here reads with, named in the output.
static const char* const tesseract_languages = "eng+chi_sim";

// Pages of each warm run (the first also pays for what Tesseract sets up only when it first reads, the rest are
// timed) and how many processes run them.
static const int tesseract_warm_pages = 7;
static const int tesseract_warm_runs = 3;

// The environment setting that limits Tesseract to the worker's thread count.
static std::string tesseract_thread_limit() {
    const char* threads = std::getenv("QUENLITH_OCR_THREADS");
    return "OMP_THREAD_LIMIT=" + std::string(threads && *threads ? threads : "2");
}

// A scratch folder of this process's own, for the frames and Tesseract's output.
static std::string tesseract_folder() {
    std::string folder =
        (std::filesystem::temp_directory_path() / ("quenlith-bench-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(folder);
    return folder;
}

// Runs Tesseract on `input` (an image, or a text file listing one image path a line) into `output_base`.txt; the
// wall time in ms, or -1 when it failed. Tesseract as users run it: its own defaults, limited to the worker's
// thread count (OpenMP's limit); no wait policy of ours (a passive one makes it several times slower than it is).
static double run_tesseract(const std::string& input, const std::string& output_base) {
    std::string command = tesseract_thread_limit() + " timeout 300 tesseract '" + input + "' '" + output_base +
                          "' -l " + tesseract_languages + " >/dev/null 2>&1";
    int64_t start = monotonic_ns();
    bool ok = std::system(command.c_str()) == 0;
    return ok ? static_cast<double>(monotonic_ns() - start) / 1e6 : -1;
}

// The text Tesseract wrote to `path`, its blank lines (and page separators) left out.
static std::string tesseract_text(const std::string& path) {
    std::string text, line;
    std::ifstream output(path);
    while (std::getline(output, line)) {
        if (line.find_first_not_of(" \t\f\r") == std::string::npos) continue;
        text += (text.empty() ? "" : "\n") + line;
    }
    return text;
}

// Runs Tesseract on `image` `runs` times; the median wall time, and the text of the last run.
static bool time_tesseract(const cv::Mat& image, int runs, double* median_ms, std::string* text) {
    std::string folder = tesseract_folder();
    std::string path = folder + "/frame.png";
    cv::imwrite(path, image);
    std::vector<double> times;
    bool ok = true;
    for (int i = 0; i < runs && ok; i++) {
        times.push_back(run_tesseract(path, folder + "/out"));
        ok = times.back() >= 0;
    }
    *text = tesseract_text(folder + "/out.txt");
    std::filesystem::remove_all(folder);
    *median_ms = median(times);
    return ok;
}

// Runs Tesseract over `list` (a text file of image paths, `pages` lines) with its text written to a pipe, and
// gives when each page ended, in ms from the start. Tesseract writes a page's text as soon as it has read the page
// and puts a form feed before every page after the first, so the first other byte after k form feeds marks the
// end of page k + 1. False when it failed or a page wrote no text (its end is then unknown).
static bool run_tesseract_pages(const std::string& list, int pages, std::vector<double>* ends_ms) {
    // Made before the fork: the child only execs (this process may have other threads, whose locks it would copy).
    std::string thread_limit = tesseract_thread_limit();
    int from_child[2];
    if (pipe(from_child) != 0) return false;
    int64_t start = monotonic_ns();
    pid_t child = fork();
    if (child == 0) {
        dup2(from_child[1], 1);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 2);
        close(from_child[0]);
        execlp("env", "env", thread_limit.c_str(), "timeout", "300", "tesseract", list.c_str(), "-", "-l",
               tesseract_languages, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(from_child[1]);
    ends_ms->assign(static_cast<size_t>(pages), -1);
    size_t separators = 0;
    char buffer[4096];
    for (ssize_t got; (got = read(from_child[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        double now = static_cast<double>(monotonic_ns() - start) / 1e6;
        for (ssize_t i = 0; i < got; i++) {
            if (buffer[i] == '\f') {
                separators++;
            } else if (separators < ends_ms->size() && (*ends_ms)[separators] < 0) {
                (*ends_ms)[separators] = now;
            }
        }
    }
    close(from_child[0]);
    int status = 0;
    waitpid(child, &status, 0);
    bool every_page = std::none_of(ends_ms->begin(), ends_ms->end(), [](double end) { return end < 0; });
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && every_page;
}

// Warm pages: `runs` Tesseract processes each read a list of `image` repeated `pages` times, and every page after
// a process's first is timed from the end of the page before it to its own end. Start-up and the first page are
// in no page's time, so their jitter cannot swing the figure. Appends the pages' times in ms.
static bool time_tesseract_warm(const cv::Mat& image, int pages, int runs, std::vector<double>* page_times) {
    std::string folder = tesseract_folder();
    std::string path = folder + "/frame.png";
    cv::imwrite(path, image);
    std::ofstream list(folder + "/frames.list");
    for (int i = 0; i < pages; i++) list << path << "\n";
    list.close();
    std::vector<double> ends;
    bool ok = true;
    for (int run = 0; run < runs && ok; run++) {
        ok = run_tesseract_pages(folder + "/frames.list", pages, &ends);
        for (size_t i = 1; ok && i < ends.size(); i++) page_times->push_back(ends[i] - ends[i - 1]);
    }
    std::filesystem::remove_all(folder);
    return ok;
}

// A warm page figure stands for a page unless one of these holds; a flagged figure is printed but gives no ratio.
// No page of these frames is read in under a millisecond: a shorter time means two pages' text came out together,
// so the times are when Tesseract flushed its output, not when its pages ended.
static const double tesseract_page_floor_ms = 1;
// Quartiles further apart than this fraction of the median: the middle half of the pages spans more than +-25 %
// around it, which carries any ratio near the target to either side of 1.0.
static const double tesseract_warm_widest_spread = 0.5;

// Why the warm pages' median cannot stand for a page, or empty when it can; `whole_ms` is a whole run on the same
// frame, whose start-up and first page (which pays for more than a warm one) no warm page can outlast unless the
// machine's load changed between the two.
static std::string tesseract_warm_flag(const std::vector<double>& page_times, double whole_ms) {
    double shortest = *std::min_element(page_times.begin(), page_times.end());
    double middle = median(page_times), q1 = quantile(page_times, 0.25), q3 = quantile(page_times, 0.75);
    char reason[200] = "";
    if (shortest < tesseract_page_floor_ms) {
        std::snprintf(reason, sizeof reason, "a page ended %.2f ms after the one before, so pages' text came out "
                      "together and the times are not pages'", shortest);
    } else if (whole_ms > 0 && middle > whole_ms) {
        std::snprintf(reason, sizeof reason, "its %.1f ms is above a whole run's %.1f ms, start-up included, so the "
                      "machine's load changed between them", middle, whole_ms);
    } else if (q3 - q1 > tesseract_warm_widest_spread * middle) {
        std::snprintf(reason, sizeof reason, "its quartiles, %.1f and %.1f ms, lie %.0f %% of it apart, over %.0f %%",
                      q1, q3, 100 * (q3 - q1) / middle, 100 * tesseract_warm_widest_spread);
    }
    return reason;
}

static void BM_tesseract(benchmark::State& state) {
    if (std::system("command -v tesseract >/dev/null 2>&1") != 0) {
        state.SkipWithError("tesseract is not installed");
        return;
    }
    size_t index = static_cast<size_t>(state.range(0));
    const Bench_Frame& frame = bench_frames()[index];
    Frame_Figures& f = figures[index];
    for (auto _ : state) {
        std::string text;
        if (!time_tesseract(frame_image(index), 3, &f.tesseract_ms, &text)) {
            state.SkipWithError("tesseract failed");
            return;
        }
        f.tesseract_cer = character_error_rate(expected_text(frame), text);
        f.tesseract_cer_no_spaces = character_error_rate(without_spaces(expected_text(frame)), without_spaces(text));
        cv::Mat blank(frame.height, frame.width, CV_8UC3, cv::Scalar(255, 255, 255));
        if (!time_tesseract(blank, 3, &f.tesseract_startup_ms, &text)) {
            state.SkipWithError("tesseract failed on a blank frame");
            return;
        }
        std::vector<double> page_times;
        if (!time_tesseract_warm(frame_image(index), tesseract_warm_pages, tesseract_warm_runs, &page_times)) {
            state.SkipWithError("tesseract failed on a list of frames, or a page wrote no text");
            return;
        }
        f.tesseract_warm_ms = median(page_times);
        f.tesseract_warm_q1_ms = quantile(page_times, 0.25);
        f.tesseract_warm_q3_ms = quantile(page_times, 0.75);
        f.tesseract_warm_flag = tesseract_warm_flag(page_times, f.tesseract_ms);
        state.SetIterationTime(f.tesseract_ms / 1000.0);
    }
    state.counters["whole_ms"] = f.tesseract_ms;
    state.counters["startup_ms"] = f.tesseract_startup_ms;
    state.counters["warm_page_ms"] = f.tesseract_warm_ms;
    state.counters["warm_page_q1_ms"] = f.tesseract_warm_q1_ms;
    state.counters["warm_page_q3_ms"] = f.tesseract_warm_q3_ms;
    state.counters["warm_page_flagged"] = f.tesseract_warm_flag.empty() ? 0 : 1;
    state.counters["CER"] = f.tesseract_cer;
    state.counters["CER_no_spaces"] = f.tesseract_cer_no_spaces;
    state.SetLabel(std::string(frame.name) + " " + tesseract_languages);
}
BENCHMARK(BM_tesseract)->DenseRange(0, 2)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- The table --------------------------------------------------------------------------------------------------

static void print_table() {
    const char* threads = std::getenv("QUENLITH_OCR_THREADS");
    std::printf("\nOCR worker per frame (threads %s; Tesseract with -l %s, limited to as many threads; times in ms, "
                "medians; target: ratioWarm <= 1.0 on the 1280x720 and 1920x1080 screenshots)\n",
                threads ? threads : "default", tesseract_languages);
    std::printf("%-17s %7s %7s %7s %7s %7s %7s %8s %8s %8s %8s %9s %8s %8s %10s %10s %7s %7s %7s %9s %7s %8s %9s\n",
                "frame", "det", "rec", "total", "model", "ours", "warm", "first", "ready", "peakMiB", "tess",
                "tessStart", "tessNet", "tessWarm", "tessWarmQ1", "tessWarmQ3", "CER", "CERns", "tessCER", "tessCERns",
                "ratio", "ratioNet", "ratioWarm");
    for (const auto& [index, f] : figures) {
        double net = f.tesseract_ms > 0 && f.tesseract_startup_ms > 0 ? f.tesseract_ms - f.tesseract_startup_ms : -1;
        double warm = f.warm_request_ms >= 0 ? f.warm_request_ms : f.total_ms;
        double ratio = f.tesseract_ms > 0 && warm >= 0 ? warm / f.tesseract_ms : -1;
        double ratio_net = net > 0 && warm >= 0 ? warm / net : -1;
        char ratio_warm[16] = "flagged";
        if (f.tesseract_warm_flag.empty()) {
            std::snprintf(ratio_warm, sizeof ratio_warm, "%.3f",
                          f.tesseract_warm_ms > 0 && warm >= 0 ? warm / f.tesseract_warm_ms : -1);
        }
        std::printf("%-17s %7.1f %7.1f %7.1f %7.1f %7.1f %7.1f %8.1f %8.1f %8.1f %8.1f %9.1f %8.1f %8.1f %10.1f "
                    "%10.1f %7.3f %7.3f %7.3f %9.3f %7.3f %8.3f %9s\n",
                    bench_frames()[index].name, f.det_ms, f.rec_ms, f.total_ms, f.model_ms, f.ours_ms,
                    f.warm_request_ms, f.first_request_ms, f.ready_ms, f.peak_mib, f.tesseract_ms,
                    f.tesseract_startup_ms, net, f.tesseract_warm_ms, f.tesseract_warm_q1_ms, f.tesseract_warm_q3_ms,
                    f.cer, f.cer_no_spaces, f.tesseract_cer, f.tesseract_cer_no_spaces, ratio, ratio_net, ratio_warm);
    }
    std::printf("model = of total, the time inside the model runs alone; ours = the rest of total (our code around "
                "the models: image preparation, crops, decoding, post-processing); warm = a warm request's round trip "
                "through the worker process (frame transfer included). tess = a whole Tesseract run on the frame's "
                "PNG, start-up included; tessStart = a run on a blank frame of the same size (its start-up); tessNet "
                "= tess - tessStart; tessWarm = a page in a Tesseract process already started and past its first "
                "page: %d processes each read a list of the frame's PNG %d times, and each page after the first is "
                "timed from the end of the one before to its own (when its text reaches the pipe), %d pages in all; "
                "tessWarm is their median, tessWarmQ1 and tessWarmQ3 their first and third quartiles. ratio = warm / "
                "tess; ratioNet = warm / tessNet; ratioWarm = warm / tessWarm, both sides warm (total stands in for "
                "warm when the worker process was not timed), or \"flagged\" when tessWarm cannot stand for a page: "
                "a page ended under %.0f ms after the one before (pages' text came out together), tessWarm is above "
                "tess (a whole run, start-up included: the machine's load changed between them), or tessWarmQ3 - "
                "tessWarmQ1 is above %.0f %% of tessWarm (too wide a spread to tell a ratio near 1.0 from one across "
                "it). CER counts spaces, CERns ignores them (Tesseract's chi_sim output puts a space between Chinese "
                "characters, which only CER counts); -1 = not measured.\n",
                tesseract_warm_runs, tesseract_warm_pages, tesseract_warm_runs * (tesseract_warm_pages - 1),
                tesseract_page_floor_ms, 100 * tesseract_warm_widest_spread);
    // In words: how the worker and Tesseract compare, per frame both read, warm against warm.
    for (const auto& [index, f] : figures) {
        double net = f.tesseract_ms - f.tesseract_startup_ms;
        double warm = f.warm_request_ms >= 0 ? f.warm_request_ms : f.total_ms;
        if (!(f.tesseract_ms > 0) || !(f.tesseract_warm_ms > 0)) continue;
        if (warm < 0) {
            // Tesseract alone (the worker's benchmarks left out): nothing to compare, but a flag gives its reason.
            if (!f.tesseract_warm_flag.empty()) {
                std::printf("%s: a warm page of Tesseract (%s, its defaults) is flagged: %s.\n",
                            bench_frames()[index].name, tesseract_languages, f.tesseract_warm_flag.c_str());
            }
            continue;
        }
        // A run less the blank run's start-up can come out at zero or below on a busy machine.
        char net_ratio[96] = "a Tesseract run less its start-up on a blank frame came out at zero or below";
        if (net > 0) {
            std::snprintf(net_ratio, sizeof net_ratio, "%.2fx a Tesseract run less its start-up on a blank frame",
                          warm / net);
        }
        // Without the worker process's figures the ratios stand on the in-process pass, and the words say so.
        std::printf("%s: once both are started, %s takes %.1f ms", bench_frames()[index].name,
                    f.warm_request_ms >= 0 ? "a warm request to the worker" : "a warm pass in process (total)", warm);
        if (f.tesseract_warm_flag.empty()) {
            std::printf(" and a warm page of Tesseract (%s, its defaults) %.1f ms, %.2fx its time (%s, %.2fx a whole "
                        "run, start-up included).",
                        tesseract_languages, f.tesseract_warm_ms, warm / f.tesseract_warm_ms, net_ratio,
                        warm / f.tesseract_ms);
        } else {
            std::printf(" (%s, %.2fx a whole Tesseract run, start-up included); a warm page of Tesseract (%s, its "
                        "defaults) is flagged and compared with nothing: %s.",
                        net_ratio, warm / f.tesseract_ms, tesseract_languages, f.tesseract_warm_flag.c_str());
        }
        std::printf(" It reads with a CER of %.3f against Tesseract's %.3f counting spaces, and %.3f against %.3f "
                    "ignoring them.",
                    f.cer, f.tesseract_cer, f.cer_no_spaces, f.tesseract_cer_no_spaces);
        std::printf("\n");
    }
    std::printf("Tesseract has no Korean or Japanese data here: those frames are the worker's alone.\n");
}

int main(int argc, char** argv) {
    // The worker and the in-process engine read their thread count from here; two unless the caller says.
    setenv("QUENLITH_OCR_THREADS", "2", 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_table();
    return 0;
}
