// The stored dictionary entry's JSON form and the audio asset names.
#include <gtest/gtest.h>

#include "storage/audio_paths.h"
#include "storage/stored_dictionary.h"

TEST(Stored_Dictionary, EncodesCompactOrderedJson) {
    // Fields not set here stay empty, and the expected text shows them written as "" and not left
    // out. The comparison is exact, so a change of key order or spacing fails too.
    Dictionary_Result entry{};
    entry.contract_version = "quenlith-dictionary-v1";
    entry.provider = Dictionary_Service_Provider::OpenAI;
    entry.request_id = "r1";
    entry.fallback = true;
    entry.lemma = "laufen";
    entry.senses = {{"to run", "verb"}, {"to walk", ""}};
    EXPECT_EQ(encode_dictionary(entry),
              R"({"contract_version":"quenlith-dictionary-v1","provider":"openai","request_id":"r1","fallback":true,)"
              R"("lemma":"laufen","reading":"","grammar_note":"","senses":[{"meaning":"to run","part_of_speech":"verb"},)"
              R"({"meaning":"to walk","part_of_speech":""}]})");
}

TEST(Stored_Dictionary, EmptyEntriesAreStoredAsEmptyText) {
    Dictionary_Result only_metadata{};
    // Provider, request id and contract version don't count as content. With no lemma, reading,
    // note or senses the entry is stored as empty text, and this metadata is dropped.
    only_metadata.provider = Dictionary_Service_Provider::OpenAI;
    only_metadata.request_id = "abc";
    only_metadata.contract_version = "azure-dictionary-v1";
    EXPECT_EQ(encode_dictionary(only_metadata), "");

    Dictionary_Result only_note{};
    // A single note is enough to make the entry worth storing, and it comes back equal to the
    // original.
    only_note.grammar_note = "separable verb";
    std::string text = encode_dictionary(only_note);
    EXPECT_NE(text, "");
    Dictionary_Result back = decode_dictionary(text);
    EXPECT_EQ(back, only_note);
    // Valid JSON with nothing in it decodes to the same default entry as empty text.
    EXPECT_EQ(decode_dictionary(R"({"senses":[],"lemma":""})"), Dictionary_Result{});
}

TEST(Stored_Dictionary, RoundTripKeepsEveryCharacter) {
    Dictionary_Result entry{};
    // The control character stands last because a C++ hex escape takes in all hex digits that
    // follow it.
    entry.lemma = "quote \" backslash \\ tab \t newline \n bell \x07";
    entry.reading = "\xE3\x81\x9F\xE3\x81\xB9\xE3\x82\x8B";          // たべる
    entry.grammar_note = "\xD0\xB3\xD0\xBB\xD0\xB0\xD0\xB3\xD0\xBE\xD0\xBB";  // глагол
    // Senses with only a meaning or only a part of speech are kept, and so is their order.
    entry.senses = {{"", "noun"}, {"\xED\x95\x9C\xEA\xB5\xAD", ""}, {"line\r\nbreak", "x"}};
    entry.request_id = "id";
    entry.contract_version = "azure-dictionary-v1";
    std::string text = encode_dictionary(entry);
    // Line breaks inside values are escaped, so the stored text stays on one line.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_NE(text.find("\xE3\x81\x9F"), std::string::npos);  // stored as UTF-8, not escaped
    EXPECT_EQ(decode_dictionary(text), entry);
}

