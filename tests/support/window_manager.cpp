/*
 * Runs a window manager and, where asked, a separate compositor as child processes on the X
 * display. Window_Manager::start builds the command line and an environment rooted in the given
 * home, spawns the manager, then the compositor, and waits until they announce themselves on the X
 * server: the manager by its check window, compositing by a selection owner. The object keeps the
 * command line and environment, and start_compositor, replace and replace_compositing reuse them,
 * so they need an earlier start. The destructor ends whatever still runs.
 */
#include "window_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <thread>

#include "wait_until.h"

// Last: Xlib defines macros such as None that clash with our names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace {

// Raised by the handler below while it is installed. Xlib's default handler would end the whole
// test process on a stale window id.
int x_errors = 0;
int count_x_error(Display*, XErrorEvent*) {
    x_errors++;
    return 0;
}

// The check window a manager that follows the desktop conventions names on the root while it manages the screen,
// when that window exists; 0 without one, or when the name is one a manager that ended left behind.
unsigned long checked_manager_window() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 0;
    Window checker = 0;
    // True asks only for an existing atom: 0 means no client has ever named it on this server, so
    // there is no property to read.
    Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
    if (check != 0) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // Xlib hands back 32-bit property items as an array of long, which is why the data can be
        // read as a Window even where long has 64 bits.
        if (XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type, &format,
                               &count, &after, &data) == Success &&
            type == XA_WINDOW && count == 1 && data)
            checker = *reinterpret_cast<Window*>(data);
        if (data) XFree(data);
    }
    if (checker != 0) {
        // The property sits on the root and outlives the manager that set it, while the check
        // window goes with its owner. Asking for the window's attributes tells the two cases
        // apart.
        auto previous = XSetErrorHandler(count_x_error);
        x_errors = 0;
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, checker, &attributes) || x_errors > 0) checker = 0;
        // Brings in errors still on their way before the previous handler is back in place.
        XSync(display, False);
        XSetErrorHandler(previous);
    }
    XCloseDisplay(display);
    return checker;
}

const char* program_of(Manager manager) {
    switch (manager) {
    case Manager::No_Manager: return nullptr;
    case Manager::Openbox: return "openbox";
    case Manager::Metacity: return "metacity";
    case Manager::Icewm: return "icewm";
    case Manager::I3:
    case Manager::I3_Floating: return "i3";
    case Manager::Xfwm4: return "xfwm4";
    }
    return nullptr;
}

// The program comes first, then its options. An empty list means there is no separate process to
// start: either nothing composites, or the manager does it itself (Own).
std::vector<std::string> compositor_arguments(Compositor compositor) {
    switch (compositor) {
    case Compositor::Picom: return {"picom"};
    case Compositor::Picom_Shadow: return {"picom", "--shadow"};
    case Compositor::Picom_Unredirect: return {"picom", "--shadow", "--unredir-if-possible"};
    case Compositor::Xcompmgr: return {"xcompmgr", "-c"};
    case Compositor::Xcompmgr_Plain: return {"xcompmgr"};
    case Compositor::Picom_Fading: return {"picom", "--fading"};
    case Compositor::Xcompmgr_Fading: return {"xcompmgr", "-c", "-f"};
    case Compositor::Picom_Dimming: return {"picom", "--inactive-opacity=0.8"};
    case Compositor::No_Compositor:
    case Compositor::Own: break;
    }
    return {};
}

