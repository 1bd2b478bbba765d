// A probe program a test starts beside itself (a small window under the test's X server) and reads: its
// standard output comes back through a pipe and is gathered in `output`, where the test waits for the lines the
// probe writes. The probe is killed when the record goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct Probe_Process {
    pid_t pid = -1;
    int out = -1;        // read end of the probe's standard output
    std::string output;  // everything read so far

    // Starts `path` with `arguments` (after its name) and the test's environment; false when it could not start.
    bool start(const std::string& path, const std::vector<std::string>& arguments = {});
    // Reads until `marker` appears in the output at or after `from`, or `timeout_ms` have passed.
    bool wait_for(const std::string& marker, int timeout_ms, size_t from = 0);

    Probe_Process() = default;
    Probe_Process(const Probe_Process&) = delete;
    Probe_Process& operator=(const Probe_Process&) = delete;
    ~Probe_Process();
};
