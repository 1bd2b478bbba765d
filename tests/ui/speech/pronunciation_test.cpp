// Word pronunciation of the Reader popup, headless: the real job thread, the real ElevenLabs client on a
// loopback fake behind the speech router (so the isolated copy and its cancel are the shipped ones), a real
// repository for saved card audio, and SDL's dummy audio driver for the pronunciation stream.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "../toolkit/toolkit_fixture.h"
#include "app/app.h"
#include "app/provider_credentials.h"
#include "app/speech_controller.h"
#include "loopback_elevenlabs.h"
#include "speech_fixture.h"
#include "providers/http_transport.h"
#include "storage/card_audio.h"
#include "storage/cards.h"
#include "storage/repository.h"
#include "temp_dir.h"
#include "ui/reader/definition_popup.h"
#include "ui/speech/pronunciation.h"
#include "ui/speech/voice_settings.h"
#include "ui/views.h"

namespace {

// Runs the popup against real parts, with only the speech service and the audio device faked. The
// reference members alias pieces of `elevenlabs` and `views`, so they have to stay declared after
// those two: members are initialized in declaration order.
struct Pronunciation_Fixture : ::testing::Test {
    Headless_UI h{400, 300, false};
    UI_View_State views{};
    Temp_Dir dir;
    Repository repository;
    Loopback_ElevenLabs elevenlabs;
    Fake_Http_Server& server = elevenlabs.server;
    Fake_ElevenLabs& fake = elevenlabs.fake;
    ElevenLabs_Client& client = elevenlabs.client;
    Provider_Router& router = elevenlabs.router;
    App app{};
    Reader_Definition_Popup& popup = views.reader.popup;

    void SetUp() override {
        // SDL picks its audio driver while the subsystem initializes, so the hint has to come
        // before SDL_InitSubSystem.
        SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "dummy");
        ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_AUDIO)) << SDL_GetError();
        ASSERT_EQ(repository_open(&repository, dir.file("quenlith.db")), "");
        ASSERT_TRUE(elevenlabs.start("pronunciation-key"));
        bind_view_state(&h.ui, &views);
        h.ui.app = &app;
        app.repository = &repository;
        app.speech = speech_router_table(&router);
        app.settings.primary_speech_provider = Speech_Service_Provider::ElevenLabs;
        app.settings.target_language = "en";
        // A German sentence with its English translation is filled in by hand, so no translation
        // request runs and the fake's request counter starts at zero for each test.
        app.document = text_document("Der Hund bellt laut.", 3, Text_Segmentation::Sentence);
        app.document.units[0].translation = "The dog barks loudly.";
        app.document.units[0].detected_language = "de";
    }
    // A failed ASSERT can leave a test while the fake still holds a request, so the hold goes
    // first. The pronunciation is then released while the view state, app, server and repository
    // it works with still exist, and the audio subsystem goes last.
    void TearDown() override {
        fake.hold = false;
        release_reader_pronunciation(&h.ui);
        release_view_state(&h.ui, &views);
        app_destroy(&app);
        elevenlabs.stop();
        repository_close(&repository);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }

    // Opens the popup on "Hund". An ASSERT that fails in here returns from this helper only, not
    // from the calling test.
    void open_hund() {
        Reader_Definition selection;
        selection.document_id = app.document.id;
        // "Der " takes offsets 0 to 3, so the range from 4 up to but not including 8 is "Hund".
        selection.selection_start = 4;
        selection.selection_end = 8;
        Reader_Definition entry;
        ASSERT_TRUE(new_reader_definition(&app, selection, app.settings.primary_dictionary_provider, 0, &entry).ok());
        open_reader_definition(&h.ui, &entry);
        ASSERT_TRUE(popup.open);
    }
    // Frames of the pronunciation step until `done` holds (bounded for a loaded machine).
    void frames_until(const std::function<bool()>& done) {
        // `done` runs before the first frame, again after each frame and once more in the final
        // ASSERT. It should therefore be free of side effects and test a state that lasts, not one
        // that flips back. If it already holds on entry, no frame runs at all.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            update_reader_pronunciation(&h.ui);
            // The short sleep gives the job thread time to work; it is skipped once the frame just
            // run has met the condition.
            if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(done()) << app.status_message;
    }
    // A card for "Hund" with audio of the fake's own PCM; returns its id.
    int64_t saved_card_with_audio(std::string* wav) {
        // The languages are the ones SetUp gives the document and the settings, and the popup
        // opened on "Hund" finds this card. A test must save it before open_hund, since the card
        // is looked up when the entry is made.
        Card card;
        card.source_text = "Hund";
        card.normalized_source = "hund";
        card.translation = "dog";
        card.source_language = "de";
        card.target_language = "en";
        int64_t id = 0;
        int32_t count = 0;
        // EXPECT and not ASSERT throughout: gtest's ASSERT macros return without a value, which
        // does not compile in a function that returns the id. The id filled in here names the card
        // that owns the audio saved below.
        EXPECT_EQ(upsert_card(&repository, card, 1000, &id, &count), "");
        // The samples are made for "saved Hund" and not "Hund", so a test can tell the card's
        // audio from freshly synthesized audio by comparing the bytes.
        EXPECT_TRUE(elevenlabs_pcm_to_wav(Fake_ElevenLabs::pcm_for("saved Hund"), wav));
        Card_Audio saved;
        EXPECT_EQ(save_pronunciation_audio(&repository, Saved_Audio_Owner::Vocabulary, id, *wav, "voice", "de-DE", 0,
                                           1000, nullptr, nullptr, nullptr, &saved),
                  "");
        free_card_audio(&saved);
        return id;
    }
};

}  // namespace

