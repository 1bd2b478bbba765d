// The Reader selection: one selection shared by the Reader page and the History editor. A press begins it, a
// drag extends it, the release finishes it; a finished selection of exactly one word or phrase of one source
// segment opens the definition popup. The selection spans blocks in a display order (interleaved or column
// order), by which it is cut per block for drawing and copying.
#include "ui/reader/reader.h"

#include <algorithm>
#include <utility>

#include "app/app.h"
#include "app/document_translation.h"
#include "ui/reader/definition_popup.h"

// =====================================================================================================
// Clearing
// =====================================================================================================

void clear_reader_selection(UI_State* ui) {
    // The popup's anchor rectangle goes with the selection, but the popup itself is not closed
    // here; callers that want it gone also call dismiss_reader_definition.
    ui->views->reader_selection = Reader_Selection{};
    ui->views->reader.popup.anchor = Rect{};
}

// =====================================================================================================
// Block order
// =====================================================================================================

bool reader_column_order(const Settings& settings, const Document& document, int64_t side, bool copying) {
    // True means all source blocks come before all translation blocks. In the line-by-line layout
    // this applies only with the original hidden, and then only for the translation side or for
    // copying; the source side keeps the interleaved order.
    if (document.segmentation == Text_Segmentation::Whole_Text) return true;
    if (settings.segmented_text_layout != Segmented_Text_Layout::Line_By_Line) return true;
    return settings.hide_original_text && (side == 1 || copying);
}

// Gives each block its place in the display order. With 3 units in column order the sources get 0,
// 1, 2 and the translations 3, 4, 5; interleaved, unit 1 gets 2 for its source and 3 for its
// translation. Both ends of a selection and the block asked about must use the same order and unit
// count, or the keys cannot be compared.
static int64_t block_key(int64_t unit, int64_t side, bool column_order, int64_t unit_count) {
    if (column_order) return unit + (side == 1 ? unit_count : 0);
    return 2 * unit + side;
}

// The id check makes a selection left over from another document count as none, so its offsets are
// not applied to the new text.
bool reader_selection_complete(const Reader_Selection& selection, int64_t document_id) {
    return selection.anchor.valid && selection.focus.valid && selection.document_id == document_id;
}

// Cuts the selection down to one block. Example, interleaved: the anchor is at offset 5 in the
// source of unit 0, the focus in the source of unit 1, so the keys are 0 and 2. The source of unit
// 0 gets 5 to its end, the translation of unit 0 (key 1) is covered whole, and the source of unit
// 1 gets 0 to the focus end. In column order the same drag leaves the translations out.
Block_Selection reader_selection_in_block(const Reader_Selection& selection, int64_t document_id, int64_t unit,
                                          int64_t side, int64_t block_length, bool column_order, int64_t unit_count) {
    if (!reader_selection_complete(selection, document_id)) return {};
    const Reader_Position& anchor = selection.anchor;
    const Reader_Position& focus = selection.focus;
    int64_t key = block_key(unit, side, column_order, unit_count);
    int64_t anchor_key = block_key(anchor.unit, anchor.side, column_order, unit_count);
    int64_t focus_key = block_key(focus.unit, focus.side, column_order, unit_count);
    int64_t start = 0, end = 0;
    if (anchor_key == focus_key) {
        if (key != anchor_key) return {};
        // The union of both ranges works for drags in either direction and keeps whole words:
        // anchor word 10 to 15 and focus word 2 to 6 give 2 to 15.
        start = std::min(anchor.start, focus.start);
        end = std::max(anchor.end, focus.end);
    } else {
        // After a backward drag the focus lies before the anchor, so the ends are sorted by key
        // before they are used.
        bool focus_first = focus_key < anchor_key;
        const Reader_Position& first = focus_first ? focus : anchor;
        const Reader_Position& last = focus_first ? anchor : focus;
        int64_t first_key = std::min(anchor_key, focus_key), last_key = std::max(anchor_key, focus_key);
        if (key == first_key) {
            start = first.start;
            end = block_length;
        } else if (key == last_key) {
            start = 0;
            end = last.end;
        } else if (key > first_key && key < last_key) {
            start = 0;
            end = block_length;
        } else {
            return {};
        }
    }
    // The stored offsets may exceed this block's length. After clamping, an empty block or a bare
    // caret has start equal to end and is reported as not non_empty.
    start = std::clamp<int64_t>(start, 0, block_length);
    end = std::clamp<int64_t>(end, 0, block_length);
    return Block_Selection{start < end, start, end};
}

// =====================================================================================================
// Saved matches
// =====================================================================================================

int64_t saved_match_at_offset(UI_State* ui, int64_t unit, int64_t offset) {
    // Returns the index into saved_matches of the longest match covering the offset, or -1. With
    // matches 0 to 4 and 0 to 11, offset 2 gives the second one. Of equally long matches the first
    // in the list wins.
    const std::vector<Reader_Saved_Match>& matches = ui->views->reader_matches.saved_matches;
    // The list is ordered by unit: find the unit's matches by bisection.
    auto first = std::lower_bound(matches.begin(), matches.end(), unit,
                                  [](const Reader_Saved_Match& match, int64_t value) { return match.unit < value; });
    int64_t best = -1, best_length = -1;
    for (auto it = first; it != matches.end() && it->unit == unit; ++it) {
        // Stopping here relies on the matches of a unit being ordered by start as well.
        if (it->start > offset) break;
        // The end is exclusive: a match from 0 to 4 does not cover offset 4.
        if (offset < it->end && it->end - it->start > best_length) {
            best = it - matches.begin();
            best_length = it->end - it->start;
        }
    }
    return best;
}

