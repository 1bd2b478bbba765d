// The engine over the real models arranged by the build: loading, detection and batched recognition.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <onnxruntime_c_api.h>

#include "ocr_worker/ocr_worker.h"
#include "support/temp_dir.h"
#include "worker_support.h"

namespace {

struct OcrEngine : testing::Test {
    Recognition_Engine engine;
    void SetUp() override {
        setenv("QUENLITH_OCR_THREADS", "2", 1);
        ASSERT_EQ(create_recognition_engine(models_dir(), "cpu", &engine), "");
    }
    void TearDown() override { free_recognition_engine(&engine); }
};

// Lines of different lengths, so that sorting crops by width reorders them and two batches are needed.
const std::vector<std::string> page_lines = {
    "Reading order matters",   "Short",
    "A much longer line of text that keeps going", "Numbers 12345",
    "Quiet river",             "Seven apples on the table",
    "Monday morning",          "The library opens at nine",
    "Blue",                    "Fresh bread every day",
    "Last line of the page",
};

}  // namespace

TEST_F(OcrEngine, LoadsElevenModelsOnOneProvider) {
    EXPECT_EQ(engine.selected_provider, "cpu");
    EXPECT_EQ(engine.requested_provider, "cpu");
    EXPECT_EQ(engine.thread_count, 2);
    EXPECT_FALSE(engine.detector.input_name.empty());
    EXPECT_FALSE(engine.detector.output_name.empty());
    ASSERT_EQ(engine.recognizers.size(), ocr_recognizer_count);
    for (size_t i = 0; i < ocr_recognizer_count; i++) {
        const Recognizer_Entry& entry = engine.recognizers[i];
        EXPECT_EQ(entry.directory, ocr_recognizer_models[i].directory);
        EXPECT_EQ(entry.model_id, ocr_recognizer_models[i].model_id);
        EXPECT_TRUE(contains_string(entry.dictionary, entry.probe)) << entry.directory;
        // The classes of the file plus the trailing space: the model's width minus its blank.
        size_t classes = entry.directory.rfind("korean", 0) == 0 ? 3689u : 6624u;   // Korean: its own model
        EXPECT_EQ(entry.dictionary.size(), classes) << entry.directory;
        EXPECT_EQ(entry.dictionary.back(), " ");
    }
    free_recognition_engine(&engine);
    EXPECT_EQ(engine.environment, nullptr);
    EXPECT_TRUE(engine.recognizers.empty());
}

// Every recognizer's output has one class per dictionary entry plus the blank: the file's characters, then
// the space class after them. A dictionary one entry short or long would shift every class past the gap (or
// lose the space); the Korean and Japanese dictionaries end with a " " line of their own, which must not be
// taken for the space class. What the Korean model lacks of the general model's punctuation is borrowed.
TEST_F(OcrEngine, OutputClassesMatchTheDictionaries) {
    cv::Mat line(48, 200, CV_8UC3, cv::Scalar(255, 255, 255));
    std::vector<const Recognizer_Entry*> entries;
    for (const Recognizer_Entry& entry : engine.recognizers) entries.push_back(&entry);
    if (engine.japanese.session.session) entries.push_back(&engine.japanese);
    for (const Recognizer_Entry* entry : entries) {
        int padded = 0, resized = 0;
        recognition_widths(line.cols, line.rows, &padded, &resized);
        std::vector<float> values(3 * 48 * static_cast<size_t>(padded), 0.0f);
        const int64_t shape[4] = {1, 3, 48, padded};
        Model_Output output;
        ASSERT_EQ(run_model_session(entry->session, values.data(), shape, &output), "") << entry->directory;
        ASSERT_EQ(output.shape.size(), 3u);
        EXPECT_EQ(output.shape[2], static_cast<int64_t>(entry->dictionary.size()) + 1) << entry->directory;
        free_model_output(&output);
        EXPECT_EQ(entry->dictionary.back(), " ") << entry->directory;
        EXPECT_EQ(entry->restores_word_gaps, entry->model_id == 3) << entry->directory;
    }
    EXPECT_TRUE(engine.recognizers[0].borrowed.empty());
    if (engine.recognizers[3].dictionary.size() != engine.recognizers[0].dictionary.size()) {   // the real Korean model
        EXPECT_EQ(engine.recognizers[3].borrowed, (std::vector<std::string>{"(", ")", ",", ".", "@"}));
    }
}

