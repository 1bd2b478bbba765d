// Editing the active text field: every change goes through replace_active_text_range and
// commit_active_text_change, which apply the field's limits and rules, record the undo step and place the
// caret. The editing keys, word-wise deletion and the clipboard commands are built on them.
//
// Invariant: caret and anchor of a slot are byte offsets on code-point starts of its value after every
// procedure here; the value of a secret key field is wiped before its memory is given back.
#include "domain/base/wipe.h"
#include "ui/toolkit/toolkit.h"
#include "domain/unicode_properties.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>

#include "domain/base/utf8.h"

// =====================================================================================================
// Fields, values and slots
// =====================================================================================================

std::string single_line_text(std::string_view text, bool keep_offsets) {
    // With keep_offsets a break becomes as many spaces as it has bytes, three for U+2028, so byte
    // offsets into the result still fit the original. Without it a break becomes one space.
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        char32_t cp = 0;
        size_t length = utf8_decode(text, at, &cp);
        bool breaking = cp == '\t' || cp == '\n' || cp == '\r' || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
        if (!breaking) {
            out.append(text.substr(at, length));
        } else if (keep_offsets) {
            // The carriage return before this line feed has already produced the space, so
            // "a\r\nb" becomes "a b" with a single space.
            out.append(length, ' ');
        } else if (!(cp == '\n' && at > 0 && text[at - 1] == '\r')) {
            out.push_back(' ');
        }
        at += length;
    }
    return out;
}

// The selected row of a row field's list; none when the field has no list or the recorded row is outside it.
static const Sense_Row_Fields* row_of(const UI_State* ui, const Input_Field_Rules& rules) {
    if (rules.row_list == Input_Rows::None) return nullptr;
    const Input_Row_List& list = ui->input_rows[static_cast<size_t>(rules.row_list)];
    if (list.selected < 0 || list.selected >= static_cast<int64_t>(list.rows.size())) return nullptr;
    return &list.rows[static_cast<size_t>(list.selected)];
}

// Stores the pointer and not a copy, so the string has to outlive the binding. Row fields are
// skipped because input_field_value takes their text from the selected row.
void bind_input_value(UI_State* ui, Input_Field field, std::string* value) {
    auto index = static_cast<size_t>(field);
    if (field == Input_Field::None || index >= ui->input_values.size()) return;
    if (input_field_rules(ui, field).row_list != Input_Rows::None) return;
    ui->input_values[index] = value;
}

// Null means that there is no field, no selected row or no bound string, and the editing
// procedures below check for it before they touch the text.
std::string* input_field_value(UI_State* ui, Input_Field field) {
    if (field == Input_Field::None) return nullptr;
    Input_Field_Rules rules = input_field_rules(ui, field);
    if (rules.row_list != Input_Rows::None) {
        const Sense_Row_Fields* row = row_of(ui, rules);
        return row ? (rules.row_column == 0 ? row->meaning : row->part_of_speech) : nullptr;
    }
    return ui->input_values[static_cast<size_t>(field)];
}

// Resolves the same way as input_field_value, so that text and caret state come from the same row.
// Changing the selected row therefore changes the active slot even while active_field stays the
// same.
Text_Input_State* input_field_slot(UI_State* ui, Input_Field field) {
    if (field == Input_Field::None) return nullptr;
    Input_Field_Rules rules = input_field_rules(ui, field);
    if (rules.row_list != Input_Rows::None) {
        const Sense_Row_Fields* row = row_of(ui, rules);
        return row ? (rules.row_column == 0 ? row->meaning_slot : row->part_of_speech_slot) : nullptr;
    }
    return &ui->inputs[static_cast<size_t>(field)];
}

std::string* active_input_value(UI_State* ui) { return input_field_value(ui, ui->active_field); }

Text_Input_State* active_input_slot(UI_State* ui) { return input_field_slot(ui, ui->active_field); }

// The slot is compared as well as the field, since two rows share one field. Leaving must come
// before the new row is selected, because leave_active_input looks up the old slot through the row
// still selected.
void activate_input_slot(UI_State* ui, Input_Field field, Text_Input_State* slot, int64_t sense_row) {
    if (active_input_slot(ui) != slot || ui->active_field != field) leave_active_input(ui);
    ui->active_field = field;
    Input_Field_Rules rules = input_field_rules(ui, field);
    if (rules.press_selects_row) ui->input_rows[static_cast<size_t>(rules.row_list)].selected = sense_row;
}