TEST(Pronunciation_Rules, PlayedLengthRoundsUpAndIsNeverZero) {
    // `sample` is in bytes. 48002 bytes of mono 16-bit audio are 24001 frames, at 24 kHz a little
    // over 1000 ms, hence 1001; 176400 bytes of 16-bit stereo are 44100 frames, exactly one second
    // at 44.1 kHz.
    struct Case { uint64_t bytes; int32_t frequency, channels, sample; uint64_t ms; };
    const Case cases[] = {
        {48000, 24000, 1, 2, 1000},  // one second of 24 kHz mono 16-bit
        {48002, 24000, 1, 2, 1001},  // a frame more rounds up
        {2, 24000, 1, 2, 1},
        {0, 24000, 1, 2, 1},         // never zero
        {176400, 44100, 2, 2, 1000},
        {100, 0, 1, 2, 1},           // no rate: the smallest length
    };
    for (const Case& c : cases)
        EXPECT_EQ(pcm_duration_ms(c.bytes, c.frequency, c.channels, c.sample), c.ms) << c.bytes << " @ " << c.frequency;
}

TEST_F(Pronunciation_Fixture, NewWordIsSynthesizedOnceThenReplayedWithoutARequest) {
    open_hund();
    // The press itself sets the wanted flag and starts the job. The stream appears only in a later
    // frame, when update_reader_pronunciation takes the job's result.
    click_reader_pronunciation(&h.ui);
    EXPECT_TRUE(popup.pronunciation_wanted);
    ASSERT_NE(popup.pronunciation_job, nullptr);
    frames_until([&] { return popup.pronunciation_stream != nullptr; });
    EXPECT_EQ(fake.requests.load(), 1);
    EXPECT_EQ(app.status_message, "Pronouncing Hund");
    EXPECT_EQ(popup.pronunciation_audio.mime_type, "audio/wav");
    EXPECT_EQ(popup.pronunciation_audio.voice_id, elevenlabs_default_voice_id);
    EXPECT_EQ(popup.pronunciation_audio.byte_count, int64_t(popup.pronunciation_wav.size()));
    std::string expected;
    // The fake derives its samples from the requested text, so equal bytes also show that exactly
    // "Hund" was sent.
    ASSERT_TRUE(elevenlabs_pcm_to_wav(Fake_ElevenLabs::pcm_for("Hund"), &expected));
    EXPECT_EQ(popup.pronunciation_wav, expected);
    // The stream ends by the clock; pressing again replays the remembered audio.
    frames_until([&] { return popup.pronunciation_stream == nullptr; });
    click_reader_pronunciation(&h.ui);
    // The replay starts inside the press: no frame has run since, and there is no job.
    EXPECT_NE(popup.pronunciation_stream, nullptr);
    EXPECT_EQ(popup.pronunciation_job, nullptr);
    EXPECT_EQ(fake.requests.load(), 1);
}

