// Segment audio in the views: why a segment's audio cannot be regenerated now, "Regenerate audio" of the
// segment menu (one segment of the full recording synthesized again and spliced in on the speech thread), the
// answer that replaces the Reader's recording, the replay of one Reader segment from the full recording, and
// playback from a clicked word to the end of the recording.
#include <algorithm>

#include "app/provider_credentials.h"
#include "app/scan_controller.h"
#include "app/speech_segments.h"
#include "domain/base/utf8.h"
#include "domain/normalize.h"
#include "domain/unicode_properties.h"
#include "ui/reader/reader.h"
#include "ui/speech/speech_views.h"
#include "ui/views.h"

static constexpr const char* message_busy = "Wait for the current operation to finish.";
static constexpr const char* message_no_full_recording = "Generate a full recording first.";
static constexpr const char* message_no_word_timing = "This word has no separate audio timing in the recording.";
// Given when the segment cannot be located in the recording's text, and also when its time range
// is missing or empty.
static constexpr const char* message_boundary =
    "This boundary has no separate audio timing. A line inside one spoken word cannot be replayed separately. Try "
    "the surrounding sentence or regenerate full audio.";

static Speech_View_State* speech_of(UI_State* ui) { return &ui->views->speech; }
static Reader_View_State* reader_of(UI_State* ui) { return &ui->views->reader; }

// =====================================================================================================
// The Reader's full recording
// =====================================================================================================

const Reader_Speech_Cache* reader_full_recording(UI_State* ui) {
    App* app = ui->app;
    if (!app || !ui->views) return nullptr;
    const Audio_Generation_View* view = reader_audio_generation_view(ui);
    const Reader_Speech_Cache& cache = speech_of(ui)->reader_cache;
    // An empty selection range, such as 0 to 0, marks a recording of the whole document. A
    // recorded word or phrase is never a full recording.
    bool whole = view->selection.start >= view->selection.end;
    if (!whole || view->document_generation != app->document.id || !view->progress.complete) return nullptr;
    // The id check alone does not notice text that changed under the same document id, so the
    // recorded text is compared as well. The cache must also still hold audio.
    if (view->text != trim_unicode_white_space(app->document.text) || cache.wav.empty()) return nullptr;
    return &cache;
}

// =====================================================================================================
// Regenerating one segment
// =====================================================================================================

std::string sentence_audio_unavailable_reason(UI_State* ui) {
    // The checks run in order and the first reason found is returned; an empty string means
    // regeneration can start. start_segment_audio asks again before it acts, so a reason added
    // here also blocks the action itself.
    App* app = ui->app;
    if (!app || !ui->views) return "Speech worker is unavailable.";
    Reader_View_State* reader = reader_of(ui);
    // When the credentials record exists, its message covers the provider state; the plain test
    // for Disabled serves only when there is no such record.
    if (reader->credentials) {
        std::string message = regeneration_unavailable_message(app, *reader->credentials, true);
        if (!message.empty()) return message;
    } else if (app->settings.provider_mode == Provider_Mode::Disabled) {
        return "Translation services are disabled. Select API keys in Settings to enable translation, dictionary "
               "lookups and new audio.";
    }
    if (reader->scan && reader->scan->running && reader->scan->busy) return message_busy;
    const Segment_Audio_Owner& history = speech_of(ui)->history_segments;
    // The History slots are optional function pointers, so each is tested before it is called. A
    // pending save matters only while the History page is shown.
    if (ui->page == UI_Page::History && history.save_pending && history.save_pending(history.data, ui)) {
        return message_busy;
    }
    Speech_Controller* controller = speech_of(ui)->controller;
    // The controller is checked for null and for being started before its busy flag is read.
    if (!controller || !controller->started) return "Speech worker is unavailable.";
    if (controller->busy) return message_busy;
    if (!app->speech.synthesize_timed) return "Select a speech provider with word timings to replace sentence audio.";
    if (ui->page == UI_Page::History) {
        // On the History page the owner decides whether there is a recording to splice into;
        // without the can_regenerate slot the answer is that a full recording is needed.
        if (history.can_regenerate && history.can_regenerate(history.data, ui)) return "";
        return "Generate a full recording first, then regenerate a sentence within it.";
    }
    const Reader_Speech_Cache* recording = reader_full_recording(ui);
    if (!recording) return "Generate a full recording first, then regenerate a sentence within it.";
    // Audio alone is not enough: the timings are what locates the sentence inside the recording.
    if (recording->alignment_json.empty()) {
        return "This recording has no timings. Generate full audio with a timing-capable provider first.";
    }
    return "";
}

