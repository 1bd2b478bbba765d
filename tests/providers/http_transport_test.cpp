// The curl transport against a loopback server: request shape, response heads, limits, time-outs, cancels,
// the handle pool and the thread's request-cancel flag.
#include <cstdlib>
#include <ctime>

#include <curl/curl.h>

#include "domain/base/thread.h"
#include "provider_test_support.h"

// Leaves the body, headers, observer, cancel flag and limits at their defaults, so a test sets
// just the one it is about.
static Http_Request get_request(const std::string& url) {
    Http_Request request;
    request.method = "GET";
    request.url = url;
    return request;
}

TEST(Http_Transport, Sends_Method_Headers_Body_And_User_Agent) {
    Fake_Http_Server server;
    server.server().Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
        // The "got:" prefix proves that the reply was made by the handler from the body it
        // received.
        response.set_content("got:" + request.body, "text/plain");
    });
    server.server().Delete("/item", [](const httplib::Request&, httplib::Response& response) {
        response.status = 204;
    });
    ASSERT_TRUE(server.start());
    Test_Transport transport;

    Http_Request post;
    post.method = "POST";
    post.url = server.base_url() + "/echo";
    post.headers = {{"X-One", "1"}, {"Content-Type", "application/json"}};
    post.body = "{\"a\":1}";
    Http_Response response;
    Transport_Error error = curl_send(&transport.curl, post, &response);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "got:{\"a\":1}");
    // Marks a response that holds a delivered body. The failing requests further down leave it
    // false.
    EXPECT_TRUE(response.owned);

    Http_Request del = get_request(server.base_url() + "/item");
    del.method = "DELETE";
    // The body of a DELETE is dropped without an error. The recorded request is checked for this
    // at the end, since the 204 would look the same either way.
    del.body = "never sent";
    error = curl_send(&transport.curl, del, &response);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(response.status, 204);

    // The two requests were sent one after the other, so the indexes below follow the order of
    // sending.
    std::vector<Recorded_Request> seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(header_value(seen[0], "X-One"), "1");
    EXPECT_EQ(header_value(seen[0], "Content-Type"), "application/json");
    // The request does not set this header; the transport adds it.
    EXPECT_EQ(header_value(seen[0], "User-Agent"), "Quenlith/0.1");
    EXPECT_EQ(seen[1].method, "DELETE");
    EXPECT_EQ(seen[1].body, "");
}

TEST(Http_Transport, Empty_Post_Body_And_No_Redirects) {
    Fake_Http_Server server;
    server.server().Post("/empty", [](const httplib::Request& request, httplib::Response& response) {
        // The handler reports the size it received, so "0" shows that a POST without a body
        // arrives as a complete, empty one. libcurl reads POST data from standard input by default
        // when it is given none, so an empty body must be set explicitly.
        response.set_content(std::to_string(request.body.size()), "text/plain");
    });
    server.server().Get("/moved", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/elsewhere");
    });
    ASSERT_TRUE(server.start());
    Test_Transport transport;
    Http_Request post;
    post.method = "POST";
    post.url = server.base_url() + "/empty";
    Http_Response response;
    ASSERT_TRUE(curl_send(&transport.curl, post, &response).ok());
    EXPECT_EQ(response.body, "0");

    // ok() says that a reply arrived, whatever its status. The redirect is therefore a success
    // here, and judging the 302 is left to the caller.
    ASSERT_TRUE(curl_send(&transport.curl, get_request(server.base_url() + "/moved"), &response).ok());
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(server.request_count(), 2u);  // the redirect target was never asked
}

TEST(Http_Transport, Request_Id_And_Retry_After_From_Real_Response) {
    Fake_Http_Server server;
    server.server().Get("/limited", [](const httplib::Request&, httplib::Response& response) {
        response.status = 429;
        // Header names match in any mix of cases, and the blanks around the value do not reach
        // request_id.
        response.set_header("X-ReQuEsT-iD", "  abc-123  ");
        response.set_header("Retry-After", "120");
        response.set_content("slow down", "text/plain");
    });
    ASSERT_TRUE(server.start());
    Test_Transport transport;
    Http_Response response;
    ASSERT_TRUE(curl_send(&transport.curl, get_request(server.base_url() + "/limited"), &response).ok());
    EXPECT_EQ(response.status, 429);
    EXPECT_EQ(response.request_id, "abc-123");
    EXPECT_EQ(response.retry_after, 120);
    EXPECT_EQ(response.body, "slow down");
}

