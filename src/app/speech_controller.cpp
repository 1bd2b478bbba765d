// The speech controller's life cycle, its submitters and the "Quenlith speech" thread loop with the dispatch
// by request kind. Synthesis is in speech_synthesis.cpp, saved audio and vocabulary saves in speech_saves.cpp.
#include "app/speech_controller.h"

#include "app/speech_segments.h"
#include "domain/base/thread.h"
#include "domain/base/utf8.h"
#include "domain/base/wipe.h"
#include "domain/unicode_properties.h"
#include "storage/cards.h"

// The submitters allow one request at a time through busy, so in normal use a single slot of each
// channel is taken. speech_controller_send has no busy check of its own, and what it queues also
// counts against this limit.
static constexpr size_t speech_channel_capacity = 2;
static constexpr const char* message_unavailable = "Speech worker is unavailable";
static constexpr const char* message_busy = "Wait for the current speech request to finish";
static constexpr const char* message_vocabulary_busy = "Wait for the current speech or vocabulary save to finish";
static constexpr const char* message_stopped = "Speech request stopped";

static void speech_controller_worker(Speech_Controller* controller);

// ---------------------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------------------

Speech_Timing clone_speech_timing(const Speech_Timing& timing) { return timing; }

// Null is accepted. Assigning a default record drops the strings held by the old one, so the
// record can be filled again afterwards.
void free_speech_timing(Speech_Timing* timing) {
    if (timing) *timing = Speech_Timing{};
}

// Releases what the request owns and then resets it, so a caller may keep using the emptied
// record. Refusals also reach this with a provider that was never bound or was reset to the
// default table, so speech_provider_release has to accept an empty table.
void free_speech_request(Speech_Request* request) {
    if (!request) return;
    speech_provider_release(&request->provider);
    free_reader_definition(&request->definition);
    free_card_audio(&request->saved_audio);
    free_card_audio(&request->preview_audio);
    free_history_entry(&request->history_entry);
    free_history_entry(&request->loaded_entry);
    *request = Speech_Request{};
}

void free_reader_vocabulary_save_result(Reader_Vocabulary_Save_Result* result) {
    if (result) *result = Reader_Vocabulary_Save_Result{};
}

// The parts, voice catalogue, vocabulary result and card audio have their own free functions,
// which must run before the event is overwritten with a default one. The caller of
// speech_controller_poll owns the event it receives and ends it here; the worker does the same
// with an event it cannot deliver.
void free_speech_event(Speech_Event* event) {
    if (!event) return;
    free_speech_parts(&event->parts);
    free_speech_voice_catalog(&event->voice_catalog);
    free_reader_vocabulary_save_result(&event->vocabulary_result);
    free_card_audio(&event->card_audio);
    *event = Speech_Event{};
}

Provider_Error speech_chunk_error(std::string_view message) {
    return provider_error(Provider_Error_Kind::Configuration, std::string(message));
}

// ---------------------------------------------------------------------------------------------------------
// Life cycle
// ---------------------------------------------------------------------------------------------------------

bool speech_controller_init(Speech_Controller* controller, App* app) {
    // A second init on a running controller is refused rather than ignored, so false does not by
    // itself mean that no worker is running. speech_controller_submit_vocabulary_save therefore
    // tests started before it calls this.
    if (!controller || !app || controller->started) return false;
    // The app pointer, both channels and the stop flag must be in place before the thread starts,
    // because the worker reads them as soon as it runs.
    controller->app = app;
    controller->requests = std::make_unique<Bounded_Channel<Speech_Request>>(speech_channel_capacity);
    controller->events = std::make_unique<Bounded_Channel<Speech_Event>>(speech_channel_capacity);
    controller->stop.store(0);
    controller->thread = start_named_thread("Quenlith speech", [controller] { speech_controller_worker(controller); });
    // With no thread there is nothing to join, so the set-up is undone by hand. started is still
    // false here, which makes speech_controller_destroy do nothing and lets a later init try
    // again.
    if (!controller->thread.joinable()) {
        controller->requests.reset();
        controller->events.reset();
        controller->app = nullptr;
        return false;
    }
    controller->started = true;
    return true;
}