// A load that fails part-way (here at the last recognizer) keeps none of the sessions it made, and the engine
// holds nothing until a later load succeeds whole.
TEST_F(OcrEngine, AFailedLoadLeavesNoSessions) {
    Temp_Dir dir;
    const std::string missing = "te_PP-OCRv5_mobile_rec_onnx_infer";
    for (const auto& entry : std::filesystem::directory_iterator(models_dir())) {
        std::string name = entry.path().filename().string();
        if (name.front() == '.' || name == missing) continue;
        std::filesystem::create_directory_symlink(entry.path(), std::filesystem::path(dir.path()) / name);
    }
    std::string detector = models_dir() + "/" + ocr_detector_directory + "/inference.onnx";
    engine.model_directory = dir.path();
    EXPECT_EQ(load_models(&engine, detector, "cpu"),
              "OCR recognition model is missing: " + missing + "; run scripts/setup");
    EXPECT_EQ(engine.detector.session, nullptr);
    EXPECT_TRUE(engine.recognizers.empty());

    engine.model_directory = models_dir();
    ASSERT_EQ(load_models(&engine, detector, "cpu"), "");
    EXPECT_NE(engine.detector.session, nullptr);
    EXPECT_EQ(engine.recognizers.size(), ocr_recognizer_count);
    EXPECT_EQ(engine.selected_provider, "cpu");
}

TEST_F(OcrEngine, ReadsAPageOfLinesInReadingOrder) {
    cv::Mat page(720, 1280, CV_8UC3, cv::Scalar(255, 255, 255));
    std::vector<Text_Line> lines;
    for (size_t i = 0; i < page_lines.size(); i++) {
        lines.push_back({page_lines[i], latin_font_path(), 30, cv::Point(40 + static_cast<int>(i % 3) * 30,
                                                                         20 + static_cast<int>(i) * 62)});
    }
    ASSERT_TRUE(draw_text_lines(page, lines, nullptr));

    for (const std::vector<std::string>& tags : {std::vector<std::string>{"en"}, std::vector<std::string>{"ru", "en"}}) {
        Ocr_Pass_Result result;
        ASSERT_EQ(run_ocr(engine, page, tags, &result), "");
        EXPECT_EQ(result.detected_boxes, static_cast<int32_t>(page_lines.size()));
        ASSERT_EQ(result.items.size(), page_lines.size());
        // Every line exactly, word gaps included, in reading order.
        for (size_t i = 0; i < page_lines.size(); i++) {
            EXPECT_EQ(result.items[i].text, page_lines[i]) << i;
        }
        EXPECT_GT(result.det_ms, 0);
        EXPECT_GT(result.rec_ms, 0);
    }

    Ocr_Pass_Result blank;
    ASSERT_EQ(run_ocr(engine, cv::Mat(64, 64, CV_8UC3, cv::Scalar(255, 255, 255)), {}, &blank), "");
    EXPECT_EQ(blank.detected_boxes, 0);
    EXPECT_TRUE(blank.items.empty());
}

TEST_F(OcrEngine, LargeFramesAreScaledDownAndBoxesComeBackInFramePixels) {
    cv::Mat frame(2000, 2000, CV_8UC3, cv::Scalar(255, 255, 255));
    std::vector<cv::Rect> ink;
    ASSERT_TRUE(draw_text_lines(frame, {{"Corner text", latin_font_path(), 60, cv::Point(1300, 1800)}}, &ink));
    std::vector<Text_Box> boxes;
    ASSERT_EQ(detect_text_boxes(engine, frame, &boxes), "");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NEAR(boxes[0].corners[0].x, ink[0].x, 12);
    EXPECT_NEAR(boxes[0].corners[2].y, ink[0].br().y, 16);
    EXPECT_GE(boxes[0].score, 0.45f);

    std::vector<cv::Mat> crops = {crop_text_box(frame, boxes[0])};
    std::vector<Recognition_Result> results;
    ASSERT_EQ(recognize_crops(engine, crops, engine.recognizers[0], &results), "");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].text, "Corner text");
}

