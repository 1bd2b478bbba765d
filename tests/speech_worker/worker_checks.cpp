/*
 * Builds the request lines that speech worker tests send and checks what comes back. A request is
 * a JSON object dumped onto one newline-ended line. Replies go through one shared check of their
 * line form before the success or failure check looks at their fields. Audio bytes, decoded from
 * base64, are held against one fixed WAV layout and turned into samples and a length. Mismatches
 * are reported as gtest failures, so these helpers belong inside a running test.
 */
#include "worker_checks.h"

#include <gtest/gtest.h>

nlohmann::json speech_request(const std::string& text, const std::string& locale, const std::string& voice,
                              int rate_percent, uint64_t id) {
    nlohmann::json request = nlohmann::json::object();
    request["schema_version"] = 1;
    request["id"] = id;
    request["key"] = "secret-key";
    request["region"] = "westeurope";
    request["endpoint"] = "";
    request["text"] = text;
    request["locale"] = locale;
    request["voice"] = voice;
    request["rate_percent"] = rate_percent;
    return request;
}

// dump() escapes line breaks inside strings, so the added newline is the only raw one and ends the
// request.
std::string request_line(const nlohmann::json& request) { return request.dump() + "\n"; }

// Measures the request with an empty padding field, then fills the difference: a base of 200 and a
// target of 1000 give 800 letters, each one byte in JSON. `bytes` leaves out the final newline and
// must be at least the base size.
std::string request_line_of_size(nlohmann::json request, size_t bytes) {
    request["padding"] = "";
    size_t base = request.dump().size();
    EXPECT_LE(base, bytes);
    request["padding"] = std::string(bytes - base, 'p');
    std::string line = request.dump();
    EXPECT_EQ(line.size(), bytes);
    return line + "\n";
}

std::vector<uint8_t> base64_decode(const std::string& text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::vector<uint8_t> out;
    EXPECT_EQ(text.size() % 4, 0u);
    for (size_t i = 0; i + 4 <= text.size(); i += 4) {
        int v[4];
        // Padding counts as zero bits here and its bytes are dropped below: "TWE=" gives 19, 22,
        // 4, 0, or 0x4D6100, of which only 0x4D and 0x61 are kept.
        for (int k = 0; k < 4; k++) v[k] = text[i + k] == '=' ? 0 : value(text[i + k]);
        uint32_t bits = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
        out.push_back(static_cast<uint8_t>(bits >> 16));
        if (text[i + 2] != '=') out.push_back(static_cast<uint8_t>(bits >> 8));
        if (text[i + 3] != '=') out.push_back(static_cast<uint8_t>(bits));
    }
    return out;
}

// Little-endian; the cast keeps a top byte of 0x80 or more out of the sign bit of an int. The
// caller ensures that four bytes exist at `at`.
static uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

Wav_Audio check_worker_wav(const std::vector<uint8_t>& bytes) {
    Wav_Audio audio;
    EXPECT_GE(bytes.size(), 46u);
    // EXPECT_GE does not stop the function, so this return guards the fixed-index reads below. 46
    // is the 44-byte header plus one 16-bit sample.
    if (bytes.size() < 46) return audio;
    std::string head(bytes.begin(), bytes.begin() + 16);
    EXPECT_EQ(head.substr(0, 4), "RIFF");
    EXPECT_EQ(u32_at(bytes, 4), bytes.size() - 8) << "RIFF size";
    EXPECT_EQ(head.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32_at(bytes, 16), 16u);
    EXPECT_EQ(bytes[20] | bytes[21] << 8, 1);      // PCM
    EXPECT_EQ(bytes[22] | bytes[23] << 8, 1);      // mono
    EXPECT_EQ(u32_at(bytes, 24), 24000u);
    EXPECT_EQ(u32_at(bytes, 28), 48000u);
    EXPECT_EQ(bytes[32] | bytes[33] << 8, 2);
    EXPECT_EQ(bytes[34] | bytes[35] << 8, 16);
    EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data");
    uint32_t data = u32_at(bytes, 40);
    EXPECT_EQ(data, bytes.size() - 44);
    EXPECT_GT(data, 0u);
    EXPECT_EQ(data % 2, 0u);
    for (size_t i = 44; i + 1 < bytes.size(); i += 2)
        audio.samples.push_back(static_cast<int16_t>(bytes[i] | bytes[i + 1] << 8));
    audio.seconds = static_cast<double>(audio.samples.size()) / 24000;
    return audio;
}

// Returns void because ASSERT macros need it; the parsed object goes out through the pointer.
static void expect_one_compact_sorted_line(const std::string& out, nlohmann::json* parsed) {
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(out.back(), '\n');
    std::string line = out.substr(0, out.size() - 1);
    ASSERT_EQ(line.find('\n'), std::string::npos) << "one line only";
    *parsed = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(parsed->is_object()) << line.substr(0, 300);
    // nlohmann writes objects with keys in byte order and no spaces: the line must be exactly that.
    EXPECT_EQ(parsed->dump(), line) << "compact, keys in byte order";
}

nlohmann::json check_success_line(const std::string& out) {
    nlohmann::json response;
    expect_one_compact_sorted_line(out, &response);
    EXPECT_EQ(out.rfind("{\"alignment_json\":", 0), 0u);
    // The default is the opposite of the expected value, so a missing "ok" fails too.
    EXPECT_EQ(response.value("ok", false), true);
    EXPECT_EQ(response.value("schema_version", 0), 1);
    EXPECT_EQ(response.size(), 5u);
    return response;
}

nlohmann::json check_failure_line(const std::string& out) {
    nlohmann::json response;
    expect_one_compact_sorted_line(out, &response);
    EXPECT_EQ(response.value("ok", true), false);
    EXPECT_EQ(response.value("schema_version", 0), 1);
    return response;
}
