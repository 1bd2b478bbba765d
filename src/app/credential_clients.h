// The provider clients that take service keys, as the credential procedures see them (Credential_Clients).
// Start-up builds the table once from the clients it created; a client that does not exist keeps an empty
// slot and is skipped.
#pragma once

#include "app/provider_credentials.h"
#include "providers/providers.h"

// Slots for the Azure, OpenAI and ElevenLabs clients and the router; null arguments leave their slots empty.
// The pointers must outlive the table. UI thread.
Credential_Clients credential_clients_for(Azure_Client* azure_translation, Azure_Client* azure_dictionary,
                                          OpenAI_Client* openai_dictionary, OpenAI_Client* openai_translation,
                                          Provider_Router* router, ElevenLabs_Client* elevenlabs = nullptr);

// Setter slots (data = the client); exposed for clients added later through the same table.
bool azure_client_take_credentials(void* client, const Provider_Credentials& credentials);
bool openai_client_take_credentials(void* client, const Provider_Credentials& credentials);
// The ElevenLabs key (an empty key when none is saved).
bool elevenlabs_client_take_credentials(void* client, const Provider_Credentials& credentials);
// Router slot: sets the primary translation and speech selectors from the settings (exchange, then epoch).
void provider_router_take_settings(void* router, const Settings& settings);
