// The Azure Translator client against a loopback server: request shape, reply parsing, status mapping,
// lookups with their fallback, cancel and credential changes.
#include <nlohmann/json.hpp>

#include "provider_test_support.h"

using json = nlohmann::json;

// A client pointed at the loopback server and driven through the fixture's own transport table, so
// a test sees the bytes that really went out and decides what comes back. Tests set the answer
// with reply for one canned response or with handle for an answer that depends on the path, then
// call the client and compare the recorded requests.
struct Azure_Fixture : Loopback_Service_Fixture {
    Azure_Client* client = nullptr;

    void SetUp() override {
        request_id_header = "X-RequestId";
        // The service has to run before the client is built, because its base URL becomes the
        // client's endpoint.
        start_service();
        Azure_Config config;
        config.endpoint = server.base_url();
        client = azure_client_create(config, transport->table);
        // Tests that need other credentials replace this key and region by calling the setter
        // again.
        ASSERT_TRUE(azure_client_set_credentials(client, "secret-key", "westeurope", "", ""));
    }
    void TearDown() override {
        // The client goes before the service, since it was created on the service's transport
        // table.
        azure_client_destroy(client);
        stop_service();
    }
};

// One canned reply serves both calls here, so the differences between the two recorded requests
// come from the source language alone.
TEST_F(Azure_Fixture, Translate_Sends_The_Documented_Request) {
    reply(200, R"([{"detectedLanguage":{"language":"en","score":1},"translations":[{"text":"Hallo","to":"de"}]}])");
    Translation_Result result;
    Provider_Error error = azure_translate(client, "Hello \"you\"", "auto", "de", &result);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(result.text, "Hallo");
    EXPECT_EQ(result.source_language, "en");
    EXPECT_FLOAT_EQ(result.score, 1.0f);
    EXPECT_TRUE(result.detected);
    // The reply was given no id, so the result carries an empty one rather than a made-up value.
    EXPECT_EQ(result.request_id, "");

    // An explicit source adds from=fr to the query. With "auto" above, the parameter is left out
    // altogether and the service is left to detect the language.
    ASSERT_TRUE(azure_translate(client, "Bonjour", "fr", "de", &result).ok());
    std::vector<Recorded_Request> seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/translate");
    EXPECT_EQ(seen[0].query, "api-version=3.0&to=de");
    EXPECT_EQ(seen[1].query, "api-version=3.0&from=fr&to=de");
    // The quotes in the text must arrive JSON-escaped, or they would end the string early and
    // break the body.
    EXPECT_EQ(seen[0].body, R"([{"text":"Hello \"you\""}])");
    EXPECT_EQ(header_value(seen[0], "Ocp-Apim-Subscription-Key"), "secret-key");
    EXPECT_EQ(header_value(seen[0], "Ocp-Apim-Subscription-Region"), "westeurope");
    EXPECT_EQ(header_value(seen[0], "Content-Type"), "application/json; charset=utf-8");
}

