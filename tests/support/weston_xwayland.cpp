#include "weston_xwayland.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string_view>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>

#include "domain/base/thread.h"
#include "xvfb.h"

extern char** environ;

namespace {

constexpr int64_t start_limit_ms = 20000;
constexpr int64_t end_limit_ms = 10000;
// What weston writes once its X display listens: "xserver listening on display :N".
constexpr std::string_view listening_line = "xserver listening on display :";

bool program_installed(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The test's environment for weston, less what would lead it or its clients to another session.
std::vector<std::string> weston_environment(const std::string& runtime_folder) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        std::string_view name = text.substr(0, text.find('='));
        if (name == "XDG_RUNTIME_DIR" || name == "WAYLAND_DISPLAY" || name == "WAYLAND_SOCKET" || name == "DISPLAY")
            continue;
        environment.emplace_back(text);
    }
    environment.push_back("XDG_RUNTIME_DIR=" + runtime_folder);
    return environment;
}

}  // namespace

bool Weston_Xwayland::installed() { return program_installed("weston") && program_installed("Xwayland"); }

Weston_Xwayland::Weston_Xwayland(int width, int height) {
    // Directly under /tmp, so that the same path can be made anew in the private /tmp of weston's namespace.
    char folder[] = "/tmp/quenlith-weston-XXXXXX";
    if (!mkdtemp(folder)) return;
    runtime_folder_ = folder;
    log_fd_ = memfd_create("quenlith-weston-log", MFD_CLOEXEC);
    // Whether the child made its files private comes back through a pipe: one byte, or none.
    int told[2];
    if (log_fd_ < 0 || pipe2(told, O_CLOEXEC) != 0) return;

    // Everything the child needs is made before the fork: between fork and exec only system calls.
    std::vector<std::string> args = {"weston",
                                     "--backend=headless-backend.so",
                                     "--xwayland",
                                     "--socket=quenlith-test-wayland",
                                     "--no-config",
                                     "--idle-time=0",
                                     "--width=" + std::to_string(width),
                                     "--height=" + std::to_string(height)};
    std::vector<std::string> environment = weston_environment(runtime_folder_);
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        close(told[0]);
        close(told[1]);
        return;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        setpgid(0, 0);
        char hidden = hide_x_server_files() ? '1' : '0';
        (void)!write(told[1], &hidden, 1);
        // In the private /tmp the folders are made anew; outside it, they are there already (the X sockets' folder
        // made as an X server makes it where none did yet). weston gives up on a display whose socket file it
        // cannot make.
        mkdir(folder, 0700);
        chmod(folder, 0700);
        if (mkdir("/tmp/.X11-unix", 01777) == 0) chmod("/tmp/.X11-unix", 01777);
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
        }
        dup2(log_fd_, 2);
        execvpe("weston", argv.data(), envp.data());
        _exit(127);
    }
    setpgid(pid, pid);  // either side may come first
    close(told[1]);
    pid_ = pid;
    char hidden = '0';
    private_files_ = read(told[0], &hidden, 1) == 1 && hidden == '1';
    close(told[0]);

    int64_t deadline = monotonic_ms() + start_limit_ms;
    std::string number;
    while (number.empty() && monotonic_ms() < deadline && running()) {
        std::string text = log();
        size_t at = text.find(listening_line);
        if (at != std::string::npos) {
            size_t from = at + listening_line.size();
            size_t end = text.find_first_not_of("0123456789", from);
            // The line is whole once its end is written.
            if (end != std::string::npos && end > from) number = text.substr(from, end - from);
        }
        if (number.empty()) usleep(20000);
    }
    if (number.empty()) {
        std::fprintf(stderr, "weston did not open an X display within %lld ms; it wrote:\n%s\n",
                     static_cast<long long>(start_limit_ms), log().c_str());
        return;
    }
    display_ = ":" + number;
    // Xwayland starts at the first client: it answers once it is up.
    while (!keeper_ && monotonic_ms() < deadline && running()) {
        xcb_connection_t* connection = xcb_connect(display_.c_str(), nullptr);
        if (!xcb_connection_has_error(connection)) {
            keeper_ = connection;
            break;
        }
        xcb_disconnect(connection);
        usleep(20000);
    }
    if (!keeper_) {
        std::fprintf(stderr, "Xwayland did not answer on %s within %lld ms; weston wrote:\n%s\n", display_.c_str(),
                     static_cast<long long>(start_limit_ms), log().c_str());
        return;
    }
    if (const char* previous = std::getenv("DISPLAY")) {
        had_previous_display_ = true;
        previous_display_ = previous;
    }
    setenv("DISPLAY", display_.c_str(), 1);
}

bool Weston_Xwayland::running() {
    if (pid_ <= 0 || reaped_) return false;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
}

std::string Weston_Xwayland::log() const { return server_log_tail(log_fd_); }

Weston_Xwayland::~Weston_Xwayland() {
    if (keeper_) xcb_disconnect(keeper_);
    if (had_previous_display_) setenv("DISPLAY", previous_display_.c_str(), 1);
    else if (keeper_) unsetenv("DISPLAY");
    if (pid_ > 0) {
        bool ended_early = !running();
        if (ended_early && keeper_) {
            std::fprintf(stderr, "The test's weston (X display %s) ended before the test let it go (%s); it wrote:\n%s\n",
                         display_.c_str(), server_end_text(status_).c_str(), log().c_str());
        }
        if (!ended_early) {
            // weston ends Xwayland and its own clients as it ends. It is waited for unreaped, so that its process
            // group's number stays its own until whatever of the group outlived it is killed.
            kill(pid_, SIGTERM);
            int64_t deadline = monotonic_ms() + end_limit_ms;
            siginfo_t info{};
            while (monotonic_ms() < deadline) {
                info.si_pid = 0;
                if (waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) break;
                usleep(10000);
            }
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    if (log_fd_ >= 0) close(log_fd_);
    std::error_code ignored;
    if (!runtime_folder_.empty()) std::filesystem::remove_all(runtime_folder_, ignored);
}
