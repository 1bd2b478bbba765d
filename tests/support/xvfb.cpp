#include "xvfb.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "domain/base/thread.h"

namespace {

// The folders in which an X server writes files named after its display number: /tmp (socket files, lock
// files, and the keymap when the next is not writable) and Debian's XKM_OUTPUT_DIR, where the keymap compiled at
// start goes ("server-N.xkm", written by xkbcomp, read back and removed by the server).
constexpr const char* server_file_folders[] = {"/tmp", "/var/lib/xkb"};

}  // namespace

bool hide_x_server_files() {
    if (unshare(CLONE_NEWNS) != 0) return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    bool hidden = true;
    for (const char* folder : server_file_folders) {
        struct stat info{};
        if (stat(folder, &info) != 0 || !S_ISDIR(info.st_mode)) continue;
        const char* mode = folder[1] == 't' ? "mode=1777" : "mode=755";
        hidden = mount("quenlith-xvfb", folder, "tmpfs", MS_NOSUID | MS_NODEV, mode) == 0 && hidden;
    }
    return hidden;
}

Xvfb_Server::Xvfb_Server(int width, int height) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    log_fd_ = memfd_create("quenlith-xvfb-log", MFD_CLOEXEC);
    // Whether the child made its files private comes back through a second pipe: one byte, or none.
    int told[2];
    if (pipe2(told, O_CLOEXEC) != 0) {
        close(fds[0]);
        close(fds[1]);
        return;
    }
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {fds[0], fds[1], told[0], told[1]}) close(fd);
        return;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        char hidden = hide_x_server_files() ? '1' : '0';
        (void)!write(told[1], &hidden, 1);
        // The write end must survive exec: give it a plain descriptor number without close-on-exec, above 2, so
        // that placing /dev/null on the standard descriptors below cannot overwrite it (a test run with closed
        // standard descriptors hands the pipe numbers 0-2).
        int report_fd = fcntl(fds[1], F_DUPFD, 3);
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        if (log_fd_ >= 0) dup2(log_fd_, 2);
        std::string fd_text = std::to_string(report_fd);
        // -nolisten unix: no socket file, only the abstract socket of this network namespace.
        execlp("Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
               "-nolisten", "unix", "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    close(told[1]);
    pid_ = pid;
    char hidden = '0';
    private_files_ = read(told[0], &hidden, 1) == 1 && hidden == '1';
    close(told[0]);
    std::string number;
    int64_t deadline = monotonic_ms() + 20000;
    while (monotonic_ms() < deadline) {
        pollfd waiter{fds[0], POLLIN, 0};
        int ready = poll(&waiter, 1, 200);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        char c;
        ssize_t got = read(fds[0], &c, 1);
        if (got <= 0) break;
        if (c == '\n') break;
        number.push_back(c);
    }
    close(fds[0]);
    if (number.empty()) {
        std::fprintf(stderr, "Xvfb did not report a display within 20 s; it wrote:\n%s\n", log().c_str());
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return;
    }
    display_ = ":" + number;
    if (const char* previous = std::getenv("DISPLAY")) {
        had_previous_display_ = true;
        previous_display_ = previous;
    }
    setenv("DISPLAY", display_.c_str(), 1);
}

bool Xvfb_Server::running() {
    if (pid_ <= 0 || reaped_) return false;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
}

bool Xvfb_Server::end() {
    if (pid_ <= 0 || reaped_) return false;
    ended_ = true;
    kill(pid_, SIGTERM);
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return (WIFSIGNALED(status_) && WTERMSIG(status_) == SIGTERM) || (WIFEXITED(status_) && WEXITSTATUS(status_) == 0);
}

std::string server_log_tail(int log_fd) {
    if (log_fd < 0) return "";
    // The size from fstat: the file offset is the server's, shared with this descriptor.
    struct stat info{};
    if (fstat(log_fd, &info) != 0 || info.st_size <= 0) return "";
    off_t size = info.st_size;
    off_t from = size > 65536 ? size - 65536 : 0;
    std::string text(static_cast<size_t>(size - from), '\0');
    ssize_t got = pread(log_fd, text.data(), text.size(), from);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return text;
}

std::string server_end_text(int status) {
    return WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                               : "exit code " + std::to_string(WEXITSTATUS(status));
}

std::string Xvfb_Server::log() const { return server_log_tail(log_fd_); }

Xvfb_Server::~Xvfb_Server() {
    if (pid_ > 0 && !ended_) {
        if (!running()) {
            std::fprintf(stderr, "The test's X server %s ended before the test let it go (%s); it wrote:\n%s\n",
                         display_.c_str(), server_end_text(status_).c_str(), log().c_str());
        } else {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    if (log_fd_ >= 0) close(log_fd_);
    if (had_previous_display_) setenv("DISPLAY", previous_display_.c_str(), 1);
    else if (!display_.empty()) unsetenv("DISPLAY");
}

bool enter_private_network(std::string* error) {
    auto fail = [&](const char* what) {
        if (error) *error = std::string(what) + ": " + std::strerror(errno);
        return false;
    };
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return fail("unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("making mounts private");
    // The folder lies in the shared /tmp: where no X server made it yet, it is made as an X server makes it.
    if (mkdir("/tmp/.X11-unix", 01777) == 0) chmod("/tmp/.X11-unix", 01777);
    if (mount("quenlith-x11-unix", "/tmp/.X11-unix", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return fail("hiding /tmp/.X11-unix");
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return fail("socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(sock, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ioctl(sock, SIOCSIFFLAGS, &request) == 0;
    int saved = errno;
    close(sock);
    errno = saved;
    return up || fail("bringing loopback up");
}
