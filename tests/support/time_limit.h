// A limit on a step that can hang for good, such as a wait inside a library that nothing can interrupt: past the
// limit the test program says which step hung and aborts, which fails the test at once instead of at the test
// runner's own time-out; a hung thread cannot be got back. Disarmed when it goes out of scope.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

class Time_Limit {
public:
    Time_Limit(int limit_ms, std::string step) : step_(std::move(step)) {
        watcher_ = std::thread([this, limit_ms] {
            std::unique_lock lock(mutex_);
            if (!done_changed_.wait_for(lock, std::chrono::milliseconds(limit_ms), [this] { return done_; })) {
                std::fprintf(stderr, "Time limit of %d ms passed: %s did not end; aborting\n", limit_ms,
                             step_.c_str());
                std::fflush(stderr);
                std::abort();
            }
        });
    }
    ~Time_Limit() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_changed_.notify_all();
        watcher_.join();
    }
    Time_Limit(const Time_Limit&) = delete;
    Time_Limit& operator=(const Time_Limit&) = delete;

private:
    std::string step_;
    std::mutex mutex_;
    std::condition_variable done_changed_;
    bool done_ = false;
    std::thread watcher_;
};
