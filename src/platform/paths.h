// Where Quenlith keeps its files: the profile folder under the XDG data home and the program's own folder.
// Shared with the cleanup tool, which compiles this file on its own: it depends on nothing but libc.
#pragma once

#include <string>

// Name of the profile folder below the data home.
inline constexpr const char* profile_folder_name = "Quenlith";

// The data home as XDG defines it: $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share
// when $HOME is absolute. Empty when neither gives an absolute folder.
std::string xdg_data_home();

// The data home joined with "Quenlith"; empty when there is no data home.
std::string profile_folder_path();

// The folder that holds the running executable (from /proc/self/exe), without a trailing slash.
// Empty when it cannot be read.
std::string program_folder_path();
// The running executable's own path; empty when it cannot be read.
std::string program_executable_path();

// Joins two path pieces with exactly one slash.
std::string path_join(const std::string& folder, const std::string& name);