// Shuts down in a fixed order: raise stop, close the request channel so the worker's loop can end,
// cancel the running job, join, and then free what is left. A controller that was not started, or
// was already destroyed, is left untouched. Afterwards it can be initialised again.
void speech_controller_destroy(Speech_Controller* controller) {
    if (!controller || !controller->started) return;
    // stop must be raised before the lock is taken. The worker tests stop again under the same
    // lock before it publishes job_provider, so either its provider is already visible here and
    // gets cancelled, or the worker sees stop and skips the job. A provider call cannot begin
    // unnoticed between the two.
    controller->stop.exchange(1);
    controller->requests->close();
    {
        std::lock_guard lock(controller->lock);
        speech_provider_cancel(controller->job_provider);
    }
    // Everything below relies on the worker having ended: it uses the channels and the app pointer
    // without holding the lock.
    if (controller->thread.joinable()) controller->thread.join();
    {
        std::lock_guard lock(controller->lock);
        free_speech_parts(&controller->published_parts);
    }
    while (std::optional<Speech_Request> queued = controller->requests->try_receive()) free_speech_request(&*queued);
    // An event the page had not polled yet still owns parts and audio, so the channel is drained
    // and each event freed before the channel itself goes.
    controller->events->close();
    while (std::optional<Speech_Event> queued = controller->events->try_receive()) free_speech_event(&*queued);
    controller->requests.reset();
    controller->events.reset();
    controller->progress = Speech_Job_Progress{};
    controller->job_provider = Speech_Provider{};
    controller->current_id = 0;
    // Ids start again at 1 after a restart because next_id returns to 0. If a cancelled id of 3
    // were left here, the third request of the next run would be answered as cancelled without
    // being run.
    controller->cancelled_id.store(0);
    controller->app = nullptr;
    controller->started = false;
    controller->busy = false;
    controller->next_id = 0;
    controller->stop.store(0);
}

// True between a successful init and the start of destroy. A null controller counts as
// unavailable, so submitters can use this as their first check.
static bool controller_available(const Speech_Controller* controller) {
    return controller && controller->started && controller->stop.load() == 0;
}

// Sets next_id and busy just before a non-blocking send; a refused send clears busy and frees the request.
static bool send_request(Speech_Controller* controller, Speech_Request* request) {
    // next_id moves on even when the send is then refused, so a failed attempt uses up its id and
    // the next submit takes a new one. Submitters return next_id as the accepted id, since the
    // request itself has been emptied by then.
    controller->next_id = request->id;
    controller->busy = true;
    // Once the send succeeds, the provider and records belong to the queued request. The local one
    // is therefore overwritten with a default instead of being passed to free_speech_request,
    // which would release a provider the worker is about to use.
    if (controller->requests->try_send(*request) == Channel_Result::Ok) {
        *request = Speech_Request{};
        return true;
    }
    controller->busy = false;
    free_speech_request(request);
    return false;
}

// Takes over the request whether or not it is accepted: after the call it is empty in both cases.
// The caller sets the id and should check busy itself, because neither is done here and next_id is
// taken from the request as it stands.
bool speech_controller_send(Speech_Controller* controller, Speech_Request* request) {
    if (!controller_available(controller)) {
        free_speech_request(request);
        return false;
    }
    return send_request(controller, request);
}

// Prefers the account captured for this request and falls back to the shared table when the bound
// one has no timing_format. A missing function or a null result gives an empty identity.
std::string speech_provider_identity(const Speech_Provider& bound, const Speech_Provider& router) {
    const Speech_Provider& table = bound.timing_format ? bound : router;
    const char* identity = table.timing_format ? table.timing_format(table.data) : nullptr;
    return identity ? identity : "";
}

// Id 0 marks a refusal; submitters number accepted requests from next_id + 1, so the first one
// gets 1. Use this when the request may already own something; a failed send_request has freed it
// already and needs only the message.
static Speech_Submit_Result refused(Speech_Request* request, std::string message) {
    free_speech_request(request);
    return {0, std::move(message)};
}

// ---------------------------------------------------------------------------------------------------------
// Submitters
// ---------------------------------------------------------------------------------------------------------

