// The named cross-process lock: exclusion between processes and between threads of one
// process, timed waits on the clock, and names that cannot leave the lock folder.
#include "platform/base/MDLock.h"
#include "platform/util/Clock.h"
#include "platform/util/SiteFolder.h"
#include "tests/support/TempSite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Checks that a named lock shuts out other processes and other objects of the same process, and
// that its file stays in the lock folder. The fixture gives each test its own site, so lock files
// do not meet, and resets the clock that timed waits run on. For the cross-process cases
// holdInChild forks a holder, and the parent waits for its report before it tries the lock itself.
struct MDLockTest : ::testing::Test {
    vh::test::TempSite site;
    void TearDown() override { vh::clk::Reset(); }
};

// A child process that takes the lock, reports through `ready`, holds it until `go`
// closes, then exits.
pid_t holdInChild(const char* name, int* readFd, int* goFd) {
    // The child writes one byte to ready. Nothing is ever written to go: closing its write end is
    // the signal.
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        ::close(go[1]);
        // Made after the fork, so the lock belongs to the child alone.
        MDLock lock(name);
        const char c = lock.set(0) ? 'y' : 'n';
        if (::write(ready[1], &c, 1) != 1) ::_exit(3);
        char x;
        // The read returns 0 once no write end of go is open, which is why the child has to close
        // its own copy first; otherwise it would wait for itself forever. It then leaves by _exit,
        // which runs no destructors, so the lock ends with the process.
        while (::read(go[0], &x, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    *readFd = ready[0];
    *goFd = go[1];
    return pid;
}

TEST_F(MDLockTest, AnotherProcessHoldingTheLockMakesATimedSetFail) {
    int rd = -1, go = -1;
    const pid_t pid = holdInChild("HVLNLxeBlxcAdbUvya", &rd, &go);
    ASSERT_GT(pid, 0);
    char c = 0;
    ASSERT_EQ(::read(rd, &c, 1), 1);
    ASSERT_EQ(c, 'y');

    // With the scale at 0 the wait of 300000 ms, five minutes, is counted on vh::clk; the test
    // compares NowMs before and after for that reason.
    vh::clk::SetScale(0.0);
    MDLock mine("HVLNLxeBlxcAdbUvya");
    const int64_t t0 = vh::clk::NowMs();
    EXPECT_FALSE(mine.set(300000));
    EXPECT_EQ(mine.getLastError(), ETIMEDOUT);
    EXPECT_GE(vh::clk::NowMs() - t0, 300000) << "the whole wait passed on the clock";
    EXPECT_FALSE(mine.isSet());

    ::close(go);  // the child ends and its lock goes with it
    int status = 0;
    // Waiting for the child to be gone makes sure its lock has been dropped before the next set.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(mine.set(300000));
    EXPECT_TRUE(mine.isSet());
    ::close(rd);
}

TEST_F(MDLockTest, ALockIsFreedWhenItsHolderDies) {
    int rd = -1, go = -1;
    const pid_t pid = holdInChild("drive-serial-123", &rd, &go);
    ASSERT_GT(pid, 0);
    char c = 0;
    ASSERT_EQ(::read(rd, &c, 1), 1);
    ::kill(pid, SIGKILL);
    int status = 0;
    // SIGKILL leaves the child no chance to clean up, so the lock can only be free because the
    // system drops it with the process.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    MDLock mine("drive-serial-123");
    EXPECT_TRUE(mine.set(0));
    ::close(rd);
    ::close(go);
}

TEST_F(MDLockTest, TwoObjectsOfOneProcessExcludeEachOther) {
    MDLock a("shared");
    ASSERT_TRUE(a.set(0));
    // Asking again does not count up: a single unset further down frees the lock, and the next one
    // returns false.
    EXPECT_TRUE(a.set(0)) << "the holder asking again keeps it";
    // The start value -1 tells a thread that never stored its result from one that was refused.
    std::atomic<int> got{-1};
    std::thread t([&] {
        MDLock b("shared");
        got = b.set(0) ? 1 : 0;
    });
    t.join();
    EXPECT_EQ(got.load(), 0);

    // An unlimited wait in another thread ends when the holder lets go.
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        MDLock b("shared");
        taken = b.set(0xFFFFFFFFul);
        b.unset();
    });
    // Gives the waiter time to reach its set. A slow start cannot fail the next check, since a
    // still holds the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(taken.load());
    EXPECT_TRUE(a.unset());
    waiter.join();
    EXPECT_TRUE(taken.load());
    EXPECT_FALSE(a.unset()) << "nothing held any more";
}

TEST_F(MDLockTest, DifferentNamesDoNotMeet) {
    MDLock a("one"), b("two");
    EXPECT_TRUE(a.set(0));
    EXPECT_TRUE(b.set(0));
}

TEST_F(MDLockTest, NamesStayInsideTheLockFolder) {
    struct Case {
        const char* name;
        const char* file;
    } cases[] = {
        {"HVLNLxeBlxcAdbUvya", "HVLNLxeBlxcAdbUvya.lock"},
        {"../../etc/passwd", "_._.._etc_passwd.lock"},
        {"..", "_..lock"},
        {"", "_.lock"},
        {"a b/c", "a_b_c.lock"},
    };
    // Slashes and blanks become underscores, and so does a leading dot. For "..", the first dot is
    // replaced and the second kept, which gives "_." and, with the ending, "_..lock".
    for (const Case& c : cases) EXPECT_EQ(vh::base::SanitizeLockName(c.name), c.file) << c.name;
    // The two names differ in their last character alone, so plain cutting would make them one
    // lock. The result also has to stay under 255, the longest file name common Linux file systems
    // take.
    const std::string longA(400, 'a');
    std::string longB = longA;
    longB.back() = 'b';
    EXPECT_NE(vh::base::SanitizeLockName(longA), vh::base::SanitizeLockName(longB));
    EXPECT_LT(vh::base::SanitizeLockName(longA).size(), 255u);

    MDLock evil("../../escape");
    ASSERT_TRUE(evil.set(0));
    EXPECT_EQ(evil.getPath(), site.path("locks/_._.._escape.lock"));
    struct stat st;
    // This is where the raw name would lead from the locks folder: two levels up, next to the
    // site.
    EXPECT_NE(::stat(site.path("../escape").c_str(), &st), 0);
}

TEST(MDLockNoSiteTest, WithoutASiteTheSharedFolderIsUsed) {
    vh::SetCurrentSiteFolder("");
    if (std::getenv("VARNHOLD_SITE") != nullptr) GTEST_SKIP() << "a site is set in the environment";
    // The shared folder serves every process on the machine, so the process id keeps parallel test
    // runs from meeting on one name.
    MDLock a("varnhold-test-lock-" + std::to_string(::getpid()));
    ASSERT_TRUE(a.set(0));
    EXPECT_EQ(a.getPath().rfind("/tmp/varnhold-locks/", 0), 0u) << a.getPath();
    a.unset();
    ::unlink(a.getPath().c_str());
}

}  // namespace
