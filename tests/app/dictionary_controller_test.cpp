/*
 * Drives the dictionary controller from submit to event, and checks the parts around it: the
 * context window, the cache key, and the Reader definition built from a selection and a saved
 * card. Lookup tests build a request with request_for, hand it to dictionary_controller_submit and
 * read the outcome from the event channel with next_event, because lookups run on a worker thread.
 * One fixture puts real clients in front of loopback servers; another replaces both providers with
 * counting fakes, so that cache hits, cancels and dropped requests show up as exact numbers.
 */
#include "app/dictionary_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "../providers/openai_test_support.h"
#include "../providers/provider_test_support.h"
#include "app/app.h"
#include "domain/normalize.h"
#include "storage/cards.h"
#include "storage/repository.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// The next event of the controller, waiting up to 30 s.
std::optional<Dictionary_Event> next_event(Dictionary_Controller* controller) {
    // The wait is bounded so that a missing event fails the test instead of hanging it. The result
    // is nullopt after the deadline, and callers check for that before using the event.
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        if (std::optional<Dictionary_Event> event = controller->events->try_receive()) return event;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
}

// The defaults select "Hund" at bytes 4..8 of "Der Hund bellt.". The end is derived from the
// word's length and nothing checks it against the context, so a caller with another word must pass
// the matching start, such as 9 for "bellt".
Reader_Definition selection_definition(std::string selected = "Hund", std::string context = "Der Hund bellt.",
                                       int64_t start = 4) {
    Reader_Definition definition;
    definition.document_id = 1;
    definition.selection_start = start;
    definition.selection_end = start + int64_t(selected.size());
    definition.selected_text = selected;
    // The text is copied as it is, so "Hund" keeps its capital here, whereas new_reader_definition
    // produces "hund".
    definition.normalized_text = selected;
    definition.source_language = "de";
    definition.target_language = "en";
    definition.source_context = context;
    return definition;
}

// The id comes from the controller's own counter when the request is built, not when it is
// submitted. Requests must therefore be submitted in the order they were built if their ids are to
// rise.
Dictionary_Request request_for(Dictionary_Controller* controller, Dictionary_Service_Provider provider,
                               Reader_Definition definition = selection_definition(), uint64_t generation = 1) {
    Dictionary_Request request;
    request.request_id = ++controller->next_request_id;
    request.document_id = definition.document_id;
    request.unit_index = definition.unit_index;
    request.selection_start = definition.selection_start;
    request.selection_end = definition.selection_end;
    request.provider = provider;
    request.provider_generation = generation;
    // The definition is moved only after its position fields have been copied into the request.
    // The provider is then set on the moved definition too, so that request and definition agree.
    request.definition = std::move(definition);
    request.definition.provider = provider;
    return request;
}

// ---------------------------------------------------------------------------------------------------------
// Real clients against two loopback services
// ---------------------------------------------------------------------------------------------------------

struct Dictionary_Services : ::testing::Test {
    Fake_Http_Server openai_server;
    Fake_Http_Server azure_server;
    // The routes call whatever these functions hold at that moment, so a test can change a
    // service's behaviour without registering a new route. Server threads read them without a
    // lock, so assign them before submitting the request that will use them.
    std::function<void(const httplib::Request&, httplib::Response&)> openai_handle;
    std::function<void(const httplib::Request&, httplib::Response&)> azure_handle;
    std::unique_ptr<Test_Transport> openai_transport;
    std::unique_ptr<Test_Transport> azure_transport;
    OpenAI_Client* openai = nullptr;
    Azure_Client* azure = nullptr;
    App app;
    Dictionary_Controller controller;
    Release_Flag release;
    std::atomic<int> openai_entered{0};  // handlers that began (the server records a request only when done)

