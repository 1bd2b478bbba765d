/*
 * Drives the built program from outside, as a user at an X display would, and examines what it
 * shows. Shell commands do much of the work (xdotool for input, focus and geometry, secret-tool,
 * sqlite3, gdb), while window searches and close requests go through short-lived Xlib connections.
 * A Program is spawned with an environment put together for the test, reaped through running(),
 * and ended by its destructor. Screen captures become frames that are compared with each other, or
 * PNG files that are compared with stored references. Functions that wait repeat a check until it
 * holds or their time is up, and report which it was.
 */
#include "whole_program.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <regex>
#include <string_view>

#include "platform/screen_capture.h"

// Last: Xlib defines macros (None, Status) that clash with names above.
#include <X11/Xlib.h>

extern char** environ;

Command_Result run_command(const std::string& command) {
    Command_Result result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, got);
    int status = pclose(pipe);
    // Only a normal exit has a code. A command ended by a signal, or a status pclose could not
    // get, gives -1.
    result.exit_code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string command_output(const std::string& command) {
    std::string out = run_command(command + " 2>/dev/null").out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Single quotes keep the shell from reading anything inside them; a quote in the text closes the
// word, adds an escaped quote and opens it again. So it's becomes 'it'\''s', and an empty text
// becomes '', which is still one argument.
std::string shell_word(const std::string& text) {
    std::string word = "'";
    for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

bool store_service_key(const std::string& name, const std::string& value) {
    std::string target = "Quenlith/" + name;
    // The value reaches secret-tool on its standard input, and printf %s adds no newline that
    // would become part of it. The pipeline's exit code is that of secret-tool, its last command.
    return run_command("printf %s " + shell_word(value) + " | secret-tool store --label=" + shell_word(target) +
                       " target " + shell_word(target) + " user Quenlith")
               .exit_code == 0;
}

std::string sqlite_query(const std::string& database, const std::string& query) {
    return command_output("sqlite3 -batch " + shell_word(database) + " " + shell_word(query));
}

const char* fake_tls_cert() { return std::getenv("QUENLITH_FAKE_TLS_CERT"); }
const char* fake_tls_key() { return std::getenv("QUENLITH_FAKE_TLS_KEY"); }

bool fake_services_ready(const std::string& host) {
    return fake_tls_cert() && fake_tls_key() && std::getenv("QUENLITH_IN_KEYRING_SESSION") &&
           command_output("getent hosts " + host).rfind("127.0.0.1", 0) == 0;
}

bool ocr_worker_built(const std::string& program) {
    std::filesystem::path folder = std::filesystem::path(program).parent_path();
    return std::filesystem::is_regular_file(folder / "quenlith-ocr-worker") &&
           std::filesystem::is_directory(folder / "models");
}

// ---- Program ----------------------------------------------------------------------------------------------

namespace {

// The part before the first '='; an entry without one is returned whole, since find then gives
// npos.
std::string_view entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

bool write_window_settings(const std::string& data_home, Rect window_bounds, Rect active_region, bool maximized) {
    auto rect = [](Rect r) {
        return "{\"x\":" + std::to_string(r.x) + ",\"y\":" + std::to_string(r.y) + ",\"width\":" +
               std::to_string(r.width) + ",\"height\":" + std::to_string(r.height) + "}";
    };
    std::string text = "{\"version\":18,\"updateRemindersDisabled\":true";
    if (maximized) text += ",\"windowMaximized\":true";
    text += ",\"windowBounds\":" + rect(window_bounds);
    // A region without a positive width and height is left out of the file altogether, rather than
    // written as an empty rectangle.
    if (active_region.width > 0 && active_region.height > 0) text += ",\"activeRegion\":" + rect(active_region);
    text += "}";
    std::error_code error;
    std::filesystem::create_directories(data_home + "/Quenlith", error);
    std::ofstream file(data_home + "/Quenlith/settings.json");
    file << text;
    // The stream's state also covers a file that could not be opened, so a folder that could not
    // be made shows up here although its own error is not looked at.
    return bool(file.flush());
}

// Builds the environment and the arguments, then spawns. An inherited variable is dropped when the
// caller gives one of the same name, and the defaults for audio, cache and OCR are added only
// where the caller chose none, so that the caller's values stand. XDG_DATA_HOME comes from
// data_home, and the session's bus and runtime folder are passed on only on request.
bool Program::start(const Program_Options& options) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; entry++) {
        std::string_view text(*entry);
        std::string_view name = entry_name(text);
        bool session = name == "DBUS_SESSION_BUS_ADDRESS" || name == "XDG_RUNTIME_DIR";
        if ((session && !options.keep_session_bus) || name == "XDG_DATA_HOME" || name == "XDG_CACHE_HOME" ||
            name == "SDL_VIDEODRIVER" ||
            name == "SDL_VIDEO_DRIVER" || (name == "PATH" && !options.path_prefix.empty()))
            continue;
        bool replaced = false;
        for (const std::string& extra : options.environment) replaced = replaced || entry_name(extra) == name;
        if (!replaced) environment.emplace_back(text);
    }
    if (!options.path_prefix.empty()) {
        const char* path = std::getenv("PATH");
        // With a prefix of /tmp/tools and a PATH of /usr/bin the program gets /tmp/tools:/usr/bin,
        // so commands in the prefix folder are found first. Without a prefix the inherited PATH
        // went through the loop above unchanged.
        environment.push_back("PATH=" + options.path_prefix + ":" + (path ? path : "/usr/bin:/bin"));
    }
    environment.push_back("XDG_DATA_HOME=" + options.data_home);
    auto chosen = [&](std::string_view name) {
        for (const std::string& extra : options.environment)
            if (entry_name(extra) == name) return true;
        return false;
    };
    if (!chosen("SDL_AUDIO_DRIVER")) environment.push_back("SDL_AUDIO_DRIVER=dummy");
    // The caches of the program and its libraries (the emoji font copies, the OpenGL shaders) are made once for
    // every test of the build, as a user's are made once for every start: made afresh, they cost a start a minute
    // of processor time on a busy machine.
    if (!chosen("XDG_CACHE_HOME")) environment.push_back("XDG_CACHE_HOME=" QUENLITH_WHOLE_PROGRAM_CACHE);
    // The program starts its OCR worker at once. Test machines have no accelerated execution provider: under
    // "auto" the worker would try one the runtime lists but cannot load and write its fallback warning on the
    // standard error it shares with the program, which the tests expect to hold only the program's own errors.
    if (!chosen("QUENLITH_OCR_PROVIDER")) environment.push_back("QUENLITH_OCR_PROVIDER=cpu");
    // Without a worker asked for, the program is pointed at a path meant not to exist, so that it
    // finds none to start.
    if (!options.ocr_worker && !chosen("QUENLITH_OCR_WORKER"))
        environment.push_back("QUENLITH_OCR_WORKER=/nonexistent/quenlith-ocr-worker");
    for (const std::string& extra : options.environment) environment.push_back(extra);
    // These pointers lead into the strings of the vector above, so nothing may be added to or
    // changed in it from here until the spawn. The same holds for the arguments below.
    std::vector<char*> env_pointers;
    for (std::string& entry : environment) env_pointers.push_back(entry.data());
    env_pointers.push_back(nullptr);

    std::vector<std::string> argument_texts{options.program};
    argument_texts.insert(argument_texts.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : argument_texts) argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is empty. Output and errors go to their files only when a path is given;
    // otherwise the program shares the test's own.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!options.output_path.empty())
        posix_spawn_file_actions_addopen(&actions, 1, options.output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!options.errors_path.empty())
        posix_spawn_file_actions_addopen(&actions, 2, options.errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The program takes the spawning thread's processors, which are the test's again right after.
    cpu_set_t own{};
    // A new process inherits the affinity of the thread that spawns it, so the thread narrows its
    // own for a moment. The flag stays true only if the old set was read and the new one was
    // taken, and only then is the old one put back.
    bool pinned = !options.processors.empty() && sched_getaffinity(0, sizeof own, &own) == 0;
    if (pinned) {
        cpu_set_t chosen;
        CPU_ZERO(&chosen);
        for (int processor : options.processors) CPU_SET(processor, &chosen);
        pinned = sched_setaffinity(0, sizeof chosen, &chosen) == 0;
    }
    int rc = posix_spawn(&pid, options.program.c_str(), &actions, nullptr, argv.data(), env_pointers.data());
    if (pinned) sched_setaffinity(0, sizeof own, &own);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error instead of setting errno. With pid at -1 running() and
    // wait_exit() return false, and the destructor has nothing to end.
    if (rc != 0) pid = -1;
    return rc == 0;
}

// Also reaps the process, which can be done only once: the call that sees the end stores the
// status and sets ended, and later calls no longer ask about a number the system may have given to
// another process.
bool Program::running() {
    if (pid <= 0 || ended) return false;
    pid_t reaped = waitpid(pid, &status, WNOHANG);
    if (reaped == pid) ended = true;
    return reaped == 0;
}

bool Program::wait_exit(int timeout_ms) {
    if (pid <= 0) return false;
    // The wait reaps through running(), so after true the status is there for exit_code().
    return wait_until([&] { return !running(); }, timeout_ms);
}

// Means something only after running() or wait_exit() has seen the end; a program ended by a
// signal gives -1.
int Program::exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

Program::Program(Program&& other) noexcept : pid(other.pid), status(other.status), ended(other.ended) {
    // The process now belongs to the new object; with -1 the old one's destructor will not end it.
    other.pid = -1;
}

Program& Program::operator=(Program&& other) noexcept {
    if (this != &other) {
        this->~Program();
        pid = other.pid;
        status = other.status;
        ended = other.ended;
        other.pid = -1;
    }
    return *this;
}

Program::~Program() {
    if (!running()) {
        // A program that a signal ended before the test let it go (a crash) took its windows with it: a test
        // that failed on a window that was gone says why here.
        if (pid > 0 && ended && WIFSIGNALED(status))
            std::fprintf(stderr, "The program (process %d) was ended by signal %d (%s)\n", int(pid), WTERMSIG(status),
                         strsignal(WTERMSIG(status)));
        return;
    }
    // A test that failed half-way may leave a child of the program behind, such as the process SDL forks for a
    // message box: it would hold the test's output open after the program ended. It goes with the program.
    std::vector<pid_t> children = child_processes(pid);
    kill(pid, SIGTERM);
    // SIGTERM lets the program close down in its own way for up to 10 s. SIGKILL cannot be
    // ignored, so the waitpid after it may block.
    if (!wait_until([&] { return !running(); }, 10000)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ended = true;
    }
    for (pid_t child : children) kill(child, SIGKILL);
}

// ---- Windows ----------------------------------------------------------------------------------------------

Window_Geometry window_geometry(const std::string& window) {
    Window_Geometry g;
    // Without this check xdotool would be run with no window id; an empty id gives the default
    // geometry instead.
    if (window.empty()) return g;
    std::string text = command_output("xdotool getwindowgeometry --shell " + window);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // xdotool prints one KEY=value on each line: WIDTH=800 is split into the key WIDTH and the
        // number 800. Keys not named below, such as SCREEN, are passed over.
        std::string key = line.substr(0, eq);
        int value = std::atoi(line.c_str() + eq + 1);
        if (key == "X") g.x = value;
        else if (key == "Y") g.y = value;
        else if (key == "WIDTH") g.width = value;
        else if (key == "HEIGHT") g.height = value;
    }
    return g;
}

namespace {

// The window's title: _NET_WM_NAME, else WM_NAME, whatever type they were stored with (SDL's message boxes store
// WM_NAME as "UTF-8", which xdotool's search does not read).
std::string window_name(Display* display, Window window) {
    for (const char* property : {"_NET_WM_NAME", "WM_NAME"}) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        Atom atom = XInternAtom(display, property, False);
        // The length of 1024 counts units of 4 bytes, so at most 4096 bytes of a title are read.
        if (XGetWindowProperty(display, window, atom, 0, 1024, False, AnyPropertyType, &type, &format, &count, &after,
                               &data) == Success && data) {
            // Only a property of 8-bit items is text. One of another format gives an empty name,
            // and the next property is tried.
            std::string name(reinterpret_cast<const char*>(data), format == 8 ? count : 0);
            XFree(data);
            if (!name.empty()) return name;
        }
    }
    return "";
}

// Xlib's default handler ends the whole process on an error such as a window that has just gone;
// this one lets the failing call simply return.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

bool viewable(Display* display, Window window) {
    XWindowAttributes attributes{};
    // IsViewable holds only when the window and all its ancestors are mapped, so a mapped window
    // inside a hidden one does not count.
    return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

// Every window below `parent`, depth first, whose name matches (and that is on the screen, with
// `viewable_only`).
void collect_named(Display* display, Window parent, const std::regex& pattern, bool viewable_only,
                   std::vector<Window>& found) {
    Window root = 0, parent_of = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, parent, &root, &parent_of, &children, &count)) return;
    for (unsigned int i = 0; i < count; i++) {
        if (std::regex_search(window_name(display, children[i]), pattern) &&
            (!viewable_only || viewable(display, children[i])))
            found.push_back(children[i]);
        // The search goes on below every child, whether or not it matched, because a window
        // manager's frame may hold the program's window some levels down.
        collect_named(display, children[i], pattern, viewable_only, found);
    }
    if (children) XFree(children);
}

