// File-system work on the profile's audio folder: opening, examining, reading, publishing and deleting asset
// files without ever following a symbolic link below the profile folder.
//
// Invariants:
// - Every path below the profile folder is walked one component at a time with O_NOFOLLOW, so a link placed
//   in `audio/` (or in place of `audio/`) is never followed; nothing outside the profile is read or deleted
//   through one. The profile folder itself is reached as the user named it.
// - Files are opened with O_NONBLOCK so that a FIFO planted in the folder can never block a reader.
// - A published file appears under its final name only through an atomic rename of a complete staging file.
// All procedures are safe on any thread; they hold no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// ---------------------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------------------

enum class File_Kind : int64_t {
    Missing = 0,    // the name does not exist
    Regular = 1,    // a regular file (never a link to one)
    Directory = 2,  // a directory (never a link to one)
    Other = 3,      // a link, FIFO, socket or device
    Error = 4,      // it could not be examined for another reason than being absent
};

// What one examination of a name found; nothing is followed.
struct File_Status {
    File_Kind kind = File_Kind::Missing;
    int64_t size = 0;         // bytes, for a regular file
    int64_t modified_ns = 0;  // last-write time, nanoseconds since the Unix epoch
    int64_t device = 0;
    int64_t inode = 0;
    int error = 0;  // errno when kind is Error
};

enum class File_Read_Result : int64_t {
    Ok = 0,
    Missing = 1,      // the file (or a folder on its path) does not exist
    Not_Regular = 2,  // a link, folder, FIFO or device stands at some component of the path
    Failed = 3,       // it exists but could not be opened or read
};

enum class Staged_Write_Result : int64_t {
    Ok = 0,
    Clear_Failed = 1,    // a left-over staging file could not be removed
    Publish_Failed = 2,  // writing the staging file or renaming it failed
};

// ---------------------------------------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------------------------------------

// Opens `relative` below `root`, walking each component of `relative` ("/" and "\" both separate) without
// following links; intermediate components must be real folders. `flags` are open(2) flags for the last
// component (O_NOFOLLOW and O_CLOEXEC are added). Empty components and "." are skipped, ".." is refused.
// Returns a descriptor the caller closes, or -errno (ELOOP or ENOTDIR when a link or non-folder is met).
int open_beneath_nofollow(const std::string& root, std::string_view relative, int flags, int mode = 0);

// Examines `relative` below `root` like open_beneath_nofollow, without opening the last component.
File_Status file_status_beneath(const std::string& root, std::string_view relative);

// Examines an absolute or relative path without following its last component.
File_Status file_status_nofollow(const std::string& path);

// Creates `path` and every missing parent. An existing folder is fine. Returns 0 or an errno value
// (ENOTDIR when something else than a folder stands at `path`).
int create_folder_with_parents(const std::string& path);

// ---------------------------------------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------------------------------------

// Reads the whole regular file `relative` below `root` into `bytes` (cleared first), following no link.
File_Read_Result read_file_beneath(const std::string& root, std::string_view relative, std::string* bytes);

// ---------------------------------------------------------------------------------------------------------
// Writing and deleting inside one folder
// ---------------------------------------------------------------------------------------------------------

// Opens the folder `path` itself without following a link in its place. Returns a descriptor or -errno
// (ELOOP or ENOTDIR when it is a link or not a folder).
int open_folder_nofollow(const std::string& path);

// Examines `name` inside the open folder `folder_fd` without following it.
File_Status file_status_at(int folder_fd, const std::string& name);

// Writes `bytes` to `staging_name` in `folder_fd` (removing a left-over staging file first), flushes it to
// disk and renames it over `final_name`. On failure the staging file is removed when possible and the final
// file is untouched.
Staged_Write_Result write_file_through_staging(int folder_fd, const std::string& staging_name,
                                               const std::string& final_name, std::string_view bytes);

// Removes `name` from `folder_fd` when it is a regular file. Returns 0 when it was removed or was already
// absent (*removed tells which), else an errno value (EISDIR or ELOOP for a folder or link in its place).
int remove_regular_file_at(int folder_fd, const std::string& name, bool* removed);

// Closes a descriptor returned above; negative values are ignored.
void close_file(int fd);
