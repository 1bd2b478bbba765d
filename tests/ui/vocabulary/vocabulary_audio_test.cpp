// The word editor's pronunciation section and the rows' play buttons against a real speech controller: the
// ElevenLabs client talks to a loopback fake, the profile is a real database with its audio folder, and the
// events come back through the speech poll as in the frame loop. Playback uses SDL's dummy audio driver.
#include <SDL3/SDL.h>

#include <filesystem>
#include <functional>

#include "app/speech_controller.h"
#include "loopback_elevenlabs.h"
#include "library_fixture.h"
#include "providers/providers.h"
#include "temp_dir.h"
#include "ui/speech/speech_views.h"

namespace {

// Tests open a card, start a request and then run pump() or settle(), because answers change the
// views only when the poll delivers them. The references are shorthand for parts of `elevenlabs`,
// which therefore has to be declared before them.
struct Vocabulary_Audio_Test : ::testing::Test {
    Library_Fixture f{true};
    Temp_Dir dir;
    Loopback_ElevenLabs elevenlabs;
    Fake_Http_Server& server = elevenlabs.server;
    Fake_ElevenLabs& fake = elevenlabs.fake;
    ElevenLabs_Client& client = elevenlabs.client;
    Provider_Router& router = elevenlabs.router;
    Speech_Controller controller;

    void SetUp() override {
        // SDL reads the driver hint when the audio subsystem starts, so it is set first.
        SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "dummy");
        ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_AUDIO)) << SDL_GetError();
        // Saved audio lives beside the database: a real profile folder instead of the fixture's memory one.
        repository_close(&f.repository);
        // The same Repository object is opened again, so the app's pointer to it stays good. Cards
        // are seeded after this, since rows in the memory database would be gone.
        ASSERT_EQ(repository_open(&f.repository, dir.file("quenlith.db")), "");
        ASSERT_TRUE(elevenlabs.start("vocabulary-key"));
        f.app.speech = speech_router_table(&router);
        f.app.settings.primary_speech_provider = Speech_Service_Provider::ElevenLabs;
        ASSERT_TRUE(speech_controller_init(&controller, &f.app));
        f.views.speech.controller = &controller;
        install_library_speech_routes(f.ui);
        f.card(1, "Haus", "de", "house", 100, 300);
        f.card(2, "Baum", "de", "tree", 200, 200);
        f.views.vocabulary.language = "de";
        // Loads the two cards into the list; open() dereferences what find() returns and depends
        // on it.
        f.refresh();
    }
    void TearDown() override {
        // A test that stopped early may have left answers held. Letting them go first means no
        // request is still waiting on the fake when the controller is destroyed.
        fake.hold = false;
        reset_vocabulary_editor(f.ui);
        release_speech_view_state(f.ui);
        // The controller goes while the server and router it talks through still exist, and before
        // the fixture closes the repository.
        speech_controller_destroy(&controller);
        f.views.speech.controller = nullptr;
        elevenlabs.stop();
    }

    Vocabulary_Audio_State& audio() { return f.views.vocabulary_audio; }
    Vocabulary_Editor& editor() { return f.views.vocabulary_editor; }
    std::string status() const { return f.app.status_message; }
    std::string& value(Input_Field field) { return editor().values[static_cast<size_t>(field)]; }

    // Runs the speech poll like the frame loop until the condition holds (generous bound for loaded machines).
    bool pump(const std::function<bool()>& condition) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            // Polling comes before the check, so an answer that has already arrived is delivered
            // on the first round. The short sleep leaves the processor to the threads doing the
            // work.
            poll_speech_controller(f.ui);
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return condition();
    }
    bool settle() {
        // Both parts are needed: a zero request_id shows that the section has no answer
        // outstanding, and `busy` that the controller can take another request. Row playback uses
        // a request id of its own and is not covered here.
        bool done = pump([&] { return audio().request_id == 0 && !controller.busy; });
        if (!done)
            ADD_FAILURE() << "pending " << audio().request_id << " busy " << controller.busy << " status " << status()
                          << " requests " << fake.requests.load();
        return done;
    }
    std::string linked_key(int64_t card) {
        // Gives an empty string when the card has no linked audio.
        return f.text("SELECT cache_key FROM card_audio WHERE card_id=" + std::to_string(card));
    }
    void open(int64_t card) { begin_vocabulary_edit(f.ui, *f.find(card), false); }
    // Generates and saves a preview for the open card.
    void generate_and_update() {
        // The update saves the preview, so the preview must have arrived and still fit the word. A
        // failed ASSERT leaves only this helper; the calling test carries on with the failure
        // recorded.
        start_vocabulary_audio_request(f.ui, Speech_Request_Kind::Audio_Preview);
        ASSERT_TRUE(settle());
        ASSERT_TRUE(vocabulary_audio_preview_current(f.ui)) << status();
        start_vocabulary_audio_request(f.ui, Speech_Request_Kind::Audio_Update);
        ASSERT_TRUE(settle());
    }
};

