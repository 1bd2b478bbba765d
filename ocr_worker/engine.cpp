// The recognition engine: the ONNX Runtime environment, the detector and the ten recognizers with their
// character dictionaries, all on one execution provider.
//
// Invariant: an engine either holds all eleven sessions on one provider or none: a load first drops what the
// engine held and stores the new sessions only when all eleven were created.
#include "ocr_worker/ocr_worker.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include <sched.h>

#include <onnxruntime_c_api.h>

#include "domain/base/thread.h"

const Recognizer_Model ocr_recognizer_models[ocr_recognizer_count] = {
    {"PP-OCRv6_small_rec_onnx_infer", 0, "日"},
    {"cyrillic_PP-OCRv5_mobile_rec_onnx_infer", 2, "ї"},
    {"latin_PP-OCRv5_mobile_rec_onnx_infer", 1, "é"},
    {"korean_PP-OCRv5_mobile_rec_onnx_infer", 3, "한"},
    {"arabic_PP-OCRv5_mobile_rec_onnx_infer", 4, "ش"},
    {"devanagari_PP-OCRv5_mobile_rec_onnx_infer", 5, "अ"},
    {"th_PP-OCRv5_mobile_rec_onnx_infer", 6, "ก"},
    {"el_PP-OCRv5_mobile_rec_onnx_infer", 7, "Ω"},
    {"ta_PP-OCRv5_mobile_rec_onnx_infer", 8, "அ"},
    {"te_PP-OCRv5_mobile_rec_onnx_infer", 9, "అ"},
};
const char* const ocr_detector_directory = "PP-OCRv6_small_det_onnx_infer";
const Recognizer_Model ocr_japanese_model = {"japan_PP-OCRv3_rec_onnx_infer", 0, "あ"};
const char* const ocr_setup_advice = "run scripts/setup";
static constexpr int32_t korean_model_id = 3;

// ---- Runtime access ------------------------------------------------------------------------------------------

const OrtApi* ocr_ort_api() {
    // Asked once: the API table of the version our headers describe, or nullptr from an older library.
    static const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
    return api;
}

std::string onnx_runtime_version() {
    const char* version = OrtGetApiBase()->GetVersionString();
    return version ? version : "";
}

// Turns a runtime status into an error text and releases it; empty for success.
static std::string status_text(OrtStatus* status) {
    if (!status) return {};
    const OrtApi* api = ocr_ort_api();
    std::string text = api->GetErrorMessage(status);
    api->ReleaseStatus(status);
    if (text.empty()) text = "ONNX Runtime call failed";
    return text;
}

static std::string available_providers(std::vector<std::string>* providers) {
    providers->clear();
    const OrtApi* api = ocr_ort_api();
    char** names = nullptr;
    int count = 0;
    std::string error = status_text(api->GetAvailableProviders(&names, &count));
    if (!error.empty()) return error;
    for (int i = 0; i < count; i++) providers->emplace_back(names[i]);
    return status_text(api->ReleaseAvailableProviders(names, count));
}

// ---- Session options -------------------------------------------------------------------------------------

