// The file flusher thread: one per process, shared by its holders; requests submitted,
// waited for, polled and cancelled; delayed and failing flushes; a flusher that cannot
// start. Run under the thread sanitizer as well (scripts/test tsan).
#include "platform/fs/FileFlusher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/TlFaults.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FaultInjection.h"
#include "platform/util/Clock.h"

using vh::fs::FsFault;
using vh::fs::FsOp;

namespace {

// An open scratch file in the test's working directory and a request that flushes it.
struct FlushItem {
    // The request points at this object's own `file`, so the item must stay where it is, and stay
    // alive, until the flusher has finished with the request or it has been cancelled.
    explicit FlushItem(const std::string& name) : file(CFSInitParams()) {
        path = name;
        EXPECT_FALSE(file.Open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660, 0).IsError());
        unsigned int written = 0;
        EXPECT_FALSE(file.Write("data", 4, written).IsError());
        request.pFile = &file;
        request.sFileName = path;
    }
    std::string path;
    CFileInterface file;
    CFileFlusher::SRequest request;
};

class FileFlusherTest : public ::testing::Test {
protected:
    // Clears faults and switches before taking the hold, so the flusher starts without settings
    // from an earlier test. The fixture's hold keeps the thread running for the whole test unless
    // the test releases it.
    void SetUp() override {
        vh::fs::ResetAll();
        vh::fs::ResetFlusherSwitches();
        flusher = CFileFlusher::Get(nullptr);
        ASSERT_NE(nullptr, flusher);
    }
    // A test that gave up the fixture's hold itself sets `flusher` to null, which prevents a
    // second release here. The resets also cover a test that an ASSERT ended while a switch or
    // fault was still set.
    void TearDown() override {
        vh::fs::ResetFlusherSwitches();
        if (flusher != nullptr) CFileFlusher::Release(flusher);
        vh::fs::ResetAll();
        vh::base::SetThreadCreateFault(false);
        vh::clk::Reset();
    }

    CFileFlusher* flusher = nullptr;
};

TEST_F(FileFlusherTest, HoldersShareOneThreadThatStopsWithTheLastRelease) {
    CFileFlusher* second = CFileFlusher::Get(nullptr);
    EXPECT_EQ(flusher, second);
    EXPECT_TRUE(vh::fs::FlusherRunning());
    // Two holds are out, the fixture's and this one; the thread must survive the first release and
    // stop with the second.
    CFileFlusher::Release(second);
    EXPECT_TRUE(vh::fs::FlusherRunning());
    CFileFlusher::Release(flusher);
    flusher = nullptr;
    EXPECT_FALSE(vh::fs::FlusherRunning());
    // A release too many changes nothing.
    CFileFlusher::Release(second);
    EXPECT_FALSE(vh::fs::FlusherRunning());
}

TEST_F(FileFlusherTest, SubmittedRequestIsUnfinishedUntilFlushedThenFinalWithItsResult) {
    vh::clk::SetScale(0);
    FlushItem first("first.dat");
    FlushItem second("second.dat");
    // The counter runs on across tests, so the checks compare with this starting value rather than
    // with a fixed number.
    const uint64_t flushed = vh::fs::FlusherFlushCount();
    EXPECT_EQ(-1, flusher->Wait(&first.request, 0)) << "a request never submitted";

    // The hold has to be set before the submits; otherwise the flusher could finish both requests
    // before the unfinished state is checked.
    vh::fs::SetFlusherHold(true);
    flusher->Submit(&first.request);
    flusher->Submit(&second.request);
    ASSERT_TRUE(vh::fs::WaitUntilFlusherHolds());
    // The first is taken and parked, the second queued: both unfinished, polled or waited.
    EXPECT_EQ(1, flusher->Wait(&first.request, 0));
    EXPECT_EQ(1, flusher->Wait(&second.request, 0));
    // A wait that runs out of time returns 1, the same answer as a poll with timeout 0. The queue
    // count is 1 because the parked request has already left the queue.
    EXPECT_EQ(1, flusher->Wait(&second.request, 50));
    EXPECT_EQ(1u, flusher->QueuedCount());
    EXPECT_EQ(flushed, vh::fs::FlusherFlushCount());

    vh::fs::SetFlusherHold(false);
    // The largest timeout value is used to wait until the request is finished, and 0 then reports
    // that it is.
    EXPECT_EQ(0, flusher->Wait(&first.request, 0xFFFFFFFFU));
    EXPECT_EQ(0, flusher->Wait(&second.request, 0xFFFFFFFFU));
    EXPECT_FALSE(first.request.result.IsError());
    EXPECT_FALSE(second.request.result.IsError());
    EXPECT_TRUE(first.request.evDone.wait(0UL));
    EXPECT_EQ(flushed + 2, vh::fs::FlusherFlushCount());
    // A finished request stays finished.
    EXPECT_EQ(0, flusher->Wait(&first.request, 0));
}

