// The language table: its rows against the listed order and names, the keyword form, and the lookups.
#include "domain/language_table.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "domain/base/utf8.h"
#include "domain/unicode_properties.h"

namespace {

// Holds the language table to a list of codes written out by hand, then checks what is built on
// it: the keyword text, the target languages, the compact search form and the lookups. The
// expected values are literals, so adding or moving a row means editing them as well. Row numbers
// in the lookup cases depend on the order that the first test pins. Splitting on white space
// serves both the code list and the comparison of names with keywords.
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    std::istringstream in{std::string(text)};
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// ASCII letters compared without case; other bytes as they are. The pickers list names in this order.
std::string sort_key(std::string_view name) {
    std::string key(name);
    for (char& c : key) {
        // The bytes of a multi-byte UTF-8 character lie outside A to Z, so the é in "Querétaro
        // Otomi" passes through unchanged.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

TEST(Language_Table, Codes_In_Listed_Order) {
    // Adjacent literals are joined as they stand, so each piece but the last needs its trailing
    // space; without it "rw" and "tlh-Latn" would become one word and the count below would be
    // off.
    const char* expected =
        "af sq am ar hy as az bn ba eu be bho brx bs bg yue ca hne lzh zh-Hans zh-Hant hr cs da prs dv doi nl en et "
        "fo fj fil fi fr fr-CA gl lug ka de el gu ht ha he hi mww hu is ig id ikt iu iu-Latn ga it ja kn ks kk km rw "
        "tlh-Latn tlh-Piqd gom ko ku kmr ky lo lv ln lt dsb lb mk mai mg ms ml mt mni mi mr mn-Cyrl mn-Mong my ne nb "
        "nya or ps fa pl pt pt-PT pa otq ro run ru sm sr-Cyrl sr-Latn st nso tn sn sd si sk sl so es es-MX sw sv ty "
        "ta tt te th bo ti to tr tk uk hsb ur ug uz vi cy xh yo yua zu";
    std::vector<std::string> codes = words_of(expected);
    // Both sizes are fatal checks because the loop uses one index for the two lists and must not
    // run past the shorter.
    ASSERT_EQ(static_cast<int64_t>(codes.size()), language_table_count);
    ASSERT_EQ(static_cast<int64_t>(language_table().size()), language_table_count);
    for (size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(codes[i], language_table()[i].code) << "row " << i;
}

TEST(Language_Table, Names_Sort_In_Listed_Order_And_Codes_Stay_Apart) {
    std::set<std::string> compact_codes;
    std::string previous;
    for (const Language_Row& row : language_table()) {
        std::string key = sort_key(row.name);
        // The comparison is strict, so two rows with the same name fail too. The first row is
        // compared with an empty string, which sorts before a non-empty name.
        EXPECT_LT(previous, key) << row.name << " is listed after a name that sorts after it";
        previous = key;
        // Lookups go by the compact code, so two rows must never share one.
        EXPECT_TRUE(compact_codes.insert(target_language_search_compact(row.code)).second) << row.code;
    }
}

TEST(Language_Table, Fixed_Names) {
    struct Case {
        const char* code;
        const char* name;
    } cases[] = {
        {"yue", "Cantonese (Traditional)"}, {"lzh", "Chinese (Literary)"}, {"zh-Hans", "Chinese Simplified"},
        {"zh-Hant", "Chinese Traditional"}, {"fr-CA", "French (Canada)"},  {"pt", "Portuguese (Brazil)"},
        {"pt-PT", "Portuguese (Portugal)"}, {"nb", "Norwegian"},           {"mww", "Hmong Daw"},
        {"otq", "Querétaro Otomi"},         {"tlh-Latn", "Klingon (Latin)"}, {"tlh-Piqd", "Klingon (pIqaD)"},
        {"es-MX", "Spanish (Mexico)"},      {"sr-Latn", "Serbian (Latin)"}, {"en", "English"},
        {"af", "Afrikaans"},                {"zu", "Zulu"},
    };
    for (const Case& c : cases) {
        const Language_Row* row = language_row(language_table_exact_index(c.code));
        // A code that has no row gives index -1, and language_row turns that into null, so the
        // test has to stop here before it reads the name.
        ASSERT_NE(row, nullptr) << c.code;
        EXPECT_STREQ(row->name, c.name);
    }
}

TEST(Language_Table, Keywords_Are_Lower_Case_Single_Spaced_And_Hold_The_Name) {
    struct Case {
        const char* code;
        const char* keywords;
    } fixed[] = {
        {"en", "english england united kingdom uk united states usa"},
        {"zh-Hans", "chinese simplified mandarin china cn hans"},
        {"fr", "french france français francais"},
        {"ko", "korean korea south korea kr kor republic of korea"},
    };
    for (const Case& c : fixed) {
        EXPECT_STREQ(language_row(language_table_exact_index(c.code))->keywords, c.keywords);
    }
    for (const Language_Row& row : language_table()) {
        std::string_view keywords = row.keywords;
        // Fatal, because front() and back() below are undefined on an empty view.
        ASSERT_FALSE(keywords.empty()) << row.code;
        EXPECT_TRUE(utf8_is_valid(keywords)) << row.code;
        EXPECT_NE(keywords.front(), ' ') << row.code;
        EXPECT_NE(keywords.back(), ' ') << row.code;
        // With the checks on both ends, and the character check below that lets no tab or line
        // break through, this leaves exactly one plain space between words.
        EXPECT_EQ(keywords.find("  "), std::string_view::npos) << row.code;
        for (size_t offset = 0; offset < keywords.size();) {
            char32_t cp = 0;
            // utf8_decode returns the bytes it consumed, so the loop moves by whole characters:
            // the ç of "français" is two bytes but is tested once.
            offset += utf8_decode(keywords, offset, &cp);
            EXPECT_EQ(rune_simple_lower(cp), cp) << row.code << ": upper-case keyword";
            EXPECT_TRUE(cp == U' ' || rune_is_letter(cp) || rune_is_digit(cp)) << row.code;
        }
        // Every word of the English name can be typed to find the row.
        std::vector<std::string> keyword_words = words_of(keywords);
        std::set<std::string> known(keyword_words.begin(), keyword_words.end());
        std::string name = row.name;
        // Brackets become spaces so that "Chinese (Literary)" splits into "Chinese" and "Literary"
        // rather than a word with brackets attached, which the keywords could not contain.
        for (char& c : name) {
            if (c == '(' || c == ')') c = ' ';
        }
        for (const std::string& word : words_of(name)) {
            std::string lower;
            for (size_t offset = 0; offset < word.size();) {
                char32_t cp = 0;
                offset += utf8_decode(word, offset, &cp);
                // Lower-casing goes by code point, not by byte as in sort_key, because the
                // keywords are held to rune_simple_lower above; "pIqaD" is looked up as "piqad".
                utf8_append(lower, rune_simple_lower(cp));
            }
            EXPECT_TRUE(known.count(lower)) << row.code << ": keywords lack the name's word " << lower;
        }
    }
}

TEST(Language_Table, Targets) {
    const char* listed[] = {"bg", "zh-Hans", "cs", "da", "nl", "en", "fi", "fr", "de", "el", "hu", "id", "it",
                            "ja", "ko",      "nb", "pl", "pt", "ro", "ru", "sk", "es", "sv", "tr", "uk", "vi"};
    ASSERT_EQ(static_cast<int64_t>(target_language_codes().size()), target_language_count);
    for (size_t i = 0; i < std::size(listed); ++i) {
        EXPECT_STREQ(target_language_codes()[i], listed[i]);
        EXPECT_GE(language_table_exact_index(listed[i]), 0) << listed[i];
        EXPECT_TRUE(is_target_language_code(listed[i]));
    }
    // Being in the table is not enough: "af", "zh-Hant" and "pt-PT" have rows but are not targets.
    // The match is also exact, so a change of case or one trailing space is refused.
    for (const char* other : {"af", "zh-Hant", "pt-PT", "ZH-HANS", "", "en "}) {
        EXPECT_FALSE(is_target_language_code(other)) << other;
    }
}

// Letters are lowered, and separators, punctuation and invalid bytes drop out. The lone byte B2 in
// "x\xB2y" is not valid UTF-8 and goes, while an encoded ² stays. The circled ① goes as well,
// although rune_is_digit accepts it, so the rule is narrower than letters plus rune_is_digit.
TEST(Language_Table, Compact_Form) {
    struct Case {
        const char* text;
        const char* compact;
    } cases[] = {
        {"zh-Hans", "zhhans"}, {"Pt PT", "ptpt"},     {" !! ", ""},         {"ÉCOLE", "école"},
        {"x\xB2y", "xy"},      {"x²³¹9", "x²³¹9"},    {"１２", "１２"},     {"①a", "a"},
        {"Ωmega_1", "ωmega1"}, {"\xFF\xFEsr", "sr"},  {"日本-語", "日本語"}, {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(target_language_search_compact(c.text), c.compact) << c.text;
}

TEST(Language_Table, Lookups_And_Labels) {
    struct Case {
        const char* code;
        int64_t exact;  // -1: no row holds exactly this code
        const char* label;
    } cases[] = {
        {"de", 39, "German  (de)"},
        {"zh-Hans", 19, "Chinese Simplified  (zh-Hans)"},
        {"ZH_hans", -1, "Chinese Simplified  (zh-Hans)"},
        {"zh hant", -1, "Chinese Traditional  (zh-Hant)"},
        {"SR-latn", -1, "Serbian (Latin)  (sr-Latn)"},
        {"af", 0, "Afrikaans  (af)"},
        {"zu", 137, "Zulu  (zu)"},
        {"xx", -1, "Unknown target (xx)"},
        {"", -1, "Unknown target ()"},
        {"--", -1, "Unknown target (--)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(language_table_exact_index(c.code), c.exact) << c.code;
        // The label is more forgiving than the exact index: "ZH_hans" and "zh-Hans" both compact
        // to "zhhans", so both name row 19. "--" compacts to nothing and must stay unknown, and
        // the unknown label repeats the text as it was passed in.
        EXPECT_EQ(target_language_label(c.code), c.label) << c.code;
        // Cases with -1 are left out because the tolerant index may still find a row for them, as
        // the label for "SR-latn" shows.
        if (c.exact >= 0) {
            EXPECT_EQ(target_language_index(c.code), c.exact) << c.code;
        }
    }
    // Must reach the "iu-Latn" row and not stop at plain "iu", which is a row of its own.
    EXPECT_EQ(target_language_index("iu-latn"), language_table_exact_index("iu-Latn"));
    EXPECT_EQ(language_row(-1), nullptr);
    // "zu" is the last row at 137, so 138 is the first index past the end.
    EXPECT_EQ(language_row(138), nullptr);
}

}  // namespace