void start_segment_audio(UI_State* ui) {
    App* app = ui->app;
    if (!app || !ui->views) return;
    Reader_View_State* reader = reader_of(ui);
    Speech_View_State* speech = speech_of(ui);
    if (!sentence_audio_unavailable_reason(ui).empty() || !translation_edit_active(ui)) return;
    Segment_Target& target = reader->segment_menu;
    // The page stored in the target decides which recording is used, not the page shown now.
    bool history = target.page == int64_t(UI_Page::History);

    Sentence_Audio_Submit submit;
    Segment_Recording recording;
    const Document* document = &app->document;
    if (history) {
        const Segment_Audio_Owner& owner = speech->history_segments;
        if (!owner.recording || !owner.recording(owner.data, ui, &recording)) return;
        // A History entry has its own document, so the segment index must be looked up in that one
        // and not in the Reader's.
        document = recording.document;
    } else {
        const Reader_Speech_Cache* cache = reader_full_recording(ui);
        if (!cache) return;
        recording.text = audio_generation_view(ui, 0)->text;
        recording.wav = cache->wav;
        recording.alignment_json = cache->alignment_json;
    }
    // Finds the segment's byte range in the text that was recorded. If the text no longer matches
    // the document, nothing has been submitted yet and the menu stays as it is.
    Segment_Range range = segment_source_range(document, recording.text, target.segment_index);
    if (!range.ok) {
        set_status(app, App_Status::Error, "The recording text does not match this sentence. Generate full audio first.");
        return;
    }
    submit.history = history;
    submit.item_id = recording.item_id;
    submit.text = recording.text;
    submit.language = target.source_language;
    submit.start = range.start;
    submit.end = range.end;
    submit.alignment_json = recording.alignment_json;
    submit.wav = recording.wav;
    submit.audio = recording.audio;
    std::string voice_id, identity;
    // Besides the request id, the submit hands back the voice and speech identity in use. They are
    // kept with the target so that poll_segment_audio can tell whether the settings changed in the
    // meantime.
    Speech_Submit_Result submitted =
        speech_controller_submit_sentence_audio(speech->controller, submit, &voice_id, &identity);
    if (!submitted.ok()) {
        set_status(app, App_Status::Error, submitted.message);
        return;
    }
    // Playback stops only after the request was accepted, so a refusal leaves the sound running.
    stop_audio_playback(ui);
    speech->segment_request_id = submitted.id;
    Segment_Target& slot = history ? reader->history_segment_audio : reader->reader_segment_audio;
    // The target has to leave the menu before reset_translation_edit below. The voice and identity
    // are stored after the move, so the move cannot overwrite them.
    move_segment_target(&slot, &target);
    slot.voice_id = std::move(voice_id);
    slot.speech_identity = std::move(identity);
    reset_translation_edit(ui);
    set_status(app, App_Status::Ready, "Regenerating selected sentence audio…");
}

