// The History page's list: the snapshot rules (reload on a moved revision, a cleared snapshot or a new filter;
// never while a scan runs), the filter menu that keeps a vanished filter selectable, selection with pruning,
// deletion behind a warning box whose safe answer is the default, and the 132 px rows.
#include "ui/history/history_list.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <ctime>

#include "app/app.h"
#include "ui/history/history_editor.h"
#include "ui/reader/configuration_bar.h"
#include "ui/vocabulary/vocabulary.h"

namespace {

// Passed to list_history_rows as its row limit. The Delete button in the toolbar is measured with
// "(100)" for this count, so change the two together.
constexpr int64_t history_list_limit = 100;
// The pitch from one row to the next. The framed box is drawn 8 px shorter, 124 px, which leaves
// the gap between rows.
constexpr int32_t history_row_height = 132;

History_List& list_of(UI_State* ui) { return ui->views->lists.history; }

void status(UI_State* ui, App_Status kind, std::string_view message) {
    if (ui->app) set_status(ui->app, kind, message);
}

// Both halves must agree: an id that now belongs to a row captured at another time does not match
// a selection made earlier.
bool same_capture(History_Selection a, History_Selection b) { return a.id == b.id && a.captured_at == b.captured_at; }

bool row_loaded(const History_List& list, History_Selection capture) {
    return std::any_of(list.rows.begin(), list.rows.end(), [&](const History_Row& row) {
        return row.id == capture.id && row.captured_at == capture.captured_at;
    });
}

// The tooltip test does not look at `enabled`, so a disabled button still explains itself on
// hover. Callers in this file pass string literals as tooltips, so the text outlives the call
// whatever set_tooltip keeps of it.
bool page_button(UI_State* ui, Rect rect, std::string_view label, UI_Icon icon, int32_t style, bool enabled,
                 bool selected, std::string_view tooltip) {
    Button_Spec spec;
    spec.label = label;
    spec.icon = icon;
    spec.style = style;
    spec.enabled = enabled;
    spec.selected = selected;
    if (!tooltip.empty() && pointer_reaches(ui, rect)) set_tooltip(ui, tooltip, rect);
    return button(ui, rect, spec);
}

}  // namespace

// ---- Snapshot --------------------------------------------------------------------------------------

void prune_history_selection(History_List* list) {
    // An id of 0 means nothing is focused, so there is nothing to look up.
    if (list->focused.id != 0 && !row_loaded(*list, list->focused)) list->focused = History_Selection{};
    std::erase_if(list->selection, [&](History_Selection capture) { return !row_loaded(*list, capture); });
    // The toolbar disables its mode button while no rows are shown, so a selection mode left on
    // over an empty list could not be switched off by hand.
    if (list->rows.empty()) {
        list->selection_mode = false;
        list->selection.clear();
    }
}

// Returns an empty string with *rows pointing at the live list.rows, or an error text with *rows
// null. The pointer refers to the snapshot itself, so a later call that reloads changes what it
// shows. A failed load leaves the old rows and the loaded_* marks untouched, so the next call
// tries again.
std::string refresh_history_list(UI_State* ui, const std::vector<History_Row>** rows) {
    *rows = nullptr;
    Repository* repository = ui->app ? ui->app->repository : nullptr;
    if (!repository || !repository->db) return "database is not open";
    History_List& list = list_of(ui);
    // Read before the queries: if the counter moves while they run, loaded_revision stays behind
    // it and the next call reloads. Read afterwards, it could mark older rows as current.
    int64_t revision = repository->history_revision.load();
    bool revision_current = list.history_valid && list.loaded_revision == revision;
    if (revision_current && list.loaded_filter == list.filter) {
        *rows = &list.rows;
        return "";
    }
    // The language list does not depend on the filter, so it is queried again only when the
    // snapshot itself is out of date. Switching from All to one language at an unchanged revision
    // costs the row query alone.
    std::vector<std::string> languages;
    if (!revision_current) {
        std::string error = list_history_languages(repository, &languages);
        if (!error.empty()) {
            free_history_languages(&languages);
            return error;
        }
    }
    // Rows go into a local vector first, so an error below cannot leave the list half replaced.
    std::vector<History_Row> loaded;
    std::string error = list_history_rows(repository, list.filter, history_list_limit, &loaded);
    if (!error.empty()) {
        free_history_rows(&loaded);
        free_history_languages(&languages);
        return error;
    }
    list.loads++;
    free_history_rows(&list.rows);
    list.rows = std::move(loaded);
    // When the revision was current, the local `languages` was never filled; moving it in
    // regardless would empty the filter menu.
    if (!revision_current) {
        free_history_languages(&list.languages);
        list.languages = std::move(languages);
    }
    // These three marks are what the early return above compares. They are set only after both
    // vectors are in place.
    list.loaded_filter = list.filter;
    list.loaded_revision = revision;
    list.history_valid = true;
    // Has to follow the move of the new rows, because pruning looks each capture up in list.rows.
    prune_history_selection(&list);
    *rows = &list.rows;
    return "";
}

