// The deduplication database stand-in: its contract, synchronous and through
// asynchronous messages, on a store of the temporary site.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "include/SIDB/AsyncMsgQueue.h"
#include "platform/sidb/SIDBAsyncMsg.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/site/SiteDedup.h"
#include "platform/util/Clock.h"
#include "tests/support/PowerCutVfs.h"
#include "tests/support/SiteFixture.h"

namespace {

constexpr uint32_t kEngine = 5;

CPrimaryRecord newObject(unsigned char sigByte, uint32_t afile = 40, uint64_t afileOffset = 4096) {
    CPrimaryRecord p;
    p.Flags = 0x41;
    std::memset(p.Signature, sigByte, sizeof(p.Signature));
    p.Signature[63] = 0x5A;
    p.Vol = 3;
    p.ChunkId = 900;
    p.AFileId = afile;
    p.AFileOffset = afileOffset;
    p.Size = 1000;
    p.TagHdrs = 2;
    p.Reserved92 = 1;
    return p;
}

class SIDBStoreTest : public vh::test::SiteFixture {
protected:
    void SetUp() override {
        SiteFixture::SetUp();
        vh::clk::SetScale(0);
        vh::site::DedupStoreSpec spec;
        spec.engineId = kEngine;
        spec.copyIds = {group.copyId};
        spec.volumeIds = {lib.volumeIds[0]};
        spec.groupClients = {"ma1", "ma2"};
        spec.numSplits = 4;
        vh::site::AddDedupStore(*site, spec);
    }
    void TearDown() override {
        vh::site::SetDedupCommitHook(nullptr);
        vh::clk::Reset();
        SiteFixture::TearDown();
    }
    void connect(CSIDBClientApi& api) { ASSERT_EQ(0, api.ConnectByEngineId(kEngine, 3600)); }

