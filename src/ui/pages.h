// The main window's frame and pages: the sidebar with the page tabs, the status line, the interface-scale
// control, the Reader page host, the Settings page, the guard that keeps typed service keys from being lost,
// and the update reminder.
//
// Every procedure here runs on the UI thread, once per frame or on a user's action; none waits for a worker.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>
#include <string>
#include <string_view>

#include "ui/ui_run.h"

// ---- Frame (frame.cpp) ---------------------------------------------------------------------------------

// Draws one frame of the main window (the views' draw_frame hook of the shell).
void draw_frame(UI_Shell* shell);
// The status line and the services notice at the bottom of a logical window of width x height.
void draw_status_line(UI_Shell* shell, int32_t width, int32_t height);
// Leaves the History editor after a save that was started on the way elsewhere: 2 Reader, 3 Vocabulary,
// 4 Settings, 5 quit; other codes only close the editor.
void leave_view_mode(UI_Shell* shell, int32_t code);
// A click on sidebar tab `page`: runs the page-switch guards in their order and switches when all allow.
// True when the page changed.
bool switch_page_from_sidebar(UI_Shell* shell, UI_Page page);
// The interface-scale control's press handling at the start of a Settings frame (see draw_frame).
void resolve_interface_scale_press(UI_Shell* shell, int32_t device_width);
// The main window installs its frame into the shell (hooks and quit guards of the pages).
void install_main_window(UI_Shell* shell);

// ---- Page body and Reader page (reader_page.cpp) -------------------------------------------------------

void draw_page(UI_Shell* shell, int32_t width, int32_t height);
// The Reader page's New: asks "Start a new Reader?" and resets the Reader on OK.
void request_reader_new(UI_Shell* shell);
// The reset of "New" without asking (also for tests).
void reset_reader(UI_Shell* shell);
// Whether the Reader result can be saved now: no scan, a unit with a translation that is not blank, and the
// document's segmentation is the one selected.
bool reader_save_possible(const UI_Shell* shell);
// "Save" (as_new false: over the History capture this result was last saved as) and "Save as new": applies an
// open inline translation edit, then queues the History save with the Reader's source speech in the current
// voice, whose cached recording becomes the capture's audio.
void save_reader_to_history(UI_Shell* shell, bool as_new);
// Whether "New" may start now: no scan, no speech, no pending vocabulary save.
bool reader_new_enabled(const UI_Shell* shell);
bool scan_running(const UI_Shell* shell);

// ---- Settings page (settings_page.cpp) ------------------------------------------------------------------

void draw_settings_page(UI_Shell* shell, int32_t width, int32_t height);

// A card's row of segments (at most three): its height and their rectangles.
struct Settings_Tab_Row {
    int32_t height = 0;
    int32_t count = 0;
    std::array<Rect, 3> segments{};
};
Settings_Tab_Row settings_tab_row_layout(UI_State* ui, Rect card, std::span<const std::string_view> labels);

struct Settings_Page_Layout {
    Rect viewport{};
    int32_t content_height = 0;
    Rect service_card{};
    std::array<Rect, 2> service_segments{};   // "API keys", "Disabled"
    Rect source_card{};
    std::array<Rect, 2> source_segments{};    // "Automatic", "Manual"
    Rect source_anchor{};                     // the source-language drop-down
    Rect note_icon{}, note_text{};            // the spending note (API keys mode only)
    Rect tab_row{};
    std::vector<Rect> tabs;                   // "API key settings", "OpenAI", "About"
    Rect service_area{};
    int32_t service_origin_x = 0, service_origin_y = 0;
    int32_t recommended_extra = 0;            // "Azure AI Speech" needs a second line for its suffix
    Rect preferences{};
    Rect monitor_button{}, repeat_button{}, audio_toggle{}, boundaries_toggle{};
};
Settings_Page_Layout settings_page_layout(UI_Shell* shell, int32_t width, int32_t height, float scroll_offset);

// The service mode and primary providers as the Settings page changes them: the setting, then the router's
// value by an atomic exchange (only when it differs) followed by its epoch; the mode and the translation
// provider also raise the request serial. The translation provider does not change while a scan runs.
void set_settings_provider_mode(UI_Shell* shell, Provider_Mode mode);
void set_settings_primary_translation(UI_Shell* shell, Translation_Service_Provider provider);
void set_settings_primary_speech(UI_Shell* shell, Speech_Service_Provider provider);

// ---- Unsaved credentials (settings_guard.cpp) ----------------------------------------------------------

// True when the caller may leave the Settings page now (asks Save / Don't save / Cancel when keys changed).
bool confirm_leave_settings(UI_Shell* shell);

// ---- Update reminder and the About tab's update section (update_dialog.cpp) -----------------------------

// The reminder's decision: the box's state, the answer (1 later, closed or failed; 2 "Download update") and
// the control that had the focus (0 box, 1 "Later", 2 "Download update").
struct Reminder_Answer {
    bool dont_remind = false;
    int32_t answer = 0;
    int32_t focus = 1;
};
// The reminder's keys as a pure step: Tab and Shift+Tab move the focus, Return and keypad Enter pick the
// focused button ("Later" unless "Download update" has the focus), Escape picks "Later", Space toggles the box
// when it has the focus and otherwise acts as Return.
Reminder_Answer reminder_key(Reminder_Answer state, SDL_Keycode key, bool shift);
// The modal reminder; returns when the user decided, or at once (answer 1) when its window cannot be made.
// A quit or the main window's close sets shell->quit_from_reminder, which the frame loop turns into the
// guarded quit.
Reminder_Answer show_update_dialog(UI_Shell* shell);

struct Update_Section_Layout {
    Rect toggle{}, note{}, check{}, status{}, download{};
    std::string text;
    int32_t height = 0;
};
Update_Section_Layout update_status_text(UI_Shell* shell, int32_t x, int32_t y, int32_t width);
// Opens a link in the user's program for it (browser, mail); false when that failed.
bool open_link(UI_Shell* shell, std::string_view url);
// Opens the available release's download page; on failure the status line names the downloads page.
void open_update_download(UI_Shell* shell);
// This build as the update check sees it.
Update_Build current_update_build(const UI_Shell* shell);
// The frame loop's update step: takes a finished check and shows the reminder once when it may.
void finish_update_check_step(UI_Shell* shell);
