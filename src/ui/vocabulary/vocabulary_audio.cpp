// The word editor's "Pronunciation audio" section and the list rows' play buttons: the saved pronunciation
// loaded and played on demand, a new preview generated in the background (playable chunk by chunk while it
// is made), compared with the saved audio, saved with "Update audio" or thrown away with "Discard", and the
// "Include audio in Anki" check box. Requests go to the main speech controller; their events come back through
// the speech poll (`route_library_audio_event`), which matches them by request id, kind and card.
//
// UI thread only. At most one request of the section is pending (`request_id`); a row's load has its own id in
// the playback owner markers. Whatever a late event carries for a word that is no longer open is dropped.
#include <algorithm>

#include "app/app.h"
#include "app/provider_credentials.h"
#include "domain/unicode_properties.h"
#include "storage/speech_cache.h"
#include "ui/reader/reader_translate.h"
#include "ui/vocabulary/vocabulary.h"

namespace {

// The generation view, the playback binding and the slot in `owners_by_page` are all looked up by
// this number, so the three uses have to agree.
constexpr int64_t vocabulary_page = 1;

// These accessors hand out references into the state under `ui->views` without a null check, so
// the views must exist before they are called.
Vocabulary_Audio_State& audio_of(UI_State* ui) { return ui->views->vocabulary_audio; }
Vocabulary_Editor& editor_of(UI_State* ui) { return ui->views->vocabulary_editor; }
Playback_Owner_Markers& owners_of(UI_State* ui) { return ui->views->speech.owners; }
Audio_Generation_View& view_of(UI_State* ui) { return *audio_generation_view(ui, vocabulary_page); }

// Without an app the message is dropped, so callers need no check of their own.
void status(UI_State* ui, App_Status kind, std::string_view message) {
    if (ui->app) set_status(ui->app, kind, message);
}

// Returns a trimmed view rather than a copy. Code that needs the word beyond the next edit has to
// copy it, as `start_vocabulary_audio_request` does. Because of the trimming, a space typed after
// the word does not count as a change.
std::string_view editor_value(UI_State* ui, Input_Field field) {
    return trim_unicode_white_space(editor_of(ui).values[static_cast<size_t>(field)]);
}
std::string_view open_word(UI_State* ui) { return editor_value(ui, Input_Field::Vocabulary_Source); }
std::string_view open_language(UI_State* ui) { return editor_value(ui, Input_Field::Vocabulary_Source_Language); }

// Tells whether the card has a recording on record, not whether its bytes are loaded: `saved_wav`
// can still be empty while this is true.
bool has_saved_audio(UI_State* ui) { return !editor_of(ui).audio.relative_path.empty(); }

Speech_Controller* controller_of(UI_State* ui) { return ui->views->speech.controller; }
// A missing or unstarted controller counts as not idle, which keeps the buttons that need it
// disabled.
bool controller_idle(UI_State* ui) {
    const Speech_Controller* controller = controller_of(ui);
    return controller && controller->started && !controller->busy;
}

// `request_kind` keeps its last value after a request ends, so the id has to be tested too; the
// kind alone would report a finished update as still running.
bool update_pending(UI_State* ui) {
    const Vocabulary_Audio_State& audio = audio_of(ui);
    return audio.request_id != 0 && audio.request_kind == Speech_Request_Kind::Audio_Update;
}

// The section's playback: no highlight, owned by the Vocabulary page and the open card.
Speech_Highlight_Binding vocabulary_binding(int64_t card_id) {
    // The card id travels in `history_entry_id`, the binding's field for the entry that owns the
    // sound.
    Speech_Highlight_Binding binding;
    binding.page = vocabulary_page;
    binding.history_entry_id = card_id;
    return binding;
}

// Mode 1 is the saved audio, mode 2 the new preview, 0 neither. The marker tells whose sound it is
// and `playing` whether it still runs, so both are checked before a button turns into Stop.
bool playing_mode(UI_State* ui, int64_t mode) {
    return ui->views->speech.playback.playing && owners_of(ui).vocabulary_playback_mode == mode;
}

// The view holds ready chunks of the open word and language in the current voice.
bool view_has_chunks_for_word(UI_State* ui) {
    // Unlike `audio_view_matches_text`, this neither refreshes the view nor requires
    // `audio_view_partial`, so one ready chunk of the right word is enough.
    Audio_Generation_View& view = view_of(ui);
    return view.progress.ready_chunks > 0 && view.text == open_word(ui) && view.language == open_language(ui) &&
           audio_view_voice_current(ui, view);
}

void discard_generation(Repository* repository, const Speech_Job_Progress& progress) {
    // Both parts are needed to name a stored generation. A default-constructed progress has
    // neither, so callers may pass one when there is nothing to discard.
    if (progress.request_key.empty() || progress.generation_id.empty()) return;
    discard_speech_generation(repository, speech_generation_ref(progress.request_key, progress.generation_id));
}

}  // namespace

