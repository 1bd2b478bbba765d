// Word pronunciation of the Reader definition popup: the saved audio of the word's card, or the word spoken
// once by the speech provider, played on a stream of its own.
//
// A pronunciation never goes through the speech controllers. Each one is a job with a short-lived thread,
// "Quenlith word pronunciation", that owns the job until it sets `done` as its last act; the UI thread reads the
// result only after it saw `done`. The only field both sides write is `cancelled`, set once by an atomic
// exchange; whoever found it clear calls the isolated provider copy's cancel slot, so a running synthesis stops
// without touching any other request. The job binds its own provider copy, so cancelling it never reaches the
// main speech controller.
//
// Playback uses a second SDL audio stream, independent of the Reader's playback: a pronunciation sounds while
// Reader speech plays, is paused or stopped, and neither stops the other. The stream ends once its time by the
// playback's clock is up and its device took all of it, or took nothing for the drain limit, as the playback's does
// (`audio_stream_played_out`).
//
// Invariants:
// - At most one job exists per popup; a new one starts only after the frame step took and freed the old one.
// - A job's result is applied only when the user still waits for it (`pronunciation_wanted`) and it was not
//   cancelled; otherwise it is freed without a message.
// - The popup's remembered audio belongs to `pronunciation_target`; any change of word, language, voice,
//   provider or account drops it (`validate_reader_pronunciation`).
#pragma once

#include <SDL3/SDL.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "app/speech_controller.h"
#include "storage/card_audio.h"

struct UI_State;
struct Repository;

// =====================================================================================================
// Records
// =====================================================================================================

// One pronunciation; allocated by the UI thread, run by its own thread until `done`.
struct Pronunciation_Job {
    std::thread thread;               // "Quenlith word pronunciation"
    Repository* repository = nullptr; // for the card's saved audio
    Speech_Request request;           // word, language, voice, voice flags and the bound provider copy
    int64_t saved_card_id = 0;        // card whose saved audio is tried first; 0 = none
    bool disabled = false;            // provider mode Disabled
    bool bind_failed = false;         // binding the provider copy failed
    bool isolated = false;            // the copy is isolated: its cancel reaches this job only
    std::atomic<int32_t> cancelled{0};  // set once, by whoever cancels
    std::atomic<int32_t> done{0};       // set by the thread as its last act
    // Written by the thread before `done`.
    Card_Audio result_audio;
    std::string result_wav;
    Provider_Error error;
    bool audio_missing = false;       // a saved card id was given but the card has no stored audio
};

// A remembered target: the identity of the popup's audio with its own copies of the strings.
struct Kept_Pronunciation_Target {
    bool set = false;
    Pronunciation_Target target;  // word and language are left empty: view() points them at the copies
    std::string word;
    std::string language;

    Pronunciation_Target view() const {
        Pronunciation_Target out = target;
        out.word = word;
        out.language = language;
        return out;
    }
};
// A copy that owns its strings; forgetting one is assigning an empty record.
Kept_Pronunciation_Target keep_pronunciation_target(const Pronunciation_Target& target);

// =====================================================================================================
// The job (any thread as stated)
// =====================================================================================================

// Builds the job for a word and starts its thread. `saved_card_id` non-zero tries that card's audio first.
// Null when the request could not be built or the thread not started (nothing is left running). UI thread.
Pronunciation_Job* start_pronunciation_job(App* app, std::string_view word, std::string_view language,
                                           int64_t saved_card_id);
// The thread procedure: the card's saved audio, else one synthesis. Sets `done` last.
void run_pronunciation(Pronunciation_Job* job);
// Cancels once (atomic exchange); only the first caller calls the isolated copy's cancel slot. Any thread.
void cancel_pronunciation(Pronunciation_Job* job);
// Joins the thread and frees everything; null is accepted. UI thread.
void free_pronunciation(Pronunciation_Job* job);

// Milliseconds a PCM buffer plays: ceil(bytes x 1000 / (frequency x channels x bytes per sample)), at least 1.
uint64_t pcm_duration_ms(uint64_t bytes, int32_t frequency, int32_t channels, int32_t bytes_per_sample);

// =====================================================================================================
// The popup's pronunciation (UI thread only)
// =====================================================================================================

// The target of the popup's word as the UI shows it now.
Pronunciation_Target current_pronunciation_target(UI_State* ui);
// Drops the remembered audio when the popup's word, language, voice or account changed since it was made.
void validate_reader_pronunciation(UI_State* ui);
// Stops what the popup pronounces: no longer wanted, the job cancelled, the stream destroyed.
void stop_reader_pronunciation(UI_State* ui);
// Starts a job for the remembered target; on failure "Could not start the pronunciation worker".
void start_pronunciation(UI_State* ui);
// Plays the remembered WAV on the pronunciation stream; "Pronouncing %s" or an error on the status line.
bool play_pronunciation_audio(UI_State* ui);
// The speaker button: stops while playing or preparing, else plays the remembered audio or starts a job.
void click_reader_pronunciation(UI_State* ui);
// Once per frame: takes a finished job, starts a wanted one, ends the stream when its time is up and the device
// took all of it (or took nothing for the drain limit, `audio_stream_played_out`).
void update_reader_pronunciation(UI_State* ui);
// Whether the popup prepares or plays its word now.
bool reader_pronunciation_busy(UI_State* ui);
// Shut-down: cancels and frees the job, destroys the stream, forgets the target.
void release_reader_pronunciation(UI_State* ui);
