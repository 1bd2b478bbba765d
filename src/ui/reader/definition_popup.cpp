// The definition popup's state: opening and closing, the dictionary lookup and its answer, the form's sense
// editors, Cancel and Refresh.
#include "ui/reader/definition_popup.h"

#include <utility>

#include "app/provider_credentials.h"
#include "app/speech_controller.h"
#include "domain/unicode_properties.h"
#include "ui/reader/reader_state.h"
#include "ui/views.h"

namespace {

constexpr std::string_view services_disabled_long =
    "Translation services are disabled. Select API keys in Settings to enable translation, dictionary lookups and "
    "new audio.";

// Null until the views exist. A non-null result therefore also proves that ui->views may be
// dereferenced, which start_reader_dictionary_lookup relies on when it fetches the controller.
Reader_Definition_Popup* popup_of(UI_State* ui) { return ui->views ? &ui->views->reader.popup : nullptr; }

// A missing App counts as disabled, so a caller that has passed this test may use `app` without
// checking it again.
bool services_disabled(const App* app) { return !app || app->settings.provider_mode == Provider_Mode::Disabled; }

// Both ends are included. The test works on the numeric values of Input_Field, so the popup's
// fields must stay contiguous and in order in that enum.
bool field_between(Input_Field field, Input_Field first, Input_Field last) {
    return static_cast<int64_t>(field) >= static_cast<int64_t>(first) &&
           static_cast<int64_t>(field) <= static_cast<int64_t>(last);
}


// Leaves the active field when it is one of [first, last] of the popup's fields.
void leave_popup_input(UI_State* ui, Input_Field first, Input_Field last) {
    // Call this before the slots in the range are freed or reset, so that no field is still active
    // on a slot whose history has gone. A field outside the range keeps the input.
    if (field_between(ui->active_field, first, last)) leave_active_input(ui);
}

// Caret, selection and scroll back to the start; the text and its history stay.
void reset_slot_state(Text_Input_State* slot) {
    // Text_Input_State holds its history through a pointer, and assigning a fresh state would drop
    // it. It is carried across together with the height; callers that want the history gone call
    // free_text_history first.
    Text_History* history = slot->history;
    int32_t height = slot->height;
    *slot = Text_Input_State{};
    slot->history = history;
    slot->height = height;
}

// The histories are released one by one before clear(), which destroys only the editors.
// Afterwards the editors no longer match the senses until init_reader_dictionary_fields pairs them
// up again.
void free_sense_editors(Reader_Definition_Popup* popup) {
    for (Reader_Sense_Editor& editor : popup->sense_editors) {
        free_text_history(&editor.meaning);
        free_text_history(&editor.part_of_speech);
    }
    popup->sense_editors.clear();
}

// Null only without an App. Each provider other than OpenAI gets the Azure table.
const Dictionary_Provider* dictionary_table(const App* app, Dictionary_Service_Provider provider) {
    if (!app) return nullptr;
    return provider == Dictionary_Service_Provider::OpenAI ? &app->openai_dictionary : &app->azure_dictionary;
}

// `lookup` is required but `configured` is optional: a table without that callback counts as
// configured.
bool provider_ready(const App* app, Dictionary_Service_Provider provider) {
    const Dictionary_Provider* table = dictionary_table(app, provider);
    return table && table->lookup && (!table->configured || table->configured(table->data));
}

// A lookup stores this number in its request, and poll_dictionary_controller compares it with the
// current one. If it was 3 at the request and is 4 when the answer arrives, the answer is dropped.
// Disabling the services makes it 0, which likewise rejects an answer requested under a nonzero
// generation.
uint64_t provider_generation(const App* app, Dictionary_Service_Provider provider) {
    const Dictionary_Provider* table = dictionary_table(app, provider);
    if (services_disabled(app) || !table || !table->settings_generation) return 0;
    return table->settings_generation(table->data);
}

// Leaves `dictionary_pending` alone; start_reader_dictionary_lookup has already cleared it when it
// calls this, so a refused lookup does not look as if it were running.
void lookup_refused(UI_State* ui, Reader_Definition_Popup* popup, std::string_view message) {
    popup->dictionary_notice = std::string(message);
    set_status(ui->app, App_Status::Error, message);
}

void reset_lookup_state(Reader_Definition_Popup* popup) {
    popup->dictionary_pending = false;
    popup->edited_during_lookup = false;
    popup->dictionary_pending_id = 0;
    popup->dictionary_notice.clear();
}

}  // namespace