TEST(Stored_Dictionary, DecodingIsLenient) {
    // Broken JSON gives an empty entry, so the truncated case loses even the lemma that came
    // before the break. Provider names match by exact case, and any unknown one falls back to
    // Azure. With wrong types only the bad value is lost: of the senses 3 and {"meaning":7}, the
    // number is dropped and the object still counts as one.
    struct Case {
        const char* name;
        const char* text;
        const char* lemma;
        Dictionary_Service_Provider provider;
        size_t senses;
    } cases[] = {
        {"empty", "", "", Dictionary_Service_Provider::Azure, 0},
        {"not json", "lemma: x", "", Dictionary_Service_Provider::Azure, 0},
        {"array", "[1,2]", "", Dictionary_Service_Provider::Azure, 0},
        {"truncated", R"({"lemma":"a","senses":[{"meaning":)", "", Dictionary_Service_Provider::Azure, 0},
        {"openai", R"({"provider":"openai","lemma":"a"})", "a", Dictionary_Service_Provider::OpenAI, 0},
        {"capitalised", R"({"provider":"OpenAI","lemma":"a"})", "a", Dictionary_Service_Provider::Azure, 0},
        {"other provider", R"({"provider":"bing","lemma":"a"})", "a", Dictionary_Service_Provider::Azure, 0},
        {"extra keys", R"({"lemma":"a","extra":{"x":[1,null]},"n":5,"senses":[{"meaning":"m","more":1}]})", "a",
         Dictionary_Service_Provider::Azure, 1},
        {"null senses", R"({"lemma":"a","senses":null})", "a", Dictionary_Service_Provider::Azure, 0},
        {"wrong types", R"({"lemma":5,"fallback":"yes","senses":[3,{"meaning":7}]})", "",
         Dictionary_Service_Provider::Azure, 1},
        {"comment", "/* hand edit */ {\"lemma\":\"a\"}", "a", Dictionary_Service_Provider::Azure, 0},
    };
    for (const Case& c : cases) {
        Dictionary_Result entry = decode_dictionary(c.text);
        EXPECT_EQ(entry.lemma, c.lemma) << c.name;
        EXPECT_EQ(entry.provider, c.provider) << c.name;
        EXPECT_EQ(entry.senses.size(), c.senses) << c.name;
        // No case holds a real true, and the string "yes" must not be taken for one.
        EXPECT_FALSE(entry.fallback) << c.name;
    }
}

TEST(Stored_Dictionary, InvalidUtf8IsReplacedNotThrown) {
    Dictionary_Result entry{};
    // The byte \xC3 opens a two-byte UTF-8 sequence, but a space follows, so the lemma is not
    // valid UTF-8.
    entry.lemma = "bad \xC3 byte";
    std::string text = encode_dictionary(entry);
    EXPECT_NE(text, "");
    // The bad byte comes back as U+FFFD, written EF BF BD, and the text around it is kept. Such an
    // entry therefore doesn't equal its original after a round trip.
    EXPECT_EQ(decode_dictionary(text).lemma, "bad \xEF\xBF\xBD byte");
}

// ---------------------------------------------------------------------------------------------------------
// Audio asset names and stored paths
// ---------------------------------------------------------------------------------------------------------

