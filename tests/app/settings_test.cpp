/*
 * Checks how the settings record is read from JSON5 text, written back and kept safe on disk.
 * settings_from_file_bytes turns text into a record and settings_file_bytes turns a record into
 * text; load_settings and save_settings do the same for a path. Reading is forgiving: a bad value
 * falls back to its default, and a broken file yields what stood before the break and sets
 * loaded_file_damaged. That flag matters to the next save, which first moves the damaged file to a
 * ".bak" name. Many tests compare written bytes instead of single fields, since equal bytes cover
 * all the saved fields at once.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <sys/stat.h>
#include <functional>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include "app/json5.h"
#include "app/settings.h"
#include "../support/temp_dir.h"

// Reads a record straight from text, so the parsing tests need no file on disk.
static Settings load_text(const std::string& text) { return settings_from_file_bytes(text); }

TEST(Settings, MissingFileGivesDefaults) {
    Temp_Dir dir;
    Settings s = load_settings(dir.file("settings.json"));
    EXPECT_EQ(s.target_language, "en");
    EXPECT_TRUE(s.show_word_boundaries);
    EXPECT_TRUE(s.prevent_repeat_translations);
    EXPECT_TRUE(s.clean_hyphenated_line_breaks);
    EXPECT_TRUE(s.save_audio_with_vocabulary_default);
    EXPECT_EQ(s.history_max_entries, 1000);
    EXPECT_EQ(s.history_max_days, 30);
    EXPECT_EQ(s.audio_cache_max_bytes, 262144000);
    EXPECT_EQ(s.ui_scale_percent, 100);
    EXPECT_EQ(s.source_text_scale_percent, 100);
    EXPECT_EQ(s.translation_text_scale_percent, 100);
    EXPECT_EQ(s.monitor_checks_per_second, 2.0f);
    EXPECT_EQ(s.monitor_settle_ms, 350);
    EXPECT_EQ(s.provider_mode, Provider_Mode::Own_Azure);
    // A missing file is a normal first start and not damage, so a later save has nothing to back
    // up.
    EXPECT_FALSE(s.loaded_file_damaged);
    // A missing file and an empty path read the same as a value-initialised record.
    EXPECT_EQ(settings_file_bytes(s), settings_file_bytes(Settings{}));
    EXPECT_EQ(settings_file_bytes(load_settings("")), settings_file_bytes(Settings{}));
}

TEST(Settings, VersionGatedFields) {
    // Each case is the text of one file and the checks on the record read from it. A key
    // introduced in some version is ignored in files with a lower version number, so most cases
    // come in pairs on either side of such a limit.
    struct Case {
        const char* name;
        std::string file;
        std::function<void(const Settings&)> check;
    } cases[] = {
        {"v8 OpenAI translation also chooses the dictionary", R"({"version":8,"primaryTranslationProvider":1})",
         [](const Settings& s) {
             // In a version 8 file the translation provider also decides the dictionary provider.
             // From version 9 on the dictionary has its own key, and leaving that key out means
             // Azure even when translation uses OpenAI.
             EXPECT_EQ(s.primary_translation_provider, Translation_Service_Provider::OpenAI);
             EXPECT_EQ(s.primary_dictionary_provider, Dictionary_Service_Provider::OpenAI);
         }},
        {"v7 ignores the provider", R"({"version":7,"primaryTranslationProvider":1,"primarySpeechProvider":1})",
         [](const Settings& s) {
             EXPECT_EQ(s.primary_translation_provider, Translation_Service_Provider::Azure);
             EXPECT_EQ(s.primary_dictionary_provider, Dictionary_Service_Provider::Azure);
             EXPECT_EQ(s.primary_speech_provider, Speech_Service_Provider::Azure);
         }},
        {"v9 without a dictionary key stays Azure", R"({"version":9,"primaryTranslationProvider":1})",
         [](const Settings& s) {
             EXPECT_EQ(s.primary_translation_provider, Translation_Service_Provider::OpenAI);
             EXPECT_EQ(s.primary_dictionary_provider, Dictionary_Service_Provider::Azure);
         }},
        {"v9 out-of-range dictionary stays Azure", R"({"version":9,"primaryDictionaryProvider":2})",
         [](const Settings& s) { EXPECT_EQ(s.primary_dictionary_provider, Dictionary_Service_Provider::Azure); }},
        {"v8 ElevenLabs speech", R"({"version":8,"primarySpeechProvider":1})",
         [](const Settings& s) { EXPECT_EQ(s.primary_speech_provider, Speech_Service_Provider::ElevenLabs); }},
        {"v12 Disabled reads as Own_Azure", R"({"version":12,"providerMode":2})",
         [](const Settings& s) { EXPECT_EQ(s.provider_mode, Provider_Mode::Own_Azure); }},
        {"v13 Disabled", R"({"version":13,"providerMode":2})",
         [](const Settings& s) { EXPECT_EQ(s.provider_mode, Provider_Mode::Disabled); }},
        {"v13 mode 1 reads as Own_Azure", R"({"version":13,"providerMode":1})",
         [](const Settings& s) { EXPECT_EQ(s.provider_mode, Provider_Mode::Own_Azure); }},
        {"v9 ignores the ElevenLabs voice", R"({"version":9,"elevenlabsVoiceId":"v"})",
         [](const Settings& s) { EXPECT_EQ(s.elevenlabs_voice_id, ""); }},
        {"v10 takes the ElevenLabs voice", R"({"version":10,"elevenlabsVoiceId":"v"})",
         [](const Settings& s) { EXPECT_EQ(s.elevenlabs_voice_id, "v"); }},
        {"v15 ignores Azure voices", R"({"version":15,"azureVoiceId":"x","azureVoiceOverrides":[{"language":"de","voiceId":"y"}]})",
         [](const Settings& s) {
             // The same two keys appear in the version 15 and 16 cases, so only the version number
             // decides whether they are taken.
             EXPECT_EQ(s.azure_voice_id, "");
             EXPECT_TRUE(s.azure_voice_overrides.empty());
         }},
        {"v16 takes Azure voices", R"({"version":16,"azureVoiceId":"x","azureVoiceOverrides":[{"language":"de","voiceId":"y"}]})",
         [](const Settings& s) {
             EXPECT_EQ(s.azure_voice_id, "x");
             ASSERT_EQ(s.azure_voice_overrides.size(), 1u);
             EXPECT_EQ(s.azure_voice_overrides[0], (Azure_Voice_Override{"de", "y"}));
         }},
        {"v16 history segmentation needs v17", R"({"version":16,"historyTextSegmentation":2,"historyTextSegmentationSelected":true})",
         [](const Settings& s) {
             // Sentence is the default here. The stored value 2 is taken only when three things
             // hold: version 17 or later, a value within range, and the selected flag set to true.
             // If one is missing, the flag also reads as false.
             EXPECT_EQ(s.history_text_segmentation, Text_Segmentation::Sentence);
             EXPECT_FALSE(s.history_text_segmentation_selected);
         }},
        {"v17 history segmentation needs the selected flag", R"({"version":17,"historyTextSegmentation":2})",
         [](const Settings& s) {
             EXPECT_EQ(s.history_text_segmentation, Text_Segmentation::Sentence);
             EXPECT_FALSE(s.history_text_segmentation_selected);
         }},
        {"v17 history segmentation out of range", R"({"version":17,"historyTextSegmentation":3,"historyTextSegmentationSelected":true})",
         [](const Settings& s) { EXPECT_FALSE(s.history_text_segmentation_selected); }},
        {"v17 history segmentation taken", R"({"version":17,"historyTextSegmentation":2,"historyTextSegmentationSelected":true})",
         [](const Settings& s) {
             EXPECT_EQ(s.history_text_segmentation, Text_Segmentation::Whole_Text);
             EXPECT_TRUE(s.history_text_segmentation_selected);
         }},
        {"v5 ignores the segmented layout", R"({"version":5,"segmentedTextLayout":2})",
         [](const Settings& s) { EXPECT_EQ(s.segmented_text_layout, Segmented_Text_Layout::Line_By_Line); }},
        {"v6 takes the segmented layout", R"({"version":6,"segmentedTextLayout":2})",
         [](const Settings& s) { EXPECT_EQ(s.segmented_text_layout, Segmented_Text_Layout::Left); }},
        {"v6 keeps three defaults that older files lacked", R"({"version":6,"preventRepeatTranslations":false,"cleanHyphenatedLineBreaks":false})",
         [](const Settings& s) {
             // The file says false for both, yet version 6 is too old for these keys, so the
             // stored values are ignored and the defaults of true stay.
             EXPECT_TRUE(s.prevent_repeat_translations);
             EXPECT_TRUE(s.clean_hyphenated_line_breaks);
         }},
        {"absent gated booleans read as false once their version exists", R"({"version":12})",
         [](const Settings& s) {
             // Once the version is new enough, a missing key means false and no longer the default
             // of true. An empty version 12 file therefore differs from an empty file without a
             // version.
             EXPECT_FALSE(s.prevent_repeat_translations);
             EXPECT_FALSE(s.clean_hyphenated_line_breaks);
             EXPECT_FALSE(s.save_audio_with_vocabulary_default);
         }},
        {"v1 keeps the save-audio default", R"({"version":1,"saveAudioWithVocabularyDefault":false})",
         [](const Settings& s) { EXPECT_TRUE(s.save_audio_with_vocabulary_default); }},
        {"no version: an absent showWordBoundaries stays true", R"({"hideOriginalText":true})",
         [](const Settings& s) {
             // showWordBoundaries follows another rule than the booleans above: it has no version
             // limit, and its absence means true.
             EXPECT_TRUE(s.show_word_boundaries);
             EXPECT_TRUE(s.hide_original_text);
         }},
        {"showWordBoundaries false is taken", R"({"showWordBoundaries":false})",
         [](const Settings& s) { EXPECT_FALSE(s.show_word_boundaries); }},
        {"ranges and unchecked values",
         R"({"targetLanguage":"","languageMode":7,"textSegmentation":3,"wholeTextSourcePosition":2,
             "historyMaxEntries":0,"historyMaxDays":-1,"audioCacheMaxBytes":5000000000,
             "sourceLanguages":["ja","","zh"],"manualSourceLanguage":"ko"})",
         [](const Settings& s) {
             // An empty target language is replaced by "en", whereas empty entries in the source
             // language list are kept.
             EXPECT_EQ(s.target_language, "en");
             // The language mode is not range checked, so 7 goes into the enum unchanged. Code
             // that switches on it must cope with values that have no name.
             EXPECT_EQ(int64_t(s.language_mode), 7);
             EXPECT_EQ(s.text_segmentation, Text_Segmentation::Sentence);
             EXPECT_EQ(s.whole_text_source_position, Whole_Text_Source_Position::Left);
             // Zero entries and minus one day are out of range and give the defaults of 1000 and
             // 30.
             EXPECT_EQ(s.history_max_entries, 1000);
             EXPECT_EQ(s.history_max_days, 30);
             // 5000000000 does not fit in 32 bits, so this also shows that the value is carried in
             // 64 bits all the way.
             EXPECT_EQ(s.audio_cache_max_bytes, 5000000000);
             EXPECT_EQ(s.source_languages, (std::vector<std::string>{"ja", "", "zh"}));
             EXPECT_EQ(s.manual_source_language, "ko");
         }},
        {"source panes are sanitised, rectangles kept",
         R"({"readerSourceLayout":{"collapsed":true,"textHeight":-5,"columnFraction":1},
             "historySourceLayout":{"textHeight":240,"columnFraction":0.25},
             "windowBounds":{"x":-10,"y":20,"width":-3,"height":900},"activeRegion":{"x":1,"y":2,"width":3,"height":4}})",
         [](const Settings& s) {
             // The height of -5 becomes 0. The fraction must stay below 1, so exactly 1 becomes 0
             // while 0.25 is kept. The window rectangle gets no such treatment, and its width of
             // -3 comes through.
             EXPECT_TRUE(s.reader_source_layout.collapsed);
             EXPECT_EQ(s.reader_source_layout.text_height, 0);
             EXPECT_EQ(s.reader_source_layout.column_fraction, 0.0f);
             EXPECT_EQ(s.history_source_layout.text_height, 240);
             EXPECT_EQ(s.history_source_layout.column_fraction, 0.25f);
             EXPECT_EQ(s.window_bounds, (Rect{-10, 20, -3, 900}));
             EXPECT_EQ(s.active_region, (Rect{1, 2, 3, 4}));
         }},
        {"a column fraction beyond the float range is not taken",
         R"({"readerSourceLayout":{"textHeight":7,"columnFraction":1e300},"historySourceLayout":{"columnFraction":-1e39}})",
         [](const Settings& s) {
             // The largest float is about 3.4e38, so neither 1e300 nor -1e39 can be converted.
             // Only the fraction is dropped; the height of 7 beside it is still taken.
             EXPECT_EQ(s.reader_source_layout.text_height, 7);
             EXPECT_EQ(s.reader_source_layout.column_fraction, 0.0f);
             EXPECT_EQ(s.history_source_layout.column_fraction, 0.0f);
         }},
        {"wrong types keep defaults and reading goes on",
         R"({"version":"18","historyMaxEntries":"50","targetLanguage":5,"uiScalePercent":100.0,
             "historyMaxDays":4294967296,"hideOriginalText":1,"sourceLanguages":["de",3,null,"fr"],"monitorEnabled":true})",
         [](const Settings& s) {
             // A number in quotes is not a number, and 1 is not a boolean. 4294967296 is 2 to the
             // power of 32, one more than 32 bits can hold, so it is refused instead of being cut
             // down to 0. In the language list only the entries of the wrong type are left out.
             EXPECT_EQ(s.history_max_entries, 1000);
             EXPECT_EQ(s.target_language, "en");
             EXPECT_EQ(s.ui_scale_percent, 100);
             EXPECT_EQ(s.history_max_days, 30);
             EXPECT_FALSE(s.hide_original_text);
             EXPECT_EQ(s.source_languages, (std::vector<std::string>{"de", "fr"}));
             EXPECT_TRUE(s.monitor_enabled);
             EXPECT_TRUE(s.prevent_repeat_translations);  // version unreadable: 0, older than 7
         }},
    };
    for (const Case& c : cases) {
        // The checks run inside lambdas shared by one loop, so a failure would not tell which case
        // it belongs to without this name.
        SCOPED_TRACE(c.name);
        c.check(load_text(c.file));
    }
}

// The range 60 to 150 is tested on the stored number, before rounding to the nearest ten. So 59
// gives 100 although it would round to 60, while 64 gives 60 and 65 gives 70, halves going up.
// Rounding first would let 59 in.
TEST(Settings, ScalePercentsAreRangeCheckedThenRounded) {
    struct Case {
        int32_t stored;
        int32_t read;
    } cases[] = {{59, 100}, {60, 60}, {64, 60}, {65, 70}, {95, 100}, {144, 140}, {145, 150}, {150, 150}, {155, 100}, {0, 100}};
    // All three percentages follow the same rule, so the same table runs against each key.
    for (const char* key : {"uiScalePercent", "sourceTextScalePercent", "translationTextScalePercent"}) {
        for (const Case& c : cases) {
            Settings s = load_text(std::string("{\"") + key + "\":" + std::to_string(c.stored) + "}");
            int32_t got = std::string(key) == "uiScalePercent"          ? s.ui_scale_percent
                          : std::string(key) == "sourceTextScalePercent" ? s.source_text_scale_percent
                                                                         : s.translation_text_scale_percent;
            EXPECT_EQ(got, c.read) << key << " " << c.stored;
        }
    }
}

TEST(Settings, VoiceOverridesAreFiltered) {
    // The first seven elements probe the limits. A language may have 1 to 32 characters and a
    // voice 0 to 256, so the 32-character language with an empty voice and "fr" with a
    // 256-character voice are kept. The empty and the 33-character language, the 257-character
    // voice, the element without a language and the plain string are dropped.
    std::string file = R"({"version":18,"azureVoiceOverrides":[)";
    file += R"({"language":"","voiceId":"a"},)";
    file += R"({"language":")" + std::string(33, 'l') + R"(","voiceId":"b"},)";
    file += R"({"language":")" + std::string(32, 'l') + R"(","voiceId":""},)";
    file += R"({"language":"de","voiceId":")" + std::string(257, 'v') + R"("},)";
    file += R"({"language":"fr","voiceId":")" + std::string(256, 'v') + R"("},)";
    file += R"({"voiceId":"no language"},"not an object",)";
    // These 300 good elements go past the limit on how many are looked at. Dropped elements count
    // towards it too: 256 minus the first 7 leaves 249, which are x0 to x248.
    for (int i = 0; i < 300; i++) file += R"({"language":"x)" + std::to_string(i) + R"(","voiceId":"v"},)";
    file += "]}";
    Settings s = load_text(file);
    // 256 elements are looked at; of them the first seven are bad or kept as noted.
    ASSERT_EQ(s.azure_voice_overrides.size(), 2u + (256u - 7u));
    EXPECT_EQ(s.azure_voice_overrides[0].language, std::string(32, 'l'));
    EXPECT_EQ(s.azure_voice_overrides[0].voice_id, "");
    EXPECT_EQ(s.azure_voice_overrides[1].language, "fr");
    EXPECT_EQ(s.azure_voice_overrides[2].language, "x0");
    EXPECT_EQ(s.azure_voice_overrides.back().language, "x248");
}

TEST(Settings, TruncatedFileKeepsTheFieldsBeforeTheBreak) {
    Settings full{};
    full.target_language = "de";
    full.history_max_entries = 77;
    full.ui_scale_percent = 120;
    full.sidebar_collapsed = true;
    std::string bytes = settings_file_bytes(full);
    // Keys are written in a fixed order, so cutting at this one leaves targetLanguage and
    // historyMaxEntries in front of the break and sidebarCollapsed behind it. The extra 10 bytes
    // end the text in the middle of the key's name.
    size_t cut = bytes.find("\"uiScalePercent\"");
    ASSERT_NE(cut, std::string::npos);
    Settings s = load_text(bytes.substr(0, cut + 10));
    EXPECT_EQ(s.target_language, "de");
    EXPECT_EQ(s.history_max_entries, 77);
    EXPECT_EQ(s.ui_scale_percent, 100);  // after the break
    EXPECT_FALSE(s.sidebar_collapsed);
    EXPECT_TRUE(s.loaded_file_damaged);
    // Every cut point gives a usable record and never crashes.
    for (size_t i = 0; i <= bytes.size(); i++) {
        Settings partial = load_text(bytes.substr(0, i));
        // The two ends are not damaged: at 0 the text is empty and reads as defaults, and at the
        // full size it is complete. With anything in between, the closing brace is missing.
        EXPECT_EQ(partial.loaded_file_damaged, i > 0 && i < bytes.size()) << i;
    }
}

TEST(Settings, Json5CommentsAndTrailingCommas) {
    // Uses the JSON5 forms a person may type by hand: comments, also before the first brace, keys
    // without quotes, single quotes, trailing commas and hexadecimal, where 0x40 is 64. The
    // unknown key holds a nested list, which must be skipped without upsetting the rest.
    Settings s = load_text(R"(// my settings
        {
          version: 18, /* new */
          'targetLanguage': 'fr',
          sourceLanguages: ['ja', 'ko',],
          readerSourceLayout: {collapsed: true, textHeight: 0x40,},
          unknownKey: {nested: [1, 2]},
        })");
    EXPECT_FALSE(s.loaded_file_damaged);
    EXPECT_EQ(s.target_language, "fr");
    EXPECT_EQ(s.source_languages, (std::vector<std::string>{"ja", "ko"}));
    EXPECT_TRUE(s.reader_source_layout.collapsed);
    EXPECT_EQ(s.reader_source_layout.text_height, 64);
}

