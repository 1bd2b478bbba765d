// The worker's wire protocol: header parsing by text search, the compact reply lines with their fixed key
// order, and the request loop.
//
// Invariants of the loop: every request that was read gets exactly one reply line, in request order, and
// the stream never falls out of step: a frame is either read whole or, after a rejected header that still
// names a usable byte length, skipped whole. Standard output carries protocol lines only.
#include "ocr_worker/ocr_worker.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include <opencv2/imgproc.hpp>

#include "domain/base/thread.h"

static bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static double elapsed_ms_since(int64_t start_ns) {
    return static_cast<double>(monotonic_ns() - start_ns) / 1e6;
}

// ---- Header parsing ----------------------------------------------------------------------------------------

// Position just past the first ":" after the first occurrence of the quoted key, or npos.
static size_t value_start_after_key(std::string_view line, std::string_view key, bool* key_found) {
    std::string quoted;
    quoted.reserve(key.size() + 2);
    quoted.push_back('"');
    quoted.append(key);
    quoted.push_back('"');
    size_t at = line.find(quoted);
    *key_found = at != std::string_view::npos;
    if (!*key_found) return std::string_view::npos;
    size_t colon = line.find(':', at + quoted.size());
    if (colon == std::string_view::npos) return std::string_view::npos;
    return colon + 1;
}

std::optional<uint64_t> parse_unsigned_field(std::string_view line, std::string_view key) {
    bool found = false;
    size_t at = value_start_after_key(line, key, &found);
    if (at == std::string_view::npos) return std::nullopt;
    while (at < line.size() && is_json_space(line[at])) at++;
    if (at >= line.size() || line[at] == '-') return std::nullopt;
    uint64_t value = 0;
    size_t digits = 0;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
        uint64_t digit = static_cast<uint64_t>(line[at] - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
        digits++;
        at++;
    }
    if (digits == 0) return std::nullopt;
    return value;
}

std::string parse_languages_field(std::string_view line, std::vector<std::string>* languages) {
    languages->clear();
    bool found = false;
    size_t at = value_start_after_key(line, "languages", &found);
    if (!found) return {};
    if (at == std::string_view::npos) return "OCR language list is malformed";
    while (at < line.size() && is_json_space(line[at])) at++;
    if (line.substr(at, 4) == "null") return {};
    if (at >= line.size() || line[at] != '[') return "OCR language list is malformed";
    at++;
    for (;;) {
        while (at < line.size() && is_json_space(line[at])) at++;
        if (at >= line.size()) return "OCR language list is incomplete";
        if (line[at] == ']') return {};
        if (line[at] != '"') return "OCR language list must contain strings";
        at++;
        std::string tag;
        for (;;) {
            if (at >= line.size()) return "OCR language string is incomplete";
            char c = line[at++];
            if (c == '"') break;
            if (c != '\\') {
                tag.push_back(c);
                continue;
            }
            if (at >= line.size()) return "OCR language string is incomplete";
            char escaped = line[at++];
            if (escaped == 'n') tag.push_back('\n');
            else if (escaped == 'r') tag.push_back('\r');
            else if (escaped == 't') tag.push_back('\t');
            else tag.push_back(escaped);
        }
        languages->push_back(std::move(tag));
        while (at < line.size() && is_json_space(line[at])) at++;
        if (at >= line.size()) return "OCR language list is incomplete";
        if (line[at] == ']') return {};
        if (line[at] != ',') return "OCR language list is malformed";
        at++;
    }
}

std::string parse_request_header(std::string_view line, Request_Header* header) {
    *header = Request_Header{};
    std::optional<uint64_t> id = parse_unsigned_field(line, "id");
    std::optional<uint64_t> width = parse_unsigned_field(line, "width");
    std::optional<uint64_t> height = parse_unsigned_field(line, "height");
    std::optional<uint64_t> byte_length = parse_unsigned_field(line, "byteLength");
    if (!id || !width || !height || !byte_length) return "OCR request header is missing an unsigned integer field";
    if (*width < 1 || *width > ocr_frame_max_side || *height < 1 || *height > ocr_frame_max_side) {
        return "OCR dimensions must be between 1 and 32768";
    }
    uint64_t expected = *width * *height * 4;   // at most 2^32 * 4: no overflow in 64 bits
    if (expected > ocr_frame_max_bytes || expected != *byte_length) {
        return "OCR BGRA byte length does not match its dimensions";
    }
    std::vector<std::string> languages;
    std::string error = parse_languages_field(line, &languages);
    if (!error.empty()) return error;
    header->id = *id;
    header->width = static_cast<uint32_t>(*width);
    header->height = static_cast<uint32_t>(*height);
    header->byte_length = *byte_length;
    header->languages = std::move(languages);
    return {};
}

