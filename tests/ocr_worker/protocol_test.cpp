// The wire protocol, in process: header parsing, reply formatting and the request loop over a fake pass.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <random>

#include <nlohmann/json.hpp>

#include "ocr_worker/ocr_worker.h"
#include "support/temp_dir.h"
#include "worker_support.h"

namespace {

// A fake recognition pass: one item per request naming the frame it saw; fails when asked to.
struct Fake_Pass {
    // Gets an entry on each call, failed ones included, so its size doubles as the call counter
    // that fail_call is compared with.
    std::vector<cv::Size> frames;
    std::vector<std::vector<std::string>> languages;
    std::vector<cv::Vec3b> first_pixels;
    // The count runs over the life of the object: a Fake_Pass reused for several serve calls goes
    // on counting where it stopped.
    int fail_call = 0;   // 1-based call that fails, 0 = none
};

// The callback half of the Ocr_Pass that serve builds; data is the Fake_Pass given beside it. An
// empty return means success, other text is the error that ends up in the reply.
std::string fake_run(void* data, const cv::Mat& bgr, const std::vector<std::string>& languages,
                     Ocr_Pass_Result* result) {
    Fake_Pass* fake = static_cast<Fake_Pass*>(data);
    fake->frames.push_back(bgr.size());
    fake->languages.push_back(languages);
    // Reading pixel (0, 0) as Vec3b needs a non-empty frame of three 8-bit channels, so this also
    // relies on zero dimensions being refused before the pass runs.
    fake->first_pixels.push_back(bgr.at<cv::Vec3b>(0, 0));
    // Checked after the push, so the first call sees size 1 and fail_call = 1 fails it. A failing
    // call leaves the result untouched but is still recorded.
    if (static_cast<int>(fake->frames.size()) == fake->fail_call) return "Unexpected recognizer output shape";
    Ocr_Item item;
    item.corners = {cv::Point2f(0, 0), cv::Point2f(10, 0), cv::Point2f(10, 5), cv::Point2f(0, 5)};
    // The size in the text lets a test match each reply to its frame: a 3 by 2 request answers
    // "3x2".
    item.text = std::to_string(bgr.cols) + "x" + std::to_string(bgr.rows);
    item.score = 0.5f;
    result->items.push_back(item);
    result->detected_boxes = 1;
    return {};
}

// What one run of the request loop left behind. The initial -1 differs from the codes 0, 3 and 4
// that the tests expect, and lines hold the replies without their line feeds.
struct Served {
    int exit_code = -1;
    std::vector<std::string> lines;
};

// Runs the loop to its end over regular files instead of pipes: the whole input is there
// beforehand, its end is a plain end of file, and a single thread cannot block on an unread reply.
// The output is read back after both descriptors are closed.
Served serve(const std::string& input, Fake_Pass* fake) {
    Temp_Dir dir;
    write_file_bytes(dir.file("in"), input);
    int in = open(dir.file("in").c_str(), O_RDONLY);
    int out = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Served served;
    served.exit_code = serve_ocr_requests(in, out, Ocr_Pass{fake, fake_run});
    close(in);
    close(out);
    std::string output = read_file_bytes(dir.file("out"));
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        EXPECT_NE(end, std::string::npos) << "reply without a line feed";
        // The break is needed as well as the expectation, which does not stop the function: npos +
        // 1 wraps to 0, and the loop would start over from the first line forever.
        if (end == std::string::npos) break;
        served.lines.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    return served;
}

// Four bytes per pixel, all with the same value, so a test can foresee the converted pixel without
// regard to channel order. The factors are widened before multiplying.
std::string frame_bytes(int width, int height, uint8_t value = 7) {
    return std::string(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, static_cast<char>(value));
}

// A complete request as the client sends it. No separator is added between the two parts, so the
// header has to bring its own line feed. Widening the first factor makes the whole product 64-bit;
// 3 by 2 gives a byte length of 24.
std::string request(uint64_t id, int width, int height, std::vector<std::string> languages = {}) {
    return worker_request_header(id, width, height, static_cast<uint64_t>(width) * height * 4, languages) +
           frame_bytes(width, height);
}

}  // namespace

// ---- Header parsing ---------------------------------------------------------------------------------------

