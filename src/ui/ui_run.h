// The UI main procedure: window set-up, the frame loop with its central event handling, the click-through
// overlay over the capture region, and the teardown that runs on every way out.
//
// `ui_run` is called once by start-up on the main thread, which becomes the UI thread: the only thread that
// touches SDL objects, the UI record and the status line. It builds the `UI_Shell` (the toolkit's `UI_State`
// plus what the shell owns), runs frames until the user quits, and tears everything down through
// `ui_destroy`, which copes with a record in any stage of set-up and is also run after a failed set-up step.
//
// Controllers that other parts of the program add (scan, dictionary, speech, the update check) join at their
// places in set-up, frame and teardown; a missing one is simply skipped. Guards that may refuse a quit
// (unsaved service keys, an open translation edit, the vocabulary and History editors) are slots filled by
// the views that own them; an empty slot never refuses.
//
// Everything here runs on the UI thread unless said otherwise.
#pragma once

#include <SDL3/SDL.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/dictionary_controller.h"
#include "app/provider_credentials.h"
#include "app/scan_controller.h"
#include "app/speech_controller.h"
#include "domain/capture/change_detection.h"
#include "providers/http_transport.h"
#include "providers/providers.h"
#include "providers/update_check.h"
#include "ui/toolkit/toolkit.h"
#include "ui/views.h"

struct App;
struct X11_Gl_Preload;
struct X11_Key_Watch;
struct X11_Top_Windows;

// =====================================================================================================
// Records
// =====================================================================================================

// What start-up hands to the UI besides the App. The pointers stay owned by start-up and outlive ui_run.
struct UI_Run_Services {
    Azure_Client* azure_translation = nullptr;   // also carries the Azure Speech key and region
    Azure_Client* azure_dictionary = nullptr;
    OpenAI_Client* openai_translation = nullptr;
    OpenAI_Client* openai_dictionary = nullptr;
    ElevenLabs_Client* elevenlabs = nullptr;     // takes the ElevenLabs key
    Provider_Router* router = nullptr;
    Credential_Store credential_store;            // copied into the UI record
    Http_Transport anki_transport;               // the AnkiConnect transport, copied into the UI record
    std::string program_folder;                  // where "assets/icons" is looked for; empty = built-in icons
    X11_Gl_Preload* gl_preload = nullptr;        // the OpenGL driver being loaded meanwhile; finished (not freed)
                                                 // once the main window's renderer holds the driver
};

// Set-up steps that can fail, in their order.
enum class UI_Setup_Step : int32_t {
    TTF_Init = 0,
    SDL_Init,
    Main_Window,
    Window_Icon,      // reported, then set-up goes on
    Font_File,
    Fonts,
    Overlay,          // the program goes on without an overlay
    Scan_Worker,
    Speech_Worker,
    Dictionary_Worker,
};

// Test seams of ui_run; every slot may be empty and the shipped program passes none.
struct UI_Run_Hooks {
    void* data = nullptr;
    // True makes `step` fail the way it fails on its own.
    bool (*fail)(void* data, UI_Setup_Step step) = nullptr;
    // Called at the start of every frame, before the events are polled (tests push events or quit here).
    void (*frame)(void* data, struct UI_Shell* shell) = nullptr;
    // Called after each set-up step with the step's name (benchmarks time the way to the first frame).
    void (*setup_step)(void* data, const char* step) = nullptr;
};

// The click-through window over the capture region: one of the border's set of windows that no manager takes on
// (a 32-bit ARGB window, shown only under a compositing manager), showing a picture that SDL's software renderer
// draws and that is sent to the X server only when what it shows changed. It may be missing (window 0): then the
// border alone marks the region.
struct Overlay_Window {
    uint32_t window = 0;              // its number in the border's set (`Capture_Boundary::windows`); 0: none
    SDL_Surface* picture = nullptr;   // what it shows: premultiplied ARGB, the window's size
    SDL_Renderer* renderer = nullptr; // SDL's software renderer on `picture`
    bool shown = false;
    Rect placed{};                    // screen rectangle it was last placed at
    bool pictured = false;            // the window shows the picture of `pictured_region` and `pictured_boxes`
    Rect pictured_region{};           // at the UI scale `pictured_scale`
    float pictured_scale = 0;
    std::vector<Rect> pictured_boxes; // the saved words' boxes, in the picture's pixels
    std::vector<Rect> boxes;          // this pass's boxes (kept for its memory)
};

