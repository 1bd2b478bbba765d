/*
 * Runs a compositor as a child process and judges whether it is ready by asking the X server, not
 * the process. start() builds the command and a changed environment, spawns the program and polls
 * compositor_running() until it is up or the time runs out; the destructor ends the child.
 * command_of() supplies the program name both to the installed check and to the launch. An object
 * holds one pid, so it serves one start.
 */
#include "compositor.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "wait_until.h"

// Last: Xlib defines macros such as None that clash with our names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace {

// Whether the screen has a compositing manager and, for a window manager, whether it names its check window.
bool compositor_running(bool manages_windows) {
    // Each poll opens a connection of its own and closes it again; a display that cannot be opened
    // counts as not running.
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    bool running = XGetSelectionOwner(display, XInternAtom(display, "_NET_WM_CM_S0", False)) != 0;
    if (running && manages_windows) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // Asks for one 32-bit item. A missing property also returns Success, with no type and a
        // count of 0, so the type and count are checked too.
        running = XGetWindowProperty(display, DefaultRootWindow(display),
                                     XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False), 0, 1, False, XA_WINDOW,
                                     &type, &format, &count, &after, &data) == Success &&
                  type == XA_WINDOW && count == 1;
        if (data) XFree(data);
    }
    XCloseDisplay(display);
    return running;
}

std::vector<std::string> command_of(Compositor compositor) {
    switch (compositor) {
    case Compositor::Xcompmgr_Shadows: return {"xcompmgr", "-c"};
    case Compositor::Picom_Shadows: return {"picom", "--config", "/dev/null", "--shadow"};
    case Compositor::Metacity_Xrender: return {"metacity", "--compositor=xrender"};
    case Compositor::Xfwm4: return {"xfwm4", "--compositor=on"};
    }
    return {};
}

}  // namespace

const char* compositor_name(Compositor compositor) {
    switch (compositor) {
    case Compositor::Xcompmgr_Shadows: return "xcompmgr_shadows";
    case Compositor::Picom_Shadows: return "picom_shadows";
    case Compositor::Metacity_Xrender: return "metacity_xrender";
    case Compositor::Xfwm4: return "xfwm4_composited";
    }
    return "";
}

bool compositor_installed(Compositor compositor) {
    // Taking element 0 needs a non-empty command, so a new enumerator must get its case in
    // command_of() first.
    std::string program = command_of(compositor)[0];
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

bool compositor_manages_windows(Compositor compositor) {
    return compositor == Compositor::Metacity_Xrender || compositor == Compositor::Xfwm4;
}

bool Compositing_Manager::start(Compositor compositor, const std::string& home) {
    const std::string config_home = home + "/.config";
    std::filesystem::create_directories(config_home);
    std::vector<std::string> args = command_of(compositor);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        // The inherited entries are dropped because a second HOME in the list could hide the new
        // one. Everything else, DISPLAY included, passes through to the child.
        if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_CONFIG_HOME=", 0) != 0) env_strings.push_back(entry);
    }
    env_strings.push_back("HOME=" + home);
    env_strings.push_back("XDG_CONFIG_HOME=" + config_home);
    // These arrays point into the strings of `args` and `env_strings`, so neither vector may
    // change between here and the spawn.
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
    bool manages = compositor_manages_windows(compositor);
    // After a time-out pid stays set, so the destructor still ends a child that was slow to come
    // up.
    bool up = wait_until([&] { return compositor_running(manages); }, 30000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    return up;
}

Compositing_Manager::~Compositing_Manager() {
    if (pid > 0) {
        kill(pid, SIGTERM);
        // Waits until the child has exited, which leaves no zombie and ends its hold on the
        // compositing selection before another manager is started.
        waitpid(pid, nullptr, 0);
    }
}