// ---- The shown document -------------------------------------------------------------------------------

Shown_Result_Document shown_result_document(UI_State* ui) {
    // `target_language` is a view into the editor's or the settings' string, so use the result at
    // once and do not keep it across a change of either. Without an App the id is 0 and the
    // language is empty.
    Shown_Result_Document shown;
    if (!ui->app) return shown;
    const History_Editor* editor = ui->views ? &ui->views->history_editor : nullptr;
    if (ui->page == UI_Page::History && editor && editor->id != 0) {
        shown.id = editor->document_generation;
        shown.target_language = editor->target_language;
        shown.history_entry_id = editor->id;
        return shown;
    }
    shown.id = ui->app->document.id;
    shown.target_language = ui->app->settings.target_language;
    return shown;
}

bool popup_page_shows_result(UI_State* ui) {
    return ui->page == UI_Page::Reader || (ui->page == UI_Page::History && shown_result_document(ui).history_entry_id != 0);
}

// ---- Opening and closing ------------------------------------------------------------------------------

bool reader_pronunciation_available(UI_State* ui, std::string* reason) {
    // A missing App is caught by the first test, which fills `why`. The later reads of app->speech
    // happen only while `why` is empty, so this order is what protects them.
    App* app = ui->app;
    std::string why;
    if (services_disabled(app)) why = std::string(services_disabled_long);
    else if (const Credentials_State* keys = ui->views ? ui->views->reader.credentials : nullptr)
        why = regeneration_unavailable_message(app, *keys, true);
    // Without the synthesis slots no key helps.
    if (why.empty() && (!app->speech.voices || !app->speech.synthesize)) why = "Speech is unavailable";
    // On success the caller's string is emptied, so an older reason does not linger. Pass null
    // when only the answer matters.
    if (reason) *reason = why;
    return why.empty();
}

// `definition` must not point at the popup's own entry, because the dismissal below frees that
// entry before the new one is moved in. The caller's object is left empty.
void open_reader_definition(UI_State* ui, Reader_Definition* definition) {
    Reader_Definition_Popup* popup = popup_of(ui);
    if (!popup || !definition) return;
    dismiss_reader_definition(ui);
    popup->definition = std::move(*definition);
    *definition = Reader_Definition{};
    popup->open = true;
    App* app = ui->app;
    bool saved_audio = popup->definition.saved_audio;
    // An entry with saved audio starts with the toggle on; otherwise the setting decides. When new
    // audio cannot be made, the next line falls back to what is already saved: with the setting
    // on, no key and no saved audio, the toggle goes from true back to false.
    popup->save_audio = saved_audio || (app ? app->settings.save_audio_with_vocabulary_default : true);
    if (services_disabled(app) || !reader_pronunciation_available(ui, nullptr)) popup->save_audio = saved_audio;
    // Must run before the copy is taken. It may add a blank sense and fill in the language code,
    // and a snapshot made earlier would make an untouched entry look edited.
    init_reader_dictionary_fields(ui);
    free_reader_definition(&popup->unedited);
    popup->unedited = clone_reader_definition(popup->definition);
    popup->save_audio_at_open = popup->save_audio;
}

void dismiss_reader_definition(UI_State* ui) {
    Reader_Definition_Popup* popup = popup_of(ui);
    if (!popup) return;
    leave_popup_input(ui, Input_Field::Reader_Definition, Input_Field::Reader_Part_Of_Speech);
    // Steps through the shared input slots by enum value. The history is freed before the reset,
    // since reset_slot_state would otherwise keep it.
    for (int64_t f = static_cast<int64_t>(Input_Field::Reader_Definition);
         f <= static_cast<int64_t>(Input_Field::Reader_Part_Of_Speech); ++f) {
        free_text_history(&ui->inputs[static_cast<size_t>(f)]);
        reset_slot_state(&ui->inputs[static_cast<size_t>(f)]);
    }
    free_sense_editors(popup);
    // Runs before the job pointer is copied into `kept`, so what is carried over is the state
    // after stopping.
    stop_reader_pronunciation(ui);
    // What survives a dismissal: the anchor, a save under way, the preview cache, the confirmation and a
    // cancelled pronunciation job (freed by the frame step once its thread is done).
    Reader_Definition_Popup kept;
    kept.pronunciation_job = popup->pronunciation_job;
    kept.anchor = popup->anchor;
    kept.pending_save_id = popup->pending_save_id;
    kept.pending_save_selection = popup->pending_save_selection;
    kept.confirm_refresh = popup->confirm_refresh;
    kept.preview_card_id = popup->preview_card_id;
    kept.preview_translation = std::move(popup->preview_translation);
    kept.preview_definition = std::move(popup->preview_definition);
    // These hold resources that are released explicitly, so they are freed before the assignment
    // below overwrites them. Members not copied into `kept` return to their defaults, including
    // `open`, the pending lookup id and the form's rectangles.
    free_reader_definition(&popup->definition);
    free_reader_definition(&popup->unedited);
    free_card_audio(&popup->pronunciation_audio);
    *popup = std::move(kept);
}

