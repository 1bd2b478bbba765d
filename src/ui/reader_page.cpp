// The page body: the work every page shares (a stray click taken back from the source field, a drop-down that
// belongs to another page closed, the page toolbar's voice control, the mouse cursor), the dispatch to the
// pages, and the Reader page itself: its header with the save buttons, "New", the audio buttons and the
// arrangement switch, then the Reader content in one of the two arrangements.
//
// The Reader content (translation options, capture toolbar, result pane, target-language list) is drawn by
// its owners at the marked places below; until they are there, their boxes keep their minimum sizes and stay
// empty.
#include <algorithm>
#include <cmath>

#include "app/app.h"
#include "domain/unicode_properties.h"
#include "ui/page_layouts.h"
#include "ui/pages.h"
#include "ui/reader/capture_toolbar.h"
#include "ui/reader/configuration_bar.h"
#include "ui/reader/reader.h"
#include "ui/reader/reader_translate.h"
#include "ui/reader/segment_menu.h"
#include "ui/reader/translation_options.h"
#include "ui/speech/speech_views.h"
#include "ui/history/history_editor.h"
#include "ui/history/history_list.h"
#include "ui/vocabulary/vocabulary.h"

namespace {

constexpr int32_t hidden_mouse = -10000;

int32_t sidebar_width(const UI_Shell* shell) {
    return shell->app && shell->app->settings.sidebar_collapsed ? 48 : 214;
}

// A request of the main speech controller is in flight.
bool speech_busy(const UI_Shell* shell) { return shell->speech.started && shell->speech.busy; }
// The Reader definition popup's vocabulary save is pending.
bool vocabulary_save_pending(const UI_Shell* shell) { return shell->view_state.reader.popup.pending_save_id != 0; }

bool services_unavailable(const UI_Shell* shell) {
    return !shell->app || shell->app->settings.provider_mode == Provider_Mode::Disabled || !shell->credentials.has_key;
}

int show_message_box(UI_Shell* shell, const SDL_MessageBoxData& box) {
    if (shell->views.message_box) return shell->views.message_box(shell->views.data, &box);
    int chosen = -1;
    if (!SDL_ShowMessageBox(&box, &chosen)) return -1;
    return chosen;
}

// Closes the open drop-down unless it belongs to the page shown.
void close_foreign_dropdown(UI_State* ui) {
    Dropdown_Kind kind = ui->dropdown.kind;
    if (kind == Dropdown_Kind::None) return;
    UI_Page home = ui->dropdown.page;
    bool bound = true;
    switch (kind) {
    case Dropdown_Kind::Reader_Target_Language: home = UI_Page::Reader; break;
    case Dropdown_Kind::History_Target_Language:
    case Dropdown_Kind::History_Language_Filter: home = UI_Page::History; break;
    case Dropdown_Kind::Settings_Source_Language: home = UI_Page::Settings; break;
    case Dropdown_Kind::Vocabulary_Language:
    case Dropdown_Kind::Vocabulary_Collection:
    case Dropdown_Kind::Vocabulary_Sort: home = UI_Page::Vocabulary; break;
    default: bound = false; break;
    }
    if (ui->page != ui->dropdown.page || (bound && ui->page != home)) close_dropdown(ui);
}

// ---- Cursor -------------------------------------------------------------------------------------------------

enum Cursor_Kind : int32_t { Cursor_Default = 0, Cursor_Vertical = 1, Cursor_Horizontal = 2, Cursor_Pointer = 3 };

void update_cursor(UI_Shell* shell) {
    UI_State* ui = &shell->ui;
    if (!ui->window) return;
    int32_t want = Cursor_Default;
    bool dialog = ui->modal.dialog_open;
    bool menus = ui->modal.inline_edit_open || ui->dropdown.kind != Dropdown_Kind::None;
    // The page's source pane drag handle: the Reader's, or the History editor's while a capture is open.
    bool history = ui->page == UI_Page::History && ui->views->history_editor.id != 0;
    if (!dialog && (ui->page == UI_Page::Reader || history)) {
        const Drag_Handle& handle = history ? ui->views->history_source_pane.splitter
                                            : ui->views->reader_source_pane.splitter;
        Input_Field field = history ? Input_Field::History_Source : Input_Field::Manual_Text;
        bool selecting = history ? ui->views->history_selection_dragging : ui->views->reader_selection_dragging;
        int32_t axis = handle.active;
        if (axis == 0 && !ui->inputs[size_t(field)].dragging && !selecting && !menus &&
            rect_contains(handle.rect, ui->mouse_x, ui->mouse_y))
            axis = handle.axis;
        if (axis == 1) want = Cursor_Vertical;
        else if (axis == 2) want = Cursor_Horizontal;
    }
    if (want == Cursor_Default && ui->pointer_cursor_requested && !dialog && !menus) want = Cursor_Pointer;
    bool over_window = (SDL_GetWindowFlags(ui->window) & SDL_WINDOW_MOUSE_FOCUS) != 0;
    bool captured = ui->views->reader_source_pane.splitter.active != 0 || ui->views->history_source_pane.splitter.active != 0;
    if (!over_window && !captured) want = Cursor_Default;
    if (want == ui->cursor_kind) return;
    SDL_Cursor* cursor = nullptr;
    switch (want) {
    case Cursor_Vertical:
        if (!ui->cursor_vertical_resize) ui->cursor_vertical_resize = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_NS_RESIZE);
        cursor = ui->cursor_vertical_resize;
        break;
    case Cursor_Horizontal:
        if (!ui->cursor_horizontal_resize)
            ui->cursor_horizontal_resize = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_EW_RESIZE);
        cursor = ui->cursor_horizontal_resize;
        break;
    case Cursor_Pointer:
        if (!ui->cursor_pointer) ui->cursor_pointer = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_POINTER);
        cursor = ui->cursor_pointer;
        break;
    default:
        cursor = SDL_GetDefaultCursor();
        break;
    }
    if (!cursor || !SDL_SetCursor(cursor)) return;
    ui->cursor_kind = want;
}

