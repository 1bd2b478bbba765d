// The definition popup's Save: the checks against the text on screen, the prepared copy of the entry, the
// request to the vocabulary-save controller, and taking its answer.
#include <cstdio>

#include "app/reader_term_index.h"
#include "app/speech_controller.h"
#include "domain/normalize.h"
#include "domain/unicode_properties.h"
#include "ui/reader/definition_popup.h"
#include "ui/reader/reader_state.h"
#include "ui/views.h"

namespace {

// Saves the popup's entry in two halves that meet through an id. The first validates the open
// entry, hands a prepared clone to the speech controller and keeps the returned id and selection
// in the popup; the second, a poll, takes an event only when it carries that id. While the id is
// nonzero no further save is accepted. The clone takes its word and context from the document on
// screen, so an entry that no longer fits the text is refused. Outcomes reach the user through the
// status line.
Reader_View_State* reader_of(UI_State* ui) { return ui->views ? &ui->views->reader : nullptr; }

std::string trimmed(std::string_view text) { return std::string(trim_unicode_white_space(text)); }

bool blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

// The language of the text a selection lies in: the unit's, else the document's, else the manual setting.
std::string_view text_language(const App& app, const Translation_Unit& unit) {
    if (!unit.detected_language.empty()) return unit.detected_language;
    if (!app.document.detected_language.empty()) return app.document.detected_language;
    return app.settings.manual_source_language;
}

// Only the personal notes differ from the entry as it was opened: a saved card then gets only its notes written.
bool only_notes_edited(const Reader_Definition& now, const Reader_Definition& then) {
    // False as soon as anything besides the notes differs, so editing both notes and translation
    // counts as a full edit. The dictionary_changed flag is tested as well as the comparison, so a
    // flagged entry is a full edit even if its dictionary compares equal.
    return now.definition != then.definition && now.translation == then.translation &&
           now.source_language_code == then.source_language_code && now.dictionary == then.dictionary &&
           !now.dictionary_changed;
}

bool save_of_this_entry_pending(const Reader_Definition_Popup& popup) {
    // The id tells only that some save is pending; the stored selection ties it to an entry. A
    // popup showing another word therefore keeps its normal label, though its button is disabled
    // too.
    return popup.pending_save_id != 0 && popup.pending_save_selection == reader_definition_selection(popup.definition);
}

}  // namespace

void prepare_reader_dictionary_save(UI_State* ui) {
    Reader_View_State* reader = reader_of(ui);
    if (!reader) return;
    init_reader_dictionary_fields(ui);
    Reader_Definition& entry = reader->popup.definition;
    // Keeps the first sense in step with the main translation field. Indexing 0 relies on the call
    // above leaving at least one sense.
    entry.dictionary.senses[0].meaning = trimmed(entry.translation);
}

// Yields either an error text or a filled clone: `prepared` is untouched on every error path, and
// on success the caller has to release it with free_reader_definition.
Prepared_Vocabulary_Save prepare_reader_vocabulary_save(const App* app, const Reader_Definition& definition) {
    Prepared_Vocabulary_Save out;
    if (!app || !app->repository || !app->repository->db) {
        out.error = "Vocabulary storage or Reader definition is unavailable";
        return out;
    }
    Reader_Selection_Result resolved = resolve_reader_selection(app, reader_definition_selection(definition));
    if (!resolved.message.empty()) {
        out.error = resolved.message;
        return out;
    }
    const Translation_Unit& unit = *resolved.unit;
    // The selection holds byte offsets with an exclusive end: 4 to 9 in "The house is" gives
    // substr(4, 5), "house".
    std::string word = unit.source_text.substr(static_cast<size_t>(resolved.selection.start),
                                               static_cast<size_t>(resolved.selection.end - resolved.selection.start));
    std::string key = normalize_for_match(word);
    std::string_view language = text_language(*app, unit);
    // Changing the target language while the popup is open is enough to make the entry stale. The
    // empty key is refused separately, since it would equal an empty normalized_text.
    if (key.empty() || key != definition.normalized_text || language != definition.source_language ||
        app->settings.target_language != definition.target_language) {
        out.error = "The Reader definition is stale; select the word again";
        return out;
    }
    if (blank(definition.translation)) {
        out.error = "Enter a translation before saving the word";
        return out;
    }
    out.prepared = clone_reader_definition(definition);
    Reader_Definition& prepared = out.prepared;
    prepared.selected_text = std::move(word);
    prepared.normalized_text = std::move(key);
    std::string code = trimmed(definition.source_language_code);
    // A typed code wins over the language of the text: "de" typed over a detected "en" is stored
    // as "de". The staleness test above still compares the text's own language.
    prepared.source_language = code.empty() ? std::string(language) : code;
    prepared.target_language = app->settings.target_language;
    prepared.source_context = unit.source_text;
    prepared.translated_context = unit.translation;
    return out;
}

