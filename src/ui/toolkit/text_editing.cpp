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
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        char32_t cp = 0;
        size_t length = utf8_decode(text, at, &cp);
        bool breaking = cp == '\t' || cp == '\n' || cp == '\r' || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
        if (!breaking) {
            out.append(text.substr(at, length));
        } else if (keep_offsets) {
            out.append(length, ' ');
        } else if (!(cp == '\n' && at > 0 && text[at - 1] == '\r')) {
            out.push_back(' ');
        }
        at += length;
    }
    return out;
}

bool input_field_is_sense_row(Input_Field field) {
    return field == Input_Field::Vocabulary_Meaning || field == Input_Field::Vocabulary_Part_Of_Speech ||
           field == Input_Field::Reader_Meaning || field == Input_Field::Reader_Part_Of_Speech;
}

// The selected sense row of a sense-row field; none when the recorded row is outside the row list.
static const Sense_Row_Fields* sense_row_of(const UI_State* ui, Input_Field field) {
    bool vocabulary = field == Input_Field::Vocabulary_Meaning || field == Input_Field::Vocabulary_Part_Of_Speech;
    const std::vector<Sense_Row_Fields>& rows =
        vocabulary ? ui->view_areas.vocabulary_sense_rows : ui->view_areas.reader_sense_rows;
    int64_t row = vocabulary ? ui->view_areas.vocabulary_sense_row : ui->view_areas.reader_sense_row;
    if (row < 0 || row >= static_cast<int64_t>(rows.size())) return nullptr;
    return &rows[static_cast<size_t>(row)];
}

static bool is_meaning(Input_Field field) {
    return field == Input_Field::Vocabulary_Meaning || field == Input_Field::Reader_Meaning;
}

void bind_input_value(UI_State* ui, Input_Field field, std::string* value) {
    auto index = static_cast<size_t>(field);
    if (field == Input_Field::None || index >= ui->input_values.size() || input_field_is_sense_row(field)) return;
    ui->input_values[index] = value;
}

std::string* input_field_value(UI_State* ui, Input_Field field) {
    if (field == Input_Field::None) return nullptr;
    if (input_field_is_sense_row(field)) {
        const Sense_Row_Fields* row = sense_row_of(ui, field);
        return row ? (is_meaning(field) ? row->meaning : row->part_of_speech) : nullptr;
    }
    return ui->input_values[static_cast<size_t>(field)];
}

Text_Input_State* input_field_slot(UI_State* ui, Input_Field field) {
    if (field == Input_Field::None) return nullptr;
    if (input_field_is_sense_row(field)) {
        const Sense_Row_Fields* row = sense_row_of(ui, field);
        return row ? (is_meaning(field) ? row->meaning_slot : row->part_of_speech_slot) : nullptr;
    }
    return &ui->inputs[static_cast<size_t>(field)];
}

std::string* active_input_value(UI_State* ui) { return input_field_value(ui, ui->active_field); }

Text_Input_State* active_input_slot(UI_State* ui) { return input_field_slot(ui, ui->active_field); }

void activate_input_slot(UI_State* ui, Input_Field field, Text_Input_State* slot, int64_t sense_row) {
    if (active_input_slot(ui) != slot || ui->active_field != field) leave_active_input(ui);
    ui->active_field = field;
    if (field == Input_Field::Vocabulary_Meaning || field == Input_Field::Vocabulary_Part_Of_Speech) {
        ui->view_areas.vocabulary_sense_row = sense_row;
    }
}

bool active_input_has_history(UI_State* ui) { return active_input_slot(ui) != nullptr; }

bool input_field_is_multi_line(Input_Field field) {
    switch (field) {
    case Input_Field::Vocabulary_Translation: case Input_Field::Vocabulary_Definition:
    case Input_Field::Vocabulary_Reading: case Input_Field::Vocabulary_Usage:
    case Input_Field::Vocabulary_Source_Context: case Input_Field::Vocabulary_Translated_Context:
    case Input_Field::Vocabulary_Aliases: case Input_Field::Vocabulary_Meaning:
    case Input_Field::Reader_Definition: case Input_Field::Reader_Translation: case Input_Field::Reader_Usage:
    case Input_Field::Reader_Meaning: case Input_Field::Manual_Text: case Input_Field::History_Source:
    case Input_Field::Translation_Edit: case Input_Field::Azure_Voice_Sample:
        return true;
    default:
        return false;
    }
}

// Fields whose pasted text keeps its line breaks (the lines rule).
static bool input_field_pastes_lines(Input_Field field) {
    auto value = static_cast<int64_t>(field);
    return (value >= 10 && value <= 24) || value == 28 || value == 29 || value == 31 || value == 32 || value == 33 ||
           value == 35;
}