// ---- Voice control ------------------------------------------------------------------------------------------

// The page toolbar's voice control: the Azure voice settings button or the ElevenLabs voice drop-down.
void draw_voice_control(UI_Shell* shell) { draw_speech_voice_control(&shell->ui, shell->ui.page_toolbar_rect); }

// ---- Reader header -----------------------------------------------------------------------------------------

// The Reader's audio buttons: "Read source" (or "Pause speech", "Resume speech", "Loading…", "Generate rest"),
// split into "Play available" and "Generate remaining" while the Reader's generation has ready chunks and is not
// complete, and "Stop".
void draw_reader_audio_buttons(UI_Shell* shell, int32_t width) {
    UI_State* ui = &shell->ui;
    App* app = shell->app;
    const Audio_Playback& playback = ui->views->speech.playback;
    Audio_Generation_View* view = reader_audio_generation_view(ui);
    bool current = current_audio_generation_view(ui) == view;
    bool busy = speech_busy(shell);
    bool playing = playback.playing;
    bool unavailable = services_unavailable(shell);
    bool disabled_mode = app && app->settings.provider_mode == Provider_Mode::Disabled;
    const char* unavailable_message =
        disabled_mode ? "Translation services are disabled. Select API keys in Settings to enable translation, "
                        "dictionary lookups and new audio."
                      : "Add your API keys in Settings to generate audio. Playing saved audio still works.";
    bool incomplete = current && view->progress.ready_chunks >= 1 && !view->progress.complete;
    bool resumable = incomplete && !view->parts.empty();
    // The layout makes room for the split buttons when the Reader's audio is partial.
    ui->views->header.reader_audio_partial = incomplete;
    Reader_Audio_Toolbar_Layout layout = reader_audio_toolbar_layout(width, ui);
    bool split = incomplete && (layout.second.width > 0 || layout.main.width >= 88);
    bool has_text = app && !trim_unicode_white_space(app->document.text).empty();
    bool pointer_free = !page_pointer_blocked(ui);

    if (!split) {
        Button_Spec main{};
        main.label = playing ? (playback.paused ? "Resume speech" : "Pause speech")
                     : busy  ? "Loading\xe2\x80\xa6"
                     : resumable ? "Generate rest"
                                 : "Read source";
        main.icon = playing ? (playback.paused ? UI_Icon::Play_Current : UI_Icon::Pause) : UI_Icon::Speaker;
        main.selected = playing;
        main.icon_only = layout.first_compact;
        main.enabled = playing || (!unavailable && !scan_running(shell) && !busy && has_text);
        std::string note = resumable ? "Generate the remaining audio. Completed chunks are kept and reused." : "";
        if (unavailable && !playing) note = note.empty() ? std::string(unavailable_message) : tooltip_text(note, unavailable_message);
        if (button(ui, layout.main, main)) {
            if (playing) toggle_speech_pause(ui);
            else speak_reader_source(ui, resumable);
        }
        std::string tip = main.icon_only ? tooltip_text(main.label, note) : note;
        if (!tip.empty() && pointer_reaches(ui, layout.main) && pointer_free)
            set_tooltip(ui, frame_string(ui, tip), layout.main);
    } else {
        Rect left = layout.main;
        Rect right = layout.second;
        if (right.width <= 0) {
            int32_t half = (layout.main.width - 8) / 2;
            left = Rect{layout.main.x, layout.main.y, half, layout.main.height};
            right = Rect{layout.main.x + half + 8, layout.main.y, layout.main.width - half - 8, layout.main.height};
        }
        bool this_view_plays = playing && playback.highlight.generation_request_id != 0 &&
                               playback.highlight.generation_request_id == view->request_id;
        Button_Spec play{};
        play.label = this_view_plays ? (playback.paused ? "Resume speech" : "Pause speech") : "Play available";
        play.icon = this_view_plays && !playback.paused ? UI_Icon::Pause : UI_Icon::Play_Current;
        play.selected = this_view_plays;
        play.icon_only = true;
        play.enabled = !(view->parts.empty() && busy);
        if (button(ui, left, play)) {
            if (playing) toggle_speech_pause(ui);
            else speech_controller_submit_ready(ui, view, 0, 0);
        }
        if (pointer_reaches(ui, left) && pointer_free)
            set_tooltip(ui,
                        frame_string(ui, tooltip_text(play.label, "Play available audio. Newly completed chunks are "
                                                                  "added as generation continues.")),
                        left);
        Button_Spec rest{};
        rest.label = busy ? "Generating\xe2\x80\xa6" : "Generate remaining";
        rest.icon = UI_Icon::Audio_Generate;
        rest.icon_only = true;
        rest.enabled = !unavailable && !busy;
        if (button(ui, right, rest)) speak_reader_source(ui, true);
        const char* note = disabled_mode ? unavailable_message
                           : unavailable ? unavailable_message
                                         : "Generate remaining audio. Completed chunks are kept and reused.";
        if (pointer_reaches(ui, right) && pointer_free)
            set_tooltip(ui, frame_string(ui, tooltip_text(rest.label, note)), right);
    }

    Button_Spec stop{};
    stop.label = "Stop";
    stop.icon = UI_Icon::Stop;
    stop.icon_only = layout.last_compact;
    stop.enabled = playing;
    if (button(ui, layout.stop, stop)) stop_speech(ui);
    if (pointer_reaches(ui, layout.stop) && pointer_free) set_tooltip(ui, "Stop speech", layout.stop);
}

