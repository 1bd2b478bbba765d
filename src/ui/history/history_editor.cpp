// The History editor's rules: opening a capture by (id, captured_at), the draft beside its saved state, the
// has-changes order, the text-only Save with its expected-state check, the History document generations,
// Translate (a request to the translation thread, or the local segmentation while the services are disabled),
// taking its result by capture id and serial, the segmentation and target-language changes, the leave box and
// the copy of the History selection. The drawing is in history_editor_page.cpp.
#include "ui/history/history_editor.h"

#include <SDL3/SDL.h>

#include <chrono>

#include "app/app.h"
#include "domain/language_table.h"
#include "domain/unicode_properties.h"
#include "ui/history/history_audio.h"
#include "ui/history/history_list.h"
#include "ui/reader/reader.h"
#include "ui/reader/reader_translate.h"
#include "ui/reader/segment_menu.h"

namespace {

// Does not test `ui->views`, unlike scan_of; the caller must have ruled out null first.
History_Editor& editor_of(UI_State* ui) { return ui->views->history_editor; }

void status(UI_State* ui, App_Status kind, std::string_view message) {
    if (ui->app) set_status(ui->app, kind, message);
}

Scan_Controller* scan_of(UI_State* ui) { return ui->views ? ui->views->reader.scan : nullptr; }

// True for any kind of scan request, not just a History translation. A controller that is not
// running does not count as busy, even if its `busy` flag is still set.
bool scan_busy(UI_State* ui) {
    Scan_Controller* scan = scan_of(ui);
    return scan && scan->running && scan->busy;
}

bool services_disabled(const UI_State* ui) {
    return ui->app && ui->app->settings.provider_mode == Provider_Mode::Disabled;
}

void free_translations(History_Translations* translations) {
    for (History_Translation& translation : *translations) free_history_translation(&translation);
}

// Each target slot is freed before it is overwritten, so `to` may be new or already filled. The
// two must not be the same record: a slot would then be cloned after it was freed. The copies are
// the target's own and need their own free.
void copy_translations(History_Translations* to, const History_Translations& from) {
    for (size_t i = 0; i < to->size(); i++) {
        free_history_translation(&(*to)[i]);
        (*to)[i] = clone_history_translation(from[i]);
    }
}

// Keeps the index inside the three-slot arrays: a stored value of 3, or a negative one that turns
// into a huge size_t, falls back to slot 0.
size_t slot_of(Text_Segmentation segmentation) {
    size_t slot = static_cast<size_t>(segmentation);
    return slot < 3 ? slot : 0;
}

int64_t now_unix_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The History_Source slot after the editor's text was replaced: no undo history, caret and anchor at the end.
void reset_source_slot(UI_State* ui, int64_t end) {
    Text_Input_State& slot = ui->inputs[static_cast<size_t>(Input_Field::History_Source)];
    free_text_history(&slot);
    // The rectangle and height describe the field on screen, not its text, so they are carried
    // over the reset of the record.
    Rect rect = slot.rect;
    int32_t height = slot.height;
    slot = Text_Input_State{};
    slot.rect = rect;
    slot.height = height;
    slot.caret = slot.anchor = end;
    slot.ensure_caret_visible = true;
    slot.blink_start = SDL_GetTicks();
}

}  // namespace

// ---- Records' rules -----------------------------------------------------------------------------------

bool history_changes_pending(const History_Change_Inputs& in) {
    // A translation still in flight and pending audio count as changes, although the draft itself
    // may be equal to the saved state; leaving then asks before dropping them. The text
    // comparisons come after these flags, and the slot-by-slot comparison of translations comes
    // last.
    if (!in.open) return false;
    if (in.translation_edit_changed) return true;
    if (in.audio_pending || in.translation_serial != 0) return true;
    if (in.target_language != in.saved_target_language) return true;
    if (in.source_text != in.saved_source_text) return true;
    if (in.translations && in.saved_translations)
        for (size_t i = 0; i < in.translations->size(); i++)
            if (!history_translation_equal((*in.translations)[i], (*in.saved_translations)[i])) return true;
    return false;
}

// ---- The inline translation edit of the History text ---------------------------------------------------

bool history_translation_edit_open(UI_State* ui) {
    if (!ui->views || ui->page != UI_Page::History || !history_editor_open(ui)) return false;
    const Segment_Target& edit = ui->views->reader.segment_menu;
    // The edit record also names the page it was opened on, so an edit that belongs to another
    // page does not count as one of the History text.
    return edit.active && edit.edit_open && edit.page == static_cast<int64_t>(UI_Page::History);
}