// ---- Reply lines -----------------------------------------------------------------------------------------

std::string_view trim_ascii(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && blank(text[begin])) begin++;
    while (end > begin && blank(text[end - 1])) end--;
    return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

std::string json_escape_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (byte < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
                out += escaped;
            } else {
                out.push_back(c);
            }
        }
    }
    return out;
}

std::string format_json_number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

std::string ready_line(double elapsed_ms, std::string_view provider, std::string_view onnx_runtime_version) {
    std::string line = "{\"ready\":true,\"initialization\":{\"elapsedMs\":";
    line += format_json_number(elapsed_ms);
    line += "},\"runtime\":{\"provider\":\"";
    line += json_escape_string(provider);
    line += "\",\"onnxRuntime\":\"";
    line += json_escape_string(onnx_runtime_version);
    line += "\"}}\n";
    return line;
}

std::string result_line(uint64_t id, const Ocr_Pass_Result& result, double total_ms) {
    std::string line = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"result\":{\"items\":[";
    for (size_t i = 0; i < result.items.size(); i++) {
        const Ocr_Item& item = result.items[i];
        if (i > 0) line += ',';
        line += "{\"poly\":[";
        for (size_t k = 0; k < 4; k++) {
            if (k > 0) line += ',';
            line += '[';
            line += format_json_number(item.corners[k].x);
            line += ',';
            line += format_json_number(item.corners[k].y);
            line += ']';
        }
        line += "],\"text\":\"";
        line += json_escape_string(item.text);
        line += "\",\"score\":";
        line += format_json_number(item.score);
        line += '}';
    }
    line += "],\"metrics\":{\"detMs\":" + format_json_number(result.det_ms);
    line += ",\"recMs\":" + format_json_number(result.rec_ms);
    line += ",\"totalMs\":" + format_json_number(total_ms);
    line += ",\"detectedBoxes\":" + std::to_string(result.detected_boxes);
    line += ",\"recognizedCount\":" + std::to_string(static_cast<uint64_t>(result.items.size()));
    line += "}}}\n";
    return line;
}

std::string error_line(uint64_t id, std::string_view message) {
    return "{\"id\":" + std::to_string(id) + ",\"ok\":false,\"error\":\"" + json_escape_string(message) + "\"}\n";
}

void write_all_bytes(int fd, std::string_view bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;   // the client went away; the loop notices when input ends
        written += static_cast<size_t>(n);
    }
}

// ---- Input reading ---------------------------------------------------------------------------------------

namespace {

struct Input_Reader {
    int fd = -1;
    std::unique_ptr<char[]> buffer{new char[65536]};
    size_t capacity = 65536;
    size_t begin = 0;   // first unread byte in buffer
    size_t end = 0;     // one past the last buffered byte
    bool at_end = false;
};

enum class Line_Status { Line, End, Too_Long };

}  // namespace

static bool fill_reader(Input_Reader* reader) {
    if (reader->at_end) return false;
    reader->begin = 0;
    reader->end = 0;
    for (;;) {
        ssize_t n = ::read(reader->fd, reader->buffer.get(), reader->capacity);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            reader->at_end = true;
            return false;
        }
        reader->end = static_cast<size_t>(n);
        return true;
    }
}

// Reads up to the next line feed (not stored). A line longer than `limit` bytes is not stored past the limit.
// A last line without a line feed still counts as a line.
static Line_Status read_line(Input_Reader* reader, size_t limit, std::string* line) {
    line->clear();
    bool any = false;
    for (;;) {
        if (reader->begin == reader->end && !fill_reader(reader)) {
            return any ? Line_Status::Line : Line_Status::End;
        }
        any = true;
        const char* start = reader->buffer.get() + reader->begin;
        size_t available = reader->end - reader->begin;
        const void* newline = std::memchr(start, '\n', available);
        size_t take = newline ? static_cast<size_t>(static_cast<const char*>(newline) - start) : available;
        if (line->size() + take > limit) return Line_Status::Too_Long;
        line->append(start, take);
        if (newline) {
            reader->begin += take + 1;
            return Line_Status::Line;
        }
        reader->begin = reader->end;
    }
}

// True when no byte is left to read: nothing buffered and the input has ended.
static bool input_ended(Input_Reader* reader) {
    return reader->begin == reader->end && !fill_reader(reader);
}

