// The loopback HTTP fake that tests of outside services stand on.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include "fake_http_server.h"

// Starts the fake server, posts to it with a real libcurl client, then compares both the reply and
// the request the fake recorded. The callback gathers the body and returns the full byte count, as
// libcurl fails a transfer on any other number.
static size_t append_body(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

TEST(Fake_Http_Server, AnswersOnLoopbackAndRecordsRequests) {
    Fake_Http_Server fake;
    // Echoing the body behind a prefix proves that the handler saw what was sent.
    fake.server().Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content("got:" + request.body, "text/plain");
    });
    ASSERT_TRUE(fake.start());
    ASSERT_GT(fake.port(), 0);

    CURL* curl = curl_easy_init();
    std::string body;
    std::string url = fake.base_url() + "/echo?x=1";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Setting the fields makes this a POST; libcurl keeps the pointer without copying.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "hello");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // Bypasses any proxy set in the environment.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);

    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "got:hello");
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/echo");
    EXPECT_EQ(requests[0].query, "x=1");
    EXPECT_EQ(requests[0].body, "hello");
}

