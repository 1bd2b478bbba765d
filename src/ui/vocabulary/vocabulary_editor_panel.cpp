// Drawing the word editor panel: the Basic and Advanced tabs, the fields with their labels, aliases, senses,
// the pronunciation section (vocabulary_audio.cpp) and the open word's Delete. The panel scrolls when its content is taller than the panel.
#include <algorithm>

#include "app/app.h"
#include "ui/vocabulary/vocabulary.h"

namespace {

// The tabs and the empty-state text start this far below the panel's top. draw_panel_header is not
// given the number, so a change in the header's height must be repeated here.
constexpr int32_t header_height = 68;

std::string& value_of(Vocabulary_Editor& editor, Input_Field field) {
    return editor.values[static_cast<size_t>(field)];
}

void label(UI_State* ui, std::string_view text, int32_t x, int32_t y) {
    draw_text(ui, ui->renderer, text, static_cast<float>(x), static_cast<float>(y), ui_colour(ui, 16),
              Font_Size::Small, 0);
}

bool editor_button(UI_State* ui, Rect rect, std::string_view text, UI_Icon icon, int32_t style, bool enabled,
                   std::string_view tooltip) {
    Button_Spec spec;
    spec.label = text;
    spec.icon = icon;
    spec.style = style;
    spec.enabled = enabled;
    // The tooltip is set only when the pointer actually reaches the button, so buttons drawn later
    // do not replace it without being pointed at.
    if (!tooltip.empty() && pointer_reaches(ui, rect)) set_tooltip(ui, tooltip, rect);
    return button(ui, rect, spec);
}

// One labelled field; returns the y below it.
int32_t field_row(UI_State* ui, Input_Field field, std::string_view caption, int32_t x, int32_t y, int32_t width,
                  bool area, bool changes_mark) {
    // The caption takes 26 pixels and 8 follow the field. A single-line field at y 100 therefore
    // returns 100 + 26 + 40 + 8 = 174, and an area 72 high returns 206. Callers chain the returned
    // y into the next row.
    Vocabulary_Editor& editor = ui->views->vocabulary_editor;
    label(ui, caption, x, y);
    std::string* value = &value_of(editor, field);
    Text_Input_State* slot = &ui->inputs[static_cast<size_t>(field)];
    Text_Field_Result result;
    if (area) {
        Text_Area_Args args;
        args.field = field;
        args.value = value;
        args.slot = slot;
        args.default_height = 72;
        args.minimum_height = 54;
        args.maximum_height = 360;
        // The height passed is 0 because the area decides its own within the limits above and
        // reports it in the result.
        result = text_area(ui, Rect{x, y + 26, width, 0}, args);
        // A missing height falls back to the default, so the next row does not land on top of this
        // one.
        if (result.height <= 0) result.height = 72;
    } else {
        Text_Input_Args args;
        args.field = field;
        args.value = value;
        args.slot = slot;
        result = text_input(ui, Rect{x, y + 26, width, 40}, args);
        result.height = 40;
    }
    int32_t bit = vocabulary_field_dirty_bit(field);
    // The cast is valid only for a real bit, so fields that return -1 are left out. Marking a part
    // that is already dirty only moves the save time.
    if (result.changed && changes_mark && bit >= 0) mark_vocabulary_edit_dirty(ui, static_cast<Card_Edit_Field>(bit));
    return y + 26 + result.height + 8;
}

}  // namespace