// ---- Lookups -------------------------------------------------------------------------------------------

void start_reader_dictionary_lookup(UI_State* ui, bool force) {
    App* app = ui->app;
    Reader_Definition_Popup* popup = popup_of(ui);
    if (!app || !popup || !popup->open) return;
    Reader_Definition& entry = popup->definition;
    // Set before the checks below, so even a refused lookup leaves the entry showing the provider
    // chosen in the settings.
    entry.provider = app->settings.primary_dictionary_provider;
    // Forgets an earlier lookup first. Its answer no longer matches `dictionary_pending_id`, and
    // an old notice does not outlive a new attempt.
    reset_lookup_state(popup);
    // Treated as a normal state, not a refusal: the status is Ready and no notice is set, because
    // the entry can still be filled in by hand.
    if (services_disabled(app)) {
        set_status(app, App_Status::Ready, "Enter dictionary details manually; translation services are disabled.");
        return;
    }
    if (!provider_ready(app, entry.provider))
        return lookup_refused(ui, popup, "Add a personal Azure or OpenAI API key in Settings to translate this word");
    Dictionary_Controller* controller = ui->views->reader.dictionary;
    // `stopping` is loaded atomically; once it is set, no further request is handed over.
    if (!controller || !controller->started || controller->stopping.load())
        return lookup_refused(ui, popup, "Dictionary worker is unavailable");
    if (!controller->app || services_disabled(controller->app))
        return lookup_refused(ui, popup, "Translation services are disabled.");

    // The number is used up even if the preparation or the submit below fails, so a later request
    // does not reuse it.
    controller->next_request_id++;
    Reader_Definition fresh;
    // The request gets its own definition, separate from the entry on screen, so the user can go
    // on editing while the worker holds it.
    Provider_Error error = new_reader_definition(app, entry, entry.provider, 0, &fresh);
    if (!error.ok()) {
        free_reader_definition(&fresh);
        return lookup_refused(ui, popup, "Could not prepare the dictionary selection");
    }
    Dictionary_Request request;
    request.request_id = controller->next_request_id;
    request.document_id = entry.document_id;
    request.unit_index = entry.unit_index;
    request.selection_start = entry.selection_start;
    request.selection_end = entry.selection_end;
    request.provider = entry.provider;
    request.provider_generation = provider_generation(app, entry.provider);
    request.force = force;
    request.definition = std::move(fresh);
    // When the submit fails, the request still belongs to this function and is freed here. After a
    // successful submit it must not be freed here.
    if (!dictionary_controller_submit(controller, request)) {
        free_dictionary_request(&request);
        return lookup_refused(ui, popup, "Could not queue the dictionary lookup");
    }
    // Recorded only once the request is queued, so a failed submit cannot leave the popup waiting
    // for an answer.
    popup->dictionary_pending_id = request.request_id;
    popup->dictionary_pending = true;
    // The range begins at the translation, not at the notes (Reader_Definition). Typing in the
    // notes may go on during a lookup because the answer keeps them.
    leave_popup_input(ui, Input_Field::Reader_Translation, Input_Field::Reader_Part_Of_Speech);
    set_status(app, App_Status::Translating, "Looking up dictionary entry…");
}

