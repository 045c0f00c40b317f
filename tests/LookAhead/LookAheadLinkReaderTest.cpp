// The look-ahead link reader's own machinery: sizes from the settings, the link pool with
// its free and busy queues and batch credits, the command handshake with its thread, and
// the start, stop and resume of runs.
//
// The runs are driven through the reader's test seam (m_fnRunForTest): FakeBatchLoop
// stands in for the batch loop on the read-ahead thread and uses the reader's pieces the
// way the loop does (credit waits, GetFreeLink, the temporary queue, one credit per batch
// with links, MoveLinksToBusyQueue). Its links carry consecutive numbers from a position
// that survives a stop, as the link reader's does, so a consumer sees every gap or
// duplicate the reader's queues would cause.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DataMover2/LookAheadLinkReader.h"
#include "platform/base/TlFaults.h"
#include "platform/base/TlMonitor.h"
#include "platform/util/Clock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ProcessThreads.h"
#include "tests/support/TempSite.h"

namespace vh {
namespace test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Long enough for any prompt wake-up on a loaded machine; a hang shows up as a failure
// with this bound instead of the test's time-out.
constexpr std::chrono::seconds kPrompt(60);

uint64_t Number(const LookAheadLink* link) { return link->LinkCheckMsg.m_LinkHdr.Primary.Id; }

// The batch loop's frame over `total` numbered links.
class FakeBatchLoop {
public:
    explicit FakeBatchLoop(uint64_t total) : m_total(total) {}

    void Attach(CLookAheadLinkReader& reader) {
        m_r = &reader;
        reader.m_fnRunForTest = [this] { Run(); };
    }

    std::vector<int> Batches() {
        std::lock_guard<std::mutex> g(m_mu);
        return m_batches;
    }

    std::atomic<bool> waitingForLink{false};
    std::atomic<bool> waitingForCredit{false};
    std::atomic<int> runs{0};
    std::atomic<int> runsEnded{0};

private:
    void Run() {
        ++runs;
        RunBatches();
        ++runsEnded;
    }

    void RunBatches() {
        CLookAheadLinkReader& r = *m_r;
        if (!Credit(1477)) return;
        for (;;) {
            int count = 0;
            while (count < static_cast<int>(r.m_uBatchSize) && m_next < m_total) {
                // A batch that holds links is handed over as soon as no link is free.
                if (count > 0 && !r.IsFreeLinkAvailable()) break;
                waitingForLink = !r.IsFreeLinkAvailable();
                LookAheadLink* link = r.GetFreeLink();
                waitingForLink = false;
                if (link == nullptr) break;
                link->bBatchEnd = false;
                link->LinkCheckMsg.m_LinkHdr.Primary.Id = m_next++;
                r.m_vTempQ.push_back(link);
                ++count;
            }
            if (count > 0) {
                r.m_vTempQ.back()->bBatchEnd = true;
                {
                    TlMonitorLock lock(&r.m_Monitor);
                    --r.m_nAllowedBatchCount;
                }
                std::lock_guard<std::mutex> g(m_mu);
                m_batches.push_back(count);
            }
            r.MoveLinksToBusyQueue();
            if (m_next >= m_total || r.m_bStopReadAheadLoop.load()) return;
            if (!Credit(1563)) return;
        }
    }

    bool Credit(int line) {
        waitingForCredit = true;
        const bool ok = m_r->WaitForBatchCredit(line);
        waitingForCredit = false;
        return ok;
    }

    CLookAheadLinkReader* m_r = nullptr;
    const uint64_t m_total;
    uint64_t m_next = 0;  // the read-ahead thread's alone
    std::mutex m_mu;
    std::vector<int> m_batches;
};

class LookAheadReaderTest : public ::testing::Test {
protected:
    void Set(const char* name, uint64_t value) { site.SetNumber("Varnhold", name, value); }

