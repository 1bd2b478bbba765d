// The Azure voice catalog: one fetch shared by concurrent callers, reuse for 24 hours on an injected clock,
// failures fetched again, the entry limit and filter, the voice lists built on it, and the ways a wait ends
// (cancel alone aborts the download, a key change cancels, a copy's cancel leaves the others waiting).
// Run under ThreadSanitizer with: GTEST_FILTER='Azure_Voice_Catalog*' scripts/sanitize thread test_providers
#include <future>

#include "azure_speech_fakes.h"

namespace {

// Shared by the whole process and not reset between tests, so a test may only move it forward and
// must reason in differences from its own first fetch. Atomic because list_async calls the catalog
// from other threads.
std::atomic<int64_t> fake_now{1000000000};
int64_t fake_clock() { return fake_now.load(); }

// The index makes the names distinct and the "Neural" ending lets them pass the catalog's filter,
// so the number of entries put in equals the number of voices that come out. The entry-limit test
// relies on this.
std::string voice_list_of(size_t count) {
    nlohmann::json list = nlohmann::json::array();
    for (size_t i = 0; i < count; i++) list.push_back(fake_voice_entry("en-US-Voice" + std::to_string(i) + "Neural", "en-US"));
    return list.dump();
}

// Keeps the order of the voices, so one comparison checks both which entries survived and in what
// order.
std::vector<std::string> names_of(const std::vector<Catalog_Voice>& voices) {
    std::vector<std::string> names;
    for (const Catalog_Voice& voice : voices) names.push_back(voice.short_name);
    return names;
}

}  // namespace

struct Azure_Voice_Catalog : Azure_Speech_Fixture {
    void SetUp() override {
        Azure_Speech_Fixture::SetUp();
        // Installed before a test body can fetch, so the age of a cached catalog is measured
        // wholly on fake_now.
        azure_catalog_set_clock(fake_clock);
    }
    void TearDown() override {
        // The fixture is taken down while the fake clock is still installed. Only then is the
        // clock removed, so fake_clock does not leak into tests outside this fixture.
        Azure_Speech_Fixture::TearDown();
        azure_catalog_set_clock(nullptr);
    }
    std::future<Provider_Error> list_async(Azure_Client* which, bool refresh = false) {
        // std::launch::async forces a real thread. A deferred call would not start until get(),
        // and a test waiting for the request to reach the server first would wait in vain. The
        // arguments are captured by value because they are gone once list_async returns.
        return std::async(std::launch::async, [which, refresh] {
            std::vector<Catalog_Voice> voices;
            return azure_voice_catalog(which, refresh, &voices);
        });
    }
    Provider_Error list(bool refresh = false) {
        std::vector<Catalog_Voice> voices;
        return azure_voice_catalog(client, refresh, &voices);
    }
};

TEST_F(Azure_Voice_Catalog, Concurrent_Callers_Share_One_Fetch_And_A_Refresh_Joins_It) {
    // Holding the reply keeps the first fetch in flight while the other two callers arrive.
    fake.hold = true;
    auto first = list_async(client);
    wait_for([&] { return fake.held.load() == 1; });
    auto second = list_async(client);
    auto refresh = list_async(client, true);  // a fetch is running: joined, not restarted
    // The hold may be lifted only when three readers are registered. If the first fetch finished
    // earlier, the refresh would find nothing to join and start a fetch of its own, giving two
    // requests instead of one.
    wait_for([&] { return azure_catalog_readers(client) == 3; });
    fake.hold = false;
    EXPECT_TRUE(first.get().ok());
    EXPECT_TRUE(second.get().ok());
    EXPECT_TRUE(refresh.get().ok());
    EXPECT_EQ(fake.list_requests.load(), 1);
    // Cached now: a list asks nothing, a refresh fetches again.
    EXPECT_TRUE(list().ok());
    EXPECT_EQ(fake.list_requests.load(), 1);
    EXPECT_TRUE(list(true).ok());
    EXPECT_EQ(fake.list_requests.load(), 2);
}

