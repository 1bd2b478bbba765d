// quenlith-cleanup --delete-user-data --confirmed
// Removes the desktop program's profile folder and its stored service keys. Reports only through the exit code.
#include <cstring>
#include <string>

#include "cleanup.h"
#include "platform/paths.h"

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--delete-user-data") != 0 || std::strcmp(argv[2], "--confirmed") != 0)
        return Cleanup_Usage;

    std::string profile = profile_folder_path();
    if (profile.empty()) return Cleanup_Folder_Failed;

    std::string own_path = program_executable_path();
    if (own_path.empty()) return Cleanup_Folder_Failed;
    // Never delete the folder the tool itself runs from.
    if (program_inside_folder(own_path, profile)) return Cleanup_Folder_Failed;

    return remove_user_data({profile}, "quenlith");
}