    // Polls until `cond` holds; false after the prompt bound.
    template <class Cond>
    static bool Eventually(Cond cond) {
        const auto end = std::chrono::steady_clock::now() + kPrompt;
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Runs `fn` on a thread of its own; false when it did not return within the bound
    // (the thread is then left behind and the test fails).
    template <class Fn>
    static bool ReturnsPromptly(Fn fn) {
        auto done = std::async(std::launch::async, fn);
        return done.wait_for(kPrompt) == std::future_status::ready;
    }

    static size_t BusyCount(CLookAheadLinkReader& r) {
        TlMonitorLock lock(&r.m_Monitor);
        return r.m_BusyQ.size();
    }

    // Takes links until the run ends, giving each back; their numbers.
    static std::vector<uint64_t> Drain(CLookAheadLinkReader& r) {
        std::vector<uint64_t> seen;
        while (LookAheadLink* link = r.GetLink()) {
            seen.push_back(Number(link));
            r.ReleaseLink(link);
        }
        return seen;
    }

    void TearDown() override { vh::clk::Reset(); }

    TempSite site;
};

// ---------------------------------------------------------------------------------------
// Sizes from the settings

struct SizeCase {
    const char* name;
    uint32_t maxLinks;
    std::vector<std::pair<const char*, uint64_t>> settings;
    int result;
    uint32_t batchSize;   // when accepted
    int credits;          // when accepted
    int waitIntervalMs;   // when accepted
    const char* refusal;  // log text when refused
};

TEST_F(LookAheadReaderTest, SizesComeFromTheSettingsAndInvalidBatchSettingsAreRefused) {
    const std::vector<SizeCase> cases = {
        {"defaults", 256, {}, 0, 128, 16, 300000, nullptr},
        {"batch size equal to the pool", 64, {{"SILookAheadBatchSize", 64}}, 0, 64, 16, 300000, nullptr},
        {"settings", 40, {{"SILookAheadBatchSize", 10}, {"SILookAheadBatchCount", 3}, {"SILookAheadWaitLogIntervalSecs", 7}},
         0, 10, 3, 7000, nullptr},
        {"wait interval 0 keeps the default", 8, {{"SILookAheadWaitLogIntervalSecs", 0}}, 0, 4, 16, 300000, nullptr},
        {"batch size above the pool", 64, {{"SILookAheadBatchSize", 65}}, -1, 0, 0, 0,
         "Error: Invalid batch size provided. BatchSize [65], MaxLinks [64]"},
        {"batch size 0", 64, {{"SILookAheadBatchSize", 0}}, -1, 0, 0, 0,
         "Error: Invalid batch size provided. BatchSize [0], MaxLinks [64]"},
        {"one link: half of it is no batch", 1, {}, -1, 0, 0, 0,
         "Error: Invalid batch size provided. BatchSize [0], MaxLinks [1]"},
        {"one link with a batch of one", 1, {{"SILookAheadBatchSize", 1}}, 0, 1, 16, 300000, nullptr},
        {"batch count 0", 64, {{"SILookAheadBatchCount", 0}}, -1, 0, 0, 0,
         "CLookAheadLinkReader::Init: Error: Invalid batch count [0] provided."},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* s : {"SILookAheadBatchSize", "SILookAheadBatchCount", "SILookAheadWaitLogIntervalSecs"})
            site.Remove("Varnhold", s);
        for (const auto& s : c.settings) Set(s.first, s.second);
        ClearCapturedLog();

        CLookAheadLinkReader r(nullptr);
        ASSERT_EQ(c.result, r.Initialize(c.maxLinks));
        if (c.result != 0) {
            EXPECT_TRUE(LogContains(c.refusal));
            EXPECT_FALSE(r.m_Thread.isStarted());
            continue;
        }
        EXPECT_EQ(c.maxLinks, r.m_vLinkPool.size());
        EXPECT_EQ(c.maxLinks, r.m_FreeQ.size());
        EXPECT_EQ(c.maxLinks + 16u, r.m_FreeQ.capacity());
        EXPECT_EQ(c.maxLinks + 16u, r.m_BusyQ.capacity());
        EXPECT_EQ(c.batchSize, r.m_uBatchSize);
        EXPECT_EQ(c.credits, r.m_nAllowedBatchCount.load());
        EXPECT_EQ(c.waitIntervalMs, r.m_iWaitInterval);
        EXPECT_TRUE(r.m_Thread.isStarted());
        EXPECT_TRUE(LogContains("Initialized Lookahead Rdr"));

        // A second Initialize changes nothing, whatever it is given.
        const LookAheadLink* pool = r.m_vLinkPool.data();
        EXPECT_EQ(0, r.Initialize(c.maxLinks * 2 + 1));
        EXPECT_EQ(pool, r.m_vLinkPool.data());
        EXPECT_EQ(c.maxLinks, r.m_vLinkPool.size());
        EXPECT_EQ(c.batchSize, r.m_uBatchSize);
    }
}

// A reader whose Initialize failed has no thread: starting or resuming it is refused at
// once instead of waiting for an answer that never comes.
TEST_F(LookAheadReaderTest, AReaderWithoutItsThreadRefusesToStart) {
    Set("SILookAheadBatchCount", 0);
    CLookAheadLinkReader badSettings(nullptr);
    ASSERT_EQ(-1, badSettings.Initialize(16));
    site.Remove("Varnhold", "SILookAheadBatchCount");

    vh::base::SetThreadCreateFault(true);
    CLookAheadLinkReader noThread(nullptr);
    ClearCapturedLog();
    EXPECT_EQ(-1, noThread.Initialize(16));
    vh::base::SetThreadCreateFault(false);
    EXPECT_TRUE(LogContains("CLookAheadLinkReader::Init: Cannot start the read ahead thread."));
    // The pool is built all the same; the reader just never runs.
    EXPECT_EQ(16u, noThread.m_FreeQ.size());

    CLookAheadLinkReader never(nullptr);

    for (CLookAheadLinkReader* r : {&badSettings, &noThread, &never}) {
        CLookAheadLinkReader::SOffset at(0, 0, CLookAheadLinkReader::SOffset::kUnset);
        EXPECT_TRUE(ReturnsPromptly([&] {
            EXPECT_EQ(-1, r->StartReadAhead(at));
            EXPECT_EQ(-1, r->ResumeReadAhead());
            EXPECT_EQ(-1, r->SendCommand(CLookAheadLinkReader::LA_CMD_RUN));
        }));
        EXPECT_FALSE(r->IsStarted());
        EXPECT_EQ(0, r->StopReadAhead(CLookAheadLinkReader::LA_STOP_NO_LINK));
    }
}

// ---------------------------------------------------------------------------------------
// Batches and credits

// 300 links, a pool of 256 and batches of 128: two full batches take the whole pool, the
// third comes once the consumer has given links back and ends with the file. Two credits
// make the third batch wait until the whole first batch is back, so that it is not
// closed early by a consumer that lags behind.
TEST_F(LookAheadReaderTest, ThreeHundredLinksComeInBatchesOf128And128And44) {
    Set("SILookAheadBatchCount", 2);
    FakeBatchLoop loop(300);
    CLookAheadLinkReader r(nullptr);
    ASSERT_EQ(0, r.Initialize(256));
    loop.Attach(r);

    ASSERT_EQ(0, r.ResumeReadAhead());
    std::vector<uint64_t> seen = Drain(r);

    ASSERT_EQ(300u, seen.size());
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(i, seen[i]);
    EXPECT_THAT(loop.Batches(), ElementsAre(128, 128, 44));
    // Every batch's credit came back with its last link.
    EXPECT_EQ(2, r.m_nAllowedBatchCount.load());
    EXPECT_EQ(256u, r.m_FreeQ.size());
    // The run ended by itself; the reader counts as started until it is stopped.
    EXPECT_TRUE(r.IsStarted());
    EXPECT_EQ(0, r.StopReadAhead(CLookAheadLinkReader::LA_STOP_NO_LINK));
    EXPECT_FALSE(r.IsStarted());
}

// The credits bound how many batches are read ahead: only the release of a batch's last
// link gives one back, and only then does the next batch come.
TEST_F(LookAheadReaderTest, OnlyTheLastLinkOfABatchGivesItsCreditBack) {
    Set("SILookAheadBatchCount", 2);
    Set("SILookAheadBatchSize", 4);
    FakeBatchLoop loop(100);
    CLookAheadLinkReader r(nullptr);
    ASSERT_EQ(0, r.Initialize(64));
    loop.Attach(r);
    ASSERT_EQ(0, r.ResumeReadAhead());

    ASSERT_TRUE(Eventually([&] { return loop.waitingForCredit.load() && BusyCount(r) == 8; }));
    EXPECT_EQ(0, r.m_nAllowedBatchCount.load());

    std::vector<LookAheadLink*> held;
    for (int i = 0; i < 3; ++i) held.push_back(r.GetLink());
    for (LookAheadLink*& l : held) {
        EXPECT_FALSE(l->bBatchEnd);
        r.ReleaseLink(l);
        EXPECT_EQ(nullptr, l);
    }
    EXPECT_EQ(0, r.m_nAllowedBatchCount.load());
    EXPECT_EQ(5u, BusyCount(r));

    LookAheadLink* last = r.GetLink();
    ASSERT_NE(nullptr, last);
    EXPECT_TRUE(last->bBatchEnd);
    EXPECT_EQ(3u, Number(last));
    r.ReleaseLink(last);
    // The credit lets the third batch through, which takes it again.
    ASSERT_TRUE(Eventually([&] { return BusyCount(r) == 8 && loop.waitingForCredit.load(); }));
    EXPECT_EQ(0, r.m_nAllowedBatchCount.load());
    EXPECT_THAT(loop.Batches(), ElementsAre(4, 4, 4));

    EXPECT_EQ(0, r.StopReadAhead(CLookAheadLinkReader::LA_STOP_CHUNK_CLOSE));
}

// ---------------------------------------------------------------------------------------
// Stop and resume

// A stop reaches a thread that waits for a free link (every link queued for the
// consumer) and one that waits for a credit; the links already handed over stay queued.
TEST_F(LookAheadReaderTest, AStopEndsAWaitForAFreeLinkOrACredit) {
    struct Case {
        const char* name;
        uint64_t credits;
        bool waitsForCredit;
        size_t queued;
    };
    for (const Case& c : {Case{"free link", 16, false, 8}, Case{"credit", 1, true, 4}}) {
        SCOPED_TRACE(c.name);
        Set("SILookAheadBatchCount", c.credits);
        Set("SILookAheadBatchSize", 4);
        FakeBatchLoop loop(1000);
        CLookAheadLinkReader r(nullptr);
        ASSERT_EQ(0, r.Initialize(8));
        loop.Attach(r);
        ASSERT_EQ(0, r.ResumeReadAhead());
        ASSERT_TRUE(Eventually([&] {
            return BusyCount(r) == c.queued && (c.waitsForCredit ? loop.waitingForCredit.load() : loop.waitingForLink.load());
        }));

        ASSERT_TRUE(ReturnsPromptly([&] { EXPECT_EQ(0, r.StopReadAhead(CLookAheadLinkReader::LA_STOP_LINK_MISMATCH)); }));
        EXPECT_FALSE(r.m_bRunning.load());
        EXPECT_FALSE(r.IsStarted());
        EXPECT_EQ(1, loop.runsEnded.load());
        EXPECT_TRUE(r.m_bStopReadAheadLoop.load());
        EXPECT_TRUE(LogContains("Stopping LA thread"));
        EXPECT_TRUE(LogContains("Reason [1]"));
        // The consumer still gets what was handed over, then none.
        EXPECT_EQ(c.queued, Drain(r).size());
    }
}

// The credit wait tests the stop flag before it waits, so a stop that came between the
// end of a batch and the wait ends it at once; a credit present wins over the stop.
TEST_F(LookAheadReaderTest, TheCreditWaitNoticesAStopThatCameBeforeIt) {
    CLookAheadLinkReader r(nullptr);
    ASSERT_EQ(0, r.Initialize(8));
    struct Case {
        int credits;
        bool stop;
        bool credit;
    };
    for (const Case& c : {Case{0, true, false}, Case{1, true, true}, Case{2, false, true}}) {
        SCOPED_TRACE(c.credits);
        r.m_nAllowedBatchCount = c.credits;
        r.m_bStopReadAheadLoop = c.stop;
        EXPECT_TRUE(ReturnsPromptly([&] { EXPECT_EQ(c.credit, r.WaitForBatchCredit(1563)); }));
        EXPECT_EQ(c.credits, r.m_nAllowedBatchCount.load());
    }
}

// Stops at any point and resumes: the consumer sees every link once, in order, the links
// still queued at the stop first.
TEST_F(LookAheadReaderTest, ResumeGoesOnWithNoGapAndNoDuplicate) {
    Set("SILookAheadBatchSize", 4);
    Set("SILookAheadBatchCount", 3);
    constexpr uint64_t kTotal = 2000;
    FakeBatchLoop loop(kTotal);
    CLookAheadLinkReader r(nullptr);
    ASSERT_EQ(0, r.Initialize(16));
    loop.Attach(r);

    std::vector<uint64_t> seen;
    ASSERT_EQ(0, r.ResumeReadAhead());
    for (int round = 0; seen.size() < kTotal; ++round) {
        ASSERT_LT(round, 100000);
        // Take a few links (fewer than the pool), then stop wherever the thread is.
        for (int i = 0; i < round % 7; ++i) {
            LookAheadLink* link = r.GetLink();
            if (link == nullptr) break;
            seen.push_back(Number(link));
            r.ReleaseLink(link);
        }
        if (round % 3 == 0) std::this_thread::yield();
        ASSERT_EQ(0, r.StopReadAhead(CLookAheadLinkReader::LA_STOP_LINK_MISMATCH));
        // Links queued before the stop come first; the next run goes on behind them.
        if (round % 2 == 0 && BusyCount(r) > 0) {
            LookAheadLink* link = r.GetLink();
            seen.push_back(Number(link));
            r.ReleaseLink(link);
        }
        ASSERT_EQ(0, r.ResumeReadAhead());
        if (seen.size() + 16 > kTotal) {
            std::vector<uint64_t> rest = Drain(r);
            seen.insert(seen.end(), rest.begin(), rest.end());
        }
    }
    ASSERT_EQ(kTotal, seen.size());
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(i, seen[i]) << "at " << i;
    EXPECT_GT(loop.runs.load(), 10);
}

// ---------------------------------------------------------------------------------------
// Refused commands

TEST_F(LookAheadReaderTest, ASecondStartAndAnUnknownCommandAreRefused) {
    FakeBatchLoop loop(10);
    CLookAheadLinkReader r(nullptr);
    ASSERT_EQ(0, r.Initialize(16));
    loop.Attach(r);

    // A stop of a reader never started does nothing. The thread's own start-up line
    // comes when the thread gets to run: wait for it, so that it is not taken for the
    // stop's.
    ASSERT_TRUE(Eventually([] { return LogContains("Readahead thread ["); }));
    ClearCapturedLog();
    EXPECT_EQ(0, r.StopReadAhead(CLookAheadLinkReader::LA_STOP_CHUNK_OPEN));
    EXPECT_TRUE(CapturedLog().empty());

    ASSERT_EQ(0, r.ResumeReadAhead());
    CLookAheadLinkReader::SOffset at(0, 0, CLookAheadLinkReader::SOffset::kUnset);
    EXPECT_EQ(-1, r.StartReadAhead(at));
    EXPECT_TRUE(LogContains("Lookahead reader already started. Stop it first."));
    EXPECT_EQ(-1, r.ResumeReadAhead());
    EXPECT_TRUE(LogContains("Lookahead reader not in stopped state. "));
    EXPECT_EQ(10u, Drain(r).size());
    EXPECT_EQ(1, loop.runs.load());
    ASSERT_EQ(0, r.StopReadAhead(CLookAheadLinkReader::LA_STOP_NO_LINK));

    // Between runs the thread answers an unknown command with -1 and keeps serving.
    EXPECT_EQ(-1, r.SendCommand(7));
    EXPECT_TRUE(LogContains("Unknown command [7] received"));
    EXPECT_EQ(0, r.ResumeReadAhead());
    EXPECT_EQ(0, r.StopReadAhead(CLookAheadLinkReader::LA_STOP_NO_LINK));
    EXPECT_EQ(2, loop.runs.load());
}

// ---------------------------------------------------------------------------------------
// Destruction

// Destruction stops a run (here one whose thread waits for a free link), ends the thread
// and joins it: the thread is gone when the destructor returns.
TEST_F(LookAheadReaderTest, DestructionJoinsTheThread) {
    for (bool running : {false, true}) {
        SCOPED_TRACE(running ? "during a run" : "idle");
        Set("SILookAheadBatchSize", 4);
        FakeBatchLoop loop(1000);
        unsigned long tid = 0;
        {
            CLookAheadLinkReader r(nullptr);
            ASSERT_EQ(0, r.Initialize(8));
            loop.Attach(r);
            ASSERT_TRUE(Eventually([&] { return r.m_ulThreadId.load() != 0; }));
            tid = r.m_ulThreadId.load();
            ASSERT_TRUE(ThreadAlive(tid));
            if (running) {
                ASSERT_EQ(0, r.ResumeReadAhead());
                ASSERT_TRUE(Eventually([&] { return loop.waitingForLink.load(); }));
            }
            ClearCapturedLog();
        }
        EXPECT_FALSE(ThreadAlive(tid));
        EXPECT_TRUE(LogContains("Received exit command."));
        EXPECT_TRUE(LogContains("LookAhead thread exiting."));
        EXPECT_EQ(running ? 1 : 0, loop.runsEnded.load());
    }
}

// ---------------------------------------------------------------------------------------
// Waiting lines

// Every logged wait writes its line at each wait interval, ending in its own number; the
// log level 0 silences them.
TEST_F(LookAheadReaderTest, WaitsAreLoggedAtEachIntervalWithTheirLineNumber) {
    Set("SILookAheadWaitLogIntervalSecs", 1);
    Set("SILookAheadBatchSize", 4);
    vh::clk::SetScale(0.002);  // one interval is 2 ms
    FakeBatchLoop loop(1000);
    CLookAheadLinkReader r(nullptr);
    ASSERT_EQ(0, r.Initialize(8));
    loop.Attach(r);

    // Idle between runs: the command wait.
    ASSERT_TRUE(Eventually([] { return LogCount("Waiting for Datamover Cmd.") >= 2; }));
    EXPECT_TRUE(LogContains("ReadAhead: Waiting for Datamover Cmd. LinksRead=0/0/0, Batches=16, FreeQ=8, TempQ=0, BusyQ=0, TID="));
    EXPECT_TRUE(LogContains("Line=595"));

    // In a run whose links all wait for the consumer: the free-link wait, with the mover's
    // ids (0 without a mover).
    ASSERT_EQ(0, r.ResumeReadAhead());
    ASSERT_TRUE(Eventually([] { return LogCount("Waiting for free link.") >= 2; }));
    EXPECT_TRUE(LogContains("GetFreeLink: Waiting for free link. LinksRead=0/0/0, Batches=14, FreeQ=0, TempQ=0, BusyQ=8, "
                            "RCID=0, RID=0, State=0/0, Line=340"));
    ASSERT_EQ(0, r.StopReadAhead(CLookAheadLinkReader::LA_STOP_LINK_MISMATCH));

    // Quiet at level 0. A waiting line the thread began before the change may still be
    // on its way: a command's round trip (the thread answers it only from outside its
    // wait loop) sees that line written before the log is cleared.
    g_nLookAheadDebugLvl = 0;
    EXPECT_EQ(-1, r.SendCommand(7));
    ClearCapturedLog();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0u, LogCount("Waiting for"));
    g_nLookAheadDebugLvl = 1;
}

// With the clock scaled to 0 a timed wait would end at once: the reader's waits then have
// no limit, so an idle thread neither spins nor writes waiting lines.
TEST_F(LookAheadReaderTest, AnIdleReaderDoesNotSpinWhenTheClockIsScaledToZero) {
    vh::clk::SetScale(0.0);
    CLookAheadLinkReader r(nullptr);
    ASSERT_EQ(0, r.Initialize(8));
    const int64_t clockBefore = vh::clk::NowMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0u, LogCount("Waiting for Datamover Cmd"));
    // Each spin would have pushed the clock on by a whole interval.
    EXPECT_LT(vh::clk::NowMs() - clockBefore, 60000);
}

}  // namespace
}  // namespace test
}  // namespace vh