TEST_F(Azure_Voice_Catalog, Reused_For_24_Hours_Then_Fetched_Again) {
    ASSERT_TRUE(list().ok());
    // One nanosecond short of the limit the list is still reused. The single step added below
    // brings the age to exactly azure_catalog_reuse_ns, and that already fetches again: the limit
    // itself counts as expired.
    fake_now += azure_catalog_reuse_ns - 1;
    ASSERT_TRUE(list().ok());
    EXPECT_EQ(fake.list_requests.load(), 1);
    fake_now += 1;
    ASSERT_TRUE(list().ok());
    EXPECT_EQ(fake.list_requests.load(), 2);
}

TEST_F(Azure_Voice_Catalog, A_Failure_Is_Never_Kept) {
    // For an error status the service's own error.message is handed on, here "busy". A 200 with an
    // unreadable body gets a fixed text and a different kind instead.
    fake.set_list(500, R"({"error":{"message":"busy"}})");
    Provider_Error error = list();
    EXPECT_EQ(error.kind, Provider_Error_Kind::Network);
    EXPECT_EQ(error.message, "busy");
    fake.set_list(200, "{not json");
    error = list();
    EXPECT_EQ(error.kind, Provider_Error_Kind::Invalid_Response);
    EXPECT_EQ(error.message, "Azure voices returned invalid JSON");
    fake.set_list(200, voice_list_of(3));
    std::vector<Catalog_Voice> voices;
    ASSERT_TRUE(azure_voice_catalog(client, false, &voices).ok());
    EXPECT_EQ(voices.size(), 3u);
    // None of the three calls asked for a refresh, yet each one sent a request, so neither failure
    // was stored as a result.
    EXPECT_EQ(fake.list_requests.load(), 3);
    // The request: one GET with the key.
    Recorded_Request sent = server.requests().back();
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.path, "/cognitiveservices/voices/list");
    EXPECT_EQ(header_value(sent, "Ocp-Apim-Subscription-Key"), "speech-key");
}

TEST_F(Azure_Voice_Catalog, Four_Thousand_Entries_Are_Accepted_One_More_Is_Not) {
    fake.set_list(200, voice_list_of(4000));
    std::vector<Catalog_Voice> voices;
    ASSERT_TRUE(azure_voice_catalog(client, false, &voices).ok());
    EXPECT_EQ(voices.size(), 4000u);
    fake.set_list(200, voice_list_of(4001));
    // The refresh is needed because the list of 4,000 is cached by now and would be returned
    // without asking the server.
    Provider_Error error = azure_voice_catalog(client, true, &voices);
    EXPECT_EQ(error.kind, Provider_Error_Kind::Invalid_Response);
    EXPECT_EQ(error.message, "Azure returned too many voices");
    // The vector still held 4,000 voices from the call before. A failure empties it, so a caller
    // cannot mistake old entries for the new answer.
    EXPECT_TRUE(voices.empty());
}

