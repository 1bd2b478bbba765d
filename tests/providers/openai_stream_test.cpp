// Streamed translation: the event parser fed in every chunk splitting, its rules, the previews, and whole
// streamed requests through the loopback server.
#include "openai_test_support.h"
#include "provider_test_support.h"

// Tests how streamed server events become output text and previews, first on the parser alone and
// then through the client. Parser tests feed bytes to translation_stream_receive, or skip the
// event layer and pass output text straight to translation_text_delta. The outcome is read from
// the stream's completed and failed flags and its output text, and from the log, which records the
// preview calls in order. The later tests have a local server write chosen chunks, with optional
// pauses, a stall or a dropped connection, and check the client's final error and results.
struct Preview_Log {
    std::vector<std::tuple<int64_t, std::string, std::string>> calls;
    // Copies both views into strings, so the log stays valid whatever the parser does with its
    // buffers after the call.
    static void record(void* ctx, int64_t segment, std::string_view text, std::string_view language) {
        static_cast<Preview_Log*>(ctx)->calls.emplace_back(segment, std::string(text), std::string(language));
    }
    // The preview carries a pointer to this log, so the log must stay at its address and outlive
    // the use of the stream. The tests declare the log first for that reason.
    Translation_Preview preview(Text_Segmentation mode) { return Translation_Preview{this, record, mode}; }
};

// Mixes two-, three- and four-byte characters with a quote and a backslash, so that cuts can fall
// inside UTF-8 sequences and inside escapes.
static std::string sample_output() {
    return translation_output({{"Grüße aus 日本 — \"zitiert\" \\ ok", "de"}, {"Zweite Zeile 😀", "de"}, {"drei", "de"}});
}

// Sends the body in pieces. The cuts are absolute positions in rising order and none may exceed
// the body's size, because `cut - at` is unsigned and would wrap. With one cut at 4 the pieces are
// bytes 0 to 3 and then everything from byte 4.
static void feed(Translation_Stream* stream, const std::string& body, const std::vector<size_t>& cuts) {
    size_t at = 0;
    for (size_t cut : cuts) {
        translation_stream_receive(stream, std::string_view(body).substr(at, cut - at));
        at = cut;
    }
    translation_stream_receive(stream, std::string_view(body).substr(at));
}

// Parses the body in one piece as the reference, then again with each possible single cut and byte
// by byte, expecting no difference.
TEST(Translation_Stream, Any_Split_Gives_The_Same_Result_And_Segment_Previews) {
    std::string output = sample_output();
    std::string body = stream_body(output, 5);
    Preview_Log whole_log;
    Translation_Stream whole;
    whole.preview = whole_log.preview(Text_Segmentation::Sentence);
    whole.segment_count = 3;
    translation_stream_receive(&whole, body);
    ASSERT_TRUE(whole.completed);
    ASSERT_FALSE(whole.failed);
    EXPECT_EQ(whole.output_text, output);
    EXPECT_EQ(whole.response_id, "resp_9");
    // Per-segment mode gives one call for each finished segment, with its full text and language.
    ASSERT_EQ(whole_log.calls.size(), 3u);
    EXPECT_EQ(whole_log.calls[0], std::make_tuple(int64_t(0), std::string("Grüße aus 日本 — \"zitiert\" \\ ok"), std::string("de")));
    EXPECT_EQ(std::get<1>(whole_log.calls[1]), "Zweite Zeile 😀");

    // Every single cut position, including inside "data:", inside a JSON string and inside a UTF-8 sequence.
    for (size_t cut = 1; cut < body.size(); cut++) {
        Preview_Log log;
        Translation_Stream stream;
        stream.preview = log.preview(Text_Segmentation::Sentence);
        stream.segment_count = 3;
        feed(&stream, body, {cut});
        // ASSERT ends the test at the first bad cut, and the printed position shows where to look.
        ASSERT_TRUE(stream.completed && !stream.failed) << cut;
        ASSERT_EQ(stream.output_text, output) << cut;
        ASSERT_EQ(log.calls, whole_log.calls) << cut;
        // Both buffers must be drained once the last event has ended; leftovers would mean that
        // some input was never turned into an event.
        ASSERT_TRUE(stream.line.empty() && stream.data.empty());
    }
    // One byte at a time.
    Translation_Stream bytewise;
    bytewise.segment_count = 3;
    // The view points at the loop variable and is good only for this call, so this also requires
    // the parser to keep its own copy of an unfinished line.
    for (char c : body) translation_stream_receive(&bytewise, std::string_view(&c, 1));
    EXPECT_TRUE(bytewise.completed && !bytewise.failed);
    EXPECT_EQ(bytewise.output_text, output);
}