// Every operation of the client sends a POST to its own path with api-version 3.0, the languages the
// operation sets, the key, region and content-type headers, and the texts as a JSON array; each reads a
// reply of the service's shape.
TEST_F(Azure_Fixture, Every_Operation_Sends_Its_Request_And_Reads_Its_Reply) {
    // Answers by path, so one handler can serve the four operations and a call sent to the wrong
    // path would get a reply of the wrong shape.
    handle = [](const httplib::Request& request, httplib::Response& response) {
        if (request.path == "/detect") {
            response.set_content(R"([{"language":"de","score":0.5,"isTranslationSupported":true,)"
                                 R"("isTransliterationSupported":false}])",
                                 "application/json");
        } else if (request.path == "/dictionary/lookup") {
            response.set_content(R"([{"normalizedSource":"hund","displaySource":"Hund","translations":[)"
                                 R"({"normalizedTarget":"dog","displayTarget":"dog","posTag":"NOUN","confidence":0.9,)"
                                 R"("prefixWord":"","backTranslations":[]}]}])",
                                 "application/json");
        } else {
            // One translation per text sent.
            json texts = json::parse(request.body, nullptr, false);
            // The parse runs with exceptions off: a malformed body yields a discarded value,
            // is_array is then false, the loop is skipped and the answer is an empty array instead
            // of a throw inside the server's thread.
            json reply = json::array();
            for (size_t i = 0; texts.is_array() && i < texts.size(); i++) {
                // Texts are answered by position, so "a" and "b" come back as "t0" and "t1". The
                // explicit json::array keeps the one-element list an array, as nlohmann turns a
                // brace list of string-keyed pairs into an object.
                reply.push_back({{"detectedLanguage", {{"language", "de"}, {"score", 1.0}}},
                                 {"translations", json::array({{{"text", "t" + std::to_string(i)}, {"to", "en"}}})}});
            }
            response.set_content(reply.dump(), "application/json");
        }
    };
    std::vector<std::string> pair{"a", "b"};
    // One operation and the request it must produce. The operation checks its own output and
    // returns the error, while the loop below compares path, query, body and headers in the same
    // way for each case.
    struct Case {
        const char* name;
        std::function<Provider_Error()> operation;
        std::string path;
        std::string query;
        std::string body;
    };
    std::vector<Case> cases{
        {"detect",
         [&] {
             std::string language;
             float score = 0;
             Provider_Error error = azure_detect(client, "Hund", &language, &score);
             EXPECT_EQ(language, "de");
             return error;
         },
         "/detect", "api-version=3.0", R"([{"text":"Hund"}])"},
        {"translate",
         [&] {
             Translation_Result result;
             // With "de" given as the source, the query must carry from=de even though the handler
             // also reports a detected language.
             Provider_Error error = azure_translate(client, "Hund", "de", "en", &result);
             EXPECT_EQ(result.text, "t0");
             return error;
         },
         "/translate", "api-version=3.0&from=de&to=en", R"([{"text":"Hund"}])"},
        {"batch",
         [&] {
             std::vector<Translation_Result> results;
             Provider_Error error = azure_translate_batch(client, pair, "auto", "en", &results);
             // Two texts travel in one request and come back as two results; the loop's count
             // check would fail if they were sent one by one.
             EXPECT_EQ(results.size(), 2u);
             return error;
         },
         "/translate", "api-version=3.0&to=en", R"([{"text":"a"},{"text":"b"}])"},
        {"lookup",
         [&] {
             // The context around the word and its sentence are filled in on purpose: the expected
             // body holds "Hund" alone, so none of that context is sent.
             Dictionary_Lookup lookup{"Hund", "Der ", " bellt.", "Der Hund bellt.", "de", "en"};
             Dictionary_Result result;
             Provider_Error error = azure_lookup(client, &lookup, &result);
             // The lemma comes from displaySource ("Hund"), not from the lower-case
             // normalizedSource ("hund").
             EXPECT_EQ(result.lemma, "Hund");
             EXPECT_EQ(result.senses.size(), 1u);
             return error;
         },
         "/dictionary/lookup", "api-version=3.0&from=de&to=en", R"([{"text":"Hund"}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server's record grows over the cases, so each case is measured against the count at
        // its own start.
        size_t before = server.request_count();
        Provider_Error error = c.operation();
        ASSERT_TRUE(error.ok()) << error.message;
        std::vector<Recorded_Request> seen = server.requests();
        // A fatal check, as back() on the next line needs a recorded request.
        ASSERT_EQ(seen.size(), before + 1);  // one request, no fallback
        const Recorded_Request& request = seen.back();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, c.path);
        EXPECT_EQ(request.query, c.query);
        EXPECT_EQ(request.body, c.body);
        EXPECT_EQ(header_value(request, "Ocp-Apim-Subscription-Key"), "secret-key");
        EXPECT_EQ(header_value(request, "Ocp-Apim-Subscription-Region"), "westeurope");
        EXPECT_EQ(header_value(request, "Content-Type"), "application/json; charset=utf-8");
    }
}

// An empty region leaves the header out instead of sending it blank. Language codes are
// percent-encoded, so "en&x=1" becomes en%26x%3D1 and stays one value; unencoded it would add a
// parameter x to the query.
TEST_F(Azure_Fixture, Empty_Region_Sends_No_Region_Header_And_Codes_Are_Encoded) {
    ASSERT_TRUE(azure_client_set_credentials(client, "secret-key", "", "", ""));
    reply(200, R"([{"translations":[{"text":"x","to":"zh-Hans"}]}])");
    Translation_Result result;
    ASSERT_TRUE(azure_translate(client, "a", "en&x=1", "zh-Hans", &result).ok());
    std::vector<Recorded_Request> seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(has_header(seen[0], "Ocp-Apim-Subscription-Region"));
    EXPECT_EQ(seen[0].query, "api-version=3.0&from=en%26x%3D1&to=zh-Hans");
    // No detected language: the requested source stands, with full confidence.
    EXPECT_EQ(result.source_language, "en&x=1");
    EXPECT_FLOAT_EQ(result.score, 1.0f);
    EXPECT_FALSE(result.detected);
}

