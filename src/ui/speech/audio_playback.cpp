// The one playback channel: a whole PCM buffer queued at once into one SDL audio stream, pause, resume and stop,
// and the end of playback. Each start opens a device stream of its own on the default playback device and Stop or
// the end destroys it, which closes that device: while nothing plays no device is open, and SDL runs no audio
// thread for it. The position is never read from the device: SDL pulls the stream on its own audio thread, and the
// UI thread only knows when it started the data and how long it lasts. The end comes when the clock says the audio
// ran out and the device took the last of it, since a device that started late or plays slowly is still behind;
// only a device that stopped taking is given up.
#include <cmath>

#include "ui/speech/speech_views.h"
#include "ui/views.h"

static Speech_View_State* speech_of(UI_State* ui) { return &ui->views->speech; }

uint64_t speech_now_ms(UI_State* ui) {
    const Speech_Clock& clock = speech_of(ui)->clock;
    return clock.now_ms ? clock.now_ms(clock.data) : SDL_GetTicks();
}

uint64_t audio_playback_position(UI_State* ui) {
    const Audio_Playback& playback = speech_of(ui)->playback;
    if (!playback.playing) return 0;
    if (playback.paused) return playback.offset_ms;
    uint64_t now = speech_now_ms(ui);
    uint64_t since = now > playback.start_ticks ? now - playback.start_ticks : 0;
    return std::min(playback.duration_ms, playback.offset_ms + since);
}

// Bytes per frame of a spec: channels x bytes per sample; 0 for a format without a whole byte size.
static int64_t spec_frame_bytes(const SDL_AudioSpec& spec) {
    int64_t sample = SDL_AUDIO_BYTESIZE(spec.format);
    return spec.channels > 0 ? sample * spec.channels : 0;
}

bool audio_stream_played_out(SDL_AudioStream* stream, Audio_Drain* drain, uint64_t end_ticks, uint64_t now) {
    if (now < end_ticks) return false;
    if (!stream) return true;
    // A stream SDL cannot tell about (-1) holds nothing the device could still play.
    int64_t queued = SDL_GetAudioStreamQueued(stream);
    if (queued <= 0) return true;
    // Only the device lowers what SDL holds for the stream: nothing is put into it while it drains.
    if (!drain->watched || queued < drain->queued) drain->taken_ticks = now;
    drain->watched = true;
    drain->queued = queued;
    return now - drain->taken_ticks >= audio_drain_limit_ms;
}

void stop_audio_playback(UI_State* ui) {
    Speech_View_State* speech = speech_of(ui);
    speech->owners = Playback_Owner_Markers{};
    Audio_Playback& playback = speech->playback;
    // The stream was opened with its own device: destroying it closes the device too.
    if (playback.stream) SDL_DestroyAudioStream(playback.stream);
    if (playback.playing) ui_request_frame(ui);  // the pages show the playback's controls and its spoken word
    playback = Audio_Playback{};
}

// Binds the highlight of a new playback; records that do not map are simply never highlighted.
static void bind_speech_highlight(UI_State* ui, std::string_view alignment_json, std::string_view text,
                                  const Speech_Selection& selection, const Speech_Highlight_Binding& binding) {
    App* app = ui->app;
    if (alignment_json.empty() || text.empty() || !app) return;
    Speech_Highlight& highlight = speech_of(ui)->playback.highlight;
    std::vector<Word_Timing> timings = speech_word_timings(text, alignment_json);
    if (timings.empty()) return;
    const Document& document = binding.document ? *binding.document : app->document;
    bool units = is_speech_units_json(alignment_json);
    if (units) unit_document_characters(timings, document, text, selection, binding.allow_partial);
    else speech_map_words_to_sentences(timings, document, text, selection, binding.allow_partial);
    highlight.text = std::string(text);
    highlight.timings = std::move(timings);
    highlight.selection = selection;
    highlight.document_id = document.id;
    highlight.page = binding.page;
    highlight.history_entry_id = binding.history_entry_id;
    highlight.unit_mode = units;
    highlight.covered_length = static_cast<int64_t>(text.size());
}