bool history_translation_edit_changed(UI_State* ui) {
    if (!history_translation_edit_open(ui)) return false;
    const Segment_Target& edit = ui->views->reader.segment_menu;
    // An edit that was opened but not altered does not count, so it does not by itself bring up
    // the leave box.
    return edit.edit_text != edit.translation && translation_edit_active(ui);
}

// ---- Opening and closing --------------------------------------------------------------------------------

bool history_editor_open(const UI_State* ui) { return ui->views && ui->views->history_editor.id != 0; }

bool history_editor_busy(UI_State* ui) { return scan_busy(ui) || history_audio_save_pending(ui); }

// Everything that can fail comes before the reset, so a missing database, a load error or a
// deleted capture leaves the editor that was open as it was. After the reset the record is filled,
// the document invalidated and the source field bound to the draft.
bool begin_history_edit(UI_State* ui, History_Selection capture) {
    if (!ui->app || !ui->views) return false;
    ui->left_pressed = false;
    ui->views->lists.history.focused = capture;
    Repository* repository = ui->app->repository;
    if (!repository || !repository->db) {
        status(ui, App_Status::Error, "database is not open");
        return false;
    }
    History_Entry entry;
    bool found = false;
    std::string error;
    {
        // The repository lock is held for the load alone and is released before errors are
        // reported.
        std::lock_guard<std::mutex> guard(repository->lock);
        error = load_history_entry_locked(repository, capture.id, capture.captured_at, &entry, &found);
    }
    if (!error.empty()) {
        free_history_entry(&entry);
        status(ui, App_Status::Error, error);
        return false;
    }
    if (!found) {
        free_history_entry(&entry);
        status(ui, App_Status::Ready, "This capture is no longer in History");
        // The list still showed a row that storage no longer has, so its contents are marked out
        // of date.
        ui->views->lists.history.history_valid = false;
        return false;
    }

    // Must come before the first field is filled, since it replaces the whole editor record and
    // would wipe the loaded capture.
    reset_history_editor(ui);
    History_Editor& editor = editor_of(ui);
    editor.id = entry.id;
    editor.captured_at = entry.captured_at;
    // The editor needs a copy of its own because `entry` is freed further down.
    editor.saved_audio = clone_card_audio(&entry.audio);
    editor.input_source = entry.input_source;
    editor.language_overridden = entry.language_overridden;
    editor.region_x = entry.region_x;
    editor.region_y = entry.region_y;
    editor.region_width = entry.region_width;
    editor.region_height = entry.region_height;
    editor.source_language = entry.source_language;
    editor.target_language = entry.target_language;
    editor.saved_target_language = entry.target_language;
    editor.source_text = entry.source_text;
    editor.saved_source_text = entry.source_text;
    editor.legacy_segmentation = entry.text_segmentation;
    editor.saved_segmentation = entry.text_segmentation;
    const Settings& settings = ui->app->settings;
    // Once the user has picked a segmentation it applies to each capture opened; until then the
    // capture's own is shown. `saved_segmentation` above keeps the row's value either way, for the
    // expected state that Save sends.
    editor.segmentation = settings.history_text_segmentation_selected ? settings.history_text_segmentation
                                                                      : entry.text_segmentation;
    // Taken before the old form is converted below, so it holds the translations as the row has
    // them. Save compares the row with these; the converted ones would not match what is stored.
    copy_translations(&editor.stored_translations, entry.translations);

    // A capture of the old form keeps one translated text and no segments: it becomes the translation of
    // its own segmentation.
    bool any_segments = false;
    for (const History_Translation& translation : entry.translations)
        any_segments = any_segments || !translation.segments.empty();
    if (!any_segments && !entry.translated_text.empty()) {
        History_Translation& slot = entry.translations[slot_of(entry.text_segmentation)];
        free_history_translation(&slot);
        slot = decode_history_translation(entry.source_text, entry.translated_text);
    }
    // Draft and saved state both receive the converted slots, so converting an old capture does
    // not itself look like an unsaved change.
    for (size_t i = 0; i < 3; i++) {
        // The row's segmentation is needed only while no slot has segments. One slot with
        // segments, including one just decoded, is enough to drop it.
        if (!entry.translations[i].segments.empty()) editor.legacy_segmentation.reset();
        editor.translations[i] = clone_history_translation(entry.translations[i]);
        editor.saved_translations[i] = clone_history_translation(entry.translations[i]);
    }
    free_history_entry(&entry);

    invalidate_history_document(ui);
    ui->views->areas.history_editor_open = true;
    // The field works on the draft string by address, so the string must stay in place until
    // reset_history_editor binds null again.
    bind_input_value(ui, Input_Field::History_Source, &editor.source_text);
    reset_source_slot(ui, static_cast<int64_t>(editor.source_text.size()));
    activate_input(ui, Input_Field::History_Source);
    return true;
}

