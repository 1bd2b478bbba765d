// Segment targets, the segment menu and the inline translation edit (Reader page).
#include "ui/reader/segment_menu.h"

#include <algorithm>

#include "app/app.h"
#include "app/provider_credentials.h"
#include "app/scan_controller.h"
#include "domain/base/utf8.h"
#include "domain/unicode_properties.h"
#include "ui/history/history_audio.h"
#include "ui/history/history_editor.h"
#include "ui/reader/definition_popup.h"
#include "ui/reader/reader_state.h"
#include "ui/reader/reader_translate.h"
#include "ui/speech/speech_views.h"
#include "ui/views.h"

namespace {

// Shared by the drawing and the input step, which both close a menu whose target no longer fits.
constexpr std::string_view translation_changed = "The translation changed. Right-click it again to edit.";

// Null until the views exist; callers test for it before they touch a target.
Reader_View_State* reader_of(UI_State* ui) { return ui->views ? &ui->views->reader : nullptr; }

bool scan_busy(const Reader_View_State& reader) { return reader.scan && reader.scan->running && reader.scan->busy; }

// A save with audio runs in the History editor (the History text is read-only meanwhile).
bool history_save_running(UI_State* ui) {
    // The save hook is optional: an owner without one counts as having no save in progress.
    if (!ui->views || ui->page != UI_Page::History) return false;
    const Segment_Audio_Owner& owner = ui->views->speech.history_segments;
    return owner.save_pending && owner.save_pending(owner.data, ui);
}

// Nothing may change the text: no scan request runs and no History audio save runs.
bool text_locked(UI_State* ui) {
    // Without a view state the text counts as locked, so callers refuse to edit instead of going
    // on with a null reader.
    Reader_View_State* reader = reader_of(ui);
    return !reader || scan_busy(*reader) || history_save_running(ui);
}

// Asks where the target was taken, not which page is open now. The two can differ, for example
// when a retranslation returns after a page change; translation_edit_target compares them.
bool history_target(const Segment_Target& target) { return target.page == int64_t(UI_Page::History); }

// Rows of the History menu (the Reader's lack 4 and 5 and number its word row 4).
enum History_Row : int64_t { Play_Original = 3, Play_Updated = 4, Save_Updated = 5, Word_Original = 6, Word_Updated = 7 };

std::string_view unit_language(const App& app, const Translation_Unit& unit) {
    // The most specific language known wins: the unit's own, then the document's, then the manual
    // setting. With an empty unit language and a document detected as "ja" the answer is "ja". The
    // view points into the app or the unit, so a target stores a copy.
    if (!unit.detected_language.empty()) return unit.detected_language;
    if (!app.document.detected_language.empty()) return app.document.detected_language;
    return app.settings.manual_source_language;
}

bool has_word_rune(std::string_view text) {
    // Walks whole code points, as the offset moves by the length utf8_decode reports. One word
    // rune is enough: "it's" passes, while "..." or an empty range does not, and then no word rows
    // are offered.
    for (size_t offset = 0; offset < text.size();) {
        char32_t cp = 0;
        offset += utf8_decode(text, offset, &cp);
        if (is_text_edit_word_rune(cp)) return true;
    }
    return false;
}

std::string_view segment_noun(int64_t segmentation) {
    // The noun goes straight into the menu labels. segment_menu_rows also compares it with "full"
    // to complete the wording, so a change to that word must be made in both places.
    switch (static_cast<Text_Segmentation>(segmentation)) {
    case Text_Segmentation::Newline: return "line";
    case Text_Segmentation::Whole_Text: return "full";
    default: return "sentence";
    }
}

bool menu_open(UI_State* ui) {
    Reader_View_State* reader = reader_of(ui);
    // Menu and edit share one target. Active alone means the menu is showing; active with
    // edit_open means the edit panel has taken its place.
    return reader && reader->segment_menu.active && !reader->segment_menu.edit_open;
}

void sync_modal(UI_State* ui) {
    Reader_View_State* reader = reader_of(ui);
    // The flag follows the whole target, so it is set for an open menu as well as for the edit.
    // Call this after any step that activates, moves or clears the target, or the modal state will
    // lag behind it.
    ui->modal.inline_edit_open = reader && reader->segment_menu.active;
}

}  // namespace

void free_segment_target(Segment_Target* target) {
    if (target) *target = Segment_Target{};
}