// Gives nearly all saved fields a value other than the default, so a field that is forgotten in
// writing or reading shows up as a difference. A new saved field should get a value here too.
static Settings changed_settings() {
    Settings s{};
    s.provider_mode = Provider_Mode::Disabled;
    s.primary_translation_provider = Translation_Service_Provider::OpenAI;
    // Azure beside OpenAI translation is deliberate: the version 8 rule would turn the dictionary
    // provider into OpenAI, and a current file must not do that.
    s.primary_dictionary_provider = Dictionary_Service_Provider::Azure;
    s.primary_speech_provider = Speech_Service_Provider::ElevenLabs;
    // Quotes and backslashes have to be escaped in the file. The source languages below add an
    // empty entry, a tab, a newline and a control character, and the manual language adds
    // characters of several UTF-8 bytes.
    s.elevenlabs_voice_id = "voice \"quoted\" \\ back";
    s.azure_voice_id = "de-DE-Test";
    s.azure_voice_overrides = {{"ja", "ja-JP-Nanami"}, {"zh", ""}};
    s.target_language = "ja";
    s.source_languages = {"zh-Hans", "", "ko", "tab\there\nnewline \x01"};
    s.language_mode = Language_Mode(Language_Mode::Manual);
    s.manual_source_language = "\xE4\xB8\xAD\xE6\x96\x87";
    s.text_segmentation = Text_Segmentation::Newline;
    s.history_text_segmentation = Text_Segmentation::Whole_Text;
    s.history_text_segmentation_selected = true;
    s.whole_text_source_position = Whole_Text_Source_Position::Above;
    s.segmented_text_layout = Segmented_Text_Layout::Above;
    s.hide_original_text = true;
    s.show_word_boundaries = false;
    s.monitor_enabled = true;
    s.update_reminders_disabled = true;
    s.prevent_repeat_translations = false;
    s.clean_hyphenated_line_breaks = false;
    s.history_max_entries = 5;
    s.history_max_days = 9;
    // Needs more than 32 bits, so a narrowing on the way out or in would change it.
    s.audio_cache_max_bytes = 1LL << 40;
    s.save_audio_with_vocabulary_default = false;
    s.ui_scale_percent = 130;
    // 60 and 150 are the two ends of the accepted range and must survive unchanged.
    s.source_text_scale_percent = 60;
    s.translation_text_scale_percent = 150;
    s.reader_side_by_side = true;
    s.history_side_by_side = true;
    s.sidebar_collapsed = true;
    // 0.3 has no exact binary form, and 0.999999 lies just below the excluded 1. Both must be
    // written with enough digits to read back as the same float, or repeated saves would drift.
    s.reader_source_layout = {true, 321, 0.3f};
    s.history_source_layout = {false, 1, 0.999999f};
    s.window_bounds = {-1920, 5, 1280, 900};
    s.window_maximized = true;
    s.active_region = {100, 200, 300, 400};
    return s;
}

