/*
 * Builds the profile folder path from environment variables and finds the program's folder through
 * /proc/self/exe. Failure travels as an empty string: callers here test for it and return empty in
 * turn, so a missing base never yields a relative path.
 */
#include "platform/paths.h"

#include <cstdlib>
#include <unistd.h>
#include <vector>

static std::string absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || value[0] != '/') return {};
    return value;
}

std::string xdg_data_home() {
    std::string data_home = absolute_env("XDG_DATA_HOME");
    if (!data_home.empty()) return data_home;
    std::string home = absolute_env("HOME");
    if (home.empty()) return {};
    return path_join(path_join(home, ".local"), "share");
}

std::string profile_folder_path() {
    std::string data_home = xdg_data_home();
    if (data_home.empty()) return {};
    return path_join(data_home, profile_folder_name);
}

std::string program_executable_path() {
    std::vector<char> buffer(4096);
    for (;;) {
        // readlink writes no terminating zero and cuts a long target silently, so a full buffer
        // counts as cut: 4096 bytes back from 4096 means another try with 8192, up to 1 MiB.
        ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) return {};
        if (size_t(length) < buffer.size()) return std::string(buffer.data(), size_t(length));
        if (buffer.size() >= (1u << 20)) return {};
        buffer.resize(buffer.size() * 2);
    }
}

std::string program_folder_path() {
    std::string executable = program_executable_path();
    size_t slash = executable.rfind('/');
    if (slash == std::string::npos) return {};
    // For "/app" the slash is at 0, and a plain cut would give the empty string that means
    // failure.
    return slash == 0 ? std::string("/") : executable.substr(0, slash);
}

std::string path_join(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (name.empty()) return folder;
    bool folder_slash = folder.back() == '/';
    bool name_slash = name.front() == '/';
    if (folder_slash && name_slash) return folder + name.substr(1);
    if (folder_slash || name_slash) return folder + name;
    return folder + "/" + name;
}