void move_segment_target(Segment_Target* to, Segment_Target* from) {
    // The source is emptied, so one request is never held by two targets. Moving a target onto
    // itself is refused because the reset that follows would wipe it.
    if (!to || !from || to == from) return;
    *to = std::move(*from);
    *from = Segment_Target{};
}

// ---- Targets -----------------------------------------------------------------------------------------

void translation_edit_hit(UI_State* ui, int64_t segment_index, Rect segment_rect, int64_t word_start, int64_t word_end) {
    App* app = ui->app;
    Reader_View_State* reader = reader_of(ui);
    // A right click during an open edit is left alone here; resolve_segment_menu_input first has
    // to apply or refuse that edit.
    if (!app || !reader || !ui->right_pressed || reader->segment_menu.edit_open) return;
    bool history = ui->page == UI_Page::History;
    if (ui->page != UI_Page::Reader && !history) return;
    if (text_locked(ui) || !pointer_reaches(ui, segment_rect)) return;
    if (history && !history_editor_open(ui)) return;
    const Document& document = app->document;
    if (segment_index < 0 || segment_index >= int64_t(document.units.size())) return;
    // translation_edit_target demands the same match on the Reader page, so a target taken while
    // the setting and the document differ would be stale from the start.
    if (document.segmentation != app->settings.text_segmentation) return;

    // The old target goes first, together with its input binding, and the fields below are then
    // filled into a fresh one. Resetting later would erase what was just recorded.
    reset_translation_edit(ui);
    if (ui->dropdown.kind != Dropdown_Kind::None) close_dropdown(ui);
    clear_reader_result_selection(ui);
    leave_active_input(ui);

    const Translation_Unit& unit = document.units[size_t(segment_index)];
    Segment_Target& target = reader->segment_menu;
    target.active = true;
    target.page = int64_t(ui->page);
    // From here on the target is a snapshot of everything the click depended on. Later checks
    // compare these copies with the live state, so an edit or a late answer cannot land on a
    // different text. A new condition for staleness needs its value recorded here and compared in
    // translation_edit_target or segment_target_matches_text.
    target.document_id = document.id;
    target.segmentation = int64_t(document.segmentation);
    target.segment_index = segment_index;
    target.translation = unit.translation;
    if (history) {
        const History_Editor& editor = ui->views->history_editor;
        target.history_entry_id = editor.id;
        target.history_captured_at = editor.captured_at;
        target.page_source_text = editor.source_text;
    } else {
        target.page_source_text = reader->reader_text;
    }
    target.target_language = app->settings.target_language;
    target.segment_source_text = unit.source_text;
    target.source_language = std::string(unit_language(*app, unit));
    target.document_text = document.text;
    target.request_serial = app->request_serial;
    target.menu_x = ui->mouse_x;
    target.menu_y = ui->mouse_y;
    // The word is a half-open byte range within the segment's source. For a source of 5 bytes, 0
    // to 5 is accepted, while 3 to 3 and 2 to 6 are not. When it is refused the target still
    // opens, with start and end left at their defaults, and the menu shows word rows only if start
    // is below end.
    if (word_start >= 0 && word_start < word_end && word_end <= int64_t(unit.source_text.size()) &&
        has_word_rune(std::string_view(unit.source_text).substr(size_t(word_start), size_t(word_end - word_start)))) {
        target.word_start = word_start;
        target.word_end = word_end;
    }
    // The click is used up, so nothing handled later in the frame takes it as a second request.
    ui->right_pressed = false;
    sync_modal(ui);
}

// The History editor's stored segment the target names. The draft's segments of the target's segmentation
// serve when they were made from the text the target was taken from; otherwise, when asked, they are rebuilt
// from the History document and stored in the draft.
static std::string* history_edit_target(UI_State* ui, Segment_Target* target, bool materialise) {
    History_Editor& editor = ui->views->history_editor;
    // Id 0 is refused outright, and any difference in entry, capture time, document generation,
    // segmentation, source text or target language makes the target stale. The caller then gets
    // null rather than a segment of some other entry.
    if (editor.id == 0 || editor.id != target->history_entry_id || editor.captured_at != target->history_captured_at ||
        editor.document_generation != target->document_id || int64_t(editor.segmentation) != target->segmentation ||
        editor.source_text != target->page_source_text || editor.target_language != target->target_language)
        return nullptr;
    // The draft holds one translation per segmentation, so the line and sentence versions of an
    // entry do not overwrite each other.
    History_Translation& stored = editor.translations[size_t(editor.segmentation)];
    if (stored.segments.empty() || stored.source_text != target->document_text) {
        // A plain check must not alter the draft. With no usable segments, an empty recorded
        // translation is answered with the target's own string, which compares equal to itself and
        // keeps the target valid. A non-empty one has nothing left to match and yields null.
        if (!materialise) return target->translation.empty() ? &target->translation : nullptr;
        // Built in a local first: the History document may itself be made from the draft's
        // segments, so the stored ones are freed only once the new list is complete.
        History_Translation rebuilt = history_translation_from_document(*history_editor_document(ui), true);
        free_history_translation(&stored);
        stored = std::move(rebuilt);
    }
    // Checked after the rebuild, since the new list need not have as many segments as the one the
    // click saw.
    if (target->segment_index < 0 || target->segment_index >= int64_t(stored.segments.size())) return nullptr;
    return &stored.segments[size_t(target->segment_index)].translated_text;
}

