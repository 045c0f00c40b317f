/*
 * Checks an average that starts as the plain mean of its samples and, once the window of N is
 * full, moves by alpha = 2 / (N + 1) of the distance to each new sample. The same object also
 * keeps running totals of time, bytes and count, and a current set of bytes and time that can be
 * restarted on its own. The tests feed samples chosen so that each expected value can be worked
 * out by hand.
 */
#include "MediaFileSystem/ExpMovingAverage.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(ExpMovingAverageTest, WarmUpIsThePlainMeanThenAlphaSteps) {
    CExpMovingAverage a(5);
    const double samples[] = {1, 2, 3, 4, 5};
    const double means[] = {1.0, 1.5, 2.0, 2.5, 3.0};
    for (int i = 0; i < 5; ++i) {
        a.UpdateTimeDelta(samples[i]);
        EXPECT_DOUBLE_EQ(means[i], a.AvgExp()) << i;
    }
    a.UpdateTimeDelta(9);  // 3 + (9 - 3) * 2/6
    EXPECT_DOUBLE_EQ(5.0, a.AvgExp());
    a.UpdateTimeDelta(2);  // 5 + (2 - 5) * 2/6
    EXPECT_DOUBLE_EQ(4.0, a.AvgExp());
    EXPECT_EQ(7u, a.GetTotalCount());
    EXPECT_DOUBLE_EQ(26.0, a.GetTotalTime());
    EXPECT_DOUBLE_EQ(26.0 / 7.0, a.AvgTotal());
}

// With N = 1 alpha is 2 / 2 = 1, so each step goes the whole way to the new sample.
TEST(ExpMovingAverageTest, WindowOfOneFollowsTheLastSample) {
    CExpMovingAverage a(1);
    for (double s : {4.0, 10.0, 0.5, 7.0}) {
        a.UpdateTimeDelta(s);
        EXPECT_DOUBLE_EQ(s, a.AvgExp());
    }
}

TEST(ExpMovingAverageTest, CountsDuringAndAfterTheWarmUp) {
    CExpMovingAverage a(5);
    a.Add(10.0, 2);  // one warm-up sample of 5.0, not two
    EXPECT_DOUBLE_EQ(5.0, a.AvgExp());
    a.Add(1.0, 1);  // mean of 5 and 1
    // (5 + 1) / 2 = 3; weighting by count would give 11 / 3.
    EXPECT_DOUBLE_EQ(3.0, a.AvgExp());

    CExpMovingAverage b(5);
    b.Add(10.0, 5);  // count >= N: warm-up over at once
    EXPECT_DOUBLE_EQ(2.0, b.AvgExp());
    b.Add(8.0, 1);  // already an alpha step: 2 + (8 - 2) / 3
    EXPECT_DOUBLE_EQ(4.0, b.AvgExp());
    b.Add(12.0, 2);  // two steps with d = 6: 4 -> 14/3 -> 46/9
    EXPECT_NEAR(46.0 / 9.0, b.AvgExp(), 1e-12);

    b.Add(99.0, 0);  // carries no sample
    EXPECT_NEAR(46.0 / 9.0, b.AvgExp(), 1e-12);
    CExpMovingAverage c(5);
    c.Add(99.0, 0);
    EXPECT_EQ(0.0, c.AvgExp());
    c.Add(3.0, 1);  // the first sample alone is the average
    EXPECT_DOUBLE_EQ(3.0, c.AvgExp());
}

// With no samples the averages are 0, but throughput is a bare division: 0 / 0 gives NaN and 100 /
// 0 infinity. Callers that print or compare it must expect both.
TEST(ExpMovingAverageTest, EmptyFigures) {
    CExpMovingAverage a(10);
    EXPECT_EQ(0.0, a.AvgTotal());
    EXPECT_EQ(0.0, a.AvgExp());
    EXPECT_TRUE(std::isnan(a.AvgThroughput()));  // no bytes, no time
    a.UpdateTimeDeltaAndBytes(0.0, 100);
    EXPECT_TRUE(std::isinf(a.AvgThroughput()));  // bytes without time
    EXPECT_EQ("", a.GetName());
}

// ResetCurrSet takes effect only when the next sample arrives, so the finished set can still be
// read until then. The new set then holds just 100 bytes in 0.5, giving 200, while the totals run
// on.
TEST(ExpMovingAverageTest, CurrentSetRestartsWithTheNextSample) {
    CExpMovingAverage a(100);
    a.UpdateTimeDeltaAndBytes(1.0, 1000);
    a.UpdateTimeDeltaAndBytes(1.0, 3000);
    EXPECT_EQ(4000u, a.GetCurrBytes());
    EXPECT_DOUBLE_EQ(2000.0, a.AvgThroughputCurrSet());
    a.ResetCurrSet();
    EXPECT_EQ(4000u, a.GetCurrBytes());  // still the old set
    EXPECT_DOUBLE_EQ(2000.0, a.AvgThroughputCurrSet());
    a.UpdateTimeDeltaAndBytes(0.5, 100);
    EXPECT_EQ(100u, a.GetCurrBytes());
    EXPECT_DOUBLE_EQ(200.0, a.AvgThroughputCurrSet());
    EXPECT_EQ(4100u, a.GetTotalBytes());
    EXPECT_DOUBLE_EQ(4100.0 / 2.5, a.AvgThroughput());
    EXPECT_EQ(3u, a.GetTotalCount());
}

TEST(ExpMovingAverageTest, ResetKeepsWindowAlphaAndName) {
    CExpMovingAverage a(100);
    a.SetConfig(3, "SI-FS Write Speed");  // figures untouched by SetConfig
    a.UpdateTimeDeltaAndBytes(2.0, 10);
    a.UpdateTimeDelta(4.0);
    a.ResetCurrSet();
    a.Reset();
    EXPECT_EQ(0u, a.GetTotalCount());
    EXPECT_EQ(0.0, a.GetTotalTime());
    EXPECT_EQ(0u, a.GetTotalBytes());
    EXPECT_EQ(0u, a.GetCurrBytes());
    EXPECT_EQ(0.0, a.AvgExp());
    EXPECT_EQ("SI-FS Write Speed", a.GetName());
    // Window 3 and alpha 0.5 are kept: three warm-up samples, then half-way steps.
    for (double s : {1.0, 2.0, 3.0}) a.UpdateTimeDelta(s);
    EXPECT_DOUBLE_EQ(2.0, a.AvgExp());
    // 2 + (6 - 2) * 0.5 = 4. Had Reset gone back to the window of 100, this would still be the
    // plain mean, 12 / 4 = 3.
    a.UpdateTimeDelta(6.0);
    EXPECT_DOUBLE_EQ(4.0, a.AvgExp());
}

TEST(ExpMovingAverageTest, SetConfigMidRunKeepsFigures) {
    CExpMovingAverage a(2);
    a.UpdateTimeDelta(2.0);
    a.UpdateTimeDelta(4.0);  // mean 3, warm-up done for N = 2
    a.SetConfig(4, "Open File");
    EXPECT_DOUBLE_EQ(3.0, a.AvgExp());
    // An alpha step for N = 4 would give 3 + (8 - 3) * 2/5 = 5 instead, so the result shows that
    // the larger window reopens the warm-up.
    a.UpdateTimeDelta(8.0);  // warm-up goes on to 4 samples: (3*2 + 8) / 3
    EXPECT_DOUBLE_EQ(14.0 / 3.0, a.AvgExp());
    EXPECT_EQ("Open File", a.GetName());
}

}  // namespace
