// The History editor as the History page draws it while a capture is open: the header with "Edit history",
// Back and Save, the arrangement switch and the audio group; the source pane with its text area of
// History_Source; the Translation options for the History text; the Reader's result pane drawn over the
// History document with the editor's values swapped in. Immediate mode: laid out, hit-tested and answered
// every frame on the UI thread.
#include <algorithm>
#include <cmath>

#include "app/app.h"
#include "domain/unicode_properties.h"
#include "ui/history/history_audio.h"
#include "ui/history/history_editor.h"
#include "ui/page_layouts.h"
#include "ui/reader/configuration_bar.h"
#include "ui/reader/reader.h"
#include "ui/reader/translation_options.h"

namespace {

constexpr int32_t toolbar_gap = 12;
constexpr int32_t hidden_mouse = -10000;

History_Editor& editor_of(UI_State* ui) { return ui->views->history_editor; }

int32_t right_of(Rect r) { return r.x + r.width; }

int32_t label_width(UI_State* ui, std::string_view text, Font_Size size, int32_t unmeasured) {
    return ui->fonts.small ? text_width_for_size(ui, text, size) : unmeasured;
}

void hover_tooltip(UI_State* ui, Rect rect, std::string_view text) {
    if (!text.empty() && pointer_reaches(ui, rect) && !page_pointer_blocked(ui))
        set_tooltip(ui, frame_string(ui, text), rect);
}

void draw_history_toolbar_buttons(UI_State* ui, const History_Toolbar& bar, bool* left) {
    App* app = ui->app;
    History_Editor& editor = editor_of(ui);
    draw_large_label(ui, "Edit history", bar.title);

    // Back: not while a save with audio is in flight.
    bool saving = history_audio_save_pending(ui);
    Button_Spec back{};
    back.label = "Back";
    back.icon = UI_Icon::Back;
    back.enabled = !saving;
    back.icon_only = bar.back_icon;
    bool back_clicked = button(ui, bar.back, back) && back.enabled;
    std::string_view back_note = saving ? "Back to History. Wait for the save to finish."
                                        : "Back to History. Unsaved changes will be checked before leaving.";
    hover_tooltip(ui, bar.back, bar.back_icon ? tooltip_text("Back", back_note) : std::string(back_note));

    // Save.
    bool changes = history_editor_has_changes(ui);
    bool scanning = history_editor_busy(ui) && !saving;
    bool audio_pending = history_audio_request_pending(ui);
    const Speech_Controller* speech = ui->views->speech.controller;
    bool speech_idle = speech && speech->started && !speech->busy;
    Button_Spec save{};
    save.label = saving ? "Saving\xe2\x80\xa6" : "Save";
    save.icon = UI_Icon::Save;
    save.style = 5;
    save.enabled = changes && !scanning && !audio_pending &&
                   (ui->views->history_audio.updated_wav.empty() || speech_idle);
    save.icon_only = bar.save_icon;
    bool save_clicked = button(ui, bar.save, save);
    std::string_view save_note = saving    ? "Saving History changes. Please wait."
                                 : audio_pending || scanning ? "Save changes. Wait for the current operation to finish."
                                 : !changes ? "Save changes. There are no unsaved changes."
                                            : "Save text, translation and any updated audio to this History capture.";
    hover_tooltip(ui, bar.save, bar.save_icon ? tooltip_text(save.label, save_note) : std::string(save_note));

    // The arrangement switch.
    bool dropdown_open = ui->dropdown.kind != Dropdown_Kind::None;
    bool side_by_side = app && app->settings.history_side_by_side;
    bool switched = false;
    if (checkbox(ui, bar.above, "Above", !side_by_side, !dropdown_open) && app && side_by_side) {
        app->settings.history_side_by_side = false;
        switched = true;
    }
    if (checkbox(ui, bar.side_by_side, "Side by side", side_by_side, !dropdown_open) && app && !side_by_side) {
        app->settings.history_side_by_side = true;
        switched = true;
    }
    if (switched) {
        close_dropdown(ui);
        dismiss_reader_definition(ui);
        clear_reader_selection(ui);
        ui->views->history_selection_dragging = false;
        editor.result_view.dragging = false;
    }

    // The audio group and the audio status line under it.
    draw_history_audio_buttons(ui, bar.audio, bar.audio_icons);
    if (!history_editor_open(ui)) return;
    draw_history_playback_header(ui, bar.audio_status);

    if (save_clicked && save.enabled) save_history_edit(ui);
    if (back_clicked) *left = leave_history_editor(ui, static_cast<int32_t>(History_Leave_Target::List));
}

// What the open target-language list needs of the editor's options outside their drawing.
Translation_Options_Spec history_target_spec(UI_State* ui) {
    Translation_Options_Spec spec;
    spec.history = true;
    spec.target_language = editor_of(ui).target_language;
    spec.defer_list = true;
    return spec;
}

void draw_result_panel(UI_State* ui, Rect rect) {
    fill_outlined_rect(ui->renderer, rect,
                       Rect{rect.x + 1, rect.y + 1, rect.width - 2, rect.height - 2},
                       ui_colour(ui, 5), ui_colour(ui, 2));
    draw_icon_title(ui, rect, UI_Icon::Translation, "Translation", "");
}

void draw_history_options(UI_State* ui, const History_Page_Layout& layout) {
    App* app = ui->app;
    History_Editor& editor = editor_of(ui);
    Scan_Controller* scan = ui->views->reader.scan;
    bool busy = history_editor_busy(ui);
    bool current = history_translation_is_current(ui);
    Translation_Options_Layout options;
    options.panel = layout.options[0];
    options.segmentation_group = layout.options[1];
    options.layout_group = layout.options[2];
    translation_options_layout(ui, &options);
    Translation_Options_Spec spec;
    spec.segmentation = editor.segmentation;
    spec.action_label = busy && app->status == App_Status::Translating ? "Translating\xe2\x80\xa6" : "Translate";
    spec.translate_enabled = !busy && !trim_unicode_white_space(editor.source_text).empty() && !current;
    spec.options_enabled = !busy;
    spec.segmentation_enabled = !busy || (scan && scan->current_kind == Scan_Request_Kind::Translate_History_Text);
    spec.already_translated = current;
    spec.history = true;
    spec.target_language = editor.target_language;
    spec.defer_list = true;
    ui->views->areas.history_target_field = options.target_field;
    Translation_Option_Action action = draw_translation_options(ui, options, spec);
    if (!history_editor_open(ui)) return;
    switch (action) {
    case Translation_Option_Action::Sentence: set_history_segmentation(ui, Text_Segmentation::Sentence); break;
    case Translation_Option_Action::Newline: set_history_segmentation(ui, Text_Segmentation::Newline); break;
    case Translation_Option_Action::Whole_Text: set_history_segmentation(ui, Text_Segmentation::Whole_Text); break;
    case Translation_Option_Action::Translate: translate_history_text(ui); break;
    default: apply_translation_option(ui, action, editor.segmentation); break;
    }
}

// The words of the source text read aloud now: while the History editor's capture plays with highlighting,
// not paused, with no splitter drag and no inline translation edit, over a translation that still belongs to
// the draft, and the recording speaks the draft text.
struct Spoken_Range {
    int64_t start = 0;
    int64_t end = 0;
};
Spoken_Range spoken_source_range(UI_State* ui) {
    const UI_View_State* views = ui->views;
    const Audio_Playback& playback = views->speech.playback;
    const Speech_Highlight& highlight = playback.highlight;
    const History_Editor& editor = views->history_editor;
    if (!playback.playing || playback.paused || editor.id == 0 || ui->modal.inline_edit_open ||
        views->history_source_pane.splitter.active != 0 || history_translation_stale(ui))
        return {};
    if (highlight.page != static_cast<int64_t>(UI_Page::History) || highlight.history_entry_id != editor.id ||
        highlight.document_id != editor.document_generation || highlight.text != editor.source_text)
        return {};
    int64_t index = shown_speech_word_index(ui);
    if (index < 0) return {};
    const Word_Timing& word = highlight.timings[static_cast<size_t>(index)];
    return {word.text_start, word.text_end};
}

}  // namespace

