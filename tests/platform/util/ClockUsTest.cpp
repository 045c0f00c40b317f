/*
 * Checks that the microsecond clock equals the millisecond clock exactly at scale 0, moves 5000
 * for Advance(5), and stays within a second of it after Reset.
 */
#include "platform/util/Clock.h"

#include <gtest/gtest.h>

namespace {

TEST(ClockUsTest, MicrosecondsAgreeWithMillisecondsAndAdvance) {
    vh::clk::SetScale(0.0);
    const int64_t us = vh::clk::NowUs();
    EXPECT_EQ(vh::clk::NowMs() * 1000, us);
    vh::clk::Advance(5);
    EXPECT_EQ(us + 5000, vh::clk::NowUs());
    vh::clk::Reset();
    const int64_t ms = vh::clk::NowMs();
    const int64_t realUs = vh::clk::NowUs();
    EXPECT_GE(realUs / 1000, ms);
    EXPECT_LT(realUs / 1000 - ms, 1000);
}

}  // namespace
