// Language drop-downs: search ranks over the target list, menu rows, the commit dispatcher and the target- and
// source-language changes.
#include "ui/reader/language_picker.h"

#include <new>

#include <array>
#include <cstdio>

#include "app/app.h"
#include "app/document_translation.h"
#include "app/scan_controller.h"
#include "domain/base/utf8.h"
#include "ui/history/history_editor.h"
#include "ui/reader/reader_state.h"
#include "ui/reader/reader_translate.h"
#include "ui/views.h"

namespace {

// Whether `needle` starts the keywords or any word of them (the position right after a space).
bool starts_a_keyword(std::string_view keywords, std::string_view needle) {
    // An empty needle matches here at once, since a zero-length prefix equals it. A keyword string
    // shorter than the needle simply compares unequal, because substr clips to the end.
    if (keywords.substr(0, needle.size()) == needle) return true;
    for (size_t space = keywords.find(' '); space != std::string_view::npos; space = keywords.find(' ', space + 1)) {
        // A space in last position is harmless: space + 1 then equals the size, which substr
        // accepts and answers with an empty view.
        if (keywords.substr(space + 1, needle.size()) == needle) return true;
    }
    return false;
}

Reader_View_State* reader_state(UI_State* ui) { return ui->views ? &ui->views->reader : nullptr; }

// A missing reader or scan controller counts as not busy, so the language setters are held back
// only by a scan that is both running and busy.
bool scan_busy(const Reader_View_State* reader) {
    return reader && reader->scan && reader->scan->running && reader->scan->busy;
}

// The table index of row `row` of a language drop-down searched with `search`; -1 past the rows.
int64_t language_menu_row_index(std::string_view search, int64_t row) {
    // The filter runs again at commit time, so a row number is read against the search text as it
    // is now, not as it was when the menu was drawn. The result is a table index, not a position
    // in the filtered list.
    std::vector<int64_t> indices = filtered_target_languages(search);
    if (row < 0 || row >= static_cast<int64_t>(indices.size())) return -1;
    return indices[static_cast<size_t>(row)];
}

}  // namespace

// ---- Search ----------------------------------------------------------------------------------------

std::string target_language_search_normalize(std::string_view query) {
    std::string out;
    bool gap = false;
    for (size_t offset = 0; offset < query.size();) {
        char32_t cp = 0;
        // The loop moves on only by this length, so it relies on the decoder consuming at least
        // one byte even for malformed input.
        size_t length = utf8_decode(query, offset, &cp);
        // The compact form of one character is the character lower-cased, or nothing.
        std::string kept = target_language_search_compact(query.substr(offset, length));
        offset += length;
        if (kept.empty()) {
            // A dropped character only notes a pending gap, and the space is written when the next
            // kept character arrives. For "zh--TW " the two hyphens give one space before "t", and
            // the trailing space is never written, leaving "zh tw". Leading separators find `out`
            // empty and set no gap.
            gap = !out.empty();
            continue;
        }
        if (gap) out += ' ';
        gap = false;
        out += kept;
    }
    return out;
}

int32_t target_language_rank(const Language_Row& row, std::string_view normalized, std::string_view compact) {
    // An empty search gives every row the same rank, so the whole list appears in plain table
    // order.
    if (normalized.empty()) return 2;
    std::string code = target_language_search_compact(row.code);
    // The tests run from best to worst and the first that holds decides. Codes are compared in
    // compact form, so case and separators don't matter, whereas the keyword tests use the
    // normalised form, whose spaces let a query such as "united k" reach across two words.
    if (code == compact) return 0;
    std::string_view keywords = row.keywords;
    if (starts_a_keyword(keywords, normalized)) return 1;
    if (keywords.find(normalized) != std::string_view::npos) return 2;
    // Without the emptiness check an empty compact query would be found at position 0 of every
    // code and match every row.
    if (!compact.empty() && code.find(compact) != std::string::npos) return 2;
    return -1;
}

std::vector<int64_t> filtered_target_languages(std::string_view query) {
    std::string normalized = target_language_search_normalize(query);
    std::string compact = target_language_search_compact(query);
    // One bucket per rank, filled in a single pass over the table. Appending them in order sorts
    // by rank and keeps table order within a rank, with no comparison sort.
    std::array<std::vector<int64_t>, 3> ranked;
    std::span<const Language_Row> table = language_table();
    for (int64_t i = 0; i < static_cast<int64_t>(table.size()); ++i) {
        if (!is_target_language_code(table[static_cast<size_t>(i)].code)) continue;
        int32_t rank = target_language_rank(table[static_cast<size_t>(i)], normalized, compact);
        // Rank -1 has to be dropped before the cast, and any other rank must stay within 0 to 2
        // because it indexes the buckets directly.
        if (rank >= 0) ranked[static_cast<size_t>(rank)].push_back(i);
    }
    std::vector<int64_t> out = std::move(ranked[0]);
    out.insert(out.end(), ranked[1].begin(), ranked[1].end());
    out.insert(out.end(), ranked[2].begin(), ranked[2].end());
    return out;
}

