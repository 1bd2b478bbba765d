// The History page's list: the newest 100 captures, narrowed by a source-language filter, with selection and
// deletion after a confirmation box. Records are in history_list_state.h, reached through `ui->views`.
//
// UI thread only. The list reads the database directly (each query under the repository lock), only when the
// History revision moved, the change poll cleared the snapshot or the filter changed, and never while a scan,
// translation or History save is in flight.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ui/views.h"

// Makes the snapshot current and returns its rows through `*rows` (null on error); the error text is empty on
// success. A failed refresh keeps the previous snapshot.
std::string refresh_history_list(UI_State* ui, const std::vector<History_Row>** rows);
void set_history_language_filter(UI_State* ui, std::string_view code);
// The rows of the filter menu: "All", the saved languages, and a vanished current filter last.
std::vector<std::string> history_filter_menu(UI_State* ui, int64_t* selected);
// Row 0 is All (empty code), rows 1..n the saved languages, row n + 1 a vanished current filter.
bool history_filter_menu_language(UI_State* ui, int64_t row, std::string* code);
void toggle_history_selection(UI_State* ui, History_Selection capture);
void select_all_history(UI_State* ui);
void set_history_selection_mode(UI_State* ui, bool on);
void prune_history_selection(History_List* list);
// The confirmation box and the deletion; true when captures were deleted.
bool request_history_delete(UI_State* ui, std::span<const History_Selection> captures);
// SDL's warning box with Cancel (the default for Enter and Escape) and Delete; a failed box is Cancel.
History_Delete_Choice history_delete_dialog(UI_State* ui, int64_t count);
// "2026-12-14 (UTC) · OCR 640 × 480 · No audio".
std::string history_row_details(const History_Row& row);
// The History list page into the content rectangle right of the sidebar.
void draw_history_in(UI_State* ui, Rect content);
void draw_history(UI_State* ui, int32_t width, int32_t height);
