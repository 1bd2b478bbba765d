// The translation router over two fake tables: selection, the Disabled path, epoch and generation
// arithmetic, and cancel reaching both providers.
#include "provider_test_support.h"

// Puts a real router over two fake tables, so a test can tell from the reply text and the call and
// cancel counters which provider was reached. The tests change `router` and the fakes after set-up
// and see the effect through `table`, which is never rebuilt.
struct Router_Fixture : ::testing::Test {
    Fake_Translation_Provider azure;
    Fake_Translation_Provider openai;
    Provider_Router router;
    Translation_Provider table;

    // GoogleTest builds a new fixture for each test, so counters, epoch and selection start afresh
    // and the tests don't depend on their order.
    void SetUp() override {
        azure.name = "azure";
        azure.identity = "";
        openai.name = "openai";
        openai.identity = "openai-gpt-6-luna-translation-v1";
        openai.hyphen_identity = "openai-hyphenation-v1|3:urlm";
        router.azure_translation = azure.table(false);
        // With this slot empty the router has to answer hyphen cleanup itself while Azure is
        // selected, instead of calling through a null pointer.
        router.azure_translation.clean_hyphenation = nullptr;
        router.openai_translation = openai.table(true);
        router.openai_translation.detect = nullptr;  // OpenAI has no detection
        // The table refers back to `router` by address, so the router must stay in place for as
        // long as the table is used.
        table = translation_router_table(&router);
    }
};

TEST_F(Router_Fixture, Disabled_Refuses_Everything_With_Empty_Results) {
    provider_router_set_mode(&router, Provider_Mode::Disabled);
    // The outputs start with stale values, so the checks below pass only if a refusal clears them
    // as well as returning an error.
    Translation_Result result{"stale", "xx", 1.0f, true, "id"};
    Provider_Error error = table.translate(table.data, "hi", "", "de", &result);
    EXPECT_EQ(error.kind, Provider_Error_Kind::Configuration);
    EXPECT_EQ(error.message, "Translation is unavailable");
    EXPECT_EQ(error.extra, 0);
    EXPECT_TRUE(result.text.empty());
    EXPECT_TRUE(result.source_language.empty());

    std::vector<Translation_Result> results{{"stale"}};
    std::vector<std::string> texts{"a"};
    EXPECT_EQ(table.translate_batch(table.data, texts, "", "de", &results).message, "Translation is unavailable");
    EXPECT_TRUE(results.empty());
    std::string language = "stale";
    float score = 1.0f;
    EXPECT_EQ(table.detect(table.data, "hi", &language, &score).message, "Language detection is unavailable");
    EXPECT_TRUE(language.empty());
    std::vector<uint8_t> decisions;
    std::vector<Hyphenation_Candidate> candidates{{"a", "b"}};
    EXPECT_EQ(table.clean_hyphenation(table.data, candidates, &decisions).message, "OpenAI hyphen cleanup is unavailable");

    // The selection is an empty table rather than an error, so a caller has to test a slot before
    // calling it.
    Translation_Provider selected = table.selected_provider(table.data);
    EXPECT_EQ(selected.data, nullptr);
    EXPECT_EQ(selected.translate, nullptr);
    EXPECT_EQ(table.cache_identity(table.data), "");
    EXPECT_EQ(table.hyphenation_identity(table.data), "");
    // The epoch fills the upper 32 bits. While disabled, no provider generation is added to the
    // lower part.
    EXPECT_EQ(table.settings_generation(table.data), router.epoch.load() << 32);
    // A sum of zero shows that the refusals came from the router, before either fake was called.
    EXPECT_EQ(azure.calls + openai.calls, 0);
}

