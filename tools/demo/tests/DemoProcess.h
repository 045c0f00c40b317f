#pragma once
// The demo host run as a user runs it: each command a process of its own, in a folder
// of the test's own, one at a time or several started at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TgtFixture.h"
#include "tools/demo/tests/DemoFixture.h"
#include "tools/demo/DemoSite.h"

namespace vh {
namespace demo {
namespace test {

constexpr int kDemoCommandTimeoutMs = 240000;

// A folder named after the running test, made afresh below the working folder.
inline std::string TestFolder() {
    const std::string here = AbsolutePath(::testing::UnitTest::GetInstance()->current_test_info()->name());
    EXPECT_EQ(0, ::mkdir(here.c_str(), 0700)) << here;
    return here;
}

inline bool Contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// A shell command a test runs to set a scene (copy, move, cut files); it must succeed.
inline void Shell(const std::string& command) { ASSERT_EQ(0, std::system(command.c_str())) << command; }

// What a file holds ("" when it cannot be read): what a child process left for its test.
inline std::string TextOfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes `path` until its file system holds no more: the room another program takes.
inline void FillFileSystem(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    static const std::vector<char> block(1 << 20, 'x');
    for (size_t step : {block.size(), size_t{4096}, size_t{1}}) {
        while (::write(fd, block.data(), step) > 0) {
        }
        ASSERT_EQ(ENOSPC, errno) << path;
    }
    ::close(fd);
}

inline vh::test::ProgramRun RunDemo(const std::vector<std::string>& args) {
    vh::test::ProgramRun run = vh::test::RunProgram(vh::demo::test::DemoBinary(), args, kDemoCommandTimeoutMs);
    EXPECT_TRUE(run.started) << vh::demo::test::DemoBinary();
    EXPECT_FALSE(run.timedOut) << run.output;
    return run;
}

// Every command started at once, each in a process of its own; their runs in order.
inline std::vector<vh::test::ProgramRun> RunDemosAtOnce(const std::vector<std::vector<std::string>>& commands) {
    std::vector<vh::test::ProgramRun> runs(commands.size());
    std::vector<std::thread> threads;
    for (size_t k = 0; k < commands.size(); ++k) {
        threads.emplace_back([&, k] { runs[k] = vh::test::RunProgram(vh::demo::test::DemoBinary(), commands[k], kDemoCommandTimeoutMs); });
    }
    for (std::thread& t : threads) t.join();
    for (const vh::test::ProgramRun& run : runs) {
        EXPECT_TRUE(run.started) << vh::demo::test::DemoBinary();
        EXPECT_FALSE(run.timedOut) << run.output;
    }
    return runs;
}

}  // namespace test
}  // namespace demo
}  // namespace vh