TEST_F(FileFlusherTest, FailingFlushComesBackAsTheRequestsResult) {
    FlushItem item("failing.dat");
    FsFault fault;
    fault.op = FsOp::Flush;
    fault.pathPart = "failing.dat";
    fault.errNo = ENOSPC;
    vh::fs::InjectFault(fault);
    flusher->Submit(&item.request);
    // Wait returns 0 for a failed flush too: 0 says the request is finished, and the outcome has
    // to be read from `result`.
    EXPECT_EQ(0, flusher->Wait(&item.request, 0xFFFFFFFFU));
    ASSERT_TRUE(item.request.result.IsError());
    // The error text must name the file, so that a failure can be told apart from that of another
    // request.
    EXPECT_NE(std::string::npos, item.request.result.AsString().find("failing.dat"));
}

TEST_F(FileFlusherTest, DelayedFlushStillFinishes) {
    vh::clk::SetScale(0);
    vh::fs::SetFlusherDelayMs(5000);
    FlushItem item("slow.dat");
    flusher->Submit(&item.request);
    EXPECT_EQ(0, flusher->Wait(&item.request, 0xFFFFFFFFU));
    EXPECT_FALSE(item.request.result.IsError());
}

TEST_F(FileFlusherTest, CancelWithdrawsQueuedRequestsOnly) {
    vh::clk::SetScale(0);
    FlushItem running("running.dat");
    FlushItem queued("queued.dat");
    FlushItem idle("idle.dat");
    const uint64_t flushed = vh::fs::FlusherFlushCount();

    // Holding the flusher fixes the states the test needs: `running` is taken and parked, `queued`
    // is still in the queue, and `idle` is never submitted.
    vh::fs::SetFlusherHold(true);
    flusher->Submit(&running.request);
    flusher->Submit(&queued.request);
    ASSERT_TRUE(vh::fs::WaitUntilFlusherHolds());

    // Queued: withdrawn, finished as cancelled, never flushed.
    EXPECT_EQ(1, flusher->Cancel(&queued.request));
    EXPECT_EQ(0, flusher->Wait(&queued.request, 0));
    ASSERT_TRUE(queued.request.result.IsError());
    EXPECT_EQ(static_cast<uint32_t>(ECANCELED), queued.request.result.GetNumber());
    EXPECT_EQ(0u, flusher->QueuedCount());
    // Never submitted: nothing to withdraw.
    EXPECT_EQ(0, flusher->Cancel(&idle.request));

    // Running: Cancel waits for the flush, after which the flusher no longer holds it.
    std::atomic<int> cancelled{-1};
    // Cancel of a taken request blocks until its flush is over, so it runs on its own thread while
    // this one lifts the hold. Called directly here, it would wait for a flush that the next line
    // has yet to let through. Whichever of the two comes first, the result is 0.
    std::thread canceller([&] { cancelled = flusher->Cancel(&running.request); });
    vh::fs::SetFlusherHold(false);
    canceller.join();
    EXPECT_EQ(0, cancelled.load());
    EXPECT_EQ(0, flusher->Wait(&running.request, 0));
    EXPECT_FALSE(running.request.result.IsError());
    // Just the running request was flushed; the withdrawn one adds nothing to the count.
    EXPECT_EQ(flushed + 1, vh::fs::FlusherFlushCount());

    // Finished: Cancel is safe and leaves the result as it was.
    EXPECT_EQ(0, flusher->Cancel(&running.request));
    EXPECT_FALSE(running.request.result.IsError());
}