std::string* translation_edit_target(UI_State* ui, Segment_Target* target, bool materialise) {
    App* app = ui->app;
    Reader_View_State* reader = reader_of(ui);
    if (!app || !reader) return nullptr;
    // Null stands for the menu's own target; take_segment_retranslation passes the detached one
    // instead. The result points into live storage, so fetch it again after anything that may
    // replace the units or the draft.
    if (!target) target = &reader->segment_menu;
    if (!target->active || target->page != int64_t(ui->page)) return nullptr;
    if (history_target(*target)) return history_edit_target(ui, target, materialise);
    if (target->page != int64_t(UI_Page::Reader)) return nullptr;
    Document& document = app->document;
    // The document, the segmentation in both document and settings, the target language and the
    // Reader text must all be as they were at the click. Changing the target language while the
    // menu is open is enough to make this return null.
    if (document.id != target->document_id || int64_t(document.segmentation) != target->segmentation ||
        int64_t(app->settings.text_segmentation) != target->segmentation ||
        app->settings.target_language != target->target_language || reader->reader_text != target->page_source_text)
        return nullptr;
    if (target->segment_index < 0 || target->segment_index >= int64_t(document.units.size())) return nullptr;
    return &document.units[size_t(target->segment_index)].translation;
}

bool translation_edit_active(UI_State* ui) {
    Reader_View_State* reader = reader_of(ui);
    if (!reader) return false;
    // Active means more than open: the segment must be found and its stored translation must still
    // equal the copy taken at the click. The edited text is not compared, so typing does not end
    // the edit.
    std::string* current = translation_edit_target(ui, nullptr, false);
    return current && *current == reader->segment_menu.translation;
}

bool segment_target_matches_text(UI_State* ui, const Segment_Target& target, bool compare_translation) {
    App* app = ui->app;
    // The cast is harmless because, with materialise false, neither lookup writes to the target.
    // The call may come before the test of app, as it returns null for a null app.
    std::string* current = translation_edit_target(ui, const_cast<Segment_Target*>(&target), false);
    if (!app || !current || app->request_serial != target.request_serial) return false;
    // The comparison is optional because a regenerated translation is meant to replace whatever is
    // there, while other callers may need the old one to be unchanged.
    if (compare_translation && *current != target.translation) return false;
    if (history_target(target)) return ui->views->history_editor.source_language == target.source_language;
    // The index was checked against the units by translation_edit_target, so it can be used
    // directly on the Reader page.
    const Translation_Unit& unit = app->document.units[size_t(target.segment_index)];
    return app->document.text == target.document_text && unit.source_text == target.segment_source_text &&
           unit_language(*app, unit) == target.source_language;
}

// ---- The menu ------------------------------------------------------------------------------------------

static std::string word_row_tooltip(const std::string& message, const Word_Playback_Cache& cache) {
    if (!message.empty()) return message;
    return cache.from_unit_start ? "Starts at the recorded speech unit containing this word and continues to the end."
                                 : "Start at this source word and continue through the rest of the recording, across "
                                   "sentences and lines.";
}

