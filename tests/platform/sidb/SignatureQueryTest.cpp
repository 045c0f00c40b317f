// The signature query library stand-in: questions answered from a store of the temporary
// site, in order, in random batches, with the store's latency and injected failures.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "platform/base/TlByteOrder.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/sidb/SignatureQuery.h"
#include "platform/site/SiteDedup.h"
#include "platform/util/Clock.h"
#include "tests/support/SiteFixture.h"

namespace {

// SetUp makes the store under this id, and hold() and ready() connect by it. A test that passes
// another id, such as 99 below, reaches no store.
constexpr uint32_t kQueryEngine = 7;

// Signature and size depend on the byte alone, so the record stored by hold() and the one asked
// about by question() agree for the same byte. Byte 4 gives a signature filled with 0x04 and a
// size of 1004.
CPrimaryRecord QueryObject(unsigned char sigByte) {
    CPrimaryRecord p;
    p.Flags = 0x41;
    std::memset(p.Signature, sigByte, sizeof(p.Signature));
    p.Vol = 3;
    p.ChunkId = 900;
    p.AFileId = 40;
    p.Size = 1000u + sigByte;
    p.TagHdrs = 2;
    return p;
}

// The request id does not affect the lookup; it comes back in the answer, which is how the tests
// tell which question was answered.
SIDBQueryAndInsertSignaturesRequestParam question(uint32_t id, unsigned char sigByte) {
    SIDBQueryAndInsertSignaturesRequestParam r;
    r.RequestId = id;
    r.Primary = QueryObject(sigByte);
    r.Tail[0] = 1;
    return r;
}

class SignatureQueryTest : public vh::test::SiteFixture {
protected:
    void SetUp() override {
        SiteFixture::SetUp();
        vh::clk::SetScale(0);
        vh::site::DedupStoreSpec spec;
        spec.engineId = kQueryEngine;
        spec.copyIds = {group.copyId};
        spec.volumeIds = {lib.volumeIds[0]};
        vh::site::AddDedupStore(*site, spec);
        // Batching and statistics belong to the library and not to one query object, so they
        // outlast a test. Both are reset here because the tests below compare exact batch sizes
        // and counts.
        vh::sidb::SetSignatureQueryBatching(0, 0, false);
        vh::sidb::ResetSignatureQueryStats();
    }
    void TearDown() override {
        vh::sidb::SetSignatureQueryBatching(0, 0, false);
        vh::clk::Reset();
        SiteFixture::TearDown();
    }

    // Stores and commits objects with these signature bytes; their ids by byte.
    std::vector<uint64_t> hold(std::initializer_list<unsigned char> sigs) {
        CSIDBClientApi api;
        // The helpers that return a value check with EXPECT, since the ASSERT macros of GoogleTest
        // return without a value and compile only in void functions.
        EXPECT_EQ(0, api.ConnectByEngineId(kQueryEngine));
        std::vector<uint64_t> ids;
        for (unsigned char s : sigs) {
            CPrimaryRecord p = QueryObject(s);
            CSecondaryRecord sec;
            bool inserted = false;
            uint32_t value = 0;
            EXPECT_EQ(0, api.QueryAndInsert(&p, &sec, kSIDBModeQueryAndInsert, inserted, value));
            // The insert has put the new id into p, so the commit has to follow it. The ids are
            // collected in the order of the bytes given: hold({2, 4}) returns the id for byte 2
            // first.
            EXPECT_EQ(0, api.CommitPrimaryRecords({{p.Id, 0x100000000ull + s}}, true));
            ids.push_back(p.Id);
        }
        return ids;
    }

    // The factory returns a raw pointer that the caller owns. The query is already bound to the
    // test store when it is handed out, so a test can ask at once.
    std::unique_ptr<CSignatureQuery> ready() {
        std::unique_ptr<CSignatureQuery> q(GetSignatureQuery());
        EXPECT_NE(nullptr, q);
        _stSQueryInitParameters params;
        params.EngineId = kQueryEngine;
        params.TimeoutSec = 1800;
        EXPECT_EQ(0, q->Initialize(&params));
        return q;
    }

    // Sends one question per call with consecutive ids. The byte is id % 200 + 1, so id 0 asks for
    // byte 1, id 199 for byte 200, and id 200 for byte 1 again; it is never zero. An ASSERT that
    // fails here leaves only this helper, and the test goes on.
    void ask(CSignatureQuery& q, uint32_t first, unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            const uint32_t id = first + i;
            ASSERT_EQ(0, q.QuerySignaturesAsync({question(id, static_cast<unsigned char>(id % 200 + 1))}));
        }
    }
};

