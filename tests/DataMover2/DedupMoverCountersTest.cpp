// The deduplicating mover's timing counters in the counter tree and the job performance
// counters it adds for the host: what each access mode adds, and that the host's
// request waits for an operation that may replace the media object or the client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/perf/JobPerfCounters.h"
#include "platform/site/Site.h"
#include "tests/support/DedupMoverFixture.h"

using vh::test::DedupTestMover;

namespace {

// The using-declarations make these inherited members public here, so a test can put a mover into
// one mode by hand, look into the counter tree, or hold the mover's own lock as an operation
// would.
class CounterMover : public DedupTestMover {
public:
    using DataMoverBase::m_csDataMover;
    using DataMoverSingleInstancer::m_bNewReadless;
    using DataMoverSingleInstancer::m_bReadlessMode;
    using DataMoverSingleInstancer::m_Counters;
    using DataMoverSingleInstancer::m_pLinkCheckQ;
};

class DedupMoverCountersTest : public vh::test::DedupMoverTest {
protected:
    // An ASSERT returns only from this helper, not from the test that called it: a failed mount is
    // reported here and the test body still goes on.
    void Mount(CounterMover& mover) {
        ASSERT_EQ(0, mover.Init(Params(true), nullptr));
        ASSERT_NE(nullptr, mover.m_pSIFS);
    }

    // Rebuilds the path under which the mover registers its group. For job 12 with RCID 3 it joins
    // "12", "3" and "DataMover" with the tree's separator. It must match the mover's own path
    // exactly, or FindGroup finds nothing.
    static std::string GroupPath(const CounterMover& mover) {
        const std::string sep = CCounterGroup::s_Separator;
        return std::to_string(mover.m_jobContext.jobId) + sep + std::to_string(mover.m_jobContext.RCID) + sep +
               "DataMover";
    }

    // The host values of the client's counter requests, as the database stand-in saw them.
    std::vector<std::string> ClientCounterCalls() {
        // The query sets no order, so the rows can be compared by position only when a single call
        // was recorded, as the writer test makes sure before it reads entry 0.
        std::vector<std::string> out;
        for (const auto& row : site->db().Query("SELECT detail FROM sidb_calls WHERE call = 'updatePerfCounters'"))
            out.push_back(row.s(0));
        return out;
    }

    // Keeps the texts in the order in which they were added and drops value and type, so a
    // comparison also checks the order; uValue and uType need their own checks.
    static std::vector<std::string> Texts(const _JobPerfCounterCollection& c) {
        std::vector<std::string> out;
        for (const auto& t : c.texts) out.push_back(t.sText);
        return out;
    }
};

// ---------------------------------------------------------------------------------
// Timing counters

TEST_F(DedupMoverCountersTest, MediaObjectMakesTheGroupWithSixCountersInOrder) {
    CounterMover mover;
    Mount(mover);
    ASSERT_TRUE(mover.m_pCtrGroup);
    CPtr<CCounterGroup> group = mover.m_Counters.Root()->FindGroup(GroupPath(mover));
    ASSERT_TRUE(group);
    // Same object, not just same name: samples added through the mover's group are the ones a
    // reader of the tree sees.
    EXPECT_EQ(group.get(), mover.m_pCtrGroup.get());
    // The position is part of the contract, since the mover reaches its counters by index.
    // CTR_QUERY_INSERT, for one, has to select the last entry, "QueryInsert".
    const char* names[] = {"Raw IO", "IO", "GetLink", "SyncReadAhead", "AddRef", "QueryInsert"};
    ASSERT_EQ(6u, mover.m_vCtrs.size());
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(names[i]);
        ASSERT_TRUE(mover.m_vCtrs[i]);
        EXPECT_EQ(group->FindAvgRateCounter(names[i]).get(), mover.m_vCtrs[i].get());
    }
}

TEST_F(DedupMoverCountersTest, SecondMediaObjectMakesNewCountersUnderTheSameName) {
    CounterMover mover;
    Mount(mover);
    // One sample marks the old counter. Without it both counters would be empty, and the zero
    // expected below would not tell a new counter from a reused one.
    mover.m_vCtrs[DataMoverSingleInstancer::CTR_QUERY_INSERT]->AddSample(1.0, 0);
    CAvgRateCounter* before = mover.m_vCtrs[DataMoverSingleInstancer::CTR_QUERY_INSERT].get();
    ASSERT_EQ(0, mover.DestroyMediaObject());
    ASSERT_EQ(0, mover.CreateMediaObject());
    ASSERT_EQ(6u, mover.m_vCtrs.size());
    CAvgRateCounter* after = mover.m_vCtrs[DataMoverSingleInstancer::CTR_QUERY_INSERT].get();
    EXPECT_NE(before, after);
    EXPECT_EQ(0u, after->Samples());
    CPtr<CCounterGroup> group = mover.m_Counters.Root()->FindGroup(GroupPath(mover));
    ASSERT_TRUE(group);
    // The lookup by name must lead to the replacement; otherwise the tree would go on showing a
    // counter the mover no longer feeds.
    EXPECT_EQ(after, group->FindAvgRateCounter("QueryInsert").get());
}