// The word's stream follows the playback's drain rule, by the playback's clock (a fake one here): a device that is
// behind (held paused behind the stream's back, taking by the case's moments) keeps the stream past the word's
// length while it still takes audio, until it took all of it; one that took nothing for the drain limit is given
// up.
TEST_F(Pronunciation_Fixture, TheStreamStaysWhileTheDeviceTakesTheWord) {
    uint64_t now = 1000;
    // The callback reads `now` through the data pointer, so assigning to the variable is all it
    // takes to move the time.
    views.speech.clock = Speech_Clock{&now, [](void* data) { return *static_cast<uint64_t*>(data); }};
    open_hund();
    // With the audio already in the popup, playing it needs neither a job nor a request.
    popup.pronunciation_wav = test_wav_ms(500);
    for (const Drain_Case& c : drain_cases()) {
        SCOPED_TRACE(c.name);
        now += 10 * audio_drain_limit_ms;  // what the word before left behind has no bearing on this one
        ASSERT_TRUE(play_pronunciation_audio(&h.ui));
        SDL_AudioStream* stream = popup.pronunciation_stream;
        ASSERT_TRUE(SDL_PauseAudioStreamDevice(stream)) << SDL_GetError();
        // Taken before the loop moves `now`: the start plus the 500 ms of the test WAV. Each pass
        // is then set as a distance past this end.
        uint64_t end = now + 500;
        ASSERT_EQ(popup.pronunciation_end_ticks, end);
        for (uint64_t past : c.passes()) {
            SCOPED_TRACE(past);
            now = end + past;
            c.device_at(stream, past);
            update_reader_pronunciation(&h.ui);
            // The pass at `c.ends` is the one that has to close the stream; the checks after the
            // loop confirm that it did.
            if (past == c.ends) break;
            // Leaving the loop matters here: another pass would hand `c.device_at` a stream the
            // popup no longer holds. ADD_FAILURE with a break also lets the remaining cases run,
            // which an ASSERT would not.
            if (popup.pronunciation_stream != stream) {
                ADD_FAILURE() << "the stream closed while its device could still take it";
                break;
            }
            EXPECT_TRUE(reader_pronunciation_busy(&h.ui));
        }
        EXPECT_EQ(popup.pronunciation_stream, nullptr);
        EXPECT_FALSE(reader_pronunciation_busy(&h.ui));
    }
}

TEST_F(Pronunciation_Fixture, SavedWordIsPronouncedFromItsCardWithNoRequest) {
    std::string wav;
    int64_t card_id = saved_card_with_audio(&wav);
    open_hund();
    // The popup knows the card and its audio from the moment it opens, before anything is pressed.
    ASSERT_EQ(popup.definition.card_id, card_id);
    ASSERT_TRUE(popup.definition.saved_audio);
    click_reader_pronunciation(&h.ui);
    frames_until([&] { return popup.pronunciation_stream != nullptr; });
    EXPECT_EQ(fake.requests.load(), 0);
    EXPECT_EQ(popup.pronunciation_wav, wav);
    EXPECT_FALSE(popup.pronunciation_audio.relative_path.empty());
    EXPECT_TRUE(popup.definition.saved_audio);
}

TEST_F(Pronunciation_Fixture, CardWhoseAudioIsGoneIsSynthesizedAndNoLongerClaimsSavedAudio) {
    std::string wav;
    int64_t card_id = saved_card_with_audio(&wav);
    open_hund();
    ASSERT_TRUE(popup.definition.saved_audio);
    // Deleted behind the open popup, so its saved_audio flag is out of date when the press comes.
    // The press has to notice that, fall back to synthesis and clear the flag.
    ASSERT_EQ(delete_card_audio(&repository, card_id), "");
    click_reader_pronunciation(&h.ui);
    frames_until([&] { return popup.pronunciation_stream != nullptr; });
    EXPECT_EQ(fake.requests.load(), 1);
    EXPECT_FALSE(popup.definition.saved_audio);
    // The fake's samples for "Hund" differ from the saved ones, so the old audio cannot have been
    // what played.
    EXPECT_NE(popup.pronunciation_wav, wav);
}

