// The History editor's audio (see history_audio.h): requests to the main speech controller, playback of the
// saved and the updated recording, the answers the speech poll hands over, the status line below the toolbar
// and the five audio buttons. UI thread only.
#include "ui/history/history_audio.h"

#include "app/app.h"
#include "domain/unicode_properties.h"
#include "storage/speech_cache.h"
#include "ui/history/history_editor.h"
#include "ui/speech/speech_views.h"
#include "ui/vocabulary/vocabulary.h"

namespace {

// The same index picks History's slot in speech.views and in speech.owners_by_page, and goes out
// with chunk playback and highlight bindings. All of them must use one value, or generation
// progress would land in a view this editor does not read.
constexpr int64_t history_page = 2;

History_Audio_Editor& audio_of(UI_State* ui) { return ui->views->history_audio; }
const History_Audio_Editor& audio_of(const UI_State* ui) { return ui->views->history_audio; }
History_Editor& editor_of(UI_State* ui) { return ui->views->history_editor; }
Playback_Owner_Markers& owners_of(UI_State* ui) { return ui->views->speech.owners; }
Audio_Generation_View& view_of(UI_State* ui) { return ui->views->speech.views[history_page]; }
Speech_Controller* controller_of(UI_State* ui) { return ui->views->speech.controller; }

void status(UI_State* ui, App_Status kind, std::string_view message) {
    if (ui->app) set_status(ui->app, kind, message);
}

// A missing, unstarted or busy controller gives false, so callers need no null check of their own.
bool controller_idle(UI_State* ui) {
    const Speech_Controller* controller = controller_of(ui);
    return controller && controller->started && !controller->busy;
}

// Started and not busy, and no History audio request pending.
bool speech_idle(UI_State* ui) { return controller_idle(ui) && !history_audio_request_pending(ui); }

bool has_saved_audio(UI_State* ui) { return !editor_of(ui).saved_audio.relative_path.empty(); }

// The id is tested first because request_kind keeps its last value after a request ends; on its
// own it says nothing about a pending request.
bool pending_kind(const UI_State* ui, Speech_Request_Kind kind) {
    const History_Audio_Editor& audio = audio_of(ui);
    return audio.request_id != 0 && audio.request_kind == kind;
}

// Which recording plays now: 1 current, 2 updated, 0 none (or another feature's playback).
int64_t playing_recording(UI_State* ui) {
    // The owner marker counts only while playback is running, so a leftover 1 or 2 reads as 0.
    // Paused playback still counts here, which is how the buttons can offer to resume.
    return ui->views->speech.playback.playing ? owners_of(ui).history_playback : 0;
}

// The shared owner marker and the editor's own field record the same fact and are written together
// here. Set the state through this function so that the two cannot drift apart.
void set_playing(UI_State* ui, History_Playback playback) {
    owners_of(ui).history_playback = static_cast<int64_t>(playback);
    audio_of(ui).playback = playback;
}

// Stops sound only when the marker says History owns it, so resetting this editor does not cut off
// another feature's playback. stop_history_playback, used by the Stop button, makes no such
// distinction.
void stop_history_audio_playback(UI_State* ui) {
    if (owners_of(ui).history_playback != 0) stop_audio_playback(ui);
    set_playing(ui, History_Playback::None);
}

// A generation is named by its request key and generation id together. Progress that lacks either
// one names nothing stored, so callers may pass default progress without checking it.
void discard_generation(Repository* repository, const Speech_Job_Progress& progress) {
    if (!repository || progress.request_key.empty() || progress.generation_id.empty()) return;
    discard_speech_generation(repository, speech_generation_ref(progress.request_key, progress.generation_id));
}

// The view holds a partial generation of the draft text with the current voice ("Generate remaining").
bool view_resumable(UI_State* ui) {
    History_Editor& editor = editor_of(ui);
    return audio_view_matches_text(ui, &view_of(ui), editor.source_text, editor.source_language);
}

// The page switch (or quit) that waited for a save with audio.
void perform_pending_page(UI_State* ui, int64_t code) {
    History_Audio_Editor& audio = audio_of(ui);
    // An installed hook takes over the whole switch: neither the editor reset nor the page change
    // below runs then.
    if (audio.leave_view_mode) {
        audio.leave_view_mode(audio.leave_view_mode_data, static_cast<int32_t>(code));
        return;
    }
    // The reset comes before the switch, so that quit_requested is set on the editor that has
    // already been reset.
    reset_history_editor(ui);
    switch (static_cast<History_Leave_Target>(code)) {
    case History_Leave_Target::Reader: ui->page = UI_Page::Reader; break;
    case History_Leave_Target::Vocabulary: ui->page = UI_Page::Vocabulary; break;
    case History_Leave_Target::Settings: ui->page = UI_Page::Settings; break;
    case History_Leave_Target::Quit: editor_of(ui).quit_requested = true; break;
    default: break;
    }
}

}  // namespace

