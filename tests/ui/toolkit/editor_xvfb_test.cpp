// Real X events into a text area and a text field: typing with xdotool, a double click that selects a
// word, copy, paste into the other field, and two undo steps. Runs the editor probe under a private X server.
// Also what needs a window system of its own: fitting the window to the display and mouse capture.
#include <gtest/gtest.h>

#include <unistd.h>

#include <SDL3_ttf/SDL_ttf.h>

#include <cstdlib>
#include <string>

#include "ui/toolkit/toolkit.h"
#include "probe_process.h"
#include "xvfb.h"

namespace {

struct Probe : Probe_Process {
    bool start(const char* path = QUENLITH_UI_EDITOR_PROBE) { return Probe_Process::start(path); }
    // Asks for a snapshot (F5) and waits for it: the probe has then handled every event sent before, each
    // press in a frame of its own, so a field focused by a click takes typed text from here on, however
    // slowly a loaded machine runs the probe.
    bool settle();
};

int run(const std::string& command) { return std::system(("xdotool " + command + " >/dev/null 2>&1").c_str()); }

bool Probe::settle() {
    size_t from = output.size();
    return run("key F5") == 0 && wait_for("snapshot ", 20000, from);
}

std::string line_value(const std::string& output, const std::string& key) {
    size_t at = output.rfind(key + "=");  // the final lines come after any snapshot
    if (at == std::string::npos) return "<missing>";
    size_t end = output.find('\n', at);
    return output.substr(at + key.size() + 1, end - at - key.size() - 1);
}

}  // namespace