History_Toolbar history_toolbar_layout(int32_t window_width, UI_State* ui) {
    History_Toolbar bar;
    int32_t hx = page_header_x(ui);
    int32_t right = window_width - 32;
    bar.title = Rect{hx, 24, label_width(ui, "Edit history", Font_Size::Large, 150), 40};
    int32_t back_width = std::max(label_width(ui, "Back", Font_Size::Small, 40) + 48, 100);
    int32_t save_width = std::max(label_width(ui, "Saving\xe2\x80\xa6", Font_Size::Small, 64) + 48, 112);
    int32_t x = right_of(bar.title) + 24;
    int32_t room = std::max(right - x - 232, 80);
    int32_t widths[2] = {back_width, save_width};
    int64_t priorities[2] = {1, 0};
    Toolbar_Row_Result row = toolbar_row_layout(Rect{x, 24, std::min(room, back_width + save_width + 8), 40}, widths,
                                                priorities, false);
    if (row.rects.size() == 2) {
        bar.back = row.rects[0];
        bar.save = row.rects[1];
        bar.back_icon = row.collapsed[0];
        bar.save_icon = row.collapsed[1];
    }
    int32_t left_end = std::max(right_of(bar.save), x);
    bar.above = Rect{left_end + 24, 27, 88, 36};
    bar.side_by_side = Rect{right_of(bar.above) + 8, 27, 132, 36};
    bar.items.push_back(Rect{hx, 24, left_end - hx, 40});
    bar.items.push_back(Rect{bar.above.x, 27, right_of(bar.side_by_side) - bar.above.x, 36});

    // The audio group: on the first row when it leaves enough room, else on a row of its own.
    std::string_view labels[5] = {"Regenerate audio", "Resume current", "Resume updated", "Stop", "Discard"};
    int32_t natural[5];
    int32_t sum = 0;
    for (int i = 0; i < 5; i++) {
        natural[i] = std::max(label_width(ui, labels[i], Font_Size::Small, 96) + 48, 40);
        sum += natural[i];
    }
    int32_t after_switch = right_of(bar.side_by_side) + 24;
    int32_t toolbar_width = window_width - hx;
    Rect group;
    if (toolbar_width - (left_end - hx) - 492 >= 420 && right - after_switch >= 200) {
        group = Rect{after_switch, 24, right - after_switch, 40};
    } else {
        group = Rect{hx, 76, std::max(toolbar_width - 32, 40), 40};
    }
    // The voice control leads the audio row as on the Reader: the label "Voice:" 52 px wide, the 128 px control,
    // 10 px to the first button. Without speech services (no voice control) the buttons start the row.
    bool voice_shown = ui->app && ui->app->settings.provider_mode == Provider_Mode::Own_Azure;
    int32_t buttons_x = group.x + (voice_shown ? 190 : 0);
    if (voice_shown) bar.voice = Rect{group.x + 52, group.y, 128, 40};
    bar.audio_icons = group.x + group.width - buttons_x < sum + 220;
    int32_t ax = buttons_x;
    for (int i = 0; i < 5; i++) {
        int32_t w = bar.audio_icons ? 40 : natural[i];
        bar.audio[static_cast<size_t>(i)] = Rect{ax, group.y, w, 40};
        ax += w + 8;
    }
    bar.items.push_back(Rect{group.x, group.y, ax - 8 - group.x, 40});
    // The audio status line: one line under the lowest toolbar row, the toolbar's width.
    bar.audio_status = Rect{hx, group.y + 40 + 8, std::max(toolbar_width - 32, 40), 20};
    bar.items.push_back(bar.audio_status);
    return bar;
}

