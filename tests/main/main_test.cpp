// The desktop program's command line, run as a user would run it.
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "temp_dir.h"
#include "whole_program.h"

namespace {

// Runs the program through the shell; `prefix` and `arguments` are shell words placed before and after it.
// A video driver that does not exist keeps a developer's display free of windows: a normal start then ends at
// the window set-up.
Command_Result run_program(const std::string& prefix, const std::string& arguments, bool capture_stderr) {
    return run_command(prefix + " env -u DBUS_SESSION_BUS_ADDRESS SDL_VIDEODRIVER=nonexistent " +
                       shell_word(QUENLITH_PROGRAM_PATH) + " " + arguments +
                       (capture_stderr ? " 2>&1 >/dev/null" : " 2>/dev/null"));
}

// Runs the program with a private data home.
Command_Result run_quenlith(const std::string& data_home, const std::string& arguments, bool capture_stderr) {
    return run_program("XDG_DATA_HOME=" + shell_word(data_home), arguments, capture_stderr);
}

constexpr std::string_view interface_failure = "\nQuenlith could not start its desktop interface.\n";

TEST(Command_Line, EditionPrintsTheIdentifierAndCreatesNothing) {
    Temp_Dir temp;
    std::string data_home = temp.file("data");
    Command_Result result = run_quenlith(data_home, "--edition", false);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "quenlith-byok-v1\n");
    EXPECT_FALSE(std::filesystem::exists(data_home));
}

TEST(Command_Line, EditionThatCannotBeWrittenIsAFailure) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    Temp_Dir temp;
    std::string data_home = temp.file("data");
    Command_Result result = run_quenlith(data_home, "--edition >/dev/full", false);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_FALSE(std::filesystem::exists(data_home));
}

TEST(Command_Line, WithoutADataHomeTheProfileIsRelativeToTheCurrentFolder) {
    // Neither XDG_DATA_HOME nor HOME names an absolute folder: "Quenlith" in the current folder.
    for (const char* environment : {"env -u XDG_DATA_HOME -u HOME", "env XDG_DATA_HOME=relative HOME=relative"}) {
        Temp_Dir temp;
        Command_Result result = run_program("cd " + shell_word(temp.path()) + " && " + environment, "", true);
        EXPECT_EQ(result.exit_code, 1) << environment;
        EXPECT_TRUE(result.out.ends_with(interface_failure)) << environment << ": " << result.out;
        EXPECT_TRUE(std::filesystem::is_regular_file(temp.file("Quenlith/quenlith.db"))) << environment;
        EXPECT_TRUE(std::filesystem::is_regular_file(temp.file("Quenlith/settings.json"))) << environment;
    }
}

TEST(Command_Line, OtherArgumentsStartNormally) {
    // Without a usable video driver a normal start prepares the profile folder and reports the interface failure.
    for (const char* arguments : {"", "--edition extra", "--EDITION", "--unknown"}) {
        Temp_Dir temp;
        std::string data_home = temp.file("data");
        Command_Result result = run_quenlith(data_home, arguments, true);
        EXPECT_EQ(result.exit_code, 1) << arguments;
        EXPECT_TRUE(result.out.starts_with("SDL initialization failed: ")) << arguments << ": " << result.out;
        EXPECT_TRUE(result.out.ends_with(interface_failure)) << arguments << ": " << result.out;
        EXPECT_TRUE(std::filesystem::is_directory(data_home + "/Quenlith")) << arguments;
        // The database is created and the settings file is written at exit, even without a window.
        EXPECT_TRUE(std::filesystem::is_regular_file(data_home + "/Quenlith/quenlith.db")) << arguments;
        EXPECT_EQ(read_file_bytes(data_home + "/Quenlith/settings.json").rfind("{\"version\":18,", 0), 0u) << arguments;
    }
}

TEST(Command_Line, UnopenableDatabaseIsReported) {
    Temp_Dir temp;
    std::string data_home = temp.file("data");
    std::filesystem::create_directories(data_home + "/Quenlith/quenlith.db");
    Command_Result result = run_quenlith(data_home, "", true);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out.rfind("Could not open vocabulary database: ", 0), 0u) << result.out;
    EXPECT_FALSE(std::filesystem::exists(data_home + "/Quenlith/settings.json"));
}

TEST(Command_Line, UncreatableProfileFolderIsReported) {
    Temp_Dir temp;
    write_file_bytes(temp.file("file"), "");
    Command_Result result = run_quenlith(temp.file("file"), "", true);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out.rfind("Could not create application data directory: ", 0), 0u) << result.out;
}

}  // namespace