// The topmost window with a matching name, as a decimal id; "" when none. A window that goes away during the
// walk is skipped (its errors are ignored).
std::string first_window_named(const std::string& name_pattern, bool viewable_only = false) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return "";
    auto previous = XSetErrorHandler(ignore_x_error);
    std::vector<Window> found;
    collect_named(display, DefaultRootWindow(display), std::regex(name_pattern, std::regex::extended), viewable_only,
                  found);
    // Errors arrive later than the requests that caused them. The round trip brings in those still
    // under way while the ignoring handler is installed, which is set for the whole process and
    // must be put back.
    XSync(display, False);
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    // XQueryTree lists children bottom to top: the last one found lies on top.
    return found.empty() ? std::string() : std::to_string(found.back());
}

}  // namespace

std::string find_window(const std::string& name_pattern, int timeout_ms) {
    std::string id;
    wait_until([&] {
        id = first_window_named(name_pattern);
        return !id.empty();
    }, timeout_ms);
    return id;
}

bool window_exists(const std::string& name_pattern) { return !first_window_named(name_pattern).empty(); }

std::string find_main_window(int timeout_ms) {
    std::string id;
    wait_until([&] {
        // The pattern is anchored at both ends, so a window whose title merely contains the name
        // is not taken, and windows not on screen are left out.
        id = first_window_named("^Quenlith$", true);
        return !id.empty();
    }, timeout_ms);
    return id;
}