TEST(Settings, RoundTripIsStable) {
    Temp_Dir dir;
    std::string path = dir.file("settings.json");
    // The first save fixes the expected bytes. Loading them and writing again must give the same
    // bytes, which shows that reading loses nothing that was written.
    for (Settings original : {Settings{}, changed_settings()}) {
        ASSERT_TRUE(save_settings(original, path));
        std::string first = read_file_bytes(path);
        Settings loaded = load_settings(path);
        EXPECT_FALSE(loaded.loaded_file_damaged);
        EXPECT_EQ(settings_file_bytes(loaded), first);
        ASSERT_TRUE(save_settings(loaded, path));
        EXPECT_EQ(read_file_bytes(path), first);
        EXPECT_TRUE(parse_json5(first).complete);
    }
    // The file still holds the second record of the loop, so it is compared with changed_settings.
    // Equal bytes alone would not notice a value already lost in the first write; these checks
    // would.
    Settings loaded = load_settings(path);
    Settings expected = changed_settings();
    EXPECT_EQ(loaded.source_languages, expected.source_languages);
    EXPECT_EQ(loaded.elevenlabs_voice_id, expected.elevenlabs_voice_id);
    EXPECT_EQ(loaded.manual_source_language, expected.manual_source_language);
    EXPECT_TRUE(source_pane_settings_equal(loaded.reader_source_layout, expected.reader_source_layout));
    EXPECT_TRUE(source_pane_settings_equal(loaded.history_source_layout, expected.history_source_layout));
    EXPECT_EQ(loaded.audio_cache_max_bytes, expected.audio_cache_max_bytes);
    EXPECT_EQ(loaded.window_bounds, expected.window_bounds);
}

