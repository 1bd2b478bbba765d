// The synthesizer layers' text side: reading the worker's SSML, word tokens, and boundary planning on event
// lists recorded from espeak-ng 1.51 (positions made 0-based), checked all the way through the unit timings.
#include <gtest/gtest.h>

#include <map>

#include "speech_worker/speech_worker.h"
#include "speech_worker/synthesizer_text.h"

namespace {

struct Recording {
    const char* name;
    std::string text;
    std::vector<Raw_Word_Event> words;
    std::vector<Raw_Sentence_Event> sentences;
    std::vector<uint64_t> clause_ends;
    uint64_t total_samples;
    std::vector<Raw_Phoneme_Event> phonemes = {};
    std::map<std::string, std::vector<std::string>> word_phonemes = {};   // a word spoken alone
};

struct Planned {
    Ssml_Document document;
    Layer_Ssml layer;
    std::vector<Planned_Boundary> boundaries;
};

Planned plan(const Recording& recording, int kind = offset_code_points) {
    Planned planned;
    planned.document = build_ssml(recording.text, "en-US", "en-US-JennyNeural", 0);
    EXPECT_TRUE(parse_layer_ssml(planned.document.ssml, &planned.layer));
    Boundary_Plan_Input input;
    input.ssml = &planned.layer;
    input.words = recording.words;
    input.sentences = recording.sentences;
    input.clause_ends = recording.clause_ends;
    input.total_samples = recording.total_samples;
    input.offset_kind = kind;
    input.phonemes = recording.phonemes;
    if (!recording.word_phonemes.empty()) {
        input.word_phonemes = [map = recording.word_phonemes](const std::string& word) {
            auto found = map.find(word);
            return found == map.end() ? std::vector<std::string>{} : found->second;
        };
    }
    planned.boundaries = plan_boundaries(input);
    return planned;
}

std::vector<Boundary_Event> as_events(const std::vector<Planned_Boundary>& boundaries) {
    std::vector<Boundary_Event> events;
    for (const Planned_Boundary& b : boundaries) {
        events.push_back({b.audio_offset, static_cast<int64_t>(b.duration / 10000), b.text_offset, b.word_length, b.text,
                          b.type == synth_boundary_word          ? "word"
                          : b.type == synth_boundary_punctuation ? "punctuation"
                                                                 : "sentence"});
    }
    return events;
}

std::vector<std::string> word_texts(const std::vector<Planned_Boundary>& boundaries, int type = synth_boundary_word) {
    std::vector<std::string> texts;
    for (const Planned_Boundary& b : boundaries)
        if (b.type == type) texts.push_back(b.text);
    return texts;
}

// What every plan must give: words in order, never back in time, inside the audio; and unit timings that
// the worker accepts and that tile the text.
void expect_sound_plan(const Recording& recording, const Planned& planned) {
    SCOPED_TRACE(recording.name);
    uint64_t audio_ticks = recording.total_samples * 10000000ull / 22050;
    uint64_t last_offset = 0, last_end_text = 0;
    for (const Planned_Boundary& b : planned.boundaries) {
        if (b.type == synth_boundary_sentence) continue;
        EXPECT_GE(b.audio_offset, last_offset) << b.text;
        EXPECT_LE(b.audio_offset + b.duration, audio_ticks) << b.text;
        EXPECT_GE(b.text_offset, last_end_text) << b.text;
        last_offset = b.audio_offset;
        last_end_text = b.text_offset + b.word_length;
    }
    double duration = static_cast<double>(recording.total_samples) / 22050;
    nlohmann::json alignment;
    try {
        alignment = build_unit_alignment(planned.document, as_events(planned.boundaries), duration);
    } catch (const tw::Timing_Error& failure) {
        FAIL() << "timing error " << failure.what();
    }
    std::string joined;
    for (const auto& unit : alignment["units"]) joined += unit.get<std::string>();
    EXPECT_EQ(joined, recording.text);
}

const Recording english = {
    "numbers, dates, quotes",
    "Hello world. It costs 3.50 on 12/03/2024, \"quoted\" don't.",
    {{0, 5, 0}, {6, 5, 6546}, {13, 2, 23190}, {16, 5, 26640}, {22, 4, 36077}, {23, 4, 40991}, {23, 4, 47849},
     {23, 4, 54905}, {27, 2, 61569}, {30, 2, 65600}, {32, 1, 74790}, {33, 2, 82365}, {34, 2, 89068}, {35, 1, 94245},
     {36, 4, 101739}, {37, 4, 105534}, {37, 4, 115349}, {37, 4, 124874}, {43, 6, 139048}, {51, 3, 152216}},
    {{0, 0}, {13, 23190}},
    {23190, 136624, 167385},
    167385};

const Recording mandarin = {
    "Mandarin, one event per character, CJK punctuation",
    "你好，世界。我们走吧！",
    {{0, 1, 0}, {1, 1, 7498}, {3, 1, 21462}, {4, 1, 27332}, {6, 1, 41118}, {7, 1, 45941}, {8, 1, 55305}, {9, 1, 62628}},
    {{0, 0}, {6, 41118}},
    {21462, 41118, 79011},
    79011};

const Recording japanese = {
    "Japanese, one event repeated per phrase",
    "日本語を勉強しています。東京へ行きます。",
    {{0, 11, 0}, {0, 11, 17848}, {0, 11, 35981}, {0, 11, 53533}, {0, 11, 56496}, {0, 11, 74389}, {0, 11, 92083},
     {0, 11, 106737}, {12, 7, 119458}, {12, 7, 137314}, {12, 7, 154980}, {12, 7, 159677}, {12, 7, 176891},
     {12, 7, 181186}, {12, 7, 184484}},
    {{0, 0}, {12, 119458}},
    {119458, 197194},
    197194};

const Recording quotes_and_dashes = {
    "a quoted word of length 0, a dash and an ellipsis without events",
    "He said \"hello\" and \u2014 left\u2026 ok.",
    {{0, 2, 0}, {3, 4, 3244}, {8, 0, 12530}, {16, 3, 24339}, {22, 4, 33611}, {28, 2, 47209}},
    {{0, 0}},
    {33611, 47209, 63930},
    63930};

const Recording backward = {
    "an event pointing backwards and one earlier in time",
    "one two three four",
    {{0, 3, 0}, {4, 3, 5000}, {0, 3, 6000}, {8, 5, 9000}, {14, 4, 8000}},
    {},
    {20000},
    20000};

// espeak-ng 1.51 reads "in the" as one dictionary phrase and reports the word "in" only.
const Recording joined_phrase = {
    "a word espeak-ng gave no event",
    "we met in the town",
    {{0, 2, 0}, {3, 3, 2851}, {7, 2, 8064}, {14, 4, 12482}},
    {{0, 0}},
    {28531},
    28531};

// espeak-ng reads "ジョン・スミス氏が来日した" as one word: every event covers the whole range across the dot.
const Recording japanese_middle_dot = {
    "Japanese, one word across a middle dot",
    "ジョン・スミス氏が来日した。",
    {{0, 13, 0}, {0, 13, 2786}, {0, 13, 13177}, {0, 13, 14062}, {0, 13, 15342}, {0, 13, 25967}, {0, 13, 28055},
     {0, 13, 29958}, {0, 13, 32277}, {0, 13, 42297}, {0, 13, 44749}, {0, 13, 55508}, {0, 13, 65529},
     {0, 13, 75754}, {0, 13, 78299}},
    {{0, 0}},
    {82936},
    82936};

// espeak-ng 1.51 gives a Korean word beginning with ㄴ or ㅁ no event: it speaks it as one word with the word
// before ("대체로 맑겠습니다") or, at the start of a clause, with the word after ("내일은 전국이"), whose event
// then comes only after the first word's phonemes. Phoneme events with how many word events came before each.
const Recording korean = {
    "Korean words joined by espeak-ng",
    "내일은 전국이 대체로 맑겠습니다.",
    {{4, 3, 8333}, {8, 3, 19308}},
    {{4, 8333}},
    {55841},
    55841,
    {{0, "n", 0},      {1664, "E", 0},   {3072, "i", 0},   {4224, "*", 0},   {5248, "u-", 0},  {6848, "n", 0},
     {9303, "tS;", 1}, {10527, "@", 1},  {11935, "n", 1},  {14190, "q", 1},  {14640, "u", 1},  {16952, "q", 1},
     {17402, "i", 1},  {19308, "d", 2},  {20396, "E", 2},  {22840, "tS", 2}, {24583, "h", 2},  {25821, "e", 2},
     {26973, "*", 2},  {27869, "o", 2},  {29213, "m", 2},  {30749, "a", 2},  {33362, "k", 2},  {35223, "k-", 2},
     {36850, "e", 2},  {38645, "t-", 2}, {39095, "s-", 2}, {40530, "u-", 2}, {43141, "p", 2},  {44661, "n", 2},
     {45877, "i", 2},  {46517, "d", 2},  {47925, "a", 2},  {50660, "_:", 2}, {55841, "_", 2}},
    {{"내일은", {"n", "E", "i", "*", "u-", "n"}},
     {"맑겠습니다", {"m", "a", "k", "k-", "e", "t-", "s-", "u-", "p", "n", "i", "d", "a"}}}};

// The timing code the worker answers the plan with, or "" when the timings are built.
std::string timing_code(const Recording& recording, const Planned& planned) {
    try {
        build_unit_alignment(planned.document, as_events(planned.boundaries),
                             static_cast<double>(recording.total_samples) / 22050);
    } catch (const tw::Timing_Error& failure) {
        return failure.code;
    }
    return "";
}

}  // namespace