    // Inserts a new object and commits it at `objectOffset`; returns its id.
    uint64_t storeObject(CSIDBClientApi& api, unsigned char sig, uint64_t objectOffset) {
        CPrimaryRecord p = newObject(sig);
        CSecondaryRecord s;
        bool inserted = false;
        uint32_t value = 0;
        EXPECT_EQ(0, api.QueryAndInsert(&p, &s, kSIDBModeQueryAndInsert, inserted, value));
        EXPECT_TRUE(inserted);
        EXPECT_EQ(0, api.CommitPrimaryRecords({{p.Id, objectOffset}}, true));
        return p.Id;
    }
};

TEST_F(SIDBStoreTest, ConnectsByEngineCopyAndVolumeAndTellsItsConfiguration) {
    struct Case { const char* how; int (*connect)(CSIDBClientApi&, int copy, int vol); int want; };
    const int copy = group.copyId, vol = lib.volumeIds[0];
    const Case cases[] = {
        {"engine", [](CSIDBClientApi& a, int, int) { return a.ConnectByEngineId(kEngine); }, 0},
        {"copy", [](CSIDBClientApi& a, int c, int) { return a.ConnectByCopyId(static_cast<uint32_t>(c)); }, 0},
        {"volume", [](CSIDBClientApi& a, int, int v) { return a.ConnectByVolumeId(static_cast<uint32_t>(v)); }, 0},
        {"old Connect", [](CSIDBClientApi& a, int, int) { return a.Connect(kEngine); }, 0},
        {"unknown engine", [](CSIDBClientApi& a, int, int) { return a.ConnectByEngineId(6); }, kSIDBErrStoreNotFound},
        {"unknown copy", [](CSIDBClientApi& a, int c, int) { return a.ConnectByCopyId(static_cast<uint32_t>(c + 50)); },
         kSIDBErrStoreNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        CSIDBClientApi api;
        EXPECT_EQ(c.want, c.connect(api, copy, vol));
        EXPECT_EQ(c.want == 0, api.IsConnected());
        if (c.want != 0) continue;
        EXPECT_EQ(kEngine, api.GetEngineId());
        EXPECT_EQ(2, api.GetVersion());
        const CDBConfig& cfg = api.GetConfig();
        ASSERT_EQ(2, cfg.GetNumGroups());
        EXPECT_STREQ("ma2", cfg.GetGroupConfig(1)->GetClientName());
        EXPECT_EQ(nullptr, cfg.GetGroupConfig(2));
        EXPECT_EQ(4, cfg.GetNumSplits());
        EXPECT_EQ(503, cfg.GetSplitId(3));
    }
}

TEST_F(SIDBStoreTest, ConnectFailsWithAnInjectedCode) {
    for (int code : {kSIDBErrCorrupted, kSIDBErrPathNotMounted, 12345}) {
        SCOPED_TRACE(code);
        site->SetFault("sidb.connect", code);
        CSIDBClientApi api;
        EXPECT_EQ(code, api.ConnectByEngineId(kEngine));
        EXPECT_FALSE(api.IsConnected());
        EXPECT_EQ(0, api.ConnectByEngineId(kEngine));   // the fault fired once
    }
}

TEST_F(SIDBStoreTest, InsertCommitAndFindAgain) {
    CSIDBClientApi api;
    connect(api);
    CPrimaryRecord p = newObject(0x11);
    CSecondaryRecord s;
    bool inserted = false;
    uint32_t value = 0;
    ASSERT_EQ(0, api.QueryAndInsert(&p, &s, kSIDBModeQueryAndInsert, inserted, value));
    EXPECT_TRUE(inserted);
    EXPECT_NE(0u, p.Id);
    EXPECT_EQ(p.Id, s.PrimaryId);
    // The split is the top 4 bits and names one of the store's splits.
    EXPECT_LT(SIDBSplitOfId(p.Id), 4u);
    EXPECT_EQ(0x11u % 4, SIDBSplitOfId(p.Id));
    EXPECT_EQ(0u, p.ObjectOffset);

    const uint64_t where = 0x0000000300000400ull;
    ASSERT_EQ(0, api.CommitPrimaryRecords({{p.Id, where}}, true));

    CPrimaryRecord again = newObject(0x11, 41, 8192);
    CSecondaryRecord s2;
    ASSERT_EQ(0, api.QueryAndInsert(&again, &s2, kSIDBModeQueryAndInsert, inserted, value));
    EXPECT_FALSE(inserted);
    EXPECT_EQ(p.Id, again.Id);
    EXPECT_EQ(where, again.ObjectOffset);
    EXPECT_EQ(900u, again.ChunkId);
    EXPECT_EQ(40u, again.AFileId);                 // the archive file that stored it
    EXPECT_EQ(p.Id, s2.PrimaryId);
    EXPECT_EQ(41u, s2.AFileId);                    // the referencing stream
    EXPECT_EQ(8192u, s2.AFileOffset);
    EXPECT_NE(s.SecondaryId, s2.SecondaryId);

    vh::site::DedupPrimary stored;
    ASSERT_TRUE(vh::site::FindDedupPrimary(*site, kEngine, p.Id, stored));
    EXPECT_TRUE(stored.committed);
    EXPECT_EQ(2, stored.references);
    ASSERT_EQ(1u, vh::site::DedupCommits(*site, kEngine).size());
    EXPECT_EQ(where, vh::site::DedupCommits(*site, kEngine)[0].objectOffset);
}

TEST_F(SIDBStoreTest, PendingPrimariesAreInvisibleAndQueryOnlyInsertsNothing) {
    CSIDBClientApi api;
    connect(api);
    bool inserted = false;
    uint32_t value = 0;
    CPrimaryRecord q = newObject(0x22);
    CSecondaryRecord s;
    EXPECT_EQ(kSIDBErrSignatureNotFound, api.QueryAndInsert(&q, &s, kSIDBModeQueryOnly, inserted, value));
    EXPECT_FALSE(inserted);
    EXPECT_TRUE(vh::site::DedupPrimaries(*site, kEngine).empty());

    CPrimaryRecord a = newObject(0x22), b = newObject(0x22);
    ASSERT_EQ(0, api.QueryAndInsert(&a, &s, kSIDBModeQueryAndInsert, inserted, value));
    EXPECT_TRUE(inserted);
    // Sent again before the commit: a second primary, and query-only still finds none.
    ASSERT_EQ(0, api.QueryAndInsert(&b, &s, kSIDBModeQueryAndInsert, inserted, value));
    EXPECT_TRUE(inserted);
    EXPECT_NE(a.Id, b.Id);
    // Another mover's client does not see them either.
    CSIDBClientApi other;
    connect(other);
    CPrimaryRecord c = newObject(0x22);
    ASSERT_EQ(0, other.QueryAndInsert(&c, &s, kSIDBModeQueryAndInsert, inserted, value));
    EXPECT_TRUE(inserted);
    EXPECT_NE(a.Id, c.Id);
    EXPECT_NE(b.Id, c.Id);
    CPrimaryRecord q2 = newObject(0x22);
    EXPECT_EQ(kSIDBErrSignatureNotFound, api.QueryAndInsert(&q2, &s, kSIDBModeQueryOnly, inserted, value));
    EXPECT_EQ(3u, vh::site::DedupPrimaries(*site, kEngine).size());

    // A commit without a location is refused whole: no answer ever carries offset 0.
    EXPECT_EQ(kSIDBErrInvalidArgument, api.CommitPrimaryRecords({{a.Id, 0x100}, {b.Id, 0}}, true));
    EXPECT_EQ(kSIDBErrSignatureNotFound, api.QueryAndInsert(&q2, &s, kSIDBModeQueryOnly, inserted, value));
    EXPECT_EQ(kSIDBErrUnknownPrimary, api.CommitPrimaryRecords({{0x77, 0x100}}, true));
}

TEST_F(SIDBStoreTest, AddReferenceAnswersLaterAndRefusesWhatItCannotReference) {
    CSIDBClientApi api;
    connect(api);
    vh::site::SetDedupLatency(*site, kEngine, {250, 0, 0});
    connect(api);   // the latency is read at connect
    const uint64_t good = storeObject(api, 0x31, 0x200);
    CPrimaryRecord pending = newObject(0x32);
    CSecondaryRecord s;
    bool inserted = false;
    uint32_t value = 0;
    ASSERT_EQ(0, api.QueryAndInsert(&pending, &s, kSIDBModeQueryAndInsert, inserted, value));
    const uint64_t bad = storeObject(api, 0x33, 0x300);
    std::vector<uint64_t> badIds{bad};
    ASSERT_EQ(0, api.StoreBadChunkInfo(nullptr, nullptr, &badIds));

    struct Case { const char* what; uint64_t id; int want; };
    const Case cases[] = {
        {"committed", good, 0},
        {"unknown", 0x999, kSIDBErrUnknownPrimary},
        {"uncommitted", pending.Id, kSIDBErrPrimaryNotCommitted},
        {"bad", bad, kSIDBErrPrimaryBad},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CPrimaryRecord p;
        p.Id = c.id;
        CSecondaryRecord sec;
        sec.AFileId = 77;
        sec.AFileOffset = 123;
        uint32_t req = 0;
        ASSERT_EQ(0, api.AddReference(&p, &sec, req));
        CPrimaryRecord outP;
        CSecondaryRecord outS;
        EXPECT_EQ(kSIDBErrNotReady, api.GetAddReferenceResp(0, req, &outP, &outS));
        EXPECT_EQ(c.want, api.GetAddReferenceResp(3600, req, &outP, &outS));
        EXPECT_NE(std::string("Deduplication database error"), CSIDBClientApi::GetErrorString(c.want));
        if (c.want != 0) continue;
        EXPECT_EQ(good, outP.Id);
        EXPECT_EQ(0x200u, outP.ObjectOffset);
        EXPECT_EQ(good, outS.PrimaryId);
        EXPECT_EQ(77u, outS.AFileId);
        EXPECT_EQ(123u, outS.AFileOffset);
        // Taken once: asked again, the request is unknown.
        EXPECT_EQ(kSIDBErrUnknownRequest, api.GetAddReferenceResp(0, req, &outP, &outS));
    }
    vh::site::DedupPrimary stored;
    ASSERT_TRUE(vh::site::FindDedupPrimary(*site, kEngine, good, stored));
    EXPECT_EQ(2, stored.references);
    ASSERT_EQ(1u, vh::site::DedupBadMarks(*site, kEngine).size());
    EXPECT_EQ("primary", vh::site::DedupBadMarks(*site, kEngine)[0].kind);
}

TEST_F(SIDBStoreTest, AlternatesAreTheOtherGoodCommittedPrimaries) {
    CSIDBClientApi api;
    connect(api);
    // Three primaries of one signature: two committed (one later marked bad), one
    // pending; another signature committed.
    bool inserted = false;
    uint32_t value = 0;
    CSecondaryRecord s;
    std::vector<CPrimaryRecord> p(3, newObject(0x44));
    p[2].ChunkId = 901;
    for (CPrimaryRecord& r : p) ASSERT_EQ(0, api.QueryAndInsert(&r, &s, kSIDBModeQueryAndInsert, inserted, value));
    ASSERT_EQ(0, api.CommitPrimaryRecords({{p[0].Id, 0x10}, {p[2].Id, 0x30}}, true));
    storeObject(api, 0x45, 0x50);

    std::vector<CPrimaryRecord> alt;
    ASSERT_EQ(0, api.QueryAlternatePrimaries(&p[0], &s, 0, alt));
    ASSERT_EQ(1u, alt.size());
    EXPECT_EQ(p[2].Id, alt[0].Id);
    EXPECT_EQ(0x30u, alt[0].ObjectOffset);

    // A copy is left out only for a mark of its own: one marked with its chunk or its
    // volume is still offered (the reader proves every copy it reads, and it may be the
    // only good one left), until it is marked itself.
    struct Mark {
        const char* what;
        std::vector<uint32_t> vols;
        std::vector<uint64_t> chunks, prims;
        bool offered;
    };
    const Mark marks[] = {
        {"its chunk", {}, {901}, {}, true},
        {"its volume", {p[2].Vol}, {}, {}, true},
        {"another copy", {}, {}, {p[1].Id}, true},
        {"itself", {}, {}, {p[2].Id}, false},
    };
    for (const Mark& m : marks) {
        SCOPED_TRACE(m.what);
        ASSERT_EQ(0, api.StoreBadChunkInfo(m.vols.empty() ? nullptr : &m.vols, m.chunks.empty() ? nullptr : &m.chunks,
                                           m.prims.empty() ? nullptr : &m.prims));
        ASSERT_EQ(0, api.QueryAlternatePrimaries(&p[0], &s, 0, alt));
        ASSERT_EQ(m.offered ? 1u : 0u, alt.size());
        if (m.offered) {
            EXPECT_EQ(p[2].Id, alt[0].Id);
        }
    }
}

TEST_F(SIDBStoreTest, LinkCheckFindsOrNotAndInsertsNothing) {
    CSIDBClientApi api;
    connect(api);
    const uint64_t id = storeObject(api, 0x51, 0x700);
    const size_t refsBefore = vh::site::DedupReferences(*site, kEngine).size();
    CAsyncMsgQueue<CQueryAsyncMsg> ring;
    ring.SetApiPtr(&api);
    ASSERT_EQ(0, ring.Initialize(4));
    for (unsigned char sig : {0x51, 0x52}) {
        CQueryAsyncMsg* m = ring.AllocateMsg();
        m->m_QueryRec = newObject(sig);
        ASSERT_EQ(0, ring.Submit(m));
    }
    CQueryAsyncMsg* m = nullptr;
    ASSERT_EQ(0, ring.GetResponse(m, 3600));
    EXPECT_EQ(1u, m->uExists);
    EXPECT_EQ(id, m->m_QueryRec.Id);
    EXPECT_EQ(0x700u, m->m_QueryRec.ObjectOffset);
    ASSERT_EQ(0, ring.GetResponse(m, 3600));
    EXPECT_EQ(0u, m->uExists);
    EXPECT_EQ(0, m->m_iError);
    EXPECT_EQ(1u, vh::site::DedupPrimaries(*site, kEngine).size());
    EXPECT_EQ(refsBefore, vh::site::DedupReferences(*site, kEngine).size());
}

TEST_F(SIDBStoreTest, CommitHookSeesTheListBeforeTheCommitIsRecorded) {
    CSIDBClientApi api;
    connect(api);
    size_t commitsSeen = 99;
    std::vector<SIDBCommitPrimaryData> listSeen;
    vh::site::SetDedupCommitHook([&](uint32_t engine, const std::vector<SIDBCommitPrimaryData>& list) {
        EXPECT_EQ(kEngine, engine);
        commitsSeen = vh::site::DedupCommits(*site, kEngine).size();
        listSeen = list;
    });
    const uint64_t id = storeObject(api, 0x61, 0x800);
    EXPECT_EQ(0u, commitsSeen);
    ASSERT_EQ(1u, listSeen.size());
    EXPECT_EQ(id, listSeen[0].Id);
    EXPECT_EQ(1u, vh::site::DedupCommits(*site, kEngine).size());
    // The call log names each call.
    std::vector<std::string> calls = vh::site::DedupCalls(*site, kEngine);
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ(0u, calls[0].find("connect engine 5"));
    EXPECT_EQ(0u, calls[2].find("commitPrimaryRecords 1 rc 0"));
}

// ---- asynchronous query-and-insert through the mover's kind of ring

struct Block {
    CPrimaryRecord pri;
    CSecondaryRecord sec;
};

// Submits one block on the ring.
int submitBlock(CAsyncMsgQueue<CQueryAndInsertAsyncMsg>& ring, Block& b, uint32_t index) {
    CQueryAndInsertAsyncMsg* m = ring.AllocateMsg();
    if (m == nullptr) return -1;
    m->m_pPrimary = &b.pri;
    m->m_pSecondary = &b.sec;
    m->m_uRequest = 0;
    m->m_uContext = index;
    return ring.Submit(m);
}

TEST_F(SIDBStoreTest, AsyncRepliesComeInOrderAfterTheirLatency) {
    // Random latency from a seed: answers still leave in submission order.
    vh::site::SetDedupLatency(*site, kEngine, {1000, 5000, 42});
    CSIDBClientApi api;
    connect(api);
    CAsyncMsgQueue<CQueryAndInsertAsyncMsg> ring;
    ring.SetApiPtr(&api);
    ASSERT_EQ(0, ring.Initialize(8));
    std::vector<Block> blocks(6);
    for (uint32_t i = 0; i < blocks.size(); ++i) {
        blocks[i].pri = newObject(static_cast<unsigned char>(0x70 + i % 3));   // signatures repeat in the window
        ASSERT_EQ(0, submitBlock(ring, blocks[i], i));
    }
    CQueryAndInsertAsyncMsg* m = nullptr;
    // Nothing is in yet: a poll leaves the oldest pending.
    EXPECT_EQ(kSIDBErrNotReady, ring.GetResponse(m, 0));
    EXPECT_EQ(6u, ring.GetPendingCount());
    const int64_t start = vh::clk::NowMs();
    std::vector<uint64_t> ids;
    for (uint32_t i = 0; i < blocks.size(); ++i) {
        ASSERT_EQ(0, ring.GetResponse(m, 3600));
        EXPECT_EQ(i, m->m_uContext);
        // Sent again in the same window before any commit: inserted again.
        EXPECT_EQ(1, m->m_bInserted);
        EXPECT_EQ(blocks[i].pri.Id, blocks[i].sec.PrimaryId);
        ids.push_back(blocks[i].pri.Id);
    }
    EXPECT_GE(vh::clk::NowMs() - start, 1000);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids.end(), std::adjacent_find(ids.begin(), ids.end()));
}

TEST_F(SIDBStoreTest, AnHourOfWaitingCostsNoRealTimeAndAFaultHitsTheKthReply) {
    vh::site::SetDedupLatency(*site, kEngine, {3600 * 1000, 0, 0});
    CSIDBClientApi api;
    connect(api);
    site->SetFault("sidb.reply", kSIDBErrCorrupted, 2, 1);   // the third reply
    CAsyncMsgQueue<CQueryAndInsertAsyncMsg> ring;
    ring.SetApiPtr(&api);
    ASSERT_EQ(0, ring.Initialize(4));
    std::vector<Block> blocks(4);
    for (uint32_t i = 0; i < 4; ++i) {
        blocks[i].pri = newObject(static_cast<unsigned char>(0x80 + i));
        ASSERT_EQ(0, submitBlock(ring, blocks[i], i));
    }
    CQueryAndInsertAsyncMsg* m = nullptr;
    EXPECT_EQ(kSIDBErrNotReady, ring.GetResponse(m, 1800));
    EXPECT_EQ(4u, ring.GetPendingCount());
    const int want[] = {0, 0, kSIDBErrCorrupted, 0};
    for (int w : want) EXPECT_EQ(w, ring.GetResponse(m, 3600));
    EXPECT_EQ(0u, ring.GetPendingCount());
}

// ---- two processes on one store

class SIDBTwoProcessTest : public SIDBStoreTest {};

pid_t forkChild(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int rc = 1;
        try {
            rc = body();
        } catch (...) {
        }
        ::_exit(rc);
    }
    return pid;
}

