// The widget gallery in a real window under a private X server, at UI scale 100 % and 150 %, compared with
// the stored reference screenshots. QUENLITH_UPDATE_REFERENCES=1 rewrites the references instead.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "temp_dir.h"
#include "xvfb.h"

// Runs the gallery program as a child process, then checks its saved screenshot pixel by pixel.
// Each scale takes the same path: start the display, spawn the program, wait for it, load its PNG,
// then either store it as the new reference or measure how far it differs from the stored one. The
// display has to be up before the spawn, since the child draws while the test waits.
extern char** environ;

// Gives the child's exit code, or -1 when the spawn or the wait fails or a signal ended the child,
// so a crash cannot pass for exit code 0.
static int run_gallery(const std::string& output, int percent) {
    std::string percent_text = std::to_string(percent);
    const char* argv[] = {QUENLITH_UI_GALLERY, output.c_str(), percent_text.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, QUENLITH_UI_GALLERY, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Gallery : public testing::TestWithParam<int> {};

TEST_P(Gallery, MatchesTheReferenceScreenshot) {
    int percent = GetParam();
    Xvfb_Server xvfb(1920, 1440);
    ASSERT_TRUE(xvfb.ok());
    Temp_Dir dir;
    std::string shot = dir.file("gallery.png");
    ASSERT_EQ(run_gallery(shot, percent), 0);
    cv::Mat actual = cv::imread(shot, cv::IMREAD_COLOR);
    ASSERT_FALSE(actual.empty());
    // At 150 % this expects 900 * 150 / 100 = 1350 by 1320 pixels, which fits the 1920 x 1440
    // screen.
    EXPECT_EQ(actual.cols, 900 * percent / 100);
    EXPECT_EQ(actual.rows, 880 * percent / 100);

    std::string reference_path = std::string(QUENLITH_UI_REFERENCE_DIR) + "/gallery_" + std::to_string(percent) + ".png";
    const char* update = std::getenv("QUENLITH_UPDATE_REFERENCES");
    if (update && std::string(update) == "1") {
        std::filesystem::copy_file(shot, reference_path, std::filesystem::copy_options::overwrite_existing);
        GTEST_SKIP() << "reference rewritten: " << reference_path;
    }
    cv::Mat reference = cv::imread(reference_path, cv::IMREAD_COLOR);
    ASSERT_FALSE(reference.empty()) << "missing reference " << reference_path;
    ASSERT_EQ(actual.size(), reference.size());
    // Small tolerance: font rasterisation may differ by a few levels between library builds.
    cv::Mat difference;
    cv::absdiff(actual, reference, difference);
    cv::Mat channel_max;
    cv::Mat channels[3];
    cv::split(difference, channels);
    channel_max = cv::max(cv::max(channels[0], channels[1]), channels[2]);
    // A pixel counts once, by its worst channel. At 100 % the image has 792000 pixels, so fewer
    // than 3960 may differ by more than 24.
    int differing = cv::countNonZero(channel_max > 24);
    double share = static_cast<double>(differing) / static_cast<double>(actual.total());
    EXPECT_LT(share, 0.005) << differing << " pixels differ";
    EXPECT_LT(cv::mean(channel_max)[0], 2.0);
}

INSTANTIATE_TEST_SUITE_P(Scales, Gallery, testing::Values(100, 150));
