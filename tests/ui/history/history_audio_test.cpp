// The History editor's audio against a real speech controller: the ElevenLabs client talks to a loopback fake,
// the profile is a real database with its audio folder, and the events come back through the speech poll as in
// the frame loop. Playback uses SDL's dummy audio driver.
#include <SDL3/SDL.h>

#include <filesystem>
#include <functional>

#include "app/speech_controller.h"
#include "domain/language_table.h"
#include "loopback_elevenlabs.h"
#include "../vocabulary/library_fixture.h"
#include "providers/providers.h"
#include "storage/speech_cache.h"
#include "temp_dir.h"
#include "ui/history/history_audio.h"
#include "ui/history/history_editor.h"
#include "ui/history/history_list.h"
#include "ui/speech/speech_views.h"

namespace {

// Capture 1 is stored with this value and capture 2 with one more. open() rebuilds the same pair
// from the id, so the two places must change together.
constexpr int64_t captured = 1'700'000'060'000;

// A text of three chunks for the chunked synthesis (at most 1,600 code points each).
std::string long_text() {
    std::string text;
    // Each sentence with its blank is 48 code points, so 90 make 4,320, and 4,319 once the last
    // blank is dropped. That is more than two chunks of 1,600 and fits in three.
    for (int i = 0; i < 90; i++) text += "Der Hund läuft schnell über die Wiese am Fluss. ";
    text.pop_back();
    return text;
}

// Each test submits work through the editor, then polls until the answer has come back, so the
// states before and after the answer can be checked apart. The references point into elevenlabs,
// which must therefore be declared before them.
struct History_Audio_Test : ::testing::Test {
    Library_Fixture f{true};
    Temp_Dir dir;
    Loopback_ElevenLabs elevenlabs;
    Fake_Http_Server& server = elevenlabs.server;
    Fake_ElevenLabs& fake = elevenlabs.fake;
    ElevenLabs_Client& client = elevenlabs.client;
    Provider_Router& router = elevenlabs.router;
    Speech_Controller controller;
    // What the leave question answers. With the default Cancel nothing is saved or thrown away, so
    // a test that leaves with changes sets Save or Discard first.
    Unsaved_Changes_Choice answer = Unsaved_Changes_Choice::Cancel;
    std::vector<int32_t> switched;  // page switches the shell was asked for

