// Requests and checks shared by the process tests of the speech worker.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// A valid request; tests change fields before sending it.
nlohmann::json speech_request(const std::string& text, const std::string& locale = "en-US",
                              const std::string& voice = "scripted", int rate_percent = 0, uint64_t id = 42);
// The request as a line: compact JSON and "\n".
std::string request_line(const nlohmann::json& request);
// The request padded with an ignored key so that it is exactly `bytes` long before the "\n".
std::string request_line_of_size(nlohmann::json request, size_t bytes);

std::vector<uint8_t> base64_decode(const std::string& text);

struct Wav_Audio {
    std::vector<int16_t> samples;
    double seconds = 0;
};
// Checks the worker's WAV exactly (44-byte RIFF header, 24 kHz mono 16-bit PCM, even non-empty data) and
// fails the running test otherwise.
Wav_Audio check_worker_wav(const std::vector<uint8_t>& bytes);

// Checks a success line: one line, compact, keys in byte order, exit 0; returns the parsed response.
nlohmann::json check_success_line(const std::string& out);
// Checks a failure line and returns it parsed.
nlohmann::json check_failure_line(const std::string& out);
