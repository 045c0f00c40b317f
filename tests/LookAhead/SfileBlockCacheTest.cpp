// The container block cache of the look-ahead reader, driven the way the read-ahead
// thread drives it, over chunks written by the deduplicating backup: links to one object
// share one block; released containers wait in the delayed-close list, come back on a
// hit without a second open and close at the third batch boundary; purges give slots
// back to their pool; failed containers carry their kind and error number, are opened
// once per batch and expire at the next boundary; a container missing or held by a
// running compaction goes through retries and one repair.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "DataMover2/SfileMultiBlkRdr.h"
#include "MediaFileSystem/SCmpctChnkLockCtx.h"
#include "MediaFileSystem/varnholdFS.h"
#include "platform/fs/FSInterface.h"
#include "platform/util/KoSleep.h"
#include "tests/support/ChildRecordLock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SfileBlockFixture.h"

namespace vh {
namespace test {
namespace {

using ::testing::HasSubstr;

class SfileBlockCache : public SfileBlockTest {
protected:
    // Links that the cache can serve without a read manager: the containers are read
    // inline through the entry's container reader.
    void ReadInline() { SetSetting("SILookAheadIOMode", 0x2); }

    // Three objects in container 1, then a fourth link to the first object, as a later
    // stream that holds the object again links to it.
    void BackUpThreeObjectsAndARepeat() {
        StreamBuilder s(kAf);
        s.FileHeader().DedupObject(3000, 1).DedupObject(5000, 2, 2).DedupObject(700, 3);
        ASSERT_NO_FATAL_FAILURE(BackUp(s));
        SILinkHdr repeat = links[0];
        repeat.Secondary.SecondaryId += 1000;
        repeat.Secondary.AFileId += 1;
        links.push_back(repeat);
    }