// ---- What the editor reads ------------------------------------------------------------------------------------

bool history_audio_preview_matches(UI_State* ui) {
    // Text and language must equal the draft exactly. Typing one more character makes the preview
    // stop matching, and deleting it again makes it match, as long as the recording has not been
    // discarded meanwhile.
    const History_Audio_Editor& audio = audio_of(ui);
    const History_Editor& editor = editor_of(ui);
    return editor.id != 0 && !audio.updated_wav.empty() && audio.updated_source == editor.source_text &&
           audio.updated_language == editor.source_language;
}

bool history_audio_request_pending(const UI_State* ui) { return ui->views && audio_of(ui).request_id != 0; }

bool history_audio_save_pending(const UI_State* ui) {
    return ui->views && pending_kind(ui, Speech_Request_Kind::Audio_Update);
}

// A preview still being generated counts as a change before any recording exists, while a pending
// load of the saved recording does not.
bool history_audio_has_changes(const UI_State* ui) {
    return ui->views &&
           (!audio_of(ui).updated_wav.empty() || pending_kind(ui, Speech_Request_Kind::Audio_Preview));
}

// ---- Requests -------------------------------------------------------------------------------------------------

void history_audio_error(UI_State* ui, std::string_view message) {
    // The text is kept as well as shown, because history_audio_status_text repeats it below the
    // toolbar until an accepted request, a discard or a reset clears it. Callers must have checked
    // ui->views.
    audio_of(ui).error = std::string(message);
    status(ui, App_Status::Error, message);
}

// Starts a load or a preview; a save goes through save_history_edit_with_audio. Only the
// submission happens here, and the result arrives later in poll_history_audio_event, which
// recognises it by the id stored below. With no entry open or a request pending, the call does
// nothing.
void start_history_audio_request(UI_State* ui, Speech_Request_Kind kind) {
    if (!ui->app || !ui->views) return;
    History_Audio_Editor& audio = audio_of(ui);
    History_Editor& editor = editor_of(ui);
    if (editor.id == 0 || audio.request_id != 0) return;
    Audio_Generation_View& view = view_of(ui);
    // Decided before anything is changed, since it reads the view that the steps below replace. A
    // load never resumes.
    bool resume = kind == Speech_Request_Kind::Audio_Preview && view_resumable(ui);
    Speech_Request request;
    request.kind = kind;
    request.item_id = editor.id;
    request.owner = Saved_Audio_Owner::History;
    request.text = editor.source_text;
    request.language = editor.source_language;
    request.preview_audio = clone_card_audio(&editor.saved_audio);
    request.expected_audio_key = editor.saved_audio.cache_key;
    request.history_captured_at = editor.captured_at;
    request.continue_generation = resume;
    // Everything the editor remembers about requests changes only after this succeeds, so a
    // refused submission leaves the earlier preview and its chunks as they were.
    Speech_Submit_Result sent = speech_controller_submit_audio(controller_of(ui), &request);
    if (!sent.ok()) {
        history_audio_error(ui, sent.message);
        return;
    }
    // A fresh preview replaces the old recording and its view. A resumed one skips this, because
    // the view holds the chunks that are to be continued.
    if (kind == Speech_Request_Kind::Audio_Preview && !resume && !audio.updated_wav.empty())
        discard_history_audio_preview(ui, true, false, false);
    audio.error.clear();
    // Kept so that the answer can be compared with the draft at that time, which may have been
    // edited since.
    audio.request_text = editor.source_text;
    audio.request_language = editor.source_language;
    audio.request_id = sent.id;
    audio.request_kind = kind;
    // Only a preview has chunks to show. The view gets the request's id, which the poll later
    // compares with the id of the playing generation.
    if (kind == Speech_Request_Kind::Audio_Preview)
        begin_audio_generation_view(ui, &view, sent.id, editor.source_text, editor.source_language,
                                    editor.document_generation, Speech_Selection{});
    status(ui, App_Status::Ready, "Preparing History audio in the background…");
}