// A score counts when it is a JSON number within range: 1 and 0.75 are kept, while 1.5, -1 and a
// quoted "0.5" become 0 and clear the detected mark. The language in the reply is still used in
// those cases. With an explicit source ("fr") the valid 0.9 is kept, but the result is not marked
// as detected, because nobody asked for detection.
TEST_F(Azure_Fixture, Detected_Score_Validity) {
    // The score is raw JSON text pasted into the reply, which is how the quoted "0.5" reaches the
    // parser as a string and not as a number.
    struct Case {
        std::string score;
        std::string source;
        float expected;
        bool detected;
    };
    for (const Case& c : std::vector<Case>{{"1", "auto", 1.0f, true},
                                           {"0.75", "", 0.75f, true},
                                           {"1.5", "auto", 0.0f, false},
                                           {"-1", "auto", 0.0f, false},
                                           {"\"0.5\"", "auto", 0.0f, false},
                                           {"0.9", "fr", 0.9f, false}}) {
        reply(200, R"([{"detectedLanguage":{"language":"en","score":)" + c.score +
                       R"(},"translations":[{"text":"x","to":"de"}]}])");
        Translation_Result result;
        ASSERT_TRUE(azure_translate(client, "a", c.source, "de", &result).ok()) << c.score;
        // This holds for the "fr" case as well: a single translation reports the language the
        // service named over the one requested. The batch call differs, as its test shows.
        EXPECT_EQ(result.source_language, "en");
        EXPECT_FLOAT_EQ(result.score, c.expected) << c.score;
        EXPECT_EQ(result.detected, c.detected) << c.score;
    }
}

// The status alone picks the kind, and the body supplies the message. When the body is empty, is
// not JSON or has an empty message, the general text "Azure request failed" stands in, so the
// caller never gets a blank error.
TEST_F(Azure_Fixture, Http_Status_Maps_To_Kind_And_Message) {
    struct Case {
        int status;
        std::string body;
        Provider_Error_Kind kind;
        std::string message;
    };
    // The error code appears once as a number (400036) and elsewhere as a string; the message must
    // be read in both forms. Statuses without a meaning of their own, here 404 and 302, end as
    // Invalid_Response, while 500 and 503 count as Network.
    for (const Case& c : std::vector<Case>{
             {400, R"({"error":{"code":400036,"message":"The target language is not valid."}})",
              Provider_Error_Kind::Unsupported_Language, "The target language is not valid."},
             {401, R"({"error":{"code":"401000","message":"Bad key"}})", Provider_Error_Kind::Authentication, "Bad key"},
             {403, "", Provider_Error_Kind::Authentication, "Azure request failed"},
             {429, R"({"error":{"code":"429000","message":"Too many requests"}})", Provider_Error_Kind::Rate_Limited,
              "Too many requests"},
             {503, "", Provider_Error_Kind::Network, "Azure request failed"},
             {500, "not json", Provider_Error_Kind::Network, "Azure request failed"},
             {404, R"({"error":{"message":""}})", Provider_Error_Kind::Invalid_Response, "Azure request failed"},
             {302, "", Provider_Error_Kind::Invalid_Response, "Azure request failed"}}) {
        reply(c.status, c.body);
        Translation_Result result;
        Provider_Error error = azure_translate(client, "a", "", "de", &result);
        EXPECT_EQ(error.kind, c.kind) << c.status;
        EXPECT_EQ(error.message, c.message) << c.status;
        EXPECT_EQ(error.extra, 0);
        // A failed call must leave no text that could be shown as a translation.
        EXPECT_TRUE(result.text.empty());
    }
}

