// Fixtures shared by the Storage II tests: a profile folder with an open repository, small WAV files and
// direct SQL helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../support/temp_dir.h"
#include "domain/base/thread.h"
#include "storage/repository.h"

// A WAV file of `samples` 16-bit mono samples whose content depends on `seed`, so that different seeds give
// different audio keys.
std::string test_wav(int seed, size_t samples = 64);

// A profile folder under a Temp_Dir with an open repository on its quenlith.db.
struct Test_Profile {
    Temp_Dir temp;
    Repository repository;
    std::string database_path;

    Test_Profile();
    ~Test_Profile();
    std::string audio_folder() const;
    std::string audio_file(const std::string& key, bool staging = false) const;
};

// Runs SQL under the repository lock; fails the test on error.
void exec_sql(Repository* repository, const std::string& sql);
// Column 0 of the first row as an integer (under the lock); fails the test on error.
int64_t sql_int(Repository* repository, const std::string& sql);
// Column 0 of the first row as text (under the lock); "" when there is no row.
std::string sql_text(Repository* repository, const std::string& sql);

bool path_exists_nofollow(const std::string& path);