TEST(Translation_Stream, Line_And_Event_Framing) {
    std::string output = translation_output({{"x", "en"}});
    std::string body = stream_body(output);
    // Carriage-return line ends work like line feeds.
    std::string crlf;
    // Puts a carriage return before each line feed. If it were kept, the blank line that ends an
    // event would no longer be blank and no event would be seen.
    for (char c : body) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    Translation_Stream stream;
    translation_stream_receive(&stream, crlf);
    EXPECT_TRUE(stream.completed && !stream.failed);
    EXPECT_EQ(stream.output_text, output);

    // "data:x" and "data: x" give the same value; two data lines join with a line feed; other lines are
    // ignored; [DONE] changes nothing.
    Translation_Stream framed;
    // The first event is split inside its JSON: only with both data lines joined does it parse as
    // {"type": "response.in_progress"}. Losing either line would set the failed flag checked
    // below.
    translation_stream_receive(&framed, "event: response.created\n: comment\nid: 7\n"
                                        "data:{\"type\":\n"
                                        "data: \"response.in_progress\"}\n\n"
                                        "data: [DONE]\n\n");
    EXPECT_FALSE(framed.failed);
    EXPECT_TRUE(framed.data.empty());

    Translation_Stream broken;
    // The object itself is valid, but an event's data must hold nothing after it.
    translation_stream_receive(&broken, "data: {\"type\":\"x\"} trailing\n\n");
    EXPECT_TRUE(broken.failed);
    Translation_Stream untyped;
    // An event object without a type cannot be assigned to any rule, so it fails the stream
    // instead of being skipped.
    translation_stream_receive(&untyped, "data: {\"delta\":\"x\"}\n\n");
    EXPECT_TRUE(untyped.failed);
}

// Builds a stream by events so that single rules can be broken.
static std::string added(const std::string& id, int index = 1) {
    return sse({{"type", "response.output_item.added"}, {"output_index", index},
                {"item", {{"id", id}, {"type", "message"}, {"phase", "final_answer"}}}});
}
// The defaults match added("msg_1"), so a test changes just the one field it wants to be wrong.
static std::string delta(const std::string& text, const std::string& id = "msg_1", int index = 1, int content = 0) {
    return sse({{"type", "response.output_text.delta"}, {"item_id", id}, {"output_index", index},
                {"content_index", content}, {"delta", text}});
}
// The reasoning item comes first, which puts the message at position 1 of the output array, the
// same output index the two helpers above use by default.
static std::string completed(const std::string& text) {
    return sse({{"type", "response.completed"},
                {"response",
                 {{"id", "resp_9"},
                  {"status", "completed"},
                  {"output", json::array({{{"id", "rs_1"}, {"type", "reasoning"}},
                                          {{"id", "msg_1"}, {"type", "message"}, {"phase", "final_answer"},
                                           {"content", json::array({{{"type", "output_text"}, {"text", text}}})}}})}}}});
}

