// The History editor's segments and their audio: why a segment cannot be played from the saved or the updated
// recording or saved on its own, playing one segment of either recording (loading the saved one first when
// needed), saving one re-recorded segment into the saved recording, a regenerated segment becoming the
// updated recording, the slots through which the speech views reach all of this, and the markers of segments
// whose audio changed and is not saved.
#include <algorithm>

#include "app/speech_segments.h"
#include "ui/history/history_audio.h"
#include "ui/history/history_editor.h"
#include "ui/reader/reader_state.h"
#include "ui/speech/speech_views.h"

namespace {

constexpr const char* message_select = "Select a History segment first.";
constexpr const char* message_save_running = "Wait for the audio save to finish.";
constexpr const char* message_no_updated = "Generate updated audio for this capture first.";
// Returned for three different failures: the segment has no range, the timing was made for other
// text, or the timing cannot play that range.
constexpr const char* message_boundary =
    "This boundary has no separate audio timing. A line inside one spoken word cannot be replayed separately. Try "
    "the surrounding sentence or regenerate full audio.";
constexpr const char* message_wait_for_load = "Wait for the audio worker before loading the original recording.";
constexpr const char* marker_tooltip =
    "Unsaved audio update. Right-click to compare original/updated audio or save only this segment.";

History_Editor& editor_of(UI_State* ui) { return ui->views->history_editor; }
History_Audio_Editor& audio_of(UI_State* ui) { return ui->views->history_audio; }
// The segment that the reasons, the playback and the save act on. It is the reader's own menu
// record, and the procedures here read or move it before they call `reset_translation_edit`.
Segment_Target& menu_target(UI_State* ui) { return ui->views->reader.segment_menu; }

// `request_kind` counts only while a request is pending, so both are tested.
bool request_pending(UI_State* ui, Speech_Request_Kind kind) {
    const History_Audio_Editor& audio = audio_of(ui);
    return history_audio_request_pending(ui) && audio.request_kind == kind;
}

bool has_saved_recording(UI_State* ui) { return !editor_of(ui).saved_audio.relative_path.empty(); }

// The controller could take a load of the saved recording now.
bool worker_free(UI_State* ui) {
    const Speech_Controller* controller = ui->views->speech.controller;
    return controller && controller->started && !controller->busy;
}

// The playback state is held twice, as the enum here and as a number among the speech owners.
// Setting it through this procedure keeps the two equal.
void set_playing(UI_State* ui, History_Playback playback) {
    audio_of(ui).playback = playback;
    ui->views->speech.owners.history_playback = int64_t(playback);
}

void show_status(UI_State* ui, App_Status kind, std::string_view message) {
    if (ui->app) set_status(ui->app, kind, message);
}

// The menu target waits for the saved recording: it moves into the segment-playback slot and a load is queued;
// when nothing could be queued the slot is emptied again.
void load_saved_then_play(UI_State* ui) {
    History_Audio_Editor& audio = audio_of(ui);
    // The move comes before the reset, so the waiting slot already holds the segment when the
    // menu's edit is closed.
    move_segment_target(&audio.segment_playback, &menu_target(ui));
    reset_translation_edit(ui);
    start_history_audio_request(ui, Speech_Request_Kind::Audio_Load);
    // The start call's outcome is read from the pending state: if no load is pending afterwards,
    // nothing would ever serve the slot. Left active, it would be played by the next
    // `play_waiting_history_segment`, long after the click.
    if (!request_pending(ui, Speech_Request_Kind::Audio_Load)) free_segment_target(&audio.segment_playback);
}

// ---- The speech views' slots ------------------------------------------------------------------------------

bool slot_save_pending(void*, UI_State* ui) { return history_audio_save_pending(ui); }

// A new segment needs a recording of the current text to go into: either a preview that matches,
// or the saved recording while the source text is unedited.
bool slot_can_regenerate(void*, UI_State* ui) {
    const History_Editor& editor = editor_of(ui);
    return history_audio_preview_matches(ui) ||
           (has_saved_recording(ui) && editor.source_text == editor.saved_source_text);
}

// Returns false and leaves `*out` untouched when the editor has no capture (id 0). On success
// `out->audio` points into the editor's own records, so later changes to those records show
// through it.
bool slot_recording(void*, UI_State* ui, Segment_Recording* out) {
    History_Editor& editor = editor_of(ui);
    History_Audio_Editor& audio = audio_of(ui);
    if (editor.id == 0) return false;
    *out = Segment_Recording{};
    out->document = shown_history_document(ui);
    out->text = editor.source_text;
    out->item_id = editor.id;
    // A matching preview wins over the saved recording. Replacing a second segment therefore
    // starts from the recording that already holds the first replacement instead of losing it.
    if (history_audio_preview_matches(ui)) {
        out->wav = audio.updated_wav;
        out->alignment_json = audio.updated_timing.alignment_json;
        out->audio = &audio.updated_audio;
    } else {
        // The saved recording; when it is not loaded the speech thread reads its file and timings.
        out->wav = audio.current_wav;
        out->alignment_json = audio.current_timing.alignment_json;
        out->audio = &editor.saved_audio;
    }
    return true;
}

void slot_replaced(void*, UI_State* ui, const Segment_Target& target, Speech_Event* event) {
    accept_history_segment_replacement(ui, target, event);
}

void slot_word_source(void*, UI_State* ui, bool updated, Word_Playback_Source* out) {
    *out = history_word_playback_source(ui, updated);
}

// Only a pending load of the saved recording is stopped here; a pending segment save or other
// request is left running.
void slot_before_updated_playback(void*, UI_State* ui) {
    if (request_pending(ui, Speech_Request_Kind::Audio_Load)) stop_history_playback(ui);
}

void slot_playing(void*, UI_State* ui, bool updated) {
    set_playing(ui, updated ? History_Playback::Updated : History_Playback::Current);
}

void slot_load_then_play(void*, UI_State* ui) { load_saved_then_play(ui); }

}  // namespace