TEST(OcrHeader, UnsignedFieldsAreFoundByTextSearch) {
    // A value is the run of digits right after the colon and optional blanks: 12.5 stops at the
    // dot and gives 12, while -5 and "3" have no digit there and give nullopt. One above
    // UINT64_MAX is refused, not wrapped, and "idx" does not match "id" because the closing quote
    // belongs to the key.
    struct Case {
        const char* line;
        const char* key;
        std::optional<uint64_t> value;
    } cases[] = {
        {R"({"id":7})", "id", 7},
        {R"({"id" :  	42,"x":1})", "id", 42},
        {R"({"width":12.5})", "width", 12},
        {R"({"width":-5})", "width", std::nullopt},
        {R"({"width":})", "width", std::nullopt},
        {R"({"width":"3"})", "width", std::nullopt},
        {R"({"width")", "width", std::nullopt},
        {R"({"id":18446744073709551615})", "id", UINT64_MAX},
        {R"({"id":18446744073709551616})", "id", std::nullopt},
        {R"({"idx":3})", "id", std::nullopt},
        {R"({"languages":["id"],"id":9})", "id", 9},   // the tag "id" is found first; its ":" is the id's
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_unsigned_field(c.line, c.key), c.value) << c.line;
    }
}

TEST(OcrHeader, LanguageListsAndTheirFailures) {
    struct Case {
        const char* line;
        std::vector<std::string> tags;
        const char* error;
    } cases[] = {
        {R"({"languages":null})", {}, ""},
        {R"({"x":1})", {}, ""},
        {R"({"languages":[]})", {}, ""},
        {R"({"languages": [ "en" , "zh-Hans" ] })", {"en", "zh-Hans"}, ""},
        {R"({"languages":["en",]})", {"en"}, ""},
        {R"({"languages":["a\"b","c\\d","\n\t\r","\u0041"]})", {"a\"b", "c\\d", "\n\t\r", "u0041"}, ""},
        {R"({"languages"})", {}, "OCR language list is malformed"},
        {R"({"languages":"en"})", {}, "OCR language list is malformed"},
        {R"({"languages":["en"x]})", {}, "OCR language list is malformed"},
        {R"({"languages":["en")", {}, "OCR language list is incomplete"},
        {R"({"languages":[)", {}, "OCR language list is incomplete"},
        {R"({"languages":[1]})", {}, "OCR language list must contain strings"},
        {R"({"languages":["en)", {}, "OCR language string is incomplete"},
        {R"({"languages":["en\)", {}, "OCR language string is incomplete"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> tags;
        EXPECT_EQ(parse_languages_field(c.line, &tags), c.error) << c.line;
        // The tags are compared on success alone; what a failed parse leaves in them is not pinned
        // down here.
        if (std::string(c.error).empty()) {
            EXPECT_EQ(tags, c.tags) << c.line;
        }
    }
}

TEST(OcrHeader, ChecksRunInOrderAndStopAtTheFirstFailure) {
    // The order is required fields, dimensions, byte length, languages: the last row breaks both
    // width and languages and reports the width. 32769 by 1 carries its matching 131076 bytes, so
    // the dimension is its one error. 16384 by 16384 also matches its 1073741824 bytes and is
    // still refused, while 536870912 passes, so there is a size cap besides the product check.
    struct Case {
        std::string line;
        const char* error;
    } cases[] = {
        {R"({"id":1,"width":2,"height":3,"byteLength":24,"languages":["en"]})", ""},
        {R"({"id":1,"width":2,"height":3})", "OCR request header is missing an unsigned integer field"},
        {R"({"id":1,"width":-5,"height":3,"byteLength":24})", "OCR request header is missing an unsigned integer field"},
        {R"({"id":1,"width":0,"height":3,"byteLength":0})", "OCR dimensions must be between 1 and 32768"},
        {R"({"id":1,"width":32769,"height":1,"byteLength":131076})", "OCR dimensions must be between 1 and 32768"},
        {R"({"id":1,"width":2,"height":3,"byteLength":23})", "OCR BGRA byte length does not match its dimensions"},
        {R"({"id":1,"width":16384,"height":16384,"byteLength":1073741824})",
         "OCR BGRA byte length does not match its dimensions"},
        {R"({"id":1,"width":16384,"height":8192,"byteLength":536870912})", ""},
        {R"({"id":1,"width":2,"height":3,"byteLength":24,"languages":[1]})", "OCR language list must contain strings"},
        {R"({"id":1,"width":0,"height":3,"byteLength":24,"languages":[1]})", "OCR dimensions must be between 1 and 32768"},
    };
    for (const Case& c : cases) {
        Request_Header header;
        EXPECT_EQ(parse_request_header(c.line, &header), c.error) << c.line;
    }
    Request_Header header;
    // The keys come in the reverse of the usual order, with the languages first, to show that the
    // position of a field does not matter.
    ASSERT_EQ(parse_request_header(R"({"languages":["en"],"byteLength":24,"height":3,"width":2,"id":5})", &header), "");
    EXPECT_EQ(header.id, 5u);
    EXPECT_EQ(header.width, 2u);
    EXPECT_EQ(header.height, 3u);
    EXPECT_EQ(header.byte_length, 24u);
    EXPECT_EQ(header.languages, std::vector<std::string>{"en"});
}