// What frames the capture region from outside: four strips (top, bottom, left, right) while the windows of the screen
// are not composited, a single window around the region whose inside is transparent while they are (compositors draw
// shadows around windows, and a strip's shadow would fall inside the region). Both are placed; the set shows the one
// that suits the state and switches at its change. Its set of windows holds the overlay's window too.
struct Capture_Boundary {
    X11_Top_Windows* windows = nullptr;  // owned: the border's and the overlay's windows and their connection
    bool created = false;    // the set exists
    uint32_t strips[4] = {}; // numbers in the set; 0: not made yet
    uint32_t frame = 0;      // 0: not made yet, or it cannot be (no ARGB visual: the strips then show either way)
    bool frame_tried = false;
    bool shown = false;
    Rect region{};           // the region they were last placed around
};

// The main window's bounds in its normal state, from readings of the server's (x11_window_shown), which give its
// state and geometry at one moment; SDL's reports will not do (a geometry may come between a "restored" and a
// "maximized" that were one step apart). A window manager changes a window's state and its geometry in separate
// steps, in either order, and one starved of its processor can take a while between them: a reading in its normal
// state counts once the next pass reads the same, and never where the window had that geometry in its last reading
// in a kept state (maximized, fullscreen), until a normal reading elsewhere counted.
enum class Window_Reading { Hidden, Normal, Kept };
struct Window_Normal_Track {
    bool known = false;    // `bounds` holds the normal bounds
    Rect bounds{};         // screen pixels: position and size as SDL reports them
    bool sampled = false;  // `sample` holds the last pass's reading in the normal state
    Rect sample{};
    bool kept_known = false;  // `kept` holds the geometry of the last reading in a kept state
    Rect kept{};
};
// A capture that waits for the overlay to leave the screen: the overlay is on the screen only while the windows are
// composited, and a compositing manager shows its picture until its next repaint after the blank, so the capture is
// taken in the first pass in which the screen no longer shows the overlay (x11_top_windows_still_seen). Where that has
// not come within `overlay_leave_limit_ms` (a manager that stopped painting) nothing is captured: the Reader's scan
// ends with an error, and monitor mode leaves that check out.
struct Pending_Capture {
    bool waiting = false;
    bool monitor = false;      // a monitor check (else the Reader's scan)
    bool translate = false;    // the Reader's "OCR + Translate"
    uint64_t hidden_at_ms = 0; // frame tick of the blank
};
inline constexpr uint64_t overlay_leave_limit_ms = 1000;
// The Reader's scan when the screen still showed the overlay at the limit.
inline constexpr const char* overlay_not_redrawn_message = "The screen was not redrawn in time; try again";
// While a capture waits, the frame loop's passes follow each other this many ms apart, so that the capture is taken
// soon after the repaint.
inline constexpr int64_t waiting_capture_pass_ms = 1;

// A guard that may refuse a quit. `allow` returns false to refuse; it has told the user why (a dialog or the
// status line), except the translation edit's guard, whose refusal the shell reports itself.
struct Quit_Guard {
    void* data = nullptr;
    bool (*allow)(void* data, struct UI_Shell* shell) = nullptr;
};
enum class Quit_Guard_Kind : int32_t {
    Settings_Keys = 0,     // the Settings page with edited service keys asks Save / Don't save / Cancel
    Translation_Edit = 1,  // an inline translation edit whose text is being changed is applied
    Vocabulary_Editor = 2, // an open vocabulary word editor is saved and closed
    History_Editor = 3,    // the History editor is left (it may finish a save in the background first)
};
inline constexpr size_t quit_guard_count = 4;