std::vector<Segment_Menu_Row> segment_menu_rows(UI_State* ui) {
    std::vector<Segment_Menu_Row> rows;
    App* app = ui->app;
    Reader_View_State* reader = reader_of(ui);
    if (!app || !reader) return rows;
    Segment_Target& target = reader->segment_menu;
    bool history = history_target(target);
    bool locked = text_locked(ui);
    // Positions are the contract with run_segment_menu_row, which knows rows only by number. Rows
    // 0 to 2 are the same on both pages, and the optional word rows come last so that their
    // absence shifts nothing. Inserting a row means renumbering there and in History_Row.
    rows.push_back({"Edit translation", UI_Icon::Source, !locked, ""});

    // The first reason found is the one shown: provider trouble, then a running operation, then a
    // missing worker. Because the worker test is part of it, an enabled row also guarantees that
    // reader->scan is not null when the row is run.
    std::string reason;
    if (reader->credentials) reason = regeneration_unavailable_message(app, *reader->credentials, false);
    else if (app->settings.provider_mode == Provider_Mode::Disabled)
        reason = "Translation services are disabled. Select API keys in Settings to enable translation, dictionary "
                 "lookups and new audio.";
    if (reason.empty() && locked) reason = "Wait for the current operation to finish.";
    if (reason.empty() && !(reader->scan && reader->scan->running)) reason = "Translation worker is unavailable.";
    rows.push_back({"Regenerate translation", UI_Icon::Translation, reason.empty(), reason});

    std::string regenerate = sentence_audio_unavailable_reason(ui);
    rows.push_back({"Regenerate audio", UI_Icon::Audio_Generate, regenerate.empty(), regenerate});

    std::string noun(segment_noun(target.segmentation));
    // For whole text the label becomes "Play original full audio", for lines "Play original line".
    // The Reader's row has " audio" in its own label and does not use this suffix.
    std::string full = noun == "full" ? " audio" : "";
    bool word = target.word_start < target.word_end;
    if (history) {
        std::string original = audio_comparison_unavailable_reason(ui, false);
        rows.push_back({"Play original " + noun + full, UI_Icon::Play_Current, original.empty(),
                        original.empty() ? "Play only this segment from the saved recording." : original});
        std::string updated = audio_comparison_unavailable_reason(ui, true);
        rows.push_back({"Play updated " + noun + full, UI_Icon::Play_Updated, updated.empty(),
                        updated.empty() ? "Play only this segment from the updated recording." : updated});
        std::string save = segment_audio_save_unavailable_reason(ui);
        rows.push_back({"Save updated audio", UI_Icon::Save, save.empty(),
                        save.empty() ? "Save only this segment's audio. Other unsaved text and audio changes stay in "
                                       "the editor."
                                     : save,
                        5});
        if (word) {
            // The check runs as its own statement before the tooltip reads the cache, because it
            // receives the target by pointer and can write to it. Folding both into one expression
            // would lose that order.
            std::string from_original = word_playback_check(ui, &target, false);
            rows.push_back({"Play original from word to end", UI_Icon::Play_Current, from_original.empty(),
                            word_row_tooltip(from_original, target.original_word), 3, true});
            std::string from_updated = word_playback_check(ui, &target, true);
            rows.push_back({"Play updated from word to end", UI_Icon::Play_Updated, from_updated.empty(),
                            word_row_tooltip(from_updated, target.updated_word), 3, true});
        }
        return rows;
    }
    std::string replay = reader_segment_replay_error(ui);
    rows.push_back({"Play " + noun + " audio", UI_Icon::Play_Current, replay.empty(),
                    replay.empty() ? "Replay this sentence or line from the existing recording." : replay});
    if (word) {
        std::string message = word_playback_check(ui, &target, false);
        rows.push_back({"Play from word to end", UI_Icon::Play_Current, message.empty(),
                        word_row_tooltip(message, target.original_word), 3, true});
    }
    return rows;
}

Rect segment_context_menu_rect(UI_State* ui, int32_t window_width, int32_t window_height) {
    Reader_View_State* reader = reader_of(ui);
    std::vector<Segment_Menu_Row> rows = segment_menu_rows(ui);
    int32_t width = 224;
    if (ui->fonts.small) {
        // The extra 64 leaves room beside the text. Apart from the fixed sample label only word
        // rows are measured, and without a small font the width stays at 224.
        width = std::max(width, text_width_for_size(ui, "Regenerate translation", Font_Size::Small) + 64);
        for (const Segment_Menu_Row& row : rows)
            if (row.word) width = std::max(width, text_width_for_size(ui, row.label, Font_Size::Small) + 64);
    }
    // Five rows give 5 * 40 + 4 = 204: 40 for each row and a 2 pixel frame above and below.
    int32_t height = int32_t(rows.size()) * 40 + 4;
    // Keeps 8 pixels free on either side, and never goes below 1 in a tiny window.
    width = std::max(std::min(width, window_width - 16), 1);
    height = std::max(std::min(height, window_height - 16), 1);
    int32_t x = reader ? reader->segment_menu.menu_x : 0;
    int32_t y = reader ? reader->segment_menu.menu_y : 0;
    // In an 800 wide window a 224 wide menu may start between 8 and 568, so a click at 700 opens
    // it at 568. The inner max keeps the upper bound from dropping below 8, which std::clamp
    // requires.
    x = std::clamp(x, 8, std::max(8, window_width - width - 8));
    y = std::clamp(y, 8, std::max(8, window_height - height - 8));
    return Rect{x, y, width, height};
}