    void SetUp() override {
        // The driver is chosen when the audio subsystem starts, so the hint has to come before the
        // init call.
        SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "dummy");
        ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_AUDIO)) << SDL_GetError();
        // The repository the library fixture opened is replaced by one in the temporary folder.
        // Paths of saved audio are resolved against that same folder in the tests.
        repository_close(&f.repository);
        ASSERT_EQ(repository_open(&f.repository, dir.file("quenlith.db")), "");
        ASSERT_TRUE(elevenlabs.start("history-key"));
        f.app.speech = speech_router_table(&router);
        f.app.settings.primary_speech_provider = Speech_Service_Provider::ElevenLabs;
        ASSERT_TRUE(speech_controller_init(&controller, &f.app));
        f.views.speech.controller = &controller;
        install_library_speech_routes(f.ui);
        install_history_speech_routes(f.ui);
        f.ui->page = UI_Page::History;
        History_Editor& editor = f.views.history_editor;
        editor.confirm_leave_data = this;
        // The lambda captures nothing and reaches the fixture through the data pointer. It reads
        // answer when asked, so a test can change it at any time.
        editor.confirm_leave = [](void* data) { return static_cast<History_Audio_Test*>(data)->answer; };
        f.capture(1, captured, "de", "Guten Morgen. Wie geht es?", "Good morning. How are you?");
        // Capture 1 is short and translated, for the plain cases. Capture 2 is long and has no
        // translation, for chunked synthesis and scrolling.
        f.capture(2, captured + 1, "de", long_text(), "");
    }
    void TearDown() override {
        // A failed ASSERT can end a test while the fake still holds requests. Releasing them first
        // lets them be answered before the controller goes, and the server they talk to is stopped
        // last.
        fake.hold = false;
        reset_history_editor(f.ui);
        release_speech_view_state(f.ui);
        speech_controller_destroy(&controller);
        f.views.speech.controller = nullptr;
        elevenlabs.stop();
    }

    History_Audio_Editor& audio() { return f.views.history_audio; }
    History_Editor& editor() { return f.views.history_editor; }
    // Slot 2 is the generation view of the History page; its ready and total chunks decide what
    // can be resumed.
    Audio_Generation_View& view() { return f.views.speech.views[2]; }
    std::string status() const { return f.app.status_message; }
    std::string line() { return std::string(history_audio_status_text(f.ui)); }

    // Answers reach the editor only through the poll, so waiting has to keep polling. It polls
    // before testing the condition, sleeps 2 ms between rounds and gives up after 30 seconds, with
    // one last look at the condition.
    bool pump(const std::function<bool()>& condition) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            poll_speech_controller(f.ui);
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return condition();
    }
    bool settle() {
        // Both sides must be done: the editor can forget its request while the controller still
        // works on it, as Stop does during a load.
        bool done = pump([&] { return audio().request_id == 0 && !controller.busy; });
        if (!done) ADD_FAILURE() << "pending " << audio().request_id << " status " << status();
        return done;
    }
    void open(int64_t id) { ASSERT_TRUE(begin_history_edit(f.ui, {id, captured + (id - 1)})) << status(); }
    // An empty result means that no recording is linked to the capture, which is how the tests
    // show that a preview was not saved.
    std::string linked_key(int64_t id) {
        return f.text("SELECT cache_key FROM history_audio WHERE history_id=" + std::to_string(id));
    }
    // Returns void because the ASSERT macros need it. A request can settle without a usable
    // preview, for instance after an error, so the match with the text is checked as well.
    void generate() {
        start_history_audio_request(f.ui, Speech_Request_Kind::Audio_Preview);
        ASSERT_TRUE(settle());
        ASSERT_TRUE(history_audio_preview_matches(f.ui)) << status();
    }
    // Generates and saves a recording for capture 1, then reopens it with the recording not loaded.
    void saved_recording() {
        open(1);
        generate();
        ASSERT_TRUE(save_history_edit(f.ui));
        ASSERT_TRUE(settle());
        // Saving leaves the recording loaded in current_wav. Closing and reopening keeps only its
        // saved path, so the next Play current has to load it.
        reset_history_editor(f.ui);
        open(1);
        ASSERT_FALSE(editor().saved_audio.relative_path.empty());
        ASSERT_TRUE(audio().current_wav.empty());
    }
};

