/*
 * Wraps the system's thread naming, clocks and random source. The functions share no state.
 */
#include "domain/base/thread.h"

#include <cerrno>
#include <chrono>
#include <pthread.h>
#include <string>
#include <sys/random.h>

#include "domain/base/utf8.h"

void set_current_thread_name(std::string_view name) {
    // Linux refuses a longer name outright rather than cutting it; the copy also supplies the
    // terminating zero that the view may lack.
    std::string cut(name.substr(0, utf8_floor_boundary(name, 15)));
    pthread_setname_np(pthread_self(), cut.c_str());
}

int64_t monotonic_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The starting point of this clock is arbitrary, so only differences between readings mean
// anything.
int64_t monotonic_ns() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t unix_time_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool random_bytes(void* bytes, size_t count) {
    auto* out = static_cast<unsigned char*>(bytes);
    while (count > 0) {
        ssize_t got = getrandom(out, count, 0);
        if (got < 0) {
            // A signal interrupted the call before it delivered anything; ask again.
            if (errno == EINTR) continue;
            return false;
        }
        // The kernel may deliver fewer bytes than asked, so go on behind them. On failure the
        // buffer may be partly filled.
        out += got;
        count -= size_t(got);
    }
    return true;
}
