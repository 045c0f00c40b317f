#pragma once
// The look-ahead block reader driven the way the read-ahead thread drives it, for tests of
// its runs and slots: containers of a chunk folder written by the store fixtures, cache
// entries opened for a simulated manager, links turned into blocks of a batch, the batch
// read, and the blocks' bytes taken from their slots the way the consumer takes them.
#include "DataMover2/SfileMultiBlkRdr.h"

#include "MediaFileSystem/SimulatedIoMgr.h"
#include "include/SIDB/SILinkHdr.h"
#include "platform/base/TlAssert.h"
#include "platform/base/TlFaults.h"
#include "tests/MediaFileSystem/SIFileFixture.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace vh {
namespace test {

constexpr unsigned int kSlot = 131072;
// Bytes of an object beyond its data: the two framing tags.
constexpr int kFraming = 192;

enum class Kind { Ovl, NonOvl };

inline EIoMgrType TypeOf(Kind kind) { return kind == Kind::Ovl ? IOMGR_SIMULATED_OVL : IOMGR_SIMULATED_NONOVL; }

inline std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
    return info.param == Kind::Ovl ? "overlapped" : "non_overlapped";
}

// What a consumer made of one block.
struct BlockRead {
    bool ok = false;
    int error = 0;    // the block's or its container's kind
    int mmError = 0;
    std::string bytes;
};

class SfileRunsTest : public SIFileTest {
protected:
    void SetUp() override {
        SIFileTest::SetUp();
        g_nLookAheadDebugLvl = 1;
        vh::base::ResetTlAssertFailureCount();
        ASSERT_EQ(0, rdr.Init(&logDef, nullptr));
    }
    void TearDown() override {
        vh::base::SetSimIoReadDelayMs(0);
        vh::base::SetSimIoSubmitFault(0, 0);
        ReleaseAll();
        EXPECT_EQ(0, rdr.DeInit());
        extraMgr.reset();
        SIFileTest::TearDown();
        EXPECT_EQ(0u, vh::base::TlAssertFailureCount()) << "an invariant of the block reader failed";
    }

    // An entry of the cache for container `n`, opened for `type` the way the cache opens
    // it: a file object for reading (the overlapped manager reads by path, but reads the
    // compaction map through it).
    SFileInfoCached* Entry(unsigned int n, EIoMgrType type) {
        SFileInfoCached* e = new SFileInfoCached(&logDef);
        e->m_uMountPathId = 21;
        e->m_uVolumeId = kVol;
        e->m_ullChunkId = kChunk;
        e->m_iSfileNum = static_cast<int>(n);
        e->m_sSfilePath = Container(n);
        e->m_FSInitParams = params;
        e->m_pIoMgr = rdr.GetIoMgr(type);
        EXPECT_NE(nullptr, e->m_pIoMgr);
        if (e->m_pIoMgr != nullptr) {
            e->m_pIoMgr->SetFSInitParams(params);
            EXPECT_FALSE(e->m_pIoMgr->OpenForAsyncRead(e->m_sSfilePath.c_str(), e->m_FSInitParams, &e->m_pFileIfc).IsError());
        }
        TlCriticalSectionLock lock(&rdr.m_csLock);
        rdr.m_lstActive.push_back(e);
        return e;
    }

    // The block of a link to the object at `logical` in `e` occupying `bytes` bytes (its
    // framing tags included), added to the batch when it is new, as the link reader does.
    // The test holds the link (released at the end) unless `hold` is false.
    SSfileBlock* Link(SfileBatchMap& batch, SFileInfoCached* e, uint64_t logical, size_t bytes, bool hold = true) {
        SILinkHdr link;
        link.Primary.MountPathId = e->m_uMountPathId;
        link.Primary.Vol = e->m_uVolumeId;
        link.Primary.ChunkId = e->m_ullChunkId;
        link.Primary.ObjectOffset = (static_cast<uint64_t>(e->m_iSfileNum) << 32) | logical;
        link.Primary.Size = bytes - kFraming;
        link.Primary.Id = 1000 + logical;
        bool found = false;
        SSfileBlock* b = rdr.AddBlockInCache(e, &link, found);
        if (hold) held.push_back(b);
        SFileInfo& info = batch[e->m_ullChunkId][e->m_iSfileNum];
        info.m_pCachedInfo = e;
        if (!found && !e->HasError()) {
            info.AddRequiredBlock(b);
            rdr.StartReadCompactionMap(info);
        }
        return b;
    }

    // The end of a batch: runs built and read.
    int ReadBatch(SfileBatchMap& batch) {
        EXPECT_EQ(0, rdr.PopulateSfileRunInfo(batch));
        return rdr.ReadAheadAllChunkRuns(batch);
    }

    // What the consumer does with a block: wait for each slot in turn and copy from the
    // block's place in the first slot, then from the start of each next one.
    static BlockRead Consume(SSfileBlock* b) {
        BlockRead r;
        const SFileInfoCached* e = b->GetSFileInfo();
        r.error = b->m_iBlkError != 0 ? b->m_iBlkError : e->m_iError;
        r.mmError = b->m_iBlkError != 0 ? b->m_iBlkMMError : e->m_iMMError;
        if (r.error != 0 || r.mmError != 0) return r;
        const size_t size = static_cast<size_t>(b->m_iSizeWithHdrs);
        for (size_t i = 0; i < b->m_vSlots.size() && r.bytes.size() < size; ++i) {
            IoSlot* s = b->m_vSlots[i];
            if (s->WaitForIO(true) != 0 || s->status.IsError()) return r;
            const uint64_t from = i == 0 ? b->m_ullPhysicalOffset - s->llOffset : 0;
            if (s->llBytesRead <= static_cast<long long>(from)) return r;
            const size_t take = std::min<size_t>(static_cast<size_t>(s->llBytesRead - from), size - r.bytes.size());
            r.bytes.append(s->pBuffer + from, take);
        }
        r.ok = r.bytes.size() == size;
        return r;
    }

    void Release(SSfileBlock* b) {
        auto it = std::find(held.begin(), held.end(), b);
        ASSERT_NE(held.end(), it);
        held.erase(it);
        rdr.ReleaseBlock(b);
    }
    void ReleaseAll() {
        for (SSfileBlock* b : held) rdr.ReleaseBlock(b);
        held.clear();
    }

    CAsyncIoManager2* Mgr(EIoMgrType type) { return rdr.GetIoMgr(type); }

    // `objects` written back to back into container `n` from offset 128.
    std::vector<uint64_t> WriteContainer(unsigned int n, const std::vector<std::string>& objects) {
        std::vector<uint64_t> offsets;
        WriteBytes(Container(n), ContainerBytes(objects, &offsets));
        return offsets;
    }

    CSfileMultiBlkRdr rdr;
    std::vector<SSfileBlock*> held;  // links the test holds
    // A manager of the test's own, taken down after the reader has given its slots back.
    std::unique_ptr<CAsyncIoManager2> extraMgr;
};

}  // namespace test
}  // namespace vh