// True as soon as a slot is active, whether or not there is a step to undo.
bool active_input_has_history(UI_State* ui) { return active_input_slot(ui) != nullptr; }

// Reports a change once: the counter is copied on reading, so a second call without a commit in
// between returns false.
bool take_field_change(Text_Input_State* slot) {
    bool changed = slot->edits != slot->edits_reported;
    slot->edits_reported = slot->edits;
    return changed;
}

static void set_status(UI_State* ui, bool error, std::string_view message) {
    if (ui->services.set_status) ui->services.set_status(ui->services.data, error, message);
}

// Ends editing in the active field. The slot is looked up first, because it can no longer be found
// once active_field is None.
void leave_active_input(UI_State* ui) {
    Input_Field field = ui->active_field;
    if (field == Input_Field::None) return;
    Text_Input_State* slot = active_input_slot(ui);
    Input_Field_Rules rules = input_field_rules(ui, field);
    if (slot) {
        if (slot->history) slot->history->sealed = true;
        // Undo steps of a secret field hold pieces of its text, so they do not outlive the visit
        // to the field.
        if (rules.secret) free_text_history(slot);
        slot->dragging = false;
        slot->drag_updated = false;
        slot->scrollbar_dragging = false;
        slot->resizing = false;
    }
    if (rules.cleared_on_leave && slot) {
        bool its_menu = ui->dropdown.kind != Dropdown_Kind::None && ui->dropdown.search_field == field;
        ui->active_field = Input_Field::None;  // close_dropdown must not come back here
        if (its_menu) close_dropdown(ui);
        if (std::string* search = ui->input_values[static_cast<size_t>(field)]) search->clear();
        // The history has to be freed before the slot is overwritten, since the reset drops the
        // only pointer to it seen here.
        free_text_history(slot);
        *slot = Text_Input_State{};
    }
    ui->active_field = Input_Field::None;
    if (ui->window) SDL_StopTextInput(ui->window);
}

// Activating the field that is already active does not leave it, so its history and selection
// stay; the caret is just made visible and its blinking restarted.
void activate_input(UI_State* ui, Input_Field field) {
    if (ui->active_field != field) leave_active_input(ui);
    ui->active_field = field;
    Text_Input_State* slot = active_input_slot(ui);
    if (slot) {
        slot->ensure_caret_visible = true;
        slot->blink_start = SDL_GetTicks();
    }
    if (ui->window) SDL_StartTextInput(ui->window);
}

// An open dropdown locks the fields other than its own search field. After that the service
// decides, and without such a service the field is open.
bool active_input_locked(UI_State* ui) {
    Input_Field field = ui->active_field;
    if (ui->dropdown.kind != Dropdown_Kind::None && field != ui->dropdown.search_field) return true;
    if (ui->services.input_locked) return ui->services.input_locked(ui->services.data, ui, field);
    return false;
}

// =====================================================================================================
// Committing
// =====================================================================================================

static Text_Edit_Caret caret_state_of(const UI_State* ui, const Text_Input_State* slot) {
    Text_Edit_Caret state{};
    state.caret = slot->caret;
    state.anchor = slot->anchor;
    state.scroll = slot->scroll;
    state.caret_at_line_end = slot->caret_at_line_end;
    // Without an edit mark, the mark in the snapshot keeps its zero-initialised value.
    if (ui->edit_mark) state.mark = *ui->edit_mark;
    return state;
}

// The field whose own slot `slot` is; None for row slots and slots of no field.
static Input_Field field_of_slot(const UI_State* ui, const Text_Input_State* slot) {
    // Slots of plain fields lie in one array, so the distance from its start is the field's
    // number. A row's slot lies elsewhere and gives None.
    if (slot < ui->inputs.data() || slot >= ui->inputs.data() + ui->inputs.size()) return Input_Field::None;
    return static_cast<Input_Field>(slot - ui->inputs.data());
}