TEST_F(Pronunciation_Fixture, SecondPressStopsTheJobAndOnlyOneEverStarts) {
    open_hund();
    // Set before the press, so that the very first request is caught.
    fake.hold = true;
    click_reader_pronunciation(&h.ui);
    Pronunciation_Job* first = popup.pronunciation_job;
    ASSERT_NE(first, nullptr);
    // Waits until the request has reached the fake. A stop before that would end the job without
    // cancelling a request in flight.
    frames_until([&] { return fake.held.load() == 1; });
    // The second press of a double click: the running job is stopped, no new one starts.
    click_reader_pronunciation(&h.ui);
    EXPECT_EQ(app.status_message, "Pronunciation stopped");
    EXPECT_FALSE(popup.pronunciation_wanted);
    // `first` can still be read because no frame has run since the second press; the popup lets go
    // of the job only in a later frame.
    EXPECT_EQ(first->cancelled.load(), 1);
    // The isolated copy's cancel ends the held request without waiting for the fake to let it go.
    frames_until([&] { return popup.pronunciation_job == nullptr; });
    EXPECT_EQ(popup.pronunciation_stream, nullptr);
    EXPECT_TRUE(popup.pronunciation_wav.empty());
    // The cancelled job's own outcome must not replace the message the stop has set.
    EXPECT_EQ(app.status_message, "Pronunciation stopped");
    fake.hold = false;
    // One request shows that the second press sent nothing. The hold is off by now, or the
    // pronunciation below would be held as well.
    EXPECT_EQ(fake.requests.load(), 1);
    // The shared client was never cancelled: a later pronunciation goes through.
    EXPECT_EQ(client.cancelled.load(), 0);
    click_reader_pronunciation(&h.ui);
    frames_until([&] { return popup.pronunciation_stream != nullptr; });
    EXPECT_EQ(fake.requests.load(), 2);
}

TEST_F(Pronunciation_Fixture, PressWhileAJobIsStillEndingWaitsForItInsteadOfStartingAnother) {
    open_hund();
    fake.hold = true;
    click_reader_pronunciation(&h.ui);
    frames_until([&] { return fake.held.load() == 1; });
    Pronunciation_Job* first = popup.pronunciation_job;
    click_reader_pronunciation(&h.ui);  // stop
    // This press only sets the wanted flag again. The stopped job keeps its place until it ends,
    // and a later frame then starts the new one, so two jobs never run side by side.
    click_reader_pronunciation(&h.ui);  // and play again before the stopped job ended
    EXPECT_TRUE(popup.pronunciation_wanted);
    EXPECT_EQ(popup.pronunciation_job, first);
    fake.hold = false;
    frames_until([&] { return popup.pronunciation_stream != nullptr; });
    // One request from the stopped job and one from the job that followed it.
    EXPECT_EQ(fake.requests.load(), 2);
}

TEST_F(Pronunciation_Fixture, ResultAfterThePopupClosedIsDiscardedSilently) {
    open_hund();
    fake.hold = true;
    click_reader_pronunciation(&h.ui);
    frames_until([&] { return fake.held.load() == 1; });
    // A marker set after the press: any message from the late result would overwrite it.
    set_status(&app, App_Status::Ready, "before");
    dismiss_reader_definition(&h.ui);
    EXPECT_FALSE(popup.open);
    fake.hold = false;
    // The frames go on after the popup closed, because the finished job still has to be collected.
    frames_until([&] { return popup.pronunciation_job == nullptr; });
    EXPECT_EQ(popup.pronunciation_stream, nullptr);
    EXPECT_EQ(app.status_message, "before");
}

TEST_F(Pronunciation_Fixture, DisabledServicesAreANoticeNotAFailure) {
    open_hund();
    // Switched off only after the popup opened, so the press is what meets the disabled services.
    // Ready rather than Error is what makes the message a notice.
    app.settings.provider_mode = Provider_Mode::Disabled;
    click_reader_pronunciation(&h.ui);
    EXPECT_EQ(app.status, App_Status::Ready);
    EXPECT_EQ(app.status_message, "Translation services are disabled.");
    EXPECT_EQ(popup.pronunciation_job, nullptr);
    std::string reason;
    EXPECT_FALSE(reader_pronunciation_available(&h.ui, &reason));
    // Searched for and not compared whole, so the reason may say more than this sentence.
    EXPECT_NE(reason.find("Translation services are disabled."), std::string::npos);
}

