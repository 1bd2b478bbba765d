// Repairs of readings whose model lacks classes: punctuation borrowed from the general model's reading, and
// word gaps taken from the crop's ink.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "domain/base/utf8.h"
#include "ocr_worker/ocr_worker.h"
#include "worker_support.h"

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

// The general model's reading of the same crop gives the marks the recognizer cannot read. Places are compared
// in crop columns (the middle of a step times the reading's columns per step), since the two models need not
// step through a crop at the same rate: here the recognizer steps 4 columns at a time and the general model 8
// (when both step 8 columns, the same places have the same steps).
TEST(OcrReadingRepair, PunctuationIsBorrowedByCropPosition) {
    struct Case {
        const char* name;
        std::vector<Piece> reading;   // 4 crop columns per step
        std::vector<Piece> general;   // 8 crop columns per step
        const char* expected;
    } cases[] = {
        // Columns: "요" at step 20 stands at column 82, the general model's "." at step 11 at column 92.
        {"a final full stop", {{"요", 20}}, {{".", 11}}, "요."},
        {"a comma between two characters", {{"1", 20}, {"0", 26}}, {{"1", 10}, {",", 12}, {"0", 13}}, "1,0"},
        {"placed by column, not by step (step 11 of the general model is column 92, after step 20)",
         {{"요", 20}, {"다", 30}}, {{".", 11}}, "요.다"},
        {"brackets the recognizer read as its own", {{"[", 8}, {"세", 12}, {"]", 18}}, {{"(", 4}, {")", 9}}, "(세)"},
        {"its own mark for a full stop a step away", {{"요", 40}, {"'", 47, 0.6f}}, {{".", 24}}, "요."},
        {"its own mark for a full stop a step away on the other side", {{"요", 40}, {"\"", 49, 0.6f}}, {{".", 24}}, "요."},
        {"never over a letter in the same column", {{"다", 15}}, {{".", 7}}, "다"},
        {"a letter at the same step number is elsewhere in the crop", {{"다", 7}}, {{".", 7}}, "다."},
        {"not below a chance of 0.4", {{"다", 14}}, {{".", 9, 0.39f}}, "다"},
        {"only what the recognizer lacks", {{"다", 14}}, {{"l", 2}, {"!", 9}}, "다"},
        {"a full-width form as its ASCII mark", {{"네", 4}, {"알", 20}}, {{"，", 5}}, "네,알"},
        {"before the first character", {{"다", 14}}, {{"(", 3}}, "(다"},
        {"two marks side by side both stay", {{"요", 40}}, {{".", 22}, {".", 23}, {".", 24}}, "요..."},
        {"nothing read by the recognizer", {}, {{".", 3}}, "."},
        // A mark the recognizer read with little confidence where the general model read nothing is no mark
        // (the Korean model reads the wide gaps of letter-spaced lines as '"'); a confident one stays, and so does
        // one where the general model read something it cannot lend.
        {"an unconfirmed unsure mark is dropped", {{"로", 40}, {"\"", 46, 0.33f}, {"했", 52}}, {}, "로했"},
        {"a sure mark stays", {{"요", 40}, {"!", 46, 0.9f}}, {}, "요!"},
        {"an unsure mark the general model saw stays", {{"요", 40}, {"'", 46, 0.4f}}, {{"'", 23}}, "요'"},
        {"two marks of its own for one lent full stop", {{"요", 40}, {"\"", 48, 0.28f}, {"'", 50, 0.53f}}, {{".", 25}},
         "요."},
    };
    for (const Case& c : cases) {
        Recognition_Result reading = reading_of(c.reading, 4);
        borrow_characters(&reading, reading_of(c.general, 8), korean_borrowed);
        EXPECT_EQ(reading.text, c.expected) << c.name;
        for (size_t i = 1; i < reading.characters.size(); i++) {
            EXPECT_LT(reading.characters[i - 1].offset, reading.characters[i].offset) << c.name;
            EXPECT_LE(reading.characters[i - 1].step, reading.characters[i].step) << c.name;
        }
    }
    // A borrowed mark gets the recognizer's step whose columns hold the place where the general model saw it:
    // "." at the general model's step 11 (column 92) is in the recognizer's step 23 (columns 92 to 95).
    Recognition_Result stop = reading_of({{"요", 20, 0.9f}}, 4);
    borrow_characters(&stop, reading_of({{".", 11, 0.4f}}, 8), korean_borrowed);
    ASSERT_EQ(stop.characters.size(), 2u);
    EXPECT_EQ(stop.characters[1].step, 23);
    EXPECT_FLOAT_EQ(stop.score, 0.65f);

    // Without both models' columns per step no place can be compared: nothing is borrowed or dropped.
    for (auto [own, general] : {std::pair{0.0f, 8.0f}, std::pair{4.0f, 0.0f}}) {
        Recognition_Result reading = reading_of({{"요", 20}, {"\"", 24, 0.3f}}, own);
        borrow_characters(&reading, reading_of({{".", 11}}, general), korean_borrowed);
        EXPECT_EQ(reading.text, "요\"") << own << " " << general;
    }
}