Speech_Submit_Result speech_controller_submit(Speech_Controller* controller, std::string_view text,
                                              std::string_view language, std::string_view voice_id,
                                              bool selection_only) {
    if (!controller_available(controller)) return {0, message_unavailable};
    App* app = controller->app;
    if (app->settings.provider_mode == Provider_Mode::Disabled) return {0, "Translation services are disabled."};
    // busy stays set from the send until speech_controller_poll takes the answer, not just until
    // the worker finishes. A page that stops polling therefore blocks every later submit.
    if (controller->busy) return {0, message_busy};
    if (!app->speech.voices || !app->speech.synthesize) return {0, "Speech is unavailable"};
    if (text.empty() || language.empty()) return {0, "Speech text and language are required"};

    Speech_Request request;
    request.kind = Speech_Request_Kind::Playback;
    request.id = controller->next_id + 1;
    request.provider = app->speech;
    // bind_current fills the request's own provider, so the job keeps the account that was current
    // at submit time even if the settings change while it is queued. Without bind_current the
    // plain copy made above is used.
    if (app->speech.bind_current && !app->speech.bind_current(app->speech.data, &request.provider)) {
        request.provider = Speech_Provider{};
        return {0, "Could not capture the audio account. Refresh and try again"};
    }
    request.text = std::string(text);
    request.language = std::string(language);
    // An empty voice_id means the voice selected for this language. It has to be settled before
    // the cache key is built, because the key includes it.
    request.voice_id = voice_id.empty() ? selected_speech_voice(app, language) : std::string(voice_id);
    mark_request_voice_defaults(app, &request);
    request.identity = app->speech.timing_format ? app->speech.timing_format(app->speech.data) : "";
    request.selection_only = selection_only;
    // The key joins text, language, identity and voice, so it can only be built once all four are
    // set. An empty key is treated as a failure and the request is released.
    request.request_key = speech_cache_key(request.text, request.language, 0, request.identity, request.voice_id);
    if (request.request_key.empty()) return refused(&request, "Could not allocate the speech request");
    if (!send_request(controller, &request)) return {0, "Could not queue the speech request"};
    return {controller->next_id, ""};
}

// Loads the Azure voice list or plays a sample for the settings page. The voice is passed on as
// given, without falling back to the selected one, and no cache key is made.
Speech_Submit_Result speech_controller_submit_voice_settings(Speech_Controller* controller, bool catalog_only,
                                                             std::string_view text, std::string_view language,
                                                             std::string_view voice_id, bool voice_is_configured,
                                                             bool refresh) {
    if (!controller_available(controller)) return {0, message_unavailable};
    App* app = controller->app;
    if (!app || app->settings.provider_mode != Provider_Mode::Own_Azure ||
        app->settings.primary_speech_provider != Speech_Service_Provider::Azure) {
        return {0, "Select Azure speech to load or preview its voices"};
    }
    if (controller->busy) return {0, message_busy};
    if (!catalog_only) {
        std::string_view trimmed = trim_white_space(text);
        // The blank test uses the trimmed text, but the limit counts code points of the text as
        // typed. 230 letters with 20 spaces after them make 250 and are refused, while 240
        // accented letters pass even though they take more than 240 bytes in UTF-8.
        if (trimmed.empty() || utf8_count_code_points(text) > 240 || language.empty()) {
            return {0, "Enter up to 240 characters in the selected language"};
        }
    }
    Speech_Request request;
    request.provider = app->speech;
    request.kind = catalog_only ? Speech_Request_Kind::Voice_Catalog : Speech_Request_Kind::Voice_Preview;
    request.id = controller->next_id + 1;
    request.azure_voice_by_settings = true;
    request.voice_is_configured = voice_is_configured;
    request.refresh_catalog = refresh;
    if (app->speech.bind_current && !app->speech.bind_current(app->speech.data, &request.provider)) {
        request.provider = Speech_Provider{};
        return {0, "Could not capture the Azure account"};
    }
    // Checked on the bound table rather than app->speech, because the worker will call the bound
    // one. A catalogue needs voice_catalog and a preview needs synthesize_timed. The request may
    // own a bound account by now, so it goes through refused.
    bool usable = catalog_only ? request.provider.voice_catalog != nullptr : request.provider.synthesize_timed != nullptr;
    if (!usable) return refused(&request, "Azure speech is unavailable");
    request.text = std::string(text);
    request.language = std::string(language);
    request.voice_id = std::string(voice_id);
    if (!send_request(controller, &request)) return {0, "Could not queue the Azure voice request"};
    return {controller->next_id, ""};
}

