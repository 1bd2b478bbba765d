// Azure speech over REST against a loopback fake: the SSML on the wire, headers and path, the text
// normalisation, the checks that keep a request from leaving, the status table, the WAV check and cancel;
// and the isolated copies of the Azure and ElevenLabs providers.
#include <future>

#include "azure_speech_fakes.h"
#include "fake_elevenlabs.h"

// ---------------------------------------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------------------------------------

TEST(Azure_Speech_Text, Normalize_Table) {
    // Each row pairs raw text with the exact expected result. A lone break becomes one space, and
    // white space around it collapses into that space, so "one \ntwo" and "one\n   two" both give
    // "one two". Two or more breaks mark a paragraph and shrink to exactly two line feeds, so
    // three CR LF pairs give "\n\n". A lone break at the end vanishes with the blanks after it,
    // but a double one stays. Vertical tab and form feed count as ordinary characters.
    struct Case {
        const char* text;
        const char* normalized;
    } cases[] = {
        {"one\ntwo", "one two"},
        {"one \ntwo", "one two"},            // a break after a space adds no second space
        {"one\r\ntwo", "one two"},           // CR LF is one break
        {"one\rtwo", "one two"},
        {"one\n   two", "one two"},          // white space after a single break goes
        {"one\n\ntwo", "one\n\ntwo"},
        {"one\r\n\r\n\r\ntwo", "one\n\ntwo"},
        {"one\n \t\n  two", "one\n\n  two"},  // white space before the next paragraph stays
        {"end\n", "end"},
        {"end\n  \t", "end"},
        {"end\n\n", "end\n\n"},
        {"\nstart", " start"},
        {"no breaks at all", "no breaks at all"},
        {"", ""},
        {"a\vb\fc", "a\vb\fc"},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the raw text is printed to identify
    // the failing row.
    for (const Case& c : cases) EXPECT_EQ(normalize_speech_text(c.text), c.normalized) << c.text;
}

// ---------------------------------------------------------------------------------------------------------
// REST synthesis on the wire
// ---------------------------------------------------------------------------------------------------------

TEST_F(Azure_Speech_Fixture, Ssml_Headers_And_Path_Are_Exact) {
    // The rows cover three steps on the way to the body: XML escaping of & and <, normalisation of
    // breaks before the text is wrapped, and the signed rate. A rate of 15 is written "+15%", 0 is
    // written "+0%" with an explicit plus, and -20 keeps only its own minus.
    struct Case {
        const char* text;
        int32_t rate;
        const char* ssml;
    } cases[] = {
        {"Tom & Jerry <3", 15,
         "<speak version=\"1.0\" xml:lang=\"en-US\"><voice name=\"en-US-AvaNeural\"><prosody rate=\"+15%\">"
         "Tom &amp; Jerry &lt;3</prosody></voice></speak>"},
        {"Hallo\nWelt", 0,
         "<speak version=\"1.0\" xml:lang=\"en-US\"><voice name=\"en-US-AvaNeural\"><prosody rate=\"+0%\">"
         "Hallo Welt</prosody></voice></speak>"},
        {"a\n\n b", -20,
         "<speak version=\"1.0\" xml:lang=\"en-US\"><voice name=\"en-US-AvaNeural\"><prosody rate=\"-20%\">"
         "a\n\n b</prosody></voice></speak>"},
    };
    for (const Case& c : cases) {
        std::string wav;
        Provider_Error error = azure_rest_synthesize(client, c.text, "en-US", "en-US-AvaNeural", c.rate, &wav);
        // This must stop the test on failure, because a request that never left could leave the
        // server's list empty, and back() on an empty list is undefined.
        ASSERT_TRUE(error.ok()) << error.message;
        EXPECT_EQ(wav, fake.wav);
        // The calls run one after another, so the newest recorded request belongs to this row.
        Recorded_Request sent = server.requests().back();
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.path, "/cognitiveservices/v1");
        EXPECT_EQ(sent.body, c.ssml);
        EXPECT_EQ(header_value(sent, "Ocp-Apim-Subscription-Key"), "speech-key");
        EXPECT_EQ(header_value(sent, "Content-Type"), "application/ssml+xml; charset=utf-8");
        EXPECT_EQ(header_value(sent, "X-Microsoft-OutputFormat"), "riff-24khz-16bit-mono-pcm");
    }
    // The three headers reach the transport in this order.
    ASSERT_EQ(recorder.header_names.size(), 3u);
    std::vector<std::string> expected = {"Ocp-Apim-Subscription-Key", "Content-Type", "X-Microsoft-OutputFormat"};
    // Comparing whole vectors also catches an extra or missing header. The server-side lookups
    // above go by name and would not notice a changed order.
    for (const auto& names : recorder.header_names) EXPECT_EQ(names, expected);
}

