// Events, monitors and semaphores of the base library: the signalling rules callers
// rely on, and timed waits that run on the controllable clock.
#include "platform/base/TlCriticalSection.h"
#include "platform/base/TlEvent.h"
#include "platform/base/TlMonitor.h"
#include "platform/base/TlSemaphore.h"
#include "platform/util/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

struct SyncTest : ::testing::Test {
    void TearDown() override { vh::clk::Reset(); }
};

// Spins (real time, bounded) until `pred` holds; the bound only guards against a hang.
template <class Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 5000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

TEST_F(SyncTest, AutoResetEventIsConsumedByOneWait) {
    vh::clk::SetScale(0.0);
    TlEvent ev(false);
    EXPECT_FALSE(ev.wait(1000ul)) << "starts unsignalled";
    ev.set();
    ev.set();  // two sets without a waiter leave one signal
    EXPECT_TRUE(ev.wait(1000ul));
    EXPECT_FALSE(ev.wait(1000ul));
}

TEST_F(SyncTest, ManualResetEventStaysSignalledUntilReset) {
    vh::clk::SetScale(0.0);
    TlEvent ev(true);
    ev.set();
    EXPECT_TRUE(ev.wait(10ul));
    EXPECT_TRUE(ev.wait(10ul));
    EXPECT_TRUE(ev.wait());
    ev.reset();
    EXPECT_FALSE(ev.wait(10ul));
}

TEST_F(SyncTest, PulseOfManualEventReleasesWaitersButNoLaterWait) {
    TlEvent ev(true);
    std::atomic<int> released{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i)
        ts.emplace_back([&] {
            if (ev.wait()) ++released;
        });
    // Each pulse (set, then reset at once) releases the threads waiting at that moment;
    // pulse until every thread has been inside a wait for one of them.
    ASSERT_TRUE(eventually([&] {
        ev.set();
        ev.reset();
        return released.load() == 3;
    }));
    for (auto& t : ts) t.join();
    vh::clk::SetScale(0.0);
    EXPECT_FALSE(ev.wait(1000ul)) << "a wait that starts after the pulse waits for the next one";
}

TEST_F(SyncTest, AutoEventSetWakesExactlyOneOfTwoWaiters) {
    TlEvent ev(false);
    std::atomic<int> released{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; ++i)
        ts.emplace_back([&] {
            while (!stop.load()) {
                if (ev.wait(20ul)) ++released;
            }
        });
    ev.set();
    ASSERT_TRUE(eventually([&] { return released.load() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    for (auto& t : ts) t.join();
    EXPECT_EQ(released.load(), 1);
}

TEST_F(SyncTest, TimedWaitRunsOnTheClock) {
    vh::clk::SetScale(0.0);
    TlEvent ev(false);
    TlSemaphore sem(0);
    TlMonitor mon;
    const int64_t t0 = vh::clk::NowMs();
    EXPECT_FALSE(ev.wait(60ul * 60 * 1000));  // an hour of clock time, no real wait
    EXPECT_FALSE(sem.wait(60ull * 60 * 1000));
    {
        TlMonitorLock g(&mon);
        EXPECT_FALSE(mon.wait(60ul * 60 * 1000));
    }
    EXPECT_GE(vh::clk::NowMs() - t0, 3 * 60 * 60 * 1000);
}

TEST_F(SyncTest, AdvancingTheClockEndsATimedWait) {
    TlEvent ev(false);
    std::atomic<int> result{-1};
    std::thread t([&] { result = ev.wait(10ul * 60 * 1000) ? 1 : 0; });
    // Advance until the wait has noticed: the thread may start its wait late.
    ASSERT_TRUE(eventually([&] {
        vh::clk::Advance(11 * 60 * 1000);
        return result.load() != -1;
    }));
    t.join();
    EXPECT_EQ(result.load(), 0);
}

TEST_F(SyncTest, MonitorIsReentrantAndWaitGivesItUpCompletely) {
    TlMonitor mon;
    std::atomic<bool> otherEntered{false};
    mon.enter();
    mon.enter();  // the holder enters again
    EXPECT_TRUE(mon.locked());
    std::thread other([&] {
        TlMonitorLock g(&mon);
        otherEntered = true;
        mon.broadcast();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(otherEntered.load()) << "held twice: the other thread must wait";
    // wait() leaves both levels, so the other thread gets in and broadcasts.
    EXPECT_TRUE(mon.wait(0xFFFFFFFFul));
    EXPECT_TRUE(otherEntered.load());
    other.join();
    // Back at depth 2: two leaves are needed.
    EXPECT_TRUE(mon.locked());
    mon.leave();
    EXPECT_TRUE(mon.locked());
    mon.leave();
    EXPECT_FALSE(mon.locked());
}

TEST_F(SyncTest, BroadcastWakesEveryMonitorWaiter) {
    TlMonitor mon;
    std::atomic<int> woken{0};
    std::atomic<int> waiting{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i)
        ts.emplace_back([&] {
            TlMonitorLock g(&mon);
            ++waiting;
            if (mon.wait(0xFFFFFFFFul)) ++woken;
        });
    ASSERT_TRUE(eventually([&] { return waiting.load() == 3; }));
    {
        TlMonitorLock g(&mon);  // all three are inside wait() once we get the monitor
        mon.broadcast();
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(woken.load(), 3);
}

TEST_F(SyncTest, SemaphoreCountsReleases) {
    vh::clk::SetScale(0.0);
    TlSemaphore sem(2);
    EXPECT_TRUE(sem.wait(0));
    EXPECT_TRUE(sem.wait(0));
    EXPECT_FALSE(sem.wait(1000));
    sem.release(3);
    EXPECT_TRUE(sem.wait(0));
    EXPECT_TRUE(sem.wait(0));
    EXPECT_TRUE(sem.wait(0));
    EXPECT_FALSE(sem.wait(0));
    sem.release(0);
    sem.release(-4);
    EXPECT_FALSE(sem.wait(0)) << "a non-positive release adds nothing";
}

TEST_F(SyncTest, SemaphoreReleaseWakesAWaitingThread) {
    TlSemaphore sem(0);
    std::atomic<int> got{0};
    std::thread t([&] { got = sem.wait(0xFFFFFFFFull) ? 1 : 2; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(got.load(), 0);
    sem.release(1);
    t.join();
    EXPECT_EQ(got.load(), 1);
}

TEST_F(SyncTest, NullGuardsDoNothing) {
    { TlMonitorLock g(nullptr); }
    { TlCriticalSectionLock g(nullptr); }
    SUCCEED();
}

TEST_F(SyncTest, CriticalSectionTryEnterFailsWhileAnotherThreadHoldsIt) {
    TlCriticalSection cs;
    cs.enter();
    EXPECT_TRUE(cs.tryEnter()) << "recursive for the holder";
    cs.leave();
    std::atomic<int> other{-1};
    std::thread t([&] {
        const bool got = cs.tryEnter();
        if (got) cs.leave();
        other = got ? 1 : 0;
    });
    t.join();
    EXPECT_EQ(other.load(), 0);
    cs.leave();
    EXPECT_FALSE(cs.locked());
}

}  // namespace