// Does not load anything itself: the next refresh_history_list sees that loaded_filter differs and
// queries the rows. An empty code stands for All. Choosing the current filter again returns early
// and so keeps selection, focus and scroll position.
void set_history_language_filter(UI_State* ui, std::string_view code) {
    History_List& list = list_of(ui);
    if (code == list.filter) return;
    list.filter = std::string(code);
    // Captures picked under the old filter may not be in the new list, and the Delete button
    // counts whatever is in the selection.
    list.selection.clear();
    list.focused = History_Selection{};
    list.scroll = Scrollbar_State{};
}

// Row 0 is All, rows 1 to n are list.languages in order, and row n + 1 exists only for a filter no
// longer among them. With languages {"de", "fr"} and filter "ja" the menu has four rows and
// *selected is 3. history_filter_menu_language reads the same numbering back, so the two must
// change together.
std::vector<std::string> history_filter_menu(UI_State* ui, int64_t* selected) {
    History_List& list = list_of(ui);
    std::vector<std::string> rows;
    rows.emplace_back("All");
    *selected = 0;
    for (const std::string& code : list.languages) {
        // The size before the push is the index this language is about to get; All already holds
        // index 0.
        if (code == list.filter) *selected = static_cast<int64_t>(rows.size());
        rows.push_back(language_filter_label(code));
    }
    bool vanished = !list.filter.empty() &&
                    std::find(list.languages.begin(), list.languages.end(), list.filter) == list.languages.end();
    if (vanished) {
        *selected = static_cast<int64_t>(rows.size());
        rows.push_back(language_filter_label(list.filter));
    }
    return rows;
}

// The inverse of history_filter_menu. With languages {"de", "fr"} and filter "ja", row 2 gives
// "fr" and row 3 gives "ja". A row outside the menu returns false and leaves *code as it was.
bool history_filter_menu_language(UI_State* ui, int64_t row, std::string* code) {
    History_List& list = list_of(ui);
    int64_t n = static_cast<int64_t>(list.languages.size());
    if (row == 0) {
        code->clear();
        return true;
    }
    if (row >= 1 && row <= n) {
        *code = list.languages[row - 1];
        return true;
    }
    // Worked out again by the same test as in the menu, so row n + 1 is accepted only while the
    // menu would show it.
    bool vanished = !list.filter.empty() &&
                    std::find(list.languages.begin(), list.languages.end(), list.filter) == list.languages.end();
    if (row == n + 1 && vanished) {
        *code = list.filter;
        return true;
    }
    return false;
}

// ---- Selection -------------------------------------------------------------------------------------

void toggle_history_selection(UI_State* ui, History_Selection capture) {
    History_List& list = list_of(ui);
    // Ids start at 1; a default History_Selection has id 0 and must not enter the selection, since
    // request_history_delete refuses a whole request that contains one.
    if (capture.id < 1) return;
    auto at = std::find_if(list.selection.begin(), list.selection.end(),
                           [&](History_Selection s) { return same_capture(s, capture); });
    if (at != list.selection.end())
        list.selection.erase(at);
    else
        list.selection.push_back(capture);
}