int waitChild(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SIDBTwoProcessTest, ACommitInAChildIsSeenByTheParent) {
    CSIDBClientApi api;
    connect(api);
    pid_t pid = forkChild([] {
        CSIDBClientApi child;
        if (child.ConnectByEngineId(kEngine) != 0) return 2;
        CPrimaryRecord p = newObject(0x91);
        CSecondaryRecord s;
        bool inserted = false;
        uint32_t value = 0;
        if (child.QueryAndInsert(&p, &s, kSIDBModeQueryAndInsert, inserted, value) != 0 || !inserted) return 3;
        return child.CommitPrimaryRecords({{p.Id, 0x4400}}, true) == 0 ? 0 : 4;
    });
    ASSERT_EQ(0, waitChild(pid));
    CPrimaryRecord p = newObject(0x91);
    CSecondaryRecord s;
    bool inserted = true;
    uint32_t value = 0;
    ASSERT_EQ(0, api.QueryAndInsert(&p, &s, kSIDBModeQueryOnly, inserted, value));
    EXPECT_FALSE(inserted);
    EXPECT_EQ(0x4400u, p.ObjectOffset);
}

TEST_F(SIDBTwoProcessTest, ConcurrentInsertsOfOneSignatureGetDistinctIds) {
    constexpr int kChildren = 3, kEach = 20;
    std::vector<pid_t> pids;
    for (int c = 0; c < kChildren; ++c)
        pids.push_back(forkChild([] {
            CSIDBClientApi child;
            if (child.ConnectByEngineId(kEngine) != 0) return 2;
            for (int i = 0; i < kEach; ++i) {
                CPrimaryRecord p = newObject(0xA1);
                CSecondaryRecord s;
                bool inserted = false;
                uint32_t value = 0;
                if (child.QueryAndInsert(&p, &s, kSIDBModeQueryAndInsert, inserted, value) != 0 || !inserted) return 3;
            }
            return 0;
        }));
    for (pid_t pid : pids) EXPECT_EQ(0, waitChild(pid));
    std::vector<uint64_t> ids;
    for (const vh::site::DedupPrimary& p : vh::site::DedupPrimaries(*site, kEngine)) ids.push_back(p.record.Id);
    ASSERT_EQ(static_cast<size_t>(kChildren * kEach), ids.size());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids.end(), std::adjacent_find(ids.begin(), ids.end()));
}


