/*
 * Checks how text is cut into words: choosing a segmenter from a language tag or from the script,
 * finding keys in a lexicon block, cutting Chinese, Japanese and Vietnamese, and caching the
 * result. Most tests are tables whose texts go through a segmenter that returns byte spans;
 * words() turns the spans back into substrings to compare with the expected list. Two sources of
 * lexicon data are used. Small blocks built in memory let a test fix the scores, the limits and
 * even the hashes, while the built-in lexicons are pinned by exact rows and cuts, so a change to
 * their data can fail tests here.
 */
#include <gtest/gtest.h>

#include "domain/word_boundaries/vietnamese_key.h"
#include "domain/word_boundaries/word_boundaries.h"

// Spans are half-open byte ranges, so {2, 5} of "hello world" gives "llo". A start that is
// negative or past the end makes substr throw and fails the test, but an end past the text is
// silently clamped.
static std::vector<std::string> words(std::string_view text, const std::vector<Span>& spans) {
    std::vector<std::string> out;
    for (const Span& s : spans) out.emplace_back(text.substr(size_t(s.start), size_t(s.end - s.start)));
    return out;
}

using Words = std::vector<std::string>;

// No lexicon is passed, so these cuts depend on the built-in data. Expected words repeat the input
// bytes exactly, including the tab, the double space and the decomposed marks: normalising serves
// only the look-up, and the spans still point into the original text.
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
        // Fully decomposed input meets the precomposed entries.
        {Word_Segmenter::Vietnamese, "To\xCC\x82i la\xCC\x80 sinh vie\xCC\x82n.",
         {"To\xCC\x82i", "la\xCC\x80", "sinh vie\xCC\x82n"}},
        {Word_Segmenter::Vietnamese, "Ca\xCC\x80 phe\xCC\x82 ngu\xCC\x9Bo\xCC\x80\xCC\x9Bi",
         {"Ca\xCC\x80 phe\xCC\x82", "ngu\xCC\x9Bo\xCC\x80\xCC\x9Bi"}},
    };
    for (const Case& c : cases) EXPECT_EQ(words(c.text, word_spans(c.text, c.segmenter)), c.expected) << c.text;
}

#include "test_lexicon.h"

// A Vietnamese entry in the lexicon's key form: each syllable's key, joined by single spaces.
static std::string vietnamese_key_of(std::string_view entry) {
    // For "sinh viên" (10 bytes) the first pass takes bytes 0 to 4 and the second 5 to 10; start
    // then becomes 11 and the loop stops. Replacing npos with the size is what ends it, since npos
    // + 1 would wrap to 0 and start again.
    std::string key;
    size_t start = 0;
    while (start <= entry.size()) {
        size_t end = entry.find(' ', start);
        if (end == std::string_view::npos) end = entry.size();
        if (!key.empty()) key.push_back(' ');
        key += vietnamese_syllable_key(entry.substr(start, end - start));
        start = end + 1;
    }
    return key;
}

// Only the part before the first "-" or "_" counts, in any letter case. "jav" shows that a
// matching prefix is not enough, and "-ja" that an empty first part selects nothing.
TEST(WordSegmenterChoice, ByLanguageAndScript) {
    struct Case {
        const char* language;
        Word_Segmenter expected;
    } languages[] = {
        {"ja", Word_Segmenter::Japanese}, {"JA-jp", Word_Segmenter::Japanese}, {"zh-Hans", Word_Segmenter::Chinese},
        {"zh_TW", Word_Segmenter::Chinese}, {"vi-VN", Word_Segmenter::Vietnamese}, {"Vi", Word_Segmenter::Vietnamese},
        {"en", Word_Segmenter::None}, {"", Word_Segmenter::None}, {"jav", Word_Segmenter::None},
        {"-ja", Word_Segmenter::None},
    };
    for (const Case& c : languages) EXPECT_EQ(word_segmenter_for_language(c.language), c.expected) << c.language;

    // Kana anywhere decides for Japanese, even after Han characters as in "漢字とかな"; Han alone means
    // Chinese. Vietnamese text gives None, because its Latin script does not tell it apart, so it
    // needs a language tag.
    struct Script {
        const char* text;
        Word_Segmenter expected;
    } scripts[] = {
        {"Hello world", Word_Segmenter::None}, {"Tôi là sinh viên", Word_Segmenter::None},
        {"中文文本", Word_Segmenter::Chinese}, {"漢字とかな", Word_Segmenter::Japanese},
        {"ｱｲｳ", Word_Segmenter::Japanese}, {"\xF0\xA0\x80\x80", Word_Segmenter::Chinese},  // U+20000
        {"한국어", Word_Segmenter::None},
    };
    for (const Script& s : scripts) EXPECT_EQ(detect_word_segmenter(s.text), s.expected) << s.text;

    // The memo keeps the first detected result whatever text comes next, so one memo must serve
    // one text only. An explicit language takes precedence: "vi" gives Vietnamese although the
    // memo holds Chinese.
    Word_Segmenter_Memo memo;
    EXPECT_EQ(word_segmenter_for_text("", "中文", &memo), Word_Segmenter::Chinese);
    EXPECT_TRUE(memo.detected);
    EXPECT_EQ(word_segmenter_for_text("", "english now", &memo), Word_Segmenter::Chinese);  // computed once
    EXPECT_EQ(word_segmenter_for_text("vi", "中文", &memo), Word_Segmenter::Vietnamese);
}

