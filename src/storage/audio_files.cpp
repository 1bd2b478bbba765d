// Link-safe file work for the audio folder (see audio_files.h for the invariants).
#include "storage/audio_files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Does the file work for the audio folder on descriptors rather than full paths, so that a folder
// swapped for a link between two steps is not followed. A relative path is split into components,
// the parent folders are opened one after another, and the last component is opened or examined
// inside the folder reached. Writing goes to a staging name first and reaches the final name by a
// rename. Internal helpers and open calls hand errors back as negative errno values, which the
// callers turn into kinds and results.
static File_Status status_from_stat(const struct stat& info) {
    File_Status status;
    if (S_ISREG(info.st_mode))
        status.kind = File_Kind::Regular;
    else if (S_ISDIR(info.st_mode))
        status.kind = File_Kind::Directory;
    else
        status.kind = File_Kind::Other;
    status.size = int64_t(info.st_size);
    // Seconds and nanoseconds are joined into one number: 2 s and 5 ns give 2000000005.
    status.modified_ns = int64_t(info.st_mtim.tv_sec) * 1000000000 + int64_t(info.st_mtim.tv_nsec);
    status.device = int64_t(info.st_dev);
    status.inode = int64_t(info.st_ino);
    return status;
}

static File_Status status_from_errno(int error) {
    File_Status status;
    // Only ENOENT counts as absent. Any other errno, such as EACCES, stays an error, so that a
    // name that cannot be examined is not taken for a free one.
    if (error == ENOENT) {
        status.kind = File_Kind::Missing;
    } else {
        status.kind = File_Kind::Error;
        status.error = error;
    }
    return status;
}

// Splits a stored relative path into its components; false when one is "..".
static bool split_relative_path(std::string_view relative, std::vector<std::string>* parts) {
    parts->clear();
    size_t start = 0;
    // The loop runs one step past the last character, so the end of the text closes the final
    // component like a separator does. "audio\./x.wav" gives "audio" and "x.wav".
    for (size_t i = 0; i <= relative.size(); ++i) {
        if (i < relative.size() && relative[i] != '/' && relative[i] != '\\') continue;
        std::string_view part = relative.substr(start, i - start);
        start = i + 1;
        if (part.empty() || part == ".") continue;
        // Only a component that is exactly ".." is refused; a name such as "a..b" passes here.
        if (part == "..") return false;
        parts->emplace_back(part);
    }
    return true;
}

// Opens every component but the last of `parts` below `root` as a folder, following no link. Returns the
// descriptor of the folder that holds the last component, or -errno.
static int open_parent_folder(const std::string& root, const std::vector<std::string>& parts) {
    // The root is opened without O_NOFOLLOW, so it may itself be a link. An empty root means the
    // current directory.
    int folder = open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return -errno;
    // With a single component the loop does not run and the root descriptor itself is returned.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        int next = openat(folder, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // errno is saved first because close may change it. The parent is closed whether or not
        // the open worked, so one folder at most stays open after each step.
        int error = errno;
        close(folder);
        if (next < 0) return -(error == ELOOP ? ELOOP : error);
        folder = next;
    }
    return folder;
}

