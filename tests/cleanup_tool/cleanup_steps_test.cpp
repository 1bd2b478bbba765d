// The removal tool's steps on their own: the process scan over a made-up process folder, folder deletion
// with awkward permissions and paths, and the check that keeps the tool from deleting its own folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <grp.h>
#include <optional>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "cleanup.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Makes a process folder laid out like /proc: one entry per process, with the `comm` text given (nullptr:
// the process ended after it was listed, so its folder has no comm file).
std::string make_process_folder(const Temp_Dir& temp, const std::vector<std::pair<std::string, const char*>>& processes) {
    std::string folder = temp.file("proc");
    fs::create_directories(folder + "/self");
    write_file_bytes(folder + "/uptime", "1.0 1.0\n");
    for (const auto& [pid, comm] : processes) {
        fs::create_directories(folder + "/" + pid);
        if (comm) write_file_bytes(folder + "/" + pid + "/comm", comm);
    }
    return folder;
}

TEST(Cleanup_Process_Scan, FindsTheProgramInAnyCaseAndSkipsVanishedProcesses) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, const char*>> processes;
        bool running;
    } cases[] = {
        {"nothing", {}, false},
        {"others", {{"1", "systemd\n"}, {"20", "quenlith-ocr-wo\n"}, {"21", "quenlith-cleanu\n"}}, false},
        {"a process ended during the scan", {{"4242", nullptr}}, false},
        {"an empty comm", {{"17", ""}}, false},
        {"lower case", {{"1", "bash\n"}, {"30", "quenlith\n"}}, true},
        {"mixed case", {{"31", "QuenLith\n"}}, true},
        {"without a line break", {{"32", "QUENLITH"}}, true},
        {"beside an ended process", {{"33", nullptr}, {"34", "quenlith\n"}}, true},
    };
    for (const auto& c : cases) {
        Temp_Dir temp;
        std::string folder = make_process_folder(temp, c.processes);
        bool scan_failed = true;
        EXPECT_EQ(desktop_program_running_in(folder, "quenlith", &scan_failed), c.running) << c.what;
        EXPECT_FALSE(scan_failed) << c.what << ": a process that ends during the scan is not a failed scan";
    }
}

TEST(Cleanup_Process_Scan, AnUnreadableProcessListFails) {
    Temp_Dir temp;
    bool scan_failed = false;
    EXPECT_FALSE(desktop_program_running_in(temp.file("missing"), "quenlith", &scan_failed));
    EXPECT_TRUE(scan_failed);
}