// What the views own that the shell's event handling acts on. Every slot may be empty (that view is not
// there yet, so nothing of it is open).
struct UI_View_Hooks {
    void* data = nullptr;
    // The inline translation edit's text is being changed (not just the edit open).
    bool (*translation_edit_changing)(void* data) = nullptr;
    void (*begin_translation_edit)(void* data, struct UI_Shell* shell) = nullptr;
    void (*apply_translation_edit)(void* data, struct UI_Shell* shell) = nullptr;
    void (*reset_translation_edit)(void* data, struct UI_Shell* shell) = nullptr;
    void (*close_voice_inputs)(void* data, struct UI_Shell* shell) = nullptr;
    // Copies the shown Reader or History selection (Ctrl+C without an active field).
    void (*copy_selection)(void* data, struct UI_Shell* shell) = nullptr;
    // Draws the main window's contents; empty: the window is cleared to theme colour 0.
    void (*draw_frame)(void* data, struct UI_Shell* shell) = nullptr;
    // Page switches of the sidebar, in the order they are asked (the owners of the editors fill them; an empty
    // slot allows). leave_history_editor's code: 2 Reader, 3 Vocabulary, 1 History list, 4 Settings, 5 quit.
    bool (*save_vocabulary_edit)(void* data, struct UI_Shell* shell) = nullptr;
    void (*reset_vocabulary_editor)(void* data, struct UI_Shell* shell) = nullptr;
    bool (*leave_history_editor)(void* data, struct UI_Shell* shell, int32_t code) = nullptr;
    void (*reset_history_editor)(void* data, struct UI_Shell* shell) = nullptr;
    // Shows a message box over the main window and returns the chosen button id, -1 when it could not be
    // shown. Empty: SDL's message box (tests answer here instead).
    int (*message_box)(void* data, const SDL_MessageBoxData* box) = nullptr;
    // Opens a URL (web page, mailto:) and says whether that worked. Empty: SDL_OpenURL (tests answer here).
    bool (*open_url)(void* data, std::string_view url) = nullptr;
};

// How a frame that changes only part of the main window shows it, decided once for the renderer. A frame
// shown whole is drawn whole.
enum class Partial_Present : uint8_t {
    Unknown = 0,
    Whole = 1,         // every frame is drawn and presented whole
    Kept_Surface = 2,  // a software renderer: its surface keeps the last picture, the part is drawn over it
    Copy_Area = 3,     // OpenGL with GLX_MESA_copy_sub_buffer: the part is drawn into the back buffer and only it
                       // is copied to the window
};

// The held state of the global Escape check.
struct Global_Escape {
    X11_Key_Watch* watch = nullptr;  // its own display connection; missing when none could be opened
    bool watch_tried = false;        // the connection is opened once; a failed open is not retried
    bool held = false;               // Escape was down at the last check
};

// What every page shows or depends on, as the frame loop last drew it: when any of it differs in a pass, that
// pass draws, whichever step or thread changed it.
struct Shown_Records {
    uint64_t status_serial = 0;        // App::status_serial
    int64_t document_id = 0;
    int64_t document_generation = 0;
    int64_t request_serial = 0;
    int64_t marks_revision = 0;        // App::vocabulary_marks_revision
    int64_t vocabulary_revision = 0;   // the repository's
    int64_t history_revision = 0;
    Rect capture_region{};
    UI_Page page = UI_Page::Reader;
    Input_Field active_field = Input_Field::None;
    Dropdown_Kind dropdown = Dropdown_Kind::None;
    bool dialog_open = false;
    bool inline_edit_open = false;
    uint64_t text_edits = 0;           // Text_History_Registry::serial
    bool scan_busy = false;

    bool operator==(const Shown_Records&) const = default;
};