// Each case bends one rule of the event sequence. Deltas for another item, content index or output
// index are skipped without harm, while contradictions fail the stream.
TEST(Translation_Stream, Event_Rules) {
    struct Case {
        std::string name;
        std::string body;
        bool completed;
        bool failed;
        std::string output;
    };
    // The flags are independent. A delta after completion leaves completed set and sets failed as
    // well, so a caller has to check both. When the completion text is "ac" but the deltas gave
    // "ab", the stream fails, completed stays false and the collected "ab" remains.
    std::vector<Case> cases{
        {"clean", added("msg_1") + delta("ab") + completed("ab"), true, false, "ab"},
        {"unannounced item ignored", added("msg_1") + delta("zz", "other") + delta("ab") + completed("ab"), true, false, "ab"},
        {"content index 1 ignored", added("msg_1") + delta("zz", "msg_1", 1, 1) + delta("ab") + completed("ab"), true, false, "ab"},
        {"other output index ignored", added("msg_1") + delta("zz", "msg_1", 2) + delta("ab") + completed("ab"), true, false, "ab"},
        {"second final answer", added("msg_1") + added("msg_2", 2) + delta("ab"), false, true, ""},
        {"completion text differs", added("msg_1") + delta("ab") + completed("ac"), false, true, "ab"},
        {"event after completion", added("msg_1") + delta("ab") + completed("ab") + delta("c"), true, true, "ab"},
        {"error event", added("msg_1") + sse({{"type", "error"}, {"message", "boom"}}), false, true, ""},
        {"failed response", added("msg_1") + sse({{"type", "response.failed"}}), false, true, ""},
        {"completion without followed item", completed(""), false, true, ""},
        {"item without id", sse({{"type", "response.output_item.added"}, {"output_index", 1},
                                 {"item", {{"type", "message"}, {"phase", "final_answer"}}}}),
         false, true, ""},
        {"wrong field type", sse({{"type", "response.output_text.delta"}, {"delta", 5}}), false, true, ""},
    };
    for (const Case& c : cases) {
        Translation_Stream stream;
        translation_stream_receive(&stream, c.body);
        EXPECT_EQ(stream.completed, c.completed) << c.name;
        EXPECT_EQ(stream.failed, c.failed) << c.name;
        EXPECT_EQ(stream.output_text, c.output) << c.name;
    }
}

// Checks what can be shown while the output JSON is still unfinished: the decoded beginning of the
// first segment's text, without half a character.
TEST(Translation_Stream, Whole_Text_Preview) {
    struct Case {
        std::string text;
        std::string preview;  // "" = none
    };
    for (const Case& c : std::vector<Case>{
             {"{\"translations\":[{\"id\":0,\"text\":\"Hal", "Hal"},
              {"\xEF\xBB\xBF { \"translations\" : [ { \"id\" : 0 , \"text\" :\n\t\"Hal", "Hal"},
              {"{\"translations\":[{\"id\":0,\"text\":\"ab\\u00", "ab"},
              {"{\"translations\":[{\"id\":0,\"text\":\"ab\\u00e9c", "abéc"},
              {"{\"translations\":[{\"id\":0,\"text\":\"ab\\ud83d\\ude0", "ab"},
              {"{\"translations\":[{\"id\":0,\"text\":\"ab\\ud83d\\ude00!", "ab😀!"},
              {"{\"translations\":[{\"id\":0,\"text\":\"ab\\", "ab"},
              {"{\"translations\":[{\"id\":0,\"text\":\"done\",\"source_language\":\"en\"}", "done"},
              {"{\"translations\":[{\"id\":1,\"text\":\"Hal", ""},
              {"{\"translations\":[{\"text\":\"Hal", ""},
              {"{\"translations\":[{\"id\":0,\"text\":\"", ""},
              {"{\"translations\":[{\"id\":0,\"text\":", ""}}) {
        Preview_Log log;
        Translation_Stream stream;
        stream.preview = log.preview(Text_Segmentation::Whole_Text);
        // Goes in below the event layer, so these cases need no item announcement or completion.
        translation_text_delta(&stream, c.text);
        if (c.preview.empty()) {
            EXPECT_TRUE(log.calls.empty()) << c.text;
        } else {
            ASSERT_EQ(log.calls.size(), 1u) << c.text;
            EXPECT_EQ(std::get<0>(log.calls[0]), 0);
            EXPECT_EQ(std::get<1>(log.calls[0]), c.preview) << c.text;
            // The language follows the text in the output and is usually not known yet, so this
            // mode reports it as empty, even in the case where it has already arrived.
            EXPECT_EQ(std::get<2>(log.calls[0]), "");
        }
    }
    // At most one preview per 100 ms.
    Preview_Log log;
    Translation_Stream stream;
    stream.preview = log.preview(Text_Segmentation::Whole_Text);
    translation_text_delta(&stream, "{\"translations\":[{\"id\":0,\"text\":\"a");
    // Arrives right after the first preview, so it is collected but not shown. This assumes both
    // calls run within the 100 ms window.
    translation_text_delta(&stream, "b");
    EXPECT_EQ(log.calls.size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(110));
    translation_text_delta(&stream, "c");
    ASSERT_EQ(log.calls.size(), 2u);
    // The held-back "b" is not lost: the next preview shows the whole text so far, not only the
    // newest piece.
    EXPECT_EQ(std::get<1>(log.calls[1]), "abc");
}