void run_segment_menu_row(UI_State* ui, int64_t row) {
    App* app = ui->app;
    Reader_View_State* reader = reader_of(ui);
    if (!app || !reader) return;
    // The rows are built again and tested here, so a row that became disabled since it was drawn
    // does nothing, and neither does an index past the end.
    std::vector<Segment_Menu_Row> rows = segment_menu_rows(ui);
    if (row < 0 || row >= int64_t(rows.size()) || !rows[size_t(row)].enabled) return;
    bool history = history_target(reader->segment_menu);
    if (row == 0) {
        begin_translation_edit(ui);
    } else if (row == 1) {
        // The segment being re-translated becomes its own target; the answer is applied to it if it still fits.
        const Segment_Target& segment = reader->segment_menu;
        Segment_Submit submit;
        submit.edit_open = segment.active;
        submit.source_text = segment.segment_source_text;
        submit.source_language = segment.source_language;
        submit.target_language = segment.target_language;
        submit.segmentation = static_cast<Text_Segmentation>(segment.segmentation);
        // The target moves only when the request was accepted, which closes the menu and leaves
        // the answer something to be checked against. If it was refused, the menu stays open with
        // its target intact.
        if (scan_controller_submit_segment(reader->scan, submit))
            move_segment_target(&reader->retranslation, &reader->segment_menu);
        sync_modal(ui);
    } else if (row == 2) {
        start_segment_audio(ui);
    } else if (!history) {
        if (row == 3) play_reader_segment_audio(ui);
        else if (row == 4) play_from_word_action(ui, false);
    } else if (row == Play_Original || row == Play_Updated) {
        play_history_segment_audio(ui, row == Play_Updated);
    } else if (row == Save_Updated) {
        save_history_segment_audio(ui);
    } else if (row == Word_Original || row == Word_Updated) {
        play_from_word_action(ui, row == Word_Updated);
    }
}

void draw_segment_context_menu(UI_State* ui, int32_t window_width, int32_t window_height) {
    Reader_View_State* reader = reader_of(ui);
    if (!reader) return;
    Segment_Target& target = reader->segment_menu;
    // An open edit is left out here; resolve_segment_menu_input tests both states. Closing before
    // anything is drawn avoids showing rows for a segment that has changed.
    if (target.active && !target.edit_open && !translation_edit_active(ui)) {
        reset_translation_edit(ui);
        set_status(ui->app, App_Status::Ready, translation_changed);
        return;
    }
    if (!menu_open(ui)) return;
    std::vector<Segment_Menu_Row> rows = segment_menu_rows(ui);
    Rect rect = segment_context_menu_rect(ui, window_width, window_height);
    fill_rect(ui->renderer, rect, ui_colour(ui, 1));
    draw_framed_box(ui, rect, false, false);
    bool inline_open = ui->modal.inline_edit_open;
    ui->modal.inline_edit_open = false;  // the menu's own rows light under the pointer
    bool pressed = ui->left_pressed;
    ui->left_pressed = false;            // their clicks were taken before the page
    for (size_t i = 0; i < rows.size(); ++i) {
        Rect r{rect.x + 2, rect.y + 2 + int32_t(i) * 40, rect.width - 4, 40};
        Button_Spec spec;
        spec.label = rows[i].label;
        spec.icon = rows[i].icon;
        spec.enabled = rows[i].enabled;
        spec.style = rows[i].style;
        button(ui, r, spec);
        if (pointer_reaches(ui, r) && !rows[i].tooltip.empty()) set_tooltip(ui, rows[i].tooltip, r);
    }
    // Both values are put back so that the rest of the frame sees the pointer and modal state it
    // had before the menu was drawn.
    ui->left_pressed = pressed;
    ui->modal.inline_edit_open = inline_open;
}