// Closes the editor whether or not a capture is open; begin_history_edit also calls it before
// filling the record. What hangs on the draft (active field, dropdown, popup, layouts, audio,
// binding) is let go first, and the record itself is replaced last.
void reset_history_editor(UI_State* ui) {
    if (!ui->views) return;
    History_Editor& editor = editor_of(ui);
    UI_View_State* views = ui->views;
    // The field is left while its text still exists; further down the binding is cut and the draft
    // string is gone.
    if (ui->active_field == Input_Field::History_Source) leave_active_input(ui);
    if (ui->dropdown.kind == Dropdown_Kind::History_Target_Language) close_dropdown(ui);
    if (editor.id != 0 || views->reader.popup.open) dismiss_reader_definition(ui);
    Text_Input_State& slot = ui->inputs[static_cast<size_t>(Input_Field::History_Source)];
    free_text_history(&slot);
    clear_editor_layout(&views->history_source_layout);
    clear_result_layout(&views->result_pane.history_layout);
    views->result_pane.history_page = Result_Pane_Page{};
    views->areas.history_result = Result_Document_View{};
    views->areas.history_editor_open = false;
    views->areas.history_editor = Page_Viewport{};
    views->areas.history_target_field = Rect{};
    views->history_editor_scroll = Page_Scroll{};
    views->header.history_editor_items.clear();
    views->header.history_voice = Rect{};
    views->header.history_left_pane = Rect{};
    free_translation_freshness(&views->history_translation_freshness);
    free_translations(&editor.translations);
    free_translations(&editor.saved_translations);
    free_translations(&editor.stored_translations);
    free_history_document_cache(&editor.document);
    free_card_audio(&editor.saved_audio);
    // History playback stops; the audio state and the History generation view go with the editor.
    reset_history_audio_editor(ui);
    bind_input_value(ui, Input_Field::History_Source, nullptr);
    // The leave hook is set from outside and does not belong to one capture, so it is carried over
    // the replacement of the record. Without this, the next leave would show the system box
    // instead of calling the hook.
    auto confirm = editor.confirm_leave;
    void* confirm_data = editor.confirm_leave_data;
    editor = History_Editor{};
    editor.confirm_leave = confirm;
    editor.confirm_leave_data = confirm_data;
}

// ---- The History document ------------------------------------------------------------------------------

void invalidate_history_document(UI_State* ui) {
    // Nothing is rebuilt here. The new generation number reaches the document cache with the next
    // history_editor_document call. Popup, selection, drag and hover refer to the old document's
    // contents, so they are dropped together with it.
    if (!ui->views) return;
    History_Editor& editor = editor_of(ui);
    editor.document_generation = next_history_document_generation(editor.document_generation);
    dismiss_reader_definition(ui);
    clear_reader_selection(ui);
    ui->views->history_selection_dragging = false;
    ui->views->result_pane.hovered = Hovered_Match{};
}

// Never returns null: without views or a document the caller gets a shared empty one. The pointer
// refers to the editor's cache, so it should be fetched again after an invalidation and not kept.
const Document* history_editor_document(UI_State* ui) {
    static const Document empty;
    if (!ui->views) return &empty;
    History_Editor& editor = editor_of(ui);
    History_Document_Source source;
    source.entry_id = editor.id;
    source.document_generation = editor.document_generation;
    source.segmentation = editor.segmentation;
    source.draft = &editor.translations[slot_of(editor.segmentation)];
    // This is the saved text, not the one being typed, and it goes with the capture's own
    // segmentation. When that is not set, the flag says so and `Sentence` is only a filler.
    source.entry_source_text = editor.saved_source_text;
    source.entry_segmentation_set = editor.legacy_segmentation.has_value();
    source.entry_segmentation = editor.legacy_segmentation.value_or(Text_Segmentation::Sentence);
    source.entry_detected_language = editor.source_language;
    source.entry_input_source = editor.input_source;
    const Document* document = history_translation_document(&editor.document, source);
    return document ? document : &empty;
}

bool history_translation_stale(UI_State* ui) {
    if (!ui->app || !history_editor_open(ui)) return false;
    History_Editor& editor = editor_of(ui);
    // While the pane draws, the History document is swapped into the App (and out of the editor's cache).
    const Document* document = ui->app->document.id == editor.document_generation ? &ui->app->document
                                                                                   : history_editor_document(ui);
    Translation_Stale_Inputs inputs;
    inputs.page = Freshness_Page::History_Editor;
    inputs.editor_text = editor.source_text;
    inputs.memo = &ui->views->history_translation_freshness;
    return translation_is_stale(inputs, *document);
}