TEST(LayerSsml, ReadsTheWorkersShapeOnly) {
    Ssml_Document document = build_ssml("Tom & \"Jerry\" 😀\nend", "de-DE", "de-DE-Katja<Neural>", -20);
    Layer_Ssml layer;
    ASSERT_TRUE(parse_layer_ssml(document.ssml, &layer));
    EXPECT_EQ(layer.locale, "de-DE");
    EXPECT_EQ(layer.voice, "de-DE-Katja<Neural>");
    EXPECT_EQ(layer.rate_percent, -20);
    EXPECT_EQ(layer.spoken, document.spoken_text);
    // Every spoken code point knows its SSML slice in all three units.
    for (int kind = 0; kind < 3; kind++) {
        size_t i = 0;
        for (const auto& [offset, source] : document.maps[kind].start_map) {
            ASSERT_LT(i, layer.points.size());
            EXPECT_EQ(layer.points[i++].ssml_start[kind], offset) << kind;
        }
    }
    Layer_Ssml multi;
    ASSERT_TRUE(parse_layer_ssml(build_ssml("x", "fr-FR", "en-US-AvaMultilingualNeural", 100).ssml, &multi));
    EXPECT_EQ(multi.rate_percent, 100);
    EXPECT_EQ(multi.spoken, "x");

    std::string good = build_ssml("hi", "en", "v", 0).ssml;
    const std::pair<const char*, std::string> others[] = {
        {"markup in the body", build_ssml("hi", "en", "v", 0).ssml.replace(good.find("hi"), 2, "<break/>")},
        {"unknown entity", std::string(good).replace(good.find("hi"), 2, "&nbsp;")},
        {"bare ampersand", std::string(good).replace(good.find("hi"), 2, "a & b")},
        {"no suffix", good.substr(0, good.size() - 8)},
        {"other root", "<speak>hi</speak>"},
        {"bad rate", std::string(good).replace(good.find("+0%"), 3, "fast")},
        {"invalid UTF-8", std::string(good).replace(good.find("hi"), 2, "\xC0\x80")},
    };
    for (const auto& [name, ssml] : others) {
        Layer_Ssml refused;
        EXPECT_FALSE(parse_layer_ssml(ssml, &refused)) << name;
    }
}