void resolve_segment_menu_input(UI_State* ui, int32_t window_width, int32_t window_height) {
    Reader_View_State* reader = reader_of(ui);
    if (!reader || !reader->segment_menu.active) return;
    Segment_Target& target = reader->segment_menu;
    // A stale target also swallows the click, since it was aimed at a menu or panel that has just
    // gone.
    if (!translation_edit_active(ui)) {
        reset_translation_edit(ui);
        ui->left_pressed = ui->right_pressed = false;
        set_status(ui->app, App_Status::Ready, translation_changed);
        return;
    }
    if (target.edit_open) {
        // The panel's rectangle as it was drawn last frame; a click inside it is the panel's own.
        if ((ui->left_pressed || ui->right_pressed) && !rect_contains(target.edit_panel_rect, ui->mouse_x, ui->mouse_y))
            translation_edit_click_outside(ui);
        return;
    }
    if (ui->right_pressed) {
        reset_translation_edit(ui);  // the page may take the same click as a new target
        return;
    }
    if (!ui->left_pressed) return;
    // Taken before the position is known, so a click that only dismisses the menu does not also
    // press something on the page beneath it.
    ui->left_pressed = false;
    Rect menu = segment_context_menu_rect(ui, window_width, window_height);
    int64_t count = int64_t(segment_menu_rows(ui).size());
    // With five rows and a height of 204 this is 200 / 5 = 40. A click 85 pixels below the menu's
    // top gives (85 - 2) / 40 = 2, the audio row. The inner max avoids dividing by zero, the outer
    // one keeps the later division valid.
    int32_t row_height = std::max(int32_t((menu.height - 4) / std::max<int64_t>(count, 1)), 1);
    bool on_rows = ui->mouse_x >= menu.x + 2 && ui->mouse_x < menu.x + menu.width - 2 && ui->mouse_y >= menu.y + 2 &&
                   ui->mouse_y < menu.y + menu.height - 2;
    if (!on_rows) {
        // A click on the 2 pixel frame hits no row but is still inside, so the menu stays open;
        // only a click beyond it closes the menu.
        bool inside = rect_contains(menu, ui->mouse_x, ui->mouse_y);
        if (!inside) reset_translation_edit(ui);
        return;
    }
    run_segment_menu_row(ui, (ui->mouse_y - menu.y - 2) / row_height);
}

int64_t translation_edit_row(UI_State* ui, const Document& document) {
    Reader_View_State* reader = reader_of(ui);
    if (!reader) return -1;
    const Segment_Target& target = reader->segment_menu;
    // Tells the page which row gives way to the edit panel. It is -1 for a menu without an edit,
    // and for a document or segmentation other than the target's, so the panel cannot appear in a
    // different list.
    if (!target.active || !target.edit_open || target.page != int64_t(ui->page) || target.document_id != document.id ||
        target.segmentation != int64_t(document.segmentation))
        return -1;
    if (target.segment_index < 0 || target.segment_index >= int64_t(document.units.size())) return -1;
    return target.segment_index;
}

// ---- The inline edit -----------------------------------------------------------------------------------

void begin_translation_edit(UI_State* ui) {
    Reader_View_State* reader = reader_of(ui);
    if (!reader) return;
    // The state is tested again on opening, and a target that fails is closed instead of being
    // left behind as an open menu.
    if (text_locked(ui) || !translation_edit_active(ui)) {
        reset_translation_edit(ui);
        return;
    }
    Segment_Target& target = reader->segment_menu;
    // The edit works on its own copy. The recorded translation stays as it was at the click,
    // because translation_edit_active goes on comparing it with the stored text.
    target.edit_text = target.translation;
    target.edit_open = true;
    target.scroll_into_view = true;
    // The field holds a pointer into the target, so the value is bound before the field is
    // activated, and reset_translation_edit must unbind it again.
    bind_input_value(ui, Input_Field::Translation_Edit, &target.edit_text);
    activate_input(ui, Input_Field::Translation_Edit);
    Text_Input_State& slot = ui->inputs[size_t(Input_Field::Translation_Edit)];
    // Caret and anchor together at the end mean that nothing is selected and typing appends. The
    // position is in bytes.
    slot.caret = slot.anchor = int64_t(target.edit_text.size());
    slot.blink_start = SDL_GetTicks();
    sync_modal(ui);
}