std::string main_window_of_size(int width, int height, int timeout_ms, Window_Geometry* geometry) {
    std::string window;
    Window_Geometry g;
    bool found = wait_until([&] {
        // The window is looked up anew on each try, as it may be replaced while the size is
        // awaited.
        window = first_window_named("^Quenlith$", true);
        g = window_geometry(window);
        return !window.empty() && g.width == width && g.height == height;
    }, timeout_ms, 100);
    // The caller gets the last geometry read even when the time ran out, so a failed test can tell
    // the size it found instead.
    if (geometry) *geometry = g;
    return found ? window : std::string();
}

namespace {

// Counted by the error handler, which has no other way to hand a result to send_delete_window().
int x_errors_seen = 0;
int count_x_error(Display*, XErrorEvent*) {
    x_errors_seen++;
    return 0;
}

}  // namespace

bool send_delete_window(const std::string& window) {
    if (window.empty()) return false;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    auto previous = XSetErrorHandler(count_x_error);
    x_errors_seen = 0;
    XEvent event{};
    event.xclient.type = ClientMessage;
    // Window ids travel through these functions as decimal text, the form first_window_named()
    // returns.
    event.xclient.window = static_cast<Window>(std::stoul(window));
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    // This is the message a window manager sends when the user closes a window: the program is
    // asked to close it and may answer in its own way, unlike when the window is destroyed from
    // outside.
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    bool sent = XSendEvent(display, event.xclient.window, False, NoEventMask, &event) != 0;
    // XSendEvent's result does not tell whether the window exists; a bad id comes back as an
    // error, which the round trip delivers before the count is read.
    XSync(display, False);
    sent = sent && x_errors_seen == 0;
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return sent;
}

