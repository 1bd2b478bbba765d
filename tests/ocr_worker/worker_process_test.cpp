// The built worker as the desktop program runs it: command line, environment, ready line, a stream of
// requests over real models, exit codes and the self-test.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>
#include <onnxruntime_c_api.h>

#include "ocr_worker/ocr_worker.h"
#include "support/temp_dir.h"
#include "support/text_distance.h"
#include "worker_support.h"

static nlohmann::json parsed(const std::string& line) {
    nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << line;
    return value;
}

static bool runtime_lists(const char* provider) {
    const OrtApi* api = ocr_ort_api();
    char** names = nullptr;
    int count = 0;
    OrtStatus* status = api->GetAvailableProviders(&names, &count);
    if (status) {
        api->ReleaseStatus(status);
        return false;
    }
    bool found = false;
    for (int i = 0; i < count; i++) found = found || std::string(names[i]) == provider;
    api->ReleaseStatus(api->ReleaseAvailableProviders(names, count));
    return found;
}

// A models folder of links to the arranged one, so that a test can break a copy of it.
static void link_models(const std::string& to, const std::vector<std::string>& without = {}) {
    for (const auto& entry : std::filesystem::directory_iterator(models_dir())) {
        std::string name = entry.path().filename().string();
        if (name.front() == '.' || std::find(without.begin(), without.end(), name) != without.end()) continue;
        std::filesystem::create_directory_symlink(entry.path(), std::filesystem::path(to) / name);
    }
}

TEST(OcrWorkerProcess, UsageWithoutModelDirectory) {
    Worker_Run run = run_worker({}, "");
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.standard_error, "Usage: quenlith-ocr-worker <model-directory> [provider]\n");
    EXPECT_EQ(run.standard_output, "");
}