bool draw_translation_edit_panel(UI_State* ui, Rect rect) {
    Reader_View_State* reader = reader_of(ui);
    if (!reader || !reader->segment_menu.edit_open) return false;
    Segment_Target& target = reader->segment_menu;
    bool inline_open = ui->modal.inline_edit_open;
    ui->modal.inline_edit_open = false;  // the panel's own controls take the pointer
    Text_Area_Args args;
    args.field = Input_Field::Translation_Edit;
    args.value = &target.edit_text;
    args.slot = &ui->inputs[size_t(Input_Field::Translation_Edit)];
    // The 40 taken off the height are the 32 pixel button row and an 8 pixel gap. Equal minimum
    // and maximum fix the area at that height.
    args.default_height = std::max(rect.height - 40, 40);
    args.minimum_height = args.default_height;
    args.maximum_height = args.default_height;
    text_area(ui, Rect{rect.x, rect.y, rect.width, std::max(rect.height - 40, 1)}, args);
    // Two buttons and a gap of 8 share the width: 120 gives (120 - 8) / 2 = 56 each, while 300
    // would give 146 and is held to 88.
    int32_t button_width = std::clamp((rect.width - 8) / 2, 1, 88);
    int32_t by = rect.y + rect.height - 32;
    bool busy = text_locked(ui);
    Button_Spec apply;
    apply.label = "Apply";
    apply.style = 1;
    apply.selected = true;
    // An edit of nothing but white space cannot be applied; apply_translation_edit repeats this
    // test because a click outside the panel reaches it without the button.
    apply.enabled = !trim_unicode_white_space(target.edit_text).empty() && !busy;
    Rect apply_rect{rect.x, by, button_width, 32};
    // The command is only noted here. Running it at once would reset the target, the slot and the
    // binding while this function is still using them; run_translation_edit_command carries it out
    // afterwards.
    if (button(ui, apply_rect, apply) && apply.enabled) target.pending_edit_command = 1;
    if (pointer_reaches(ui, apply_rect)) set_tooltip(ui, "Apply this edit (Ctrl+Enter). Enter adds a new line.", apply_rect);
    Button_Spec cancel;
    cancel.label = "Cancel";
    cancel.enabled = true;
    Rect cancel_rect{rect.x + button_width + 8, by, button_width, 32};
    if (button(ui, cancel_rect, cancel)) target.pending_edit_command = 2;
    if (pointer_reaches(ui, cancel_rect)) set_tooltip(ui, "Cancel this edit (Esc).", cancel_rect);
    ui->modal.inline_edit_open = inline_open;
    Saved_Clip clip = save_clip_rect(ui->renderer);
    // Only the visible part counts as the panel. If a panel from 500 to 700 is clipped at 600, a
    // click at 650 is outside it. The next frame's resolve_segment_menu_input reads this rectangle
    // before the panel is drawn again.
    target.edit_panel_rect = clip.enabled ? intersect_rects(rect, clip.rect) : rect;
    Rect panel = target.edit_panel_rect;
    bool inside = ui->mouse_x >= panel.x && ui->mouse_x < panel.x + panel.width && ui->mouse_y >= panel.y &&
                  ui->mouse_y < panel.y + panel.height;
    // A left click inside is used up, after the controls above have had their chance at it. True
    // is returned only for a press outside the visible panel.
    if (ui->left_pressed && inside) {
        ui->left_pressed = false;
        return false;
    }
    return (ui->left_pressed || ui->right_pressed) && !inside;
}

void replace_segment_translation(UI_State* ui, int64_t page, std::string* storage, std::string_view text) {
    if (!storage) return;
    // The History document is rebuilt from the draft's segments the next time it is asked for.
    if (page == int64_t(UI_Page::History) && *storage != text && ui->views)
        free_history_document_cache(&ui->views->history_editor.document);
    *storage = std::string(text);
    // The selection was made in the old text, and its positions need not fit the new one.
    clear_reader_result_selection(ui);
}