TEST_F(FileFlusherTest, LastReleaseFinishesQueuedRequestsAsCancelled) {
    FlushItem running("running.dat");
    FlushItem queued("queued.dat");
    vh::fs::SetFlusherHold(true);
    flusher->Submit(&running.request);
    flusher->Submit(&queued.request);
    ASSERT_TRUE(vh::fs::WaitUntilFlusherHolds());
    // The hold is still on: the last release must nevertheless get the parked request flushed and
    // the thread ended before it returns. With no flusher left to wait on, the states are then
    // read straight from the requests.
    CFileFlusher::Release(flusher);
    flusher = nullptr;
    EXPECT_EQ(CFileFlusher::SRequest::State::Done, running.request.state);
    EXPECT_FALSE(running.request.result.IsError()) << "the request taken is flushed";
    EXPECT_EQ(CFileFlusher::SRequest::State::Done, queued.request.state);
    ASSERT_TRUE(queued.request.result.IsError());
    EXPECT_EQ(static_cast<uint32_t>(ECANCELED), queued.request.result.GetNumber());
}

TEST_F(FileFlusherTest, FlusherThatCannotStartIsNullUntilItCan) {
    // The fixture's hold has to go first, because while the thread runs Get hands out the existing
    // flusher and no start would be attempted.
    CFileFlusher::Release(flusher);
    flusher = nullptr;
    struct Case {
        const char* what;
        void (*arm)(bool);
    } cases[] = {
        {"flusher start fault", &vh::fs::SetFlusherStartFault},
        {"thread create fault", &vh::base::SetThreadCreateFault},
    };
    for (const Case& c : cases) {
        c.arm(true);
        EXPECT_EQ(nullptr, CFileFlusher::Get(nullptr)) << c.what;
        EXPECT_FALSE(vh::fs::FlusherRunning()) << c.what;
        c.arm(false);
        CFileFlusher* started = CFileFlusher::Get(nullptr);
        EXPECT_NE(nullptr, started) << c.what;
        // Dropping the sole hold stops the thread again, so the next case also begins with a real
        // start.
        CFileFlusher::Release(started);
    }
}

// Several writers share the flusher, each submitting, polling, waiting for and cancelling
// its own requests, while the flushes are delayed and some fail.
TEST_F(FileFlusherTest, ConcurrentWritersEachSeeTheirOwnOutcomes) {
    vh::clk::SetScale(0);
    vh::fs::SetFlusherDelayMs(1);
    FsFault fault;
    fault.op = FsOp::Flush;
    fault.pathPart = "bad";
    // Unlike the single failure above, this fault has to last: every flush of a "bad" file is
    // expected to fail, in each round and for each writer.
    fault.times = -1;
    vh::fs::InjectFault(fault);
    constexpr int kWriters = 4;
    constexpr int kRounds = 25;
    // Counted from several threads at once, hence atomic; it is compared with 0 after all of them
    // have joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        // `w` is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference and outlives them, as they are joined before the test returns.
        writers.emplace_back([&, w] {
            // Each writer takes a hold of its own. The fixture keeps one too, so a writer's
            // release is never the last and the thread goes on for the others.
            CFileFlusher* mine = CFileFlusher::Get(nullptr);
            if (mine == nullptr) {
                ++wrong;
                return;
            }
            for (int r = 0; r < kRounds; ++r) {
                const bool bad = (r % 3) == 0;
                // The name carries the expected outcome: round 3 of writer 1 opens "bad_1_3",
                // which the fault matches, and round 4 opens "good_1_4", which it does not. Writer
                // and round keep the names distinct.
                FlushItem item(std::string(bad ? "bad" : "good") + "_" + std::to_string(w) + "_" + std::to_string(r));
                mine->Submit(&item.request);
                // The answer is ignored, since the flush may or may not be over by now; the poll
                // is here to run alongside the flusher.
                mine->Wait(&item.request, 0);
                // Rounds 4, 9, 14, 19 and 24 cancel. Either outcome is accepted: 1 means withdrawn
                // and must carry ECANCELED, 0 means the flusher had already taken it. In both
                // cases the request must be Done, because `item` is destroyed at the end of this
                // round.
                if (r % 5 == 4) {
                    const int withdrawn = mine->Cancel(&item.request);
                    if (item.request.state != CFileFlusher::SRequest::State::Done) ++wrong;
                    if (withdrawn == 1 && item.request.result.GetNumber() != static_cast<uint32_t>(ECANCELED)) ++wrong;
                    continue;
                }
                if (mine->Wait(&item.request, 0xFFFFFFFFU) != 0) ++wrong;
                // In the rounds that wait, an error must appear exactly when the file is a "bad"
                // one; a mismatch either way would mean that a writer saw another request's
                // outcome or lost its own.
                if (item.request.result.IsError() != bad) ++wrong;
            }
            CFileFlusher::Release(mine);
        });
    }
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(0, wrong.load());
}

}  // namespace
