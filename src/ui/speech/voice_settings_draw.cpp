// Drawing the Azure voice settings view: its layout table, the modal box with Close and Refresh, the catalog's
// automatic request and drop of stale catalogs, the three voice drop-downs, the preview text and its buttons.
#include <algorithm>

#include "domain/unicode_properties.h"
#include "ui/speech/voice_settings.h"
#include "ui/views.h"

namespace {

// The modal adds 66 to the measured content height: these 58 plus an 8 px gap at the bottom, which
// the content rectangle takes off again. Change this value and the 66 together, or a box that has
// room for everything starts to scroll.
constexpr int32_t header_height = 58;  // title row and its buttons above the scrolled content

// Null until the views exist. The pointer leads into ui->views, so it is borrowed and must not be
// freed.
Azure_Voice_Settings* state_of(UI_State* ui) { return ui && ui->views ? &ui->views->voice_settings : nullptr; }

// Reads ui->views unchecked, so call it only after state_of has returned a state. A running scan
// counts as busy just as speech work does.
bool work_busy(UI_State* ui) {
    Speech_Controller* speech = ui->views->reader.speech;
    return (speech && speech->busy) || ui->views->scan_busy;
}

// Without a small font the height is a fixed 18, so the layout can still be computed.
int32_t small_height(UI_State* ui, std::string_view text, int32_t width) {
    return ui->fonts.small ? text_height_for_size(ui, text, Font_Size::Small, width) : 18;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", two bytes long,
// counts as one. The text is not validated.
int64_t code_points(std::string_view text) {
    int64_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xc0) != 0x80) n++;
    return n;
}

std::string_view voice_label(UI_State* ui, const Azure_Voice_Settings& state, std::string_view id,
                             std::string_view empty_label) {
    // An empty id stands for no explicit voice. An id the catalog does not hold is shown as it is,
    // so a saved voice stays visible before a catalog has arrived.
    if (id.empty()) return empty_label;
    for (const Catalog_Voice& voice : state.catalog)
        if (voice.short_name == id) return frame_string(ui, voice.display_name);
    return frame_string(ui, id);
}

Dropdown_Spec menu_spec(UI_State* ui, Dropdown_Kind kind, Rect anchor) {
    const Azure_Voice_Menu& menu = azure_voice_menu_data(ui, kind);
    Dropdown_Spec spec;
    spec.kind = kind;
    spec.anchor = anchor;
    spec.items = menu.labels;
    spec.count = int64_t(menu.labels.size());
    spec.selected = menu.selected;
    spec.min_width = 360;
    spec.footer = "Scroll or type to filter";
    spec.empty_text = "No matching voices";
    spec.search_placeholder = voice_search_placeholder;
    // The size stays 0 by 0 without a renderer. The output size is divided by the interface scale
    // because rectangles are in scaled units: 1920 at scale 1.5 gives 1280. A scale of zero or
    // less counts as 1.
    int32_t w = 0, h = 0;
    if (ui->renderer) SDL_GetCurrentRenderOutputSize(ui->renderer, &w, &h);
    float scale = ui->ui_scale > 0 ? ui->ui_scale : 1;
    spec.window_width = int32_t(float(w) / scale);
    spec.window_height = int32_t(float(h) / scale);
    return spec;
}

// A spec that never builds rows: the rows are fetched only while this drop-down is open.
Dropdown_Spec closed_spec(UI_State* ui, Dropdown_Kind kind, Rect anchor) {
    // ui->dropdown.kind holds one kind at a time, so at most one of the three selectors builds its
    // menu in a frame.
    if (ui->dropdown.kind == kind) return menu_spec(ui, kind, anchor);
    Dropdown_Spec spec;
    spec.kind = kind;
    spec.anchor = anchor;
    spec.min_width = 360;
    spec.search_placeholder = voice_search_placeholder;
    return spec;
}

}  // namespace

// ---- Layout ------------------------------------------------------------------------------------------------