TEST(Azure_Speech_Rest, Region_Builds_The_Public_Host) {
    Azure_Config config;
    config.speech_region = "westeurope";
    EXPECT_EQ(azure_speech_base_url(config), "https://westeurope.tts.speech.microsoft.com");
    // The region from above is still set, so this shows that an explicit endpoint wins over it.
    // The trailing slash is dropped, because request paths such as "/cognitiveservices/v1" bring
    // their own.
    config.speech_option = "http://127.0.0.1:9/";
    EXPECT_EQ(azure_speech_base_url(config), "http://127.0.0.1:9");
}

// Every bad row must fail with the same message from both synthesis and the voice catalog, before
// the transport is called at all.
TEST(Azure_Speech_Rest, Nothing_Leaves_Without_Usable_Credentials) {
    struct Case {
        const char* key;
        // The region becomes part of the host name, so a slash or # in it would end the host early
        // and send the request elsewhere. The key becomes a header value, where CR LF would begin
        // another header line. The last row shows that a malformed region is refused even when an
        // endpoint makes the region unnecessary.
        const char* region;
        const char* endpoint;
        const char* message;
    } cases[] = {
        {"", "westus", "", "Azure Speech credentials are not configured"},
        {"k", "", "", "Azure Speech credentials are not configured"},
        {"k", "a/b", "", "Azure Speech key or region contains invalid characters"},
        {"k", "evil.example.com#", "", "Azure Speech key or region contains invalid characters"},
        {"k\r\nX-Injected: 1", "westus", "", "Azure Speech key or region contains invalid characters"},
        {"k", "west\nus", "http://127.0.0.1:9", "Azure Speech key or region contains invalid characters"},
    };
    for (const Case& c : cases) {
        // A new transport for each row starts the call count at zero, so the check below concerns
        // this row alone.
        Fake_Transport transport;
        Azure_Config config;
        config.speech_option = c.endpoint;
        Azure_Client* client = azure_client_create(config, transport.table());
        // The result is not checked here; the row is judged by the errors of the two calls that
        // follow.
        azure_client_set_credentials(client, "", "", c.key, c.region);
        std::string wav;
        Provider_Error error = azure_rest_synthesize(client, "Hello", "en-US", "en-US-AvaNeural", 0, &wav);
        EXPECT_EQ(error.kind, Provider_Error_Kind::Configuration) << c.region;
        EXPECT_EQ(error.message, c.message) << c.region;
        std::vector<Catalog_Voice> voices;
        error = azure_voice_catalog(client, false, &voices);
        EXPECT_EQ(error.message, c.message) << c.region;
        EXPECT_EQ(transport.calls, 0) << c.region;
        azure_client_destroy(client);
    }
    // An endpoint alone is enough; the region may then be empty.
    Fake_Transport transport;
    // The reply has to carry a real WAV, since a 200 with any other body is turned into an invalid
    // audio error.
    transport.reply = [](const Http_Request&) { return Http_Response{200, fake_speech_wav(), "", 0, true}; };
    Azure_Config config;
    config.speech_option = "http://speech.test";
    Azure_Client* client = azure_client_create(config, transport.table());
    azure_client_set_credentials(client, "", "", "k", "");
    std::string wav;
    EXPECT_TRUE(azure_rest_synthesize(client, "Hi", "en-US", "v", 0, &wav).ok());
    ASSERT_EQ(transport.requests.size(), 1u);
    EXPECT_EQ(transport.requests[0].url, "http://speech.test/cognitiveservices/v1");
    // Text, language and voice are required.
    EXPECT_EQ(azure_rest_synthesize(client, "", "en-US", "v", 0, &wav).message, "speech text, locale, and voice are required");
    EXPECT_EQ(azure_rest_synthesize(client, "Hi", "", "v", 0, &wav).message, "speech text, locale, and voice are required");
    EXPECT_EQ(azure_rest_synthesize(client, "Hi", "en-US", "", 0, &wav).message, "speech text, locale, and voice are required");
    // The count is still the one from the successful call, so the three calls with an empty
    // argument were refused before reaching the transport.
    EXPECT_EQ(transport.calls, 1);
    azure_client_destroy(client);
}

