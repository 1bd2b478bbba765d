// Runs a speech worker program the way the desktop program does: argv [path], nothing in the environment
// the worker needs, the request written to its standard input, its output read to the end.
#pragma once

#include <string>

struct Worker_Run {
    int exit_code = -1;     // -1 when it did not exit normally
    std::string out;        // standard output
    std::string err;        // standard error
    double seconds = 0;     // from start to exit
};

enum class Stdin_After_Request {
    keep_open,   // the desktop's way: the pipe stays open until the worker has ended
    close,       // the write end is closed right after the request
};

// Fails the running test when the program is still running after `timeout_seconds` (it is then killed).
Worker_Run run_worker(const std::string& path, const std::string& input,
                      Stdin_After_Request after = Stdin_After_Request::keep_open, double timeout_seconds = 120);

// Paths of the built programs.
std::string espeak_worker_path();
std::string scripted_worker_path();