// =====================================================================================================
// Begin, extend, finish
// =====================================================================================================

static int64_t shown_document_id(UI_State* ui) { return ui->app ? ui->app->document.id : 0; }

// Called per block with the hit in that block. The first block that takes the press sets
// press_handled, so later blocks, and anything else that checks the flag, leave the same press
// alone.
void begin_reader_selection(UI_State* ui, int64_t unit, int64_t side, const Reader_Hit& hit, int64_t match_index,
                            bool over_popup, bool* press_handled) {
    if (!ui->left_pressed || over_popup || *press_handled || !hit.hit) return;
    *press_handled = true;
    dismiss_reader_definition(ui);
    // Clears the old record first, so that `moved` and the old ends do not carry over into the new
    // selection.
    clear_reader_selection(ui);
    leave_active_input(ui);
    Reader_Selection& selection = ui->views->reader_selection;
    selection.selecting = true;
    selection.word_mode = ui->click_count >= 2;
    selection.document_id = shown_document_id(ui);
    int64_t start = hit.caret, end = hit.caret;
    if (selection.word_mode) {
        start = hit.word_start;
        end = hit.word_end;
        const std::vector<Reader_Saved_Match>& matches = ui->views->reader_matches.saved_matches;
        // A double click inside a saved phrase selects the whole phrase and not just the word
        // under the pointer. The index comes from the caller, so it is checked against the current
        // list; the translation side has no such matches.
        if (side == 0 && match_index >= 0 && match_index < static_cast<int64_t>(matches.size())) {
            start = matches[static_cast<size_t>(match_index)].start;
            end = matches[static_cast<size_t>(match_index)].end;
        }
    }
    selection.anchor = Reader_Position{true, unit, side, start, end};
    selection.focus = selection.anchor;
}

void extend_reader_selection(UI_State* ui, int64_t unit, int64_t side, const Reader_Hit& hit) {
    Reader_Selection& selection = ui->views->reader_selection;
    // The frame of the release counts too, so the last pointer position still enters the selection
    // before it is finished.
    if (!selection.selecting || !hit.hit || !(ui->left_held || ui->left_released)) return;
    // In word mode the focus is the whole word under the pointer. After a double click on a saved
    // phrase the focus may thus shrink to one word, but the anchor keeps the phrase, and the union
    // of both is still the phrase.
    Reader_Position focus{true, unit, side, selection.word_mode ? hit.word_start : hit.caret,
                          selection.word_mode ? hit.word_end : hit.caret};
    // Stays set once the focus has changed, so dragging away and back to the start is not taken
    // for a plain click.
    if (!(focus == selection.focus)) selection.moved = true;
    selection.focus = focus;
}