// Follows one capture through the whole course: edit, generate, play, make the preview stale,
// restore the text and save. The status line and the database are checked between the steps, since
// the order decides what each may show.
TEST_F(History_Audio_Test, EditedTextGeneratedAndSavedWithAudioRelinksTheCapture) {
    open(1);
    EXPECT_EQ(line(), "No saved audio. Generate a preview to hear it first.");
    editor().source_text = "Guten Abend. Wie geht es?";
    EXPECT_EQ(line(), "Text changes are not saved. Choose Save to keep them.");
    start_history_audio_request(f.ui, Speech_Request_Kind::Audio_Preview);
    EXPECT_EQ(status(), "Preparing History audio in the background…");
    EXPECT_TRUE(history_editor_has_changes(f.ui));
    ASSERT_TRUE(settle());
    EXPECT_EQ(status(), "History audio preview ready. Compare, then choose Save to keep it");
    EXPECT_EQ(line(), "New audio is not saved. Save keeps the text and updated audio.");
    EXPECT_EQ(audio().updated_audio.mime_type, "audio/wav");
    // The audio record and the bytes arrive together and must agree, as must the text the timings
    // were made for.
    EXPECT_EQ(audio().updated_audio.byte_count, static_cast<int64_t>(audio().updated_wav.size()));
    EXPECT_EQ(audio().updated_timing.spoken_text, editor().source_text);
    // The whole text is marked as changed audio.
    ASSERT_EQ(audio().changes.ranges.size(), 1u);
    EXPECT_EQ(audio().changes.ranges[0].start, 0);
    EXPECT_EQ(audio().changes.ranges[0].end, static_cast<int64_t>(editor().source_text.size()));
    EXPECT_TRUE(history_audio_matches_text(f.ui));
    EXPECT_EQ(linked_key(1), "");  // a preview is not saved

    // Play updated, then the edited text makes the preview stale.
    toggle_history_audio_playback(f.ui, true);
    EXPECT_EQ(status(), "Playing updated History audio (not saved)");
    // The owner number tells which recording plays: 2 is the updated one, 1 the saved one.
    EXPECT_EQ(f.views.speech.owners.history_playback, 2);
    editor().source_text += "!";
    EXPECT_EQ(line(), "Source text changed. Regenerate or Discard the updated audio before saving.");
    EXPECT_FALSE(save_history_edit(f.ui));
    EXPECT_EQ(status(), "Updated audio does not match the source text. Regenerate or Discard it before saving");
    EXPECT_EQ(audio().error, status());
    // The preview is compared with the current text, so taking the "!" away makes it valid again
    // without another generation.
    editor().source_text.pop_back();

    // Copied now because a finished save empties updated_wav. The copy is later compared with the
    // stored key and with current_wav.
    std::string preview = audio().updated_wav;
    // True means only that the save was submitted. The row and the file are checked after
    // settle(), when the answer has come.
    ASSERT_TRUE(save_history_edit(f.ui)) << status();
    EXPECT_EQ(status(), "Saving History text and audio…");
    EXPECT_TRUE(history_audio_save_pending(f.ui));
    EXPECT_TRUE(history_editor_busy(f.ui));
    EXPECT_EQ(line(), "Saving text and audio…");
    // Read-only while it runs: no second save, no leaving.
    EXPECT_FALSE(save_history_edit(f.ui));
    EXPECT_FALSE(leave_history_editor(f.ui, 1));
    EXPECT_EQ(status(), "Saving History changes; please wait");
    // Nor a new target language or segmentation.
    set_history_target_language(f.ui, language_table_exact_index("fr"));
    EXPECT_EQ(editor().target_language, "en");
    set_history_segmentation(f.ui, Text_Segmentation::Whole_Text);
    EXPECT_NE(editor().segmentation, Text_Segmentation::Whole_Text);
    ASSERT_TRUE(settle());
    EXPECT_EQ(status(), "History changes saved");
    EXPECT_FALSE(history_editor_has_changes(f.ui));
    // The key is computed from the recording's bytes, so equal keys show that the stored recording
    // is the very preview generated above.
    EXPECT_EQ(linked_key(1), audio_cache_key(preview));
    EXPECT_EQ(f.text("SELECT source_text FROM history WHERE id=1"), "Guten Abend. Wie geht es?");
    EXPECT_EQ(f.text("SELECT spoken_text FROM history_audio WHERE history_id=1"), "Guten Abend. Wie geht es?");
    EXPECT_EQ(editor().saved_audio.cache_key, audio_cache_key(preview));
    EXPECT_TRUE(std::filesystem::exists(dir.file(editor().saved_audio.relative_path)));
    EXPECT_EQ(audio().current_wav, preview);
    EXPECT_TRUE(audio().updated_wav.empty());
    EXPECT_FALSE(f.views.speech.playback.playing);
    EXPECT_EQ(line(), "Current audio is saved. Generate a fresh preview to compare.");
    EXPECT_TRUE(audio().changes.ranges.empty());
    // The save must touch only the open capture.
    EXPECT_EQ(linked_key(2), "");
}

