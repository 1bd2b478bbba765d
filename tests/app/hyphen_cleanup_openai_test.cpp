// The hyphen clean-up through the OpenAI table over a loopback server with real libcurl: 250 candidates go out as
// requests of 100, 100 and 50, a rerun asks nothing, the cache key is built from the OpenAI identity, and the
// provider's failures (an HTTP error, a reply in the wrong shape, settings changed during a batch) leave the text
// empty with only the batches before them stored.
#include <sqlite3.h>

#include <mutex>

#include "../providers/openai_test_support.h"
#include "../providers/provider_test_support.h"
#include "../support/temp_dir.h"
#include "app/hyphen_cleanup.h"
#include "domain/base/hash.h"
#include "storage/storage.h"

namespace {

struct Hyphen_OpenAI_Fixture : Loopback_Service_Fixture {
    Temp_Dir dir;
    Repository repository;
    OpenAI_Client* client = nullptr;
    std::mutex lock;
    std::vector<size_t> batch_sizes;      // candidates per request, in order (guarded by lock)
    int failing_request = 0;              // 1-based request answered with `failure`, 0 = none
    std::function<void(httplib::Response&, size_t)> failure;   // the failing answer, given the batch size

    void SetUp() override {
        start_service();
        OpenAI_Config config;
        config.url = server.base_url() + "/v1/responses";
        client = openai_client_create(config, transport->table);
        ASSERT_TRUE(openai_client_set_api_key(client, "sk-test"));
        ASSERT_EQ(repository_open(&repository, dir.file("quenlith.db")), "");
        handle = [this](const httplib::Request& request, httplib::Response& response) { answer(request, response); };
    }
    void TearDown() override {
        repository_close(&repository);
        openai_client_destroy(client);
        stop_service();
    }

    // A model that joins a split word unless the word before the hyphen holds a 0.
    void answer(const httplib::Request& request, httplib::Response& response) {
        json body = json::parse(request.body, nullptr, false);
        json input = body.is_object() && body.contains("input") && body["input"].is_string()
                         ? json::parse(body["input"].get<std::string>(), nullptr, false)
                         : json();
        size_t count = input.is_array() ? input.size() : 0;
        size_t number = 0;
        {
            std::lock_guard guard(lock);
            batch_sizes.push_back(count);
            number = batch_sizes.size();
        }
        if (static_cast<int>(number) == failing_request && failure) {
            failure(response, count);
            return;
        }
        json decisions = json::array();
        for (size_t i = 0; i < count; i++) {
            std::string left = input[i].value("left", std::string());
            std::string word = left.substr(left.find_last_of(" \n") == std::string::npos ? 0 : left.find_last_of(" \n") + 1);
            decisions.push_back({{"id", i}, {"join", word.find('0') == std::string::npos}});
        }
        response.status = 200;
        response.set_content(openai_reply(json{{"decisions", decisions}}.dump()), "application/json");
    }
    std::vector<size_t> sizes() {
        std::lock_guard guard(lock);
        return batch_sizes;
    }
    int64_t cached_rows() {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(repository.db, "SELECT COUNT(*) FROM hyphenation_cache;", -1, &statement, nullptr);
        int64_t count = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
        sqlite3_finalize(statement);
        return count;
    }
    // `count` candidates "woNrdL-\nxI", every tenth with N = 0 (kept by the model above), else N = 1 (joined).
    static std::string many_candidates(int count) {
        std::string text;
        for (int i = 0; i < count; i++) {
            text += "wo" + std::to_string(i % 10 == 0 ? 0 : 1) + "rd" + std::string(1, char('a' + i % 26)) + "-\nx" +
                    std::to_string(i) + " ";
        }
        return text;
    }
};

}  // namespace

TEST_F(Hyphen_OpenAI_Fixture, Batches_Of_One_Hundred_And_No_Request_On_A_Rerun) {
    Translation_Provider table = openai_translation_table(client);
    std::string text = many_candidates(250);
    std::string first;
    Provider_Error error = clean_hyphenated_line_breaks(table, text, &repository, &first);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(sizes(), (std::vector<size_t>{100, 100, 50}));
    EXPECT_EQ(cached_rows(), 3);
    EXPECT_EQ(first.find('\n'), std::string::npos);
    EXPECT_EQ(first.rfind("wo0rda-x0 wo1rdbx1 ", 0), 0u) << first.substr(0, 40);

    std::string second;
    ASSERT_TRUE(clean_hyphenated_line_breaks(table, text, &repository, &second).ok());
    EXPECT_EQ(sizes().size(), 3u);   // every batch came from the cache
    EXPECT_EQ(second, first);
}