// =====================================================================================================
// What the reasons read
// =====================================================================================================

const Document* shown_history_document(UI_State* ui) {
    // While the result pane draws the History text the App's document is the History document (History
    // documents have negative ids, Reader documents positive ones).
    const History_Editor& editor = editor_of(ui);
    // With `document_generation` -3 and an App document of id -3 the App's document is returned. A
    // generation of 0 or above, or a different id, falls back to the editor's own document.
    if (ui->app && editor.document_generation < 0 && ui->app->document.id == editor.document_generation)
        return &ui->app->document;
    return history_editor_document(ui);
}

// The range is measured in the source text as it stands in the editor, not in the saved text.
// Before using it on a recording, callers must know that the recording's spoken text is the same.
Segment_Range history_segment_audio_range(UI_State* ui, int64_t segment_index) {
    if (!ui->views) return {};
    return segment_source_range(shown_history_document(ui), editor_of(ui).source_text, segment_index);
}

// Despite the name the result is a reason, as in the procedures below: empty means the segment can
// be played, otherwise it is the message to show. The updated and the original timing each have
// their own memo in the menu target, so a caller must pass the one that belongs to `timing`.
std::string segment_boundary_has_timing(UI_State* ui, const Speech_Timing& timing, Segment_Timing_Memo* memo) {
    const History_Editor& editor = editor_of(ui);
    Segment_Range range = history_segment_audio_range(ui, menu_target(ui).segment_index);
    // The texts are compared before the timing is searched because the range holds offsets into
    // the source text. After one inserted character the same offsets would select different spoken
    // words.
    if (!range.ok || timing.spoken_text != editor.source_text ||
        !segment_timing_playable(memo, timing.spoken_text, timing.alignment_json, range.start, range.end)) {
        return message_boundary;
    }
    return "";
}

// The change ranges mean something only for the text and preview they were noted against, so if
// either no longer matches the answer is false, whatever the ranges say.
bool history_audio_edit_overlaps(UI_State* ui, int64_t start, int64_t end) {
    return history_audio_matches_text(ui) && history_audio_preview_matches(ui) &&
           history_audio_ranges_overlap(audio_of(ui).changes.ranges, start, end);
}

