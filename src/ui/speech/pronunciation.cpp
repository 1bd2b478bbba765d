// Word pronunciation: the job and its thread, the pronunciation stream, and the popup's per-frame step.
#include "ui/speech/pronunciation.h"

#include <utility>

#include "domain/base/handover.h"
#include "domain/base/thread.h"
#include "domain/unicode_properties.h"
#include "storage/card_audio.h"
#include "ui/reader/definition_popup.h"
#include "ui/speech/speech_views.h"
#include "ui/speech/voice_settings.h"
#include "ui/views.h"

namespace {

// Null when there is no UI or no views, so each function below can test this one pointer before it
// touches the popup.
Reader_Definition_Popup* popup_of(UI_State* ui) { return ui && ui->views ? &ui->views->reader.popup : nullptr; }

// Does no harm without a stream. The end time and drain state go with the stream, so that the next
// one is not measured against the old one's.
void destroy_stream(Reader_Definition_Popup* popup) {
    if (popup->pronunciation_stream) SDL_DestroyAudioStream(popup->pronunciation_stream);
    popup->pronunciation_stream = nullptr;
    popup->pronunciation_end_ticks = 0;
    popup->pronunciation_drain = Audio_Drain{};
}

// Must be the worker's last touch of the job: once the flag is up, update_reader_pronunciation may
// take the job out and free it.
void finish(Pronunciation_Job* job) { done_flag_raise(&job->done); }

}  // namespace

// ---- The job --------------------------------------------------------------------------------------------

Kept_Pronunciation_Target keep_pronunciation_target(const Pronunciation_Target& target) {
    // The word and language move into strings of the kept target's own and are blanked in the
    // copied target, so the result no longer depends on the caller's text.
    Kept_Pronunciation_Target kept;
    kept.set = true;
    kept.target = target;
    kept.target.word = {};
    kept.target.language = {};
    kept.word = std::string(target.word);
    kept.language = std::string(target.language);
    return kept;
}

// Rounds up and never returns 0. At 48000 Hz, 2 channels and 2 bytes a sample a second is 192000
// bytes: 96000 bytes give 500 ms, 96001 give 501. A zero or negative factor makes the rate 0 and
// the result 1.
uint64_t pcm_duration_ms(uint64_t bytes, int32_t frequency, int32_t channels, int32_t bytes_per_sample) {
    uint64_t per_second = uint64_t(std::max(frequency, 0)) * uint64_t(std::max(channels, 0)) *
                          uint64_t(std::max(bytes_per_sample, 0));
    if (per_second == 0) return 1;
    uint64_t ms = (bytes * 1000 + per_second - 1) / per_second;
    return ms < 1 ? 1 : ms;
}

// Copies the settings, voice and provider into the job on the calling thread, so the worker need
// not read the App. The caller owns the job and gives it to free_pronunciation; null means no app
// or no thread.
Pronunciation_Job* start_pronunciation_job(App* app, std::string_view word, std::string_view language,
                                           int64_t saved_card_id) {
    if (!app) return nullptr;
    auto* job = new Pronunciation_Job;
    job->repository = app->repository;
    job->saved_card_id = saved_card_id;
    // A disabled provider does not prevent the job: a saved card's recording can still be loaded
    // without one.
    job->disabled = app->settings.provider_mode == Provider_Mode::Disabled;
    Speech_Request& request = job->request;
    request.kind = Speech_Request_Kind::Playback;
    request.text = std::string(word);
    request.language = std::string(language);
    request.voice_id = selected_speech_voice(app, language);
    mark_request_voice_defaults(app, &request);
    if (!job->disabled) {
        // An isolated copy can be stopped alone; a copy bound to the shared client cannot be cancelled here.
        const Speech_Provider& router = app->speech;
        request.provider = router;
        // A failed bind is only noted here. The worker reports it after it has tried the saved
        // recording, which needs no provider.
        if (router.bind_isolated) {
            Speech_Provider bound;
            job->isolated = true;
            job->bind_failed = !router.bind_isolated(router.data, &bound);
            request.provider = job->bind_failed ? Speech_Provider{} : bound;
        } else if (router.bind_current) {
            Speech_Provider bound;
            job->bind_failed = !router.bind_current(router.data, &bound);
            request.provider = job->bind_failed ? Speech_Provider{} : bound;
        }
    }
    // Started last, because the worker reads the job's fields without a lock and they must all be
    // set by now.
    job->thread = start_named_thread("Quenlith word pronunciation", [job] { run_pronunciation(job); });
    if (!job->thread.joinable()) {
        free_speech_request(&job->request);
        delete job;
        return nullptr;
    }
    return job;
}

