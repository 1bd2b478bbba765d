// Boundary events -> unit timings: offset kinds, text search, nesting, overlap, order and gap rules.
#include <gtest/gtest.h>

#include "speech_worker/speech_worker.h"

namespace {

// Events are written against the SSML of `text` with an ASCII locale and voice, in code points unless a
// kind is given; `at` picks the occurrence of the word to point at.
struct Scene {
    Ssml_Document document;
    explicit Scene(const std::string& text, const std::string& voice = "v") : document(build_ssml(text, "en-US", voice, 0)) {}

    uint64_t offset_of(uint64_t source_byte, int kind = offset_code_points, bool end = false) const {
        for (const auto& [offset, source] : end ? document.maps[kind].end_map : document.maps[kind].start_map)
            if (source == source_byte) return offset;
        ADD_FAILURE() << "no unit " << (end ? "ends" : "starts") << " at byte " << source_byte;
        return 0;
    }
    Boundary_Event word(const std::string& word, double start, double end, size_t occurrence = 0,
                        const std::string& type = "word", int kind = offset_code_points) const {
        size_t at = document.text.find(word);
        for (size_t i = 0; i < occurrence; i++) at = document.text.find(word, at + 1);
        EXPECT_NE(at, std::string::npos) << word;
        uint64_t from = offset_of(at, kind);
        uint64_t to = offset_of(at + word.size(), kind, true);
        Boundary_Event event;
        event.audio_offset = static_cast<uint64_t>(start * 1e7 + 0.5);
        event.duration = static_cast<int64_t>((end - start) * 1000 + 0.5);
        event.text_offset = static_cast<uint32_t>(from);
        event.word_length = static_cast<uint32_t>(to - from);
        event.text = xml_escape(word);
        event.type = type;
        return event;
    }
};

std::string timing_code(const Ssml_Document& document, const std::vector<Boundary_Event>& events, double duration) {
    try {
        build_unit_alignment(document, events, duration);
        return "";
    } catch (const tw::Timing_Error& failure) {
        return failure.what();
    }
}

std::vector<std::string> units_of(const nlohmann::json& alignment) {
    return alignment.at("units").get<std::vector<std::string>>();
}

}  // namespace

TEST(UnitTiming, WordsAndTheGapBetweenThem) {
    Scene scene("Hello world");
    nlohmann::json alignment =
        build_unit_alignment(scene.document, {scene.word("Hello", 0.1, 0.5), scene.word("world", 0.6, 1.0)}, 1.2);
    EXPECT_EQ(alignment.dump(),
              R"({"format":"quenlith-speech-units-v1","unit_end_times_seconds":[0.5,0.5,1.0],)"
              R"("unit_start_times_seconds":[0.1,0.5,0.6],"units":["Hello"," ","world"]})");
}

TEST(UnitTiming, LeadingBlankAndLineBreaksAreZeroLengthGaps) {
    Scene scene(" Hi\nthere");
    nlohmann::json alignment =
        build_unit_alignment(scene.document, {scene.word("Hi", 0.2, 0.4), scene.word("there", 0.5, 0.9)}, 1.0);
    EXPECT_EQ(units_of(alignment), (std::vector<std::string>{" ", "Hi", "\n", "there"}));
    EXPECT_EQ(alignment["unit_start_times_seconds"][0], 0.0);
    EXPECT_EQ(alignment["unit_end_times_seconds"][0], 0.0);
    EXPECT_EQ(alignment["unit_start_times_seconds"][2], 0.4);
}

TEST(UnitTiming, GapTakesTheNextStartWhenItIsEarlier) {
    // A later word that starts before the previous one ended: the gap sits at the later start.
    Scene scene("a b");
    nlohmann::json alignment =
        build_unit_alignment(scene.document, {scene.word("a", 0.0, 0.5), scene.word("b", 0.3, 0.6)}, 1.0);
    EXPECT_EQ(alignment["unit_start_times_seconds"][1], 0.3);
}