// Puts a saved caret state into the slot after the text has changed. Offsets are clamped to the
// new byte length, because the state may have been taken from a longer text.
void init_text_edit_record(UI_State* ui, Text_Input_State* slot, const Text_Edit_Caret& state, int64_t length) {
    slot->caret = std::clamp<int64_t>(state.caret, 0, length);
    slot->anchor = std::clamp<int64_t>(state.anchor, 0, length);
    slot->scroll = state.scroll;
    slot->caret_at_line_end = state.caret_at_line_end;
    slot->blink_start = SDL_GetTicks();
    slot->ensure_caret_visible = true;
    slot->dragging = false;
    slot->drag_updated = false;
    Input_Field field = field_of_slot(ui, slot);
    if (!ui->edit_mark || !input_field_rules(ui, field).marked) return;
    // The marked text counts as edited, unless this state is one from before any edit of the very text its
    // owner still shows and the text is again one the owner holds unedited (an undo back to it).
    Text_Edit_Mark& mark = *ui->edit_mark;
    // Edited is the default outcome, and the test below can only take it back. For marked fields
    // replace_active_text_range sets edited in the state after a change, so a new edit or a redo
    // fails that test and only the state before an edit can pass it.
    mark.edited = 1;
    if (state.mark.edited == 0 && state.mark.reference == mark.reference && state.mark.text == mark.text) {
        const std::string* value = ui->input_values[static_cast<size_t>(field)];
        if (value && ui->services.is_unedited_text && ui->services.is_unedited_text(ui->services.data, ui, *value)) {
            mark.edited = 0;
        }
    }
}

// The one place where the active value is replaced, for new edits and for undo and redo. It
// returns true only if the text really changed. Replay passes record as false, which skips the
// length limit and the recording but not the lock or the field's own check.
bool commit_active_text_change(UI_State* ui, std::string new_value, std::string_view inserted, int64_t start,
                               int64_t end, const Text_Edit_Caret& before, const Text_Edit_Caret& after,
                               Text_Edit_Kind kind, bool record) {
    Input_Field field = ui->active_field;
    std::string* value = active_input_value(ui);
    Text_Input_State* slot = active_input_slot(ui);
    Input_Field_Rules rules = input_field_rules(ui, field);
    bool secret = rules.secret;
    // The new text arrives by value, so a refusal has to wipe this copy itself when the field is
    // secret.
    auto refuse = [&]() {
        if (secret) wipe_string(&new_value);
        return false;
    };
    if (!value || !slot || active_input_locked(ui)) return refuse();
    // A text already over the limit may still be shortened. With a limit of 10 and 15 code points
    // present, 14 is accepted while 15 or 16 is refused. A limit of 0 means no limit.
    if (record && rules.limit > 0) {
        auto count = static_cast<int64_t>(utf8_count_code_points(new_value));
        if (count > rules.limit && count >= static_cast<int64_t>(utf8_count_code_points(*value))) {
            set_status(ui, true, rules.limit_message ? rules.limit_message : "");
            return refuse();
        }
    }
    if (rules.validate.accept &&
        !rules.validate.accept(rules.validate.data, ui, Input_Field_Check_Stage::Commit, new_value)) {
        return refuse();
    }
    // Replacing text with the same text still moves the caret, but adds no undo step, does not
    // raise the edit counter and does not call input_changed. The call to refuse is here for its
    // wiping alone.
    if (new_value == *value) {
        refuse();
        init_text_edit_record(ui, slot, after, static_cast<int64_t>(value->size()));
        return false;
    }
    // Recording has to come before the swap, as it needs the old and the new text side by side.
    if (record) {
        record_text_edit(&ui->text_histories, field, slot, *value, new_value, start, end, inserted, before, after, kind);
    }
    // The old secret is wiped while the value still holds it, and what the swap leaves in
    // new_value is wiped again afterwards.
    if (secret) wipe_string(value);
    value->swap(new_value);
    if (secret) wipe_string(&new_value);
    // New search text means a new set of matches, so the list goes back to its first entry.
    if (ui->dropdown.kind != Dropdown_Kind::None && field == ui->dropdown.search_field) {
        ui->dropdown.first = 0;
        ui->dropdown.highlighted = 0;
    }
    // The counter that take_field_change compares with the last reported one.
    slot->edits += 1;
    if (ui->services.input_changed) ui->services.input_changed(ui->services.data, ui, field);
    // The length is read after the callback, so the caret is clamped to whatever text the callback
    // has left. The value and the slot must still exist at that point.
    init_text_edit_record(ui, slot, after, static_cast<int64_t>(value->size()));
    return true;
}