// Empty means the segment can be played, or for the saved recording that it can at least be
// loaded. The updated recording is already in memory, so a busy worker does not block it.
std::string audio_comparison_unavailable_reason(UI_State* ui, bool updated) {
    if (!ui->views || ui->page != UI_Page::History || !translation_edit_active(ui)) return message_select;
    if (history_audio_save_pending(ui)) return message_save_running;
    History_Editor& editor = editor_of(ui);
    History_Audio_Editor& audio = audio_of(ui);
    Segment_Target& target = menu_target(ui);
    if (updated) {
        if (!history_audio_preview_matches(ui)) return message_no_updated;
        return segment_boundary_has_timing(ui, audio.updated_timing, &target.updated_timing);
    }
    if (editor.source_text != editor.saved_source_text)
        return "Save source text changes before comparing with the original recording.";
    if (!has_saved_recording(ui)) return "No original recording is saved.";
    // Only a loaded recording can have its boundary checked. For one still on disk the reason
    // stays empty if the worker is free, and `play_history_audio_range` finds a bad boundary after
    // the load.
    if (!audio.current_wav.empty()) return segment_boundary_has_timing(ui, audio.current_timing, &target.original_timing);
    if (!worker_free(ui)) return message_wait_for_load;
    return "";
}

// Asks for more than playing the updated segment does: a saved recording to write into, unedited
// source text, a free worker with no History request pending, and an unsaved change inside this
// segment. `save_history_segment_audio` relies on these checks and does not repeat them.
std::string segment_audio_save_unavailable_reason(UI_State* ui) {
    if (!ui->views || ui->page != UI_Page::History || !translation_edit_active(ui)) return message_select;
    if (history_audio_save_pending(ui)) return message_save_running;
    if (!history_audio_preview_matches(ui)) return message_no_updated;
    History_Editor& editor = editor_of(ui);
    History_Audio_Editor& audio = audio_of(ui);
    Segment_Target& target = menu_target(ui);
    std::string boundary = segment_boundary_has_timing(ui, audio.updated_timing, &target.updated_timing);
    if (!boundary.empty()) return boundary;
    if (editor.source_text != editor.saved_source_text)
        return "Save source text changes before saving only a segment's audio.";
    if (!has_saved_recording(ui)) return "Save a full recording before saving individual audio segments.";
    if (!worker_free(ui) || history_audio_request_pending(ui)) return "Wait for the audio worker before saving.";
    Segment_Range range = history_segment_audio_range(ui, target.segment_index);
    // With one changed range from 40 to 60, a segment from 50 to 80 can be saved, while one from 0
    // to 30 gets the message below.
    if (range.ok && history_audio_edit_overlaps(ui, range.start, range.end)) return "";
    return "This segment has no unsaved audio changes.";
}

// Failure is reported in `source.message`; the caller may use the other fields only when it is
// empty. No segment boundary is tested here, only that the recording's whole spoken text equals
// the source text.
Word_Playback_Source history_word_playback_source(UI_State* ui, bool updated) {
    Word_Playback_Source source;
    if (history_audio_save_pending(ui)) {
        source.message = message_save_running;
        return source;
    }
    History_Editor& editor = editor_of(ui);
    History_Audio_Editor& audio = audio_of(ui);
    source.document = shown_history_document(ui);
    if (updated) {
        if (!history_audio_preview_matches(ui)) source.message = message_no_updated;
        else if (audio.updated_timing.spoken_text != editor.source_text)
            source.message = "The updated recording does not match the source text.";
        if (!source.message.empty()) return source;
        source.spoken_text = audio.updated_timing.spoken_text;
        source.wav = audio.updated_wav;
        source.alignment_json = audio.updated_timing.alignment_json;
        return source;
    }
    if (editor.source_text != editor.saved_source_text) {
        source.message = "Save source text changes before playing the original recording.";
    } else if (!has_saved_recording(ui)) {
        source.message = "No original recording is saved.";
    } else if (!audio.current_wav.empty()) {
        if (audio.current_timing.spoken_text != editor.source_text) {
            source.message = "The original recording does not match the source text.";
        } else {
            source.spoken_text = audio.current_timing.spoken_text;
            source.wav = audio.current_wav;
            source.alignment_json = audio.current_timing.alignment_json;
        }
    } else if (!worker_free(ui) || history_audio_request_pending(ui)) {
        source.message = message_wait_for_load;
    } else {
        // No message is set, but `wav` and `alignment_json` are not filled either: the recording
        // has to be loaded before it can be heard.
        source.spoken_text = editor.source_text;  // playable once loaded
    }
    return source;
}

