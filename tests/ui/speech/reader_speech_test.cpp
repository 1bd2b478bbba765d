// "Read source" end to end on the headless UI: the Reader speech request goes to a real speech controller with
// ElevenLabs on a loopback fake, the per-frame poll routes its event back, the recording plays with its
// highlight, and the same request later replays the Reader's cache without a new request.
#include <memory>

#include "../../app/speech_stack.h"
#include "speech_fixture.h"

namespace {

struct Reader_Speech_Test : Speech_Stack {
    std::unique_ptr<Speech_Fixture> shown;

    void SetUp() override {
        Speech_Stack::SetUp();
        shown = std::make_unique<Speech_Fixture>();
        shown->headless.ui.app = &app;
        shown->views.speech.controller = &controller;
        show("Hello there. How are you?", 1);
    }
    void TearDown() override {
        // The views' parts and playback go before the controller they came from.
        release_speech_view_state(ui());
        Speech_Stack::TearDown();
    }
    UI_State* ui() { return shown->ui(); }
    Speech_View_State& speech() { return shown->views.speech; }
    void show(const std::string& text, int64_t id) {
        free_document(app.document);
        app.document = units_document({text}, {"translated"}, Text_Segmentation::Sentence, id);
        app.document.detected_language = "en";
    }
    // Frames until the Reader's request is answered.
    void run_frames_until_answered() {
        wait_until([&] {
            poll_speech_controller(ui());
            return speech().reader_request.id == 0;
        });
    }
};

TEST_F(Reader_Speech_Test, ReadSourcePlaysThenReplaysTheCache) {
    speak_reader_source(ui(), false);
    EXPECT_EQ(app.status_message, "Preparing source speech in the background…");
    EXPECT_TRUE(controller.busy);
    EXPECT_NE(speech().reader_request.id, 0u);
    EXPECT_EQ(audio_generation_view(ui(), 0)->request_id, speech().reader_request.id);

    // A second press while the first runs is refused.
    speak_reader_source(ui(), false);
    EXPECT_EQ(app.status_message, "Wait for the current speech request to finish");

    run_frames_until_answered();
    EXPECT_EQ(app.status, App_Status::Ready);
    EXPECT_EQ(app.status_message.rfind("Speaking foreign text with ", 0), 0u) << app.status_message;
    EXPECT_TRUE(speech().playback.playing);
    EXPECT_FALSE(speech().reader_cache.wav.empty());
    EXPECT_TRUE(audio_generation_view(ui(), 0)->progress.finished);
    // The character timings became word records mapped onto the document.
    const std::vector<Word_Timing>& timings = speech().playback.highlight.timings;
    ASSERT_EQ(timings.size(), 5u);
    for (const Word_Timing& timing : timings) EXPECT_TRUE(timing.mapped);
    EXPECT_FALSE(controller.busy);

    int requests = fake.requests.load();
    stop_speech(ui());
    speak_reader_source(ui(), false);
    EXPECT_EQ(app.status_message.rfind("Speaking cached foreign text with ", 0), 0u) << app.status_message;
    EXPECT_TRUE(speech().playback.playing);
    EXPECT_FALSE(controller.busy);
    EXPECT_EQ(fake.requests.load(), requests);
}

TEST_F(Reader_Speech_Test, AResultForChangedTextIsCachedNotPlayed) {
    fake.hold = true;
    speak_reader_source(ui(), false);
    wait_until([&] { return fake.held.load() > 0; });
    show("Another text entirely.", 2);
    fake.hold = false;
    run_frames_until_answered();
    EXPECT_EQ(app.status_message, "Source speech cached; the Reader text changed before playback");
    EXPECT_FALSE(speech().playback.playing);
    EXPECT_FALSE(speech().reader_cache.wav.empty());
}

TEST_F(Reader_Speech_Test, AResultWhileOtherAudioPlaysIsCachedSilently) {
    speak_reader_source(ui(), false);
    ASSERT_TRUE(play_wav_bytes(ui(), test_wav_ms(60000), "", "", {}, {}, 0));
    set_status(&app, App_Status::Ready, "other audio");
    run_frames_until_answered();
    EXPECT_EQ(app.status_message, "other audio");
    EXPECT_EQ(speech().playback.duration_ms, 60000u);
    EXPECT_FALSE(speech().reader_cache.wav.empty());
}

TEST_F(Reader_Speech_Test, RefusalsGoToTheStatusLine) {
    struct Case {
        const char* name;
        std::string text;
        std::string language;
        std::string manual;
        Provider_Mode mode;
        const char* message;
    };
    std::vector<Case> cases = {
        {"only spaces", "   \n ", "en", "", Provider_Mode::Own_Azure, "There is no foreign text to read"},
        {"no language anywhere", "Hello", "", "", Provider_Mode::Own_Azure,
         "Could not determine the foreign text language"},
        {"services disabled", "Hello", "en", "", Provider_Mode::Disabled, "Translation services are disabled."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        show(c.text, 5);
        app.document.detected_language = c.language;
        app.settings.manual_source_language = c.manual;
        app.settings.provider_mode = c.mode;
        speak_reader_source(ui(), false);
        EXPECT_EQ(app.status, App_Status::Error);
        EXPECT_EQ(app.status_message, c.message);
        EXPECT_FALSE(controller.busy);
    }
    // The manual source language stands in for a document without a detected one.
    app.settings.provider_mode = Provider_Mode::Own_Azure;
    app.settings.manual_source_language = "en";
    speak_reader_source(ui(), false);
    EXPECT_EQ(app.status_message, "Preparing source speech in the background…");
    run_frames_until_answered();
}

TEST_F(Reader_Speech_Test, WithoutAControllerSpeechIsUnavailable) {
    speech().controller = nullptr;
    speak_reader_source(ui(), false);
    EXPECT_EQ(app.status_message, "Speech worker is unavailable");
}

}  // namespace