// Replaces the bytes from start to end and leaves a collapsed caret behind the new text. With
// "abcd", 1 to 3 and "X", the result is "aXd" with the caret at 2.
bool replace_active_text_range(UI_State* ui, int64_t start, int64_t end, std::string_view text, Text_Edit_Kind kind) {
    std::string* value = active_input_value(ui);
    Text_Input_State* slot = active_input_slot(ui);
    if (!value || !slot || active_input_locked(ui)) return false;
    auto length = static_cast<int64_t>(value->size());
    start = std::clamp<int64_t>(start, 0, length);
    // The end is clamped against the start, so a reversed range becomes an insertion at the start.
    end = std::clamp<int64_t>(end, start, length);
    // Declared outside the branch because `text` is pointed at it and is read until the commit.
    // The caret position is counted from the converted text, which may be shorter than the one
    // passed in.
    std::string converted;
    Input_Field_Rules rules = input_field_rules(ui, ui->active_field);
    if (!rules.taken_as_typed) {
        converted = single_line_text(text, false);
        text = converted;
    }
    std::string new_value;
    // Reserving the full size first keeps the appends from reallocating and leaving partial copies
    // of the text in freed memory.
    new_value.reserve(static_cast<size_t>(length - (end - start)) + text.size());
    new_value.append(*value, 0, static_cast<size_t>(start));
    new_value.append(text);
    new_value.append(*value, static_cast<size_t>(end), std::string::npos);
    Text_Edit_Caret before = caret_state_of(ui, slot);
    Text_Edit_Caret after = before;
    after.caret = after.anchor = start + static_cast<int64_t>(text.size());
    after.caret_at_line_end = false;
    if (kind == Text_Edit_Kind::Clear) after.scroll = 0;
    if (rules.marked) after.mark.edited = 1;
    // Typed is kept for a single code point other than a line feed. Longer input, such as several
    // characters arriving at once, is recorded as Other.
    if (kind == Text_Edit_Kind::Typed && (utf8_count_code_points(text) != 1 || text == "\n")) kind = Text_Edit_Kind::Other;
    return commit_active_text_change(ui, std::move(new_value), text, start, end, before, after, kind, true);
}

bool text_history_replay_value(UI_State* ui, bool redo) {
    std::string* value = active_input_value(ui);
    Text_Input_State* slot = active_input_slot(ui);
    if (!value || !slot || !slot->history || active_input_locked(ui)) return false;
    Text_History* history = slot->history;
    // Steps are byte positions in the text the history last saw. If the value was changed by
    // another way, they no longer fit and the history is dropped.
    if (history->tracked_text != *value) {
        text_history_discard(history);
        return false;
    }
    // The cursor counts the steps now applied. With three records and the cursor at 3, undo takes
    // index 2, while redo asks for index 3 and finds nothing.
    int64_t index = redo ? history->cursor : history->cursor - 1;
    if (index < 0 || index >= static_cast<int64_t>(history->records.size())) return false;
    const Text_Edit_Record& step = history->records[static_cast<size_t>(index)];
    // The bytes that must stand at the step's position now: the removed ones for redo, which are
    // about to go again, or the inserted ones for undo.
    std::string expected = redo ? std::string(step.removed.begin(), step.removed.end())
                                : std::string(step.inserted.begin(), step.inserted.end());
    std::string replacement = redo ? std::string(step.inserted.begin(), step.inserted.end())
                                   : std::string(step.removed.begin(), step.removed.end());
    // Such a step keeps its removed bytes back to front, so stored "cb" stands for "bc". Redo
    // needs them as the expected text and undo as the replacement. Reversing bytes also puts
    // multi-byte characters back in order.
    if (step.reversed) {
        if (redo) std::reverse(expected.begin(), expected.end());
        else std::reverse(replacement.begin(), replacement.end());
    }
    bool secure = history->secure;
    // Key bytes copied out of a secure history are wiped on every path.
    auto wipe_copies = [&] {
        if (!secure) return;
        OPENSSL_cleanse(expected.data(), expected.size());
        OPENSSL_cleanse(replacement.data(), replacement.size());
    };
    // The range is checked first, because compare throws when the position lies past the end and
    // would quietly shorten a range that runs over it.
    if (step.position < 0 || step.position + static_cast<int64_t>(expected.size()) > static_cast<int64_t>(value->size()) ||
        value->compare(static_cast<size_t>(step.position), expected.size(), expected) != 0) {
        wipe_copies();
        text_history_discard(history);
        return false;
    }
    std::string new_value;  // built in place: no temporary copies of the text are left behind
    new_value.reserve(value->size() - expected.size() + replacement.size());
    new_value.append(*value, 0, static_cast<size_t>(step.position));
    new_value.append(replacement);
    new_value.append(*value, static_cast<size_t>(step.position) + expected.size(), std::string::npos);
    // Undo brings back the caret, selection and scroll from before the edit, redo those from after
    // it.
    Text_Edit_Caret state = redo ? step.after : step.before;
    wipe_copies();
    if (!commit_active_text_change(ui, std::move(new_value), {}, step.position, step.position, state, state,
                                   Text_Edit_Kind::Other, false)) {
        return false;
    }
    // The cursor moves only after the commit went through, so a locked field or a refused text
    // leaves the step available.
    history->cursor += redo ? 1 : -1;
    history->sealed = true;
    // The assignment may release the old buffer, so a secure history wipes it first. The new
    // tracked text is what the next replay compares with the value.
    if (secure) OPENSSL_cleanse(history->tracked_text.data(), history->tracked_text.size());
    history->tracked_text = *value;
    history->last_use = ++ui->text_histories.serial;
    return true;
}

