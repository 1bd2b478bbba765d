// Playback of a generation's ready chunks while the rest is still synthesized: the first part opens the
// playback stream, later parts are appended to the same stream, the clock is stretched by the new audio (and
// restarted at the old end after a dry spell), and the highlight grows part by part. A view without parts in
// memory asks the speech thread for the stored ready chunks first (a ready_only request).
#include <cmath>
#include <cstring>

#include "ui/speech/speech_views.h"
#include "ui/views.h"

static Speech_View_State* speech_of(UI_State* ui) { return &ui->views->speech; }

static constexpr const char* message_cannot_continue =
    "Could not continue audio playback. Completed chunks remain available to play again.";

// Reads two bytes, low byte first: 0x10 0x00 gives 16. The caller must make sure that offset + 1
// lies inside bytes. The casts to unsigned char keep bytes from 0x80 up from being sign-extended.
static uint16_t read_u16(std::string_view bytes, size_t offset) {
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes[offset]) |
                                 (static_cast<unsigned char>(bytes[offset + 1]) << 8));
}

// On success pcm points either into the part itself, with decoded null, or into the buffer in
// decoded. The caller must therefore keep the part alive while it uses pcm, and free decoded with
// SDL_free only after the last use.
bool speech_part_audio_format(const Speech_Part& part, SDL_AudioSpec* spec, std::string_view* pcm, Uint8** decoded) {
    *decoded = nullptr;
    if (part.pcm.empty()) return false;
    if (part.fmt.size() >= 16) {
        uint16_t channels = read_u16(part.fmt, 2);
        uint32_t frequency = wav_read_u32(part.fmt, 4);
        uint16_t block_align = read_u16(part.fmt, 12);
        uint16_t bits = read_u16(part.fmt, 14);
        SDL_AudioFormat format = bits == 8 ? SDL_AUDIO_U8 : bits == 16 ? SDL_AUDIO_S16LE : bits == 32 ? SDL_AUDIO_S32LE
                                                                                                      : SDL_AUDIO_UNKNOWN;
        uint32_t frame_bits = uint32_t{channels} * bits;
        // The raw samples are used only if the header agrees with itself: 2 channels of 16 bits
        // make 32 frame bits, so block_align must be 4 and the data a multiple of 4 bytes.
        // Requiring more than 7 frame bits also makes block_align at least 1, so the modulo cannot
        // divide by zero.
        if (format != SDL_AUDIO_UNKNOWN && frequency > 0 && frequency <= INT32_MAX && frame_bits > 7 &&
            frame_bits / 8 == block_align && part.pcm.size() % block_align == 0) {
            *spec = SDL_AudioSpec{format, channels, static_cast<int>(frequency)};
            *pcm = part.pcm;
            return true;
        }
    }
    // A header that is too short or does not fit sends the part here, where SDL decodes the
    // complete WAV. Passing true makes SDL close the stream on failure as well.
    SDL_IOStream* io = SDL_IOFromConstMem(part.wav.data(), part.wav.size());
    if (!io) return false;
    Uint32 length = 0;
    if (!SDL_LoadWAV_IO(io, true, spec, decoded, &length)) {
        *decoded = nullptr;
        return false;
    }
    *pcm = std::string_view(reinterpret_cast<const char*>(*decoded), length);
    return true;
}

// =====================================================================================================
// The highlight, part by part
// =====================================================================================================