// Fields whose inserted text is taken as it is; every other field turns line breaks into spaces.
static bool input_field_takes_text_as_is(Input_Field field) {
    switch (field) {
    case Input_Field::Translator_Key: case Input_Field::OpenAI_Key: case Input_Field::Speech_Key:
    case Input_Field::ElevenLabs_Key: case Input_Field::Vocabulary_Translation:
    case Input_Field::Vocabulary_Definition: case Input_Field::Vocabulary_Reading:
    case Input_Field::Vocabulary_Usage: case Input_Field::Vocabulary_Source_Context:
    case Input_Field::Vocabulary_Translated_Context: case Input_Field::Vocabulary_Aliases:
    case Input_Field::Vocabulary_Meaning: case Input_Field::Reader_Definition:
    case Input_Field::Reader_Translation: case Input_Field::Reader_Usage: case Input_Field::Reader_Meaning:
    case Input_Field::Manual_Text: case Input_Field::History_Source: case Input_Field::Translation_Edit:
    case Input_Field::Azure_Voice_Sample:
        return true;
    default:
        return false;
    }
}

struct Field_Limit { int64_t code_points; const char* message; };

static Field_Limit input_field_limit(Input_Field field) {
    switch (field) {
    case Input_Field::Vocabulary_Definition:
    case Input_Field::Reader_Definition: return {4096, "Definitions cannot exceed 4,096 characters"};
    case Input_Field::Manual_Text:
    case Input_Field::History_Source: return {8000, "Text input cannot exceed 8,000 characters"};
    case Input_Field::Azure_Voice_Sample: return {240, "Preview text is limited to 240 characters"};
    default: return {0, nullptr};
    }
}

static void set_status(UI_State* ui, bool error, std::string_view message) {
    if (ui->services.set_status) ui->services.set_status(ui->services.data, error, message);
}

void leave_active_input(UI_State* ui) {
    Input_Field field = ui->active_field;
    if (field == Input_Field::None) return;
    Text_Input_State* slot = active_input_slot(ui);
    if (slot) {
        if (slot->history) slot->history->sealed = true;
        if (input_field_is_secret(field)) free_text_history(slot);
        slot->dragging = false;
        slot->drag_updated = false;
        slot->scrollbar_dragging = false;
        slot->resizing = false;
    }
    if (field == Input_Field::Target_Language || field == Input_Field::Source_Language_Search) {
        Dropdown_Kind kind = ui->dropdown.kind;
        bool its_menu = field == Input_Field::Target_Language
                            ? (kind == Dropdown_Kind::Reader_Target_Language || kind == Dropdown_Kind::History_Target_Language)
                            : kind == Dropdown_Kind::Settings_Source_Language;
        ui->active_field = Input_Field::None;  // close_dropdown must not come back here
        if (its_menu) close_dropdown(ui);
        if (std::string* search = ui->input_values[static_cast<size_t>(field)]) search->clear();
        free_text_history(slot);
        *slot = Text_Input_State{};
    }
    ui->active_field = Input_Field::None;
    if (ui->window) SDL_StopTextInput(ui->window);
}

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
    state.source_edited = ui->reader_source.source_edited;
    state.reader_reference = ui->reader_source.reference;
    state.reader_text = ui->reader_source.text;
    return state;
}

void init_text_edit_record(UI_State* ui, Text_Input_State* slot, const Text_Edit_Caret& state, int64_t length) {
    slot->caret = std::clamp<int64_t>(state.caret, 0, length);
    slot->anchor = std::clamp<int64_t>(state.anchor, 0, length);
    slot->scroll = state.scroll;
    slot->caret_at_line_end = state.caret_at_line_end;
    slot->blink_start = SDL_GetTicks();
    slot->ensure_caret_visible = true;
    slot->dragging = false;
    slot->drag_updated = false;
    if (slot != &ui->inputs[static_cast<size_t>(Input_Field::Manual_Text)]) return;
    // The typed source counts as edited, unless this state is one from before any edit of the very Reader text
    // still shown and the text is again one the Reader holds a document for (an undo back to it).
    Reader_Source_State& reader = ui->reader_source;
    reader.source_edited = 1;
    if (state.source_edited == 0 && state.reader_reference == reader.reference && state.reader_text == reader.text) {
        const std::string* value = ui->input_values[static_cast<size_t>(Input_Field::Manual_Text)];
        if (value && ui->services.is_reader_document &&
            ui->services.is_reader_document(ui->services.data, ui, *value)) {
            reader.source_edited = 0;
        }
    }
}