Reader_Save_Button reader_save_button(UI_State* ui, int32_t button_width) {
    Reader_Save_Button button;
    Reader_View_State* reader = reader_of(ui);
    if (!reader) return button;
    const Reader_Definition_Popup& popup = reader->popup;
    const Reader_Definition& entry = popup.definition;
    bool missing = blank(entry.translation) || blank(entry.source_language_code);
    button.enabled = !missing && popup.pending_save_id == 0;
    int32_t label_width = ui->fonts.small ? text_width_for_size(ui, "Save vocabulary", Font_Size::Small) : 0;
    // The label needs 22 units of room beside its text: a width of 100 fits a button of 122, while
    // 121 falls back to "Save". Without the small font the width counts as 0.
    button.label = label_width + 22 > button_width ? "Save" : "Save vocabulary";
    if (save_of_this_entry_pending(popup)) button.label = "Saving…";
    // The word's audio is being prepared for this save: it waits for it rather than synthesize it twice.
    if (popup.pronunciation_wanted && popup.pronunciation_job && popup.save_audio && !entry.saved_audio) {
        button.label = "Preparing audio…";
        button.enabled = false;
    }
    if (missing) {
        bool services = ui->app && ui->app->settings.provider_mode != Provider_Mode::Disabled;
        // When both fields are missing and this case does not apply, the language code is asked
        // for first and the translation afterwards.
        if (services && !popup.editing) button.hint = "Choose Edit to enter the missing translation or source language code.";
        else if (blank(entry.source_language_code))
            button.hint = "Expand Dictionary details and enter a source language code to save vocabulary.";
        else button.hint = "Enter a primary translation to save vocabulary.";
    }
    return button;
}

// Each refusal returns before pending_save_id is set, so Save can be tried again.
void save_reader_vocabulary(UI_State* ui) {
    App* app = ui->app;
    Reader_View_State* reader = reader_of(ui);
    if (!app || !reader || !reader->popup.open || reader->popup.pending_save_id != 0) return;
    Reader_Definition_Popup& popup = reader->popup;
    validate_reader_pronunciation(ui);
    if (blank(popup.definition.translation) || blank(popup.definition.source_language_code)) {
        set_status(app, App_Status::Ready, "Enter a primary translation and source language code before saving.");
        return;
    }
    // Has to precede the clone and the notes comparison, as both read the entry's dictionary.
    prepare_reader_dictionary_save(ui);

    Speech_Controller* controller = reader->vocabulary_save;
    // The worker starts with the first save that needs it; a null controller passes this test and
    // is refused by the next one.
    if (controller && !controller->started && !speech_controller_init(controller, app)) {
        set_status(app, App_Status::Error, "Could not start the vocabulary save worker");
        return;
    }
    if (!controller || !controller->started || !controller->app || controller->stop.load()) {
        set_status(app, App_Status::Error, "Speech worker is unavailable");
        return;
    }
    if (controller->busy) {
        set_status(app, App_Status::Error, "Wait for the current speech or vocabulary save to finish");
        return;
    }
    bool had_audio = popup.definition.saved_audio;
    // With services Disabled, a save with audio goes ahead only if a wav is at hand or the entry
    // already has saved audio.
    if (popup.save_audio && popup.pronunciation_wav.empty() && app->settings.provider_mode == Provider_Mode::Disabled &&
        !had_audio) {
        set_status(app, App_Status::Error, "Translation services are disabled.");
        return;
    }
    Prepared_Vocabulary_Save save = prepare_reader_vocabulary_save(app, popup.definition);
    if (!save.error.empty()) {
        set_status(app, App_Status::Error, save.error);
        return;
    }
    // An entry without a card is never treated as a notes-only edit.
    save.prepared.definition_edited = popup.definition.card_id != 0 && only_notes_edited(popup.definition, popup.unedited);
    Speech_Selection selection = reader_definition_selection(popup.definition);
    Speech_Submit_Result sent = speech_controller_submit_vocabulary_save(
        controller, app, &save.prepared, popup.save_audio, had_audio, popup.pronunciation_wav,
        popup.pronunciation_wav.empty() ? nullptr : &popup.pronunciation_audio);
    // Released before the result is tested, so a refused submit does not leak the clone.
    free_reader_definition(&save.prepared);
    if (!sent.ok()) {
        set_status(app, App_Status::Error, sent.message);
        return;
    }
    popup.pending_save_id = sent.id;
    popup.pending_save_selection = selection;
    // A lookup still under way is abandoned: its answer would replace what is being saved.
    popup.dictionary_pending = false;
    popup.edited_during_lookup = false;
    popup.dictionary_pending_id = 0;
    popup.dictionary_notice.clear();
    set_status(app, App_Status::Ready, "Saving vocabulary in the background…");
}

