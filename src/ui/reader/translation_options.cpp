// The translation options panel: layout, drawing with its four action faces, the layout options and the
// Reader's handler.
#include "ui/reader/translation_options.h"

#include <algorithm>
#include <array>

#include "app/app.h"
#include "app/provider_credentials.h"
#include "app/scan_controller.h"
#include "ui/reader/language_picker.h"
#include "ui/reader/reader_translate.h"
#include "ui/views.h"

namespace {

// Shown by draw_translation_disabled_hint in place of the caller's tooltip whenever the provider
// mode is Disabled.
constexpr std::string_view services_disabled_tooltip =
    "Translation services are disabled. Select API keys in Settings to enable translation, dictionary lookups and "
    "new audio.";
// Used by the button that takes the action button's place while the provider mode is Disabled.
constexpr std::string_view segment_text_tooltip =
    "Split the source into segments locally, without requesting translations.";
constexpr std::string_view repeat_tooltip =
    "This text has already been translated. Update the text to translate it again.";

// With neither a normal nor a small font set, a text counts as 0 wide. The layout then rests on
// its fixed paddings alone: the action button, for one, comes out 0 + 48 = 48 wide.
int32_t natural_width(UI_State* ui, std::string_view text, Font_Size size) {
    return ui->fonts.normal || ui->fonts.small ? text_width_for_size(ui, text, size) : 0;
}

// Whether this page's translation runs, so that its action button is Cancel: the Reader's scans and texts, the
// History editor's Translate of the capture it shows, and either page's re-translation of one of its segments.
bool page_translation_running(UI_State* ui, const Scan_Controller* scan, bool history) {
    if (!scan || !scan->running || !scan->busy) return false;
    Scan_Request_Kind kind = scan->current_kind;
    // Both pages share this request kind, so the page stored in the re-translation's target
    // decides whose it is. With a target on the History page, history = true gives true == true
    // and the button turns into Cancel there; history = false gives true == false and the Reader
    // keeps its own button.
    if (kind == Scan_Request_Kind::Translate_Segment) {
        const Segment_Target& target = ui->views->reader.retranslation;
        return target.active && (target.page == static_cast<int64_t>(UI_Page::History)) == history;
    }
    // The token has to equal the id of the entry now in the editor, so the translation of one
    // capture does not show Cancel on another. The test against 0 keeps a zero token from matching
    // an editor that holds no entry.
    if (history)
        return kind == Scan_Request_Kind::Translate_History_Text && ui->views->history_editor.id != 0 &&
               scan->current_token == static_cast<uint64_t>(ui->views->history_editor.id);
    return kind == Scan_Request_Kind::Recognize_And_Translate || kind == Scan_Request_Kind::Translate_Recognized ||
           kind == Scan_Request_Kind::Translate_Text;
}

// An empty text sets nothing, so callers can pass a reason that may not exist without testing it
// first.
void hover_tooltip(UI_State* ui, Rect rect, std::string_view text) {
    if (!text.empty() && pointer_reaches(ui, rect)) set_tooltip(ui, text, rect);
}

void draw_group(UI_State* ui, Rect rect) {
    fill_rect(ui->renderer, rect, ui_colour(ui, 1));
}

}  // namespace