TEST(UnitTiming, OffsetKinds) {
    {
        // ASCII everywhere: all three kinds agree.
        Scene scene("one two");
        EXPECT_EQ(timing_code(scene.document, {scene.word("one", 0, 0.2), scene.word("two", 0.3, 0.5)}, 1), "");
    }
    {
        // Letters of more than one byte: the byte kind's offsets land elsewhere and fail; code points decide.
        Scene scene("Grüße aus Wien");
        nlohmann::json alignment = build_unit_alignment(
            scene.document, {scene.word("Grüße", 0, 0.3), scene.word("aus", 0.3, 0.5), scene.word("Wien", 0.5, 0.8)}, 1);
        EXPECT_EQ(units_of(alignment), (std::vector<std::string>{"Grüße", " ", "aus", " ", "Wien"}));
    }
    for (int kind : {offset_bytes, offset_utf16}) {
        SCOPED_TRACE(kind);
        Scene scene("😀 Grüße aus Wien");
        std::vector<Boundary_Event> events = {
            scene.word("😀", 0, 0.1, 0, "punctuation", kind), scene.word("Grüße", 0.1, 0.3, 0, "word", kind),
            scene.word("aus", 0.3, 0.5, 0, "word", kind), scene.word("Wien", 0.5, 0.8, 0, "word", kind)};
        EXPECT_EQ(timing_code(scene.document, events, 1), "");
    }
    {
        // A voice of one two-byte letter puts the byte kind one ahead of the others: "aa" with an event at
        // the code-point offset of the second "a" maps to the first "a" as bytes.
        Scene scene("aa", "\xC3\xA9");
        Boundary_Event second = scene.word("a", 0, 0.1, 1);
        EXPECT_EQ(timing_code(scene.document, {second}, 1), "ambiguous_offsets");
    }
    {
        Scene scene("one two");
        Boundary_Event lost = scene.word("one", 0, 0.2);
        lost.text_offset += 1000;
        EXPECT_EQ(timing_code(scene.document, {lost}, 1), "unsupported_offsets");
        Boundary_Event negative = scene.word("one", 0, 0.2);
        negative.duration = -1;
        EXPECT_EQ(timing_code(scene.document, {negative}, 1), "unsupported_offsets");
        Boundary_Event wrong_text = scene.word("one", 0, 0.2);
        wrong_text.text = "uno";
        EXPECT_EQ(timing_code(scene.document, {wrong_text}, 1), "unsupported_offsets");
    }
}

TEST(UnitTiming, EscapedAmpersandMatchesThroughTheUnescapedText) {
    Scene scene("Tom & Jerry");
    std::vector<Boundary_Event> events = {scene.word("Tom", 0, 0.2), scene.word("&", 0.2, 0.3, 0, "punctuation"),
                                          scene.word("Jerry", 0.3, 0.6)};
    ASSERT_EQ(events[1].text, "&amp;");
    ASSERT_EQ(events[1].word_length, 5u);
    nlohmann::json alignment = build_unit_alignment(scene.document, events, 1);
    EXPECT_EQ(units_of(alignment), (std::vector<std::string>{"Tom", " ", "&", " ", "Jerry"}));
}

TEST(UnitTiming, EventsWithoutPositionsAreFoundByTheirText) {
    Scene scene("Hello world again");
    Boundary_Event world = scene.word("world", 0.3, 0.5);
    world.text_offset = synth_no_text_offset;
    nlohmann::json alignment =
        build_unit_alignment(scene.document, {scene.word("Hello", 0, 0.2), world, scene.word("again", 0.6, 0.9)}, 1);
    EXPECT_EQ(units_of(alignment), (std::vector<std::string>{"Hello", " ", "world", " ", "again"}));

    // An event inside an escaped quote reports part of the entity; its text then places it.
    Scene quoted("say \"hi\" now");
    Boundary_Event inside = quoted.word("\"", 0.2, 0.2, 0, "punctuation");
    inside.text_offset += 1;
    inside.word_length = 4;
    inside.text = "quot";
    EXPECT_EQ(timing_code(quoted.document, {quoted.word("say", 0, 0.2), inside, quoted.word("hi", 0.2, 0.4)}, 1),
              "unsupported_offsets");   // "quot" is not in the spoken text: placing it fails the kind

    // Nothing matched at all: no anchor to search from.
    Boundary_Event alone = scene.word("Hello", 0, 0.2);
    alone.text_offset = synth_no_text_offset;
    EXPECT_EQ(timing_code(scene.document, {alone}, 1), "unsupported_offsets");
}

