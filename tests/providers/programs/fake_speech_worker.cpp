// A small stand-in for the speech worker, for the client's tests: it reads one request line and behaves as
// its arguments say. "{ID}" in a reply stands for the request's id.
//
//   reply <line>            writes the line and exits
//   reply-stay <line>       writes the line and stays until killed
//   hang                    reads the request and never answers
//   base64 <count>          a success reply whose audio_base64 has <count> characters
//   wav <variant>           a success reply with a WAV of 0.5 s and one unit over the whole text:
//                           ok, riff-short-2 (RIFF size 2 short of the file), block-align-4
//   record <file>           writes the request line (with its "\n") to the file and fails
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

std::string base64(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    if (i + 1 == bytes.size()) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

void put_u32(std::string& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; i++) bytes[at + i] = char((value >> (8 * i)) & 0xFF);
}

void put_u16(std::string& bytes, size_t at, uint16_t value) {
    bytes[at] = char(value & 0xFF);
    bytes[at + 1] = char(value >> 8);
}

// 0.5 s of 24 kHz mono 16-bit PCM.
std::string wav(const std::string& variant) {
    uint32_t data = 24000;
    std::string bytes(44 + data, '\0');
    bytes.replace(0, 4, "RIFF");
    put_u32(bytes, 4, 36 + data);
    bytes.replace(8, 8, "WAVEfmt ");
    put_u32(bytes, 16, 16);
    put_u16(bytes, 20, 1);
    put_u16(bytes, 22, 1);
    put_u32(bytes, 24, 24000);
    put_u32(bytes, 28, 48000);
    put_u16(bytes, 32, 2);
    put_u16(bytes, 34, 16);
    bytes.replace(36, 4, "data");
    put_u32(bytes, 40, data);
    if (variant == "riff-short-2") put_u32(bytes, 4, 36 + data - 2);
    if (variant == "block-align-4") put_u16(bytes, 32, 4);
    return bytes;
}

void stay() {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    std::string argument = argc > 2 ? argv[2] : "";
    std::string line;
    if (!std::getline(std::cin, line)) return 125;
    if (mode == "record") {
        FILE* file = std::fopen(argument.c_str(), "wb");
        if (file) {
            std::fwrite(line.data(), 1, line.size(), file);
            std::fputc('\n', file);
            std::fclose(file);
        }
    }
    nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    uint64_t id = request.is_object() && request.contains("id") && request["id"].is_number_unsigned()
                      ? request["id"].get<uint64_t>() : 0;
    std::string text = request.is_object() ? request.value("text", "") : "";

    std::string out;
    if (mode == "reply" || mode == "reply-stay") {
        out = argument;
        for (size_t at; (at = out.find("{ID}")) != std::string::npos;) out.replace(at, 4, std::to_string(id));
    } else if (mode == "hang") {
        stay();
    } else if (mode == "record") {
        nlohmann::json reply = {{"error", "invalid_response_or_request"}, {"id", id}, {"ok", false},
                                {"schema_version", 1}};
        out = reply.dump();
    } else {
        nlohmann::json alignment = {{"format", "quenlith-speech-units-v1"},
                                    {"unit_end_times_seconds", {0.5}},
                                    {"unit_start_times_seconds", {0.0}},
                                    {"units", {text}}};
        std::string audio = mode == "base64" ? std::string(std::stoul(argument), 'A') : base64(wav(argument));
        nlohmann::json reply = {{"alignment_json", alignment.dump()}, {"audio_base64", audio}, {"id", id},
                                {"ok", true}, {"schema_version", 1}};
        out = reply.dump();
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (mode == "reply-stay") stay();
    return 0;
}