// Runs once per selection, because clearing `selecting` makes later calls return at once.
// Selections that cannot have a definition are kept or cleared without a popup; the rest are
// trimmed, compared with the saved matches and handed to new_reader_definition.
void finish_reader_selection(UI_State* ui) {
    UI_View_State* views = ui->views;
    Reader_Selection& selection = views->reader_selection;
    App* app = ui->app;
    if (!selection.selecting || !app) return;
    bool moved = selection.moved;
    selection.selecting = false;
    selection.moved = false;

    // A plain click clears.
    if (!selection.word_mode && !moved) {
        dismiss_reader_definition(ui);
        clear_reader_selection(ui);
        return;
    }
    const Document& document = app->document;
    if (!reader_selection_complete(selection, document.id)) {
        clear_reader_selection(ui);
        dismiss_reader_definition(ui);
        return;
    }
    // Across segments, on the translation side or with the source hidden: kept for copying, no popup.
    if (app->settings.hide_original_text || selection.anchor.side != 0 || selection.focus.side != 0 ||
        selection.anchor.unit != selection.focus.unit) {
        dismiss_reader_definition(ui);
        return;
    }
    int64_t unit = selection.anchor.unit;
    if (unit < 0 || unit >= static_cast<int64_t>(document.units.size())) return;
    const std::string& text = document.units[static_cast<size_t>(unit)].source_text;
    auto unit_count = static_cast<int64_t>(document.units.size());
    // Both ends lie in the same source block here, so the display order has no effect on the
    // result and passing false is enough.
    Block_Selection part = reader_selection_in_block(selection, document.id, unit, 0,
                                                     static_cast<int64_t>(text.size()), false, unit_count);
    if (!part.non_empty) return;
    Trimmed_Range trimmed = trim_reader_selection(text, part.start, part.end);
    if (trimmed.start >= trimmed.end) {
        dismiss_reader_definition(ui);
        // A double click that leaves nothing after trimming is removed, while a dragged selection
        // stays visible and can still be copied.
        if (selection.word_mode) clear_reader_selection(ui);
        return;
    }
    if (selection.word_mode) {
        // Both ends take the trimmed range, so that the highlight and a later copy cover exactly
        // the text the popup is about.
        selection.anchor.start = selection.focus.start = trimmed.start;
        selection.anchor.end = selection.focus.end = trimmed.end;
    }
    // Exactly a saved phrase: its card is the hint.
    int64_t card_id = 0;
    int64_t match = saved_match_at_offset(ui, unit, trimmed.start);
    if (match >= 0) {
        const Reader_Saved_Match& saved = views->reader_matches.saved_matches[static_cast<size_t>(match)];
        // The longest match at the start must fit exactly. With a phrase saved at 4 to 15, a
        // selection of 4 to 15 gets its card, while 4 to 9 goes on with card id 0. The document id
        // rules out matches listed for an earlier document.
        if (saved.document_id == document.id && saved.unit == unit && saved.start == trimmed.start &&
            saved.end == trimmed.end)
            card_id = saved.card_id;
    }
    Reader_Definition wanted;
    wanted.document_id = document.id;
    wanted.unit_index = unit;
    wanted.selection_start = trimmed.start;
    wanted.selection_end = trimmed.end;
    Reader_Definition definition;
    Provider_Error error =
        new_reader_definition(app, wanted, app->settings.primary_dictionary_provider, card_id, &definition);
    if (error.kind != Provider_Error_Kind::None) {
        set_status(app, App_Status::Error, error.message);
        free_reader_definition(&definition);
        return;
    }
    // Read before the definition is handed over by pointer, since it is not relied on afterwards.
    // Only a definition that is not saved starts a dictionary lookup.
    bool saved = definition.saved;
    open_reader_definition(ui, &definition);
    if (saved) set_status(app, App_Status::Ready, "Saved vocabulary");
    else start_reader_dictionary_lookup(ui, false);
}

// =====================================================================================================
// Copying
// =====================================================================================================

void reader_append_selection_block(std::string* out, bool* appended, std::string_view text,
                                   const Reader_Selection& selection, int64_t document_id, int64_t unit, int64_t side,
                                   bool column_order, int64_t unit_count) {
    // The line break is added only between parts that contribute text, so a unit with an empty
    // translation leaves no blank line in the copy.
    Block_Selection part = reader_selection_in_block(selection, document_id, unit, side,
                                                     static_cast<int64_t>(text.size()), column_order, unit_count);
    if (!part.non_empty) return;
    if (*appended) out->push_back('\n');
    out->append(text.substr(static_cast<size_t>(part.start), static_cast<size_t>(part.end - part.start)));
    *appended = true;
}

// Walks the blocks in display order and must pass the same order and unit count as the drawing, or
// the copied text would differ from the highlighted text.
std::string reader_selection_text(UI_State* ui) {
    App* app = ui->app;
    if (!app) return {};
    const Document& document = app->document;
    const Reader_Selection& selection = ui->views->reader_selection;
    if (document.units.empty() || !reader_selection_complete(selection, document.id)) return {};
    bool hidden = app->settings.hide_original_text;
    std::string out;
    bool appended = false;
    auto units = static_cast<int64_t>(document.units.size());
    // Whole text has a single block per side, so both calls use unit 0 and a count of 1, giving
    // keys 0 and 1. The offsets refer to the full document text and to the joined translation, not
    // to single units.
    if (document.segmentation == Text_Segmentation::Whole_Text) {
        if (!hidden)
            reader_append_selection_block(&out, &appended, document.text, selection, document.id, 0, 0, true, 1);
        std::string joined = document.units.size() == 1 ? document.units[0].translation : join_translations(document.units);
        reader_append_selection_block(&out, &appended, joined, selection, document.id, 0, 1, true, 1);
        return out;
    }
    if (reader_column_order(app->settings, document, 0, true)) {
        if (!hidden) {
            for (int64_t i = 0; i < units; i++)
                reader_append_selection_block(&out, &appended, document.units[static_cast<size_t>(i)].source_text,
                                              selection, document.id, i, 0, true, units);
        }
        for (int64_t i = 0; i < units; i++)
            reader_append_selection_block(&out, &appended, document.units[static_cast<size_t>(i)].translation,
                                          selection, document.id, i, 1, true, units);
        return out;
    }
    // Reached only with the original shown: with it hidden, copying always uses column order, so
    // `hidden` needs no check here.
    for (int64_t i = 0; i < units; i++) {
        const Translation_Unit& unit = document.units[static_cast<size_t>(i)];
        reader_append_selection_block(&out, &appended, unit.source_text, selection, document.id, i, 0, false, units);
        reader_append_selection_block(&out, &appended, unit.translation, selection, document.id, i, 1, false, units);
    }
    return out;
}

bool copy_reader_selection(UI_State* ui) {
    std::string text = reader_selection_text(ui);
    // An empty selection leaves the clipboard as it was; otherwise the result says whether SDL
    // accepted the text.
    if (text.empty()) return false;
    return SDL_SetClipboardText(text.c_str());
}
