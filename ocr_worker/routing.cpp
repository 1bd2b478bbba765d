// The recognition pass of one frame: detection once, then the recognizers that the request's language tags
// route to (all of them, in table order, when no tag routes), each over all crops. Every crop keeps the most
// plausible reading: a later recognizer takes a crop over only with an 8 % better quality. Without tags the
// pass stops at the first recognizer whose whole output passes the script acceptance test. The general model
// has no kana: a request that names Japanese and no Chinese has its lines read with the Japanese model in its
// place when that model is installed. A recognizer that lacks punctuation the general model has (the Korean
// one) takes it from the general model's readings of the same crops, which then run once in the pass if they
// did not already, and the Korean readings get their word gaps from the crops (reading_repair.cpp).
#include "ocr_worker/ocr_worker.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "domain/base/thread.h"
#include "domain/base/utf8.h"

// Ten code points of the recognizer's own script reach the cap (10 x 0.025 = 0.25), so script
// match raises a reading's quality by at most a quarter.
static constexpr double script_bonus_per_code_point = 0.025;
static constexpr double script_bonus_cap = 0.25;
static constexpr double takeover_margin = 1.08;
static constexpr float lowest_item_score = 0.35f;

bool contains_string(const std::vector<std::string>& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// ---- Routing ---------------------------------------------------------------------------------------------

static bool in_list(std::string_view value, std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The list only refers to its backing array. At namespace scope that array has static lifetime, so
// the lookups below can use it at any point.
static const std::initializer_list<std::string_view> cyrillic_languages = {
    "ru", "be", "uk", "bg", "kk", "ky", "mk", "mn", "sr", "tg", "tt", "ab", "ady", "kbd", "av", "dar", "inh",
    "ce", "lki", "lez", "tab", "cv", "ba", "mhr", "mo", "udm", "kv", "os", "bua", "xal", "tyv", "sah", "kaa"};
static const std::initializer_list<std::string_view> arabic_languages = {"ar", "fa", "ps", "sd",
                                                                         "ug", "ur", "bal", "prs"};
static const std::initializer_list<std::string_view> devanagari_languages = {
    "hi", "mr", "ne", "sa", "bh", "mai", "ang", "bho", "mah", "sck", "new", "gom", "bgc", "brx", "hne", "doi"};
static const std::initializer_list<std::string_view> latin_languages = {
    "af", "sq", "az", "eu",  "bs", "ca",  "hr",  "cs",  "cy", "da", "nl",  "et",  "fi",  "fr", "gl",
    "de", "hu", "is", "id",  "ga", "it",  "la",  "lv",  "lt", "ms", "mt",  "mi",  "no",  "oc", "pl",
    "pt", "ro", "sk", "sl",  "es", "sw",  "sv",  "tl",  "tr", "uz", "vi",  "pi",  "lb",  "rm", "qu",
    "fo", "fj", "fil", "lug", "ht", "ha", "ig", "kmr", "ln", "dsb", "hsb", "mg", "nb", "nya", "otq",
    "run", "sm", "st", "nso", "tn", "sn", "so", "ty", "to", "tk", "xh", "yo", "yua", "zu"};

// Turns one language tag into model ids, not table positions. The tag is trimmed, lowercased and
// given hyphens for underscores, then the first matching test wins. Script parts are therefore
// tested ahead of language lists: "sr" goes to model 2, but "sr_Latn" leaves at the first test
// with model 1. An empty answer means the tag has no route.
std::vector<int32_t> models_for_language(std::string_view tag) {
    std::string normal = ascii_lower(trim_ascii(tag));
    std::replace(normal.begin(), normal.end(), '_', '-');
    // Without a hyphen, find gives npos and substr keeps the whole tag. The view points into
    // `normal`, which must not change from here on.
    std::string_view primary = std::string_view(normal).substr(0, normal.find('-'));
    auto has = [&](std::string_view part) { return normal.find(part) != std::string::npos; };

    if (has("latn") || normal == "rs-latin") return {1};
    // These scripts must be caught before the language lists: "mn" alone goes to model 2, while
    // "mn-Mong" gets no route, which makes recognizers_for_languages choose the whole table.
    if (has("mong") || has("piqd")) return {};
    if (has("arab")) return {4};
    if (has("deva")) return {5};
    // "chinese-cht" needs the whole-tag test because its primary part is "chinese", which the list
    // below does not hold.
    if (normal == "zh-hans" || normal == "zh-hant" || normal == "chinese-cht" ||
        in_list(primary, {"zh", "ja", "japan", "en", "yue", "lzh"})) {
        return {0};
    }
    if (primary == "ko" || primary == "korean") return {3};
    // Must stay ahead of the Latin list, which holds "az": "az-Cyrl" has to end here with model 2.
    if (in_list(primary, cyrillic_languages) || has("cyrl") || normal == "rs-cyrillic") return {2};
    // Kurdish is written in Latin and in Arabic script, so both models read the crops and
    // merge_readings picks per crop.
    if (primary == "ku") return {1, 4};
    if (primary == "ks") return {4, 5};
    if (in_list(primary, arabic_languages)) return {4};
    if (in_list(primary, devanagari_languages)) return {5};
    if (primary == "th") return {6};
    if (primary == "el") return {7};
    if (primary == "ta") return {8};
    if (primary == "te") return {9};
    if (in_list(primary, latin_languages)) return {1};
    return {};
}

// One Chinese tag settles the answer wherever it stands: {"ja", "en"} gives true, {"ja",
// "zh-Hant"} and an empty list give false. Tags are normalized as in models_for_language, and the
// two must stay in step, or a tag could route one way and be judged another here.
bool japanese_without_chinese(const std::vector<std::string>& languages) {
    bool japanese = false;
    for (const std::string& tag : languages) {
        std::string normal = ascii_lower(trim_ascii(tag));
        std::replace(normal.begin(), normal.end(), '_', '-');
        std::string_view primary = std::string_view(normal).substr(0, normal.find('-'));
        if (primary == "ja" || primary == "japan") japanese = true;
        if (normal == "zh-hans" || normal == "zh-hant" || normal == "chinese-cht" ||
            in_list(primary, {"zh", "yue", "lzh"})) {
            return false;
        }
    }
    return japanese;
}

// Returns a reference into the engine, not a copy, because run_ocr compares its address to tell
// whether the general model itself ran. `position` is not range-checked and must come from
// recognizers_for_languages.
const Recognizer_Entry& recognizer_for_request(const Recognition_Engine& engine, size_t position,
                                               const std::vector<std::string>& languages) {
    const Recognizer_Entry& entry = engine.recognizers[position];
    if (entry.model_id == 0 && engine.japanese.session.session && japanese_without_chinese(languages)) {
        return engine.japanese;
    }
    return entry;
}

// Collects the model ids of all tags, then walks the table, so the result follows table order and
// not tag order. An empty id list stands for "no restriction", which covers both a request without
// tags and one with an unroutable tag. A routed id that has no entry in the table adds no
// position.
std::vector<size_t> recognizers_for_languages(const Recognition_Engine& engine,
                                              const std::vector<std::string>& languages) {
    std::vector<int32_t> ids;
    for (const std::string& tag : languages) {
        std::vector<int32_t> models = models_for_language(tag);
        if (models.empty()) {
            ids.clear();   // one tag without a route: run everything
            break;
        }
        for (int32_t id : models) {
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        }
    }
    std::vector<size_t> positions;
    for (size_t position = 0; position < engine.recognizers.size(); position++) {
        if (ids.empty() || std::find(ids.begin(), ids.end(), engine.recognizers[position].model_id) != ids.end()) {
            positions.push_back(position);
        }
    }
    return positions;
}

// ---- Script counts and acceptance -------------------------------------------------------------------------

struct Code_Point_Range {
    // Both ends belong to the range.
    char32_t first;
    char32_t last;
};

// The arrays are static so that the returned span stays valid after the call. An id outside the
// table gets an empty span: its script count stays 0, so it earns no bonus and cannot pass
// acceptance.
static std::span<const Code_Point_Range> script_ranges(int32_t model_id) {
    static const Code_Point_Range general[] = {{0x3040, 0x30FF}, {0x3400, 0x9FFF}, {0xF900, 0xFAFF}};
    // Only letters beyond ASCII count as Latin script: "Hallo" scores 0 and "Größe" scores 2.
    static const Code_Point_Range latin[] = {{0x00C0, 0x024F}, {0x1E00, 0x1EFF}};
    static const Code_Point_Range cyrillic[] = {{0x0400, 0x052F}};
    static const Code_Point_Range korean[] = {{0x1100, 0x11FF}, {0xAC00, 0xD7AF}};
    static const Code_Point_Range arabic[] = {{0x0600, 0x06FF}, {0x0750, 0x077F}};
    static const Code_Point_Range devanagari[] = {{0x0900, 0x097F}};
    static const Code_Point_Range thai[] = {{0x0E00, 0x0E7F}};
    static const Code_Point_Range greek[] = {{0x0370, 0x03FF}};
    static const Code_Point_Range tamil[] = {{0x0B80, 0x0BFF}};
    static const Code_Point_Range telugu[] = {{0x0C00, 0x0C7F}};
    switch (model_id) {
    case 0: return general;
    case 1: return latin;
    case 2: return cyrillic;
    case 3: return korean;
    case 4: return arabic;
    case 5: return devanagari;
    case 6: return thai;
    case 7: return greek;
    case 8: return tamil;
    case 9: return telugu;
    default: return {};
    }
}

// Counts overlap: a code point can be non-space, letter, ASCII and script at once. "Año 5." for
// model 1 gives 5 non-space, 4 letters (the digit included), 3 ASCII and 1 script.
Script_Counts script_match_counts(std::string_view text, int32_t model_id) {
    Script_Counts counts;
    std::span<const Code_Point_Range> ranges = script_ranges(model_id);
    size_t at = 0;
    while (at < text.size()) {
        char32_t cp = 0;
        size_t length = utf8_decode(text, at, &cp);
        // A malformed sequence decodes as U+FFFD: letter-like, in no script's ranges.
        bool malformed = cp == 0xFFFD && !(length == 3 && text.substr(at, 3) == "\xEF\xBF\xBD");
        at += length;
        if (!malformed && (cp == 0x09 || cp == 0x0A || cp == 0x0D || cp == 0x20)) continue;
        counts.non_space++;
        bool ascii_alnum = (cp >= '0' && cp <= '9') || (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
        if (ascii_alnum) counts.ascii++;
        // The gaps leave out ASCII punctuation, general punctuation (U+2000 to U+206F) and CJK
        // punctuation (U+3000 to U+303F). Everything from U+3040 up counts, which is how a
        // malformed sequence, decoded as U+FFFD, becomes letter-like.
        if (ascii_alnum || (cp >= 0x00C0 && cp <= 0x1FFF) || (cp >= 0x2070 && cp <= 0x2FFF) || cp >= 0x3040) {
            counts.letters++;
        }
        if (malformed) continue;
        for (const Code_Point_Range& range : ranges) {
            if (cp >= range.first && cp <= range.last) {
                counts.script++;
                break;
            }
        }
    }
    return counts;
}

// Judges the output over all crops together. Scores are weighted by letters, so long lines decide:
// 2 letters at 0.9 and 8 at 0.7 give 7.4 / 10 = 0.74, which fails both limits.
bool accept_recognizer_output(const std::vector<Recognition_Result>& results, int32_t model_id) {
    int64_t n = 0, a = 0, l = 0, s = 0;
    double weighted = 0;
    for (const Recognition_Result& result : results) {
        Script_Counts counts = script_match_counts(result.text, model_id);
        n += counts.non_space;
        a += counts.ascii;
        l += counts.letters;
        s += counts.script;
        weighted += static_cast<double>(static_cast<float>(counts.letters) * result.score);
    }
    // Also keeps the division below from meeting zero letters.
    if (l < 3 || n == 0) return false;
    double mean = weighted / static_cast<double>(l);
    double letters = static_cast<double>(l);
    if (model_id == 0) {
        // The general model may pass on ASCII alone, since plain English holds none of its script
        // ranges. Of 10 letters, either 7 must be ASCII or 2 in script.
        return mean >= 0.78 && letters >= 0.55 * static_cast<double>(n) &&
               (static_cast<double>(a) >= 0.7 * letters || static_cast<double>(s) >= 0.2 * letters);
    }
    // There is no ASCII alternative here: unaccented text read by the Latin model is not accepted,
    // and the pass goes on to the next recognizer.
    return mean >= 0.8 && static_cast<double>(s) >= 0.2 * letters;
}

// ---- The pass --------------------------------------------------------------------------------------------

double reading_quality(const Recognition_Result& result, int32_t model_id) {
    Script_Counts counts = script_match_counts(result.text, model_id);
    if (counts.letters == 0) return 0;
    double bonus = std::min(script_bonus_per_code_point * counts.script, script_bonus_cap);
    return static_cast<double>(result.score) * std::sqrt(static_cast<double>(counts.letters)) * (1.0 + bonus);
}

void merge_readings(std::vector<Recognition_Result>& readings, int32_t model_id, bool first,
                    std::vector<Recognition_Result>* kept, std::vector<double>* quality) {
    for (size_t i = 0; i < readings.size() && i < kept->size(); i++) {
        double q = reading_quality(readings[i], model_id);
        if (first || q > (*quality)[i] * takeover_margin) {
            (*kept)[i] = std::move(readings[i]);
            (*quality)[i] = q;
        }
    }
}

// Box i belongs to reading i, so both lists must keep detection order. Texts are moved out, which
// leaves `kept` unfit for further use.
std::vector<Ocr_Item> items_for_readings(const std::vector<Text_Box>& boxes, std::vector<Recognition_Result>& kept) {
    std::vector<Ocr_Item> items;
    for (size_t i = 0; i < boxes.size() && i < kept.size(); i++) {
        // Written as a negated >= so that a NaN score is dropped as well.
        if (kept[i].text.empty() || !(kept[i].score >= lowest_item_score)) continue;
        Ocr_Item item;
        item.corners = boxes[i].corners;
        item.box_score = boxes[i].score;
        item.text = std::move(kept[i].text);
        item.score = kept[i].score;
        items.push_back(std::move(item));
    }
    return items;
}

// On a detection error the result holds only defaults; on a recognition error it also has the
// detection time and box count, but no items.
std::string run_ocr(const Recognition_Engine& engine, const cv::Mat& bgr, const std::vector<std::string>& languages,
                    Ocr_Pass_Result* result) {
    *result = Ocr_Pass_Result{};
    int64_t start = monotonic_ns();
    std::vector<Text_Box> boxes;
    std::string error = detect_text_boxes(engine, bgr, &boxes);
    if (!error.empty()) return error;
    result->det_ms = static_cast<double>(monotonic_ns() - start) / 1e6;
    result->detected_boxes = static_cast<int32_t>(boxes.size());

    start = monotonic_ns();
    std::vector<cv::Mat> crops;
    crops.reserve(boxes.size());
    // One crop per box, in order: the shared index is what ties boxes, crops, readings and
    // qualities together.
    for (const Text_Box& box : boxes) crops.push_back(crop_text_box(bgr, box));

    std::vector<Recognition_Result> kept(crops.size());
    std::vector<double> quality(crops.size(), 0.0);
    std::vector<Recognition_Result> general;   // the general model's readings, once run in this pass
    bool general_read = false;
    if (!crops.empty()) {
        bool first = true;
        for (size_t position : recognizers_for_languages(engine, languages)) {
            const Recognizer_Entry& recognizer = recognizer_for_request(engine, position, languages);
            std::vector<Recognition_Result> readings;
            error = recognize_crops(engine, crops, recognizer, &readings);
            if (!error.empty()) return error;
            // The address is compared, not the model id, so the Japanese entry standing in for the
            // general one does not count as a general reading. The readings are copied because
            // merge_readings moves from them.
            if (&recognizer == &engine.recognizers[0]) {
                general = readings;
                general_read = true;
            }
            // Runs the general model only as a source of characters: these readings are not merged
            // and cannot win a crop.
            if (!recognizer.borrowed.empty() && !general_read) {
                error = recognize_crops(engine, crops, engine.recognizers[0], &general);
                if (!error.empty()) return error;
                general_read = true;
            }
            // Repairs come before acceptance and merging, so both judge the repaired text.
            for (size_t i = 0; i < readings.size(); i++) {
                if (!recognizer.borrowed.empty()) borrow_characters(&readings[i], general[i], recognizer.borrowed);
                if (recognizer.restores_word_gaps) restore_word_gaps(&readings[i], crops[i]);
            }
            // Must be decided before the merge, which moves texts out of `readings`. Even accepted
            // output still goes through the merge, so earlier readings can hold their crops
            // against it.
            bool stop = languages.empty() && accept_recognizer_output(readings, recognizer.model_id);
            merge_readings(readings, recognizer.model_id, first, &kept, &quality);
            if (stop) break;
            first = false;
        }
    }
    // Covers cropping, repairs and merging as well as the model runs.
    result->rec_ms = static_cast<double>(monotonic_ns() - start) / 1e6;

    result->items = items_for_readings(boxes, kept);
    return {};
}

// ---- Warm-up ---------------------------------------------------------------------------------------------------

std::string warm_recognition_engine(const Recognition_Engine& engine) {
    // A model's first runs cost several times a later one (the runtime sizes its memory and prepares its kernels
    // for the shapes it meets), so a user's first scan would wait for that. One pass over a screen-sized frame of
    // text lines of several lengths meets the detector's usual input and the general model's usual batch
    // widths; every other recognizer (the Japanese one too) reads one short crop, which prepares its kernels
    // without holding start-up for a page per model.
    cv::Mat page(720, 1280, CV_8UC3, cv::Scalar(255, 255, 255));
    static const char* const lines[] = {"Quenlith reads foreign text anywhere on the screen.",
                                        "Mark a region, and the words are recognized.", "Every sentence is translated.",
                                        "Click any word.", "Save new words as vocabulary cards for later use.",
                                        "Listen to each card read aloud.", "Monitor mode scans the region."};
    for (size_t i = 0; i < std::size(lines); i++) {
        cv::putText(page, lines[i], cv::Point(40, 70 + 95 * static_cast<int>(i)), cv::FONT_HERSHEY_SIMPLEX,
                    1.0 + 0.1 * static_cast<double>(i % 3), cv::Scalar(0, 0, 0), 2, cv::LINE_AA);
    }
    Ocr_Pass_Result result;
    // The "en" tag routes to model 0 alone, so the page pass does not run the whole table.
    std::string error = run_ocr(engine, page, {"en"}, &result);
    if (!error.empty()) return error;
    // A view into the page, not a copy, over the start of the first line. At 400 x 60 its ratio is
    // about 6.67, close to the recognizer's minimum, so the input is about 320 wide.
    std::vector<cv::Mat> crop{page(cv::Rect(30, 30, 400, 60))};
    std::vector<Recognition_Result> readings;
    for (size_t position = 0; position < engine.recognizers.size(); position++) {
        if (engine.recognizers[position].model_id == 0) continue;   // warmed by the pass above
        error = recognize_crops(engine, crop, engine.recognizers[position], &readings);
        if (!error.empty()) return error;
    }
    // `error` is empty by now, so without a Japanese model the function reports success.
    if (engine.japanese.session.session) error = recognize_crops(engine, crop, engine.japanese, &readings);
    return error;
}

// Adapter from the untyped `data` pointer to run_ocr. The cast is unchecked: `data` must be the
// engine pointer that ocr_pass_for_engine stored.
static std::string run_engine_pass(void* data, const cv::Mat& bgr, const std::vector<std::string>& languages,
                                   Ocr_Pass_Result* result) {
    return run_ocr(*static_cast<const Recognition_Engine*>(data), bgr, languages, result);
}

// The pass borrows the engine without owning it, so the engine must outlive the pass and its
// copies.
Ocr_Pass ocr_pass_for_engine(Recognition_Engine* engine) {
    Ocr_Pass pass;
    pass.data = engine;
    pass.run = run_engine_pass;
    return pass;
}