// If the views or the credentials state are absent the answer is true: the Generate button is not
// blocked for a key that nobody could look up.
bool audio_service_keys_present(const UI_State* ui) {
    const Credentials_State* credentials = ui->views ? ui->views->reader.credentials : nullptr;
    return !credentials || credentials->has_key;
}

// ---- Requests --------------------------------------------------------------------------------------------

bool vocabulary_audio_preview_current(UI_State* ui) {
    // The preview counts as current while the trimmed word and language equal the ones it was made
    // for. A preview of "cat" stays current when the field reads " cat ", becomes stale at "cats",
    // and is current again once the "s" is deleted.
    const Vocabulary_Audio_State& audio = audio_of(ui);
    return editor_of(ui).card_id != 0 && !audio.preview_wav.empty() && open_word(ui) == audio.preview_text &&
           open_language(ui) == audio.preview_language;
}

bool audio_view_matches_text(UI_State* ui, Audio_Generation_View* view, std::string_view text,
                             std::string_view language) {
    // The refresh comes first so that the tests below read up-to-date progress. The empty-text
    // test stops a blank word from matching a view whose text is blank too.
    refresh_audio_generation_view(ui, view);
    return !text.empty() && view->text == text && view->language == language && audio_view_partial(*view) &&
           audio_view_voice_current(ui, *view);
}

// The status line gets the message once; the copy in `error` stays in the section until a request
// is accepted, the preview is discarded or the editor is reset.
void vocabulary_audio_error(UI_State* ui, std::string_view text) {
    audio_of(ui).error = std::string(text);
    status(ui, App_Status::Error, text);
}

// Submits a load, preview or update for the open card. Nothing is recorded as pending until the
// controller has accepted the request, so a refusal leaves the old preview and view contents in
// place and adds just the error.
void start_vocabulary_audio_request(UI_State* ui, Speech_Request_Kind kind) {
    Vocabulary_Audio_State& audio = audio_of(ui);
    Vocabulary_Editor& editor = editor_of(ui);
    // A request id of 0 means none is pending. Starting a second one would overwrite the id, and
    // the first request's event would then no longer be matched.
    if (!ui->app || editor.card_id == 0 || audio.request_id != 0) return;
    if (kind == Speech_Request_Kind::Audio_Update) {
        // The update stores the preview's bytes under the card's present word, so a preview made
        // for other text must not get through.
        if (!vocabulary_audio_preview_current(ui)) {
            vocabulary_audio_error(ui, "Word or language changed. Generate a new preview before updating audio");
            return;
        }
        // Pending edits are saved before the audio is.
        if (!save_vocabulary_edit(ui)) return;
    }
    // Read after the save and copied, because the words are also kept as `request_text` and
    // `request_language`. The event handler compares them with the fields to detect an edit made
    // during generation.
    std::string word(open_word(ui));
    std::string language(open_language(ui));
    Speech_Request request;
    request.kind = kind;
    request.item_id = editor.card_id;
    request.owner = Saved_Audio_Owner::Vocabulary;
    request.text = word;
    request.language = language;
    if (kind == Speech_Request_Kind::Audio_Update) {
        // The request gets its own clone, so the section can free or replace its audio while the
        // request is still in flight.
        request.preview_audio = clone_card_audio(&audio.preview_audio);
        // Copied, not moved: if the update fails the preview is still there to play or retry, and
        // if it succeeds the same bytes become `saved_wav`.
        request.preview_wav = audio.preview_wav;
    } else {
        request.preview_audio = clone_card_audio(&editor.audio);
    }
    // Storage refuses the update when the saved audio changed meanwhile.
    if (editor.include_audio) request.expected_audio_key = editor.audio.cache_key;
    Audio_Generation_View& view = view_of(ui);
    // A preview continues an earlier generation when the view holds unfinished audio for this same
    // word, language and voice; otherwise it starts afresh.
    bool resume = kind == Speech_Request_Kind::Audio_Preview && audio_view_matches_text(ui, &view, word, language);
    request.continue_generation = resume;
    Speech_Submit_Result sent = speech_controller_submit_audio(controller_of(ui), &request);
    if (!sent.ok()) {
        vocabulary_audio_error(ui, sent.message);
        return;
    }
    // The old preview goes only once the new request is accepted. On a resume it is left alone,
    // since its finished chunks are reused. This has to happen before
    // `begin_audio_generation_view`, as the discard frees the same view that call sets up.
    if (kind == Speech_Request_Kind::Audio_Preview && !resume) discard_vocabulary_audio_preview(ui, true, false);
    audio.error.clear();
    audio.request_text = word;
    audio.request_language = language;
    // The id and kind are stored as a pair because `poll_vocabulary_audio_event` requires both to
    // match.
    audio.request_id = sent.id;
    audio.request_kind = kind;
    if (kind == Speech_Request_Kind::Audio_Preview)
        begin_audio_generation_view(ui, &view, sent.id, word, language, 0, Speech_Selection{});
    status(ui, App_Status::Ready,
           kind == Speech_Request_Kind::Audio_Update ? "Updating vocabulary audio in the background…"
                                                     : "Preparing vocabulary audio in the background…");
}