static bool elevenlabs_key_is_valid(std::string_view key) {
    if (key.size() > 2560) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte >= 33 && byte <= 126;
    });
}

static void set_elevenlabs_key_invalid(UI_State* ui, bool invalid) {
    if (ui->services.set_elevenlabs_key_invalid) ui->services.set_elevenlabs_key_invalid(ui->services.data, invalid);
}

bool commit_active_text_change(UI_State* ui, std::string new_value, std::string_view inserted, int64_t start,
                               int64_t end, const Text_Edit_Caret& before, const Text_Edit_Caret& after,
                               Text_Edit_Kind kind, bool record) {
    Input_Field field = ui->active_field;
    std::string* value = active_input_value(ui);
    Text_Input_State* slot = active_input_slot(ui);
    bool secret = input_field_is_secret(field);
    auto refuse = [&]() {
        if (secret) wipe_string(&new_value);
        return false;
    };
    if (!value || !slot || active_input_locked(ui)) return refuse();
    if (record) {
        Field_Limit limit = input_field_limit(field);
        if (limit.code_points > 0) {
            auto count = static_cast<int64_t>(utf8_count_code_points(new_value));
            if (count > limit.code_points && count >= static_cast<int64_t>(utf8_count_code_points(*value))) {
                set_status(ui, true, limit.message);
                return refuse();
            }
        }
    }
    if (field == Input_Field::ElevenLabs_Key) {
        if (!new_value.empty() && !elevenlabs_key_is_valid(new_value)) {
            set_elevenlabs_key_invalid(ui, true);
            set_status(ui, true, "ElevenLabs API key contains whitespace or invalid characters; the key was not changed");
            return refuse();
        }
        if (ui->services.set_elevenlabs_key && !ui->services.set_elevenlabs_key(ui->services.data, new_value)) {
            set_elevenlabs_key_invalid(ui, true);
            set_status(ui, true, "Could not update the active ElevenLabs key");
            return refuse();
        }
        set_elevenlabs_key_invalid(ui, false);
    }
    if (new_value == *value) {
        refuse();
        init_text_edit_record(ui, slot, after, static_cast<int64_t>(value->size()));
        return false;
    }
    if (record) {
        record_text_edit(&ui->text_histories, field, slot, *value, new_value, start, end, inserted, before, after, kind);
    }
    if (secret) wipe_string(value);
    value->swap(new_value);
    if (secret) wipe_string(&new_value);
    if (ui->dropdown.kind != Dropdown_Kind::None && field == ui->dropdown.search_field) {
        ui->dropdown.first = 0;
        ui->dropdown.highlighted = 0;
    }
    if (ui->services.input_changed) ui->services.input_changed(ui->services.data, ui, field);
    init_text_edit_record(ui, slot, after, static_cast<int64_t>(value->size()));
    return true;
}

bool replace_active_text_range(UI_State* ui, int64_t start, int64_t end, std::string_view text, Text_Edit_Kind kind) {
    std::string* value = active_input_value(ui);
    Text_Input_State* slot = active_input_slot(ui);
    if (!value || !slot || active_input_locked(ui)) return false;
    auto length = static_cast<int64_t>(value->size());
    start = std::clamp<int64_t>(start, 0, length);
    end = std::clamp<int64_t>(end, start, length);
    std::string converted;
    if (!input_field_takes_text_as_is(ui->active_field)) {
        converted = single_line_text(text, false);
        text = converted;
    }
    std::string new_value;
    new_value.reserve(static_cast<size_t>(length - (end - start)) + text.size());
    new_value.append(*value, 0, static_cast<size_t>(start));
    new_value.append(text);
    new_value.append(*value, static_cast<size_t>(end), std::string::npos);
    Text_Edit_Caret before = caret_state_of(ui, slot);
    Text_Edit_Caret after = before;
    after.caret = after.anchor = start + static_cast<int64_t>(text.size());
    after.caret_at_line_end = false;
    if (kind == Text_Edit_Kind::Clear) after.scroll = 0;
    if (ui->active_field == Input_Field::Manual_Text) after.source_edited = 1;
    if (kind == Text_Edit_Kind::Typed && (utf8_count_code_points(text) != 1 || text == "\n")) kind = Text_Edit_Kind::Other;
    return commit_active_text_change(ui, std::move(new_value), text, start, end, before, after, kind, true);
}