void draw_reader_header(UI_Shell* shell, int32_t width) {
    UI_State* ui = &shell->ui;
    App* app = shell->app;
    int32_t hx = page_header_x(ui);
    draw_configuration_bar(ui, width, UI_Page::Reader, false);
    int32_t title_width = ui->fonts.large ? text_width_for_size(ui, "Reader", Font_Size::Large) : 96;
    draw_large_label(ui, "Reader", Rect{hx, 24, title_width, 40});

    // Save buttons.
    bool can_save = reader_save_possible(shell);
    bool linked = ui->views->header.reader_linked;
    Rect first = editor_save_buttons_width(ui, width);
    bool wide = reader_header_wide(ui, width);
    const char* as_new_note =
        "Save as new creates a separate History card with this translation and completed source audio. Future "
        "saves update the new card.";
    auto save_as_new = [&](Rect rect) {
        Button_Spec spec{};
        spec.label = "Save as new";
        spec.icon = UI_Icon::Add;
        spec.style = 5;
        spec.enabled = can_save;
        spec.icon_only = rect.width == 40;
        if (button(ui, rect, spec)) save_reader_to_history(shell, true);
        if (pointer_reaches(ui, rect) && !page_pointer_blocked(ui))
            set_tooltip(ui, frame_string(ui, tooltip_text("Save as new", as_new_note)), rect);
    };
    if (linked) {
        Button_Spec spec{};
        spec.label = "Save";
        spec.icon = UI_Icon::Save;
        spec.style = 5;
        spec.enabled = can_save;
        spec.icon_only = first.width == 40;
        if (button(ui, first, spec)) save_reader_to_history(shell, false);
        if (pointer_reaches(ui, first) && !page_pointer_blocked(ui))
            set_tooltip(ui, "Save changes to the current History card, including completed source audio.", first);
        int32_t as_new_width =
            wide ? std::max(112, (ui->fonts.small ? text_width_for_size(ui, "Save as new", Font_Size::Small) : 88) + 48)
                 : 40;
        save_as_new(Rect{first.x + first.width + 8, first.y, as_new_width, first.height});
    } else {
        save_as_new(first);
    }

    // "New" (its click was taken before anything was drawn).
    Rect new_rect = reader_new_button_rect(ui, width);
    bool new_enabled = reader_new_enabled(shell);
    Button_Spec spec{};
    spec.label = "New";
    spec.icon = UI_Icon::Reader;
    spec.style = 0;
    spec.enabled = new_enabled;
    spec.icon_only = new_rect.width == 40;
    button(ui, new_rect, spec);
    if (pointer_reaches(ui, new_rect) && !page_pointer_blocked(ui))
        set_tooltip(ui,
                    frame_string(ui, tooltip_text("New", new_enabled
                                                             ? "Clear the Reader and start with new source text. Saved "
                                                               "History, Vocabulary and the OCR capture region are kept."
                                                             : "Wait for the current OCR, translation, save or audio "
                                                               "generation to finish before starting a new Reader.")),
                    new_rect);

    draw_reader_audio_buttons(shell, width);

    // Arrangement switch.
    bool collapsed = app && app->settings.sidebar_collapsed;
    int32_t x = save_buttons_width(width + (collapsed ? 166 : 0), ui) - (collapsed ? 166 : 0);
    bool side_by_side = app && app->settings.reader_side_by_side;
    if (checkbox(ui, Rect{x, 27, 88, 36}, "Above", !side_by_side, true) && app) {
        app->settings.reader_side_by_side = false;
    }
    if (checkbox(ui, Rect{x + 96, 27, 132, 36}, "Side by side", side_by_side, true) && app) {
        if (!app->settings.reader_side_by_side) ui->views->reader_scroll.offset = 0;
        app->settings.reader_side_by_side = true;
    }
}