// The gap rule on lines drawn in real fonts, code point by code point with letter spacing: each syllable is read
// at the step over its middle (4 crop columns per step), with no space, as the Korean model reads. A gap is a
// space when it is wide for the ink's height and, on a line with enough gaps between letters to judge, also
// stands out from the line's own gaps.
TEST(OcrReadingRepair, KoreanWordGapsStandOutFromTheLinesOwnGaps) {
    const std::string sans = chinese_font_path();
    struct Case {
        const char* name;
        std::string line;
        const char* face;
        float spacing;   // em
    } cases[] = {
        {"plain", "오늘은 날씨가 정말 좋네요", " KR", 0},
        {"plain, longer", "우리는 내일 아침 일찍 서울역에서 만나기로 했어요", " KR", 0},
        {"letter spacing 0.10 em", "오늘은 날씨가 정말 좋네요", " KR", 0.10f},
        {"letter spacing 0.15 em", "도서관은 아홉 시에 문을 엽니다", " KR", 0.15f},
        {"letter spacing 0.20 em", "우리는 내일 아침 일찍 서울역에서 만나기로 했어요", " KR", 0.20f},
        {"letter spacing 0.25 em", "학생들이 교실에서 열심히 공부하고 있다", " KR", 0.25f},
        {"one-syllable words, most gaps word gaps", "그 사람은 어제 새 책을 두 권 샀다", " KR", 0.15f},
        {"a monospace font", "오늘은 날씨가 정말 좋네요", "Mono CJK KR", 0},
        {"a monospace font with letter spacing", "도서관은 아홉 시에 문을 엽니다", "Mono CJK KR", 0.15f},
        {"no spaces", "학생들이교실에서열심히공부하고있다", " KR", 0},
        {"no spaces, letter-spaced", "학생들이교실에서열심히공부하고있다", " KR", 0.25f},
        {"no spaces, monospace and letter-spaced", "도서관은아홉시에문을엽니다", "Mono CJK KR", 0.20f},
        {"too few gaps to judge: the height rule alone", "내일 봐요", " KR", 0},
    };
    const float columns_per_step = 4;
    for (const Case& c : cases) {
        cv::Mat crop(56, 1200, CV_8UC3, cv::Scalar(255, 255, 255));
        std::vector<float> centres;
        ASSERT_TRUE(draw_letter_spaced_line(crop, {c.line, sans, 30, cv::Point(12, 4), c.face}, c.spacing, &centres));
        std::string unspaced = c.line;
        std::erase(unspaced, ' ');
        std::vector<Piece> pieces;
        std::vector<std::string> syllables;
        for (size_t at = 0, i = 0; at < unspaced.size(); i++) {
            char32_t code_point = 0;
            size_t length = utf8_decode(unspaced, at, &code_point);
            syllables.push_back(unspaced.substr(at, length));
            at += length;
        }
        ASSERT_EQ(syllables.size(), centres.size()) << c.name;
        for (size_t i = 0; i < syllables.size(); i++) {
            pieces.push_back({syllables[i].c_str(), static_cast<int32_t>(centres[i] / columns_per_step)});
        }
        Recognition_Result reading = reading_of(pieces, columns_per_step);
        restore_word_gaps(&reading, crop);
        EXPECT_EQ(reading.text, c.line) << c.name;
    }

    // A space the model read stays, even where its gap does not stand out (no letter spacing to measure against).
    cv::Mat crop(56, 600, CV_8UC3, cv::Scalar(255, 255, 255));
    std::vector<float> centres;
    ASSERT_TRUE(draw_letter_spaced_line(crop, {"학생들이교실에서", sans, 30, cv::Point(12, 4), " KR"}, 0.25f, &centres));
    const char* syllables[] = {"학", "생", "들", "이", "교", "실", "에", "서"};
    std::vector<Piece> pieces;
    for (size_t i = 0; i < std::size(syllables); i++) {
        pieces.push_back({syllables[i], static_cast<int32_t>(centres[i] / columns_per_step)});
        if (i == 3) pieces.push_back({" ", static_cast<int32_t>(centres[i] / columns_per_step) + 1});
    }
    Recognition_Result reading = reading_of(pieces, columns_per_step);
    restore_word_gaps(&reading, crop);
    EXPECT_EQ(reading.text, "학생들이 교실에서");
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