// Random mutations of a valid header must never crash, hang or accept a header whose numbers disagree.
TEST(OcrHeader, FuzzedHeadersParseSafely) {
    // One valid header, one with an escaped quote and missing fields, and one that ends inside a
    // string, so that edits start from different parser states.
    const std::string seeds[] = {
        R"({"id":1,"width":2,"height":3,"byteLength":24,"languages":["en","zh-Hans"]})",
        R"({"languages":["a\"b",null],"id":9})",
        R"({"id":"x","width":[1],"languages":"\)",
    };
    const char alphabet[] = "{}[]\":,\\-0123456789 \tnulidwhtbyeLgsa\x01\xff";
    // A fixed seed gives the same sequence on each run, so a failing line can be reproduced.
    std::mt19937 random(12345);
    for (int round = 0; round < 20000; round++) {
        std::string line = seeds[round % 3];
        int edits = 1 + static_cast<int>(random() % 6);
        for (int e = 0; e < edits; e++) {
            // The position may equal the length, which insert accepts as an append. Erasing or
            // overwriting there would be out of range, so those two cases check it and leave the
            // line as it is.
            size_t at = line.empty() ? 0 : random() % (line.size() + 1);
            // The - 1 keeps the terminating zero of the literal out of the choice.
            char c = alphabet[random() % (sizeof alphabet - 1)];
            switch (random() % 3) {
            case 0: line.insert(at, 1, c); break;
            case 1: if (at < line.size()) line.erase(at, 1); break;
            default: if (at < line.size()) line[at] = c; break;
            }
        }
        Request_Header header;
        // Being refused is a fine outcome for a mutated line; the checks apply to the accepted
        // ones.
        if (parse_request_header(line, &header).empty()) {
            ASSERT_GE(header.width, 1u) << line;
            ASSERT_LE(header.width, 32768u) << line;
            // The product has to be 64-bit: 32768 * 32768 * 4 is 2^32, which would wrap to 0 in 32
            // bits.
            ASSERT_EQ(header.byte_length, uint64_t{header.width} * header.height * 4) << line;
        }
    }
}

// ---- Reply lines -----------------------------------------------------------------------------------------

TEST(OcrReply, EscapingIsBytewise) {
    EXPECT_EQ(json_escape_string("a\"b\\c\td"), "a\\\"b\\\\c\\td");
    EXPECT_EQ(json_escape_string(std::string("\x01\x1f\b\f\n\r", 6)), "\\u0001\\u001f\\b\\f\\n\\r");
    // Bytes from 0x7f up pass unchanged, even a lone 0xff that is not valid UTF-8, so the escaper
    // does not repair bad text.
    EXPECT_EQ(json_escape_string("\x7f 日本 \xff"), "\x7f 日本 \xff");
}

TEST(OcrReply, NumbersUseSixSignificantDigits) {
    // The format switches to an exponent below 0.0001 and from seven integer digits on: 0.0001 and
    // 123456 stay plain, 0.00001 becomes 1e-05 and 1234567 is rounded to 1.23457e+06. Negative
    // zero keeps its sign.
    struct Case {
        double value;
        const char* text;
    } cases[] = {{220, "220"}, {0.98765432, "0.987654"}, {41.20341, "41.2034"}, {0.00001, "1e-05"},
                 {1234567, "1.23457e+06"}, {-0.0, "-0"}, {0.0001, "0.0001"}, {123456, "123456"}};
    for (const Case& c : cases) EXPECT_EQ(format_json_number(c.value), c.text) << c.value;
}

