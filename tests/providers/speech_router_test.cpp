// The speech router over fake Azure and ElevenLabs tables: selection per call, Disabled, identities, the bind
// fallbacks and cancel reaching both providers. It never falls back from one provider to the other.
#include "provider_test_support.h"

// Puts its name into what it returns, so that a test can tell from the output which provider
// answered, and counts calls to show which one was left alone.
struct Fake_Speech {
    std::string name;
    int synth_calls = 0;
    int timed_calls = 0;
    int cancels = 0;
    // The default value means success. Both synthesis slots return it after filling their outputs,
    // so a failing call still leaves audio behind; the voices slot ignores it.
    Provider_Error fail;

    Speech_Provider table(bool timed) {
        Speech_Provider t;
        // The table points back at this object, so the fake must stay in place for as long as the
        // table or a copy of it is in use.
        t.data = this;
        t.voices = [](void* data, std::string_view language, std::vector<Speech_Voice>* voices) {
            voices->push_back({static_cast<Fake_Speech*>(data)->name, "", std::string(language), ""});
            return Provider_Error{};
        };
        t.synthesize = [](void* data, std::string_view, std::string_view, std::string_view, int32_t, std::string* wav) {
            auto* self = static_cast<Fake_Speech*>(data);
            self->synth_calls++;
            *wav = self->name + "-wav";
            return self->fail;
        };
        // Without `timed` the slot keeps its default, which is how the router recognises a
        // provider that has plain synthesis only. The catalog, timing format and bind slots are
        // not set in either case.
        if (timed) {
            t.synthesize_timed = [](void* data, std::string_view, std::string_view, std::string_view, int32_t,
                                    std::string* wav, std::string* alignment) {
                auto* self = static_cast<Fake_Speech*>(data);
                self->timed_calls++;
                *wav = self->name + "-timed";
                *alignment = "{}";
                return self->fail;
            };
        }
        t.cancel = [](void* data) { static_cast<Fake_Speech*>(data)->cancels++; };
        return t;
    }
};

struct Speech_Router_Fixture : ::testing::Test {
    Fake_Speech azure{"azure"};
    Fake_Speech eleven{"eleven"};
    Provider_Router router;
    Speech_Provider table;

    void SetUp() override {
        router.azure_speech = azure.table(false);  // as over REST: no timed synthesis
        router.elevenlabs_speech = eleven.table(true);
        // Built once from the router's address. Later changes to mode, primary provider or
        // provider tables take effect through this same table, because the router is read at each
        // call.
        table = speech_router_table(&router);
    }
};

TEST_F(Speech_Router_Fixture, Disabled_Refuses_Every_Procedure) {
    provider_router_set_mode(&router, Provider_Mode::Disabled);
    // Filled beforehand to show that a refusal clears the outputs, so a caller cannot take old
    // voices or audio for a fresh answer.
    std::vector<Speech_Voice> voices{{"stale"}};
    EXPECT_EQ(table.voices(table.data, "en", &voices).message, "Speech voices is unavailable");
    EXPECT_TRUE(voices.empty());
    std::string wav = "stale", alignment = "stale";
    Provider_Error error = table.synthesize_timed(table.data, "x", "en", "v", 0, &wav, &alignment);
    EXPECT_EQ(error.kind, Provider_Error_Kind::Configuration);
    EXPECT_EQ(error.message, "Speech is unavailable");
    EXPECT_TRUE(wav.empty() && alignment.empty());
    EXPECT_EQ(table.synthesize(table.data, "x", "en", "v", 0, &wav).message, "Speech is unavailable");
    std::vector<Catalog_Voice> catalog;
    EXPECT_EQ(table.voice_catalog(table.data, false, &catalog).message, "Azure voice catalog is unavailable");
    EXPECT_STREQ(table.timing_format(table.data), "disabled");
    // Starts as a working table, so the null `data` below proves that a failed bind resets its
    // output.
    Speech_Provider out = table;
    EXPECT_FALSE(table.bind_current(table.data, &out));
    EXPECT_EQ(out.data, nullptr);
    EXPECT_FALSE(table.bind_isolated(table.data, &out));
    EXPECT_EQ(azure.synth_calls + eleven.synth_calls + eleven.timed_calls, 0);
}