bool text_history_replay_value(UI_State* ui, bool redo) {
    std::string* value = active_input_value(ui);
    Text_Input_State* slot = active_input_slot(ui);
    if (!value || !slot || !slot->history || active_input_locked(ui)) return false;
    Text_History* history = slot->history;
    if (history->tracked_text != *value) {
        text_history_discard(history);
        return false;
    }
    int64_t index = redo ? history->cursor : history->cursor - 1;
    if (index < 0 || index >= static_cast<int64_t>(history->records.size())) return false;
    const Text_Edit_Record& step = history->records[static_cast<size_t>(index)];
    std::string expected = redo ? std::string(step.removed.begin(), step.removed.end())
                                : std::string(step.inserted.begin(), step.inserted.end());
    std::string replacement = redo ? std::string(step.inserted.begin(), step.inserted.end())
                                   : std::string(step.removed.begin(), step.removed.end());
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
    Text_Edit_Caret state = redo ? step.after : step.before;
    wipe_copies();
    if (!commit_active_text_change(ui, std::move(new_value), {}, step.position, step.position, state, state,
                                   Text_Edit_Kind::Other, false)) {
        return false;
    }
    history->cursor += redo ? 1 : -1;
    history->sealed = true;
    if (secure) OPENSSL_cleanse(history->tracked_text.data(), history->tracked_text.size());
    history->tracked_text = *value;
    history->last_use = ++ui->text_histories.serial;
    return true;
}

// =====================================================================================================
// Editing commands
// =====================================================================================================

static int64_t previous_code_point(std::string_view text, int64_t at) {
    if (at <= 0) return 0;
    int64_t i = at - 1;
    while (i > 0 && (static_cast<unsigned char>(text[static_cast<size_t>(i)]) & 0xc0) == 0x80) i--;
    return i;
}

static int64_t next_code_point(std::string_view text, int64_t at) {
    auto length = static_cast<int64_t>(text.size());
    if (at >= length) return length;
    int64_t i = at + 1;
    while (i < length && (static_cast<unsigned char>(text[static_cast<size_t>(i)]) & 0xc0) == 0x80) i++;
    return i;
}

void replace_active_input_selection(UI_State* ui, std::string_view text, Text_Edit_Kind kind) {
    Text_Input_State* slot = active_input_slot(ui);
    if (!slot) return;
    replace_active_text_range(ui, std::min(slot->caret, slot->anchor), std::max(slot->caret, slot->anchor), text, kind);
}

void insert_active_input_text(UI_State* ui, std::string_view text, Text_Edit_Kind kind) {
    if (!active_input_value(ui) || text.empty() || !active_input_slot(ui)) return;
    replace_active_input_selection(ui, text, kind);
}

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

