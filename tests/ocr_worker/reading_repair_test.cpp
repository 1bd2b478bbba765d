// Repairs of readings whose model lacks classes: punctuation borrowed from the general model's reading, and
// word gaps taken from the crop's ink.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "ocr_worker/ocr_worker.h"

namespace {

struct Piece {
    const char* text;
    int32_t step;
    float probability = 1.0f;
};

Recognition_Result reading_of(const std::vector<Piece>& pieces, float columns_per_step = 0) {
    Recognition_Result reading;
    float sum = 0;
    for (const Piece& piece : pieces) {
        reading.characters.push_back({static_cast<uint32_t>(reading.text.size()), piece.step, piece.probability});
        reading.text += piece.text;
        sum += piece.probability;
    }
    reading.score = pieces.empty() ? 0.0f : sum / static_cast<float>(pieces.size());
    reading.crop_columns_per_step = columns_per_step;
    return reading;
}

const std::vector<std::string> korean_borrowed = {"(", ")", ",", "."};

}  // namespace

TEST(OcrReadingRepair, BorrowedPunctuationIsWhatTheGeneralModelHasAndTheOtherLacks) {
    std::vector<std::string> general = {"a", "(", ")", ",", ".", "!", "0", "中", " "};
    std::vector<std::string> korean = {"a", "!", "[", "한", " "};
    EXPECT_EQ(borrowed_punctuation(korean, general), (std::vector<std::string>{"(", ")", ",", "."}));
    EXPECT_TRUE(borrowed_punctuation(general, general).empty());
}

// The general model's reading of the same crop gives the marks the recognizer cannot read, by time step.
TEST(OcrReadingRepair, PunctuationIsBorrowedByTimeStep) {
    struct Case {
        const char* name;
        std::vector<Piece> reading;
        std::vector<Piece> general;
        const char* expected;
    } cases[] = {
        {"a final full stop", {{"요", 10}}, {{".", 13}}, "요."},
        {"a comma between two characters", {{"1", 10}, {"0", 13}}, {{"1", 10}, {",", 12}, {"0", 13}}, "1,0"},
        {"brackets the recognizer read as its own", {{"[", 4}, {"세", 6}, {"]", 9}}, {{"(", 4}, {")", 9}}, "(세)"},
        {"never over a letter at the same step", {{"다", 7}}, {{".", 7}}, "다"},
        {"not below a chance of 0.4", {{"다", 7}}, {{".", 9, 0.39f}}, "다"},
        {"only what the recognizer lacks", {{"다", 7}}, {{"l", 2}, {"!", 9}}, "다"},
        {"before the first character", {{"다", 7}}, {{"(", 3}}, "(다"},
        {"nothing read by the recognizer", {}, {{".", 3}}, "."},
    };
    for (const Case& c : cases) {
        Recognition_Result reading = reading_of(c.reading);
        borrow_characters(&reading, reading_of(c.general), korean_borrowed);
        EXPECT_EQ(reading.text, c.expected) << c.name;
        for (size_t i = 1; i < reading.characters.size(); i++) {
            EXPECT_LT(reading.characters[i - 1].offset, reading.characters[i].offset) << c.name;
            EXPECT_LE(reading.characters[i - 1].step, reading.characters[i].step) << c.name;
        }
    }
    Recognition_Result stop = reading_of({{"요", 10, 0.9f}});
    borrow_characters(&stop, reading_of({{".", 13, 0.4f}}), korean_borrowed);
    EXPECT_FLOAT_EQ(stop.score, 0.65f);
}

// Glyphs as ink boxes 30 columns wide and 40 rows high, 8 crop columns per time step, each glyph read at the
// step over its middle: gaps of 4 columns inside words, 14 (0.35 of the ink height) between them.
TEST(OcrReadingRepair, WordGapsComeFromTheCropsInk) {
    const int gaps[] = {4, 14, 4, 4, 14};
    const char* glyphs[] = {"오", "늘", "날", "씨", "가", "요"};
    for (bool light_on_dark : {false, true}) {
        cv::Scalar ground = light_on_dark ? cv::Scalar(20, 20, 20) : cv::Scalar(255, 255, 255);
        cv::Scalar ink = light_on_dark ? cv::Scalar(240, 240, 240) : cv::Scalar(0, 0, 0);
        cv::Mat crop(60, 260, CV_8UC3, ground);
        std::vector<Piece> pieces;
        int x = 10;
        for (size_t i = 0; i < std::size(glyphs); i++) {
            cv::rectangle(crop, cv::Rect(x, 10, 30, 40), ink, cv::FILLED);
            pieces.push_back({glyphs[i], (x + 15) / 8});
            if (i < std::size(gaps)) x += 30 + gaps[i];
        }
        Recognition_Result reading = reading_of(pieces, 8);
        float score = reading.score;
        restore_word_gaps(&reading, crop);
        EXPECT_EQ(reading.text, "오늘 날씨가 요") << light_on_dark;
        EXPECT_EQ(reading.score, score);
        EXPECT_EQ(reading.characters.size(), 8u);

        // A space the model read already is not doubled.
        Recognition_Result spaced = reading_of({{"오", 3}, {"늘", 7}, {" ", 9}, {"날", 11}}, 8);
        restore_word_gaps(&spaced, crop);
        EXPECT_EQ(spaced.text, "오늘 날");
    }
    // Without its steps' width (a reading not decoded here) nothing changes.
    cv::Mat blank(40, 100, CV_8UC3, cv::Scalar(255, 255, 255));
    Recognition_Result unknown = reading_of({{"a", 1}, {"b", 9}});
    restore_word_gaps(&unknown, blank);
    EXPECT_EQ(unknown.text, "ab");
}