// ---- Changes and Save ------------------------------------------------------------------------------------

bool history_editor_has_changes(UI_State* ui) {
    // Collects the state and leaves the decision to history_changes_pending. The segmentation is
    // not among the inputs, so switching only how the text is split does not make the capture
    // count as changed.
    if (!ui->views) return false;
    History_Editor& editor = editor_of(ui);
    History_Change_Inputs inputs;
    inputs.open = editor.id != 0;
    inputs.translation_edit_changed = history_translation_edit_changed(ui);
    inputs.audio_pending = history_audio_has_changes(ui);
    inputs.translation_serial = editor.translation_serial;
    inputs.target_language = editor.target_language;
    inputs.saved_target_language = editor.saved_target_language;
    inputs.source_text = editor.source_text;
    inputs.saved_source_text = editor.saved_source_text;
    inputs.translations = &editor.translations;
    inputs.saved_translations = &editor.saved_translations;
    return history_changes_pending(inputs);
}

// Call this only after the row was written: it makes the draft the new saved state.
// `stored_translations` is refreshed too, because the next Save sends it as the expected row, and
// the old one would no longer match.
void accept_history_saved_draft(UI_State* ui) {
    History_Editor& editor = editor_of(ui);
    editor.saved_segmentation = editor.segmentation;
    editor.saved_source_text = editor.source_text;
    editor.saved_target_language = editor.target_language;
    copy_translations(&editor.saved_translations, editor.translations);
    copy_translations(&editor.stored_translations, editor.translations);
    // The row now holds its own segmentations: the saved source text no longer stands in for one.
    editor.legacy_segmentation.reset();
    ui->views->history_audio.error.clear();
    status(ui, App_Status::Ready, "History changes saved");
}

namespace {

// Save, on the way to quitting or not: the two ways name the open edit that stops it as the ways out do.
bool save_history_edit_as(UI_State* ui, bool quitting) {
    // The checks run in a fixed order: put the open edit into the draft, look for changes, refuse
    // while other work is pending, then match the recording to the text. True means the text was
    // stored or, with audio, that the save was queued. `quitting` changes only the wording of one
    // message.
    if (!ui->app || !ui->views) return false;
    // An open inline edit of the History text goes into the draft first; when it cannot, nothing is saved, the
    // edit stays open and the status line says what to do.
    if (history_translation_edit_open(ui) && !apply_translation_edit(ui)) {
        if (scan_busy(ui) || history_audio_request_pending(ui))
            status(ui, App_Status::Ready, "Wait for the current translation or audio operation before saving");
        else if (quitting)
            status(ui, App_Status::Ready, "Enter a translation, or cancel the edit before closing.");
        else
            status(ui, App_Status::Ready, "Enter a translation, or choose Cancel.");
        return false;
    }
    History_Editor& editor = editor_of(ui);
    // Checked after the inline edit was applied, so that edit is included. With nothing to save
    // the result is false and no message appears.
    if (editor.id == 0 || !history_editor_has_changes(ui)) return false;
    if (scan_busy(ui) || history_audio_request_pending(ui)) {
        status(ui, App_Status::Ready, "Wait for the current translation or audio operation before saving");
        return false;
    }
    bool with_audio = !ui->views->history_audio.updated_wav.empty();
    // Tested before either entry is built, so a recording made for another text or language is not
    // queued with this draft.
    if (with_audio && !history_audio_preview_matches(ui)) {
        history_audio_error(ui, "Updated audio does not match the source text. Regenerate or Discard it before saving");
        return false;
    }
    History_Entry edited;
    edited.id = editor.id;
    edited.captured_at = editor.captured_at;
    edited.source_text = editor.source_text;
    edited.text_segmentation = editor.segmentation;
    edited.source_language = editor.source_language;
    edited.target_language = editor.target_language;
    copy_translations(&edited.translations, editor.translations);

    // Describes the row as it was last read or written: saved text, segmentation and target
    // language, the translations as stored and the key of the saved audio. `stored_translations`
    // is used rather than `saved_translations`, which may hold a converted old capture.
    History_Entry expected;
    expected.id = editor.id;
    expected.captured_at = editor.captured_at;
    expected.source_text = editor.saved_source_text;
    expected.text_segmentation = editor.saved_segmentation;
    expected.source_language = editor.source_language;
    expected.target_language = editor.saved_target_language;
    expected.audio.cache_key = editor.saved_audio.cache_key;
    copy_translations(&expected.translations, editor.stored_translations);

    if (with_audio) {
        // The text and the updated recording are written together on the speech thread; the editor waits
        // for the answer read-only.
        bool queued = save_history_edit_with_audio(ui, edited, expected);
        free_history_entry(&edited);
        free_history_entry(&expected);
        // The draft is not accepted as saved here. It stays changed while the request is pending,
        // which is why leave_history_editor looks at the pending save after a true result.
        return queued;
    }

    Card_Audio saved_audio;
    bool saved = false;
    std::string error = ui->app->repository
                            ? store_history_edit(ui->app->repository, edited, expected, nullptr, now_unix_ms(),
                                                 &saved_audio, &saved)
                            : std::string("database is not open");
    free_card_audio(&saved_audio);
    free_history_entry(&edited);
    free_history_entry(&expected);
    // `saved` decides, not the error text. A store call that reports no error but also did not
    // save is shown as a card that was not found.
    if (!saved) {
        status(ui, App_Status::Error,
               "Could not save History changes: " + (error.empty() ? std::string("history card was not found") : error));
        return false;
    }
    accept_history_saved_draft(ui);
    return true;
}

}  // namespace