// Here a word is simply a run of word characters, with no lexicon involved. A comma splits "12,5"
// in two, and the invalid byte 0xFF ends a word without becoming part of one.
TEST(AppendWords, RunsOfWordCharacters) {
    struct Case {
        std::string text;
        Words expected;
    } cases[] = {
        {"e.g. 12,5 km\xC2\xB2", {"e", "g", "12", "5", "km\xC2\xB2"}},
        {"\xCC\x81" "abc", {"abc"}},                 // a leading combining mark starts no word
        {"a\xCC\x81" "b c", {"a\xCC\x81" "b", "c"}},  // marks inside a word stay in it
        {"コーヒー ｺｰﾋｰ", {"コーヒー", "ｺｰﾋｰ"}},
        {"ab\xFF" "cd", {"ab", "cd"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        std::vector<Span> spans;
        append_words(spans, c.text, 0, int64_t(c.text.size()));
        EXPECT_EQ(words(c.text, spans), c.expected) << c.text;
    }
    std::string text = "hello world";
    std::vector<Span> spans;
    // The range may cut through words: bytes 2 to 8 hold "llo wo", and only those pieces are
    // returned.
    append_words(spans, text, 2, 8);
    EXPECT_EQ(words(text, spans), (Words{"llo", "wo"}));
    spans.clear();
    // Bounds outside the text are clamped, here to 0 and 11. The vector is cleared first because
    // append_words adds to what is already there.
    append_words(spans, text, -5, 500);
    EXPECT_EQ(words(text, spans), (Words{"hello", "world"}));
}

TEST(LexiconLookup, FindsKeysAndSkipsHashCollisions) {
    // The block starts with two 4-byte numbers, the row count (3) and the parameter (7), followed
    // by 16-byte records and then the key bytes. -32768 is the lowest int16_t, so it checks that
    // values come back signed.
    Test_Lexicon lex = make_test_lexicon({{"alpha", 1}, {"beta", -2}, {"gamma", -32768}}, 7);
    EXPECT_EQ(lexicon_read_u32(lex.lexicon(), 0), 3u);
    EXPECT_EQ(lexicon_read_u32(lex.lexicon(), 4), 7u);
    // Only 2 of the 4 bytes asked for lie inside the block, and such a read gives 0 instead of
    // running past the end.
    EXPECT_EQ(lexicon_read_u32(lex.lexicon(), lex.bytes.size() - 2), 0u);
    EXPECT_EQ(lexicon_lookup(lex.lexicon(), "beta").value, -2);
    EXPECT_TRUE(lexicon_lookup(lex.lexicon(), "gamma").found);
    EXPECT_EQ(lexicon_lookup(lex.lexicon(), "gamma").value, -32768);
    EXPECT_FALSE(lexicon_lookup(lex.lexicon(), "delta").found);
    EXPECT_FALSE(lexicon_lookup(lex.lexicon(), "alph").found);
    EXPECT_FALSE(lexicon_lookup(Lexicon{}, "alpha").found);

    // Every key under the hash of "b": the search walks the run of equal hashes and compares bytes.
    uint64_t shared = test_fnv1a("b");
    // "zz" gets the next higher hash, so its record sorts right after the run of three and marks
    // where the walk has to stop.
    auto collide = [&](const std::string& key) { return key == "zz" ? shared + 1 : shared; };
    Test_Lexicon clash = make_test_lexicon({{"a", 1}, {"b", 2}, {"c", 3}, {"zz", 4}}, 0, collide);
    EXPECT_EQ(lexicon_lookup(clash.lexicon(), "b").value, 2);
    EXPECT_FALSE(lexicon_lookup(clash.lexicon(), "d").found);
    // The hash is passed in because the real hashes of "c" and "zz" would not lead to the records
    // stored here under forced ones.
    EXPECT_EQ(lexicon_lookup_hashed(clash.lexicon(), shared, "c").value, 3);
    EXPECT_EQ(lexicon_lookup_hashed(clash.lexicon(), shared + 1, "zz").value, 4);

    // A block that claims more records than it holds is searched only as far as it goes.
    Test_Lexicon truncated = lex;
    // 24 bytes leave the header and one record. The count still says 3, and the key bytes are
    // gone.
    truncated.bytes.resize(8 + 16);
    EXPECT_FALSE(lexicon_lookup(truncated.lexicon(), "nothing").found);
}

static Test_Lexicon telling_chinese_rows() {
    // Values are scores that add up along a path, and closer to zero is better. The parameter 16
    // is the longest word in characters; the longest row here has 7, so it cuts nothing off.
    return make_test_lexicon({{"了", -1080}, {"是", -1107}, {"的", -1341}, {"人", -1346}, {"一", -1439},
                              {"中国", -1572}, {"我们", -1641}, {"研究", -1907}, {"北京", -1911}, {"市", -1872},
                              {"大学", -2050}, {"长江", -2064}, {"命", -2189}, {"中华人民共和国", -2228},
                              {"市长", -2261}, {"南京", -2311}, {"生命", -2319}, {"江", -2355},
                              {"长江大桥", -2471}, {"大桥", -2512}, {"北京大学", -2633}, {"南京市", -2634},
                              {"上海市", -2651}, {"研究生", -2664}, {"起源", -2712}},
                             16);
}

// The best total wins, not the longest first word. For "研究生命起源", 研究 + 生命 + 起源 gives -1907 - 2319 -
// 2712 = -6938, while 研究生 + 命 + 起源 gives -2664 - 2189 - 2712 = -7565, so the first cut is taken.
TEST(ChineseSegmenter, BestPathOverATinyLexicon) {
    Test_Lexicon lex = telling_chinese_rows();
    struct Case {
        std::string text;
        Words expected;
    } cases[] = {
        {"研究生命起源", {"研究", "生命", "起源"}},
        {"南京市长江大桥", {"南京市", "长江大桥"}},
        {"我们是中国人", {"我们", "是", "中国", "人"}},
        {"龘龘", {"龘", "龘"}},                                    // unknown characters stand alone
        {"北京大学, Peking University 2024年", {"北京大学", "Peking", "University", "2024", "年"}},
        {"。", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(words(c.text, chinese(c.text, lex.lexicon())), c.expected) << c.text;

    // Equal scores: the longer word wins.
    Test_Lexicon tie = make_test_lexicon({{"甲", -1000}, {"乙", -1000}, {"甲乙", -2000}}, 2);
    // Both paths total -2000, so only the tie rule can decide.
    EXPECT_EQ(words("甲乙", chinese("甲乙", tie.lexicon())), (Words{"甲乙"}));
    // The longest-word parameter bounds the look-ups.
    Test_Lexicon short_words = make_test_lexicon({{"长江大桥", -100}}, 2);
    // The four-character entry is in the block, but with a limit of 2 it is never tried.
    EXPECT_EQ(words("长江大桥", chinese("长江大桥", short_words.lexicon())), (Words{"长", "江", "大", "桥"}));
}

// Every row has the value 1, so length alone decides, up to 3 syllables. "đại học" and "a b c"
// match although their first syllables are not entries themselves, so a miss on a short candidate
// must not end the search for a longer one.
TEST(VietnameseSegmenter, GreedyLongestMatchOverATinyLexicon) {
    Test_Lexicon lex = make_test_lexicon({{vietnamese_key_of("tôi"), 1}, {vietnamese_key_of("là"), 1},
                                          {vietnamese_key_of("sinh"), 1}, {vietnamese_key_of("viên"), 1},
                                          {vietnamese_key_of("sinh viên"), 1}, {vietnamese_key_of("đại học"), 1},
                                          {vietnamese_key_of("a b c"), 1},
                                          {vietnamese_key_of("người ta"), 1}},
                                         3);
    // White space of any kind or length may join syllables, but a comma may not: "sinh, viên"
    // stays two words. Syllables without an entry, as in "việt nam", stand alone.
    struct Case {
        std::string text;
        Words expected;
    } cases[] = {
        {"Tôi là sinh viên.", {"Tôi", "là", "sinh viên"}},
        {"Tôi là sinh\tviên.", {"Tôi", "là", "sinh\tviên"}},
        {"Tôi là sinh  viên.", {"Tôi", "là", "sinh  viên"}},
        {"Tôi là sinh\xC2\xA0viên", {"Tôi", "là", "sinh\xC2\xA0viên"}},
        {"sinh, viên", {"sinh", "viên"}},
        {"SINH VIÊN", {"SINH VIÊN"}},
        // Decomposed input: ê = e + U+0302; ờ = o + horn U+031B (class 216) + grave U+0300 (class 230), the
        // marks typed in either order.
        {"sinh vie\xCC\x82n", {"sinh vie\xCC\x82n"}},
        {"ngu\xCC\x9Bo\xCC\x80\xCC\x9Bi", {"ngu\xCC\x9Bo\xCC\x80\xCC\x9Bi"}},
        {"ngu\xCC\x9Bo\xCC\x9B\xCC\x80i", {"ngu\xCC\x9Bo\xCC\x9B\xCC\x80i"}},
        {"ngươi", {"ngươi"}},
        {"đa\xCC\xA3i ho\xCC\xA3" "c", {"đa\xCC\xA3i ho\xCC\xA3" "c"}},
        {"việt nam", {"việt", "nam"}},
        {"người ta", {"người ta"}},
        {"ngu\xCC\x9Bo\xCC\x80\xCC\x9Bi ta", {"ngu\xCC\x9Bo\xCC\x80\xCC\x9Bi ta"}},
        {"a b c d", {"a b c", "d"}},
    };
    for (const Case& c : cases) EXPECT_EQ(words(c.text, vietnamese(c.text, lex.lexicon())), c.expected) << c.text;
}

TEST(VietnameseSyllableKey, PrecomposedAndDecomposedMeet) {
    // ạ = a + dot below (class 220); ậ = a + dot below + circumflex; marks given in the "wrong" order.
    EXPECT_EQ(vietnamese_syllable_key("Hậu"), vietnamese_syllable_key("ha\xCC\x82\xCC\xA3u"));
    // Here the marks are already in canonical order, dot below (class 220) before circumflex
    // (class 230); the line above has them swapped. Both must give one key.
    EXPECT_EQ(vietnamese_syllable_key("Hậu"), vietnamese_syllable_key("ha\xCC\xA3\xCC\x82u"));
    EXPECT_EQ(vietnamese_syllable_key("ĐẠI"), vietnamese_syllable_key("đại"));
    // Pins the key's actual bytes: ô becomes o + U+0302. Comparing two keys with each other would
    // miss a change that altered both alike.
    EXPECT_EQ(vietnamese_syllable_key("tôi"), "to\xCC\x82i");
    // Marks are kept in the key, so words that differ only in them stay distinct.
    EXPECT_NE(vietnamese_syllable_key("hau"), vietnamese_syllable_key("hậu"));
}

TEST(BuiltInLexicons, HoldTheirTellingRows) {
    Lexicon zh = chinese_lexicon();
    struct Row {
        const char* key;
        int16_t value;
    } rows[] = {{"了", -1080}, {"研究", -1907}, {"长江大桥", -2471}, {"起源", -2712}, {"中华人民共和国", -2228}};
    for (const Row& r : rows) {
        Lexicon_Value v = lexicon_lookup(zh, r.key);
        EXPECT_TRUE(v.found) << r.key;
        EXPECT_EQ(v.value, r.value) << r.key;
    }
    EXPECT_EQ(lexicon_read_u32(zh, 4), 16u);
    // A lower bound only, so the list can change in size without failing, while the rows above are
    // exact.
    EXPECT_GT(lexicon_read_u32(zh, 0), 300000u);

    Lexicon vi = vietnamese_lexicon();
    for (const char* word : {"người", "học sinh", "sinh viên", "đại học", "cà phê", "trang hoàng",
                             "định luật bảo toàn và chuyển hoá năng lượng"})
        EXPECT_TRUE(lexicon_lookup(vi, vietnamese_key_of(word)).found) << word;
    EXPECT_FALSE(lexicon_lookup(vi, vietnamese_key_of("việt")).found);
    // Nine is the syllable count of the long entry looked up above; a smaller limit would put that
    // entry out of reach.
    EXPECT_EQ(lexicon_read_u32(vi, 4), 9u);

    Lexicon ja = japanese_lexicon();
    EXPECT_EQ(japanese_feature_weight(ja, "UC1", {"A"}), 484);
    EXPECT_EQ(japanese_feature_weight(ja, "BC1", {"O", "H"}), -1378);
    EXPECT_EQ(japanese_feature_weight(ja, "TW1", {"東京", "都"}), 2026);
    EXPECT_EQ(japanese_feature_weight(ja, "BP2", {"O", "O"}), -1762);
    EXPECT_EQ(japanese_feature_weight(ja, "UW5", {"E2"}), -32768);
    // The full-width form is looked up as a key of its own, next to the ASCII "E2".
    EXPECT_EQ(japanese_feature_weight(ja, "UW5", {"Ｅ２"}), -32768);
    // An absent feature weighs 0 and so adds nothing to a score.
    EXPECT_EQ(japanese_feature_weight(ja, "UW5", {"nothing"}), 0);
    EXPECT_EQ(lexicon_read_u32(ja, 4), 0u);
}

// With the full scored list the best path agrees with the list's own maximum-probability route.
TEST(ChineseSegmenter, CutsLongerTextsWithTheBuiltInList) {
    struct Case {
        std::string text;
        Words expected;
    } cases[] = {
        {"南京市长江大桥是中国第一座自行设计和建造的双层铁路公路两用桥",
         {"南京市", "长江大桥", "是", "中国", "第一座", "自行设计", "和", "建造", "的", "双层", "铁路", "公路", "两用桥"}},
        {"我来到北京清华大学", {"我", "来到", "北京", "清华大学"}},
        {"小明硕士毕业于中国科学院计算所", {"小", "明", "硕士", "毕业", "于", "中国科学院", "计算所"}},
    };
    for (const Case& c : cases) EXPECT_EQ(words(c.text, chinese(c.text)), c.expected) << c.text;
}

// Cuts of the published model as its own script makes them, punctuation dropped (each word is reduced to its
// word runs).
TEST(JapaneseSegmenter, AgreesWithThePublishedModel) {
    // These rows record what the model does, not what a reader might prefer: "大阪府知事" becomes 大阪 +
    // 府知事, and full-width digits are cut one by one while "ＡＢＣ" stays whole.
    struct Case {
        std::string text;
        Words expected;
    } cases[] = {
        {"東京都の大学で日本語の文法を研究しています。",
         {"東京都", "の", "大学", "で", "日本語", "の", "文法", "を", "研究", "し", "て", "い", "ます"}},
        {"コーヒーを飲みながら新聞を読むのが毎朝の習慣です。",
         {"コーヒー", "を", "飲み", "ながら", "新聞", "を", "読む", "の", "が", "毎朝", "の", "習慣", "です"}},
        {"大阪府知事は１２月に５０億円の予算を発表した。",
         {"大阪", "府知事", "は", "１", "２", "月", "に", "５", "０", "億", "円", "の", "予算", "を", "発表", "し", "た"}},
        {"ＡＢＣとabcの違いは何ですか", {"ＡＢＣ", "と", "abc", "の", "違い", "は", "何", "です", "か"}},
        {"彼は「そうですか」と言った。", {"彼", "は", "そう", "です", "か", "と", "言っ", "た"}},
    };
    for (const Case& c : cases) EXPECT_EQ(words(c.text, japanese(c.text)), c.expected) << c.text;
}

TEST(JapaneseSegmenter, RulesAroundTheClassifier) {
    Lexicon ja = japanese_lexicon();
    EXPECT_EQ(words("日", japanese("日", ja)), (Words{"日"}));
    EXPECT_EQ(words("。", japanese("。", ja)), (Words{}));
    EXPECT_EQ(words("", japanese("", ja)), (Words{}));
    // Punctuation and spaces never end up inside a span.
    std::string text = "東京、大阪。 京都";
    for (const Span& s : japanese(text, ja)) {
        std::string w = text.substr(size_t(s.start), size_t(s.end - s.start));
        EXPECT_EQ(w.find("、"), std::string::npos);
        EXPECT_EQ(w.find("。"), std::string::npos);
        EXPECT_EQ(w.find(' '), std::string::npos);
    }
    // A combining dakuten never starts a word, even with a classifier that cuts everywhere.
    Test_Lexicon cut_everywhere = make_test_lexicon({{"UP1:U", 30000}, {"UP1:B", 30000}, {"UP1:O", 30000}}, 0);
    std::string voiced = "か\xE3\x82\x99き";  // か + U+3099 + き
    // Three code points give two words: the cut before U+3099 is suppressed, the one before き is
    // made.
    EXPECT_EQ(words(voiced, japanese(voiced, cut_everywhere.lexicon())), (Words{"か\xE3\x82\x99", "き"}));
    // An empty model never cuts (the bias is negative): the whole text is one run.
    Test_Lexicon empty = make_test_lexicon({}, 0);
    EXPECT_EQ(words("日本語", japanese("日本語", empty.lexicon())), (Words{"日本語"}));
}

// One letter per character: 一 is M, 日 H, あ I, the four katakana forms including both long marks K,
// a and Ｚ A, both digits N, and the comma and the combining mark O. Half-width and full-width
// forms share a type.
TEST(JapaneseCharacters, Types) {
    std::string text = "一日あアｱーｰaＺ5９、\xCC\x81";
    std::string types;
    for (const Character& c : characters(text)) {
        types.push_back(c.type);
        // Offsets count bytes, so this catches a character whose range and text disagree when
        // lengths from one to three bytes are mixed.
        EXPECT_EQ(text.substr(size_t(c.start), size_t(c.end - c.start)), c.text);
    }
    EXPECT_EQ(types, "MHIKKKKAANNOO");
}

TEST(WordBoundaryCache, StoresPerTextAndSegmenterAndFlushesWhole) {
    Word_Boundary_Cache cache;
    // The returned std::span owns nothing, and a later insertion may empty the cache, so it should
    // be read before the next call.
    std::span<const Span> spans = word_boundary_cache_spans(cache, "研究生命起源", Word_Segmenter::Chinese);
    EXPECT_EQ(spans.size(), 3u);
    // An entry costs its text bytes plus 16 per span: 18 + 3 * 16 = 66.
    EXPECT_EQ(cache.total_bytes, int64_t(std::string("研究生命起源").size()) + 3 * 16);
    word_boundary_cache_spans(cache, "研究生命起源", Word_Segmenter::Japanese);
    EXPECT_EQ(cache.entries.size(), 2u);  // another segmenter is another entry
    word_boundary_cache_spans(cache, "研究生命起源", Word_Segmenter::Chinese);
    EXPECT_EQ(cache.entries.size(), 2u);
    // Empty text and the None segmenter give an empty result and store nothing, so the entry count
    // stays at 2.
    EXPECT_TRUE(word_boundary_cache_spans(cache, "", Word_Segmenter::Chinese).empty());
    EXPECT_TRUE(word_boundary_cache_spans(cache, "text", Word_Segmenter::None).empty());
    EXPECT_EQ(cache.entries.size(), 2u);

    // An insertion that would pass 2 MiB empties the cache first.
    cache.total_bytes = 2097140;
    // The total is set by hand to 12 bytes below the limit of 2,097,152. Twenty letters forming
    // one word cost 20 + 16 = 36, which would reach 2,097,176, so both older entries go and only
    // the new one remains.
    std::string twenty(20, 'a');
    word_boundary_cache_spans(cache, twenty, Word_Segmenter::Vietnamese);
    EXPECT_EQ(cache.entries.size(), 1u);
    EXPECT_EQ(cache.total_bytes, 20 + 16);

    // Freeing must reset the byte count along with the entries, or later insertions would be
    // measured against memory no longer held.
    free_word_boundary_cache(cache);
    EXPECT_TRUE(cache.entries.empty());
    EXPECT_EQ(cache.total_bytes, 0);
}
