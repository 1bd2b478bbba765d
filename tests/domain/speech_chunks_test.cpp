// Speech text chunks: the tiling invariant, where each kind of split falls, and the two refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/speech/speech.h"

static std::vector<Speech_Chunk> chunks_of(const std::string& text, std::string* error = nullptr) {
    std::vector<Speech_Chunk> chunks;
    std::string message = speech_chunks(text, &chunks);
    if (error) *error = message;
    else EXPECT_EQ(message, "");
    return chunks;
}

static std::string words(int count) {
    std::string text;
    for (int i = 0; i < count; i++) text += "word ";
    return text;
}

// Every result must tile the text with 1 to 1,600 code points per chunk.
static void expect_tiles(const std::string& text, const std::vector<Speech_Chunk>& chunks) {
    int64_t position = 0;
    for (const Speech_Chunk& chunk : chunks) {
        EXPECT_EQ(chunk.start, position);
        EXPECT_GT(chunk.code_points, 0);
        EXPECT_LE(chunk.code_points, 1600);
        position = chunk.end;
    }
    EXPECT_EQ(position, int64_t(text.size()));
}

TEST(Speech_Chunks, Empty_Text_Gives_No_Chunks_And_No_Error) {
    EXPECT_TRUE(chunks_of("").empty());
}

TEST(Speech_Chunks, Exactly_1600_Code_Points_Is_One_Chunk) {
    std::string text;
    for (int i = 0; i < 800; i++) text += "é ";  // 1,600 code points, 2,400 bytes
    auto chunks = chunks_of(text);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].code_points, 1600);
    EXPECT_EQ(chunks[0].end, int64_t(text.size()));
}

TEST(Speech_Chunks, Splits_After_The_Last_Sentence_End_In_The_Window_With_Its_Spaces) {
    std::string first = "First sentence here.   ";
    std::string second = "Second one ends.  ";
    std::string text = first + second + words(400);  // 2,000 more code points
    auto chunks = chunks_of(text);
    ASSERT_GE(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].end, int64_t(first.size() + second.size()));  // the spaces stay with the first chunk
    expect_tiles(text, chunks);
}

TEST(Speech_Chunks, Without_A_Sentence_End_The_Last_Comma_Wins_Over_A_Later_Space) {
    std::string head = words(100) + "alpha, ";  // comma well inside the window
    std::string text = head + words(400);
    auto chunks = chunks_of(text);
    ASSERT_GE(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].end, int64_t(head.size()));
    expect_tiles(text, chunks);
}

TEST(Speech_Chunks, A_Comma_Between_Digits_Is_Not_A_Split_But_Between_Letter_And_Digit_It_Is) {
    struct Case {
        std::string clause;
        bool split_after_comma;
    } cases[] = {{"1,000 ", false}, {"12:30 ", false}, {"a,1 ", true}, {"1,a ", true}};
    for (const Case& c : cases) {
        std::string head = words(100) + c.clause;
        std::string text = head + words(400);
        auto chunks = chunks_of(text);
        ASSERT_GE(chunks.size(), 2u) << c.clause;
        size_t comma = head.size() - c.clause.size() + c.clause.find_first_of(",:") + 1;  // just after it
        if (c.split_after_comma) EXPECT_EQ(chunks[0].end, int64_t(comma)) << c.clause;
        else EXPECT_NE(chunks[0].end, int64_t(comma)) << c.clause;
        expect_tiles(text, chunks);
    }
}

TEST(Speech_Chunks, A_Word_Longer_Than_A_Chunk_Is_Refused) {
    std::string error;
    auto chunks = chunks_of(std::string(1601, 'a'), &error);
    EXPECT_EQ(error, "A word exceeds the 1,600-character audio chunk limit. Shorten it before generating audio.");
    EXPECT_TRUE(chunks.empty());
    // Leading spaces followed by a long word: the bytes before the split are only spaces.
    chunks_of(std::string(10, ' ') + std::string(1700, 'b'), &error);
    EXPECT_EQ(error, speech_word_too_long);
}

TEST(Speech_Chunks, Invalid_Utf8_Anywhere_Is_Refused_Before_Cutting) {
    for (std::string bad : {std::string("\xC0\xAF"), std::string("\xED\xA0\x80"), std::string("\xF4\x90\x80\x80"),
                            std::string("\xE2\x82")}) {
        std::string text = words(500) + bad;  // the fault lies after the first 1,600 code points
        std::string error;
        EXPECT_TRUE(chunks_of(text, &error).empty());
        EXPECT_EQ(error, "Audio text is not valid UTF-8");
    }
}

TEST(Speech_Chunks, A_Word_Hyphenated_At_A_Line_Break_Stays_Whole) {
    // The window ends right after the hyphenated line break; the only other space is far back.
    struct Case {
        std::string joint;
        bool clean;
    } cases[] = {
        {"inter-\nnational", false},  // letter, hyphen, break, letter
        {"inter\xC2\xAD\nnational", false},  // soft hyphen
        {"inter -\nnational", true},  // space before the hyphen
        {"inter.\nnational", true},   // full stop instead of the hyphen
        {"inter-  national", true},   // no line break in the run
    };
    for (const Case& c : cases) {
        size_t run = c.joint.find_first_of(" \n", c.joint.find_first_of("-.\xAD"));
        EXPECT_EQ(is_clean_chunk_boundary(c.joint, int64_t(run)), c.clean) << c.joint;
    }
    // In a long text the split moves back to the last clean space.
    std::string head = std::string(1590, 'x') + " ab";
    std::string text = head + "-\ncd" + words(10);
    auto chunks = chunks_of(text);
    ASSERT_GE(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].end, 1591);  // after "x...x ", before "ab-\ncd"
    expect_tiles(text, chunks);
}

TEST(Speech_Chunks, Long_Mixed_Texts_Always_Tile) {
    std::string text;
    for (int i = 0; i < 300; i++) text += "Ein Satz, mit Komma; und 1,000 Zahlen — 終わり。 ";
    auto chunks = chunks_of(text);
    EXPECT_GT(chunks.size(), 3u);
    expect_tiles(text, chunks);
    // Pure: the same text gives the same chunks.
    auto again = chunks_of(text);
    ASSERT_EQ(again.size(), chunks.size());
    for (size_t i = 0; i < chunks.size(); i++) EXPECT_EQ(again[i].end, chunks[i].end);
}
