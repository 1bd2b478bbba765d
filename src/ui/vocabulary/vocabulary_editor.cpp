// The Vocabulary page's word editor: opening a card into editable values, dirty bits per stored part, the
// automatic save 500 ms after the last change, the leave rule (a save that fails keeps the word open and
// cancels whatever wanted to leave it), aliases and dictionary senses, and the Basic and Advanced panels.
//
// There is no Save button. Every edit marks its part dirty and moves the save time; the frame loop saves when
// the time comes, and every leave action saves first. A failed save keeps every value and every dirty bit.
#include <SDL3/SDL.h>

#include <algorithm>
#include <chrono>

#include "app/app.h"
#include "domain/normalize.h"
#include "storage/vocabulary_edit.h"
#include "ui/vocabulary/vocabulary.h"

namespace {

// The eleven edited values, in the Advanced mode's order.
constexpr Input_Field editor_fields[] = {
    Input_Field::Vocabulary_Source,          Input_Field::Vocabulary_Translation,
    Input_Field::Vocabulary_Definition,      Input_Field::Vocabulary_Source_Language,
    Input_Field::Vocabulary_Target_Language, Input_Field::Vocabulary_Lemma,
    Input_Field::Vocabulary_Reading,         Input_Field::Vocabulary_Usage,
    Input_Field::Vocabulary_Source_Context,  Input_Field::Vocabulary_Translated_Context,
    Input_Field::Vocabulary_Aliases,
};

Vocabulary_Editor& editor_of(UI_State* ui) { return ui->views->vocabulary_editor; }
// The array is indexed by the enum's own number, so it also has a place for fields outside
// editor_fields, such as Alias.
std::string& value_of(Vocabulary_Editor& editor, Input_Field field) {
    return editor.values[static_cast<size_t>(field)];
}

// Times in save_at come from this clock, so they may only be compared with this clock. A now_ms
// function, when set, replaces SDL's ticks in both places at once.
uint64_t editor_now(const Vocabulary_Editor& editor) { return editor.now_ms ? editor.now_ms() : SDL_GetTicks(); }
// Milliseconds since the epoch, used only as the time handed to save_card_edit. The system clock
// can be set back or forward, so the 500 ms delay is not measured with it.
int64_t editor_wall(const Vocabulary_Editor& editor) {
    if (editor.wall_ms) return editor.wall_ms();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Without an App the message is dropped, so the edit and save paths also run when only the UI
// state exists.
void status(UI_State* ui, App_Status kind, std::string_view message) {
    if (ui->app) set_status(ui->app, kind, message);
}

// Call this whenever code, not the keyboard, replaces a field's text: old undo steps and the old
// caret position belong to the previous text. Levelling edits_reported with edits leaves no edit
// waiting to be reported for the replaced text. The value itself is not touched.
void discard_history(UI_State* ui, Input_Field field) {
    Text_Input_State& slot = ui->inputs[static_cast<size_t>(field)];
    if (slot.history) text_history_discard(slot.history);
    slot.caret = slot.anchor = 0;
    slot.scroll = 0;
    slot.edits_reported = slot.edits;
}

// The sense rows the toolkit edits: the row list points at the editor's senses and their slots.
void bind_sense_rows(UI_State* ui) {
    // The rows hold raw pointers into two vectors, so this must run again after every push_back,
    // erase or assign on either of them, since those can move the elements.
    Vocabulary_Editor& editor = editor_of(ui);
    Input_Row_List& list = ui->input_rows[static_cast<size_t>(Input_Rows::Vocabulary_Senses)];
    list.rows.clear();
    // The two vectors run in parallel by index; taking the shorter length keeps a row from
    // pointing past either one.
    size_t count = std::min(editor.dictionary.senses.size(), editor.sense_inputs.size());
    for (size_t i = 0; i < count; i++)
        list.rows.push_back(Sense_Row_Fields{&editor.dictionary.senses[i].meaning,
                                             &editor.dictionary.senses[i].part_of_speech,
                                             &editor.sense_inputs[i].meaning, &editor.sense_inputs[i].part_of_speech});
    // A selection beyond the last row falls back to row 0. With rows 0 to 2 and the last one
    // removed, count is 2, so a selection of 2 becomes 0.
    if (list.selected >= static_cast<int64_t>(count)) list.selected = 0;
}

void free_sense_inputs(UI_State* ui) {
    Vocabulary_Editor& editor = editor_of(ui);
    // The undo histories are freed by hand before the slots are cleared, because clearing the
    // vector comes too late to reach them.
    for (Vocabulary_Sense_Inputs& inputs : editor.sense_inputs) {
        free_text_history(&inputs.meaning);
        free_text_history(&inputs.part_of_speech);
    }
    editor.sense_inputs.clear();
    // The row list still points at the slots just destroyed, so it is emptied together with them.
    ui->input_rows[static_cast<size_t>(Input_Rows::Vocabulary_Senses)] = Input_Row_List{};
}

// This is a range test on the enum's declaration order. An editor field declared outside Alias to
// Vocabulary_Part_Of_Speech would keep the keyboard when the editor is reset.
bool field_is_editors(Input_Field field) {
    auto value = static_cast<int64_t>(field);
    return value >= static_cast<int64_t>(Input_Field::Alias) &&
           value <= static_cast<int64_t>(Input_Field::Vocabulary_Part_Of_Speech);
}

}  // namespace

// The numbers are cast straight to Card_Edit_Field, so the two must stay in step. Lemma, reading,
// usage and both sense fields share bit 7 because they are all stored inside the card's
// dictionary. Alias gives -1: its text belongs to no card part until it is added to the aliases.
int32_t vocabulary_field_dirty_bit(Input_Field field) {
    switch (field) {
    case Input_Field::Vocabulary_Source: return 0;
    case Input_Field::Vocabulary_Translation: return 1;
    case Input_Field::Vocabulary_Definition: return 2;
    case Input_Field::Vocabulary_Source_Language: return 3;
    case Input_Field::Vocabulary_Target_Language: return 4;
    case Input_Field::Vocabulary_Source_Context: return 5;
    case Input_Field::Vocabulary_Translated_Context: return 6;
    case Input_Field::Vocabulary_Lemma:
    case Input_Field::Vocabulary_Reading:
    case Input_Field::Vocabulary_Usage:
    case Input_Field::Vocabulary_Meaning:
    case Input_Field::Vocabulary_Part_Of_Speech: return 7;
    case Input_Field::Vocabulary_Aliases: return 8;
    default: return -1;
    }
}

// ---- Opening and closing ---------------------------------------------------------------------------

void reset_vocabulary_editor(UI_State* ui) {
    // Nothing is saved here, so unsaved values are lost; begin_vocabulary_edit and
    // leave_vocabulary_editor call it only after a successful save. The advanced flag is left
    // alone, so the next word opens in the same mode.
    Vocabulary_Editor& editor = editor_of(ui);
    reset_vocabulary_audio_editor(ui);
    // The alias field and every editor field lose their text and undo history; the keyboard leaves them.
    if (field_is_editors(ui->active_field)) leave_active_input(ui);
    discard_history(ui, Input_Field::Alias);
    for (Input_Field field : editor_fields) discard_history(ui, field);
    // This covers every value, including Alias, which editor_fields does not list.
    for (std::string& value : editor.values) value.clear();
    free_sense_inputs(ui);
    editor.dictionary = Dictionary_Result{};
    editor.audio = Card_Audio{};
    editor.include_audio = false;
    editor.encounter_count = 0;
    // A card id of 0 means that no word is open; the save, collect and alias functions all test
    // for it.
    editor.card_id = 0;
    editor.pristine = false;
    editor.held_index = -1;
    editor.aliases_before.clear();
    editor.has_aliases_before = false;
    editor.dirty = 0;
    editor.save_at = 0;
    editor.scroll_to_row = false;
    editor.scroll = Scrollbar_State{};
    ui->views->vocabulary_editor_area.offset = 0;
}

void begin_vocabulary_edit(UI_State* ui, const Card& card, bool focus) {
    Vocabulary_Editor& editor = editor_of(ui);
    // Opening the word that is already open changes nothing, so its unsaved text, caret and scroll
    // position survive a second click.
    if (editor.card_id == card.id && card.id != 0) return;
    // When the save fails, the earlier word stays open and selected_card_id has not moved yet, so
    // the list and the editor still agree.
    if (!save_vocabulary_edit(ui)) return;
    reset_vocabulary_editor(ui);
    ui->views->vocabulary.selected_card_id = card.id;
    for (Input_Field field : editor_fields) discard_history(ui, field);

    value_of(editor, Input_Field::Vocabulary_Source) = card.source_text;
    value_of(editor, Input_Field::Vocabulary_Translation) = card.translation;
    value_of(editor, Input_Field::Vocabulary_Definition) = card.definition;
    value_of(editor, Input_Field::Vocabulary_Source_Language) = card.source_language;
    value_of(editor, Input_Field::Vocabulary_Target_Language) = card.target_language;
    value_of(editor, Input_Field::Vocabulary_Lemma) = card.dictionary.lemma;
    value_of(editor, Input_Field::Vocabulary_Reading) = card.dictionary.reading;
    value_of(editor, Input_Field::Vocabulary_Usage) = card.dictionary.grammar_note;
    value_of(editor, Input_Field::Vocabulary_Source_Context) = card.source_context;
    value_of(editor, Input_Field::Vocabulary_Translated_Context) = card.translated_context;
    std::string aliases;
    // The separator goes between aliases and not after the last one: ran and running become two
    // lines with a single newline. alias_lines splits the text again on saving.
    for (size_t i = 0; i < card.aliases.size(); i++) {
        if (i > 0) aliases += '\n';
        aliases += card.aliases[i];
    }
    value_of(editor, Input_Field::Vocabulary_Aliases) = std::move(aliases);
    // Each field is bound to its string inside editor.values, the same storage the save reads, so
    // there is no copy to bring back later.
    for (Input_Field field : editor_fields) bind_input_value(ui, field, &value_of(editor, field));
    bind_input_value(ui, Input_Field::Alias, &value_of(editor, Input_Field::Alias));

    editor.dictionary = card.dictionary;
    // One input slot per sense, at the same index. The slots must exist before bind_sense_rows
    // takes their addresses.
    editor.sense_inputs.assign(card.dictionary.senses.size(), Vocabulary_Sense_Inputs{});
    bind_sense_rows(ui);
    editor.audio = card.audio;
    // The stored card has no flag for this; a recorded audio path is what counts as having audio.
    editor.include_audio = !card.audio.relative_path.empty();
    editor.encounter_count = card.encounter_count;

    editor.card_id = card.id;
    // A word opened without focus counts as pristine until the first dirty mark or a change of
    // mode.
    editor.pristine = !focus;
    editor.held_index = -1;
    editor.scroll_to_row = true;
    if (focus) {
        activate_input(ui, Input_Field::Vocabulary_Translation);
        Text_Input_State& slot = ui->inputs[static_cast<size_t>(Input_Field::Vocabulary_Translation)];
        // The caret is a byte offset, not a character count: a translation of né is 3 bytes in
        // UTF-8, so the caret goes to 3. It is set after activate_input so that this position is
        // the one that stands.
        slot.caret = slot.anchor = static_cast<int64_t>(card.translation.size());
        slot.blink_start = editor_now(editor);
    }
}

// ---- Dirty bits and saving -------------------------------------------------------------------------

void mark_vocabulary_edit_dirty(UI_State* ui, Card_Edit_Field bit) {
    Vocabulary_Editor& editor = editor_of(ui);
    auto number = static_cast<int32_t>(bit);
    // A field without a stored part arrives as -1 and is dropped here, before the shift that would
    // need a valid bit number.
    if (number < 0 || number > 15) return;
    // Only the first aliases mark since the last successful save takes a copy. Later marks, and
    // marks after a failed save, keep that copy because the bit is still set.
    if (bit == Card_Edit_Field::Aliases && !card_edit_has(editor.dirty, Card_Edit_Field::Aliases)) {
        editor.aliases_before = value_of(editor, Input_Field::Vocabulary_Aliases);
        editor.has_aliases_before = true;
    }
    editor.pristine = false;
    editor.dirty |= card_edit_bit(bit);
    // Each change moves the time instead of keeping the first one: edits at 1000 and 1300 give a
    // save at 1800, not at 1500.
    editor.save_at = editor_now(editor) + 500;
}

void collect_vocabulary_field_changes(UI_State* ui) {
    Vocabulary_Editor& editor = editor_of(ui);
    if (editor.card_id == 0) return;
    for (Input_Field field : editor_fields) {
        Text_Input_State& slot = ui->inputs[static_cast<size_t>(field)];
        if (take_field_change(&slot))
            mark_vocabulary_edit_dirty(ui, static_cast<Card_Edit_Field>(vocabulary_field_dirty_bit(field)));
    }
    for (Vocabulary_Sense_Inputs& inputs : editor.sense_inputs) {
        // Both slots are asked before the test. Written directly inside the condition, a changed
        // meaning would skip the second call and leave the part of speech's change unreported
        // until the next round.
        bool meaning = take_field_change(&inputs.meaning);
        bool part = take_field_change(&inputs.part_of_speech);
        if (meaning || part) mark_vocabulary_edit_dirty(ui, Card_Edit_Field::Dictionary);
    }
}

// True means the caller may go on, which includes having no word open and having nothing to save.
// False means the word must stay open with its values as they are.
bool save_vocabulary_edit(UI_State* ui) {
    Vocabulary_Editor& editor = editor_of(ui);
    // Collecting first brings in text typed since the last frame, which would otherwise have no
    // dirty bit and be lost on leaving.
    collect_vocabulary_field_changes(ui);
    if (editor.card_id == 0) return true;
    // The audio update saves the card itself; the word stays until it answers.
    if (vocabulary_audio_update_pending(ui)) {
        status(ui, App_Status::Ready, "Finishing the audio update; wait before leaving this word");
        return false;
    }
    if (editor.dirty == 0) return true;
    int64_t now = editor_wall(editor);

    Card edited;
    edited.id = editor.card_id;
    edited.source_text = value_of(editor, Input_Field::Vocabulary_Source);
    edited.translation = value_of(editor, Input_Field::Vocabulary_Translation);
    edited.definition = value_of(editor, Input_Field::Vocabulary_Definition);
    edited.source_language = value_of(editor, Input_Field::Vocabulary_Source_Language);
    edited.target_language = value_of(editor, Input_Field::Vocabulary_Target_Language);
    edited.source_context = value_of(editor, Input_Field::Vocabulary_Source_Context);
    edited.translated_context = value_of(editor, Input_Field::Vocabulary_Translated_Context);
    // The copy brings the senses, which are edited in place. The lemma, reading and note are
    // edited in separate strings, so they must be laid over it afterwards; in the reverse order
    // the copy would overwrite them.
    edited.dictionary = editor.dictionary;
    edited.dictionary.lemma = value_of(editor, Input_Field::Vocabulary_Lemma);
    edited.dictionary.reading = value_of(editor, Input_Field::Vocabulary_Reading);
    edited.dictionary.grammar_note = value_of(editor, Input_Field::Vocabulary_Usage);
    edited.audio = editor.audio;
    // Aliases are parsed only when their bit is set; otherwise the list stays empty and the dirty
    // mask passed below does not name it.
    if (card_edit_has(editor.dirty, Card_Edit_Field::Aliases))
        edited.aliases = alias_lines(value_of(editor, Input_Field::Vocabulary_Aliases));

    Repository* repository = ui->app ? ui->app->repository : nullptr;
    std::string error = save_card_edit(repository, edited, editor.dirty,
                                       editor.has_aliases_before ? &editor.aliases_before : nullptr,
                                       editor.include_audio, now);
    // Returning before the lines that clear the bits is what keeps a failed save repeatable: the
    // dirty mask and aliases_before are the same at the next try.
    if (!error.empty()) {
        std::string message = "Could not save vocabulary: ";
        message += error;
        message += ". Your edits are still open.";
        status(ui, App_Status::Error, message);
        return false;
    }
    // The Reader re-marks its saved words; the document itself did not change.
    if (ui->app) ui->app->vocabulary_marks_revision++;
    status(ui, App_Status::Ready, "Vocabulary changes saved");
    editor.aliases_before.clear();
    editor.has_aliases_before = false;
    // save_at may still hold a time after a save made by a leave action. That does no harm,
    // because the automatic save also requires a dirty bit.
    editor.dirty = 0;
    return true;
}

void run_vocabulary_auto_save(UI_State* ui) {
    Vocabulary_Editor& editor = editor_of(ui);
    collect_vocabulary_field_changes(ui);
    if (editor.card_id == 0 || editor.dirty == 0 || editor.save_at == 0) return;
    // While an audio update is pending, save_at is kept, so the save happens on the first frame
    // after the update has ended.
    if (editor_now(editor) < editor.save_at || vocabulary_audio_update_pending(ui)) return;
    // Cleared before the save, so a failing save is not repeated on every frame. The next edit
    // sets a new time, and leave actions try again regardless of it.
    editor.save_at = 0;
    save_vocabulary_edit(ui);
    // The save changed the status line, and another frame is needed to show it.
    ui_request_frame(ui);
}

bool leave_vocabulary_editor(UI_State* ui) {
    if (editor_of(ui).card_id == 0) return true;
    if (!save_vocabulary_edit(ui)) return false;
    reset_vocabulary_editor(ui);
    return true;
}

// ---- Aliases and senses ----------------------------------------------------------------------------

void add_vocabulary_edit_alias(UI_State* ui) {
    Vocabulary_Editor& editor = editor_of(ui);
    if (editor.card_id == 0) return;
    std::string alias(trim_white_space(value_of(editor, Input_Field::Alias)));
    // Aliases are compared in normalized form but stored as typed, apart from the trimmed ends.
    // Text that normalizes to nothing is refused, since it could match no word.
    std::string key = normalize_for_match(alias);
    if (key.empty()) {
        status(ui, App_Status::Error, "Alias is empty after normalization");
        return;
    }
    std::string& aliases = value_of(editor, Input_Field::Vocabulary_Aliases);
    bool present = false;
    for (const std::string& line : alias_lines(aliases))
        if (normalize_for_match(line) == key) present = true;
    if (!present) {
        // The bit first: it records the aliases text as it was before this change.
        mark_vocabulary_edit_dirty(ui, Card_Edit_Field::Aliases);
        // Empty text takes the alias alone, so the field never starts with a blank line; otherwise
        // ran plus running gives two lines.
        aliases = aliases.empty() ? alias : aliases + "\n" + alias;
        discard_history(ui, Input_Field::Vocabulary_Aliases);
    }
    // After a failed save the alias stays both in its field and in the aliases text. Pressing the
    // button again finds it present, appends nothing and simply repeats the save.
    if (save_vocabulary_edit(ui)) {
        value_of(editor, Input_Field::Alias).clear();
        discard_history(ui, Input_Field::Alias);
        status(ui, App_Status::Ready, "Vocabulary alias added");
    }
}

void add_vocabulary_sense(UI_State* ui) {
    Vocabulary_Editor& editor = editor_of(ui);
    if (editor.card_id == 0) return;
    // The keyboard leaves first, because growing the vectors can move the slot and the string it
    // is typing into.
    leave_active_input(ui);
    editor.dictionary.senses.push_back(Stored_Dictionary_Sense{});
    editor.sense_inputs.push_back(Vocabulary_Sense_Inputs{});
    bind_sense_rows(ui);
    mark_vocabulary_edit_dirty(ui, Card_Edit_Field::Dictionary);
}

void remove_vocabulary_sense(UI_State* ui, size_t index) {
    Vocabulary_Editor& editor = editor_of(ui);
    if (editor.card_id == 0 || index >= editor.dictionary.senses.size()) return;
    leave_active_input(ui);
    // The histories have to be freed before the erase, which shifts the later slots down over this
    // one.
    if (index < editor.sense_inputs.size()) {
        free_text_history(&editor.sense_inputs[index].meaning);
        free_text_history(&editor.sense_inputs[index].part_of_speech);
        editor.sense_inputs.erase(editor.sense_inputs.begin() + static_cast<int64_t>(index));
    }
    editor.dictionary.senses.erase(editor.dictionary.senses.begin() + static_cast<int64_t>(index));
    bind_sense_rows(ui);
    mark_vocabulary_edit_dirty(ui, Card_Edit_Field::Dictionary);
}

// ---- Modes -----------------------------------------------------------------------------------------

void back_from_vocabulary_advanced_edit(UI_State* ui) {
    Vocabulary_Editor& editor = editor_of(ui);
    // A failed save leaves the user in Advanced mode, where every edited field is visible.
    if (!save_vocabulary_edit(ui)) return;
    leave_active_input(ui);
    Vocabulary_View& view = ui->views->vocabulary;
    // The comparison uses trimmed text, so stray spaces around an unchanged language code do not
    // switch the list.
    std::string language(trim_white_space(value_of(editor, Input_Field::Vocabulary_Source_Language)));
    if (editor.card_id != 0 && language != view.language) {
        // The list follows the word into its new language; the word stays open.
        view.language = language;
        view.list_scroll = Scrollbar_State{};
        editor.held_index = -1;
    }
    editor.advanced = false;
    editor.mode_chosen = true;
    editor.pristine = false;
    editor.scroll = Scrollbar_State{};
    // The offset is wheel movement that has not been applied yet; left in place, it would scroll
    // the other mode's fresh layout.
    ui->views->vocabulary_editor_area.offset = 0;
    editor.scroll_to_row = true;
}

// No save is needed here: both modes edit the same values, and the dirty bits and save time carry
// over unchanged.
void open_vocabulary_advanced_edit(UI_State* ui) {
    Vocabulary_Editor& editor = editor_of(ui);
    leave_active_input(ui);
    editor.advanced = true;
    editor.mode_chosen = true;
    editor.pristine = false;
    editor.scroll_to_row = true;
    editor.scroll = Scrollbar_State{};
    ui->views->vocabulary_editor_area.offset = 0;
}