void poll_dictionary_controller(UI_State* ui) {
    App* app = ui->app;
    Reader_Definition_Popup* popup = popup_of(ui);
    Dictionary_Controller* controller = ui->views ? ui->views->reader.dictionary : nullptr;
    if (!app || !popup || !controller || !controller->started || !controller->events) return;
    // Drains the channel without waiting. Each path through the loop frees its event, including
    // those that discard the answer.
    while (std::optional<Dictionary_Event> taken = controller->events->try_receive()) {
        Dictionary_Event event = std::move(*taken);
        // The frame loop polls outside the History editor's pane swap: the History page's answers are matched
        // against the editor's document and target language.
        Shown_Result_Document on_page = shown_result_document(ui);
        // The answer must still fit the present page and settings. Switching document, target
        // language or provider, or changing the provider's settings while the lookup ran, makes it
        // stale.
        bool current = event.document_id == on_page.id &&
                       event.provider == app->settings.primary_dictionary_provider &&
                       event.target_language == on_page.target_language &&
                       event.provider_generation == provider_generation(app, event.provider);
        bool latest = event.request_id == controller->latest_request_id;
        // Done before the answer is judged, so a stale or unwanted answer still ends the
        // controller's running request. An answer to an older request leaves the flag set, because
        // the newer one is still out.
        if (latest) controller->in_flight = false;
        Speech_Selection selection{event.document_id, event.unit_index, event.selection_start, event.selection_end};
        // Being current is not enough: the popup may have been closed or opened on another word
        // meanwhile. The pending id ties the answer to this opening and the selection ties it to
        // this word.
        bool applies = latest && current && popup->open && event.request_id == popup->dictionary_pending_id &&
                       reader_definition_selection(popup->definition) == selection;
        if (!applies) {
            free_dictionary_controller_event(&event);
            continue;
        }
        // Read first, because reset_lookup_state clears the flag on the next line.
        bool edited_during_lookup = popup->edited_during_lookup;
        reset_lookup_state(popup);
        if (!event.error.ok()) {
            // The message belongs to the event, so it is copied and shown before the event is
            // freed.
            popup->dictionary_notice = event.error.message;
            set_status(app, App_Status::Error, event.error.message);
            free_dictionary_controller_event(&event);
            continue;
        }
        // An active field counts as typing only while the form can be edited, either after Edit or
        // because the services are disabled and the entry is filled in by hand.
        bool typing = (services_disabled(app) || popup->editing) &&
                      field_between(ui->active_field, Input_Field::Reader_Translation, Input_Field::Reader_Part_Of_Speech);
        if (edited_during_lookup || typing) {
            set_status(app, App_Status::Ready, "Dictionary lookup finished. The vocabulary draft was kept.");
            free_dictionary_controller_event(&event);
            continue;
        }
        // The answer replaces the entry, but the notes typed before it stay, and still count as unsaved.
        Reader_Definition answer = std::move(event.definition);
        // The content now belongs to `answer`. Emptying the event's copy keeps the free at the end
        // of the loop from touching it.
        event.definition = Reader_Definition{};
        answer.definition = popup->definition.definition;
        // Copied out now, as are the two flags below, because open_reader_definition dismisses the
        // popup and resets these members.
        std::string notes_at_open = popup->unedited.definition;
        bool editing = popup->editing, details = popup->details_expanded;
        open_reader_definition(ui, &answer);
        popup->editing = editing;
        popup->details_expanded = details;
        // Opening has just made the snapshot's notes equal to the current ones. Putting the old
        // notes back keeps the difference: with empty notes at opening and "abc" typed since, the
        // entry still counts as unsaved after the answer.
        popup->unedited.definition = std::move(notes_at_open);
        const Reader_Definition& shown = popup->definition;
        // Tested before the provider, so an answer that came through the fallback is announced as
        // such whatever `result_provider` says.
        if (shown.dictionary.fallback) set_status(app, App_Status::Ready, "Dictionary ready (Azure fallback)");
        else if (shown.result_provider == Dictionary_Service_Provider::OpenAI)
            set_status(app, App_Status::Ready, "OpenAI dictionary ready");
        else set_status(app, App_Status::Ready, "Azure dictionary ready");
        free_dictionary_controller_event(&event);
    }
}

// ---- The form's state ------------------------------------------------------------------------------------

void init_reader_dictionary_fields(UI_State* ui) {
    Reader_Definition_Popup* popup = popup_of(ui);
    if (!popup) return;
    std::vector<Stored_Dictionary_Sense>& senses = popup->definition.dictionary.senses;
    if (senses.empty()) senses.emplace_back();
    // Surplus editors are removed by hand because their histories must be freed; the resize below
    // then only has to grow. With 3 editors and 1 sense, two are freed and popped; with none and 2
    // senses, the resize adds two.
    while (popup->sense_editors.size() > senses.size()) {
        free_text_history(&popup->sense_editors.back().meaning);
        free_text_history(&popup->sense_editors.back().part_of_speech);
        popup->sense_editors.pop_back();
    }
    popup->sense_editors.resize(senses.size());
    if (popup->definition.source_language_code.empty())
        popup->definition.source_language_code = popup->definition.source_language;
}