TEST(Azure_Voice_List, Filter_Table) {
    // The notes beside the rows give the expected outcome or the reason for dropping an entry.
    // Kept entries stay in list order, so new rows shift the indexes used in the checks further
    // down.
    nlohmann::json list = nlohmann::json::array({
        fake_voice_entry("en-US-AvaNeural", "en-US"),                 // kept
        fake_voice_entry("en-US-Ava", "en-US"),                       // not "Neural" at the end
        fake_voice_entry("Neural", "en-US"),                          // 6 bytes: kept
        fake_voice_entry("en-US-AvaDragonHDNeural", "en-US"),         // Dragon
        fake_voice_entry("en-US-AvaHDNeural", "en-US"),               // HD
        fake_voice_entry("en-US-Ava:DragonNeural", "en-US"),          // colon
        fake_voice_entry("en-US-AvaNeural2", "en-US"),                // ends otherwise
        fake_voice_entry("en-US-Ava2Neural", "en-US", {}, "Standard"),  // voice type
        fake_voice_entry("en-US-Ava3Neural", "en-US", {}, ""),        // empty type: kept
        fake_voice_entry("en-US-avaneural", "en-US"),                 // case matters
        fake_voice_entry("en-US-AndrewMultilingualNeural", "en-US"),  // multilingual by name
        fake_voice_entry("de-DE-SeraphinaNeural", "de-DE", {"en-US"}),  // multilingual by locales
    });
    // An entry that lacks both fields altogether is still accepted. Absent is treated differently
    // from a wrong type, which refuses the list below.
    nlohmann::json no_type = fake_voice_entry("fr-FR-DeniseNeural", "fr-FR");
    no_type.erase("VoiceType");
    no_type.erase("SecondaryLocaleList");
    list.push_back(no_type);
    std::vector<Catalog_Voice> voices;
    ASSERT_TRUE(decode_azure_voice_list(list.dump(), &voices).ok());
    // Six of the thirteen entries remain. The "Neural" test looks at the end of the name and
    // respects case, so "en-US-AvaNeural2" and "en-US-avaneural" both drop out.
    EXPECT_EQ(names_of(voices), (std::vector<std::string>{"en-US-AvaNeural", "Neural", "en-US-Ava3Neural",
                                                          "en-US-AndrewMultilingualNeural", "de-DE-SeraphinaNeural",
                                                          "fr-FR-DeniseNeural"}));
    EXPECT_FALSE(voices[0].multilingual);
    EXPECT_TRUE(voices[3].multilingual);
    EXPECT_TRUE(voices[4].multilingual);
    EXPECT_EQ(voices[4].secondary_locales, std::vector<std::string>{"en-US"});
    EXPECT_EQ(voices[0].display_name, "AvaNeural");
    EXPECT_EQ(voices[0].gender, "Female");

    // Apart from the empty body these are valid JSON of the wrong shape. One bad entry refuses the
    // whole list rather than being skipped, and the six voices decoded above must be gone
    // afterwards.
    const char* invalid[] = {"{}", "[1]", R"([{"ShortName":3}])", R"([{"SecondaryLocaleList":"de"}])",
                             R"([{"SecondaryLocaleList":[1]}])", ""};
    for (const char* body : invalid) {
        Provider_Error error = decode_azure_voice_list(body, &voices);
        EXPECT_EQ(error.message, "Azure voices returned invalid JSON") << body;
        EXPECT_TRUE(voices.empty());
    }
}

TEST_F(Azure_Voice_Catalog, Voice_Lists_Put_Native_Voices_First) {
    std::vector<Speech_Voice> voices;
    ASSERT_TRUE(azure_list_voices(client, "de-AT", &voices).ok());
    std::vector<std::string> ids;
    for (const Speech_Voice& voice : voices) ids.push_back(voice.id + "@" + voice.locale);
    // The exact locale comes first, then the same language from another region, then the
    // multilingual voice. That last one is reported under de-DE, the locale it matched, and not
    // under the en-US of its name.
    EXPECT_EQ(ids, (std::vector<std::string>{"de-AT-IngridNeural@de-AT", "de-DE-KatjaNeural@de-DE",
                                             "en-US-AndrewMultilingualNeural@de-DE"}));
    // A language without voices is a success with an empty list, not an error. It is answered from
    // the cached catalog, which is why the request count stays at one.
    ASSERT_TRUE(azure_list_voices(client, "xx", &voices).ok());
    EXPECT_TRUE(voices.empty());
    EXPECT_EQ(fake.list_requests.load(), 1);
}