bool save_history_edit(UI_State* ui) { return save_history_edit_as(ui, false); }

// ---- Translation ------------------------------------------------------------------------------------------

bool history_translation_is_current(UI_State* ui) {
    if (!ui->app || !ui->views || services_disabled(ui) || !ui->app->settings.prevent_repeat_translations)
        return false;
    History_Editor& editor = editor_of(ui);
    if (editor.id == 0) return false;
    const History_Translation& shown = editor.translations[slot_of(editor.segmentation)];
    bool translated = false;
    // One segment with more than white space in its translation is enough; a locally segmented
    // text without any translation does not count as translated.
    for (const Stored_History_Segment& segment : shown.segments)
        translated = translated || !trim_unicode_white_space(segment.translated_text).empty();
    if (!translated) return false;
    return translation_source_matches(editor.source_text, shown.source_text, &ui->views->history_translation_freshness);
}

// The local counterpart of Translate: it splits the draft and stores the segments in the slot of
// the current segmentation, leaving the other two slots alone. False means nothing was replaced.
bool segment_history_draft(UI_State* ui) {
    if (!ui->app || !ui->views) return false;
    History_Editor& editor = editor_of(ui);
    if (scan_busy(ui) || editor.id == 0 || history_audio_save_pending(ui)) return false;
    const Speech_Controller* speech = ui->views->speech.controller;
    // Speech work, a pending vocabulary save and a running dictionary lookup each block the split,
    // because the segments on screen are about to be exchanged under them.
    if (speech && speech->busy) return false;
    // A vocabulary save of the popup still names a selection of the text about to be replaced.
    if (ui->views->reader.popup.pending_save_id != 0) return false;
    Dictionary_Controller* dictionary = ui->views->reader.dictionary;
    if (dictionary && dictionary->in_flight) return false;
    Normalized_Text_Input normalized = normalize_text_input(editor.source_text);
    if (!normalized.error.empty()) {
        status(ui, App_Status::Error, normalized.error);
        return false;
    }
    Document document = text_document(normalized.text, editor.document_generation, editor.segmentation);
    // No detection takes place on this path, so the document gets the language the capture already
    // has.
    document.detected_language = editor.source_language;
    History_Translation& slot = editor.translations[slot_of(editor.segmentation)];
    free_history_translation(&slot);
    slot = history_translation_from_document(document, true);
    free_document(document);
    // An open edit belongs to a segment of the slot that was just replaced, so it is closed, and
    // the pane goes back to the top.
    reset_translation_edit(ui);
    editor.result_scroll = 0;
    editor.result_view = History_Result_View{};
    invalidate_history_document(ui);
    status(ui, App_Status::Ready, "Text segmented locally. Right-click original text to edit its translation.");
    return true;
}

