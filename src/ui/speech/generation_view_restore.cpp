// The generation views' readiness text, the test whether a view holds playable audio of a text, and the
// rebuilding of a view from its stored generation row (after the editor was closed, or the program restarted,
// during a generation).
#include "app/app.h"
#include "storage/speech_cache.h"
#include "ui/views.h"

std::string_view audio_readiness_label(UI_State* ui, const Audio_Generation_View& view) {
    const Speech_Job_Progress& progress = view.progress;
    if (progress.total_chunks == 0) return progress.finished ? "Audio is not available." : "Preparing audio chunks…";
    auto ready = static_cast<long long>(progress.ready_chunks);
    auto total = static_cast<long long>(progress.total_chunks);
    if (progress.complete) return frame_format(ui, "Audio: %lld/%lld chunks ready", ready, total);
    return frame_format(ui, "Audio: %lld/%lld chunks ready%s", ready, total,
                        progress.finished ? ". Choose Generate remaining to continue." : "…");
}

bool audio_generation_view_matches(UI_State* ui, Audio_Generation_View* view, std::string_view text,
                                   std::string_view language) {
    refresh_audio_generation_view(ui, view);
    if (view->text != text || view->language != language || view->progress.ready_chunks <= 0 ||
        !audio_view_voice_current(ui, *view))
        return false;
    // Without parts in memory they are asked for with a request, which a busy controller refuses.
    const Speech_Controller* controller = ui->views->speech.controller;
    if (view->parts.empty() && controller && controller->started) return !controller->busy;
    return true;
}

void restore_audio_generation_view(UI_State* ui, Audio_Generation_View* view, std::string_view text,
                                   std::string_view language, int64_t document_generation,
                                   Speech_Request_Kind request_kind, Saved_Audio_Owner owner, int64_t item_id,
                                   std::string_view saved_audio_key) {
    App* app = ui->app;
    if (text.empty() || language.empty() || !app || !app->repository || !app->repository->db) return;
    if (view->text == text && view->language == language && audio_view_voice_current(ui, *view)) return;
    std::string identity = app->speech.timing_format ? app->speech.timing_format(app->speech.data) : std::string();
    std::string voice = selected_speech_voice(app, language);
    std::string key;
    std::string job_identity;
    chunked_speech_request_key(text, language, identity, voice, request_kind, owner, item_id, 0, &key,
                               &job_identity);
    if (key == view->request_key) return;
    free_audio_generation_view(view);
    view->request_key = key;
    Speech_Generation row;
    if (!load_speech_generation(app->repository, key, &row)) return;
    if (row.discarded || row.total_chunks == 0) return;
    // A finished Reader recording plays from the Reader's cache; a preview that became the saved audio is done.
    if (row.complete && (request_kind == Speech_Request_Kind::Playback || row.audio_key == saved_audio_key)) return;
    view->text = std::string(text);
    view->language = std::string(language);
    view->voice_id = std::move(voice);
    view->identity = std::move(identity);
    view->document_generation = document_generation;
    view->progress = Speech_Job_Progress{};
    view->progress.ready_chunks = row.ready_chunks;
    view->progress.total_chunks = row.total_chunks;
    view->progress.ready_utf8 = row.ready_utf8;
    view->progress.finished = true;
    view->progress.request_key = key.substr(0, 64);
    view->progress.generation_id = row.generation_id.substr(0, 36);
}
