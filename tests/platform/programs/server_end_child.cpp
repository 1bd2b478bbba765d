// A child program for the platform tests of the X server's end: it handles a broken connection as the desktop program
// does (x11_display_loss_handled), starts one piece of the platform on the display in $DISPLAY, and tells on its
// standard output, a line each, what happened once the test ended the server. The first argument picks the piece:
//   key-watch    the system-wide Escape watch with its thread;
//   compositing  a set of top windows, one of them shown, with its compositing watch's thread;
//   selection    the region selection, over a hidden SDL window whose connection survives the end.
// "ready" when the test may end the server (for the selection: it runs from then on, and shows its window). Then, for a
// watch: "ended by itself" once its thread is gone without being told to (or "still running" after a minute), "lost"
// when the loss was noted by then (else "not lost"), and "closed" once the close returned; for the selection: "returned"
// once the call returned, "accepted" or "cancelled", and "lost" or "not lost". Exit code 0 after the last line; SDL is
// not quit, as the desktop program does not quit it after the end.
#include <SDL3/SDL.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/screen_capture.h"
#include "platform/x11_window.h"

namespace {

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

bool thread_named(const std::string& name) {
    bool found = false;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string line;
            found = found || (std::getline(comm, line) && line == name);
        }
        closedir(tasks);
    }
    return found;
}

// Waits up to `limit_s` seconds for the thread's presence to become `present`.
bool thread_becomes(const std::string& name, bool present, int limit_s) {
    for (int waited_ms = 0; waited_ms < limit_s * 1000; waited_ms += 10) {
        if (thread_named(name) == present) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void say_ended_and_lost(const char* thread) {
    say(thread_becomes(thread, false, 60) ? "ended by itself" : "still running");
    say(x11_display_lost() ? "lost" : "not lost");
}

// SDL's video on X11 with a hidden window, whose connection survives the end as the main window's does.
bool start_sdl() {
    SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
    if (!SDL_Init(SDL_INIT_VIDEO)) return false;
    SDL_Window* window = SDL_CreateWindow("server end", 64, 64, SDL_WINDOW_HIDDEN);
    if (!window) return false;
    x11_window_loss_survived(window);
    return true;
}

int watch_keys() {
    X11_Key_Watch* watch = x11_key_watch_open();
    if (!watch || !thread_becomes("key watch", true, 10)) return 2;
    say("ready");
    say_ended_and_lost("key watch");
    x11_key_watch_close(watch);
    say("closed");
    return 0;
}

int watch_compositing() {
    if (!start_sdl()) return 2;
    X11_Top_Windows* set = x11_top_windows_open();
    uint32_t strip = x11_top_windows_add(set, X11_Top_Window_Kind::Solid, 0x4f, 0x90, 0xf7, 0, "server end strip");
    // A shown window has the watch ask the server every 100 ms.
    x11_top_windows_place(set, strip, Rect{100, 100, 200, 4});
    if (!thread_becomes("Quenlith CM", true, 10)) return 2;
    say("ready");
    say_ended_and_lost("Quenlith CM");
    x11_top_windows_close(set);
    say("closed");
    return 0;
}

int select_region() {
    if (!start_sdl()) return 2;
    X11_Capture capture;
    capture.use_shared_memory = false;
    say("ready");
    Rect region{};
    bool accepted = x11_select_region(capture, nullptr, region);
    say("returned");
    say(accepted ? "accepted" : "cancelled");
    say(x11_display_lost() ? "lost" : "not lost");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    x11_display_loss_handled();
    if (argc < 2) return 2;
    int code = 2;
    if (std::strcmp(argv[1], "key-watch") == 0) code = watch_keys();
    else if (std::strcmp(argv[1], "compositing") == 0) code = watch_compositing();
    else if (std::strcmp(argv[1], "selection") == 0) code = select_region();
    std::fflush(stdout);
    _exit(code);
}