// Returns true when the event answered the outstanding segment request and was consumed here,
// false when it belongs to someone else. Whatever the outcome, a consumed event ends the request
// and frees its target.
bool poll_segment_audio(UI_State* ui, Speech_Event* event) {
    App* app = ui->app;
    Speech_View_State* speech = speech_of(ui);
    Reader_View_State* reader = reader_of(ui);
    // Id 0 means that no segment request is outstanding; without the first test an event with id 0
    // would match it.
    if (speech->segment_request_id == 0 || speech->segment_request_id != event->id) return false;
    speech->segment_request_id = 0;
    // start_segment_audio fills one slot per page. An active History slot is taken first;
    // otherwise the answer belongs to the Reader slot.
    Segment_Target& slot =
        reader->history_segment_audio.active ? reader->history_segment_audio : reader->reader_segment_audio;
    // The answer is used only if the sentence, the speech identity and the selected voice are
    // still those of the submit. This is tested before the error, so a failed request for a
    // changed sentence is reported as discarded, not as failed.
    bool fresh = app && segment_target_matches_text(ui, slot, false);
    if (fresh) {
        std::string identity = app->speech.timing_format ? app->speech.timing_format(app->speech.data) : "";
        fresh = identity == slot.speech_identity && selected_speech_voice(app, slot.source_language) == slot.voice_id;
    }
    if (!fresh) {
        set_status(app, App_Status::Ready, "Audio discarded because its sentence changed.");
    } else if (!event->error.ok()) {
        set_status(app, App_Status::Error, event->error.message);
    } else if (slot.page == int64_t(UI_Page::History)) {
        const Segment_Audio_Owner& owner = speech->history_segments;
        // The owner must take what it needs from the slot during this call, because the slot is
        // freed below.
        if (owner.replaced) owner.replaced(owner.data, ui, slot, event);
    } else {
        // The spliced recording replaces the Reader's. The view's chunks are those of the old recording: they
        // go, and the view no longer follows a request, but it still stands for a complete recording of the
        // text, so its segments can be replayed and regenerated again.
        cache_reader_speech_event(ui, event);
        Audio_Generation_View* view = audio_generation_view(ui, 0);
        // Playback that follows the old recording's chunks has to stop before those chunks are
        // freed. The test for 0 is needed because two zero ids would otherwise count as a match.
        if (speech->playback.highlight.generation_request_id == view->request_id && view->request_id != 0) {
            stop_audio_playback(ui);
        }
        free_speech_parts(&view->parts);
        view->parts_generation_id.clear();
        view->chunk_playback_started = false;
        // Cleared only after the comparison above has used it. progress.complete is left alone,
        // since reader_full_recording requires it to accept the view.
        view->request_id = 0;
        view->progress.job_key = 0;
        view->progress.generation_id.clear();
        view->readiness_prepared = false;
        set_status(app, App_Status::Ready, "Sentence audio replaced. Choose Read source to play the updated recording.");
    }
    free_segment_target(&slot);
    return true;
}

// =====================================================================================================
// Replaying one Reader segment
// =====================================================================================================

bool segment_timing_playable(Segment_Timing_Memo* memo, std::string_view text, std::string_view alignment,
                             int64_t start, int64_t end) {
    // Tested before the memo is consulted, so empty or oversized timings are neither parsed nor
    // copied into it.
    if (alignment.empty() || alignment.size() > speech_alignment_max_bytes) return false;
    // The stored answer holds only for the same text, timings and range. An empty memo text means
    // that nothing was stored yet; without that test a fresh memo could answer for empty input.
    if (memo->text == text && memo->alignment == alignment && memo->start == start && memo->end == end &&
        !memo->text.empty()) {
        return memo->playable;
    }
    Sentence_Time_Range range = sentence_audio_time_range(text, alignment, speech_word_time_cap_seconds, start, end);
    // end_unit is exclusive: with first 2 and end_unit 5, the start of unit 2 is compared with the
    // end of unit 4. If both are 1.2 s there is nothing to hear and the segment is not playable.
    // range.ok must come first, as it guards the indexing.
    bool playable = range.ok && range.alignment.starts[range.first] < range.alignment.ends[range.end_unit - 1];
    memo->text = std::string(text);
    memo->alignment = std::string(alignment);
    memo->start = start;
    memo->end = end;
    memo->playable = playable;
    return playable;
}

