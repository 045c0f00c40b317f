// Threads read the clock without a lock while a test thread moves and rescales it: no
// reader ever sees the time go back by more than the millisecond a rescale may round
// away (a reading mixed from old and new settings would lose whole Advance steps), and
// every Advance lands.
#include "platform/util/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(ClockConcurrency, ReadersSeeTheTimeOnlyGoForwardWhileItIsMovedAndRescaled) {
    vh::clk::SetScale(0.0);
    const int64_t start = vh::clk::NowMs();
    std::atomic<bool> done{false};
    std::atomic<int> backwards{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            int64_t last = vh::clk::NowMs();
            while (!done.load()) {
                const int64_t now = vh::clk::NowMs();
                if (now < last - 1) backwards.fetch_add(1);
                if (now > last) last = now;
            }
        });
    }
    const int kSteps = 3000;
    for (int i = 0; i < kSteps; ++i) {
        vh::clk::SetScale(0.0);
        vh::clk::Advance(1000);
        vh::clk::SetScale(1.0);
    }
    vh::clk::SetScale(0.0);
    done.store(true);
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(0, backwards.load());
    EXPECT_GE(vh::clk::NowMs() - start, 1000LL * kSteps);
    EXPECT_EQ(0.0, vh::clk::GetScale());
    vh::clk::Reset();
}

}  // namespace
