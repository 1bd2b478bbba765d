// The ElevenLabs client against a loopback fake: the request on the wire, the reply checks, the error table,
// key hygiene, cancel mid-reply; and the speech router in front of it.
#include <nlohmann/json.hpp>

#include "fake_elevenlabs.h"
#include "provider_test_support.h"

// Twenty letters and digits, the length the request check accepts: the invalid cases below remove
// or add one character. It is also the id of the first curated voice.
static constexpr const char* voice = "SKJbjOMrv5FZemHNDPeq";

struct ElevenLabs_Fixture : ::testing::Test {
    Fake_Http_Server server;
    Fake_ElevenLabs fake;
    std::unique_ptr<Test_Transport> transport;
    ElevenLabs_Client client;

    void SetUp() override {
        // The handlers are installed before the server starts, and base_url() is read only once it
        // runs.
        fake.install(server);
        ASSERT_TRUE(server.start());
        // The second limit is long, so that a reply held by the fake ends through a cancel and not
        // through a time-out.
        transport = std::make_unique<Test_Transport>(5000, 60000);
        // The slash added to the base URL is deliberate. The path test expects exactly "/v1/...",
        // so the client has to cope with a base that ends in a slash without sending two.
        ASSERT_TRUE(elevenlabs_client_init(&client, server.base_url() + "/", transport->table));
        ASSERT_TRUE(elevenlabs_client_set_api_key(&client, "test-key-123"));
    }
    void TearDown() override {
        // The hold is lifted first so that a handler still waiting in the fake can return before
        // the server is stopped. The client goes before the transport whose table it was given.
        fake.hold = false;
        elevenlabs_client_destroy(&client);
        transport.reset();
        server.stop();
    }
    Provider_Error speak(std::string_view text, std::string_view language = "en", int32_t rate = 0,
                         std::string_view voice_id = voice) {
        // Both outputs are cleared before the call, so what a test finds in them was written by
        // this request. The default arguments form a valid request, which lets a test vary one
        // value at a time.
        wav.clear();
        alignment.clear();
        return elevenlabs_synthesize_timed(&client, text, language, voice_id, rate, &wav, &alignment);
    }
    std::string wav, alignment;
};

TEST_F(ElevenLabs_Fixture, Sends_Path_Query_Headers_And_Body_In_Order) {
    ASSERT_TRUE(speak("Hallo Welt", "nb-NO", 0).ok());
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const Recorded_Request& sent = requests[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.path, std::string("/v1/text-to-speech/") + voice + "/with-timestamps");
    EXPECT_EQ(sent.query, "output_format=pcm_24000");
    EXPECT_EQ(header_value(sent, "xi-api-key"), "test-key-123");
    EXPECT_EQ(header_value(sent, "Content-Type"), "application/json");
    // Compared as text and not as parsed JSON, because this also pins the order of the keys and
    // the way numbers are written, such as 0 for style and 1.0 for speed. The tag "nb-NO" is sent
    // as "no".
    EXPECT_EQ(sent.body, "{\"text\":\"Hallo Welt\",\"model_id\":\"eleven_flash_v2_5\",\"language_code\":\"no\","
                         "\"voice_settings\":{\"stability\":0.5,\"similarity_boost\":0.75,\"style\":0,"
                         "\"use_speaker_boost\":true,\"speed\":1.0}}");

    // The WAV wraps the fake's PCM at 24 kHz mono; the alignment is the character format.
    Wav_Pcm parsed = parse_wav_pcm(wav);
    ASSERT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.pcm, Fake_ElevenLabs::pcm_for("Hallo Welt"));
    // Byte 24 of a plain WAV header is where the sample rate is stored, as a little-endian 32-bit
    // number.
    EXPECT_EQ(wav_read_u32(wav, 24), 24000u);
    // rfind with position 0 can match only at the start, so this is a "starts with" check.
    EXPECT_EQ(alignment.rfind("{\"characters\":[\"H\",\"a\"", 0), 0u);
    Speech_Alignment decoded;
    ASSERT_TRUE(decode_speech_alignment(alignment, &decoded));
    // "Hallo Welt" has ten characters including the space, and the alignment carries one text for
    // each.
    EXPECT_EQ(decoded.texts.size(), 10u);
}