// Runs on the job's thread: first the card's saved recording, then synthesis. Each way out goes
// through finish, or the popup would wait for the job forever. A cancelled job may end with
// neither audio nor error.
void run_pronunciation(Pronunciation_Job* job) {
    if (job->cancelled.load()) return finish(job);
    if (job->saved_card_id != 0) {
        bool found = false;
        std::string error = load_card_audio(job->repository, job->saved_card_id, &job->result_audio,
                                            &job->result_wav, &found);
        // A failed load ends the job; only a missing or empty recording falls through to
        // synthesis.
        if (!error.empty()) {
            job->error = provider_error(Provider_Error_Kind::Internal, error);
            return finish(job);
        }
        if (found && !job->result_wav.empty()) return finish(job);
        free_card_audio(&job->result_audio);
        job->result_wav.clear();
        // Lets the UI thread clear the definition's saved_audio, so that later attempts skip the
        // card.
        job->audio_missing = true;
    }
    if (job->cancelled.load()) return finish(job);
    const Speech_Request& request = job->request;
    const Speech_Provider& provider = request.provider;
    // The order picks the message: with services disabled or a failed bind the provider is left
    // empty, and the test for its functions would hide the real reason.
    if (job->disabled) job->error = speech_chunk_error("Translation services are disabled.");
    else if (job->bind_failed) job->error = speech_chunk_error("Could not capture the audio account");
    else if (!provider.voices || !provider.synthesize) job->error = speech_chunk_error("Speech is unavailable");
    else if (trim_unicode_white_space(request.language).empty())
        job->error = speech_chunk_error("Could not determine the selected word's language");
    if (!job->error.ok()) return finish(job);

    std::vector<Speech_Voice> voices;
    size_t index = 0;
    // On success index points at the voice to use within voices; the list is freed on every path
    // from here.
    Provider_Error error = speech_request_voices(request, provider, &voices, &index);
    if (!error.ok()) {
        job->error = std::move(error);
        free_voices(&voices);
        return finish(job);
    }
    if (job->cancelled.load()) {
        free_voices(&voices);
        return finish(job);
    }
    // A reference into voices, so the list must outlive the synthesis and the copies of id and
    // locale below.
    const Speech_Voice& voice = voices[index];
    std::string wav;
    error = provider.synthesize(provider.data, request.text, voice.locale.empty() ? request.language : voice.locale,
                                voice.id, 0, &wav);
    if (!error.ok()) job->error = std::move(error);
    else if (!job->cancelled.load()) {
        job->result_audio.mime_type = "audio/wav";
        job->result_audio.voice_id = voice.id;
        job->result_audio.locale = voice.locale;
        // The size is taken before the move on the next line empties wav.
        job->result_audio.byte_count = int64_t(wav.size());
        job->result_wav = std::move(wav);
    }
    free_voices(&voices);
    finish(job);
}

// Only the first call acts, and it does not wait. A job that is not isolated runs on to its next
// check of the flag, and its result is dropped.
void cancel_pronunciation(Pronunciation_Job* job) {
    if (!job) return;
    if (job->cancelled.exchange(1) != 0) return;
    if (job->isolated) speech_provider_cancel(job->request.provider);
}

// The join comes first because the worker still uses the job; it blocks until the worker returns,
// so cancel beforehand if the job may still be running.
void free_pronunciation(Pronunciation_Job* job) {
    if (!job) return;
    if (job->thread.joinable()) job->thread.join();
    free_speech_request(&job->request);
    free_card_audio(&job->result_audio);
    job->result_wav.clear();
    delete job;
}

// ---- The popup ------------------------------------------------------------------------------------------

Pronunciation_Target current_pronunciation_target(UI_State* ui) {
    Reader_Definition_Popup* popup = popup_of(ui);
    if (!popup) return {};
    // The History page's word belongs to the History editor's document and entry, whether or not the editor's
    // pane is swapped in (the frame step checks outside the swap, the popup's button inside it).
    Shown_Result_Document shown = shown_result_document(ui);
    return reader_pronunciation_target(ui->app, popup->definition, int64_t(ui->page), shown.id,
                                       shown.history_entry_id, azure_voice_settings_generation(ui));
}