void update_generation_highlight(UI_State* ui, Audio_Generation_View* view, int64_t first, int64_t end) {
    Speech_View_State* speech = speech_of(ui);
    Speech_Highlight& highlight = speech->playback.highlight;
    App* app = ui->app;
    // A failure is final for this playback: later parts do not try again. The flag goes away when
    // stop_audio_playback resets the whole playback state.
    if (!app || highlight.page == static_cast<int64_t>(UI_Page::Vocabulary) || highlight.failed) return;
    auto count = static_cast<int64_t>(view->parts.size());
    // The range is half-open, first included and end not. Refusing an empty one also keeps the
    // index end - 1 further down valid.
    if (first < 0 || first > end || end > count || first == end) return;

    // A generation whose parts carry unit timings is highlighted by units throughout.
    if (!highlight.unit_mode) {
        // Word and unit timings must not be mixed in one list. If parts 0 and 1 were added as
        // words and part 2 brings units, the list is emptied and first goes back to 0, so all
        // three are added again as units.
        for (int64_t i = first; i < end; i++) {
            if (!view->parts[static_cast<size_t>(i)]->unit_format) continue;
            highlight.unit_mode = true;
            highlight.timings.clear();
            first = 0;
            break;
        }
    }
    for (int64_t i = first; i < end; i++) {
        const Speech_Part& part = *view->parts[static_cast<size_t>(i)];
        // The start of the last unit in the part before is handed on to the append. It stays 0 for
        // the first part and after a part without unit timings.
        double previous = 0;
        if (i > 0) {
            const Speech_Part& before = *view->parts[static_cast<size_t>(i - 1)];
            if (!before.unit_timings.empty()) previous = before.unit_timings.back().start_seconds;
        }
        if (!append_speech_word_timings(&highlight.timings, view->text, part.source_start, part.source_end,
                                        part.unit_timings, highlight.unit_mode, previous)) {
            // Half a list would mark wrong words, so all timings are dropped. The sound goes on
            // without a highlight.
            highlight.failed = true;
            highlight.timings.clear();
            return;
        }
    }
    if (highlight.timings.empty()) return;

    const Document* document = &app->document;
    if (highlight.page == static_cast<int64_t>(UI_Page::History)) {
        const Speech_Event_Routes& routes = speech->routes;
        // History text lives in a document of its own, reached through the page's route. Without
        // it the new timings stay unmapped and the covered length is not moved.
        document = routes.history_document ? routes.history_document(routes.data, ui) : nullptr;
        if (!document) return;
    }
    // Only the text up to the end of the last added part is mapped: with 900 bytes of text and a
    // part ending at 400, the first 400. The clamp keeps a negative end from becoming a huge
    // size_t.
    int64_t spoken_end = view->parts[static_cast<size_t>(end - 1)]->source_end;
    spoken_end = std::clamp<int64_t>(spoken_end, 0, static_cast<int64_t>(view->text.size()));
    std::string_view spoken = std::string_view(view->text).substr(0, static_cast<size_t>(spoken_end));
    if (highlight.unit_mode) unit_document_characters(highlight.timings, *document, spoken, view->selection, true);
    else speech_map_words_to_sentences(highlight.timings, *document, spoken, view->selection, true);

    if (highlight.text.empty()) highlight.text = view->text;
    highlight.covered_length = std::min(static_cast<int64_t>(highlight.text.size()), spoken_end);
    highlight.selection = view->selection;
    highlight.document_id = document->id;
}

// =====================================================================================================
// Appending parts
// =====================================================================================================

static void fail_generation_playback(UI_State* ui, Uint8* decoded) {
    // Freeing null is allowed, so callers without a decoded buffer pass nullptr. The stop then
    // clears the playing flag, and later calls of continue_generation_playback return at their
    // first check.
    SDL_free(decoded);
    stop_audio_playback(ui);
    set_status(ui->app, App_Status::Error, message_cannot_continue);
}

void continue_generation_playback(UI_State* ui, Audio_Generation_View* view) {
    Audio_Playback& playback = speech_of(ui)->playback;
    Speech_Highlight& highlight = playback.highlight;
    // A playback of something else, or of another generation, is left untouched. Calling this with
    // no new parts changes nothing either.
    if (!playback.playing || !playback.stream || highlight.generation_request_id != view->request_id) return;
    int64_t first = highlight.next_part;
    auto end = static_cast<int64_t>(view->parts.size());
    if (first >= end) return;
    for (int64_t i = first; i < end; i++) {
        SDL_AudioSpec spec{};
        std::string_view pcm;
        Uint8* decoded = nullptr;
        // Each part must have the format of the first one, because the stream was opened in it and
        // the duration below is worked out from a single byte rate. The put comes last, so a part
        // in another format is not queued.
        bool ok = speech_part_audio_format(*view->parts[static_cast<size_t>(i)], &spec, &pcm, &decoded) &&
                  spec.format == highlight.spec.format && spec.channels == highlight.spec.channels &&
                  spec.freq == highlight.spec.freq &&
                  SDL_PutAudioStreamData(playback.stream, pcm.data(), static_cast<int>(pcm.size()));
        if (!ok) return fail_generation_playback(ui, decoded);
        highlight.queued_bytes += static_cast<int64_t>(pcm.size());
        // SDL has copied the samples into the stream by now, so the buffer behind pcm can go.
        SDL_free(decoded);
    }
    if (!SDL_FlushAudioStream(playback.stream)) return fail_generation_playback(ui, nullptr);

    // The stream ran dry before the new data came: the clock goes on from the end of the old audio.
    uint64_t now = speech_now_ms(ui);
    // With 4000 ms of old audio used up and 2500 ms added, the offset becomes 4000, the duration
    // 6500 and the new end now + 2500. The offset must be taken before duration_ms is overwritten
    // below; otherwise the position would jump over the new audio.
    if (highlight.waiting || (!playback.paused && playback.end_ticks != 0 && now >= playback.end_ticks)) {
        playback.offset_ms = playback.duration_ms;
        playback.start_ticks = now;
        highlight.waiting = false;
    }
    int64_t bytes_per_second = int64_t{highlight.spec.freq} * highlight.spec.channels *
                               SDL_AUDIO_BYTESIZE(highlight.spec.format);
    // The duration comes from the total of queued bytes, not from adding up rounded parts, so
    // rounding does not pile up. At 24000 Hz, mono, 16 bits, a second takes 48000 bytes, and
    // 120000 bytes last 2500 ms.
    playback.duration_ms = bytes_per_second > 0
                               ? static_cast<uint64_t>(std::ceil(static_cast<double>(highlight.queued_bytes) * 1000.0 /
                                                                 static_cast<double>(bytes_per_second)))
                               : 0;
    highlight.next_part = end;
    // While paused, end_ticks stays 0, as toggle_speech_pause left it. Resuming works out the end
    // from the longer duration.
    if (!playback.paused) playback.end_ticks = playback.start_ticks + playback.duration_ms - playback.offset_ms;
    playback.drain = Audio_Drain{};  // the stream holds more now, for a later end
    update_generation_highlight(ui, view, first, end);
    ui_request_frame(ui);  // the clock and the timings moved: the spoken word may be another now
}