TEST_F(ElevenLabs_Fixture, Speed_And_Language_Code_Follow_Rate_And_Tag) {
    // The speed is 1 plus a hundredth of the rate, held between 0.7 and 1.2: -50 would give 0.5
    // and becomes 0.7, 10 gives 1.1, and 100 would give 2.0 and becomes 1.2. The code is the part
    // of the tag before the dash in lower case, with "nb" sent as "no".
    struct Case {
        int32_t rate;
        const char* language;
        double speed;
        const char* code;
    } cases[] = {{-50, "pt-BR", 0.7, "pt"}, {0, "ZH", 1.0, "zh"}, {100, "nb", 1.2, "no"}, {10, "de-AT", 1.1, "de"}};
    for (const Case& c : cases) {
        ASSERT_TRUE(speak("x", c.language, c.rate).ok()) << c.rate;
        nlohmann::json body = nlohmann::json::parse(server.requests().back().body);
        EXPECT_DOUBLE_EQ(body["voice_settings"]["speed"].get<double>(), c.speed) << c.rate;
        EXPECT_EQ(body["language_code"], c.code) << c.language;
    }
}

TEST_F(ElevenLabs_Fixture, Invalid_Requests_And_Keys_Send_Nothing) {
    // Each row spoils one value of an otherwise valid request. The rate bounds lie just outside
    // -50 and 100, both of which the test above accepts, and the text is one byte over its limit.
    struct Case {
        const char* name;
        std::string text;
        std::string language;
        int32_t rate;
        std::string voice_id;
    } cases[] = {
        {"rate -51", "x", "en", -51, voice},         {"rate 101", "x", "en", 101, voice},
        {"voice of 19", "x", "en", 0, std::string(voice).substr(1)}, {"voice of 21", "x", "en", 0, std::string(voice) + "a"},
        {"voice with a dash", "x", "en", 0, "SKJbjOMrv5FZemHNDP-q"}, {"empty text", "", "en", 0, voice},
        {"text over 20,000 bytes", std::string(20001, 'a'), "en", 0, voice}, {"no language", "x", "", 0, voice},
    };
    for (const Case& c : cases) {
        Provider_Error error = speak(c.text, c.language, c.rate, c.voice_id);
        EXPECT_EQ(error.kind, Provider_Error_Kind::Configuration) << c.name;
        EXPECT_EQ(error.message, "ElevenLabs speech text, language, voice, or rate is invalid") << c.name;
    }
    for (std::string key : {std::string("key\n"), std::string("ke y"), std::string("k\xC3\xA9y"), std::string(2561, 'k')}) {
        // Storing a malformed key succeeds; it is checked when a request is about to be made. The
        // four keys hold a line break, a space, bytes outside ASCII, and one character too many.
        ASSERT_TRUE(elevenlabs_client_set_api_key(&client, key));
        EXPECT_EQ(speak("x").message,
                  "Saved ElevenLabs API key contains whitespace or invalid characters. Paste the key again");
    }
    // An empty key can be stored as well, but it is reported as not configured and not as
    // malformed.
    ASSERT_TRUE(elevenlabs_client_set_api_key(&client, ""));
    EXPECT_EQ(speak("x").message, "ElevenLabs API key is not configured");
    // Counted over the whole test: none of the refused requests above reached the server.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ElevenLabs_Fixture, Error_Replies_Map_By_Status_And_Detail) {
    // The status alone decides the result except for 401, where the body is consulted. A code of
    // "invalid_api_key" blames the key; an empty code falls back to the status field, where
    // "missing_permissions" is a configuration error; an unreadable body gives the general
    // authentication message. Statuses without a row of their own meaning, such as 302, end in the
    // plain "request failed".
    struct Case {
        int status;
        std::string body;
        Provider_Error_Kind kind;
        std::string message;
    } cases[] = {
        {400, "", Provider_Error_Kind::Configuration,
         "ElevenLabs rejected the selected voice or speech request. Check this key's voice access and language support"},
        {422, "{}", Provider_Error_Kind::Configuration,
         "ElevenLabs rejected the selected voice or speech request. Check this key's voice access and language support"},
        {401, R"({"detail":{"code":"invalid_api_key"}})", Provider_Error_Kind::Authentication,
         "ElevenLabs says this API key is invalid (401). Create a new key, copy its full value, and save it in Quenlith"},
        {401, R"({"detail":{"code":"","status":"missing_permissions"}})", Provider_Error_Kind::Configuration,
         "ElevenLabs denied speech generation (401). Enable Text to Speech for this API key"},
        {401, "not json", Provider_Error_Kind::Authentication,
         "ElevenLabs denied speech generation (401). Check Text to Speech access and that the saved key is current"},
        {402, "", Provider_Error_Kind::Configuration, "ElevenLabs needs available credits for speech"},
        {403, "", Provider_Error_Kind::Configuration,
         "ElevenLabs denied this voice or text-to-speech request (403). Check Text to Speech permission and access to "
         "the selected voice"},
        {404, "", Provider_Error_Kind::Configuration,
         "ElevenLabs could not find the selected voice (404). This API key may not have access to it"},
        {429, "", Provider_Error_Kind::Rate_Limited, "ElevenLabs is rate limited"},
        {500, "", Provider_Error_Kind::Network, "ElevenLabs is temporarily unavailable"},
        {503, "", Provider_Error_Kind::Network, "ElevenLabs is temporarily unavailable"},
        {302, "", Provider_Error_Kind::Invalid_Response, "ElevenLabs request failed"},
    };
    for (const Case& c : cases) {
        // The handler captures c by reference, so it is valid only during its own pass of the
        // loop. It is replaced on the next pass and must not be called after the loop.
        fake.answer = [&](const httplib::Request&, httplib::Response& response) {
            response.status = c.status;
            response.set_content(c.body, "application/json");
        };
        Provider_Error error = speak("x");
        EXPECT_EQ(error.kind, c.kind) << c.status << " " << c.body;
        EXPECT_EQ(error.message, c.message) << c.status << " " << c.body;
        EXPECT_TRUE(wav.empty());
    }
}