    // Waits until the given number of requests is inside the OpenAI handler. A test that then
    // submits or destroys acts on a lookup in progress, not on one still waiting in the channel.
    // Returns false if 30 s pass first.
    bool wait_openai_entered(int count) {
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while (openai_entered.load() < count && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return openai_entered.load() >= count;
    }

    void SetUp() override {
        openai_server.server().Post(".*", [this](const httplib::Request& q, httplib::Response& r) {
            // Counted before the handler runs, because a handler that blocks would otherwise never
            // be seen by wait_openai_entered.
            openai_entered++;
            openai_handle(q, r);
        });
        azure_server.server().Post(".*", [this](const httplib::Request& q, httplib::Response& r) { azure_handle(q, r); });
        ASSERT_TRUE(openai_server.start());
        ASSERT_TRUE(azure_server.start());
        openai_transport = std::make_unique<Test_Transport>(2000, 40000);
        azure_transport = std::make_unique<Test_Transport>(2000, 40000);
        openai = openai_client_create(OpenAI_Config{"sk-test", openai_server.base_url() + "/v1/responses", ""},
                                      openai_transport->table);
        Azure_Config config;
        // Only the endpoint is set, so Azure starts without a key and counts as unconfigured.
        // Tests that want the fallback call configure_azure first.
        config.endpoint = azure_server.base_url();
        azure = azure_client_create(config, azure_transport->table);
        app.openai_dictionary = openai_dictionary_table(openai);
        app.azure_dictionary = azure_dictionary_table(azure);
        // By default OpenAI refuses with a rate limit and Azure answers "dog", which is the
        // fallback case. Tests that need something else replace the handlers.
        openai_handle = [](const httplib::Request&, httplib::Response& response) {
            response.status = 429;
            response.set_content(R"({"error":{"message":"Rate limit reached"}})", "application/json");
        };
        azure_handle = [](const httplib::Request&, httplib::Response& response) {
            response.set_content(R"([{"normalizedSource":"hund","displaySource":"Hund","translations":[)"
                                 R"({"normalizedTarget":"dog","displayTarget":"dog","posTag":"NOUN","confidence":0.9,)"
                                 R"("prefixWord":"","backTranslations":[]}]}])",
                                 "application/json");
        };
        // Started last, when both provider tables and both handlers are in place for the worker.
        ASSERT_TRUE(dictionary_controller_init(&controller, &app));
    }
    void TearDown() override {
        // The order matters. Releasing first lets a handler held in release.wait return instead of
        // sitting out its timeout. The controller goes before the clients its worker calls, the
        // clients before the transports whose tables they were given, and the servers stop last.
        release.release();
        dictionary_controller_destroy(&controller);
        openai_client_destroy(openai);
        azure_client_destroy(azure);
        openai_transport.reset();
        azure_transport.reset();
        openai_server.stop();
        azure_server.stop();
    }
    void configure_azure() { ASSERT_TRUE(azure_client_set_credentials(azure, "azure-key", "westeurope", "", "")); }
    Dictionary_Event submit_and_wait(Dictionary_Request request) {
        // EXPECT is used because an ASSERT cannot return from a function with a result. If no
        // event arrives, the test is marked as failed and the caller gets an empty event.
        EXPECT_TRUE(dictionary_controller_submit(&controller, request));
        std::optional<Dictionary_Event> event = next_event(&controller);
        EXPECT_TRUE(event.has_value());
        return event ? std::move(*event) : Dictionary_Event{};
    }
};

TEST_F(Dictionary_Services, RateLimitedOpenAIFallsBackToAzureOnceAndTheRepeatComesFromTheCache) {
    configure_azure();
    Dictionary_Event event = submit_and_wait(request_for(&controller, Dictionary_Service_Provider::OpenAI));
    ASSERT_TRUE(event.error.ok()) << event.error.message;
    EXPECT_EQ(event.request_id, 1);
    EXPECT_EQ(event.target_language, "en");
    // The fallback flag records that OpenAI was asked but Azure answered, and both provider fields
    // name Azure as the source of the entry.
    EXPECT_TRUE(event.definition.dictionary.fallback);
    EXPECT_EQ(event.definition.dictionary.provider, Dictionary_Service_Provider::Azure);
    EXPECT_EQ(event.definition.result_provider, Dictionary_Service_Provider::Azure);
    EXPECT_EQ(event.definition.translation, "dog");
    // One request at each service: the 429 is not retried before the fallback.
    EXPECT_EQ(openai_server.request_count(), 1u);
    EXPECT_EQ(azure_server.request_count(), 1u);

    // The same word in the same context: answered from the cache, with the new request's selection.
    Reader_Definition again = selection_definition();
    // The document id is not part of the cache key, so this request still hits. The 7 must come
    // back in the answer, which shows that the cached entry supplies the dictionary data and the
    // new request supplies the position.
    again.document_id = 7;
    Dictionary_Event repeat = submit_and_wait(request_for(&controller, Dictionary_Service_Provider::OpenAI, again));
    ASSERT_TRUE(repeat.error.ok()) << repeat.error.message;
    EXPECT_EQ(repeat.request_id, 2);
    EXPECT_EQ(repeat.definition.document_id, 7);
    EXPECT_TRUE(repeat.definition.dictionary.fallback);
    // Both counts are unchanged, so the repeat reached neither service. The cached entry also kept
    // its fallback flag, checked above.
    EXPECT_EQ(openai_server.request_count(), 1u);
    EXPECT_EQ(azure_server.request_count(), 1u);

    // Another provider generation is another key.
    Dictionary_Event newer = submit_and_wait(
        request_for(&controller, Dictionary_Service_Provider::OpenAI, selection_definition(), 2));
    ASSERT_TRUE(newer.error.ok());
    // Generation 2 changes the key, so OpenAI is asked a second time although word and context are
    // the same.
    EXPECT_EQ(openai_server.request_count(), 2u);
}

TEST_F(Dictionary_Services, UnconfiguredAzureLeavesTheRateLimitUnchanged) {
    Dictionary_Event event = submit_and_wait(request_for(&controller, Dictionary_Service_Provider::OpenAI));
    // configure_azure was not called, so the fallback is skipped and OpenAI's own error comes
    // through with its kind and text, with nothing appended.
    EXPECT_EQ(event.error.kind, Provider_Error_Kind::Rate_Limited);
    EXPECT_EQ(event.error.message, "Rate limit reached");
    // A failed lookup returns an empty definition; the event is tied to its request by the id
    // alone.
    EXPECT_TRUE(event.definition.selected_text.empty());
    EXPECT_EQ(azure_server.request_count(), 0u);
}

TEST_F(Dictionary_Services, BothFailingJoinTheirMessages) {
    configure_azure();
    openai_handle = [](const httplib::Request&, httplib::Response& response) {
        // The 503 becomes a Network error and the 403 would be an Authentication error. When both
        // fail, the event keeps the kind of the provider that was asked and joins the two
        // messages.
        response.status = 503;
        response.set_content(R"({"error":{"message":"OpenAI is down"}})", "application/json");
    };
    azure_handle = [](const httplib::Request&, httplib::Response& response) {
        response.status = 403;
        response.set_content(R"({"error":{"message":"Azure says no"}})", "application/json");
    };
    Dictionary_Event event = submit_and_wait(request_for(&controller, Dictionary_Service_Provider::OpenAI));
    EXPECT_EQ(event.error.kind, Provider_Error_Kind::Network);
    EXPECT_EQ(event.error.message, "OpenAI is down; Azure fallback: Azure says no");
    EXPECT_EQ(openai_server.request_count(), 1u);
    EXPECT_EQ(azure_server.request_count(), 1u);

    // Azure asked directly never falls back.
    Dictionary_Event direct = submit_and_wait(request_for(&controller, Dictionary_Service_Provider::Azure));
    // Asked directly, Azure's failure keeps its own kind and its message has no "Azure fallback"
    // prefix.
    EXPECT_EQ(direct.error.kind, Provider_Error_Kind::Authentication);
    EXPECT_EQ(direct.error.message, "Azure says no");
}

TEST_F(Dictionary_Services, ANewSubmitCancelsABlockedLookup) {
    configure_azure();
    std::atomic<int> calls{0};
    openai_handle = [&](const httplib::Request&, httplib::Response& response) {
        // Only the first call waits; the second is answered at once, so the test depends on the
        // first lookup being cancelled and not on the service recovering.
        if (++calls == 1) release.wait(25000);  // the first lookup hangs
        response.set_header("x-request-id", "req-" + std::to_string(calls.load()));
        response.set_content(openai_reply(json{{"lemma", "bellen"},
                                               {"reading", ""},
                                               {"grammar_note", "regular verb"},
                                               {"senses", json::array({{{"meaning", "to bark"},
                                                                        {"part_of_speech", "verb"}}})}}
                                              .dump()),
                             "application/json");
    };
    Dictionary_Request first = request_for(&controller, Dictionary_Service_Provider::OpenAI);
    ASSERT_TRUE(dictionary_controller_submit(&controller, first));
    // Without this wait the first request might still be in the channel when the second arrives.
    // It would then be dropped without an event, and the checks for a cancelled event would fail.
    ASSERT_TRUE(wait_openai_entered(1));

    auto started = Clock::now();
    Dictionary_Request second =
        request_for(&controller, Dictionary_Service_Provider::OpenAI, selection_definition("bellt", "Der Hund bellt.", 9));
    ASSERT_TRUE(dictionary_controller_submit(&controller, second));
    EXPECT_EQ(controller.latest_request_id, 2);
    std::optional<Dictionary_Event> cancelled = next_event(&controller);
    ASSERT_TRUE(cancelled.has_value());
    // A cancelled lookup still delivers an event under its own id. That id, 1, is below
    // latest_request_id, 2, so a receiver can recognise it as outdated.
    EXPECT_EQ(cancelled->request_id, 1);
    // Azure is configured here, yet the result is Cancelled and not "dog": a cancel is not treated
    // as a provider failure that deserves a fallback.
    EXPECT_EQ(cancelled->error.kind, Provider_Error_Kind::Cancelled) << cancelled->error.message;
    std::optional<Dictionary_Event> answered = next_event(&controller);
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->request_id, 2);
    ASSERT_TRUE(answered->error.ok()) << answered->error.message;
    EXPECT_EQ(answered->definition.translation, "to bark");
    EXPECT_FALSE(answered->definition.dictionary.fallback);
    // The 15 s limit lies between a prompt cancel and the 25 s hold, so waiting out the handler
    // would fail here.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(15));  // far below the hanging reply
}