// The chunks of a backup that is never read again are given back: the references of its
// archive file (40) go, then a chunk whose primaries no other reference names loses them
// with their commits, its bad marks and its container records; one that another archive
// file (41) links into keeps everything. An object stored twice keeps the copy outside
// the freed chunk as the one every query finds, and no longer has the freed one as an
// alternate.
TEST_F(SIDBStoreTest, ReleasedChunksLoseTheirPrimariesAndTheOtherCopiesStayConsistent) {
    CSIDBClientApi api;
    connect(api);
    bool inserted = false;
    uint32_t value = 0;
    CSecondaryRecord s;
    // A and B in chunk 900 by archive file 40; A again in chunk 901 by archive file 41
    // (inserted while the first copy was pending); C in chunk 902 by archive file 40,
    // which archive file 41 then links to.
    CPrimaryRecord a1 = newObject(0x61, 40), b = newObject(0x62, 40), a2 = newObject(0x61, 41),
                   c = newObject(0x63, 40);
    a2.ChunkId = 901;
    c.ChunkId = 902;
    for (CPrimaryRecord* r : {&a1, &b, &a2, &c}) {
        ASSERT_EQ(0, api.QueryAndInsert(r, &s, kSIDBModeQueryAndInsert, inserted, value));
        ASSERT_TRUE(inserted);
    }
    ASSERT_NE(a1.Id, a2.Id);
    ASSERT_EQ(0, api.CommitPrimaryRecords({{a1.Id, 0x100000010}, {b.Id, 0x100000020}, {a2.Id, 0x100000030},
                                           {c.Id, 0x100000040}},
                                          true));
    CPrimaryRecord linked = newObject(0x63, 41);
    ASSERT_EQ(0, api.QueryAndInsert(&linked, &s, kSIDBModeQueryAndInsert, inserted, value));
    ASSERT_FALSE(inserted);
    ASSERT_EQ(c.Id, linked.Id);
    SIDBContainerState held;
    held.ChunkId = 900;
    held.Container = 1;
    held.Vol = 3;
    held.Bytes = 4096;
    ASSERT_EQ(0, api.RecordContainers({held}));
    const std::vector<uint64_t> badPrimary{b.Id};
    ASSERT_EQ(0, api.StoreBadChunkInfo(nullptr, nullptr, &badPrimary));

    const vh::site::DedupChunkRelease released = vh::site::ReleaseDedupChunks(*site, kEngine, {900, 902}, {40});
    EXPECT_EQ(std::set<uint64_t>{900}, released.dropped);
    ASSERT_EQ(1u, released.keptFor.size());
    EXPECT_EQ(std::set<int64_t>{41}, released.keptFor.at(902));
    EXPECT_EQ(2u, released.primaries);
    EXPECT_EQ(3u, released.references);

    vh::site::DedupPrimary p;
    EXPECT_FALSE(vh::site::FindDedupPrimary(*site, kEngine, a1.Id, p));
    EXPECT_FALSE(vh::site::FindDedupPrimary(*site, kEngine, b.Id, p));
    ASSERT_TRUE(vh::site::FindDedupPrimary(*site, kEngine, c.Id, p));
    EXPECT_EQ(1, p.references) << "archive file 41's link into the kept chunk";
    for (const vh::site::DedupReference& r : vh::site::DedupReferences(*site, kEngine)) EXPECT_EQ(41u, r.afileId);
    for (const vh::site::DedupCommit& m : vh::site::DedupCommits(*site, kEngine)) {
        EXPECT_NE(a1.Id, m.primaryId);
        EXPECT_NE(b.Id, m.primaryId);
    }
    for (const vh::site::DedupBadMark& m : vh::site::DedupBadMarks(*site, kEngine)) EXPECT_NE(b.Id, m.value);
    EXPECT_TRUE(vh::site::DedupContainers(*site, kEngine).empty());

    // A is found in chunk 901 and has no alternate left; B is found nowhere.
    std::vector<CPrimaryRecord> alt;
    ASSERT_EQ(0, api.QueryAlternatePrimaries(&a2, &s, 0, alt));
    EXPECT_TRUE(alt.empty());
    CPrimaryRecord askA = newObject(0x61, 42), askB = newObject(0x62, 42);
    ASSERT_EQ(0, api.QueryAndInsert(&askA, &s, kSIDBModeQueryOnly, inserted, value));
    EXPECT_EQ(a2.Id, askA.Id);
    EXPECT_EQ(901u, askA.ChunkId);
    EXPECT_EQ(kSIDBErrSignatureNotFound, api.QueryAndInsert(&askB, &s, kSIDBModeQueryOnly, inserted, value));

    // Asked again, the chunk linked into is still kept, and nothing more goes.
    const vh::site::DedupChunkRelease again = vh::site::ReleaseDedupChunks(*site, kEngine, {902}, {40});
    EXPECT_TRUE(again.dropped.empty());
    EXPECT_EQ(1u, again.keptFor.count(902));
    EXPECT_EQ(0u, again.primaries + again.references);
}

}  // namespace