// The UI record of the desktop program: the toolkit's record plus what the shell owns.
struct UI_Shell {
    UI_State ui;
    UI_View_State view_state;        // the views' part of the UI record (ui.views points here)
    Text_Draw_Cache text_cache;
    App* app = nullptr;
    UI_Run_Services services;
    Credentials_State credentials;
    Overlay_Window overlay;
    Scan_Controller scan;            // the scan threads; started by ui_run
    // ---- Capture: border windows, monitor mode, deferred captures, the early stop click ----
    Capture_Boundary boundary;
    Change_Detector change_detector; // monitor mode's detector; reset at start and with every new region
    Pending_Capture pending_capture;
    Scan_Step_Result scan_step;      // what this frame's scan step did (a stop completed, a new document)
    Dictionary_Controller dictionary;  // the "Quenlith dictionary" worker; started by ui_run
    Update_State update;             // the update check and its result
    bool quit_from_reminder = false; // a quit or close arrived while the update reminder was open
    Speech_Controller vocabulary_save; // the Reader popup's vocabulary saves; started by the first save
    Speech_Controller speech;        // the main speech controller; started by ui_run
    std::array<Quit_Guard, quit_guard_count> quit_guards{};
    UI_View_Hooks views;
    Global_Escape escape;
    bool quit_requested = false;     // a History save started on the way out finished: quit
    bool sdl_started = false;
    bool ttf_started = false;
    uint64_t frame_start_ms = 0;
    uint64_t last_monitor_capture_ms = 0;
    uint64_t next_database_poll_ms = 0;
    // Until this tick the main window's geometry is compared with the server's every pass: a window manager changed
    // its state, after which SDL may keep a wrong one (x11_window_sync_geometry).
    uint64_t geometry_check_until_ms = 0;
    Window_Normal_Track window_track;  // the main window's normal bounds, from readings of the server
    UI_Page polled_page = UI_Page::Reader;
    uint64_t frames = 0;             // frames presented so far
    uint64_t partial_frames = 0;     // of them, frames that redrew only part of the window
    Partial_Present partial_present = Partial_Present::Unknown;
    uint64_t passes = 0;             // passes of the frame loop so far, drawn or not
    bool after_first_frame = false;  // set-up that waits for the first presented frame is still to run
    uint64_t handovers_seen = 0;     // thread_handovers() at the start of the last pass
    Shown_Records shown;             // the records as the last drawn frame showed them
    const UI_Run_Hooks* hooks = nullptr;
};

// =====================================================================================================
// UI main procedure (ui_run.cpp)
// =====================================================================================================

// Sets the UI up, runs the frame loop until the user quits and tears down. True when the UI ran to its end,
// false when it could not start (a line on standard error or the status line says why; everything built was
// released).
bool ui_run(App* app, const UI_Run_Services& services, const UI_Run_Hooks* hooks = nullptr);

// The set-up the first frame does not show, run by the first pass after a frame was presented (when ui_run
// armed it with `after_first_frame`): the overlay over the capture region (a window of the border's set), the
// OCR warm-up (a worker process that loads its models) and the update check. Meanwhile a capture region is
// framed by the border windows alone, a scan prepares the OCR worker itself, and no update reminder is due.
void run_after_first_frame(UI_Shell* shell);

// The start scale of a stored UI scale percent: 60..150 in steps of 10, divided by 100.
float ui_start_scale(int32_t percent);
// The main window's size at that scale: 1280 x 900 times the scale, truncated.
Rect ui_main_window_size(float scale);
// Saved bounds are used only when both sides lie in 100..32768.
bool saved_bounds_plausible(Rect saved);
// Saved bounds fit a display's usable bounds when the display has a positive size, the two overlap at least
// 64 px horizontally, and the saved top lies at or below the display's top and more than 32 px above its bottom.
bool saved_bounds_fit_display(Rect saved, Rect usable);
// Index of the first display (SDL's order) the saved bounds fit, or -1; -1 also when they are implausible.
int64_t saved_bounds_display(Rect saved, std::span<const Rect> usable_displays);

// =====================================================================================================
// Events (ui_events.cpp)
// =====================================================================================================

enum class UI_Event_Result { Continue = 0, Quit = 1 };

// Handles one SDL event: updates the UI record and calls the editing, guard and view procedures. Quit only when
// every guard allowed it (the caller then ends the loop). Draws nothing.
UI_Event_Result handle_ui_event(UI_Shell* shell, const SDL_Event& event);
// The quit guards in order; true when none refused.
bool ui_quit_allowed(UI_Shell* shell);
// Clears the per-frame mouse flags (pressed, released, click count); held and positions persist.
void begin_ui_input_frame(UI_State* ui);
// Window pixels to render coordinates: through the main renderer when it can, else divided by the UI scale.
void set_mouse_position(UI_State* ui, float window_x, float window_y);

// One area's part of a wheel turn: the offset is clamped into [0, maximum], moved by 52 px per notch
// (up is positive) and clamped again. Returns the notches the area could not take, for the area behind it.
float scroll_area_wheel(float* offset, float maximum, float wheel_y);

// =====================================================================================================
// Frame loop (frame_loop.cpp)
// =====================================================================================================