TEST(OcrReply, LinesHaveTheFixedKeyOrder) {
    // Whole lines are compared as text, so key order, the absence of blanks and the closing line
    // feed are all part of the contract.
    EXPECT_EQ(ready_line(12.5, "cpu", "1.21.0"),
              "{\"ready\":true,\"initialization\":{\"elapsedMs\":12.5},\"runtime\":{\"provider\":\"cpu\","
              "\"onnxRuntime\":\"1.21.0\"}}\n");
    Ocr_Pass_Result result;
    Ocr_Item item;
    item.corners = {cv::Point2f(12, 30), cv::Point2f(220, 30), cv::Point2f(220, 58), cv::Point2f(-0.0f, 58)};
    item.text = "Hel\"lo";
    item.score = 0.987654f;
    result.items.push_back(item);
    result.det_ms = 41.2034;
    result.rec_ms = 18.5;
    // Set to differ from the single item, which shows that detectedBoxes is copied from the result
    // while recognizedCount is the number of items.
    result.detected_boxes = 3;
    EXPECT_EQ(result_line(7, result, 60.1127),
              "{\"id\":7,\"ok\":true,\"result\":{\"items\":[{\"poly\":[[12,30],[220,30],[220,58],[-0,58]],"
              "\"text\":\"Hel\\\"lo\",\"score\":0.987654}],\"metrics\":{\"detMs\":41.2034,\"recMs\":18.5,"
              "\"totalMs\":60.1127,\"detectedBoxes\":3,\"recognizedCount\":1}}}\n");
    EXPECT_EQ(result_line(8, Ocr_Pass_Result{}, 1),
              "{\"id\":8,\"ok\":true,\"result\":{\"items\":[],\"metrics\":{\"detMs\":0,\"recMs\":0,"
              "\"totalMs\":1,\"detectedBoxes\":0,\"recognizedCount\":0}}}\n");
    EXPECT_EQ(error_line(0, "OCR request header exceeded 64 KiB"),
              "{\"id\":0,\"ok\":false,\"error\":\"OCR request header exceeded 64 KiB\"}\n");
}

// ---- Request loop ----------------------------------------------------------------------------------------

TEST(OcrLoop, AnswersEveryRequestInOrderAndSkipsBlankLines) {
    Fake_Pass fake;
    // The blank lines sit between a frame and the next header, the one place where they can be
    // skipped; inside a frame the same bytes would be pixels. The last request uses the largest
    // width allowed, with a frame of 131072 bytes.
    std::string input = request(1, 3, 2, {"en"}) + "\n   \r\n\t\n" + request(2, 1, 1) +
                        request(3, 32768, 1, {"ru", "en"});
    Served served = serve(input, &fake);
    EXPECT_EQ(served.exit_code, 0);
    ASSERT_EQ(served.lines.size(), 3u);
    const char* sizes[] = {"3x2", "1x1", "32768x1"};
    for (size_t i = 0; i < 3; i++) {
        // With exceptions switched off, a malformed reply comes back as a discarded value and
        // fails the next assertion with the line printed.
        nlohmann::json reply = nlohmann::json::parse(served.lines[i], nullptr, false);
        ASSERT_FALSE(reply.is_discarded()) << served.lines[i];
        EXPECT_EQ(reply["id"], i + 1);
        EXPECT_EQ(reply["ok"], true);
        EXPECT_EQ(reply["result"]["items"][0]["text"], sizes[i]);
    }
    ASSERT_EQ(fake.languages.size(), 3u);
    EXPECT_EQ(fake.languages[2], (std::vector<std::string>{"ru", "en"}));
    EXPECT_EQ(fake.first_pixels[0], cv::Vec3b(7, 7, 7));   // BGRA -> BGR, alpha dropped
}