// Plays or stops one of the two recordings. Bytes already in memory play at once; otherwise the
// saved audio is loaded first, and a preview falls back on the chunks that are ready.
void play_vocabulary_audio(UI_State* ui, bool preview) {
    Vocabulary_Audio_State& audio = audio_of(ui);
    int64_t mode = preview ? 2 : 1;
    // The button toggles.
    if (playing_mode(ui, mode)) {
        stop_speech(ui);
        return;
    }
    std::string_view bytes;
    if (preview) {
        if (!vocabulary_audio_preview_current(ui)) {
            Audio_Generation_View& view = view_of(ui);
            // No whole preview exists for this word, but its generation view may have finished
            // chunks. Those are played through the controller under the same mode 2, so the button
            // stops them just like a finished preview.
            if (audio_generation_view_matches(ui, &view, open_word(ui), open_language(ui))) {
                if (speech_controller_submit_ready(ui, &view, vocabulary_page, editor_of(ui).card_id))
                    owners_of(ui).vocabulary_playback_mode = 2;
                else
                    vocabulary_audio_error(ui, "Could not play available pronunciation audio");
                return;
            }
            vocabulary_audio_error(ui, "Generate a preview for the current word and language first");
            return;
        }
        bytes = audio.preview_wav;
    } else {
        // The first click finds `saved_wav` empty and submits a load. Its event fills `saved_wav`
        // and calls this method again, which then plays the bytes. Later clicks skip the load
        // until the editor state is reset.
        if (audio.saved_wav.empty()) {
            // The load's event plays it.
            start_vocabulary_audio_request(ui, Speech_Request_Kind::Audio_Load);
            return;
        }
        bytes = audio.saved_wav;
    }
    if (!play_wav_bytes(ui, bytes, "", "", Speech_Selection{}, vocabulary_binding(editor_of(ui).card_id), 0)) {
        vocabulary_audio_error(ui, "Could not play pronunciation audio");
        return;
    }
    // Set after playback has started, so a failed start does not leave the button claiming a sound
    // that is not there.
    owners_of(ui).vocabulary_playback_mode = mode;
    status(ui, App_Status::Ready, preview ? "Playing new audio preview (not saved)" : "Playing current saved audio");
}

// Drops the preview held in memory. `free_view` also releases the generation view with its chunks,
// and `keep_playback` lets a preview that is sounding run on. The stored generation is not touched
// here.
void discard_vocabulary_audio_preview(UI_State* ui, bool free_view, bool keep_playback) {
    Vocabulary_Audio_State& audio = audio_of(ui);
    Playback_Owner_Markers& owners = owners_of(ui);
    // Saved audio, mode 1, keeps playing: throwing away the preview does not concern it.
    if (owners.vocabulary_playback_mode == 2 && !keep_playback) {
        stop_audio_playback(ui);
        owners.vocabulary_playback_mode = 0;
        owners.vocabulary_row_request_id = 0;
        owners.vocabulary_row_card_id = 0;
    }
    audio.preview_wav.clear();
    free_card_audio(&audio.preview_audio);
    audio.preview_text.clear();
    audio.preview_language.clear();
    if (free_view) free_audio_generation_view(&view_of(ui));
    audio.preview_progress = Speech_Job_Progress{};
}

