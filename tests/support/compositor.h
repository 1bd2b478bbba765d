// A compositing manager run by a test on its private X server ($DISPLAY), as desktops run one: xcompmgr with its
// client-side shadows (`xcompmgr -c`) or picom with shadows (`picom --shadow`) beside a window manager or none, or a
// window manager that composites itself: metacity with its XRender compositor (GNOME Flashback) or xfwm4 with its
// own (Xfce's default). The window managers without compositing are tests/support/window_manager.h's.
#pragma once

#include <sys/types.h>

#include <string>

enum class Compositor { Xcompmgr_Shadows, Picom_Shadows, Metacity_Xrender, Xfwm4 };

// "xcompmgr_shadows", "picom_shadows", "metacity_xrender", "xfwm4_composited".
const char* compositor_name(Compositor compositor);
// Whether its program is installed.
bool compositor_installed(Compositor compositor);
// Whether it is a window manager too.
bool compositor_manages_windows(Compositor compositor);

// The compositing manager as a child process, with a home and configuration folder of its own (no user
// configuration of the machine's reaches it).
struct Compositing_Manager {
    pid_t pid = -1;

    // False when it did not come up within 30 s: it owns _NET_WM_CM_S0 (and, a window manager, names its check window
    // on the root). Waits a second more for its first paints and placements.
    bool start(Compositor compositor, const std::string& home);
    ~Compositing_Manager();
};