void click_screen(int x, int y, int count) {
    command_output("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click --repeat " +
                   std::to_string(count) + " --delay 80 1");
}

void press_keys(const std::string& keys) { command_output("xdotool key " + keys); }

bool focus_window(const std::string& window) {
    return wait_until([&] {
        command_output("xdotool windowfocus " + window);
        // The focus is read back and compared as text, since setting it may have no effect at
        // first, for instance while the window is not yet viewable.
        return command_output("xdotool getwindowfocus") == window;
    }, 20000, 200);
}

bool press_keys_in(const std::string& window, const std::string& keys) {
    // xdotool types into whichever window has the focus, so no key is sent unless this one was
    // seen to have it.
    if (!focus_window(window)) return false;
    press_keys(keys);
    return true;
}

namespace {

bool unlike(uint32_t a, uint32_t b) {
    int most = 0;
    for (int shift : {0, 8, 16}) most = std::max(most, std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)));
    // The largest difference of the three channels decides, and it must exceed 16: 0x202020 and
    // 0x303030 count as alike, 0x202020 and 0x313131 do not.
    return most > 16;
}

}  // namespace

// Finds the buttons by colour alone, with the pixel at (1, 1) as the background: first the row
// that shows the most wide runs in the lowest band, then the height of each run. The rectangles
// are relative to the box and run from left to right; a box under 8 pixels either way, or one
// without such runs, gives none.
std::vector<Rect> message_box_buttons(const Capture_Frame& box) {
    std::vector<Rect> buttons;
    if (box.width < 8 || box.height < 8) return buttons;
    uint32_t background = frame_rgb(box, 1, 1);
    // The runs of at least 24 pixels unlike the background along a row.
    auto runs_in_row = [&](int y) {
        std::vector<Rect> runs;
        int run_start = -1;
        // x goes one step past the last column, where inside is false, so a run that touches the
        // right edge is closed too.
        for (int x = 0; x <= box.width; x++) {
            bool inside = x < box.width && unlike(frame_rgb(box, x, y), background);
            if (inside && run_start < 0) run_start = x;
            if (!inside && run_start >= 0) {
                // The height holds y + 1 for now, so that height - 1 gives the row back below. A
                // run over x 40 to 119 in row 90 is stored as {40, 0, 80, 91}.
                if (x - run_start >= 24) runs.push_back(Rect{run_start, 0, x - run_start, y + 1});
                run_start = -1;
            }
        }
        return runs;
    };
    // The lowest band of rows that hold such runs is the button row; a default button may wear an extra ring,
    // so the row of the band with the most runs holds every button.
    int y = box.height - 2;
    while (y > 0 && runs_in_row(y).empty()) y--;
    // The scan goes up to the first row without runs. Only a row with more runs replaces the
    // choice, so among equals the lowest one stays.
    for (; y > 0; y--) {
        std::vector<Rect> runs = runs_in_row(y);
        if (runs.empty()) break;
        if (runs.size() > buttons.size()) buttons = runs;
    }
    // Each button reaches up to where its middle column meets the background again.
    for (Rect& button : buttons) {
        // For the run {40, 0, 80, 91} the middle is column 80 and the bottom row 90; if the column
        // differs from the background up to row 66, the button becomes {40, 66, 80, 25}.
        int middle = button.x + button.width / 2, bottom = button.height - 1, top = bottom;
        while (top > 0 && unlike(frame_rgb(box, middle, top - 1), background)) top--;
        button.y = top;
        button.height = bottom - top + 1;
    }
    return buttons;
}