TEST_F(SignatureQueryTest, HeldAndNewSignaturesAreAnsweredInOrderWithTheStoresRecord) {
    const std::vector<uint64_t> ids = hold({2, 4});
    auto q = ready();
    // Bytes 2 and 4 are held while 1 and 3 are not, so new and known signatures alternate and an
    // answer given out of order would show.
    ASSERT_EQ(0, q->QuerySignaturesAsync({question(10, 1), question(11, 2), question(12, 3), question(13, 4)}));
    EXPECT_EQ(4u, q->GetOutstandingCount());

    std::vector<_SignatureRespParam> answers;
    ASSERT_EQ(0, q->GetPendingQuerySignaturesResponse(answers));
    ASSERT_EQ(4u, answers.size());
    EXPECT_EQ(0u, q->GetOutstandingCount());
    struct Want { uint32_t id; uint8_t inserted, status; uint64_t primaryId; };
    // A new signature is answered with Inserted 1, status 0 and no primary id; a held one with
    // Inserted 0, status 3 and the id of the stored primary. Question 11 asks for byte 2, so it
    // expects ids[0].
    const Want want[] = {{10, 1, 0, 0}, {11, 0, 3, ids[0]}, {12, 1, 0, 0}, {13, 0, 3, ids[1]}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(want[i].id, answers[i].RequestId());
        EXPECT_EQ(want[i].inserted, answers[i].Inserted);
        EXPECT_EQ(want[i].status, answers[i].Status);
        EXPECT_EQ(want[i].primaryId, answers[i].Primary.Id);
    }
    // One question asked and waited for, with nothing outstanding.
    _SignatureRespParam one;
    ASSERT_EQ(0, q->QuerySignatures(question(20, 4), one));
    EXPECT_EQ(20u, one.RequestId());
    EXPECT_EQ(ids[1], one.Primary.Id);
    // A question only looks: no primary was added and no reference counted for it.
    EXPECT_EQ(2u, vh::site::DedupPrimaries(*site, kQueryEngine).size());
    EXPECT_EQ(2u, vh::site::DedupReferences(*site, kQueryEngine).size());
}

TEST_F(SignatureQueryTest, ReadyAnswersComeInRandomBatchesEachOnceInOrder) {
    vh::sidb::SetSignatureQueryBatching(5, 42);
    auto q = ready();
    ask(*q, 0, 60);
    std::vector<_SignatureRespParam> answers;
    std::set<size_t> batchSizes;
    // Each poll appends to the vector, so the growth since the last poll is the batch size. The
    // limit of 1000 polls ends the loop if answers stop coming; at no more than 5 a poll, 60
    // answers take at least 12.
    for (int polls = 0; answers.size() < 60 && polls < 1000; ++polls) {
        const size_t before = answers.size();
        ASSERT_EQ(0, q->GetQuerySignaturesResponse(answers));
        batchSizes.insert(answers.size() - before);
        EXPECT_LE(answers.size() - before, 5u);
    }
    ASSERT_EQ(60u, answers.size());
    for (uint32_t i = 0; i < 60; ++i) EXPECT_EQ(i, answers[i].RequestId());
    EXPECT_GE(batchSizes.size(), 3u) << "batches of varying size";

    // The same seed gives the same batches.
    auto again = [&](uint64_t seed) {
        // The seed is set again and a new query made for each run, so that both runs start from
        // the same state. The whole sequence of sizes is compared, not just the total.
        vh::sidb::SetSignatureQueryBatching(5, seed);
        auto r = ready();
        ask(*r, 0, 20);
        std::vector<size_t> sizes;
        std::vector<_SignatureRespParam> got;
        while (got.size() < 20) {
            const size_t before = got.size();
            EXPECT_EQ(0, r->GetQuerySignaturesResponse(got));
            sizes.push_back(got.size() - before);
        }
        return sizes;
    };
    EXPECT_EQ(again(7), again(7));
}

TEST_F(SignatureQueryTest, AnswersWaitForTheStoresLatency) {
    vh::site::DedupLatency latency;
    latency.fixedMs = 500;
    vh::site::SetDedupLatency(*site, kQueryEngine, latency);
    vh::clk::SetScale(1);
    auto q = ready();
    ask(*q, 0, 3);
    std::vector<_SignatureRespParam> answers;
    ASSERT_EQ(0, q->GetQuerySignaturesResponse(answers));
    EXPECT_TRUE(answers.empty()) << "nothing is ready before the latency";
    // The step of 600 goes past the fixed latency of 500, so all three answers are due. One poll
    // takes them all because SetUp left batching at 0.
    vh::clk::Advance(600);
    ASSERT_EQ(0, q->GetQuerySignaturesResponse(answers));
    EXPECT_EQ(3u, answers.size());
}

