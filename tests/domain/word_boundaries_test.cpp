#include <gtest/gtest.h>

#include "domain/word_boundaries/word_boundaries.h"

static std::vector<std::string> words(std::string_view text, const std::vector<Span>& spans) {
    std::vector<std::string> out;
    for (const Span& s : spans) out.emplace_back(text.substr(size_t(s.start), size_t(s.end - s.start)));
    return out;
}

using Words = std::vector<std::string>;

TEST(BuiltInLexicons, CutTheTellingExamples) {
    struct Case {
        Word_Segmenter segmenter;
        std::string text;
        Words expected;
    } cases[] = {
        {Word_Segmenter::Chinese, "研究生命起源", {"研究", "生命", "起源"}},
        {Word_Segmenter::Chinese, "南京市长江大桥", {"南京市", "长江大桥"}},
        {Word_Segmenter::Japanese, "私の名前は中野です", {"私", "の", "名前", "は", "中野", "です"}},
        {Word_Segmenter::Japanese, "今日はいい天気ですね。", {"今日", "は", "いい", "天気", "です", "ね"}},
        {Word_Segmenter::Vietnamese, "Tôi là sinh viên.", {"Tôi", "là", "sinh viên"}},
        {Word_Segmenter::Vietnamese, "Tôi là sinh\tviên.", {"Tôi", "là", "sinh\tviên"}},
        {Word_Segmenter::Vietnamese, "Tôi là sinh  viên.", {"Tôi", "là", "sinh  viên"}},
    };
    for (const Case& c : cases) EXPECT_EQ(words(c.text, word_spans(c.text, c.segmenter)), c.expected) << c.text;
}