// Each body arrives with status 200, so the parser alone has to refuse it: a cut-off array, an
// empty array, an object where an array belongs, an item without translations, a text that is a
// number, and an empty body.
TEST_F(Azure_Fixture, Bad_Replies_Are_Invalid_Responses) {
    for (const std::string& body : {std::string("[{\"translations\":[{\"text\":\"x\""), std::string("[]"),
                                    std::string("{\"translations\":[]}"), std::string("[{\"translations\":[]}]"),
                                    std::string("[{\"translations\":[{\"text\":5}]}]"), std::string("")}) {
        reply(200, body);
        Translation_Result result;
        Provider_Error error = azure_translate(client, "a", "", "de", &result);
        EXPECT_EQ(error.kind, Provider_Error_Kind::Invalid_Response) << body;
        EXPECT_EQ(error.message, "Azure translate returned invalid JSON") << body;
        EXPECT_TRUE(result.text.empty());
    }
}

TEST_F(Azure_Fixture, Batch_Request_Results_And_Mismatches) {
    // Three items with different detection data: a valid score of 0.5, a score of 2 that is out of
    // range, and no detection at all. The id passed last must show up in the results.
    reply(200,
          R"([{"detectedLanguage":{"language":"en","score":0.5},"translations":[{"text":"A","to":"de"}]},)"
          R"({"detectedLanguage":{"language":"fr","score":2},"translations":[{"text":"B","to":"de"}]},)"
          R"({"translations":[{"text":"C","to":"de"}]}])",
          "batch-7");
    std::vector<std::string> texts{"a", "b", "c"};
    std::vector<Translation_Result> results;
    ASSERT_TRUE(azure_translate_batch(client, texts, "", "de", &results).ok());
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].text, "A");
    EXPECT_EQ(results[0].source_language, "en");
    EXPECT_TRUE(results[0].detected);
    // The out-of-range score costs the item its score and its detected mark, but not its language.
    EXPECT_EQ(results[1].source_language, "fr");
    EXPECT_FALSE(results[1].detected);
    EXPECT_FLOAT_EQ(results[1].score, 0.0f);
    // Nothing was detected and the requested source was empty, so there is no language to report.
    EXPECT_EQ(results[2].source_language, "");
    // Checked on the last item, to show that the id of the one response reaches past the first
    // result.
    EXPECT_EQ(results[2].request_id, "batch-7");
    EXPECT_EQ(server.requests().back().body, R"([{"text":"a"},{"text":"b"},{"text":"c"}])");

    // The same reply with an explicit source: the first item now reports "es" with score 1,
    // although the reply says "en" with 0.5. In a batch the requested source wins over the
    // detected one.
    ASSERT_TRUE(azure_translate_batch(client, texts, "es", "de", &results).ok());
    EXPECT_EQ(results[0].source_language, "es");
    EXPECT_FLOAT_EQ(results[0].score, 1.0f);
    EXPECT_FALSE(results[0].detected);

    struct Case {
        std::string body;
        std::string message;
    };
    // The first body has two items for three texts. The second has the right count, but its middle
    // item holds no translation, which would leave one text unanswered. The third is cut off.
    for (const Case& c : std::vector<Case>{
             {R"([{"translations":[{"text":"A"}]},{"translations":[{"text":"B"}]}])",
              "Azure batch translate response count did not match request count"},
             {R"([{"translations":[{"text":"A"}]},{"translations":[]},{"translations":[{"text":"C"}]}])",
              "Azure batch translate response was missing a translation"},
             {R"([{"translations":[{"text":"A"}]},)", "Azure batch translate returned invalid JSON"}}) {
        reply(200, c.body);
        Provider_Error error = azure_translate_batch(client, texts, "", "de", &results);
        EXPECT_EQ(error.kind, Provider_Error_Kind::Invalid_Response);
        EXPECT_EQ(error.message, c.message);
        // The vector still held the three results of the call above, so this also shows that a
        // failed batch clears old results and hands back no partial ones.
        EXPECT_TRUE(results.empty());
    }

    // Both calls below are settled without a request: an empty batch succeeds with empty results,
    // and an empty target language is refused. The count taken here proves that nothing was sent.
    size_t before = server.request_count();
    EXPECT_TRUE(azure_translate_batch(client, std::vector<std::string>{}, "", "de", &results).ok());
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(azure_translate_batch(client, texts, "", "", &results).message, "target language is not configured");
    EXPECT_EQ(server.request_count(), before);
}