// Why an item audio request cannot be sent; empty when it can. The checks of the request's own fields.
static std::string item_audio_refusal(const App* app, const Speech_Request& request) {
    using Kind = Speech_Request_Kind;
    Kind kind = request.kind;
    // Only a preview calls a translation service. Loading or updating audio that already exists
    // stays possible while services are disabled.
    if (kind == Kind::Audio_Preview && app->settings.provider_mode == Provider_Mode::Disabled) {
        return "Translation services are disabled.";
    }
    if ((kind != Kind::Audio_Load && kind != Kind::Audio_Preview && kind != Kind::Audio_Update) || request.item_id < 1) {
        return "Select a saved vocabulary word or History capture first";
    }
    if (kind == Kind::Audio_Load) {
        // For a load, preview_audio carries the saved record, and its relative_path names the file
        // to read.
        if (request.preview_audio.relative_path.empty()) return "No saved pronunciation audio is available";
    } else {
        if (trim_unicode_white_space(request.text).empty() || trim_unicode_white_space(request.language).empty()) {
            return "Source text and language are required for audio";
        }
        if (kind == Kind::Audio_Preview && (!app->speech.voices || !app->speech.synthesize)) {
            return "Configure a speech provider before generating audio";
        }
        if (kind == Kind::Audio_Update) {
            // An update stores audio made earlier, so it must arrive with its voice, its locale
            // and bytes that pass the WAV test. A request that was filled in without a preview
            // stops here.
            if (request.preview_audio.voice_id.empty() || request.preview_audio.locale.empty() ||
                !is_wav_bytes(request.preview_wav)) {
                return "Generate a valid audio preview before updating audio";
            }
            // Timings are optional: with no alignment_json this test is skipped. When present they
            // must have been made for exactly this text, since a source text edited after the
            // preview would no longer line up with them.
            if (!request.timing.alignment_json.empty() && request.timing.spoken_text != request.text) {
                return "Audio timings do not match the source text. Generate a new preview";
            }
        }
    }
    if (request.history_entry.id != 0) {
        // A history entry with id 0 means no history save is attached. An attached one is accepted
        // only on an update of a History item with the same id and source text, and only if the
        // entry as loaded came with it. This keeps one save from joining the audio of one item to
        // the text of another.
        bool matches = kind == Kind::Audio_Update && request.owner == Saved_Audio_Owner::History &&
                       request.history_entry.id == request.item_id && request.history_entry.source_text == request.text &&
                       request.loaded_entry.id != 0;
        if (!matches) return "History save does not match the audio preview";
    }
    return "";
}

// Owns the caller's request from the first line: each refusal frees it and a successful send
// empties it, so the caller must not use its fields afterwards. Only a preview binds an account
// here; loads and updates go to the worker with the provider they came with.
Speech_Submit_Result speech_controller_submit_audio(Speech_Controller* controller, Speech_Request* request) {
    if (!controller_available(controller) || !controller->app) return refused(request, message_unavailable);
    if (controller->busy) return refused(request, "Wait for the current speech or audio request to finish");
    App* app = controller->app;
    if (std::string refusal = item_audio_refusal(app, *request); !refusal.empty()) {
        return refused(request, std::move(refusal));
    }
    request->id = controller->next_id + 1;
    if (request->kind == Speech_Request_Kind::Audio_Preview) {
        // The caller may have reused a request that still holds a bound provider. It is released
        // first, because the assignment below would lose it.
        speech_provider_release(&request->provider);
        request->provider = app->speech;
        if (app->speech.bind_current && !app->speech.bind_current(app->speech.data, &request->provider)) {
            // refused releases the provider, so the table is emptied first. Otherwise the release
            // could run on the plain copy of app->speech, which this request does not own.
            request->provider = Speech_Provider{};
            return refused(request, "Could not capture the audio account. Refresh and try again");
        }
        request->voice_id = selected_speech_voice(app, request->language);
        mark_request_voice_defaults(app, request);
        request->identity = speech_provider_identity(request->provider, app->speech);
        request->request_key = speech_cache_key(request->text, request->language, 0, request->identity,
                                                request->voice_id);
    }
    if (!send_request(controller, request)) return {0, "Could not queue the audio request"};
    return {controller->next_id, ""};
}

