// What the whole program must leave once its X server ended under it (Xvfb_Server::end, as at the end of a desktop
// session), whatever it was doing: it ended by itself with exit code 1, not by a signal; it said so in one line on its
// standard error; it saved its settings anew, with the main window's bounds as it knew them, as a quit saves them; its
// database is whole and closed (no write-ahead log left, as after a quit); and no process of it is left. Shared by the
// tests that end the server in the program's different states.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "domain/base/types.h"
#include "temp_dir.h"
#include "whole_program.h"

inline ino_t display_end_inode(const std::string& path) {
    struct stat info{};
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// `profile` is the program's profile folder, `errors_path` its standard error, `display` the ended server's name
// (":N"), `bounds` the main window's normal bounds the program knew, `settings_before` the inode of the settings file
// the test wrote before the start (0: none). The test process is the program's child subreaper.
inline void expect_display_end_handled(Program& program, const std::string& display, const std::string& profile,
                                       const std::string& errors_path, Rect bounds, ino_t settings_before) {
    bool ended = program.wait_exit(60000);
    ASSERT_TRUE(ended) << "the program did not end after its X server; its threads:\n" << process_stacks(program.pid);
    ASSERT_TRUE(WIFEXITED(program.status)) << "ended by signal " << WTERMSIG(program.status) << " ("
                                           << strsignal(WTERMSIG(program.status)) << ")\n"
                                           << read_file_bytes(errors_path);
    EXPECT_EQ(WEXITSTATUS(program.status), 1);

    std::string errors = read_file_bytes(errors_path);
    std::string line = "Quenlith lost its connection to the X display " + display + " and closed.\n";
    size_t at = errors.find(line);
    EXPECT_NE(at, std::string::npos) << errors;
    if (at != std::string::npos) {
        EXPECT_EQ(errors.find(line, at + 1), std::string::npos) << "said twice:\n" << errors;
    }

    std::string settings_path = profile + "/settings.json";
    EXPECT_NE(display_end_inode(settings_path), settings_before) << "settings.json was not saved anew";
    nlohmann::json settings = nlohmann::json::parse(read_file_bytes(settings_path), nullptr, false);
    ASSERT_TRUE(settings.is_object()) << read_file_bytes(settings_path);
    EXPECT_EQ(settings["windowBounds"],
              (nlohmann::json{{"x", bounds.x}, {"y", bounds.y}, {"width", bounds.width}, {"height", bounds.height}}));
    EXPECT_EQ(settings["windowMaximized"], false);

    std::string database = profile + "/quenlith.db";
    EXPECT_EQ(sqlite_query(database, "PRAGMA integrity_check"), "ok");
    std::error_code error;
    std::filesystem::path log = database + "-wal";
    EXPECT_TRUE(!std::filesystem::exists(log, error) || std::filesystem::file_size(log, error) == 0)
        << "the database was left open: its write-ahead log holds " << std::filesystem::file_size(log, error)
        << " bytes";

    EXPECT_TRUE(wait_until([] {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        return other_children(-1).empty();
    }, 10000)) << "a process of the program outlived it";
}
