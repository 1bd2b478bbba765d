// The OCR protocol lines as the client reads and writes them, and the document built from a reply.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ocr/ocr_engine.h"

// Each encode below reuses one header string, so a success has to replace what the previous call
// left there and a failure has to empty it; otherwise a caller that ignored the result could send
// an earlier request's line.
TEST(Worker_Protocol, request_header_keys_in_order_and_strings_escaped) {
    Worker_Request request;
    // The largest unsigned 64-bit value. It has to come out digit for digit, which a detour
    // through a double would not manage.
    request.id = 18446744073709551615ull;
    request.width = 32768;
    request.height = 2;
    // 32768 x 2 pixels x 4 bytes = 262144, so the sample request is consistent in itself.
    request.byte_length = 262144;
    request.languages = {"en", "zh-Hans", "a\"b\\c", "日本"};
    std::string header;
    ASSERT_TRUE(encode_worker_request(request, header));
    EXPECT_EQ(header, "{\"id\":18446744073709551615,\"width\":32768,\"height\":2,\"byteLength\":262144,"
                      "\"languages\":[\"en\",\"zh-Hans\",\"a\\\"b\\\\c\",\"日本\"]}\n");

    request.languages.clear();
    ASSERT_TRUE(encode_worker_request(request, header));
    EXPECT_TRUE(header.ends_with(",\"languages\":[]}\n"));
    // A line feed inside a tag is escaped: the header stays one line.
    request.languages = {"x\ny"};
    ASSERT_TRUE(encode_worker_request(request, header));
    // The first line feed found is also the last byte, which proves there is no other one in the
    // header.
    EXPECT_EQ(header.find('\n'), header.size() - 1);

    // 0xC3 opens a two-byte UTF-8 sequence that never continues. One malformed tag refuses the
    // whole request, even though "en" beside it is fine.
    request.languages = {"en", std::string("\xc3")};
    EXPECT_FALSE(encode_worker_request(request, header));
    EXPECT_TRUE(header.empty());

    // The worker ends itself on a header line over 65,536 bytes, so such a line is never produced.
    request.languages = {"x"};
    ASSERT_TRUE(encode_worker_request(request, header));
    // The 3 bytes are the tag x and its two quotes, so fixed counts everything else in the JSON
    // text. The width of the other fields is included, so changing the request above does not
    // break the arithmetic.
    size_t fixed = header.size() - 1 - 3;  // without the line feed and the tag with its quotes
    // The 2 is for the quotes: fixed + 2 + tag length comes to exactly 65,536 bytes.
    request.languages = {std::string(65536 - fixed - 2, 'a')};
    ASSERT_TRUE(encode_worker_request(request, header));
    // 65,536 bytes of JSON plus the line feed. The limit does not count the terminator.
    EXPECT_EQ(header.size(), 65537u);
    // One more byte makes the JSON 65,537 bytes long, the smallest size that is refused.
    request.languages[0].push_back('a');
    EXPECT_FALSE(encode_worker_request(request, header));
    EXPECT_TRUE(header.empty());
}

