// Chunked synthesis with the generation cache, on the speech thread. A text is cut into chunks; each chunk is
// synthesized once and kept in the speech cache under a key that holds its generation id, so a stopped or failed
// job resumes where it left off and a repeated request replays the joined recording without a provider call.
// Chunks are published to views one by one while the rest is synthesized.
#include <cstdio>

#include "app/speech_controller.h"
#include "domain/base/thread.h"
#include "domain/base/utf8.h"
#include "storage/repository.h"

// Counted in Unicode code points, not bytes, and exactly 8000 is still accepted because the check
// uses "greater than". The error text in synthesize_speech_chunks spells the same number out, so
// the two change together.
static constexpr int64_t speech_text_max_code_points = 8000;
static constexpr const char* message_provider_changed =
    "Speech provider or account changed. Generate audio with the current settings.";
static constexpr const char* message_cannot_combine = "Speech provider returned audio that cannot be combined";
static constexpr const char* message_formats_differ = "Audio chunks have different recording formats";

// Marks recordings that must carry word timings: for this identity a cached entry with an empty
// alignment_json does not count as usable, and each cache lookup in this file tests for that.
static bool is_sdk_identity(std::string_view identity) { return identity == speech_identity_azure_sdk; }

// Derives two strings: the job identity, which prefixes the identity of every chunk, and the
// generation key, under which the generation row is found. Kind, owner and item id are part of
// both, so the same text spoken for two items gives two separate generations.
void chunked_speech_request_key(std::string_view text, std::string_view language, std::string_view identity,
                                std::string_view voice_id, Speech_Request_Kind kind, Saved_Audio_Owner owner,
                                int64_t item_id, int32_t rate_percent, std::string* generation_key,
                                std::string* job_identity) {
    // Worst case is 18 characters of fixed prefix, three 64-bit numbers of up to 20 characters,
    // three separators and an int of up to 11: 92 characters plus the terminator. Another field
    // needs a larger buffer, as snprintf would cut the key short.
    char numbers[96];
    // With kind 1, owner 0 and item 42 the suffix is "|chunked-audio-v1|1|0|42|" followed by the
    // chunk size. Having the chunk size in the key keeps a generation cut at one size from being
    // resumed with chunks cut at another.
    std::snprintf(numbers, sizeof numbers, "|chunked-audio-v1|%lld|%lld|%lld|%d", static_cast<long long>(kind),
                  static_cast<long long>(owner), static_cast<long long>(item_id), int(speech_chunk_code_points));
    *job_identity = std::string(identity) + numbers;
    *generation_key = speech_cache_key(text, language, rate_percent, *job_identity, voice_id);
}

// For job identity J and generation G the chunks get "J|G|0", "J|G|1" and so on. The index keeps
// two chunks with identical text apart, and a new generation id makes all chunks of the earlier
// generation miss.
static std::string chunk_identity(std::string_view job_identity, std::string_view generation_id, size_t index) {
    return std::string(job_identity) + "|" + std::string(generation_id) + "|" + std::to_string(index);
}

static bool repository_has_file(const Repository* repository) {
    return repository && !repository->file_name.empty();
}

// The part must carry a format block equal to the first part's (checked when the job has several chunks).
static std::string part_format_error(const Speech_Part* part, const Speech_Part* first) {
    // A null first part means there is nothing to compare with yet, so only the 16-byte size is
    // tested; both callers pass null for the first chunk.
    if (part->fmt.size() != 16) return message_cannot_combine;
    if (first && first->fmt != part->fmt) return message_formats_differ;
    return "";
}

// ---------------------------------------------------------------------------------------------------------
// Ready-only: only chunks that are already generated
// ---------------------------------------------------------------------------------------------------------

