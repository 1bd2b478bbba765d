// Repairs of readings from recognizers whose model lacks classes that the text on screen needs.
//
// The installed Korean recognizer has no class for ".", ",", "(" and ")" (its dictionary lacks them) and never
// emits its space class, so its plain reading of "오늘은 날씨가 정말 좋네요." is "오늘은날씨가정말좋네요".
// Both are mended from what is at hand for the same crop:
//   - punctuation the general model reads and the recognizer's dictionary lacks is taken from the general
//     model's reading, placed by time step (both models see the same input columns, so their steps align);
//   - word gaps come from the crop itself: between two neighbouring characters a run of ink-free columns wider
//     than about a quarter of the ink's height is a space. Hangul syllables are full-width and sit close
//     together; a space adds about a quarter of the height to the usual gap. (Not used for Japanese, whose
//     kana carry gaps of that width on their own.)
#include "ocr_worker/ocr_worker.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "domain/base/utf8.h"
#include "domain/unicode_properties.h"

static constexpr float borrowed_min_probability = 0.4f;
static constexpr double word_gap_ratio = 0.255;   // widest ink-free run / ink height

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

void borrow_characters(Recognition_Result* reading, const Recognition_Result& general,
                       const std::vector<std::string>& borrowed) {
    if (borrowed.empty() || general.characters.empty()) return;
    if (reading->characters.empty() && !reading->text.empty()) return;   // offsets unknown: leave it alone
    std::vector<Reading_Piece> pieces = pieces_of(*reading);
    bool changed = false;
    for (size_t g = 0; g < general.characters.size(); g++) {
        const Decoded_Character& candidate = general.characters[g];
        std::string_view text = character_text(general, g);
        if (candidate.probability < borrowed_min_probability || !contains_string(borrowed, text)) continue;
        auto at = std::lower_bound(pieces.begin(), pieces.end(), candidate.step,
                                   [](const Reading_Piece& piece, int32_t step) { return piece.step < step; });
        if (at != pieces.end() && at->step == candidate.step) {
            // The recognizer read something at the same place: a mark of its own alphabet ("[" for "(") gives way,
            // a letter or digit stays.
            if (is_letter_or_digit(at->text)) continue;
            *at = {std::string(text), candidate.step, candidate.probability};
        } else {
            pieces.insert(at, {std::string(text), candidate.step, candidate.probability});
        }
        changed = true;
    }
    if (changed) rebuild_reading(reading, pieces);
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

    std::vector<Reading_Piece> pieces = pieces_of(*reading);
    std::vector<Reading_Piece> spaced;
    bool changed = false;
    for (size_t i = 0; i < pieces.size(); i++) {
        if (i > 0 && pieces[i].text != " " && pieces[i - 1].text != " ") {
            // Centres of the two steps, in crop columns.
            int from = static_cast<int>(std::floor((pieces[i - 1].step + 0.5) * reading->crop_columns_per_step));
            int to = static_cast<int>(std::floor((pieces[i].step + 0.5) * reading->crop_columns_per_step));
            from = std::clamp(from, 0, binary.cols);
            to = std::clamp(to, from, binary.cols);
            int widest = 0, run = 0;
            for (int x = from; x < to; x++) {
                run = ink_column[static_cast<size_t>(x)] ? 0 : run + 1;
                widest = std::max(widest, run);
            }
            if (widest >= min_gap) {
                spaced.push_back({" ", pieces[i - 1].step, pieces[i - 1].probability});
                changed = true;
            }
        }
        spaced.push_back(pieces[i]);
    }
    if (changed) {
        float score = reading->score;
        rebuild_reading(reading, spaced);
        reading->score = score;   // the characters read are the same; the score stays theirs
    }
}