TEST(LayerTokens, LettersDigitsMarksAndJoiners) {
    Layer_Ssml layer;
    ASSERT_TRUE(parse_layer_ssml(build_ssml("don't 3.50, e-mail a/b x. -y ñ\u0301 \u201Cq\u201D", "en", "v", 0).ssml, &layer));
    std::vector<std::string> tokens;
    for (const Layer_Token& token : layer_word_tokens(layer.points)) {
        std::string text;
        for (size_t i = token.first; i < token.end; i++) {
            char32_t c = layer.points[i].code_point;
            std::u32string one(1, c);
            if (c < 0x80) text += static_cast<char>(c);
            else if (c < 0x800) { text += static_cast<char>(0xC0 | (c >> 6)); text += static_cast<char>(0x80 | (c & 63)); }
            else { text += static_cast<char>(0xE0 | (c >> 12)); text += static_cast<char>(0x80 | ((c >> 6) & 63)); text += static_cast<char>(0x80 | (c & 63)); }
        }
        tokens.push_back(text);
    }
    EXPECT_EQ(tokens, (std::vector<std::string>{"don't", "3.50", "e-mail", "a/b", "x", "y", "ñ\u0301", "q"}));
}

TEST(BoundaryPlan, RecordedEspeakEventsGiveSoundTimings) {
    for (const Recording* recording : {&english, &mandarin, &japanese, &quotes_and_dashes}) {
        Planned planned = plan(*recording);
        expect_sound_plan(*recording, planned);
    }
}

