/*
 * Creates a uniquely named folder for the lifetime of an object and reads or writes whole fixture
 * files. Failures go through ADD_FAILURE, which marks the running test failed but lets it
 * continue, so callers still get a value back.
 */
#include "temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <vector>

Temp_Dir::Temp_Dir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quenlith-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy; the final
    // path is read from that same buffer.
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) ADD_FAILURE() << "mkdtemp failed for " << pattern;
    path_ = buffer.data();
}

Temp_Dir::~Temp_Dir() {
    // QUENLITH_KEEP_TEST_FILES=1 keeps the folder (screenshots, logs) for a look afterwards.
    if (const char* keep = std::getenv("QUENLITH_KEEP_TEST_FILES"); keep && *keep && *keep != '0') {
        std::fprintf(stderr, "kept %s\n", path_.c_str());
        return;
    }
    // Passed to every filesystem call below, so that their errors do not throw out of the
    // destructor.
    std::error_code ignored;
    // Tests may leave read-only folders behind; make them writable so that removal succeeds.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // is_directory() and permissions() both follow links; without the symlink test, a link's
        // target outside the folder would have its mode changed.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(path_, ignored);
}

std::string Temp_Dir::file(const std::string& name) const { return path_ + "/" + name; }

std::string read_file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    std::ostringstream out;
    // An empty file sets failbit on `out` only, and str() still returns an empty string.
    out << in.rdbuf();
    return out.str();
}

void write_file_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out) ADD_FAILURE() << "cannot write " << path;
}