// The job stays with the popup until the frame step finds it done and frees it. Audio already
// loaded is kept, so the next click can replay it at once.
void stop_reader_pronunciation(UI_State* ui) {
    Reader_Definition_Popup* popup = popup_of(ui);
    if (!popup) return;
    popup->pronunciation_wanted = false;
    cancel_pronunciation(popup->pronunciation_job);
    destroy_stream(popup);
}

// Compares the remembered target with the one shown now; on a difference it stops playback and
// drops the audio, so that a click cannot replay another word's sound.
void validate_reader_pronunciation(UI_State* ui) {
    Reader_Definition_Popup* popup = popup_of(ui);
    if (!popup || !popup->open || !popup->pronunciation_target.set) return;
    if (popup->pronunciation_target.view() == current_pronunciation_target(ui)) return;
    stop_reader_pronunciation(ui);
    popup->pronunciation_target = Kept_Pronunciation_Target{};
    free_card_audio(&popup->pronunciation_audio);
    popup->pronunciation_wav.clear();
    // clear alone would keep the recording's memory allocated.
    popup->pronunciation_wav.shrink_to_fit();
}

// Overwrites the job pointer, so call it only when the popup holds no job, as both callers check.
void start_pronunciation(UI_State* ui) {
    Reader_Definition_Popup* popup = popup_of(ui);
    if (!popup || !ui->app) return;
    const Kept_Pronunciation_Target& kept = popup->pronunciation_target;
    int64_t saved_card = popup->definition.saved_audio ? popup->definition.card_id : 0;
    popup->pronunciation_job = kept.set ? start_pronunciation_job(ui->app, kept.word, kept.language, saved_card)
                                        : nullptr;
    if (!popup->pronunciation_job) {
        // Without this the frame step would try again, and report the error again, every frame.
        popup->pronunciation_wanted = false;
        set_status(ui->app, App_Status::Error, "Could not start the pronunciation worker");
    }
}

// Builds the new stream completely before the old one is replaced, so a failure leaves the popup's
// current stream as it was.
bool play_pronunciation_audio(UI_State* ui) {
    Reader_Definition_Popup* popup = popup_of(ui);
    if (!popup) return false;
    auto failed = [&] {
        set_status(ui->app, App_Status::Error, "Could not play the selected word's pronunciation");
        return false;
    };
    if (popup->pronunciation_wav.empty()) return failed();
    SDL_IOStream* io = SDL_IOFromConstMem(popup->pronunciation_wav.data(), popup->pronunciation_wav.size());
    if (!io) return failed();
    SDL_AudioSpec spec{};
    Uint8* pcm = nullptr;
    Uint32 length = 0;
    // The true argument makes SDL close io whether or not the load succeeds; pcm is SDL's
    // allocation and needs SDL_free.
    if (!SDL_LoadWAV_IO(io, true, &spec, &pcm, &length)) return failed();
    SDL_AudioStream* stream = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec, nullptr, nullptr);
    // The flush marks the end of the data, so the stream's last samples are not held back for more
    // input. The resume is needed because SDL opens the device paused.
    bool ok = stream && SDL_PutAudioStreamData(stream, pcm, int(length)) && SDL_FlushAudioStream(stream) &&
              SDL_ResumeAudioStreamDevice(stream);
    if (!ok) {
        if (stream) SDL_DestroyAudioStream(stream);
        SDL_free(pcm);
        return failed();
    }
    popup->pronunciation_wanted = false;
    cancel_pronunciation(popup->pronunciation_job);
    destroy_stream(popup);
    popup->pronunciation_stream = stream;
    // For example, 36000 bytes of 24000 Hz mono 16-bit sound last 750 ms, so the end is set 750 ms
    // from now.
    popup->pronunciation_end_ticks =
        speech_now_ms(ui) + pcm_duration_ms(length, spec.freq, spec.channels, int32_t(SDL_AUDIO_BYTESIZE(spec.format)));
    // The stream holds its own copy of the samples.
    SDL_free(pcm);
    set_status(ui->app, App_Status::Ready, "Pronouncing " + popup->definition.selected_text);
    return true;
}

