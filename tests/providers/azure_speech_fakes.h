// The fixture of the Azure speech tests: a loopback Azure Speech fake, a curl transport aimed at it behind a
// recorder of the header order, and an Azure client with speech credentials and the fake as speech endpoint.
#pragma once

#include <functional>

#include "fake_azure_speech.h"
#include "provider_test_support.h"
#include "providers/providers.h"

// Passes every request on and remembers the header names of each, in order.
struct Header_Recorder {
    Http_Transport wrapped;
    std::mutex lock;
    std::vector<std::vector<std::string>> header_names;

    Http_Transport table() {
        Http_Transport t;
        t.data = this;
        t.perform = [](void* data, const Http_Request& request, Http_Response* response) {
            auto* self = static_cast<Header_Recorder*>(data);
            if (request.method == "POST") {
                std::vector<std::string> names;
                for (const Http_Header& header : request.headers) names.push_back(header.name);
                std::lock_guard guard(self->lock);
                self->header_names.push_back(std::move(names));
            }
            return self->wrapped.perform(self->wrapped.data, request, response);
        };
        t.cancel = [](void* data) {
            auto* self = static_cast<Header_Recorder*>(data);
            self->wrapped.cancel(self->wrapped.data);
        };
        t.reset = [](void* data) {
            auto* self = static_cast<Header_Recorder*>(data);
            self->wrapped.reset(self->wrapped.data);
        };
        return t;
    }
};

inline void wait_for(const std::function<bool()>& condition, int seconds = 60) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(condition());
}

struct Azure_Speech_Fixture : ::testing::Test {
    Fake_Http_Server server;
    Fake_Azure_Speech fake;
    std::unique_ptr<Test_Transport> transport;
    Header_Recorder recorder;
    Azure_Client* client = nullptr;

    void SetUp() override {
        fake.install(server);
        ASSERT_TRUE(server.start());
        transport = std::make_unique<Test_Transport>(5000, 60000);
        recorder.wrapped = transport->table;
        Azure_Config config;
        config.speech_option = server.base_url();
        client = azure_client_create(config, recorder.table());
        ASSERT_TRUE(azure_client_set_credentials(client, "", "", "speech-key", "westus"));
    }
    void TearDown() override {
        fake.hold = false;
        azure_client_destroy(client);
        transport.reset();
        server.stop();
    }
};