// The panel and the two group rectangles are input and must be placed before the call; the other
// rectangles and flags are derived from them. The heights of both groups are rewritten here, so
// whatever is stacked below a group has to read its height afterwards.
void translation_options_layout(UI_State* ui, Translation_Options_Layout* layout) {
    Rect panel = layout->panel;
    int32_t button_width = 0;
    // The widest of these labels sets the width, so the button and the field to its right stay put
    // while the text switches among them.
    for (std::string_view label : {"Translate", "Translating…", "Segment text", "Cancel", "Cancelling…"})
        button_width = std::max(button_width, natural_width(ui, label, Font_Size::Normal));
    button_width = std::max(button_width + 48, 40);
    // Compact means a square button with only its icon. With a widest label of 100 the button is
    // 148, and 148 + 140 = 288 has to fit between the two margins of 16, so a panel narrower than
    // 320 becomes compact.
    layout->compact = panel.width - 32 < button_width + 140;
    layout->action = Rect{panel.x + 16, panel.y + 54, layout->compact ? 40 : button_width, 40};

    int32_t right = panel.x + panel.width - 16;
    int32_t label_x = layout->action.x + layout->action.width + 28;
    int32_t label_width = natural_width(ui, "Target language", Font_Size::Small);
    int32_t field_x = label_x;
    layout->target_label = Rect{};
    // The 136 is the gap of 8 plus at least 128 for the field. With a label 100 wide, 236 must be
    // free; below that the label's rectangle stays empty, which draw_translation_options takes as
    // the sign not to draw it, and the field starts where the label would have been.
    if (right - label_x >= label_width + 136) {
        layout->target_label = Rect{label_x, panel.y + 64, label_width, 20};
        field_x = label_x + label_width + 8;
    }
    // The lower bound keeps the width positive in a very narrow panel: a remainder of -20 becomes
    // 1. The upper bound stops the field from stretching past 340 in a wide one.
    layout->target_field = Rect{field_x, panel.y + 54, std::clamp(right - field_x, 1, 340), 40};

    Rect segmentation = layout->segmentation_group;
    std::array<Rect, 3> seg = button_row_layout(ui, segmentation, {"Sentences", "Newlines", "Whole text"});
    layout->sentences = seg[0];
    layout->newlines = seg[1];
    layout->whole_text = seg[2];
    // The group ends 9 below its last button but is at least 104 high. A last button at 90 below
    // the group's top and 36 high gives 90 + 36 + 9 = 135.
    layout->segmentation_group.height = std::max(104, seg[2].y + seg[2].height - segmentation.y + 9);

    Rect group = layout->layout_group;
    // These places serve every segmentation. Whole text has two choices only and draws them in the
    // first two rectangles, so there the field names do not match the labels.
    std::array<Rect, 3> lay = button_row_layout(ui, group, {"Line by line", "Above", "Left"});
    layout->line_by_line = lay[0];
    layout->above = lay[1];
    layout->left = lay[2];
    layout->layout_group.height = std::max(104, lay[2].y + lay[2].height - group.y + 9);

    int32_t title_width = natural_width(ui, "Layout", Font_Size::Normal);
    // Beside the icon the title starts 52 from the left, and the toggle ends 16 from the right.
    // The 80 covers both and leaves a gap of at least 12 between title and toggle.
    int32_t room = group.width - title_width - 80;
    layout->hide_label = "Hide original text";
    // In a group 300 wide with a title of 50, room is 170. A long label of 140 needs 174 and gives
    // way to the short one; if that is 95 wide it needs 129, fits, and the icon stays.
    if (room < natural_width(ui, layout->hide_label, Font_Size::Small) + 34) layout->hide_label = "Hide original";
    int32_t toggle_width = natural_width(ui, layout->hide_label, Font_Size::Small) + 34;
    layout->hide_toggle = Rect{group.x + group.width - 16 - toggle_width, group.y + 10, toggle_width, 32};
    // When even the chosen label does not fit, the icon is given up and the title moves left from
    // 52 to 16.
    layout->show_layout_icon = room >= toggle_width;
    int32_t title_x = layout->show_layout_icon ? group.x + 52 : group.x + 16;
    layout->layout_title = Rect{title_x, group.y + 13, title_width, 28};
}

// Draws an action button that needs the translation services and returns true only for a click
// while it is enabled. The caller's enabled flag can be lowered here but not raised, and the
// services' reason replaces the caller's tooltip, since it is the one the user has to deal with
// first.
bool draw_translation_disabled_hint(UI_State* ui, Rect rect, std::string_view label, int32_t style, bool enabled,
                                    UI_Icon icon, bool compact, std::string_view tooltip) {
    App* app = ui->app;
    std::string_view reason = tooltip;
    const Credentials_State* credentials = ui->views ? ui->views->reader.credentials : nullptr;
    if (!app || app->settings.provider_mode == Provider_Mode::Disabled) {
        enabled = false;
        reason = services_disabled_tooltip;
    } else if (credentials && !credentials->has_key) {
        enabled = false;
        reason = "Add your API keys in Settings to translate. Local OCR still works.";
    }
    Button_Spec spec;
    spec.label = label;
    spec.icon = icon;
    spec.style = style;
    spec.selected = true;
    spec.enabled = enabled;
    spec.icon_only = compact;
    bool clicked = button(ui, rect, spec);
    // An icon-only button does not show its label, so the tooltip has to carry it. At full size
    // only the reason is shown, and no tooltip appears when that is empty.
    std::string shown = compact ? tooltip_text(label, reason) : std::string(reason);
    hover_tooltip(ui, rect, shown);
    return clicked && enabled;
}