TEST(Editor_Xvfb, TypeSelectCopyPasteAndUndo) {
    Xvfb_Server xvfb(1280, 1024);
    ASSERT_TRUE(xvfb.ok());
    Probe probe;
    ASSERT_TRUE(probe.start());
    ASSERT_TRUE(probe.wait_for("ready", 20000)) << probe.output;
    // Where "brave" lies: the text starts 12 pixels right and 10 below the area's corner (20, 20).
    ASSERT_TRUE(TTF_WasInit() || TTF_Init());
    TTF_Font* font = TTF_OpenFont(find_font().c_str(), 16);
    ASSERT_NE(font, nullptr);
    int before = 0, through = 0, h = 0;
    TTF_GetStringSize(font, "hello ", 0, &before, &h);
    TTF_GetStringSize(font, "hello brave", 0, &through, &h);
    TTF_CloseFont(font);
    int word_x = 32 + (before + through) / 2;

    std::string window = "$(xdotool search --name 'Quenlith editor probe' | head -n1)";
    auto at = [&](int x, int y) { return "mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y); };
    ASSERT_EQ(run("windowfocus --sync " + window), 0);
    // Far from the word's double click below, so that the probe's long double-click time never joins them.
    ASSERT_EQ(run(at(400, 180) + " click 1"), 0);
    ASSERT_TRUE(probe.settle()) << probe.output;
    ASSERT_EQ(run("type --delay 30 'hello brave world'"), 0);
    usleep(300000);
    ASSERT_EQ(run(at(word_x, 40) + " click --repeat 2 --delay 60 1"), 0);
    usleep(300000);
    ASSERT_EQ(run("key ctrl+c"), 0);
    usleep(200000);
    ASSERT_EQ(run(at(100, 320) + " click 1"), 0);
    ASSERT_TRUE(probe.settle()) << probe.output;
    ASSERT_EQ(run("type --delay 30 'find'"), 0);
    usleep(200000);
    ASSERT_EQ(run("key ctrl+v"), 0);
    usleep(300000);
    ASSERT_EQ(run("key F5"), 0);
    EXPECT_TRUE(probe.wait_for("snapshot manual=hello brave world search=findbrave\n", 5000)) << probe.output;
    ASSERT_EQ(run("key ctrl+z"), 0);
    usleep(200000);
    ASSERT_EQ(run("key F5"), 0);
    EXPECT_TRUE(probe.wait_for("search=find\n", 5000)) << probe.output;
    ASSERT_EQ(run("key ctrl+z"), 0);
    usleep(200000);
    ASSERT_EQ(run("key Escape"), 0);
    // The closing lines start with "manual=" at the start of a line, which no snapshot line does.
    ASSERT_TRUE(probe.wait_for("\nmanual=", 10000)) << probe.output;
    probe.wait_for("search=\n", 500);
    EXPECT_EQ(line_value(probe.output, "manual"), "hello brave world");
    // The paste inserted "brave" after "find"; the first undo took it back, the second the typed word.
    EXPECT_EQ(line_value(probe.output, "search"), "");
}

TEST(Editor_Xvfb, PasteThenOneUndoKeepsTheTypedWord) {
    Xvfb_Server xvfb(1280, 1024);
    ASSERT_TRUE(xvfb.ok());
    Probe probe;
    ASSERT_TRUE(probe.start());
    ASSERT_TRUE(probe.wait_for("ready", 20000)) << probe.output;
    std::string window = "$(xdotool search --name 'Quenlith editor probe' | head -n1)";
    ASSERT_EQ(run("windowfocus --sync " + window), 0);
    ASSERT_EQ(run("mousemove --window " + window + " 100 60 click 1"), 0);
    ASSERT_TRUE(probe.settle()) << probe.output;
    ASSERT_EQ(run("type --delay 30 'copy all'"), 0);
    usleep(200000);
    ASSERT_EQ(run("key ctrl+a ctrl+c"), 0);
    usleep(200000);
    ASSERT_EQ(run("mousemove --window " + window + " 100 320 click 1"), 0);
    ASSERT_TRUE(probe.settle()) << probe.output;
    ASSERT_EQ(run("type --delay 30 'x'"), 0);
    usleep(200000);
    ASSERT_EQ(run("key ctrl+v"), 0);
    usleep(300000);
    ASSERT_EQ(run("key ctrl+z"), 0);
    usleep(200000);
    ASSERT_EQ(run("key Escape"), 0);
    ASSERT_TRUE(probe.wait_for("\nmanual=", 10000)) << probe.output;
    probe.wait_for("search=x\n", 500);
    EXPECT_EQ(line_value(probe.output, "manual"), "copy all");
    EXPECT_EQ(line_value(probe.output, "search"), "x");
}

TEST(Window_Xvfb, FitsTheUsableAreaAndCapturesTheMouseDuringASplitterDrag) {
    Xvfb_Server xvfb(1366, 728);
    ASSERT_TRUE(xvfb.ok());
    Probe probe;
    ASSERT_TRUE(probe.start(QUENLITH_UI_WINDOW_PROBE));
    ASSERT_TRUE(probe.wait_for("ready", 20000)) << probe.output;
    // At 150 % the minimum would be 1350 x 1080; the usable 1366 x 728 (no window manager, no borders) limits
    // it, and the window that stood partly off the screen is grown and moved back inside.
    EXPECT_EQ(line_value(probe.output, "usable"), "0,0,1366x728") << probe.output;
    EXPECT_NE(probe.output.find("fit min=1350x728 size=1350x728 at=0,0\n"), std::string::npos) << probe.output;

    std::string window = "$(xdotool search --name 'Quenlith window probe' | head -n1)";
    std::string other = "$(xdotool search --name 'Quenlith other window' | head -n1)";
    ASSERT_EQ(run("mousemove --window " + other + " 50 50"), 0);
    EXPECT_TRUE(probe.wait_for("unfocused active=0\n", 10000)) << probe.output;

    ASSERT_EQ(run("windowfocus --sync " + window), 0);
    ASSERT_EQ(run("mousemove --sync --window " + window + " 105 200"), 0);
    usleep(300000);
    ASSERT_EQ(run("mousedown 1"), 0);
    EXPECT_TRUE(probe.wait_for("drag active captured=1\n", 10000)) << probe.output;
    // Far right of the 600-pixel window the captured mouse still reports where it is (an uncaptured one stops
    // at the window's edge), so the handle follows it; the release out there ends the drag and the capture.
    ASSERT_EQ(run("mousemove --sync --window " + window + " 300 200"), 0);
    usleep(200000);
    ASSERT_EQ(run("mousemove --sync 1300 200"), 0);
    usleep(300000);
    ASSERT_EQ(run("mouseup 1"), 0);
    EXPECT_TRUE(probe.wait_for("drag ended value=1295 captured=0\n", 10000)) << probe.output;
}
