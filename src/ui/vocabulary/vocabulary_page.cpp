// The Vocabulary page: panels and their controls, the virtualised word list (40 px rows, only the rows in the
// viewport are drawn), selection mode with its two-click deletion, the open word's deletion, and the
// outside-click rule that saves and closes the open word.
#include <SDL3/SDL.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "app/anki/anki.h"
#include "app/app.h"
#include "ui/reader/configuration_bar.h"
#include "ui/reader/language_picker.h"
#include "ui/vocabulary/vocabulary.h"

namespace {

// The scroll arithmetic in draw_word_list counts in this height. The box of a row is drawn 2 px
// shorter, which leaves the space between rows.
constexpr int32_t row_height = 40;
constexpr int32_t panel_header_height = 68;
constexpr int32_t gap = 12;

Vocabulary_View& view_of(UI_State* ui) { return ui->views->vocabulary; }

// Without an app there is nowhere to show a message, so it is dropped.
void status(UI_State* ui, App_Status kind, std::string_view message) {
    if (ui->app) set_status(ui->app, kind, message);
}

// The right and bottom edges are outside: x 10 with width 20 covers 10 to 29, so adjoining
// rectangles do not share a pixel.
bool inside(Rect rect, int32_t x, int32_t y) {
    return x >= rect.x && y >= rect.y && x < rect.x + rect.width && y < rect.y + rect.height;
}

void draw_panel(UI_State* ui, Rect rect, UI_Icon icon, std::string_view title, std::string_view subtitle) {
    fill_rect(ui->renderer, rect, ui_colour(ui, 4));
    draw_panel_header(ui, rect, icon, title, subtitle);
}

bool page_button(UI_State* ui, Rect rect, std::string_view label, UI_Icon icon, int32_t style, bool enabled,
                 std::string_view tooltip) {
    Button_Spec spec;
    spec.label = label;
    spec.icon = icon;
    spec.style = style;
    spec.enabled = enabled;
    // Set regardless of enabled, so a greyed-out button can still explain itself.
    if (!tooltip.empty() && pointer_reaches(ui, rect)) set_tooltip(ui, tooltip, rect);
    return button(ui, rect, spec);
}

void draw_label(UI_State* ui, std::string_view text, int32_t x, int32_t y, int colour) {
    draw_text(ui, ui->renderer, text, static_cast<float>(x), static_cast<float>(y), ui_colour(ui, colour),
              Font_Size::Small, 0);
}

const char* word_or_words(int64_t count) { return count == 1 ? "word" : "words"; }

// Counts past the search and the collection filter, because "Select all" includes hidden words as
// well.
int64_t language_card_count(const UI_State* ui, std::span<const Card> cards) {
    const std::string& language = ui->views->vocabulary.language;
    return std::count_if(cards.begin(), cards.end(), [&](const Card& card) { return card.source_language == language; });
}

// Refreshes the Reader's saved-word marks after a deletion.
void after_vocabulary_delete(UI_State* ui) {
    if (ui->app) ui->app->vocabulary_marks_revision++;
}

// ---- Layout ----------------------------------------------------------------------------------------

// The eleven labels the "Sync & export" buttons can show; the widest sets the column width.
constexpr const char* sync_panel_labels[] = {
    "Select cards", "Export to Anki", "Exporting...", "Sync with Anki", "Syncing...", "Done selecting",
    "Select all", "Clear all", "Export selected", "Delete selected", "Confirm delete",
};

}  // namespace

// Pure arithmetic on the content rectangle. For a width of 1000 and labels no wider than the
// minimum: language panel (2000 - 24) / 5 = 395, sync panel 593, inner width 569, 569 / 166 = 3
// columns of 181 px, 2 button rows, top height 68 + 92 + 8 = 168. Below that, the list gets 988 *
// 45 / 100 = 444 and the editor 544.
Vocabulary_Panels vocabulary_panels_layout(UI_State* ui, Rect content) {
    Vocabulary_Panels p;
    int32_t top = content.y;
    int32_t W = std::max(content.width, 1);
    int32_t x = content.x;
    int32_t language_width = (2 * W - 24) / 5;
    // Every label is measured, not just the ones on show, so the columns do not jump when the mode
    // or a label such as "Syncing..." changes.
    int32_t widest = 158;
    for (const char* label : sync_panel_labels)
        widest = std::max(widest, text_width_for_size(ui, label, Font_Size::Small) + 48);
    int32_t sync_width = W - language_width - gap;
    int32_t inner = sync_width - 24;
    // At least one column even in a very narrow panel, which also keeps the divisions below from
    // dividing by zero.
    p.columns = std::clamp(inner / (widest + 8), 1, 4);
    p.button_width = (inner - 8 * p.columns) / p.columns;
    // Rounds up: 4 buttons in 3 columns give (4 + 2) / 3 = 2 rows. Four are reserved in both
    // modes, so the panel keeps its height when selection mode adds the fourth.
    int32_t button_rows = (4 + p.columns - 1) / p.columns;  // at most four buttons are shown
    int32_t top_height = std::max(156, panel_header_height + button_rows * 46 + 8);
    p.language = Rect{x, top, language_width, top_height};
    p.sync = Rect{x + language_width + gap, top, sync_width, top_height};
    p.search = Rect{x, top + top_height + gap, W, 106};
    int32_t third = p.search.y + p.search.height + gap;
    // The lower panels stay at least 120 px high, even if they then reach past the bottom of the
    // content area.
    int32_t rest = std::max(content.y + content.height - third, 120);
    int32_t list_width = (W - gap) * 45 / 100;
    p.list = Rect{x, third, list_width, rest};
    p.editor = Rect{x + list_width + gap, third, W - list_width - gap, rest};
    // Uses the same offsets as the viewport in draw_word_list; the two have to be changed
    // together.
    p.first_row = Rect{p.list.x + 8, p.list.y + panel_header_height + 4, p.list.width - 16, row_height};
    return p;
}

