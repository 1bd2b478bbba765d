// Entry of the desktop program: the command line (`--edition`, `--cache-inventory`), then start-up in a fixed
// order (profile folder, database, settings, cache retention), the interface, and shut-down in a fixed order.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "app/settings.h"
#include "platform/paths.h"
#include "platform/worker_process.h"
#include "storage/audio_files.h"
#include "storage/inventory.h"
#include "storage/repository.h"
#include "storage/retention.h"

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

    if (int error = create_folder_with_parents(profile); error != 0) {
        std::fprintf(stderr, "Could not create application data directory: %s\n", std::strerror(error));
        return 1;
    }

    std::string database_path = path_join(profile, "quenlith.db");
    std::string settings_path = path_join(profile, "settings.json");
    Repository repository;
    if (std::string error = repository_open(&repository, database_path); !error.empty()) {
        std::fprintf(stderr, "Could not open vocabulary database: %s\n", error.c_str());
        return 1;
    }

    Settings settings = load_settings(settings_path);

    Cache_Retention retention;
    start_cache_retention(&retention, database_path, settings.audio_cache_max_bytes);

    // The desktop interface is not part of this build yet. Start-up failures exit non-zero so that
    // a caller never mistakes them for success.
    std::fprintf(stderr, "Quenlith could not start its desktop interface.\n");

    // Shut-down, also after a failed interface: the retention thread first (it reads the database), then the
    // settings file (its only write), then the database.
    stop_cache_retention(&retention);
    save_settings(settings, settings_path);
    free_settings(&settings);
    repository_close(&repository);
    return 1;
}