TEST_F(Speech_Router_Fixture, Primary_Selects_Per_Call_Without_Fallback) {
    std::string wav, alignment;
    // Azure over REST: timed synthesis yields the WAV and an empty alignment.
    ASSERT_TRUE(table.synthesize_timed(table.data, "x", "en", "v", 0, &wav, &alignment).ok());
    EXPECT_EQ(wav, "azure-wav");
    EXPECT_TRUE(alignment.empty());
    EXPECT_STREQ(table.timing_format(table.data), "byok-azure-speech-v1");

    provider_router_set_primary_speech(&router, Speech_Service_Provider::ElevenLabs);
    EXPECT_STREQ(table.timing_format(table.data), "byok-elevenlabs-flash-v2.5-timed-v1");
    eleven.fail = provider_error(Provider_Error_Kind::Configuration, "ElevenLabs API key is not configured");
    Provider_Error error = table.synthesize_timed(table.data, "x", "en", "v", 0, &wav, &alignment);
    EXPECT_EQ(error.message, "ElevenLabs API key is not configured");
    // The one call is from the Azure part above; a fallback after the ElevenLabs error would have
    // made it two.
    EXPECT_EQ(azure.synth_calls, 1);  // Azure was not tried
    std::vector<Catalog_Voice> catalog;
    EXPECT_EQ(table.voice_catalog(table.data, true, &catalog).message, "Azure voice catalog is unavailable");

    // An empty Azure table (no Azure speech yet): Azure primary answers "Speech is unavailable".
    provider_router_set_primary_speech(&router, Speech_Service_Provider::Azure);
    // Emptied after `table` was made, and the next call must already notice it.
    router.azure_speech = Speech_Provider{};
    EXPECT_EQ(table.synthesize(table.data, "x", "en", "v", 0, &wav).message, "Speech is unavailable");
    std::vector<Speech_Voice> voices;
    EXPECT_EQ(table.voices(table.data, "en", &voices).message, "Speech voices is unavailable");
}

TEST_F(Speech_Router_Fixture, Binds_Copy_The_Selected_Table_And_Survive_A_Switch) {
    provider_router_set_primary_speech(&router, Speech_Service_Provider::ElevenLabs);
    Speech_Provider bound;
    // The fake has no bind slot of its own, so the router falls back to copying the selected
    // provider's table. The copy points straight at the provider and no longer goes through the
    // router, which is why the switch below does not affect it.
    ASSERT_TRUE(table.bind_current(table.data, &bound));
    EXPECT_EQ(bound.data, &eleven);
    EXPECT_EQ(bound.bind_current, nullptr);
    EXPECT_NE(bound.cancel, nullptr);
    provider_router_set_primary_speech(&router, Speech_Service_Provider::Azure);
    std::string wav, alignment;
    ASSERT_TRUE(bound.synthesize_timed(bound.data, "x", "en", "v", 0, &wav, &alignment).ok());
    EXPECT_EQ(wav, "eleven-timed");  // the bound request keeps its provider

    Speech_Provider isolated;
    ASSERT_TRUE(table.bind_isolated(table.data, &isolated));
    EXPECT_EQ(isolated.data, &azure);
    // The bind fallback drops the slot only for isolated copies; the one from bind_current above
    // keeps it.
    EXPECT_EQ(isolated.cancel, nullptr);  // a copy that shares a client cannot cancel it
}

TEST_F(Speech_Router_Fixture, Cancel_Reaches_Both_Providers_Whatever_Is_Primary) {
    // One cancel in each of the two modes makes two per provider. Disabled must not block it,
    // since a synthesis started earlier may still be running.
    for (Provider_Mode mode : {Provider_Mode::Own_Azure, Provider_Mode::Disabled}) {
        provider_router_set_mode(&router, mode);
        table.cancel(table.data);
    }
    EXPECT_EQ(azure.cancels, 2);
    EXPECT_EQ(eleven.cancels, 2);
}