// ---- Reader content ------------------------------------------------------------------------------------------

void draw_translation_panel(UI_State* ui, Rect rect) {
    fill_outlined_rect(ui->renderer, rect,
                       Rect{rect.x + 1, rect.y + 1, rect.width - 2, rect.height - 2},
                       ui_colour(ui, 5), ui_colour(ui, 2));
    draw_icon_title(ui, rect, UI_Icon::Translation, "Translation", "");
}

// The Reader content in the order it is drawn, in both arrangements.
void draw_reader_content(UI_Shell* shell, const Reader_Page_Layout& layout) {
    UI_State* ui = &shell->ui;
    bool busy = scan_running(shell);
    Rect bar = layout.capture_toolbar;
    draw_capture_toolbar(ui, capture_toolbar_layout(ui, bar.x, bar.y, bar.width), busy);
    source_text_editor(ui, layout.source, !busy);
    draw_translation_panel(ui, layout.result);
    // The pane's definition popup is drawn when the page is complete (draw_reader_page), over all of it.
    ui->views->result_pane.defer_overlays = true;
    draw_result_pane(ui, layout.result_text, false);
    // The translation options come last: their target-language list opens over what lies below them.
    Translation_Options_Layout options;
    options.panel = layout.options[0];
    options.segmentation_group = layout.options[1];
    options.layout_group = layout.options[2];
    translation_options_layout(ui, &options);
    start_translation(ui, options, busy);
}