Azure_Voice_Layout azure_voice_settings_layout(UI_State* ui, Rect view) {
    // Every position follows from the view's x, y and width; its height is never read, so callers
    // pass 0. content_height is relative to y, so it comes out the same at the origin as at a
    // scrolled position.
    Azure_Voice_Layout l;
    int32_t f = std::max(1, view.width - 32);
    int32_t x = view.x + 16, y = view.y;
    int32_t preview_width = ui->fonts.small ? text_width_for_size(ui, "Preview", Font_Size::Small) : 60;
    int32_t pb = std::max(preview_width + 48, 120);
    // The voice selector takes what the Preview button and a 12 px gap leave: in a view 860 wide f
    // is 828, and with a button of 120 the selector gets 696, so the button ends exactly at the
    // right margin.
    int32_t t = std::max(1, f - pb - 12);
    int32_t h1 = small_height(ui, azure_voice_first_note, f);
    int32_t h2 = small_height(ui, azure_voice_preview_label, f);
    int32_t h3 = small_height(ui, azure_voice_last_note, f);
    l.message_y = y + 4;
    l.label_y[0] = y + 40;
    l.label_y[1] = y + 116;
    l.label_y[2] = y + 192;
    l.default_voice = Rect{x, y + 64, t, 40};
    l.default_preview = Rect{x + t + 12, y + 64, pb, 40};
    l.language = Rect{x, y + 140, f, 40};
    l.override_voice = Rect{x, y + 216, t, 40};
    l.override_preview = Rect{x + t + 12, y + 216, pb, 40};
    l.first_note = Rect{x, y + 266, f, h1};
    // The first note starts at 266 and keeps a gap of 12 below it. It is given at least 18 px, so
    // a one-line note and the fallback height place the rest alike.
    int32_t m = y + 278 + (h1 >= 19 ? h1 : 18);
    l.preview_label = Rect{x, m, f, h2};
    l.preview_text = Rect{x, m + h2 + 8, f, 96};
    int32_t stop_width = ui->fonts.small ? text_width_for_size(ui, "Stop preview", Font_Size::Small) : 90;
    l.stop = Rect{x, m + h2 + 116, std::min(f, std::max(stop_width + 48, 160)), 36};
    l.last_note = Rect{x, m + h2 + 164, f, h3};
    // The last note's offset (164 below the preview label's end) plus its height and a bottom
    // margin of 16. With all three text heights at 18, m is 296 and the total is 296 + 18 + 18 +
    // 180 = 512.
    l.content_height = (m + h2 - y) + h3 + 180;
    return l;
}

// ---- The view ------------------------------------------------------------------------------------------------