// Draws the panel and returns at most one action for the caller to carry out. Two things take
// effect in here and are not reported: a language picked from the list and a press on Cancel.
// Without an App or views nothing is drawn and the result is None.
Translation_Option_Action draw_translation_options(UI_State* ui, const Translation_Options_Layout& layout,
                                                   const Translation_Options_Spec& spec) {
    App* app = ui->app;
    Reader_View_State* reader = ui->views ? &ui->views->reader : nullptr;
    if (!app || !reader) return Translation_Option_Action::None;
    const Settings& settings = app->settings;

    // The open language list lies over the controls below its field: its click is taken first.
    Dropdown_Kind kind = spec.history ? Dropdown_Kind::History_Target_Language : Dropdown_Kind::Reader_Target_Language;
    std::string_view code = spec.target_language.empty() ? std::string_view(settings.target_language) : spec.target_language;
    // The full menu is built only while the list is open or when this frame's press lands on the
    // field and may open it. In other frames the kind and the anchor are enough for the selector.
    Language_Dropdown_Menu menu;
    menu.kind = kind;
    menu.anchor = layout.target_field;
    if (ui->dropdown.kind == kind || (ui->left_pressed && pointer_reaches(ui, layout.target_field)))
        menu = language_dropdown_menu(kind, layout.target_field, reader->target_language_search, code);
    if (ui->dropdown.kind == kind) {
        int64_t row = dropdown_clicked_row(ui, menu.spec());
        if (row >= 0) commit_dropdown_selection(ui, row);
        // Read again because the commit may have changed the setting; the label and the list drawn
        // below would otherwise still show the earlier language in this frame.
        code = spec.target_language.empty() ? std::string_view(settings.target_language) : spec.target_language;
    }

    // 1. Backgrounds and titles.
    fill_rect(ui->renderer, layout.panel, ui_colour(ui, 1));
    draw_group(ui, layout.segmentation_group);
    draw_group(ui, layout.layout_group);
    draw_icon_title(ui, Rect{layout.panel.x, layout.panel.y, layout.panel.width, 44}, UI_Icon::Magic,
                    spec.title.empty() ? std::string_view("Translation options") : spec.title, "");
    draw_icon_title(ui, Rect{layout.segmentation_group.x, layout.segmentation_group.y, layout.segmentation_group.width, 44},
                    UI_Icon::Segmentation, "Segmentation", "");
    if (layout.show_layout_icon)
        draw_ui_icon(ui, UI_Icon::Layout, Rect{layout.layout_group.x + 18, layout.layout_group.y + 16, 22, 22},
                     ui_colour(ui, 19));
    draw_text(ui, ui->renderer, "Layout", static_cast<float>(layout.layout_title.x),
              static_cast<float>(layout.layout_title.y), ui_colour(ui, 15), Font_Size::Normal, 0);

    // Indexed by the action's numeric value, which must stay below 9. A new action needs room here
    // and a place in the order list at the end, or it is never returned.
    bool fired[9] = {};
    // 2. Hide original text: a request, applied by apply_translation_option.
    bool hidden = settings.hide_original_text;
    // The toggle gets a local copy, so the setting itself is flipped once, by
    // apply_translation_option, and not here as well.
    if (toggle_button(ui, layout.hide_toggle, layout.hide_label, &hidden, spec.options_enabled))
        fired[static_cast<size_t>(Translation_Option_Action::Hide_Original)] = true;
    hover_tooltip(ui, layout.hide_toggle, "Hide the original text in the translation box.");

    // 3. Target language.
    if (layout.target_label.width > 0)
        draw_text(ui, ui->renderer, "Target language", static_cast<float>(layout.target_label.x),
                  static_cast<float>(layout.target_label.y), ui_colour(ui, 16), Font_Size::Small, 0);
    std::string label = target_language_label(code);
    dropdown_selector(ui, menu.spec(), label, spec.options_enabled, Input_Field::Target_Language,
                      &reader->target_language_search);
    hover_tooltip(ui, layout.target_field, "Target language: " + label);

    // 4. The action button.
    Scan_Controller* scan = reader->scan;
    Scan_Cancel_Button& recorded = ui->views->scan_cancel;
    // There is one record for all pages. This panel clears it only when it belongs to the current
    // page and the same side, so a record made elsewhere survives.
    bool recorded_here = recorded.page == ui->page && recorded.stop.history == spec.history;
    bool running_here = page_translation_running(ui, scan, spec.history);
    // A running translation comes before the provider mode: even after the services were disabled,
    // the button stays Cancel until the request ends.
    if (running_here) {
        Button_Spec cancel;
        cancel.label = scan->stop_requested ? "Cancelling…" : "Cancel";
        cancel.icon = UI_Icon::Stop;
        // Once a stop was requested the button is disabled, so the same request is not asked to
        // stop twice.
        cancel.enabled = !scan->stop_requested;
        cancel.icon_only = layout.compact;
        Scan_Stop_Request stop;
        stop.history = spec.history;
        if (spec.history) stop.open_history_entry = static_cast<uint64_t>(ui->views->history_editor.id);
        stop.segment_target_is_history = reader->retranslation.page == static_cast<int64_t>(UI_Page::History);
        // Where Cancel is, for the frame loop's scan step: a press on it in the frame whose events end the request
        // (the button is not drawn again) is still a stop.
        if (cancel.enabled) {
            // Only the visible part counts as the button. An action rectangle from y 100 to 140
            // under a clip that ends at 120 is recorded 20 high, so a press below the visible area
            // is not taken for a stop.
            Saved_Clip clip = save_clip_rect(ui->renderer);
            recorded.rect = clip.enabled ? intersect_rects(layout.action, clip.rect) : layout.action;
            recorded.page = ui->page;
            // Ties the recorded place to this one request, so that it can be told apart from a
            // later one.
            recorded.request_id = scan->current_request_id;
            recorded.stop = stop;
        } else if (recorded_here) {
            recorded = Scan_Cancel_Button{};
        }
        if (button(ui, layout.action, cancel) && cancel.enabled) cancel_scan_translation(scan, stop);
        hover_tooltip(ui, layout.action, "Cancel this translation");
    } else if (settings.provider_mode == Provider_Mode::Disabled) {
        Button_Spec segment;
        segment.label = "Segment text";
        segment.icon = UI_Icon::Magic;
        segment.selected = true;
        segment.enabled = spec.translate_enabled;
        segment.icon_only = layout.compact;
        // Fires the same Translate action as the normal button; the caller needs no separate case
        // for the Disabled mode.
        if (button(ui, layout.action, segment) && spec.translate_enabled)
            fired[static_cast<size_t>(Translation_Option_Action::Translate)] = true;
        hover_tooltip(ui, layout.action,
                      layout.compact ? tooltip_text("Segment text", segment_text_tooltip) : std::string(segment_text_tooltip));
    } else if (draw_translation_disabled_hint(ui, layout.action, spec.action_label, 0, spec.translate_enabled,
                                              UI_Icon::Magic, layout.compact,
                                              spec.already_translated ? repeat_tooltip : std::string_view())) {
        fired[static_cast<size_t>(Translation_Option_Action::Translate)] = true;
    }

    // The record outlives its request until this panel is drawn again, which gives the frame loop
    // its chance to use it. After that it must go, or a press on the same spot would still count
    // as Cancel.
    if (!running_here && recorded_here) recorded = Scan_Cancel_Button{};

    // 5. Segmentation.
    struct Option { Rect rect; std::string_view label; bool checked; Translation_Option_Action action; bool enabled; };
    const Option segmentation[] = {
        {layout.sentences, "Sentences", spec.segmentation == Text_Segmentation::Sentence, Translation_Option_Action::Sentence,
         spec.segmentation_enabled},
        {layout.newlines, "Newlines", spec.segmentation == Text_Segmentation::Newline, Translation_Option_Action::Newline,
         spec.segmentation_enabled},
        {layout.whole_text, "Whole text", spec.segmentation == Text_Segmentation::Whole_Text,
         Translation_Option_Action::Whole_Text, spec.segmentation_enabled},
    };
    // The check marks come from the spec, not from the click: a click only records the action, and
    // the mark moves once the caller has applied it and passes the new value.
    for (const Option& option : segmentation)
        if (checkbox(ui, option.rect, option.label, option.checked, option.enabled))
            fired[static_cast<size_t>(option.action)] = true;

    // 6. Layout: whole text offers only Above and Left, in the first two places.
    if (spec.segmentation == Text_Segmentation::Whole_Text) {
        // Whole text keeps its source position in a setting of its own, so switching the
        // segmentation back and forth loses neither choice.
        bool above = settings.whole_text_source_position == Whole_Text_Source_Position::Above;
        if (checkbox(ui, layout.line_by_line, "Above", above, spec.options_enabled))
            fired[static_cast<size_t>(Translation_Option_Action::Above)] = true;
        // Fires the same Left as the segmented layouts do; apply_translation_option picks the
        // setting to write from the segmentation it is given.
        if (checkbox(ui, layout.above, "Left", !above, spec.options_enabled))
            fired[static_cast<size_t>(Translation_Option_Action::Left)] = true;
    } else {
        Segmented_Text_Layout current = settings.segmented_text_layout;
        if (checkbox(ui, layout.line_by_line, "Line by line", current == Segmented_Text_Layout::Line_By_Line,
                     spec.options_enabled))
            fired[static_cast<size_t>(Translation_Option_Action::Line_By_Line)] = true;
        if (checkbox(ui, layout.above, "Above", current == Segmented_Text_Layout::Above, spec.options_enabled))
            fired[static_cast<size_t>(Translation_Option_Action::Above)] = true;
        if (checkbox(ui, layout.left, "Left", current == Segmented_Text_Layout::Left, spec.options_enabled))
            fired[static_cast<size_t>(Translation_Option_Action::Left)] = true;
    }

    // Drawn after the checkboxes so that the open list covers them. With defer_list the caller
    // does this itself through draw_translation_target_list, after drawing whatever else the list
    // may overlap.
    if (ui->dropdown.kind == kind && !spec.defer_list) {
        // The rows follow the search typed into the field this frame.
        menu = language_dropdown_menu(kind, layout.target_field, reader->target_language_search, code);
        draw_dropdown_list(ui, menu.spec());
    }

    // 7. One action per frame, by precedence.
    const Translation_Option_Action order[] = {
        Translation_Option_Action::Left,     Translation_Option_Action::Above,    Translation_Option_Action::Line_By_Line,
        Translation_Option_Action::Whole_Text, Translation_Option_Action::Newline, Translation_Option_Action::Sentence,
        Translation_Option_Action::Translate, Translation_Option_Action::Hide_Original,
    };
    for (Translation_Option_Action action : order)
        if (fired[static_cast<size_t>(action)]) return action;
    return Translation_Option_Action::None;
}