void draw_vocabulary_editor(UI_State* ui, Rect panel, const Card* card) {
    UI_View_State* views = ui->views;
    Vocabulary_View& view = views->vocabulary;
    Vocabulary_Editor& editor = views->vocabulary_editor;
    std::string_view subtitle;
    if (!view.selection_mode)
        subtitle = card ? "Changes save automatically." : "Select a saved word to get started.";
    fill_rect(ui->renderer, panel, ui_colour(ui, 4));
    draw_panel_header(ui, panel, UI_Icon::Vocabulary, "Word detail / edit area", subtitle);
    // Emptied before the early return, so a panel with no word open does not keep the previous
    // frame's rectangle as its scroll area.
    views->vocabulary_editor_area.rect = Rect{};
    // The ids must match because the text below comes from the editor while the panel was asked to
    // show the card; after a refused leave they can be two different words.
    if (!card || editor.card_id != card->id) {
        if (!view.selection_mode)
            draw_text(ui, ui->renderer, "Select a word to edit all its details here.",
                      static_cast<float>(panel.x + 16), static_cast<float>(panel.y + header_height + 8),
                      ui_colour(ui, 16), Font_Size::Small, panel.width - 32);
        return;
    }

    // Mode tabs.
    Rect tabs{panel.x + 12, panel.y + header_height, panel.width - 24, 34};
    Rect basic{tabs.x, tabs.y, tabs.width / 2, tabs.height};
    // The second tab takes what the halving leaves over: a width of 301 gives 150 and 151, with no
    // gap at the right edge.
    Rect advanced{tabs.x + tabs.width / 2, tabs.y, tabs.width - tabs.width / 2, tabs.height};
    Button_Spec tab;
    tab.enabled = true;
    tab.label = "Basic Edit";
    tab.selected = !editor.advanced;
    // Pressing the tab of the current mode does nothing. Going back saves first, so a failed save
    // leaves the advanced flag set and the panel continues in that mode.
    if (button(ui, basic, tab) && editor.advanced) back_from_vocabulary_advanced_edit(ui);
    tab.label = "Advanced Edit";
    tab.selected = editor.advanced;
    if (button(ui, advanced, tab) && !editor.advanced) open_vocabulary_advanced_edit(ui);
    if (editor.card_id == 0) return;  // a failed save keeps it open; a language change may have closed nothing

    // For a panel at y 0 and 600 high, the tabs end at 102, the body starts at 112 and is 600 -
    // 112 - 8 = 480 high. A very short panel gives 0 instead of a negative height.
    Rect body{panel.x + 12, tabs.y + tabs.height + 10, panel.width - 24,
              std::max(panel.y + panel.height - (tabs.y + tabs.height + 10) - 8, 0)};
    views->vocabulary_editor_area.rect = body;
    float& wheel = views->vocabulary_editor_area.offset;
    // The wheel movement is applied once and then cleared; otherwise the same step would be added
    // again on each frame.
    if (wheel != 0) {
        editor.scroll.offset += wheel;
        wheel = 0;
    }
    // The content height of the last frame sizes the scroll bar.
    Scrollbar_Geometry bar = scrollbar_track_rect(ui, body, static_cast<float>(editor.content_height), &editor.scroll);
    // The fields give up 14 pixels only when there is something to scroll; otherwise they use the
    // whole width.
    int32_t width = body.width - (bar.largest > 0 ? 14 : 0);
    Saved_Clip saved = save_clip_rect(ui->renderer);
    // The clip is narrowed within the one already set and put back at the end of the function. A
    // return added in between would leave it in force for whatever is drawn next.
    set_clip_rect_intersected(ui->renderer, body, saved);
    int32_t x = body.x;
    // All rows are laid out from the scrolled position, so start may lie above the body. It is
    // kept to measure the content at the end.
    int32_t y = body.y - static_cast<int32_t>(editor.scroll.offset);
    int32_t start = y;

    if (!editor.advanced) {
        std::string_view caption = frame_format(
            ui, "%s → %s · Seen %d %s%s", value_of(editor, Input_Field::Vocabulary_Source_Language).c_str(),
            value_of(editor, Input_Field::Vocabulary_Target_Language).c_str(), editor.encounter_count,
            editor.encounter_count == 1 ? "time" : "times", editor.include_audio ? " · Audio saved" : "");
        draw_text(ui, ui->renderer, caption, static_cast<float>(x), static_cast<float>(y), ui_colour(ui, 16),
                  Font_Size::Small, width);
        y += 30;
        y = field_row(ui, Input_Field::Vocabulary_Source, "Word", x, y, width, false, true);
        y = field_row(ui, Input_Field::Vocabulary_Translation, "Translation", x, y, width, true, true);
        label(ui, "Spelling / inflection alias", x, y);
        Text_Input_Args args;
        args.field = Input_Field::Alias;
        args.value = &value_of(editor, Input_Field::Alias);
        args.slot = &ui->inputs[static_cast<size_t>(Input_Field::Alias)];
        args.placeholder = "Add an alias";
        // The result is ignored because typing here changes no card part; only the Add alias
        // button does. At a width of 400 the field takes 296 and the button starts at 304, which
        // leaves a gap of 8.
        text_input(ui, Rect{x, y + 26, std::max(width - 104, 40), 38}, args);
        if (editor_button(ui, Rect{x + width - 96, y + 26, 96, 38}, "Add alias", UI_Icon::None, 0, true, ""))
            add_vocabulary_edit_alias(ui);
        y += 26 + 38 + 14;
        // The section is drawn 12 pixels further out on the left, right and top. Since it starts
        // at y - 12, the same 12 is taken off its height to get the y below it.
        y += draw_vocabulary_audio_section(ui, x - 12, y - 12, width + 24) - 12;
        // The confirmation belongs to one card id, so opening another word shows Delete again.
        bool confirm = view.delete_card_id == editor.card_id && editor.card_id != 0;
        // The width is measured with the longer caption, so the button does not change size when
        // the caption switches.
        int32_t delete_width = destructive_button_minimum_width(ui, "Confirm delete", 140);
        if (editor_button(ui, Rect{x, y, delete_width, 38}, confirm ? "Confirm delete" : "Delete", UI_Icon::Clear, 2,
                          !vocabulary_audio_update_pending(ui), ""))
            delete_open_vocabulary_card(ui);
        y += 38 + 12;
    } else {
        struct Row { Input_Field field; const char* caption; bool area; };
        static constexpr Row rows[] = {
            {Input_Field::Vocabulary_Source, "Word", false},
            {Input_Field::Vocabulary_Translation, "Translation", true},
            {Input_Field::Vocabulary_Definition, "Definition (your notes)", true},
            {Input_Field::Vocabulary_Source_Language, "Source language code (Anki tag)", false},
            {Input_Field::Vocabulary_Target_Language, "Target language code (Anki tag)", false},
            {Input_Field::Vocabulary_Lemma, "Dictionary lemma", false},
            {Input_Field::Vocabulary_Reading, "Dictionary reading", true},
            {Input_Field::Vocabulary_Usage, "Dictionary usage / grammar note", true},
            {Input_Field::Vocabulary_Source_Context, "Source context", true},
            {Input_Field::Vocabulary_Translated_Context, "Translated context", true},
            {Input_Field::Vocabulary_Aliases, "Aliases (one per line)", true},
        };
        // The rows appear in table order, and each field in the table maps to a dirty bit, so an
        // edit in any of them schedules a save.
        for (const Row& row : rows) y = field_row(ui, row.field, row.caption, x, y, width, row.area, true);
        // The removal waits until the loop is over. Erasing inside it would shift the senses while
        // their strings and slots are still being drawn.
        int64_t remove = -1;
        for (size_t i = 0; i < editor.dictionary.senses.size() && i < editor.sense_inputs.size(); i++) {
            fill_rect(ui->renderer, Rect{x, y, width, 1}, ui_colour(ui, 5));
            y += 20;
            draw_text(ui, ui->renderer, frame_format(ui, "Dictionary sense %zu", i + 1), static_cast<float>(x),
                      static_cast<float>(y + 8), ui_colour(ui, 15), Font_Size::Small, 0);
            if (editor_button(ui, Rect{x + width - 100, y, 100, 34}, "Remove", UI_Icon::Clear, 0, true, ""))
                remove = static_cast<int64_t>(i);
            y += 42;
            label(ui, "Meaning / definition", x, y);
            Text_Area_Args area;
            area.field = Input_Field::Vocabulary_Meaning;
            area.value = &editor.dictionary.senses[i].meaning;
            area.slot = &editor.sense_inputs[i].meaning;
            // Every sense uses the same two field values, so the row number is what tells one
            // sense's inputs from another's.
            area.sense_row = static_cast<int64_t>(i);
            area.default_height = 72;
            area.minimum_height = 54;
            area.maximum_height = 360;
            Text_Field_Result meaning = text_area(ui, Rect{x, y + 26, width, 0}, area);
            // At least 54 is counted, the area's minimum, so a result without a height still moves
            // the next row down by 88.
            y += 26 + std::max(meaning.height, 54) + 8;
            label(ui, "Part of speech", x, y);
            Text_Input_Args part;
            part.field = Input_Field::Vocabulary_Part_Of_Speech;
            part.value = &editor.dictionary.senses[i].part_of_speech;
            part.slot = &editor.sense_inputs[i].part_of_speech;
            part.sense_row = static_cast<int64_t>(i);
            Text_Field_Result pos = text_input(ui, Rect{x, y + 26, width, 40}, part);
            y += 26 + 40 + 8;
            if (meaning.changed || pos.changed) mark_vocabulary_edit_dirty(ui, Card_Edit_Field::Dictionary);
        }
        // Adding also comes after the loop, so the new sense is first drawn on the next frame.
        if (editor_button(ui, Rect{x, y + 4, 140, 38}, "Add sense", UI_Icon::Add, 0, true, "")) add_vocabulary_sense(ui);
        y += 4 + 38 + 16;
        // The index is still right even after an add, because new senses go to the end.
        if (remove >= 0) remove_vocabulary_sense(ui, static_cast<size_t>(remove));
        y += draw_vocabulary_audio_section(ui, x - 12, y - 12, width + 24) - 12;
    }
    // The difference does not depend on scrolling: with start at 62 and the last y at 962, the
    // height is 900. The next frame's scroll bar uses it.
    editor.content_height = y - start;
    restore_clip_rect(ui->renderer, saved);
    draw_scrollbar(ui, editor.scroll.track.width > 0 ? editor.scroll.track : body, bar, editor.scroll.dragging);
}