bool start_pcm_playback(UI_State* ui, const SDL_AudioSpec& spec, std::string_view pcm, std::string_view alignment_json,
                        std::string_view text, const Speech_Selection& selection,
                        const Speech_Highlight_Binding& binding, uint64_t offset_ms) {
    // 1-3. Refusals, before anything of the current playback changes.
    int64_t frame_bytes = spec_frame_bytes(spec);
    auto length = static_cast<int64_t>(pcm.size());
    if (length <= 0 || frame_bytes < 1 || spec.freq < 1 || length % frame_bytes != 0) return false;
    int64_t frames = length / frame_bytes;
    auto offset_frames = static_cast<int64_t>(static_cast<double>(offset_ms) * spec.freq / 1000.0);
    if (offset_frames >= frames) return false;
    double exact = static_cast<double>(length) * 1000.0 / (static_cast<double>(spec.freq) * frame_bytes);
    auto duration_ms = std::max<uint64_t>(static_cast<uint64_t>(std::ceil(exact)), 1);
    if (duration_ms <= offset_ms) return false;

    // 4. The old playback ends here, whatever happens next.
    stop_audio_playback(ui);
    Audio_Playback& playback = speech_of(ui)->playback;

    // 5-6. A device stream in the buffer's own format (it starts paused), with the buffer from the offset.
    SDL_AudioStream* stream = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec, nullptr, nullptr);
    if (!stream) return false;
    size_t from = static_cast<size_t>(offset_frames * frame_bytes);
    if (!SDL_PutAudioStreamData(stream, pcm.data() + from, static_cast<int>(pcm.size() - from)) ||
        !SDL_FlushAudioStream(stream)) {
        SDL_DestroyAudioStream(stream);
        stop_audio_playback(ui);
        return false;
    }
    playback.stream = stream;

    // 7. The highlight.
    bind_speech_highlight(ui, alignment_json, text, selection, binding);

    // 8. Sound.
    if (!SDL_ResumeAudioStreamDevice(stream)) {
        stop_audio_playback(ui);
        return false;
    }
    uint64_t now = speech_now_ms(ui);
    playback.playing = true;
    playback.paused = false;
    playback.start_ticks = now;
    playback.duration_ms = duration_ms;
    playback.offset_ms = offset_ms;
    playback.end_ticks = now + (duration_ms - offset_ms);
    ui_request_frame(ui);
    return true;
}

bool play_wav_bytes(UI_State* ui, std::string_view wav, std::string_view alignment_json, std::string_view text,
                    const Speech_Selection& selection, const Speech_Highlight_Binding& binding, uint64_t offset_ms) {
    if (wav.empty()) return false;
    SDL_IOStream* io = SDL_IOFromConstMem(wav.data(), wav.size());
    if (!io) return false;
    SDL_AudioSpec spec{};
    Uint8* buffer = nullptr;
    Uint32 length = 0;
    if (!SDL_LoadWAV_IO(io, true, &spec, &buffer, &length)) return false;
    bool started = start_pcm_playback(ui, spec, std::string_view(reinterpret_cast<const char*>(buffer), length),
                                      alignment_json, text, selection, binding, offset_ms);
    SDL_free(buffer);
    return started;
}

void stop_speech(UI_State* ui) {
    if (!speech_of(ui)->playback.playing) return;
    stop_audio_playback(ui);
    set_status(ui->app, App_Status::Ready, "Speech stopped");
}

void toggle_speech_pause(UI_State* ui) {
    Audio_Playback& playback = speech_of(ui)->playback;
    if (!playback.paused) {
        if (!playback.playing || !playback.stream || !SDL_PauseAudioStreamDevice(playback.stream)) {
            set_status(ui->app, App_Status::Error, "Could not pause speech");
            return;
        }
        playback.offset_ms = audio_playback_position(ui);
        playback.paused = true;
        playback.end_ticks = 0;
        ui_request_frame(ui);
        set_status(ui->app, App_Status::Ready, "Speech paused");
        return;
    }
    if (!playback.playing || !playback.stream || !SDL_ResumeAudioStreamDevice(playback.stream)) {
        set_status(ui->app, App_Status::Error, "Could not resume speech");
        return;
    }
    uint64_t now = speech_now_ms(ui);
    playback.start_ticks = now;
    playback.end_ticks = now + (playback.duration_ms > playback.offset_ms ? playback.duration_ms - playback.offset_ms : 0);
    playback.drain = Audio_Drain{};  // a paused device takes nothing by design: the wait counts from the new end
    playback.paused = false;
    ui_request_frame(ui);
    set_status(ui->app, App_Status::Ready, "Speech resumed");
}

// The generation view whose parts the playback plays, or none.
static Audio_Generation_View* played_generation_view(UI_State* ui) {
    uint64_t id = speech_of(ui)->playback.highlight.generation_request_id;
    if (id == 0) return nullptr;
    for (Audio_Generation_View& view : speech_of(ui)->views)
        if (view.request_id == id) return &view;
    return nullptr;
}

void finish_audio_playback(UI_State* ui) {
    Audio_Playback& playback = speech_of(ui)->playback;
    // The spoken word moves on by itself, but only the views that show it know what that changes on screen: they
    // ask for their frames themselves (current_speech_word), so a page that shows no playback draws nothing.
    uint64_t now = speech_now_ms(ui);
    if (!playback.playing || playback.paused || playback.end_ticks == 0 || now < playback.end_ticks) return;
    // A generation still in the making waits for its next part whatever the device still holds: the part restarts
    // the clock at the old end (continue_generation_playback).
    Audio_Generation_View* view = played_generation_view(ui);
    if (view && !view->progress.finished) {
        if (!playback.highlight.waiting) ui_request_frame(ui);
        playback.highlight.waiting = true;
        return;
    }
    // The device still plays the tail: the playback goes on as the pages show it (the position at its end, the last
    // word marked), which draws nothing new. Every pass of the frame loop comes here, so the pass after the device
    // took the last of it (or after it took nothing for the drain limit) ends the playback, and that pass draws.
    if (!audio_stream_played_out(playback.stream, &playback.drain, playback.end_ticks, now)) return;
    bool failed_part_way = view && view->progress.finished && !view->progress.complete;
    stop_audio_playback(ui);
    ui_request_frame(ui);
    if (!failed_part_way) set_status(ui->app, App_Status::Ready, "Speech finished");
}
