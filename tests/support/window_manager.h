// A window manager run by a test on its private X server ($DISPLAY), as people run it: openbox, metacity, icewm, i3 as
// Debian ships it (less its first-run wizard), i3 with every window floating, xfwm4, or none; without compositing,
// with the manager's own compositor (metacity's xrender one as GNOME Flashback runs it, xfwm4's as Xfce does), or
// with a compositing manager beside it (picom, picom drawing shadows, xcompmgr drawing shadows); in a bare
// environment or in a desktop session's.
//
// A desktop session always sets XDG_RUNTIME_DIR (a folder only the user reaches) and the user's folders: with it the
// GTK managers reach a session bus they start themselves and dconf through it, and take settings from there (metacity
// then turns its compositor on whatever its deprecated --no-composite says: `--compositor=none` keeps it off). The
// bare environment has no XDG_RUNTIME_DIR, session bus, nor data, cache or temporary folder, whatever the test's own
// environment holds. Either way the manager's home and configuration folder are the test's own.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <iosfwd>
#include <string>
#include <vector>

enum class Manager { No_Manager, Openbox, Metacity, Icewm, I3, I3_Floating, Xfwm4 };
// Own: the manager's own compositor, which metacity and xfwm4 have. Xcompmgr draws shadows, Xcompmgr_Plain none.
// Picom_Unredirect draws shadows and stops compositing the whole screen while a fullscreen window lies on top of
// everything (--unredir-if-possible), as many have it. Picom_Fading and Xcompmgr_Fading (shadows too) fade windows in
// and out as they are mapped and unmapped (picom's sample configuration has fading on); Picom_Dimming shows the
// windows that are not focused at 80 % opacity (inactive-opacity, as many have it).
enum class Compositor {
    No_Compositor, Own, Picom, Picom_Shadow, Xcompmgr, Xcompmgr_Plain, Picom_Unredirect, Picom_Fading, Xcompmgr_Fading,
    Picom_Dimming
};
enum class Session { Bare, Desktop };

// "none", "openbox", "metacity", "icewm", "i3", "i3_floating", "xfwm4".
const char* manager_name(Manager manager);
// "", "composited", "picom", "picom_shadow", "xcompmgr", "xcompmgr_plain", "picom_unredirect", "picom_fading",
// "xcompmgr_fading", "picom_dimming".
const char* compositor_name(Compositor compositor);
// A parametrized test's row shows the compositor's name.
void PrintTo(Compositor compositor, std::ostream* out);
// "bare", "desktop".
const char* session_name(Session session);
// Whether the manager's program is installed (none always is), and the compositor's program beside it.
bool manager_installed(Manager manager);
bool compositor_installed(Compositor compositor);
// Whether a compositing manager owns the screen's _NET_WM_CM_S0 selection now ($DISPLAY).
bool screen_composited();

// The manager as a child process, with a home of its own, and its compositor. i3 reads its configuration from
// $XDG_CONFIG_HOME when that is set, else from $HOME/.config: the manager is given both, pointing at the test's own
// configuration, so that the test runs it wherever it runs.
struct Window_Manager {
    pid_t pid = -1;             // the manager's process while it runs
    pid_t compositor_pid = -1;  // a compositing manager beside it (not the manager's own)
    std::string i3_config;      // the configuration written for i3; empty for the other managers
    // What the session gives every program of the display beside the manager ("NAME=value", for
    // Program_Options::environment): HOME, XDG_CONFIG_HOME, TMPDIR and XDG_RUNTIME_DIR of the desktop session's
    // folders; empty in a bare one, where a program started by tests/support/whole_program runs without
    // XDG_RUNTIME_DIR. The program's data and cache folders are the test's choice (folders of its own either way).
    std::vector<std::string> session_environment;

    // False when the manager did not come up within 30 s (it names its check window on the root once it manages the
    // screen) or the compositor did not (it owns _NET_WM_CM_S0); a compositor the manager has not is refused. Waits
    // a second more for the first placements and panels. `home` is the session's home folder, made if missing.
    bool start(Manager which, const std::string& home, Compositor compositor = Compositor::No_Compositor,
               Session session = Session::Bare);
    // Ends the manager with the signal and waits until its process is gone (a compositor beside it stays; its own
    // goes with it). The windows stay on the screen, taken out of their frames (a manager that is asked to end may
    // put each where its frame was); some managers leave their check window's name on the root though the window
    // is gone.
    bool end(int signal);
    // Ends the compositing manager beside the manager with the signal (SIGTERM asks it to end, SIGKILL is a crash)
    // and waits until its process is gone. False when none runs.
    bool end_compositor(int signal = SIGTERM);
    // Starts a compositing manager beside the running manager (or none), as a user turns one on, and returns once it
    // owns the screen's _NET_WM_CM_S0 selection (it may not draw the screen yet); false when one runs already, the
    // compositor is a manager's own, or it did not come up within 30 s. The manager must have been started first.
    bool start_compositor(Compositor compositor);
    // A new instance of the manager takes the screen over from the running one (`openbox --replace`, as a user
    // switches or restarts it): true once the old one ended and the new one manages the screen.
    bool replace();
    // The same with the manager's own compositor turned on or off (`metacity --replace --compositor=none`, `xfwm4
    // --replace --compositor=on`); false for a manager without one.
    bool replace_compositing(bool own);
    ~Window_Manager();

private:
    std::vector<std::string> arguments_;   // how the manager was started
    std::vector<std::string> environment_;  // the manager's and its compositor's whole environment
};