TEST(UnitTiming, AdjacentWordEventsAreRepaired) {
    // "New York" comes without a position before a matched "York": searched alone it would have to end
    // before that York; the repair places it at the start and moves the matched event to the next York.
    Scene scene("New York York");
    Boundary_Event new_york = scene.word("New York", 0, 0.5);
    new_york.text_offset = synth_no_text_offset;
    Boundary_Event york = scene.word("York", 0.6, 0.9);   // first York
    nlohmann::json alignment = build_unit_alignment(scene.document, {new_york, york}, 1);
    EXPECT_EQ(units_of(alignment), (std::vector<std::string>{"New York", " ", "York"}));
    EXPECT_EQ(alignment["unit_start_times_seconds"][2], 0.6);
}

TEST(UnitTiming, NestingOverlapOrderAndTime) {
    Scene scene("New York City");
    // Same start: the longer range wins and the shorter one inside it is dropped.
    nlohmann::json nested = build_unit_alignment(
        scene.document, {scene.word("New", 0, 0.2), scene.word("New York", 0, 0.5), scene.word("City", 0.5, 0.8)}, 1);
    EXPECT_EQ(units_of(nested), (std::vector<std::string>{"New York", " ", "City"}));
    EXPECT_EQ(timing_code(scene.document, {scene.word("New York", 0, 0.5), scene.word("York City", 0.3, 0.8)}, 1),
              "overlapping_source");
    EXPECT_EQ(timing_code(scene.document,
                          {scene.word("New", 0.5, 0.6), scene.word("York", 0.1, 0.2), scene.word("City", 0.7, 0.8)}, 1),
              "unordered_time");
    std::vector<Boundary_Event> all = {scene.word("New", 0, 0.2), scene.word("York", 0.2, 0.4),
                                       scene.word("City", 0.4, 1.0005)};
    EXPECT_EQ(timing_code(scene.document, all, 1.0), "");
    all[2] = scene.word("City", 0.4, 1.002);
    EXPECT_EQ(timing_code(scene.document, all, 1.0), "invalid_time");
}

TEST(UnitTiming, GapRules) {
    {
        Scene scene("你好");
        EXPECT_EQ(timing_code(scene.document, {scene.word("你", 0, 0.2)}, 1), "incomplete_timings");
    }
    for (const char* mark : {"\u2014", "\u2026", "\u3002"}) {
        Scene scene(std::string("a") + mark + "b");
        EXPECT_EQ(timing_code(scene.document, {scene.word("a", 0, 0.2), scene.word("b", 0.3, 0.5)}, 1),
                  "incomplete_timings")
            << mark;
    }
    {
        Scene scene("\u201Ca\u201D, b!");
        nlohmann::json alignment =
            build_unit_alignment(scene.document, {scene.word("a", 0, 0.2), scene.word("b", 0.3, 0.5)}, 1);
        EXPECT_EQ(units_of(alignment), (std::vector<std::string>{"\u201C", "a", "\u201D", ",", " ", "b", "!"}));
    }
    {
        Scene scene("a\u2014b");
        nlohmann::json alignment = build_unit_alignment(
            scene.document, {scene.word("a", 0, 0.2), scene.word("\u2014", 0.2, 0.2, 0, "punctuation"),
                             scene.word("b", 0.3, 0.5)},
            1);
        EXPECT_EQ(units_of(alignment), (std::vector<std::string>{"a", "\u2014", "b"}));
    }
}

TEST(UnitTiming, OnlySentenceEventsAreMissingTimings) {
    Scene scene("Hi there");
    Boundary_Event sentence = scene.word("Hi", 0, 0.5, 0, "sentence");
    EXPECT_EQ(timing_code(scene.document, {sentence}, 1), "missing_timings");
    EXPECT_EQ(timing_code(scene.document, {}, 1), "missing_timings");
    // Sentence events among words are ignored.
    EXPECT_EQ(timing_code(scene.document, {sentence, scene.word("Hi", 0, 0.2), scene.word("there", 0.2, 0.5)}, 1), "");
}
