// The language drop-downs: the search that filters the 26 target languages while the user types ("Type a
// language, code, or country"), the menu rows of the target- and source-language drop-downs, the one procedure
// that commits the chosen row of whatever drop-down is open, and the change of the Reader's target language
// with everything it invalidates.
//
// The table itself (138 rows, the target list, the compact form of codes, labels) is in
// domain/language_table.h. Everything here runs on the UI thread; the search procedures are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/language_table.h"
#include "ui/toolkit/toolkit.h"

// =====================================================================================================
// Search
// =====================================================================================================

// Letters and digits lower-cased; every run of other characters between two kept ones becomes one space, runs
// at either end vanish ("  United-Kingdom! " gives "united kingdom").
std::string target_language_search_normalize(std::string_view query);

// How well a target language matches a query, given its normalised and compact forms: 0 the compact code
// equals the compact query; 1 the query starts the keywords or one of their words; 2 it occurs anywhere in the
// keywords or the compact query occurs in the compact code (and every language for an empty normalised query);
// -1 no match.
int32_t target_language_rank(const Language_Row& row, std::string_view normalized, std::string_view compact);

// Table indices of the matching target languages: rank 0, then 1, then 2, each in table order.
std::vector<int64_t> filtered_target_languages(std::string_view query);

// =====================================================================================================
// Menus
// =====================================================================================================

// The rows of a language drop-down (kinds 1 to 3) as the drop-down widget draws them. `spec()` points into
// the record, so the record must outlive the drop-down description it returns.
struct Language_Dropdown_Menu {
    Dropdown_Kind kind = Dropdown_Kind::None;
    Rect anchor{};
    std::vector<int64_t> indices;     // table index of each row
    std::vector<std::string> labels;  // "Name  (code)"
    int64_t selected = -1;            // the row whose code is the current code byte for byte; -1 when none
    std::string summary;              // "%d of 26 languages"

    Dropdown_Spec spec() const;
};

inline constexpr std::string_view language_menu_empty_text = "No matching language";

Language_Dropdown_Menu language_dropdown_menu(Dropdown_Kind kind, Rect anchor, std::string_view search_text,
                                              std::string_view current_code);

// The Vocabulary page's language field (kind Vocabulary_Language): in a field narrower than 150 px the English
// name of the page's language code (when the table has exactly that code) stands for the caller's label, which
// would not fit; then the drop-down widget runs. Other kinds show the caller's label.
void draw_language_field(UI_State* ui, const Dropdown_Spec& spec, std::string_view label, bool enabled);

// =====================================================================================================
// Committing a row
// =====================================================================================================

// Commits row `row` of the open drop-down: nothing when the row is past the open drop-down's row count or past
// the rows its search gives now (the search changed between drawing and committing: the drop-down stays
// open). Afterwards the drop-down is closed, except for kinds 0 and 8 to 10. `rows` is a row list a caller that
// already holds it may give (the Vocabulary language drop-down); empty otherwise.
//
// Kinds handled here: 1 (the Reader's target language) and 3 (the Settings page's manual source language);
// the views that own the other kinds add theirs.
void commit_dropdown_selection(UI_State* ui, int64_t row, const std::vector<std::string>* rows = nullptr);

// The toolkit's drop-down owner slots over commit_dropdown_selection and the language searches; bound at UI
// start.
Dropdown_Owner language_dropdown_owner();

// Changes the Reader's target language to the table row `index`: nothing without an App, while a scan request
// runs, for an index past the table or a code outside the target list; the active field is left; choosing the
// language already set changes nothing more. Otherwise the setting changes, results of the old language are
// refused (region generation), the Reader's document drops its translations, saved-word marks and cache
// namespace, the parked per-segmentation results go, the repeat guard is disarmed, and the status says
// "Target: Name (code). Choose Translate when ready".
void set_reader_target_language(UI_State* ui, int64_t index);

// Changes the manual source language to the table row `index`: only in Manual mode, while no scan runs, for one
// of the 26 offered codes that differs from the current one. Results of the old language are then refused
// (region generation) and the repeat guards disarmed, so that the same text may be translated again. A failed
// copy leaves the setting and says "Could not update the source language".
void set_settings_source_language(UI_State* ui, int64_t index);
