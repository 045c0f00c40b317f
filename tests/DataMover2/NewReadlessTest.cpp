// Readless copy through the signature query: the mover's side. Links are asked about at
// the destination's store and served back, once each and in the order they were met,
// whatever batches the answers come in; failures reach the job manager by the readless
// pending-reason table; the media manager's option bits decide whether a copy is
// readless; the query object never outlives its use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "DataMover2/AsyncLinkCheckMsg.h"
#include "platform/base/TlByteOrder.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/sidb/SignatureQuery.h"
#include "platform/site/SiteDedup.h"
#include "platform/site/SiteDedupInfo.h"
#include "tests/support/DedupMoverFixture.h"

namespace vh {
namespace test {
namespace {

using ::testing::HasSubstr;

// The mover's questions go to this engine, and SetUp adds a store for it. The links themselves
// carry DedupSiteFixture::kEngineId, so the two ids play different parts in a test.
constexpr uint32_t kAskedDestEngine = 9;
constexpr int kDestCopy = 77;
// Job message codes are written in the tests as this base plus a small number: error 53042, for
// instance, is expected as kMsgBase + 203.
constexpr int kMsgBase = 0x52000000;

// A mover put by hand into the reading, readless state that the signature query code works on, so
// a test can call its steps directly. The using-declarations make inherited members public here,
// letting tests set the limits and look into the question and answer lists.
class ReadlessMover : public DedupTestMover {
public:
    ReadlessMover() : DedupTestMover(false, false) {
        m_eMode = DM_MODE_READ;
        m_bReadlessMode = true;
        m_bNewReadless = true;
        m_uCurEngineId = kAskedDestEngine;
        m_nSecondCopyId = kDestCopy;
        m_jobContext.jobId = DedupMoverTest::kJobId;
        m_iCurArchFileId = 41;
    }
    using DataMoverBase::m_bQuit;
    using DataMoverBase::m_nPendingReason;
    using DataMoverBase::m_nSecondCopyId;
    using DataMoverSingleInstancer::m_bHighLatency;
    using DataMoverSingleInstancer::m_bNewReadless;
    using DataMoverSingleInstancer::m_bReadlessMode;
    using DataMoverSingleInstancer::m_bSigQueryReady;
    using DataMoverSingleInstancer::m_bUseCacheDB;
    using DataMoverSingleInstancer::m_lstQueryProps;
    using DataMoverSingleInstancer::m_lstSigResponses;
    using DataMoverSingleInstancer::m_pSignatureQuery;
    using DataMoverSingleInstancer::m_uHLCommitThreshold;
    using DataMoverSingleInstancer::m_uLookAheadLinkSlots;
    using DataMoverSingleInstancer::m_uPendingSigQueries;
};

// One link unit as the tag reader meets it in the chunk metadata file (network order).
struct MetaLinkUnit {
    // Tag and link are passed to SubmitLinkForSignatureQuery as two pointers, the tag as raw
    // bytes, so one unit holds both for the length of the call.
    _PIPE_LINE_TAG_HEADER tag;
    SILinkHdr link;
};

// Builds the same record for the same n each time, which is how linkUnit and destinationHolds come
// to mean the same object. The low 16 bits of n go into the first two signature bytes, so
// signatures differ for n up to 65535. For n = 300 the bytes are 0x2C and 0x01, the size is 4396
// and the id 1300.
CPrimaryRecord objectRecord(unsigned n) {
    CPrimaryRecord p;
    p.Flags = 0x42;
    // Clears the bytes not set below; left as they were, two calls with the same n could give
    // different signatures and a held object would not be found.
    std::memset(p.Signature, 0, sizeof(p.Signature));
    p.Signature[0] = static_cast<unsigned char>(n);
    p.Signature[1] = static_cast<unsigned char>(n >> 8);
    p.Signature[63] = 0xC3;
    p.Vol = 2;
    p.ChunkId = 500;
    p.AFileId = 41;
    p.Size = 4096 + n;
    p.TagHdrs = 1;
    p.LogicalSize = 4096 + n;
    p.Id = 1000 + n;
    return p;
}

// Fills the unit in host order first and turns it into network order at the end. Version and
// Secondary are not set here, just converted from what the link object starts with.
MetaLinkUnit linkUnit(unsigned n) {
    MetaLinkUnit u;
    std::memset(&u.tag, 0, sizeof(u.tag));
    std::memcpy(u.tag.magic, PIPE_LINE_TAG_MAGIC, sizeof(PIPE_LINE_TAG_MAGIC));
    u.tag.buf_type = TlHostToNet32(PL_DM_SI_LINK);
    u.tag.buf_size = TlHostToNet32(SI_LINK_RECORD_SIZE);
    // The sequence number is the link's number. It comes back in the served message's tag, and the
    // tests check the serving order by it.
    u.tag.seq_no = TlHostToNet64(n);
    u.link.Primary = objectRecord(n);
    u.link.EngineId = DedupSiteFixture::kEngineId;
    // The conversion works in place, so it must follow the copy of the host-order record and run
    // once: a second call would swap the fields back.
    ConvertByteOrder(&u.link.Primary);
    ConvertByteOrder(&u.link.Secondary);
    u.link.Version = TlHostToNet32(u.link.Version);
    u.link.EngineId = TlHostToNet32(u.link.EngineId);
    return u;
}

// What the reader got for one served answer.
struct Served {
    // Already converted to host order by serveOne, so it compares directly with the link number.
    uint64_t seq = 0;
    bool held = false;
    // For a held object this is the id in the destination's store; for one not held it is the
    // link's own id, 1000 + n.
    uint64_t primaryId = 0;
};

class NewReadlessTest : public DedupMoverTest {
protected:
    // Adds the second store, the one the movers ask, and puts batching and counters back to a
    // known state, since several tests compare exact numbers of live and released queries.
    void SetUp() override {
        DedupMoverTest::SetUp();
        // A fatal assertion in the base SetUp leaves just that function, so it has to be checked
        // here before site is used.
        if (HasFatalFailure()) return;
        vh::site::DedupStoreSpec spec;
        spec.engineId = kAskedDestEngine;
        spec.copyIds = {kDestCopy};
        vh::site::AddDedupStore(*site, spec);
        vh::sidb::SetSignatureQueryBatching(0, 0, false);
        vh::sidb::ResetSignatureQueryStats();
    }
    void TearDown() override {
        // Batching is set through a free function and not on the site, so it is reset here to keep
        // one test's seed from reaching the next.
        vh::sidb::SetSignatureQueryBatching(0, 0, false);
        DedupMoverTest::TearDown();
    }