// =====================================================================================================
// Editing commands
// =====================================================================================================

static int64_t previous_code_point(std::string_view text, int64_t at) {
    // Backspace removes one code point, not a whole cluster: after "e" and a combining accent, the
    // first press takes the accent and leaves the "e". The arrow keys step over both at once.
    if (at <= 0) return 0;
    int64_t i = at - 1;
    while (i > 0 && (static_cast<unsigned char>(text[static_cast<size_t>(i)]) & 0xc0) == 0x80) i--;
    return i;
}

static int64_t next_code_point(std::string_view text, int64_t at) {
    auto length = static_cast<int64_t>(text.size());
    // Skips the continuation bytes, whose top bits are 10, so that the result lands on the next
    // code point's first byte or at the end of the text.
    if (at >= length) return length;
    int64_t i = at + 1;
    while (i < length && (static_cast<unsigned char>(text[static_cast<size_t>(i)]) & 0xc0) == 0x80) i++;
    return i;
}

// Caret and anchor may stand in either order, hence min and max. When they are equal the range is
// empty and the text is inserted at the caret.
void replace_active_input_selection(UI_State* ui, std::string_view text, Text_Edit_Kind kind) {
    Text_Input_State* slot = active_input_slot(ui);
    if (!slot) return;
    replace_active_text_range(ui, std::min(slot->caret, slot->anchor), std::max(slot->caret, slot->anchor), text, kind);
}

void insert_active_input_text(UI_State* ui, std::string_view text, Text_Edit_Kind kind) {
    // Empty text is ignored, so an empty paste does not delete the selection. Deletions call
    // replace_active_input_selection directly.
    if (!active_input_value(ui) || text.empty() || !active_input_slot(ui)) return;
    replace_active_input_selection(ui, text, kind);
}

// A selection is deleted as it is, even when a word was asked for. By word, the whitespace before
// the caret goes together with the word: in "foo bar " with the caret at 8, "bar " is removed.
void delete_active_input_backward(UI_State* ui, bool by_word) {
    std::string* value = active_input_value(ui);
    Text_Input_State* slot = active_input_slot(ui);
    if (!value || !slot) return;
    if (slot->caret != slot->anchor) {
        replace_active_input_selection(ui, "", Text_Edit_Kind::Other);
        return;
    }
    int64_t caret = std::clamp<int64_t>(slot->caret, 0, static_cast<int64_t>(value->size()));
    if (caret == 0) return;
    if (by_word) {
        replace_active_text_range(ui, text_edit_word_boundary(*value, caret, false), caret, "", Text_Edit_Kind::Other);
    } else {
        replace_active_text_range(ui, previous_code_point(*value, caret), caret, "", Text_Edit_Kind::Backspace);
    }
}