void take_segment_retranslation(UI_State* ui) {
    App* app = ui->app;
    Reader_View_State* reader = reader_of(ui);
    // Nothing happens until the scan controller holds a finished segment; from then on every path
    // below ends by releasing it.
    if (!app || !reader || !reader->scan || !reader->scan->held_segment_ready) return;
    Scan_Controller* scan = reader->scan;
    Scan_Event& event = scan->held_segment_result;
    Segment_Target& target = reader->retranslation;
    Scan_Settings now = snapshot_scan_settings(app);
    // An answer made under another translation generation is dropped even if the sentence is
    // unchanged. Only that number is needed, so the snapshot is freed right after the comparison.
    bool same_services = now.translation_generation == event.settings.translation_generation;
    free_scan_settings(&now);
    // The match is tested without side effects first; only then may the lookup rebuild the draft's
    // segments to get a place to write. The old translation is not compared, so an answer may
    // replace text that was edited in the meantime.
    std::string* storage = target.active && same_services && segment_target_matches_text(ui, target, false)
                               ? translation_edit_target(ui, &target, true)
                               : nullptr;
    // Tested before the error, so a failure for a sentence that is no longer there is reported as
    // discarded and not as a failed translation.
    if (!storage) {
        set_status(app, App_Status::Ready, "Translation discarded because its sentence changed.");
    } else if (!event.error.ok()) {
        set_status(app, App_Status::Error,
                   event.error.message.empty() ? "Translation failed" : event.error.message.c_str());
    } else if (event.document.units.size() == 1 &&
               !trim_unicode_white_space(event.document.units[0].translation).empty()) {
        std::string text = event.document.units[0].translation;
        replace_segment_translation(ui, target.page, storage, text);
        set_status(app, App_Status::Ready, history_target(target)
                                               ? "Translation regenerated. Choose Save to keep it."
                                               : "Translation regenerated. Choose Save to History to keep it.");
    } else {
        set_status(app, App_Status::Error, "No replacement translation was returned.");
    }
    // Target, event and flag are cleared together whatever the outcome. Leaving the flag set would
    // bring the same result back on the next call.
    free_segment_target(&target);
    free_scan_event(&event);
    scan->held_segment_ready = false;
}

bool apply_translation_edit(UI_State* ui) {
    App* app = ui->app;
    Reader_View_State* reader = reader_of(ui);
    if (!app || !reader) return false;
    Segment_Target& target = reader->segment_menu;
    // Nothing is changed when this refuses: the edit stays open with its text, and the caller
    // decides what to tell the user.
    if (!target.edit_open || text_locked(ui) || !translation_edit_active(ui)) return false;
    if (trim_unicode_white_space(target.edit_text).empty()) return false;
    // Asked to materialise only after all refusals, so a rejected edit does not rebuild the draft.
    std::string* storage = translation_edit_target(ui, nullptr, true);
    if (!storage) return false;
    // Unchanged text closes the edit and counts as success, without a status message and without
    // dropping the History document cache.
    if (*storage == target.edit_text) {
        reset_translation_edit(ui);
        return true;
    }
    std::string text = target.edit_text;
    replace_segment_translation(ui, target.page, storage, text);
    set_status(app, App_Status::Ready, history_target(target)
                                           ? "Translation edited. Choose Save to keep the History changes."
                                           : "Translation edited. Choose Save to History to keep it.");
    // Comes after the status, which still reads the page from the target that this clears.
    reset_translation_edit(ui);
    return true;
}

void reset_translation_edit(UI_State* ui) {
    Reader_View_State* reader = reader_of(ui);
    if (!reader) return;
    // Focus is given up while the edited text still exists; only then are the target, the undo
    // history and the slot cleared, and last the binding, which pointed into the target. The
    // function also works when nothing is open, so callers use it freely as a cleanup.
    if (ui->active_field == Input_Field::Translation_Edit) leave_active_input(ui);
    if (ui->views) clear_editor_layout(&ui->views->translation_edit_layout);
    free_segment_target(&reader->segment_menu);
    Text_Input_State& slot = ui->inputs[size_t(Input_Field::Translation_Edit)];
    free_text_history(&slot);
    slot = Text_Input_State{};
    bind_input_value(ui, Input_Field::Translation_Edit, nullptr);
    sync_modal(ui);
}

void run_translation_edit_command(UI_State* ui) {
    Reader_View_State* reader = reader_of(ui);
    if (!reader) return;
    int64_t command = reader->segment_menu.pending_edit_command;
    // Cleared before it is carried out, so a command that is refused is not tried again on the
    // next call.
    reader->segment_menu.pending_edit_command = 0;
    if (command == 2) reset_translation_edit(ui);
    else if (command == 1) apply_translation_edit(ui);
}

void translation_edit_click_outside(UI_State* ui) {
    // When the edit was applied the click is left in place, so the page can still act on what was
    // pressed. When it was refused the click is swallowed and the panel stays open.
    if (apply_translation_edit(ui)) return;
    ui->left_pressed = ui->right_pressed = false;
    set_status(ui->app, App_Status::Ready, "Enter a translation, or choose Cancel.");
}
