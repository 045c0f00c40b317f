// Slots of the look-ahead block reader over their life: a slot shared by several blocks
// goes back to its manager once, after the last block holding it is gone; a slot that no
// block takes goes back at once; a manager that cannot make a slot fails only that
// container; a long restore over many large containers keeps the slot pools bounded; and
// a consumer on its own thread takes and releases blocks while the read-ahead thread
// reads the next batches, with completions arriving late.
#include "tests/DataMover2/SfileRunsFixture.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vh {
namespace test {
namespace {

// A non-overlapped manager that makes `left` slots and then no more.
class StingyNonOvlMgr : public CSimulatedIoNonOvlMgr {
public:
    explicit StingyNonOvlMgr(int slots) : left(slots) {}
    IoSlot* AllocateSlot(unsigned int mountPathId) override {
        if (left <= 0) return nullptr;
        --left;
        return CSimulatedIoNonOvlMgr::AllocateSlot(mountPathId);
    }
    int left;
};

// Three small objects in one slot and a fourth in a slot of its own, with a purge limit of
// one unreferenced block.
TEST_F(SfileRunsTest, ASharedSlotGoesBackOnceAfterTheLastBlockHoldingItIsGone) {
    const std::vector<std::string> objects = {std::string(1000, 'a'), std::string(1000, 'b'), std::string(1000, 'c'),
                                              std::string(3 * kSlot, 'd'), std::string(500, 'e')};
    const std::vector<uint64_t> offsets = WriteContainer(1, objects);
    rdr.m_iPurgeLimit = 1;
    SFileInfoCached* e = Entry(1, IOMGR_SIMULATED_NONOVL);
    CAsyncIoManager2* mgr = e->m_pIoMgr;
    SfileBatchMap batch;
    SSfileBlock* a = Link(batch, e, offsets[0], objects[0].size());
    SSfileBlock* b = Link(batch, e, offsets[1], objects[1].size());
    SSfileBlock* c = Link(batch, e, offsets[2], objects[2].size());
    SSfileBlock* far = Link(batch, e, offsets[4], objects[4].size());
    // A second link to the first object: the same block, two references.
    ASSERT_EQ(a, Link(batch, e, offsets[0], objects[0].size()));
    ASSERT_EQ(0, ReadBatch(batch));

    IoSlot* shared = a->m_vSlots.front();
    ASSERT_EQ(1u, b->m_vSlots.size());
    ASSERT_EQ(shared, b->m_vSlots.front());
    ASSERT_EQ(shared, c->m_vSlots.front());
    ASSERT_NE(shared, far->m_vSlots.front());
    EXPECT_EQ(3, shared->m_nRefCountIoSlot.load()) << "one reference per block, not per link";
    EXPECT_EQ(2u, mgr->GetBusySlots()) << "the map's slot went back when the map was read";
    for (SSfileBlock* blk : {a, b, c, far}) EXPECT_TRUE(Consume(blk).ok);

    Release(a);
    Release(a);
    Release(b);  // a and b unreferenced: beyond the limit, both purged
    EXPECT_EQ(1, shared->m_nRefCountIoSlot.load());
    EXPECT_TRUE(shared->bBusy) << "c still holds the slot";
    EXPECT_EQ(2u, mgr->GetBusySlots());
    EXPECT_TRUE(Consume(c).ok) << "the purge left c's bytes alone";

    Release(c);
    Release(far);  // the container's last reference: it waits in the delayed-close list
    EXPECT_EQ(2u, mgr->GetBusySlots());
    for (int boundary = 0; boundary < rdr.GetDelayedCloseCount(); ++boundary) rdr.ProcessDelayedCloseQueue();
    EXPECT_EQ(0u, rdr.GetDelayedCloseListCount());
    EXPECT_EQ(0u, mgr->GetBusySlots());
    EXPECT_EQ(0u, vh::base::TlAssertFailureCount()) << "no slot was given back twice";
}

TEST_F(SfileRunsTest, ASlotThatNoBlockTakesGoesBackAtOnce) {
    WriteContainer(1, {std::string(6 * kSlot, 'x')});
    SFileInfoCached* e = Entry(1, IOMGR_SIMULATED_NONOVL);
    CAsyncIoManager2* mgr = e->m_pIoMgr;
    SfileBatchMap batch;
    Link(batch, e, 1000, 500);
    ASSERT_EQ(0, rdr.PopulateSfileRunInfo(batch));
    SFileInfo& info = batch[kChunk][1];
    const unsigned int busy = mgr->GetBusySlots();

    // A run where the batch has no block.
    info.ResetBlockPos();
    std::vector<IoSlot*> slots;
    EXPECT_EQ(0, rdr.AssignSlotsToSfileRun(info, 4 * kSlot + 10, 100, slots));
    EXPECT_TRUE(slots.empty());
    EXPECT_EQ(busy, mgr->GetBusySlots());
    EXPECT_TRUE(LogContains("Warning: Failed to assign slot for Sfile 1"));
}

// The manager runs out of slots in the middle of a container's runs: nothing of that
// container is submitted and its links fail at once; the batch's other container reads.
TEST_F(SfileRunsTest, AManagerWithoutSlotsFailsOnlyThatContainer) {
    const std::vector<std::string> objects = {std::string(3 * kSlot, 'm'), std::string(700, 'n')};
    const std::vector<uint64_t> offsets1 = WriteContainer(1, objects);
    const std::vector<uint64_t> offsets2 = WriteContainer(2, objects);
    StingyNonOvlMgr* stingy = new StingyNonOvlMgr(3);  // the map's slot and two of the four
    extraMgr.reset(stingy);
    ASSERT_EQ(0, stingy->InitializeMgr(nullptr, &logDef, kSlot, 2, 2));

    SFileInfoCached* e1 = Entry(1, IOMGR_SIMULATED_NONOVL);
    CAsyncIoManager2::Close(e1->m_pFileIfc);
    e1->m_pFileIfc = nullptr;
    e1->m_pIoMgr = stingy;
    ASSERT_FALSE(stingy->OpenForAsyncRead(e1->m_sSfilePath.c_str(), e1->m_FSInitParams, &e1->m_pFileIfc).IsError());
    SFileInfoCached* e2 = Entry(2, IOMGR_SIMULATED_NONOVL);

    SfileBatchMap batch;
    std::vector<SSfileBlock*> in1, in2;
    for (size_t i = 0; i < objects.size(); ++i) in1.push_back(Link(batch, e1, offsets1[i], objects[i].size()));
    for (size_t i = 0; i < objects.size(); ++i) in2.push_back(Link(batch, e2, offsets2[i], objects[i].size()));
    EXPECT_EQ(0, ReadBatch(batch)) << "the other containers of the batch go on";

    EXPECT_EQ(LOOK_AHEAD_ERROR_GETTING_IO_MGR, e1->m_iError);
    for (SSfileBlock* blk : in1) EXPECT_FALSE(Consume(blk).ok);
    for (size_t i = 0; i < in2.size(); ++i) {
        const BlockRead r = Consume(in2[i]);
        ASSERT_TRUE(r.ok);
        EXPECT_TRUE(r.bytes == objects[i]);
    }
    EXPECT_TRUE(LogContains("Error: Cannot allocate AIO slot."));

    // The slots the failed container's blocks took go back with them.
    for (SSfileBlock* blk : in1) Release(blk);
    rdr.ProcessDelayedCloseQueue();
    EXPECT_EQ(0u, stingy->GetBusySlots());
}

class SfileSlotsKindTest : public SfileRunsTest, public ::testing::WithParamInterface<Kind> {};

// Batch after batch over large containers, each released by its consumer: containers
// close behind the restore and the slot pool stops growing.
TEST_P(SfileSlotsKindTest, ALongRestoreOverLargeContainersKeepsTheSlotPoolBounded) {
    vh::base::SetSimIoReadDelayMs(1);
    std::vector<std::string> objects;
    for (int i = 0; i < 8; ++i) objects.push_back(std::string(kSlot - 64, static_cast<char>('A' + i)));
    const std::vector<uint64_t> offsets = WriteContainer(1, objects);
    CAsyncIoManager2* mgr = nullptr;
    const int batches = 40;
    // A batch holds a map slot and at most two slots per object (unaligned reads); the
    // delayed-close list keeps the containers of the last few batches.
    const unsigned int perBatch = 1 + 2 * static_cast<unsigned int>(objects.size());
    const unsigned int bound = perBatch * static_cast<unsigned int>(rdr.GetDelayedCloseCount() + 1);
    for (int k = 0; k < batches; ++k) {
        SFileInfoCached* e = Entry(1, TypeOf(GetParam()));
        e->m_iSfileNum = 1000 + k;  // another container of the chunk each time
        mgr = e->m_pIoMgr;
        SfileBatchMap batch;
        std::vector<SSfileBlock*> blocks;
        for (size_t i = 0; i < objects.size(); ++i) blocks.push_back(Link(batch, e, offsets[i], objects[i].size()));
        ASSERT_EQ(0, ReadBatch(batch));
        for (size_t i = 0; i < blocks.size(); ++i) {
            const BlockRead r = Consume(blocks[i]);
            ASSERT_TRUE(r.ok) << "batch " << k << " object " << i;
            ASSERT_TRUE(r.bytes == objects[i]);
        }
        for (SSfileBlock* blk : blocks) Release(blk);
        rdr.ProcessDelayedCloseQueue();
        ASSERT_LE(mgr->GetMaxSlots(), bound) << "batch " << k;
    }
    EXPECT_LE(mgr->GetBusySlots(), bound);
}

// The consumer on its own thread, as the mover's thread is: it waits for each block's
// slots, checks the bytes and releases the link while the read-ahead thread reads the
// next batches, purges run and containers close.
TEST_P(SfileSlotsKindTest, AConsumerOnItsOwnThreadReadsEveryBlockWhileBatchesGoOn) {
    vh::base::SetSimIoReadDelayMs(1);
    rdr.m_iPurgeLimit = 2;
    std::vector<std::string> objects;
    for (int i = 0; i < 12; ++i) objects.push_back(std::string(20000 + 9000 * i, static_cast<char>('a' + i)));
    const std::vector<uint64_t> offsets1 = WriteContainer(1, objects);
    const std::vector<uint64_t> offsets2 = WriteContainer(2, objects);

    struct Handed {
        SSfileBlock* block;
        size_t object;
    };
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Handed> queue;
    bool done = false;
    int failures = 0;
    std::thread consumer([&] {
        for (;;) {
            Handed h{};
            {
                std::unique_lock<std::mutex> lk(mu);
                cv.wait(lk, [&] { return done || !queue.empty(); });
                if (queue.empty()) return;
                h = queue.front();
                queue.pop_front();
            }
            const BlockRead r = Consume(h.block);
            if (!r.ok || r.bytes != objects[h.object]) ++failures;
            rdr.ReleaseBlock(h.block);
        }
    });

    SFileInfoCached* entries[2] = {nullptr, nullptr};
    for (int k = 0; k < 12; ++k) {
        // Each container stays open across batches while links into it are held.
        SfileBatchMap batch;
        std::vector<Handed> links;
        for (int c = 0; c < 2; ++c) {
            if (entries[c] == nullptr || k % 4 == 0) {
                entries[c] = Entry(static_cast<unsigned int>(c + 1), TypeOf(GetParam()));
                entries[c]->m_iSfileNum = 100 * (c + 1) + k;
                // The test keeps this pointer across batches, so it holds a link into the
                // entry as the link reader's own lookup would: an entry whose every block
                // the consumer released goes to the delayed-close queue and is freed there.
                Link(batch, entries[c], (c == 0 ? offsets1 : offsets2)[0], objects[0].size(), true);
            }
            const std::vector<uint64_t>& offsets = c == 0 ? offsets1 : offsets2;
            for (size_t i = static_cast<size_t>(k % 3); i < objects.size(); i += 2) {
                links.push_back({Link(batch, entries[c], offsets[i], objects[i].size(), false), i});
            }
        }
        ASSERT_EQ(0, ReadBatch(batch));
        {
            std::lock_guard<std::mutex> lk(mu);
            for (const Handed& h : links) queue.push_back(h);
        }
        cv.notify_one();
        rdr.ProcessDelayedCloseQueue();
    }
    {
        std::lock_guard<std::mutex> lk(mu);
        done = true;
    }
    cv.notify_one();
    consumer.join();
    EXPECT_EQ(0, failures);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SfileSlotsKindTest, ::testing::Values(Kind::Ovl, Kind::NonOvl), KindName);

}  // namespace
}  // namespace test
}  // namespace vh