    // The destination holds (committed) the objects numbered in `which`; their ids there.
    std::vector<uint64_t> destinationHolds(const std::vector<unsigned>& which) {
        // Inserts and commits each object in turn and returns the ids in the order of `which`, so
        // a caller can walk both lists side by side.
        CSIDBClientApi api;
        EXPECT_EQ(0, api.ConnectByEngineId(kAskedDestEngine));
        std::vector<uint64_t> ids;
        for (unsigned n : which) {
            CPrimaryRecord p = objectRecord(n);
            CSecondaryRecord s;
            bool inserted = false;
            uint32_t value = 0;
            // The record goes in by pointer, and the id used below is read from it after this
            // call; callers compare served ids with that value and not with 1000 + n.
            EXPECT_EQ(0, api.QueryAndInsert(&p, &s, kSIDBModeQueryAndInsert, inserted, value));
            EXPECT_EQ(0, api.CommitPrimaryRecords({{p.Id, 0x200000000ull + n}}, true));
            ids.push_back(p.Id);
        }
        return ids;
    }

    // Serves one answer as the tag reader does: 1 served, 0 none, -1 failed.
    static int serveOne(ReadlessMover& m, std::vector<Served>& out) {
        // Starts as null so that the check below can tell that no message is handed out when
        // nothing is ready or the check failed. An entry is added to `out` for result 1 alone, so
        // its size is the number of answers served.
        CAsyncLinkCheckMsg* msg = nullptr;
        const int rc = m.CheckSignatureQueryresponse(msg);
        if (rc == 1) {
            EXPECT_NE(nullptr, msg);
            Served s;
            s.seq = TlNetToHost64(msg->m_TagHdr.seq_no);
            s.held = msg->uExists != 0;
            s.primaryId = msg->m_QueryRec.Id;
            out.push_back(s);
        } else {
            EXPECT_EQ(nullptr, msg);
        }
        return rc;
    }