TEST_F(Router_Fixture, Primary_Selects_The_Table_Per_Call) {
    Translation_Result result;
    ASSERT_TRUE(table.translate(table.data, "hi", "", "de", &result).ok());
    // The fake's reply joins its own name, the text and the target language, so this string proves
    // which table served the call.
    EXPECT_EQ(result.text, "azure:hi>de");
    EXPECT_EQ(table.cache_identity(table.data), "");
    std::vector<uint8_t> decisions;
    std::vector<Hyphenation_Candidate> candidates{{"a", "b"}};
    EXPECT_EQ(table.clean_hyphenation(table.data, candidates, &decisions).message,
              "OpenAI hyphen cleanup is unavailable");
    std::string language;
    float score = 0;
    ASSERT_TRUE(table.detect(table.data, "hi", &language, &score).ok());
    EXPECT_EQ(language, "azure-lang");

    // The same `table` is used from here on: the choice is looked up in the router at each call.
    provider_router_set_primary_translation(&router, Translation_Service_Provider::OpenAI);
    ASSERT_TRUE(table.translate(table.data, "hi", "", "de", &result).ok());
    EXPECT_EQ(result.text, "openai:hi>de");
    EXPECT_EQ(table.cache_identity(table.data), "openai-gpt-6-luna-translation-v1");
    EXPECT_EQ(table.hyphenation_identity(table.data), "openai-hyphenation-v1|3:urlm");
    Provider_Error error = table.detect(table.data, "hi", &language, &score);
    EXPECT_EQ(error.kind, Provider_Error_Kind::Configuration);
    EXPECT_EQ(error.message, "Language detection is unavailable");
    ASSERT_TRUE(table.clean_hyphenation(table.data, candidates, &decisions).ok());
    EXPECT_EQ(decisions.size(), 1u);

    Translation_Provider selected = table.selected_provider(table.data);
    // The selected table carries the provider's own data pointer and functions. The two belong
    // together: its slots must be called with its `data`, not the router's.
    EXPECT_EQ(selected.data, &openai);
    EXPECT_EQ(selected.translate, router.openai_translation.translate);
    EXPECT_EQ(selected.translate_batch_streaming, router.openai_translation.translate_batch_streaming);

    // Errors pass through unchanged.
    openai.fail_call = openai.calls + 1;
    // The failure is armed for the call right after those already counted, so the batch call below
    // meets it however many calls came before.
    openai.fail_error = provider_error(Provider_Error_Kind::Rate_Limited, "slow down");
    std::vector<std::string> texts{"a"};
    std::vector<Translation_Result> results;
    error = table.translate_batch(table.data, texts, "", "de", &results);
    EXPECT_EQ(error.kind, Provider_Error_Kind::Rate_Limited);
    EXPECT_EQ(error.message, "slow down");
}

TEST_F(Router_Fixture, Generation_Arithmetic) {
    // Epoch 1 and provider generation 1 give (1 << 32) + 1 = 4294967297.
    EXPECT_EQ(table.settings_generation(table.data), 4294967297ull);
    azure.generation = 2;  // one credential change of the Azure client
    EXPECT_EQ(table.settings_generation(table.data), 4294967298ull);
    openai.generation = 1;
    provider_router_set_primary_translation(&router, Translation_Service_Provider::OpenAI);
    EXPECT_EQ(router.epoch.load(), 2u);
    // The switch raised the epoch to 2, and OpenAI's generation 1 is now the one added: (2 << 32)
    // + 1 = 8589934593. Azure's 2 no longer counts.
    EXPECT_EQ(table.settings_generation(table.data), 8589934593ull);

    // Setting the same value again changes nothing.
    provider_router_set_primary_translation(&router, Translation_Service_Provider::OpenAI);
    // Own_Azure is already the mode, so this is no change either.
    provider_router_set_mode(&router, Provider_Mode::Own_Azure);
    EXPECT_EQ(router.epoch.load(), 2u);
    provider_router_set_primary_speech(&router, Speech_Service_Provider::ElevenLabs);
    // The epoch is shared: a change of speech provider also moves the generation that the
    // translation table reports.
    EXPECT_EQ(router.epoch.load(), 3u);
    EXPECT_EQ(router.primary_speech_provider.load(), 1);

    // Wrap-around: a provider generation near the top of 64 bits adds modulo 2^64.
    openai.generation = ~uint64_t(0);
    // Adding 2^64 - 1 is the same as subtracting 1, so epoch 3 gives (3 << 32) - 1.
    EXPECT_EQ(table.settings_generation(table.data), (uint64_t(3) << 32) - 1);

    // A selected table without the slot counts only the epoch.
    router.openai_translation.settings_generation = nullptr;
    EXPECT_EQ(table.settings_generation(table.data), uint64_t(3) << 32);
}

// Cancel ignores the selection, so work begun on one provider can still be stopped after a switch
// or after disabling.
TEST_F(Router_Fixture, Cancel_Reaches_Both_Tables_In_Every_Mode) {
    table.cancel(table.data);
    EXPECT_EQ(azure.cancels, 1);
    EXPECT_EQ(openai.cancels, 1);
    provider_router_set_mode(&router, Provider_Mode::Disabled);
    table.cancel(table.data);
    EXPECT_EQ(azure.cancels, 2);
    EXPECT_EQ(openai.cancels, 2);
    router.openai_translation.cancel = nullptr;  // an empty slot is skipped
    table.cancel(table.data);
    // OpenAI's missing slot must not keep the cancel from reaching Azure.
    EXPECT_EQ(azure.cancels, 3);
}

