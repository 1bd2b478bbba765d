// A private Wayland session for tests of what the program does there: weston on its headless backend with Xwayland,
// as a Wayland desktop runs X11 programs (rootless: Xwayland keeps no root window picture; every X11 window is a
// Wayland surface of its own). DISPLAY is set for the test process, which reaches the session as an X11 client.
//
// The session touches nothing another one uses. weston runs with a runtime folder of its own (XDG_RUNTIME_DIR, 0700,
// where its Wayland socket goes under a name of its own) and, where the test may make a mount namespace (root), in
// one of its own with empty private /tmp and /var/lib/xkb (hide_x_server_files): the lock file and socket file of
// the X display it opens, and the keymap Xwayland compiles, go there. Clients reach the display through its
// abstract socket (@/tmp/.X11-unix/XN), which belongs to the network namespace: weston takes the first number whose
// abstract socket is free. weston, Xwayland and the clients weston starts (its shell's panel, its keyboard) are one
// process group, ended with the record.
//
// weston starts Xwayland at the first X client: the record waits until Xwayland answers, on a connection of its own
// that it keeps open for its life (weston runs Xwayland with -terminate, which ends it once no client is left).
#pragma once

#include <string>
#include <sys/types.h>

struct xcb_connection_t;

class Weston_Xwayland {
public:
    // Whether weston and Xwayland are installed (a test without them is skipped).
    static bool installed();

    // Starts weston with one headless output of the given size and waits, within 20 s, until Xwayland answers on the
    // display weston opened; ok() tells whether it came up.
    explicit Weston_Xwayland(int width = 1024, int height = 640);
    // Puts DISPLAY back, ends the process group and removes the runtime folder. A weston that ended before the record
    // goes is reported on the standard error with its exit status and what it wrote.
    ~Weston_Xwayland();
    Weston_Xwayland(const Weston_Xwayland&) = delete;
    Weston_Xwayland& operator=(const Weston_Xwayland&) = delete;

    bool ok() const { return keeper_ != nullptr; }
    // ":N"
    const std::string& display() const { return display_; }
    // Whether weston still runs.
    bool running();
    // Whether it runs in a mount namespace of its own (its X display's files private).
    bool private_files() const { return private_files_; }
    // What weston and Xwayland wrote on their standard error so far (at most the last 64 KiB).
    std::string log() const;

private:
    pid_t pid_ = -1;  // weston's, also its process group's
    int status_ = 0;  // waitpid status once reaped
    bool reaped_ = false;
    int log_fd_ = -1;  // weston's standard error: an anonymous file in memory
    bool private_files_ = false;
    std::string runtime_folder_;
    std::string display_;
    std::string previous_display_;
    bool had_previous_display_ = false;
    xcb_connection_t* keeper_ = nullptr;  // the record's own connection (XCB, which never ends the process)
};