// The Discard action: removes the stored generations as well as the preview in memory, and leaves
// the card's saved audio alone.
void discard_vocabulary_audio(UI_State* ui) {
    Vocabulary_Audio_State& audio = audio_of(ui);
    Repository* repository = ui->app ? ui->app->repository : nullptr;
    // Both records are read before the next call wipes them. The view and the finished preview
    // each keep their own progress, so each one's generation is discarded.
    discard_generation(repository, view_of(ui).progress);
    discard_generation(repository, audio.preview_progress);
    discard_vocabulary_audio_preview(ui, true, false);
    audio.error.clear();
}

// Returns the section to its initial state, stopping saved audio as well as a preview. Stored
// generations are kept, which is what lets an unfinished one be restored when the word is drawn
// again.
void reset_vocabulary_audio_editor(UI_State* ui) {
    Playback_Owner_Markers& owners = owners_of(ui);
    if (owners.vocabulary_playback_mode != 0) {
        stop_audio_playback(ui);
        owners.vocabulary_playback_mode = 0;
        owners.vocabulary_row_request_id = 0;
        owners.vocabulary_row_card_id = 0;
    }
    // The generation view lives outside `Vocabulary_Audio_State`, so the assignment below would
    // not release it. That assignment also zeroes `request_id`, so the event of a request still
    // running finds no match.
    discard_vocabulary_audio_preview(ui, true, false);
    audio_of(ui) = Vocabulary_Audio_State{};
}

bool vocabulary_audio_update_pending(UI_State* ui) { return update_pending(ui); }

// ---- Status and layout -----------------------------------------------------------------------------------

std::string_view vocabulary_audio_status_text(UI_State* ui) {
    // A pending request decides the text first, then an error, then unfinished chunks, then the
    // finished preview. An error is returned as a view of `audio.error` and is valid only until
    // that string changes.
    Vocabulary_Audio_State& audio = audio_of(ui);
    Audio_Generation_View& view = view_of(ui);
    if (audio.request_id != 0) {
        switch (audio.request_kind) {
        case Speech_Request_Kind::Audio_Load: return "Loading current audio…";
        case Speech_Request_Kind::Audio_Update: return "Updating saved audio…";
        default:
            // Chunks arrive while the request runs, so the view is refreshed before its label is
            // made.
            refresh_audio_generation_view(ui, &view);
            return frame_string(ui, audio_readiness_label(view));
        }
    }
    bool matches = audio_view_matches_text(ui, &view, open_word(ui), open_language(ui));
    if (audio.error.empty()) {
        if (matches) return frame_string(ui, audio_readiness_label(view));
        if (audio.preview_wav.empty())
            return has_saved_audio(ui) ? "Current audio is saved. Generate a fresh preview to compare."
                                       : "No saved audio. Generate a preview to hear it first.";
        return vocabulary_audio_preview_current(ui) ? "New preview ready — not saved."
                                                    : "Word or language changed. Generate a new preview.";
    }
    // When a generation failed part way, the readiness label follows the error, so the user sees
    // that some chunks can still be played. With no chunks, or with all of them done, the error
    // stands alone.
    if (view.progress.ready_chunks == 0 || view.progress.complete) return audio.error;
    return frame_format(ui, "%s %s", audio.error.c_str(), std::string(frame_string(ui, audio_readiness_label(view))).c_str());
}

// ---- The section -----------------------------------------------------------------------------------------