namespace {

// ---- Menus -----------------------------------------------------------------------------------------

Dropdown_Spec menu_spec(UI_State* ui, Dropdown_Kind kind, const Vocabulary_Menu& menu) {
    Dropdown_Spec spec;
    spec.kind = kind;
    spec.anchor = menu.anchor;
    spec.items = menu.rows;
    spec.count = static_cast<int64_t>(menu.rows.size());
    spec.selected = menu.selected;
    spec.min_width = 216;
    int window_width = 0, window_height = 0;
    if (ui->window) SDL_GetWindowSize(ui->window, &window_width, &window_height);
    // SDL reports the window's own size, while the page is laid out in scaled units: 1920 at a
    // scale of 1.5 becomes 1280. The test also avoids a division by zero, and without a window the
    // size stays 0.
    if (ui->ui_scale > 0) {
        window_width = static_cast<int>(window_width / ui->ui_scale);
        window_height = static_cast<int>(window_height / ui->ui_scale);
    }
    spec.window_width = window_width;
    spec.window_height = window_height;
    spec.footer = menu.footer;
    return spec;
}

// One drop-down state is shared through ui, so the page checks that the open one is its own before
// drawing it or committing a row.
bool page_dropdown_open(const UI_State* ui) {
    Dropdown_Kind kind = ui->dropdown.kind;
    return kind == Dropdown_Kind::Vocabulary_Language || kind == Dropdown_Kind::Vocabulary_Collection ||
           kind == Dropdown_Kind::Vocabulary_Sort;
}

// ---- Top panels ------------------------------------------------------------------------------------

void draw_top_panels(UI_State* ui, const Vocabulary_Panels& p, std::span<const Card> cards) {
    Vocabulary_View& view = view_of(ui);
    bool have_cards = !cards.empty();

    draw_panel(ui, p.language, UI_Icon::Globe, "Language & collection", "");
    // Two fields with 12 px at the left, between them and at the right. A panel of 395 px gives
    // (395 - 36) / 2 = 179 each.
    int32_t field_width = (p.language.width - 36) / 2;
    int32_t fy = p.language.y + panel_header_height + 22;
    draw_label(ui, "Language", p.language.x + 12, fy - 22, 16);
    draw_label(ui, "Collection", p.language.x + 24 + field_width, fy - 22, 16);
    // The anchors must be stored before the menus are built, because vocabulary_menu_model copies
    // them out of the view.
    view.language_anchor = Rect{p.language.x + 12, fy, field_width, 40};
    view.collection_anchor = Rect{p.language.x + 24 + field_width, fy, field_width, 40};
    Vocabulary_Menu language_menu = vocabulary_menu_model(ui, Dropdown_Kind::Vocabulary_Language);
    draw_language_field(ui, menu_spec(ui, Dropdown_Kind::Vocabulary_Language, language_menu),
                        language_filter_label(view.language), !ui->views->lists.vocabulary.languages.empty());
    Vocabulary_Menu collection_menu = vocabulary_menu_model(ui, Dropdown_Kind::Vocabulary_Collection);
    dropdown_selector(ui, menu_spec(ui, Dropdown_Kind::Vocabulary_Collection, collection_menu),
                      vocabulary_collection_labels[static_cast<int>(view.collection)], true);

    draw_panel(ui, p.sync, UI_Icon::Refresh, "Sync & export", "");
    int64_t count = 0;
    // Each call hands out the next place, left to right and then down, so it must be called
    // exactly once per button. With 3 columns the fourth button has count 3: column 0, row 1, 46
    // px lower.
    auto next_rect = [&] {
        int32_t column = static_cast<int32_t>(count % p.columns), row = static_cast<int32_t>(count / p.columns);
        count++;
        return Rect{p.sync.x + 12 + column * (p.button_width + 8), p.sync.y + panel_header_height + row * 46,
                    p.button_width, 38};
    };
    // The mode is read once for the whole block. A click that switches it shows the other set of
    // buttons on the next frame.
    if (!view.selection_mode) {
        if (page_button(ui, next_rect(), "Select cards", UI_Icon::List, 0, have_cards, ""))
            set_vocabulary_selection_mode(ui, true);
        // An existing dialog object means an export is under way, which changes the label and
        // disables a second start. sync_task plays the same part for the sync button.
        bool exporting = view.export_dialog != nullptr;
        if (page_button(ui, next_rect(), exporting ? "Exporting..." : "Export to Anki", UI_Icon::Save, 0,
                        !exporting && have_cards,
                        "Exports all words in the selected source language. Use Select cards to export a subset."))
            start_vocabulary_export(ui, cards, false);
        bool syncing = view.sync_task != nullptr;
        std::string deck = anki_sync_deck_name(view.language);
        std::string tooltip = "Adds missing words to " + deck +
                              ". Keep Anki open with AnkiConnect (code 2055492159).";
        if (page_button(ui, next_rect(), syncing ? "Syncing..." : "Sync with Anki", UI_Icon::Refresh, 0,
                        !syncing && have_cards, tooltip))
            start_anki_sync(ui, cards);
    } else {
        if (page_button(ui, next_rect(), "Done selecting", UI_Icon::List, 0, true, ""))
            set_vocabulary_selection_mode(ui, false);
        int64_t in_language = language_card_count(ui, cards);
        // Comparing counts is enough because the selection holds no duplicates and is pruned to
        // cards of this language on each reload.
        bool all = static_cast<int64_t>(view.selected_ids.size()) == in_language;
        if (page_button(ui, next_rect(), all ? "Clear all" : "Select all", UI_Icon::List, 0, true,
                        "Selects or clears every word in this source language, including words hidden by filters."))
            select_all_vocabulary_cards(ui);
        bool exporting = view.export_dialog != nullptr;
        if (page_button(ui, next_rect(), exporting ? "Exporting..." : "Export selected", UI_Icon::Save, 0,
                        !view.selected_ids.empty() && !exporting, ""))
            start_vocabulary_export(ui, cards, true);
        // The same button asks and confirms. The flag sets its label, and
        // delete_selected_vocabulary_cards reads the flag to tell the first click from the second.
        if (page_button(ui, next_rect(), view.confirm_delete_selected ? "Confirm delete" : "Delete selected",
                        UI_Icon::Clear, 2, !view.selected_ids.empty(), ""))
            delete_selected_vocabulary_cards(ui);
    }

    draw_panel(ui, p.search, UI_Icon::Search, "Search & filters", "");
    int32_t sy = p.search.y + 56;
    int32_t clear_width = std::max(text_width_for_size(ui, "Clear filters", Font_Size::Small) + 48, 120);
    int32_t sort_width = 216;
    int32_t sort_label = text_width_for_size(ui, "Sort by", Font_Size::Small) + 12;
    // The search field takes what the label, the sort field and the clear button leave over, but
    // never less than 80 px.
    int32_t search_width = std::max(p.search.width - 24 - clear_width - sort_width - sort_label - 36, 80);
    Text_Input_Args args;
    args.field = Input_Field::Vocabulary_Search;
    args.value = &view.search;
    args.slot = &ui->inputs[static_cast<size_t>(Input_Field::Vocabulary_Search)];
    args.placeholder = "Search saved words…";
    bind_input_value(ui, Input_Field::Vocabulary_Search, &view.search);
    // A changed search gives another list, so the old scroll position would point at unrelated
    // rows.
    if (text_input(ui, Rect{p.search.x + 12, sy, search_width, 40}, args).changed)
        view.list_scroll = Scrollbar_State{};
    int32_t sx = p.search.x + 12 + search_width + 18;
    draw_label(ui, "Sort by", sx, sy + 10, 16);
    view.sort_anchor = Rect{sx + sort_label, sy, sort_width, 40};
    Vocabulary_Menu sort_menu = vocabulary_menu_model(ui, Dropdown_Kind::Vocabulary_Sort);
    dropdown_selector(ui, menu_spec(ui, Dropdown_Kind::Vocabulary_Sort, sort_menu),
                      vocabulary_sort_labels[static_cast<int>(view.sort)], true);
    if (page_button(ui, Rect{p.search.x + p.search.width - 12 - clear_width, sy, clear_width, 40}, "Clear filters",
                    UI_Icon::Clear, 0, true, "")) {
        // Besides the text, the input slot has to be reset: focus is given up first, then the undo
        // history is released, and only then is the state overwritten. The sort order goes back to
        // the most recently edited first, while the language stays.
        view.search.clear();
        Text_Input_State& slot = ui->inputs[static_cast<size_t>(Input_Field::Vocabulary_Search)];
        if (ui->active_field == Input_Field::Vocabulary_Search) leave_active_input(ui);
        free_text_history(&slot);
        slot = Text_Input_State{};
        view.collection = Vocabulary_Collection::All_Words;
        view.sort = Vocabulary_Sort::Recently_Edited;
        view.list_scroll = Scrollbar_State{};
    }
}

// ---- The list --------------------------------------------------------------------------------------

void draw_word_list(UI_State* ui, Rect panel, std::span<const Card> cards, const std::vector<int64_t>& visible) {
    Vocabulary_View& view = view_of(ui);
    Vocabulary_Editor& editor = ui->views->vocabulary_editor;
    std::string caption;
    if (!view.selection_mode) {
        caption = std::string(frame_format(ui, "%zu shown / %zu saved · Select a word to edit", visible.size(),
                                           cards.size()));
    } else {
        // Selected words that the filters hide are counted, because export and deletion include
        // them. With 5 selected and 3 of those visible, the caption says 2 hidden. The set keeps
        // the check quick for a long selection.
        std::unordered_set<int64_t> shown_ids;
        for (int64_t index : visible) shown_ids.insert(cards[index].id);
        int64_t hidden = std::count_if(view.selected_ids.begin(), view.selected_ids.end(),
                                       [&](int64_t id) { return !shown_ids.count(id); });
        caption = std::string(frame_format(ui, "%zu shown / %zu saved · %zu selected (%lld hidden)", visible.size(),
                                           cards.size(), view.selected_ids.size(), static_cast<long long>(hidden)));
        Rect caption_rect{panel.x + 16, panel.y + 38, panel.width - 32, 24};
        if (pointer_reaches(ui, caption_rect))
            set_tooltip(ui,
                        caption + "\nExport and delete include all selected words, including words hidden by filters.",
                        caption_rect);
    }
    draw_panel(ui, panel, UI_Icon::List, "Saved words", caption);

    Rect viewport{panel.x + 8, panel.y + panel_header_height + 4, panel.width - 16,
                  std::max(panel.height - panel_header_height - 12, 0)};
    ui->views->vocabulary_list_area.rect = viewport;
    if (visible.empty()) {
        // No bar is drawn for an empty list, so its old rectangle must not go on counting as part
        // of the list in vocabulary_press_leaves_editor.
        view.list_scrollbar_rect = Rect{};
        draw_text(ui, ui->renderer,
                  cards.empty() ? "Save words from Reader to start your collection."
                                : "No words match. Try another search or clear the filters.",
                  static_cast<float>(viewport.x + 8), static_cast<float>(viewport.y + 8), ui_colour(ui, 16),
                  Font_Size::Small, viewport.width - 16);
        return;
    }

    // The wheel moved the list since the last frame.
    float& wheel = ui->views->vocabulary_list_area.offset;
    // The movement is added once and then zeroed; otherwise the list would keep on moving each
    // frame.
    if (wheel != 0) {
        view.list_scroll.offset += wheel;
        wheel = 0;
    }
    float content = static_cast<float>(row_height) * static_cast<float>(visible.size());
    // Scrolls just far enough to bring the open word into view. Row 10 spans 400 to 440, so with
    // offset 0 and a 300 px viewport the offset becomes 140. The request stays pending while the
    // word is not in the visible list.
    if (editor.scroll_to_row && editor.card_id != 0) {
        for (size_t i = 0; i < visible.size(); i++) {
            if (cards[visible[i]].id != editor.card_id) continue;
            float top = static_cast<float>(i) * row_height;
            if (top < view.list_scroll.offset) view.list_scroll.offset = top;
            else if (top + row_height > view.list_scroll.offset + viewport.height)
                view.list_scroll.offset = std::max(top + row_height - viewport.height, 0.0f);
            editor.scroll_to_row = false;
            break;
        }
    }
    // Comes after the wheel and the scroll request, so the bar is worked out from the final offset
    // of this frame.
    Scrollbar_Geometry bar = scrollbar_track_rect(ui, viewport, content, &view.list_scroll);
    view.list_scrollbar_rect = view.list_scroll.track;
    Rect rows_area = viewport;
    // Rows give up 11 px on the right only when there is something to scroll.
    if (bar.largest > 0) rows_area.width -= 11;

    bool wide = int64_t(ui->views->vocabulary.list_rect.width) >= 596;
    // The first and last rows usually stick out of the viewport. The clip cuts them off and must
    // be restored before the scrollbar is drawn, which lies outside rows_area.
    Saved_Clip saved = save_clip_rect(ui->renderer);
    set_clip_rect_intersected(ui->renderer, rows_area, saved);
    // Only rows that can be seen are drawn, with 2 extra for the partly visible ones at both ends.
    // Offset 100 and height 300 give first 2 and last 2 + 7 + 2 = 11, so rows 2 to 10, limited by
    // the length of the list.
    int64_t first = static_cast<int64_t>(view.list_scroll.offset) / row_height;
    int64_t last = std::min<int64_t>(static_cast<int64_t>(visible.size()), first + viewport.height / row_height + 2);
    // Copied into a set so that each row's check does not walk the whole selection.
    std::unordered_set<int64_t> selected(view.selected_ids.begin(), view.selected_ids.end());
    for (int64_t i = first; i < last; i++) {
        const Card& card = cards[visible[i]];
        // The multiplication and subtraction are done in 64 bits and only the small on-screen
        // difference is narrowed. Row 2 at offset 100 starts at 80 - 100 = -20, partly above the
        // viewport.
        int32_t y = rows_area.y + static_cast<int32_t>(i * row_height - static_cast<int64_t>(view.list_scroll.offset));
        Rect row{rows_area.x, y, rows_area.width, row_height - 2};
        bool is_selected = selected.count(card.id) > 0;
        // The open word is highlighted in either mode. Beyond that, selection mode marks the
        // ticked rows and normal mode the selected card.
        bool highlighted = card.id == editor.card_id || (view.selection_mode && is_selected) ||
                           (!view.selection_mode && card.id == view.selected_card_id);
        // Cut to the visible area, so the clipped part of a row does not react to the pointer. The
        // press test further down does the same.
        bool hovered = widget_hovered(ui, intersect_rects(row, rows_area), true);
        draw_framed_box(ui, row, highlighted, hovered);
        int32_t x = row.x + 10;
        if (view.selection_mode) {
            Rect box{x, y + 8, 22, 22};
            fill_rect(ui->renderer, box, ui_colour(ui, 6));
            fill_rect(ui->renderer, Rect{box.x + 2, box.y + 2, 18, 18}, ui_colour(ui, is_selected ? 20 : 4));
            x += 32;
        }
        bool has_audio = !card.audio.relative_path.empty();
        // The language and count column appears only in a wide list. A 600 px row with audio
        // outside selection mode leaves 600 - 10 - 36 - 156 - 10 = 388 px for text, of which the
        // word gets 155 and the meaning the rest.
        int32_t detail_width = wide ? (has_audio ? 156 : 182) : 0;
        int32_t play_width = has_audio ? 36 : 0;
        int32_t text_width = row.x + row.width - 10 - play_width - detail_width - x;
        int32_t word_width = text_width * 2 / 5;
        draw_text(ui, ui->renderer, ellipsized_text(ui, card.source_text, Font_Size::Small, word_width - 8),
                  static_cast<float>(x), static_cast<float>(y + 9), ui_colour(ui, 15), Font_Size::Small, 0);
        // A translation that is empty or just white space is replaced by the definition, so the
        // row still says something.
        std::string_view meaning = trim_white_space(card.translation).empty() ? std::string_view(card.definition)
                                                                              : std::string_view(card.translation);
        draw_text(ui, ui->renderer,
                  ellipsized_text(ui, single_line_text(meaning, false), Font_Size::Small, text_width - word_width - 8),
                  static_cast<float>(x + word_width), static_cast<float>(y + 9), ui_colour(ui, 16), Font_Size::Small,
                  0);
        if (wide) {
            std::string_view detail = frame_format(ui, "%s → %s  ·  %d×", card.source_language.c_str(),
                                                   card.target_language.c_str(), card.encounter_count);
            draw_text(ui, ui->renderer, ellipsized_text(ui, detail, Font_Size::Small, detail_width - 8),
                      static_cast<float>(row.x + row.width - 10 - play_width - detail_width),
                      static_cast<float>(y + 9), ui_colour(ui, 16), Font_Size::Small, 0);
        }
        if (has_audio) {
            Rect play{row.x + row.width - 34, y + 5, 28, 28};
            const Speech_Controller* controller = ui->views->speech.controller;
            bool busy_row = vocabulary_row_audio_busy(ui, card.id);
            Button_Spec spec;
            spec.icon = UI_Icon::Speaker;
            spec.icon_only = true;
            // The row that is busy stays enabled so that it can be toggled again. Other rows are
            // disabled while a started controller is busy.
            spec.enabled = busy_row || !controller || !controller->started || !controller->busy;
            spec.selected = busy_row && ui->views->speech.owners.vocabulary_row_request_id == 0;
            if (button(ui, play, spec)) {
                // Uses up the press before the row test below sees it; otherwise playing a word
                // would also open or tick it. The button must therefore be handled before the row.
                ui->left_pressed = false;
                toggle_vocabulary_row_audio(ui, card);
            }
        }
        if (ui->left_pressed && pointer_reaches(ui, intersect_rects(row, rows_area))) {
            // Cleared before acting, so that nothing drawn later in the frame takes the same
            // press.
            ui->left_pressed = false;
            if (view.selection_mode)
                toggle_vocabulary_selection(ui, card.id);
            else
                open_vocabulary_row(ui, card, ui->click_count);
        }
    }
    restore_clip_rect(ui->renderer, saved);
    draw_scrollbar(ui, view.list_scroll.track.width > 0 ? view.list_scroll.track : viewport, bar,
                   view.list_scroll.dragging);
}

}  // namespace