void translate_history_text(UI_State* ui) {
    if (!ui->app || !ui->views) return;
    History_Editor& editor = editor_of(ui);
    // Returns without a message when the shown translation already fits the text. With services
    // disabled this test is false, so the local split below is still reached.
    if (history_translation_is_current(ui)) return;
    if (services_disabled(ui)) {
        segment_history_draft(ui);
        return;
    }
    Scan_Controller* scan = scan_of(ui);
    if (!scan || !scan->running || scan->closed.load() != 0) {
        status(ui, App_Status::Error, "Translation worker is unavailable");
        return;
    }
    if (scan->busy) {
        status(ui, App_Status::Error, "Wait for the current translation to finish");
        return;
    }
    if (editor.id == 0) {
        status(ui, App_Status::Error, "History card is unavailable");
        return;
    }
    Normalized_Text_Input normalized = normalize_text_input(editor.source_text);
    if (!normalized.error.empty()) {
        status(ui, App_Status::Error, normalized.error);
        return;
    }
    // The source language goes with the request only when the user chose it; otherwise it is detected.
    std::string_view source = editor.language_overridden ? std::string_view(editor.source_language) : std::string_view();
    // The request carries the capture's id, which comes back with the result as its token.
    // Together with the returned serial it lets take_history_translation recognise the answer.
    uint64_t serial = scan_controller_submit_history_text(scan, normalized.text, editor.id, editor.target_language,
                                                          source, editor.segmentation);
    if (serial == 0) return;  // the controller said why
    editor.translation_serial = serial;
    // The scroll position at the time of the request is remembered and put back when the answer
    // arrives, so the pane does not jump to the top.
    editor.translation_scroll = editor.result_scroll;
    editor.translation_scroll_set = true;
}

void take_history_translation(UI_State* ui) {
    Scan_Controller* scan = scan_of(ui);
    if (!ui->views || !scan) return;
    History_Editor& editor = editor_of(ui);
    if (!scan->history_result_ready) {
        // The request ended without a result (it failed or was cancelled): nothing is in flight any more.
        if (editor.translation_serial != 0 && !(scan->running && scan->busy)) editor.translation_serial = 0;
        return;
    }
    // The result is moved out and the ready flag cleared before it is checked, so an answer that
    // no longer fits is used up and freed instead of being looked at again on the next call.
    Document document = std::move(scan->history_result);
    scan->history_result = Document{};
    uint64_t token = scan->history_result_token;
    scan->history_result_ready = false;
    scan->history_result_token = 0;
    // The token ties the answer to the capture, the document id to the request. For capture 7 with
    // serial 12, only a result with token 7 and id 12 is taken. If the editor was closed and
    // capture 7 opened again, the serial is 0 and the late answer is dropped.
    bool matches = editor.id != 0 && token == static_cast<uint64_t>(editor.id) && editor.translation_serial != 0 &&
                   document.id == static_cast<int64_t>(editor.translation_serial);
    if (matches) {
        editor.translation_serial = 0;
        // The slot follows the segmentation the request was made with, not the one shown now;
        // set_history_segmentation lets the user switch while the translation runs.
        size_t slot = slot_of(document.segmentation);
        free_history_translation(&editor.translations[slot]);
        editor.translations[slot] = history_translation_from_document(document, false);
        float scroll = editor.translation_scroll_set ? editor.translation_scroll : 0;
        editor.translation_scroll = 0;
        editor.translation_scroll_set = false;
        if (document.segmentation == editor.segmentation) {
            editor.result_scroll = scroll;
            invalidate_history_document(ui);
        } else {
            // The answer belongs to a segmentation that is not on screen, so the shown document
            // stays and the scroll offset waits until the user switches to that one.
            editor.pending_scroll[slot] = scroll;
        }
    }
    free_document(document);
}

void set_history_segmentation(UI_State* ui, Text_Segmentation segmentation) {
    if (!ui->app || !ui->views) return;
    History_Editor& editor = editor_of(ui);
    if (editor.id == 0 || history_audio_save_pending(ui)) return;
    Scan_Controller* scan = scan_of(ui);
    // A running History translation does not block the switch, since its answer finds its own
    // slot; any other busy scan does.
    if (scan_busy(ui) && scan->current_kind != Scan_Request_Kind::Translate_History_Text) return;
    Settings& settings = ui->app->settings;
    // The choice is recorded even when the editor already shows this segmentation: that may have
    // come from the capture itself, and from now on it holds for captures opened later.
    settings.history_text_segmentation = segmentation;
    settings.history_text_segmentation_selected = true;
    if (editor.segmentation == segmentation) return;
    editor.segmentation = segmentation;
    size_t slot = slot_of(segmentation);
    // A parked offset is used once and then cleared, so a later switch without a new one starts at
    // the top.
    editor.result_scroll = editor.pending_scroll[slot];
    editor.pending_scroll[slot] = 0;
    invalidate_history_document(ui);
}