void draw_reader_side_by_side(UI_Shell* shell, int32_t width, int32_t height, int32_t bar_bottom) {
    UI_State* ui = &shell->ui;
    UI_View_State* views = ui->views;
    views->areas.reader_page = Page_Viewport{};
    views->reader_scroll.dragging = false;
    int32_t x = sidebar_width(shell) + 16;
    int32_t y = bar_bottom + 12;
    int32_t content_width = std::max(width - x - 16, 1);
    int32_t source_width = pane_splitter(ui, x, y, content_width, height);
    Reader_Page_Layout layout = reader_page_layout(ui, x, y, content_width, source_width, height);
    if (toggle_source_pane(ui, &views->reader_source_pane, Input_Field::Manual_Text, layout.source.toggle)) {
        source_width = pane_splitter(ui, x, y, content_width, height);
        layout = reader_page_layout(ui, x, y, content_width, source_width, height);
    }
    draw_reader_content(shell, layout);
    if (!views->reader_source_pane.settings.collapsed) draw_splitter(ui, &views->reader_source_pane.splitter);
}

// While the Reader's own document is read aloud (not paused, nothing dragged, no translation edit open), the
// stacked page keeps the spoken unit in its viewport (applied from the next frame on, which a scroll asks for). A
// unit taller than the viewport is followed by its top.
static void follow_spoken_unit(UI_State* ui, Rect viewport, Page_Scroll* scroll) {
    UI_View_State* views = ui->views;
    Rect row = views->result_pane.reader_page.spoken_row;
    Spoken_Word spoken;  // the result pane asks for the frames of its changes
    if (row.height <= 0 || views->speech.playback.paused || ui->modal.inline_edit_open || scroll->dragging ||
        views->reader_source_pane.splitter.active != 0 || !spoken_word_on_page(ui, &spoken) || !spoken.found ||
        !spoken.word.mapped)
        return;
    int32_t height = std::min(row.height, viewport.height);
    float before = scroll->offset;
    if (row.y < viewport.y) {
        scroll->offset = std::max(0.0f, scroll->offset - static_cast<float>(viewport.y - row.y));
    } else if (row.y + height > viewport.y + viewport.height) {
        float excess = static_cast<float>(row.y + height - (viewport.y + viewport.height));
        scroll->offset = std::min(scroll->offset + excess, std::max(scroll->largest, scroll->offset));
    }
    if (scroll->offset != before) ui_request_frame(ui);
}

