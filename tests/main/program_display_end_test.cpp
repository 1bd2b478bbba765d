// The X server ends under the whole program, as at the end of a desktop session (its Xvfb ended with SIGTERM): while
// the program idles with the capture region's border shown, while its region selection is open, and while a scan waits
// for the OCR worker (a script that takes the request and never answers). Five rounds of each, every round on a server
// of its own, with the compositing watch and the system-wide Escape watch running. Each round the program must end by
// itself as display_end_checks.h says: exit code 1 and one line on standard error, its settings saved with the main
// window's bounds, its database whole and closed, no process left. Before, Xlib ended the program with exit() from
// whichever thread met the broken connection first, and the static destructors ran under the other threads: it was
// killed by a fault in most ends (in the compositing watch's thread) and saved nothing.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "display_end_checks.h"
#include "reader_places.h"
#include "temp_dir.h"
#include "whole_program.h"
#include "xvfb.h"

namespace {

constexpr int screen_width = 1600, screen_height = 1000;
// The capture region saved in the profile, right of the main window: its border is shown from the start.
const Rect region{1380, 600, 180, 40};
// The main window's sidebar, drawn in its top left corner.
constexpr uint32_t sidebar_rgb = 0x0d1c31;
constexpr int rounds = 5;

enum class Moment { Idle, Selection, Scan };

struct End_Row {
    Moment moment;
    const char* name;
};
void PrintTo(const End_Row& row, std::ostream* out) { *out << row.name; }

// An OCR worker that is ready at once, notes the first byte of a request by making `asked`, and never answers.
std::string silent_worker(const std::string& folder, const std::string& asked) {
    std::string path = folder + "/silent-ocr-worker";
    std::ofstream(path) << "#!/bin/sh\necho '{\"ready\":true,\"initialization\":{\"elapsedMs\":1}}'\n"
                        << "head -c 1 >/dev/null\n: > " << shell_word(asked) << "\nexec sleep 600\n";
    chmod(path.c_str(), 0755);
    return path;
}

bool selection_shown() {
    return !command_output("xdotool search --onlyvisible --name '^Select a text region$'").empty();
}

// One round: the program started on a server of its own, brought to `moment`, the server ended, what it left checked.
void end_server_under_program(Moment moment) {
    Xvfb_Server server(screen_width, screen_height);
    ASSERT_TRUE(server.ok());
    Temp_Dir temp;
    std::string data_home = temp.file("data");
    std::string profile = data_home + "/Quenlith";
    ASSERT_TRUE(write_window_settings(data_home, main_place, region));
    ino_t settings_before = display_end_inode(profile + "/settings.json");
    std::string asked = temp.file("asked");
    Program_Options options{.program = QUENLITH_PROGRAM_PATH, .data_home = data_home,
                            .errors_path = temp.file("stderr.txt")};
    if (moment == Moment::Scan)
        options.environment.push_back("QUENLITH_OCR_WORKER=" + silent_worker(temp.path(), asked));
    Program program;
    ASSERT_TRUE(program.start(options));

    Window_Geometry g;
    std::string window = main_window_of_size(main_place.width, main_place.height, 60000, &g);
    ASSERT_FALSE(window.empty()) << g.width << " x " << g.height;
    ASSERT_TRUE(wait_until([&] {
        g = window_geometry(window);
        Capture_Frame corner = capture_screen(Rect{g.x, g.y, 8, 8});
        return g.x == main_place.x && g.y == main_place.y && corner.width == 8 &&
               frame_rgb(corner, 2, 2) == sidebar_rgb;
    }, 60000)) << "the main window was not drawn at its place: " << g.x << ", " << g.y;
    // Each thread of the program with a connection of its own: the compositing watch, with the border's windows, and
    // the Escape watch from the pass after the first frame.
    ASSERT_TRUE(wait_until([&] {
        return has_thread_named(program.pid, "Quenlith CM") && has_thread_named(program.pid, "key watch");
    }, 60000)) << "the watches did not start";

    switch (moment) {
    case Moment::Idle:
        break;
    case Moment::Selection:
        click_screen(g.x + select_region_x, g.y + toolbar_y);
        ASSERT_TRUE(wait_until(selection_shown, 30000)) << "the selection did not show";
        break;
    case Moment::Scan:
        click_screen(g.x + ocr_to_text_x, g.y + toolbar_y);
        ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(asked); }, 60000))
            << "no scan reached the OCR worker";
        break;
    }

    ASSERT_TRUE(server.end());
    expect_display_end_handled(program, server.display(), profile, temp.file("stderr.txt"), main_place,
                               settings_before);
}

class Program_Display_End : public ::testing::TestWithParam<End_Row> {};

TEST_P(Program_Display_End, TheProgramEndsByItselfSavingWhatAQuitSaves) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    for (int round = 1; round <= rounds && !HasFailure(); round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        end_server_under_program(GetParam().moment);
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, Program_Display_End,
                         ::testing::Values(End_Row{Moment::Idle, "idle"}, End_Row{Moment::Selection, "selection"},
                                           End_Row{Moment::Scan, "scan"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