// An empty string means that the segment can be replayed. play_reader_segment_audio relies on
// this: after an empty answer it uses the recording without a null check of its own.
std::string reader_segment_replay_error(UI_State* ui) {
    if (ui->page != UI_Page::Reader || !ui->views || !translation_edit_active(ui)) return "Select a Reader segment first.";
    const Reader_Speech_Cache* recording = reader_full_recording(ui);
    if (!recording || recording->alignment_json.empty()) return message_no_full_recording;
    Segment_Target& target = reader_of(ui)->segment_menu;
    std::string_view text = audio_generation_view(ui, 0)->text;
    Segment_Range range = segment_source_range(&ui->app->document, text, target.segment_index);
    // The result is remembered in the target's original_timing, so asking again for the same
    // segment does not parse the timings again.
    if (!range.ok || !segment_timing_playable(&target.original_timing, text, recording->alignment_json, range.start,
                                              range.end)) {
        return message_boundary;
    }
    return "";
}

// Plays a recording cut to one segment against a document holding only that segment's unit, then moves the
// highlight onto the segment's unit of the real document.
bool play_segment_recording(UI_State* ui, const Document& document, int64_t segment_index, std::string_view wav,
                            std::string_view alignment_json, std::string_view spoken, int64_t page,
                            int64_t history_entry_id) {
    Document single;
    single.id = document.id;
    single.segmentation = document.segmentation;
    single.detected_language = document.detected_language;
    // segment_index must be a valid index into the document's units; it is not checked here.
    single.units.push_back(document.units[size_t(segment_index)]);
    Speech_Highlight_Binding binding;
    binding.document = &single;
    binding.page = page;
    binding.history_entry_id = history_entry_id;
    if (!play_wav_bytes(ui, wav, alignment_json, spoken, Speech_Selection{}, binding, 0)) return false;
    // The copied unit has index 0 in the one-unit document, so adding segment_index gives its real
    // place: for segment 7, 0 becomes 7. Unmapped timings have no unit to move.
    for (Word_Timing& timing : speech_of(ui)->playback.highlight.timings) {
        if (timing.mapped) timing.unit_index += segment_index;
    }
    return true;
}

void play_reader_segment_audio(UI_State* ui) {
    App* app = ui->app;
    if (!app || !reader_segment_replay_error(ui).empty()) return;
    const Reader_Speech_Cache& cache = *reader_full_recording(ui);
    Segment_Target& target = reader_of(ui)->segment_menu;
    // A copy, so the spoken part cut from it below stays valid even if starting playback changes
    // the view.
    std::string text = audio_generation_view(ui, 0)->text;
    Segment_Range range = segment_source_range(&app->document, text, target.segment_index);
    // Cuts audio and timings to the segment. The spoken text passed on below is the same byte
    // range, so the cut timings and the text stay in step.
    Sentence_Audio cut = extract_sentence_audio(text, range.start, range.end, cache.wav, cache.alignment_json);
    if (!cut.error.empty()) {
        set_status(app, App_Status::Error, cut.error);
    } else if (play_segment_recording(ui, app->document, target.segment_index, cut.wav, cut.alignment_json,
                                      std::string_view(text).substr(size_t(range.start), size_t(range.end - range.start)),
                                      int64_t(UI_Page::Reader), 0)) {
        set_status(app, App_Status::Ready, "Playing selected segment from the existing recording");
    } else {
        set_status(app, App_Status::Error, "Could not play segment audio");
    }
    // The menu closes after a failed cut or playback too; only the early return above leaves it
    // open.
    reset_translation_edit(ui);
}

// =====================================================================================================
// Playing from a word
// =====================================================================================================