// Checks how an HTTP status becomes an error kind and where the message comes from. An error
// message in the JSON body is passed through, as with "bad ssml", while an empty body gives the
// general text. A 200 is not enough for success: the body must also pass the WAV check, which has
// its own message.
TEST_F(Azure_Speech_Fixture, Status_Table_And_Invalid_Audio) {
    struct Case {
        int status;
        const char* body;
        Provider_Error_Kind kind;
        const char* message;
    } cases[] = {
        {400, R"({"error":{"message":"bad ssml"}})", Provider_Error_Kind::Unsupported_Language, "bad ssml"},
        {401, "", Provider_Error_Kind::Authentication, "Azure request failed"},
        {403, "", Provider_Error_Kind::Authentication, "Azure request failed"},
        {429, "", Provider_Error_Kind::Rate_Limited, "Azure request failed"},
        {500, "", Provider_Error_Kind::Network, "Azure request failed"},
        {503, "", Provider_Error_Kind::Network, "Azure request failed"},
        {404, "", Provider_Error_Kind::Invalid_Response, "Azure request failed"},
        {200, "not a wav", Provider_Error_Kind::Invalid_Response, "Azure speech returned invalid audio"},
        {200, "RIFF\x24\0\0\0WAVE", Provider_Error_Kind::Invalid_Response, "Azure speech returned invalid audio"},
    };
    for (const Case& c : cases) {
        // Both fields are overwritten for each row before its request starts, so nothing carries
        // over from the row before.
        fake.synthesis_status = c.status;
        fake.synthesis_body = c.body;
        // Old content in the output shows that a failed call clears it, so a caller cannot play
        // audio left from an earlier request.
        std::string wav = "stale";
        Provider_Error error = azure_rest_synthesize(client, "Hello", "en-US", "en-US-AvaNeural", 0, &wav);
        EXPECT_EQ(error.kind, c.kind) << c.status;
        EXPECT_EQ(error.message, c.message) << c.status;
        EXPECT_TRUE(wav.empty()) << c.status;
    }
}

TEST_F(Azure_Speech_Fixture, Cancel_Mid_Transfer_Gives_Cancelled) {
    fake.hold = true;
    // The async policy forces a separate thread. A deferred task would start only at get(), and
    // the wait below would run into its time limit.
    auto result = std::async(std::launch::async, [&] {
        std::string wav;
        return azure_rest_synthesize(client, "Hello", "en-US", "en-US-AvaNeural", 0, &wav);
    });
    // Cancelling only once the server holds the request makes this a cancel in mid-transfer rather
    // than one that comes before the request begins.
    wait_for([&] { return fake.held.load() == 1; });
    azure_client_cancel(client);
    Provider_Error error = result.get();
    EXPECT_EQ(error.kind, Provider_Error_Kind::Cancelled);
    EXPECT_EQ(error.message, "Azure request cancelled");
    fake.hold = false;
}

// ---------------------------------------------------------------------------------------------------------
// Isolated copies
// ---------------------------------------------------------------------------------------------------------

TEST_F(Azure_Speech_Fixture, Cancelling_An_Isolated_Copy_Leaves_The_Shared_Request_Running) {
    Speech_Provider copy;
    ASSERT_TRUE(azure_bind_isolated(client, &copy));
    // The copy uses the same function as the shared client; the isolation lies entirely in the
    // separate data pointer checked below.
    EXPECT_EQ(copy.synthesize, azure_rest_synthesize);
    EXPECT_EQ(copy.synthesize_timed, nullptr);  // REST gives no timings
    EXPECT_NE(copy.data, client);

    fake.hold = true;
    auto shared = std::async(std::launch::async, [&] {
        std::string wav;
        return azure_rest_synthesize(client, "shared", "en-US", "en-US-AvaNeural", 0, &wav);
    });
    // Waiting for the shared request first, then for a count of two, ensures both are in flight
    // when the copy is cancelled.
    wait_for([&] { return fake.held.load() == 1; });
    auto isolated = std::async(std::launch::async, [&] {
        std::string wav;
        return copy.synthesize(copy.data, "isolated", "en-US", "en-US-AvaNeural", 0, &wav);
    });
    wait_for([&] { return fake.held.load() == 2; });
    speech_provider_cancel(copy);
    // The hold is still on here, so the isolated call can only end through its cancel. Lifting the
    // hold afterwards lets the shared request finish normally.
    Provider_Error isolated_error = isolated.get();
    EXPECT_EQ(isolated_error.kind, Provider_Error_Kind::Cancelled);
    fake.hold = false;
    Provider_Error shared_error = shared.get();
    EXPECT_TRUE(shared_error.ok()) << shared_error.message;

    // A cancelled copy stays cancelled and sends nothing.
    size_t sent = server.request_count();
    std::string wav;
    EXPECT_EQ(copy.synthesize(copy.data, "again", "en-US", "en-US-AvaNeural", 0, &wav).kind, Provider_Error_Kind::Cancelled);
    EXPECT_EQ(server.request_count(), sent);
    speech_provider_release(&copy);
    // The shared client is untouched by the release.
    EXPECT_TRUE(azure_rest_synthesize(client, "after", "en-US", "en-US-AvaNeural", 0, &wav).ok());
}