// A cancelled job that is still winding down does not count, so a click then starts anew instead
// of stopping.
bool reader_pronunciation_busy(UI_State* ui) {
    Reader_Definition_Popup* popup = popup_of(ui);
    return popup && (popup->pronunciation_wanted || popup->pronunciation_stream);
}

// A toggle: a click while busy stops; otherwise it replays the loaded audio or asks for a job. The
// validation comes first, so that stale audio is gone before the replay test.
void click_reader_pronunciation(UI_State* ui) {
    Reader_Definition_Popup* popup = popup_of(ui);
    App* app = ui->app;
    if (!popup || !popup->open || !app) return;
    validate_reader_pronunciation(ui);
    if (popup->definition.document_id != shown_result_document(ui).id) return;
    if (reader_pronunciation_busy(ui)) {
        stop_reader_pronunciation(ui);
        set_status(app, App_Status::Ready, "Pronunciation stopped");
        return;
    }
    popup->pronunciation_target = keep_pronunciation_target(current_pronunciation_target(ui));
    if (!popup->pronunciation_wav.empty()) {
        play_pronunciation_audio(ui);
        return;
    }
    if (app->settings.provider_mode == Provider_Mode::Disabled && !popup->definition.saved_audio) {
        set_status(app, App_Status::Ready, "Translation services are disabled.");
        return;
    }
    popup->pronunciation_wanted = true;
    // A cancelled job may still be here. The wish then stays set, and the frame step starts a new
    // job once the old one is freed.
    if (!popup->pronunciation_job) start_pronunciation(ui);
}

void update_reader_pronunciation(UI_State* ui) {
    Reader_Definition_Popup* popup = popup_of(ui);
    if (!popup) return;
    // 1. The remembered audio still belongs to the word shown.
    if (popup->pronunciation_wanted || popup->pronunciation_stream) validate_reader_pronunciation(ui);
    // 2. A finished job.
    Pronunciation_Job* job = popup->pronunciation_job;
    if (job && job->done.load(std::memory_order_acquire)) {
        // Taken out of the popup first, so that playing the result does not cancel this job and
        // step 3 can start another in the same frame.
        popup->pronunciation_job = nullptr;
        // A cancelled job's result is dropped even if a later click set the wish again; the wish
        // then survives for step 3.
        if (popup->pronunciation_wanted && !job->cancelled.load()) {
            popup->pronunciation_wanted = false;
            if (job->audio_missing) popup->definition.saved_audio = false;
            if (!job->error.ok()) {
                // Speech switched off is a notice, not a failure.
                set_status(ui->app, job->disabled ? App_Status::Ready : App_Status::Error, job->error.message);
            } else {
                free_card_audio(&popup->pronunciation_audio);
                popup->pronunciation_audio = std::move(job->result_audio);
                // The audio now belongs to the popup; the job's copy is emptied so that
                // free_pronunciation below does not free it too.
                job->result_audio = Card_Audio{};
                popup->pronunciation_wav = std::move(job->result_wav);
                job->result_wav.clear();
                play_pronunciation_audio(ui);
            }
        }
        free_pronunciation(job);
    }
    // 3. A wanted pronunciation without a job.
    if (popup->pronunciation_wanted && !popup->pronunciation_job) start_pronunciation(ui);
    // 4. The stream has played out: its time is up and the device took all of it. A device starts a while after
    // its stream opens (longer on a busy machine), so that by the clock alone a short word's stream would close
    // before the device played any of it; a device that takes nothing for the drain limit is given up.
    if (popup->pronunciation_stream &&
        audio_stream_played_out(popup->pronunciation_stream, &popup->pronunciation_drain,
                                popup->pronunciation_end_ticks, speech_now_ms(ui))) {
        popup->pronunciation_wanted = false;
        cancel_pronunciation(popup->pronunciation_job);
        destroy_stream(popup);
        // Playback ended without any input, so a frame is requested to redraw the popup as no
        // longer busy.
        ui_request_frame(ui);
    }
}

// Unlike a stop, this waits for the worker: the job is cancelled, then joined and freed here, so
// none outlives the call.
void release_reader_pronunciation(UI_State* ui) {
    Reader_Definition_Popup* popup = popup_of(ui);
    if (!popup) return;
    stop_reader_pronunciation(ui);
    free_pronunciation(popup->pronunciation_job);
    popup->pronunciation_job = nullptr;
    popup->pronunciation_target = Kept_Pronunciation_Target{};
}
