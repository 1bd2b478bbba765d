// The `--cache-inventory` report: the inventory of a snapshot copy of a profile database, taken against the
// profile's real audio folder. The live database is never opened; a write by a running Quenlith during the
// report is detected by comparing the database and its write-ahead log before and after, and the user is
// asked to run the report again. The temporary folder and every copy are removed on every path.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/paths.h"
#include "storage/audio_files.h"
#include "storage/inventory.h"
#include "storage/repository.h"

static constexpr const char* snapshot_folder_error = "Could not create temporary directory for database snapshot";
static constexpr const char* unreadable_database_error = "Could not read profile database";
static constexpr const char* snapshot_copy_error = "Could not snapshot profile database";
static constexpr const char* profile_changed_error =
    "Profile changed during the inventory. Run it again for a consistent snapshot.";
static constexpr const char* rollback_journal_error =
    "Profile has a rollback journal. Reopen Quenlith to finish recovery before taking inventory.";

// One profile file as it was when the snapshot was taken.
struct Snapshot_File {
    std::string path;
    bool present = false;
    File_Status status;
};

static bool same_file_state(const File_Status& a, const File_Status& b) {
    return a.kind == b.kind && a.size == b.size && a.modified_ns == b.modified_ns && a.device == b.device &&
           a.inode == b.inode;
}

// Copies the regular file `source` (not following a link) to the new file `target`.
static bool copy_file_bytes(const std::string& source, const std::string& target) {
    int in = open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return false;
    struct stat info;
    if (fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(in);
        return false;
    }
    int out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = true;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ssize_t got = read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ok = false;
            break;
        }
        if (got == 0) break;
        for (ssize_t done = 0; done < got;) {
            ssize_t wrote = write(out, buffer.data() + done, size_t(got - done));
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote < 0) {
                ok = false;
                break;
            }
            done += wrote;
        }
        if (!ok) break;
    }
    close(in);
    if (close(out) != 0) ok = false;
    return ok;
}

// Removes the copies and the temporary folder; failures are ignored.
static void remove_snapshot(const std::string& folder, const std::string& copy_path) {
    unlink((copy_path + "-shm").c_str());
    unlink((copy_path + "-wal").c_str());
    unlink((copy_path + "-journal").c_str());
    unlink(copy_path.c_str());
    rmdir(folder.c_str());
}

static std::string temporary_base() {
    const char* base = std::getenv("TMPDIR");
    return base != nullptr && base[0] != '\0' ? std::string(base) : std::string("/tmp");
}

// Takes the inventory; returns the error text or fills *report.
static std::string profile_cache_report(const std::string& profile_directory, int64_t budget, std::string* report) {
    std::string database_path = path_join(profile_directory, "quenlith.db");
    std::string pattern = path_join(temporary_base(), "quenlith-inventory-XXXXXX");
    std::vector<char> folder_buffer(pattern.begin(), pattern.end());
    folder_buffer.push_back('\0');
    if (mkdtemp(folder_buffer.data()) == nullptr) return snapshot_folder_error;
    std::string folder = folder_buffer.data();
    std::string copy_path = path_join(folder, "quenlith.db");

    // The database must be a regular file; the log may be absent but is otherwise a regular file too.
    Snapshot_File files[2] = {{database_path}, {database_path + "-wal"}};
    for (int index = 0; index < 2; ++index) {
        files[index].status = file_status_nofollow(files[index].path);
        files[index].present = files[index].status.kind != File_Kind::Missing;
        bool usable = files[index].status.kind == File_Kind::Regular || (index == 1 && !files[index].present);
        if (!usable) {
            remove_snapshot(folder, copy_path);
            return unreadable_database_error;
        }
    }
    for (int index = 0; index < 2; ++index) {
        if (!files[index].present) continue;
        if (!copy_file_bytes(files[index].path, index == 0 ? copy_path : copy_path + "-wal")) {
            remove_snapshot(folder, copy_path);
            return snapshot_copy_error;
        }
    }

    Repository copy;
    std::string inventory_error = repository_open(&copy, copy_path);
    if (inventory_error.empty()) inventory_error = execute(&copy, retention_views_script);
    if (inventory_error.empty()) inventory_error = execute(&copy, "PRAGMA query_only=ON;");
    Cache_Inventory inventory;
    if (inventory_error.empty()) {
        // The copy's audio root is the profile itself, so the real audio folder is examined.
        copy.directory = profile_directory.empty() ? std::string(".") : profile_directory;
        inventory_error = cache_inventory(&copy, budget, &inventory);
    }

    std::string error;
    for (const Snapshot_File& file : files) {
        File_Status now = file_status_nofollow(file.path);
        bool changed = file.present ? !same_file_state(file.status, now) : now.kind != File_Kind::Missing;
        if (changed) error = profile_changed_error;
    }
    if (error.empty() && file_status_nofollow(database_path + "-journal").kind == File_Kind::Regular)
        error = rollback_journal_error;
    if (error.empty()) error = inventory_error;

    repository_close(&copy);
    remove_snapshot(folder, copy_path);
    if (error.empty()) *report = format_cache_inventory_report(inventory, budget);
    free_cache_inventory(&inventory);
    return error;
}

int inspect_profile_cache(const std::string& profile_directory, int64_t budget, FILE* out, FILE* err) {
    std::string report;
    std::string error = profile_cache_report(profile_directory, budget, &report);
    if (!error.empty()) {
        std::fprintf(err, "%s\n", error.c_str());
        return 1;
    }
    std::fputs(report.c_str(), out);
    std::fflush(out);
    return 0;
}