int32_t ocr_thread_count_from_environment() {
    const char* value = std::getenv("QUENLITH_OCR_THREADS");
    if (!value) return 0;
    // Like strtol: leading white space, an optional sign, digits up to the first non-digit.
    const char* at = value;
    while (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\v' || *at == '\f' || *at == '\r') at++;
    bool negative = false;
    if (*at == '+' || *at == '-') negative = *at++ == '-';
    if (*at < '0' || *at > '9') return 0;
    int64_t number = 0;
    for (; *at >= '0' && *at <= '9'; at++) {
        number = number * 10 + (*at - '0');
        if (number > static_cast<int64_t>(INT32_MAX) + 1) return 0;
    }
    if (negative) number = -number;
    if (number > INT32_MAX || number < INT32_MIN) return 0;
    return static_cast<int32_t>(std::clamp<int64_t>(number, 1, 32));
}

int32_t ocr_default_thread_count() {
    // ONNX Runtime's own default is one thread per physical core; this build does not apply it (it runs on
    // one thread), so the worker sets it. Only cores this process may run on count (a worker pinned to two
    // cores gets two threads), and more than four threads no longer pay for themselves on these models.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return 1;
    std::vector<std::pair<std::string, std::string>> cores;   // (package, core) of each allowed CPU
    int32_t logical = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        logical++;
        std::string topology = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        std::ifstream package_file(topology + "physical_package_id");
        std::ifstream core_file(topology + "core_id");
        std::pair<std::string, std::string> core;
        if (!(package_file >> core.first) || !(core_file >> core.second)) {
            core = {"cpu", std::to_string(cpu)};   // no topology: count the CPU as a core of its own
        }
        if (std::find(cores.begin(), cores.end(), core) == cores.end()) cores.push_back(core);
    }
    int32_t physical = cores.empty() ? logical : static_cast<int32_t>(cores.size());
    return std::clamp<int32_t>(physical, 1, 4);
}

static bool has_provider(const std::vector<std::string>& providers, std::string_view name) {
    return contains_string(providers, name);
}

std::string make_session_options(OrtSessionOptions* options, std::string_view provider_setting,
                                 Provider_Choice* choice) {
    const OrtApi* api = ocr_ort_api();
    *choice = Provider_Choice{};
    std::string setting = ascii_lower(trim_ascii(provider_setting));
    if (setting.empty()) setting = "auto";

    int32_t threads = ocr_thread_count_from_environment();
    if (threads == 0) threads = ocr_default_thread_count();
    std::string error = status_text(api->SetIntraOpNumThreads(options, threads));
    if (error.empty()) error = status_text(api->SetInterOpNumThreads(options, 1));
    if (error.empty()) error = status_text(api->AddSessionConfigEntry(options, "session.use_env_allocators", "1"));
    // Threads of a model run wait for each other by sleeping, not spinning: the worker shares the machine with
    // whatever the user reads in, and spinning threads take the cores that the run's other threads need.
    if (error.empty()) error = status_text(api->AddSessionConfigEntry(options, "session.intra_op.allow_spinning", "0"));
    if (error.empty()) error = status_text(api->SetSessionGraphOptimizationLevel(options, ORT_ENABLE_ALL));
    // Frames and text lines come in every size: a memory plan kept per input shape would make the first run of
    // each new shape slower than the ones after it.
    if (error.empty()) error = status_text(api->DisableMemPattern(options));
    if (!error.empty()) return error;

    std::vector<std::string> providers;
    error = available_providers(&providers);
    if (!error.empty()) return error;
    std::string selected = "cpu";
    bool is_auto = setting == "auto";
    if (setting == "cuda" || (is_auto && has_provider(providers, "CUDAExecutionProvider"))) {
        if (!has_provider(providers, "CUDAExecutionProvider")) {
            return "Requested ONNX Runtime provider is not available: CUDAExecutionProvider";
        }
        OrtCUDAProviderOptions cuda{};
        cuda.device_id = 0;
        cuda.cudnn_conv_algo_search = OrtCudnnConvAlgoSearchHeuristic;
        cuda.gpu_mem_limit = SIZE_MAX;
        cuda.arena_extend_strategy = 0;
        cuda.do_copy_in_default_stream = 1;
        cuda.has_user_compute_stream = 0;
        cuda.user_compute_stream = nullptr;
        cuda.default_memory_arena_cfg = nullptr;
        cuda.tunable_op_enable = 0;
        error = status_text(api->SessionOptionsAppendExecutionProvider_CUDA(options, &cuda));
        if (!error.empty()) return error;
        selected = "cuda";
    } else if (setting == "coreml" || (is_auto && has_provider(providers, "CoreMLExecutionProvider"))) {
        if (!has_provider(providers, "CoreMLExecutionProvider")) {
            return "Requested ONNX Runtime provider is not available: CoreMLExecutionProvider";
        }
        error = status_text(api->SessionOptionsAppendExecutionProvider(options, "CoreML", nullptr, nullptr, 0));
        if (!error.empty()) return error;
        selected = "coreml";
    } else if (setting == "openvino" || (is_auto && has_provider(providers, "OpenVINOExecutionProvider"))) {
        if (!has_provider(providers, "OpenVINOExecutionProvider")) {
            return "Requested ONNX Runtime provider is not available: OpenVINOExecutionProvider";
        }
        error = status_text(api->SessionOptionsAppendExecutionProvider(options, "OpenVINO", nullptr, nullptr, 0));
        if (!error.empty()) return error;
        selected = "openvino";
    } else if (setting != "auto" && setting != "cpu") {
        return "Unknown QUENLITH_OCR_PROVIDER value: " + setting;
    }
    choice->requested_provider = setting;
    choice->selected_provider = selected;
    choice->thread_count = threads;
    return {};
}