bool installed(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Starts a program with the environment given, its output dropped; -1 when it could not be started.
pid_t spawn(std::vector<std::string> args, std::vector<std::string> environment) {
    // The pointers lead into the strings of the by-value parameters, which live until the spawn
    // has returned. Both arrays end in a null pointer: {"picom", "--shadow"} becomes three
    // entries.
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // Failure comes back as an error number, not through errno, and the pid counts only when that
    // number is 0.
    int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

// Ends a process with the signal, and with SIGKILL when it is still there 10 s later: xfwm4 at times stays on after
// SIGTERM, its main loop waiting for something that does not come.
void stop(pid_t& pid, int signal) {
    // Needed before kill: a pid of 0 would signal the test's own process group, and -1 every
    // process it may signal.
    if (pid <= 0) return;
    kill(pid, signal);
    // Polling with WNOHANG also reaps the child, so a normal end leaves no zombie.
    if (!wait_until([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 10000, 20)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // Makes a second stop harmless, as the system may give the old number to another process.
    pid = -1;
}

}  // namespace

const char* manager_name(Manager manager) {
    switch (manager) {
    case Manager::No_Manager: return "none";
    case Manager::Openbox: return "openbox";
    case Manager::Metacity: return "metacity";
    case Manager::Icewm: return "icewm";
    case Manager::I3: return "i3";
    case Manager::I3_Floating: return "i3_floating";
    case Manager::Xfwm4: return "xfwm4";
    }
    return "";
}

const char* compositor_name(Compositor compositor) {
    switch (compositor) {
    case Compositor::No_Compositor: return "";
    case Compositor::Own: return "composited";
    case Compositor::Picom: return "picom";
    case Compositor::Picom_Shadow: return "picom_shadow";
    case Compositor::Xcompmgr: return "xcompmgr";
    case Compositor::Xcompmgr_Plain: return "xcompmgr_plain";
    case Compositor::Picom_Unredirect: return "picom_unredirect";
    case Compositor::Picom_Fading: return "picom_fading";
    case Compositor::Xcompmgr_Fading: return "xcompmgr_fading";
    case Compositor::Picom_Dimming: return "picom_dimming";
    }
    return "";
}

// GoogleTest calls this to print a parameter value; the empty name of No_Compositor would be
// invisible there.
void PrintTo(Compositor compositor, std::ostream* out) {
    *out << (compositor == Compositor::No_Compositor ? "none" : compositor_name(compositor));
}

const char* session_name(Session session) { return session == Session::Desktop ? "desktop" : "bare"; }

// By convention the compositing manager of screen 0 owns this selection, whether it is a separate
// compositor or part of the window manager. False also when the display cannot be opened.
bool screen_composited() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    bool owned = XGetSelectionOwner(display, XInternAtom(display, "_NET_WM_CM_S0", False)) != 0;
    XCloseDisplay(display);
    return owned;
}

bool manager_installed(Manager manager) {
    const char* program = program_of(manager);
    return !program || installed(program);
}

// True for Own as well, since there is no extra program to look for; the manager is checked by
// manager_installed.
bool compositor_installed(Compositor compositor) {
    std::vector<std::string> args = compositor_arguments(compositor);
    return args.empty() || installed(args[0].c_str());
}

// Own is accepted only for the two managers started here with compositing of their own, and is
// refused before any folder or process is made. When a later step fails, the pids already stored
// stay, so the destructor still ends those processes.
bool Window_Manager::start(Manager which, const std::string& home, Compositor compositor, Session session) {
    bool own = compositor == Compositor::Own;
    if (own && which != Manager::Metacity && which != Manager::Xfwm4) return false;
    const std::string config_home = home + "/.config";
    std::filesystem::create_directories(config_home);
    switch (which) {
    case Manager::Openbox: arguments_ = {"openbox"}; break;
    // Without Own the built-in compositor is switched off explicitly, which leaves the selection
    // free for a separate one.
    case Manager::Metacity: arguments_ = {"metacity", own ? "--compositor=xrender" : "--compositor=none"}; break;
    case Manager::Icewm: arguments_ = {"icewm"}; break;
    case Manager::I3:
    case Manager::I3_Floating: {
        std::filesystem::create_directories(config_home + "/i3");
        // Debian's own configuration less its first-run wizard, which grabs the keyboard until answered.
        i3_config = config_home + "/i3/config";
        std::ifstream debian("/etc/i3/config");
        std::ofstream config(i3_config);
        for (std::string line; std::getline(debian, line);)
            if (line.find("i3-config-wizard") == std::string::npos) config << line << '\n';
        // The pattern matches any class, so windows float instead of being tiled; this line is the
        // only difference between the two i3 variants.
        if (which == Manager::I3_Floating) config << "for_window [class=\".*\"] floating enable\n";
        arguments_ = {"i3"};
        break;
    }
    // Xfce runs it composited, as it starts without an option.
    case Manager::Xfwm4: arguments_ = own ? std::vector<std::string>{"xfwm4"}
                                          : std::vector<std::string>{"xfwm4", "--compositor=off"}; break;
    case Manager::No_Manager: break;
    }

    // The environment: the test's, less what a session sets, then the session's own.
    std::vector<std::string> session_entries = {"HOME=" + home, "XDG_CONFIG_HOME=" + config_home};
    if (session == Session::Desktop) {
        const std::string runtime = home + "/.runtime", data = home + "/.local/share", cache = home + "/.cache",
                          tmp = home + "/.tmp";
        for (const std::string& folder : {runtime, data, cache, tmp}) std::filesystem::create_directories(folder);
        // The XDG base directory rules want the runtime folder open to its owner alone.
        chmod(runtime.c_str(), 0700);
        session_entries.push_back("XDG_RUNTIME_DIR=" + runtime);
        session_entries.push_back("TMPDIR=" + tmp);
        // Copied before the data and cache folders are added, so it holds HOME, XDG_CONFIG_HOME,
        // XDG_RUNTIME_DIR and TMPDIR, while the manager and compositor get those two as well.
        // Moving this line changes what its readers receive.
        session_environment = session_entries;
        session_entries.push_back("XDG_DATA_HOME=" + data);
        session_entries.push_back("XDG_CACHE_HOME=" + cache);
    }
    // The equals sign keeps a prefix from matching a longer name. The bus address is dropped and
    // never set again, and a bare session also goes without the data, cache, runtime and temporary
    // folder entries.
    const char* session_names[] = {"HOME=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_CACHE_HOME=",
                                   "XDG_RUNTIME_DIR=", "TMPDIR=", "DBUS_SESSION_BUS_ADDRESS="};
    environment_.clear();
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        bool sessions = false;
        for (const char* name : session_names) sessions = sessions || entry.rfind(name, 0) == 0;
        if (!sessions) environment_.push_back(entry);
    }
    environment_.insert(environment_.end(), session_entries.begin(), session_entries.end());

    if (which != Manager::No_Manager) {
        pid = spawn(arguments_, environment_);
        if (pid <= 0) return false;
        if (!wait_until([] { return checked_manager_window() != 0; }, 30000)) return false;
    }
    if (std::vector<std::string> args = compositor_arguments(compositor); !args.empty()) {
        compositor_pid = spawn(args, environment_);
        if (compositor_pid <= 0) return false;
    }
    // Outside the block above because Own spawns no compositor, yet the manager's compositing has
    // to be up too.
    if (compositor != Compositor::No_Compositor && !wait_until(screen_composited, 30000)) return false;
    // The announcements do not show that setup is complete, so a further second is allowed; with
    // nothing started there is no delay.
    if (which != Manager::No_Manager || compositor != Compositor::No_Compositor)
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    return true;
}

// False when no manager is running, which includes a second call, as stop resets the pid.
bool Window_Manager::end(int signal) {
    if (pid <= 0) return false;
    stop(pid, signal);
    return true;
}

bool Window_Manager::end_compositor(int signal) {
    if (compositor_pid <= 0) return false;
    stop(compositor_pid, signal);
    return true;
}

// Refuses while an earlier compositor is still held (end_compositor frees the place) and for the
// two values without a program. After a timeout the pid is kept, so the process can still be
// ended.
bool Window_Manager::start_compositor(Compositor compositor) {
    std::vector<std::string> args = compositor_arguments(compositor);
    if (compositor_pid > 0 || args.empty()) return false;
    compositor_pid = spawn(args, environment_);
    return compositor_pid > 0 && wait_until(screen_composited, 30000, 5);
}

// The new command line is stored, so a later plain replace keeps the mode chosen here.
bool Window_Manager::replace_compositing(bool own) {
    if (arguments_.empty() || (arguments_[0] != "metacity" && arguments_[0] != "xfwm4")) return false;
    if (arguments_[0] == "metacity") arguments_ = {"metacity", own ? "--compositor=xrender" : "--compositor=none"};
    else arguments_ = {"xfwm4", own ? "--compositor=on" : "--compositor=off"};
    return replace();
}

bool Window_Manager::replace() {
    if (pid <= 0) return false;
    // Read before the spawn, to tell the old manager's check window from the new one's.
    unsigned long before = checked_manager_window();
    std::vector<std::string> args = arguments_;
    // Added to a copy, so repeated replacements do not pile up the option.
    args.push_back("--replace");
    pid_t replacing = spawn(args, environment_);
    if (replacing <= 0) return false;
    // The old instance lets go of the screen and ends; the new one names a check window of its own.
    bool ended = wait_until([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 30000);
    // An old instance that stays past 30 s is killed and the call reports false, though the new
    // one is still taken over.
    if (!ended) stop(pid, SIGKILL);
    pid = replacing;
    // Between the two managers the answer may be 0, and until then it may still be the old window;
    // only a different, existing window counts.
    bool up = wait_until([&] {
        unsigned long now = checked_manager_window();
        return now != 0 && now != before;
    }, 30000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    return ended && up;
}

// The compositor goes first, the reverse of the starting order. Each stop may take 10 s before it
// kills, and skips a process that was never started or has been ended.
Window_Manager::~Window_Manager() {
    stop(compositor_pid, SIGTERM);
    stop(pid, SIGTERM);
}
