// The real result pane in a real window under a private X server: every arrangement at 100 % and 150 %
// compared with stored screenshots, the card bars and the phrase underline looked up in the pixels, the stale
// bar after an edit, and selecting and copying with XTest input (xdotool). QUENLITH_UPDATE_REFERENCES=1
// rewrites the references instead of comparing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "probe_process.h"
#include "temp_dir.h"
#include "xvfb.h"

namespace {

struct Pane_Probe : Probe_Process {
    bool start(const std::string& folder, int percent, const std::string& arrangement) {
        return Probe_Process::start(QUENLITH_RESULT_PANE_PROBE, {folder, std::to_string(percent), arrangement});
    }
    // Sends a key and waits for the line it answers with; returns that line's rest.
    std::string ask(const std::string& key, const std::string& answer) {
        size_t from = output.size();
        if (std::system(("xdotool key " + key + " >/dev/null 2>&1").c_str()) != 0) return "<xdotool failed>";
        if (!wait_for(answer, 20000, from)) return "<no answer>";
        size_t at = output.find(answer, from) + answer.size();
        size_t end = output.find('\n', at);
        return output.substr(at, end - at);
    }
    cv::Rect box(const std::string& name) {
        size_t at = output.find("box " + name + "=");
        if (at == std::string::npos) return {};
        int x = 0, y = 0, w = 0, h = 0;
        std::sscanf(output.c_str() + at + name.size() + 5, "%d,%d,%d,%d", &x, &y, &w, &h);
        return cv::Rect(x, y, w, h);
    }
};

int xdotool(const std::string& command) { return std::system(("xdotool " + command + " >/dev/null 2>&1").c_str()); }

// Pixels of one colour (BGR image, exact RGB) inside a rectangle.
int count_colour(const cv::Mat& image, cv::Rect area, uint32_t rgb) {
    area &= cv::Rect(0, 0, image.cols, image.rows);
    int count = 0;
    for (int y = area.y; y < area.y + area.height; y++) {
        for (int x = area.x; x < area.x + area.width; x++) {
            cv::Vec3b p = image.at<cv::Vec3b>(y, x);
            if (p[2] == ((rgb >> 16) & 0xff) && p[1] == ((rgb >> 8) & 0xff) && p[0] == (rgb & 0xff)) count++;
        }
    }
    return count;
}

// The share of pixels whose largest channel difference exceeds 24.
double differing_share(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat difference;
    cv::absdiff(a, b, difference);
    cv::Mat channels[3];
    cv::split(difference, channels);
    cv::Mat largest = cv::max(cv::max(channels[0], channels[1]), channels[2]);
    return static_cast<double>(cv::countNonZero(largest > 24)) / static_cast<double>(a.total());
}

// Compares a screenshot of the pane with the stored reference `name` (QUENLITH_UPDATE_REFERENCES=1 rewrites the
// reference from `shot_path` instead and sets `rewritten`).
void compare_with_reference(const cv::Mat& actual, const std::string& shot_path, const std::string& name,
                            bool* rewritten) {
    *rewritten = false;
    std::string reference = std::string(QUENLITH_UI_READER_REFERENCE_DIR) + "/" + name + ".png";
    const char* update = std::getenv("QUENLITH_UPDATE_REFERENCES");
    if (update && std::string(update) == "1") {
        std::filesystem::copy_file(shot_path, reference, std::filesystem::copy_options::overwrite_existing);
        *rewritten = true;
        return;
    }
    cv::Mat expected = cv::imread(reference, cv::IMREAD_COLOR);
    ASSERT_FALSE(expected.empty()) << "missing reference " << reference;
    ASSERT_EQ(actual.size(), expected.size());
    EXPECT_LT(differing_share(actual, expected), 0.01) << "compared with " << reference;
}

struct Shot_Case {
    const char* arrangement;
    int percent;
    bool cards;
};

class Result_Pane_Shots : public testing::TestWithParam<Shot_Case> {};

}  // namespace

