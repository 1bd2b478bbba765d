// The per-frame poll of the speech controllers: every event goes to the one feature whose pending request id it
// answers, by the first rule that applies (voice settings, segment audio, ready parts of a generation, saved
// audio of the library pages, Reader source speech); an event nobody waits for any more is dropped. Every event
// is freed here after its handler ran; handlers move out what they keep.
#include "app/scan_controller.h"
#include "ui/reader/definition_popup.h"
#include "ui/speech/speech_views.h"
#include "ui/views.h"

static Speech_View_State* speech_of(UI_State* ui) { return &ui->views->speech; }

void release_speech_view_state(UI_State* ui) {
    if (!ui->views) return;
    Speech_View_State* speech = speech_of(ui);
    stop_audio_playback(ui);
    for (Audio_Generation_View& view : speech->views) free_audio_generation_view(&view);
    speech->reader_cache = Reader_Speech_Cache{};
    speech->reader_request = Reader_Speech_Request{};
}

void cache_reader_speech_event(UI_State* ui, Speech_Event* event) {
    Reader_Speech_Cache& cache = speech_of(ui)->reader_cache;
    cache.request_key = std::move(event->request_key);
    cache.wav = std::move(event->wav);
    cache.alignment_json = std::move(event->alignment_json);
    cache.voice_name = std::move(event->voice_name);
    event->request_key.clear();
    event->wav.clear();
    event->alignment_json.clear();
    event->voice_name.clear();
}

// Refreshes the three views and feeds the one being played its new parts.
static void refresh_generation_views(UI_State* ui) {
    Speech_View_State* speech = speech_of(ui);
    for (Audio_Generation_View& view : speech->views) {
        refresh_audio_generation_view(ui, &view);
        const Audio_Playback& playback = speech->playback;
        if (playback.playing && view.request_id != 0 && playback.highlight.generation_request_id == view.request_id)
            continue_generation_playback(ui, &view);
    }
}

// Ready parts of a generation (the answer of a ready_only request).
static void route_ready_parts(UI_State* ui, Speech_Event* event) {
    Speech_View_State* speech = speech_of(ui);
    App* app = ui->app;
    int64_t page = -1;
    for (int64_t candidate : {int64_t{0}, int64_t{2}, int64_t{1}}) {
        const Audio_Generation_View& view = speech->views[static_cast<size_t>(candidate)];
        if (view.request_id == event->id && view.waiting_for_ready) {
            page = candidate;
            break;
        }
    }
    if (page < 0) return;
    Audio_Generation_View* view = &speech->views[static_cast<size_t>(page)];
    view->waiting_for_ready = false;
    const Generation_Owner& owner = speech->owners_by_page[static_cast<size_t>(page)];
    if (page == 0) {
        if (speech->reader_request.id == event->id) speech->reader_request.id = 0;
    } else if (owner.set_pending) {
        owner.set_pending(owner.data, ui, 0);
    }
    if (!event->error.ok()) {
        set_status(app, App_Status::Error, event->error.message);
        return;
    }
    take_ready_parts(view, event);
    if (static_cast<int64_t>(ui->page) != page) return;
    bool shows = page == 0 ? (app && view->document_generation == app->document.id)
                           : (owner.shows && owner.shows(owner.data, ui, *view, event->item_id));
    if (!shows) return;
    if (speech_controller_submit_ready(ui, view, page, event->item_id) && page != 0 && owner.started)
        owner.started(owner.data, ui);
}

// Reader source speech: the recording is cached, and played when the document is unchanged and nothing else
// plays.
static void route_reader_speech(UI_State* ui, Speech_Event* event) {
    Speech_View_State* speech = speech_of(ui);
    App* app = ui->app;
    if (!app || event->id == 0 || event->id != speech->reader_request.id) return;
    Reader_Speech_Request request = std::move(speech->reader_request);
    speech->reader_request = Reader_Speech_Request{};
    Audio_Generation_View* view = audio_generation_view(ui, 0);
    finish_audio_generation_view(view, *event);
    bool document_changed = app->document.id != request.document_id;
    const Scan_Controller* scan = ui->views->reader.scan;
    bool quiet = scan && scan->running && scan->busy;  // a scan or translation speaks for itself

    if (!event->error.ok()) {
        if (!document_changed && !quiet)
            set_status(app, App_Status::Error,
                       event->error.message.empty() ? "Could not prepare source speech" : event->error.message);
        return;
    }
    bool from_cache = event->from_cache;
    bool selection_only = event->selection_only;
    cache_reader_speech_event(ui, event);
    if (document_changed) {
        if (!quiet) set_status(app, App_Status::Ready, "Source speech cached; the Reader text changed before playback");
        return;
    }
    if (speech->playback.playing || view->chunk_playback_started) return;
    const Reader_Speech_Cache& cache = speech->reader_cache;
    if (!play_wav_bytes(ui, cache.wav, cache.alignment_json, request.text, request.selection,
                        Speech_Highlight_Binding{}, 0)) {
        set_status(app, App_Status::Error, "Could not play synthesized speech");
        return;
    }
    if (quiet) return;
    std::string message = std::string("Speaking ") + (from_cache ? "cached " : "") +
                          (selection_only ? "highlighted foreign text" : "foreign text") + " with " + cache.voice_name;
    set_status(app, App_Status::Ready, message);
}

// One event of the main controller, by the first rule that applies.
static void route_speech_event(UI_State* ui, Speech_Event* event) {
    const Speech_Event_Routes& routes = speech_of(ui)->routes;
    switch (event->kind) {
    case Speech_Request_Kind::Voice_Catalog:
    case Speech_Request_Kind::Voice_Preview:
        if (routes.voice) routes.voice(routes.data, ui, event);
        return;
    default:
        break;
    }
    if (poll_segment_audio(ui, event)) return;
    if (routes.segment && routes.segment(routes.data, ui, event)) return;
    if (event->ready_only) return route_ready_parts(ui, event);
    // A History segment's audio saved into the saved recording answers the History editor's pending save.
    if (event->segment_save) {
        if (routes.saved_audio) routes.saved_audio(routes.data, ui, event);
        return;
    }
    switch (event->kind) {
    case Speech_Request_Kind::Audio_Load:
    case Speech_Request_Kind::Audio_Preview:
    case Speech_Request_Kind::Audio_Update:
        // The Vocabulary list and editor and the History editor take these (their handlers join here).
        if (routes.saved_audio) routes.saved_audio(routes.data, ui, event);
        return;
    default:
        return route_reader_speech(ui, event);
    }
}

void poll_speech_controller(UI_State* ui) {
    if (!ui->views) return;
    // 1. The vocabulary-save controller: at most one event per frame.
    poll_reader_vocabulary_save(ui);
    // 2. What the speech thread published for the three views.
    refresh_generation_views(ui);
    // 3. Every waiting event of the main controller, in arrival order.
    Speech_Controller* controller = speech_of(ui)->controller;
    while (controller && controller->started) {
        Speech_Event event;
        if (!speech_controller_poll(controller, &event)) break;
        route_speech_event(ui, &event);
        free_speech_event(&event);
    }
    // 4. Parts that came with those events.
    refresh_generation_views(ui);
}
