// The update reminder: a small modal window over the main one, shown once when a check found a newer
// release. It runs its own event loop until the user decides (the main frame loop waits meanwhile), with its
// own UI record that shares the main one's fonts, scale and theme. Also the layout and status text of the
// update section on the Settings page's About tab.
#include <algorithm>
#include <cmath>

#include "app/app.h"
#include "app/product.h"
#include "platform/x11_window.h"
#include "ui/pages.h"

namespace {

// Measured in layout units, before the UI scale. The window is created this many units times the
// scale wide and the renderer is scaled by the same factor, so at scale 1.5 it is 960 wide while
// the drawing code still works in 640. Text wraps at 592, which leaves 24 on each side.
constexpr int32_t dialog_width = 640;
// How long the reminder waits for an event before it looks whether the X server has ended.
constexpr int32_t display_check_ms = 100;

// h1 to h5 are the wrapped heights of the title, version line, advice, checkbox label and note, in
// that order down the window. The other values follow from them.
struct Reminder_Layout {
    int32_t h1 = 0, h2 = 0, h3 = 0, h4 = 0, h5 = 0, box_height = 0;
    Rect box{}, later{}, download{};
    int32_t version_y = 0, advice_y = 0, note_y = 0, height = 0;
};

// Runs before the window exists, because the window's height comes from it. With heights 30, 20,
// 16, 16 and 16 the version line is at 66, the advice at 110, the box at 150 (32 tall), the note
// at 186 and the buttons at 226, giving a height of 290.
Reminder_Layout reminder_layout(UI_State* ui, std::string_view version_line) {
    Reminder_Layout l{};
    // The strings, font sizes and wrap widths measured here have to match those in draw_reminder,
    // or text would run into what stands below it.
    l.h1 = text_height_for_size(ui, "An update is available", Font_Size::Large, 592);
    // Without a version line only its height goes; the fixed gaps around it stay.
    l.h2 = version_line.empty() ? 0 : text_height_for_size(ui, version_line, Font_Size::Normal, 592);
    l.h3 = text_height_for_size(ui, "Download the update in your browser, then close Quenlith and run the installer.",
                                Font_Size::Small, 592);
    l.h4 = text_height_for_size(ui, "Don't remind me about updates", Font_Size::Small, 558);
    l.h5 = text_height_for_size(ui, "You can turn reminders back on in Settings > About.", Font_Size::Small, 562);
    l.box_height = std::max(l.h4 + 12, 32);
    l.version_y = l.h1 + 36;
    l.advice_y = l.h1 + l.h2 + 60;
    l.box = Rect{24, l.h1 + l.h2 + l.h3 + 84, 592, l.box_height};
    l.note_y = l.h1 + l.h2 + l.h3 + l.box_height + 88;
    int32_t y = l.h1 + l.h2 + l.h3 + l.box_height + l.h5 + 112;
    // Later ends at 428, and 12 further on Download runs from 440 to 616, the right margin of the
    // text.
    l.later = Rect{316, y, 112, 40};
    l.download = Rect{440, y, 176, 40};
    l.height = y + 64;
    return l;
}

// State of one showing. focus is 0 for the checkbox, 1 for Later and 2 for Download; answer is 0
// while undecided, then 1 for Later or 2 for Download. The cache is separate from the main
// window's because textures belong to the renderer they were made on.
struct Reminder {
    UI_State ui;
    Text_Draw_Cache cache;
    bool dont_remind = false;
    int32_t focus = 1;
    int32_t answer = 0;
    std::string version_line;
    Reminder_Layout layout;
};

// Drawing is also where clicks take effect: the checkbox and buttons report their result as they
// are drawn, and that sets dont_remind, focus or answer. A press therefore has to be stored in the
// UI record before this is called.
void draw_reminder(Reminder* r) {
    UI_State* ui = &r->ui;
    ui->tooltip = Tooltip_Request{};
    const Reminder_Layout& l = r->layout;
    SDL_SetRenderDrawColor(ui->renderer, 0, 0, 0, 255);
    SDL_RenderClear(ui->renderer);
    fill_rect(ui->renderer, Rect{0, 0, dialog_width, l.height}, ui_colour(ui, 2));
    draw_text(ui, ui->renderer, "An update is available", 24, 24, ui_colour(ui, 15), Font_Size::Large, 592);
    if (!r->version_line.empty())
        draw_text(ui, ui->renderer, r->version_line, 24, static_cast<float>(l.version_y), ui_colour(ui, 16),
                  Font_Size::Normal, 592);
    draw_text(ui, ui->renderer, "Download the update in your browser, then close Quenlith and run the installer.", 24,
              static_cast<float>(l.advice_y), ui_colour(ui, 15), Font_Size::Small, 592);
    // A click on the checkbox also brings the keyboard focus to it, so a following Space acts on
    // the same control.
    if (toggle_button(ui, l.box, "Don't remind me about updates", &r->dont_remind, true)) r->focus = 0;
    draw_text(ui, ui->renderer, "You can turn reminders back on in Settings > About.", 54, static_cast<float>(l.note_y),
              ui_colour(ui, 16), Font_Size::Small, 562);
    Button_Spec spec{};
    spec.label = "Later";
    spec.enabled = true;
    if (button(ui, l.later, spec)) r->answer = 1;
    spec.label = "Download update";
    spec.selected = true;
    if (button(ui, l.download, spec)) r->answer = 2;
    // The focus mark is a line one unit high, 3 below the control. Under the checkbox it ends
    // exactly where the note begins, 4 below the box.
    Rect focused = r->focus == 0 ? l.box : r->focus == 1 ? l.later : l.download;
    fill_rect(ui->renderer, Rect{focused.x, focused.y + focused.height + 3, focused.width, 1}, ui_colour(ui, 20));
    SDL_RenderPresent(ui->renderer);
    // The press is used up by this pass; left set, the next redraw would act on it again.
    ui->left_pressed = false;
}

}  // namespace