    // The reader's protocol over `count` links: each link is submitted and a ready
    // answer is served before the next one is read; at the end every pending answer is
    // served while the flush mark says more are due.
    static std::vector<Served> readLinks(ReadlessMover& m, unsigned count) {
        std::vector<Served> out;
        for (unsigned n = 0; n < count; ++n) {
            // The unit lives for one turn of the loop while its answer may be served several turns
            // later, so the mover has to keep what it needs from the tag and the link.
            MetaLinkUnit u = linkUnit(n);
            EXPECT_EQ(0, m.SubmitLinkForSignatureQuery(reinterpret_cast<char*>(&u.tag), &u.link));
            // The limit must hold right after each submit: the number of outstanding questions may
            // reach the look-ahead slots but not pass them.
            EXPECT_LE(m.m_uPendingSigQueries, m.m_uLookAheadLinkSlots);
            // Zero is fine here, as the answer may not have arrived yet; a negative result is a
            // failure.
            EXPECT_GE(serveOne(m, out), 0);
        }
        // The flush mark is asked before each serving and ends the loop when nothing is due. The
        // guard stops the loop after 10000 turns, so a mark that never clears shows up as a failed
        // count in the caller instead of a hang.
        for (int guard = 0; m.MarkSignatureQueryForFlush() && guard < 10000; ++guard) EXPECT_GE(serveOne(m, out), 0);
        return out;
    }
};

// Runs 100 links through 16 look-ahead slots with three batching seeds. The store is filled once
// and shared, while each seed gets a fresh mover, so the served sequence must come out the same
// each time.
TEST_F(NewReadlessTest, EveryLinkIsServedOnceInOrderWhateverTheBatches) {
    std::vector<unsigned> held;
    for (unsigned n = 0; n < 100; ++n)
        if (n % 10 < 7) held.push_back(n);   // the destination holds 70 %
    const std::vector<uint64_t> ids = destinationHolds(held);
    const std::set<unsigned> heldSet(held.begin(), held.end());

    for (uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        vh::sidb::SetSignatureQueryBatching(7, seed);
        ReadlessMover m;
        m.m_uLookAheadLinkSlots = 16;
        bool newReadless = true;
        ASSERT_EQ(0, m.InitializeSignatureQuery(newReadless));
        ASSERT_TRUE(newReadless);
        const std::vector<Served> out = readLinks(m, 100);
        ASSERT_EQ(100u, out.size());
        // `ids` has entries for held objects alone, so k moves on just for those. Objects 0 to 6
        // use ids[0] to ids[6], 7 to 9 are skipped, and object 10 uses ids[7].
        size_t k = 0;
        for (unsigned n = 0; n < 100; ++n) {
            EXPECT_EQ(n, out[n].seq);
            EXPECT_EQ(heldSet.count(n) == 1, out[n].held) << n;
            if (heldSet.count(n)) {
                EXPECT_EQ(ids[k++], out[n].primaryId) << "the destination's record";
            }
        }
        // Both lists must be drained: an entry left over would be a question without its answer or
        // an answer that was never served.
        EXPECT_TRUE(m.m_lstQueryProps.empty());
        EXPECT_TRUE(m.m_lstSigResponses.empty());
    }
}

// Fills all 8 slots without serving in between, then serves once. With the slots full the mover
// has to wait for the answers, and it collects all 8: one is handed out and 7 stay in the response
// list.
TEST_F(NewReadlessTest, AFullSetOfOutstandingQuestionsIsCollectedBeforeOneIsServed) {
    vh::site::DedupLatency latency;
    latency.fixedMs = 50;
    vh::site::SetDedupLatency(*site, kAskedDestEngine, latency);
    ReadlessMover m;
    m.m_uLookAheadLinkSlots = 8;
    bool newReadless = true;
    ASSERT_EQ(0, m.InitializeSignatureQuery(newReadless));
    for (unsigned n = 0; n < 8; ++n) {
        MetaLinkUnit u = linkUnit(n);
        ASSERT_EQ(0, m.SubmitLinkForSignatureQuery(reinterpret_cast<char*>(&u.tag), &u.link));
    }
    EXPECT_EQ(8u, m.m_uPendingSigQueries);
    std::vector<Served> out;
    ASSERT_EQ(1, serveOne(m, out));
    EXPECT_EQ(0u, m.m_uPendingSigQueries) << "every outstanding answer was collected";
    EXPECT_EQ(7u, m.m_lstSigResponses.size());
    EXPECT_EQ(0u, out[0].seq);
    // Collected answers still count as due: the reader serves them before it goes on.
    EXPECT_TRUE(m.MarkSignatureQueryForFlush());
}

// An object counts as held when Inserted is 0 or Status is 3. So inserted 1 with status 3 is held,
// while inserted 1 with status 0 or 2 is not.
TEST_F(NewReadlessTest, HeldIsInsertedZeroOrStatusThree) {
    ReadlessMover m;   // no query: the answers put in the list below are served as they are
    struct Case { uint8_t inserted, status; bool held; };
    const Case cases[] = {{0, 0, true}, {0, 3, true}, {1, 3, true}, {1, 0, false}, {1, 2, false}};
    uint32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(id);
        // The question must be queued under the same request id as the answer, since an answer
        // without its question makes the check fail. Each pass queues one pair and serves it, so
        // the cases do not mix.
        _QueryMessageProp prop;
        prop.RequestId = id;
        m.m_lstQueryProps.push_back(prop);
        _SignatureRespParam a;
        a.SetRequestId(id);
        a.Inserted = c.inserted;
        a.Status = c.status;
        m.m_lstSigResponses.push_back(a);
        CAsyncLinkCheckMsg* msg = nullptr;
        ASSERT_EQ(1, m.CheckSignatureQueryresponse(msg));
        EXPECT_EQ(c.held ? 1u : 0u, msg->uExists);
        ++id;
    }
}

// The lone answer has request id 5 and the question list is empty. The check fails without a
// message, yet takes the answer off the list, so it is not met again on the next call.
TEST_F(NewReadlessTest, AnAnswerWithoutItsQuestionFailsTheCheck) {
    ReadlessMover m;
    _SignatureRespParam a;
    a.SetRequestId(5);
    m.m_lstSigResponses.push_back(a);
    CAsyncLinkCheckMsg* msg = nullptr;
    EXPECT_EQ(-1, m.CheckSignatureQueryresponse(msg));
    EXPECT_EQ(nullptr, msg);
    EXPECT_TRUE(m.m_lstSigResponses.empty());
}

// Without a ready query every link is read as not held, in its turn, and the reader
// never waits: a synthetic full, and a query whose initialisation failed.
TEST_F(NewReadlessTest, WithoutAReadyQueryEveryLinkIsReadAsNotHeld) {
    // Objects 1 to 3 really are in the destination's store, so reading them as not held below
    // shows that the store was not consulted.
    destinationHolds({1, 2, 3});
    vh::site::JobSpec synth;
    synth.jobId = 2002;
    synth.opType = 14;
    synth.client = kClient;
    site->AddJob(synth);

    struct Case { const char* name; int64_t jobId; const char* fault; int code; int initResult; };
    const Case cases[] = {
        {"synthetic full", 2002, nullptr, 0, 0},
        {"initialisation failed", kJobId, "sigquery.init", 53042, -1},
        {"no query object", kJobId, "sigquery.create", 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Faults belong to the site, which the cases share, so the previous case's fault is
        // removed before this one's is set.
        site->ClearFaults();
        if (c.fault) site->SetFault(c.fault, c.code);
        ReadlessMover m;
        m.m_jobContext.jobId = c.jobId;
        bool newReadless = true;
        EXPECT_EQ(c.initResult, m.InitializeSignatureQuery(newReadless));
        // The flag stays on in all three cases, even where the initialisation returns -1. Links
        // still travel through the new readless path, just without a query behind it.
        EXPECT_TRUE(newReadless);
        EXPECT_EQ(nullptr, m.m_pSignatureQuery);
        const std::vector<Served> out = readLinks(m, 6);
        ASSERT_EQ(6u, out.size());
        for (unsigned n = 0; n < 6; ++n) {
            EXPECT_EQ(n, out[n].seq);
            EXPECT_FALSE(out[n].held);
            EXPECT_EQ(1000u + n, out[n].primaryId) << "the link's own record";
        }
        // Nothing may remain due once the six links are served, or the reader would go on asking
        // for answers.
        EXPECT_FALSE(m.MarkSignatureQueryForFlush());
    }
    EXPECT_EQ(0, vh::sidb::GetSignatureQueryStats().alive);
}

// This code is not treated as a failure: the call returns 0, no error is recorded, and the caller
// learns from the cleared flag that the new readless way cannot be used. Compare error 53042
// above, which returns -1 and leaves the flag on.
TEST_F(NewReadlessTest, InitialisationAnswering12TurnsNewReadlessOff) {
    site->SetFault("sigquery.init", kSigQueryNotAvailable);
    ReadlessMover m;
    bool newReadless = true;
    EXPECT_EQ(0, m.InitializeSignatureQuery(newReadless));
    EXPECT_FALSE(newReadless);
    EXPECT_EQ(nullptr, m.m_pSignatureQuery);
    EXPECT_EQ(0, vh::sidb::GetSignatureQueryStats().alive) << "the unusable query was deleted";
    EXPECT_FALSE(m.m_bErrorOccured);
}

// Counts live and released queries over three endings: the mover's destruction, an explicit
// release called twice, and a failed initialisation. The inner scopes matter, because the mover's
// destructor must have run before the counters after them are read.
TEST_F(NewReadlessTest, TheQueryIsReleasedAndDeletedOnEveryPath) {
    {
        ReadlessMover m;
        bool on = true;
        ASSERT_EQ(0, m.InitializeSignatureQuery(on));
        EXPECT_EQ(1, vh::sidb::GetSignatureQueryStats().alive);
    }
    EXPECT_EQ(0, vh::sidb::GetSignatureQueryStats().alive);
    EXPECT_EQ(1, vh::sidb::GetSignatureQueryStats().released);
    {
        ReadlessMover m;
        bool on = true;
        ASSERT_EQ(0, m.InitializeSignatureQuery(on));
        EXPECT_EQ(0, m.UninitializeSignatureQuery());
        // A repeated release must succeed and do nothing; the final count of released queries
        // would otherwise be too high.
        EXPECT_EQ(0, m.UninitializeSignatureQuery());
        EXPECT_EQ(nullptr, m.m_pSignatureQuery);
        EXPECT_EQ(0, vh::sidb::GetSignatureQueryStats().alive);
    }
    {
        // An unknown store: the initialisation fails and the object goes at once.
        ReadlessMover m;
        m.m_uCurEngineId = 4242;
        bool on = true;
        EXPECT_EQ(-1, m.InitializeSignatureQuery(on));
        EXPECT_EQ(kSIDBErrStoreNotFound, m.getErrorCode());
        EXPECT_EQ(0, vh::sidb::GetSignatureQueryStats().alive);
    }
    // One release came from the destructor and one from the explicit calls. The query whose
    // initialisation failed was deleted without being released, so it adds nothing.
    EXPECT_EQ(2, vh::sidb::GetSignatureQueryStats().released);
}

// High latency is asked for in both cases. Without the cache database the initialisation turns it
// off and the threshold stays 4096; with it the mode is kept and the setting of 500 comes out as
// 600, in the mover and in the query alike.
TEST_F(NewReadlessTest, HighLatencyNeedsTheCacheDatabaseAndTakesTheThresholdSetting) {
    SetSetting("CLDEDUPSIDBCommitThreshold", 500);
    struct Case { bool cacheDB; bool highLatencyAfter; uint32_t threshold; };
    for (const Case& c : {Case{false, false, 4096}, Case{true, true, 600}}) {
        ReadlessMover m;
        m.m_bHighLatency = true;
        m.m_bUseCacheDB = c.cacheDB;
        bool on = true;
        ASSERT_EQ(0, m.InitializeSignatureQuery(on));
        EXPECT_EQ(c.highLatencyAfter, m.m_bHighLatency);
        EXPECT_EQ(c.threshold, m.m_uHLCommitThreshold);
        if (c.highLatencyAfter) {
            EXPECT_EQ(600u, m.m_pSignatureQuery->CommitThreshold());
        }
    }
}

// Fails first the sending and then the collecting, with one mover. Each failure must return -1,
// keep its own error code and report its own pending cause, the second one too although the mover
// has already failed.
TEST_F(NewReadlessTest, SendingAndCollectingFailuresFailTheReadAndReportTheCause) {
    ReadlessMover m;
    bool on = true;
    ASSERT_EQ(0, m.InitializeSignatureQuery(on));
    MetaLinkUnit u = linkUnit(1);
    site->SetFault("sigquery.query", 53021);
    EXPECT_EQ(-1, m.SubmitLinkForSignatureQuery(reinterpret_cast<char*>(&u.tag), &u.link));
    EXPECT_EQ(53021, m.getErrorCode());
    EXPECT_TRUE(m.m_lstQueryProps.empty()) << "nothing kept for a question not sent";

    // The same link goes through now without the fault being cleared, so the fault was used up by
    // the first call. A question is therefore outstanding when the collecting is made to fail.
    ASSERT_EQ(0, m.SubmitLinkForSignatureQuery(reinterpret_cast<char*>(&u.tag), &u.link));
    site->SetFault("sigquery.response", 53042);
    CAsyncLinkCheckMsg* msg = nullptr;
    EXPECT_EQ(-1, m.CheckSignatureQueryresponse(msg));
    EXPECT_EQ(nullptr, msg);
    EXPECT_EQ(53042, m.getErrorCode());

    std::vector<int> codes;
    for (const vh::site::PendingCauseRecord& p : site->PendingCauses()) codes.push_back(p.code);
    // By the pending-reason table, 53021 becomes message 182 and 53042 becomes 203, reported in
    // the order the failures happened.
    EXPECT_EQ((std::vector<int>{kMsgBase + 182, kMsgBase + 203}), codes);
    EXPECT_TRUE(m.m_bErrorOccured);
}

// The readless pending-reason table: the job message of each error number, and whether
// it is a failure of the destination's database (reported with the store's engine id)
// or of the cache database (reported as any pending reason of the mover).
TEST_F(NewReadlessTest, PendingReasonTable) {
    // `msg` is added to kMsgBase, so error 53001 gives 0x520000AC. The numbers follow no formula:
    // 53007 maps to 178 but 53013 to 177, and 53030 and 53044 share 205. Unlisted errors fall back
    // by range: 163 from 53001 to 53199, 161 from 53200 to 53224, and 147 outside both.
    struct Row { int error; int msg; bool db; };
    const Row rows[] = {
        {53001, 172, true}, {53002, 173, true}, {53004, 174, true}, {53005, 175, true},
        {53006, 176, true}, {53007, 178, true}, {53008, 179, true}, {53010, 180, true},
        {53011, 181, true}, {53013, 177, true}, {53021, 182, true}, {53023, 183, true},
        {53030, 205, true}, {53036, 184, true}, {53037, 198, true}, {53038, 199, true},
        {53039, 200, true}, {53040, 201, true}, {53041, 202, true}, {53042, 203, true},
        {53043, 204, true}, {53044, 205, true}, {53045, 206, true}, {53046, 207, true},
        {53047, 208, true}, {53048, 209, true}, {53049, 210, true}, {53090, 211, true},
        {53200, 185, false}, {53201, 186, false}, {53202, 187, false}, {53203, 188, false},
        {53204, 189, false}, {53205, 190, false}, {53206, 191, false}, {53207, 192, false},
        {53208, 193, false}, {53209, 194, false}, {53219, 195, false},
        // unlisted numbers of the database range, of the cache range, and the rest
        {53003, 163, true}, {53100, 163, true}, {53199, 163, true}, {53210, 161, false},
        {53215, 161, false}, {53224, 161, false}, {53000, 147, false}, {53225, 147, false},
        {53300, 147, false}, {12, 147, false}, {-1, 147, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.error);
        // The site keeps the causes of earlier rows, so each row is judged by how much the list
        // grows: by one for a database error, not at all for the others.
        const size_t before = site->PendingCauses().size();
        ReadlessMover m;
        m.SetPendingReasonReadless(r.error);
        EXPECT_EQ(kMsgBase + r.msg, m.m_nPendingReason);
        EXPECT_TRUE(m.m_bErrorOccured) << "the mover is failed";
        const std::vector<vh::site::PendingCauseRecord> causes = site->PendingCauses();
        if (r.db) {
            ASSERT_EQ(before + 1, causes.size());
            EXPECT_EQ(kMsgBase + r.msg, causes.back().code);
            EXPECT_EQ(300, causes.back().type);
            EXPECT_EQ(kJobId, causes.back().jobId);
            EXPECT_THAT(causes.back().args, HasSubstr(std::to_string(kAskedDestEngine)));
        } else {
            // The mover has no job client of its own here: only its failed state shows.
            EXPECT_EQ(before, causes.size());
        }
    }
}

// Breaks the report at two points, first when the job manager client is initialised and then when
// the cause is set. In both, the mover must still be marked failed and keep the reason, so that
// the loss of the report does not hide the error.
TEST_F(NewReadlessTest, ADatabaseFailureFailsTheMoverEvenWhenTheJobManagerCannotBeTold) {
    site->SetFault("jm.init", 1);
    ReadlessMover m;
    m.SetPendingReasonReadless(53042);
    EXPECT_TRUE(m.m_bErrorOccured);
    EXPECT_EQ(kMsgBase + 203, m.m_nPendingReason);
    EXPECT_TRUE(site->PendingCauses().empty());

    // The first fault has to go, or the second mover could stop at the initialisation again and
    // never reach the step under test.
    site->ClearFaults();
    site->SetFault("jm.setPendingCause", 1);
    ReadlessMover m2;
    m2.SetPendingReasonReadless(53090);
    EXPECT_TRUE(m2.m_bErrorOccured);
    EXPECT_EQ(kMsgBase + 211, m2.m_nPendingReason);
}

// The three errors take the three ways through the table: database range, cache range and the
// rest. Once the mover is quitting, none of them may mark it failed, store a reason or report a
// cause.
TEST_F(NewReadlessTest, AQuittingMoverSetsNoPendingCause) {
    for (int error : {53042, 53215, 53300}) {
        ReadlessMover m;
        m.m_bQuit = true;
        m.SetPendingReasonReadless(error);
        // This overload takes a finished message code and a copy id instead of an error number,
        // and must respect the quit flag as well.
        m.SetPendingReasonReadless(kMsgBase + 203, true, kDestCopy);
        EXPECT_FALSE(m.m_bErrorOccured);
        EXPECT_EQ(0, m.m_nPendingReason);
    }
    EXPECT_TRUE(site->PendingCauses().empty());
}

// The option bits of the destination store, as the media manager gives them, decide
// whether the copy is readless, whether it uses the cache database and of what size,
// and whether it runs in high-latency mode.
TEST_F(NewReadlessTest, OptionBitTable) {
    // Read from the rows: 0x800000 makes the copy readless, 0x40000000 adds the cache database and
    // 0x4 high latency. The last two count just when the copy is readless, and 0x100000 switches
    // everything off. The cache size is raised to at least 1024, so 200 and 0 both give 1024 while
    // 4096 is kept; without the cache database it is 0.
    struct Row { uint32_t options; uint32_t size; bool readless; uint32_t sizeOut; bool highLatency; };
    const Row rows[] = {
        {0, 5000, false, 0, false},
        {0x800000, 5000, true, 0, false},
        {0x800000 | 0x40000000, 200, true, 1024, false},
        {0x800000 | 0x40000000, 1024, true, 1024, false},
        {0x800000 | 0x40000000, 4096, true, 4096, false},
        {0x800000 | 0x4, 4096, true, 0, true},
        {0x800000 | 0x40000000 | 0x4, 0, true, 1024, true},
        {0x100000 | 0x800000, 4096, false, 0, false},
        {0x100000 | 0x800000 | 0x40000000 | 0x4, 4096, false, 0, false},
        {0x40000000 | 0x4, 4096, false, 0, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.options);
        vh::site::DedupCopyInfo info;
        info.optionBits = r.options;
        info.cacheDBSize = r.size;
        info.propertyWord = 0x5A5A;
        vh::site::SetDedupCopyInfo(*site, kDestCopy, info);
        ReadlessMover m;
        // The outputs start as the opposite of what is expected, and the size as 12345, so an
        // output the call forgets to write fails the row.
        bool readless = !r.readless, highLatency = !r.highLatency;
        uint32_t size = 12345, property = 0;
        ASSERT_EQ(0, m.useReadlessDedupe(kJobId, kDestCopy, 3, readless, size, highLatency, property));
        EXPECT_EQ(r.readless, readless);
        EXPECT_EQ(r.sizeOut, size);
        EXPECT_EQ(r.highLatency, highLatency);
        // The property word is passed through in all rows, including those where the copy is not
        // readless.
        EXPECT_EQ(0x5A5Au, property);
    }
}

// Fails the media manager at its initialisation and then at the query itself. `readless` goes in
// as true and must come back false, so a caller that looks at the flag does not start a readless
// copy on an unanswered question.
TEST_F(NewReadlessTest, UseReadlessDedupeFailsWhenTheMediaManagerCannotAnswer) {
    for (const char* fault : {"mm.MLMMessageInstance.Init", "mm.getDedupInfo"}) {
        SCOPED_TRACE(fault);
        site->ClearFaults();
        site->SetFault(fault, 68001);
        ReadlessMover m;
        bool readless = true, highLatency = true;
        uint32_t size = 0, property = 0;
        EXPECT_EQ(-1, m.useReadlessDedupe(kJobId, kDestCopy, 3, readless, size, highLatency, property));
        EXPECT_FALSE(readless);
    }
    EXPECT_TRUE(ReadlessMover().IsReadlessEnabled());
}

}  // namespace
}  // namespace test
}  // namespace vh
