// Hand-overs between threads, counted process-wide. Every value a thread passes to another through a channel
// and every done flag a thread raises for another to take adds one to the count. The UI thread compares the
// count from one pass of its frame loop to the next: when it moved, some thread left something that may change
// what the window shows, and that pass draws (the drawing code then takes it in, wherever it looks for it).
//
// Invariant: the count moves after the value or the flag is visible to the receiver, so a receiver that saw the
// count move finds what was handed over. Any thread.
#pragma once

#include <atomic>
#include <cstdint>

inline std::atomic<uint64_t> thread_handover_count{0};

// The number of hand-overs so far.
inline uint64_t thread_handovers() { return thread_handover_count.load(std::memory_order_acquire); }

// Counts one hand-over; call it after the value handed over is in place.
inline void thread_handover_note() { thread_handover_count.fetch_add(1, std::memory_order_acq_rel); }

// Raises a done flag (stored 1 after every result field was written) and counts the hand-over. Workers that
// report through a flag raise it through here, never with a plain store, so that the UI notices it.
inline void done_flag_raise(std::atomic<int32_t>* flag) {
    flag->exchange(1);
    thread_handover_note();
}