TEST_F(Dictionary_Services, DestroyStopsABlockedLookupEvenWhenServicesWereDisabled) {
    openai_handle = [&](const httplib::Request&, httplib::Response& response) {
        release.wait(25000);
        response.status = 500;
    };
    Dictionary_Request request = request_for(&controller, Dictionary_Service_Provider::OpenAI);
    ASSERT_TRUE(dictionary_controller_submit(&controller, request));
    ASSERT_TRUE(wait_openai_entered(1));
    // The mode changes while the lookup is already running. Destroying the controller must still
    // interrupt it, so the cancel cannot depend on services being enabled.
    app.settings.provider_mode = Provider_Mode::Disabled;
    auto started = Clock::now();
    // TearDown destroys the same controller again, so a second destroy has to accept one that is
    // already stopped.
    dictionary_controller_destroy(&controller);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(15));
    EXPECT_FALSE(controller.started);
    EXPECT_EQ(controller.requests, nullptr);
}

// ---------------------------------------------------------------------------------------------------------
// Fake tables
// ---------------------------------------------------------------------------------------------------------

struct Fake_Dictionary {
    Dictionary_Service_Provider provider = Dictionary_Service_Provider::Azure;
    bool configured = true;
    // Atomic because the worker thread raises these counters while the test thread reads them. The
    // atomics also make the fake impossible to copy, which matters because the default answer and
    // the table both hold its address.
    std::atomic<int> calls{0};
    std::atomic<int> cancels{0};
    std::vector<Dictionary_Lookup> lookups;  // read after the event arrived
    // The default answer puts the running call count into the meaning, as in "meaning of w0 #1". A
    // repeated number means the answer came from the cache, a higher one that the provider was
    // asked again.
    std::function<Provider_Error(const Dictionary_Lookup&, Dictionary_Result*)> answer =
        [this](const Dictionary_Lookup& lookup, Dictionary_Result* result) {
            result->provider = provider;
            result->senses.push_back({"meaning of " + lookup.selected_text + " #" + std::to_string(calls.load()), "noun"});
            return Provider_Error{};
        };