// Mirrors the backward deletion. By word, the whitespace after the word goes too: in "foo bar"
// with the caret at 0, "foo " is removed.
void delete_active_input_forward(UI_State* ui, bool by_word) {
    std::string* value = active_input_value(ui);
    Text_Input_State* slot = active_input_slot(ui);
    if (!value || !slot) return;
    if (slot->caret != slot->anchor) {
        replace_active_input_selection(ui, "", Text_Edit_Kind::Other);
        return;
    }
    int64_t caret = std::clamp<int64_t>(slot->caret, 0, static_cast<int64_t>(value->size()));
    if (caret >= static_cast<int64_t>(value->size())) return;
    if (by_word) {
        replace_active_text_range(ui, caret, text_edit_word_boundary(*value, caret, true), "", Text_Edit_Kind::Other);
    } else {
        replace_active_text_range(ui, caret, next_code_point(*value, caret), "", Text_Edit_Kind::Delete);
    }
}

// Works out the new offset in p and stores it at the end, so an early return leaves the position
// as it was apart from clamping. The lock is not consulted, since the text does not change.
void move_active_input_caret(UI_State* ui, SDL_Keycode key, bool extend, bool by_word) {
    std::string* value = active_input_value(ui);
    Text_Input_State* slot = active_input_slot(ui);
    if (!value || !slot) return;
    std::string_view text = *value;
    auto length = static_cast<int64_t>(text.size());
    // The owner may have changed the bound string since the last edit, so both offsets are clamped
    // before they index the text.
    slot->caret = std::clamp<int64_t>(slot->caret, 0, length);
    slot->anchor = std::clamp<int64_t>(slot->anchor, 0, length);
    if (slot->history) slot->history->sealed = true;
    int64_t p = slot->caret;
    int64_t lo = std::min(slot->caret, slot->anchor), hi = std::max(slot->caret, slot->anchor);
    bool at_line_end = false;
    switch (key) {
    // Home and End look for line feeds, so they go to the ends of the whole line and not of a
    // wrapped row.
    case SDLK_HOME:
        while (p > 0 && text[static_cast<size_t>(p - 1)] != '\n') p--;
        break;
    case SDLK_END:
        while (p < length && text[static_cast<size_t>(p)] != '\n') p++;
        break;
    case SDLK_RIGHT:
        // Without shift, an arrow key collapses the selection to its edge and moves no further,
        // also when moving by word. For a selection 2-5, Right gives 5 and Left gives 2.
        if (!extend && lo != hi) p = hi;
        else if (by_word) p = text_edit_word_boundary(text, p, true);
        else p = next_grapheme_start(text, p);
        break;
    case SDLK_LEFT:
        if (!extend && lo != hi) p = lo;
        else if (by_word) p = text_edit_word_boundary(text, p, false);
        else p = previous_grapheme_start(text, p);
        break;
    case SDLK_UP: case SDLK_DOWN: case SDLK_PAGEUP: case SDLK_PAGEDOWN: {
        Input_Field_Rules rules = input_field_rules(ui, ui->active_field);
        // Moving by rows needs the wrapped layout, and that needs the width of a field that has
        // already been placed.
        if (!rules.multi_line || text.empty() || slot->rect.width <= 0) return;
        Font_Size size = rules.font;
        Editor_Layout temporary{};
        // A persistent layout is reused between key presses. The temporary one belongs to this
        // call and has to be cleared on each way out.
        Editor_Layout* persistent = persistent_editor_layout(ui, ui->active_field);
        Editor_Layout* layout = persistent ? persistent : &temporary;
        Text_Area_Layout_Result laid =
            layout_editor_text(ui, layout, size, text, std::max(slot->rect.width - 28, 1), persistent != nullptr, false);
        SDL_Rect caret{};
        if (!laid.flow || !editor_caret_rect(*laid.flow, p, slot->caret_at_line_end, &caret)) {
            if (!persistent) clear_editor_layout(&temporary);
            return;
        }
        // One caret height moves one row; the floor of 1 makes sure that the target differs from
        // the present position.
        int32_t step = std::max(caret.h, 1);
        if (key == SDLK_PAGEUP || key == SDLK_PAGEDOWN) {
            // A page is the scaled height of the area less its footer and a margin of 20, but at
            // least one row. At scale 1 with a height of 200 and a footer of 20, the step is 160.
            step = std::max(step, static_cast<int32_t>(std::trunc(laid.scale * static_cast<float>(slot->rect.height - slot->footer_height - 20))));
        }
        int32_t target = (key == SDLK_UP || key == SDLK_PAGEUP) ? caret.y - step : caret.y + step;
        // Up from the first row goes to the start of the text and Down from the last row to its
        // end.
        if (target < 0) {
            p = 0;
        } else if (target >= laid.flow->height) {
            p = length;
        } else {
            // The flow's own pixels: an area at (-12, -10) with no scroll at scale 1 maps points one to one.
            Editor_Hit hit = editor_position_at_point(*laid.flow, Rect{-12, -10, 0, 0}, 0, caret.x, target, 1);
            p = hit.position;
            // Beside a shorter wrapped line the caret stops at its end, which in bytes is the next line's start:
            // the flag keeps it drawn (and moved on) from the line it was sent to.
            at_line_end = hit.at_line_end;
        }
        if (!persistent) clear_editor_layout(&temporary);
        break;
    }
    default:
        return;
    }
    slot->caret = p;
    // Without shift the anchor follows the caret, which ends the selection; with shift it stays as
    // the fixed end.
    if (!extend) slot->anchor = p;
    slot->ensure_caret_visible = true;
    // Only a move by rows can set this flag. Other moves clear it, so the caret is drawn at the
    // position its offset normally has.
    slot->caret_at_line_end = at_line_end;
    slot->blink_start = SDL_GetTicks();
}