// Works on a copy and touches no window, so the caller decides what to take over. state.focus must
// be 0, 1 or 2.
Reminder_Answer reminder_key(Reminder_Answer state, SDL_Keycode key, bool shift) {
    Reminder_Answer next = state;
    switch (key) {
    case SDLK_TAB:
        // Going back adds 2 instead of subtracting 1, since the remainder of a negative number is
        // negative in C++: from 0, (0 + 2) % 3 gives 2.
        next.focus = shift ? (state.focus + 2) % 3 : (state.focus + 1) % 3;
        break;
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
        // Enter on the checkbox answers Later and leaves the tick alone; only Space changes it.
        next.answer = state.focus == 2 ? 2 : 1;
        break;
    case SDLK_ESCAPE:
        next.answer = 1;
        break;
    case SDLK_SPACE:
        if (state.focus == 0) next.dont_remind = !state.dont_remind;
        else next.answer = state.focus == 2 ? 2 : 1;
        break;
    default:
        break;
    }
    return next;
}

// Blocks until there is an answer. The result starts as Later with the stored reminder setting, so
// a window that cannot be created changes no setting and opens no browser. The caller stores
// dont_remind and acts on the answer.
Reminder_Answer show_update_dialog(UI_Shell* shell) {
    UI_State* main_ui = &shell->ui;
    Reminder_Answer result{};
    result.dont_remind = shell->app && shell->app->settings.update_reminders_disabled;
    result.answer = 1;
    result.focus = 1;

    auto* r = new Reminder();
    UI_State* ui = &r->ui;
    // The fonts are borrowed from the main UI record, so both ways out empty these fields before
    // the reminder is deleted.
    ui->fonts = main_ui->fonts;
    ui->font_fallbacks = main_ui->font_fallbacks;
    ui->font_path = main_ui->font_path;
    ui->scaled_fonts = main_ui->scaled_fonts;
    ui->scaled_font_fallbacks = main_ui->scaled_font_fallbacks;
    ui->ui_scale = main_ui->ui_scale;
    ui->theme = main_ui->theme;
    ui->app = main_ui->app;
    ui->views = main_ui->views;
    ui->text_cache = &r->cache;
    r->dont_remind = result.dont_remind;
    const Update_State& update = shell->update;
    if (!update.available_version.empty())
        r->version_line = "Available: " + update.available_version + "    Installed: " + std::string(product_version);
    // Needs the fonts, the scale and the version line, so it comes after all of them are set.
    r->layout = reminder_layout(ui, r->version_line);

    // A scale that is zero or negative counts as 1, which keeps the window from having no size.
    float scale = ui->ui_scale > 0 ? ui->ui_scale : 1;
    SDL_PropertiesID props = SDL_CreateProperties();
    SDL_SetStringProperty(props, SDL_PROP_WINDOW_CREATE_TITLE_STRING, "Quenlith update available");
    SDL_SetNumberProperty(props, SDL_PROP_WINDOW_CREATE_WIDTH_NUMBER, static_cast<int64_t>(dialog_width * scale));
    SDL_SetNumberProperty(props, SDL_PROP_WINDOW_CREATE_HEIGHT_NUMBER, static_cast<int64_t>(r->layout.height * scale));
    // Created hidden and shown only once the renderer, its scale and its blend mode are set.
    SDL_SetBooleanProperty(props, SDL_PROP_WINDOW_CREATE_HIDDEN_BOOLEAN, true);
    // SDL accepts a modal window only with a parent, so both properties depend on the main
    // window's existence.
    SDL_SetBooleanProperty(props, SDL_PROP_WINDOW_CREATE_MODAL_BOOLEAN, main_ui->window != nullptr);
    if (main_ui->window) SDL_SetPointerProperty(props, SDL_PROP_WINDOW_CREATE_PARENT_POINTER, main_ui->window);
    SDL_SetNumberProperty(props, SDL_PROP_WINDOW_CREATE_X_NUMBER, SDL_WINDOWPOS_CENTERED);
    SDL_SetNumberProperty(props, SDL_PROP_WINDOW_CREATE_Y_NUMBER, SDL_WINDOWPOS_CENTERED);
    ui->window = SDL_CreateWindowWithProperties(props);
    SDL_DestroyProperties(props);
    ui->renderer = ui->window ? SDL_CreateRenderer(ui->window, nullptr) : nullptr;
    if (!ui->window || !ui->renderer) {
        if (ui->window) SDL_DestroyWindow(ui->window);
        ui->fonts = Font_Set{};
        ui->scaled_fonts = Font_Set{};
        ui->font_fallbacks.clear();
        ui->scaled_font_fallbacks.clear();
        delete r;
        return result;
    }
    // From here on drawing uses layout units, whatever the window's real size.
    SDL_SetRenderScale(ui->renderer, scale, scale);
    SDL_SetRenderDrawBlendMode(ui->renderer, SDL_BLENDMODE_BLEND);
    SDL_ShowWindow(ui->window);
    SDL_RaiseWindow(ui->window);
    SDL_WindowID dialog_id = SDL_GetWindowID(ui->window);
    SDL_WindowID main_id = main_ui->window ? SDL_GetWindowID(main_ui->window) : 0;

    // The loop draws only when an event asks for it, so the first picture is made here.
    draw_reminder(r);
    // Takes events for every window off the queue. Those for the main window go nowhere, apart
    // from a request to close it.
    while (r->answer == 0) {
        SDL_Event event;
        if (!SDL_WaitEventTimeout(&event, display_check_ms)) {
            // After the X server's end SDL waits on without end (its connection stays readable with nothing to
            // read): the reminder ends as its close does, and the frame loop then ends the program.
            if (x11_display_lost()) {
                r->answer = 1;
                break;
            }
            continue;
        }
        bool redraw = false;
        switch (event.type) {
        case SDL_EVENT_QUIT:
            // The flag tells the shell that the program is to quit; the answer only ends this
            // loop.
            shell->quit_from_reminder = true;
            r->answer = 1;
            break;
        case SDL_EVENT_WINDOW_CLOSE_REQUESTED:
            if (event.window.windowID == dialog_id) {
                r->answer = 1;
            } else if (event.window.windowID == main_id) {
                // Closing the main window while the reminder is up counts as quitting the program,
                // whereas closing the reminder is just Later.
                shell->quit_from_reminder = true;
                r->answer = 1;
            }
            break;
        case SDL_EVENT_WINDOW_EXPOSED:
            redraw = event.window.windowID == dialog_id;
            break;
        case SDL_EVENT_KEY_DOWN:
            if (event.key.windowID != dialog_id) break;
            redraw = true;
            // Repeats are ignored, or holding Space would flip the checkbox back and forth and
            // holding Tab would race through the controls.
            if (!event.key.repeat) {
                Reminder_Answer state{r->dont_remind, 0, r->focus};
                Reminder_Answer next = reminder_key(state, event.key.key, (event.key.mod & SDL_KMOD_SHIFT) != 0);
                r->dont_remind = next.dont_remind;
                r->focus = next.focus;
                r->answer = next.answer;
            }
            break;
        case SDL_EVENT_MOUSE_MOTION:
            if (event.motion.windowID != dialog_id) break;
            set_mouse_position(ui, event.motion.x, event.motion.y);
            redraw = true;
            break;
        case SDL_EVENT_MOUSE_BUTTON_DOWN:
            if (event.button.windowID != dialog_id || event.button.button != SDL_BUTTON_LEFT) break;
            set_mouse_position(ui, event.button.x, event.button.y);
            // Seen by the one drawing pass that follows this event, which clears it; left_held
            // lasts until the release.
            ui->left_pressed = true;
            ui->left_held = true;
            ui->click_count = event.button.clicks;
            redraw = true;
            break;
        case SDL_EVENT_MOUSE_BUTTON_UP:
            if (event.button.windowID != dialog_id) break;
            ui->left_held = false;
            redraw = true;
            break;
        default:
            break;
        }
        // Nothing is drawn once a key or a close has answered. The pass itself can also set the
        // answer, which then ends the loop.
        if (redraw && r->answer == 0) draw_reminder(r);
    }
    result.dont_remind = r->dont_remind;
    result.answer = r->answer;
    result.focus = r->focus;

    // The cached text goes before the renderer its textures were made on, and the renderer before
    // its window.
    clear_text_draw_entries(&r->cache);
    clear_document_textures(&r->cache);
    SDL_DestroyRenderer(ui->renderer);
    SDL_DestroyWindow(ui->window);
    // The fonts belong to the main UI record.
    ui->fonts = Font_Set{};
    ui->scaled_fonts = Font_Set{};
    ui->font_fallbacks.clear();
    ui->scaled_font_fallbacks.clear();
    free_frame_arena(&ui->frame);
    delete r;
    return result;
}

