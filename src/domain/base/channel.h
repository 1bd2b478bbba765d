// A bounded channel between threads. Values are moved in; the receiver owns what it takes. A send that the
// channel does not take leaves the value with the sender, who frees it. Every value taken in counts as a
// hand-over (handover.h), so that the UI thread notices it even where it looks for it only while drawing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "domain/base/handover.h"

enum class Channel_Result { Ok, Full, Closed, Timed_Out };

template <typename T>
class Bounded_Channel {
public:
    explicit Bounded_Channel(size_t capacity) : capacity_(capacity ? capacity : 1) {}

    Bounded_Channel(const Bounded_Channel&) = delete;
    Bounded_Channel& operator=(const Bounded_Channel&) = delete;

    // Never blocks. On Full or Closed `value` is left untouched.
    Channel_Result try_send(T& value) {
        std::lock_guard lock(mutex_);
        if (closed_) return Channel_Result::Closed;
        if (queue_.size() >= capacity_) return Channel_Result::Full;
        queue_.push_back(std::move(value));
        queued_.store(queue_.size(), std::memory_order_release);
        not_empty_.notify_one();
        thread_handover_note();
        return Channel_Result::Ok;
    }

    // Waits for room; Closed when the channel closes first (value untouched).
    Channel_Result send(T& value) {
        std::unique_lock lock(mutex_);
        not_full_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
        if (closed_) return Channel_Result::Closed;
        queue_.push_back(std::move(value));
        queued_.store(queue_.size(), std::memory_order_release);
        not_empty_.notify_one();
        thread_handover_note();
        return Channel_Result::Ok;
    }

    // Never blocks; empty when nothing is waiting. The UI thread asks every frame, mostly of an empty channel:
    // that answer needs no lock (a value sent meanwhile is taken by the next call).
    std::optional<T> try_receive() {
        if (queued_.load(std::memory_order_acquire) == 0) return std::nullopt;
        std::lock_guard lock(mutex_);
        return pop_locked();
    }

    // Waits for a value; empty once the channel is closed and drained.
    std::optional<T> receive() {
        std::unique_lock lock(mutex_);
        not_empty_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        return pop_locked();
    }

    // Waits at most `timeout_ms`; empty on time-out or when closed and drained.
    std::optional<T> receive_for(int64_t timeout_ms) {
        std::unique_lock lock(mutex_);
        not_empty_.wait_for(lock, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
                            [&] { return closed_ || !queue_.empty(); });
        return pop_locked();
    }

    // Wakes every waiter; later sends fail, values already queued can still be received.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        not_empty_.notify_all();
        not_full_.notify_all();
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    size_t size() const {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

    size_t capacity() const { return capacity_; }

private:
    std::optional<T> pop_locked() {
        if (queue_.empty()) return std::nullopt;
        std::optional<T> value(std::move(queue_.front()));
        queue_.pop_front();
        queued_.store(queue_.size(), std::memory_order_release);
        not_full_.notify_one();
        return value;
    }

    const size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::deque<T> queue_;
    std::atomic<size_t> queued_{0};  // queue_.size(), stored under the lock after every change
    bool closed_ = false;
};