TEST(Settings, SavedFileIsCompactWithVersionFirstAndEveryKeyInOrder) {
    Settings s{};
    // Bad values in the record are corrected on writing as well as on reading: a scale of 0 is
    // written as 100 and 64 as 60, a height of -4 as 0 and a fraction of 1.5 as 0.
    s.source_text_scale_percent = 0;
    s.translation_text_scale_percent = 64;
    s.reader_source_layout = {false, -4, 1.5f};
    std::string bytes = settings_file_bytes(s);
    // rfind with position 0 can match only at the very start, so this is a test for a prefix.
    EXPECT_EQ(bytes.rfind("{\"version\":18,", 0), 0u) << bytes;
    // Holds only because none of the default values contains a space.
    EXPECT_EQ(bytes.find(' '), std::string::npos);
    EXPECT_EQ(bytes.find('\n'), std::string::npos);
    EXPECT_NE(bytes.find("\"sourceTextScalePercent\":100"), std::string::npos);
    EXPECT_NE(bytes.find("\"translationTextScalePercent\":60"), std::string::npos);
    EXPECT_NE(bytes.find("\"readerSourceLayout\":{\"collapsed\":false,\"textHeight\":0,\"columnFraction\":0}"),
              std::string::npos);
    const char* keys[] = {"version", "providerMode", "primaryTranslationProvider", "primaryDictionaryProvider",
        "primarySpeechProvider", "elevenlabsVoiceId", "azureVoiceId", "azureVoiceOverrides", "targetLanguage",
        "sourceLanguages", "languageMode", "manualSourceLanguage", "textSegmentation", "historyTextSegmentation",
        "historyTextSegmentationSelected", "wholeTextSourcePosition", "segmentedTextLayout", "hideOriginalText",
        "showWordBoundaries", "monitorEnabled", "updateRemindersDisabled", "preventRepeatTranslations",
        "cleanHyphenatedLineBreaks", "historyMaxEntries", "historyMaxDays", "audioCacheMaxBytes",
        "saveAudioWithVocabularyDefault", "uiScalePercent", "sourceTextScalePercent", "translationTextScalePercent",
        "readerSideBySide", "historySideBySide", "sidebarCollapsed", "readerSourceLayout", "historySourceLayout",
        "windowBounds", "windowMaximized", "activeRegion"};
    ASSERT_EQ(std::size(keys), 38u);
    size_t previous = 0;
    for (const char* key : keys) {
        // The quotes and the colon make the whole key match. Otherwise "historyTextSegmentation"
        // could be found inside "historyTextSegmentationSelected" and the order check would mean
        // little.
        size_t at = bytes.find(std::string("\"") + key + "\":");
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GE(at, previous) << key;
        previous = at;
    }
    Json5_Result parsed = parse_json5(bytes);
    ASSERT_TRUE(parsed.complete);
    // The count catches a key that was added to the file but not to the list above.
    // updateServiceUrl is absent here because it still has its default.
    EXPECT_EQ(parsed.value.size(), 38u);
    // The monitor rate exists in the record but is not saved, so it starts from its default on
    // each load.
    EXPECT_FALSE(parsed.value.contains("monitorChecksPerSecond"));
}