TEST_F(Azure_Fixture, Detect_Request_And_Reply) {
    reply(200, R"([{"language":"ja","score":0.98,"isTranslationSupported":true}])");
    std::string language;
    float score = 0;
    ASSERT_TRUE(azure_detect(client, "日本語", &language, &score).ok());
    EXPECT_EQ(language, "ja");
    EXPECT_NEAR(score, 0.98f, 1e-6);
    EXPECT_EQ(server.requests().back().path, "/detect");
    EXPECT_EQ(server.requests().back().query, "api-version=3.0");
    EXPECT_EQ(server.requests().back().body, R"([{"text":"日本語"}])");
    // An empty array, a language that is not a string, and a cut-off reply.
    for (const std::string& body : {std::string("[]"), std::string("[{\"language\":1}]"), std::string("[{")}) {
        reply(200, body);
        Provider_Error error = azure_detect(client, "x", &language, &score);
        EXPECT_EQ(error.message, "Azure detect returned invalid JSON") << body;
        // The variable held "ja" from the call above, so a failed detect has to clear it;
        // otherwise the caller could take the old language for the new answer.
        EXPECT_TRUE(language.empty());
    }
}

TEST_F(Azure_Fixture, Missing_Or_Unsafe_Credentials_Never_Reach_The_Network) {
    // The setter accepts an empty key and returns true; the lack of one is reported when a request
    // is attempted.
    ASSERT_TRUE(azure_client_set_credentials(client, "", "westeurope", "", ""));
    Translation_Result result;
    Provider_Error error = azure_translate(client, "a", "", "de", &result);
    EXPECT_EQ(error.kind, Provider_Error_Kind::Configuration);
    EXPECT_EQ(error.message, "Azure Translator credentials are not configured");
    EXPECT_FALSE(azure_client_configured(client));

    // A line break in a key or region would end the header line early and turn the rest into a
    // header of its own. The setter stores such values and the request refuses them. The NUL case
    // needs the explicit length 4, since a plain C string would stop at the NUL and leave the
    // valid key "k".
    for (auto [key, region] : std::vector<std::pair<std::string, std::string>>{
             {"key\r\nX-Evil: 1", "westeurope"}, {"key", "west\neurope"}, {std::string("k\0ey", 4), ""}}) {
        ASSERT_TRUE(azure_client_set_credentials(client, key, region, "", ""));
        error = azure_translate(client, "a", "", "de", &result);
        EXPECT_EQ(error.kind, Provider_Error_Kind::Configuration);
        EXPECT_EQ(error.message, "Azure Translator key or region contains invalid characters");
    }
    // The count covers the whole test, the empty key included.
    EXPECT_EQ(server.request_count(), 0u);
    // A null client gives an ordinary error instead of being dereferenced.
    EXPECT_EQ(azure_translate(nullptr, "a", "", "de", &result).message, "Azure client is not configured");
}

// Each change of credentials raises the generation by one, even a change to an unusable key, so a
// caller can tell that settings differ from those it saw before.
TEST_F(Azure_Fixture, Credentials_Bump_Generation_And_Keep_Endpoint) {
    uint64_t before = azure_settings_generation(client);
    ASSERT_TRUE(azure_client_set_credentials(client, "  ", "", "sk", "sr"));
    EXPECT_EQ(azure_settings_generation(client), before + 1);
    EXPECT_FALSE(azure_client_configured(client));  // blank key
    ASSERT_TRUE(azure_client_set_credentials(client, "k", "", "sk", "sr"));
    EXPECT_TRUE(azure_client_configured(client));
    // The setter takes no endpoint, so the one given at creation must survive both calls.
    EXPECT_EQ(client->config.endpoint, server.base_url());
    EXPECT_EQ(client->config.speech_key, "sk");
    EXPECT_EQ(azure_settings_generation(nullptr), 0u);
    EXPECT_FALSE(azure_client_configured(nullptr));
    EXPECT_EQ(azure_translation_cache_identity(client), "");

    // A config left at its defaults receives the default endpoint. The generation starts at 1,
    // which keeps it apart from the 0 reported for a null client.
    Azure_Client* fresh = azure_client_create(Azure_Config{}, Http_Transport{});
    EXPECT_EQ(fresh->config.endpoint, azure_default_endpoint);
    EXPECT_EQ(azure_settings_generation(fresh), 1u);
    Translation_Result result;
    // This client was given neither credentials nor a transport, and the absent transport is the
    // fault that gets reported.
    EXPECT_EQ(azure_translate(fresh, "a", "", "de", &result).message, "HTTP transport is not configured");
    azure_client_destroy(fresh);
}

