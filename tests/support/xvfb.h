// A private X server for tests that need a real window. Each one starts its own Xvfb on a free display
// number (Xvfb picks it and reports it through -displayfd) and sets DISPLAY for the test process.
//
// The server touches no file another X server uses. It listens only on its abstract socket
// (@/tmp/.X11-unix/XN), which belongs to its network namespace: "free" is decided there, and clients reach it only
// from the same namespace. It makes no socket file in /tmp/.X11-unix, where a server of another namespace with
// the same number (a desktop session's, another test's) keeps its own, and -displayfd takes no lock file. Where
// the test may make a mount namespace (root), the server runs in one of its own with empty private /tmp and
// /var/lib/xkb: the keymap it compiles at start is written there under its display number, and servers of
// different network namespaces share numbers (each fresh namespace starts at :0).
//
// A test that moves into a network namespace of its own starts its server after the move (enter_private_network).
#pragma once

#include <string>
#include <sys/types.h>

class Xvfb_Server {
public:
    // Starts Xvfb with one screen of the given size; ok() tells whether it came up.
    explicit Xvfb_Server(int width = 1280, int height = 1024);
    // A server that ended before the record goes is reported on the standard error with its exit status and
    // the last lines it wrote: a test whose windows vanished then says why.
    ~Xvfb_Server();
    Xvfb_Server(const Xvfb_Server&) = delete;
    Xvfb_Server& operator=(const Xvfb_Server&) = delete;

    bool ok() const { return pid_ > 0 && !display_.empty(); }
    // ":N"
    const std::string& display() const { return display_; }
    // Whether the server still runs.
    bool running();
    // Ends the server as the end of a desktop session does (SIGTERM) and waits until it has gone; its clients'
    // connections break. True when it ended by that signal or with exit code 0. The record then reports nothing of it.
    bool end();
    // Whether it runs in a mount namespace of its own (its start-up files private).
    bool private_files() const { return private_files_; }
    // What the server wrote on its standard error so far (at most its last 64 KiB).
    std::string log() const;

private:
    pid_t pid_ = -1;
    int status_ = 0;      // waitpid status once reaped
    bool reaped_ = false;
    bool ended_ = false;  // end() was asked
    int log_fd_ = -1;     // the server's standard error: an anonymous file in memory
    bool private_files_ = false;
    std::string display_;
    std::string previous_display_;
    bool had_previous_display_ = false;
};

// What a server's process wrote to `log_fd`, an anonymous file in memory it holds as its standard error (at most the
// last 64 KiB), and how a process of `status` (waitpid's) ended: "killed by signal N", "exit code N".
std::string server_log_tail(int log_fd);
std::string server_end_text(int status);

// In a forked child, before it executes an X server (Xvfb, or a compositor that starts Xwayland): a mount namespace
// of its own with an empty tmpfs over /tmp and /var/lib/xkb, where the server writes files named after its display
// number. Only system calls (the parent may have other threads). False where the namespace could not be made or
// made private; nothing is mounted then, so that no mount can reach the parent's namespace.
bool hide_x_server_files();

// Moves the calling thread into a new network namespace with its loopback up and a new mount namespace in
// which /tmp/.X11-unix is an empty private folder: X clients started from here reach only the X servers started
// from here, and one whose server is gone cannot fall back to the socket file of a server outside. Root only;
// false (with errno's text in `error`) where the namespaces could not be made. The thread's other namespaces
// and the process's other threads stay where they were.
bool enter_private_network(std::string* error);