// Follows one card through both steps: the preview exists only in the editor's state, and the
// update writes the file and links it to the card.
TEST_F(Vocabulary_Audio_Test, GenerateThenUpdateAudioRelinksTheCard) {
    open(1);
    EXPECT_EQ(vocabulary_audio_status_text(f.ui), "No saved audio. Generate a preview to hear it first.");
    start_vocabulary_audio_request(f.ui, Speech_Request_Kind::Audio_Preview);
    // Nothing has been polled yet, so this text comes from the start call itself.
    EXPECT_EQ(status(), "Preparing vocabulary audio in the background…");
    ASSERT_TRUE(settle());
    EXPECT_EQ(status(), "Audio preview ready. Compare it with the current audio, then choose Update audio to save");
    EXPECT_EQ(vocabulary_audio_status_text(f.ui), "New preview ready — not saved.");
    EXPECT_EQ(linked_key(1), "");  // a preview is not saved
    EXPECT_EQ(audio().preview_audio.mime_type, "audio/wav");
    EXPECT_EQ(audio().preview_audio.byte_count, static_cast<int64_t>(audio().preview_wav.size()));

    int64_t revision = f.app.vocabulary_marks_revision;
    // Copied because a successful update empties preview_wav, while the checks below still need
    // its bytes.
    std::string preview = audio().preview_wav;
    start_vocabulary_audio_request(f.ui, Speech_Request_Kind::Audio_Update);
    EXPECT_EQ(status(), "Updating vocabulary audio in the background…");
    EXPECT_EQ(vocabulary_audio_status_text(f.ui), "Updating saved audio…");
    ASSERT_TRUE(settle());
    EXPECT_EQ(status(), "Vocabulary audio updated");
    // The key is computed from the audio bytes, so the database link, the editor's record and the
    // saved sound can all be checked against the copied preview.
    EXPECT_EQ(linked_key(1), audio_cache_key(preview));
    EXPECT_EQ(editor().audio.cache_key, audio_cache_key(preview));
    EXPECT_FALSE(editor().audio.relative_path.empty());
    // The stored path is relative to the folder that holds the database.
    EXPECT_TRUE(std::filesystem::exists(dir.file(editor().audio.relative_path)));
    EXPECT_TRUE(editor().include_audio);
    EXPECT_EQ(audio().saved_wav, preview);
    EXPECT_TRUE(audio().preview_wav.empty());
    EXPECT_GT(f.app.vocabulary_marks_revision, revision);
    EXPECT_EQ(vocabulary_audio_status_text(f.ui), "Current audio is saved. Generate a fresh preview to compare.");
    EXPECT_EQ(linked_key(2), "");
}