// Submits the edited entry and its preview recording as one request. True means only that it was
// accepted: the editor counts as saved when the poll handles the Audio_Update answer. The pending
// id is overwritten here, so the caller must have made sure that no other request is waiting.
bool save_history_edit_with_audio(UI_State* ui, const History_Entry& edited, const History_Entry& expected) {
    History_Audio_Editor& audio = audio_of(ui);
    History_Editor& editor = editor_of(ui);
    Speech_Request request;
    request.kind = Speech_Request_Kind::Audio_Update;
    request.item_id = editor.id;
    request.owner = Saved_Audio_Owner::History;
    request.text = editor.source_text;
    request.language = editor.source_language;
    // The metadata sent is that of the updated recording, while expected_audio_key below is still
    // the key of the saved one it is to replace.
    request.preview_audio = clone_card_audio(&audio.updated_audio);
    // The recording is not moved out of the editor: a failed save must leave the preview playable,
    // and a successful one moves it into current_wav in the poll.
    request.preview_wav = audio.updated_wav;
    request.timing = clone_speech_timing(audio.updated_timing);
    request.expected_audio_key = editor.saved_audio.cache_key;
    request.history_captured_at = editor.captured_at;
    request.history_entry = clone_history_entry(edited);
    request.loaded_entry = clone_history_entry(expected);
    Speech_Submit_Result sent = speech_controller_submit_audio(controller_of(ui), &request);
    if (!sent.ok()) {
        history_audio_error(ui, sent.message);
        return false;
    }
    audio.error.clear();
    audio.request_text = editor.source_text;
    audio.request_language = editor.source_language;
    audio.request_id = sent.id;
    audio.request_kind = Speech_Request_Kind::Audio_Update;
    // Reached only after acceptance, so a refused save leaves the user in the input field with the
    // draft intact.
    leave_active_input(ui);
    status(ui, App_Status::Ready, "Saving History text and audio…");
    return true;
}

// ---- Playback -------------------------------------------------------------------------------------------------

void toggle_history_audio_playback(UI_State* ui, bool updated) {
    if (!ui->app || !ui->views) return;
    History_Audio_Editor& audio = audio_of(ui);
    History_Editor& editor = editor_of(ui);
    if (editor.id == 0) return;
    History_Playback mode = updated ? History_Playback::Updated : History_Playback::Current;
    // 1. The same recording plays: pause or resume it.
    if (playing_recording(ui) == static_cast<int64_t>(mode)) {
        toggle_speech_pause(ui);
        return;
    }
    std::string_view wav;
    const Speech_Timing* timing = nullptr;
    if (updated) {
        // Without a finished preview for this exact draft, chunks in the view may still be played,
        // provided they belong to the same text and language. Only when both are lacking is the
        // user asked to generate.
        if (!history_audio_preview_matches(ui)) {
            // The ready chunks of a preview still being generated (or stopped part-way).
            Audio_Generation_View& view = view_of(ui);
            if (audio_generation_view_matches(ui, &view, editor.source_text, editor.source_language)) {
                if (speech_controller_submit_ready(ui, &view, history_page, editor.id))
                    set_playing(ui, History_Playback::Updated);
                else
                    history_audio_error(ui, "Could not play available History audio");
                return;
            }
            history_audio_error(ui, "Generate a preview for the current source text first");
            return;
        }
        // A pending load must be given up first, or its answer would start the saved recording
        // over the updated one.
        if (pending_kind(ui, Speech_Request_Kind::Audio_Load)) stop_history_playback(ui);
        wav = audio.updated_wav;
        timing = &audio.updated_timing;
    } else {
        // The first play of a saved recording takes two passes: this one submits the load, and the
        // poll stores the bytes and calls this function again, which then finds current_wav
        // filled. Later plays go straight on.
        if (audio.current_wav.empty()) {
            // The load's answer plays it.
            start_history_audio_request(ui, Speech_Request_Kind::Audio_Load);
            return;
        }
        wav = audio.current_wav;
        timing = &audio.current_timing;
    }
    // Highlighting only when the recording speaks the draft text.
    Speech_Highlight_Binding binding;
    binding.page = history_page;
    binding.history_entry_id = editor.id;
    std::string_view alignment, spoken;
    // If the recording speaks "Hello" and the draft reads "Hello!", it still plays, but the
    // alignment stays empty and no document is bound, because the word positions would not fit the
    // edited text.
    if (timing->spoken_text == editor.source_text && !timing->alignment_json.empty()) {
        binding.document = history_editor_document(ui);
        alignment = timing->alignment_json;
        spoken = timing->spoken_text;
    }
    if (!play_wav_bytes(ui, wav, alignment, spoken, Speech_Selection{}, binding, 0)) {
        history_audio_error(ui, "Could not play History audio");
        return;
    }
    // Marked only after playback has started, so a failure does not make the button look active.
    set_playing(ui, mode);
    status(ui, App_Status::Ready,
           updated ? "Playing updated History audio (not saved)" : "Playing current saved History audio");
}