// ---- The update section of the About tab ---------------------------------------------------------------------

Update_Section_Layout update_status_text(UI_Shell* shell, int32_t x, int32_t y, int32_t w) {
    // Positions are absolute, starting from x and y, while layout.height is counted from y. With y
    // 100, row 32, and note and status text 16 high, b is 148: the check button is at 220 - 52 =
    // 168, the status at 220 and the download button at 248. The height is 148, or 200 with the
    // download button, leaving 12 free below.
    UI_State* ui = &shell->ui;
    Update_Section_Layout layout{};
    // The lower limit of 1 keeps the wrap width positive in a very narrow column.
    int32_t t = text_height_for_size(ui, "Show update reminders on startup", Font_Size::Small, std::max(w - 34, 1));
    int32_t n = text_height_for_size(ui, "You can still check for updates manually.", Font_Size::Small, std::max(w - 30, 1));
    int32_t row = std::max(t + 12, 32);
    const Update_State& update = shell->update;
    bool disabled = shell->app && shell->app->settings.update_reminders_disabled;
    switch (update.status) {
    case Update_Status::Idle:
        layout.text = disabled ? "Startup update reminders are off." : "Startup update reminders are on.";
        break;
    case Update_Status::Checking: layout.text = "Checking for updates..."; break;
    case Update_Status::Available:
        layout.text = "Version " + update.available_version + " is available (installed: " + std::string(product_version) + ").";
        break;
    case Update_Status::Up_To_Date: layout.text = "You are using the latest available version."; break;
    case Update_Status::No_Release: layout.text = "No release is published for this edition and platform yet."; break;
    case Update_Status::Failed: layout.text = "Could not check for updates. Check your connection and try again."; break;
    }
    // Measured only now because the height depends on which status text was chosen.
    int32_t s = text_height_for_size(ui, layout.text, Font_Size::Small, w);
    layout.toggle = Rect{x, y, w, row};
    layout.note = Rect{x + 30, y + row + 4, std::max(w - 30, 1), n};
    int32_t b = y + n + row;
    layout.check = Rect{x, b + 20, std::min(w, 210), 40};
    layout.status = Rect{x, b + 72, w, s};
    // Without an available release the download rectangle stays empty and takes no height.
    if (update.status == Update_Status::Available) layout.download = Rect{x, b + s + 84, std::min(w, 210), 40};
    layout.height = b + s + 72 - y + 12 + (update.status == Update_Status::Available ? 52 : 0);
    return layout;
}