TEST_F(Azure_Voice_Catalog, Cancel_While_Alone_Aborts_The_Download) {
    // A copy's cancel leaves the shared transport alone, so only the job's stop flag can end the download.
    Speech_Provider copy;
    ASSERT_TRUE(azure_bind_isolated(client, &copy));
    fake.hold = true;
    auto waiting = std::async(std::launch::async, [&] {
        std::vector<Catalog_Voice> voices;
        return copy.voice_catalog(copy.data, false, &voices);
    });
    // The cancel must meet a download in progress. Without this wait it could arrive before the
    // request had started.
    wait_for([&] { return fake.held.load() == 1; });
    speech_provider_cancel(copy);
    Provider_Error error = waiting.get();
    EXPECT_EQ(error.kind, Provider_Error_Kind::Cancelled);
    EXPECT_EQ(error.message, "Azure voice request cancelled");
    // The waiter's release joined the fetch thread: the download ended while the server still held it.
    EXPECT_EQ(fake.completed.load(), 0);
    EXPECT_EQ(azure_catalog_readers(client), -1);  // no job left
    fake.hold = false;
    // Released only after waiting.get() has returned, because the waiting thread calls through
    // copy.data.
    speech_provider_release(&copy);

    // The same through the shared client.
    fake.hold = true;
    auto shared = list_async(client);
    wait_for([&] { return fake.held.load() == 1; });
    azure_client_cancel(client);
    EXPECT_EQ(shared.get().message, "Azure voice request cancelled");
    EXPECT_EQ(azure_catalog_readers(client), -1);
    fake.hold = false;
}

TEST_F(Azure_Voice_Catalog, A_Key_Change_While_Waiting_Cancels) {
    fake.hold = true;
    auto waiting = list_async(client);
    wait_for([&] { return fake.held.load() == 1; });
    // Nobody calls cancel here: replacing the credentials alone ends the wait, so a list fetched
    // under the old key is not delivered after the change.
    azure_client_set_credentials(client, "", "", "other-key", "westus");
    Provider_Error error = waiting.get();
    EXPECT_EQ(error.kind, Provider_Error_Kind::Cancelled);
    EXPECT_EQ(error.message, "Azure voice request cancelled");
    fake.hold = false;
    // The next request fetches under the new key.
    ASSERT_TRUE(list().ok());
    // The fake records a request when its handler returns, so the aborted one may come after the new one.
    bool new_key_sent = false;
    for (const auto& request : server.requests())
        new_key_sent = new_key_sent || header_value(request, "Ocp-Apim-Subscription-Key") == "other-key";
    EXPECT_TRUE(new_key_sent);
}

TEST_F(Azure_Voice_Catalog, A_Cancelled_Copy_Stops_Waiting_While_The_Others_Go_On) {
    Speech_Provider copy;
    ASSERT_TRUE(azure_bind_isolated(client, &copy));
    fake.hold = true;
    auto shared = list_async(client);
    // The shared fetch has to be running first, so that the copy joins it instead of starting it.
    wait_for([&] { return fake.held.load() == 1; });
    auto copied = std::async(std::launch::async, [&] {
        std::vector<Catalog_Voice> voices;
        return copy.voice_catalog(copy.data, false, &voices);
    });
    // Two readers mean the copy is really waiting on the shared job when it is cancelled.
    wait_for([&] { return azure_catalog_readers(client) == 2; });
    speech_provider_cancel(copy);
    // This returns while the server still holds the reply, so the copy stopped waiting on its own
    // and not because the download ended.
    EXPECT_EQ(copied.get().kind, Provider_Error_Kind::Cancelled);
    fake.hold = false;
    EXPECT_TRUE(shared.get().ok());
    // Still one request: the cancel neither aborted the shared download nor caused a second one.
    EXPECT_EQ(fake.list_requests.load(), 1);
    speech_provider_release(&copy);
}

TEST_F(Azure_Voice_Catalog, Copies_Are_Deep_And_Outlive_The_Job) {
    std::vector<Catalog_Voice> voices;
    ASSERT_TRUE(azure_voice_catalog(client, false, &voices).ok());
    azure_client_set_credentials(client, "", "", "other", "westus");  // drops the cached job
    ASSERT_EQ(voices.size(), 4u);
    // The nested strings are read after the job is gone. A result that merely pointed into the
    // job's memory would dangle here.
    EXPECT_EQ(voices[3].secondary_locales, (std::vector<std::string>{"de-DE", "fr-FR"}));
    EXPECT_TRUE(voices[3].multilingual);
    free_speech_voice_catalog(&voices);
}
