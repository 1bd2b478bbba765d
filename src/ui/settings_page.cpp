// The Settings page: the service mode and the source language on two cards, the spending note, the service
// pages (API keys, OpenAI, About with the update check) and the reading preferences. Every change takes effect
// at once in the App's settings; only the service keys need "Save credentials".
#include <algorithm>
#include <array>
#include <cmath>

#include "app/app.h"
#include "app/product.h"
#include "app/provider_credentials.h"
#include "domain/language_table.h"
#include "domain/unicode_properties.h"
#include "ui/pages.h"
#include "ui/reader/configuration_bar.h"
#include "ui/reader/language_picker.h"
#include "ui/reader/reader_translate.h"

namespace {

// A mouse position far off the window. draw_settings_page puts it in place of the real one while
// the pointer is outside the viewport, so that widgets scrolled out of sight do not react to the
// hover.
constexpr int32_t hidden_mouse = -10000;
// Both notes are measured by settings_page_layout and drawn elsewhere from the same constant, so a
// changed wording moves the content below it without further edits.
constexpr const char* spending_note =
    "Recommended: set spending limits with your API providers to help avoid unexpected charges.";
constexpr const char* credential_store_note =
    "Secrets are kept in the operating-system credential store, never settings.json.";

// The bottom is exclusive: it is the first row below the rect, so adding a gap to it gives the top
// of the next block.
int32_t bottom_of(Rect r) { return r.y + r.height; }

// Falls back to a fixed estimate while the normal font is not loaded, so the layout still gets
// usable widths.
int32_t normal_width_or(UI_State* ui, std::string_view text, int32_t fallback) {
    return ui->fonts.normal ? text_width_for_size(ui, text, Font_Size::Normal) : fallback;
}

// The in_flight flag counts only once the dictionary service has been started; speech_busy applies
// the same rule to its own flag.
bool dictionary_busy(const UI_Shell* shell) { return shell->dictionary.started && shell->dictionary.in_flight; }

bool speech_busy(const UI_Shell* shell) { return shell->speech.started && shell->speech.busy; }

// Switching modes while a request is out would leave it running on a service the user just turned off.
bool service_mode_blocked(const UI_Shell* shell) {
    // A pending save from the reader popup counts as a running request too, although it belongs to
    // neither the scan, the dictionary nor the speech state.
    return scan_running(shell) || dictionary_busy(shell) || speech_busy(shell) ||
           shell->view_state.reader.popup.pending_save_id != 0;
}

// The height "Azure AI Speech" with its recommended suffix needs beyond one line in a column `g` wide.
int32_t recommended_extra(UI_State* ui, int32_t g) {
    // The label and its suffix share a line when they fit beside the Primary box (92 + 14 + 14 wide).
    int32_t label = normal_width_or(ui, "Azure AI Speech", 150) + 8 + text_width_for_size(ui, "(recommended)", Font_Size::Small);
    // With a label of 150 and a suffix of 80 the sum is 238, so the line fits from a column of 370
    // upwards (370 - 28 - 104 = 238) and nothing is added.
    if (label <= g - 28 - 104) return 0;
    // A suffix 16 pixels high adds 12. The result moves the Azure speech fields, the Save button
    // and the note down, and settings_page_layout reserves the same amount in the service area.
    return std::max(text_height_for_size(ui, "(recommended)", Font_Size::Small, 0) - 4, 0);
}

void frame_panel(UI_State* ui, Rect rect) {
    // The second rect is inset by one pixel on each side, hence two less in width and height,
    // which leaves a one-pixel frame.
    fill_outlined_rect(ui->renderer, rect,
                       Rect{rect.x + 1, rect.y + 1, rect.width - 2, rect.height - 2},
                       ui_colour(ui, 5), ui_colour(ui, 2));
}

// True only while the services are on and OpenAI is the primary translation provider; without an
// App it is false. It decides whether the OpenAI tab can be opened and whether its toggle may
// change the setting.
bool openai_tab_allowed(const UI_Shell* shell) {
    const App* app = shell->app;
    return app && app->settings.provider_mode != Provider_Mode::Disabled &&
           app->settings.primary_translation_provider == Translation_Service_Provider::OpenAI;
}

}  // namespace

// ---- Layout ------------------------------------------------------------------------------------------------

Settings_Tab_Row settings_tab_row_layout(UI_State* ui, Rect card, std::span<const std::string_view> labels) {
    // Places up to three segments from left to right inside the card, starting below its title,
    // and wraps to a new row when one would cross the 16-pixel right margin. Only the card's
    // position and width are read, so callers can pass a card whose height is still 0 and fill it
    // in from row.height.
    Settings_Tab_Row row{};
    int32_t x = card.x + 16, y = card.y + 56;
    for (size_t i = 0; i < labels.size() && i < 3; i++) {
        // The fallback estimate is 10 pixels for each byte of the label: "Automatic" gives 90,
        // plus 28 for the box and padding, so 118.
        int32_t width = labels[i].empty() ? 28 : normal_width_or(ui, labels[i], 10 * int32_t(labels[i].size())) + 28;
        // A label wider than the card is cut to the card's inner width, and the width stays at
        // least 1 even in a card narrower than its margins.
        width = std::max(std::min(width, card.width - 32), 1);
        // The first segment never wraps, since a new row would give it no more room. With widths
        // 118 and 88 the second segment spans 146 to 234 from the card's left edge: it fits a card
        // 300 wide (limit 284) but wraps in one 240 wide (limit 224).
        if (i > 0 && x + width > card.x + card.width - 16) {
            x = card.x + 16;
            y += 48;
        }
        row.segments[i] = Rect{x, y, width, 32};
        row.count = static_cast<int32_t>(i + 1);
        x += width + 12;
    }
    // Measured from the last row: 32 for the segment and 18 of space below it. One row gives 56 +
    // 50 = 106, two rows give 154.
    row.height = (y - card.y) + 50;
    return row;
}