TEST(Http_Transport, Final_Head_Wins_Over_Interim_Heads) {
    Http_Response response;
    // Several heads arrive on one connection when the server first sends an interim reply. Each
    // new status line starts afresh: "early" gives way to "final-id", and the 5 seconds are
    // dropped even though the last head has no Retry-After to replace them. The line without a
    // name is ignored and does not stop the parsing.
    http_parse_response_head(
        "HTTP/1.1 100 Continue\r\nx-request-id: early\r\nRetry-After: 5\r\n\r\n"
        "HTTP/1.1 200 OK\r\nAPIM-Request-Id:  final-id \r\n: no name\r\nContent-Length: 0\r\n\r\n",
        &response);
    EXPECT_EQ(response.request_id, "final-id");
    EXPECT_EQ(response.retry_after, 0);

    Http_Response later;
    http_parse_response_head("HTTP/1.1 200 OK\r\nx-requestid: one\r\napim-request-id: two\r\n\r\n", &later);
    EXPECT_EQ(later.request_id, "two");  // the last of the three names wins
}

TEST(Http_Transport, Retry_After_Values) {
    struct Case {
        std::string value;
        int64_t seconds;
    };
    // Results stay between 0 and 86,400 seconds, one day. -5 becomes 0, and 999999 becomes 86400.
    // The number of 23 digits does not fit in 64 bits and must still end at the upper bound
    // instead of wrapping or counting as unreadable. Words, an empty value and a date in the past
    // all give 0.
    for (const Case& c : std::vector<Case>{{"120", 120},
                                           {"-5", 0},
                                           {"999999", 86400},
                                           {"99999999999999999999999", 86400},
                                           {"0", 0},
                                           {"soon", 0},
                                           {"", 0},
                                           {"Wed, 21 Oct 2015 07:28:00 GMT", 0}}) {
        EXPECT_EQ(http_retry_after(c.value), c.seconds) << c.value;
    }
    char date[64];
    time_t ahead = time(nullptr) + 30;
    struct tm parts;
    // The header date is in GMT, so the parts must be taken in UTC and not in the machine's time
    // zone.
    gmtime_r(&ahead, &parts);
    strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S GMT", &parts);
    int64_t seconds = http_retry_after(date);
    // A date holds whole seconds, and the clock may tick between building it and parsing it. A
    // result slightly below 30 is therefore correct, but one above 30 is not.
    EXPECT_GE(seconds, 28);
    EXPECT_LE(seconds, 30);
}

TEST(Http_Transport, Response_Limit_Values) {
    // 134,217,728 is 128 times 1,048,576 bytes. It is both the default for zero or negative values
    // and the ceiling for larger ones, so a request can lower the limit but not raise or remove
    // it.
    EXPECT_EQ(http_response_limit(0), 134217728);
    EXPECT_EQ(http_response_limit(-1), 134217728);
    EXPECT_EQ(http_response_limit(200000000), 134217728);
    EXPECT_EQ(http_response_limit(16777216), 16777216);
    EXPECT_EQ(http_response_limit(1), 1);
}

TEST(Http_Transport, Oversize_Body_And_Header_Flood_Fail_With_Limit_Message) {
    Fake_Http_Server server;
    server.server().Get("/big", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(5000, 'x'), "text/plain");
    });
    server.server().Get("/flood", [](const httplib::Request&, httplib::Response& response) {
        // Eighty headers of 1,000 bytes make over 80,000 bytes of head in front of a body of two.
        // The names differ so that they stay separate headers.
        for (int i = 0; i < 80; i++) response.set_header("X-Flood-" + std::to_string(i), std::string(1000, 'h'));
        response.set_content("ok", "text/plain");
    });
    ASSERT_TRUE(server.start());
    Test_Transport transport;

    Http_Request big = get_request(server.base_url() + "/big");
    // One byte below the size of the body. The same request with a limit of exactly 5,000 succeeds
    // further down, so the limit is inclusive.
    big.max_response_bytes = 4999;
    Http_Response response;
    Transport_Error error = curl_send(&transport.curl, big, &response);
    EXPECT_EQ(error.message, "HTTP response exceeded its byte limit or could not be buffered");
    // Exceeding the limit must not look like a cancel, since callers tell the two apart by this
    // field. The curl code is kept beside the transport's own message.
    EXPECT_FALSE(error.cancelled);
    EXPECT_NE(error.curl_code, 0);
    // What had been received before the limit was hit is thrown away, not returned as a shortened
    // body.
    EXPECT_TRUE(response.body.empty());
    EXPECT_FALSE(response.owned);

    big.max_response_bytes = 5000;
    ASSERT_TRUE(curl_send(&transport.curl, big, &response).ok());
    EXPECT_EQ(response.body.size(), 5000u);

    // This request sets no body limit of its own, and its body is tiny. The failure comes from the
    // size of the head, which is bounded separately but reported with the same text.
    error = curl_send(&transport.curl, get_request(server.base_url() + "/flood"), &response);
    EXPECT_EQ(error.message, "HTTP response exceeded its byte limit or could not be buffered");
}

