// Isolated copies of the Azure and ElevenLabs speech providers for requests that are stopped on their own.
// A copy owns a snapshot of the credentials and a transport whose cancel flag belongs to the copy alone:
// cancelling it never reaches the shared transport, the shared client or another request.
#include "domain/base/wipe.h"
#include "providers/providers.h"

// ---------------------------------------------------------------------------------------------------------
// Isolated transport
// ---------------------------------------------------------------------------------------------------------

Transport_Error isolated_transport_perform(void* data, const Http_Request& request, Http_Response* response) {
    *response = Http_Response{};
    auto* transport = static_cast<Isolated_Transport*>(data);
    Transport_Error error;
    if (transport->cancel_flag.load() != 0) {
        error.message = "HTTP request cancelled";
        error.cancelled = true;
        return error;
    }
    if (!transport->wrapped.perform) {
        error.message = "HTTP transport unavailable";
        return error;
    }
    Http_Request copy = request;
    copy.cancelled = &transport->cancel_flag;
    error = transport->wrapped.perform(transport->wrapped.data, copy, response);
    for (Http_Header& header : copy.headers) wipe_string(&header.value);
    return error;
}

void isolated_transport_cancel(void* data) { static_cast<Isolated_Transport*>(data)->cancel_flag.exchange(1); }

Http_Transport isolated_transport_table(Isolated_Transport* transport) {
    Http_Transport table;
    table.data = transport;
    table.perform = isolated_transport_perform;
    table.cancel = isolated_transport_cancel;
    return table;
}

namespace {

// A new client of the same kind as `client`, filled by `copy_fields` under the client's lock, that talks through
// an isolated transport of its own over the client's transport (the copy's release frees that transport).
template <typename Client, typename Copy_Fields>
Client* isolated_client_copy(Client* client, Copy_Fields copy_fields) {
    auto* transport = new Isolated_Transport();
    auto* copy = new Client();
    {
        std::lock_guard lock(client->lock);
        copy_fields(copy);
        transport->wrapped = client->transport;
    }
    copy->transport = isolated_transport_table(transport);
    return copy;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Azure
// ---------------------------------------------------------------------------------------------------------

bool azure_bind_isolated(void* data, Speech_Provider* out) {
    *out = Speech_Provider{};
    auto* client = static_cast<Azure_Client*>(data);
    if (!client) return false;
    bool has_worker = false;
    {
        std::lock_guard lock(client->lock);
        Azure_Speech_State* state = azure_speech_state(client);
        has_worker = state && state->worker;
    }
    if (has_worker) return bind_azure_sdk(client, true, out);

    Azure_Client* copy = isolated_client_copy(client, [&](Azure_Client* fresh) {
        fresh->config = client->config;
        fresh->settings_generation.store(client->settings_generation.load());
        fresh->wake_parent = client->wake_parent ? client->wake_parent : client;
    });
    copy->owns_config = true;

    out->data = copy;
    out->voices = azure_list_voices;
    out->synthesize = azure_rest_synthesize;
    out->cancel = azure_client_cancel;
    out->bind_isolated = azure_bind_isolated;
    out->release = azure_release_isolated;
    out->voice_catalog = azure_voice_catalog;
    return true;
}

void azure_release_isolated(void* data) {
    auto* copy = static_cast<Azure_Client*>(data);
    if (!copy) return;
    auto* transport = static_cast<Isolated_Transport*>(copy->transport.data);
    azure_client_destroy(copy);  // cancels through the isolated transport, wipes the configuration
    delete transport;
}

// ---------------------------------------------------------------------------------------------------------
// ElevenLabs
// ---------------------------------------------------------------------------------------------------------

bool elevenlabs_bind_isolated(void* data, Speech_Provider* out) {
    *out = Speech_Provider{};
    auto* client = static_cast<ElevenLabs_Client*>(data);
    if (!client) return false;
    ElevenLabs_Client* copy = isolated_client_copy(client, [&](ElevenLabs_Client* fresh) {
        fresh->api_key = client->api_key;
        fresh->base_url = client->base_url;
    });

    out->data = copy;
    out->voices = elevenlabs_voices;
    out->synthesize = elevenlabs_synthesize;
    out->synthesize_timed = elevenlabs_synthesize_timed;
    out->cancel = elevenlabs_cancel;
    out->bind_isolated = elevenlabs_bind_isolated;
    out->release = elevenlabs_release_isolated;
    return true;
}

void elevenlabs_release_isolated(void* data) {
    auto* copy = static_cast<ElevenLabs_Client*>(data);
    if (!copy) return;
    auto* transport = static_cast<Isolated_Transport*>(copy->transport.data);
    elevenlabs_client_destroy(copy);
    delete copy;
    delete transport;
}
