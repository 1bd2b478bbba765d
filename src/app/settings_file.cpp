// settings.json on disk. Invariant: the file at the settings path is at every moment either the complete
// old file or the complete new one. A save writes a temporary file in the same folder, flushes it to disk
// and renames it over the old one; rename within one file system is atomic.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "app/settings.h"

// A settings file is a few kilobytes, but one a user padded or another tool grew is still read whole. Only a
// file no settings file could ever be (a gigabyte) is left unread, as damaged, so that reading it cannot
// exhaust memory; it still never blocks a save (see save_settings).
static constexpr off_t max_settings_file_bytes = off_t(1) << 30;

Settings_File_Read read_settings_file(const std::string& path) {
    Settings_File_Read result;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        result.state = errno == ENOENT ? Settings_File_State::Missing : Settings_File_State::Unreadable;
        return result;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        // A folder or device at the path is not a settings file; it is left alone and never backed up.
        result.state = Settings_File_State::Missing;
        close(fd);
        return result;
    }
    if (info.st_size > max_settings_file_bytes) {
        result.state = Settings_File_State::Unreadable;
        close(fd);
        return result;
    }
    std::string bytes;
    bytes.resize(size_t(info.st_size));
    size_t filled = 0;
    while (true) {
        if (filled == bytes.size()) bytes.resize(bytes.size() + 4096);  // the file may have grown
        ssize_t got = read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            result.state = Settings_File_State::Unreadable;
            close(fd);
            return result;
        }
        if (got == 0) break;
        filled += size_t(got);
        if (filled > size_t(max_settings_file_bytes)) {
            result.state = Settings_File_State::Unreadable;
            close(fd);
            return result;
        }
    }
    close(fd);
    bytes.resize(filled);
    result.state = Settings_File_State::Read;
    result.bytes = std::move(bytes);
    return result;
}

Settings load_settings(const std::string& path) {
    if (path.empty()) return Settings{};
    Settings_File_Read file = read_settings_file(path);
    switch (file.state) {
    case Settings_File_State::Read:
        return settings_from_file_bytes(file.bytes);
    case Settings_File_State::Unreadable: {
        // Defaults, but the file is still there and may hold the user's settings: keep it aside before
        // the first save replaces it.
        Settings settings{};
        settings.loaded_file_damaged = true;
        return settings;
    }
    case Settings_File_State::Missing:
        break;
    }
    return Settings{};
}

static bool write_all(int fd, std::string_view bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t count = write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        written += size_t(count);
    }
    return true;
}

static std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A settings path that is a symbolic link (a user keeping the file elsewhere) is written through: the
// link stays and its target is replaced.
static std::string resolved_target(const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        char resolved[PATH_MAX];
        if (realpath(path.c_str(), resolved)) return resolved;
    }
    return path;
}

bool replace_file_atomically(const std::string& path, std::string_view bytes) {
    if (path.empty()) return false;
    std::string target = resolved_target(path);
    std::string temporary = target + ".tmp-XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write_all(fd, bytes) && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (ok && rename(temporary.c_str(), target.c_str()) != 0) ok = false;
    if (!ok) {
        unlink(temporary.c_str());
        return false;
    }
    // Make the rename itself durable; a failure here cannot undo it and is not worth reporting.
    int folder = open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
    return true;
}

// Keeps the file at `path` as `path` + ".bak", replacing an older backup: a copy when it can be read, else the
// file itself moved there (no reading needed; the save then writes a new file). True when there is nothing
// to keep (the file is gone) or it was kept.
static bool back_up_settings_file(const std::string& path) {
    Settings_File_Read old = read_settings_file(path);
    if (old.state == Settings_File_State::Missing) return true;
    if (old.state == Settings_File_State::Read && replace_file_atomically(path + ".bak", old.bytes)) return true;
    return rename(resolved_target(path).c_str(), (path + ".bak").c_str()) == 0;
}

bool save_settings(Settings& settings, const std::string& path) {
    if (path.empty()) return false;
    if (settings.loaded_file_damaged) {
        // A failed backup does not stop the save: the user's current settings matter more than a damaged
        // file the program could not read anyway.
        back_up_settings_file(path);
        settings.loaded_file_damaged = false;
    }
    return replace_file_atomically(path, settings_file_bytes(settings));
}