void draw_reader_stacked(UI_Shell* shell, int32_t width, int32_t height, int32_t bar_bottom) {
    UI_State* ui = &shell->ui;
    UI_View_State* views = ui->views;
    Page_Scroll& scroll = views->reader_scroll;
    int32_t x = sidebar_width(shell) + 16;
    int32_t content_width = std::max(width - sidebar_width(shell) - 32, 1);
    Rect viewport{x, bar_bottom + 12, content_width + 12, std::max(height - bar_bottom - 70, 120)};

    // Content height at the top, for the scrollbar; then the layout at the current offset.
    Reader_Page_Layout top = main_window_layout(ui, x, viewport.y, content_width, height);
    float total = static_cast<float>(top.result.y + top.result.height - viewport.y);
    Rect track{viewport.x + viewport.width - 7, viewport.y, 7, viewport.height};
    Scrollbar_Geometry bar = scrollbar_layout(ui, track, static_cast<float>(viewport.height), total, &scroll.offset,
                                              &scroll.dragging, &scroll.grab);
    scroll.largest = bar.largest;
    views->areas.reader_page.viewport = viewport;
    views->areas.reader_page.thumb = total > static_cast<float>(viewport.height) ? bar.thumb : Rect{};
    int32_t offset = static_cast<int32_t>(std::trunc(scroll.offset));

    // Only the viewport takes the mouse; the content is clipped to it.
    int32_t saved_x = ui->mouse_x, saved_y = ui->mouse_y;
    bool saved_click = ui->left_pressed;
    bool inside = rect_contains(viewport, ui->mouse_x, ui->mouse_y);
    bool drag_owns_mouse = views->reader_source_pane.splitter.active != 0 || scroll.dragging;
    if (!inside) {
        ui->left_pressed = false;
        if (!drag_owns_mouse) ui->mouse_x = ui->mouse_y = hidden_mouse;
    }
    Saved_Clip clip = save_clip_rect(ui->renderer);
    set_clip_rect_intersected(ui->renderer, viewport, clip);

    Reader_Page_Layout layout = main_window_layout(ui, x, viewport.y - offset, content_width, height - offset);
    if (toggle_source_pane(ui, &views->reader_source_pane, Input_Field::Manual_Text, layout.source.toggle))
        layout = main_window_layout(ui, x, viewport.y - offset, content_width, height - offset);
    if (!layout.source.collapsed) {
        // The source text's height follows the handle under it.
        Source_Pane_Settings& pane = views->reader_source_pane.settings;
        int32_t text_height = layout.source.text.height;
        Rect handle{x, layout.source.text.y + layout.source.text.height, content_width, 12};
        int32_t moved = update_drag_handle(ui, &views->reader_source_pane.splitter, Input_Field::Manual_Text, handle, 1,
                                           text_height, 104, std::max(layout.maximum_text_height, 104));
        if (moved != text_height || views->reader_source_pane.splitter.active == 1) {
            pane.text_height = moved;
            layout = main_window_layout(ui, x, viewport.y - offset, content_width, height - offset);
        }
    }
    draw_reader_content(shell, layout);
    follow_spoken_unit(ui, viewport, &scroll);

    restore_clip_rect(ui->renderer, clip);
    ui->mouse_x = saved_x;
    ui->mouse_y = saved_y;
    if (!inside) ui->left_pressed = saved_click;
    if (total > static_cast<float>(viewport.height)) draw_scrollbar(ui, track, bar, scroll.dragging);
}