void poll_reader_vocabulary_save(UI_State* ui) {
    App* app = ui->app;
    Reader_View_State* reader = reader_of(ui);
    if (!app || !reader || !reader->vocabulary_save) return;
    Speech_Event event;
    if (!speech_controller_poll(reader->vocabulary_save, &event)) return;
    Reader_Definition_Popup& popup = reader->popup;
    // Zero means that nothing is pending, so an event with id 0 must not match an idle popup.
    if (event.id == 0 || event.id != popup.pending_save_id) {
        free_speech_event(&event);
        return;
    }
    // Cleared before the outcome is examined, so a failed save can be repeated.
    popup.pending_save_id = 0;
    popup.pending_save_selection = Speech_Selection{};
    const Reader_Vocabulary_Save_Result& result = event.vocabulary_result;
    if (!event.error.ok()) {
        set_status(app, App_Status::Error,
                   event.error.message.empty() ? "Could not prepare pronunciation audio" : event.error.message);
    } else if (!result.stored) {
        set_status(app, App_Status::Error, result.message.empty() ? "Could not add word to vocabulary" : result.message);
    } else {
        // Marks are renewed even if the popup was closed or moved to another word meanwhile; only
        // the entry update below depends on the selection.
        app->vocabulary_marks_revision++;
        mark_saved_tokens_for_document(app->repository, app->document, app->settings.target_language,
                                       app->settings.manual_source_language);
        if (popup.open && reader_definition_selection(popup.definition) == event.selection) {
            Reader_Definition& entry = popup.definition;
            entry.card_id = result.card_id;
            entry.saved = true;
            entry.definition_edited = false;
            entry.dictionary_changed = false;
            if (event.audio_saved) {
                free_card_audio(&popup.pronunciation_audio);
                popup.pronunciation_audio = std::move(event.card_audio);
                // The popup owns the audio now; the reset keeps free_speech_event at the end from
                // releasing it.
                event.card_audio = Card_Audio{};
                popup.pronunciation_wav = std::move(event.wav);
                entry.saved_audio = true;
            } else if (event.status_message.empty()) {
                entry.saved_audio = false;
            }
            // The stored entry becomes the new baseline, against which the next save decides
            // whether only the notes changed.
            free_reader_definition(&popup.unedited);
            popup.unedited = clone_reader_definition(entry);
            popup.save_audio_at_open = popup.save_audio;
        }
        // The word is stored even here; the Error kind concerns the rest. With audio_failed,
        // "timeout" reads "Vocabulary saved, but audio was not saved: timeout".
        if (!event.status_message.empty()) {
            std::string text = event.status_message;
            if (event.audio_failed) text = "Vocabulary saved, but audio was not saved: " + event.status_message;
            set_status(app, App_Status::Error, text);
        } else if (result.new_card) {
            set_status(app, App_Status::Ready,
                       event.audio_saved ? "Word, translation, and audio added to vocabulary" : "Word added to vocabulary");
        } else {
            set_status(app, App_Status::Ready, event.audio_saved ? "Vocabulary definition and audio saved" : result.message);
        }
    }
    free_speech_event(&event);
}