// ---- Selection and deletion ------------------------------------------------------------------------

void set_vocabulary_selection_mode(UI_State* ui, bool on) {
    Vocabulary_View& view = view_of(ui);
    if (view.selection_mode == on) return;
    if (on) {
        // Entering needs the open word saved and closed; if the save fails, the mode does not
        // change. Leaving skips this step.
        if (!save_vocabulary_edit(ui)) return;
        reset_vocabulary_editor(ui);
    }
    view.selection_mode = on;
    view.selected_card_id = 0;
    view.delete_card_id = 0;
    view.confirm_delete_selected = false;
    // Emptied in both directions, so each round of selecting starts from nothing.
    view.selected_ids.clear();
}

void toggle_vocabulary_selection(UI_State* ui, int64_t card_id) {
    Vocabulary_View& view = view_of(ui);
    // A selected id is removed by overwriting it with the last one, as the order has no meaning.
    auto at = std::find(view.selected_ids.begin(), view.selected_ids.end(), card_id);
    if (at != view.selected_ids.end()) {
        *at = view.selected_ids.back();
        view.selected_ids.pop_back();
    } else {
        view.selected_ids.push_back(card_id);
    }
    // Any change to the selection withdraws the confirmation, so the second click cannot delete a
    // set other than the one announced.
    view.confirm_delete_selected = false;
}