// ---------------------------------------------------------------------------------
// Job performance counters

TEST_F(DedupMoverCountersTest, WriterWithoutConnectedClientAddsOnlyTheMediaCounters) {
    CounterMover mover;
    Mount(mover);
    _JobPerfCounterCollection c;
    mover.UpdatePerfCounters(&c, 17);
    ASSERT_EQ(1u, c.counters.size()) << "the store's write-speed counter";
    // Counter values are stored in network byte order, unlike the values of the texts, which are
    // compared directly. Read without ntohl on a little-endian host, 17 would show as 285212672.
    EXPECT_EQ(17u, ntohl(c.counters[0].uValue));
    EXPECT_TRUE(c.texts.empty());
    EXPECT_TRUE(ClientCounterCalls().empty());

    // A client that is not connected is not asked either.
    mover.m_pSIDBClient.reset(new CSIDBClientApi());
    // A second collection keeps the counts of the two calls apart, so the 1 below belongs to this
    // call alone.
    _JobPerfCounterCollection c2;
    mover.UpdatePerfCounters(&c2, 17);
    EXPECT_EQ(1u, c2.counters.size());
    EXPECT_TRUE(ClientCounterCalls().empty());
}

TEST_F(DedupMoverCountersTest, WriterAsksItsConnectedClientWithTheHostsValue) {
    CounterMover mover;
    Mount(mover);
    mover.m_pSIDBClient.reset(new CSIDBClientApi());
    // The connection is the only difference from the unconnected client above, so the recorded
    // request and the extra text both come from it.
    ASSERT_EQ(0, mover.m_pSIDBClient->ConnectByEngineId(kEngineId));
    _JobPerfCounterCollection c;
    mover.UpdatePerfCounters(&c, 23);
    ASSERT_EQ(1u, ClientCounterCalls().size());
    EXPECT_THAT(ClientCounterCalls()[0], ::testing::EndsWith(" 23"));
    EXPECT_EQ(1u, c.counters.size());
    // The client's counters go into the host's collection with the host's value.
    ASSERT_EQ(1u, c.texts.size());
    EXPECT_EQ("SIDB engine [7] asynchronous requests [0]", c.texts[0].sText);
    EXPECT_EQ(23u, c.texts[0].uValue);
}

TEST_F(DedupMoverCountersTest, WriterWithoutMediaObjectAddsNothing) {
    CounterMover mover;
    Mount(mover);
    // Even the write-speed counter goes, because it comes from the store and not from the mover;
    // the request must cope with the time between two media objects.
    ASSERT_EQ(0, mover.DestroyMediaObject());
    _JobPerfCounterCollection c;
    mover.UpdatePerfCounters(&c, 5);
    EXPECT_TRUE(c.counters.empty());
    EXPECT_TRUE(c.texts.empty());
}