TEST_P(Result_Pane_Shots, MatchTheReferenceAndShowBarsUnderlineAndStaleMarker) {
    const Shot_Case& c = GetParam();
    Xvfb_Server xvfb(1600, 1200);
    ASSERT_TRUE(xvfb.ok());
    Temp_Dir dir;
    Pane_Probe probe;
    ASSERT_TRUE(probe.start(dir.path(), c.percent, c.arrangement));
    ASSERT_TRUE(probe.wait_for("ready\n", 60000)) << probe.output;
    ASSERT_EQ(probe.ask("F6", "shot"), "");
    cv::Mat actual = cv::imread(dir.file("pane.png"), cv::IMREAD_COLOR);
    ASSERT_FALSE(actual.empty());
    EXPECT_EQ(actual.cols, 900 * c.percent / 100);
    EXPECT_EQ(actual.rows, 720 * c.percent / 100);

    // Card bars: the source bar #5ba4ff and the translation bar #2b80ff, 3 px wide, only with cards.
    int source_bar = count_colour(actual, cv::Rect(0, 0, actual.cols, actual.rows), 0x5ba4ff);
    int translation_bar = count_colour(actual, cv::Rect(0, 0, actual.cols, actual.rows), 0x2b80ff);
    int bar_height = 72 * c.percent / 100;
    if (c.cards) {
        EXPECT_GE(source_bar, 3 * bar_height);
        EXPECT_GE(translation_bar, 3 * bar_height);
    }
    // The saved phrase is underlined (where the source is shown).
    cv::Rect phrase = probe.box("phrase");
    if (std::string(c.arrangement) != "translation-only") {
        ASSERT_GT(phrase.width, 0) << probe.output;
        cv::Rect under(phrase.x, phrase.y + phrase.height - 4 * c.percent / 100, phrase.width, 4 * c.percent / 100 + 1);
        EXPECT_GE(count_colour(actual, under, 0x5ba4ff), phrase.width) << "the phrase's underline";
    }
    // No stale bar yet; after an edit of the source text there is one along the left edge.
    EXPECT_EQ(count_colour(actual, cv::Rect(0, 0, 3, actual.rows), 0xf56775), 0);
    ASSERT_EQ(probe.ask("F7", "edited"), "");
    ASSERT_EQ(probe.ask("F6", "shot"), "");
    cv::Mat stale = cv::imread(dir.file("pane.png"), cv::IMREAD_COLOR);
    ASSERT_FALSE(stale.empty());
    EXPECT_GE(count_colour(stale, cv::Rect(0, 0, 3 * c.percent / 100, stale.rows), 0xf56775), stale.rows * 2);

    bool rewritten = false;
    std::string name = std::string("result_pane_") + c.arrangement + "_" + std::to_string(c.percent);
    ASSERT_NO_FATAL_FAILURE(compare_with_reference(stale, dir.file("pane.png"), name, &rewritten));
    if (rewritten) GTEST_SKIP() << "reference rewritten: " << name;
}

INSTANTIATE_TEST_SUITE_P(Arrangements, Result_Pane_Shots,
                         testing::Values(Shot_Case{"interleaved", 100, false}, Shot_Case{"interleaved", 150, false},
                                         Shot_Case{"translation-only", 100, false},
                                         Shot_Case{"translation-only", 150, false}, Shot_Case{"aligned", 100, true},
                                         Shot_Case{"aligned", 150, true}, Shot_Case{"separate", 100, true},
                                         Shot_Case{"separate", 150, true}, Shot_Case{"whole", 100, true},
                                         Shot_Case{"whole", 150, true}),
                         [](const testing::TestParamInfo<Shot_Case>& info) {
                             std::string name = info.param.arrangement;
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name + "_" + std::to_string(info.param.percent);
                         });

// ---- Pointer and keys --------------------------------------------------------------------------------

namespace {

struct Interactive {
    Xvfb_Server xvfb{1600, 1200};
    Temp_Dir dir;
    Pane_Probe probe;
    bool start(const char* arrangement) {
        return xvfb.ok() && probe.start(dir.path(), 100, arrangement) && probe.wait_for("ready\n", 60000);
    }
    // Window pixels are screen pixels: the probe's window is the only one, at the screen's origin once mapped.
    bool click(int x, int y, int clicks) {
        return xdotool("search --name 'Quenlith result pane probe' mousemove --window %1 " +
                       std::to_string(x) + " " + std::to_string(y) + " click --repeat " + std::to_string(clicks) +
                       " --delay 80 1") == 0;
    }
    bool drag(int x0, int y0, int x1, int y1) {
        std::string window = "search --name 'Quenlith result pane probe' ";
        return xdotool(window + "mousemove --window %1 " + std::to_string(x0) + " " + std::to_string(y0) +
                       " mousedown 1") == 0 &&
               xdotool(window + "mousemove --window %1 " + std::to_string(x1) + " " + std::to_string(y1)) == 0 &&
               xdotool("mouseup 1") == 0;
    }
};

}  // namespace