TEST(BoundaryPlan, NumbersDatesAndQuotes) {
    Planned planned = plan(english);
    EXPECT_EQ(word_texts(planned.boundaries),
              (std::vector<std::string>{"Hello", "world", "It", "costs", "3.50", "on", "12", "/", "03/", "2024",
                                        "quoted", "don&apos;t"}));
    EXPECT_EQ(word_texts(planned.boundaries, synth_boundary_punctuation), std::vector<std::string>{});
    EXPECT_EQ(word_texts(planned.boundaries, synth_boundary_sentence).size(), 2u);
    // The four drifting events of "3.50" became one boundary lasting until "on".
    for (const Planned_Boundary& b : planned.boundaries) {
        if (b.text != "3.50") continue;
        EXPECT_EQ(b.audio_offset, 36077ull * 10000000 / 22050);
        EXPECT_EQ(b.duration, (61569ull - 36077) * 1000 / 22050 * 10000);
    }
}

TEST(BoundaryPlan, MandarinPerCharacterAndPunctuationAtTheWordsEnd) {
    Planned planned = plan(mandarin);
    EXPECT_EQ(word_texts(planned.boundaries),
              (std::vector<std::string>{"你", "好", "世", "界", "我", "们", "走", "吧"}));
    EXPECT_EQ(word_texts(planned.boundaries, synth_boundary_punctuation),
              (std::vector<std::string>{"，", "。", "！"}));
    // "好" lasts until its clause ends; the comma sits, zero-length, where "好" ended.
    const Planned_Boundary* hao = nullptr;
    for (const Planned_Boundary& b : planned.boundaries) {
        if (b.text == "好") hao = &b;
        if (b.text == "，") {
            ASSERT_NE(hao, nullptr);
            EXPECT_EQ(b.audio_offset, hao->audio_offset + hao->duration);
            EXPECT_EQ(b.duration, 0u);
        }
    }
}

TEST(BoundaryPlan, JapanesePhrasesAreOneBoundaryEach) {
    Planned planned = plan(japanese);
    EXPECT_EQ(word_texts(planned.boundaries), (std::vector<std::string>{"日本語を勉強しています", "東京へ行きます"}));
    EXPECT_EQ(word_texts(planned.boundaries, synth_boundary_punctuation), (std::vector<std::string>{"。", "。"}));
}

TEST(BoundaryPlan, QuotedWordOfLengthZeroDashAndEllipsis) {
    Planned planned = plan(quotes_and_dashes);
    EXPECT_EQ(word_texts(planned.boundaries),
              (std::vector<std::string>{"He", "said", "hello", "and", "left", "ok"}));
    EXPECT_EQ(word_texts(planned.boundaries, synth_boundary_punctuation),
              (std::vector<std::string>{"\u2014", "\u2026"}));
}

