// libFuzzer target over the OCR worker's request protocol: the header parser on the first line of the input,
// then the whole input as a request stream through the request loop with a fake recognition pass. Neither may
// crash or hang; an accepted header always names a frame the worker can take; every request the loop reads is
// answered by exactly one well-formed reply line, in order, and the loop ends with one of its stream codes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/base/utf8.h"
#include "ocr_worker/ocr_worker.h"

static void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "ocr_header_fuzz: violated: %s\n", what);
    std::abort();
}

static bool is_header_failure(std::string_view error) {
    static const char* const texts[] = {
        "OCR request header is missing an unsigned integer field", "OCR dimensions must be between 1 and 32768",
        "OCR BGRA byte length does not match its dimensions",      "OCR language list is malformed",
        "OCR language list is incomplete",                         "OCR language list must contain strings",
        "OCR language string is incomplete",
    };
    for (const char* text : texts) {
        if (error == text) return true;
    }
    return false;
}

static void check_header(std::string_view line) {
    Request_Header header;
    std::string error = parse_request_header(line, &header);
    if (!error.empty()) {
        check(is_header_failure(error), "a header failure is one of the protocol's texts");
        return;
    }
    std::optional<uint64_t> id = parse_unsigned_field(line, "id");
    check(id && *id == header.id, "the accepted id is the one the loop replies with");
    check(header.width >= 1 && header.width <= ocr_frame_max_side, "width in range");
    check(header.height >= 1 && header.height <= ocr_frame_max_side, "height in range");
    check(header.byte_length == uint64_t{header.width} * header.height * 4, "byte length matches the size");
    check(header.byte_length <= ocr_frame_max_bytes, "frame within 512 MiB");
    std::vector<std::string> languages;
    check(parse_languages_field(line, &languages).empty() && languages == header.languages, "languages agree");
}

// The fake pass names what it saw, so that each reply can be matched to its frame, and fails every third call.
struct Fake_Pass {
    int calls = 0;
    std::vector<std::string> texts;   // the text each successful call returned
};

static std::string fake_run(void* data, const cv::Mat& bgr, const std::vector<std::string>& languages,
                            Ocr_Pass_Result* result) {
    Fake_Pass* fake = static_cast<Fake_Pass*>(data);
    fake->calls++;
    if (fake->calls % 3 == 0) return "Unexpected recognizer output shape";
    Ocr_Item item;
    item.text = std::to_string(bgr.cols) + "x" + std::to_string(bgr.rows);
    for (const std::string& tag : languages) item.text += " " + tag;   // client bytes in the reply: escaping
    item.score = 0.5f;
    fake->texts.push_back(item.text);
    result->items.push_back(std::move(item));
    result->detected_boxes = 1;
    return {};
}

static int memory_file(std::string_view bytes) {
    int fd = memfd_create("ocr_header_fuzz", 0);
    check(fd >= 0, "memfd_create");
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
        check(n > 0, "write to the memory file");
        written += size_t(n);
    }
    check(lseek(fd, 0, SEEK_SET) == 0, "rewind the memory file");
    return fd;
}

static std::string read_back(int fd) {
    std::string out;
    check(lseek(fd, 0, SEEK_SET) == 0, "rewind the output");
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        check(n >= 0, "read the output");
        if (n == 0) return out;
        out.append(buffer, size_t(n));
    }
}

static void check_stream(std::string_view input) {
    int in = memory_file(input);
    int out = memory_file("");
    Fake_Pass fake;
    int code = serve_ocr_requests(in, out, Ocr_Pass{&fake, fake_run});
    std::string output = read_back(out);
    close(in);
    close(out);
    check(code == ocr_exit_ok || code == ocr_exit_header_too_long || code == ocr_exit_truncated_frame,
          "the loop ends with a stream code");
    check(output.empty() || output.back() == '\n', "every reply ends with a line feed");

    size_t replies = 0, successes = 0;
    for (size_t start = 0; start < output.size();) {
        size_t end = output.find('\n', start);
        std::string_view line = std::string_view(output).substr(start, end - start);
        start = end + 1;
        replies++;
        check(line.rfind("{\"id\":", 0) == 0, "a reply starts with its id");
        nlohmann::json reply = nlohmann::json::parse(line, nullptr, false);
        bool ok = line.find("\"ok\":true") != std::string_view::npos;
        if (ok) {
            check(successes < fake.texts.size(), "a success reply belongs to a pass call");
            std::string_view text = fake.texts[successes++];
            // The reply carries client bytes; where they are UTF-8 the whole line is valid JSON.
            if (utf8_is_valid(text)) {
                check(!reply.is_discarded(), "a success reply is JSON");
                check(reply["result"]["items"][0]["text"] == text, "the reply holds the text unchanged");
            }
        } else {
            check(!reply.is_discarded(), "a failure reply is JSON");
            check(reply["ok"] == false && reply["error"].is_string(), "a failure reply names its error");
        }
    }
    check(successes == fake.texts.size(), "every successful pass is answered");
    // One reply per request read: a request needs a header line, so there are never more replies than lines.
    size_t lines = 0;
    for (char c : input) lines += c == '\n';
    check(replies <= lines + 1, "no reply without a header line");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    check_header(input.substr(0, input.find('\n')));
    check_stream(input);
    return 0;
}