// Rebuilds the open target list for callers that set defer_list. When this panel's list is not the
// open one, it returns a default menu, whose kind None both callers read as nothing to do.
static Language_Dropdown_Menu deferred_target_menu(UI_State* ui, Rect target_field,
                                                   const Translation_Options_Spec& spec) {
    Dropdown_Kind kind = spec.history ? Dropdown_Kind::History_Target_Language : Dropdown_Kind::Reader_Target_Language;
    if (!ui->app || !ui->views || ui->dropdown.kind != kind) return Language_Dropdown_Menu{};
    std::string_view code = spec.target_language.empty() ? std::string_view(ui->app->settings.target_language)
                                                         : spec.target_language;
    return language_dropdown_menu(kind, target_field, ui->views->reader.target_language_search, code);
}

// Counterpart of the click step at the start of draw_translation_options, for a deferred list.
// Call it before the controls the list covers handle the same press. A press that hits no row
// changes nothing.
void take_translation_target_click(UI_State* ui, Rect target_field, const Translation_Options_Spec& spec) {
    if (!ui->left_pressed) return;
    Language_Dropdown_Menu menu = deferred_target_menu(ui, target_field, spec);
    if (menu.kind == Dropdown_Kind::None) return;
    int64_t row = dropdown_clicked_row(ui, menu.spec());
    if (row >= 0) commit_dropdown_selection(ui, row);
}

