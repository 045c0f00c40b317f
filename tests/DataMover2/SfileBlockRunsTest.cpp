// Block runs of the look-ahead block reader, driven the way the read-ahead thread drives
// them: containers of a chunk folder written by the store fixtures (and compacted by the
// test compactor), a batch of blocks per container, the compaction maps collected, runs
// built, cut into slots and submitted to the simulated managers; the blocks' bytes then
// taken from their slots the way the consumer takes them.
#include "tests/DataMover2/SfileRunsFixture.h"
#include "tests/support/compactor/TestCompactor.h"

#include <set>

namespace vh {
namespace test {
namespace {

// ---------------------------------------------------------------------------------------
// Runs and slots
// ---------------------------------------------------------------------------------------

struct MergeCase {
    const char* name;
    std::vector<std::pair<uint64_t, size_t>> blocks;  // logical offset, bytes (in any order)
    std::vector<std::pair<uint64_t, uint64_t>> runs;  // first and last byte of each run
};

TEST_F(SfileRunsTest, BlocksMergeIntoMaximalRuns) {
    const std::vector<MergeCase> cases = {
        {"touching blocks join", {{1000, 500}, {1500, 300}}, {{1000, 1799}}},
        {"a gap splits", {{1000, 500}, {1600, 200}}, {{1000, 1499}, {1600, 1799}}},
        {"listed out of order", {{1600, 200}, {1300, 300}, {1000, 300}}, {{1000, 1799}}},
        {"a chain and a stray", {{1000, 200}, {1200, 200}, {1400, 200}, {5000, 200}}, {{1000, 1599}, {5000, 5199}}},
        {"one block", {{128, 300000}}, {{128, 300127}}},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // An entry read inline gets runs but no slots: the runs alone are looked at.
        WriteContainer(1, {std::string(kSlot, 'x')});
        SFileInfoCached* e = Entry(1, IOMGR_SIMULATED_NONOVL);
        CAsyncIoManager2::Close(e->m_pFileIfc);
        e->m_pFileIfc = nullptr;
        e->m_bUseAIO = false;
        e->m_iSfileNum = static_cast<int>(100 + (&c - cases.data()));
        SfileBatchMap batch;
        for (const auto& b : c.blocks) Link(batch, e, b.first, b.second);
        ReadBatch(batch);
        const SFileInfo& info = batch[kChunk][e->m_iSfileNum];
        std::vector<std::pair<uint64_t, uint64_t>> runs;
        for (const auto& r : info.m_setRuns) runs.emplace_back(boost::icl::lower(r), boost::icl::upper(r));
        EXPECT_EQ(c.runs, runs);
        for (const SSfileBlock* b : info.m_lstBlks) EXPECT_TRUE(b->m_vSlots.empty());
    }
}

struct SlotCase {
    const char* name;
    EIoMgrType type;
    std::vector<std::pair<uint64_t, size_t>> blocks;
    std::vector<std::vector<uint64_t>> slotOffsets;  // per block (in logical order)
};

// Slot-size windows: managers other than the overlapped one start a run's first slot on a
// slot boundary; runs never share slots.
TEST_F(SfileRunsTest, RunsAreCutIntoSlotsThatTheirBlocksHold) {
    const uint64_t edge = kSlot - 72;
    const std::vector<SlotCase> cases = {
        {"run across a boundary, aligned", IOMGR_SIMULATED_NONOVL, {{edge, 200}}, {{0, kSlot}}},
        {"run across a boundary, overlapped", IOMGR_SIMULATED_OVL, {{edge, 200}}, {{edge}}},
        {"300000 bytes hold three slots", IOMGR_SIMULATED_NONOVL, {{kSlot, 300000}}, {{kSlot, 2 * kSlot, 3 * kSlot}}},
        {"two runs in one window read it twice", IOMGR_SIMULATED_NONOVL, {{1000, 500}, {1600, 200}}, {{0}, {0}}},
        {"neighbours share a slot", IOMGR_SIMULATED_NONOVL, {{1000, 500}, {1500, 300}}, {{0}, {0}}},
        {"a block ending on the boundary", IOMGR_SIMULATED_NONOVL, {{128, kSlot - 128}, {kSlot, 500}}, {{0}, {kSlot}}},
    };
    for (const SlotCase& c : cases) {
        SCOPED_TRACE(c.name);
        WriteContainer(1, {std::string(4 * kSlot, 'x')});
        SFileInfoCached* e = Entry(1, c.type);
        e->m_iSfileNum = static_cast<int>(200 + (&c - cases.data()));
        SfileBatchMap batch;
        std::vector<SSfileBlock*> blocks;
        for (const auto& b : c.blocks) blocks.push_back(Link(batch, e, b.first, b.second));
        ASSERT_EQ(0, ReadBatch(batch));
        for (size_t i = 0; i < blocks.size(); ++i) {
            std::vector<uint64_t> offsets;
            for (const IoSlot* s : blocks[i]->m_vSlots) offsets.push_back(s->llOffset);
            EXPECT_EQ(c.slotOffsets[i], offsets) << "block " << i;
        }
        for (SSfileBlock* b : blocks) Release(b);
    }
}

TEST_F(SfileRunsTest, ShortRunsAreLoggedFrom288BytesDown) {
    WriteContainer(1, {std::string(kSlot, 'x')});
    for (size_t bytes : {288u, 289u}) {
        SCOPED_TRACE(bytes);
        ClearCapturedLog();
        SFileInfoCached* e = Entry(1, IOMGR_SIMULATED_NONOVL);
        e->m_iSfileNum = 300 + static_cast<int>(bytes);
        SfileBatchMap batch;
        Link(batch, e, 1000, bytes);
        ReadBatch(batch);
        EXPECT_EQ(bytes == 288u, LogContains("Warning: Run length is [288]")) << bytes;
    }
}

// ---------------------------------------------------------------------------------------
// Reading through both managers
// ---------------------------------------------------------------------------------------

class SfileRunsKindTest : public SfileRunsTest, public ::testing::WithParamInterface<Kind> {};

// A big object across slot boundaries and a small one sharing its last slot, with reads
// that complete late.
TEST_P(SfileRunsKindTest, ABlockAcrossSlotBoundariesReadsIntactFromItsThreeSlots) {
    vh::base::SetSimIoReadDelayMs(5);
    std::vector<std::string> padded = {std::string(300000, '\0'), std::string(5000, '\0')};
    for (size_t i = 0; i < padded[0].size(); ++i) padded[0][i] = static_cast<char>((i * 7) ^ (i >> 12));
    for (size_t i = 0; i < padded[1].size(); ++i) padded[1][i] = static_cast<char>(i * 13 + 5);
    const std::vector<uint64_t> offsets = WriteContainer(1, padded);
    SFileInfoCached* e = Entry(1, TypeOf(GetParam()));
    SfileBatchMap batch;
    SSfileBlock* big = Link(batch, e, offsets[0], padded[0].size());
    SSfileBlock* small = Link(batch, e, offsets[1], padded[1].size());
    ASSERT_EQ(0, ReadBatch(batch));

    ASSERT_EQ(3u, big->m_vSlots.size());
    ASSERT_EQ(1u, small->m_vSlots.size());
    EXPECT_EQ(big->m_vSlots.back(), small->m_vSlots.front()) << "the small object lies in the big one's last slot";
    const BlockRead a = Consume(big);
    const BlockRead b = Consume(small);
    ASSERT_TRUE(a.ok);
    ASSERT_TRUE(b.ok);
    EXPECT_TRUE(a.bytes == padded[0]);
    EXPECT_TRUE(b.bytes == padded[1]);
}

// The compactor cut objects out of the container: the others read their original bytes
// at their original offsets, the links to the cut ones fail with kind 17 and 986, and the
// container itself stays good.
TEST_P(SfileRunsKindTest, ACompactedContainerReadsTheOriginalBytesAndFailsOnlyTheCutObjects) {
    const std::vector<std::string> objects = Objects(16, 41);
    const std::vector<uint64_t> offsets = WriteContainer(1, objects);
    const std::set<size_t> drop = {1, 4, 5, 9, 14};
    std::vector<std::string> args = {"--path", Container(1), "--kind", "2", "--mount-path-id", "21", "--no-sync"};
    for (size_t i : drop) {
        args.push_back("--drop");
        args.push_back(std::to_string(offsets[i]) + ":" + std::to_string(objects[i].size()));
    }
    std::string out;
    ASSERT_EQ(kCompactorDone, RunTestCompactor(args, &out)) << out;
    ASSERT_LT(ReadBytes(Container(1)).size(), ContainerBytes(objects).size());

    SFileInfoCached* e = Entry(1, TypeOf(GetParam()));
    SfileBatchMap batch;
    std::vector<SSfileBlock*> blocks;
    for (size_t i = 0; i < objects.size(); ++i) blocks.push_back(Link(batch, e, offsets[i], objects[i].size()));
    EXPECT_EQ(SFILE_CMPCT_MAP_SUBMITTED, e->m_iCmpctMapState);
    ASSERT_EQ(0, ReadBatch(batch));
    EXPECT_EQ(SFILE_CMPCT_MAP_LOADED, e->m_iCmpctMapState);
    EXPECT_FALSE(e->HasError());

    for (size_t i = 0; i < objects.size(); ++i) {
        SCOPED_TRACE("object " + std::to_string(i));
        const BlockRead r = Consume(blocks[i]);
        if (drop.count(i) != 0) {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(LOOK_AHEAD_ERROR_INVALID_SFILE_OFFSET, r.error);
            EXPECT_EQ(LOOK_AHEAD_MMERR_INVALID_SFILE_OFFSET, r.mmError);
        } else {
            ASSERT_TRUE(r.ok);
            EXPECT_TRUE(r.bytes == objects[i]);
        }
    }
    EXPECT_EQ(drop.size(), static_cast<size_t>(LogCount("Error: Invalid Sfile offset")));
}

// A map longer than the slot read (200,000 bytes against 128 KiB) is read again whole in
// the same job; the larger sizes are written back to the settings for later readers.
TEST_P(SfileRunsKindTest, ACompactionMapLargerThanTheFirstReadIsReadAgainInTheSameJob) {
    std::vector<std::string> objects;
    for (int i = 0; i < 16670; ++i) objects.push_back(std::string(200, static_cast<char>('a' + i % 26)) + std::to_string(i));
    std::vector<uint64_t> offsets;
    const std::string original = ContainerBytes(objects, &offsets);
    std::vector<SSFileRange> drops;
    for (size_t i = 1; i < objects.size(); i += 2) drops.push_back(SSFileRange(offsets[i], objects[i].size()));
    CSFileCompactionMap map(nullptr, 0);
    int rc = -1;
    WriteBytes(Container(1), CompactContainer(original, map, drops, &rc));
    ASSERT_EQ(0, rc);
    const uint64_t mapBytes = map.EntryCount() * sizeof(SCompactionMapEntry);
    ASSERT_GT(mapBytes, 195000u);
    ASSERT_LT(mapBytes, 205000u);

    SFileInfoCached* e = Entry(1, TypeOf(GetParam()));
    SfileBatchMap batch;
    std::vector<size_t> wanted = {0, 2, 8000, 16668};
    std::vector<SSfileBlock*> blocks;
    for (size_t i : wanted) blocks.push_back(Link(batch, e, offsets[i], objects[i].size()));
    ASSERT_EQ(0, ReadBatch(batch));
    EXPECT_EQ(SFILE_CMPCT_MAP_LOADED, e->m_iCmpctMapState);
    EXPECT_FALSE(e->HasError()) << e->m_iError << "/" << e->m_iMMError;
    for (size_t k = 0; k < wanted.size(); ++k) {
        const BlockRead r = Consume(blocks[k]);
        ASSERT_TRUE(r.ok) << "object " << wanted[k];
        EXPECT_TRUE(r.bytes == objects[wanted[k]]) << "object " << wanted[k];
    }
    uint64_t kb = 0;
    ASSERT_TRUE(site.GetNumber("Varnhold", "SILookAheadAsyncIOBlockSizeKB", &kb));
    EXPECT_EQ(256u, kb);
    ASSERT_TRUE(site.GetNumber("Varnhold", "SILookAheadMaxCompacMapSizeToReadKB", &kb));
    EXPECT_EQ(256u, kb);
    EXPECT_TRUE(LogContains("Set Slot Size to 256 KB in reg."));
    EXPECT_TRUE(LogContains("Set Compac Map Size to 256 KB in reg."));
    EXPECT_EQ(131072, rdr.GetSlotSize()) << "the running reader keeps its sizes";
}

TEST_P(SfileRunsKindTest, ACompactionMapBeyond256KiBFailsItsContainerAndLeavesTheSettings) {
    std::vector<std::string> objects;
    for (int i = 0; i < 25100; ++i) objects.push_back(std::string(150, 'q') + std::to_string(i));
    std::vector<uint64_t> offsets;
    const std::string original = ContainerBytes(objects, &offsets);
    std::vector<SSFileRange> drops;
    for (size_t i = 1; i < objects.size(); i += 2) drops.push_back(SSFileRange(offsets[i], objects[i].size()));
    CSFileCompactionMap map(nullptr, 0);
    WriteBytes(Container(1), CompactContainer(original, map, drops));
    ASSERT_GT(map.EntryCount() * sizeof(SCompactionMapEntry), 262144u);

    SFileInfoCached* e = Entry(1, TypeOf(GetParam()));
    SfileBatchMap batch;
    SSfileBlock* b = Link(batch, e, offsets[0], objects[0].size());
    ReadBatch(batch);
    EXPECT_EQ(SFILE_CMPCT_MAP_FAILED, e->m_iCmpctMapState);
    EXPECT_EQ(LOOK_AHEAD_ERROR_GETTING_CMPCT_MAP, Consume(b).error);
    uint64_t kb = 0;
    EXPECT_FALSE(site.GetNumber("Varnhold", "SILookAheadAsyncIOBlockSizeKB", &kb));
    EXPECT_TRUE(LogContains("Not Updating Slot and CompacMap Size"));
}

// The manager refuses the second submission: the container whose reads were cut off fails
// all its links at once (no reader waits on a slot that was never read), the batch's other
// container reads, and the next batch reads the failed container again.
TEST_P(SfileRunsKindTest, ARefusedSubmissionFailsThatContainersLinksAndTheNextBatchWorks) {
    vh::base::SetSimIoReadDelayMs(2);
    const std::vector<std::string> objects = {std::string(200000, 'a'), std::string(90000, 'b')};
    const std::vector<uint64_t> offsets1 = WriteContainer(1, objects);
    const std::vector<uint64_t> offsets2 = WriteContainer(2, objects);
    SFileInfoCached* e1 = Entry(1, TypeOf(GetParam()));
    SFileInfoCached* e2 = Entry(2, TypeOf(GetParam()));
    SfileBatchMap batch;
    std::vector<SSfileBlock*> in1, in2;
    for (size_t i = 0; i < objects.size(); ++i) in1.push_back(Link(batch, e1, offsets1[i], objects[i].size()));
    for (size_t i = 0; i < objects.size(); ++i) in2.push_back(Link(batch, e2, offsets2[i], objects[i].size()));
    // Map reads of both containers went first (two submissions); then container 1's runs.
    vh::base::SetSimIoSubmitFault(GetParam() == Kind::Ovl ? 1 : 0, 1);
    ASSERT_EQ(0, rdr.PopulateSfileRunInfo(batch));
    rdr.ReadAheadAllChunkRuns(batch);
    EXPECT_TRUE(LogContains("AsyncMgr SubmitRead failed"));

    EXPECT_TRUE(e1->HasError());
    for (SSfileBlock* b : in1) {
        const BlockRead r = Consume(b);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(0, r.error);
    }
    EXPECT_FALSE(e2->HasError());
    for (size_t i = 0; i < in2.size(); ++i) {
        const BlockRead r = Consume(in2[i]);
        ASSERT_TRUE(r.ok);
        EXPECT_TRUE(r.bytes == objects[i]);
    }
    for (SSfileBlock* b : in1) Release(b);
    for (SSfileBlock* b : in2) Release(b);

    // The batch boundary drops the failed entry; the next batch opens the container anew.
    rdr.ProcessDelayedCloseQueue();
    SFileInfoCached* again = Entry(1, TypeOf(GetParam()));
    SfileBatchMap next;
    std::vector<SSfileBlock*> blocks;
    for (size_t i = 0; i < objects.size(); ++i) blocks.push_back(Link(next, again, offsets1[i], objects[i].size()));
    ASSERT_EQ(0, ReadBatch(next));
    for (size_t i = 0; i < blocks.size(); ++i) {
        const BlockRead r = Consume(blocks[i]);
        ASSERT_TRUE(r.ok);
        EXPECT_TRUE(r.bytes == objects[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SfileRunsKindTest, ::testing::Values(Kind::Ovl, Kind::NonOvl), KindName);

}  // namespace
}  // namespace test
}  // namespace vh