TEST(Http_Transport, Connection_Refused_Is_A_Network_Failure_With_Curl_Text) {
    Fake_Http_Server server;
    ASSERT_TRUE(server.start());
    // Starting and then stopping the server yields a port that nobody listens on, so the
    // connection is refused at once. The URL has to be taken while the server is still running.
    std::string url = server.base_url() + "/gone";
    server.stop();
    Test_Transport transport(2000, 2000);
    Http_Response response;
    Transport_Error error = curl_send(&transport.curl, get_request(url), &response);
    EXPECT_FALSE(error.ok());
    EXPECT_FALSE(error.cancelled);
    EXPECT_EQ(error.curl_code, int32_t(CURLE_COULDNT_CONNECT));
    // For failures that curl detects itself, the message is curl's general text for the code.
    EXPECT_EQ(error.message, curl_easy_strerror(CURLE_COULDNT_CONNECT));
}

TEST(Http_Transport, Unconfigured_And_Uninitialized_Transports_Refuse) {
    Http_Response response;
    // A missing transport and one that was not initialised are told apart by their messages. Both
    // are refused before the address is used.
    EXPECT_EQ(curl_send(nullptr, get_request("http://127.0.0.1:1/"), &response).message,
              "curl transport is not configured");
    Curl_Transport transport;  // never initialised
    EXPECT_EQ(curl_send(&transport, get_request("http://127.0.0.1:1/"), &response).message,
              "curl transport is not initialized");
}

TEST(Http_Transport, Cancel_Before_Perform_Refuses_Until_Reset) {
    Fake_Http_Server server;
    server.server().Get("/ok", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("ok", "text/plain");
    });
    ASSERT_TRUE(server.start());
    Test_Transport transport;
    // No request is running, so this checks the lasting effect of a cancel: later requests are
    // refused, without contacting the server, until it is cleared.
    curl_transport_cancel(&transport.curl);
    Http_Response response;
    Transport_Error error = curl_send(&transport.curl, get_request(server.base_url() + "/ok"), &response);
    EXPECT_EQ(error.message, "HTTP transport cancelled");
    EXPECT_TRUE(error.cancelled);
    EXPECT_EQ(server.request_count(), 0u);

    // A caller's own flag takes the place of the transport's level.
    std::atomic<int32_t> own{0};
    Http_Request with_flag = get_request(server.base_url() + "/ok");
    with_flag.cancelled = &own;
    // This succeeds while the transport is still cancelled, so it has to stay ahead of the clear
    // below; afterwards its success would prove nothing. With the flag at 1 the same request is
    // refused.
    EXPECT_TRUE(curl_send(&transport.curl, with_flag, &response).ok());
    own.store(1);
    EXPECT_TRUE(curl_send(&transport.curl, with_flag, &response).cancelled);

    curl_transport_clear_cancel(&transport.curl);
    // Back to a request without its own flag, which follows the transport's state again.
    EXPECT_TRUE(curl_send(&transport.curl, get_request(server.base_url() + "/ok"), &response).ok());
    EXPECT_EQ(response.body, "ok");
}

// A handler that sends a first chunk and then holds the connection until released.
static void serve_stalling_stream(Fake_Http_Server& server, Release_Flag& release, int hold_ms) {
    server.server().Get("/stall", [&release, hold_ms](const httplib::Request&, httplib::Response& response) {
        // httplib calls the provider repeatedly, and offset is the number of bytes sent so far.
        // The first call sends five bytes; the second finds offset 5, waits, and then ends the
        // stream properly.
        response.set_chunked_content_provider("text/event-stream",
                                              [&release, hold_ms](size_t offset, httplib::DataSink& sink) {
                                                  if (offset == 0) {
                                                      sink.write("first", 5);
                                                      return true;
                                                  }
                                                  // The wait is bounded by hold_ms, so a test that
                                                  // does not release the flag delays the server but
                                                  // does not block it for good.
                                                  release.wait(hold_ms);
                                                  sink.done();
                                                  return true;
                                              });
    });
}

