#pragma once
// What a tampered folder may hold under the name of a file the code opens: a link to a
// file outside, a dangling link, a FIFO, a folder. `PlantedFiles(outside, dangling)`
// gives the table; each row plants its thing at a path, and `kind` is how a refusal of
// OpenRegularFile names it ("a FIFO, not a regular file"). A test that plants a FIFO
// should bound itself (alarm) so that an open that blocks fails instead of hanging.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace vh {
namespace test {

struct PlantedFile {
    const char* what;
    std::function<void(const std::string& path)> at;
    const char* kind;
};

inline std::vector<PlantedFile> PlantedFiles(const std::string& outside, const std::string& dangling) {
    return {
        {"link to a file outside",
         [outside](const std::string& p) { ASSERT_EQ(0, ::symlink(outside.c_str(), p.c_str())); }, "a symbolic link"},
        {"dangling link", [dangling](const std::string& p) { ASSERT_EQ(0, ::symlink(dangling.c_str(), p.c_str())); },
         "a symbolic link"},
        {"FIFO", [](const std::string& p) { ASSERT_EQ(0, ::mkfifo(p.c_str(), 0600)); }, "a FIFO"},
        {"folder", [](const std::string& p) { ASSERT_EQ(0, ::mkdir(p.c_str(), 0700)); }, "a folder"},
    };
}

// Removes what a row planted (a file, a link, a FIFO or an empty folder).
inline void RemovePlanted(const std::string& path) {
    ::unlink(path.c_str());
    ::rmdir(path.c_str());
}

}  // namespace test
}  // namespace vh
