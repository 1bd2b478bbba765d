// The audio generation views' life: begin (or resume) with a request, follow the controller's published
// progress and parts every frame, finish with the request's final event, take the parts of a ready_only
// answer, and free. A view's parts are chunks 0..n-1 of one generation; a part the controller publishes for a
// new generation id replaces them (and stops their playback).
#include "domain/unicode_properties.h"
#include "ui/speech/speech_views.h"
#include "ui/views.h"

static Speech_View_State* speech_of(UI_State* ui) { return &ui->views->speech; }

Audio_Generation_View* audio_generation_view(UI_State* ui, int64_t page) {
    if (page < 0 || page > 2) page = 0;
    return &speech_of(ui)->views[static_cast<size_t>(page)];
}

void free_audio_generation_view(Audio_Generation_View* view) {
    if (!view) return;
    free_speech_parts(&view->parts);
    *view = Audio_Generation_View{};
}

bool audio_view_partial(const Audio_Generation_View& view) {
    return view.progress.finished && view.progress.total_chunks > 0 && !view.progress.complete;
}

bool audio_view_playable(const Audio_Generation_View& view) {
    return view.progress.ready_chunks >= 1 && !view.progress.complete;
}

// The speech router's timing-format identity now; empty without the slot.
static std::string current_identity(const App* app) {
    if (!app || !app->speech.timing_format) return "";
    const char* identity = app->speech.timing_format(app->speech.data);
    return identity ? identity : "";
}

bool audio_view_voice_current(UI_State* ui, const Audio_Generation_View& view) {
    if (view.text.empty() || !ui->app) return false;
    if (view.voice_id != selected_speech_voice(ui->app, view.language)) return false;
    return view.identity == current_identity(ui->app);
}

void begin_audio_generation_view(UI_State* ui, Audio_Generation_View* view, uint64_t request_id, std::string_view text,
                                 std::string_view language, int64_t document_generation,
                                 const Speech_Selection& selection) {
    // "Generate remaining": the same text, language and voice of a generation that stopped part-way.
    bool resume = view->text == text && view->language == language && audio_view_voice_current(ui, *view) &&
                  audio_view_partial(*view);
    std::vector<Speech_Part*> parts;
    std::string parts_generation_id;
    bool chunk_playback_started = false;
    Speech_Job_Progress progress;
    if (resume) {
        parts = std::move(view->parts);
        view->parts.clear();
        parts_generation_id = std::move(view->parts_generation_id);
        chunk_playback_started = view->chunk_playback_started;
        progress = view->progress;
        // A playback of the ready parts carries on under the new request.
        Speech_Highlight& highlight = speech_of(ui)->playback.highlight;
        if (highlight.generation_request_id != 0 && highlight.generation_request_id == view->request_id)
            highlight.generation_request_id = request_id;
    }
    std::string new_text(text);
    std::string new_language(language);
    free_audio_generation_view(view);
    view->request_id = request_id;
    view->document_generation = document_generation;
    view->selection = selection;
    view->text = std::move(new_text);
    view->language = std::move(new_language);
    view->voice_id = ui->app ? selected_speech_voice(ui->app, view->language) : std::string();
    view->identity = current_identity(ui->app);
    view->progress.job_key = request_id;
    if (resume) {
        view->progress = std::move(progress);
        view->progress.job_key = request_id;
        view->progress.finished = false;
        view->parts = std::move(parts);
        view->parts_generation_id = std::move(parts_generation_id);
        view->chunk_playback_started = chunk_playback_started;
    }
}