void select_all_active_input(UI_State* ui) {
    std::string* value = active_input_value(ui);
    Text_Input_State* slot = active_input_slot(ui);
    if (!value || !slot) return;
    if (slot->history) slot->history->sealed = true;
    slot->anchor = 0;
    slot->caret = static_cast<int64_t>(value->size());
    slot->ensure_caret_visible = true;
    slot->caret_at_line_end = false;
    slot->blink_start = SDL_GetTicks();
}

// Handles the word-wise keys held with Ctrl. True means that the key was taken, even if the caret
// was already at the end and nothing changed. Shift matters only for the arrows.
bool sense_row_key_input(UI_State* ui, SDL_Keycode key, SDL_Keymod modifiers) {
    if (!(modifiers & SDL_KMOD_CTRL) || !active_input_slot(ui)) return false;
    bool shift = (modifiers & SDL_KMOD_SHIFT) != 0;
    switch (key) {
    case SDLK_RIGHT: case SDLK_LEFT: move_active_input_caret(ui, key, shift, true); return true;
    case SDLK_BACKSPACE: delete_active_input_backward(ui, true); return true;
    case SDLK_DELETE: delete_active_input_forward(ui, true); return true;
    default: return false;
    }
}

// ---- Clipboard ----------------------------------------------------------------------------------

bool copy_active_input(UI_State* ui) {
    std::string* value = active_input_value(ui);
    Text_Input_State* slot = active_input_slot(ui);
    // Text of a secret field does not reach the clipboard through here, and since cut relies on
    // this result, cutting does nothing there either.
    if (input_field_rules(ui, ui->active_field).secret || !value || !slot || slot->caret == slot->anchor) return false;
    auto length = static_cast<int64_t>(value->size());
    int64_t lo = std::clamp<int64_t>(std::min(slot->caret, slot->anchor), 0, length);
    int64_t hi = std::clamp<int64_t>(std::max(slot->caret, slot->anchor), 0, length);
    // Clamping may bring both ends together when the value has become shorter than the recorded
    // offsets.
    if (lo == hi) return false;
    std::string copy = value->substr(static_cast<size_t>(lo), static_cast<size_t>(hi - lo));
    return SDL_SetClipboardText(copy.c_str());
}

void cut_active_input(UI_State* ui) {
    // The selection is removed only after the clipboard has taken the text, so a failed copy loses
    // nothing.
    if (copy_active_input(ui)) replace_active_input_selection(ui, "", Text_Edit_Kind::Other);
}