int32_t draw_vocabulary_audio_section(UI_State* ui, int32_t x, int32_t y, int32_t width) {
    Vocabulary_Audio_State& audio = audio_of(ui);
    Vocabulary_Editor& editor = editor_of(ui);
    App* app = ui->app;
    // An unfinished preview of this word (the editor was closed meanwhile) comes back as "Generate remaining".
    if (audio.request_id == 0 && editor.card_id != 0)
        restore_audio_generation_view(ui, &view_of(ui), open_word(ui), open_language(ui), 0,
                                      Speech_Request_Kind::Audio_Preview, Saved_Audio_Owner::Vocabulary,
                                      editor.card_id, editor.audio.cache_key);
    // Made before the layout, which takes the text as an input.
    std::string_view status_text = vocabulary_audio_status_text(ui);
    Audio_Toolbar_Layout layout = audio_generation_toolbar_layout(ui, x, y, width, status_text);
    audio.buttons = {layout.generate, layout.current, layout.updated, layout.update, layout.discard};
    draw_ui_icon(ui, UI_Icon::Speaker, Rect{layout.title.x, layout.title.y + 4, 18, 18}, ui_colour(ui, 19));
    draw_text(ui, ui->renderer, "Pronunciation audio", static_cast<float>(layout.title.x + 26),
              static_cast<float>(layout.title.y), ui_colour(ui, 15), Font_Size::Small, 0);
    draw_text(ui, ui->renderer, status_text, static_cast<float>(layout.status.x),
              static_cast<float>(layout.status.y), ui_colour(ui, audio.error.empty() ? 16 : 24), Font_Size::Small,
              layout.status.width);

    bool has_saved = has_saved_audio(ui);
    bool pending = audio.request_id != 0;
    bool updating = update_pending(ui);
    // `current` stands for a finished preview of the open word and `resumable` for an unfinished
    // one. Update audio needs the first; the second only changes what Generate offers.
    bool current = vocabulary_audio_preview_current(ui);
    Audio_Generation_View& view = view_of(ui);
    bool resumable = audio_view_matches_text(ui, &view, open_word(ui), open_language(ui));
    auto tooltip = [&](std::string_view label) { return layout.compact ? label : std::string_view(); };

    // Generate.
    std::string_view generate_label = "Generate audio";
    // The order matters: a word with saved audio and a half-made preview shows "Generate
    // remaining", not "Regenerate audio", because `resumable` is tested first.
    if (pending && audio.request_kind == Speech_Request_Kind::Audio_Preview) generate_label = "Generating…";
    else if (resumable) generate_label = "Generate remaining";
    else if (has_saved || !audio.preview_wav.empty()) generate_label = "Regenerate audio";
    bool keys = audio_service_keys_present(ui);
    bool disabled_mode = app && app->settings.provider_mode == Provider_Mode::Disabled;
    bool provider = app && app->speech.synthesize;
    // The compact layout uses the label as the tooltip. The branches below replace it with the
    // first reason that blocks generation, or with the note on reused chunks.
    std::string_view generate_tip = tooltip(generate_label);
    if (disabled_mode)
        generate_tip = "Translation services are disabled. Select API keys in Settings to enable translation, "
                       "dictionary lookups and new audio.";
    else if (!keys)
        generate_tip = "Add your API keys in Settings to generate audio. Playing saved audio still works.";
    else if (!provider)
        generate_tip = "Configure a speech provider in Settings to generate audio.";
    else if (generate_label == "Generate remaining")
        generate_tip = "Generate remaining audio. Completed chunks are kept and reused.";
    bool generate_enabled = controller_idle(ui) && !pending && provider && !disabled_mode && keys;
    bool generate = clipped_button(ui, layout.generate, generate_label, UI_Icon::Audio_Generate, layout.compact,
                                   false, generate_enabled, generate_tip, 0);

    // Play current.
    bool saved_playing = playing_mode(ui, 1);
    std::string_view current_label = saved_playing ? "Stop current" : "Play current";
    // Loaded bytes can be played even while the controller is busy. Without them a click has to
    // submit a load, which needs an idle controller and no pending request.
    bool current_enabled = has_saved && (!audio.saved_wav.empty() || (controller_idle(ui) && !pending));
    bool play_current = clipped_button(
        ui, layout.current, current_label, saved_playing ? UI_Icon::Stop : UI_Icon::Play_Current, layout.compact,
        false, current_enabled, layout.compact ? frame_format(ui, "%.*s audio", int(current_label.size()), current_label.data()) : "", 0);

    // Play updated.
    bool preview_playing = playing_mode(ui, 2);
    std::string_view updated_label = preview_playing ? "Stop updated" : "Play updated";
    bool chunks = view_has_chunks_for_word(ui);
    // `preview_playing` keeps the button usable as Stop after the word was edited and the preview
    // no longer matches. During an update it is off, because success moves the preview's bytes to
    // the saved slot.
    bool updated_enabled = (current || chunks || preview_playing) && !updating;
    std::string_view updated_tip;
    if (chunks && !view.progress.complete)
        updated_tip = frame_format(ui, "%.*s audio. Play completed chunks while the remaining audio is generated.",
                                   int(updated_label.size()), updated_label.data());
    else if (layout.compact)
        updated_tip = frame_format(ui, "%.*s audio", int(updated_label.size()), updated_label.data());
    bool play_updated =
        clipped_button(ui, layout.updated, updated_label, preview_playing ? UI_Icon::Stop : UI_Icon::Play_Updated,
                       layout.compact, false, updated_enabled, updated_tip, 0);

    // Update audio.
    bool update = clipped_button(ui, layout.update, "Update audio", UI_Icon::Save, layout.compact, false,
                                 controller_idle(ui) && !pending && current,
                                 layout.compact ? "Update audio (save the new preview)" : "", 5);

    // Discard.
    bool has_chunks = view.progress.ready_chunks > 0 || !view.parts.empty();
    // Chunks alone are enough to enable Discard, so a generation that never finished can be thrown
    // away too.
    bool discard = clipped_button(ui, layout.discard, "Discard", UI_Icon::Clear, layout.compact, false,
                                  (!audio.preview_wav.empty() || has_chunks) && !pending,
                                  layout.compact ? "Discard updated audio (keep saved audio)" : "", 0);

    bool include = checkbox(ui, Rect{layout.include_audio.x, layout.include_audio.y, layout.include_audio.width, 28}, "Include audio in Anki",
                            editor.include_audio, has_saved && !updating);
    // The hint is drawn only if it fits in the section. With `y` 100 and a height of 120 the limit
    // is 220, so a hint at 204 that is 18 high ends at 222 and is left out.
    if (layout.hint.y + layout.hint.height <= y + layout.height)
        draw_text(ui, ui->renderer, "Uses your configured speech provider. Only Update audio saves the new preview.",
                  static_cast<float>(layout.hint.x), static_cast<float>(layout.hint.y), ui_colour(ui, 16),
                  Font_Size::Small, layout.hint.width);

    // At most one action per frame.
    if (include) {
        // `include` reports a click, not the box's value, so the flag is flipped here and marked
        // as a pending edit.
        editor.include_audio = !editor.include_audio;
        mark_vocabulary_edit_dirty(ui, Card_Edit_Field::Audio);
    } else if (discard) {
        discard_vocabulary_audio(ui);
    } else if (update) {
        start_vocabulary_audio_request(ui, Speech_Request_Kind::Audio_Update);
    } else if (play_updated) {
        play_vocabulary_audio(ui, true);
    } else if (play_current) {
        play_vocabulary_audio(ui, false);
    } else if (generate) {
        start_vocabulary_audio_request(ui, Speech_Request_Kind::Audio_Preview);
    }
    return layout.height;
}

