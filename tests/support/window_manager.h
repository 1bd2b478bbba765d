// A window manager run by a test on its private X server ($DISPLAY), as people run it: openbox, metacity, icewm, i3 as
// Debian ships it (less its first-run wizard), i3 with every window floating, xfwm4, or none.
#pragma once

#include <sys/types.h>

#include <string>

enum class Manager { No_Manager, Openbox, Metacity, Icewm, I3, I3_Floating, Xfwm4 };

// "none", "openbox", "metacity", "icewm", "i3", "i3_floating", "xfwm4".
const char* manager_name(Manager manager);
// Whether the manager's program is installed (none always is).
bool manager_installed(Manager manager);

// The manager as a child process, with a home of its own. i3 reads its configuration from $XDG_CONFIG_HOME when that
// is set (as many desktops and tests/support/with-keyring set it), else from $HOME/.config: the manager is given both,
// pointing at the test's own configuration, so that the test runs it wherever it runs.
struct Window_Manager {
    pid_t pid = -1;
    std::string i3_config;  // the configuration written for i3; empty for the other managers

    // False when it did not come up within 30 s (it names its check window on the root once it manages the screen).
    // Waits a second more for its first placements and panels.
    bool start(Manager manager, const std::string& home);
    ~Window_Manager();
};
