// Threads, the thread pool and child processes of the base library.
#include "platform/base/TlProcess.h"
#include "platform/base/TlThread.h"
#include "platform/util/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <unistd.h>

namespace {

// The fixed return value 77, packed into a pointer, lets a test check that joinThread hands back
// what the thread function returned. The increment separately shows how often the body ran.
void* addOne(void* p) {
    auto* v = static_cast<std::atomic<int>*>(p);
    ++*v;
    return reinterpret_cast<void*>(static_cast<intptr_t>(77));
}

void* reportTid(void* p) {
    *static_cast<unsigned long*>(p) = TlThread::currentThreadID();
    return nullptr;
}

TEST(TlThreadTest, CreateJoinAndThreadId) {
    TlThread t;
    EXPECT_EQ(t.getThreadID(), 0u);
    EXPECT_EQ(t.joinThread(), -1) << "nothing to join";
    // The new thread writes this plain variable through the pointer it is given. It must not be
    // read before joinThread has returned, because only the join orders the write before the read.
    unsigned long seen = 0;
    ASSERT_EQ(t.createThread(reportTid, &seen), 0);
    const unsigned long id = t.getThreadID();
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, TlThread::currentThreadID());
    EXPECT_EQ(t.joinThread(), 0);
    EXPECT_EQ(seen, id) << "the id is the thread's own kernel id";

    std::atomic<int> v{0};
    ASSERT_EQ(t.createThread(addOne, &v), 0) << "the object can run another thread after a join";
    // The refusal depends on the missing join, not on the thread still running: addOne may have
    // finished by now and the answer is still -EBUSY.
    EXPECT_EQ(t.createThread(addOne, &v), -EBUSY);
    void* ret = nullptr;
    EXPECT_EQ(t.joinThread(&ret), 0);
    EXPECT_EQ(reinterpret_cast<intptr_t>(ret), 77);
    // A count of 1 also shows that the refused second create never ran addOne.
    EXPECT_EQ(v.load(), 1);
    EXPECT_LT(t.createThread(nullptr, nullptr), 0);
}

