// The container block cache with its blocks read: batches of links from a real backup
// resolved, read through the simulated non-overlapped manager's slots and released by a
// consumer, as the read-ahead thread and the mover do. Missing and locked containers go
// through the whole open path; a long restore that keeps coming back to one container
// keeps its slot pool bounded without a purge limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "DataMover2/SfileMultiBlkRdr.h"
#include "MediaFileSystem/SimulatedIoMgr.h"
#include "tests/support/ChildRecordLock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SfileBlockFixture.h"

namespace vh {
namespace test {
namespace {

// One batch of links as the read-ahead thread builds it.
struct Batch {
    SfileBatchMap map;
    std::vector<SSfileBlock*> blocks;
    std::vector<int> results;  // of GetSfileHandleInfo, per new container
};

class SfileBlockRead : public SfileBlockTest {
protected:
    // Resolves one link into the batch: the first link into a container asks for its
    // entry, later ones add to it; a block new to the cache is listed for reading.
    static void Resolve(CSfileMultiBlkRdr& rdr, Batch& b, SILinkHdr link) {
        const unsigned long long chunk = link.Primary.ChunkId;
        const int number = static_cast<int>(link.Primary.ObjectOffset >> 32);
        auto& byNumber = b.map[chunk];
        SFileInfoCached* entry = nullptr;
        SSfileBlock* blk = nullptr;
        bool found = false;
        auto it = byNumber.find(number);
        if (it == byNumber.end()) {
            b.results.push_back(rdr.GetSfileHandleInfo(&link, entry, blk, found));
            byNumber[number].m_pCachedInfo = entry;
        } else {
            entry = it->second.m_pCachedInfo;
            blk = rdr.AddBlockInCache(entry, &link, found);
        }
        SFileInfo& info = byNumber[number];
        if (!found && !entry->HasError()) {
            info.AddRequiredBlock(blk);
            rdr.StartReadCompactionMap(info);
        }
        b.blocks.push_back(blk);
    }
    // The end of the batch: runs built and submitted.
    static int Submit(CSfileMultiBlkRdr& rdr, Batch& b) {
        rdr.PopulateSfileRunInfo(b.map);
        return rdr.ReadAheadAllChunkRuns(b.map);
    }
    // The object's bytes as the consumer takes them from the block's slots; empty when a
    // slot failed.
    static std::string ReadBlock(SSfileBlock* blk) {
        std::string out;
        const size_t want = static_cast<size_t>(blk->m_iSizeWithHdrs);
        for (size_t i = 0; i < blk->m_vSlots.size() && out.size() < want; ++i) {
            IoSlot* slot = blk->m_vSlots[i];
            if (slot->WaitForIO(true) != 0 || slot->status.IsError()) return std::string();
            const size_t from = i == 0 ? static_cast<size_t>(blk->m_ullPhysicalOffset - slot->llOffset) : 0;
            if (slot->llBytesRead <= static_cast<long long>(from)) break;
            const size_t n = std::min(want - out.size(), static_cast<size_t>(slot->llBytesRead) - from);
            out.append(slot->pBuffer + from, n);
        }
        return out;
    }
    static void ReleaseAll(CSfileMultiBlkRdr& rdr, Batch& b) {
        for (SSfileBlock* blk : b.blocks) rdr.ReleaseBlock(blk);
        b.blocks.clear();
    }
};

// Every object of a backup read through the cache comes back as written; a link to an
// object asked for before costs no read and shares the block's slots.
TEST_F(SfileBlockRead, BlocksReadThroughTheNonOverlappedManager) {
    StreamBuilder s(kAf);
    s.FileHeader().DedupObject(3000, 1).DedupObject(50000, 2, 3).DedupObject(700, 3).DedupObject(120000, 4, 2);
    ASSERT_NO_FATAL_FAILURE(BackUp(s));
    CSfileMultiBlkRdr rdr;
    ASSERT_EQ(0, InitReader(rdr));

    Batch b;
    for (const SILinkHdr& l : links) Resolve(rdr, b, l);
    Resolve(rdr, b, links[1]);
    ASSERT_EQ(std::vector<int>{0}, b.results);
    SFileInfoCached* entry = b.blocks[0]->GetSFileInfo();
    EXPECT_TRUE(entry->m_bUseAIO);
    ASSERT_NE(nullptr, rdr.m_pSimNonOvlMgr);
    EXPECT_EQ(rdr.m_pSimNonOvlMgr, entry->m_pIoMgr);
    EXPECT_EQ(1u, rdr.m_uNonOvlOpens);
    EXPECT_EQ(0, Submit(rdr, b));
    for (size_t i = 0; i < links.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ObjectBytes(links[i]), ReadBlock(b.blocks[i]));
    }
    EXPECT_EQ(b.blocks[1], b.blocks[4]);
    EXPECT_EQ(2, b.blocks[1]->m_nRefCount);
    ReleaseAll(rdr, b);
    EXPECT_EQ(1u, rdr.GetDelayedCloseListCount());
    EXPECT_EQ(0, rdr.DeInit());
}

// A container that is not there fails with kind 11 and error number 1005 after the
// retries and one repair; the other links of the batch share the failed entry without
// another open, and nothing of it is read. From the next batch on it is tried afresh.
TEST_F(SfileBlockRead, MissingContainerIsKind11WithNoFurtherOpens) {
    StreamBuilder s(kAf);
    s.FileHeader().DedupObject(3000, 1).DedupObject(5000, 2);
    ASSERT_NO_FATAL_FAILURE(BackUp(s));
    ASSERT_EQ(0, std::remove(ContainerPath(1).c_str()));
    CSfileMultiBlkRdr rdr;
    ASSERT_EQ(0, InitReader(rdr));

    Batch b;
    Resolve(rdr, b, links[0]);
    Resolve(rdr, b, links[1]);
    ASSERT_EQ(std::vector<int>{-1}, b.results);
    SFileInfoCached* entry = b.blocks[0]->GetSFileInfo();
    EXPECT_EQ(entry, b.blocks[1]->GetSFileInfo());
    EXPECT_EQ(LOOK_AHEAD_ERROR_SFILE_NOT_FOUND, entry->m_iError);
    EXPECT_EQ(LOOK_AHEAD_MMERR_SFILE_NOT_FOUND, entry->m_iMMError);
    EXPECT_EQ(3u, rdr.m_OpenAvg.GetTotalCount()) << "two attempts, one repair, one more attempt";
    EXPECT_EQ(0u, rdr.m_uNonOvlOpens);
    EXPECT_TRUE(LogContains("GetSfileInfo: OpenForAsyncRead failed for Sfile 1, Chunk [" +
                            std::to_string(entry->m_uMountPathId) + ", " + std::to_string(entry->m_uVolumeId) + ", " + std::to_string(entry->m_ullChunkId) +
                            "], NativeIO [0], Err [11], File [" + ContainerPath(1) + "]"));
    Submit(rdr, b);
    EXPECT_EQ(3u, rdr.m_OpenAvg.GetTotalCount()) << "no further opens";
    EXPECT_TRUE(b.blocks[0]->m_vSlots.empty());
    EXPECT_EQ(0u, rdr.m_pSimNonOvlMgr->GetBusySlots());

    rdr.ProcessDelayedCloseQueue();
    Batch next;
    Resolve(rdr, next, links[0]);
    EXPECT_NE(entry, next.blocks[0]->GetSFileInfo()) << "the failed entry expired at the boundary";
    EXPECT_EQ(6u, rdr.m_OpenAvg.GetTotalCount());
    ReleaseAll(rdr, b);
    ReleaseAll(rdr, next);
    EXPECT_EQ(0, rdr.DeInit());
}

// A repair that finds the chunk locked by a running compaction reads the compactor's
// ".compact2" copy: the blocks come from it intact.
TEST_F(SfileBlockRead, LockedChunkIsReadFromTheCompact2Copy) {
    SetSetting("SIFSCompactFileRetryCount", 1);
    StreamBuilder s(kAf);
    s.FileHeader().DedupObject(3000, 1).DedupObject(120000, 2, 2);
    ASSERT_NO_FATAL_FAILURE(BackUp(s));
    const std::string expect0 = ObjectBytes(links[0]);
    const std::string expect1 = ObjectBytes(links[1]);
    ASSERT_EQ(0, std::rename(ContainerPath(1).c_str(), (ContainerPath(1) + ".compact2").c_str()));
    ChildRecordLock compactor(chunkFolder + "/SFILE_CONTAINER.idx", true, 0, 0);
    ASSERT_TRUE(compactor.locked());

    CSfileMultiBlkRdr rdr;
    ASSERT_EQ(0, InitReader(rdr));
    Batch b;
    Resolve(rdr, b, links[0]);
    Resolve(rdr, b, links[1]);
    ASSERT_EQ(std::vector<int>{0}, b.results);
    EXPECT_TRUE(LogContains("Reading from .compact2 file [" + ContainerPath(1) + ".compact2]."));
    EXPECT_EQ(0, Submit(rdr, b));
    EXPECT_EQ(expect0, ReadBlock(b.blocks[0]));
    EXPECT_EQ(expect1, ReadBlock(b.blocks[1]));
    ReleaseAll(rdr, b);
    EXPECT_EQ(0, rdr.DeInit());
}

// A long restore over large objects keeps the slot pool bounded: without a purge limit,
// unreferenced blocks stop pinning slots past twice the link pool's worth.
TEST_F(SfileBlockRead, LongRestoreKeepsTheSlotPoolBounded) {
    StreamBuilder s(kAf);
    s.FileHeader();
    for (uint32_t i = 1; i <= 48; ++i) s.DedupObject(60000, i);
    ASSERT_NO_FATAL_FAILURE(BackUp(s));
    CSfileMultiBlkRdr rdr;
    ASSERT_EQ(0, InitReader(rdr));
    constexpr unsigned int kLinks = 4;
    rdr.SetLinkPoolSize(kLinks);

    for (size_t first = 0; first < links.size(); first += kLinks) {
        Batch b;
        for (size_t i = first; i < first + kLinks; ++i) Resolve(rdr, b, links[i]);
        ASSERT_EQ(0, Submit(rdr, b));
        for (size_t i = 0; i < b.blocks.size(); ++i) {
            EXPECT_EQ(ObjectBytes(links[first + i]), ReadBlock(b.blocks[i]));
            rdr.ReleaseBlock(b.blocks[i]);
        }
        rdr.ProcessDelayedCloseQueue();
    }
    // A batch needs at most 4 objects x 2 slots; unreferenced blocks keep at most 2 x 4
    // slot references besides; a container waiting for its close may hold one batch more.
    EXPECT_LE(rdr.m_pSimNonOvlMgr->GetMaxSlots(), 3u * 2 * kLinks);
    EXPECT_GT(rdr.m_ullPurgedBlks, 0u);
    EXPECT_EQ(0, rdr.DeInit());
}

// The consumer waits for and releases blocks on its own thread while the read-ahead
// thread resolves, reads and passes batch boundaries (run under the thread sanitizer).
TEST_F(SfileBlockRead, ConsumerThreadReadsAndReleasesWhileBatchesGoOn) {
    SetSetting("SILookAheadBlockPurgeLimit", 2);
    SetSetting("SILookAheadSfileDelayedCloseCount", 1);
    StreamBuilder s(kAf);
    s.FileHeader();
    for (uint32_t i = 1; i <= 12; ++i) s.DedupObject(9000 + 1000 * i, i);
    ASSERT_NO_FATAL_FAILURE(BackUp(s));
    std::vector<std::string> expect;
    for (const SILinkHdr& l : links) expect.push_back(ObjectBytes(l));
    CSfileMultiBlkRdr rdr;
    ASSERT_EQ(0, InitReader(rdr));
    rdr.SetLinkPoolSize(2);

    std::atomic<size_t> bad{0};
    BlockConsumer consumer([&](const BlockConsumer::Item& item) {
        if (ReadBlock(item.block) != expect[item.link]) ++bad;
        rdr.ReleaseBlock(item.block);
    });
    for (int batch = 0; batch < 40; ++batch) {
        Batch b;
        std::vector<BlockConsumer::Item> handed;
        for (size_t k = 0; k < 5; ++k) {
            const size_t i = (static_cast<size_t>(batch) * 3 + k) % links.size();
            Resolve(rdr, b, links[i]);
            handed.push_back({b.blocks.back(), i});
        }
        ASSERT_EQ(0, Submit(rdr, b));
        consumer.Hand(handed);
        rdr.ProcessDelayedCloseQueue();
    }
    consumer.Finish();
    EXPECT_EQ(0u, bad.load());
    EXPECT_EQ(0u, rdr.GetActiveCount());
    EXPECT_EQ(0, rdr.DeInit());
}

}  // namespace
}  // namespace test
}  // namespace vh