TEST(Result_Pane_Input, ADragAcrossAWordWithItsSpaceAndCommaLooksUpTheWordAlone) {
    Interactive pane;
    ASSERT_TRUE(pane.start("interleaved")) << pane.probe.output;
    cv::Rect word = pane.probe.box("word");  // " word, " with the spaces on both sides
    ASSERT_GT(word.width, 0);
    ASSERT_TRUE(pane.drag(word.x + 1, word.y + word.height / 2, word.x + word.width - 2, word.y + word.height / 2));
    std::string snapshot = pane.probe.ask("F5", "snapshot ");
    EXPECT_NE(snapshot.find("open=1 selected=word "), std::string::npos) << snapshot;
}

TEST(Result_Pane_Input, ADoubleClickOnTheSavedPhraseSelectsItAsSavedVocabulary) {
    Interactive pane;
    ASSERT_TRUE(pane.start("interleaved")) << pane.probe.output;
    cv::Rect phrase = pane.probe.box("phrase");
    ASSERT_GT(phrase.width, 0);
    ASSERT_TRUE(pane.click(phrase.x + 4, phrase.y + phrase.height / 2, 2));
    std::string snapshot = pane.probe.ask("F5", "snapshot ");
    EXPECT_NE(snapshot.find("open=1 selected=New York status=Saved vocabulary"), std::string::npos) << snapshot;
}

TEST(Result_Pane_Input, ADoubleClickPastTheLineEndSelectsItsLastWord) {
    Interactive pane;
    ASSERT_TRUE(pane.start("interleaved")) << pane.probe.output;
    cv::Rect last = pane.probe.box("last");
    ASSERT_GT(last.width, 0);
    ASSERT_TRUE(pane.click(last.x + last.width + 60, last.y + last.height / 2, 2));
    std::string snapshot = pane.probe.ask("F5", "snapshot ");
    EXPECT_NE(snapshot.find("open=1 selected=more "), std::string::npos) << snapshot;
}

TEST(Result_Pane_Input, CtrlCCopiesInInterleavedOrColumnOrder) {
    for (const char* arrangement : {"interleaved", "aligned"}) {
        Interactive pane;
        ASSERT_TRUE(pane.start(arrangement)) << pane.probe.output;
        cv::Rect word = pane.probe.box("word");
        cv::Rect phrase = pane.probe.box("phrase");
        ASSERT_GT(word.width, 0);
        // From "word" in unit 0 to "New" in unit 2: in line-by-line order the translations of units 0 and 1 lie
        // between; in columns only the sources do.
        ASSERT_TRUE(pane.drag(word.x + 2, word.y + word.height / 2, phrase.x + phrase.width / 3, phrase.y + phrase.height / 2));
        std::string copied = pane.probe.ask("ctrl+c", "clipboard=");
        bool interleaved = std::string(arrangement) == "interleaved";
        EXPECT_EQ(copied.find("Wir lesen ein Wort") != std::string::npos, interleaved) << arrangement << ": " << copied;
        EXPECT_NE(copied.find("東京は日本の首都です。"), std::string::npos) << arrangement << ": " << copied;
        EXPECT_EQ(copied.rfind("She moved to Ne", 0) == std::string::npos, true);
        EXPECT_NE(copied.find("She moved to Ne"), std::string::npos) << arrangement << ": " << copied;
    }
}

// ---- Mixed-direction text and colour emoji --------------------------------------------------------------

class Mixed_Text_Shots : public testing::TestWithParam<int> {};