void select_all_vocabulary_cards(UI_State* ui) {
    Vocabulary_View& view = view_of(ui);
    const std::vector<Card>& cards = ui->views->lists.vocabulary.cards;
    int64_t count = language_card_count(ui, cards);
    // The same test as the button's label, so the click does what the label says: a full selection
    // is cleared, and anything less is replaced by all cards of the language, hidden ones
    // included.
    if (static_cast<int64_t>(view.selected_ids.size()) == count) {
        view.selected_ids.clear();
    } else {
        view.selected_ids.clear();
        for (const Card& card : cards)
            if (card.source_language == view.language) view.selected_ids.push_back(card.id);
    }
    view.confirm_delete_selected = false;
}

void delete_selected_vocabulary_cards(UI_State* ui) {
    Vocabulary_View& view = view_of(ui);
    if (view.selected_ids.empty()) return;
    // Counted up front: leaving selection mode below empties the ids, and the final message still
    // needs the number.
    int64_t count = static_cast<int64_t>(view.selected_ids.size());
    // The first click only arms the deletion and announces the count. The second one, with the
    // selection unchanged, goes on to delete.
    if (!view.confirm_delete_selected) {
        view.confirm_delete_selected = true;
        status(ui, App_Status::Idle,
               frame_format(ui, "Click Confirm delete to permanently remove %lld selected %s",
                            static_cast<long long>(count), word_or_words(count)));
        return;
    }
    Repository* repository = ui->app ? ui->app->repository : nullptr;
    std::string error = repository ? delete_cards(repository, view.selected_ids) : "database is not open";
    // On failure the selection and the confirmation both stay, so another click tries again.
    if (!error.empty()) {
        status(ui, App_Status::Error, error);
        return;
    }
    // Also clears the ids and the confirmation. It must not run before the deletion, which reads
    // the ids.
    set_vocabulary_selection_mode(ui, false);
    view.selected_card_id = 0;
    reset_vocabulary_editor(ui);
    after_vocabulary_delete(ui);
    status(ui, App_Status::Ready,
           frame_format(ui, "Deleted %lld vocabulary %s", static_cast<long long>(count), word_or_words(count)));
}