void stop_history_playback(UI_State* ui) {
    if (!ui->views) return;
    History_Audio_Editor& audio = audio_of(ui);
    free_segment_target(&audio.segment_playback);  // a segment waiting for the load no longer plays
    // Only a load is abandoned. A pending preview or save keeps its id, so its answer is still
    // accepted after Stop.
    if (pending_kind(ui, Speech_Request_Kind::Audio_Load)) {
        // The load still finishes on the speech thread; its answer no longer matches anything.
        audio.request_id = 0;
        audio.request_text.clear();
        audio.request_language.clear();
        status(ui, App_Status::Ready, "Playback stopped");
    }
    // Runs whoever owns the playback, in line with the Stop button, which is enabled for any
    // running playback.
    stop_speech(ui);
    set_playing(ui, History_Playback::None);
}

// ---- Dropping and resetting ---------------------------------------------------------------------------------

void discard_history_audio_preview(UI_State* ui, bool drop_view, bool keep_playback, bool keep_changes) {
    // The flags spare parts of the state: drop_view false keeps the generated chunks,
    // keep_playback lets running sound go on, and keep_changes leaves the change marks alone. The
    // saved recording is not touched, and nothing is removed from the repository here.
    if (!ui->views) return;
    History_Audio_Editor& audio = audio_of(ui);
    if (!keep_changes) clear_history_audio_changes(ui);
    // Only playback of the updated recording is stopped; the saved one may go on playing while its
    // rival is dropped.
    if (!keep_playback && owners_of(ui).history_playback == static_cast<int64_t>(History_Playback::Updated)) {
        stop_audio_playback(ui);
        set_playing(ui, History_Playback::None);
    }
    audio.updated_wav.clear();
    free_card_audio(&audio.updated_audio);
    audio.updated_source.clear();
    audio.updated_language.clear();
    free_speech_timing(&audio.updated_timing);
    if (drop_view) free_audio_generation_view(&view_of(ui));
    // This loses the reference to the stored generation. Whoever also wants that removed must call
    // discard_history_audio_generations beforehand.
    audio.preview_progress = Speech_Job_Progress{};
}

void discard_history_audio_generations(UI_State* ui) {
    if (!ui->app || !ui->views) return;
    // The view and the finished preview each carry their own progress, and either may name a
    // stored generation. Empty ones are skipped by discard_generation.
    discard_generation(ui->app->repository, view_of(ui).progress);
    discard_generation(ui->app->repository, audio_of(ui).preview_progress);
}

void discard_history_audio(UI_State* ui) {
    if (!ui->views) return;
    // Must come first: it reads the generation references from the two progress records that the
    // next call clears.
    discard_history_audio_generations(ui);
    discard_history_audio_preview(ui, true, false, false);
    audio_of(ui).error.clear();
}

void reset_history_audio_editor(UI_State* ui) {
    if (!ui->views) return;
    History_Audio_Editor& audio = audio_of(ui);
    // Playback is stopped while the marker still shows that History owns it; the steps below then
    // replace the state.
    stop_history_audio_playback(ui);
    // The view lives in the shared speech state, not in History_Audio_Editor, so the assignment
    // below would not clear it.
    free_audio_generation_view(&view_of(ui));
    // The hook and its data belong to whoever installed them, not to the open entry, and so are
    // carried across the reset.
    auto leave = audio.leave_view_mode;
    void* leave_data = audio.leave_view_mode_data;
    audio = History_Audio_Editor{};
    audio.leave_view_mode = leave;
    audio.leave_view_mode_data = leave_data;
}

void restore_history_audio_view(UI_State* ui) {
    if (!ui->views) return;
    History_Audio_Editor& audio = audio_of(ui);
    History_Editor& editor = editor_of(ui);
    // Newer work wins: a pending request already owns the view, and a held preview would be at
    // odds with restored chunks.
    if (editor.id == 0 || audio.request_id != 0 || !audio.updated_wav.empty()) return;
    restore_audio_generation_view(ui, &view_of(ui), editor.source_text, editor.source_language,
                                  editor.document_generation, Speech_Request_Kind::Audio_Preview,
                                  Saved_Audio_Owner::History, editor.id, editor.saved_audio.cache_key);
}

// ---- Answers --------------------------------------------------------------------------------------------------

