// The OpenAI translation client against a loopback server (request body, reply validation, status mapping,
// cancel) and against a fake transport (limits checked before any request).
#include "openai_test_support.h"
#include "provider_test_support.h"

// Drives the client through its public functions and checks what comes back: the error kind and
// message, the results, and the request the server recorded. A loopback test first sets the answer
// with reply or handle, then calls the client, then reads the server's record or count. The limit
// tests and the last test swap the server for stub transports, so that they can tell whether a
// request was ever sent. Cancellation is tried before a request, during its transfer, through a
// per-thread flag, and between its start and its send.
struct OpenAI_Fixture : Loopback_Service_Fixture {
    OpenAI_Client* client = nullptr;

    void SetUp() override {
        start_service();
        OpenAI_Config config;
        config.url = server.base_url() + "/v1/responses";
        client = openai_client_create(config, transport->table);
        // A fatal failure here skips the test body, but TearDown still runs and destroys the
        // client.
        ASSERT_TRUE(openai_client_set_api_key(client, "sk-test"));
    }
    void TearDown() override {
        // The client was built on the fixture's transport table, so it goes before stop_service
        // runs.
        openai_client_destroy(client);
        stop_service();
    }
};

TEST_F(OpenAI_Fixture, Translation_Request_Body_And_Results) {
    reply(200, openai_reply(translation_output({{"Hallo", "en"}, {"Welt", "en-GB"}})));
    // The quotes and the line break have to survive two layers of JSON encoding, because the
    // segments travel as a JSON document inside a string member of the body. The last check of
    // this test reads them back.
    std::vector<std::string> texts{"Hello", "World \"quoted\"\n"};
    std::vector<Translation_Result> results;
    Provider_Error error = openai_translate_batch(client, texts, "", "de", &results);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].text, "Hallo");
    EXPECT_EQ(results[0].source_language, "en");
    EXPECT_EQ(results[1].source_language, "en-GB");
    // With no source given, the language comes from the reply item, but the score stays 0 and
    // detected stays false. An explicit source gives a score of 1 in the next test.
    EXPECT_FLOAT_EQ(results[0].score, 0.0f);
    EXPECT_FALSE(results[0].detected);
    EXPECT_EQ(results[1].request_id, "resp_1");

    std::vector<Recorded_Request> seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/v1/responses");
    EXPECT_EQ(header_value(seen[0], "Authorization"), "Bearer sk-test");
    EXPECT_EQ(header_value(seen[0], "Content-Type"), "application/json");
    const std::string& raw = seen[0].body;
    // Searching backwards from position 0 can match only at position 0, so this is a prefix test.
    // Comparing the raw text also pins the order of the keys, which looking up members in the
    // parsed body would not show.
    EXPECT_EQ(raw.rfind("{\"model\":\"gpt-6-luna\",\"store\":false,\"instructions\":\"You are Quenlith's document "
                        "translation engine.",
                        0),
              0u);
    EXPECT_NE(raw.find(",\"reasoning\":{\"effort\":\"none\"},\"max_output_tokens\":64000,\"prompt_cache_key\":"
                       "\"quenlith-translation-v1\",\"text\":{\"verbosity\":\"low\",\"format\":{\"type\":\"json_schema\","
                       "\"name\":\"quenlith_translation_v1\""),
              std::string::npos);
    // With exceptions turned off, a malformed body parses to a discarded value, which the
    // is_object check below turns into a test failure instead of a throw.
    json body = json::parse(raw, nullptr, false);
    ASSERT_TRUE(body.is_object());
    EXPECT_FALSE(body.contains("stream"));
    EXPECT_EQ(body["store"], false);
    EXPECT_EQ(body["text"]["format"]["strict"], true);
    ASSERT_TRUE(body["input"].is_string());
    // The input member is a string that holds JSON, so it takes a second parse to reach the
    // segments.
    json input = json::parse(body["input"].get<std::string>(), nullptr, false);
    // The empty source passed above goes out as "auto".
    EXPECT_EQ(input["source_language"], "auto");
    EXPECT_EQ(input["target_language"], "de");
    ASSERT_EQ(input["segments"].size(), 2u);
    // Ids are zero-based positions in texts; the validation test below shows that a reply with
    // other ids is refused.
    EXPECT_EQ(input["segments"][0]["id"], 0);
    EXPECT_EQ(input["segments"][1]["id"], 1);
    EXPECT_EQ(input["segments"][1]["text"], "World \"quoted\"\n");
}

