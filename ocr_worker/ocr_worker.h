// The OCR worker: a program of its own that the desktop program starts as a child process and feeds frames
// through its standard input. It loads one text-detection model and ten recognition models on ONNX Runtime,
// announces itself with one ready line, then answers every request (a JSON header line and raw BGRA pixels)
// with exactly one JSON reply line, in request order, until its input ends.
//
// Everything here runs on the worker's one thread; ONNX Runtime may use threads of its own inside a model
// run. Errors are values: procedures that can fail return an error text (empty = success).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "ocr/ocr_wire_limits.h"

struct OrtApi;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;

// ---- Wire protocol --------------------------------------------------------------------------------------

// The limits of a request (ocr_header_max_bytes, ocr_frame_max_side, ocr_frame_max_bytes) are shared with the
// client; a longer header line ends the worker (exit 3).

// Exit codes of the worker.
constexpr int ocr_exit_ok = 0;
constexpr int ocr_exit_init_failed = 1;
constexpr int ocr_exit_usage = 2;
constexpr int ocr_exit_header_too_long = 3;
constexpr int ocr_exit_truncated_frame = 4;
constexpr int ocr_exit_self_test_text = 5;
constexpr int ocr_exit_self_test_routing = 6;

struct Request_Header {
    uint64_t id = 0;
    uint32_t width = 0;                   // pixels, 1..32768
    uint32_t height = 0;                  // pixels, 1..32768
    uint64_t byte_length = 0;             // width * height * 4, at most 512 MiB
    std::vector<std::string> languages;   // language tags in the client's order; may be empty
};

// Finds the quoted key by text search and reads the unsigned decimal after its ":"; nullopt when absent,
// negative, not a number or above UINT64_MAX. Digits stop at the first non-digit (12.5 reads 12).
std::optional<uint64_t> parse_unsigned_field(std::string_view line, std::string_view key);
// Reads the "languages" array; absent key or null give an empty list. Returns the failure text.
std::string parse_languages_field(std::string_view line, std::vector<std::string>* languages);
// Checks id, dimensions, byte length and languages in that order; returns the first failure text.
std::string parse_request_header(std::string_view line, Request_Header* header);

// Byte-wise JSON string escaping (UTF-8 passes unchanged); the result has no surrounding quotes.
std::string json_escape_string(std::string_view text);
// A float in general notation with at most 6 significant digits (printf's %g): 41.2034, 220, 1e-05, -0.
std::string format_json_number(double value);
// Strips spaces, tabs, carriage returns and line feeds at both ends.
std::string_view trim_ascii(std::string_view text);
std::string ascii_lower(std::string_view text);

// One recognized item of a reply: corners top-left, top-right, bottom-right, bottom-left in frame pixels.
struct Ocr_Item {
    std::array<cv::Point2f, 4> corners{};
    float box_score = 0;   // detection score, not written in the reply
    std::string text;      // UTF-8
    float score = 0;       // recognition score
};

struct Ocr_Pass_Result {
    std::vector<Ocr_Item> items;   // reading order
    double det_ms = 0;
    double rec_ms = 0;
    int32_t detected_boxes = 0;
};

// The compact reply lines, each ending in one line feed.
std::string ready_line(double elapsed_ms, std::string_view provider, std::string_view onnx_runtime_version);
std::string result_line(uint64_t id, const Ocr_Pass_Result& result, double total_ms);
std::string error_line(uint64_t id, std::string_view message);

// What the request loop runs on each frame. `run` returns a failure text (empty = success); the loop fills
// nothing itself. Tests give the loop a fake.
struct Ocr_Pass {
    void* data = nullptr;
    std::string (*run)(void* data, const cv::Mat& bgr, const std::vector<std::string>& languages,
                       Ocr_Pass_Result* result) = nullptr;
};

// Serves requests from `input_fd` until it ends, writing replies to `output_fd`. Returns the exit code:
// 0 at the end of input, 3 for an over-long header line, 4 when input ends inside a frame. A rejected header
// that still names a usable byte length has that many frame bytes skipped, so the stream stays in step; when
// input ends right after such a header, that is the normal end (0).
int serve_ocr_requests(int input_fd, int output_fd, Ocr_Pass pass);