    // The table holds plain functions, so each one finds its fake through the data pointer. The
    // fake must stay alive until the controller using the table is destroyed.
    Dictionary_Provider table() {
        Dictionary_Provider t;
        t.data = this;
        t.lookup = [](void* data, const Dictionary_Lookup* lookup, Dictionary_Result* result) {
            auto* self = static_cast<Fake_Dictionary*>(data);
            // Raised before the answer is made, so that the number in the meaning is that of the
            // current call, starting at 1.
            self->calls++;
            self->lookups.push_back(*lookup);
            return self->answer(*lookup, result);
        };
        t.cancel = [](void* data) { static_cast<Fake_Dictionary*>(data)->cancels++; };
        t.configured = [](void* data) { return static_cast<Fake_Dictionary*>(data)->configured; };
        return t;
    }
};

// Runs the real controller and its worker over two fakes with no HTTP in between. Both are
// configured from the start, so a test can predict exactly how many calls and cancels each will
// see.
struct Dictionary_Worker : ::testing::Test {
    Fake_Dictionary azure;
    Fake_Dictionary openai;
    App app;
    Dictionary_Controller controller;

    void SetUp() override {
        openai.provider = Dictionary_Service_Provider::OpenAI;
        app.azure_dictionary = azure.table();
        app.openai_dictionary = openai.table();
        ASSERT_TRUE(dictionary_controller_init(&controller, &app));
    }
    void TearDown() override { dictionary_controller_destroy(&controller); }
    Dictionary_Event ask(Dictionary_Request request) {
        EXPECT_TRUE(dictionary_controller_submit(&controller, request));
        std::optional<Dictionary_Event> event = next_event(&controller);
        EXPECT_TRUE(event.has_value());
        // Clearing the flag is left to the receiver of the event, and ask does it here. It happens
        // only for the newest request, because an older event does not mean that the controller is
        // idle.
        if (event && event->request_id == controller.latest_request_id) controller.in_flight = false;
        return event ? std::move(*event) : Dictionary_Event{};
    }
    // Each number gives its own word and therefore its own cache key. The context is "x w5 y" for
    // 5, which puts the word at byte 2. With force set, the request goes to the provider even when
    // the cache holds an answer.
    Dictionary_Event ask_word(int i, bool force = false) {
        std::string word = "w" + std::to_string(i);
        Dictionary_Request request = request_for(&controller, Dictionary_Service_Provider::Azure,
                                                 selection_definition(word, "x " + word + " y", 2));
        request.force = force;
        return ask(std::move(request));
    }
};

TEST_F(Dictionary_Worker, CacheEvictsFirstInFirstOutAndRefreshReplacesInPlace) {
    // Sixty-four different words fill the cache exactly; they are calls #1 to #64.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(ask_word(i).error.ok());
    EXPECT_EQ(azure.calls.load(), 64);
    EXPECT_EQ(ask_word(0).definition.translation, "meaning of w0 #1");  // served from the cache
    // The hit on w0 made no call. It also does not renew w0's place, which the eviction below
    // relies on.
    EXPECT_EQ(azure.calls.load(), 64);

    // Refresh calls the provider and replaces the entry where it stands.
    EXPECT_EQ(ask_word(1, true).definition.translation, "meaning of w1 #65");
    EXPECT_EQ(azure.calls.load(), 65);
    // The plain request now returns #65, so the refreshed answer took the place of the old one in
    // the cache.
    EXPECT_EQ(ask_word(1).definition.translation, "meaning of w1 #65");

    // The 65th key evicts the first one stored, although it was just used.
    ASSERT_TRUE(ask_word(64).error.ok());
    // Storing w64 was call 66 and pushed out w0, so w0 is fetched again as call 67. That in turn
    // pushes out w1, now the oldest entry.
    ASSERT_TRUE(ask_word(0).error.ok());
    EXPECT_EQ(azure.calls.load(), 67);
    // w1 kept its place when refreshed, so storing w0 again evicted it; w2 is still held.
    ASSERT_TRUE(ask_word(2).error.ok());
    // Still 67, because w2 was held. The miss on w1 that follows is call 68.
    EXPECT_EQ(azure.calls.load(), 67);
    ASSERT_TRUE(ask_word(1).error.ok());
    EXPECT_EQ(azure.calls.load(), 68);

    // The same word in another sentence is another key.
    Dictionary_Request other = request_for(&controller, Dictionary_Service_Provider::Azure,
                                           selection_definition("w5", "z w5 y", 2));
    ASSERT_TRUE(ask(std::move(other)).error.ok());
    // Only the text before the word differs, "z " instead of "x ", and that is enough to miss the
    // cache.
    EXPECT_EQ(azure.calls.load(), 69);
}