// ---- Processes --------------------------------------------------------------------------------------------

bool has_thread_named(pid_t pid, const std::string& name) {
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    // With the error code, a process that has gone gives an empty listing instead of an exception.
    // Linux keeps at most 15 characters of a thread's name, so a longer one never matches.
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

std::vector<pid_t> child_processes(pid_t parent) {
    std::vector<pid_t> found;
    std::string wanted = std::to_string(parent);
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            pid_t pid = std::atoi(entry->d_name);
            // Entries of /proc that are not processes, such as "self", turn into 0 here.
            if (pid <= 0) continue;
            std::ifstream stat_file(std::string("/proc/") + entry->d_name + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
            auto close = text.rfind(')');
            if (close == std::string::npos) continue;
            // The program's name stands in parentheses and may itself hold spaces or a ')', so the
            // fields are counted from the last one. In "812 (a) b) S 700" the text read from there
            // is "S 700": the state, then the parent.
            std::istringstream fields(text.substr(close + 2));
            std::string state, ppid;
            fields >> state >> ppid;
            if (ppid == wanted) found.push_back(pid);
        }
        closedir(proc);
    }
    return found;
}

std::vector<pid_t> other_children(pid_t except) {
    std::vector<pid_t> found = child_processes(getpid());
    std::erase(found, except);
    return found;
}