TEST(Http_Transport, Cancel_During_Transfer_Aborts_Even_After_Reset) {
    Fake_Http_Server server;
    Release_Flag release;
    serve_stalling_stream(server, release, 5000);
    ASSERT_TRUE(server.start());
    Test_Transport transport;
    Transport_Error error;
    Http_Response response;
    int64_t started = monotonic_ms();
    std::thread worker([&] { error = curl_send(&transport.curl, get_request(server.base_url() + "/stall"), &response); });
    // Gives the transfer time to start, so the cancel hits a running request and not one that has
    // yet to begin.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    curl_transport_cancel(&transport.curl);
    curl_transport_clear_cancel(&transport.curl);  // the generation still tells the running request
    // error and response belong to the worker until this join; reading them earlier would be a
    // data race.
    worker.join();
    release.release();
    EXPECT_EQ(error.message, "HTTP transport cancelled");
    EXPECT_TRUE(error.cancelled);
    // The handler holds the stream for up to 5,000 ms. Finishing below 4,000 shows that the cancel
    // ended the request and not the end of the stream.
    EXPECT_LT(monotonic_ms() - started, 4000);
    // "first" was sent before the cancel, but a cancelled request does not return a partial body.
    EXPECT_TRUE(response.body.empty());
}

// ctx is the std::string named as the first member of the observer. The bytes are copied, so
// nothing depends on the view after the call.
static void record_bytes(void* ctx, std::string_view bytes) { static_cast<std::string*>(ctx)->append(bytes); }

TEST(Http_Transport, Observed_Stream_That_Stalls_Hits_The_Idle_Limit) {
    Fake_Http_Server server;
    Release_Flag release;
    serve_stalling_stream(server, release, 5000);
    ASSERT_TRUE(server.start());
    // The second limit, 300 ms, is far shorter than the handler's hold of 5,000 ms. For an
    // observed request it bounds the pause between pieces of data.
    Test_Transport transport(5000, 300);
    std::string seen;
    Http_Request request = get_request(server.base_url() + "/stall");
    request.observer = {&seen, record_bytes};
    Http_Response response;
    Transport_Error error = curl_send(&transport.curl, request, &response);
    // Lets the handler return now instead of waiting out its hold when the server is taken down.
    release.release();
    // The idle limit has a message of its own in place of curl's time-out text, and it does not
    // count as a cancel.
    EXPECT_EQ(error.message, "Translation timed out waiting for more data");
    EXPECT_FALSE(error.cancelled);
    // The observer received the first piece before the stall. A caller that shows text as it
    // arrives must expect a failure after data has already been passed on.
    EXPECT_EQ(seen, "first");
}

TEST(Http_Transport, Observed_Stream_That_Keeps_Sending_Runs_Past_The_Idle_Limit) {
    Fake_Http_Server server;
    server.server().Get("/drip", [](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
            // One byte goes out per call, so offset runs from 0 to 11 while sending, and the call
            // with 12 closes the stream. The first byte is sent without a pause, which leaves
            // eleven pauses of 150 ms.
            if (offset >= 12) {
                sink.done();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(offset == 0 ? 0 : 150));
            sink.write("d", 1);
            return true;
        });
    });
    ASSERT_TRUE(server.start());
    // Total run ~1.65 s, every pause 150 ms: well past the idle limit in all, far below it each time (a loaded
    // machine may stretch a pause, not by most of a second).
    Test_Transport transport(5000, 1000);
    std::string seen;
    Http_Request request = get_request(server.base_url() + "/drip");
    request.observer = {&seen, record_bytes};
    Http_Response response;
    Transport_Error error = curl_send(&transport.curl, request, &response);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(response.body, std::string(12, 'd'));
    // Observing does not replace collecting: the same twelve bytes are in the response and were
    // passed to the observer.
    EXPECT_EQ(seen, response.body);
}

