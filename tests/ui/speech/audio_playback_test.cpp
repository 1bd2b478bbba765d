// The playback channel on SDL's dummy audio driver with a fake clock: start, refusals that keep the old
// playback, pause and resume, the end rule (the clock, then the device taking the rest for as long as it takes
// any, on the disk driver too), and generation playback appending parts to one stream.
#include <functional>

#include "speech_fixture.h"
#include "temp_dir.h"

namespace {

struct Playback_Test : ::testing::Test, Speech_Fixture {
    bool play(const std::string& wav, uint64_t offset = 0) {
        return play_wav_bytes(ui(), wav, "", "", Speech_Selection{}, Speech_Highlight_Binding{}, offset);
    }
};

TEST_F(Playback_Test, StartSetsTheClockFromTheBuffer) {
    ASSERT_TRUE(play(test_wav_ms(1000)));
    EXPECT_TRUE(playback().playing);
    EXPECT_FALSE(playback().paused);
    EXPECT_NE(playback().stream, nullptr);
    EXPECT_EQ(playback().duration_ms, 1000u);
    EXPECT_EQ(playback().start_ticks, 1000u);
    EXPECT_EQ(playback().end_ticks, 2000u);
    now = 1250;
    EXPECT_EQ(audio_playback_position(ui()), 250u);
    now = 9000;
    EXPECT_EQ(audio_playback_position(ui()), 1000u);  // never past the end

    // An offset plays the rest: 1 s - 400 ms.
    now = 5000;
    ASSERT_TRUE(play(test_wav_ms(1000), 400));
    EXPECT_EQ(playback().offset_ms, 400u);
    EXPECT_EQ(playback().end_ticks, 5600u);
    EXPECT_EQ(audio_playback_position(ui()), 400u);
}

TEST_F(Playback_Test, PauseFreezesThePositionAndMovesTheEnd) {
    ASSERT_TRUE(play(test_wav_ms(1000)));
    now = 1300;
    toggle_speech_pause(ui());
    EXPECT_TRUE(playback().paused);
    EXPECT_EQ(playback().end_ticks, 0u);
    EXPECT_EQ(playback().offset_ms, 300u);
    EXPECT_EQ(status(), "Speech paused");
    now = 3300;  // two seconds paused
    EXPECT_EQ(audio_playback_position(ui()), 300u);
    finish_audio_playback(ui());  // a paused playback never ends
    EXPECT_TRUE(playback().playing);
    toggle_speech_pause(ui());
    EXPECT_FALSE(playback().paused);
    EXPECT_EQ(status(), "Speech resumed");
    EXPECT_EQ(playback().end_ticks, 4000u);  // 2000 + the two paused seconds
    now = 3400;
    EXPECT_EQ(audio_playback_position(ui()), 400u);
}

TEST_F(Playback_Test, TogglingWhileIdleCannotPause) {
    toggle_speech_pause(ui());
    EXPECT_EQ(app.status, App_Status::Error);
    EXPECT_EQ(status(), "Could not pause speech");
    EXPECT_FALSE(playback().playing);
}

// Each refusal leaves the playback that was playing as it was.
TEST_F(Playback_Test, RefusalsKeepTheOldPlayback) {
    struct Case {
        const char* name;
        std::string wav;
        std::string pcm;  // used instead of the WAV when set
        uint64_t offset;
    };
    SDL_AudioSpec s16{SDL_AUDIO_S16LE, 1, 24000};
    std::vector<Case> cases = {
        {"offset equal to the length", test_wav_ms(500), "", 500},
        {"offset past the end", test_wav_ms(500), "", 800},
        {"WAV that SDL cannot decode", "RIFF....not a wave file", "", 0},
        {"empty WAV", "", "", 0},
        {"PCM that is not whole frames", "", std::string(4801, '\1'), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        now = 1000;
        ASSERT_TRUE(play(test_wav_ms(2000)));
        SDL_AudioStream* stream = playback().stream;
        speech().owners.history_playback = 2;
        now = 1100;
        bool started = c.pcm.empty() ? play(c.wav, c.offset)
                                     : start_pcm_playback(ui(), s16, c.pcm, "", "", {}, {}, c.offset);
        EXPECT_FALSE(started);
        EXPECT_TRUE(playback().playing);
        EXPECT_EQ(playback().stream, stream);
        EXPECT_EQ(playback().duration_ms, 2000u);
        EXPECT_EQ(playback().end_ticks, 3000u);
        EXPECT_EQ(speech().owners.history_playback, 2);  // nothing was stopped
    }
}

TEST_F(Playback_Test, StartAndStopClearEveryOwnerMarker) {
    Playback_Owner_Markers& owners = speech().owners;
    owners = Playback_Owner_Markers{true, 2, 2, 7, 9};
    ASSERT_TRUE(play(test_wav_ms(300)));
    EXPECT_FALSE(owners.voice_preview_playing);
    EXPECT_EQ(owners.history_playback, 0);
    EXPECT_EQ(owners.vocabulary_playback_mode, 0);
    EXPECT_EQ(owners.vocabulary_row_request_id, 0u);
    EXPECT_EQ(owners.vocabulary_row_card_id, 0);
    owners = Playback_Owner_Markers{true, 1, 2, 3, 4};
    stop_speech(ui());
    EXPECT_EQ(status(), "Speech stopped");
    EXPECT_FALSE(playback().playing);
    EXPECT_EQ(playback().stream, nullptr);
    EXPECT_FALSE(owners.voice_preview_playing);
    EXPECT_EQ(owners.vocabulary_row_card_id, 0);
    // Stop while idle says nothing.
    set_status(&app, App_Status::Ready, "before");
    stop_speech(ui());
    EXPECT_EQ(status(), "before");
}

// Whether a playback's device is still open: SDL answers for the format of an open device only.
static bool device_open(SDL_AudioDeviceID device) {
    SDL_AudioSpec spec{};
    return SDL_GetAudioDeviceFormat(device, &spec, nullptr);
}

TEST_F(Playback_Test, TheClockEndsThePlayback) {
    ASSERT_TRUE(play(test_wav_ms(400)));
    device_took_all();  // a device that ran ahead of the clock does not end the playback early either
    now = 1399;
    finish_audio_playback(ui());
    EXPECT_TRUE(playback().playing);
    now = 1400;
    finish_audio_playback(ui());
    EXPECT_FALSE(playback().playing);
    EXPECT_EQ(status(), "Speech finished");
}

// Each start opens a device of its own with its stream; Stop, the end and a start that replaces the playback close
// it, so that no device plays silence (and SDL runs no audio thread) while nothing plays. Pause and resume work on
// the playback's own device.
TEST_F(Playback_Test, EachPlaybackOpensItsOwnDeviceAndItsEndClosesIt) {
    struct Case {
        const char* name;
        std::function<void(Playback_Test&)> end;
    };
    const Case cases[] = {
        {"Stop", [](Playback_Test& t) { stop_speech(t.ui()); }},
        {"the end by the clock",
         [](Playback_Test& t) {
             t.now += 1000;
             t.device_took_all();
             finish_audio_playback(t.ui());
         }},
        {"another start",
         [](Playback_Test& t) { ASSERT_TRUE(t.play(test_wav_ms(400))); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stop_audio_playback(ui());
        ASSERT_TRUE(play(test_wav_ms(400)));
        SDL_AudioDeviceID device = SDL_GetAudioStreamDevice(playback().stream);
        ASSERT_NE(device, 0u) << SDL_GetError();
        EXPECT_TRUE(device_open(device));
        toggle_speech_pause(ui());
        EXPECT_TRUE(SDL_AudioDevicePaused(device));
        toggle_speech_pause(ui());
        EXPECT_FALSE(SDL_AudioDevicePaused(device));
        EXPECT_EQ(status(), "Speech resumed");
        c.end(*this);
        EXPECT_FALSE(device_open(device)) << "the device stayed open";
        if (playback().stream) {
            EXPECT_NE(SDL_GetAudioStreamDevice(playback().stream), device);
        }
    }
    stop_audio_playback(ui());
}

TEST_F(Playback_Test, AlignmentWithoutTextPlaysWithoutHighlight) {
    set_document({"Hello world."}, {"Hallo Welt."});
    std::string alignment = unit_alignment({"Hello", " ", "world."}, 0, 0.1);
    ASSERT_TRUE(play_wav_bytes(ui(), test_wav_ms(400), alignment, "", {}, {}, 0));
    EXPECT_TRUE(playback().highlight.timings.empty());
    ASSERT_TRUE(play_wav_bytes(ui(), test_wav_ms(400), alignment, "Hello world.", {}, {}, 0));
    EXPECT_EQ(playback().highlight.timings.size(), 2u);
    EXPECT_EQ(playback().highlight.document_id, 1);
}

// =====================================================================================================
// The end: the clock, then the device
// =====================================================================================================

// The disk driver writes every byte its device plays to a file, here at a quarter of the speed, while the clock
// goes as time does: when the clock says the recording ran out the device is some 3 s behind, more than the drain
// limit, and still taking. The stream stays until the device took all of it, and "Speech finished" comes once it is
// gone, with the whole recording in the file.
TEST_F(Playback_Test, TheStreamStaysUntilTheDeviceTookEveryByte) {
    Temp_Dir temp;
    std::string output = temp.file("device.raw");
    Scoped_Audio_Driver disk("disk", {{SDL_HINT_AUDIO_DISK_OUTPUT_FILE, output}, {SDL_HINT_AUDIO_DISK_TIMESCALE, "4"}});
    ASSERT_TRUE(disk.ok()) << SDL_GetError();
    // A recording of 1 s in the device's own format, so that its bytes reach the file unchanged.
    SDL_AudioSpec device{};
    ASSERT_TRUE(SDL_GetAudioDeviceFormat(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &device, nullptr)) << SDL_GetError();
    ASSERT_EQ(device.format, SDL_AUDIO_S16LE);
    std::string wav = test_wav(device.freq, device.channels, 16, size_t(device.freq));
    std::string pcm(parse_wav_pcm(wav).pcm);
    ASSERT_FALSE(pcm.empty());

    uint64_t started = SDL_GetTicks();
    ASSERT_TRUE(play(wav));
    set_status(&app, App_Status::Ready, "Speaking");
    uint64_t end = playback().end_ticks;
    int draining = 0;
    bool finished_early = false;
    for (uint64_t give_up = started + 60000; playback().stream && SDL_GetTicks() < give_up; SDL_Delay(2)) {
        now = 1000 + (SDL_GetTicks() - started);
        finish_audio_playback(ui());
        if (!playback().stream) break;
        if (now >= end) draining++;
        finished_early |= !playback().playing || status() != "Speaking";
    }
    ASSERT_EQ(playback().stream, nullptr) << "the device never took the recording";
    EXPECT_GT(draining, 0) << "the stream went when the clock reached the end";
    EXPECT_GT(now, end + audio_drain_limit_ms) << "the device was not behind by more than the drain limit";
    EXPECT_FALSE(finished_early) << "the playback ended while its stream still held audio";
    EXPECT_EQ(status(), "Speech finished");
    std::string written = read_file_bytes(output);
    EXPECT_GE(written.size(), pcm.size()) << "the device wrote less than the recording";
    EXPECT_NE(written.find(pcm), std::string::npos)
        << "the device wrote " << written.size() << " bytes, and not the whole recording of " << pcm.size();
}

// Past the clock's end the playback waits for a device that is behind (here: held paused behind the playback's
// back, taking by the case's moments) while it still takes audio, until it took the rest, and gives it up once it
// took nothing for the drain limit. Meanwhile it still plays: the position stays at the end with the last word
// marked, and the passes ask for no frame of their own.
TEST_F(Playback_Test, PastTheEndTheDeviceTakesTheRestOrIsGivenUp) {
    set_document({"Hello world."}, {"Hallo Welt."});
    std::string alignment = unit_alignment({"Hello", " ", "world."}, 0, 0.1);
    for (const Drain_Case& c : drain_cases()) {
        SCOPED_TRACE(c.name);
        now += 10 * audio_drain_limit_ms;  // what the playback before left behind has no bearing on this one
        ASSERT_TRUE(play_wav_bytes(ui(), test_wav_ms(400), alignment, "Hello world.", {}, {}, 0));
        ASSERT_TRUE(SDL_PauseAudioStreamDevice(playback().stream)) << SDL_GetError();
        set_status(&app, App_Status::Ready, "Speaking");
        uint64_t end = playback().end_ticks;
        for (uint64_t past : c.passes()) {
            SCOPED_TRACE(past);
            now = end + past;
            c.device_at(playback().stream, past);
            ui()->frame_requests.requested = false;
            finish_audio_playback(ui());
            if (past == c.ends) break;
            if (!playback().playing) {
                ADD_FAILURE() << "given up while its device could still take the stream";
                break;
            }
            EXPECT_NE(playback().stream, nullptr);
            EXPECT_EQ(status(), "Speaking");
            EXPECT_FALSE(ui()->frame_requests.requested) << "a pass of the drain asked for a whole frame";
            EXPECT_EQ(audio_playback_position(ui()), 400u);
            Word_Timing word;
            ASSERT_TRUE(current_speech_word(ui(), &word));
            EXPECT_EQ(word.text_start, 6) << "the last word is no longer marked";
        }
        EXPECT_FALSE(playback().playing);
        EXPECT_EQ(playback().stream, nullptr);
        EXPECT_TRUE(ui()->frame_requests.requested) << "the pass that ends it draws";
        EXPECT_EQ(status(), "Speech finished");
    }
}

// While the device still plays the tail, Stop, pause and a new start act at once, as they do before the end.
TEST_F(Playback_Test, StopPauseAndANewStartActAtOnceWhileTheDeviceCatchesUp) {
    struct Case {
        const char* name;
        std::function<void(Playback_Test&, SDL_AudioDeviceID)> act;
    };
    const Case cases[] = {
        {"Stop",
         [&](Playback_Test& t, SDL_AudioDeviceID device) {
             stop_speech(t.ui());
             EXPECT_EQ(t.status(), "Speech stopped");
             EXPECT_FALSE(t.playback().playing);
             EXPECT_FALSE(device_open(device)) << "the device stayed open";
         }},
        {"pause, then resume",
         [&](Playback_Test& t, SDL_AudioDeviceID device) {
             ASSERT_TRUE(SDL_ResumeAudioDevice(device));
             toggle_speech_pause(t.ui());
             EXPECT_EQ(t.status(), "Speech paused");
             EXPECT_TRUE(SDL_AudioDevicePaused(device));
             t.now += 10 * audio_drain_limit_ms;
             finish_audio_playback(t.ui());
             EXPECT_TRUE(t.playback().playing) << "a paused playback ended";
             toggle_speech_pause(t.ui());
             EXPECT_EQ(t.status(), "Speech resumed");
             EXPECT_FALSE(SDL_AudioDevicePaused(device));
             EXPECT_EQ(t.playback().end_ticks, t.now);  // by the clock it had played, so only the device's rest is left
             // The device took nothing while paused: the drain limit counts from the resume, not from before.
             ASSERT_TRUE(SDL_PauseAudioDevice(device));
             t.now += audio_drain_limit_ms - 1;
             finish_audio_playback(t.ui());
             EXPECT_TRUE(t.playback().playing) << "the resumed playback was given up for the time it was paused";
             t.device_took_all();
             finish_audio_playback(t.ui());
             EXPECT_FALSE(t.playback().playing);
             EXPECT_EQ(t.status(), "Speech finished");
         }},
        {"a new start",
         [&](Playback_Test& t, SDL_AudioDeviceID device) {
             ASSERT_TRUE(t.play(test_wav_ms(300)));
             EXPECT_FALSE(device_open(device)) << "the old device stayed open";
             EXPECT_EQ(t.playback().start_ticks, t.now);
             EXPECT_EQ(t.playback().end_ticks, t.now + 300);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stop_audio_playback(ui());
        now = 1000;
        ASSERT_TRUE(play(test_wav_ms(400)));
        SDL_AudioDeviceID device = SDL_GetAudioStreamDevice(playback().stream);
        ASSERT_TRUE(SDL_PauseAudioDevice(device)) << SDL_GetError();  // the device is behind
        now = 1900;
        finish_audio_playback(ui());
        ASSERT_TRUE(playback().playing);
        c.act(*this, device);
    }
    stop_audio_playback(ui());
}

// =====================================================================================================
// Generation playback
// =====================================================================================================

struct Generation_Test : Playback_Test {
    std::string text = "One two. Three four. Five six.";
    Audio_Generation_View* view = nullptr;

    void SetUp() override {
        set_document({text}, {"Eins zwei. Drei vier. Fünf sechs."}, Text_Segmentation::Whole_Text, 1);
        view = audio_generation_view(ui(), 0);
        view->request_id = 5;
        view->text = text;
        view->language = "en";
        view->document_generation = 1;
        view->progress = Speech_Job_Progress{"", "", 5, 1, 3, 9, false, false};
    }
    // Chunk i of three: "One two. ", "Three four. ", "Five six." lasting 500 ms each.
    void add_part(int64_t index, int rate = 24000) {
        static const int64_t bounds[] = {0, 9, 21, 30};
        static const std::vector<std::vector<std::string>> units = {
            {"One", " ", "two.", " "}, {"Three", " ", "four.", " "}, {"Five", " ", "six."}};
        std::string alignment = unit_alignment(units[static_cast<size_t>(index)], 0, 0.1);
        view->parts.push_back(test_part(text, bounds[index], bounds[index + 1], index, test_wav_ms(500, rate),
                                        alignment, 0.5 * static_cast<double>(index)));
    }
};

TEST_F(Generation_Test, LaterPartsJoinTheStreamAndTheEndWaitsForThem) {
    add_part(0);
    ASSERT_TRUE(speech_controller_submit_ready(ui(), view, 0, 0));
    EXPECT_TRUE(view->chunk_playback_started);
    Speech_Highlight& highlight = playback().highlight;
    EXPECT_EQ(highlight.generation_request_id, 5u);
    EXPECT_EQ(highlight.next_part, 1);
    EXPECT_EQ(playback().duration_ms, 500u);
    EXPECT_EQ(playback().end_ticks, 1500u);

    // Part 1 arrives in a later frame: appended without a gap, the end moves.
    now = 1200;
    add_part(1);
    continue_generation_playback(ui(), view);
    EXPECT_EQ(highlight.next_part, 2);
    EXPECT_EQ(playback().duration_ms, 1000u);
    EXPECT_EQ(playback().end_ticks, 2000u);
    EXPECT_EQ(playback().start_ticks, 1000u);

    // The audio runs out before part 2: waiting, no "Speech finished".
    set_status(&app, App_Status::Ready, "Audio: 2/3 chunks ready…");
    now = 2300;
    finish_audio_playback(ui());
    EXPECT_TRUE(playback().playing);
    EXPECT_TRUE(highlight.waiting);
    EXPECT_EQ(status(), "Audio: 2/3 chunks ready…");

    // Part 2: the clock goes on from the old end.
    add_part(2);
    view->progress = Speech_Job_Progress{"", "", 5, 3, 3, 30, true, true};
    continue_generation_playback(ui(), view);
    EXPECT_FALSE(highlight.waiting);
    EXPECT_EQ(playback().offset_ms, 1000u);
    EXPECT_EQ(playback().start_ticks, 2300u);
    EXPECT_EQ(playback().duration_ms, 1500u);
    EXPECT_EQ(playback().end_ticks, 2800u);
    EXPECT_EQ(audio_playback_position(ui()), 1000u);

    // The highlight grew part by part: six words, the last mapped onto "six.".
    ASSERT_EQ(highlight.timings.size(), 6u);
    EXPECT_TRUE(highlight.unit_mode);
    const Word_Timing& last = highlight.timings.back();
    EXPECT_TRUE(last.mapped);
    EXPECT_EQ(text.substr(static_cast<size_t>(last.document_start),
                          static_cast<size_t>(last.document_end - last.document_start)),
              "six.");
    EXPECT_EQ(last.start_ms, 1200u);
    Word_Timing word;
    now = 2300 + 250;  // position 1,250: "six." started at 1,200
    ASSERT_TRUE(current_speech_word(ui(), &word));
    EXPECT_EQ(word.text_start, 26);

    now = 2800;
    device_took_all();
    finish_audio_playback(ui());
    EXPECT_FALSE(playback().playing);
    EXPECT_EQ(status(), "Speech finished");
}

// A generation whose next part is not ready when the clock runs out waits, whatever the device still holds, so that
// the next part restarts the clock at the old end; once the generation finished, the end waits for the device.
TEST_F(Generation_Test, AnUnfinishedGenerationWaitsAndAFinishedOneWaitsForTheDevice) {
    add_part(0);
    ASSERT_TRUE(speech_controller_submit_ready(ui(), view, 0, 0));
    ASSERT_TRUE(SDL_PauseAudioStreamDevice(playback().stream)) << SDL_GetError();  // the device is behind
    set_status(&app, App_Status::Ready, "Audio: 1/3 chunks ready…");
    now = 1500;
    finish_audio_playback(ui());
    EXPECT_TRUE(playback().highlight.waiting);
    now = 1700;
    add_part(1);
    continue_generation_playback(ui(), view);
    EXPECT_FALSE(playback().highlight.waiting);
    EXPECT_EQ(playback().start_ticks, 1700u);
    EXPECT_EQ(playback().end_ticks, 2200u);
    EXPECT_EQ(audio_playback_position(ui()), 500u);

    // The last part, and the generation finished: past the end the device still plays.
    add_part(2);
    view->progress = Speech_Job_Progress{"", "", 5, 3, 3, 30, true, true};
    continue_generation_playback(ui(), view);
    EXPECT_EQ(playback().end_ticks, 2700u);
    now = 2700 + audio_drain_limit_ms - 1;
    finish_audio_playback(ui());
    EXPECT_TRUE(playback().playing);
    EXPECT_FALSE(playback().highlight.waiting);
    EXPECT_EQ(status(), "Audio: 1/3 chunks ready…");
    device_took_all();
    finish_audio_playback(ui());
    EXPECT_FALSE(playback().playing);
    EXPECT_EQ(status(), "Speech finished");
}

TEST_F(Generation_Test, PausedWhileGeneratingKeepsTheEndOpen) {
    add_part(0);
    ASSERT_TRUE(speech_controller_submit_ready(ui(), view, 0, 0));
    now = 1200;
    toggle_speech_pause(ui());
    add_part(1);
    continue_generation_playback(ui(), view);
    EXPECT_EQ(playback().end_ticks, 0u);
    EXPECT_EQ(playback().duration_ms, 1000u);
    now = 5000;
    toggle_speech_pause(ui());
    EXPECT_EQ(playback().end_ticks, 5800u);  // 800 ms of the two parts remain
}

TEST_F(Generation_Test, APartOfAnotherRateStopsWithTheMessage) {
    add_part(0);
    ASSERT_TRUE(speech_controller_submit_ready(ui(), view, 0, 0));
    add_part(1, 44100);
    continue_generation_playback(ui(), view);
    EXPECT_FALSE(playback().playing);
    EXPECT_EQ(app.status, App_Status::Error);
    EXPECT_EQ(status(), "Could not continue audio playback. Completed chunks remain available to play again.");
    EXPECT_EQ(view->parts.size(), 2u);  // the view keeps its parts
}

TEST_F(Generation_Test, APartialGenerationEndsWithoutSpeechFinished) {
    add_part(0);
    ASSERT_TRUE(speech_controller_submit_ready(ui(), view, 0, 0));
    view->progress = Speech_Job_Progress{"", "", 5, 1, 3, 9, true, false};
    set_status(&app, App_Status::Error, "Speech request stopped");
    now = 1500;
    finish_audio_playback(ui());
    EXPECT_TRUE(playback().playing) << "the device had not played the part yet";
    device_took_all();
    finish_audio_playback(ui());
    EXPECT_FALSE(playback().playing);
    EXPECT_EQ(status(), "Speech request stopped");
}

TEST_F(Generation_Test, WithoutPartsOrControllerNothingIsQueued) {
    view->progress.ready_chunks = 4;
    EXPECT_FALSE(speech_controller_submit_ready(ui(), view, 0, 0));
    EXPECT_EQ(status(), "Speech worker is unavailable");
    EXPECT_FALSE(view->waiting_for_ready);
}

// A controller that takes requests but runs no thread, so the test reads what was sent.
struct Idle_Controller {
    Speech_Controller controller;
    Idle_Controller() {
        controller.requests = std::make_unique<Bounded_Channel<Speech_Request>>(2);
        controller.events = std::make_unique<Bounded_Channel<Speech_Event>>(2);
        controller.started = true;
        controller.next_id = 20;
    }
    ~Idle_Controller() {
        while (std::optional<Speech_Request> request = controller.requests->try_receive()) free_speech_request(&*request);
        controller.started = false;
    }
};

TEST_F(Generation_Test, WithoutPartsTheStoredChunksAreAskedForInTurn) {
    Idle_Controller idle;
    speech().controller = &idle.controller;
    view->progress = Speech_Job_Progress{"key", "generation", 5, 0, 3, 0, true, false};

    // Refusals in their order; none queues anything.
    idle.controller.busy = true;
    EXPECT_FALSE(speech_controller_submit_ready(ui(), view, 0, 0));
    EXPECT_EQ(app.status, App_Status::Error);
    EXPECT_EQ(status(), "Wait for the current audio request to finish");
    idle.controller.busy = false;
    EXPECT_FALSE(speech_controller_submit_ready(ui(), view, 0, 0));
    EXPECT_EQ(status(), "No generated audio is available yet");
    EXPECT_FALSE(idle.controller.requests->try_receive().has_value());

    view->progress.ready_chunks = 2;
    view->progress.ready_utf8 = 21;
    view->voice_id = "voice-a";
    view->identity = "identity-a";
    Speech_Request filler[2];
    for (Speech_Request& request : filler) ASSERT_EQ(idle.controller.requests->try_send(request), Channel_Result::Ok);
    EXPECT_FALSE(speech_controller_submit_ready(ui(), view, 0, 0));
    EXPECT_EQ(status(), "Could not queue available audio");
    EXPECT_FALSE(idle.controller.busy);
    EXPECT_FALSE(view->waiting_for_ready);
    while (std::optional<Speech_Request> request = idle.controller.requests->try_receive()) free_speech_request(&*request);

    // Queued: the request names the generation the view shows, and the view waits for its answer. (The refused
    // send above used id 21.)
    ASSERT_TRUE(speech_controller_submit_ready(ui(), view, 0, 0));
    EXPECT_TRUE(idle.controller.busy);
    std::optional<Speech_Request> sent = idle.controller.requests->try_receive();
    ASSERT_TRUE(sent.has_value());
    EXPECT_TRUE(sent->ready_only);
    EXPECT_EQ(sent->kind, Speech_Request_Kind::Playback);
    EXPECT_EQ(sent->id, 22u);
    EXPECT_EQ(sent->progress.generation_id, "generation");
    EXPECT_EQ(sent->progress.ready_chunks, 2);
    EXPECT_EQ(sent->text, text);
    EXPECT_EQ(sent->voice_id, "voice-a");
    EXPECT_EQ(sent->identity, "identity-a");
    EXPECT_FALSE(sent->provider.synthesize);  // nothing is synthesized
    free_speech_request(&*sent);
    EXPECT_EQ(view->request_id, 22u);
    EXPECT_EQ(view->progress.job_key, 22u);
    EXPECT_TRUE(view->waiting_for_ready);
    EXPECT_EQ(speech().reader_request.id, 22u);
    speech().controller = nullptr;
}

TEST_F(Generation_Test, VocabularyPlaybackGetsNoHighlight) {
    add_part(0);
    ASSERT_TRUE(speech_controller_submit_ready(ui(), view, 1, 12));
    EXPECT_EQ(playback().highlight.page, 1);
    EXPECT_TRUE(playback().highlight.timings.empty());
}

}  // namespace