TEST(Provider_Router, Null_Router_Behaves_Like_Disabled) {
    Translation_Result result;
    EXPECT_EQ(translation_router_translate(nullptr, "x", "", "de", &result).message, "Translation is unavailable");
    // Without a router there is no epoch to read, so the result is plain 0, unlike the disabled
    // mode, which still reports its epoch.
    EXPECT_EQ(translation_router_generation(nullptr), 0u);
    EXPECT_EQ(translation_router_cache_identity(nullptr), "");
    EXPECT_EQ(translation_router_selected_provider(nullptr).data, nullptr);
    // Nothing to compare here: the check is that the call returns on a null router.
    translation_router_cancel(nullptr);
}

// The tables as start-up fills them: which slots each provider offers.
TEST(Provider_Tables, Slots_Offered_By_Each_Provider) {
    // The transports are empty, so this test may only inspect slots and settings and must not
    // start a request.
    Azure_Client* azure = azure_client_create(Azure_Config{}, Http_Transport{});
    OpenAI_Client* openai = openai_client_create(OpenAI_Config{}, Http_Transport{});
    Translation_Provider a = azure_translation_table(azure);
    EXPECT_EQ(a.data, azure);
    EXPECT_TRUE(a.detect && a.translate && a.translate_batch && a.cancel && a.settings_generation && a.cache_identity);
    EXPECT_FALSE(a.translate_batch_streaming || a.selected_provider || a.clean_hyphenation || a.hyphenation_identity);
    EXPECT_EQ(a.cache_identity(a.data), "");

    Translation_Provider o = openai_translation_table(openai);
    EXPECT_EQ(o.data, openai);
    EXPECT_TRUE(o.translate && o.translate_batch && o.translate_batch_streaming && o.clean_hyphenation && o.cancel &&
                o.settings_generation && o.cache_identity && o.hyphenation_identity);
    EXPECT_FALSE(o.detect || o.selected_provider);
    EXPECT_EQ(o.cache_identity(o.data), "openai-gpt-6-luna-translation-v1");
    // The number before the colon is the length of the endpoint address, 35 characters. It marks
    // where the address ends, since the model name follows without a separator.
    EXPECT_EQ(o.hyphenation_identity(o.data),
              "openai-hyphenation-v1|35:https://api.openai.com/v1/responsesgpt-6-luna");

    Provider_Router router;
    router.azure_translation = a;
    router.openai_translation = o;
    Translation_Provider r = translation_router_table(&router);
    EXPECT_FALSE(r.translate_batch_streaming);
    // The router fills `detect` and `clean_hyphenation` although each is missing from one
    // provider. A filled slot here therefore doesn't mean support: the call can still return a
    // Configuration error.
    EXPECT_TRUE(r.detect && r.translate && r.translate_batch && r.selected_provider && r.clean_hyphenation &&
                r.cancel && r.settings_generation && r.cache_identity && r.hyphenation_identity);
    // Streaming goes through the selected table.
    provider_router_set_primary_translation(&router, Translation_Service_Provider::OpenAI);
    EXPECT_EQ(r.selected_provider(r.data).translate_batch_streaming, openai_translate_streaming);
    EXPECT_EQ(r.settings_generation(r.data), 1u + (uint64_t(2) << 32));

    Dictionary_Provider ad = azure_dictionary_table(azure);
    Dictionary_Provider od = openai_dictionary_table(openai);
    EXPECT_EQ(ad.lookup, azure_lookup);
    EXPECT_EQ(od.lookup, openai_lookup);
    EXPECT_FALSE(ad.configured(ad.data));
    EXPECT_FALSE(od.configured(od.data));
    // Setting the key makes the client configured and moves its generation from 1 to 2. The
    // dictionary table sees both at once because it reads the live client.
    openai_client_set_api_key(openai, "sk");
    EXPECT_TRUE(od.configured(od.data));
    EXPECT_EQ(od.settings_generation(od.data), 2u);
    // The tables hold raw pointers to the clients, so none may be called after this. The checks
    // above are EXPECT, not ASSERT, so a failed one still reaches the clean-up.
    azure_client_destroy(azure);
    openai_client_destroy(openai);
}
