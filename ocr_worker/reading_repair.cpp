// Repairs of readings from recognizers whose model lacks classes that the text on screen needs.
//
// The installed Korean recognizer has no class for ".", ",", "(" and ")" (its dictionary lacks them) and never
// emits its space class, so its plain reading of "오늘은 날씨가 정말 좋네요." is "오늘은날씨가정말좋네요".
// Both are mended from what is at hand for the same crop:
//   - punctuation the general model reads and the recognizer's dictionary lacks is taken from the general
//     model's reading, placed where the general model saw it: places are compared in crop columns, since two
//     models need not step through a crop at the same rate. Where the recognizer read a mark of its own there
//     ("'" or '"' for a full stop it has no class for), the borrowed mark takes its place; a mark it read with
//     little confidence where the general model read nothing at all is dropped (it reads the wide gaps of
//     letter-spaced lines as '"');
//   - word gaps come from the crop itself: between two neighbouring characters a run of ink-free columns wider
//     than about a quarter of the ink's height is a space, when it also stands out from the line's own gaps
//     between letters. Hangul syllables are full-width and sit close together, and a space adds about a
//     quarter of the height to the usual gap; but letter spacing (0.1 to 0.25 em, common in designed text)
//     widens every gap past that, so on a line with enough gaps to judge only the clearly wider group counts.
//     (Not used for Japanese, whose kana carry gaps of that width on their own.)
#include "ocr_worker/ocr_worker.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "domain/base/utf8.h"
#include "domain/unicode_properties.h"

static constexpr float borrowed_min_probability = 0.4f;
static constexpr float unconfirmed_mark_max_probability = 0.5f;
static constexpr double word_gap_ratio = 0.255;   // widest ink-free run / ink height
static constexpr double word_gap_group_ratio = 1.9;          // mean wide gap / mean narrow gap of a line
static constexpr size_t word_gap_min_letter_gaps = 4;        // fewer gaps between letters: too few to judge

// The text of character `i` of a reading: from its offset to the next character's (or the text's end).
static std::string_view character_text(const Recognition_Result& reading, size_t i) {
    size_t start = reading.characters[i].offset;
    size_t end = i + 1 < reading.characters.size() ? reading.characters[i + 1].offset : reading.text.size();
    if (start > reading.text.size() || end < start) return {};
    return std::string_view(reading.text).substr(start, std::min(end, reading.text.size()) - start);
}

static bool is_letter_or_digit(std::string_view text) {
    if (text.empty()) return false;
    char32_t cp;
    utf8_decode(text, 0, &cp);
    return rune_is_letter(cp) || rune_is_digit(cp);
}

static bool is_letter(std::string_view text) {
    if (text.empty()) return false;
    char32_t cp;
    utf8_decode(text, 0, &cp);
    return rune_is_letter(cp);
}

// The ASCII mark of a full-width form ("，" for ","), else the text itself: the general model reads the marks
// after CJK characters in their full-width forms, which the recognizers that borrow them write in ASCII.
static std::string ascii_form(std::string_view text) {
    char32_t cp = 0;
    if (!text.empty() && utf8_decode(text, 0, &cp) == text.size() && cp >= 0xFF01 && cp <= 0xFF5E) {
        return std::string(1, static_cast<char>(cp - 0xFEE0));
    }
    return std::string(text);
}

// Rebuilds text, offsets and score from pieces in order.
struct Reading_Piece {
    std::string text;
    int32_t step = 0;
    float probability = 0;
};

static void rebuild_reading(Recognition_Result* reading, const std::vector<Reading_Piece>& pieces) {
    reading->text.clear();
    reading->characters.clear();
    float sum = 0;
    for (const Reading_Piece& piece : pieces) {
        reading->characters.push_back({static_cast<uint32_t>(reading->text.size()), piece.step, piece.probability});
        reading->text += piece.text;
        sum += piece.probability;
    }
    reading->score = pieces.empty() ? 0.0f : sum / static_cast<float>(pieces.size());
}

static std::vector<Reading_Piece> pieces_of(const Recognition_Result& reading) {
    std::vector<Reading_Piece> pieces;
    for (size_t i = 0; i < reading.characters.size(); i++) {
        pieces.push_back({std::string(character_text(reading, i)), reading.characters[i].step,
                          reading.characters[i].probability});
    }
    return pieces;
}

std::vector<std::string> borrowed_punctuation(const std::vector<std::string>& dictionary,
                                              const std::vector<std::string>& general_dictionary) {
    std::vector<std::string> borrowed;
    for (char c = '!'; c <= '~'; c++) {
        bool punctuation = !(c >= '0' && c <= '9') && !(c >= 'A' && c <= 'Z') && !(c >= 'a' && c <= 'z');
        std::string entry(1, c);
        if (punctuation && contains_string(general_dictionary, entry) && !contains_string(dictionary, entry)) {
            borrowed.push_back(entry);
        }
    }
    return borrowed;
}