void refresh_audio_generation_view(UI_State* ui, Audio_Generation_View* view) {
    if (!view || view->request_id == 0) return;
    Speech_Job_Progress copy;
    std::vector<Speech_Part*> moved;
    if (!speech_controller_take_published(speech_of(ui)->controller, view->request_id, &copy, &moved)) return;
    // The speech thread publishes without a hand-over the frame loop would see: what the pages show of the view
    // (its readiness label and dimmed text, its play buttons) asks for its frame here when it changed.
    const Speech_Job_Progress& progress = view->progress;
    struct Shown {
        int64_t ready_chunks, total_chunks, ready_utf8;
        bool finished, complete;
        size_t parts;
        bool operator==(const Shown&) const = default;
    };
    auto shown = [&] {
        return Shown{progress.ready_chunks, progress.total_chunks, progress.ready_utf8, progress.finished,
                     progress.complete, view->parts.size()};
    };
    Shown before = shown();
    bool new_generation = !copy.generation_id.empty() && copy.generation_id != view->parts_generation_id;

    // A new generation for the request: the old parts (and their playback) are gone.
    if (new_generation) {
        if (!view->parts.empty() && speech_of(ui)->playback.highlight.generation_request_id == view->request_id)
            stop_audio_playback(ui);
        free_speech_parts(&view->parts);
        view->parts_generation_id = copy.generation_id;
        view->progress = copy;
        view->readiness_prepared = false;
    }
    // An older progress never replaces a newer one.
    if (copy.ready_utf8 >= view->progress.ready_utf8 || copy.finished) {
        if (copy.ready_utf8 != view->progress.ready_utf8) view->readiness_prepared = false;
        view->progress = std::move(copy);
    }
    for (Speech_Part* part : moved) {
        auto count = static_cast<int64_t>(view->parts.size());
        if (part && part->index == count) {
            view->parts.push_back(part);
        } else {
            // Already there, or beyond the next expected chunk (which the speech thread never publishes).
            release_speech_part(part);
        }
    }
    if (new_generation || shown() != before) ui_request_frame(ui);
}

void finish_audio_generation_view(Audio_Generation_View* view, const Speech_Event& event) {
    if (!view || event.id == 0 || event.id != view->request_id) return;
    if (event.progress.job_key == view->request_id) view->progress = event.progress;
    view->progress.finished = true;
    view->readiness_prepared = false;
    view->error_message = event.error.ok() ? std::string() : event.error.message;
}

void take_ready_parts(Audio_Generation_View* view, Speech_Event* event) {
    free_speech_parts(&view->parts);
    view->parts = std::move(event->parts);
    event->parts.clear();
    view->progress = event->progress;
    view->parts_generation_id = event->progress.generation_id;
    view->readiness_prepared = false;
}

Audio_Generation_View* reader_audio_generation_view(UI_State* ui) {
    Audio_Generation_View* view = audio_generation_view(ui, 0);
    App* app = ui->app;
    bool pending = ui->views->speech.reader_request.id != 0;
    bool own_selection = view->selection.start < view->selection.end && app && view->document_generation == app->document.id;
    if (!pending && !own_selection && app) {
        // Nothing running for the Reader: the view of the current document comes back from its stored generation
        // (a generation stopped part-way, after a restart or a change of text).
        const Document& document = app->document;
        std::string_view language =
            !document.detected_language.empty() ? document.detected_language : app->settings.manual_source_language;
        restore_audio_generation_view(ui, view, trim_unicode_white_space(document.text), language, document.id,
                                      Speech_Request_Kind::Playback, Saved_Audio_Owner::Vocabulary, 0, "");
    }
    refresh_audio_generation_view(ui, view);
    return view;
}

Audio_Generation_View* current_audio_generation_view(UI_State* ui) {
    App* app = ui->app;
    if (!app) return nullptr;
    bool history = ui->page == UI_Page::History;
    Audio_Generation_View* view = history ? audio_generation_view(ui, 2) : reader_audio_generation_view(ui);
    if (history) refresh_audio_generation_view(ui, view);
    if (!audio_view_voice_current(ui, *view)) return nullptr;
    if (view->progress.finished && view->progress.total_chunks == 0) return nullptr;
    if (view->document_generation != app->document.id) {
        if (view->selection.start < view->selection.end) return nullptr;
        if (trim_unicode_white_space(view->text) != trim_unicode_white_space(app->document.text)) return nullptr;
    }
    if (!history) return view;
    // The History editor decides whether the view still belongs to its draft (item 0: the entry open now).
    const Generation_Owner& owner = ui->views->speech.owners_by_page[2];
    if (!owner.shows || !owner.shows(owner.data, ui, *view, 0)) return nullptr;
    if (trim_unicode_white_space(view->text) != trim_unicode_white_space(app->document.text)) return nullptr;
    return view;
}