TEST_F(History_Audio_Test, PlayCurrentLoadsTheRecordingThenPlaysAndTogglesPause) {
    saved_recording();
    // The first press has no bytes to play. It submits a load, and playback starts by itself when
    // the answer arrives.
    toggle_history_audio_playback(f.ui, false);
    EXPECT_EQ(audio().request_kind, Speech_Request_Kind::Audio_Load);
    EXPECT_NE(audio().request_id, 0u);
    EXPECT_EQ(line(), "Loading current audio…");
    ASSERT_TRUE(settle());
    EXPECT_EQ(status(), "Playing current saved History audio");
    EXPECT_TRUE(f.views.speech.playback.playing);
    EXPECT_EQ(f.views.speech.owners.history_playback, 1);
    EXPECT_FALSE(audio().current_timing.alignment_json.empty());
    // The recording speaks the open text: its timings highlight the History document.
    EXPECT_EQ(f.views.speech.playback.highlight.page, 2);
    EXPECT_FALSE(f.views.speech.playback.highlight.timings.empty());
    // Once the recording is loaded and playing, the same button no longer loads: one press pauses
    // and the next resumes.
    toggle_history_audio_playback(f.ui, false);
    EXPECT_TRUE(f.views.speech.playback.paused);
    toggle_history_audio_playback(f.ui, false);
    EXPECT_FALSE(f.views.speech.playback.paused);
    stop_history_playback(f.ui);
    EXPECT_FALSE(f.views.speech.playback.playing);
}

TEST_F(History_Audio_Test, StopWhileLoadingForgetsTheLoad) {
    saved_recording();
    toggle_history_audio_playback(f.ui, false);
    ASSERT_NE(audio().request_id, 0u);
    stop_history_playback(f.ui);
    EXPECT_EQ(status(), "Playback stopped");
    // Stop forgets the request at once, although the controller has not finished with it.
    EXPECT_EQ(audio().request_id, 0u);
    ASSERT_TRUE(pump([&] { return !controller.busy; }));
    // A few more polls give a late answer the chance to arrive. Since no request is pending any
    // more, it must neither start playback nor fill current_wav.
    for (int i = 0; i < 5; i++) poll_speech_controller(f.ui);
    EXPECT_FALSE(f.views.speech.playback.playing);
    EXPECT_TRUE(audio().current_wav.empty());
}

TEST_F(History_Audio_Test, APreviewFinishedForEditedTextIsNotTaken) {
    open(1);
    // Holding the answer fixes the order: once a request is held, the generation is surely under
    // way, and the text can be edited before the result exists.
    fake.hold = true;
    start_history_audio_request(f.ui, Speech_Request_Kind::Audio_Preview);
    ASSERT_TRUE(pump([&] { return fake.held.load() > 0; }));
    editor().source_text = "Guten Tag.";
    fake.hold = false;
    ASSERT_TRUE(settle());
    EXPECT_EQ(status(), "Source text changed while generating. Generate a new preview");
    EXPECT_EQ(audio().error, status());
    EXPECT_TRUE(audio().updated_wav.empty());
    EXPECT_EQ(line(), status());
}

TEST_F(History_Audio_Test, ARefusedSubmissionShowsTheControllersMessageAndLeavesNothingPending) {
    open(1);
    // Setting the flag by hand makes the controller refuse without a real request running. It is
    // cleared again below, before the play buttons are tried.
    controller.busy = true;
    start_history_audio_request(f.ui, Speech_Request_Kind::Audio_Preview);
    EXPECT_EQ(status(), "Wait for the current speech or audio request to finish");
    EXPECT_EQ(audio().error, status());
    EXPECT_EQ(audio().request_id, 0u);
    // Everything prepared for the request must be undone as well. A leftover id would keep the
    // editor waiting for an answer that never comes.
    EXPECT_TRUE(audio().request_text.empty());
    EXPECT_EQ(view().request_id, 0u);
    EXPECT_FALSE(history_editor_has_changes(f.ui));
    controller.busy = false;
    // Nothing to play: the play buttons say why.
    toggle_history_audio_playback(f.ui, true);
    EXPECT_EQ(status(), "Generate a preview for the current source text first");
    // Loading a recording the capture does not have.
    toggle_history_audio_playback(f.ui, false);
    EXPECT_EQ(status(), "No saved pronunciation audio is available");
    EXPECT_EQ(audio().request_id, 0u);
}