// "هذا نص تجريبي. The word means peace." is a right-to-left paragraph holding an English sentence: the
// sentence reads left to right at the left of the Arabic words, a click on one of its words looks that word
// up, and the emoji line below stays one line high with each emoji (a ZWJ family, a flag and a skin tone too)
// one glyph at the line's size.
TEST_P(Mixed_Text_Shots, RunsReadInTheirOwnDirectionAndEmojiKeepTheLineHeight) {
    int percent = GetParam();
    Xvfb_Server xvfb(1600, 1200);
    ASSERT_TRUE(xvfb.ok());
    Temp_Dir dir;
    Pane_Probe probe;
    ASSERT_TRUE(probe.start(dir.path(), percent, "mixed"));
    ASSERT_TRUE(probe.wait_for("ready\n", 60000)) << probe.output;
    cv::Rect the = probe.box("the"), peace = probe.box("peace"), arabic = probe.box("arabic");
    cv::Rect smile = probe.box("smile");
    ASSERT_GT(the.width, 0) << probe.output;
    ASSERT_GT(peace.width, 0) << probe.output;
    ASSERT_GT(arabic.width, 0) << probe.output;
    EXPECT_LT(the.x + the.width, peace.x) << "the English words read left to right";
    EXPECT_GT(arabic.x, peace.x + peace.width) << "the paragraph reads right to left: its first word at the right";
    EXPECT_EQ(the.y, arabic.y) << "one visual line";
    // The emoji line is as high as a line of text, its emoji no wider than a wide letter.
    ASSERT_GT(smile.width, 0) << probe.output;
    EXPECT_NEAR(smile.height, the.height, the.height / 12 + 1);
    EXPECT_NEAR(smile.y - the.y, the.height, the.height / 12 + 1);
    EXPECT_LE(smile.width, the.height * 3 / 2);
    // A ZWJ family, a flag and a thumbs-up with its skin tone are each one emoji at the line's size.
    for (const char* name : {"family", "flag", "thumb"}) {
        cv::Rect emoji = probe.box(name);
        EXPECT_GE(emoji.width, the.height / 2) << name;
        EXPECT_LE(emoji.width, the.height * 3 / 2) << name;
        EXPECT_NEAR(emoji.height, the.height, the.height / 12 + 1) << name;
    }

    ASSERT_EQ(probe.ask("F6", "shot"), "");
    cv::Mat actual = cv::imread(dir.file("pane.png"), cv::IMREAD_COLOR);
    ASSERT_FALSE(actual.empty());
    bool rewritten = false;
    ASSERT_NO_FATAL_FAILURE(
        compare_with_reference(actual, dir.file("pane.png"), "result_pane_mixed_" + std::to_string(percent), &rewritten));

    // A double click on "peace" selects it, not the word SDL_ttf's one-direction layout would put there.
    ASSERT_EQ(xdotool("search --name 'Quenlith result pane probe' mousemove --window %1 " +
                      std::to_string(peace.x + peace.width / 2) + " " + std::to_string(peace.y + peace.height / 2) +
                      " click --repeat 2 --delay 80 1"),
              0);
    std::string snapshot = probe.ask("F5", "snapshot ");
    EXPECT_NE(snapshot.find("open=1 selected=peace "), std::string::npos) << snapshot;
}

INSTANTIATE_TEST_SUITE_P(Scales, Mixed_Text_Shots, testing::Values(100, 150),
                         [](const testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

// ---- Right-to-left text -------------------------------------------------------------------------------

class Bidi_Text_Shots : public testing::TestWithParam<int> {};

// Lines with right-to-left text (prices, dates, decimal points, Arabic-Indic digits, runs of both directions with
// the spaces between them, a right-to-left word alone), each translated as itself, in two columns: the digits
// of a price inside Hebrew read left to right, and the pane matches the stored screenshot.
TEST_P(Bidi_Text_Shots, NumbersReadInOrderAndThePaneMatchesTheReference) {
    int percent = GetParam();
    Xvfb_Server xvfb(1600, 1200);
    ASSERT_TRUE(xvfb.ok());
    Temp_Dir dir;
    Pane_Probe probe;
    ASSERT_TRUE(probe.start(dir.path(), percent, "bidi"));
    ASSERT_TRUE(probe.wait_for("ready\n", 60000)) << probe.output;
    cv::Rect two = probe.box("two"), zero = probe.box("zero");
    ASSERT_GT(two.width, 0) << probe.output;
    ASSERT_GT(zero.width, 0) << probe.output;
    EXPECT_LT(two.x + two.width, zero.x) << "\"250\" reads left to right";
    EXPECT_EQ(two.y, zero.y);

    ASSERT_EQ(probe.ask("F6", "shot"), "");
    cv::Mat actual = cv::imread(dir.file("pane.png"), cv::IMREAD_COLOR);
    ASSERT_FALSE(actual.empty());
    bool rewritten = false;
    std::string name = "result_pane_bidi_" + std::to_string(percent);
    ASSERT_NO_FATAL_FAILURE(compare_with_reference(actual, dir.file("pane.png"), name, &rewritten));
    if (rewritten) GTEST_SKIP() << "reference rewritten: " << name;
}

INSTANTIATE_TEST_SUITE_P(Scales, Bidi_Text_Shots, testing::Values(100, 150),
                         [](const testing::TestParamInfo<int>& info) { return std::to_string(info.param); });
