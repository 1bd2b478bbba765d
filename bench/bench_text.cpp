// Text processing throughput: 1 MB of Chinese, Japanese, Vietnamese and English text cut into sentences and each
// sentence into words (MB/s per script, shown as bytes_per_second), and the start-up cost of the built-in
// lexicons, which are searched in place: the first look-up costs the same as any later one.
//
// With a real text file per language the same figures come from it, with the target beside each:
//   bench_text --chinese=FILE --japanese=FILE
// (one text per line; tools/text_corpus.py writes such a file from the installed interface translations).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "domain/document.h"
#include "domain/word_boundaries/word_boundaries.h"

static constexpr size_t megabyte = 1 << 20;

// Samples repeated (with a running number so that texts differ) until the text reaches 1 MB.
static std::vector<Document_Line> one_megabyte_of(const std::vector<std::string>& samples, size_t* bytes) {
    std::vector<Document_Line> lines;
    *bytes = 0;
    for (size_t i = 0; *bytes < megabyte; i++) {
        Document_Line line;
        line.text = samples[i % samples.size()] + " " + std::to_string(i);
        *bytes += line.text.size() + 1;
        lines.push_back(std::move(line));
    }
    return lines;
}

static void segment_and_cut(benchmark::State& state, const std::vector<std::string>& samples, Word_Segmenter segmenter) {
    size_t bytes = 0;
    std::vector<Document_Line> lines = one_megabyte_of(samples, &bytes);
    size_t words = 0;
    for (auto _ : state) {
        std::vector<Translation_Unit> units = sentences_for_lines(lines);
        words = 0;
        for (const Translation_Unit& unit : units) {
            std::vector<Span> spans;
            if (segmenter == Word_Segmenter::None) append_words(spans, unit.source_text, 0, int64_t(unit.source_text.size()));
            else spans = word_spans(unit.source_text, segmenter);
            words += spans.size();
        }
        benchmark::DoNotOptimize(words);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.counters["words"] = double(words);
}

static void BM_Chinese(benchmark::State& state) {
    segment_and_cut(state, {"南京市长江大桥是中国第一座自行设计和建造的双层铁路公路两用桥。",
                            "研究生命起源是一个重要的科学问题，我们的研究从北京大学开始。",
                            "中华人民共和国的首都是北京，上海市是最大的城市。"},
                    Word_Segmenter::Chinese);
}

static void BM_Japanese(benchmark::State& state) {
    segment_and_cut(state, {"私の名前は中野です。今日はいい天気ですね。",
                            "東京都の大学で日本語の文法を研究しています。",
                            "コーヒーを飲みながら新聞を読むのが毎朝の習慣です。"},
                    Word_Segmenter::Japanese);
}

static void BM_Vietnamese(benchmark::State& state) {
    segment_and_cut(state, {"Tôi là sinh viên đại học. Chúng tôi uống cà phê mỗi sáng.",
                            "Người học sinh đang học định luật bảo toàn và chuyển hoá năng lượng.",
                            "Hà Nội là thủ đô của nước Cộng hoà Xã hội chủ nghĩa Việt Nam."},
                    Word_Segmenter::Vietnamese);
}

static void BM_English(benchmark::State& state) {
    segment_and_cut(state, {"Dr. Smith arrived at 3.50 p.m. and left. The quick brown fox jumps over the lazy dog.",
                            "He said \u201CStop.\u201D Then he left, e.g. without a word. Really?!",
                            "Mrs. Jones paid 12 dollars for the U.S. edition of the book."},
                    Word_Segmenter::None);
}

// The first look-up in each built-in lexicon: no parsing, index or allocation happens at start, so this is one
// hash, one bisection and one comparison.
static void BM_LexiconStartup(benchmark::State& state) {
    Lexicon lexicons[] = {chinese_lexicon(), vietnamese_lexicon(), japanese_lexicon()};
    const char* keys[] = {"长江大桥", "sinh vie\xCC\x82n", "UC1:A"};
    Lexicon lexicon = lexicons[state.range(0)];
    for (auto _ : state) benchmark::DoNotOptimize(lexicon_lookup(lexicon, keys[state.range(0)]));
    state.counters["bytes"] = double(lexicon.size);
    state.counters["entries"] = double(lexicon_read_u32(lexicon, 0));
    state.SetLabel(state.range(0) == 0 ? "Chinese" : state.range(0) == 1 ? "Vietnamese" : "Japanese");
}

// ---- Real text files ---------------------------------------------------------------------------

struct Corpus {
    std::vector<std::string> lines;
    size_t bytes = 0;  // line bytes plus one per line break
};

static bool read_corpus(const char* path, Corpus* corpus) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        corpus->bytes += line.size() + 1;
        corpus->lines.push_back(std::move(line));
    }
    return !corpus->lines.empty();
}

