// Shared fixtures of the provider tests: a real curl transport aimed at a loopback fake server, a release
// flag for handlers that must hold a connection open, and a fake transport table that fails call N.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/fake_http_server.h"
#include "providers/http_transport.h"

// A transport on the heap (it holds a mutex) with its table.
struct Test_Transport {
    Curl_Transport curl;
    Http_Transport table;

    explicit Test_Transport(int32_t connect_ms = 5000, int32_t request_ms = 10000) {
        curl_transport_init(&curl, connect_ms, request_ms);
        table = curl_transport_table(&curl);
    }
    ~Test_Transport() { curl_transport_destroy(&curl); }
};

// Handlers that stall wait on this until the test releases them (or a bound passes), so that the server can
// always stop.
struct Release_Flag {
    std::atomic<bool> released{false};
    void release() { released.store(true); }
    // Sleeps up to `ms`, returning early once released.
    void wait(int ms) {
        for (int waited = 0; waited < ms && !released.load(); waited += 5) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

// The set-up the client fixtures share: a loopback server whose every POST goes to `handle`, and a curl
// transport aimed at it (2 s connect, 5 s request time-out). Derived fixtures build their client on
// `transport->table` after start_service() and destroy it before stop_service().
struct Loopback_Service_Fixture : ::testing::Test {
    Fake_Http_Server server;
    std::function<void(const httplib::Request&, httplib::Response&)> handle;
    std::unique_ptr<Test_Transport> transport;
    std::string request_id_header = "x-request-id";  // the header reply() carries a request id in

    void start_service() {
        server.server().Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
            if (handle) handle(request, response);
        });
        transport = std::make_unique<Test_Transport>(2000, 5000);
        ASSERT_TRUE(server.start());
    }
    void stop_service() {
        transport.reset();  // close pooled keep-alive connections so the server stops at once
        server.stop();
    }
    // Every request from now on gets this status and JSON body (and request id when not empty).
    void reply(int status, std::string body, std::string request_id = "") {
        handle = [status, body, request_id, name = request_id_header](const httplib::Request&,
                                                                       httplib::Response& response) {
            response.status = status;
            if (!request_id.empty()) response.set_header(name, request_id);
            response.set_content(body, "application/json");
        };
    }
};

inline std::string header_value(const Recorded_Request& request, const std::string& name) {
    auto found = request.headers.find(name);
    return found == request.headers.end() ? std::string("<none>") : found->second;
}

inline bool has_header(const Recorded_Request& request, const std::string& name) {
    return request.headers.find(name) != request.headers.end();
}

// A fake transport: answers every call from `reply`, records the requests and fails the call numbered
// `fail_call` (1-based) with a network error.
struct Fake_Transport {
    std::function<Http_Response(const Http_Request&)> reply;
    std::vector<Http_Request> requests;
    int fail_call = 0;
    bool fail_cancelled = false;
    int calls = 0;
    int cancels = 0;
    int resets = 0;

    Http_Transport table() {
        Http_Transport t;
        t.data = this;
        t.perform = [](void* data, const Http_Request& request, Http_Response* response) {
            Fake_Transport* self = static_cast<Fake_Transport*>(data);
            self->calls++;
            self->requests.push_back(request);
            if (self->calls == self->fail_call) {
                Transport_Error error;
                error.message = self->fail_cancelled ? "HTTP transport cancelled" : "Couldn't connect to server";
                error.cancelled = self->fail_cancelled;
                return error;
            }
            *response = self->reply ? self->reply(request) : Http_Response{200, "", "", 0, true};
            return Transport_Error{};
        };
        t.cancel = [](void* data) { static_cast<Fake_Transport*>(data)->cancels++; };
        t.reset = [](void* data) { static_cast<Fake_Transport*>(data)->resets++; };
        return t;
    }
};

#include "providers/providers.h"

// A fake translation provider: every slot answers from fields the test sets, counts its calls, and the call
// numbered `fail_call` (1-based, over translate/batch/hyphenation) fails with `fail_error`.
struct Fake_Translation_Provider {
    std::string name = "fake";
    uint64_t generation = 1;
    std::string identity;
    std::string hyphen_identity;
    int calls = 0;
    int cancels = 0;
    int fail_call = 0;
    Provider_Error fail_error = provider_error(Provider_Error_Kind::Network, "fake failure");
    std::vector<size_t> hyphen_batch_sizes;
    std::function<uint8_t(const Hyphenation_Candidate&)> decide = [](const Hyphenation_Candidate&) { return 1; };
    // Decision count override for the wrong-count fault (-1: one per candidate).
    int decision_count = -1;

    Translation_Provider table(bool with_hyphenation = true) {
        Translation_Provider t;
        t.data = this;
        t.detect = [](void* data, std::string_view, std::string* language, float* score) {
            Fake_Translation_Provider* self = static_cast<Fake_Translation_Provider*>(data);
            self->calls++;
            *language = self->name + "-lang";
            *score = 0.5f;
            return Provider_Error{};
        };
        t.translate = [](void* data, std::string_view text, std::string_view, std::string_view target,
                         Translation_Result* result) {
            Fake_Translation_Provider* self = static_cast<Fake_Translation_Provider*>(data);
            if (++self->calls == self->fail_call) return self->fail_error;
            result->text = self->name + ":" + std::string(text) + ">" + std::string(target);
            return Provider_Error{};
        };
        t.translate_batch = [](void* data, std::span<const std::string> texts, std::string_view,
                               std::string_view, std::vector<Translation_Result>* results) {
            Fake_Translation_Provider* self = static_cast<Fake_Translation_Provider*>(data);
            if (++self->calls == self->fail_call) return self->fail_error;
            for (const std::string& text : texts) results->push_back({self->name + ":" + text, "xx", 1.0f, false, ""});
            return Provider_Error{};
        };
        if (with_hyphenation) {
            t.clean_hyphenation = [](void* data, std::span<const Hyphenation_Candidate> candidates,
                                     std::vector<uint8_t>* decisions) {
                Fake_Translation_Provider* self = static_cast<Fake_Translation_Provider*>(data);
                self->hyphen_batch_sizes.push_back(candidates.size());
                if (++self->calls == self->fail_call) return self->fail_error;
                for (const Hyphenation_Candidate& candidate : candidates) decisions->push_back(self->decide(candidate));
                if (self->decision_count >= 0) decisions->resize(size_t(self->decision_count));
                return Provider_Error{};
            };
            t.hyphenation_identity = [](void* data) { return static_cast<Fake_Translation_Provider*>(data)->hyphen_identity; };
        }
        t.cancel = [](void* data) { static_cast<Fake_Translation_Provider*>(data)->cancels++; };
        t.settings_generation = [](void* data) { return static_cast<Fake_Translation_Provider*>(data)->generation; };
        t.cache_identity = [](void* data) { return static_cast<Fake_Translation_Provider*>(data)->identity; };
        return t;
    }
};