TEST(Settings, DamagedFileIsKeptAsBackupBeforeTheFirstSave) {
    Temp_Dir dir;
    std::string path = dir.file("settings.json");
    // The target language stands before the stray word, so it can be rescued, and the text is
    // still broken enough to count as damaged.
    std::string broken = R"({"version":18,"targetLanguage":"de", oops)";
    write_file_bytes(path, broken);
    write_file_bytes(path + ".bak", "an older backup");
    Settings s = load_settings(path);
    EXPECT_TRUE(s.loaded_file_damaged);
    EXPECT_EQ(s.target_language, "de");
    ASSERT_TRUE(save_settings(s, path));
    // The older backup gives way to the damaged file, which holds the user's latest data.
    EXPECT_EQ(read_file_bytes(path + ".bak"), broken);
    EXPECT_FALSE(load_settings(path).loaded_file_damaged);
    // A later save in the same run does not replace the backup with the good file.
    s.target_language = "fr";
    ASSERT_TRUE(save_settings(s, path));
    EXPECT_EQ(read_file_bytes(path + ".bak"), broken);
    // A good file never makes a backup.
    Temp_Dir other;
    Settings fresh{};
    ASSERT_TRUE(save_settings(fresh, other.file("settings.json")));
    Settings again = load_settings(other.file("settings.json"));
    ASSERT_TRUE(save_settings(again, other.file("settings.json")));
    // access returns -1 when the file does not exist.
    EXPECT_EQ(access(other.file("settings.json.bak").c_str(), F_OK), -1);
}