// Megabytes (10^6 bytes) per second, printed beside the target.
static void report_rate(benchmark::State& state, size_t bytes, double target_mb_per_s, size_t words) {
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.counters["MB/s"] = benchmark::Counter(double(bytes) * double(state.iterations()) / 1e6,
                                                benchmark::Counter::kIsRate);
    state.counters["words"] = double(words);
    char label[64];
    std::snprintf(label, sizeof label, "target >= %g MB/s", target_mb_per_s);
    state.SetLabel(target_mb_per_s > 0 ? label : "no target");
}

// Word spans of every line of the file, one call per line.
static void corpus_words(benchmark::State& state, const Corpus* corpus, Word_Segmenter segmenter, double target) {
    size_t words = 0;
    for (auto _ : state) {
        words = 0;
        for (const std::string& line : corpus->lines) words += word_spans(line, segmenter).size();
        benchmark::DoNotOptimize(words);
    }
    report_rate(state, corpus->bytes, target, words);
}

// The corpus as the Reader's document lines.
static std::vector<Document_Line> document_lines(const Corpus& corpus) {
    std::vector<Document_Line> lines;
    for (const std::string& text : corpus.lines) {
        Document_Line line;
        line.text = text;
        lines.push_back(std::move(line));
    }
    return lines;
}

// The Reader's flow: the lines cut into sentences, then each sentence into words.
static void corpus_sentences_then_words(benchmark::State& state, const Corpus* corpus, Word_Segmenter segmenter,
                                        double target) {
    std::vector<Document_Line> lines = document_lines(*corpus);
    size_t words = 0;
    for (auto _ : state) {
        std::vector<Translation_Unit> units = sentences_for_lines(lines);
        words = 0;
        for (const Translation_Unit& unit : units) words += word_spans(unit.source_text, segmenter).size();
        benchmark::DoNotOptimize(words);
    }
    report_rate(state, corpus->bytes, target, words);
}

// The Reader's sentence pass alone: the lines cut into sentences, with no target of its own (it is the part
// of the flow above that the words figure does not hold).
static void corpus_sentences(benchmark::State& state, const Corpus* corpus) {
    std::vector<Document_Line> lines = document_lines(*corpus);
    size_t sentences = 0;
    for (auto _ : state) {
        std::vector<Translation_Unit> units = sentences_for_lines(lines);
        sentences = units.size();
        benchmark::DoNotOptimize(units.data());
    }
    report_rate(state, corpus->bytes, 0, 0);
    state.counters.erase("words");
    state.counters["sentences"] = double(sentences);
}

static void register_corpus(const char* name, const Corpus* corpus, Word_Segmenter segmenter, double target) {
    std::string words = std::string(name) + "_File_Words";
    std::string flow = std::string(name) + "_File_Sentences_Then_Words";
    benchmark::RegisterBenchmark(words.c_str(), corpus_words, corpus, segmenter, target)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(flow.c_str(), corpus_sentences_then_words, corpus, segmenter, target)
        ->Unit(benchmark::kMillisecond);
    std::string sentences = std::string(name) + "_File_Sentences";
    benchmark::RegisterBenchmark(sentences.c_str(), corpus_sentences, corpus)->Unit(benchmark::kMillisecond);
}

// Registered first, so that the single look-up runs before any other benchmark has touched the blocks: its time
// is the whole start-up cost (page faults included), next to the steady-state look-up below.
BENCHMARK(BM_LexiconStartup)->DenseRange(0, 2)->Iterations(1);
BENCHMARK(BM_LexiconStartup)->DenseRange(0, 2);
BENCHMARK(BM_Chinese)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Japanese)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vietnamese)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_English)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    static Corpus chinese_corpus, japanese_corpus;
    struct Option {
        const char* flag;
        Corpus* corpus;
        const char* name;
        Word_Segmenter segmenter;
        double target;  // MB/s
    } options[] = {{"--chinese=", &chinese_corpus, "Chinese", Word_Segmenter::Chinese, 26},
                   {"--japanese=", &japanese_corpus, "Japanese", Word_Segmenter::Japanese, 10}};
    int kept = 1;
    for (int i = 1; i < argc; i++) {
        bool taken = false;
        for (Option& option : options) {
            size_t n = std::strlen(option.flag);
            if (std::strncmp(argv[i], option.flag, n) != 0) continue;
            if (!read_corpus(argv[i] + n, option.corpus)) {
                std::fprintf(stderr, "bench_text: cannot read a text from %s\n", argv[i] + n);
                return 2;
            }
            register_corpus(option.name, option.corpus, option.segmenter, option.target);
            taken = true;
        }
        if (!taken) argv[kept++] = argv[i];
    }
    argc = kept;
    if (chinese_corpus.lines.empty() || japanese_corpus.lines.empty())
        std::fprintf(stderr, "bench_text: give --chinese=FILE and --japanese=FILE for the figures on real text "
                             "(tools/text_corpus.py zh_CN and ja write such files)\n");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
