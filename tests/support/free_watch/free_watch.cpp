// The replaced global operator new and delete of free_watch.h.
#include "free_watch.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<void*> watched{nullptr};
std::atomic<int> deletes{0};

// The null test matters while nothing is watched: `watched` is null then, and deleting a null
// pointer would be counted.
void release(void* memory) noexcept {
    if (memory != nullptr && memory == watched.load(std::memory_order_acquire)) {
        deletes.fetch_add(1);
        return;
    }
    std::free(memory);
}

}  // namespace

void free_watch_begin(const void* record) {
    // Zeroed before the record is published, so a delete on another thread right after the store
    // below is not lost.
    deletes.store(0);
    watched.store(const_cast<void*>(record), std::memory_order_release);
}

int free_watch_count() { return deletes.load(); }

int free_watch_end() {
    void* record = watched.exchange(nullptr);
    int count = deletes.exchange(0);
    // With a count of 0 the record is still live and stays with its owner.
    if (count > 0) std::free(record);
    return count;
}

void* operator new(std::size_t size) {
    for (;;) {
        // malloc(0) may return null, which would pass for exhausted memory.
        if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void operator delete(void* memory) noexcept { release(memory); }
void operator delete(void* memory, std::size_t) noexcept { release(memory); }