// ---- Sessions --------------------------------------------------------------------------------------------

static std::string copy_runtime_name(OrtStatus* status, char* name, OrtAllocator* allocator, std::string* out) {
    std::string error = status_text(status);
    if (!error.empty()) return error;
    *out = name ? name : "";
    if (name) return status_text(ocr_ort_api()->AllocatorFree(allocator, name));
    return {};
}

std::string create_model_session(OrtEnv* environment, const std::string& model_path,
                                 const OrtSessionOptions* options, Model_Session* session) {
    const OrtApi* api = ocr_ort_api();
    Model_Session made;
    std::string error = status_text(api->CreateSession(environment, model_path.c_str(), options, &made.session));
    if (!error.empty()) return error;
    OrtAllocator* allocator = nullptr;
    error = status_text(api->GetAllocatorWithDefaultOptions(&allocator));
    char* name = nullptr;
    if (error.empty()) {
        OrtStatus* status = api->SessionGetInputName(made.session, 0, allocator, &name);
        error = copy_runtime_name(status, name, allocator, &made.input_name);
    }
    if (error.empty()) {
        name = nullptr;
        OrtStatus* status = api->SessionGetOutputName(made.session, 0, allocator, &name);
        error = copy_runtime_name(status, name, allocator, &made.output_name);
    }
    if (!error.empty()) {
        free_model_session(&made);
        return error;
    }
    free_model_session(session);
    *session = std::move(made);
    return {};
}

void free_model_session(Model_Session* session) {
    if (session->session) ocr_ort_api()->ReleaseSession(session->session);
    *session = Model_Session{};
}

static thread_local int64_t thread_model_run_ns = 0;

int64_t model_run_nanoseconds() {
    return thread_model_run_ns;
}

std::string run_model_session(const Model_Session& session, float* values, std::span<const int64_t> shape,
                              Model_Output* output) {
    const OrtApi* api = ocr_ort_api();
    free_model_output(output);
    size_t count = 1;
    for (int64_t dimension : shape) count *= static_cast<size_t>(dimension);

    OrtMemoryInfo* memory = nullptr;
    std::string error = status_text(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory));
    if (!error.empty()) return error;
    OrtValue* input = nullptr;
    error = status_text(api->CreateTensorWithDataAsOrtValue(memory, values, count * sizeof(float), shape.data(),
                                                            shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                                                            &input));
    api->ReleaseMemoryInfo(memory);
    if (!error.empty()) return error;

    const char* input_names[] = {session.input_name.c_str()};
    const char* output_names[] = {session.output_name.c_str()};
    OrtValue* result = nullptr;
    int64_t run_start = monotonic_ns();
    error = status_text(api->Run(session.session, nullptr, input_names, &input, 1, output_names, 1, &result));
    thread_model_run_ns += monotonic_ns() - run_start;
    api->ReleaseValue(input);
    if (!error.empty()) return error;
    output->value = result;

    OrtTensorTypeAndShapeInfo* info = nullptr;
    error = status_text(api->GetTensorTypeAndShape(result, &info));
    size_t rank = 0;
    if (error.empty()) error = status_text(api->GetDimensionsCount(info, &rank));
    if (error.empty()) {
        output->shape.assign(rank, 0);
        error = status_text(api->GetDimensions(info, output->shape.data(), rank));
    }
    if (error.empty()) error = status_text(api->GetTensorShapeElementCount(info, &output->element_count));
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    if (error.empty()) error = status_text(api->GetTensorElementType(info, &type));
    if (info) api->ReleaseTensorTypeAndShapeInfo(info);
    if (error.empty() && type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) error = "OCR model output is not a float tensor";
    void* data = nullptr;
    if (error.empty()) error = status_text(api->GetTensorMutableData(result, &data));
    if (!error.empty()) {
        free_model_output(output);
        return error;
    }
    output->data = static_cast<const float*>(data);
    return {};
}

