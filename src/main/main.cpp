// Entry of the desktop program: the command line (`--edition`, `--cache-inventory`), the profile folder, and
// (until the window exists) the interface-failure path.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "app/settings.h"
#include "platform/paths.h"
#include "storage/inventory.h"

static constexpr const char* edition_identifier = "quenlith-byok-v1";

// The desktop program's profile folder: "Quenlith" under the data home, or relative to the current
// folder when there is no data home.
static std::string desktop_profile_folder() {
    std::string profile = profile_folder_path();
    return profile.empty() ? std::string(profile_folder_name) : profile;
}

// Creates `path` and every missing parent; an existing folder is fine.
static int create_folder_with_parents(const std::string& path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string prefix = slash == std::string::npos ? path : path.substr(0, slash);
        if (!prefix.empty() && mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return errno;
        if (slash == std::string::npos) break;
    }
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return errno;
    return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--edition") == 0) {
        std::printf("%s\n", edition_identifier);
        return 0;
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

    if (int error = create_folder_with_parents(profile); error != 0) {
        std::fprintf(stderr, "Could not create application data directory: %s\n", std::strerror(error));
        return 1;
    }

    // The desktop interface is not part of this build yet. Start-up failures exit non-zero so that
    // a caller never mistakes them for success.
    std::fprintf(stderr, "Quenlith could not start its desktop interface.\n");
    return 1;
}