TEST_F(Dictionary_Worker, SavedEntriesAreReusedForTheirProvider) {
    // The rule behind the rows: a saved entry serves the provider that was asked for it, not the
    // one that wrote it. An ordinary entry needs the same provider. A fallback entry was written
    // by Azure after OpenAI had been asked, so it answers OpenAI requests and not Azure ones.
    struct Case {
        const char* name;
        Dictionary_Service_Provider entry_provider;
        bool entry_fallback;
        Dictionary_Service_Provider asked;
        bool reused;
    };
    const Case cases[] = {
        {"azure entry, azure asked", Dictionary_Service_Provider::Azure, false, Dictionary_Service_Provider::Azure, true},
        {"azure entry, openai asked", Dictionary_Service_Provider::Azure, false, Dictionary_Service_Provider::OpenAI, false},
        {"fallback entry, openai asked", Dictionary_Service_Provider::Azure, true, Dictionary_Service_Provider::OpenAI, true},
        {"fallback entry, azure asked", Dictionary_Service_Provider::Azure, true, Dictionary_Service_Provider::Azure, false},
        {"openai entry, openai asked", Dictionary_Service_Provider::OpenAI, false, Dictionary_Service_Provider::OpenAI, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Both fakes are summed, so an unchanged total means that neither was asked.
        int before = azure.calls.load() + openai.calls.load();
        // Every row gets its own word and context. A shared key could be answered from the cache,
        // which also makes no call and would look like reuse of the saved entry.
        std::string word = "saved" + std::to_string(n);
        Reader_Definition saved = selection_definition(word, word + " ctx " + std::to_string(n), 0);
        ++n;
        saved.saved = true;
        saved.translation = "stored translation";
        saved.dictionary.provider = c.entry_provider;
        saved.dictionary.fallback = c.entry_fallback;
        // The stored sense gives the entry something to reuse; an answer without senses is treated
        // as empty in the next test.
        saved.dictionary.senses.push_back({"stored", ""});
        saved.result_provider = c.entry_provider;
        Dictionary_Event event = ask(request_for(&controller, c.asked, saved));
        ASSERT_TRUE(event.error.ok()) << c.name;
        int after = azure.calls.load() + openai.calls.load();
        EXPECT_EQ(after == before, c.reused) << c.name;
        // When the entry is not reused, the fake's "meaning of ..." replaces the stored
        // translation.
        EXPECT_EQ(event.definition.translation == "stored translation", c.reused) << c.name;
        // A fresh answer for a saved word is to be written on save.
        EXPECT_EQ(event.definition.dictionary_changed, !c.reused) << c.name;
    }
}

TEST_F(Dictionary_Worker, RefusalsAndEmptyAnswers) {
    // The provider reports success here, so it is the controller that turns an answer without
    // senses into an Invalid_Response error. A lemma alone is not enough.
    azure.answer = [](const Dictionary_Lookup&, Dictionary_Result* result) {
        result->lemma = "Hund";  // a lemma without senses
        return Provider_Error{};
    };
    Dictionary_Event empty = ask(request_for(&controller, Dictionary_Service_Provider::Azure));
    EXPECT_EQ(empty.error.kind, Provider_Error_Kind::Invalid_Response);
    EXPECT_EQ(empty.error.message, "Dictionary lookup returned an empty result");
    EXPECT_TRUE(empty.definition.selected_text.empty());

    azure.answer = [](const Dictionary_Lookup&, Dictionary_Result* result) {
        // A sense with an empty meaning counts as no sense at all.
        result->senses.push_back({"", "noun"});
        return Provider_Error{};
    };
    EXPECT_EQ(ask(request_for(&controller, Dictionary_Service_Provider::Azure, selection_definition("Tag", "Tag", 0)))
                  .error.kind,
              Provider_Error_Kind::Invalid_Response);

    const char* refusal = "Add a personal Azure or OpenAI API key in Settings to look up this word";
    // Azure is still configured, but a request for an unconfigured OpenAI is refused and not
    // passed on to it. Falling back is for a provider that was asked and failed.
    openai.configured = false;
    Dictionary_Event unconfigured = ask(request_for(&controller, Dictionary_Service_Provider::OpenAI));
    EXPECT_EQ(unconfigured.error.kind, Provider_Error_Kind::Configuration);
    EXPECT_EQ(unconfigured.error.message, refusal);
    // With the mode disabled, even a configured Azure that would answer "dog" is refused, with the
    // same message. "Katze" is a new word, so no earlier answer can play a part.
    app.settings.provider_mode = Provider_Mode::Disabled;
    azure.answer = [](const Dictionary_Lookup&, Dictionary_Result* result) {
        result->senses.push_back({"dog", "noun"});
        return Provider_Error{};
    };
    EXPECT_EQ(ask(request_for(&controller, Dictionary_Service_Provider::Azure, selection_definition("Katze", "Katze", 0)))
                  .error.message,
              refusal);
    // Neither refusal reached the OpenAI provider.
    EXPECT_EQ(openai.calls.load(), 0);
}

TEST_F(Dictionary_Worker, TheLookupCarriesTheContextWindowAndOnlyTheNewestRequestWaits) {
    Dictionary_Event event = ask(request_for(&controller, Dictionary_Service_Provider::Azure));
    ASSERT_TRUE(event.error.ok());
    ASSERT_EQ(azure.lookups.size(), 1u);
    EXPECT_EQ(azure.lookups[0].selected_text, "Hund");
    // The context is cut exactly at the selection, bytes 4..8, so the spaces around the word stay
    // with the two sides.
    EXPECT_EQ(azure.lookups[0].context_before, "Der ");
    EXPECT_EQ(azure.lookups[0].context_after, " bellt.");
    EXPECT_EQ(azure.lookups[0].source_context, "Der Hund bellt.");
    EXPECT_EQ(azure.lookups[0].source_language, "de");
    EXPECT_EQ(azure.lookups[0].target_language, "en");

    // While a lookup runs (held in the fake), each submit cancels both clients and drops what still waits in
    // the channel: of the two requests sent behind the running one only the newest is looked up.
    std::atomic<bool> entered{false};
    Release_Flag release;
    azure.answer = [&](const Dictionary_Lookup& lookup, Dictionary_Result* result) {
        entered.store(true);
        // Only "eins" is held; any other word is answered at once.
        if (lookup.selected_text == "eins") release.wait(30000);
        result->senses.push_back({"meaning of " + lookup.selected_text, "noun"});
        return Provider_Error{};
    };
    auto word = [&](const char* text) {
        return request_for(&controller, Dictionary_Service_Provider::Azure, selection_definition(text, text, 0));
    };
    // The declarations run from left to right, so the ids rise in the order in which the requests
    // are submitted below.
    Dictionary_Request running = word("eins"), dropped = word("zwei"), newest = word("drei");
    int64_t running_id = running.request_id, newest_id = newest.request_id;
    ASSERT_TRUE(dictionary_controller_submit(&controller, running));
    // The worker must already be inside the fake. Otherwise "eins" could still be waiting in the
    // channel and be dropped by the next submit.
    for (int i = 0; i < 30000 && !entered.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(entered.load());
    ASSERT_TRUE(dictionary_controller_submit(&controller, dropped));
    ASSERT_TRUE(dictionary_controller_submit(&controller, newest));
    // Four requests were submitted but only two cancels arrived, those from "zwei" and "drei". The
    // first lookup was finished and ask had cleared in_flight, so submitting "eins" interrupted
    // nothing. Both providers are cancelled each time, although only Azure was in use.
    EXPECT_EQ(azure.cancels.load(), 2);
    EXPECT_EQ(openai.cancels.load(), 2);
    EXPECT_EQ(controller.latest_request_id, newest_id);
    // The fake only counts cancels and does not react to them, so the held lookup ends when it is
    // released.
    release.release();
    // Events come in request order: the running lookup's, then the newest one's.
    std::optional<Dictionary_Event> first = next_event(&controller);
    std::optional<Dictionary_Event> second = next_event(&controller);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(first->request_id, running_id);
    EXPECT_EQ(second->request_id, newest_id);
    EXPECT_EQ(second->definition.translation, "meaning of drei");
    // The three lookups are "Hund", "eins" and "drei"; "zwei" never reached a provider. Reading
    // the vector here is in order because the last event has arrived and the worker has nothing
    // left to add.
    ASSERT_EQ(azure.lookups.size(), 3u);
    EXPECT_EQ(azure.lookups[2].selected_text, "drei");
}

TEST(Dictionary_Controller_Lifecycle, InitTwiceFailsAndDestroyOfANeverStartedControllerIsHarmless) {
    App app;
    Dictionary_Controller controller;
    // Nothing was started yet, so this must neither wait for a worker nor spoil the init that
    // follows.
    dictionary_controller_destroy(&controller);
    ASSERT_TRUE(dictionary_controller_init(&controller, &app));
    // A second init on a running controller is refused and leaves the first one working, as the
    // accepted submit below shows.
    EXPECT_FALSE(dictionary_controller_init(&controller, &app));
    Dictionary_Request request;
    // Submit reports only that the request was queued, so even an empty one returns true. Its
    // event is not read, and destroy has to cope with the leftover.
    EXPECT_TRUE(dictionary_controller_submit(&controller, request));
    dictionary_controller_destroy(&controller);
    // After destroy there is no channel to take the request, so submit returns false.
    EXPECT_FALSE(dictionary_controller_submit(&controller, request));
    // A stopped controller starts again.
    ASSERT_TRUE(dictionary_controller_init(&controller, &app));
    dictionary_controller_destroy(&controller);
}

// ---------------------------------------------------------------------------------------------------------
// Context window, cache key, definitions
// ---------------------------------------------------------------------------------------------------------

TEST(Dictionary_Context_Window, SplitsTheBudgetAndMovesWhatOneSideCannotUse) {
    std::string text = std::string(5000, 'a') + "WORD" + std::string(5000, 'b');
    Dictionary_Context_Window window = dictionary_context_window(text, 5000, 5004);
    // The window holds 4,000 code points. The four of "WORD" leave 3,996, which is 1,998 for each
    // side.
    EXPECT_EQ(window.before.size(), 1998u);
    EXPECT_EQ(window.after.size(), 1998u);
    EXPECT_EQ(window.window.size(), 4000u);

    // Near the start the unused budget goes to the end.
    std::string near_start = "ab WORD " + std::string(5000, 'c');
    window = dictionary_context_window(near_start, 3, 7);
    EXPECT_EQ(window.before, "ab ");
    // The text before has only 3 code points, so the end gets the remaining 3,996 - 3 = 3,993.
    EXPECT_EQ(window.after.size(), 3993u);
    // Near the end it goes backwards.
    std::string near_end = std::string(5000, 'c') + " WORD";
    window = dictionary_context_window(near_end, 5001, 5005);
    EXPECT_EQ(window.after, "");
    // Nothing follows the word, so all 3,996 go to the text before it, including the space next to
    // it.
    EXPECT_EQ(window.before.size(), 3996u);

    // Code points, not bytes: 3-byte runes.
    std::string kana;
    for (int i = 0; i < 3000; ++i) kana += "の";
    // The offsets are still bytes: 4,500 is the start of the kana at index 1,500, and the
    // selection is 3 bytes long. The text is 9,000 bytes but only 3,000 code points, so it fits
    // the limit.
    window = dictionary_context_window(kana, 3000 * 3 / 2, 3000 * 3 / 2 + 3);
    EXPECT_EQ(window.window.size(), 3000u * 3);  // all of it fits
    // A selection of 4,000 code points or more comes alone.
    std::string long_selection(4500, 'x');
    std::string around = "pre " + long_selection + " post";
    window = dictionary_context_window(around, 4, 4 + 4500);
    EXPECT_EQ(window.before, "");
    EXPECT_EQ(window.after, "");
    // The selection itself is not cut down to 4,000, so the window can be larger than the budget.
    EXPECT_EQ(window.window, long_selection);
    // Offsets are clamped.
    window = dictionary_context_window("abc", 5, -2);  // an empty selection at the end
    EXPECT_EQ(window.window, "abc");
    // The start 5 is lowered to the length, 3, and the end -2 is raised to the start. The
    // selection is then 3..3 and the whole text lies before it.
    EXPECT_EQ(window.before, "abc");
    window = dictionary_context_window("abc", -3, 1);
    EXPECT_EQ(window.window, "abc");
    // The start -3 becomes 0, so "a" is selected and "bc" follows.
    EXPECT_EQ(window.after, "bc");
}

TEST(Dictionary_Cache_Key, NamesProviderGenerationLanguagesAndTheContexts) {
    Dictionary_Request request;
    request.provider = Dictionary_Service_Provider::OpenAI;
    // The largest 64-bit value must appear in full and without a sign in the key.
    request.provider_generation = 18446744073709551615ull;
    request.definition = selection_definition();
    // The parts are a version, the provider, its generation, the two languages, then the text
    // before, the word and the text after. The last three carry their length, such as 7 for "
    // bellt.", so a "|" inside the text cannot make two different contexts produce the same key.
    EXPECT_EQ(dictionary_cache_key(request),
              "dictionary-v1|1|18446744073709551615|de|en|4:Der |4:Hund|7: bellt.");
}

TEST(Reader_Definition_Records, CloneIsDeepAndFreeZeroes) {
    Reader_Definition definition = selection_definition();
    definition.dictionary.senses.push_back({"dog", "noun"});
    definition.card_id = 4;
    Reader_Definition copy = clone_reader_definition(definition);
    EXPECT_EQ(copy.dictionary, definition.dictionary);
    EXPECT_EQ(copy.card_id, 4);
    free_reader_definition(&definition);
    EXPECT_TRUE(definition.selected_text.empty());
    EXPECT_TRUE(definition.dictionary.senses.empty());
    // Read after the original was emptied, which shows that the copy owns its senses.
    EXPECT_EQ(copy.dictionary.senses[0].meaning, "dog");
    std::string field;
    EXPECT_TRUE(clone_reader_field(&field, "abc"));
    EXPECT_EQ(field, "abc");
}

// Builds definitions against a real database in a temporary folder. The App holds document 3 with
// one German unit and its translation, and starts without cards or a detected language; tests add
// what they need.
struct New_Reader_Definition : ::testing::Test {
    Temp_Dir dir;
    Repository repository;
    App app;

    void SetUp() override {
        // Storage calls report success as an empty string and failure as a message.
        ASSERT_EQ(repository_open(&repository, dir.file("quenlith.db")), "");
        app.repository = &repository;
        app.settings.target_language = "en";
        // French on purpose, although the text is German: a definition with "fr" can only have
        // taken its language from this setting.
        app.settings.manual_source_language = "fr";
        app.document.id = 3;
        app.document.text = "Der Hund bellt.";
        Translation_Unit unit;
        unit.source_text = "Der Hund bellt.";
        unit.translation = "The dog barks.";
        app.document.units.push_back(unit);
    }
    void TearDown() override { repository_close(&repository); }
    // Fills only the position. The word, contexts and languages are left empty because
    // new_reader_definition has to take them from the App.
    Reader_Definition selection(int64_t start, int64_t end) {
        Reader_Definition s;
        s.document_id = 3;
        s.selection_start = start;
        s.selection_end = end;
        return s;
    }
    // Writes the row directly, so a test can choose the state and the dictionary JSON freely.
    // State 0 with a translation is a finished card, state 1 one still waiting. The values are
    // pasted between single quotes, so test data must not contain one. The repository lock is held
    // while the statement runs.
    void add_card(int64_t id, std::string_view word, int state, std::string_view translation,
                  std::string_view dictionary_json = "", std::string_view language = "de") {
        std::lock_guard guard(repository.lock);
        std::string sql = "INSERT INTO cards(id,source_text,normalized_source,translation,definition,source_language,"
                          "target_language,dictionary_json,state,created_at,updated_at,last_seen_at) VALUES (" +
                          std::to_string(id) + ",'" + std::string(word) + "','" + normalize_for_match(word) + "','" +
                          std::string(translation) + "','my note','" + std::string(language) + "','en','" +
                          std::string(dictionary_json) + "'," + std::to_string(state) + ",1,1,1);";
        ASSERT_EQ(execute(&repository, sql), "");
    }
};

TEST_F(New_Reader_Definition, BuildsTheWordAndItsContextsAndTrimsTheSelection) {
    Reader_Definition definition;
    // Bytes 3..9 cover " Hund " with a space on each side, so the definition must report the
    // trimmed 4..8.
    Provider_Error error = new_reader_definition(&app, selection(3, 9), Dictionary_Service_Provider::OpenAI, 0, &definition);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(definition.selection_start, 4);
    EXPECT_EQ(definition.selection_end, 8);
    EXPECT_EQ(definition.selected_text, "Hund");
    EXPECT_EQ(definition.normalized_text, "hund");
    EXPECT_EQ(definition.source_language, "fr");  // no detected language: the manual setting
    EXPECT_EQ(definition.target_language, "en");
    EXPECT_EQ(definition.source_context, "Der Hund bellt.");
    EXPECT_EQ(definition.translated_context, "The dog barks.");
    EXPECT_EQ(definition.provider, Dictionary_Service_Provider::OpenAI);
    EXPECT_FALSE(definition.saved);
    EXPECT_EQ(definition.card_id, 0);

    // The document's detected language takes precedence over the manual setting.
    app.document.detected_language = "nl";
    ASSERT_TRUE(new_reader_definition(&app, selection(4, 8), Dictionary_Service_Provider::Azure, 0, &definition).ok());
    EXPECT_EQ(definition.source_language, "nl");
    // A language detected for the unit itself goes before both, so the order is unit, document,
    // manual setting.
    app.document.units[0].detected_language = "de";
    ASSERT_TRUE(new_reader_definition(&app, selection(4, 8), Dictionary_Service_Provider::Azure, 0, &definition).ok());
    EXPECT_EQ(definition.source_language, "de");
}

TEST_F(New_Reader_Definition, SelectionErrorsLeaveTheDefinitionEmpty) {
    struct Case {
        int64_t document_id;
        int64_t start;
        int64_t end;
        const char* message;
    };
    // The first row selects only the space at byte 3, the second names another document id, and
    // the third ends far beyond the 15 bytes of the unit.
    const Case cases[] = {
        {3, 3, 4, "Select a word before looking it up"},
        {2, 4, 8, "The Reader text changed; select the word again"},
        {3, 4, 99, "The Reader selection does not align with valid text"},
    };
    for (const Case& c : cases) {
        // Filled in beforehand, so the empty text checked below shows that a refusal clears the
        // output.
        Reader_Definition definition = selection_definition();
        Reader_Definition s = selection(c.start, c.end);
        s.document_id = c.document_id;
        Provider_Error error = new_reader_definition(&app, s, Dictionary_Service_Provider::Azure, 0, &definition);
        EXPECT_EQ(error.kind, Provider_Error_Kind::Configuration) << c.message;
        EXPECT_EQ(error.message, c.message);
        EXPECT_TRUE(definition.selected_text.empty());
    }
    Reader_Definition outside = selection(4, 8);
    // The document has a single unit, so index 1 is the first one out of range.
    outside.unit_index = 1;
    EXPECT_EQ(new_reader_definition(&app, outside, Dictionary_Service_Provider::Azure, 0, &outside).message,
              "The Reader selection is outside the current document");
    // Without an App nothing is resolved.
    Reader_Definition definition;
    EXPECT_EQ(new_reader_definition(nullptr, selection(4, 8), Dictionary_Service_Provider::Azure, 0, &definition).message,
              "Application is unavailable");
}

TEST_F(New_Reader_Definition, ACompleteSavedCardLendsItsEntry) {
    add_card(5, "Hund", 0, "dog",
             R"({"contract_version":"quenlith-dictionary-v1","provider":"openai","request_id":"r1","fallback":false,)"
             R"("lemma":"Hund","reading":"","grammar_note":"","senses":[{"meaning":"dog","part_of_speech":"noun"}]})");
    // The card is stored under "de", so the unit's language is set to match. Without it the
    // definition would use the manual "fr".
    app.document.units[0].detected_language = "de";
    Reader_Definition definition;
    ASSERT_TRUE(new_reader_definition(&app, selection(4, 8), Dictionary_Service_Provider::OpenAI, 0, &definition).ok());
    EXPECT_EQ(definition.card_id, 5);
    EXPECT_TRUE(definition.saved);
    EXPECT_EQ(definition.translation, "dog");
    EXPECT_EQ(definition.definition, "my note");
    // The result provider is read from the card's JSON. Together with the translation and the
    // sense it makes an entry the controller can reuse without a lookup.
    EXPECT_EQ(definition.result_provider, Dictionary_Service_Provider::OpenAI);
    EXPECT_EQ(definition.dictionary.senses.size(), 1u);
    EXPECT_FALSE(definition.saved_audio);

    // A card still waiting for its translation is found but lends nothing.
    add_card(6, "bellt", 1, "");
    ASSERT_TRUE(new_reader_definition(&app, selection(9, 14), Dictionary_Service_Provider::OpenAI, 0, &definition).ok());
    // The id is filled in even though saved is false, so the caller knows that a card already
    // exists for the word.
    EXPECT_EQ(definition.card_id, 6);
    EXPECT_FALSE(definition.saved);
    EXPECT_EQ(definition.translation, "");

    // A storage error comes back as Internal with the storage message.
    {
        // The braces end the guard before new_reader_definition runs, because that call uses the
        // repository itself. Without the aliases table its search for the card fails.
        std::lock_guard guard(repository.lock);
        ASSERT_EQ(execute(&repository, "DROP TABLE aliases;"), "");
    }
    Provider_Error error = new_reader_definition(&app, selection(4, 8), Dictionary_Service_Provider::OpenAI, 0, &definition);
    EXPECT_EQ(error.kind, Provider_Error_Kind::Internal);
    EXPECT_NE(error.message.find("aliases"), std::string::npos) << error.message;
    // Word and contexts are cleared as well: a storage error leaves no half-built definition
    // behind.
    EXPECT_TRUE(definition.selected_text.empty());

    // A closed database is not asked.
    repository_close(&repository);
    ASSERT_TRUE(new_reader_definition(&app, selection(4, 8), Dictionary_Service_Provider::OpenAI, 0, &definition).ok());
    // With the database closed the definition is still built, just without a card, so a lookup
    // stays possible. TearDown closes the repository again, which must be accepted.
    EXPECT_EQ(definition.card_id, 0);
}

}  // namespace