void move_active_input_caret(UI_State* ui, SDL_Keycode key, bool extend, bool by_word) {
    std::string* value = active_input_value(ui);
    Text_Input_State* slot = active_input_slot(ui);
    if (!value || !slot) return;
    std::string_view text = *value;
    auto length = static_cast<int64_t>(text.size());
    slot->caret = std::clamp<int64_t>(slot->caret, 0, length);
    slot->anchor = std::clamp<int64_t>(slot->anchor, 0, length);
    if (slot->history) slot->history->sealed = true;
    int64_t p = slot->caret;
    int64_t lo = std::min(slot->caret, slot->anchor), hi = std::max(slot->caret, slot->anchor);
    bool at_line_end = false;
    switch (key) {
    case SDLK_HOME:
        while (p > 0 && text[static_cast<size_t>(p - 1)] != '\n') p--;
        break;
    case SDLK_END:
        while (p < length && text[static_cast<size_t>(p)] != '\n') p++;
        break;
    case SDLK_RIGHT:
        if (!extend && lo != hi) p = hi;
        else if (by_word) p = text_edit_word_boundary(text, p, true);
        else p = next_code_point(text, p);
        break;
    case SDLK_LEFT:
        if (!extend && lo != hi) p = lo;
        else if (by_word) p = text_edit_word_boundary(text, p, false);
        else p = previous_code_point(text, p);
        break;
    case SDLK_UP: case SDLK_DOWN: case SDLK_PAGEUP: case SDLK_PAGEDOWN: {
        if (!input_field_is_multi_line(ui->active_field) || text.empty() || slot->rect.width <= 0) return;
        Font_Size size = ui->active_field == Input_Field::Manual_Text || ui->active_field == Input_Field::History_Source
                             ? Font_Size::Source_Text
                             : ui->active_field == Input_Field::Translation_Edit ? Font_Size::Translation_Text : Font_Size::Small;
        Editor_Layout temporary{};
        Editor_Layout* persistent = persistent_editor_layout(ui, ui->active_field);
        Editor_Layout* layout = persistent ? persistent : &temporary;
        Text_Area_Layout_Result laid =
            layout_editor_text(ui, layout, size, text, std::max(slot->rect.width - 28, 1), persistent != nullptr, false);
        SDL_Rect caret{};
        if (!laid.flow || !editor_caret_rect(*laid.flow, p, slot->caret_at_line_end, &caret)) {
            if (!persistent) clear_editor_layout(&temporary);
            return;
        }
        int32_t step = std::max(caret.h, 1);
        if (key == SDLK_PAGEUP || key == SDLK_PAGEDOWN) {
            step = std::max(step, static_cast<int32_t>(std::trunc(laid.scale * static_cast<float>(slot->rect.height - slot->footer_height - 20))));
        }
        int32_t target = (key == SDLK_UP || key == SDLK_PAGEUP) ? caret.y - step : caret.y + step;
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
    if (!extend) slot->anchor = p;
    slot->ensure_caret_visible = true;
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
    if (input_field_is_secret(ui->active_field) || !value || !slot || slot->caret == slot->anchor) return false;
    auto length = static_cast<int64_t>(value->size());
    int64_t lo = std::clamp<int64_t>(std::min(slot->caret, slot->anchor), 0, length);
    int64_t hi = std::clamp<int64_t>(std::max(slot->caret, slot->anchor), 0, length);
    if (lo == hi) return false;
    std::string copy = value->substr(static_cast<size_t>(lo), static_cast<size_t>(hi - lo));
    return SDL_SetClipboardText(copy.c_str());
}

void cut_active_input(UI_State* ui) {
    if (copy_active_input(ui)) replace_active_input_selection(ui, "", Text_Edit_Kind::Other);
}


void paste_active_input_text(UI_State* ui) {
    char* clipboard = SDL_GetClipboardText();
    if (!clipboard) return;
    std::string raw(clipboard);
    SDL_free(clipboard);
    Input_Field field = ui->active_field;
    if (input_field_pastes_lines(field)) {
        if (!utf8_is_valid(raw)) {
            set_status(ui, true, "Clipboard text is not valid UTF-8");
            return;
        }
        std::string lines;
        lines.reserve(raw.size());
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
    if (field == Input_Field::ElevenLabs_Key) {
        if (!raw.empty() && elevenlabs_key_is_valid(raw)) {
            insert_active_input_text(ui, raw, Text_Edit_Kind::Other);
        } else {
            set_elevenlabs_key_invalid(ui, true);
            set_status(ui, true, "ElevenLabs API key paste contains whitespace or invalid characters; the key was not changed");
        }
        OPENSSL_cleanse(raw.data(), raw.size());
        return;
    }
    std::string_view value = trim_unicode_white_space(raw);
    // The limit counts code points so that the message ("characters") is true for non-Latin text.
    if (utf8_count_code_points(value) <= 4096 && value.find_first_of("\r\n") == std::string_view::npos) {
        insert_active_input_text(ui, value, Text_Edit_Kind::Other);
    } else {
        set_status(ui, true, "Clipboard text must be a single value no longer than 4096 characters");
    }
    if (input_field_is_secret(field)) OPENSSL_cleanse(raw.data(), raw.size());
}

// ---- Key dispatch -------------------------------------------------------------------------------

bool active_input_key(UI_State* ui, SDL_Keycode key, SDL_Keymod modifiers, bool repeat) {
    if (!active_input_slot(ui)) return false;
    bool ctrl = (modifiers & SDL_KMOD_CTRL) != 0, shift = (modifiers & SDL_KMOD_SHIFT) != 0;
    bool alt = (modifiers & SDL_KMOD_ALT) != 0;
    if (ctrl && !alt && key == SDLK_Z && !shift) return text_history_replay_value(ui, false), true;
    if (ctrl && !alt && (key == SDLK_Y || (key == SDLK_Z && shift))) return text_history_replay_value(ui, true), true;
    if (key == SDLK_PASTE && !repeat) return paste_active_input_text(ui), true;
    if (ctrl && sense_row_key_input(ui, key, modifiers)) return true;
    if (ctrl && key >= SDLK_A && key <= SDLK_Z) {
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
        if (!input_field_is_multi_line(ui->active_field)) return false;
        insert_active_input_text(ui, "\n", Text_Edit_Kind::Typed);
        return true;
    case SDLK_DELETE: delete_active_input_forward(ui, false); return true;
    case SDLK_BACKSPACE: delete_active_input_backward(ui, false); return true;
    case SDLK_HOME: case SDLK_END: case SDLK_LEFT: case SDLK_RIGHT: case SDLK_UP: case SDLK_DOWN:
    case SDLK_PAGEUP: case SDLK_PAGEDOWN:
        move_active_input_caret(ui, key, shift, false);
        return true;
    default:
        return false;
    }
}