// Used on entering and on leaving edit mode. It rewinds the fields and the form's scroll without
// changing the entry; the loop starts at the translation, so the notes slot keeps its caret and
// scroll.
void reset_reader_definition_edit(UI_State* ui, bool editing) {
    Reader_Definition_Popup* popup = popup_of(ui);
    if (!popup) return;
    popup->editing = editing;
    leave_popup_input(ui, Input_Field::Reader_Definition, Input_Field::Reader_Part_Of_Speech);
    for (int64_t f = static_cast<int64_t>(Input_Field::Reader_Translation);
         f <= static_cast<int64_t>(Input_Field::Reader_Part_Of_Speech); ++f)
        reset_slot_state(&ui->inputs[static_cast<size_t>(f)]);
    for (Reader_Sense_Editor& editor : popup->sense_editors) {
        reset_slot_state(&editor.meaning);
        reset_slot_state(&editor.part_of_speech);
    }
    popup->details_toggle = Rect{};
    popup->form_scroll = 0;
    popup->form_scroll_max = 0;
    popup->form_scroll_dragging = false;
}

void invalidate_reader_dictionary_audio(UI_State* ui) {
    Reader_Definition_Popup* popup = popup_of(ui);
    if (!popup) return;
    // Playback is stopped before the audio is freed below.
    stop_reader_pronunciation(ui);
    free_card_audio(&popup->pronunciation_audio);
    popup->pronunciation_wav.clear();
    popup->pronunciation_wav.shrink_to_fit();
    popup->save_audio = false;
    popup->definition.saved_audio = false;
}

void cancel_reader_dictionary_edit(UI_State* ui) {
    Reader_Definition_Popup* popup = popup_of(ui);
    if (!popup) return;
    // A clone, so `unedited` stays intact and a later Cancel can restore from it again.
    Reader_Definition copy = clone_reader_definition(popup->unedited);
    // The provider may have changed since the entry was opened, for instance by a Refresh; Cancel
    // undoes the edits but keeps that choice.
    Dictionary_Service_Provider provider = popup->definition.provider;
    // Must come before the restore. It switches off both `save_audio` and the entry's
    // `saved_audio`, which are then set again from the opening state and from the copy.
    invalidate_reader_dictionary_audio(ui);
    free_reader_definition(&popup->definition);
    popup->definition = std::move(copy);
    popup->definition.provider = provider;
    // The added or removed meanings are gone, so a lookup still running may fill the entry again.
    popup->edited_during_lookup = false;
    popup->save_audio = popup->save_audio_at_open;
    // The old editors belong to the discarded senses, so they are rebuilt against the restored
    // list.
    free_sense_editors(popup);
    init_reader_dictionary_fields(ui);
    reset_reader_definition_edit(ui, false);
    // Drops the undo histories as well, so that undo cannot bring the cancelled text back.
    for (int64_t f = static_cast<int64_t>(Input_Field::Reader_Definition);
         f <= static_cast<int64_t>(Input_Field::Reader_Part_Of_Speech); ++f) {
        free_text_history(&ui->inputs[static_cast<size_t>(f)]);
        reset_slot_state(&ui->inputs[static_cast<size_t>(f)]);
    }
}

void add_reader_dictionary_meaning(UI_State* ui) {
    Reader_Definition_Popup* popup = popup_of(ui);
    if (!popup || !popup->open) return;
    // The sense and its editor are added together, because the two lists are matched by index.
    popup->definition.dictionary.senses.emplace_back();
    popup->sense_editors.emplace_back();
    popup->definition.dictionary_changed = true;
    // Makes poll_dictionary_controller keep this draft instead of replacing it with the answer.
    if (popup->dictionary_pending) popup->edited_during_lookup = true;
}

