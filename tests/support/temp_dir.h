// A fresh folder under $TMPDIR (else /tmp) for one test, removed with everything in it afterwards.
#pragma once

#include <string>

class Temp_Dir {
public:
    Temp_Dir();
    ~Temp_Dir();
    Temp_Dir(const Temp_Dir&) = delete;
    Temp_Dir& operator=(const Temp_Dir&) = delete;

    const std::string& path() const { return path_; }
    // path() joined with `name`.
    std::string file(const std::string& name) const;

private:
    std::string path_;
};

// Whole-file helpers for fixtures; they fail the running test on error.
std::string read_file_bytes(const std::string& path);
void write_file_bytes(const std::string& path, const std::string& bytes);