// Builds the menu anew instead of keeping one from the click step, so the rows follow the current
// search text and language.
void draw_translation_target_list(UI_State* ui, Rect target_field, const Translation_Options_Spec& spec) {
    Language_Dropdown_Menu menu = deferred_target_menu(ui, target_field, spec);
    if (menu.kind != Dropdown_Kind::None) draw_dropdown_list(ui, menu.spec());
}

// Handles the layout actions only. Segmentation, Translate and None leave through the default case
// untouched, so a caller can pass on whatever draw_translation_options returned. The segmentation
// argument decides which setting Above and Left write.
void apply_translation_option(UI_State* ui, Translation_Option_Action action, Text_Segmentation segmentation) {
    App* app = ui->app;
    if (!app) return;
    Settings& settings = app->settings;
    bool whole = segmentation == Text_Segmentation::Whole_Text;
    bool changed = false;
    switch (action) {
    case Translation_Option_Action::Line_By_Line:
        // Compared before the write: choosing the layout already in use counts as no change and
        // leaves the scroll position alone.
        changed = settings.segmented_text_layout != Segmented_Text_Layout::Line_By_Line;
        settings.segmented_text_layout = Segmented_Text_Layout::Line_By_Line;
        break;
    case Translation_Option_Action::Above:
        if (whole) {
            changed = settings.whole_text_source_position != Whole_Text_Source_Position::Above;
            settings.whole_text_source_position = Whole_Text_Source_Position::Above;
        } else {
            changed = settings.segmented_text_layout != Segmented_Text_Layout::Above;
            settings.segmented_text_layout = Segmented_Text_Layout::Above;
        }
        break;
    case Translation_Option_Action::Left:
        if (whole) {
            changed = settings.whole_text_source_position != Whole_Text_Source_Position::Left;
            settings.whole_text_source_position = Whole_Text_Source_Position::Left;
        } else {
            changed = settings.segmented_text_layout != Segmented_Text_Layout::Left;
            settings.segmented_text_layout = Segmented_Text_Layout::Left;
        }
        break;
    case Translation_Option_Action::Hide_Original:
        settings.hide_original_text = !settings.hide_original_text;
        changed = true;
        break;
    default:
        return;
    }
    if (!changed || !ui->views) return;
    // A new arrangement moves the rows, so an old scroll offset would point at other text. The
    // result views of both pages are reset, whichever page the action came from; the History
    // offset is a pointer that may be null.
    if (ui->views->areas.history_result.offset) *ui->views->areas.history_result.offset = 0;
    reset_reader_result_view(ui);
    // An open translation edit finds its row again in the new arrangement.
    Segment_Target& edit = ui->views->reader.segment_menu;
    // Hiding or showing the original text shifts the row being edited, and the reset above has
    // just dropped the scroll position, so the panel asks to be brought back into view.
    if (action == Translation_Option_Action::Hide_Original && edit.edit_open) edit.scroll_into_view = true;
}

