// The threads of the test's own process, for tests that check that nothing is left running.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

// How many threads the calling process has now.
inline int thread_count() {
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks))
            if (entry->d_name[0] != '.') count++;
        closedir(tasks);
    }
    return count;
}

// The names of the calling process's threads now, as the kernel keeps them (15 bytes at most), sorted. A thread
// that ends while they are read is left out.
inline std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            if (std::getline(comm, name)) names.push_back(name);
        }
        closedir(tasks);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The same names on one line, for a failure message: "Quenlith emoji, Quenlith emoji, test_main".
inline std::string thread_names_line() {
    std::string line;
    for (const std::string& name : thread_names()) line += (line.empty() ? "" : ", ") + name;
    return line;
}

// How many of the calling process's threads are named `name` now.
inline int threads_named(const std::string& name) {
    std::vector<std::string> names = thread_names();
    return static_cast<int>(std::count(names.begin(), names.end(), name));
}

// Whether a thread of the calling process carries `name` now (Linux keeps its first 15 bytes).
inline bool thread_named(const std::string& name) { return threads_named(name) > 0; }
