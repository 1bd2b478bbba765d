#include "window_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "wait_until.h"

// Last: Xlib defines macros such as None that clash with our names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace {

// Whether a manager that follows the desktop conventions runs: it names its check window on the root.
bool manager_running() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
    bool found = false;
    if (check != 0) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        found = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type, &format,
                                   &count, &after, &data) == Success &&
                type == XA_WINDOW && count == 1;
        if (data) XFree(data);
    }
    XCloseDisplay(display);
    return found;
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

bool manager_installed(Manager manager) {
    const char* program = program_of(manager);
    if (!program) return true;
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

bool Window_Manager::start(Manager manager, const std::string& home) {
    if (manager == Manager::No_Manager) return true;
    const std::string config_home = home + "/.config";
    std::vector<std::string> args;
    switch (manager) {
    case Manager::Openbox: args = {"openbox"}; break;
    case Manager::Metacity: args = {"metacity", "--no-composite"}; break;
    case Manager::Icewm: args = {"icewm"}; break;
    case Manager::I3:
    case Manager::I3_Floating: {
        std::filesystem::create_directories(config_home + "/i3");
        // Debian's own configuration less its first-run wizard, which grabs the keyboard until answered.
        i3_config = config_home + "/i3/config";
        std::ifstream debian("/etc/i3/config");
        std::ofstream config(i3_config);
        for (std::string line; std::getline(debian, line);)
            if (line.find("i3-config-wizard") == std::string::npos) config << line << '\n';
        if (manager == Manager::I3_Floating) config << "for_window [class=\".*\"] floating enable\n";
        args = {"i3"};
        break;
    }
    case Manager::Xfwm4: args = {"xfwm4", "--compositor=off"}; break;
    case Manager::No_Manager: break;
    }
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_CONFIG_HOME=", 0) != 0) env_strings.push_back(entry);
    }
    env_strings.push_back("HOME=" + home);
    env_strings.push_back("XDG_CONFIG_HOME=" + config_home);
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        pid = -1;
        return false;
    }
    bool up = wait_until(manager_running, 30000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    return up;
}

Window_Manager::~Window_Manager() {
    if (pid <= 0) return;
    // xfwm4 may deadlock in its own SIGTERM handler (it quits its main loop from the handler): killed after a while.
    kill(pid, SIGTERM);
    bool ended = wait_until([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 3000, 20);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}