// A valid file of any size a user could have is read whole: its values load and a change is saved.
TEST(Settings, LargeValidFileLoadsAndSaves) {
    Temp_Dir dir;
    std::string path = dir.file("settings.json");
    Settings written{};
    written.target_language = "de";
    written.history_max_entries = 77;
    std::string bytes = settings_file_bytes(written);
    // The new member is put in just before the last byte, which is only right if that byte is the
    // closing brace.
    ASSERT_EQ(bytes.back(), '}');
    // Adds an unknown key with 17 million characters. The file stays valid, so its size alone must
    // not make it count as damaged.
    bytes.insert(bytes.size() - 1, ",\"notes\":\"" + std::string(17 * 1000 * 1000, 'x') + "\"");
    write_file_bytes(path, bytes);

    Settings s = load_settings(path);
    EXPECT_FALSE(s.loaded_file_damaged);
    EXPECT_EQ(s.target_language, "de");
    EXPECT_EQ(s.history_max_entries, 77);
    s.target_language = "fr";
    ASSERT_TRUE(save_settings(s, path));
    Settings again = load_settings(path);
    EXPECT_EQ(again.target_language, "fr");
    EXPECT_EQ(again.history_max_entries, 77);
    // No backup appears, since the load found no damage.
    EXPECT_EQ(access((path + ".bak").c_str(), F_OK), -1);
}