// The service offers eight senses, M0 to M7, and the lookup keeps the first five in the order
// received.
TEST_F(Azure_Fixture, Lookup_Uses_Dictionary_And_Keeps_Five_Senses) {
    handle = [](const httplib::Request& request, httplib::Response& response) {
        std::string translations;
        for (int i = 0; i < 8; i++) {
            if (i) translations += ',';
            // The normalized and display forms differ in case ("m0" and "M0"), so the check on the
            // meanings below tells which of the two was read.
            translations += R"({"normalizedTarget":"m)" + std::to_string(i) + R"(","displayTarget":"M)" +
                            std::to_string(i) + R"(","posTag":"NOUN","confidence":0.5})";
        }
        // The id comes under a different header name from the one the fixture sets, and the lookup
        // must pick it up all the same.
        response.set_header("apim-request-id", "dict-1");
        response.set_content(R"([{"normalizedSource":"hund","displaySource":"Hund","translations":[)" + translations +
                                 "]}]",
                             "application/json");
    };
    Dictionary_Lookup lookup;
    lookup.selected_text = " Hund ";
    lookup.source_language = "de";
    lookup.target_language = "en";
    Dictionary_Result result;
    Provider_Error error = azure_lookup(client, &lookup, &result);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(result.lemma, "Hund");
    ASSERT_EQ(result.senses.size(), 5u);
    for (int i = 0; i < 5; i++) EXPECT_EQ(result.senses[i].meaning, "M" + std::to_string(i));
    EXPECT_EQ(result.senses[0].part_of_speech, "NOUN");
    EXPECT_EQ(result.request_id, "dict-1");
    EXPECT_EQ(result.contract_version, "azure-dictionary-v1");
    EXPECT_EQ(result.provider, Dictionary_Service_Provider::Azure);
    EXPECT_FALSE(result.fallback);
    Recorded_Request seen = server.requests().back();
    EXPECT_EQ(seen.path, "/dictionary/lookup");
    EXPECT_EQ(seen.query, "api-version=3.0&from=de&to=en");
    EXPECT_EQ(seen.body, R"([{"text":" Hund "}])");  // the selection is sent untrimmed
}

// When the dictionary cannot answer, the lookup sends the word to /translate and returns that text
// as a single sense. Such a sense has no part of speech and the result no lemma, but the contract
// version is the same as for a dictionary answer.
TEST_F(Azure_Fixture, Lookup_Falls_Back_To_Plain_Translation) {
    handle = [](const httplib::Request& request, httplib::Response& response) {
        if (request.path == "/dictionary/lookup") {
            // A 400 is the status an unsupported language pair maps to, which the lookup takes as
            // a reason to fall back and not as a failure.
            response.status = 400;
            response.set_content(R"({"error":{"message":"pair not supported"}})", "application/json");
            return;
        }
        response.set_content(R"([{"translations":[{"text":"dog","to":"en"}]}])", "application/json");
    };
    Dictionary_Lookup lookup;
    lookup.selected_text = "Hund";
    lookup.source_language = "de";
    lookup.target_language = "en";
    Dictionary_Result result;
    ASSERT_TRUE(azure_lookup(client, &lookup, &result).ok());
    ASSERT_EQ(result.senses.size(), 1u);
    EXPECT_EQ(result.senses[0].meaning, "dog");
    EXPECT_EQ(result.senses[0].part_of_speech, "");
    EXPECT_EQ(result.lemma, "");
    EXPECT_EQ(result.contract_version, "azure-dictionary-v1");
    std::vector<Recorded_Request> seen = server.requests();
    // Two requests, the refused dictionary call and then the translation, both with the same
    // language pair.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].path, "/translate");
    EXPECT_EQ(seen[1].query, "api-version=3.0&from=de&to=en");

    // Source "auto" never asks the dictionary endpoint.
    lookup.source_language = "auto";
    ASSERT_TRUE(azure_lookup(client, &lookup, &result).ok());
    seen = server.requests();
    // The record goes on from the two requests above, so a total of three means this lookup sent
    // just one.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].path, "/translate");
    EXPECT_EQ(seen[2].query, "api-version=3.0&to=en");

    // An empty dictionary answer falls back too.
    handle = [](const httplib::Request& request, httplib::Response& response) {
        // Status 200 with no senses is not an error, so this path to the fallback is separate from
        // the refused request above.
        response.set_content(request.path == "/dictionary/lookup" ? "[{\"translations\":[]}]"
                                                                  : R"([{"translations":[{"text":"dog"}]}])",
                             "application/json");
    };
    lookup.source_language = "de";
    ASSERT_TRUE(azure_lookup(client, &lookup, &result).ok());
    EXPECT_EQ(result.senses[0].meaning, "dog");

    // Authentication failures are returned, not hidden behind a fallback.
    reply(401, R"({"error":{"message":"bad key"}})");
    Provider_Error error = azure_lookup(client, &lookup, &result);
    EXPECT_EQ(error.kind, Provider_Error_Kind::Authentication);
    // The result still held "dog" from the previous lookup and must come back empty.
    EXPECT_TRUE(result.senses.empty());
}

