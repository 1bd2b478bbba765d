// The synthesizer layers' text side: reading the worker's SSML, word tokens, and boundary planning on event
// lists recorded from espeak-ng 1.51 (positions made 0-based), checked all the way through the unit timings.
#include <gtest/gtest.h>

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