void poll_history_audio_event(UI_State* ui, Speech_Event* event) {
    if (!ui->views || event->owner != Saved_Audio_Owner::History) return;
    History_Audio_Editor& audio = audio_of(ui);
    History_Editor& editor = editor_of(ui);
    // 1. Only the answer of the pending request, for the capture still open.
    if (event->id == 0 || event->id != audio.request_id || event->item_id != editor.id) return;
    // An answer for a segment save is checked against Audio_Update whatever its own kind says,
    // since it is waited for under that kind.
    bool kind_matches = event->segment_save ? audio.request_kind == Speech_Request_Kind::Audio_Update
                                            : event->kind == audio.request_kind;
    if (!kind_matches) return;
    // Cleared before any branch runs, because start_history_audio_request refuses to work while an
    // id is set, and playback started below may need it. The kind is copied next, as such a new
    // request would overwrite the field.
    audio.request_id = 0;
    Speech_Request_Kind kind = audio.request_kind;
    // Done before the error check, so the view of a failed generation is closed as well and the
    // chunks it holds can still be offered by "Generate remaining".
    if (!event->segment_save && kind == Speech_Request_Kind::Audio_Preview)
        finish_audio_generation_view(&view_of(ui), *event);
    // A moved-from string has unspecified contents, hence the explicit clear after each move here
    // and below.
    std::string text = std::move(audio.request_text);
    std::string language = std::move(audio.request_language);
    audio.request_text.clear();
    audio.request_language.clear();

    // 2. Failure: the draft, the saved recording and a previous preview stay; a waiting page switch is off.
    if (!event->error.ok()) {
        // Leaving now would lose the draft that was just not saved, so the user stays on the page
        // and has to ask again.
        editor.pending_page = 0;
        // The segment was waiting for a recording that will not come; left in place, it would be
        // played by some later load.
        if (kind == Speech_Request_Kind::Audio_Load) free_segment_target(&audio.segment_playback);
        history_audio_error(ui, event->error.message.empty() ? "Could not prepare History audio"
                                                             : event->error.message);
        return;
    }
    // 3. One segment's audio saved into the saved recording.
    if (event->segment_save) {
        accept_history_segment_audio_save(ui, event);
        return;
    }
    switch (kind) {
    case Speech_Request_Kind::Audio_Load:
        // 4. The saved recording, then its playback.
        audio.current_wav = std::move(event->wav);
        // The recording has to be stored before the toggle below runs; with current_wav still
        // empty, the toggle would ask for another load instead of playing.
        event->wav.clear();
        free_speech_timing(&audio.current_timing);
        audio.current_timing = std::move(event->timing);
        // Leaves the event with an empty timing, so that it no longer refers to what the editor
        // has taken over.
        event->timing = Speech_Timing{};
        // A segment (or a word) that waited for the load plays; otherwise the whole recording.
        if (!play_waiting_history_segment(ui)) toggle_history_audio_playback(ui, false);
        break;
    case Speech_Request_Kind::Audio_Update: {
        // 5. The save with audio: the preview is now the saved recording, the draft the saved state.
        stop_history_audio_playback(ui);
        free_card_audio(&editor.saved_audio);
        // The new metadata brings the cache key that later requests send as expected_audio_key.
        editor.saved_audio = std::move(event->card_audio);
        event->card_audio = Card_Audio{};
        // The bytes come from the preview held here, but the timing comes from the answer. The
        // move must precede the discard below, which clears updated_wav.
        audio.current_wav = std::move(audio.updated_wav);
        audio.updated_wav.clear();
        free_speech_timing(&audio.current_timing);
        audio.current_timing = std::move(event->timing);
        event->timing = Speech_Timing{};
        discard_history_audio_preview(ui, true, false, false);
        accept_history_saved_draft(ui);
        audio.error.clear();
        // Taken out and zeroed before the switch, because perform_pending_page may reset the
        // editor, and the same switch must not run twice.
        int64_t page = editor.pending_page;
        editor.pending_page = 0;
        if (page != 0) perform_pending_page(ui, page);
        break;
    }
    case Speech_Request_Kind::Audio_Preview: {
        // 6. A preview for the text and language still in the editor.
        if (text != editor.source_text || language != editor.source_language) {
            // If "Hallo" was submitted and the draft now reads "Hallo Welt", the answer's
            // recording is not taken over. The view was already finished above and is left alone.
            history_audio_error(ui, "Source text changed while generating. Generate a new preview");
            break;
        }
        const Audio_Playback& playback = ui->views->speech.playback;
        // True when the user is listening to chunks of this very generation. Zero is ruled out
        // first, so that ordinary playback cannot match a view that has no request either.
        bool view_playing = playback.playing && playback.highlight.generation_request_id != 0 &&
                            playback.highlight.generation_request_id == view_of(ui).request_id;
        // Clears the older preview but keeps the view, and lets chunks that are playing run on. It
        // also clears the old change marks, so it has to come before the new mark is set below.
        discard_history_audio_preview(ui, false, view_playing, false);
        audio.preview_progress = event->progress;
        audio.updated_wav = std::move(event->wav);
        event->wav.clear();
        // The text was just found equal to the draft, so history_audio_preview_matches holds from
        // here on until the next edit.
        audio.updated_source = std::move(text);
        audio.updated_language = std::move(language);
        free_speech_timing(&audio.updated_timing);
        // The answer brings only alignment JSON for a preview. The spoken text is filled in here
        // because toggle_history_audio_playback compares it with the draft before it highlights
        // words.
        audio.updated_timing.spoken_text = audio.updated_source;
        audio.updated_timing.alignment_json = std::move(event->alignment_json);
        event->alignment_json.clear();
        audio.updated_audio.mime_type = "audio/wav";
        // This metadata is what save_history_edit_with_audio later sends along with the recording.
        audio.updated_audio.voice_id = event->voice_id;
        audio.updated_audio.locale = event->voice_locale;
        audio.updated_audio.rate_percent = 0;
        // Measured on updated_wav, since the event's buffer has been emptied by now. The change
        // mark that follows spans the text in bytes: "Hallo" gives the range 0 to 5.
        audio.updated_audio.byte_count = static_cast<int64_t>(audio.updated_wav.size());
        // The whole text now differs from the saved recording.
        note_history_audio_change(ui, 0, static_cast<int64_t>(editor.source_text.size()));
        status(ui, App_Status::Ready, "History audio preview ready. Compare, then choose Save to keep it");
        break;
    }
    default:
        break;
    }
}

