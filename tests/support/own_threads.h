// The threads of the test's own process, for tests that check that nothing is left running.
#pragma once

#include <dirent.h>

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