// ---- Menus -----------------------------------------------------------------------------------------

Dropdown_Spec Language_Dropdown_Menu::spec() const {
    Dropdown_Spec spec;
    spec.kind = kind;
    spec.anchor = anchor;
    spec.items = labels;
    spec.count = static_cast<int64_t>(labels.size());
    spec.selected = selected;
    spec.footer = summary;
    spec.empty_text = language_menu_empty_text;
    spec.search_placeholder = language_search_placeholder;
    return spec;
}

Language_Dropdown_Menu language_dropdown_menu(Dropdown_Kind kind, Rect anchor, std::string_view search_text,
                                              std::string_view current_code) {
    Language_Dropdown_Menu menu;
    menu.kind = kind;
    menu.anchor = anchor;
    // `indices` and `labels` are filled in the same order, so entry N of both describes menu row
    // N. The commit path repeats this same filter to turn a row back into a table index.
    menu.indices = filtered_target_languages(search_text);
    menu.labels.reserve(menu.indices.size());
    for (int64_t index : menu.indices) {
        const Language_Row* row = language_row(index);
        menu.labels.push_back(std::string(row->name) + "  (" + row->code + ")");
        // The label has just been added, so its row is the size minus one: after the third label
        // the selected row is 2. The first match is kept, and a current language hidden by the
        // search leaves -1.
        if (menu.selected < 0 && current_code == row->code) menu.selected = static_cast<int64_t>(menu.labels.size()) - 1;
    }
    // Two 64-bit numbers of at most 20 characters each, the 14 characters of fixed text and the
    // terminator need 55 bytes, so the line always fits.
    char summary[64];
    std::snprintf(summary, sizeof summary, "%lld of %lld languages", static_cast<long long>(menu.labels.size()),
                  static_cast<long long>(target_language_count));
    menu.summary = summary;
    return menu;
}

void draw_language_field(UI_State* ui, const Dropdown_Spec& spec, std::string_view label, bool enabled) {
    std::string_view shown = label;
    // A field exactly 150 wide still shows the caller's label, as does a narrow one whose code has
    // no exact table row.
    if (spec.kind == Dropdown_Kind::Vocabulary_Language && spec.anchor.width < 150 && ui->views) {
        const Language_Row* row = language_row(language_table_exact_index(ui->views->vocabulary.language));
        if (row) shown = row->name;
    }
    dropdown_selector(ui, spec, shown, enabled);
}

// ---- Committing ------------------------------------------------------------------------------------

void commit_dropdown_selection(UI_State* ui, int64_t row, const std::vector<std::string>* rows) {
    (void)rows;
    Dropdown_Kind kind = ui->dropdown.kind;
    // This checks against the count held by the open drop-down. The language kinds check the row a
    // second time against a fresh filter, which catches a search that changed in between.
    if (kind == Dropdown_Kind::None || row < 0 || row >= ui->dropdown.count) return;
    Reader_View_State* reader = reader_state(ui);
    switch (kind) {
    case Dropdown_Kind::Reader_Target_Language: {
        if (!reader) return;
        int64_t index = language_menu_row_index(reader->target_language_search, row);
        if (index < 0) return;
        // The setter reports nothing back, so the drop-down closes below even when it declined the
        // change, for example during a scan. The early returns above leave the menu open instead.
        set_reader_target_language(ui, index);
        break;
    }
    case Dropdown_Kind::Settings_Source_Language: {
        if (!reader) return;
        int64_t index = language_menu_row_index(reader->source_language_search, row);
        if (index < 0) return;
        set_settings_source_language(ui, index);
        break;
    }
    case Dropdown_Kind::History_Target_Language: {
        if (!reader) return;
        // The History menu shares the Reader's target-language search text, and the recount in
        // language_dropdown_owner pairs the two kinds in the same way.
        int64_t index = language_menu_row_index(reader->target_language_search, row);
        if (index < 0) return;
        set_history_target_language(ui, index);
        break;
    }
    // The voice drop-downs (src/ui/speech) apply and close themselves.
    case Dropdown_Kind::Azure_Voice_Default:
    case Dropdown_Kind::Azure_Voice_Language:
    case Dropdown_Kind::Azure_Voice_Override:
        set_azure_override_voice(ui, kind, row);
        return;
    case Dropdown_Kind::ElevenLabs_Voice:
        commit_elevenlabs_voice(ui, row);
        return;
    // The views that own the other drop-downs commit theirs here.
    default:
        return;
    }
    close_dropdown(ui);
}