// Queues a vocabulary save, with pronunciation audio if asked. The prepared definition is moved
// out at once, so the caller's copy is empty whatever the result, and a refusal frees it instead
// of handing it back. The controller is started here if it is not running yet.
Speech_Submit_Result speech_controller_submit_vocabulary_save(Speech_Controller* controller, App* app,
                                                              Reader_Definition* prepared, bool save_audio,
                                                              bool had_audio, std::string_view preview_wav,
                                                              const Card_Audio* preview_audio) {
    Speech_Request request;
    request.definition = std::move(*prepared);
    *prepared = Reader_Definition{};
    if (controller && !controller->started && app && !speech_controller_init(controller, app)) {
        return refused(&request, "Could not start the vocabulary save worker");
    }
    if (!controller_available(controller) || !controller->app) return refused(&request, message_unavailable);
    if (controller->busy) return refused(&request, message_vocabulary_busy);
    // The parameter only serves to start the controller. From here on the controller's own app is
    // used, which is also the one the worker reads.
    app = controller->app;
    request.kind = Speech_Request_Kind::Vocabulary_Save;
    request.id = controller->next_id + 1;
    request.save_audio = save_audio;
    request.had_audio = had_audio;
    if (save_audio) {
        // There are three sources of audio: a preview handed in, which needs no provider; older
        // audio on the card, which lets the save go on without one; and new synthesis, which must
        // have one. Only the third is refused when services are disabled.
        bool prepared_audio = !preview_wav.empty();
        if (!prepared_audio && !had_audio && app->settings.provider_mode == Provider_Mode::Disabled) {
            return refused(&request, "Translation services are disabled.");
        }
        request.text = request.definition.selected_text;
        request.language = request.definition.source_language;
        request.voice_id = selected_speech_voice(app, request.language);
        mark_request_voice_defaults(app, &request);
        request.identity = app->speech.timing_format ? app->speech.timing_format(app->speech.data) : "";
        request.request_key = speech_cache_key(request.text, request.language, 0, request.identity, request.voice_id);
        if (prepared_audio) {
            request.preview_wav = std::string(preview_wav);
            request.preview_audio = clone_card_audio(preview_audio);
        } else if (app->settings.provider_mode != Provider_Mode::Disabled) {
            // The save can be stopped on its own, so it binds a copy that a Stop of other speech never reaches.
            Speech_Provider bound;
            bool captured = app->speech.bind_isolated && app->speech.bind_isolated(app->speech.data, &bound);
            // bound is used only when the capture succeeded. If it failed but the card already had
            // audio, the save goes ahead with an empty provider instead of being refused.
            if (captured) request.provider = bound;
            else if (!had_audio) return refused(&request, "Could not capture the audio account. Refresh and try again");
        }
        // Catches an account that was captured but has no voices or synthesize function. Saves
        // with a preview or older audio pass, as they can do without both.
        if (!prepared_audio && !had_audio && (!request.provider.voices || !request.provider.synthesize)) {
            return refused(&request, "Speech is unavailable");
        }
        if (request.text.empty() || request.language.empty() || request.request_key.empty()) {
            return refused(&request, "Could not allocate the pronunciation request");
        }
    }
    if (!send_request(controller, &request)) return {0, "Could not queue the vocabulary save"};
    return {controller->next_id, ""};
}

// Stops a request whether it is still queued or already running. The id is recorded for the worker
// to compare, and the provider is cancelled only if that id is the current job, so a late stop for
// request 7 does not cut off request 8. One id is remembered: a later call with another id, or
// with 0, replaces it.
void speech_controller_stop_request(Speech_Controller* controller, uint64_t id) {
    if (!controller || !controller->started) return;
    std::lock_guard lock(controller->lock);
    controller->cancelled_id.exchange(id);
    if (id != 0 && id == controller->current_id) speech_provider_cancel(controller->job_provider);
}

