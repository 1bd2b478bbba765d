// The History page's list records inside the views' record: the snapshot of the newest captures with the
// filter it was loaded with, the selection and the scroll. Procedures are in history_list.h. UI thread only.
//
// A capture is always named by the pair (id, captured_at): a row deleted and re-created under the same id is a
// different capture. Ids below 1 are never valid.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/history.h"
#include "ui/toolkit/toolkit.h"

// The answer of the delete confirmation box.
enum class History_Delete_Choice : int32_t { Ask = 0, Cancel = 1, Delete = 2 };

// The History half of the library lists.
struct History_List {
    std::vector<History_Row> rows;         // newest first, at most 100
    std::vector<std::string> languages;    // distinct non-empty source languages, ascending
    std::string loaded_filter;             // the filter `rows` were loaded with
    bool history_valid = false;            // cleared by the database change poll
    int64_t loaded_revision = 0;           // the repository's History revision at the load
    bool selection_mode = false;
    std::string filter;                    // language code; empty = All
    std::vector<History_Selection> selection;  // in the order picked
    History_Selection focused;             // the capture last clicked outside selection mode; zero = none
    Scrollbar_State scroll;
    Rect filter_anchor{};                  // where the filter field was drawn
    uint64_t loads = 0;                    // row queries that succeeded (the benchmark counts them)
    // The confirmation box; empty = SDL's message box. Tests answer it themselves.
    History_Delete_Choice (*confirm)(void* data, int64_t count) = nullptr;
    void* confirm_data = nullptr;
};