// Writes all bytes; failures (a client that went away) are ignored by design.
void write_all_bytes(int fd, std::string_view bytes);

// ---- Models, sessions and execution providers ------------------------------------------------------------

struct Model_Session {
    OrtSession* session = nullptr;   // owned
    std::string input_name;          // the model's first input
    std::string output_name;         // the model's first output
};

struct Recognizer_Entry {
    std::string directory;                // folder name in the model directory
    int32_t model_id = 0;                 // routing id, 0..9 (not the table position)
    std::string probe;                    // one character the dictionary must hold
    Model_Session session;
    std::vector<std::string> dictionary;  // classes from inference.yml, then one " "
    // ASCII punctuation that the general model reads and this dictionary lacks: taken from the general model's
    // reading of the same crop (see borrow_characters). Empty for the general model itself.
    std::vector<std::string> borrowed;
    bool restores_word_gaps = false;      // its model never emits the space class: gaps come from the crop's ink
};

struct Recognition_Engine {
    OrtEnv* environment = nullptr;        // owned, released last
    std::string model_directory;
    std::string requested_provider;       // normalised setting: auto, cpu, cuda, coreml, openvino
    std::string selected_provider;        // cpu, cuda, coreml or openvino
    int32_t thread_count = 0;             // intra-operation threads applied (from the environment, else the default)
    Model_Session detector;
    std::vector<Recognizer_Entry> recognizers;   // in model-table order
    Recognizer_Entry japanese;            // optional: no session when its folder is absent; reads model 0's
                                          // lines for requests that name Japanese and no Chinese
};

struct Provider_Choice {
    std::string requested_provider;
    std::string selected_provider;
    int32_t thread_count = 0;
};

struct Recognizer_Model {
    const char* directory;
    int32_t model_id;
    const char* probe;
};
constexpr size_t ocr_recognizer_count = 10;
extern const Recognizer_Model ocr_recognizer_models[ocr_recognizer_count];
extern const char* const ocr_detector_directory;
// The optional Japanese recognizer (model id 0: it stands in for the general model, see run_ocr).
extern const Recognizer_Model ocr_japanese_model;
// What the failure texts tell the user to run: this platform's set-up command.
extern const char* const ocr_setup_advice;

// The first output of one model run; the caller releases it with free_model_output.
struct Model_Output {
    OrtValue* value = nullptr;
    std::vector<int64_t> shape;
    const float* data = nullptr;
    size_t element_count = 0;
};

// The ONNX Runtime API of the installed library, fetched once; nullptr when the library is too old.
const OrtApi* ocr_ort_api();
std::string onnx_runtime_version();

// Builds the environment, the detector, the ten recognizers and the optional Japanese one on one provider
// (with the CPU retry under "auto"). On failure the engine is left empty. free_recognition_engine releases everything.
std::string create_recognition_engine(std::string_view model_directory, std::string_view provider_setting,
                                      Recognition_Engine* engine);
void free_recognition_engine(Recognition_Engine* engine);
// (Re)loads the detector and the ten recognizers: drops the engine's sessions, then stores the new ones only
// when all eleven load (a failure leaves the engine without sessions).
std::string load_models(Recognition_Engine* engine, const std::string& detector_path,
                        std::string_view provider_setting);
std::string make_session_options(OrtSessionOptions* options, std::string_view provider_setting,
                                 Provider_Choice* choice);
// Reads QUENLITH_OCR_THREADS: the clamped thread count, or 0 when unset or unreadable.
int32_t ocr_thread_count_from_environment();
// The thread count used when QUENLITH_OCR_THREADS gives none: the physical cores this process may run on,
// 1 to 4.
int32_t ocr_default_thread_count();
std::string create_model_session(OrtEnv* environment, const std::string& model_path,
                                 const OrtSessionOptions* options, Model_Session* session);
void free_model_session(Model_Session* session);
// Runs the session on one float tensor made over `values` (no copy).
std::string run_model_session(const Model_Session& session, float* values, std::span<const int64_t> shape,
                              Model_Output* output);
