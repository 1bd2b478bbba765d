// Drivers for tests of a whole program under a private X server (tests/support/xvfb.h): start it with a
// private profile and a clean environment, wait for conditions with generous bounds, find its windows and
// close them the way a window manager does, take screenshots and compare them with stored references.
// The X server must be up (DISPLAY set) before any of the window procedures is called.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "domain/capture/capture_frame.h"
#include "../wait_until.h"

// Runs a shell command and returns its standard output without the trailing line breaks; its standard error
// is discarded.
std::string command_output(const std::string& command);

// A shell command's exit code (-1 when it did not end normally) and its whole standard output.
struct Command_Result {
    int exit_code = -1;
    std::string out;
};
// Runs a shell command as given (its standard error is the test's unless the command redirects it).
Command_Result run_command(const std::string& command);

// `text` as one shell word, whatever it holds (a checkout or temporary folder may have quotes in its name).
std::string shell_word(const std::string& text);

// Stores a service key in the session's keyring as the program names it (target "Quenlith/<name>", user
// "Quenlith"); true when secret-tool stored it.
bool store_service_key(const std::string& name, const std::string& value);

// The output of one sqlite3 query on the database file, without the trailing line breaks.
std::string sqlite_query(const std::string& database, const std::string& query);

// The test certificate and key tests/support/with-fake-services hands to the fake services; null outside it.
const char* fake_tls_cert();
const char* fake_tls_key();
// Inside with-fake-services and with-keyring, with `host` resolving to the loopback fakes.
bool fake_services_ready(const std::string& host);

// Whether the OCR worker and its models were built beside `program` (a scan needs both).
bool ocr_worker_built(const std::string& program);

// How a program is started. Standard input is /dev/null.
struct Program_Options {
    std::string program;              // path of the executable
    std::string data_home;            // XDG_DATA_HOME of the run (the profile is data_home/Quenlith)
    std::string errors_path;          // standard error goes to this file (created or truncated)
    std::string output_path;          // standard output goes to this file; empty: the test's own
    bool keep_session_bus = false;    // true: the program reaches the test's D-Bus session (its keyring)
    std::string path_prefix;          // put before PATH when not empty (stub programs)
    std::vector<std::string> environment;  // further "NAME=value" entries; they replace inherited ones
    // The program starts its OCR worker with the window, which loads its models for seconds of processor time.
    // Tests that scan ask for it; for the others the worker is not found, so that start fails at once, quietly.
    bool ocr_worker = false;
    std::vector<std::string> arguments;    // after the program's name
    std::vector<int> processors;           // the processors it may run on; empty: those the test may
};

// Writes a profile's settings file, data_home/Quenlith/settings.json (its folders made), as a user's earlier run left
// it: update reminders off, the main window's normal bounds, maximized where asked, and the capture region where it
// has an area. False when it could not be written.
bool write_window_settings(const std::string& data_home, Rect window_bounds, Rect active_region = Rect{},
                           bool maximized = false);

// A started program. Its environment is the test's without the session bus (unless kept), without a video
// driver choice and with XDG_DATA_HOME, SDL_AUDIO_DRIVER=dummy, QUENLITH_OCR_PROVIDER=cpu and XDG_CACHE_HOME set
// (the last three unless `environment` chooses them; the caches are a folder of the build's that every test's
// programs share, never the user's) and, without `ocr_worker`, QUENLITH_OCR_WORKER naming no file. A program
// still running when the record goes is asked to end (SIGTERM), then killed after a bounded wait.
struct Program {
    pid_t pid = -1;
    int status = -1;     // waitpid status once it ended
    bool ended = false;  // reaped: `pid` is no longer the program's

    bool start(const Program_Options& options);
    // Waits for the end; true when it ended within the time (then `status` holds how).
    bool wait_exit(int timeout_ms);
    // True while the program runs (reaps it when it has ended).
    bool running();
    // The exit code when it ended normally, else -1.
    int exit_code() const;

    Program() = default;
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    Program(Program&& other) noexcept;
    Program& operator=(Program&& other) noexcept;
    ~Program();
};

// ---- Windows ----------------------------------------------------------------------------------------------

struct Window_Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

// xdotool's geometry of a window (decimal id); zeros when it is gone.
Window_Geometry window_geometry(const std::string& window);

// The topmost window whose name matches the extended regular expression `name_pattern`, waiting up to
// `timeout_ms`; "" when none appeared. Decimal id. Windows of every X client count, mapped or not, message boxes
// included.
std::string find_window(const std::string& name_pattern, int timeout_ms);
// Whether a window with that name exists now (mapped or not).
bool window_exists(const std::string& name_pattern);