TEST(BoundaryPlan, OnlyReportedWordsAreTimedAndTheTimingsRefuseTheRest) {
    // The word after "in" has no boundary; "in" lasts until "town" starts, and the timings refuse the text.
    Planned joined = plan(joined_phrase);
    EXPECT_EQ(word_texts(joined.boundaries), (std::vector<std::string>{"we", "met", "in", "town"}));
    for (const Planned_Boundary& b : joined.boundaries) {
        if (b.text != "in") continue;
        EXPECT_EQ(b.audio_offset, 8064ull * 10000000 / 22050);
        EXPECT_EQ(b.duration, (12482ull - 8064) * 1000 / 22050 * 10000);
    }
    EXPECT_EQ(timing_code(joined_phrase, joined), "incomplete_timings");

    // The event pointing back to "one" is dropped; "four", reported earlier in time than "three", keeps its
    // time, and the timings refuse the order.
    Planned reversed = plan(backward);
    EXPECT_EQ(word_texts(reversed.boundaries), (std::vector<std::string>{"one", "two", "three", "four"}));
    EXPECT_EQ(reversed.boundaries[0].audio_offset, 0u);
    EXPECT_EQ(reversed.boundaries[3].audio_offset, 8000ull * 10000000 / 22050);
    EXPECT_EQ(timing_code(backward, reversed), "unordered_time");

    // No word events: no word boundaries. A text with punctuation to time is refused for its untimed letters;
    // one without has no boundary at all, which the worker reports as incomplete callbacks.
    Recording silent = {"no events at all", "Ünïcode 😀 text", {}, {}, {}, 22050};
    Planned none = plan(silent);
    EXPECT_EQ(word_texts(none.boundaries), std::vector<std::string>{});
    EXPECT_EQ(word_texts(none.boundaries, synth_boundary_punctuation), (std::vector<std::string>{"😀"}));
    EXPECT_EQ(timing_code(silent, none), "incomplete_timings");
    Recording plain = {"no events, no punctuation", "plain words", {}, {}, {}, 22050};
    EXPECT_TRUE(plan(plain).boundaries.empty());
}

TEST(BoundaryPlan, OtherOffsetUnits) {
    Recording some = {"bytes and UTF-16", "Ünïcode 😀 text", {{0, 7, 0}, {10, 4, 11025}}, {}, {}, 22050};
    for (int kind : {offset_bytes, offset_utf16}) {
        Planned planned = plan(some, kind);
        expect_sound_plan(some, planned);
    }
}

TEST(EspeakInput, SpacesThatWouldJoinWordsChangeAndNothingMoves) {
    const std::pair<std::string, std::string> cases[] = {
        {"of the people, by them", "of\u00A0the\u00A0people, by\u00A0them"},
        {"in the U.S. e.g. here", "in\u00A0the\u00A0U.S.\ne.g. here"},
        {"at 9 a.m., i.e. early", "at\u00A09\u00A0a.m.,\ni.e. early"},
        {"Dr. Smith and J. R. Tolkien", "Dr. Smith\u00A0and\u00A0J. R. Tolkien"},
        {"\u4F60\u597D \u4E16\u754C\u3002", "\u4F60\u597D\u00A0\u4E16\u754C\u3002"},
        {"a  b \"c\"", "a  b \"c\""},
    };
    // A long clause is ended at the first space after espeak_clause_bytes.
    std::string words, expected_words;
    for (int i = 0; i < 80; i++) {
        std::string word = "w" + std::to_string(i % 10);
        size_t before = expected_words.size() - std::min(expected_words.size(), expected_words.rfind('\n') + 1);
        if (i > 0) {
            words += " ";
            expected_words += before >= espeak_clause_bytes ? "\n" : "\u00A0";
        }
        words += word;
        expected_words += word;
    }
    ASSERT_NE(expected_words.find('\n'), std::string::npos);
    std::vector<std::pair<std::string, std::string>> all(std::begin(cases), std::end(cases));
    all.emplace_back(words, expected_words);
    for (const auto& [spoken, expected] : all) {
        Layer_Ssml layer;
        ASSERT_TRUE(parse_layer_ssml(build_ssml(spoken, "en-US", "v", 0).ssml, &layer));
        std::string text = espeak_input_text(layer.points);
        EXPECT_EQ(text, expected) << spoken;
    }
}