void free_model_output(Model_Output* output);
// Nanoseconds this thread has spent inside model runs (the runtime's Run) since it began: benchmarks tell the
// models' own time from that of the code around them.
int64_t model_run_nanoseconds();
std::string read_character_dict(const std::string& path, std::vector<std::string>* dictionary);
std::string unquote_yaml_scalar(std::string_view text);

// ---- Text detection ----------------------------------------------------------------------------------

struct Text_Box {
    std::array<cv::Point2f, 4> corners{};   // TL, TR, BR, BL in frame pixels (whole numbers)
    float score = 0;                        // mean probability inside the box before enlargement
};

// The model input size for a frame: longest side scaled to at most 1280, sides multiples of 32, >= 32.
cv::Size detector_input_size(int width, int height);
// Checks a detector output shape; fills the probability map size.
std::string detector_map_size(std::span<const int64_t> shape, size_t element_count, int* map_height,
                              int* map_width);
std::string detect_text_boxes(const Recognition_Engine& engine, const cv::Mat& bgr, std::vector<Text_Box>* boxes);
// Post-processing of one probability map (CV_32F, map pixels) into boxes in frame pixels, reading order.
std::vector<Text_Box> boxes_from_probability_map(const cv::Mat& map, int frame_width, int frame_height);
std::array<cv::Point2f, 4> order_box_corners(std::array<cv::Point2f, 4> points);
float box_score(const cv::Mat& map, const std::array<cv::Point2f, 4>& corners);
std::array<cv::Point2f, 4> unclip_box(const std::array<cv::Point2f, 4>& corners, float ratio);
void sort_boxes_reading_order(std::vector<Text_Box>& boxes);

// ---- Crops and recognition ----------------------------------------------------------------------------

// One class the decoder kept: where its text starts in the reading and the time step of the model output
// that read it.
struct Decoded_Character {
    uint32_t offset = 0;    // byte offset of its text in Recognition_Result::text
    int32_t step = 0;       // first time step of its run
    float probability = 0;
};

struct Recognition_Result {
    std::string text;   // UTF-8, possibly empty
    float score = 0;    // mean probability of the kept characters, 0 when none
    std::vector<Decoded_Character> characters;   // one per kept class in text order; empty after reordering
    float crop_columns_per_step = 0;             // crop pixels one time step spans; 0 when not known
};

// The box warped upright with a small margin around it (recognition only; the box itself is unchanged).
cv::Mat crop_text_box(const cv::Mat& bgr, const Text_Box& box);
// Padded and resized widths of a crop of `width` x `height` for the 48-row model input.
void recognition_widths(int width, int height, int* padded_width, int* resized_width);
// Checks a recognizer output shape for a batch of `batch` crops: [batch, time steps, classes].
std::string check_recognizer_output(std::span<const int64_t> shape, size_t element_count, size_t batch);
std::string recognize_crops(const Recognition_Engine& engine, const std::vector<cv::Mat>& crops,
                            const Recognizer_Entry& recognizer, std::vector<Recognition_Result>* results);
// Planar floats (channel 0 plane first), (byte / 255 - mean[c]) / deviation[c], of the first three channels
// of an 8-bit image of 3 or 4 channels.
std::vector<float> normalize_crop(const cv::Mat& image, const float mean[3], const float deviation[3]);
// The same into the caller's buffer: 3 planes of image.rows rows, each row `row_stride` floats from the
// next (row_stride >= image.cols); the floats past image.cols in a row are not written.
void normalize_image_into(const cv::Mat& image, const float mean[3], const float deviation[3], float* values,
                          size_t row_stride);
Recognition_Result ctc_greedy_decode(const float* probabilities, int64_t steps, int64_t classes,
                                     const std::vector<std::string>& dictionary);
// The index of the largest of `count` values, the first one on ties; NaN values are passed over (unless the
// first value is NaN, which then stays the answer). 0 when count is 0.
int64_t first_largest_index(const float* values, int64_t count);
// Drops the spaces at both ends of a reading (a crop's margin can read as one) and keeps score and characters
// in step with the text.
void trim_reading_spaces(Recognition_Result* reading);

// ---- Repairs of readings whose model lacks classes --------------------------------------------------------