// ---- Opening links -----------------------------------------------------------------------------------------------

bool open_link(UI_Shell* shell, std::string_view url) {
    // An opener set in the views replaces SDL's entirely, and its result is returned as it is.
    if (shell->views.open_url) return shell->views.open_url(shell->views.data, url);
    // A string_view need not end in a null character, which SDL_OpenURL requires, so the link is
    // copied.
    std::string owned(url);
    return !owned.empty() && SDL_OpenURL(owned.c_str());
}

// Does nothing unless a release is available. An empty link and a browser that fails to open end
// the same way: an error status with an address the user can visit by hand.
void open_update_download(UI_Shell* shell) {
    Update_State& update = shell->update;
    if (update.status != Update_Status::Available) return;
    if (!update.download_url.empty() && open_link(shell, update.download_url)) return;
    if (shell->app)
        set_status(shell->app, App_Status::Error,
                   "Could not open your browser. Visit " + shell->app->settings.update_service_url + "/downloads");
}

// The settings can change only the service address; version, channel and platform are fixed by the
// product constants.
Update_Build current_update_build(const UI_Shell* shell) {
    Update_Build build;
    build.base_url = shell->app ? shell->app->settings.update_service_url : std::string(default_update_service_url());
    build.version = std::string(product_version);
    build.channel = std::string(product_channel);
    build.platform = std::string(product_platform);
    return build;
}

