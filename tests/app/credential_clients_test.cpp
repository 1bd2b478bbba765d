/*
 * Runs the loading and saving of provider keys against real client objects and a real router, with
 * an in-memory map as the key store. Loading carries the stored values through the client slots
 * into each client's config and publishes the chosen providers to the router; saving does the same
 * from the edited copy. The tests only inspect the resulting state.
 */
#include <gtest/gtest.h>

#include "app/credential_clients.h"

// The keys reach the real clients and the router follows the reconciled providers.
TEST(CredentialClients, KeysReachTheClientsAndTheRouter) {
    Azure_Client* azure_translation = azure_client_create(Azure_Config{}, Http_Transport{});
    Azure_Client* azure_dictionary = azure_client_create(Azure_Config{}, Http_Transport{});
    OpenAI_Client* openai_dictionary = openai_client_create(OpenAI_Config{}, Http_Transport{});
    OpenAI_Client* openai_translation = openai_client_create(OpenAI_Config{}, Http_Transport{});
    ASSERT_TRUE(azure_translation && azure_dictionary && openai_dictionary && openai_translation);
    Provider_Router router;

    Memory_Credential_Store memory;
    memory.values["openai-api-key"] = "sk-1";
    memory.values["azure-speech-key"] = "speech";
    memory.values["azure-speech-region"] = "westus";
    memory.values["elevenlabs-api-key"] = "eleven";
    App app{};
    // Chosen before loading, so that the check below shows the choice being kept while its key
    // exists.
    app.settings.primary_speech_provider = Speech_Service_Provider::ElevenLabs;
    Credentials_State state;
    state.store = memory_credential_store(&memory);
    state.clients = credential_clients_for(azure_translation, azure_dictionary, openai_dictionary,
                                           openai_translation, &router);
    uint64_t generation = azure_dictionary->settings_generation.load();
    // The epoch is compared with this starting value: loading adds two, and the save below adds
    // one more.
    uint64_t epoch = router.epoch.load();
    ASSERT_TRUE(load_provider_credentials(&app, &state));

    EXPECT_EQ(azure_translation->config.speech_key, "speech");
    EXPECT_EQ(azure_translation->config.speech_region, "westus");
    // The speech key goes to the translation client only; the dictionary client is left without
    // it.
    EXPECT_EQ(azure_dictionary->config.speech_key, "");
    EXPECT_EQ(azure_dictionary->config.translator_key, "");
    EXPECT_GT(azure_dictionary->settings_generation.load(), generation);  // set even though nothing changed
    EXPECT_EQ(openai_dictionary->config.api_key, "sk-1");
    EXPECT_EQ(openai_translation->config.api_key, "sk-1");
    EXPECT_EQ(router.primary_translation_provider.load(), 1);  // OpenAI: the only translation key
    EXPECT_EQ(router.primary_speech_provider.load(), 1);       // ElevenLabs stays: its key is present
    EXPECT_EQ(router.epoch.load(), epoch + 2);

    // Removing the ElevenLabs key moves speech back to Azure.
    state.edited.elevenlabs_api_key.clear();
    ASSERT_TRUE(save_provider_credentials(&app, &state));
    EXPECT_EQ(app.settings.primary_speech_provider, Speech_Service_Provider::Azure);
    EXPECT_EQ(router.primary_speech_provider.load(), 0);
    EXPECT_EQ(router.epoch.load(), epoch + 3);

    // The state holds a store made from `memory` and slots made from the clients, so it is
    // released before them.
    free_credentials_state(&state);
    free_memory_credential_store(&memory);
    openai_client_destroy(openai_translation);
    openai_client_destroy(openai_dictionary);
    azure_client_destroy(azure_dictionary);
    azure_client_destroy(azure_translation);
}

TEST(CredentialClients, MissingClientsLeaveEmptySlots) {
    Credential_Clients clients = credential_clients_for(nullptr, nullptr, nullptr, nullptr, nullptr);
    // An absent client leaves a null function in its slot, which is how a slot shows that it has
    // nothing to call.
    for (const Credential_Client_Slot& slot : clients.slots) EXPECT_EQ(slot.set_credentials, nullptr);
    EXPECT_EQ(clients.update_router, nullptr);
}