TEST_F(History_Audio_Test, AFailedSaveWithAudioKeepsTheDraftAndThePreview) {
    open(1);
    editor().source_text = "Guten Abend.";
    generate();
    // Another action changed the capture meanwhile.
    f.sql("UPDATE history SET source_text='Anders' WHERE id=1;");
    answer = Unsaved_Changes_Choice::Save;
    // Leaving is refused for now because a save with audio answers later. The wanted page is kept
    // in pending_page until then.
    EXPECT_FALSE(leave_history_editor(f.ui, 2));
    EXPECT_EQ(editor().pending_page, 2);
    ASSERT_TRUE(settle());
    // The failed save drops the wanted page, so the editor stays open and a later save does not
    // switch pages unexpectedly.
    EXPECT_EQ(editor().pending_page, 0);
    EXPECT_EQ(audio().error, status());
    EXPECT_FALSE(status().empty());
    EXPECT_TRUE(history_editor_open(f.ui));
    EXPECT_EQ(f.ui->page, UI_Page::History);
    EXPECT_TRUE(history_audio_preview_matches(f.ui));
    EXPECT_EQ(linked_key(1), "");
}

TEST_F(History_Audio_Test, SaveWithAudioChosenWhileQuittingQuitsAfterItsAnswer) {
    open(1);
    generate();
    audio().leave_view_mode_data = this;
    // Stands in for the shell: it notes the code and closes the editor itself. The lambda captures
    // nothing, so the fixture comes through the data pointer.
    audio().leave_view_mode = [](void* data, int32_t code) {
        auto* self = static_cast<History_Audio_Test*>(data);
        // The capture is saved before the switch runs.
        EXPECT_NE(self->linked_key(1), "");
        self->switched.push_back(code);
        reset_history_editor(self->f.ui);
    };
    answer = Unsaved_Changes_Choice::Save;
    EXPECT_FALSE(leave_history_editor(f.ui, static_cast<int32_t>(History_Leave_Target::Quit)));
    // 5 is the code of the Quit target, the same number the hook receives once the save has
    // succeeded.
    EXPECT_EQ(editor().pending_page, 5);
    EXPECT_TRUE(switched.empty());
    ASSERT_TRUE(settle());
    EXPECT_EQ(switched, std::vector<int32_t>{5});
    EXPECT_FALSE(history_editor_open(f.ui));

    // Without the shell the editor closes itself and asks the frame loop to quit.
    audio().leave_view_mode = nullptr;
    open(1);
    editor().source_text = "Neu.";
    generate();
    EXPECT_FALSE(leave_history_editor(f.ui, static_cast<int32_t>(History_Leave_Target::Quit)));
    ASSERT_TRUE(settle());
    EXPECT_FALSE(history_editor_open(f.ui));
    EXPECT_TRUE(editor().quit_requested);
    // Capture 1 already had a recording from the first round; the new save replaces what it
    // speaks.
    EXPECT_EQ(f.text("SELECT spoken_text FROM history_audio WHERE history_id=1"), "Neu.");
}

TEST_F(History_Audio_Test, DontSaveAfterGeneratingDiscardsBothGenerations) {
    open(1);
    generate();
    // Read while the preview exists, so that its row can still be looked up after the editor has
    // closed.
    std::string key = audio().preview_progress.request_key;
    ASSERT_FALSE(key.empty());
    answer = Unsaved_Changes_Choice::Discard;
    // Unlike a save with audio, discarding needs no answer from the controller, so leaving
    // succeeds at once.
    EXPECT_TRUE(leave_history_editor(f.ui, 1));
    EXPECT_FALSE(history_editor_open(f.ui));
    EXPECT_EQ(f.integer("SELECT discarded FROM speech_generations WHERE request_key='" + key + "'"), 1);
    EXPECT_TRUE(audio().updated_wav.empty());
    EXPECT_EQ(view().request_id, 0u);
    // Reopened: nothing to resume.
    open(1);
    // A generation marked as discarded is not offered again, although the text and the language
    // are the same as when it was made.
    restore_history_audio_view(f.ui);
    EXPECT_EQ(line(), "No saved audio. Generate a preview to hear it first.");
    EXPECT_FALSE(audio_view_matches_text(f.ui, &view(), editor().source_text, editor().source_language));
}

