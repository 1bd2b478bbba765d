// A scripted stand-in for quenlith-ocr-worker that speaks its protocol (ready line; per request a JSON header
// line and width × height × 4 frame bytes; one reply line) and misbehaves on command, so every error path of
// the OCR client can be driven without the real models.
//
//   quenlith-test-fake-ocr-worker <state-folder> [--start=B1,B2,...] [--request=R1,R2,...]
//
// The state folder keeps two counters across processes: how many processes were started and how many requests
// were read. Process number N (from 1) behaves as start entry N, request number M as request entry M; missing
// entries mean "ok". So a script can make the first process fail and the one started after it succeed.
//
// Start entries: ok | none (exit 1 without a ready line) | hang (never ready) | late:<ms> (ready after ms) |
//   bad-json | not-ready ({"ready":false}) | bad-shape (initialization is a number) | chatty (extra keys)
// Request entries: ok | fail:<text> | fail-empty | bad-id | bad-json | wrong-types | huge (a 5 MiB line) |
//   exit-mid (exit after the header, frame unread) | exit-after (exit after the frame, no reply) |
//   hang (read the frame, never reply) | slow:<ms> (reply after ms)
//
// An ok reply holds one item whose text describes what arrived:
//   "pid=<pid> request=<M> id=<id> size=<w>x<h> sum=<byte sum mod 2^32> order=<ok|bad> languages=<a|b|...>"
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using json = nlohmann::json;

static std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> items;
    std::string current;
    for (char c : text) {
        if (c == ',') {
            items.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) items.push_back(current);
    return items;
}

static int64_t bump_counter(const std::string& path) {
    int64_t value = 0;
    {
        std::ifstream in(path);
        in >> value;
    }
    value += 1;
    std::ofstream out(path, std::ios::trunc);
    out << value;
    return value;
}

static std::string entry(const std::vector<std::string>& list, int64_t number) {
    if (number < 1 || size_t(number) > list.size()) return "ok";
    return list[size_t(number - 1)];
}

static void write_line(const std::string& line) {
    std::string out = line + "\n";
    size_t done = 0;
    while (done < out.size()) {
        ssize_t wrote = write(1, out.data() + done, out.size() - done);
        if (wrote <= 0) return;
        done += size_t(wrote);
    }
}