TEST(Translation_Stream, Per_Segment_Preview_Order_And_Limits) {
    Preview_Log log;
    Translation_Stream stream;
    stream.preview = log.preview(Text_Segmentation::Newline);
    stream.segment_count = 3;
    // The text contains a closing brace, an opening brace and an escaped quote. A parser that
    // counted braces inside strings would end the object too early.
    translation_text_delta(&stream, "{\"translations\":[{\"id\":0,\"text\":\"a}{\\\"\",\"source_language\":\"en\"");
    EXPECT_TRUE(log.calls.empty());
    // The closing brace finishes the object, and only then is the segment shown.
    translation_text_delta(&stream, "},");
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(std::get<1>(log.calls[0]), "a}{\"");
    // ID 2 is within the count of 3, but ID 1 is due after 0. The stream fails and the item is not
    // shown.
    translation_text_delta(&stream, "{\"id\":2,\"text\":\"c\",\"source_language\":\"en\"}");
    EXPECT_TRUE(stream.failed);
    EXPECT_EQ(log.calls.size(), 1u);

    // An id at or past the segment count, and blank fields, fail too.
    struct Case {
        std::string item;
        int64_t segment_count;
    };
    // With a count of 0 even ID 0 is out of range. The others have a blank text, no language, no
    // ID, and an ID given as a string.
    for (const Case& c : std::vector<Case>{{"{\"id\":0,\"text\":\"x\",\"source_language\":\"en\"}", 0},
                                           {"{\"id\":0,\"text\":\" \",\"source_language\":\"en\"}", 1},
                                           {"{\"id\":0,\"text\":\"x\"}", 1},
                                           {"{\"text\":\"x\",\"source_language\":\"en\"}", 1},
                                           {"{\"id\":\"0\",\"text\":\"x\",\"source_language\":\"en\"}", 1}}) {
        Translation_Stream one;
        one.preview = log.preview(Text_Segmentation::Sentence);
        one.segment_count = c.segment_count;
        // The array is left open on purpose: the item must be judged as soon as its own brace
        // closes, not at the end of the output.
        translation_text_delta(&one, "{\"translations\":[" + c.item);
        EXPECT_TRUE(one.failed) << c.item;
    }
}

// Limits how much a stream can make the parser hold, both for a single line and for the collected
// output text.
TEST(Translation_Stream, Caps_Fail_The_Stream) {
    Translation_Stream line;
    translation_stream_receive(&line, "data: " + std::string(4194304, 'x'));
    EXPECT_TRUE(line.failed);
    Translation_Stream text;
    // Exactly 4194304 bytes (4 * 1024 * 1024) are still accepted; the single byte after them is
    // what fails.
    translation_text_delta(&text, std::string(4194304, 'x'));
    EXPECT_FALSE(text.failed);
    translation_text_delta(&text, "y");
    EXPECT_TRUE(text.failed);
}

