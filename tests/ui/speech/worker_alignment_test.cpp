// The product speech worker's unit timings on the Reader: English, Chinese and Japanese paragraphs, cut into
// sentences as typed text is, are spoken through "Read source" (Azure through the worker, voices from a loopback
// fake), and every timed record bound to the playback maps onto exactly the bytes of the Reader document that it
// names in the spoken text. Chinese is timed per character.
#include <memory>

#include "app/app.h"
#include "app/speech_controller.h"
#include "domain/base/utf8.h"
#include "fake_azure_speech.h"
#include "providers/sdk_worker/sdk_worker.h"
#include "speech_fixture.h"
#include "storage/repository.h"
#include "temp_dir.h"

namespace {

// Runs the real client and worker stack against a loopback server. The controller sees only the
// app's speech table, which leads through the router to the Azure client, and the client's
// transport talks to the fake. These links are raw pointers between members, so SetUp builds from
// the repository and server up to the controller.
struct Worker_Alignment_Test : ::testing::Test {
    Temp_Dir dir;
    Repository repository;
    Fake_Http_Server server;
    Fake_Azure_Speech fake;
    std::unique_ptr<Curl_Transport> curl = std::make_unique<Curl_Transport>();
    Azure_Client* client = nullptr;
    Provider_Router router;
    Speech_Controller controller;
    // Declared last, so destroyed first: its App holds pointers to the repository and router
    // above.
    std::unique_ptr<Speech_Fixture> shown;

    void SetUp() override {
        shown = std::make_unique<Speech_Fixture>();
        ASSERT_EQ(repository_open(&repository, dir.file("quenlith.db")), "");
        fake.voice_list = nlohmann::json::array({fake_voice_entry("en-US-AvaNeural", "en-US"),
                                                 fake_voice_entry("zh-CN-XiaoxiaoNeural", "zh-CN"),
                                                 fake_voice_entry("ja-JP-NanamiNeural", "ja-JP")}).dump();
        fake.install(server);
        ASSERT_TRUE(server.start());
        curl_transport_init(curl.get(), 5000, 30000);
        Azure_Config config;
        config.speech_option = server.base_url();
        client = azure_client_create(config, curl_transport_table(curl.get()));
        ASSERT_TRUE(azure_client_enable_sdk(client, QUENLITH_SPEECH_WORKER_PATH));
        ASSERT_TRUE(azure_client_set_credentials(client, "", "", "alignment-key", "westus"));
        router.azure_speech = azure_speech_table(client);
        App& app = shown->app;
        app.repository = &repository;
        app.speech = speech_router_table(&router);
        app.settings.provider_mode = Provider_Mode::Own_Azure;
        app.settings.primary_speech_provider = Speech_Service_Provider::Azure;
        ASSERT_TRUE(speech_controller_init(&controller, &app));
        shown->views.speech.controller = &controller;
    }
    // GoogleTest also runs this after a fatal assertion in SetUp, so anything added here has to
    // cope with a half-built fixture. The order runs from user to used: view state before the
    // controller it points to, then the client, then the transport whose table the client was
    // given.
    void TearDown() override {
        if (shown) release_speech_view_state(shown->ui());
        speech_controller_destroy(&controller);
        azure_client_destroy(client);
        curl_transport_destroy(curl.get());
        server.stop();
        repository_close(&repository);
    }
    UI_State* ui() { return shown->ui(); }
    Speech_View_State& speech() { return shown->views.speech; }