// ---- Status line ----------------------------------------------------------------------------------------------

std::string_view history_audio_status_text(UI_State* ui) {
    // The first matching state wins: a pending request, then an error, then a partial generation,
    // then the saved and updated recordings. The result may point into audio.error or be a frame
    // string, so use it within the frame and do not keep it.
    History_Audio_Editor& audio = audio_of(ui);
    History_Editor& editor = editor_of(ui);
    Audio_Generation_View& view = view_of(ui);
    if (audio.request_id != 0) {
        switch (audio.request_kind) {
        case Speech_Request_Kind::Audio_Load: return "Loading current audio…";
        case Speech_Request_Kind::Audio_Update: return "Saving text and audio…";
        default:
            // Brings the chunk counts up to date while generation runs; the other states show the
            // view as it stands.
            refresh_audio_generation_view(ui, &view);
            return frame_string(ui, audio_readiness_label(view));
        }
    }
    bool matches = view_resumable(ui);
    if (!audio.error.empty()) {
        // When chunks can still be continued, the readiness label goes in front of the error, so
        // the user sees both what is usable and what went wrong.
        if (!matches) return audio.error;
        return frame_format(ui, "%s %s", audio_readiness_label(view).c_str(), audio.error.c_str());
    }
    if (matches) return frame_string(ui, audio_readiness_label(view));
    if (audio.updated_wav.empty()) {
        if (editor.source_text != editor.saved_source_text) return "Text changes are not saved. Choose Save to keep them.";
        // Missing timings are known only once the recording has been loaded. Before the first play
        // current_wav is empty, and the general message below is shown instead.
        if (!audio.current_wav.empty() && audio.current_timing.alignment_json.empty())
            return "This recording has no word timings. Regenerate with a timing-capable provider, then Save to "
                   "enable highlighting.";
        return has_saved_audio(ui) ? "Current audio is saved. Generate a fresh preview to compare."
                                   : "No saved audio. Generate a preview to hear it first.";
    }
    return history_audio_preview_matches(ui) ? "New audio is not saved. Save keeps the text and updated audio."
                                             : "Source text changed. Regenerate or Discard the updated audio before saving.";
}

void draw_history_playback_header(UI_State* ui, Rect rect) {
    if (!ui->views || rect.width <= 0) return;
    std::string_view text = history_audio_status_text(ui);
    // Without a small font the width cannot be fitted, so the text is drawn whole.
    std::string_view shown = ui->fonts.small ? ellipsized_text(ui, text, Font_Size::Small, rect.width) : text;
    uint32_t colour = ui_colour(ui, audio_of(ui).error.empty() ? 16 : 24);
    draw_text(ui, ui->renderer, shown, static_cast<float>(rect.x), static_cast<float>(rect.y), colour,
              Font_Size::Small, 0);
    // Differing sizes mean that the text was shortened; only then does the tooltip offer the full
    // message.
    if (shown.size() != text.size() && pointer_reaches(ui, rect)) set_tooltip(ui, frame_string(ui, text), rect);
}

// ---- Buttons --------------------------------------------------------------------------------------------------