// Meant to be called repeatedly. A new result decides whether a reminder is due, and show_reminder
// then keeps it pending through later calls until nothing stands in its way.
void finish_update_check_step(UI_Shell* shell) {
    Update_State& update = shell->update;
    UI_State* ui = &shell->ui;
    if (take_update_result(&update)) {
        bool disabled = shell->app && shell->app->settings.update_reminders_disabled;
        update.show_reminder = update.status == Update_Status::Available && !disabled;
    }
    // The reminder waits for an open dialog or dropdown, for a translation edit that is changing
    // and for a mouse button still down, so it does not break into any of them.
    if (!update.show_reminder || !ui->window || ui->modal.dialog_open || ui->dropdown.kind != Dropdown_Kind::None)
        return;
    if (shell->views.translation_edit_changing && shell->views.translation_edit_changing(shell->views.data)) return;
    if (ui->left_pressed || ui->left_held) return;
    // Cleared before the dialog runs, so one result leads to at most one reminder, even if its
    // window cannot be created.
    update.show_reminder = false;
    Reminder_Answer answer = show_update_dialog(shell);
    if (shell->app && answer.dont_remind != shell->app->settings.update_reminders_disabled)
        shell->app->settings.update_reminders_disabled = answer.dont_remind;
    // The reminder's loop took the events meanwhile, including any release meant for the main
    // window, so the button state starts afresh.
    ui->left_pressed = false;
    ui->left_held = false;
    // The main window is drawn again over the place where the reminder was.
    ui_request_frame(ui);
    if (answer.answer == 2) open_update_download(shell);
}