void draw_reader_page(UI_Shell* shell, int32_t width, int32_t height) {
    UI_State* ui = &shell->ui;
    App* app = shell->app;

    // 1. "New" before anything is drawn.
    Rect new_rect = reader_new_button_rect(ui, width);
    if (ui->left_pressed && ui->dropdown.kind == Dropdown_Kind::None &&
        widget_hovered(ui, new_rect, reader_new_enabled(shell))) {
        ui->left_pressed = false;
        ui->left_held = false;
        if (ui->page == UI_Page::Reader && reader_new_enabled(shell) && ui->window) request_reader_new(shell);
    }

    // 2. A click inside the open definition popup goes to the popup alone.
    bool withheld = false;
    if (ui->views->areas.reader_definition_open && ui->left_pressed &&
        rect_contains(ui->views->areas.reader_definition, ui->mouse_x, ui->mouse_y)) {
        ui->left_pressed = false;
        withheld = true;
    }

    // 3-7. Header.
    draw_reader_header(shell, width);

    // 8. The arrangement.
    int32_t bar_bottom = [&] {
        Configuration_Bar_Layout bar = configuration_bar_layout(ui, width, UI_Page::Reader, false);
        return bar.bar.y + bar.bar.height;
    }();
    if (app && app->settings.reader_side_by_side) draw_reader_side_by_side(shell, width, height, bar_bottom);
    else draw_reader_stacked(shell, width, height, bar_bottom);

    // 9. The click waits for the definition popup, drawn over the whole page once its controls are (draw_page).
    ui->views->result_pane.click_withheld = withheld;
}

}  // namespace

// ---- Enable rules ---------------------------------------------------------------------------------------------

bool scan_running(const UI_Shell* shell) { return shell->scan.running && shell->scan.busy; }

bool reader_save_possible(const UI_Shell* shell) {
    const App* app = shell->app;
    if (!app || scan_running(shell)) return false;
    if (app->document.segmentation != app->settings.text_segmentation) return false;
    for (const Translation_Unit& unit : app->document.units)
        if (!trim_unicode_white_space(unit.translation).empty()) return true;
    return false;
}

void save_reader_to_history(UI_Shell* shell, bool as_new) {
    UI_State* ui = &shell->ui;
    App* app = shell->app;
    if (!app) return;
    // An open inline edit is part of what the user sees: it is applied first, and a refused one stops the save.
    if (ui->views->reader.segment_menu.edit_open && !apply_translation_edit(ui)) return;
    History_Save_Source source;
    source.as_new = as_new;
    source.synced_ocr_region = ui->views->reader.synced_ocr_region;
    // The Reader's source speech in the current voice: its cached recording becomes the capture's audio.
    Reader_Speech_Source speech;
    std::string spoken_language, voice;
    const char* identity = nullptr;
    if (reader_speech_source(app, nullptr, &speech).empty()) {
        spoken_language = speech.language.empty() ? app->settings.manual_source_language : speech.language;
        if (!spoken_language.empty()) {
            voice = selected_speech_voice(app, spoken_language);
            identity = app->speech.timing_format ? app->speech.timing_format(app->speech.data) : nullptr;
            source.spoken_text = speech.text;
            source.spoken_language = spoken_language;
            source.speech_identity = identity ? identity : "";
            source.voice = voice;
        }
    }
    scan_controller_save_history(&shell->scan, source);
}

bool reader_new_enabled(const UI_Shell* shell) {
    return !scan_running(shell) && !speech_busy(shell) && !vocabulary_save_pending(shell);
}

// ---- New ------------------------------------------------------------------------------------------------------