// Where a character of a reading stands in its crop: the middle of its time step, in crop columns.
static double crop_column(int32_t step, float columns_per_step) {
    return (static_cast<double>(step) + 0.5) * static_cast<double>(columns_per_step);
}

void borrow_characters(Recognition_Result* reading, const Recognition_Result& general,
                       const std::vector<std::string>& borrowed) {
    if (borrowed.empty()) return;
    if (reading->characters.empty() && !reading->text.empty()) return;   // offsets unknown: leave it alone
    // The two models need not step through the crop at the same rate: places are compared in crop columns,
    // and without both rates nothing can be placed.
    double own_rate = reading->crop_columns_per_step;
    double general_rate = general.crop_columns_per_step;
    if (!(own_rate > 0) || !(general_rate > 0)) return;
    double step_width = std::max(own_rate, general_rate);

    struct Placed_Piece {
        Reading_Piece piece;
        double column = 0;
        bool own_mark = false;   // a mark the recognizer read itself (not a letter, digit or space)
    };
    std::vector<Placed_Piece> placed;
    for (Reading_Piece& piece : pieces_of(*reading)) {
        bool mark = piece.text != " " && !is_letter_or_digit(piece.text);
        double column = crop_column(piece.step, reading->crop_columns_per_step);
        placed.push_back({std::move(piece), column, mark});
    }
    bool changed = false;
    std::vector<bool> lent(general.characters.size(), false);   // the general model's marks placed in the reading
    for (size_t g = 0; g < general.characters.size(); g++) {
        const Decoded_Character& candidate = general.characters[g];
        std::string text = ascii_form(character_text(general, g));
        if (candidate.probability < borrowed_min_probability || !contains_string(borrowed, text)) continue;
        double column = crop_column(candidate.step, general.crop_columns_per_step);
        // Never over a letter or digit the recognizer read at the same place (within half a step).
        bool over_letter = std::any_of(placed.begin(), placed.end(), [&](const Placed_Piece& p) {
            return std::fabs(p.column - column) < 0.5 * step_width && is_letter_or_digit(p.piece.text);
        });
        if (over_letter) continue;
        // A mark of the recognizer's own alphabet within a step and a half is its reading of the same mark ("'"
        // for a full stop, "[" for "("): the borrowed one takes its place.
        Placed_Piece* nearest = nullptr;
        for (Placed_Piece& p : placed) {
            double distance = std::fabs(p.column - column);
            if (p.own_mark && distance <= 1.5 * step_width &&
                (!nearest || distance < std::fabs(nearest->column - column))) {
                nearest = &p;
            }
        }
        if (nearest) {
            nearest->piece.text = text;
            nearest->piece.probability = candidate.probability;
            nearest->own_mark = false;
        } else {
            int32_t step = static_cast<int32_t>(std::floor(column / own_rate));   // the step whose columns hold it
            auto at = std::upper_bound(placed.begin(), placed.end(), column,
                                       [](double c, const Placed_Piece& p) { return c < p.column; });
            placed.insert(at, {{text, step, candidate.probability}, column, false});
        }
        lent[g] = true;
        changed = true;
    }
    // A mark the recognizer read with little confidence where the general model read nothing else is no mark: the
    // Korean model reads the wide gaps of letter-spaced lines as '"', and a full stop at times as '"' and "'" side
    // by side (the lent "." took the place of one of them).
    std::vector<Reading_Piece> pieces;
    for (Placed_Piece& p : placed) {
        bool seen = false;
        for (size_t g = 0; g < general.characters.size() && !seen; g++) {
            double column = crop_column(general.characters[g].step, general.crop_columns_per_step);
            seen = !lent[g] && std::fabs(column - p.column) <= 1.5 * step_width;
        }
        if (p.own_mark && p.piece.probability < unconfirmed_mark_max_probability && !seen) {
            changed = true;
            continue;
        }
        pieces.push_back(std::move(p.piece));
    }
    if (changed) rebuild_reading(reading, pieces);
}

// The widest run of ink-free columns between the middles of two time steps.
static int widest_gap(const std::vector<bool>& ink_column, int32_t from_step, int32_t to_step,
                      float columns_per_step) {
    int columns = static_cast<int>(ink_column.size());
    int from = std::clamp(static_cast<int>(std::floor(crop_column(from_step, columns_per_step))), 0, columns);
    int to = std::clamp(static_cast<int>(std::floor(crop_column(to_step, columns_per_step))), from, columns);
    int widest = 0, run = 0;
    for (int x = from; x < to; x++) {
        run = ink_column[static_cast<size_t>(x)] ? 0 : run + 1;
        widest = std::max(widest, run);
    }
    return widest;
}