// A successful parse is not the same as a ready worker: {} and "ready":false both parse and leave
// ready false, so a caller has to check both. Absent keys and a null initialization give the
// defaults, unknown keys are skipped, and a known key with the wrong type refuses the line.
TEST(Worker_Protocol, ready_line) {
    struct Case {
        const char* line;
        bool parsed;
        bool ready;
        double elapsed_ms;
    };
    Case cases[] = {
        {R"({"ready":true,"initialization":{"elapsedMs":4842.34},"runtime":{"provider":"cpu","onnxRuntime":"1.21.0"}})",
         true, true, 4842.34},
        {R"({"ready":true})", true, true, 0},
        {R"({"ready":true,"initialization":null,"other":[1,{"x":2}]})", true, true, 0},
        {R"({"ready":false,"initialization":{"elapsedMs":1}})", true, false, 1},
        {R"({})", true, false, 0},
        {R"({"ready":"true"})", false, false, 0},
        {R"({"ready":1})", false, false, 0},
        {R"({"ready":true,"initialization":5})", false, false, 0},
        {R"({"ready":true,"initialization":{"elapsedMs":"5"}})", false, false, 0},
        {R"([true])", false, false, 0},
        {R"({"ready":tru)", false, false, 0},
        {"", false, false, 0},
        {"Loading models...", false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Worker_Ready ready;
        // Starting from the opposite value shows that the parse writes the field even when the key
        // is absent: for {} it starts as true and must end as false.
        ready.ready = !c.ready;  // replaced by the parse
        EXPECT_EQ(parse_worker_ready(c.line, ready), c.parsed);
        // After a refused line nothing is expected of the record's contents, so callers should not
        // read them.
        if (!c.parsed) continue;
        EXPECT_EQ(ready.ready, c.ready);
        EXPECT_DOUBLE_EQ(ready.initialization.elapsed_ms, c.elapsed_ms);
    }
}

TEST(Worker_Protocol, reply_line) {
    // The same record takes every reply in this test, so values left over from one line would show
    // up in the next.
    Worker_Response response;
    ASSERT_TRUE(parse_worker_response(
        R"({"id":7,"ok":true,"result":{"items":[{"poly":[[12,30],[220,30],[220,58],[12,58]],"text":"Hello","score":0.987654}],"metrics":{"detMs":41.2034,"recMs":18.5,"totalMs":60.1127,"detectedBoxes":1,"recognizedCount":1}},"extra":{"ignored":true}})",
        response));
    EXPECT_EQ(response.id, 7u);
    EXPECT_TRUE(response.ok);
    ASSERT_EQ(response.result.items.size(), 1u);
    const Worker_Item& item = response.result.items[0];
    ASSERT_EQ(item.poly.size(), 4u);
    EXPECT_EQ(item.poly[1].x, 220);
    EXPECT_EQ(item.poly[2].y, 58);
    EXPECT_EQ(item.text, "Hello");
    EXPECT_FLOAT_EQ(item.score, 0.987654f);
    EXPECT_DOUBLE_EQ(response.result.metrics.detection_ms, 41.2034);
    EXPECT_DOUBLE_EQ(response.result.metrics.recognition_ms, 18.5);
    EXPECT_DOUBLE_EQ(response.result.metrics.total_ms, 60.1127);
    EXPECT_EQ(response.result.metrics.detected_boxes, 1);
    EXPECT_EQ(response.result.metrics.recognized_count, 1);

    ASSERT_TRUE(parse_worker_response(R"({"id":7,"ok":false,"error":"OCR dimensions must be between 1 and 32768"})",
                                      response));
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.error, "OCR dimensions must be between 1 and 32768");
    // The previous reply put one item in this record. A failed reply has no result key, so the
    // list is empty only because the parse resets it.
    EXPECT_TRUE(response.result.items.empty());

    struct Case {
        const char* line;
        bool parsed;
    };
    // Null counts as absent for the top-level keys, while a wrong type at any depth shown here
    // refuses the whole line. A three-corner polygon still parses, since document_from_worker is
    // what drops it, but a point must have exactly two numbers. The id 184467440737095516160 is
    // ten times 2^64 and is refused rather than wrapped. Bytes after the closing brace refuse the
    // line too.
    Case cases[] = {
        {R"({"id":1,"ok":true,"result":{"items":[],"metrics":{}}})", true},
        {R"({"ok":true})", true},  // id absent reads as 0 (and then cannot match a request)
        {R"({"id":null,"ok":null,"error":null,"result":null})", true},
        {R"({"id":1,"ok":true,"result":{"items":[{"poly":[[1,2],[3,4],[5,6]],"text":"x","score":1}]}})", true},
        {R"({"id":1,"ok":true,"result":{"metrics":{"detectedBoxes":-1,"recognizedCount":99999999999}}})", true},
        {R"({"id":"1","ok":true})", false},
        {R"({"id":-1,"ok":true})", false},
        {R"({"id":1.5,"ok":true})", false},
        {R"({"id":184467440737095516160,"ok":true})", false},
        {R"({"id":1,"ok":"yes"})", false},
        {R"({"id":1,"ok":false,"error":5})", false},
        {R"({"id":1,"ok":true,"result":[]})", false},
        {R"({"id":1,"ok":true,"result":{"items":{}}})", false},
        {R"({"id":1,"ok":true,"result":{"items":[5]}})", false},
        {R"({"id":1,"ok":true,"result":{"items":[{"poly":[[1,2,3]]}]}})", false},
        {R"({"id":1,"ok":true,"result":{"items":[{"poly":[["1",2]]}]}})", false},
        {R"({"id":1,"ok":true,"result":{"items":[{"text":7}]}})", false},
        {R"({"id":1,"ok":true,"result":{"metrics":{"totalMs":"4"}}})", false},
        {R"({"id":1,"ok":true,"result":{"metrics":{"detectedBoxes":1.5}}})", false},
        {R"({"id":1,"ok":tr)", false},
        {R"([{"id":1}])", false},
        {"", false},
        {"{\"id\":1}\x01", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(parse_worker_response(c.line, response), c.parsed);
    }
    // Parsed again because the loop checks only the return value and ends on a refused line.
    // Unlike an id, a count that does not fit is clamped: 99999999999 becomes 2147483647, while -1
    // passes through unchanged.
    ASSERT_TRUE(parse_worker_response(
        R"({"id":1,"ok":true,"result":{"metrics":{"detectedBoxes":-1,"recognizedCount":99999999999}}})", response));
    EXPECT_EQ(response.result.metrics.detected_boxes, -1);
    EXPECT_EQ(response.result.metrics.recognized_count, std::numeric_limits<int32_t>::max());
}

// ---------------------------------------------------------------------------------------------------------------
// Document from a reply
// ---------------------------------------------------------------------------------------------------------------

static Worker_Item item(std::string text, double left, double top, double right, double bottom, float score = 0.9f) {
    Worker_Item result;
    result.text = std::move(text);
    result.score = score;
    // Corners run top-left, top-right, bottom-right, bottom-left with y pointing down; the quad
    // checks below index points in this order.
    result.poly = {{left, top}, {right, top}, {right, bottom}, {left, bottom}};
    return result;
}

// Only the geometry is filled in, with a stride of 400 x 4 = 1600 bytes. The region's origin is
// what moves item coordinates from the frame to the screen.
static Capture_Frame frame_at(int32_t x, int32_t y) {
    Capture_Frame frame;
    frame.width = 400;
    frame.height = 300;
    frame.stride = 1600;
    frame.region = Rect{x, y, 400, 300};
    return frame;
}

TEST(Document_From_Worker, lines_in_reading_order_with_screen_quads) {
    Worker_Result result;
    // Reported out of order: the second row first, then the first row right to left.
    result.items.push_back(item("Second row.", 10, 60, 200, 80));
    result.items.push_back(item("world.", 120, 10, 200, 30));
    // Its top is 12 against 10 for "world.", yet it must come first: so small a difference counts
    // as the same row, and within a row the left edge decides. Sorting by y alone would swap the
    // two.
    result.items.push_back(item("Hello", 10, 12, 100, 32));
    result.metrics.total_ms = 12.5;
    result.metrics.recognized_count = 3;
    Document document = document_from_worker(result, frame_at(-100, 50), 77);
    EXPECT_EQ(document.id, 77);
    EXPECT_EQ(document.input_source, Input_Source::OCR);
    EXPECT_EQ(document.segmentation, Text_Segmentation::Sentence);
    ASSERT_EQ(document.lines.size(), 3u);
    EXPECT_EQ(document.text, "Hello\nworld.\nSecond row.");
    const Document_Line& hello = document.lines[0];
    // Frame position plus region origin: 10 - 100 = -90 and 12 + 50 = 62. Negative screen
    // coordinates are valid.
    EXPECT_EQ(hello.quad.points[0], (Quad_Point{-90, 62}));
    EXPECT_EQ(hello.quad.points[1], (Quad_Point{0, 62}));
    EXPECT_EQ(hello.quad.points[2], (Quad_Point{0, 82}));
    EXPECT_EQ(hello.quad.points[3], (Quad_Point{-90, 82}));
    EXPECT_FLOAT_EQ(hello.score, 0.9f);
    EXPECT_EQ(hello.reading_direction, Reading_Direction::Horizontal_Left_To_Right);
    ASSERT_EQ(hello.tokens.size(), 1u);
    EXPECT_EQ(hello.tokens[0].text, "Hello");
    // Sentences run across lines.
    ASSERT_EQ(document.units.size(), 2u);
    // The document text joins lines with a line feed, but a sentence that continues on the next
    // line is joined with a space.
    EXPECT_EQ(document.units[0].source_text, "Hello world.");
    EXPECT_EQ(document.units[1].source_text, "Second row.");
    EXPECT_DOUBLE_EQ(document.metrics.total_ms, 12.5);
    EXPECT_EQ(document.metrics.recognized_count, 3);
    EXPECT_EQ(document.ocr_startup_ms, 0.0);
}

TEST(Document_From_Worker, drops_items_without_text_or_corners_and_truncates_coordinates) {
    Worker_Result result;
    result.items.push_back(item("", 0, 0, 10, 10));
    Worker_Item three_corners = item("three", 0, 0, 10, 10);
    // Three corners do not make a quad, so this item is dropped although it has text.
    three_corners.poly.pop_back();
    result.items.push_back(three_corners);
    Worker_Item five_corners = item("five", 10.9, 20.7, 50.5, 40.2);
    // A surplus corner does not drop the item; the quad still takes its points from the leading
    // corners.
    five_corners.poly.push_back({999, 999});
    result.items.push_back(five_corners);
    Worker_Item negative = item("neg", -3.7, -0.5, 4, 4);
    result.items.push_back(negative);
    // NaN, infinity and 1e300 have no int32_t value, and converting them directly is undefined
    // behaviour in C++. The line must still be kept, which makes it the third one counted below;
    // its coordinates are not checked.
    Worker_Item wild = item("wild", std::nan(""), 1e300, -1e300, std::numeric_limits<double>::infinity());
    result.items.push_back(wild);
    Document document = document_from_worker(result, frame_at(0, 0), 1);
    ASSERT_EQ(document.lines.size(), 3u);
    // Found by text, because the test does not fix where the wild line sorts.
    const Document_Line* five = nullptr;
    const Document_Line* neg = nullptr;
    for (const Document_Line& line : document.lines) {
        if (line.text == "five") five = &line;
        if (line.text == "neg") neg = &line;
    }
    ASSERT_TRUE(five && neg);
    EXPECT_EQ(five->quad.points[0], (Quad_Point{10, 20}));  // toward zero
    EXPECT_EQ(five->quad.points[2], (Quad_Point{50, 40}));
    // -3.7 becomes -3 and -0.5 becomes 0; rounding down would give -4 and -1.
    EXPECT_EQ(neg->quad.points[0], (Quad_Point{-3, 0}));
}

TEST(Document_From_Worker, offsets_that_would_overflow_stay_in_range) {
    Worker_Result result;
    result.items.push_back(item("edge", 100, 100, 200, 120));
    // The right edge would be 200 + (2147483647 - 50), which is 150 past the largest int32_t. The
    // sum has to stop at the maximum, as signed overflow is undefined.
    Document document = document_from_worker(result, frame_at(std::numeric_limits<int32_t>::max() - 50, 0), 1);
    ASSERT_EQ(document.lines.size(), 1u);
    EXPECT_EQ(document.lines[0].quad.points[1].x, std::numeric_limits<int32_t>::max());
}

TEST(Document_From_Worker, vertical_and_right_to_left_lines) {
    Worker_Result result;
    // A box 30 wide and 190 high, against 190 by 30 for the Arabic line.
    result.items.push_back(item("縦書き", 300, 10, 330, 200));
    result.items.push_back(item("مرحبا", 10, 10, 200, 40));
    Document document = document_from_worker(result, frame_at(0, 0), 1);
    ASSERT_EQ(document.lines.size(), 2u);
    for (const Document_Line& line : document.lines) {
        if (line.text == "縦書き") EXPECT_EQ(line.reading_direction, Reading_Direction::Vertical_Right_To_Left);
        else EXPECT_EQ(line.reading_direction, Reading_Direction::Horizontal_Right_To_Left);
    }
}

// A reply without items is a valid result: the document still carries its id, with no lines, text
// or units.
TEST(Document_From_Worker, empty_reply_gives_an_empty_document) {
    Worker_Result result;
    Document document = document_from_worker(result, frame_at(5, 5), 3);
    EXPECT_EQ(document.id, 3);
    EXPECT_TRUE(document.lines.empty());
    EXPECT_TRUE(document.text.empty());
    EXPECT_TRUE(document.units.empty());
}

TEST(Worker_Protocol, every_truncation_and_byte_flip_of_a_reply_is_handled) {
    // The text holds an escaped quote and a two-byte character, so cuts and changed bytes also
    // land inside an escape and inside a UTF-8 sequence.
    const std::string reply =
        R"({"id":7,"ok":true,"result":{"items":[{"poly":[[12,30],[220,30],[220,58],[12,58]],"text":"Hé\"llo","score":0.98}],"metrics":{"detMs":41.2,"recMs":18.5,"totalMs":60.1,"detectedBoxes":1,"recognizedCount":1}}})";
    Worker_Response response;
    // A cut line is never taken for a reply (the last complete prefix is the whole line).
    for (size_t length = 0; length < reply.size(); ++length)
        EXPECT_FALSE(parse_worker_response(std::string_view(reply).substr(0, length), response)) << length;
    // Any single changed byte either parses into a well-formed record or is refused; nothing crashes.
    uint32_t state = 12345;
    for (size_t position = 0; position < reply.size(); ++position) {
        // Four replacement bytes for each position. The fixed starting state makes each run try
        // the same ones, so a failure can be repeated.
        for (int flip = 0; flip < 4; ++flip) {
            std::string mutated = reply;
            state = state * 1664525u + 1013904223u;
            // The top byte is used because the low bits of such a generator repeat after a short
            // period. It may happen to equal the original byte, so a successful parse is not an
            // error here.
            mutated[position] = char(state >> 24);
            if (parse_worker_response(mutated, response)) {
                // Only an upper bound holds: one changed byte cannot add a fifth corner, but it
                // can turn "poly" into an unknown key and leave the list empty.
                for (const Worker_Item& item : response.result.items) EXPECT_LE(item.poly.size(), 4u);
            }
            Worker_Ready ready;
            // The result is ignored on purpose; the call only has to return without crashing.
            parse_worker_ready(mutated, ready);
        }
    }
}