TEST_F(Vocabulary_Audio_Test, AChangedWordMakesThePreviewStaleAndUpdateRefuses) {
    open(1);
    start_vocabulary_audio_request(f.ui, Speech_Request_Kind::Audio_Preview);
    ASSERT_TRUE(settle());
    value(Input_Field::Vocabulary_Source) = "Häuser";
    EXPECT_FALSE(vocabulary_audio_preview_current(f.ui));
    EXPECT_EQ(vocabulary_audio_status_text(f.ui), "Word or language changed. Generate a new preview.");
    // Refused on the spot: request_id is still 0 with no polling in between, and the status line
    // and the section's error carry the same text.
    start_vocabulary_audio_request(f.ui, Speech_Request_Kind::Audio_Update);
    EXPECT_EQ(audio().request_id, 0u);
    EXPECT_EQ(status(), "Word or language changed. Generate a new preview before updating audio");
    EXPECT_EQ(audio().error, status());
    // White space around the word does not make the preview stale.
    value(Input_Field::Vocabulary_Source) = "  Haus ";
    // The refusal left the preview in place, so putting the word back makes it current again
    // without a new request.
    EXPECT_TRUE(vocabulary_audio_preview_current(f.ui));
}

TEST_F(Vocabulary_Audio_Test, APreviewFinishedForAnEditedWordIsNotTaken) {
    open(1);
    fake.hold = true;
    start_vocabulary_audio_request(f.ui, Speech_Request_Kind::Audio_Preview);
    // Waiting until the fake holds the request guarantees that the edit below falls between
    // sending and answering.
    ASSERT_TRUE(pump([&] { return fake.held.load() > 0; }));
    EXPECT_EQ(audio().request_kind, Speech_Request_Kind::Audio_Preview);
    value(Input_Field::Vocabulary_Source) = "Hausx";
    fake.hold = false;
    ASSERT_TRUE(settle());
    EXPECT_EQ(status(), "Word or language changed while generating. Generate a new preview");
    EXPECT_TRUE(audio().preview_wav.empty());
}

TEST_F(Vocabulary_Audio_Test, PlayCurrentLoadsTheSavedAudioThenPlaysAndASecondPressStops) {
    open(1);
    generate_and_update();
    // Reopened, the saved audio is not loaded yet.
    reset_vocabulary_editor(f.ui);
    // Reloads the list so that the card opened next carries the audio link just saved.
    f.refresh();
    open(1);
    // Checked first because the test is about the loading path, which needs the saved bytes to be
    // absent.
    ASSERT_TRUE(audio().saved_wav.empty());
    // The flag picks the sound: false plays the saved audio, true the preview.
    play_vocabulary_audio(f.ui, false);
    EXPECT_EQ(vocabulary_audio_status_text(f.ui), "Loading current audio…");
    ASSERT_TRUE(settle());
    EXPECT_EQ(status(), "Playing current saved audio");
    EXPECT_TRUE(f.views.speech.playback.playing);
    EXPECT_EQ(f.views.speech.owners.vocabulary_playback_mode, 1);
    EXPECT_FALSE(audio().saved_wav.empty());
    // The stop takes effect inside the call, so no polling is needed before the checks.
    play_vocabulary_audio(f.ui, false);
    EXPECT_FALSE(f.views.speech.playback.playing);
    EXPECT_EQ(f.views.speech.owners.vocabulary_playback_mode, 0);
}

