// Word timings from alignments, their mapping onto the document, and the record spoken now.
#include "speech_fixture.h"

namespace {

// The offsets count bytes within one unit's source text, not within the whole document. Use it on
// mapped records only, and keep the document alive as long as the returned view.
std::string_view document_bytes(const Document& document, const Word_Timing& timing) {
    return std::string_view(document.units[static_cast<size_t>(timing.unit_index)].source_text)
        .substr(static_cast<size_t>(timing.document_start),
                static_cast<size_t>(timing.document_end - timing.document_start));
}

// Lays the units end to end over the text and gives each its byte range and its times in seconds.
// There must be a pair of times for every unit. "Hi", ",", " ", "you" become 0-2, 2-3, 3-4 and
// 4-7.
std::vector<Speech_Unit_Timing> units_of(std::string_view text, const std::vector<std::string>& units,
                                         const std::vector<std::pair<double, double>>& times) {
    std::vector<Speech_Unit_Timing> out;
    int64_t at = 0;
    for (size_t i = 0; i < units.size(); i++) {
        auto size = static_cast<int64_t>(units[i].size());
        // Catches a unit list that does not match the text, which would otherwise shift every
        // later offset and make the test fail far from its cause.
        EXPECT_EQ(text.substr(static_cast<size_t>(at), units[i].size()), units[i]);
        out.push_back({at, at + size, times[i].first, times[i].second});
        at += size;
    }
    return out;
}

TEST(Speech_Word_Timings, UnitRecordsSkipBlankAndZeroLengthUnits) {
    std::string text = "Hi, you";
    auto units = units_of(text, {"Hi", ",", " ", "you"}, {{0, 0.2}, {0.2, 0.2}, {0.2, 0.3}, {0.3, 0.5}});
    std::vector<Word_Timing> records;
    // The range 0 to 7 is the whole text in bytes, and the last argument is the earliest start
    // allowed for the first unit.
    ASSERT_TRUE(append_speech_word_timings(&records, text, 0, 7, units, true, 0));
    ASSERT_EQ(records.size(), 2u);  // "," has start = end, " " is blank
    EXPECT_EQ(records[0].text_start, 0);
    EXPECT_EQ(records[0].text_end, 2);
    EXPECT_EQ(records[1].text_start, 4);
    // Seconds become whole milliseconds: 0.3 s is 300 and 0.5 s is 500.
    EXPECT_EQ(records[1].start_ms, 300u);
    EXPECT_EQ(records[1].end_ms, 500u);
}

TEST(Speech_Word_Timings, ChecksRefuseBeforeAnythingIsAppended) {
    std::string text = "ab cd";
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> times;
        bool unit_mode;
        double previous;
        bool ok;
    };
    // All cases share the units "ab", " " and "cd". The end before its start sits on the blank
    // unit, so units that give no record are checked too. The limit on the end depends on the
    // mode: 3,600.0005 s passes in unit mode and fails in word mode, while 3,600.002 s fails even
    // in unit mode.
    std::vector<Case> cases = {
        {"times in order", {{0, 1}, {1, 1.5}, {1.5, 2}}, true, 0, true},
        {"a start before the previous start", {{0, 1}, {0.5, 1.5}, {0.4, 2}}, true, 0, false},
        {"the first start before the given previous start", {{0, 1}, {1, 1.5}, {1.5, 2}}, true, 0.5, false},
        {"an end before its start", {{0, 1}, {1, 0.9}, {1.5, 2}}, true, 0, false},
        {"a unit ending at 3,600.0005 s in unit mode", {{0, 1}, {1, 2}, {2, 3600.0005}}, true, 0, true},
        {"a unit ending at 3,600.0005 s in word mode", {{0, 1}, {1, 2}, {2, 3600.0005}}, false, 0, false},
        {"a unit ending past 3,600.001 s", {{0, 1}, {1, 2}, {2, 3600.002}}, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Word_Timing> records;
        auto units = units_of(text, {"ab", " ", "cd"}, c.times);
        EXPECT_EQ(append_speech_word_timings(&records, text, 0, 5, units, c.unit_mode, c.previous), c.ok);
        if (!c.ok) {
            // In most refused cases "ab" has good times of its own, so an empty list shows that
            // the checks cover every unit before the first record is written.
            EXPECT_TRUE(records.empty());
        }
    }
    std::vector<Word_Timing> records;
    // An empty unit list is refused, not treated as a success with no records.
    EXPECT_FALSE(append_speech_word_timings(&records, text, 0, 5, {}, true, 0));
    // The byte 0xff can't occur in UTF-8. The times are in order here, so the text alone causes
    // the refusal.
    std::string invalid = "ab \xff";
    auto units = units_of(invalid, {"ab", " ", "\xff"}, {{0, 1}, {1, 2}, {2, 3}});
    EXPECT_FALSE(append_speech_word_timings(&records, invalid, 0, 4, units, true, 0));
}

TEST(Speech_Word_Timings, WordModeTakesTheUnitsCoveringEachWord) {
    // Per-character timings of "Hi you": each word from its first character's start to its last one's end.
    std::string text = "Hi you";
    // The units flag keeps its default here, whereas unit_alignment sets it. That is what selects
    // words instead of one record per unit.
    Speech_Alignment alignment;
    for (size_t i = 0; i < text.size(); i++) {
        alignment.texts.push_back(text.substr(i, 1));
        alignment.starts.push_back(0.1 * static_cast<double>(i));
        alignment.ends.push_back(0.1 * static_cast<double>(i) + 0.1);
    }
    std::string json;
    ASSERT_TRUE(encode_speech_alignment(alignment, &json));
    std::vector<Word_Timing> records = speech_word_timings(text, json);
    // "Hi" is characters 0 and 1, so 0 to 200 ms. "you" is characters 3 to 5, so 300 to 600 ms.
    // The space's 200 to 300 ms belongs to neither word.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].start_ms, 0u);
    EXPECT_EQ(records[0].end_ms, 200u);
    EXPECT_EQ(records[1].text_start, 3);
    EXPECT_EQ(records[1].start_ms, 300u);
    EXPECT_EQ(records[1].end_ms, 600u);
    // Times that go backwards give no records at all.
    alignment.starts[4] = 0.05;
    // The "o" of "you" now starts at 0.05 s, after a "y" that starts at 0.3 s.
    ASSERT_TRUE(encode_speech_alignment(alignment, &json));
    EXPECT_TRUE(speech_word_timings(text, json).empty());
    // An alignment that does not tile the text gives none either.
    EXPECT_TRUE(speech_word_timings("Hi yo", json).empty());
}

// =====================================================================================================
// Mapping
// =====================================================================================================

Word_Timing record(int64_t start, int64_t end, uint64_t ms) { return Word_Timing{start, end, ms, ms + 100}; }

TEST(Speech_Mapping, WholeDocumentWordsMapUnitByUnit) {
    Document document = units_document({"Good morning.", "How are you?"}, {}, Text_Segmentation::Sentence, 3);
    std::string spoken = "Good morning.\nHow are you?";
    // The first sentence takes bytes 0 to 12 and the line break byte 13, so "How" at 14 is byte 0
    // of the second unit. The ranges leave out the punctuation.
    std::vector<Word_Timing> records = {record(0, 4, 0), record(5, 12, 100), record(14, 17, 200), record(18, 21, 300),
                                        record(22, 25, 400)};
    ASSERT_TRUE(speech_map_words_to_sentences(records, document, spoken, {}, false));
    const char* expected[] = {"Good", "morning", "How", "are", "you"};
    for (size_t i = 0; i < records.size(); i++) {
        EXPECT_TRUE(records[i].mapped);
        EXPECT_EQ(document_bytes(document, records[i]), expected[i]);
    }
    EXPECT_EQ(records[2].unit_index, 1);

    // Records that run out early: only with allow_partial.
    std::vector<Word_Timing> partial(records.begin(), records.begin() + 3);
    EXPECT_FALSE(speech_map_words_to_sentences(partial, document, spoken, {}, false));
    // The copies came in already mapped by the call above, so a refusal also has to clear old
    // marks, not just leave new ones unset.
    EXPECT_FALSE(partial[0].mapped);
    EXPECT_TRUE(speech_map_words_to_sentences(partial, document, spoken, {}, true));
    EXPECT_TRUE(partial[2].mapped);

    // An extra trailing word the document lacks: nothing maps.
    std::string longer = spoken + " Fine";
    records.push_back(record(26, 30, 500));
    EXPECT_FALSE(speech_map_words_to_sentences(records, document, longer, {}, false));
    // The first five records were mapped earlier and match the document still, yet one surplus
    // word unmaps them all.
    for (const Word_Timing& timing : records) EXPECT_FALSE(timing.mapped);
}

TEST(Speech_Mapping, AHyphenatedWordSpokenInPiecesMapsToTheWholeWord) {
    Document document = units_document({"A well-known fact"}, {}, Text_Segmentation::Sentence, 1);
    std::string spoken = "A well-\nknown fact";
    std::vector<Word_Timing> records = speech_word_timings(spoken, unit_alignment({"A", " ", "well-", "\n", "known", " ", "fact"}, 0, 0.1));
    // The unit timings give one record per unit; in word mode the spoken text's words are "A", "well-",
    // "known", "fact".
    std::vector<Word_Timing> words = {record(0, 1, 0), record(2, 7, 100), record(8, 13, 200), record(14, 18, 300)};
    // The document has one word where the speech has two pieces, so both pieces get the range of
    // the whole word and the highlight does not jump inside it.
    ASSERT_TRUE(speech_map_words_to_sentences(words, document, spoken, {}, false));
    EXPECT_EQ(document_bytes(document, words[1]), "well-known");
    EXPECT_EQ(document_bytes(document, words[2]), "well-known");
    EXPECT_EQ(document_bytes(document, words[3]), "fact");
    // Seven units less the two spaces and the line break leave four records.
    EXPECT_EQ(records.size(), 4u);
    // Without the hyphen the pieces do not join.
    std::string unjoined = "A well \nknown fact";
    // A space stands where the hyphen was, so "known" and "fact" keep their offsets and only the
    // missing hyphen decides the result.
    std::vector<Word_Timing> pieces = {record(0, 1, 0), record(2, 6, 100), record(8, 13, 200), record(14, 18, 300)};
    EXPECT_FALSE(speech_map_words_to_sentences(pieces, document, unjoined, {}, false));
}

TEST(Speech_Mapping, SelectionRecordsShiftIntoTheUnit) {
    Document document = units_document({"One.", "Say hello there."}, {}, Text_Segmentation::Sentence, 4);
    std::vector<Word_Timing> records = {record(0, 5, 0), record(6, 11, 100)};
    // Document 4, unit 1, bytes 4 to 15: "hello there" inside "Say hello there.". A record's
    // offsets count from the start of the selection, so "there" at 6 to 11 lands on 10 to 15 of
    // the unit.
    Speech_Selection selection{4, 1, 4, 15};
    ASSERT_TRUE(speech_map_words_to_sentences(records, document, "hello there", selection, false));
    EXPECT_EQ(document_bytes(document, records[0]), "hello");
    EXPECT_EQ(document_bytes(document, records[1]), "there");
    // The character mapping is held to the same selection rules as the word mapping, so the same
    // records go through both.
    ASSERT_TRUE(unit_document_characters(records, document, "hello there", selection, false));
    EXPECT_EQ(records[1].unit_index, 1);
    // Another document, or bytes that differ: nothing maps.
    Speech_Selection stale{5, 1, 4, 15};
    EXPECT_FALSE(speech_map_words_to_sentences(records, document, "hello there", stale, false));
    EXPECT_FALSE(records[0].mapped);
    // The selection is the right one again, so the single changed letter is the reason for the
    // refusal.
    EXPECT_FALSE(speech_map_words_to_sentences(records, document, "jello there", selection, false));
    EXPECT_FALSE(records[1].mapped);
}

TEST(Speech_Mapping, UnitsMapCharacterByCharacter) {
    // Chinese: one unit per character; white space differs between the two texts.
    Document chinese = units_document({"你好。", "谢谢你"}, {}, Text_Segmentation::Sentence, 1);
    std::string spoken = "你好。 谢谢你";
    std::vector<Word_Timing> records = speech_word_timings(
        spoken, unit_alignment({"你", "好", "。", " ", "谢", "谢", "你"}, 0, 0.2));
    // Seven units less the blank one. Dropping it moves the first "谢" to index 3, which the checks
    // below count on.
    ASSERT_EQ(records.size(), 6u);
    ASSERT_TRUE(unit_document_characters(records, chinese, spoken, {}, false));
    EXPECT_EQ(document_bytes(chinese, records[0]), "你");
    EXPECT_EQ(document_bytes(chinese, records[3]), "谢");
    EXPECT_EQ(records[3].unit_index, 1);
    EXPECT_EQ(records[3].document_start, 0);

    // A unit that spans a segment end and the next quotation mark maps to the segment of its letters.
    Document quoted = units_document({"He said.", "\"Yes,\" she said."}, {}, Text_Segmentation::Sentence, 2);
    std::string text = "He said. \"Yes,\" she said.";
    // The second record covers bytes 3 to 10, which is "said", the full stop, the space and the
    // opening quotation mark. It touches both units, and its letters place it in the first.
    std::vector<Word_Timing> spans = {record(0, 2, 0), record(3, 10, 100), record(10, 14, 200)};
    ASSERT_TRUE(unit_document_characters(spans, quoted, text, {}, false));
    EXPECT_TRUE(spans[1].mapped);
    EXPECT_EQ(spans[1].unit_index, 0);
    EXPECT_EQ(document_bytes(quoted, spans[1]), "said");
    EXPECT_EQ(spans[2].unit_index, 1);
    EXPECT_EQ(document_bytes(quoted, spans[2]), "Yes,");

    // A spoken text with more than the document, or another character: nothing maps.
    EXPECT_FALSE(unit_document_characters(records, chinese, spoken + "吗", {}, false));
    EXPECT_FALSE(records[0].mapped);
    // Only the last character differs, and still no record may stay mapped.
    EXPECT_FALSE(unit_document_characters(records, chinese, "你好。 谢谢他", {}, false));
    // A spoken text that ends early maps what it has only with allow_partial.
    EXPECT_FALSE(unit_document_characters(records, chinese, "你好。", {}, false));
    EXPECT_TRUE(unit_document_characters(records, chinese, "你好。", {}, true));
    EXPECT_TRUE(records[1].mapped);
    // The shortened text is 9 bytes long, three for each character. This record starts at byte 13,
    // past its end, so it has nothing to map to.
    EXPECT_FALSE(records[4].mapped);
}

// =====================================================================================================
// The record spoken now
// =====================================================================================================

TEST(Speech_Word_Index, HalvingFindsTheLastStartedRecord) {
    // Two records start at 300 ms, and the later one wins, so 300 gives index 2. Only starts
    // count: the record at index 2 ends at 400 ms but is still the answer at 899 ms. Before the
    // first start, or with no records, the answer is -1.
    std::vector<Word_Timing> records = {record(0, 1, 100), record(2, 3, 300), record(4, 5, 300), record(6, 7, 900)};
    struct Case {
        uint64_t elapsed;
        int64_t index;
    };
    for (Case c : std::vector<Case>{{0, -1}, {99, -1}, {100, 0}, {299, 0}, {300, 2}, {899, 2}, {900, 3}, {99999, 3}}) {
        SCOPED_TRACE(c.elapsed);
        EXPECT_EQ(speech_word_index(records, c.elapsed), c.index);
    }
    EXPECT_EQ(speech_word_index({}, 10), -1);
}

// Takes gtest's base beside the plain fixture, whose clock starts at 1000 ms. Times in the test
// below are therefore 1000 plus the position in the audio.
struct Current_Word_Test : ::testing::Test, Speech_Fixture {};

TEST_F(Current_Word_Test, TheWordStaysUntilTheNextAndOnlyOnItsPage) {
    set_document({"Hello big world."}, {"Hallo große Welt."}, Text_Segmentation::Sentence, 8);
    std::string text = "Hello big world.";
    std::string alignment = unit_alignment({"Hello", " ", "big", " ", "world."}, 0, 0.1);
    // The clip lasts 1000 ms and its words only 500 ms, which leaves room to look at the time
    // after the last word while the audio still plays.
    ASSERT_TRUE(play_wav_bytes(ui(), test_wav_ms(1000), alignment, text, {}, {}, 0));
    Word_Timing word;
    // 50 ms into the audio, inside "Hello", which runs from 0 to 100 ms.
    now = 1050;
    ASSERT_TRUE(current_speech_word(ui(), &word));
    EXPECT_EQ(document_bytes(app.document, word), "Hello");
    now = 1250;  // "big" from 200 ms
    ASSERT_TRUE(current_speech_word(ui(), &word));
    EXPECT_EQ(document_bytes(app.document, word), "big");
    now = 1900;  // long after the last word ended: it stays
    ASSERT_TRUE(current_speech_word(ui(), &word));
    EXPECT_EQ(document_bytes(app.document, word), "world.");
    ui()->page = UI_Page::History;
    // The playback goes on during the page change, so coming back to the reader finds the word
    // again without a new start.
    EXPECT_FALSE(current_speech_word(ui(), &word));
    ui()->page = UI_Page::Reader;
    EXPECT_TRUE(current_speech_word(ui(), &word));
    app.document.id = 9;  // another document on screen
    EXPECT_FALSE(current_speech_word(ui(), &word));
    // The right document is put back first, so that the stop alone explains the missing word
    // below.
    app.document.id = 8;
    stop_audio_playback(ui());
    EXPECT_FALSE(current_speech_word(ui(), &word));
}

}  // namespace