// Computes each rect of the page in window coordinates, already shifted by the scroll offset.
// Blocks are stacked from top to bottom through y, so a taller block pushes down what follows. The
// drawing functions repeat some offsets used here, so a change to a page's content must be matched
// in the height reserved for it.
Settings_Page_Layout settings_page_layout(UI_Shell* shell, int32_t width, int32_t height, float scroll) {
    UI_State* ui = &shell->ui;
    App* app = shell->app;
    Settings_Page_Layout l{};
    // The left edge leaves room for the sidebar, 64 wide when collapsed and 230 when open; without
    // an App the open width is used.
    int32_t cx = app && app->settings.sidebar_collapsed ? 64 : 230;
    Configuration_Bar_Layout bar = configuration_bar_layout(ui, width, UI_Page::Settings, false);
    int32_t top_unscrolled = bottom_of(bar.bar) + 12;
    // The offset is cut to whole pixels once, here, so all blocks shift by the same amount and the
    // gaps between them do not change while scrolling.
    int32_t top = top_unscrolled - static_cast<int32_t>(std::trunc(scroll));
    int32_t cw = std::max(width - cx - 16, 1);

    // The two cards.
    bool wide = cw >= 940;
    // In a window 1200 wide with the sidebar open, cw is 1200 - 230 - 16 = 954, so the cards stand
    // side by side: 420 for the service, a gap of 12 and 522 for the source language. Below 940
    // they are stacked at full width.
    l.service_card = Rect{cx, top, wide ? 420 : cw, 0};
    std::array<std::string_view, 2> service_labels = {"API keys", "Disabled"};
    Settings_Tab_Row service = settings_tab_row_layout(ui, l.service_card, service_labels);
    l.service_card.height = service.height;
    l.service_segments = {service.segments[0], service.segments[1]};

    // When stacked, this card starts below the service card, so the height of that one must be set
    // before this line.
    l.source_card = wide ? Rect{cx + 432, top, cw - 432, 0} : Rect{cx, bottom_of(l.service_card) + 12, cw, 0};
    std::array<std::string_view, 2> source_labels = {"Automatic", "Manual"};
    Settings_Tab_Row source = settings_tab_row_layout(ui, l.source_card, source_labels);
    l.source_segments = {source.segments[0], source.segments[1]};
    int32_t segments_right = source.segments[source.count - 1].x + source.segments[source.count - 1].width;
    int32_t inner_right = l.source_card.x + l.source_card.width - 16;
    int32_t segments_top = source.segments[source.count - 1].y;
    int32_t card_height = source.height;
    // The language field goes beside the segments if at least 220 pixels remain there. With the
    // segments ending at 234 in a card 522 wide, 506 - 246 = 260 remain and the field takes them;
    // in a card 400 wide only 138 remain, so it moves below.
    if (inner_right - (segments_right + 12) >= 220) {
        // The field is 40 high and the segments 32, so starting 4 pixels higher centres it on
        // their row.
        l.source_anchor = Rect{segments_right + 12, segments_top - 4, std::min(inner_right - segments_right - 12, 340), 40};
    } else {
        // On its own row the field needs a taller card: its 40 pixels plus the same 18 of space
        // that the segment row leaves below itself.
        l.source_anchor = Rect{l.source_card.x + 16, segments_top + 48, std::min(l.source_card.width - 32, 340), 40};
        card_height = (l.source_anchor.y - l.source_card.y) + 58;
    }
    l.source_card.height = card_height;
    // Side by side, both cards take the height of the taller one so that their lower edges line
    // up.
    if (wide) {
        int32_t tallest = std::max(l.service_card.height, l.source_card.height);
        l.service_card.height = l.source_card.height = tallest;
    }
    // The lower of the two bottoms is right in both arrangements: they are equal side by side, and
    // the source card is the lower one when stacked.
    int32_t y = std::max(bottom_of(l.service_card), bottom_of(l.source_card)) + 12;

    // The spending note.
    if (app && app->settings.provider_mode == Provider_Mode::Own_Azure) {
        // The note is laid out only while the API keys mode is on. Otherwise its rects stay zero,
        // and draw_settings_page takes the zero icon width as the sign to draw nothing.
        int32_t text = text_height_for_size(ui, spending_note, Font_Size::Small, std::max(cw - 32, 1));
        l.note_icon = Rect{cx, y, 22, 22};
        l.note_text = Rect{cx + 32, y, std::max(cw - 32, 1), text};
        // The icon is 22 high, so a single line of text 16 high still advances y by 22 + 12 = 34.
        y += std::max(text, 22) + 12;
    }

    // The service tabs and their page.
    std::array<int32_t, 3> label_widths = {
        ui->fonts.normal ? text_width_for_size(ui, "API key settings", Font_Size::Normal) : 128,
        ui->fonts.normal ? text_width_for_size(ui, "OpenAI", Font_Size::Normal) : 48,
        ui->fonts.normal ? text_width_for_size(ui, "About", Font_Size::Normal) : 40};
    l.tabs = tab_box_layout_widths(cx, y, cw, 42, label_widths);
    l.tab_row = Rect{cx, y, cw, 42};
    y += 42;
    // The service area has 12 pixels of padding on each side. draw_service_pages derives the same
    // inner width from the area, and draw_api_keys_page the same column width g, so the text
    // measured here wraps in the same way when drawn.
    int32_t inner_width = std::max(cw - 24, 1);
    int32_t g = std::max((inner_width - 12) / 2, 1);
    l.recommended_extra = recommended_extra(ui, g);
    // The credential note starts 367 below the page origin, before the extra height, so 379 leaves
    // 12 pixels under its last line.
    int32_t api_keys = std::max(text_height_for_size(ui, credential_store_note, Font_Size::Small, inner_width) + 379, 398) +
                       l.recommended_extra;
    // Called at the origin only to measure the status text; draw_about_page calls it again with
    // the real position, 244 below the page origin, which is the 244 added here.
    int32_t about = update_status_text(shell, 0, 0, inner_width).height + 244;
    // The area fits the taller of the two pages whichever tab is open, so the reading preferences
    // do not jump when the tab changes. The OpenAI card ends 242 below the origin and so always
    // fits within the minimum of 398.
    l.service_area = Rect{cx, y, cw, std::max(api_keys, about) + 24};
    l.service_origin_x = cx + 12;
    l.service_origin_y = y + 12;
    y = bottom_of(l.service_area) + 12;

    // Reading preferences.
    int32_t inner_left = cx + 16, inner = std::max(cw - 32, 1);
    // Both buttons are sized by their "off" label, whatever the current state, so a button keeps
    // its size when it is switched.
    int32_t monitor = std::min(std::max(normal_width_or(ui, "Change monitoring: off", 192) + 28, 220), inner);
    int32_t repeat = std::min(std::max(normal_width_or(ui, "Repeat-translation guard: off", 224) + 28, 252), inner);
    l.monitor_button = Rect{inner_left, y + 56, monitor, 40};
    // At the minimum widths the two buttons need 220 + 12 + 252 + 12 = 496 pixels of inner width
    // to share a row.
    bool side_by_side = monitor + 12 + repeat + 12 <= inner;
    l.repeat_button = side_by_side ? Rect{inner_left + monitor + 12, y + 56, repeat, 40} : Rect{inner_left, y + 108, repeat, 40};
    // A repeat button on its own row takes 40 pixels and a gap of 12, so the toggles move down by
    // 52.
    int32_t toggle_y = y + 108 + (side_by_side ? 0 : 52);
    int32_t toggle_width = std::min(inner, 520);
    // The label wraps in the toggle's width less 34, and the toggle grows with the wrapped text,
    // so a narrow window or a large font does not cut it off.
    auto toggle_height = [&](std::string_view label) {
        return std::max(text_height_for_size(ui, label, Font_Size::Small, std::max(toggle_width - 34, 1)) + 12, 26);
    };
    l.audio_toggle = Rect{inner_left, toggle_y, toggle_width,
                          toggle_height("Save pronunciation audio with new vocabulary by default")};
    l.boundaries_toggle = Rect{inner_left, bottom_of(l.audio_toggle) + 12, toggle_width,
                               toggle_height("Show word boundaries in Japanese, Chinese and Vietnamese")};
    l.preferences = Rect{cx, y, cw, bottom_of(l.boundaries_toggle) + 16 - y};

    // The viewport starts at the unscrolled top, so it stays put while the content moves. It is 12
    // wider than the cards to leave a strip for the scrollbar, and at least 120 high even in a
    // very low window.
    l.viewport = Rect{cx, top_unscrolled, cw + 12, std::max(height - top_unscrolled - 58, 120)};
    // Both ends carry the same scroll shift, so the height does not depend on the offset.
    l.content_height = bottom_of(l.preferences) - top;
    return l;
}