// A selection of a space, a tab and the ideographic space U+3000 counts as blank, so trimming has
// to know more than ASCII whitespace. A null lookup gets the same message.
TEST_F(Azure_Fixture, Blank_Selection_Never_Reaches_The_Network) {
    Dictionary_Lookup lookup;
    lookup.selected_text = " \t\u3000";
    lookup.target_language = "en";
    Dictionary_Result result;
    EXPECT_EQ(azure_lookup(client, &lookup, &result).message, "Select a word before looking it up");
    EXPECT_EQ(azure_lookup(client, nullptr, &result).message, "Select a word before looking it up");
    EXPECT_EQ(server.request_count(), 0u);
}

// The first request is held inside the server while another thread cancels it; the client must
// then work again without being reset by the caller.
TEST_F(Azure_Fixture, Cancel_Stops_The_Running_Lookup_Only) {
    Release_Flag release;
    std::atomic<int> arrived{0};
    handle = [&](const httplib::Request&, httplib::Response& response) {
        // The post-increment lets the first request alone wait, for five seconds at most; later
        // requests are answered at once.
        if (arrived++ == 0) release.wait(5000);
        response.set_content(R"([{"translations":[{"text":"dog"}]}])", "application/json");
    };
    Dictionary_Lookup lookup;
    lookup.selected_text = "Hund";
    lookup.target_language = "en";
    Dictionary_Result result;
    Provider_Error error;
    // The worker writes error and result, so the test reads neither until after the join.
    std::thread worker([&] { error = azure_lookup(client, &lookup, &result); });
    while (arrived.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Read once the request has reached the server, so the rise by one checked below belongs to
    // the cancel and not to the start of the lookup.
    uint64_t generation = client->request_generation.load();
    azure_client_cancel(client);
    // The join comes before the release on purpose: the handler is still holding its reply, so the
    // worker returns because of the cancel. Released first, the reply could arrive in time and the
    // lookup might succeed.
    worker.join();
    release.release();
    EXPECT_EQ(error.kind, Provider_Error_Kind::Cancelled);
    EXPECT_EQ(error.message, "Azure request cancelled");
    EXPECT_TRUE(result.senses.empty());
    EXPECT_EQ(client->request_generation.load(), generation + 1);

    // The next lookup on the same client runs normally.
    error = azure_lookup(client, &lookup, &result);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(result.senses[0].meaning, "dog");
}

// With the server stopped, its old address refuses connections. The transport's own wording
// reaches the caller in place of the general "Azure request failed".
TEST_F(Azure_Fixture, Network_Failure_Keeps_Transport_Text) {
    server.stop();
    Translation_Result result;
    Provider_Error error = azure_translate(client, "a", "", "de", &result);
    EXPECT_EQ(error.kind, Provider_Error_Kind::Network);
    EXPECT_EQ(error.message, "Couldn't connect to server");
}

// No server is needed, as the hooks are called directly by cancel, by a credential change and by
// destroy. The counts add up over the test: one stop from each of the three, one catalog drop from
// the credential change, and one destroy.
TEST(Azure_Client, Speech_Hooks_Run_On_Cancel_And_Credential_Change) {
    Azure_Client* client = azure_client_create(Azure_Config{}, Http_Transport{});
    int stops = 0, destroys = 0, catalog_drops = 0;
    struct Counts {
        int* stops;
        int* destroys;
        int* catalog_drops;
    } counts{&stops, &destroys, &catalog_drops};
    // The hooks capture nothing and reach their counters through this pointer, so the counters
    // must outlive the client, whose destruction still calls hooks.
    client->speech.data = &counts;
    client->speech.stop = [](void* data) { (*static_cast<Counts*>(data)->stops)++; };
    client->speech.destroy = [](void* data) { (*static_cast<Counts*>(data)->destroys)++; };
    client->speech.drop_catalog_job = [](void* data) { (*static_cast<Counts*>(data)->catalog_drops)++; };
    azure_client_cancel(client);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(catalog_drops, 0);  // a cancel leaves the voice catalog alone
    azure_client_set_credentials(client, "k", "r", "s", "t");
    EXPECT_EQ(stops, 2);
    EXPECT_EQ(catalog_drops, 1);  // a catalog asked for under the old keys is dropped
    azure_client_destroy(client);
    EXPECT_EQ(stops, 3);
    EXPECT_EQ(destroys, 1);
}

// The transport fails on the first call, then in a second round on the second. Failing first, the
// dictionary request ends the lookup with one call made: a network error does not trigger the
// fallback. Failing second, the dictionary's 400 starts the fallback, and the error of the
// translation is what the caller gets.
TEST(Azure_Client, Transport_Fault_On_Each_Call_Of_A_Fallback_Lookup) {
    for (int fail = 1; fail <= 2; fail++) {
        Fake_Transport fake;
        fake.fail_call = fail;
        fake.reply = [](const Http_Request& request) {
            Http_Response response;
            // The dictionary path is refused so that the lookup goes on to a second call, which
            // the round with fail = 2 needs.
            response.status = request.url.find("/dictionary/") != std::string::npos ? 400 : 200;
            response.body = response.status == 400 ? "" : R"([{"translations":[{"text":"dog"}]}])";
            response.owned = true;
            return response;
        };
        Azure_Config config;
        config.endpoint = "http://fake";
        Azure_Client* client = azure_client_create(config, fake.table());
        azure_client_set_credentials(client, "k", "", "", "");
        Dictionary_Lookup lookup{"Hund", "", "", "", "de", "en"};
        Dictionary_Result result;
        Provider_Error error = azure_lookup(client, &lookup, &result);
        EXPECT_EQ(error.kind, Provider_Error_Kind::Network) << fail;
        EXPECT_TRUE(result.senses.empty());
        // With fail = 1 this rules out a fallback attempt, and with fail = 2 a retry after the
        // fallback has failed.
        EXPECT_EQ(fake.calls, fail);
        EXPECT_EQ(fake.resets, fail);  // every request resets the transport first
        azure_client_destroy(client);
    }
}

// The status and the small body are fine, but 70 headers of 1000 bytes each make more than 70,000
// bytes, so the byte limit must cover headers as well as the body.
TEST_F(Azure_Fixture, Header_Flood_Is_A_Network_Failure) {
    handle = [](const httplib::Request&, httplib::Response& response) {
        for (int i = 0; i < 70; i++) response.set_header("X-Flood-" + std::to_string(i), std::string(1000, 'h'));
        response.set_content(R"([{"translations":[{"text":"x"}]}])", "application/json");
    };
    Translation_Result result;
    Provider_Error error = azure_translate(client, "a", "", "de", &result);
    EXPECT_EQ(error.kind, Provider_Error_Kind::Network);
    EXPECT_EQ(error.message, "HTTP response exceeded its byte limit or could not be buffered");
    EXPECT_TRUE(result.text.empty());
}

TEST_F(Azure_Fixture, Thread_Cancel_Flag_Refuses_Requests_Of_This_Thread) {
    reply(200, R"([{"translations":[{"text":"x"}]}])");
    // A value other than zero means cancelled, so the request is refused from the start.
    std::atomic<int32_t> stop{1};
    // The address is handed over, so the flag has to stay alive until the clear below.
    http_install_request_cancel_flag(&stop);
    Translation_Result result;
    Provider_Error error = azure_translate(client, "a", "", "de", &result);
    http_clear_request_cancel_flag();
    EXPECT_EQ(error.kind, Provider_Error_Kind::Cancelled);
    EXPECT_EQ(error.message, "Azure request cancelled");
    // Refused before anything was sent, not cut off on the way.
    EXPECT_EQ(server.request_count(), 0u);
    // The flag still holds 1 here; the call succeeds because the thread no longer looks at it.
    EXPECT_TRUE(azure_translate(client, "a", "", "de", &result).ok());
}