TEST_F(History_Audio_Test, ClosingDuringAGenerationAndReopeningOffersGenerateRemaining) {
    open(2);
    // The second chunk fails: the generation ends part-way with the first chunk stored.
    fake.hold = true;
    fake.hold_at = 2;
    // The first chunk is answered and stored while the second waits at the fake, which gives the
    // test a fixed point between the two.
    start_history_audio_request(f.ui, Speech_Request_Kind::Audio_Preview);
    ASSERT_TRUE(pump([&] { return fake.held.load() > 0; }));
    // Set while the second request is held, so the first chunk has already succeeded and the
    // failure falls on the second.
    fake.answer = [](const httplib::Request&, httplib::Response& response) {
        response.status = 500;
        response.set_content("{\"detail\":\"busy\"}", "application/json");
    };
    reset_history_editor(f.ui);  // closed while generating
    fake.hold = false;
    // The editor is closed and has no request of its own, so only the controller's flag tells when
    // the generation has ended.
    ASSERT_TRUE(pump([&] { return !controller.busy; }));
    fake.answer = nullptr;

    open(2);
    restore_history_audio_view(f.ui);
    EXPECT_TRUE(audio_view_matches_text(f.ui, &view(), editor().source_text, editor().source_language));
    EXPECT_EQ(view().progress.ready_chunks, 1);
    EXPECT_GT(view().progress.total_chunks, 1);
    EXPECT_NE(line().find("Choose Generate remaining to continue."), std::string::npos) << line();
    // "Generate remaining" resumes the same generation and reuses the stored chunk.
    int before = fake.requests.load();
    // Of three chunks one is stored, so two are missing. Exactly that many requests may reach the
    // server below; a third would mean that the stored chunk was made again.
    int64_t missing = view().progress.total_chunks - view().progress.ready_chunks;
    // Resuming uses the same call as a fresh preview; the restored view for this text makes the
    // difference.
    start_history_audio_request(f.ui, Speech_Request_Kind::Audio_Preview);
    ASSERT_TRUE(settle());
    ASSERT_TRUE(history_audio_preview_matches(f.ui)) << status();
    EXPECT_EQ(fake.requests.load() - before, missing);
}

TEST_F(History_Audio_Test, DiscardDropsThePreviewAndItsGeneration) {
    open(1);
    generate();
    std::string key = audio().preview_progress.request_key;
    // The editor stays open here, so this covers Discard itself, apart from the leave question.
    discard_history_audio(f.ui);
    EXPECT_TRUE(audio().updated_wav.empty());
    EXPECT_TRUE(audio().error.empty());
    EXPECT_EQ(f.integer("SELECT discarded FROM speech_generations WHERE request_key='" + key + "'"), 1);
    EXPECT_FALSE(history_editor_has_changes(f.ui));
}

// The toolbar's audio buttons as the page draws them: Generate, then Play updated, then Stop; the picture of
// the editor with a preview playing is kept in the test's temporary folder.
TEST_F(History_Audio_Test, ToolbarButtonsGeneratePlayAndStop) {
    open(1);
    auto frame = [&] {
        f.headless->clear(ui_colour(f.ui, 0));
        draw_history(f.ui, 1280, 900);
    };
    // Presses the middle of a button for a single frame. The flag is cleared afterwards, since a
    // further frame drawn with it set would count as another press.
    auto click = [&](Rect r) {
        f.ui->mouse_x = r.x + r.width / 2;
        f.ui->mouse_y = r.y + r.height / 2;
        f.ui->left_pressed = true;
        frame();
        f.ui->left_pressed = false;
    };
    frame();
    frame();
    // Laid out with the width the page is drawn at, so the rectangles are those on screen. In
    // audio, 0 is Generate, 2 Play updated, 3 Stop and 4 Discard.
    History_Toolbar bar = history_toolbar_layout(1280, f.ui);
    click(bar.audio[0]);
    EXPECT_EQ(status(), "Preparing History audio in the background…");
    EXPECT_EQ(audio().request_kind, Speech_Request_Kind::Audio_Preview);
    ASSERT_TRUE(settle());
    frame();
    click(bar.audio[2]);
    EXPECT_EQ(status(), "Playing updated History audio (not saved)");
    EXPECT_EQ(f.views.speech.owners.history_playback, 2);
    frame();
    // The renderer may still hold queued drawing; flushing puts it on the surface before that is
    // written to a file.
    SDL_FlushRenderer(f.ui->renderer);
    // A picture is written only when this variable names a folder. Inside this statement dir is
    // that folder, not the fixture's temporary one.
    if (const char* dir = std::getenv("QUENLITH_SCREENSHOT_DIR"))
        SDL_SaveBMP(f.headless->surface, (std::string(dir) + "/history_audio_toolbar.bmp").c_str());
    click(bar.audio[3]);
    EXPECT_FALSE(f.views.speech.playback.playing);
    // Discard drops the preview.
    click(bar.audio[4]);
    EXPECT_TRUE(audio().updated_wav.empty());
    EXPECT_FALSE(history_editor_has_changes(f.ui));
}