// ---- Service mode and source language -----------------------------------------------------------------------

void set_settings_provider_mode(UI_Shell* shell, Provider_Mode mode) {
    App* app = shell->app;
    // Choosing the current mode again does nothing, so neither the serial nor the router's epoch
    // moves without a real change.
    if (!app || app->settings.provider_mode == mode) return;
    app->settings.provider_mode = mode;
    if (Provider_Router* router = shell->services.router) {
        int32_t value = static_cast<int32_t>(mode);
        if (router->provider_mode.load() != value) {
            // The new value is stored before the epoch goes up, so a thread that sees the new
            // epoch also reads the new mode. Keep this order; the two provider setters below
            // follow it too.
            router->provider_mode.exchange(value);
            router->epoch.fetch_add(1);
        }
    }
    // Raised even when there is no router, because the App's own setting has changed.
    app->request_serial++;
}

void set_settings_primary_translation(UI_Shell* shell, Translation_Service_Provider provider) {
    App* app = shell->app;
    // The provider cannot change during a scan. The Primary box is disabled then as well, but the
    // check here also covers other callers.
    if (!app || scan_running(shell) || app->settings.primary_translation_provider == provider) return;
    app->settings.primary_translation_provider = provider;
    if (Provider_Router* router = shell->services.router) {
        int32_t value = static_cast<int32_t>(provider);
        if (router->primary_translation_provider.load() != value) {
            router->primary_translation_provider.exchange(value);
            router->epoch.fetch_add(1);
        }
    }
    app->request_serial++;
}

void set_settings_primary_speech(UI_Shell* shell, Speech_Service_Provider provider) {
    App* app = shell->app;
    if (!app) return;
    // There is no early return for an equal value: the router is still compared and brought into
    // line with the setting. Unlike the two setters above, this one leaves request_serial alone.
    app->settings.primary_speech_provider = provider;
    if (Provider_Router* router = shell->services.router) {
        int32_t value = static_cast<int32_t>(provider);
        if (router->primary_speech_provider.load() != value) {
            router->primary_speech_provider.exchange(value);
            router->epoch.fetch_add(1);
        }
    }
}

