// A private X server for tests that need a real window. Each one starts its own Xvfb on a free display
// number (Xvfb picks it and reports it through -displayfd) and sets DISPLAY for the test process.
//
// "Free" holds in the server's own network namespace, where its clients reach it through an abstract socket. A
// client in another network namespace falls back to the file /tmp/.X11-unix/XN, which a server started in
// a third namespace may replace at any time: a test that moves into a network namespace of its own starts its
// server after the move.
#pragma once

#include <string>
#include <sys/types.h>

class Xvfb_Server {
public:
    // Starts Xvfb with one screen of the given size; ok() tells whether it came up.
    explicit Xvfb_Server(int width = 1280, int height = 1024);
    ~Xvfb_Server();
    Xvfb_Server(const Xvfb_Server&) = delete;
    Xvfb_Server& operator=(const Xvfb_Server&) = delete;

    bool ok() const { return pid_ > 0 && !display_.empty(); }
    // ":N"
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
    std::string previous_display_;
    bool had_previous_display_ = false;
};