TEST_F(History_Audio_Test, StatusLineRules) {
    open(1);
    struct Case {
        const char* name;
        std::function<void()> set;
        std::string expected;
    };
    // The cases set the editor's fields directly and submit nothing, so id 99 belongs to no real
    // request. "no timings" and "saved audio" differ only in current_wav: missing timings are
    // reported only once the recording is loaded.
    const Case cases[] = {
        {"load pending", [&] { audio().request_id = 99; audio().request_kind = Speech_Request_Kind::Audio_Load; },
         "Loading current audio…"},
        {"save pending", [&] { audio().request_id = 99; audio().request_kind = Speech_Request_Kind::Audio_Update; },
         "Saving text and audio…"},
        {"preview pending", [&] { audio().request_id = 99; audio().request_kind = Speech_Request_Kind::Audio_Preview; },
         "Preparing audio chunks…"},
        {"error", [&] { audio().error = "Could not play History audio"; }, "Could not play History audio"},
        {"text changed", [&] { editor().source_text = "Anders."; },
         "Text changes are not saved. Choose Save to keep them."},
        {"no timings", [&] { editor().saved_audio.relative_path = "audio/x.wav"; audio().current_wav = "RIFF"; },
         "This recording has no word timings. Regenerate with a timing-capable provider, then Save to enable "
         "highlighting."},
        {"saved audio", [&] { editor().saved_audio.relative_path = "audio/x.wav"; },
         "Current audio is saved. Generate a fresh preview to compare."},
        {"no saved audio", [] {}, "No saved audio. Generate a preview to hear it first."},
        {"matching preview",
         [&] {
             audio().updated_wav = "RIFF";
             audio().updated_source = editor().source_text;
             audio().updated_language = editor().source_language;
         },
         "New audio is not saved. Save keeps the text and updated audio."},
        {"stale preview",
         [&] {
             audio().updated_wav = "RIFF";
             // The wav is present as in the case before; only the text it was made for differs
             // from the draft, and that alone changes the line.
             audio().updated_source = "old";
             audio().updated_language = editor().source_language;
         },
         "Source text changed. Regenerate or Discard the updated audio before saving."},
    };
    std::string saved_text = editor().source_text;
    for (const Case& c : cases) {
        c.set();
        EXPECT_EQ(line(), c.expected) << c.name;
        // The cases share one open editor, so every field that decides the line is put back.
        // updated_source and updated_language may stay, because without updated_wav there is no
        // preview to compare.
        audio().request_id = 0;
        audio().error.clear();
        audio().current_wav.clear();
        audio().updated_wav.clear();
        editor().source_text = saved_text;
        editor().saved_audio.relative_path.clear();
        free_audio_generation_view(&view());
    }
}

}  // namespace