// =====================================================================================================
// Playing one segment
// =====================================================================================================

void play_history_audio_range(UI_State* ui, int64_t segment_index, bool updated) {
    History_Editor& editor = editor_of(ui);
    History_Audio_Editor& audio = audio_of(ui);
    std::string_view wav = updated ? audio.updated_wav : audio.current_wav;
    const Speech_Timing& timing = updated ? audio.updated_timing : audio.current_timing;
    const Document* document = shown_history_document(ui);
    // The range is computed on the recording's spoken text because the audio is cut by it. The
    // equality test that follows makes sure it names the same passage in the editor.
    Segment_Range range = segment_source_range(document, timing.spoken_text, segment_index);
    if (!range.ok || timing.spoken_text != editor.source_text) {
        history_audio_error(ui, "Audio timings do not match the selected segment");
        return;
    }
    Sentence_Audio cut = extract_sentence_audio(timing.spoken_text, range.start, range.end, wav, timing.alignment_json);
    if (!cut.error.empty()) {
        history_audio_error(ui, cut.error);
        return;
    }
    // The end is exclusive: a range from 12 to 20 takes 8 bytes starting at offset 12.
    std::string_view spoken =
        std::string_view(timing.spoken_text).substr(size_t(range.start), size_t(range.end - range.start));
    if (!play_segment_recording(ui, *document, segment_index, cut.wav, cut.alignment_json, spoken,
                                int64_t(UI_Page::History), editor.id)) {
        history_audio_error(ui, "Could not play segment audio");
        return;
    }
    // Set only once playback has started, so each failure above leaves the previous playback state
    // as it was.
    set_playing(ui, updated ? History_Playback::Updated : History_Playback::Current);
    show_status(ui, App_Status::Ready,
                updated ? "Playing updated segment audio (not saved)" : "Playing original segment audio");
}

// The reason is evaluated again here, so a call made while the segment is unavailable does
// nothing. Past that check, an original recording with no audio in memory is the one case that
// goes through a load.
void play_history_segment_audio(UI_State* ui, bool updated) {
    if (!ui->views || !audio_comparison_unavailable_reason(ui, updated).empty()) return;
    if (updated || !audio_of(ui).current_wav.empty()) {
        play_history_audio_range(ui, menu_target(ui).segment_index, updated);
        reset_translation_edit(ui);
        return;
    }
    load_saved_then_play(ui);
}

// True means that a segment was waiting, not that it was heard: a failed or outdated one also
// returns true, with the error shown. The slot is emptied in each of these cases, so a segment is
// tried once.
bool play_waiting_history_segment(UI_State* ui) {
    if (!ui->views) return false;
    Segment_Target& slot = audio_of(ui).segment_playback;
    if (!slot.active) return false;
    // The text can be edited while the load runs, so the target is compared with it again before
    // anything is played.
    if (!segment_target_matches_text(ui, slot, false)) {
        history_audio_error(ui, "The segment changed before playback was ready");
    } else if (slot.play_from_word) {
        play_from_word(ui, &slot, false);
    } else {
        play_history_audio_range(ui, slot.segment_index, false);
    }
    free_segment_target(&slot);
    return true;
}

// =====================================================================================================
// Saving one segment, and a regenerated one
// =====================================================================================================