// ---- List rows ------------------------------------------------------------------------------------------

bool vocabulary_row_audio_busy(UI_State* ui, int64_t card_id) {
    // A row is busy in two phases: loading, with a request id set, and playing, with the id back
    // at 0 and only the card id left. Card id 0 is refused because it would equal the cleared
    // marker.
    const Playback_Owner_Markers& owners = owners_of(ui);
    return card_id != 0 && owners.vocabulary_row_card_id == card_id &&
           (owners.vocabulary_row_request_id != 0 || ui->views->speech.playback.playing);
}

// Stops the row if it is loading or playing, otherwise requests its saved audio;
// `take_row_audio_event` starts the sound when the load returns.
void toggle_vocabulary_row_audio(UI_State* ui, const Card& card) {
    Playback_Owner_Markers& owners = owners_of(ui);
    if (vocabulary_row_audio_busy(ui, card.id)) {
        stop_audio_playback(ui);
        // Clearing the id also cancels a load in flight as far as the row is concerned: its event
        // no longer matches, so the sound does not start after the user pressed stop.
        owners.vocabulary_row_request_id = 0;
        owners.vocabulary_row_card_id = 0;
        status(ui, App_Status::Ready, "Pronunciation stopped");
        return;
    }
    Speech_Request request;
    request.kind = Speech_Request_Kind::Audio_Load;
    request.item_id = card.id;
    request.owner = Saved_Audio_Owner::Vocabulary;
    request.text = card.source_text;
    request.language = card.source_language;
    request.preview_audio = clone_card_audio(&card.audio);
    Speech_Submit_Result sent = speech_controller_submit_audio(controller_of(ui), &request);
    if (!sent.ok()) {
        status(ui, App_Status::Error, sent.message);
        return;
    }
    // Whatever was playing is stopped only after the request is accepted, so a refused click does
    // not cut it off. The new ids then replace those of any other row, whose late event is
    // ignored.
    stop_audio_playback(ui);
    owners.vocabulary_row_request_id = sent.id;
    owners.vocabulary_row_card_id = card.id;
}