TEST_F(Vocabulary_Audio_Test, ARowsPlayButtonPlaysItsCardAndASecondPressStops) {
    open(1);
    generate_and_update();
    reset_vocabulary_editor(f.ui);
    f.refresh();
    const Card* card = f.find(1);
    ASSERT_NE(card, nullptr);
    toggle_vocabulary_row_audio(f.ui, *card);
    EXPECT_TRUE(vocabulary_row_audio_busy(f.ui, 1));
    EXPECT_FALSE(vocabulary_row_audio_busy(f.ui, 2));
    // The row's load has its own request id, which settle() does not watch.
    ASSERT_TRUE(pump([&] { return f.views.speech.owners.vocabulary_row_request_id == 0 && !controller.busy; }));
    EXPECT_EQ(status(), "Playing saved pronunciation");
    EXPECT_EQ(f.views.speech.owners.vocabulary_row_card_id, 1);
    toggle_vocabulary_row_audio(f.ui, *card);
    EXPECT_EQ(status(), "Pronunciation stopped");
    EXPECT_FALSE(f.views.speech.playback.playing);
    // A load answered after the user left the page plays nothing.
    toggle_vocabulary_row_audio(f.ui, *card);
    // No poll runs between the press and the page change, so the answer can only be delivered once
    // the user is on the Reader page.
    f.ui->page = UI_Page::Reader;
    ASSERT_TRUE(pump([&] { return f.views.speech.owners.vocabulary_row_request_id == 0 && !controller.busy; }));
    EXPECT_FALSE(f.views.speech.playback.playing);
}

TEST_F(Vocabulary_Audio_Test, WhileTheAudioUpdateRunsTheWordCanNeitherBeSavedNorLeft) {
    open(1);
    start_vocabulary_audio_request(f.ui, Speech_Request_Kind::Audio_Preview);
    ASSERT_TRUE(settle());
    start_vocabulary_audio_request(f.ui, Speech_Request_Kind::Audio_Update);
    ASSERT_TRUE(vocabulary_audio_update_pending(f.ui));
    // The refused call keeps card 1 open. The same call succeeds after settle() has taken in the
    // update's answer.
    EXPECT_FALSE(leave_vocabulary_editor(f.ui));
    EXPECT_EQ(status(), "Finishing the audio update; wait before leaving this word");
    EXPECT_EQ(editor().card_id, 1);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(leave_vocabulary_editor(f.ui));
}

TEST_F(Vocabulary_Audio_Test, RefusalsBecomeTheSectionsError) {
    open(1);
    // Busy controller: the submitter's own text.
    controller.busy = true;
    // `busy` is set by hand, so the refusal does not hang on the timing of a second request. It
    // must be cleared again before the next request, or that one would be refused too.
    start_vocabulary_audio_request(f.ui, Speech_Request_Kind::Audio_Preview);
    EXPECT_EQ(audio().request_id, 0u);
    EXPECT_EQ(audio().error, status());
    EXPECT_FALSE(status().empty());
    EXPECT_EQ(vocabulary_audio_status_text(f.ui), status());
    controller.busy = false;
    // A new request clears the error.
    start_vocabulary_audio_request(f.ui, Speech_Request_Kind::Audio_Preview);
    EXPECT_TRUE(audio().error.empty());
    ASSERT_TRUE(settle());
    // Playing a preview that no longer fits the word.
    value(Input_Field::Vocabulary_Source_Language) = "nl";
    // Only the language was changed; that alone is enough to make the preview unfit to play.
    play_vocabulary_audio(f.ui, true);
    EXPECT_EQ(status(), "Generate a preview for the current word and language first");
}

TEST_F(Vocabulary_Audio_Test, DiscardDropsThePreviewAndMarksItsGenerationDiscarded) {
    open(1);
    start_vocabulary_audio_request(f.ui, Speech_Request_Kind::Audio_Preview);
    ASSERT_TRUE(settle());
    // Copied before the discard, so that the generation's row can still be looked up afterwards.
    std::string key = audio().preview_progress.request_key;
    ASSERT_FALSE(key.empty());
    discard_vocabulary_audio(f.ui);
    EXPECT_TRUE(audio().preview_wav.empty());
    // Discarding keeps the generation's row and sets its flag; only the sound in the editor is
    // dropped.
    EXPECT_EQ(f.integer("SELECT discarded FROM speech_generations WHERE request_key='" + key + "'"), 1);
    EXPECT_EQ(vocabulary_audio_status_text(f.ui), "No saved audio. Generate a preview to hear it first.");
}

}  // namespace