// ---- asynchronous requests done in batches

// Watches the site's database through the power-cut VFS, which counts its write
// transactions.
class SIDBBatchTest : public SIDBStoreTest {
protected:
    void SetUp() override {
        vh::test::PowerCutVfs::Install();
        SIDBStoreTest::SetUp();
    }
};

// Many requests sent before their answers are taken share transactions; each is done
// all the same: the read-back and the answers show every one, in the order sent.
TEST_F(SIDBBatchTest, RequestsShareTransactionsAndAreEachDoneInTheirOrder) {
    for (const uint32_t count : {1u, 127u, 128u, 300u}) {
        SCOPED_TRACE(std::to_string(count) + " requests");
        CSIDBClientApi api;
        connect(api);
        vh::test::PowerCutVfs::ResetSyncs();
        std::vector<uint64_t> handles;
        const size_t callsBefore = vh::site::DedupCalls(*site, kEngine).size();
        for (uint32_t i = 0; i < count; ++i) {
            CPrimaryRecord p = newObject(static_cast<unsigned char>(i % 251), 40 + i / 251, 4096 + i);
            uint64_t h = 0;
            ASSERT_EQ(0, api.SubmitAsync(CSIDBClientApi::AsyncKind::QueryAndInsert, p, CSecondaryRecord(),
                                         kSIDBModeQueryAndInsert, h));
            handles.push_back(h);
        }
        // The read-back shows every request sent, before any answer is taken.
        const std::vector<std::string> calls = vh::site::DedupCalls(*site, kEngine);
        ASSERT_EQ(callsBefore + count, calls.size());
        for (uint32_t i = 0; i < count; ++i)
            EXPECT_EQ("queryAndInsertAsync handle " + std::to_string(handles[i]) + " rc 0", calls[callsBefore + i]);
        EXPECT_LE(vh::test::PowerCutVfs::WriteTransactions("site.db"), 1 + count / 64)
            << "one write transaction per request";
        std::vector<uint64_t> ids;
        for (uint64_t h : handles) {
            SIDBAsyncReply reply;
            ASSERT_EQ(0, api.ReceiveAsync(h, 3600, reply));
            EXPECT_TRUE(reply.inserted);
            ids.push_back(reply.primary.Id & ((1ull << 60) - 1));
        }
        // Inserted in the order sent.
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        EXPECT_EQ(ids.end(), std::adjacent_find(ids.begin(), ids.end()));
    }
}