TEST_F(ElevenLabs_Fixture, Bad_Replies_Are_Refused) {
    // Builds a reply from two separately chosen parts, so a case can break the audio while the
    // timing stays good, or the reverse.
    auto body_with = [](std::string audio, nlohmann::json alignment) {
        return nlohmann::json{{"audio_base64", audio}, {"alignment", alignment}}.dump();
    };
    nlohmann::json good_alignment = {{"characters", {"x"}}, {"character_start_times_seconds", {0.0}},
                                     {"character_end_times_seconds", {0.001}}};
    // 48 bytes are 24 samples of two bytes, which last 0.001 s at 24,000 samples a second. That is
    // exactly the end time in good_alignment.
    std::string good_audio = base64_encode(std::string(48, '\1'));
    nlohmann::json many = good_alignment;
    // All three arrays grow to 20,001 entries. Their lengths still agree, so it is the count that
    // gets the reply refused and not a mismatch.
    many["characters"] = std::vector<std::string>(20001, "x");
    many["character_start_times_seconds"] = std::vector<double>(20001, 0.0);
    many["character_end_times_seconds"] = std::vector<double>(20001, 0.0);
    nlohmann::json empty_char = good_alignment;
    // The braces build an array with one empty string, not a bare string, so the shape stays valid
    // and only the content is wrong.
    empty_char["characters"] = {""};
    nlohmann::json late = good_alignment;
    late["character_end_times_seconds"] = {3600.5};
    // Timing, base64 and PCM faults have separate messages. Empty audio passes as base64 but fails
    // as PCM, as do one and three bytes, which do not fill whole samples. The last body is
    // 41,943,041 bytes, one more than 40 times 1,048,576. It consists of spaces and is no JSON
    // either, so its message shows that the size is checked before parsing.
    struct Case {
        const char* name;
        std::string body;
        std::string message;
    } cases[] = {
        {"not json", "{", "ElevenLabs returned invalid speech timing"},
        {"20,001 characters", body_with(good_audio, many), "ElevenLabs returned invalid speech timing"},
        {"empty character", body_with(good_audio, empty_char), "ElevenLabs returned invalid speech timing"},
        {"end above 3,600 s", body_with(good_audio, late), "ElevenLabs returned invalid speech timing"},
        {"bad base64", body_with("@@@", good_alignment), "ElevenLabs returned invalid speech audio"},
        {"odd pcm", body_with(base64_encode(std::string(3, '\1')), good_alignment), "ElevenLabs returned invalid PCM audio"},
        {"one byte pcm", body_with(base64_encode(std::string(1, '\1')), good_alignment),
         "ElevenLabs returned invalid PCM audio"},
        {"no pcm", body_with("", good_alignment), "ElevenLabs returned invalid PCM audio"},
        {"over 40 MiB", std::string(41943041, ' '), "ElevenLabs speech response is too large"},
    };
    for (const Case& c : cases) {
        fake.answer = [&](const httplib::Request&, httplib::Response& response) {
            response.status = 200;
            response.set_content(c.body, "application/json");
        };
        Provider_Error error = speak("x");
        EXPECT_EQ(error.message, c.message) << c.name;
        EXPECT_EQ(error.kind, Provider_Error_Kind::Invalid_Response) << c.name;
        // Both outputs must stay empty even when just one part of the reply was bad: good audio is
        // not handed out with refused timing.
        EXPECT_TRUE(wav.empty()) << c.name;
        EXPECT_TRUE(alignment.empty()) << c.name;
    }
}

