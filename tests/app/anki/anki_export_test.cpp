// The export record: text rules, card backs, identities, counters and the recordings behind the sounds.
#include <unistd.h>

#include "anki_test_support.h"
#include "storage/storage.h"

namespace {

std::string html(std::string_view text) {
    std::string out;
    write_anki_html_text(&out, text);
    return out;
}

TEST(Anki_Text, Html_Escaping) {
    struct Case {
        // The text is a std::string because one case holds a NUL byte: built with length 3, it
        // keeps the letter after the NUL and must come out as "ab".
        std::string text;
        std::string expected;
    } cases[] = {
        {"&<>\"'", "&amp;&lt;&gt;&quot;&#39;"},
        {"a\r\nb", "a<br>b"},
        {"a\rb\nc", "a<br>b<br>c"},
        {"a\r\r\nb", "a<br><br>b"},
        {"a\n\rb", "a<br><br>b"},
        {"a\tb", "a&#9;b"},
        {"<b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;"},
        {"x\x1fy\x01z\x7f", "xyz"},  // a unit separator would split the note's fields
        {std::string("a\0b", 3), "ab"},
        {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC"},
        {"bad\xFF" "byte\xE6\x97", "bad\xEF\xBF\xBD" "byte\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"", ""},
    };
    // A CR LF pair, a lone CR and a lone LF each give one break, so \r\r\n gives two, and so does
    // \n\r, as it is no pair. Broken UTF-8 is replaced byte by byte: the cut-off E6 97 becomes two
    // replacement characters.
    for (const Case& c : cases) EXPECT_EQ(html(c.text), c.expected) << c.text;
}

TEST(Anki_Text, Tags_And_Safe_Identifiers) {
    struct Tag_Case {
        const char* source;
        const char* target;
        const char* tags;
    } tag_cases[] = {
        {"pt BR", "en", "quenlith source_pt_br target_en"},
        {"pt BR", "", "quenlith source_pt_br"},
        {"pt BR", " \t", "quenlith source_pt_br"},
        {"en ", "de", "quenlith source_en_ target_de"},
        {" en", "de", "quenlith source_en target_de"},
        {"ZH-Hans", "a..b", "quenlith source_zh-hans target_a__b"},
        {"\xE6\x97\xA5ja\xE6\x97\xA5", "en", "quenlith source_ja___ target_en"},
    };
    // The prefix brings its own leading space, so an empty or blank language must add nothing, or
    // the list would end in a bare target_. Unsafe bytes before the first kept character are
    // dropped, later ones become one underscore each: the three-byte character after ja gives
    // ja___.
    for (const Tag_Case& c : tag_cases) {
        std::string tags = "quenlith";
        write_anki_language_tag(&tags, " source_", c.source);
        write_anki_language_tag(&tags, " target_", c.target);
        EXPECT_EQ(tags, c.tags) << c.source << "/" << c.target;
    }
    struct Id_Case {
        const char* name;
        const char* safe;
    } id_cases[] = {
        {"(zh-Hans)", "zh-Hans_"}, {"", ""}, {"x custom", "x_custom"}, {"\xE6\x97\xA5", ""},
        {"ja\xE6\x97\xA5", "ja___"}, {"  pt BR ", "pt_BR_"}, {"A_b-9", "A_b-9"},
    };
    // Unsafe bytes are treated as in tags, but letter case is kept: "  pt BR " becomes pt_BR_,
    // where the tag has pt_br. A name with nothing usable gives an empty string, so a caller that
    // needs a name must supply its own.
    for (const Id_Case& c : id_cases) EXPECT_EQ(anki_safe_identifier(c.name), c.safe) << c.name;
}

TEST(Anki_Text, Section_Start) {
    std::string back;
    // The call reads this flag and then sets it. While it is false no separator is written; from
    // the second title on, two breaks come before the title.
    bool has_content = false;
    write_anki_section_start(&back, "A & B", &has_content);
    EXPECT_EQ(back, "<b>A &amp; B</b><br>");
    EXPECT_TRUE(has_content);
    write_anki_section_start(&back, "C", &has_content);
    EXPECT_EQ(back, "<b>A &amp; B</b><br><br><br><b>C</b><br>");
}

Card card_of(int64_t id, std::string source, std::string translation, std::string language = "ja") {
    Card card;
    card.id = id;
    card.source_text = source;
    // Both text fields get the same value, so the expected fronts, keys and identities hold
    // whichever of the two the export reads.
    card.normalized_source = source;
    card.translation = std::move(translation);
    card.source_language = std::move(language);
    card.target_language = "en";
    return card;
}

TEST(Anki_Export, Card_Back_Sections) {
    Card full = card_of(42, "taberu", "to eat");
    full.definition = "verb";
    full.dictionary.lemma = "\xE9\xA3\x9F\xE3\x81\xB9\xE3\x82\x8B";
    full.dictionary.reading = "taberu";
    full.dictionary.grammar_note = "ichidan";
    full.dictionary.senses = {{"eat", "verb"}, {"live <on>", ""}};
    full.source_context = "gohan o taberu";
    full.translated_context = "eat rice";
    full.aliases = {"tabe", "kuu"};

    struct Case {
        const char* name;
        Card card;
        const char* back;
    } cases[] = {
        {"every section", full,
         "to eat<br><br><b>Definition</b><br>verb<br><br><b>Dictionary</b><br>Lemma: \xE9\xA3\x9F\xE3\x81\xB9\xE3\x82\x8B"
         "<br>Reading: taberu<br>Usage: ichidan<br>1. eat (verb)<br>2. live &lt;on&gt;<br><br><b>Context</b><br>"
         "gohan o taberu<br><em>eat rice</em><br><br><b>Aliases</b><br>tabe, kuu"},
        {"definition only", [] {
             Card c = card_of(1, "x", " \t ");
             c.definition = "a thing";
             return c;
         }(),
         "<b>Definition</b><br>a thing"},
        {"reading without lemma, then usage", [] {
             Card c = card_of(2, "x", "t");
             c.dictionary.reading = "r";
             c.dictionary.grammar_note = "g";
             return c;
         }(),
         "t<br><br><b>Dictionary</b><br>Reading: r<br>Usage: g"},
        {"usage alone, then senses", [] {
             Card c = card_of(3, "x", "t");
             c.dictionary.grammar_note = "g";
             c.dictionary.senses = {{"m", "n"}};
             return c;
         }(),
         "t<br><br><b>Dictionary</b><br>Usage: g<br>1. m (n)"},
        {"senses alone", [] {
             Card c = card_of(4, "x", "t");
             c.dictionary.senses = {{"m1", ""}, {"m2", ""}};
             return c;
         }(),
         "t<br><br><b>Dictionary</b><br>1. m1<br>2. m2"},
        {"translated context alone", [] {
             Card c = card_of(5, "x", "t");
             c.source_context = "  ";
             c.translated_context = "ctx";
             return c;
         }(),
         "t<br><br><b>Context</b><br><em>ctx</em>"},
        {"untrimmed translation with CRLF", card_of(6, "x", " a\r\nb "), " a<br>b "},
    };
    for (const Case& c : cases) {
        Anki_Export export_;
        // The span wraps the case's one card without copying it, and with no repository no sound
        // line can follow the text. Blankness is judged on trimmed text but the output is not
        // trimmed, so " a\r\nb " keeps its outer spaces.
        ASSERT_EQ(build_anki_vocabulary_export(std::span(&c.card, 1), "ja", nullptr, &export_), "") << c.name;
        ASSERT_EQ(export_.cards.size(), 1u) << c.name;
        EXPECT_EQ(export_.cards[0].back, c.back) << c.name;
    }
}

TEST(Anki_Export, Languages_Counters_And_Identities) {
    std::vector<Card> cards = {
        card_of(42, "taberu", "to eat"),
        card_of(43, "Haus", "house", "de"),
        card_of(44, "nomu", " \n "),  // incomplete: blank translation, no definition
        card_of(45, "miru", "to see", "ja "),
        card_of(46, "\xE7\x8C\xAB", "cat"),
    };
    cards[4].target_language = "pt BR";
    Anki_Export export_;
    // The source language must match exactly, so "ja " with its trailing space is passed over.
    // That leaves 42, 44 and 46; 44 has neither translation nor definition, so two cards are
    // exported and one counts as incomplete.
    ASSERT_EQ(build_anki_vocabulary_export(cards, "ja", nullptr, &export_), "");
    EXPECT_EQ(export_.language, "ja");
    EXPECT_EQ(export_.card_count, 2);
    EXPECT_EQ(export_.incomplete_count, 1);
    EXPECT_EQ(export_.audio_count, 0);
    EXPECT_EQ(export_.audio_unavailable_count, 0);
    ASSERT_EQ(export_.cards.size(), 2u);
    const Anki_Export_Card& first = export_.cards[0];
    EXPECT_EQ(first.front, "taberu");
    EXPECT_EQ(first.tags, "quenlith source_ja target_en");
    EXPECT_EQ(first.note_key, "42:ja:en:taberu");
    // A length in bytes precedes each part, so a separator inside a text cannot shift the parts.
    // The single character of card 46 counts as 3, and "pt BR" keeps its space and capitals with
    // length 5.
    EXPECT_EQ(first.sync_identity, "tw1|2:ja|2:en|6:taberu");
    EXPECT_EQ(first.sound_file, "");
    EXPECT_EQ(export_.cards[1].sync_identity, "tw1|2:ja|5:pt BR|3:\xE7\x8C\xAB");
    EXPECT_EQ(export_.cards[1].tags, "quenlith source_ja target_pt_br");

    Anki_Export none;
    // A language without cards gives an empty export, not an error. The incomplete count stays 0
    // because card 44 belongs to ja.
    ASSERT_EQ(build_anki_vocabulary_export(cards, "fr", nullptr, &none), "");
    EXPECT_EQ(none.card_count, 0);
    EXPECT_EQ(none.incomplete_count, 0);
    free_anki_export(&export_);
    EXPECT_TRUE(export_.cards.empty() && export_.language.empty() && export_.card_count == 0);
    free_anki_export(&export_);
}

TEST(Anki_Export, Recordings_From_The_Repository) {
    Anki_Profile profile;
    int64_t a = profile.add_card({"a", "A"});
    int64_t b = profile.add_card({"b", "B"});
    int64_t c = profile.add_card({"c", "C"});
    int64_t d = profile.add_card({"d", "D"});
    profile.add_card({"e", "E"});
    std::string shared = anki_test_wav(1);
    std::string own = anki_test_wav(2);
    profile.add_audio(a, shared);
    profile.add_audio(b, shared);
    profile.add_audio(c, own);
    std::string missing = profile.add_audio(d, anki_test_wav(3));
    // Deleting just the file leaves the card and its recorded audio in the repository, so d stands
    // for a recording that is known but cannot be read.
    ASSERT_EQ(unlink(profile.file_path(missing).c_str()), 0);

    std::vector<Card> cards = profile.cards();
    Anki_Export export_;
    ASSERT_EQ(build_anki_vocabulary_export(cards, "ja", &profile.repository, &export_), "");
    EXPECT_EQ(export_.card_count, 5);
    // This counts cards, not files: a, b and c have sound, which makes 3, while a and b share one
    // recording, which leaves 2 media entries. Card e has no recording and enters neither count.
    EXPECT_EQ(export_.audio_count, 3);
    EXPECT_EQ(export_.audio_unavailable_count, 1);
    ASSERT_EQ(export_.media.size(), 2u);
    // Looking cards up by front avoids relying on their order. The pointers lead into
    // export_.cards, so that vector must not change while the map is in use.
    std::map<std::string, const Anki_Export_Card*> by_front;
    for (const Anki_Export_Card& card : export_.cards) by_front[card.front] = &card;
    EXPECT_EQ(by_front["a"]->sound_file, by_front["b"]->sound_file);
    EXPECT_NE(by_front["a"]->sound_file, by_front["c"]->sound_file);
    EXPECT_EQ(by_front["d"]->sound_file, "");
    EXPECT_EQ(by_front["e"]->sound_file, "");
    EXPECT_EQ(by_front["a"]->back, "A<br><br>[sound:" + by_front["a"]->sound_file + "]");
    EXPECT_EQ(by_front["d"]->back, "D");
    for (const Anki_Export_Media& media : export_.media) {
        EXPECT_TRUE(media.file_name.starts_with("quenlith-") && media.file_name.ends_with(".wav")) << media.file_name;
        EXPECT_TRUE(media.data == shared || media.data == own);
        EXPECT_EQ(media.cache_key, audio_cache_key(media.data));
    }

    // Without a repository no card gets a sound and nothing is counted.
    Anki_Export plain;
    ASSERT_EQ(build_anki_vocabulary_export(cards, "ja", nullptr, &plain), "");
    EXPECT_EQ(plain.audio_count + plain.audio_unavailable_count, 0);
    EXPECT_TRUE(plain.media.empty());

    // A repository that cannot be read fails the whole export and returns it empty.
    repository_close(&profile.repository);
    Anki_Export failed;
    // The value set beforehand shows that a failing build clears the caller's record instead of
    // leaving old content in it.
    failed.language = "stale";
    EXPECT_EQ(build_anki_vocabulary_export(cards, "ja", &profile.repository, &failed),
              "Could not load saved pronunciation audio for the Anki export");
    EXPECT_TRUE(failed.cards.empty() && failed.media.empty() && failed.language.empty());
}

}  // namespace