bool audio_comparison_button_label(UI_State* ui, Rect rect, bool updated, bool enabled, bool loading, bool compact) {
    // These are the values playing_recording returns, so the comparison below tells whether this
    // button's own recording is the one playing.
    int64_t mode = updated ? 2 : 1;
    bool active = playing_recording(ui) == mode;
    bool paused = active && ui->views->speech.playback.paused;
    std::string_view label;
    // Being active outranks loading, so a button whose recording plays keeps offering pause or
    // resume.
    if (active) label = updated ? (paused ? "Resume updated" : "Pause updated") : (paused ? "Resume current" : "Pause current");
    else if (loading) label = "Loading…";
    else label = updated ? "Play updated" : "Play current";
    UI_Icon icon = updated ? (active && !paused ? UI_Icon::Pause_Updated : UI_Icon::Play_Updated)
                           : (active && !paused ? UI_Icon::Pause : UI_Icon::Play_Current);
    std::string_view tooltip;
    if (compact) {
        if (loading && !active) tooltip = "Loading current audio…";
        else tooltip = frame_format(ui, "%.*s audio", static_cast<int>(label.size()), label.data());
        // The reason for a disabled button replaces the general tooltip, but only in compact mode.
        if (!enabled && !updated && !has_saved_audio(ui))
            tooltip = "Play current audio. No saved audio is available.";
        if (!enabled && updated && !history_audio_preview_matches(ui))
            tooltip = "Play updated audio. Generate a new preview first.";
    }
    const Audio_Generation_View& view = view_of(ui);
    // Applies in both layouts and replaces any tooltip chosen above. With 3 chunks ready and the
    // generation incomplete, it tells the user that playing need not wait.
    if (updated && view.progress.ready_chunks > 0 && !view.progress.complete)
        tooltip = frame_format(ui, "%.*s audio. Play completed chunks while the remaining audio is generated.",
                               static_cast<int>(label.size()), label.data());
    bool clicked = clipped_button(ui, rect, label, icon, compact, active, enabled, tooltip, 0);
    // A true result means that the click was acted on here, and the caller then skips its other
    // buttons.
    if (clicked && enabled) toggle_history_audio_playback(ui, updated);
    return clicked && enabled;
}

// The rects are taken in the order generate, play current, play updated, stop, discard. All five
// buttons are drawn before stop, discard or generate acts, so the view is not changed by them
// while it is still being read.
void draw_history_audio_buttons(UI_State* ui, const std::array<Rect, 5>& rects, bool compact) {
    if (!ui->views) return;
    App* app = ui->app;
    History_Audio_Editor& audio = audio_of(ui);
    History_Editor& editor = editor_of(ui);
    Audio_Generation_View& view = view_of(ui);
    bool saving = history_audio_save_pending(ui);
    bool idle = speech_idle(ui);

    // Generate.
    bool resumable = view_resumable(ui);
    std::string_view generate_label = "Generate audio";
    if (pending_kind(ui, Speech_Request_Kind::Audio_Preview)) generate_label = "Generating…";
    else if (resumable) generate_label = "Generate remaining";
    else if (has_saved_audio(ui) || !audio.updated_wav.empty()) generate_label = "Regenerate audio";
    bool disabled_mode = app && app->settings.provider_mode == Provider_Mode::Disabled;
    bool keys = audio_service_keys_present(ui);
    bool provider = app && app->speech.synthesize;
    std::string_view generate_tip = compact ? generate_label : std::string_view();
    // The checks run from the broadest obstacle to the narrowest, so the user is told first what
    // has to be put right first. The hint about remaining chunks appears only when nothing stands
    // in the way.
    if (disabled_mode)
        generate_tip = "Translation services are disabled. Select API keys in Settings to enable translation, "
                       "dictionary lookups and new audio.";
    else if (!keys)
        generate_tip = "Add your API keys in Settings to generate audio. Playing saved audio still works.";
    else if (!provider)
        generate_tip = "Configure a speech provider in Settings to generate audio.";
    else if (generate_label == "Generate remaining")
        generate_tip = "Generate remaining audio. Completed chunks are kept and reused.";
    // A draft of nothing but white space counts as empty, by Unicode rules.
    bool generate_enabled = idle && provider && !trim_unicode_white_space(editor.source_text).empty() &&
                            !disabled_mode && keys;
    bool generate = clipped_button(ui, rects[0], generate_label, UI_Icon::Audio_Generate, compact, false,
                                   generate_enabled, generate_tip, 0) &&
                    generate_enabled;

    // The two play buttons; each toggles its own recording when clicked.
    bool loading = pending_kind(ui, Speech_Request_Kind::Audio_Load);
    // A loaded or playing recording needs no controller, so it stays available during a
    // generation. One not loaded yet needs an idle controller, so during its own load this button
    // is disabled and Stop is the way out.
    bool current_enabled = has_saved_audio(ui) && !saving &&
                           (playing_recording(ui) == 1 || !audio.current_wav.empty() || idle);
    bool played = audio_comparison_button_label(ui, rects[1], false, current_enabled, loading, compact);
    // Not tied to the idle state: the ready chunks can be played while the rest is still being
    // generated.
    bool updated_enabled =
        !saving && (history_audio_preview_matches(ui) ||
                    audio_generation_view_matches(ui, &view, editor.source_text, editor.source_language));
    // The call stands left of the ||, so the second button is drawn even when the first one was
    // clicked; the other way round, short-circuiting would skip it for that frame.
    played = audio_comparison_button_label(ui, rects[2], true, updated_enabled, false, compact) || played;

    // Stop.
    bool stop_enabled = ui->views->speech.playback.playing || loading;
    // Enabled during a load as well, where stopping means giving up the wait before any sound has
    // started.
    bool stop = clipped_button(ui, rects[3], "Stop", UI_Icon::Stop, compact, false, stop_enabled,
                               compact ? "Stop audio playback" : "", 0) &&
                stop_enabled;

    // Discard.
    bool chunks = view.progress.ready_chunks > 0 || !view.parts.empty();
    // Chunks alone are enough, so a generation that failed part-way can be thrown away. While a
    // request is pending its view is still in use, and discarding has to wait.
    bool discard_enabled = (!audio.updated_wav.empty() || chunks) && !history_audio_request_pending(ui);
    bool discard = clipped_button(ui, rects[4], "Discard", UI_Icon::Clear, compact, false, discard_enabled,
                                  compact ? "Discard updated audio (keep saved audio)" : "", 0) &&
                   discard_enabled;

    // One action per frame (a play button acted already).
    if (played) return;
    if (stop) stop_history_playback(ui);
    else if (discard) discard_history_audio(ui);
    else if (generate) start_history_audio_request(ui, Speech_Request_Kind::Audio_Preview);
}