TEST_F(ElevenLabs_Fixture, Cancel_Mid_Reply_Ends_The_Request_And_A_Router_Bind_Clears_It) {
    Provider_Router router;
    router.elevenlabs_speech = elevenlabs_speech_table(&client);
    provider_router_set_primary_speech(&router, Speech_Service_Provider::ElevenLabs);
    Speech_Provider table = speech_router_table(&router);

    Speech_Provider bound;
    ASSERT_TRUE(table.bind_current(table.data, &bound));
    fake.hold = true;
    Provider_Error error;
    // Speaking blocks while the fake holds the reply, so it needs its own thread. error is written
    // there and may be read only after the join.
    std::thread speaking([&] {
        std::string out, timing;
        error = bound.synthesize_timed(bound.data, "hello", "en", voice, 0, &out, &timing);
    });
    // Polls up to 2,000 times with pauses of 5 ms, about ten seconds, so that the cancel meets a
    // request the server already has.
    for (int i = 0; i < 2000 && fake.held.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(fake.held.load(), 1);
    speech_provider_cancel(bound);
    speaking.join();
    // Lifted only after the join, which shows that the speaking thread returned while the server
    // was still holding the reply.
    fake.hold = false;
    EXPECT_EQ(error.kind, Provider_Error_Kind::Cancelled);
    EXPECT_EQ(error.message, "ElevenLabs request cancelled");

    // The shared client stays cancelled until the next request binds it.
    EXPECT_EQ(speak("again").message, "ElevenLabs request cancelled");
    // speak() above used the client directly and stayed refused. Binding through the router is
    // what clears the cancelled state, so a new request has to go through bind_current first.
    ASSERT_TRUE(table.bind_current(table.data, &bound));
    std::string out, timing;
    EXPECT_TRUE(bound.synthesize_timed(bound.data, "again", "en", voice, 0, &out, &timing).ok());
    EXPECT_FALSE(out.empty());
}

TEST(ElevenLabs_Catalog, Seven_Voices_For_Any_Language) {
    std::vector<Speech_Voice> voices;
    // An unknown language is not refused, and its tag is copied unchanged into the locale of the
    // voice.
    ASSERT_TRUE(elevenlabs_curated_voices("xx-Unknown", &voices).ok());
    ASSERT_EQ(voices.size(), 7u);
    EXPECT_EQ(voices[0], (Speech_Voice{"SKJbjOMrv5FZemHNDPeq", "George - Warm, Captivating Storyteller", "xx-Unknown", "Male"}));
    EXPECT_EQ(voices[6].gender, "Neutral");
    // Only a missing language is an error, and it also empties the list of seven left by the call
    // before.
    EXPECT_EQ(elevenlabs_curated_voices("", &voices).message, "Speech language is required");
    EXPECT_TRUE(voices.empty());
}
