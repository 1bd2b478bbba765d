// Adapters between the credential procedures and the provider clients.
#include "app/credential_clients.h"

// Gives provider clients of different types one common call shape, so the credential procedures
// can pass keys to all of them through a single table. Each adapter casts the untyped pointer back
// to its client type and passes on only the credential fields that client uses.
// credential_clients_for pairs each client with its adapter, and that pairing is what makes the
// casts valid: a slot filled with another type's adapter would still compile.
bool azure_client_take_credentials(void* client, const Provider_Credentials& credentials) {
    return azure_client_set_credentials(static_cast<Azure_Client*>(client), credentials.azure_translator_key,
                                        credentials.azure_translator_region, credentials.azure_speech_key,
                                        credentials.azure_speech_region);
}

bool openai_client_take_credentials(void* client, const Provider_Credentials& credentials) {
    return openai_client_set_api_key(static_cast<OpenAI_Client*>(client), credentials.openai_api_key);
}

bool elevenlabs_client_take_credentials(void* client, const Provider_Credentials& credentials) {
    return elevenlabs_client_set_api_key(static_cast<ElevenLabs_Client*>(client), credentials.elevenlabs_api_key);
}

void provider_router_take_settings(void* router, const Settings& settings) {
    auto* provider_router = static_cast<Provider_Router*>(router);
    provider_router_set_primary_translation(provider_router, settings.primary_translation_provider);
    provider_router_set_primary_speech(provider_router, settings.primary_speech_provider);
}

Credential_Clients credential_clients_for(Azure_Client* azure_translation, Azure_Client* azure_dictionary,
                                          OpenAI_Client* openai_dictionary, OpenAI_Client* openai_translation,
                                          Provider_Router* router, ElevenLabs_Client* elevenlabs) {
    Credential_Clients clients;
    // The typed parameters of the enclosing function end here, since `client` is untyped. A null
    // client leaves its slot as default-constructed, so no setter is ever stored without a client.
    auto fill = [&](Credential_Client which, void* client, bool (*setter)(void*, const Provider_Credentials&)) {
        if (client) clients.slots[size_t(which)] = {client, setter};
    };
    // Both Azure clients share one adapter, so each receives the translator and the speech
    // credentials.
    fill(Credential_Client::Azure_Translation, azure_translation, azure_client_take_credentials);
    fill(Credential_Client::Azure_Dictionary, azure_dictionary, azure_client_take_credentials);
    fill(Credential_Client::OpenAI_Dictionary, openai_dictionary, openai_client_take_credentials);
    fill(Credential_Client::OpenAI_Translation, openai_translation, openai_client_take_credentials);
    fill(Credential_Client::ElevenLabs, elevenlabs, elevenlabs_client_take_credentials);
    // Pointer and procedure are set together; without a router both keep their defaults.
    if (router) {
        clients.router = router;
        clients.update_router = provider_router_take_settings;
    }
    return clients;
}
