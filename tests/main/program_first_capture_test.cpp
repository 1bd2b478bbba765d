// Nothing of the overlay over the capture region is ever part of a capture, in fresh sessions of the whole program on
// a desktop whose compositing manager paints the screen without a window just hidden late: xfwm4 with its compositor
// on from the start, in a desktop session's environment, as Xfce runs it, where the first capture of about a third of
// the sessions read the overlay's caption before the line ("OCR capture region559 x66|Sevenamber|lanterns drift
// home") while the capture was taken a fixed 32 ms after the overlay's hide. Each session is new (X server, manager,
// program, profile): a selection is dragged over a line of text in another program's window, and once the overlay
// shows over it, "OCR to text" takes the session's first capture; in monitor mode the program's own first captures of
// a region saved in the profile, and those of the seconds after. Idle and beside busy loops that share two processors
// with the program, its X server and its manager.
//
// What was captured is read where the program hands it over: the OCR worker is started through a wrapper of the
// test's that keeps a copy of every request it reads. The window under the region shows grey text on white, the
// overlay a bluish caption backdrop and light letters: a captured pixel whose channels differ is the overlay's. The
// Reader's line is read back too (with the test's own OCR worker), and must hold the words and nothing of the caption.
// Skipped where xfwm4 or the OCR worker is missing.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "busy_loops.h"
#include "status_line_reader.h"
#include "temp_dir.h"
#include "text_window.h"
#include "time_limit.h"
#include "reader_places.h"
#include "whole_program.h"
#include "window_manager.h"
#include "xvfb.h"

// Last: Xlib defines macros such as None that clash with our names.
#include <X11/Xlib.h>

#include "x11_test_display.h"