TEST_F(Hyphen_OpenAI_Fixture, Cache_Key_Is_Built_From_The_OpenAI_Identity) {
    Translation_Provider table = openai_translation_table(client);
    std::string cleaned;
    ASSERT_TRUE(clean_hyphenated_line_breaks(table, "Ab-\ncd und é0f-\ngh", &repository, &cleaned).ok());
    EXPECT_EQ(cleaned, "Abcd und é0f-gh");
    std::string identity = openai_hyphenation_cache_identity(client);
    ASSERT_FALSE(identity.empty());
    // Lengths in bytes: "é" is two.
    std::string material = std::to_string(identity.size()) + ":" + identity + "2:Ab15:cd und é0f-\ngh" +
                           "15:Ab-\ncd und é0f2:gh";
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(repository.db, "SELECT cache_key, decisions FROM hyphenation_cache;", -1, &statement, nullptr);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))), sha256_hex(material));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1))), "10");
    EXPECT_NE(sqlite3_step(statement), SQLITE_ROW);
    sqlite3_finalize(statement);
}

// Each failure on each of the three requests: the text comes back empty, the batches before the failing one are
// stored, and a rerun asks only from the failing batch on.
TEST_F(Hyphen_OpenAI_Fixture, Failures_Keep_Only_The_Batches_Before_Them) {
    struct Case {
        const char* name;
        std::function<void(httplib::Response&, size_t)> answer;
        Provider_Error_Kind kind;
        std::string message;
    } cases[] = {
        {"rate limited",
         [](httplib::Response& response, size_t) {
             response.status = 429;
             response.set_content(R"({"error":{"message":"Rate limit reached"}})", "application/json");
         },
         Provider_Error_Kind::Rate_Limited, "Rate limit reached"},
        {"one decision short",
         [](httplib::Response& response, size_t count) {
             json decisions = json::array();
             for (size_t i = 0; i + 1 < count; i++) decisions.push_back({{"id", i}, {"join", true}});
             response.status = 200;
             response.set_content(openai_reply(json{{"decisions", decisions}}.dump()), "application/json");
         },
         Provider_Error_Kind::Invalid_Response, "OpenAI returned invalid hyphen cleanup decisions"},
        {"not JSON", [](httplib::Response& response, size_t) {
             response.status = 200;
             response.set_content("{\"status\":\"comp", "application/json");
         },
         Provider_Error_Kind::Invalid_Response, "OpenAI returned an incomplete hyphen cleanup response"},
    };
    std::string text = many_candidates(250);
    for (const Case& c : cases) {
        for (int fail = 1; fail <= 3; fail++) {
            SCOPED_TRACE(std::string(c.name) + " on request " + std::to_string(fail));
            repository_close(&repository);
            std::filesystem::remove(dir.file("quenlith.db"));
            ASSERT_EQ(repository_open(&repository, dir.file("quenlith.db")), "");
            {
                std::lock_guard guard(lock);
                batch_sizes.clear();
            }
            failing_request = fail;
            failure = c.answer;
            Translation_Provider table = openai_translation_table(client);
            std::string cleaned = "stale";
            Provider_Error error = clean_hyphenated_line_breaks(table, text, &repository, &cleaned);
            EXPECT_EQ(error.kind, c.kind);
            EXPECT_EQ(error.message, c.message);
            EXPECT_TRUE(cleaned.empty());
            EXPECT_EQ(cached_rows(), fail - 1);

            failing_request = 0;
            ASSERT_TRUE(clean_hyphenated_line_breaks(table, text, &repository, &cleaned).ok());
            EXPECT_EQ(static_cast<int>(sizes().size()), fail + (3 - (fail - 1)));
            EXPECT_EQ(cached_rows(), 3);
        }
    }
}

// Settings changed while a batch is out (here: a new key set during the request) cancel the clean-up without
// storing that batch's decisions.
TEST_F(Hyphen_OpenAI_Fixture, Settings_Changed_During_A_Request_Cancel_Without_Storing) {
    failing_request = 1;
    failure = [this](httplib::Response& response, size_t count) {
        openai_client_set_api_key(client, "sk-other");
        json decisions = json::array();
        for (size_t i = 0; i < count; i++) decisions.push_back({{"id", i}, {"join", true}});
        response.status = 200;
        response.set_content(openai_reply(json{{"decisions", decisions}}.dump()), "application/json");
    };
    Translation_Provider table = openai_translation_table(client);
    std::string cleaned = "stale";
    Provider_Error error = clean_hyphenated_line_breaks(table, "ab-\ncd", &repository, &cleaned);
    EXPECT_EQ(error.kind, Provider_Error_Kind::Cancelled);
    EXPECT_EQ(error.message, "Translation settings changed during hyphen cleanup");
    EXPECT_TRUE(cleaned.empty());
    EXPECT_EQ(cached_rows(), 0);
}
