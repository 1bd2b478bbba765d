// The removal tool's steps: find a running desktop program, delete the profile folder without following
// links, delete the stored service keys. The tool never prompts and never prints; each step reports through
// its result and main turns that into the exit code.
#pragma once

#include <string>
#include <vector>

enum Cleanup_Exit_Code {
    Cleanup_Ok = 0,
    Cleanup_Program_Running = 2,   // the desktop program runs, or the process list could not be read
    Cleanup_Folder_Failed = 3,     // no profile folder, no own path, tool inside the profile, or deletion failed
    Cleanup_Credential_Failed = 4, // a credential could not be deleted or is still present
    Cleanup_Usage = 64,
};

// True when a process whose name equals `process_name` (ASCII case ignored) runs. `*scan_failed` is set when
// /proc could not be read; a process that ends during the scan is skipped.
bool desktop_program_running(const std::string& process_name, bool* scan_failed);
// The same scan over a process folder laid out like /proc.
bool desktop_program_running_in(const std::string& proc_folder, const std::string& process_name, bool* scan_failed);

// True when `path` lies inside `folder` (prefix `folder` + "/", ASCII case ignored).
bool path_inside_folder(const std::string& path, const std::string& folder);
// True when the program at `program_path` (links resolved) lies inside `folder`, as written or with the links
// of its parent folders resolved.
bool program_inside_folder(const std::string& program_path, const std::string& folder);

// Deletes one user folder: refuses a path without a parent, a parent that is not a real folder (a symbolic
// link is refused), then deletes the tree. An absent parent or folder counts as deleted.
bool delete_user_folder(const std::string& path);

// Deletes `name` inside the open folder `parent_fd` and, for a real folder, everything below it; a symbolic
// link is removed as a link and never followed. A folder that is a mount point is never entered and fails the
// deletion. An absent entry counts as deleted.
bool delete_path_tree_at(int parent_fd, const char* name);

// Deletes every stored credential "Quenlith/<name>" and reads each back. False when any delete failed, any
// credential remains, or the Secret Service cannot be reached (locked or absent counts as failure).
bool delete_stored_credentials();

// Runs the removal: program check (2), folders in order (3 on the first failure; credentials untouched then),
// credentials (4). Returns the exit code.
int remove_user_data(const std::vector<std::string>& folders, const std::string& process_name);
