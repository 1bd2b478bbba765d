#include "cleanup.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/credential_names.h"
#include "platform/secret_service.h"

static char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

static bool equal_ignoring_ascii_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool path_inside_folder(const std::string& path, const std::string& folder) {
    std::string prefix = folder;
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    return path.size() > prefix.size() && equal_ignoring_ascii_case(path.substr(0, prefix.size()), prefix);
}

bool program_inside_folder(const std::string& program_path, const std::string& folder) {
    if (path_inside_folder(program_path, folder)) return true;
    // The program's path has every link resolved (/proc/self/exe); the folder's may pass through a linked
    // ancestor (a home folder that is a link, say). Compare with its resolved form too. Only the parent is
    // resolved: a profile that is itself a link loses just the link, never the folder the program is in.
    size_t slash = folder.rfind('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == folder.size()) return false;
    char* parent = realpath(folder.substr(0, slash).c_str(), nullptr);
    if (!parent) return false;  // no parent folder: nothing will be deleted
    std::string resolved = parent;
    std::free(parent);
    if (resolved == "/") resolved.clear();
    resolved += folder.substr(slash);
    return path_inside_folder(program_path, resolved);
}

// ---- Running desktop program --------------------------------------------------------------------------------

bool desktop_program_running_in(const std::string& proc_folder, const std::string& process_name, bool* scan_failed) {
    *scan_failed = false;
    DIR* proc = opendir(proc_folder.c_str());
    if (!proc) {
        *scan_failed = true;
        return false;
    }
    bool found = false;
    for (;;) {
        // readdir leaves errno alone at the end of the list, so it must be cleared before every call: an
        // earlier failed open of a vanished process must not read as a failed scan.
        errno = 0;
        dirent* entry = readdir(proc);
        if (!entry) {
            if (errno != 0) *scan_failed = true;
            break;
        }
        const char* name = entry->d_name;
        if (name[0] < '0' || name[0] > '9') continue;
        std::string comm_path = proc_folder + "/" + name + "/comm";
        int fd = open(comm_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;  // the process ended during the scan
        char buffer[64];
        ssize_t length = read(fd, buffer, sizeof buffer);
        close(fd);
        if (length <= 0) continue;
        std::string comm(buffer, size_t(length));
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (equal_ignoring_ascii_case(comm, process_name)) {
            found = true;
            break;
        }
    }
    closedir(proc);
    return found;
}

bool desktop_program_running(const std::string& process_name, bool* scan_failed) {
    return desktop_program_running_in("/proc", process_name, scan_failed);
}

// ---- Folder deletion ----------------------------------------------------------------------------------------

// True when the folder `name` inside `parent_fd` lies on the same mount as the parent. A folder that is a
// mount point (another file system, or a bind mount of a folder from anywhere) is the counterpart of a
// junction: its contents belong elsewhere and are never entered. Compares mount ids where the kernel reports
// them (bind mounts share the device), else devices.
static bool folder_on_parent_mount(int parent_fd, const char* name) {
    struct statx parent, folder;
    if (statx(parent_fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &parent) == 0 &&
        statx(parent_fd, name, AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &folder) == 0) {
        if ((parent.stx_mask & STATX_MNT_ID) && (folder.stx_mask & STATX_MNT_ID))
            return parent.stx_mnt_id == folder.stx_mnt_id;
        return parent.stx_dev_major == folder.stx_dev_major && parent.stx_dev_minor == folder.stx_dev_minor;
    }
    // No statx (an old kernel or a filter that refuses it): devices.
    struct stat parent_info, folder_info;
    if (fstat(parent_fd, &parent_info) != 0) return false;
    if (fstatat(parent_fd, name, &folder_info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;  // gone: nothing to enter
    return parent_info.st_dev == folder_info.st_dev;
}

bool delete_path_tree_at(int parent_fd, const char* name) {
    struct stat info;
    if (fstatat(parent_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(info.st_mode)) return unlinkat(parent_fd, name, 0) == 0 || errno == ENOENT;
    // A mount point cannot be removed without unmounting it, which the tool never does: the deletion fails
    // and what is mounted there stays untouched.
    if (!folder_on_parent_mount(parent_fd, name)) return false;

    // A folder without read, write or search permission for its owner cannot be emptied; the tool's user owns
    // the profile, so it may grant them (the counterpart of clearing a read-only attribute). This must happen
    // before the open, which needs read permission. AT_SYMLINK_NOFOLLOW: a link that took the folder's place
    // meanwhile is refused, its target never changed.
    if ((info.st_mode & S_IRWXU) != S_IRWXU)
        fchmodat(parent_fd, name, (info.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
    // O_NOFOLLOW: if the folder was swapped for a link since fstatat, the open fails instead of following it.
    int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    DIR* folder = fdopendir(fd);
    if (!folder) {
        close(fd);
        return false;
    }
    bool ok = true;
    for (;;) {
        errno = 0;  // readdir reports an error only through errno
        dirent* entry = readdir(folder);
        if (!entry) {
            if (errno != 0) ok = false;
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        if (!delete_path_tree_at(dirfd(folder), entry->d_name)) {
            ok = false;
            break;
        }
    }
    closedir(folder);
    if (!ok) return false;
    return unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// `path` without empty and "." components: "/a//b/./" becomes "/a/b", "a/./b/" becomes "a/b", and "/", "/."
// and "." become "". A trailing slash or "." would make lstat and O_NOFOLLOW follow a symbolic link in the last
// real component.
static std::string without_empty_components(const std::string& path) {
    std::string clean;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string component = path.substr(start, end - start);
        if (!component.empty() && component != ".") {
            if (!clean.empty() || path.front() == '/') clean += '/';
            clean += component;
        }
        start = end + 1;
    }
    return clean;
}

bool delete_user_folder(const std::string& path) {
    size_t slash = path.rfind('/');
    // A path without a parent, directly below the root, or ending in a slash is never a user folder.
    if (slash == std::string::npos || slash == 0 || slash + 1 == path.size()) return false;
    std::string parent = without_empty_components(path.substr(0, slash));
    std::string name = path.substr(slash + 1);
    if (parent.empty() || name == "." || name == "..") return false;

    struct stat info;
    if (lstat(parent.c_str(), &info) != 0) return errno == ENOENT || errno == ENOTDIR;
    if (!S_ISDIR(info.st_mode)) return false;  // a symbolic link (or anything else) as parent is refused
    int parent_fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parent_fd < 0) return errno == ENOENT;
    bool ok = delete_path_tree_at(parent_fd, name.c_str());
    close(parent_fd);
    return ok;
}

// ---- Stored credentials -------------------------------------------------------------------------------------

// Deletes every unlocked item of `target`, then checks that none is left (locked items count as left).
static bool delete_credential(SecretService* service, const std::string& target) {
    GHashTable* attributes = secret_attributes_build(credential_match_schema(), credential_attribute_target, target.c_str(),
                                                     credential_attribute_user, credential_user, nullptr);
    bool ok = true;
    GError* error = nullptr;
    // No SECRET_SEARCH_UNLOCK: unlocking could prompt, and the tool never prompts.
    GList* items = secret_service_search_sync(service, credential_match_schema(), attributes, SECRET_SEARCH_ALL, nullptr,
                                              &error);
    if (error) {
        g_error_free(error);
        ok = false;
    }
    for (GList* item = items; item; item = item->next) {
        // A locked item stays: some services answer a delete of a locked item with an unlock prompt.
        if (secret_item_get_locked(SECRET_ITEM(item->data))) {
            ok = false;
            continue;
        }
        GError* delete_error = nullptr;
        if (!secret_item_delete_sync(SECRET_ITEM(item->data), nullptr, &delete_error)) ok = false;
        if (delete_error) g_error_free(delete_error);
    }
    g_list_free_full(items, g_object_unref);

    error = nullptr;
    GList* left = secret_service_search_sync(service, credential_match_schema(), attributes, SECRET_SEARCH_ALL, nullptr,
                                             &error);
    if (error) {
        g_error_free(error);
        ok = false;
    }
    if (left) ok = false;
    g_list_free_full(left, g_object_unref);
    g_hash_table_unref(attributes);
    return ok;
}

bool delete_stored_credentials() {
    if (!secret_session_bus_available()) return false;
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service) {
        if (error) g_error_free(error);
        return false;
    }
    bool ok = true;
    for (const char* name : credential_names) {
        // Every credential is tried, also after a failure.
        if (!delete_credential(service, std::string(credential_target_prefix) + name)) ok = false;
    }
    g_object_unref(service);
    return ok;
}

// ---- The whole run ------------------------------------------------------------------------------------------

int remove_user_data(const std::vector<std::string>& folders, const std::string& process_name) {
    bool scan_failed = false;
    if (desktop_program_running(process_name, &scan_failed) || scan_failed) return Cleanup_Program_Running;
    for (const std::string& folder : folders)
        if (!delete_user_folder(folder)) return Cleanup_Folder_Failed;
    return delete_stored_credentials() ? Cleanup_Ok : Cleanup_Credential_Failed;
}
