/*
 * Checks the performance counters as single objects, as a tree of named groups, and as job records
 * stored in network byte order. Counters are handed around in CPtr handles, whose use count
 * decides how long a counter and the groups above it stay in the tree. Times are produced by
 * advancing a clock that otherwise stands still, so the expected totals, averages and rates are
 * exact. Printed lines are read back through a capture of the debug log.
 */
#include "platform/perf/Counters.h"
#include "platform/perf/JobPerfCounters.h"

#include "platform/base/EvDebug.h"

#include "platform/util/Clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// Looks through the parent's own list of group names, so it sees only direct children and doesn't
// depend on FindGroup, which the tests check separately.
bool hasGroup(CPtr<CCounterGroup>& parent, const std::string& name) {
    const auto names = parent->GroupNames();
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The clock is shared by the whole process: it is stopped before each test and reset afterwards,
// so that no later test inherits the scale of zero or the advanced time.
struct CountersTest : ::testing::Test {
    void SetUp() override { vh::clk::SetScale(0.0); }
    void TearDown() override {
        vh::clk::Reset();
    }
};

// The count is of CPtr handles, not of shared_ptr owners: raw holds the counter throughout, yet
// the count is 1 with one handle and 0 once the block has closed.
TEST_F(CountersTest, CPtrKeepsTheUseCountInStep) {
    auto raw = std::make_shared<CSimpleCounter>();
    {
        CPtr<CSimpleCounter> a(raw);
        EXPECT_EQ(1, raw->GetUseCount());
        CPtr<CSimpleCounter> b(a);
        EXPECT_EQ(2, raw->GetUseCount());
        CPtr<CSimpleCounter> c;
        c = std::move(b);  // the count moves with the pointer
        EXPECT_EQ(2, raw->GetUseCount());
        EXPECT_FALSE(b);
        // A self-move must neither drop the count nor empty the handle; c is still used to
        // increment below.
        c = std::move(c);
        EXPECT_EQ(2, raw->GetUseCount());
        CPtr<CSimpleCounter> d;
        d = a;
        EXPECT_EQ(3, raw->GetUseCount());
        c->Increment(5);
        EXPECT_EQ(5, a->Get());
        // Moving another counter in releases the one held.
        auto other = std::make_shared<CSimpleCounter>();
        CPtr<CSimpleCounter> o(other);
        // d gives up raw, whose count falls from 3 to 2 (a and c remain), and takes over o's
        // count, so other stays at 1 instead of reaching 2.
        d = std::move(o);
        EXPECT_EQ(2, raw->GetUseCount());
        EXPECT_EQ(1, other->GetUseCount());
    }
    EXPECT_EQ(0, raw->GetUseCount());
}

TEST_F(CountersTest, AverageCounterTimesRuns) {
    CAverageCounter c;
    c.Init("DMBaseCreate", 77);
    EXPECT_EQ(0u, c.Samples());
    EXPECT_EQ(0.0, c.Average());
    c.Stop();  // not started: no sample
    EXPECT_EQ(0u, c.Samples());
    // Runs of 100 ms and 300 ms add up to 0.4 s, and over two samples average 0.2 s.
    for (int ms : {100, 300}) {
        c.Start();
        vh::clk::Advance(ms);
        c.Stop();
    }
    EXPECT_EQ(2u, c.Samples());
    EXPECT_DOUBLE_EQ(0.4, c.Time());
    EXPECT_DOUBLE_EQ(0.2, c.Average());
    EXPECT_NE(std::string::npos, c.ToString().find("DMBaseCreate [job 77]: samples 2")) << c.ToString();
}

TEST_F(CountersTest, PrintGoesToTheDebugLogAndLoggingCountersPrintWhenDone) {
    // Declared before the counters so that it is still capturing when they are destroyed.
    vh::base::EvDebugCapture capture;
    EvDebug own(0, 0, 5, "mover");
    {
        CAverageCounter quiet;
        quiet.Init("Quiet", 1);
        CAverageCounter loud(&own);
        loud.Init("Avg Open File Recvry", 2);
        loud.EnableLogging();
        CSimpleCounter shared;  // no log of its own
        shared.Init("Offset Queue Empty", 3);
        shared.Print();
        loud.Print();
        // Two lines come from the explicit prints. The third one expected below appears when the
        // block closes and loud, which has logging enabled, is destroyed; quiet never enabled it
        // and leaves no line.
        EXPECT_EQ(2u, capture.lines().size());
    }
    const auto lines = capture.lines();
    ASSERT_EQ(3u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("Offset Queue Empty: 0")) << lines[0];
    EXPECT_NE(std::string::npos, lines[1].find("Avg Open File Recvry [job 2]: samples 0")) << lines[1];
    EXPECT_NE(std::string::npos, lines[2].find("Avg Open File Recvry")) << lines[2];
    EXPECT_EQ(0u, capture.count("Quiet"));
}

TEST_F(CountersTest, AvgRateCounterAddsTimeAndUnits) {
    CAvgRateCounter c;
    c.Start();
    vh::clk::Advance(500);
    c.Stop(1000);
    // Together with the timed run this gives 0.5 + 1.5 = 2.0 s and 1000 + 3000 = 4000 units, hence
    // 1.0 s per sample and 2000 units per second.
    c.AddSample(1.5, 3000);
    EXPECT_EQ(2u, c.Samples());
    EXPECT_DOUBLE_EQ(2.0, c.TotalTime());
    EXPECT_EQ(4000u, c.TotalUnits());
    EXPECT_DOUBLE_EQ(1.0, c.AverageTime());
    EXPECT_DOUBLE_EQ(2000.0, c.Rate());
    // With no samples and no time left, both quotients must come out as 0 rather than divide by
    // zero.
    c.Reset();
    EXPECT_EQ(0.0, c.Rate());
    EXPECT_EQ(0.0, c.AverageTime());
}

TEST_F(CountersTest, GroupPathsNestAndFindBack) {
    CCounters counters;
    CPtr<CCounterGroup> root = counters.Root();
    const std::string sep = CCounterGroup::s_Separator;
    // One call creates all three levels; the returned handle is the innermost group.
    CPtr<CCounterGroup> group = root->CreateGroup("1234" + sep + "7" + sep + "DataMover");
    ASSERT_TRUE(group);
    EXPECT_EQ("DataMover", group->GetName());
    CPtr<CAvgRateCounter> rawIo = group->CreateAvgRateCounter("Raw IO");
    CPtr<CSimpleCounter> stops = group->CreateSimpleCounter("Internal Stops");
    stops->Increment();
    rawIo->AddSample(0.5, 4096);

    CPtr<CCounterGroup> found = root->FindGroup("1234" + sep + "7" + sep + "DataMover");
    ASSERT_TRUE(found);
    EXPECT_EQ(group.get(), found.get());
    EXPECT_EQ(rawIo.get(), found->FindAvgRateCounter("Raw IO").get());
    EXPECT_EQ(1, found->FindSimpleCounter("Internal Stops")->Get());
    EXPECT_FALSE(found->FindSimpleCounter("nope"));
    EXPECT_FALSE(root->FindGroup("nope"));

    // Each line starts with the path below the root, and the rate counter comes before the simple
    // one.
    const auto report = root->Report();
    ASSERT_EQ(2u, report.size());
    EXPECT_EQ(0u, report[0].find("1234" + sep + "7" + sep + "DataMover" + sep + "Raw IO: samples 1")) << report[0];
    EXPECT_EQ("1234" + sep + "7" + sep + "DataMover" + sep + "Internal Stops: 1", report[1]);

    // Creating again replaces: the tree then holds the new counter.
    CPtr<CAvgRateCounter> again = group->CreateAvgRateCounter("Raw IO");
    // rawIo still holds the replaced counter, so the two addresses can't coincide by reuse.
    EXPECT_NE(rawIo.get(), again.get());
    EXPECT_EQ(again.get(), group->FindAvgRateCounter("Raw IO").get());
}

TEST_F(CountersTest, CountersNobodyHoldsLeaveTheTree) {
    CCounters counters;
    CPtr<CCounterGroup> root = counters.Root();
    {
        CPtr<CCounterGroup> job = root->CreateGroup("job-a/DataMover");
        CPtr<CAvgRateCounter> c = job->CreateAvgRateCounter("GetLink");
        EXPECT_TRUE(hasGroup(root, "job-a"));
    }
    // Releasing the inner group's handles also removes job-a, which was created only as a step of
    // the path.
    EXPECT_FALSE(hasGroup(root, "job-a"));
    EXPECT_FALSE(root->FindGroup("job-a"));

    // A group still holding a counter someone holds stays, even when the group is not held.
    CPtr<CSimpleCounter> kept;
    {
        CPtr<CCounterGroup> job = root->CreateGroup("job-b");
        kept = job->CreateSimpleCounter("DDB Wait");
    }
    EXPECT_TRUE(hasGroup(root, "job-b"));
    EXPECT_EQ(1, kept.get() != nullptr ? kept->GetUseCount() : 0);
    kept = CPtr<CSimpleCounter>();
    EXPECT_FALSE(hasGroup(root, "job-b"));
}

TEST_F(CountersTest, ConcurrentUseOfOneTree) {
    CCounters counters;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&counters, t] {
            for (int i = 0; i < 200; ++i) {
                // Both handles end with each pass, so the threads keep creating and removing
                // groups under the same parent while others build reports.
                CPtr<CCounterGroup> g = counters.Root()->CreateGroup("shared/job" + std::to_string(t));
                CPtr<CSimpleCounter> c = g->CreateSimpleCounter("n");
                c->Increment();
                counters.Root()->Report();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(counters.Root()->FindGroup("shared"));  // nothing held any more
}

TEST_F(CountersTest, JobPerfCountersAreAddedInNetworkOrder) {
    _JobPerfCounterCollection collection;
    _JobPerfCounter c;
    EXPECT_EQ(0u, c.uCounterId);
    c.uCounterId = 6014;
    c.uValue = 3;
    c.uTimeStamp = 1700000000u;
    c.uSeconds = 12;
    // Eight different bytes, so a value cut to 32 bits wouldn't survive the round trip.
    c.ullBytes = 0x0102030405060708ull;
    TLJobPerfManager::ConvertToNBO(&c);
    // Pins the byte order itself; the round trip below would also pass if neither conversion did
    // anything.
    EXPECT_EQ(htonl(6014), c.uCounterId);
    EXPECT_EQ(0, TLJobPerfManager::UpdateCounter(&collection, &c));
    ASSERT_EQ(1u, collection.counters.size());
    _JobPerfCounter back = collection.counters[0];
    TLJobPerfManager::ConvertToHBO(&back);
    EXPECT_EQ(6014u, back.uCounterId);
    EXPECT_EQ(0x0102030405060708ull, back.ullBytes);

    EXPECT_EQ(0, TLJobPerfManager::AddPerfCounter(&collection, 3, 10002, 0, 0, 0, "Brisk-Copy type: Non-Brisk"));
    ASSERT_EQ(1u, collection.texts.size());
    EXPECT_EQ(10002u, collection.texts[0].uType);
    EXPECT_EQ("Brisk-Copy type: Non-Brisk", collection.texts[0].sText);
    EXPECT_EQ(-1, TLJobPerfManager::UpdateCounter(nullptr, &c));
    EXPECT_EQ(-1, TLJobPerfManager::AddPerfCounter(nullptr, 0, 0, 0, 0, 0, "x"));
}

}  // namespace