// A request is done before whatever the client is asked after it, and before the client
// goes, whether or not its answer was ever taken.
TEST_F(SIDBBatchTest, ARequestIsDoneBeforeTheNextCallAndWhenItsClientGoes) {
    CSIDBClientApi api;
    connect(api);
    const uint64_t held = storeObject(api, 0xC1, 0x8800);
    CPrimaryRecord p = newObject(0xC1);
    p.Id = held;
    CSecondaryRecord s;
    s.AFileId = 77;
    s.AFileOffset = 123;
    uint32_t request = 0;
    ASSERT_EQ(0, api.AddReference(&p, &s, request));
    // Marked bad after the reference was asked for: the reference was taken first.
    const std::vector<uint64_t> bad = {held};
    ASSERT_EQ(0, api.StoreBadChunkInfo(nullptr, nullptr, &bad));
    ASSERT_EQ(0, api.GetAddReferenceResp(3600, request, &p, &s));
    EXPECT_EQ(held, s.PrimaryId);

    {
        CSIDBClientApi leaving;
        connect(leaving);
        CPrimaryRecord q = newObject(0xC2, 78, 9000);
        uint64_t h = 0;
        ASSERT_EQ(0, leaving.SubmitAsync(CSIDBClientApi::AsyncKind::QueryAndInsert, q, CSecondaryRecord(),
                                         kSIDBModeQueryAndInsert, h));
    }
    // Straight from the table: no read-back runs the requests first.
    vh::site::DbRow row;
    ASSERT_TRUE(site->db().QueryOne("SELECT COUNT(*) FROM sidb_references WHERE engine_id = ? AND afile_id = 78",
                                    {kEngine}, row));
    EXPECT_EQ(1, row.i(0));
}
