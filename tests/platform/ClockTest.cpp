/*
 * Checks the process clock's scaled sleeps, jumps and timed waits by setting what the clock
 * reports against real time. The tests change the clock through free functions, so the fixture
 * resets it after each one and no scale or advance carries over into the next.
 */
#include "platform/util/Clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

struct ClockTest : ::testing::Test {
    void TearDown() override { vh::clk::Reset(); }
};

// Real time from the steady clock, which the scale does not touch, so it bounds how long a call
// truly took.
int64_t realMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

TEST_F(ClockTest, ZeroScaleSleepsReturnAtOnceAndMoveTheClock) {
    vh::clk::SetScale(0.0);
    const int64_t before = vh::clk::NowMs();
    const int64_t r0 = realMs();
    vh::clk::SleepMs(5 * 60 * 1000);
    EXPECT_LT(realMs() - r0, 1000);
    EXPECT_GE(vh::clk::NowMs() - before, 5 * 60 * 1000);
}

TEST_F(ClockTest, ScaledSleepTakesAFractionOfRealTime) {
    vh::clk::SetScale(0.01);
    const int64_t before = vh::clk::NowMs();
    const int64_t r0 = realMs();
    vh::clk::SleepMs(10 * 1000);  // 10 s of clock time, about 100 ms real
    const int64_t real = realMs() - r0;
    EXPECT_GE(vh::clk::NowMs() - before, 10 * 1000);
    EXPECT_LT(real, 3000);
}

TEST_F(ClockTest, AdvanceWakesATimedWait) {
    std::mutex mu;
    std::condition_variable cv;
    bool timedOut = false;
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lk(mu);
        // The predicate never holds, so the wait can end only by its one-hour timeout; the
        // two-hour advance below carries the clock past that deadline while little real time
        // passes.
        timedOut = !vh::clk::WaitFor(lk, cv, 60 * 60 * 1000, [] { return false; });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const int64_t r0 = realMs();
    vh::clk::Advance(2 * 60 * 60 * 1000);
    waiter.join();
    EXPECT_TRUE(timedOut);
    EXPECT_LT(realMs() - r0, 2000);
}

TEST_F(ClockTest, WaitReturnsWhenThePredicateHolds) {
    std::mutex mu;
    std::condition_variable cv;
    bool flag = false;
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard<std::mutex> g(mu);
        flag = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(mu);
    EXPECT_TRUE(vh::clk::WaitFor(lk, cv, 60 * 1000, [&] { return flag; }));
    lk.unlock();
    setter.join();
}

}  // namespace