void free_model_output(Model_Output* output) {
    if (output->value) ocr_ort_api()->ReleaseValue(output->value);
    *output = Model_Output{};
}

// ---- Character dictionaries ----------------------------------------------------------------------------

std::string unquote_yaml_scalar(std::string_view text) {
    std::string_view value = trim_ascii(text);
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
        std::string_view inside = value.substr(1, value.size() - 2);
        std::string out;
        for (size_t i = 0; i < inside.size(); i++) {
            out.push_back(inside[i]);
            if (inside[i] == '\'' && i + 1 < inside.size() && inside[i + 1] == '\'') i++;
        }
        return out;
    }
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        std::string_view inside = value.substr(1, value.size() - 2);
        std::string out;
        for (size_t i = 0; i < inside.size(); i++) {
            if (inside[i] != '\\' || i + 1 == inside.size()) {
                out.push_back(inside[i]);
                continue;
            }
            char next = inside[++i];
            if (next == 'n') out.push_back('\n');
            else if (next == 't') out.push_back('\t');
            else if (next == 'r') out.push_back('\r');
            else out.push_back(next);
        }
        return out;
    }
    return std::string(value);
}

std::string read_character_dict(const std::string& path, std::vector<std::string>* dictionary) {
    dictionary->clear();
    std::ifstream file(path, std::ios::binary);
    if (!file) return "Could not open recognition inference.yml";
    std::string line;
    bool in_list = false;
    while (std::getline(file, line)) {
        if (!in_list) {
            in_list = trim_ascii(line) == "character_dict:";
            continue;
        }
        if (line.size() < 4 || line.compare(0, 4, "  - ") != 0) break;
        dictionary->push_back(unquote_yaml_scalar(std::string_view(line).substr(4)));
    }
    if (dictionary->empty()) return "Recognition character dictionary is empty";
    dictionary->push_back(" ");
    return {};
}

// ---- Engine ----------------------------------------------------------------------------------------------

// "" when `path` is an existing regular file (links followed); "missing" when it does not exist; else the
// system's error text. A path through something that is not a folder (the models "folder" is a file) does
// not exist either: the runtime reports it as not found, not as a failure.
static std::string regular_file_state(const std::filesystem::path& path, bool want_directory_allowed) {
    std::error_code code;
    std::filesystem::file_status status = std::filesystem::status(path, code);
    if (status.type() == std::filesystem::file_type::not_found) return "missing";
    if (code) return code.message();
    if (!std::filesystem::exists(status)) return "missing";
    if (want_directory_allowed) return std::filesystem::is_directory(status) ? "missing" : "";
    return std::filesystem::is_regular_file(status) ? "" : "missing";
}

struct Options_Holder {
    OrtSessionOptions* options = nullptr;
    ~Options_Holder() {
        if (options) ocr_ort_api()->ReleaseSessionOptions(options);
    }
};