// ---- Screenshots ------------------------------------------------------------------------------------------

Capture_Frame screenshot(Rect region, const std::string& path) {
    X11_Capture capture;
    capture.use_shared_memory = false;
    Capture_Frame frame;
    Provider_Error error = x11_capture_region(capture, region, frame);
    x11_capture_close(capture);
    // A failed capture gives an empty frame and writes no file.
    if (!error.ok()) return Capture_Frame{};
    // The fourth byte of a captured pixel carries no meaning: the PNG keeps colour only.
    cv::Mat bgra(frame.height, frame.width, CV_8UC4, frame.pixels.data(), static_cast<size_t>(frame.stride));
    cv::Mat bgr;
    cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
    cv::imwrite(path, bgr);
    // A second copy goes to the folder named by the variable, under the file's name without its
    // path, so shots of equal names replace one another there.
    if (const char* keep = std::getenv("QUENLITH_SCREENSHOT_DIR"))
        cv::imwrite(std::string(keep) + "/" + std::filesystem::path(path).filename().string(), bgr);
    return frame;
}

Capture_Frame capture_screen(Rect region) {
    X11_Capture capture;
    capture.use_shared_memory = false;
    Capture_Frame frame;
    Provider_Error error = x11_capture_region(capture, region, frame);
    x11_capture_close(capture);
    return error.ok() ? frame : Capture_Frame{};
}

bool same_picture(const Capture_Frame& a, const Capture_Frame& b) {
    // Two empty frames count as the same picture, so callers that must tell a failed capture check
    // the width themselves.
    if (a.width != b.width || a.height != b.height) return false;
    for (int y = 0; y < a.height; y++)
        for (int x = 0; x < a.width; x++)
            if (frame_rgb(a, x, y) != frame_rgb(b, x, y)) return false;
    return true;
}

bool wait_for_settled_change(Rect region, const Capture_Frame& before, int timeout_ms, int still_ms) {
    return wait_until([&] {
        Capture_Frame now = capture_screen(region);
        // A failed capture is not taken for a change. Should the second one below fail, its size
        // differs from this one's and the try does not count as settled either.
        if (now.width == 0 || same_picture(now, before)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(still_ms));
        // The change has settled when two captures still_ms apart are equal; an animation that
        // still runs makes them differ, and the next try starts with a fresh capture.
        return same_picture(now, capture_screen(region));
    }, timeout_ms, 100);
}

uint32_t frame_rgb(const Capture_Frame& frame, int x, int y) {
    // A colour uses only the low 24 bits, so this value for a point outside the frame equals no
    // real pixel.
    if (x < 0 || y < 0 || x >= frame.width || y >= frame.height) return 0xffffffffu;
    // Rows are stride bytes apart, which may be more than width * 4. Bytes 10 20 30 (hex) in
    // memory are blue, green, red and give 0x302010.
    const uint8_t* p = frame.pixels.data() + static_cast<size_t>(y) * frame.stride + static_cast<size_t>(x) * 4;
    return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}

namespace {

cv::Mat read_reduced(const std::string& path, int shrink) {
    cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
    if (image.empty() || shrink <= 1) return image;
    cv::Mat reduced;
    // INTER_AREA averages the pixels that fall together, so with a shrink of 2 a shot of 1280 x
    // 800 becomes 640 x 400 with fine differences evened out.
    cv::resize(image, reduced, cv::Size(image.cols / shrink, image.rows / shrink), 0, 0, cv::INTER_AREA);
    return reduced;
}

}  // namespace