// Acts as a toggle. Comparing the sizes is enough because pruning keeps the selection within the
// loaded rows and toggling adds no duplicates: with 40 rows, 39 picked selects all 40, and 40
// picked clears them. The toolbar uses the same comparison to choose between "Clear selection" and
// "Select all shown".
void select_all_history(UI_State* ui) {
    History_List& list = list_of(ui);
    if (list.selection.size() == list.rows.size()) {
        list.selection.clear();
        return;
    }
    list.selection.clear();
    for (const History_Row& row : list.rows)
        if (row.id >= 1) list.selection.push_back(History_Selection{row.id, row.captured_at});
}

// Entering and leaving the mode both start from an empty selection, so picks do not survive "Done
// selecting".
void set_history_selection_mode(UI_State* ui, bool on) {
    History_List& list = list_of(ui);
    list.selection_mode = on;
    list.selection.clear();
}

// ---- Deletion --------------------------------------------------------------------------------------

History_Delete_Choice history_delete_dialog(UI_State* ui, int64_t count) {
    History_List& list = list_of(ui);
    // A set callback answers in place of the message box, which also lets deletion run without a
    // window.
    if (list.confirm) return list.confirm(list.confirm_data, count);
    std::string text = "Are you sure you want to delete " + std::to_string(count) + " saved " +
                       (count == 1 ? "capture" : "captures") +
                       " from History?\n\nThe saved text, translations, and audio will be removed. This cannot be "
                       "undone.";
    // Cancel carries both the Return and the Escape flag, so neither key can delete by itself.
    SDL_MessageBoxButtonData buttons[2] = {
        {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT | SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT,
         static_cast<int>(History_Delete_Choice::Cancel), "Cancel"},
        {0, static_cast<int>(History_Delete_Choice::Delete), "Delete"},
    };
    SDL_MessageBoxData data{};
    data.flags = SDL_MESSAGEBOX_WARNING | SDL_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT;
    data.window = ui->window;
    data.title = "Delete saved history?";
    // SDL gets a bare pointer here; `text` is a local of this function and so lives until the box
    // has been answered.
    data.message = text.c_str();
    data.numbuttons = 2;
    data.buttons = buttons;
    // The preset answer is Cancel: a box closed by its window control, or one that failed, deletes nothing.
    int answer = static_cast<int>(History_Delete_Choice::Cancel);
    // Blocks the UI thread until the box is closed. No frame is drawn by this code in between.
    if (!SDL_ShowMessageBox(&data, &answer)) return History_Delete_Choice::Cancel;
    // Tested against Delete alone, so that any other value counts as Cancel.
    return answer == static_cast<int>(History_Delete_Choice::Delete) ? History_Delete_Choice::Delete
                                                                     : History_Delete_Choice::Cancel;
}