// The item claims "en" while the caller passed "fr": the caller's value wins in the result and is
// also what the request carries.
TEST_F(OpenAI_Fixture, Explicit_Source_Overrides_Item_Languages) {
    reply(200, openai_reply(translation_output({{"Hallo", "en"}})));
    Translation_Result result;
    ASSERT_TRUE(openai_translate(client, "Bonjour", "fr", "de", &result).ok());
    EXPECT_EQ(result.source_language, "fr");
    EXPECT_FLOAT_EQ(result.score, 1.0f);
    EXPECT_FALSE(result.detected);
    json input = json::parse(json::parse(server.requests()[0].body)["input"].get<std::string>());
    EXPECT_EQ(input["source_language"], "fr");
}

// Every case arrives with status 200, so the failure has to come from reading the body and not
// from the status mapping.
TEST_F(OpenAI_Fixture, Reply_Validation_Failures) {
    struct Case {
        std::string body;
        // Passed to reply separately from the body. It is empty in every case, which leaves the
        // last one with no id from either place.
        std::string request_id;
        std::string message;
    };
    // A valid answer for the two segments sent below. Cases built on it fail because of what
    // surrounds it, not because of the translations.
    std::string two = translation_output({{"A", "en"}, {"B", "en"}});
    json two_finals = json::parse(openai_reply(two));
    // Copying the message item gives two final answers. The client does not pick one of them; it
    // reports that there is no output text.
    two_finals["output"].push_back(two_finals["output"][1]);
    // The empty third argument leaves out the phase. Two such texts are ambiguous and refused,
    // while a single one is accepted at the end of this test.
    json no_phase_two_parts = json::parse(openai_reply(two, "resp_1", ""));
    no_phase_two_parts["output"].push_back(no_phase_two_parts["output"][1]);
    // The first four cases have the right number of items but one bad value: id 2 where 1 is due,
    // a null id, a blank text, an empty language. Text after the JSON, one item for two segments,
    // or an object in place of the array count as invalid JSON instead. A failed response passes
    // on its own error message, and a body that is cut off or not JSON counts as incomplete.
    std::vector<Case> cases{
        {openai_reply(R"({"translations":[{"id":0,"text":"A","source_language":"en"},{"id":2,"text":"B","source_language":"en"}]})"),
         "", "OpenAI translation response did not preserve segment IDs or required values"},
        {openai_reply(R"({"translations":[{"id":0,"text":"A","source_language":"en"},{"id":null,"text":"B","source_language":"en"}]})"),
         "", "OpenAI translation response did not preserve segment IDs or required values"},
        {openai_reply(R"({"translations":[{"id":0,"text":"A","source_language":"en"},{"id":1,"text":"  ","source_language":"en"}]})"),
         "", "OpenAI translation response did not preserve segment IDs or required values"},
        {openai_reply(R"({"translations":[{"id":0,"text":"A","source_language":"en"},{"id":1,"text":"B","source_language":""}]})"),
         "", "OpenAI translation response did not preserve segment IDs or required values"},
        {openai_reply(two + " trailing"), "", "OpenAI returned invalid or incomplete translation JSON"},
        {openai_reply(two + "{}"), "", "OpenAI returned invalid or incomplete translation JSON"},
        {openai_reply(translation_output({{"A", "en"}})), "", "OpenAI returned invalid or incomplete translation JSON"},
        {openai_reply(R"({"translations":{"id":0}})"), "", "OpenAI returned invalid or incomplete translation JSON"},
        {openai_reply(two, "resp_1", "final_answer", "incomplete"), "", "OpenAI returned an incomplete translation response"},
        {R"({"status":"failed","error":{"message":"model overloaded"}})", "", "model overloaded"},
        {R"({"status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":)",
         "", "OpenAI returned an incomplete translation response"},
        {"<html>gateway</html>", "", "OpenAI returned an incomplete translation response"},
        {R"({"status":"completed","output":"wrong shape"})", "", "OpenAI returned an incomplete translation response"},
        {two_finals.dump(), "", "OpenAI translation response did not contain output text"},
        {no_phase_two_parts.dump(), "", "OpenAI translation response did not contain output text"},
        {openai_reply(""), "", "OpenAI translation response did not contain output text"},
        {openai_reply(two, ""), "", "OpenAI translation response was missing a request ID"},
    };
    std::vector<std::string> texts{"a", "b"};
    for (const Case& c : cases) {
        reply(200, c.body, c.request_id);
        // Starts with a leftover entry, so the emptiness check below proves that a failed call
        // clears the caller's vector.
        std::vector<Translation_Result> results{{"stale"}};
        Provider_Error error = openai_translate_batch(client, texts, "", "de", &results);
        EXPECT_EQ(error.kind, Provider_Error_Kind::Invalid_Response) << c.body;
        EXPECT_EQ(error.message, c.message) << c.body;
        EXPECT_TRUE(results.empty()) << c.body;
    }
    // Without a reply id the transport's request id serves.
    reply(200, openai_reply(two, ""), "req-header-1");
    std::vector<Translation_Result> results;
    ASSERT_TRUE(openai_translate_batch(client, texts, "", "de", &results).ok());
    EXPECT_EQ(results[0].request_id, "req-header-1");
    // A single phase-less output text is the answer.
    reply(200, openai_reply(two, "resp_2", ""));
    ASSERT_TRUE(openai_translate_batch(client, texts, "", "de", &results).ok());
    EXPECT_EQ(results[1].text, "B");
}

