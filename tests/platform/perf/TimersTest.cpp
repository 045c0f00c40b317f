/*
 * Checks the time types against a clock that the tests advance by hand: intervals and stamps
 * counted in ticks, a stopwatch that sums its runs, and time marks whose difference is in seconds.
 */
#include "platform/perf/Timers.h"

#include "platform/util/Clock.h"

#include <gtest/gtest.h>

namespace {

struct TimersTest : ::testing::Test {
    void SetUp() override { vh::clk::SetScale(0.0); }  // the clock moves only by Advance
    void TearDown() override { vh::clk::Reset(); }
};

TEST_F(TimersTest, IntervalsAndStamps) {
    EXPECT_EQ(0.0, CTimeInterval().AsSeconds());
    // A second is 10,000,000 ticks, so 15,000,000 ticks are 1.5 s or 1500 ms.
    CTimeInterval i(15000000);
    EXPECT_DOUBLE_EQ(1.5, i.AsSeconds());
    EXPECT_EQ(1500, i.AsMilliseconds());
    i.Clear();
    EXPECT_EQ(0, i.Ticks());

    EXPECT_FALSE(CTimeStamp().IsSet());
    // Differences are signed: an earlier stamp minus a later one is negative.
    EXPECT_EQ(-5, (CTimeStamp(10) - CTimeStamp(15)).Ticks());
    const CTimeStamp a = CTimeStamp::Now();
    // Exact equality needs the stopped clock, since the time is read twice.
    EXPECT_EQ(vh::clk::NowMs() * 10000, a.Ticks());
    vh::clk::Advance(2500);
    const CTimeStamp b = CTimeStamp::Now();
    EXPECT_DOUBLE_EQ(2.5, (b - a).AsSeconds());
}

TEST_F(TimersTest, StopWatchAccumulatesStoppedRunsOnly) {
    CStopWatch w;
    EXPECT_EQ(0.0, w.Time());
    w.Stop();  // not running: nothing
    EXPECT_EQ(0.0, w.Time());
    w.Start();
    vh::clk::Advance(1000);
    EXPECT_EQ(0.0, w.Time());  // a running span counts once stopped
    w.Stop();
    vh::clk::Advance(5000);  // not running: not counted
    w.Start();
    vh::clk::Advance(250);
    w.Stop();
    // 1000 ms + 250 ms; the 5000 ms between the runs are left out.
    EXPECT_DOUBLE_EQ(1.25, w.Time());
    w.Reset();
    EXPECT_EQ(0.0, w.Time());
}

TEST_F(TimersTest, TimeMarksGiveSeconds) {
    MDTime start, end;
    start.init();
    vh::clk::Advance(3000);
    end.init();
    EXPECT_DOUBLE_EQ(3.0, end - start);
}

}  // namespace