void save_history_segment_audio(UI_State* ui) {
    // An empty reason also proves that the controller exists and that the segment has a range, and
    // the code below uses both without testing them.
    if (!ui->views || !segment_audio_save_unavailable_reason(ui).empty()) return;
    History_Editor& editor = editor_of(ui);
    History_Audio_Editor& audio = audio_of(ui);
    Segment_Range range = history_segment_audio_range(ui, menu_target(ui).segment_index);
    Sentence_Save_Submit submit;
    submit.item_id = editor.id;
    submit.captured_at = editor.captured_at;
    submit.text = editor.source_text;
    submit.language = editor.source_language;
    submit.start = range.start;
    submit.end = range.end;
    submit.saved_audio = &editor.saved_audio;
    submit.updated_audio = &audio.updated_audio;
    submit.updated_wav = audio.updated_wav;
    submit.updated_timing = &audio.updated_timing;
    Speech_Submit_Result sent = speech_controller_submit_sentence_save(ui->views->speech.controller, submit);
    if (!sent.ok()) {
        history_audio_error(ui, sent.message);
        return;
    }
    // The request is recorded only after the controller accepted it. A refused save leaves the
    // request fields and the segment menu as they were.
    audio.request_id = sent.id;
    audio.request_kind = Speech_Request_Kind::Audio_Update;
    reset_translation_edit(ui);
    show_status(ui, App_Status::Ready, "Saving only the selected segment's audio…");
}

// Installs the result of a finished segment save: the event's audio, card record and timing become
// the saved recording. Playback is stopped first, before the recordings are exchanged.
void accept_history_segment_audio_save(UI_State* ui, Speech_Event* event) {
    if (!ui->views) return;
    History_Editor& editor = editor_of(ui);
    History_Audio_Editor& audio = audio_of(ui);
    stop_audio_playback(ui);
    set_playing(ui, History_Playback::None);
    discard_history_audio_generations(ui);
    free_audio_generation_view(audio_generation_view(ui, int64_t(UI_Page::History)));
    audio.preview_progress = Speech_Job_Progress{};
    free_card_audio(&editor.saved_audio);
    editor.saved_audio = std::move(event->card_audio);
    // Each moved field of the event is reset, so the editor is the only holder and releasing the
    // event cannot touch what was handed over.
    event->card_audio = Card_Audio{};
    audio.current_wav = std::move(event->wav);
    event->wav.clear();
    free_speech_timing(&audio.current_timing);
    audio.current_timing = std::move(event->timing);
    event->timing = Speech_Timing{};
    accept_history_audio_range(ui, event->segment_start, event->segment_end);
    // The preview is dropped only when no changed range is left. If two segments were replaced and
    // one was saved, the updated recording stays for the other.
    if (audio.changes.ranges.empty()) discard_history_audio_preview(ui, true, false, false);
    audio.error.clear();
    show_status(ui, App_Status::Ready, "Selected audio saved. Other unsaved changes stay in the editor.");
}

// Turns the recording with the regenerated segment into the unsaved preview. The saved recording
// is not touched.
void accept_history_segment_replacement(UI_State* ui, const Segment_Target& target, Speech_Event* event) {
    if (!ui->views) return;
    History_Editor& editor = editor_of(ui);
    History_Audio_Editor& audio = audio_of(ui);
    // The spliced recording replaces the preview and the chunks it was made from; the marks of earlier
    // replaced segments stay.
    discard_history_audio_generations(ui);
    discard_history_audio_preview(ui, true, false, true);
    audio.updated_wav = std::move(event->wav);
    event->wav.clear();
    audio.updated_source = editor.source_text;
    audio.updated_language = target.source_language;
    // Playback and saving compare this text with the editor's source text, so it must be the text
    // the new timings belong to.
    audio.updated_timing.spoken_text = editor.source_text;
    audio.updated_timing.alignment_json = std::move(event->alignment_json);
    event->alignment_json.clear();
    audio.updated_audio.mime_type = "audio/wav";
    audio.updated_audio.voice_id = event->voice_id;
    audio.updated_audio.locale = event->voice_locale;
    // Taken from the preview's own buffer, since the event's was moved out and cleared above.
    audio.updated_audio.byte_count = int64_t(audio.updated_wav.size());
    Segment_Range range = history_segment_audio_range(ui, target.segment_index);
    // Noted after the old preview is gone and the new one is in place. If the segment no longer
    // has a range the recording is still installed, but nothing is marked as changed.
    if (range.ok) note_history_audio_change(ui, range.start, range.end);
    audio.error.clear();
    show_status(ui, App_Status::Ready, "Sentence audio replaced. Play updated to compare, then Save to keep it.");
}

