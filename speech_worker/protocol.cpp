// The worker's entry and its wire protocol: the request line, its validation, the response line and the
// exit. The request is read with unbuffered read(2) on descriptor 0 because the watchdog thread reads the same
// descriptor later; a buffered reader could swallow the end of input it is waiting for.
#include "speech_worker/speech_worker.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

std::string read_request_line(int fd) {
    std::string line;
    for (;;) {
        char byte;
        ssize_t got = read(fd, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // Unreadable input leaves the line empty; the parse then fails.
            if (got < 0 && line.empty()) return line;
            throw std::runtime_error("incomplete_request");
        }
        if (byte == '\n') return line;
        if (line.size() >= speech_max_request_bytes) throw std::runtime_error("request_too_large");
        line.push_back(byte);
    }
}

static const std::string& required_string(const nlohmann::json& object, const char* name) {
    return object.at(name).get_ref<const std::string&>();
}

static int64_t required_integer(const nlohmann::json& object, const char* name) {
    const nlohmann::json& value = object.at(name);
    if (value.is_number_unsigned()) {
        uint64_t number = value.get<uint64_t>();
        if (number > static_cast<uint64_t>(INT64_MAX)) throw std::runtime_error("invalid_request");
        return static_cast<int64_t>(number);
    }
    if (!value.is_number_integer()) throw std::runtime_error("invalid_request");
    return value.get<int64_t>();
}

Speech_Request parse_speech_request(std::string_view line, uint64_t* id) {
    nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
    if (object.is_discarded() || !object.is_object()) throw std::runtime_error("invalid_request");
    Speech_Request request;
    const nlohmann::json& id_value = object.at("id");
    if (!id_value.is_number_unsigned()) throw std::runtime_error("invalid_request");
    request.id = id_value.get<uint64_t>();
    *id = request.id;
    request.key = required_string(object, "key");
    request.region = required_string(object, "region");
    request.text = required_string(object, "text");
    request.voice = required_string(object, "voice");
    request.locale = required_string(object, "locale");
    if (object.contains("endpoint")) request.endpoint = required_string(object, "endpoint");
    request.rate_percent = required_integer(object, "rate_percent");
    request.schema_version = required_integer(object, "schema_version");
    // The parsed copy of the key goes now; the caller zeroes its own copy and the line.
    std::string& parsed_key = object["key"].get_ref<std::string&>();
    std::memset(parsed_key.data(), 0, parsed_key.size());

    bool valid = request.schema_version == 1 && request.id != 0 && !request.key.empty() &&
                 request.key.size() <= speech_max_key_bytes &&
                 (!request.region.empty() || !request.endpoint.empty()) && !request.voice.empty() &&
                 !request.locale.empty() && !request.text.empty() &&
                 decode_utf8_strict(request.text).size() <= speech_max_text_code_points &&
                 request.rate_percent >= -50 && request.rate_percent <= 100;
    if (!valid) throw std::runtime_error("invalid_request");
    return request;
}

std::string base64_encode(std::string_view bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                     static_cast<uint8_t>(bytes[i + 2]);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest) {
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

nlohmann::json failure_response(uint64_t id, const std::string& error) {
    nlohmann::json response = nlohmann::json::object();
    response["error"] = error;
    response["id"] = id;
    response["ok"] = false;
    response["schema_version"] = 1;
    return response;
}

static void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t wrote = write(fd, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(wrote));
    }
}

bool claim_process_exit() {
    static std::atomic<bool> claimed{false};
    return !claimed.exchange(true);
}

// Writes one finished line and ends the process, unless the watchdog has claimed the end first.
[[noreturn]] static void write_line_and_exit(const std::string& line, int status) {
    if (!claim_process_exit()) {
        for (;;) pause();
    }
    write_all(STDOUT_FILENO, line);
    std::quick_exit(status);
}

void write_response_and_exit(const nlohmann::json& response, int status) {
    // nlohmann's object keeps its keys sorted by byte, which is the wire order. Invalid UTF-8 in a string
    // raises; the caller's handler then answers with the plain failure.
    std::string line = response.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    line += '\n';
    write_line_and_exit(line, status);
}

// The success line, written piece by piece: the audio of a long text is megabytes of Base64, which needs no
// escaping, and serializing it through a JSON value would copy it several times. The bytes are exactly
// those of write_response_and_exit on the same object.
[[noreturn]] static void write_success_and_exit(const nlohmann::json& alignment, const std::string& audio, uint64_t id) {
    std::string alignment_string = nlohmann::json(alignment.dump()).dump(-1, ' ', false,
                                                                         nlohmann::json::error_handler_t::strict);
    std::string line;
    line.reserve(alignment_string.size() + (audio.size() + 2) / 3 * 4 + 96);
    line += "{\"alignment_json\":";
    line += alignment_string;
    line += ",\"audio_base64\":\"";
    line += base64_encode(audio);
    line += "\",\"id\":";
    line += std::to_string(id);
    line += ",\"ok\":true,\"schema_version\":1}\n";
    write_line_and_exit(line, 0);
}

// ---- speech_worker_main -------------------------------------------------------------------------------------

static void wipe(std::string& secret) { std::memset(secret.data(), 0, secret.size()); }

void speech_worker_main(const Synthesizer_Layer& layer) {
    // A client that went away must not kill the worker with SIGPIPE before it ends on its own.
    std::signal(SIGPIPE, SIG_IGN);
    uint64_t id = 0;
    std::string line;
    Speech_Request request;
    try {
        try {
            line = read_request_line(STDIN_FILENO);
            request = parse_speech_request(line, &id);
            Ssml_Document document = build_ssml(request.text, request.locale, request.voice,
                                                static_cast<int>(request.rate_percent));
            if (document.ssml.size() > speech_max_ssml_bytes) throw std::runtime_error("request_too_large");
            Synth_Handle config = create_speech_config(layer, request.endpoint, request.key, request.region);
            wipe(request.key);
            wipe(line);

            Done_Flag done = std::make_shared<std::atomic<bool>>(false);
            Synthesis_Output output = synthesize_with_events(layer, config, request.id, request.locale,
                                                             request.voice, document.ssml, done);
            nlohmann::json alignment = build_unit_alignment(document, output.events, output.duration_seconds);
            done->store(true);

            write_success_and_exit(alignment, output.audio, request.id);
        } catch (...) {
            // Failures before the key was handed over leave no copy of it behind either.
            wipe(request.key);
            wipe(line);
            throw;
        }
    } catch (const tw::Timing_Error& failure) {
        nlohmann::json response = failure_response(id, "timing_verification_failed");
        response["timing_error"] = failure.code;
        write_response_and_exit(response, 1);
    } catch (...) {
        write_response_and_exit(failure_response(id, "invalid_response_or_request"), 1);
    }
}
