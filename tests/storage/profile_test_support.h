// Fixtures shared by the audio and cache tests: a profile folder with an open repository, small WAV files and
// direct SQL helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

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

// Publishes `wav` as an asset with its audio_cache row (own transaction); returns its key.
std::string put_asset(Repository* repository, const std::string& wav, int64_t now);
// Rows that reference audio, written directly.
void add_card_with_audio(Repository* repository, int64_t card_id, const std::string& key);
void add_history_with_audio(Repository* repository, int64_t history_id, const std::string& key);
void add_speech_row(Repository* repository, const std::string& request_key, const std::string& key, int64_t last_used = 1);
void add_generation(Repository* repository, const std::string& request_key, const std::string& generation_id,
                    bool complete, bool discarded, const std::string& audio_key, int64_t preview_kind,
                    const std::string& full_request_key, const std::vector<std::string>& chunk_keys);