TEST(BoundaryPlan, AnEventOverSeveralTokensTimesThemAsOne) {
    Planned planned = plan(japanese_middle_dot);
    expect_sound_plan(japanese_middle_dot, planned);
    EXPECT_EQ(word_texts(planned.boundaries), std::vector<std::string>{"ジョン・スミス氏が来日した"});
    // The dot lies inside the word: only the full stop is punctuation.
    EXPECT_EQ(word_texts(planned.boundaries, synth_boundary_punctuation), std::vector<std::string>{"。"});

    // An event that starts inside a token (a number's drifting events) does not reach over the next one.
    Recording drifting = {"drifting event", "3.50 on time", {{0, 4, 0}, {1, 6, 5000}, {5, 2, 9000}, {8, 4, 12000}},
                          {}, {20000}, 20000};
    EXPECT_EQ(word_texts(plan(drifting).boundaries), (std::vector<std::string>{"3.50", "on", "time"}));
}

TEST(BoundaryPlan, WordsWithoutEventsAreJoinedOnlyWhereThePhonemesSayTheyWereSpoken) {
    Planned planned = plan(korean);
    expect_sound_plan(korean, planned);
    EXPECT_EQ(word_texts(planned.boundaries), (std::vector<std::string>{"내일은 전국이", "대체로 맑겠습니다"}));
    // The clause's first word has no event: the joined unit starts where its first phoneme was spoken.
    for (const Planned_Boundary& b : planned.boundaries) {
        if (b.text == "내일은 전국이") {
            EXPECT_EQ(b.audio_offset, 0u);
            EXPECT_EQ(b.duration, 19308ull * 1000 / 22050 * 10000);
        }
        if (b.text == "대체로 맑겠습니다") EXPECT_EQ(b.audio_offset, 19308ull * 10000000 / 22050);
    }

    // Phonemes that are not the word's, a word the synthesizer cannot transcribe, or no transcriptions at all:
    // the words stay untimed and the timings refuse the text.
    Recording other = korean;
    other.word_phonemes["맑겠습니다"] = {"m", "a", "l", "g", "u-", "m"};
    Recording unknown = korean;
    unknown.word_phonemes.erase("내일은");
    Recording no_phonemes = korean;
    no_phonemes.word_phonemes.clear();
    const std::pair<const Recording*, std::vector<std::string>> refused[] = {
        {&other, {"내일은 전국이", "대체로"}},
        {&unknown, {"전국이", "대체로 맑겠습니다"}},
        {&no_phonemes, {"전국이", "대체로"}},
    };
    for (const auto& [recording, words] : refused) {
        Planned partial = plan(*recording);
        EXPECT_EQ(word_texts(partial.boundaries), words);
        EXPECT_EQ(timing_code(*recording, partial), "incomplete_timings");
    }

    // A clause with no word event at all is timed from its own first phoneme, on its own.
    Recording own_clause = korean;
    own_clause.text = "전국이 대체로.\n맑겠습니다.";
    own_clause.words = {{0, 3, 0}, {4, 3, 8000}};
    own_clause.clause_ends = {15000, 30000};
    own_clause.total_samples = 30000;
    own_clause.phonemes = {{0, "tS;", 1}, {4000, "u", 1}, {8000, "d", 2}, {9000, "o", 2}, {14000, "_:", 2},
                           {16000, "m", 2}, {17000, "a", 2}, {18000, "k", 2}, {19000, "k-", 2}, {20000, "e", 2},
                           {21000, "t-", 2}, {22000, "s-", 2}, {23000, "u-", 2}, {24000, "p", 2}, {25000, "n", 2},
                           {26000, "i", 2}, {27000, "d", 2}, {28000, "a", 2}};
    Planned clause = plan(own_clause);
    expect_sound_plan(own_clause, clause);
    EXPECT_EQ(word_texts(clause.boundaries), (std::vector<std::string>{"전국이", "대체로", "맑겠습니다"}));
    for (const Planned_Boundary& b : clause.boundaries)
        if (b.text == "맑겠습니다") EXPECT_EQ(b.audio_offset, 16000ull * 10000000 / 22050);
}