// ---- Events ---------------------------------------------------------------------------------------------

namespace {

// A row's load: plays the card's saved audio when the page is still shown. True when the event was the row's.
bool take_row_audio_event(UI_State* ui, Speech_Event* event) {
    Playback_Owner_Markers& owners = owners_of(ui);
    // An id of 0 must be refused first, since a cleared marker is 0 as well. Returning false
    // passes the event on to the section's own matching.
    if (event->id == 0 || event->id != owners.vocabulary_row_request_id ||
        event->kind != Speech_Request_Kind::Audio_Load || event->owner != Saved_Audio_Owner::Vocabulary ||
        event->item_id != owners.vocabulary_row_card_id)
        return false;
    // Both markers are cleared whatever the outcome, so a failed load does not leave the row busy.
    // The card id is put back below only if playback starts.
    owners.vocabulary_row_request_id = 0;
    owners.vocabulary_row_card_id = 0;
    // The event belonged to the row, so it is reported as taken even though nothing is played on
    // another page.
    if (ui->page != UI_Page::Vocabulary) return true;
    if (!event->error.ok()) {
        status(ui, App_Status::Error,
               event->error.message.empty() ? "Could not load saved pronunciation audio" : event->error.message);
    } else if (play_wav_bytes(ui, event->wav, "", "", Speech_Selection{}, vocabulary_binding(event->item_id), 0)) {
        owners.vocabulary_row_card_id = event->item_id;
        status(ui, App_Status::Ready, "Playing saved pronunciation");
    } else {
        status(ui, App_Status::Error, "Could not play saved pronunciation audio");
    }
    return true;
}

}  // namespace