TEST(OcrWorkerProcess, RecognizesRenderedTextInAStreamOfRequests) {
    const std::string english = "The quick brown fox jumps over the lazy dog.";
    const std::string chinese = "今天天气很好，我们去公园散步。";
    cv::Mat page(300, 1280, CV_8UC3, cv::Scalar(255, 255, 255));
    std::vector<cv::Rect> ink;
    ASSERT_TRUE(draw_text_lines(page,
                                {{english, latin_serif_font_path(), 52, cv::Point(30, 40)},
                                 {chinese, chinese_font_path(), 40, cv::Point(60, 170)}},
                                &ink));
    cv::Mat blank(1, 1, CV_8UC3, cv::Scalar(255, 255, 255));
    cv::Mat strip(1, 32768, CV_8UC3, cv::Scalar(255, 255, 255));

    std::string input = worker_request(11, to_bgra(page), {"en", "zh-Hans"});
    input += "\r\n";   // blank line between requests: no reply
    input += worker_request(12, to_bgra(blank), {});
    input += worker_request(13, to_bgra(strip), {"en"});
    // A rejected header whose frame follows: answered, and the frame skipped.
    input += R"({"id":14,"width":2,"height":2,"byteLength":16,"languages":[7]})" "\n" + std::string(16, '\n');
    input += worker_request(15, to_bgra(page), {});
    input += worker_request_header(16, 10, 10, 400, {}) + std::string(100, 'x');   // input ends inside the frame
    Worker_Run run = run_worker({models_dir()}, input);

    EXPECT_EQ(run.exit_code, 4) << run.standard_error;
    nlohmann::json ready = parsed(lines_of(run.standard_output, 0));
    EXPECT_EQ(ready["ready"], true);
    EXPECT_TRUE(ready["initialization"]["elapsedMs"].is_number());
    EXPECT_EQ(ready["runtime"]["provider"], "cpu");
    EXPECT_EQ(ready["runtime"]["onnxRuntime"], onnx_runtime_version());
    EXPECT_EQ(lines_of(run.standard_output, 0).find(' '), std::string::npos);
    if (runtime_lists("CUDAExecutionProvider")) {
        // This runtime offers CUDA but cannot load it here: "auto" warns once and falls back to the CPU.
        EXPECT_EQ(run.standard_error.rfind("Quenlith OCR: accelerated provider initialization failed (", 0), 0u)
            << run.standard_error;
    } else {
        EXPECT_EQ(run.standard_error, "");
    }

    nlohmann::json first = parsed(lines_of(run.standard_output, 1));
    EXPECT_EQ(first["id"], 11);
    ASSERT_EQ(first["ok"], true) << first.dump();
    const nlohmann::json& items = first["result"]["items"];
    ASSERT_EQ(items.size(), 2u) << first.dump();
    EXPECT_EQ(items[0]["text"], english);
    EXPECT_EQ(items[1]["text"], chinese);
    for (size_t i = 0; i < 2; i++) {
        const nlohmann::json& poly = items[i]["poly"];
        ASSERT_EQ(poly.size(), 4u);
        // The box encloses the ink of its line, give or take a few pixels of anti-aliasing.
        EXPECT_LE(poly[0][0].get<double>(), ink[i].x + 6.0);
        EXPECT_LE(poly[0][1].get<double>(), ink[i].y + 6.0);
        EXPECT_GE(poly[2][0].get<double>(), ink[i].br().x - 6.0);
        EXPECT_GE(poly[2][1].get<double>(), ink[i].br().y - 6.0);
        EXPECT_LT(poly[2][1].get<double>(), ink[i].br().y + 30.0);
        EXPECT_GT(items[i]["score"].get<double>(), 0.8);
    }
    EXPECT_EQ(first["result"]["metrics"]["detectedBoxes"], 2);
    EXPECT_EQ(first["result"]["metrics"]["recognizedCount"], 2);

    for (int id : {12, 13}) {
        nlohmann::json empty = parsed(lines_of(run.standard_output, static_cast<size_t>(id - 10)));
        EXPECT_EQ(empty["id"], id);
        EXPECT_EQ(empty["ok"], true);
        EXPECT_EQ(empty["result"]["items"].size(), 0u);
        EXPECT_EQ(empty["result"]["metrics"]["recognizedCount"], 0);
    }
    EXPECT_EQ(lines_of(run.standard_output, 4),
              R"({"id":14,"ok":false,"error":"OCR language list must contain strings"})");
    nlohmann::json untagged = parsed(lines_of(run.standard_output, 5));
    EXPECT_EQ(untagged["id"], 15);
    ASSERT_EQ(untagged["result"]["items"].size(), 2u);
    EXPECT_EQ(untagged["result"]["items"][0]["text"], english);
    EXPECT_EQ(untagged["result"]["items"][1]["text"], chinese);
    EXPECT_EQ(lines_of(run.standard_output, 6),
              R"({"id":16,"ok":false,"error":"OCR input ended before the complete BGRA frame arrived"})");
    EXPECT_EQ(lines_of(run.standard_output, 7), "");
}

// Clean English at the sizes a screen shows comes back exactly, word gaps included: recognition must see
// the white space around each detected line, not a crop cut tight to the ink.
TEST(OcrWorkerProcess, EnglishComesBackExactlyAtScreenSizes) {
    struct Case {
        const char* font;
        float size;
        std::string english;
    };
    std::vector<Case> cases;
    for (const char* font : {"sans", "serif"}) {
        for (float size : {16.0f, 20.0f, 24.0f, 28.0f, 40.0f, 52.0f}) {
            for (const char* text : {"The quick brown fox jumps over the lazy dog", "The library opens at nine",
                                     "Seven apples on the table", "Fresh bread every day"}) {
                cases.push_back({font, size, text});
            }
        }
    }
    std::string input;
    std::vector<cv::Rect> ink;
    for (size_t i = 0; i < cases.size(); i++) {
        cv::Mat page(200, 1280, CV_8UC3, cv::Scalar(255, 255, 255));
        std::string font = std::string(cases[i].font) == "serif" ? latin_serif_font_path() : latin_font_path();
        std::vector<cv::Rect> line_ink;
        ASSERT_TRUE(draw_text_lines(page, {{cases[i].english, font, cases[i].size, cv::Point(30, 60)}}, &line_ink));
        ink.push_back(line_ink[0]);
        input += worker_request(i + 1, to_bgra(page), {"en"});
    }
    Worker_Run run = run_worker({models_dir()}, input);
    EXPECT_EQ(run.exit_code, 0) << run.standard_error;
    for (size_t i = 0; i < cases.size(); i++) {
        nlohmann::json reply = parsed(lines_of(run.standard_output, i + 1));
        SCOPED_TRACE(std::string(cases[i].font) + " " + std::to_string(cases[i].size));
        EXPECT_EQ(reply["id"], i + 1);
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        const nlohmann::json& items = reply["result"]["items"];
        ASSERT_EQ(items.size(), 1u) << reply.dump();
        EXPECT_EQ(items[0]["text"], cases[i].english);
        // The reported box is the detected one: the margin taken for recognition does not leak into it.
        const nlohmann::json& poly = items[0]["poly"];
        EXPECT_GE(poly[0][0].get<double>(), ink[i].x - 0.5 * ink[i].height - 4.0);
        EXPECT_GE(poly[0][1].get<double>(), ink[i].y - 0.5 * ink[i].height - 4.0);
    }
}