namespace {

void draw_service_mode(UI_Shell* shell, const Settings_Page_Layout& l) {
    UI_State* ui = &shell->ui;
    App* app = shell->app;
    frame_panel(ui, l.service_card);
    draw_icon_title(ui, l.service_card, UI_Icon::Globe, "Translation service", "");
    bool blocked = service_mode_blocked(shell);
    bool has_key = shell->credentials.has_key;
    Provider_Mode mode = app ? app->settings.provider_mode : Provider_Mode::Own_Azure;
    const char* labels[2] = {"API keys", "Disabled"};
    Provider_Mode modes[2] = {Provider_Mode::Own_Azure, Provider_Mode::Disabled};
    for (int i = 0; i < 2; i++) {
        Rect rect = l.service_segments[i];
        // "Disabled" needs no key, so it can be chosen whenever no request is running; "API keys"
        // also needs has_key.
        bool enabled = !blocked && (i == 1 || has_key);
        // With the API keys mode stored but no key present, neither box is checked, so the card
        // does not show a service that cannot be used.
        bool checked = mode == modes[i] && (i == 1 || has_key);
        bool clicked = ui->left_pressed && ui->dropdown.kind == Dropdown_Kind::None && pointer_reaches(ui, rect);
        checkbox(ui, rect, labels[i], checked, enabled);
        if (pointer_reaches(ui, rect) && !page_pointer_blocked(ui)) {
            if (blocked) set_tooltip(ui, "Wait for the current service request to finish before switching modes.", rect);
            else if (i == 0 && !has_key) set_tooltip(ui, "Save at least one provider API key in API key settings first.", rect);
        }
        if (clicked && !blocked) {
            // The press is used up even when the key is missing, so nothing drawn later in this
            // frame reacts to the same click.
            ui->left_pressed = false;
            if (i == 1 || has_key) set_settings_provider_mode(shell, modes[i]);
        }
    }
}

void draw_source_language(UI_Shell* shell, const Settings_Page_Layout& l) {
    UI_State* ui = &shell->ui;
    App* app = shell->app;
    frame_panel(ui, l.source_card);
    draw_icon_title(ui, l.source_card, UI_Icon::Globe, "Source language", "");
    bool busy = scan_running(shell);
    Language_Mode mode = app ? app->settings.language_mode : Language_Mode::Auto;
    const char* labels[2] = {"Automatic", "Manual"};
    Language_Mode modes[2] = {Language_Mode::Auto, Language_Mode::Manual};
    for (int i = 0; i < 2; i++) {
        Rect rect = l.source_segments[i];
        bool clicked = ui->left_pressed && ui->dropdown.kind == Dropdown_Kind::None && pointer_reaches(ui, rect);
        checkbox(ui, rect, labels[i], mode == modes[i], !busy);
        if (clicked && !busy) {
            ui->left_pressed = false;
            // Only a real change raises the serial and forgets the reader's repeat sources: the
            // same text may be read as another language under the new mode, so it must not count
            // as a repeat.
            if (app && app->settings.language_mode != modes[i]) {
                app->settings.language_mode = modes[i];
                app->request_serial++;
                clear_reader_repeat_sources(ui);
            }
        }
    }
    // The manual source language.
    std::string_view code = app ? std::string_view(app->settings.manual_source_language) : std::string_view();
    std::string label;
    // Three cases: no code gives the prompt; a code found in the table gives its name and code,
    // such as "French  (fr)"; a code that is not in the table is still shown as "Saved language
    // (...)", so the stored choice stays visible.
    if (code.empty()) label = "Choose source language";
    else if (int64_t index = target_language_index(code); index >= 0) {
        const Language_Row* row = language_row(index);
        label = std::string(row->name) + "  (" + std::string(code) + ")";
    } else {
        label = "Saved language (" + std::string(code) + ")";
    }
    bool manual = mode == Language_Mode::Manual;
    Language_Dropdown_Menu menu = language_dropdown_menu(Dropdown_Kind::Settings_Source_Language, l.source_anchor,
                                                         shell->view_state.reader.source_language_search, code);
    Dropdown_Spec spec = menu.spec();
    spec.search_placeholder = language_search_placeholder;
    // This handles only the field itself. The open list is drawn at the end of draw_settings_page,
    // above the other content and outside the viewport's clip.
    dropdown_selector(ui, spec, label, manual && !busy, Input_Field::Source_Language_Search,
                      &shell->view_state.reader.source_language_search);
    if (pointer_reaches(ui, l.source_anchor)) {
        if (!manual) {
            set_tooltip(ui, "Select Manual to choose the source language. Automatic detects it from the source text.",
                        l.source_anchor);
        } else if (!busy && ui->dropdown.kind == Dropdown_Kind::None) {
            set_tooltip(ui, "Choose the source language. Search by name or code.", l.source_anchor);
        }
    }
}

// ---- Service pages ------------------------------------------------------------------------------------------------

bool primary_checkbox(UI_Shell* shell, Rect rect, const std::string& key, bool primary) {
    UI_State* ui = &shell->ui;
    bool present = credential_value_present(key);
    bool clicked = ui->left_pressed && ui->dropdown.kind == Dropdown_Kind::None && pointer_reaches(ui, rect);
    // A provider without a key is shown unchecked even if it is the stored primary one.
    checkbox(ui, rect, "Primary", present && primary, present && !scan_running(shell));
    if (clicked && present && !scan_running(shell)) {
        ui->left_pressed = false;
        return true;
    }
    return false;
}

// The input edits the given string in place, and its state lives in the slot numbered by the
// field. Each Input_Field must therefore belong to one input only.
void key_field(UI_Shell* shell, Rect rect, Input_Field field, std::string* value, bool masked,
               std::string_view placeholder) {
    UI_State* ui = &shell->ui;
    Text_Input_Args args{};
    args.field = field;
    args.value = value;
    args.slot = &ui->inputs[static_cast<size_t>(field)];
    args.masked = masked;
    args.placeholder = placeholder;
    text_input(ui, rect, args);
}

// A section heading with "Configure either provider or both" beside it: at the usual offset, or after the
// measured heading when the heading is wider in the font in use (a larger UI scale or another system font).
static void draw_heading_with_subtitle(UI_State* ui, std::string_view heading, int32_t offset, int32_t x0, int32_t y,
                                       int32_t width) {
    draw_text(ui, ui->renderer, heading, float(x0), float(y), ui_colour(ui, 15), Font_Size::Normal, 0);
    offset = std::max(offset, text_width_for_size(ui, heading, Font_Size::Normal) + 8);
    draw_text(ui, ui->renderer, "Configure either provider or both", float(x0 + offset), float(y + 4), ui_colour(ui, 16),
              Font_Size::Small, std::max(width - offset, 1));
}

// Draws two rows of provider cards in two columns of width g, then the Save button and the note.
// The offsets are fixed from y0; extra is added to everything from the Azure speech fields down.
// settings_page_layout reserves the height for them, so both must change together.
void draw_api_keys_page(UI_Shell* shell, int32_t x0, int32_t y0, int32_t width, int32_t extra) {
    UI_State* ui = &shell->ui;
    App* app = shell->app;
    Provider_Credentials& keys = shell->credentials.edited;
    int32_t g = std::max((std::max(width, 1) - 12) / 2, 1);
    draw_heading_with_subtitle(ui, "Translation services", 202, x0, y0, width);

    // Translation: OpenAI left, Azure Translator right.
    Rect left{x0, y0 + 24, g, 124}, right{x0 + g + 12, y0 + 24, g, 124};
    frame_panel(ui, left);
    frame_panel(ui, right);
    draw_recommended_label(ui, left, "OpenAI", "Document translation and dictionary", true);
    draw_recommended_label(ui, right, "Azure Translator", "", false);
    Translation_Service_Provider translation =
        app ? app->settings.primary_translation_provider : Translation_Service_Provider::Azure;
    // Both Primary boxes are 92 wide and end 12 pixels before their card's right edge. The right
    // card starts at x0 + g + 12, so its box starts at x0 + g + 12 + g - 104 = x0 + 2g - 92.
    if (primary_checkbox(shell, Rect{x0 + g - 104, y0 + 29, 92, 32}, keys.openai_api_key,
                         translation == Translation_Service_Provider::OpenAI))
        set_settings_primary_translation(shell, Translation_Service_Provider::OpenAI);
    if (primary_checkbox(shell, Rect{x0 + 2 * g - 92, y0 + 29, 92, 32}, keys.azure_translator_key,
                         translation == Translation_Service_Provider::Azure))
        set_settings_primary_translation(shell, Translation_Service_Provider::Azure);
    key_field(shell, Rect{x0 + 14, y0 + 89, g - 28, 34}, Input_Field::OpenAI_Key, &keys.openai_api_key, true,
              "API key");
    key_field(shell, Rect{x0 + g + 26, y0 + 70, g - 28, 32}, Input_Field::Translator_Key, &keys.azure_translator_key,
              true, "API key");
    key_field(shell, Rect{x0 + g + 26, y0 + 108, g - 28, 32}, Input_Field::Translator_Region,
              &keys.azure_translator_region, false, "Region (optional for global resources)");

    fill_rect(ui->renderer, Rect{x0, y0 + 158, width, 1}, ui_colour(ui, 3));
    draw_heading_with_subtitle(ui, "Optional text-to-speech services", 294, x0, y0 + 163, width);

    // Speech: ElevenLabs left, Azure AI Speech right.
    Rect speech_left{x0, y0 + 189, g, 124 + extra}, speech_right{x0 + g + 12, y0 + 189, g, 124 + extra};
    frame_panel(ui, speech_left);
    frame_panel(ui, speech_right);
    draw_recommended_label(ui, speech_left, "ElevenLabs", "ElevenLabs key: Voices = Read; Text to Speech = Access", false);
    draw_recommended_label(ui, speech_right, "Azure AI Speech", "", true);
    Speech_Service_Provider speech = app ? app->settings.primary_speech_provider : Speech_Service_Provider::Azure;
    if (primary_checkbox(shell, Rect{x0 + g - 104, y0 + 194, 92, 32}, keys.elevenlabs_api_key,
                         speech == Speech_Service_Provider::ElevenLabs))
        set_settings_primary_speech(shell, Speech_Service_Provider::ElevenLabs);
    if (primary_checkbox(shell, Rect{x0 + 2 * g - 92, y0 + 194, 92, 32}, keys.azure_speech_key,
                         speech == Speech_Service_Provider::Azure))
        set_settings_primary_speech(shell, Speech_Service_Provider::Azure);
    key_field(shell, Rect{x0 + 14, y0 + 254, g - 28, 34}, Input_Field::ElevenLabs_Key, &keys.elevenlabs_api_key, true,
              "API key");
    // The Azure fields move down by extra to stay clear of the suffix when it takes a second line;
    // the ElevenLabs field on the left keeps its place.
    key_field(shell, Rect{x0 + g + 26, y0 + 235 + extra, g - 28, 32}, Input_Field::Speech_Key, &keys.azure_speech_key,
              true, "API key");
    key_field(shell, Rect{x0 + g + 26, y0 + 273 + extra, g - 28, 32}, Input_Field::Speech_Region,
              &keys.azure_speech_region, false, "Region (for example: canadacentral)");

    Button_Spec save{};
    save.label = "Save credentials";
    save.style = 5;
    // Saving waits for a running scan to end, as do the Primary boxes, so the credentials are not
    // replaced from this page in the middle of one.
    save.enabled = !scan_running(shell);
    if (button(ui, Rect{x0, y0 + extra + 323, 180, 40}, save) && app) {
        ui->left_pressed = false;
        leave_active_input(ui);
        save_provider_credentials(app, &shell->credentials);
    }
    draw_text(ui, ui->renderer, credential_store_note, float(x0), float(y0 + extra + 367), ui_colour(ui, 16),
              Font_Size::Small, std::max(width, 1));
}

void draw_openai_page(UI_Shell* shell, int32_t u, int32_t y, int32_t width) {
    UI_State* ui = &shell->ui;
    App* app = shell->app;
    Rect card{u, y + 24, std::max(width, 320), 218};
    frame_panel(ui, card);
    draw_icon_title(ui, card, UI_Icon::Magic, "Document translation", "OpenAI");
    // This is the card's width less 18 on each side. The card is at least 320 wide, so below 321
    // the result is fixed at 320 - 36 = 284.
    int32_t toggle_width = width < 321 ? 284 : width - 36;
    // The toggle works on a copy, so the setting changes only through the checks below, and the
    // copy gives it something to write to when there is no App.
    bool value = app && app->settings.clean_hyphenated_line_breaks;
    bool before = value;
    toggle_button(ui, Rect{u + 18, y + 90, toggle_width, 34}, "Clean hyphenated line breaks before translation", &value,
                  !scan_running(shell));
    // The conditions are tested again at the moment of the change. The option affects how the text
    // is prepared for translation, so a change also raises the serial and clears the repeat
    // sources, which lets the same text be translated again.
    if (app && value != before && openai_tab_allowed(shell) && !scan_running(shell)) {
        app->settings.clean_hyphenated_line_breaks = value;
        app->request_serial++;
        clear_reader_repeat_sources(ui);
    }
    draw_text(ui, ui->renderer, "OpenAI joins words split across lines and keeps genuine hyphenated words.",
              float(u + 18), float(y + 141), ui_colour(ui, 16), Font_Size::Small, toggle_width);
    draw_text(ui, ui->renderer, "For example, no- / tion becomes notion; well- / known stays well-known.",
              float(u + 18), float(y + 172), ui_colour(ui, 16), Font_Size::Small, toggle_width);
}

void draw_about_page(UI_Shell* shell, int32_t u, int32_t y, int32_t width) {
    UI_State* ui = &shell->ui;
    App* app = shell->app;
    draw_text(ui, ui->renderer, product_name, float(u), float(y), ui_colour(ui, 15), Font_Size::Large, 0);
    draw_text(ui, ui->renderer, product_version_label, float(u), float(y + 44), ui_colour(ui, 16), Font_Size::Normal, 0);
    draw_text(ui, ui->renderer, "Support", float(u), float(y + 96), ui_colour(ui, 16), Font_Size::Small, 0);
    std::string email(product_support_email);
    // The link is as wide as its text plus 8, at least 40, and never wider than the page.
    int32_t link_width = std::min(std::max(text_width_for_size(ui, email, Font_Size::Normal) + 8, 40), std::max(width, 1));
    if (link_button(ui, Rect{u, y + 120, link_width, 32}, email, frame_string(ui, "Email " + email))) {
        ui->left_pressed = false;
        // The link is opened first and the App is tested after, so it works without an App too. If
        // opening fails, the status message carries the address so the user can still copy it by
        // hand; the website link below does the same.
        if (!open_link(shell, "mailto:" + email) && app)
            set_status(app, App_Status::Error, "Could not open your email app. Contact " + email);
    }
    draw_text(ui, ui->renderer, "Website", float(u), float(y + 176), ui_colour(ui, 16), Font_Size::Small, 0);
    std::string site(product_website);
    link_width = std::min(std::max(text_width_for_size(ui, site, Font_Size::Normal) + 8, 40), std::max(width, 1));
    if (link_button(ui, Rect{u, y + 200, link_width, 32}, site, site)) {
        ui->left_pressed = false;
        if (!open_link(shell, site) && app) set_status(app, App_Status::Error, "Could not open your browser. Visit " + site);
    }

    // The update section.
    Update_Section_Layout section = update_status_text(shell, u, y + 244, width);
    // The setting stores the opposite of what the toggle shows, so it is inverted here and again
    // when written back. Without an App the toggle shows reminders as on.
    bool reminders = !(app && app->settings.update_reminders_disabled);
    bool before = reminders;
    toggle_button(ui, section.toggle, "Show update reminders on startup", &reminders, true);
    if (app && reminders != before) {
        ui->left_pressed = false;
        app->settings.update_reminders_disabled = !reminders;
        // Turning reminders off also hides one that is already showing; turning them on does not
        // bring it back.
        if (!reminders) shell->update.show_reminder = false;
    }
    draw_text(ui, ui->renderer, "You can still check for updates manually.", float(section.note.x),
              float(section.note.y), ui_colour(ui, 16), Font_Size::Small, section.note.width);
    // A job that exists means that a check is running, so the button is disabled and a second
    // check cannot be started over the first.
    bool checking = shell->update.job != nullptr;
    Button_Spec check{};
    check.label = checking ? "Checking..." : "Check for updates";
    check.icon = UI_Icon::Refresh;
    check.enabled = !checking;
    if (button(ui, section.check, check)) {
        ui->left_pressed = false;
        // If the check cannot even start, the status becomes Failed at once. section.text was
        // built before this point, so the new state appears in the text with the next drawing.
        if (!start_update_check(&shell->update, Http_Transport{}, current_update_build(shell)))
            shell->update.status = Update_Status::Failed;
    }
    draw_text(ui, ui->renderer, section.text, float(section.status.x), float(section.status.y), ui_colour(ui, 16),
              Font_Size::Small, section.status.width);
    if (shell->update.status == Update_Status::Available) {
        Button_Spec download{};
        download.label = "Download update";
        download.enabled = true;
        if (button(ui, section.download, download)) {
            ui->left_pressed = false;
            open_update_download(shell);
        }
    }
}

void draw_service_pages(UI_Shell* shell, const Settings_Page_Layout& l) {
    UI_State* ui = &shell->ui;
    Settings_Service_Page& page = shell->view_state.settings_service_page;
    bool openai = openai_tab_allowed(shell);
    // The OpenAI page can lose its permission while it is open, for instance when another primary
    // provider is chosen. It then falls back to the API keys without asking, since there is no tab
    // left to stay on.
    if (page == Settings_Service_Page::OpenAI && !openai) page = Settings_Service_Page::API_Keys;
    std::array<Tab_Spec, 3> tabs = {Tab_Spec{"API key settings", true}, Tab_Spec{"OpenAI", openai},
                                    Tab_Spec{"About", true}};
    Tab_Box_Geometry geometry{};
    geometry.box = l.service_area;
    geometry.content = l.service_area;
    geometry.tabs = l.tabs;
    int64_t selected = page == Settings_Service_Page::API_Keys ? 0 : page == Settings_Service_Page::OpenAI ? 1 : 2;
    // The box must begin at the tab row, 42 pixels above the service area, so that the frame takes
    // in the tabs as well as the page.
    Rect area_with_tabs{l.tab_row.x, l.tab_row.y, l.tab_row.width, bottom_of(l.service_area) - l.tab_row.y};
    geometry.box = area_with_tabs;
    int64_t chosen = draw_tab_box(ui, geometry, tabs, selected);
    // A page change can be refused by confirm_leave_settings. On consent the active input is left
    // before page changes, and the switch below already draws the new page in this frame.
    if (chosen != selected) {
        if (confirm_leave_settings(shell)) {
            leave_active_input(ui);
            page = chosen == 0 ? Settings_Service_Page::API_Keys
                   : chosen == 1 ? Settings_Service_Page::OpenAI
                                 : Settings_Service_Page::About;
        } else {
            // The first call ran before the answer was known, so the tab box is drawn once more
            // over it with the old tab still selected.
            draw_tab_box(ui, geometry, tabs, selected);
        }
    }
    int32_t inner = std::max(l.service_area.width - 24, 1);
    switch (page) {
    case Settings_Service_Page::API_Keys:
        draw_api_keys_page(shell, l.service_origin_x, l.service_origin_y, inner, l.recommended_extra);
        break;
    case Settings_Service_Page::OpenAI:
        draw_openai_page(shell, l.service_origin_x, l.service_origin_y, inner);
        break;
    case Settings_Service_Page::About:
        draw_about_page(shell, l.service_origin_x, l.service_origin_y, inner);
        break;
    }
}

void draw_reading_preferences(UI_Shell* shell, const Settings_Page_Layout& l) {
    UI_State* ui = &shell->ui;
    App* app = shell->app;
    frame_panel(ui, l.preferences);
    draw_icon_title(ui, l.preferences, UI_Icon::Settings, "Reading preferences", "");
    // The controls below read and write the settings directly, so without an App only the empty
    // panel and its title are drawn.
    if (!app) return;
    Settings& settings = app->settings;
    Button_Spec monitor{};
    monitor.label = settings.monitor_enabled ? "Change monitoring: on" : "Change monitoring: off";
    monitor.selected = settings.monitor_enabled;
    monitor.enabled = true;
    if (button(ui, l.monitor_button, monitor)) {
        ui->left_pressed = false;
        settings.monitor_enabled = !settings.monitor_enabled;
        // The change detector starts over: no baseline, no candidate.
        shell->last_monitor_capture_ms = 0;
        reset_change_detector(shell);
    }
    Button_Spec repeat{};
    repeat.label = settings.prevent_repeat_translations ? "Repeat-translation guard: on" : "Repeat-translation guard: off";
    repeat.selected = settings.prevent_repeat_translations;
    // The guard cannot be switched during a scan, so its rule stays the same for the whole run;
    // change monitoring can be switched at any time.
    repeat.enabled = !scan_running(shell);
    if (button(ui, l.repeat_button, repeat)) {
        ui->left_pressed = false;
        settings.prevent_repeat_translations = !settings.prevent_repeat_translations;
    }
    // These two toggles write straight into the settings and need no further step, unlike the
    // buttons above, which flip their value by hand.
    toggle_button(ui, l.audio_toggle, "Save pronunciation audio with new vocabulary by default",
                  &settings.save_audio_with_vocabulary_default, true);
    toggle_button(ui, l.boundaries_toggle, "Show word boundaries in Japanese, Chinese and Vietnamese",
                  &settings.show_word_boundaries, true);
    if (pointer_reaches(ui, l.boundaries_toggle) && !page_pointer_blocked(ui))
        set_tooltip(ui,
                    "Underline individual words in Reader and History. Runs locally and applies immediately, "
                    "including to existing results. Copied text stays unchanged.",
                    l.boundaries_toggle);
}

}  // namespace

