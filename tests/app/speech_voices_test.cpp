// Voices per language: overrides by exact tag and by reduced key, the voice the settings select, the request's
// voice flags, and which voice (or error) speech_request_voices gives.
#include <gtest/gtest.h>

#include "app/speech_controller.h"

// An Azure-like voice list: two French voices, one German.
static Provider_Error azure_like_voices(void*, std::string_view language, std::vector<Speech_Voice>* voices) {
    std::vector<Speech_Voice> all = {{"fr-FR-DeniseNeural", "Denise", "fr-FR", "Female"},
                                     {"fr-FR-HenriNeural", "Henri", "fr-FR", "Male"},
                                     {"de-DE-KatjaNeural", "Katja", "de-DE", "Female"}};
    // Appends only the voices whose locale matches, in list order: "fr" gives Denise at index 0
    // and Henri at index 1, while "ja" gives nothing.
    for (const Speech_Voice& voice : all) {
        if (voice_locale_matches(voice.locale, language)) voices->push_back(voice);
    }
    // An empty result still counts as success here, so an error for a language without voices has
    // to come from the caller.
    return {};
}

// Fills in only the voice listing, which is the one entry these tests supply to
// speech_request_voices; the callback ignores its context pointer, so none is set.
static Speech_Provider azure_like_table() {
    Speech_Provider table;
    table.voices = azure_like_voices;
    return table;
}

TEST(Speech_Voices, Overrides_Match_The_Tag_Then_Its_Reduced_Key) {
    Settings settings;
    settings.azure_voice_id = "default-voice";
    // The exact entry stands after the reduced one, so "at-voice" can't win by list order. Its
    // stray spaces and mixed case show that keys are normalized before they are compared with
    // "de-AT".
    settings.azure_voice_overrides = {{"de", "de-voice"}, {" DE-at ", "at-voice"}};
    bool from_override = false;
    EXPECT_EQ(azure_voice_for_language(settings, "de-AT", &from_override), "at-voice");  // exact wins over de
    EXPECT_TRUE(from_override);
    EXPECT_EQ(azure_voice_for_language(settings, "de-CH", &from_override), "de-voice");  // reduced key
    EXPECT_TRUE(from_override);
    // The flag is still true from the call before, so the check below also proves that falling
    // back to the default voice writes false.
    EXPECT_EQ(azure_voice_for_language(settings, "fr", &from_override), "default-voice");
    EXPECT_FALSE(from_override);
    // Without the exact entry, "de-AT" reduces to "de" and finds that override.
    settings.azure_voice_overrides = {{"de", "de-voice"}};
    EXPECT_EQ(azure_voice_for_language(settings, "de-AT", &from_override), "de-voice");
}

TEST(Speech_Voices, Selected_Voice_Follows_Mode_And_Primary_Provider) {
    App app;
    app.settings.azure_voice_id = "de-DE-KatjaNeural";
    // Selection doesn't test whether the voice speaks the language: a German voice comes back for
    // "fr". Resolving that mismatch is left to speech_request_voices.
    EXPECT_EQ(selected_speech_voice(&app, "fr"), "de-DE-KatjaNeural");
    app.settings.primary_speech_provider = Speech_Service_Provider::ElevenLabs;
    EXPECT_EQ(selected_speech_voice(&app, "fr"), "SKJbjOMrv5FZemHNDPeq");  // the default ElevenLabs voice
    app.settings.elevenlabs_voice_id = "Xb7hH8MSUJpSbSDYk0k2";
    EXPECT_EQ(selected_speech_voice(&app, "fr"), "Xb7hH8MSUJpSbSDYk0k2");
    // Both voice ids are still set at this point, so the empty result comes from the mode alone.
    app.settings.provider_mode = Provider_Mode::Disabled;
    EXPECT_EQ(selected_speech_voice(&app, "fr"), "");
    EXPECT_EQ(selected_speech_voice(nullptr, "fr"), "");
}