// Korean as designed text sets it, letter-spaced or in a monospace font, comes back with exactly its spaces and
// marks: the Korean model reads the lines without spaces and with "'" or '"' for a full stop and in wide gaps,
// the full stops come from the general model's reading where it saw them, and the gaps are spaces only where they
// stand out from the line's own.
TEST_F(OcrEngine, LetterSpacedAndMonospacedKoreanKeepTheirSpacesAndMarks) {
    const std::vector<std::string> lines = {"도서관은 아홉 시에 문을 엽니다.", "우리는 내일 아침 일찍 서울역에서 만나기로 했어요."};
    struct Case {
        const char* face;
        float spacing;   // em
    } cases[] = {{" KR", 0.10f}, {" KR", 0.25f}, {"Mono CJK KR", 0}};
    for (const Case& c : cases) {
        cv::Mat page(200, 1600, CV_8UC3, cv::Scalar(255, 255, 255));
        for (size_t k = 0; k < lines.size(); k++) {
            std::vector<float> centres;
            ASSERT_TRUE(draw_letter_spaced_line(
                page, {lines[k], chinese_font_path(), 32, cv::Point(40, 20 + 90 * static_cast<int>(k)), c.face},
                c.spacing, &centres));
        }
        Ocr_Pass_Result result;
        ASSERT_EQ(run_ocr(engine, page, {"ko"}, &result), "");
        ASSERT_EQ(result.items.size(), lines.size()) << c.face << " " << c.spacing;
        for (size_t k = 0; k < lines.size(); k++) {
            EXPECT_EQ(result.items[k].text, lines[k]) << c.face << " " << c.spacing;
        }
    }
}

// The provider setting as every session sees it: trimmed and lower-cased, empty meaning "auto", unknown names
// refused without any fallback, and the thread count taken from the environment.
TEST(OcrProviderSetting, NormalisedAndCheckedPerSession) {
    const OrtApi* api = ocr_ort_api();
    ASSERT_NE(api, nullptr);
    char** names = nullptr;
    int count = 0;
    OrtStatus* status = api->GetAvailableProviders(&names, &count);
    ASSERT_EQ(status, nullptr);
    std::vector<std::string> available(names, names + count);
    api->ReleaseStatus(api->ReleaseAvailableProviders(names, count));
    bool accelerated = contains_string(available, "CUDAExecutionProvider") ||
                       contains_string(available, "CoreMLExecutionProvider") ||
                       contains_string(available, "OpenVINOExecutionProvider");

    struct Case {
        const char* setting;
        const char* requested;   // nullptr: the setting is refused with `error`
        const char* error;
    } cases[] = {
        {"cpu", "cpu", ""},
        {" \tCPU\r\n", "cpu", ""},
        {"", "auto", ""},
        {"  ", "auto", ""},
        {"Auto", "auto", ""},
        {" GPU ", nullptr, "Unknown QUENLITH_OCR_PROVIDER value: gpu"},
        {"directml", nullptr, "Unknown QUENLITH_OCR_PROVIDER value: directml"},
    };
    setenv("QUENLITH_OCR_THREADS", "5", 1);
    for (const Case& c : cases) {
        OrtSessionOptions* options = nullptr;
        ASSERT_EQ(api->CreateSessionOptions(&options), nullptr);
        Provider_Choice choice;
        std::string error = make_session_options(options, c.setting, &choice);
        api->ReleaseSessionOptions(options);
        if (!c.requested) {
            EXPECT_EQ(error, c.error) << c.setting;
            continue;
        }
        // "auto" tries an accelerated provider the runtime lists (which may fail to attach here); without one it
        // is the CPU. Either way it is never an unknown setting.
        if (std::string(c.requested) == "auto" && accelerated) {
            EXPECT_EQ(error.find("Unknown QUENLITH_OCR_PROVIDER value"), std::string::npos) << c.setting;
            if (error.empty()) {
                EXPECT_EQ(choice.requested_provider, "auto") << c.setting;
            }
            continue;
        }
        EXPECT_EQ(error, "") << c.setting;
        EXPECT_EQ(choice.requested_provider, c.requested) << c.setting;
        EXPECT_EQ(choice.selected_provider, "cpu") << c.setting;
        EXPECT_EQ(choice.thread_count, 5) << c.setting;
    }
    unsetenv("QUENLITH_OCR_THREADS");
    OrtSessionOptions* options = nullptr;
    ASSERT_EQ(api->CreateSessionOptions(&options), nullptr);
    Provider_Choice choice;
    EXPECT_EQ(make_session_options(options, "cpu", &choice), "");
    api->ReleaseSessionOptions(options);
    // Unset: the physical cores this process may use, at most four (never the runtime's one thread).
    EXPECT_EQ(choice.thread_count, ocr_default_thread_count());
    EXPECT_GE(choice.thread_count, 1);
    EXPECT_LE(choice.thread_count, 4);
}
