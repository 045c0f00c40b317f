#include "platform/util/KoSleep.h"

#include "platform/util/Clock.h"

#include <gtest/gtest.h>

namespace {

struct KoSleepTest : ::testing::Test {
    void SetUp() override {
        vh::clk::SetScale(0.0);
        vh::KoSleepClear();
    }
    void TearDown() override { vh::clk::Reset(); }
};

TEST_F(KoSleepTest, SleepPassesClockTimeAndRecordsTheCaller) {
    const int64_t before = vh::clk::NowMs();
    const int line = __LINE__ + 1;
    KOSLEEP(3000);
    KOSLEEP_InTeRnAl(5, "TLScsiTape/TLUnixTapeImpl", 77);
    EXPECT_GE(vh::clk::NowMs() - before, 3005);

    const auto calls = vh::KoSleepCalls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(3000u, calls[0].ms);
    EXPECT_NE(std::string::npos, calls[0].file.find("KoSleepTest.cpp"));
    EXPECT_EQ(line, calls[0].line);
    EXPECT_EQ("TLScsiTape/TLUnixTapeImpl", calls[1].file);
    EXPECT_EQ(77, calls[1].line);
    EXPECT_EQ(2u, vh::KoSleepCount());
    EXPECT_EQ(3005u, vh::KoSleepTotalMs());

    vh::KoSleepClear();
    EXPECT_TRUE(vh::KoSleepCalls().empty());
    EXPECT_EQ(0u, vh::KoSleepCount());
}

TEST_F(KoSleepTest, ZeroSleepIsRecordedAndReturns) {
    KOSLEEP(0);
    EXPECT_EQ(1u, vh::KoSleepCount());
}

}  // namespace