// Milliseconds between monitor captures: 1000 / max(checks per second, 0.25), truncated.
int64_t monitor_period_ms(float checks_per_second);
// The sleep after a frame that took `elapsed_ms`: 8 - elapsed when it took 7 ms or less, else none.
int64_t frame_pacing_sleep_ms(int64_t elapsed_ms);
// The frame loop's sleep after a pass that took `elapsed_ms`: frame_pacing_sleep_ms, shorter while a capture waits for
// the overlay to leave the screen.
int64_t frame_loop_sleep_ms(const UI_Shell* shell, int64_t elapsed_ms);
// Whether the database change poll runs this frame on `page`: only on pages whose lists can change (the
// Reader only with units to mark), at once after a page change, else when `next_poll_ms` has come.
bool database_poll_due(UI_Page page, UI_Page previous_page, bool reader_has_units, uint64_t now_ms,
                       uint64_t next_poll_ms);

// The frame loop; returns after the user quit (teardown done by the caller).
void run_frame_loop(UI_Shell* shell);
// One iteration without the pacing sleep; Quit when the user quit. `now_ms` is the frame's start tick. Every
// pass handles the events and polls the workers; it draws and presents the main window (and the overlay) only
// when the picture may have changed (frame requests, toolkit.h): an event arrived, another thread handed
// something over, a shown record changed, or a view asked for the frame.
UI_Event_Result run_ui_frame(UI_Shell* shell, uint64_t now_ms);
// The records every page shows, read now.
Shown_Records shown_records(const UI_Shell* shell);
// The global Escape check: acts on the first frame Escape is seen down while another window may have the
// keyboard (dialog, translation edit, drop-down, else the capture region is cleared); `down` is the key's state.
void global_escape_step(UI_Shell* shell, bool down);
// Escape pressed until now belonged to a window of the program that had the keyboard (the region selection,
// which Escape cancels): the global check takes it as seen, and a key still held acts as one held from before
// (nothing happens until it is released). Waits for the key watch to catch up with the server.
void global_escape_taken(UI_Shell* shell);
// The frame loop's look at the system-wide Escape watch: global_escape_step with what the watch heard, less the
// presses made after a click that SDL has not handed over yet (left for the pass that acts on that click).
void system_wide_escape_step(UI_Shell* shell);

// =====================================================================================================
// Overlay and capture region (overlay.cpp)
// =====================================================================================================

// Creates the hidden click-through overlay in the border's set of windows (opening it when needed); where it cannot
// be made (no 32-bit visual) the program goes on without one.
void create_overlay_window(UI_Shell* shell);
// Per pass, after the main window: puts the border and the overlay on top again when another window came over them
// (paced), places and shows the overlay over the capture region (the set has it on the screen only while the windows
// are composited: otherwise its transparent pixels would hide the region) and frames the region with the border, or
// hides both when there is no region. What the overlay shows is looked at when `drawn` (the main window was drawn in
// this pass) or the region changed, and its picture is drawn and sent only when that differs from the picture it
// has.
void update_overlay(UI_Shell* shell, bool drawn);
// Whether the overlay boxes the saved words: only while the App's current document was recognized from a
// capture and the Reader still shows that capture (its text, from the region now selected), not typed text.
bool overlay_draws_saved_words(UI_Shell* shell);
// Where the region's caption goes inside the overlay: y 10 for regions at least 44 px high, else below them.
int32_t overlay_caption_y(int32_t region_height);
// Hides the overlay window and waits until the window system has taken it away; true when it was on the screen.
bool hide_overlay_window(UI_Shell* shell);
// Before a capture: takes the overlay's picture off the screen, the window staying where it is (a compositing manager
// that fades windows would paint an unmapped one for a while), until update_overlay shows it again. True when the
// screen may still show it: the capture waits for x11_top_windows_still_seen.
bool blank_overlay_window(UI_Shell* shell);
// Hides the border windows and the overlay.
void hide_capture_overlay(UI_Shell* shell);
// The capture toolbar's Clear: nothing without a region; else hides the overlay, zeroes the region in the App
// and the settings, moves the request serial on and says "Capture region cleared".
void clear_capture_region(UI_Shell* shell);
void destroy_overlay_window(UI_Shell* shell);

// =====================================================================================================
// Capture border (capture_border.cpp)
// =====================================================================================================

