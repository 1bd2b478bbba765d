// An ElevenLabs speech provider aimed at a loopback fake: the fake on its server, the real client on a curl
// transport, and a router with ElevenLabs as its primary speech provider (point an App's speech at `router`).
// The speech controller that uses it must be destroyed before `stop`; release a held request (`fake.hold`)
// before that.
#pragma once

#include <memory>
#include <string>

#include "fake_elevenlabs.h"
#include "providers/providers.h"

struct Loopback_ElevenLabs {
    Fake_Http_Server server;
    Fake_ElevenLabs fake;
    std::unique_ptr<Curl_Transport> curl = std::make_unique<Curl_Transport>();
    ElevenLabs_Client client;
    Provider_Router router;

    // False when the server or the client could not start.
    bool start(const std::string& key) {
        fake.install(server);
        if (!server.start()) return false;
        curl_transport_init(curl.get(), 5000, 20000);
        if (!elevenlabs_client_init(&client, server.base_url(), curl_transport_table(curl.get()))) return false;
        if (!elevenlabs_client_set_api_key(&client, key)) return false;
        router.elevenlabs_speech = elevenlabs_speech_table(&client);
        provider_router_set_primary_speech(&router, Speech_Service_Provider::ElevenLabs);
        return true;
    }
    void stop() {
        elevenlabs_client_destroy(&client);
        curl_transport_destroy(curl.get());
        server.stop();
    }
};