TEST(Http_Transport, Unobserved_Request_Uses_The_Total_Timeout) {
    Fake_Http_Server server;
    Release_Flag release;
    serve_stalling_stream(server, release, 5000);
    ASSERT_TRUE(server.start());
    Test_Transport transport(5000, 5000);
    // No observer is set, so the time limit covers the whole request, and data arriving in between
    // does not extend it.
    Http_Request request = get_request(server.base_url() + "/stall");
    request.timeout_ms = 300;  // smaller than the transport's: it wins
    Http_Response response;
    int64_t started = monotonic_ms();
    Transport_Error error = curl_send(&transport.curl, request, &response);
    release.release();
    // Here the error is curl's own time-out, unlike the idle message of an observed request.
    EXPECT_EQ(error.curl_code, int32_t(CURLE_OPERATION_TIMEDOUT));
    EXPECT_NE(error.message.find("Timeout"), std::string::npos) << error.message;
    // Well below both the transport's limit and the handler's hold of 5,000 ms, so only the
    // request's own 300 ms can have ended it.
    EXPECT_LT(monotonic_ms() - started, 3000);
}

TEST(Http_Transport, Pool_Keeps_At_Most_Four_Idle_Handles) {
    Fake_Http_Server server;
    std::atomic<int> arrived{0};
    server.server().Get("/gate", [&arrived](const httplib::Request&, httplib::Response& response) {
        arrived++;
        // Each handler waits for all five requests to arrive, for at most 400 pauses of 5 ms,
        // about two seconds. This keeps five handles in use at the same moment. Without it an
        // early request could finish and hand its handle to a later one, and the pool would not be
        // filled past its limit.
        for (int i = 0; i < 400 && arrived.load() < 5; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        response.set_content("ok", "text/plain");
    });
    ASSERT_TRUE(server.start());
    Test_Transport transport;
    std::vector<std::thread> threads;
    std::atomic<int> successes{0};
    for (int i = 0; i < 5; i++) {
        threads.push_back(std::thread([&] {
            Http_Response response;
            if (curl_send(&transport.curl, get_request(server.base_url() + "/gate"), &response).ok()) successes++;
        }));
    }
    // The idle count is meaningful only after every thread has finished its request and given its
    // handle back.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(successes.load(), 5);
    EXPECT_EQ(arrived.load(), 5);
    // Five handles were in use and four are kept, so the one above the limit was not pooled.
    EXPECT_EQ(curl_transport_idle_count(&transport.curl), 4);
}

TEST(Http_Transport, Loopback_Bypasses_A_Configured_Proxy) {
    // Each test runs in its own process under ctest, so the environment change stays here.
    setenv("http_proxy", "http://127.0.0.1:1", 1);
    // Nothing is expected to listen on port 1, so a request sent through this proxy would fail to
    // connect. curl itself reads http_proxy in lower case only; setting both spellings covers code
    // that looks at either.
    setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
    // Names an unrelated host, so the loopback address is not exempted by the environment. Only
    // the transport's own rule can make the request go direct.
    setenv("no_proxy", "example.invalid", 1);
    Fake_Http_Server server;
    server.server().Get("/ok", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("direct", "text/plain");
    });
    ASSERT_TRUE(server.start());
    Test_Transport transport(2000, 2000);
    Http_Response response;
    Transport_Error error = curl_send(&transport.curl, get_request(server.base_url() + "/ok"), &response);
    // The variables are removed before the first ASSERT, because a failing ASSERT leaves the test
    // at once and would skip the clean-up.
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    unsetenv("no_proxy");
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(response.body, "direct");
}

TEST(Http_Transport, A_Lone_Star_In_No_Proxy_Still_Means_No_Proxy_For_Any_Host) {
    // The "proxy" records whatever reaches it; the target (another loopback address, not in the built-in
    // no-proxy list) has no server, so a direct attempt fails to connect.
    Fake_Http_Server proxy;
    proxy.server().Get(".*", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("proxied", "text/plain");
    });
    ASSERT_TRUE(proxy.start());
    std::string proxy_url = proxy.base_url();
    // The second value has blanks around the star, which must not change its meaning.
    for (const char* value : {"*", " * "}) {
        setenv("http_proxy", proxy_url.c_str(), 1);
        setenv("no_proxy", value, 1);
        // Created after the variables are set and anew for each value, so nothing is carried over
        // from the round before.
        Test_Transport transport(2000, 2000);
        Http_Response response;
        Transport_Error error = curl_send(&transport.curl, get_request("http://127.0.0.2:9/direct"), &response);
        unsetenv("http_proxy");
        unsetenv("no_proxy");
        // A failure is the wanted result: the direct attempt finds no server. A success would mean
        // that the proxy had answered.
        EXPECT_FALSE(error.ok()) << value;
        EXPECT_NE(response.body, "proxied") << value;
        // The stronger check, since a request could reach the proxy and still fail afterwards.
        EXPECT_EQ(proxy.request_count(), 0u) << value;
    }
}

