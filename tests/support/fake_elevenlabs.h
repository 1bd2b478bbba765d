// A loopback stand-in for the ElevenLabs text-to-speech endpoint: every POST to
// /v1/text-to-speech/<voice>/with-timestamps answers with PCM derived from the request's text (48 bytes, 1 ms
// of 24 kHz 16-bit mono, per code point) and a matching per-character alignment. Tests may replace the answer,
// hold requests until released, and count what arrived. It serves a loopback Fake_Http_Server, or any httplib
// server a test runs itself (the HTTPS fakes of the whole-program tests).
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "domain/base/hash.h"
#include "domain/base/utf8.h"
#include "fake_http_server.h"

struct Fake_ElevenLabs {
    std::atomic<int> requests{0};
    // When set, replaces the whole answer (status and body).
    std::function<void(const httplib::Request&, httplib::Response&)> answer;
    // While set, a request waits (up to `hold_limit_ms`) until the test clears it; `held` counts waiting
    // requests. With `hold_at` above 0 only the request of that number (1-based) waits.
    std::atomic<bool> hold{false};
    std::atomic<int> hold_at{0};
    std::atomic<int> held{0};
    std::atomic<int> hold_limit_ms{20000};
    // Only requests whose xi-api-key header equals this are answered as speech (401 otherwise); empty: any.
    std::string api_key;

    // The PCM the fake speaks for `text`: deterministic bytes, 24 samples (1 ms) per code point, or
    // `ms_per_point` ms.
    static std::string pcm_for(std::string_view text, int ms_per_point = 1) {
        std::string pcm;
        size_t points = utf8_count_code_points(text);
        for (size_t i = 0; i < points * 24 * size_t(ms_per_point); i++) {
            pcm.push_back(char(i * 7 + text.size()));
            pcm.push_back(char(i >> 3));
        }
        return pcm;
    }

    static std::string reply_for(std::string_view text, int ms_per_point = 1) {
        nlohmann::json characters = nlohmann::json::array();
        nlohmann::json starts = nlohmann::json::array();
        nlohmann::json ends = nlohmann::json::array();
        size_t index = 0;
        for (size_t i = 0; i < text.size(); index++) {
            char32_t cp;
            size_t length = utf8_decode(text, i, &cp);
            characters.push_back(std::string(text.substr(i, length)));
            starts.push_back(double(index) * 0.001 * ms_per_point);
            ends.push_back(double(index + 1) * 0.001 * ms_per_point);
            i += length;
        }
        nlohmann::json reply = {
            {"audio_base64", base64_encode(pcm_for(text, ms_per_point))},
            {"alignment",
             {{"characters", characters}, {"character_start_times_seconds", starts},
              {"character_end_times_seconds", ends}}},
        };
        return reply.dump();
    }

    // The texts of the requests in the order they arrived.
    std::vector<std::string> texts() const {
        std::lock_guard<std::mutex> guard(texts_mutex_);
        return texts_;
    }

    void install(Fake_Http_Server& server) { install(server.server(), ".*"); }

    // Answers POSTs whose path matches `pattern` (httplib's syntax) on `server`.
    void install(httplib::Server& server, const std::string& pattern) {
        server.Post(pattern, [this](const httplib::Request& request, httplib::Response& response) {
            if (!api_key.empty() && request.get_header_value("xi-api-key") != api_key) {
                response.status = 401;
                response.set_content(R"({"detail":{"status":"invalid_api_key","message":"Invalid API key"}})",
                                     "application/json");
                return;
            }
            nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
            std::string text = body.is_object() && body.contains("text") && body["text"].is_string()
                                   ? body["text"].get<std::string>()
                                   : std::string();
            {
                std::lock_guard<std::mutex> guard(texts_mutex_);
                texts_.push_back(text);
            }
            int number = ++requests;
            if (hold.load() && (hold_at.load() == 0 || hold_at.load() == number)) {
                held++;
                auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(hold_limit_ms.load());
                while (hold.load() && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                held--;
            }
            if (answer) {
                answer(request, response);
                return;
            }
            response.status = 200;
            response.set_content(reply_for(text), "application/json");
        });
    }

private:
    mutable std::mutex texts_mutex_;
    std::vector<std::string> texts_;
};
