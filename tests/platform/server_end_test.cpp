// The X server ends (SIGTERM, as at the end of a desktop session) under pieces of the platform running in a child
// program that handles a broken connection as the desktop program does (programs/server_end_child.cpp): the
// system-wide Escape watch's thread and the top windows' compositing watch end by themselves, with the loss noted, and
// their close returns (Xlib holds a broken connection for the thread that met the break: a close that asks for it from
// another thread waited forever); the region selection, whose loop polls its connection, returns, cancelled, where it
// spun on the descriptor the end leaves readable. Each child must then end with exit code 0, not by a signal and not
// through the handler's end of the process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "../support/probe_process.h"
#include "../support/wait_until.h"
#include "../support/xvfb.h"

namespace {

struct End_Case {
    const char* piece;  // the child's first argument
    const char* name;
    const char* told;   // what it must have said, line by line
};

void PrintTo(const End_Case& c, std::ostream* out) { *out << c.piece; }

bool selection_window_visible() {
    std::string out;
    if (FILE* pipe = popen("xdotool search --onlyvisible --name '^Select a text region$' 2>/dev/null", "r")) {
        char buffer[256];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
        pclose(pipe);
    }
    return !out.empty();
}

class X11_Server_End : public ::testing::TestWithParam<End_Case> {};

TEST_P(X11_Server_End, ThePieceEndsItsWorkAndReturns) {
    const End_Case& c = GetParam();
    Xvfb_Server server(800, 600);
    ASSERT_TRUE(server.ok());
    Probe_Process child;
    ASSERT_TRUE(child.start(QUENLITH_TEST_SERVER_END_CHILD, {c.piece}));
    ASSERT_TRUE(child.wait_for("ready\n", 30000)) << child.output;
    if (std::string(c.piece) == "selection") {
        ASSERT_TRUE(wait_until(selection_window_visible, 30000)) << "the selection did not show";
    }

    ASSERT_TRUE(server.end());
    // Each line comes within a minute (the watch's end is waited for as long in the child), or never.
    child.wait_for(c.told, 90000);
    int status = 0;
    bool ended = wait_until([&] { return waitpid(child.pid, &status, WNOHANG) == child.pid; }, 30000);
    if (ended) child.pid = -1;
    child.wait_for(c.told, 1000);
    EXPECT_EQ(child.output, c.told);
    ASSERT_TRUE(ended) << "the child did not end";
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(Pieces, X11_Server_End,
                         ::testing::Values(
                             End_Case{"key-watch", "key_watch", "ready\nended by itself\nlost\nclosed\n"},
                             End_Case{"compositing", "compositing", "ready\nended by itself\nlost\nclosed\n"},
                             End_Case{"selection", "selection", "ready\nreturned\ncancelled\nlost\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
