// The monotonic reading of the process clock: paced like the clock, never back.
#include <gtest/gtest.h>

#include "platform/util/Clock.h"

namespace {

struct MonotonicClockTest : ::testing::Test {
    void TearDown() override { vh::clk::Reset(); }
};

TEST_F(MonotonicClockTest, FollowsSleepsAndAdvanceLikeTheClock) {
    vh::clk::SetScale(0.0);
    const int64_t m0 = vh::clk::MonotonicMs(), c0 = vh::clk::NowMs();
    vh::clk::SleepMs(120 * 1000);
    vh::clk::Advance(30 * 1000);
    EXPECT_EQ(vh::clk::MonotonicMs() - m0, 150 * 1000);
    EXPECT_EQ(vh::clk::NowMs() - c0, 150 * 1000);
}

TEST_F(MonotonicClockTest, NeverGoesBackWhenTheClockIsPutBackToRealTime) {
    vh::clk::SetScale(0.0);
    vh::clk::Advance(3600 * 1000);
    const int64_t before = vh::clk::MonotonicMs();
    vh::clk::Reset();  // the clock itself goes back an hour
    EXPECT_GE(vh::clk::MonotonicMs(), before);
    vh::clk::SetScale(0.5);
    EXPECT_GE(vh::clk::MonotonicMs(), before);
}

}  // namespace