void draw_history_editor(UI_State* ui, int32_t width, int32_t height) {
    UI_View_State* views = ui->views;
    App* app = ui->app;
    if (!app || !views || !history_editor_open(ui)) return;
    History_Editor& editor = editor_of(ui);
    views->areas.history_editor_open = true;

    // The open target-language list lies over everything of the editor, the definition popup included: it takes
    // its click first, where it was last drawn.
    take_translation_target_click(ui, views->areas.history_target_field, history_target_spec(ui));
    if (!history_editor_open(ui)) return;

    // 1. A click over the open definition popup belongs to the popup; it comes back when the popup is drawn, over
    // the whole page (draw_history_editor_overlays).
    Result_Pane_State& pane_state = views->result_pane;
    pane_state.click_withheld = false;
    if (views->areas.reader_definition_open && ui->left_pressed &&
        rect_contains(views->areas.reader_definition, ui->mouse_x, ui->mouse_y)) {
        ui->left_pressed = false;
        pane_state.click_withheld = true;
    }

    // A stored generation of the draft text comes back as "Generate remaining" (the editor was closed while it
    // ran); only while nothing is pending and no updated recording exists.
    restore_history_audio_view(ui);

    // 2-3. The header: title, Back and Save, the arrangement switch, the audio group.
    History_Toolbar bar = history_toolbar_layout(width, ui);
    views->header.history_editor_items = bar.items;
    views->header.history_voice = bar.voice;
    draw_configuration_bar(ui, width, UI_Page::History, true);
    bool left = false;
    draw_history_toolbar_buttons(ui, bar, &left);
    if (left || !history_editor_open(ui)) {
        if (pane_state.click_withheld) ui->left_pressed = true;
        pane_state.click_withheld = false;
        return;
    }

    // Below the header the page scrolls through its viewport whenever its content is taller, in both
    // arrangements; the content height comes from the layout at the top.
    Page_Scroll& scroll = views->history_editor_scroll;
    History_Page_Layout top = history_page_layout(ui, width, height, 0);
    Rect viewport = top.viewport;
    Rect track{viewport.x + viewport.width - 7, viewport.y, 7, viewport.height};
    float total = static_cast<float>(top.content_height);
    bool scrolls = total > static_cast<float>(viewport.height);
    Scrollbar_Geometry page_bar = scrollbar_layout(ui, track, static_cast<float>(viewport.height), total,
                                                   &scroll.offset, &scroll.dragging, &scroll.grab);
    scroll.largest = page_bar.largest;
    views->areas.history_editor.viewport = viewport;
    views->areas.history_editor.thumb = scrolls ? page_bar.thumb : Rect{};
    float offset = scroll.offset;

    // Only the viewport takes the mouse, and the content is clipped to it. A drag begun inside (a splitter, a
    // scroll bar, a text selection) keeps following the pointer past its edges.
    int32_t saved_x = ui->mouse_x, saved_y = ui->mouse_y;
    bool saved_click = ui->left_pressed;
    bool inside = rect_contains(viewport, ui->mouse_x, ui->mouse_y);
    if (!inside) {
        ui->left_pressed = false;
        if (!ui->left_held) ui->mouse_x = ui->mouse_y = hidden_mouse;
    }
    Saved_Clip clip = save_clip_rect(ui->renderer);
    set_clip_rect_intersected(ui->renderer, viewport, clip);

    // 5. The source pane; 6. the splitter.
    bool busy = history_editor_busy(ui);
    History_Page_Layout layout = history_page_layout(ui, width, height, offset);
    if (toggle_source_pane(ui, &views->history_source_pane, Input_Field::History_Source, layout.source_layout.toggle))
        layout = history_page_layout(ui, width, height, offset);
    Source_Pane_State& pane = views->history_source_pane;
    if (!layout.source_layout.collapsed && !app->settings.history_side_by_side && layout.splitter.width > 0) {
        int32_t text_height = layout.source_layout.text.height;
        int32_t moved = update_drag_handle(ui, &pane.splitter, Input_Field::History_Source, layout.splitter, 1,
                                           text_height, 104, std::max(layout.maximum_text_height, 104));
        if (moved != text_height || pane.splitter.active == 1) {
            pane.settings.text_height = moved;
            editor.result_view.dragging = false;
            layout = history_page_layout(ui, width, height, offset);
        }
    } else if (!layout.source_layout.collapsed && app->settings.history_side_by_side && layout.splitter.width > 0) {
        Column_Split split = column_split(layout.content.width, pane.settings.column_fraction);
        int32_t moved = update_drag_handle(ui, &pane.splitter, Input_Field::History_Source, layout.splitter, 2,
                                           split.source, split.minimum, split.maximum);
        if ((moved != split.source || pane.splitter.active == 2) && split.columns > 0) {
            pane.settings.column_fraction = static_cast<float>(moved) / static_cast<float>(split.columns);
            layout = history_page_layout(ui, width, height, offset);
        }
    }
    views->header.history_left_pane = layout.source_layout.collapsed ? Rect{} : layout.source;
    Spoken_Range spoken = spoken_source_range(ui);
    source_text_editor_for(ui, layout.source_layout, !busy, Input_Field::History_Source,
                           "Original text (up to 8,000 characters)\xe2\x80\xa6", spoken.start, spoken.end);
    if (!layout.source_layout.collapsed && layout.splitter.width > 0) draw_splitter(ui, &pane.splitter);
    // What the cursor and the wheel find later in the frame lies where the viewport shows it.
    pane.splitter.rect = intersect_rects(pane.splitter.rect, viewport);

    // 8. The result pane over the History document, with the editor's values in the Reader's places.
    // The definition popup and the saved-word preview wait for the end of the page (draw_history_editor_overlays).
    draw_result_panel(ui, layout.result);
    History_Pane_Swap swap;
    begin_history_pane_swap(ui, &swap);
    pane_state.defer_overlays = true;
    draw_result_pane(ui, layout.result_text, true);
    end_history_pane_swap(ui, &swap);
    views->areas.history_result.viewport = intersect_rects(views->areas.history_result.viewport, viewport);

    // 7. The Translation options come last of the content; their open target-language list is drawn with the
    // page's overlays.
    draw_history_options(ui, layout);

    restore_clip_rect(ui->renderer, clip);
    ui->mouse_x = saved_x;
    ui->mouse_y = saved_y;
    if (!inside) ui->left_pressed = saved_click;
    if (scrolls && history_editor_open(ui)) draw_scrollbar(ui, track, page_bar, scroll.dragging);
}

void draw_history_editor_overlays(UI_State* ui) {
    UI_View_State* views = ui->views;
    if (!views) return;
    Result_Pane_State& pane_state = views->result_pane;
    if (!ui->app || !history_editor_open(ui)) {
        // Closed while the page drew: nothing of it is left to draw, and a withheld click goes back to the frame.
        if (pane_state.click_withheld) ui->left_pressed = true;
        pane_state.click_withheld = false;
        pane_state.overlay = Result_Pane_Overlay{};
        pane_state.defer_overlays = false;
        return;
    }
    // The popup with the History document swapped in again (its buttons look the entry up, save and pronounce
    // it against that document), then an open target-language list over it.
    History_Pane_Swap swap;
    begin_history_pane_swap(ui, &swap);
    draw_result_pane_overlays(ui);
    end_history_pane_swap(ui, &swap);
    if (history_editor_open(ui))
        draw_translation_target_list(ui, views->areas.history_target_field, history_target_spec(ui));
}