void delete_open_vocabulary_card(UI_State* ui) {
    Vocabulary_View& view = view_of(ui);
    int64_t id = ui->views->vocabulary_editor.card_id;
    if (id == 0) return;
    // Armed by card id instead of a flag, so a confirmation given for one word does not carry over
    // to another that is opened in between.
    if (view.delete_card_id != id) {
        view.delete_card_id = id;
        status(ui, App_Status::Idle, "Click Confirm delete to permanently remove this word");
        return;
    }
    Repository* repository = ui->app ? ui->app->repository : nullptr;
    bool deleted = false;
    std::string error = repository ? delete_card(repository, id, &deleted) : "database is not open";
    if (!error.empty()) {
        status(ui, App_Status::Error, error);
        return;
    }
    // The call went through but removed no card, which is reported as an error. The editor stays
    // open in that case.
    if (!deleted) {
        status(ui, App_Status::Error, "Vocabulary word could not be found");
        return;
    }
    view.selected_card_id = 0;
    view.delete_card_id = 0;
    reset_vocabulary_editor(ui);
    after_vocabulary_delete(ui);
    status(ui, App_Status::Ready, "Vocabulary word deleted");
}

void open_vocabulary_row(UI_State* ui, const Card& card, int click_count) {
    Vocabulary_View& view = view_of(ui);
    Vocabulary_Editor& editor = ui->views->vocabulary_editor;
    // Another word is open: it has to be saved before its editor is reset. If that fails, the old
    // word stays open and the click has no effect.
    if (editor.card_id != 0 && editor.card_id != card.id) {
        if (!save_vocabulary_edit(ui)) return;
        reset_vocabulary_editor(ui);
    }
    if (ui->active_field == Input_Field::Vocabulary_Search) leave_active_input(ui);
    // Advanced mode is the default until a mode has been chosen; after that the choice is
    // respected.
    if (!editor.mode_chosen) {
        editor.advanced = true;
        editor.mode_chosen = true;
    }
    if (view.selected_card_id != card.id) editor.scroll = Scrollbar_State{};
    view.selected_card_id = card.id;
    view.delete_card_id = 0;
    // A word that is already open and touched skips this block, because beginning the edit again
    // would replace the text typed so far.
    if (editor.card_id != card.id || editor.pristine) {
        if (editor.card_id == card.id) {
            // An untouched open word becomes touched: it is held from now on.
            editor.pristine = false;
            activate_input(ui, Input_Field::Vocabulary_Translation);
        } else {
            begin_vocabulary_edit(ui, card, true);
        }
        // In advanced mode opening a word leaves no field focused. Instead the editor starts at
        // its top, and the list is asked to bring the row into view, which draw_word_list does.
        if (editor.advanced && editor.card_id != 0) {
            leave_active_input(ui);
            editor.scroll = Scrollbar_State{};
            editor.scroll_to_row = true;
        }
    }
    // The second press of a double click puts the caret into the translation. Caret and anchor are
    // both set to the length of the value in bytes, so the caret is at the end with nothing
    // selected.
    if (click_count == 2 && editor.card_id == card.id) {
        activate_input(ui, Input_Field::Vocabulary_Translation);
        Text_Input_State& slot = ui->inputs[static_cast<size_t>(Input_Field::Vocabulary_Translation)];
        std::string* value = input_field_value(ui, Input_Field::Vocabulary_Translation);
        slot.caret = slot.anchor = value ? static_cast<int64_t>(value->size()) : 0;
    }
}