TEST_F(DedupMoverCountersTest, ReaderAddsTheCopyTypeText) {
    struct Case {
        bool readless;
        bool newReadless;
        const char* text;
    };
    // The new readless flag counts only while readless mode is on: the second row sets it alone
    // and still gets "Non-Brisk".
    const Case cases[] = {
        {false, false, "Brisk-Copy type: Non-Brisk"},
        {false, true, "Brisk-Copy type: Non-Brisk"},
        {true, false, "Brisk-Copy type: Readless"},
        {true, true, "Brisk-Copy type: New Readless"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        // The mover is not initialized: in read mode the request needs neither a mount nor a media
        // object, so setting the flags is enough. A new mover for each row keeps the rows
        // independent.
        CounterMover mover;
        mover.m_eMode = DM_MODE_READ;
        mover.m_bUseLookAhead = false;  // as every media object of this mover leaves it
        mover.m_bReadlessMode = k.readless;
        mover.m_bNewReadless = k.newReadless;
        _JobPerfCounterCollection c;
        mover.UpdatePerfCounters(&c, 9);
        EXPECT_THAT(Texts(c), ::testing::ElementsAre(k.text));
        ASSERT_EQ(1u, c.texts.size());
        EXPECT_EQ(9u, c.texts[0].uValue);
        EXPECT_EQ(10002u, c.texts[0].uType);
        EXPECT_TRUE(c.counters.empty());
    }
}

TEST_F(DedupMoverCountersTest, ReaderWithLookAheadAddsTheSlotCount) {
    CounterMover mover;
    mover.m_eMode = DM_MODE_READ;
    // Set by hand and without a mount, because making a media object would switch look-ahead off
    // again. The slot count then appears unchanged in the text, after the copy type.
    mover.m_bUseLookAhead = true;
    mover.m_uLookAheadLinkSlots = 48;
    _JobPerfCounterCollection c;
    mover.UpdatePerfCounters(&c, 1);
    EXPECT_THAT(Texts(c), ::testing::ElementsAre("Brisk-Copy type: Non-Brisk", "Lookahead Links : 48"));
}

// A readless reader adds the counters of what asks the destination: the signature
// query in new readless mode, else the link-check ring's own client; each into the
// host's collection, after the copy type.
TEST_F(DedupMoverCountersTest, ReadlessReaderAddsTheCountersOfWhatAsksTheDestination) {
    struct Case {
        const char* what;
        bool newReadless;
        bool ring;
        bool query;
        std::vector<std::string> texts;
    };
    // In the third row new readless is on but no query exists yet, so the ring's client answers
    // instead. In the second row both exist and only the query's text is expected, which shows
    // that the query takes precedence.
    const Case cases[] = {
        {"readless through the ring", false, true, false,
         {"Brisk-Copy type: Readless", "SIDB engine [7] asynchronous requests [0]"}},
        {"new readless", true, true, true,
         {"Brisk-Copy type: New Readless", "Signature query: questions [0], answers [0]"}},
        {"new readless before its query is made", true, true, false,
         {"Brisk-Copy type: New Readless", "SIDB engine [7] asynchronous requests [0]"}},
        {"readless before the ring is made", false, false, false, {"Brisk-Copy type: Readless"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        CounterMover mover;
        mover.m_eMode = DM_MODE_READ;
        mover.m_bUseLookAhead = false;
        mover.m_bReadlessMode = true;
        mover.m_bNewReadless = k.newReadless;
        // Has to come before InitializeSignatureQuery, which is not passed an engine id.
        mover.setSIDBStoreId(static_cast<int>(kEngineId));
        if (k.ring) {
            mover.m_pLinkCheckQ = new CAsyncMsgQueue<CAsyncLinkCheckMsg>();
            ASSERT_EQ(0, mover.m_pLinkCheckQ->Initialize(0, kEngineId, 4));
        }
        if (k.query) {
            bool newReadless = true;
            ASSERT_EQ(0, mover.InitializeSignatureQuery(newReadless));
            ASSERT_TRUE(newReadless);
        }
        _JobPerfCounterCollection c;
        mover.UpdatePerfCounters(&c, 31);
        EXPECT_EQ(k.texts, Texts(c));
        for (const auto& t : c.texts) EXPECT_EQ(31u, t.uValue) << t.sText;
        EXPECT_TRUE(c.counters.empty());
    }
}

TEST_F(DedupMoverCountersTest, HostRequestWaitsForTheMoversOperation) {
    // A span replaces the media object inside a host operation, under the mover's lock;
    // the host's counter request from another thread waits until the operation is done.
    CounterMover mover;
    Mount(mover);
    std::atomic<bool> done(false);
    // Declared outside the block so that the thread can be joined after the lock is released. A
    // join inside the block would hang: the host waits for the lock, and the lock would wait for
    // the host.
    std::thread host;
    {
        TlCriticalSectionLock held(&mover.m_csDataMover);
        host = std::thread([&] {
            _JobPerfCounterCollection c;
            mover.UpdatePerfCounters(&c, 3);
            done = true;
        });
        // Gives the host time to reach the lock. A thread that starts late also leaves the flag
        // false, so a slow machine cannot make the check below fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // EXPECT and not ASSERT, because an early return would destroy a thread that is still
        // joinable, and that ends the whole process.
        EXPECT_FALSE(done.load()) << "the request ran beside the mover's operation";
        // What the operation does meanwhile: the media object goes and comes back.
        EXPECT_EQ(0, mover.DestroyMediaObject());
        EXPECT_EQ(0, mover.CreateMediaObject());
    }
    host.join();
    EXPECT_TRUE(done.load());
}

}  // namespace