static void sleep_ms(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

[[noreturn]] static void hang_forever() {
    for (;;) pause();
}

static bool read_exact(std::vector<unsigned char>& buffer) {
    size_t done = 0;
    while (done < buffer.size()) {
        ssize_t got = read(0, buffer.data() + done, buffer.size() - done);
        if (got <= 0) return false;
        done += size_t(got);
    }
    return true;
}

static bool read_line(std::string& line) {
    line.clear();
    char c;
    for (;;) {
        ssize_t got = read(0, &c, 1);
        if (got <= 0) return !line.empty();
        if (c == '\n') return true;
        line.push_back(c);
    }
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string state = argv[1];
    std::vector<std::string> starts;
    std::vector<std::string> requests;
    for (int i = 2; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument.rfind("--start=", 0) == 0) starts = split_list(argument.substr(8));
        if (argument.rfind("--request=", 0) == 0) requests = split_list(argument.substr(10));
    }

    std::string start = entry(starts, bump_counter(state + "/starts"));
    if (start == "none") return 1;
    if (start == "hang") hang_forever();
    if (start.rfind("late:", 0) == 0) sleep_ms(std::stoll(start.substr(5)));
    if (start == "bad-json") write_line("{\"ready\":tru");
    else if (start == "not-ready") write_line("{\"ready\":false}");
    else if (start == "bad-shape") write_line("{\"ready\":true,\"initialization\":5}");
    else if (start == "chatty")
        write_line("{\"ready\":true,\"initialization\":{\"elapsedMs\":12.5},\"runtime\":{\"provider\":\"cpu\"},"
                   "\"extra\":[1,2]}");
    else write_line("{\"ready\":true,\"initialization\":{\"elapsedMs\":1.5},\"runtime\":{\"provider\":\"cpu\","
                    "\"onnxRuntime\":\"fake\"}}");

    std::string header;
    while (read_line(header)) {
        if (header.find_first_not_of(" \t\r") == std::string::npos) continue;
        int64_t number = bump_counter(state + "/requests");
        std::string behaviour = entry(requests, number);
        json parsed = json::parse(header, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object()) {
            write_line("{\"id\":0,\"ok\":false,\"error\":\"fake: bad header\"}");
            continue;
        }
        uint64_t id = parsed.value("id", uint64_t(0));
        uint64_t width = parsed.value("width", uint64_t(0));
        uint64_t height = parsed.value("height", uint64_t(0));
        uint64_t byte_length = parsed.value("byteLength", uint64_t(0));
        if (byte_length != width * height * 4) {
            write_line("{\"id\":" + std::to_string(id) + ",\"ok\":false,\"error\":\"fake: byte length\"}");
            continue;
        }
        // nlohmann sorts object keys, so the order is checked on the text itself.
        size_t positions[5] = {header.find("\"id\""), header.find("\"width\""), header.find("\"height\""),
                               header.find("\"byteLength\""), header.find("\"languages\"")};
        bool in_order = true;
        for (int i = 0; i < 5; ++i)
            if (positions[i] == std::string::npos || (i > 0 && positions[i] < positions[i - 1])) in_order = false;
        std::string languages;
        if (parsed.contains("languages") && parsed["languages"].is_array())
            for (const json& language : parsed["languages"])
                if (language.is_string()) languages += (languages.empty() ? "" : "|") + language.get<std::string>();

        if (behaviour == "exit-mid") return 3;
        std::vector<unsigned char> frame(byte_length);
        if (!read_exact(frame)) {
            write_line("{\"id\":" + std::to_string(id) +
                       ",\"ok\":false,\"error\":\"OCR input ended before the complete BGRA frame arrived\"}");
            return 4;
        }
        if (behaviour == "exit-after") return 5;
        if (behaviour == "hang") hang_forever();
        if (behaviour.rfind("slow:", 0) == 0) sleep_ms(std::stoll(behaviour.substr(5)));
        uint32_t sum = 0;
        for (unsigned char byte : frame) sum += byte;

        if (behaviour.rfind("fail:", 0) == 0) {
            json reply = {{"id", id}, {"ok", false}, {"error", behaviour.substr(5)}};
            write_line(reply.dump());
        } else if (behaviour == "fail-empty") {
            write_line("{\"id\":" + std::to_string(id) + ",\"ok\":false,\"error\":\"\"}");
        } else if (behaviour == "bad-id") {
            write_line("{\"id\":" + std::to_string(id + 1000) + ",\"ok\":true,\"result\":{\"items\":[],"
                       "\"metrics\":{\"detMs\":0,\"recMs\":0,\"totalMs\":0,\"detectedBoxes\":0,\"recognizedCount\":0}}}");
        } else if (behaviour == "bad-json") {
            write_line("{\"id\":" + std::to_string(id) + ",\"ok\":tr");
        } else if (behaviour == "wrong-types") {
            write_line("{\"id\":\"" + std::to_string(id) + "\",\"ok\":true}");
        } else if (behaviour == "huge") {
            write_line("{\"id\":" + std::to_string(id) + ",\"ok\":false,\"error\":\"" + std::string(5 << 20, 'x') +
                       "\"}");
        } else {
            std::ostringstream text;
            text << "pid=" << getpid() << " request=" << number << " id=" << id << " size=" << width << "x"
                 << height << " sum=" << sum << " order=" << (in_order ? "ok" : "bad") << " languages=" << languages;
            json reply = {
                {"id", id},
                {"ok", true},
                {"result",
                 {{"items",
                   json::array({{{"poly", {{10, 20}, {210, 20}, {210, 40}, {10, 40}}},
                                 {"text", text.str()},
                                 {"score", 0.75}}})},
                  {"metrics",
                   {{"detMs", 1.25},
                    {"recMs", 2.5},
                    {"totalMs", 4.0},
                    {"detectedBoxes", 1},
                    {"recognizedCount", 1}}}}},
                {"unknown", "ignored"}};
            write_line(reply.dump());
        }
    }
    return 0;
}