TEST(OcrLoop, RejectedHeadersAreAnsweredAndTheirFramesSkipped) {
    // The number of bytes skipped is the header's own byteLength, even when that is the field at
    // fault: 15 for a 2 by 2 frame skips 15. A missing id is answered as 0 and its 16 bytes are
    // still skipped; a line without a byteLength skips nothing.
    struct Case {
        std::string header;   // without its line feed
        size_t frame_bytes;   // bytes the client sends behind it
        std::string reply;
    } cases[] = {
        {R"({"id":4,"width":0,"height":3,"byteLength":0})", 0,
         R"({"id":4,"ok":false,"error":"OCR dimensions must be between 1 and 32768"})"},
        {R"({"id":4,"width":32769,"height":1,"byteLength":131076})", 131076,
         R"({"id":4,"ok":false,"error":"OCR dimensions must be between 1 and 32768"})"},
        {R"({"id":5,"width":2,"height":2,"byteLength":15})", 15,
         R"({"id":5,"ok":false,"error":"OCR BGRA byte length does not match its dimensions"})"},
        {R"({"width":2,"height":2,"byteLength":16,"languages":[3]})", 16,
         R"({"id":0,"ok":false,"error":"OCR request header is missing an unsigned integer field"})"},
        {R"({"id":6,"width":2,"height":2,"byteLength":16,"languages":[3]})", 16,
         R"({"id":6,"ok":false,"error":"OCR language list must contain strings"})"},
        {R"({"id":7,"width":1,"height":1,"byteLength":4,"languages":["en)", 4,
         R"({"id":7,"ok":false,"error":"OCR language string is incomplete"})"},
        {R"(not json at all)", 0, R"({"id":0,"ok":false,"error":"OCR request header is missing an unsigned integer field"})"},
    };
    for (const Case& c : cases) {
        Fake_Pass fake;
        // The skipped frame holds a line feed and header-like bytes: they must never be read as a header.
        std::string frame(c.frame_bytes, '{');
        // If the frame were read as lines, the "{" before this line feed would draw a reply of its
        // own and the count below would be 3 instead of 2. The size check leaves empty frames
        // alone.
        if (c.frame_bytes > 2) frame[1] = '\n';
        // Request 9 is the probe for alignment: it succeeds if exactly the announced bytes were
        // consumed.
        Served served = serve(c.header + "\n" + frame + request(9, 2, 1), &fake);
        EXPECT_EQ(served.exit_code, 0) << c.header;
        ASSERT_EQ(served.lines.size(), 2u) << c.header;
        EXPECT_EQ(served.lines[0], c.reply);
        EXPECT_EQ(served.lines[1].rfind("{\"id\":9,\"ok\":true", 0), 0u) << served.lines[1];
        // The single call is the one for request 9; a rejected header does not reach the pass.
        EXPECT_EQ(fake.frames.size(), 1u);
    }
}

TEST(OcrLoop, HeaderLengthLimit) {
    std::string padding_key = ",\"pad\":\"";
    auto header_of_length = [&](size_t length) {
        std::string start = R"({"id":3,"width":1,"height":1,"byteLength":4)" + padding_key;
        // The 2 stands for the closing quote and brace, so start, filler and end add up to exactly
        // the wanted length, without the line feed.
        std::string header = start + std::string(length - start.size() - 2, 'x') + "\"}";
        EXPECT_EQ(header.size(), length);
        return header;
    };
    Fake_Pass fake;
    Served accepted = serve(header_of_length(65536) + "\n" + frame_bytes(1, 1), &fake);
    EXPECT_EQ(accepted.exit_code, 0);
    ASSERT_EQ(accepted.lines.size(), 1u);
    EXPECT_EQ(accepted.lines[0].rfind("{\"id\":3,\"ok\":true", 0), 0u);

    // One byte over the limit ends the loop with code 3, after the earlier request has had its
    // reply. The error carries id 0 although the text contains "id":3, because an oversized header
    // is not parsed.
    Served refused = serve(request(1, 1, 1) + header_of_length(65537) + "\n" + frame_bytes(1, 1), &fake);
    EXPECT_EQ(refused.exit_code, 3);
    ASSERT_EQ(refused.lines.size(), 2u);
    EXPECT_EQ(refused.lines[1], R"({"id":0,"ok":false,"error":"OCR request header exceeded 64 KiB"})");
}