TEST(Speech_Voices, Request_Voice_Table) {
    App app;
    app.settings.azure_voice_id = "de-DE-KatjaNeural";
    struct Case {
        const char* name;
        std::vector<Azure_Voice_Override> overrides;
        Speech_Service_Provider primary;
        std::string voice;  // empty: the selected voice
        std::string expected_voice;
        std::string error;
    } cases[] = {
        {"default German voice, French text: first French voice", {}, Speech_Service_Provider::Azure, "",
         "fr-FR-DeniseNeural", ""},
        {"the same voice by override fails", {{"fr", "de-DE-KatjaNeural"}}, Speech_Service_Provider::Azure, "", "",
         "Selected Azure voice is unavailable for this language or region. Choose Auto or another voice."},
        {"an override that serves French", {{"fr", "fr-FR-HenriNeural"}}, Speech_Service_Provider::Azure, "",
         "fr-FR-HenriNeural", ""},
        {"automatic Azure voice", {{"fr", ""}}, Speech_Service_Provider::Azure, "", "fr-FR-DeniseNeural", ""},
        {"default ElevenLabs voice", {}, Speech_Service_Provider::ElevenLabs, "", "SKJbjOMrv5FZemHNDPeq", ""},
        {"unknown ElevenLabs voice", {}, Speech_Service_Provider::ElevenLabs, "abcdefghijabcdefghij", "",
         "Selected ElevenLabs voice is not in the local catalog"},
    };
    // The rows share one App, so each sets its overrides and primary provider anew; the German
    // default voice stays in place throughout.
    for (const Case& c : cases) {
        app.settings.azure_voice_overrides = c.overrides;
        app.settings.primary_speech_provider = c.primary;
        Speech_Request request;
        request.language = "fr";
        request.voice_id = c.voice.empty() ? selected_speech_voice(&app, "fr") : c.voice;
        // The first two rows send the same German voice id for French. Only the flags set here
        // tell a default, which may be replaced by Denise, from an explicit override, which must
        // fail.
        mark_request_voice_defaults(&app, &request);
        std::vector<Speech_Voice> voices;
        // Starts beyond the three Azure voices, so an Azure row fails the bounds check if the call
        // reports success without setting the index.
        size_t index = 99;
        // The ElevenLabs rows get the Azure table too. Their expected voice isn't in it, so the
        // list must be filled from elsewhere for that provider.
        Provider_Error error = speech_request_voices(request, azure_like_table(), &voices, &index);
        EXPECT_EQ(error.message, c.error) << c.name;
        if (c.error.empty()) {
            // Stops the test before an out-of-range index could be used on the next line.
            ASSERT_LT(index, voices.size()) << c.name;
            EXPECT_EQ(voices[index].id, c.expected_voice) << c.name;
        }
    }
}

TEST(Speech_Voices, No_Voice_For_The_Language) {
    Speech_Request request;
    request.language = "ja";
    // Set by hand because no App is involved: the request has no voice id and leaves the choice to
    // the provider's list, which is empty for "ja".
    request.azure_voice_by_settings = true;
    std::vector<Speech_Voice> voices;
    size_t index = 0;
    Provider_Error error = speech_request_voices(request, azure_like_table(), &voices, &index);
    EXPECT_EQ(error.kind, Provider_Error_Kind::Unsupported_Language);
    EXPECT_EQ(error.message, "No speech voice is available for the foreign text language");
}

TEST(Speech_Voices, Pronunciation_Target_Changes_With_Word_Language_And_Voice) {
    App app;
    app.document.id = 42;
    app.settings.primary_speech_provider = Speech_Service_Provider::ElevenLabs;
    Reader_Definition definition;
    definition.selected_text = "Haus";
    definition.source_language = "de";
    definition.source_language_code = "  ";
    Pronunciation_Target first = reader_pronunciation_target(&app, definition, 0, 0, 0, 0);
    EXPECT_EQ(first.document_id, 42);
    EXPECT_EQ(first.language, "de");  // a blank code falls back to the unit's language
    EXPECT_EQ(first.voice_id, "SKJbjOMrv5FZemHNDPeq");
    // Equal inputs must give equal targets; otherwise the inequality below would prove nothing
    // about the voice.
    EXPECT_EQ(reader_pronunciation_target(&app, definition, 0, 0, 0, 0), first);
    app.settings.elevenlabs_voice_id = "Xb7hH8MSUJpSbSDYk0k2";
    EXPECT_NE(reader_pronunciation_target(&app, definition, 0, 0, 0, 0), first);
    // With a history entry, the passed document id -5 replaces the open document's 42, which the
    // earlier calls picked up by passing 0.
    Pronunciation_Target history = reader_pronunciation_target(&app, definition, 2, -5, 9, 0);
    EXPECT_EQ(history.document_id, -5);
    EXPECT_EQ(history.history_entry_id, 9);
}