// Puts into `reading` each of the `borrowed` characters (or its full-width form) that `general` (the general
// model's reading of the same crop) read with a probability of at least 0.4, where the general model saw it: in
// place of a mark of the reading's own within a step and a half ("'" for "."), else between the reading's
// characters; never over a letter or digit within half a step. Places are crop columns (the middle of a step
// times the reading's crop_columns_per_step); when either reading's is unknown nothing changes. A mark of the
// reading's own with a probability below 0.5 where the general model read nothing else within a step and a half
// (nothing but a mark lent elsewhere) is dropped. Score is the mean of all kept characters' probabilities afterwards.
void borrow_characters(Recognition_Result* reading, const Recognition_Result& general,
                       const std::vector<std::string>& borrowed);
// Inserts a space between two neighbouring characters of `reading` (none there yet) when the crop's widest
// run of ink-free columns between their time steps is at least 0.255 of the height of the crop's ink and, on a
// line with at least 4 such gaps between two letters, also stands out from them: the gaps between letters split
// into a narrow and a wide group, the wide group's mean at least 1.9 times the narrow one's, and the gap is at
// least the geometric mean of the widest narrow gap and the narrowest wide one. Without such a wide group no space
// is added; spaces the model read stay.
void restore_word_gaps(Recognition_Result* reading, const cv::Mat& crop);
// The borrowed punctuation of a recognizer with `dictionary` next to the general model's dictionary.
std::vector<std::string> borrowed_punctuation(const std::vector<std::string>& dictionary,
                                              const std::vector<std::string>& general_dictionary);
// Visual to logical order for the Arabic model: Latin/digit runs keep their order, all else reverses.
std::string reorder_rtl_text(std::string_view text);

// ---- Recognition pass and language routing ----------------------------------------------------------

struct Script_Counts {
    int32_t non_space = 0;   // N
    int32_t ascii = 0;       // A: ASCII letters and digits
    int32_t letters = 0;     // L: letter-like
    int32_t script = 0;      // S: in the model's script ranges
};

std::string run_ocr(const Recognition_Engine& engine, const cv::Mat& bgr, const std::vector<std::string>& languages,
                    Ocr_Pass_Result* result);
std::vector<size_t> recognizers_for_languages(const Recognition_Engine& engine,
                                              const std::vector<std::string>& languages);
std::vector<int32_t> models_for_language(std::string_view tag);
// True when a tag names Japanese and none names Chinese.
bool japanese_without_chinese(const std::vector<std::string>& languages);
// The recognizer that reads a request's lines for table position `position`: the Japanese model in place of
// the general one when it is installed and the request names Japanese without Chinese, else the table's.
const Recognizer_Entry& recognizer_for_request(const Recognition_Engine& engine, size_t position,
                                               const std::vector<std::string>& languages);
Script_Counts script_match_counts(std::string_view text, int32_t model_id);
bool accept_recognizer_output(const std::vector<Recognition_Result>& results, int32_t model_id);
// score x sqrt(letter-like count) x (1 + script bonus); 0 for a reading without letter-like code points.
double reading_quality(const Recognition_Result& result, int32_t model_id);
// Folds one recognizer's readings (moved from) into the kept ones: the first recognizer sets the baseline, a
// later one takes a crop over only with a quality more than 8 % higher.
void merge_readings(std::vector<Recognition_Result>& readings, int32_t model_id, bool first,
                    std::vector<Recognition_Result>* kept, std::vector<double>* quality);
// The reply items in box order: boxes whose kept reading is non-empty and scores at least 0.35 (moved from).
std::vector<Ocr_Item> items_for_readings(const std::vector<Text_Box>& boxes, std::vector<Recognition_Result>& kept);
bool contains_string(const std::vector<std::string>& list, std::string_view text);

// Runs every model of a built engine on made-up input of the usual sizes, so that the first request is as
// quick as later ones. Returns the first model failure.
std::string warm_recognition_engine(const Recognition_Engine& engine);

// Ocr_Pass over a built engine (data = the engine).
Ocr_Pass ocr_pass_for_engine(Recognition_Engine* engine);

// ---- Self-test and entry ---------------------------------------------------------------------------------

int run_ocr_self_test(const Recognition_Engine& engine);
// The whole program: command line, environment, engine, ready line, then self-test or request loop.
int ocr_worker_main(int argc, char** argv);