bool vocabulary_press_leaves_editor(const UI_State* ui, int32_t x, int32_t y) {
    const Vocabulary_View& view = ui->views->vocabulary;
    // With no word open there is nothing to save or close, so a press anywhere is left alone.
    if (ui->views->vocabulary_editor.card_id == 0) return false;
    // The rectangles are those stored by the last drawn frame. The function only answers the
    // question; saving and closing are up to the caller.
    return !inside(view.list_rect, x, y) && !inside(view.list_scrollbar_rect, x, y) && !inside(view.editor_rect, x, y);
}

// ---- The page --------------------------------------------------------------------------------------

Rect vocabulary_content_rect(const UI_State* ui, int32_t width, int32_t height) {
    bool collapsed = ui->app && ui->app->settings.sidebar_collapsed;
    // The left edge depends on whether the sidebar is collapsed. A window 1280 wide with the full
    // sidebar leaves 1280 - 230 - 16 = 1034 px.
    int32_t x = collapsed ? 64 : 230;
    int32_t top = configuration_bar_layout(const_cast<UI_State*>(ui), width, UI_Page::Vocabulary, false).bar.y +
                  configuration_bar_layout(const_cast<UI_State*>(ui), width, UI_Page::Vocabulary, false).bar.height + 12;
    // The minimum sizes keep the later layout arithmetic from working on zero or negative extents
    // in a tiny window.
    return Rect{x, top, std::max(width - x - 16, 1), std::max(height - top - 58, 120)};
}