// The message is taken from error.message when the body has one. An empty body or broken JSON, as
// with 403 and 503, falls back to the general text, while the kind still follows the status.
TEST_F(OpenAI_Fixture, Http_Status_Maps_To_Kind_And_Message) {
    struct Case {
        int status;
        std::string body;
        Provider_Error_Kind kind;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {400, R"({"error":{"message":"Unknown model"}})", Provider_Error_Kind::Configuration, "Unknown model"},
             {401, R"({"error":{"message":"Incorrect API key"}})", Provider_Error_Kind::Authentication, "Incorrect API key"},
             {403, "", Provider_Error_Kind::Authentication, "OpenAI request failed"},
             {429, R"({"error":{"message":"Rate limit reached"}})", Provider_Error_Kind::Rate_Limited, "Rate limit reached"},
             {503, "{", Provider_Error_Kind::Network, "OpenAI request failed"},
             {404, "", Provider_Error_Kind::Invalid_Response, "OpenAI request failed"}}) {
        reply(c.status, c.body);
        Translation_Result result;
        Provider_Error error = openai_translate(client, "a", "", "de", &result);
        EXPECT_EQ(error.kind, c.kind) << c.status;
        EXPECT_EQ(error.message, c.message) << c.status;
        EXPECT_TRUE(result.text.empty());
    }
}

TEST_F(OpenAI_Fixture, Oversize_Reply_Is_A_Network_Failure) {
    // A streamed reply is capped at 16 MiB.
    handle = [](const httplib::Request&, httplib::Response& response) {
        // 16 MiB is 16 * 1024 * 1024 = 16,777,216 bytes, so this body is one byte over. It holds
        // no valid events either, yet the error is a network one, so the cap takes effect before
        // the content is judged.
        response.set_content(std::string(16777217, 'x'), "text/event-stream");
    };
    std::vector<std::string> texts{"a"};
    std::vector<Translation_Result> results;
    Provider_Error error = openai_translate_streaming(client, texts, "", "de", Translation_Preview{}, &results);
    EXPECT_EQ(error.kind, Provider_Error_Kind::Network);
    EXPECT_EQ(error.message, "HTTP response exceeded its byte limit or could not be buffered");
    EXPECT_TRUE(results.empty());
}