// A file too large to read loads as damaged; the save still goes ahead and the old file is moved aside whole.
TEST(Settings, FileTooLargeToReadIsMovedAsideAndTheSaveGoesAhead) {
    Temp_Dir dir;
    std::string path = dir.file("settings.json");
    // One byte more than 1 GiB.
    const off_t huge = (off_t(1) << 30) + 1;
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // ftruncate sets the length without writing data, so on file systems with sparse files the
    // test needs hardly any disk space or time.
    ASSERT_EQ(ftruncate(fd, huge), 0);
    close(fd);
    Settings s = load_settings(path);
    EXPECT_TRUE(s.loaded_file_damaged);
    // Nothing of the file was read, so the record has the defaults.
    EXPECT_EQ(s.target_language, "en");
    s.target_language = "ko";
    ASSERT_TRUE(save_settings(s, path));
    EXPECT_EQ(load_settings(path).target_language, "ko");
    struct stat info;
    ASSERT_EQ(stat((path + ".bak").c_str(), &info), 0);
    // The full size shows that the old file was moved as a whole and not cut to what could be
    // read.
    EXPECT_EQ(info.st_size, huge);

    // No backup can be made at all (a folder holds its name): the save still goes ahead.
    Temp_Dir other;
    std::string broken_path = other.file("settings.json");
    write_file_bytes(broken_path, R"({"version":18,"targetLanguage":"de", oops)");
    ASSERT_EQ(mkdir((broken_path + ".bak").c_str(), 0700), 0);
    // With a file inside, the folder cannot be removed as an empty one, so the backup name stays
    // blocked. Saving the user's settings counts for more than keeping the damaged file.
    write_file_bytes(broken_path + ".bak/keep", "x");
    Settings broken = load_settings(broken_path);
    ASSERT_TRUE(broken.loaded_file_damaged);
    broken.target_language = "it";
    ASSERT_TRUE(save_settings(broken, broken_path));
    EXPECT_EQ(load_settings(broken_path).target_language, "it");
}

TEST(Settings, SaveFailuresLeaveNothingBehind) {
    Temp_Dir dir;
    Settings s{};
    // A missing parent folder is not created; the save just reports failure. An empty path fails
    // too.
    EXPECT_FALSE(save_settings(s, dir.file("missing-folder/settings.json")));
    EXPECT_FALSE(save_settings(s, ""));
    // A folder in the way of the file: the rename fails and the temporary file is removed.
    ASSERT_EQ(mkdir(dir.file("settings.json").c_str(), 0700), 0);
    EXPECT_FALSE(save_settings(s, dir.file("settings.json")));
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        (void)entry;
        entries++;
    }
    // The one entry is the blocking folder itself. A second one would be a temporary file left
    // over from the failed save.
    EXPECT_EQ(entries, 1);
}

// Renaming a new file onto the link's own name would replace the link and leave the real file
// unchanged, so the save has to work on the link's target.
TEST(Settings, SaveWritesThroughASymbolicLink) {
    Temp_Dir dir;
    std::string real = dir.file("real.json");
    std::string link = dir.file("settings.json");
    write_file_bytes(real, "{}");
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    Settings s{};
    s.target_language = "it";
    ASSERT_TRUE(save_settings(s, link));
    struct stat info;
    // lstat describes the link itself, where stat would follow it and report the real file.
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(load_settings(real).target_language, "it");
}

// A save killed at any moment leaves the complete old file or the complete new one.
TEST(Settings, KilledSaveLeavesOldOrNewFile) {
    Temp_Dir dir;
    std::string path = dir.file("settings.json");
    Settings a{};
    Settings b = changed_settings();
    // Large enough that a write takes long enough to be interrupted part-way.
    for (int i = 0; i < 40000; i++) {
        // Different names in the two lists make the files differ along most of their length, so a
        // mixture of both could not pass for either.
        a.source_languages.push_back("language-a-" + std::to_string(i));
        b.source_languages.push_back("language-b-" + std::to_string(i));
    }
    std::string bytes_a = settings_file_bytes(a);
    std::string bytes_b = settings_file_bytes(b);
    ASSERT_TRUE(save_settings(a, path));

    // The fixed seed gives the same series of delays on each run, though the moment at which a
    // save is hit still depends on the machine.
    std::mt19937 random(12345);
    for (int round = 0; round < 12; round++) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child saves without end and never returns into the test. It starts with b
            // because the file holds a at first, so the very first save already changes the
            // content.
            for (int i = 0;; i++) save_settings(i % 2 == 0 ? b : a, path);
        }
        // Waits between 2 and about 32 milliseconds, so the kill lands at different stages of a
        // save.
        usleep(2000 + random() % 30000);
        // SIGKILL cannot be caught, so the child gets no chance to finish or clean up.
        kill(child, SIGKILL);
        int status = 0;
        // Waiting for the child makes sure that nobody is still writing when the file is read.
        waitpid(child, &status, 0);
        // Confirms that the child died from the signal; had it ended by itself, the round would
        // prove nothing.
        ASSERT_TRUE(WIFSIGNALED(status));
        std::string now = read_file_bytes(path);
        ASSERT_TRUE(now == bytes_a || now == bytes_b) << "round " << round << ": " << now.size() << " bytes";
        EXPECT_FALSE(load_settings(path).loaded_file_damaged);
    }
}