namespace {

constexpr int screen_width = 2560, screen_height = 1200;
constexpr const char* words = "Seven amber lanterns drift home";
// The window of text right of the main window, and the region over its line (the line is drawn about 37 to 80 px below
// the window's top): the caption lies inside the region, over white above the line.
const Rect text_place{1360, 300, 900, 160};
const Rect region{1370, 315, 880, 80};

// The OCR worker behind a wrapper that appends every byte the program sends it to `copy`.
std::string copying_worker(const std::string& folder, const std::string& copy) {
    std::string worker = (std::filesystem::path(QUENLITH_PROGRAM_PATH).parent_path() / "quenlith-ocr-worker").string();
    std::string path = folder + "/copying-ocr-worker";
    std::ofstream(path) << "#!/bin/sh\ntee -a " << shell_word(copy) << " | " << shell_word(worker) << " \"$@\"\n";
    chmod(path.c_str(), 0755);
    return path;
}

// A frame the program sent the worker: top-down BGRA.
struct Sent_Frame {
    int width = 0, height = 0;
    std::string pixels;
};

// The frames in a copy of what the program sent the worker: each a JSON header line, then its bytes.
std::vector<Sent_Frame> sent_frames(const std::string& copy) {
    std::vector<Sent_Frame> frames;
    std::string bytes = read_file_bytes(copy);
    size_t at = 0;
    while (at < bytes.size()) {
        size_t end = bytes.find('\n', at);
        if (end == std::string::npos) break;
        nlohmann::json header = nlohmann::json::parse(bytes.substr(at, end - at), nullptr, false);
        if (!header.is_object() || !header["byteLength"].is_number_unsigned()) break;
        size_t length = header["byteLength"].get<size_t>();
        if (end + 1 + length > bytes.size()) break;  // not all written yet
        frames.push_back(Sent_Frame{header.value("width", 0), header.value("height", 0), bytes.substr(end + 1, length)});
        at = end + 1 + length;
    }
    return frames;
}

// The pixels of a frame whose channels differ (the overlay's: everything under the region is grey), and the first.
struct Coloured {
    int count = 0;
    int x = -1, y = -1;
    uint32_t rgb = 0;
};

Coloured coloured_pixels(const Sent_Frame& frame) {
    Coloured found;
    for (int y = 0; y < frame.height; y++)
        for (int x = 0; x < frame.width; x++) {
            const auto* p = reinterpret_cast<const unsigned char*>(frame.pixels.data()) + (size_t(y) * frame.width + x) * 4;
            int low = std::min({p[0], p[1], p[2]}), high = std::max({p[0], p[1], p[2]});
            if (high - low <= 6) continue;
            if (found.count++ == 0) {
                found.x = x;
                found.y = y;
                found.rgb = (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
            }
        }
    return found;
}

// Where a frame that held the overlay is kept for a look: the test's own folder goes with the session.
std::string kept_frame_path(const std::string& name) {
    return (std::filesystem::temp_directory_path() / ("quenlith-" + std::to_string(getpid()) + "-" + name + ".png"))
        .string();
}

void save_frame(const Sent_Frame& frame, const std::string& path) {
    cv::Mat bgra(frame.height, frame.width, CV_8UC4, const_cast<char*>(frame.pixels.data()));
    cv::Mat bgr;
    cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
    cv::imwrite(path, bgr);
}

std::string describe(const Coloured& c) {
    char text[96];
    std::snprintf(text, sizeof text, "%d pixels of the overlay, the first %06x at %d, %d", c.count, c.rgb, c.x, c.y);
    return text;
}

// The overlay's caption shows over the region: its backdrop (from 7, 6 of the region) darkens the white there.
bool caption_shown() {
    Capture_Frame shot = capture_screen(Rect{region.x + 8, region.y + 8, 4, 4});
    if (shot.width != 4) return false;
    uint32_t rgb = frame_rgb(shot, 1, 1);
    return (rgb >> 16) < 0x90 && (rgb & 0xff) > (rgb >> 16);
}

// A desktop as people run it.
struct Desktop {
    const char* name;
    Manager manager;
    Compositor compositor;  // the manager's own, or a compositing manager beside it
    Session session;
};

const Desktop xfwm4_desktop{"xfwm4_composited_desktop", Manager::Xfwm4, Compositor::Own, Session::Desktop};
// Compositing managers that fade windows in and out: an unmapped window stays on the screen for about 300 ms.
const Desktop picom_fading{"openbox_picom_fading", Manager::Openbox, Compositor::Picom_Fading, Session::Bare};
const Desktop xcompmgr_fading{"openbox_xcompmgr_fading", Manager::Openbox, Compositor::Xcompmgr_Fading, Session::Bare};

void PrintTo(const Desktop& desktop, std::ostream* out) { *out << desktop.name; }

bool desktop_installed(const Desktop& desktop) {
    return manager_installed(desktop.manager) && compositor_installed(desktop.compositor);
}

// What the profile holds besides the main window's place.
enum class Start_With { Nothing, Region, Monitored_Region };

// A new session: its X server, the desktop, the window of text and the program, whose OCR worker's input is copied.
struct Session_Run {
    Temp_Dir temp;
    std::optional<Xvfb_Server> server;
    Window_Manager wm;
    Text_Window text;
    Program program;
    std::string out_path, copy_path;
    Rect home{};

    // False (with the reason) when something other than the capture went wrong.
    bool start(const Desktop& desktop, Start_With with, std::string* why) {
        server.emplace(screen_width, screen_height);
        if (!server->ok()) return *why = "the X server did not start", false;
        if (!wm.start(desktop.manager, temp.file("home"), desktop.compositor, desktop.session))
            return *why = std::string(desktop.name) + " did not start", false;
        if (!text.open(text_place)) return *why = "the text window did not open", false;
        text.paint({words});
        std::string data_home = temp.file("data");
        std::filesystem::create_directories(data_home + "/Quenlith");
        std::string saved_region = "\"activeRegion\":{\"x\":" + std::to_string(region.x) + ",\"y\":" +
                                   std::to_string(region.y) + ",\"width\":" + std::to_string(region.width) +
                                   ",\"height\":" + std::to_string(region.height) + "},";
        std::ofstream(data_home + "/Quenlith/settings.json")
            << "{\"version\":18,\"updateReminderEnabled\":false,\"sourceLanguages\":[\"en\"],"
            << (with == Start_With::Monitored_Region ? "\"monitorEnabled\":true," : "")
            << (with == Start_With::Nothing ? "" : saved_region) << "\"windowBounds\":{\"x\":" << main_place.x
            << ",\"y\":" << main_place.y << ",\"width\":" << main_place.width << ",\"height\":" << main_place.height
            << "}}";
        out_path = temp.file("stdout.txt");
        copy_path = temp.file("sent-to-worker");
        std::vector<std::string> environment = wm.session_environment;
        environment.push_back("QUENLITH_OCR_THREADS=2");
        environment.push_back("QUENLITH_OCR_WORKER=" + copying_worker(temp.path(), copy_path));
        if (!program.start(Program_Options{.program = QUENLITH_PROGRAM_PATH,
                                           .data_home = data_home,
                                           .errors_path = temp.file("stderr.txt"),
                                           .output_path = out_path,
                                           .environment = environment,
                                           .ocr_worker = true}))
            return *why = "the program did not start", false;
        Window_Geometry geometry;
        std::string main_id = main_window_of_size(main_place.width, main_place.height, 60000, &geometry);
        if (main_id.empty()) return *why = "the main window did not come", false;
        X11_Test_Display x;
        if (!x.display) return *why = "no display", false;
        if (!wait_until([&] {
                Rect before = x.area(Window(std::stoul(main_id)));
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                home = x.area(Window(std::stoul(main_id)));
                Capture_Frame corner = capture_screen(Rect{home.x, home.y, 8, 8});
                return home.width > 0 && home == before && corner.width == 8 && frame_rgb(corner, 2, 2) == 0x0d1c31;
            }, 60000))
            return *why = "the main window did not come to rest", false;
        return true;
    }

    // The process that composites the screen: the manager where it composites itself, else the one beside it.
    pid_t compositing_process(const Desktop& desktop) const {
        return desktop.compositor == Compositor::Own ? wm.pid : wm.compositor_pid;
    }

    // The region dragged over the line through the program's selection.
    bool select(std::string* why) {
        click_screen(home.x + select_region_x, home.y + toolbar_y);
        if (find_window("^Select a text region$", 30000).empty()) return *why = "no selection opened", false;
        if (!wait_until([] { return !command_output("xdotool search --onlyvisible --name '^Select a text region$'").empty(); },
                        30000))
            return *why = "the selection was not shown", false;
        run_command("xdotool mousemove " + std::to_string(region.x) + " " + std::to_string(region.y) +
                    " mousedown 1 mousemove " + std::to_string(region.x + region.width / 2) + " " +
                    std::to_string(region.y + region.height / 2) + " mousemove " +
                    std::to_string(region.x + region.width) + " " + std::to_string(region.y + region.height) +
                    " mouseup 1");
        if (!wait_until([] { return command_output("xdotool search --onlyvisible --name '^Select a text region$'").empty(); },
                        30000))
            return *why = "the selection did not end", false;
        return true;
    }

    int recognitions() {
        std::string out = read_file_bytes(out_path);
        int count = 0;
        for (size_t at = out.find("Quenlith OCR "); at != std::string::npos; at = out.find("Quenlith OCR ", at + 1))
            count++;
        return count;
    }

    void end() {
        if (program.running()) {
            send_delete_window(find_main_window(5000));
            if (!program.wait_exit(30000)) program = Program{};
        }
    }
};

struct Capture_Row {
    const char* name;
    Desktop desktop;
    bool loaded;
    int sessions;
    int later;  // captures after the first in each session
};

void PrintTo(const Capture_Row& row, std::ostream* out) { *out << row.name; }

class Program_First_Capture : public testing::TestWithParam<Capture_Row> {};
class Program_First_Capture_Loaded : public testing::TestWithParam<Capture_Row> {};

// Whether the frame the worker was sent last holds pixels of the overlay: counted, and kept for a look.
void check_sent_frame(const Session_Run& run, int expected, const std::string& label, const std::string& keep_as,
                      int* held) {
    std::vector<Sent_Frame> frames = sent_frames(run.copy_path);
    ASSERT_EQ(int(frames.size()), expected) << label << ": the worker was sent " << frames.size() << " frames";
    ASSERT_EQ(frames.back().width, region.width) << label;
    Coloured overlay = coloured_pixels(frames.back());
    if (overlay.count == 0) return;
    (*held)++;
    std::string path = kept_frame_path(keep_as);
    save_frame(frames.back(), path);
    ADD_FAILURE() << label << ": the capture held " << describe(overlay) << " (kept in " << path << ")";
}

// A selection over the line, the overlay shown over it, then "OCR to text": the first capture of the session holds
// nothing of the overlay, nor do the later ones, and the Reader shows the line alone.
void first_captures(const Capture_Row& row) {
    if (!desktop_installed(row.desktop)) GTEST_SKIP() << row.desktop.name << " is not installed";
    if (!ocr_worker_built(QUENLITH_PROGRAM_PATH)) GTEST_SKIP() << "quenlith-ocr-worker or its models are not built";
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The worker that reads the Reader's line back is the test's, not under the load.
    Status_Reader reader;
    reader.start();
    ASSERT_TRUE(reader.available()) << "the OCR worker did not start for the test";
    std::optional<Loaded_Processors> load;
    if (row.loaded) load.emplace();
    Time_Limit limit(row.sessions * 90000, row.name);
    int held = 0;
    for (int session = 1; session <= row.sessions; session++) {
        const std::string label = std::string(row.name) + ", session " + std::to_string(session);
        Session_Run run;
        std::string why;
        ASSERT_TRUE(run.start(row.desktop, Start_With::Nothing, &why) && run.select(&why)) << label << ": " << why;
        for (int capture = 1; capture <= 1 + row.later; capture++) {
            const std::string which = label + ", capture " + std::to_string(capture);
            ASSERT_TRUE(wait_until(caption_shown, 30000)) << which << ": the overlay's caption was not shown";
            // A reader's pace from the selection to the click, and between two clicks.
            std::this_thread::sleep_for(std::chrono::milliseconds(capture == 1 ? 1000 : 400));
            if (capture == 1)
                screenshot(Rect{region.x - 10, region.y - 10, region.width + 20, region.height + 20},
                           run.temp.file("before.png"));
            click_screen(run.home.x + ocr_to_text_x, run.home.y + toolbar_y);
            ASSERT_TRUE(wait_until([&] { return run.recognitions() >= capture; }, 180000)) << which << ": no recognition";
            check_sent_frame(run, capture, which,
                             std::string(row.name) + "-" + std::to_string(session) + "-" + std::to_string(capture),
                             &held);
            if (testing::Test::HasFatalFailure()) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        Capture_Frame line = screenshot(Rect{run.home.x + source_line.x, run.home.y + source_line.y,
                                             source_line.width, source_line.height},
                                        run.temp.file("source-line.png"));
        std::string read = reader.read_band(line);
        EXPECT_TRUE(reads_like(read, words)) << label << ": the Reader's line reads \"" << read << "\"";
        EXPECT_EQ(read.find("capture"), std::string::npos) << label << ": the Reader's line reads \"" << read << "\"";
        run.end();
        if (testing::Test::HasFatalFailure()) return;
    }
    std::printf("%s: %d of %d captures held the overlay\n", row.name, held, row.sessions * (1 + row.later));
}

TEST_P(Program_First_Capture, TheFirstCaptureOfASessionHoldsNothingOfTheOverlay) { first_captures(GetParam()); }

// Beside busy loops: these load the machine on purpose and run alone.
TEST_P(Program_First_Capture_Loaded, TheFirstCaptureOfASessionHoldsNothingOfTheOverlay) {
    first_captures(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Desktops, Program_First_Capture,
                         testing::Values(Capture_Row{"xfwm4_composited_desktop", xfwm4_desktop, false, 12, 0},
                                         Capture_Row{"openbox_picom_fading", picom_fading, false, 3, 2},
                                         Capture_Row{"openbox_xcompmgr_fading", xcompmgr_fading, false, 3, 2}),
                         [](const testing::TestParamInfo<Capture_Row>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Desktops, Program_First_Capture_Loaded,
                         testing::Values(Capture_Row{"xfwm4_composited_desktop", xfwm4_desktop, true, 6, 0},
                                         Capture_Row{"openbox_picom_fading", picom_fading, true, 2, 2},
                                         Capture_Row{"openbox_xcompmgr_fading", xcompmgr_fading, true, 2, 2}),
                         [](const testing::TestParamInfo<Capture_Row>& info) { return std::string(info.param.name); });

// The compositing manager held off the processor (stopped) from right before "OCR to text" until 300 ms later, as a
// loaded machine holds it: the screen shows the overlay for as long, and the capture waits for a screen without it.
// The program's capture a fixed 32 ms after the hide read the caption every time. Three rounds a session, the first
// capture of the session among them, under each desktop that composites; where nothing composites the overlay is not
// shown, and the capture follows at once.
class Program_Late_Repaint : public testing::TestWithParam<Desktop> {};

TEST_P(Program_Late_Repaint, TheCaptureWaitsForTheScreenWithoutTheOverlay) {
    const Desktop& desktop = GetParam();
    if (!desktop_installed(desktop)) GTEST_SKIP() << desktop.name << " is not installed";
    if (!ocr_worker_built(QUENLITH_PROGRAM_PATH)) GTEST_SKIP() << "quenlith-ocr-worker or its models are not built";
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Time_Limit limit(180000, desktop.name);
    Session_Run run;
    std::string why;
    ASSERT_TRUE(run.start(desktop, Start_With::Region, &why)) << desktop.name << ": " << why;
    pid_t compositing = run.compositing_process(desktop);
    ASSERT_GT(compositing, 0) << desktop.name;
    constexpr int rounds = 3;
    for (int round = 1; round <= rounds; round++) {
        const std::string label = std::string(desktop.name) + ", round " + std::to_string(round);
        ASSERT_TRUE(wait_until(caption_shown, 30000)) << label << ": the overlay's caption was not shown";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(compositing, SIGSTOP);
        click_screen(run.home.x + ocr_to_text_x, run.home.y + toolbar_y);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(compositing, SIGCONT);
        ASSERT_TRUE(wait_until([&] { return run.recognitions() >= round; }, 180000)) << label << ": no recognition";
        std::vector<Sent_Frame> frames = sent_frames(run.copy_path);
        ASSERT_EQ(int(frames.size()), round) << label << ": the worker was sent " << frames.size() << " frames";
        Coloured overlay = coloured_pixels(frames.back());
        if (overlay.count > 0) {
            std::string path = kept_frame_path(std::string(desktop.name) + "-late-" + std::to_string(round));
            save_frame(frames.back(), path);
            ADD_FAILURE() << label << ": the capture held " << describe(overlay) << " (kept in " << path << ")";
        }
    }
    run.end();
}

INSTANTIATE_TEST_SUITE_P(
    Desktops, Program_Late_Repaint,
    testing::Values(xfwm4_desktop,
                    Desktop{"metacity_composited_desktop", Manager::Metacity, Compositor::Own, Session::Desktop},
                    Desktop{"openbox_picom", Manager::Openbox, Compositor::Picom, Session::Bare},
                    Desktop{"openbox_picom_shadow", Manager::Openbox, Compositor::Picom_Shadow, Session::Bare},
                    Desktop{"none_xcompmgr", Manager::No_Manager, Compositor::Xcompmgr, Session::Bare}),
    [](const testing::TestParamInfo<Desktop>& info) { return std::string(info.param.name); });

// Monitor mode with the region saved in the profile: the program's own first captures after start (the overlay still
// fading in under a manager that fades windows), those of the seconds after, and those taken while the compositing
// manager is held off the processor, take the overlay off the screen each time. Every frame it hands the worker holds
// nothing of the overlay, and a still region is recognized once (a capture that held the caption looked like a change
// and was recognized again).
struct Monitor_Row {
    const char* name;
    Desktop desktop;
    int sessions;
};

void PrintTo(const Monitor_Row& row, std::ostream* out) { *out << row.name; }

class Program_First_Capture_Monitor : public testing::TestWithParam<Monitor_Row> {};

TEST_P(Program_First_Capture_Monitor, MonitorModeCapturesNothingOfTheOverlay) {
    const Monitor_Row& row = GetParam();
    if (!desktop_installed(row.desktop)) GTEST_SKIP() << row.desktop.name << " is not installed";
    if (!ocr_worker_built(QUENLITH_PROGRAM_PATH)) GTEST_SKIP() << "quenlith-ocr-worker or its models are not built";
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Time_Limit limit(row.sessions * 90000, row.name);
    for (int session = 1; session <= row.sessions; session++) {
        const std::string label = std::string(row.name) + ", monitor mode, session " + std::to_string(session);
        Session_Run run;
        std::string why;
        ASSERT_TRUE(run.start(row.desktop, Start_With::Monitored_Region, &why)) << label << ": " << why;
        ASSERT_TRUE(wait_until([&] { return run.recognitions() >= 1; }, 180000)) << label << ": no recognition";
        ASSERT_TRUE(wait_until(caption_shown, 30000)) << label << ": the overlay's caption was not shown";
        // Ten checks or more with the overlay shown between them; then the compositing manager held off the
        // processor three times for longer than a check's period, as a loaded machine holds it.
        std::this_thread::sleep_for(std::chrono::milliseconds(5000));
        pid_t compositing = run.compositing_process(row.desktop);
        for (int stop = 0; stop < 3; stop++) {
            kill(compositing, SIGSTOP);
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            kill(compositing, SIGCONT);
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        }
        std::vector<Sent_Frame> frames = sent_frames(run.copy_path);
        EXPECT_EQ(run.recognitions(), 1) << label << ": a still region was recognized again";
        for (size_t i = 0; i < frames.size(); i++) {
            Coloured overlay = coloured_pixels(frames[i]);
            if (overlay.count == 0) continue;
            std::string path = kept_frame_path(std::string(row.name) + "-monitor-" + std::to_string(session) +
                                               "-capture-" + std::to_string(i + 1));
            save_frame(frames[i], path);
            ADD_FAILURE() << label << ": capture " << i + 1 << " held " << describe(overlay) << " (kept in " << path
                          << ")";
        }
        run.end();
        if (testing::Test::HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Desktops, Program_First_Capture_Monitor,
                         testing::Values(Monitor_Row{"xfwm4_composited_desktop", xfwm4_desktop, 3},
                                         Monitor_Row{"openbox_xcompmgr_fading", xcompmgr_fading, 2}),
                         [](const testing::TestParamInfo<Monitor_Row>& info) { return std::string(info.param.name); });

// The compositing manager held off the processor (stopped) from right before "OCR to text" until 1.6 s later, past the
// bound the capture waits for the screen without the overlay (a manager that is busy or hung): nothing is captured,
// nothing goes to the OCR worker, and the status line says why; once the manager paints again, the overlay is back
// and the next "OCR to text" captures the line alone. The program before captured the overlay at the bound and read
// "OCR capture region559 x66|Sevenamber|lanterns drift home".
class Program_Capture_Past_Bound : public testing::TestWithParam<Desktop> {};

TEST_P(Program_Capture_Past_Bound, NothingIsCapturedWhileTheScreenStillShowsTheOverlay) {
    const Desktop& desktop = GetParam();
    if (!desktop_installed(desktop)) GTEST_SKIP() << desktop.name << " is not installed";
    if (!ocr_worker_built(QUENLITH_PROGRAM_PATH)) GTEST_SKIP() << "quenlith-ocr-worker or its models are not built";
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Status_Reader status;
    status.start();
    ASSERT_TRUE(status.available()) << "the OCR worker did not start for the test";
    Time_Limit limit(180000, desktop.name);
    Session_Run run;
    std::string why;
    ASSERT_TRUE(run.start(desktop, Start_With::Region, &why)) << desktop.name << ": " << why;
    pid_t compositing = run.compositing_process(desktop);
    ASSERT_GT(compositing, 0) << desktop.name;
    ASSERT_TRUE(wait_until(caption_shown, 30000)) << desktop.name << ": the overlay's caption was not shown";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(compositing, SIGSTOP);
    click_screen(run.home.x + ocr_to_text_x, run.home.y + toolbar_y);
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    kill(compositing, SIGCONT);
    ASSERT_TRUE(wait_until(caption_shown, 30000)) << desktop.name << ": the overlay did not come back";
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(read_file_bytes(run.copy_path), "") << desktop.name << ": a frame was sent to the OCR worker";
    Capture_Frame band = screenshot(Rect{run.home.x + 200, run.home.y + main_place.height - 42,
                                         main_place.width - 200, 42},
                                    run.temp.file("status.png"));
    std::string said = status.read_band(band);
    EXPECT_TRUE(reads_like(said, "The screen was not redrawn in time; try again"))
        << desktop.name << ": the status line reads \"" << said << "\"";

    // Painting again: the next scan reads the line alone.
    click_screen(run.home.x + ocr_to_text_x, run.home.y + toolbar_y);
    ASSERT_TRUE(wait_until([&] { return run.recognitions() >= 1; }, 180000)) << desktop.name << ": no recognition";
    int held = 0;
    check_sent_frame(run, 1, desktop.name, std::string(desktop.name) + "-after-bound", &held);
    run.end();
}

INSTANTIATE_TEST_SUITE_P(
    Desktops, Program_Capture_Past_Bound,
    testing::Values(xfwm4_desktop, Desktop{"openbox_picom", Manager::Openbox, Compositor::Picom, Session::Bare}),
    [](const testing::TestParamInfo<Desktop>& info) { return std::string(info.param.name); });

}  // namespace