// Runs the Reader's panel for one frame: it collects the state, draws, then carries out the
// returned action. In spite of the name, a translation starts only when that action is Translate.
void start_translation(UI_State* ui, const Translation_Options_Layout& layout, bool busy) {
    App* app = ui->app;
    if (!app || !ui->views) return;
    // Taken before drawing, so the label and the enabled flags describe the state before this
    // frame's click is carried out.
    Reader_Translate_State state = reader_translate_state(ui, busy);
    Translation_Options_Spec spec;
    spec.segmentation = app->settings.text_segmentation;
    spec.action_label = state.action_label;
    spec.translate_enabled = state.translate_enabled;
    spec.options_enabled = state.options_enabled;
    spec.segmentation_enabled = state.segmentation_enabled;
    spec.already_translated = state.already_translated;
    spec.target_language = app->settings.target_language;
    Translation_Option_Action action = draw_translation_options(ui, layout, spec);
    switch (action) {
    case Translation_Option_Action::Sentence: set_reader_text_segmentation(ui, Text_Segmentation::Sentence); break;
    case Translation_Option_Action::Newline: set_reader_text_segmentation(ui, Text_Segmentation::Newline); break;
    case Translation_Option_Action::Whole_Text: set_reader_text_segmentation(ui, Text_Segmentation::Whole_Text); break;
    case Translation_Option_Action::Translate: reader_translate(ui); break;
    default: break;
    }
    // Called for every action, since those handled by the switch above fall through its default
    // case without effect.
    apply_translation_option(ui, action, app->settings.text_segmentation);
}
