// Named threads, the monotonic clock, wall-clock milliseconds and the system random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

// Names the calling thread. Linux keeps 15 bytes; a longer name is cut at a character boundary.
void set_current_thread_name(std::string_view name);

// Starts a thread that names itself first; the owner joins it. When the system cannot create another thread
// the result is not joinable and `function` never runs: every caller tests joinable() and reports its own
// failure. std::thread says so by throwing; this is the one place that catches it, so that no caller has to.
template <typename Function>
std::thread start_named_thread(std::string_view name, Function&& function) {
    std::string owned_name(name);
    try {
        return std::thread([owned_name, function = std::forward<Function>(function)]() mutable {
            set_current_thread_name(owned_name);
            function();
        });
    } catch (const std::system_error&) {
        return std::thread();
    }
}

// Milliseconds on a clock that never goes backwards; for deadlines and frame pacing.
int64_t monotonic_ms();
// Nanoseconds on the same clock, for timings.
int64_t monotonic_ns();
// Unix time in milliseconds, as the database stores times.
int64_t unix_time_ms();

// Fills `bytes` from the kernel's random source; false only when it cannot.
bool random_bytes(void* bytes, size_t count);