// ---- The page ----------------------------------------------------------------------------------------------

void draw_settings_page(UI_Shell* shell, int32_t width, int32_t height) {
    UI_State* ui = &shell->ui;
    App* app = shell->app;
    Page_Scroll& scroll = shell->view_state.settings_scroll;

    // 1. Header.
    draw_configuration_bar(ui, width, UI_Page::Settings, false);
    draw_large_label(ui, "Settings", configuration_bar_rect(ui, width).title);

    // 2. Scrollbar over the content laid out at the top, then the layout at the current offset.
    Settings_Page_Layout top = settings_page_layout(shell, width, height, 0);
    // The track takes the last 7 of the 12 extra pixels in the viewport, which leaves 5 between it
    // and the cards.
    Rect track{top.viewport.x + top.viewport.width - 7, top.viewport.y, 7, top.viewport.height};
    float total = static_cast<float>(top.content_height);
    Scrollbar_Geometry bar = scrollbar_layout(ui, track, static_cast<float>(top.viewport.height), total, &scroll.offset,
                                              &scroll.dragging, &scroll.grab);
    bool scrolls = total > static_cast<float>(top.viewport.height);
    scroll.largest = bar.largest;
    Settings_Page_Layout l = settings_page_layout(shell, width, height, scroll.offset);

    // 3. An open source-language list whose anchor left the viewport closes; else its clicked row first.
    if (ui->dropdown.kind == Dropdown_Kind::Settings_Source_Language) {
        // A partly hidden anchor counts as gone too: the overlap must equal the whole field, or
        // the list would hang from a field cut off by the viewport's edge.
        if (intersect_rects(l.source_anchor, l.viewport) != l.source_anchor) {
            close_dropdown(ui);
        } else {
            Language_Dropdown_Menu menu = language_dropdown_menu(Dropdown_Kind::Settings_Source_Language, l.source_anchor,
                                                                 shell->view_state.reader.source_language_search,
                                                                 app ? app->settings.manual_source_language : "");
            Dropdown_Spec spec = menu.spec();
            spec.window_width = width;
            // The list gets 42 pixels less than the window's height. The drawing at the end uses
            // the same limits, and both must agree or a click would pick another row than the one
            // shown.
            spec.window_height = height - 42;
            int64_t row = dropdown_clicked_row(ui, spec);
            if (row >= 0) commit_dropdown_selection(ui, row);
        }
    }

    // 4. Only the viewport takes the mouse; the content is clipped to it.
    int32_t saved_x = ui->mouse_x, saved_y = ui->mouse_y;
    bool saved_click = ui->left_pressed;
    bool inside = rect_contains(l.viewport, ui->mouse_x, ui->mouse_y);
    if (!inside) {
        ui->left_pressed = false;
        // During a drag of the scrollbar the real position is kept even outside the viewport; the
        // press is still withheld from the content.
        if (!scroll.dragging) ui->mouse_x = ui->mouse_y = hidden_mouse;
    }
    Saved_Clip clip = save_clip_rect(ui->renderer);
    // The new clip is cut to the one already in force, so the page cannot draw outside an area set
    // by its caller.
    set_clip_rect_intersected(ui->renderer, l.viewport, clip);

    // 5-10. Cards, note, service pages, preferences.
    draw_service_mode(shell, l);
    draw_source_language(shell, l);
    if (l.note_icon.width > 0) {
        draw_ui_icon(ui, UI_Icon::Warning, l.note_icon, ui_colour(ui, 25));
        draw_text(ui, ui->renderer, spending_note, float(l.note_text.x), float(l.note_text.y), ui_colour(ui, 25),
                  Font_Size::Small, l.note_text.width);
    }
    draw_service_pages(shell, l);
    draw_reading_preferences(shell, l);

    // 11. Clip and mouse back; the scrollbar; the open list last.
    restore_clip_rect(ui->renderer, clip);
    ui->mouse_x = saved_x;
    ui->mouse_y = saved_y;
    // Outside the viewport the press was only withheld, so it is given back to whatever is handled
    // next. Inside, it stays as the widgets left it; restoring it would let one click act twice.
    if (!inside) ui->left_pressed = saved_click;
    if (scrolls) draw_scrollbar(ui, track, bar, scroll.dragging);
    // The viewport and thumb are kept for use after this call; the thumb is an empty rect when
    // everything fits and no scrollbar is drawn.
    shell->view_state.settings_viewport = Page_Viewport{l.viewport, scrolls ? bar.thumb : Rect{}};
    // The state is tested again because the list may have opened or closed since step 3, and the
    // menu is rebuilt so that it shows the current search text and chosen language.
    if (ui->dropdown.kind == Dropdown_Kind::Settings_Source_Language) {
        Language_Dropdown_Menu menu = language_dropdown_menu(Dropdown_Kind::Settings_Source_Language, l.source_anchor,
                                                             shell->view_state.reader.source_language_search,
                                                             app ? app->settings.manual_source_language : "");
        Dropdown_Spec spec = menu.spec();
        spec.window_width = width;
        spec.window_height = height - 42;
        draw_dropdown_list(ui, spec);
    }
}