TEST_F(History_Audio_Test, TheSourcePaneFollowsTheWordsReadAloudUnlessPaused) {
    open(2);
    auto frame = [&] {
        f.headless->clear(ui_colour(f.ui, 0));
        draw_history(f.ui, 1280, 900);
    };
    frame();
    frame();
    Text_Input_State& source = f.ui->inputs[static_cast<size_t>(Input_Field::History_Source)];
    // The range is known only after drawing. If the text fitted its pane, scroll and max_scroll
    // would both be 0 and the checks below would prove nothing.
    ASSERT_GT(source.max_scroll, 0) << "the capture's text must be taller than its pane";
    source.scroll = 0;
    // Without playback the pane must stay at the top, so the movement checked later can come only
    // from the spoken word.
    frame();
    ASSERT_EQ(source.scroll, 0);

    // The capture's recording speaks its last word now.
    f.views.speech.clock = Speech_Clock{nullptr, [](void*) -> uint64_t { return 0; }};
    Audio_Playback& playback = f.views.speech.playback;
    playback.playing = true;
    playback.duration_ms = playback.end_ticks = 1'000'000;
    // These fields tie the playback to the open document: page, capture, document generation and
    // text.
    playback.highlight.page = static_cast<int64_t>(UI_Page::History);
    playback.highlight.history_entry_id = editor().id;
    playback.highlight.document_id = editor().document_generation;
    playback.highlight.text = editor().source_text;
    Word_Timing word;
    word.text_end = static_cast<int64_t>(editor().source_text.size());
    // The text ends in "Fluss.", and its last three bytes are "ss.". A word at the very end can be
    // shown only by scrolling all the way down.
    word.text_start = word.text_end - 3;
    word.end_ms = 1'000'000;
    playback.highlight.timings = {word};
    frame();
    EXPECT_EQ(source.scroll, source.max_scroll);

    // Paused, or speaking another text, the pane stays where the reader put it.
    playback.paused = true;
    source.scroll = 0;
    frame();
    EXPECT_EQ(source.scroll, 0);
    // Playing again, so in the next frame only the different text can keep the pane still.
    playback.paused = false;
    playback.highlight.text = "another text";
    frame();
    EXPECT_EQ(source.scroll, 0);
    // The playback was filled in by hand; it is emptied so that TearDown finds nothing playing.
    playback = Audio_Playback{};
}

// A recording of the draft plays on the History page: its word is highlighted in the pane while the shown
// translation belongs to that text, and not once the source text was edited away from it (stale translation).
TEST_F(History_Audio_Test, NoSpokenWordOverAStaleTranslation) {
    open(1);
    f.views.speech.clock = Speech_Clock{nullptr, [](void*) -> uint64_t { return 0; }};
    Audio_Playback& playback = f.views.speech.playback;
    playback.playing = true;
    playback.duration_ms = playback.end_ticks = 1'000'000;
    playback.highlight.page = static_cast<int64_t>(UI_Page::History);
    playback.highlight.history_entry_id = editor().id;
    playback.highlight.document_id = editor().document_generation;
    Word_Timing spoken;
    spoken.text_end = 5;  // "Guten"
    spoken.end_ms = 1'000'000;
    playback.highlight.timings = {spoken};
    // Sets the spoken text to the current draft on each call, so the text always matches and only
    // the translation's state decides. The word is asked for between begin and end of the pane
    // swap, as the page does while drawing, and the swap is undone before returning.
    auto highlighted = [&] {
        playback.highlight.text = editor().source_text;
        History_Pane_Swap swap;
        begin_history_pane_swap(f.ui, &swap);
        Word_Timing word;
        bool shown = current_speech_word(f.ui, &word);
        end_history_pane_swap(f.ui, &swap);
        return shown;
    };
    EXPECT_TRUE(highlighted());
    // The new text still starts with "Guten", so bytes 0 to 5 remain a valid word. The missing
    // highlight comes from the stale translation alone.
    editor().source_text = "Guten Abend. Wie geht es?";
    EXPECT_TRUE(history_translation_stale(f.ui));
    EXPECT_FALSE(highlighted());
    // Staleness follows from the text itself, so typing the original back restores the highlight
    // without a new translation.
    editor().source_text = "Guten Morgen. Wie geht es?";
    EXPECT_TRUE(highlighted());
    playback = Audio_Playback{};
}