void apply_reader_meaning_removal(UI_State* ui) {
    Reader_Definition_Popup* popup = popup_of(ui);
    if (!popup) return;
    int64_t index = popup->remove_sense;
    // Cleared before the range check, so a request with a stale index is dropped and not tried
    // again next frame.
    popup->remove_sense = -1;
    std::vector<Stored_Dictionary_Sense>& senses = popup->definition.dictionary.senses;
    if (index < 0 || index >= static_cast<int64_t>(senses.size())) return;
    // Done before the erase, which destroys this editor and shifts those after it.
    leave_popup_input(ui, Input_Field::Reader_Meaning, Input_Field::Reader_Part_Of_Speech);
    senses.erase(senses.begin() + index);
    // Checked separately from the senses, so an editor list that is shorter is not indexed past
    // its end.
    if (index < static_cast<int64_t>(popup->sense_editors.size())) {
        Reader_Sense_Editor& editor = popup->sense_editors[static_cast<size_t>(index)];
        free_text_history(&editor.meaning);
        free_text_history(&editor.part_of_speech);
        popup->sense_editors.erase(popup->sense_editors.begin() + index);
    }
    // Keeps the selection inside the list: with 3 senses and number 2 selected, a removal leaves
    // 2, and since 2 >= 2 the selection returns to 0.
    if (popup->sense_selected >= static_cast<int64_t>(senses.size())) popup->sense_selected = 0;
    popup->definition.dictionary_changed = true;
    if (popup->dictionary_pending) popup->edited_during_lookup = true;
}

// Compares values and does not track keystrokes, so text typed and then restored, or a toggle
// switched twice, counts as unedited. `dictionary_changed` plays no part.
bool reader_definition_has_unsaved_edits(const Reader_Definition_Popup& popup) {
    const Reader_Definition& now = popup.definition;
    const Reader_Definition& then = popup.unedited;
    if (now.translation != then.translation || now.source_language_code != then.source_language_code ||
        now.definition != then.definition || now.dictionary.lemma != then.dictionary.lemma ||
        now.dictionary.reading != then.dictionary.reading ||
        now.dictionary.grammar_note != then.dictionary.grammar_note ||
        now.dictionary.senses != then.dictionary.senses)
        return true;
    return popup.save_audio != popup.save_audio_at_open;
}

Dictionary_Refresh_Choice confirm_dictionary_refresh(SDL_Window* window) {
    if (!window) return Dictionary_Refresh_Choice::Cancel;
    // Return and Escape both choose Cancel, so a reflex key press does not discard edits. The ids
    // 1 and 2 are what SDL reports in `pressed`.
    const SDL_MessageBoxButtonData buttons[] = {
        {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT | SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 1, "Cancel"},
        {0, 2, "Refresh"},
    };
    SDL_MessageBoxData data{};
    data.flags = SDL_MESSAGEBOX_WARNING | SDL_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT;
    data.window = window;
    data.title = "Refresh vocabulary entry?";
    data.message =
        "You have unsaved vocabulary edits.\nRefreshing will replace your dictionary fields with a new lookup. Your "
        "personal notes will be kept.\n\nRefresh this entry?";
    data.numbuttons = 2;
    data.buttons = buttons;
    int pressed = 0;
    if (!SDL_ShowMessageBox(&data, &pressed)) return Dictionary_Refresh_Choice::Cancel;
    // Tests for the Refresh id alone, so closing the box without pressing a button also counts as
    // Cancel.
    return pressed == 2 ? Dictionary_Refresh_Choice::Refresh : Dictionary_Refresh_Choice::Cancel;
}

void refresh_reader_dictionary(UI_State* ui, Dictionary_Service_Provider provider, bool force) {
    App* app = ui->app;
    Reader_Definition_Popup* popup = popup_of(ui);
    if (!app || !popup || !popup->open || !popup_page_shows_result(ui) || services_disabled(app)) return;
    // A save under way blocks the refresh. A forced one also waits for the running lookup, while
    // an unforced one may replace it.
    if (popup->pending_save_id != 0 || (force && popup->dictionary_pending)) return;
    // Checked before the confirmation, so the user is not asked to give up edits for a lookup that
    // would be refused.
    if (!provider_ready(app, provider)) return;
    if (reader_definition_has_unsaved_edits(*popup)) {
        if (ui->dropdown.kind != Dropdown_Kind::None) close_dropdown(ui);
        // The box is modal and may take the mouse release, so the press is cleared here and not
        // left held when it closes.
        ui->left_pressed = false;
        // A null pointer means the real message box. The pointer is carried over by a dismissal,
        // so a replacement stays in force for later entries.
        auto confirm = popup->confirm_refresh ? popup->confirm_refresh : confirm_dictionary_refresh;
        if (confirm(ui->window) != Dictionary_Refresh_Choice::Refresh) return;
    }
    // Changed only after the confirmation, so Cancel leaves the setting as it was. It must precede
    // the lookup, which takes its provider from this setting, as does the check on the answer.
    app->settings.primary_dictionary_provider = provider;
    start_reader_dictionary_lookup(ui, force);
}