Word_Playback_Source word_playback_unavailable_reason(UI_State* ui, const Segment_Target& target, bool updated) {
    // Either message says why playback is impossible, or the other fields describe what to play.
    // An empty wav without a message is also possible, and callers have to handle it.
    Word_Playback_Source source;
    if (target.word_start >= target.word_end || !segment_target_matches_text(ui, target, false)) {
        source.message = "Right-click a source word again.";
        return source;
    }
    if (target.page == int64_t(UI_Page::History)) {
        const Segment_Audio_Owner& owner = speech_of(ui)->history_segments;
        if (!owner.word_source) {
            source.message = "Audio playback is unavailable here.";
            return source;
        }
        // The owner fills in the whole source, message included, and picks the saved or the
        // updated recording by `updated`. The Reader has one recording and ignores that flag.
        owner.word_source(owner.data, ui, updated, &source);
        return source;
    }
    if (target.page != int64_t(UI_Page::Reader)) {
        source.message = "Audio playback is unavailable here.";
        return source;
    }
    const Reader_Speech_Cache* recording = reader_full_recording(ui);
    if (!recording) {
        source.message = message_no_full_recording;
        return source;
    }
    source.document = &ui->app->document;
    source.spoken_text = audio_generation_view(ui, 0)->text;
    source.wav = recording->wav;
    source.alignment_json = recording->alignment_json;
    return source;
}

// Only punctuation and white space.
static bool punctuation_or_space(std::string_view text) {
    // Steps by whole code points, since utf8_decode returns the bytes it consumed. Empty text
    // gives true, which is the case of a word that begins exactly where its timing begins.
    for (size_t offset = 0; offset < text.size();) {
        char32_t cp = 0;
        offset += utf8_decode(text, offset, &cp);
        if (!rune_is_white_space(cp) && !rune_is_punctuation(cp)) return false;
    }
    return true;
}

// An empty string means no objection, and for a source with audio it also means that the word
// cache now holds the start time. The saved and the updated recording have separate caches, as
// their timings differ.
std::string word_playback_check(UI_State* ui, Segment_Target* target, bool updated) {
    Word_Playback_Source source = word_playback_unavailable_reason(ui, *target, updated);
    if (!source.message.empty()) return source.message;
    // No audio yet is not an error: play_from_word then does nothing, while play_from_word_action
    // lets the History page load the recording. The cache is not filled in this case.
    if (source.wav.empty()) return "";
    if (source.alignment_json.empty()) {
        return "This recording has no word timings. Generate audio with a timing-capable provider first.";
    }
    Word_Playback_Cache& cache = updated ? target->updated_word : target->original_word;
    if (cache.valid && cache.spoken_text == source.spoken_text && cache.alignment_json == source.alignment_json) {
        return cache.has_timing ? "" : message_no_word_timing;
    }
    cache = Word_Playback_Cache{};
    cache.spoken_text = std::string(source.spoken_text);
    cache.alignment_json = std::string(source.alignment_json);
    // Marked valid before the search, so each failing return below is remembered as "no timing"
    // and the same timings are not parsed again on the next call.
    cache.valid = true;
    const Document& document = *source.document;
    int64_t index = target->segment_index;
    if (source.alignment_json.size() > speech_alignment_max_bytes || index < 0 ||
        index >= int64_t(document.units.size())) {
        return message_no_word_timing;
    }
    std::vector<Word_Timing> timings = speech_word_timings(source.spoken_text, source.alignment_json);
    // The timings come in two forms: speech units are mapped to the document by characters,
    // separate words by matching them to sentences.
    bool units = is_speech_units_json(source.alignment_json);
    if (units) unit_document_characters(timings, document, source.spoken_text, Speech_Selection{}, false);
    else speech_map_words_to_sentences(timings, document, source.spoken_text, Speech_Selection{}, false);
    std::string_view segment = document.units[size_t(index)].source_text;
    int64_t w0 = target->word_start, w1 = target->word_end;
    if (timings.empty() || w0 >= w1 || int64_t(segment.size()) < w1) return message_no_word_timing;
    for (const Word_Timing& timing : timings) {
        if (!timing.mapped || timing.unit_index != index) continue;
        // Looks for the timing that holds the word's first byte, with the end excluded: a timing
        // over bytes 10 to 18 holds a word starting at 14 but not one starting at 18.
        if (!(timing.document_start <= w0 && w0 < timing.document_end)) continue;
        std::string_view prefix = segment.substr(size_t(timing.document_start), size_t(w0 - timing.document_start));
        // If only punctuation or spaces lie before the word, the timing's start is as good as the
        // word's. With a timing from byte 10 and a word at 13, a three-byte opening quotation mark
        // between them is accepted.
        if (!punctuation_or_space(prefix)) {
            char32_t first = 0;
            utf8_decode(segment, size_t(w0), &first);
            // Other text before the word is accepted only for speech units, and only when
            // is_single_word agrees. Sound then starts ahead of the clicked word, and
            // from_unit_start lets the status line say so.
            if (!units || !is_single_word(prefix, first, target->source_language)) return message_no_word_timing;
            cache.from_unit_start = true;
        }
        cache.has_timing = true;
        cache.start_ms = timing.start_ms;
        return "";
    }
    return message_no_word_timing;
}

