// The private X server fixture that window tests stand on.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "wait_until.h"
#include "xvfb.h"

TEST(Xvfb_Server, StartsAPrivateDisplayAndRestoresTheOldOne) {
    const char* before = std::getenv("DISPLAY");
    std::string previous = before ? before : "";
    {
        Xvfb_Server x(640, 480);
        ASSERT_TRUE(x.ok());
        EXPECT_EQ(std::string(std::getenv("DISPLAY")), x.display());
        Display* display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        EXPECT_EQ(DisplayWidth(display, DefaultScreen(display)), 640);
        EXPECT_EQ(DisplayHeight(display, DefaultScreen(display)), 480);
        XCloseDisplay(display);
        EXPECT_TRUE(x.running());
    }
    const char* after = std::getenv("DISPLAY");
    EXPECT_EQ(after ? std::string(after) : std::string(), previous);
}

namespace {

ino_t inode_of(const char* path) {
    struct stat info{};
    return stat(path, &info) == 0 ? info.st_ino : 0;
}

bool display_answers(const char* name) {
    Display* display = XOpenDisplay(name);
    if (!display) return false;
    XCloseDisplay(display);
    return true;
}

// A session's X server on :0 (socket file and lock file in /tmp) in one network namespace, then a test's server
// started in a fresh one, where :0 is free: after the test's server ended, the session's files are the same
// ones and it still answers. Runs in the forked child (namespaces of its own, a private /tmp and /var/lib/xkb, so
// that nothing of the machine's is touched); returns what went wrong, or "".
std::string session_server_outlives_a_test_server() {
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return "unshare failed";
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mounts not made private";
    if (mount("t", "/tmp", "tmpfs", 0, "mode=1777") != 0) return "no private /tmp";
    mount("t", "/var/lib/xkb", "tmpfs", 0, "mode=755");
    pid_t session = fork();
    if (session == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execlp("Xvfb", "Xvfb", ":0", "-nolisten", "tcp", "-screen", "0", "64x64x24", static_cast<char*>(nullptr));
        _exit(127);
    }
    const char* socket_file = "/tmp/.X11-unix/X0";
    const char* lock_file = "/tmp/.X0-lock";
    std::string failure;
    if (!wait_until([&] { return display_answers(":0"); }, 20000)) failure = "the session's server did not start";
    ino_t socket_before = inode_of(socket_file), lock_before = inode_of(lock_file);
    int session_network = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (failure.empty() && (socket_before == 0 || lock_before == 0)) failure = "the session's server made no files";
    if (failure.empty() && unshare(CLONE_NEWNET) != 0) failure = "no second network namespace";
    if (failure.empty()) {
        Xvfb_Server test_server(64, 64);
        if (!test_server.ok()) failure = "the test's server did not start";
        else if (test_server.display() != ":0") failure = "the fresh namespace gave " + test_server.display();
        else if (!test_server.private_files()) failure = "the test's server has no private files as root";
        else if (!display_answers(nullptr)) failure = "the test's server did not answer";
        else if (inode_of(socket_file) != socket_before) failure = "the session's socket file was replaced";
    }
    if (failure.empty() && inode_of(socket_file) != socket_before) failure = "the session's socket file is gone";
    if (failure.empty() && inode_of(lock_file) != lock_before) failure = "the session's lock file is gone";
    if (failure.empty() && setns(session_network, CLONE_NEWNET) != 0) failure = "setns failed";
    if (failure.empty() && !display_answers(":0")) failure = "the session's server no longer answers";
    kill(session, SIGTERM);
    waitpid(session, nullptr, 0);
    return failure;
}

}  // namespace

// The end a desktop session's server comes to: asked to end, it is gone on return, and nobody reaches its display.
TEST(Xvfb_Server, EndsAsAtTheEndOfADesktopSession) {
    Xvfb_Server x(64, 64);
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(display_answers(x.display().c_str()));
    EXPECT_TRUE(x.end());
    EXPECT_FALSE(x.running());
    EXPECT_FALSE(display_answers(x.display().c_str()));
}

TEST(Xvfb_Server, LeavesTheFilesOfAServerInAnotherNetworkNamespaceAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "network and mount namespaces need root";
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        std::string failure = session_server_outlives_a_test_server();
        (void)!write(report[1], failure.data(), failure.size());
        _exit(failure.empty() ? 0 : 1);
    }
    close(report[1]);
    std::string failure;
    char buffer[256];
    ssize_t got;
    while ((got = read(report[0], buffer, sizeof buffer)) > 0) failure.append(buffer, static_cast<size_t>(got));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