TEST_F(Pronunciation_Fixture, ProviderFailureReachesTheStatusLineAndKeepsNoAudio) {
    open_hund();
    fake.answer = [](const httplib::Request&, httplib::Response& response) {
        response.status = 401;
        response.set_content("{\"detail\":{\"status\":\"invalid_api_key\",\"message\":\"bad\"}}", "application/json");
    };
    click_reader_pronunciation(&h.ui);
    // Waits for the job to go, not for a stream: after a failure no stream ever comes, and waiting
    // for one would run into the time limit.
    frames_until([&] { return popup.pronunciation_job == nullptr; });
    EXPECT_EQ(app.status, App_Status::Error);
    EXPECT_FALSE(app.status_message.empty());
    EXPECT_TRUE(popup.pronunciation_wav.empty());
    EXPECT_EQ(popup.pronunciation_stream, nullptr);
}

TEST_F(Pronunciation_Fixture, ChangedVoiceDropsTheRememberedAudio) {
    open_hund();
    click_reader_pronunciation(&h.ui);
    frames_until([&] { return popup.pronunciation_stream != nullptr; });
    ASSERT_FALSE(popup.pronunciation_wav.empty());
    // Another ElevenLabs voice: the next press speaks with it.
    std::vector<Speech_Voice> voices;
    ASSERT_TRUE(elevenlabs_curated_voices("en", &voices).ok());
    // Index 1 is used below, both for the commit and for the expected id and name.
    ASSERT_GT(voices.size(), 1u);
    commit_elevenlabs_voice(&h.ui, 1);
    EXPECT_EQ(app.settings.elevenlabs_voice_id, voices[1].id);
    EXPECT_EQ(app.status_message, "Selected voice: " + voices[1].display_name);
    // The commit drops the audio and closes the stream itself; no frame runs in between.
    EXPECT_TRUE(popup.pronunciation_wav.empty());
    EXPECT_EQ(popup.pronunciation_stream, nullptr);
    click_reader_pronunciation(&h.ui);
    frames_until([&] { return popup.pronunciation_stream != nullptr; });
    EXPECT_EQ(fake.requests.load(), 2);
    EXPECT_EQ(popup.pronunciation_audio.voice_id, voices[1].id);
    free_voices(&voices);
}

TEST_F(Pronunciation_Fixture, PronunciationLeavesAnotherPlayingStreamAlone) {
    // The Reader's playback has a stream of its own on the same device.
    SDL_AudioSpec spec{SDL_AUDIO_S16LE, 1, 24000};
    SDL_AudioStream* reader = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec, nullptr, nullptr);
    ASSERT_NE(reader, nullptr) << SDL_GetError();
    // At 24 kHz mono 16-bit a second is 48000 bytes, so this is four seconds. It has to outlast
    // the word, or nothing would be left in the queue for the check at the end.
    std::string silence(48000 * 4, '\0');
    ASSERT_TRUE(SDL_PutAudioStreamData(reader, silence.data(), int(silence.size())));
    // SDL_OpenAudioDeviceStream leaves its device paused, so without this the check that it still
    // runs would fail from the start.
    ASSERT_TRUE(SDL_ResumeAudioStreamDevice(reader));
    open_hund();
    click_reader_pronunciation(&h.ui);
    frames_until([&] { return popup.pronunciation_stream != nullptr; });
    frames_until([&] { return popup.pronunciation_stream == nullptr; });
    EXPECT_FALSE(SDL_AudioStreamDevicePaused(reader));
    EXPECT_GT(SDL_GetAudioStreamQueued(reader), 0);
    SDL_DestroyAudioStream(reader);
}

// ---- Saving the word with new audio -----------------------------------------------------------------------

namespace {

// Adds the controller that saves words on top of the pronunciation setup. The view state holds
// only a pointer to it, and each test starts with an empty repository.
struct Audio_Save_Fixture : Pronunciation_Fixture {
    Speech_Controller saves;