// Korean and Japanese are read by their own models: each frame of rendered lines with word gaps and
// punctuation comes back with at most 2 % of its characters wrong, spaces and marks included. The Korean model
// has no space class it ever emits and no ".", ",", "(" or ")": the gaps come from the crop's ink and the marks
// from the general model's reading. Japanese with Chinese named beside it stays with the general model, which
// reads the Chinese line as before.
TEST(OcrWorkerProcess, KoreanAndJapaneseAreReadByTheirOwnModels) {
    struct Case {
        std::vector<std::string> lines;
        const char* face;
        std::vector<std::string> languages;
    } cases[] = {
        {{"오늘은 날씨가 정말 좋네요.", "네, 알겠습니다. 내일 봐요!", "도서관은 아홉 시에 문을 엽니다.",
          "값은 1,000원이고 (세금 포함) 맞아요?"},
         " KR", {"ko"}},
        {{"明日の朝、駅の前で友達を待ちます。", "今日はとても良い天気ですね。", "「本当ですか？」と彼は聞きました。",
          "Quenlith で日本語を読みます。"},
         " JP", {"ja"}},
        {{"図書館は九時に開きます。", "メニューを開いて設定を選びます"}, " JP", {"ja", "en"}},
    };
    std::string input;
    for (size_t i = 0; i < std::size(cases); i++) {
        cv::Mat page(360, 1280, CV_8UC3, cv::Scalar(255, 255, 255));
        std::vector<Text_Line> lines;
        for (size_t k = 0; k < cases[i].lines.size(); k++) {
            lines.push_back({cases[i].lines[k], chinese_font_path(), 36, cv::Point(40, 20 + 80 * static_cast<int>(k)),
                             cases[i].face});
        }
        std::vector<cv::Rect> ink;
        ASSERT_TRUE(draw_text_lines(page, lines, &ink));
        input += worker_request(i + 1, to_bgra(page), cases[i].languages);
    }
    // Japanese beside Chinese: the general model, which reads the Chinese line exactly.
    const std::string chinese = "今天天气很好，我们去公园散步。";
    cv::Mat mixed(200, 1280, CV_8UC3, cv::Scalar(255, 255, 255));
    std::vector<cv::Rect> ink;
    ASSERT_TRUE(draw_text_lines(mixed, {{chinese, chinese_font_path(), 40, cv::Point(60, 60)}}, &ink));
    input += worker_request(std::size(cases) + 1, to_bgra(mixed), {"ja", "zh-Hans"});

    Worker_Run run = run_worker({models_dir()}, input);
    ASSERT_EQ(run.exit_code, 0) << run.standard_error;
    for (size_t i = 0; i < std::size(cases); i++) {
        nlohmann::json reply = parsed(lines_of(run.standard_output, i + 1));
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        std::string expected, actual;
        for (size_t k = 0; k < cases[i].lines.size(); k++) expected += (k ? "\n" : "") + cases[i].lines[k];
        const nlohmann::json& items = reply["result"]["items"];
        for (size_t k = 0; k < items.size(); k++) actual += (k ? "\n" : "") + items[k]["text"].get<std::string>();
        EXPECT_LE(character_error_rate(expected, actual), 0.02) << cases[i].languages[0] << ": " << actual;
    }
    nlohmann::json reply = parsed(lines_of(run.standard_output, std::size(cases) + 1));
    ASSERT_EQ(reply["result"]["items"].size(), 1u) << reply.dump();
    EXPECT_EQ(reply["result"]["items"][0]["text"], chinese);
}

