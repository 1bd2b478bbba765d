// The threads of the test's own process, for tests that check that nothing is left running.
#pragma once

#include <dirent.h>

#include <fstream>
#include <string>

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

// Whether a thread of the calling process carries `name` now (Linux keeps its first 15 bytes).
inline bool thread_named(const std::string& name) {
    bool found = false;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string named;
            std::getline(comm, named);
            found = found || named == name;
        }
        closedir(tasks);
    }
    return found;
}