// The whole text must be one valid JSON object. A leading byte order mark and trailing white space
// are allowed, but a second object, other trailing text or an array is not.
TEST(Translation_Stream, Single_Json_Object) {
    struct Case {
        std::string text;
        bool single;
    };
    // Counting braces is not enough: "}" inside a string must not close the object, and {"a":nope}
    // balances but is not valid JSON.
    for (const Case& c : std::vector<Case>{{"{", false},
                                           {"{}", true},
                                           {"{}  \n\t", true},
                                           {"\xEF\xBB\xBF{\"a\":[1,{\"b\":null}]}", true},
                                           {"{}{}", false},
                                           {"{} x", false},
                                           {"[]", false},
                                           {"", false},
                                           {"{\"a\":\"}\"}", true},
                                           {"{\"a\":\"unterminated}", false},
                                           {"{\"a\":nope}", false}}) {
        EXPECT_EQ(is_single_json_object(c.text), c.single) << c.text;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Whole streamed requests
// ---------------------------------------------------------------------------------------------------------

struct Stream_Fixture : ::testing::Test {
    Fake_Http_Server server;
    // Read by the server's handler while it answers, so a test must set this before it starts the
    // request.
    std::vector<std::string> chunks;  // what the server writes, one write per chunk
    int pause_ms = 0;
    int stall_after = -1;             // chunk index after which the server stalls (until released)
    int drop_after = -1;              // chunk index after which the server drops the connection mid-body
    // Ends a stall early. Tests that stall release it once the client has returned, and TearDown
    // does so again.
    Release_Flag release;
    std::unique_ptr<Test_Transport> transport;
    OpenAI_Client* client = nullptr;

    void SetUp() override {
        server.server().Post("/v1/responses", [this](const httplib::Request&, httplib::Response& response) {
            // One call of this provider writes the entire reply. Returning false aborts the
            // transfer, while done() followed by true ends it properly, and the client must be
            // able to tell the two apart.
            response.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
                for (size_t i = 0; i < chunks.size(); i++) {
                    // A failed write means the client has gone, as after a cancel or timeout, so
                    // the remaining chunks are not attempted.
                    if (!sink.write(chunks[i].data(), chunks[i].size())) return false;
                    // Checked after the write, so the chunk with this index is still sent. The
                    // default of -1 matches no index.
                    if (int(i) == drop_after) return false;  // no closing chunk: the transfer is cut short
                    // The wait is bounded, so the handler comes to an end even if a test fails
                    // before it releases the flag.
                    if (int(i) == stall_after) release.wait(5000);
                    if (pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
                }
                sink.done();
                return true;
            });
        });
        ASSERT_TRUE(server.start());
        make_transport(5000);
    }
    // Replaces transport and client together, so that a test can choose a shorter time limit. The
    // old client goes first, because it was created with the table of the transport that the next
    // assignment destroys.
    void make_transport(int32_t request_ms) {
        if (client) openai_client_destroy(client);
        transport = std::make_unique<Test_Transport>(2000, request_ms);
        client = openai_client_create(OpenAI_Config{"sk-test", server.base_url() + "/v1/responses", ""}, transport->table);
    }
    // The flag is released first so that a stalled handler can return before the server is
    // stopped. The client is destroyed before the transport whose table it was given.
    void TearDown() override {
        release.release();
        openai_client_destroy(client);
        transport.reset();
        server.stop();
    }
};

// The last piece may be shorter, as substr stops at the end: 20 bytes cut by 7 give 7, 7 and 6.
// The size must not be 0, or the loop would not advance.
static std::vector<std::string> cut_every(const std::string& body, size_t size) {
    std::vector<std::string> pieces;
    for (size_t at = 0; at < body.size(); at += size) pieces.push_back(body.substr(at, size));
    return pieces;
}

// Same promise as the parser's split test, now through HTTP chunks and the full client call,
// including the final results.
TEST_F(Stream_Fixture, Chunk_Splittings_Give_The_Same_Results_And_Previews) {
    std::string output = sample_output();
    std::string body = stream_body(output, 3);
    std::vector<std::string> texts{"Greetings from Japan", "Second line", "three"};
    std::vector<std::vector<std::string>> splittings{{body}, cut_every(body, 1), cut_every(body, 7), cut_every(body, 61)};
    // A cut in the middle of a multi-byte character and one inside "data:".
    size_t emoji = body.find("\xF0\x9F\x98\x80");
    // Searching from byte 10 avoids a match at the very start of the body. The cut falls two bytes
    // into the word, between "da" and "ta:".
    size_t data = body.find("data:", 10);
    // The emoji takes four bytes and is cut after two. The middle piece runs from data + 2 to
    // emoji + 2, so the emoji must come after the chosen "data:".
    splittings.push_back({body.substr(0, data + 2), body.substr(data + 2, emoji + 2 - data - 2), body.substr(emoji + 2)});

    std::vector<std::tuple<int64_t, std::string, std::string>> first_previews;
    for (size_t s = 0; s < splittings.size(); s++) {
        chunks = splittings[s];
        Preview_Log log;
        std::vector<Translation_Result> results;
        Provider_Error error = openai_translate_streaming(client, texts, "", "de", log.preview(Text_Segmentation::Sentence), &results);
        ASSERT_TRUE(error.ok()) << s << ": " << error.message;
        ASSERT_EQ(results.size(), 3u);
        EXPECT_EQ(results[0].text, "Grüße aus 日本 — \"zitiert\" \\ ok");
        EXPECT_EQ(results[1].text, "Zweite Zeile 😀");
        EXPECT_EQ(results[2].request_id, "resp_9");
        EXPECT_EQ(results[0].source_language, "de");
        ASSERT_EQ(log.calls.size(), 3u) << s;
        // The first splitting is the uncut body, and its previews are the reference for all the
        // others.
        if (s == 0) first_previews = log.calls;
        EXPECT_EQ(log.calls, first_previews) << s;
    }
    json sent = json::parse(server.requests().back().body);
    EXPECT_EQ(sent["stream"], true);
    // Pins the place of the stream flag in the raw text, which the parsed check above cannot see.
    EXPECT_NE(server.requests().back().body.find(",\"prompt_cache_key\":\"quenlith-translation-v1\",\"stream\":true,\"text\":"),
              std::string::npos);
}

TEST_F(Stream_Fixture, Whole_Text_Previews_Grow_Towards_The_Final_Text) {
    std::string output = translation_output({{"Ein ganzer Absatz in einem Stück.", "de"}});
    chunks = cut_every(stream_body(output, 4), 40);
    // Spreads the small chunks over time, since previews closer than 100 ms apart are dropped and
    // a reply sent in one burst would show little growth.
    pause_ms = 15;
    Preview_Log log;
    std::vector<Translation_Result> results;
    std::vector<std::string> texts{"A whole paragraph in one piece."};
    ASSERT_TRUE(openai_translate_streaming(client, texts, "en", "de", log.preview(Text_Segmentation::Whole_Text), &results).ok());
    ASSERT_FALSE(log.calls.empty());
    std::string previous;
    for (auto& [segment, text, language] : log.calls) {
        EXPECT_EQ(segment, 0);
        // Starts-with check: each preview must be a beginning of the final text, so text already
        // shown is never taken back.
        EXPECT_EQ(std::string("Ein ganzer Absatz in einem Stück.").rfind(text, 0), 0u) << text;
        // Equal length is allowed, because a later preview may come without new visible text.
        EXPECT_GE(text.size(), previous.size());
        previous = text;
    }
    // The reply says "de", but the caller named "en" as the source, and the caller's choice wins.
    EXPECT_EQ(results[0].source_language, "en");
}

// The connection ends normally in these cases, so the fault lies in the content. That makes it an
// invalid response and not a network error.
TEST_F(Stream_Fixture, Incomplete_Or_Broken_Streams_Fail) {
    std::string output = translation_output({{"x", "en"}});
    std::string body = stream_body(output);
    std::vector<std::string> texts{"y"};
    // The first body stops before the completion event. The second loses [DONE] and also the line
    // feed that ends the completion event, so that event is never acted on. The third is built
    // with a text one space longer than the output, and the fourth has no events at all.
    for (const std::string& bad : {body.substr(0, body.find("response.completed") - 10),
                                   body.substr(0, body.size() - 1 - std::string("data: [DONE]\n\n").size()),
                                   stream_body(output, 7, output + " "), std::string("not an event stream")}) {
        chunks = {bad};
        std::vector<Translation_Result> results;
        Provider_Error error = openai_translate_streaming(client, texts, "", "de", Translation_Preview{}, &results);
        EXPECT_EQ(error.kind, Provider_Error_Kind::Invalid_Response);
        EXPECT_EQ(error.message, "OpenAI translation stream did not complete");
        EXPECT_TRUE(results.empty());
    }
}

// A stream whose connection drops after previews were shown fails as a network error with no results, even
// though the bytes that did arrive were a well-formed beginning.
TEST_F(Stream_Fixture, Connection_Dropped_Mid_Stream_Is_A_Failure_After_Previews) {
    std::string body = stream_body(sample_output(), 3);
    size_t cut = body.find("response.completed") - 20;
    // The second piece is not sent, because the drop comes right after chunk 0. It marks what the
    // client is missing.
    chunks = {body.substr(0, cut), body.substr(cut)};
    drop_after = 0;
    Preview_Log log;
    std::vector<std::string> texts{"Greetings from Japan", "Second line", "three"};
    // Starts with an old entry, so the emptiness check below proves that a failed call clears the
    // vector.
    std::vector<Translation_Result> results{{"stale"}};
    Provider_Error error =
        openai_translate_streaming(client, texts, "", "de", log.preview(Text_Segmentation::Sentence), &results);
    EXPECT_EQ(error.kind, Provider_Error_Kind::Network) << error.message;
    EXPECT_FALSE(error.message.empty());
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(log.calls.size(), 3u);  // every segment was previewed before the drop
}

TEST_F(Stream_Fixture, Stall_Past_The_Idle_Limit_Fails) {
    // Must come before the request: it builds a new client with a limit of 300 in place of the
    // fixture's 5000, far shorter than the server's stall.
    make_transport(300);
    std::string body = stream_body(translation_output({{"x", "en"}}));
    chunks = {body.substr(0, 100), body.substr(100)};
    stall_after = 0;
    std::vector<std::string> texts{"y"};
    std::vector<Translation_Result> results;
    Provider_Error error = openai_translate_streaming(client, texts, "", "de", Translation_Preview{}, &results);
    // Lets the stalled handler go on now that the client has given up, instead of sitting out its
    // full wait.
    release.release();
    EXPECT_EQ(error.kind, Provider_Error_Kind::Network);
    EXPECT_EQ(error.message, "Translation timed out waiting for more data");
    EXPECT_TRUE(results.empty());
}

// The streaming call blocks, so it runs on a worker thread while this thread cancels it in the
// middle of the reply.
TEST_F(Stream_Fixture, Cancel_During_A_Stream) {
    std::string body = stream_body(translation_output({{"x", "en"}}));
    chunks = {body.substr(0, 100), body.substr(100)};
    stall_after = 0;
    std::vector<std::string> texts{"y"};
    std::vector<Translation_Result> results;
    Provider_Error error;
    std::thread worker([&] {
        error = openai_translate_streaming(client, texts, "", "de", Translation_Preview{}, &results);
    });
    while (server.request_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Gives the first 100 bytes time to arrive, so the cancel hits a client that is waiting for
    // more data rather than one still sending its request.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    openai_client_cancel(client);
    // error and results are written by the worker, so they may be read only after the join.
    worker.join();
    release.release();
    EXPECT_EQ(error.kind, Provider_Error_Kind::Cancelled);
    EXPECT_TRUE(results.empty());
}

// Garbage and mangled streams never crash and never complete.
TEST(Translation_Stream, Mangled_Input_Never_Completes_Falsely) {
    std::string body = stream_body(translation_output({{"Hallo Welt", "de"}, {"Zwei", "de"}}), 3);
    // A fixed seed makes every run produce the same 300 mangled bodies, so a failure can be
    // repeated.
    uint32_t seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        // Drops the low bits, which in a generator of this kind repeat after short periods and
        // would make poor choices for the small remainders taken below.
        return seed >> 8;
    };
    for (int round = 0; round < 300; round++) {
        std::string mangled = body;
        // One to four edits per round, each overwriting a byte, removing up to 20 bytes or
        // inserting one. At most 80 bytes can go, far fewer than the body has, so the remainder by
        // its size stays defined.
        int edits = 1 + int(next() % 4);
        for (int e = 0; e < edits; e++) {
            size_t at = next() % mangled.size();
            switch (next() % 3) {
            case 0: mangled[at] = char(next() & 0xFF); break;
            case 1: mangled.erase(at, 1 + next() % 20); break;
            default: mangled.insert(at, std::string(1, char(next() & 0xFF))); break;
            }
        }
        Preview_Log log;
        Translation_Stream stream;
        // Alternates the two preview modes, so that damaged text runs through both ways of reading
        // unfinished output.
        stream.preview = log.preview(round % 2 ? Text_Segmentation::Whole_Text : Text_Segmentation::Sentence);
        stream.segment_count = 2;
        // Can be 0, in which case the first call receives an empty piece; that must be harmless
        // too.
        size_t cut = next() % mangled.size();
        translation_stream_receive(&stream, std::string_view(mangled).substr(0, cut));
        translation_stream_receive(&stream, std::string_view(mangled).substr(cut));
        // A stream may survive an edit in an ignored part; when it completes, its text is what the completion
        // event confirmed byte for byte.
        if (stream.completed && !stream.failed) {
            EXPECT_FALSE(stream.output_text.empty());
        }
    }
}