// `data` stays null because the slots ignore it and find their state through `ui`. Call this
// before the speech views use the History slots.
void install_history_segment_audio(UI_State* ui) {
    Segment_Audio_Owner& owner = ui->views->speech.history_segments;
    owner.data = nullptr;
    owner.save_pending = slot_save_pending;
    owner.can_regenerate = slot_can_regenerate;
    owner.recording = slot_recording;
    owner.replaced = slot_replaced;
    owner.word_source = slot_word_source;
    owner.before_updated_playback = slot_before_updated_playback;
    owner.playing = slot_playing;
    owner.load_then_play = slot_load_then_play;
}

// =====================================================================================================
// Markers of unsaved audio changes
// =====================================================================================================

void draw_unsaved_audio_marker(UI_State* ui, int32_t x, int32_t y, int32_t width, int32_t height,
                               int64_t segment_index) {
    if (!ui->views || ui->page != UI_Page::History || !history_audio_matches_text(ui)) return;
    const History_Audio_Changes& changes = audio_of(ui).changes;
    if (changes.ranges.empty()) return;
    Segment_Range range = history_segment_audio_range(ui, segment_index);
    if (!range.ok || !history_audio_edit_overlaps(ui, range.start, range.end)) return;
    uint32_t accent = ui_colour(ui, 20);
    uint32_t panel = ui_colour(ui, 4);
    // The marker keeps the accent's alpha; the loop mixes only the three lower bytes.
    uint32_t colour = accent & 0xff000000u;
    for (int shift = 0; shift < 24; shift += 8) {
        uint32_t a = (accent >> shift) & 0xffu, b = (panel >> shift) & 0xffu;
        // One third accent and two thirds panel, rounded down: accent 255 over panel 48 gives (255
        // + 96) / 3 = 117.
        colour |= ((a + 2 * b) / 3) << shift;
    }
    // The fill reaches 5 pixels left of the text and 2 above and below it: for x 100 and width 300
    // it runs from 95 to 400.
    if (ui->renderer) fill_rect(ui->renderer, Rect{x - 5, y - 2, width + 5, height + 4}, colour);
    bool target_open = ui->views->reader.segment_menu.active;
    // The hover area starts 3 pixels further left than the fill. No tooltip is set while a segment
    // menu is open.
    if (!target_open && ui->mouse_x >= x - 8 && ui->mouse_x < x + width && ui->mouse_y >= y - 2 &&
        ui->mouse_y < y + height + 2) {
        set_tooltip(ui, marker_tooltip, Rect{x - 8, y - 2, width + 8, height + 4});
    }
}

// A row's index is also its segment index. Side 0 is the source column and any other value the
// translation column.
void draw_unsaved_audio_markers(UI_State* ui, std::span<const Result_Row> rows, int64_t side, float origin_x,
                                float origin_y, int32_t origin_width, Rect visible, int64_t first_row,
                                int64_t end_row) {
    if (!ui->views || ui->page != UI_Page::History || visible.width <= 0 || visible.height <= 0) return;
    if (audio_of(ui).changes.ranges.empty()) return;
    const Segment_Target& target = menu_target(ui);
    // The caller's row window may reach past the list: -2 to 50 over 10 rows becomes 0 to 10. An
    // empty or reversed window draws nothing.
    first_row = std::max<int64_t>(first_row, 0);
    end_row = std::min<int64_t>(end_row, int64_t(rows.size()));
    for (int64_t i = first_row; i < end_row; ++i) {
        const Result_Row& row = rows[size_t(i)];
        // A translation being edited has its panel there instead.
        if (side == 1 && target.active && target.page == int64_t(UI_Page::History) && target.segment_index == i &&
            ui->app && target.document_id == ui->app->document.id)
            continue;
        float top = origin_y + float(side == 0 ? row.source_y : row.translation_y);
        int32_t height = side == 0 ? row.source.height : row.translation.height;
        // The 2 pixels match the marker's overhang. With a visible area from 100 to 500, a row at
        // 501 is still drawn because its fill starts at 499, while one at 502 is skipped.
        if (!(top - 2 < float(visible.y + visible.height) && float(visible.y) < top + float(height) + 2)) continue;
        draw_unsaved_audio_marker(ui, int32_t(origin_x), int32_t(top), origin_width, height, i);
    }
}