// Rows get the first look at an event; the rest is matched against the section's pending request
// and the open card. Bytes and card audio are moved out of the event.
void poll_vocabulary_audio_event(UI_State* ui, Speech_Event* event) {
    if (take_row_audio_event(ui, event)) return;
    Vocabulary_Audio_State& audio = audio_of(ui);
    Vocabulary_Editor& editor = editor_of(ui);
    // A saved recording changed the vocabulary, whoever asked for it.
    if (event->kind == Speech_Request_Kind::Audio_Update && event->error.ok()) refresh_reader_saved_marks(ui);
    if (event->id == 0 || event->id != audio.request_id || event->kind != audio.request_kind ||
        event->item_id != editor.card_id)
        return;
    // Cleared before anything else so that each outcome, including an error, frees the section for
    // its next request.
    audio.request_id = 0;
    // Runs before the error check, so a failed generation closes its view too and the chunks it
    // completed stay available.
    if (event->kind == Speech_Request_Kind::Audio_Preview) finish_audio_generation_view(&view_of(ui), *event);
    std::string text = std::move(audio.request_text);
    std::string language = std::move(audio.request_language);
    audio.request_text.clear();
    audio.request_language.clear();
    if (!event->error.ok()) {
        vocabulary_audio_error(ui, event->error.message.empty() ? "Could not prepare vocabulary audio"
                                                                : event->error.message);
        return;
    }
    switch (event->kind) {
    case Speech_Request_Kind::Audio_Load:
        audio.saved_wav = std::move(event->wav);
        event->wav.clear();
        play_vocabulary_audio(ui, false);
        break;
    case Speech_Request_Kind::Audio_Update:
        // Either mode is stopped, because both byte buffers are about to change.
        if (owners_of(ui).vocabulary_playback_mode != 0) stop_audio_playback(ui);
        // Card audio is released by hand: the old one is freed before it is overwritten, and the
        // event's is blanked after the move so that it has a single owner.
        free_card_audio(&editor.audio);
        editor.audio = std::move(event->card_audio);
        event->card_audio = Card_Audio{};
        editor.include_audio = true;
        // The preview just saved becomes the loaded saved audio, so Play current needs no new
        // load. This must come before the discard, which clears `preview_wav`.
        audio.saved_wav = std::move(audio.preview_wav);
        audio.preview_wav.clear();
        discard_vocabulary_audio_preview(ui, true, false);
        status(ui, App_Status::Ready, "Vocabulary audio updated");
        break;
    case Speech_Request_Kind::Audio_Preview: {
        // The fields can be edited while the audio is being made. Audio for "cat" that arrives
        // when the field says "dog" is not taken as the preview.
        if (text != open_word(ui) || language != open_language(ui)) {
            vocabulary_audio_error(ui, "Word or language changed while generating. Generate a new preview");
            break;
        }
        const Audio_Playback& playback = ui->views->speech.playback;
        // True when the sound now playing consists of chunks of this very generation. Id 0 is
        // excluded because it marks playback that belongs to none.
        bool view_playing = playback.playing && playback.highlight.generation_request_id != 0 &&
                            playback.highlight.generation_request_id == view_of(ui).request_id;
        // The view stays, as it holds the chunks of the preview that just arrived, and their
        // playback may run on. An older preview that is still sounding is stopped.
        discard_vocabulary_audio_preview(ui, false, view_playing);
        // Assigned after the discard, which resets it. `discard_vocabulary_audio` later needs it
        // to find the stored generation.
        audio.preview_progress = event->progress;
        audio.preview_wav = std::move(event->wav);
        event->wav.clear();
        audio.preview_text = std::move(text);
        audio.preview_language = std::move(language);
        audio.preview_audio.mime_type = "audio/wav";
        audio.preview_audio.voice_id = event->voice_id;
        audio.preview_audio.locale = event->voice_locale;
        audio.preview_audio.rate_percent = 0;
        // Counted from `preview_wav`, since the event's buffer has been emptied by now.
        audio.preview_audio.byte_count = static_cast<int64_t>(audio.preview_wav.size());
        status(ui, App_Status::Ready,
               "Audio preview ready. Compare it with the current audio, then choose Update audio to save");
        break;
    }
    default: break;
    }
}

// ---- Routes ---------------------------------------------------------------------------------------------

namespace {

// The Vocabulary page as the owner of its generation view's ready-part playback.
void vocabulary_generation_pending(void*, UI_State* ui, uint64_t id) {
    // Ready-part playback thus occupies the section's single request slot, which disables the
    // buttons that need it free. An id of 0 releases the slot and leaves the kind as it was.
    Vocabulary_Audio_State& audio = audio_of(ui);
    audio.request_id = id;
    if (id != 0) audio.request_kind = Speech_Request_Kind::Audio_Preview;
}

// An `item_id` of 0 matches whichever card is open; other ids must equal it. With no card open the
// answer is no.
bool vocabulary_generation_shows(void*, UI_State* ui, const Audio_Generation_View& view, int64_t item_id) {
    int64_t card = editor_of(ui).card_id;
    return card != 0 && (item_id == 0 || item_id == card) && view.text == open_word(ui) &&
           view.language == open_language(ui);
}

void vocabulary_generation_started(void*, UI_State* ui) { owners_of(ui).vocabulary_playback_mode = 2; }

// Events for other owners of saved audio are ignored here.
void route_saved_audio(void*, UI_State* ui, Speech_Event* event) {
    if (event->owner == Saved_Audio_Owner::Vocabulary) poll_vocabulary_audio_event(ui, event);
}

}  // namespace

// Has to run before speech events are polled, or the section and the rows do not receive theirs.
// The null is the context pointer, which these callbacks ignore because they find their state
// through `ui`.
void install_library_speech_routes(UI_State* ui) {
    Speech_View_State& speech = ui->views->speech;
    speech.routes.saved_audio = route_saved_audio;
    speech.owners_by_page[vocabulary_page] =
        Generation_Owner{nullptr, vocabulary_generation_pending, vocabulary_generation_shows,
                         vocabulary_generation_started};
}