// =====================================================================================================
// Start or request
// =====================================================================================================

bool speech_controller_submit_ready(UI_State* ui, Audio_Generation_View* view, int64_t page, int64_t item_id) {
    Speech_View_State* speech = speech_of(ui);
    App* app = ui->app;
    // The choice between playing at once and asking for stored chunks depends on parts and
    // progress, so the view is refreshed first.
    refresh_audio_generation_view(ui, view);

    if (!view->parts.empty()) {
        SDL_AudioSpec spec{};
        std::string_view pcm;
        Uint8* decoded = nullptr;
        // The playback starts without alignment or text, which makes bind_speech_highlight return
        // at once. The highlight of a generation is filled in below instead.
        if (!speech_part_audio_format(*view->parts[0], &spec, &pcm, &decoded) ||
            !start_pcm_playback(ui, spec, pcm, "", "", Speech_Selection{}, Speech_Highlight_Binding{}, 0)) {
            SDL_free(decoded);
            return false;
        }
        // These fields can be set only after the start, because start_pcm_playback first stops the
        // old playback and resets its highlight.
        Speech_Highlight& highlight = speech->playback.highlight;
        view->chunk_playback_started = true;
        // This id ties the playback to its view: finish_audio_playback finds the view by it and
        // waits for further parts instead of ending.
        highlight.generation_request_id = view->request_id;
        highlight.next_part = 1;
        highlight.queued_bytes = static_cast<int64_t>(pcm.size());
        highlight.spec = spec;
        highlight.page = page;
        highlight.history_entry_id = item_id;
        SDL_free(decoded);
        // Part 0 goes into the highlight before the others are appended, so the timings stay in
        // the order of the parts.
        update_generation_highlight(ui, view, 0, 1);
        continue_generation_playback(ui, view);
        // Appending the further parts can fail and stop the playback, so the flag is read again
        // rather than returning true.
        return speech->playback.playing;
    }

    // No parts in memory: ask for the chunks already stored.
    Speech_Controller* controller = speech->controller;
    if (!app) return false;
    if (!controller || !controller->started || controller->stop.load() != 0) {
        set_status(app, App_Status::Error, "Speech worker is unavailable");
        return false;
    }
    if (controller->busy) {
        set_status(app, App_Status::Error, "Wait for the current audio request to finish");
        return false;
    }
    if (view->progress.ready_chunks == 0) {
        set_status(app, App_Status::Error, "No generated audio is available yet");
        return false;
    }
    bool library = page == static_cast<int64_t>(UI_Page::Vocabulary) || page == static_cast<int64_t>(UI_Page::History);
    Speech_Request request;
    request.ready_only = true;
    request.progress = view->progress;
    request.kind = library ? Speech_Request_Kind::Audio_Preview : Speech_Request_Kind::Playback;
    request.id = controller->next_id + 1;
    request.text = view->text;
    request.language = view->language;
    request.voice_id = view->voice_id;
    request.identity = view->identity;
    request.item_id = item_id;
    request.owner = page == static_cast<int64_t>(UI_Page::History) ? Saved_Audio_Owner::History
                                                                    : Saved_Audio_Owner::Vocabulary;
    uint64_t id = request.id;
    if (!speech_controller_send(controller, &request)) {
        set_status(app, App_Status::Error, "Could not queue available audio");
        return false;
    }
    // The view takes the new id only after the request was sent. A refused request leaves it tied
    // to its earlier one.
    view->request_id = id;
    view->progress.job_key = id;
    view->waiting_for_ready = true;
    if (library) {
        // The index is in use for Vocabulary and History only; other pages keep the id in
        // reader_request.
        const Generation_Owner& owner = speech->owners_by_page[static_cast<size_t>(page)];
        if (owner.set_pending) owner.set_pending(owner.data, ui, id);
    } else {
        speech->reader_request.id = id;
    }
    return true;
}