// The fractions are compared as floats and not byte by byte. That is why NaN differs from itself
// and 0.0 equals -0.0; a comparison of memory would give the opposite answer in both cases.
TEST(Settings, SourcePaneEquality) {
    float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(source_pane_settings_equal({true, 3, 0.5f}, {true, 3, 0.5f}));
    EXPECT_FALSE(source_pane_settings_equal({true, 3, 0.5f}, {false, 3, 0.5f}));
    EXPECT_FALSE(source_pane_settings_equal({true, 3, 0.5f}, {true, 4, 0.5f}));
    EXPECT_FALSE(source_pane_settings_equal({true, 3, nan}, {true, 3, nan}));
    EXPECT_TRUE(source_pane_settings_equal({false, 0, 0.0f}, {false, 0, -0.0f}));
}

// Damaged files in many shapes: reading never crashes, and whatever was read saves and reads back the same.
TEST(Settings, MutatedFilesReadSafelyAndRoundTrip) {
    std::string base = settings_file_bytes(changed_settings());
    // With a fixed seed, a failing round comes up again on the next run.
    std::mt19937 random(987654);
    // Mostly characters that mean something to the parser, plus a two-byte UTF-8 character and the
    // byte 0xFF, which is never valid in UTF-8. Below, sizeof minus 1 leaves out the terminating
    // zero.
    const char noise[] = "{}[],:\"'\\/*-+.0123456789eEnulltruefalse \n\t\xC3\xA9\xFF";
    for (int round = 0; round < 3000; round++) {
        std::string bytes = base;
        int edits = 1 + int(random() % 4);
        // One to four edits are made, but they stop once the text is empty, because the modulo by
        // its size would then divide by zero.
        for (int e = 0; e < edits && !bytes.empty(); e++) {
            size_t at = random() % bytes.size();
            switch (random() % 4) {
            case 0: bytes[at] = noise[random() % (sizeof noise - 1)]; break;
            // erase stops at the end of the string, so the count may reach past it.
            case 1: bytes.erase(at, 1 + random() % 8); break;
            case 2: bytes.insert(at, 1, noise[random() % (sizeof noise - 1)]); break;
            // Cuts off everything from this position, like a file that was only partly written.
            case 3: bytes.resize(at); break;
            }
        }
        // The first load may well find damage. What is written from it must be a sound file, and
        // reading that file must give the same bytes again, so one load and save is enough to
        // settle the content.
        Settings loaded = settings_from_file_bytes(bytes);
        std::string saved = settings_file_bytes(loaded);
        Settings again = settings_from_file_bytes(saved);
        ASSERT_FALSE(again.loaded_file_damaged) << bytes;
        ASSERT_EQ(settings_file_bytes(again), saved) << bytes;
        // These limits must hold whatever the damaged text contained, since the rest of the
        // program receives the values as they are.
        ASSERT_GE(again.ui_scale_percent, 60);
        ASSERT_LE(again.ui_scale_percent, 150);
        ASSERT_FALSE(again.target_language.empty());
    }
}

TEST(Settings_Update_Service, OnlyAnHttpsOriginOrLoopbackHttpIsTaken) {
    struct Case { const char* url; bool taken; };
    const Case cases[] = {
        {"https://updates.example.org", true},
        {"https://updates.example.org:8443", true},
        {"http://127.0.0.1:8080", true},
        {"http://127.5.6.7", true},
        {"http://localhost:9", true},
        {"http://[::1]:8000", true},
        {"https://[2001:db8::1]", true},
        {"http://updates.example.org", false},
        {"http://128.0.0.1", false},
        {"http://127.0.0.256", false},
        {"https://updates.example.org/", false},
        {"https://updates.example.org/path", false},
        {"https://updates.example.org?x=1", false},
        {"https://user@updates.example.org", false},
        {"https://updates.example.org:", false},
        {"https://updates.example.org:70000", false},
        {"ftp://updates.example.org", false},
        {"https://", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(update_service_url_acceptable(c.url), c.taken) << c.url;
        // The same rule applies when the address comes from a file: a refused one is replaced by
        // the built-in address. The addresses contain nothing that needs escaping, so they can be
        // pasted between the quotes.
        Settings read = settings_from_file_bytes(std::string("{\"version\":18,\"updateServiceUrl\":\"") + c.url + "\"}");
        EXPECT_EQ(read.update_service_url, c.taken ? std::string(c.url) : std::string(default_update_service_url()))
            << c.url;
    }
}

TEST(Settings_Update_Service, WrittenOnlyWhenItDiffersFromTheBuiltInAddress) {
    Settings settings;
    EXPECT_EQ(settings.update_service_url, default_update_service_url());
    // Leaving the built-in address out means that a saved file does not pin it, and a changed
    // default reaches users who never set their own.
    EXPECT_EQ(settings_file_bytes(settings).find("updateServiceUrl"), std::string::npos);
    settings.update_service_url = "http://127.0.0.1:4567";
    std::string bytes = settings_file_bytes(settings);
    // The key comes last, behind all the usual ones, so their order stays as it is.
    EXPECT_TRUE(bytes.ends_with(",\"updateServiceUrl\":\"http://127.0.0.1:4567\"}")) << bytes;
    EXPECT_EQ(settings_from_file_bytes(bytes).update_service_url, "http://127.0.0.1:4567");
    EXPECT_EQ(settings_from_file_bytes(bytes).update_service_url, settings.update_service_url);
}