void reset_reader(UI_Shell* shell) {
    UI_State* ui = &shell->ui;
    App* app = shell->app;
    UI_View_State* views = ui->views;
    // Playback (with the voice preview's flag), the Reader's generation view and its pending request.
    stop_audio_playback(ui);
    free_audio_generation_view(audio_generation_view(ui, 0));
    views->speech.reader_request = Reader_Speech_Request{};
    // The definition popup, the result selection and the segment targets of the Reader are reset by their
    // owners here as they join the page.
    if (shell->views.reset_translation_edit && ui->modal.inline_edit_open)
        shell->views.reset_translation_edit(shell->views.data, shell);
    close_dropdown(ui);
    leave_active_input(ui);
    end_drag_handle(ui, &views->reader_source_pane.splitter);
    SDL_CaptureMouse(false);
    clear_editor_layout(&views->manual_text_layout);
    Text_Input_State* source = &ui->inputs[size_t(Input_Field::Manual_Text)];
    free_text_history(source);
    if (std::string* text = ui->input_values[size_t(Input_Field::Manual_Text)]) text->clear();
    source->caret = source->anchor = 0;
    source->scroll = 0;
    views->reader_scroll = Page_Scroll{};
    views->areas.reader_page = Page_Viewport{};
    // The Reader's repeat-translation sources and translation-freshness record.
    Reader_View_State& reader = views->reader;
    reader.repeat_guard_text.clear();
    reader.translated_source_text.clear();
    reader.translated_document_id = 0;
    free_translation_freshness(&reader.translation_freshness);
    reader.reader_text_typed = false;
    reader.synced_ocr_document_id = 0;
    reader.synced_ocr_region = Rect{};
    reader.local_segmentation_document_id = 0;
    reset_reader_result_view(ui);
    if (!app) return;
    for (Reader_Mode& mode : app->reader_modes) free_reader_mode(&mode);
    free_document(app->document);
    app->document_generation++;
    app->document = Document{};
    app->document.id = app->document_generation;
    app->document.segmentation = app->settings.text_segmentation;
    app->captured_at = 0;
    // Results of requests still running are stale now.
    app->request_serial++;
    // The next History save inserts a new entry.
    Scan_Controller& scan = shell->scan;
    free_scan_event(&scan.held_preview);
    scan.saved_entry = Saved_History_Entry{};
    scan.fresh_result_segmentation.reset();
    scan.shown_text_cleaned = false;
    ui->views->header.reader_linked = false;
    set_status(app, App_Status::Ready, "Reader cleared. Enter new source text or use OCR.");
}

void request_reader_new(UI_Shell* shell) {
    SDL_MessageBoxButtonData buttons[2] = {
        {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT | SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 1, "Cancel"},
        {0, 2, "OK"},
    };
    SDL_MessageBoxData box{};
    box.flags = SDL_MESSAGEBOX_WARNING | SDL_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT;
    box.window = shell->ui.window;
    box.title = "Start a new Reader?";
    box.message =
        "Clear the current Reader source text, translations and audio?\n\nUnsaved Reader changes will be lost.\nThe "
        "OCR capture region, saved History and Vocabulary will be kept.";
    box.numbuttons = 2;
    box.buttons = buttons;
    if (show_message_box(shell, box) != 2) return;
    reset_reader(shell);
}

// ---- Page body ----------------------------------------------------------------------------------------------------

void draw_page(UI_Shell* shell, int32_t width, int32_t height) {
    UI_State* ui = &shell->ui;
    // Prologue.
    ui->pointer_cursor_requested = false;
    if (ui->left_pressed) leave_active_input_outside(ui, ui->mouse_x, ui->mouse_y);
    close_foreign_dropdown(ui);
    bool history_editor = ui->page == UI_Page::History && ui->views->areas.history_editor_open;
    ui->page_toolbar_rect = page_toolbar_rect(width, ui->page, history_editor, ui);
    take_speech_voice_click(ui, ui->page_toolbar_rect);  // a row of the open voice list, before the page

    UI_Page page = ui->page;
    switch (page) {
    case UI_Page::Reader:
        draw_reader_page(shell, width, height);
        break;
    case UI_Page::Vocabulary:
        draw_vocabulary(ui, width, height);
        break;
    case UI_Page::History:
        draw_history(ui, width, height);
        break;
    case UI_Page::Settings:
        draw_settings_page(shell, width, height);
        break;
    }
    // The voice control is one of the page's controls; the result pane's definition popup lies over all of them
    // (it takes the click the page withheld for it), and an open list over that.
    draw_voice_control(shell);
    if (page == UI_Page::Reader) draw_result_pane_overlays(ui);
    else if (page == UI_Page::History) draw_history_editor_overlays(ui);
    draw_speech_voice_list(ui, ui->page_toolbar_rect);
    update_cursor(shell);
}
