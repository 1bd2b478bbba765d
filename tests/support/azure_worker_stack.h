// The Azure speech stack of the speech tests that run the product speech worker: a real profile database in a
// temporary folder, a loopback fake of Azure Speech (voice list), an Azure client on a curl transport that
// synthesizes through the worker, and a provider router whose Azure speech table is that client. Header only:
// the test programs that include it link the application and provider libraries.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "app/app.h"
#include "fake_azure_speech.h"
#include "providers/http_transport.h"
#include "providers/providers.h"
#include "storage/repository.h"
#include "temp_dir.h"

struct Azure_Worker_Stack {
    Temp_Dir dir;
    Repository repository;
    Fake_Http_Server server;
    Fake_Azure_Speech fake;
    std::unique_ptr<Curl_Transport> curl = std::make_unique<Curl_Transport>();
    Azure_Client* client = nullptr;
    Provider_Router router;

    // Opens the profile, starts the fake and the client (Speech key `key`, region "westus", the worker at
    // `worker_path`) and points `app`'s repository and speech table at them. A part that does not start fails
    // the test; callers wrap the call in ASSERT_NO_FATAL_FAILURE.
    void start_stack(App* app, const char* worker_path, const char* key, int32_t request_timeout_ms) {
        ASSERT_EQ(repository_open(&repository, dir.file("quenlith.db")), "");
        fake.install(server);
        ASSERT_TRUE(server.start());
        curl_transport_init(curl.get(), 5000, request_timeout_ms);
        Azure_Config config;
        config.speech_option = server.base_url();
        client = azure_client_create(config, curl_transport_table(curl.get()));
        ASSERT_TRUE(azure_client_enable_sdk(client, worker_path));
        ASSERT_TRUE(azure_client_set_credentials(client, "", "", key, "westus"));
        router.azure_speech = azure_speech_table(client);
        app->repository = &repository;
        app->speech = speech_router_table(&router);
    }

    // Frees the client, its transport, the fake and the profile. The speech controllers and every view that
    // holds the client are destroyed first.
    void stop_stack() {
        azure_client_destroy(client);
        client = nullptr;
        curl_transport_destroy(curl.get());
        server.stop();
        repository_close(&repository);
    }
};