void draw_vocabulary(UI_State* ui, int32_t width, int32_t height) {
    draw_titled_configuration_bar(ui, width, UI_Page::Vocabulary, "Vocabulary");
    draw_vocabulary_in(ui, vocabulary_content_rect(ui, width, height));
}

// The order of the steps matters: cards are refreshed first, then a missing language is replaced,
// a drop-down click is applied, the panels are laid out, and the open word is checked against the
// visible list. Only then are the list and the editor drawn, and the popup last.
void draw_vocabulary_in(UI_State* ui, Rect content) {
    UI_View_State* views = ui->views;
    Vocabulary_View& view = views->vocabulary;
    Vocabulary_Editor& editor = views->vocabulary_editor;
    int32_t top = content.y;

    // Leaves before the refresh, so the cards are not read from the repository during a scan.
    if (views->scan_busy) {
        draw_text(ui, ui->renderer, "Scan in progress; vocabulary will refresh when it completes.",
                  static_cast<float>(content.x), static_cast<float>(top), ui_colour(ui, 16), Font_Size::Small,
                  content.width - 16);
        return;
    }
    const std::vector<Card>* loaded = nullptr;
    std::string error = refresh_vocabulary_lists(ui, &loaded);
    if (!error.empty()) {
        draw_text(ui, ui->renderer, error, static_cast<float>(content.x), static_cast<float>(top),
                  ui_colour(ui, 24), Font_Size::Small, content.width - 16);
        return;
    }
    const std::vector<Card>& cards = *loaded;
    const std::vector<std::string>& languages = views->lists.vocabulary.languages;
    // With no cards left, state that refers to them is dropped. The empty language is not in the
    // list, so the first language is picked as soon as cards exist again.
    if (cards.empty()) {
        view.list_scroll = Scrollbar_State{};
        view.language.clear();
        view.selected_card_id = 0;
        if (view.selection_mode) {
            view.selection_mode = false;
            view.selected_ids.clear();
        }
        reset_vocabulary_editor(ui);
    }
    // The selected language may have lost its last card. The switch waits while a touched word is
    // open, because changing the language saves and closes it.
    bool language_known = std::find(languages.begin(), languages.end(), view.language) != languages.end();
    if (!language_known && !languages.empty() && (editor.card_id == 0 || editor.pristine))
        set_vocabulary_language(ui, languages.front());

    // A press outside the list and the editor has already saved and closed the open word (the event handling
    // asks vocabulary_press_leaves_editor), or was swallowed when that save failed.
    // A click on the open drop-down's popup belongs to the popup, whatever lies below it.
    if (page_dropdown_open(ui)) {
        // Applied before the panels and the list are drawn, so the new filter or order already
        // shows in this frame.
        Dropdown_Kind kind = ui->dropdown.kind;
        Vocabulary_Menu menu = vocabulary_menu_model(ui, kind);
        int64_t row = dropdown_clicked_row(ui, menu_spec(ui, kind, menu));
        if (row >= 0) commit_vocabulary_dropdown(ui, kind, row);
    }

    Vocabulary_Panels panels = vocabulary_panels_layout(ui, content);
    // Stored before anything is drawn: draw_word_list reads the list width from here, and the
    // outside-click test uses both rectangles for later presses.
    view.list_rect = panels.list;
    view.editor_rect = panels.editor;
    views->areas.vocabulary_editor_open = editor.card_id != 0;
    views->areas.vocabulary_editor = panels.editor;
    draw_top_panels(ui, panels, cards);

    // The open word: accepted in the selected language, or while it is touched in any language.
    const Card* selected = nullptr;
    // Looked up only after the drop-down commit, since that can reload the cards and would leave
    // an earlier pointer dangling. If the card is gone, or is an untouched one of another
    // language, the selection and the editor are reset.
    if (view.selected_card_id != 0) {
        for (const Card& card : views->lists.vocabulary.cards)
            if (card.id == view.selected_card_id) selected = &card;
        bool touched = editor.card_id == view.selected_card_id && !editor.pristine;
        if (selected && selected->source_language != view.language && !touched) selected = nullptr;
        if (!selected) {
            view.selected_card_id = 0;
            view.delete_card_id = 0;
            reset_vocabulary_editor(ui);
        }
    }
    // Asked for after the reset above, because the editor's state decides which card is held.
    const std::vector<int64_t>& visible = filtered_vocabulary_snapshot(ui);
    if (selected) {
        bool shown = std::any_of(visible.begin(), visible.end(),
                                 [&](int64_t index) { return views->lists.vocabulary.cards[index].id == selected->id; });
        // An untouched word that the filters now hide is closed. A touched one does not end up
        // here, since it is held in the visible list.
        if (!shown) {
            view.selected_card_id = 0;
            view.delete_card_id = 0;
            reset_vocabulary_editor(ui);
            selected = nullptr;
        } else if (editor.card_id != selected->id) {
            begin_vocabulary_edit(ui, *selected, false);
        }
    }
    // Saves and deletions from a row click reach the cards through the revision, on the next frame.
    draw_word_list(ui, panels.list, views->lists.vocabulary.cards, visible);

    // Searched again, because a row click in draw_word_list may have changed the selection since
    // the lookup above. Both ids must agree; otherwise the editor is drawn with no card.
    const Card* open = nullptr;
    for (const Card& card : views->lists.vocabulary.cards)
        if (card.id == view.selected_card_id && card.id == editor.card_id) open = &card;
    draw_vocabulary_editor(ui, panels.editor, open);

    // Drawn last so that the popup covers the panels. The menu is built anew because this frame
    // may have moved the anchors, and the state is tested again because a commit closes the
    // drop-down.
    if (page_dropdown_open(ui)) {
        Dropdown_Kind kind = ui->dropdown.kind;
        Vocabulary_Menu menu = vocabulary_menu_model(ui, kind);
        draw_dropdown_list(ui, menu_spec(ui, kind, menu));
    }
}