// Takes one of three ways: a field that pastes lines keeps its line breaks, a field with its own
// check gets the text untouched, and other fields get a trimmed single value. Each ends in
// insert_active_input_text, so the commit rules still apply.
void paste_active_input_text(UI_State* ui) {
    char* clipboard = SDL_GetClipboardText();
    if (!clipboard) return;
    std::string raw(clipboard);
    SDL_free(clipboard);
    Input_Field_Rules rules = input_field_rules(ui, ui->active_field);
    if (rules.pastes_lines) {
        if (!utf8_is_valid(raw)) {
            set_status(ui, true, "Clipboard text is not valid UTF-8");
            return;
        }
        std::string lines;
        lines.reserve(raw.size());
        // Turns CR LF and a lone CR into one line feed each: "a\r\nb\rc" becomes "a\nb\nc".
        for (size_t i = 0; i < raw.size(); i++) {
            if (raw[i] == '\r') {
                lines.push_back('\n');
                if (i + 1 < raw.size() && raw[i + 1] == '\n') i++;
            } else {
                lines.push_back(raw[i]);
            }
        }
        insert_active_input_text(ui, lines, Text_Edit_Kind::Other);
        return;
    }
    if (rules.validate.accept) {
        // A field with its own check takes a paste whole, as it is, once the check accepts it.
        if (rules.validate.accept(rules.validate.data, ui, Input_Field_Check_Stage::Paste, raw)) {
            insert_active_input_text(ui, raw, Text_Edit_Kind::Other);
        }
        // Reached after both an accepted and a rejected paste, so the local copy of a secret is
        // wiped either way.
        if (rules.secret) OPENSSL_cleanse(raw.data(), raw.size());
        return;
    }
    // The trimmed view points into raw, which is why raw is wiped only after the insertion. Breaks
    // at the ends are trimmed away, so "key\n" is pasted as "key", while "a\nb" is refused with a
    // message.
    std::string_view value = trim_unicode_white_space(raw);
    // The limit counts code points so that the message ("characters") is true for non-Latin text.
    if (utf8_count_code_points(value) <= 4096 && value.find_first_of("\r\n") == std::string_view::npos) {
        insert_active_input_text(ui, value, Text_Edit_Kind::Other);
    } else {
        set_status(ui, true, "Clipboard text must be a single value no longer than 4096 characters");
    }
    if (rules.secret) OPENSSL_cleanse(raw.data(), raw.size());
}

// ---- Key dispatch -------------------------------------------------------------------------------

bool active_input_key(UI_State* ui, SDL_Keycode key, SDL_Keymod modifiers, bool repeat) {
    // False hands the key back to the caller; true means it was used up here, even if the text
    // stayed the same.
    if (!active_input_slot(ui)) return false;
    bool ctrl = (modifiers & SDL_KMOD_CTRL) != 0, shift = (modifiers & SDL_KMOD_SHIFT) != 0;
    bool alt = (modifiers & SDL_KMOD_ALT) != 0;
    // Undo and redo come before the repeat test further down, so holding the keys goes on stepping
    // through the history.
    if (ctrl && !alt && key == SDLK_Z && !shift) return text_history_replay_value(ui, false), true;
    if (ctrl && !alt && (key == SDLK_Y || (key == SDLK_Z && shift))) return text_history_replay_value(ui, true), true;
    if (key == SDLK_PASTE && !repeat) return paste_active_input_text(ui), true;
    // Has to run before the switch, which handles the same arrow and deletion keys one character
    // at a time.
    if (ctrl && sense_row_key_input(ui, key, modifiers)) return true;
    if (ctrl && key >= SDLK_A && key <= SDLK_Z) {
        // Holding Ctrl+V pastes once. Repeats and Ctrl letters without a command are still
        // reported as handled.
        if (repeat) return true;
        if (key == SDLK_A) select_all_active_input(ui);
        else if (key == SDLK_C) copy_active_input(ui);
        else if (key == SDLK_V) paste_active_input_text(ui);
        else if (key == SDLK_X) cut_active_input(ui);
        return true;
    }
    switch (key) {
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
        // In a single-line field Enter is left to the caller.
        if (!input_field_rules(ui, ui->active_field).multi_line) return false;
        insert_active_input_text(ui, "\n", Text_Edit_Kind::Typed);
        return true;
    case SDLK_DELETE: delete_active_input_forward(ui, false); return true;
    case SDLK_BACKSPACE: delete_active_input_backward(ui, false); return true;
    case SDLK_HOME: case SDLK_END: case SDLK_LEFT: case SDLK_RIGHT: case SDLK_UP: case SDLK_DOWN:
    case SDLK_PAGEUP: case SDLK_PAGEDOWN:
        // Ctrl with the left and right arrows was dealt with above, so the move here is not by
        // word. Ctrl+Home and Ctrl+End do arrive here and act like the plain keys.
        move_active_input_caret(ui, key, shift, false);
        return true;
    default:
        return false;
    }
}