Dropdown_Owner language_dropdown_owner() {
    Dropdown_Owner owner;
    // The callbacks capture nothing and ignore their context pointer, finding their state through
    // `ui` on each call. A count of 0 means the search matched nothing, while -1 means there is no
    // reader or the kind is not counted here.
    owner.recount = [](void*, UI_State* ui, Dropdown_Kind kind) -> int64_t {
        Reader_View_State* reader = reader_state(ui);
        if (!reader) return -1;
        switch (kind) {
        case Dropdown_Kind::Reader_Target_Language:
        case Dropdown_Kind::History_Target_Language:
            return static_cast<int64_t>(filtered_target_languages(reader->target_language_search).size());
        case Dropdown_Kind::Settings_Source_Language:
            return static_cast<int64_t>(filtered_target_languages(reader->source_language_search).size());
        case Dropdown_Kind::Azure_Voice_Default:
        case Dropdown_Kind::Azure_Voice_Language:
        case Dropdown_Kind::Azure_Voice_Override:
            return azure_voice_menu_count(ui, kind);
        default:
            return -1;
        }
    };
    owner.commit = [](void*, UI_State* ui, int64_t row) { commit_dropdown_selection(ui, row); };
    return owner;
}

// ---- Target and source language --------------------------------------------------------------------

void set_reader_target_language(UI_State* ui, int64_t index) {
    App* app = ui->app;
    const Language_Row* row = language_row(index);
    Reader_View_State* reader = reader_state(ui);
    // Every refusal comes before the first side effect, so a rejected call leaves the active
    // field, the setting and the document alone.
    if (!row || !app || scan_busy(reader) || !is_target_language_code(row->code)) return;
    // This precedes the comparison with the current setting, so choosing the language already set
    // still leaves the field.
    leave_active_input(ui);
    if (app->settings.target_language == row->code) return;
    app->settings.target_language = row->code;
    // Raised as soon as the setting changes, so that results requested under the earlier serial no
    // longer count as current.
    app->request_serial++;

    reset_reader_result_view(ui);
    // The OCR document the Reader text still mirrors may be parked in another segmentation's slot: bring it
    // back so that the next Translate keeps its screen positions.
    if (reader) {
        Reader_Document_Ref found = find_reader_document(ui);
        // When the document found is already the current one there is nothing to bring back, and
        // the exchange below would free the very document it is meant to keep.
        if (found.document && found.document != &app->document) {
            // The parked document is taken out and its slot reset before the current one is freed,
            // so each document has a single owner throughout. This must also happen before the
            // loop over `reader_modes` below, which frees the parked results.
            Document moved = std::move(*found.document);
            *found.document = Document{};
            free_document(app->document);
            app->document = std::move(moved);
            app->captured_at = found.captured_at;
            // The document was cut for another segmentation, so its units are rebuilt for the
            // current setting before their translations are cleared.
            resegment_document(app->document, app->settings.text_segmentation);
        }
    }
    for (Reader_Mode& mode : app->reader_modes) free_reader_mode(&mode);

    // Translations and saved-word marks belong to the old language pair.
    clear_translation_cache_namespace(app->document);
    for (Translation_Unit& unit : app->document.units) {
        unit.translation.clear();
        // clear() alone keeps the capacity; this asks for the memory of the old translations to be
        // given back as well.
        unit.translation.shrink_to_fit();
    }
    for (Document_Line& line : app->document.lines) {
        for (Document_Token& token : line.tokens) token.saved_card_id = 0;
    }
    if (reader) {
        reader->repeat_guard_text.clear();
        reader->repeat_guard_text.shrink_to_fit();
    }
    set_status(app, App_Status::Idle,
               std::string("Target: ") + row->name + " (" + row->code + "). Choose Translate when ready");
}

void set_settings_source_language(UI_State* ui, int64_t index) {
    App* app = ui->app;
    const Language_Row* row = language_row(index);
    // Only in Manual mode, while no scan runs, one of the languages offered, and only a change.
    if (!app || !row || scan_busy(reader_state(ui)) || app->settings.language_mode != Language_Mode::Manual ||
        !is_target_language_code(row->code) || app->settings.manual_source_language == row->code)
        return;
    try {
        // The copy that may run out of memory is made in a local, and the move into the setting
        // cannot throw. A failure therefore leaves the old language in place, and the early return
        // keeps the request serial and the repeat guards as they were.
        std::string code(row->code);
        app->settings.manual_source_language = std::move(code);
    } catch (const std::bad_alloc&) {
        set_status(app, App_Status::Error, "Could not update the source language");
        return;
    }
    // Results made under the old source language are refused.
    app->request_serial++;
    clear_reader_repeat_sources(ui);
}