TEST(Http_Transport, Thread_Request_Cancel_Flag) {
    Fake_Http_Server server;
    Release_Flag release;
    serve_stalling_stream(server, release, 5000);
    server.server().Get("/ok", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("ok", "text/plain");
    });
    ASSERT_TRUE(server.start());
    Test_Transport transport;
    std::atomic<int32_t> flag{0};
    Http_Response response;

    // Installed and clear: the request runs and carries the flag; another thread is not affected.
    http_install_request_cancel_flag(&flag);
    EXPECT_EQ(http_current_request_cancel_flag(), &flag);
    // Goes through http_transport_perform and not curl_send, because that is the call whose
    // handling of the thread's flag is being tested.
    EXPECT_TRUE(http_transport_perform(transport.table, get_request(server.base_url() + "/ok"), &response).ok());
    // The check runs inside a new thread, where the flag installed by this one must not be
    // visible. The join finishes it before the flag changes.
    std::thread([] { EXPECT_EQ(http_current_request_cancel_flag(), nullptr); }).join();

    // Set before: refused without a request.
    flag.store(1);
    // Earlier steps already sent requests, so the refusal is checked against this count and not
    // against zero.
    size_t before = server.request_count();
    Transport_Error error = http_transport_perform(transport.table, get_request(server.base_url() + "/ok"), &response);
    // The wording differs from "HTTP transport cancelled", which curl_send reports when the
    // transport itself was cancelled.
    EXPECT_EQ(error.message, "HTTP operation cancelled");
    EXPECT_TRUE(error.cancelled);
    EXPECT_EQ(server.request_count(), before);

    // Set during a transfer: the transfer aborts and the call says the operation was cancelled.
    flag.store(0);
    // The flag is installed for one thread, but its value is a shared atomic, so a different
    // thread can stop the request. The 200 ms let the transfer start first.
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        flag.store(1);
    });
    error = http_transport_perform(transport.table, get_request(server.base_url() + "/stall"), &response);
    setter.join();
    release.release();
    EXPECT_EQ(error.message, "HTTP operation cancelled");
    EXPECT_TRUE(error.cancelled);
    EXPECT_TRUE(response.body.empty());

    // The thread keeps only a pointer to flag, a local variable here, so it has to be removed
    // before the test returns.
    http_clear_request_cancel_flag();
    EXPECT_EQ(http_current_request_cancel_flag(), nullptr);
    // flag still holds 1 at this point. The success therefore shows that a removed flag is no
    // longer looked at.
    EXPECT_TRUE(http_transport_perform(transport.table, get_request(server.base_url() + "/ok"), &response).ok());
}

TEST(Http_Transport, Perform_Without_A_Slot_Is_Not_Configured) {
    Http_Response response;
    // A default Http_Transport has no function to call. This must give an error with its own
    // message and not a call through an empty slot.
    Transport_Error error = http_transport_perform(Http_Transport{}, get_request("http://127.0.0.1:1/"), &response);
    EXPECT_EQ(error.message, "HTTP transport is not configured");
}

TEST(Http_Transport, Truncated_Body_Is_A_Failure_Not_A_Partial_Success) {
    Fake_Http_Server server;
    server.server().Get("/short", [](const httplib::Request&, httplib::Response& response) {
        // Announces 1,000 bytes, sends 10 and closes the connection.
        response.set_content_provider(1000, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
            // Ten bytes of a JSON array cut off inside a string. Returning false makes httplib
            // drop the connection with 990 announced bytes still missing.
            if (offset == 0) sink.write("[{\"text\":\"", 10);
            return false;
        });
    });
    ASSERT_TRUE(server.start());
    Test_Transport transport(2000, 5000);
    Http_Response response;
    Transport_Error error = curl_send(&transport.curl, get_request(server.base_url() + "/short"), &response);
    // The head arrived in full, so judging by it alone would count this as a success. The length
    // announced there is what exposes the missing rest.
    EXPECT_FALSE(error.ok());
    EXPECT_FALSE(error.cancelled);
    EXPECT_NE(error.curl_code, 0);
    EXPECT_FALSE(response.owned);
    // The ten bytes are dropped as well, so a caller cannot try to parse the broken JSON.
    EXPECT_TRUE(response.body.empty());
}
