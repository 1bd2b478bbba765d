// A loopback stand-in for the Azure Speech service: GET /cognitiveservices/voices/list answers with a voice
// list, POST /cognitiveservices/v1 with a WAV (or a status and body the test sets). Requests can be held until
// the test lets them go, and every kind is counted.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "fake_http_server.h"

// 0.1 s of 24 kHz mono 16-bit silence as a 44-byte-header WAV.
inline std::string fake_speech_wav(uint32_t data_bytes = 4800) {
    std::string wav(44 + data_bytes, '\0');
    auto u32 = [&](size_t at, uint32_t value) {
        for (int i = 0; i < 4; i++) wav[at + i] = char((value >> (8 * i)) & 0xFF);
    };
    auto u16 = [&](size_t at, uint16_t value) {
        wav[at] = char(value & 0xFF);
        wav[at + 1] = char(value >> 8);
    };
    wav.replace(0, 4, "RIFF");
    u32(4, 36 + data_bytes);
    wav.replace(8, 8, "WAVEfmt ");
    u32(16, 16);
    u16(20, 1);
    u16(22, 1);
    u32(24, 24000);
    u32(28, 48000);
    u16(32, 2);
    u16(34, 16);
    wav.replace(36, 4, "data");
    u32(40, data_bytes);
    return wav;
}

// One entry of an Azure voice list.
inline nlohmann::json fake_voice_entry(const std::string& short_name, const std::string& locale,
                                       std::vector<std::string> secondary = {}, const std::string& type = "Neural") {
    return {{"ShortName", short_name}, {"DisplayName", short_name.substr(short_name.rfind('-') + 1)},
            {"Locale", locale},        {"Gender", "Female"},
            {"SecondaryLocaleList", secondary}, {"VoiceType", type}, {"StyleList", {"chat"}}};
}

struct Fake_Azure_Speech {
    std::mutex lock;
    std::string voice_list = nlohmann::json::array({fake_voice_entry("en-US-AvaNeural", "en-US"),
                                                    fake_voice_entry("de-AT-IngridNeural", "de-AT"),
                                                    fake_voice_entry("de-DE-KatjaNeural", "de-DE"),
                                                    fake_voice_entry("en-US-AndrewMultilingualNeural", "en-US",
                                                                     {"de-DE", "fr-FR"})}).dump();
    int list_status = 200;                     // lock
    int synthesis_status = 200;                // lock
    std::string synthesis_body;                // lock; empty with status 200 means `wav`
    std::string wav = fake_speech_wav();
    std::atomic<int> list_requests{0};
    std::atomic<int> synthesis_requests{0};
    std::atomic<int> completed{0};             // handlers that returned
    // While set, requests wait (up to 30 s) until the test clears it; `held` counts waiting requests.
    std::atomic<bool> hold{false};
    std::atomic<int> held{0};

    void set_list(int status, std::string body) {
        std::lock_guard guard(lock);
        list_status = status;
        voice_list = std::move(body);
    }

    void wait_while_held() {
        if (!hold.load()) return;
        held++;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (hold.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        held--;
    }

    void install(Fake_Http_Server& server) {
        server.server().Get("/cognitiveservices/voices/list", [this](const httplib::Request&, httplib::Response& response) {
            list_requests++;
            wait_while_held();
            std::lock_guard guard(lock);
            response.status = list_status;
            response.set_content(voice_list, "application/json");
            completed++;
        });
        server.server().Post("/cognitiveservices/v1", [this](const httplib::Request&, httplib::Response& response) {
            synthesis_requests++;
            wait_while_held();
            std::lock_guard guard(lock);
            response.status = synthesis_status;
            response.set_content(synthesis_status == 200 && synthesis_body.empty() ? wav : synthesis_body, "audio/wav");
            completed++;
        });
    }
};