void set_history_target_language(UI_State* ui, int64_t index) {
    if (!ui->app || !ui->views) return;
    History_Editor& editor = editor_of(ui);
    if (editor.id == 0 || scan_busy(ui) || history_audio_save_pending(ui)) return;
    const Language_Row* row = language_row(index);
    if (!row || !is_target_language_code(row->code)) return;
    leave_active_input(ui);
    if (editor.target_language == row->code) return;
    editor.target_language = row->code;
    // The three slots all hold text in the old target language, so they are all emptied. Choosing
    // the saved language again brings back the saved translations: with "de" saved, picking "fr"
    // leaves nothing, and "de" restores what was saved, not later unsaved edits.
    free_translations(&editor.translations);
    if (editor.target_language == editor.saved_target_language)
        copy_translations(&editor.translations, editor.saved_translations);
    editor.result_view = History_Result_View{};
    editor.translation_serial = 0;  // a translation in flight is dropped when it answers
    editor.translation_scroll = 0;
    editor.translation_scroll_set = false;
    editor.result_scroll = 0;
    editor.pending_scroll = {};
    invalidate_history_document(ui);
    status(ui, App_Status::Ready,
           "History target: " + target_language_label(row->code) + ". Choose Translate when ready; Save keeps this change");
}

// ---- Leaving ---------------------------------------------------------------------------------------------

Unsaved_Changes_Choice history_leave_dialog(UI_State* ui) {
    History_Editor& editor = editor_of(ui);
    // An installed hook takes the place of the system box. Whatever it returns other than Save or
    // Discard is treated as Cancel, so an unexpected value keeps the editor open.
    if (editor.confirm_leave) {
        Unsaved_Changes_Choice answer = editor.confirm_leave(editor.confirm_leave_data);
        return answer == Unsaved_Changes_Choice::Save || answer == Unsaved_Changes_Choice::Discard
                   ? answer
                   : Unsaved_Changes_Choice::Cancel;
    }
    SDL_MessageBoxButtonData buttons[3] = {};
    buttons[0].buttonID = static_cast<int>(Unsaved_Changes_Choice::Save);
    buttons[0].text = "Save";
    buttons[1].buttonID = static_cast<int>(Unsaved_Changes_Choice::Discard);
    buttons[1].text = "Don't save";
    // Both Return and Escape pick Cancel, so a stray key press neither saves nor drops the
    // changes.
    buttons[2].flags = SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT | SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT;
    buttons[2].buttonID = static_cast<int>(Unsaved_Changes_Choice::Cancel);
    buttons[2].text = "Cancel";
    SDL_MessageBoxData data{};
    data.flags = SDL_MESSAGEBOX_WARNING | SDL_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT;
    data.window = ui->window;
    data.title = "Unsaved changes";
    data.message =
        "There are unsaved text or audio changes.\nSave your changes before leaving? New audio will replace the "
        "current recording.";
    data.numbuttons = 3;
    data.buttons = buttons;
    // The preset answer is Cancel: a box closed by its window control, or one that failed, leaves nothing.
    int answer = static_cast<int>(Unsaved_Changes_Choice::Cancel);
    if (!SDL_ShowMessageBox(&data, &answer)) return Unsaved_Changes_Choice::Cancel;
    if (answer == static_cast<int>(Unsaved_Changes_Choice::Save)) return Unsaved_Changes_Choice::Save;
    if (answer == static_cast<int>(Unsaved_Changes_Choice::Discard)) return Unsaved_Changes_Choice::Discard;
    return Unsaved_Changes_Choice::Cancel;
}

// True means the caller may go on. If no History editor was open, `ui->page` is left untouched;
// otherwise the editor is closed and the page is switched here. False means it stays open, because
// of a cancel, a failed save or a save still in flight.
bool leave_history_editor(UI_State* ui, int32_t target) {
    if (!ui->views || ui->page != UI_Page::History || !history_editor_open(ui)) return true;
    History_Editor& editor = editor_of(ui);
    if (history_audio_save_pending(ui)) {
        status(ui, App_Status::Ready, "Saving History changes; please wait");
        return false;
    }
    if (history_editor_has_changes(ui)) {
        close_dropdown(ui);
        ui->left_pressed = false;
        // With neither a window nor a hook nobody can be asked, so the editor stays open rather
        // than dropping the changes.
        if (!ui->window && !editor.confirm_leave) return false;
        switch (history_leave_dialog(ui)) {
        case Unsaved_Changes_Choice::Save:
            if (!save_history_edit_as(ui, target == static_cast<int32_t>(History_Leave_Target::Quit))) return false;
            // A save with audio finishes when its answer arrives; the switch waits for it.
            if (history_audio_save_pending(ui)) {
                // Keeps the destination until the answer arrives; false tells the caller that the
                // editor has not been left yet.
                editor.pending_page = target;
                return false;
            }
            break;
        case Unsaved_Changes_Choice::Discard:
            // The generations of the dropped audio are not resumed when the capture is opened again.
            discard_history_audio_generations(ui);
            break;
        default:
            return false;
        }
    }
    reset_history_editor(ui);
    ui->left_pressed = false;
    switch (static_cast<History_Leave_Target>(target)) {
    case History_Leave_Target::Reader: ui->page = UI_Page::Reader; break;
    case History_Leave_Target::Vocabulary: ui->page = UI_Page::Vocabulary; break;
    case History_Leave_Target::Settings: ui->page = UI_Page::Settings; break;
    // Must be set after the reset above, which replaces the record and would clear the flag again.
    case History_Leave_Target::Quit: editor_of(ui).quit_requested = true; break;
    default: break;
    }
    return true;
}