// Loads one recognizer of the model folder into `entry`: its files, dictionary (with the probe checked) and
// session on the detector's provider.
static std::string load_recognizer(const Recognition_Engine& engine, const Recognizer_Model& model,
                                   std::string_view provider_setting, const Provider_Choice& detector_choice,
                                   Recognizer_Entry* entry) {
    const OrtApi* api = ocr_ort_api();
    std::filesystem::path folder = std::filesystem::path(engine.model_directory) / model.directory;
    std::filesystem::path model_file = folder / "inference.onnx";
    std::filesystem::path config_file = folder / "inference.yml";
    std::string missing = "OCR recognition model is missing: " + std::string(model.directory) + "; " +
                          ocr_setup_advice;
    std::string state = regular_file_state(model_file, false);
    if (state == "missing") return missing;
    if (!state.empty()) return state;
    state = regular_file_state(config_file, true);
    if (state == "missing") return missing;
    if (!state.empty()) return state;

    entry->directory = model.directory;
    entry->model_id = model.model_id;
    entry->probe = model.probe;
    std::string error = read_character_dict(config_file.string(), &entry->dictionary);
    if (!error.empty()) return error;
    if (!contains_string(entry->dictionary, entry->probe)) {
        return "OCR recognition dictionary has the wrong alphabet: " + std::string(model.directory);
    }
    Options_Holder options;
    error = status_text(api->CreateSessionOptions(&options.options));
    if (!error.empty()) return error;
    Provider_Choice choice;
    error = make_session_options(options.options, provider_setting, &choice);
    if (!error.empty()) return error;
    if (choice.selected_provider != detector_choice.selected_provider) {
        return "Detection and recognition selected different execution providers";
    }
    return create_model_session(engine.environment, model_file.string(), options.options, &entry->session);
}

std::string load_models(Recognition_Engine* engine, const std::string& detector_path,
                        std::string_view provider_setting) {
    const OrtApi* api = ocr_ort_api();
    // Drop what was loaded before: a failed load must never leave a half-filled engine in use.
    free_model_session(&engine->detector);
    for (Recognizer_Entry& entry : engine->recognizers) free_model_session(&entry.session);
    engine->recognizers.clear();
    free_model_session(&engine->japanese.session);
    engine->japanese = Recognizer_Entry{};

    Options_Holder detector_options;
    std::string error = status_text(api->CreateSessionOptions(&detector_options.options));
    if (!error.empty()) return error;
    Provider_Choice detector_choice;
    error = make_session_options(detector_options.options, provider_setting, &detector_choice);
    if (!error.empty()) return error;
    Model_Session detector;
    error = create_model_session(engine->environment, detector_path, detector_options.options, &detector);
    if (!error.empty()) return error;

    std::vector<Recognizer_Entry> recognizers;
    Recognizer_Entry japanese;
    auto fail = [&](std::string text) {
        free_model_session(&detector);
        for (Recognizer_Entry& entry : recognizers) free_model_session(&entry.session);
        free_model_session(&japanese.session);
        return text;
    };
    // The Japanese model is optional: without its folder Japanese is read by the general model alone.
    std::error_code code;
    bool with_japanese =
        std::filesystem::exists(std::filesystem::path(engine->model_directory) / ocr_japanese_model.directory, code);

    // Sessions are independent of each other: they are created on a few threads at once (most of start-up is
    // reading and optimising the models). Each slot is filled by one thread; the first failure in table order
    // is the one reported, as a load one after the other would report it.
    size_t count = ocr_recognizer_count + (with_japanese ? 1 : 0);
    recognizers.resize(ocr_recognizer_count);
    std::vector<std::string> errors(count);
    std::atomic<size_t> next{0};
    auto load_some = [&] {
        for (size_t i = next++; i < count; i = next++) {
            bool is_japanese = i == ocr_recognizer_count;
            errors[i] = load_recognizer(*engine, is_japanese ? ocr_japanese_model : ocr_recognizer_models[i],
                                        provider_setting, detector_choice,
                                        is_japanese ? &japanese : &recognizers[i]);
        }
    };
    size_t helpers = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 4) - 1;
    std::vector<std::thread> threads;
    for (size_t h = 0; h < helpers; h++) threads.emplace_back(load_some);
    load_some();
    for (std::thread& thread : threads) thread.join();
    for (const std::string& failure : errors) {
        if (!failure.empty()) return fail(failure);
    }

    // What each recognizer borrows from the general model (table position 0) and which one needs its word gaps
    // restored: the Korean model never emits its space class.
    for (Recognizer_Entry& entry : recognizers) {
        if (entry.model_id == 0) continue;
        entry.borrowed = borrowed_punctuation(entry.dictionary, recognizers[0].dictionary);
        entry.restores_word_gaps = entry.model_id == korean_model_id;
    }
    engine->detector = std::move(detector);
    engine->recognizers = std::move(recognizers);
    engine->japanese = std::move(japanese);
    engine->requested_provider = detector_choice.requested_provider;
    engine->selected_provider = detector_choice.selected_provider;
    engine->thread_count = detector_choice.thread_count;
    return {};
}