// Does not wait: false means no answer is ready yet. Taking an event is what clears busy, so it
// must be polled before the next submit is accepted, even if the page no longer wants it. The
// caller then owns the event.
bool speech_controller_poll(Speech_Controller* controller, Speech_Event* event) {
    if (!controller || !controller->started) return false;
    std::optional<Speech_Event> taken = controller->events->try_receive();
    if (!taken) return false;
    controller->busy = false;
    *event = std::move(*taken);
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Progress and published parts
// ---------------------------------------------------------------------------------------------------------

void publish_speech_job(Speech_Controller* controller, const Speech_Job_Progress& progress) {
    std::lock_guard lock(controller->lock);
    // Parts belong to one job. When progress arrives under a new key, parts nobody took from the
    // previous job are freed, so readers cannot get them under the new key.
    if (progress.job_key != controller->progress.job_key) free_speech_parts(&controller->published_parts);
    controller->progress = progress;
}

// Returns a copy, so the caller can read it without the lock. A key of 0 or of another job gives
// default progress, whose fields say nothing about the job that is running.
Speech_Job_Progress speech_job_snapshot(Speech_Controller* controller, uint64_t job_key) {
    if (!controller || job_key == 0) return {};
    std::lock_guard lock(controller->lock);
    return controller->progress.job_key == job_key ? controller->progress : Speech_Job_Progress{};
}

// Shares the parts and leaves them published. Each one is retained while the lock is held, because
// publish_speech_job could otherwise free it before the caller has its own reference. The caller
// must release each part it gets.
std::vector<Speech_Part*> speech_controller_published_parts(Speech_Controller* controller, uint64_t job_key) {
    std::vector<Speech_Part*> parts;
    if (!controller || job_key == 0) return parts;
    std::lock_guard lock(controller->lock);
    if (controller->progress.job_key != job_key) return parts;
    for (Speech_Part* part : controller->published_parts) parts.push_back(retain_speech_part(part));
    return parts;
}

// Moves the published parts to the caller instead of sharing them, so a later call returns only
// parts published since. True means the job key matched; the list may still be empty. On false
// neither output is changed.
bool speech_controller_take_published(Speech_Controller* controller, uint64_t job_key, Speech_Job_Progress* progress,
                                      std::vector<Speech_Part*>* parts) {
    if (!controller || !controller->started || job_key == 0) return false;
    std::lock_guard lock(controller->lock);
    if (controller->progress.job_key != job_key) return false;
    *progress = controller->progress;
    *parts = std::move(controller->published_parts);
    // A moved-from vector is valid but its content is unspecified, so it is cleared to make sure
    // no part pointer stays with two owners.
    controller->published_parts.clear();
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// The thread
// ---------------------------------------------------------------------------------------------------------

Speech_Event speech_event_for(const Speech_Request& request) {
    Speech_Event event;
    event.kind = request.kind;
    event.id = request.id;
    event.item_id = request.item_id;
    event.owner = request.owner;
    return event;
}

static Speech_Event run_voice_catalog(const Speech_Request& request, const Speech_Provider& provider) {
    Speech_Event event = speech_event_for(request);
    if (!provider.voice_catalog) {
        event.error = speech_chunk_error("Azure voice catalog is unavailable");
        return event;
    }
    event.error = provider.voice_catalog(provider.data, request.refresh_catalog, &event.voice_catalog);
    return event;
}

static Speech_Event run_voice_preview(const Speech_Request& request, const Speech_Provider& provider) {
    Speech_Event event = speech_event_for(request);
    // Only a table with timed synthesis can preview; the slot is checked before anything is called.
    if (!provider.synthesize_timed || !provider.voices) {
        event.error = speech_chunk_error("Speech is unavailable");
        return event;
    }
    // The request may name a voice or leave the choice to defaults. speech_request_voices settles
    // this and gives the list and the index of the voice to use, which is read only after its
    // error has been checked.
    std::vector<Speech_Voice> voices;
    size_t index = 0;
    Provider_Error error = speech_request_voices(request, provider, &voices, &index);
    if (!error.ok()) {
        event.error = std::move(error);
        return event;
    }
    const Speech_Voice& voice = voices[index];
    event.error = provider.synthesize_timed(provider.data, request.text, voice.locale, voice.id, 0, &event.wav,
                                            &event.alignment_json);
    event.voice_id = voice.id;
    event.voice_name = voice.display_name;
    event.voice_locale = voice.locale;
    return event;
}

// A light test of the header, not of the audio. A plain PCM WAV header is 44 bytes long, so 43
// bytes fail and 44 can pass. Bytes 4 to 7 hold the RIFF size, which is not compared with the real
// length.
bool is_wav_bytes(std::string_view bytes) {
    return bytes.size() > 43 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WAVE";
}

// One request into exactly one event. *send is cleared when the event must not be sent (stop raised during a
// vocabulary save).
static Speech_Event run_speech_request(Speech_Controller* controller, const Speech_Request& request,
                                       const Speech_Provider& provider, bool* send) {
    *send = true;
    // Catalogue and preview are settled first, so the segment flags have no effect on them. For
    // the other kinds the flags come before the kind, and segment_save wins when both are set.
    switch (request.kind) {
    case Speech_Request_Kind::Voice_Catalog: return run_voice_catalog(request, provider);
    case Speech_Request_Kind::Voice_Preview: return run_voice_preview(request, provider);
    default: break;
    }
    if (request.segment_save) return prepare_sentence_audio_save_event(controller, request);
    if (request.segment_audio) return prepare_sentence_audio_event(controller, request);
    switch (request.kind) {
    case Speech_Request_Kind::Audio_Load:
    case Speech_Request_Kind::Audio_Update:
        return run_saved_audio_request(controller, request);
    case Speech_Request_Kind::Vocabulary_Save:
        return run_vocabulary_save_request(controller, request, send);
    case Speech_Request_Kind::Audio_Preview: {
        Speech_Event event = prepare_speech_event(controller, request);
        // The page that asked matches the answer by its item as well as by id and kind.
        event.item_id = request.item_id;
        event.owner = request.owner;
        // An existing error is kept rather than replaced by the WAV message, and a ready_only
        // event is let through without the audio test.
        if (event.error.ok() && !event.ready_only && !is_wav_bytes(event.wav)) {
            event.error = provider_error(Provider_Error_Kind::Internal, "Speech provider returned invalid WAV audio");
        }
        return event;
    }
    default:
        return prepare_speech_event(controller, request);
    }
}

static void speech_controller_worker(Speech_Controller* controller) {
    // Runs on the speech thread until the closed channel has nothing more to give. Requests found
    // after stop was raised are freed without an event, so destroy does not wait for their
    // synthesis.
    while (std::optional<Speech_Request> received = controller->requests->receive()) {
        Speech_Request& request = *received;
        if (controller->stop.load()) {
            free_speech_request(&request);
            continue;
        }
        Speech_Provider provider = request.provider;
        // Loads and updates usually arrive without a bound table, so they use the shared one. A
        // vocabulary save is left out: its empty provider means that no account was captured, and
        // the shared one could be stopped along with other speech.
        if (request.kind != Speech_Request_Kind::Vocabulary_Save && !provider.synthesize) {
            provider = controller->app->speech;
        }
        bool stopping = false;
        {
            // Testing stop and publishing the job happen in one locked step, which pairs with the
            // lock in speech_controller_destroy and speech_controller_stop_request.
            std::lock_guard lock(controller->lock);
            stopping = controller->stop.load() != 0;
            if (!stopping) {
                controller->job_provider = provider;
                controller->current_id = request.id;
            }
        }
        if (!stopping) {
            Speech_Event event;
            bool send = true;
            // Read after current_id was published, so a stop is not lost. If it came before the
            // locked block, its id is seen here; if it came after, speech_controller_stop_request
            // found current_id equal and cancelled the provider. The request still gets an event,
            // because the page needs one to clear busy.
            if (controller->cancelled_id.load() == request.id) {
                event = speech_event_for(request);
                event.error = provider_error(Provider_Error_Kind::Cancelled, message_stopped);
            } else {
                event = run_speech_request(controller, request, provider, &send);
            }
            // Set again here whatever the handler filled in, since the page matches the answer by
            // these two values.
            event.kind = request.kind;
            event.id = request.id;
            // An event that is not delivered is still owned here and has to be freed.
            if (controller->stop.load() || !send || controller->events->send(event) != Channel_Result::Ok) {
                free_speech_event(&event);
            }
        }
        {
            // The job must be withdrawn before the request is freed below. free_speech_request
            // releases the provider, and a stop arriving between the two would otherwise cancel
            // one that is already gone.
            std::lock_guard lock(controller->lock);
            controller->job_provider = Speech_Provider{};
            controller->current_id = 0;
        }
        free_speech_request(&request);
    }
}