Reference_Match compare_images(const std::string& shot_path, const std::string& reference_path,
                               int channel_tolerance, int shift, int shrink) {
    Reference_Match match;
    cv::Mat shot = read_reduced(shot_path, shrink);
    if (shot.empty()) {
        match.detail = "no screenshot at " + shot_path;
        return match;
    }
    // The reference is read as it is: compare_with_reference() stored it already reduced, so both
    // sides must use the same shrink.
    cv::Mat reference = cv::imread(reference_path, cv::IMREAD_COLOR);
    if (reference.empty()) {
        match.detail = "no reference at " + reference_path + " (QUENLITH_UPDATE_REFERENCES=1 writes it)";
        return match;
    }
    if (reference.size() != shot.size()) {
        match.detail = "size " + std::to_string(shot.cols) + " x " + std::to_string(shot.rows) + ", reference " +
                       std::to_string(reference.cols) + " x " + std::to_string(reference.rows);
        return match;
    }
    // Each channel of the reference as its smallest and largest value around every pixel.
    cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * shift + 1, 2 * shift + 1));
    // A shift of 1 takes in the 3 x 3 pixels around each one, a shift of 0 the pixel alone. This
    // lets an edge lie up to shift pixels away without counting as a difference.
    cv::Mat lowest, highest;
    cv::erode(reference, lowest, kernel);
    cv::dilate(reference, highest, kernel);
    cv::Mat below, above;
    cv::subtract(lowest, shot, below);   // saturates at 0 where the shot is not darker than the range
    cv::subtract(shot, highest, above);  // saturates at 0 where the shot is not lighter
    // At most one of the two is above 0. With a reference range of 100 to 140, a shot value of 150
    // is 10 outside, one of 120 is 0; at a tolerance of 8 only the first counts.
    cv::Mat outside = cv::max(below, above);
    cv::Mat channels[3];
    cv::split(outside, channels);
    cv::Mat largest = cv::max(cv::max(channels[0], channels[1]), channels[2]);
    // The largest channel stands for the pixel, so one that differs in several channels is counted
    // once.
    int differing = cv::countNonZero(largest > channel_tolerance);
    match.compared = true;
    match.differing = static_cast<double>(differing) / static_cast<double>(shot.total());
    match.detail = std::to_string(differing) + " of " + std::to_string(shot.total()) + " pixels differ from " +
                   reference_path;
    return match;
}

Reference_Match compare_with_reference(const std::string& shot_path, const std::string& reference_path,
                                       int channel_tolerance, int shift, int shrink) {
    const char* update = std::getenv("QUENLITH_UPDATE_REFERENCES");
    if (!update || std::string(update) != "1")
        return compare_images(shot_path, reference_path, channel_tolerance, shift, shrink);
    Reference_Match match;
    cv::Mat shot = read_reduced(shot_path, shrink);
    if (shot.empty()) {
        match.detail = "no screenshot at " + shot_path;
        return match;
    }
    // The folder is made first, because imwrite does not create it.
    std::filesystem::create_directories(std::filesystem::path(reference_path).parent_path());
    // In update mode, compared tells whether the reference could be written; nothing is measured,
    // and the share of differing pixels is set to 0.
    match.compared = cv::imwrite(reference_path, shot);
    match.differing = 0;
    match.detail = "reference rewritten: " + reference_path;
    return match;
}

// ---- Processes (stacks) -------------------------------------------------------------------------------------

std::string process_stacks(pid_t pid) {
    std::string id = std::to_string(pid);
    // gdb gives the program's own call stacks, with a limit of 120 s in case it hangs. Where it is
    // not installed, /proc tells for each thread its name, what it waits for in the kernel and its
    // kernel stack, as far as the system lets them be read.
    if (run_command("command -v gdb >/dev/null 2>&1").exit_code == 0)
        return command_output("timeout 120 gdb -batch -p " + id + " -ex 'thread apply all bt' 2>/dev/null"
                              " | grep -E '^Thread|^#'");
    return command_output("for t in /proc/" + id + "/task/*; do echo \"== $(cat $t/comm) $(cat $t/wchan)\";"
                          " cat $t/stack; done 2>/dev/null");
}