void draw_azure_voice_settings(UI_State* ui) {
    Azure_Voice_Settings* state = state_of(ui);
    if (!state || !state->open || !ui->renderer) return;
    App* app = ui->app;
    // 1. Only on the user's Azure speech, and only on the page it was opened on.
    if (!app || app->settings.provider_mode != Provider_Mode::Own_Azure ||
        app->settings.primary_speech_provider != Speech_Service_Provider::Azure || ui->page != state->page) {
        // This happens before dialog_open is set and before anything is drawn, so the frame shows
        // no part of the modal.
        close_azure_voice_inputs(ui);
        return;
    }
    ui->modal.dialog_open = true;
    Speech_Controller* speech = ui->views->reader.speech;
    bool busy = work_busy(ui);

    // 2. The frame: a backdrop, the centered box, title, Close and Refresh.
    int32_t device_w = 0, device_h = 0;
    SDL_GetCurrentRenderOutputSize(ui->renderer, &device_w, &device_h);
    float scale = ui->ui_scale > 0 ? ui->ui_scale : 1;
    int32_t window_w = int32_t(float(device_w) / scale), window_h = int32_t(float(device_h) / scale);
    int32_t box_w = std::max(1, std::min(860, window_w - 32));
    // Measured at the origin first, because the notes wrap to the box width and so the box height
    // can only be known once the width is fixed.
    Azure_Voice_Layout measure = azure_voice_settings_layout(ui, Rect{0, 0, box_w, 0});
    int32_t box_h = std::max(1, std::min(measure.content_height + 66, window_h - 32));
    Rect box{(window_w - box_w) / 2, (window_h - box_h) / 2, box_w, box_h};
    state->box = box;
    ui->modal.dialog = box;
    ui->views->areas.voice_settings_dialog = box;
    // Any clip left by earlier drawing would cut off the backdrop, which has to cover the whole
    // window.
    clear_clip_rect(ui->renderer);
    fill_rect(ui->renderer, Rect{0, 0, window_w, window_h}, 0xa0000000u);
    fill_rect(ui->renderer, box, ui_colour(ui, 1));
    draw_framed_box(ui, box, false, false);

    // Clicks go to the open drop-down first; its rows lie over the content.
    bool dropdown_open = ui->dropdown.kind == Dropdown_Kind::Azure_Voice_Default ||
                         ui->dropdown.kind == Dropdown_Kind::Azure_Voice_Language ||
                         ui->dropdown.kind == Dropdown_Kind::Azure_Voice_Override;
    Rect content{box.x, box.y + header_height, box.width, std::max(box.height - header_height - 8, 1)};
    // Content of 512 in a window 500 high gives a box of 468 and a visible area of 402, so
    // scroll_max is 110. The clamp below pulls the offset back when the window grows or the
    // content gets shorter.
    state->scroll_max = float(std::max(measure.content_height - content.height, 0));
    state->scroll = std::clamp(state->scroll, 0.0f, state->scroll_max);
    Azure_Voice_Layout l = azure_voice_settings_layout(ui, Rect{box.x, content.y - int32_t(state->scroll), box.width, 0});
    if (dropdown_open) {
        Dropdown_Kind kind = ui->dropdown.kind;
        Rect anchor = kind == Dropdown_Kind::Azure_Voice_Default ? l.default_voice
                      : kind == Dropdown_Kind::Azure_Voice_Language ? l.language : l.override_voice;
        // The row is an index into the menu built here, and a negative one means no row was
        // clicked. Despite its name, set_azure_override_voice is called for all three kinds.
        int64_t row = dropdown_clicked_row(ui, menu_spec(ui, kind, anchor));
        if (row >= 0) set_azure_override_voice(ui, kind, row);
    }

    draw_ui_icon(ui, UI_Icon::Speaker, Rect{box.x + 16, box.y + 16, 24, 24}, ui_colour(ui, 15));
    draw_text(ui, ui->renderer, "Azure voices", float(box.x + 48), float(box.y + 16), ui_colour(ui, 15),
              Font_Size::Normal, 0);
    Rect close{box.x + box.width - 16 - 90, box.y + 12, 90, 34};
    Button_Spec close_spec;
    close_spec.label = "Close";
    close_spec.enabled = true;
    close_spec.centered = true;
    if (button(ui, close, close_spec)) {
        // The content clip is set only further down, so returning here leaves no clip to restore.
        close_azure_voice_inputs(ui);
        return;
    }
    Rect refresh{close.x - 8 - 110, box.y + 12, 110, 34};
    Button_Spec refresh_spec;
    refresh_spec.label = state->pending_catalog_id != 0 ? "Loading…" : "Refresh";
    refresh_spec.icon = UI_Icon::Refresh;
    refresh_spec.enabled = state->pending_catalog_id == 0 && !busy;
    if (button(ui, refresh, refresh_spec) && refresh_spec.enabled) request_azure_voice_catalog(ui, true);

    // 3. A catalog of old Azure settings is dropped.
    uint64_t generation = azure_voice_settings_generation(ui);
    // While a request is pending the old catalog stays; the check runs again each frame and drops
    // it once pending_catalog_id is back to 0.
    if (state->catalog_generation != generation && state->pending_catalog_id == 0) {
        // The list must close before its menu and the catalog behind it are cleared.
        if (dropdown_open) close_dropdown(ui);
        clear_azure_voice_menu(&state->menu);
        free_speech_voice_catalog(&state->catalog);
        state->catalog_languages.clear();
        // Makes the request due again in step 4, in this same frame if nothing is running.
        state->catalog_requested = false;
        state->catalog_generation = generation;
    }
    // 4. The catalog is asked for once per settings and again a day later, when nothing else runs.
    uint64_t now = state->now_ms ? state->now_ms() : SDL_GetTicks();
    // A refresh_deadline of 0 means no timed refresh is planned.
    bool due = !state->catalog_requested || (state->refresh_deadline != 0 && now >= state->refresh_deadline);
    // A due request that cannot start yet is tried again on a later frame. Otherwise a frame is
    // booked for the deadline by its distance, since now_ms may be a different clock from SDL's:
    // deadline 5000 at time 3000 wakes the view 2000 ms from now.
    if (due && speech && speech->started && !busy && content.height > 0) request_azure_voice_catalog(ui, false);
    else if (state->refresh_deadline > now) ui_request_frame_at(ui, SDL_GetTicks() + (state->refresh_deadline - now));

    // 5. The content rows, scrolled inside the box.
    Saved_Clip saved = save_clip_rect(ui->renderer);
    set_clip_rect_intersected(ui->renderer, content, saved);
    int32_t x = l.default_voice.x, f = l.language.width;
    std::string_view message = state->message.empty()
        ? std::string_view("Load your region's voices to choose a multilingual default and language overrides.")
        : std::string_view(state->message);
    draw_text(ui, ui->renderer, message, float(x), float(l.message_y), ui_colour(ui, 16), Font_Size::Small, f);
    const char* labels[3] = {"Default voice", "Language for override and preview", "Voice for this language"};
    for (int i = 0; i < 3; i++)
        draw_text(ui, ui->renderer, labels[i], float(x), float(l.label_y[i]), ui_colour(ui, 15), Font_Size::Small, 0);

    const Settings& settings = app->settings;
    std::string_view language = state->preview_language.empty() ? std::string_view("en") : state->preview_language;
    bool have_catalog = !state->catalog.empty();
    std::string_view text = state->preview_text;
    // The limit is in code points, not bytes: 240 two-byte letters pass although they take 480
    // bytes. Text of white space alone does not count.
    bool text_ok = !trim_unicode_white_space(text).empty() && code_points(text) <= 240;
    // 6. What may be pressed now.
    bool voices_enabled = !busy;
    bool previews_enabled = voices_enabled && have_catalog && text_ok;

    std::string_view default_label = voice_label(ui, *state, settings.azure_voice_id, "Auto");
    dropdown_selector(ui, closed_spec(ui, Dropdown_Kind::Azure_Voice_Default, l.default_voice), default_label,
                      voices_enabled, Input_Field::Azure_Default_Search, &state->default_search);
    Button_Spec preview;
    preview.label = "Preview";
    preview.icon = UI_Icon::Speaker;
    preview.enabled = previews_enabled;
    if (button(ui, l.default_preview, preview) && previews_enabled)
        preview_azure_voice_request(ui, settings.azure_voice_id, language, !settings.azure_voice_id.empty());

    std::string language_label = azure_language_label(language);
    // Unlike the two voice selectors, this one also needs a loaded catalog.
    dropdown_selector(ui, closed_spec(ui, Dropdown_Kind::Azure_Voice_Language, l.language),
                      frame_string(ui, language_label), voices_enabled && have_catalog,
                      Input_Field::Azure_Language_Search, &state->language_search);

    bool from_override = false;
    std::string chosen = azure_voice_for_language(settings, language, &from_override);
    std::string_view override_label = "Use default voice";
    for (const Azure_Voice_Override& entry : settings.azure_voice_overrides) {
        // Only the entry's language is turned into a key here, so preview_language must already be
        // in key form to match. The first match wins; an entry with an empty voice id shows
        // "Auto", while no entry shows "Use default voice".
        if (voice_language_key(entry.language, false) != language) continue;
        override_label = voice_label(ui, *state, entry.voice_id, "Auto");
        break;
    }
    dropdown_selector(ui, closed_spec(ui, Dropdown_Kind::Azure_Voice_Override, l.override_voice), override_label,
                      voices_enabled, Input_Field::Azure_Override_Search, &state->override_search);
    if (button(ui, l.override_preview, preview) && previews_enabled) {
        // True only when the voice is the explicitly chosen default, as with the first Preview
        // button; an override or an automatic voice gives false.
        bool configured = !from_override && !chosen.empty();
        preview_azure_voice_request(ui, chosen, language, configured);
    }

    draw_text(ui, ui->renderer, azure_voice_first_note, float(x), float(l.first_note.y), ui_colour(ui, 16),
              Font_Size::Small, f);
    draw_text(ui, ui->renderer, azure_voice_preview_label, float(x), float(l.preview_label.y), ui_colour(ui, 15),
              Font_Size::Small, f);
    Text_Area_Args area;
    area.field = Input_Field::Azure_Voice_Sample;
    area.value = &state->preview_text;
    area.slot = &ui->inputs[size_t(Input_Field::Azure_Voice_Sample)];
    // Must equal the 96 px the layout reserves for preview_text, or the area would no longer fit
    // above the Stop button.
    area.default_height = area.minimum_height = area.maximum_height = 96;
    text_area(ui, l.preview_text, area);
    Button_Spec stop;
    stop.label = "Stop preview";
    stop.icon = UI_Icon::Stop;
    // Also enabled while a preview is only requested, so it can be stopped before it plays.
    stop.enabled = state->pending_preview_id != 0 || ui->views->speech.owners.voice_preview_playing;
    if (button(ui, l.stop, stop) && stop.enabled) stop_azure_voice_preview(ui);
    draw_text(ui, ui->renderer, azure_voice_last_note, float(x), float(l.last_note.y), ui_colour(ui, 16),
              Font_Size::Small, f);
    restore_clip_rect(ui->renderer, saved);

    // The open drop-down's list over everything.
    Dropdown_Kind kind = ui->dropdown.kind;
    if (kind == Dropdown_Kind::Azure_Voice_Default || kind == Dropdown_Kind::Azure_Voice_Language ||
        kind == Dropdown_Kind::Azure_Voice_Override) {
        Rect anchor = kind == Dropdown_Kind::Azure_Voice_Default ? l.default_voice
                      : kind == Dropdown_Kind::Azure_Voice_Language ? l.language : l.override_voice;
        draw_dropdown_list(ui, menu_spec(ui, kind, anchor));
    }
}
