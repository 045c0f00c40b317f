#include "platform/util/KoSleep.h"

#include "platform/util/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

// A pause that may end early: recorded as one pause of its whole length, it ends at the
// first look that finds it over, and otherwise runs its length out; the host's hand is
// around it once either way.
TEST_F(KoSleepTest, APauseUntilEndsAtTheFirstLookThatFindsItOver) {
    const struct {
        const char* what;
        int overAtLook;  // 0: never
        bool ended;
        int64_t leastMs, mostMs;  // clock time passed
    } cases[] = {
        {"over at the third look", 3, true, 1, 119999},
        {"never over", 0, false, 120000, 121000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vh::KoSleepClear();
        int looks = 0, around = 0;
        vh::SetKoSleepAround([&](const vh::KoSleepCall&, bool) { ++around; });
        const int64_t before = vh::clk::MonotonicMs();
        const bool ended = KOSLEEP_UNTIL(120000, [&] { return ++looks == c.overAtLook; });
        const int64_t passed = vh::clk::MonotonicMs() - before;
        vh::SetKoSleepAround(nullptr);
        EXPECT_EQ(c.ended, ended);
        if (c.ended) {
            EXPECT_EQ(c.overAtLook, looks);
        } else {
            EXPECT_GE(looks, 2) << "looked at only once in two minutes";
        }
        EXPECT_GE(passed, c.leastMs);
        EXPECT_LE(passed, c.mostMs);
        EXPECT_EQ(2, around);
        const auto calls = vh::KoSleepCalls();
        ASSERT_EQ(1u, calls.size());
        EXPECT_EQ(120000u, calls[0].ms);
        EXPECT_NE(std::string::npos, calls[0].file.find("KoSleepTest.cpp"));
    }
}

TEST_F(KoSleepTest, ZeroSleepIsRecordedAndReturns) {
    KOSLEEP(0);
    EXPECT_EQ(1u, vh::KoSleepCount());
}

// The host's hand around the pauses: called on the pausing thread before and after each
// pause, and no longer once cleared.
TEST_F(KoSleepTest, HookIsCalledAroundEachPauseOnThePausingThread) {
    struct Seen {
        std::thread::id thread;
        unsigned long ms;
        bool ending;
    };
    std::mutex mu;
    std::vector<Seen> seen;
    vh::SetKoSleepAround([&](const vh::KoSleepCall& call, bool ending) {
        std::lock_guard<std::mutex> g(mu);
        seen.push_back(Seen{std::this_thread::get_id(), call.ms, ending});
    });
    std::thread::id pauser;
    std::thread t([&] {
        pauser = std::this_thread::get_id();
        KOSLEEP(7);
    });
    t.join();
    vh::SetKoSleepAround(nullptr);
    KOSLEEP(9);
    ASSERT_EQ(2u, seen.size());
    for (size_t k = 0; k < seen.size(); ++k) {
        EXPECT_EQ(pauser, seen[k].thread);
        EXPECT_EQ(7u, seen[k].ms);
        EXPECT_EQ(k == 1, seen[k].ending);
    }
}

// A hook set and cleared while other threads pause: every pause a hook saw begin, the
// same hook sees end (a host that lets go of a lock before the pause takes it again
// after), whichever hook is set by then.
TEST_F(KoSleepTest, EachPauseEndsWithTheHookItBeganWith) {
    struct Counts {
        std::atomic<int> begun{0}, ended{0};
    };
    std::vector<std::shared_ptr<Counts>> hooks;
    std::atomic<bool> stop{false};
    std::vector<std::thread> pausers;
    for (int k = 0; k < 4; ++k) {
        pausers.emplace_back([&] {
            while (!stop) KOSLEEP(1);
        });
    }
    for (int k = 0; k < 200; ++k) {
        auto counts = std::make_shared<Counts>();
        hooks.push_back(counts);
        vh::SetKoSleepAround([counts](const vh::KoSleepCall&, bool ending) { ++(ending ? counts->ended : counts->begun); });
        if (k % 3 == 0) vh::SetKoSleepAround(nullptr);
        std::this_thread::yield();
    }
    stop = true;
    for (std::thread& t : pausers) t.join();
    vh::SetKoSleepAround(nullptr);
    for (const auto& h : hooks) EXPECT_EQ(h->begun.load(), h->ended.load());
}

}  // namespace