// Writes to a client that went away fail quietly; the worker serves on until its input ends.
TEST(OcrWorkerProcess, AVanishedClientDoesNotKillTheWorker) {
    cv::Mat blank(8, 8, CV_8UC3, cv::Scalar(255, 255, 255));
    std::string input = worker_request(1, to_bgra(blank), {}) + worker_request(2, to_bgra(blank), {"en"});
    Worker_Run run = run_worker({models_dir(), "cpu"}, input, {}, true);
    EXPECT_EQ(run.exit_code, 0) << run.standard_error;
    EXPECT_EQ(run.standard_error, "");
}

TEST(OcrWorkerProcess, SelfTestPassesAndTheLastProviderArgumentWins) {
    Worker_Run run = run_worker({models_dir(), "openvino", "--self-test", "CPU"}, "",
                                {{"QUENLITH_OCR_PROVIDER", "gpu"}});
    ASSERT_EQ(run.exit_code, 0) << run.standard_error;
    EXPECT_EQ(run.standard_error, "");
    EXPECT_EQ(parsed(lines_of(run.standard_output, 0))["runtime"]["provider"], "cpu");
    nlohmann::json reply = parsed(lines_of(run.standard_output, 1));
    EXPECT_EQ(reply["id"], 1);
    bool found = false;
    for (const nlohmann::json& item : reply["result"]["items"]) found = found || item["text"] == "Hello Quenlith";
    EXPECT_TRUE(found) << reply.dump();
    EXPECT_EQ(lines_of(run.standard_output, 2), "");
}

// A general model whose dictionary has every ASCII letter in the other case reads "hELLO qUENLITH".
TEST(OcrWorkerProcess, SelfTestFailsWhenTheTextIsNotReadBackExactly) {
    Temp_Dir dir;
    const std::string general = "PP-OCRv6_small_rec_onnx_infer";
    link_models(dir.path(), {general});
    std::filesystem::create_directory(dir.file(general));
    std::filesystem::create_symlink(models_dir() + "/" + general + "/inference.onnx", dir.file(general) + "/inference.onnx");
    std::string dictionary = read_file_bytes(models_dir() + "/" + general + "/inference.yml");
    for (char& c : dictionary) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // The swap also turns the "character_dict:" key; restore it.
    size_t key = dictionary.find("CHARACTER_DICT:");
    ASSERT_NE(key, std::string::npos);
    dictionary.replace(key, 15, "character_dict:");
    write_file_bytes(dir.file(general) + "/inference.yml", dictionary);

    Worker_Run run = run_worker({dir.path(), "--self-test", "cpu"}, "");
    EXPECT_EQ(run.exit_code, 5);
    EXPECT_EQ(run.standard_error, "Native OCR self-test did not recognize the expected text.\n");
    nlohmann::json reply = parsed(lines_of(run.standard_output, 1));
    EXPECT_EQ(reply["id"], 1);
    ASSERT_EQ(reply["result"]["items"].size(), 1u);
    EXPECT_EQ(reply["result"]["items"][0]["text"], "hELLO qUENLITH");
}