static Speech_Event load_ready_speech_event(Speech_Controller* controller, const Speech_Request& request) {
    Speech_Event event;
    event.kind = request.kind;
    event.id = request.id;
    event.ready_only = true;
    Repository* repository = controller->app ? controller->app->repository : nullptr;
    std::string generation_key, job_identity;
    chunked_speech_request_key(request.text, request.language, request.identity, request.voice_id, request.kind,
                               request.owner, request.item_id, request.rate_percent, &generation_key, &job_identity);
    // Without a repository this stays default-constructed and found is false, so the check below
    // refuses the request.
    Speech_Generation generation;
    bool found = repository && load_speech_generation(repository, generation_key, &generation);
    std::vector<Speech_Chunk> chunks;
    // The text is cut again instead of reading stored offsets, so the chunk boundaries depend on
    // speech_chunks giving the same result as when the audio was generated.
    bool chunked = speech_chunks(request.text, &chunks).empty();
    int64_t ready = generation.ready_chunks;
    // The generation must be the very one the request was made for, so a row that has since taken
    // another id is refused. The range test on ready also guards the indexing below: with 5
    // chunks, ready may be 1 to 5, and chunks[ready - 1] exists.
    if (!found || generation.discarded || generation.generation_id.size() != 36 ||
        generation.generation_id != request.progress.generation_id || ready <= 0 || ready > int64_t(chunks.size()) ||
        !chunked) {
        event.error = speech_chunk_error("Available audio changed. Reopen the text before playing");
        return event;
    }
    double start_time = 0;
    // A lone chunk outside a preview skips the format check, since there is no second part it
    // would have to match.
    bool check_formats = ready > 1 || request.kind == Speech_Request_Kind::Audio_Preview;
    for (int64_t i = 0; i < ready; i++) {
        const Speech_Chunk& chunk = chunks[size_t(i)];
        std::string_view chunk_text = std::string_view(request.text).substr(size_t(chunk.start), size_t(chunk.end - chunk.start));
        Cached_Speech cached;
        bool hit = false;
        // The lookup must rebuild the key that synthesize_speech_chunks stored under: same chunk
        // text, rate and chunk identity. The voice comes from the generation row, not from the
        // request.
        std::string error = load_cached_speech(repository, chunk_text, request.language, request.rate_percent,
                                               unix_time_ms(), chunk_identity(job_identity, generation.generation_id, size_t(i)),
                                               generation.voice_id, &cached, &hit);
        // A miss is treated like a failed read. The parts gathered so far are released first, so
        // an event with an error carries no partial audio.
        if (!error.empty() || !hit) {
            free_speech_parts(&event.parts);
            event.error = speech_chunk_error("Could not load completed audio chunks. No new audio was generated");
            return event;
        }
        if (is_sdk_identity(request.identity) && cached.alignment_json.empty()) {
            free_speech_parts(&event.parts);
            event.error = speech_chunk_error("Generate audio again to replace chunks saved without Azure word timings");
            return event;
        }
        // Part positions are running sums of the durations before them: parts lasting 2.0 and 3.5
        // seconds start at 0 and 2.0, and a third would start at 5.5.
        Speech_Part* part = new_speech_part(&cached.audio, cached.alignment_json, request.text, chunk.start, chunk.end,
                                            i, start_time);
        if (!part) {
            free_speech_parts(&event.parts);
            event.error = provider_error(Provider_Error_Kind::Internal, "Could not load completed audio chunks. No new audio was generated");
            return event;
        }
        // The part joins the event before its format is checked, so the free on a format error
        // releases it together with the others.
        event.parts.push_back(part);
        if (check_formats) {
            std::string format_error = part_format_error(part, event.parts.size() > 1 ? event.parts[0] : nullptr);
            if (!format_error.empty()) {
                free_speech_parts(&event.parts);
                event.error = speech_chunk_error(format_error);
                return event;
            }
        }
        start_time += part->duration;
    }
    // Starts from the request's progress to keep its generation id, then overwrites what was just
    // established from the row and the chunks.
    event.progress = request.progress;
    event.progress.job_key = request.id;
    event.progress.ready_chunks = ready;
    event.progress.total_chunks = int64_t(chunks.size());
    // Byte offset in the text where the available audio ends, taken from the last ready chunk.
    event.progress.ready_utf8 = chunks[size_t(ready - 1)].end;
    event.progress.finished = true;
    // Stays false even when every chunk was ready, because this path hands out parts only and
    // fills no joined recording.
    event.progress.complete = false;
    return event;
}

// ---------------------------------------------------------------------------------------------------------
// One chunked job
// ---------------------------------------------------------------------------------------------------------