// Shared by the toolbar and the Delete button of a row. Returns true only after
// delete_history_entries came back without an error; callers then stop drawing, because the rows
// they hold still include the deleted captures. A refusal, a cancelled box and a database error
// all return false, and only the last sets a status message.
bool request_history_delete(UI_State* ui, std::span<const History_Selection> captures) {
    if (!ui->app || ui->page != UI_Page::History || ui->views->scan_busy || ui->views->areas.history_editor_open)
        return false;
    std::vector<History_Selection> collected;
    for (History_Selection capture : captures) {
        // One invalid id refuses the whole request, before anything is asked or deleted.
        if (capture.id < 1) return false;
        // Duplicates are folded so that the count in the box is the number of distinct captures:
        // the same pair given twice plus another one asks about 2.
        if (std::none_of(collected.begin(), collected.end(),
                         [&](History_Selection s) { return same_capture(s, capture); }))
            collected.push_back(capture);
    }
    close_dropdown(ui);
    // The click is used up before the box opens. Otherwise, after Cancel, the row under a Delete
    // button could take the same click further down in draw_history_in and become focused.
    ui->left_pressed = false;
    History_List& list = list_of(ui);
    // With neither a window nor a callback there is nobody to ask, so nothing is deleted.
    if ((!ui->window && !list.confirm) || collected.empty()) return false;
    int64_t count = static_cast<int64_t>(collected.size());
    if (history_delete_dialog(ui, count) != History_Delete_Choice::Delete) return false;
    int64_t deleted = 0;
    std::string error = ui->app->repository ? delete_history_entries(ui->app->repository, collected, &deleted)
                                            : "database is not open";
    if (!error.empty()) {
        status(ui, App_Status::Error, error);
        return false;
    }
    // Runs over `collected`, not `captures`, since the span may view list.selection, which shrinks
    // in this loop. Selection and focus are corrected at once instead of waiting for the next
    // reload to prune them.
    for (History_Selection capture : collected) {
        std::erase_if(list.selection, [&](History_Selection s) { return same_capture(s, capture); });
        if (same_capture(list.focused, capture)) list.focused = History_Selection{};
    }
    // Reports the number the repository gave back, which may differ from the number asked about.
    std::string message = "Deleted " + std::to_string(deleted) + " saved " + (deleted == 1 ? "capture" : "captures");
    status(ui, App_Status::Ready, message);
    return true;
}

// ---- Rows ------------------------------------------------------------------------------------------

std::string history_row_details(const History_Row& row) {
    // Milliseconds to seconds, rounded down. Integer division rounds toward zero, so times before
    // 1970 need the extra step: -1 ms gives 0 with remainder -1, hence second -1 and the date
    // 1969-12-31, while -1000 ms has remainder 0 and stays at -1.
    time_t seconds = static_cast<time_t>(row.captured_at / 1000 - (row.captured_at % 1000 < 0 ? 1 : 0));
    std::tm utc{};
    // UTC rather than local time, to agree with the "(UTC)" written behind the date.
    gmtime_r(&seconds, &utc);
    char date[32];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
    std::string text = date;
    text += " (UTC) · ";
    // Only the value 1 reads as typed text; any other source shows the size of its captured
    // region.
    text += row.input_source == 1 ? std::string("Text")
                                  : "OCR " + std::to_string(row.region_width) + " × " + std::to_string(row.region_height);
    text += row.has_audio ? " · Audio saved" : " · No audio";
    return text;
}