TEST(OcrLoop, InputEndingInsideAFrame) {
    Fake_Pass fake;
    // The second header announces 16 bytes and 8 follow. It was parsed before the input broke off,
    // so the error can name its id.
    Served served = serve(request(1, 2, 2) + worker_request_header(2, 2, 2, 16, {}) + frame_bytes(2, 1), &fake);
    EXPECT_EQ(served.exit_code, 4);
    ASSERT_EQ(served.lines.size(), 2u);
    EXPECT_EQ(served.lines[1], R"({"id":2,"ok":false,"error":"OCR input ended before the complete BGRA frame arrived"})");

    // A last header without a line feed is still read; its frame cannot follow.
    served = serve(R"({"id":3,"width":1,"height":1,"byteLength":4})", &fake);
    EXPECT_EQ(served.exit_code, 4);
    ASSERT_EQ(served.lines.size(), 1u);
    EXPECT_EQ(served.lines[0].rfind("{\"id\":3,\"ok\":false", 0), 0u);

    // A rejected header whose frame is cut short: the stream broke inside a frame, so no more replies.
    served = serve(R"({"id":4,"width":2,"height":2,"byteLength":16,"languages":[1]})" "\n" + frame_bytes(1, 1), &fake);
    EXPECT_EQ(served.exit_code, 4);
    ASSERT_EQ(served.lines.size(), 1u);
    EXPECT_EQ(served.lines[0], R"({"id":4,"ok":false,"error":"OCR language list must contain strings"})");

    // A rejected header that is the last input has its reply, and the input ends normally there, with or
    // without its line feed.
    for (std::string last : {R"({"id":5,"width":0,"height":2,"byteLength":8})" "\n",
                             R"({"id":5,"width":2,"height":2,"byteLength":16,"languages":[1]})"}) {
        // None of the announced bytes follow here, which is what separates this normal end from
        // the cut frame above. An accepted header without its frame, as with id 3, still ends with
        // 4.
        served = serve(request(1, 1, 1) + last, &fake);
        EXPECT_EQ(served.exit_code, 0) << last;
        ASSERT_EQ(served.lines.size(), 2u) << last;
        EXPECT_EQ(served.lines[1].rfind("{\"id\":5,\"ok\":false", 0), 0u) << served.lines[1];
    }

    // Ending right after a complete reply is the normal end.
    served = serve(request(1, 1, 1), &fake);
    EXPECT_EQ(served.exit_code, 0);
    EXPECT_EQ(served.lines.size(), 1u);
    EXPECT_EQ(serve("", &fake).exit_code, 0);
}

TEST(OcrLoop, APassFailureIsAnsweredAndTheLoopGoesOn) {
    // Failing the first, middle and last call in turn shows that neither the replies before nor
    // those after are disturbed. Each round needs a new Fake_Pass, since fail_call counts from its
    // first frame.
    for (int failing = 1; failing <= 3; failing++) {
        Fake_Pass fake;
        fake.fail_call = failing;
        Served served = serve(request(1, 1, 1) + request(2, 1, 1) + request(3, 1, 1), &fake);
        // A failed pass is a matter for its reply; the exit code reports on the input stream.
        EXPECT_EQ(served.exit_code, 0);
        ASSERT_EQ(served.lines.size(), 3u);
        for (int i = 1; i <= 3; i++) {
            nlohmann::json reply = nlohmann::json::parse(served.lines[i - 1], nullptr, false);
            EXPECT_EQ(reply["id"], i);
            EXPECT_EQ(reply["ok"], i != failing);
            if (i == failing) {
                EXPECT_EQ(reply["error"], "Unexpected recognizer output shape");
            }
        }
    }
}

// Random byte streams built from header pieces and frame bytes: the loop must end (no hang), answer with
// well-formed lines and exit with one of its three stream codes.
TEST(OcrLoop, FuzzedStreamsEndCleanly) {
    // The eight zero bytes are exactly the frame of the first header (2 * 1 * 4), so some streams
    // hold whole requests. The line feeds can land as blank lines or as pixels, and the fragments
    // as broken headers.
    const std::string pieces[] = {
        R"({"id":1,"width":2,"height":1,"byteLength":8,"languages":["en"]})", "\n", "\r\n", "   ",
        std::string(8, '\0'), std::string(5, '\n'), R"({"id":2,"width":1,"height":1,"byteLength":4})",
        R"({"id":3,"width":0,"height":1,"byteLength":4})", R"("languages":[)", "\\", "\xff\xfe",
    };
    std::mt19937 random(4242);
    for (int round = 0; round < 300; round++) {
        std::string stream;
        int count = 1 + static_cast<int>(random() % 12);
        for (int i = 0; i < count; i++) stream += pieces[random() % (sizeof pieces / sizeof pieces[0])];
        // With one argument erase drops everything from that position to the end, so about half
        // the streams are cut at a random point, possibly down to nothing.
        if (!stream.empty() && random() % 2) stream.erase(random() % stream.size());
        Fake_Pass fake;
        Served served = serve(stream, &fake);
        EXPECT_TRUE(served.exit_code == 0 || served.exit_code == 3 || served.exit_code == 4) << served.exit_code;
        for (const std::string& line : served.lines) {
            nlohmann::json reply = nlohmann::json::parse(line, nullptr, false);
            // This has to stop the test, because looking up "ok" in a discarded value would throw.
            ASSERT_FALSE(reply.is_discarded()) << line;
            ASSERT_TRUE(reply["ok"].is_boolean()) << line;
        }
    }
}