// ---- Routes ---------------------------------------------------------------------------------------------------

namespace {

// Lets the shared speech code set or clear the pending request. An id of 0 ends it, and the kind
// may then stay as it was, because it is read only together with a nonzero id.
void history_generation_pending(void*, UI_State* ui, uint64_t id) {
    History_Audio_Editor& audio = audio_of(ui);
    audio.request_id = id;
    if (id != 0) audio.request_kind = Speech_Request_Kind::Audio_Preview;
}

// An item id of 0 fits whichever entry is open; any other must be that entry's. Text and language
// must fit the draft in both cases.
bool history_generation_shows(void*, UI_State* ui, const Audio_Generation_View& view, int64_t item_id) {
    const History_Editor& editor = editor_of(ui);
    return editor.id != 0 && (item_id == 0 || item_id == editor.id) && view.text == editor.source_text &&
           view.language == editor.source_language;
}

// Chunks of a preview count as the updated recording, so its play button turns into the pause
// button.
void history_generation_started(void*, UI_State* ui) { set_playing(ui, History_Playback::Updated); }

// History and vocabulary share one route, and anything not owned by History goes to the vocabulary
// side.
void route_saved_audio(void*, UI_State* ui, Speech_Event* event) {
    if (event->owner == Saved_Audio_Owner::History) poll_history_audio_event(ui, event);
    else poll_vocabulary_audio_event(ui, event);
}

// The History page shows the entry's text, and its translation still belongs to the source text in the editor:
// no spoken word is highlighted over a stale translation.
bool history_shows(void*, UI_State* ui, int64_t entry_id) {
    return ui->page == UI_Page::History && entry_id != 0 && editor_of(ui).id == entry_id &&
           !history_translation_stale(ui);
}

// With the editor closed there is no document to highlight in, and the caller gets null.
const Document* history_document(void*, UI_State* ui) {
    return history_editor_open(ui) ? history_editor_document(ui) : nullptr;
}

}  // namespace

// Has to run once ui->views exists and before speech answers are to reach this editor. The nullptr
// is the callbacks' unused first argument; they work on the ui passed to them.
void install_history_speech_routes(UI_State* ui) {
    Speech_View_State& speech = ui->views->speech;
    speech.routes.saved_audio = route_saved_audio;
    speech.routes.history_shows = history_shows;
    speech.routes.history_document = history_document;
    speech.owners_by_page[history_page] = Generation_Owner{nullptr, history_generation_pending,
                                                           history_generation_shows, history_generation_started};
}
