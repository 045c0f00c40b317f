#pragma once
// The threads of the test process, as /proc shows them: a test that owns an object with
// a thread of its own can tell whether that thread still runs.
#include <dirent.h>

#include <string>

namespace vh {
namespace test {

// Whether the thread with the kernel thread id `tid` still runs in this process.
inline bool ThreadAlive(unsigned long tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid);
    DIR* d = opendir(path.c_str());
    if (d == nullptr) return false;
    closedir(d);
    return true;
}

}  // namespace test
}  // namespace vh