int open_beneath_nofollow(const std::string& root, std::string_view relative, int flags, int mode) {
    std::vector<std::string> parts;
    if (!split_relative_path(relative, &parts)) return -EACCES;
    // A path such as "" or "./" leaves no component, and parts.back() below needs at least one.
    if (parts.empty()) return -ENOENT;
    int folder = open_parent_folder(root, parts);
    if (folder < 0) return folder;
    // The mode matters only when the flags can create a file.
    int fd = openat(folder, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    int error = errno;
    close(folder);
    return fd < 0 ? -error : fd;
}

File_Status file_status_beneath(const std::string& root, std::string_view relative) {
    std::vector<std::string> parts;
    if (!split_relative_path(relative, &parts)) return status_from_errno(EACCES);
    if (parts.empty()) return status_from_errno(ENOENT);
    int folder = open_parent_folder(root, parts);
    if (folder < 0) {
        // A link or a file where a folder should be: the name below it cannot be reached safely.
        File_Status status;
        // A fresh File_Status already has the kind Missing, so an absent parent folder reports the
        // file as missing.
        if (folder == -ENOENT) return status;
        status.kind = (folder == -ELOOP || folder == -ENOTDIR) ? File_Kind::Other : File_Kind::Error;
        status.error = -folder;
        return status;
    }
    File_Status status = file_status_at(folder, parts.back());
    close(folder);
    return status;
}

File_Status file_status_nofollow(const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return status_from_errno(errno);
    return status_from_stat(info);
}

int create_folder_with_parents(const std::string& path) {
    if (path.empty()) return ENOENT;
    // The search starts at index 1 to pass over a leading slash. For "/a/b" the prefixes are "/a"
    // and then "/a/b".
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string prefix = slash == std::string::npos ? path : path.substr(0, slash);
        // EEXIST does not show that a folder is there, since a file gives it too; the stat after
        // the loop settles that for the full path.
        if (!prefix.empty() && mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return errno;
        if (slash == std::string::npos) break;
    }
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return errno;
    return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

File_Read_Result read_file_beneath(const std::string& root, std::string_view relative, std::string* bytes) {
    bytes->clear();
    int fd = open_beneath_nofollow(root, relative, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        if (fd == -ENOENT) return File_Read_Result::Missing;
        // ENXIO is what opening a socket gives.
        if (fd == -ELOOP || fd == -ENOTDIR || fd == -ENXIO) return File_Read_Result::Not_Regular;
        return File_Read_Result::Failed;
    }
    struct stat info;
    // The open descriptor is examined, not the name, so the answer holds for the very file that is
    // read below.
    if (fstat(fd, &info) != 0) {
        close(fd);
        return File_Read_Result::Failed;
    }
    // A folder or a FIFO can be opened with these flags, so a successful open does not prove a
    // regular file.
    if (!S_ISREG(info.st_mode)) {
        close(fd);
        return File_Read_Result::Not_Regular;
    }
    // The size only reserves memory. Reading goes on to the end of the file, so a size that
    // changes meanwhile does no harm to the loop.
    bytes->reserve(size_t(info.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            close(fd);
            // Bytes read before the error are dropped, so the caller does not receive part of a
            // file.
            bytes->clear();
            return File_Read_Result::Failed;
        }
        if (got == 0) break;
        bytes->append(buffer, size_t(got));
    }
    close(fd);
    return File_Read_Result::Ok;
}

int open_folder_nofollow(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
}

File_Status file_status_at(int folder_fd, const std::string& name) {
    struct stat info;
    if (fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return status_from_errno(errno);
    return status_from_stat(info);
}

// One write may take fewer bytes than asked: if 60 of 100 are written, the next round sends the
// other 40. A call interrupted by a signal is repeated.
static bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t wrote = write(fd, bytes.data(), bytes.size());
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(size_t(wrote));
    }
    return true;
}

Staged_Write_Result write_file_through_staging(int folder_fd, const std::string& staging_name,
                                               const std::string& final_name, std::string_view bytes) {
    // With flag 0 unlinkat does not remove a folder, so a folder under the staging name ends as
    // Clear_Failed. A link there is removed itself, not its target.
    if (unlinkat(folder_fd, staging_name.c_str(), 0) != 0 && errno != ENOENT)
        return Staged_Write_Result::Clear_Failed;
    // O_EXCL with O_NOFOLLOW: a link created in the meantime under the staging name makes this fail instead
    // of writing through it.
    int fd = openat(folder_fd, staging_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return Staged_Write_Result::Publish_Failed;
    // The data is flushed before the rename, so that after a crash the final name does not stand
    // for bytes that never reached the disk.
    bool written = write_all(fd, bytes) && fsync(fd) == 0;
    // close comes first in the expression so that it runs even after a failed write; its own error
    // counts as a failed write as well.
    written = close(fd) == 0 && written;
    if (!written || renameat(folder_fd, staging_name.c_str(), folder_fd, final_name.c_str()) != 0) {
        unlinkat(folder_fd, staging_name.c_str(), 0);
        return Staged_Write_Result::Publish_Failed;
    }
    // Make the rename itself durable; a failure here loses nothing that the row would point at wrongly,
    // because the bytes are already on disk under one of the two names.
    fsync(folder_fd);
    return Staged_Write_Result::Ok;
}

// The kind is checked before the removal because unlinkat would also remove a link or a FIFO.
int remove_regular_file_at(int folder_fd, const std::string& name, bool* removed) {
    *removed = false;
    File_Status status = file_status_at(folder_fd, name);
    if (status.kind == File_Kind::Missing) return 0;
    if (status.kind == File_Kind::Error) return status.error;
    if (status.kind == File_Kind::Directory) return EISDIR;
    if (status.kind != File_Kind::Regular) return ELOOP;
    // If the file vanished after the check, the goal is reached: the result is 0 and *removed
    // stays false.
    if (unlinkat(folder_fd, name.c_str(), 0) != 0) return errno == ENOENT ? 0 : errno;
    *removed = true;
    return 0;
}

void close_file(int fd) {
    if (fd >= 0) close(fd);
}