TEST_F(SignatureQueryTest, InjectedFailuresLeaveTheQueryConsistent) {
    // The factory.
    site->SetFault("sigquery.create", 1);
    EXPECT_EQ(nullptr, GetSignatureQuery());

    // The initialisation: 12 (not available here) and a store that does not exist.
    {
        std::unique_ptr<CSignatureQuery> q(GetSignatureQuery());
        _stSQueryInitParameters params;
        params.EngineId = kQueryEngine;
        site->SetFault("sigquery.init", kSigQueryNotAvailable);
        EXPECT_EQ(kSigQueryNotAvailable, q->Initialize(&params));
        EXPECT_FALSE(q->IsInitialized());
        // The same object is tried again after the failed initialisation. With the fault used up,
        // the call gets as far as looking for store 99. Neither failure leaves the query
        // initialised, so the question after it is refused.
        params.EngineId = 99;
        EXPECT_EQ(kSIDBErrStoreNotFound, q->Initialize(&params));
        EXPECT_EQ(kSigQueryNotInitialized, q->QuerySignaturesAsync({question(1, 1)}));
    }

    // A refused sending sends nothing; a failed take keeps the answers outstanding.
    auto q = ready();
    site->SetFault("sigquery.query", 53021);
    EXPECT_EQ(53021, q->QuerySignaturesAsync({question(1, 1), question(2, 2)}));
    EXPECT_EQ(0u, q->GetOutstandingCount());
    ask(*q, 3, 2);
    std::vector<_SignatureRespParam> answers;
    site->SetFault("sigquery.response", 53042);
    EXPECT_EQ(53042, q->GetQuerySignaturesResponse(answers));
    site->SetFault("sigquery.pending", 53090);
    EXPECT_EQ(53090, q->GetPendingQuerySignaturesResponse(answers));
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(2u, q->GetOutstandingCount());
    // No resending is needed after the two failed takes. The answers are those to questions 3 and
    // 4, so the first id is 3; the refused questions 1 and 2 never appear.
    EXPECT_EQ(0, q->GetPendingQuerySignaturesResponse(answers));
    ASSERT_EQ(2u, answers.size());
    EXPECT_EQ(3u, answers[0].RequestId());
}

TEST_F(SignatureQueryTest, ReleaseDropsOutstandingQuestionsAndStatsCountTheObjects) {
    {
        auto q = ready();
        ask(*q, 0, 4);
        EXPECT_EQ(0, q->Release());
        EXPECT_EQ(0u, q->GetOutstandingCount());
        std::vector<_SignatureRespParam> answers;
        EXPECT_EQ(kSigQueryNotInitialized, q->GetPendingQuerySignaturesResponse(answers));
        // Release ends the use of the query but not the object, which counts as alive until the
        // unique_ptr deletes it at the end of the block. The final statistics are therefore read
        // outside it.
        EXPECT_EQ(1, vh::sidb::GetSignatureQueryStats().alive);
    }
    const vh::sidb::SignatureQueryStats s = vh::sidb::GetSignatureQueryStats();
    EXPECT_EQ(0, s.alive);
    EXPECT_EQ(1, s.made);
    EXPECT_EQ(1, s.initialized);
    EXPECT_EQ(1, s.released);
    // Questions are counted when asked, so the four that Release dropped still count.
    EXPECT_EQ(4, s.questions);
}

TEST_F(SignatureQueryTest, BuildsTheClientSideSignatureTagInNetworkOrder) {
    const std::vector<uint64_t> ids = hold({9});
    auto q = ready();
    ASSERT_EQ(0, q->QuerySignaturesAsync({question(5, 9)}));
    std::vector<_SignatureRespParam> answers;
    ASSERT_EQ(0, q->GetPendingQuerySignaturesResponse(answers));
    ASSERT_EQ(1u, answers.size());

    char header[96];
    ASSERT_EQ(0, q->BuildSignatureTagHeader(77, header));
    // Eight bytes are compared for seven characters, so the terminating zero is checked too.
    EXPECT_EQ(0, std::memcmp(header, "TAGHD01", 8));
    uint32_t w = 0;
    // The word is copied out because a char buffer need not be aligned for a uint32_t.
    std::memcpy(&w, header + 32, 4);
    EXPECT_EQ(0x142u, TlNetToHost32(w));
    std::memcpy(&w, header + 36, 4);
    // The header announces 240 bytes of data, the size of the buffer filled below; one byte less
    // is refused at the end.
    EXPECT_EQ(240u, TlNetToHost32(w));
    std::memcpy(&w, header + 48, 4);
    EXPECT_EQ(77u, TlNetToHost32(w));

    char data[240];
    ASSERT_EQ(0, q->BuildCLDedupSignatureData(answers[0], data, sizeof(data)));
    SIDBQueryAndInsertSignaturesResponseParam r;
    std::memcpy(&r, data, sizeof(r));
    EXPECT_EQ(3u, r.Status);
    EXPECT_EQ(0u, r.ModeAndFlags) << "the request id stays inside the library: a writer reads this word as a mode";
    // The primary's fields are in network order within the tag data and must be converted before
    // they are compared.
    ConvertToHostByteOrder(&r.Primary);
    EXPECT_EQ(ids[0], r.Primary.Id);
    EXPECT_EQ(answers[0].Primary.ObjectOffset, r.Primary.ObjectOffset);
    EXPECT_NE(0, q->BuildCLDedupSignatureData(answers[0], data, 239));

    // The high-latency first tag carries the commit threshold alone.
    ASSERT_EQ(0, q->BuildFirstTagData(4196, data, sizeof(data)));
    std::memcpy(&r, data, sizeof(r));
    EXPECT_EQ(4196u, TlNetToHost32(r.CommitThreshold));
    // The buffer still held the answer with status 3, so a zero here shows that the earlier
    // contents were overwritten.
    EXPECT_EQ(0u, r.Status);
}

}  // namespace