    // Frames of the poll until the Reader's request is answered (bounded generously: the worker runs espeak-ng).
    bool frames_until_answered() {
        // An id of 0 means that no request is pending, so the result says only that the wait
        // ended, not that speech succeeded; the caller checks the status message for that.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (speech().reader_request.id != 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            poll_speech_controller(ui());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
};

struct Paragraph {
    const char* language;
    const char* text;
    // Expected number of document units; the point in "3.50" must not end a sentence, so the
    // English row has 2.
    size_t sentences;
    bool per_character;  // every timed record is one character
};

}  // namespace

TEST_F(Worker_Alignment_Test, EveryTimedUnitMapsOntoTheReaderDocumentsBytes) {
    const Paragraph table[] = {
        {"en", "The quick brown fox jumps over the lazy dog. It costs 3.50 today, \"really\"!", 2, false},
        {"zh", "我们今天一起去公园散步。天气很好！", 2, true},
        {"ja", "私は毎日日本語を勉強しています。東京へ行きます。", 2, false},
    };
    int64_t id = 10;
    for (const Paragraph& row : table) {
        SCOPED_TRACE(row.language);
        App& app = shown->app;
        // The last row's playback is bound to the document about to be freed. Stopping it also
        // keeps the `playing` check below from passing on old audio.
        stop_audio_playback(ui());
        free_document(app.document);
        app.document = text_document(row.text, ++id, Text_Segmentation::Sentence);
        app.document.detected_language = row.language;
        ASSERT_EQ(app.document.units.size(), row.sentences);

        speak_reader_source(ui(), false);
        ASSERT_EQ(app.status_message, "Preparing source speech in the background…");
        ASSERT_TRUE(frames_until_answered()) << "no answer from the worker";
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        ASSERT_EQ(app.status_message.rfind("Speaking foreign text with ", 0), 0u) << app.status_message;
        const Speech_Highlight& highlight = speech().playback.highlight;
        ASSERT_TRUE(speech().playback.playing);
        EXPECT_TRUE(highlight.unit_mode) << "the worker times units";
        EXPECT_EQ(highlight.document_id, app.document.id);
        ASSERT_FALSE(highlight.timings.empty());

        uint64_t previous_start = 0;
        int64_t previous_unit = 0, previous_end = 0;
        size_t letters = 0;
        for (const Word_Timing& timing : highlight.timings) {
            // Text offsets count bytes in the whole spoken text, while document offsets count from
            // the start of one unit's source text.
            std::string spoken = highlight.text.substr(size_t(timing.text_start), size_t(timing.text_end - timing.text_start));
            SCOPED_TRACE(spoken);
            ASSERT_TRUE(timing.mapped);
            // Fatal checks from here on, because the indexing and `substr` below rely on these
            // bounds.
            ASSERT_GE(timing.unit_index, 0);
            ASSERT_LT(timing.unit_index, int64_t(app.document.units.size()));
            const std::string& source = app.document.units[size_t(timing.unit_index)].source_text;
            ASSERT_LE(timing.document_end, int64_t(source.size()));
            ASSERT_LT(timing.document_start, timing.document_end);
            EXPECT_EQ(source.substr(size_t(timing.document_start), size_t(timing.document_end - timing.document_start)),
                      spoken);
            // In time order, and forward through the document.
            EXPECT_GE(timing.start_ms, previous_start);
            EXPECT_GT(timing.end_ms, timing.start_ms);
            // Offsets compare only within one unit, since they restart in the next. Gaps, such as
            // spaces, are allowed; overlaps are not.
            EXPECT_TRUE(timing.unit_index > previous_unit ||
                        (timing.unit_index == previous_unit && timing.document_start >= previous_end));
            previous_start = timing.start_ms;
            previous_unit = timing.unit_index;
            previous_end = timing.document_end;
            if (row.per_character) {
                // The first character must end where the text ends: 3 equals 3 for "我", but "我们"
                // has 6 bytes and fails.
                EXPECT_EQ(utf8_next(spoken, 0), spoken.size()) << "more than one character";
            }
            // Counts bytes, not characters, to match the size it is compared with.
            letters += spoken.size();
        }
        // The records reach into the last sentence.
        EXPECT_EQ(highlight.timings.back().unit_index, int64_t(row.sentences - 1));
        // Punctuation and spaces may go untimed, so half is enough: the Chinese row has 17
        // characters in 51 bytes and needs more than 25, thus at least 9 characters.
        EXPECT_GT(letters, std::string(row.text).size() / 2);
    }
}