// Runs `step` as an ordinary user who owns everything below `folder`: root passes every permission check, so
// under root the step runs in a child that hands the folder to "nobody" and becomes it. True when it succeeded;
// empty when "nobody" cannot reach the folder at all (a private temporary folder above it).
template <typename Step>
std::optional<bool> run_as_owner_without_privileges(const std::string& folder, Step step) {
    if (geteuid() != 0) return step();
    const uid_t nobody = 65534;
    std::error_code ignored;
    lchown(folder.c_str(), nobody, nobody);
    for (auto it = fs::recursive_directory_iterator(folder, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored))
        lchown(it->path().c_str(), nobody, nobody);
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(2);
        if (access(folder.c_str(), X_OK) != 0) _exit(3);
        _exit(step() ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return std::nullopt;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(Cleanup_Folder, FoldersWithoutOwnerPermissionsAreEmptied) {
    Temp_Dir temp;
    std::string profile = temp.file("data/Quenlith");
    for (const char* name : {"none", "write-only", "read-only", "no-search"}) {
        fs::create_directories(profile + "/" + name + "/inner");
        write_file_bytes(profile + "/" + name + "/inner/file", "x");
    }
    write_file_bytes(profile + "/read-only-file", "x");
    chmod((profile + "/read-only-file").c_str(), S_IRUSR);
    chmod((profile + "/none/inner").c_str(), 0);
    chmod((profile + "/none").c_str(), 0);
    chmod((profile + "/write-only").c_str(), S_IWUSR | S_IXUSR);
    chmod((profile + "/read-only").c_str(), S_IRUSR | S_IXUSR);
    chmod((profile + "/no-search").c_str(), S_IRUSR | S_IWUSR);
    std::optional<bool> deleted = run_as_owner_without_privileges(temp.path(), [&] { return delete_user_folder(profile); });
    if (!deleted) GTEST_SKIP() << "an unprivileged user cannot reach " << temp.path();
    EXPECT_TRUE(*deleted);
    EXPECT_FALSE(fs::exists(fs::symlink_status(profile)));
}

TEST(Cleanup_Folder, AFolderThatCannotBeDeletedStopsTheRunWith3) {
    // The parent folder is read-only: the profile is emptied but cannot be removed itself.
    Temp_Dir temp;
    std::string data = temp.file("data");
    fs::create_directories(data + "/Quenlith/audio");
    write_file_bytes(data + "/Quenlith/audio/a.wav", "wav");
    chmod(data.c_str(), S_IRUSR | S_IXUSR);
    // remove_user_data stops before the credentials: the run needs no Secret Service to answer 3.
    std::optional<bool> refused = run_as_owner_without_privileges(temp.path(), [&] {
        return remove_user_data({data + "/Quenlith"}, "no-such-program-name") == Cleanup_Folder_Failed;
    });
    if (!refused) GTEST_SKIP() << "an unprivileged user cannot reach " << temp.path();
    EXPECT_TRUE(*refused);
    EXPECT_TRUE(fs::exists(data + "/Quenlith"));
    EXPECT_FALSE(fs::exists(data + "/Quenlith/audio")) << "what was deleted before the failure stays deleted";
}

TEST(Cleanup_Folder, ALinkedParentIsRefusedHoweverThePathIsWritten) {
    Temp_Dir temp;
    std::string real = temp.file("real");
    fs::create_directories(real + "/Quenlith");
    write_file_bytes(real + "/Quenlith/quenlith.db", "db");
    std::string link = temp.file("link");
    fs::create_directory_symlink(real, link);
    for (const char* parent : {"", "/", "//", "/.", "/./", "/.//."}) {
        std::string profile = link + parent + "/Quenlith";
        EXPECT_FALSE(delete_user_folder(profile)) << profile;
        EXPECT_TRUE(fs::exists(real + "/Quenlith/quenlith.db")) << profile;
    }
    // Written with extra slashes and "." below a real parent, the folder is still deleted.
    EXPECT_TRUE(delete_user_folder(temp.path() + "//./real/./Quenlith"));
    EXPECT_FALSE(fs::exists(real + "/Quenlith"));
    // A relative path stays relative: it is never read as one below the root.
    std::string relative = fs::relative(real, "/").string();
    fs::create_directories(real + "/Relative");
    write_file_bytes(real + "/Relative/keep", "x");
    fs::create_directories(temp.file("elsewhere"));
    fs::path previous_folder = fs::current_path();
    fs::current_path(temp.file("elsewhere"));
    EXPECT_TRUE(delete_user_folder(relative + "/./Relative")) << "no such folder relative to the current folder";
    fs::current_path(previous_folder);
    EXPECT_TRUE(fs::exists(real + "/Relative/keep"));
    // Directly below the root, however it is written: never a user folder.
    for (const char* root_child : {"/Quenlith-none", "//Quenlith-none", "/./Quenlith-none"})
        EXPECT_FALSE(delete_user_folder(root_child)) << root_child;
}

// File helpers for a forked child, where a failed gtest assertion would go unseen: "" when unreadable.
std::string child_read(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return file ? text.str() : std::string();
}
bool child_write(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
    return bool(file);
}

// Runs `step` in a child with a mount namespace of its own (inside a user namespace when the test is not
// privileged), where it may mount without touching the machine's mounts. Returns the step's result (0 =
// success), or nothing when the system allows neither namespace (the step returns 77 for "cannot mount").
template <typename Step>
std::optional<int> run_in_mount_namespace(Step step) {
    uid_t uid = getuid();
    gid_t gid = getgid();
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0) {
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(77);
            if (!child_write("/proc/self/setgroups", "deny") ||
                !child_write("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                !child_write("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
                _exit(77);
        }
        // Mounts made here must never propagate back to the machine.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
        _exit(step());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    if (WEXITSTATUS(status) == 77) return std::nullopt;
    return WEXITSTATUS(status);
}

TEST(Cleanup_Folder, MountPointsAreNeverEntered) {
    // A bind mount (same file system, another folder's contents) and a file system mounted inside the
    // profile, and a profile that is itself a mount point: the deletion fails and nothing mounted is touched,
    // like a junction on other systems.
    Temp_Dir temp;
    std::string outside = temp.file("outside");
    fs::create_directories(outside);
    write_file_bytes(outside + "/precious", "keep");
    std::string bind_profile = temp.file("a/Quenlith");
    std::string mount_profile = temp.file("b/Quenlith");
    std::string mounted_profile = temp.file("c/Quenlith");
    fs::create_directories(bind_profile + "/bound");
    fs::create_directories(mount_profile + "/mounted");
    fs::create_directories(mounted_profile);
    std::optional<int> failures = run_in_mount_namespace([&]() -> int {
        if (mount(outside.c_str(), (bind_profile + "/bound").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount("none", (mount_profile + "/mounted").c_str(), "tmpfs", 0, nullptr) != 0 ||
            mount("none", mounted_profile.c_str(), "tmpfs", 0, nullptr) != 0)
            return 77;
        if (!child_write(mount_profile + "/mounted/other-file-system", "keep") ||
            !child_write(mounted_profile + "/quenlith.db", "keep"))
            return 77;
        int failed = 0;
        if (delete_user_folder(bind_profile)) failed |= 1;
        if (child_read(outside + "/precious") != "keep") failed |= 2;
        if (delete_user_folder(mount_profile)) failed |= 4;
        if (child_read(mount_profile + "/mounted/other-file-system") != "keep") failed |= 8;
        if (delete_user_folder(mounted_profile)) failed |= 16;
        if (child_read(mounted_profile + "/quenlith.db") != "keep") failed |= 32;
        return failed;
    });
    if (!failures) GTEST_SKIP() << "this system allows no private mounts";
    EXPECT_EQ(*failures, 0) << "bit 1/4/16: a deletion reported success; bit 2/8/32: mounted contents were deleted";
    EXPECT_EQ(read_file_bytes(outside + "/precious"), "keep");
}

TEST(Cleanup_Own_Path, TheToolsFolderIsFoundThroughLinkedAncestors) {
    Temp_Dir temp;
    std::string real = fs::canonical(temp.path()).string() + "/real";
    fs::create_directories(real + "/data/Quenlith/bin");
    fs::create_directory_symlink(real, temp.file("home-link"));
    std::string tool = real + "/data/Quenlith/bin/quenlith-cleanup";
    EXPECT_TRUE(program_inside_folder(tool, real + "/data/Quenlith"));
    EXPECT_TRUE(program_inside_folder(tool, temp.file("home-link") + "/data/Quenlith"));
    EXPECT_TRUE(program_inside_folder(tool, temp.file("home-link") + "/data//Quenlith"));
    EXPECT_FALSE(program_inside_folder(tool, temp.file("home-link") + "/data/Quenlith-other"));
    EXPECT_FALSE(program_inside_folder(tool, temp.file("missing") + "/data/Quenlith"));
    // A profile that is itself a link loses only the link: the tool in the link's target is not inside it.
    fs::create_directories(real + "/data2");
    fs::create_directory_symlink(real + "/data/Quenlith", real + "/data2/Quenlith");
    EXPECT_FALSE(program_inside_folder(tool, real + "/data2/Quenlith"));
}

}  // namespace
