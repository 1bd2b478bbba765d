// Waiting for a condition in tests without fixed sleeps: poll until it holds or a generous bound has passed.
#pragma once

#include <chrono>
#include <thread>

// Polls `condition` every `poll_ms` until it holds or `timeout_ms` have passed; the last answer is returned
// (one more try after the deadline, so a slow machine that met the condition just then still passes).
template <typename Condition>
bool wait_until(Condition condition, int timeout_ms, int poll_ms = 50) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
    return condition();
}
