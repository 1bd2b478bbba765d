// The removal tool's procedures in process: the process scan under churn and the folder rules.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "cleanup.h"
#include "temp_dir.h"

TEST(Process_Scan, ProcessesEndingDuringTheScanAreNotAFailure) {
    // Short-lived children vanish between readdir and the read of their name; that must never count as a
    // failed scan (which would make the tool refuse with 2).
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop) {
            pid_t pid = fork();
            if (pid == 0) _exit(0);
            if (pid > 0) waitpid(pid, nullptr, 0);
        }
    });
    int failures = 0;
    for (int i = 0; i < 300; i++) {
        bool scan_failed = true;
        EXPECT_FALSE(desktop_program_running("no-such-quenlith-process", &scan_failed));
        if (scan_failed) failures++;
    }
    stop = true;
    churn.join();
    EXPECT_EQ(failures, 0);
}

TEST(Process_Scan, FindsARunningProcessByNameIgnoringCase) {
    bool scan_failed = true;
    // This test program's own name, as the kernel keeps it (15 bytes).
    EXPECT_TRUE(desktop_program_running("TEST_CLEANUP_PR", &scan_failed));
    EXPECT_FALSE(scan_failed);
}

TEST(User_Folder, RefusesPathsThatAreNoUserFolder) {
    for (const char* path : {"Quenlith", "/Quenlith", "/tmp/", "/tmp/..", "/tmp/."})
        EXPECT_FALSE(delete_user_folder(path)) << path;
    Temp_Dir temp;
    EXPECT_TRUE(delete_user_folder(temp.file("absent/Quenlith"))) << "an absent parent has nothing to delete";
    EXPECT_TRUE(delete_user_folder(temp.file("Quenlith"))) << "an absent folder counts as deleted";
}

TEST(User_Folder, PathInsideFolderIgnoresAsciiCase) {
    EXPECT_TRUE(path_inside_folder("/home/u/.local/share/Quenlith/bin/tool", "/home/u/.local/share/Quenlith"));
    EXPECT_TRUE(path_inside_folder("/home/u/.local/share/QUENLITH/tool", "/home/u/.local/share/Quenlith"));
    EXPECT_FALSE(path_inside_folder("/home/u/.local/share/Quenlith2/tool", "/home/u/.local/share/Quenlith"));
    EXPECT_FALSE(path_inside_folder("/home/u/.local/share/Quenlith", "/home/u/.local/share/Quenlith"));
}