    struct Held {
        SFileInfoCached* entry = nullptr;
        SSfileBlock* block = nullptr;
        bool found = false;
        int ret = 0;
    };
    // The first link of a batch into a container.
    static Held Get(CSfileMultiBlkRdr& rdr, SILinkHdr link) {
        Held h;
        h.ret = rdr.GetSfileHandleInfo(&link, h.entry, h.block, h.found);
        return h;
    }
    // A further link of the batch into an entry the batch holds.
    static Held Add(CSfileMultiBlkRdr& rdr, SFileInfoCached* entry, SILinkHdr link) {
        Held h;
        h.entry = entry;
        h.block = rdr.AddBlockInCache(entry, &link, h.found);
        return h;
    }
    static bool Contains(const std::list<SFileInfoCached*>& list, const SFileInfoCached* entry) {
        for (const SFileInfoCached* e : list)
            if (e == entry) return true;
        return false;
    }
};

// ---------------------------------------------------------------------------------------
// Blocks and their references

// Links that name one object share its block: the first makes it (one reference), a
// further link of the batch and a link of a later batch each add one, and the later one
// counts a hit on the container. Containers are matched by chunk and number only.
TEST_F(SfileBlockCache, LinksToOneObjectShareOneBlock) {
    ReadInline();
    ASSERT_NO_FATAL_FAILURE(BackUpThreeObjectsAndARepeat());
    CSfileMultiBlkRdr rdr;
    ASSERT_EQ(0, InitReader(rdr));

    const Held first = Get(rdr, links[0]);
    ASSERT_EQ(0, first.ret);
    ASSERT_NE(nullptr, first.block);
    EXPECT_FALSE(first.found);
    EXPECT_EQ(1, first.block->m_nRefCount);
    EXPECT_EQ(links[0].Primary.Id, first.block->m_ullPrimaryId);
    EXPECT_EQ(links[0].Primary.ObjectOffset & 0xFFFFFFFFu, first.block->m_ullLogicalOffset);
    EXPECT_EQ(first.block->m_ullLogicalOffset, first.block->m_ullPhysicalOffset);
    EXPECT_EQ(static_cast<int>(3000 + 96 + 192), first.block->m_iSizeWithHdrs);
    EXPECT_EQ(first.entry, first.block->GetSFileInfo());
    EXPECT_EQ(links[0].Primary.ChunkId, first.block->GetChunkId());

    const Held repeat = Add(rdr, first.entry, links[3]);
    EXPECT_EQ(first.block, repeat.block);
    EXPECT_TRUE(repeat.found);
    EXPECT_EQ(2, first.block->m_nRefCount);
    EXPECT_EQ(1, first.entry->GetRefInfo()) << "one block of the container is referenced";

    SILinkHdr otherMountPath = links[3];
    otherMountPath.Primary.MountPathId += 100;
    const Held later = Get(rdr, otherMountPath);
    EXPECT_EQ(0, later.ret);
    EXPECT_EQ(first.entry, later.entry);
    EXPECT_EQ(first.block, later.block);
    EXPECT_TRUE(later.found);
    EXPECT_EQ(3, first.block->m_nRefCount);
    EXPECT_EQ(1u, rdr.m_uHits);
    EXPECT_EQ(1u, rdr.GetOpenCount()) << "one open for the container";

    // A second object gets a block of its own, kept in offset order.
    const Held second = Add(rdr, first.entry, links[1]);
    EXPECT_FALSE(second.found);
    EXPECT_NE(first.block, second.block);
    ASSERT_EQ(2u, first.entry->m_lstCachedBlks.size());
    EXPECT_EQ(first.block, first.entry->m_lstCachedBlks.front());
    EXPECT_EQ(2, first.entry->GetRefInfo());

    rdr.ReleaseBlock(second.block);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(1u, rdr.GetActiveCount());
        rdr.ReleaseBlock(first.block);
    }
    EXPECT_EQ(0u, rdr.GetActiveCount());
    EXPECT_EQ(1u, rdr.GetDelayedCloseListCount()) << "the last release moves the container to the delayed-close list";
    EXPECT_EQ(0, rdr.DeInit());
}

// Blocks are kept in logical-offset order whatever order the links come in.
TEST_F(SfileBlockCache, BlocksStayInOffsetOrder) {
    ReadInline();
    ASSERT_NO_FATAL_FAILURE(BackUpThreeObjectsAndARepeat());
    CSfileMultiBlkRdr rdr;
    ASSERT_EQ(0, InitReader(rdr));
    const Held h = Get(rdr, links[2]);
    const Held a = Add(rdr, h.entry, links[0]);
    const Held b = Add(rdr, h.entry, links[1]);
    std::vector<SSfileBlock*> order(h.entry->m_lstCachedBlks.begin(), h.entry->m_lstCachedBlks.end());
    EXPECT_EQ((std::vector<SSfileBlock*>{a.block, b.block, h.block}), order);
    for (SSfileBlock* blk : order) rdr.ReleaseBlock(blk);
    EXPECT_EQ(0, rdr.DeInit());
}

// ---------------------------------------------------------------------------------------
// Delayed close

// A container whose blocks were all released waits in the delayed-close list; a link of
// a later batch takes it back (count reset, a hit, no second open) with its unreferenced
// blocks still cached.
TEST_F(SfileBlockCache, ReleasedContainerRevivesWithoutASecondOpen) {
    ReadInline();
    ASSERT_NO_FATAL_FAILURE(BackUpThreeObjectsAndARepeat());
    CSfileMultiBlkRdr rdr;
    ASSERT_EQ(0, InitReader(rdr));

    const Held a = Get(rdr, links[0]);
    const Held b = Add(rdr, a.entry, links[1]);
    rdr.ReleaseBlock(a.block);
    rdr.ReleaseBlock(b.block);
    ASSERT_TRUE(Contains(rdr.m_lstDelayedClose, a.entry));
    EXPECT_EQ(0, rdr.ProcessDelayedCloseQueue());
    EXPECT_EQ(1u, a.entry->m_uDelayedCloseCount);
    EXPECT_EQ(0u, rdr.m_uHits);

    const Held again = Get(rdr, links[1]);
    EXPECT_EQ(0, again.ret);
    EXPECT_EQ(a.entry, again.entry);
    EXPECT_EQ(b.block, again.block);
    EXPECT_TRUE(again.found) << "the block was still cached";
    EXPECT_EQ(1u, rdr.m_uHits);
    EXPECT_EQ(1u, rdr.m_uInlineOpens) << "no second open";
    EXPECT_EQ(0u, a.entry->m_uDelayedCloseCount);
    EXPECT_EQ(1, a.entry->GetRefInfo());
    EXPECT_TRUE(Contains(rdr.m_lstActive, a.entry));
    EXPECT_TRUE(rdr.m_lstDelayedClose.empty());
    EXPECT_EQ(2u, a.entry->m_lstCachedBlks.size());

    rdr.ReleaseBlock(again.block);
    EXPECT_EQ(0, rdr.DeInit());
}

// An unreferenced container is closed at the batch boundary that brings its count to the
// delayed-close count (3 unless set); with 0 it stays until it is used again or the
// reader goes. A link after the close opens the container anew.
TEST_F(SfileBlockCache, ClosesAtTheDelayedCloseBoundary) {
    struct Case {
        int setting;           // -1: not set
        int closedAtBoundary;  // 0: never within 5
    };
    const Case cases[] = {{-1, 3}, {1, 1}, {3, 3}, {0, 0}};
    ReadInline();
    ASSERT_NO_FATAL_FAILURE(BackUpThreeObjectsAndARepeat());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        if (c.setting >= 0) SetSetting("SILookAheadSfileDelayedCloseCount", static_cast<uint64_t>(c.setting));
        CSfileMultiBlkRdr rdr;
        ASSERT_EQ(0, InitReader(rdr));
        const Held a = Get(rdr, links[0]);
        rdr.ReleaseBlock(a.block);
        int closedAt = 0;
        for (int boundary = 1; boundary <= 5 && closedAt == 0; ++boundary) {
            rdr.ProcessDelayedCloseQueue();
            if (rdr.GetDelayedCloseListCount() == 0) closedAt = boundary;
        }
        EXPECT_EQ(c.closedAtBoundary, closedAt);
        const Held b = Get(rdr, links[0]);
        EXPECT_EQ(closedAt == 0, b.found) << "a closed container's blocks went with it";
        EXPECT_EQ(closedAt != 0 ? 2u : 1u, rdr.m_uInlineOpens);
        EXPECT_EQ(closedAt != 0 ? 0u : 1u, rdr.m_uHits);
        rdr.ReleaseBlock(b.block);
        EXPECT_EQ(0, rdr.DeInit());
    }
}

// ---------------------------------------------------------------------------------------
// Purging and slots

class SfileBlockPurge : public SfileBlockCache {
protected:
    void SetUp() override {
        SfileBlockCache::SetUp();
        if (HasFatalFailure()) return;
        ReadInline();
        StreamBuilder s(kAf);
        s.FileHeader();
        for (uint32_t i = 1; i <= 5; ++i) s.DedupObject(1000 * i, i);
        ASSERT_NO_FATAL_FAILURE(BackUp(s));
    }

