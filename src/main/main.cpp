// Entry of the desktop program: the command line (`--edition`, `--cache-inventory`), then start-up, the
// interface and shut-down in their fixed order (startup.h).
//
// The X server's end (x11_window.h) ends the interface as a quit does; once start-up released everything (threads
// joined, workers stopped, the settings saved, the database closed) the process ends with one line on standard error
// and exit code 1, through _exit: SDL could not quit (ui_run.cpp) and still has its threads and its broken
// connections, which the libraries' destructors that exit() runs may reach.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/settings.h"
#include "main/startup.h"
#include "platform/paths.h"
#include "platform/worker_process.h"
#include "platform/x11_window.h"
#include "storage/inventory.h"

static constexpr const char* edition_identifier = "quenlith-byok-v1";

// The desktop program's profile folder: "Quenlith" under the data home, or relative to the current
// folder when there is no data home.
static std::string desktop_profile_folder() {
    std::string profile = profile_folder_path();
    return profile.empty() ? std::string(profile_folder_name) : profile;
}

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--edition") == 0) {
        // A caller asking for the edition must never read success when the line could not be written.
        bool written = std::printf("%s\n", edition_identifier) >= 0 && std::fflush(stdout) == 0;
        return written ? 0 : 1;
    }

    std::string profile = desktop_profile_folder();

    // The cache report reads a profile without creating or changing it, and always ends the process.
    if (argc >= 2 && std::strcmp(argv[1], "--cache-inventory") == 0) {
        if (argc > 3) {
            std::fprintf(stderr, "Usage: quenlith --cache-inventory [profile-directory]\n");
            return 1;
        }
        std::string inventory_profile = argc == 3 ? std::string(argv[2]) : profile;
        Settings settings = load_settings(path_join(inventory_profile, "settings.json"));
        int exit_code = inspect_profile_cache(inventory_profile, settings.audio_cache_max_bytes, stdout, stderr);
        free_settings(&settings);
        return exit_code;
    }

    // A worker that dies must never take the program down with a broken pipe.
    worker_process_ignore_sigpipe();
    // Before any connection to the X server opens (the OpenGL driver's preload is start-up's first step).
    x11_display_loss_handled();
    int exit_code = run_desktop_program(profile);
    if (!x11_display_lost()) return exit_code;
    std::fflush(stdout);
    std::fputs(x11_display_loss_line(), stderr);
    std::fflush(stderr);
    _exit(1);
}