TEST_F(OpenAI_Fixture, Cancel_During_Transfer_Then_Next_Request_Runs) {
    Release_Flag release;
    std::atomic<int> arrived{0};
    handle = [&](const httplib::Request&, httplib::Response& response) {
        // arrived++ yields 0 only for the first request, so that one is held back and the later
        // one is answered at once.
        if (arrived++ == 0) release.wait(5000);
        response.set_content(openai_reply(translation_output({{"Hallo", "en"}})), "application/json");
    };
    // Cancel before the request: it does not poison the request.
    openai_client_cancel(client);
    Translation_Result result;
    // The worker writes error and result, and this thread reads them only after join, so they need
    // no lock.
    Provider_Error error;
    std::thread worker([&] { error = openai_translate(client, "Hello", "", "de", &result); });
    while (arrived.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop above has seen the handler start, so this cancel lands while the client is waiting
    // for the reply.
    openai_client_cancel(client);
    // Joining before the release matters: the handler is still held, so the worker returns because
    // of the cancel and not because an answer came.
    worker.join();
    release.release();
    EXPECT_EQ(error.kind, Provider_Error_Kind::Cancelled);
    EXPECT_EQ(error.message, "HTTP transport cancelled");
    EXPECT_TRUE(result.text.empty());

    // The same client is used again to show that the cancel ended with the request it hit.
    error = openai_translate(client, "Hello", "", "de", &result);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(result.text, "Hallo");
}

// The steps build on each other: the key is first blanked, then replaced by one with a line break,
// and the request count is read after both refusals.
TEST_F(OpenAI_Fixture, Client_State_And_Identities) {
    EXPECT_TRUE(openai_client_configured(client));
    uint64_t generation = openai_settings_generation(client);
    // The setter accepts a key of white space and counts it as a change of settings, but the
    // client then reports itself as not configured.
    ASSERT_TRUE(openai_client_set_api_key(client, " \t"));
    EXPECT_EQ(openai_settings_generation(client), generation + 1);
    EXPECT_FALSE(openai_client_configured(client));
    Translation_Result result;
    EXPECT_EQ(openai_translate(client, "a", "", "de", &result).message, "OpenAI API key is not configured");
    // The setter takes this key too; the refusal comes when a request is attempted. Sent as it is,
    // the line break would end the Authorization header and begin a second one.
    ASSERT_TRUE(openai_client_set_api_key(client, "sk-1\r\nX-Injected: 1"));
    Provider_Error error = openai_translate(client, "a", "", "de", &result);
    EXPECT_EQ(error.kind, Provider_Error_Kind::Configuration);
    EXPECT_EQ(error.message, "OpenAI API key contains invalid characters");
    EXPECT_EQ(server.request_count(), 0u);

    std::string url = server.base_url() + "/v1/responses";
    // The length before the URL marks where the URL ends and the model begins. Without it, URL
    // "ab" with model "c" and URL "a" with model "bc" would both read "abc"; with it they are
    // "2:abc" and "1:abc".
    EXPECT_EQ(openai_hyphenation_cache_identity(client),
              "openai-hyphenation-v1|" + std::to_string(url.size()) + ":" + url + "gpt-6-luna");
    EXPECT_EQ(openai_hyphenation_cache_identity(nullptr), "");
    // Unlike the hyphenation identity, this one does not contain the URL.
    EXPECT_EQ(openai_translation_cache_identity(client), "openai-gpt-6-luna-translation-v1");
    EXPECT_EQ(openai_settings_generation(nullptr), 0u);

    OpenAI_Client* defaults = openai_client_create(OpenAI_Config{}, Http_Transport{});
    EXPECT_EQ(defaults->config.url, openai_default_url);
    EXPECT_EQ(defaults->config.model, openai_default_model);
    // A new client starts at 1, so it differs from the 0 returned for a null client.
    EXPECT_EQ(openai_settings_generation(defaults), 1u);
    // This client was given no key either, so the message shows that the transport is checked
    // before the key.
    EXPECT_EQ(openai_translate(defaults, "a", "", "de", &result).message, "OpenAI HTTP transport is not configured");
    // The identity changes with the model, so decisions of another model are not reused.
    OpenAI_Client* other = openai_client_create(OpenAI_Config{"", "", "other-model"}, Http_Transport{});
    EXPECT_NE(openai_hyphenation_cache_identity(defaults), openai_hyphenation_cache_identity(other));
    openai_client_destroy(defaults);
    openai_client_destroy(other);
}

// Limits are checked before any request, so a fake transport that counts calls shows them.
struct OpenAI_Limits : ::testing::Test {
    Fake_Transport fake;
    OpenAI_Client* client = nullptr;
    void SetUp() override {
        fake.fail_call = 1;  // any request that gets through fails with a network error
        client = openai_client_create(OpenAI_Config{"sk", "http://fake/v1/responses", ""}, fake.table());
    }
    void TearDown() override { openai_client_destroy(client); }
    // Drops the results, because these tests look only at the error. A Network or Cancelled kind
    // means that the batch passed the limits and reached the fake.
    Provider_Error batch(const std::vector<std::string>& texts, bool streamed, std::string target = "de") {
        std::vector<Translation_Result> results;
        if (streamed) return openai_translate_streaming(client, texts, "", target, Translation_Preview{}, &results);
        return openai_translate_batch(client, texts, "", target, &results);
    }
};

TEST_F(OpenAI_Limits, Segment_Count_And_Size) {
    // 1001 segments are too many for a plain batch but not for a streamed one, which takes 8000
    // and refuses 8001.
    std::vector<std::string> many(1001, "x");
    EXPECT_EQ(batch(many, false).message, "Too many segments for this OpenAI translation request");
    EXPECT_EQ(fake.calls, 0);
    EXPECT_EQ(batch(many, true).kind, Provider_Error_Kind::Network);  // accepted, then the fake fails it
    std::vector<std::string> most(8000, "x");
    // The count goes back to 0 so that the next request is again call number 1, the one set to
    // fail.
    fake.calls = 0;
    fake.fail_call = 1;
    EXPECT_EQ(batch(most, true).kind, Provider_Error_Kind::Network);
    most.push_back("x");
    EXPECT_EQ(batch(most, true).message, "Too many segments for this OpenAI translation request");

    // 50,000 code points pass, 50,001 fail; an invalid byte counts as one.
    std::string half(24999, 'a');
    // The first text is 24,999 letters plus a two-byte character, the second 24,999 letters plus
    // one invalid byte: 25,000 code points each, 50,000 together. In bytes they make 50,001, so a
    // limit that counted bytes would refuse this batch.
    std::vector<std::string> exact{half + "\xC3\xA9", std::string(24999, 'b') + "\xFF"};
    fake.calls = 0;
    EXPECT_EQ(batch(exact, false).kind, Provider_Error_Kind::Network);
    exact[1] += "c";
    EXPECT_EQ(batch(exact, false).message, "OpenAI translation batch exceeds 50,000 characters");

    // White space alone counts as empty, and one such segment refuses the whole batch.
    EXPECT_EQ(batch({"a", " \t\n"}, false).message, "OpenAI translation segments must not be empty");
    EXPECT_EQ(batch({"a"}, false, "  ").message, "OpenAI translation target language is not configured");
    std::vector<Translation_Result> results;
    // A batch with no segments succeeds without a request, so the count must not move.
    int before = fake.calls;
    EXPECT_TRUE(openai_translate_batch(client, std::vector<std::string>{}, "", "de", &results).ok());
    EXPECT_EQ(fake.calls, before);
}

TEST_F(OpenAI_Limits, Transport_Faults_Map_To_Network_Or_Cancelled) {
    fake.fail_call = 1;
    EXPECT_EQ(batch({"a"}, false).message, "Couldn't connect to server");
    fake.calls = 0;
    // The same call still fails, now reported by the fake as a cancel, which has to come out as
    // Cancelled and not as Network.
    fake.fail_cancelled = true;
    Provider_Error error = batch({"a"}, false);
    EXPECT_EQ(error.kind, Provider_Error_Kind::Cancelled);
    EXPECT_EQ(error.message, "HTTP transport cancelled");
    EXPECT_GE(fake.resets, 2);  // every request resets the transport first
}

TEST_F(OpenAI_Fixture, Thread_Cancel_Flag_Refuses_Requests_Of_This_Thread) {
    reply(200, openai_reply(translation_output({{"Hallo", "en"}})));
    std::atomic<int32_t> stop{1};
    // The function is given the address of a local variable, so the flag has to be cleared before
    // stop goes out of scope.
    http_install_request_cancel_flag(&stop);
    Translation_Result result;
    Provider_Error error = openai_translate(client, "Hello", "", "de", &result);
    // Cleared before the checks, so the last call of this test, and later tests on this thread,
    // run without it.
    http_clear_request_cancel_flag();
    EXPECT_EQ(error.kind, Provider_Error_Kind::Cancelled);
    EXPECT_EQ(error.message, "HTTP operation cancelled");
    EXPECT_EQ(server.request_count(), 0u);
    // The same client and the reply set at the top now work, so the refusal left nothing behind.
    EXPECT_TRUE(openai_translate(client, "Hello", "", "de", &result).ok());
}

// A cancel that lands after a request has started but before it is sent (here: while the request waits for
// the configuration lock) stops that request; it never reaches the transport. Every OpenAI operation.
TEST(OpenAI_Client, Cancel_Before_The_Send_Stops_A_Started_Request) {
    struct Counting_Transport {
        // Atomic because the worker thread increments the counters while the test thread polls
        // them. The first reset is the sign that the request has started.
        std::atomic<int> resets{0};
        std::atomic<int> performs{0};
    };
    using Operation = std::function<Provider_Error(OpenAI_Client*)>;
    std::vector<std::pair<const char*, Operation>> operations{
        {"translate",
         [](OpenAI_Client* client) {
             Translation_Result result;
             return openai_translate(client, "Hello", "", "de", &result);
         }},
        {"lookup",
         [](OpenAI_Client* client) {
             Dictionary_Lookup lookup{"Hund", "", "", "Hund", "de", "en"};
             Dictionary_Result result;
             return openai_lookup(client, &lookup, &result);
         }},
        {"hyphenation",
         [](OpenAI_Client* client) {
             std::vector<Hyphenation_Candidate> candidates{{"infor", "mation"}};
             std::vector<uint8_t> decisions;
             return openai_resolve_hyphenation(client, candidates, &decisions);
         }},
    };
    for (auto& [name, operation] : operations) {
        Counting_Transport counts;
        Http_Transport table;
        table.data = &counts;
        table.perform = [](void* data, const Http_Request&, Http_Response* response) {
            static_cast<Counting_Transport*>(data)->performs++;
            *response = Http_Response{200, "{}", "", 0, true};
            return Transport_Error{};
        };
        // Does nothing, so the Cancelled result cannot come from the transport; the client has to
        // notice the cancel itself.
        table.cancel = [](void*) {};
        table.reset = [](void* data) { static_cast<Counting_Transport*>(data)->resets++; };
        OpenAI_Client* client = openai_client_create(OpenAI_Config{"sk-test", "http://fake/v1/responses", ""}, table);

        Provider_Error error;
        std::thread worker;
        {
            // Holding the client's lock stops the worker after its reset and before its send. The
            // lock is let go at the end of this block, once the cancel has been made.
            std::unique_lock hold(client->lock);
            worker = std::thread([&] { error = operation(client); });
            // The wait is bounded at 2000 rounds of at least a millisecond, so a request that
            // never resets the transport makes the test fail instead of hang.
            for (int waited = 0; counts.resets.load() == 0 && waited < 2000; waited++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            openai_client_cancel(client);  // the request has started: this cancel is its own
        }
        // Must stay outside the block above: the worker needs the lock to finish, so joining while
        // holding it would deadlock.
        worker.join();
        EXPECT_EQ(error.kind, Provider_Error_Kind::Cancelled) << name << ": " << error.message;
        EXPECT_EQ(error.message, "HTTP transport cancelled") << name;
        EXPECT_EQ(counts.performs.load(), 0) << name;
        openai_client_destroy(client);
    }
}