    // All five blocks of the container, each holding slots of the native manager as the
    // run code gives them: block 0 slot a, blocks 1 and 2 share slot b, block 3 slot c,
    // block 4 slot d.
    void HoldFiveBlocks(CSfileMultiBlkRdr& rdr) {
        const Held h = Get(rdr, links[0]);
        ASSERT_EQ(0, h.ret);
        entry = h.entry;
        blocks.push_back(h.block);
        for (size_t i = 1; i < 5; ++i) blocks.push_back(Add(rdr, entry, links[i]).block);
        mgr = rdr.GetIoMgr(IOMGR_ASYNC);
        ASSERT_NE(nullptr, mgr);
        for (int i = 0; i < 4; ++i) slots.push_back(mgr->AllocateSlot(entry->m_uMountPathId));
        Give(slots[0], blocks[0]);
        Give(slots[1], blocks[1]);
        Give(slots[1], blocks[2]);
        Give(slots[2], blocks[3]);
        Give(slots[3], blocks[4]);
        ASSERT_EQ(4u, mgr->GetBusySlots());
    }
    static void Give(IoSlot* slot, SSfileBlock* blk) {
        slot->AddRefSlot();
        blk->m_vSlots.push_back(slot);
    }

    SFileInfoCached* entry = nullptr;
    std::vector<SSfileBlock*> blocks;
    std::vector<IoSlot*> slots;
    CAsyncIoManager2* mgr = nullptr;
};

// With a purge limit of 2, the release that leaves a third unreferenced block in a
// container still in use purges every unreferenced block; a slot shared by two purged
// blocks goes back to its pool once.
TEST_F(SfileBlockPurge, PurgeLimitFreesUnreferencedBlocksAndTheirSlots) {
    SetSetting("SILookAheadBlockPurgeLimit", 2);
    CSfileMultiBlkRdr rdr;
    ASSERT_EQ(0, InitReader(rdr));
    ASSERT_NO_FATAL_FAILURE(HoldFiveBlocks(rdr));

    rdr.ReleaseBlock(blocks[1]);
    rdr.ReleaseBlock(blocks[2]);
    EXPECT_EQ(5u, entry->m_lstCachedBlks.size()) << "two unreferenced blocks are within the limit";
    EXPECT_EQ(4u, mgr->GetBusySlots());
    rdr.ReleaseBlock(blocks[0]);
    EXPECT_EQ(2u, entry->m_lstCachedBlks.size());
    EXPECT_EQ(3u, rdr.m_ullPurgedBlks);
    EXPECT_EQ(2u, mgr->GetBusySlots()) << "slots a and b went back, b once";
    EXPECT_FALSE(slots[0]->bBusy);
    EXPECT_FALSE(slots[1]->bBusy);
    EXPECT_EQ(0, slots[1]->m_nRefCountIoSlot.load());

    rdr.ReleaseBlock(blocks[3]);
    rdr.ReleaseBlock(blocks[4]);
    EXPECT_EQ(1u, rdr.GetDelayedCloseListCount());
    EXPECT_EQ(2u, mgr->GetBusySlots()) << "a container in the delayed-close list keeps its blocks and slots";
    EXPECT_EQ(0, rdr.DeInit());
}

// Without a purge limit the slots of unreferenced blocks are still bounded: past twice
// the link pool's worth they are purged, so memory does not grow with the restore.
TEST_F(SfileBlockPurge, UnreferencedSlotsAreBoundedWithoutAPurgeLimit) {
    CSfileMultiBlkRdr rdr;
    ASSERT_EQ(0, InitReader(rdr));
    ASSERT_EQ(0, rdr.GetPurgeLimit());
    rdr.SetLinkPoolSize(1);  // bound: 2 slots
    ASSERT_NO_FATAL_FAILURE(HoldFiveBlocks(rdr));

    rdr.ReleaseBlock(blocks[0]);
    rdr.ReleaseBlock(blocks[1]);
    EXPECT_EQ(5u, entry->m_lstCachedBlks.size()) << "two slot references, within the bound...";
    rdr.ReleaseBlock(blocks[3]);
    EXPECT_EQ(2u, entry->m_lstCachedBlks.size()) << "...and a third is past it";
    EXPECT_EQ(2u, mgr->GetBusySlots()) << "slot b stays with block 2, slot d with block 4";
    EXPECT_EQ(1, slots[1]->m_nRefCountIoSlot.load());
    rdr.ReleaseBlock(blocks[2]);
    rdr.ReleaseBlock(blocks[4]);
    EXPECT_EQ(0, rdr.DeInit());
}

// Closing a container gives its blocks' slots back to the pool.
TEST_F(SfileBlockPurge, CloseGivesSlotsBack) {
    SetSetting("SILookAheadSfileDelayedCloseCount", 1);
    CSfileMultiBlkRdr rdr;
    ASSERT_EQ(0, InitReader(rdr));
    ASSERT_NO_FATAL_FAILURE(HoldFiveBlocks(rdr));
    for (SSfileBlock* blk : blocks) rdr.ReleaseBlock(blk);
    EXPECT_EQ(4u, mgr->GetBusySlots());
    rdr.ProcessDelayedCloseQueue();
    EXPECT_EQ(0u, rdr.GetDelayedCloseListCount());
    EXPECT_EQ(0u, mgr->GetBusySlots());
    EXPECT_EQ(0, rdr.DeInit());
}

// ---------------------------------------------------------------------------------------
// Inline reading

// With the inline bit for plain mount paths, the container is opened through the entry's
// container reader, whose reads give the object's bytes as written.
TEST_F(SfileBlockCache, ForcedInlineModeReadsThroughTheEntrysContainerReader) {
    ReadInline();
    ASSERT_NO_FATAL_FAILURE(BackUpThreeObjectsAndARepeat());
    CSfileMultiBlkRdr rdr;
    ASSERT_EQ(0, InitReader(rdr));
    EXPECT_TRUE(rdr.IsForcedInlineRead(0));
    EXPECT_FALSE(rdr.IsForcedInlineRead(1));

    std::vector<Held> held;
    held.push_back(Get(rdr, links[0]));
    ASSERT_EQ(0, held[0].ret);
    for (size_t i = 1; i < 3; ++i) held.push_back(Add(rdr, held[0].entry, links[i]));
    SFileInfoCached* entry = held[0].entry;
    EXPECT_FALSE(entry->m_bUseAIO);
    EXPECT_EQ(nullptr, entry->m_pIoMgr);
    EXPECT_EQ(ContainerPath(1), entry->m_sSfilePath);
    EXPECT_EQ(1u, rdr.m_uInlineOpens);
    EXPECT_EQ(0, rdr.GetState());

    // Read in reverse order: each read positions the reader itself.
    for (size_t k = 3; k-- > 0;) {
        SCOPED_TRACE(k);
        SSfileBlock* blk = held[k].block;
        EXPECT_FALSE(blk->UseAIO());
        EXPECT_TRUE(blk->m_vSlots.empty());
        CSIFile* reader = blk->GetSIFile();
        ASSERT_EQ(&entry->m_SIFile, reader);
        ASSERT_EQ(0, reader->Seek(blk->m_ullLogicalOffset));
        std::string bytes(static_cast<size_t>(blk->m_iSizeWithHdrs), '\0');
        ASSERT_EQ(static_cast<unsigned int>(bytes.size()),
                  reader->ReadData(&bytes[0], static_cast<unsigned int>(bytes.size())));
        EXPECT_EQ(ObjectBytes(links[k]), bytes);
    }
    for (const Held& h : held) rdr.ReleaseBlock(h.block);
    EXPECT_EQ(0, rdr.DeInit());
}

// A container that the inline reader cannot open fails with kind 4; further links of the
// batch get blocks of the failed entry without another open.
TEST_F(SfileBlockCache, InlineOpenFailureIsKind4ForTheWholeBatch) {
    ReadInline();
    ASSERT_NO_FATAL_FAILURE(BackUpThreeObjectsAndARepeat());
    ASSERT_EQ(0, std::remove(ContainerPath(1).c_str()));
    CSfileMultiBlkRdr rdr;
    ASSERT_EQ(0, InitReader(rdr));
    const Held a = Get(rdr, links[0]);
    EXPECT_EQ(-1, a.ret);
    ASSERT_NE(nullptr, a.entry);
    ASSERT_NE(nullptr, a.block) << "the link gets its block all the same";
    EXPECT_EQ(LOOK_AHEAD_ERROR_OPENING_SFILE, a.entry->m_iError);
    EXPECT_NE(0, a.entry->m_iMMError);
    EXPECT_TRUE(LogContains("GetSfileInfo: OpenDataFile failed for Sfile 1"));
    const Held b = Add(rdr, a.entry, links[1]);
    EXPECT_EQ(a.entry, b.block->GetSFileInfo());
    EXPECT_EQ(0u, rdr.m_uInlineOpens);
    EXPECT_EQ(1u, rdr.m_OpenAvg.GetTotalCount()) << "one open for the batch";
    rdr.ReleaseBlock(a.block);
    rdr.ReleaseBlock(b.block);
    EXPECT_EQ(0, rdr.DeInit());
}

// ---------------------------------------------------------------------------------------
// Failed entries expire

// A link into a mount path without settings fails its container with kind 7; the rest of
// the batch shares the failed entry, and from the next batch boundary on the container is
// looked up afresh while the failed entry lives until its links are released.
TEST_F(SfileBlockCache, FailedEntryExpiresAtTheNextBatchBoundary) {
    ReadInline();
    ASSERT_NO_FATAL_FAILURE(BackUpThreeObjectsAndARepeat());
    CSfileMultiBlkRdr rdr;
    ASSERT_EQ(0, InitReader(rdr));
    SILinkHdr lost = links[0];
    lost.Primary.MountPathId = 999;
    const Held a = Get(rdr, lost);
    EXPECT_EQ(-1, a.ret);
    EXPECT_EQ(LOOK_AHEAD_ERROR_GETTING_MP_INFO, a.entry->m_iError);
    EXPECT_NE(0, a.entry->m_iMMError);
    EXPECT_TRUE(LogContains("Failed to get MP Info for Sfile 1"));

    const Held sameBatch = Get(rdr, links[1]);
    EXPECT_EQ(0, sameBatch.ret);
    EXPECT_EQ(a.entry, sameBatch.entry) << "matched by chunk and number";

    rdr.ProcessDelayedCloseQueue();
    const Held next = Get(rdr, links[2]);
    EXPECT_EQ(0, next.ret);
    ASSERT_NE(a.entry, next.entry);
    EXPECT_EQ(0, next.entry->m_iError);
    EXPECT_EQ(1u, rdr.m_uInlineOpens);
    EXPECT_EQ(2u, rdr.GetActiveCount()) << "the failed entry stays while its links hold it";
    EXPECT_EQ(LOOK_AHEAD_ERROR_GETTING_MP_INFO, a.block->GetSFileInfo()->m_iError);

    rdr.ReleaseBlock(a.block);
    rdr.ReleaseBlock(sameBatch.block);
    EXPECT_EQ(1u, rdr.GetDelayedCloseListCount());
    rdr.ProcessDelayedCloseQueue();
    EXPECT_EQ(0u, rdr.GetDelayedCloseListCount()) << "a failed entry is freed at the first boundary";
    rdr.ReleaseBlock(next.block);
    EXPECT_EQ(0, rdr.DeInit());
}

// ---------------------------------------------------------------------------------------
// Initialisation and de-initialisation

// Settings and their defaults; a map read size above the slot size fails Init but leaves
// the reader usable: the delayed-close count has its default and a map read fits a slot.
TEST_F(SfileBlockCache, SettingsAndAFailedInit) {
    {
        CSfileMultiBlkRdr rdr;
        EXPECT_EQ(3, rdr.GetDelayedCloseCount()) << "a value before Init";
        ASSERT_EQ(0, InitReader(rdr));
        EXPECT_EQ(128 * 1024, rdr.GetSlotSize());
        EXPECT_EQ(128u * 1024, rdr.GetCompactMapReadSize());
        EXPECT_EQ(3, rdr.GetDelayedCloseCount());
        EXPECT_EQ(0, rdr.GetPurgeLimit());
        EXPECT_EQ(0, rdr.GetIoMode());
        EXPECT_EQ(64u, rdr.m_uOvlThreadLimit);
        EXPECT_EQ(32u, rdr.m_uNonOvlThreadLimit);
        EXPECT_EQ(64u, rdr.m_uGlusterThreadLimit);
        EXPECT_TRUE(LogContains("Init: AIoMode [0x0], Slot size [128] KB, PurgeLimit [0], Delay Count [3]; Thds "
                                "Ovl:64, NonOvl:32, Glus:64"));
    }
    SetSetting("SILookAheadAsyncIOBlockSizeKB", 64);
    SetSetting("SILookAheadSfileDelayedCloseCount", 7);
    {
        CSfileMultiBlkRdr rdr;
        EXPECT_EQ(-1, InitReader(rdr));
        EXPECT_TRUE(LogContains("Init: Error: Compac Map Size cannot be greater than slot size. [131072, 65536]"));
        EXPECT_EQ(3, rdr.GetDelayedCloseCount()) << "the default stays";
        EXPECT_EQ(65536u, rdr.GetCompactMapReadSize()) << "a map read never exceeds a slot";
    }
    SetSetting("SILookAheadMaxCompacMapSizeToReadKB", 32);
    SetSetting("SILookAheadBlockPurgeLimit", 9);
    SetSetting("SILookAheadIOMode", 0x8);
    SetSetting("SILookAheadNonOvlIOThreadLimit", 5);
    {
        CSfileMultiBlkRdr rdr;
        ASSERT_EQ(0, InitReader(rdr));
        EXPECT_EQ(64 * 1024, rdr.GetSlotSize());
        EXPECT_EQ(32u * 1024, rdr.GetCompactMapReadSize());
        EXPECT_EQ(7, rdr.GetDelayedCloseCount());
        EXPECT_EQ(9, rdr.GetPurgeLimit());
        EXPECT_TRUE(rdr.IsForcedInlineRead(1));
        EXPECT_FALSE(rdr.IsForcedInlineRead(0));
        EXPECT_EQ(5u, rdr.m_uNonOvlThreadLimit);
        rdr.AdjustLimitsOnce(true);
        EXPECT_EQ(7, rdr.GetDelayedCloseCount()) << "set values stay on scale-out paths";
        EXPECT_EQ(9, rdr.GetPurgeLimit());
    }
}

// The scale-out defaults apply once, and only where the settings are absent.
TEST_F(SfileBlockCache, ScaleOutDefaultsApplyOnce) {
    CSfileMultiBlkRdr rdr;
    ASSERT_EQ(0, InitReader(rdr));
    rdr.AdjustLimitsOnce(false);
    rdr.AdjustLimitsOnce(true);
    EXPECT_EQ(3, rdr.GetDelayedCloseCount()) << "only the first call counts";
    CSfileMultiBlkRdr other;
    ASSERT_EQ(0, InitReader(other));
    other.AdjustLimitsOnce(true);
    EXPECT_EQ(16, other.GetDelayedCloseCount());
    EXPECT_EQ(50, other.GetPurgeLimit());
    EXPECT_TRUE(LogContains("AdjustLimits: Adjusted values for Tessmark. PurgeLimit [50], Delay Count [16]"));
}

// DeInit frees nothing while a link still holds a block; once the links are released it
// frees both lists.
TEST_F(SfileBlockCache, DeInitWaitsForEveryLinkToBeReleased) {
    ReadInline();
    ASSERT_NO_FATAL_FAILURE(BackUpThreeObjectsAndARepeat());
    CSfileMultiBlkRdr rdr;
    ASSERT_EQ(0, InitReader(rdr));
    const Held a = Get(rdr, links[0]);
    const Held b = Add(rdr, a.entry, links[1]);
    rdr.ReleaseBlock(b.block);
    EXPECT_EQ(-1, rdr.DeInit());
    EXPECT_TRUE(LogContains("blocks are still held by links"));
    EXPECT_EQ(1, a.block->m_nRefCount) << "the held block is intact";
    rdr.ReleaseBlock(a.block);
    EXPECT_EQ(0, rdr.DeInit());
    EXPECT_EQ(0u, rdr.GetActiveCount());
    EXPECT_EQ(0u, rdr.GetDelayedCloseListCount());
    EXPECT_TRUE(LogContains("CSfileRdr::DeInit: Sfile Cached Info size is [0 + 1]"));
}

// ---------------------------------------------------------------------------------------
// File-system parameters of a mount path

TEST_F(SfileBlockCache, FileSystemParametersOfMountPaths) {
    CSfileMultiBlkRdr rdr;
    ASSERT_EQ(0, InitReader(rdr));
    struct Case {
        const char* mountPath;
        int ret;
        int type;
        int subType;
        const char* hostPath;
    };
    const Case cases[] = {
        {"/srv/mp1", 0, 0, -1, "/srv/mp1/TL_MAGNETIC"},
        {"/srv/mp2/TL_MAGNETIC", 0, 0, -1, "/srv/mp2/TL_MAGNETIC"},
        {"IP|1|2|filer|3|/export/mp", 0, 2, 4, "/export/mp/TL_MAGNETIC"},
        {"SAN|1|2|filer|3|/lun/mp", 0, 2, 1, "/lun/mp/TL_MAGNETIC"},
        {"ISCSI|1|2|filer|3|/lun/mp", 0, 2, 2, "/lun/mp/TL_MAGNETIC"},
        {"IP|1", -1, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mountPath);
        SMountInfo mi;
        mi.iMountPathId = 12;
        mi.sMountPath = c.mountPath;
        mi.hUserToken = 77;
        mi.iMountPathAttributes = 0x200;
        CFSInitParams params;
        ASSERT_EQ(c.ret, rdr.GetSFileFSInitParams(std::string(c.mountPath) + "/V_1", mi, params));
        if (c.ret != 0) continue;
        EXPECT_EQ(c.type, params.iType);
        EXPECT_EQ(c.subType, params.iSubType);
        EXPECT_EQ(c.hostPath, params.host.sPath);
        EXPECT_EQ(77, params.user.hToken);
        EXPECT_EQ(12, params.iMountPathID);
        EXPECT_EQ(kJobId, params.llJobId);
        EXPECT_EQ(-1, params.iOption1);
        EXPECT_EQ(0x200u, rdr.m_mMPAttr[12]);
        EXPECT_TRUE(rdr.ShouldReadCompactionMap(params)) << "every container off the cloud has a map to read";
    }
}

// ---------------------------------------------------------------------------------------
// Asynchronous opens with retries and repair

class SfileBlockOpen : public SfileBlockCache {
protected:
    // An entry for container 1 of the chunk, as GetSfileHandleInfo makes it, read through
    // the native manager.
    SFileInfoCached* Entry(CSfileMultiBlkRdr& rdr) {
        SFileInfoCached* e = new SFileInfoCached(&logDef);
        e->m_uMountPathId = links[0].Primary.MountPathId;
        e->m_uVolumeId = links[0].Primary.Vol;
        e->m_ullChunkId = links[0].Primary.ChunkId;
        e->m_iSfileNum = 1;
        e->m_sSfilePath = ContainerPath(1);
        SMountInfo mi;
        EXPECT_TRUE(Reader().m_MediaObject->GetMountPathInfo(e->m_uMountPathId, Reader().GetQFIdToUse(), mi));
        EXPECT_EQ(0, rdr.GetSFileFSInitParams(e->m_sSfilePath, mi, e->m_FSInitParams));
        e->m_pIoMgr = rdr.GetIoMgr(IOMGR_ASYNC);
        return e;
    }
    static std::string ReadAll(CFileInterface* file, size_t size) {
        std::string out(size, '\0');
        unsigned int got = 0;
        if (file->Seek(0, SEEK_SET).IsError()) return std::string();
        if (file->Read(&out[0], static_cast<unsigned int>(size), got).IsError()) return std::string();
        out.resize(got);
        return out;
    }
};

// A container that is not there: the open is tried the retry count + 1 times, one second
// apart, then once more after one repair, and fails with kind 11 and error number 1005.
TEST_F(SfileBlockOpen, MissingContainerIsKind11AfterRetriesAndOneRepair) {
    ASSERT_NO_FATAL_FAILURE(BackUpThreeObjectsAndARepeat());
    ASSERT_EQ(0, std::remove(ContainerPath(1).c_str()));
    CSfileMultiBlkRdr rdr;
    ASSERT_EQ(0, InitReader(rdr));
    SFileInfoCached* e = Entry(rdr);
    vh::KoSleepClear();
    EXPECT_EQ(LOOK_AHEAD_ERROR_SFILE_NOT_FOUND, rdr.OpenForAsyncReadWithRecovery(e, false));
    EXPECT_EQ(LOOK_AHEAD_ERROR_SFILE_NOT_FOUND, e->m_iError);
    EXPECT_EQ(LOOK_AHEAD_MMERR_SFILE_NOT_FOUND, e->m_iMMError);
    EXPECT_EQ(3u, rdr.m_OpenAvg.GetTotalCount()) << "two attempts, then one after the repair";
    size_t sleeps = 0;
    for (const auto& call : vh::KoSleepCalls()) sleeps += call.ms == 1000 ? 1 : 0;
    EXPECT_EQ(1u, sleeps);
    EXPECT_EQ(1u, rdr.m_OpenRecoveryCtr.Samples());
    EXPECT_EQ(0, rdr.GetState());
    // The count is read and logged once per process, by its first open: only a process
    // that runs this test alone (as ctest runs every case) is sure to log it here.
    if (::testing::UnitTest::GetInstance()->test_to_run_count() == 1) {
        EXPECT_TRUE(LogContains("OpenForAioReadWithRcvry: SI Look Ahead Sfile open retry count is [1]."));
    }
    EXPECT_TRUE(LogContains("OpenForAioReadWithRcvry: Cannot open file [" + ContainerPath(1) + "] for reading."));
    rdr.FreeSFileInfo(e, true, false);
}

// The repair finds the chunk held by a running compaction: the open goes to the
// compactor's finished ".compact2" copy.
TEST_F(SfileBlockOpen, LockedChunkRepairReadsTheCompact2Copy) {
    SetSetting("SIFSCompactFileRetryCount", 1);
    ASSERT_NO_FATAL_FAILURE(BackUpThreeObjectsAndARepeat());
    const std::string original = ContainerBytes(1);
    const std::string copy = ContainerPath(1) + ".compact2";
    ASSERT_EQ(0, std::rename(ContainerPath(1).c_str(), copy.c_str()));
    ChildRecordLock compactor(chunkFolder + "/SFILE_CONTAINER.idx", true, 0, 0);
    ASSERT_TRUE(compactor.locked());

    CSfileMultiBlkRdr rdr;
    ASSERT_EQ(0, InitReader(rdr));
    SFileInfoCached* e = Entry(rdr);
    EXPECT_EQ(0, rdr.OpenForAsyncReadWithRecovery(e, false));
    EXPECT_EQ(0, e->m_iError);
    EXPECT_TRUE(LogContains("OpenForAioReadWithRcvry: Cannot recover Sfile file [" + ContainerPath(1) + "]"));
    EXPECT_TRUE(LogContains("OpenForAioReadWithRcvry: Reading from .compact2 file [" + copy + "]."));
    ASSERT_NE(nullptr, e->m_pFileIfc);
    EXPECT_EQ(original, ReadAll(e->m_pFileIfc, original.size()));
    EXPECT_EQ(INVALID_AIO_FD, e->m_fd);
    rdr.FreeSFileInfo(e, true, false);
}

// A container that opens at once takes one open and no repair.
TEST_F(SfileBlockOpen, PresentContainerOpensAtOnce) {
    ASSERT_NO_FATAL_FAILURE(BackUpThreeObjectsAndARepeat());
    CSfileMultiBlkRdr rdr;
    ASSERT_EQ(0, InitReader(rdr));
    SFileInfoCached* e = Entry(rdr);
    vh::KoSleepClear();
    // Only this open's lines: the capture keeps those of earlier tests of the process.
    vh::test::ClearCapturedLog();
    EXPECT_EQ(0, rdr.OpenForAsyncReadWithRecovery(e, false));
    EXPECT_EQ(1u, rdr.m_OpenAvg.GetTotalCount());
    EXPECT_EQ(0u, vh::KoSleepCount());
    EXPECT_FALSE(LogContains("OpenForAioReadWithRcvry: Cannot recover"));
    ASSERT_NE(nullptr, e->m_pFileIfc);
    EXPECT_EQ(ContainerBytes(1), ReadAll(e->m_pFileIfc, ContainerBytes(1).size()));
    rdr.FreeSFileInfo(e, true, false);
}

// ---------------------------------------------------------------------------------------
// Threads

// The consumer releases blocks on its own thread while the read-ahead thread resolves
// the next batches' links and passes batch boundaries.
TEST_F(SfileBlockCache, ConsumerReleasesWhileTheReadAheadThreadResolves) {
    ReadInline();
    SetSetting("SILookAheadBlockPurgeLimit", 1);
    SetSetting("SILookAheadSfileDelayedCloseCount", 1);
    ASSERT_NO_FATAL_FAILURE(BackUpThreeObjectsAndARepeat());
    CSfileMultiBlkRdr rdr;
    ASSERT_EQ(0, InitReader(rdr));
    rdr.SetLinkPoolSize(1);

    BlockConsumer consumer([&](const BlockConsumer::Item& item) {
        EXPECT_EQ(0, item.block->GetSFileInfo()->m_iError);
        rdr.ReleaseBlock(item.block);
    });
    for (int batch = 0; batch < 300; ++batch) {
        const size_t firstLink = static_cast<size_t>(batch) % links.size();
        Held first = Get(rdr, links[firstLink]);
        std::vector<BlockConsumer::Item> handed{{first.block, firstLink}};
        for (size_t i = 0; i < links.size(); ++i) handed.push_back({Add(rdr, first.entry, links[i]).block, i});
        consumer.Hand(handed);
        rdr.ProcessDelayedCloseQueue();
    }
    consumer.Finish();
    EXPECT_EQ(0u, rdr.GetActiveCount());
    EXPECT_EQ(0, rdr.DeInit());
}

}  // namespace
}  // namespace test
}  // namespace vh
