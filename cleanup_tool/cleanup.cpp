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

// ---- Running desktop program --------------------------------------------------------------------------------

bool desktop_program_running(const std::string& process_name, bool* scan_failed) {
    *scan_failed = false;
    DIR* proc = opendir("/proc");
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
        std::string comm_path = std::string("/proc/") + name + "/comm";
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

// ---- Folder deletion ----------------------------------------------------------------------------------------

bool delete_path_tree_at(int parent_fd, const char* name) {
    struct stat info;
    if (fstatat(parent_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(info.st_mode)) return unlinkat(parent_fd, name, 0) == 0 || errno == ENOENT;

    // O_NOFOLLOW: if the folder was swapped for a link since fstatat, the open fails instead of following it.
    int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    // A folder without write or search permission for its owner cannot be emptied; the tool's user owns the
    // profile, so it may grant them (the counterpart of clearing a read-only attribute).
    if ((info.st_mode & S_IRWXU) != S_IRWXU) fchmod(fd, (info.st_mode & 07777) | S_IRWXU);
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

bool delete_user_folder(const std::string& path) {
    size_t slash = path.rfind('/');
    // A path without a parent, directly below the root, or ending in a slash is never a user folder.
    if (slash == std::string::npos || slash == 0 || slash + 1 == path.size()) return false;
    std::string parent = path.substr(0, slash);
    std::string name = path.substr(slash + 1);
    if (name == "." || name == "..") return false;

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

// Items are matched on their two attributes only, whatever schema name they were stored under.
static const SecretSchema* credential_schema() {
    static const SecretSchema schema = {
        credential_schema_name,
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {credential_attribute_target, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {credential_attribute_user, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SecretSchemaAttributeType(0)},
        },
    };
    return &schema;
}

// The tool must never start a message bus of its own (GLib would autolaunch one): without a session bus
// there is no Secret Service to ask.
static bool session_bus_available() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat info;
    return stat((std::string(runtime) + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Deletes every unlocked item of `target`, then checks that none is left (locked items count as left).
static bool delete_credential(SecretService* service, const std::string& target) {
    GHashTable* attributes = secret_attributes_build(credential_schema(), credential_attribute_target, target.c_str(),
                                                     credential_attribute_user, credential_user, nullptr);
    bool ok = true;
    GError* error = nullptr;
    // No SECRET_SEARCH_UNLOCK: unlocking could prompt, and the tool never prompts.
    GList* items = secret_service_search_sync(service, credential_schema(), attributes, SECRET_SEARCH_ALL, nullptr,
                                              &error);
    if (error) {
        g_error_free(error);
        ok = false;
    }
    for (GList* item = items; item; item = item->next) {
        GError* delete_error = nullptr;
        if (!secret_item_delete_sync(SECRET_ITEM(item->data), nullptr, &delete_error)) ok = false;
        if (delete_error) g_error_free(delete_error);
    }
    g_list_free_full(items, g_object_unref);

    error = nullptr;
    GList* left = secret_service_search_sync(service, credential_schema(), attributes, SECRET_SEARCH_ALL, nullptr,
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
    if (!session_bus_available()) return false;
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