namespace {

// The job's own state; every exit publishes `finished` and releases the job's part references.
struct Chunk_Job {
    Speech_Controller* controller;
    Speech_Job_Progress progress;
    std::vector<Speech_Part*> parts;

    // Progress is published with the ready counts reached so far, so views learn how far the job
    // got. Only the job's own references are dropped here; parts already handed to the controller
    // were retained separately.
    Provider_Error fail(Provider_Error error) {
        progress.finished = true;
        progress.complete = false;
        publish_speech_job(controller, progress);
        free_speech_parts(&parts);
        return error;
    }
    Provider_Error fail(std::string_view message) { return fail(speech_chunk_error(message)); }
};

}  // namespace

// The application router and the request's own table must both still answer the request's identity.
static bool identity_unchanged(Speech_Controller* controller, const Speech_Request& request,
                               const Speech_Provider& provider, bool check_router) {
    // The router may be switched by a settings change while the job runs, whereas the provider is
    // the table chosen for this request. A table without timing_format cannot name its identity
    // and is passed over.
    if (check_router) {
        const Speech_Provider& router = controller->app->speech;
        if (router.timing_format && request.identity != router.timing_format(router.data)) return false;
    }
    if (provider.timing_format && request.identity != provider.timing_format(provider.data)) return false;
    return true;
}

