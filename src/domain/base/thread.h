// Named threads, the monotonic clock, wall-clock milliseconds and the system random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <thread>

// Names the calling thread. Linux keeps 15 bytes; a longer name is cut at a character boundary.
void set_current_thread_name(std::string_view name);

// Starts a thread that names itself first. Joinable; the owner joins it.
template <typename Function>
std::thread start_named_thread(std::string_view name, Function&& function) {
    std::string owned_name(name);
    return std::thread([owned_name, function = std::forward<Function>(function)]() mutable {
        set_current_thread_name(owned_name);
        function();
    });
}

// Milliseconds on a clock that never goes backwards; for deadlines and frame pacing.
int64_t monotonic_ms();
// Nanoseconds on the same clock, for timings.
int64_t monotonic_ns();
// Unix time in milliseconds, as the database stores times.
int64_t unix_time_ms();

// Fills `bytes` from the kernel's random source; false only when it cannot.
bool random_bytes(void* bytes, size_t count);