namespace {

// One builder for the selector, the click test and the open list, so that all three work with the
// same place and rows. The anchor is the one the toolbar last stored, which for the click test in
// draw_history_in means the previous draw. Each caller keeps `rows` alive through the call that
// takes the spec.
Dropdown_Spec filter_spec(UI_State* ui, const std::vector<std::string>& rows, int64_t selected) {
    Dropdown_Spec spec;
    spec.kind = Dropdown_Kind::History_Language_Filter;
    spec.anchor = list_of(ui).filter_anchor;
    spec.items = rows;
    spec.count = static_cast<int64_t>(rows.size());
    spec.selected = selected;
    spec.min_width = 216;
    return spec;
}

// The menu closes even when the row maps to no language; the filter then stays as it was.
void commit_filter_row(UI_State* ui, int64_t row) {
    std::string code;
    if (history_filter_menu_language(ui, row, &code)) set_history_language_filter(ui, code);
    close_dropdown(ui);
}

// The "Manage captures" bar; true when it deleted captures. When its buttons wrap onto further rows the bar
// grows to hold them (its height is written back), so nothing hangs below it.
bool draw_history_list_toolbar(UI_State* ui, Rect* bar_rect, const std::vector<History_Row>& shown, bool enabled) {
    History_List& list = list_of(ui);
    Rect& bar = *bar_rect;
    int32_t title_x = bar.x + 44;
    int32_t caption_x = title_x + 200;
    int32_t x = caption_x + text_width_for_size(ui, "Language", Font_Size::Small) + 10;
    int32_t filter_x = x;
    // 200 px for the language selector and 12 px of space before the buttons.
    x += 212;

    std::string delete_label = "Delete selected (" + std::to_string(list.selection.size()) + ")";
    bool all = !shown.empty() && list.selection.size() == shown.size();
    // The array holds views, so `delete_label` has to remain a named local for as long as the
    // labels are used.
    std::string_view labels[3] = {list.selection_mode ? "Done selecting" : "Select captures",
                                  all ? "Clear selection" : "Select all shown", delete_label};
    // The first and last widths are measured with fixed texts, so those buttons keep their size
    // when the mode flips or the count grows from 0 to 100. The middle one follows its current
    // label.
    int32_t widths[3] = {
        std::max(text_width_for_size(ui, "Select captures", Font_Size::Small) + 48, 40),
        std::max(text_width_for_size(ui, labels[1], Font_Size::Small) + 48, 40),
        std::max(text_width_for_size(ui, "Delete selected (100)", Font_Size::Small) + 48, 40),
    };
    int64_t priorities[3] = {2, 1, 0};
    Rect buttons{x, bar.y + 10, std::max(bar.x + bar.width - 12 - x, 0), 40};
    Toolbar_Row_Result layout = toolbar_row_layout(buttons, widths, priorities, true);
    // Leaves 10 px above and below the buttons. A layout 40 px high keeps the 60 px bar, one of 88
    // px makes it 108. This has to come before the background is filled, and the caller places the
    // header by the new height.
    bar.height = std::max(bar.height, layout.height + 20);

    fill_rect(ui->renderer, bar, ui_colour(ui, 2));
    draw_ui_icon(ui, UI_Icon::History, Rect{bar.x + 14, bar.y + 19, 22, 22}, ui_colour(ui, 19));
    draw_text(ui, ui->renderer, ellipsized_text(ui, "Manage captures", Font_Size::Normal, 190),
              static_cast<float>(title_x), static_cast<float>(bar.y + 16), ui_colour(ui, 15), Font_Size::Normal, 0);
    draw_text(ui, ui->renderer, "Language", static_cast<float>(caption_x), static_cast<float>(bar.y + 20),
              ui_colour(ui, 16), Font_Size::Small, 0);
    // Stored on each draw, because the popup's click is tested at the start of the next frame,
    // before the toolbar is laid out again.
    list.filter_anchor = Rect{filter_x, bar.y + 10, 200, 40};
    int64_t selected = 0;
    std::vector<std::string> rows = history_filter_menu(ui, &selected);
    if (pointer_reaches(ui, list.filter_anchor))
        set_tooltip(ui, "Filter captures by source language. Choose All to show every language.", list.filter_anchor);
    dropdown_selector(ui, filter_spec(ui, rows, selected),
                      list.filter.empty() ? std::string("All") : language_filter_label(list.filter), enabled);

    bool deleted = false;
    // The buttons are drawn only if the layout returned a place for each of the three.
    if (layout.rects.size() == 3) {
        if (page_button(ui, layout.rects[0], labels[0], UI_Icon::List, 0, enabled && !shown.empty(),
                        list.selection_mode, "Choose multiple captures to delete.")) {
            set_history_selection_mode(ui, !list.selection_mode);
            // Used up here, so that the rows drawn later in the frame do not react to the same
            // click in the mode just switched.
            ui->left_pressed = false;
        }
        if (page_button(ui, layout.rects[1], labels[1], UI_Icon::List, 0,
                        enabled && list.selection_mode && !shown.empty(), false,
                        "Applies to the captures shown in this list."))
            select_all_history(ui);
        if (page_button(ui, layout.rects[2], labels[2], UI_Icon::Clear, 2,
                        enabled && list.selection_mode && !list.selection.empty(), false,
                        "Review the number of captures in the confirmation dialog before deleting.")) {
            // A copy, because request_history_delete erases from list.selection.
            std::vector<History_Selection> chosen = list.selection;
            deleted = request_history_delete(ui, chosen);
        }
    }
    return deleted;
}

}  // namespace