// Reads exactly `count` bytes into `destination` (or drops them when it is null). False when input ends first.
static bool read_exact(Input_Reader* reader, char* destination, uint64_t count) {
    uint64_t done = 0;
    size_t buffered = std::min<uint64_t>(reader->end - reader->begin, count);
    if (buffered > 0) {
        if (destination) std::memcpy(destination, reader->buffer.get() + reader->begin, buffered);
        reader->begin += buffered;
        done = buffered;
    }
    while (done < count) {
        if (reader->at_end) return false;
        if (!destination) {
            if (!fill_reader(reader)) return false;
            size_t take = std::min<uint64_t>(reader->end - reader->begin, count - done);
            reader->begin += take;
            done += take;
            continue;
        }
        ssize_t n = ::read(reader->fd, destination + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            reader->at_end = true;
            return false;
        }
        done += static_cast<uint64_t>(n);
    }
    return true;
}

// ---- Request loop ----------------------------------------------------------------------------------------

namespace {

// The frame buffer, kept from one request to the next so that a stream of screen-sized frames does not map
// and fault in fresh memory for every frame; a frame larger than any screen gets a buffer of its own that
// is let go after use.
struct Frame_Buffer {
    static constexpr size_t kept_bytes = 64u << 20;
    std::unique_ptr<char, decltype(&std::free)> bytes{nullptr, &std::free};
    size_t capacity = 0;

    char* get(size_t length) {
        if (length <= capacity) return bytes.get();
        bytes.reset();
        capacity = 0;
        bytes.reset(static_cast<char*>(std::malloc(std::max<size_t>(length, 1))));
        if (bytes) capacity = length;
        return bytes.get();
    }
    void release_if_large() {
        if (capacity > kept_bytes) {
            bytes.reset();
            capacity = 0;
        }
    }
};

}  // namespace

int serve_ocr_requests(int input_fd, int output_fd, Ocr_Pass pass) {
    Input_Reader reader;
    reader.fd = input_fd;
    // A larger pipe lets the client write a frame in fewer turns (the default holds 64 KiB). Best effort:
    // the input may not be a pipe, and the system may refuse the size.
    fcntl(input_fd, F_SETPIPE_SZ, 1 << 20);
    Frame_Buffer frames;
    cv::Mat bgr;   // the colour-converted frame, its memory reused between requests of one size
    std::string line;
    for (;;) {
        Line_Status status = read_line(&reader, ocr_header_max_bytes, &line);
        if (status == Line_Status::End) return ocr_exit_ok;
        if (status == Line_Status::Too_Long) {
            write_all_bytes(output_fd, error_line(0, "OCR request header exceeded 64 KiB"));
            return ocr_exit_header_too_long;
        }
        if (trim_ascii(line).empty()) continue;

        uint64_t reply_id = parse_unsigned_field(line, "id").value_or(0);
        Request_Header header;
        std::string error = parse_request_header(line, &header);
        if (!error.empty()) {
            write_all_bytes(output_fd, error_line(reply_id, error));
            // Skip the frame the client sent behind this header, or its bytes would be read as headers and
            // answered with replies the client cannot match to its requests. The request has its reply, so
            // input ending right here is the normal end; ending part-way through its frame is a broken stream.
            std::optional<uint64_t> length = parse_unsigned_field(line, "byteLength");
            if (length && *length > 0 && *length <= ocr_frame_max_bytes) {
                if (input_ended(&reader)) return ocr_exit_ok;
                if (!read_exact(&reader, nullptr, *length)) return ocr_exit_truncated_frame;
            }
            continue;
        }

        char* frame = frames.get(static_cast<size_t>(header.byte_length));
        if (!frame) {
            write_all_bytes(output_fd, error_line(header.id, "Could not allocate the OCR frame buffer"));
            if (!read_exact(&reader, nullptr, header.byte_length)) return ocr_exit_truncated_frame;
            continue;
        }
        if (!read_exact(&reader, frame, header.byte_length)) {
            write_all_bytes(output_fd, error_line(header.id, "OCR input ended before the complete BGRA frame arrived"));
            return ocr_exit_truncated_frame;
        }

        int64_t start_ns = monotonic_ns();
        cv::Mat bgra(static_cast<int>(header.height), static_cast<int>(header.width), CV_8UC4, frame);
        cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
        frames.release_if_large();
        Ocr_Pass_Result result;
        error = pass.run ? pass.run(pass.data, bgr, header.languages, &result) : "OCR engine is not available";
        if (bgr.total() * bgr.elemSize() > Frame_Buffer::kept_bytes) bgr.release();
        if (!error.empty()) {
            write_all_bytes(output_fd, error_line(header.id, error));
            continue;
        }
        write_all_bytes(output_fd, result_line(header.id, result, elapsed_ms_since(start_ns)));
    }
}