// The program's main window ("Quenlith"), once it is on the screen (mapped). SDL creates its first X window
// hidden and, for an OpenGL renderer, replaces it by one with another visual before it shows the window: that
// first window has the same name and size, and is gone a moment later.
std::string find_main_window(int timeout_ms = 60000);
// Waits until the main window found (on the screen) has the size; "" when it did not within the time. `geometry`
// gets the last geometry seen.
std::string main_window_of_size(int width, int height, int timeout_ms, Window_Geometry* geometry);

// Asks a window to close the way a window manager does: a WM_DELETE_WINDOW client message. False when the window
// is gone (X errors are trapped, so a stale id does not end the test).
bool send_delete_window(const std::string& window);

// Clicks at a point of the screen (xdotool, XTest), `count` times.
void click_screen(int x, int y, int count = 1);
// Sends keys (xdotool key syntax, e.g. "Escape" or "ctrl+a BackSpace") to the window that has the focus.
void press_keys(const std::string& keys);
// Gives a window the keyboard focus as a window manager would, and waits until the server has it there; false
// when it never got it. Without a window manager nobody else moves the focus: a test that gave it to a box gives
// it back to the main window once the box is gone (SDL drops typed text while its window has no focus).
bool focus_window(const std::string& window);
// focus_window, then the keys; false when the window never got the focus.
bool press_keys_in(const std::string& window, const std::string& keys);

// The buttons of a message box (SDL's own X11 box) in a screenshot of its window, left to right, in the
// screenshot's coordinates: the blocks that stand out from the box's background along its lowest row of
// controls. Empty when none were found.
std::vector<Rect> message_box_buttons(const Capture_Frame& box);

// ---- Processes --------------------------------------------------------------------------------------------

// The call stacks of every thread of a running process, for the failure message of a program that did not end
// when it should have: gdb's backtraces when gdb is installed, else the kernel's stacks and wait channels.
std::string process_stacks(pid_t pid);

// Whether a thread of process `pid` carries `name` (Linux keeps the first 15 bytes of a thread name).
bool has_thread_named(pid_t pid, const std::string& name);
// The processes whose parent is `parent` now.
std::vector<pid_t> child_processes(pid_t parent);
// Child processes of the test process other than `except` (orphans of a program come back to a test that is
// a child subreaper).
std::vector<pid_t> other_children(pid_t except);

// ---- Screenshots ------------------------------------------------------------------------------------------

// A screenshot of part of the screen, kept as a PNG at `path` (and in $QUENLITH_SCREENSHOT_DIR when set);
// returns the frame for pixel checks (empty when the capture failed).
Capture_Frame screenshot(Rect region, const std::string& path);
// The colour of one pixel as 0xRRGGBB.
uint32_t frame_rgb(const Capture_Frame& frame, int x, int y);
// A capture of part of the screen for pixel checks, kept nowhere (empty when the capture failed).
Capture_Frame capture_screen(Rect region);
// Whether two captures show the same picture (the meaningless fourth byte of each pixel aside).
bool same_picture(const Capture_Frame& a, const Capture_Frame& b);
// Waits until `region` shows something other than `before` and has then held still for `still_ms`: the
// program took an input and drew its outcome. False when that did not happen within `timeout_ms`.
bool wait_for_settled_change(Rect region, const Capture_Frame& before, int timeout_ms, int still_ms = 400);

// How a screenshot differs from its stored reference.
struct Reference_Match {
    bool compared = false;    // false: no reference, sizes differ, or the screenshot could not be read
    double differing = 1.0;   // share of pixels whose largest channel difference exceeds the channel tolerance
    std::string detail;       // what went wrong, or the figures, for the failure message
};

// Compares the PNG at `shot_path` with the PNG `reference_path`. With `shrink` > 1 the screenshot is
// first reduced by that factor (each block of pixels averaged; the reference is stored at the reduced size, which
// keeps it small and evens out sub-pixel differences). A pixel differs when one of its channels lies more than
// `channel_tolerance` outside the range that channel takes in the reference within `shift` pixels around the
// same place: text that hinting moves by a pixel still matches, a missing or extra glyph, bar or colour does not.
Reference_Match compare_images(const std::string& shot_path, const std::string& reference_path,
                               int channel_tolerance = 24, int shift = 1, int shrink = 1);
// compare_images against a stored reference; with QUENLITH_UPDATE_REFERENCES=1 in the environment the (reduced)
// screenshot is written over the reference instead (then compared = true, differing = 0).
Reference_Match compare_with_reference(const std::string& shot_path, const std::string& reference_path,
                                       int channel_tolerance = 24, int shift = 1, int shrink = 1);
