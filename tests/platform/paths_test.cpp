/*
 * Checks the profile folder derived from XDG_DATA_HOME and HOME against a table of environments,
 * then path joining and the running program's own location.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <unistd.h>

#include "../support/scoped_env.h"
#include "platform/paths.h"

namespace {

TEST(Paths, ProfileFolderFollowsXdgRules) {
    struct Case {
        // nullopt stands for an unset variable, a separate case from one set to an empty string.
        std::optional<std::string> data_home, home;
        // Empty when neither variable gives an absolute path, as with HOME set to "relative".
        std::string profile;
    } cases[] = {
        {"/data", "/home/u", "/data/Quenlith"},
        {"/data/", "/home/u", "/data/Quenlith"},
        {"", "/home/u", "/home/u/.local/share/Quenlith"},           // empty is ignored
        {"relative/dir", "/home/u", "/home/u/.local/share/Quenlith"}, // relative is ignored
        {std::nullopt, "/home/u", "/home/u/.local/share/Quenlith"},
        {std::nullopt, "relative", ""},
        {std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        Scoped_Env data("XDG_DATA_HOME", c.data_home);
        Scoped_Env home("HOME", c.home);
        EXPECT_EQ(profile_folder_path(), c.profile) << c.data_home.value_or("<unset>") << " " << c.home.value_or("<unset>");
    }
}

TEST(Paths, JoinAndProgramFolder) {
    EXPECT_EQ(path_join("a", "b"), "a/b");
    EXPECT_EQ(path_join("a/", "b"), "a/b");
    EXPECT_EQ(path_join("a/", "/b"), "a/b");
    EXPECT_EQ(path_join("", "b"), "b");
    EXPECT_EQ(path_join("a", ""), "a");
    std::string executable = program_executable_path();
    ASSERT_FALSE(executable.empty());
    EXPECT_EQ(access(executable.c_str(), X_OK), 0);
    // Holds only while the test binary is named test_platform; a folder ending in a slash would
    // give two here and fail.
    EXPECT_EQ(program_folder_path() + "/test_platform", executable);
}

}  // namespace