TEST(TlThreadPoolTest, RunsEveryQueuedItemAndGrowsUpToItsMaximum) {
    TlThreadPool pool;
    EXPECT_FALSE(pool.QueueWork([] {})) << "not initialised";
    ASSERT_NE(pool.initThreadPool("AioRdr", 120, 1, 4, 4), 0);
    std::atomic<int> done{0};
    std::atomic<int> running{0}, peak{0};
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(pool.QueueWork([&] {
            const int now = ++running;
            int p = peak.load();
            // Raises the peak without a lock. A failed exchange reloads p, so with now = 3 and
            // peak = 2 the thread either stores 3 or, if another has stored 4 meanwhile, sees p =
            // 4 and stops.
            while (now > p && !peak.compare_exchange_weak(p, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            --running;
            ++done;
        }));
    // The counters are declared after the pool and so are destroyed before it. Waiting here makes
    // the totals final and keeps queued items from touching dead locals.
    pool.WaitIdle();
    EXPECT_EQ(done.load(), 40);
    EXPECT_LE(peak.load(), 4);
    EXPECT_LE(pool.threadCount(), 4);
    EXPECT_GE(pool.threadCount(), 1);
}

TEST(TlThreadPoolTest, ShutDownRunsWhatIsQueuedThenRefusesWork) {
    std::atomic<int> done{0};
    auto* pool = new TlThreadPool;
    ASSERT_NE(pool->initThreadPool("p", 120, 1, 1, 1), 0);
    // A static can be used in a lambda without a capture, which keeps the lambda below convertible
    // to a plain function pointer taking void*.
    static std::atomic<int>* s_done = &done;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool->QueueWork([](void*) { ++*s_done; }, nullptr));
    // There is no WaitIdle before this, so the count of 10 read next depends on shutDown itself
    // finishing the queue before it returns.
    pool->shutDown();
    EXPECT_EQ(done.load(), 10);
    EXPECT_FALSE(pool->QueueWork([] {}));
    delete pool;
}

TEST(TlThreadPoolTest, IdleWorkersAboveTheMinimumEnd) {
    TlThreadPool pool;
    ASSERT_NE(pool.initThreadPool("p", 1, 3, 3, 1), 0);
    EXPECT_EQ(pool.threadCount(), 3);
    vh::clk::SetScale(0.0);  // idle time passes at once
    // These sleeps use real time, not the scaled clock, so the workers get at least a second (500
    // times 2 ms) to notice that their idle time is over.
    for (int i = 0; i < 500 && pool.threadCount() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(pool.threadCount(), 1);
    std::atomic<int> done{0};
    ASSERT_TRUE(pool.QueueWork([&] { ++done; }));
    pool.WaitIdle();
    EXPECT_EQ(done.load(), 1);
    // This test has no fixture to restore the clock, and the scale would otherwise carry over into
    // later tests.
    vh::clk::Reset();
}

TEST(TlProcessTest, ArgumentsAreSplitWithoutAShell) {
    // Double quotes group words and are dropped, and a backslash keeps the space after it. Single
    // quotes, the semicolon and $(x) are ordinary characters, so '' stays a two-character word.
    const auto w = TlProcess::SplitArguments("-f \"a b\" c\\ d ';rm' $(x) ''");
    ASSERT_EQ(w.size(), 6u);
    EXPECT_EQ(w[0], "-f");
    EXPECT_EQ(w[1], "a b");
    EXPECT_EQ(w[2], "c d");
    EXPECT_EQ(w[3], "';rm'");
    EXPECT_EQ(w[4], "$(x)");
    EXPECT_EQ(w[5], "''");
    EXPECT_TRUE(TlProcess::SplitArguments("   ").empty());
    EXPECT_TRUE(TlProcess::SplitArguments(nullptr).empty());
}

TEST(TlProcessTest, RunsAChildAndReportsItsExitStatus) {
    char err[256] = {0};
    TlProcess p;
    ASSERT_TRUE(p.StartProcess("/bin/sh", "-c \"exit 3\"", err, 0)) << err;
    int status = -1;
    ASSERT_TRUE(p.WaitForProcessToEnd(&status, err, -1)) << err;
    EXPECT_EQ(status, 3);

    TlProcess q;
    ASSERT_TRUE(q.StartProcess("touch", "made-by-child \"$(echo no)\"", err, 0)) << err;
    ASSERT_TRUE(q.WaitForProcessToEnd(&status, err, -1));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(std::ifstream("made-by-child").good());
    EXPECT_TRUE(std::ifstream("$(echo no)").good()) << "the argument reached the program as it stood";
}

TEST(TlProcessTest, FailuresAreReported) {
    char err[256] = {0};
    TlProcess p;
    EXPECT_FALSE(p.StartProcess("/nonexistent/program", "", err, 0));
    EXPECT_NE(std::string(err).find("/nonexistent/program"), std::string::npos) << err;
    int status = 0;
    EXPECT_FALSE(p.WaitForProcessToEnd(&status, err, -1)) << "nothing was started";

    TlProcess slow;
    ASSERT_TRUE(slow.StartProcess("/bin/sleep", "30", err, 0)) << err;
    // Only the clock is sped up. The 5000 wait runs out at once while the child still sleeps its
    // 30 real seconds, so the timeout is certain to come first.
    vh::clk::SetScale(0.0);
    EXPECT_FALSE(slow.WaitForProcessToEnd(&status, err, 5000));
    EXPECT_STREQ(err, "the process did not end in time");
    vh::clk::Reset();
    // A timed-out wait leaves the child running and still owned by the object, so it can be killed
    // and then waited for again.
    EXPECT_TRUE(slow.Kill());
    ASSERT_TRUE(slow.WaitForProcessToEnd(&status, err, -1));
    // The status follows the shell convention of 128 plus the signal number: SIGKILL is 9, which
    // gives 137.
    EXPECT_EQ(status, 128 + 9);
}

}  // namespace