// ---- The result pane's swap ------------------------------------------------------------------------------

void begin_history_pane_swap(UI_State* ui, History_Pane_Swap* swap) {
    *swap = History_Pane_Swap{};
    // Lends the App the History document and the editor's languages and segmentation, so that code
    // written for the Reader works on them. Pair it with end_history_pane_swap on the same `swap`.
    // When it returns early, `active` stays false and the end does nothing.
    App* app = ui->app;
    if (!app || !ui->views || !history_editor_open(ui)) return;
    History_Editor& editor = editor_of(ui);
    // Called for its effect: the cached document must be up to date before it is exchanged.
    history_editor_document(ui);
    // Until the end of the swap the editor's cache holds the App's own document, so
    // history_editor_document should not be called in between. history_translation_stale checks
    // the App's document id for this reason.
    std::swap(app->document, editor.document.document);
    Settings& settings = app->settings;
    // The two strings are moved, not copied, and replaced a few lines down; the originals exist
    // only in `swap` until the end moves them back.
    swap->target_language = std::move(settings.target_language);
    swap->manual_source_language = std::move(settings.manual_source_language);
    swap->language_mode = settings.language_mode;
    swap->text_segmentation = settings.text_segmentation;
    settings.target_language = editor.target_language;
    settings.manual_source_language = editor.source_language;
    settings.language_mode = editor.language_overridden ? Language_Mode::Manual : Language_Mode::Auto;
    settings.text_segmentation = editor.segmentation;
    Result_Pane_Page& page = ui->views->result_pane.history_page;
    // The pane scrolls through its own page record, so the editor's offset and drag state are
    // copied in here and copied back at the end.
    page.scroll.offset = editor.result_scroll;
    page.scroll.dragging = editor.result_view.dragging;
    page.scroll.grab = editor.result_view.grab;
    page.largest = editor.result_view.largest;
    swap->active = true;
}

void end_history_pane_swap(UI_State* ui, History_Pane_Swap* swap) {
    if (!swap->active) return;
    App* app = ui->app;
    History_Editor& editor = editor_of(ui);
    // The same exchange again puts both documents back in their places, including changes made to
    // the History document while it was lent out.
    std::swap(app->document, editor.document.document);
    Settings& settings = app->settings;
    settings.target_language = std::move(swap->target_language);
    settings.manual_source_language = std::move(swap->manual_source_language);
    settings.language_mode = swap->language_mode;
    settings.text_segmentation = swap->text_segmentation;
    const Result_Pane_Page& page = ui->views->result_pane.history_page;
    // Scrolling done while the pane was drawn is taken over here; otherwise the next swap would
    // start from the old offset.
    editor.result_scroll = page.scroll.offset;
    editor.result_view.dragging = page.scroll.dragging;
    editor.result_view.grab = page.scroll.grab;
    editor.result_view.largest = page.largest;
    // The pane recorded its own offset for the wheel, which turns it between frames; the next swap would bring
    // the editor's back over it. The wheel turns the editor's.
    Result_Document_View& view = ui->views->areas.history_result;
    if (view.offset == &ui->views->result_pane.history_page.scroll.offset) view.offset = &editor.result_scroll;
    *swap = History_Pane_Swap{};
}

// ---- Copying ---------------------------------------------------------------------------------------------

bool copy_history_selection(UI_State* ui) {
    if (!ui->app || !history_editor_open(ui)) return false;
    // An empty document is turned away before the swap, so there is nothing to undo on this path.
    if (history_editor_document(ui)->units.empty()) return false;
    History_Pane_Swap swap;
    begin_history_pane_swap(ui, &swap);
    // The Reader's copy works on the App's document, hence the swap around it. Its result is kept
    // in a variable so that the swap is ended whether or not something was copied.
    bool copied = copy_reader_selection(ui);
    end_history_pane_swap(ui, &swap);
    return copied;
}