// Both outputs are cleared first and filled only once no failing step remains, so on an error they
// are empty. The voice is used for the provider call and as stored metadata, while cache keys use
// request.voice_id, which may be empty when no voice was chosen.
Provider_Error synthesize_speech_chunks(Speech_Controller* controller, const Speech_Request& request,
                                        const Speech_Provider& provider, const Speech_Voice& voice, std::string* wav,
                                        std::string* alignment_json) {
    wav->clear();
    alignment_json->clear();
    // Returns before any progress is published, so a text over the limit leaves the controller's
    // job state untouched.
    if (int64_t(utf8_count_code_points(request.text)) > speech_text_max_code_points) {
        return speech_chunk_error("Text input cannot exceed 8,000 characters");
    }
    std::vector<Speech_Chunk> chunks;
    if (std::string message = speech_chunks(request.text, &chunks); !message.empty()) return speech_chunk_error(message);

    Chunk_Job job{controller, {}, {}};
    job.progress.job_key = request.id;
    job.progress.total_chunks = int64_t(chunks.size());
    // Published before the empty-text check so that views see this job's key and chunk total from
    // the start, and a failure is reported against a job they know.
    publish_speech_job(controller, job.progress);
    if (chunks.empty()) return job.fail("Source text is required for audio");

    std::string generation_key, job_identity;
    chunked_speech_request_key(request.text, request.language, request.identity, request.voice_id, request.kind,
                               request.owner, request.item_id, request.rate_percent, &generation_key, &job_identity);
    // Serves only a job without a database file. Otherwise the id held by the generation row
    // replaces it below, which is what makes earlier chunks findable.
    std::string generation_id = new_speech_generation_id();
    // Chunk start and end are byte offsets into request.text: start 120 and end 200 give an
    // 80-byte view. The view borrows from the request, which has to outlive its use.
    auto chunk_text = [&](const Speech_Chunk& chunk) {
        return std::string_view(request.text).substr(size_t(chunk.start), size_t(chunk.end - chunk.start));
    };

    // A closed profile database is refused: closing clears its file name, and the job must not pass for one
    // that runs without a database file (nothing kept for resuming).
    Repository* repository = controller->app->repository;
    if (repository && !repository->db) return job.fail(database_not_open_error);
    bool with_generation = repository_has_file(repository);
    if (with_generation) {
        // Only a preview that does not ask to continue starts over; every other job takes up an
        // existing generation.
        bool restart = request.kind == Speech_Request_Kind::Audio_Preview && !request.continue_generation;
        Preview_Kind preview_kind = Preview_Kind::None;
        // Segment audio keeps the kind None even when it is a preview, so it is not recorded as a
        // History or Vocabulary preview.
        if (request.kind == Speech_Request_Kind::Audio_Preview && !request.segment_audio) {
            preview_kind = request.owner == Saved_Audio_Owner::History ? Preview_Kind::History : Preview_Kind::Vocabulary;
        }
        std::string held_id;
        std::string plan_error;
        // The chunk keys hold the generation id, which is only known once the row answered; the retention plan
        // is recorded with the keys of the id the row ends up holding.
        std::vector<std::string> chunk_keys;
        // First of two calls: chunk_keys is still empty here, and the call serves to learn which
        // generation id the row holds.
        std::string error = begin_speech_generation(repository, generation_key, request.voice_id,
                                                    int64_t(chunks.size()), restart, preview_kind, request.item_id,
                                                    request.request_key, chunk_keys, &held_id, &plan_error);
        if (error.empty() && plan_error.empty()) {
            for (size_t i = 0; i < chunks.size(); i++) {
                // These keys must be built from the same inputs as the load and store calls in the
                // loop below, or the retention plan would name entries that the job never writes.
                chunk_keys.push_back(speech_cache_key(chunk_text(chunks[i]), request.language, request.rate_percent,
                                                      chunk_identity(job_identity, held_id, i), request.voice_id));
            }
            std::string again_id;
            // Second call, now with the full key list. Restart is false even for a restarting
            // preview, because the keys just built are only valid for the id in held_id.
            error = begin_speech_generation(repository, generation_key, request.voice_id, int64_t(chunks.size()),
                                            false, preview_kind, request.item_id, request.request_key, chunk_keys,
                                            &again_id, &plan_error);
            // A differing id means the row changed between the two calls, so the keys in the plan
            // belong to a generation that is no longer held.
            if (error.empty() && plan_error.empty() && again_id != held_id) {
                error = "Audio generation changed in another window";
            }
        }
        if (!error.empty()) return job.fail(error);
        if (!plan_error.empty()) return job.fail(plan_error);
        generation_id = held_id;
        // These two fields are set only when a generation row exists. prepare_speech_event reads
        // them back from the published progress to tie the joined recording to its generation.
        job.progress.request_key = generation_key;
        job.progress.generation_id = generation_id;
        publish_speech_job(controller, job.progress);
    }

    // Segment audio and vocabulary saves still update progress but hand no parts to views.
    bool publish = !request.segment_audio && request.kind != Speech_Request_Kind::Vocabulary_Save;
    double start_time = 0;
    std::string chunk_alignment;
    for (size_t index = 0; index < chunks.size(); index++) {
        const Speech_Chunk& chunk = chunks[index];
        std::string_view text = chunk_text(chunk);
        // Repeated for each chunk so that one recording never mixes audio from two providers or
        // accounts. It comes before the cache lookup, so reused chunks are held to it as well.
        if (!identity_unchanged(controller, request, provider, true)) return job.fail(message_provider_changed);
        // Chunks finished before the stop are already stored and counted, so a later job with the
        // same generation key picks up after them.
        if (controller->stop.load()) return job.fail("Audio generation stopped");

        std::string identity = chunk_identity(job_identity, generation_id, index);
        std::string chunk_wav;
        chunk_alignment.clear();
        bool reused = false;
        if (with_generation) {
            Cached_Speech cached;
            bool hit = false;
            std::string error = load_cached_speech(repository, text, request.language, request.rate_percent,
                                                   unix_time_ms(), identity, request.voice_id, &cached, &hit);
            if (!error.empty()) return job.fail(error);
            // An Azure SDK entry without timings counts as a miss and is synthesized again, unlike
            // in the ready-only path, which reports an error because it must not call the
            // provider.
            if (hit && !(is_sdk_identity(request.identity) && cached.alignment_json.empty())) {
                chunk_wav = std::move(cached.audio);
                chunk_alignment = std::move(cached.alignment_json);
                reused = true;
            }
        }
        if (!reused) {
            Provider_Error error;
            // The timed call is preferred because it also yields word timings. The plain call
            // leaves chunk_alignment empty, as it was cleared at the top of the loop.
            if (provider.synthesize_timed) {
                error = provider.synthesize_timed(provider.data, text, voice.locale, voice.id, request.rate_percent,
                                                  &chunk_wav, &chunk_alignment);
            } else if (provider.synthesize) {
                error = provider.synthesize(provider.data, text, voice.locale, voice.id, request.rate_percent,
                                            &chunk_wav);
            } else {
                error = speech_chunk_error("Speech is unavailable");
            }
            if (!error.ok()) return job.fail(std::move(error));
            // Settings may change while the provider call is running. Checking again before the
            // chunk is stored keeps audio made under other settings out of the cache entry for
            // this identity.
            if (!identity_unchanged(controller, request, provider, true)) return job.fail(message_provider_changed);
        }

        // The part receives the whole text with the chunk's byte range, not the chunk text alone.
        // From here on the audio is read from part->wav and no longer from chunk_wav.
        Speech_Part* part = new_speech_part(&chunk_wav, chunk_alignment, request.text, chunk.start, chunk.end,
                                            int64_t(index), start_time);
        if (!part) return job.fail(provider_error(Provider_Error_Kind::Internal, "Could not keep the speech audio"));
        // From this point job.fail releases the part, so later failures need no cleanup of their
        // own.
        job.parts.push_back(part);
        // Formats matter only when chunks are joined; a single chunk is returned just as it came.
        if (chunks.size() > 1) {
            std::string format_error = part_format_error(part, index > 0 ? job.parts[0] : nullptr);
            if (!format_error.empty()) return job.fail(format_error);
        }
        start_time += part->duration;

        // The chunk is stored before the row counts it. In the reverse order, a failure in between
        // would leave a row announcing a chunk that the ready-only path cannot load.
        if (with_generation && !reused) {
            std::string error = store_cached_speech(repository, text, request.language, part->wav, voice.id,
                                                    voice.display_name, voice.locale, request.rate_percent,
                                                    unix_time_ms(), chunk_alignment, identity, request.voice_id, nullptr);
            if (!error.empty()) return job.fail("Audio arrived but could not be kept for resuming: " + error);
        }
        if (with_generation) {
            int64_t changed = 0;
            // Records a count, not an index: after index 2 the row says 3 chunks are ready, and
            // chunk.end says how far into the text they reach.
            std::string error = record_speech_generation_progress(repository, generation_key, generation_id,
                                                                  int64_t(chunks.size()), int64_t(index) + 1,
                                                                  chunk.end, &changed);
            if (!error.empty()) return job.fail(error);
            // No changed row means that this key and generation id no longer match what is stored,
            // so the job stops instead of adding to a generation it has lost.
            if (changed == 0) return job.fail("Audio generation changed in another window");
        }

        job.progress.ready_chunks = int64_t(index) + 1;
        job.progress.ready_utf8 = chunk.end;
        {
            // The part and the progress that counts it change under one lock, so a reader holding
            // it never sees a count without its part.
            std::lock_guard lock(controller->lock);
            // Parts left over from another job are dropped before the first one of this job is
            // added, or views would play the two mixed.
            if (controller->progress.job_key != job.progress.job_key) free_speech_parts(&controller->published_parts);
            // The published list takes a reference of its own, which is why the job can free its
            // parts at the end while views keep playing.
            if (publish) controller->published_parts.push_back(retain_speech_part(part));
            controller->progress = job.progress;
        }
        if (chunks.size() == 1) {
            *wav = part->wav;
            *alignment_json = chunk_alignment;
        }
    }
    // Joining waits until all parts are there; a single chunk has already been copied to the
    // outputs in the loop.
    if (chunks.size() > 1) assemble_speech_recording(request.text, job.parts, wav, alignment_json);

    // A preview is tied to its recording by the audio's cache key. Other kinds are tied in
    // prepare_speech_event, through the target passed when the joined recording is stored.
    if (request.kind == Speech_Request_Kind::Audio_Preview && with_generation) {
        bool applied = false;
        complete_speech_generation(repository, generation_key, generation_id, audio_cache_key(*wav), &applied);
    }
    job.progress.finished = true;
    job.progress.complete = true;
    publish_speech_job(controller, job.progress);
    free_speech_parts(&job.parts);
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// The whole event
// ---------------------------------------------------------------------------------------------------------

Speech_Event prepare_speech_event(Speech_Controller* controller, const Speech_Request& request) {
    // Ready-only requests leave before any provider is chosen, so they can never start a
    // synthesis.
    if (request.ready_only) return load_ready_speech_event(controller, request);
    Speech_Event event;
    event.kind = request.kind;
    event.id = request.id;
    event.selection_only = request.selection_only;
    App* app = controller->app;
    Repository* repository = app ? app->repository : nullptr;
    Speech_Provider provider = request.provider;
    // A vocabulary save must bring its own provider; other requests without a synthesize function
    // fall back to the application's router.
    if (request.kind != Speech_Request_Kind::Vocabulary_Save && !provider.synthesize && app) provider = app->speech;

    // Looks for the joined recording, keyed by the plain request identity and not a chunk
    // identity. Previews skip this and go through their generation instead.
    if (repository && request.kind != Speech_Request_Kind::Audio_Preview) {
        Cached_Speech cached;
        bool hit = false;
        std::string error = load_cached_speech(repository, request.text, request.language, request.rate_percent,
                                               unix_time_ms(), request.identity, request.voice_id, &cached, &hit);
        // A failed lookup is handled like a miss, so the request goes on to synthesis.
        if (error.empty() && hit && !(is_sdk_identity(request.identity) && cached.alignment_json.empty())) {
            // A cached recording is reported as a finished job with one chunk, 1 of 1, covering
            // all bytes of the text, so views need no special case for it.
            Speech_Job_Progress progress;
            progress.job_key = request.id;
            progress.ready_chunks = 1;
            progress.total_chunks = 1;
            progress.ready_utf8 = int64_t(request.text.size());
            progress.finished = true;
            progress.complete = true;
            publish_speech_job(controller, progress);
            event.progress = progress;
            event.request_key = request.request_key;
            event.wav = std::move(cached.audio);
            event.alignment_json = std::move(cached.alignment_json);
            event.voice_id = std::move(cached.voice_id);
            event.voice_name = std::move(cached.voice_display_name);
            event.voice_locale = std::move(cached.locale);
            event.from_cache = true;
            return event;
        }
    }
    // A stopped request returns an event with neither audio nor error, so stopping is not shown as
    // a failure.
    if (controller->stop.load()) return event;
    if (!provider.voices || !provider.synthesize) {
        event.request_key = request.request_key;
        event.error = speech_chunk_error("Speech is unavailable");
        return event;
    }
    std::vector<Speech_Voice> voices;
    size_t index = 0;
    if (Provider_Error error = speech_request_voices(request, provider, &voices, &index); !error.ok()) {
        event.request_key = request.request_key;
        event.error = std::move(error);
        return event;
    }
    // Refers into the voices vector, which has to stay alive and unchanged until the event is
    // filled.
    const Speech_Voice& voice = voices[index];
    std::string wav, alignment;
    Provider_Error error = synthesize_speech_chunks(controller, request, provider, voice, &wav, &alignment);
    if (!error.ok()) {
        // Taken after the failure was published, so the event tells how many chunks are ready
        // alongside the error.
        event.progress = speech_job_snapshot(controller, request.id);
        event.request_key = request.request_key;
        event.error = std::move(error);
        return event;
    }
    // A stop that arrives during the last chunk discards the joined result here, while the chunks
    // themselves remain in the cache.
    if (controller->stop.load()) {
        Speech_Event stopped;
        stopped.kind = request.kind;
        stopped.id = request.id;
        return stopped;
    }
    Speech_Job_Progress snapshot = speech_job_snapshot(controller, request.id);
    if (repository && request.kind != Speech_Request_Kind::Audio_Preview) {
        Speech_Generation_Target target{snapshot.request_key, snapshot.generation_id};
        // A job without a generation row leaves both ids empty; the lengths 64 and 36 tell real
        // ones from that case.
        bool with_target = repository_has_file(repository) && snapshot.request_key.size() == 64 &&
                           snapshot.generation_id.size() == 36;
        // Stored under the request's identity and voice id, the same key the lookup at the top
        // uses, so repeating the request hits.
        store_cached_speech(repository, request.text, request.language, wav, voice.id, voice.display_name,
                            voice.locale, request.rate_percent, unix_time_ms(), alignment, request.identity,
                            request.voice_id, with_target ? &target : nullptr);
    }
    event.progress = snapshot;
    event.request_key = request.request_key;
    event.wav = std::move(wav);
    event.alignment_json = std::move(alignment);
    event.voice_id = voice.id;
    event.voice_name = voice.display_name;
    event.voice_locale = voice.locale;
    return event;
}