std::string create_recognition_engine(std::string_view model_directory, std::string_view provider_setting,
                                      Recognition_Engine* engine) {
    free_recognition_engine(engine);
    const OrtApi* api = ocr_ort_api();
    if (!api) {
        return "the installed ONNX Runtime " + onnx_runtime_version() + " does not offer API version " +
               std::to_string(ORT_API_VERSION);
    }
    std::string error = status_text(api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "Quenlith OCR", &engine->environment));
    if (!error.empty()) return error;
    // One CPU memory arena for all sessions (they never run at the same time), instead of one per session that
    // each keeps the most it ever needed: the worker's memory then stays near that of its largest model run.
    OrtMemoryInfo* memory = nullptr;
    error = status_text(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory));
    if (error.empty()) {
        error = status_text(api->CreateAndRegisterAllocator(engine->environment, memory, nullptr));
        api->ReleaseMemoryInfo(memory);
    }
    if (!error.empty()) {
        free_recognition_engine(engine);
        return error;
    }
    engine->model_directory = std::string(model_directory);

    std::string detector_path =
        (std::filesystem::path(engine->model_directory) / ocr_detector_directory / "inference.onnx").string();
    if (!regular_file_state(detector_path, false).empty()) {
        free_recognition_engine(engine);
        return std::string("PP-OCRv6 detection model is missing; ") + ocr_setup_advice;
    }

    std::string setting = ascii_lower(trim_ascii(provider_setting));
    error = load_models(engine, detector_path, provider_setting);
    if (!error.empty()) {
        std::vector<std::string> providers;
        std::string providers_error = available_providers(&providers);
        bool accelerated = has_provider(providers, "CUDAExecutionProvider") ||
                           has_provider(providers, "CoreMLExecutionProvider") ||
                           has_provider(providers, "OpenVINOExecutionProvider");
        if (!providers_error.empty() || (!setting.empty() && setting != "auto") || !accelerated) {
            free_recognition_engine(engine);
            return error;
        }
        std::string warning = "Quenlith OCR: accelerated provider initialization failed (" + error +
                               "); falling back to CPU\n";
        std::fputs(warning.c_str(), stderr);
        std::fflush(stderr);
        error = load_models(engine, detector_path, "cpu");
        if (!error.empty()) {
            free_recognition_engine(engine);
            return error;
        }
    }
    return {};
}

void free_recognition_engine(Recognition_Engine* engine) {
    for (Recognizer_Entry& entry : engine->recognizers) free_model_session(&entry.session);
    engine->recognizers.clear();
    free_model_session(&engine->japanese.session);
    free_model_session(&engine->detector);
    if (engine->environment) ocr_ort_api()->ReleaseEnv(engine->environment);
    *engine = Recognition_Engine{};
}