    void SetUp() override {
        Pronunciation_Fixture::SetUp();
        views.reader.vocabulary_save = &saves;
    }
    // The controller is destroyed before the base teardown, while the server, router and
    // repository its work may still use are there. The hold goes first, so that a held request can
    // finish.
    void TearDown() override {
        fake.hold = false;
        speech_controller_destroy(&saves);
        Pronunciation_Fixture::TearDown();
    }
    // Polls only the save, so a pronunciation does not move on meanwhile. A pending id of zero
    // means the save is over, not that it succeeded; callers check the status message for that.
    void save_and_wait() {
        popup.definition.translation = "dog";
        save_reader_vocabulary(&h.ui);
        ASSERT_NE(popup.pending_save_id, 0u) << app.status_message;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (popup.pending_save_id != 0 && std::chrono::steady_clock::now() < deadline) {
            poll_reader_vocabulary_save(&h.ui);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_EQ(popup.pending_save_id, 0u);
    }
    Card only_card() {
        std::vector<Card> list;
        EXPECT_EQ(list_cards(&repository, &list), "");
        EXPECT_EQ(list.size(), 1u);
        // The card is moved out before free_cards releases the list, and the caller frees it with
        // free_card. An empty list gives an empty card, after the EXPECT above has reported it.
        Card card = list.empty() ? Card{} : std::move(list[0]);
        free_cards(&list);
        return card;
    }
};

}  // namespace

TEST_F(Audio_Save_Fixture, NewWordIsSavedWithNewAudioWhenTheToggleIsOn) {
    // Has to be set before the popup opens, since opening is when the popup takes over this
    // default.
    app.settings.save_audio_with_vocabulary_default = true;
    open_hund();
    std::string reason;
    ASSERT_TRUE(reader_pronunciation_available(&h.ui, &reason)) << reason;
    EXPECT_TRUE(popup.save_audio);  // offered at once for a new word
    save_and_wait();
    EXPECT_EQ(app.status_message, "Word, translation, and audio added to vocabulary");
    EXPECT_EQ(fake.requests.load(), 1);
    Card card = only_card();
    ASSERT_FALSE(card.audio.relative_path.empty());
    EXPECT_EQ(card.audio.mime_type, "audio/wav");
    std::string expected;
    ASSERT_TRUE(elevenlabs_pcm_to_wav(Fake_ElevenLabs::pcm_for("Hund"), &expected));
    EXPECT_EQ(card.audio.byte_count, int64_t(expected.size()));
    EXPECT_TRUE(popup.definition.saved_audio);
    // The saved audio is the popup's now: pronouncing it sends nothing.
    click_reader_pronunciation(&h.ui);
    EXPECT_NE(popup.pronunciation_stream, nullptr);
    EXPECT_EQ(fake.requests.load(), 1);
    free_card(&card);
}

TEST_F(Audio_Save_Fixture, AudioHeardInThePopupIsSavedWithoutSynthesizingAgain) {
    open_hund();
    popup.save_audio = true;
    click_reader_pronunciation(&h.ui);
    frames_until([&] { return popup.pronunciation_stream != nullptr; });
    // Counted before the save, so the same count afterwards shows that the save reused the audio
    // heard in the popup.
    ASSERT_EQ(fake.requests.load(), 1);
    save_and_wait();
    EXPECT_EQ(app.status_message, "Word, translation, and audio added to vocabulary");
    EXPECT_EQ(fake.requests.load(), 1);
    Card card = only_card();
    EXPECT_EQ(card.audio.byte_count, int64_t(popup.pronunciation_wav.size()));
    free_card(&card);
}

TEST_F(Audio_Save_Fixture, SaveWaitsWhileTheWordsAudioIsBeingPrepared) {
    open_hund();
    popup.save_audio = true;
    popup.definition.translation = "dog";
    fake.hold = true;
    click_reader_pronunciation(&h.ui);
    // With the request held, the job cannot finish, so the button is certain to be read while the
    // audio is still being prepared.
    frames_until([&] { return fake.held.load() == 1; });
    Reader_Save_Button button = reader_save_button(&h.ui, 300);
    EXPECT_EQ(button.label, "Preparing audio…");
    EXPECT_FALSE(button.enabled);
    popup.save_audio = false;  // without audio there is nothing to wait for
    EXPECT_TRUE(reader_save_button(&h.ui, 300).enabled);
    fake.hold = false;
}

TEST_F(Audio_Save_Fixture, WithoutASpeechKeyTheToggleIsOffAndSaysWhy) {
    Credentials_State keys;
    // Only the translator has a key. The missing speech key is what turns the toggle off.
    keys.saved.azure_translator_key = "translator-key";
    views.reader.credentials = &keys;
    open_hund();
    std::string reason;
    EXPECT_FALSE(reader_pronunciation_available(&h.ui, &reason));
    EXPECT_EQ(reason, "Save a valid ElevenLabs API key in Settings to regenerate audio.");
    EXPECT_FALSE(popup.save_audio);
    // `keys` is local to this test and TearDown runs after it is gone, so the view must not keep
    // pointing at it.
    views.reader.credentials = nullptr;
}