void play_from_word(UI_State* ui, Segment_Target* target, bool updated) {
    App* app = ui->app;
    // Run first for its side effect as well: it fills the word cache from which start_ms is read
    // below.
    std::string message = word_playback_check(ui, target, updated);
    if (!message.empty()) {
        set_status(app, App_Status::Error, message);
        return;
    }
    Word_Playback_Source source = word_playback_unavailable_reason(ui, *target, updated);
    // Must come before the cache is used, because the check passes an empty recording without
    // filling it.
    if (source.wav.empty()) return;
    bool history = target->page == int64_t(UI_Page::History);
    const Segment_Audio_Owner& owner = speech_of(ui)->history_segments;
    // The owner is told before updated audio starts, and through `playing` only once playback has
    // really begun.
    if (history && updated && owner.before_updated_playback) owner.before_updated_playback(owner.data, ui);
    const Word_Playback_Cache& cache = updated ? target->updated_word : target->original_word;
    Speech_Highlight_Binding binding;
    binding.document = source.document;
    binding.page = target->page;
    binding.history_entry_id = target->history_entry_id;
    if (!play_wav_bytes(ui, source.wav, source.alignment_json, source.spoken_text, Speech_Selection{}, binding,
                        cache.start_ms)) {
        set_status(app, App_Status::Error, "Could not play audio from this word");
        return;
    }
    if (history && owner.playing) owner.playing(owner.data, ui, updated);
    set_status(app, App_Status::Ready,
               cache.from_unit_start ? "Playing from the recorded speech unit to the end"
               : updated             ? "Playing updated audio from this word to the end"
                                     : "Playing audio from this word to the end");
}

void play_from_word_action(UI_State* ui, bool updated) {
    if (!ui->views) return;
    Segment_Target& target = reader_of(ui)->segment_menu;
    // Returns without a message and leaves the menu open; the checks are repeated here because the
    // action may come after the state has changed.
    if (!word_playback_check(ui, &target, updated).empty()) return;
    bool history = target.page == int64_t(UI_Page::History);
    Word_Playback_Source source = word_playback_unavailable_reason(ui, target, updated);
    // Reader targets and updated audio are played directly. The saved History recording is too,
    // but only if its audio is already loaded.
    if (!history || updated || !source.wav.empty()) {
        play_from_word(ui, &target, updated);
        reset_translation_edit(ui);
        return;
    }
    // History, saved recording not loaded yet: the History page loads it and plays from the word then.
    const Segment_Audio_Owner& owner = speech_of(ui)->history_segments;
    // The menu is not reset on this path: the target must survive until the recording is loaded,
    // and this flag marks that playback is still wanted.
    target.play_from_word = true;
    if (owner.load_then_play) owner.load_then_play(owner.data, ui);
}