TEST(OcrWorkerProcess, StartupFailures) {
    const std::string prefix = "Quenlith native OCR initialization failed: ";
    struct Case {
        std::vector<std::string> without;   // model folders left out of the models copy
        std::string broken_dictionary;      // folder whose inference.yml lacks its probe
        std::vector<std::string> extra_arguments;
        std::string provider_environment;
        std::string message;
        std::string file_instead = {};   // a folder replaced by a plain file; "." = the models argument itself
    } cases[] = {
        {{"cyrillic_PP-OCRv5_mobile_rec_onnx_infer"}, "", {"--self-test"}, "",
         "OCR recognition model is missing: cyrillic_PP-OCRv5_mobile_rec_onnx_infer; run scripts/setup"},
        {{"te_PP-OCRv5_mobile_rec_onnx_infer"}, "", {}, "",
         "OCR recognition model is missing: te_PP-OCRv5_mobile_rec_onnx_infer; run scripts/setup"},
        {{"PP-OCRv6_small_det_onnx_infer"}, "", {}, "",
         "PP-OCRv6 detection model is missing; run scripts/setup"},
        {{}, "latin_PP-OCRv5_mobile_rec_onnx_infer", {"cpu"}, "",
         "OCR recognition dictionary has the wrong alphabet: latin_PP-OCRv5_mobile_rec_onnx_infer"},
        // The Japanese folder is optional, but one that is there must hold a Japanese model.
        {{}, "japan_PP-OCRv3_rec_onnx_infer", {}, "",
         "OCR recognition dictionary has the wrong alphabet: japan_PP-OCRv3_rec_onnx_infer"},
        {{}, "", {}, " GPU ", "Unknown QUENLITH_OCR_PROVIDER value: gpu"},
        {{}, "", {"coreml"}, "", "Requested ONNX Runtime provider is not available: CoreMLExecutionProvider"},
        {{}, "", {"OpenVINO"}, "", "Requested ONNX Runtime provider is not available: OpenVINOExecutionProvider"},
        // A path through a plain file does not exist: the missing-model texts, not the system's "Not a directory".
        {{}, "", {}, "", "PP-OCRv6 detection model is missing; run scripts/setup", "."},
        {{}, "", {}, "", "PP-OCRv6 detection model is missing; run scripts/setup",
         "PP-OCRv6_small_det_onnx_infer"},
        {{}, "", {}, "",
         "OCR recognition model is missing: cyrillic_PP-OCRv5_mobile_rec_onnx_infer; run scripts/setup",
         "cyrillic_PP-OCRv5_mobile_rec_onnx_infer"},
    };
    for (const Case& c : cases) {
        Temp_Dir dir;
        std::vector<std::string> without = c.without;
        if (!c.broken_dictionary.empty()) without.push_back(c.broken_dictionary);
        if (!c.file_instead.empty() && c.file_instead != ".") without.push_back(c.file_instead);
        if (c.file_instead != ".") link_models(dir.path(), without);
        if (!c.file_instead.empty() && c.file_instead != ".") write_file_bytes(dir.file(c.file_instead), "x");
        if (!c.broken_dictionary.empty()) {
            std::string folder = dir.file(c.broken_dictionary);
            std::filesystem::create_directory(folder);
            std::filesystem::create_symlink(models_dir() + "/" + c.broken_dictionary + "/inference.onnx",
                                            folder + "/inference.onnx");
            write_file_bytes(folder + "/inference.yml", "character_dict:\n  - a\n  - b\n");
        }
        if (c.file_instead == ".") write_file_bytes(dir.file("models"), "x");
        std::vector<std::string> arguments{c.file_instead == "." ? dir.file("models") : dir.path()};
        arguments.insert(arguments.end(), c.extra_arguments.begin(), c.extra_arguments.end());
        Worker_Run run = run_worker(arguments, "", {{"QUENLITH_OCR_PROVIDER", c.provider_environment}});
        EXPECT_EQ(run.exit_code, 1) << c.message;
        EXPECT_EQ(run.standard_output, "") << c.message;
        // Under "auto" a runtime that lists an accelerated provider first warns about it, then fails on the CPU.
        std::string last_line = run.standard_error.substr(run.standard_error.rfind('\n', run.standard_error.size() - 2) + 1);
        if (run.standard_error.find('\n') == run.standard_error.size() - 1) last_line = run.standard_error;
        EXPECT_EQ(last_line, prefix + c.message + "\n") << run.standard_error;
    }
}

TEST(OcrWorkerProcess, NamedCudaProviderNeverFallsBack) {
    Worker_Run run = run_worker({models_dir(), " CUDA "}, "");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.standard_output, "");
    EXPECT_EQ(run.standard_error.find("falling back"), std::string::npos) << run.standard_error;
    if (!runtime_lists("CUDAExecutionProvider")) {
        EXPECT_EQ(run.standard_error, "Quenlith native OCR initialization failed: Requested ONNX Runtime provider is "
                                      "not available: CUDAExecutionProvider\n");
    } else {
        EXPECT_EQ(run.standard_error.rfind("Quenlith native OCR initialization failed: ", 0), 0u);
    }
}