// The smallest gap that stands out from a line's gaps between letters, or -1 when none does. The gaps are split
// into a narrow and a wide group where they separate best (the largest variance between the groups); the wide
// ones stand out when their mean is at least word_gap_group_ratio times the narrow ones'. A lone median does
// not do: in a line of one-syllable words ("그 사람은 어제 새 책을 두 권 샀다.") most gaps are word gaps.
static double standing_out_gap(std::vector<int> gaps) {
    std::sort(gaps.begin(), gaps.end());
    size_t count = gaps.size();
    std::vector<double> prefix(count + 1, 0.0);
    for (size_t i = 0; i < count; i++) prefix[i + 1] = prefix[i] + gaps[i];
    double best = -1;
    size_t split = 0;
    for (size_t k = 1; k < count; k++) {
        double narrow = prefix[k] / static_cast<double>(k);
        double wide = (prefix[count] - prefix[k]) / static_cast<double>(count - k);
        double between = static_cast<double>(k) * static_cast<double>(count - k) * (wide - narrow) * (wide - narrow);
        if (between > best) {
            best = between;
            split = k;
        }
    }
    double narrow_mean = std::max(prefix[split] / static_cast<double>(split), 0.5);
    double wide_mean = (prefix[count] - prefix[split]) / static_cast<double>(count - split);
    if (wide_mean < word_gap_group_ratio * narrow_mean) return -1;
    // Between the widest narrow gap and the narrowest wide one (their geometric mean).
    return std::sqrt(std::max(static_cast<double>(gaps[split - 1]), 0.5) * static_cast<double>(gaps[split]));
}

void restore_word_gaps(Recognition_Result* reading, const cv::Mat& crop) {
    if (reading->characters.size() < 2 || reading->crop_columns_per_step <= 0 || crop.empty()) return;
    cv::Mat gray, binary;
    if (crop.channels() == 1) gray = crop;
    else cv::cvtColor(crop, gray, crop.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
    // Ink is the smaller of the two classes Otsu's threshold splits the crop into, so that light text on a dark
    // ground works as dark text on a light one.
    cv::threshold(gray, binary, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    int light = cv::countNonZero(binary);
    if (light * 2 > binary.rows * binary.cols) cv::bitwise_not(binary, binary);
    std::vector<bool> ink_column(static_cast<size_t>(binary.cols), false);
    int top = binary.rows, bottom = -1;
    for (int y = 0; y < binary.rows; y++) {
        const uint8_t* row = binary.ptr<uint8_t>(y);
        bool any = false;
        for (int x = 0; x < binary.cols; x++) {
            if (row[x]) {
                ink_column[static_cast<size_t>(x)] = true;
                any = true;
            }
        }
        if (any) {
            top = std::min(top, y);
            bottom = y;
        }
    }
    if (bottom < top) return;
    double min_gap = word_gap_ratio * static_cast<double>(bottom - top + 1);

    // The gap after each character (to the next one), where neither is a space the model read.
    std::vector<Reading_Piece> pieces = pieces_of(*reading);
    std::vector<int> gap_after(pieces.size(), -1);
    std::vector<int> letter_gaps;
    for (size_t i = 1; i < pieces.size(); i++) {
        if (pieces[i].text == " " || pieces[i - 1].text == " ") continue;
        gap_after[i - 1] = widest_gap(ink_column, pieces[i - 1].step, pieces[i].step, reading->crop_columns_per_step);
        if (is_letter(pieces[i - 1].text) && is_letter(pieces[i].text)) letter_gaps.push_back(gap_after[i - 1]);
    }
    // A gap wide for the ink's height is a space only when it also stands out from the line's own gaps: letter
    // spacing (0.1 to 0.25 em) widens every gap past the height rule. Too few gaps to judge: the height rule alone.
    if (letter_gaps.size() >= word_gap_min_letter_gaps) {
        double standing_out = standing_out_gap(letter_gaps);
        min_gap = standing_out < 0 ? std::numeric_limits<double>::infinity() : std::max(min_gap, standing_out);
    }

    std::vector<Reading_Piece> spaced;
    bool changed = false;
    for (size_t i = 0; i < pieces.size(); i++) {
        if (i > 0 && gap_after[i - 1] >= 0 && gap_after[i - 1] >= min_gap) {
            spaced.push_back({" ", pieces[i - 1].step, pieces[i - 1].probability});
            changed = true;
        }
        spaced.push_back(pieces[i]);
    }
    if (changed) {
        float score = reading->score;
        rebuild_reading(reading, spaced);
        reading->score = score;   // the characters read are the same; the score stays theirs
    }
}