// ---- The page --------------------------------------------------------------------------------------

void draw_history(UI_State* ui, int32_t width, int32_t height) {
    // While a capture is open the editor takes the page; the list comes back the frame after it closed.
    if (history_editor_open(ui)) {
        draw_history_editor(ui, width, height);
        return;
    }
    draw_titled_configuration_bar(ui, width, UI_Page::History, "History");
    draw_history_in(ui, vocabulary_content_rect(ui, width, height));
}

void draw_history_in(UI_State* ui, Rect content) {
    History_List& list = list_of(ui);
    // Where the wheel scrolls the list: recorded again below once the rows are laid out.
    ui->views->areas.history_list = Rect{};
    // Cleared up front so that the returns before the rows are laid out, and an empty list, leave
    // no area behind for the wheel.
    ui->views->areas.history_list_largest = 0;
    int32_t top = content.y;
    int32_t width = std::max(content.width, 1);
    Rect bar{content.x, top, width, 60};
    static const std::vector<History_Row> no_rows;

    // No refresh takes place during a scan, so the snapshot, the selection and the filter wait
    // unchanged. The toolbar gets an empty row list and `enabled` false, which turns off all its
    // buttons.
    if (ui->views->scan_busy) {
        draw_history_list_toolbar(ui, &bar, no_rows, false);
        draw_text(ui, ui->renderer, "History will refresh when the current operation finishes.",
                  static_cast<float>(content.x), static_cast<float>(bar.y + bar.height + 16), ui_colour(ui, 16),
                  Font_Size::Small, width);
        return;
    }
    const std::vector<History_Row>* loaded = nullptr;
    std::string error = refresh_history_list(ui, &loaded);
    if (!error.empty()) {
        draw_text(ui, ui->renderer, error, static_cast<float>(content.x), static_cast<float>(top), ui_colour(ui, 24),
                  Font_Size::Small, width);
        return;
    }
    // A click on the open filter popup belongs to it, whatever lies below.
    if (ui->dropdown.kind == Dropdown_Kind::History_Language_Filter) {
        // Handled before the toolbar and the rows are drawn, so the popup gets the first chance at
        // the click.
        int64_t selected = 0;
        std::vector<std::string> rows = history_filter_menu(ui, &selected);
        int64_t row = dropdown_clicked_row(ui, filter_spec(ui, rows, selected));
        if (row >= 0) commit_filter_row(ui, row);
        // A new filter reloads the rows at once.
        error = refresh_history_list(ui, &loaded);
        if (!error.empty()) {
            draw_text(ui, ui->renderer, error, static_cast<float>(content.x), static_cast<float>(top),
                      ui_colour(ui, 24), Font_Size::Small, width);
            return;
        }
    }
    // Refers to list.rows itself. Nothing below may call refresh_history_list, since a reload
    // would replace the vector while the loop reads it.
    const std::vector<History_Row>& rows = *loaded;
    if (draw_history_list_toolbar(ui, &bar, rows, true)) return;

    Rect header{content.x, bar.y + bar.height + 12, width, 56};
    // Selection mode shows for example "3 / 40 selected". In a header narrower than 400 px it
    // falls back to "40 shown".
    std::string subtitle = list.selection_mode && header.width >= 400
                               ? std::to_string(list.selection.size()) + " / " + std::to_string(rows.size()) + " selected"
                               : std::to_string(rows.size()) + " shown";
    draw_icon_title(ui, header, UI_Icon::List, "Recent captures", subtitle);

    // What is left below the header, never negative. With content at y 100, 600 px high, and a 60
    // px bar, the header starts at 172 and ends at 228, so the rows get 464 px from y 236.
    Rect area{content.x, header.y + header.height + 8, width,
              std::max(content.y + content.height - (header.y + header.height + 8), 0)};
    if (rows.empty()) {
        bool filtered = !list.filter.empty();
        draw_text(ui, ui->renderer, filtered ? "No captures in this language" : "No saved captures yet",
                  static_cast<float>(area.x + 16), static_cast<float>(area.y + 8), ui_colour(ui, 15),
                  Font_Size::Normal, 0);
        draw_text(ui, ui->renderer,
                  filtered ? "Choose All to see captures in other languages." : "Save a translation in Reader to keep it here.",
                  static_cast<float>(area.x + 16), static_cast<float>(area.y + 44), ui_colour(ui, 16), Font_Size::Small,
                  0);
    } else {
        float content_height = static_cast<float>(rows.size()) * history_row_height;
        Scrollbar_Geometry geometry = scrollbar_track_rect(ui, area, content_height, &list.scroll);
        ui->views->areas.history_list = area;
        ui->views->areas.history_list_largest = geometry.largest;
        // Gives up 12 px for the scroll bar only when there is something to scroll.
        Rect rows_area{area.x, area.y, area.width - (geometry.largest > 0 ? 12 : 0), area.height};
        // While the filter popup is open the rows draw without their Edit and Delete buttons and
        // ignore clicks, so nothing under the popup can be triggered.
        bool popup_open = ui->dropdown.kind == Dropdown_Kind::History_Language_Filter;
        Saved_Clip saved = save_clip_rect(ui->renderer);
        set_clip_rect_intersected(ui->renderer, rows_area, saved);
        History_Selection to_open;  // a row's Edit button or a double click; opened once the rows are drawn
        // Only rows that can be visible are drawn. At offset 300 in an area 464 px high, first is
        // 2 and last is 2 + 3 + 2 = 7, so rows 2 to 6 are drawn. The extra 2 covers a row cut at
        // the top and one cut at the bottom.
        int64_t first = static_cast<int64_t>(list.scroll.offset) / history_row_height;
        int64_t last = std::min<int64_t>(static_cast<int64_t>(rows.size()),
                                         first + rows_area.height / history_row_height + 2);
        for (int64_t i = first; i < last; i++) {
            const History_Row& row = rows[i];
            History_Selection pair{row.id, row.captured_at};
            // The offset is cut to whole pixels before the subtraction, so all rows move together.
            // At offset 300 row 2 lies at 264 - 300 = -36, that is 36 px above the area, where the
            // clip hides it.
            int32_t y = rows_area.y + static_cast<int32_t>(i * history_row_height - static_cast<int64_t>(list.scroll.offset));
            Rect box{rows_area.x, y, rows_area.width, history_row_height - 8};
            // Selection mode marks the picked captures, otherwise the focused one. The test for id
            // 0 keeps an empty focus from marking a row.
            bool picked = list.selection_mode
                              ? std::any_of(list.selection.begin(), list.selection.end(),
                                            [&](History_Selection s) { return same_capture(s, pair); })
                              : same_capture(list.focused, pair) && pair.id != 0;
            // Hover counts only on the visible part, so the clipped part of a row does not light
            // up under the header.
            draw_framed_box(ui, box, picked, widget_hovered(ui, intersect_rects(box, rows_area), false));
            int32_t tx = box.x + 16 + (list.selection_mode ? 32 : 0);
            if (list.selection_mode) {
                Rect check{box.x + 12, y + 14, 22, 22};
                fill_rect(ui->renderer, check, ui_colour(ui, 6));
                fill_rect(ui->renderer, Rect{check.x + 2, check.y + 2, 18, 18}, ui_colour(ui, picked ? 20 : 4));
            }
            int32_t delete_width = destructive_button_minimum_width(ui, "Delete", 96);
            bool icon_only = box.width < 474;
            int32_t edit_width = icon_only ? 40 : 96;
            // The 24 px are 12 at the right edge, 8 between the buttons and 4 before Edit. In a
            // 600 px box at x 0 with both buttons 96 px wide and tx 16, the text gets 368 px and
            // ends at 384, while Edit starts at 388.
            int32_t text_width = std::max(box.x + box.width - 24 - delete_width - edit_width - tx, 40);
            std::string source = row.source_language.empty() ? "Auto-detected" : language_filter_label(row.source_language);
            std::string target = row.target_language.empty() ? "Unknown target" : language_filter_label(row.target_language);
            std::string line1 = source + " → " + target;
            draw_text(ui, ui->renderer, ellipsized_text(ui, line1, Font_Size::Small, text_width), static_cast<float>(tx),
                      static_cast<float>(y + 10), ui_colour(ui, 15), Font_Size::Small, 0);
            draw_text(ui, ui->renderer, ellipsized_text(ui, history_row_details(row), Font_Size::Small, text_width),
                      static_cast<float>(tx), static_cast<float>(y + 36), ui_colour(ui, 16), Font_Size::Small, 0);
            // The previews may hold right-to-left text: drawn as the panes draw a row, by runs on one baseline.
            draw_text_line(ui, ui->renderer,
                           ellipsized_text(ui, single_line_text(row.source_preview, false), Font_Size::Small, text_width),
                           static_cast<float>(tx), static_cast<float>(y + 62), ui_colour(ui, 15), Font_Size::Small);
            std::string translation = row.translation_preview.empty() ? std::string("No saved translation")
                                                                      : single_line_text(row.translation_preview, false);
            draw_text_line(ui, ui->renderer, ellipsized_text(ui, translation, Font_Size::Small, text_width),
                           static_cast<float>(tx), static_cast<float>(y + 88), ui_colour(ui, 16), Font_Size::Small);

            Rect edit{box.x + box.width - 12 - delete_width - 8 - edit_width, y + 12, edit_width, 38};
            Rect remove{box.x + box.width - 12 - delete_width, y + 12, delete_width, 38};
            if (!popup_open && page_button(ui, edit, icon_only ? "" : "Edit", UI_Icon::Source, 0, true, false,
                                           "Edit saved text, translations, and audio."))
                to_open = pair;
            if (!popup_open && page_button(ui, remove, "Delete", UI_Icon::Clear, 2, true, false, "Delete this saved capture")) {
                std::vector<History_Selection> one{pair};
                if (request_history_delete(ui, one)) {
                    // The saved clip has to be put back on this way out too, or later drawing
                    // would stay confined to the rows. The remaining rows are skipped because they
                    // come from the snapshot before the deletion.
                    restore_clip_rect(ui->renderer, saved);
                    return;
                }
            }
            if (ui->left_pressed && !popup_open && pointer_reaches(ui, intersect_rects(box, rows_area))) {
                // Used up by the first row that takes it, so nothing drawn later in the frame
                // answers the same click.
                ui->left_pressed = false;
                if (list.selection_mode) {
                    // A double click does not open the editor in this mode; each press just
                    // toggles the row again.
                    toggle_history_selection(ui, pair);
                } else {
                    list.focused = pair;
                    leave_active_input(ui);
                    // The first press focuses the row and the second opens it. Opening waits until
                    // after the loop, when the clip is restored and `rows` is no longer read.
                    if (ui->click_count > 1) to_open = pair;
                }
            }
        }
        restore_clip_rect(ui->renderer, saved);
        // Falls back to the whole area when the scroll state has no track of its own.
        draw_scrollbar(ui, list.scroll.track.width > 0 ? list.scroll.track : area, geometry, list.scroll.dragging);
        // On success the list is not drawn again until the editor closes.
        if (to_open.id != 0 && begin_history_edit(ui, to_open)) return;
    }
    // Drawn last so that the list lies over the rows. The menu is built anew because the filter or
    // the languages may have changed since the click was handled.
    if (ui->dropdown.kind == Dropdown_Kind::History_Language_Filter) {
        int64_t selected = 0;
        std::vector<std::string> menu = history_filter_menu(ui, &selected);
        draw_dropdown_list(ui, filter_spec(ui, menu, selected));
    }
}