static const std::string key64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(Audio_Paths, ParseAssetFileNames) {
    std::string upper = key64;
    // Position 10 holds 'a', so only the case changes and the name is refused for its uppercase
    // digit alone.
    upper[10] = 'A';
    // The name must fit exactly: 63 or 65 digits, another prefix or a suffix in capitals are all
    // refused. The ending .part marks a staging file, but only after an otherwise complete name.
    struct Case {
        std::string name;
        bool ok;
        bool staging;
    } cases[] = {
        {"quenlith-" + key64 + ".wav", true, false},
        {"quenlith-" + key64 + ".wav.part", true, true},
        {"quenlith-" + upper + ".wav", false, false},
        {"quenlith-" + key64.substr(1) + ".wav", false, false},
        {"quenlith-" + key64 + "0.wav", false, false},
        {"quenlit_-" + key64 + ".wav", false, false},
        {"quenlith-" + key64 + ".WAV", false, false},
        {"quenlith-" + key64 + ".wav.PART", false, false},
        {".wav", false, false},
        {".part", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        Audio_Asset_Name parsed = parse_audio_asset_file_name(c.name);
        EXPECT_EQ(parsed.ok, c.ok) << c.name;
        EXPECT_EQ(parsed.staging, c.staging) << c.name;
        // A refused name gives an empty key, so no part of it can be used by mistake.
        EXPECT_EQ(parsed.key, c.ok ? key64 : "") << c.name;
    }
}

TEST(Audio_Paths, PathMatchesKey) {
    std::string other = key64;
    // The changed key is still well formed, so the mismatch below comes from comparing keys and
    // not from a bad name.
    other[0] = 'f';
    std::string name = audio_asset_file_name(key64);
    // The length is 9 for the prefix with its dash, 64 for the key and 4 for .wav.
    EXPECT_EQ(name.size(), 77u);
    EXPECT_EQ(audio_asset_relative_path(key64), "audio/" + name);
    EXPECT_TRUE(audio_asset_path_matches("audio/" + name, key64));
    // Stored paths may use either slash. The file must lie directly in audio, so a bare name,
    // another folder or a deeper one doesn't match, and neither does a staging file.
    EXPECT_TRUE(audio_asset_path_matches("audio\\" + name, key64));
    EXPECT_FALSE(audio_asset_path_matches("audio/" + name + ".part", key64));
    EXPECT_FALSE(audio_asset_path_matches("audio/" + name, other));
    EXPECT_FALSE(audio_asset_path_matches(name, key64));
    EXPECT_FALSE(audio_asset_path_matches("sound/" + name, key64));
    EXPECT_FALSE(audio_asset_path_matches("audio/x/" + name, key64));
}

TEST(Audio_Paths, ResolveRefusesUnsafePaths) {
    Repository repository{};
    // Only the directory is set and no database is open, as resolving needs nothing else from the
    // repository.
    repository.directory = "/profile";
    // Accepted paths are tidied: backslashes turn into slashes, and empty or "." segments vanish.
    // Absolute paths, network shares and drive letters are refused, even Z:a.wav without a slash.
    // Two dots are refused also at the start of a longer name such as ..a.wav, and "./." is
    // refused because nothing remains of it.
    struct Case {
        const char* relative;
        bool ok;
        const char* path;
    } cases[] = {
        {"audio/a.wav", true, "/profile/audio/a.wav"},
        {"audio\\a.wav", true, "/profile/audio/a.wav"},
        {"audio//./a.wav", true, "/profile/audio/a.wav"},
        {"", false, ""},
        {"/etc/passwd", false, ""},
        {"\\\\server\\share\\a.wav", false, ""},
        {"C:\\Windows\\a.wav", false, ""},
        {"c:/audio/a.wav", false, ""},
        {"Z:a.wav", false, ""},
        {"audio/../../etc/passwd", false, ""},
        {"audio/..a.wav", false, ""},
        {"..", false, ""},
        {"./.", false, ""},
    };
    for (const Case& c : cases) {
        // The old value shows that a refusal clears the output, so a caller who misses the false
        // result doesn't go on with an earlier path.
        std::string path = "stale";
        EXPECT_EQ(resolve_audio_asset_path(&repository, c.relative, &path), c.ok) << c.relative;
        EXPECT_EQ(path, c.path) << c.relative;
    }
    std::string path;
    EXPECT_FALSE(resolve_audio_asset_path(nullptr, "audio/a.wav", &path));
    Repository in_memory{};
    // With no directory set there is no base to resolve against, so even a good relative path is
    // refused.
    EXPECT_FALSE(resolve_audio_asset_path(&in_memory, "audio/a.wav", &path));
}

TEST(Audio_Paths, CacheKeyIsContentHash) {
    // Empty audio has no key; it does not get the hash of empty input.
    EXPECT_EQ(audio_cache_key(""), "");
    // This is the well-known SHA-256 of "abc" in lowercase hex, the form the file name parser
    // accepts.
    EXPECT_EQ(audio_cache_key("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(audio_cache_key("abc"), audio_cache_key(std::string("abc")));
}