TEST_F(Azure_Speech_Fixture, Isolated_Copy_Keeps_Its_Credentials_And_Goes_Stale_For_The_Catalog) {
    Speech_Provider copy;
    ASSERT_TRUE(azure_bind_isolated(client, &copy));
    // The key changes after the copy was bound. Speech through the copy still goes out with the
    // old key, but its catalog call is refused as cancelled although nobody cancelled the copy.
    azure_client_set_credentials(client, "", "", "new-key", "westus");
    std::string wav;
    ASSERT_TRUE(copy.synthesize(copy.data, "Hi", "en-US", "en-US-AvaNeural", 0, &wav).ok());
    EXPECT_EQ(header_value(server.requests().back(), "Ocp-Apim-Subscription-Key"), "speech-key");
    std::vector<Catalog_Voice> voices;
    Provider_Error error = copy.voice_catalog(copy.data, false, &voices);
    EXPECT_EQ(error.kind, Provider_Error_Kind::Cancelled);
    EXPECT_EQ(error.message, "Azure voice request cancelled");
    speech_provider_release(&copy);
}

TEST(Isolated_Transport, Refuses_After_Cancel_And_Reports_A_Missing_Transport) {
    // With nothing wrapped the call returns an error that is not marked as cancelled, so callers
    // can tell the two cases apart.
    Isolated_Transport empty;
    Http_Response response;
    Transport_Error error = isolated_transport_perform(&empty, Http_Request{}, &response);
    EXPECT_EQ(error.message, "HTTP transport unavailable");
    EXPECT_FALSE(error.cancelled);

    Fake_Transport fake;
    Isolated_Transport wrapper;
    wrapper.wrapped = fake.table();
    // The request arrives with a flag of its own. The wrapper must put its cancel flag in that
    // place before forwarding, or cancelling the wrapper would not reach a request already
    // running.
    std::atomic<int32_t> callers_flag{0};
    Http_Request request;
    request.cancelled = &callers_flag;
    fake.reply = [&](const Http_Request& seen) {
        EXPECT_EQ(seen.cancelled, &wrapper.cancel_flag);  // the request watches the wrapper's flag
        return Http_Response{200, "", "", 0, true};
    };
    EXPECT_TRUE(isolated_transport_perform(&wrapper, request, &response).ok());
    isolated_transport_cancel(&wrapper);
    error = isolated_transport_perform(&wrapper, request, &response);
    EXPECT_EQ(error.message, "HTTP request cancelled");
    EXPECT_TRUE(error.cancelled);
    // Only the request before the cancel got through; the refused one stopped in the wrapper.
    EXPECT_EQ(fake.calls, 1);
    EXPECT_EQ(fake.cancels, 0);  // the shared transport is never cancelled
}

TEST(ElevenLabs_Isolated, A_Cancelled_Copy_Sends_Nothing_And_The_Shared_Client_Still_Speaks) {
    Fake_Http_Server server;
    Fake_ElevenLabs fake;
    fake.install(server);
    ASSERT_TRUE(server.start());
    {
        Test_Transport transport(5000, 30000);
        ElevenLabs_Client client;
        ASSERT_TRUE(elevenlabs_client_init(&client, server.base_url(), transport.table));
        ASSERT_TRUE(elevenlabs_client_set_api_key(&client, "shared-key"));
        // The copy is bound through the provider table, the way a caller that knows only the table
        // would do it.
        Speech_Provider table = elevenlabs_speech_table(&client);
        Speech_Provider copy;
        ASSERT_TRUE(table.bind_isolated(table.data, &copy));
        ASSERT_NE(copy.release, nullptr);
        ASSERT_TRUE(elevenlabs_client_set_api_key(&client, "changed-key"));  // the copy keeps its own
        std::string wav, alignment;
        ASSERT_TRUE(copy.synthesize_timed(copy.data, "Hi", "en", "SKJbjOMrv5FZemHNDPeq", 0, &wav, &alignment).ok());
        EXPECT_EQ(header_value(server.requests().back(), "xi-api-key"), "shared-key");
        speech_provider_cancel(copy);
        // Counted after the cancel, so an equal count below proves the second call sent nothing.
        size_t sent = server.request_count();
        Provider_Error error = copy.synthesize_timed(copy.data, "Hi", "en", "SKJbjOMrv5FZemHNDPeq", 0, &wav, &alignment);
        EXPECT_EQ(error.kind, Provider_Error_Kind::Cancelled);
        EXPECT_EQ(server.request_count(), sent);
        speech_provider_release(&copy);
        EXPECT_TRUE(elevenlabs_synthesize_timed(&client, "Hi", "en", "SKJbjOMrv5FZemHNDPeq", 0, &wav, &alignment).ok());
        // The client goes before the transport it was given, which ends with this block, and the
        // server stops last.
        elevenlabs_client_destroy(&client);
    }
    server.stop();
}
