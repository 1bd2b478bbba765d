// Fixtures of the Anki tests: a profile with a real repository holding cards and saved recordings, WAV bytes,
// and the two outside checkers of a package (our Python zipfile + sqlite3 script and the npm anki-reader).
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/anki/anki.h"
#include "temp_dir.h"

// A WAV file of about `bytes` bytes whose samples depend on `seed`.
std::string anki_test_wav(int seed, size_t bytes = 200);

struct Anki_Test_Card {
    std::string source_text;
    std::string translation;
    std::string definition;
    std::string source_language = "ja";
    std::string target_language = "en";
    std::string source_context;
    std::string translated_context;
};

// A profile folder with an open repository.
struct Anki_Profile {
    Temp_Dir temp;
    Repository repository;
    std::string database_path;

    Anki_Profile();
    ~Anki_Profile();
    // Saves a card (upsert) and returns its id.
    int64_t add_card(const Anki_Test_Card& card);
    // Saves `wav` as the card's recording and returns its relative path.
    std::string add_audio(int64_t card_id, const std::string& wav);
    std::vector<Card> cards();
    std::string file_path(const std::string& relative_path) const;
};

// Runs a shell command; returns its exit status (-1 when it could not run) and its standard output.
int run_command(const std::string& command, std::string* output);
std::string shell_quote(const std::string& text);

// tests/app/anki/check_apkg.py over the packages (one run): each package's summary under its path, or null after
// reporting the failure.
nlohmann::json check_packages_with_python(const std::vector<std::string>& package_paths);
// tests/app/anki/read_apkg.mjs (anki-reader) over the packages (one run): what the reader found, by path, or null.
nlohmann::json read_packages_with_anki_reader(const std::vector<std::string>& package_paths);