// Opens the border's set of windows (nothing when it exists; its windows are made when first shown); false when it
// cannot be opened. Captures work without it.
bool create_capture_boundary_windows(Capture_Boundary* boundary);
// Frames `region` from outside (opening the set when needed): the strips and the frame are placed and shown when the
// region changed or the border was hidden, otherwise left as they are, and the set has on the screen the ones that
// suit the compositing of the moment (x11_top_windows_keep_on_top keeps them on top). An empty region hides them.
void show_capture_boundary(Capture_Boundary* boundary, Rect region);
void hide_capture_boundary(Capture_Boundary* boundary);
void destroy_capture_boundary_windows(Capture_Boundary* boundary);

// =====================================================================================================
// Scan actions (scan_actions.cpp)
// =====================================================================================================

// The capture toolbar's "Select region": hides the overlay, the border and the main window, lets the user
// drag a region through the Screen_Capture table's select slot, and on success makes it the capture region
// (App and settings), moves the region generation on, marks the Reader text as typed and resets monitor mode;
// "Region selected", "Selection cancelled" or "screen-region selection is unavailable". The main window is
// shown and raised again in every case.
void select_capture_region(UI_Shell* shell);
// The Reader's "OCR to text" (translate false) and "OCR + Translate": nothing while a scan is busy or a capture
// waits; "Select a screen region before scanning" without a region; "Capture or OCR is not configured" without
// the capture or recognize slot. Otherwise hides the overlay, frames the region, says "Capturing selected
// region", captures (in a later frame when the overlay has to leave the screen first) and submits the frame
// with the Reader's text.
void start_scan(UI_Shell* shell, bool translate);
// Monitor mode's step, once per frame: at most every 1000 / checks-per-second ms, and only with monitor mode
// on, a region, no scan busy, no translation edit open and the Reader text neither typed nor being typed,
// captures the region and submits a recognition once the change detector reports a settled change.
void monitor_tick(UI_Shell* shell, uint64_t now_ms);
// The frame's scan step: the early stop click, every finished scan event, then a capture that waited for the
// overlay to leave the screen.
void run_scan_step(UI_Shell* shell, uint64_t now_ms);
// After a stop completed: the streamed preview scrolls from the top again, a re-translation waiting for the
// stopped request is forgotten, and the History editor no longer waits for a translation.
void finish_stopped_request(UI_View_State* views);
// Resets monitor mode's change detector with the current settle time.
void reset_change_detector(UI_Shell* shell);
// The main window's geometry is compared with the server's for the next second (a window manager changed its state).
void watch_window_geometry(UI_Shell* shell);

// =====================================================================================================
// Teardown (ui_teardown.cpp)
// =====================================================================================================

// Starts the track at the window's present bounds where it is in its normal state.
void start_window_track(Window_Normal_Track* track, SDL_Window* window);
// Takes one pass's reading of the window: how it is shown and its area where shown.
void take_window_reading(Window_Normal_Track* track, Window_Reading reading, Rect area);
// Whether a reading waits for the next pass to count.
bool normal_reading_pending(const Window_Normal_Track& track);
// Reads the main window's normal area for the track: from the X server, or from SDL on another video driver.
void read_normal_bounds(UI_Shell* shell);

// Records the main window's position, size and maximised state into the settings: nothing for a missing or
// minimised window; a maximised one only sets the flag; otherwise bounds of at least 100 x 100 are taken, those of the
// track where it has them.
void remember_window_bounds(SDL_Window* window, const Window_Normal_Track& track, Settings* settings);
// The same rule over the window's state, for tests.
void remember_window_state(bool minimized, bool maximized, bool fullscreen, bool have_bounds, Rect bounds,
                           Settings* settings);
// Releases everything the UI built, in an order that stops every worker before any join; copes with any stage
// of set-up and zeroes what it releases. SDL_ttf and SDL themselves are quit by the caller.
void ui_destroy(UI_Shell* shell);

// =====================================================================================================
// Window icon (window_icon.cpp)
// =====================================================================================================

// The embedded window icons (BMP, 32 bits per pixel): 32 x 32 and 256 x 256.
std::span<const unsigned char> window_icon_bmp(bool large);
// Sets the window icon (the large image as the alternate of the small one); an error text, empty on success.
std::string set_window_icon(SDL_Window* window);
